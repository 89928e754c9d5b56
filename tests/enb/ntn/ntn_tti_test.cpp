// Doppler pre-compensation, the Direct-To-Cell delay and the uplink
// frequency tracker of the non-terrestrial cells.
#include "test_util.h"

#include "common/log.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

// A LEO satellite, its elements at tick 0 of the test's clock.
NtnOrbitalElements
leo()
{
    NtnOrbitalElements el{};
    el.sma = 6928000;
    el.incl = 53 * NTN_DEG;
    el.raan = 1.0;
    el.mean_anomaly = 0.3;
    el.epoch = el.t_secular = el.t_anomaly = INT64_C(179733600000);
    return el;
}

double
dist(const LteGeoPosition &g, const double p[3])
{
    LteVec3 v;
    lte_geodetic_to_ecef(&v, &g);
    return sqrt(pow(p[0] - v.x, 2) + pow(p[1] - v.y, 2) + pow(p[2] - v.z, 2));
}

NtnFreqTracker
tracker(int n_acc, int tol, bool average)
{
    NtnFreqTracker t{};
    t.prach_n_acc = (uint8_t)n_acc;
    t.ta_tolerance = (uint8_t)tol;
    t.average_mode = average;
    t.freq_tolerance = 150;
    t.period = 88;
    ntn_freq_shift_reset(&t);
    return t;
}

void
rx(NtnFreqTracker *t, int tti, int ta, float f)
{
    const NtnPrachReception r = {ta, 7, f};
    ntn_freq_shift_accumulate(nullptr, t, tti, &r, 10);
}

} // namespace

// The pre-compensation cancels the Doppler that the range rate gives, for
// the feeder link (from the gateway) and the service link (cell centre).
TEST(NtnDoppler, PreCompensationCancelsRangeRate)
{
    NtnCell n{};
    n.elements = leo();
    n.ground_position = {40 * NTN_DEG, 10 * NTN_DEG, 0};
    n.ground_valid = 1;
    n.cell_center = {45 * NTN_DEG, 20 * NTN_DEG, 0};
    n.feeder_ul_freq = 29500000000;
    n.feeder_dl_freq = 19700000000;
    n.service_dl_freq = 1990000000;
    n.service_ul_freq = 1910000000;
    for (int64_t dt = 0; dt < 60000; dt += 7321) {
        const int64_t t = n.elements.epoch + dt;
        double p[3], v[3], pa[3], pb[3], w[3];
        ntn_sat_state_at(p, v, &n, t, 0);
        ntn_sat_state_at(pa, w, &n, t - 50, 0);
        ntn_sat_state_at(pb, w, &n, t + 50, 0);
        const double rr_f = (dist(n.ground_position, pb) - dist(n.ground_position, pa)) / 1.0;
        const double rr_s = (dist(n.cell_center, pb) - dist(n.cell_center, pa)) / 1.0;
        const double c = 299792458.0;
        struct {
            int feeder, dtc;
        } cases[] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
        for (auto cs : cases) {
            n.feeder_doppler_compensation = (uint8_t)cs.feeder;
            n.direct_to_cell = (uint8_t)cs.dtc;
            double dl, ul;
            ntn_doppler_compensation(&n, p, v, &dl, &ul);
            // Received frequency f (1 - rr/c): the pre-compensation is +f rr/c.
            const double want_dl =
                    cs.feeder * n.feeder_ul_freq * rr_f / c + cs.dtc * n.service_dl_freq * rr_s / c;
            const double want_ul =
                    cs.feeder * n.feeder_dl_freq * rr_f / c + cs.dtc * n.service_ul_freq * rr_s / c;
            EXPECT_NEAR(dl, want_dl, 0.002 * fabs(want_dl) + 5);
            EXPECT_NEAR(ul, want_ul, 0.002 * fabs(want_ul) + 5);
        }
    }
}

