// Services of the NR cell on UE contexts (see the header).
#include "enb/nr_cell/nr_ue_svc.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_sched_svc.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

/* ---- BWP lookups ---- */

int
nr_ue_get_dl_bwp_variant(const NrUeCtx *ue, const NrCell *cell, const NrUeDlBwp *ub)
{
    // Random access, contention resolution and the set-up run on the
    // common configuration, whatever the slot.
    const int state = (int)ue->c.state;
    if (state >= UE_STATE_RA && state <= UE_STATE_CONN_SETUP)
        return NR_DL_BWP_VARIANT_ACCESS;
    if (!cell->dl_bwp_variant_slots || !ub)
        return NR_DL_BWP_VARIANT_FIRST;
    const int64_t slot = nr_mod64(cell->cur_slot + ub->variant_slot_offset, nr_cell_dl_wrap(cell));
    return cell->dl_bwp_variant_slots[slot % (20 << cell->mu)] ? NR_DL_BWP_VARIANT_SECOND
                                                               : NR_DL_BWP_VARIANT_FIRST;
}

int
nr_cell_set_dl_bwp_variants(NrCell *cell, const uint8_t *flags, int n)
{
    if (!flags) {
        tvk_free(cell->dl_bwp_variant_slots);
        cell->dl_bwp_variant_slots = nullptr;
        return 0;
    }
    if (n != 20 << cell->mu)
        return -1;
    if (!cell->dl_bwp_variant_slots)
        cell->dl_bwp_variant_slots = static_cast<uint8_t *>(tvk_malloc((size_t)n));
    memcpy(cell->dl_bwp_variant_slots, flags, (size_t)n);
    return 0;
}

// The first UL BWP state of a carrier: the BWP of the UE's random access
// and its initial BWP.
static NrUeUlBwp *
first_ul_bwp(NrUeUlCarrier *ul)
{
    return ul->ul_bwp_count ? &ul->ul_bwps[0] : nullptr;
}

NrUeUlBwp *
nr_ue_get_ul_bwp_state(NrUeServCell *sc, NrUeCtx *ue)
{
    NrUeUlCarrier *ra_ul = ue->ul_on_sul && sc->sul.ul_bwp_count ? &sc->sul : &sc->ul;
    const int state = (int)ue->c.state;
    if (state == UE_STATE_RECV_MSG3)
        return first_ul_bwp(ra_ul);
    const NrUeDlBwp *dl = sc->cur_dl_bwp;
    NrUeUlCarrier *ul = sc->pusch_ul ? sc->pusch_ul : &sc->ul;
    if (!dl || !dl->dl_bwp || dl->dl_bwp->n_uss == 0)
        return first_ul_bwp(ul);
    if (state == UE_STATE_SEND_UECRI || state == UE_STATE_CONN_SETUP)
        return first_ul_bwp(ra_ul);
    return ul->cur_ul_bwp ? ul->cur_ul_bwp : first_ul_bwp(ul);
}

/* ---- Serving-cell configuration ---- */

int
nr_ue_apply_cell_ul_option(NrUeCtx *ue, NrRrc_UplinkConfig *ul, NrRrc_CellGroupConfig *cgc)
{
    ue->ul_tx_switch_applied = 0;
    const NrUeServCell *pcell = ue->serv_cells[0];
    TVK_ASSERT(pcell);
    const NrUlTxSwitch *ts = &pcell->cell->ul_tx_switch;
    if (!ts->enabled)
        return 0;
    ul->uplinkTxSwitching_r16_present = 1;
    if (!pcell->ul.ul_tx_switch.configured) {
        ul->uplinkTxSwitching_r16.choice = 0; // release
        return 0;
    }
    ul->uplinkTxSwitching_r16.choice = 1;
    NrRrc_UplinkTxSwitching_r16 *s = &ul->uplinkTxSwitching_r16.u.setup;
    s->uplinkTxSwitchingPeriodLocation_r16 = ts->period_location ? 1 : 0;
    s->uplinkTxSwitchingCarrier_r16 = ts->role; // carrier1 (0), carrier2 (1)
    // switchedUL (0), dualUL (1); the dual-UL Tx state oneT (0), twoT (1).
    cgc->uplinkTxSwitchingOption_r16_present = 1;
    cgc->uplinkTxSwitchingOption_r16 = ue->ul_tx_switch_dual_ul ? 1 : 0;
    if (ue->ul_tx_switch_2t_mode) {
        cgc->uplinkTxSwitching_DualUL_TxState_r17_present = 1;
        cgc->uplinkTxSwitching_DualUL_TxState_r17 =
                ue->ul_tx_switch_dual_ul ? 1 : (uint32_t)(ue->ul_tx_switch_2t_mode - 1);
    }
    ue->ul_tx_switch_applied = 1;
    return 1;
}

/* ---- Measurement gaps ---- */

