// Batched decoding of PDCCH candidates: lane kernels against scalar forms,
// the 16-lane SC decoder against its scalar twin, and the batch against
// polar_decode() candidate by candidate.
#include "kernels_ref.h"
#include "polar_test_util.h"

#include "libltephy/crc.h"
#include "libltephy/polar.h"

#include <gtest/gtest.h>
#include <random>

namespace
{

using polar_test::Params;
// In the lane buffers element i of lane c sits at LANES * i + c, so one step in i moves all lanes
// together.
constexpr int LANES = POLAR_MULTI_LANES;

// Prepares the CRC and polar code once for the suite; the tests share nothing else and each starts
// from a fixed seed.
class PolarMulti : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        lte_crc_init();
        polar_init();
    }
};

TEST_F(PolarMulti, LoadTransposesAndNegates)
{
    std::mt19937 rng(1);
    for (int lanes = 0; lanes <= LANES; lanes++)
        for (int e : {1, 7, 8, 9, 15, 16, 17, 33, 108}) {
            // The stride is up to 4 bytes longer than E and the gaps hold random values, so a
            // kernel that steps by E instead of the stride picks up wrong data.
            const int stride = e + (int)(rng() % 5);
            std::vector<int8_t> soft((size_t)stride * LANES + 8);
            // -128 is drawn often on purpose, because it is the one value whose negation does not
            // fit in int8_t.
            for (auto &s : soft)
                s = (rng() % 8) == 0 ? -128 : (int8_t)rng();
            // Two more positions than E keep the value 99 and reveal a write past the end.
            std::vector<int8_t> dst(LANES * (e + 2), 99);
            polar_load_llr_x16(dst.data(), soft.data(), stride, e, lanes);
            for (int k = 0; k < e + 2; k++)
                for (int c = 0; c < LANES; c++) {
                    int want = 99;
                    // With no lanes at all the output must stay untouched. Otherwise unused lanes
                    // are set to 0, and -128 becomes 127, the same as -127 does.
                    if (lanes > 0 && k < e) {
                        const int s = soft[(size_t)c * stride + k];
                        want = c < lanes ? (s == -128 ? 127 : -s) : 0;
                    }
                    ASSERT_EQ(dst[LANES * k + c], want)
                            << "lanes " << lanes << " e " << e << " k " << k << " c " << c;
                }
        }
}

TEST_F(PolarMulti, PackTransposes)
{
    std::mt19937 rng(2);
    for (int lanes = 0; lanes <= LANES; lanes++)
        for (int nbytes : {1, 5, 7, 8, 9, 16, 21}) {
            std::vector<uint8_t> bits(LANES * 8 * nbytes);
            for (auto &b : bits)
                b = rng() & 1;
            // Three bytes between the rows must keep their fill, as must the rows of lanes that
            // are not in use.
            const int stride = nbytes + 3;
            std::vector<uint8_t> out((size_t)stride * LANES, 0xEE);
            polar_pack_bits_x16(out.data(), stride, bits.data(), nbytes, lanes);
            for (int c = 0; c < LANES; c++)
                for (int j = 0; j < stride; j++) {
                    int want = 0xEE;
                    if (c < lanes && j < nbytes) {
                        want = 0;
                        // The first bit ends up highest: 1,0,0,0,0,0,0,1 packs to 0x81.
                        for (int b = 0; b < 8; b++)
                            want = want << 1 | bits[LANES * (8 * j + b) + c];
                    }
                    ASSERT_EQ(out[(size_t)c * stride + j], want)
                            << "lanes " << lanes << " nbytes " << nbytes << " c " << c;
                }
        }
}

