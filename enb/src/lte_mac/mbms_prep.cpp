/// Scheduling preparation of an LTE subframe: the UL subframe it grants,
/// the unicast gates (MBSFN, TDD, 6-RB PRACH, carrier sense), the candidate
/// lists with the per-UE RB shares, the candidate filter and the lowering of
/// an automatic CFI when fewer CCEs suffice.
#include "enb/lte_mac/mac_sched.h"

#include "enb/engine/subframe.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/ul_sched.h"
#include "libltephy/lte_dl_mod.h"

#include <initializer_list>
#include <string.h>

// DL subframe -> subframes to the UL subframe carrying its HARQ-ACK, per TDD
// configuration (TS 36.213 Table 10.1.3.1-1 read backwards); 0: none.
static const int8_t tdd_harq_ack_delay_table[7][10] = {
        {4, 6, 0, 0, 0, 4, 6, 0, 0, 0},    {7, 6, 0, 0, 4, 7, 6, 0, 0, 4},
        {7, 6, 0, 4, 8, 7, 6, 0, 4, 8},    {4, 11, 0, 0, 0, 7, 6, 6, 5, 5},
        {12, 11, 0, 0, 8, 7, 7, 6, 5, 4},  {12, 11, 0, 9, 8, 7, 6, 5, 4, 13},
        {7, 7, 0, 0, 0, 7, 7, 0, 0, 5},
};

int
tdd_harq_ack_delay(int uldl_config, int sf)
{
    if (uldl_config < 0 || uldl_config > 6 || sf < 0 || sf > 9)
        return 0;
    return tdd_harq_ack_delay_table[uldl_config][sf];
}

// UL subframe -> subframes to its PHICH, per TDD configuration (TS 36.213
// Table 9.1.2-1); 0 for a subframe that is not an UL subframe.
static const int8_t tdd_phich_delay_table[7][10] = {
        {0, 0, 4, 7, 6, 0, 0, 4, 7, 6}, {0, 0, 4, 6, 0, 0, 0, 4, 6, 0},
        {0, 0, 6, 0, 0, 0, 0, 6, 0, 0}, {0, 0, 6, 6, 6, 0, 0, 0, 0, 0},
        {0, 0, 6, 6, 0, 0, 0, 0, 0, 0}, {0, 0, 6, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 4, 6, 6, 0, 0, 4, 7, 0},
};

int
tdd_phich_delay(int uldl_config, int sf)
{
    if (uldl_config < 0 || uldl_config > 6 || sf < 0 || sf > 9)
        return 0;
    return tdd_phich_delay_table[uldl_config][sf];
}

int
pusch_size_round_up(int n)
{
    // Allowed PUSCH widths: 2^a 3^b 5^c (TS 36.211 5.3.3).
    for (;; n++) {
        int m = n;
        for (int p : {2, 3, 5})
            while (m % p == 0)
                m /= p;
        if (m == 1)
            return n;
    }
}

int
sched_dl_rb_share(int n_rb, int rbg, int f, int d)
{
    if (d <= 0)
        return n_rb;
    int c = n_rb * f / d;
    if (c < 1)
        c = 1;
    if (c > n_rb)
        c = n_rb;
    const int p = rbg > 0 ? rbg : 1;
    const int r = p * ((c + p - 1) / p);
    return r < n_rb ? r : n_rb;
}

int
sched_ul_rb_share(int n_rb, int f, int u)
{
    if (u <= 0)
        return n_rb;
    int c = n_rb * f / u;
    if (c < 1)
        c = 1;
    if (c > n_rb)
        c = n_rb;
    return pusch_size_round_up(c);
}

static int
cell_n_cce(const LteCell *cell, int cfi, int sf)
{
    int n = cell->n_cce[cfi];
    if (cell->dl_mod)
        lte_dl_mod_get_n_cce(cell->dl_mod, &n, cfi, sf);
    return n > LTE_CCE_MAX ? LTE_CCE_MAX : n;
}

static inline int
mod_pos(int a, int m)
{
    const int r = a % m;
    return r < 0 ? r + m : r;
}

// DL filter of one candidate: 16 when it may be served, else a reason.
static int
sched_dl_filter(LteCell *cell, UeServCell *sc, int harq_tti)
{
    LteUeCtx *ue = sc->ue;
    if (cell->half_duplex_ue && ue->sched.hd_balance >= 3)
        return SCHED_R_HD;
    const SchedElem *e = &cell->sched_elem[sc->sched_elem_idx];
    // A HARQ-ACK subframe within 7 subframes from the start of a gap.
    for (const SchedGap &g : e->gap)
        if (g.offset >= 0 && g.period && mod_pos(harq_tti - g.offset, g.period) < 7)
            return SCHED_R_GAP;
    return SCHED_OK;
}

// Lowers an automatic CFI while the smaller control region still holds the
// CCEs in use plus 8 per served UE; the common DCIs already placed are
// placed again in the smaller map, or nothing changes.
static void
sched_cfi_reduce(LteCell *cell, int n_ul, int n_dl, int two_sf)
{
    LteCellTti *t = &cell->tti;
    LteDlSfNode *node = t->node;
    if (!node || cell->n_symb_cch_cfg > 0)
        return;
    const int sf = t->dl_tti % 10;
    const int old_cfi = node->desc.n_symb_cch;
    const int need = cell->da.used_cce + 8 * (n_ul * (two_sf ? 2 : 1) + n_dl);
    int cfi = old_cfi;
    while (cfi > t->cfi_min && cell_n_cce(cell, cfi - 1, sf) >= need)
        cfi--;
    if (cfi == old_cfi)
        return;
    LteDlAllocState saved = cell->da;
    cell->da.n_cce = cell_n_cce(cell, cfi, sf);
    cell->da.used_cce = 0;
    memset(cell->da.cce_map, 0, sizeof(cell->da.cce_map));
    for (int i = 0; i < t->dci_count; i++) {
        const int cce = pdcch_alloc_common(&cell->da, t->dci[i].log2_aggr);
        if (cce < 0) {
            cell->da = saved;
            return;
        }
        t->dci[i].cce_index = (uint8_t)cce;
    }
    node->desc.n_symb_cch = (uint8_t)cfi;
    cell->rb_params.cfi = cfi;
}

