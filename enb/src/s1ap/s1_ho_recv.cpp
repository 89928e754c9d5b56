// S1AP mobility handlers: Handover Command and Preparation Failure at the
// source, Handover Request and MME Status Transfer at the target, Path
// Switch Request Acknowledge and Failure after an X2 handover, and the
// source's release after a successful handover.
#include "enb/s1ap/s1_ho.h"

#include "s1ap_ue_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/erab_mgmt.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"

#include <string.h>

namespace
{

// Each id has to be looked up together with the ASN.1 type of its own value, because the lookup
// result is cast straight to the matching C type. A wrong pairing would compile without a warning.
constexpr int kIeHandoverType = 1, kIeFwdList = 12, kIeReleaseListHoCmd = 13, kIeFwdItem = 14,
              kIeAdmittedList = 18, kIeFailedListHoReqAck = 19, kIeAdmittedItem = 20,
              kIeFailedItemHoReqAck = 21, kIeHoReqItem = 27, kIeSecurityContext = 40,
              kIeHoReqList = 53, kIeGummei = 75, kIeStatusItem = 89, kIeStatusContainer = 90,
              kIeSwitchedUlItem = 94, kIeSwitchedUlList = 95, kIeSourceToTarget = 104,
              kIeTargetToSource = 123, kIeCsgId = 127, kIeDataFwdNotPossible = 143,
              kIeSecurityResultItem = 334, kIeSecurityResultList = 335;
// A Handover Command is accepted with 0 or 5, depending on whether our target is an LTE or an NR
// cell. A Handover Request is accepted with 0 or 6.
constexpr uint32_t kHandoverIntraLte = 0, kHandoverEpsTo5gs = 5, kHandoverFivegsToEps = 6;
// CauseRadioNetwork values of this file (TS 36.413 9.2.1.3).
constexpr int kRnHoFailureInTarget = 6, kRnHoTargetNotAllowed = 7, kRnUnknownTargetId = 11,
              kRnNoRadioResourcesInTarget = 12, kRnInvalidCsgId = 38;

// T cannot be deduced from the arguments, so the caller names the C structure that belongs to @p
// type, and nothing checks that the two agree. The result is null when the IE is not found, which
// for an optional IE is a normal outcome.
template <typename T>
const T *
find_ie(const S1ap_S1AP_PDU *pdu, int id, const ASN1Type *type)
{
    return static_cast<const T *>(s1ap_find_ie(s1ap_pdu_ies(pdu), id, type));
}

// Optional extension containers are embedded in their parent structure beside a presence flag, so
// their address alone says nothing. This turns flag and address into one pointer that is null when
// the flag is 0, a form that can go straight into s1ap_find_ie().
const ApIeList *
ext_of(const uint32_t *present, const void *container)
{
    return *present ? static_cast<const ApIeList *>(container) : nullptr;
}

// Both links may be missing: the E-RAB may have no radio bearer, and the bearer may have no PDCP
// entity. Callers get null in either case and need only one test.
PdcpEntity *
drb_pdcp(Rb *rb)
{
    return rb && rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
}

// The PDCP status transfer and the uplink forwarding below apply to RLC AM bearers only, since
// lossless handover rests on RLC acknowledgements. A null bearer counts as not AM.
bool
drb_is_am(const Rb *rb)
{
    return rb && rb->params.pdcp.mode == PDCP_MODE_DRB_RLC_AM;
}

// An S1 handover of the UE in preparation: Handover Required sent and
// T_RELOC_PREP running.
bool
s1_preparing(const LteUeCtx *ue)
{
    // All five conditions are needed. An accepted command stops the timer and clears ho_prep, so a
    // repeated command fails here although the UE is still in HO_SOURCE_ONGOING. A late command
    // after the timer has run out fails as well.
    return ue->ho_state == HO_SOURCE_ONGOING && ue->ho_type == HO_TYPE_S1 && ue->ho_prep &&
           ue->ho_phase == HO_PHASE_PREPARATION && lte_timer_is_active(&ue->ho_timer);
}

// Only the cause is written. Diagnostics already collected in the report stay as they are and go
// out with it.
void
set_report(S1apErrorReport *r, int group, int value)
{
    r->cause_group = (uint32_t)group;
    r->cause_value = (uint32_t)value;
}

// Diagnostics {ie, reject, not understood} of a successful or unsuccessful
// outcome's procedure.
void
diag_not_understood(S1apErrorReport *r, const S1ap_S1AP_PDU *pdu, uint32_t ie)
{
    r->diag_present = 1;
    r->diag.has_procedure_code = r->diag.has_triggering_message =
            r->diag.has_procedure_criticality = 1;
    // The code and criticality are read through the successfulOutcome member for both kinds of
    // outcome, which relies on the two members having the same layout. Do not use this helper for
    // an initiating message without checking that.
    r->diag.procedure_code = pdu->u.successfulOutcome.procedureCode;
    // The PDU choice is used directly as the Triggering Message value, so the two enumerations
    // must be numbered alike.
    r->diag.triggering_message = (uint32_t)pdu->choice;
    r->diag.procedure_criticality = pdu->u.successfulOutcome.criticality;
    r->diag.ie_count = 1;
    r->diag.ies[0].criticality = 0;
    r->diag.ies[0].id = ie;
    r->diag.ies[0].type_of_error = 0;
}

// An LTE UE of the association by both identities; null with @p r filled.
LteUeCtx *
lte_ue_of(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu, uint32_t ids[2],
          S1apErrorReport *r)
{
    LteUeCtx *ue = s1ap_get_ue(enb, node, pdu, ids, r);
    // A context found under these ids may belong to another kind of UE. The handlers go on to use
    // fields of LteUeCtx, so such a context is reported as an unknown eNB id instead of being
    // returned.
    if (ue && ue->c.type != UE_TYPE_LTE) {
        set_report(r, S1AP_CAUSE_GROUP_RADIO_NETWORK, S1AP_CAUSE_RN_UNKNOWN_ENB_UE_S1AP_ID);
        return nullptr;
    }
    return ue;
}

// The invalid command of a handover in preparation: Error Indication, then
// the handover is cancelled.
void
refuse_command(CnNode *node, LteUeCtx *ue, const S1apErrorReport *r)
{
    // The Error Indication goes out while the handover is still in place; the state is then tested
    // again, so that the cancel runs only for a handover that is still in progress at the source.
    s1ap_ue_refuse(node, ue, 0, r, "invalid handover command\n");
    if (ue->ho_state == HO_SOURCE_ONGOING)
        enb_handover_cancel(ue, HO_CANCEL_OTHER);
}

} // namespace

/* ---- Dispatcher ---- */

int
enb_recv_s1ap_mobility_pdu(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    // The same procedure code stands for different messages depending on the PDU choice: Handover
    // Preparation is a Command as a successful outcome and a Preparation Failure as an
    // unsuccessful one. The return value is 1 when a handler was called, even if that handler
    // refused the message, and 0 when the caller still has to deal with the PDU.
    const uint32_t code = s1ap_pdu_code(pdu);
    switch (pdu->choice) {
    case AP_INITIATING_MESSAGE:
        if (code == S1AP_PROC_HANDOVER_RESOURCE_ALLOCATION) {
            enb_recv_s1ap_handover_request(enb, node, pdu, stream);
            return 1;
        }
        if (code == S1AP_PROC_MME_STATUS_TRANSFER) {
            enb_recv_s1ap_mme_status_transfer(enb, node, pdu, stream);
            return 1;
        }
        return 0;
    case AP_SUCCESSFUL_OUTCOME:
        if (code == S1AP_PROC_HANDOVER_PREPARATION) {
            enb_recv_s1ap_handover_command(enb, node, pdu, stream);
            return 1;
        }
        if (code == S1AP_PROC_PATH_SWITCH_REQUEST) {
            enb_recv_s1ap_path_switch_request_acknowledge(enb, node, pdu, stream);
            return 1;
        }
        return 0;
    case AP_UNSUCCESSFUL_OUTCOME:
        if (code == S1AP_PROC_HANDOVER_PREPARATION) {
            enb_recv_s1ap_handover_preparation_failure(enb, node, pdu, stream);
            return 1;
        }
        if (code == S1AP_PROC_PATH_SWITCH_REQUEST) {
            enb_recv_s1ap_path_switch_request_failure(enb, node, pdu, stream);
            return 1;
        }
        return 0;
    default:
        return 0;
    }
}

