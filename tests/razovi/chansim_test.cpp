// Time-domain channel simulator: default path, ring reading and piece
// cutting, path installation and refusals, setters, high-speed-train steps,
// spatial correlation per link, and the kernels against their references.
#include "razovi/chansim.h"

#include "chansim/chansim_int.h"

#include "libcutils/alloc.h"
#include "libcutils/thread.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{

using cvec = std::vector<CFloat>;
using SimPtr = std::unique_ptr<ChanSim, decltype(&chan_sim_end)>;

SimPtr
make_sim(int n_tx, int n_rx, int seed = 1, float ref = 1.0f)
{
    ChanSimConfig c{ref, n_tx, n_rx, seed};
    return SimPtr(chan_sim_init(&c), chan_sim_end);
}

cvec
random_signal(int n, unsigned seed)
{
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, 0.7f);
    cvec v(n);
    for (auto &x : v)
        x = CFloat{nd(g), nd(g)};
    return v;
}

// Transmit rings and output rows of one test.
struct Io {
    std::vector<cvec> in, out;
    std::vector<const CFloat *> ip;
    std::vector<CFloat *> op;
    Io(int n_tx, int n_rx, int ring_len, int out_len, unsigned seed = 7)
    {
        for (int t = 0; t < n_tx; t++)
            in.push_back(random_signal(ring_len, seed + t));
        out.assign(n_rx, cvec(out_len, CFloat{-9.0f, -9.0f}));
        for (auto &v : in)
            ip.push_back(v.data());
        for (auto &v : out)
            op.push_back(v.data());
    }
};

// Owns the matrices and factors of a ChanPath array.
struct Paths {
    std::vector<ChanPath> p;
    std::vector<std::shared_ptr<CFloat[]>> keep; // shared by copies
    CFloat *alloc(size_t n)
    {
        keep.emplace_back(new CFloat[n]());
        return keep.back().get();
    }
    void constant(int n_links, int delay, float gain, std::vector<CFloat> m, float shift = 0)
    {
        ChanPath c{};
        c.type = CHAN_PATH_CONSTANT;
        c.delay = delay;
        c.gain = gain;
        c.matrix = alloc(n_links);
        for (int i = 0; i < n_links; i++)
            c.matrix[i] = m[i % m.size()];
        c.freq_shift = shift;
        p.push_back(c);
    }
    void rayleigh(int n_links, int delay, float gain, float doppler, const CFloat *corr = nullptr,
                  int type = CHAN_PATH_RAYLEIGH)
    {
        ChanPath c{};
        c.type = type;
        c.delay = delay;
        c.gain = gain;
        c.doppler = doppler;
        c.correlation = alloc((size_t)n_links * n_links);
        for (int i = 0; i < n_links; i++)
            c.correlation[i * n_links + i] = CFloat{1, 0};
        if (corr)
            std::memcpy(c.correlation, corr, sizeof(CFloat) * n_links * n_links);
        p.push_back(c);
    }
};

bool
same(const cvec &a, const cvec &b, size_t n)
{
    return std::memcmp(a.data(), b.data(), n * sizeof(CFloat)) == 0;
}

TEST(ChanSim, FreshSimulatorIsIdentity)
{
    const int shapes[][2] = {{2, 3}, {3, 2}, {1, 1}, {4, 4}};
    for (auto &sh : shapes) {
        int n_tx = sh[0], n_rx = sh[1];
        SimPtr s = make_sim(n_tx, n_rx);
        ASSERT_TRUE(s);
        EXPECT_TRUE(chan_sim_is_passthrough(s.get()));
        EXPECT_EQ(chan_sim_get_max_delay(s.get()), 0);
        Io io(n_tx, n_rx, 3000, 3000);
        chan_sim_apply(s.get(), io.op.data(), 0, io.ip.data(), 0, 3000, 1.0f, 3000, 1);
        for (int r = 0; r < n_rx; r++) {
            if (r < n_tx) {
                EXPECT_TRUE(same(io.out[r], io.in[r], 3000)) << n_tx << "x" << n_rx << " r" << r;
            } else {
                for (auto &x : io.out[r])
                    ASSERT_TRUE(x.re == 0.0f && x.im == 0.0f);
            }
        }
    }
    ChanSimConfig bad{1.0f, 0, 2, 1};
    EXPECT_EQ(chan_sim_init(&bad), nullptr);
    bad = {1.0f, 2, 17, 1};
    EXPECT_EQ(chan_sim_init(&bad), nullptr);
}

