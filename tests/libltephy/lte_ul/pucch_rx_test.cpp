// PUCCH reception: formats 1/1a/1b (resource selection, SR and HARQ-ACK
// thresholds), 2/2a/2b (extended-CP joint coding), 3 and the kind-2 fallback,
// driven through a fake receive input by the test UE transmitter written from
// TS 36.211 / 36.212 (ul_tx_pucch_model).
#include "ul_tx_pucch_model.h"

#include "libcutils/job.h"
#include "libltephy/lte_subframe.h"

#include <gtest/gtest.h>
#include <math.h>
#include <vector>

namespace
{
using ul_tx::cd;
using ul_tx::Cell;
using ul_tx::FakeUlInput;
using ul_tx::Grid;
using ul_tx::PucchCommon;

#define REQUIRE_TABLES()                \
    do {                                \
        std::string why_;               \
        if (!ul_tx::load_tables(&why_)) \
            GTEST_SKIP() << why_;       \
    } while (0)

Cell
make_cell(int cp_ext, int n_id = 77, int n_rb = 25)
{
    Cell c;
    c.n_rb_ul = n_rb;
    c.n_id = n_id;
    c.cp_ext = cp_ext;
    return c;
}

LteUlPucchEntry
entry(int kind, const PucchCommon &pc)
{
    LteUlPucchEntry e = {};
    e.kind = (uint8_t)kind;
    e.delta_shift = (uint8_t)pc.delta_shift;
    e.n_rb_2 = (uint8_t)pc.n_rb_2;
    e.n_cs_1 = (uint8_t)pc.n_cs_1;
    e.hopping = (uint8_t)pc.hopping;
    e.shortened = (uint8_t)pc.shortened;
    e.mirroring = (uint8_t)pc.mirroring;
    return e;
}

// Received power per RE and antenna of a unit-amplitude transmission, dB.
double
mean_gain_db(const FakeUlInput &rx)
{
    double p = 0;
    for (const cd &g : rx.gain)
        p += std::norm(g);
    return 10 * log10(p / (double)rx.gain.size());
}

LteUlSubframeData
one_entry(LteUlPucchEntry *e)
{
    LteUlSubframeData sd = {};
    sd.n_pucch = 1;
    sd.pucch = e;
    return sd;
}

std::vector<uint8_t>
bits_of(unsigned v, int n)
{
    std::vector<uint8_t> b((size_t)n);
    for (int i = 0; i < n; i++)
        b[(size_t)i] = (uint8_t)((v >> (n - 1 - i)) & 1);
    return b;
}

std::vector<uint8_t>
random_bits(std::mt19937 &rng, int n)
{
    std::vector<uint8_t> b((size_t)n);
    for (auto &x : b)
        x = (uint8_t)(rng() & 1);
    return b;
}

// Every format-1 variant, noise free: the transmitting resource among up to
// four is found and its bits decided by the resource's modulation kind.
TEST(PucchRx, Format1FamilyDecodesWithoutNoise)
{
    REQUIRE_TABLES();
    struct Case {
        int cp_ext, n_ant, delta_shift, n_rb_2, n_cs_1, hopping, shortened, mirroring, n_sf;
        std::vector<int> n1;
    };
    const Case cases[] = {
            {0, 1, 1, 2, 0, 0, 0, 0, 3, {0, 5, 17, 35}},
            {0, 2, 2, 1, 6, 1, 0, 0, 7, {0, 3, 9, 20}},  // mixed region (n1 < 9)
            {0, 2, 3, 0, 3, 2, 1, 0, 2, {1, 2, 4, 11}},  // shortened: length-3 cover
            {1, 1, 2, 1, 0, 0, 0, 0, 5, {0, 7, 12, 23}}, // extended CP
            {1, 2, 1, 3, 4, 1, 1, 1, 8, {0, 2, 6, 30}},  // extended CP, mirroring
            {0, 1, 1, 0, 0, 0, 0, 1, 9, {4, 8, 30, 40}},
    };
    for (const Case &k : cases) {
        FakeUlInput rx(make_cell(k.cp_ext), k.n_ant, 4);
        ASSERT_NE(rx.d, nullptr);
        rx.gain = {cd(0.8, 0.6), cd(-0.3, 0.9)};
        rx.gain.resize((size_t)k.n_ant);
        PucchCommon pc{k.delta_shift, k.n_rb_2, k.n_cs_1, k.hopping, k.shortened, k.mirroring};
        // Modulation kinds 0..3 on one resource each; the UE uses one.
        for (int kind = 0; kind < 4; kind++) {
            const int n_bits = kind == 0 ? 0 : kind == 1 ? 1 : 2;
            const int combos = kind == 3 ? 2 : 1 << n_bits;
            for (int v = 0; v < combos; v++) {
                for (int tx = 0; tx < 4; tx += 3) {
                    // Kind 3 carries one bit as 1b symbols 10 (bit 1) and 01 (bit 0).
                    auto bits =
                            kind == 3 ? (v ? bits_of(2, 2) : bits_of(1, 2)) : bits_of(v, n_bits);
                    Grid g(rx.cell);
                    ul_tx::pucch1(g, rx.cell, k.n_sf, pc, k.n1[tx], bits);
                    LteUlPucchEntry e = entry(0, pc);
                    e.n_res1 = 4;
                    for (int r = 0; r < 4; r++) {
                        e.n_pucch1[r] = (uint16_t)k.n1[r];
                        e.res1_kind[r] = kind;
                    }
                    auto sd = one_entry(&e);
                    rx.run(k.n_sf, {g}, &sd);
                    SCOPED_TRACE(testing::Message()
                                 << "cp " << k.cp_ext << " ds " << k.delta_shift << " kind " << kind
                                 << " v " << v << " tx " << tx);
                    ASSERT_EQ(e.detected_res, tx);
                    if (kind == 0) {
                        EXPECT_EQ(e.ack[0], 0);
                        EXPECT_EQ(e.ack[1], 0);
                    } else if (kind == 1) {
                        EXPECT_EQ(e.ack[0], bits[0]);
                        EXPECT_EQ(e.ack[1], bits[0]);
                    } else {
                        EXPECT_EQ(e.ack[0], bits[0]);
                        EXPECT_EQ(e.ack[1], bits[1]);
                    }
                    EXPECT_NEAR(e.power, mean_gain_db(rx), 0.1);
                    EXPECT_GT(e.snr, 100.0f);
                }
            }
        }
    }
}

TEST(PucchRx, Format1EqualEnergySelectsTheFirstResource)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0), 1, 4);
    ASSERT_NE(rx.d, nullptr);
    PucchCommon pc{2, 1, 0, 0, 0, 0};
    Grid g(rx.cell);
    ul_tx::pucch1(g, rx.cell, 4, pc, 10, bits_of(1, 1));
    LteUlPucchEntry e = entry(0, pc);
    e.n_res1 = 4;
    for (int r = 0; r < 4; r++) {
        e.n_pucch1[r] = 10; // four equal candidates
        e.res1_kind[r] = 1 + (r & 1);
    }
    auto sd = one_entry(&e);
    rx.run(4, {g}, &sd);
    EXPECT_EQ(e.detected_res, 0);
    EXPECT_EQ(e.ack[0], 1);
    EXPECT_EQ(e.ack[1], 1); // decided as one bit, the first resource's kind
}