// dc_delay = 1000 k_mac - 2 (d_s + d_f) / c, never negative; an explicit
// n_ta_common (a round trip) stands for twice the feeder distance.
TEST(NtnDirectToCell, DelayAndExplicitCommonTa)
{
    NtnCell geo{};
    geo.elements = leo();
    geo.ground_position = {40 * NTN_DEG, 10 * NTN_DEG, 120};
    geo.ground_valid = 1;
    geo.cell_center = {42 * NTN_DEG, 14 * NTN_DEG, 0};
    geo.k_mac = 200;
    geo.direct_to_cell = 1;
    const int64_t t = geo.elements.epoch + 45000;
    double p[3], v[3];
    ntn_sat_state_at(p, v, &geo, t, 0);
    ntn_dtc_update_delay(&geo, p);
    const double ds = dist(geo.cell_center, p), df = dist(geo.ground_position, p);
    const double want = 200000 - 2 * (ds + df) / 299.792458;
    ASSERT_GT(want, 0);
    EXPECT_NEAR(geo.dc_delay, want, 0.01);

    // The same gateway given as its common TA only (the round trip, taken
    // before k_mac is set, as the configuration does).
    geo.ul_sync_validity = 0;
    geo.k_mac = 0;
    ntn_compute_ta_common(&geo, t);
    EXPECT_NEAR(geo.ta_common, 2 * df / 299.792458 * 30.72, 0.5);
    geo.k_mac = 200;
    NtnCell ta = geo;
    ta.ground_valid = 0;
    ta.explicit_ta = 1;
    ntn_dtc_update_delay(&ta, p);
    EXPECT_NEAR(ta.dc_delay, geo.dc_delay, 1 / 30.72);

    // Too far for k_mac: 0.
    geo.k_mac = 1;
    ntn_dtc_update_delay(&geo, p);
    EXPECT_EQ(geo.dc_delay, 0.0f);
}

// The common TA and its drift against distances at three times; the drift
// stays within its field even on a fast pass.
TEST(NtnTaCommon, DriftFromThreeDistances)
{
    NtnCell n{};
    n.elements = leo();
    n.ground_position = {40 * NTN_DEG, 10 * NTN_DEG, 0};
    n.ground_valid = 1;
    n.ul_sync_validity = 3; // 20 s
    bool seen_visible = false;
    for (int64_t dt = 0; dt < 8640000; dt += 3000) {
        const int64_t t = n.elements.epoch + dt;
        const int vis = ntn_compute_ta_common(&n, t);
        double p[3], v[3], el;
        ntn_sat_state_at(p, v, &n, t, 0);
        const double d0 = ntn_look_angles(&el, nullptr, &n.ground_position, p);
        EXPECT_EQ(vis, el >= 0);
        seen_visible |= vis != 0;
        EXPECT_NEAR(n.ta_common, std::min(rint(2 * d0 / 299.792458 * 30.72), 8310719.0), 0.5);
        EXPECT_LE(abs(n.ta_common_drift), 257303);
        EXPECT_GE(n.ta_common_drift_var, 0);
        EXPECT_LE(n.ta_common_drift_var, 28949);
        // The drift is the round-trip rate (µs/s in 0.2e-3 units) at t.
        double pa[3], pb[3], w[3];
        ntn_sat_state_at(pa, w, &n, t - 50, 0);
        ntn_sat_state_at(pb, w, &n, t + 50, 0);
        const double rate = (dist(n.ground_position, pb) - dist(n.ground_position, pa));
        const double want = std::max(-257303.0, std::min(257303.0, 2 * rate / 299.792458 * 5000));
        // The slope at t of the parabola through the three distances.
        EXPECT_NEAR(n.ta_common_drift, want, 0.05 * fabs(want) + 200) << dt;
    }
    EXPECT_TRUE(seen_visible);
}

