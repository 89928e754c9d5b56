// RRCConnectionReconfigurationComplete: the reconfiguration's changes take
// effect, the waiting core-network procedure is answered and the next queued
// one starts.
#include "enb/lte_rrc/rrc_reconf_complete.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_ecid.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/s1ap_ue.h"
#include "l2/mac_pdu.h"
#include "l2/rb.h"

#include <string.h>

namespace
{

enum {
    // Per-UE option slots of the measurement and positioning gaps (the
    // reconfiguration builder's UeFeatureOpt indices).
    OPT_MEAS_GAP = 0,
    OPT_RSTD_GAP = 1,
    NR_UL_DCCH_C1_RRC_RECONFIGURATION_COMPLETE = 1,
    // Transport blocks of ce-PUSCH-NB-MaxTBS-r14 (2984 bits).
    CE_LARGE_TBS_BYTES = 373,
    CE_DL_HARQ_PROCESSES = 10,
    // UE information availability bits (LteUeCtx::ue_info_avail).
    UE_INFO_AVAIL_RLF = 0x02,
    // The three bits are OR-ed together, so a UE that reports both a radio link failure and a
    // failed connection establishment gives 0x02 | 0x08 = 0x0A.
    UE_INFO_AVAIL_LOG_MEAS = 0x04,
    UE_INFO_AVAIL_CONN_EST = 0x08,
};

// Works as a one-way switch: the flag setter runs only when the option is on now, so callers may
// use it on a UE whose gap was never set up or is already off.
void
gap_option_off(UECommon *ue, int opt)
{
    if (ue->feature[opt].current == 1)
        ue_set_feature_flag(ue, opt, 0);
}

// The pending redirection of a CS fallback: the cell's target that fits the
// UE's registered LAI.
void
release_for_csfb(LteUeCtx *ue)
{
    const LteCell *cell = reinterpret_cast<const LteCell *>(ue->c.cell_common);
    const int index = cell_find_csfb_target(cell, ue);
    // A negative index means no target was found, and the upper bound keeps the array read inside
    // the configured redirections. In both cases the UE simply keeps its connection.
    if (index < 0 || index >= cell->rrc_redirect_count)
        return;
    RrcRedirect r = {};
    r.info = cell->rrc_redirect[index].target;
    ue_release_with_redirect(&ue->c, &r, 1);
}

// Step b of the general path: the recorded physical and MAC changes.
void
apply_recorded_changes(LteUeCtx *ue, const RrcReconfOptions *o)
{
    UECommon *c = &ue->c;
    // Without a serving cell nothing is applied, and reconf_apply_phys keeps its value because the
    // clearing at the end is skipped too.
    if (c->serv_cell_count <= 0)
        return;
    UeServCell *sc = c->serv_cells[0];
    // Each value has its own "changed" flag, so an option the reconfiguration did not touch keeps
    // its current setting instead of being overwritten by a default in the options record.
    if (o->csi_rs_changed)
        sc->csi_rs_aware = o->csi_rs_cell;
    if (o->dl_qam_changed)
        ue->ded_sc[0].dl_qam_level = o->dl_qam_level;
    if (o->tm_changed && o->tm != sc->tm)
        ue_set_transmission_mode(ue, sc, o->tm);
    // The first element says whether the setting was sent and the second holds its value: {1, 0}
    // turns simultaneous reporting off, while {0, x} leaves it as it was.
    if (o->an_cqi[0])
        ue->ded_sc[0].simultaneous_an_cqi = o->an_cqi[1];
    // rai-Activation-r14 applied: an empty buffer report may release the UE.
    if (o->rai_activated)
        ue->rai_activated = ue->rai_release = 1;
    if (o->ce_changed) {
        // The limit is kept in bytes: 2984 bits / 8 = 373. The two options are tested separately,
        // so either can be applied without the other.
        if (o->ce_options & CE_OPT_PUSCH_NB_MAX_TBS)
            ue->dl_max_tbs = CE_LARGE_TBS_BYTES;
        if (o->ce_options & CE_OPT_PDSCH_TEN_PROC) {
            // The process count is stored before the soft buffer update, which is handed the same
            // serving cell and must find the new count there.
            sc->n_dl_harq_process = CE_DL_HARQ_PROCESSES;
            ue_update_soft_buffer(ue, sc);
        }
    }
    ue->reconf_apply_phys = 0;
}

// Step c: the answer to the core-network procedure that waited for this
// reconfiguration. @return whether the queue step follows.
bool
answer_core_network(LteUeCtx *ue, UeRrcTransaction *t, int reason)
{
    UECommon *c = &ue->c;
    // Read once, before any handler runs. The later test for the MR-DC setup therefore uses the
    // procedure that was active when the message arrived, even if a handler changes the record.
    const int proc = ue_cn_bearer_proc(c);
    if (reason == RRC_RECONF_CN_BEARERS) {
        switch (proc) {
        case CN_BEARER_PROC_ERAB_SETUP:
            enb_send_s1ap_erab_setup_response(c);
            break;
        case CN_BEARER_PROC_ERAB_RELEASE:
            enb_send_s1ap_erab_release_response(c);
            break;
        case CN_BEARER_PROC_PDU_SESSION_SETUP:
            enb_send_ngap_pdu_session_resource_setup_response(ue);
            break;
        case CN_BEARER_PROC_PDU_SESSION_RELEASE:
            enb_send_ngap_pdu_session_resource_release_response(ue);
            break;
        case CN_BEARER_PROC_PDU_SESSION_MODIFY:
            enb_send_ngap_pdu_session_resource_modify_response(ue);
            break;
        // A procedure with no bearer response gets no answer here, but the function still returns
        // true, so the queue is not held up.
        default:
            break;
        }
        return true;
    }
    // Both initial context setups are answered whatever the reason, as long as it is not
    // RRC_RECONF_CN_BEARERS. They return before the switch below, so its gap and bearer steps do
    // not run for them.
    if (proc == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP) {
        enb_send_ngap_initial_context_setup_response(ue);
        return true;
    }
    if (proc == CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP) {
        enb_send_s1ap_initial_context_setup_response(ue);
        // The response goes out before the fallback redirection, since the redirection releases
        // the connection that the response reports as set up.
        if (ue->csfb_ind != UE_CSFB_NONE)
            release_for_csfb(ue);
        return true;
    }
    switch (reason) {
    case RRC_RECONF_DRB_CG_CHANGE:
        enb_rrc_reconf_drb_cg_change_complete(ue, t);
        if (proc == CN_BEARER_PROC_MR_DC_SETUP)
            gap_option_off(c, OPT_MEAS_GAP);
        return true;
    // This case and the SCG failure below return false: the reconfiguration answers no
    // core-network procedure, so the queue is not run.
    case RRC_RECONF_SCG_MEAS:
        gap_option_off(c, OPT_MEAS_GAP);
        return false;
    case RRC_RECONF_SCG_FAILURE:
        rbs_resume(&c->rbs);
        return false;
    // Resumes the UE's own LTE bearers. scg_complete leaves the NR peer's bearers alone for this
    // same reason.
    case RRC_RECONF_PSCELL_CHANGE:
        rbs_resume(&c->rbs);
        return true;
    default:
        return true;
    }
}

// The UE information the complete says is available.
void
ue_info_from_complete(LteUeCtx *ue, const LteRrc_RRCConnectionReconfigurationComplete *msg)
{
    if (!ue->c.enb || !ue->c.enb->automatic_ue_info_request)
        return;
    if (msg->criticalExtensions.choice != 0)
        return;
    const auto *r8 = &msg->criticalExtensions.u.rrcConnectionReconfigurationComplete_r8;
    // The extensions are nested, so both presence flags must be set before the v1020 fields mean
    // anything. If either is missing, there is nothing to request.
    if (!r8->nonCriticalExtension_present ||
        !r8->nonCriticalExtension.nonCriticalExtension_present)
        return;
    const auto *v1020 = &r8->nonCriticalExtension.nonCriticalExtension;
    int bits = 0;
    if (v1020->rlf_InfoAvailable_r10_present)
        bits |= UE_INFO_AVAIL_RLF;
    if (v1020->logMeasAvailable_r10_present)
        bits |= UE_INFO_AVAIL_LOG_MEAS;
    if (v1020->nonCriticalExtension_present &&
        v1020->nonCriticalExtension.connEstFailInfoAvailable_r11_present)
        bits |= UE_INFO_AVAIL_CONN_EST;
    // With security active the request goes out at once. Otherwise the bits are OR-ed into
    // ue_info_avail, so bits noted earlier survive: 0x02 already stored and 0x04 new give 0x06.
    if (!bits)
        return;
    // The availability bits are the request bits of the same reports.
    if (ue->security_active)
        enb_send_ue_information_request(&ue->c, bits);
    else
        ue->ue_info_avail = (uint8_t)(ue->ue_info_avail | bits);
}

// The NR RRCReconfigurationComplete of the secondary cell group, carried in
// scg-ConfigResponseNR-r15. @return 0 when it is there and decodes as one
int
scg_response_check(LteUeCtx *ue, const LteRrc_RRCConnectionReconfigurationComplete *msg)
{
    UECommon *c = &ue->c;
    const ASN1OctetString *resp = nullptr;
    if (msg->criticalExtensions.choice == 0) {
        const auto *r8 = &msg->criticalExtensions.u.rrcConnectionReconfigurationComplete_r8;
        // These lines only form addresses of embedded structures. The values are trusted only
        // after the check below has walked the presence flags from the outermost extension
        // inwards, stopping at the first one that is absent.
        const auto *v8a0 = &r8->nonCriticalExtension;
        const auto *v1020 = &v8a0->nonCriticalExtension;
        const auto *v1130 = &v1020->nonCriticalExtension;
        const auto *v1250 = &v1130->nonCriticalExtension;
        const auto *v1430 = &v1250->nonCriticalExtension;
        const auto *v1510 = &v1430->nonCriticalExtension;
        if (r8->nonCriticalExtension_present && v8a0->nonCriticalExtension_present &&
            v1020->nonCriticalExtension_present && v1130->nonCriticalExtension_present &&
            v1250->nonCriticalExtension_present && v1430->nonCriticalExtension_present &&
            v1510->scg_ConfigResponseNR_r15_present)
            resp = &v1510->scg_ConfigResponseNR_r15;
    }
    // A missing response counts as a failure just like an undecodable one, because the caller asks
    // only when an NR configuration was sent.
    if (!resp) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "No matching NR RRCReconfigurationComplete message\n");
        return -1;
    }
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_nr_rrc_UL_DCCH_Message, resp->buf, (size_t)resp->len,
                         nullptr) < 0) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DCCH: RRCReconfigurationComplete ASN1 decoding error\n");
        return -1;
    }
    const auto *m = static_cast<const NrRrc_UL_DCCH_Message *>(v);
    // The verdict is taken before the decoded message is freed, since m points into that memory.
    // Choice 0 selects c1, and within it only the reconfiguration complete is accepted.
    const bool ok = m->message.choice == 0 &&
                    m->message.u.c1.choice == NR_UL_DCCH_C1_RRC_RECONFIGURATION_COMPLETE;
    asn1_free_value(asn1_type_nr_rrc_UL_DCCH_Message, v);
    if (!ok) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "No matching NR RRCReconfigurationComplete message\n");
        return -1;
    }
    return 0;
}