// The noise floor comes from the guard subcarriers only, so the band holds
// exactly the transmitted energy: a scheduling request alone needs -9 dB,
// HARQ-ACK -12 dB (the defaults).
TEST(PucchRx, Format1SrAndAckThresholds)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0), 1, 4);
    ASSERT_NE(rx.d, nullptr);
    rx.guard_sigma = 1.0;
    PucchCommon pc{1, 2, 0, 0, 0, 0};
    struct Case {
        double snr_db;
        bool sr, ack;
    };
    for (const Case &k :
         {Case{-8.0, true, true}, Case{-10.5, false, true}, Case{-13.0, false, false}}) {
        for (int with_ack = 0; with_ack < 2; with_ack++) {
            Grid g(rx.cell);
            ul_tx::pucch1(g, rx.cell, 6, pc, 14, with_ack ? bits_of(1, 1) : std::vector<uint8_t>{});
            for (auto &x : g.re)
                x *= pow(10.0, k.snr_db / 20);
            LteUlPucchEntry e = entry(0, pc);
            e.n_res1 = 1;
            e.n_pucch1[0] = 14;
            e.res1_kind[0] = with_ack;
            auto sd = one_entry(&e);
            rx.run(6, {g}, &sd);
            SCOPED_TRACE(testing::Message() << k.snr_db << " dB, ack " << with_ack);
            EXPECT_EQ(e.detected_res, (with_ack ? k.ack : k.sr) ? 0 : -1);
            EXPECT_NEAR(e.snr, k.snr_db, 0.15);
            EXPECT_NEAR(lte_ul_demod_get_noise(rx.d), 1.0, 1e-4);
            if (e.detected_res < 0) {
                EXPECT_EQ(e.ack[0], 0); // not detected: bits 0
                EXPECT_EQ(e.ack[1], 0);
            } else if (with_ack) {
                EXPECT_EQ(e.ack[0], 1);
            }
        }
    }
    // Nothing sent: -200 dB and no detection.
    Grid empty(rx.cell);
    LteUlPucchEntry e = entry(0, pc);
    e.n_res1 = 1;
    e.n_pucch1[0] = 14;
    e.res1_kind[0] = 1;
    auto sd = one_entry(&e);
    rx.run(6, {empty}, &sd);
    EXPECT_EQ(e.detected_res, -1);
    EXPECT_EQ(e.snr, -200.0f);
}

