// NB-IoT uplink demodulator: stream registration, per-subframe collection
// of the carrier's 12 sub-carriers and NPUSCH reception (TS 36.211 10.1.3,
// 10.1.4, 10.1.5; TS 36.212 6.3).
#include "nb_ul/nb_ul_priv.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/bits.h"
#include "libltephy/lte_harq.h"
#include "libltephy/lte_pusch_rx.h"
#include "libltephy/lte_srs_config.h"
#include "libltephy/lte_ul_rs.h"
#include "libltephy/pn.h"
#include "razovi/vec.h"

#include <atomic>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

constexpr int N_SEQ[4] = {16, 12, 14, 30}; // base sequence groups by tone class

using nb_ul::C35_LEN;
using nb_ul::Cx;

inline Cx
cmul(Cx a, Cx b)
{
    return Cx{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline Cx
cmulc(Cx a, Cx b) // a * conj(b)
{
    return Cx{a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}

inline Cx
turn256(int p) // e^(j 2 pi p / 256)
{
    double th = 2.0 * M_PI * (double)(p & 255) / 256.0;
    return Cx{(float)cos(th), (float)sin(th)};
}

// TS 36.211 Tables 10.1.4.1.2-1 and -2: phi(n) of the 3- and 6-tone
// reference signals, and Table 10.1.4.1.2-3: the cyclic shift alpha in
// multiples of pi / 6 by threeTone-CyclicShift / sixTone-CyclicShift.
const int8_t PHI3[12][3] = {{1, -3, -3}, {1, -3, -1}, {1, -3, 3}, {1, -1, -1},
                            {1, -1, 1},  {1, -1, 3},  {1, 1, -3}, {1, 1, -1},
                            {1, 1, 3},   {1, 3, -1},  {1, 3, 1},  {1, 3, 3}};
const int8_t PHI6[14][6] = {
        {1, 1, 1, 1, 3, -3},     {1, 1, 3, 1, -3, 3},     {1, -1, -1, -1, 1, -3},
        {1, -1, 3, -3, -1, -1},  {1, 3, 1, -1, -1, 3},    {1, -3, -3, 1, 3, 1},
        {-1, -1, 1, -3, -3, -1}, {-1, -1, -1, 3, -3, -1}, {3, -1, 1, -3, -3, 3},
        {3, -1, 3, -3, -1, 1},   {3, -3, 3, -1, 3, 3},    {-3, 1, 3, 1, -3, -1},
        {-3, 1, -3, 3, -3, -1},  {-3, 3, -3, 1, 1, -3}};
const int ALPHA3[3] = {0, 4, 8};
const int ALPHA6[4] = {0, 2, 4, 8};

int
tone_class(int n_sc)
{
    switch (n_sc) {
    case 1:
        return 0;
    case 3:
        return 1;
    case 6:
        return 2;
    default:
        return 3;
    }
}

// Base-sequence group of slot n_s for a tone class.
int
rs_group(const LteNbUlDemod *s, int cls, int n_s, bool hopping)
{
    if (!hopping)
        return s->f_ss[cls];
    int f_gh = s->gh[cls][n_s % 20] % N_SEQ[cls];
    return (f_gh + s->f_ss[cls]) % N_SEQ[cls];
}

// Single-tone reference value of transmission slot n in group u.
Cx
rs_single(const LteNbUlDemod *s, int n, int u)
{
    float v = (s->c35[n % C35_LEN] ? -1.0f : 1.0f) *
              ((__builtin_popcount((unsigned)(u & (n % 16))) & 1) ? -1.0f : 1.0f) *
              (float)M_SQRT1_2;
    return Cx{v, v};
}

// Sub-carrier k of symbol l of the 3.75 kHz slot being decoded, antenna a:
// zero when the symbol did not come for that slot.
Cx
rx375(const LteNbUlDemod *s, int l, int a, int k)
{
    const int id = s->slot375_dec, b = id & 1;
    if (std::atomic_ref<const int32_t>(s->sym375_id[b][l]).load(std::memory_order_acquire) != id)
        return Cx{0.0f, 0.0f};
    return s->buf375[b][l][a][k];
}

void
log_refusal(LteNbUlDemod *s, const char *what, uint16_t rnti)
{
    fprintf(stderr, "NB-IoT uplink (N_ID %d): NPUSCH of RNTI 0x%04x refused: %s\n",
            s->cfg.n_id_ncell, rnti, what);
}

void
reset_desc(LteNbUlDemod *s, NbNpuschDesc *np, const NbNpuschRxEntry *e)
{
    static const int n_sc_tab[4] = {1, 3, 6, 12};
    np->valid = 0;
    np->done = 0;
    np->format2 = e->harq_ack != 0;
    np->n_sc = n_sc_tab[e->n_sc_ru_idx & 3];
    np->i_sc = e->first_sc;
    np->scs_15k = e->scs_15k;
    np->n_ru = np->format2 ? 1 : (e->n_ru >= 1 ? e->n_ru : 1);
    np->qm = np->format2 ? 1 : (np->n_sc == 1 ? (e->mod ? 2 : 1) : 2);
    np->hopping = s->cfg.group_hopping && !e->group_hop_off;
    np->srs_override = e->ue_option;
    np->rnti = e->rnti;
    np->rv = e->rv & 2;
    np->tb_len = e->tb_len;
    np->max_half_its = e->max_iter >= 1 && e->max_iter <= 20 ? e->max_iter : 12;
    int r = e->n_rep >= 1 ? e->n_rep : 1;
    static const int slots_tab[4] = {16, 8, 4, 2};
    np->n_slots = np->format2 ? 4 : slots_tab[e->n_sc_ru_idx & 3];
    np->m_ident = np->n_sc == 1 ? 1 : ((r + 1) / 2 > 4 ? 4 : (r + 1) / 2);
    np->n_rep = r / np->m_ident > 0 ? r / np->m_ident : 1;
    np->trace = e->capture && e->capture_buf;
    np->trace_buf = np->trace ? static_cast<int16_t *>(e->capture_buf) : nullptr;
    np->trace_len = 0;
    np->trace_cap = np->format2 ? 16 * r : np->n_ru * r * (np->n_sc == 1 ? 96 : 144);
    np->alt = 0;
    np->rep_num = 0;
    np->slot_in_ru = np->ru = np->pair_rep = 0;
    np->abs_slot = np->sym_count = np->phase = 0;
    np->sig = np->noise = np->slope = 0.0f;
    np->n_slope = 0;
    np->f2_s = np->f2_a = np->f2_e = 0.0f;
    np->crc_ok = 0;
    np->ack = 0;
    np->dtx = 0;
    np->sf_count = 0;
    memset(np->soft, 0, sizeof(np->soft));
    if (!np->scs_15k && (np->n_sc != 1 || np->i_sc >= 48 || !s->grid375)) {
        log_refusal(s, "3.75 kHz allocation out of range", e->rnti);
        return;
    }
    if ((np->scs_15k && np->i_sc + np->n_sc > 12) || np->n_ru > NB_UL_MAX_RU ||
        (np->format2 && np->n_sc != 1) ||
        (!np->format2 && (np->tb_len < 1 ||
                          8 * np->tb_len + 24 > 6 * np->n_slots * np->n_sc * np->n_ru * np->qm))) {
        log_refusal(s, "allocation out of range", e->rnti);
        return;
    }
    if (!np->harq) {
        log_refusal(s, "no HARQ process", e->rnti);
        return;
    }
    np->valid = 1;
}

void
write_results(NbNpuschDesc *np, NbNpuschRxEntry *e)
{
    np->done = 1;
    e->done = 1;
    e->crc_ok = (uint8_t)np->crc_ok;
    e->snr = np->snr;
    e->epre = np->power;
    e->ack = (uint8_t)np->ack;
    e->dtx = (uint8_t)np->dtx;
    e->sr = (uint8_t)np->alt;
    e->n_captured = np->trace_len;
    e->ta_valid = np->n_sc > 1;
    e->ta = np->ta;
    if (!np->format2 && e->data && np->crc_ok)
        memcpy(e->data, np->out, (size_t)np->tb_len + 3);
}

// One equalised symbol into the constellation trace, when it has room.
void
trace_put(NbNpuschDesc *np, Cx z)
{
    if (!np->trace || np->trace_len >= np->trace_cap)
        return;
    const float v[2] = {z.re, z.im};
    vec_f32_to_s16(np->trace_buf + 2 * (size_t)np->trace_len, v, 2, 2048.0f);
    np->trace_len++;
}

// z / |h|^2: the matched-filter output brought back to the constellation.
Cx
equalised(Cx z, float h_pow)
{
    return h_pow > 0.0f ? Cx{z.re / h_pow, z.im / h_pow} : Cx{0.0f, 0.0f};
}

float
snr_db(float sig, float noise)
{
    float v = sig > noise ? (sig - noise) / noise : sig / noise;
    if (!(noise > 0.0f))
        return 200.0f;
    return v > 1e-10f ? 10.0f * log10f(v) : -200.0f;
}

// One repetition block of soft bits complete: combine, and decode at the last.
void
decode_tb(LteNbUlDemod *s, NbNpuschDesc *np, NbNpuschRxEntry *e)
{
    np->rep_num++;
    TVK_ASSERT(np->rep_num <= np->n_rep);
    int g = 6 * np->n_slots * np->n_sc * np->n_ru * np->qm;
    int8_t llr[NB_UL_MAX_SOFT], tmp[NB_UL_MAX_SOFT];
    for (int i = 0; i < g; i++) {
        float v = np->soft[i];
        v = v > 127.0f ? 127.0f : (v < -128.0f ? -128.0f : v);
        tmp[i] = (int8_t)lrintf(v);
    }
    llr_clamp(tmp, tmp, g, -28, 28);
    uint8_t c[NB_UL_MAX_SOFT];
    uint32_t c_init = (uint32_t)np->rnti * 16384u + (uint32_t)(np->blk_f & 1) * 8192u +
                      (uint32_t)np->blk_sf * 512u + s->cfg.n_id_ncell;
    lte_gen_pn_bits(c, g, c_init);
    llr_negate_by_bits(tmp, tmp, c, g);
    if (np->n_sc > 1) {
        int per_ru = 6 * np->n_slots * np->n_sc * 2;
        for (int r = 0; r < np->n_ru; r++)
            pusch_deinterleave(llr + r * per_ru, tmp + r * per_ru, np->n_sc, 6 * np->n_slots, 2,
                               nullptr, 0);
    } else {
        memcpy(llr, tmp, (size_t)g);
    }
    LteHarqParams p{};
    p.a = 8 * np->tb_len;
    p.g = g;
    p.nl_qm = np->qm;
    p.rv_idx = np->rv;
    p.n_ir = 0;
    p.new_data = np->rep_num == 1;
    p.max_half_its = np->max_half_its;
    if (np->rep_num < np->n_rep) {
        lte_harq_process_start(np->harq, llr, &p);
    } else {
        int ok = lte_harq_process_decode(np->harq, np->out, llr, &p);
        np->crc_ok = ok == 0;
        np->snr = snr_db(np->sig, np->noise);
        // 3.75 kHz symbols come from a transform four times longer.
        float den = (float)(np->n_rep * np->n_ru * s->n_ant * (np->n_sc > 1 ? 24 : 16)) *
                    (float)s->fft_len * (float)s->fft_len * (np->scs_15k ? 1.0f : 16.0f);
        np->power = np->sig > 0.0f ? 10.0f * log10f(np->sig / den) : -200.0f;
        np->ta = np->n_slope > 0 ? -(np->slope / (float)np->n_slope) * 64.0f / (float)M_PI : 0.0f;
        write_results(np, e);
    }
    np->rv ^= 2;
    memset(np->soft, 0, sizeof(np->soft));
}

// Stores one slot of a single-tone NPUSCH and processes the RU when complete.
void
single_tone_slot(LteNbUlDemod *s, NbNpuschDesc *np, NbNpuschRxEntry *e, int slot)
{
    // 15 kHz: k = I_sc - 6, phase steps of (N + N_CP) (k + 1/2) turns with
    // N_CP 160 / 144 (in 2048ths); 3.75 kHz: k = I_sc - 24, N_CP 256 of 8192.
    const bool f15 = np->scs_15k != 0;
    int k = np->i_sc - (f15 ? 6 : 24);
    int inc_mid = ((f15 ? 137 : 132) * (2 * k + 1)) & 255;
    int inc_first = ((f15 ? 138 : 132) * (2 * k + 1)) & 255;
    int rho = np->qm == 1 ? 64 : 32;
    int i = np->slot_in_ru;
    if (i == 0 && np->ru == 0) {
        np->blk_f = s->n_f;
        np->blk_sf = f15 ? s->n_sf : (s->n_sf + 9) % 10; // a 3.75 kHz slot began a subframe earlier
        if (!f15 && s->n_sf == 0)
            np->blk_f = (s->n_f + 1023) & 1023;
    }
    bool srs_cut = f15 && slot == 1 && s->has_srs && s->srs_mask[s->n_sf] && !np->srs_override;
    for (int l = 0; l < 7; l++) {
        if (np->sym_count > 0)
            np->phase = (np->phase + (l == 0 ? inc_first : inc_mid)) & 255;
        int ph = np->phase + ((np->sym_count & 1) ? rho : 0);
        Cx rot = turn256(-ph);
        for (int a = 0; a < s->n_ant; a++) {
            Cx y = f15 ? s->buf[7 * slot + l][a][np->i_sc] : rx375(s, l, a, np->i_sc);
            if (srs_cut && l == 6)
                y = Cx{0.0f, 0.0f};
            Cx z = cmul(y, rot);
            np->slot_y[i][a][l] = z.re;
            np->slot_yi[i][a][l] = z.im;
        }
        np->sym_count++;
    }
    np->slot_ns[i] = (uint8_t)(f15 ? 2 * s->n_sf + slot : 2 * ((s->n_sf + 9) % 10));
    np->slot_in_ru++;
    np->abs_slot++;
    if (np->slot_in_ru < np->n_slots)
        return;

    // The RU is complete: channel estimate per slot from the reference symbols.
    int n = np->n_slots, first_abs = np->abs_slot - n;
    // Reference symbols: format 1 in symbol 3 (15 kHz) or 4 (3.75 kHz);
    // format 2 in symbols 2..4 (15 kHz) or 0..2 (3.75 kHz).
    const int rs_l = f15 ? 3 : 4, f2_l0 = f15 ? 2 : 0;
    Cx raw[16][NB_UL_MAX_ANT], sm[16][NB_UL_MAX_ANT];
    static const float COVER_PH[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 1}}; // thirds of a turn
    for (int j = 0; j < n; j++) {
        int u = rs_group(s, 0, np->slot_ns[j], np->hopping);
        Cx r = rs_single(s, first_abs + j, u);
        for (int a = 0; a < s->n_ant; a++) {
            if (!np->format2) {
                raw[j][a] = cmulc(Cx{np->slot_y[j][a][rs_l], np->slot_yi[j][a][rs_l]}, r);
                continue;
            }
            int oc = s->cover_idx[np->slot_ns[j] % 20];
            Cx acc{0.0f, 0.0f};
            for (int m = 0; m < 3; m++) {
                double th = 2.0 * M_PI * COVER_PH[oc][m] / 3.0;
                Cx w = cmul(r, Cx{(float)cos(th), (float)sin(th)});
                Cx v = cmulc(Cx{np->slot_y[j][a][f2_l0 + m], np->slot_yi[j][a][f2_l0 + m]}, w);
                acc.re += v.re / 3.0f;
                acc.im += v.im / 3.0f;
            }
            raw[j][a] = acc;
        }
    }
    int win = (np->format2 || !f15) ? 4 : 8;
    float noise = 0.0f, sig = 0.0f;
    for (int j = 0; j < n; j++) {
        int lo = j - win / 2, hi = j + win / 2;
        if (lo < 0) {
            hi -= lo;
            lo = 0;
        }
        if (hi > n) {
            lo -= hi - n;
            hi = n;
        }
        if (lo < 0)
            lo = 0;
        for (int a = 0; a < s->n_ant; a++) {
            Cx acc{0.0f, 0.0f};
            for (int q = lo; q < hi; q++) {
                acc.re += raw[q][a].re;
                acc.im += raw[q][a].im;
            }
            sm[j][a] = Cx{acc.re / (float)(hi - lo), acc.im / (float)(hi - lo)};
            float dr = raw[j][a].re - sm[j][a].re, di = raw[j][a].im - sm[j][a].im;
            noise += 1.1f * (dr * dr + di * di);
            sig += raw[j][a].re * raw[j][a].re + raw[j][a].im * raw[j][a].im;
        }
    }
    np->sig += sig;
    np->noise += noise;
    float n0 = noise / (float)(n * s->n_ant);
    if (n0 < 1e-6f * sig / (float)(n * s->n_ant) + 1e-30f)
        n0 = 1e-6f * sig / (float)(n * s->n_ant) + 1e-30f;
    float h_pow[16] = {};
    for (int j = 0; j < n; j++)
        for (int a = 0; a < s->n_ant; a++)
            h_pow[j] += sm[j][a].re * sm[j][a].re + sm[j][a].im * sm[j][a].im;

    if (np->format2) {
        // 16 BPSK values: symbols 0, 1, 5, 6 of the four slots, descrambled.
        uint8_t c[16];
        uint32_t c_init = (uint32_t)np->rnti * 16384u + (uint32_t)(np->blk_f & 1) * 8192u +
                          (uint32_t)np->blk_sf * 512u + s->cfg.n_id_ncell;
        lte_gen_pn_bits(c, 16, c_init);
        static const int DATA_L[2][4] = {{3, 4, 5, 6}, {0, 1, 5, 6}};
        int j = 0;
        float S = 0.0f, A = 0.0f, E = 0.0f;
        for (int q = 0; q < n; q++)
            for (int d = 0; d < 4; d++, j++) {
                Cx z{0.0f, 0.0f};
                for (int a = 0; a < s->n_ant; a++) {
                    int l = DATA_L[f15][d];
                    Cx t = cmulc(Cx{np->slot_y[q][a][l], np->slot_yi[q][a][l]}, sm[q][a]);
                    z.re += t.re;
                    z.im += t.im;
                }
                trace_put(np, equalised(z, h_pow[q]));
                float v = z.re + z.im;
                if (c[j])
                    v = -v;
                S += v;
                A += (j & 1) ? -v : v;
                E += v * v;
            }
        TVK_ASSERT(j == 16);
        np->f2_s += S;
        np->f2_a += A;
        np->f2_e += E;
        np->slot_in_ru = 0;
        np->rep_num++;
        if (np->rep_num < np->n_rep)
            return;
        float thr = s->cfg.f2_threshold;
        float S2 = np->f2_s * np->f2_s, A2 = np->f2_a * np->f2_a, E2 = np->f2_e;
        if (S2 >= A2) {
            np->dtx = thr * E2 >= S2;
            np->ack = np->dtx ? 0 : (np->f2_s < 0.0f);
            np->alt = 0;
        } else {
            np->dtx = 2.0f * thr * E2 >= A2;
            np->ack = np->dtx ? 0 : (np->f2_a < 0.0f);
            np->alt = !np->dtx;
        }
        np->snr = snr_db(np->sig, np->noise);
        np->power = np->sig > 0.0f
                            ? 10.0f * log10f(np->sig / ((float)(np->n_rep * 16 * s->n_ant) *
                                                        (float)s->fft_len * (float)s->fft_len))
                            : -200.0f;
        np->ta = 0.0f;
        write_results(np, e);
        return;
    }

    float scale = -2.0f * (float)M_SQRT2 / (2.0f * n0) * 7.0f / 3.0f;
    int per_ru = 6 * n * np->qm;
    float *dst = np->soft + np->ru * per_ru;
    int j = 0;
    for (int q = 0; q < n; q++)
        for (int l = 0; l < 7; l++) {
            if (l == rs_l)
                continue;
            Cx z{0.0f, 0.0f};
            for (int a = 0; a < s->n_ant; a++) {
                Cx v = cmulc(Cx{np->slot_y[q][a][l], np->slot_yi[q][a][l]}, sm[q][a]);
                z.re += v.re;
                z.im += v.im;
            }
            trace_put(np, equalised(z, h_pow[q]));
            if (np->qm == 1) {
                dst[j++] = (z.re + z.im) * scale;
            } else {
                dst[j++] = z.re * scale;
                dst[j++] = z.im * scale;
            }
        }
    TVK_ASSERT(j == per_ru);
    np->slot_in_ru = 0;
    if (++np->ru < np->n_ru)
        return;
    np->ru = 0;
    decode_tb(s, np, e);
}

// One subframe (a slot pair) of a 12-tone NPUSCH.
void
multi_tone_subframe(LteNbUlDemod *s, NbNpuschDesc *np, NbNpuschRxEntry *e)
{
    const int nsc = np->n_sc, cls = tone_class(nsc);
    if (np->ru == 0 && np->slot_in_ru == 0 && np->pair_rep == 0) {
        np->blk_f = s->n_f;
        np->blk_sf = s->n_sf;
    }
    // Least-squares estimates on the reference symbol of each slot.
    Cx raw[2][NB_UL_MAX_ANT][12], h[2][NB_UL_MAX_ANT][12];
    for (int slot = 0; slot < 2; slot++) {
        int n_s = 2 * s->n_sf + slot;
        int u = rs_group(s, cls, n_s, np->hopping);
        CFloat base[12];
        if (nsc == 12) {
            gen_base_sequence_long(&s->rs, base, 1, u, 0);
        } else {
            // r_u(n) = e^(j (alpha n + phi(n) pi / 4)), alpha a multiple of pi / 6.
            const int8_t *phi = nsc == 3 ? PHI3[u] : PHI6[u];
            int cs = nsc == 3 ? ALPHA3[s->cfg.cyclic_shift3] : ALPHA6[s->cfg.cyclic_shift6];
            for (int k = 0; k < nsc; k++) {
                double th = M_PI / 6.0 * (double)(cs * k) + M_PI / 4.0 * phi[k];
                base[k] = CFloat{(float)cos(th), (float)sin(th)};
            }
        }
        for (int a = 0; a < s->n_ant; a++)
            for (int k = 0; k < nsc; k++)
                raw[slot][a][k] =
                        cmulc(s->buf[7 * slot + 3][a][np->i_sc + k], Cx{base[k].re, base[k].im});
    }
    // A linear phase across the tones (the timing), common to both slots and
    // every antenna, then a complex gain per slot and antenna.
    Cx d{0.0f, 0.0f};
    for (int slot = 0; slot < 2; slot++)
        for (int a = 0; a < s->n_ant; a++)
            for (int k = 0; k + 1 < nsc; k++) {
                Cx v = cmulc(raw[slot][a][k + 1], raw[slot][a][k]);
                d.re += v.re;
                d.im += v.im;
            }
    float slope = atan2f(d.im, d.re);
    np->slope += slope;
    np->n_slope++;
    float c = 0.5f * (float)(nsc - 1), res = 0.0f, sig = 0.0f;
    for (int slot = 0; slot < 2; slot++)
        for (int a = 0; a < s->n_ant; a++) {
            Cx m{0.0f, 0.0f};
            for (int k = 0; k < nsc; k++) {
                float th = -slope * ((float)k - c);
                Cx v = cmul(raw[slot][a][k], Cx{cosf(th), sinf(th)});
                m.re += v.re / (float)nsc;
                m.im += v.im / (float)nsc;
            }
            for (int k = 0; k < nsc; k++) {
                float th = slope * ((float)k - c);
                h[slot][a][k] = cmul(m, Cx{cosf(th), sinf(th)});
                float dr = raw[slot][a][k].re - h[slot][a][k].re;
                float di = raw[slot][a][k].im - h[slot][a][k].im;
                res += dr * dr + di * di;
                sig += raw[slot][a][k].re * raw[slot][a][k].re +
                       raw[slot][a][k].im * raw[slot][a][k].im;
            }
        }
    // Three tones: one estimate for the slot pair.
    if (nsc == 3)
        for (int a = 0; a < s->n_ant; a++)
            for (int k = 0; k < nsc; k++) {
                Cx m{0.5f * (h[0][a][k].re + h[1][a][k].re),
                     0.5f * (h[0][a][k].im + h[1][a][k].im)};
                h[0][a][k] = h[1][a][k] = m;
            }
    // Residual power per RE: one complex gain fitted per slot and antenna.
    int n_re = 2 * s->n_ant * nsc;
    float n0 = res / (float)(2 * s->n_ant * (nsc - 1));
    np->sig += sig;
    np->noise += n0 * (float)n_re;
    if (n0 < 1e-6f * sig / (float)n_re + 1e-30f)
        n0 = 1e-6f * sig / (float)n_re + 1e-30f;
    float snr_lin =
            (sig / (float)n_re - n0 > 0.0f ? sig / (float)n_re - n0 : sig / (float)n_re) / n0;
    float scale = -2.0f * (float)M_SQRT2 * snr_lin / 2.0f * 7.0f / 3.0f;
    if (scale < -1e6f)
        scale = -1e6f;

    bool srs_cut = s->has_srs && s->srs_mask[s->n_sf] && !np->srs_override;
    int per_pair = 12 * nsc * 2, per_ru = 6 * np->n_slots * nsc * 2;
    float *dst = np->soft + np->ru * per_ru + (np->slot_in_ru / 2) * per_pair;
    int pos = 0;
    for (int slot = 0; slot < 2; slot++)
        for (int l = 0; l < 7; l++) {
            if (l == 3)
                continue;
            CFloat y[NB_UL_MAX_ANT][12], hh[NB_UL_MAX_ANT][12], z[12];
            for (int a = 0; a < s->n_ant; a++)
                for (int k = 0; k < nsc; k++) {
                    Cx v = s->buf[7 * slot + l][a][np->i_sc + k];
                    y[a][k] = CFloat{v.re, v.im};
                    hh[a][k] = CFloat{h[slot][a][k].re, h[slot][a][k].im};
                }
            ul_mrc_combine(z, &y[0][0], 12, &hh[0][0], 12, nsc, s->n_ant, n0);
            bool cut = srs_cut && slot == 1 && l == 6;
            // Transform de-precoding: x(i) = 1/sqrt(N) sum_k z(k) e^(+j 2 pi i k / N).
            for (int i = 0; i < nsc; i++) {
                Cx x{0.0f, 0.0f};
                for (int k = 0; k < nsc; k++) {
                    Cx w = s->dft12[(i * k * (12 / nsc)) % 12];
                    Cx v = cmul(Cx{z[k].re, z[k].im}, w);
                    x.re += v.re;
                    x.im += v.im;
                }
                float g = 1.0f / sqrtf((float)nsc);
                trace_put(np, cut ? Cx{0.0f, 0.0f} : Cx{x.re * g, x.im * g});
                dst[pos++] += cut ? 0.0f : x.re * g * scale;
                dst[pos++] += cut ? 0.0f : x.im * g * scale;
            }
        }
    TVK_ASSERT(pos == per_pair);
    np->abs_slot += 2;
    if (++np->pair_rep < np->m_ident)
        return;
    np->pair_rep = 0;
    np->slot_in_ru += 2;
    if (np->slot_in_ru < np->n_slots)
        return;
    np->slot_in_ru = 0;
    if (++np->ru < np->n_ru)
        return;
    np->ru = 0;
    np->ta = 0.0f;
    decode_tb(s, np, e);
}

void
process_subframe(LteNbUlDemod *s)
{
    NbUlResultSlot *d = s->subframe_data;
    if (!d)
        return;
    for (int i = 0; i < d->n_npusch; i++) {
        NbNpuschRxEntry *e = &d->npusch[i];
        NbNpuschDesc *np = e->npusch;
        e->done = 0;
        if (!np)
            continue;
        if (!e->continuation)
            reset_desc(s, np, e);
        if (i < 64 && s->refuse375[i] && np->valid) {
            np->valid = 0;
            log_refusal(s,
                        s->refuse375[i] == 2
                                ? "3.75 kHz NPUSCH is not enabled on this carrier"
                                : "3.75 kHz slot phase differs from the other NPUSCH of the "
                                  "subframe",
                        np->rnti);
        }
        if (!np->valid || np->done)
            continue;
        if (!np->scs_15k) {
            // One 2 ms slot every second subframe, decoded at its end.
            if ((np->sf_count & 1) && (s->slot375_pending || s->slot375_ahead))
                single_tone_slot(s, np, e, 0);
        } else if (np->n_sc == 1) {
            single_tone_slot(s, np, e, 0);
            if (!np->done)
                single_tone_slot(s, np, e, 1);
        } else {
            multi_tone_subframe(s, np, e);
        }
        np->sf_count++;
    }
}

// Registers the seven symbols of 3.75 kHz slot number id, whose first
// sample is ts. Symbol l of the slot: 16 + 512 samples at 1.92 MHz, prefix
// first.
void
slot375_register(LteNbUlDemod *s, int id, int64_t ts)
{
    s->slot375_ts[id & 3] = ts;
    std::atomic_ref<int32_t>(s->slot375_id[id & 3]).store(id, std::memory_order_release);
    const int rm = s->rate_mult;
    for (int l = 0; l < 7; l++)
        lte_input_add_symbol(s->reg, s->nprach_stream, ts + (int64_t)(528 * l + 16) * rm, 0, 1,
                             nb_ul::slot375_value(id, l), s->base375, 48);
}

// 3.75 kHz NPUSCHs of the subframe: every one must be at the same phase of
// its 2 ms slot; at phase 0 the seven symbols of the slot are requested.
// Over split 7.2 the slots begin on even subframes and were requested when
// they were announced: an NPUSCH at the other phase is refused.
void
slot375_start(LteNbUlDemod *s)
{
    memset(s->refuse375, 0, sizeof(s->refuse375));
    if (s->slot375_ahead)
        s->slot375_dec = (10 * s->n_f + s->n_sf) / 2;
    NbUlResultSlot *d = s->subframe_data;
    if (!d)
        return;
    int decode_phase = s->slot375_ahead ? (s->n_sf & 1) : -1;
    for (int i = 0; i < d->n_npusch && i < 64; i++) {
        const NbNpuschRxEntry *e = &d->npusch[i];
        if (!e->npusch || e->scs_15k)
            continue;
        if (e->continuation && (!e->npusch->valid || e->npusch->done))
            continue;
        if (s->nprach_ahead && !s->slot375_ahead) {
            // Split 7.2 without 3.75 kHz slots requested: nothing to receive.
            s->refuse375[i] = 2;
            continue;
        }
        int phase = e->continuation ? (e->npusch->sf_count & 1) : 0;
        if (decode_phase < 0) {
            decode_phase = phase;
        } else if (phase != decode_phase) {
            s->refuse375[i] = 1;
            fprintf(stderr,
                    "NB-IoT uplink (N_ID %d): 3.75 kHz NPUSCHs of different slot phase in "
                    "frame %d subframe %d: RNTI 0x%04x refused\n",
                    s->cfg.n_id_ncell, s->n_f, s->n_sf, e->rnti);
        }
    }
    if (decode_phase != 0 || s->slot375_ahead)
        return;
    s->slot375_pending = 1;
    s->slot375_fresh = 1;
    s->slot375_dec = s->slot375_seq;
    s->slot375_seq = (s->slot375_seq + 1) % nb_ul::SLOT375_IDS;
    slot375_register(s, s->slot375_dec, s->ts);
}

// Whether the subframe has an NPUSCH that reads the 15 kHz symbols. The
// 3.75 kHz NPUSCH and the NPRACH take their samples from their own views.
bool
needs_symbols(const LteNbUlDemod *s)
{
    const NbUlResultSlot *d = s->subframe_data;
    if (!d || __atomic_load_n(&s->disabled, __ATOMIC_RELAXED))
        return false;
    for (int i = 0; i < d->n_npusch; i++) {
        const NbNpuschRxEntry *e = &d->npusch[i];
        const NbNpuschDesc *np = e->npusch;
        if (!np)
            continue;
        if (e->continuation ? (np->valid && !np->done && np->scs_15k) : e->scs_15k != 0)
            return true;
    }
    return false;
}

void
in_slot_start(void *opaque, int64_t ts, CFloat *, int)
{
    LteNbUlDemod *s = static_cast<LteNbUlDemod *>(opaque);
    s->ts = ts;
    // Nothing to decode on the 15 kHz grid: the stream need not transform
    // this subframe's symbols for us (they arrive as NULL and are zeroed).
    if (!needs_symbols(s))
        lte_input_release_symbols(s->in, (1u << 14) - 1);
    // Carrier phase at the start of each symbol's useful part.
    // The carrier's phase runs on from the stream's first sample.
    int64_t f = s->cfg.freq_offset, fs = s->fs, r = (int64_t)((__int128)f * ts % fs);
    if (r < 0)
        r += fs;
    for (int w = 0; w < 14; w++) {
        int cp = (w % 7 == 0 ? 10 : 9) * s->rate_mult;
        int64_t p = (r + f * cp) % fs;
        if (p < 0)
            p += fs;
        s->sym_phase[w] = p;
        r = (p + f * s->fft_len) % fs;
        if (r < 0)
            r += fs;
    }
    slot375_start(s);
    nb_nprach_subframe_start(s);
}

// Split 7.2: the subframe is announced to the radio unit (its control
// messages leave next): the NPRACH groups it holds are registered now.
// So is the 3.75 kHz slot that begins in it (an even subframe), when the
// carrier may receive 3.75 kHz NPUSCH: what it holds is not known yet.
void
in_announce(void *opaque, int64_t ts, int frame, int subframe, int)
{
    LteNbUlDemod *s = static_cast<LteNbUlDemod *>(opaque);
    if (s->slot375_ahead && !(subframe & 1) && ts > s->slot375_announced_ts) {
        s->slot375_announced_ts = ts;
        slot375_register(s, (10 * frame + subframe) / 2, ts);
    }
    nb_nprach_announce(s, ts, frame, subframe);
}

void
in_symbol(void *opaque, CFloat *buf, int stride, int index)
{
    LteNbUlDemod *s = static_cast<LteNbUlDemod *>(opaque);
    if (index < 0 || index >= 14)
        return;
    if (!buf || __atomic_load_n(&s->disabled, __ATOMIC_RELAXED)) {
        memset(s->buf[index], 0, sizeof(s->buf[index]));
        return;
    }
    Cx rot{1.0f, 0.0f};
    if (s->sym_phase[index] != 0) {
        double th = -2.0 * M_PI * (double)s->sym_phase[index] / (double)s->fs;
        rot = Cx{(float)cos(th), (float)sin(th)};
    }
    int c = s->fft_len / 2 + s->sc_offset - 6;
    for (int a = 0; a < s->n_ant; a++) {
        const CFloat *row = buf + (size_t)a * stride + c;
        for (int k = 0; k < 12; k++)
            s->buf[index][a][k] = cmul(Cx{row[k].re, row[k].im}, rot);
    }
}

void
in_slot_end(void *opaque)
{
    LteNbUlDemod *s = static_cast<LteNbUlDemod *>(opaque);
    process_subframe(s);
    NbUlResultSlot *d = s->subframe_data;
    int n_f = s->n_f, n_sf = s->n_sf;
    if (++s->n_sf == 10) {
        s->n_sf = 0;
        s->n_f = (s->n_f + 1) & 1023;
    }
    if (s->slot375_pending && !s->slot375_fresh)
        s->slot375_pending = 0;
    s->slot375_fresh = 0;
    nb_nprach_subframe_end(s, d);
    s->subframe_data = nullptr;
    if (d && d->done)
        d->done(d->done_opaque, n_f, n_sf, s->ts);
}

// Sub-carrier j of a carrier of 2 x half sub-carriers at spacing sp, centred
// at f, is at (j - half + 1/2) sp + f = (j + base + frac) sp with frac in
// [0, 1): the view's fractional offset.
void
view_offset(int32_t *base, float *frac, int f, int sp, int half)
{
    int64_t num = 2 * (int64_t)f + (int64_t)sp * (1 - 2 * half); // in half spacings
    int64_t q = num / (2 * sp), r = num % (2 * sp);
    if (r < 0) {
        q--;
        r += 2 * sp;
    }
    *base = (int32_t)q;
    *frac = (float)r / (float)(2 * sp);
}

} // namespace

void
lte_nbul_demod_config_init(LteNbUlDemodConfig *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->base_seq12 = -1;
    cfg->base_seq3 = -1;
    cfg->base_seq6 = -1;
    cfg->f2_threshold = 4.1f;
    cfg->npusch375 = 1;
}

LteNbUlDemod *
lte_nbul_demod_init(LteInput *in, const LteInputConfig *in_cfg, const LteNbUlDemodConfig *cfg)
{
    if (in_cfg->mu != 0 || in_cfg->n_ant < 1 || in_cfg->n_ant > NB_UL_MAX_ANT ||
        in_cfg->cp_extended || cfg->n_id_ncell > 503 || cfg->delta_ss > 29 || cfg->n_nprach < 0 ||
        cfg->n_nprach > NB_NPRACH_MAX_RES || cfg->base_seq12 > 29 || cfg->base_seq3 > 11 ||
        cfg->base_seq6 > 13 || cfg->cyclic_shift3 > 2 || cfg->cyclic_shift6 > 3 ||
        (cfg->srs_present && cfg->srs_sf_config > 14))
        return nullptr;
    LteNbUlDemod *s = tvk_new<LteNbUlDemod>();
    if (!s)
        return nullptr;
    s->cfg = *cfg;
    memset(s->sym375_id, 0xFF, sizeof(s->sym375_id));
    memset(s->slot375_id, 0xFF, sizeof(s->slot375_id));
    s->in = in;
    s->n_ant = in_cfg->n_ant;
    s->rate_mult = in_cfg->rate_mult;
    s->fft_len = 128 * in_cfg->rate_mult;
    s->fs = 1920000 * in_cfg->rate_mult;
    {
        int f = cfg->freq_offset + 7500;
        int q = f / 15000;
        if (f % 15000 != 0 && f < 0)
            q--;
        s->sc_offset = q;
        s->frac_offset = (float)(f - q * 15000) / 15000.0f;
    }
    if (s->sc_offset - 6 < -s->fft_len / 2 || s->sc_offset + 6 > s->fft_len / 2) {
        tvk_free(s);
        return nullptr;
    }
    const int n_id = cfg->n_id_ncell;
    lte_gen_pn_bits(s->c35, C35_LEN, 35);
    for (int c = 0; c < 4; c++) {
        lte_gen_pn_bytes(s->gh[c], 20, (uint32_t)(n_id / N_SEQ[c]));
        s->f_ss[c] = n_id % N_SEQ[c];
    }
    s->f_ss[3] = (n_id + cfg->delta_ss) % 30;
    if (cfg->base_seq12 >= 0)
        s->f_ss[3] = cfg->base_seq12;
    if (cfg->base_seq3 >= 0)
        s->f_ss[1] = cfg->base_seq3;
    if (cfg->base_seq6 >= 0)
        s->f_ss[2] = cfg->base_seq6;
    lte_gen_pn_bytes(s->cover_idx, 20, (uint32_t)n_id);
    for (uint8_t &v : s->cover_idx)
        v %= 3;
    if (cfg->srs_present) {
        srs_get_subframe_info(s->srs_mask, cfg->srs_sf_config, 0);
        s->has_srs = 1;
    }
    for (int k = 0; k < 12; k++) {
        double th = 2.0 * M_PI * k / 12.0;
        s->dft12[k] = Cx{(float)cos(th), (float)sin(th)};
    }
    if (lte_ul_rs_init(&s->rs, 0, 6, 0, n_id) < 0) {
        lte_ul_rs_end(&s->rs);
        tvk_free(s);
        return nullptr;
    }
    s->rs_ready = 1;
    LteInputDemodDesc desc{};
    desc.opaque = s;
    desc.slot_start_cb = in_slot_start;
    desc.symbol_cb = in_symbol;
    desc.slot_end_cb = in_slot_end;
    desc.long_symbol_cb = nb_ul_long_symbol;
    if (in_cfg->s72_enabled) {
        desc.announce_cb = in_announce;
        s->nprach_ahead = 1;
        s->nprach_announced_ts = INT64_MIN;
        s->slot375_ahead = cfg->npusch375 != 0;
        s->slot375_announced_ts = INT64_MIN;
    }
    desc.sub_carrier_offset = s->frac_offset;
    desc.first_sc = s->sc_offset - 6;
    desc.n_sc = 12;
    s->reg = lte_input_add_demod(in, &desc);
    if (s->reg) {
        // The 3.75 kHz view: sub-carrier j of 48 in bin N/2 + j - 24 + offset / 3750.
        view_offset(&s->base375, &s->frac375, cfg->freq_offset, 3750, 24);
        view_offset(&s->base125, &s->frac125, cfg->freq_offset, 1250, 72);
        s->grid375 = abs(s->base375) + 48 <= 512 * s->rate_mult / 2;
        s->nprach_stream = lte_input_add_stream(s->reg, NB_NPRACH_STREAM_ID, 512 * s->rate_mult,
                                                s->n_ant, 5, 1, s->frac375, 0);
    }
    if (!s->reg || nb_nprach_init(s) < 0) {
        lte_nbul_demod_end(s);
        return nullptr;
    }
    return s;
}

void
lte_nbul_demod_end(LteNbUlDemod *s)
{
    if (!s)
        return;
    if (s->reg)
        lte_input_remove_demod(s->reg);
    nb_nprach_end(s);
    if (s->rs_ready)
        lte_ul_rs_end(&s->rs);
    tvk_free(s);
}

void
lte_nbul_demod_set_subframe(LteNbUlDemod *s, int n_f, int n_sf)
{
    TVK_ASSERT(n_f >= 0 && n_f < 1024);
    TVK_ASSERT(n_sf >= 0 && n_sf < 10);
    s->n_f = n_f;
    s->n_sf = n_sf;
}

void
lte_nbul_demod_subframe_start(LteNbUlDemod *s, NbUlResultSlot *d)
{
    TVK_ASSERT(s->subframe_data == NULL);
    s->subframe_data = d;
}

void
lte_nbul_demod_set_disabled(LteNbUlDemod *s, int on)
{
    __atomic_store_n(&s->disabled, on ? 1 : 0, __ATOMIC_RELAXED);
}

NbNpuschDesc *
lte_nbul_demod_npusch_alloc(DsuThreadPool *pool)
{
    NbNpuschDesc *d = tvk_new<NbNpuschDesc>();
    if (!d)
        return nullptr;
    d->harq = lte_harq_process_new(pool);
    if (!d->harq) {
        tvk_free(d);
        return nullptr;
    }
    d->ref_count = 1;
    return d;
}

void
lte_nbul_demod_npusch_incref(NbNpuschDesc *d)
{
    std::atomic_ref<int32_t>(d->ref_count).fetch_add(1, std::memory_order_relaxed);
}

void
lte_nbul_demod_npusch_decref(NbNpuschDesc *d)
{
    int32_t ref_count =
            std::atomic_ref<int32_t>(d->ref_count).fetch_sub(1, std::memory_order_acq_rel) - 1;
    TVK_ASSERT(ref_count >= 0);
    if (ref_count == 0) {
        lte_harq_process_unref(d->harq);
        tvk_free(d);
    }
}
