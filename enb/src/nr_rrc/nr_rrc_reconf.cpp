// RRCReconfiguration of NR UEs (see the header).
#include "enb/nr_rrc/nr_rrc_reconf.h"

#include "nr_rrc/nr_asn1_list.h"

#include "common/asn1_per.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_mrdc.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_srb_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "nas/nas_print.h"

#include <string.h>

namespace
{

// DL-DCCH-MessageType c1: rrcReconfiguration.
constexpr uint32_t kDlDcchRrcReconfiguration = 0;

// RrcReconfOptions::nr_scell_change of reason 10: whose SCells change.
constexpr uint8_t kScellChangeOwn = 1;
constexpr uint8_t kScellChangePartner = 2;

// QoS flows of the UE's sessions in the running procedure's state that
// wait for a DRB, and flows that hold one and are to go.
int
flows_to_add(const NrUeCtx *ue)
{
    int n = 0;
    const PduSession *s;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF || s->state != PDU_SESSION_STATE_SETUP)
            continue;
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link) n +=
                f->state == QOS_FLOW_STATE_ADMITTED && !f->drb;
    }
    return n;
}

int
flows_to_release(const NrUeCtx *ue, int proc)
{
    int n = 0;
    const PduSession *s;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (!f->drb)
                continue;
            switch (proc) {
            case CN_BEARER_PROC_PDU_SESSION_RELEASE:
                n += s->state == PDU_SESSION_STATE_SETUP;
                break;
            case CN_BEARER_PROC_PDU_SESSION_MODIFY:
                n += s->state == PDU_SESSION_STATE_SETUP && f->state == QOS_FLOW_STATE_RELEASE;
                break;
            case CN_BEARER_PROC_RELEASE_LISTED:
                n += s->state == PDU_SESSION_STATE_NOTIFY_FLOWS &&
                     f->state == QOS_FLOW_STATE_PREEMPTED;
                break;
            case CN_BEARER_PROC_RELEASE_WHOLE:
                n += s->state == PDU_SESSION_STATE_NOTIFY_RELEASED;
                break;
            default:
                break;
            }
        }
    }
    return n;
}

int
flows_marked_for_cg_change(const NrUeCtx *ue)
{
    int n = 0;
    const PduSession *s;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link) n += f->cg_change && f->drb;
    }
    return n;
}

bool
has_pdu_session(const NrUeCtx *ue)
{
    const PduSession *s;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type == CN_BEARER_AMF)
            return true;
    }
    return false;
}

bool
rbc_empty(const NrRrc_RadioBearerConfig *rbc)
{
    return !rbc->srb_ToAddModList_present && !rbc->srb3_ToRelease_present &&
           !rbc->drb_ToAddModList_present && !rbc->drb_ToReleaseList_present &&
           !rbc->securityConfig_present;
}

// The pending NAS PDU into dedicatedNAS-MessageList (logged, released).
void
add_pending_nas(NrUeCtx *ue, NrRrc_RRCReconfiguration_IEs *ies)
{
    if (!ue->ng_pending_nas || ue->ng_pending_nas_len <= 0)
        return;
    auto *v = &ies->nonCriticalExtension;
    ASN1OctetString *o = nr_asn1_list_add(&v->dedicatedNAS_MessageList);
    TVK_ASSERT(o);
    nas_log_pdu(ue->c.log, ue->c.enb_ue_id, 0, ue->ng_pending_nas, ue->ng_pending_nas_len);
    o->buf = static_cast<uint8_t *>(asn1_malloc((size_t)ue->ng_pending_nas_len));
    TVK_ASSERT(o->buf);
    memcpy(o->buf, ue->ng_pending_nas, (size_t)ue->ng_pending_nas_len);
    o->len = (uint64_t)ue->ng_pending_nas_len;
    v->dedicatedNAS_MessageList_present = 1;
    ies->nonCriticalExtension_present = 1;
    tvk_free(ue->ng_pending_nas);
    ue->ng_pending_nas = nullptr;
    ue->ng_pending_nas_len = 0;
}

