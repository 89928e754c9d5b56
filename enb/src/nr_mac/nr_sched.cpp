// The per-slot NR MAC scheduler of a cell (see the header): the slot's
// PDSCH slot and PUSCH targets, the candidate lists, the walk over them
// within the attempt budget, the MTCH of the MBS broadcast sessions, and
// the scheduler statistics.
#include "enb/nr_mac/nr_sched.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_dl_sync.h"
#include "enb/nr_mac/nr_dl_sched.h"
#include "enb/nr_mac/nr_mbs.h"
#include "enb/nr_mac/nr_ul_elig.h"
#include "enb/nr_mac/nr_ul_sched.h"
#include "enb/ntn/ntn_cell.h"
#include "l2/mac_pdu.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"

#include <math.h>
#include <string.h>

const char *const nr_sched_outcome_label[NR_SCHED_REASONS] = {
        "otr", "ss",  "cce", "an", "csi", "gap", "drx", "hrq",
        "rb",  "amb", "dat", "hd", "rep", "uts", "slc",
};

namespace
{

constexpr int kClassNone = 255;
constexpr int kUePrioBase = 256; // UEs after the MBS sessions in DL, and in UL
constexpr int kMaxTargets = 2 * NR_SLOT_PUSCH_MAX;

// Free PRBs of a bitmap (bit set: used) over its first @p words words.
int
count_free(const uint64_t *map, int words)
{
    int n = 0;
    for (int w = 0; w < words && w < NR_PRB_BITMAP_WORDS; w++)
        n += __builtin_popcountll(~map[w]);
    return n;
}

// Priority of the highest-priority logical channel of @p r with data, or
// kClassNone.
int
lc_class(Rbs *r)
{
    if (!r)
        return kClassNone;
    const int lcid = rbs_select_lc(r, 0, 0);
    if (lcid < 0)
        return kClassNone;
    for (Rb *rb = r->rb_list; rb; rb = rb->next)
        if (rb->lcid == lcid)
            return rb->lc_index < RB_LC_MAX ? r->lc_priority[rb->lc_index] : 254;
    return 254;
}

// A PUSCH target of the slot: the carrier's cell, k2 and the UL
// time-domain allocation index.
struct Target {
    NrCell *ul_cell;
    int k2;
    int tdra;
};

// What the slot offers: the PDSCH slot and the PUSCH targets.
struct SlotPlan {
    bool pdsch;
    int n_nul;
    int n_targets;
    Target t[kMaxTargets];
};

void
plan_slot(NrCell *cell, SlotPlan *p)
{
    memset(p, 0, sizeof(*p));
    const int n20 = 20 << cell->mu;
    // 1. Too few DL symbols: neither PDSCH nor PUSCH grants.
    if (nr_cell_slot_dl_symbols(cell, cell->cur_slot) < cell->pdsch.min_dl_symbs)
        return;
    // 2. The PDSCH slot and the targets of the cell's own UL.
    const int64_t pdsch_slot = cell->cur_slot + cell->pdsch.k0;
    p->pdsch = cell->harq.slot[nr_mod64(pdsch_slot, n20)].pdsch_tdra != NR_TDRA_NONE;
    const NrSlotTiming *st = &cell->harq.slot[nr_mod64(cell->cur_slot, n20)];
    for (int i = 0; i < st->n_pusch && i < NR_SLOT_PUSCH_MAX; i++)
        p->t[p->n_nul++] = {cell, st->pusch_k2[i], st->pusch_tdra[i]};
    // 4. A carrier shared with an LTE cell: the LTE cell does not yet
    // reserve subframes for itself, so the NR cell keeps every slot.
    // 5. A slot silenced around the donor's SSB: no PDSCH, no NUL grant.
    if (nr_cell_tx_window(cell, cell->cur_slot)) {
        p->pdsch = false;
        p->n_nul = 0;
    }
    p->n_targets = p->n_nul;
    // 3. The supplementary UL.
    NrCell *sul = cell->links.sul_cell;
    if (cell->sul_config.type == NR_SUL_SOURCE && sul) {
        const int d = cell->mu - sul->ul_mu;
        if (d > 0 && (cell->cur_slot & ((1 << d) - 1)) != 0)
            return;
        const int64_t s = nr_slot_convert(cell->cur_slot, cell->mu, sul->ul_mu);
        const NrSlotTiming *ss = &sul->harq.slot[nr_mod64(s, 20 << sul->ul_mu)];
        for (int i = 0; i < ss->n_pusch && i < NR_SLOT_PUSCH_MAX; i++)
            p->t[p->n_targets++] = {sul, ss->pusch_k2[i], ss->pusch_tdra[i]};
    }
}

// The UL slot a grant of this slot reaches on @p ul_cell with @p k2.
int64_t
target_slot(const NrCell *cell, const NrCell *ul_cell, int k2)
{
    int64_t k = k2;
    if (const NtnCell *ntn = ul_cell->cell_common.ntn)
        k += (int64_t)ntn->k_offset << ul_cell->ul_mu;
    const int64_t wrap = nr_cell_ul_wrap(ul_cell);
    int64_t s = nr_slot_convert(cell->cur_slot, cell->mu, ul_cell->ul_mu) + k;
    if (s >= wrap)
        s -= wrap;
    return s;
}

int mtch_beam(const NrCell *cell);

/* ---- Candidate lists ---- */

inline int
entry_kind(const NrSchedListEntry &e)
{
    return (int)(e.flags & NR_SCHED_CAND_KIND_MASK);
}

// The MBS broadcast sessions of the cell with data in front of the DL
// list: their class is that of the bearers of the slot's SSB beam (0 when
// only other beams have data), their metric round robin on the MTCH bytes
// sent.
void
add_mbs_candidates(NrCell *cell, NrSchedLists *l, int beam)
{
    ListHead *head = nr_cell_get_mbs_instances(cell);
    if (!head || !head->next)
        return;
    int idx = 0;
    NrMbsInstance *in;
    list_for_each_entry(in, head, cell_link)
    {
        const int i = idx++;
        bool any = false;
        for (int b = 0; b < in->beam_count; b++)
            any = any || in->beams[b].data_pending;
        if (!any)
            continue;
        int c = 0;
        if (beam >= 0 && beam < in->beam_count && in->beams[beam].data_pending) {
            c = lc_class(&in->beams[beam].rbs);
            if (c == kClassNone)
                c = 0;
        }
        TVK_ASSERT(l->n_dl < l->room);
        NrSchedListEntry *e = &l->dl[l->n_dl++];
        e->flags = (uint32_t)NR_SCHED_ELEM_MBS | (uint32_t)(i & 0xff) << NR_SCHED_CAND_MBS_SHIFT;
        e->prio_class = (uint16_t)c;
        e->metric = nr_sched_metric(NR_SCHED_METRIC_RR, &in->dl_rate, 0);
        e->ue = in;
    }
}

} // namespace