/* ---- Handover Command ---- */

void
enb_recv_s1ap_handover_command(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                               uint16_t stream)
{
    // A command that fails before or in Step 1 leaves the UE's handover state alone, so a stray
    // message cannot end it. From Step 2 on, the failures that end this handler also cancel the
    // handover.
    uint32_t ids[2];
    S1apErrorReport r;
    LteUeCtx *ue = lte_ue_of(enb, node, pdu, ids, &r);
    if (!ue) {
        s1ap_ue_refuse(node, nullptr, stream, &r, "invalid handover command\n");
        return;
    }
    // Step 1: only a handover in preparation takes a command.
    if (!s1_preparing(ue)) {
        ue_s1ap_log(ue, LOG_LEVEL_ERROR,
                    "unexpected handover command (no handover required or T_RELOC_PREP "
                    "expired)\n");
        set_report(&r, S1AP_CAUSE_GROUP_PROTOCOL, S1AP_CAUSE_PROT_MESSAGE_NOT_COMPATIBLE);
        s1ap_ue_refuse(node, ue, stream, &r, "invalid handover command\n");
        return;
    }
    // Step 2: the handover type of our target.
    const auto *ht = find_ie<uint32_t>(pdu, kIeHandoverType, asn1_type_s1ap_HandoverType);
    // ho_nr_target tells which type must come back: with 0 the command must say 0 (intra-LTE),
    // otherwise 5 (EPS to 5GS). A command for the other kind would carry a container that the
    // later steps treat wrongly.
    const bool nr = ue->ho_nr_target != 0;
    if (!ht || *ht != (nr ? kHandoverEpsTo5gs : kHandoverIntraLte)) {
        set_report(&r, S1AP_CAUSE_GROUP_PROTOCOL, S1AP_CAUSE_PROT_UNSPECIFIED);
        refuse_command(node, ue, &r);
        return;
    }
    // Step 3: the target's container.
    const auto *t2s = find_ie<ASN1OctetString>(pdu, kIeTargetToSource,
                                               asn1_type_s1ap_Target_ToSource_TransparentContainer);
    // The decoder may leave a partly built value behind when it fails, so v starts as null and is
    // freed whenever it is set, also on the error path.
    void *v = nullptr;
    if (!t2s || asn1_aper_decode(&v, asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer,
                                 t2s->buf, t2s->len, nullptr) < 0 ||
        !v) {
        if (v)
            asn1_free_value(asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer, v);
        // A missing container and an undecodable one are answered differently: the first is
        // reported as a missing IE, the second as a transfer syntax error whose diagnostics name
        // the container as not understood.
        if (!t2s) {
            s1ap_ue_report_missing(&r, pdu, kIeTargetToSource);
        } else {
            ue_s1ap_log(ue, LOG_LEVEL_ERROR,
                        "TargeteNB_ToSourceeNB_TransparentContainer: ASN1 decode error\n");
            set_report(&r, S1AP_CAUSE_GROUP_PROTOCOL, S1AP_CAUSE_PROT_TRANSFER_SYNTAX_ERROR);
            diag_not_understood(&r, pdu, kIeTargetToSource);
        }
        refuse_command(node, ue, &r);
        return;
    }
    auto *cont = static_cast<S1ap_TargeteNB_ToSourceeNB_TransparentContainer *>(v);
    // The MME's identity, ids[0], is taken over only if none was known yet; an identity already
    // held is kept.
    if (!ue->mme_ue_id_known) {
        ue->mme_ue_id = ids[0];
        ue->mme_ue_id_known = 1;
    }

    // Step 4: forwarding endpoints and the E-RABs the target refused.
    if (const auto *fl = find_ie<ApIeList>(pdu, kIeFwdList,
                                           asn1_type_s1ap_E_RABSubjecttoDataForwardingList)) {
        // An unreadable item or an E-RAB we do not have is skipped without failing the command.
        // Downlink and uplink are independent: each needs both an address and a TEID, and its
        // availability flag is set only after the endpoint has been parsed, so forwarding does not
        // start towards half an endpoint.
        for (uint64_t i = 0; i < fl->count; i++) {
            const auto *it = static_cast<const S1ap_E_RABDataForwardingItem *>(s1ap_get_ie_at(
                    fl, kIeFwdItem, asn1_type_s1ap_E_RABDataForwardingItem, (int)i));
            Erab *e = it ? ue_find_erab_by_id(&ue->c, it->e_RAB_ID) : nullptr;
            if (!e)
                continue;
            if (it->dL_transportLayerAddress_present && it->dL_gTP_TEID_present &&
                s1ap_get_gtp_endpoint(&e->fw_dl_ep, &it->dL_transportLayerAddress,
                                      &it->dL_gTP_TEID, enb->gtp_prefer_ipv4) == 0)
                e->fw_dl_avail = 1;
            if (it->uL_TransportLayerAddress_present && it->uL_GTP_TEID_present &&
                s1ap_get_gtp_endpoint(&e->fw_ul_ep, &it->uL_TransportLayerAddress,
                                      &it->uL_GTP_TEID, enb->gtp_prefer_ipv4) == 0)
                e->fw_ul_avail = 1;
        }
    }
    // The refused E-RABs are only marked here, not freed. The marks must be set before Step 6,
    // which would otherwise demand a security result for an E-RAB that the target has not taken.
    if (const auto *rl = find_ie<ApIeList>(pdu, kIeReleaseListHoCmd, asn1_type_s1ap_E_RABList)) {
        for (uint64_t i = 0; i < rl->count; i++) {
            const auto *it = static_cast<const S1ap_E_RABItem *>(
                    s1ap_get_ie_at(rl, S1AP_IE_E_RAB_ITEM, asn1_type_s1ap_E_RABItem, (int)i));
            if (Erab *e = it ? ue_find_erab_by_id(&ue->c, it->e_RAB_ID) : nullptr)
                e->ho_released = 1;
        }
    }

    // Step 5: the preparation is over.
    lte_timer_stop(&ue->ho_timer);
    // With ho_prep cleared, s1_preparing() is false for this UE, so a second Handover Command or a
    // late Preparation Failure is turned away.
    ue->ho_prep = 0;

    // Step 6: every protected E-RAB kept needs its security result (an NR
    // target's container carries none: its command goes to the UE in a
    // MobilityFromEUTRACommand).
    const ApIeList *cext = ext_of(&cont->iE_Extensions_present, &cont->iE_Extensions);
    const auto *srl = static_cast<const ApIeList *>(
            s1ap_find_ie(cext, kIeSecurityResultList, asn1_type_s1ap_E_RABSecurityResultList));
    bool ok = true;
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        // E-RABs without a security indication need no result, and bearers that do not come from
        // the MME are not part of this exchange.
        if (nr || e->type != CN_BEARER_MME || !e->sec_ind_present || e->ho_released)
            continue;
        bool found = false;
        // A missing result list gives no iterations, so the first protected E-RAB then fails. Only
        // the presence of an entry with the same E-RAB id is tested; the result it carries is not
        // read here.
        for (uint64_t i = 0; srl && i < srl->count && !found; i++) {
            const auto *it = static_cast<const S1ap_E_RABSecurityResultItem *>(s1ap_get_ie_at(
                    srl, kIeSecurityResultItem, asn1_type_s1ap_E_RABSecurityResultItem, (int)i));
            found = it && it->e_RAB_ID == e->erab_id;
        }
        if (!found) {
            ue_s1ap_log(ue, LOG_LEVEL_ERROR, "missing E-RABSecurityResult IE for ERAB %d\n",
                        (int)e->erab_id);
            ok = false;
            break;
        }
    }
    // The command goes to the UE from the timer wheel.
    if (ok)
        ok = cont->rRC_Container.len > 0 &&
             ue_set_pending_ho_command(ue, cont->rRC_Container.buf,
                                       (int)cont->rRC_Container.len) == 0;
    // The security results and the RRC container were read out of cont, so it can be freed only
    // now. It is freed for both outcomes, before ok is looked at.
    asn1_free_value(asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer, cont);
    // The preparation timer has already been stopped, so no expiry will end this handover any
    // more. The cancel has to do it, or the UE would stay in HO_SOURCE_ONGOING.
    if (!ok) {
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "invalid handover command\n");
        enb_handover_cancel(ue, HO_CANCEL_OTHER);
        return;
    }
    // Steps 7 and 8: the PDCP state, then the data, towards the target. An
    // NR PDCP does not continue the E-UTRA COUNTs: no status towards NR.
    if (!nr)
        enb_send_s1ap_enb_status_transfer(ue);
    handover_forward_erabs(ue);
}

