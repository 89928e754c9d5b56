// RRC-inactive NR UEs (see the header): the record and its creation from
// the AMF's assistance information, its values from the cell, the
// suspension and its completion, and the timers of the inactive state.
#include "enb/nr_rrc/nr_inactive.h"

#include "nr_rrc/nr_asn1_list.h"

#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_utils.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_rrc_build.h"
#include "enb/nr_rrc/nr_rrc_release.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "network/ap.h"

#include <initializer_list>
#include <string.h>

namespace
{

// T380 (and periodic RNA update) values in minutes, by index.
constexpr int kT380Minutes[8] = {5, 10, 20, 30, 60, 120, 360, 720};

// NGAP cause values of the inactive state's releases (TS 38.413
// CauseRadioNetwork).
constexpr int kCauseUserInactivity = 20;
constexpr int kCauseRadioConnectionLost = 21;
constexpr int kCauseNotReachable = 40;

// RRCInactiveTransitionReportRequest values.
enum {
    REPORT_REQ_SUBSEQUENT = 0,
    REPORT_REQ_SINGLE_CONNECTED = 1,
    REPORT_REQ_CANCEL = 2,
};

// The clock for the timers here is the eNB's tti counter. Delays in milliseconds are added to it
// directly, so the two must keep the same unit.
int64_t
now(const NrUeCtx *ue)
{
    return ue->c.enb->tti;
}

// The periodic registration update timer (GPRS Timer 3 of TS 24.008
// 10.5.7.4a: a 3-bit unit over a 5-bit value) in seconds, -1 when
// deactivated.
int64_t
periodic_registration_seconds(uint8_t v)
{
    // The top three bits pick the unit and the low five bits multiply it. For example, 0x26 is
    // unit 1 with value 6, so 3600 * 6 = 21600 s. A shifted uint8_t is at most 7, so the index
    // stays inside the table.
    static const int64_t unit_s[8] = {600, 3600, 36000, 2, 30, 60, 1152000, -1};
    const int64_t u = unit_s[v >> 5];
    // A value of zero in an active unit yields 0 seconds, which is not the same as deactivated: it
    // leads to the shortest T380, while -1 leads to the longest.
    return u < 0 ? -1 : u * (v & 0x1f);
}

// The largest T380 index whose value does not exceed @p seconds (0 when
// even the first does); a deactivated timer bounds nothing.
int
t380_from_registration_timer(int64_t seconds)
{
    if (seconds < 0)
        return 7;
    // The table ascends, so the last match is the largest that fits. For 5400 s (90 minutes) the
    // loop passes 5, 10, 20, 30 and 60 minutes and stays at index 4, as 120 minutes is too long.
    int idx = 0;
    for (int i = 0; i < 8; i++)
        if ((int64_t)kT380Minutes[i] * 60 <= seconds)
            idx = i;
    return idx;
}

void
release_cb(NrUeCtx *ue, int cause)
{
    enb_trig_connection_release_nr(&ue->c, NGAP_CAUSE_RADIO_NETWORK, cause);
}

// This is the one place where a suspension completes. It runs either right after the transmit
// confirmation, which pulls the timer forward, or when the guard time set in
// enb_send_rrc_suspend_nr runs out.
void
suspend_timer_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    UECommon *c = &ue->c;
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    // The record must exist here, because nr_ue_rrc_inactive_free stops this timer before it
    // releases the record.
    TVK_ASSERT(ri);
    // 1. The connection's timers and periodic UL resources.
    lte_timer_stop(&ri->suspend_timer);
    lte_timer_stop(&c->inactivity_timer);
    // 2. The inactive state, no small-data session.
    enb_set_ue_state(c, UE_STATE_INACTIVE);
    // The session state outlives the sending of the suspend message and is cleared only here.
    // Until then the running suspend_timer keeps the session callbacks from acting on it.
    ri->sdt_state = NR_SDT_NONE;
    lte_timer_stop(&ri->sdt_inactivity_timer);
    lte_timer_stop(&ri->sdt_max_timer);
    // 3. A master's secondary cell group stops with it.
    if (ue->mrdc_type == MRDC_TYPE_MCG && ue->other_cg_ue)
        enb_set_ue_state(ue->other_cg_ue, UE_STATE_STOPPED);
    // 4. The AMF follows every transition when it asked to.
    if (ri->report_mode == NR_INACTIVE_REPORT_CONTINUOUS && !ue->old_ue)
        enb_send_ngap_rrc_inactive_transition_report(c);
    // 5. A superseded context goes.
    nr_ue_drop_old_ctx(ue);
    // 6. The UE must come back for its periodic RNA update.
    if (ri->t380_idx >= 0)
        lte_timer_start(&ri->rna_update_timer, now(ue) +
                                                       (int64_t)kT380Minutes[ri->t380_idx] * 60000 +
                                                       NR_INACTIVE_RNA_UPDATE_GRACE_MS);
}

