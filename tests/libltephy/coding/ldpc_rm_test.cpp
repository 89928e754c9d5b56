// NR LDPC rate matching against TS 38.212 5.4.2 written out literally.
#include "libltephy/ldpc.h"
#include "libltephy/phy_lib.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

class LdpcRmTest : public ::testing::Test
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

TEST_F(LdpcRmTest, StartPositions)
{
    LdpcRmGeom g;
    const int full[4] = {0, 6528, 12672, 21504}, lim[4] = {0, 4992, 9984, 16896};
    for (int rv = 0; rv < 4; rv++) {
        ldpc_rm_geometry(&g, 1056, 0, 1, 7, rv, LDPC_NREF_UNLIMITED);
        EXPECT_EQ(g.ncb, 25344);
        EXPECT_EQ(g.k0, full[rv]) << rv;
        ldpc_rm_geometry(&g, 1056, 0, 1, 7, rv, 20000);
        EXPECT_EQ(g.ncb, 20000);
        EXPECT_EQ(g.k0, lim[rv]) << rv;
    }
    // BG2, Zc = 4, K' = 24: fillers 16..31 of 200 positions.
    ldpc_rm_geometry(&g, 3, 1, 0, 1, 0, LDPC_NREF_UNLIMITED);
    EXPECT_EQ(g.n, 200);
    EXPECT_EQ(g.f0, 16);
    EXPECT_EQ(g.f1, 32);
}

// Positions of d (codeword bit 2 Zc + p) selected for e_0 .. e_(E-1):
// k0 onward modulo Ncb, <NULL> (filler) skipped, TS 38.212 5.4.2.1.
std::vector<int>
ref_positions(const LdpcRmGeom &g, int kp, int k, int e)
{
    std::vector<int> pos;
    for (int jj = 0; (int)pos.size() < e; jj++) {
        const int p = (g.k0 + jj) % g.ncb;
        const int bit = p + 2 * g.zc;
        if (bit >= kp && bit < k)
            continue;
        pos.push_back(p);
    }
    return pos;
}

struct RmCase {
    int bg, a_bytes, rv, e;
    uint32_t n_ref;
    int n_cb;
};

class LdpcRmSelectTest : public LdpcRmTest, public ::testing::WithParamInterface<RmCase>
{
};

TEST_P(LdpcRmSelectTest, SelectionMatchesStandard)
{
    const RmCase c = GetParam();
    NrTbBlockInfo info;
    nr_tb_get_block_info(&info, c.a_bytes, c.bg);
    const LdpcBaseGraph *bgd = ldpc_get_base_graph(c.bg);
    const int zc = ldpc_lifting_base(info.ils) << info.j, kp = 8 * info.cb_bytes;
    std::mt19937 rng(c.e + c.rv);
    const int stride = info.cb_bytes + 3;
    std::vector<uint8_t> data(stride * c.n_cb);
    for (auto &b : data)
        b = (uint8_t)rng();
    // The full code word of every block, one block at a time.
    std::vector<std::vector<uint8_t>> cws;
    for (int b = 0; b < c.n_cb; b++) {
        std::vector<uint8_t> cw(bgd->n_cols * zc, 0);
        for (int i = 0; i < kp; i++)
            cw[i] = (data[b * stride + i / 8] >> (7 - i % 8)) & 1;
        ldpc_encode(cw.data(), c.bg, info.ils, info.j, bgd->n_rows);
        cws.push_back(cw);
    }
    LdpcRmGeom g;
    ldpc_rm_geometry(&g, info.cb_bytes, c.bg, info.ils, info.j, c.rv, c.n_ref);
    const std::vector<int> pos = ref_positions(g, kp, info.K, c.e);
    std::vector<uint8_t> out(c.e + 1, 0xEE);
    ldpc_encode_rm(out.data(), c.e, data.data(), stride, info.cb_bytes, c.bg, info.ils, info.j,
                   c.rv, c.n_cb, c.n_ref);
    ASSERT_EQ(out[c.e], 0xEE);
    for (int t = 0; t < c.e; t++) {
        unsigned want = 0;
        for (int b = 0; b < c.n_cb; b++)
            want |= (unsigned)cws[b][2 * zc + pos[t]] << b;
        ASSERT_EQ(out[t], want) << "t " << t << " pos " << pos[t];
    }
}

INSTANTIATE_TEST_SUITE_P(All, LdpcRmSelectTest,
                         ::testing::Values(RmCase{1, 1, 0, 100, LDPC_NREF_UNLIMITED, 1},
                                           RmCase{1, 1, 0, 250, LDPC_NREF_UNLIMITED, 1},
                                           RmCase{1, 1, 2, 37 * 6, LDPC_NREF_UNLIMITED, 3},
                                           RmCase{0, 1053, 0, 9000, LDPC_NREF_UNLIMITED, 8},
                                           RmCase{0, 1053, 1, 30000, 20000, 2},
                                           RmCase{0, 1053, 3, 60000, LDPC_NREF_UNLIMITED, 1},
                                           RmCase{0, 700, 2, 12000, 9000, 5},
                                           RmCase{1, 300, 3, 7000, LDPC_NREF_UNLIMITED, 8},
                                           RmCase{1, 40, 1, 64, LDPC_NREF_UNLIMITED, 1}));