/* ---- Handover Preparation Failure ---- */

void
enb_recv_s1ap_handover_preparation_failure(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                           uint16_t)
{
    // The UE is found by our own id alone; the MME's id in the message is not compared. A message
    // that names no LTE UE is logged and gets no Error Indication.
    const auto *id = find_ie<uint32_t>(pdu, S1AP_IE_ENB_UE_S1AP_ID, asn1_type_s1ap_ENB_UE_S1AP_ID);
    LteUeCtx *ue = id ? enb_s1ap_find_ue(enb, node, *id) : nullptr;
    if (!ue || ue->c.type != UE_TYPE_LTE) {
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "invalid handover preparation failure\n");
        return;
    }
    if (!s1_preparing(ue)) {
        ue_s1ap_log(ue, LOG_LEVEL_ERROR,
                    "unexpected handover preparation failure (no handover required or "
                    "T_RELOC_PREP expired)\n");
        return;
    }
    // The UE stays in this cell, so its state goes back to that of a UE without a handover. This
    // also makes s1_preparing() false for a command that arrives later.
    ue->ho_state = HO_NONE;
    ue->ho_phase = HO_PHASE_NONE;
    ue->ho_prep = 0;
    ue->ho_inter_system = 0;
    // A leftover NR target would make the next handover's command fail its type check, because
    // Step 2 of the Handover Command derives the expected type from this field.
    ue->ho_nr_target = 0;
    lte_timer_stop(&ue->ho_timer);
    ue_reset_bearer_flags(&ue->c);
    // An EPS-fallback return that could not hand over redirects instead.
    if (ue->ims_eps_fallback == 3)
        enb_trig_connection_release(&ue->c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                    S1AP_CAUSE_RN_INTERRAT_REDIRECTION);
}

/* ---- Handover Request ---- */

namespace
{

// The target of a Handover Request: what is built while it is read.
struct HoRequest {
    // These four have no initial value and must be set before fail() is called, which uses node
    // and stream to send its answer.
    EnbCtx *enb;
    CnNode *node;
    const S1ap_S1AP_PDU *pdu;
    uint16_t stream;
    S1apErrorReport r{};
    // The report's mme_ue_id points at this member once the identity is known. The object must
    // therefore stay in place while the report is in use; a copy would still point into the
    // original.
    uint32_t mme_id = 0;
    S1ap_SourceeNB_ToTargeteNB_TransparentContainer *cont = nullptr;
    LteRrc_HandoverPreparationInformation *hpi = nullptr;
    // Not released by the destructor, because on success the context outlives the request. Only
    // fail() frees it.
    LteUeCtx *ue = nullptr;
    uint8_t *cmd = nullptr;
    // One bit per id, for ids 0 to 31: E-RAB 5 sets 0x20. The acknowledge uses the mask to decide
    // which E-RABs get a security result.
    uint32_t from_source = 0; // E-RAB ids whose SecurityIndication came in the container

    // Runs on every return of the handler, so the error paths need no cleanup of their own for the
    // decoded values and the command buffer.
    ~HoRequest()
    {
        if (cont)
            asn1_free_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, cont);
        if (hpi)
            asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
        tvk_free(cmd);
    }
    // Handover Failure with the report; the half-built context is freed.
    void fail(int group, int value, const char *why)
    {
        // A negative group keeps the cause already in the report. The handler uses this after
        // collecting missing IEs, where the reporting helper has filled the report.
        if (group >= 0) {
            r.cause_group = (uint32_t)group;
            r.cause_value = (uint32_t)value;
        }
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "handover request refused: %s\n", why);
        // The handover state is cleared before the context is freed. Sending the failure
        // afterwards is possible because the report points at mme_id in this object and not into
        // the context.
        if (ue) {
            ue->ho_state = HO_NONE;
            ue_free(ue);
            ue = nullptr;
        }
        enb_send_s1ap_handover_failure(node, stream, &r);
    }
};

// The container's SecurityIndication of E-RAB @p id, or null.
const S1ap_SecurityIndication *
source_security_indication(const S1ap_SourceeNB_ToTargeteNB_TransparentContainer *c, int id)
{
    if (!c->e_RABInformationList_present)
        return nullptr;
    // The generated list structure is read as an ApIeList, which relies on both having the same
    // layout. The same cast is used for the other embedded lists in this file.
    const auto *l = reinterpret_cast<const ApIeList *>(&c->e_RABInformationList);
    for (uint64_t i = 0; i < l->count; i++) {
        const auto *it = static_cast<const S1ap_E_RABInformationListItem *>(s1ap_get_ie_at(
                l, 78, asn1_type_s1ap_E_RABInformationListItem, (int)i));
        // The first item with the wanted id decides. If it has no SecurityIndication extension the
        // result is null, and later items with the same id are not searched.
        if (!it || it->e_RAB_ID != id)
            continue;
        return static_cast<const S1ap_SecurityIndication *>(
                s1ap_find_ie(ext_of(&it->iE_Extensions_present, &it->iE_Extensions),
                             S1AP_IE_SECURITY_INDICATION, asn1_type_s1ap_SecurityIndication));
    }
    return nullptr;
}

LteCell *
find_target_cell(EnbCtx *enb, const S1ap_EUTRAN_CGI *cgi)
{
    // A PLMN is 3 octets and an E-UTRAN cell identity 28 bits. Other lengths are refused before
    // the values are read, as plmn[] has room for 3 octets only.
    if (cgi->pLMNidentity.len != 3 || cgi->cell_ID.len != 28)
        return nullptr;
    uint8_t plmn[3];
    ap_get_plmn(plmn, &cgi->pLMNidentity);
    const uint32_t id = get_bit_string(&cgi->cell_ID);
    // The comparison is with the base station's own PLMN, which is part of its global cell
    // identity. Whether the cell serves the UE's PLMN is a separate question, answered in Step 8.
    if (memcmp(plmn, enb->plmn, 3) != 0)
        return nullptr;
    for (int i = 0; i < enb->lte_cell_count; i++) {
        LteCell *c = enb->lte_cells[i];
        // The mask keeps the 28 bits that the identity has on the wire, so higher bits in the
        // configured value do not prevent a match. Empty slots in the cell table are skipped.
        if (c && (c->cell_common.cell_identity & 0xFFFFFFF) == id)
            return c;
    }
    return nullptr;
}