// The running procedure answered as failed: the transaction goes and the
// next queued procedure may run.
void
drb_setup_failed(NrUeCtx *ue, UeRrcTransaction *t)
{
    UECommon *c = &ue->c;
    // The AMF hears of it: Initial Context Setup Failure, or the setup
    // response with the sessions failed.
    enb_ngap_nr_bearer_proc_failed(ue);
    ue_rrc_transaction_free(c, t);
    t->kind = RRC_TRANS_NONE;
    t->reason = 0;
    ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    enb_ue_run_pending_cn_procs(c);
}

} // namespace

int
nr_reconf_add_radio_bearer_config(NrUeCtx *ue, NrRrc_RRCReconfiguration_IEs *ies,
                                  NrRrc_RadioBearerConfig **rbc, int with_sk_counter)
{
    NrRrc_RadioBearerConfig *v = *rbc;
    *rbc = nullptr;
    if (!v)
        return 0;
    if (rbc_empty(v)) {
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, v);
        return 0;
    }
    int placed = 1;
    NrRrc_RRCReconfiguration_v1560_IEs *v1560 =
            &ies->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
    if (!ies->radioBearerConfig_present && rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 2)) {
        // Moved whole into the message, over what an unused value holds.
        asn1_free_contents(asn1_type_nr_rrc_RadioBearerConfig, &ies->radioBearerConfig);
        ies->radioBearerConfig = *v;
        ies->radioBearerConfig_present = 1;
        memset(v, 0, sizeof(*v));
    } else {
        uint8_t *buf = nullptr;
        const int len = rrc_encode_pdu(ue->c.enb, &buf, asn1_type_nr_rrc_RadioBearerConfig, v);
        if (len > 0) {
            v1560->radioBearerConfig2_present = 1;
            v1560->radioBearerConfig2.buf = buf;
            v1560->radioBearerConfig2.len = (uint64_t)len;
        } else {
            asn1_free(buf);
            placed = 0;
        }
    }
    asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, v);
    if (with_sk_counter) {
        v1560->sk_Counter_present = 1;
        v1560->sk_Counter = ue->sk_counter++;
    }
    if (v1560->radioBearerConfig2_present || v1560->sk_Counter_present) {
        ies->nonCriticalExtension_present = 1;
        ies->nonCriticalExtension.nonCriticalExtension_present = 1;
        ies->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension_present = 1;
    }
    return placed;
}

