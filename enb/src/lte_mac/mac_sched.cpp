/// The LTE cell scheduler of a TTI: one walk over the sorted DL and UL
/// candidate lists that spends the TTI's RBs and CCEs, the PDCCH-order path,
/// the statistics of the TTI and the second UL pass of TDD configuration 0.
#include "enb/lte_mac/mac_sched.h"

#include "enb/engine/enb_stats.h"
#include "common/log.h"
#include "common/timer.h"
#include "enb/engine/subframe.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/br_dl.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/sps_dl.h"
#include "enb/lte_mac/ul_sched.h"
#include "l2/mac_pdu.h"
#include "libcutils/assert.h"

#include <math.h>
#include <string.h>

SchedDlUeFn *mac_sched_dl_ue_fn = dl_schedule_ue;
SchedUlUeFn *mac_sched_ul_ue_fn = ul_schedule_ues;

const char *const sched_reason_name[SCHED_REASON_COUNT] = {
        "otr", "ss", "cce", "an", "csi", "gap", "drx", "hrq",
        "rb",  "amb", "dat", "hd", "rep", "uts", "slc",
};

enum {
    PDCCH_ORDER_PRACH_CF_GIVEN = 3, ///< `pdcch_order_prach` "cf_given": dedicated preambles
};

// UL delay of each TDD configuration by DCI subframe (TS 36.213 Table 8-2).
static const int8_t tdd_ul_delay_table[7][10] = {
        {4, 6, -1, -1, -1, 4, 6, -1, -1, -1},    {-1, 6, -1, -1, 4, -1, 6, -1, -1, 4},
        {-1, -1, -1, 4, -1, -1, -1, -1, 4, -1},  {4, -1, -1, -1, -1, -1, -1, -1, 4, 4},
        {-1, -1, -1, -1, -1, -1, -1, -1, 4, 4},  {-1, -1, -1, -1, -1, -1, -1, -1, 4, -1},
        {7, 7, -1, -1, -1, 7, 7, -1, -1, 5},
};

int
tdd_ul_grant_delay(int uldl_config, int sf)
{
    if (uldl_config < 0 || uldl_config > 6 || sf < 0 || sf > 9)
        return -1;
    return tdd_ul_delay_table[uldl_config][sf];
}

int
mac_sched_iter_limit(int n_cce)
{
    return 3 * n_cce <= 39 ? 20 : 3 * n_cce / 2;
}

void
sched_stat_add(SchedStat *s, double v)
{
    if (s->count == 0 || v < s->min)
        s->min = v;
    if (s->count == 0 || v > s->max)
        s->max = v;
    s->sum += v;
    s->sum2 += v * v;
    s->count++;
}

static inline LteUeCtx *
sc_ue(const UeServCell *sc)
{
    return sc->ue;
}

static inline int
map_free(const uint64_t *m)
{
    return rb_count_free(m[0], m[1]);
}

static LteUlSubframeAlloc *
ul_sf_of(LteCell *cell, int tti)
{
    return &cell->ul_sf[((tti % LTE_UL_SF_RING) + LTE_UL_SF_RING) % LTE_UL_SF_RING];
}

/* ---- PDCCH order ---- */

