// Time-domain channel simulator against numpy/scipy: a static multipath
// channel with shifts and offsets recomputed sample by sample, noise power
// and distribution at a configured SNR, the Rayleigh envelope distribution,
// autocorrelation, Doppler spectrum and level-crossing rate of a fading path,
// and the high-speed-train Doppler trajectory of TS 36.104 Annex B.3.
// Skipped when /usr/bin/python3 with numpy and scipy is not there.
#include "razovi/chansim.h"

#include "test_util.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using cvec = std::vector<CFloat>;
using SimPtr = std::unique_ptr<ChanSim, decltype(&chan_sim_end)>;

SimPtr
make_sim(int n_tx, int n_rx, int seed, float ref = 1.0f)
{
    ChanSimConfig c{ref, n_tx, n_rx, seed};
    return SimPtr(chan_sim_init(&c), chan_sim_end);
}

// A scratch directory for the data handed to python; removed at the end.
struct TmpDir {
    std::string path;
    TmpDir()
    {
        char t[] = "/tmp/chansim_testXXXXXX";
        if (mkdtemp(t))
            path = t;
    }
    ~TmpDir()
    {
        if (!path.empty())
            (void)!system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string &name) const
    {
        return path + "/" + name;
    }
};

void
write_rows(const std::string &file, const std::vector<cvec> &rows)
{
    std::ofstream f(file, std::ios::binary);
    for (auto &r : rows)
        f.write(reinterpret_cast<const char *>(r.data()), r.size() * sizeof(CFloat));
}

// Runs a python script (given the scratch directory as argv[1]) and reads
// its "name value" output lines; "skip 1" when numpy or scipy is missing.
std::map<std::string, double>
run_python(const TmpDir &dir, const std::string &script)
{
    std::string sf = dir.file("check.py");
    std::ofstream(sf) << "try:\n    import numpy, scipy.signal, scipy.stats, scipy.special\n"
                         "except ImportError:\n    print('skip 1')\n    raise SystemExit\n"
                      << script;
    std::string cmd = "/usr/bin/python3 '" + sf + "' '" + dir.path + "' 2>&1";
    std::map<std::string, double> res;
    if (access("/usr/bin/python3", X_OK) != 0) {
        res["skip"] = 1;
        return res;
    }
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return res;
    char line[512], name[128];
    double v;
    while (fgets(line, sizeof line, p)) {
        if (sscanf(line, "%127s %lf", name, &v) == 2)
            res[name] = v;
        else
            ADD_FAILURE() << "python: " << line;
    }
    pclose(p);
    return res;
}

// Noise check: reference amplitude and the level of each receive antenna (dB).
const float NOISE_REF = 0.5f, NOISE_LEVELS[2] = {-10.0f, 3.0f};
// High-speed train: Ds (m) and v (m/s) of the scenario.
const double HST_DS = 300, HST_V = 300 / 3.6;

void
gen_static_channel(const TmpDir &dir)
{
    const int N = 9000, ring = 4096; // above the longest block + 517
    std::mt19937 g(5);
    std::normal_distribution<float> nd(0.0f, 0.7f);
    std::vector<cvec> x(2, cvec(N));
    for (auto &row : x)
        for (auto &v : row)
            v = CFloat{nd(g), nd(g)};

    CFloat m0[4] = {{1, 0}, {0.5f, -0.5f}, {0, 0.8f}, {-0.3f, 0.1f}};
    CFloat m1[4] = {{0.2f, 0.6f}, {1, 0}, {-1, 0}, {0.4f, 0.4f}};
    ChanPath p[2]{};
    p[0].type = p[1].type = CHAN_PATH_CONSTANT;
    p[0].delay = 3;
    p[0].gain = 0.7f;
    p[0].matrix = m0;
    p[0].freq_shift = 0.00123f;
    p[1].delay = 517;
    p[1].gain = 0.3f;
    p[1].matrix = m1;
    p[1].freq_shift = 0.0f;
    SimPtr s = make_sim(2, 2, 1);
    ASSERT_EQ(chan_sim_set_paths(s.get(), p, 2), 0);
    chan_sim_set_doppler(s.get(), 0, 0.0005f);
    chan_sim_set_doppler(s.get(), 1, -0.0002f);

    std::vector<cvec> rings(2, cvec(ring, CFloat{0, 0})), y(2, cvec(N));
    const CFloat *ip[2] = {rings[0].data(), rings[1].data()};
    CFloat *op[2] = {y[0].data(), y[1].data()};
    const int blocks[] = {700, 1300, 64, 2047, 1};
    int pos = 0, bi = 0;
    while (pos < N) {
        int n = std::min(blocks[bi++ % 5], N - pos);
        for (int t = 0; t < 2; t++)
            for (int i = 0; i < n; i++)
                rings[t][(pos + i) % ring] = x[t][pos + i];
        chan_sim_apply(s.get(), op, pos, ip, pos % ring, ring, 1.0f, n, 1);
        pos += n;
    }
    write_rows(dir.file("x.bin"), x);
    write_rows(dir.file("y.bin"), y);
}

