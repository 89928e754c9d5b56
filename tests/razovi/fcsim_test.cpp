// Frequency-domain fading simulator: apply kernels against the scalar
// reference, path responses, per-user weights, correlation link order and
// the Doppler autocorrelation against the Jakes J0 (scipy).

#include "razovi/fcsim.h"

#include "fcsim/fcsim_int.h"

#include "libcutils/alloc.h"

#include "test_util.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

using cf = std::complex<double>;

FcsimConfig
config(int n_sc, int n_tx, int n_rx)
{
    return FcsimConfig{n_sc, n_tx, n_rx, 15000.0f, 1.0f / 14000, 14, 7};
}

struct Paths {
    std::vector<ChanPath> p;
    std::vector<std::vector<CFloat>> mem;
    void constant(int nl, int delay, float gain, float fshift, const std::vector<CFloat> &m)
    {
        mem.push_back(m);
        ChanPath c{};
        c.type = CHAN_PATH_CONSTANT;
        c.delay = delay;
        c.gain = gain;
        c.matrix = mem.back().data();
        c.freq_shift = fshift * 1e-9f;
        (void)nl;
        p.push_back(c);
    }
    void rayleigh(int nl, int delay, float gain, float fd, const CFloat *corr = nullptr)
    {
        std::vector<CFloat> id(nl * nl, CFloat{0, 0});
        if (corr)
            id.assign(corr, corr + nl * nl);
        else
            for (int i = 0; i < nl; i++)
                id[i * nl + i] = CFloat{1, 0};
        mem.push_back(id);
        ChanPath c{};
        c.type = CHAN_PATH_RAYLEIGH;
        c.delay = delay;
        c.gain = gain;
        c.doppler = fd * 1e-9f;
        c.correlation = mem.back().data();
        p.push_back(c);
    }
};

TEST(Fcsim, NoPathsAppliesNothing)
{
    FcsimConfig c = config(24, 2, 2);
    FcsimState *s = fcsim_init(&c);
    ASSERT_NE(s, nullptr);
    fcsim_update(s, 0);
    std::vector<CFloat> in(48, CFloat{1, 1}), out(48, CFloat{3, 4}), blk(4 * 24, CFloat{5, 5});
    fcsim_apply(s, out.data(), 24, in.data(), 24, 24, CFloat{1, 0}, 0, 0);
    for (auto &o : out)
        EXPECT_TRUE(o.re == 3 && o.im == 4);
    init_rayleigh_path(s, nullptr, 0);
    fcsim_apply_block(s, blk.data(), 24, 24, 0, 0);
    for (auto &o : blk)
        EXPECT_TRUE(o.re == 0 && o.im == 0);
    fcsim_end(s);
}

TEST(Fcsim, IdentityPathAddsInputTimesGain)
{
    FcsimConfig c = config(16, 2, 3);
    FcsimState *s = fcsim_init(&c);
    Paths ps;
    ps.constant(6, 0, 1, 0, {{1, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 0}});
    ASSERT_EQ(init_rayleigh_path(s, ps.p.data(), 1), 0);
    fcsim_update(s, 3);
    std::vector<CFloat> in(32), out(48, CFloat{0, 0});
    for (int i = 0; i < 32; i++)
        in[i] = CFloat{(float)i, (float)-i};
    fcsim_apply(s, out.data(), 16, in.data(), 16, 16, CFloat{0, 2}, 5, 0);
    for (int r = 0; r < 3; r++)
        for (int i = 0; i < 16; i++) {
            cf want = r < 2 ? cf(0, 2) * cf(in[r * 16 + i].re, in[r * 16 + i].im) : cf(0, 0);
            EXPECT_NEAR(out[r * 16 + i].re, want.real(), 1e-4);
            EXPECT_NEAR(out[r * 16 + i].im, want.imag(), 1e-4);
        }
    fcsim_end(s);
}

TEST(Fcsim, FrequencyShiftAndDelayRamp)
{
    FcsimConfig c = config(64, 1, 1);
    FcsimState *s = fcsim_init(&c);
    Paths ps;
    ps.constant(1, 300, 1, 100, {{1, 0}});
    init_rayleigh_path(s, ps.p.data(), 1);
    std::vector<CFloat> h0(64), h1(64);
    fcsim_update(s, 0);
    fcsim_apply_block(s, h0.data(), 64, 64, 0, 0);
    fcsim_update(s, 1);
    fcsim_apply_block(s, h1.data(), 64, 64, 0, 0);
    double turn = 2 * M_PI * 100 * c.symbol_duration * 14;
    cf r = cf(h1[0].re, h1[0].im) / cf(h0[0].re, h0[0].im);
    EXPECT_NEAR(std::arg(r), std::remainder(turn, 2 * M_PI), 1e-4);
    for (int k = 1; k < 64; k++) {
        cf d = cf(h0[k].re, h0[k].im) / cf(h0[k - 1].re, h0[k - 1].im);
        EXPECT_NEAR(std::arg(d), -2 * M_PI * 15000 * 300e-9, 1e-4);
        EXPECT_NEAR(std::abs(cf(h0[k].re, h0[k].im)), 1, 1e-5);
    }
    fcsim_end(s);
}

