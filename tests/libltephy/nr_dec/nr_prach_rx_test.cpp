// NR PRACH reception end to end: preambles synthesised with numpy from
// TS 38.211 6.3.3.1 and 5.3.2 (roots and N_CS from the 3GPP tables) are
// pushed through the receive stream with delay, frequency offset and noise;
// the receiver places the occasions and returns the detections as kind-10
// events. The same preambles also go out through the loopback radio, which
// applies the delay, frequency offset and noise between its transmit and
// receive sides. Also: a long noise-only run, occasion counts at stream stop.
#include "../lte_dl/lte_dl_radio.h"
#include "nr_demod_fixture.h"
#include "test_util.h"

#include "libcutils/alloc.h"

#include <fstream>
#include <math.h>
#include <memory>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

using nrdec_test::Ev;
using nrdec_test::Rx;

namespace
{
const char *k_python = "/usr/bin/python3";

// TS 38.211 Tables 6.3.3.1-1 and 6.3.3.1-2: N_u and N_CP in units of kappa
// (times 2^-mu for the short formats).
struct Fmt {
    const char *name;
    int row;        // format row of the detector
    int n_u_kappa;  // N_u
    int n_cp_kappa; // N_CP
    int n_rep;
    int L;
};
const Fmt k_fmt[] = {
        {"0", PRACH_FMT_0, 24576, 3168, 1, 839},
        {"A1", PRACH_FMT_A1 + 0, 2 * 2048, 288, 2, 139},
        {"A2", PRACH_FMT_A1 + 1, 4 * 2048, 576, 4, 139},
        {"A3", PRACH_FMT_A1 + 2, 6 * 2048, 864, 6, 139},
        {"B1", PRACH_FMT_A1 + 3, 2 * 2048, 216, 2, 139},
        {"B2", PRACH_FMT_A1 + 4, 4 * 2048, 360, 4, 139},
        {"B3", PRACH_FMT_A1 + 5, 6 * 2048, 504, 6, 139},
        {"B4", PRACH_FMT_A1 + 6, 12 * 2048, 936, 12, 139},
        {"C0", PRACH_FMT_A1 + 7, 1 * 2048, 1240, 1, 139},
        {"C2", PRACH_FMT_A1 + 8, 4 * 2048, 2048, 4, 139},
};

struct Case {
    int fmt;   // index into k_fmt
    int mu;    // carrier numerology
    int delay; // slots between the announcing event and the occasion
    int sc_offset;
    int shift_7p5;
    int preamble;
    int delay_samples;
    double foff_hz;
};

std::string
case_name(const testing::TestParamInfo<Case> &i)
{
    const Case &c = i.param;
    std::ostringstream o;
    o << k_fmt[c.fmt].name << "_mu" << c.mu << "_d" << c.delay << "_sc"
      << (c.sc_offset < 0 ? "m" : "") << abs(c.sc_offset) << (c.shift_7p5 ? "_7p5" : "") << "_p"
      << c.preamble;
    return o.str();
}

// Sends the preamble of @p c to the receiver and checks the detection. With
// @p via_radio the samples are synthesised clean, written to the transmit
// side of the loopback radio and read back from its receive side, the radio
// adding the delay, frequency offset and noise; otherwise numpy adds them.
void
run_case(const Case &c, bool via_radio)
{
    const Fmt &f = k_fmt[c.fmt];
    const bool is_short = f.L == 139;
    if (access(k_python, X_OK) != 0)
        NORVEX_SKIP(k_python << " not found");
    NORVEX_REQUIRE_SHARED(root_file,
                          is_short ? "3gpp/lte_prach_root_139.txt" : "3gpp/lte_prach_root_839.txt");
    NORVEX_REQUIRE_SHARED(ncs_file, is_short ? "3gpp/nr_prach_ncs_short.txt"
                                             : "3gpp/nr_prach_ncs_1p25khz.txt");
    const std::string gen =
            std::string(NORVEX_SOURCE_DIR) + "/tests/libltephy/nr_dec/data/nr_prach_gen.py";

    const int a = 4, mu = c.mu, b = a;
    const int n_rb = mu == 0 ? 25 : 16;
    const int first_rb = is_short ? 2 : 4;
    const int prach_mu = is_short ? mu : 0;
    const int zcz = is_short ? 8 : 1, logical = is_short ? 5 : 22; // N_CS 15 and 13
    const double fs = a * 1920000.0, scs = 15000.0 * (1 << mu);
    const double dfra = is_short ? 15000.0 * (1 << prach_mu) : 1250.0;
    // k_bar of TS 38.211 Table 6.3.3.2-1.
    const int k_bar = is_short ? 2 : (mu == 0 ? 7 : 1);
    const double f0 = k_bar * dfra + (12.0 * first_rb - 6.0 * n_rb) * scs + c.sc_offset * scs +
                      7500.0 * c.shift_7p5;

    // Timing, TS 38.211 5.3.1 / 5.3.2, in samples (N kappa 2^-mu = N b / (16 2^mu)).
    const int slot_len = a * 1920 >> mu;
    const int target = 2 << mu; // slot 0 of subframe 2
    const int start_symb = is_short ? 2 : 0;
    int t_start = 0;
    for (int k = 0; k < start_symb; k++)
        t_start += 137 * b / (1 << prach_mu) + ((k == 0 || k == (7 << prach_mu)) ? b : 0);
    const int n_u = f.n_u_kappa * b / (16 << prach_mu);
    int cp = f.n_cp_kappa * b / (16 << prach_mu);
    if (is_short) {
        // 16 kappa more for each of the instants 0 and 0.5 ms of the subframe
        // that the preamble overlaps.
        const int half = 960 * b;
        if (t_start <= half && t_start + cp + n_u >= half)
            cp += b;
    }
    const int start = target * slot_len + t_start;
    const int total = target * slot_len + 2 * 1920 * a;
    const double noise_std = 0.3; // complex, both parts together

    char path[] = "/tmp/nr_prach_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ostringstream cmd;
    cmd << k_python << " " << gen << " " << path << " " << f.L << " " << root_file << " "
        << ncs_file << " " << zcz << " " << logical << " " << c.preamble << " " << n_u << " " << cp
        << " " << f.n_rep << " " << fs << " " << f0 << " " << dfra << " "
        << (via_radio ? 0 : c.delay_samples) << " " << (via_radio ? 0.0 : c.foff_hz) << " "
        << (via_radio ? 0.0 : noise_std) << " " << total << " " << start << " " << 11;
    ASSERT_EQ(system(cmd.str().c_str()), 0) << cmd.str();
    std::vector<std::vector<CFloat>> x(1, std::vector<CFloat>((size_t)total));
    {
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char *>(x[0].data()), (std::streamsize)(total * sizeof(CFloat)));
        ASSERT_TRUE(in.good());
    }
    unlink(path);
    if (via_radio) {
        // The radio adds noise of this standard deviation to each part.
        std::ostringstream rf;
        rf << "{\"delay\": " << c.delay_samples << ", \"freq_offset\": " << c.foff_hz
           << ", \"noise\": " << noise_std / sqrt(2.0) << ", \"seed\": 11}";
        dl_ref::Radio radio;
        ASSERT_TRUE(radio.open(1, (int)fs, rf.str().c_str()))
                << "trx_loopback.so beside " << NORVEX_BIN_DIR << ", " << rf.str();
        const CFloat *tx[1] = {x[0].data()};
        dl_ref::Radio::write(&radio, tx, total, 0, 0);
        auto rx = radio.read(total);
        ASSERT_EQ(rx[0].size(), (size_t)total);
        // The preamble came back late and turned in frequency, the rest
        // of the occasion is noise.
        double err = 0, sig = 0;
        for (int i = 0; i < total; i++) {
            double dr = rx[0][(size_t)i].re, di = rx[0][(size_t)i].im;
            err += dr * dr + di * di;
            if (i >= c.delay_samples) {
                double sr = x[0][(size_t)(i - c.delay_samples)].re;
                double si = x[0][(size_t)(i - c.delay_samples)].im;
                sig += sr * sr + si * si;
            }
        }
        EXPECT_NEAR(err / total, sig / total + noise_std * noise_std, 0.1 * (sig / total + 0.09));
        x[0] = std::move(rx[0]);
    }

