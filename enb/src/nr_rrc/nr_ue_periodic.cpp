// Periodic resources of an NR UE (see the header): measurement gap, DRX
// offset, SR, SRS, periodic CSI and search-space offsets, their UL schedule
// marks, the per-slot periodic CSI query and the release.
#include "enb/nr_rrc/nr_ue_periodic.h"

#include "common/cevent.h"
#include "common/log.h"
#include "common/rnd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_mac/nr_dci_size.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_rrc/nr_csi_build.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_srs.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"

#include <algorithm>
#include <string.h>

namespace
{

// C++ % keeps the sign of the dividend, so a negative remainder is lifted by m: -3 with m 40 gives
// 37. m must be positive.
int
pmod(int64_t a, int m)
{
    const int64_t r = a % m;
    return (int)(r < 0 ? r + m : r);
}

// Marks @p count slots from @p offset every @p period across @p mask.
void
mark(uint8_t *mask, int len, int offset, int period, int count)
{
    // The argument order changes here: the helper takes offset and period before the table length.
    periodic_table_mark_used(mask, offset, period, len, count, nullptr);
}

// place_gaps writes offset -1 and period 0 for an absent gap, and either one counts as none. Entry
// 1 is not looked at, so it does not restrict the placements that ask here.
bool
has_gap(const NrUeCtx *ue)
{
    return ue->meas_gap[0].offset >= 0 && ue->meas_gap[0].period > 0;
}

// Entry 0 of serv_cells is taken as the PCell; a UE without serving cells yields null, which
// callers must handle.
NrUeServCell *
pcell_of(NrUeCtx *ue)
{
    return ue->n_serv_cells > 0 ? ue->serv_cells[0] : nullptr;
}

// The cell of the PCell's PUCCH carrier.
NrCell *
pucch_cell(NrUeServCell *sc)
{
    // Without a PUCCH carrier, or with one that has no cell, the serving cell itself is used.
    return sc->pucch_ul && sc->pucch_ul->cell ? sc->pucch_ul->cell : sc->cell;
}

// The failure of a placement step: logged for the UE and counted in the
// cell's counters and every set above them.
int
alloc_failure(NrUeCtx *ue, NrCell *cell, const char *text)
{
    ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "%s\n", text);
    for (CEventCounters *c = &cell->cell_common.counters; c; c = c->next)
        cevent_inc(c, CEV_UE_RESOURCES_ALLOCATION_FAILURE);
    // The constant result lets a failing step log, count and return in one statement.
    return -1;
}

/* ---- Measurement gap ---- */

// Slot @p s (modulo @p period) lies in [off, off + len) modulo @p period.
bool
in_window(int s, int off, int len, int period)
{
    // The distance from the window start is taken modulo the period, so a window may wrap: with
    // off 38, len 4 and period 40, slot 1 is at distance 3 and lies inside, slot 2 is at distance
    // 4 and does not.
    return pmod(s - off, period) < len;
}

// The window (in slots from each half frame) the E-UTRA neighbours need
// inside the gap; @return its length, 0 when there is none.
int
eutra_window(const NrCell *cell, int *start)
{
    const int bits = cell->eutra_duplex_bits;
    const int k = __builtin_popcount((unsigned)bits);
    const int mu = cell->mu;
    *start = 0;
    // No bits set means that no window is needed, and the caller then skips its check on length 0.
    if (!bits)
        return 0;
    if (mu == 0) {
        *start = 4;
        return (bits & 0x20) ? 4 : 3;
    }
    // t is half a subframe in slots, which needs mu of at least 1; mu 0 has returned above, so the
    // shift count cannot go negative.
    const int t = 1 << (mu - 1);
    // With mu 1 and only bit 0x80 set, t is 1, the start is 10 - 1 = 9 and the length is (1 + 2) *
    // 1 = 3. The window thus runs past its half frame of 10 slots, so callers must wrap it.
    if (!cell->fr2) {
        *start = (bits & 0x80) ? (5 << mu) - t : 0;
        return (k + 2) * t;
    }
    // q is a quarter subframe in slots, 0 below mu 2. With mu 3 and one bit other than 0x80, t is
    // 4 and q is 2: the window starts at slot 2 and is 8 slots long.
    const int q = mu >= 2 ? 1 << (mu - 2) : 0;
    *start = (bits & 0x80) ? (5 << mu) - q : t - q;
    return (k + 1) * t;
}

