// The `ntn` object of a satellite cell read on its own: default orbits,
// orbit classes, the common TA, k_mac and k_offset, epochs and refusals.
#include "../lte_cell/child_exit.h"
#include "test_util.h"

#include "common/band.h"
#include "common/json_parse.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

// Holds one parse from start to finish: the JSON tree, the cell and `ntn` structures it fills, and
// the text it printed. Call parse() once per object, because a second call would overwrite ctx and
// obj without freeing the first pair. The destructor releases the tree before its context.
struct Parsed {
    JSONParseContext *ctx = nullptr;
    JSONValue *obj = nullptr;
    CellCommon cell{};
    NtnCell ntn{};
    std::string out; // standard output of the parse
    ~Parsed()
    {
        tvk_free(ntn.sv_rows);
        json_free(obj);
        json_parse_ctx_free(ctx);
    }
    // Parses @p text as the `ntn` object of a cell of @p type.
    void parse(const std::string &text, int type = CELL_TYPE_NBIOT)
    {
        ctx = json_parse_ctx_new(1);
        obj = json_parse(ctx, text.c_str(), "ntn.cfg", 1, 1);
        // A fatal assertion returns only from parse(), not from the test that called it. It also
        // needs a void function, which is why the results are left in members.
        ASSERT_NE(obj, nullptr) << json_parse_ctx_get_error(ctx);
        // Only the `ntn` object is parsed, so the fields that belong to the cell around it are
        // filled in by hand first.
        cell.type = type;
        cell.ntn_band = 1;
        // mkstemp() writes the final name into this buffer, so it must be a writable array.
        char path[] = "/tmp/ntn_outXXXXXX";
        const int fd = mkstemp(path);
        // Text already buffered has to leave before descriptor 1 is redirected, or it would end up
        // in the captured output. The second flush, after the parse, pushes the parser's own text
        // into the file before the descriptor is restored.
        fflush(stdout);
        const int saved = dup(1);
        dup2(fd, 1);
        cell_parse_ntn(&cell, &ntn, obj);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(fd);
        out = norvex_test::read_file(path);
        unlink(path);
    }
};

// The refusal message of a configuration that ends the program.
std::string
refusal(const std::string &text, int type = CELL_TYPE_NBIOT)
{
    // The parse runs in a child because a refused configuration ends the process, which would
    // otherwise take the whole test run with it.
    const enb_test::Exit e = enb_test::run_child([&] {
        Parsed p;
        p.parse(text, type);
    });
    // Non-fatal, so the child's error text is still returned and the caller can show it next to
    // the message it wanted.
    EXPECT_NE(e.status, 0) << text;
    return e.err;
}

const char *const kGround = "ground_position: {latitude: 45, longitude: 5, altitude: 0}";

} // namespace

// Reads each default orbit with a ground position alone, then recomputes the derived timing from
// the resulting geometry instead of comparing it with stored numbers.
TEST(NtnConfig, DefaultOrbitClasses)
{
    struct Case {
        const char *kind;
        int rat, mask, validity_s;
        double sma;
    } cases[] = {
            {"geo", NTN_RAT_GEO, 63, 60, 4.2167e7},
            {"meo", NTN_RAT_MEO, 1, 60, 14441000},
            {"leo", NTN_RAT_LEO, 0, 5, 6928000},
    };
    for (const Case &c : cases) {
        Parsed p;
        p.parse(std::string("{default_ephemeris: '") + c.kind + "', " + kGround + "}");
        EXPECT_EQ(p.ntn.rat_type, c.rat) << c.kind;
        EXPECT_EQ(p.ntn.doppler_update_mask, c.mask) << c.kind;
        // ul_sync_validity is an index into a table of durations, so it is looked up before being
        // compared with seconds.
        EXPECT_EQ(ntn_ul_sync_validity_s[p.ntn.ul_sync_validity], c.validity_s) << c.kind;
        EXPECT_EQ(p.ntn.elements.sma, c.sma);
        EXPECT_EQ(p.ntn.ephemeris_source, NTN_EPHEMERIS_DEFAULT);
        EXPECT_EQ(p.ntn.t318, 2000);
        // Over the gateway's meridian: the satellite's longitude is the
        // gateway's at the configuration time.
        double pos[3], vel[3];
        ntn_sat_state_at(pos, vel, &p.ntn, p.ntn.t_config, 0);
        EXPECT_NEAR(atan2(pos[1], pos[0]) / NTN_DEG, 5, 0.01) << c.kind;
        // The common TA is the gateway round trip at that time.
        const double d = ntn_look_angles(nullptr, nullptr, &p.ntn.ground_position, pos);
        // 299.792458 is the speed of light in metres per microsecond, and 30.72 converts
        // microseconds to TA units. A satellite 600 km away gives about 4003 us, or 122963 units.
        // The cap limits long paths to 8310719 units, about 270.5 ms.
        EXPECT_NEAR(p.ntn.ta_common, std::min(8310719.0, rint(2 * d / 299.792458 * 30.72)), 0.5);
        // k_offset: the round trip to the farthest point seen at the
        // minimum elevation (20 degrees above the geostationary altitude,
        // else 0), twice over.
        const double h = ntn_altitude(pos);
        // Only the geostationary case passes the threshold: the other two semi-major axes are
        // already below 3.565e7 m before the Earth radius is taken off.
        const double el = h < 3.565e7 ? 0 : 20 * NTN_DEG;
        const double R = NTN_EARTH_RADIUS;
        // Law of cosines in the triangle Earth centre, ground, satellite.
        const double dmax = -R * sin(el) + sqrt(pow(R * sin(el), 2) + (R + h) * (R + h) - R * R);
        EXPECT_NEAR(p.ntn.max_distance, dmax, 1.0) << c.kind;
        // Four one-way trips, in milliseconds: one round trip for the service link and an equal
        // one for the gateway side.
        EXPECT_EQ(p.ntn.k_offset, (int)rint(4 * dmax / 299.792458 / 1000)) << c.kind;
        EXPECT_EQ(p.out, "");
    }
}