// This expires after the T380 period plus a grace time, counted from the end of the suspension.
// With index 2 the period is 20 minutes, or 1200000 ms, before the grace is added. A UE not heard
// from by then is released.
void
rna_update_timer_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    ue_rrc_log(&ue->c, LOG_LEVEL_INFO, "Periodic RNA update missing: release\n");
    release_cb(ue, kCauseUserInactivity);
}

void
ran_paging_timer_cb(void *opaque, Timer *)
{
    enb_add_paging_ran_ue_nr(static_cast<NrUeCtx *>(opaque), 1);
}

// This ends the wait for a paged UE to answer. The paging timer is stopped first so that it cannot
// queue another page for a UE that is being released.
void
ran_paging_sup_timer_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    if (ri)
        lte_timer_stop(&ri->ran_paging_timer);
    ue_rrc_log(&ue->c, LOG_LEVEL_INFO, "RAN paging failed: release\n");
    release_cb(ue, kCauseNotReachable);
}

// The ends of a small-data session count only while it runs and no
// suspension is under way.
bool
sdt_session_running(const NrUeRrcInactive *ri)
{
    // A null record counts as no session, so the callbacks can pass the lookup result without
    // their own check. An active suspend_timer means the suspend message has already gone out, and
    // a second suspend or a resume would then conflict with it.
    return ri && ri->sdt_state == NR_SDT_SESSION && !lte_timer_is_active(&ri->suspend_timer);
}

void
sdt_inactivity_timer_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    if (!sdt_session_running(ri))
        return;
    // A stopped UE is released instead of suspended. The session state and both session timers are
    // cleared before the release, so neither session callback can act again while the release is
    // under way.
    if (ue->c.state == UE_STATE_STOPPED) {
        ue_rrc_log(&ue->c, LOG_LEVEL_INFO,
                   "Stop SDT session: release connection due to inactivity\n");
        ri->sdt_state = NR_SDT_NONE;
        lte_timer_stop(&ri->sdt_inactivity_timer);
        lte_timer_stop(&ri->sdt_max_timer);
        release_cb(ue, kCauseRadioConnectionLost);
        return;
    }
    ue_rrc_log(&ue->c, LOG_LEVEL_INFO, "Stop SDT session: suspend due to inactivity\n");
    // Both session timers are left alone here. suspend_timer_cb stops them and clears the session
    // once the suspension completes.
    enb_send_rrc_suspend_nr(ue, 1);
}

void
sdt_max_timer_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    // A stopped UE is not resumed when the maximum duration ends. It is left to the inactivity
    // callback, which handles that state with a release.
    if (!sdt_session_running(ri) || ue->c.state == UE_STATE_STOPPED)
        return;
    ue_rrc_log(&ue->c, LOG_LEVEL_INFO, "Stop SDT session: resume due to maximum SDT duration\n");
    enb_send_rrc_resume_nr(ue);
}

void
timer_nop_cb(void *, Timer *)
{
}

