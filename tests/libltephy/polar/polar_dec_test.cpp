// Polar decoders: round trips for every channel and method, the CRC verdict
// with RNTI extraction, the vector SC decoder against its scalar twin, the
// input clamp, list decoding against SC and the adaptive method.
#include "kernels_ref.h"
#include "polar_test_util.h"

#include "libcutils/stack.h"
#include "libltephy/crc.h"
#include "libltephy/polar.h"

#include <gtest/gtest.h>
#include <random>

namespace
{

using polar_test::Params;

void
init_tables()
{
    lte_crc_init();
    polar_init();
}

struct RoundTripCase {
    Params p;
    int mode;
};

std::vector<RoundTripCase>
round_trip_cases()
{
    std::vector<RoundTripCase> v;
    for (const Params &p : polar_test::channel_params())
        for (int mode : {POLAR_DECODE_SC, POLAR_DECODE_CA_SCL, POLAR_DECODE_ADAPTIVE})
            v.push_back({p, mode});
    return v;
}

class PolarRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{
  protected:
    static void SetUpTestSuite()
    {
        init_tables();
    }
};

TEST_P(PolarRoundTrip, CleanCodeWordDecodes)
{
    const Params p = GetParam().p;
    const int mode = GetParam().mode;
    std::mt19937 rng(p.k * 1000 + p.e + mode);
    for (int rep = 0; rep < 5; rep++) {
        const uint16_t rnti = rep == 0 ? 0xFFFF : (uint16_t)rng();
        const auto blk = polar_test::make_block(p, rng, rnti);
        const auto soft = polar_test::clean_soft(polar_test::encode(p, blk), 20);
        std::vector<uint8_t> out(blk.size() + 4, 0xAA);
        const int32_t r = polar_decode(out.data(), p.k, soft.data(), p.e, p.n_max, p.i_il, p.n_pc,
                                       p.n_pc_wm, p.i_bil, p.crc_type, mode);
        EXPECT_EQ(r, p.crc_type == POLAR_CRC_DCI ? (int32_t)rnti : 0) << "rep " << rep;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + blk.size()), blk);
        for (size_t i = blk.size(); i < out.size(); i++)
            EXPECT_EQ(out[i], 0xAA) << "wrote past the block";
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, PolarRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto &tp_info) {
                             return std::string(tp_info.param.p.name) + "_mode" +
                                    std::to_string(tp_info.param.mode);
                         });

class PolarDec : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        init_tables();
    }
};

// What polar_decode() hands its decoders: the rate recovery and sub-block
// de-interleaving done here from their description, and the selection
// table with its parity-check positions.
struct Decodable {
    int n;
    std::vector<int8_t> v;
    std::vector<uint8_t> sel;
    int32_t pc[3];
};

Decodable
decodable(const Params &p, const std::vector<int8_t> &soft)
{
    Decodable d;
    d.n = polar_get_n(p.k, p.e, p.n_max);
    const int len = 1 << d.n;
    std::vector<int8_t> a(len), t(p.e);
    d.v.resize(len);
    const int8_t *src = soft.data();
    if (p.i_bil) {
        polar_tri_deinterleave(reinterpret_cast<uint8_t *>(t.data()),
                               reinterpret_cast<const uint8_t *>(soft.data()), p.e);
        src = t.data();
    }
    if (p.e < len && 16 * p.k > 7 * p.e) {
        std::copy(src, src + p.e, a.begin());
        std::fill(a.begin() + p.e, a.end(), (int8_t)-POLAR_RM_CLAMP);
    } else if (p.e < len) {
        std::copy(src, src + p.e, a.begin() + (len - p.e));
    } else {
        for (int i = 0; i < p.e; i++) {
            const int s = (i < len ? 0 : a[i % len]) + src[i];
            a[i % len] = (int8_t)(s > 127 ? 127 : s < -128 ? -128 : s);
        }
        if (p.e > len)
            for (auto &x : a)
                x = (int8_t)(x > POLAR_RM_CLAMP    ? POLAR_RM_CLAMP
                             : x < -POLAR_RM_CLAMP ? -POLAR_RM_CLAMP
                                                   : x);
    }
    polar_subblock_deinterleave(reinterpret_cast<uint8_t *>(d.v.data()),
                                reinterpret_cast<const uint8_t *>(a.data()), d.n);
    d.sel.resize(len);
    std::vector<uint8_t> mark(len);
    build_select_table(d.sel.data(), d.pc, mark.data(), d.n, p.k, p.n_pc, p.n_pc_wm, p.e);
    return d;
}

