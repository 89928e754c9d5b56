// LTE cell search at 1.92 MHz: symbol timing and fractional frequency by
// cyclic-prefix correlation, PSS and SSS detection (TS 36.211 6.11), and the
// MIB from the PBCH (TS 36.211 6.6, TS 36.212 5.3.1).
#include "lte_dlsync/lte_dl_demod_priv.h"

#include "libcutils/assert.h"
#include "libltephy/bits.h"
#include "libltephy/chan_interp.h"
#include "libltephy/conv.h"
#include "libltephy/crc.h"
#include "libltephy/demap.h"
#include "libltephy/pn.h"
#include "libltephy/rx_combine.h"
#include "razovi/sigutil.h"

#include <float.h>
#include <math.h>
#include <string.h>

namespace
{

const int N = 128;
const int N_RB_SEARCH = 6;

inline CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline CFloat
cmulc(CFloat a, CFloat b) // a conj(b)
{
    return CFloat{a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}

inline float
abs2(CFloat a)
{
    return a.re * a.re + a.im * a.im;
}

// The 128 ring samples from index @p start (since the restart), rotated by
// -2 pi f per sample with the phase origin at the oldest sample in the ring,
// transformed; out[64] is DC.
void
symbol_fft(LteDlDemod *s, CFloat *out, int64_t start, double f)
{
    alignas(16) CFloat in[N], tmp[N], spec[N];
    int64_t oldest = s->n_stored - DLD_RING;
    for (int k = 0; k < N; k++)
        in[k] = s->ring_x[(size_t)((start + k) % DLD_RING)];
    double ph = -2.0 * M_PI * f * (double)(start - oldest);
    ph = remainder(ph, 2.0 * M_PI);
    freq_shift(in, in, N, (float)(-2.0 * M_PI * f), (float)ph);
    fft2_exec(s->fft128, spec, in, tmp, 0);
    for (int k = 0; k < N; k++)
        out[(k + 64) % N] = spec[k];
}

// The 62 bins around DC at integer shift @p sh.
void
bins62(CFloat *dst, const CFloat *spec, int sh)
{
    int j = 0;
    for (int k = -31; k <= 31; k++)
        if (k != 0)
            dst[j++] = spec[64 + sh + k];
}

// MIB from the four PBCH symbols; 1 when decoded.
int decode_pbch_sync(LteDlDemod *s, int64_t s_pss);

void
lock(LteDlDemod *s, int64_t s_pss)
{
    s->locked = 1;
    s->t_pss = (s_pss - s->cp_len) * s->cfg.rate_factor - s->d_dec;
}

// Steps 4 to 9 of a period: candidate, cells, selection, PBCH.
void
candidate(LteDlDemod *s)
{
    // Fractional offset of the signal, cycles per sample: the products
    // x[i] conj(x[i-128]) turn by +2 pi 128 f.
    double f = atan2(s->c_best.im, s->c_best.re) / (2.0 * M_PI * N);
    int64_t s_pss = s->t_best + s->sym_len + s->cp_len - s->d_pss;
    alignas(16) CFloat spec[N];
    symbol_fft(s, spec, s_pss, f);
    int best_s = 0, det[3] = {0, 0, 0};
    float best_m = 0;
    for (int sh = -2; sh <= 2; sh++) {
        CFloat b[62];
        bins62(b, spec, sh);
        float e = vec_energy(b, 62);
        if (!(e > 0))
            continue;
        float mx = 0;
        int d[3];
        for (int u = 0; u < 3; u++) {
            CFloat c = vec_cdot(b, s->pss[u], 62);
            float m = abs2(c) / (62.0f * e);
            d[u] = m >= 0.2f;
            mx = fmaxf(mx, m);
        }
        if (mx > best_m) {
            best_m = mx;
            best_s = sh;
            memcpy(det, d, sizeof(det));
        }
    }
    if (!(best_m > 0) || !(det[0] || det[1] || det[2]))
        return;
    int64_t s_sss = s->cfg.tdd ? s_pss - 3 * s->sym_len - (s->cp_hyp ? 0 : 1) : s_pss - s->sym_len;
    alignas(16) CFloat sspec[N];
    symbol_fft(s, sspec, s_sss, f);
    CFloat pb[62], sb[62];
    bins62(pb, spec, best_s);
    bins62(sb, sspec, best_s);
    LteDlDemodEvent ev{};
    ev.kind = LTE_DL_DEMOD_EV_CELLS;
    int cell_sf[3];
    for (int u = 0; u < 3 && ev.n_cells < LTE_DL_DEMOD_MAX_CELLS; u++) {
        if (!det[u])
            continue;
        int sf = 0;
        int n1 = sss_detect(s, sb, pb, u, &sf);
        if (n1 < 0)
            continue;
        LteDlDemodCell &c = ev.cells[ev.n_cells];
        c.pci = (uint16_t)(u + 3 * n1);
        c.tdd = s->cfg.tdd;
        c.cp = s->cp_hyp;
        cell_sf[ev.n_cells++] = sf;
    }
    if (ev.n_cells == 0)
        return;
    if (s->selected_pci < 0) {
        ev.freq_offset_hz = (float)(((double)best_s / N + f) * 1.92e6);
        ev.selected_pci = -1;
        lte_dl_demod_send(s, &ev);
        s->selected_pci = ev.selected_pci;
        if (s->selected_pci < 0)
            return;
    }
    int idx = -1;
    for (int i = 0; i < ev.n_cells; i++)
        if (ev.cells[i].pci == s->selected_pci)
            idx = i;
    if (idx < 0)
        return;
    s->int_shift = best_s;
    s->freq = f + (double)best_s / N;
    if (cell_sf[idx] != 0)
        return;
    s->pci = s->selected_pci;
    s->cp = s->cp_hyp;
    if (decode_pbch_sync(s, s_pss))
        lock(s, s_pss);
}

int
decode_pbch_sync(LteDlDemod *s, int64_t s_pss)
{
    const int ext = s->cp_hyp;
    const int m_symb = ext ? 216 : 240, e_frame = 2 * m_symb, e_all = 4 * e_frame;
    const int L = s->sym_len;
    if (lte_dl_demod_crs_prepare(s, s->pci, ext) < 0)
        return 0;
    if ((int)s->pbch_scr.size() != e_all)
        s->pbch_scr.resize((size_t)e_all);
    lte_gen_pn_bits(s->pbch_scr.data(), e_all, (uint32_t)s->pci);
    alignas(16) CFloat sym[4][72];
    uint8_t mask[4][72];
    for (int m = 0; m < 4; m++) {
        int64_t st;
        if (!s->cfg.tdd)
            st = ext ? s_pss + L + (int64_t)m * L : s_pss + L + 1 + (int64_t)m * L;
        else
            st = ext ? s_pss - 8 * L + (int64_t)m * L : s_pss - 9 * L - 1 + (int64_t)m * L;
        alignas(16) CFloat spec[N];
        symbol_fft(s, spec, st, s->freq);
        memcpy(sym[m], spec + 28, 36 * sizeof(CFloat));
        memcpy(sym[m] + 36, spec + 65, 36 * sizeof(CFloat));
        bool crs_sym = m == 0 || m == 1 || (ext && m == 3);
        for (int k = 0; k < 72; k++)
            mask[m][k] = crs_sym && k % 3 == s->pci % 3;
    }
    // Channel of ports 0..3, held over the four symbols.
    const int sym0 = ext ? 6 : 7;
    alignas(16) CFloat h[4][72];
    CFloat pil[4][12];
    crs_chan_est_symbol(s, h[0], sym[0], sym0, 0, pil[0]);
    float n0 = 0, e0 = 0;
    for (int k = 0; k < 10; k++) {
        CFloat mid{(pil[0][k].re + pil[0][k + 2].re) * 0.5f,
                   (pil[0][k].im + pil[0][k + 2].im) * 0.5f};
        n0 += abs2(CFloat{pil[0][k + 1].re - mid.re, pil[0][k + 1].im - mid.im});
    }
    n0 = 0.665f * n0 / 10.0f;
    for (int k = 0; k < 12; k++)
        e0 += abs2(pil[0][k]);
    float s0 = fmaxf(1e-10f, e0 / 12.0f - n0);
    n0 = fmaxf(n0, 1e-10f);
    static const int hyps[3] = {1, 2, 4};
    for (int hi = 0; hi < 3; hi++) {
        int np = hyps[hi];
        if (np == 2)
            crs_chan_est_symbol(s, h[1], sym[0], sym0, 3, pil[1]);
        if (np == 4) {
            crs_chan_est_symbol(s, h[2], sym[1], sym0 + 1, 3, pil[2]);
            crs_chan_est_symbol(s, h[3], sym[1], sym0 + 1, 0, pil[3]);
        }
        CFloat x[240];
        float g[240];
        int j = 0;
        for (int m = 0; m < 4; m++)
            for (int rb = 0; rb < N_RB_SEARCH; rb++)
                j += decode_cells_tx_div(x + j, g + j, sym[m] + rb * 12, 72, h[0] + rb * 12, 72,
                                         mask[m] + rb * 12, 12, np, 0, 1);
        TVK_ASSERT(j == m_symb);
        double q = 0;
        for (int i = 0; i < m_symb; i++)
            q += abs2(x[i]) * g[i];
        q /= m_symb;
        if (q > n0)
            q -= n0;
        float scale = -4.0f * sqrtf((float)(0.5 * q / s0)) * (7.0f / 12.0f) / (2.0f * n0);
        int8_t soft[480], bits[1920];
        soft_demap_qpsk(soft, x, g, m_symb, scale);
        llr_clamp(soft, soft, e_frame, -7, 7);
        for (int fo = 0; fo < 4; fo++) {
            memset(bits, 0, (size_t)e_all);
            llr_negate_by_bits(bits + fo * e_frame, soft, s->pbch_scr.data() + fo * e_frame,
                               e_frame);
            uint8_t out[5];
            lte_conv_decode_rm(out, 40, bits, e_all);
            uint32_t crc = lte_crc16(out, 24);
            crc ^= np == 1 ? 0 : (np == 2 ? 0xFFFF : 0x5555);
            if (crc != ((uint32_t)out[3] << 8 | out[4]))
                continue;
            uint32_t w = (uint32_t)out[0] << 24 | (uint32_t)out[1] << 16 | (uint32_t)out[2] << 8 |
                         out[3];
            static const int n_rbs[6] = {6, 15, 25, 50, 75, 100};
            int bw = (int)(w >> 29);
            if (bw > 5 || 12 * n_rbs[bw] + 1 > 128 * s->cfg.rate_factor)
                continue;
            s->n_rb = n_rbs[bw];
            s->phich_dur = (int)(w >> 28) & 1;
            s->phich_res = (int)(w >> 26) & 3;
            s->sfn = (int)((w >> 16) & 0x3FC) + fo;
            s->n_ports = np;
            LteDlDemodEvent ev{};
            ev.kind = LTE_DL_DEMOD_EV_MIB;
            ev.n_rb = s->n_rb;
            ev.phich_duration = s->phich_dur;
            ev.phich_resource = s->phich_res;
            ev.sfn = s->sfn;
            ev.n_ports = np;
            ev.sib1_br = (uint8_t)((w >> 13) & 0x1F);
            memcpy(ev.mib, out, 3);
            lte_dl_demod_send(s, &ev);
            return 1;
        }
    }
    return 0;
}

} // namespace

int
lte_dl_demod_crs_prepare(LteDlDemod *s, int pci, int cp)
{
    if (s->crs_pci == pci && s->crs_cp == cp)
        return 0;
    lte_dl_demod_crs_free(s);
    if (lte_crs_pn_init(s->crs, cp ? 6 : 7, pci) < 0)
        return -1;
    s->crs_pci = pci;
    s->crs_cp = cp;
    return 0;
}

void
lte_dl_demod_crs_free(LteDlDemod *s)
{
    if (s->crs_pci >= 0)
        lte_crs_pn_free(s->crs, s->crs_cp ? 6 : 7);
    s->crs_pci = -1;
}

void
crs_chan_est_symbol(const LteDlDemod *s, CFloat *chan, const CFloat *rx, int symbol, int nu,
                    CFloat *pilots)
{
    const int n_slot = s->crs_cp ? 6 : 7;
    const int n_rb = s->tracking ? s->n_rb : N_RB_SEARCH;
    const int slot = 2 * s->sf + symbol / n_slot, l = symbol % n_slot;
    const uint8_t *c = s->crs[slot * n_slot + l];
    const int first = (nu + s->crs_pci) % 6;
    for (int m = 0; m < 2 * n_rb; m++) {
        int mp = m + 110 - n_rb;
        CFloat r{c[2 * mp] ? -0.70710678f : 0.70710678f,
                 c[2 * mp + 1] ? -0.70710678f : 0.70710678f};
        pilots[m] = cmulc(rx[first + 6 * m], r);
    }
    chan_est_interp_fwd(chan, pilots, first, 6, 2 * n_rb, 12 * n_rb);
}

int
sss_best_shift(const LteDlDemod *s, const float *a)
{
    int best = 0;
    float bv = -FLT_MAX;
    for (int m = 0; m < 31; m++) {
        float v = 0;
        for (int n = 0; n < 31; n++)
            v += s->sss_s[(n + m) % 31] * a[n];
        if (v > bv) {
            bv = v;
            best = m;
        }
    }
    return best;
}

int
sss_detect(LteDlDemod *s, const CFloat *sss, const CFloat *pss, int u, int *sf)
{
    CFloat h[62], hs[62], z[62];
    float w[62];
    for (int j = 0; j < 62; j++)
        h[j] = cmulc(pss[j], s->pss[u][j]);
    for (int j = 1; j <= 60; j++)
        hs[j] = CFloat{(h[j - 1].re + h[j].re + h[j + 1].re) / 3.0f,
                       (h[j - 1].im + h[j].im + h[j + 1].im) / 3.0f};
    hs[0] = hs[1];
    hs[61] = hs[60];
    for (int j = 0; j < 62; j++) {
        w[j] = abs2(hs[j]);
        CFloat v = cmulc(sss[j], hs[j]);
        z[j] = w[j] > 0 ? CFloat{v.re / w[j], v.im / w[j]} : CFloat{0, 0};
    }
    float a[31], b[31];
    for (int n = 0; n < 31; n++)
        a[n] = s->sss_c[(n + u) % 31] * z[2 * n].re * w[2 * n];
    int me = sss_best_shift(s, a);
    for (int n = 0; n < 31; n++)
        b[n] = s->sss_c[(n + u + 3) % 31] * s->sss_z[(n + me % 8) % 31] * z[2 * n + 1].re *
               w[2 * n + 1];
    int mo = sss_best_shift(s, b);
    int m0, m1;
    if (me < mo) {
        *sf = 0;
        m0 = me;
        m1 = mo;
    } else if (me > mo) {
        *sf = 5;
        m0 = mo;
        m1 = me;
    } else {
        return -1;
    }
    for (int n = 0; n < 168; n++)
        if (s->m0m1[n][0] == m0 && s->m0m1[n][1] == m1)
            return n;
    return -1;
}

void
lte_dl_demod_search_reset(LteDlDemod *s)
{
    s->cp_len = s->cp_hyp ? 32 : 9;
    s->sym_len = N + s->cp_len;
    const int L = s->sym_len;
    s->corr_depth = !s->cfg.tdd ? 0 : (s->cp_hyp ? 5 * L : 6 * L + 1);
    s->d_pss = s->cfg.tdd ? 2 * L : (s->cp_hyp ? 6 * L : 6 * L + 1);
    s->countdown = DLD_SEARCH_RESET;
    s->period = 0;
    s->best_metric = -FLT_MAX;
    s->selected_pci = -1;
    memset(s->cwin_c, 0, sizeof(s->cwin_c));
    memset(s->cwin_e, 0, sizeof(s->cwin_e));
    s->cwin_pos = 0;
    s->win_c_re = s->win_c_im = s->win_e = 0;
    s->sf = 0;
}

void
lte_dl_demod_search(void *opaque, const void *samples, int, int count)
{
    LteDlDemod *s = static_cast<LteDlDemod *>(opaque);
    const CFloat *x = static_cast<const CFloat *>(samples);
    for (int i = 0; i < count && !s->locked; i++) {
        const int64_t t = s->n_stored;
        const size_t pos = (size_t)(t % DLD_RING);
        if (t >= DLD_RING) {
            const int L = s->sym_len;
            CFloat c{0, 0};
            float e = 0;
            for (int k = 1; k <= 4; k++) {
                size_t q = (size_t)((t - 1 - s->corr_depth - (int64_t)k * L) % DLD_RING);
                c.re += s->ring_p[q].re;
                c.im += s->ring_p[q].im;
                e += s->ring_e[q];
            }
            int wp = s->cwin_pos;
            s->win_c_re += (double)c.re - s->cwin_c[wp].re;
            s->win_c_im += (double)c.im - s->cwin_c[wp].im;
            s->win_e += (double)e - s->cwin_e[wp];
            s->cwin_c[wp] = c;
            s->cwin_e[wp] = e;
            s->cwin_pos = (wp + 1) % s->cp_len;
            double ce2 = s->win_c_re * s->win_c_re + s->win_c_im * s->win_c_im;
            float m = s->win_e > 0 ? (float)(ce2 / (s->win_e * s->win_e)) : 0.0f;
            if (m > s->best_metric) {
                s->best_metric = m;
                s->t_best = t;
                s->c_best = CFloat{(float)s->win_c_re, (float)s->win_c_im};
            }
            if (++s->period == L) {
                candidate(s);
                s->best_metric = -FLT_MAX;
                s->period = 0;
                if (s->locked)
                    break;
            }
        }
        CFloat v = x[i];
        s->ring_x[pos] = v;
        if (t >= DLD_RING) {
            CFloat old = s->ring_x[(size_t)((t - N) % DLD_RING)];
            s->ring_p[pos] = cmulc(v, old);
            s->ring_e[pos] = abs2(v) + abs2(old);
        }
        s->n_stored++;
        if (--s->countdown == 0) {
            if (s->cfg.cp_mode == -1)
                s->cp_hyp ^= 1;
            lte_dl_demod_search_reset(s);
        }
    }
}
