// PUCCH formats 2, 3 and 4 (TS 38.211 6.3.2.5, 6.3.2.6, 6.4.1.3.2 and
// 6.4.1.3.3): channel estimation from the DMRS, combining over the receive
// antennas, soft bits, descrambling and UCI decoding.
#include "nr_pucch_rx_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/chan_interp.h"
#include "libltephy/demap.h"
#include "libltephy/nr_uci_dec.h"
#include "libltephy/pn.h"
#include "libltephy/rx_combine.h"
#include "razovi/fft2.h"

#include <math.h>
#include <string.h>

namespace
{
// A constant is enough here because formats 3 and 4 divide by the channel energy before demapping;
// format 2 has to derive its scale from the combining weights instead.
constexpr float k_f34_demap_scale = -2.4748738f;
constexpr int k_soft_clamp = 7;
// Format 4: DMRS cyclic shift by cover index (TS 38.211 Table 6.4.1.3.3.1-1).
constexpr uint8_t k_f4_m0[4] = {0, 6, 3, 9};

// c_init of the format-2 DMRS and of the type-2 DMRS of formats 3 and 4.
uint32_t
dmrs_c_init(int n_s, int l, int n_id0)
{
    // The product needs 64 bits: with large slot numbers and identities it goes far beyond 32. For
    // n_s = 0, l = 0 and n_id0 = 1 it gives 131072 * 3 + 2 = 393218.
    const uint64_t v = (1ull << 17) * (uint64_t)(14 * n_s + l + 1) * (uint64_t)(2 * n_id0 + 1) +
                       2ull * (uint64_t)n_id0;
    return (uint32_t)(v & 0x7FFFFFFFu);
}

// Clamp, descrambling, decoding and the error count of formats 2 to 4.
void
pucch_decode(NrDemod *s, NrPucchRx *pu, int8_t *soft, int e, uint16_t rnti, uint16_t n_id)
{
    // The bounds are symmetric, so a sign change in descrambling cannot leave the range.
    llr_clamp(soft, soft, e, -k_soft_clamp, k_soft_clamp);
    // Widening the RNTI first keeps the sum out of signed arithmetic. RNTI 1 with n_id 5 gives
    // 32773.
    lte_descramble_llr(soft, soft, e, ((uint32_t)rnti << 15) + n_id);
    NrUciDec d;
    d.rm = s->rm;
    memcpy(d.dtx_thr, s->config.uci_dtx_thr, sizeof(d.dtx_thr));
    d.polar_decoder = s->config.polar_decoder;
    // The modulation order is passed as 0. Both callers assert at least three payload bits, so the
    // one- and two-bit codes, whose placeholders depend on that order, do not occur.
    decode_uci_polar(&d, pu->bits, pu->n_data_bits, soft, e, 0, pu->dtx_detect);
    if (pu->count_errors) {
        pu->coded_bits = e;
        // A first bit of 2 means the decoder decided nothing, and then all e coded bits count as
        // errors. Otherwise the descrambled soft bits are compared with the decoded payload, so
        // this has to come after both steps.
        pu->bit_errors =
                pu->bits[0] == 2 ? e : nr_uci_count_errors(soft, e, pu->bits, pu->n_data_bits);
    }
}

// A record this receiver cannot demodulate: nothing decided.
void
pucch_undecided(NrPucchRx *pu, int e)
{
    // The value 2 is the same undecided mark that pucch_decode looks for in the first bit, and the
    // error count below matches its undecided case.
    nr_pucch_set_bits(pu, 2);
    pu->signal_db = -200.0f;
    if (pu->count_errors) {
        pu->coded_bits = e;
        pu->bit_errors = e;
    }
}
} // namespace

// ---------------------------------------------------------------------------
// Format 2
// ---------------------------------------------------------------------------