// The cell's configured thresholds replace the defaults.
TEST(PucchRx, Format1ConfiguredThresholds)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0), 1, 4, [](LteUlDemodConfig *c) {
        c->sr_threshold_db = -12.0f; // pucch1_sr_detect_threshold
        c->an_threshold_db = -6.0f;  // pucch1_an_detect_threshold
    });
    ASSERT_NE(rx.d, nullptr);
    rx.guard_sigma = 1.0;
    PucchCommon pc{1, 2, 0, 0, 0, 0};
    for (int with_ack = 0; with_ack < 2; with_ack++) {
        Grid g(rx.cell);
        ul_tx::pucch1(g, rx.cell, 2, pc, 3, with_ack ? bits_of(0, 1) : std::vector<uint8_t>{});
        for (auto &x : g.re)
            x *= pow(10.0, -8.0 / 20);
        LteUlPucchEntry e = entry(0, pc);
        e.n_res1 = 1;
        e.n_pucch1[0] = 3;
        e.res1_kind[0] = with_ack;
        auto sd = one_entry(&e);
        rx.run(2, {g}, &sd);
        EXPECT_EQ(e.detected_res, with_ack ? -1 : 0) << with_ack; // -8 dB: SR yes, ACK no
    }
}

// Short AWGN sweep: the format-1 SNR estimate follows the channel's SNR, and
// HARQ-ACK bits are right at 10 dB; noise alone triggers no scheduling request.
TEST(PucchRx, Format1SnrEstimateOverAwgn)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0), 2, 4);
    ASSERT_NE(rx.d, nullptr);
    rx.gain = {cd(0.6, -0.8), cd(1, 0)};
    PucchCommon pc{2, 1, 0, 1, 0, 0};
    std::mt19937 rng(5);
    for (double snr : {0.0, 10.0, 20.0}) {
        rx.noise_sigma = pow(10.0, -snr / 20);
        double sum_db = 0;
        int good = 0;
        const int trials = 12;
        for (int t = 0; t < trials; t++) {
            auto bits = random_bits(rng, 2);
            Grid g(rx.cell);
            ul_tx::pucch1(g, rx.cell, t % 10, pc, 7, bits);
            LteUlPucchEntry e = entry(0, pc);
            e.n_res1 = 1;
            e.n_pucch1[0] = 7;
            e.res1_kind[0] = 2;
            auto sd = one_entry(&e);
            rx.run(t % 10, {g}, &sd);
            sum_db += e.snr;
            good += e.detected_res == 0 && e.ack[0] == bits[0] && e.ack[1] == bits[1];
        }
        EXPECT_NEAR(sum_db / trials, snr, 1.0) << snr;
        if (snr >= 10) {
            EXPECT_EQ(good, trials) << snr;
        }
    }
    rx.noise_sigma = 1.0;
    int false_sr = 0;
    for (int t = 0; t < 20; t++) {
        Grid g(rx.cell);
        LteUlPucchEntry e = entry(0, pc);
        e.n_res1 = 1;
        e.n_pucch1[0] = 7;
        e.res1_kind[0] = 0;
        auto sd = one_entry(&e);
        rx.run(t % 10, {g}, &sd);
        false_sr += e.detected_res >= 0;
    }
    EXPECT_EQ(false_sr, 0);
}

