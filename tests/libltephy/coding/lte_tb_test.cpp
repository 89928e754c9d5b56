// LTE transport-block segmentation and encoding against TS 36.212 5.1.1-5.1.4
// written out literally.
#include "libltephy/lte_tb.h"

#include "coding_ref.h"

#include "libltephy/phy_lib.h"
#include "libltephy/turbo.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

struct RefSeg {
    int c, bp, kp, km, cm, cp, f;
};

// TS 36.212 5.1.2, as written.
RefSeg
ref_segment(int a)
{
    const int z = 6144, b = a + 24;
    RefSeg s{};
    int l;
    if (b <= z) {
        l = 0;
        s.c = 1;
        s.bp = b;
    } else {
        l = 24;
        s.c = (b + (z - l) - 1) / (z - l);
        s.bp = b + s.c * l;
    }
    const std::vector<int> sizes = coding_ref::turbo_sizes();
    for (int k : sizes)
        if (s.c * k >= s.bp) {
            s.kp = k;
            break;
        }
    if (s.c == 1) {
        s.cp = 1;
        s.km = 0;
        s.cm = 0;
    } else {
        for (int k : sizes)
            if (k < s.kp)
                s.km = k;
        const int dk = s.kp - s.km;
        s.cm = (s.c * s.kp - s.bp) / dk;
        s.cp = s.c - s.cm;
    }
    s.f = s.cp * s.kp + s.cm * s.km - s.bp;
    return s;
}

class LteTbTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

TEST_F(LteTbTest, SegmentationMatchesStandardForEverySize)
{
    for (int a = 0; a <= 200000; a += (a < 20000 ? 1 : 8)) {
        const RefSeg r = ref_segment(a);
        LteBlockSeg s;
        lte_block_segment(&s, a);
        ASSERT_EQ(s.c, r.c) << a;
        ASSERT_EQ(s.b_prime, r.bp) << a;
        ASSERT_EQ(s.k_plus, r.kp) << a;
        ASSERT_EQ(lte_turbo_k[s.k_idx], r.kp) << a;
        ASSERT_EQ(s.k_minus, r.km) << a;
        ASSERT_EQ(s.c_minus, r.cm) << a;
        ASSERT_EQ(s.f, r.f) << a;
        ASSERT_EQ(lte_get_block_data_bits(a), r.cm * r.km + r.cp * r.kp) << a;
    }
}

TEST_F(LteTbTest, SegmentationExamples)
{
    static const struct {
        int a, c, kp, km, cm, data_bits;
    } cases[] = {
            {0, 1, 40, 0, 0, 40},
            {16, 1, 40, 0, 0, 40},
            {6096, 1, 6144, 0, 0, 6144},
            {6120, 1, 6144, 0, 0, 6144}, // B = Z: no segmentation
            {6128, 2, 3136, 3072, 1, 6208},
            {6200, 2, 3136, 3072, 0, 6272},
            {55056, 9, 6144, 6080, 0, 55296},
            {75376, 13, 5824, 5760, 0, 75712},
    };
    for (const auto &c : cases) {
        LteBlockSeg s;
        lte_block_segment(&s, c.a);
        EXPECT_EQ(s.c, c.c) << c.a;
        EXPECT_EQ(s.k_plus, c.kp) << c.a;
        EXPECT_EQ(s.k_minus, c.km) << c.a;
        EXPECT_EQ(s.c_minus, c.cm) << c.a;
        EXPECT_EQ(lte_get_block_data_bits(c.a), c.data_bits) << c.a;
    }
}