TEST(Fcsim, CosSinOfPhase)
{
    for (uint32_t ph = 0; ph < 0xfff00000u; ph += 0x01234567u) {
        float c, sn;
        fcsim_cos_sin(ph, &c, &sn);
        double a = ph * (2 * M_PI / 4294967296.0);
        EXPECT_NEAR(c, std::cos(a), 2e-7 * 4);
        EXPECT_NEAR(sn, std::sin(a), 2e-7 * 4);
    }
}

class FcsimKernels : public testing::TestWithParam<int>
{
};

TEST_P(FcsimKernels, EqualScalarReference)
{
    int nt = GetParam(), nr = 3, nsc = 75;
    FcsimConfig c = config(nsc, nt, nr);
    FcsimState *s = fcsim_init(&c);
    Paths ps;
    std::vector<CFloat> m(nt * nr);
    for (int i = 0; i < nt * nr; i++)
        m[i] = CFloat{0.5f * (i % 3), -0.25f * (i % 2)};
    ps.constant(nt * nr, 70, 0.5f, 30, m);
    ps.rayleigh(nt * nr, 0, 0.7f, 200);
    ps.rayleigh(nt * nr, 1000, 0.3f, 5);
    ASSERT_EQ(init_rayleigh_path(s, ps.p.data(), 3), 0);
    FcsimData d{};
    d.sim = s;
    d.delay = 120;
    for (int t = 0; t < 16; t++)
        d.tx_weights[t] = d.rx_weights[t] = CFloat{1, 0};
    fcsim_inst_update_all(&d, 2);
    std::mt19937 g(1);
    std::normal_distribution<float> nd;
    std::vector<CFloat> in(nt * 80);
    for (auto &x : in)
        x = CFloat{nd(g), nd(g)};
    CFloat gr[16];
    for (int r = 0; r < nr; r++)
        gr[r] = CFloat{0.5f + r, -0.5f};
    for (int count : {1, 4, 7, 61}) {
        std::vector<CFloat> a(nr * 80, CFloat{1, 2}), b = a;
        fcsim_kernel_for(nt)(s, a.data(), 80, in.data(), 80, count, gr, 3, 9);
        fcsim_apply_ref(s, b.data(), 80, in.data(), 80, count, gr, 3, 9);
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_FLOAT_EQ(a[i].re, b[i].re) << count << " " << i;
            EXPECT_FLOAT_EQ(a[i].im, b[i].im) << count << " " << i;
        }
    }
    fcsim_end(s);
}

INSTANTIATE_TEST_SUITE_P(Tx, FcsimKernels, testing::Values(1, 2, 3, 4));

// Two users in one block: each sees its own weights on its subcarriers.
TEST(Fcsim, UsersInOneBlockKeepTheirWeights)
{
    FcsimConfig c = config(48, 2, 2);
    FcsimState *s = fcsim_init(&c);
    Paths ps;
    ps.rayleigh(4, 0, 1, 100);
    init_rayleigh_path(s, ps.p.data(), 1);
    fcsim_update(s, 4);
    std::vector<CFloat> plain(4 * 48);
    fcsim_apply_block(s, plain.data(), 48, 48, 2, 0);
    FcsimData u1{}, u2{};
    u1.sim = u2.sim = s;
    for (int i = 0; i < 16; i++) {
        u1.tx_weights[i] = CFloat{0, 1};
        u1.rx_weights[i] = CFloat{2, 0};
        u2.tx_weights[i] = CFloat{1, 0};
        u2.rx_weights[i] = CFloat{-1, 0};
    }
    fcsim_inst_update(&u1, 4, 0, 12, 24, 30);
    fcsim_inst_update(&u2, 4, 12, 24, 0, 0);
    std::vector<CFloat> h(4 * 48);
    fcsim_apply_block(s, h.data(), 48, 48, 2, 0);
    for (int l = 0; l < 4; l++)
        for (int k = 0; k < 48; k++) {
            cf p(plain[l * 48 + k].re, plain[l * 48 + k].im);
            cf w = (k < 12 || (k >= 24 && k < 30)) ? cf(0, 2) : cf(-1, 0);
            cf got(h[l * 48 + k].re, h[l * 48 + k].im);
            EXPECT_NEAR(std::abs(got - w * p), 0, 1e-5) << l << " " << k;
        }
    // fcsim_apply agrees with the channel it reports.
    std::vector<CFloat> in(2 * 48), out(2 * 48, CFloat{0, 0});
    for (int i = 0; i < 96; i++)
        in[i] = CFloat{(float)(i % 5), 1};
    fcsim_apply(s, out.data(), 48, in.data(), 48, 48, CFloat{1, 0}, 2, 0);
    for (int r = 0; r < 2; r++)
        for (int k = 0; k < 48; k++) {
            cf want = 0;
            for (int t = 0; t < 2; t++)
                want += cf(h[(r * 2 + t) * 48 + k].re, h[(r * 2 + t) * 48 + k].im) *
                        cf(in[t * 48 + k].re, in[t * 48 + k].im);
            EXPECT_NEAR(std::abs(cf(out[r * 48 + k].re, out[r * 48 + k].im) - want), 0, 1e-4);
        }
    // Weights all 1 clear the flags; a delay turns the ramp on.
    for (int i = 0; i < 16; i++)
        u1.tx_weights[i] = u1.rx_weights[i] = CFloat{1, 0};
    u1.delay = 100;
    fcsim_inst_update_all(&u1, 5);
    EXPECT_EQ(s->tx_weights_on, 0);
    EXPECT_EQ(s->delay_on, 1);
    fcsim_end(s);
}