// Formats 2, 2a and 2b with normal CP and format 2 with HARQ-ACK coded
// jointly behind the CQI bits with extended CP, every CQI size.
TEST(PucchRx, Format2FamilyDecodesWithoutNoise)
{
    REQUIRE_TABLES();
    std::mt19937 rng(11);
    struct Case {
        int cp_ext, n_ant, n_rb_2, n_cs_1, hopping, mirroring, n2;
    };
    const Case cases[] = {
            {0, 1, 2, 0, 0, 0, 5},  {0, 2, 2, 6, 1, 0, 23}, {0, 1, 1, 6, 2, 1, 13}, // mixed RB
            {1, 1, 2, 0, 0, 0, 17}, {1, 2, 1, 3, 1, 0, 12},                         // mixed RB
            {0, 2, 3, 0, 0, 0, 35},
    };
    for (const Case &k : cases) {
        FakeUlInput rx(make_cell(k.cp_ext, 301), k.n_ant, 4);
        ASSERT_NE(rx.d, nullptr);
        rx.gain = {cd(0, 1), cd(0.5, -0.5)};
        rx.gain.resize((size_t)k.n_ant);
        PucchCommon pc{1, k.n_rb_2, k.n_cs_1, k.hopping, 0, k.mirroring};
        for (int n_ack = 0; n_ack <= 2; n_ack++) {
            for (int n_cqi = 1; n_cqi + (k.cp_ext ? n_ack : 0) <= 13; n_cqi += 2) {
                const int n_sf = (n_cqi + n_ack) % 10;
                auto cqi = random_bits(rng, n_cqi);
                auto ack = random_bits(rng, n_ack);
                const uint16_t rnti = (uint16_t)(0x4000 + 17 * n_cqi);
                Grid g(rx.cell);
                ul_tx::pucch2(g, rx.cell, n_sf, pc, k.n2, rnti, cqi, ack);
                LteUlPucchEntry e = entry(1, pc);
                e.n_pucch23 = (uint16_t)k.n2;
                e.n_ack_bits = (uint8_t)n_ack;
                e.n_cqi_bits = (uint8_t)n_cqi;
                e.rnti = rnti;
                e.bit_errors_on = 1;
                auto sd = one_entry(&e);
                rx.run(n_sf, {g}, &sd);
                SCOPED_TRACE(testing::Message() << "cp " << k.cp_ext << " n2 " << k.n2 << " cqi "
                                                << n_cqi << " ack " << n_ack);
                EXPECT_EQ(std::vector<uint8_t>(e.bits, e.bits + n_cqi), cqi);
                EXPECT_EQ(std::vector<uint8_t>(e.ack, e.ack + n_ack), ack);
                EXPECT_EQ(e.detected_res, -1);
                EXPECT_NEAR(e.power, mean_gain_db(rx), 0.1);
                EXPECT_EQ(e.n_bits_checked, 20);
                EXPECT_EQ(e.bit_errors, 0);
            }
        }
    }
}

