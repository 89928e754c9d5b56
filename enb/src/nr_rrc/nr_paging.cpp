// Paging records of an NR cell: paging frame, occasion and cycle of a UE,
// the duplicate rule and the per-frame load counters (see the header).
#include "enb/nr_rrc/nr_paging.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_inactive.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "network/s1ap.h"

static_assert(sizeof(((NrCell *)nullptr)->paging_lists) / sizeof(ListHead) == NR_PAGING_LISTS,
              "one record list per PF mod 32");

namespace
{

// Where a UE's paging falls in the cell (TS 38.304 7.1).
struct PagingPos {
    int d;  ///< log2 of the cycle T used
    int pf; ///< (SFN + PF_offset) mod T of its paging frames
    int i_s;
    int subgroup; ///< PEI subgroup of UE_ID based grouping
};

// PF, i_s and the PEI subgroup of @p ue_id for a cycle of 2^@p d frames.
// The cell's paging frames keep their spacing T0 / N0 whatever the cycle:
// N = 2^(n + d - c) frames of a cycle page.
PagingPos
paging_pos(const NrPagingCfg *p, int ue_id, int d)
{
    const int c = p->log2_t, n = p->log2_n;
    int log2_n = n + d - c;
    if (log2_n < 0)
        log2_n = 0;
    PagingPos r;
    r.d = d;
    const int N = 1 << log2_n;
    r.pf = ((ue_id % N) << (c - n)) & ((1 << d) - 1);
    r.i_s = (ue_id >> log2_n) & ((1 << p->log2_ns) - 1);
    r.subgroup = (ue_id >> (log2_n + p->log2_ns)) & ((1 << p->pei_subgroups) - 1);
    return r;
}

// Lists and load counters, on the first record of the cell. @return 0, or
// -1 when the cell does not page or without memory.
int
paging_ready(NrCell *cell)
{
    if (!cell->sa || cell->paging.log2_t < 5 || cell->paging.log2_t > 10)
        return -1;
    if (!cell->paging_ready) {
        for (ListHead &h : cell->paging_lists)
            init_list_head(&h);
        cell->paging_ready = 1;
    }
    if (!cell->paging_load) {
        const size_t frames = (size_t)cell->paging.pf_mask + 1;
        cell->paging_load = static_cast<uint16_t *>(
                tvk_mallocz(sizeof(uint16_t) * frames * NR_PAGING_LOAD_SLOTS));
        if (!cell->paging_load)
            return -1;
    }
    return 0;
}

// The counter slot of @p r in its current stage: its PEI group while the
// early indication waits, else its PO.
int
load_slot(const NrCell *cell, const NrPagingRecord *r, int stage)
{
    return stage == NR_PAGING_STAGE_PEI ? r->i_s >> cell->paging.pei_po_per_pei : r->i_s;
}

// Adds @p delta to counter @p k of every frame PF, PF + T, ... of the window.
void
load_add(NrCell *cell, const NrPagingRecord *r, int k, int delta)
{
    const int w = cell->paging.pf_mask;
    if (!cell->paging_load || r->pf > w || k < 0 || k >= NR_PAGING_LOAD_SLOTS)
        return;
    for (int f = r->pf; f <= w; f += 1 << r->log2_t) {
        uint16_t *v = &cell->paging_load[f * NR_PAGING_LOAD_SLOTS + k];
        // A counter never wraps: a miscount would page empty occasions for
        // ever, or skip due ones.
        if (delta > 0 && *v < UINT16_MAX)
            (*v)++;
        else if (delta < 0 && *v > 0)
            (*v)--;
    }
}

// A new record in list PF mod 32 with its counters raised.
NrPagingRecord *
record_new(NrCell *cell, const PagingPos &pos, int ue_id, uint64_t identity, int access)
{
    NrPagingRecord *r = static_cast<NrPagingRecord *>(tvk_mallocz(sizeof(NrPagingRecord)));
    if (!r)
        return nullptr;
    r->ue_id = ue_id;
    r->identity = identity;
    r->pf = (uint16_t)pos.pf;
    r->log2_t = (uint8_t)pos.d;
    r->i_s = (uint8_t)pos.i_s;
    r->access = (uint8_t)access;
    r->pei_used = cell->paging.pei_frame_offset >= 0;
    r->pei_subgroup = r->pei_used ? (uint8_t)pos.subgroup : 0;
    r->stage = r->pei_used ? NR_PAGING_STAGE_PEI : NR_PAGING_STAGE_PAGE;
    init_list_head(&r->send_link);
    list_add_tail(&r->link, &cell->paging_lists[pos.pf % NR_PAGING_LISTS]);
    load_add(cell, r, load_slot(cell, r, r->stage), 1);
    return r;
}

// Floor of log2 of a non-zero value.
int
log2_floor(uint32_t v)
{
    int k = 0;
    while (v > 1) {
        v >>= 1;
        k++;
    }
    return k;
}

} // namespace

