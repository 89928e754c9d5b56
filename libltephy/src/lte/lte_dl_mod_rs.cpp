// Positioning and CSI reference signals, EPDCCH and wake-up signals of the
// LTE downlink modulator (TS 36.211 6.8A, 6.10.4, 6.10.5, 6.11B).
#include "lte_pdsch/lte_pdsch_priv.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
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

namespace
{
// TS 36.211 Tables 6.10.5.2-1 (normal CP) and 6.10.5.2-2 (extended CP): k',
// l' and n_s mod 2 of each CSI-RS configuration, and the most ports it takes.
struct CsiRsLoc {
    uint8_t k, l, slot, max_ports;
};

const CsiRsLoc csi_rs_normal[32] = {
        {9, 5, 0, 8},  {11, 2, 1, 8}, {9, 2, 1, 8},  {7, 2, 1, 8}, {9, 5, 1, 8}, {8, 5, 0, 4},
        {10, 2, 1, 4}, {8, 2, 1, 4},  {6, 2, 1, 4},  {8, 5, 1, 4}, {3, 5, 0, 2}, {2, 5, 0, 2},
        {5, 2, 1, 2},  {4, 2, 1, 2},  {3, 2, 1, 2},  {2, 2, 1, 2}, {1, 2, 1, 2}, {0, 2, 1, 2},
        {3, 5, 1, 2},  {2, 5, 1, 2},  {11, 1, 1, 8}, {9, 1, 1, 8}, {7, 1, 1, 8}, {10, 1, 1, 4},
        {8, 1, 1, 4},  {6, 1, 1, 4},  {5, 1, 1, 2},  {4, 1, 1, 2}, {3, 1, 1, 2}, {2, 1, 1, 2},
        {1, 1, 1, 2},  {0, 1, 1, 2}};
const CsiRsLoc csi_rs_ext[28] = {
        {11, 4, 0, 8}, {9, 4, 0, 8}, {10, 4, 1, 8}, {9, 4, 1, 8}, {5, 4, 0, 4},  {3, 4, 0, 4},
        {4, 4, 1, 4},  {3, 4, 1, 4}, {8, 4, 0, 2},  {6, 4, 0, 2}, {2, 4, 0, 2},  {0, 4, 0, 2},
        {7, 4, 1, 2},  {6, 4, 1, 2}, {1, 4, 1, 2},  {0, 4, 1, 2}, {11, 1, 1, 8}, {10, 1, 1, 8},
        {9, 1, 1, 4},  {5, 1, 1, 4}, {4, 1, 1, 4},  {3, 1, 1, 4}, {8, 1, 1, 2},  {7, 1, 1, 2},
        {6, 1, 1, 2},  {2, 1, 1, 2}, {1, 1, 1, 2},  {0, 1, 1, 2}};

// The four-port configurations of the zero-power bitmap, bit 15 first.
const uint8_t zp_normal[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20, 21, 22, 23, 24, 25};
const uint8_t zp_ext[16] = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 0xff, 0xff};

const int8_t pair_off_normal[4] = {0, -6, -1, -7};
const int8_t pair_off_ext[4] = {0, -3, -6, -9};

struct CsiRsPlace {
    const CsiRsLoc *loc;
    int l[2];  // the two symbols in the subframe
    int ls[2]; // slot-relative
    int ns;    // slot number
};

int
csi_rs_location_count(const LteDlMod *s)
{
    bool tdd = s->frame_structure == LTE_FS_TYPE_2;
    if (s->cyclic_prefix == LTE_CP_EXTENDED)
        return tdd ? 28 : 16;
    return tdd ? 32 : 20;
}

CsiRsPlace
csi_rs_place(const LteDlMod *s, int cfg)
{
    bool ext = s->cyclic_prefix == LTE_CP_EXTENDED;
    CsiRsPlace p;
    p.loc = ext ? &csi_rs_ext[cfg] : &csi_rs_normal[cfg];
    int spacing = (!ext && cfg >= 20) ? 2 : 1;
    p.ns = 2 * s->n_sf + p.loc->slot;
    for (int i = 0; i < 2; i++) {
        p.ls[i] = p.loc->l + i * spacing;
        p.l[i] = p.loc->slot * s->n_symb_slot + p.ls[i];
    }
    return p;
}
} // namespace