// Each lane of the vector interleavers behaves as the one-byte interleaver.
TEST_F(PolarMulti, LaneInterleaversMatchSingle)
{
    std::mt19937 rng(3);
    // Runs the lane version once on random data, then pulls out each lane, sends it through the
    // one-byte version and compares. A failing ASSERT only leaves this lambda, so the remaining
    // lengths are still tried.
    auto check = [&](int len, auto vec_fn, auto one_fn) {
        std::vector<int8_t> src(LANES * len), dst(LANES * len);
        for (auto &x : src)
            x = (int8_t)rng();
        vec_fn(dst.data(), src.data());
        for (int c = 0; c < LANES; c++) {
            std::vector<uint8_t> s1(len), d1(len);
            for (int i = 0; i < len; i++)
                s1[i] = (uint8_t)src[LANES * i + c];
            one_fn(d1.data(), s1.data());
            for (int i = 0; i < len; i++)
                ASSERT_EQ((uint8_t)dst[LANES * i + c], d1[i]) << "len " << len << " lane " << c;
        }
    };
    // 32 and 33 lie on both sides of a power of two, and 164 is the longest input interleaver.
    for (int k : {1, 12, 32, 33, 64, 100, 140, 164})
        check(
                k, [k](int8_t *d, const int8_t *s) { polar_deinterleave_x16(d, s, k); },
                [k](uint8_t *d, const uint8_t *s) { polar_deinterleave_bits(d, s, k); });
    // The buffers need the length 1 << n, while the functions themselves take n.
    for (int n = 5; n <= 10; n++)
        check(
                1 << n,
                [n](int8_t *d, const int8_t *s) { polar_subblock_deinterleave_x16(d, s, n); },
                [n](uint8_t *d, const uint8_t *s) { polar_subblock_deinterleave(d, s, n); });
    // 6 fills a triangle of side 3; 1 is the smallest case, and 108 and 500 leave cells empty.
    for (int e : {1, 6, 108, 500})
        check(
                e, [e](int8_t *d, const int8_t *s) { polar_tri_deinterleave_x16(d, s, e); },
                [e](uint8_t *d, const uint8_t *s) { polar_tri_deinterleave(d, s, e); });
}

TEST_F(PolarMulti, ScX16MatchesScalarReference)
{
    std::mt19937 rng(4);
    for (int n = 5; n <= 10; n++)
        for (int rep = 0; rep < 3; rep++) {
            // K is at most half of N and E equals N, so no position is frozen by rate matching and
            // there is always room for K bits.
            const int len = 1 << n, k = 1 + (int)(rng() % (len / 2));
            std::vector<uint8_t> sel(len), mark(len);
            int32_t pc[3];
            build_select_table(sel.data(), pc, mark.data(), n, k, 0, 0, len);
            std::vector<int8_t> v(LANES * len), s1(LANES * len), s2(LANES * len);
            for (auto &x : v) {
                // Three of eight draws hit -128, 127 or 0, the values where saturation and sign
                // decisions are most likely to differ between two implementations. The rest lie
                // between -30 and 30.
                const int c = (int)(rng() % 8);
                x = c == 0 ? -128 : c == 1 ? 127 : c == 2 ? 0 : (int8_t)((int)(rng() % 61) - 30);
            }
            std::vector<int8_t> ps1(LANES * len), ps2(LANES * len);
            std::vector<uint8_t> b1(LANES * len), b2(LANES * len);
            // Each decoder gets its own outputs and its own last buffer, so neither can see what
            // the other left. The last buffers are not compared, as their contents may differ.
            polar_sc_decode_x16(ps1.data(), b1.data(), v.data(), n, sel.data(), s1.data());
            polar_sc_decode_x16_ref(ps2.data(), b2.data(), v.data(), n, sel.data(), s2.data());
            ASSERT_EQ(b1, b2) << "n " << n;
            ASSERT_EQ(ps1, ps2) << "n " << n;
        }
}

// One batch: the code parameters, the number of candidates, and the SNR used for the noisy third
// of them.
struct MultiCase {
    Params p;
    int count;
    double snr_db;
};

// A separate fixture, since value-parameterized tests need TestWithParam; it does not derive from
// PolarMulti, so it has to run the same initialisation itself.
class PolarMultiBatch : public ::testing::TestWithParam<MultiCase>
{
  protected:
    static void SetUpTestSuite()
    {
        lte_crc_init();
        polar_init();
    }
};