// Whether a gap at @p off meets the cell's conditions.
bool
gap_candidate_ok(const NrCell *cell, int off, int period, int len)
{
    const int mu = cell->mu;
    // From mu 2 on, the gap may start only at the beginning, the half or the three-quarter point
    // of a subframe: slots 0, 2 and 3 of 4 for mu 2, slots 0, 4 and 6 of 8 for mu 3.
    if (mu > 1) {
        const int p = off & ((1 << mu) - 1);
        if (p != 0 && p != 1 << (mu - 1) && p != 3 << (mu - 2))
            return false;
    }
    // The SSB measurement window of the neighbours lies in the gap.
    const NrSmtc *smtc = &cell->ncell_smtc;
    if (smtc->present) {
        // Period, offset and duration are brought from subframes to slots. The window is taken one
        // subframe longer than the configured duration, as in the length check of place_own_gap.
        const int g = nr_smtc_period_sf[smtc->period] << mu;
        const int w0 = smtc->offset << mu, wl = (smtc->duration + 1) << mu;
        // Each slot of the window must meet the gap, so one miss rejects the candidate. The CSI-RS
        // loop below uses the same test the other way round, where a hit rejects it.
        for (int k = 0; k < wl; k++)
            if (!sr_offset_compatible((w0 + k) % g, g, off, period, len))
                return false;
    }
    // No periodic NZP CSI-RS occasion falls into it.
    for (int i = 0; i < cell->csi.n_nzp; i++) {
        const NrNzpCsiRs *z = &cell->csi.nzp[i];
        if (z->periodic && z->period > 0 &&
            sr_offset_compatible(z->offset, z->period, off, period, len))
            return false;
    }
    // The E-UTRA neighbours' window of at least one half frame lies in it.
    int ws;
    const int wl = eutra_window(cell, &ws);
    if (wl > 0) {
        // Half frames are tried across one gap period, and one whose whole window is covered is
        // enough. With mu 1 and an 80-slot period, h runs over 0, 10, up to 70. in_window wraps
        // both the gap and a window that passes the end of the period.
        const int half = 5 << mu;
        bool found = false;
        for (int h = 0; h < period && !found; h += half) {
            bool all = true;
            for (int j = 0; j < wl && all; j++)
                all = in_window(h + ws + j, off, len, period);
            found = all;
        }
        if (!found)
            return false;
    }
    return true;
}

// Gap entry 0 of a UE of its own (not a secondary cell group).
void
place_own_gap(NrUeCtx *ue, NrCell *cell)
{
    const NrMeasGap *g = &cell->meas.gap;
    // Without a configured pattern the entry stays as place_gaps cleared it, which has_gap reads
    // as no gap.
    if (g->pattern_id < 0 || g->mgrp_slots <= 0)
        return;
    auto &e = ue->meas_gap[0];
    const int period = g->mgrp_slots, len = g->mgl_slots;
    e.period = (uint16_t)period;
    e.length = (uint8_t)len;
    e.pattern_id = (uint8_t)g->pattern_id;
    // A forced offset is in subframes and is taken without checking the candidate conditions: 45
    // with mu 1 and an 80-slot period gives 90 % 80 = 10. The cell's rotation does not move.
    if (cell->ue_opts.forced_meas_gap_offset >= 0) {
        e.offset = (int16_t)((cell->ue_opts.forced_meas_gap_offset << cell->mu) % period);
        return;
    }
    static const char kNoGap[] = "could not find a gap matching NZP-CSI-RS, SSB-MTC configuration "
                                 "and/or EUTRA neighbour cells";
    // The search begins where the previous UE's ended plus one step, which spreads the gaps of
    // successive UEs over the period.
    const int start = pmod(cell->meas_gap_rot, period);
    int off = start;
    const int len_ms = len >> cell->mu;
    // A gap shorter than the SSB window plus one subframe can hold it at no offset, so the search
    // is skipped and the rotation's offset is kept.
    if (cell->ncell_smtc.present && len_ms < cell->ncell_smtc.duration + 1) {
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "%s\n", kNoGap);
    } else {
        int tries = 0;
        while (tries < period && !gap_candidate_ok(cell, off, period, len)) {
            off = (off + NR_GAP_SEARCH_STEP) % period;
            tries++;
        }
        // Finding no match is not fatal: the error is logged and the UE still gets a gap, at the
        // offset where the search began. This step therefore has no failure result.
        if (tries == period) {
            ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "%s\n", kNoGap);
            off = start;
        }
    }
    e.offset = (int16_t)off;
    cell->meas_gap_rot = (off + NR_GAP_SEARCH_STEP) % period;
}

// Step 1: the UE's gap entries.
void
place_gaps(NrUeCtx *ue, NrCell *cell)
{
    // Both entries are cleared first, since the branches below fill just those that apply and a
    // repeated placement must not keep old values.
    for (auto &e : ue->meas_gap) {
        e.offset = -1;
        e.period = 0;
        e.length = 0;
        e.pattern_id = 0;
    }
    UECommon *m = ue->other_cg_ue;
    if (ue->mrdc_type == MRDC_TYPE_SCG && m && m->type == UE_TYPE_NR) {
        // A secondary cell group keeps its master's gaps, in its own slots.
        const NrUeCtx *mu = nr_ue(m);
        // A master without a cell is taken to have this cell's numerology, which leaves its values
        // unscaled.
        const int mu_m = mu->cell ? mu->cell->mu : cell->mu;
        for (int i = 0; i < 2; i++) {
            const auto &s = mu->meas_gap[i];
            auto &d = ue->meas_gap[i];
            if (s.offset < 0)
                continue;
            // The left shift comes before the right one to lose as little as possible: a master
            // offset of 20 at mu 0 becomes 40 at mu 1, while 41 at mu 1 becomes 20 at mu 0,
            // rounded down.
            d.offset = (int16_t)((s.offset << cell->mu) >> mu_m);
            d.period = (uint16_t)((s.period << cell->mu) >> mu_m);
            d.length = (uint8_t)((s.length << cell->mu) >> mu_m);
            d.pattern_id = s.pattern_id;
        }
    } else if (ue->mrdc_type == MRDC_TYPE_SCG && m && m->type == UE_TYPE_LTE) {
        // An LTE master's gaps are in subframes (6 ms long): its measurement
        // gap in entry 0, its positioning gap, while the UE measures, in
        // entry 1.
        const LteUeCtx *l = lte_ue(m);
        // Subframes become slots by the shift: offset 12 at mu 1 gives slot 24 and a length of 12
        // slots. pattern_id stays 0 in this branch.
        if (l->res.gap_offset != MEAS_GAP_NONE && l->res.gap_period > 0) {
            auto &d = ue->meas_gap[0];
            d.offset = (int16_t)(l->res.gap_offset << cell->mu);
            d.period = (uint16_t)(l->res.gap_period << cell->mu);
            d.length = (uint8_t)(6 << cell->mu);
        }
        if (m->feature[1].current != 0 && l->sched.gap_period[1] > 0 &&
            l->sched.gap_offset[1] >= 0) {
            auto &d = ue->meas_gap[1];
            d.offset = (int16_t)(l->sched.gap_offset[1] << cell->mu);
            d.period = (uint16_t)(l->sched.gap_period[1] << cell->mu);
            d.length = (uint8_t)(6 << cell->mu);
        }
    } else {
        // This branch also takes a secondary cell group UE that has no master context.
        place_own_gap(ue, cell);
    }
}