// One data symbol sent with its sign flipped: two coded bits arrive wrong,
// the (20, A) code still decodes, and the re-encoding count finds both.
TEST(PucchRx, Format2CountsBitErrors)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0, 5), 1, 4);
    ASSERT_NE(rx.d, nullptr);
    PucchCommon pc{1, 2, 0, 0, 0, 0};
    const std::vector<uint8_t> cqi = bits_of(0x2b, 6);
    Grid g(rx.cell);
    ul_tx::pucch2(g, rx.cell, 1, pc, 3, 61, cqi, {});
    const int n_sc = rx.cell.n_sc();
    for (int k = 0; k < n_sc; k++)
        g.re[(size_t)3 * n_sc + k] = -g.re[(size_t)3 * n_sc + k]; // slot 0, data symbol 3
    LteUlPucchEntry e = entry(1, pc);
    e.n_pucch23 = 3;
    e.n_cqi_bits = 6;
    e.rnti = 61;
    e.bit_errors_on = 1;
    auto sd = one_entry(&e);
    rx.run(1, {g}, &sd);
    EXPECT_EQ(std::vector<uint8_t>(e.bits, e.bits + 6), cqi);
    EXPECT_EQ(e.n_bits_checked, 20);
    EXPECT_EQ(e.bit_errors, 2);
}

TEST(PucchRx, Format2RejectsMoreThanTwoAckBits)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0), 1, 4);
    ASSERT_NE(rx.d, nullptr);
    PucchCommon pc{1, 2, 0, 0, 0, 0};
    LteUlPucchEntry e = entry(1, pc);
    e.n_ack_bits = 3;
    e.n_cqi_bits = 4;
    auto sd = one_entry(&e);
    Grid g(rx.cell);
    EXPECT_DEATH(rx.run(0, {g}, &sd), "pd->n_ack_bits <= 2");
}

// Kind 2: format 1 first; when its resources are empty the format-2
// resource still yields the CQI bits, and when format 1 is found format 2
// is not decoded.
TEST(PucchRx, Kind2FallsBackToFormat2)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0, 40), 2, 4);
    ASSERT_NE(rx.d, nullptr);
    rx.guard_sigma = 0.01;
    PucchCommon pc{2, 2, 0, 0, 0, 0};
    const auto cqi = bits_of(0x5a3, 11);
    for (int sr = 0; sr < 2; sr++) {
        Grid g(rx.cell);
        if (sr)
            ul_tx::pucch1(g, rx.cell, 2, pc, 9, {});
        else
            ul_tx::pucch2(g, rx.cell, 2, pc, 4, 1000, cqi, {});
        LteUlPucchEntry e = entry(2, pc);
        e.n_res1 = 1;
        e.n_pucch1[0] = 9;
        e.res1_kind[0] = 0;
        e.n_pucch23 = 4;
        e.n_cqi_bits = 11;
        e.rnti = 1000;
        auto sd = one_entry(&e);
        rx.run(2, {g}, &sd);
        if (sr) {
            EXPECT_EQ(e.detected_res, 0);
            EXPECT_EQ(e.bits[0], LTE_UCI_DTX); // format 2 not run
        } else {
            EXPECT_EQ(e.detected_res, -1);
            EXPECT_EQ(std::vector<uint8_t>(e.bits, e.bits + 11), cqi);
        }
    }
}

// Format 3, every payload size class: (32, O) repeated up to 11 bits, two
// (24, O) codes from 12 to 22 bits (12 bits: 6 + 6), normal and extended CP,
// shortened and not.
TEST(PucchRx, Format3DecodesWithoutNoise)
{
    REQUIRE_TABLES();
    std::mt19937 rng(3);
    struct Case {
        int cp_ext, n_ant, shortened, mirroring, hopping, n3;
    };
    const Case cases[] = {
            {0, 1, 0, 0, 0, 0},  {0, 2, 1, 0, 1, 7},  {1, 1, 0, 1, 0, 13},
            {1, 2, 1, 0, 2, 19}, {0, 1, 1, 1, 1, 24},
    };
    for (const Case &k : cases) {
        FakeUlInput rx(make_cell(k.cp_ext, 150), k.n_ant, 4);
        ASSERT_NE(rx.d, nullptr);
        rx.gain = {cd(-0.6, 0.8), cd(0.9, 0.1)};
        rx.gain.resize((size_t)k.n_ant);
        PucchCommon pc{1, 0, 0, k.hopping, k.shortened, k.mirroring};
        for (int o : {1, 2, 5, 11, 12, 13, 16, 21, 22}) {
            const int n_sf = o % 10;
            auto bits = random_bits(rng, o);
            const uint16_t rnti = (uint16_t)(100 + o);
            Grid g(rx.cell);
            ul_tx::pucch3(g, rx.cell, n_sf, pc, k.n3, rnti, bits);
            LteUlPucchEntry e = entry(3, pc);
            e.n_pucch23 = (uint16_t)k.n3;
            e.n_cqi_bits = (uint8_t)o;
            e.rnti = rnti;
            auto sd = one_entry(&e);
            rx.run(n_sf, {g}, &sd);
            SCOPED_TRACE(testing::Message() << "cp " << k.cp_ext << " short " << k.shortened
                                            << " n3 " << k.n3 << " O " << o);
            EXPECT_EQ(std::vector<uint8_t>(e.bits, e.bits + o), bits);
            EXPECT_NEAR(e.power, mean_gain_db(rx), 0.1);
        }
    }
}

