// NR modulator on a real transmit stream into the loopback radio: slots with
// SSB, PDCCH, PDSCH, CSI-RS and PRS at 15, 30 and 120 kHz with 1 to 4
// antennas. The samples read back, cut and transformed here (radix-2 FFT
// written here) and also passed through a receive stream, hold in every
// symbol the grid the modulator wrote (seen by a listening source registered
// after it); every DCI decodes from the received grid. An SSB at 15 kHz on a 30 kHz
// carrier appears once per SSB half frame at the symbol times computed here.
#include "../lte_dl/lte_dl_radio.h"
#include "radio/lte_input.h"
#include "libcutils/job.h"
#include "libltephy/nr_enc.h"
#include "libltephy/nr_seq.h"
#include "libltephy/phy_lib.h"
#include "libltephy/pn.h"
#include "libltephy/polar.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace
{

using Cx = std::complex<double>;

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

struct PoolDel {
    void operator()(DsuThreadPool *p) const
    {
        dsu_thread_pool_free(p);
    }
};
struct OutDel {
    void operator()(LteOutput *o) const
    {
        lte_output_end(o);
    }
};
struct ModDel {
    void operator()(NrMod *m) const
    {
        nr_mod_end(m);
    }
};

// A source registered after the modulator: it adds nothing and keeps the
// carrier's sub-carriers of each symbol as the modulator left them.
struct Listener {
    int n_ant = 0, nc = 0, first_sc = 0, width = 0;
    std::vector<std::vector<Cx>> *slot = nullptr; // 14 x n_ant x nc
    static void put(void *opaque, LteOutputBuf *b, int symbol, int stream_index, LteOutputMod *)
    {
        Listener *l = static_cast<Listener *>(opaque);
        if (stream_index != 0 || !l->slot)
            return;
        auto &g = (*l->slot)[symbol];
        g.assign((size_t)l->n_ant * l->nc, Cx(0, 0));
        for (int a = 0; a < l->n_ant; a++)
            for (int k = 0; k < l->nc; k++) {
                const CFloat &v = b->buf[(size_t)a * b->stride + b->stride / 2 + l->first_sc + k];
                g[(size_t)a * l->nc + k] = Cx(v.re, v.im);
            }
    }
};

// The receive stream's demodulator side: each symbol's carrier bins, by
// slot (found from the slot's start timestamp) and symbol.
struct Receiver {
    int n_ant = 0, nc = 0, first_sc = 0, fft_len = 0;
    const std::vector<int64_t> *starts = nullptr;
    std::map<const CFloat *, int> slot_of_buf;
    std::map<std::pair<int, int>, std::vector<Cx>> got;
    static void slot_start(void *opaque, int64_t ts, CFloat *buf, int)
    {
        Receiver *r = static_cast<Receiver *>(opaque);
        int slot = -1;
        for (size_t i = 0; i < r->starts->size(); i++)
            if ((*r->starts)[i] == ts)
                slot = (int)i;
        r->slot_of_buf[buf] = slot;
    }
    static void symbol(void *opaque, CFloat *buf, int stride, int index)
    {
        Receiver *r = static_cast<Receiver *>(opaque);
        if (!buf)
            return;
        auto it = r->slot_of_buf.find(buf - (size_t)index * r->n_ant * stride);
        if (it == r->slot_of_buf.end() || it->second < 0)
            return;
        std::vector<Cx> v((size_t)r->n_ant * r->nc);
        for (int a = 0; a < r->n_ant; a++)
            for (int k = 0; k < r->nc; k++) {
                const CFloat &x = buf[(size_t)a * stride + r->fft_len / 2 + r->first_sc + k];
                v[(size_t)a * r->nc + k] = Cx(x.re, x.im);
            }
        r->got[{it->second, index}] = v;
    }
};

struct LoopCase {
    int mu, n_ant, rate, n_rb, ssb_mu, n_slots;
};

class NrLoop : public ::testing::TestWithParam<LoopCase>
{
};

TEST_P(NrLoop, ReceivedGridsEqualWrittenGrids)
{
    const LoopCase k = GetParam();
    phy_lib_init();
    dl_ref::Radio radio;
    ASSERT_TRUE(radio.open(k.n_ant, k.rate * 1920000)) << "trx_loopback.so beside "
                                                       << NORVEX_BIN_DIR;
    DsuThreadPoolParams pp{};
    pp.nb_threads = 2;
    snprintf(pp.name, sizeof(pp.name), "nrloop");
    std::unique_ptr<DsuThreadPool, PoolDel> pool(dsu_thread_pool_new(&pp));
    LteOutputConfig oc{};
    oc.rate_mult = k.rate;
    oc.mu = k.mu;
    oc.sample_rate = k.rate * 1920000;
    oc.n_ant = k.n_ant;
    oc.n_subband = 1;
    oc.pool = pool.get();
    oc.write = dl_ref::Radio::write;
    oc.opaque = &radio;
    std::unique_ptr<LteOutput, OutDel> out(lte_output_create_async(&oc));
    ASSERT_NE(out, nullptr);
    const int N = 128 * k.rate >> k.mu;
    const bool ssb_other = k.ssb_mu != k.mu;

    NrModConfig c;
    nr_mod_config_init(&c);
    c.stream = out.get();
    c.mu = (uint8_t)k.mu;
    c.ssb_mu = (uint8_t)k.ssb_mu;
    c.n_rb = k.n_rb;
    c.n_ant = k.n_ant;
    c.pci = 123;
    c.ss_pbch_L = k.ssb_mu == 3 ? 64 : 8;
    c.ssb_bitmap = k.ssb_mu == 3 ? 0x00000000000000F1ull : 0x0Fu;
    c.ssb_count = 1;
    c.ssb_period = 2; // the first half frame of every frame
    c.gain = 0.7f;
    if (ssb_other) {
        // The carrier in the lower part of the stream, the 15 kHz SSB in
        // the upper part.
        c.carrier_offset = -(N / 4);
        c.ssb_carrier_offset[0] = 2 * (N / 4) + 40;
    } else {
        c.ssb_carrier_offset[0] = 36;
    }
    std::unique_ptr<NrMod, ModDel> m(nr_mod_init(&c));
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < c.ss_pbch_L; i++) {
        CFloat w[4];
        for (int a = 0; a < k.n_ant; a++)
            w[a] = CFloat{(float)cos(0.3 * i + a), (float)sin(0.3 * i + a)};
        nr_mod_set_ssb_precoding(m.get(), i, w);
    }
    const int nc = m->n_carriers;
    Listener lis;
    lis.n_ant = k.n_ant;
    lis.nc = nc;
    lis.first_sc = c.carrier_offset - nc / 2;
    LteOutputModDesc ld{};
    ld.opaque = &lis;
    ld.put_symbol = Listener::put;
    LteOutputMod *lreg = lte_output_add_mod(out.get(), &ld);
    ASSERT_NE(lreg, nullptr);

    std::mt19937 rng(k.mu * 10 + k.n_ant);
    std::vector<std::vector<std::vector<Cx>>> written((size_t)k.n_slots,
                                                      std::vector<std::vector<Cx>>(14));
    std::vector<int64_t> slot_start((size_t)k.n_slots + 1, 0);
    std::vector<std::vector<CFloat>> rx((size_t)k.n_ant);
    std::vector<std::vector<NrPdcchEntry>> sent((size_t)k.n_slots);
    nr_mod_set_slot(m.get(), 100, 0, 0);
    const int spf = 1 << k.mu;
    int64_t ts = 0;
    for (int t = 0; t <= k.n_slots; t++) {
        // Slot content.
        std::vector<NrRbRange> cs_r = {{0, 12}};
        std::vector<NrPdcchEntry> dci(2);
        for (int i = 0; i < 2; i++) {
            NrPdcchEntry &e = dci[i];
            e = NrPdcchEntry{};
            e.cce_index = (uint8_t)(2 * i);
            e.log2_al = 1;
            e.rnti = (uint16_t)(0x100 + t);
            e.dmrs_amplitude = e.data_amplitude = 1.0f;
            for (int a = 0; a < k.n_ant; a++)
                e.weights[a] = CFloat{a == i % k.n_ant ? 1.0f : 0.5f, 0.0f};
            e.payload_len = 39;
            for (auto &b : e.payload)
                b = (uint8_t)rng();
        }
        NrPdcchGroup g{};
        g.prb_reg = cs_r.data();
        g.n_prb_reg = 1;
        g.n_rb = 12;
        g.duration = 2;
        g.precoder_granularity = (uint8_t)(t & 1);
        g.dmrs_scrambling_id = 55;
        g.n_entries = 2;
        g.entries = dci.data();
        std::vector<NrRbRange> pr = {{14, 8}};
        std::vector<uint8_t> tb(100 + 3);
        for (auto &b : tb)
            b = (uint8_t)rng();
        std::vector<CFloat> prec(8 * 4, CFloat{0.0f, 0.0f});
        for (int a = 0; a < k.n_ant; a++)
            prec[a * 8] = CFloat{1.0f, 0.25f * a};
        NrPdschDesc pd{};
        pd.rb_alloc = pr.data();
        pd.n_ranges = 1;
        pd.start_symb = 2;
        pd.n_symb = 12;
        pd.n_codeword = 1;
        pd.cw[0].tb = tb.data();
        pd.cw[0].tb_len = 100;
        pd.cw[0].mod = 2;
        pd.cw[0].bg = 1;
        pd.n_layer = 1;
        pd.rnti = 0x4001;
        pd.data_scrambling_id = 9;
        pd.dmrs_len = 1;
        pd.dmrs_cdm_groups = 1;
        pd.dmrs_scrambling_id[0] = 10;
        pd.dmrs_scrambling_id[1] = 11;
        pd.ptrs_power = 1.0f;
        pd.amplitude = 1.0f;
        pd.precoding = prec.data();
        pd.precoding_stride = 8;
        std::vector<CFloat> cw((size_t)2 * k.n_ant, CFloat{0.6f, 0.0f});
        NrCsiRsDesc cm{};
        cm.cdm_type = NR_CSI_CDM_FD2;
        cm.n_port_code = 1;
        cm.density_code = 1;
        cm.first_rb = 0;
        cm.n_rb = (uint16_t)k.n_rb;
        cm.k_l_count = 1;
        cm.k[0] = 4;
        cm.l[0] = 13;
        cm.nzp = 1;
        cm.n_id = 300;
        cm.amplitude = 1.0f;
        cm.weights = cw.data();
        NrPrsDesc prs{};
        prs.first_rb = 0;
        prs.n_rb = 12;
        prs.start_symb = 10;
        prs.n_symb = 2;
        prs.comb_size = 4;
        prs.re_offset = 1;
        prs.n_id = 17;
        prs.amplitude = 1.0f;
        for (int a = 0; a < k.n_ant; a++)
            prs.weights[a] = CFloat{1.0f, 0.0f};
        uint8_t mib[4] = {0, 0x42, 0x12, 0x34};
        NrSlotDesc d{};
        d.n_active_symb = 14;
        d.mib_present = 1;
        d.mib = mib;
        d.n_pdcch = 1;
        d.pdcch = &g;
        d.n_pdsch = (t % 3 != 2) ? 1 : 0;
        d.pdsch = &pd;
        d.n_csi_rs = (t % 4 == 1) ? 1 : 0;
        d.csi_rs = &cm;
        d.n_prs = (t % 5 == 3) ? 1 : 0;
        d.prs = &prs;
        if (t < k.n_slots)
            sent[t] = dci;
        nr_mod_slot_start(m.get(), &d);
        lte_output_mod_set_subframe(lreg, &m->slot_rec);
        lis.slot = t < k.n_slots ? &written[t] : nullptr;
        if (t < k.n_slots)
            slot_start[t + 1] = slot_start[t] + nr_mod_get_slot_samples(m.get(), t % spf, 1);
        const int len = nr_mod_get_slot_samples(m.get(), t % spf, 1);
        lte_output_set_timestamp(out.get(), ts);
        lte_output_subframe(out.get());
        lte_output_wait(out.get());
        ts += len;
        if (t == 0)
            continue;
        auto r = radio.read(nr_mod_get_slot_samples(m.get(), (t - 1) % spf, 1));
        for (int a = 0; a < k.n_ant; a++)
            rx[a].insert(rx[a].end(), r[a].begin(), r[a].end());
    }
    lte_output_remove_mod(lreg);
    ASSERT_EQ((int64_t)rx[0].size(), slot_start[k.n_slots]);

    // Symbol by symbol: the FFT of the useful part against the written grid.
    std::vector<std::vector<std::vector<Cx>>> coreset_rx((size_t)k.n_slots,
                                                         std::vector<std::vector<Cx>>(2));
    Cx scale(0, 0);
    double worst = 0, worst_ssb = 0;
    int compared = 0;
    const int srn = k.rate;
    for (int t = 0; t < k.n_slots; t++) {
        int64_t s0 = slot_start[t];
        for (int l = 0; l < 14; l++) {
            int tt = 14 * (t % spf) + l;
            int cp = 9 * k.rate / spf + ((tt == 0 || tt == 7 * spf) ? srn : 0);
            s0 += cp;
            for (int a = 0; a < k.n_ant; a++) {
                std::vector<Cx> y((size_t)N);
                for (int n = 0; n < N; n++)
                    y[n] = Cx(rx[a][s0 + n].re, rx[a][s0 + n].im);
                fft(y);
                const auto &w = written[t][l];
                auto bin0 = [&](int kk) { return ((lis.first_sc + kk) % N + N) % N; };
                if (a == 0 && l < 2)
                    for (int kk = 0; kk < nc; kk++)
                        coreset_rx[t][l].push_back(y[bin0(kk)]);
                ASSERT_EQ(w.size(), (size_t)k.n_ant * nc) << "slot " << t << " symbol " << l;
                auto bin = [&](int kk) { return ((lis.first_sc + kk) % N + N) % N; };
                if (scale == Cx(0, 0)) {
                    Cx num(0, 0);
                    double den = 0;
                    for (int kk = 0; kk < nc; kk++) {
                        num += y[bin(kk)] * std::conj(w[(size_t)a * nc + kk]);
                        den += std::norm(w[(size_t)a * nc + kk]);
                    }
                    if (den == 0)
                        continue;
                    scale = num / den;
                }
                double err = 0, ref = 0;
                for (int kk = 0; kk < nc; kk++) {
                    Cx want = scale * w[(size_t)a * nc + kk];
                    err += std::norm(y[bin(kk)] - want);
                    ref += std::norm(want);
                }
                if (ref == 0) {
                    EXPECT_LT(err, 1e-9 + (ssb_other ? 1e-4 : 0.0) * std::norm(scale))
                            << "slot " << t << " symbol " << l << " antenna " << a;
                    continue;
                }
                // With the 15 kHz SSB in the air (subframes 0 and 1 of every
                // frame here) its side lobes reach the carrier's bins.
                const int sf = t / spf;
                if (ssb_other && sf % 10 < 2)
                    worst_ssb = std::max(worst_ssb, std::sqrt(err / ref));
                else
                    worst = std::max(worst, std::sqrt(err / ref));
                compared++;
            }
            s0 += N;
        }
    }
    EXPECT_GT(compared, k.n_slots * 10);

    // The same samples through a receive stream: its symbols hold the
    // written grids.
    {
        LteInputConfig ic;
        lte_input_stream_config_init(&ic);
        ic.sample_rate = k.rate * 1920000;
        ic.rate_mult = k.rate;
        ic.mu = k.mu;
        ic.n_ant = k.n_ant;
        LteInput *in = lte_input_create_async(&ic);
        ASSERT_NE(in, nullptr);
        Receiver rcv;
        rcv.n_ant = k.n_ant;
        rcv.nc = nc;
        rcv.first_sc = lis.first_sc;
        rcv.fft_len = N;
        rcv.starts = &slot_start;
        LteInputDemodDesc dd{};
        dd.opaque = &rcv;
        dd.slot_start_cb = Receiver::slot_start;
        dd.symbol_cb = Receiver::symbol;
        dd.first_sc = lis.first_sc;
        dd.n_sc = nc;
        LteInputDemod *reg = lte_input_add_demod(in, &dd);
        ASSERT_NE(reg, nullptr);
        const int64_t total = slot_start[k.n_slots];
        for (int64_t off = 0; off < total;) {
            int n = (int)std::min<int64_t>(4096, total - off);
            std::vector<const CFloat *> p((size_t)k.n_ant);
            for (int a = 0; a < k.n_ant; a++)
                p[a] = rx[a].data() + off;
            lte_input_push_samples(in, p.data(), n);
            off += n;
        }
        std::vector<CFloat> z((size_t)2 * N * 16, CFloat{0.0f, 0.0f});
        std::vector<const CFloat *> pz((size_t)k.n_ant, z.data());
        lte_input_push_samples(in, pz.data(), (int)z.size());
        lte_input_stop(in);
        Cx sc(0, 0);
        double worst_in = 0;
        int n_sym = 0;
        for (int t = 0; t < k.n_slots; t++) {
            const int sf = t / spf;
            if (ssb_other && sf % 10 < 2)
                continue; // the SSB's side lobes (above)
            for (int l = 0; l < 14; l++) {
                auto it = rcv.got.find({t, l});
                ASSERT_NE(it, rcv.got.end()) << "slot " << t << " symbol " << l;
                const auto &w = written[t][l];
                const auto &y = it->second;
                if (sc == Cx(0, 0)) {
                    Cx num(0, 0);
                    double den = 0;
                    for (size_t i = 0; i < w.size(); i++) {
                        num += y[i] * std::conj(w[i]);
                        den += std::norm(w[i]);
                    }
                    if (den == 0)
                        continue;
                    sc = num / den;
                }
                double err = 0, ref = 0;
                for (size_t i = 0; i < w.size(); i++) {
                    err += std::norm(y[i] - sc * w[i]);
                    ref += std::norm(sc * w[i]);
                }
                if (ref > 0) {
                    worst_in = std::max(worst_in, std::sqrt(err / ref));
                    n_sym++;
                }
            }
        }
        EXPECT_GT(n_sym, 0);
        EXPECT_LT(worst_in, 1e-3);
        lte_input_remove_demod(reg);
        lte_input_end(in);
    }

    // Every DCI decodes from the received grid (antenna 0, positive
    // weights): CORESET of 12 PRBs, 2 symbols, non-interleaved, so DCI i
    // (CCEs 2i, 2i + 1) holds PRBs 6i .. 6i + 5, frequency first per symbol.
    const int data_re[9] = {0, 2, 3, 4, 6, 7, 8, 10, 11};
    int decoded = 0;
    for (int t = 0; t < k.n_slots; t++)
        for (int i = 0; i < 2; i++) {
            const NrPdcchEntry &e = sent[t][i];
            const int E = 216;
            std::vector<uint8_t> cb(E);
            lte_gen_pn_bits(cb.data(), E, c.pci);
            std::vector<int8_t> soft(E);
            int n = 0;
            for (int cl = 0; cl < 2; cl++)
                for (int rb = 6 * i; rb < 6 * i + 6; rb++)
                    for (int r : data_re) {
                        Cx v = coreset_rx[t][cl][12 * rb + r] / scale;
                        for (int q = 0; q < 2; q++) {
                            double x = q ? v.imag() : v.real();
                            int sb = x < 0 ? 50 : -50; // positive for bit 1
                            soft[n] = (int8_t)(cb[n] ? -sb : sb);
                            n++;
                        }
                    }
            ASSERT_EQ(n, E);
            const int kk = e.payload_len + 24;
            std::vector<uint8_t> dec((size_t)(kk + 7) / 8);
            int rc = polar_decode(dec.data(), kk, soft.data(), E, 9, 1, 0, 0, 0, POLAR_CRC_DCI,
                                  POLAR_DECODE_SC);
            ASSERT_EQ(rc, e.rnti) << "slot " << t << " DCI " << i;
            for (int b = 0; b < e.payload_len; b++)
                ASSERT_EQ((dec[b >> 3] >> (7 - (b & 7))) & 1, (e.payload[b >> 3] >> (7 - (b & 7))) & 1);
            decoded++;
        }
    EXPECT_EQ(decoded, 2 * k.n_slots);
    EXPECT_LT(worst, 1e-3);
    EXPECT_LT(worst_ssb, 1e-1);

    if (ssb_other) {
        // The 15 kHz SSB: PSS and SSS found at the symbol times of each SSB
        // half frame (subframes 0 and 1 of each frame with four SSBs), at
        // their sub-carriers of the 15 kHz grid, and nothing in the others.
        const int Ns = 128 * k.rate, cps = 9 * k.rate;
        int firsts[8];
        nr_get_ss_pbch_pos(firsts, 0, 8, 0);
        CFloat pss[127], sss[127];
        nr_pss_gen(pss, c.pci % 3);
        nr_sss_gen(sss, c.pci);
        int found = 0;
        for (int sf = 0; sf < k.n_slots / spf; sf++) {
            int64_t base = slot_start[sf * spf];
            int sfn = 100 + sf / 10, sub = sf % 10;
            bool on = ((2 * sfn + (sub >= 5)) % 2) == 0;
            for (int i = 0; i < 4; i++) {
                int f = firsts[i];
                if (f / 14 != sub % 5)
                    continue;
                for (int j : {0, 2}) {
                    int js = f % 14 + j;
                    int64_t st = base + (int64_t)js * (cps + Ns) + srn * ((js > 0) + (js > 7)) +
                                 cps + srn * (js == 0 || js == 7);
                    std::vector<Cx> y((size_t)Ns);
                    for (int n = 0; n < Ns; n++)
                        y[n] = Cx(rx[0][st + n].re, rx[0][st + n].im);
                    fft(y);
                    const CFloat *ref = j == 0 ? pss : sss;
                    Cx num(0, 0);
                    double e_y = 0, e_r = 0;
                    for (int n = 0; n < 127; n++) {
                        int sc = c.ssb_carrier_offset[0] - 120 + 56 + n;
                        Cx v = y[(size_t)((sc % Ns + Ns) % Ns)];
                        num += v * (double)ref[n].re;
                        e_y += std::norm(v);
                        e_r += ref[n].re * ref[n].re;
                    }
                    double corr = std::abs(num) / std::sqrt(e_y * e_r + 1e-30);
                    if (on) {
                        EXPECT_GT(corr, 0.98) << "subframe " << sf << " SSB " << i << " " << j;
                        found++;
                    } else {
                        EXPECT_LT(corr, 0.5) << "subframe " << sf << " SSB " << i;
                    }
                }
            }
        }
        EXPECT_GT(found, 0);
    }
    m.reset();
    out.reset();
    phy_lib_end();
}

INSTANTIATE_TEST_SUITE_P(Numerologies, NrLoop,
                         ::testing::Values(LoopCase{0, 1, 8, 52, 0, 12},
                                           LoopCase{1, 2, 16, 51, 1, 24},
                                           LoopCase{1, 4, 16, 24, 0, 24},
                                           LoopCase{3, 3, 32, 32, 3, 48},
                                           LoopCase{1, 4, 16, 51, 1, 12}));

} // namespace
