// Wallace noise pool: round bookkeeping, the periodic fresh pool replayed
// with an independent generator of the same seed, and the distribution of
// the values (moments, tails, Kolmogorov-Smirnov distance to the normal), the
// vector rotations against their scalar reference, and
// the autocorrelation of neighbouring values against scipy's chi-square.
#include "razovi/gauss_pool.h"

#include "noise/gauss_pool_int.h"

#include "test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

TEST(GaussPool, RoundsAndReadPositions)
{
    GaussPool *p = gauss_pool_new(1234);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->read_pos, 1023);
    std::vector<float> init(p->buffers[0], p->buffers[0] + 1024);
    std::vector<float> out(2048);
    gauss_pool_read_scaled(p, out.data(), 1, 1.0f);
    EXPECT_EQ(p->rounds, 1); // already a rotated pool
    EXPECT_EQ(p->current, 1);
    EXPECT_NE(out[0], init[0]);
    gauss_pool_free(p);

    p = gauss_pool_new(1234);
    gauss_pool_read_scaled(p, out.data(), 2048, 2.0f);
    EXPECT_EQ(p->rounds, 3); // 1023 + 1023 + 2
    EXPECT_EQ(p->read_pos, 2);
    EXPECT_EQ(out[2047], 2.0f * p->buffers[p->current][1]);
    gauss_pool_free(p);
}

TEST(GaussPool, SameSeedSameSequence)
{
    GaussPool *a = gauss_pool_new(7), *b = gauss_pool_new(7);
    std::vector<float> x(5000), y(5000);
    gauss_pool_read_scaled(a, x.data(), 5000, 1.0f);
    for (int i = 0; i < 5000; i += 1000)
        gauss_pool_read_scaled(b, y.data() + i, 1000, 1.0f);
    EXPECT_EQ(x, y);
    gauss_pool_free(a);
    gauss_pool_free(b);
}

TEST(GaussPool, FreshPoolEvery10000Rounds)
{
    const int seed = 99;
    GaussPool *p = gauss_pool_new(seed);
    std::vector<float> out(1023);
    for (int r = 0; r < 9999; r++)
        gauss_pool_read_scaled(p, out.data(), 1023, 1.0f);
    EXPECT_EQ(p->rounds, 9999);
    gauss_pool_read_scaled(p, out.data(), 1023, 1.0f);
    EXPECT_EQ(p->rounds, 0);
    // Replay: the initial fill, four draws per rotation, then a fresh fill.
    RndState *r = rnd_init(seed);
    std::vector<float> fresh(1024);
    rnd_fill_gaussian(r, fresh.data(), 1024);
    for (int i = 0; i < 4 * 9999; i++)
        rnd_next_u32(r);
    rnd_fill_gaussian(r, fresh.data(), 1024);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.begin() + 1023, out.begin()));
    rnd_end(r);
    gauss_pool_free(p);
}

// Every stride pair, start indices at the ends and in between, swap patterns
// none, all and random: the vector rotations give the reference's bits, and
// every source value is used once (the pool's energy is kept up to the
// scaling).
TEST(GaussPool, RotationMatchesReference)
{
    std::mt19937 g(11);
    std::normal_distribution<float> nd;
    std::vector<float> src(1024), a(1024), b(1024);
    for (float &v : src)
        v = nd(g);
    for (int d : {3, 5})
        for (int e : {7, 11})
            for (int start : {0, 1, 300, 511})
                for (uint32_t swaps : {0u, 0xffffffffu, (uint32_t)g()}) {
                    GaussRotation r{start, 511 - start, d, e, 0.6f, -0.8f, swaps};
                    std::fill(a.begin(), a.end(), NAN);
                    std::fill(b.begin(), b.end(), NAN);
                    gauss_pool_rotate(a.data(), src.data(), &r);
                    gauss_pool_rotate_ref(b.data(), src.data(), &r);
                    double ea = 0, es = 0;
                    for (int i = 0; i < 1024; i++) {
                        ASSERT_EQ(a[i], b[i]) << d << " " << e << " " << start << " " << i;
                        ea += (double)a[i] * a[i];
                        es += (double)src[i] * src[i];
                    }
                    EXPECT_NEAR(ea, es, 1e-3 * es);
                }
}

