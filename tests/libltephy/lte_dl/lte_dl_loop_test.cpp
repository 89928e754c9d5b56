// A 20 MHz, two-port cell through a real transmit stream into the loopback
// radio for 100 subframes: the samples read back hold, symbol after symbol,
// the grid the modulator built (checked with an FFT written here).
#include "lte_dl_radio.h"
#include "lte_dl_ref.h"


#include <gtest/gtest.h>
#include <string>

namespace
{

using dl_ref::Cx;

// Radix-2 decimation-in-time forward DFT, X(k) = sum x(n) e^(-j 2 pi k n / N).
void
fft(std::vector<Cx> &a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        Cx wl = std::polar(1.0, -2 * M_PI / (double)len);
        for (size_t i = 0; i < n; i += len) {
            Cx w(1, 0);
            for (size_t k = 0; k < len / 2; k++) {
                Cx u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

TEST(LteDlLoop, TwentyMegahertzTwoPortsThroughTheLoopbackRadio)
{
    phy_lib_init();
    const int n_rb = 100, n_sc = 1200, n_ant = 2, v = 16, n_fft = 2048, sf_len = 30720;
    const int n_sf = 100;
    dl_ref::Radio radio;
    ASSERT_TRUE(radio.open(n_ant, v * 1920000)) << "trx_loopback.so beside " << NORVEX_BIN_DIR;
    auto pool = dl_ref::make_pool(2);
    LteOutputConfig oc = dl_ref::out_config(v, n_ant, pool.get());
    oc.write = dl_ref::Radio::write;
    oc.opaque = &radio;
    dl_ref::OutPtr out(lte_output_create_async(&oc));
    ASSERT_NE(out, nullptr);
    LteDlModConfig cfg;
    lte_dl_mod_config_init(&cfg);
    cfg.n_rb_dl = n_rb;
    cfg.n_antenna_pbch = 2;
    cfg.n_id_cell = 1;
    cfg.gain = 0.5f;
    dl_ref::ModPtr m(lte_dl_mod_init(out.get(), &cfg));
    ASSERT_NE(m, nullptr);

    // Symbols checked in every subframe: 0 (CRS, PCFICH, PHICH, PDCCH) and
    // 6 (PSS in subframes 0 and 5, shared-channel REs otherwise empty).
    const int check[2] = {0, 6};
    std::vector<std::vector<Cx>> want(n_sf * 2 * n_ant);
    uint8_t payload[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    std::vector<std::vector<CFloat>> rx(n_ant);
    for (int t = 0; t <= n_sf; t++) {
        LtePhichEntry ph{(uint8_t)(t & 1), (uint8_t)(t % 13), (uint8_t)(t % 8), 1.0f};
        LtePdcchEntry pd[2] = {{0, 3, (uint16_t)(0x100 + t), 43, payload, 1.0f},
                               {8, 2, 0xFFFF, 31, payload, 1.0f}};
        LteDlSubframeDesc d{};
        d.frame = (uint16_t)(t / 10);
        d.subframe = (uint8_t)(t % 10);
        d.n_symb_cch = 2;
        d.mib_hi = 0x5A5A;
        d.n_phich = 1;
        d.phich = &ph;
        d.n_pdcch = 2;
        d.pdcch = pd;
        lte_dl_mod_subframe(m.get(), &d);
        if (t < n_sf)
            for (int i = 0; i < 2; i++)
                for (int a = 0; a < n_ant; a++) {
                    auto &w = want[(t * 2 + i) * n_ant + a];
                    for (int k = 0; k < n_sc; k++)
                        w.push_back(dl_ref::grid_at(m.get(), a, check[i], k));
                }
        lte_output_set_timestamp(out.get(), (int64_t)t * sf_len);
        lte_output_subframe(out.get());
        lte_output_wait(out.get());
        if (t == 0) {
            // The stream has started and told the modulator its sub-carriers.
            EXPECT_NEAR(lte_dl_mod_get_amplitude(m.get()), 0.5 / std::sqrt(1200.0), 1e-7);
            continue;
        }
        auto r = radio.read(sf_len);
        ASSERT_EQ((int)r[0].size(), sf_len) << t;
        for (int a = 0; a < n_ant; a++)
            rx[a].insert(rx[a].end(), r[a].begin(), r[a].end());
    }
    EXPECT_EQ(radio.written, (int64_t)(n_sf + 1) * sf_len);

    // Symbol w of subframe t starts its useful part after the prefixes
    // 160, 144 x 6 per slot (at 30.72 MHz).
    auto start_of = [&](int t, int w) {
        int64_t s = (int64_t)t * sf_len;
        for (int j = 0; j <= w; j++)
            s += (j % 7 == 0 ? 160 : 144) + (j < w ? n_fft : 0);
        return s;
    };
    Cx scale(0, 0);
    double worst = 0;
    int pss_seen = 0;
    for (int t = 0; t < n_sf; t++) {
        for (int i = 0; i < 2; i++) {
            for (int a = 0; a < n_ant; a++) {
                std::vector<Cx> y(n_fft);
                int64_t s0 = start_of(t, check[i]);
                for (int n = 0; n < n_fft; n++)
                    y[n] = Cx(rx[a][s0 + n].re, rx[a][s0 + n].im);
                fft(y);
                const auto &x = want[(t * 2 + i) * n_ant + a];
                double energy = 0;
                for (const Cx &c : x)
                    energy += std::norm(c);
                if (energy == 0) {
                    double e = 0;
                    for (const Cx &c : y)
                        e += std::norm(c);
                    EXPECT_LT(e, 1e-12) << t << " " << a;
                    continue;
                }
                auto bin = [&](int k) { return k < 600 ? (k - 600 + n_fft) : (k - 599); };
                if (scale == Cx(0, 0)) {
                    Cx num(0, 0);
                    double den = 0;
                    for (int k = 0; k < n_sc; k++) {
                        num += y[bin(k)] * std::conj(x[k]);
                        den += std::norm(x[k]);
                    }
                    ASSERT_GT(den, 0);
                    scale = num / den;
                }
                double err = 0, ref = 0;
                for (int k = 0; k < n_sc; k++) {
                    err += std::norm(y[bin(k)] - scale * x[k]);
                    ref += std::norm(scale * x[k]);
                }
                // Outside the carrier (and at DC) nothing.
                double outside = std::norm(y[0]);
                for (int f = 601; f < n_fft - 600; f++)
                    outside += std::norm(y[f]);
                EXPECT_LT(outside, 1e-6 * ref) << t << " " << a;
                worst = std::max(worst, std::sqrt(err / ref));
                if (check[i] == 6)
                    pss_seen++;
            }
        }
    }
    EXPECT_LT(worst, 1e-3);
    EXPECT_EQ(pss_seen, 20 * n_ant); // subframes 0 and 5 of ten frames
    phy_lib_end();
}

// Everything a stream writes, one vector per channel (padding as zeros).
struct Capture {
    std::vector<std::vector<Cx>> ch;
    static void write(void *opaque, const CFloat *const *smp, int count, int64_t, int)
    {
        Capture *c = static_cast<Capture *>(opaque);
        for (size_t a = 0; a < c->ch.size(); a++)
            for (int i = 0; i < count; i++)
                c->ch[a].push_back(smp ? Cx(smp[a][i].re, smp[a][i].im) : Cx(0, 0));
    }
};

TEST(LteDlLoop, OffsetCarrierKeepsThePhaseOfAContinuousCarrier)
{
    // The same cell at +60 sub-carriers (900 kHz) of one stream and at the
    // centre of another: the first stream's samples are the second's mixed
    // up by a continuous e^(j 2 pi f t), prefixes and subframe starts included.
    phy_lib_init();
    const int v = 4, n_fft = 512, L = 60, sf_len = 7680, n_sf = 6;
    auto pool = dl_ref::make_pool(1);
    Capture cap[2];
    dl_ref::OutPtr out[2];
    dl_ref::ModPtr mod[2];
    for (int i = 0; i < 2; i++) {
        cap[i].ch.resize(1);
        LteOutputConfig oc = dl_ref::out_config(v, 1, pool.get());
        oc.write = Capture::write;
        oc.opaque = &cap[i];
        out[i].reset(lte_output_create_async(&oc));
        ASSERT_NE(out[i], nullptr);
        LteDlModConfig cfg;
        lte_dl_mod_config_init(&cfg);
        cfg.n_rb_dl = 6;
        cfg.n_id_cell = 250;
        cfg.freq_offset = i == 0 ? L * 15000 : 0;
        mod[i].reset(lte_dl_mod_init(out[i].get(), &cfg));
        ASSERT_NE(mod[i], nullptr);
    }
    uint8_t payload[4] = {0xC3, 0x5A, 0x0F, 0xF0};
    for (int t = 0; t < n_sf; t++) {
        LtePdcchEntry pd{0, 2, 0x4444, 27, payload, 1.0f};
        for (int i = 0; i < 2; i++) {
            LteDlSubframeDesc d{};
            d.frame = 0;
            d.subframe = (uint8_t)t;
            d.n_symb_cch = 3;
            d.n_pdcch = 1;
            d.pdcch = &pd;
            lte_dl_mod_subframe(mod[i].get(), &d);
            lte_output_set_timestamp(out[i].get(), (int64_t)t * sf_len);
            lte_output_subframe(out[i].get());
            lte_output_wait(out[i].get());
        }
    }
    size_t n = std::min(cap[0].ch[0].size(), cap[1].ch[0].size());
    ASSERT_GE(n, (size_t)(n_sf - 1) * sf_len);
    double err = 0, ref = 0;
    for (size_t k = 0; k < n; k++) {
        Cx mixed = cap[1].ch[0][k] * std::polar(1.0, 2 * M_PI * L * (double)(k % n_fft) / n_fft);
        err += std::norm(cap[0].ch[0][k] - mixed);
        ref += std::norm(mixed);
    }
    ASSERT_GT(ref, 0);
    EXPECT_LT(std::sqrt(err / ref), 1e-4);
    phy_lib_end();
}

} // namespace