TEST_F(PolarDec, CrcVerdictAndRnti)
{
    std::mt19937 rng(11);
    // DCI: aligned and unaligned K, the RNTI comes back from the masked CRC.
    for (int k : {36, 37, 64, 83}) {
        const Params p = {"dci", k, 216, 9, 1, 0, 0, 0, POLAR_CRC_DCI};
        for (uint16_t rnti : {0, 1, 0x4601, 0xFFFF}) {
            auto blk = polar_test::make_block(p, rng, rnti);
            EXPECT_EQ(polar_check_crc(blk.data(), k, POLAR_CRC_DCI), rnti) << k;
            // A top-8 parity bit in error: no RNTI.
            polar_test::set_bit(blk.data(), k - 24, !polar_test::bit_at(blk.data(), k - 24));
            EXPECT_EQ(polar_check_crc(blk.data(), k, POLAR_CRC_DCI), -1) << k;
        }
    }
    EXPECT_EQ(polar_check_crc((const uint8_t *)"\xff\xff", 16, POLAR_CRC_DCI), -1);

    for (int type : {POLAR_CRC_PBCH, POLAR_CRC_UCI6, POLAR_CRC_UCI11}) {
        const Params p = {"x", 45, 216, 9, 0, 0, 0, 0, type};
        auto blk = polar_test::make_block(p, rng);
        EXPECT_EQ(polar_check_crc(blk.data(), 45, type), 0) << type;
        polar_test::set_bit(blk.data(), 3, !polar_test::bit_at(blk.data(), 3));
        EXPECT_EQ(polar_check_crc(blk.data(), 45, type), -1) << type;
    }
    // Unknown types check CRC-24C like PBCH.
    const Params pbch = {"pbch", 56, 864, 9, 1, 0, 0, 0, POLAR_CRC_PBCH};
    const auto blk = polar_test::make_block(pbch, rng);
    EXPECT_EQ(polar_check_crc(blk.data(), 56, 4), 0);
    EXPECT_EQ(polar_check_crc(blk.data(), 56, 77), 0);
}

// The vector SC decoder equals its scalar twin on any input, including -128
// and 0 values, for every code length.
TEST_F(PolarDec, ScMatchesScalarReference)
{
    std::mt19937 rng(21);
    for (int n = 5; n <= 10; n++)
        for (int rep = 0; rep < 6; rep++) {
            const int len = 1 << n;
            const int k = 1 + (int)(rng() % (len / 2 > 164 ? 164 : len / 2));
            const int n_pc = rep % 2 ? 3 : 0;
            const int i_il = n_pc == 0 && (rep % 4 == 0);
            std::vector<uint8_t> sel(len), mark(len), sel2;
            int32_t pc[3];
            build_select_table(sel.data(), pc, mark.data(), n, k, n_pc, 0, len);
            sel2 = sel;
            std::vector<int8_t> v(len);
            for (auto &x : v) {
                const int c = (int)(rng() % 10);
                x = c == 0 ? -128 : c == 1 ? 0 : (int8_t)rng();
            }
            std::vector<uint8_t> a((k + 7) / 8), b((k + 7) / 8);
            const int ra = polar_sc_decode(a.data(), k, v.data(), n, sel.data(), pc, n_pc, i_il,
                                           POLAR_CRC_PBCH);
            const int rb = polar_sc_decode_ref(b.data(), k, v.data(), n, sel2.data(), pc, n_pc,
                                               i_il, POLAR_CRC_PBCH);
            ASSERT_EQ(a, b) << "n=" << n << " rep " << rep;
            ASSERT_EQ(ra, rb);
            for (int i = 0; i < n_pc; i++)
                EXPECT_EQ(sel[pc[i]], 0);
        }
}