// Formats 2 and 3 over AWGN at 10 dB with two antennas: every payload
// decodes and the DMRS power estimate stays on the signal power.
TEST(PucchRx, Formats2And3OverAwgn)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0, 88), 2, 4);
    ASSERT_NE(rx.d, nullptr);
    rx.gain = {cd(0.8, 0.6), cd(0, 1)};
    rx.noise_sigma = pow(10.0, -10.0 / 20);
    std::mt19937 rng(21);
    PucchCommon pc{1, 2, 0, 1, 0, 0};
    int good2 = 0, good3 = 0;
    double p2 = 0, p3 = 0;
    const int trials = 10;
    for (int t = 0; t < trials; t++) {
        auto cqi = random_bits(rng, 11);
        auto ack = random_bits(rng, 2);
        Grid g(rx.cell);
        ul_tx::pucch2(g, rx.cell, t, pc, 8, 555, cqi, ack);
        LteUlPucchEntry e = entry(1, pc);
        e.n_pucch23 = 8;
        e.n_cqi_bits = 11;
        e.n_ack_bits = 2;
        e.rnti = 555;
        auto sd = one_entry(&e);
        rx.run(t, {g}, &sd);
        good2 += std::vector<uint8_t>(e.bits, e.bits + 11) == cqi &&
                 std::vector<uint8_t>(e.ack, e.ack + 2) == ack;
        p2 += e.power;

        auto bits = random_bits(rng, 20);
        Grid g3(rx.cell);
        ul_tx::pucch3(g3, rx.cell, t, pc, 31, 556, bits);
        LteUlPucchEntry e3 = entry(3, pc);
        e3.n_pucch23 = 31;
        e3.n_cqi_bits = 20;
        e3.rnti = 556;
        auto sd3 = one_entry(&e3);
        rx.run(t, {g3}, &sd3);
        good3 += std::vector<uint8_t>(e3.bits, e3.bits + 20) == bits;
        p3 += e3.power;
    }
    EXPECT_EQ(good2, trials);
    EXPECT_EQ(good3, trials);
    EXPECT_NEAR(p2 / trials, 0.0, 0.5);
    EXPECT_NEAR(p3 / trials, 0.0, 0.5);
}

// Format 3 with a few coded bits sent wrong: the payload still decodes and
// the re-encoding count finds exactly those bits, for one (32, O) code and
// for two (24, O) codes.
TEST(PucchRx, Format3CountsBitErrors)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0, 12), 1, 4);
    ASSERT_NE(rx.d, nullptr);
    PucchCommon pc{1, 0, 0, 0, 0, 0};
    std::mt19937 rng(17);
    for (int o : {7, 16}) {
        auto bits = random_bits(rng, o);
        auto coded = ul_tx::pucch3_code(bits);
        for (int i : {3, 22, 41})
            coded[(size_t)i] ^= 1;
        Grid g(rx.cell);
        ul_tx::pucch3_coded(g, rx.cell, 6, pc, 2, 77, coded);
        LteUlPucchEntry e = entry(3, pc);
        e.n_pucch23 = 2;
        e.n_cqi_bits = (uint8_t)o;
        e.rnti = 77;
        e.bit_errors_on = 1;
        auto sd = one_entry(&e);
        rx.run(6, {g}, &sd);
        EXPECT_EQ(std::vector<uint8_t>(e.bits, e.bits + o), bits) << o;
        EXPECT_EQ(e.n_bits_checked, 48) << o;
        EXPECT_EQ(e.bit_errors, 3) << o;
    }
}

