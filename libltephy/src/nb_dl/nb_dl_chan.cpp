// NB-IoT downlink channels: NPDSCH (TS 36.211 10.2.3, TS 36.212 6.4.2),
// NPDCCH (10.2.5, 6.4.3), NPBCH (10.2.4, 6.4.1) and NWUS (10.2.6B).
#include "nb_dl/nb_dl_mod_priv.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/conv.h"
#include "libltephy/crc.h"
#include "libltephy/lte_dl_mod.h"
#include "libltephy/pn.h"

#include <string.h>

namespace
{

// Replaces *p by a buffer of n bytes. @return false on exhausted memory
bool
resize(uint8_t **p, int n)
{
    tvk_free(*p);
    *p = tvk_new_array<uint8_t>((size_t)(n > 0 ? n : 1));
    return *p != nullptr;
}

// Coded bits of one NCCE half over symbols l_start..13.
int
ncce_bits(const LteNbDlMod *s, int l_start, int h)
{
    int n = 0;
    for (int l = l_start; l < NB_DL_N_SYMB; l++)
        n += 2 * s->ncce_re[l][h];
    return n;
}

} // namespace

void
nb_dl_npdsch_start(LteNbDlMod *s, const NbDlSubframeDesc *d)
{
    const auto &e = d->u.npdsch_start;
    NbNpdschDesc *p = e.npdsch;
    TVK_ASSERT(p != nullptr);
    TVK_ASSERT(e.start_symb < 4 && e.n_sf >= 1);
    int symb_per_sf = s->n_re[e.start_symb];
    int n_bits = 2 * symb_per_sf * e.n_sf;
    int a = 8 * e.tb_len + 24;
    uint8_t *tb = tvk_new_array<uint8_t>((size_t)e.tb_len + 3);
    if (!tb || !resize(&p->bits, n_bits) || !resize(&p->scr, n_bits)) {
        tvk_free(tb);
        p->n_bits = 0;
        return;
    }
    if (e.tb_len > 0)
        memcpy(tb, e.data, e.tb_len);
    uint32_t crc = lte_crc24a(tb, e.tb_len);
    tb[e.tb_len] = (uint8_t)(crc >> 16);
    tb[e.tb_len + 1] = (uint8_t)(crc >> 8);
    tb[e.tb_len + 2] = (uint8_t)crc;
    lte_conv_encode_rm(p->bits, n_bits, tb, a);
    tvk_free(tb);
    p->n_bits = n_bits;
    p->n_sf = e.n_sf;
    p->rep_block = e.rep_block > 0 ? (e.rep_block > 4 ? 4 : e.rep_block) : 1;
    p->l_start = e.start_symb;
    p->variant = e.bcch && s->config.rel13_5;
    p->rotate = e.interf_rnd;
    p->rnti = e.rnti;
    p->sf_idx = 0;
    p->rep_idx = 0;
    nb_dl_npdsch_map(s, p);
}

void
nb_dl_npdsch_map(LteNbDlMod *s, NbNpdschDesc *p)
{
    TVK_ASSERT(p != nullptr);
    if (p->n_bits == 0)
        return;
    const uint32_t n_id = s->config.n_id_ncell;
    int symb_per_sf = s->n_re[p->l_start];
    TVK_ASSERT(p->n_bits == 2 * symb_per_sf * p->n_sf);
    if (p->sf_idx == 0 && p->rep_idx == 0) {
        uint32_t c_init;
        if (p->variant)
            c_init = (uint32_t)p->rnti * 32768u + (n_id + 1) * (uint32_t)((s->n_f % 61) + 1);
        else
            c_init = (uint32_t)p->rnti * 16384u + (uint32_t)(s->n_f & 1) * 8192u +
                     (uint32_t)s->n_sf * 512u + n_id;
        lte_scramble_bits(p->scr, p->bits, p->n_bits, c_init);
    }
    CFloat x[NB_DL_N_RE];
    lte_mod_map_qpsk(&s->mod_tables, x, p->scr + (size_t)2 * symb_per_sf * p->sf_idx, symb_per_sf);
    if (p->rotate) {
        uint8_t c[2 * NB_DL_N_RE];
        uint32_t c_init =
                (uint32_t)(((s->n_sf + 10 * s->n_f) % 61) + 1) * (p->rnti + 1u) * 512u + n_id;
        lte_gen_pn_bits(c, 2 * symb_per_sf, c_init);
        lte_phase_rotate(x, symb_per_sf, x, c);
    }
    int pos = nb_dl_map(s, x, p->l_start, 0, 12, s->nrs_mask, s->amp);
    TVK_ASSERT(pos == symb_per_sf);
    if (++p->rep_idx >= p->rep_block) {
        p->rep_idx = 0;
        p->sf_idx = (p->sf_idx + 1) % p->n_sf;
    }
}