/* ---- DRX ---- */

// Step 2. The allocator keeps the cell's rotating offset.
int
place_drx(NrUeCtx *ue, NrCell *cell)
{
    // A cycle of 0 stands for no DRX; nr_ue_mark_gap_drx and nr_ue_in_drx_on_duration both rely on
    // it.
    ue->drx_cycle = 0;
    ue->drx_offset = 0;
    NrDrxCfg *d = &cell->drx;
    if (!d->enabled)
        return 0;
    // A forced offset has a subframe part, shifted to slots, and a slot part added to it. It is
    // used without a check against the gap.
    if (d->forced_start_offset >= 0) {
        ue->drx_offset = (uint16_t)((d->forced_start_offset << cell->mu) + d->forced_slot_offset);
        ue->drx_cycle = (uint16_t)d->long_cycle_slots;
        return 0;
    }
    // The SR is placed after the DRX offset, so the allocator sees none.
    NrDrxUeSr sr = {};
    int off, cycle;
    const int32_t cursor = d->alloc_cursor;
    // Each call may propose another offset, so the loop asks again until the on-duration misses
    // the gap, for at most as many tries as the long cycle has slots. The gap must already be
    // placed, as the clash test reads entry 0.
    for (int tries = 0; tries < d->long_cycle_slots; tries++) {
        if (nr_drx_alloc_offset(&sr, cell, d, &off, &cycle) < 0)
            return -1;
        // The on-duration keeps out of the UE's gap when it can.
        bool clash = false;
        if (has_gap(ue) && d->on_duration_slots > 0)
            for (int j = 0; j < d->on_duration_slots && !clash; j++)
                clash = sr_offset_compatible((off + j) % cycle, cycle, ue->meas_gap[0].offset,
                                             ue->meas_gap[0].period, ue->meas_gap[0].length);
        if (!clash) {
            ue->drx_offset = (uint16_t)off;
            ue->drx_cycle = (uint16_t)cycle;
            return 0;
        }
    }
    // After a search in which every proposal clashed, the cursor is put back, so that this UE does
    // not shift the rotation for the next ones.
    d->alloc_cursor = cursor;
    return -1;
}

/* ---- SR ---- */

// Step 3. @return 0 or -1.
int
place_sr(NrUeCtx *ue, NrUeServCell *pc)
{
    NrCell *cell = pucch_cell(pc);
    const int period = cell->sr_period;
    // A cell without SR, or a UE without a PUCCH carrier, counts as success with nothing placed.
    if (period <= 0 || !pc->pucch_ul)
        return 0;
    // The mask has one byte per slot of the SR period, where nonzero bars the slot. The guards
    // hold the memory until the function returns, so the pointers must not outlive it.
    DsuStackGuard g_mask((size_t)period), g_copy((size_t)period);
    uint8_t *mask = g_mask.as<uint8_t>(), *copy = g_copy.as<uint8_t>();
    memset(mask, 0, (size_t)period);
    const int forced = cell->ue_opts.forced_sr_offset;
    // Forcing an offset bars every other slot. The gap marks that follow may still bar the forced
    // slot too, and then the allocation has nothing left to choose.
    if (forced >= 0 && forced < period) {
        memset(mask, 1, (size_t)period);
        mask[forced] = 0;
    }
    // A gap that recurs less often than the SR is not marked, since it hits just some of the
    // occasions: with an SR every 20 slots and a gap every 80, most of them stay outside. The
    // extra slot in the length also bars the one right after the gap.
    if (has_gap(ue) && ue->meas_gap[0].period <= period)
        mark(mask, period, ue->meas_gap[0].offset, ue->meas_gap[0].period,
             ue->meas_gap[0].length + 1);
    const int format = cell->pucch.short_f1 ? 1 : 0;
    NrUeUlCarrier *ul = pc->pucch_ul;
    for (int i = 0; i < ul->ul_bwp_count; i++) {
        NrUeUlBwp *b = &ul->ul_bwps[i];
        const uint8_t *m = mask;
        // The SSB slots go into a copy, because marking them in the common mask would bar them for
        // the later BWPs as well.
        if (b->ul_bwp->half_duplex_allowed) {
            memcpy(copy, mask, (size_t)period);
            nr_cell_mark_ssb_slots(cell, copy, period);
            m = copy;
        }
        NrUePucchRsc *r = nr_ue_alloc_pucch_rsc(cell, b, period, format, m, 1);
        if (!r)
            return -1;
        b->sr_rsc = r;
        // The schedule is marked only once the resource exists, as its slot offset comes from the
        // allocation.
        nr_ue_change_periodic_ul_to_sched(ul, r->rsc.slot_offset, period, NR_PERIODIC_SR, 1);
    }
    return 0;
}

