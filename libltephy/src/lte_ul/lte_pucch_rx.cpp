// PUCCH reception (TS 36.211 5.4, 5.5.2.2; TS 36.212 5.2.3): scheduling
// request and HARQ-ACK on formats 1/1a/1b with selection among up to four
// resources, CQI with HARQ-ACK on formats 2/2a/2b, and format 3.
//
// Every despread works on one RB of one symbol of the demodulator's sample
// buffer: z = sum over the 12 subcarriers of y(k) conj(r(k) e^(j 2 pi n_cs k / 12)).
// Energies are normalised by the FFT size squared like the noise floor, so
// E / noise is a per-RE signal-to-noise ratio.
#include "lte_ul_demod_internal.h"

#include "libcutils/assert.h"
#include "libltephy/bits.h"
#include "libltephy/lte_uci.h"
#include "libltephy/pn.h"
#include "libltephy/rm.h"
#include "razovi/ltechannels.h"

#include <float.h>
#include <math.h>
#include <string.h>

namespace
{

inline CFloat
cmul(CFloat a, CFloat b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// a x conj(b)
inline CFloat
cmulc(CFloat a, CFloat b)
{
    return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}

inline float
cabs2(CFloat a)
{
    return a.re * a.re + a.im * a.im;
}

inline float
db10(float x)
{
    return fast_log2(x) * 3.0103f;
}

// 10 log10(num / den), capped for a zero denominator (noise-free input).
inline float
db_ratio(float num, float den)
{
    float r = den > 0 ? num / den : FLT_MAX;
    if (!(r <= FLT_MAX))
        r = FLT_MAX;
    return db10(r);
}

inline int8_t
soft7(float v)
{
    float r = nearbyintf(v);
    if (r > 7.0f)
        r = 7.0f;
    if (r < -7.0f)
        r = -7.0f;
    return (int8_t)r;
}

constexpr float kC3 = -0.5f, kS3 = 0.86602540378f;

// exp(j 2 pi i m / 3): DMRS cover of formats 1/1a/1b with normal CP (TS 36.211
// Table 5.5.2.2.1-2) and the length-3 data cover (Table 5.4.1-3).
const CFloat kCover3[3][3] = {
        {{1, 0}, {1, 0}, {1, 0}},
        {{1, 0}, {kC3, kS3}, {kC3, -kS3}},
        {{1, 0}, {kC3, -kS3}, {kC3, kS3}},
};
// Length-4 data cover (Table 5.4.1-2).
const CFloat kCover4[3][4] = {
        {{1, 0}, {1, 0}, {1, 0}, {1, 0}},
        {{1, 0}, {-1, 0}, {1, 0}, {-1, 0}},
        {{1, 0}, {-1, 0}, {-1, 0}, {1, 0}},
};
// Extended-CP DMRS cover of formats 1/1a/1b.
const CFloat kCover2[2][2] = {{{1, 0}, {1, 0}}, {{1, 0}, {-1, 0}}};
// Length-4 cover of format 3 (Table 5.4.2A-1, N_SF = 4).
const float kCover3Fmt4[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};

// Sum over the 12 subcarriers of RB @p prb, symbol @p l, antenna @p a of
// y(k) conj(r(k) e^(j 2 pi ncs k / 12)); r null stands for r(k) = 1.
CFloat
despread_rb(const LteUlDemod *s, int l, int a, int prb, const CFloat *r, int ncs)
{
    const CFloat *y = s->buf + ((size_t)l * s->n_ant + a) * s->n_sc + 12 * prb;
    const CFloat *w = s->exp12;
    float re = 0, im = 0;
    for (int k = 0, idx = 0; k < 12; k++) {
        CFloat ref = r ? cmul(r[k], w[idx]) : w[idx];
        CFloat p = cmulc(y[k], ref);
        re += p.re;
        im += p.im;
        idx += ncs;
        if (idx >= 12)
            idx -= 12;
    }
    return {re, im};
}

// Sum over the 12 subcarriers of RB @p prb, symbol @p l, antenna @p a of
// y(k) conj(ref(k)).
CFloat
correlate_rb(const LteUlDemod *s, int l, int a, int prb, const CFloat *ref)
{
    const CFloat *y = s->buf + ((size_t)l * s->n_ant + a) * s->n_sc + 12 * prb;
    float re = 0, im = 0;
    for (int k = 0; k < 12; k++) {
        re += y[k].re * ref[k].re + y[k].im * ref[k].im;
        im += y[k].im * ref[k].re - y[k].re * ref[k].im;
    }
    return {re, im};
}

// PRB of resource index m in slot @p slot (TS 36.211 5.4.3).
int
pucch_prb(const LteUlDemod *s, int m, int slot, int mirroring)
{
    int p = mirroring ? (s->n_sf & 1) : slot;
    return ((m + p) & 1) == 0 ? m / 2 : s->config.n_rb_ul - 1 - m / 2;
}

inline int
ncs_cell(const LteUlDemod *s, int n_s, int l)
{
    return s->ncs_cell[n_s * s->n_symb + l];
}

// Base sequence of one RB for slot n_s (PUCCH: f_ss offset 0).
void
pucch_base_seq(LteUlDemod *s, CFloat *r, int n_s, int hopping)
{
    int u, v;
    lte_ul_rs_get_uv(&s->rs, &u, &v, n_s, 1, hopping, 0, 0);
    gen_base_sequence_long(&s->rs, r, 1, u, v);
}

// Hard decision of one or two HARQ-ACK bits from a format-1 or 2a/2b symbol
// by the modulation kind (1 BPSK, 2 QPSK, 3 BPSK on the imaginary axis).
void
decide_ack(uint8_t *ack, CFloat d, int kind)
{
    switch (kind) {
    case 1:
        ack[0] = ack[1] = d.re < 0 ? 1 : 0;
        break;
    case 2:
        ack[0] = (d.re - d.im) < 0 ? 1 : 0;
        ack[1] = (d.re + d.im) < 0 ? 1 : 0;
        break;
    case 3:
        ack[0] = d.im >= 0 ? 1 : 0;
        ack[1] = d.im < 0 ? 1 : 0;
        break;
    default:
        ack[0] = ack[1] = 0;
        break;
    }
}

} // namespace

int
lte_ul_demod_pucch1(LteUlDemod *s, LteUlPucchEntry *e)
{
    TVK_ASSERT(e->n_res1 >= 1 && e->n_res1 <= LTE_PUCCH_MAX_RES1);
    const int n_symb = s->n_symb, n_ant = s->n_ant;
    const float fft2 = (float)s->fft_len * (float)s->fft_len;
    const int n_dmrs = s->cp_ext ? 2 : 3;
    const int dmrs_l0 = 2;
    int data_l[4] = {0, 1, n_symb - 2, n_symb - 1};
    // References r(k) e^(j 2 pi n_cs k / 12) of both slots for every n_cs.
    CFloat ref[2][12][12];
    for (int slot = 0; slot < 2; slot++) {
        CFloat r[12];
        pucch_base_seq(s, r, 2 * s->n_sf + slot, e->hopping);
        for (int cs = 0; cs < 12; cs++)
            for (int k = 0, idx = 0; k < 12; k++) {
                ref[slot][cs][k] = cmul(r[k], s->exp12[idx]);
                idx += cs;
                if (idx >= 12)
                    idx -= 12;
            }
    }

    int best = -1;
    float best_e = 0;
    CFloat best_d = {0, 0};
    for (int res = 0; res < e->n_res1; res++) {
        Pucch1Params p;
        get_pucch1_params(&p, &s->rs, s->ncs_cell, s->n_sf, e->n_pucch1[res], e->mirroring,
                          e->delta_shift, e->n_rb_2, e->n_cs_1);
        double ref_e = 0, data_e = 0;
        CFloat num = {0, 0};
        for (int slot = 0; slot < 2; slot++) {
            const int n_data = (slot == 1 && e->shortened) ? 3 : 4;
            const CFloat *wr = s->cp_ext ? kCover2[p.quot[slot] & 1] : kCover3[p.quot[slot]];
            const CFloat *wd = n_data == 4 ? kCover4[p.n_oc[slot]] : kCover3[p.n_oc[slot]];
            const int *ncs = &p.n_cs[slot * n_symb];
            const int l_base = slot * n_symb;
            for (int a = 0; a < n_ant; a++) {
                CFloat zr = {0, 0}, zd = {0, 0};
                for (int i = 0; i < n_dmrs; i++) {
                    int l = dmrs_l0 + i;
                    CFloat v =
                            cmulc(correlate_rb(s, l_base + l, a, p.n_prb[slot], ref[slot][ncs[l]]),
                                  wr[i]);
                    zr.re += v.re;
                    zr.im += v.im;
                }
                for (int i = 0; i < n_data; i++) {
                    int l = data_l[i];
                    CFloat v =
                            cmulc(correlate_rb(s, l_base + l, a, p.n_prb[slot], ref[slot][ncs[l]]),
                                  wd[i]);
                    zd.re += v.re;
                    zd.im += v.im;
                }
                zr.re /= (float)n_dmrs;
                zr.im /= (float)n_dmrs;
                zd.re /= (float)n_data;
                zd.im /= (float)n_data;
                CFloat t = cmulc(cmulc(zd, zr), p.s[slot]); // z_data conj(z_ref) conj(S)
                num.re += t.re;
                num.im += t.im;
                ref_e += cabs2(zr);
                data_e += cabs2(zd);
            }
        }
        float energy = (float)((ref_e + data_e) / ((double)n_ant * 576.0 * fft2));
        if (best < 0 || energy > best_e) {
            best = res;
            best_e = energy;
            best_d = ref_e > 0 ? CFloat{(float)(num.re / ref_e), (float)(num.im / ref_e)}
                               : CFloat{0, 0};
        }
    }

    const float noise = s->noise_re;
    if (best_e <= 1e-20f) {
        e->power = -200.0f;
        e->snr = -200.0f;
    } else {
        e->power = db10(best_e);
        e->snr = db_ratio(best_e, noise);
    }
    const bool sr_only = e->n_res1 == 1 && e->res1_kind[0] == 0;
    const float thr = sr_only ? s->sr_threshold : s->an_threshold;
    if (!(best_e > thr * noise)) {
        e->ack[0] = e->ack[1] = 0;
        e->detected_res = -1;
        return -1;
    }
    decide_ack(e->ack, best_d, e->res1_kind[best]);
    e->detected_res = (int8_t)best;
    return best;
}

void
lte_ul_demod_pucch2(LteUlDemod *s, LteUlPucchEntry *e)
{
    const LteUlPucchEntry *pd = e;
    TVK_ASSERT(pd->n_ack_bits <= 2);
    const int n_symb = s->n_symb, n_ant = s->n_ant;
    const float fft2 = (float)s->fft_len * (float)s->fft_len;
    const int n = e->n_pucch23;
    const int m = n / 12;
    const bool mixed_free = n < 12 * e->n_rb_2;
    int np[2];
    np[0] = mixed_free ? n % 12 : (n + e->n_cs_1 + 1) % 12;
    np[1] = mixed_free ? (12 * (np[0] + 1)) % 13 - 1 : ((10 - n) % 12 + 12) % 12;
    // DMRS and data symbols of a slot.
    static const int dmrs_n[2] = {1, 5}, data_n[5] = {0, 2, 3, 4, 6};
    static const int dmrs_e[1] = {3}, data_e[5] = {0, 1, 2, 4, 5};
    const int n_dmrs = s->cp_ext ? 1 : 2;
    const int *dmrs_l = s->cp_ext ? dmrs_e : dmrs_n;
    const int *data_l = s->cp_ext ? data_e : data_n;

    // z_ref[slot][dmrs][antenna]
    CFloat zref[2][2][16];
    CFloat r[12];
    float pw = 0;
    CFloat est[10] = {};
    float ref_e[10] = {};
    CFloat rseq[2][12];
    int prb[2];
    for (int slot = 0; slot < 2; slot++) {
        const int n_s = 2 * s->n_sf + slot;
        pucch_base_seq(s, r, n_s, e->hopping);
        memcpy(rseq[slot], r, sizeof(r));
        prb[slot] = pucch_prb(s, m, slot, e->mirroring);
        for (int i = 0; i < n_dmrs; i++) {
            int l = dmrs_l[i];
            int ncs = (ncs_cell(s, n_s, l) + np[slot]) % 12;
            for (int a = 0; a < n_ant; a++) {
                zref[slot][i][a] = despread_rb(s, slot * n_symb + l, a, prb[slot], r, ncs);
                pw += cabs2(zref[slot][i][a]);
            }
        }
    }
    float power = pw / ((float)n_dmrs * n_ant * 288.0f * fft2);
    e->power = power > 1e-20f ? db10(power) : -200.0f;

    // Formats 2a/2b: the HARQ-ACK symbol rides on the second DMRS.
    if (!s->cp_ext && e->n_ack_bits > 0) {
        CFloat z = {0, 0};
        for (int slot = 0; slot < 2; slot++)
            for (int a = 0; a < n_ant; a++) {
                CFloat t = cmulc(zref[slot][1][a], zref[slot][0][a]);
                z.re += t.re;
                z.im += t.im;
            }
        decide_ack(e->ack, z, e->n_ack_bits);
        CFloat d10 = pucch1_get_symbol(e->ack, e->n_ack_bits);
        for (int slot = 0; slot < 2; slot++)
            for (int a = 0; a < n_ant; a++)
                zref[slot][1][a] = cmulc(zref[slot][1][a], d10);
    }

    // Data symbols: five per slot against the slot's DMRS.
    for (int slot = 0; slot < 2; slot++) {
        const int n_s = 2 * s->n_sf + slot;
        for (int i = 0; i < 5; i++) {
            int l = data_l[i];
            int ncs = (ncs_cell(s, n_s, l) + np[slot]) % 12;
            int ri = (!s->cp_ext && l >= 4) ? 1 : 0;
            CFloat acc = {0, 0};
            float en = 0;
            for (int a = 0; a < n_ant; a++) {
                CFloat y = despread_rb(s, slot * n_symb + l, a, prb[slot], rseq[slot], ncs);
                CFloat t = cmulc(y, zref[slot][ri][a]);
                acc.re += t.re;
                acc.im += t.im;
                en += cabs2(zref[slot][ri][a]);
            }
            est[5 * slot + i] = acc;
            ref_e[5 * slot + i] = en;
        }
    }
    float mean = 0;
    for (float v : ref_e)
        mean += v;
    mean /= 10.0f;
    int8_t soft[20];
    const float scale = mean > 0 ? -7.0f / mean : 0.0f;
    for (int i = 0; i < 10; i++) {
        soft[2 * i] = soft7(scale * est[i].re);
        soft[2 * i + 1] = soft7(scale * est[i].im);
    }
    const uint32_t c_init = (uint32_t)(s->n_sf + 1) * (2u * s->config.n_id + 1) * 65536u + e->rnti;
    lte_descramble_llr(soft, soft, 20, c_init);

    // Extended CP: HARQ-ACK bits are coded behind the CQI bits.
    const int n_ack = s->cp_ext ? e->n_ack_bits : 0;
    const int a_bits = e->n_cqi_bits + n_ack;
    TVK_ASSERT(a_bits <= 13);
    if (a_bits == 0)
        return;
    uint8_t out[13];
    rm_decode32(s->rm, out, a_bits, soft, 20);
    memcpy(e->bits, out, (size_t)e->n_cqi_bits);
    for (int i = 0; i < n_ack; i++)
        e->ack[i] = out[e->n_cqi_bits + i];
    if (e->bit_errors_on) {
        uint8_t code[20];
        rm_20_encode(code, out, a_bits);
        e->n_bits_checked = 20;
        e->bit_errors = lte_count_bit_errors(soft, code, 20);
    }
}

void
lte_ul_demod_pucch3(LteUlDemod *s, LteUlPucchEntry *e)
{
    const int o = e->n_cqi_bits;
    TVK_ASSERT(o <= 22);
    const int n_symb = s->n_symb, n_ant = s->n_ant;
    const float fft2 = (float)s->fft_len * (float)s->fft_len;
    const int n = e->n_pucch23;
    const int n_sf1 = e->shortened ? 4 : 5;
    int n_oc[2];
    n_oc[0] = n % n_sf1;
    n_oc[1] = n_sf1 == 5 ? (3 * n_oc[0]) % 5 : n_oc[0] % 4;
    const int m = n / 5;
    static const int kNp5[5] = {0, 3, 6, 8, 10}, kNp4[4] = {0, 3, 6, 9};
    const int *np = n_sf1 == 5 ? kNp5 : kNp4;
    static const int dmrs_n[2] = {1, 5}, data_n[5] = {0, 2, 3, 4, 6};
    static const int dmrs_e[1] = {3}, data_e[5] = {0, 1, 2, 4, 5};
    const int n_dmrs = s->cp_ext ? 1 : 2;
    const int *dmrs_l = s->cp_ext ? dmrs_e : dmrs_n;
    const int *data_l = s->cp_ext ? data_e : data_n;

    CFloat r[12];
    float pw = 0;
    int8_t soft[48];
    for (int slot = 0; slot < 2; slot++) {
        const int n_s = 2 * s->n_sf + slot;
        const int prb = pucch_prb(s, m, slot, e->mirroring);
        const int n_data = slot == 1 ? n_sf1 : 5;
        pucch_base_seq(s, r, n_s, e->hopping);
        CFloat c[12] = {};
        CFloat h[16];
        float h_e = 0;
        CFloat acc[16][12];
        for (int a = 0; a < n_ant; a++) {
            h[a] = {0, 0};
            for (int i = 0; i < n_dmrs; i++) {
                int l = dmrs_l[i];
                int ncs = (ncs_cell(s, n_s, l) + np[n_oc[slot]]) % 12;
                CFloat v = despread_rb(s, slot * n_symb + l, a, prb, r, ncs);
                h[a].re += v.re;
                h[a].im += v.im;
            }
            pw += cabs2(h[a]);
            for (int k = 0; k < 12; k++)
                acc[a][k] = {0, 0};
            for (int i = 0; i < n_data; i++) {
                const int l = data_l[i];
                const int cs = ncs_cell(s, n_s, l);
                // Cover value times the symbol's quarter-turn rotation.
                CFloat w;
                if (n_data == 5)
                    w = s->cover3[n_oc[slot]][i];
                else
                    w = {kCover3Fmt4[n_oc[slot]][i], 0};
                static const CFloat kQuarter[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
                w = cmul(w, kQuarter[(cs / 64) & 3]);
                const CFloat *y =
                        s->buf + ((size_t)(slot * n_symb + l) * n_ant + a) * s->n_sc + 12 * prb;
                for (int k = 0; k < 12; k++) {
                    CFloat ref = cmul(w, s->exp12[((cs % 12) * k) % 12]);
                    CFloat t = cmulc(y[k], ref);
                    acc[a][k].re += t.re;
                    acc[a][k].im += t.im;
                }
            }
            const float hs = s->cp_ext ? (float)n_data / sqrtf(12.0f)
                                       : (float)n_data / (2.0f * sqrtf(12.0f));
            h[a].re *= hs;
            h[a].im *= hs;
            h_e += cabs2(h[a]);
        }
        for (int a = 0; a < n_ant; a++)
            for (int k = 0; k < 12; k++) {
                CFloat t = cmulc(acc[a][k], h[a]);
                c[k].re += t.re;
                c[k].im += t.im;
            }
        const float inv = h_e > 0 ? 1.0f / h_e : 0.0f;
        // 12-point inverse DFT: d(i) = sum over k of c_k e^(j 2 pi i k / 12).
        for (int i = 0; i < 12; i++) {
            CFloat d = {0, 0};
            for (int k = 0; k < 12; k++) {
                CFloat t = cmul(c[k], s->exp12[(i * k) % 12]);
                d.re += t.re;
                d.im += t.im;
            }
            soft[24 * slot + 2 * i] = soft7(-7.0f * d.re * inv);
            soft[24 * slot + 2 * i + 1] = soft7(-7.0f * d.im * inv);
        }
    }
    float power = pw / ((float)(n_dmrs * n_dmrs) * n_ant * 288.0f * fft2);
    e->power = power > 1e-20f ? db10(power) : -200.0f;
    const uint32_t c_init = (uint32_t)(s->n_sf + 1) * (2u * s->config.n_id + 1) * 65536u + e->rnti;
    lte_descramble_llr(soft, soft, 48, c_init);
    if (o == 0)
        return;
    uint8_t out[22];
    if (o <= 11) {
        rm_decode_rep(s->rm, out, o, soft, 48);
    } else {
        // Two (24, O) codes: soft bits 4i, 4i + 1 belong to the first, 4i + 2,
        // 4i + 3 to the second; their bits interleave (first code even).
        const int o1 = (o + 1) / 2, o2 = o / 2;
        int8_t s1[24], s2[24];
        for (int i = 0; i < 12; i++) {
            s1[2 * i] = soft[4 * i];
            s1[2 * i + 1] = soft[4 * i + 1];
            s2[2 * i] = soft[4 * i + 2];
            s2[2 * i + 1] = soft[4 * i + 3];
        }
        uint8_t b1[11], b2[11];
        rm_decode32(s->rm, b1, o1, s1, 24);
        rm_decode32(s->rm, b2, o2, s2, 24);
        for (int i = 0; i < o1; i++)
            out[2 * i] = b1[i];
        for (int i = 0; i < o2; i++)
            out[2 * i + 1] = b2[i];
    }
    memcpy(e->bits, out, (size_t)o);
    if (e->bit_errors_on) {
        uint8_t code[48];
        lte_pucch3_encode(code, out, o);
        e->n_bits_checked = 48;
        e->bit_errors = lte_count_bit_errors(soft, code, 48);
    }
}

void
lte_ul_demod_pucch(LteUlDemod *s, LteUlSubframeData *, LteUlPucchEntry *e)
{
    switch (e->kind) {
    case 0:
        lte_ul_demod_pucch1(s, e);
        break;
    case 1:
        lte_ul_demod_pucch2(s, e);
        break;
    case 2:
        if (lte_ul_demod_pucch1(s, e) < 0)
            lte_ul_demod_pucch2(s, e);
        break;
    case 3:
        lte_ul_demod_pucch3(s, e);
        break;
    default:
        TVK_ASSERT(e->kind <= 3);
        break;
    }
}
