// Batched Hermitian inversion: fixed cases, lane independence, the scalar
// version, and numpy's double-precision inverse at two condition numbers.
#include "kernels_ref.h"
#include "mimo_test_util.h"

#include <cmath>
#include <gtest/gtest.h>
#include <stdio.h>

using namespace mimo_test;

namespace
{

class MimoInverseTest : public ::testing::Test
{
  protected:
    MxcsrScope csr_;
};

using MimoInverseDeathTest = MimoInverseTest;

/// Fills lane @p lane of @p a with the n x n matrix @p m.
void
put(CVecArray &a, int lane, const std::vector<cf> &m)
{
    for (size_t e = 0; e < m.size(); e++)
        a.set((int)e, lane, m[e]);
}

TEST_F(MimoInverseTest, IdentityAndRealDiagonalInEveryLane)
{
    for (int n = 1; n <= 8; n++) {
        CVecArray in(n * n), out(n * n), ref(n * n);
        for (int lane = 0; lane < lanes(); lane++)
            for (int i = 0; i < n; i++)
                in.set(i * n + i, lane, cf(1.0f, 0.0f));
        mimo_hermitian_inverse(out.get(), in.get(), n);
        mimo_hermitian_inverse_ref(ref.get(), in.get(), n);
        for (int lane = 0; lane < lanes(); lane++)
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    const cf want = i == j ? cf(1.0f, 0.0f) : cf(0.0f, 0.0f);
                    ASSERT_EQ(out.at(i * n + j, lane), want) << n << " " << lane << " " << i << j;
                    ASSERT_EQ(ref.at(i * n + j, lane), want) << n << " " << lane << " " << i << j;
                }

        // A different real diagonal in every lane.
        for (int lane = 0; lane < lanes(); lane++)
            for (int i = 0; i < n; i++)
                in.set(i * n + i, lane, cf(0.5f + (float)(lane * 8 + i) * 0.75f, 0.0f));
        mimo_hermitian_inverse(out.get(), in.get(), n);
        for (int lane = 0; lane < lanes(); lane++)
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    const cf got = out.at(i * n + j, lane);
                    if (i != j) {
                        ASSERT_EQ(std::abs(got), 0.0f) << n << " " << lane << " " << i << j;
                        continue;
                    }
                    const float d = in.re(i * n + i, lane);
                    EXPECT_NEAR(got.real(), 1.0f / d, 2e-7f / d) << n << " " << lane << " " << i;
                    EXPECT_EQ(got.imag(), 0.0f);
                }
    }
}

TEST_F(MimoInverseTest, TwoByTwoExample)
{
    // [[2, 1 + i], [1 - i, 3]]: determinant 4.
    CVecArray in(4), out(4);
    for (int lane = 0; lane < lanes(); lane++)
        put(in, lane, {cf(2, 0), cf(1, 1), cf(1, -1), cf(3, 0)});
    mimo_hermitian_inverse(out.get(), in.get(), 2);
    for (int lane = 0; lane < lanes(); lane++) {
        EXPECT_EQ(out.at(0, lane), cf(0.75f, 0.0f));
        EXPECT_EQ(out.at(1, lane), cf(-0.25f, -0.25f));
        EXPECT_EQ(out.at(2, lane), cf(-0.25f, 0.25f));
        EXPECT_EQ(out.at(3, lane), cf(0.5f, 0.0f));
    }
}

