// PUCCH reception at the slot end: the record check shared by all formats
// and the detectors of formats 0 and 1 (TS 38.211 6.3.2.3, 6.3.2.4 and
// 6.4.1.3.1; cyclic shifts of TS 38.213 9.2.3 and 9.2.5). Formats 2, 3 and 4
// are in nr_pucch_rx_long.cpp.
#include "nr_pucch_rx_internal.h"

#include "libcutils/assert.h"
#include "libltephy/lte_ul_rs.h"

#include <math.h>
#include <string.h>

namespace
{
// e^(-j 2 pi n / 12).
struct Phasors12 {
    CFloat v[12];
    Phasors12()
    {
        for (int n = 0; n < 12; n++) {
            const double a = -2.0 * M_PI * n / 12.0;
            v[n] = CFloat{(float)cos(a), (float)sin(a)};
        }
    }
};
const Phasors12 k_ph12;
} // namespace

CFloat
nr_pucch_corr12(const CFloat *z, int alpha)
{
    // sum_k z(k) e^(-j 2 pi alpha k / 12), the phasor index stepping by alpha.
    float re = 0, im = 0;
    int idx = 0;
    for (int k = 0; k < 12; k++) {
        const CFloat p = k_ph12.v[idx];
        re += z[k].re * p.re - z[k].im * p.im;
        im += z[k].re * p.im + z[k].im * p.re;
        idx += alpha;
        if (idx >= 12)
            idx -= 12;
    }
    return CFloat{re, im};
}

int
nr_pucch_slot_number(const NrDemod *s)
{
    return s->subframe * s->slots_per_sf + s->slot;
}

int
nr_pucch_n_cs(NrDemod *s, int hopping_id, int idx)
{
    return lte_get_pn_byte(&s->seq.pn_cache, (uint32_t)hopping_id, idx);
}

float
nr_pucch_db(const NrDemod *s, double energy, double norm)
{
    const double p = (double)s->power_scale * energy / norm;
    if (!(p > 0))
        return -200.0f;
    const float db = (float)(10.0 * log10(p));
    return db <= -200.0f ? -200.0f : db;
}

float
nr_pucch_snr(const NrDemod *s, float signal_db)
{
    return signal_db <= -200.0f ? -200.0f : signal_db - s->noise_db;
}

void
nr_pucch_set_bits(NrPucchRx *pu, int v)
{
    if (pu->n_data_bits > 0)
        memset(pu->bits, v, pu->n_data_bits);
}

// ---------------------------------------------------------------------------
// Format 0
// ---------------------------------------------------------------------------

void
nr_demod_pucch0(NrDemod *s, const CFloat *grid, NrPucchRx *pu)
{
    // m_CS of each candidate, in candidate-index order.
    static const uint8_t k_ack1[2] = {0, 6};
    static const uint8_t k_ack2[4] = {0, 3, 9, 6};
    static const uint8_t k_ack1_sr[4] = {0, 3, 6, 9};
    static const uint8_t k_ack2_sr[8] = {0, 1, 3, 4, 9, 10, 6, 7};
    const uint8_t *cand;
    if (!pu->sr_flag) {
        if (pu->n_data_bits == 1) {
            cand = k_ack1;
        } else {
            TVK_ASSERT(pu->n_data_bits == 2);
            cand = k_ack2;
        }
    } else {
        if (pu->n_data_bits == 2) {
            cand = k_ack1_sr;
        } else {
            TVK_ASSERT(pu->n_data_bits == 3);
            cand = k_ack2_sr;
        }
    }
    const int n_cand = 1 << pu->n_data_bits;
    const int n_ant = s->config.n_ant;
    TVK_ASSERT(n_ant <= NR_PUCCH0_MAX_ANT);
    const int n_s = nr_pucch_slot_number(s);
    const int two_hops = pu->n_symb == 2 && pu->second_hop;
    const int n_hops = two_hops ? 2 : 1;
    const double norm = (pu->n_symb == 2 && !two_hops) ? 576.0 : 144.0;

    CFloat sums[2][NR_PUCCH0_MAX_ANT][8];
    memset(sums, 0, sizeof(sums));
    for (int i = 0; i < pu->n_symb; i++) {
        const int h = (two_hops && i == 1) ? 1 : 0;
        const int l = pu->start_symb + i;
        int u, v;
        nr_pucch_hopping(&s->seq, &u, &v, n_s, h, pu->hopping_id, pu->hopping_mode);
        CFloat r[12];
        nr_gen_base_sequence_short(&s->seq, r, 2, u, v);
        const int cs = nr_pucch_n_cs(s, pu->hopping_id, 14 * n_s + l) % 12;
        const CFloat rot = s->rot[l];
        for (int a = 0; a < n_ant; a++) {
            const CFloat *y =
                    grid + (size_t)(l * n_ant + a) * s->ant_stride + 12 * pu->start_prb[h];
            CFloat z[12];
            for (int k = 0; k < 12; k++) {
                const CFloat yr = cmul(y[k], rot);
                z[k] = cmulc(yr, r[k]);
            }
            for (int c = 0; c < n_cand; c++) {
                const int alpha = (cs + pu->m0 + cand[c]) % 12;
                const CFloat x = nr_pucch_corr12(z, alpha);
                sums[h][a][c].re += x.re;
                sums[h][a][c].im += x.im;
            }
        }
    }
    // The strongest candidate; a tie keeps the lower index.
    int best = 0;
    double best_metric = -1.0;
    for (int c = 0; c < n_cand; c++) {
        double m = 0;
        for (int h = 0; h < n_hops; h++)
            for (int a = 0; a < n_ant; a++)
                m += (double)sums[h][a][c].re * sums[h][a][c].re +
                     (double)sums[h][a][c].im * sums[h][a][c].im;
        if (m > best_metric) {
            best_metric = m;
            best = c;
        }
    }
    pu->signal_db = nr_pucch_db(s, best_metric, norm * n_hops * n_ant);
    pu->snr_db = nr_pucch_snr(s, pu->signal_db);
    if (pu->dtx_detect && pu->snr_db < s->config.pucch0_dtx_thr_db[pu->n_symb - 1]) {
        nr_pucch_set_bits(pu, 2);
        return;
    }
    for (int i = 0; i < pu->n_data_bits; i++)
        pu->bits[i] = (uint8_t)((best >> (pu->n_data_bits - 1 - i)) & 1);
}

