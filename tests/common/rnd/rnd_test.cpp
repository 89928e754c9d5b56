// SFMT-19937 against its published outputs and an independent 128-bit
// formulation (python), byte fills and seeding, and the normal samples
// against their moments and a Kolmogorov-Smirnov test (scipy).
#include "common/rnd.h"

#include "test_util.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <math.h>
#include <memory>
#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using RndPtr = std::unique_ptr<RndState, decltype(&rnd_end)>;

RndPtr
make(uint32_t seed)
{
    return RndPtr(rnd_init(seed), &rnd_end);
}

constexpr const char *kPython = "/usr/bin/python3";

// Runs a python command and returns its standard output.
bool
run_python(const std::string &args, std::string &out)
{
    if (access(kPython, X_OK) != 0)
        return false;
    std::string cmd = std::string(kPython) + " " + args;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0;
}

TEST(Rnd, PublishedOutputsForSeed1234)
{
    // First outputs of the published SFMT-19937 after its 32-bit seed
    // initialisation with 1234.
    const uint32_t expected[] = {3440181298u, 1564997079u, 1510669302u, 2930277156u, 1452439940u,
                                 3796268453u, 423124208u,  2143818589u, 3827219408u, 2987036003u};
    RndPtr r = make(1234);
    ASSERT_TRUE(r);
    for (uint32_t e : expected)
        EXPECT_EQ(rnd_next_u32(r.get()), e);
}

class RndReference : public ::testing::TestWithParam<uint32_t>
{
};

TEST_P(RndReference, MatchesDefinition)
{
    const uint32_t seed = GetParam();
    const int count = 3 * RND_STATE_WORDS + 100; // several regenerations
    std::string out;
    if (!run_python(std::string(NORVEX_SOURCE_DIR) + "/tests/common/rnd/sfmt_ref.py " +
                            std::to_string(seed) + " " + std::to_string(count),
                    out))
        NORVEX_SKIP("python3 reference not available");
    RndPtr r = make(seed);
    const char *p = out.c_str();
    for (int i = 0; i < count; i++) {
        char *end;
        unsigned long v = strtoul(p, &end, 10);
        ASSERT_NE(end, p) << "reference output too short";
        p = end;
        ASSERT_EQ(rnd_next_u32(r.get()), (uint32_t)v) << "seed " << seed << " output " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RndReference, ::testing::Values(1u, 4357u, 0xffffffffu));

TEST(Rnd, VectorRegenerationMatchesScalar)
{
    RndPtr a = make(77), b = make(77);
    for (int round = 0; round < 50; round++) {
        rnd_regenerate(a.get());
        rnd_regenerate_ref(b.get());
        ASSERT_EQ(memcmp(a->state, b->state, sizeof(a->state)), 0) << round;
    }
}

TEST(Rnd, SeedZeroUsesRandomDevice)
{
    RndPtr a = make(0), b = make(0);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    int same = 0;
    for (int i = 0; i < 64; i++)
        same += rnd_next_u32(a.get()) == rnd_next_u32(b.get());
    EXPECT_LT(same, 4);
}

TEST(Rnd, SeedFromBytes)
{
    uint8_t bytes[256];
    for (int i = 0; i < 256; i++)
        bytes[i] = (uint8_t)(i * 37 + 11);
    RndPtr r(rnd_init_bytes(bytes, sizeof(bytes)), &rnd_end);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index, RND_STATE_WORDS);
    // Big-endian words; word 0 may have had its lowest bit flipped by the
    // period certification.
    EXPECT_EQ(r->state[0] | 1, 0x0b30557bu);
    EXPECT_EQ(r->state[1], 0x9fc4e90eu);
    for (int i = 1; i < 64; i++) {
        uint32_t w = (uint32_t)bytes[4 * i] << 24 | bytes[4 * i + 1] << 16 | bytes[4 * i + 2] << 8 |
                     bytes[4 * i + 3];
        ASSERT_EQ(r->state[i], w) << i;
    }
    for (int i = 64; i < RND_STATE_WORDS; i++)
        ASSERT_EQ(r->state[i],
                  (uint32_t)i + 1812433253u * (r->state[i - 1] ^ (r->state[i - 1] >> 30)))
                << i;

    // A short tail fills the top bytes of one more word.
    const uint8_t five[5] = {1, 2, 3, 4, 0xab};
    RndPtr s(rnd_init_bytes(five, 5), &rnd_end);
    EXPECT_EQ(s->state[0] | 1, 0x01020305u);
    EXPECT_EQ(s->state[1], 0xab000000u);
    EXPECT_EQ(s->state[2], 2u + 1812433253u * (0xab000000u ^ (0xab000000u >> 30)));
}

TEST(Rnd, PeriodCertificationFixesParity)
{
    // The parity of (word 0 & 1) ^ (word 3 & 0x13c9e684) must be odd after
    // seeding, for any input.
    for (uint32_t seed = 1; seed < 200; seed++) {
        RndPtr r = make(seed);
        uint32_t inner = (r->state[0] & 1) ^ (r->state[3] & 0x13c9e684u);
        EXPECT_EQ(__builtin_popcount(inner) & 1, 1) << seed;
    }
    uint8_t zeros[16] = {};
    RndPtr z(rnd_init_bytes(zeros, sizeof(zeros)), &rnd_end);
    EXPECT_EQ(z->state[0], 1u); // flipped
}