TEST(ChanSim, NoPathsGivesNoiseOrZeros)
{
    SimPtr s = make_sim(1, 2);
    ASSERT_EQ(chan_sim_set_paths(s.get(), nullptr, 0), 0);
    EXPECT_EQ(s->n_paths, 0);
    EXPECT_TRUE(chan_sim_is_passthrough(s.get()));
    Io io(1, 2, 2048, 2048);
    chan_sim_set_noise(s.get(), 1, 1, 0.0f);
    chan_sim_apply(s.get(), io.op.data(), 0, io.ip.data(), 0, 2048, 1.0f, 2048, 1);
    double p = 0;
    for (auto &x : io.out[0])
        ASSERT_TRUE(x.re == 0.0f && x.im == 0.0f);
    for (auto &x : io.out[1])
        p += (double)x.re * x.re + (double)x.im * x.im;
    EXPECT_NEAR(p / 2048, 1.0, 0.1);
}

// With seed 0 every calling thread gets its own noise pool, kept until the
// simulator ends; with a fixed seed the noise comes from the simulator's
// generator and no pool is made.
TEST(ChanSim, NoisePoolPerThread)
{
    for (int seed : {0, 8}) {
        SimPtr s = make_sim(1, 1, seed);
        chan_sim_set_noise(s.get(), 0, 1, 0.0f);
        auto run = [&] {
            Io io(1, 1, 256, 256);
            chan_sim_apply(s.get(), io.op.data(), 0, io.ip.data(), 0, 256, 1.0f, 256, 1);
            return dsu_thread_index();
        };
        int main_idx = run(), other_idx = -1;
        std::thread th([&] {
            dsu_thread_register(nullptr);
            other_idx = run();
            dsu_thread_end_self();
        });
        th.join();
        ASSERT_NE(main_idx, other_idx);
        int pools = 0;
        for (GaussPool *p : s->noise_pools)
            pools += p != nullptr;
        if (seed == 0) {
            EXPECT_EQ(pools, 2);
            EXPECT_NE(s->noise_pools[main_idx], nullptr);
            EXPECT_NE(s->noise_pools[other_idx], nullptr);
        } else {
            EXPECT_EQ(pools, 0);
        }
    }
}

TEST(ChanSim, NoiseSetter)
{
    SimPtr s = make_sim(1, 2, 1, 0.5f);
    chan_sim_set_noise(s.get(), 0, 1, 3.0f);
    EXPECT_EQ(s->rx[0].noise_on, 1);
    EXPECT_NEAR(s->rx[0].noise_amplitude, std::sqrt(0.5 * std::pow(10.0, 0.3)) * 0.5, 1e-6);
    chan_sim_set_noise(s.get(), 0, 1, -300.0f); // amplitude far below 1e-10
    EXPECT_EQ(s->rx[0].noise_on, 0);
    EXPECT_EQ(s->rx[0].noise_amplitude, 0.0f);
    chan_sim_set_noise(s.get(), 1, 1, -10.0f);
    chan_sim_set_noise(s.get(), 1, 0, -10.0f);
    EXPECT_EQ(s->rx[1].noise_on, 0);
    chan_sim_set_noise(s.get(), 2, 1, 0.0f); // out of range: ignored
    chan_sim_set_noise(s.get(), -1, 1, 0.0f);
    EXPECT_EQ(s->rx[1].noise_on, 0);
}

