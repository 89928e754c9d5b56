/// DRX of the UEs (activity history, active time, delay to the next
/// on-duration), the DL-DCCH sending of an LTE UE and the connection
/// release.
#include "enb/lte_mac/drx.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/band.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ul_sched.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/nb_cell/nb_ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_rrc/nr_rrc_release.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/assert.h"
#include "nas/rrc_log.h"

#include <string.h>

// Records when a UE last had traffic, works out from that whether it is listening at a given TTI,
// and uses the result to time the removal of a released UE. drx_set_activity writes to a ring of
// times or to one pending slot, which drx_pending_commit moves into the ring and
// drx_pending_discard clears. drx_is_active checks HARQ retransmissions first, then falls through
// to drx_is_active_common, which weighs ring, pending slot and cell timers. The release path sends
// its message and then arms the removal timer. The active-time result is computed for LTE UEs;
// NB-IoT and NR UEs count as active with no delay.
enum {
    LTE_TTI_RANGE = 10240,
    RELEASE_DELAY_MS = 100,
    RELEASE_DELAY_BR_MS = 2000,
    RELEASE_DELAY_NB_MS = 15000,
    // Largest EARFCN the release 8 field can hold; it also serves there as the marker that the
    // real value is in the v9e0 extension.
    EARFCN_R8_MAX = 65535,
    RELEASE_CAUSE_LOAD_BALANCING = 0,
    RELEASE_CAUSE_OTHER = 1,
    RELEASE_CAUSE_CSFB_HIGH_PRIO = 2,
    RELEASE_CAUSE_SUSPEND = 3,
};

namespace
{

// Modulo that stays in 0..m-1 for a negative a, where the C operator keeps the sign: pmod(-3, 20)
// is 17. m must be positive.
inline int
pmod(int64_t a, int m)
{
    const int r = (int)(a % m);
    return r < 0 ? r + m : r;
}

inline LteCell *
ue_cell(const LteUeCtx *ue)
{
    return ue->c.serv_cells[0]->cell;
}

inline int
cell_tti(const LteCell *cell)
{
    return cell->clk.sfn * 10 + cell->clk.sf;
}

} // namespace

/* ---- Activity ---- */

void
drx_set_activity(UECommon *c, int pending)
{
    TVK_ASSERT(c->type == UE_TYPE_LTE || c->type == UE_TYPE_NBIOT || c->type == UE_TYPE_NR);
    UeDrx *d;
    int sf;
    if (c->type == UE_TYPE_NBIOT) {
        // The base station's ms counter and the carrier's subframe.
        NbUeCtx *nb = nb_ue(c);
        if (!nb->drx_configured || !c->enb)
            return;
        d = &nb->drx;
        const NbCell *carrier = nb->nb_carrier_state;
        // Without a carrier state the subframe is taken from the ms counter instead.
        sf = carrier ? nb_cell_get_cur_sf(carrier) % 10 : (int)(c->enb->tti % 10);
    } else if (c->type == UE_TYPE_LTE) {
        LteUeCtx *ue = lte_ue(c);
        d = &ue->drx;
        if (!d->configured)
            return;
        sf = ue_cell(ue)->clk.sf;
    } else {
        return; // NR contexts keep their DRX record elsewhere
    }
    const int64_t now = c->enb->tti;
    if (pending) {
        d->pending.time = now;
        d->pending.sf = sf;
        return;
    }
    const int len = d->hist_len > 0 ? d->hist_len : DRX_HISTORY_MAX;
    const DrxActivity *newest = &d->hist[d->hist_newest];
    // A time of 0 marks an empty slot. Times in the ring strictly increase, so a second activity
    // in the same ms adds nothing; the backward search in drx_is_active_common relies on this
    // order.
    if (newest->time == 0 || newest->time < now) {
        d->hist_newest = (d->hist_newest + 1) % len;
        d->hist[d->hist_newest].time = now;
        d->hist[d->hist_newest].sf = sf;
    }
    d->pending.time = 0;
}