void
gen_noise(const TmpDir &dir)
{
    const int N = 200000;
    const float ref = NOISE_REF;
    std::vector<cvec> rows;
    for (int seed : {0, 1234}) {
        SimPtr s = make_sim(1, 2, seed, ref);
        ASSERT_TRUE(s);
        CFloat m[2] = {{1, 0}, {1, 0}};
        ChanPath p{};
        p.type = CHAN_PATH_CONSTANT;
        p.gain = 1.0f;
        p.matrix = m;
        ASSERT_EQ(chan_sim_set_paths(s.get(), &p, 1), 0);
        for (int r = 0; r < 2; r++)
            chan_sim_set_noise(s.get(), r, 1, NOISE_LEVELS[r]);
        // Unit-power signal of random phase: SNR = -level - 20 log10(ref).
        cvec x(N);
        std::mt19937 g(seed + 1);
        std::uniform_real_distribution<float> u(0.0f, 6.2831853f);
        for (auto &v : x) {
            float a = u(g);
            v = CFloat{std::cos(a), std::sin(a)};
        }
        std::vector<cvec> y(2, cvec(N));
        const CFloat *ip[1] = {x.data()};
        CFloat *op[2] = {y[0].data(), y[1].data()};
        chan_sim_apply(s.get(), op, 0, ip, 0, N, 1.0f, N, 1);
        rows.push_back(x);
        rows.push_back(y[0]);
        rows.push_back(y[1]);
    }
    write_rows(dir.file("n.bin"), rows);
}

void
gen_fading(const TmpDir &dir)
{
    const int n_rx = 8, N = 120000;
    SimPtr s = make_sim(1, n_rx, 2024);
    std::vector<CFloat> corr(n_rx * n_rx, CFloat{0, 0});
    for (int i = 0; i < n_rx; i++)
        corr[i * n_rx + i] = CFloat{1, 0};
    ChanPath p{};
    p.type = CHAN_PATH_RAYLEIGH;
    p.gain = 1.0f;
    p.doppler = 0.01f;
    p.correlation = corr.data();
    ASSERT_EQ(chan_sim_set_paths(s.get(), &p, 1), 0);
    cvec x(N, CFloat{1, 0});
    std::vector<cvec> y(n_rx, cvec(N));
    std::vector<CFloat *> op;
    for (auto &v : y)
        op.push_back(v.data());
    const CFloat *ip[1] = {x.data()};
    chan_sim_apply(s.get(), op.data(), 0, ip, 0, N, 1.0f, N, 1);
    write_rows(dir.file("h.bin"), y);
}