void
enb_send_rrc_reconfiguration_nr(NrUeCtx *ue, UeRrcTransaction *t, int reason)
{
    UECommon *c = &ue->c;
    if (reason == RRC_RECONF_INITIAL || reason == RRC_RECONF_CN_BEARERS ||
        reason == RRC_RECONF_DRB_CG_CHANGE)
        TVK_ASSERT(ue->mrdc_type != MRDC_TYPE_SCG);

    // 1. The transaction and the message.
    t->reason = reason;
    memset(&t->options, 0, sizeof(t->options));
    NrRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0; // c1
    msg.message.u.c1.choice = kDlDcchRrcReconfiguration;
    NrRrc_RRCReconfiguration *rr = &msg.message.u.c1.u.rrcReconfiguration;
    rr->rrc_TransactionIdentifier = t->id;
    rr->criticalExtensions.choice = 0; // rrcReconfiguration
    NrRrc_RRCReconfiguration_IEs *ies = &rr->criticalExtensions.u.rrcReconfiguration;
    NrRrc_RadioBearerConfig *rbc = &ies->radioBearerConfig;
    NrRrc_CellGroupConfig *cgc = nullptr;
    const int proc = ue->cn_bearer_proc_type;
    // The SCG part of an NR-DC master, placed after the own bearers.
    NrRrc_RadioBearerConfig *scg_rbc = nullptr;
    NrRrc_CellGroupConfig *scg_cgc = nullptr;
    int scg_key = 0, scg_release = 0;
    // The SCG's measurement configuration given through the remote API.
    NrUeMeasConfig *scg_meas = nullptr;
    const auto free_scg = [&] {
        if (scg_rbc)
            asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, scg_rbc);
        if (scg_cgc)
            asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, scg_cgc);
        scg_rbc = nullptr;
        scg_cgc = nullptr;
    };

    // 2. By reason.
    switch (reason) {
    case RRC_RECONF_INITIAL:
    case RRC_RECONF_CN_BEARERS: {
        add_pending_nas(ue, ies);
        bool srb2 = reason == RRC_RECONF_INITIAL;
        if (proc == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP ||
            proc == CN_BEARER_PROC_PDU_SESSION_SETUP) {
            const int want = flows_to_add(ue);
            cgc = enb_build_nr_cgc(ue, want, NR_CGC_BEARERS, nullptr);
            // The measurement gaps an inter-frequency neighbour needs come
            // with the measurement configuration, which is not built yet.
            const int got = enb_add_del_drb_config_nr(ue, want, 0, proc, rbc, cgc, &scg_rbc,
                                                      &scg_key, &scg_cgc, &scg_release, ies, t);
            if (got > 0) {
                ies->radioBearerConfig_present = 1;
                if (proc == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP && got < want)
                    ue_rrc_log(c, LOG_LEVEL_ERROR, "Not all DRB could be configured\n");
            } else if (want > 0) {
                if (proc == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP)
                    ue_rrc_log(c, LOG_LEVEL_ERROR, "Not all DRB could be configured\n");
                asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
                free_scg();
                asn1_free_contents(asn1_type_nr_rrc_DL_DCCH_Message, &msg);
                drb_setup_failed(ue, t);
                return;
            }
            srb2 = reason == RRC_RECONF_INITIAL || proc == CN_BEARER_PROC_PDU_SESSION_SETUP;
        } else if (proc == CN_BEARER_PROC_RELEASE_LISTED || proc == CN_BEARER_PROC_RELEASE_WHOLE ||
                   proc == CN_BEARER_PROC_PDU_SESSION_RELEASE) {
            const int n = flows_to_release(ue, proc);
            cgc = enb_build_nr_cgc(ue, -n, NR_CGC_BEARERS, nullptr);
            if (enb_add_del_drb_config_nr(ue, 0, n, proc, rbc, cgc, &scg_rbc, &scg_key, &scg_cgc,
                                          &scg_release, ies, t) > 0)
                ies->radioBearerConfig_present = 1;
        } else if (proc == CN_BEARER_PROC_PDU_SESSION_MODIFY) {
            const int j = flows_to_add(ue);
            const int i = flows_to_release(ue, proc);
            if (j > 0) {
                cgc = enb_build_nr_cgc(ue, j, NR_CGC_BEARERS, nullptr);
                if (i > 0) {
                    cgc->rlc_BearerToReleaseList_present = 1;
                    nr_asn1_list_resize(&cgc->rlc_BearerToReleaseList, (size_t)i);
                }
            } else if (i > 0) {
                cgc = enb_build_nr_cgc(ue, -i, NR_CGC_BEARERS, nullptr);
            }
            if (cgc) {
                if (enb_add_del_drb_config_nr(ue, j, i, proc, rbc, cgc, &scg_rbc, &scg_key,
                                              &scg_cgc, &scg_release, ies, t) > 0)
                    ies->radioBearerConfig_present = 1;
            } else {
                // Nothing for the radio: the NAS PDUs only.
                NrRrc_CellGroupConfig scratch;
                memset(&scratch, 0, sizeof(scratch));
                enb_add_del_drb_config_nr(ue, 0, 0, proc, rbc, &scratch, nullptr, nullptr, nullptr,
                                          nullptr, ies, t);
                asn1_free_contents(asn1_type_nr_rrc_CellGroupConfig, &scratch);
            }
        }
        // SRB2 once the UE has a PDU session.
        if (srb2 && has_pdu_session(ue) && !rbs_find_rb(&c->rbs, RB_TYPE_SRB, 2)) {
            if (!cgc)
                cgc = enb_build_nr_cgc(ue, 0, NR_CGC_BEARERS, nullptr);
            nr_add_srb_config(ue, rbc, cgc, 1, 1, 0);
            ies->radioBearerConfig_present = 1;
        }
        // The full measurement configuration and the UE-assistance
        // configuration of reason 1 come with the measurement and assistance
        // builders, which are not built yet.
        break;
    }
    case RRC_RECONF_RESUME:
    case RRC_RECONF_SCG_CGC:
        // For an SCG UE this cell group is its partner's to carry; the SCG
        // part of a reconfiguration is not built yet, so only an MCG UE
        // gets one here.
        if (ue->mrdc_type != MRDC_TYPE_SCG)
            cgc = enb_build_nr_cgc(
                    ue, 0, reason == RRC_RECONF_RESUME ? NR_CGC_PERIODIC : NR_CGC_PERIODIC_IDX,
                    nullptr);
        break;
    case RRC_RECONF_DRB_CG_CHANGE: {
        // Bearers between the cell groups of an NR-DC master: the flows
        // marked for the change.
        const int i = flows_marked_for_cg_change(ue);
        if (i > 0) {
            cgc = enb_build_nr_cgc(ue, i, NR_CGC_BEARERS, nullptr);
            cgc->rlc_BearerToReleaseList_present = 1;
            nr_asn1_list_resize(&cgc->rlc_BearerToReleaseList, (size_t)i);
        }
        if (i == 0 || enb_add_del_drb_config_nr(ue, i, i, proc, rbc, cgc, &scg_rbc, &scg_key,
                                                &scg_cgc, &scg_release, ies, t) == 0) {
            // Nothing moves: the procedure ends without a message. An undone
            // build may leave entries in lists not marked present.
            if (cgc)
                asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
            free_scg();
            ies->radioBearerConfig_present = 1;
            asn1_free_contents(asn1_type_nr_rrc_DL_DCCH_Message, &msg);
            ue_rrc_transaction_free(c, t);
            t->kind = RRC_TRANS_NONE;
            t->reason = 0;
            ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
            enb_ue_run_pending_cn_procs(c);
            return;
        }
        break;
    }
    case RRC_RECONF_PSCELL_CHANGE:
        // The SCG of an NR-DC master moves to the PSCell-change target.
        if (ue->mrdc_type == MRDC_TYPE_MCG)
            nr_mrdc_pscell_change_part(ue, ies, t);
        break;
    case RRC_RECONF_MANUAL:
        if (ue->pending_reconf.flags & (NR_PENDING_RECONF_FIRST_BWP | NR_PENDING_RECONF_PDSCH_SC))
            cgc = enb_build_nr_cgc(ue, 0, NR_CGC_PENDING, nullptr);
        // A measurement configuration given through the remote API replaces
        // the stored one; the UE's measurement gap is written into it and the
        // completion makes it the stored configuration.
        if ((ue->pending_reconf.flags & NR_PENDING_RECONF_MEAS) && ue->op_meas_config) {
            NrUeMeasConfig *rec = nr_ue_meas_config_new();
            TVK_ASSERT(rec);
            TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_MeasConfig, &rec->mc, ue->op_meas_config) ==
                       0);
            asn1_free_value(asn1_type_nr_rrc_MeasConfig, ue->op_meas_config);
            ue->op_meas_config = nullptr;
            nr_free_asn1_msg(&ue->meas_config);
            ue->meas_given = 1;
            nr_ue_update_meas_gap_state(ue, 0, NR_GAP_STATE_CONFIGURE);
            enb_set_meas_gap_nr(ue, &rec->mc);
            TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_MeasConfig, &ies->measConfig, &rec->mc) ==
                       0);
            ies->measConfig_present = 1;
            if (t->pending.value && t->pending.type)
                asn1_free_value(t->pending.type, t->pending.value);
            t->pending.type = asn1_type_nr_rrc_MeasConfig;
            t->pending.value = rec;
        }
        // The dedicated SIB1 of the remote API, moved into the message.
        if ((ue->pending_reconf.flags & NR_PENDING_RECONF_SIB1) && ue->op_sib1) {
            ASN1OctetString *o = &ies->nonCriticalExtension.dedicatedSIB1_Delivery;
            o->buf = static_cast<uint8_t *>(asn1_malloc((size_t)ue->op_sib1_len));
            TVK_ASSERT(o->buf);
            memcpy(o->buf, ue->op_sib1, (size_t)ue->op_sib1_len);
            o->len = (uint64_t)ue->op_sib1_len;
            ies->nonCriticalExtension.dedicatedSIB1_Delivery_present = 1;
            ies->nonCriticalExtension_present = 1;
        }
        tvk_free(ue->op_sib1);
        ue->op_sib1 = nullptr;
        ue->op_sib1_len = 0;
        t->options.manual_flags = ue->pending_reconf.flags;
        // The request is carried out: further manual requests are taken.
        ue->pending_reconf.flags = 0;
        // The SCG of an NR-DC master: what was asked of it (its first
        // active BWPs, its measurement configuration) goes in the SCG part.
        if (NrUeCtx *scg = nr_mrdc_scg(ue)) {
            const uint8_t f = scg->pending_reconf.flags;
            if (f & (NR_PENDING_RECONF_FIRST_BWP | NR_PENDING_RECONF_PDSCH_SC))
                scg_cgc = enb_build_nr_cgc(scg, 0, NR_CGC_PENDING, nullptr);
            if ((f & NR_PENDING_RECONF_MEAS) && scg->op_meas_config) {
                scg_meas = nr_ue_meas_config_new();
                TVK_ASSERT(scg_meas);
                TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_MeasConfig, &scg_meas->mc,
                                           scg->op_meas_config) == 0);
            }
            if (scg->op_meas_config)
                asn1_free_value(asn1_type_nr_rrc_MeasConfig, scg->op_meas_config);
            scg->op_meas_config = nullptr;
            scg->pending_reconf.flags = 0;
        }
        break;
    case RRC_RECONF_SCELL: {
        // A UE marked for an SCell change gets the cell group of reason 10
        // (the SCells its capabilities and the operator's list hold); the
        // SCG of an NR-DC master marked too gets its own in the SCG part.
        if (ue->scell_release_req) {
            ue->scell_release_req = 0;
            cgc = enb_build_nr_cgc(ue, 0, NR_CGC_SCELL_CHANGE, nullptr);
            if (cgc)
                t->options.nr_scell_change |= kScellChangeOwn;
        }
        NrUeCtx *scg = nr_mrdc_scg(ue);
        if (scg && scg->scell_release_req) {
            scg->scell_release_req = 0;
            scg_cgc = enb_build_nr_cgc(scg, 0, NR_CGC_SCELL_CHANGE, nullptr);
            if (scg_cgc)
                t->options.nr_scell_change |= kScellChangePartner;
        }
        break;
    }
    default:
        // Measurement configuration (6, 7, 9, 14), the secondary cell group
        // of MR-DC (2 with a partner, 11) and re-establishment are
        // not built yet; nothing of their own to say.
        break;
    }
    if (!rbc_empty(rbc))
        ies->radioBearerConfig_present = 1;
    if (scg_rbc || scg_cgc || scg_release || scg_meas)
        nr_mrdc_add_scg_part(ue, ies, t, &scg_rbc, &scg_cgc, scg_key, scg_release,
                             scg_meas ? &scg_meas->mc : nullptr);
    if (scg_meas) {
        // The SCG keeps the given configuration at once: it has no
        // completion of its own.
        NrUeCtx *scg = nr_ue(ue->other_cg_ue);
        nr_free_asn1_msg(&scg->meas_config);
        scg->meas_config = scg_meas;
        scg->meas_given = 1;
    }

    // 3. Measurement configuration (with the servingCellMO of the SCells
    // the cell group adds).
    if ((reason != RRC_RECONF_SCELL || cgc) &&
        nr_reconf_build_meas_config(ue, t, reason, &ies->measConfig, cgc))
        ies->measConfig_present = 1;

    // 4-9. Configured grants, UE assistance, need for gaps and the SCG part
    // come with their builders, which are not built yet.

    // 10. masterCellGroup; the cell group of an SCG UE that speaks for
    // itself (on SRB3) is its secondaryCellGroup.
    if (cgc) {
        uint8_t *buf = nullptr;
        const int len = rrc_encode_pdu(c->enb, &buf, asn1_type_nr_rrc_CellGroupConfig, cgc);
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
        if (len > 0 && ue->mrdc_type == MRDC_TYPE_SCG) {
            ies->secondaryCellGroup_present = 1;
            ies->secondaryCellGroup.buf = buf;
            ies->secondaryCellGroup.len = (uint64_t)len;
        } else if (len > 0) {
            ies->nonCriticalExtension_present = 1;
            ies->nonCriticalExtension.masterCellGroup_present = 1;
            ies->nonCriticalExtension.masterCellGroup.buf = buf;
            ies->nonCriticalExtension.masterCellGroup.len = (uint64_t)len;
        } else {
            asn1_free(buf);
        }
    }

    // 11. Sending, or nothing to say.
    if (ies->radioBearerConfig_present || ies->secondaryCellGroup_present ||
        ies->measConfig_present || ies->nonCriticalExtension_present) {
        NrUeCtx *timer_ue = ue;
        if (ue->mrdc_type == MRDC_TYPE_SCG && ue->other_cg_ue &&
            ue->other_cg_ue->type == UE_TYPE_NR)
            timer_ue = nr_ue(ue->other_cg_ue);
        if (timer_ue->inactivity_timer > 0)
            lte_timer_start(&timer_ue->c.inactivity_timer,
                            c->enb->tti + timer_ue->inactivity_timer);
        ue->rrc_reconf_pending = 1;
        enb_send_dcch_message_nr(ue, &msg, 0, 0, RRC_CONFIRM_NONE);
        if (proc == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP)
            ue_flush_dl_dcch_queue(c, true);
    } else {
        ue_rrc_transaction_free(c, t);
        t->kind = RRC_TRANS_NONE;
        t->reason = 0;
        // A gap whose release had nothing to carry is gone at once.
        if (reason == RRC_RECONF_MEAS_GAP || reason == RRC_RECONF_RSTD_GAP) {
            const int idx = reason == RRC_RECONF_MEAS_GAP ? 0 : 1;
            if (ue->meas_gap_state[idx] == NR_GAP_STATE_ALLOCATED)
                nr_ue_update_meas_gap_state(ue, idx, NR_GAP_STATE_NONE);
        }
    }
    asn1_free_contents(asn1_type_nr_rrc_DL_DCCH_Message, &msg);
}

void
nr_reconf_scell_change_complete(NrUeCtx *ue, const UeRrcTransaction *t)
{
    if (t->reason != RRC_RECONF_SCELL)
        return;
    // The SCells the UE now has are activated.
    if (t->options.nr_scell_change & kScellChangeOwn)
        nr_ue_scell_activation_update(ue, 0);
    NrUeCtx *scg = nr_mrdc_scg(ue);
    if ((t->options.nr_scell_change & kScellChangePartner) && scg)
        nr_ue_scell_activation_update(scg, 0);
}
