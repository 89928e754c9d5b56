// Uplink reference signals and PUCCH resources, checked against the TS 36.211
// formulas written here (own Gold sequence, own Zadoff-Chu) and the published
// phase tables in data/.
#include "libltephy/lte_ul_rs.h"

#include "libltephy/pn.h"

#include <complex>
#include <fstream>
#include <gtest/gtest.h>
#include <math.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using cd = std::complex<double>;

// TS 36.211 7.2, bit by bit.
std::vector<int>
gold(uint32_t c_init, int n)
{
    const int nc = 1600;
    std::vector<int> x1(nc + n + 31), x2(nc + n + 31), c(n);
    x1[0] = 1;
    for (int i = 0; i < 31; i++)
        x2[i] = (c_init >> i) & 1;
    for (int i = 0; i < nc + n; i++) {
        x1[i + 31] = (x1[i + 3] + x1[i]) % 2;
        x2[i + 31] = (x2[i + 3] + x2[i + 2] + x2[i + 1] + x2[i]) % 2;
    }
    for (int i = 0; i < n; i++)
        c[i] = (x1[i + nc] + x2[i + nc]) % 2;
    return c;
}

bool
is_prime(int x)
{
    if (x < 2)
        return false;
    for (int d = 2; d * d <= x; d++)
        if (x % d == 0)
            return false;
    return true;
}

// r_u,v(n) of TS 36.211 5.5.1.1 for 3 RBs or more, in double precision.
std::vector<cd>
base_seq(int n_rb, int u, int v)
{
    int m_sc = 12 * n_rb, n_zc = m_sc - 1;
    while (!is_prime(n_zc))
        n_zc--;
    double q_bar = (double)n_zc * (u + 1) / 31.0;
    int q = (int)floor(q_bar + 0.5) + v * (((int)floor(2 * q_bar) % 2) ? -1 : 1);
    std::vector<cd> r(m_sc);
    for (int n = 0; n < m_sc; n++) {
        long m = n % n_zc;
        long k = (long)q * m % (2L * n_zc) * (m + 1) % (2L * n_zc);
        r[n] = std::polar(1.0, -M_PI * (double)k / n_zc);
    }
    return r;
}

std::vector<std::vector<int>>
read_phi(const char *name)
{
    std::vector<std::vector<int>> rows;
    std::ifstream f(std::string(NORVEX_TEST_DATA_DIR) + "/" + name);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        std::vector<int> r;
        int x;
        while (is >> x)
            r.push_back(x);
        rows.push_back(std::vector<int>(r.begin() + 1, r.end()));
    }
    return rows;
}

struct RsCtx {
    LteUlRsCtx s;
    RsCtx(int n_rb, int n_id, int cp_ext = 0)
    {
        lte_pn_init_tables();
        EXPECT_EQ(lte_ul_rs_init(&s, 0, n_rb, cp_ext, n_id), 0);
    }
    ~RsCtx() { lte_ul_rs_end(&s); }
};

TEST(LteUlRs, SizeIndexCoversTheAllowedSizes)
{
    int count = 0;
    for (int n = 0; n <= 108; n++) {
        int m = n, ok = n > 0;
        for (int p : {2, 3, 5})
            while (m > 1 && m % p == 0)
                m /= p;
        ok = ok && m == 1;
        EXPECT_EQ(lte_ul_size_index(n) >= 0, ok) << n;
        if (ok) {
            EXPECT_EQ(lte_ul_size_index(n), count);
            EXPECT_EQ(lte_ul_size_from_index(count), n);
            count++;
        }
    }
    EXPECT_EQ(count, 35);
    EXPECT_EQ(lte_ul_size_index(109), -1);
}