void
gen_hst(const TmpDir &dir)
{
    const double fs = 1.92e6, Ds = HST_DS, Dmin = 2, v = HST_V, fd = 1150;
    const int piece = 1024, n_pieces = 14000; // 2 Ds / v = 7.2 s = 13500 pieces
    SimPtr s = make_sim(1, 1, 1);
    ASSERT_EQ(chan_sim_set_hst(s.get(), 1, (float)(Ds / v * fs), (float)(Dmin / v * fs),
                               (float)(fd / fs)),
              0);
    // A constant input shows the applied frequency as the phase step of the
    // output within each piece.
    cvec x(piece, CFloat{1, 0}), y(piece);
    const CFloat *ip[1] = {x.data()};
    CFloat *op[1] = {y.data()};
    std::vector<float> freq(n_pieces), step(n_pieces);
    for (int k = 0; k < n_pieces; k++) {
        chan_sim_apply(s.get(), op, 0, ip, 0, piece, 1.0f, piece, 1);
        freq[k] = chan_sim_get_doppler(s.get(), 0);
        double a = 0;
        for (int i = 1; i < piece; i++)
            a += std::arg(std::complex<double>(y[i].re, y[i].im) *
                          std::conj(std::complex<double>(y[i - 1].re, y[i - 1].im)));
        step[k] = (float)(a / (2 * M_PI) / (piece - 1));
    }
    std::ofstream(dir.file("f.bin"), std::ios::binary)
            .write(reinterpret_cast<const char *>(freq.data()), freq.size() * sizeof(float));
    std::ofstream(dir.file("s.bin"), std::ios::binary)
            .write(reinterpret_cast<const char *>(step.data()), step.size() * sizeof(float));
}

