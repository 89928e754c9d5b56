// MIMO link-quality metrics: post-MMSE SINR, single-layer SINR, EESM and the
// precoded received power, against their scalar versions, closed forms,
// numpy's exact EESM, and the floating-point control of the threads.
#include "kernels_ref.h"
#include "mimo_test_util.h"

#include "libcutils/job.h"

#include <cmath>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <stdio.h>

using namespace mimo_test;

namespace
{

class MimoMetricsTest : public ::testing::Test
{
  protected:
    MxcsrScope csr_;
};

using MimoMetricsDeathTest = MimoMetricsTest;

/// A channel of n_rows rows of @p count REs at @p stride, random entries.
struct Channel {
    int rows, count, stride;
    Guarded buf;
    Channel(int n_rows, int cnt, int offset)
        : rows(n_rows), count(cnt), stride(cnt + 3), buf(2 * (size_t)n_rows * (cnt + 3), offset)
    {
    }
    CFloat &at(int row, int i)
    {
        return buf.c()[(size_t)row * stride + i];
    }
    void fill_random(std::mt19937 &rng)
    {
        for (int r = 0; r < rows; r++)
            for (int i = 0; i < count; i++) {
                const cf v = crandn(rng);
                at(r, i) = CFloat{v.real(), v.imag()};
            }
    }
};

TEST_F(MimoMetricsTest, SinrKernelsMatchScalarVersions)
{
    std::mt19937 rng(31);
    for (int n_tx = 1; n_tx <= 8; n_tx++)
        for (int n_rx = 1; n_rx <= 8; n_rx++)
            for (int count : kernel_counts()) {
                SCOPED_TRACE(testing::Message()
                             << "n_tx " << n_tx << " n_rx " << n_rx << " count " << count);
                const int offset = (n_tx + n_rx + count) % 4;
                Channel h(n_rx * n_tx, count, offset);
                h.fill_random(rng);
                Guarded s((size_t)n_tx * h.stride, offset + 1), r((size_t)n_tx * h.stride, 2);
                mimo_compute_sinr(s.f(), h.buf.c(), h.stride, n_rx, n_tx, count, 0.1f);
                mimo_compute_sinr_ref(r.f(), h.buf.c(), h.stride, n_rx, n_tx, count, 0.1f);
                const int stride = h.stride;
                ASSERT_TRUE(s.untouched_except([&](ptrdiff_t k) { return k % stride < count; }));
                ASSERT_TRUE(r.untouched_except([&](ptrdiff_t k) { return k % stride < count; }));
                for (int t = 0; t < n_tx; t++)
                    for (int i = 0; i < count; i++) {
                        const float want = r.f()[(size_t)t * stride + i];
                        ASSERT_NEAR(s.f()[(size_t)t * stride + i], want, 1e-4f * (1 + want))
                                << t << " " << i;
                    }
            }
}

TEST_F(MimoMetricsTest, OneLayerIsCombiningWithGuard)
{
    std::mt19937 rng(32);
    const int count = 2 * lanes() + 1;
    for (int n_rx : {1, 2, 4, 8, 12}) {
        Channel h(n_rx, count, 1);
        h.fill_random(rng);
        for (float noise : {0.0f, 0.25f}) {
            std::vector<float> a((size_t)h.stride), b((size_t)h.stride);
            mimo_compute_sinr(a.data(), h.buf.c(), h.stride, n_rx, 1, count, noise);
            mimo_compute_sinr_1tx(b.data(), h.buf.c(), h.stride, n_rx, count, noise);
            for (int i = 0; i < count; i++) {
                ASSERT_EQ(a[i], b[i]);
                double p = 0;
                for (int r = 0; r < n_rx; r++)
                    p += (double)h.at(r, i).re * h.at(r, i).re +
                         (double)h.at(r, i).im * h.at(r, i).im;
                const double want = p / ((double)noise + 1e-8);
                ASSERT_NEAR(a[i], want, 1e-5 * want) << n_rx << " " << noise << " " << i;
            }
        }
    }
    // A zero channel without noise stays finite.
    Channel z(2, 3, 0);
    for (int r = 0; r < 2; r++)
        for (int i = 0; i < 3; i++)
            z.at(r, i) = CFloat{0, 0};
    float s[3];
    mimo_compute_sinr_1tx(s, z.buf.c(), z.stride, 2, 3, 0.0f);
    for (float v : s)
        EXPECT_EQ(v, 0.0f);
}

TEST_F(MimoMetricsTest, OrthogonalUnitLayersGiveOneOverNoise)
{
    // Columns of a scaled 4 x 4 DFT matrix: H^H H = I for any 2 to 4 of them.
    const float noise = 0.02f;
    const int count = lanes() + 3;
    for (int n_tx = 2; n_tx <= 4; n_tx++) {
        Channel h(4 * n_tx, count, 2);
        for (int r = 0; r < 4; r++)
            for (int t = 0; t < n_tx; t++)
                for (int i = 0; i < count; i++) {
                    const double ph = -2 * M_PI * r * t / 4;
                    h.at(r * n_tx + t, i) = CFloat{(float)(0.5 * cos(ph)), (float)(0.5 * sin(ph))};
                }
        std::vector<float> s((size_t)n_tx * h.stride);
        mimo_compute_sinr(s.data(), h.buf.c(), h.stride, 4, n_tx, count, noise);
        for (int t = 0; t < n_tx; t++)
            for (int i = 0; i < count; i++)
                ASSERT_NEAR(s[(size_t)t * h.stride + i], 1 / noise, 1e-4 / noise) << n_tx << t << i;
    }
}

TEST_F(MimoMetricsTest, SinrAndPowerTakeTheirScratchPerCall)
{
    std::mt19937 rng(33);
    for (int count : {0, 1, 257}) {
        Channel h(8 * 4, count, 0);
        h.fill_random(rng);
        std::vector<float> s((size_t)4 * h.stride);
        EXPECT_EQ(stack_depth_of([&] {
                      mimo_compute_sinr(s.data(), h.buf.c(), h.stride, 8, 4, count, 0.1f);
                  }),
                  cvec_blocks({8 * 4, 4 * 4, 4 * 4, 4 * 8, 4 * 4}))
                << count;
        const std::vector<CFloat> w(4 * 2, CFloat{0.5f, 0.0f});
        EXPECT_EQ(stack_depth_of([&] {
                      mimo_compute_precoded_power(h.buf.c(), h.stride, 8, 4, count, w.data(), 2);
                  }),
                  cvec_blocks({8 * 2, 8 * 4, 4 * 2}))
                << count;
        EXPECT_EQ(stack_depth_of([&] {
                      mimo_compute_sinr_1tx(s.data(), h.buf.c(), h.stride, 8, count, 0.1f);
                  }),
                  0u);
    }
}

TEST_F(MimoMetricsDeathTest, TooManyAntennasStop)
{
    std::vector<CFloat> h(16 * 9 * 9);
    std::vector<float> s(16 * 9);
    EXPECT_DEATH(mimo_compute_sinr(s.data(), h.data(), 16, 2, 9, 1, 0.1f),
                 "n_tx <= MAX_ANT && n_rx <= MAX_ANT");
    EXPECT_DEATH(mimo_compute_sinr(s.data(), h.data(), 16, 9, 2, 1, 0.1f),
                 "n_tx <= MAX_ANT && n_rx <= MAX_ANT");
}

/// The exact EESM in double precision.
double
eesm_exact(const std::vector<float> &s, double beta)
{
    double sum = 0;
    for (float v : s)
        sum += std::exp(-v / beta);
    return -beta * std::log(sum / (double)s.size());
}

TEST_F(MimoMetricsTest, EesmOfEqualSinrsIsThatSinr)
{
    for (float beta : {0.5f, 1.5f, 5.0f, 20.0f})
        for (float s : {0.0f, 0.01f, 0.3f, 1.0f, 4.0f, 15.0f, 60.0f}) {
            if (s > 80 * beta)
                continue;
            const std::vector<float> v(3 * 7, s);
            const float got = mimo_compute_eesm(v.data(), 7, 3, 7, beta);
            // The quadratic on the fraction: about 1e-3 relative on exp.
            EXPECT_NEAR(got, s, 2e-3f * beta) << "beta " << beta << " s " << s;
        }
}

TEST_F(MimoMetricsTest, EesmKernelMatchesScalarVersion)
{
    std::mt19937 rng(34);
    std::exponential_distribution<float> ex(0.2f);
    for (int n_layers = 1; n_layers <= 4; n_layers++)
        for (int count : kernel_counts()) {
            if (count == 0) {
                // An empty set: 0 / 0.
                const float one = 1.0f;
                EXPECT_TRUE(std::isnan(mimo_compute_eesm(&one, 1, n_layers, 0, 2.0f)));
                continue;
            }
            const int stride = count + 1, offset = count % 4;
            Guarded s((size_t)n_layers * stride, offset);
            for (int l = 0; l < n_layers; l++)
                for (int i = 0; i < count; i++)
                    s.f()[(size_t)l * stride + i] = ex(rng);
            for (float beta : {1.0f, 6.0f}) {
                const float k = mimo_compute_eesm(s.f(), stride, n_layers, count, beta);
                const float r = mimo_compute_eesm_ref(s.f(), stride, n_layers, count, beta);
                ASSERT_NEAR(k, r, 1e-5f * (1 + std::fabs(r))) << n_layers << " " << count;
            }
        }
}

// -beta ln(mean(exp(-s / beta))) with numpy in double precision over random
// SINR sets: the error of the approximated exponential is printed and bounded.
TEST_F(MimoMetricsTest, EesmAgreesWithNumpy)
{
    std::string why;
    const std::string script = numpy_script(why);
    if (script.empty())
        NORVEX_SKIP(why);
    std::mt19937 rng(35);
    std::lognormal_distribution<float> ln(1.0f, 1.5f);
    const float betas[] = {0.8f, 2.0f, 7.0f, 25.0f};
    const int n_layers = 2, count = 3 * lanes() + 5;
    TempDir dir;
    std::vector<std::vector<float>> sets;
    std::string cmd = "/usr/bin/python3 " + script + " eesm " + dir.path();
    for (size_t k = 0; k < std::size(betas); k++) {
        std::vector<float> s((size_t)n_layers * count);
        for (float &v : s)
            v = ln(rng);
        write_bin(dir.path() + "/s" + std::to_string(k) + ".f32", s);
        sets.push_back(s);
        char b[32];
        snprintf(b, sizeof(b), " %.9g", (double)betas[k]);
        cmd += b;
    }
    int st = 0;
    const auto out = norvex_test::lines_of(norvex_test::run_command(cmd, &st));
    ASSERT_EQ(st, 0);
    ASSERT_EQ(out.size(), std::size(betas));
    double worst = 0;
    for (size_t k = 0; k < std::size(betas); k++) {
        const float beta = betas[k];
        const double want = std::stod(out[k]);
        EXPECT_NEAR(want, eesm_exact(sets[k], beta), 1e-9 * (1 + want)); // the references agree
        const float got = mimo_compute_eesm(sets[k].data(), count, n_layers, count, beta);
        const double err = std::fabs(got - want);
        worst = std::max(worst, err / beta);
        printf("[ eesm ] beta %-5g exact %.6f approx %.6f  error %.2e (%.2e beta)\n", beta, want,
               got, err, err / beta);
        EXPECT_LT(err, 2e-3 * beta) << "beta " << beta;
    }
    printf("[ eesm ] worst error %.2e beta\n", worst);
}

TEST_F(MimoMetricsTest, EesmTermsBelowNormalRangeAddNothing)
{
    const float beta = 2.0f;
    // 90 beta: exp(-90) ~ 8e-40 is denormal and flushed.
    const std::vector<float> high(2 * 5, 90 * beta);
    EXPECT_EQ(mimo_compute_eesm(high.data(), 5, 2, 5, beta),
              std::numeric_limits<float>::infinity());
    // One normal SINR among them: the mean is its term alone over all ten.
    std::vector<float> mix = high;
    mix[7] = 1.0f;
    const float got = mimo_compute_eesm(mix.data(), 5, 2, 5, beta);
    EXPECT_NEAR(got, -beta * std::log(std::exp(-1.0 / beta) / 10), 2e-3 * beta);
    // Just below the threshold the term is still normal.
    const std::vector<float> edge(4, 86.0f * beta);
    EXPECT_TRUE(std::isfinite(mimo_compute_eesm(edge.data(), 4, 1, 4, beta)));
}

TEST_F(MimoMetricsTest, PrecodedPower)
{
    std::mt19937 rng(36);
    for (int n_ports : {1, 2, 4, 8})
        for (int n_layers = 1; n_layers <= n_ports; n_layers++)
            for (int count : kernel_counts()) {
                const int n_rx = 4;
                Channel h(n_rx * n_ports, count, (count + n_ports) % 4);
                h.fill_random(rng);
                // The first n_layers columns of the identity.
                std::vector<CFloat> eye((size_t)n_ports * n_layers, CFloat{0, 0});
                for (int l = 0; l < n_layers; l++)
                    eye[(size_t)l * n_layers + l] = CFloat{1, 0};
                double want = 0;
                for (int r = 0; r < n_rx; r++)
                    for (int p = 0; p < n_layers; p++)
                        for (int i = 0; i < count; i++) {
                            const CFloat v = h.at(r * n_ports + p, i);
                            want += (double)v.re * v.re + (double)v.im * v.im;
                        }
                const float got = mimo_compute_precoded_power(h.buf.c(), h.stride, n_rx, n_ports,
                                                              count, eye.data(), n_layers);
                ASSERT_NEAR(got, want, 1e-5 * (1 + want))
                        << n_ports << " " << n_layers << " " << count;

                // A random precoder against the scalar version and a double sum.
                std::vector<CFloat> w((size_t)n_ports * n_layers);
                for (CFloat &c : w) {
                    const cf v = crandn(rng);
                    c = CFloat{v.real(), v.imag()};
                }
                double want2 = 0;
                for (int r = 0; r < n_rx; r++)
                    for (int l = 0; l < n_layers; l++)
                        for (int i = 0; i < count; i++) {
                            cd e = 0;
                            for (int p = 0; p < n_ports; p++)
                                e += cd(h.at(r * n_ports + p, i).re, h.at(r * n_ports + p, i).im) *
                                     cd(w[(size_t)p * n_layers + l].re,
                                        w[(size_t)p * n_layers + l].im);
                            want2 += std::norm(e);
                        }
                const float k = mimo_compute_precoded_power(h.buf.c(), h.stride, n_rx, n_ports,
                                                            count, w.data(), n_layers);
                const float r = mimo_compute_precoded_power_ref(h.buf.c(), h.stride, n_rx, n_ports,
                                                                count, w.data(), n_layers);
                ASSERT_NEAR(k, want2, 1e-5 * (1 + want2));
                ASSERT_NEAR(r, want2, 1e-5 * (1 + want2));
            }
}

/// What a thread sees: its control word and the EESM of SINRs whose terms
/// are denormal (+inf only under flush-to-zero and denormals-are-zero).
struct ThreadCheck {
    unsigned csr = 0;
    float eesm = 0;
    void run()
    {
        csr = _mm_getcsr() & ~0x3Fu; // the control bits, not the sticky flags
        const std::vector<float> high(8, 200.0f);
        eesm = mimo_compute_eesm(high.data(), 8, 1, 8, 2.0f);
    }
};

int
thread_check_call(void *opaque)
{
    static_cast<ThreadCheck *>(opaque)->run();
    return 0;
}

void *
thread_check_main(void *opaque)
{
    static_cast<ThreadCheck *>(opaque)->run();
    return nullptr;
}

// The pool workers set the control word themselves; threads the program
// starts after the physical layer's start-up (stream threads among them)
// inherit it from the main thread.
TEST_F(MimoMetricsTest, PhysicalLayerThreadsRunWithFlushToZero)
{
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(0x1F80); // the default, as before the physical layer's start-up
    DsuThreadPoolParams pp = {};
    pp.nb_threads = 1;
    snprintf(pp.name, sizeof(pp.name), "mimo");
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    ASSERT_NE(pool, nullptr);
    ThreadCheck w;
    dsu_thread_pool_call(pool, thread_check_call, &w);
    dsu_thread_pool_free(pool);
    EXPECT_EQ(w.csr, PHY_LIB_MXCSR);
    EXPECT_EQ(w.eesm, std::numeric_limits<float>::infinity());

    _mm_setcsr(PHY_LIB_MXCSR);
    ThreadCheck t;
    DsuThread *th = nullptr;
    ASSERT_EQ(dsu_thread_create(&th, thread_check_main, &t, nullptr), 0);
    dsu_thread_join(th, nullptr);
    EXPECT_EQ(t.csr, PHY_LIB_MXCSR);
    EXPECT_EQ(t.eesm, std::numeric_limits<float>::infinity());
    _mm_setcsr(saved);
}

} // namespace