// Step 12: the admission of every item; @return the number admitted.
int
admit_erabs(HoRequest &q, const ApIeList *list, int *last_cause)
{
    // One failing E-RAB does not stop the others. It stays in the UE's list as ERAB_STATE_FAILED
    // with its cause, so that the acknowledge can report it. With three items of which the second
    // fails, the result is 2 and last_cause holds the second one's cause.
    LteUeCtx *ue = q.ue;
    int admitted = 0;
    for (uint64_t i = 0; i < list->count; i++) {
        const auto *v = static_cast<const S1ap_E_RABToBeSetupItemHOReq *>(s1ap_get_ie_at(
                list, kIeHoReqItem, asn1_type_s1ap_E_RABToBeSetupItemHOReq, (int)i));
        if (!v)
            continue;
        // The item only borrows pointers into the decoded PDU, so it is valid just for this pass
        // of the loop.
        ErabItem item = {};
        item.erab_id = v->e_RAB_ID;
        item.qos = &v->e_RABlevelQosParameters;
        item.tla = &v->transportLayerAddress;
        item.teid = &v->gTP_TEID;
        item.ext = ext_of(&v->iE_Extensions_present, &v->iE_Extensions);
        Erab *e = enb_erab_admit(&ue->c, ERAB_ADMIT_HANDOVER, &item);
        if (!e)
            continue;
        // The source's indication is a fallback: it is looked up only when admission left the
        // E-RAB without one, so an indication already set takes precedence.
        if (e->proc_state == ERAB_STATE_SETUP && !e->sec_ind_present) {
            if (const S1ap_SecurityIndication *si =
                        source_security_indication(q.cont, v->e_RAB_ID)) {
                e->sec_ind_present = 1;
                e->sec_ind = (uint8_t)si->integrityProtectionIndication;
                // The range test keeps the shift inside the 32-bit mask. The bit is set before the
                // indication is applied; if that fails, the E-RAB is gone from the list by the
                // time the results are written, so the bit has no effect.
                if (v->e_RAB_ID >= 0 && v->e_RAB_ID < 32)
                    q.from_source |= 1u << v->e_RAB_ID;
                const LteDrbConfig *dc = cell_find_qci_drb_config(
                        reinterpret_cast<const LteCell *>(ue->c.cell_common), e->qci);
                if (!erab_apply_security_indication(&ue->c, e, dc, 0)) {
                    e->proc_state = ERAB_STATE_FAILED;
                }
            }
        }
        if (e->proc_state == ERAB_STATE_SETUP) {
            // The mere presence of this IE rules out forwarding. The E-RAB is then admitted
            // without a downlink forwarding tunnel, and a missing tunnel is no error.
            const bool no_fwd = s1ap_find_ie(item.ext, kIeDataFwdNotPossible,
                                             asn1_type_s1ap_Data_Forwarding_Not_Possible) != nullptr;
            // The S1-U tunnel is opened first, then the downlink forwarding tunnel. If one of them
            // fails the E-RAB is refused as a whole. The uplink forwarding tunnel is left to Step
            // 14.
            if (erab_open_tunnel(&ue->c, e) < 0 ||
                (!no_fwd && erab_open_fw_tunnels(&ue->c, e, 1, 0) < 0)) {
                e->proc_state = ERAB_STATE_FAILED;
                e->release_cause = S1AP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE;
            }
        }
        if (e->proc_state == ERAB_STATE_SETUP)
            admitted++;
        else
            *last_cause = e->release_cause;
    }
    return admitted;
}

// The address and TEID written are our own, the ones the peer has to send to. The tunnel must not
// be null, as its TEID is read without a test.
int
set_tunnel_endpoint(ASN1BitString *tla, ASN1OctetString *teid, const struct sockaddr_storage *a,
                    void *tunnel)
{
    return s1ap_set_gtp_endpoint(tla, teid, a, static_cast<const GtpuTunnel *>(tunnel)->teid);
}

// Step 15: Handover Request Acknowledge; the failed E-RABs are freed.
int
send_request_acknowledge(HoRequest &q, int cmd_len)
{
    // The message is built as a chain on ok: once a step fails the later ones are skipped, and the
    // temporaries and the PDU are freed near the end. Before the call, admitted E-RABs must have
    // been moved to ERAB_STATE_IDLE.
    LteUeCtx *ue = q.ue;
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_SUCCESSFUL_OUTCOME, S1AP_PROC_HANDOVER_RESOURCE_ALLOCATION,
                                      asn1_type_s1ap_HandoverRequestAcknowledge, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    bool ok = s1ap_add_ue_ids(ies, ue, 1) == 0;
    auto *adm = ok ? static_cast<ApIeList *>(
                             s1ap_add_ie(ies, kIeAdmittedList, asn1_type_s1ap_E_RABAdmittedList, 1))
                   : nullptr;
    ok = adm != nullptr;
    ApIeList *failed = nullptr;
    const struct sockaddr_storage *local = erab_local_address(&ue->c, ue->cn_node);
    ok = ok && local;
    Erab *e, *t;
    // The safe form of the loop is required because refused E-RABs are freed while the list is
    // being walked.
    list_for_each_entry_safe(e, t, &ue->c.erab_list, link)
    {
        if (!ok)
            break;
        if (e->type != CN_BEARER_MME)
            continue;
        // Idle means admitted, since the handler moved the successful E-RABs from SETUP to IDLE
        // just before. An MME E-RAB in another state is reported as failed and removed.
        if (e->proc_state == ERAB_STATE_IDLE) {
            auto *it = static_cast<S1ap_E_RABAdmittedItem *>(
                    s1ap_add_ie(adm, kIeAdmittedItem, asn1_type_s1ap_E_RABAdmittedItem, 1));
            ok = it && set_tunnel_endpoint(&it->transportLayerAddress, &it->gTP_TEID, local,
                                           e->tunnel[0]) == 0;
            if (ok) {
                it->e_RAB_ID = e->erab_id;
                // tunnel[0] carries the S1-U traffic, tunnel[1] the forwarded downlink data and
                // tunnel[2] the forwarded uplink data. The two forwarding endpoints are optional,
                // and their presence flags are set only if the tunnel exists.
                if (e->tunnel[1]) {
                    it->dL_transportLayerAddress_present = it->dL_gTP_TEID_present = 1;
                    ok = set_tunnel_endpoint(&it->dL_transportLayerAddress, &it->dL_gTP_TEID,
                                             local, e->tunnel[1]) == 0;
                }
                if (ok && e->tunnel[2]) {
                    it->uL_TransportLayerAddress_present = it->uL_GTP_TEID_present = 1;
                    ok = set_tunnel_endpoint(&it->uL_TransportLayerAddress, &it->uL_GTP_TEID,
                                             local, e->tunnel[2]) == 0;
                }
            }
        } else {
            // The list is created at the first refused E-RAB. If all were admitted the IE is left
            // out altogether, because an empty list is not valid in S1AP.
            if (!failed)
                failed = static_cast<ApIeList *>(s1ap_add_ie(
                        ies, kIeFailedListHoReqAck, asn1_type_s1ap_E_RABFailedtoSetupListHOReqAck,
                        1));
            auto *it = failed ? static_cast<S1ap_E_RABFailedToSetupItemHOReqAck *>(s1ap_add_ie(
                                        failed, kIeFailedItemHoReqAck,
                                        asn1_type_s1ap_E_RABFailedToSetupItemHOReqAck, 1))
                              : nullptr;
            ok = it != nullptr;
            if (it) {
                it->e_RAB_ID = e->erab_id;
                // The group is fixed, so release_cause must hold a radio network cause value; a
                // value from another group would be sent with the wrong meaning.
                it->cause.choice = S1AP_CAUSE_GROUP_RADIO_NETWORK;
                it->cause.u.radioNetwork = (uint32_t)e->release_cause;
            }
            // The id and cause have been copied into the message by now. The secondary bearers go
            // first, then the E-RAB's own bearer with its pointer cleared, and the E-RAB last, as
            // it is what still leads to them.
            erab_release_secondary_drbs(e);
            if (e->drb) {
                rb_free(e->drb, true);
                e->drb = nullptr;
            }
            enb_erab_free(&ue->c, e);
        }
    }
    // The HandoverCommand, and the integrity results of the E-RABs whose
    // SecurityIndication came from the source.
    S1ap_TargeteNB_ToSourceeNB_TransparentContainer c;
    // Zeroing makes the unconditional asn1_free_contents() below work even when an earlier failure
    // means that nothing was filled in.
    memset(&c, 0, sizeof(c));
    uint8_t *enc = nullptr;
    ok = ok && asn1_set_octet_string_bytes(&c.rRC_Container, q.cmd, (uint64_t)cmd_len) == 0;
    // Without an indication from the source container the extension is left out. The source side
    // of this file demands a result only for the protected E-RABs it kept.
    if (ok && q.from_source) {
        auto *cext = reinterpret_cast<ApIeList *>(&c.iE_Extensions);
        auto *srl = static_cast<ApIeList *>(
                s1ap_add_ie(cext, kIeSecurityResultList, asn1_type_s1ap_E_RABSecurityResultList, 1));
        ok = srl != nullptr;
        c.iE_Extensions_present = 1;
        list_for_each_entry(e, &ue->c.erab_list, link)
        {
            if (!ok)
                break;
            // The id test comes before the shift, which would be undefined for 32 or more. Refused
            // E-RABs were freed above, so the remaining matches are admitted ones.
            if (e->type != CN_BEARER_MME || e->erab_id >= 32 ||
                !(q.from_source & (1u << e->erab_id)))
                continue;
            auto *it = static_cast<S1ap_E_RABSecurityResultItem *>(s1ap_add_ie(
                    srl, kIeSecurityResultItem, asn1_type_s1ap_E_RABSecurityResultItem, 1));
            ok = it != nullptr;
            if (it) {
                it->e_RAB_ID = e->erab_id;
                // 0 stands for integrity protection performed and 1 for not performed, so the flag
                // is inverted here.
                it->securityResult.integrityProtectionResult = e->up_integrity ? 0 : 1;
            }
        }
    }
    if (ok) {
        // The container travels as an octet string inside the S1AP message, so it is encoded on
        // its own first and its bytes are then put into the IE. A result of 0 or less counts as
        // failure.
        const int64_t n =
                asn1_aper_encode(&enc, asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer, &c);
        auto *o = n > 0 ? static_cast<ASN1OctetString *>(s1ap_add_ie(
                                  ies, kIeTargetToSource,
                                  asn1_type_s1ap_Target_ToSource_TransparentContainer, 0))
                        : nullptr;
        ok = o && asn1_set_octet_string_bytes(o, enc, (uint64_t)n) == 0;
    }
    asn1_free(enc);
    asn1_free_contents(asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer, &c);
    // The cast from CellCommon to LteCell holds because this UE belongs to an LTE cell, whose
    // cell_common must be the first member.
    const LteCell *cell = reinterpret_cast<const LteCell *>(ue->c.cell_common);
    // A negative csg_id means that the cell has no CSG, and the IE is then left out.
    if (ok && cell->csg_id >= 0)
        ok = s1ap_add_csg_id(ies, (uint32_t)cell->csg_id, 1) == 0;
    if (ok && ue->c.eutra_caps.ce_mode_b_r13) {
        auto *ce = static_cast<uint32_t *>(s1ap_add_ie(ies, S1AP_IE_CE_MODE_B_SUPPORT_INDICATOR,
                                                       asn1_type_s1ap_CE_mode_B_SupportIndicator,
                                                       1));
        ok = ce != nullptr;
        if (ce)
            *ce = 0; // supported
    }
    // The PDU is freed here only if it was not completed; otherwise it is handed to
    // ue_s1ap_send(), whose result becomes ours. A negative result makes the handler send a
    // Handover Failure and free the UE.
    if (!ok) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        return -1;
    }
    return ue_s1ap_send(ue, pdu);
}

} // namespace