void
nb_dl_npdcch_start(LteNbDlMod *s, const NbDlSubframeDesc *d)
{
    const auto &e = d->u.npdcch_start;
    NbNpdcchDesc *p = e.desc;
    TVK_ASSERT(p != nullptr);
    TVK_ASSERT(e.start_symb < 4 && e.npdcch_count >= 0 && e.npdcch_count <= 2);
    p->l_start = e.start_symb;
    p->n_dci = 0;
    if (!resize(&p->scr, 2 * s->n_re[p->l_start]))
        return;
    for (int i = 0; i < e.npdcch_count; i++) {
        const NbNpdcchEntry &in = e.npdcch[i];
        TVK_ASSERT(in.first_ncce + in.aggr <= 2 && in.aggr >= 1);
        TVK_ASSERT(in.dci_len >= 1 && in.dci_len <= 32);
        NbNpdcchDci &c = p->dci[i];
        int n_bits = 0;
        for (int h = in.first_ncce; h < in.first_ncce + in.aggr; h++)
            n_bits += ncce_bits(s, p->l_start, h);
        if (!resize(&c.bits, n_bits))
            return;
        lte_dl_encode_dci(c.bits, n_bits, in.dci_len, in.dci, in.rnti);
        c.n_bits = n_bits;
        c.first_ncce = in.first_ncce;
        c.n_ncce = in.aggr;
        c.rep = in.rep_phase & 3;
        c.scr_sf = in.phase_sf;
        c.scr_init = 0;
        c.interf_rnd = in.interf_rnd;
        p->n_dci = i + 1;
    }
    nb_dl_npdcch_map(s, p);
}

void
nb_dl_npdcch_map(LteNbDlMod *s, NbNpdcchDesc *p)
{
    TVK_ASSERT(p != nullptr);
    const uint32_t n_id = s->config.n_id_ncell;
    int l_start = p->l_start;
    for (int i = 0; i < p->n_dci; i++) {
        NbNpdcchDci *d1 = &p->dci[i];
        // The scrambler restarts every fourth repetition, from the subframe
        // of that repetition.
        if (d1->rep == 0 || !d1->scr_init) {
            if (d1->rep == 0)
                d1->scr_sf = (uint8_t)s->n_sf;
            d1->scr_init = 1;
        }
        int n_total = 2 * s->n_re[l_start];
        lte_gen_pn_bits(p->scr, n_total, (uint32_t)d1->scr_sf * 512u + n_id);
        int off = d1->first_ncce ? ncce_bits(s, l_start, 0) : 0;
        int m_bit = d1->n_bits, m_symb1 = m_bit / 2;
        uint8_t b[2 * NB_DL_N_RE];
        for (int j = 0; j < m_bit; j++)
            b[j] = d1->bits[j] ^ p->scr[off + j];
        CFloat x[NB_DL_N_RE];
        lte_mod_map_qpsk(&s->mod_tables, x, b, m_symb1);
        if (d1->interf_rnd) {
            uint8_t c[2 * NB_DL_N_RE], rot[2 * NB_DL_N_RE];
            uint32_t c_init =
                    n_id + 512u * (n_id + 1) * (uint32_t)(((s->n_sf + 10 * s->n_f) % 8192) + 1);
            lte_gen_pn_bits(c, n_total, c_init);
            int tab_c_ir_pos = 0, all = 0;
            for (int l = l_start; l < NB_DL_N_SYMB; l++)
                for (int h = 0; h < 2; h++) {
                    int nb = 2 * s->ncce_re[l][h];
                    if (h >= d1->first_ncce && h < d1->first_ncce + d1->n_ncce &&
                        tab_c_ir_pos + nb <= m_bit) {
                        memcpy(rot + tab_c_ir_pos, c + all, (size_t)nb);
                        tab_c_ir_pos += nb;
                    }
                    all += nb;
                }
            TVK_ASSERT(!d1->interf_rnd || tab_c_ir_pos == m_bit);
            lte_phase_rotate(x, m_symb1, x, rot);
        }
        int pos = nb_dl_map(s, x, l_start, 6 * d1->first_ncce, 6 * (d1->first_ncce + d1->n_ncce),
                            s->nrs_mask, s->amp);
        TVK_ASSERT(pos == m_symb1);
        d1->rep = (uint8_t)((d1->rep + 1) & 3);
    }
}