void
nr_demod_pucch2(NrDemod *s, NrPucchRx *pu)
{
    TVK_ASSERT(pu->n_data_bits >= 3);
    const NrPucchF2 &f = pu->f2;
    const int n_prb = f.n_prb, n = pu->n_symb, n_ant = s->config.n_ant;
    const int n_s = nr_pucch_slot_number(s);
    // Each PRB has 4 pilot and 8 data subcarriers. Two PRBs over two symbols give n_pil = 8, n_dat
    // = 16, n_re = 32 and, at two bits per QPSK symbol, e = 64.
    const int n_sc = 12 * n_prb, n_pil = 4 * n_prb, n_dat = 8 * n_prb;
    const int n_re = n_dat * n, e = 2 * n_re;
    DsuStackGuard g_c((size_t)8 * n_prb);
    DsuStackGuard g_pil(sizeof(CFloat) * (size_t)n_pil);
    DsuStackGuard g_h(sizeof(CFloat) * (size_t)n_sc);
    DsuStackGuard g_yd(sizeof(CFloat) * (size_t)n_dat * n_ant);
    DsuStackGuard g_hd(sizeof(CFloat) * (size_t)n_dat * n_ant);
    DsuStackGuard g_x(sizeof(CFloat) * (size_t)n_re);
    DsuStackGuard g_w(sizeof(float) * (size_t)n_re);
    DsuStackGuard g_soft((size_t)e);
    uint8_t *c = g_c.as<uint8_t>();
    CFloat *pil = g_pil.as<CFloat>(), *hi = g_h.as<CFloat>();
    CFloat *yd = g_yd.as<CFloat>(), *hd = g_hd.as<CFloat>(), *x = g_x.as<CFloat>();
    float *w = g_w.as<float>();
    int8_t *soft = g_soft.as<int8_t>();
    // These are the subcarriers left over by the pilots, which sit at 1, 4, 7 and 10 of each PRB.
    static const uint8_t k_data_sc[8] = {0, 2, 3, 5, 6, 8, 9, 11};
    const float a = (float)M_SQRT1_2;
    double sum_h2 = 0;
    for (int i = 0; i < n; i++) {
        const int l = pu->start_symb + i;
        const int hop = (pu->second_hop && i == 1) ? 1 : 0;
        // The sequence is read from the absolute PRB, not from the start of the allocation: PRB 3
        // begins at bit 24, after 8 bits for each PRB below it.
        const int prb0 = pu->start_prb[hop];
        // DMRS m = 4 p + k of grid PRB p: bits 2m and 2m + 1.
        lte_gen_pn_bits_at(c, 8 * n_prb, dmrs_c_init(n_s, l, f.dmrs_id), (uint32_t)(8 * prb0));
        for (int ant = 0; ant < n_ant; ant++) {
            // The grid holds one row per antenna within each symbol, so with two antennas symbol
            // 3, antenna 1 is row 7.
            const CFloat *row = s->grid + (size_t)(l * n_ant + ant) * s->ant_stride + 12 * prb0;
            for (int m = 0; m < n_pil; m++) {
                const CFloat r = CFloat{a * (1 - 2 * c[2 * m]), a * (1 - 2 * c[2 * m + 1])};
                // The reference has unit magnitude, so multiplying by its conjugate gives the
                // channel without a division. Pilot m = 5 is read at subcarrier 16, which is
                // subcarrier 4 of the second PRB.
                const CFloat hh = cmulc(row[3 * m + 1], r);
                pil[m] = hh;
                sum_h2 += (double)hh.re * hh.re + (double)hh.im * hh.im;
            }
            // First pilot 1 and spacing 3 must match the pilot positions read above. Each symbol
            // is estimated on its own, so a hop between the two symbols needs no special care.
            chan_est_interp_fwd(hi, pil, 1, 3, n_pil, n_sc);
            CFloat *ya = yd + (size_t)ant * n_dat, *ha = hd + (size_t)ant * n_dat;
            for (int p = 0; p < n_prb; p++)
                for (int j = 0; j < 8; j++) {
                    ya[8 * p + j] = row[12 * p + k_data_sc[j]];
                    ha[8 * p + j] = hi[12 * p + k_data_sc[j]];
                }
        }
        mrc_combine(x + (size_t)i * n_dat, w + (size_t)i * n_dat, yd, n_dat, hd, n_dat, n_dat,
                    n_ant);
    }
    // The norm is the number of pilot estimates summed, which makes this a mean over pilots,
    // antennas and symbols.
    pu->signal_db = nr_pucch_db(s, sum_h2, (double)n_pil * n_ant * n);
    double sum_w = 0;
    for (int i = 0; i < n_re; i++)
        sum_w += w[i];
    // Dividing by the mean weight keeps the soft-bit level independent of the received power:
    // doubling all weights halves the scale. A zero sum gives scale 0 rather than a division by
    // zero.
    const float scale = sum_w > 0 ? (float)(n_re * (-14.0 * M_SQRT2) / sum_w) : 0.0f;
    soft_demap_qpsk(soft, x, w, n_re, scale);
    pucch_decode(s, pu, soft, e, f.rnti, f.n_id);
}