void
enb_recv_s1ap_handover_request(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                               uint16_t stream)
{
    // Nothing is allocated for the UE until Step 8 has passed. From then on q.ue is set, and
    // leaving through fail() also frees the new context with what was set up in it.
    HoRequest q;
    q.enb = enb;
    q.node = node;
    q.pdu = pdu;
    q.stream = stream;
    S1apErrorReport &r = q.r;

    // Step 1: the MME's identity of the UE.
    const auto *mme = find_ie<uint32_t>(pdu, S1AP_IE_MME_UE_S1AP_ID, asn1_type_s1ap_MME_UE_S1AP_ID);
    // A Handover Failure must carry the MME's identity. Without it the answer is the general
    // refusal instead of q.fail().
    if (!mme) {
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_MME_UE_S1AP_ID);
        s1ap_ue_refuse(node, nullptr, stream, &r, "ignoring handover request\n");
        return;
    }
    q.mme_id = *mme;
    r.mme_ue_id = &q.mme_id;

    // Step 2: the handover type.
    const auto *ht = find_ie<uint32_t>(pdu, kIeHandoverType, asn1_type_s1ap_HandoverType);
    if (!ht || (*ht != kHandoverIntraLte && *ht != kHandoverFivegsToEps)) {
        q.fail(S1AP_CAUSE_GROUP_RADIO_NETWORK, kRnHoTargetNotAllowed, "handover type");
        return;
    }
    const bool from_5gs = *ht == kHandoverFivegsToEps;

    // Step 3: the mandatory IEs.
    const auto *ambr = find_ie<S1ap_UEAggregateMaximumBitrate>(
            pdu, S1AP_IE_UE_AMBR, asn1_type_s1ap_UEAggregateMaximumBitrate);
    const auto *list = find_ie<ApIeList>(pdu, kIeHoReqList, asn1_type_s1ap_E_RABToBeSetupListHOReq);
    const auto *s2t = find_ie<ASN1OctetString>(pdu, kIeSourceToTarget,
                                               asn1_type_s1ap_Source_ToTarget_TransparentContainer);
    const auto *sec = find_ie<S1ap_UESecurityCapabilities>(pdu, S1AP_IE_UE_SECURITY_CAPABILITIES,
                                                           asn1_type_s1ap_UESecurityCapabilities);
    const auto *sc = find_ie<S1ap_SecurityContext>(pdu, kIeSecurityContext,
                                                   asn1_type_s1ap_SecurityContext);
    // The whole list is checked before a UE exists: it must have at least one item, and a single
    // unreadable item refuses the whole request. Admission can later treat the items as readable.
    bool items_ok = list && list->count > 0;
    for (uint64_t i = 0; items_ok && i < list->count; i++)
        items_ok = s1ap_get_ie_at(list, kIeHoReqItem, asn1_type_s1ap_E_RABToBeSetupItemHOReq,
                                  (int)i) != nullptr;
    // The checks do not stop at the first problem, so that one Handover Failure names the faulty
    // IEs together. With the UE-AMBR and the security context both absent, for example, both are
    // reported.
    if (!ambr)
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_UE_AMBR);
    if (!list)
        s1ap_ue_report_missing(&r, pdu, kIeHoReqList);
    else if (!items_ok)
        s1ap_ue_report_missing(&r, pdu, kIeHoReqItem);
    if (!s2t)
        s1ap_ue_report_missing(&r, pdu, kIeSourceToTarget);
    if (!sec)
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_UE_SECURITY_CAPABILITIES);
    // The next hop is a 256-bit key. A value of another length is treated like a missing IE, so
    // the key derivation in Step 10 can rely on 32 octets.
    if (!sc || sc->nextHopParameter.len != 256)
        s1ap_ue_report_missing(&r, pdu, kIeSecurityContext);
    if (r.diag.ie_count > 0) {
        q.fail(-1, 0, "mandatory IE missing");
        return;
    }
    uint64_t dl = 0, ul = 0;
    s1ap_get_ue_ambr(ambr, &dl, &ul);
    // Only a rate of 0 in both directions is refused. With a downlink of 0 and an uplink of 50
    // Mbit/s the request goes on.
    if (!dl && !ul) {
        r.diag_present = 1;
        r.diag.ie_count = 1;
        r.diag.ies[0].criticality = 0;
        r.diag.ies[0].id = S1AP_IE_UE_AMBR;
        r.diag.ies[0].type_of_error = 0;
        q.fail(S1AP_CAUSE_GROUP_PROTOCOL, S1AP_CAUSE_PROT_SEMANTIC_ERROR, "UE-AMBR 0");
        return;
    }
    // Later failures are about cells, resources or the container and carry just a cause, without
    // diagnostics of an IE.
    r.diag_present = 0;

    // Step 4: the GUMMEI, else the MME's first one.
    uint8_t plmn[3] = {};
    uint16_t group = 0;
    uint8_t code = 0;
    const auto *gummei = find_ie<S1ap_GUMMEI>(pdu, kIeGummei, asn1_type_s1ap_GUMMEI);
    // The lengths are tested before the octets are read into a 3-octet PLMN, a 16-bit group and an
    // 8-bit code. If one of them does not fit, the whole GUMMEI is passed over in favour of the
    // fallback.
    if (gummei && gummei->pLMN_Identity.len == 3 && gummei->mME_Group_ID.len == 2 &&
        gummei->mME_Code.len == 1) {
        ap_get_plmn(plmn, &gummei->pLMN_Identity);
        group = (uint16_t)get_octet_string(&gummei->mME_Group_ID);
        code = (uint8_t)get_octet_string(&gummei->mME_Code);
    } else if (node->served.plmn_count > 0) {
        memcpy(plmn, node->served.plmns[0], 3);
        group = node->served.group_count > 0 ? node->served.group_ids[0] : 0;
        code = node->served.code_count > 0 ? node->served.codes[0] : 0;
    } else {
        // The last resort is our own PLMN with group and code 0, for an MME that has announced no
        // served PLMN.
        memcpy(plmn, enb->plmn, 3);
    }

    // Step 5: the source's container.
    void *v = nullptr;
    if (asn1_aper_decode(&v, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, s2t->buf,
                         s2t->len, nullptr) < 0 ||
        !v) {
        if (v)
            asn1_free_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, v);
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR,
                          "SourceeNB_ToTargeteNB_TransparentContainer: ASN1 decode error\n");
        q.fail(S1AP_CAUSE_GROUP_RADIO_NETWORK, S1AP_CAUSE_RN_UNSPECIFIED, "container");
        return;
    }
    // From here the destructor frees the container. Pointers into it, such as the history and the
    // extensions, must not outlive q.
    q.cont = static_cast<S1ap_SourceeNB_ToTargeteNB_TransparentContainer *>(v);

    // Step 6: a cell of this base station.
    LteCell *cell = find_target_cell(enb, &q.cont->targetCell_ID);
    if (!cell) {
        q.fail(S1AP_CAUSE_GROUP_RADIO_NETWORK, kRnUnknownTargetId, "unknown target cell");
        return;
    }
    CellCommon *cc = &cell->cell_common;

    // Step 7: CSG.
    const int member_present =
            find_ie<uint32_t>(pdu, S1AP_IE_CSG_MEMBERSHIP_STATUS,
                              asn1_type_s1ap_CSGMembershipStatus) != nullptr;
    uint32_t csg = 0;
    const bool csg_given = s1ap_get_csg_id(s1ap_pdu_ies(pdu), &csg) == 1;
    // A membership status in the request settles the matter, and the CSG id is not compared.
    // Without it, a CSG id in the request must equal the cell's: id 7 is refused by a cell with
    // csg_id 9 and by one with -1. A request with neither IE passes.
    if (!member_present && csg_given && (cell->csg_id < 0 || (uint32_t)cell->csg_id != csg)) {
        q.fail(S1AP_CAUSE_GROUP_RADIO_NETWORK, kRnInvalidCsgId, "CSG");
        return;
    }

    // Step 8: room in the cell, which must be active (it has an uplink
    // carrier, as for the other handover targets) and serve the PLMN.
    if (cell_check_ue_capacity(cc) || cc->ul_earfcn == ENB_NO_UL_FREQ ||
        !cell_serves_plmn(plmn, cc)) {
        q.fail(S1AP_CAUSE_GROUP_RADIO_NETWORK, kRnNoRadioResourcesInTarget, "cell");
        return;
    }
    LteUeCtx *ue = ue_alloc(cell, -1);
    if (!ue) {
        q.fail(S1AP_CAUSE_GROUP_RADIO_NETWORK, kRnNoRadioResourcesInTarget, "no UE context");
        return;
    }
    // Once stored here the context belongs to the request, and the calls of q.fail() below free
    // it.
    q.ue = ue;

    // Step 9: the new UE.
    ue->cn_node = node;
    UeSctpStream sst = {&node->out_streams, &node->next_stream};
    ue->c.cn_stream = enb_ue_next_sctp_stream(&sst);
    ue->c.cn_5gc = 0;
    memcpy(ue->plmn, plmn, 3);
    ue->registered_mme = 1;
    memcpy(ue->reg_mme_plmn, plmn, 3);
    ue->reg_mmegi = group;
    ue->reg_mmec = code;
    ue->mme_ue_id = q.mme_id;
    ue->mme_ue_id_known = 1;
    ue->cn_ctx = 1;
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    ue->ho_type = HO_TYPE_S1;
    // This state together with HO_TYPE_S1 is what the MME Status Transfer handler requires, so it
    // must be set before the acknowledge invites that message.
    ue->ho_state = HO_TARGET_WAITING;
    ue->ho_from_5gs = from_5gs ? 1 : 0;
    ue->ho_inter_system = from_5gs ? 1 : 0;
    // After a handover from 5GS the PDCP COUNTs are not continued. The flag makes the status
    // transfer handler return early and keeps Step 14 from opening uplink forwarding tunnels.
    ue->ho_no_status_transfer = from_5gs ? 1 : 0;
    // The conditional applies to the whole || expression: the flag is 1 if the cell's option
    // forces a full configuration or if the UE comes from 5GS.
    ue->ho_full_config = cell->ueo.ho_force_full_config || from_5gs ? 1 : 0;
    ue->ho_pdcp_flags = 0;
    ue->ambr_dl = dl;
    ue->ambr_ul = ul;
    ue_store_security_capabilities(ue, sec);
    ue->ho_csg_member = member_present ? (uint8_t)s1ap_get_csg_membership_status(s1ap_pdu_ies(pdu))
                                       : 0;
    if (const auto *hrl = find_ie<S1ap_HandoverRestrictionList>(
                pdu, S1AP_IE_HANDOVER_RESTRICTION_LIST, asn1_type_s1ap_HandoverRestrictionList)) {
        // Kept re-encoded: a list outside its constraints is not taken.
        if (asn1_check_constraints(asn1_type_s1ap_HandoverRestrictionList, hrl, nullptr))
            ue_set_handover_restriction_list(ue, hrl);
        else
            ue_s1ap_log(ue, LOG_LEVEL_WARN, "handover restriction list ignored (constraints)\n");
    }
    if (const auto *m =
                find_ie<ASN1BitString>(pdu, S1AP_IE_MASKED_IMEISV, asn1_type_s1ap_Masked_IMEISV))
        ue_set_masked_imeisv(ue, m);
    if (const auto *nr = find_ie<S1ap_NRUESecurityCapabilities>(
                pdu, S1AP_IE_NR_UE_SECURITY_CAPABILITIES, asn1_type_s1ap_NRUESecurityCapabilities))
        ue_set_nr_security_capabilities(ue, nr);

    // Step 10: the UE's radio configuration and key.
    const int rd = enb_decode_handover_preparation_information(
            ue, q.cont->rRC_Container.buf, (int)q.cont->rRC_Container.len, &q.hpi,
            sc->nextHopParameter.buf, (int)sc->nextHopChainingCount);
    // A result of -2 is reported as unsupported security algorithms, and other negative results as
    // an unspecified radio cause.
    if (rd < 0) {
        q.fail(S1AP_CAUSE_GROUP_RADIO_NETWORK,
               rd == -2 ? S1AP_CAUSE_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED
                        : S1AP_CAUSE_RN_UNSPECIFIED,
               "HandoverPreparationInformation");
        return;
    }
    // The next hop received was handed to the decoding step for this handover's key. None is left
    // over for a further handover, so the context must not claim to hold one.
    ue->nh_present = 0;
    // The history is duplicated because the container is freed when the handler returns. An empty
    // history, or one outside its constraints, is dropped without failing the handover.
    if (q.cont->uE_HistoryInformation.count > 0 &&
        asn1_check_constraints(asn1_type_s1ap_UE_HistoryInformation,
                               &q.cont->uE_HistoryInformation, nullptr))
        ue->ue_history = asn1_dup_value(asn1_type_s1ap_UE_HistoryInformation,
                                        &q.cont->uE_HistoryInformation);
    if (q.cont->iE_Extensions_present &&
        s1ap_find_ie(reinterpret_cast<const ApIeList *>(&q.cont->iE_Extensions), 296,
                     asn1_type_s1ap_IMSvoiceEPSfallbackfrom5G))
        ue->ims_eps_fallback = 1;

    // Step 11: the radio resources.
    int earfcn = cc->dl_earfcn;
    const int band = ue_get_cell_band_earfcn(&ue->c, cc, &earfcn);
    // The UE's band support is tested only if the EARFCN is still the cell's own, that is, no
    // alternative band was picked for this UE. The allocation comes last in the condition, so
    // nothing is reserved for a UE that the cell cannot serve.
    if ((ue->br && !cell->br_enabled) || (earfcn == cc->dl_earfcn && !ue_supports_band(&ue->c, band)) ||
        ue_allocate_resources(ue) < 0) {
        q.fail(S1AP_CAUSE_GROUP_RADIO_NETWORK, kRnNoRadioResourcesInTarget, "radio resources");
        return;
    }
    // A period of 0 or less means that the UE has no inactivity supervision. The timer takes an
    // absolute wheel tick, hence the addition.
    if (ue->inactivity_timer_ms > 0)
        lte_timer_start(&ue->c.inactivity_timer, enb->wheel.tick + ue->inactivity_timer_ms);

    // Steps 12 and 13: the E-RABs.
    int last_cause = S1AP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE;
    if (admit_erabs(q, list, &last_cause) == 0) {
        q.fail(S1AP_CAUSE_GROUP_RADIO_NETWORK, last_cause, "no E-RAB admitted");
        return;
    }

    // Step 14: the command, then the uplink forwarding tunnels.
    const int cmd_len = build_handover_command(ue, &q.cmd, q.hpi, 0, 0, nullptr, 0);
    // The command was built while the admitted E-RABs were still in ERAB_STATE_SETUP. Moving them
    // to IDLE first would change the state that the builder sees.
    if (cmd_len < 0) {
        q.fail(S1AP_CAUSE_GROUP_RADIO_NETWORK, S1AP_CAUSE_RN_UNSPECIFIED, "handover command");
        return;
    }
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (e->type != CN_BEARER_MME || e->proc_state != ERAB_STATE_SETUP)
            continue;
        // From here on IDLE marks the admitted E-RABs, which is the test
        // send_request_acknowledge() uses to tell them from the refused ones.
        e->proc_state = ERAB_STATE_IDLE;
        // Uplink forwarding makes sense only if the COUNTs are continued, the bearer is AM and a
        // downlink forwarding tunnel shows that forwarding is possible. The result is not checked:
        // the tunnel is optional, and the acknowledge offers it only if tunnel[2] is set.
        if (!ue->ho_no_status_transfer && e->tunnel[1] && drb_is_am(e->drb))
            erab_open_fw_tunnels(&ue->c, e, 0, 1);
    }

    // Steps 15 and 16: the answer; nothing leaves the bearers before the UE is there.
    if (send_request_acknowledge(q, cmd_len) < 0) {
        q.fail(S1AP_CAUSE_GROUP_RADIO_NETWORK, S1AP_CAUSE_RN_UNSPECIFIED, "acknowledge");
        return;
    }
    ue_update_ambr(ue);
    rbs_reestablish(&ue->c.rbs, true, RB_STATE_SUSPENDED, 0);
}

