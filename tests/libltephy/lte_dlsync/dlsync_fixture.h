// Test bench of the downlink synchronisation receiver: a cell built by the
// downlink modulator, sent through the loopback radio and read back, mixed
// onto receive antennas with optional impairments (delay, frequency offset,
// sampling-rate offset, white noise) computed here in double precision, and
// an event recorder.
#pragma once

#include "../lte_dl/lte_dl_radio.h"
#include "../lte_dl/lte_dl_ref.h"

#include "libltephy/lte_dl_demod.h"

#include <gtest/gtest.h>
#include <random>

namespace dlsync_test
{

using dl_ref::Cx;

struct Cell {
    int pci = 0;
    int ports = 1;
    int ext = 0;
    int tdd = 0;
    int n_rb = 6;
    int phich_dur = 0;
    int phich_res = 1;
    int uldl = 1;
    int ssf = 7;
    int cfi = 2;
    int sib1_br = 0;
};

inline int
bw_index(int n_rb)
{
    const int n[6] = {6, 15, 25, 50, 75, 100};
    for (int i = 0; i < 6; i++)
        if (n[i] == n_rb)
            return i;
    return -1;
}

// The 24 MIB bits of frame @p f as a 32-bit word, first bit most significant.
inline uint32_t
mib_word(const Cell &c, int f)
{
    return (uint32_t)bw_index(c.n_rb) << 29 | (uint32_t)c.phich_dur << 28 |
           (uint32_t)c.phich_res << 26 | (uint32_t)((f >> 2) & 0xFF) << 18 |
           (uint32_t)(c.sib1_br & 0x1F) << 13;
}

// Samples of @p n_sf subframes from frame f0, subframe 0, one vector per
// transmit antenna, read back from the loopback radio at v x 1.92 MHz.
// Empty on failure (reported through gtest).
inline std::vector<std::vector<Cx>>
transmit(const Cell &c, int f0, int n_sf, int v)
{
    std::vector<std::vector<Cx>> tx;
    const int sf_len = 1920 * v, n_ant = c.ports;
    dl_ref::Radio radio;
    if (!radio.open(n_ant, v * 1920000)) {
        ADD_FAILURE() << "trx_loopback.so beside " << NORVEX_BIN_DIR;
        return tx;
    }
    auto pool = dl_ref::make_pool(1);
    LteOutputConfig oc = dl_ref::out_config(v, n_ant, pool.get());
    oc.write = dl_ref::Radio::write;
    oc.opaque = &radio;
    dl_ref::OutPtr out(lte_output_create_async(&oc));
    if (!out) {
        ADD_FAILURE() << "transmit stream";
        return tx;
    }
    LteDlModConfig cfg;
    lte_dl_mod_config_init(&cfg);
    cfg.frame_structure = c.tdd ? LTE_FS_TYPE_2 : LTE_FS_TYPE_1;
    cfg.cyclic_prefix = c.ext ? LTE_CP_EXTENDED : LTE_CP_NORMAL;
    cfg.uldl_config = c.uldl;
    cfg.special_sf_config = c.ssf;
    cfg.n_antenna_pbch = c.ports;
    cfg.n_rb_dl = c.n_rb;
    cfg.n_id_cell = (uint16_t)c.pci;
    cfg.phich_duration = c.phich_dur;
    cfg.phich_resource = c.phich_res;
    dl_ref::ModPtr m(lte_dl_mod_init(out.get(), &cfg));
    if (!m) {
        ADD_FAILURE() << "modulator";
        return tx;
    }
    tx.assign(n_ant, {});
    for (int t = 0; t <= n_sf; t++) {
        int f = (f0 + t / 10) & 1023;
        uint32_t w = mib_word(c, f);
        LteDlSubframeDesc d{};
        d.frame = (uint16_t)f;
        d.subframe = (uint8_t)(t % 10);
        d.n_symb_cch = (uint8_t)c.cfi;
        d.force_pbch = t < 10;
        d.mib_hi = (uint16_t)(w >> 16);
        d.mib_lo = (uint8_t)(w >> 8);
        lte_dl_mod_subframe(m.get(), &d);
        lte_output_set_timestamp(out.get(), (int64_t)t * sf_len);
        lte_output_subframe(out.get());
        lte_output_wait(out.get());
        if (t == 0)
            continue;
        auto r = radio.read(sf_len);
        if ((int)r[0].size() != sf_len) {
            ADD_FAILURE() << "short read at " << t;
            tx.clear();
            return tx;
        }
        for (int a = 0; a < n_ant; a++)
            for (const CFloat &x : r[a])
                tx[a].push_back(Cx(x.re, x.im));
    }
    return tx;
}

struct Impair {
    int delay = 0;        // samples of silence (noise only) before the signal
    double freq_hz = 0;   // carrier offset
    double ppm = 0;       // sampling-rate offset of the receiver clock
    double noise_var = 0; // per complex sample
    uint32_t seed = 1;
};

// Receive antenna r = sum over transmit antennas t of gain(r, t) x tx_t,
// then the impairments.
inline std::vector<std::vector<CFloat>>
receive(const std::vector<std::vector<Cx>> &tx, int n_rx, double rate, const Impair &imp)
{
    const size_t n = tx[0].size();
    std::vector<std::vector<CFloat>> rx(n_rx);
    std::mt19937 gen(imp.seed);
    std::normal_distribution<double> nd(0.0, std::sqrt(imp.noise_var / 2));
    for (int r = 0; r < n_rx; r++) {
        std::vector<Cx> mix(n, Cx(0, 0));
        for (size_t t = 0; t < tx.size(); t++) {
            Cx g = std::polar(1.0 - 0.15 * (double)t, 0.9 * (double)t + 1.3 * r);
            for (size_t k = 0; k < n; k++)
                mix[k] += g * tx[t][k];
        }
        size_t total = n + (size_t)imp.delay;
        rx[r].resize(total);
        for (size_t k = 0; k < total; k++) {
            // Sample k of the receiver is taken at transmit time k (1 + ppm)
            // minus the delay; windowed-sinc interpolation.
            double pos = (double)k * (1.0 + imp.ppm * 1e-6) - imp.delay;
            Cx y(0, 0);
            if (imp.ppm == 0) {
                long i = (long)k - imp.delay;
                if (i >= 0 && i < (long)n)
                    y = mix[(size_t)i];
            } else {
                long c = (long)std::floor(pos);
                for (long i = c - 15; i <= c + 16; i++) {
                    if (i < 0 || i >= (long)n)
                        continue;
                    double x = pos - (double)i;
                    double s = x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
                    double wdw = 0.5 + 0.5 * std::cos(M_PI * x / 17.0);
                    y += mix[(size_t)i] * (s * wdw);
                }
            }
            y *= std::polar(1.0, 2 * M_PI * imp.freq_hz * (double)k / rate);
            if (imp.noise_var > 0)
                y += Cx(nd(gen), nd(gen));
            rx[r][k] = CFloat{(float)y.real(), (float)y.imag()};
        }
    }
    return rx;
}

// Records every event; answers kind 0 with `want_pci` when listed (or the
// first cell when it is -1), and on the lock marks every subframe for timing.
struct Recorder {
    std::vector<LteDlDemodEvent> ev;
    int want_pci = -1;
    int refuse = 0;
    LteDlDemod *rx = nullptr;
    static int cb(void *opaque, LteDlDemodEvent *e)
    {
        Recorder *r = static_cast<Recorder *>(opaque);
        if (e->kind == LTE_DL_DEMOD_EV_CELLS && !r->refuse) {
            for (int i = 0; i < e->n_cells; i++)
                if (r->want_pci < 0 || e->cells[i].pci == r->want_pci) {
                    e->selected_pci = e->cells[i].pci;
                    break;
                }
        }
        r->ev.push_back(*e); // with the answer
        if (e->kind == LTE_DL_DEMOD_EV_MIB && r->rx)
            for (int sf = 0; sf < 10; sf++)
                lte_dl_demod_set_subframe_mode(r->rx, sf, 1, 0);
        return 0;
    }
    std::vector<LteDlDemodEvent> of(int kind) const
    {
        std::vector<LteDlDemodEvent> o;
        for (const auto &e : ev)
            if (e.kind == kind)
                o.push_back(e);
        return o;
    }
};

struct DemodDel {
    void operator()(LteDlDemod *d) const
    {
        lte_dl_demod_end(d);
    }
};
using DemodPtr = std::unique_ptr<LteDlDemod, DemodDel>;

// Feeds the samples in blocks of @p block.
inline void
feed(LteDlDemod *d, const std::vector<std::vector<CFloat>> &rx, size_t from, size_t to, int block)
{
    std::vector<const CFloat *> p(rx.size());
    for (size_t k = from; k < to; k += (size_t)block) {
        int n = (int)std::min((size_t)block, to - k);
        for (size_t a = 0; a < rx.size(); a++)
            p[a] = rx[a].data() + k;
        lte_dl_demod_process(d, p.data(), n);
    }
}

} // namespace dlsync_test