// ---------------------------------------------------------------------------
// Formats 3 and 4
// ---------------------------------------------------------------------------

void
nr_demod_pucch3_4(NrDemod *s, NrPucchRx *pu)
{
    TVK_ASSERT(pu->n_data_bits >= 3);
    const NrPucchF34 &f = pu->f34;
    const int fmt4 = pu->format == 4;
    const int n_prb = f.n_prb;
    // The de-spreading below works on exactly 12 subcarriers, so format 4 cannot have more than
    // one PRB.
    if (fmt4)
        TVK_ASSERT(n_prb == 1);
    const int n_sf = fmt4 ? f.n_sf : 1;
    const int n = pu->n_symb, n_ant = s->config.n_ant;
    const int n_s = nr_pucch_slot_number(s);
    int dpos[4];
    const int n_dmrs = nr_pucch34_dmrs_pos(dpos, n, f.add_dmrs, pu->second_hop);
    const int n_hops = pu->second_hop ? 2 : 1;
    // First symbol of the second hop, relative to the start of the PUCCH: 7 symbols split into 3
    // and 4. Without hopping it equals n, so every symbol compares as hop 0.
    const int n1 = pu->second_hop ? n / 2 : n;
    const int m_sc = 12 * n_prb;
    // Modulation symbols carried by one data symbol. Format 4 with n_sf = 4 has 3; over 14 symbols
    // with 4 DMRS that is m_symb = 30, and e = 60 with QPSK.
    const int m = m_sc / n_sf;
    const int m_symb = m * (n - n_dmrs);
    const int e = f.pi2_bpsk ? m_symb : 2 * m_symb;
    const int dft_idx = nr_get_dft_size_idx(n_prb);
    TVK_ASSERT(dft_idx >= 0);

    // DMRS sequences: one per hop (type 1) or one per DMRS symbol (type 2).
    const int n_seq = f.dmrs_type2 ? n_dmrs : n_hops;
    DsuStackGuard g_r(sizeof(CFloat) * (size_t)m_sc * n_seq);
    CFloat *rseq = g_r.as<CFloat>();
    int hop_u[2] = {0, 0};
    for (int h = 0; h < n_hops; h++) {
        int v;
        // This runs for both DMRS types, since the type-2 generator below also takes the group
        // number hop_u; only type 1 uses v.
        nr_pucch_hopping(&s->seq, &hop_u[h], &v, n_s, h, pu->hopping_id, pu->hopping_mode);
        if (!f.dmrs_type2)
            nr_gen_base_sequence_short(&s->seq, rseq + (size_t)h * m_sc, 2 * n_prb, hop_u[h], v);
    }
    if (f.dmrs_type2) {
        for (int j = 0; j < n_dmrs; j++) {
            const int l = pu->start_symb + dpos[j];
            const int h = dpos[j] >= n1 ? 1 : 0;
            if (nr_gen_base_sequence_type2(&s->seq, rseq + (size_t)j * m_sc, 2 * n_prb, hop_u[h],
                                           dmrs_c_init(n_s, l, f.dmrs_id)) < 0) {
                // No type-2 sequence of this length here.
                pucch_undecided(pu, e);
                return;
            }
        }
    }

    // Channel per DMRS symbol, antenna and PRB (rotation removed).
    const int m0 = fmt4 ? k_f4_m0[f.occ_idx & 3] : 0;
    DsuStackGuard g_est(sizeof(CFloat) * (size_t)n_dmrs * n_ant * n_prb);
    CFloat *est = g_est.as<CFloat>();
    double sum_h2 = 0;
    for (int j = 0; j < n_dmrs; j++) {
        const int l = pu->start_symb + dpos[j];
        const int h = dpos[j] >= n1 ? 1 : 0;
        const CFloat *r = rseq + (size_t)(f.dmrs_type2 ? j : h) * m_sc;
        // Type 2 has no cyclic shift. For type 1 a hopping byte of 200 with m0 = 6 gives (8 + 6) %
        // 12 = 2.
        const int alpha = f.dmrs_type2 ? 0 : (nr_pucch_n_cs(s, pu->hopping_id, 14 * n_s + l) % 12 + m0) % 12;
        const CFloat rot = s->rot[l];
        for (int ant = 0; ant < n_ant; ant++) {
            const CFloat *row =
                    s->grid + (size_t)(l * n_ant + ant) * s->ant_stride + 12 * pu->start_prb[h];
            for (int p = 0; p < n_prb; p++) {
                CFloat z[12];
                for (int k = 0; k < 12; k++)
                    z[k] = cmulc(row[12 * p + k], r[12 * p + k]);
                // Correlating over the 12 subcarriers at this user's shift yields one estimate per
                // PRB, and users on other shifts cancel where the channel is flat. The rotation
                // brings estimates of different symbols to a common phase, without which they
                // could not be interpolated.
                CFloat hh = cmul(nr_pucch_corr12(z, alpha), rot);
                hh.re *= 1.0f / 12.0f;
                hh.im *= 1.0f / 12.0f;
                est[((size_t)j * n_ant + ant) * n_prb + p] = hh;
                sum_h2 += (double)hh.re * hh.re + (double)hh.im * hh.im;
            }
        }
    }
    pu->signal_db = nr_pucch_db(s, sum_h2, (double)n_prb * n_ant * n_dmrs);

    // Data symbols: channel of the symbol from its own hop's DMRS,
    // combining, inverse transform precoding, de-spreading.
    DsuStackGuard g_hl(sizeof(CFloat) * (size_t)n_ant * n_prb);
    DsuStackGuard g_x(sizeof(CFloat) * (size_t)m_sc);
    DsuStackGuard g_z(sizeof(CFloat) * (size_t)m_sc);
    DsuStackGuard g_sym(sizeof(CFloat) * (size_t)(m_symb > 0 ? m_symb : 1));
    DsuStackGuard g_soft((size_t)(e > 0 ? e : 1));
    CFloat *hl = g_hl.as<CFloat>(), *x = g_x.as<CFloat>(), *z = g_z.as<CFloat>();
    CFloat *sym = g_sym.as<CFloat>();
    int8_t *soft = g_soft.as<int8_t>();
    // Combines the transform scaling over m_sc subcarriers with the averaging over n_sf spread
    // copies, so that the de-spreading can use plain sums.
    const float g = 1.0f / sqrtf((float)m_sc) / (float)n_sf;
    int y_pos = 0;
    for (int i = 0; i < n; i++) {
        bool is_dmrs = false;
        for (int j = 0; j < n_dmrs; j++)
            is_dmrs |= dpos[j] == i;
        if (is_dmrs)
            continue;
        const int l = pu->start_symb + i;
        const int h = i >= n1 ? 1 : 0;
        // DMRS of this hop: j0 .. j1 - 1.
        int j0 = 0, j1 = 0;
        // Relies on ascending positions. With dpos = {1, 5, 8, 12} and n1 = 7, hop 1 gets j0 = 2
        // and j1 = 4.
        for (int j = 0; j < n_dmrs; j++) {
            const int hj = dpos[j] >= n1 ? 1 : 0;
            if (hj < h)
                j0 = j + 1;
            if (hj <= h)
                j1 = j + 1;
        }
        TVK_ASSERT(j1 > j0);
        // Data ahead of the hop's first DMRS uses that estimate unchanged, and data after the last
        // one uses the last; nothing is extrapolated.
        int ja = j0, jb = j0;
        float t = 0;
        if (i >= dpos[j1 - 1]) {
            ja = jb = j1 - 1;
        } else if (i > dpos[j0]) {
            for (int j = j0; j + 1 < j1; j++)
                if (dpos[j] < i && i < dpos[j + 1]) {
                    ja = j;
                    jb = j + 1;
                    // For i = 2 between DMRS at 1 and 5, t = 0.25, so the earlier estimate has
                    // weight 0.75.
                    t = (float)(i - dpos[j]) / (float)(dpos[j + 1] - dpos[j]);
                }
        }
        // The estimates were rotated by rot of their own symbol; the conjugate of this symbol's
        // value turns the interpolated channel back to match the grid samples, which are still
        // unrotated.
        const CFloat cr = CFloat{s->rot[l].re, -s->rot[l].im};
        for (int ant = 0; ant < n_ant; ant++)
            for (int p = 0; p < n_prb; p++) {
                const CFloat ea = est[((size_t)ja * n_ant + ant) * n_prb + p];
                const CFloat eb = est[((size_t)jb * n_ant + ant) * n_prb + p];
                const CFloat hv = CFloat{ea.re + t * (eb.re - ea.re), ea.im + t * (eb.im - ea.im)};
                hl[(size_t)ant * n_prb + p] = cmul(hv, cr);
            }
        for (int p = 0; p < n_prb; p++) {
            float den = 0;
            for (int ant = 0; ant < n_ant; ant++) {
                const CFloat hv = hl[(size_t)ant * n_prb + p];
                den += hv.re * hv.re + hv.im * hv.im;
            }
            // Dividing by the energy summed over the antennas equalises the combined symbol. A PRB
            // with no channel energy gives zeros instead of a division by zero.
            const float q = den > 0 ? g / den : 0.0f;
            for (int k = 0; k < 12; k++) {
                float re = 0, im = 0;
                for (int ant = 0; ant < n_ant; ant++) {
                    const CFloat y = s->grid[(size_t)(l * n_ant + ant) * s->ant_stride +
                                             12 * (pu->start_prb[h] + p) + k];
                    const CFloat c = cmulc(y, hl[(size_t)ant * n_prb + p]);
                    re += c.re;
                    im += c.im;
                }
                x[12 * p + k] = CFloat{re * q, im * q};
            }
        }
        // The index was checked to be non-negative above, and the plan must have the m_sc points
        // that x and z hold.
        fft2_exec(s->idft[dft_idx], z, x, nullptr, 0);
        CFloat *out = sym + y_pos;
        if (!fmt4) {
            memcpy(out, z, sizeof(CFloat) * (size_t)m_sc);
        } else if (n_sf == 2) {
            // The two halves of the PRB carry the same six symbols, with the second half negated
            // for cover 1. Adding or subtracting them restores this user and cancels one on the
            // other cover.
            const float sg = f.occ_idx ? -1.0f : 1.0f;
            for (int k = 0; k < 6; k++)
                out[k] = CFloat{z[k].re + sg * z[k + 6].re, z[k].im + sg * z[k + 6].im};
        } else {
            // Block covers w_n(i) of TS 38.211 Table 6.3.2.6.3-2, one per
            // group of three subcarriers.
            static const CFloat k_w4[4][4] = {
                    {{1, 0}, {1, 0}, {1, 0}, {1, 0}},
                    {{1, 0}, {0, -1}, {-1, 0}, {0, 1}},
                    {{1, 0}, {-1, 0}, {1, 0}, {-1, 0}},
                    {{1, 0}, {0, 1}, {-1, 0}, {0, -1}},
            };
            const CFloat *wn = k_w4[f.occ_idx & 3];
            for (int k = 0; k < 3; k++) {
                float re = 0, im = 0;
                for (int q4 = 0; q4 < 4; q4++) {
                    // The conjugate cover aligns the four copies before they are summed: with
                    // cover 1 the second group was multiplied by -j and is multiplied by j here.
                    const CFloat c = cmulc(z[k + 3 * q4], wn[q4]);
                    re += c.re;
                    im += c.im;
                }
                out[k] = CFloat{re, im};
            }
        }
        y_pos += m;
    }
    // The demappers below read m_symb symbols, so each data symbol must have filled its share of
    // sym.
    TVK_ASSERT(y_pos == m_symb);
    // Pi/2-BPSK gives one soft bit per symbol and QPSK two, in line with how e was sized.
    if (f.pi2_bpsk)
        soft_demap_pi2bpsk_scale(soft, sym, m_symb, 0, k_f34_demap_scale);
    else
        soft_demap_qpsk_scale(soft, sym, m_symb, k_f34_demap_scale);
    pucch_decode(s, pu, soft, e, f.rnti, f.n_id);
}