// The batch gives what polar_decode() gives, candidate by candidate: a mix of
// clean candidates with their own RNTI, noisy ones and pure noise.
TEST_P(PolarMultiBatch, EqualsSingleDecoding)
{
    const MultiCase mc = GetParam();
    const Params &p = mc.p;
    // 1728 is the largest E among the cases, so the other cases leave a gap after each candidate.
    // 32 bytes are more than any block here needs; K = 100 takes 13.
    const int soft_stride = 1728, out_stride = 32;
    // Mixing the parameters into the seed gives each case its own data: K = 39, E = 108 and 3
    // candidates give 384, and 17 candidates give 398.
    std::mt19937 rng(p.k * 7 + p.e + mc.count);
    std::vector<int8_t> soft((size_t)soft_stride * mc.count);
    std::vector<std::vector<uint8_t>> blocks;
    for (int i = 0; i < mc.count; i++) {
        // Every candidate has a different RNTI, so results stored under the wrong index are
        // noticed.
        const auto blk = polar_test::make_block(p, rng, (uint16_t)(0x1000 + i));
        const auto cw = polar_test::encode(p, blk);
        std::vector<int8_t> s;
        if (i % 3 == 0)
            s = polar_test::clean_soft(cw, 10 + i % 20);
        else if (i % 3 == 1)
            s = polar_test::awgn_soft(cw, mc.snr_db, rng);
        else
            s = polar_test::awgn_soft(cw, -20.0, rng);
        std::copy(s.begin(), s.end(), soft.begin() + (size_t)i * soft_stride);
        blocks.push_back(blk);
    }
    // One extra result and one extra output row with known fill show whether the batch writes past
    // its count.
    std::vector<int32_t> results(mc.count + 1, -7);
    std::vector<uint8_t> out((size_t)out_stride * (mc.count + 1), 0xCD);
    polar_decode_multi(results.data(), out.data(), out_stride, p.k, soft.data(), soft_stride, p.e,
                       p.n_max, p.i_il, p.n_pc, p.n_pc_wm, p.i_bil, p.crc_type, POLAR_DECODE_SC,
                       mc.count);
    const int nbytes = (p.k + 7) / 8;
    int passed = 0;
    for (int i = 0; i < mc.count; i++) {
        std::vector<uint8_t> one(nbytes);
        // The same soft bits and settings go through the single decoder, whose result is the
        // expected one even where decoding fails.
        const int32_t r =
                polar_decode(one.data(), p.k, soft.data() + (size_t)i * soft_stride, p.e, p.n_max,
                             p.i_il, p.n_pc, p.n_pc_wm, p.i_bil, p.crc_type, POLAR_DECODE_SC);
        EXPECT_EQ(results[i], r) << "candidate " << i;
        EXPECT_TRUE(std::equal(one.begin(), one.end(), out.begin() + (size_t)i * out_stride))
                << "candidate " << i;
        // The batch may only write the K bits rounded up to bytes; the rest of the row belongs to
        // the caller.
        for (int j = nbytes; j < out_stride; j++)
            ASSERT_EQ(out[(size_t)i * out_stride + j], 0xCD) << "candidate " << i;
        if (i % 3 == 0) {
            // For the DCI CRC the result is the RNTI, so candidate 3 must give 0x1003; for the
            // other CRC type it is 0.
            EXPECT_EQ(results[i], p.crc_type == POLAR_CRC_DCI ? 0x1000 + i : 0) << i;
            passed++;
        }
    }
    EXPECT_GT(passed, 0);
    // Nothing beyond the last candidate.
    EXPECT_EQ(results[mc.count], -7);
    for (int j = 0; j < out_stride; j++)
        EXPECT_EQ(out[(size_t)mc.count * out_stride + j], 0xCD);
}

// K = 39 in E = 108 is punctured, as 16 * 39 = 624 is not above 7 * 108 = 756. The short variant
// with K = 64 gives 1024 and is shortened.
const Params DCI_AL1 = {"dci_al1", 39, 108, 9, 1, 0, 0, 0, POLAR_CRC_DCI};
const Params DCI_AL1_SHORT = {"dci_al1_short", 64, 108, 9, 1, 0, 0, 0, POLAR_CRC_DCI};
const Params DCI_AL2 = {"dci_al2", 64, 216, 9, 1, 0, 0, 0, POLAR_CRC_DCI};
const Params DCI_AL4 = {"dci_al4", 80, 432, 9, 1, 0, 0, 0, POLAR_CRC_DCI};
// From here E exceeds the limit N = 512, so the coded bits are repeated: 864 and 1728 are 8 and 16
// times the 108 bits of one CCE.
const Params DCI_AL8 = {"dci_al8", 100, 864, 9, 1, 0, 0, 0, POLAR_CRC_DCI};
const Params DCI_AL16 = {"dci_al16", 60, 1728, 9, 1, 0, 0, 0, POLAR_CRC_DCI};
// The one case with parity-check bits and the triangular interleaver, and without the input
// interleaver.
const Params UCI_PC = {"uci_pc", 22, 150, 10, 0, 3, 0, 1, POLAR_CRC_UCI6};

