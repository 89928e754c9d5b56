// Subframe tracking of the locked cell at the internal rate: framing with a
// timing loop, OFDM demodulation with continuous frequency correction, CRS
// channel estimates, noise, SNR and power, PCFICH (TS 36.211 6.7, TS 36.212
// 5.3.4) and the CCE count of the control region.
#include "lte_dlsync/lte_dl_demod_priv.h"

#include "libcutils/assert.h"
#include "libltephy/pn.h"
#include "libltephy/rx_combine.h"
#include "radio/lte_input.h"
#include "razovi/ltechannels.h"
#include "razovi/sigutil.h"

#include <math.h>
#include <string.h>

namespace
{

const uint32_t ONE_SAMPLE = 1u << 27;

// TS 36.211 Table 4.2-2: 'D', 'S', 'U' per subframe.
const char *const ULDL[7] = {"DSUUUDSUUU", "DSUUDDSUUD", "DSUDDDSUDD", "DSUUUDDDDD",
                             "DSUUDDDDDD", "DSUDDDDDDD", "DSUUUDSUUD"};
// TS 36.211 Table 4.2-1: DwPTS in symbols, normal and extended CP
// (extended-CP configurations 8 and 9 do not exist: no symbols).
const uint8_t DWPTS[2][10] = {{3, 9, 10, 11, 12, 3, 9, 10, 11, 6}, {3, 8, 9, 10, 3, 8, 9, 5, 0, 0}};
// TS 36.211 Table 6.9-1: m_i (-1 where no PHICH is mapped).
const int8_t PHICH_MI[7][10] = {
        {2, 1, -1, -1, -1, 2, 1, -1, -1, -1}, {0, 1, -1, -1, 1, 0, 1, -1, -1, 1},
        {0, 0, -1, 1, 0, 0, 0, -1, 1, 0},     {1, 0, -1, -1, -1, 0, 0, 0, 1, 1},
        {0, 0, -1, -1, 0, 0, 0, 0, 1, 1},     {0, 0, -1, 0, 0, 0, 0, 0, 1, 0},
        {1, 1, -1, -1, -1, 1, 1, -1, -1, 1}};
// TS 36.212 Table 5.3.4-1, CFI 1..3 (CFI 4 reserved: all zeros).
const char *const CFI_CODE[4] = {
        "01101101101101101101101101101101", "10110110110110110110110110110110",
        "11011011011011011011011011011011", "00000000000000000000000000000000"};

inline float
db(float x)
{
    return 3.0103f * fast_log2(x);
}

inline float
abs2(CFloat a)
{
    return a.re * a.re + a.im * a.im;
}

// Symbols of the subframe; 0 for an uplink subframe.
int
subframe_symbols(const LteDlDemod *s, int sf)
{
    int full = 2 * s->n_slot;
    if (!s->cfg.tdd)
        return full;
    if (s->uldl_cfg < 0)
        return sf == 0 || sf == 5 ? full : 0;
    char k = ULDL[s->uldl_cfg][sf];
    if (k == 'U')
        return 0;
    if (k == 'S')
        return s->ssf_cfg < 0 ? 0 : DWPTS[s->cp][s->ssf_cfg];
    return full;
}

int
symbol_start(const LteDlDemod *s, int b)
{
    const int rf = s->cfg.rate_factor;
    int e = b * (s->fft_size + s->cp_n);
    if (!s->cp) {
        if (b > 0)
            e += rf;
        if (b > s->n_slot)
            e += rf;
    }
    return e;
}

int
symbol_cp(const LteDlDemod *s, int b)
{
    return s->cp_n + (!s->cp && (b == 0 || b == s->n_slot) ? s->cfg.rate_factor : 0);
}

bool
is_crs01(const LteDlDemod *s, int b)
{
    int l = b % s->n_slot;
    return l == 0 || l == s->n_slot - 3;
}

// Port shift of a CRS symbol (TS 36.211 6.10.1.2).
int
port_nu(const LteDlDemod *s, int p, int b)
{
    int slot = b / s->n_slot, l = b % s->n_slot;
    switch (p) {
    case 0:
        return l == 0 ? 0 : 3;
    case 1:
        return l == 0 ? 3 : 0;
    case 2:
        return 3 * (slot % 2);
    default:
        return (3 + 3 * (slot % 2)) % 6;
    }
}

bool
is_crs_of_port(const LteDlDemod *s, int p, int b)
{
    return p < 2 ? is_crs01(s, b) : b % s->n_slot == 1;
}

void
demod_symbols(LteDlDemod *s, DldWork *w, int first, int n_sym)
{
    const int N = s->fft_size, n_sc = s->n_sc;
    CFloat *in = s->scratch.data(), *out = s->scratch.data() + N, *tmp = out + N;
    for (int b = first; b < n_sym; b++) {
        int e = symbol_start(s, b), cp = symbol_cp(s, b), len = cp + N;
        float step = (float)(-2.0 * M_PI * s->freq);
        for (int a = 0; a < s->cfg.n_rx; a++) {
            CFloat *x = s->sf_buf[a].data() + e;
            memcpy(s->scratch2.data(), x, sizeof(CFloat) * (size_t)len);
            freq_shift(s->scratch2.data(), s->scratch2.data(), len, step, (float)s->phase);
            memcpy(x, s->scratch2.data(), sizeof(CFloat) * (size_t)len);
        }
        s->phase = remainder(s->phase + (double)len * step, 2.0 * M_PI);
        if (is_crs01(s, b)) {
            double ar = 0, ai = 0;
            for (int a = 0; a < s->cfg.n_rx; a++) {
                const CFloat *x = s->sf_buf[a].data() + e;
                for (int j = 0; j < cp; j++) {
                    CFloat t = x[N + j], c = x[j];
                    ar += (double)t.re * c.re + (double)t.im * c.im;
                    ai += (double)t.re * c.im - (double)t.im * c.re;
                }
            }
            if (ar != 0 || ai != 0)
                s->freq += 0.05 * atan2(ai, ar) / (-2.0 * M_PI * N);
        }
        const int h = cp / 2, st = e + cp;
        for (int a = 0; a < s->cfg.n_rx; a++) {
            const CFloat *x = s->sf_buf[a].data();
            for (int k = 0; k < N; k++)
                in[k] = k < N - h ? x[st + k] : x[st + k - N];
            fft2_exec(s->fft_n, out, in, tmp, 0);
            CFloat *row = w->re.data() + ((size_t)a * n_sym + b) * n_sc;
            memcpy(row, out + N - n_sc / 2, sizeof(CFloat) * (size_t)(n_sc / 2));
            memcpy(row + n_sc / 2, out + 1, sizeof(CFloat) * (size_t)(n_sc / 2));
        }
    }
}

void
channel_estimate(LteDlDemod *s, DldWork *w, int first, int n_sym)
{
    const int n_sc = s->n_sc, P = s->n_ports, n_pil = 2 * s->n_rb;
    for (int a = 0; a < s->cfg.n_rx; a++)
        for (int p = 0; p < P; p++) {
            CFloat *ch = w->chan.data() + ((size_t)(a * P + p) * n_sym) * n_sc;
            CFloat *pl = w->pilots.data() + ((size_t)(a * P + p) * n_sym) * n_pil;
            int prev = -1;
            for (int b = first; b < n_sym; b++) {
                if (!is_crs_of_port(s, p, b))
                    continue;
                const CFloat *rx = w->re.data() + ((size_t)a * n_sym + b) * n_sc;
                crs_chan_est_symbol(s, ch + (size_t)b * n_sc, rx, b, port_nu(s, p, b),
                                    pl + (size_t)b * n_pil);
                if (prev < 0) {
                    for (int r = first; r < b; r++)
                        memcpy(ch + (size_t)r * n_sc, ch + (size_t)b * n_sc,
                               sizeof(CFloat) * (size_t)n_sc);
                } else {
                    for (int r = prev + 1; r < b; r++)
                        cvec_lerp(ch + (size_t)r * n_sc, ch + (size_t)prev * n_sc,
                                  ch + (size_t)b * n_sc, n_sc,
                                  (float)(r - prev) / (float)(b - prev));
                }
                prev = b;
            }
            if (prev >= 0)
                for (int r = prev + 1; r < n_sym; r++)
                    memcpy(ch + (size_t)r * n_sc, ch + (size_t)prev * n_sc,
                           sizeof(CFloat) * (size_t)n_sc);
        }
}

void
measure_noise(LteDlDemod *s, DldWork *w, int first, int n_sym, LteDlDemodEvent *ev)
{
    const int P = s->n_ports, n_pil = 2 * s->n_rb;
    float nmax = 0, emax = 0;
    for (int a = 0; a < s->cfg.n_rx; a++) {
        const CFloat *pl = w->pilots.data() + ((size_t)(a * P) * n_sym) * n_pil;
        double nsum = 0, esum = 0;
        int nt = 0, ne = 0;
        for (int b = first; b < n_sym; b++) {
            if (!is_crs01(s, b))
                continue;
            const CFloat *h = pl + (size_t)b * n_pil;
            for (int k = 0; k + 2 < n_pil; k++) {
                CFloat d{h[k + 1].re - 0.5f * (h[k].re + h[k + 2].re),
                         h[k + 1].im - 0.5f * (h[k].im + h[k + 2].im)};
                nsum += abs2(d);
                nt++;
            }
            for (int k = 0; k < n_pil; k++)
                esum += abs2(h[k]);
            ne += n_pil;
        }
        float nn = nt ? (float)(0.665 * nsum / nt) : 0.0f, en = ne ? (float)(esum / ne) : 0.0f;
        if (s->reset_noise) {
            s->noise[a] = nn;
            s->energy[a] = en;
        } else {
            s->noise[a] = 0.05f * nn + 0.95f * s->noise[a];
            s->energy[a] = 0.05f * en + 0.95f * s->energy[a];
        }
        nmax = fmaxf(nmax, s->noise[a]);
        emax = fmaxf(emax, s->energy[a]);
    }
    s->reset_noise = 0;
    float sig = emax - nmax;
    const float n2 = (float)s->fft_size * (float)s->fft_size;
    if (sig < 1e-10f) {
        sig = 1e-10f;
        ev->snr_db = -200.0f;
    } else {
        ev->snr_db = nmax > 0 ? db(sig / nmax) : 200.0f;
    }
    ev->signal_db = db(sig / n2);
}

void
measure_power(LteDlDemod *s, DldWork *w, int first, int n_sym, LteDlDemodEvent *ev)
{
    if (first > 0)
        return; // symbol 0 not demodulated: no complete measurement
    const int n_sc = s->n_sc;
    float pmax = 0;
    for (int a = 0; a < s->cfg.n_rx; a++) {
        float sum = 0;
        for (int b = 0; b < n_sym; b++)
            if (is_crs01(s, b))
                sum += vec_energy(w->re.data() + ((size_t)a * n_sym + b) * n_sc, n_sc);
        s->power[a] = s->reset_power ? sum : 0.05f * sum + 0.95f * s->power[a];
        pmax = fmaxf(pmax, s->power[a]);
    }
    s->reset_power = 0;
    const float n2 = (float)s->fft_size * (float)s->fft_size;
    ev->rx_power_db = pmax > 0 ? db(pmax / (4.0f * s->n_rb * n2)) : -200.0f;
    ev->rx_power_valid = 1;
}

void
measure_timing(LteDlDemod *s, DldWork *w, int first, int n_sym)
{
    const int N = s->fft_size, n_sc = s->n_sc, P = s->n_ports;
    CFloat *in = s->scratch.data(), *out = in + N, *tmp = out + N;
    TvkArray<float> &prof = s->profile;
    prof.assign((size_t)N, 0.0f);
    for (int a = 0; a < s->cfg.n_rx; a++)
        for (int p = 0; p < P; p++) {
            int b = first;
            while (b < n_sym && !is_crs_of_port(s, p, b))
                b++;
            if (b >= n_sym)
                continue;
            memset(in, 0, sizeof(CFloat) * (size_t)N);
            memcpy(in, w->chan.data() + ((size_t)(a * P + p) * n_sym + b) * n_sc,
                   sizeof(CFloat) * (size_t)n_sc);
            fft2_exec(s->fft_n, out, in, tmp, 1);
            vec_acc_power(prof.data(), out, N);
        }
    int m = 0;
    for (int i = 1; i < N; i++)
        if (prof[i] > prof[m])
            m = i;
    int d = m < N / 2 ? m : m - N;
    if (d > s->t_max)
        d = s->t_max;
    if (d < -s->t_max)
        d = -s->t_max;
    int32_t rt = (int32_t)(26843546.0 * d);
    int32_t rw = (int32_t)lrint(53687.09 * d);
    s->tl_p -= (uint32_t)rt;
    s->tl_w -= (uint32_t)rw;
    if ((rt || rw) && s->input)
        lte_input_steer_time(s->input, rt, rw);
}

void
mark_reserved(LteDlDemod *s, DldWork *w, int n_sym)
{
    memset(w->mask.data(), 0, (size_t)n_sym * s->n_sc);
    int ports = s->n_ports == 1 ? 2 : s->n_ports;
    epdcch_mark_crs(w->mask.data(), s->n_sc, ports, s->pci % 6, n_sym, s->cp);
}

int
decode_pcfich(LteDlDemod *s, DldWork *w, int n_sym, int cmin, int cmax, int small)
{
    const int n_sc = s->n_sc, n_rb = s->n_rb, P = s->n_ports, n_rx = s->cfg.n_rx;
    CFloat x[16];
    float g[16];
    for (int i = 0; i < 4; i++) {
        int k0 = (6 * (s->pci % (2 * n_rb)) + 6 * ((i * n_rb) / 2)) % n_sc;
        int ret = decode_cells_tx_div(x + 4 * i, g + 4 * i, w->re.data() + k0, n_sym * n_sc,
                                      w->chan.data() + k0, n_sym * n_sc, w->mask.data() + k0, 6, P,
                                      0, n_rx);
        TVK_ASSERT(ret == 4);
    }
    uint8_t c[32];
    lte_gen_pn_bits(c, 32, (uint32_t)((s->sf + 1) * (2 * s->pci + 1) * 512 + s->pci));
    float v[32];
    for (int j = 0; j < 32; j++) {
        float r = j & 1 ? x[j / 2].im : x[j / 2].re;
        v[j] = c[j] ? -r : r;
    }
    int best = cmin - small;
    float bs = 0;
    bool have = false;
    for (int cfi = cmin - small; cfi <= cmax - small; cfi++) {
        if (cfi < 1 || cfi > 4)
            continue;
        float sc = 0;
        for (int j = 0; j < 32; j++)
            sc += g[j / 2] * v[j] * (CFI_CODE[cfi - 1][j] == '1' ? -1.0f : 1.0f);
        if (!have || sc > bs) {
            bs = sc;
            best = cfi;
            have = true;
        }
    }
    return best + small;
}

int
count_cce(const LteDlDemod *s, int cfi)
{
    int regs = 0;
    for (int l = 0; l < cfi; l++) {
        int size = 4;
        if (l == 0 || (l == 1 && s->n_ports == 4) || (l == 3 && s->cp))
            size = 6;
        regs += s->n_sc / size;
    }
    int groups = s->n_group;
    if (s->cfg.tdd) {
        int mi = s->uldl_cfg >= 0 ? PHICH_MI[s->uldl_cfg][s->sf] : s->sfn % 3;
        groups = mi > 0 ? mi * s->n_group : 0;
    }
    if (s->cp)
        groups /= 2;
    regs -= 4 + 3 * groups;
    return regs > 0 ? regs / 9 : 0;
}

void
send_skipped(LteDlDemod *s, int64_t t)
{
    LteDlDemodEvent ev{};
    ev.kind = LTE_DL_DEMOD_EV_SUBFRAME;
    ev.skipped = 1;
    ev.time = llrint((double)t * s->in_per_r);
    ev.sfn = s->sfn;
    ev.subframe = s->sf;
    lte_dl_demod_send(s, &ev);
}

void
process_subframe(LteDlDemod *s, int64_t t)
{
    int sf = s->sf;
    int n_sym = subframe_symbols(s, sf);
    ListHead *wl = nullptr;
    if (n_sym == 0 || s->sf_skip[sf]) {
        s->sf_skip[sf] = 0;
    } else {
        wl = dsu_msg_list_get1(s->works, 5000);
    }
    int first = s->sf_first[sf];
    if (!wl || first >= n_sym) {
        send_skipped(s, t);
        if (wl)
            dsu_msg_list_post(s->works, wl, 1);
        return;
    }
    DldWork *w = container_of(wl, DldWork, link);
    const size_t n_rx = (size_t)s->cfg.n_rx, P = (size_t)s->n_ports;
    w->re.resize(n_rx * n_sym * s->n_sc);
    w->pilots.resize(n_rx * P * n_sym * 2 * s->n_rb);
    w->chan.resize(n_rx * P * n_sym * s->n_sc);
    w->mask.resize((size_t)n_sym * s->n_sc);
    demod_symbols(s, w, first, n_sym);
    channel_estimate(s, w, first, n_sym);
    LteDlDemodEvent ev{};
    ev.kind = LTE_DL_DEMOD_EV_SUBFRAME;
    measure_noise(s, w, first, n_sym, &ev);
    if (sf == 0)
        measure_power(s, w, first, n_sym, &ev);
    if (s->sf_measure[sf])
        measure_timing(s, w, first, n_sym);
    mark_reserved(s, w, n_sym);
    int cmin, cmax;
    lte_get_cfi_range(&cmin, &cmax, s->n_rb, s->cfg.tdd, s->n_ports, s->phich_dur, sf, 0, 0);
    int small = s->n_rb < 11 && s->cfg.fixed_cfi == 0;
    if (s->cfg.fixed_cfi == 0)
        ev.cfi = first == 0 ? decode_pcfich(s, w, n_sym, cmin, cmax, small) : cmin;
    else
        ev.cfi = s->cfg.fixed_cfi >= cmin ? (s->cfg.fixed_cfi < cmax ? s->cfg.fixed_cfi : cmax)
                                          : cmin;
    ev.n_cce = count_cce(s, ev.cfi);
    ev.freq_offset_hz = (float)(s->freq * s->rate);
    ev.sro_ppm = (float)(((double)s->tl_w - ONE_SAMPLE) / ONE_SAMPLE / s->rate * 1e9);
    ev.time = llrint((double)t * s->in_per_r);
    ev.sfn = s->sfn;
    ev.subframe = sf;
    lte_dl_demod_send(s, &ev);
    dsu_msg_list_post(s->works, wl, 1);
}

} // namespace

