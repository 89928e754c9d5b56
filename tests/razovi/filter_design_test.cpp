// Filter design against numpy.kaiser, scipy.signal.firwin and a numpy
// frequency-sampling design (data/gen_filter_refs.py), plus the rules of the
// Kaiser beta and the shape properties of the prototypes.
#include "razovi/filter_design.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct RefCase {
    std::string kind;
    std::vector<double> params;
    std::vector<double> values;
};

std::vector<RefCase>
load_refs()
{
    std::vector<RefCase> v;
    std::ifstream in(std::string(NORVEX_TEST_DATA_DIR) + "/filter_refs.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        RefCase c;
        ss >> c.kind;
        int np = c.kind == "kaiser" ? 2 : c.kind == "firwin" ? 3 : 4;
        for (int i = 0; i < np; i++) {
            double x;
            ss >> x;
            c.params.push_back(x);
        }
        double x;
        while (ss >> x)
            c.values.push_back(x);
        v.push_back(c);
    }
    return v;
}

TEST(KaiserBeta, Rule)
{
    EXPECT_EQ(kaiser_beta(20.9f), 0.0f);
    EXPECT_EQ(kaiser_beta(21.0f), 0.0f);
    EXPECT_NEAR(kaiser_beta(31.37f), 2.306704f, 2e-6);
    EXPECT_NEAR(kaiser_beta(49.99f), 4.532416f, 2e-6);
    EXPECT_NEAR(kaiser_beta(50.0f), 4.625600f, 2e-6);
    EXPECT_NEAR(kaiser_beta(57.64f), 5.481280f, 2e-6);
    EXPECT_GT(kaiser_beta(50.0f), kaiser_beta(49.99f) + 0.09f); // the step at 50 dB
}

TEST(FilterDesign, AgainstNumpyAndScipy)
{
    std::vector<RefCase> refs = load_refs();
    ASSERT_EQ(refs.size(), 14u) << "data/filter_refs.txt";
    for (const RefCase &c : refs) {
        int n = (int)c.params[0];
        ASSERT_EQ((int)c.values.size(), n);
        std::vector<float> h(n + 1, 42.0f);
        if (c.kind == "kaiser") {
            kaiser_window(h.data(), n, (float)c.params[1]);
        } else if (c.kind == "firwin") {
            design_lowpass_sinc(h.data(), n, (float)c.params[1], (float)c.params[2]);
        } else {
            ASSERT_EQ(design_root_raised_cosine(h.data(), n, (float)c.params[1], (float)c.params[2],
                                                (float)c.params[3]),
                      0);
        }
        double peak = 0;
        for (double v : c.values)
            peak = std::max(peak, std::fabs(v));
        for (int i = 0; i < n; i++)
            EXPECT_NEAR(h[i], c.values[i], 2e-5 * peak + 1e-7)
                    << c.kind << " n " << n << " i " << i;
        EXPECT_EQ(h[n], 42.0f) << "wrote past the end";
    }
}

TEST(FilterDesign, WindowEdgeCases)
{
    std::vector<float> w(9, -1.0f);
    kaiser_window(w.data(), 9, 0.0f);
    for (float v : w)
        EXPECT_FLOAT_EQ(v, 1.0f);
    float one = -1.0f;
    kaiser_window(&one, 1, 7.0f);
    EXPECT_EQ(one, 1.0f);
    float untouched = 3.0f;
    kaiser_window(&untouched, 0, 1.0f);
    kaiser_window(&untouched, -4, 1.0f);
    EXPECT_EQ(untouched, 3.0f);
    std::vector<float> odd(11);
    kaiser_window(odd.data(), 11, 6.0f);
    EXPECT_EQ(odd[5], 1.0f);
}

TEST(FilterDesign, SincUnitSumAndSymmetry)
{
    for (int n = 1; n <= 64; n++) {
        std::vector<float> h(n);
        design_lowpass_sinc(h.data(), n, 0.2f, 5.48128f);
        double s = std::accumulate(h.begin(), h.end(), 0.0);
        EXPECT_NEAR(s, 1.0, 1e-5) << n;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(h[i], h[n - 1 - i]) << n;
    }
}

TEST(FilterDesign, RootRaisedCosineShape)
{
    for (int n : {20, 21, 64, 65}) {
        std::vector<float> h(n);
        ASSERT_EQ(design_root_raised_cosine(h.data(), n, 0.125f, 0.25f, 5.0f), 0);
        int m = (n & 1) ? n : n - 1;
        if (!(n & 1)) {
            EXPECT_EQ(h[n - 1], 0.0f);
        }
        for (int i = 0; i < m; i++)
            EXPECT_NEAR(h[i], h[m - 1 - i], 1e-6) << n;
        EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-5);
    }
    // Freq sampling refuses a transform size the FFT cannot do, untouched h.
    std::vector<float> amp(6, 1.0f), h(5, 9.0f);
    EXPECT_EQ(design_freq_sampled(h.data(), 5, amp.data(), 11, 1.0f), -1);
    EXPECT_EQ(design_freq_sampled(h.data(), 5, amp.data(), 22, 1.0f), -1); // 11 is prime
    for (float v : h)
        EXPECT_EQ(v, 9.0f);
}

} // namespace