TEST(PucchRx, Format3RejectsMoreThan22Bits)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0), 1, 4);
    ASSERT_NE(rx.d, nullptr);
    PucchCommon pc{1, 0, 0, 0, 0, 0};
    LteUlPucchEntry e = entry(3, pc);
    e.n_cqi_bits = 23;
    auto sd = one_entry(&e);
    Grid g(rx.cell);
    EXPECT_DEATH(rx.run(0, {g}, &sd), "o <= 22");
}

// Several entries of one subframe share the band: orthogonal format-1
// resources of two UEs in one RB are told apart, next to a format-2 UE.
TEST(PucchRx, EntriesOfOneSubframe)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0, 9), 1, 4);
    ASSERT_NE(rx.d, nullptr);
    rx.guard_sigma = 0.01; // a noise floor 40 dB down
    PucchCommon pc{2, 1, 0, 0, 0, 0};
    Grid g(rx.cell);
    ul_tx::pucch1(g, rx.cell, 5, pc, 2, bits_of(1, 2));
    Grid g2(rx.cell);
    ul_tx::pucch1(g2, rx.cell, 5, pc, 5, bits_of(2, 2));
    ul_tx::pucch2(g2, rx.cell, 5, pc, 1, 7, bits_of(9, 5), {});
    for (size_t i = 0; i < g.re.size(); i++)
        g.re[i] += g2.re[i];
    std::vector<LteUlPucchEntry> es(4, entry(0, pc));
    for (int i = 0; i < 3; i++) {
        es[i].n_res1 = 1;
        es[i].res1_kind[0] = 2;
    }
    es[0].n_pucch1[0] = 2;
    es[1].n_pucch1[0] = 5;
    es[2].n_pucch1[0] = 8; // silent
    es[3] = entry(1, pc);
    es[3].n_pucch23 = 1;
    es[3].n_cqi_bits = 5;
    es[3].rnti = 7;
    LteUlSubframeData sd = {};
    sd.n_pucch = 4;
    sd.pucch = es.data();
    rx.run(5, {g}, &sd);
    EXPECT_EQ(es[0].detected_res, 0);
    EXPECT_EQ(es[0].ack[0], 0);
    EXPECT_EQ(es[0].ack[1], 1);
    EXPECT_EQ(es[1].detected_res, 0);
    EXPECT_EQ(es[1].ack[0], 1);
    EXPECT_EQ(es[1].ack[1], 0);
    EXPECT_EQ(es[2].detected_res, -1);
    EXPECT_EQ(std::vector<uint8_t>(es[3].bits, es[3].bits + 5), bits_of(9, 5));
}

DsuThreadPool *g_pool;