/* ---- CSI ---- */

int
ul_bwp_index_of(const NrCell *cell, int bwp_id)
{
    // Returns the position in the cell's table, which may differ from the BWP id. Reports store
    // this position, and release and the slot query find the BWP by it.
    for (int i = 0; i < cell->ul_bwp_count; i++)
        if (cell->ul_bwp[i].bwp_id == bwp_id)
            return i;
    return -1;
}

// The UE state of the cell UL BWP @p idx on @p ul, or null.
NrUeUlBwp *
ue_ul_bwp_at(NrUeUlCarrier *ul, int idx)
{
    // Matching is by the address of the cell's BWP entry, since the UE's own list need not have
    // the same order or length as the cell's.
    if (idx < 0)
        return nullptr;
    for (int i = 0; i < ul->ul_bwp_count; i++)
        if (ul->ul_bwps[i].ul_bwp == &ul->cell->ul_bwp[idx])
            return &ul->ul_bwps[i];
    return nullptr;
}

// PRBs of a format 2 or 3 resource that carries the report's UCI; -1 when
// none of the allowed counts does.
int
csi_pucch_n_prb(const NrCell *cell, const NrCsiReport *crc)
{
    const NrPucchCellCfg *p = &cell->pucch;
    int bits;
    // The payload decides the PRB count. An RSRP report with 2 cri_bits has 2 + 7 = 9 bits; a
    // periodic report of another quantity with 1 cri, 2 ri and 4 pmi bits has 7 + 4 = 11, or 7
    // when the quantity is CRI_RI_I1.
    if (crc->quantity == NR_CSI_RQ_CRI_RSRP || crc->quantity == NR_CSI_RQ_SSB_INDEX_RSRP)
        bits = crc->cri_bits + 7;
    else
        bits = crc->cri_bits + crc->ri_bits + (crc->periodic ? crc->pmi_bits : 0) +
               (crc->quantity == NR_CSI_RQ_CRI_RI_I1 ? 0 : 4);
    // The counts are the numbers up to 16 with no prime factor above 5, as the transform precoding
    // of format 3 needs; 7, 11, 13 and 14 are left out. They must stay in ascending order, since
    // the first fit is returned as the smallest.
    static const int counts[] = {1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 15, 16};
    const int f = p->long_format;
    for (int n : counts) {
        const int ok =
                f == 2 ? nr_pucch_uci_fits(2, p->f2.max_code_rate, n, p->f2.n_symb, 0,
                                           p->f2.freq_hopping, 0, 1, bits)
                       : nr_pucch_uci_fits(3, p->f3.max_code_rate, n, p->f3.n_symb, p->f3.add_dmrs,
                                           p->f3.freq_hopping, p->f3.bpsk, 1, bits);
        if (ok)
            return n;
    }
    return -1;
}

// Step 5. @return 0 or -1 (the text logged and counted by the caller).
int
place_csi(NrUeCtx *ue, NrUeServCell *pc)
{
    NrUeCsiReport *r;
    list_for_each_entry(r, &pc->csi_reports, link)
    {
        // The list can also hold reports for other serving cells; this step places those of the
        // PCell itself.
        if (!r->crc->periodic || r->sc != pc)
            continue;
        TVK_ASSERT(nr_ue_can_report_csi(ue, r->crc));
        if (nr_ue_allocate_single_periodic_csi(ue, r) < 0)
            return -1;
    }
    return 0;
}

// The CSI marks of report resource @p r with the report's period go, the
// resource is released.
void
release_csi_rsc(NrUeUlBwp *b, NrUePucchRsc *r, int period)
{
    NrUeUlCarrier *ul = b->carrier;
    // The marks go first, because the slot offset is read from the resource that the next call
    // gives up.
    nr_ue_change_periodic_ul_to_sched(ul, r->rsc.slot_offset, period, NR_PERIODIC_CSI, 0);
    nr_pucch_rsc_free(ul->cell, b, r);
}

/* ---- Search spaces ---- */