static int
sched_pdcch_order(LteCell *cell, UeServCell *sc)
{
    LteUeCtx *ue = sc_ue(sc);
    PdcchUe pu = {};
    pu.y_k = ue->y_k;
    pu.state = ue->c.state;
    pu.n_serv_cells = ue->c.serv_cell_count;
    PdcchServCell ps = {};
    ps.dci_size_0_1a = sc->dci_size_0_1a;
    ps.dci_size_tm = sc->dci_size_0_1a;
    ps.tm = 1;
    ps.serv_cell_index = sc->serv_cell_index;
    // No channel quality is kept for a UE being ordered back: the most
    // robust level.
    ps.wb_cqi = 0;
    int l_log2 = 0, dci_size = 0;
    const int cce = pdcch_alloc_ue(cell, &l_log2, &dci_size, &pu, &ps, 0, DCI_FMT_1A);
    if (cce < 0)
        return SCHED_R_CCE;

    int preamble = 0;
    if (cell->pdcch_order_prach == PDCCH_ORDER_PRACH_CF_GIVEN && cell->ra_preambles)
        preamble = ra_preamble_alloc(ue, cell->ra_preambles);

    LteDciRecord *d = lte_cell_add_dci(&cell->tti);
    d->cce_index = (uint8_t)cce;
    d->log2_aggr = (uint8_t)l_log2;
    d->rnti = ue->c.rnti;
    d->power = (int32_t)lrintf(cell->pdcch_power * 1000.0f);
    d->dci_size = dci_size;
    d->format = LTE_DCI_FORMAT_1A;
    d->p.format = LTE_DCI_FORMAT_1A;
    d->p.tdd = cell->is_tdd ? 1 : 0;
    d->p.rb_assign = LTE_DCI_1A_ORDER_ASSIGN;
    d->p.preamble_index = (uint32_t)preamble;
    d->p.prach_mask = 0;
    d->ue_id = ue->c.enb_ue_id;
    d->tti = cell->tti.dl_tti;

    ue->c.stop_pending = 0;
    ue->pdcch_order_pending = 0;
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    if (ue->c.stop_timer.wheel)
        lte_timer_stop(&ue->c.stop_timer);
    return SCHED_OK;
}

/* ---- DL dispatch ---- */

static int
sched_dl_dispatch(LteCell *cell, UeServCell *sc, SchedTtiRecord *rec)
{
    LteUeCtx *ue = sc_ue(sc);
    SchedElem *e = &cell->sched_elem[sc->sched_elem_idx];
    const bool pcell = sc->serv_cell_index == 0;
    const int tti = cell->tti.dl_tti;

    // A bandwidth-reduced UE gets its whole DL turn on its own path.
    if (ue->br)
        return pdsch_alloc_br(cell, sc);
    if (ue->sched.dl_sps_state == 1 && rbs_select_lc(e->rbs, 0, 2) >= 0)
        ue->sched.dl_sps_state = 2;
    bool sps_occasion = false;
    if (e->dl_sps_offset >= 0 && e->dl_sps_interval &&
        tti % e->dl_sps_interval == e->dl_sps_offset) {
        sps_occasion = true;
        // SPS transmissions are made by the SPS path on the primary cell.
        if (pcell)
            return dl_schedule_ue_sps(cell, sc, e);
        if (ue->c.stop_pending || ue->pdcch_order_pending)
            return SCHED_R_SS;
    }
    if (!sps_occasion && (ue->c.stop_pending || ue->pdcch_order_pending))
        return pcell ? sched_pdcch_order(cell, sc) : SCHED_R_SS;
    if (e->dl_class == SCHED_DL_NORMAL && e->dl_sps_offset >= 0 &&
        rbs_select_lc(e->rbs, 0, 1) < 0)
        return SCHED_R_OTR;
    if (!mac_sched_dl_ue_fn)
        return SCHED_R_UTS;
    return mac_sched_dl_ue_fn(cell, sc, rec);
}

static inline void
hd_after_dl(LteUeCtx *ue)
{
    if (ue->sched.hd_balance <= 2)
        ue->sched.hd_balance++;
}

static inline void
hd_after_ul(LteUeCtx *ue)
{
    if (ue->sched.hd_balance >= -2)
        ue->sched.hd_balance--;
}

static int
sched_ul_one(LteCell *cell, UeServCell *sc, int ul_delay, int ul_rb_cap)
{
    if (!mac_sched_ul_ue_fn)
        return SCHED_R_UTS;
    return mac_sched_ul_ue_fn(cell, sc, ul_delay, ul_rb_cap);
}