// The counts surround the 16 lanes: 16 fills them exactly, 17 and 33 leave one candidate over, and
// 3, 5 and 6 fill them in part. The SNR falls as E grows, since more coded bits tolerate more
// noise.
INSTANTIATE_TEST_SUITE_P(
        Cases, PolarMultiBatch,
        ::testing::Values(MultiCase{DCI_AL1, 3, 1.0}, MultiCase{DCI_AL1, 17, 1.0},
                          MultiCase{DCI_AL1_SHORT, 16, 3.0}, MultiCase{DCI_AL2, 5, 0.0},
                          MultiCase{DCI_AL4, 33, -2.0}, MultiCase{DCI_AL8, 16, -4.0},
                          MultiCase{DCI_AL16, 17, -7.0}, MultiCase{UCI_PC, 6, -1.0}),
        [](const auto &tp_info) {
            // GoogleTest allows only letters, digits and underscores here and needs unique names,
            // so the count tells apart the two dci_al1 cases, as in dci_al1_x17.
            return std::string(tp_info.param.p.name) + "_x" + std::to_string(tp_info.param.count);
        });

// Fewer than three candidates, or another method than SC: one by one with
// the configured method.
TEST_F(PolarMulti, SmallCountsAndOtherMethodsDecodeOneByOne)
{
    std::mt19937 rng(9);
    const Params p = DCI_AL2;
    const int count = 20;
    // Here the candidates lie back to back, so the stride passed below is E itself.
    std::vector<int8_t> soft((size_t)p.e * count);
    for (int i = 0; i < count; i++) {
        const auto blk = polar_test::make_block(p, rng, (uint16_t)i);
        const auto s = polar_test::awgn_soft(polar_test::encode(p, blk), -1.5, rng);
        std::copy(s.begin(), s.end(), soft.begin() + (size_t)i * p.e);
    }
    // The mode is handed unchanged to both functions, so they must agree for each of these values,
    // including the bare 5. The count of 20 is more than one set of lanes.
    for (int mode : {(int)POLAR_DECODE_CA_SCL, (int)POLAR_DECODE_ADAPTIVE, 5})
        for (int cnt : {1, 2, count}) {
            std::vector<int32_t> res(cnt);
            // K = 64 takes exactly 8 bytes, so the rows have no gap.
            std::vector<uint8_t> out((size_t)8 * cnt);
            polar_decode_multi(res.data(), out.data(), 8, p.k, soft.data(), p.e, p.e, 9, 1, 0, 0, 0,
                               p.crc_type, mode, cnt);
            for (int i = 0; i < cnt; i++) {
                std::vector<uint8_t> one(8);
                EXPECT_EQ(res[i], polar_decode(one.data(), p.k, soft.data() + (size_t)i * p.e, p.e,
                                               9, 1, 0, 0, 0, p.crc_type, mode))
                        << "mode " << mode << " candidate " << i;
                EXPECT_TRUE(std::equal(one.begin(), one.end(), out.begin() + 8 * i));
            }
        }
    // A count of zero or below must return without writing a result or touching the output, which
    // is a null pointer here.
    int32_t untouched = 12345;
    polar_decode_multi(&untouched, nullptr, 8, p.k, soft.data(), p.e, p.e, 9, 1, 0, 0, 0,
                       p.crc_type, 0, 0);
    polar_decode_multi(&untouched, nullptr, 8, p.k, soft.data(), p.e, p.e, 9, 1, 0, 0, 0,
                       p.crc_type, 0, -3);
    EXPECT_EQ(untouched, 12345);
}

} // namespace