void
place_bwp_search_spaces(NrUeCtx *ue, NrUeServCell *sc, NrUeDlBwp *db)
{
    NrCell *cell = sc->cell;
    EnbCtx *enb = cell->cell_common.enb;
    const NrDlBwp *bwp = db->dl_bwp;
    for (int k = 0; k < bwp->n_uss && k < NR_UE_MAX_SS; k++) {
        const NrSearchSpace *ss = &bwp->uss[k];
        const int p = ss->slot_period;
        // Offset 0 is right for a space monitored in every slot, which is why periods of 1 or less
        // stop here.
        db->ss_offset[k] = 0;
        if (p <= 1)
            continue;
        DsuStackGuard g_mask((size_t)p);
        uint8_t *mask = g_mask.as<uint8_t>();
        memset(mask, 0, (size_t)p);
        // Both the gap and the DRX offset are read here, so the search spaces have to be placed
        // after them.
        nr_ue_mark_gap_drx(cell, ue, mask, p);
        if (cell->is_tdd && cell->tdd.dl_period > 0 && p >= cell->tdd.dl_period) {
            // Slots too short for the cell's PDCCH span.
            const int n20 = 20 << cell->mu;
            // dl_symbs is read over a span of 20 ms, so longer search-space periods wrap: with mu
            // 1, slot 45 looks up entry 5.
            for (int s = 0; s < p; s++)
                if (cell->tdd.dl_symbs[s % n20] < cell->pdcch_symb_threshold)
                    mask[s] = 1;
        }
        const int dur = ss->slot_duration > 0 ? ss->slot_duration : 1;
        // The random start spreads the UEs' monitoring slots over the period.
        const int s0 = (int)(rnd_next_u32(enb->rnd) % (uint32_t)p);
        int c = s0;
        for (int n = 0; n < p; n++) {
            c = (s0 + n) % p;
            bool usable = false;
            // One free slot within the duration is enough. With period 10 and duration 2,
            // candidate 9 looks at slots 9 and 0. If no candidate passes, the last one tried, the
            // slot before s0 modulo p, is kept, so an offset is stored in every case.
            for (int j = 0; j < dur && !usable; j++)
                usable = mask[(c + j) % p] == 0;
            if (usable)
                break;
        }
        db->ss_offset[k] = (uint16_t)c;
    }
}

// Sort key of a due report.
int
report_key(const NrUeCsiReport *r)
{
    const int q = r->crc->quantity;
    // The serving cell index outweighs the id as long as ids stay below 48: id 5 on cell 2
    // contributes 5 + 96 = 101, id 47 on cell 0 contributes 47.
    return r->id + 48 * r->sc->serv_cell_index +
           (q == NR_CSI_RQ_CRI_RSRP || q == NR_CSI_RQ_SSB_INDEX_RSRP ? 1536 : 0);
}

// The UE's on-duration in slots: the copy of its group (its offset mod 10)
// when the cell keeps one, else the cell's.
int
drx_on_duration(const NrCell *cell, const NrUeCtx *ue)
{
    const int g = ue->drx_offset % 10;
    if (g < NR_DRX_UE_GROUPS && cell->drx.groups[g].on_duration_slots > 0)
        return cell->drx.groups[g].on_duration_slots;
    return cell->drx.on_duration_slots;
}

} // namespace

/* ---- Slot masks ---- */

void
nr_cell_mark_ssb_slots(const NrCell *cell, uint8_t *mask, int len)
{
    if (!cell->ssb_slot_map || len <= 0)
        return;
    const int half = 5 << cell->mu;
    const int period = cell->ssb_period ? cell->ssb_period : 4; // half frames
    // Each mapped slot of a half frame recurs with the SSB period. With mu 1, ssb_offset 1 and the
    // default of 4 half frames, slot 0 of the map is marked from slot 10 every 40 slots.
    for (int i = 0; i < half; i++)
        if (cell->ssb_slot_map[i])
            mark(mask, len, i + (cell->ssb_offset % period) * half, period * half, 1);
}

// Bars the slots in which the UE is in its gap or outside its DRX on-duration. Existing marks are
// meant to stay, so the caller clears the mask first. A gap with a longer period than the mask is
// left out, as it affects just some of the occasions.
void
nr_ue_mark_gap_drx(const NrCell *cell, const NrUeCtx *ue, uint8_t *mask, int len)
{
    if (has_gap(ue) && len >= ue->meas_gap[0].period)
        mark(mask, len, ue->meas_gap[0].offset, ue->meas_gap[0].period, ue->meas_gap[0].length + 1);
    if (cell->drx.enabled && ue->drx_cycle > 0) {
        // A cycle longer than the mask is folded onto it. With len 40, cycle 80, offset 50 and an
        // on-duration of 10, c is 40 and the off time starts at (50 + 10) % 40 = 20 for 30 slots.
        // An on-duration that fills c bars nothing.
        const int c = std::min(len, (int)ue->drx_cycle);
        const int d = drx_on_duration(cell, ue);
        if (d < c)
            mark(mask, len, (ue->drx_offset + d) % c, c, c - d);
    }
}

// A UE without DRX counts as on in every slot, and the early return also keeps a zero cycle out of
// the modulo. Slots before the offset wrap: slot 5 with offset 10 and cycle 40 is 35 slots into
// the cycle.
int
nr_ue_in_drx_on_duration(const NrCell *cell, const NrUeCtx *ue, int64_t slot)
{
    if (!cell->drx.enabled || ue->drx_cycle == 0)
        return 1;
    return pmod(slot - ue->drx_offset, ue->drx_cycle) < drx_on_duration(cell, ue);
}

// The index picks one of the UE's two gap entries and is not checked here; the result is brought
// to 0 or 1.
int
nr_ue_in_meas_gap(const NrUeCtx *ue, int idx, int64_t slot)
{
    return nr_slot_in_window(ue->meas_gap[idx], slot) ? 1 : 0;
}

/* ---- UL schedule marks ---- */