// Noisy code words from clean to hopeless, with and without punctured
// (zero) values: the decoder's shortcuts for all-frozen, all-free and
// repetition subtrees give bit for bit what the literal recursion gives.
TEST_F(PolarDec, ScOnNoisyWordsMatchesScalarReference)
{
    std::mt19937 rng(77);
    const struct {
        int n, k, n_pc;
    } shapes[] = {{5, 12, 0}, {6, 30, 3},  {7, 40, 0},   {8, 64, 0},   {8, 150, 3},
                  {9, 56, 0}, {9, 300, 0}, {10, 200, 0}, {10, 500, 0}, {10, 900, 3}};
    int frames = 0, errors = 0;
    for (const auto &sh : shapes) {
        const int len = 1 << sh.n;
        const Params p = {"n", sh.k, len, 10, 0, sh.n_pc, 0, 0, POLAR_CRC_UCI11};
        ASSERT_EQ(polar_get_n(p.k, p.e, p.n_max), sh.n);
        for (double snr : {-2.0, 0.0, 2.0, 4.0, 8.0})
            for (int zeros = 0; zeros < 2; zeros++)
                for (int rep = 0; rep < 4; rep++) {
                    const auto blk = polar_test::make_block(p, rng);
                    auto soft = polar_test::awgn_soft(polar_test::encode(p, blk), snr, rng, 0.5);
                    if (zeros)
                        for (auto &x : soft)
                            if (rng() % 8 == 0)
                                x = 0;
                    std::vector<int8_t> v(len);
                    polar_subblock_deinterleave(reinterpret_cast<uint8_t *>(v.data()),
                                                reinterpret_cast<const uint8_t *>(soft.data()),
                                                sh.n);
                    std::vector<uint8_t> sel(len), mark(len);
                    int32_t pc[3];
                    build_select_table(sel.data(), pc, mark.data(), sh.n, p.k, p.n_pc, 0, len);
                    std::vector<uint8_t> sel2 = sel, a(blk.size()), b(blk.size());
                    const int ra = polar_sc_decode(a.data(), p.k, v.data(), sh.n, sel.data(), pc,
                                                   p.n_pc, 0, p.crc_type);
                    const int rb = polar_sc_decode_ref(b.data(), p.k, v.data(), sh.n, sel2.data(),
                                                       pc, p.n_pc, 0, p.crc_type);
                    ASSERT_EQ(a, b) << "n=" << sh.n << " K=" << sh.k << " snr " << snr;
                    ASSERT_EQ(ra, rb);
                    frames++;
                    errors += a != blk;
                }
    }
    // Both ends of the range were met: some words decode, some do not.
    EXPECT_GT(errors, 0);
    EXPECT_LT(errors, frames);
}

// Coarse soft values (a few levels: many equal magnitudes and zeros) for
// every channel row and for long codes without rate matching: the nodes the
// SC decoder decides directly (all frozen, all free, repetition, single
// parity check) give bit for bit what the literal recursion gives, also where
// the least reliable value of a parity-check node is tied or a value is 0.
TEST_F(PolarDec, ScCoarseValuesMatchScalarReference)
{
    std::mt19937 rng(123);
    std::vector<Params> rows = polar_test::channel_params();
    rows.push_back({"n32", 20, 32, 10, 0, 0, 0, 0, POLAR_CRC_UCI11});
    rows.push_back({"n128", 100, 128, 10, 0, 0, 0, 0, POLAR_CRC_UCI11});
    rows.push_back({"n256_pc", 180, 256, 10, 0, 3, 0, 0, POLAR_CRC_UCI6});
    rows.push_back({"n512", 400, 512, 10, 0, 0, 0, 0, POLAR_CRC_UCI11});
    rows.push_back({"n1024", 800, 1024, 10, 0, 0, 0, 0, POLAR_CRC_UCI11});
    int frames = 0, passed = 0;
    for (const Params &p : rows)
        for (double scale : {0.05, 0.15, 0.5})
            for (double snr : {-2.0, 1.0, 4.0, 8.0})
                for (int rep = 0; rep < 3; rep++) {
                    const auto blk = polar_test::make_block(p, rng, (uint16_t)rng());
                    const auto soft =
                            polar_test::awgn_soft(polar_test::encode(p, blk), snr, rng, scale);
                    const Decodable d = decodable(p, soft);
                    std::vector<uint8_t> sel = d.sel, sel2 = d.sel, a(blk.size()), b(blk.size()),
                                         c(blk.size());
                    const int ra = polar_sc_decode(a.data(), p.k, d.v.data(), d.n, sel.data(), d.pc,
                                                   p.n_pc, p.i_il, p.crc_type);
                    const int rb = polar_sc_decode_ref(b.data(), p.k, d.v.data(), d.n, sel2.data(),
                                                       d.pc, p.n_pc, p.i_il, p.crc_type);
                    ASSERT_EQ(a, b) << p << " scale " << scale << " snr " << snr;
                    ASSERT_EQ(ra, rb) << p << " scale " << scale << " snr " << snr;
                    EXPECT_EQ(sel, sel2);
                    // And through the driver.
                    EXPECT_EQ(polar_decode(c.data(), p.k, soft.data(), p.e, p.n_max, p.i_il, p.n_pc,
                                           p.n_pc_wm, p.i_bil, p.crc_type, POLAR_DECODE_SC),
                              ra);
                    EXPECT_EQ(c, a);
                    frames++;
                    passed += ra >= 0;
                }
    EXPECT_GT(passed, 0);
    EXPECT_LT(passed, frames);
}

