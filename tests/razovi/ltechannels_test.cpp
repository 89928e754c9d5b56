// Channel models: named profiles against the 3GPP tables, correlation
// factors against numpy, explicit paths and configuration errors.

#include "razovi/ltechannels.h"

#include "common/json_parse.h"
#include "libcutils/alloc.h"

#include "test_util.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using cd = std::complex<double>;

struct Parsed {
    JSONParseContext *ctx = nullptr;
    JSONValue *v = nullptr;
    ChanPath *paths = nullptr;
    int n = -1;
    std::string error;
    Parsed(const char *text, int n_tx, int n_rx, int rate, int max_paths, int fd = 0)
    {
        ctx = json_parse_ctx_new(1);
        v = json_parse_string(ctx, text);
        EXPECT_NE(v, nullptr) << text;
        if (!v)
            return;
        n = chan_paths_parse_checked(&paths, v, n_tx, n_rx, rate, max_paths, fd);
        if (n < 0)
            error = json_parse_ctx_get_error(ctx) ? json_parse_ctx_get_error(ctx) : "";
    }
    ~Parsed()
    {
        chan_paths_free(paths, n);
        json_free(v);
        json_parse_ctx_free(ctx);
    }
};

// Tap tables hand-typed from TS 36.101 Annex B.2.1 (EPA/EVA/ETU), Table
// B.4-1 style MBSFN profile and TS 38.101-4 Annex B.2.1 (TDLA30, TDLB100,
// TDLC300): delays in ns, relative powers in dB.
struct FixedCase {
    const char *name;
    std::vector<double> delay;
    std::vector<double> db;
};

const FixedCase fixed_cases[] = {
        {"epa", {0, 30, 70, 90, 110, 190, 410}, {0.0, -1.0, -2.0, -3.0, -8.0, -17.2, -20.8}},
        {"eva",
         {0, 30, 150, 310, 370, 710, 1090, 1730, 2510},
         {0.0, -1.5, -1.4, -3.6, -0.6, -9.1, -7.0, -12.0, -16.9}},
        {"etu",
         {0, 50, 120, 200, 230, 500, 1600, 2300, 5000},
         {-1.0, -1.0, -1.0, 0.0, 0.0, 0.0, -3.0, -5.0, -7.0}},
        {"mbsfn",
         {0, 30, 150, 310, 370, 1090, 12490, 12520, 12640, 12800, 12860, 13580, 27490, 27520, 27640,
          27800, 27860, 28580},
         {0, -1.5, -1.4, -3.6, -0.6, -7.0, -10.0, -11.5, -11.4, -13.6, -10.6, -17.0, -20.0, -21.5,
          -21.4, -23.6, -20.6, -27.0}},
        {"tdla30",
         {0, 10, 15, 20, 25, 50, 65, 75, 105, 135, 150, 290},
         {-15.5, 0.0, -5.1, -5.1, -9.6, -8.2, -13.1, -11.5, -11.0, -16.2, -16.6, -26.2}},
        {"tdlb100",
         {0, 10, 20, 30, 35, 45, 55, 120, 170, 245, 330, 480},
         {0.0, -2.2, -0.6, -0.6, -0.3, -1.2, -5.9, -2.2, -0.8, -6.3, -7.5, -7.1}},
        {"tdlc300",
         {0, 65, 70, 190, 195, 200, 240, 325, 520, 1045, 1510, 2595},
         {-6.9, 0.0, -7.7, -2.5, -2.4, -9.9, -8.0, -6.6, -7.1, -13.0, -14.2, -16.0}},
};

class FixedProfile : public testing::TestWithParam<FixedCase>
{
};