void
nr_ue_change_periodic_ul_to_sched(NrUeUlCarrier *ul, int offset, int period, int kind, int value)
{
    NrCell *cell = ul->cell;
    const int s = cell->ul_sched_slots_size;
    TVK_ASSERT(s > 0 && period > 0);
    int p = period, first, step;
    // A period shorter than the schedule cycle is halved until it divides the cycle, so that the
    // marks repeat evenly: 32 in a cycle of 80 becomes 16, which marks more slots than the
    // resource uses. The loop ends at 1 at the latest.
    if (p < s) {
        while (s % p)
            p /= 2;
        first = pmod(offset, p);
        step = p;
    } else {
        // Longer periods must be multiples of the cycle and fold onto one index: offset 170 with a
        // cycle of 80 marks slot 10. Setting and clearing need the same offset and period to reach
        // the same indexes.
        TVK_ASSERT(period % s == 0);
        first = pmod(offset, s);
        step = s;
    }
    // Periodic marks may hold every slot index of the cycle.
    if (!ul->sched && ul->ul_active_sched_slots_size == 0)
        ul->ul_active_sched_slots_size = (uint16_t)s;
    for (int i = first; i < s; i += step) {
        NrUeUlSched *e;
        if (value) {
            e = nr_ue_find_or_create_ul_sched(ul, i);
            // A null link means the entry is not yet on the cell's list for this slot; adding it
            // twice would corrupt the list.
            if (!e->link.next)
                list_add_tail(&e->link, &cell->ul_sched_lists[i]);
        } else {
            // A slot without an entry has no mark to clear, so clearing does not create one.
            if (!ul->sched_index || ul->sched_index[i] < 0)
                continue;
            e = &ul->sched[ul->sched_index[i]];
        }
        uint8_t *flag = kind == NR_PERIODIC_SR    ? &e->sr
                        : kind == NR_PERIODIC_CSI ? &e->csi
                                                  : &e->srs;
        *flag = (uint8_t)(value ? 1 : 0);
        // The entry is shared with the other periodic kinds and with dynamic scheduling, so it is
        // freed only when the last of its users is gone.
        if (!value && !e->sr && !e->csi && !e->srs && !e->srs_ap && !e->pusch && !e->pucch &&
            !e->data)
            nr_ue_free_ul_sched(e, i);
    }
}

/* ---- PUCCH resources ---- */

NrUePucchRsc *
nr_ue_alloc_pucch_rsc(NrCell *cell, NrUeUlBwp *b, int period, int pucch_type, const uint8_t *mask,
                      int n_prb)
{
    int id = 0;
    // Takes the lowest free id from the bitmap of 64-bit words; id 70 is bit 6 of word 1.
    while (id < NR_UE_PUCCH_RSC_IDS && (b->pucch_rsc_ids[id >> 6] >> (id & 63)) & 1)
        id++;
    if (id == NR_UE_PUCCH_RSC_IDS)
        return nullptr;
    auto *r = static_cast<NrUePucchRsc *>(tvk_mallocz(sizeof(NrUePucchRsc)));
    if (!r)
        return nullptr;
    // The id bit and the list link are set only after the placement succeeds, so a failure just
    // has to free the memory.
    if (nr_pucch_rsc_alloc(cell, b->ul_bwp, &r->rsc, period, pucch_type, mask, n_prb,
                           NR_PUCCH_PLACE_BOTH) < 0) {
        tvk_free(r);
        return nullptr;
    }
    r->id = (uint8_t)id;
    b->pucch_rsc_ids[id >> 6] |= UINT64_C(1) << (id & 63);
    // From here the BWP's list holds the resource, and the release goes through nr_pucch_rsc_free.
    list_add_tail(&r->link, &b->pucch_rsc_list);
    return r;
}

/* ---- Periodic CSI ---- */

