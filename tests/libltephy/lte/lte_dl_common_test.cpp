// Downlink precoding and control-channel tables against TS 36.211 / 36.213
// formulas written here and the published tables in data/.
#include "libltephy/lte_dl_common.h"

#include "kernels_ref.h"
#include "test_util.h"

#include "libcutils/alloc.h"
#include "libltephy/pn.h"

#include <complex>
#include <fstream>
#include <gtest/gtest.h>
#include <math.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using cd = std::complex<double>;

cd
c(CFloat x)
{
    return cd(x.re, x.im);
}

std::vector<std::vector<int>>
load_table(const char *name)
{
    std::vector<std::vector<int>> rows;
    std::ifstream f(std::string(NORVEX_TEST_DATA_DIR) + "/" + name);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        std::vector<int> r;
        int v;
        while (is >> v)
            r.push_back(v);
        rows.push_back(r);
    }
    return rows;
}

// ---------------------------------------------------------------------------
// Matrix kernels
// ---------------------------------------------------------------------------

struct CmatCase {
    int rows, cols;
};

class CmatApply : public ::testing::TestWithParam<CmatCase>
{
};

TEST_P(CmatApply, EqualsScalarDefinitionOverLengthsAndOffsets)
{
    const int R = GetParam().rows, C = GetParam().cols;
    std::mt19937 rng(R * 10 + C);
    std::uniform_real_distribution<float> u(-1, 1);
    const int maxn = 257, stride = maxn + 3;
    const int MS = 9; // matrix row stride, above every column count
    std::vector<CFloat> m(R * MS), src(C * stride + 4), d1(R * stride + 4), d2(R * stride + 4);
    for (auto &x : m)
        x = {u(rng), u(rng)};
    for (auto &x : src)
        x = {u(rng), u(rng)};
    for (int n : {0, 1, 2, 3, 4, 5, 7, 13, 257}) {
        for (int off : {0, 1}) {
            for (int acc = 0; acc < 2; acc++) {
                for (size_t i = 0; i < d1.size(); i++)
                    d1[i] = d2[i] = {u(rng), u(rng)};
                if (acc) {
                    cmat_apply_acc(d1.data() + off, stride, src.data() + off, stride, n, R, C,
                                   m.data(), MS);
                    cmat_apply_acc_ref(d2.data() + off, stride, src.data() + off, stride, n, R, C,
                                       m.data(), MS);
                } else {
                    cmat_apply(d1.data() + off, stride, src.data() + off, stride, n, R, C, m.data(),
                               MS);
                    cmat_apply_ref(d2.data() + off, stride, src.data() + off, stride, n, R, C,
                                   m.data(), MS);
                }
                for (size_t i = 0; i < d1.size(); i++) {
                    ASSERT_NEAR(d1[i].re, d2[i].re, 1e-5) << n << " " << off << " " << i;
                    ASSERT_NEAR(d1[i].im, d2[i].im, 1e-5);
                }
                // And the definition in double.
                for (int r = 0; r < R; r++)
                    for (int k = 0; k < n; k++) {
                        cd s = 0;
                        for (int cc = 0; cc < C; cc++)
                            s += c(m[r * MS + cc]) * c(src[off + cc * stride + k]);
                        if (!acc) {
                            ASSERT_NEAR(std::abs(c(d2[off + r * stride + k]) - s), 0, 1e-5);
                        }
                    }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CmatApply,
                         ::testing::Values(CmatCase{1, 1}, CmatCase{4, 1}, CmatCase{1, 2},
                                           CmatCase{2, 2}, CmatCase{3, 2}, CmatCase{4, 2},
                                           CmatCase{3, 3}, CmatCase{1, 4}, CmatCase{2, 4},
                                           CmatCase{3, 4}, CmatCase{4, 4}, CmatCase{5, 4},
                                           CmatCase{2, 5}, CmatCase{4, 8}));

TEST(CmatHelpers, MulScaleLerpLayerMapMasks)
{
    const CFloat a[4] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}}, b[4] = {{0, 1}, {1, 0}, {2, 0}, {0, -1}};
    CFloat o[4];
    cmat_mul(o, 2, a, 2, b, 2, 2, 2, 2);
    EXPECT_EQ(c(o[0]), c(a[0]) * c(b[0]) + c(a[1]) * c(b[2]));
    EXPECT_EQ(c(o[3]), c(a[2]) * c(b[1]) + c(a[3]) * c(b[3]));
    EXPECT_EQ(cmat_scale(o, 2, 2, 2, 0.5f), 0.5f);
    EXPECT_EQ(c(o[0]), 0.5 * (c(a[0]) * c(b[0]) + c(a[1]) * c(b[2])));
    cvec_lerp(o, a, b, 4, 0.25f);
    EXPECT_EQ(o[1].re, 3 + (1 - 3) * 0.25f);
    const CFloat src[6] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
    CFloat lm[3][2];
    lte_layer_map(&lm[0][0], 2, src, 2, 3);
    EXPECT_EQ(lm[0][1].re, 3);
    EXPECT_EQ(lm[2][0].re, 2);
    EXPECT_DEATH(lte_layer_map(&lm[0][0], 2, src, 1, 5), "");
    uint8_t map[24] = {0};
    map[0] = 1;
    map[11] = 2;
    map[12 + 5] = 1;
    uint16_t masks[2];
    re_map_free_masks(masks, map, 2);
    EXPECT_EQ(masks[0], 0x7FE);
    EXPECT_EQ(masks[1], 0xFDF);
}

// ---------------------------------------------------------------------------
// Codebooks
// ---------------------------------------------------------------------------

TEST(Codebook, TwoPorts)
{
    CFloat w[4];
    lte_dl_gen_precode_2(w, 1, 1, 3);
    EXPECT_EQ(c(w[0]), cd(1, 0));
    EXPECT_EQ(c(w[1]), cd(0, -1));
    lte_dl_gen_precode_2(w, 2, 2, 1);
    const double a = 1 / sqrt(2.0);
    EXPECT_NEAR(std::abs(c(w[2]) - cd(0, a)), 0, 1e-7);
    EXPECT_NEAR(std::abs(c(w[3]) - cd(0, -a)), 0, 1e-7);
    EXPECT_DEATH(lte_dl_gen_precode_2(w, 1, 1, 4), "idx >= 0 && idx < 4");
    EXPECT_DEATH(lte_dl_gen_precode_2(w, 2, 2, 2), "idx >= 0 && idx < 2");
}

TEST(Codebook, FourPortsAgainstPublishedTable)
{
    auto rows = load_table("lte_codebook_4port.txt");
    if (rows.empty())
        NORVEX_SKIP("reference data " NORVEX_TEST_DATA_DIR "/lte_codebook_4port.txt not present");
    ASSERT_EQ(rows.size(), 16u);
    for (auto &r : rows) {
        const int n = r[0];
        cd u[4];
        for (int i = 0; i < 4; i++)
            u[i] = std::polar(1.0, M_PI * r[1 + i] / 4);
        for (int v = 1; v <= 4; v++) {
            std::string cols = std::to_string(r[4 + v]);
            CFloat w[16];
            lte_dl_gen_precode_4(w, v, v, n);
            for (int l = 0; l < v; l++) {
                const int col = cols[l] - '1';
                for (int p = 0; p < 4; p++) {
                    cd e = ((p == col ? 1.0 : 0.0) - 2.0 * u[p] * std::conj(u[col]) / 4.0) *
                           (2.0 / sqrt((double)v));
                    ASSERT_NEAR(std::abs(c(w[p * v + l]) - e), 0, 1e-6) << n << " " << v;
                }
            }
            // Orthogonal columns of norm 2/sqrt(v) x 1: W^H W = (4/v) I.
            for (int a = 0; a < v; a++)
                for (int b = 0; b < v; b++) {
                    cd s = 0;
                    for (int p = 0; p < 4; p++)
                        s += std::conj(c(w[p * v + a])) * c(w[p * v + b]);
                    ASSERT_NEAR(std::abs(s - (a == b ? 4.0 / v : 0.0)), 0, 1e-6);
                }
        }
    }
    // A few published rank-1 precoders times 2: W_0 [1 1 1 1], W_1 [1 j -1 -j],
    // W_2 [1 -1 1 -1], W_3 [1 -j -1 j].
    const cd pub[4][4] = {{1, 1, 1, 1},
                          {1, cd(0, 1), -1, cd(0, -1)},
                          {1, -1, 1, -1},
                          {1, cd(0, -1), -1, cd(0, 1)}};
    for (int n = 0; n < 4; n++) {
        CFloat w[4];
        lte_dl_gen_precode_4(w, 1, 1, n);
        for (int p = 0; p < 4; p++)
            EXPECT_NEAR(std::abs(c(w[p]) - pub[n][p]), 0, 1e-6);
    }
    CFloat w[16];
    EXPECT_DEATH(lte_dl_gen_precode_4(w, 1, 1, 16), "idx >= 0 && idx < 16");
}

TEST(Codebook, TablesAndLargeDelayCdd)
{
    LteDlPrecodeTables *t = (LteDlPrecodeTables *)tvk_malloc(sizeof(LteDlPrecodeTables));
    lte_dl_precode_tables_init(t);
    CFloat w[16];
    for (int v = 1; v <= 4; v++)
        for (int i = 0; i < 16; i++) {
            lte_dl_gen_precode_4(w, v, v, i);
            EXPECT_EQ(0,
                      memcmp(w, lte_dl_precode_table(t, v, 4) + i * 4 * v, sizeof(CFloat) * 4 * v));
        }
    lte_dl_gen_precode_2(w, 1, 1, 2);
    EXPECT_EQ(0, memcmp(w, lte_dl_precode_table(t, 1, 2) + 2 * 2, sizeof(CFloat) * 2));
    // W(k) D(l) U / sqrt(v), U(m,n) = exp(-j 2 pi m n / v), D(l) = diag(exp(-j 2 pi l m / v)).
    for (int v = 3; v <= 4; v++) {
        const CFloat *blk = v == 3 ? &t->cdd_l3[0][0] : &t->cdd_l4[0][0];
        for (int k = 0; k < 4; k++)
            for (int l = 0; l < v; l++) {
                lte_dl_gen_precode_4(w, v, v, 12 + k);
                const CFloat *e = blk + (v * k + l) * 4 * v;
                for (int p = 0; p < 4; p++)
                    for (int n = 0; n < v; n++) {
                        cd s = 0;
                        for (int m = 0; m < v; m++)
                            s += c(w[p * v + m]) * std::polar(1.0, -2 * M_PI * l * m / v) *
                                 std::polar(1.0, -2 * M_PI * m * n / v);
                        s /= sqrt((double)v);
                        ASSERT_NEAR(std::abs(c(e[p * v + n]) - s), 0, 1e-5);
                    }
            }
        EXPECT_EQ(0, memcmp(blk + 4 * v * 4 * v, blk, sizeof(CFloat) * 4 * v));
    }
    EXPECT_DEATH(lte_dl_precode_table(t, 1, 8), "");
    tvk_free(t);
}

// ---------------------------------------------------------------------------
// Control region
// ---------------------------------------------------------------------------

TEST(ControlRegion, PhichGroups)
{
    int g, s;
    EXPECT_EQ(lte_get_phich_params(&g, &s, 6, 0, 0), 8);
    EXPECT_EQ(g, 1);
    EXPECT_EQ(lte_get_phich_params(&g, nullptr, 6, 1, 0), 4);
    EXPECT_EQ(g, 2);
    lte_get_phich_params(&g, &s, 100, 0, 3);
    EXPECT_EQ(g, 25);
    lte_get_phich_params(&g, &s, 50, 0, 1); // ceil(50 / 16)
    EXPECT_EQ(g, 4);
    EXPECT_DEATH(lte_get_phich_params(&g, &s, 6, 0, 4),
                 "\\(int\\)phich_resource >= 0 && phich_resource <= 3");
}

TEST(ControlRegion, CfiRanges)
{
    struct {
        int n_rb, tdd, ports, ext, sf, mbsfn, prs, lo, hi;
    } cases[] = {
            {6, 0, 1, 0, 0, 0, 0, 2, 4},  {50, 0, 2, 1, 0, 0, 0, 3, 3},
            {50, 0, 4, 0, 2, 1, 0, 2, 2}, {6, 0, 1, 0, 0, 0, 1, 2, 3},
            {50, 1, 2, 0, 1, 0, 0, 1, 2}, {50, 1, 2, 1, 6, 0, 0, 2, 2},
            {50, 0, 2, 0, 3, 1, 0, 1, 2}, {100, 0, 2, 0, 5, 0, 0, 1, 3},
    };
    for (auto &k : cases) {
        int lo, hi;
        lte_get_cfi_range(&lo, &hi, k.n_rb, k.tdd, k.ports, k.ext, k.sf, k.mbsfn, k.prs);
        EXPECT_EQ(lo, k.lo) << k.n_rb << " " << k.sf;
        EXPECT_EQ(hi, k.hi) << k.n_rb << " " << k.sf;
    }
}

TEST(ControlRegion, SequenceSubframeIndex)
{
    EXPECT_EQ(lte_seq_subframe_index(1, 3, 0, 1), 2);
    EXPECT_EQ(lte_seq_subframe_index(1, 3, 0, 0), 3);
    EXPECT_EQ(lte_seq_subframe_index(1, 3, 1, 1), 0);
    const int exp[20] = {0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 2, 2, 2, 2, 6, 6, 6, 6};
    for (int x = 0; x < 20; x++)
        EXPECT_EQ(lte_seq_subframe_index(x / 10 + 4, x % 10, 0, 1), exp[x]);
}

// ---------------------------------------------------------------------------
// CRS, PSS, SSS
// ---------------------------------------------------------------------------

// c(n) of TS 36.211 7.2 straight from the two shift registers.
std::vector<uint8_t>
gold(uint32_t c_init, int len)
{
    const int nc = 1600, tot = nc + len + 31;
    std::vector<uint8_t> x1(tot, 0), x2(tot, 0), out(len);
    x1[0] = 1;
    for (int i = 0; i < 31; i++)
        x2[i] = (c_init >> i) & 1;
    for (int n = 0; n + 31 < tot; n++) {
        x1[n + 31] = x1[n + 3] ^ x1[n];
        x2[n + 31] = x2[n + 3] ^ x2[n + 2] ^ x2[n + 1] ^ x2[n];
    }
    for (int n = 0; n < len; n++)
        out[n] = x1[n + nc] ^ x2[n + nc];
    return out;
}

TEST(Sequences, CrsAgainstGoldDefinition)
{
    lte_pn_init_tables();
    for (int cp : {7, 6}) {
        uint8_t *seq[140];
        const int cell = 301;
        ASSERT_EQ(0, lte_crs_pn_init(seq, cp, cell));
        for (int ns : {0, 7, 19})
            for (int l : {0, cp - 1}) {
                uint32_t ci = 1024u * (7 * (ns + 1) + l + 1) * (2 * cell + 1) + 2 * cell +
                              (cp == 7 ? 1 : 0);
                auto g = gold(ci, LTE_CRS_PN_LEN);
                ASSERT_EQ(0, memcmp(g.data(), seq[ns * cp + l], LTE_CRS_PN_LEN));
            }
        lte_crs_pn_free(seq, cp);
        EXPECT_EQ(seq[0], nullptr);
    }
}

TEST(Sequences, PssForEveryNid2)
{
    const int root[3] = {25, 29, 34};
    for (int n2 = 0; n2 < 3; n2++) {
        CFloat d[62];
        lte_pss_gen(d, n2);
        for (int n = 0; n < 62; n++) {
            double ph = n < 31 ? -M_PI * root[n2] * n * (n + 1) / 63.0
                               : -M_PI * root[n2] * (n + 1) * (n + 2) / 63.0;
            ASSERT_NEAR(std::abs(c(d[n]) - std::polar(1.0, ph)), 0, 2e-6) << n2 << " " << n;
        }
    }
    CFloat d[62];
    EXPECT_DEATH(lte_pss_gen(d, 3), "");
}

TEST(Sequences, SssForEveryNid1)
{
    // m-sequences of TS 36.211 6.11.2.1.
    auto mseq = [](int a, int b, int cc, int dd) {
        std::vector<int> x(31, 0);
        x[4] = 1;
        for (int i = 0; i + 5 < 31; i++)
            x[i + 5] = (x[i + a] + (b >= 0 ? x[i + b] : 0) + (cc >= 0 ? x[i + cc] : 0) +
                        (dd >= 0 ? x[i + dd] : 0)) %
                       2;
        std::vector<int> o(31);
        for (int i = 0; i < 31; i++)
            o[i] = 1 - 2 * x[i];
        return o;
    };
    auto s = mseq(2, 0, -1, -1), cc = mseq(3, 0, -1, -1), z = mseq(4, 2, 1, 0);
    int8_t gs[31], gc[31], gz[31];
    lte_sss_gen_s(gs);
    lte_sss_gen_c(gc);
    lte_sss_gen_z(gz);
    for (int i = 0; i < 31; i++) {
        EXPECT_EQ(gs[i], s[i]);
        EXPECT_EQ(gc[i], cc[i]);
        EXPECT_EQ(gz[i], z[i]);
    }
    for (int n1 = 0; n1 < 168; n1++) {
        int qp = n1 / 30, q = (n1 + qp * (qp + 1) / 2) / 30, mp = n1 + q * (q + 1) / 2;
        int m0e = mp % 31, m1e = (m0e + mp / 31 + 1) % 31;
        int m0, m1;
        lte_sss_get_m0_m1(&m0, &m1, n1);
        ASSERT_EQ(m0, m0e) << n1;
        ASSERT_EQ(m1, m1e) << n1;
        // (m0, m1) of Table 6.11.2.1-1 are distinct and m1 - m0 within 1..7.
        int d = (m1 - m0 + 31) % 31;
        ASSERT_TRUE(d >= 1 && d <= 7) << n1;
    }
    int m0, m1;
    lte_sss_get_m0_m1(&m0, &m1, 0);
    EXPECT_EQ(m0, 0);
    EXPECT_EQ(m1, 1);
    lte_sss_get_m0_m1(&m0, &m1, 167);
    EXPECT_EQ(m0, 2);
    EXPECT_EQ(m1, 9);
}

// ---------------------------------------------------------------------------
// EPDCCH maps
// ---------------------------------------------------------------------------

TEST(Epdcch, NormalSubframeMaps)
{
    uint8_t ereg[2][LTE_EPDCCH_MAP_SIZE], port[2][LTE_EPDCCH_MAP_SIZE];
    EXPECT_EQ(1, init_epdcch_tables(ereg, port, 0, 0, 0, 0, 0));
    int count[16] = {0};
    for (int i = 0; i < LTE_EPDCCH_MAP_SIZE; i++)
        if (ereg[0][i] >= 2)
            count[ereg[0][i] - 2]++;
    for (int e = 0; e < 16; e++)
        EXPECT_EQ(count[e], 9) << e;   // 144 free REs / 16
    EXPECT_EQ(ereg[0][5 * 12 + 0], 1); // DMRS
    EXPECT_EQ(ereg[0][0], 2);          // first RE: EREG 0
    EXPECT_EQ(port[0][16], 1);         // RE 16: second numbering cycle
    // Successive REs of one EREG alternate ports, starting with the first.
    for (int e = 0; e < 16; e++) {
        int k = 0;
        for (int i = 0; i < LTE_EPDCCH_MAP_SIZE; i++)
            if (ereg[0][i] == e + 2) {
                EXPECT_EQ(port[0][i], k++ & 1);
            }
    }
    // With 2 CRS ports and v_shift 1: symbol 0 subcarriers 1, 4, 7, 10 reserved.
    init_epdcch_tables(ereg, port, 0, 0, 0, 2, 1);
    for (int k : {1, 4, 7, 10})
        EXPECT_EQ(ereg[0][k], 1);
    EXPECT_EQ(ereg[0][2], 2 + 2); // third RE of symbol 0 keeps EREG 2
    // Extended CP: rows 12 and 13 are outside the subframe.
    init_epdcch_tables(ereg, port, 0, 0, 1, 1, 0);
    for (int k = 0; k < 24; k++)
        EXPECT_EQ(ereg[0][12 * 12 + k], 0);
}

TEST(Epdcch, SpecialSubframeSet)
{
    uint8_t ereg[2][LTE_EPDCCH_MAP_SIZE], port[2][LTE_EPDCCH_MAP_SIZE];
    EXPECT_EQ(2, init_epdcch_tables(ereg, port, 1, 3, 0, 1, 0));
    EXPECT_EQ(ereg[1][2 * 12 + 0], 1);
    EXPECT_EQ(ereg[1][9 * 12 + 11], 1);
    EXPECT_GE(ereg[1][5 * 12 + 0], 2);
    EXPECT_EQ(2, init_epdcch_tables(ereg, port, 1, 7, 0, 1, 0));
    EXPECT_EQ(ereg[1][5 * 12 + 0], 1);
    EXPECT_EQ(1, init_epdcch_tables(ereg, port, 1, 0, 0, 1, 0)); // DwPTS of 3 symbols
}

// ---------------------------------------------------------------------------
// Bandwidth parameters
// ---------------------------------------------------------------------------

// The block interleaver of TS 36.211 6.2.3.2 written as a matrix: VRBs fill
// a 4-column matrix row by row with the nulls in the last N_null/2 rows of
// columns 2 and 4, read out column by column.
std::vector<int>
interleaver_even(int nt, int p)
{
    const int n_row = (nt + 4 * p - 1) / (4 * p) * p, n_null = 4 * n_row - nt;
    std::vector<int> mat(4 * n_row, -2);
    int v = 0;
    for (int r = 0; r < n_row; r++)
        for (int col = 0; col < 4; col++) {
            bool null = n_null && (col == 1 || col == 3) && r >= n_row - n_null / 2;
            mat[r * 4 + col] = null ? -1 : v++;
        }
    std::vector<int> prb(nt);
    int pos = 0;
    for (int col = 0; col < 4; col++)
        for (int r = 0; r < n_row; r++)
            if (mat[r * 4 + col] >= 0)
                prb[mat[r * 4 + col]] = pos++;
    return prb;
}

class BwParams : public ::testing::TestWithParam<int>
{
};

TEST_P(BwParams, FieldsFollowTheFormulas)
{
    const int n = GetParam();
    LteDlBwParams p = {};
    lte_dl_bw_params_init(&p, n);
    auto ngap = load_table("lte_ngap.txt");
    if (ngap.empty())
        NORVEX_SKIP("reference data " NORVEX_TEST_DATA_DIR "/lte_ngap.txt not present");
    ASSERT_EQ(ngap.size(), 105u);
    const int P = n <= 10 ? 1 : n <= 26 ? 2 : n <= 63 ? 3 : 4;
    EXPECT_EQ(p.rbg_size, P);
    EXPECT_EQ(lte_rbg_size(n), P);
    EXPECT_EQ(p.n_gap1, ngap[n - 6][1]);
    EXPECT_EQ(p.n_gap2, ngap[n - 6][2]);
    EXPECT_EQ(p.n_vrb_gap1, 2 * std::min(p.n_gap1, n - p.n_gap1));
    EXPECT_EQ(p.n_rbg, (n + P - 1) / P);
    EXPECT_EQ(p.riv_bits, (int)ceil(log2(n * (n + 1) / 2.0)));
    EXPECT_EQ(p.n_step_rb, n < 50 ? 2 : 4);
    EXPECT_EQ(p.n_nb, n / 6);
    // Gap 1 interleaver against the matrix form, both slots.
    const int nt = p.n_vrb_gap1;
    auto even = interleaver_even(nt, P);
    for (int v = 0; v < nt; v++) {
        int te = even[v], to = (te + nt / 2) % nt;
        auto fin = [&](int t) { return t < nt / 2 ? t : t + p.n_gap1 - nt / 2; };
        ASSERT_EQ(p.vrb_to_prb[0][v], fin(te)) << v;
        ASSERT_EQ(p.vrb_to_prb[1][v], fin(to)) << v;
    }
    if (p.n_gap2) {
        const int u = 2 * p.n_gap2;
        auto e2 = interleaver_even(u, P);
        for (int v = 0; v < p.n_vrb_gap2; v++) {
            int base = v / u * u, te = e2[v % u] + base, to = (e2[v % u] + u / 2) % u + base;
            auto fin = [&](int t) { return t < u / 2 ? t : t + p.n_gap2 - u / 2; };
            ASSERT_EQ(p.vrb_to_prb[2][v], fin(te)) << v;
            ASSERT_EQ(p.vrb_to_prb[3][v], fin(to)) << v;
        }
    }
    // Type-1 subsets cover every RB exactly once; the position list fits its table.
    if (P > 1) {
        int covered = 0;
        for (int s = 0; s < P; s++)
            covered += p.type1_shift[s] + p.n_rb_type1;
        EXPECT_EQ(covered, n);
        EXPECT_EQ(p.n_type1_pos, P * ((n - 1) / (P * P)) + P);
    }
    // Narrowbands lie inside the band, 6 PRBs each, in increasing order.
    for (int j = 0; j < p.n_nb; j++) {
        EXPECT_LE(p.nb_first_prb[j] + 6, n);
        if (j) {
            EXPECT_GE(p.nb_first_prb[j], p.nb_first_prb[j - 1] + 6);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bandwidths, BwParams, ::testing::Range(6, 111));

TEST(BwParamsFixed, KnownValues)
{
    LteDlBwParams p = {};
    lte_dl_bw_params_init(&p, 25);
    EXPECT_EQ(p.rbg_size, 2);
    EXPECT_EQ(p.n_gap1, 12);
    EXPECT_EQ(p.n_vrb_gap1, 24);
    EXPECT_EQ(p.n_step_rb, 2);
    EXPECT_EQ(p.n_rbg, 13);
    EXPECT_EQ(p.riv_bits, 9);
    EXPECT_EQ(p.n_nb, 4);
    ASSERT_EQ(p.n_nb_usable, 2);
    EXPECT_EQ(p.nb_usable[0], 0);
    EXPECT_EQ(p.nb_usable[1], 3);
    EXPECT_EQ(p.nb_first_prb[2], 13);
    EXPECT_EQ(p.n_rb_type1, 11);
    EXPECT_EQ(p.type1_shift[0], 2);
    EXPECT_EQ(p.type1_shift[1], 1);
    EXPECT_EQ(p.sb_k, 2);
    EXPECT_EQ(p.sb_n, 13);
    EXPECT_EQ(p.sb_m, 3);
    EXPECT_EQ(p.sb_l, 9);        // C(13, 3) = 286
    EXPECT_EQ(p.riv_bits_1c, 7); // n = 12: 78 values
    EXPECT_EQ(p.nb_index_bits, 2);
    // 100 PRBs: gap 2 of 16, 96 VRBs; 1C RIV over floor(96 / 4) = 24.
    LteDlBwParams q = {};
    lte_dl_bw_params_init(&q, 100);
    EXPECT_EQ(q.n_gap1, 48);
    EXPECT_EQ(q.n_gap2, 16);
    EXPECT_EQ(q.n_vrb_gap2, 96);
    EXPECT_EQ(q.riv_bits_1c, 9);
    EXPECT_EQ(q.n_type1_pos, 4 * 6 + 4);
    EXPECT_EQ(q.type1_pos[5], 1 + 16);
    LteDlBwParams r = {};
    lte_dl_bw_params_init(&r, 6);
    EXPECT_EQ(r.sb_k, 6);
    EXPECT_EQ(r.sb_n, 1);
    EXPECT_EQ(r.riv_bits_1c, 3); // n = 3: 6 values
    EXPECT_DEATH(lte_dl_bw_params_init(&r, 111), "");
    EXPECT_DEATH(lte_dl_bw_params_init(&r, 5), "");
}

} // namespace

namespace
{

// DCI and CSI widths and narrowbands per bandwidth, worked out by hand from
// TS 36.213 Tables 7.2.1-3, 7.2.1-5, 7.2.2-2, TS 36.212 5.3.3.1.4 (format 1C
// sizes 8, 10, 12, 13, 14, 15 bits with the 5-bit TBS field and, from 50
// PRBs, the gap bit) and TS 36.211 6.2.7.
struct BwRow {
    int n_rb, riv, riv_1c, sb_k, sb_n, sb_m, sb_l, hl, j, plb, n_nb;
    std::vector<int> usable;
};

TEST(BwParamsTable, WidthsAndNarrowbands)
{
    const BwRow rows[] = {
            {6, 5, 3, 6, 1, 0, 0, 0, 0, 0, 1, {0}},
            {15, 7, 5, 2, 8, 3, 6, 4, 2, 1, 2, {0, 1}},
            {25, 9, 7, 2, 13, 3, 9, 7, 2, 2, 4, {0, 3}},
            {50, 11, 7, 3, 17, 5, 13, 9, 3, 2, 8, {0, 1, 2, 5, 6, 7}},
            {75, 12, 8, 4, 19, 6, 15, 10, 4, 2, 12, {0, 1, 2, 3, 4, 7, 8, 9, 10, 11}},
            {100,
             13,
             9,
             4,
             25,
             6,
             18,
             13,
             4,
             2,
             16,
             {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15}},
    };
    const int dci_1c[] = {8, 10, 12, 13, 14, 15};
    int idx = 0;
    for (const BwRow &r : rows) {
        LteDlBwParams p = {};
        lte_dl_bw_params_init(&p, r.n_rb);
        EXPECT_EQ(p.riv_bits, r.riv) << r.n_rb;
        EXPECT_EQ(p.riv_bits_1c, r.riv_1c) << r.n_rb;
        EXPECT_EQ(p.riv_bits_1c + 5 + (r.n_rb >= 50 ? 1 : 0), dci_1c[idx++]) << r.n_rb;
        EXPECT_EQ(p.sb_k, r.sb_k) << r.n_rb;
        EXPECT_EQ(p.sb_n, r.sb_n) << r.n_rb;
        EXPECT_EQ(p.sb_m, r.sb_m) << r.n_rb;
        EXPECT_EQ(p.sb_l, r.sb_l) << r.n_rb;
        EXPECT_EQ(p.hl_subbands, r.hl) << r.n_rb;
        EXPECT_EQ(p.bw_parts, r.j) << r.n_rb;
        EXPECT_EQ(p.periodic_label_bits, r.plb) << r.n_rb;
        EXPECT_EQ(p.n_nb, r.n_nb) << r.n_rb;
        ASSERT_EQ(p.n_nb_usable, (int)r.usable.size()) << r.n_rb;
        for (size_t k = 0; k < r.usable.size(); k++)
            EXPECT_EQ(p.nb_usable[k], r.usable[k]) << r.n_rb;
        // Type-1 subsets cover every RB exactly once (TS 36.213 7.1.6.2).
        const int P = p.rbg_size;
        if (P > 1) {
            int covered = 0;
            for (int s = 0; s < P; s++)
                covered += p.type1_shift[s] + p.n_rb_type1;
            EXPECT_EQ(covered, r.n_rb) << r.n_rb;
        }
    }
}

} // namespace