/* ---- MME Status Transfer ---- */

void
enb_recv_s1ap_mme_status_transfer(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                  uint16_t stream)
{
    static const char what[] = "ignoring mme status transfer\n";
    uint32_t ids[2];
    S1apErrorReport r;
    LteUeCtx *ue = lte_ue_of(enb, node, pdu, ids, &r);
    if (!ue) {
        s1ap_ue_refuse(node, nullptr, stream, &r, what);
        return;
    }
    // The status is useful only between the Handover Request and the UE's arrival. Outside that
    // window it is logged and dropped without an Error Indication, so PDCP entities already in use
    // are not overwritten.
    if (ue->ho_state != HO_TARGET_WAITING || ue->ho_type != HO_TYPE_S1) {
        ue_s1ap_log(ue, LOG_LEVEL_ERROR, "UE not prepared for S1 handover; ignore mme status transfer\n");
        return;
    }
    if (ue->ho_no_status_transfer)
        return;
    const auto *cont = find_ie<S1ap_ENB_StatusTransfer_TransparentContainer>(
            pdu, kIeStatusContainer, asn1_type_s1ap_ENB_StatusTransfer_TransparentContainer);
    if (!cont) {
        s1ap_ue_report_missing(&r, pdu, kIeStatusContainer);
        s1ap_ue_refuse(node, ue, stream, &r, what);
        return;
    }
    const auto *l = reinterpret_cast<const ApIeList *>(&cont->bearers_SubjectToStatusTransferList);
    for (uint64_t i = 0; i < l->count; i++) {
        const auto *it = static_cast<const S1ap_Bearers_SubjectToStatusTransfer_Item *>(
                s1ap_get_ie_at(l, kIeStatusItem, asn1_type_s1ap_Bearers_SubjectToStatusTransfer_Item,
                               (int)i));
        if (!it)
            continue;
        // A problem with one item skips just that item; the COUNTs of the other bearers are still
        // applied.
        Erab *e = ue_find_erab_by_id(&ue->c, it->e_RAB_ID);
        if (!e) {
            ue_s1ap_log(ue, LOG_LEVEL_ERROR, "erab_id %d not found\n", (int)it->e_RAB_ID);
            continue;
        }
        PdcpEntity *pe = drb_pdcp(e->drb);
        // The PDCP state is set for RLC AM bearers only, and the test also covers an E-RAB that
        // has no bearer or no PDCP entity.
        if (!pe || !drb_is_am(e->drb)) {
            ue_s1ap_log(ue, LOG_LEVEL_ERROR, "erab_id %d does not use RLC AM\n",
                        (int)it->e_RAB_ID);
            continue;
        }
        PdcpSnStatus st;
        if (s1_read_status_item(&st, it) == 0)
            pdcp_set_status(pe, &st);
        // The bitmap is freed whether or not the item could be read. s1_read_status_item() must
        // therefore leave a freeable or null pointer on failure too, and pdcp_set_status() must
        // not keep the pointer.
        tvk_free(st.bitmap);
    }
}