NrPagingRecord *
nr_paging_add_ue(NrCell *cell, uint64_t s_tmsi, const PagingEdrx *edrx, int ue_cycle_log2,
                 int access)
{
    if (paging_ready(cell) < 0)
        return nullptr;
    const NrPagingCfg *p = &cell->paging;
    const int c = p->log2_t;
    const uint32_t tmsi = (uint32_t)s_tmsi;
    const uint32_t cycle = edrx ? edrx->cycle : 0;
    // 1. Cycle and UE_ID: a UE-specific eDRX cycle up to 1024 frames is the
    // paging cycle itself; otherwise the shorter of the cell's and the UE's.
    int d, ue_id;
    if (cycle >= 1 && cycle <= 1024) {
        d = log2_floor(cycle & (0u - cycle)); // its trailing zeros
        ue_id = (int)(tmsi % 4096);
    } else {
        d = ue_cycle_log2 >= 0 && ue_cycle_log2 < c ? ue_cycle_log2 : c;
        ue_id = (int)(tmsi % (cycle ? 4096u : 1024u));
    }
    // 2. Paging frame and occasion.
    const PagingPos pos = paging_pos(p, ue_id, d);
    // 3. The same UE with the same access already queued.
    const uint64_t id = s_tmsi & ((UINT64_C(1) << 48) - 1);
    NrPagingRecord *r;
    list_for_each_entry(r, &cell->paging_lists[pos.pf % NR_PAGING_LISTS], link)
    {
        if (r->ue_id == NR_PAGING_CN && r->identity == id && r->access == (uint8_t)access)
            return r;
    }
    // 4, 5.
    r = record_new(cell, pos, NR_PAGING_CN, id, access);
    if (r && cycle) {
        r->edrx_cycle = cycle;
        r->edrx_start = edrx->start;
        r->edrx_end = edrx->end;
    }
    return r;
}

int
nr_paging_add_ran_ue(NrCell *cell, int ue_id_value, int ran_cycle_log2, uint64_t i_rnti)
{
    if (paging_ready(cell) < 0 || ue_id_value < 0)
        return -1;
    const NrPagingCfg *p = &cell->paging;
    const int d = ran_cycle_log2 >= 0 && ran_cycle_log2 < p->log2_t ? ran_cycle_log2 : p->log2_t;
    const int ue_id = ue_id_value % 1024;
    const PagingPos pos = paging_pos(p, ue_id, d);
    const uint64_t id = i_rnti & ((UINT64_C(1) << 40) - 1);
    NrPagingRecord *r;
    list_for_each_entry(r, &cell->paging_lists[pos.pf % NR_PAGING_LISTS], link)
    {
        if (r->ue_id == ue_id && r->identity == id)
            return d;
    }
    // Its load counts in its PEI group while the early indication waits, as
    // for core-network paging: the release moves it to the PO.
    return record_new(cell, pos, ue_id, id, 0) ? d : -1;
}

void
nr_paging_record_done(NrCell *cell, NrPagingRecord *r)
{
    // Out of the slot's send list: it does not take part in the slot's
    // other beams.
    if (r->send_link.next)
        list_del_init(&r->send_link);
    if (r->stage == NR_PAGING_STAGE_PEI) {
        load_add(cell, r, load_slot(cell, r, NR_PAGING_STAGE_PEI), -1);
        load_add(cell, r, load_slot(cell, r, NR_PAGING_STAGE_PAGE), 1);
        r->stage = NR_PAGING_STAGE_PAGE;
        r->served = 0;
        return;
    }
    list_del(&r->link);
    load_add(cell, r, load_slot(cell, r, NR_PAGING_STAGE_PAGE), -1);
    tvk_free(r);
}

int
nr_paging_load(const NrCell *cell, int frame, int k)
{
    if (!cell->paging_load || frame < 0 || frame > cell->paging.pf_mask || k < 0 ||
        k >= NR_PAGING_LOAD_SLOTS)
        return 0;
    return cell->paging_load[frame * NR_PAGING_LOAD_SLOTS + k];
}

void
nr_paging_free(NrCell *cell)
{
    if (cell->paging_ready) {
        for (ListHead &h : cell->paging_lists) {
            NrPagingRecord *r, *n;
            list_for_each_entry_safe(r, n, &h, link)
            {
                list_del(&r->link);
                tvk_free(r);
            }
        }
        cell->paging_ready = 0;
    }
    tvk_free(cell->paging_load);
    cell->paging_load = nullptr;
}

int
nr_cell_has_band(const NrCell *cell, int band)
{
    for (int i = 0; i < cell->band_count && i < NR_CELL_MAX_BANDS; i++)
        if (cell->bands[i] == band)
            return 1;
    return 0;
}

int
nr_cell_is_sa(const NrCell *cell)
{
    return cell->sa != 0;
}

/* ---- RAN paging ---- */

void
enb_add_paging_ran_ue_nr(NrUeCtx *ue, int retry)
{
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    TVK_ASSERT(ri);
    // Paging already runs: the next repetition comes by its timer.
    if (!retry && lte_timer_is_active(&ri->ran_paging_sup_timer))
        return;
    // Every cell of the base station that keeps RRC-inactive UEs pages the
    // I-RNTI; the shortest cycle used paces the repetitions.
    EnbCtx *enb = ue->c.enb;
    int d = -1;
    for (ListHead *p = enb->nr_cell_list.next; p && p != &enb->nr_cell_list; p = p->next) {
        NrCell *cell = list_entry(p, NrCell, cell_common.kind_link);
        if (!cell->rrc_inactive.present)
            continue;
        const int used = nr_paging_add_ran_ue(cell, ri->ue_id_value, ri->ran_paging_cycle_idx + 5,
                                              ri->i_rnti);
        if (used >= 0 && (d < 0 || used < d))
            d = used;
    }
    if (retry)
        ri->ran_paging_retx++;
    else
        ri->ran_paging_retx = 0;
    if (d >= 0)
        lte_timer_start(&ri->ran_paging_timer, enb->tti + (10 << d) - 10);
    if (!retry)
        lte_timer_start(&ri->ran_paging_sup_timer, enb->tti + ri->supervision_ms);
}
