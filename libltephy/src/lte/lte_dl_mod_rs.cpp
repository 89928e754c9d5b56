// Positioning and CSI reference signals, EPDCCH and wake-up signals of the
// LTE downlink modulator (TS 36.211 6.8A, 6.10.4, 6.10.5, 6.11B).
//
// Not mapped yet: CSI-RS and EPDCCH entries are left out of the grid.
#include "lte/lte_dl_mod_priv.h"

#include "libcutils/assert.h"
#include "libltephy/pn.h"

#include <math.h>

void
lte_dl_mod_add_prs(LteDlMod *s)
{
    static const int n_1[8] = {3, 5, 6, 8, 9, 10, 12, 13}, n_4[7] = {3, 5, 6, 9, 10, 12, 13};
    static const int e_1[6] = {4, 5, 7, 8, 10, 11}, e_4[5] = {4, 5, 8, 10, 11};
    const bool ext = s->cyclic_prefix == LTE_CP_EXTENDED;
    const bool four = s->config.n_antenna_pbch == 4;
    const int *sym = ext ? (four ? e_4 : e_1) : (four ? n_4 : n_1);
    const int n_sym = ext ? (four ? 5 : 6) : (four ? 7 : 8);
    const int n_prs = s->config.prs_bandwidth;
    TVK_ASSERT(n_prs >= 1 && n_prs <= s->n_rb_dl);
    const int v_shift = s->config.n_id_cell % 6;
    const float a = s->amp_prs * (float)M_SQRT1_2;
    for (int j = 0; j < n_sym; j++) {
        int l = sym[j];
        if (l >= s->dl_symb[s->n_sf])
            break;
        int ns = 2 * s->n_sf + l / s->n_symb_slot, ls = l % s->n_symb_slot;
        const uint8_t *c = s->crs_pn[ns * s->n_symb_slot + ls];
        uint8_t *res = s->subframe_reserved_cells + re_index(s, l, 0);
        int k_off = (s->n_symb_slot - 1 + v_shift - ls + 60) % 6;
        for (int m = 0; m < 2 * n_prs; m++) {
            int k = 6 * (m + s->n_rb_dl - n_prs) + k_off;
            if (res[k])
                continue;
            int mp = m + 110 - n_prs;
            CFloat x = {c[2 * mp] ? -a : a, c[2 * mp + 1] ? -a : a};
            for (int t = 0; t < s->n_antenna_dl; t++) {
                CFloat w = s->config.prs_weights[t];
                s->grid[(size_t)t * s->plane_stride + re_index(s, l, k)] =
                        CFloat{x.re * w.re - x.im * w.im, x.re * w.im + x.im * w.re};
            }
            res[k] = 1;
        }
    }
}

void
gen_csi_rs_zp(LteDlMod *, const LteCsiRsEntry *, int, uint16_t)
{
}

void
gen_csi_rs_nzp(LteDlMod *, const LteCsiRsEntry *, int, uint16_t)
{
}

void
lte_dl_mod_add_epdcch_set(LteDlMod *, const LteEpdcchSet *)
{
}

void
lte_dl_mod_add_wus(LteDlMod *s, const LteWusEntry *wus)
{
    TVK_ASSERT(wus->phase_ramp < 10);
    TVK_ASSERT(wus->first_prb + 2 <= s->n_rb_dl);
    const uint32_t n_id = s->config.n_id_cell;
    uint32_t c_init =
            (n_id + 1) * ((((uint32_t)10 * wus->po_frame + wus->po_subframe) % 2048) + 1) * 512u +
            n_id + ((uint32_t)wus->group << 29);
    uint8_t c[264];
    lte_gen_pn_bits_at(c, 264, c_init, 264u * wus->rep_index);
    CFloat w[132];
    lte_phase_rotate(w, 132, s->wus.zc, c);
    int ramp = 0, m = 0;
    const float a = s->amp;
    for (int l = 3; l < 14 && l < s->dl_symb[s->n_sf]; l++) {
        uint8_t *res = s->subframe_reserved_cells + re_index(s, l, 0);
        CFloat *row = s->grid + re_index(s, l, 0);
        for (int k = 0; k < 12; k++, m++) {
            CFloat r = s->wus.ramp[ramp];
            CFloat v = {(w[m].re * r.re - w[m].im * r.im) * a,
                        (w[m].re * r.im + w[m].im * r.re) * a};
            ramp = (ramp + 7 * wus->phase_ramp) % 66;
            // The signal repeats in the next PRB; each copy goes only where
            // the RE is free, and is marked so a later pass cannot overwrite it.
            for (int q = 0; q < 2; q++) {
                int kk = 12 * (wus->first_prb + q) + k;
                if (res[kk])
                    continue;
                row[kk] = v;
                res[kk] = 1;
            }
        }
    }
}