    Rx r(a, mu, 1, n_rb);
    r.cfg.subcarrier_offset = c.sc_offset;
    r.cfg.freq_shift_7p5khz = c.shift_7p5;
    r.cfg.prach_config_count = 1;
    PrachConf &pc = r.cfg.prach_config[0];
    pc.format = (uint8_t)f.row;
    pc.prach_mu = (uint8_t)prach_mu;
    pc.prach_n_zc_index = (uint8_t)(is_short ? 1 : 0);
    pc.zcz_config = (uint8_t)zcz;
    pc.root_sequence_index = (uint16_t)logical;
    ASSERT_TRUE(r.create());
    NrPrachOccasion occ[1];
    memset(occ, 0, sizeof(occ));
    occ[0].first_rb = (uint16_t)first_rb;
    occ[0].start_symb = (uint8_t)start_symb;
    int handed = 0;
    r.on_slot = [&](const NrDemodEvent &e) {
        if (e.slot.slot == target - c.delay && !handed) {
            nr_demod_prach_start(r.d, occ, 1, c.delay);
            handed = 1;
        }
    };
    r.push(total, &x);
    lte_input_stop(r.in);
    ASSERT_EQ(handed, 1);
    auto p = r.of_kind(NR_DEMOD_EV_PRACH);
    ASSERT_EQ(p.size(), 1u);
    ASSERT_EQ(p[0].e.list.list, occ);
    ASSERT_EQ(p[0].e.list.count, 1);
    const PrachResult &res = occ[0].res;
    EXPECT_EQ(res.first_prb, first_rb);
    ASSERT_EQ(res.n_det, 1);
    EXPECT_EQ(res.det[0].preamble, c.preamble);
    // Timing advance unit 16 kappa 2^-mu of the carrier (TS 38.213 4.2).
    const double unit = (double)b / (1 << mu);
    EXPECT_NEAR(res.det[0].ta_frac, c.delay_samples / unit, 1.0);
}