// ---------------------------------------------------------------------------
// Format 1
// ---------------------------------------------------------------------------

CFloat
nr_demod_pucch1_cells(NrDemod *s, const CFloat *y, int symb_stride, int n_symb, const CFloat *r,
                      int n_oc, int hopping_id, int cs_idx, int m0, int l)
{
    TVK_ASSERT(n_oc < n_symb);
    const CFloat *w = s->occ.w[n_symb - 1] + n_oc * n_symb;
    float re = 0, im = 0;
    for (int m = 0; m < n_symb; m++) {
        const CFloat *ym = y + (size_t)m * symb_stride;
        CFloat z[12];
        for (int k = 0; k < 12; k++)
            z[k] = cmulc(ym[k], r[k]);
        const int alpha = (nr_pucch_n_cs(s, hopping_id, cs_idx + 2 * m) + m0) % 12;
        const CFloat c = cmulc(cmul(nr_pucch_corr12(z, alpha), s->rot[l + 2 * m]), w[m]);
        re += c.re;
        im += c.im;
    }
    return CFloat{re / (float)n_symb, im / (float)n_symb};
}

void
nr_demod_pucch1(NrDemod *s, const CFloat *grid, NrPucchRx *pu)
{
    TVK_ASSERT(pu->n_data_bits <= 2);
    const int n_ant = s->config.n_ant;
    const int n_s = nr_pucch_slot_number(s);
    const int n = pu->n_symb;
    const int n_hops = pu->second_hop ? 2 : 1;
    const int n1 = pu->second_hop ? n / 2 : n;
    const int symb_stride = 2 * n_ant * s->ant_stride;
    double e_h = 0, e_d = 0, c_re = 0, c_im = 0;
    for (int h = 0; h < n_hops; h++) {
        // DMRS on the even offsets of the PUCCH, UCI on the odd ones.
        const int first = h == 0 ? 0 : n1;
        const int len = h == 0 ? n1 : n - n1;
        const int first_dmrs = first + (first & 1);
        const int first_uci = first + !(first & 1);
        const int n_dmrs = (first + len - first_dmrs + 1) / 2;
        const int n_uci = len - n_dmrs;
        int u, v;
        nr_pucch_hopping(&s->seq, &u, &v, n_s, h, pu->hopping_id, pu->hopping_mode);
        CFloat r[12];
        nr_gen_base_sequence_short(&s->seq, r, 2, u, v);
        const int l_dmrs = pu->start_symb + first_dmrs;
        const int l_uci = pu->start_symb + first_uci;
        for (int a = 0; a < n_ant; a++) {
            const CFloat *col = grid + (size_t)a * s->ant_stride + 12 * pu->start_prb[h];
            const CFloat hh = nr_demod_pucch1_cells(
                    s, col + (size_t)l_dmrs * n_ant * s->ant_stride, symb_stride, n_dmrs, r,
                    pu->occ_idx, pu->hopping_id, 14 * n_s + l_dmrs, pu->m0, l_dmrs);
            const CFloat dd = nr_demod_pucch1_cells(
                    s, col + (size_t)l_uci * n_ant * s->ant_stride, symb_stride, n_uci, r,
                    pu->occ_idx, pu->hopping_id, 14 * n_s + l_uci, pu->m0, l_uci);
            e_h += (double)hh.re * hh.re + (double)hh.im * hh.im;
            e_d += (double)dd.re * dd.re + (double)dd.im * dd.im;
            // d conj(h)
            c_re += (double)dd.re * hh.re + (double)dd.im * hh.im;
            c_im += (double)dd.im * hh.re - (double)dd.re * hh.im;
        }
    }
    pu->signal_db = nr_pucch_db(s, e_h + e_d, 288.0 * n_hops * n_ant);
    pu->snr_db = nr_pucch_snr(s, pu->signal_db);
    if (pu->n_data_bits == 0)
        return; // SR only: the level tells
    if (pu->dtx_detect && pu->snr_db < s->config.pucch1_dtx_thr_db) {
        nr_pucch_set_bits(pu, 2);
        return;
    }
    const double x_re = e_h > 0 ? c_re / e_h : 0.0, x_im = e_h > 0 ? c_im / e_h : 0.0;
    if (pu->n_data_bits == 1) {
        pu->bits[0] = x_re + x_im < 0 ? 1 : 0;
    } else {
        pu->bits[0] = x_re < 0 ? 1 : 0;
        pu->bits[1] = x_im < 0 ? 1 : 0;
    }
}