// Step d: the secondary cell group released, or its configuration
// confirmed. @return -1 when the UE's connection is released
int
scg_complete(LteUeCtx *ue, const RrcReconfOptions *o,
             const LteRrc_RRCConnectionReconfigurationComplete *msg, int reason)
{
    UECommon *c = &ue->c;
    UECommon *peer = ue_get_nr_peer(c);
    // A release is handled first and returns 0, so such a reconfiguration needs no NR response.
    // The peer context is freed only if it is already disconnected; in another state it stays.
    if (o->nr_release) {
        if (peer && peer->type == UE_TYPE_NR && peer->state == UE_STATE_DISCONNECTED)
            nr_ue_free(nr_ue(peer));
        return 0;
    }
    if (!o->nr_config_sent)
        return 0;
    // Checked before the peer is touched, so a bad response leaves its bearers, state and timer
    // unchanged. The -1 makes the caller release the whole connection.
    if (scg_response_check(ue, msg) < 0)
        return -1;
    if (peer) {
        if (reason != RRC_RECONF_PSCELL_CHANGE)
            rbs_resume(&peer->rbs);
        // Only a stopped peer is moved back to connected; a peer in another state, such as
        // disconnected, is not revived.
        if (peer->state == UE_STATE_STOPPED)
            enb_set_ue_state(peer, UE_STATE_CONNECTED);
        ue_restart_ta_tx_timer(peer);
    }
    return 0;
}

} // namespace

