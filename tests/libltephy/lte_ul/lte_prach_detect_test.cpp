// PRACH detector against preambles synthesised here from TS 36.211 5.7.2 and
// 5.7.3 (own Zadoff-Chu, own DFT, own cyclic shifts for the unrestricted
// sets), with delays, frequency offsets, AWGN and 1 to 4 antennas.
//
// The default run is short. The long run (10 000 noise-only occasions and
// the detection probability at the conformance SNR) is disabled and run by
// hand:
//   libltephy_test_sse4_1 --gtest_also_run_disabled_tests --gtest_filter='PrachDetectLong*'
#include "libltephy/lte_prach.h"

#include "libcutils/stack.h"
#include "razovi/fft2.h"

#include <complex>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <math.h>
#include <random>
#include <string>
#include <vector>

namespace
{
using cd = std::complex<double>;

// TS 36.211 Table 5.7.2-2 (unrestricted) and 5.7.2-3 (format 4).
const int k_ncs_unres[16] = {0, 13, 15, 18, 22, 26, 32, 38, 46, 59, 76, 93, 119, 167, 279, 419};
const int k_ncs_fmt4[7] = {2, 4, 6, 8, 10, 12, 15};

std::vector<int>
read_roots()
{
    std::vector<int> u;
    std::ifstream f(std::string(NORVEX_TEST_DATA_DIR) + "/lte_prach_root_839.txt");
    std::string line;
    while (std::getline(f, line)) {
        int i, v;
        if (!line.empty() && line[0] != '#' && sscanf(line.c_str(), "%d %d", &i, &v) == 2)
            u.push_back(v);
    }
    return u;
}

struct Case {
    int format;     // LTE format 0..4
    int n_ant;      // receive antennas
    int zcz;        // zero-correlation-zone configuration
    int restricted; // 0, 1 type A, 2 type B
    int root;       // logical root index
    int freq_est;   // frequency estimation on
    int width;      // frequency search width (subcarriers)
};

struct Stats {
    int n = 0, detected = 0, ta_ok = 0, wrong = 0, freq_ok = 0, freq_valid = 0;
    double max_ta_err = 0, max_f_err = 0;
};

class Synth
{
  public:
    explicit Synth(const Case &c) : c_(c)
    {
        if (!dsu_stack_state())
            dsu_stack_init();
        dec_ = prach_decoder_new(c.format, 0, 0, 0, 1, c.n_ant, c.freq_est, 0);
        PrachConf pc = {(uint8_t)c.format, 0, 0, (uint8_t)c.zcz, (uint8_t)c.restricted,
                        (uint16_t)c.root};
        set_ = prach_decode_seq_init(dec_, &pc, 0, 0);
        const PrachFormatConfig *cfg = prach_decoder_get_config(dec_);
        l_ = cfg->n_zc;
        fl_ = cfg->prach_fft_len;
        n_rep_ = cfg->n_rep;
        cp_ = cfg->cp;
        k_bar_ = cfg->k_bar;
        k_offset_ = c.format == 4 ? -70 : -420;
        ifft_ = fft2_init(fl_, FFT2_INVERSE | FFT2_SELF_SORTING);
        fft_ = fft2_init(fl_, FFT2_SELF_SORTING);
        roots_ = read_roots();
    }
    ~Synth()
    {
        prach_decode_seq_free(set_);
        prach_decoder_free(dec_);
        fft2_end(ifft_);
        fft2_end(fft_);
    }
    bool ok() const { return dec_ && set_ && roots_.size() == 838; }
    int delay_window() const
    {
        // The zero-correlation zone in samples, less the 5 % guard and the
        // early margin of the search window, at most the cyclic prefix.
        int ncs = c_.restricted ? prach_decode_seq_get_list(set_)->n_cs
                  : c_.format == 4 ? k_ncs_fmt4[c_.zcz]
                                   : k_ncs_unres[c_.zcz];
        int per = c_.format == 4 ? 256 : 1536;
        int early = l_ == 839 ? 5 : 2;
        int w = ncs == 0 ? cp_ : (int)(ncs * per / (double)l_ * 0.95) - early - 2;
        return std::min(w, cp_);
    }

    // (u, C_v) of preamble p, from the standard's rules for unrestricted
    // sets; restricted sets take the detector's list (checked elsewhere).
    void preamble(int p, int *u, int *c_v)
    {
        if (c_.restricted) {
            const PrachSeqList *l = prach_decode_seq_get_list(set_);
            *u = l->root[l->root_slot[p]].u;
            *c_v = l->c_v[p];
            return;
        }
        int ncs = c_.format == 4 ? k_ncs_fmt4[c_.zcz] : k_ncs_unres[c_.zcz];
        int per_root = ncs == 0 ? 1 : l_ / ncs;
        int logical = (c_.root + p / per_root) % (l_ - 1);
        if (l_ == 839)
            *u = roots_[logical];
        else
            *u = (logical & 1) ? l_ - 1 - logical / 2 : logical / 2 + 1;
        *c_v = (p % per_root) * ncs;
    }