int
nr_sched_list_room(NrCell *cell)
{
    int n = cell->sched_elem_count;
    if (ListHead *mbs = nr_cell_get_mbs_instances(cell))
        if (mbs->next)
            for (ListHead *q = mbs->next; q != mbs; q = q->next)
                n++;
    return n;
}

void
nr_build_ue_sched_list(NrCell *cell, NrSchedLists *l, int pdsch, int ul)
{
    const int64_t slot = cell->cur_slot;
    const EnbCtx *enb = cell->cell_common.enb;
    const int metric = enb ? enb->sched_metric : NR_SCHED_METRIC_PF;
    l->n_dl = l->n_ul = l->n_hd = 0;
    if (pdsch)
        add_mbs_candidates(cell, l, mtch_beam(cell));
    for (int i = 0; i < cell->sched_elem_count; i++) {
        NrSchedElem *el = &cell->sched_elems[i];
        if (el->kind != NR_SCHED_ELEM_UE)
            continue;
        NrSchedListEntry *hd_entry = nullptr;
        int dl_prio = -1;
        // 7. DL.
        if (pdsch) {
            const int c = nr_sched_elem_dl_class(el, slot + cell->pdsch.k0);
            if (c != kClassNone) {
                NrSchedListEntry *e;
                if (el->half_duplex) {
                    e = hd_entry = &l->hd[l->n_hd++];
                    e->flags = (uint32_t)NR_SCHED_ELEM_UE | (uint32_t)NR_SCHED_CAND_HD_DL;
                } else {
                    e = &l->dl[l->n_dl++];
                    e->flags = NR_SCHED_ELEM_UE;
                }
                dl_prio = c + kUePrioBase;
                e->prio_class = (uint16_t)dl_prio;
                e->metric = nr_sched_metric(metric, el->dl_average, el->dl_efficiency);
                e->ue = el->owner;
            }
        }
        // 8. UL.
        if (!ul)
            continue;
        const int u = nr_sched_elem_ul_class(el, slot, el->ul_lookahead);
        if (u == kClassNone)
            continue;
        const int ul_prio = u + kUePrioBase;
        const float ul_metric = nr_sched_metric(metric, el->ul_average, el->ul_efficiency);
        if (!el->half_duplex) {
            NrSchedListEntry *e = &l->ul[l->n_ul++];
            e->flags = NR_SCHED_ELEM_UE;
            e->prio_class = (uint16_t)ul_prio;
            e->metric = ul_metric;
            e->ue = el->owner;
        } else if (hd_entry) {
            // The more urgent direction decides the half-duplex entry.
            if (ul_prio <= dl_prio) {
                hd_entry->prio_class = (uint16_t)ul_prio;
                hd_entry->metric = ul_metric;
            }
        } else {
            NrSchedListEntry *e = &l->hd[l->n_hd++];
            e->flags = NR_SCHED_ELEM_UE;
            e->prio_class = (uint16_t)ul_prio;
            e->metric = ul_metric;
            e->ue = el->owner;
        }
    }
    TVK_ASSERT(l->n_dl <= l->room && "dl_ue_count <= s->sched_elem_count");
    TVK_ASSERT(l->n_ul <= l->room && "ul_ue_count <= s->sched_elem_count");
    TVK_ASSERT(l->n_hd <= l->room && "hd_ue_count <= s->sched_elem_count");
    // 9. Sorted: class ascending, metric descending.
    if (l->n_dl > 1)
        nr_sched_list_sort(l->dl, l->dl, l->n_dl, l->scratch);
    if (l->n_ul > 1)
        nr_sched_list_sort(l->ul, l->ul, l->n_ul, l->scratch);
    if (l->n_hd > 1)
        nr_sched_list_sort(l->hd, l->hd, l->n_hd, l->scratch);
}