// Builds a zeroed record and then sets the fields for which 0 is a real value. Index 0 of T380
// means 5 minutes, for instance, so "none" has to be -1. The caller must store the result in
// ue->rrc_inactive, because the timers carry the UE as their argument and their callbacks find the
// record through it.
NrUeRrcInactive *
record_new(NrUeCtx *ue)
{
    auto *ri = static_cast<NrUeRrcInactive *>(tvk_mallocz(sizeof(NrUeRrcInactive)));
    ri->ue = ue;
    ri->ue_drx = NR_INACTIVE_NO_DRX;
    ri->cn_t380_idx = -1;
    ri->t380_idx = -1;
    ri->sdt_rb_set = 255;
    ri->resume_cause = -1;
    ri->cg_sdt.alloc_index = -1;
    TimerWheel *w = &ue->c.enb->wheel;
    lte_timer_init(w, &ri->suspend_timer, suspend_timer_cb, ue);
    lte_timer_init(w, &ri->rna_update_timer, rna_update_timer_cb, ue);
    lte_timer_init(w, &ri->ran_paging_timer, ran_paging_timer_cb, ue);
    lte_timer_init(w, &ri->ran_paging_sup_timer, ran_paging_sup_timer_cb, ue);
    lte_timer_init(w, &ri->sdt_inactivity_timer, sdt_inactivity_timer_cb, ue);
    lte_timer_init(w, &ri->sdt_max_timer, sdt_max_timer_cb, ue);
    // The CG-SDT time alignment only bounds the use of the configured grant.
    lte_timer_init(w, &ri->cg_sdt_ta_timer, timer_nop_cb, ue);
    return ri;
}

// Frees the notification area and resets its count and kind, so the record can be filled again
// from scratch.
void
rna_free(NrUeRrcInactive *ri)
{
    tvk_free(ri->rna_cells);
    tvk_free(ri->rna_areas);
    ri->rna_cells = nullptr;
    ri->rna_areas = nullptr;
    ri->rna_count = 0;
    ri->rna_kind = NR_RNA_NONE;
}

void
set_plmn(NrRrc_PLMN_Identity *id, const uint8_t plmn[3])
{
    // The call that does the work sits inside the assertion, so TVK_ASSERT has to evaluate its
    // argument in every build. The same holds for the other assertions around encoding calls.
    TVK_ASSERT(nr_asn1_set_plmn_identity(id, plmn) == 0);
}

template <typename L>
auto *
grow(L *l)
{
    auto *e = nr_asn1_list_add(l);
    TVK_ASSERT(e);
    return e;
}

} // namespace

// Returns null when the UE has no inactive-state record. Callers either treat that as "not
// configured" or assert that it cannot happen.
NrUeRrcInactive *
nr_ue_rrc_inactive(const NrUeCtx *ue)
{
    return static_cast<NrUeRrcInactive *>(ue->rrc_inactive);
}

/* ---- The record ---- */

