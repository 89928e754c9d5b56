/// Per-cell RB masks and resource-element tables, built once at cell
/// creation (cell_rb_masks_init()).
///
/// Resource elements follow the DL resource grid of TS 36.211: 12
/// subcarriers per RB, 7 (normal CP) or 6 (extended CP) symbols per slot,
/// cell-specific reference signals of ports 0/1 in symbols 0 and N - 3 of
/// each slot and of ports 2/3 in symbol 1 (6.10.1.2), the PBCH in symbols
/// 0..3 of slot 1 of subframe 0 (6.6.4) and the synchronisation signals
/// (6.11) over the 72 central subcarriers; the whole 72-subcarrier block of
/// those symbols is taken from the PDSCH.
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/rb_alloc.h"
#include "libltephy/lte_dl_mod.h"

#include <string.h>

namespace
{

/// CRS resource elements per RB in symbol l of a slot.
int
crs_re(int l, int n_symb, int n_ant)
{
    if (l == 0 || l == n_symb - 3)
        return n_ant >= 2 ? 4 : 2;
    if (l == 1 && n_ant == 4)
        return 4;
    return 0;
}

/// Whether symbol @p sym (0..2 N - 1) of subframe @p sf is a PBCH or
/// synchronisation symbol over the 72 central subcarriers.
bool
central_blocked(int sf, int sym, int n_symb, bool tdd)
{
    if (sf == 0 && sym >= n_symb && sym < n_symb + 4)
        return true; // PBCH
    if (!tdd) {
        if (sf == 0 || sf == 5)
            return sym == n_symb - 1 || sym == n_symb - 2; // PSS, SSS
        return false;
    }
    if ((sf == 0 || sf == 5) && sym == 2 * n_symb - 1)
        return true; // SSS
    if ((sf == 1 || sf == 6) && sym == 2)
        return true; // PSS
    return false;
}

/// Subcarriers of RB @p rb inside the central 72.
int
central_overlap(int rb, int n_rb)
{
    int lo = n_rb * 6 - 36, hi = lo + 72;
    int a = rb * 12, b = a + 12;
    int o = (b < hi ? b : hi) - (a > lo ? a : lo);
    return o > 0 ? o : 0;
}

void
set_bit(uint64_t *m, int k)
{
    m[k >> 6] |= UINT64_C(1) << (k & 63);
}

} // namespace