TEST(LteUlRs, ShortBaseSequencesFollowThePhaseTables)
{
    RsCtx c(6, 1);
    for (int n_rb : {1, 2}) {
        auto phi = read_phi(n_rb == 1 ? "lte_ul_rs_phi_12.txt" : "lte_ul_rs_phi_24.txt");
        if (phi.size() != 30)
            GTEST_SKIP() << "data/lte_ul_rs_phi_" << 12 * n_rb << ".txt missing";
        for (int u = 0; u < 30; u++) {
            std::vector<CFloat> r(12 * n_rb);
            gen_base_sequence_long(&c.s, r.data(), n_rb, u, 1);
            for (int n = 0; n < 12 * n_rb; n++) {
                cd want = std::polar(1.0, phi[u][n] * M_PI / 4);
                EXPECT_NEAR(r[n].re, want.real(), 1e-6);
                EXPECT_NEAR(r[n].im, want.imag(), 1e-6);
            }
        }
    }
}

TEST(LteUlRs, LongBaseSequencesFollowTheZadoffChuFormula)
{
    RsCtx c(100, 7);
    for (int n_rb : {3, 4, 5, 6, 25, 50, 75, 100}) {
        for (int u : {0, 13, 29}) {
            for (int v : {0, 1}) {
                std::vector<CFloat> r(12 * n_rb);
                gen_base_sequence_long(&c.s, r.data(), n_rb, u, v);
                auto want = base_seq(n_rb, u, v);
                double err = 0;
                for (int n = 0; n < 12 * n_rb; n++)
                    err = std::max(err, std::abs(cd(r[n].re, r[n].im) - want[n]));
                EXPECT_LT(err, 1e-5) << n_rb << " " << u << " " << v;
            }
        }
    }
    // 3 RBs: N_ZC 31, so the 36 samples repeat with period 31.
    std::vector<CFloat> r(36);
    gen_base_sequence_long(&c.s, r.data(), 3, 5, 0);
    for (int n = 31; n < 36; n++) {
        EXPECT_EQ(r[n].re, r[n - 31].re);
        EXPECT_EQ(r[n].im, r[n - 31].im);
    }
    EXPECT_EQ(c.s.n_zc[0], 31);
    EXPECT_EQ(c.s.n_zc[lte_ul_size_index(100) - 2], 1193);
    EXPECT_EQ(c.s.twiddle[lte_ul_size_index(108) - 2], nullptr);
}

TEST(LteUlRs, GroupAndSequenceHopping)
{
    for (int n_id : {0, 31, 503}) {
        RsCtx c(25, n_id);
        auto cg = gold((uint32_t)(n_id / 30), 160);
        for (int delta_ss : {0, 17}) {
            uint32_t c_init_sh = (uint32_t)(n_id / 30) * 32 + (uint32_t)((n_id + delta_ss) % 30);
            auto cs = gold(c_init_sh, 20);
            for (int n_s = 0; n_s < 20; n_s++) {
                int f_gh = 0;
                for (int i = 0; i < 8; i++)
                    f_gh += cg[8 * n_s + i] << i;
                int f_ss = (n_id + delta_ss) % 30;
                int u, v;
                lte_ul_rs_get_uv(&c.s, &u, &v, n_s, 6, 1, delta_ss, delta_ss);
                EXPECT_EQ(u, (f_gh % 30 + f_ss) % 30);
                EXPECT_EQ(v, 0);
                lte_ul_rs_get_uv(&c.s, &u, &v, n_s, 6, 2, delta_ss, delta_ss);
                EXPECT_EQ(u, f_ss);
                EXPECT_EQ(v, cs[n_s]);
                lte_ul_rs_get_uv(&c.s, &u, &v, n_s, 5, 2, delta_ss, delta_ss);
                EXPECT_EQ(v, 0); // no sequence hopping below 6 RBs
                lte_ul_rs_get_uv(&c.s, &u, &v, n_s, 6, 0, delta_ss, delta_ss);
                EXPECT_EQ(u, f_ss);
                EXPECT_EQ(v, 0);
            }
        }
    }
}