TEST_F(MimoInverseTest, DiagonalImaginaryPartsAreNotRead)
{
    std::mt19937 rng(11);
    for (int n = 1; n <= 8; n++) {
        CVecArray in(n * n), out1(n * n), out2(n * n), ref1(n * n), ref2(n * n);
        for (int lane = 0; lane < lanes(); lane++)
            put(in, lane, random_hpd(rng, n));
        mimo_hermitian_inverse(out1.get(), in.get(), n);
        mimo_hermitian_inverse_ref(ref1.get(), in.get(), n);
        for (int lane = 0; lane < lanes(); lane++)
            for (int i = 0; i < n; i++)
                in.im(i * n + i, lane) = (float)(lane + 1) * (i % 2 ? 3.5f : -1e6f);
        mimo_hermitian_inverse(out2.get(), in.get(), n);
        mimo_hermitian_inverse_ref(ref2.get(), in.get(), n);
        EXPECT_EQ(out1.floats(), out2.floats()) << "n " << n;
        EXPECT_EQ(ref1.floats(), ref2.floats()) << "n " << n;
    }
}

TEST_F(MimoInverseTest, LanesAreIndependent)
{
    std::mt19937 rng(12);
    for (int n = 1; n <= 8; n++) {
        std::vector<std::vector<cf>> m(lanes());
        CVecArray in(n * n), out(n * n);
        for (int lane = 0; lane < lanes(); lane++) {
            m[lane] = random_hpd(rng, n);
            put(in, lane, m[lane]);
        }
        mimo_hermitian_inverse(out.get(), in.get(), n);

        // Each matrix alone in its lane (identity elsewhere) gives the same bits.
        for (int lane = 0; lane < lanes(); lane++) {
            CVecArray one(n * n), o1(n * n);
            for (int l2 = 0; l2 < lanes(); l2++)
                for (int i = 0; i < n; i++)
                    one.set(i * n + i, l2, cf(1, 0));
            put(one, lane, m[lane]);
            mimo_hermitian_inverse(o1.get(), one.get(), n);
            for (int e = 0; e < n * n; e++) {
                ASSERT_EQ(o1.re(e, lane), out.re(e, lane)) << n << " " << lane << " " << e;
                ASSERT_EQ(o1.im(e, lane), out.im(e, lane)) << n << " " << lane << " " << e;
            }
        }

        // A singular matrix in lane 0 and a NaN in the last lane.
        CVecArray bad(n * n), outb(n * n);
        for (int lane = 0; lane < lanes(); lane++)
            put(bad, lane, m[lane]);
        for (int e = 0; e < n * n; e++)
            bad.set(e, 0, cf(0, 0));
        bad.set(n * n - 1, lanes() - 1, cf(NAN, 0));
        mimo_hermitian_inverse(outb.get(), bad.get(), n);
        bool lane0_bad = false, last_bad = false;
        for (int e = 0; e < n * n; e++) {
            lane0_bad |= !std::isfinite(outb.re(e, 0)) || !std::isfinite(outb.im(e, 0));
            last_bad |= std::isnan(outb.re(e, lanes() - 1)) || std::isnan(outb.im(e, lanes() - 1));
            for (int lane = 1; lane < lanes() - 1; lane++) {
                ASSERT_EQ(outb.re(e, lane), out.re(e, lane)) << n << " " << lane << " " << e;
                ASSERT_EQ(outb.im(e, lane), out.im(e, lane)) << n << " " << lane << " " << e;
            }
        }
        EXPECT_TRUE(lane0_bad) << "n " << n;
        EXPECT_TRUE(last_bad) << "n " << n;
    }
}

TEST_F(MimoInverseTest, MatchesScalarVersion)
{
    std::mt19937 rng(13);
    for (int n = 1; n <= 8; n++) {
        for (int rep = 0; rep < 8; rep++) {
            CVecArray in(n * n), out(n * n), ref(n * n);
            for (int lane = 0; lane < lanes(); lane++)
                put(in, lane, random_hpd(rng, n));
            mimo_hermitian_inverse(out.get(), in.get(), n);
            mimo_hermitian_inverse_ref(ref.get(), in.get(), n);
            for (int lane = 0; lane < lanes(); lane++) {
                float scale = 0;
                for (int e = 0; e < n * n; e++)
                    scale = std::max(scale, std::abs(ref.at(e, lane)));
                for (int e = 0; e < n * n; e++)
                    ASSERT_LE(std::abs(out.at(e, lane) - ref.at(e, lane)), 2e-6f * scale)
                            << n << " " << lane << " " << e;
            }
        }
    }
}

