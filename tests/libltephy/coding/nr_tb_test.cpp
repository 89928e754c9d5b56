// NR transport-block encoding against TS 38.212 7.2 / 5.2.2 / 5.4.2 and
// TS 38.214 5.1.7.1 written out in the test, one code block at a time.
#include "libltephy/nr_tb.h"

#include "coding_ref.h"

#include "libltephy/phy_lib.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

class NrTbTest : public ::testing::Test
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

std::vector<int>
bits_of(const uint8_t *p, int nbits)
{
    std::vector<int> b(nbits);
    for (int i = 0; i < nbits; i++)
        b[i] = coding_ref::bit_at(p, i);
    return b;
}

// The coded bits f of the codeword, in output order.
std::vector<int>
ref_encode(const std::vector<uint8_t> &tb, int a, int g, const NrTbEncParams &p)
{
    NrTbBlockInfo info;
    nr_tb_get_block_info(&info, a, p.bg);
    std::vector<int> bits = bits_of(tb.data(), 8 * a);
    const int l = info.tb_crc16 ? 16 : 24;
    const uint32_t crc = coding_ref::crc_bits(bits, info.tb_crc16 ? 0x11021 : 0x1864CFB, l);
    for (int i = l - 1; i >= 0; i--)
        bits.push_back((crc >> i) & 1);
    const int c = info.C, kp = 8 * info.cb_bytes, lcb = c > 1 ? 24 : 0;
    // Code-block groups of TS 38.214 5.1.7.1.
    std::vector<int> sent;
    if (p.max_cbg && c > 1) {
        const int m = std::min<int>(p.max_cbg, c), m1 = c % m;
        const int k1 = (c + m - 1) / m, k2 = c / m;
        for (int grp = 0; grp < m; grp++) {
            const bool on = (p.cbg_bitmap >> (p.max_cbg - 1 - grp)) & 1;
            const int start = grp < m1 ? k1 * grp : m1 * k1 + (grp - m1) * k2;
            const int size = grp < m1 ? k1 : k2;
            for (int i = 0; on && i < size; i++)
                sent.push_back(start + i);
        }
    } else {
        for (int i = 0; i < c; i++)
            sent.push_back(i);
    }
    const LdpcBaseGraph *bgd = ldpc_get_base_graph(p.bg);
    const int zc = ldpc_lifting_base(info.ils) << info.j;
    const uint32_t n_ref = p.tbs_lbrm ? (3u * p.tbs_lbrm) / (2u * c) : LDPC_NREF_UNLIMITED;
    const int c1 = (int)sent.size(), gp = g / (p.n_layers * p.qm);
    std::vector<int> f;
    for (int r = 0; r < c1; r++) {
        const int blk = sent[r];
        std::vector<int> cb(bits.begin() + blk * (kp - lcb), bits.begin() + (blk + 1) * (kp - lcb));
        if (lcb) {
            const uint32_t cc = coding_ref::crc_bits(cb, 0x1800063, 24);
            for (int i = 23; i >= 0; i--)
                cb.push_back((cc >> i) & 1);
        }
        std::vector<uint8_t> cw(bgd->n_cols * zc, 0);
        for (int i = 0; i < kp; i++)
            cw[i] = (uint8_t)cb[i];
        ldpc_encode(cw.data(), p.bg, info.ils, info.j, bgd->n_rows);
        LdpcRmGeom geo;
        ldpc_rm_geometry(&geo, info.cb_bytes, p.bg, info.ils, info.j, p.rv, n_ref);
        const int e =
                c == 1 ? g
                       : p.n_layers * p.qm * (r <= c1 - gp % c1 - 1 ? gp / c1 : (gp + c1 - 1) / c1);
        std::vector<int> sel;
        for (int jj = 0; (int)sel.size() < e; jj++) {
            const int q = (geo.k0 + jj) % geo.ncb, bit = q + 2 * zc;
            if (bit >= kp && bit < info.K)
                continue;
            sel.push_back(cw[bit]);
        }
        const int rows = e / p.qm;
        for (int i = 0; i < rows; i++)
            for (int q = 0; q < p.qm; q++)
                f.push_back(sel[q * rows + i]);
    }
    return f;
}

struct TbCase {
    int a, g, bg, layers, qm, rv;
    uint32_t lbrm;
    int max_cbg, bitmap;
};

class NrTbEncTest : public NrTbTest, public ::testing::WithParamInterface<TbCase>
{
};

