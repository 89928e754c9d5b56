// LTE PUSCH reception: one job per PUSCH entry of an uplink subframe.
//
// DMRS least-squares estimates smoothed per allocated range (leaving the
// carrier centre raw), noise, SNR, timing and frequency offset from them,
// linear interpolation between the two slots, regularised MRC, DFT
// despreading, soft demapping and descrambling; then HARQ-ACK, RI and CQI are
// taken out of the channel-interleaver matrix (TS 36.212 5.2.2.8) with the
// placeholder rules of TS 36.211 5.3.1, and the data soft bits go to the
// entry's HARQ process for turbo decoding.
#include "libltephy/lte_pusch_rx.h"

#include "lte_ul_demod_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/demap.h"
#include "libltephy/lte_harq.h"
#include "libltephy/lte_tb.h"
#include "libltephy/lte_uci.h"
#include "libltephy/pn.h"
#include "razovi/fft2.h"
#include "razovi/ltechannels.h"

#include <math.h>
#include <string.h>

void
ul_mrc_combine(CFloat *dst, const CFloat *y, int y_stride, const CFloat *h, int h_stride, int count,
               int n_rx, float reg)
{
    if (n_rx == 1) {
        for (int k = 0; k < count; k++) {
            const CFloat a = h[k], v = y[k];
            const float inv = 1.0f / (a.re * a.re + a.im * a.im + reg);
            dst[k] = {(a.re * v.re + a.im * v.im) * inv, (a.re * v.im - a.im * v.re) * inv};
        }
        return;
    }
    if (n_rx == 2) {
        const CFloat *h1 = h + h_stride, *y1 = y + y_stride;
        for (int k = 0; k < count; k++) {
            const CFloat a = h[k], b = h1[k], v = y[k], w = y1[k];
            const float inv = 1.0f / (a.re * a.re + a.im * a.im + b.re * b.re + b.im * b.im + reg);
            dst[k] = {(a.re * v.re + a.im * v.im + b.re * w.re + b.im * w.im) * inv,
                      (a.re * v.im - a.im * v.re + b.re * w.im - b.im * w.re) * inv};
        }
        return;
    }
    for (int k = 0; k < count; k++) {
        float re = 0, im = 0, g = reg;
        for (int a = 0; a < n_rx; a++) {
            const CFloat c = h[(size_t)a * h_stride + k], v = y[(size_t)a * y_stride + k];
            re += c.re * v.re + c.im * v.im;
            im += c.re * v.im - c.im * v.re;
            g += c.re * c.re + c.im * c.im;
        }
        const float inv = 1.0f / g;
        dst[k] = {re * inv, im * inv};
    }
}

int
ul_soft_demap(int8_t *dst, const CFloat *sym, int n, int mod, float scale)
{
    int bits;
    switch (mod) {
    case 0:
        soft_demap_pi2bpsk_scale(dst, sym, n, 0, -scale);
        bits = 1;
        break;
    case 1:
        soft_demap_qpsk_scale(dst, sym, n, -scale);
        bits = 2;
        break;
    case 2:
        soft_demap_16qam_scale(dst, sym, n, scale);
        bits = 4;
        break;
    case 3:
        soft_demap_64qam_scale(dst, sym, n, scale);
        bits = 6;
        break;
    case 4:
        soft_demap_256qam_scale(dst, sym, n, scale);
        bits = 8;
        break;
    default:
        TVK_ASSERT(mod >= 0 && mod <= 4);
        return 0;
    }
    llr_clamp(dst, dst, n * bits, -28, 28);
    return n * bits;
}

template <int B>
static int
deinterleave_fixed(int8_t *out, const int8_t *in, int n_rows, int n_cols, const uint8_t *skip,
                   int skip_rows)
{
    int n = 0;
    const int first_skip = n_rows - skip_rows;
    for (int i = 0; i < n_rows; i++) {
        const uint8_t *sk =
                (skip && i >= first_skip) ? skip + (size_t)(i - first_skip) * n_cols : nullptr;
        for (int j = 0; j < n_cols; j++) {
            if (sk && sk[j])
                continue;
            memcpy(out + (size_t)n * B, in + ((size_t)j * n_rows + i) * B, B);
            n++;
        }
    }
    return n;
}