void
mbms_pmch_process(LteCell *cell, SchedTtiRecord *rec)
{
    const int s = cell->tti.dl_tti;
    const int sf = s % 10;
    const bool tdd = cell->is_tdd != 0;
    int k, h;
    bool ul_possible;
    if (tdd) {
        k = tdd_ul_grant_delay(cell->uldl_config, sf);
        h = tdd_harq_ack_delay(cell->uldl_config, sf);
        ul_possible = k >= 0 || cell->br_enabled;
    } else {
        k = h = cell->harq_delay > 0 ? cell->harq_delay : 4;
        ul_possible = true;
    }
    const int ul_sf = k >= 0 ? (s + k) % 10240 : s;

    bool dl_ok = true, ul_ok = ul_possible;
    const LteDlSfNode *node = cell->tti.node;
    if (node && node->desc.is_mbsfn) {
        // MBSFN subframe: no unicast DL.
        dl_ok = false;
    } else {
        if (tdd && (cell->sf_type[sf] == 1 || (cell->sf_type[sf] == 2 && cell->dwpts_len < 4)))
            dl_ok = false;
        if (cell->ul_demod_cfg.n_rb_ul == 6 && cell->prach_map[(s + h) % 20])
            dl_ok = false;
        if (cell->csc.enabled) {
            const int p = 10 << cell->csc.period_log2;
            if (s % p < 10 || (s + h) % p < 10) {
                dl_ok = ul_ok = false;
            } else if (k >= 0) {
                if (ul_sf % p < 10)
                    dl_ok = ul_ok = false;
                else if ((ul_sf + (tdd ? tdd_phich_delay(cell->uldl_config, ul_sf % 10) : 4)) % p <
                         10)
                    dl_ok = ul_ok = false;
            }
        }
    }
    if (k < 0 && !cell->br_enabled)
        ul_ok = false;

    rec->dl_allowed = dl_ok;
    rec->ul_allowed = ul_ok;
    rec->ul_delay = k;
    rec->ul_tti = ul_sf;
    rec->second_ul_pass = tdd && cell->uldl_config == 0 && k == 6;

    int cc[2];
    uint64_t edge[2];
    ue_build_sched_list(cell, dl_ok, ul_ok, k, &rec->dl_list, &rec->dl_count, &rec->ul_list,
                        &rec->ul_count, cc, edge);
    rec->dl_cc_count = cc[0];
    rec->ul_cc_count = cc[1];
    rec->dl_edge_mask = edge[0];
    rec->ul_edge_mask = edge[1];

    const int f = cell->cell_common.enb->sched_latency_for_prb_max > 0
                          ? cell->cell_common.enb->sched_latency_for_prb_max
                          : 50;
    rec->dl_rb_cap = sched_dl_rb_share(cell->dl_mod_cfg.n_rb_dl, cell->rb_map.rbg_size, f,
                                       rec->dl_count);
    rec->ul_rb_cap = sched_ul_rb_share(cell->ul_demod_cfg.n_rb_ul, f, rec->ul_count);

    // Filter: at most max(10, CCEs) UEs per direction.
    const int cfi = node ? node->desc.n_symb_cch : cell->n_symb_cch;
    int max_ues = cell->da.n_cce > 0 ? cell->da.n_cce : cell->n_cce[cfi];
    if (max_ues < 10)
        max_ues = 10;
    const int harq_tti = (s + h) % 10240;
    int i_dl = 0, i_ul = 0, n_dl = 0, n_ul = 0;
    while ((i_ul < rec->ul_count && n_ul < max_ues) || (i_dl < rec->dl_count && n_dl < max_ues)) {
        if (i_ul < rec->ul_count && n_ul < max_ues) {
            SchedCandidate *c = &rec->ul_list[i_ul++];
            ue_refresh_ul_need(c->sc->ue);
            const int r = ul_sched_check(cell, c->sc, ul_sf, 0);
            if (r == SCHED_OK) {
                c->sc->ue->sched.ul_cand = 1;
                n_ul++;
            } else {
                c->prio = 255;
                rec->ul_fail[r >= 0 && r < SCHED_REASON_COUNT ? r : SCHED_R_OTR]++;
            }
        }
        if (i_dl < rec->dl_count && n_dl < max_ues) {
            SchedCandidate *c = &rec->dl_list[i_dl++];
            const int r = sched_dl_filter(cell, c->sc, harq_tti);
            if (r == SCHED_OK) {
                c->sc->ue->sched.dl_cand = 1;
                n_dl++;
            } else {
                c->prio = 255;
                rec->dl_fail[r]++;
            }
        }
    }
    // Candidates beyond the limit are not served in this subframe.
    rec->dl_count = i_dl;
    rec->ul_count = i_ul;

    if (dl_ok && cell->tti.cfi_min > 0)
        sched_cfi_reduce(cell, n_ul, n_dl, rec->second_ul_pass);
}