// PUCCH and SRS entries of one subframe as jobs on a worker pool of two
// threads: each job writes only its own entry and its scratch comes from its
// thread's stack allocator.
TEST(PucchRx, EntriesOnAWorkerPool)
{
    REQUIRE_TABLES();
    DsuThreadPoolParams pp = {};
    pp.nb_threads = 2;
    snprintf(pp.name, sizeof(pp.name), "ulpool");
    g_pool = dsu_thread_pool_new(&pp);
    ASSERT_NE(g_pool, nullptr);
    {
        FakeUlInput rx(make_cell(0, 64, 50), 2, 8, [](LteUlDemodConfig *c) { c->pool = g_pool; });
        ASSERT_NE(rx.d, nullptr);
        rx.guard_sigma = 0.01;
        std::mt19937 rng(8);
        PucchCommon pc{2, 3, 0, 1, 0, 0};
        Grid g(rx.cell);
        std::vector<LteUlPucchEntry> es;
        std::vector<std::vector<uint8_t>> want;
        for (int i = 0; i < 12; i++) { // format 1b, one UE per resource, some silent
            auto bits = random_bits(rng, 2);
            if (i % 3 != 2) {
                Grid one(rx.cell);
                ul_tx::pucch1(one, rx.cell, 4, pc, 3 * i, bits);
                for (size_t k = 0; k < g.re.size(); k++)
                    g.re[k] += one.re[k];
            }
            LteUlPucchEntry e = entry(0, pc);
            e.n_res1 = 1;
            e.n_pucch1[0] = (uint16_t)(3 * i);
            e.res1_kind[0] = 2;
            es.push_back(e);
            want.push_back(i % 3 != 2 ? bits : std::vector<uint8_t>{});
        }
        for (int i = 0; i < 3; i++) { // format 2, RBs 0 and 1 (m = 0, 1, 2)
            auto cqi = random_bits(rng, 10);
            Grid one(rx.cell);
            ul_tx::pucch2(one, rx.cell, 4, pc, 12 * i + 2, (uint16_t)(90 + i), cqi, {});
            for (size_t k = 0; k < g.re.size(); k++)
                g.re[k] += one.re[k];
            LteUlPucchEntry e = entry(1, pc);
            e.n_pucch23 = (uint16_t)(12 * i + 2);
            e.n_cqi_bits = 10;
            e.rnti = (uint16_t)(90 + i);
            es.push_back(e);
            want.push_back(cqi);
        }
        PucchCommon pc3{1, 0, 0, 1, 1, 0}; // format 3, shortened for the SRS
        for (int i = 0; i < 2; i++) {
            auto bits = random_bits(rng, 16);
            Grid one(rx.cell);
            ul_tx::pucch3(one, rx.cell, 4, pc3, 5 * (8 + i), (uint16_t)(200 + i), bits);
            for (size_t k = 0; k < g.re.size(); k++)
                g.re[k] += one.re[k];
            LteUlPucchEntry e = entry(3, pc3);
            e.n_pucch23 = (uint16_t)(5 * (8 + i));
            e.n_cqi_bits = 16;
            e.rnti = (uint16_t)(200 + i);
            es.push_back(e);
            want.push_back(bits);
        }
        std::vector<LteUlSrsEntry> srs;
        // SRS in the last symbol, RBs 12..35: two UEs per comb, shifts 0 and 2
        // (1 and 3), so that no window faces another UE's.
        for (int i = 0; i < 4; i++) {
            ul_tx::SrsTx p{12, 24, 0, i & 1, i, 1, 0};
            Grid one(rx.cell);
            ul_tx::srs(one, rx.cell, 4, p);
            for (size_t k = 0; k < g.re.size(); k++)
                g.re[k] += one.re[k];
            LteUlSrsEntry s = {};
            s.first_rb = 12;
            s.n_rb = 24;
            s.comb = (uint8_t)(i & 1);
            s.cyclic_shift = (uint8_t)i;
            s.hopping = 1;
            s.search_span = 1;
            srs.push_back(s);
        }
        LteUlSubframeData sd = {};
        sd.n_pucch = (int32_t)es.size();
        sd.pucch = es.data();
        sd.n_srs = (int32_t)srs.size();
        sd.srs = srs.data();
        rx.run(4, {g}, &sd);
        for (int i = 0; i < 12; i++) {
            SCOPED_TRACE(i);
            if (want[i].empty()) {
                EXPECT_EQ(es[i].detected_res, -1);
                continue;
            }
            EXPECT_EQ(es[i].detected_res, 0);
            EXPECT_EQ(es[i].ack[0], want[i][0]);
            EXPECT_EQ(es[i].ack[1], want[i][1]);
        }
        for (size_t i = 12; i < es.size(); i++)
            EXPECT_EQ(std::vector<uint8_t>(es[i].bits, es[i].bits + want[i].size()), want[i]) << i;
        for (const LteUlSrsEntry &s : srs) {
            EXPECT_NEAR(s.timing, 0.0, 0.05);
            EXPECT_GT(s.snr, 20.0f);
        }
    }
    dsu_thread_pool_free(g_pool);
    g_pool = nullptr;
}

} // namespace