void
nr_ue_init_rrc_inactive(const NrCell *cell, NrUeRrcInactive *ri)
{
    // Only values derived from the cell are computed here. The AMF's inputs (ue_drx, cn_t380_idx
    // and the TAI list) are read but not changed, so the function can run again on the same record
    // with another cell.
    const NrRrcInactive *cfg = &cell->rrc_inactive;
    // The UE-specific DRX of the AMF (32 .. 256 frames) counts in the same
    // steps as the RAN paging cycle.
    const int ue_cycle = ri->ue_drx <= 3 ? ri->ue_drx : -1;
    // An index beyond the eight T380 values becomes -1, meaning that the cell sets no T380.
    const int cell_t380 = cfg->t380_idx <= 7 ? cfg->t380_idx : -1;
    NrInactiveTimers t;
    nr_rrc_inactive_timers(&t, cfg->ran_paging_cycle_idx, ue_cycle, cell_t380, ri->cn_t380_idx,
                           cfg->ran_paging_max_retx);
    ri->ran_paging_cycle_idx = (int8_t)t.ran_paging_cycle_idx;
    ri->t380_idx = (int8_t)t.t380_idx;
    ri->supervision_ms = t.rna_update_limit;
    ri->ran_paging_max_retx = cfg->ran_paging_max_retx;

    // The old area must go first: besides the memory, this resets rna_count to 0, and the grouping
    // loop below counts up from there.
    rna_free(ri);
    // A cell list configured for the cell takes precedence over the AMF's tracking areas. The
    // record gets its own copy, which rna_free releases.
    if (cfg->rna_cells_count > 0) {
        ri->rna_kind = NR_RNA_CELLS;
        ri->rna_count = cfg->rna_cells_count;
        ri->rna_cells = static_cast<NrRnaCells *>(
                tvk_memdup(cfg->rna_cells, sizeof(NrRnaCells) * (size_t)cfg->rna_cells_count));
        return;
    }
    if (ri->tai_count <= 0)
        return;
    ri->rna_kind = NR_RNA_AREAS;
    ri->rna_areas = static_cast<NrUeRnaPlmnArea *>(
            tvk_mallocz(sizeof(NrUeRnaPlmnArea) * (size_t)ri->tai_count));
    // Groups the TAIs by PLMN. TAIs (A,1), (B,2), (A,3) give two entries: A with areas 1 and 3,
    // and B with area 2. The array is allocated for the worst case of a different PLMN in each
    // TAI, and rna_count holds how many entries are in use.
    for (int i = 0; i < ri->tai_count; i++) {
        const auto &tai = ri->tai_list_for_inactive[i];
        NrUeRnaPlmnArea *a = nullptr;
        for (int k = 0; k < ri->rna_count && !a; k++)
            if (!memcmp(ri->rna_areas[k].plmn, tai.plmn, 3))
                a = &ri->rna_areas[k];
        if (!a) {
            a = &ri->rna_areas[ri->rna_count++];
            memcpy(a->plmn, tai.plmn, 3);
        }
        // All TAIs may share one PLMN, so ta needs room for the whole TAI list.
        NrRnaRanac *ta = &a->ta[a->ta_count++];
        ta->tac = tai.tac;
        // A configured entry with the same tracking area code replaces the element as a whole,
        // bringing its RAN area codes along. Without a match the count stays 0 from the zeroed
        // allocation, and nr_fill_suspend_config then sends the tracking area without a code list.
        for (int k = 0; k < cfg->rna_ranac_count; k++) {
            if (cfg->rna_ranac[k].tac == tai.tac) {
                *ta = cfg->rna_ranac[k];
                break;
            }
        }
    }
}

// Returns 0 on success and -1 on unusable input. An earlier record is dropped in either case, with
// its timers and report mode, so after a failure the UE has no record and nr_ue_can_suspend
// refuses it.
int
nr_ue_rrc_inactive_from_ngap(NrUeCtx *ue, const Ngap_CoreNetworkAssistanceInformationForInactive *a)
{
    // 1. A new record.
    nr_ue_rrc_inactive_free(ue);
    NrUeRrcInactive *ri = record_new(ue);
    // The record is attached before the input is checked, so each error path can undo everything
    // through nr_ue_rrc_inactive_free.
    ue->rrc_inactive = ri;
    // 2. The UE identity index value: only the 10-bit form is understood.
    if (a->uEIdentityIndexValue.choice != 0 || a->uEIdentityIndexValue.u.indexLength10.len != 10) {
        ue_rrc_log(&ue->c, LOG_LEVEL_WARN, "Unsupported UE identity index value\n");
        nr_ue_rrc_inactive_free(ue);
        return -1;
    }
    ri->ue_id_value = (uint16_t)asn1_bit_string_to_int(&a->uEIdentityIndexValue.u.indexLength10);
    // 3. UE-specific DRX and the bound of the periodic RNA update.
    if (a->uESpecificDRX_present)
        ri->ue_drx = (uint8_t)a->uESpecificDRX;
    // With any other length cn_t380_idx keeps its -1, so the AMF sets no bound. As an example,
    // 0x26 gives 21600 s, which is 360 minutes and therefore index 6.
    if (a->periodicRegistrationUpdateTimer.len == 8)
        ri->cn_t380_idx = (int8_t)t380_from_registration_timer(periodic_registration_seconds(
                (uint8_t)asn1_bit_string_to_int(&a->periodicRegistrationUpdateTimer)));
    // 4. The TAI list for RRC-inactive.
    const Ngap_TAIListForInactive *l = &a->tAIListForInactive;
    // The upper limit keeps the writes below inside tai_list_for_inactive.
    if (l->count < 1 || l->count > NR_INACTIVE_MAX_TAI) {
        ue_rrc_log(&ue->c, LOG_LEVEL_WARN, "Invalid TAI list for inactive (%d entries)\n",
                   (int)l->count);
        nr_ue_rrc_inactive_free(ue);
        return -1;
    }
    for (uint64_t i = 0; i < l->count; i++) {
        const Ngap_TAI *tai = &l->elems[i].tAI;
        // Both fields must be exactly three bytes, since the code below reads them without further
        // checks.
        if (tai->pLMNIdentity.len != 3 || tai->tAC.len != 3) {
            ue_rrc_log(&ue->c, LOG_LEVEL_WARN, "Invalid TAI list for inactive\n");
            nr_ue_rrc_inactive_free(ue);
            return -1;
        }
        auto &e = ri->tai_list_for_inactive[ri->tai_count++];
        ap_get_plmn(e.plmn, &tai->pLMNIdentity);
        // The code arrives with its high byte first: bytes 00 12 34 become 0x001234.
        e.tac = (uint32_t)(tai->tAC.buf[0] << 16 | tai->tAC.buf[1] << 8 | tai->tAC.buf[2]);
    }
    // 5. The values of the cell.
    nr_ue_init_rrc_inactive(ue->cell, ri);
    return 0;
}