void
drx_pending_commit(UECommon *c)
{
    if (c->type != UE_TYPE_LTE)
        return;
    UeDrx *d = &lte_ue(c)->drx;
    if (!d->configured || d->pending.time == 0)
        return;
    const int len = d->hist_len > 0 ? d->hist_len : DRX_HISTORY_MAX;
    if (d->hist[d->hist_newest].time < d->pending.time) {
        d->hist_newest = (d->hist_newest + 1) % len;
        d->hist[d->hist_newest] = d->pending;
    }
    d->pending.time = 0;
}

void
drx_pending_discard(UECommon *c)
{
    if (c->type == UE_TYPE_LTE)
        lte_ue(c)->drx.pending.time = 0;
}

/* ---- Active time ---- */

int
drx_is_active_common(UECommon *c, int tti, int ref_tti, int shift, int mode, int factor,
                     int *delay)
{
    TVK_ASSERT(c->type == UE_TYPE_LTE || c->type == UE_TYPE_NBIOT || c->type == UE_TYPE_NR);
    if (delay)
        *delay = 0;
    if (c->type != UE_TYPE_LTE)
        return 1; // their DRX time bases are not kept here
    LteUeCtx *ue = lte_ue(c);
    const UeDrx *d = &ue->drx;
    // A received scheduling request keeps the UE awake in normal mode only, while a random access
    // in progress does so in every mode.
    if (!d->configured || (mode == DRX_MODE_NORMAL && d->sr_received) || d->ra_in_progress)
        return 1;
    const LteCellDrxConfig *cfg = &ue_cell(ue)->mac.drx;

    // The time examined.
    int64_t m = c->enb->tti;
    if (mode == DRX_MODE_PAST) {
        // Signed distance from ref_tti, folded across the wrap: with shift 0, tti 10235 and
        // ref_tti 3 give 10232, which becomes -8, so m is 12 ms before now. A tti later than
        // ref_tti trips the assertion.
        int dt = pmod(tti - ref_tti, LTE_TTI_RANGE << shift);
        if (dt >= (LTE_TTI_RANGE << shift) / 2)
            dt -= LTE_TTI_RANGE << shift;
        TVK_ASSERT(dt <= 0);
        m += (dt >> shift) - 4;
    }

    // The last activity not after m.
    const DrxActivity *last = nullptr;
    if (mode == DRX_MODE_NORMAL && d->pending.time != 0) {
        last = &d->pending;
    } else {
        const int len = d->hist_len > 0 ? d->hist_len : DRX_HISTORY_MAX;
        // Walks from the newest entry backwards, so the first one not after m is the closest. An
        // empty slot ends the search with no activity found, and the long cycle then decides.
        for (int k = 0; k < len; k++) {
            const DrxActivity *a = &d->hist[pmod(d->hist_newest - k, len)];
            if (a->time == 0)
                break;
            if (a->time <= m) {
                last = a;
                break;
            }
            if (k == len - 1)
                last = a; // every entry is later: the oldest one
        }
        if (last && last->time == 0)
            last = nullptr;
    }

    if (last) {
        // The inactivity length is looked up by the subframe after the activity. Activity at 1000
        // in subframe 9 uses entry 0; if that holds 10, the UE is active up to and including 1010.
        const int64_t end = last->time + cfg->inactivity_sf[(last->sf + 1) % 10];
        if (end >= m)
            return 1;
        // Short cycles follow the end of inactivity for short_cycle_timer cycles: with end 1010,
        // timer 2 and cycle 20 they apply through 1050, after which the long cycle takes over.
        if (cfg->short_cycle_present && cfg->short_cycle > 0 &&
            m <= end + (int64_t)cfg->short_cycle_timer * cfg->short_cycle) {
            const int sc = cfg->short_cycle << shift;
            // Position within the short cycle. With cycle 20, offset 4 and tti 31, p is 7 and the
            // next on-duration starts 13 later, at 44.
            const int p = pmod(tti - d->short_offset, sc);
            if (delay)
                *delay = (sc - p) >> shift;
            return p < factor * cfg->on_duration_sf[pmod(d->short_offset, 10)];
        }
    }
    // A cycle set for this UE takes precedence over the cell's long cycle. If neither is positive
    // there is no sleep pattern, and the UE counts as active.
    const int cycle = (ue->res.drx_cycle > 0 ? ue->res.drx_cycle : cfg->long_cycle) << shift;
    if (cycle <= 0)
        return 1;
    const int p = pmod(tti - d->long_offset, cycle);
    if (delay)
        *delay = (cycle - p) >> shift;
    return p < factor * cfg->on_duration_sf[pmod(d->long_offset, 10)];
}