void
nb_dl_npbch_map(LteNbDlMod *s)
{
    // REs of NRS for two ports and LTE CRS for four ports are left out,
    // whatever the carrier's actual ports.
    uint8_t mask[NB_DL_N_RE];
    memset(mask, 0, sizeof(mask));
    memset(mask, 1, 3 * 12);
    int v = s->config.n_id_ncell % 3;
    for (int l = 3; l < NB_DL_N_SYMB; l++) {
        int ls = l % 7;
        if (ls == 2 || ls == 3)
            continue;
        for (int i = 0; i < 4; i++)
            mask[l * 12 + v + 3 * i] = 1;
    }
    int blk = (s->n_f / 8) % 8;
    CFloat x[NPBCH_M_SYMB_PER_SF];
    memcpy(x, s->npbch + NPBCH_M_SYMB_PER_SF * blk, sizeof(x));
    if (s->config.rel13_5)
        lte_phase_rotate(x, NPBCH_M_SYMB_PER_SF, x, s->npbch_rot[s->n_f % 8]);
    int pos = nb_dl_map(s, x, 3, 0, 12, mask, s->amp);
    TVK_ASSERT(pos == NPBCH_M_SYMB_PER_SF);
}

void
nb_dl_nwus(LteNbDlMod *s, const NbDlSubframeDesc *d)
{
    const auto &e = d->u.nwus;
    const uint32_t n_id = s->config.n_id_ncell;
    uint32_t c_init =
            (n_id + 1) * ((((uint32_t)10 * e.po_frame + e.po_subframe) % 2048) + 1) * 512u + n_id +
            ((uint32_t)(e.group & 3) << 29);
    uint8_t c[264];
    lte_gen_pn_bits_at(c, 264, c_init, 264u * e.rep_index);
    CFloat w[132];
    lte_phase_rotate(w, 132, s->wus.zc, c);
    int cs = e.flag % 66, ramp = 0, m = 0;
    const float a = s->amp;
    CFloat *g = s->grid[0];
    for (int l = 3; l < NB_DL_N_SYMB; l++)
        for (int k = 0; k < 12; k++, m++) {
            CFloat r = s->wus.ramp[ramp];
            ramp = (ramp + 7 * cs) % 66;
            if (s->crs_mask[l * 12 + k])
                continue;
            g[l * 12 + k] = CFloat{(w[m].re * r.re - w[m].im * r.im) * a,
                                   (w[m].re * r.im + w[m].im * r.re) * a};
        }
    if (s->config.mode == LTE_NB_MODE_GUARD_BAND || s->config.mode == LTE_NB_MODE_STANDALONE)
        memcpy(g, g + 7 * 12, 3 * 12 * sizeof(CFloat));
}