    // y_u(k) = sum_n x_u(n) e^(-j 2 pi n k / L), by direct summation.
    const std::vector<cd> &root_dft(int u)
    {
        auto it = dft_.find(u);
        if (it != dft_.end())
            return it->second;
        std::vector<cd> x(l_), y(l_);
        for (int n = 0; n < l_; n++) {
            long k = (long)u * n % (2L * l_) * (n + 1) % (2L * l_);
            x[n] = std::polar(1.0, -M_PI * (double)k / l_);
        }
        for (int k = 0; k < l_; k++) {
            cd s = 0;
            for (int n = 0; n < l_; n++)
                s += x[n] * std::polar(1.0, -2 * M_PI * (double)((long)n * k % l_) / l_);
            y[k] = s / sqrt((double)l_); // unit power per subcarrier
        }
        return dft_[u] = y;
    }

    // Runs one occasion: preamble p (or none when p < 0) delayed by tau
    // samples, frequency offset f_hz, amplitude amp, per-subcarrier SNR snr_db.
    PrachResult run(std::mt19937 &rng, int p, double tau, double f_hz, double snr_db,
                    double amp = 1.0)
    {
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::uniform_real_distribution<double> uni(0.0, 2 * M_PI);
        const double fs = 1.92e6;
        const double sigma = sqrt(pow(10.0, -snr_db / 10) / fl_ / 2);
        std::vector<CFloat> rows((size_t)n_rep_ * c_.n_ant * fl_);
        std::vector<CFloat> bins(fl_), time(fl_), tmp(fl_), out(fl_);
        std::vector<cd> y;
        int u = 0, c_v = 0;
        if (p >= 0) {
            preamble(p, &u, &c_v);
            y = root_dft(u);
        }
        for (int ant = 0; ant < c_.n_ant; ant++) {
            double ph = uni(rng);
            std::fill(bins.begin(), bins.end(), CFloat{0, 0});
            if (p >= 0) {
                for (int k = 0; k < l_; k++) {
                    int b = k_offset_ + k;
                    cd v = amp * y[k] * std::polar(1.0, 2 * M_PI * k * c_v / l_) *
                           std::polar(1.0, -2 * M_PI * b * tau / fl_ + ph);
                    bins[(b + fl_) % fl_] = {(float)v.real(), (float)v.imag()};
                }
            }
            fft2_exec(ifft_, time.data(), bins.data(), tmp.data(), 0);
            for (int r = 0; r < n_rep_; r++) {
                for (int i = 0; i < fl_; i++) {
                    cd s = cd(time[i].re, time[i].im) / (double)fl_;
                    s *= std::polar(1.0, 2 * M_PI * f_hz * (cp_ + r * fl_ + i) / fs);
                    s += cd(sigma * gauss(rng), sigma * gauss(rng));
                    tmp[i] = {(float)s.real(), (float)s.imag()};
                }
                std::vector<CFloat> t2(fl_);
                fft2_exec(fft_, out.data(), tmp.data(), t2.data(), 0);
                CFloat *row = &rows[(size_t)(r * c_.n_ant + ant) * fl_];
                for (int b = -fl_ / 2; b < fl_ / 2; b++)
                    row[fl_ / 2 + b] = out[(b + fl_) % fl_];
            }
        }
        PrachResult res = {};
        res.search_width = (int16_t)c_.width;
        int delivered = 0;
        PrachGroup *g = prach_group_new(dec_, done_cb, &delivered, &res);
        EXPECT_EQ(prach_group_add(g, set_, &res, k_offset_, 1000, k_bar_), 0);
        prach_group_add_symbols(g, nullptr, 0);
        PrachTimeNode *node = prach_group_first_node(g);
        EXPECT_EQ(prach_time_node_start(node), 1000);
        prach_decode_symb(node, rows.data(), fl_, 0, nullptr);
        prach_decoder_deliver(dec_);
        EXPECT_EQ(delivered, 1);
        return res;
    }

    void score(Stats *st, const PrachResult &res, int p, double tau, double f_hz)
    {
        st->n++;
        bool found = false;
        for (int i = 0; i < res.n_det; i++) {
            const PrachDetection &d = res.det[i];
            if (d.preamble != p) {
                st->wrong++;
                continue;
            }
            found = true;
            double err = fabs(d.ta_frac - tau);
            st->max_ta_err = std::max(st->max_ta_err, err);
            if (err <= 1.0 && abs(d.ta - (int)lround(tau)) <= 1)
                st->ta_ok++;
            if (d.freq_valid) {
                st->freq_valid++;
                double fe = fabs(d.freq_offset - f_hz);
                st->max_f_err = std::max(st->max_f_err, fe);
                if (fe < 60)
                    st->freq_ok++;
            }
        }
        if (found)
            st->detected++;
    }