TEST(NtnConfig, ExplicitCommonTaAndKOffsetWarning)
{
    Parsed p;
    // An explicit common TA stands in for the ground position, so none is given and ground_valid
    // stays 0.
    p.parse("{default_ephemeris: 'leo', n_ta_common: 5000.5, n_ta_drift: -20.1,"
            " n_ta_drift_var: 0.3, n_ta_common_offset: 10, ul_sync_validity: 120, k_offset: 10}");
    EXPECT_EQ(p.ntn.explicit_ta, 1);
    EXPECT_EQ(p.ntn.ground_valid, 0);
    // Microseconds scaled and rounded to the nearest unit: 5000.5 * 30.72 = 153615.36 is stored as
    // 153615. The drift and its variation use their own scales, giving -100500 and 15000.
    EXPECT_EQ(p.ntn.ta_common, (int)rint(5000.5 * 30.72));
    EXPECT_EQ(p.ntn.ta_common_drift, (int)rint(-20.1 * 5000));
    EXPECT_EQ(p.ntn.ta_common_drift_var, (int)rint(0.3 * 50000));
    EXPECT_EQ(p.ntn.ta_common_offset, (int)rint(10 * 30.72));
    EXPECT_EQ(ntn_ul_sync_validity_s[p.ntn.ul_sync_validity], 120);
    // The consistent value: the round trip to the farthest point plus the
    // common delay, twice.
    const int K = (int)rint((2 * p.ntn.max_distance / 299.792458 + 2 * 5000.5) / 1000);
    // The warning is expected only when the configured value is below the consistent one. The
    // common delay alone adds 10.001 ms here.
    ASSERT_GT(K, 10);
    EXPECT_EQ(p.ntn.k_offset, 10); // kept
    char want[512];
    snprintf(want, sizeof(want),
             "Warning: A consistent value for k_offset with %.1f min_expected_elevation would be "
             "%d (max satellite distance = %.1fkm)\nSetting a lower value (%d) could prevent "
             "proper operation at low elevation\n",
             0.0, K, p.ntn.max_distance / 1000, 10);
    EXPECT_EQ(p.out, want);
    const double h = 6928000 - NTN_EARTH_RADIUS;
    // Takes off the extra round trip of the farthest point over a satellite straight overhead, at
    // altitude h, and never goes below 1.
    EXPECT_EQ(p.ntn.k_offset_min,
              std::max(1, 10 - (int)rint(2 * (p.ntn.max_distance - h) / 299.792458 / 1000)));
}

TEST(NtnConfig, EpochsAndExplicitElements)
{
    Parsed p;
    p.parse(std::string("{ephemeris: {semi_major_axis: 7000000, eccentricity: 0.001, "
                        "inclination: 1.2, longitude: 0.5, periapsis: 0.1, anomaly: 0.2, epoch: "
                        "'2026/12/15 12:00:00.500'}, ") +
            kGround + "}");
    EXPECT_EQ(p.ntn.ephemeris_source, NTN_EPHEMERIS_EXPLICIT);
    // Epochs count 10 ms ticks, so the seconds are multiplied by 100 and .500 adds 50. The UTC to
    // TAI offset is added in the same ticks.
    EXPECT_EQ(p.ntn.elements.epoch, INT64_C(1797336000) * 100 + 50 + ntn_tai_utc_ticks());
    // Brought to the configuration time.
    EXPECT_EQ(p.ntn.elements.t_anomaly, p.ntn.t_config);
    char msg[128];
    JSONParseContext *c = json_parse_ctx_new(1);
    JSONValue *o = json_parse(c, "{a: 123, b: -5, c: '2026-12-15 12:00:00', d: 0}", "e", 1, 1);
    // A positive number gets the TAI offset, while zero, negative and missing values come back
    // without it. The dashed date fails the format and yields -1 with a message.
    EXPECT_EQ(ntn_epoch_parse(o, "a", msg, sizeof(msg)), 123 + ntn_tai_utc_ticks());
    EXPECT_EQ(ntn_epoch_parse(o, "b", msg, sizeof(msg)), -5);
    EXPECT_EQ(ntn_epoch_parse(o, "d", msg, sizeof(msg)), 0);
    EXPECT_EQ(ntn_epoch_parse(o, "z", msg, sizeof(msg)), 0);
    EXPECT_EQ(ntn_epoch_parse(o, "c", msg, sizeof(msg)), -1);
    EXPECT_STREQ(msg, "epoch string format is 'YYYY/MM/DD HH:MM:SS.mmm'");
    json_free(o);
    json_parse_ctx_free(c);
}