/* ---- Path Switch Request Acknowledge and Failure ---- */

void
enb_recv_s1ap_path_switch_request_acknowledge(EnbCtx *enb, CnNode *node,
                                              const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    static const char what[] = "ignoring path switch request acknowledge\n";
    uint32_t ids[2];
    S1apErrorReport r;
    LteUeCtx *ue = lte_ue_of(enb, node, pdu, ids, &r);
    if (!ue) {
        s1ap_ue_refuse(node, nullptr, stream, &r, what);
        return;
    }
    // The MME may assign a new identity at the path switch, so it replaces the old one
    // unconditionally. It is stored before the other checks, and the refusals below already run
    // with the new value.
    ue->mme_ue_id = ids[0];
    ue->mme_ue_id_known = 1;
    const auto *sc = find_ie<S1ap_SecurityContext>(pdu, kIeSecurityContext,
                                                   asn1_type_s1ap_SecurityContext);
    // The checks down to the UE-AMBR come before the updates, so a refused message changes nothing
    // in the context but the MME's identity. The length test also covers the 32-byte copy of the
    // key below.
    if (!sc || sc->nextHopParameter.len != 256) {
        s1ap_ue_report_missing(&r, pdu, kIeSecurityContext);
        s1ap_ue_refuse(node, ue, stream, &r, what);
        return;
    }
    const LteCell *cell = reinterpret_cast<const LteCell *>(ue->c.cell_common);
    // A cell with a CSG id but without the CSG indication is open to members and non-members
    // alike, so it has to be told which of the two the UE is.
    if (cell->csg_id >= 0 && !cell->csg_indication &&
        !find_ie<uint32_t>(pdu, S1AP_IE_CSG_MEMBERSHIP_STATUS, asn1_type_s1ap_CSGMembershipStatus)) {
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_CSG_MEMBERSHIP_STATUS);
        // The helper has just added its entry at the end, so the last one is the membership
        // status, and its criticality is changed to ignore.
        r.diag.ies[r.diag.ie_count - 1].criticality = 1; // ignore
        s1ap_ue_refuse(node, ue, stream, &r, what);
        return;
    }
    const auto *ambr = find_ie<S1ap_UEAggregateMaximumBitrate>(
            pdu, S1AP_IE_UE_AMBR, asn1_type_s1ap_UEAggregateMaximumBitrate);
    uint64_t dl = 0, ul = 0;
    if (ambr)
        s1ap_get_ue_ambr(ambr, &dl, &ul);
    // The IE is optional here: if it is absent the stored rates stay in force. If it is present, 0
    // in both directions is refused, as in the Handover Request.
    if (ambr && !dl && !ul) {
        set_report(&r, S1AP_CAUSE_GROUP_PROTOCOL, S1AP_CAUSE_PROT_SEMANTIC_ERROR);
        s1ap_ue_refuse(node, ue, stream, &r, what);
        return;
    }
    // The next hop for the next handover.
    ue->nh_present = 1;
    // The chaining count is a 3-bit counter, 0 to 7, and it has to be stored together with the key
    // it belongs to.
    ue->nh_ncc = (uint8_t)(sc->nextHopChainingCount & 7);
    memcpy(ue->nh, sc->nextHopParameter.buf, 32);
    if (ambr) {
        ue->ambr_dl = dl;
        ue->ambr_ul = ul;
        ue_update_ambr(ue);
    }
    // New uplink endpoints of the core network.
    if (const auto *ull = find_ie<ApIeList>(pdu, kIeSwitchedUlList,
                                            asn1_type_s1ap_E_RABToBeSwitchedULList)) {
        for (uint64_t i = 0; i < ull->count; i++) {
            const auto *it = static_cast<const S1ap_E_RABToBeSwitchedULItem *>(s1ap_get_ie_at(
                    ull, kIeSwitchedUlItem, asn1_type_s1ap_E_RABToBeSwitchedULItem, (int)i));
            Erab *e = it ? ue_find_erab_by_id(&ue->c, it->e_RAB_ID) : nullptr;
            if (!e)
                continue;
            // The endpoint is parsed into a local copy first, so on a parse error the E-RAB keeps
            // its old peer and its place in the map.
            GtpEndpoint ep;
            memset(&ep, 0, sizeof(ep));
            if (s1ap_get_gtp_endpoint(&ep, &it->transportLayerAddress, &it->gTP_TEID,
                                      enb->gtp_prefer_ipv4) < 0) {
                ue_s1ap_log(ue, LOG_LEVEL_ERROR, "failed to parse transportLayerAddress\n");
                continue;
            }
            // The map uses s1u_peer inside the E-RAB as its key. The node has to be taken out
            // before the key changes and added again afterwards, or it would sit under the hash of
            // the old endpoint. A null pprev means the node is not in a map, so there is nothing
            // to delete.
            if (enb->erab_map && e->key_node.pprev)
                lte_hash_map_del(enb->erab_map, &e->key_node);
            e->s1u_peer = ep;
            if (enb->erab_map)
                lte_hash_map_add(enb->erab_map, &e->key_node, &e->s1u_peer, sizeof(e->s1u_peer));
        }
    }
    // E-RABs the core network does not switch are released at once.
    bool released = false;
    if (const auto *rl = find_ie<ApIeList>(pdu, S1AP_IE_E_RAB_TO_BE_RELEASED_LIST,
                                           asn1_type_s1ap_E_RABList)) {
        for (uint64_t i = 0; i < rl->count; i++) {
            const auto *it = static_cast<const S1ap_E_RABItem *>(
                    s1ap_get_ie_at(rl, S1AP_IE_E_RAB_ITEM, asn1_type_s1ap_E_RABItem, (int)i));
            if (Erab *e = it ? ue_find_erab_by_id(&ue->c, it->e_RAB_ID) : nullptr) {
                // The E-RABs are only marked in this loop, so that a single reconfiguration can
                // cover them all.
                e->proc_state = ERAB_STATE_RELEASED;
                released = true;
            }
        }
    }
    if (released) {
        ue_set_cn_bearer_proc(&ue->c, CN_BEARER_PROC_RELEASE_WHOLE);
        // The reconfiguration is sent while the marked E-RABs still exist, because it is built
        // from the UE's bearers. They are freed right afterwards, without waiting for the UE's
        // answer.
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_CN_BEARERS);
        Erab *e, *t;
        list_for_each_entry_safe(e, t, &ue->c.erab_list, link)
        {
            if (e->type != CN_BEARER_MME || e->proc_state != ERAB_STATE_RELEASED)
                continue;
            erab_release_secondary_drbs(e);
            if (e->drb) {
                rb_free(e->drb, true);
                e->drb = nullptr;
            }
            enb_erab_free(&ue->c, e);
        }
    }
    if (const auto *hrl = find_ie<S1ap_HandoverRestrictionList>(
                pdu, S1AP_IE_HANDOVER_RESTRICTION_LIST, asn1_type_s1ap_HandoverRestrictionList)) {
        // A list outside its constraints is passed over, and the one already stored stays valid.
        if (asn1_check_constraints(asn1_type_s1ap_HandoverRestrictionList, hrl, nullptr))
            ue_set_handover_restriction_list(ue, hrl);
    }
    if (const auto *nr = find_ie<S1ap_NRUESecurityCapabilities>(
                pdu, S1AP_IE_NR_UE_SECURITY_CAPABILITIES, asn1_type_s1ap_NRUESecurityCapabilities))
        ue_set_nr_security_capabilities(ue, nr);
    // The hook is optional and runs last, with 1 for success, so it sees the new key, rates,
    // endpoints and the remaining E-RABs.
    if (enb->s1_path_switch_done)
        enb->s1_path_switch_done(enb->s1_path_switch_done_opaque, ue, 1);
}

