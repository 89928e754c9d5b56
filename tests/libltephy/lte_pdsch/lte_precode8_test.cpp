// 8-port codebook against TS 36.213 Tables 7.2.4-1 to 7.2.4-8, rebuilt here
// from the tables' entries written as rows of (matrix kind, beam indices).
#include "libltephy/lte_pdsch.h"

#include <complex>
#include <gtest/gtest.h>
#include <math.h>
#include <vector>

namespace
{
using C = std::complex<double>;
using Mat = std::vector<std::vector<C>>; // [row 0..7][layer]

C
phase(double turns)
{
    return std::polar(1.0, 2.0 * M_PI * turns);
}

// v_m of TS 36.213 7.2.4 (4 entries).
std::vector<C>
vm(int m)
{
    return {1.0, phase(m / 32.0), phase(2 * m / 32.0), phase(3 * m / 32.0)};
}

// Column [v_m; f v_m].
std::vector<C>
col(int m, C f)
{
    auto v = vm(m);
    std::vector<C> c(v);
    for (C x : v)
        c.push_back(f * x);
    return c;
}

Mat
from_cols(const std::vector<std::vector<C>> &cols, double norm)
{
    Mat w(8, std::vector<C>(cols.size()));
    for (size_t l = 0; l < cols.size(); l++)
        for (int r = 0; r < 8; r++)
            w[r][l] = cols[l][r] * norm;
    return w;
}

C
phi(int n)
{
    return phase(n / 4.0);
}

// The standard's matrix (with its own normalisation), from the table rows.
Mat
reference(int v, int i1, int i2)
{
    if (v == 1) {
        // W(1)_{m,n} = 1/sqrt(8) [v_m; phi_n v_m], i2 -> (2i1 + i2/4, i2 mod 4).
        return from_cols({col(2 * i1 + i2 / 4, phi(i2 % 4))}, 1 / sqrt(8.0));
    }
    if (v == 2) {
        // Table 7.2.4-2 rows: (m - 2i1, m' - 2i1, n) for i2 = 0..15.
        static const int t[16][3] = {{0, 0, 0}, {0, 0, 1}, {1, 1, 0}, {1, 1, 1},
                                     {2, 2, 0}, {2, 2, 1}, {3, 3, 0}, {3, 3, 1},
                                     {0, 1, 0}, {0, 1, 1}, {1, 2, 0}, {1, 2, 1},
                                     {0, 3, 0}, {0, 3, 1}, {1, 3, 0}, {1, 3, 1}};
        int m = 2 * i1 + t[i2][0], mp = 2 * i1 + t[i2][1], n = t[i2][2];
        return from_cols({col(m, phi(n)), col(mp, -phi(n))}, 1 / 4.0);
    }
    if (v == 3) {
        // Table 7.2.4-3 rows: (tilde, m, m', m'' minus 8 i1).
        static const int t[4][4] = {{0, 0, 0, 8}, {0, 8, 0, 8}, {1, 0, 8, 8}, {1, 8, 0, 0}};
        const int *r = t[i2 % 4];
        int o = 8 * i1 + 2 * (i2 / 4);
        C s1 = r[0] ? 1.0 : -1.0;
        return from_cols({col(o + r[1], 1.0), col(o + r[2], s1), col(o + r[3], -1.0)},
                         1 / sqrt(24.0));
    }
    if (v == 4) {
        int a = 8 * i1 + 2 * (i2 / 2), n = i2 % 2;
        return from_cols({col(a, phi(n)), col(a + 8, phi(n)), col(a, -phi(n)), col(a + 8, -phi(n))},
                         1 / sqrt(32.0));
    }
    std::vector<std::vector<C>> cols;
    for (int k = 0; k < v; k++)
        cols.push_back(col(2 * i1 + 8 * (k / 2), (k % 2) ? -1.0 : 1.0));
    return from_cols(cols, 1 / sqrt(8.0 * v));
}

struct Range {
    int v, n_i1, n_i2;
};
const Range ranges[] = {{1, 16, 16}, {2, 16, 16}, {3, 4, 16}, {4, 4, 8},
                        {5, 4, 1},   {6, 4, 1},   {7, 4, 1},  {8, 1, 1}};
} // namespace

TEST(LtePrecode8, EqualsTablesTimesSqrt8)
{
    for (const Range &rg : ranges)
        for (int i1 = 0; i1 < rg.n_i1; i1++)
            for (int i2 = 0; i2 < rg.n_i2; i2++) {
                CFloat out[8 * 9];
                lte_gen_precode_8(out, 9, rg.v, i1, i2);
                Mat ref = reference(rg.v, i1, i2);
                for (int r = 0; r < 8; r++)
                    for (int l = 0; l < rg.v; l++) {
                        C want = ref[r][l] * sqrt(8.0);
                        ASSERT_NEAR(out[r * 9 + l].re, want.real(), 1e-6)
                                << rg.v << " " << i1 << " " << i2 << " " << r << " " << l;
                        ASSERT_NEAR(out[r * 9 + l].im, want.imag(), 1e-6);
                    }
            }
}

// Every matrix has orthogonal columns of equal norm (W^H W = (8 / v) I after
// the sqrt(8) scaling) and entries of magnitude 1 / sqrt(v).
TEST(LtePrecode8, OrthogonalColumns)
{
    for (const Range &rg : ranges)
        for (int i1 = 0; i1 < rg.n_i1; i1++)
            for (int i2 = 0; i2 < rg.n_i2; i2++) {
                CFloat w[8 * 8];
                lte_gen_precode_8(w, 8, rg.v, i1, i2);
                for (int a = 0; a < rg.v; a++)
                    for (int b = 0; b < rg.v; b++) {
                        C s = 0;
                        for (int r = 0; r < 8; r++)
                            s += std::conj(C(w[r * 8 + a].re, w[r * 8 + a].im)) *
                                 C(w[r * 8 + b].re, w[r * 8 + b].im);
                        ASSERT_NEAR(std::abs(s - C(a == b ? 8.0 / rg.v : 0.0)), 0.0, 1e-5)
                                << rg.v << " " << i1 << " " << i2;
                    }
                for (int r = 0; r < 8; r++)
                    for (int l = 0; l < rg.v; l++)
                        ASSERT_NEAR(std::hypot(w[r * 8 + l].re, w[r * 8 + l].im),
                                    1 / sqrt(static_cast<double>(rg.v)), 1e-6);
            }
}

TEST(LtePrecode8DeathTest, IndexChecks)
{
    CFloat w[64];
    EXPECT_DEATH(lte_gen_precode_8(w, 8, 1, 16, 0), "i1 < 16");
    EXPECT_DEATH(lte_gen_precode_8(w, 8, 2, 0, 16), "i2 < 16");
    EXPECT_DEATH(lte_gen_precode_8(w, 8, 3, 4, 0), "i1 < 4");
    EXPECT_DEATH(lte_gen_precode_8(w, 8, 4, 0, 8), "i2 < 8");
    EXPECT_DEATH(lte_gen_precode_8(w, 8, 6, 4, 0), "i1 < 4");
    EXPECT_DEATH(lte_gen_precode_8(w, 8, 8, 1, 0), "i1 == 0");
    EXPECT_DEATH(lte_gen_precode_8(w, 8, 9, 0, 0), "n >= 5 && n <= 8");
    EXPECT_DEATH(lte_gen_precode_8(w, 8, 0, 0, 0), "n >= 5 && n <= 8");
}