// Every data set is made first, then one python run checks them all (one
// interpreter start for the whole suite).
class ChanSimStats : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dir_ = new TmpDir;
        ASSERT_FALSE(dir_->path.empty());
        gen_static_channel(*dir_);
        gen_noise(*dir_);
        gen_fading(*dir_);
        gen_hst(*dir_);
        results_ = new std::map<std::string, double>(run_python(*dir_, R"PY(
import sys
import numpy as np
import scipy.stats as st
import scipy.signal as sg
import scipy.special as sp

def StaticChannelMatchesNumpy():
    d = sys.argv[1]
    N = 9000
    x = np.fromfile(d + '/x.bin', dtype=np.complex64).astype(np.complex128).reshape(2, N)
    y = np.fromfile(d + '/y.bin', dtype=np.complex64).astype(np.complex128).reshape(2, N)
    m0 = np.array([[1, 0.5-0.5j], [0.8j, -0.3+0.1j]])
    m1 = np.array([[0.2+0.6j, 1], [-1, 0.4+0.4j]])
    n = np.arange(N)
    def delayed(d):
        z = np.zeros_like(x)
        z[:, d:] = x[:, :N - d]
        return z
    ref = 0.7 * (m0 @ delayed(3)) * np.exp(2j * np.pi * 0.00123 * n) + 0.3 * (m1 @ delayed(517))
    ref[0] *= np.exp(2j * np.pi * 0.0005 * n)
    ref[1] *= np.exp(-2j * np.pi * 0.0002 * n)
    print('st_max_err', np.max(np.abs(y - ref)))
    print('st_rms', np.sqrt(np.mean(np.abs(ref) ** 2)))
StaticChannelMatchesNumpy()

def NoisePowerMatchesSnr():
    d = sys.argv[1]
    N = 200000
    a = np.fromfile(d + '/n.bin', dtype=np.complex64).astype(np.complex128).reshape(6, N)
    for k, seed in enumerate(['pool', 'rng']):
        x = a[3 * k]
        for r in range(2):
            e = a[3 * k + 1 + r] - x
            snr = 10 * np.log10(np.mean(np.abs(x) ** 2) / np.mean(np.abs(e) ** 2))
            sd = np.sqrt(np.mean(np.abs(e) ** 2) / 2)
            parts = np.concatenate([e.real, e.imag]) / sd
            print('nz_%s_snr%d' % (seed, r), snr)
            print('nz_%s_mean%d' % (seed, r), abs(np.mean(e)) / sd)
            print('nz_%s_reim%d' % (seed, r), abs(np.mean(e.real * e.imag)) / sd ** 2)
            print('nz_%s_ks%d' % (seed, r), st.kstest(parts[::7], 'norm').pvalue)
NoisePowerMatchesSnr()

def RayleighFadingStatistics():
    d = sys.argv[1]
    n_rx, N, fd = 8, 120000, 0.2 / 20
    h = np.fromfile(d + '/h.bin', dtype=np.complex64).astype(np.complex128).reshape(n_rx, N)
    h = h[:, 2000:]
    p = np.mean(np.abs(h) ** 2)
    print('fa_power', p)
    env = np.abs(h).ravel() / np.sqrt(p)
    # Envelope CDF against Rayleigh of the measured power (sigma^2 = 1/2).
    xs = np.sort(env[::25])
    emp = np.arange(1, xs.size + 1) / xs.size
    print('fa_cdf_dist', np.max(np.abs(emp - st.rayleigh.cdf(xs, scale=np.sqrt(0.5)))))
    # Autocorrelation against J0.
    for lag in (10, 25, 40, 60):
        ac = np.mean(h[:, lag:] * np.conj(h[:, :-lag])).real / p
        print('fa_ac_err_%d' % lag, abs(ac - sp.j0(2 * np.pi * fd * lag)))
    # Doppler spectrum: power inside the band and the classical U shape.
    f, s = sg.welch(h, fs=1.0, nperseg=4096, return_onesided=False, axis=1)
    s = s.mean(axis=0)
    tot = np.sum(s)
    print('fa_in_band', np.sum(s[np.abs(f) <= 1.1 * fd]) / tot)
    edge = np.mean(s[(np.abs(f) > 0.75 * fd) & (np.abs(f) < 0.95 * fd)])
    mid = np.mean(s[np.abs(f) < 0.3 * fd])
    print('fa_edge_over_mid', edge / mid)
    # Level-crossing rate (up-crossings per sample) at three levels.
    for rho in (0.3, 1.0, 1.5):
        a = np.abs(h) / np.sqrt(p)
        up = np.sum((a[:, 1:] >= rho) & (a[:, :-1] < rho)) / (a.shape[0] * (a.shape[1] - 1))
        print('fa_lcr_ratio_%g' % rho, up / (np.sqrt(2 * np.pi) * fd * rho * np.exp(-rho * rho)))
RayleighFadingStatistics()

def HighSpeedTrainTrajectory():
    d = sys.argv[1]
    fs, Ds, Dmin, v, fd, piece = 1.92e6, 300.0, 2.0, 300 / 3.6, 1150.0, 1024
    f = np.fromfile(d + '/f.bin', dtype=np.float32).astype(np.float64)
    step = np.fromfile(d + '/s.bin', dtype=np.float32).astype(np.float64)
    # TS 36.104 B.3: fs(t) = fd cos(theta(t)), with
    # cos = (Ds/2 - vt) / sqrt(Dmin^2 + (Ds/2 - vt)^2) for 0 <= t <= Ds/v,
    # cos = (-1.5 Ds + vt) / sqrt(Dmin^2 + (-1.5 Ds + vt)^2) for Ds/v < t <= 2 Ds/v,
    # periodic in 2 Ds/v. Piece k sets the frequency from the start of piece k.
    t = np.mod(np.arange(f.size) * piece / fs, 2 * Ds / v)
    u = np.where(t <= Ds / v, Ds / 2 - v * t, -1.5 * Ds + v * t)
    want = fd * u / np.sqrt(Dmin ** 2 + u ** 2) / fs
    print('hs_max_err', np.max(np.abs(f - want)) / (fd / fs))
    print('hs_span', (f.max() - f.min()) / (fd / fs))
    # The output of piece k + 1 turns at the frequency of piece k.
    print('hs_applied_err', np.max(np.abs(step[1:] - f[:-1])) / (fd / fs))
    # Sign changes where the train passes a mast: t = Ds/(2v) and 3 Ds/(2v).
    sign = np.nonzero(np.diff(np.sign(f)))[0]
    print('hs_crossings', sign.size)
    print('hs_first_cross_s', (sign[0] + 1) * piece / fs)
HighSpeedTrainTrajectory()
)PY"));
    }
    static void TearDownTestSuite()
    {
        delete results_;
        delete dir_;
        results_ = nullptr;
        dir_ = nullptr;
    }
    // The results of one check, its prefix taken off.
    static std::map<std::string, double> section(const std::string &prefix)
    {
        std::map<std::string, double> r;
        if (!results_)
            return r;
        if (results_->count("skip"))
            r["skip"] = 1;
        for (auto &kv : *results_)
            if (kv.first.compare(0, prefix.size(), prefix) == 0)
                r[kv.first.substr(prefix.size())] = kv.second;
        return r;
    }
    static TmpDir *dir_;
    static std::map<std::string, double> *results_;
};