// A delayed path reads behind in_pos, across the start of the ring, and a
// part that crosses the ring's end continues at position 0.
TEST(ChanSim, DelayedPathReadsTheRing)
{
    const int ring = 1500;
    SimPtr s = make_sim(1, 1);
    Paths ps;
    ps.constant(1, 700, 0.5f, {CFloat{1, 0}});
    ASSERT_EQ(chan_sim_set_paths(s.get(), ps.p.data(), 1), 0);
    EXPECT_EQ(chan_sim_get_max_delay(s.get()), 700);
    EXPECT_FALSE(chan_sim_is_passthrough(s.get()));
    for (int in_pos : {100, 1200, 699, 700}) {
        Io io(1, 1, ring, 1300);
        chan_sim_apply(s.get(), io.op.data(), 0, io.ip.data(), in_pos, ring, 1.0f, 1300, 1);
        for (int i = 0; i < 1300; i++) {
            int k = ((in_pos - 700 + i) % ring + ring) % ring;
            CFloat x = io.in[0][k];
            ASSERT_EQ(io.out[0][i].re, x.re * 0.5f) << in_pos << " " << i;
            ASSERT_EQ(io.out[0][i].im, x.im * 0.5f) << in_pos << " " << i;
        }
    }
}

// One call of 2500 samples equals calls of 1024, 1024 and 452 with in_pos
// advanced, with fading, shifts, offsets, noise and a wrapping ring; the
// 2 x 2 and a generic shape.
TEST(ChanSim, BlockCutDoesNotMatter)
{
    const int shapes[][2] = {{2, 2}, {2, 3}};
    for (auto &sh : shapes) {
        int n_tx = sh[0], n_rx = sh[1], nl = n_tx * n_rx;
        const int ring = 3100, in_pos = 2000;
        SimPtr a = make_sim(n_tx, n_rx, 42), b = make_sim(n_tx, n_rx, 42);
        CFloat *corr = gen_mimo_correlation_cross_pol(n_tx, n_rx, MIMO_CORR_MEDIUM);
        Paths ps;
        ps.rayleigh(nl, 0, 0.8f, 0.01f, corr);
        ps.rayleigh(nl, 37, 0.5f, 0.003f);
        ps.constant(nl, 5, 0.3f, {CFloat{0.5f, -0.25f}, CFloat{0, 1}, CFloat{1, 0}}, 0.0007f);
        tvk_free(corr);
        for (ChanSim *s : {a.get(), b.get()}) {
            ASSERT_EQ(chan_sim_set_paths(s, ps.p.data(), 3), 0);
            chan_sim_set_doppler(s, 1, -0.0011f);
            chan_sim_set_noise(s, 0, 1, -20.0f);
        }
        Io ia(n_tx, n_rx, ring, 2500), ib = ia;
        for (int r = 0; r < n_rx; r++)
            ib.op[r] = ib.out[r].data();
        for (int t = 0; t < n_tx; t++)
            ib.ip[t] = ib.in[t].data();
        chan_sim_apply(a.get(), ia.op.data(), 0, ia.ip.data(), in_pos, ring, 0.9f, 2500, 1);
        int off = 0;
        for (int n : {1024, 1024, 452}) {
            chan_sim_apply(b.get(), ib.op.data(), off, ib.ip.data(), (in_pos + off) % ring, ring,
                           0.9f, n, 1);
            off += n;
        }
        for (int r = 0; r < n_rx; r++)
            EXPECT_TRUE(same(ia.out[r], ib.out[r], 2500)) << n_tx << "x" << n_rx << " r" << r;
    }
}

// Without overwrite the paths add to what the outputs hold; no noise and no
// offsets are applied.
TEST(ChanSim, AddWithoutOverwrite)
{
    SimPtr s = make_sim(1, 1);
    chan_sim_set_noise(s.get(), 0, 1, 0.0f);
    chan_sim_set_doppler(s.get(), 0, 0.01f);
    Io io(1, 1, 512, 512);
    chan_sim_apply(s.get(), io.op.data(), 0, io.ip.data(), 0, 512, 2.0f, 512, 0);
    for (int i = 0; i < 512; i++) {
        ASSERT_EQ(io.out[0][i].re, -9.0f + io.in[0][i].re * 2.0f);
        ASSERT_EQ(io.out[0][i].im, -9.0f + io.in[0][i].im * 2.0f);
    }
    EXPECT_EQ(s->rx[0].phase, 0.0f);
}