    static void done_cb(void *arg, PrachResult *, int n) { *static_cast<int *>(arg) += n; }

    PrachDecoder *dec_ = nullptr;
    PrachSeqSet *set_ = nullptr;

  private:
    Case c_;
    int l_, fl_, n_rep_, cp_, k_bar_, k_offset_;
    Fft2Plan *ifft_, *fft_;
    std::vector<int> roots_;
    std::map<int, std::vector<cd>> dft_;
};

Stats
run_case(const Case &c, int n_occ, double snr_db, double f_hz, uint32_t seed)
{
    Synth s(c);
    Stats st;
    if (!s.ok()) {
        ADD_FAILURE() << "set-up failed";
        return st;
    }
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pre(0, 63);
    std::uniform_real_distribution<double> del(0.0, (double)s.delay_window());
    for (int i = 0; i < n_occ; i++) {
        int p = pre(rng);
        double tau = del(rng);
        PrachResult r = s.run(rng, p, tau, f_hz, snr_db);
        s.score(&st, r, p, tau, f_hz);
    }
    return st;
}

struct DetectCase {
    Case c;
    double snr_db;
    int n_occ;
};

class PrachDetect : public ::testing::TestWithParam<DetectCase>
{
};

// Every LTE format and N_CS class, 1 to 4 antennas: each preamble is found
// with the timing advance within one step, and no other preamble appears.
TEST_P(PrachDetect, FindsPreambleAndTiming)
{
    const DetectCase &d = GetParam();
    Stats st = run_case(d.c, d.n_occ, d.snr_db, 0.0, 1234u + d.c.format * 17 + d.c.zcz);
    EXPECT_EQ(st.detected, st.n) << "format " << d.c.format;
    EXPECT_EQ(st.ta_ok, st.n) << "max TA error " << st.max_ta_err;
    EXPECT_EQ(st.wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PrachDetect,
    ::testing::Values(DetectCase{{0, 1, 1, 0, 5, 0, 0}, -5.0, 30},
                      DetectCase{{0, 2, 12, 0, 300, 0, 0}, -8.0, 30},
                      DetectCase{{0, 4, 0, 0, 17, 0, 0}, -10.0, 20},
                      DetectCase{{1, 2, 14, 0, 600, 0, 0}, -8.0, 20},
                      DetectCase{{2, 2, 3, 0, 70, 0, 0}, -10.0, 20},
                      DetectCase{{3, 1, 9, 0, 837, 0, 0}, -8.0, 20},
                      DetectCase{{4, 2, 1, 0, 40, 0, 0}, 0.0, 30},
                      DetectCase{{4, 1, 6, 0, 137, 0, 0}, 3.0, 20}));

// Restricted sets: a Doppler shift of up to one subcarrier (type A) or two
// (type B) still gives the right preamble and timing.
TEST(PrachDetectRestricted, DopplerAliases)
{
    for (int type : {1, 2}) {
        Case c = {0, 2, 5, type, 200, 0, 0};
        for (double f : {0.0, 625.0, -1250.0, type == 2 ? 2500.0 : 1250.0}) {
            Stats st = run_case(c, 10, 0.0, f, 77u + type);
            EXPECT_EQ(st.detected, st.n) << "type " << type << " f " << f;
            EXPECT_EQ(st.ta_ok, st.n) << "type " << type << " f " << f << " " << st.max_ta_err;
            EXPECT_EQ(st.wrong, 0) << "type " << type << " f " << f;
        }
    }
}

// Two-repetition formats estimate the frequency offset; with a search width
// the coarse step finds the whole subcarriers. Its fractional part spreads by
// about 0.3 subcarrier (the leakage between subcarriers depends on the
// sequence), so the offsets here stay within 0.2 subcarrier of a whole one,
// where the fine step needs no help from it.
TEST(PrachDetectFreq, EstimatesTheOffset)
{
    for (int fmt : {2, 3}) {
        Case c = {fmt, 2, 1, 0, 10, 1, 24};
        for (double f : {-2400.0, -1450.0, -150.0, 0.0, 220.0, 1400.0, 2600.0}) {
            Stats st = run_case(c, 4, 15.0, f, 5u);
            EXPECT_EQ(st.detected, st.n) << fmt << " " << f;
            EXPECT_EQ(st.freq_valid, st.n);
            EXPECT_EQ(st.freq_ok, st.n) << "format " << fmt << " f " << f << " max error "
                                         << st.max_f_err;
        }
    }
    // One repetition: no estimate even when asked.
    Case c1 = {0, 1, 1, 0, 10, 1, 24};
    Stats st = run_case(c1, 3, 0.0, 300.0, 9u);
    EXPECT_EQ(st.detected, 3);
    EXPECT_EQ(st.freq_valid, 0);
}

TEST(PrachDetectPower, FollowsTheAmplitudeAndThreshold)
{
    Case c = {0, 2, 1, 0, 5, 0, 0};
    Synth s(c);
    ASSERT_TRUE(s.ok());
    std::mt19937 rng(3);
    PrachResult a = s.run(rng, 7, 3.0, 0, 10.0, 1.0);
    PrachResult b = s.run(rng, 7, 3.0, 0, 20.0, sqrt(10.0));
    ASSERT_EQ(a.n_det, 1);
    ASSERT_EQ(b.n_det, 1);
    EXPECT_NEAR(b.det[0].power - a.det[0].power, 10.0, 0.5);
    EXPECT_GT(a.det[0].peak_to_mean, 14.77f);
    // Default thresholds by repetitions.
    EXPECT_NEAR(10 * log10(prach_decode_seq_get_threshold(s.set_)), 14.77, 0.01);
    PrachDecoder *d4 = prach_decoder_new(PRACH_FMT_NR2, 0, 0, 0, 1, 1, 0, 0);
    PrachConf pc = {PRACH_FMT_NR2, 0, 0, 1, 0, 0};
    PrachSeqSet *s4 = prach_decode_seq_init(d4, &pc, 0, 0);
    EXPECT_NEAR(10 * log10(prach_decode_seq_get_threshold(s4)), 11.5, 0.01);
    prach_decode_seq_free(s4);
    s4 = prach_decode_seq_init(d4, &pc, 1, 7.0f);
    EXPECT_NEAR(10 * log10(prach_decode_seq_get_threshold(s4)), 7.0, 0.01);
    prach_decode_seq_free(s4);
    prach_decoder_free(d4);
    int n, g;
    prach_decoder_get_corr_size(s.dec_, &n, &g);
    EXPECT_EQ(n / g, 1536);
}

// A node delivered without symbols leaves its results empty; flush delivers
// incomplete groups.
TEST(PrachDetectGroups, EmptyNodesAndFlush)
{
    Case c = {0, 1, 1, 0, 5, 0, 0};
    Synth s(c);
    ASSERT_TRUE(s.ok());
    PrachResult res[2] = {};
    res[0].n_det = 5;
    int delivered = 0;
    PrachGroup *g = prach_group_new(s.dec_, Synth::done_cb, &delivered, res);
    ASSERT_EQ(prach_group_add(g, s.set_, &res[0], -420, 2000, 7), 0);
    ASSERT_EQ(prach_group_add(g, s.set_, &res[1], -420, 1000, 7), 0);
    prach_group_add_symbols(g, nullptr, 0);
    PrachTimeNode *first = prach_group_first_node(g);
    EXPECT_EQ(prach_time_node_start(first), 1000); // ascending start times
    prach_decode_symb(first, nullptr, 0, 0, nullptr);
    prach_decoder_deliver(s.dec_);
    EXPECT_EQ(delivered, 0); // one node still pending
    prach_decoder_flush(s.dec_);
    EXPECT_EQ(delivered, 2);
    EXPECT_EQ(res[1].n_det, 0);
}

TEST(PrachDetectNoise, NoFalseAlarms)
{
    Case c = {0, 2, 1, 0, 5, 0, 0};
    Synth s(c);
    ASSERT_TRUE(s.ok());
    std::mt19937 rng(11);
    int fa = 0;
    for (int i = 0; i < 150; i++)
        fa += s.run(rng, -1, 0, 0, 0.0).n_det;
    EXPECT_EQ(fa, 0);
}

// By hand: 10 000 noise-only occasions (false alarms below 0.1 %) and the
// detection probability at the conformance SNR of format 0 with 2 antennas.
TEST(PrachDetectLong, DISABLED_FalseAlarmsAndDetection)
{
    Case c = {0, 2, 1, 0, 5, 0, 0};
    Synth s(c);
    ASSERT_TRUE(s.ok());
    std::mt19937 rng(2024);
    int fa_occ = 0;
    for (int i = 0; i < 10000; i++)
        fa_occ += s.run(rng, -1, 0, 0, 0.0).n_det > 0;
    printf("noise-only occasions 10000: with a detection %d (%.3f %%)\n", fa_occ,
           fa_occ / 100.0);
    EXPECT_LT(fa_occ, 10);
    for (double snr : {-14.2, -13.0, -12.0, -10.0}) {
        Stats st = run_case(c, 2000, snr, 0.0, 99u);
        printf("format 0, 2 antennas, SNR %.1f dB: Pd %.4f, TA within one step %.4f, "
               "wrong preambles %d\n",
               snr, (double)st.detected / st.n, (double)st.ta_ok / st.n, st.wrong);
    }
}
} // namespace