// Whether the UE's view of @p sc's DL BWPs leaves it an SSB it cannot
// measure without gaps: a BWP without SSB, or with an NCD-SSB while the UE
// does not support BWPs without the cell-defining SSB in the serving
// cell's band (bwp-WithoutCD-SSB-OrNCD-SSB-RedCap-r17).
static bool
needs_gap_check(const NrUeCtx *ue, const NrUeServCell *sc)
{
    const NrUeBandCaps *band =
            ue->caps.parsed ? nr_ue_caps_find_band(&ue->caps, sc->band) : nullptr;
    const bool ncd_ok = band && band->bwp_wo_cd_ssb_redcap;
    for (int i = 0; i < sc->dl_bwp_count; i++) {
        const NrDlBwp *b = sc->dl_bwps[i].dl_bwp;
        if (!b)
            continue;
        if (b->ssb_idx < 0 || (b->ssb_idx > 0 && !ncd_ok))
            return true;
    }
    return false;
}

void
nr_ue_set_gap_need(NrUeCtx *ue, const NrGapNeedEntry *list, int n)
{
    ue->needs_gaps = 0;
    for (int i = 0; i < n; i++) {
        const NrUeServCell *sc = nr_ue_serv_cell_by_index(ue, list[i].serv_cell_index);
        if (sc && needs_gap_check(ue, sc))
            ue->needs_gaps = list[i].no_gap ? 0 : 1;
    }
}

void
nr_ue_set_gap_need_info(NrUeCtx *ue, const NrRrc_NeedForGapsInfoNR_r16 *info)
{
    const auto &l = info->intraFreq_needForGap_r16;
    // ServCellIndex 0..31: at most 32 entries
    NrGapNeedEntry e[32];
    int n = 0;
    for (uint64_t i = 0; i < l.count && n < 32; i++, n++) {
        e[n].serv_cell_index = (int32_t)l.elems[i].servCellId_r16;
        e[n].no_gap = l.elems[i].gapIndicationIntra_r16 == 1 ? 1 : 0; // gap (0), no-gap (1)
    }
    nr_ue_set_gap_need(ue, e, n);
}

/* ---- PUCCH resources of a UE ---- */

// Symbols [start, start + len) of a slot.
static uint16_t
symb_mask(int start, int len)
{
    return (uint16_t)(((1u << len) - 1u) << start);
}

void
nr_pucch_rsc_release(NrCell *cell, NrPucchRsc *r)
{
    if (!r->allocated)
        return;
    const int period = r->period;
    TVK_ASSERT(period > 0);
    const int n_hops = r->hopping ? 2 : 1;
    const int n_prb = r->format == 2 || r->format == 3 ? r->n_prb : 1;
    const int muxed = r->mux_idx != NR_PUCCH_MUX_NONE;
    // The slots are those the allocator marked: every period from the
    // offset, skipping with a one-slot period the slots without PUCCH.
    for (int t = r->slot_offset; t < cell->pucch_alloc_period; t += period) {
        if (period == 1 && !cell->pucch_slot_flag[t])
            continue;
        for (int h = 0; h < n_hops; h++) {
            const int hs = h ? r->start_symb + r->n_symb / 2 : r->start_symb;
            const int hl = n_hops == 1 ? r->n_symb : h ? r->n_symb - r->n_symb / 2 : r->n_symb / 2;
            const uint16_t m = symb_mask(hs, hl);
            for (int p = 0; p < n_prb; p++) {
                NrPucchGridEntry *e = nr_pucch_grid_entry(cell, t, r->prb[h] + p);
                if (muxed) {
                    e->mux_mask[hs] &= (uint16_t) ~(1u << r->mux_idx);
                    if (e->mux_mask[hs])
                        continue;
                    e->hop_code[hs] = 0;
                }
                e->used &= (uint16_t)~m;
            }
        }
    }
    r->allocated = 0;
}

void
nr_pucch_rsc_free(NrCell *cell, NrUeUlBwp *b, NrUePucchRsc *r)
{
    TVK_ASSERT(r->id < NR_UE_PUCCH_RSC_IDS);
    b->pucch_rsc_ids[r->id >> 6] &= ~(UINT64_C(1) << (r->id & 63));
    nr_pucch_rsc_release(cell, &r->rsc);
    if (r->link.next)
        list_del(&r->link);
    tvk_free(r);
}

/* ---- Timers ---- */

static void
bwp_inactivity_nop(void *opaque, Timer *)
{
    nr_timer_cb_nop(opaque);
}

int
nr_ue_start_bwp_inactivity_timer(NrUeCtx *ue)
{
    const NrCell *cell = ue->cell;
    const int ms = nr_bwp_inactivity_timer_ms(cell->bwp_inactivity_timer);
    if (ms < 0 || ue->c.state != UE_STATE_CONNECTED)
        return 0;
    EnbCtx *enb = cell->cell_common.enb;
    Timer *t = &ue->bwp_inactivity_timer;
    if (!t->wheel)
        lte_timer_init(&enb->wheel, t, bwp_inactivity_nop, ue);
    lte_timer_start(t, t->wheel->tick + ms);
    return 1;
}