TEST(NtnFreqTracker, GroupsByTimingAdvance)
{
    NtnFreqTracker t = tracker(3, 5, false);
    rx(&t, 100, 100, 500);
    rx(&t, 110, 103, 520);
    rx(&t, 120, 130, -3000);
    EXPECT_EQ(t.n_groups, 2);
    EXPECT_EQ(t.state, 1);
    rx(&t, 130, 101, 900);
    EXPECT_EQ(t.groups[0].count, 3);
    EXPECT_EQ(t.groups[1].count, 1);
    EXPECT_EQ(t.groups[1].ta_ref, 130);
    EXPECT_EQ(t.state, 2);
    EXPECT_EQ(t.new_result, 1);
    // The vote: 500 and 520 within 150 Hz, 900 alone.
    EXPECT_EQ(t.freq_shift, 500.0f);
    EXPECT_EQ(t.freq_shift_drift, 0.0f);
    EXPECT_EQ(t.time_ref, 130);
    // A fifth timing advance class beyond four groups is dropped.
    NtnFreqTracker u = tracker(3, 2, false);
    for (int i = 0; i < 5; i++)
        rx(&u, i, 100 * i, 0);
    EXPECT_EQ(u.n_groups, 4);
    // The period restarts the accumulation.
    NtnFreqTracker w = tracker(11, 2, false);
    for (int i = 0; i < 87; i++)
        rx(&w, i, 1000 + 10 * (i % 4), 0);
    EXPECT_EQ(w.n_groups, 4);
    rx(&w, 87, 55, 0);
    EXPECT_EQ(w.n_groups, 1);
    EXPECT_EQ(w.groups[0].ta_ref, 55);
    EXPECT_EQ(w.groups[0].count, 1);
    EXPECT_EQ(w.counter, 0);
}

// Least squares over an SFN wrap: a straight line is found exactly.
TEST(NtnFreqTracker, LeastSquaresAcrossTheWrap)
{
    NtnFreqTracker t = tracker(4, 5, true);
    const int ttis[] = {10200, 10230, 20, 60}; // the last two after the wrap
    for (int i = 0; i < 4; i++) {
        const int unwrapped = ttis[i] < 10000 ? ttis[i] + 10240 : ttis[i];
        rx(&t, ttis[i], 300, (float)(1000 + 0.5 * (unwrapped - 10200)));
    }
    ASSERT_EQ(t.state, 2);
    EXPECT_NEAR(t.freq_shift_drift, 0.5, 1e-4);
    EXPECT_NEAR(t.freq_shift, 1000 + 0.5 * (10300 - 10200), 0.05);
    EXPECT_EQ(t.time_ref, 60);
    // Advance: 10230 -> 5 is 15 TTIs on, 5 -> 10230 is 15 back.
    NtnFreqTracker a{};
    a.state = 2;
    a.time_ref = 10230;
    a.freq_shift = 100;
    a.freq_shift_drift = 2;
    ntn_freq_shift_advance(nullptr, &a, 5, 10);
    EXPECT_FLOAT_EQ(a.freq_shift, 130);
    EXPECT_EQ(a.time_ref, 5);
    ntn_freq_shift_advance(nullptr, &a, 10230, 10);
    EXPECT_FLOAT_EQ(a.freq_shift, 100);
    // NR at 30 kHz: a cycle of 20480 slots.
    a.time_ref = 20470;
    ntn_freq_shift_advance(nullptr, &a, 10, 20);
    EXPECT_FLOAT_EQ(a.freq_shift, 140);
}