int
nr_ue_allocate_single_periodic_csi(NrUeCtx *ue, NrUeCsiReport *r)
{
    const NrCsiReport *crc = r->crc;
    TVK_ASSERT(crc->periodic);
    NrUeServCell *pc = pcell_of(ue);
    TVK_ASSERT(pc && pc->pucch_ul);
    NrUeUlCarrier *ul = pc->pucch_ul;
    NrCell *cell = ul->cell;
    const int ul_bwp_index = ul_bwp_index_of(cell, crc->ul_bwp_id);
    TVK_ASSERT(ul_bwp_index >= 0);
    NrUeUlBwp *b = nr_sc_get_ul_bwp(ul, crc->ul_bwp_id);
    const NrUlBwp *cb = b->ul_bwp;
    auto *shared = static_cast<NrUePucchRsc *>(b->shared_csi_rsc);
    // With multi_csi the first report of the BWP creates the resource and later ones point to it.
    // They set no marks of their own, and the release must free the resource once for the whole
    // group.
    if (cb->pucch.multi_csi && shared) {
        r->rsc = shared;
        r->ul_bwp_index = ul_bwp_index;
        r->enabled = 0;
        return 0;
    }
    const int period = crc->period;
    TVK_ASSERT(period > 0);
    DsuStackGuard g_mask((size_t)period);
    uint8_t *mask = g_mask.as<uint8_t>();
    memset(mask, 0, (size_t)period);
    nr_ue_mark_gap_drx(cell, ue, mask, period);
    const auto *sr = static_cast<const NrUePucchRsc *>(b->sr_rsc);
    // SR slots are kept free unless SR and CSI may go together. With an SR period of 1 every slot
    // would be barred and no CSI could be placed, so that case is left out. The SR must be placed
    // before the CSI for this to work.
    if (cell->sr_period > 1 && !cell->simultaneous_sr_csi && sr)
        mark(mask, period, sr->rsc.slot_offset, cell->sr_period, 1);
    if (cb->half_duplex_allowed)
        nr_cell_mark_ssb_slots(cell, mask, period);
    NrUeCsiReport *o;
    list_for_each_entry(o, &pc->csi_reports, link)
    {
        // Reports already placed on the same UL BWP bar their slots, so that two separate CSI
        // resources do not share an occasion.
        if (o != r && o->rsc && o->ul_bwp_index == ul_bwp_index)
            mark(mask, period, o->rsc->rsc.slot_offset, o->crc->period, 1);
    }
    const int format = cell->pucch.long_format;
    // Format 4 uses one PRB. For the others a configured count of 0 asks for the smallest count
    // that carries this report.
    int n_prb = format == 4 ? 1 : cell->pucch.long_n_prb_csi;
    if (n_prb == 0)
        n_prb = csi_pucch_n_prb(cell, crc);
    if (n_prb < 0) {
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR,
                   "Coderate for CSI report gives more than 16 PUCCH PRBs (quantity=%d cri=%d "
                   "ri=%d pmi=%d)\n",
                   crc->quantity, crc->cri_bits, crc->ri_bits, crc->pmi_bits);
        return -1;
    }
    NrUePucchRsc *rsc = nr_ue_alloc_pucch_rsc(cell, b, period, format, mask, n_prb);
    if (!rsc) {
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "Could not allocate PUCCH for CSI report\n");
        return -1;
    }
    // Storing the resource here is what lets the next report of this BWP take the shared path
    // above.
    if (cb->pucch.multi_csi)
        b->shared_csi_rsc = rsc;
    nr_ue_change_periodic_ul_to_sched(ul, rsc->rsc.slot_offset, period, NR_PERIODIC_CSI, 1);
    r->rsc = rsc;
    r->ul_bwp_index = ul_bwp_index;
    // The resource is reserved but the report stays silent until nr_ue_set_periodic_csi_enabled
    // turns it on.
    r->enabled = 0;
    return 0;
}

/* ---- Placement ---- */

int
nr_ue_allocate_periodic_csi(NrUeCtx *ue)
{
    NrUeServCell *pc = pcell_of(ue);
    TVK_ASSERT(pc);
    NrCell *cell = pc->cell;

    // 1. Measurement gap; 2. DRX offset.
    place_gaps(ue, cell);
    // The order of the steps matters: DRX avoids the gap, the SR avoids the gap, and the CSI
    // avoids gap, DRX off time and SR.
    if (place_drx(ue, cell) < 0)
        return alloc_failure(ue, cell, "could not allocate DRX cycle");
    // 3. Scheduling request.
    if (place_sr(ue, pc) < 0)
        return alloc_failure(ue, cell, "could not allocate PUCCH SR");
    // 4. Periodic SRS.
    if (nr_ue_allocate_srs(ue, pc) < 0)
        return alloc_failure(ue, cell, "could not allocate SRS");
    // 5. Periodic CSI; a failure takes the SRS back.
    if (place_csi(ue, pc) < 0) {
        nr_ue_remove_srs_sched(pc);
        nr_ue_free_srs(pc);
        return alloc_failure(ue, cell, "could not allocate CSI");
    }
    // 6. Search spaces, DCI sizes and the cell's count.
    nr_ue_place_search_spaces(ue, pc);
    nr_ue_compute_dci_sizes(pc);
    // The flag makes the cell count a UE once, however often its resources are placed; the release
    // uses the same flag to count it down.
    if (!ue->ded_resources) {
        ue->ded_resources = 1;
        cell->ded_res_ue_count++;
    }
    return 0;
}

// Needs the gap and DRX offset of the UE to be set, since each BWP's offsets are chosen around
// them.
void
nr_ue_place_search_spaces(NrUeCtx *ue, NrUeServCell *sc)
{
    for (int i = 0; i < sc->dl_bwp_count; i++)
        place_bwp_search_spaces(ue, sc, &sc->dl_bwps[i]);
}

/* ---- Release ---- */

void
nr_ue_scell_free_pucch(NrUeCtx *ue)
{
    NrUeServCell *pc = pcell_of(ue);
    // A UE without a PCell has nothing to release. Reports and PUCCH resources are reached through
    // the PCell, so this must run while it is still attached.
    if (!pc)
        return;
    NrUeUlCarrier *ul = pc->pucch_ul;
    // 1. The CSI resources: a shared one once.
    if (ul) {
        NrUeCsiReport *r;
        list_for_each_entry(r, &pc->csi_reports, link)
        {
            if (!r->rsc)
                continue;
            NrUeUlBwp *b = ue_ul_bwp_at(ul, r->ul_bwp_index);
            TVK_ASSERT(b);
            if (r->rsc == b->shared_csi_rsc) {
                release_csi_rsc(b, r->rsc, r->crc->period);
                b->shared_csi_rsc = nullptr;
                NrUeCsiReport *o;
                // Clearing the other reports' pointers makes the outer loop skip them, which
                // prevents a second free. r->rsc serves as the value to compare with and is
                // therefore cleared after this loop.
                list_for_each_entry(o, &pc->csi_reports, link)
                {
                    if (o != r && o->rsc == r->rsc)
                        o->rsc = nullptr;
                }
            } else {
                release_csi_rsc(b, r->rsc, r->crc->period);
            }
            r->rsc = nullptr;
            r->ul_bwp_index = -1;
        }
        // 2. The SR resources.
        for (int i = 0; i < ul->ul_bwp_count; i++) {
            NrUeUlBwp *b = &ul->ul_bwps[i];
            auto *sr = static_cast<NrUePucchRsc *>(b->sr_rsc);
            if (sr) {
                // The period is taken from the resource itself, so the marks cleared are those of
                // the SR as it was allocated.
                nr_ue_change_periodic_ul_to_sched(ul, sr->rsc.slot_offset, sr->rsc.period,
                                                  NR_PERIODIC_SR, 0);
                nr_pucch_rsc_free(ul->cell, b, sr);
                b->sr_rsc = nullptr;
            }
            // CSI and SR resources are the ones put on this list here, so with both released it
            // has to be empty; a leftover means a resource that no report or sr_rsc points to.
            TVK_ASSERT(list_empty(&b->pucch_rsc_list));
        }
    }
    // 3. The SRS.
    nr_ue_remove_srs_sched(pc);
    nr_ue_free_srs(pc);
    // 4. Configured-grant occasions are not handed out to UEs yet.
    if (ue->ded_resources) {
        ue->ded_resources = 0;
        pc->cell->ded_res_ue_count--;
    }
}

