// Wallace noise pool: round bookkeeping, the periodic fresh pool replayed
// with an independent generator of the same seed, and the distribution of
// the values (moments, tails, Kolmogorov-Smirnov distance to the normal).
#include "razovi/gauss_pool.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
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

} // namespace