// The coded bits of a transport block, from the standard's text.
std::vector<uint8_t>
ref_tb_encode(const std::vector<uint8_t> &tb, const LteTbEncodeParams &p)
{
    const int a = p.src_bits;
    std::vector<int> bits;
    for (int i = 0; i < a; i++)
        bits.push_back(coding_ref::bit_at(tb.data(), i));
    const uint32_t crc = coding_ref::crc_bits(bits, 0x1864CFB, 24);
    for (int j = 23; j >= 0; j--)
        bits.push_back((crc >> j) & 1);
    const RefSeg s = ref_segment(a);
    const int kw_idx = lte_turbo_get_k_idx(s.kp);
    const int g_prime = p.dst_bits / p.nl_qm, gamma = g_prime % s.c;
    std::vector<uint8_t> out;
    size_t pos = 0;
    for (int r = 0; r < s.c; r++) {
        const int kr = r < s.cm ? s.km : s.kp;
        const int l = s.c > 1 ? 24 : 0;
        std::vector<int> c(bits.begin() + pos, bits.begin() + pos + (kr - l));
        pos += kr - l;
        if (l) {
            const uint32_t cb = coding_ref::crc_bits(c, 0x1800063, 24);
            for (int j = 23; j >= 0; j--)
                c.push_back((cb >> j) & 1);
        }
        std::vector<int> d0, d1, d2;
        coding_ref::turbo_encode(c, lte_turbo_f1[kw_idx], lte_turbo_f2[kw_idx], d0, d1, d2);
        const std::vector<int> w = coding_ref::turbo_circular_buffer(d0, d1, d2);
        const int kw = (int)w.size(), rows = kw / 96;
        const int ncb = p.n_ir ? std::min(p.n_ir / s.c, kw) : kw;
        const int e = r <= s.c - gamma - 1 ? p.nl_qm * (g_prime / s.c)
                                           : p.nl_qm * ((g_prime + s.c - 1) / s.c);
        for (int q : coding_ref::turbo_select_positions(w, rows, ncb, p.rv_idx, e))
            out.push_back((uint8_t)w[q]);
    }
    EXPECT_EQ(pos, bits.size());
    return out;
}

struct TbCase {
    int a, g, nl_qm, rv, n_ir;
};

class LteTbEncodeTest : public LteTbTest, public ::testing::WithParamInterface<TbCase>
{
};

TEST_P(LteTbEncodeTest, MatchesStandard)
{
    const TbCase c = GetParam();
    std::mt19937 rng(c.a + c.g);
    std::vector<uint8_t> tb(c.a / 8 + 3);
    for (auto &b : tb)
        b = (uint8_t)rng();
    const LteTbEncodeParams p = {c.a, c.g, c.nl_qm, c.rv, c.n_ir};
    const std::vector<uint8_t> want = ref_tb_encode(tb, p);
    std::vector<uint8_t> got(c.g + 1, 0xEE);
    lte_transport_block_encode(got.data(), tb.data(), &p);
    ASSERT_EQ(want.size(), (size_t)c.g);
    for (int i = 0; i < c.g; i++)
        ASSERT_EQ(got[i], want[i]) << "bit " << i;
    EXPECT_EQ(got[c.g], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(All, LteTbEncodeTest,
                         ::testing::Values(TbCase{16, 120, 2, 0, 0},    // K = 40, C = 1
                                           TbCase{16, 300, 6, 3, 0},    // E beyond the buffer
                                           TbCase{1000, 1200, 4, 1, 0}, // C = 1
                                           TbCase{6120, 9000, 2, 2,
                                                  0}, // B = 6144: one block, no CB CRC
                                           TbCase{6200, 7002, 6, 0, 0},     // C = 2 of 3136
                                           TbCase{6200, 7002, 6, 1, 12000}, // limited buffer
                                           TbCase{55056, 60000, 4, 0, 0},   // C = 9: 8 + 1
                                           TbCase{55056, 120000, 8, 2, 100000},
                                           TbCase{75376, 86400, 12, 3, 0}, // C = 13, two layers
                                           TbCase{75376, 86400, 12, 0, 250368}));

TEST_F(LteTbTest, PreconditionsAbort)
{
    std::vector<uint8_t> tb(6208 / 8 + 3), out(20000);
    LteTbEncodeParams p = {6128, 12000, 2, 0, 0};
    EXPECT_DEATH(lte_transport_block_encode(out.data(), tb.data(), &p), "F == 0 && C1 == 0");
    p = {6200, 12001, 2, 0, 0};
    EXPECT_DEATH(lte_transport_block_encode(out.data(), tb.data(), &p),
                 "s->dst_index == p->dst_bits");
    p = {6204, 12000, 2, 0, 0};
    EXPECT_DEATH(lte_transport_block_encode(out.data(), tb.data(), &p), "src_bits & 7");
}

} // namespace