TEST_F(LdpcRmTest, BitInterleaverRowsAndColumns)
{
    std::mt19937 rng(7);
    for (int qm : {1, 2, 4, 6, 8, 10}) {
        const int r = 37, e = qm * r;
        std::vector<uint8_t> in(e);
        for (auto &b : in)
            b = (uint8_t)rng();
        for (int first : {0, 3}) {
            const int planes = 8 - first - 1, stride = r + 2;
            std::vector<uint16_t> w(planes * stride, 0xEEEE);
            std::vector<uint8_t> by(planes * stride, 0xEE);
            void *out = qm > 8 ? (void *)w.data() : (void *)by.data();
            ldpc_bit_interleave(out, stride, in.data(), r, r, first, planes, qm);
            for (int p = first; p < first + planes; p++) {
                // TS 38.212 5.4.2.2: f[i Qm + q] = e[q R + i]; symbol i takes
                // f[i Qm .. i Qm + Qm - 1], the first bit most significant.
                std::vector<int> f(e);
                for (int q = 0; q < qm; q++)
                    for (int i = 0; i < r; i++)
                        f[i * qm + q] = (in[q * r + i] >> p) & 1;
                for (int i = 0; i < r; i++) {
                    unsigned sym = 0;
                    for (int q = 0; q < qm; q++)
                        sym = (sym << 1) | (unsigned)f[i * qm + q];
                    const unsigned got =
                            qm > 8 ? w[(p - first) * stride + i] : by[(p - first) * stride + i];
                    ASSERT_EQ(got, sym) << "Qm " << qm << " plane " << p << " i " << i;
                }
                if (qm > 8) {
                    EXPECT_EQ(w[(p - first) * stride + r], 0xEEEE);
                } else {
                    EXPECT_EQ(by[(p - first) * stride + r], 0xEE);
                }
            }
        }
    }
}

TEST_F(LdpcRmTest, RateDematchCombinesIntoSelectedPositions)
{
    std::mt19937 rng(9);
    for (int rv = 0; rv < 4; rv++)
        for (int qm : {2, 6}) {
            NrTbBlockInfo info;
            nr_tb_get_block_info(&info, 100, 1);
            const LdpcBaseGraph *bgd = ldpc_get_base_graph(1);
            const int zc = ldpc_lifting_base(info.ils) << info.j;
            LdpcRmGeom g;
            ldpc_rm_geometry(&g, info.cb_bytes, 1, info.ils, info.j, rv, LDPC_NREF_UNLIMITED);
            const int e = qm * ((3 * g.ncb / 2) / qm); // wraps: positions combined twice
            std::vector<int8_t> soft(e + 50);
            for (auto &s : soft)
                s = (int8_t)((int)(rng() % 201) - 100);
            // Three segments, the block starting at offset 50 of the first.
            const int cut1 = 50 + e / 3, cut2 = 50 + (2 * e) / 3;
            const LlrSegment segs[3] = {{soft.data(), cut1},
                                        {soft.data() + cut1, cut2 - cut1},
                                        {soft.data() + cut2, (int)soft.size() - cut2}};
            std::vector<int8_t> buf(bgd->n_cols * zc, 0), want(buf);
            LdpcRange range = {0x7FFFFFFF, 0};
            ldpc_rate_dematch(info.cb_bytes, segs, 50, e, buf.data(), &range, 1, info.ils, info.j,
                              qm, rv, LDPC_NREF_UNLIMITED);
            const std::vector<int> pos = ref_positions(g, 8 * info.cb_bytes, info.K, e);
            const int r = e / qm;
            int lo = 0x7FFFFFFF, hi = 0;
            for (int q = 0; q < qm; q++)
                for (int i = 0; i < r; i++) {
                    const int t = q * r + i; // de-interleaved index
                    int8_t &b = want[2 * zc + pos[t]];
                    b = (int8_t)std::clamp(b - soft[50 + i * qm + q], -128, 127);
                    lo = std::min(lo, pos[t]);
                    hi = std::max(hi, pos[t] + 1);
                }
            ASSERT_EQ(buf, want) << "rv " << rv << " Qm " << qm;
            EXPECT_EQ(range.lo, lo);
            EXPECT_EQ(range.hi, hi);
            for (int p = g.f0; p < g.f1; p++)
                ASSERT_EQ(buf[2 * zc + p], 0) << "filler combined";
        }
}

TEST_F(LdpcRmTest, RateDematchSaturates)
{
    NrTbBlockInfo info;
    nr_tb_get_block_info(&info, 20, 1);
    const int zc = ldpc_lifting_base(info.ils) << info.j;
    std::vector<int8_t> buf(52 * zc, 0), soft(2 * 52 * zc, 100);
    LdpcRange range = {0x7FFFFFFF, 0};
    const LlrSegment seg = {soft.data(), (int)soft.size()};
    ldpc_rate_dematch(info.cb_bytes, &seg, 0, (int)soft.size(), buf.data(), &range, 1, info.ils,
                      info.j, 2, 0, LDPC_NREF_UNLIMITED);
    LdpcRmGeom g;
    ldpc_rm_geometry(&g, info.cb_bytes, 1, info.ils, info.j, 0, LDPC_NREF_UNLIMITED);
    for (int p = 0; p < g.ncb; p++)
        ASSERT_EQ(buf[2 * zc + p], (p >= g.f0 && p < g.f1) ? 0 : -128) << p;
    EXPECT_EQ(range.lo, 0);
    EXPECT_EQ(range.hi, g.ncb);
}

} // namespace