// "medium" 2 x 2: transmit correlation 0.3, receive correlation 0.9 land on
// the links that share a transmit or a receive antenna.
TEST(Fcsim, CorrelationFollowsTheModelLinkOrder)
{
    CFloat *l = gen_mimo_correlation_cross_pol(2, 2, MIMO_CORR_MEDIUM);
    FcsimConfig c = config(1, 2, 2);
    c.seed = 11;
    FcsimState *s = fcsim_init(&c);
    Paths ps;
    for (int i = 0; i < 32; i++)
        ps.rayleigh(4, 0, 1, 300, l);
    init_rayleigh_path(s, ps.p.data(), 32);
    cf same_tx = 0, same_rx = 0;
    double pw = 0;
    for (int b = 0; b < 400; b++) {
        fcsim_update(s, b);
        for (int p = 0; p < 32; p++)
            for (int sy = 0; sy < 14; sy += 7) {
                const CFloat *h = s->paths[p].coef + sy * 4;
                cf h00(h[0].re, h[0].im), h01(h[1].re, h[1].im), h10(h[2].re, h[2].im);
                same_tx += h00 * std::conj(h10); // receive antennas 0, 1
                same_rx += h00 * std::conj(h01); // transmit antennas 0, 1
                pw += std::norm(h00);
            }
    }
    EXPECT_NEAR(same_tx.real() / pw, 0.9, 0.07);
    EXPECT_NEAR(same_rx.real() / pw, 0.3, 0.07);
    tvk_free(l);
    fcsim_end(s);
}

// Autocorrelation of a Rayleigh link against J0(2 pi f_d tau) from scipy.
TEST(Fcsim, DopplerAutocorrelationIsJakes)
{
    const double fd = 100, ts = 1.0 / 14000;
    const int lags[] = {0, 5, 10, 20, 30, 40};
    std::string cmd =
            "/usr/bin/python3 -c 'from scipy.special import j0\nimport math\nfor k in "
            "[0,5,10,20,30,40]: print(\"%.9f\" % j0(2*math.pi*100*k/14000.0))' 2>/dev/null";
    FILE *pp = popen(cmd.c_str(), "r");
    ASSERT_NE(pp, nullptr);
    double j0v[6];
    int n = 0;
    while (n < 6 && std::fscanf(pp, "%lf", &j0v[n]) == 1)
        n++;
    pclose(pp);
    if (n != 6)
        NORVEX_SKIP("scipy not available");
    FcsimConfig c = config(1, 1, 1);
    FcsimState *s = fcsim_init(&c);
    Paths ps;
    const int np = 64, nb = 300;
    for (int i = 0; i < np; i++)
        ps.rayleigh(1, 0, 1, (float)fd);
    init_rayleigh_path(s, ps.p.data(), np);
    std::vector<std::vector<cf>> seq(np);
    for (int b = 0; b < nb; b++) {
        fcsim_update(s, b);
        for (int p = 0; p < np; p++)
            for (int sy = 0; sy < 14; sy++) {
                CFloat h = s->paths[p].coef[sy];
                seq[p].push_back(cf(h.re, h.im));
            }
    }
    double r0 = 0;
    for (int li = 0; li < 6; li++) {
        cf acc = 0;
        size_t cnt = 0;
        for (auto &q : seq)
            for (size_t i = 0; i + lags[li] < q.size(); i++, cnt++)
                acc += q[i + lags[li]] * std::conj(q[i]);
        double r = acc.real() / cnt;
        if (li == 0) {
            r0 = r;
            EXPECT_NEAR(r0, 1.0, 0.1); // mean link power 1 / n_tx
        }
        EXPECT_NEAR(r / r0, j0v[li], 0.08) << "lag " << lags[li] << " ts " << ts;
    }
    fcsim_end(s);
}

TEST(Fcsim, OtherPathTypeRefused)
{
    FcsimConfig c = config(12, 1, 1);
    FcsimState *s = fcsim_init(&c);
    Paths ps;
    ps.rayleigh(1, 0, 1, 10);
    ps.p[0].type = CHAN_PATH_RAYLEIGH_GAUSS;
    EXPECT_EQ(init_rayleigh_path(s, ps.p.data(), 1), -1);
    EXPECT_EQ(s->n_paths, 0);
    fcsim_end(s);
}

} // namespace