void
enb_recv_s1ap_path_switch_request_failure(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                          uint16_t)
{
    const auto *id = find_ie<uint32_t>(pdu, S1AP_IE_ENB_UE_S1AP_ID, asn1_type_s1ap_ENB_UE_S1AP_ID);
    LteUeCtx *ue = id ? enb_s1ap_find_ue(enb, node, *id) : nullptr;
    if (!ue || ue->c.type != UE_TYPE_LTE) {
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "ignoring path switch request failure\n");
        return;
    }
    // The MME's identity is optional for this handler. If it is there it is stored before the
    // release is triggered.
    if (const auto *m =
                find_ie<uint32_t>(pdu, S1AP_IE_MME_UE_S1AP_ID, asn1_type_s1ap_MME_UE_S1AP_ID)) {
        ue->mme_ue_id = *m;
        ue->mme_ue_id_known = 1;
    }
    // The hook gets 0 for failure. It is called before the release, while the context is still as
    // the failed path switch left it.
    if (enb->s1_path_switch_done)
        enb->s1_path_switch_done(enb->s1_path_switch_done_opaque, ue, 0);
    enb_trig_connection_release(&ue->c, S1AP_CAUSE_GROUP_RADIO_NETWORK, kRnHoFailureInTarget);
}

/* ---- The source's release ---- */

int
s1_ho_source_released(LteUeCtx *ue)
{
    // A result of 0 means that this release does not end a handover at the source and nothing was
    // changed. A result of 1 means that the handover has been closed here.
    if (ue->c.type != UE_TYPE_LTE || ue->ho_state != HO_SOURCE_ONGOING)
        return 0;
    cevent_inc(&ue->c.cell_common->counters, CEV_HANDOVER_SOURCE_SUCCESS);
    // A UE on the EPC has its data in E-RABs and one on the 5G core in QoS flows, so the
    // handover's leftovers are cleared from whichever the UE uses.
    if (!ue->c.cn_5gc)
        handover_clear_erabs(ue);
    else
        handover_clear_qos_flows(ue);
    // Both timers are stopped before the state is reset, so that neither the handover supervision
    // nor the delayed command fires for a handover that is over.
    lte_timer_stop(&ue->ho_timer);
    lte_timer_stop(&ue->ho_cmd_timer);
    ue->ho_state = HO_NONE;
    ue->ho_phase = HO_PHASE_NONE;
    // The test avoids a second transition to the same state if the UE was already disconnected.
    if (ue->c.state != UE_STATE_DISCONNECTED)
        enb_set_ue_state(&ue->c, UE_STATE_DISCONNECTED);
    return 1;
}