TEST_P(FixedProfile, FrequencyDomainKeepsEveryTap)
{
    const FixedCase &c = GetParam();
    std::string cfg = std::string("{type: \"") + c.name + "\", freq_doppler: 70}";
    Parsed p(cfg.c_str(), 2, 2, 1000000000, 2147483647, 1);
    ASSERT_EQ(p.n, (int)c.delay.size()) << p.error;
    double sum = 0;
    for (double d : c.db)
        sum += std::pow(10, d / 10);
    for (int i = 0; i < p.n; i++) {
        EXPECT_EQ(p.paths[i].type, CHAN_PATH_RAYLEIGH);
        EXPECT_EQ(p.paths[i].delay, (int)c.delay[i]) << i;
        EXPECT_NEAR(p.paths[i].gain, std::sqrt(std::pow(10, c.db[i] / 10) / sum), 1e-6) << i;
        EXPECT_FLOAT_EQ(p.paths[i].doppler * 1e9f, 70.0f);
        // "low" correlation: the identity factor.
        for (int a = 0; a < 4; a++)
            for (int b = 0; b < 4; b++)
                EXPECT_EQ(p.paths[i].correlation[a * 4 + b].re, a == b ? 1.0f : 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Standard, FixedProfile, testing::ValuesIn(fixed_cases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(ChanModels, EpaAtSampleRateMergesAndLimits)
{
    {
        Parsed p("{type: \"epa\", freq_doppler: 5}", 1, 1, 30720000, 6);
        ASSERT_EQ(p.n, 6);
        const int want[] = {0, 1, 2, 3, 6, 13};
        double s = 0;
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(p.paths[i].delay, want[i]);
            s += p.paths[i].gain * p.paths[i].gain;
        }
        EXPECT_NEAR(s, 1.0, 1e-6);
        // the 90 and 110 ns taps share sample 3: -3 dB plus -8 dB
        double tot = 1 + std::pow(10, -0.1) + std::pow(10, -0.2) + std::pow(10, -0.3) +
                     std::pow(10, -0.8) + std::pow(10, -1.72) + std::pow(10, -2.08);
        EXPECT_NEAR(p.paths[3].gain * p.paths[3].gain,
                    (std::pow(10, -0.3) + std::pow(10, -0.8)) / tot, 1e-6);
    }
    {
        // A limit of 4 drops the two weakest taps.
        Parsed p("{type: \"epa\", freq_doppler: 5, max_paths: 4}", 1, 1, 30720000, 6);
        ASSERT_EQ(p.n, 4);
        EXPECT_EQ(p.paths[3].delay, 3);
    }
}

// TR 38.901 Tables 7.7.2-1..3 reduced to at most 12 taps on a 5 ns grid:
// the reduction keeps the first and the last delay and the total power.
TEST(ChanModels, ScaledProfilesReduceToTwelveTaps)
{
    struct {
        const char *m;
        double last; // largest normalised delay of the table
    } cases[] = {{"tdla", 9.6586}, {"tdlb", 4.7834}, {"tdlc", 8.6523}};
    for (auto &c : cases) {
        std::string cfg =
                std::string("{type: \"") + c.m + "\", freq_doppler: 10, delay_spread: 300}";
        Parsed p(cfg.c_str(), 2, 2, 1000000000, 2147483647, 1);
        ASSERT_EQ(p.n, 12) << p.error;
        EXPECT_EQ(p.paths[0].delay, 0);
        EXPECT_EQ(p.paths[11].delay, (int)std::lround(c.last * 300 / 5) * 5) << c.m;
        double s = 0;
        for (int i = 0; i < p.n; i++) {
            s += p.paths[i].gain * p.paths[i].gain;
            EXPECT_EQ(p.paths[i].delay % 5, 0);
            if (i) {
                EXPECT_GT(p.paths[i].delay, p.paths[i - 1].delay);
            }
        }
        EXPECT_NEAR(s, 1, 1e-5);
    }
    Parsed one("{type: \"tdla\", freq_doppler: 10, delay_spread: 100, max_paths: 1}", 1, 1,
               30720000, 6);
    EXPECT_EQ(one.n, 2);
}

// K-factors of TR 38.901 Tables 7.7.2-4 and 7.7.2-5: the line-of-sight
// power over the first Rayleigh tap's, 13.3 dB and 22 dB.
TEST(ChanModels, LineOfSightProfiles)
{
    struct {
        const char *m;
        double k_db;
    } cases[] = {{"tdld", 13.3}, {"tdle", 22.0}};
    for (auto &c : cases) {
        std::string cfg = std::string("{type: \"") + c.m +
                          "\", freq_doppler: 100, delay_spread: 1000, delay: 1000}";
        Parsed p(cfg.c_str(), 2, 2, 1000000000, 2147483647, 1);
        ASSERT_GE(p.n, 3) << p.error;
        EXPECT_EQ(p.paths[0].type, CHAN_PATH_CONSTANT);
        EXPECT_EQ(p.paths[0].delay, 0);
        EXPECT_NEAR(p.paths[0].freq_shift * 1e9, 70.0, 1e-3);
        double nlos = p.paths[1].gain * p.paths[1].gain;
        EXPECT_EQ(p.paths[1].delay, 1000);
        for (int i = 1; i < p.n; i++)
            EXPECT_GE(p.paths[i].delay, 1000);
        double los = 2.0 * p.paths[0].gain * p.paths[0].gain; // per receive antenna: n_tx links
        EXPECT_NEAR(10 * std::log10(los / nlos), c.k_db, 0.1) << c.m;
        // 2 x 2 line-of-sight matrix: [[1, j], [1, -j]]
        const CFloat *m = p.paths[0].matrix;
        EXPECT_EQ(m[0].re, 1);
        EXPECT_EQ(m[1].im, 1);
        EXPECT_EQ(m[2].re, 1);
        EXPECT_EQ(m[3].im, -1);
    }
}

TEST(ChanModels, AwgnAndStaticMatrices)
{
    Parsed a("{type: \"awgn\"}", 2, 4, 30720000, 6);
    ASSERT_EQ(a.n, 1);
    for (int r = 0; r < 4; r++)
        for (int t = 0; t < 2; t++)
            EXPECT_EQ(a.paths[0].matrix[r * 2 + t].re, (r % 2 == t) ? 1.0f : 0.0f);
    Parsed s("{type: \"static\", delay: 100}", 2, 2, 30720000, 6);
    ASSERT_EQ(s.n, 1);
    EXPECT_EQ(s.paths[0].delay, 3);
    const CFloat *m = s.paths[0].matrix;
    EXPECT_TRUE(m[0].re == 1 && m[1].im == 1 && m[2].re == 1 && m[3].im == -1);
    // 8 x 4 from the table, row 2 "+++-"
    Parsed s8("{type: \"static\"}", 4, 8, 30720000, 6);
    ASSERT_EQ(s8.n, 1);
    const CFloat *m8 = s8.paths[0].matrix + 2 * 4;
    EXPECT_TRUE(m8[0].re == 1 && m8[1].re == 1 && m8[2].im == 1 && m8[3].im == -1);
    // 3 x 3 by rule
    Parsed s3("{type: \"static\"}", 3, 3, 30720000, 6);
    CFloat ref[9];
    los_channel_matrix(ref, 3, 3);
    for (int i = 0; i < 9; i++)
        EXPECT_TRUE(s3.paths[0].matrix[i].re == ref[i].re && s3.paths[0].matrix[i].im == ref[i].im);
}

TEST(ChanModels, ExplicitPaths)
{
    Parsed p("{mimo_correlation: \"medium\", paths: ["
             "{type: \"constant\", delay: 65.1, gain: -6, freq_shift: 100,"
             " channel_matrix: [[1, 2*I], [3, 4]]},"
             "{type: \"rayleigh\", delay: 0, gain: 0, freq_doppler: 300},"
             "{type: \"rayleigh_gauss\", delay: 10, gain: 0, freq_doppler: 30,"
             " mimo_correlation: \"low\"}]}",
             2, 2, 30720000, 6);
    ASSERT_EQ(p.n, 3) << p.error;
    EXPECT_EQ(p.paths[0].delay, 2);
    EXPECT_NEAR(p.paths[0].gain, std::pow(10, -6 / 20.0), 1e-6);
    EXPECT_NEAR(p.paths[0].freq_shift * 30720000.0, 100, 1e-3);
    EXPECT_EQ(p.paths[0].matrix[1].im, 2);
    EXPECT_EQ(p.paths[0].matrix[2].re, 3);
    CFloat *med = gen_mimo_correlation_cross_pol(2, 2, MIMO_CORR_MEDIUM);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(p.paths[1].correlation[i].re, med[i].re);
    tvk_free(med);
    EXPECT_EQ(p.paths[2].type, CHAN_PATH_RAYLEIGH_GAUSS);
    EXPECT_EQ(p.paths[2].correlation[1 * 4 + 0].re, 0);
}

struct ErrorCase {
    const char *name;
    const char *cfg;
    int fd;
    const char *msg;
};

const ErrorCase error_cases[] = {
        {"unknown_model", "{type: \"nope\"}", 0, "expected values are"},
        {"no_doppler", "{type: \"epa\"}", 0, "freq_doppler"},
        {"no_delay_spread", "{type: \"tdla\", freq_doppler: 1}", 0, "delay_spread"},
        {"bad_matrix_shape",
         "{paths: [{type: \"constant\", delay: 0, gain: 0, channel_matrix: [[1, 2]]}]}", 0,
         "expecting a matrix of 2x2"},
        {"negative_delay",
         "{paths: [{type: \"constant\", delay: -100, gain: 0, channel_matrix: [[1,0],[0,1]]}]}", 0,
         "invalid delay"},
        {"gauss_in_fcsim",
         "{paths: [{type: \"rayleigh_gauss\", delay: 0, gain: 0, freq_doppler: 5}]}", 1,
         "rayleigh_gauss path is not supported"},
        {"not_positive",
         "{type: \"epa\", freq_doppler: 5, mimo_correlation: [[1,0,0,0],[2,1,0,0],[0,0,1,0],"
         "[0,0,0,1]]}",
         0, "Hermitian positive"},
        {"singular",
         "{type: \"epa\", freq_doppler: 5, mimo_correlation: [[1,0,0,0],[1,1,0,0],[0,0,1,0],"
         "[0,0,0,1]]}",
         0, "Hermitian positive"},
        {"cross_pol_odd", "{type: \"epa\", freq_doppler: 5, mimo_correlation: \"cross_pol_high\"}",
         2, "cross-polarised"},
        {"bad_path_type", "{paths: [{type: \"ricean\", delay: 0, gain: 0}]}", 0, "expected values"},
};

class ChanModelError : public testing::TestWithParam<ErrorCase>
{
};

TEST_P(ChanModelError, Rejected)
{
    const ErrorCase &c = GetParam();
    // "cross_pol_odd" uses 3 receive antennas; the others 2 x 2.
    int n_rx = c.fd == 2 ? 3 : 2;
    Parsed p(c.cfg, 2, n_rx, 30720000, 6, c.fd == 1);
    EXPECT_EQ(p.n, -1);
    EXPECT_EQ(p.paths, nullptr);
    EXPECT_NE(p.error.find(c.msg), std::string::npos) << p.error;
}

INSTANTIATE_TEST_SUITE_P(Config, ChanModelError, testing::ValuesIn(error_cases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(ChanModelsDeath, FatalFormExits)
{
    EXPECT_EXIT(
            {
                JSONParseContext *ctx = json_parse_ctx_new(1);
                JSONValue *v = json_parse_string(ctx, "{type: \"epa\"}");
                ChanPath *p;
                chan_paths_parse(&p, v, 1, 1, 1000000, 6, 0);
            },
            testing::ExitedWithCode(10), "freq_doppler");
}

// Correlation matrices of TS 36.101 B.2.3 computed by numpy: R with the
// regularisation and 4-decimal rounding, and its Cholesky factor.
const char kCorrPy[] = R"PY(
import numpy as np, sys
def E(n, a):
    if n == 1: return np.ones((1, 1))
    e = {2: {1: 1.0}, 4: {1: 1/9, 2: 4/9, 3: 1.0}}
    m = np.eye(n)
    for i in range(n):
        for j in range(n):
            d = abs(i - j)
            if d: m[i, j] = a ** (e[n][d] if n in e else d / (n - 1))
    return m
def rnd(x): return np.sign(x) * np.floor(np.abs(x) * 1e4 + 0.5) / 1e4
def gamma4(g, nt, nr):
    if nt < nr: return np.array([[1,-g,0,0],[-g,1,0,0],[0,0,1,g],[0,0,g,1]])
    return np.array([[1,0,-g,0],[0,1,0,g],[-g,0,1,0],[0,g,0,1]])
for nt, nr, kind in [(2,2,1),(2,2,2),(4,4,1),(4,4,2),(4,2,2),(2,4,1),(1,2,2),(2,2,3),(2,4,4),(4,4,4),(1,4,3)]:
    a = 0.0
    if kind == 1:
        R = np.kron(E(nt, 0.3), E(nr, 0.9)); a = 0.00012 if (nt, nr) == (4, 4) else 0
    elif kind == 2:
        R = np.kron(E(nt, 0.9), E(nr, 0.9))
        a = {(4, 2): 0.0001, (4, 4): 0.00012}.get((nt, nr), 0)
    else:
        al, be, ga = (0.3, 0.6, 0.2) if kind == 3 else (0.9, 0.9, 0.3)
        if nt == 1:
            R = np.kron(np.array([[1, -ga], [-ga, 1]]), E(nr // 2, be))
        else:
            R0 = np.kron(np.kron(E(nt // 2, al), gamma4(ga, nt, nr)), E(nr // 2, be))
            h = (nt + 1) // 2
            p = [r + nr * (2 * k if k < h else 2 * (k - h) + 1) for k in range(nt) for r in range(nr)]
            R = R0[np.ix_(p, p)]
    R0, I = R, np.eye(len(R))
    R, k = rnd((R0 + a * I) / (1 + a)), 0
    while True:
        try:
            L = np.linalg.cholesky(R); break
        except np.linalg.LinAlgError:
            k += 1; R = (R0 + 0.0001 * k * I) / (1 + 0.0001 * k)
    print(nt, nr, kind, " ".join("%.9g" % x for x in R.flatten()), " ".join("%.9g" % x for x in L.flatten()))
)PY";

TEST(ChanModels, CorrelationFactorsMatchNumpy)
{
    FILE *f = std::fopen("/usr/bin/python3", "r");
    if (!f)
        NORVEX_SKIP("no /usr/bin/python3");
    std::fclose(f);
    std::string cmd = "/usr/bin/python3 -c '" + std::string(kCorrPy) + "' 2>&1";
    FILE *pp = popen(cmd.c_str(), "r");
    ASSERT_NE(pp, nullptr);
    int cases = 0, nt, nr, kind;
    while (std::fscanf(pp, "%d %d %d", &nt, &nr, &kind) == 3) {
        int n = nt * nr;
        std::vector<double> R(n * n), L(n * n);
        for (auto &x : R)
            ASSERT_EQ(std::fscanf(pp, "%lf", &x), 1);
        for (auto &x : L)
            ASSERT_EQ(std::fscanf(pp, "%lf", &x), 1);
        CFloat *l = gen_mimo_correlation_cross_pol(nt, nr, kind);
        ASSERT_NE(l, nullptr);
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < n; j++) {
                EXPECT_NEAR(l[i * n + j].re, L[i * n + j], 2e-5)
                        << nt << "x" << nr << " kind " << kind << " at " << i << "," << j;
                EXPECT_EQ(l[i * n + j].im, 0.0f);
                cd s = 0;
                for (int k = 0; k < n; k++)
                    s += cd(l[i * n + k].re, l[i * n + k].im) *
                         std::conj(cd(l[j * n + k].re, l[j * n + k].im));
                EXPECT_NEAR(s.real(), R[i * n + j], 2e-5);
            }
        }
        tvk_free(l);
        cases++;
    }
    int st = pclose(pp);
    if (cases == 0 && st != 0)
        NORVEX_SKIP("numpy not available");
    EXPECT_EQ(cases, 11);
}

TEST(ChanModels, CholeskyOfAComplexMatrix)
{
    // Hermitian positive definite with complex off-diagonal entries.
    CFloat r[9] = {{4, 0}, {1, -1}, {0, 2}, {1, 1}, {3, 0}, {0, 0}, {0, -2}, {0, 0}, {5, 0}};
    CFloat l[9];
    ASSERT_EQ(chan_cholesky(l, r, 3), 0);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            cd s = 0;
            for (int k = 0; k < 3; k++)
                s += cd(l[i * 3 + k].re, l[i * 3 + k].im) *
                     std::conj(cd(l[j * 3 + k].re, l[j * 3 + k].im));
            EXPECT_NEAR(std::abs(s - cd(r[i * 3 + j].re, r[i * 3 + j].im)), 0, 1e-5);
        }
}

TEST(ChanModels, FastLog2IsTheChord)
{
    for (float x : {1.0f, 2.0f, 0.5f, 1.0625f, 1e-3f, 12345.0f})
        EXPECT_NEAR(fast_log2(x), std::log2(x), 1e-6 + 3e-3);
    EXPECT_EQ(fast_log2(8.0f), 3.0f);
}

TEST(ChanModels, DumpPrintsRealisedDoppler)
{
    testing::internal::CaptureStdout();
    // 1.92 MHz, 5 Hz: the generator interpolates by 2 * round(0.2 / h / 2)
    Parsed p("{type: \"epa\", freq_doppler: 5, dump_paths: true}", 1, 1, 1920000, 6);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(p.n, 2);
    EXPECT_NE(out.find("PATH      DELAY  POWER            TYPE   FREQ"), std::string::npos) << out;
    long long m = std::llround(0.2 / (5.0 / 1920000));
    m = 2 * (m / 2);
    char want[64];
    std::snprintf(want, sizeof want, "rayleigh %6.0f", 0.2 * 1920000 / m);
    EXPECT_NE(out.find(want), std::string::npos) << out;
}

} // namespace