void
nr_ue_rrc_inactive_report_request(NrUeCtx *ue, int value)
{
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    if (!ri)
        return;
    switch (value) {
    case REPORT_REQ_SUBSEQUENT:
        ri->report_mode = NR_INACTIVE_REPORT_CONTINUOUS;
        break;
    case REPORT_REQ_SINGLE_CONNECTED:
        // A single report is noted only for a UE that is already inactive. In any other state the
        // request clears the mode, even if continuous reporting was set before.
        ri->report_mode = ue->c.state == UE_STATE_INACTIVE ? NR_INACTIVE_REPORT_SINGLE
                                                           : NR_INACTIVE_REPORT_NONE;
        break;
    default:
        ri->report_mode = NR_INACTIVE_REPORT_NONE;
        break;
    }
}

void
nr_ue_rrc_inactive_free(NrUeCtx *ue)
{
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    if (!ri)
        return;
    // The timers are embedded in the record, so all seven must be stopped before its memory goes.
    // A timer added to the record has to be added to this list as well.
    for (Timer *t : {&ri->suspend_timer, &ri->rna_update_timer, &ri->ran_paging_timer,
                     &ri->ran_paging_sup_timer, &ri->sdt_inactivity_timer, &ri->sdt_max_timer,
                     &ri->cg_sdt_ta_timer})
        lte_timer_stop(t);
    rna_free(ri);
    tvk_free(ri);
    ue->rrc_inactive = nullptr;
}

/* ---- Suspension ---- */

int
nr_ue_can_suspend(const NrUeCtx *ue, int group, int value)
{
    const UECommon *c = &ue->c;
    // All conditions must hold: configuration from both the AMF and the cell, UE support, a
    // connected UE with no superseded context, user inactivity as the release cause, and SRB2 plus
    // at least one DRB. The cast is there only because rbs_find_rb takes a non-const pointer.
    return nr_ue_rrc_inactive(ue) && ue->caps.inactive_state && ue->cell->rrc_inactive.present &&
           c->state == UE_STATE_CONNECTED && !ue->old_ue && group == NGAP_CAUSE_RADIO_NETWORK &&
           value == kCauseUserInactivity &&
           rbs_find_rb(const_cast<Rbs *>(&c->rbs), RB_TYPE_SRB, 2) && ue->drb_count > 0;
}

// True from the sending of the suspend message until suspend_timer_cb completes the suspension.
int
nr_ue_suspend_pending(const NrUeCtx *ue)
{
    const NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    return ri && lte_timer_is_active(&ri->suspend_timer);
}