TEST(ChanSim, PathInstallationAndRefusals)
{
    const int nl = 4;
    SimPtr s = make_sim(2, 2);
    Paths good;
    good.constant(nl, 3, 1.0f, {CFloat{1, 0}});
    good.rayleigh(nl, 9, 0.5f, 0.01f);
    ASSERT_EQ(chan_sim_set_paths(s.get(), good.p.data(), 2), 0);
    EXPECT_EQ(s->paths[1].identity, 1);

    Paths many;
    for (int i = 0; i < 33; i++)
        many.constant(nl, i, 1.0f, {CFloat{1, 0}});
    Paths type3 = good;
    type3.p[1].type = 3;
    Paths negative = good;
    negative.p[0].delay = -1;
    for (auto *bad : {&many, &type3, &negative}) {
        EXPECT_EQ(chan_sim_set_paths(s.get(), bad->p.data(), (int)bad->p.size()), -1);
        ASSERT_EQ(s->n_paths, 2); // old paths kept
        EXPECT_EQ(s->paths[1].delay, 9);
    }
    // 32 paths are fine.
    ASSERT_EQ(chan_sim_set_paths(s.get(), many.p.data(), 32), 0);
    EXPECT_EQ(chan_sim_get_max_delay(s.get()), 31);

    // A correlation factor with an imaginary part: refused, no path left.
    Paths cplx;
    cplx.rayleigh(nl, 0, 1.0f, 0.01f);
    cplx.p[0].correlation[1 * nl + 0] = CFloat{0.5f, 0.1f};
    EXPECT_EQ(chan_sim_set_paths(s.get(), cplx.p.data(), 1), -1);
    EXPECT_EQ(s->n_paths, 0);
    EXPECT_EQ(chan_sim_get_max_delay(s.get()), 0);

    // A real non-identity factor is copied as it is.
    cplx.p[0].correlation[1 * nl + 0] = CFloat{0.5f, 0.0f};
    ASSERT_EQ(chan_sim_set_paths(s.get(), cplx.p.data(), 1), 0);
    EXPECT_EQ(s->paths[0].identity, 0);
    EXPECT_EQ(s->paths[0].correlation[4], 0.5f);
}

TEST(ChanSim, UpdatePaths)
{
    SimPtr s = make_sim(1, 2);
    Paths ps;
    ps.constant(2, 3, 1.0f, {CFloat{1, 0}, CFloat{0, 2}});
    ps.rayleigh(2, 9, 0.5f, 0.01f);
    ASSERT_EQ(chan_sim_set_paths(s.get(), ps.p.data(), 2), 0);
    Paths upd = ps;
    upd.p[0].delay = 11;
    upd.p[0].gain = 0.5f;
    upd.p[1].delay = 20;
    upd.p[1].gain = 4.0f;
    EXPECT_EQ(chan_sim_update_paths(s.get(), upd.p.data(), 1), -1);
    EXPECT_EQ(s->paths[0].delay, 3);
    ASSERT_EQ(chan_sim_update_paths(s.get(), upd.p.data(), 2), 0);
    EXPECT_EQ(s->paths[0].delay, 11);
    EXPECT_EQ(s->paths[0].scaled_matrix[1].im, 1.0f);
    EXPECT_EQ(s->paths[1].delay, 20);
    EXPECT_EQ(s->paths[1].gain, 0.5f); // Rayleigh gain stays
    EXPECT_EQ(chan_sim_get_max_delay(s.get()), 20);
}

TEST(ChanSim, PassthroughAndDopplerSetters)
{
    SimPtr s = make_sim(2, 2);
    EXPECT_TRUE(chan_sim_is_passthrough(s.get()));
    chan_sim_set_doppler(s.get(), 1, 0.001f);
    EXPECT_FALSE(chan_sim_is_passthrough(s.get()));
    EXPECT_FLOAT_EQ(chan_sim_get_doppler(s.get(), 1), 0.001f);
    EXPECT_EQ(chan_sim_get_doppler(s.get(), 2), 0.0f);
    chan_sim_set_doppler(s.get(), 5, 0.2f); // ignored
    chan_sim_set_doppler(s.get(), 1, 0.0f);
    EXPECT_TRUE(chan_sim_is_passthrough(s.get()));

    Paths shifted, rayl;
    shifted.constant(4, 0, 2.0f, {CFloat{1, 0}}, 1e-4f);
    rayl.rayleigh(4, 0, 1.0f, 0.01f);
    ASSERT_EQ(chan_sim_set_paths(s.get(), shifted.p.data(), 1), 0);
    EXPECT_FALSE(chan_sim_is_passthrough(s.get()));
    ASSERT_EQ(chan_sim_set_paths(s.get(), rayl.p.data(), 1), 0);
    EXPECT_FALSE(chan_sim_is_passthrough(s.get()));
    shifted.p[0].freq_shift = 0;
    ASSERT_EQ(chan_sim_set_paths(s.get(), shifted.p.data(), 1), 0);
    EXPECT_TRUE(chan_sim_is_passthrough(s.get())); // gains and matrices do not matter
    EXPECT_EQ(chan_sim_set_hst(s.get(), 1, 0.0f, 1.0f, 0.001f), -1);
    EXPECT_TRUE(chan_sim_is_passthrough(s.get()));
    ASSERT_EQ(chan_sim_set_hst(s.get(), 1, 1e5f, 1e3f, 0.001f), 0);
    EXPECT_FALSE(chan_sim_is_passthrough(s.get()));
}