/* ---- Enabling ---- */

void
nr_ue_set_periodic_csi_enabled(NrUeCtx *ue, int value)
{
    // The PCell's list holds the reports, including those for other serving cells, so one pass
    // switches them all.
    NrUeServCell *pc = pcell_of(ue);
    if (!pc)
        return;
    NrUeCsiReport *r;
    list_for_each_entry(r, &pc->csi_reports, link)
    {
        if (r->crc->periodic)
            r->enabled = (uint8_t)(value ? 1 : 0);
    }
    // Turning reporting off also resets the CSI state of each serving cell, so that old values do
    // not stay in use.
    if (!value)
        for (int i = 0; i < ue->n_serv_cells; i++)
            nr_ue_reset_csi_state(ue->serv_cells[i]);
}

// Covers both UL carriers of each serving cell. Aperiodic sets keep their setting, and switching
// off also invalidates the carrier's SRS-based CSI, which would no longer be refreshed.
void
nr_ue_set_periodic_srs_enabled(NrUeCtx *ue, int value)
{
    for (int i = 0; i < ue->n_serv_cells; i++) {
        NrUeServCell *sc = ue->serv_cells[i];
        for (NrUeUlCarrier *ul : {&sc->ul, &sc->sul}) {
            for (int k = 0; k < ul->ul_bwp_count; k++) {
                NrUeUlBwp *b = &ul->ul_bwps[k];
                auto *sets = static_cast<NrUeSrsResourceSet *>(b->srs_sets);
                for (int j = 0; j < b->ue_srs_resource_set_count; j++)
                    if (sets[j].res_type != NR_SRS_APERIODIC)
                        sets[j].enabled = (uint8_t)(value ? 1 : 0);
            }
            if (!value)
                ul->srs_csi.valid = 0;
        }
    }
}

/* ---- Per-slot query ---- */

int
nr_ue_get_periodic_csi_reports(NrUeServCell *pcell, int64_t slot, NrUeCsiReport **out)
{
    NrUeCsiReport *kept[NR_UE_MAX_PERIODIC_CSI];
    int n = 0;
    NrUeUlCarrier *ul = pcell->pucch_ul;
    // Reports go out on the active UL BWP; without one nothing is due.
    if (!ul || !ul->cur_ul_bwp)
        return 0;
    const NrUlBwp *cur = ul->cur_ul_bwp->ul_bwp;
    NrUeCsiReport *r;
    list_for_each_entry(r, &pcell->csi_reports, link)
    {
        const NrCsiReport *crc = r->crc;
        if (r->sc->state != 1 || !crc->periodic || !r->enabled || !r->rsc || crc->period <= 0)
            continue;
        if (r->ul_bwp_index < 0 || &ul->cell->ul_bwp[r->ul_bwp_index] != cur)
            continue;
        // The offset is reduced by the report's own period because a shared resource may have been
        // placed with a longer one: offset 50 with period 40 is due in slots 10, 50 and 90.
        if (pmod(slot, crc->period) != r->rsc->rsc.slot_offset % crc->period)
            continue;
        if (!r->sc->cur_dl_bwp || r->sc->cur_dl_bwp->dl_bwp->bwp_id != crc->dl_bwp_id)
            continue;
        // A null out turns the call into a yes or no question, answered at the first due report
        // without sorting.
        if (!out)
            return 1;
        kept[n++] = r;
        // The limit is applied in list order, before sorting, and protects the local array.
        if (n == NR_UE_MAX_PERIODIC_CSI)
            break;
    }
    if (!out)
        return 0;
    std::stable_sort(kept, kept + n, [](const NrUeCsiReport *a, const NrUeCsiReport *b) {
        return report_key(a) < report_key(b);
    });
    // Each kept report is written, even when the count returned is cut to 1 below, so out needs
    // room for NR_UE_MAX_PERIODIC_CSI entries.
    for (int i = 0; i < n; i++)
        out[i] = kept[i];
    // Without multi_csi one PUCCH carries one report, so just the one with the lowest key counts;
    // equal keys keep their list order.
    if (n > 1 && !cur->pucch.multi_csi)
        n = 1;
    return n;
}