void
enb_send_rrc_suspend_nr(NrUeCtx *ue, int record_time)
{
    // The I-RNTI must be stored before the release message is built, because
    // nr_fill_suspend_config reads it from the record. With gNB identifier 0x123 and C-RNTI 0x4601
    // it is 0x12304601, and the short form is 0x304601.
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    TVK_ASSERT(ri);
    UECommon *c = &ue->c;
    // The I-RNTI: the low 18 bits of the gNB identifier above 4 zero bits
    // and the C-RNTI; its low 24 bits are the short I-RNTI.
    ri->i_rnti = (c->enb->gnb_id & 0x3ffff) << 20 | c->rnti;
    enb_send_rrc_release_nr(ue, 1);
    // The transmit confirmation completes the suspension; this bounds it.
    lte_timer_start(&ri->suspend_timer,
                    now(ue) + drx_get_active_delay(c) + NR_INACTIVE_SUSPEND_GUARD_MS);
    // With record_time at 0 the suspend_time of an earlier suspension is kept.
    if (record_time)
        ri->suspend_time = now(ue);
}

void
nr_fill_suspend_config(NrUeCtx *ue, NrRrc_SuspendConfig *sc)
{
    const NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    TVK_ASSERT(ri);
    TVK_ASSERT(asn1_set_bit_string_int(&sc->fullI_RNTI, 40, ri->i_rnti & 0xffffffffffull) == 0);
    TVK_ASSERT(asn1_set_bit_string_int(&sc->shortI_RNTI, 24, ri->i_rnti & 0xffffff) == 0);
    // The message carries the cell's configured cycle, not ri->ran_paging_cycle_idx, which was
    // computed with the UE-specific DRX taken into account.
    sc->ran_PagingCycle = (uint32_t)ue->cell->rrc_inactive.ran_paging_cycle_idx;
    // When the area is suppressed, or its kind is NR_RNA_NONE, neither branch runs and the
    // notification area is left out of the message.
    if (!ri->rna_suppressed && ri->rna_kind == NR_RNA_CELLS) {
        sc->ran_NotificationAreaInfo_present = 1;
        sc->ran_NotificationAreaInfo.choice = 0;
        auto *l = &sc->ran_NotificationAreaInfo.u.cellList;
        for (int i = 0; i < ri->rna_count; i++) {
            const NrRnaCells *src = &ri->rna_cells[i];
            NrRrc_PLMN_RAN_AreaCell *e = grow(l);
            e->plmn_Identity_present = 1;
            set_plmn(&e->plmn_Identity, src->plmn);
            for (int k = 0; k < src->count; k++)
                TVK_ASSERT(asn1_set_bit_string_int(grow(&e->ran_AreaCells), 36, src->cell_id[k]) ==
                           0);
        }
    } else if (!ri->rna_suppressed && ri->rna_kind == NR_RNA_AREAS) {
        sc->ran_NotificationAreaInfo_present = 1;
        sc->ran_NotificationAreaInfo.choice = 1;
        auto *l = &sc->ran_NotificationAreaInfo.u.ran_AreaConfigList;
        for (int i = 0; i < ri->rna_count; i++) {
            const NrUeRnaPlmnArea *src = &ri->rna_areas[i];
            NrRrc_PLMN_RAN_AreaConfig *e = grow(l);
            e->plmn_Identity_present = 1;
            set_plmn(&e->plmn_Identity, src->plmn);
            for (int k = 0; k < src->ta_count; k++) {
                const NrRnaRanac *ta = &src->ta[k];
                NrRrc_RAN_AreaConfig *a = grow(&e->ran_Area);
                TVK_ASSERT(asn1_set_bit_string_int(&a->trackingAreaCode, 24, ta->tac) == 0);
                // A tracking area without RAN area codes is sent with the list absent instead of
                // empty.
                if (ta->count > 0) {
                    a->ran_AreaCodeList_present = 1;
                    for (int j = 0; j < ta->count; j++)
                        *grow(&a->ran_AreaCodeList) = ta->ranac[j];
                }
            }
        }
    }
    // The same index drives rna_update_timer in suspend_timer_cb, so the period told to the UE and
    // the one supervised here must not diverge.
    if (ri->t380_idx >= 0) {
        sc->t380_present = 1;
        sc->t380 = (uint32_t)ri->t380_idx;
    }
    // The NCC of the UE's current K_gNB: at resume the UE derives K_gNB*
    // from that key, as the gNB does (it holds no fresh NH).
    sc->nextHopChainingCount = ue->ncc;
}