// The list decoder with the paths in vector lanes against its per-path twin,
// for every channel row (shortening, puncturing, repetition, parity checks,
// input interleaving) from hopeless to clean: same bits, same result.
TEST_F(PolarDec, SclMatchesPerPathReference)
{
    std::mt19937 rng(91);
    int frames = 0, passed = 0;
    for (const Params &p : polar_test::channel_params())
        for (double snr : {-4.0, -1.0, 1.0, 3.0, 8.0})
            for (int rep = 0; rep < 3; rep++) {
                const auto blk = polar_test::make_block(p, rng, (uint16_t)rng());
                const auto cw = polar_test::encode(p, blk);
                auto soft = polar_test::awgn_soft(cw, snr, rng, 0.5);
                if (rep == 2)
                    for (auto &x : soft)
                        if (rng() % 6 == 0)
                            x = 0;
                const Decodable d = decodable(p, soft);
                const int n = d.n;
                const std::vector<int8_t> &v = d.v;
                std::vector<uint8_t> sel = d.sel;
                const int32_t *pc = d.pc;
                std::vector<uint8_t> sel2 = sel, o1(blk.size()), o2(blk.size());
                const int r1 = polar_scl_decode(o1.data(), p.k, v.data(), n, sel.data(), pc, p.n_pc,
                                                p.i_il, p.crc_type);
                const int r2 = polar_scl_decode_ref(o2.data(), p.k, v.data(), n, sel2.data(), pc,
                                                    p.n_pc, p.i_il, p.crc_type);
                ASSERT_EQ(o1, o2) << p << " snr " << snr << " rep " << rep;
                ASSERT_EQ(r1, r2) << p << " snr " << snr << " rep " << rep;
                EXPECT_EQ(sel, sel2);
                // And through the driver, as the channels call it.
                std::vector<uint8_t> o3(blk.size());
                EXPECT_EQ(polar_decode(o3.data(), p.k, soft.data(), p.e, p.n_max, p.i_il, p.n_pc,
                                       p.n_pc_wm, p.i_bil, p.crc_type, POLAR_DECODE_CA_SCL),
                          r1);
                EXPECT_EQ(o3, o1);
                frames++;
                passed += r1 >= 0;
            }
    EXPECT_GT(passed, 0);
    EXPECT_LT(passed, frames);
}