TEST(Rnd, FillU32TakesMostSignificantBytesFirst)
{
    RndPtr a = make(99), b = make(99);
    uint8_t buf[7];
    rnd_fill_u32(a.get(), buf, 6);
    uint32_t v0 = rnd_next_u32(b.get()), v1 = rnd_next_u32(b.get());
    const uint8_t expected[6] = {(uint8_t)(v0 >> 24), (uint8_t)(v0 >> 16), (uint8_t)(v0 >> 8),
                                 (uint8_t)v0,         (uint8_t)(v1 >> 24), (uint8_t)(v1 >> 16)};
    EXPECT_EQ(memcmp(buf, expected, 6), 0);
    EXPECT_EQ(rnd_next_u32(a.get()), rnd_next_u32(b.get())); // exactly two values used
    rnd_fill_u32(a.get(), buf, 0);
    EXPECT_EQ(rnd_next_u32(a.get()), rnd_next_u32(b.get()));
}

TEST(Rnd, FastExp)
{
    EXPECT_EQ(fast_expf(0.0f), 1.0f);
    EXPECT_NEAR(fast_expf(-1.0f) / expf(-1.0f), 1.0, 2e-6);
    double worst = 0;
    for (float x = -60.0f; x <= 0.0f; x += 0.001f)
        worst = fmax(worst, fabs(fast_expf(x) / exp((double)x) - 1.0));
    EXPECT_LT(worst, 6e-6);
}

TEST(Rnd, GaussianMoments)
{
    const size_t n = 1000000;
    std::vector<float> v(n);
    RndPtr r = make(2024);
    rnd_fill_gaussian(r.get(), v.data(), n);
    double sum = 0, sum2 = 0, sum4 = 0;
    size_t tail = 0;
    for (float x : v) {
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sum2 += (double)x * x;
        sum4 += (double)x * x * x * x;
        tail += fabsf(x) > 3.85303800732f;
    }
    const double mean = sum / n, var = sum2 / n - mean * mean;
    EXPECT_NEAR(mean, 0.0, 5.0 / sqrt((double)n));
    EXPECT_NEAR(var, 1.0, 5.0 * sqrt(2.0 / n));
    EXPECT_NEAR(sum4 / n, 3.0, 0.05); // kurtosis of the normal law
    // P(|X| > r) = 1.17e-4: 117 expected, standard deviation about 11.
    EXPECT_GT(tail, 60u);
    EXPECT_LT(tail, 180u);
}

TEST(Rnd, GaussianHistogramAndTail)
{
    // 4 million samples: a chi-square test of |x| in bins of 0.05 up to 4,
    // which sees the top box and the wedges of the ziggurat, and the samples
    // beyond the tail start r, which must follow the normal tail.
    const size_t n = 4000000;
    const double r = 3.85303800732, width = 0.05;
    const int bins = 80;
    std::vector<float> v(n);
    RndPtr g = make(31337);
    rnd_fill_gaussian(g.get(), v.data(), n);
    std::vector<double> count(bins + 1, 0.0);
    std::vector<double> tail;
    for (float x : v) {
        double a = fabs((double)x);
        count[std::min(bins, (int)(a / width))]++;
        if (a > r)
            tail.push_back(a);
    }
    double chi2 = 0;
    for (int b = 0; b <= bins; b++) {
        double lo = b * width, hi = b < bins ? (b + 1) * width : INFINITY;
        double p = erfc(lo / sqrt(2.0)) - (std::isinf(hi) ? 0.0 : erfc(hi / sqrt(2.0)));
        double e = p * n;
        chi2 += (count[b] - e) * (count[b] - e) / e;
    }
    // 80 degrees of freedom: mean 80, standard deviation 12.6.
    EXPECT_LT(chi2, 150.0);

    // Kolmogorov-Smirnov distance of the tail against P(|X| <= t | |X| > r).
    ASSERT_GT(tail.size(), 300u);
    std::sort(tail.begin(), tail.end());
    const double sr = erfc(r / sqrt(2.0));
    double d = 0;
    for (size_t i = 0; i < tail.size(); i++) {
        double cdf = 1.0 - erfc(tail[i] / sqrt(2.0)) / sr;
        d = std::max({d, fabs(cdf - (double)i / tail.size()),
                      fabs(cdf - (double)(i + 1) / tail.size())});
    }
    // Critical value at the 0.1 % level: 1.95 / sqrt(m).
    EXPECT_LT(d, 1.95 / sqrt((double)tail.size()));
}

TEST(Rnd, GaussianKolmogorovSmirnov)
{
    const size_t n = 200000;
    std::vector<float> v(n);
    RndPtr r = make(7);
    rnd_fill_gaussian(r.get(), v.data(), n);
    char path[] = "/tmp/norvex_gauss_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, v.data(), n * sizeof(float)), (ssize_t)(n * sizeof(float)));
    close(fd);
    std::string out;
    bool ok = run_python(std::string("-c \"import numpy, scipy.stats; "
                                     "x = numpy.fromfile('") +
                                 path +
                                 "', dtype=numpy.float32).astype(float); "
                                 "print(scipy.stats.kstest(x, 'norm').pvalue); "
                                 "print(scipy.stats.kstest(abs(x[abs(x) > 2.5]), "
                                 "lambda t: (scipy.stats.norm.cdf(t) - scipy.stats.norm.cdf(2.5)) "
                                 "/ scipy.stats.norm.sf(2.5)).pvalue)\" 2>/dev/null",
                         out);
    unlink(path);
    if (!ok)
        NORVEX_SKIP("python3 with numpy and scipy not available");
    double p_all = 0, p_tail = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%lf %lf", &p_all, &p_tail), 2) << out;
    EXPECT_GT(p_all, 1e-3) << "whole distribution";
    EXPECT_GT(p_tail, 1e-3) << "beyond 2.5";
}

} // namespace