/* ---- Statistics ---- */

static void
stats_add_dir(LteCell *cell, int dir, int rbs_used, int n_rb, int free_now, double gbr,
              int n_ok, int visited, const int32_t *fail)
{
    SchedStat *s = cell->sched.stat[dir];
    sched_stat_add(&s[SCHED_STAT_RBS], rbs_used);
    sched_stat_add(&s[SCHED_STAT_OCC], n_rb > 0 ? (double)(n_rb - free_now) / n_rb : 0);
    sched_stat_add(&s[SCHED_STAT_GBR], gbr);
    sched_stat_add(&s[SCHED_STAT_UES], n_ok);
    sched_stat_add(&s[SCHED_STAT_VISITED], visited);
    for (int r = 0; r < SCHED_REASON_COUNT; r++)
        sched_stat_add(&s[SCHED_STAT_FAIL + r], fail[r]);
    cell_stats_add_sched(&cell->cell_common, dir, rbs_used,
                         n_rb > 0 ? (double)(n_rb - free_now) / n_rb : 0, n_ok, visited, fail);
}

/* ---- Second UL pass (TDD configuration 0) ---- */

static void
sched_second_ul_pass(LteCell *cell, SchedTtiRecord *rec)
{
    memcpy(cell->ul_icic_mask_copy, cell->ul_icic_mask, sizeof(cell->ul_icic_mask));
    memcpy(cell->ul_icic_cc_mask_copy, cell->ul_icic_cc_mask, sizeof(cell->ul_icic_cc_mask));
    const int ul_tti = (cell->tti.dl_tti + 7) % 10240;
    LteUlSubframeAlloc *usf = ul_sf_of(cell, ul_tti);
    const int n_rb_ul = cell->ul_demod_cfg.n_rb_ul;
    const int free0 = map_free(usf->rb_map);

    SchedCandidate *dl = nullptr, *ul = nullptr;
    int nd = 0, nu = 0, cc[2];
    uint64_t edge[2];
    ue_build_sched_list(cell, false, true, 7, &dl, &nd, &ul, &nu, cc, edge);
    TVK_ASSERT(dl == nullptr && nd == 0);
    memset(rec->ul_fail, 0, sizeof(rec->ul_fail));
    const int limit = mac_sched_iter_limit(cell->da.n_cce);
    int visited = 0, refused = 0, n_ok = 0;
    for (int i = 0; i < nu; i++) {
        if (map_free(usf->rb_map) == 0) {
            rec->ul_fail[SCHED_R_RB]++;
            break;
        }
        if (cell->da.used_cce >= cell->da.n_cce) {
            rec->ul_fail[SCHED_R_CCE]++;
            break;
        }
        if (visited >= refused + limit)
            break;
        visited++;
        ue_refresh_ul_need(sc_ue(ul[i].sc));
        int r = ul_sched_check(cell, ul[i].sc, ul_tti, 1);
        if (r == SCHED_OK)
            r = sched_ul_one(cell, ul[i].sc, 7, rec->ul_rb_cap);
        if (r == SCHED_OK || r == SCHED_OK_FIXED) {
            n_ok++;
            cell->sched.ul_first = 0;
            hd_after_ul(sc_ue(ul[i].sc));
            if (r == SCHED_OK_FIXED)
                break;
        } else {
            rec->ul_fail[r < SCHED_REASON_COUNT ? r : SCHED_R_OTR]++;
            refused++;
        }
    }
    if (rec->ul_allowed)
        stats_add_dir(cell, 0, free0 - map_free(usf->rb_map), n_rb_ul, map_free(usf->rb_map),
                      cell->cell_common.gbr_ul_used, n_ok, visited, rec->ul_fail);
}

/* ---- The TTI ---- */