void
nr_ue_tx_cnf_rrc_suspend(NrUeCtx *ue)
{
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    TVK_ASSERT(ri);
    // Restarting the timer at the current time lets suspend_timer_cb finish the job from the timer
    // wheel. The check makes a confirmation harmless when it comes after the guard time has
    // already completed the suspension.
    if (lte_timer_is_active(&ri->suspend_timer))
        lte_timer_start(&ri->suspend_timer, now(ue));
}

void
enb_nr_set_ue_to_inactive_state(NrUeCtx *ue)
{
    TVK_ASSERT(ue->rrc_inactive);
    ue_mac_log(&ue->c, LOG_LEVEL_INFO, nullptr, "set UE to inactive state\n");
    // The PCell's PUCCH resources (SR, CSI) and SRS are given back; the UE
    // gets new ones when it resumes.
    nr_ue_set_periodic_csi_enabled(ue, 0);
    nr_ue_scell_free_pucch(ue);
    // The SCells go.
    while (ue->n_serv_cells > 1) {
        // Cells are removed from the last down to index 1, which leaves only the PCell at index 0.
        // Each slot is cleared before its cell is freed, and slots that are already empty are
        // skipped.
        const int i = --ue->n_serv_cells;
        NrUeServCell *sc = ue->serv_cells[i];
        ue->serv_cells[i] = nullptr;
        if (!sc)
            continue;
        // The serving cell index is given back while sc can still be read, as the next call frees
        // it.
        ue->scell_idx_alloc_bmp &= ~(1u << sc->serv_cell_index);
        nr_ue_scell_free2(sc, 1);
    }
    ue->n_current_scells = 0;
}

/* ---- Queries ---- */

int
nr_ue_is_rrc_inactive(const UECommon *c)
{
    // The type is tested first because nr_ue may only be applied to an NR UE.
    return c->type == UE_TYPE_NR && c->state == UE_STATE_INACTIVE &&
           nr_ue(const_cast<UECommon *>(c))->rrc_inactive != nullptr;
}

int
nr_ue_in_sdt_session(const UECommon *c)
{
    if (c->type != UE_TYPE_NR)
        return 0;
    const NrUeRrcInactive *ri = nr_ue_rrc_inactive(nr_ue(const_cast<UECommon *>(c)));
    // Unlike sdt_session_running, this stays true while a suspension is pending, until
    // suspend_timer_cb clears the state.
    return ri && ri->sdt_state == NR_SDT_SESSION;
}

int
nr_ue_start_inactive_sdt_timer(NrUeCtx *ue)
{
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    // Returns 1 when a session is running and its inactivity timer was started afresh from now,
    // and 0 when there is no session and nothing was started.
    if (!ri || ri->sdt_state != NR_SDT_SESSION)
        return 0;
    lte_timer_start(&ri->sdt_inactivity_timer,
                    now(ue) + ue->cell->rrc_inactive.sdt.session_inactivity_timer);
    return 1;
}

void
nr_ue_resume_for_dl_data(NrUeCtx *ue)
{
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    // Nothing is done once a suspension is under way, because the UE has already been sent the
    // suspend message, nor for a stopped UE, as in sdt_max_timer_cb.
    if (!ri || ri->sdt_state != NR_SDT_SESSION || lte_timer_is_active(&ri->suspend_timer) ||
        ue->c.state == UE_STATE_STOPPED)
        return;
    ue_rrc_log(&ue->c, LOG_LEVEL_INFO, "Stop SDT session: resume due to non-SDT DL data\n");
    enb_send_rrc_resume_nr(ue);
}