int
pusch_deinterleave(int8_t *out, const int8_t *in, int n_rows, int n_cols, int b,
                   const uint8_t *skip, int skip_rows)
{
    if (!skip)
        skip_rows = 0;
    switch (b) {
    case 2:
        return deinterleave_fixed<2>(out, in, n_rows, n_cols, skip, skip_rows);
    case 4:
        return deinterleave_fixed<4>(out, in, n_rows, n_cols, skip, skip_rows);
    case 6:
        return deinterleave_fixed<6>(out, in, n_rows, n_cols, skip, skip_rows);
    default:
        break;
    }
    int n = 0;
    const int first_skip = n_rows - skip_rows;
    for (int i = 0; i < n_rows; i++) {
        for (int j = 0; j < n_cols; j++) {
            if (skip_rows > 0 && i >= first_skip && skip[(size_t)(i - first_skip) * n_cols + j])
                continue;
            memcpy(out + (size_t)n * b, in + ((size_t)j * n_rows + i) * b, (size_t)b);
            n++;
        }
    }
    return n;
}

namespace
{

constexpr int MAX_ANT = 16;

// Columns of the interleaver matrix holding RI and HARQ-ACK (TS 36.212
// Tables 5.2.2.8-1 and 5.2.2.8-2), normal and extended CP.
constexpr int RI_COL[2][4] = {{1, 4, 7, 10}, {0, 3, 5, 8}};
constexpr int ACK_COL[2][4] = {{2, 3, 8, 9}, {1, 2, 6, 7}};

// TS 36.212 Table 5.2.2.6-A: TDD HARQ-ACK bundling scrambling rows.
constexpr uint8_t BUNDLING_W[4][4] = {{1, 1, 1, 1}, {1, 0, 1, 0}, {1, 1, 0, 0}, {1, 0, 0, 1}};

// Largest payloads accepted from an entry (larger ones are refused as bad input).
constexpr int MAX_ACK_BITS = 64;
constexpr int MAX_RI_BITS = 16;
constexpr int MAX_CQI_BITS = 2048;

inline CFloat
cmul_conj(CFloat a, CFloat b) // a conj(b)
{
    return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}

inline CFloat
cmul(CFloat a, CFloat b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline float
abs2(CFloat a)
{
    return a.re * a.re + a.im * a.im;
}

inline float
db(float x)
{
    return 3.0103f * fast_log2(x);
}

struct EstStats {
    double p_tot = 0, p_err = 0;
    int count = 0;
    double z_re = 0, z_im = 0;
    int pairs = 0;
};

// Smooths one segment of @p l estimates and accumulates the statistics.
void
smooth_segment(CFloat *hs, const CFloat *h, int l, EstStats *st)
{
    if (l <= 0)
        return;
    if (l > 8) {
        float sr = 0, si = 0;
        for (int i = 0; i < 9; i++) {
            sr += h[i].re;
            si += h[i].im;
        }
        for (int i = 4; i <= l - 5; i++) {
            hs[i] = {sr / 9.0f, si / 9.0f};
            if (i + 5 < l) {
                sr += h[i + 5].re - h[i - 4].re;
                si += h[i + 5].im - h[i - 4].im;
            }
        }
        for (int i = 0; i < 4; i++) {
            hs[i] = hs[4];
            hs[l - 1 - i] = hs[l - 5];
        }
    } else if (l >= 2) {
        float sr = 0, si = 0;
        for (int i = 0; i < l; i++) {
            sr += h[i].re;
            si += h[i].im;
        }
        for (int i = 0; i < l; i++)
            hs[i] = {sr / (float)l, si / (float)l};
    } else {
        hs[0] = h[0];
    }
    if (l > 2) {
        for (int i = 0; i < l; i++) {
            st->p_tot += abs2(h[i]);
            st->p_err += abs2({h[i].re - hs[i].re, h[i].im - hs[i].im});
        }
        st->count += l;
    }
    if (l >= 2) {
        for (int i = 0; i + 1 < l; i++) {
            const CFloat p = cmul_conj(hs[i], h[i + 1]);
            st->z_re += p.re;
            st->z_im += p.im;
        }
        st->pairs += l - 1;
    }
}

// Everything one PUSCH job works with.
struct PuschJob {
    LteUlDemod *s;
    LteUlPuschEntry *e;
    int m;      // M, subcarriers
    int n_prb;  // M / 12
    int n_symb; // symbols per slot
    int d;      // DMRS symbol of a slot
    int n_d;    // data symbols
    int qm;     // bits per symbol
    int mod;    // modulation code
    int n_ant;
    uint32_t c_init;
    const RbAlloc *alloc[2];
    int8_t *soft; // n_d rows of m qm soft bits (interleaver columns)
};

// Checks what the receiver relies on; an entry that fails stays "not received".
bool
entry_is_valid(const LteUlDemod *s, const LteUlPuschEntry *e)
{
    const int n_rb_ul = s->config.n_rb_ul;
    const int n0 = e->rb_alloc[0].n_prb;
    if (n0 <= 0 || n0 > n_rb_ul || lte_ul_size_index(n0) < 0 || !s->dft_plan[lte_ul_size_index(n0)])
        return false;
    for (int sl = 0; sl < (e->hopping ? 2 : 1); sl++) {
        const RbAlloc *a = &e->rb_alloc[sl];
        if (!a->ranges || a->n_prb != n0)
            return false;
        int sum = 0;
        for (int r = 0; r < a->n_ranges; r++) {
            if (a->ranges[r].start + a->ranges[r].len > n_rb_ul)
                return false;
            sum += a->ranges[r].len;
        }
        if (sum != n0)
            return false;
    }
    if (e->cw[0].mod > 4 || e->dmrs_cs_field < 0 || e->dmrs_cs_field > 7 || e->cyclicShift > 7 ||
        e->seq_hopping > 2 || e->cw[0].tb_len < 0 || e->cw[0].rv > 3)
        return false;
    if (e->n_ack_bits < 0 || e->n_ack_bits > MAX_ACK_BITS || e->n_ri_bits < 0 ||
        e->n_ri_bits > MAX_RI_BITS || e->ack_bundling < 0 || e->ack_bundling > 5)
        return false;
    if ((e->n_ack_bits > 0 && !e->ack) || (e->n_ri_bits > 0 && !e->ri))
        return false;
    return true;
}

// Channel estimation of both slots; fills the entry's measurements.
// @param[out] hs 2 slots x n_ant x m smoothed estimates, times sqrt(M)
// @param[out] reg the combining regulariser
// @param[out] scale the soft-bit scale
// @param[out] phi the slot-to-slot phase used by the interpolation
void
estimate_channel(PuschJob *j, CFloat *hs, float *reg, float *scale, float *phi)
{
    LteUlDemod *s = j->s;
    LteUlPuschEntry *e = j->e;
    const int m = j->m, n_ant = j->n_ant, n_sc = s->n_sc;
    DsuStackGuard g_ref(sizeof(CFloat) * (size_t)m * 2);
    CFloat *ref = g_ref.as<CFloat>(), *h = ref + m;
    EstStats st;
    for (int sl = 0; sl < 2; sl++) {
        const int n_s = 2 * s->n_sf + sl;
        int u, v;
        lte_ul_rs_get_uv(&s->rs, &u, &v, n_s, j->n_prb, e->seq_hopping, e->delta_ss, e->delta_ss);
        gen_base_sequence_long(&s->rs, ref, j->n_prb, u, v);
        const int n_cs = pusch_dmrs_get_cs(&s->rs, n_s, e->dmrs_cs_field, 0, j->n_symb,
                                           e->cyclicShift, e->delta_ss);
        for (int k = 0; k < m; k++)
            ref[k] = cmul(ref[k], s->exp12[(n_cs * k) % 12]);
        const RbAlloc *al = j->alloc[sl];
        const int sym = sl * j->n_symb + j->d;
        for (int a = 0; a < n_ant; a++) {
            const CFloat *row = s->buf + ((size_t)sym * n_ant + a) * n_sc;
            CFloat *out = hs + ((size_t)sl * n_ant + a) * m;
            int kk = 0;
            for (int r = 0; r < al->n_ranges; r++) {
                const int sc0 = 12 * al->ranges[r].start, l = 12 * al->ranges[r].len;
                for (int i = 0; i < l; i++)
                    h[kk + i] = cmul_conj(row[sc0 + i], ref[kk + i]);
                // The subcarriers next to the carrier centre keep their raw values.
                const int c = n_sc / 2 - sc0;
                const int lo = c - 2, hi = c + 2;
                if (lo < l && hi > 0) {
                    const int a0 = lo > 0 ? lo : 0, a1 = hi < l ? hi : l;
                    smooth_segment(out + kk, h + kk, a0, &st);
                    for (int i = a0; i < a1; i++)
                        out[kk + i] = h[kk + i];
                    smooth_segment(out + kk + a1, h + kk + a1, l - a1, &st);
                } else {
                    smooth_segment(out + kk, h + kk, l, &st);
                }
                kk += l;
            }
        }
    }

    // Slot-to-slot phase: the frequency offset.
    double fr = 0, fi = 0;
    float ph = 0;
    if (!e->hopping) {
        for (int a = 0; a < n_ant; a++) {
            const CFloat *h0 = hs + (size_t)a * m, *h1 = hs + ((size_t)n_ant + a) * m;
            for (int k = 0; k < m; k++) {
                const CFloat p = cmul_conj(h0[k], h1[k]);
                fr += p.re;
                fi += p.im;
            }
        }
        ph = -(float)atan2(fi, fr);
        e->freq_offset = ph * 1000.0f / (float)M_PI;
        e->freq_offset_valid = 1;
    } else {
        e->freq_offset = 0;
        e->freq_offset_valid = 0;
    }

    const float n_est = st.count > 0 ? (float)(1.13 * st.p_err / st.count) : 0.0f;
    float sig = st.count > 0 ? (float)(st.p_tot / st.count) : 0.0f;
    if (n_est < sig)
        sig -= n_est;
    float q;
    if (sig <= 1e-10f) {
        e->snr = -200.0f;
        e->signal_power = -200.0f;
        q = 1e20f;
    } else {
        q = n_est / sig;
        if (q < 1e-6f)
            q = 1e-6f;
        e->snr = n_est > 0 ? db(sig / n_est) : db(1.0f / q);
        const float fft2 = (float)s->fft_len * (float)s->fft_len;
        e->signal_power = db(sig / fft2);
    }
    *scale = (7.0f / 6.0f) * (1.0f + q) / q;
    if (st.pairs >= 16) {
        e->timing = (float)atan2(st.z_im, st.z_re) * 64.0f / (float)M_PI;
        e->timing_valid = 1;
    } else {
        e->timing = 0;
        e->timing_valid = 0;
    }

    if (e->trace_on && e->trace_chan) {
        const float inv = 1.0f / (float)s->fft_len;
        for (size_t i = 0; i < (size_t)2 * n_ant * m; i++)
            e->trace_chan[i] = {hs[i].re * inv, hs[i].im * inv};
    }

    const float sq = sqrtf((float)m);
    for (size_t i = 0; i < (size_t)2 * n_ant * m; i++)
        hs[i] = {hs[i].re * sq, hs[i].im * sq};
    *reg = (float)m * n_est;

    if (q / (float)(m * n_ant) <= 4.0f * (float)(M_PI * M_PI) / 10000.0f && ph != 0.0f) {
        const CFloat rot = {cosf(-ph), sinf(-ph)};
        for (size_t i = (size_t)n_ant * m; i < (size_t)2 * n_ant * m; i++)
            hs[i] = cmul(hs[i], rot);
    } else {
        ph = 0;
    }
    *phi = ph;
}

// Equalises, despreads and demaps every data symbol into j->soft.
void
demodulate(PuschJob *j, const CFloat *hs, float reg, float scale, float phi)
{
    LteUlDemod *s = j->s;
    LteUlPuschEntry *e = j->e;
    const int m = j->m, n_ant = j->n_ant, n_sc = s->n_sc, n_symb = j->n_symb, d = j->d;
    const Fft2Plan *plan = s->dft_plan[lte_ul_size_index(j->n_prb)];
    DsuStackGuard g((sizeof(CFloat) * (size_t)m) * (2 * (size_t)n_ant + 3));
    CFloat *y = g.as<CFloat>(), *ch = y + (size_t)n_ant * m, *x = ch + (size_t)n_ant * m,
           *tmp = x + m, *td = tmp + m;
    double mer_acc = 0;
    float edge_pow[4] = {0, 0, 0, 0}; // subframe symbols 0, 1, 2 N_symb - 2, 2 N_symb - 1
    int row = 0;
    const int n_sym_sf = 2 * n_symb;
    for (int t = 0; t < n_sym_sf; t++) {
        const int sl = t / n_symb, l = t % n_symb;
        if (l == d)
            continue;
        if (e->shortened && t == n_sym_sf - 1)
            continue;
        const RbAlloc *al = j->alloc[sl];
        for (int a = 0; a < n_ant; a++) {
            const CFloat *src = s->buf + ((size_t)t * n_ant + a) * n_sc;
            CFloat *dst = y + (size_t)a * m;
            int kk = 0;
            for (int r = 0; r < al->n_ranges; r++) {
                const int l12 = 12 * al->ranges[r].len;
                memcpy(dst + kk, src + 12 * al->ranges[r].start, sizeof(CFloat) * (size_t)l12);
                kk += l12;
            }
        }
        // Channel of this symbol.
        const CFloat *cur;
        if (e->hopping) {
            cur = hs + (size_t)sl * n_ant * m;
        } else {
            const CFloat *h0 = hs, *h1 = hs + (size_t)n_ant * m;
            const float w = t <= d ? 0.0f : t >= n_symb + d ? 1.0f : (float)(t - d) / (float)n_symb;
            const float ang = phi * (float)(t - d) / (float)n_symb;
            const CFloat rot = {cosf(ang), sinf(ang)};
            for (size_t i = 0; i < (size_t)n_ant * m; i++) {
                const CFloat v = {h0[i].re + (h1[i].re - h0[i].re) * w,
                                  h0[i].im + (h1[i].im - h0[i].im) * w};
                ch[i] = phi != 0.0f ? cmul(v, rot) : v;
            }
            cur = ch;
        }
        ul_mrc_combine(x, y, m, cur, m, m, n_ant, reg);
        fft2_exec(plan, td, x, tmp, 0);
        if (e->trace_on && e->trace_const) {
            int16_t *tc = e->trace_const + (size_t)row * m * 2;
            for (int k = 0; k < m; k++) {
                const float re = td[k].re * 2048.0f, im = td[k].im * 2048.0f;
                tc[2 * k] = (int16_t)fmaxf(-32768.0f, fminf(32767.0f, rintf(re)));
                tc[2 * k + 1] = (int16_t)fmaxf(-32768.0f, fminf(32767.0f, rintf(im)));
            }
        }
        // pi/2-BPSK points lie on the QPSK constellation.
        if (e->mer_on)
            mer_acc += qam_evm(td, m, j->mod == 0 ? 1 : j->mod);
        if (e->erasure_on) {
            const int idx = t == 0              ? 0
                            : t == 1            ? 1
                            : t == n_sym_sf - 2 ? 2
                            : t == n_sym_sf - 1 ? 3
                                                : -1;
            if (idx >= 0) {
                double p = 0;
                for (int k = 0; k < m; k++)
                    p += abs2(td[k]);
                edge_pow[idx] = (float)(p / m);
            }
        }
        ul_soft_demap(j->soft + (size_t)row * m * j->qm, td, m, j->mod, scale);
        row++;
    }

    if (e->erasure_on) {
        const size_t row_len = (size_t)m * j->qm;
        const float thr = e->erasure_threshold;
        const bool w0 = edge_pow[0] < thr, w1 = edge_pow[1] < thr;
        if (w0)
            memset(j->soft, 0, row_len);
        if (w0 && w1)
            memset(j->soft + row_len, 0, row_len);
        // From the end: up to two symbols, counting the SRS symbol already left out.
        const int excluded = e->shortened ? 1 : 0;
        int erased_rows = 0;
        for (int back = excluded; back < 2; back++) {
            const int t = n_sym_sf - 1 - back;
            if (edge_pow[t == n_sym_sf - 1 ? 3 : 2] >= thr)
                break;
            const int r = j->n_d - 1 - erased_rows;
            memset(j->soft + (size_t)r * row_len, 0, row_len);
            erased_rows++;
        }
    }
    if (e->trace_on && e->trace_mask) {
        for (int t = 0; t < n_sym_sf; t++)
            for (int rb = 0; rb < j->n_prb; rb++)
                e->trace_mask[(size_t)t * j->n_prb + rb] = (t % n_symb) == d ? 0 : 4095;
    }
    if (e->mer_on) {
        const double den = (double)j->n_d * m;
        e->mer = mer_acc > 0 && den > 0 ? -db((float)(mer_acc / den)) : 200.0f;
    }
}

// Position in the soft matrix of coded UCI symbol @p i placed in the columns
// @p cols from the last row upwards.
inline size_t
uci_pos(const PuschJob *j, const int *cols, int i, int *col, int *row)
{
    *col = cols[(4 - (i & 3)) & 3];
    *row = j->m - 1 - i / 4;
    return ((size_t)*col * j->m + *row) * j->qm;
}

// Copies Q' coded symbols out of the soft matrix, resolving the placeholders
// of a 1- or 2-bit payload (@p rule: 1, 2, or 0 for none).
void
extract_uci(const PuschJob *j, int8_t *dst, const int *cols, int n_sym, int rule, uint8_t *mark,
            int mark_rows)
{
    const int qm = j->qm;
    uint8_t c[10];
    for (int i = 0; i < n_sym; i++) {
        int col, row;
        const size_t pos = uci_pos(j, cols, i, &col, &row);
        int8_t *o = dst + (size_t)i * qm;
        memcpy(o, j->soft + pos, (size_t)qm);
        if (mark)
            mark[(size_t)(row - (j->m - mark_rows)) * j->n_d + col] = 1;
        if (rule == 0 || qm < 2)
            continue;
        lte_gen_pn_bits_at(c, qm, j->c_init, (uint32_t)pos);
        if (rule == 1 && c[0] != c[1])
            o[1] = (int8_t)-o[1];
        for (int b = 2; b < qm; b++)
            if (c[b])
                o[b] = (int8_t)-o[b];
    }
    llr_clamp(dst, dst, n_sym * qm, -7, 7);
}

// TDD HARQ-ACK bundling descrambling of the coded HARQ-ACK symbols with one
// row w of TS 36.212 Table 5.2.2.6-A. One bit: the two soft bits of coded
// symbol i take w[2i mod 4] and w[(2i + 1) mod 4]. More bits: a counter k over
// the first two soft bits of every coded symbol, from 0 for each entry and
// wrapping at 12, selects w[k / 3].
void
bundling_descramble(int8_t *soft, int n_sym, int qm, int o_ack, const uint8_t *w)
{
    if (o_ack == 1) {
        for (int i = 0; i < n_sym; i++) {
            int8_t *p = soft + (size_t)i * qm;
            if (w[(2 * i) & 3])
                p[0] = (int8_t)-p[0];
            if (qm > 1 && w[(2 * i + 1) & 3])
                p[1] = (int8_t)-p[1];
        }
        return;
    }
    int k = 0;
    for (int i = 0; i < n_sym; i++) {
        int8_t *p = soft + (size_t)i * qm;
        for (int b = 0; b < 2 && b < qm; b++) {
            if (w[k / 3])
                p[b] = (int8_t)-p[b];
            k = (k + 1) % 12;
        }
    }
}

// Counts coded-bit errors of a decoded UCI payload: a DTX result counts every bit.
void
count_uci_errors(int32_t *errors, int32_t *checked, const uint8_t *bits, int o, const int8_t *soft,
                 int n_sym, int qm, bool cqi)
{
    const int q = n_sym * qm;
    *checked = q;
    if (q <= 0 || o <= 0) {
        *errors = 0;
        return;
    }
    for (int i = 0; i < o; i++) {
        if (bits[i] > 1) {
            *errors = q;
            return;
        }
    }
    DsuStackGuard g((size_t)q);
    uint8_t *ref = g.as<uint8_t>();
    if (cqi)
        lte_uci_encode_cqi(ref, q, bits, o);
    else
        lte_uci_encode_ack_ri(ref, q, bits, o, qm, 1);
    // HARQ-ACK punctures CQI: those positions hold no information and are not counted.
    *errors = cqi ? lte_count_bit_errors_nonzero(soft, ref, q) : lte_count_bit_errors(soft, ref, q);
}

// UCI extraction and decoding, then the data: TS 36.212 5.2.2.6 to 5.2.2.8.
void
pusch_channel_decode(PuschJob *j)
{
    LteUlDemod *s = j->s;
    LteUlPuschEntry *e = j->e;
    const int m = j->m, qm = j->qm, n_d = j->n_d;
    const int cp = s->cp_ext ? 1 : 0;

    LtePuschUciInfo u = {};
    u.n_tb = e->n_codeword >= 2 ? 2 : 1;
    for (int t = 0; t < u.n_tb; t++) {
        u.tb_len[t] = e->cw[t].tb_len;
        u.mod[t] = e->cw[t].mod;
        u.n_rb_init[t] = e->init_n_rb[t] ? e->init_n_rb[t] : j->n_prb;
        u.n_srs_init[t] = e->init_n_rb[t] ? e->init_n_srs[t] : e->shortened;
    }
    u.i_harq = e->beta_ack;
    u.i_ri = e->beta_ri;
    u.i_cqi = e->beta_cqi;
    u.o_ack = e->n_ack_bits;
    u.o_ri = e->n_ri_bits;
    u.o_cqi = e->n_cqi_bits_pre_ri;
    int q_ack = 0, q_ri = 0;
    lte_pusch_uci_ack_ri_count(&q_ack, &q_ri, &u, m, n_d, j->n_symb);

    // RI: taken out of the data, its positions marked for the read-out.
    const int ri_rows = (q_ri + 3) / 4;
    DsuStackGuard g_uci((size_t)(q_ri + 2 * q_ack) * qm + (size_t)ri_rows * n_d + 1);
    int8_t *ri_soft = g_uci.as<int8_t>(), *ack_soft = ri_soft + (size_t)q_ri * qm,
           *ack_soft2 = ack_soft + (size_t)q_ack * qm;
    uint8_t *ri_mark = reinterpret_cast<uint8_t *>(ack_soft2 + (size_t)q_ack * qm);
    memset(ri_mark, 0, (size_t)ri_rows * n_d);
    const int o_ri = e->n_ri_bits;
    extract_uci(j, ri_soft, RI_COL[cp], q_ri, o_ri == 1 ? 1 : o_ri == 2 ? 2 : 0, ri_mark, ri_rows);

    // HARQ-ACK: copied, then punctured out of the data.
    const int o_ack = e->n_ack_bits;
    const int bund = e->ack_bundling;
    const int own_rule = o_ack == 1 ? 1 : o_ack == 2 ? 2 : 0;
    const int ack_rule = (bund && o_ack <= 2) ? 2 : own_rule;
    extract_uci(j, ack_soft, ACK_COL[cp], q_ack, ack_rule, nullptr, 0);
    if (bund == 5)
        extract_uci(j, ack_soft2, ACK_COL[cp], q_ack, own_rule, nullptr, 0);
    for (int i = 0; i < q_ack; i++) {
        int col, row;
        memset(j->soft + uci_pos(j, ACK_COL[cp], i, &col, &row), 0, (size_t)qm);
    }

    // Bundling descrambling.
    int8_t *ack_dec = ack_soft;
    if (o_ack > 0 && bund >= 1 && bund <= 4) {
        bundling_descramble(ack_soft, q_ack, qm, o_ack, BUNDLING_W[bund - 1]);
    } else if (o_ack > 0 && bund == 5) {
        bool second = false;
        if (o_ack == 1) {
            long s1 = 0, s2 = 0;
            for (int i = 0; i < q_ack; i++) {
                s1 += ack_soft[(size_t)i * qm] + (qm > 1 ? ack_soft[(size_t)i * qm + 1] : 0);
                s2 += ack_soft2[(size_t)i * qm] + (qm > 1 ? ack_soft2[(size_t)i * qm + 1] : 0);
            }
            second = labs(s2) > labs(s1);
        }
        if (second)
            ack_dec = ack_soft2;
        else
            bundling_descramble(ack_soft, q_ack, qm, o_ack, BUNDLING_W[0]);
    }

    const float *dtx = s->config.dtx_factor;
    if (o_ack > 0) {
        pusch_uci_decode(e->ack, o_ack, ack_dec, q_ack, qm, dtx, s->rm);
        if (e->bit_errors_on)
            count_uci_errors(&e->ack_errors, &e->ack_bits_checked, e->ack, o_ack, ack_dec, q_ack,
                             qm, false);
    }
    if (o_ri > 0) {
        pusch_uci_decode(e->ri, o_ri, ri_soft, q_ri, qm, nullptr, s->rm);
        if (e->bit_errors_on)
            count_uci_errors(&e->ri_errors, &e->ri_bits_checked, e->ri, o_ri, ri_soft, q_ri, qm,
                             false);
    }

    // CQI: its size is known once RI is.
    int o_cqi = e->cqi_size ? e->cqi_size(e) : 0;
    if (o_cqi < 0 || o_cqi > MAX_CQI_BITS)
        o_cqi = 0;
    e->n_cqi_bits = o_cqi;
    const int q_cqi =
            e->cqi_other_cw ? 0 : lte_pusch_uci_cqi_count(&u, m, n_d, j->n_symb, q_ri, 0, o_cqi);
    const int total = n_d * m * qm;
    const int n_cqi_soft = q_cqi * qm;
    const int g = total - q_ri * qm - n_cqi_soft;

    DsuStackGuard g_rd((size_t)(total > 0 ? total : 1));
    int8_t *rd = g_rd.as<int8_t>();
    const int n_read = pusch_deinterleave(rd, j->soft, m, n_d, qm, ri_mark, ri_rows);
    TVK_ASSERT(n_read * qm == n_cqi_soft + g);

    if (o_cqi > 0) {
        // The caller's buffer when it is long enough (no heap call per
        // report), else one of our own that the engine frees.
        if (!e->cqi || e->cqi_cap < o_cqi)
            e->cqi = static_cast<uint8_t *>(tvk_malloc((size_t)o_cqi));
        if (e->cqi) {
            if (q_cqi <= 0) {
                memset(e->cqi, LTE_UCI_DTX, (size_t)o_cqi);
            } else if (o_cqi <= 11) {
                llr_clamp(rd, rd, n_cqi_soft, -7, 7);
                rm_decode_rep(s->rm, e->cqi, o_cqi, rd, n_cqi_soft);
            } else {
                uci_conv_decode(e->cqi, o_cqi, rd, n_cqi_soft);
            }
            if (e->bit_errors_on && q_cqi > 0)
                count_uci_errors(&e->cqi_errors, &e->cqi_bits_checked, e->cqi, o_cqi, rd, q_cqi, qm,
                                 true);
        } else {
            e->n_cqi_bits = 0;
        }
    }

    // Data.
    const int tb_len = e->cw[0].tb_len;
    if (tb_len <= 0 || g <= 0 || !e->harq)
        return;
    int8_t *data = rd + n_cqi_soft;
    LteHarqParams p = {};
    p.a = 8 * tb_len;
    p.g = g;
    p.nl_qm = qm;
    p.rv_idx = e->cw[0].rv;
    p.n_ir = 0;
    p.new_data = e->cw[0].new_tx;
    // Full iterations from the entry (1..20, 4 when unset), half-iterations for the decoder.
    const int its = e->max_turbo_iter <= 0 ? 4 : e->max_turbo_iter > 20 ? 20 : e->max_turbo_iter;
    p.max_half_its = 2 * its;
    if (e->deferred) {
        lte_harq_process_start(e->harq, data, &p);
        e->crc_ok[0] = 0;
        return;
    }
    DsuStackGuard g_tb((size_t)tb_len + 3 + (size_t)g);
    uint8_t *tb = g_tb.as<uint8_t>();
    lte_harq_process_init(e->harq, tb, data, &p);
    LteHarqResult res;
    const int r = lte_harq_process_wait(e->harq, &res);
    e->crc_ok[0] = r >= 0;
    e->turbo_stats[0] = (res.min_its + 1) / 2;
    e->turbo_stats[1] = (res.max_its + 1) / 2;
    e->turbo_stats[2] = (res.total_its + 1) / 2;
    e->turbo_stats[3] = res.count;
    if (r >= 0 && e->tb_buf)
        memcpy(e->tb_buf, tb, (size_t)tb_len);
    LteBlockSeg seg;
    lte_block_segment(&seg, 8 * tb_len);
    // The re-encoder takes sizes whose code blocks are all of one size without filler bits,
    // which every transport block size of TS 36.213 gives.
    if (e->bit_errors_on && r >= 0 && seg.c_minus == 0 && seg.f == 0) {
        uint8_t *ref = tb + tb_len + 3;
        LteTbEncodeParams tp = {};
        tp.src_bits = 8 * tb_len;
        tp.dst_bits = g;
        tp.nl_qm = qm;
        tp.rv_idx = e->cw[0].rv;
        tp.n_ir = 0;
        lte_transport_block_encode(ref, tb, &tp);
        e->data_errors[0] = lte_count_bit_errors_nonzero(data, ref, g);
        e->data_bits[0] = g;
    }
}

} // namespace

void
lte_ul_demod_pusch1(LteUlDemod *s, LteUlSubframeData *sd, LteUlPuschEntry *e)
{
    (void)sd;
    if (!entry_is_valid(s, e) || s->n_ant > MAX_ANT)
        return;
    PuschJob j = {};
    j.s = s;
    j.e = e;
    j.n_prb = e->rb_alloc[0].n_prb;
    j.m = 12 * j.n_prb;
    j.n_symb = s->n_symb;
    j.d = s->cp_ext ? 2 : 3;
    j.n_d = 2 * j.n_symb - 2 - (e->shortened ? 1 : 0);
    j.mod = e->cw[0].mod;
    j.qm = soft_demap_bits_per_symbol[j.mod];
    j.n_ant = s->n_ant;
    j.c_init = ((uint32_t)e->rnti << 14) + ((uint32_t)s->n_sf << 9) + s->config.n_id;
    j.alloc[0] = &e->rb_alloc[0];
    j.alloc[1] = e->hopping ? &e->rb_alloc[1] : &e->rb_alloc[0];

    const size_t n_soft = (size_t)j.n_d * j.m * j.qm;
    DsuStackGuard g_h(sizeof(CFloat) * (size_t)2 * j.n_ant * j.m);
    DsuStackGuard g_soft(n_soft);
    CFloat *hs = g_h.as<CFloat>();
    j.soft = g_soft.as<int8_t>();
    float reg, scale, phi;
    estimate_channel(&j, hs, &reg, &scale, &phi);
    demodulate(&j, hs, reg, scale, phi);
    lte_descramble_llr(j.soft, j.soft, (int)n_soft, j.c_init);
    pusch_channel_decode(&j);
}