TEST(GaussPool, NormalStatistics)
{
    GaussPool *p = gauss_pool_new(42);
    const int n = 1 << 21;
    std::vector<float> v(n);
    gauss_pool_read_scaled(p, v.data(), n, 1.0f);
    double s = 0, s2 = 0, s4 = 0;
    int tail3 = 0;
    for (float x : v) {
        s += x;
        s2 += (double)x * x;
        s4 += (double)x * x * x * x;
        tail3 += std::fabs(x) > 3.0f;
    }
    double mean = s / n, var = s2 / n - mean * mean;
    EXPECT_NEAR(mean, 0.0, 0.005);
    EXPECT_NEAR(var, 1.0, 0.01);
    EXPECT_NEAR(s4 / n, 3.0, 0.06); // kurtosis of the normal
    EXPECT_NEAR((double)tail3 / n, 0.0026998, 0.0004);
    // Kolmogorov-Smirnov distance on a subsample.
    std::vector<float> sub(v.begin(), v.begin() + 200000);
    std::sort(sub.begin(), sub.end());
    double dmax = 0;
    for (size_t i = 0; i < sub.size(); i++) {
        double cdf = 0.5 * std::erfc(-sub[i] / std::sqrt(2.0));
        dmax = std::max(dmax, std::fabs(cdf - (double)(i + 1) / sub.size()));
    }
    EXPECT_LT(dmax, 0.005);
    // Scaling.
    std::vector<float> w(100);
    gauss_pool_read_scaled(p, w.data(), 100, 0.0f);
    for (float x : w)
        EXPECT_EQ(x, 0.0f);
    gauss_pool_free(p);
}

// Values and their squares at lags 1 .. 8 (the length of the index groups a
// round moves together) over four pool lifetimes: every normalised
// autocorrelation within 4.5 / sqrt(n) of zero, and the Ljung-Box statistic
// of the eight lags against chi-square with 8 degrees of freedom. The sums of
// whole pools spread like sums of independent values (a pool's mean does not
// keep the spread of its first fill).
TEST(GaussPool, NeighboursUncorrelated)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 not available");
    char dir[] = "/tmp/gauss_pool_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const int n = 1 << 20, n_seeds = 4;
    {
        std::ofstream f(d + "/v.bin", std::ios::binary);
        std::vector<float> v(n);
        for (int seed = 1; seed <= n_seeds; seed++) {
            GaussPool *p = gauss_pool_new(seed);
            ASSERT_NE(p, nullptr);
            gauss_pool_read_scaled(p, v.data(), n, 1.0f);
            f.write(reinterpret_cast<const char *>(v.data()), sizeof(float) * n);
            gauss_pool_free(p);
        }
    }
    std::ofstream(d + "/check.py") << R"PY(
import sys
try:
    import numpy as np, scipy.stats as st
except ImportError:
    print('skip 1')
    raise SystemExit
n, seeds = int(sys.argv[2]), int(sys.argv[3])
a = np.fromfile(sys.argv[1] + '/v.bin', dtype=np.float32).astype(np.float64).reshape(seeds, n)
worst, p_min, spread = 0.0, 1.0, 0.0
for v in a:
    # Sums of the 1023 values of each pool: variance 1023 for independent values.
    sums = v[:v.size // 1023 * 1023].reshape(-1, 1023).sum(axis=1)
    spread = max(spread, abs(sums.var() / 1023 - 1))
    for x in (v - v.mean(), v * v - np.mean(v * v)):
        rho = np.array([np.dot(x[k:], x[:-k]) for k in range(1, 9)]) / np.dot(x, x)
        worst = max(worst, np.max(np.abs(rho)) * np.sqrt(n))
        q = n * (n + 2) * np.sum(rho ** 2 / (n - np.arange(1, 9)))
        p_min = min(p_min, st.chi2.sf(q, 8))
print('worst', worst)
print('pmin', p_min)
print('spread', spread)
)PY";
    std::string cmd = "/usr/bin/python3 " + d + "/check.py " + d + " " + std::to_string(n) + " " +
                      std::to_string(n_seeds) + " 2>&1";
    FILE *pp = popen(cmd.c_str(), "r");
    ASSERT_NE(pp, nullptr);
    double worst = -1, p_min = -1, spread = -1, skip = 0;
    char line[256], name[64];
    double val;
    while (fgets(line, sizeof line, pp)) {
        if (sscanf(line, "%63s %lf", name, &val) != 2)
            ADD_FAILURE() << "python: " << line;
        else if (std::string(name) == "worst")
            worst = val;
        else if (std::string(name) == "pmin")
            p_min = val;
        else if (std::string(name) == "spread")
            spread = val;
        else if (std::string(name) == "skip")
            skip = 1;
    }
    pclose(pp);
    (void)!system(("rm -rf '" + d + "'").c_str());
    if (skip)
        NORVEX_SKIP("numpy or scipy not available");
    ASSERT_GE(worst, 0.0);
    EXPECT_LT(worst, 4.5);  // largest |autocorrelation| in units of 1 / sqrt(n)
    EXPECT_GT(p_min, 1e-5); // Ljung-Box over lags 1 .. 8
    EXPECT_GE(spread, 0.0);
    EXPECT_LT(spread, 0.25); // pool sums: variance / 1023 within 1 +- 0.25 (1025 pools)
}

} // namespace