TEST_P(NrTbEncTest, BothOutputFormsMatchStandard)
{
    const TbCase c = GetParam();
    std::mt19937 rng(c.a + c.g);
    std::vector<uint8_t> tb(c.a + 3);
    for (auto &b : tb)
        b = (uint8_t)rng();
    NrTbEncParams p = {};
    p.bg = (uint8_t)c.bg;
    p.n_layers = (uint8_t)c.layers;
    p.qm = (uint8_t)c.qm;
    p.rv = (uint8_t)c.rv;
    p.tbs_lbrm = c.lbrm;
    p.max_cbg = (uint8_t)c.max_cbg;
    p.cbg_bitmap = (uint8_t)c.bitmap;
    const std::vector<int> want = ref_encode(tb, c.a, c.g, p);
    ASSERT_EQ((int)want.size(), c.g);

    std::vector<uint8_t> bits(c.g + 1, 0xEE);
    nr_tb_enc(bits.data(), c.g, tb.data(), c.a, &p);
    for (int i = 0; i < c.g; i++)
        ASSERT_EQ(bits[i], want[i]) << "bit " << i;
    EXPECT_EQ(bits[c.g], 0xEE);

    p.packed_symbols = 1;
    const int nsym = c.g / c.qm;
    std::vector<uint16_t> words(nsym + 1, 0xEEEE);
    std::vector<uint8_t> bytes(nsym + 1, 0xEE);
    nr_tb_enc(c.qm > 8 ? (void *)words.data() : (void *)bytes.data(), c.g, tb.data(), c.a, &p);
    for (int s = 0; s < nsym; s++) {
        unsigned v = 0;
        for (int q = 0; q < c.qm; q++)
            v = (v << 1) | (unsigned)want[s * c.qm + q];
        ASSERT_EQ(c.qm > 8 ? words[s] : bytes[s], v) << "symbol " << s;
    }
    EXPECT_EQ(c.qm > 8 ? words[nsym] : bytes[nsym], c.qm > 8 ? 0xEEEE : 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
        All, NrTbEncTest,
        ::testing::Values(TbCase{478, 2000, 0, 1, 2, 0, 0, 0, 0},          // CRC-16, C = 1
                          TbCase{479, 3000, 0, 1, 4, 1, 0, 0, 0},          // CRC-24A, C = 1
                          TbCase{1, 60, 1, 1, 2, 0, 0, 0, 0},              // BG2, Zc = 4
                          TbCase{300, 1230, 1, 1, 10, 2, 0, 0, 0},         // 1024QAM words
                          TbCase{2595, 30000, 1, 2, 6, 3, 0, 0, 0},        // BG2, C = 6
                          TbCase{9474, 80000, 0, 1, 8, 0, 0, 0, 0},        // C = 9: jobs of 8 and 1
                          TbCase{3156, 10000, 0, 2, 4, 0, 0, 0, 0},        // C = 3, G' mod 3 = 2
                          TbCase{10527, 60000, 0, 1, 2, 1, 0, 4, 0x5},     // groups 1 and 3 of 4
                          TbCase{3156, 9000, 0, 1, 1, 2, 0, 8, 0xA0},      // 3 groups of 1
                          TbCase{10527, 99984, 0, 4, 6, 2, 60000, 0, 0})); // limited buffer

TEST_F(NrTbTest, OutputPositionsFollowE)
{
    // G = 10000, 2 layers, Qm 4, three code blocks: E = 3328, 3336, 3336.
    NrTbBlockInfo info;
    nr_tb_get_block_info(&info, 3156, 0);
    ASSERT_EQ(info.C, 3);
    std::vector<uint8_t> tb(3156 + 3, 0x3C), a(10000), b(2500);
    NrTbEncParams p = {};
    p.n_layers = 2;
    p.qm = 4;
    nr_tb_enc(a.data(), 10000, tb.data(), 3156, &p);
    p.packed_symbols = 1;
    nr_tb_enc(b.data(), 10000, tb.data(), 3156, &p);
    for (int unit : {0, 832, 1666}) {
        const int bit = 4 * unit;
        unsigned v = 0;
        for (int q = 0; q < 4; q++)
            v = (v << 1) | a[bit + q];
        EXPECT_EQ(b[unit], v);
    }
}

TEST_F(NrTbTest, EmptyGroupSelectionAborts)
{
    std::vector<uint8_t> tb(3156 + 3), out(9000);
    NrTbEncParams p = {};
    p.qm = 2;
    p.n_layers = 1;
    p.max_cbg = 4;
    p.cbg_bitmap = 0;
    EXPECT_DEATH(nr_tb_enc(out.data(), 9000, tb.data(), 3156, &p), "C1 != 0");
}

} // namespace