namespace
{

/* ---- MTCH ---- */

// The SSB beam (rank) of the current slot in the MTCH-SSB mapping window,
// -1 when the slot is outside it.
int
mtch_beam(const NrCell *cell)
{
    const NrCellSvc *svc = &cell->svc;
    if (!cell->mbs.enabled || !svc->mtch_window_map || svc->mtch_window_len <= 0)
        return -1;
    const int pos = (int)nr_mod64(cell->cur_slot, svc->mtch_window_len);
    const int rank = svc->mtch_window_map[2 * pos];
    return rank == NR_SLOT_NO_SSB || rank >= cell->nz_ssb_index_count ? -1 : rank;
}

// The MTCH attempt of one session: the slot must be an MTCH slot of the
// session's beam not yet taken, the session must have data there and the
// slot MTCH PRBs left. @p ineligible: a refusal of these tests.
int
mbs_step(NrCell *cell, NrMbsInstance *in, int beam, int rb_cap, bool *mtch_taken, bool *ineligible)
{
    *ineligible = true;
    if (beam < 0 || beam >= in->beam_count || *mtch_taken)
        return NR_SCHED_SS;
    NrMbsBeam *bm = &in->beams[beam];
    if (!bm->data_pending || rbs_select_lc(&bm->rbs, 1, 0) < 0)
        return NR_SCHED_DAT;
    const NrDlAllocSlot *e = nr_dl_alloc_slot(cell, cell->cur_slot);
    if (e->mtch_allowance == 0)
        return NR_SCHED_SLC;
    *ineligible = false;
    const int limit = rb_cap < e->mtch_allowance ? rb_cap : e->mtch_allowance;
    const int r = nr_dl_schedule_mbs_broadcast(cell, in, beam, limit);
    if (r == NR_SCHED_OK)
        *mtch_taken = true;
    return r;
}

/* ---- The walk ---- */

// A PDCCH with a grant for the UE in this slot: its DRX inactivity timer
// starts again.
void
note_grant(const NrCell *cell, NrUeServCell *sc)
{
    if (NrUeCtx *ue = sc->ue_state) {
        ue->drx_last_active = cell->cur_slot;
        ue->drx_active_seen = 1;
    }
}

enum Step {
    STEP_NONE,
    STEP_DL,
    STEP_UL,
    STEP_HD
};

// The next direction after @p last (the cell's last direction served).
Step
choose(int last, bool dl, bool ul, bool hd)
{
    switch (last) {
    case NR_SCHED_DIR_DL:
        return ul ? STEP_UL : hd ? STEP_HD : dl ? STEP_DL : STEP_NONE;
    case NR_SCHED_DIR_UL:
        return hd ? STEP_HD : dl ? STEP_DL : ul ? STEP_UL : STEP_NONE;
    default:
        return dl ? STEP_DL : ul ? STEP_UL : hd ? STEP_HD : STEP_NONE;
    }
}

inline void
count_outcome(int32_t *out, int r)
{
    out[r >= 0 && r < NR_SCHED_REASONS ? r : NR_SCHED_OTR]++;
}

// The DL figures of an iteration into the cell's collectors.
void
add_stats(NrCell *cell, const NrSchedIterStats *it)
{
    if (it->dl_offered) {
        CellCommon *cm = &cell->cell_common;
        cell_stats_add_sched(cm, 1, it->dl_rb_used,
                             cell->n_rb_dl ? (double)it->dl_rb_used / cell->n_rb_dl : 0.0,
                             it->dl_sched, it->dl_attempts, it->dl_outcome);
        if (CellStatsBlock *b = cell_stats_block(cm))
            b->dl_tx += (uint32_t)it->dl_sched;
    }
}

// The UL figures of an iteration into the collectors of the target carrier.
void
add_ul_stats(NrCell *ul_cell, const NrSchedIterStats *it)
{
    CellCommon *cm = &ul_cell->cell_common;
    cell_stats_add_sched(cm, 0, it->ul_rb_used,
                         ul_cell->n_rb_ul ? (double)it->ul_rb_used / ul_cell->n_rb_ul : 0.0,
                         it->ul_sched, it->ul_attempts, it->ul_outcome);
    if (CellStatsBlock *b = cell_stats_block(cm))
        b->ul_tx += (uint32_t)it->ul_sched;
}

} // namespace