// numpy.linalg.inv in double precision of random Hermitian positive-definite
// matrices with condition numbers 10 and 1000; the single-precision error is
// printed and bounded per size, with |A A^-1 - I| and the Hermitian symmetry
// of the result.
TEST_F(MimoInverseTest, AgreesWithNumpyInverse)
{
    std::string why;
    const std::string script = numpy_script(why);
    if (script.empty())
        NORVEX_SKIP(why);
    const int batch = 4 * lanes() * 4;
    for (double cond : {10.0, 1e3}) {
        TempDir dir;
        char cmd[512];
        snprintf(cmd, sizeof(cmd), "/usr/bin/python3 %s inv %d %g %d %s", script.c_str(), batch,
                 cond, cond < 100 ? 101 : 102, dir.path().c_str());
        int st = 0;
        norvex_test::run_command(cmd, &st);
        ASSERT_EQ(st, 0) << cmd;
        for (int n = 1; n <= 8; n++) {
            const auto a = read_bin<cf>(dir.path() + "/A" + std::to_string(n) + ".c64");
            const auto ainv = read_bin<cd>(dir.path() + "/Ainv" + std::to_string(n) + ".c128");
            ASSERT_EQ(a.size(), (size_t)batch * n * n);
            ASSERT_EQ(ainv.size(), a.size());

            double err = 0, resid = 0, herm = 0;
            for (int b0 = 0; b0 < batch; b0 += lanes()) {
                CVecArray in(n * n), out(n * n);
                for (int lane = 0; lane < lanes(); lane++)
                    for (int e = 0; e < n * n; e++)
                        in.set(e, lane, a[(size_t)(b0 + lane) * n * n + e]);
                mimo_hermitian_inverse(out.get(), in.get(), n);
                for (int lane = 0; lane < lanes(); lane++) {
                    const size_t base = (size_t)(b0 + lane) * n * n;
                    double scale = 0, e_max = 0;
                    for (int e = 0; e < n * n; e++) {
                        scale = std::max(scale, std::abs(ainv[base + e]));
                        e_max = std::max(e_max, std::abs(cd(out.at(e, lane)) - ainv[base + e]));
                    }
                    err = std::max(err, e_max / scale);
                    for (int i = 0; i < n; i++)
                        for (int j = 0; j < n; j++) {
                            cd s = 0;
                            for (int k = 0; k < n; k++)
                                s += cd(a[base + i * n + k]) * cd(out.at(k * n + j, lane));
                            resid = std::max(resid, std::abs(s - (i == j ? 1.0 : 0.0)));
                            herm = std::max(herm, std::abs(cd(out.at(i * n + j, lane)) -
                                                           std::conj(cd(out.at(j * n + i, lane)))) /
                                                          scale);
                        }
                }
            }
            printf("[ inverse ] n %d cond %-6g  max rel. error %.2e  |A A^-1 - I| %.2e  "
                   "Hermitian %.2e\n",
                   n, cond, err, resid, herm);
            // Single precision: a few ulps times the condition number.
            const double bound = 1e-6 * n * cond;
            EXPECT_LT(err, bound) << "n " << n << " cond " << cond;
            EXPECT_LT(resid, bound) << "n " << n << " cond " << cond;
            EXPECT_LT(herm, bound) << "n " << n << " cond " << cond;
        }
    }
}

TEST_F(MimoInverseDeathTest, SizeOutsideOneToEightStops)
{
    CVecArray in(81), out(81);
    EXPECT_DEATH(mimo_hermitian_inverse(out.get(), in.get(), 0), "n >= 1 && n <= 8");
    EXPECT_DEATH(mimo_hermitian_inverse(out.get(), in.get(), 9), "n >= 1 && n <= 8");
}

} // namespace
