// RRC connection release of NR UEs (see the header).
#include "enb/nr_rrc/nr_rrc_release.h"

#include "common/asn1/nr_rrc.h"
#include "common/log.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_inactive.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/assert.h"

#include <stdio.h>
#include <string.h>

namespace
{

// DL-DCCH-MessageType c1: rrcRelease.
constexpr uint32_t kDlC1RrcRelease = 2;

// NGAP CauseRadioNetwork values of the operator's release.
constexpr int kCauseNgRanReason = 3;
constexpr int kCauseUserInactivity = 20;
constexpr int kCauseRedirection = 41;

void
keep_redirect(NrUeCtx *ue, const void *value, int mps)
{
    if (ue->release_redirect)
        asn1_free_value(asn1_type_nr_rrc_RedirectedCarrierInfo, ue->release_redirect);
    ue->release_redirect =
            value ? asn1_dup_value(asn1_type_nr_rrc_RedirectedCarrierInfo, value) : nullptr;
    ue->release_redirect_mps = ue->release_redirect && mps ? 1 : 0;
    ue->release_redirect_voice = 0;
}

} // namespace

void
nr_ue_set_release_redirect(NrUeCtx *ue, const void *redirect, int mps, int voice)
{
    keep_redirect(ue, redirect, mps);
    ue->release_redirect_voice = ue->release_redirect && voice ? 1 : 0;
}

void
enb_send_rrc_release_nr(NrUeCtx *ue, int with_suspend)
{
    NrRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = kDlC1RrcRelease;
    NrRrc_RRCRelease *m = &msg.message.u.c1.u.rrcRelease;
    m->rrc_TransactionIdentifier = 0;
    m->criticalExtensions.choice = 0;
    NrRrc_RRCRelease_IEs *ies = &m->criticalExtensions.u.rrcRelease;
    // 1. The kept redirection (a fallback keeps its target's carrier here),
    //    with the voice fallback indication of release 16 when the UE
    //    leaves for voice. MPS priority (release 16.5) is not signalled.
    if (ue->release_redirect) {
        TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_RedirectedCarrierInfo,
                                   &ies->redirectedCarrierInfo, ue->release_redirect) == 0);
        ies->redirectedCarrierInfo_present = 1;
        if (ue->release_redirect_voice) {
            ies->nonCriticalExtension_present = 1;
            ies->nonCriticalExtension.nonCriticalExtension_present = 1;
            NrRrc_RRCRelease_v1610_IEs *v1610 = &ies->nonCriticalExtension.nonCriticalExtension;
            v1610->voiceFallbackIndication_r16_present = 1;
            v1610->voiceFallbackIndication_r16 = 0; // true
        }
    }
    // 2. Cell reselection priorities: the UE's, else the cell's.
    const void *prio = ue->release_cell_resel_prio
                               ? ue->release_cell_resel_prio
                               : ue->cell->rrc_release_cell_reselection_priorities;
    if (prio) {
        TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_CellReselectionPriorities,
                                   &ies->cellReselectionPriorities, prio) == 0);
        ies->cellReselectionPriorities_present = 1;
    }
    // 3-4. The cell has no deprioritisation or wait-time settings.
    // 5. The suspension into RRC-inactive.
    if (with_suspend) {
        ies->suspendConfig_present = 1;
        nr_fill_suspend_config(ue, &ies->suspendConfig);
    }
    // 6. Once transmitted, the UE goes, or its suspension completes.
    enb_send_dcch_message_nr(ue, &msg, 0, 0,
                             with_suspend ? RRC_CONFIRM_NR_SUSPEND : RRC_CONFIRM_RELEASE);
    asn1_free_contents(asn1_type_nr_rrc_DL_DCCH_Message, &msg);
}

int
enb_nr_release_ue(NrUeCtx *ue, const void *cell_resel_prio, const void *redirect, int redirect_type,
                  int mps, int suspend, char *err, size_t err_size)
{
    bool failed = false;
    auto error = [&](const char *fmt, int v) {
        if (err && err_size)
            snprintf(err, err_size, fmt, v);
        failed = true;
    };
    // 1. Cell reselection priorities.
    if (cell_resel_prio) {
        if (ue->release_cell_resel_prio)
            asn1_free_value(asn1_type_nr_rrc_CellReselectionPriorities,
                            ue->release_cell_resel_prio);
        ue->release_cell_resel_prio =
                asn1_dup_value(asn1_type_nr_rrc_CellReselectionPriorities, cell_resel_prio);
    }
    // 2. Redirection: the given one, else an entry of the cell's table.
    bool redirected = false;
    if (redirect) {
        keep_redirect(ue, redirect, mps);
        redirected = ue->release_redirect != nullptr;
    } else if (redirect_type >= 0) {
        if (redirect_type < ue->cell->rrc_redirect_count) {
            keep_redirect(ue, ue->cell->rrc_redirect[redirect_type], 0);
            redirected = ue->release_redirect != nullptr;
        } else {
            error("Unknown redirect type %d", redirect_type);
        }
    }
    // 3. The cause: user inactivity suspends a UE that may go to
    //    RRC-inactive; the NG-RAN reason releases it instead.
    int cause = kCauseUserInactivity;
    const bool can_suspend =
            nr_ue_can_suspend(ue, NGAP_CAUSE_RADIO_NETWORK, kCauseUserInactivity) != 0;
    if (redirected)
        cause = kCauseRedirection;
    else if (suspend && !can_suspend)
        error("UE cannot be sent in RRC Inactive mode", 0);
    else if (!suspend && can_suspend)
        cause = kCauseNgRanReason;
    // 4. The release.
    if (enb_trig_connection_release_nr(&ue->c, NGAP_CAUSE_RADIO_NETWORK, cause) < 0)
        enb_send_rrc_connection_release(&ue->c);
    return failed ? -1 : 0;
}

void
nr_ue_release_info_free(NrUeCtx *ue)
{
    keep_redirect(ue, nullptr, 0);
    if (ue->release_cell_resel_prio)
        asn1_free_value(asn1_type_nr_rrc_CellReselectionPriorities, ue->release_cell_resel_prio);
    ue->release_cell_resel_prio = nullptr;
}