// ---------------------------------------------------------------------------
// One record
// ---------------------------------------------------------------------------

// Symbols and PRBs of a record lie inside the slot and the carrier, and the
// sizes its format reads are in range: otherwise it cannot be demodulated.
static bool
pucch_fits(const NrDemod *s, const NrPucchRx *pu)
{
    if (pu->n_data_bits > 0 && !pu->bits)
        return false;
    if (pu->n_symb < 1 || pu->start_symb + pu->n_symb > NR_N_SYMB)
        return false;
    if (pu->hopping_id >= 1024)
        return false;
    int n_prb = 1, min_symb = 4, max_symb = 14;
    switch (pu->format) {
    case 0:
        min_symb = 1;
        max_symb = 2;
        if (pu->m0 >= 12)
            return false;
        break;
    case 1:
        if (pu->m0 >= 12)
            return false;
        break;
    case 2:
        n_prb = pu->f2.n_prb;
        min_symb = 1;
        max_symb = 2;
        break;
    case 3:
        n_prb = pu->f34.n_prb;
        if (nr_get_dft_size_idx(n_prb) < 0)
            return false;
        break;
    default:
        if (pu->f34.n_sf != 2 && pu->f34.n_sf != 4)
            return false;
        if (pu->f34.occ_idx >= pu->f34.n_sf)
            return false;
        break;
    }
    if (pu->n_symb < min_symb || pu->n_symb > max_symb || n_prb < 1)
        return false;
    const int n_rb = s->n_sc / 12;
    for (int h = 0; h < (pu->second_hop ? 2 : 1); h++)
        if (pu->start_prb[h] + n_prb > n_rb)
            return false;
    return true;
}

void
nr_demod_pucch_rx(NrDemod *s, NrPucchRx *pu)
{
    TVK_ASSERT(pu->format >= 0 && pu->format <= 4);
    pu->coded_bits = 0;
    pu->bit_errors = 0;
    pu->not_received = 0;
    const uint32_t missing = __atomic_load_n(&s->missing_mask, __ATOMIC_ACQUIRE);
    uint32_t span = pu->n_symb >= 32 ? 0xFFFFFFFFu : ((1u << pu->n_symb) - 1u);
    span <<= pu->start_symb;
    if (!s->grid || (missing & span)) {
        if (pu->bits)
            nr_pucch_set_bits(pu, 2);
        pu->signal_db = -200.0f;
        pu->snr_db = -200.0f;
        pu->not_received = 1;
        return;
    }
    if (!pucch_fits(s, pu)) {
        if (pu->bits)
            nr_pucch_set_bits(pu, 2);
        pu->signal_db = -200.0f;
        pu->snr_db = -200.0f;
        return;
    }
    switch (pu->format) {
    case 0:
        nr_demod_pucch0(s, s->grid, pu);
        break;
    case 1:
        nr_demod_pucch1(s, s->grid, pu);
        break;
    case 2:
        nr_demod_pucch2(s, pu);
        break;
    default:
        nr_demod_pucch3_4(s, pu);
        break;
    }
}