void
gen_csi_rs_zp(LteDlMod *s, const LteCsiRsEntry *, int, uint16_t zp_bitmap)
{
    const bool ext = s->cyclic_prefix == LTE_CP_EXTENDED;
    const int location_count = csi_rs_location_count(s);
    const int8_t *off = ext ? pair_off_ext : pair_off_normal;
    for (int b = 0; b < 16; b++) {
        if (!(zp_bitmap & (0x8000u >> b)))
            continue;
        int cfg = ext ? zp_ext[b] : zp_normal[b];
        TVK_ASSERT(cfg < location_count);
        CsiRsPlace p = csi_rs_place(s, cfg);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                for (int m = 0; m < s->n_rb_dl; m++) {
                    int idx = re_index(s, p.l[i], 12 * m + p.loc->k + off[j]);
                    TVK_ASSERT(s->subframe_reserved_cells[idx] == 0);
                    s->subframe_reserved_cells[idx] = 1;
                    for (int a = 0; a < s->n_antenna_dl; a++)
                        s->grid[(size_t)a * s->plane_stride + idx] = CFloat{0, 0};
                }
    }
}

void
gen_csi_rs_nzp(LteDlMod *s, const LteCsiRsEntry *list, int count, uint16_t)
{
    const bool ext = s->cyclic_prefix == LTE_CP_EXTENDED;
    const int location_count = csi_rs_location_count(s);
    const int8_t *off = ext ? pair_off_ext : pair_off_normal;
    const int n_cp = ext ? 0 : 1;
    uint8_t c[440];
    for (int r = 0; r < count; r++) {
        const LteCsiRsEntry *cd = &list[r];
        TVK_ASSERT(cd->config < location_count);
        CsiRsPlace p = csi_rs_place(s, cd->config);
        int csi_rs_ports = cd->ports, max_rs_ports = p.loc->max_ports;
        TVK_ASSERT(csi_rs_ports <= max_rs_ports);
        TVK_ASSERT(csi_rs_ports <= s->n_antenna_dl);
        const float level = (float)M_SQRT1_2 * cd->gain * s->amp;
        const uint32_t n_id = cd->n_id_csi;
        for (int i = 0; i < 2; i++) {
            uint32_t c_init = 1024u * (uint32_t)(7 * (p.ns + 1) + p.ls[i] + 1) * (2 * n_id + 1) +
                              2 * n_id + (uint32_t)n_cp;
            lte_gen_pn_bits(c, 440, c_init);
            for (int j = 0; j < (csi_rs_ports + 1) / 2; j++) {
                int k_offset = p.loc->k + off[j];
                TVK_ASSERT(k_offset >= 0);
                for (int m = 0; m < s->n_rb_dl; m++) {
                    int idx = re_index(s, p.l[i], 12 * m + k_offset);
                    s->subframe_reserved_cells[idx] = 1;
                    for (int a = 0; a < s->n_antenna_dl; a++)
                        s->grid[(size_t)a * s->plane_stride + idx] = CFloat{0, 0};
                    int mp = m + (110 - s->n_rb_dl) / 2;
                    CFloat v = {c[2 * mp] ? -level : level, c[2 * mp + 1] ? -level : level};
                    s->grid[(size_t)(2 * j) * s->plane_stride + idx] = v;
                    if (2 * j + 1 < csi_rs_ports)
                        s->grid[(size_t)(2 * j + 1) * s->plane_stride + idx] =
                                i ? CFloat{-v.re, -v.im} : v;
                }
            }
        }
    }
}