TEST(LteUlRs, PuschDmrsCyclicShift)
{
    const int n_dmrs1[8] = {0, 2, 3, 4, 6, 8, 9, 10};
    const int n_dmrs2_l0[8] = {0, 6, 3, 4, 2, 8, 10, 9};
    const int lambda_off[4] = {0, 6, 3, 9};
    for (int cp_ext : {0, 1}) {
        RsCtx c(25, 222, cp_ext);
        int n_symb = cp_ext ? 6 : 7;
        for (int delta_ss : {0, 29}) {
            auto cpn = gold((uint32_t)(222 / 30) * 32 + (uint32_t)((222 + delta_ss) % 30),
                            8 * n_symb * 20);
            for (int n_s = 0; n_s < 20; n_s++) {
                int n_pn = 0;
                for (int i = 0; i < 8; i++)
                    n_pn += cpn[8 * n_symb * n_s + i] << i;
                for (int f = 0; f < 8; f++)
                    for (int l = 0; l < 4; l++)
                        for (int cs : {0, 5, 7}) {
                            int want = (n_dmrs1[cs] + n_dmrs2_l0[f] + lambda_off[l] + n_pn) % 12;
                            EXPECT_EQ(pusch_dmrs_get_cs(&c.s, n_s, f, l, n_symb, cs, delta_ss),
                                      want);
                        }
            }
        }
    }
}

TEST(LteUlRs, PnCacheServesEverySlotOnce)
{
    LtePnCache cache;
    lte_pn_init_tables();
    ASSERT_EQ(lte_pn_cache_init(&cache, 140), 0);
    auto c = gold(1117, 140 * 8);
    for (int k = 0; k < 140; k++) {
        int b = 0;
        for (int i = 0; i < 8; i++)
            b |= c[8 * k + i] << i;
        EXPECT_EQ(lte_get_pn_byte(&cache, 1117, k), b);
    }
    const uint8_t *first = cache.entries[1117].bytes;
    lte_get_pn_byte(&cache, 1117, 3);
    EXPECT_EQ(cache.entries[1117].bytes, first); // built once
    EXPECT_EQ(cache.entries[1116].bytes, nullptr);
    lte_pn_cache_end(&cache);
}

TEST(LteUlRs, PucchCellShiftsAndFormat1Symbols)
{
    RsCtx c(25, 301);
    uint8_t t[140];
    lte_pucch_ncs_cell_init(t, &c.s);
    auto g = gold(301, 8 * 140);
    for (int n_s = 0; n_s < 20; n_s++)
        for (int l = 0; l < 7; l++) {
            int v = 0;
            for (int i = 0; i < 8; i++)
                v += g[8 * 7 * n_s + 8 * l + i] << i;
            EXPECT_EQ(t[n_s * 7 + l], v);
        }
    uint8_t b[2][2] = {{0, 1}, {1, 0}};
    CFloat x = pucch1_get_symbol(b[0], 2);
    EXPECT_EQ(x.re, 0.0f);
    EXPECT_EQ(x.im, -1.0f);
    x = pucch1_get_symbol(b[1], 2);
    EXPECT_EQ(x.im, 1.0f);
    x = pucch1_get_symbol(b[1], 1);
    EXPECT_EQ(x.re, -1.0f);
    x = pucch1_get_symbol(b[0], 0);
    EXPECT_EQ(x.re, 1.0f);
    CFloat cover[5][5];
    lte_pucch3_cover_init(cover);
    EXPECT_NEAR(cover[2][3].re, cos(2 * M_PI / 5), 1e-6); // 6 mod 5 = 1
    EXPECT_NEAR(cover[2][3].im, sin(2 * M_PI / 5), 1e-6);
}