TmpDir *ChanSimStats::dir_ = nullptr;
std::map<std::string, double> *ChanSimStats::results_ = nullptr;

#define SKIP_WITHOUT_SCIPY(r) \
    if ((r).count("skip"))    \
    NORVEX_SKIP("/usr/bin/python3 with numpy and scipy not available")

// through a wrapping ring, against the channel written out in numpy.
TEST_F(ChanSimStats, StaticChannelMatchesNumpy)
{
    auto r = section("st_");
    SKIP_WITHOUT_SCIPY(r);
    ASSERT_EQ(r.count("max_err"), 1u);
    EXPECT_GT(r["rms"], 0.5);
    EXPECT_LT(r["max_err"], 1e-4);
}

// mean, independence of real and imaginary parts, and a normal distribution.
TEST_F(ChanSimStats, NoisePowerMatchesSnr)
{
    auto r = section("nz_");
    SKIP_WITHOUT_SCIPY(r);
    for (const char *seed : {"pool", "rng"}) {
        for (int k = 0; k < 2; k++) {
            std::string sfx = std::to_string(k);
            double want = -NOISE_LEVELS[k] - 20.0 * std::log10(NOISE_REF);
            ASSERT_EQ(r.count(std::string(seed) + "_snr" + sfx), 1u);
            EXPECT_NEAR(r[std::string(seed) + "_snr" + sfx], want, 0.05) << seed << k;
            EXPECT_LT(r[std::string(seed) + "_mean" + sfx], 0.01) << seed << k;
            EXPECT_LT(r[std::string(seed) + "_reim" + sfx], 0.01) << seed << k;
            EXPECT_GT(r[std::string(seed) + "_ks" + sfx], 1e-4) << seed << k;
        }
    }
}

// the realised Doppler 0.2 / M (M = 20 for f_d = 0.01).
TEST_F(ChanSimStats, RayleighFadingStatistics)
{
    auto r = section("fa_");
    SKIP_WITHOUT_SCIPY(r);
    ASSERT_EQ(r.count("power"), 1u);
    EXPECT_NEAR(r["power"], 1.0, 0.15);
    EXPECT_LT(r["cdf_dist"], 0.03);
    for (int lag : {10, 25, 40, 60})
        EXPECT_LT(r["ac_err_" + std::to_string(lag)], 0.1) << lag;
    EXPECT_GT(r["in_band"], 0.97);
    EXPECT_GT(r["edge_over_mid"], 1.3);
    for (const char *k : {"lcr_ratio_0.3", "lcr_ratio_1", "lcr_ratio_1.5"})
        EXPECT_NEAR(r[k], 1.0, 0.15) << k;
}

// the metres, seconds and hertz of the standard.
TEST_F(ChanSimStats, HighSpeedTrainTrajectory)
{
    auto r = section("hs_");
    SKIP_WITHOUT_SCIPY(r);
    ASSERT_EQ(r.count("max_err"), 1u);
    EXPECT_LT(r["max_err"], 2e-3);
    EXPECT_GT(r["span"], 1.9);
    EXPECT_LT(r["applied_err"], 2e-3);
    EXPECT_GE(r["crossings"], 2);
    EXPECT_NEAR(r["first_cross_s"], HST_DS / (2 * HST_V), 1e-3);
}

} // namespace