// Coarse soft values (a few levels: many equal metrics, zeros, whole runs of
// equal candidates) for every channel row and for long codes without rate
// matching: the list decoder in lanes keeps the per-path decoder's order of
// equal metrics (generation order) and its final choice, bit for bit.
TEST_F(PolarDec, SclCoarseValuesMatchPerPathReference)
{
    std::mt19937 rng(321);
    std::vector<Params> rows = polar_test::channel_params();
    rows.push_back({"dci_k40", 40, 108, 9, 1, 0, 0, 0, POLAR_CRC_DCI});
    rows.push_back({"n32", 20, 32, 10, 0, 0, 0, 0, POLAR_CRC_UCI11});
    rows.push_back({"n256_pc", 180, 256, 10, 0, 3, 0, 0, POLAR_CRC_UCI6});
    rows.push_back({"n1024", 800, 1024, 10, 0, 0, 0, 0, POLAR_CRC_UCI11});
    int frames = 0, passed = 0;
    for (const Params &p : rows)
        for (double scale : {0.05, 0.15, 0.5})
            for (double snr : {-2.0, 1.0, 4.0})
                for (int rep = 0; rep < 2; rep++) {
                    const auto blk = polar_test::make_block(p, rng, (uint16_t)rng());
                    const auto soft =
                            polar_test::awgn_soft(polar_test::encode(p, blk), snr, rng, scale);
                    const Decodable d = decodable(p, soft);
                    std::vector<uint8_t> sel = d.sel, sel2 = d.sel, a(blk.size()), b(blk.size());
                    const int ra = polar_scl_decode(a.data(), p.k, d.v.data(), d.n, sel.data(),
                                                    d.pc, p.n_pc, p.i_il, p.crc_type);
                    const int rb = polar_scl_decode_ref(b.data(), p.k, d.v.data(), d.n, sel2.data(),
                                                        d.pc, p.n_pc, p.i_il, p.crc_type);
                    ASSERT_EQ(a, b) << p << " scale " << scale << " snr " << snr << " rep " << rep;
                    ASSERT_EQ(ra, rb)
                            << p << " scale " << scale << " snr " << snr << " rep " << rep;
                    EXPECT_EQ(sel, sel2);
                    frames++;
                    passed += ra >= 0;
                }
    EXPECT_GT(passed, 0);
    EXPECT_LT(passed, frames);
}

TEST_F(PolarDec, ZeroValuesDecideZero)
{
    // All-zero values decide 0 everywhere; with a DCI CRC the all-zero word
    // fails (the 24 leading ones make its CRC non-zero).
    const int k = 40;
    std::vector<int8_t> zero(864, 0);
    std::vector<uint8_t> out(5, 0xFF);
    EXPECT_EQ(polar_decode(out.data(), k, zero.data(), 864, 9, 1, 0, 0, 0, POLAR_CRC_DCI,
                           POLAR_DECODE_SC),
              -1);
    EXPECT_EQ(out, std::vector<uint8_t>(5, 0));
}

// Inputs at full scale on N = 1024 without repetition: without the clamp the
// 16-bit leaf values would wrap (1024 x 127 > 32767).
TEST_F(PolarDec, FullScaleInputsDoNotOverflow)
{
    std::mt19937 rng(31);
    const Params p = {"n1024", 500, 1024, 10, 0, 0, 0, 0, POLAR_CRC_UCI11};
    for (int mode : {POLAR_DECODE_SC, POLAR_DECODE_CA_SCL})
        for (int rep = 0; rep < 4; rep++) {
            const auto blk = polar_test::make_block(p, rng);
            auto soft = polar_test::clean_soft(polar_test::encode(p, blk), 127);
            if (rep & 1)
                for (auto &s : soft)
                    s = s < 0 ? -128 : 127;
            std::vector<uint8_t> out(blk.size());
            EXPECT_EQ(polar_decode(out.data(), p.k, soft.data(), p.e, p.n_max, 0, 0, 0, 0,
                                   p.crc_type, mode),
                      0)
                    << "mode " << mode << " rep " << rep;
            EXPECT_EQ(out, blk);
        }
}