// The receive-antenna offset keeps its phase across blocks: two calls give
// the same rotation as one.
TEST(ChanSim, FrequencyOffsetIsContinuous)
{
    SimPtr a = make_sim(1, 1), b = make_sim(1, 1);
    chan_sim_set_doppler(a.get(), 0, 0.0123f);
    chan_sim_set_doppler(b.get(), 0, 0.0123f);
    Io ia(1, 1, 4096, 4000), ib = ia;
    ib.op[0] = ib.out[0].data();
    ib.ip[0] = ib.in[0].data();
    chan_sim_apply(a.get(), ia.op.data(), 0, ia.ip.data(), 0, 4096, 1.0f, 4000, 1);
    chan_sim_apply(b.get(), ib.op.data(), 0, ib.ip.data(), 0, 4096, 1.0f, 1500, 1);
    chan_sim_apply(b.get(), ib.op.data(), 1500, ib.ip.data(), 1500, 4096, 1.0f, 2500, 1);
    double err = 0;
    for (int i = 0; i < 4000; i++) {
        std::complex<double> x(ia.in[0][i].re, ia.in[0][i].im);
        std::complex<double> want = x * std::polar(1.0, 2 * M_PI * 0.0123 * i);
        for (auto *o : {&ia.out[0][i], &ib.out[0][i]})
            err = std::max(err, std::abs(std::complex<double>(o->re, o->im) - want));
    }
    EXPECT_LT(err, 2e-4);
    EXPECT_LE(std::fabs(a->rx[0].phase), (float)M_PI);
}

// High-speed train: the first piece computes +f_max (T/2)/sqrt(D^2 + T^2/4)
// for the next piece, the frequency passes through 0 at t = T/2 and the
// position runs modulo 2T.
TEST(ChanSim, HighSpeedTrainSteps)
{
    SimPtr s = make_sim(1, 2);
    ASSERT_EQ(chan_sim_set_paths(s.get(), nullptr, 0), 0);
    const float T = 8192.0f, D = 512.0f, fmax = 0.002f;
    ASSERT_EQ(chan_sim_set_hst(s.get(), 1, T, D, fmax), 0);
    Io io(1, 2, 1024, 1024);
    auto step = [&] {
        chan_sim_apply(s.get(), io.op.data(), 0, io.ip.data(), 0, 1024, 1.0f, 1024, 1);
    };
    step();
    double h = T / 2;
    EXPECT_NEAR(chan_sim_get_doppler(s.get(), 0), fmax * h / std::sqrt(D * D + h * h), 1e-7);
    EXPECT_EQ(chan_sim_get_doppler(s.get(), 1), chan_sim_get_doppler(s.get(), 0));
    EXPECT_EQ(s->hst_time, 1024.0f);
    for (int i = 0; i < 4; i++)
        step(); // t = 4096 = T/2 computed in the fifth piece
    EXPECT_NEAR(chan_sim_get_doppler(s.get(), 0), 0.0f, 1e-9);
    for (int i = 0; i < 11; i++)
        step();
    EXPECT_EQ(s->hst_time, 0.0f); // 16 pieces = 2T
    // Turning it off keeps the position and the last frequency.
    ASSERT_EQ(chan_sim_set_hst(s.get(), 0, 0.0f, 0.0f, 0.0f), 0);
    step();
    EXPECT_EQ(s->hst_time, 0.0f);
    EXPECT_GT(chan_sim_get_doppler(s.get(), 0), 0.0f);
}