/* ---- Classes and metric ---- */

int
nr_sched_elem_dl_class(const NrSchedElem *e, int64_t slot)
{
    for (const auto &g : e->gap)
        if (nr_slot_in_window(g, slot, 0))
            return kClassNone;
    switch (e->dl_state) {
    case 2:
        return 0;
    case 3:
        return 1;
    case 4:
        if (e->rbs && (e->rbs->uecri_pending || e->rbs->ccch.count > 0))
            return 0;
        break;
    case 5:
        if (e->rbs && e->rbs->ccch.count > 0)
            return 0;
        break;
    case 1:
        break;
    default: // 0 and unknown states
        return kClassNone;
    }
    return lc_class(e->rbs);
}

int
nr_sched_elem_ul_class(const NrSchedElem *e, int64_t slot, int lookahead)
{
    for (const auto &g : e->gap)
        if (nr_slot_in_window(g, slot, 0) ||
            (lookahead >= 0 && nr_slot_in_window(g, slot + lookahead, 1)))
            return kClassNone;
    if (e->ul_state == 0)
        return kClassNone;
    if (lookahead >= 0 && e->periodic.offset >= 0 && e->periodic.period &&
        nr_mod64(slot + lookahead, e->periodic.period) == e->periodic.offset)
        return 0;
    switch (e->ul_state) {
    case 2:
        return 0;
    case 3:
        return 1;
    default:
        return e->ul_req_prio;
    }
}

float
nr_sched_metric(int kind, RateAvg *avg, float eff)
{
    return sched_metric_value(kind, avg ? rate_avg_read(avg) : 0.0f, eff);
}

/* ---- Limits ---- */

int
nr_sched_attempt_budget(int p)
{
    return 3 * p > 39 ? 3 * p / 2 : 20;
}

int
nr_sched_ue_cap(int p)
{
    return 3 * p < 8 ? 1 : 3 * p / 8;
}

int
nr_sched_rb_cap(int n_rb, int n_expected, int latency_ms, int mu, int ue_cap, int tp)
{
    const int window = (latency_ms > 0 ? latency_ms : 1) << mu;
    int n = n_expected / window;
    if (n < 1)
        n = 1;
    if (n > ue_cap)
        n = ue_cap;
    if (n < 1)
        n = 1;
    int cap = (n_rb + n - 1) / n;
    if (tp && cap < n_rb && cap >= 1)
        cap = nr_tp_rb_floor(cap);
    if (cap <= 5)
        return 6;
    return cap < n_rb ? cap : n_rb;
}