// Full-scale random inputs (no code word at all): path metrics grow to
// their largest, and the list decoder in lanes still orders them as the
// per-path decoder does.
TEST_F(PolarDec, SclFullScaleNoiseMatchesPerPathReference)
{
    std::mt19937 rng(77);
    for (const Params &p : {Params{"n1024", 500, 1024, 10, 0, 0, 0, 0, POLAR_CRC_UCI11},
                            Params{"n1024_k40", 40, 1024, 10, 0, 0, 0, 0, POLAR_CRC_UCI11},
                            Params{"pbch", 56, 864, 9, 1, 0, 0, 0, POLAR_CRC_PBCH},
                            Params{"dci_k40", 40, 108, 9, 1, 0, 0, 0, POLAR_CRC_DCI}})
        for (int rep = 0; rep < 6; rep++) {
            std::vector<int8_t> soft(p.e);
            for (auto &x : soft)
                x = rep & 1 ? (rng() & 1 ? 127 : -128) : (int8_t)(rng() & 0xff);
            const Decodable d = decodable(p, soft);
            const size_t nb = (size_t)(p.k + 7) / 8;
            std::vector<uint8_t> sel = d.sel, sel2 = d.sel, a(nb), b(nb);
            const int ra = polar_scl_decode(a.data(), p.k, d.v.data(), d.n, sel.data(), d.pc,
                                            p.n_pc, p.i_il, p.crc_type);
            const int rb = polar_scl_decode_ref(b.data(), p.k, d.v.data(), d.n, sel2.data(), d.pc,
                                                p.n_pc, p.i_il, p.crc_type);
            ASSERT_EQ(a, b) << p << " rep " << rep;
            ASSERT_EQ(ra, rb) << p << " rep " << rep;
        }
}

struct NoisyCounts {
    int sc = 0, scl = 0, adaptive_mismatch = 0, scl_wrong_pass = 0;
};

NoisyCounts
run_noisy(const Params &p, double snr_db, int blocks, uint32_t seed)
{
    std::mt19937 rng(seed);
    NoisyCounts c;
    for (int b = 0; b < blocks; b++) {
        const uint16_t rnti = (uint16_t)rng();
        const auto blk = polar_test::make_block(p, rng, rnti);
        const auto soft = polar_test::awgn_soft(polar_test::encode(p, blk), snr_db, rng);
        const int32_t want = p.crc_type == POLAR_CRC_DCI ? rnti : 0;
        std::vector<uint8_t> o_sc(blk.size()), o_scl(blk.size()), o_ad(blk.size());
        const int32_t r_sc = polar_decode(o_sc.data(), p.k, soft.data(), p.e, p.n_max, p.i_il,
                                          p.n_pc, p.n_pc_wm, p.i_bil, p.crc_type, 0);
        const int32_t r_scl = polar_decode(o_scl.data(), p.k, soft.data(), p.e, p.n_max, p.i_il,
                                           p.n_pc, p.n_pc_wm, p.i_bil, p.crc_type, 1);
        const int32_t r_ad = polar_decode(o_ad.data(), p.k, soft.data(), p.e, p.n_max, p.i_il,
                                          p.n_pc, p.n_pc_wm, p.i_bil, p.crc_type, 2);
        c.sc += !(r_sc == want && o_sc == blk);
        c.scl += !(r_scl == want && o_scl == blk);
        c.scl_wrong_pass += r_scl == want && o_scl != blk;
        // Adaptive: the SC result whenever SC passes, else the list result.
        if (r_sc >= 0)
            c.adaptive_mismatch += !(r_ad == r_sc && o_ad == o_sc);
        else
            c.adaptive_mismatch += !(r_ad == r_scl && o_ad == o_scl);
    }
    return c;
}

struct NoisyCase {
    Params p;
    double snr_db;
};

class PolarNoisy : public ::testing::TestWithParam<NoisyCase>
{
  protected:
    static void SetUpTestSuite()
    {
        init_tables();
    }
};

// At an SNR where SC fails often, the list decoder fails less, never gives the
// expected verdict with wrong bits, and the adaptive method returns the SC
// result when SC passes and the list result otherwise. (A DCI verdict is any RNTI: with 8 paths a
// false RNTI is more likely than with SC, and the caller compares it with those it expects.)
TEST_P(PolarNoisy, ListBeatsScAndAdaptivePicks)
{
    const NoisyCase nc = GetParam();
    const NoisyCounts c = run_noisy(nc.p, nc.snr_db, 150, 77);
    EXPECT_GT(c.sc, 0) << "SNR too high to compare";
    EXPECT_LT(c.scl, c.sc);
    EXPECT_EQ(c.scl_wrong_pass, 0);
    EXPECT_EQ(c.adaptive_mismatch, 0);
}