int
lte_dl_demod_track_start(LteDlDemod *s)
{
    const int rf = s->cfg.rate_factor;
    s->ring_x.release();
    s->ring_p.release();
    s->ring_e.release();
    s->fft_size = 128 * rf;
    s->sf_len = 1920 * rf;
    s->fft_n = fft2_init(s->fft_size, FFT2_SELF_SORTING);
    if (!s->fft_n)
        return -1; // refused at creation; kept for safety
    for (int a = 0; a < s->cfg.n_rx; a++)
        s->sf_buf[a].assign((size_t)s->sf_len, CFloat{0, 0});
    s->scratch.assign((size_t)s->fft_size * 3, CFloat{0, 0});
    s->scratch2.assign((size_t)s->fft_size * 2, CFloat{0, 0});
    s->n_sc = 12 * s->n_rb;
    s->n_slot = s->cp ? 6 : 7;
    s->cp_n = (s->cp ? 32 : 9) * rf;
    s->tl_p = 0;
    s->tl_w = ONE_SAMPLE;
    s->reset_noise = s->reset_power = 1;
    s->freq /= rf;
    s->phase = 0;
    lte_get_phich_params(&s->n_group, nullptr, s->n_rb, s->cp, s->phich_res);
    const int L = s->fft_size + s->cp_n;
    int64_t start;
    if (!s->cfg.tdd) {
        start = s->t_pss + (int64_t)(s->n_slot + 1) * L + (s->cp ? 0 : rf);
        s->sf = 1;
    } else {
        start = s->t_pss + (int64_t)2 * (s->n_slot - 1) * L + (s->cp ? 0 : rf);
        s->sf = 2;
    }
    while (start < s->n_r_restart) {
        start += s->sf_len;
        if (++s->sf == 10) {
            s->sf = 0;
            s->sfn = (s->sfn + 1) & 1023;
        }
    }
    s->fill = (int)(s->n_r_restart - start);
    s->sf_start = start + (s->n_r_total - s->n_r_restart);
    s->tracking = 1;
    return 0;
}