static inline bool
in_window(int tti, int start, int end)
{
    // [start, end) over the TTI range, wrapping.
    const int len = pmod(end - start, LTE_TTI_RANGE);
    return pmod(tti - start, LTE_TTI_RANGE) < len;
}

int
drx_is_active(LteUeCtx *ue, int tti, int mode)
{
    const UeDrx *d = &ue->drx;
    // A process waiting for a retransmission keeps the UE awake whatever the cycles say. Outside
    // normal mode this is skipped while an activity is pending.
    if (d->configured && (mode == DRX_MODE_NORMAL || d->pending.time == 0)) {
        for (int i = 0; i < ue->c.serv_cell_count; i++) {
            const UeServCell *sc = ue->c.serv_cells[i];
            for (int h = 0; h < sc->n_dl_harq_process && h < LTE_DL_HARQ_MAX; h++) {
                const DlDataTransfer *p = &sc->dl_harq[h];
                if (p->state == DL_DT_WAIT_RETX && in_window(tti, p->drx_rtt_start, p->drx_rtt_end))
                    return 1;
            }
            for (int h = 0; h < ul_harq_process_count_sc(sc); h++) {
                const UlDataTransfer *p = &sc->ul_harq[h];
                // The uplink window is one TTI long, the feedback TTI itself.
                if (p->state == UL_DT_WAIT_RETX &&
                    in_window(tti, p->feedback_tti, p->feedback_tti + 1))
                    return 1;
            }
        }
    }
    return drx_is_active_common(&ue->c, tti, cell_tti(ue_cell(ue)), 0, mode, 1, nullptr);
}

int
drx_get_active_delay(UECommon *c)
{
    TVK_ASSERT(c->type == UE_TYPE_LTE || c->type == UE_TYPE_NBIOT || c->type == UE_TYPE_NR);
    if (c->type != UE_TYPE_LTE)
        return 0;
    const int tti = cell_tti(ue_cell(lte_ue(c)));
    int delay = 0;
    // Planning mode leaves out the pending activity and the scheduling request, so the delay rests
    // on the ring and the cycles.
    if (drx_is_active_common(c, tti, tti, 0, DRX_MODE_PLANNING, 1, &delay))
        return 0;
    return delay;
}

/* ---- Connection release ---- */

void
ue_release_info_free(UeReleaseInfo *rel)
{
    if (rel->redirect)
        asn1_free_value(asn1_type_lte_rrc_RedirectedCarrierInfo, rel->redirect);
    if (rel->idle_mobility)
        asn1_free_value(asn1_type_lte_rrc_IdleModeMobilityControlInfo, rel->idle_mobility);
    // Cleared so that a second call finds nothing to free and lte_send_release sees no stale
    // pointer.
    rel->redirect = nullptr;
    rel->idle_mobility = nullptr;
}

static void
release_removal(UECommon *ue, int64_t after_ms)
{
    lte_timer_start(&ue->removal_timer, ue->enb->tti + after_ms);
}