class NrPrachE2e : public testing::TestWithParam<Case>
{
};

TEST_P(NrPrachE2e, PreambleIndexAndTiming)
{
    run_case(GetParam(), false);
}

// clang-format off
const Case k_cases[] = {
    // fmt mu delay sc_off 7.5k preamble delay_samples foff
    {0, 0, 0, 0, 0, 5, 8, 100.0},
    {0, 1, 2, 0, 0, 17, 20, -150.0},
    {0, 0, 1, -30, 1, 40, 4, 50.0},
    {1, 0, 0, 0, 0, 3, 8, 200.0},
    {1, 1, 2, 0, 0, 9, 6, -300.0},
    {2, 0, 0, 10, 0, 12, 4, 100.0},
    {2, 1, 0, 0, 0, 33, 2, 100.0},
    {3, 1, 1, 0, 0, 63, 8, 0.0},
    {4, 0, 0, 0, 0, 1, 2, 0.0},
    {4, 1, 0, 0, 0, 2, 4, 100.0},
    {5, 1, 2, -12, 0, 7, 0, 0.0},
    {6, 0, 0, 0, 0, 20, 6, 0.0},
    {6, 1, 0, 0, 0, 21, 6, 0.0},
    {7, 0, 0, 0, 0, 30, 10, 100.0},
    {7, 1, 2, 0, 0, 31, 12, -100.0},
    {8, 0, 0, 0, 0, 44, 4, 0.0},
    {8, 1, 0, 0, 0, 45, 4, 0.0},
    {9, 0, 0, 0, 0, 50, 16, 0.0},
    {9, 1, 0, 0, 0, 51, 16, 0.0},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Formats, NrPrachE2e, testing::ValuesIn(k_cases), case_name);

class NrPrachLoopback : public testing::TestWithParam<Case>
{
};

TEST_P(NrPrachLoopback, PreambleIndexAndTimingThroughTheRadio)
{
    run_case(GetParam(), true);
}