void
lte_dl_demod_track(LteDlDemod *s, const CFloat *const *x, int n)
{
    int i = 0;
    s->n_r_restart += n;
    s->n_r_total += n;
    while (i < n) {
        if (s->fill < 0) {
            int k = -s->fill < n - i ? -s->fill : n - i;
            i += k;
            s->fill += k;
            continue;
        }
        int k = s->sf_len - s->fill < n - i ? s->sf_len - s->fill : n - i;
        for (int a = 0; a < s->cfg.n_rx; a++)
            memcpy(s->sf_buf[a].data() + s->fill, x[a] + i, sizeof(CFloat) * (size_t)k);
        s->fill += k;
        i += k;
        if (s->fill < s->sf_len)
            continue;
        process_subframe(s, s->sf_start);
        if (++s->sf == 10) {
            s->sf = 0;
            s->sfn = (s->sfn + 1) & 1023;
        }
        s->sf_start += s->sf_len;
        s->fill = 0;
        uint32_t h = s->tl_p + s->tl_w;
        if (h < ONE_SAMPLE) {
            s->fill = -1;
            s->sf_start += 1;
        } else if (h > 2 * ONE_SAMPLE - 1) {
            s->fill = 1;
            for (int a = 0; a < s->cfg.n_rx; a++)
                s->sf_buf[a][0] = s->sf_buf[a][(size_t)s->sf_len - 1];
            s->sf_start -= 1;
        }
        s->tl_p = h % ONE_SAMPLE;
    }
}

void
lte_dl_demod_track_free(LteDlDemod *s)
{
    for (auto &b : s->sf_buf) {
        b.release();
    }
    s->scratch.clear();
    s->scratch2.clear();
    if (s->fft_n)
        fft2_end(s->fft_n);
    s->fft_n = nullptr;
    s->tracking = 0;
}