// Most cases carry n_ta_common or a ground position to get past the first refusal in the table, so
// that the rule under test is the one that stops the parse.
TEST(NtnConfig, Refusals)
{
    struct Case {
        std::string text;
        int type;
        const char *msg;
    } cases[] = {
            {"{default_ephemeris: 'leo'}", CELL_TYPE_NBIOT,
             "ground_position or explicit n_ta_common need to be present"},
            {std::string("{default_ephemeris: 'leo', k_mac: 5, ") + kGround + "}", CELL_TYPE_NR,
             "k_mac (5 ms) cannot be larger than eNB <-> NTN payload RTT delay (3.7 ms)"},
            {"{default_ephemeris: 'leo', n_ta_common: 10, large_freq_shift: {prach_range_sc: 1,"
             " prach_n_acc: 2, ta_tolerance: 2}}",
             CELL_TYPE_NBIOT, "large_freq_shift is not available for NB-IoT cells"},
            {"{default_ephemeris: 'leo', n_ta_common: 10, large_time_shift_symbols: 2}",
             CELL_TYPE_LTE, "large_time_shift_symbols is not available for LTE or NB-IoT cells"},
            {"{default_ephemeris: 'leo', n_ta_common: 10, feeder_doppler_compensation: true}",
             CELL_TYPE_NBIOT,
             "Doppler compensation of feeder link needs ground_pos_lla to be present"},
            {"{tle_filename: '/nonexistent.tle', n_ta_common: 10}", CELL_TYPE_NBIOT,
             "Error while parsing tle_filename : Can't open TLE file: /nonexistent.tle"},
            {"{ephemeris: {semi_major_axis: 7e6, eccentricity: 0.995, inclination: 1,"
             " longitude: 0, periapsis: 0, anomaly: 0}, n_ta_common: 10}",
             CELL_TYPE_NBIOT,
             "Error while parsing ephemeris : Eccentricity out of range [0; 1[ : 0.9950"},
            {"{ephemeris: {semi_major_axis: 7e6, eccentricity: 0.1, inclination: 1,"
             " longitude: 0, periapsis: 0, anomaly: 0, epoch: '2026/12/15'}, n_ta_common: 10}",
             CELL_TYPE_NBIOT,
             "Error while parsing ephemeris : epoch string format is 'YYYY/MM/DD HH:MM:SS.mmm'"},
            {"{default_ephemeris: 'leo', n_ta_common: 10, t_service: 0}", CELL_TYPE_NR,
             "Automatic t_service setting needs a valid ground_position"},
            {"{default_ephemeris: 'leo', n_ta_common: 10, channel_sim_control: {type: "
             "'auto_feeder_link'}}",
             CELL_TYPE_NBIOT,
             "channel_dl must be defined for the RF port of a NTN cell with channel_sim_control"},
    };
    for (const Case &c : cases) {
        const std::string err = refusal(c.text, c.type);
        // A substring match, so other text around the message does not matter.
        EXPECT_NE(err.find(c.msg), std::string::npos) << c.msg << "\n---\n" << err;
    }
}

// The time base: the radio's clock (engine TTIs from the start time) or
// the system clock on the TAI scale, one millisecond early; frames round up.
TEST(NtnConfig, TimeBase)
{
    EnbCtx *enb = tvk_new<EnbCtx>();
    ASSERT_NE(enb, nullptr);
    CellCommon cell{};
    cell.enb = enb;
    enb->internal_time_ref = 1;
    enb->tti = 5000;
    enb->time_origin_set = 1;
    enb->start_time_ms = 1000;
    // 1000 ms start time + 5000 TTIs + 3 = 6003. In 10 ms frames that rounds up to 601, and with
    // -3 the 5997 ms become 600.
    EXPECT_EQ(ntn_time_now(&cell, 3), 6003);
    EXPECT_EQ(ntn_time_in_frames(&cell, 3), 601);
    EXPECT_EQ(ntn_time_in_frames(&cell, -3), 600);
    enb->time_origin_set = 0;
    enb->rf_frontend_time_offset = 20;
    // Without a time origin the start time is left out and the frontend offset is added instead:
    // 5000 + 20.
    EXPECT_EQ(ntn_time_now(&cell, 0), 5020);
    enb->internal_time_ref = 0;
    // The system clock moves during the test, so the result is bracketed between two readings,
    // each less the one millisecond.
    const int64_t before = lte_get_tai_time_ms();
    const int64_t t = ntn_time_now(&cell, 0);
    const int64_t after = lte_get_tai_time_ms();
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, after - 1);
    tvk_free(enb);
}