// Finds the transaction the message answers and branches on the reason stored in it. Most reasons
// have a short path of their own and the rest take the general path. Unless an error ends the call
// early, all paths meet in a common tail that updates SPS and measurement state, frees the
// transaction and, if cn_step is set, starts the next queued core-network procedure.
void
enb_recv_rrc_connection_reconfiguration_complete(
        UECommon *ue, const LteRrc_RRCConnectionReconfigurationComplete *msg,
        const LteRrc_RRCConnectionReconfigurationComplete_NB *nb_msg)
{
    if (!ue || (!msg && !nb_msg))
        return;
    const int id = (int)(msg ? msg->rrc_TransactionIdentifier : nb_msg->rrc_TransactionIdentifier);
    // An identifier that matches no outstanding reconfiguration is dropped here, before any state
    // has changed.
    UeRrcTransaction *t = ue_rrc_trans_match(ue, RRC_TRANS_RECONFIGURATION, id);
    if (!t)
        return;
    const int reason = t->reason;
    // The reason and options are copied because they steer the steps that follow, while handlers
    // below also receive the transaction itself.
    const RrcReconfOptions o = t->options;
    // Non-null only for an LTE UE that sent the LTE form of the message. A non-null lue therefore
    // also guarantees a non-null msg, which the later calls that dereference msg depend on.
    LteUeCtx *lue = ue->type == UE_TYPE_LTE && msg ? reinterpret_cast<LteUeCtx *>(ue) : nullptr;

    // Stays false for the resume, gap, manual and SCell paths, so these do not start a queued
    // procedure.
    bool cn_step = false;
    switch (reason) {
    case RRC_RECONF_HANDOVER:
        if (lue && lue->ho_state == HO_TARGET_WAITING) {
            if (enb_handover_complete(lue) < 0) {
                // The transaction is freed before the release is triggered, and the return skips
                // the common tail, which would otherwise free it again.
                ue_rrc_transaction_free(ue, t);
                enb_trig_connection_release(ue, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                            S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
                return;
            }
            if (ue->serv_cell_count > 0)
                ue_refresh_link_defaults(lue, ue->serv_cells[0]);
            ue_restart_ta_tx_timer(ue);
        }
        cn_step = true;
        break;
    case RRC_RECONF_RESUME:
        if (lue)
            for (int i = 0; i < ue->serv_cell_count; i++)
                ue_refresh_link_defaults(lue, ue->serv_cells[i]);
        if (lue && o.dl_qam_changed)
            lue->reconf_apply_phys = 0;
        break;
    case RRC_RECONF_MEAS_GAP:
        gap_option_off(ue, OPT_MEAS_GAP);
        break;
    case RRC_RECONF_RSTD_GAP:
        // Tested here as well as in the helper, because the helper clears the flag. The gap must
        // be stopped only if it was on beforehand.
        if (ue->feature[OPT_RSTD_GAP].current == 1) {
            gap_option_off(ue, OPT_RSTD_GAP);
            ue_stop_rstd_gap(ue);
        }
        break;
    case RRC_RECONF_MANUAL:
        if (lue && (o.manual_flags & UE_MANUAL_TM)) {
            UeServCell *sc = ue->serv_cell_count > 0 ? ue->serv_cells[0] : nullptr;
            if (sc && o.tm_changed && o.tm != sc->tm)
                ue_set_transmission_mode(lue, sc, o.tm);
            lue->reconf_apply_phys = 0;
        }
        // Runs after the mode switch above, so the link defaults are refreshed with the new
        // transmission mode in place. A CQI change alone also needs the refresh.
        if (lue && (o.manual_flags & (UE_MANUAL_TM | UE_MANUAL_CQI)) && ue->serv_cell_count > 0)
            ue_refresh_link_defaults(lue, ue->serv_cells[0]);
        break;
    case RRC_RECONF_SCELL:
        if (lue && o.scell_changed) {
            ue_scells_activate_all(lue);
            lue->reconf_apply_phys = 0;
        }
        // The NR node's SCells the message changed (in nr-Config-r15) are
        // activated by its MAC and their periodic CSI starts.
        if (o.nr_scell_change) {
            // Depends on the peer rather than on lue, and is skipped when the UE has no NR
            // context. The pending mark is cleared before the scheduling elements are updated.
            UECommon *peer = ue_get_nr_peer(ue);
            if (peer && peer->type == UE_TYPE_NR) {
                NrUeCtx *nu = nr_ue(peer);
                nr_ue_scell_activation_update(nu, 0);
                nr_ue_set_periodic_csi_enabled(nu, 1);
                nu->rrc_reconf_pending = 0;
                nr_ue_update_sched_elems(nu);
            }
        }
        break;
    // Nothing specific to do, but the common tail still applies SPS and measurement changes and
    // frees the transaction.
    case RRC_RECONF_SCG_CGC:
        break;
    default:
        // The general path.
        if (reason == RRC_RECONF_REESTABLISHMENT) {
            // A completed reconfiguration ends the run of failures. Reestablishment completion
            // releases the UE when both the old and the new context carry this mark, so leaving it
            // set would make a later single failure count as the second.
            if (lue)
                lue->reest_reconf_failure = 0;
            if (!(lue && lue->ho_state == HO_TARGET_WAITING))
                rbs_resume(&ue->rbs);
        }
        if (lue)
            apply_recorded_changes(lue, &o);
        if (lue && (reason == RRC_RECONF_INITIAL || reason == RRC_RECONF_REESTABLISHMENT))
            ue_scells_activate_all(lue);
        // An NB-IoT UE's core-network record is its LTE view.
        if (ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NBIOT)
            cn_step = answer_core_network(reinterpret_cast<LteUeCtx *>(ue), t, reason);
        else
            cn_step = true;
        // Comes after the core-network answer, so the response may already have been sent when a
        // bad NR response ends the connection. The early return then keeps queued procedures from
        // starting.
        if (lue && scg_complete(lue, &o, msg, reason) < 0) {
            ue_rrc_transaction_free(ue, t);
            enb_trig_connection_release(ue, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                        S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
            return;
        }
        break;
    }

    if (lue) {
        // SPS: bit 1 the downlink, bit 0 the uplink.
        if (o.sps_setup & SPS_OPT_DL)
            ue_set_sps_dl_state(lue, SPS_STATE_CONFIGURED);
        if (o.sps_setup & SPS_OPT_UL)
            ue_set_sps_ul_state(lue, SPS_STATE_CONFIGURED);
        // Releases are applied after setups, so a direction named in both masks ends with no SPS.
        // With setup 3 and release 1, the downlink ends configured and the uplink ends at none.
        if (o.sps_release & SPS_OPT_DL)
            ue_set_sps_dl_state(lue, SPS_STATE_NONE);
        if (o.sps_release & SPS_OPT_UL)
            ue_set_sps_ul_state(lue, SPS_STATE_NONE);
        ue_info_from_complete(lue, msg);
        // The pending measurement configuration becomes the current one.
        if (t->pending.value && t->pending.type == asn1_type_lte_rrc_MeasConfig) {
            // When the UE must keep its present configuration, the pending one stays in the
            // transaction and goes away with it.
            if (!lue->meas_keep_config) {
                ue_meas_config_free(lue->meas_config);
                lue->meas_config = static_cast<UeMeasConfig *>(t->pending.value);
                lue->meas_from_ho = 0;
                // Ownership has passed to the UE. Without clearing the pointer, freeing the
                // transaction below would also free the configuration now in use.
                t->pending.value = nullptr;
                t->pending.type = nullptr;
            }
        }
        // The secondary node's measurement configuration sent with the SCG
        // is the peer's from now on.
        UECommon *peer = ue_get_nr_peer(ue);
        // The peer must still be connected to something: if it is absent or disconnected, or no NR
        // configuration was sent, the pending value stays in the slot and is freed there.
        if (t->pending2_nr && t->pending2.value &&
            t->pending2.type == asn1_type_nr_rrc_MeasConfig && o.nr_config_sent && peer &&
            peer->type == UE_TYPE_NR && peer->state != UE_STATE_DISCONNECTED) {
            NrUeCtx *nu = nr_ue(peer);
            nr_free_asn1_msg(&nu->meas_config);
            nu->meas_config = static_cast<NrUeMeasConfig *>(t->pending2.value);
            t->pending2.value = nullptr;
            t->pending2.type = nullptr;
            t->pending2_nr = 0;
        }
    }
    // What the slot still holds (pending configurations, bearer references
    // and the cell-group change list) is released with it.
    ue_rrc_transaction_free(ue, t);
    // A positioning measurement waiting for this configuration starts or
    // stops now.
    if (lue)
        ue_ecid_reconf_complete(lue);
    // Done last, once the finished transaction has been freed, so that the next procedure does not
    // start while this one still holds its slot.
    if (cn_step)
        enb_ue_run_pending_cn_procs(ue);
}