void
cell_rb_masks_init(LteCell *cell)
{
    LteRbMap *m = &cell->rb_map;
    LteRbTables *t = &cell->rb_tables;
    int n_rb = cell->dl_mod_cfg.n_rb_dl;
    memset(m, 0, sizeof(*m));
    memset(t, 0, sizeof(*t));
    if (cell->dl_bw.n_rb_dl == n_rb)
        m->bw = cell->dl_bw; // made by the cell set-up
    else
        lte_dl_bw_params_init(&m->bw, n_rb);
    m->n_rb = n_rb;
    m->rbg_size = m->bw.rbg_size;
    m->n_rbg = m->bw.n_rbg;
    m->type1_width = m->rbg_size > 1 ? m->bw.n_rb_type1 : 0;
    memcpy(m->type1_shift, m->bw.type1_shift, sizeof(m->type1_shift));
    m->n_type1_pos = m->bw.n_type1_pos;
    memcpy(m->type1_pos, m->bw.type1_pos, sizeof(m->type1_pos));
    m->max_distributed_rb = cell->max_distributed_rb > 0 ? cell->max_distributed_rb
                            : n_rb >= 50                 ? 16
                                                         : m->bw.n_vrb_gap1;

    int P = m->rbg_size;
    for (int g = 0; g < m->n_rbg; g++)
        for (int rb = g * P; rb < (g + 1) * P && rb < n_rb; rb++)
            set_bit(t->rbg_mask[g], rb);
    if (P > 1) {
        for (int p = 0; p < P; p++)
            for (int s = 0; s < 2; s++) {
                uint64_t addr[2] = {0, 0};
                for (int i = 0; i < m->type1_width; i++) {
                    int k = i + (s ? m->type1_shift[p] : 0);
                    int rb = p * P + (k / P) * P * P + k % P;
                    if (rb < n_rb)
                        set_bit(addr, rb);
                }
                t->type1_mask[2 * p + s][0] = ~addr[0];
                t->type1_mask[2 * p + s][1] = ~addr[1];
            }
    }
    int c0 = n_rb / 2 - 3;
    for (int rb = c0; rb < c0 + 6 + (n_rb & 1); rb++)
        set_bit(t->central_mask, rb);

    bool ext = cell->dl_mod_cfg.cyclic_prefix == LTE_CP_EXTENDED;
    int n_symb = ext ? 6 : 7;
    int n_ant = cell->dl_mod_cfg.n_antenna_pbch;
    if (n_ant != 2 && n_ant != 4)
        n_ant = 1;
    bool tdd = cell->is_tdd || cell->dl_mod_cfg.frame_structure == LTE_FS_TYPE_2;

    for (int k = 0; k < 4; k++) {
        int s = 0;
        for (int l = 0; l <= k; l++)
            s += 12 - crs_re(l, n_symb, n_ant);
        t->cch_re[k] = (uint8_t)s;
    }

    // Per slot and per RB, then the subframe tables.
    uint8_t slot_re[10][2][LTE_RB_MAX];
    for (int sf = 0; sf < 10; sf++) {
        int kind = tdd ? cell->sf_type[sf] : 0;
        int n_dl_symb = kind == 0 ? 2 * n_symb : kind == 2 ? cell->dwpts_len : 0;
        for (int rb = 0; rb < n_rb; rb++) {
            int ov = central_overlap(rb, n_rb);
            int tot[2] = {0, 0};
            for (int sym = 0; sym < n_dl_symb; sym++) {
                int crs = crs_re(sym % n_symb, n_symb, n_ant);
                int avail = 12 - crs;
                if (ov && central_blocked(sf, sym, n_symb, tdd))
                    avail = ov >= 12 ? 0 : (12 - ov) - crs / 2;
                tot[sym / n_symb] += avail;
            }
            slot_re[sf][0][rb] = (uint8_t)tot[0];
            slot_re[sf][1][rb] = (uint8_t)tot[1];
            t->re[sf][rb] = (uint8_t)(tot[0] + tot[1]);
        }
        for (int gap = 0; gap < 2; gap++) {
            int n_vrb = gap ? m->bw.n_vrb_gap2 : m->bw.n_vrb_gap1;
            for (int v = 0; v < n_vrb && v < LTE_RB_MAX; v++) {
                int p0 = m->bw.vrb_to_prb[2 * gap][v];
                int p1 = m->bw.vrb_to_prb[2 * gap + 1][v];
                int s = (p0 < n_rb ? slot_re[sf][0][p0] : 0) + (p1 < n_rb ? slot_re[sf][1][p1] : 0);
                t->re[LTE_RE_TABLE_VRB * (gap + 1) + sf][v] = (uint8_t)s;
            }
        }
        if (cell->br_enabled) {
            for (int nb = 0; nb < m->bw.n_nb && nb < 18; nb++) {
                int s = 0;
                for (int k = 0; k < 6; k++)
                    s += t->re[sf][m->bw.nb_first_prb[nb] + k];
                t->nb_re_avg[sf][nb] = (uint8_t)(s / 6);
            }
        }
    }
    // DMRS (ports 7..14): 12 REs per RB for up to 2 layers, 24 beyond, in a
    // subframe of the normal kind and in the first special subframe.
    int normal_re = 2 * 7 * 12;
    int special_re = normal_re;
    {
        int ns = 2 * n_symb, sym_total = ns;
        int crs = 0;
        for (int sym = 0; sym < ns; sym++)
            crs += crs_re(sym % n_symb, n_symb, n_ant);
        normal_re = 12 * sym_total - crs;
        special_re = normal_re;
        if (tdd)
            for (int sf = 0; sf < 10; sf++)
                if (cell->sf_type[sf] == 2) {
                    int s = 0;
                    for (int sym = 0; sym < cell->dwpts_len; sym++)
                        s += 12 - crs_re(sym % n_symb, n_symb, n_ant);
                    special_re = s;
                    break;
                }
    }
    t->dmrs_re[0][0] = (uint8_t)(normal_re - 12);
    t->dmrs_re[0][1] = (uint8_t)(normal_re - 24);
    t->dmrs_re[1][0] = (uint8_t)(special_re > 12 ? special_re - 12 : 0);
    t->dmrs_re[1][1] = (uint8_t)(special_re > 24 ? special_re - 24 : 0);

    // Allocation state and defaults of the allocator inputs.
    LteRbCellParams *p = &cell->rb_params;
    int n_ul = cell->ul_demod_cfg.n_rb_ul;
    if (n_ul >= 6 && n_ul <= LTE_RB_MAX)
        lte_ul_bw_params_init(&p->ul_bw, n_ul);
    // Inputs of the cell set-up: PUSCH hopping, PRACH RBs, PRS occasions.
    if (p->pusch.n_rb_ul == 0 && cell->pusch_rb_alloc.n_rb_ul == n_ul)
        p->pusch = cell->pusch_rb_alloc;
    for (int k = 0; k < 20; k++) {
        p->prach_mask[k][0] |= cell->prach_rb_mask[k][0];
        p->prach_mask[k][1] |= cell->prach_rb_mask[k][1];
    }
    if (p->prs_n == 0 && cell->prs_subframes > 0 &&
        lte_prs_period_offset(cell->prs_config_index, &p->prs_period, &p->prs_offset) == 0) {
        p->prs_n = cell->prs_subframes;
        p->prs_mask[0] = cell->prs_rb_mask[0];
        p->prs_mask[1] = cell->prs_rb_mask[1];
        p->prs_muting_bits = cell->prs_muting_len;
        p->prs_muting = cell->prs_muting_len
                            ? (uint16_t)(cell->prs_muting << (16 - cell->prs_muting_len))
                            : 0;
    }
    if (p->pusch.n_rb_ul == 0) {
        p->pusch.n_rb_ul = n_ul;
        p->pusch.tdd = tdd;
        p->pusch.n_rb_ho = cell->pusch_hopping_offset;
        p->pusch.n_sb = 1;
        p->pusch.n_rb_sb = n_ul; // one sub-band spans the band (TS 36.211 5.3.4)
    }
    if (p->ul_max_mcs <= 0)
        p->ul_max_mcs = 28;
    if (p->ul_harq_procs == 0)
        p->ul_harq_procs = 8;
    if (p->cfi == 0)
        p->cfi = cell->n_symb_cch > 0 ? cell->n_symb_cch : 1;
    init_list_head(&p->br_dl_groups);
    memset(p->br_dl_group, 0, sizeof(p->br_dl_group));
    memset(&cell->da, 0, sizeof(cell->da));
    for (int k = 0; k < LTE_DL_RB_RING; k++) {
        cell->da.rb_ring[k][0] = cell->dl_rb_mask[0];
        cell->da.rb_ring[k][1] = cell->dl_rb_mask[1];
    }
    cell->da.rb_map[0] = cell->dl_rb_mask[0];
    cell->da.rb_map[1] = cell->dl_rb_mask[1];
    for (int k = 0; k < LTE_UL_SF_RING; k++) {
        cell->ul_sf[k].rb_map[0] = cell->ul_rb_mask[0];
        cell->ul_sf[k].rb_map[1] = cell->ul_rb_mask[1];
        cell->ul_sf[k].bytes = 0;
        cell->ul_sf[k].dir = 0;
    }
}