// With state-vector rows the satellite is propagated from the row before
// the time asked: rows made from a mean-element orbit give that orbit back
// between them, and the velocity extrapolation moves the position on.
TEST(NtnSatState, FromStateVectorRows)
{
    NtnCell n{};
    n.elements = leo();
    n.rat_type = NTN_RAT_LEO;
    const int count = 20;
    n.sv_rows = static_cast<NtnSvPoint *>(tvk_malloc(sizeof(NtnSvPoint) * count));
    for (int i = 0; i < count; i++) {
        const int64_t t = n.elements.epoch + 6000 * i;
        double p[3], v[3];
        ntn_get_orbital_state_vectors(p, v, &n.elements, t);
        n.sv_rows[i] = NtnSvPoint{t, p[0], p[1], p[2], v[0], v[1], v[2]};
    }
    n.sv_count = count;
    for (int64_t dt : {INT64_C(0), INT64_C(1234), INT64_C(45000), INT64_C(107999), INT64_C(3000)}) {
        const int64_t t = n.elements.epoch + dt;
        double p[3], v[3], q[3], w[3];
        ntn_sat_state_at(p, v, &n, t, 0);
        ntn_get_orbital_state_vectors(q, w, &n.elements, t);
        double dp = 0, dv = 0;
        for (int k = 0; k < 3; k++) {
            dp += (p[k] - q[k]) * (p[k] - q[k]);
            dv += (v[k] - w[k]) * (v[k] - w[k]);
        }
        EXPECT_LT(sqrt(dp), 100.0) << dt; // within 60 s of a row
        EXPECT_LT(sqrt(dv), 1.0) << dt;
        EXPECT_EQ(n.sv_rows[n.sv_last_index].t <= t, true);
        double e[3], ev[3];
        ntn_sat_state_at(e, ev, &n, t, 2.5);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(e[k], p[k] + 2.5 * v[k], 1e-6);
    }
    tvk_free(n.sv_rows);
}

// The feeder-link Doppler text appears from 11 Hz, not at 9 Hz; the PHY
// line then carries the round trip and the look angles.
TEST(NtnLog, FeederTextThreshold)
{
    const std::string path = "/tmp/ntn_log_" + std::to_string(getpid());
    LogCtx *log = lte_log_new(0);
    ASSERT_EQ(lte_log_open_file(log, path.c_str()), 0);
    lte_log_set_level(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_set_option(log, LOG_LAYER_PHY, LOG_OPT_NTN, 1);
    // An NB-IoT carrier: its lines carry the carrier's frame and subframe.
    NbCell *carrier = static_cast<NbCell *>(calloc(1, sizeof(NbCell)));
    ASSERT_NE(carrier, nullptr);
    CellCommon &cell = carrier->cell_common;
    cell.type = CELL_TYPE_NBIOT;
    cell.ntn_band = 1;
    cell.cell_id = 3;
    cell.log = log;
    NtnCell n{};
    n.elements = leo();
    n.ground_position = {40 * NTN_DEG, 10 * NTN_DEG, 0};
    n.ground_valid = 1;
    n.feeder_doppler_compensation = 1;
    const int64_t t = n.elements.epoch + 52000;
    double p[3], v[3], el, az;
    ntn_sat_state_at(p, v, &n, t, 0);
    const double k = ntn_doppler_ppm(p, v, &n.ground_position);
    const double d = ntn_look_angles(&el, &az, &n.ground_position, p);
    ASSERT_GT(fabs(k), 1e-3);
    const int ta = (int)rint(2 * d / 299.792458);
    for (double hz : {9.0, 11.5}) {
        n.feeder_ul_freq = (int64_t)llrint(hz / fabs(k) * 1e6);
        n.feeder_dl_freq = n.feeder_ul_freq;
        n.last_logged_ta = ta; // no change of the round trip
        enb_ntn_channel_dl_and_log_update(&cell, &n, p, v);
    }
    lte_log_free(log);
    free(carrier);
    const std::string text = norvex_test::read_file(path);
    unlink(path.c_str());
    char want[160];
    const int f = k > 0 ? 11 : -11; // 11.5 Hz, truncated
    snprintf(want, sizeof(want),
             "ta_common=%d feeder_dl_freq_shift=%d feeder_ul_freq_shift=%d elevation=%.1f "
             "azimuth=%.1f",
             ta, f, f, el / NTN_DEG, az / NTN_DEG);
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;
    EXPECT_EQ(text.find("feeder_dl_freq_shift=9 "), std::string::npos) << text;
    EXPECT_EQ(text.find("feeder_dl_freq_shift=-9 "), std::string::npos) << text;
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(text.find("ta_common="), text.rfind("ta_common=")) << text; // one line
    EXPECT_GE(lines, 1u);
}