// clang-format off
const Case k_radio_cases[] = {
    // fmt mu delay sc_off 7.5k preamble delay_samples foff
    {0, 1, 2, 0, 0, 17, 20, -150.0},
    {7, 1, 2, 0, 0, 31, 12, -100.0},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Formats, NrPrachLoopback, testing::ValuesIn(k_radio_cases), case_name);

} // namespace

namespace
{
Rx *
prach_receiver(int mu, int fmt_row, int n_rb)
{
    Rx *r = new Rx(4, mu, 2, n_rb);
    r->cfg.prach_config_count = 1;
    PrachConf &pc = r->cfg.prach_config[0];
    pc.format = (uint8_t)fmt_row;
    pc.prach_mu = (uint8_t)(fmt_row >= PRACH_FMT_A1 ? mu : 0);
    pc.prach_n_zc_index = (uint8_t)(fmt_row >= PRACH_FMT_A1 ? 1 : 0);
    pc.zcz_config = 8;
    pc.root_sequence_index = 5;
    return r;
}
} // namespace

TEST(NrPrachRx, NoDetectionOnNoiseOnlySlots)
{
    // Every slot carries two A1 occasions; noise only. Count reported.
    std::unique_ptr<Rx> r(prach_receiver(1, PRACH_FMT_A1, 16));
    ASSERT_TRUE(r->create());
    const int n_slots = 400, slot_len = 4 * 1920 / 2;
    std::vector<std::vector<NrPrachOccasion>> occ((size_t)n_slots, std::vector<NrPrachOccasion>(2));
    int k = 0;
    r->on_slot = [&](const NrDemodEvent &) {
        if (k >= n_slots)
            return;
        std::vector<NrPrachOccasion> &o = occ[(size_t)k++];
        memset(o.data(), 0, sizeof(NrPrachOccasion) * 2);
        o[0].first_rb = 0;
        o[0].start_symb = 2;
        o[1].first_rb = 0;
        o[1].start_symb = 6;
        nr_demod_prach_start(r->d, o.data(), 2, 0);
    };
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 0.7f);
    const int n = (n_slots + 2) * slot_len;
    std::vector<std::vector<CFloat>> x(2, std::vector<CFloat>((size_t)n));
    for (auto &v : x)
        for (CFloat &c : v)
            c = {g(rng), g(rng)};
    r->push(n, &x);
    lte_input_stop(r->in);
    auto p = r->of_kind(NR_DEMOD_EV_PRACH);
    int occasions = 0, detections = 0;
    for (const Ev &e : p) {
        const NrPrachOccasion *o = static_cast<const NrPrachOccasion *>(e.e.list.list);
        for (int i = 0; i < e.e.list.count; i++) {
            occasions++;
            detections += o[i].res.n_det;
        }
    }
    RecordProperty("occasions", occasions);
    RecordProperty("false_detections", detections);
    EXPECT_EQ(occasions, 2 * k);
    EXPECT_GE(k, n_slots - 2);
    EXPECT_EQ(detections, 0) << "over " << occasions << " occasions";
}

TEST(NrPrachRx, EveryOccasionIsReturnedAlsoWhenTheStreamStops)
{
    // Format 0 occasions outlast the samples pushed: the stop completes them.
    std::unique_ptr<Rx> r(prach_receiver(1, PRACH_FMT_0, 16));
    ASSERT_TRUE(r->create());
    NrPrachOccasion occ[3];
    memset(occ, 0, sizeof(occ));
    int k = 0;
    r->on_slot = [&](const NrDemodEvent &e) {
        if (k < 3 && (e.slot.slot & 1) == 1) // the next even slot: subframe start
            nr_demod_prach_start(r->d, &occ[k++], 1, 1);
    };
    r->push(5 * 4 * 1920 / 2);
    lte_input_stop(r->in);
    auto p = r->of_kind(NR_DEMOD_EV_PRACH);
    int n = 0;
    for (const Ev &e : p)
        n += e.e.list.count;
    EXPECT_EQ(k, 3); // the last one for a slot that never starts
    EXPECT_EQ(n, k);
    for (int i = 0; i < k; i++)
        EXPECT_EQ(occ[i].res.n_det, 0);
}