void
mac_scheduler_schedule(LteCell *cell, SchedTtiRecord *rec)
{
    LteDlAllocState *da = &cell->da;
    LteUlSubframeAlloc *usf = ul_sf_of(cell, rec->ul_tti);
    const int n_rb_dl = cell->dl_mod_cfg.n_rb_dl, n_rb_ul = cell->ul_demod_cfg.n_rb_ul;
    const int dl_free0 = map_free(da->rb_map), ul_free0 = map_free(usf->rb_map);
    const int limit = mac_sched_iter_limit(da->n_cce);
    int i_dl = 0, i_ul = 0, skipped = 0, n_dl_ok = 0, n_ul_ok = 0;
    bool dl_open = true, ul_open = true;

    for (;;) {
        if (ul_open && map_free(usf->rb_map) == 0)
            ul_open = false;
        if (dl_open && map_free(da->rb_map) == 0)
            dl_open = false;
        const bool ul_ok = ul_open && i_ul < rec->ul_count;
        const bool dl_ok = dl_open && i_dl < rec->dl_count;
        if (!ul_ok && !dl_ok)
            break;
        if (da->used_cce >= da->n_cce || i_dl + i_ul >= skipped + limit)
            break;
        const bool ul_turn = ul_ok && (!dl_ok || cell->sched.ul_first);
        if (ul_turn) {
            SchedCandidate *c = &rec->ul_list[i_ul++];
            LteUeCtx *ue = sc_ue(c->sc);
            if (c->prio == 255) {
                skipped++;
            } else {
                const int r = sched_ul_one(cell, c->sc, rec->ul_delay, rec->ul_rb_cap);
                if (r == SCHED_OK || r == SCHED_OK_FIXED) {
                    cell->sched.ul_first = 0;
                    hd_after_ul(ue);
                    n_ul_ok++;
                    if (r == SCHED_OK_FIXED)
                        ul_open = false;
                } else {
                    rec->ul_fail[r >= 0 && r < SCHED_REASON_COUNT ? r : SCHED_R_OTR]++;
                }
            }
            ue->sched.ul_cand = 0;
        } else {
            SchedCandidate *c = &rec->dl_list[i_dl++];
            LteUeCtx *ue = sc_ue(c->sc);
            if (c->prio == 255) {
                skipped++;
            } else {
                const int r = sched_dl_dispatch(cell, c->sc, rec);
                if (r == SCHED_OK || r == SCHED_OK_FIXED) {
                    cell->sched.ul_first = 1;
                    hd_after_dl(ue);
                    n_dl_ok++;
                    if (r == SCHED_OK_FIXED)
                        dl_open = false;
                } else {
                    rec->dl_fail[r >= 0 && r < SCHED_REASON_COUNT ? r : SCHED_R_OTR]++;
                }
            }
            ue->sched.dl_cand = 0;
        }
    }

    // The lists live in the cell's candidate buffers: nothing to free.
    rec->dl_list = rec->ul_list = nullptr;
    cell->sched.dl_sched_count = n_dl_ok;
    if (rec->ul_allowed)
        stats_add_dir(cell, 0, ul_free0 - map_free(usf->rb_map), n_rb_ul, map_free(usf->rb_map),
                      cell->cell_common.gbr_ul_used, n_ul_ok, i_ul, rec->ul_fail);
    if (rec->dl_allowed)
        stats_add_dir(cell, 1, dl_free0 - map_free(da->rb_map), n_rb_dl, map_free(da->rb_map),
                      cell->cell_common.gbr_dl_used, n_dl_ok, i_dl, rec->dl_fail);
    if (rec->second_ul_pass)
        sched_second_ul_pass(cell, rec);
    if (rec->dl_allowed && da->n_cce > 0)
        sched_stat_add(&cell->sched.pdcch_occ, (double)da->used_cce / da->n_cce);
    if (cell->sched.test_traffic)
        cell_fill_test_ue_dl_data(cell);
    cell_stats_add_tti_counts(&cell->cell_common);
    cell_print_sched_stats(&cell->cell_common);
}