// Link (r, t) follows row t n_rx + r of the channel model's correlation
// factor: receive antennas of one transmit antenna correlate with the
// receive-side coefficient, transmit antennas of one receive antenna with the
// transmit-side one. The same seed gives the same processes, so two runs
// with one active transmit antenna each read every link.
TEST(ChanSim, CorrelationFollowsLinkOrder)
{
    const int shapes[][2] = {{2, 2}, {2, 3}};
    for (auto &sh : shapes) {
        const int n_tx = sh[0], n_rx = sh[1], nl = n_tx * n_rx, N = 150000;
        CFloat *corr = gen_mimo_correlation_cross_pol(n_tx, n_rx, MIMO_CORR_MEDIUM);
        Paths ps;
        ps.rayleigh(nl, 0, 1.0f, 0.01f, corr);
        tvk_free(corr);
        // h[t][r]: the process of link (r, t).
        std::vector<std::vector<cvec>> h(n_tx);
        for (int act = 0; act < n_tx; act++) {
            SimPtr s = make_sim(n_tx, n_rx, 99);
            ASSERT_EQ(chan_sim_set_paths(s.get(), ps.p.data(), 1), 0);
            std::vector<cvec> in(n_tx, cvec(N, CFloat{0, 0}));
            for (auto &x : in[act])
                x = CFloat{1, 0};
            h[act].assign(n_rx, cvec(N));
            std::vector<const CFloat *> ip;
            std::vector<CFloat *> op;
            for (auto &v : in)
                ip.push_back(v.data());
            for (auto &v : h[act])
                op.push_back(v.data());
            chan_sim_apply(s.get(), op.data(), 0, ip.data(), 0, N, 1.0f, N, 1);
        }
        auto rho = [&](const cvec &a, const cvec &b) {
            std::complex<double> ab = 0;
            double aa = 0, bb = 0;
            for (int i = 0; i < N; i++) {
                std::complex<double> x(a[i].re, a[i].im), y(b[i].re, b[i].im);
                ab += x * std::conj(y);
                aa += std::norm(x);
                bb += std::norm(y);
            }
            return ab.real() / std::sqrt(aa * bb);
        };
        // Medium: transmit side 0.3, receive side 0.9 between neighbours
        // (0.9^(1/2) for three receive antennas).
        double rx_rho = n_rx == 2 ? 0.9 : std::sqrt(0.9);
        EXPECT_NEAR(rho(h[0][0], h[0][1]), rx_rho, 0.07) << n_tx << "x" << n_rx;
        EXPECT_NEAR(rho(h[1][1], h[1][0]), rx_rho, 0.07) << n_tx << "x" << n_rx;
        EXPECT_NEAR(rho(h[0][0], h[1][0]), 0.3, 0.07) << n_tx << "x" << n_rx;
        EXPECT_NEAR(rho(h[0][1], h[1][1]), 0.3, 0.07) << n_tx << "x" << n_rx;
    }
}