void
lte_dl_mod_add_epdcch_set(LteDlMod *s, const LteEpdcchSet *set)
{
    const bool ext = s->cyclic_prefix == LTE_CP_EXTENDED;
    const int n_dl = s->dl_symb[s->n_sf];
    const int special = (s->frame_structure == LTE_FS_TYPE_2 && n_dl < s->n_symb_sf) ? 1 : 0;
    TVK_ASSERT(!special || s->n_epdcch_sets == 2);
    const uint8_t *ereg = s->epdcch_ereg[special];
    const uint8_t *port = s->epdcch_port[special];
    const int N = set->n_prb;
    TVK_ASSERT(N >= 1 && N <= 16);
    const int start = set->start_symb;

    // REs of each EREG from the start symbol to the last downlink symbol.
    int ereg_re[16] = {0};
    for (int l = start; l < n_dl; l++)
        for (int k = 0; k < 12; k++)
            if (ereg[l * 12 + k] >= 2)
                ereg_re[ereg[l * 12 + k] - 2]++;
    const int eregs_per_ecce = (ext || n_dl <= 10) ? 8 : 4;
    const int ecce_per_prb = 16 / eregs_per_ecce;

    if (set->distributed) {
        const int p2 = ext ? 1 : 2; // ports 107 and 109 (108 with extended CP)
        for (int j = 0; j < 2; j++)
            add_ue_specific_pilots(s, set->prb, N, 2, set->n_id_epdcch, set->dist_weights[j],
                                   set->dmrs_gain * s->amp, 1, j ? p2 : 0, set->accum);
    }
    const int n_seq = lte_seq_subframe_index(s->n_f, s->n_sf, s->frame_structure == LTE_FS_TYPE_2,
                                             set->accum);
    for (int e = 0; e < set->n_epdcch; e++) {
        const LteEpdcchEntry *ep = &set->epdcch[e];
        uint16_t owned[16] = {0}; // per PRB of the set: EREGs of this EPDCCH
        int m_symb = 0;
        for (int n = ep->first_ecce; n < ep->first_ecce + ep->aggr; n++)
            for (int j = 0; j < eregs_per_ecce; j++) {
                int prb, er;
                if (!set->distributed) {
                    prb = n / ecce_per_prb;
                    er = n % ecce_per_prb + j * ecce_per_prb;
                } else if (N == 6) {
                    prb = (n + j) % 6;
                    er = n / 6 + j * ecce_per_prb;
                } else {
                    int step = N / eregs_per_ecce > 1 ? N / eregs_per_ecce : 1;
                    prb = (n + j * step) % N;
                    er = n / N + j * ecce_per_prb;
                }
                TVK_ASSERT(prb < N && er < 16);
                owned[prb] |= (uint16_t)(1u << er);
                m_symb += ereg_re[er];
            }
        const int e_bits = 2 * m_symb;
        uint8_t *bits = static_cast<uint8_t *>(dsu_stack_malloc((size_t)e_bits + 1));
        CFloat *x = static_cast<CFloat *>(dsu_stack_malloc(sizeof(CFloat) * ((size_t)m_symb + 1)));
        lte_dl_encode_dci(bits, e_bits, ep->payload_bits, ep->payload, ep->rnti);
        lte_scramble_bits(bits, bits, e_bits, (uint32_t)n_seq * 512u + set->n_id_epdcch);
        lte_mod_map_qpsk(&s->mod_tables, x, bits, m_symb);
        const float g = ep->gain * s->amp;

        if (!set->distributed) {
            // DMRS of the EPDCCH's port on the PRBs its ECCEs span.
            int p = ep->rnti % (ecce_per_prb < ep->aggr ? ecce_per_prb : ep->aggr) +
                    ep->first_ecce % ecce_per_prb;
            if (ecce_per_prb == 2 && !ext)
                p *= 2;
            uint8_t prbs[16];
            int n_sp = 0;
            for (int q = 0; q < N; q++)
                if (owned[q])
                    prbs[n_sp++] = set->prb[q];
            add_ue_specific_pilots(s, prbs, n_sp, 2, set->n_id_epdcch, ep->weights, g, 1, p,
                                   set->accum);
        }
        int j = 0;
        for (int l = start; l < n_dl; l++)
            for (int q = 0; q < N; q++) {
                if (!owned[q])
                    continue;
                uint8_t *res = s->subframe_reserved_cells + re_index(s, l, 12 * set->prb[q]);
                for (int k = 0; k < 12; k++) {
                    int b = ereg[l * 12 + k];
                    if (b < 2 || !(owned[q] & (1u << (b - 2))))
                        continue;
                    CFloat v = x[j++];
                    if (res[k])
                        continue; // punctured
                    for (int t = 0; t < s->n_antenna_dl; t++) {
                        CFloat w = set->distributed ? set->dist_weights[port[l * 12 + k]][t]
                                                    : ep->weights[t];
                        CFloat *gp = s->grid + (size_t)t * s->plane_stride +
                                     re_index(s, l, 12 * set->prb[q] + k);
                        gp->re += g * (v.re * w.re - v.im * w.im);
                        gp->im += g * (v.re * w.im + v.im * w.re);
                    }
                    // Marked so that a later pass cannot overwrite it.
                    res[k] = 1;
                }
            }
        TVK_ASSERT(j == m_symb);
        dsu_stack_free(x);
        dsu_stack_free(bits);
    }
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