// Builds and sends the RRCConnectionRelease of an LTE UE.
static void
lte_send_release(LteUeCtx *ue)
{
    LteCell *cell = ue_cell(ue);
    const UeReleaseInfo *rel = &ue->rel;
    LteRrc_DL_DCCH_Message msg;
    // Zeroing leaves every optional part marked absent; the code below sets a present flag for
    // each part it fills.
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;                 // c1
    msg.message.u.c1.choice = 5;            // rrcConnectionRelease
    LteRrc_RRCConnectionRelease *m = &msg.message.u.c1.u.rrcConnectionRelease;
    m->criticalExtensions.choice = 0;       // c1
    m->criticalExtensions.u.c1.choice = 0;  // rrcConnectionRelease-r8
    LteRrc_RRCConnectionRelease_r8_IEs *r8 = &m->criticalExtensions.u.c1.u.rrcConnectionRelease_r8;
    LteRrc_RRCConnectionRelease_v890_IEs *v890 = &r8->nonCriticalExtension;
    LteRrc_RRCConnectionRelease_v9e0_IEs v9e0;
    memset(&v9e0, 0, sizeof(v9e0));
    bool has_v9e0 = false;

    // Redirection.
    const LteRrc_RedirectedCarrierInfo *target = rel->redirect;
    // An explicit redirection wins, then the cell's entry for EPS fallback if its index is in
    // range, then the EARFCN from the core network.
    const int fb = cell->rrc_redirect_after_eps_fallback;
    if (!target && rel->eps_fallback && fb >= 0 && fb < cell->rrc_redirect_count)
        target = cell->rrc_redirect[fb].target;
    if (target) {
        r8->redirectedCarrierInfo_present = 1;
        TVK_ASSERT(asn1_copy_value(asn1_type_lte_rrc_RedirectedCarrierInfo,
                                   &r8->redirectedCarrierInfo, target) == 0);
    } else if (rel->cn_eutra_earfcn >= 0) {
        int band = 0;
        // An EARFCN that maps to no frequency is dropped, and the release goes out without
        // redirection.
        if (lte_earfcn_to_freq(&band, rel->cn_eutra_earfcn) > 0) {
            r8->redirectedCarrierInfo_present = 1;
            r8->redirectedCarrierInfo.choice = 0; // eutra
            // EARFCN 66486, for example, is sent as 65535 in the r8 field and as 66486 in v9e0.
            if (rel->cn_eutra_earfcn > EARFCN_R8_MAX) {
                r8->redirectedCarrierInfo.u.eutra = EARFCN_R8_MAX;
                v9e0.redirectedCarrierInfo_v9e0_present = 1;
                v9e0.redirectedCarrierInfo_v9e0.eutra_v9e0 = (uint32_t)rel->cn_eutra_earfcn;
                has_v9e0 = true;
            } else {
                r8->redirectedCarrierInfo.u.eutra = (uint32_t)rel->cn_eutra_earfcn;
            }
        }
    }

    // Idle-mode mobility.
    const LteRrc_IdleModeMobilityControlInfo *imm =
            rel->idle_mobility ? rel->idle_mobility : cell->idle_mode_mobility;
    if (imm) {
        r8->idleModeMobilityControlInfo_present = 1;
        TVK_ASSERT(asn1_copy_value(asn1_type_lte_rrc_IdleModeMobilityControlInfo,
                                   &r8->idleModeMobilityControlInfo, imm) == 0);
        // The v9e0 part extends the cell's own mobility information, so it is left out when the UE
        // has its own.
        if (cell->idle_mode_mobility_v9e0 && !rel->idle_mobility) {
            v9e0.idleModeMobilityControlInfo_v9e0_present = 1;
            TVK_ASSERT(asn1_copy_value(asn1_type_lte_rrc_IdleModeMobilityControlInfo_v9e0,
                                       &v9e0.idleModeMobilityControlInfo_v9e0,
                                       cell->idle_mode_mobility_v9e0) == 0);
            has_v9e0 = true;
        }
    }

    // Cause.
    const int ext_wait = cell->ueo.rrc_cnx_release_ext_wait_time;
    // UINT32_MAX matches no choice, so a release without redirection never counts as going to
    // UTRA.
    const uint32_t redir = r8->redirectedCarrierInfo_present ? r8->redirectedCarrierInfo.choice
                                                             : UINT32_MAX;
    const bool to_utra = redir == 2 || redir == 3 || redir == 6; // utra-FDD, utra-TDD, utra-TDD-r10
    switch (rel->reason) {
    case 3:
        r8->releaseCause = RELEASE_CAUSE_SUSPEND;
        break;
    case 2:
        // The high-priority CSFB and load-balancing causes may not be combined with an extended
        // wait time, so either one gives way to "other" when that is configured.
        r8->releaseCause = to_utra && !ext_wait ? RELEASE_CAUSE_CSFB_HIGH_PRIO : RELEASE_CAUSE_OTHER;
        break;
    case 1:
        r8->releaseCause = !ext_wait ? RELEASE_CAUSE_LOAD_BALANCING : RELEASE_CAUSE_OTHER;
        break;
    default:
        r8->releaseCause = RELEASE_CAUSE_OTHER;
        break;
    }

    // Extended wait time, 5GC wait time.
    LteRrc_RRCConnectionRelease_v1020_IEs *v1020 = &v890->nonCriticalExtension.nonCriticalExtension;
    if (ext_wait) {
        // Each nested extension needs its own present flag, or the levels below it are not
        // encoded.
        r8->nonCriticalExtension_present = 1;
        v890->nonCriticalExtension_present = 1;
        v890->nonCriticalExtension.nonCriticalExtension_present = 1;
        v1020->extendedWaitTime_r10_present = 1;
        v1020->extendedWaitTime_r10 = (uint32_t)ext_wait;
    }
    const int wait_5gc = cell->ueo.rrc_cnx_release_wait_time_5gc;
    if (ue->c.cn_5gc && wait_5gc) {
        // The outer flags are set again because the extended wait time may be zero and its block
        // skipped.
        r8->nonCriticalExtension_present = 1;
        v890->nonCriticalExtension_present = 1;
        v890->nonCriticalExtension.nonCriticalExtension_present = 1;
        v1020->nonCriticalExtension_present = 1;
        LteRrc_RRCConnectionRelease_v1320_IEs *v1320 = &v1020->nonCriticalExtension;
        v1320->nonCriticalExtension_present = 1;
        v1320->nonCriticalExtension.nonCriticalExtension_present = 1;
        v1320->nonCriticalExtension.nonCriticalExtension.waitTime_present = 1;
        v1320->nonCriticalExtension.nonCriticalExtension.waitTime = (uint32_t)wait_5gc;
    }

    // The v9e0 part travels encoded in the late non-critical extension.
    if (has_v9e0) {
        uint8_t *late = nullptr;
        const int n = rrc_encode_pdu(ue->c.enb, &late, asn1_type_lte_rrc_RRCConnectionRelease_v9e0_IEs,
                                     &v9e0);
        r8->nonCriticalExtension_present = 1;
        v890->lateNonCriticalExtension_present = 1;
        v890->lateNonCriticalExtension.buf = late;
        v890->lateNonCriticalExtension.len = (uint64_t)n;
    }
    asn1_free_contents(asn1_type_lte_rrc_RRCConnectionRelease_v9e0_IEs, &v9e0);

    enb_send_dl_dcch(&ue->c, &msg, 0, 0, RRC_CONFIRM_RELEASE);
    asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
}

void
enb_send_rrc_connection_release(UECommon *ue)
{
    if (ue->state != UE_STATE_CONNECTED) {
        release_removal(ue, 0);
        return;
    }
    switch (ue->type) {
    case UE_TYPE_NBIOT:
        nb_send_rrc_connection_release(ue);
        // The DRX delay is 0 for NB-IoT and NR, so their wait is the fixed one alone.
        release_removal(ue, drx_get_active_delay(ue) + RELEASE_DELAY_NB_MS);
        return;
    case UE_TYPE_NR:
        // RRCRelease: removed once transmitted, at the latest after the delay.
        enb_send_rrc_release_nr(nr_ue(ue), 0);
        release_removal(ue, drx_get_active_delay(ue) + RELEASE_DELAY_MS);
        return;
    default:
        break;
    }
    LteUeCtx *lue = lte_ue(ue);
    lte_send_release(lue);
    // A sleeping UE can receive the message only from its next on-duration, so that wait is added:
    // 13 ms to go makes 113 ms, or 2013 ms with br set.
    release_removal(ue, drx_get_active_delay(ue) +
                                (lue->br ? RELEASE_DELAY_BR_MS : RELEASE_DELAY_MS));
}