INSTANTIATE_TEST_SUITE_P(
        Channels, PolarNoisy,
        ::testing::Values(NoisyCase{{"pbch", 56, 864, 9, 1, 0, 0, 0, POLAR_CRC_PBCH}, -11.0},
                          NoisyCase{{"dci_al2", 64, 216, 9, 1, 0, 0, 0, POLAR_CRC_DCI}, -4.0},
                          NoisyCase{{"uci6_pc", 20, 300, 10, 0, 3, 1, 1, POLAR_CRC_UCI6}, -10.5},
                          NoisyCase{{"uci11", 200, 1000, 10, 0, 0, 0, 1, POLAR_CRC_UCI11}, -5.5}),
        [](const auto &tp_info) { return std::string(tp_info.param.p.name); });

TEST_F(PolarDec, FailureKeepsBitsAndUnknownModeIsSc)
{
    std::mt19937 rng(41);
    const Params p = {"dci", 48, 108, 9, 1, 0, 0, 0, POLAR_CRC_DCI};
    std::vector<int8_t> soft(p.e);
    for (auto &s : soft)
        s = (int8_t)((int)(rng() % 41) - 20);
    std::vector<uint8_t> a(6), b(6), c(6);
    const int32_t ra = polar_decode(a.data(), p.k, soft.data(), p.e, 9, 1, 0, 0, 0, 1, 0);
    const int32_t rb = polar_decode(b.data(), p.k, soft.data(), p.e, 9, 1, 0, 0, 0, 1, 3);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(a, b);
    // Pure noise: the list fails too, returning -1 with a candidate's bits.
    int fails = 0;
    for (int rep = 0; rep < 20; rep++) {
        for (auto &s : soft)
            s = (int8_t)((int)(rng() % 41) - 20);
        c.assign(6, 0x55);
        fails += polar_decode(c.data(), p.k, soft.data(), p.e, 9, 1, 0, 0, 0, 1, 1) < 0;
    }
    EXPECT_GE(fails, 18);
}

TEST_F(PolarDec, CloneBufCopiesIntoLowestFreeSlot)
{
    const int len = 32;
    std::vector<int16_t> vals(POLAR_L_MAX * len), ps(POLAR_L_MAX * len);
    std::vector<uint8_t> bits(POLAR_L_MAX * len);
    for (int i = 0; i < POLAR_L_MAX * len; i++) {
        vals[i] = (int16_t)(i + 1);
        ps[i] = (int16_t) - (i & 1);
        bits[i] = (uint8_t)(i % 3 == 0);
    }
    PolarSclDecoder d = {};
    d.n = 5;
    d.n_len = len;
    d.vals = vals.data();
    d.psum = ps.data();
    d.bits = bits.data();
    uint8_t state[POLAR_L_MAX] = {2, 1, 0, 1, 0, 0, 0, 0};
    const int slot = clone_buf(&d, state, 1, 10);
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(state[2], 1);
    // e = 10 = 0b01010: the node sits in the left half of its level-3 and
    // level-1 ancestors, whose values are still needed (with level 0); the
    // level-4 and level-2 values are rewritten before any later read.
    auto level_of = [len](int i) {
        for (int lv = 0; lv < 5; lv++)
            if (i >= len - (2 << lv) && i < len - (1 << lv))
                return lv;
        return -1;
    };
    for (int i = 0; i < len; i++) {
        const int lv = level_of(i);
        if (lv == 0 || lv == 1 || lv == 3)
            EXPECT_EQ(vals[2 * len + i], vals[len + i]) << i;
        else
            EXPECT_EQ(vals[2 * len + i], (int16_t)(2 * len + i + 1)) << i;
        if (i < 10) {
            EXPECT_EQ(ps[2 * len + i], ps[len + i]);
            EXPECT_EQ(bits[2 * len + i], bits[len + i]);
        } else {
            // Positions from e on are left as they were.
            EXPECT_EQ(ps[2 * len + i], (int16_t) - ((2 * len + i) & 1));
        }
    }
    uint8_t full[POLAR_L_MAX] = {1, 1, 1, 1, 1, 1, 1, 2};
    EXPECT_DEATH(clone_buf(&d, full, 0, 4), "L_MAX");
}

} // namespace