// Within one PRB and slot, the resources sharing it must use distinct
// (cyclic shift, orthogonal cover) pairs: that is what makes them orthogonal.
TEST(LteUlRs, PucchFormat1ResourcesAreOrthogonal)
{
    for (int cp_ext : {0, 1}) {
        RsCtx c(50, 77, cp_ext);
        uint8_t t[140];
        lte_pucch_ncs_cell_init(t, &c.s);
        int n_symb = cp_ext ? 6 : 7;
        int cc = cp_ext ? 2 : 3;
        for (int d : {1, 2, 3}) {
            for (int n1 : {0, 6}) {
                if (n1 % d)
                    continue;
                int n_res = cc * n1 / d + 3 * (12 * cc / d);
                for (int slot = 0; slot < 2; slot++) {
                    std::set<std::tuple<int, int, int>> seen;
                    for (int n = 0; n < n_res; n++) {
                        Pucch1Params p;
                        get_pucch1_params(&p, &c.s, t, 3, n, 0, d, 2, n1);
                        int cell = t[(6 + slot) * n_symb];
                        int shift = ((p.n_cs[slot * n_symb] - cell) % 12 + 12) % 12;
                        auto key = std::make_tuple(p.n_prb[slot], shift, p.n_oc[slot]);
                        EXPECT_TRUE(seen.insert(key).second)
                            << "cp " << cp_ext << " D " << d << " N1 " << n1 << " n " << n;
                        // Slot 1 is on the mirrored PRB of slot 0.
                        if (slot == 1) {
                            EXPECT_EQ(p.n_prb[0] + p.n_prb[1], 49);
                        }
                    }
                }
            }
        }
    }
}

TEST(LteUlRs, PucchFormat1RegionBoundary)
{
    RsCtx c(25, 10);
    uint8_t t[140];
    lte_pucch_ncs_cell_init(t, &c.s);
    Pucch1Params p;
    // c N1 / D = 3 x 6 / 2 = 9: resource 9 is the first of the format-1-only region.
    get_pucch1_params(&p, &c.s, t, 0, 8, 0, 2, 2, 6);
    EXPECT_EQ(p.n_prb[0], 1); // m = N_RB^(2) = 2
    get_pucch1_params(&p, &c.s, t, 0, 9, 0, 2, 2, 6);
    EXPECT_EQ(p.n_prb[0], 23); // m = 2 + ceil(6 / 8) + 0 = 3, odd: n_rb_ul - 1 - 1
    EXPECT_EQ(p.n_oc[0], 0);
    EXPECT_EQ(p.s[0].re, 1.0f);
    // Mirroring: both slots on one PRB, alternating per subframe.
    get_pucch1_params(&p, &c.s, t, 4, 40, 1, 2, 2, 6);
    EXPECT_EQ(p.n_prb[0], p.n_prb[1]);
    Pucch1Params q;
    get_pucch1_params(&q, &c.s, t, 5, 40, 1, 2, 2, 6);
    EXPECT_EQ(q.n_prb[0], 24 - p.n_prb[0]);
}

TEST(LteUlRs, PuschHoppingSetup)
{
    lte_pn_init_tables();
    LtePuschRbAlloc p;
    lte_pusch_rb_alloc_init(&p, 0, 50, 99, 1, 1, 3);
    EXPECT_EQ(p.n_rb_sb, 50);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(p.f_hop[0][i], 0);
    for (int n_sb : {2, 3, 4}) {
        for (int tdd : {0, 1}) {
            lte_pusch_rb_alloc_init(&p, tdd, 50, 99, n_sb, 1, 3);
            EXPECT_EQ(p.n_rb_sb, (50 - 4) / n_sb);
            for (int k = 0; k < (tdd ? 4 : 1); k++) {
                auto c = gold((uint32_t)(512 * k + 99), 200);
                int prev = 0;
                for (int i = 0; i < 20; i++) {
                    long sum = 0;
                    for (int j = 10 * i + 1; j <= 10 * i + 9; j++)
                        sum += (long)c[j] << (j - (10 * i + 1));
                    int f = n_sb == 2 ? (int)((prev + sum) % 2)
                                      : (int)((prev + sum % (n_sb - 1) + 1) % n_sb);
                    EXPECT_EQ(p.f_hop[k][i], f);
                    EXPECT_EQ(p.f_m[k][i], c[10 * i]);
                    prev = f;
                }
            }
        }
    }
    lte_pusch_rb_alloc_init(&p, 0, 6, 1, 4, 0, 8);
    EXPECT_EQ(p.n_rb_sb, 0);
}
} // namespace