TEST(ChanSim, KernelsMatchReferences)
{
    std::mt19937 g(3);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    auto rnd = [&](int n) {
        cvec v(n + 1);
        for (auto &x : v)
            x = CFloat{nd(g), nd(g)};
        return v;
    };
    for (int n : {1, 2, 3, 5, 8, 31, 1024}) {
        for (int shift : {0, 1}) { // output aligned and not
            std::vector<cvec> hs, xs;
            std::vector<const CFloat *> hp, xp;
            for (int k = 0; k < 5; k++) {
                hs.push_back(rnd(n));
                xs.push_back(rnd(n));
            }
            for (int k = 0; k < 5; k++) {
                hp.push_back(hs[k].data() + shift);
                xp.push_back(xs[k].data());
            }
            for (int n_tx : {1, 2, 5}) {
                for (float gain : {0.7f, 1.0f}) { // the unit gain skips its multiply
                    cvec a = rnd(n), b = a;
                    chan_sim_mac(a.data() + shift, n, hp.data(), xp.data(), n_tx, gain);
                    chan_sim_mac_ref(b.data() + shift, n, hp.data(), xp.data(), n_tx, gain);
                    ASSERT_TRUE(same(a, b, n + 1)) << n << " " << n_tx << " " << gain;
                }
            }
            // All receive antennas in one sweep against the reference per
            // antenna (link r * n_tx + t from the rows hs, reused).
            for (int n_tx : {1, 2, 4, 5}) {
                for (int n_rx : {1, 3}) {
                    std::vector<cvec> a(n_rx), b(n_rx);
                    std::vector<CFloat *> ap, bp;
                    std::vector<const CFloat *> links;
                    for (int r = 0; r < n_rx; r++) {
                        a[r] = rnd(n + 2);
                        b[r] = a[r];
                        ap.push_back(a[r].data());
                        bp.push_back(b[r].data());
                        for (int t = 0; t < n_tx; t++)
                            links.push_back(hp[(r + t) % 5]);
                    }
                    chan_sim_mac_rows(ap.data(), shift, n_rx, links.data(), xp.data(), n_tx, n,
                                      n_tx == 2 ? 1.0f : 0.7f);
                    for (int r = 0; r < n_rx; r++) {
                        chan_sim_mac_ref(bp[r] + shift, n, links.data() + r * n_tx, xp.data(), n_tx,
                                         n_tx == 2 ? 1.0f : 0.7f);
                        ASSERT_TRUE(same(a[r], b[r], n + 3)) << n << " " << n_tx << " " << r;
                    }
                }
            }
            const float w[5] = {0.9f, -0.3f, 0.25f, 0.0f, 1.5f};
            for (int m : {1, 3, 5}) {
                cvec a(n + 1), b(n + 1);
                chan_sim_combine(a.data() + shift, n, hp.data(), w, m);
                chan_sim_combine_ref(b.data() + shift, n, hp.data(), w, m);
                ASSERT_TRUE(same(a, b, n + 1)) << n << " " << m;
            }
            // The 2 x 2 sweep equals combine then mac for each antenna.
            const float L[16] = {1,    0,     0,    0, 0.3f,  0.95f, 0,    0,
                                 0.9f, 0.27f, 0.4f, 0, 0.27f, 0.8f,  0.1f, 0.5f};
            for (const float *corr : {(const float *)nullptr, L}) {
                cvec o0 = rnd(n), o1 = rnd(n), r0 = o0, r1 = o1, g0 = o0, g1 = o1;
                cvec u0 = o0, u1 = o1, v0 = o0, v1 = o1;
                chan_sim_mac_2x2(o0.data() + shift, o1.data() + shift, hp.data(), corr, xp[0],
                                 xp[1], n, 1.25f);
                chan_sim_mac_2x2_ref(r0.data() + shift, r1.data() + shift, hp.data(), corr, xp[0],
                                     xp[1], n, 1.25f);
                ASSERT_TRUE(same(o0, r0, n + 1) && same(o1, r1, n + 1)) << n;
                chan_sim_mac_2x2(u0.data() + shift, u1.data() + shift, hp.data(), corr, xp[0],
                                 xp[1], n, 1.0f);
                chan_sim_mac_2x2_ref(v0.data() + shift, v1.data() + shift, hp.data(), corr, xp[0],
                                     xp[1], n, 1.0f);
                ASSERT_TRUE(same(u0, v0, n + 1) && same(u1, v1, n + 1)) << n << " unit gain";
                cvec hk[4];
                for (int k = 0; k < 4; k++) {
                    hk[k].resize(n);
                    if (corr)
                        chan_sim_combine_ref(hk[k].data(), n, hp.data(), corr + 4 * k, k + 1);
                    else
                        std::memcpy(hk[k].data(), hp[k], n * sizeof(CFloat));
                }
                const CFloat *h0[2] = {hk[0].data(), hk[2].data()};
                const CFloat *h1[2] = {hk[1].data(), hk[3].data()};
                chan_sim_mac_ref(g0.data() + shift, n, h0, xp.data(), 2, 1.25f);
                chan_sim_mac_ref(g1.data() + shift, n, h1, xp.data(), 2, 1.25f);
                ASSERT_TRUE(same(o0, g0, n + 1) && same(o1, g1, n + 1)) << n;
            }
        }
    }
}

} // namespace