float
nr_ue_get_link_efficiency(const NrUeCtx *ue, int ul)
{
    const NrUeServCell *pcell = ue && ue->n_serv_cells > 0 ? ue->serv_cells[0] : nullptr;
    if (!pcell)
        return 0;
    if (ul)
        return pcell->pusch_ul ? pcell->pusch_ul->ul_eff : 0;
    return pcell->dl_eff_avg_valid ? pcell->dl_eff_avg : pcell->dl_eff;
}

/* ---- The scheduler ---- */

void
nr_mac_scheduler(NrCell *cell)
{
    NrCellSched *cs = &cell->sched;
    const EnbCtx *enb = cell->cell_common.enb;
    const int latency =
            enb && enb->sched_latency_for_prb_max > 0 ? enb->sched_latency_for_prb_max : 50;
    cs->slots++;

    SlotPlan plan;
    plan_slot(cell, &plan);
    const int beam = plan.pdsch ? mtch_beam(cell) : -1;

    // The lists: one entry per element, and per MBS session in DL.
    NrSchedLists l = {};
    l.room = nr_sched_list_room(cell);
    NrSchedListEntry *blocks = nullptr;
    if (l.room > 0 && (plan.pdsch || plan.n_targets > 0)) {
        blocks = static_cast<NrSchedListEntry *>(
                dsu_stack_malloc(sizeof(NrSchedListEntry) * 4 * (size_t)l.room));
        TVK_ASSERT(blocks);
        l.dl = blocks;
        l.ul = blocks + l.room;
        l.hd = blocks + 2 * l.room;
        l.scratch = blocks + 3 * l.room;
        nr_build_ue_sched_list(cell, &l, plan.pdsch, plan.n_targets > 0);
    }

    // 10, 11. Attempt budget and UE-count cap.
    const int p = cell->pdcch_per_slot_max;
    const int budget = nr_sched_attempt_budget(p);
    const int ue_cap = nr_sched_ue_cap(p);

    const int n_iter = plan.n_targets > 0 ? plan.n_targets : 1;
    TVK_ASSERT(plan.n_targets > 0 || l.n_ul == 0);
    const int64_t pdsch_slot = nr_mod64(cell->cur_slot + cell->pdsch.k0, nr_cell_dl_wrap(cell));
    bool mtch_taken = false;
    for (int m = 0; m < n_iter && blocks; m++) {
        NrSchedIterStats it = {};
        // 13.1 The target.
        const Target *tg = plan.n_targets > 0 ? &plan.t[m] : nullptr;
        if (tg && m >= plan.n_nul)
            TVK_ASSERT(tg->ul_cell && "sul_s");
        NrCell *uc = tg ? tg->ul_cell : cell;
        const int k2 = tg ? tg->k2 : 0;
        NrUlAllocSlot *ue_map = tg ? nr_ul_alloc_slot(uc, target_slot(cell, uc, k2)) : nullptr;
        const bool dl_offered = m == 0 && plan.pdsch;
        NrDlAllocSlot *de = nr_dl_alloc_slot(cell, pdsch_slot);

        // 13.2 Free PRBs and RB caps.
        const int dl_free0 = dl_offered ? count_free(de->prb, cell->dl_prb_words) : 0;
        const int ul_free0 = ue_map ? count_free(ue_map->prb, uc->ul_prb_words) : 0;
        const int hd_dl = (int)lrintf(cs->hd_dl_share * (float)l.n_hd);
        const int hd_ul = (int)lrintf(cs->hd_ul_share * (float)l.n_hd);
        it.dl_rb_cap = nr_sched_rb_cap(cell->n_rb_dl, hd_dl + l.n_dl, latency, cell->mu, ue_cap, 0);
        it.ul_rb_cap = nr_sched_rb_cap(uc->n_rb_ul, hd_ul + l.n_ul, latency, uc->ul_mu, ue_cap,
                                       uc->ul_bwp_count > 0 && uc->ul_bwp[0].tf_precoding);

        // 13.3 The walk.
        int di = 0, ui = 0, hi = 0, ineligible = 0;
        bool dl_done = false, ul_done = false, hd_done = false;
        for (;;) {
            bool ul_av = false, dl_av = false, hd_pend = false;
            if (!ul_done && ui < l.n_ul && ue_map && k2 != 0) {
                if (count_free(ue_map->prb, uc->ul_prb_words) == 0)
                    ul_done = true;
                else
                    ul_av = true;
            }
            if (dl_offered && !dl_done && di < l.n_dl) {
                if (count_free(de->prb, cell->dl_prb_words) == 0)
                    dl_done = true;
                else
                    dl_av = true;
            }
            if (dl_done && ul_done)
                hd_done = true;
            hd_pend = !hd_done && hi < l.n_hd;
            if ((!dl_av && !ul_av && !hd_pend) || di + ui + hi >= ineligible + budget)
                break;
            switch (choose(cs->last_dir, dl_av, ul_av, hd_pend)) {
            case STEP_DL: {
                // 13.4
                const NrSchedListEntry &e = l.dl[di++];
                int r;
                if (entry_kind(e) == NR_SCHED_ELEM_MBS) {
                    bool inel;
                    r = mbs_step(cell, static_cast<NrMbsInstance *>(e.ue), beam, it.dl_rb_cap,
                                 &mtch_taken, &inel);
                    if (inel) {
                        ineligible++;
                        count_outcome(it.dl_outcome, r);
                        break;
                    }
                } else {
                    NrUeServCell *sc = static_cast<NrUeServCell *>(e.ue);
                    r = nr_dl_can_sched_ue(cell, sc);
                    if (r != NR_SCHED_OK) {
                        ineligible++;
                        count_outcome(it.dl_outcome, r);
                        break;
                    }
                    r = nr_dl_schedule_ue(cell, sc, it.dl_rb_cap);
                }
                if (r == NR_SCHED_OK || r == NR_SCHED_OK_FULL) {
                    if (entry_kind(e) == NR_SCHED_ELEM_UE)
                        note_grant(cell, static_cast<NrUeServCell *>(e.ue));
                    it.dl_sched++;
                    cs->last_dir = NR_SCHED_DIR_DL;
                    if (r == NR_SCHED_OK_FULL)
                        dl_done = true;
                } else {
                    count_outcome(it.dl_outcome, r);
                }
                break;
            }
            case STEP_UL: {
                // 13.5
                NrUeServCell *sc = static_cast<NrUeServCell *>(l.ul[ui++].ue);
                // The UE's pending UL bytes are kept current by its UL
                // requests and buffer reports as they arrive.
                int r = nr_ul_can_sched_ue(cell, uc, sc, k2);
                if (r != NR_SCHED_OK) {
                    ineligible++;
                    count_outcome(it.ul_outcome, r);
                    break;
                }
                r = nr_ul_schedule_ue(cell, sc, uc, tg->tdra, it.ul_rb_cap);
                if (r == NR_SCHED_OK || r == NR_SCHED_OK_FULL) {
                    note_grant(cell, sc);
                    it.ul_sched++;
                    cs->last_dir = NR_SCHED_DIR_UL;
                    if (r == NR_SCHED_OK_FULL)
                        ul_done = true;
                } else {
                    count_outcome(it.ul_outcome, r);
                }
                break;
            }
            case STEP_HD:
                // 13.6 Half-duplex UEs get no slot pattern yet (their
                // scheduler is not part of this build): the attempt is
                // refused in both directions and costs no budget.
                hi++;
                ineligible++;
                count_outcome(it.dl_outcome, NR_SCHED_OTR);
                count_outcome(it.ul_outcome, NR_SCHED_OTR);
                break;
            case STEP_NONE:
                break;
            }
        }

        // 14. Statistics of the iteration.
        it.dl_offered = dl_offered;
        it.ul_target = tg != nullptr;
        it.dl_attempts = di + hi;
        it.ul_attempts = ui + hi;
        it.dl_rb_used = dl_offered ? dl_free0 - count_free(de->prb, cell->dl_prb_words) : 0;
        it.ul_rb_used = ue_map ? ul_free0 - count_free(ue_map->prb, uc->ul_prb_words) : 0;
        if (it.ul_target)
            add_ul_stats(uc, &it);
        add_stats(cell, &it);
        if (it.ul_target || it.dl_offered)
            cs->iterations++;
        cs->last = it;
    }
    if (blocks)
        dsu_stack_free(blocks);

    // 15. Test-mode UEs of NR cells have no DL traffic generator yet. The
    // scheduler log at the first slot of every sched_log_period_frames
    // frames.
    const int spf = cell->slots_per_frame > 0 ? cell->slots_per_frame : 10 << cell->mu;
    const int period = cell->sched_log_period_frames > 0 ? cell->sched_log_period_frames : 32;
    if (cell->cur_slot % spf == 0 && (cell->cur_slot / spf) % period == 0)
        cell_print_sched_stats(&cell->cell_common);
}
