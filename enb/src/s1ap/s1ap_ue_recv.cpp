// S1AP UE-associated receive handlers: the base station's dispatcher of the
// UE procedures and the handlers of NAS transport, initial context setup,
// UE context modification and release, location reporting, Reroute NAS,
// connection establishment indication and MME CP relocation.
#include "enb/s1ap/s1ap_ue.h"

#include "s1ap_ue_priv.h"

#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "enb/lte_rrc/rrc_ecid.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/s1_ho.h"
#include "libcutils/alloc.h"
#include "network/cn_select.h"

#include <string.h>

/* ---- Dispatcher ---- */

int
enb_recv_s1ap_ue_pdu(void *opaque, CnNode *node, const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    // The return value tells the caller whether the message was consumed: 1 after a handler has
    // run, even if that handler refused the message, and 0 when no case here applies. Refusals are
    // answered inside the handlers and do not show up in the result.
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    // The mobility handler gets the first look at each PDU, outcomes included. A nonzero result
    // ends the dispatch, so the switch below sees only what it declined and must not assume it
    // sees every initiating message.
    if (enb_recv_s1ap_mobility_pdu(enb, node, pdu, stream))
        return 1;
    // The procedures below are all started by the MME, so their handlers read the initiating
    // message without testing the choice again. A successful or unsuccessful outcome that the
    // mobility handler left alone goes back as 0.
    if (pdu->choice != AP_INITIATING_MESSAGE)
        return 0;
    switch (pdu->u.initiatingMessage.procedureCode) {
    case S1AP_PROC_UE_INFORMATION_TRANSFER:
        enb_recv_s1ap_ue_information_transfer(enb, pdu);
        return 1;
    case S1AP_PROC_INITIAL_CONTEXT_SETUP:
        enb_recv_s1ap_initial_context_setup_request(enb, node, pdu, stream);
        return 1;
    case S1AP_PROC_DOWNLINK_NAS_TRANSPORT:
        enb_recv_s1ap_downlink_nas_transport(enb, node, pdu, stream);
        return 1;
    case S1AP_PROC_UE_CONTEXT_MODIFICATION:
        enb_recv_s1ap_ue_context_modification_request(enb, node, pdu, stream);
        return 1;
    case S1AP_PROC_UE_CONTEXT_RELEASE:
        enb_recv_s1ap_ue_context_release_command(enb, node, pdu, stream);
        return 1;
    case S1AP_PROC_LOCATION_REPORTING_CONTROL:
        enb_recv_s1ap_location_reporting_control(enb, node, pdu, stream);
        return 1;
    case S1AP_PROC_REROUTE_NAS_REQUEST:
        enb_recv_s1ap_reroute_nas_request(enb, node, pdu, stream);
        return 1;
    case S1AP_PROC_CONNECTION_ESTABLISHMENT_INDICATION:
        enb_recv_s1ap_connection_establishment_indication(enb, node, pdu, stream);
        return 1;
    case S1AP_PROC_MME_CP_RELOCATION_INDICATION:
        enb_recv_s1ap_mme_cp_relocation_indication(enb, node, pdu, stream);
        return 1;
    case S1AP_PROC_ERAB_SETUP:
        enb_recv_s1ap_erab_setup_request(enb, node, pdu, stream);
        return 1;
    case S1AP_PROC_ERAB_MODIFY:
        enb_recv_s1ap_erab_modify_request(enb, node, pdu, stream);
        return 1;
    case S1AP_PROC_ERAB_RELEASE:
        enb_recv_s1ap_erab_release_command(enb, node, pdu, stream);
        return 1;
    default:
        return 0;
    }
}

/* ---- Common IE readers ---- */

template <typename T>
static const T *
find_ie(const S1ap_S1AP_PDU *pdu, int id, const ASN1Type *type)
{
    // The cast is unchecked, so T has to be the C type that the ASN.1 descriptor describes.
    // Callers treat the result as borrowed from the PDU: they test it for null when the IE may be
    // absent and do not free it.
    return static_cast<const T *>(s1ap_find_ie(s1ap_pdu_ies(pdu), id, type));
}

// The known-ness of the MME UE S1AP ID: stored when the UE has none yet.
static void
learn_mme_ue_id(LteUeCtx *ue, uint32_t id, bool always)
{
    // With always set, the ID in the message replaces a stored one; otherwise the first stored ID
    // wins. If the UE holds 7 and a message brings 9, downlink NAS transport and the release
    // command keep 7, while initial context setup and the connection establishment indication
    // switch to 9.
    if (always || !ue->mme_ue_id_known) {
        ue->mme_ue_id = id;
        ue->mme_ue_id_known = 1;
    }
}

// Masked-IMEISV and UERadioCapability, as several handlers take them.
static void
take_imeisv_and_capability(LteUeCtx *ue, const S1ap_S1AP_PDU *pdu)
{
    // Both IEs are optional, and an absent one leaves what the UE already holds untouched.
    if (const auto *m =
                find_ie<ASN1BitString>(pdu, S1AP_IE_MASKED_IMEISV, asn1_type_s1ap_Masked_IMEISV))
        ue_set_masked_imeisv(ue, m);
    if (const auto *cap = find_ie<ASN1OctetString>(pdu, S1AP_IE_UE_RADIO_CAPABILITY,
                                                   asn1_type_s1ap_UERadioCapability)) {
        // NB-IoT UEs have their own capability decoder, so the UE type has to be tested before the
        // octets are interpreted.
        if (ue->c.type == UE_TYPE_NBIOT)
            nb_ue_decode_capability(&ue->c, cap->buf, (int)cap->len);
        else
            ue_decode_capability_container(&ue->c, cap->buf, (int)cap->len);
    }
}

// Both lengths are checked before anything is written, so a malformed LAI leaves the previously
// stored one whole instead of mixing a new PLMN with an old LAC. The two-octet LAC also guarantees
// that the value fits the 16-bit field.
static void
store_registered_lai(LteUeCtx *ue, const S1ap_LAI *lai)
{
    if (lai->pLMNidentity.len != 3 || lai->lAC.len != 2)
        return;
    ap_get_plmn(ue->registered_lai_plmn, &lai->pLMNidentity);
    ue->registered_lac = (uint16_t)get_octet_string(&lai->lAC);
    ue->registered_lai_present = 1;
}

// Releases the UE with redirection to entry @p index of its cell's targets.
static void
release_with_redirect(LteUeCtx *ue, int index, bool csfb)
{
    // An NB-IoT UE leaves here with the index passed on as it is; the range check below concerns
    // the LTE cell's list only. The test also has to come before the cast to LteCell, because an
    // NB-IoT UE does not belong to such a cell.
    if (ue->c.type == UE_TYPE_NBIOT) {
        nb_ue_release_with_redirect(nb_ue(&ue->c), nullptr, index);
        return;
    }
    const LteCell *cell = reinterpret_cast<const LteCell *>(ue->c.cell_common);
    // An index outside the list means no release at all, so a caller can pass a lookup result
    // straight in. With two configured targets only 0 and 1 release the UE; -1 and 2 return with
    // the connection unchanged.
    if (index < 0 || index >= cell->rrc_redirect_count)
        return;
    // The other redirect fields stay zero; just the target information is taken from the cell's
    // configuration.
    RrcRedirect r = {};
    r.info = cell->rrc_redirect[index].target;
    ue_release_with_redirect(&ue->c, &r, csfb ? 1 : 0);
}

/* ---- Downlink NAS Transport ---- */

void
enb_recv_s1ap_downlink_nas_transport(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                     uint16_t stream)
{
    static const char what[] = "ignoring downlink NAS transport\n";
    uint32_t ids[2];
    S1apErrorReport r;
    LteUeCtx *ue = s1ap_get_ue(enb, node, pdu, ids, &r);
    // The log line is limited to the radio network cause group, which separates a failed UE lookup
    // from a message whose IDs could not be read.
    if (!ue && r.cause_group == S1AP_CAUSE_GROUP_RADIO_NETWORK)
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "could not find ENB UE ID\n");
    const auto *nas = find_ie<ASN1OctetString>(pdu, S1AP_IE_NAS_PDU, asn1_type_s1ap_NAS_PDU);
    // The missing NAS-PDU is reported only for a known UE, so that it does not overwrite the
    // lookup error already held in r.
    if (ue && !nas)
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_NAS_PDU);
    if (!ue || !nas) {
        s1ap_ue_refuse(node, ue, stream, &r, what);
        return;
    }
    const auto *ack = find_ie<uint32_t>(pdu, S1AP_IE_DL_NAS_PDU_DELIVERY_ACK_REQUEST,
                                        asn1_type_s1ap_DLNASPDUDeliveryAckRequest);
    // The IE is an enumeration whose value 0 means that delivery is to be reported. Presence alone
    // is not enough: an absent IE or any other value gives 0.
    const uint32_t report_delivery = ack && *ack == 0 ? 1 : 0; // requested
    // This test comes before the first write to the UE, so a message that crosses a release
    // changes nothing and queues nothing. The MME gets no error answer from this branch.
    if (ue_is_being_removed(&ue->c)) {
        ue_rrc_log(&ue->c, LOG_LEVEL_WARN,
                   "Ignore DL message during connection release procedure\n");
        return;
    }
    learn_mme_ue_id(ue, ids[0], false);
    // The masked IMEISV is stored ahead of the NB-IoT hook, because a nonzero result from the hook
    // ends the handler and the IEs further down are then not looked at.
    if (const auto *m =
                find_ie<ASN1BitString>(pdu, S1AP_IE_MASKED_IMEISV, asn1_type_s1ap_Masked_IMEISV))
        ue_set_masked_imeisv(ue, m);
    // The end of an NB-IoT early data transmission.
    if (nb_s1ap_dl_nas_hook(&ue->c, pdu, nas->buf, (int)nas->len, (int)report_delivery))
        return;
    // An empty NAS-PDU is accepted but not queued. A queueing failure is only logged, and the
    // optional IEs below still take effect.
    if (nas->len > 0 &&
        ue_queue_dl_dcch(&ue->c, nas->buf, (int)nas->len, report_delivery) < 0)
        ue_s1ap_log(ue, LOG_LEVEL_ERROR, "downlink NAS PDU of %d bytes not sent\n",
                    (int)nas->len);
    // From here on each IE is optional and handled independently, so one that is absent does not
    // stop the next.
    if (const auto *hrl = find_ie<S1ap_HandoverRestrictionList>(
                pdu, S1AP_IE_HANDOVER_RESTRICTION_LIST, asn1_type_s1ap_HandoverRestrictionList))
        ue_set_handover_restriction_list(ue, hrl);
    if (const auto *nr = find_ie<S1ap_NRUESecurityCapabilities>(
                pdu, S1AP_IE_NR_UE_SECURITY_CAPABILITIES, asn1_type_s1ap_NRUESecurityCapabilities))
        ue_set_nr_security_capabilities(ue, nr);
    if (const auto *cap = find_ie<ASN1OctetString>(pdu, S1AP_IE_UE_RADIO_CAPABILITY,
                                                   asn1_type_s1ap_UERadioCapability)) {
        if (ue->c.type == UE_TYPE_NBIOT)
            nb_ue_decode_capability(&ue->c, cap->buf, (int)cap->len);
        else
            ue_decode_capability_container(&ue->c, cap->buf, (int)cap->len);
    }
    const auto *req = find_ie<uint32_t>(pdu, S1AP_IE_UE_CAPABILITY_INFO_REQUEST,
                                        asn1_type_s1ap_UECapabilityInfoRequest);
    // The MME's request is answered only if the UE already has capability information stored;
    // otherwise nothing is sent and no enquiry is started from here.
    if (req && *req == 0 && ue->cap_info)
        enb_send_ue_radio_capability_info(&ue->c);
    // UERedirectExtension: a negative index does nothing more.
    int type = -1;
    // The count sits in different structures for the two cell types, so the type decides which
    // cast is valid. A count of 0 skips the redirect extension entirely.
    const int redirect_count =
            ue->c.cell_common->type == CELL_TYPE_NBIOT
                    ? reinterpret_cast<const NbCell *>(ue->c.cell_common)->rrc_redirect_count
                    : reinterpret_cast<const LteCell *>(ue->c.cell_common)->rrc_redirect_count;
    // Redirection comes last because it releases the UE; the NAS-PDU has been queued and the other
    // IEs have been applied by then.
    if (redirect_count > 0 &&
        s1ap_get_ue_redirect_extension(s1ap_pdu_ies(pdu), &type) && type >= 0)
        release_with_redirect(ue, type, false);
}

/* ---- Initial Context Setup ---- */

// Frees the E-RABs the initial context setup marked and left without DRB.
static void
ics_free_marked(LteUeCtx *ue)
{
    // The safe form of the list walk is required because the current entry may be freed inside the
    // loop.
    Erab *e, *t;
    list_for_each_entry_safe(e, t, &ue->c.erab_list, link)
    {
        // All the conditions matter. E-RABs of another type, those in other states and those that
        // already have a DRB survive, so bearers in use from before this request are not torn down
        // when the setup fails.
        if (e->type == CN_BEARER_MME && !e->drb &&
            (e->proc_state == ERAB_STATE_SETUP || e->proc_state == ERAB_STATE_FAILED))
            enb_erab_free(&ue->c, e);
    }
}

// Steps of the E-RAB list: admission of every item (all refused when the
// cell's DRB count would exceed its maximum), then the security mode
// procedure when one was admitted; the response follows the RRC procedures.
static void
ics_admit_bearers(LteUeCtx *ue, CnNode *node, uint16_t st, const ApIeList *list,
                  S1apErrorReport *r)
{
    // The preset cause is what the MME receives if no item supplies its own, for instance when the
    // cell is full and the loop is skipped. Otherwise the last refused item decides: if item 1
    // fails with cause A and item 2 with cause B, B is sent.
    int admitted = 0, last_cause = S1AP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE;
    // The check takes the size of the whole list, so a list that does not fit is refused as a unit
    // and not admitted in part.
    if (!enb_erab_cell_full(&ue->c, (int)list->count)) {
        for (uint64_t i = 0; i < list->count; i++) {
            // The item is used without a null test because the request handler has already checked
            // that each list entry decodes as this type. A new caller has to make the same check
            // first.
            const auto *v = static_cast<const S1ap_E_RABToBeSetupItemCtxtSUReq *>(
                    s1ap_get_ie_at(list, S1AP_IE_E_RAB_TO_BE_SETUP_ITEM_CTXT_SU_REQ,
                                   asn1_type_s1ap_E_RABToBeSetupItemCtxtSUReq, (int)i));
            // The item only gathers pointers into the PDU for the admission call. Optional parts
            // are passed as null unless their presence flag is set, since the embedded structures
            // exist either way.
            ErabItem item = {};
            item.erab_id = v->e_RAB_ID;
            item.qos = &v->e_RABlevelQoSParameters;
            item.tla = &v->transportLayerAddress;
            item.teid = &v->gTP_TEID;
            item.nas_pdu = v->nAS_PDU_present ? &v->nAS_PDU : nullptr;
            item.ext = v->iE_Extensions_present
                               ? reinterpret_cast<const ApIeList *>(&v->iE_Extensions)
                               : nullptr;
            // A null result is skipped without counting as admitted or changing the cause. For a
            // returned E-RAB its state tells the outcome: refused ones also come back, marked
            // failed and carrying their cause.
            Erab *e = enb_erab_admit(&ue->c, ERAB_ADMIT_INITIAL_CONTEXT_SETUP, &item);
            if (!e)
                continue;
            if (e->proc_state == ERAB_STATE_SETUP)
                admitted++;
            else if (e->proc_state == ERAB_STATE_FAILED)
                last_cause = e->release_cause;
        }
    }
    // The report is turned into a plain radio network cause without diagnostics before either
    // failure path below fills in the value.
    r->cause_group = S1AP_CAUSE_GROUP_RADIO_NETWORK;
    r->diag_present = 0;
    r->diag.ie_count = 0;
    // One admitted E-RAB is enough to go on. With none, the entries marked as failed are still in
    // the UE's list and have to be freed before the failure is sent.
    if (!admitted) {
        ics_free_marked(ue);
        r->cause_value = (uint32_t)last_cause;
        enb_send_s1ap_initial_context_setup_failure(node, st, r);
        return;
    }
    // The running procedure is recorded and a new downlink queue is started before the security
    // mode command goes out. If sending fails, the branch below undoes both and frees the marked
    // E-RABs, so the UE is not left inside a procedure that no RRC answer will finish.
    ue_set_cn_bearer_proc(&ue->c, CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP);
    ue_new_dl_dcch_queue(&ue->c);
    if (enb_send_security_mode_command(&ue->c) < 0) {
        ics_free_marked(ue);
        ue_set_cn_bearer_proc(&ue->c, CN_BEARER_PROC_NONE);
        ue_flush_dl_dcch_queue(&ue->c, true);
        r->cause_value = S1AP_CAUSE_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED;
        enb_send_s1ap_initial_context_setup_failure(node, st, r);
    }
}

// Checks come in two stages. Mandatory IEs and the AMBR are verified before the UE is touched;
// after that the handler stores values as it goes, and the later CSG and DRB tests can still
// refuse the request with those values in place. Each refusal sends its own failure and returns.
void
enb_recv_s1ap_initial_context_setup_request(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                            uint16_t stream)
{
    uint32_t ids[2];
    S1apErrorReport r;
    LteUeCtx *ue = s1ap_get_ue(enb, node, pdu, ids, &r);
    // Answers use the UE's own stream once the UE is known; otherwise they go back on the stream
    // the request arrived on.
    const uint16_t st = ue ? ue_s1ap_stream(ue) : stream;
    if (!ue) {
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "ignoring initial context setup request\n");
        enb_send_s1ap_initial_context_setup_failure(node, st, &r);
        return;
    }
    const auto *ambr = find_ie<S1ap_UEAggregateMaximumBitrate>(pdu, S1AP_IE_UE_AMBR,
                                                               asn1_type_s1ap_UEAggregateMaximumBitrate);
    const auto *list = find_ie<ApIeList>(pdu, S1AP_IE_E_RAB_TO_BE_SETUP_LIST_CTXT_SU_REQ,
                                         asn1_type_s1ap_E_RABToBeSetupListCtxtSUReq);
    const auto *sec = find_ie<S1ap_UESecurityCapabilities>(pdu, S1AP_IE_UE_SECURITY_CAPABILITIES,
                                                           asn1_type_s1ap_UESecurityCapabilities);
    const auto *key =
            find_ie<ASN1BitString>(pdu, S1AP_IE_SECURITY_KEY, asn1_type_s1ap_SecurityKey);
    // True only for a non-empty list in which each entry decodes as a setup item. The loop stops
    // at the first bad one: with three entries and the second unreadable, it ends after index 1
    // with false.
    bool items_ok = list && list->count > 0;
    for (uint64_t i = 0; items_ok && i < list->count; i++)
        items_ok = s1ap_get_ie_at(list, S1AP_IE_E_RAB_TO_BE_SETUP_ITEM_CTXT_SU_REQ,
                                  asn1_type_s1ap_E_RABToBeSetupItemCtxtSUReq, (int)i) != nullptr;
    // The mandatory IEs are all examined before anything is sent, so one failure covers the whole
    // message.
    if (!ambr)
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_UE_AMBR);
    // An absent list and an unusable one are reported under different IDs. An empty list is
    // present but leaves items_ok false, so it is reported as a missing item.
    if (!list)
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_E_RAB_TO_BE_SETUP_LIST_CTXT_SU_REQ);
    else if (!items_ok)
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_E_RAB_TO_BE_SETUP_ITEM_CTXT_SU_REQ);
    if (!sec)
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_UE_SECURITY_CAPABILITIES);
    // The length counts bits: 256 bits are the 32 bytes copied into k_enb further down. A key of
    // another length is treated as missing, which is what makes that fixed-size copy valid.
    if (!key || key->len != 256)
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_SECURITY_KEY);
    // The count is read even though the UE was found, so s1ap_get_ue is relied on to fill in r on
    // success too.
    if (r.diag.ie_count > 0) {
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "ignoring initial context setup request\n");
        enb_send_s1ap_initial_context_setup_failure(node, st, &r);
        return;
    }
    uint64_t dl = 0, ul = 0;
    s1ap_get_ue_ambr(ambr, &dl, &ul);
    // The request is refused only when both directions are zero; a downlink of 0 with an uplink of
    // 5000 passes. The report is built by hand because the IE is present and its content is the
    // problem.
    if (!dl && !ul) {
        r.cause_group = S1AP_CAUSE_GROUP_PROTOCOL;
        r.cause_value = S1AP_CAUSE_PROT_SEMANTIC_ERROR;
        r.diag_present = 1;
        r.diag.ie_count = 1;
        r.diag.ies[0].criticality = 0; // reject
        r.diag.ies[0].id = S1AP_IE_UE_AMBR;
        r.diag.ies[0].type_of_error = 0; // not understood
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "ignoring initial context setup request\n");
        enb_send_s1ap_initial_context_setup_failure(node, st, &r);
        return;
    }
    // The ID in this message replaces one learnt earlier, for example from a downlink NAS
    // transport.
    learn_mme_ue_id(ue, ids[0], true);
    ue->ambr_dl = dl;
    ue->ambr_ul = ul;
    ue_store_security_capabilities(ue, sec);
    memcpy(ue->k_enb, key->buf, 32);
    // A new key clears nh_present here and in the context modification handler; any other place
    // that replaces k_enb has to keep the two in step.
    ue->nh_present = 0;
    lte_log_bytes(ue->c.log, LOG_LAYER_S1AP, ue->c.enb_ue_id, "K-enb", ue->k_enb, 32);
    // Value 1 means high priority, and any other value that is present counts as plain fallback.
    // An absent IE keeps the former setting. The release command reads csfb_ind later to choose
    // its release reason.
    if (const auto *csfb = find_ie<uint32_t>(pdu, S1AP_IE_CS_FALLBACK_INDICATOR,
                                             asn1_type_s1ap_CSFallbackIndicator))
        ue->csfb_ind = *csfb == 1 ? UE_CSFB_HIGH_PRIORITY : UE_CSFB_REQUIRED;
    if (const auto *lai = find_ie<S1ap_LAI>(pdu, S1AP_IE_REGISTERED_LAI, asn1_type_s1ap_LAI))
        store_registered_lai(ue, lai);
    // Staying null for other cell types makes the CSG test below apply to LTE cells only.
    const LteCell *cell = ue->c.cell_common->type == CELL_TYPE_LTE
                                  ? reinterpret_cast<const LteCell *>(ue->c.cell_common)
                                  : nullptr;
    // A cell with a CSG identity but without the CSG indication is a hybrid cell, open to members
    // and others alike, so the MME has to say which the UE is. Only the presence of the status is
    // tested here, not its value.
    if (cell && cell->csg_id >= 0 && !cell->csg_indication &&
        !find_ie<uint32_t>(pdu, S1AP_IE_CSG_MEMBERSHIP_STATUS,
                           asn1_type_s1ap_CSGMembershipStatus)) {
        // The diagnostics are cleared first so that the failure names the membership status alone.
        memset(&r.diag, 0, sizeof(r.diag));
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_CSG_MEMBERSHIP_STATUS);
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "ignoring initial context setup request\n");
        enb_send_s1ap_initial_context_setup_failure(node, st, &r);
        return;
    }
    if (const auto *hrl = find_ie<S1ap_HandoverRestrictionList>(
                pdu, S1AP_IE_HANDOVER_RESTRICTION_LIST, asn1_type_s1ap_HandoverRestrictionList))
        ue_set_handover_restriction_list(ue, hrl);
    if (const auto *nr = find_ie<S1ap_NRUESecurityCapabilities>(
                pdu, S1AP_IE_NR_UE_SECURITY_CAPABILITIES, asn1_type_s1ap_NRUESecurityCapabilities))
        ue_set_nr_security_capabilities(ue, nr);
    take_imeisv_and_capability(ue, pdu);
    // A UE that supports no DRB cannot carry any E-RAB. Refusing before admission means there are
    // no marked E-RABs to free on this path.
    if (ue->c.max_drb_count == 0) {
        r.cause_group = S1AP_CAUSE_GROUP_RADIO_NETWORK;
        r.cause_value = S1AP_CAUSE_RN_INSUFFICIENT_UE_CAPABILITIES;
        r.diag_present = 0;
        enb_send_s1ap_initial_context_setup_failure(node, st, &r);
        return;
    }
    // From here the answer belongs to the callee: it sends the failure itself or starts the
    // security procedure, so nothing may be sent after this call.
    ics_admit_bearers(ue, node, st, list, &r);
}

/* ---- UE Context Modification ---- */

void
enb_recv_s1ap_ue_context_modification_request(EnbCtx *enb, CnNode *node,
                                              const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    // Unlike in the initial setup, the IEs apart from the UE IDs are optional, and an absent one
    // keeps the UE's present value.
    uint32_t ids[2];
    S1apErrorReport r;
    LteUeCtx *ue = s1ap_get_ue(enb, node, pdu, ids, &r);
    const auto *ambr = find_ie<S1ap_UEAggregateMaximumBitrate>(pdu, S1AP_IE_UE_AMBR,
                                                               asn1_type_s1ap_UEAggregateMaximumBitrate);
    uint64_t dl = 0, ul = 0;
    // Both rates stay 0 when the AMBR is absent, so the tests below check the pointer as well;
    // zero rates alone do not mean a bad request.
    if (ambr)
        s1ap_get_ue_ambr(ambr, &dl, &ul);
    // The report is filled in only for a known UE. For an unknown one, r already holds the lookup
    // error and must be sent unchanged.
    if (ue && ambr && !dl && !ul) {
        r.cause_group = S1AP_CAUSE_GROUP_PROTOCOL;
        r.cause_value = S1AP_CAUSE_PROT_SEMANTIC_ERROR;
        r.diag_present = 1;
        r.diag.ie_count = 1;
        r.diag.ies[0].criticality = 0;
        r.diag.ies[0].id = S1AP_IE_UE_AMBR;
        r.diag.ies[0].type_of_error = 0;
    }
    // No field of the UE has been changed up to this point, so a refused request leaves the
    // context as it was.
    if (!ue || (ambr && !dl && !ul)) {
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "ignoring UE context modification request\n");
        enb_send_s1ap_ue_context_modification_failure(node, ue ? ue_s1ap_stream(ue) : stream, &r);
        return;
    }
    // Both rates are stored before the update call, which receives only the UE and so depends on
    // the fields being current.
    if (ambr) {
        ue->ambr_dl = dl;
        ue->ambr_ul = ul;
        ue_update_ambr(ue);
    }
    if (const auto *sec = find_ie<S1ap_UESecurityCapabilities>(
                pdu, S1AP_IE_UE_SECURITY_CAPABILITIES, asn1_type_s1ap_UESecurityCapabilities))
        ue_store_security_capabilities(ue, sec);
    if (const auto *key =
                find_ie<ASN1BitString>(pdu, S1AP_IE_SECURITY_KEY, asn1_type_s1ap_SecurityKey)) {
        if (key->len == 256) {
            memcpy(ue->k_enb, key->buf, 32);
            ue->nh_present = 0;
            lte_log_bytes(ue->c.log, LOG_LAYER_S1AP, ue->c.enb_ue_id, "K-enb", ue->k_enb, 32);
        }
    }
    if (const auto *lai = find_ie<S1ap_LAI>(pdu, S1AP_IE_REGISTERED_LAI, asn1_type_s1ap_LAI))
        store_registered_lai(ue, lai);
    const auto *csfb = find_ie<uint32_t>(pdu, S1AP_IE_CS_FALLBACK_INDICATOR,
                                         asn1_type_s1ap_CSFallbackIndicator);
    if (csfb)
        ue->csfb_ind = *csfb == 1 ? UE_CSFB_HIGH_PRIORITY : UE_CSFB_REQUIRED;
    if (const auto *nr = find_ie<S1ap_NRUESecurityCapabilities>(
                pdu, S1AP_IE_NR_UE_SECURITY_CAPABILITIES, asn1_type_s1ap_NRUESecurityCapabilities))
        ue_set_nr_security_capabilities(ue, nr);
    // The response is built after all values are stored. It is freed here only if the IDs could
    // not be added; once handed to ue_s1ap_send it is no longer this function's to free.
    S1ap_S1AP_PDU *resp = s1ap_new_pdu(AP_SUCCESSFUL_OUTCOME, S1AP_PROC_UE_CONTEXT_MODIFICATION,
                                       asn1_type_s1ap_UEContextModificationResponse, 0);
    if (resp && s1ap_add_ue_ids(s1ap_pdu_ies(resp), ue, 1) == 0)
        ue_s1ap_send(ue, resp);
    else if (resp)
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, resp);
    // The response goes out before the redirect, which ends the connection. The target lookup
    // result is used directly as the index, so if it is out of range the UE simply stays
    // connected. Unlike in the initial setup, a fallback indicator here acts at once.
    if (csfb && ue->c.cell_common->type == CELL_TYPE_LTE)
        release_with_redirect(
                ue, cell_find_csfb_target(reinterpret_cast<const LteCell *>(ue->c.cell_common), ue),
                true);
}

/* ---- UE Context Release ---- */

static int
send_release_complete(LteUeCtx *ue)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_SUCCESSFUL_OUTCOME, S1AP_PROC_UE_CONTEXT_RELEASE,
                                      asn1_type_s1ap_UEContextReleaseComplete, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    // The steps are chained through ok, so each one runs only while the earlier ones have
    // succeeded, and a single exit below deals with failure.
    bool ok = s1ap_add_ue_ids(ies, ue, 1) == 0 &&
              s1ap_add_user_location_information(ies, ue, 1) == 0;
    // The paging information is added to the message first and its two lists are then filled in
    // place through the returned pointer. Each list gets one entry derived from the UE: its cell,
    // and its tracking area as the paging target.
    auto *info = ok ? static_cast<S1ap_InformationOnRecommendedCellsAndENBsForPaging *>(
                              s1ap_add_ie(ies, S1AP_IE_INFORMATION_ON_RECOMMENDED_CELLS_AND_ENBS,
                                          asn1_type_s1ap_InformationOnRecommendedCellsAndENBsForPaging,
                                          1))
                    : nullptr;
    // A null pointer covers both cases, an earlier step that failed and an IE that could not be
    // added.
    ok = info != nullptr;
    if (ok) {
        auto *cell = static_cast<S1ap_RecommendedCellItem *>(
                tvk_mallocz(sizeof(S1ap_RecommendedCellItem)));
        ok = s1ap_set_ue_cgi(&cell->eUTRAN_CGI, ue) == 0 &&
             s1ap_ie_list_append(
                     reinterpret_cast<ApIeList *>(
                             &info->recommendedCellsForPaging.recommendedCellList),
                     cell, S1AP_IE_RECOMMENDED_CELL_ITEM, asn1_type_s1ap_RecommendedCellItem,
                     1) == 0;
        if (!ok && cell->eUTRAN_CGI.cell_ID.len == 0)
            asn1_free_value(asn1_type_s1ap_RecommendedCellItem, cell);
    }
    if (ok) {
        auto *enb_item = static_cast<S1ap_RecommendedENBItem *>(
                tvk_mallocz(sizeof(S1ap_RecommendedENBItem)));
        enb_item->mMEPagingTarget.choice = 1; // tAI
        ok = s1ap_set_ue_tai(&enb_item->mMEPagingTarget.u.tAI, ue) == 0 &&
             s1ap_ie_list_append(
                     reinterpret_cast<ApIeList *>(&info->recommendENBsForPaging.recommendedENBList),
                     enb_item, S1AP_IE_RECOMMENDED_ENB_ITEM, asn1_type_s1ap_RecommendedENBItem,
                     1) == 0;
    }
    // Freeing the PDU also frees the IEs and list entries already attached to it, so they must not
    // be released one by one.
    if (!ok) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        ue_s1ap_log(ue, LOG_LEVEL_ERROR, "can't build UE context release complete\n");
        return -1;
    }
    return ue_s1ap_send(ue, pdu);
}

void
enb_recv_s1ap_ue_context_release_command(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                         uint16_t stream)
{
    static const char what[] = "ignoring UE context release command\n";
    // The IDs arrive in one choice IE and not as two separate ones, so s1ap_get_ue is not used
    // here and r has to be zeroed by this function.
    const auto *ids = find_ie<S1ap_UE_S1AP_IDs>(pdu, S1AP_IE_UE_S1AP_IDS, asn1_type_s1ap_UE_S1AP_IDs);
    S1apErrorReport r = {};
    if (!ids) {
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_UE_S1AP_IDS);
        s1ap_ue_refuse(node, nullptr, stream, &r, what);
        return;
    }
    LteUeCtx *ue = nullptr;
    uint32_t mme_id = 0;
    // Choice 0 carries both IDs and the UE is looked up by the eNB one, the MME ID being kept for
    // later. Choice 1 carries just the MME ID, so the lookup relies on that ID having been learnt
    // before.
    if (ids->choice == 0) {
        mme_id = ids->u.uE_S1AP_ID_pair.mME_UE_S1AP_ID;
        ue = enb_s1ap_find_ue(enb, node, ids->u.uE_S1AP_ID_pair.eNB_UE_S1AP_ID);
    } else if (ids->choice == 1) {
        mme_id = ids->u.mME_UE_S1AP_ID;
        ue = enb_find_ue_by_cn_ue_id(enb, node, mme_id);
    } else {
        r.cause_group = S1AP_CAUSE_GROUP_PROTOCOL;
        r.cause_value = S1AP_CAUSE_PROT_TRANSFER_SYNTAX_ERROR;
        r.diag_present = 1;
        r.diag.has_procedure_code = r.diag.has_triggering_message =
                r.diag.has_procedure_criticality = 1;
        r.diag.procedure_code = pdu->u.initiatingMessage.procedureCode;
        r.diag.procedure_criticality = pdu->u.initiatingMessage.criticality;
        r.diag.ie_count = 1;
        r.diag.ies[0].id = S1AP_IE_UE_S1AP_IDS;
        s1ap_ue_refuse(node, nullptr, stream, &r, what);
        return;
    }
    // An unknown UE is only logged; no refusal or completion goes back to the MME.
    if (!ue) {
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "%s", what);
        return;
    }
    // The cause is optional and only some radio network values have an effect. Others leave
    // rel.reason as it was and the release still proceeds.
    if (const auto *cause = find_ie<S1ap_Cause>(pdu, S1AP_IE_CAUSE, asn1_type_s1ap_Cause)) {
        if (cause->choice == S1AP_CAUSE_GROUP_RADIO_NETWORK) {
            // The reason is set ahead of the RRC release at the end of the function. For a
            // fallback it depends on the stored indicator: an earlier value of 1 gives the high
            // priority reason, anything else the ordinary one.
            if (cause->u.radioNetwork == S1AP_CAUSE_RN_LOAD_BALANCING_TAU_REQUIRED)
                ue->rel.reason = UE_RELEASE_CAUSE_LOAD_BALANCING;
            else if (cause->u.radioNetwork == S1AP_CAUSE_RN_CS_FALLBACK_TRIGGERED)
                ue->rel.reason = ue->csfb_ind == UE_CSFB_HIGH_PRIORITY
                                         ? UE_RELEASE_CAUSE_CSFB_HIGH_PRIORITY
                                         : UE_RELEASE_CAUSE_OTHER;
            else if (cause->u.radioNetwork == S1AP_CAUSE_RN_SUCCESSFUL_HANDOVER)
                s1_ho_source_released(ue);
            else if (cause->u.radioNetwork == S1AP_CAUSE_RN_HANDOVER_CANCELLED &&
                     ue->c.type == UE_TYPE_LTE && ue->ho_state == HO_TARGET_WAITING)
                cevent_inc(&ue->c.cell_common->counters, CEV_HANDOVER_TARGET_CANCEL);
        }
    }
    // This has to precede the completion message, which carries the UE's IDs: if the pair brings
    // an MME ID the UE did not have yet, it is stored in time to be sent back.
    learn_mme_ue_id(ue, mme_id, false);
    // The timers are stopped before the procedures are aborted, so none of them can expire for a
    // connection that is already being closed.
    if (ue->c.type == UE_TYPE_LTE) {
        lte_timer_stop(&ue->ho_timer);
        lte_timer_stop(&ue->ho_cmd_timer);
    }
    lte_timer_stop(&ue->c.release_timer);
    ue_abort_cn_bearer_procs(&ue->c, 1, 1);
    // The connection ends: a positioning measurement ends with it.
    if (ue->c.type == UE_TYPE_LTE)
        ue_ecid_ctx_free(ue);
    // The result is deliberately not used: the radio connection is released even if the completion
    // could not be built or sent.
    send_release_complete(ue);
    // A UE already being removed gets no second RRC release, but the MME has still received its
    // completion above.
    if (!ue_is_being_removed(&ue->c))
        enb_send_rrc_connection_release(&ue->c);
}

/* ---- Location reporting ---- */

void
enb_recv_s1ap_location_reporting_control(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                         uint16_t stream)
{
    static const char what[] = "ignoring location reporting control\n";
    uint32_t ids[2];
    S1apErrorReport r;
    LteUeCtx *ue = s1ap_get_ue(enb, node, pdu, ids, &r);
    const auto *rt =
            find_ie<S1ap_RequestType>(pdu, S1AP_IE_REQUEST_TYPE, asn1_type_s1ap_RequestType);
    // Reported only for a known UE, which keeps the lookup error intact otherwise.
    if (ue && !rt)
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_REQUEST_TYPE);
    if (!ue || !rt) {
        s1ap_ue_refuse(node, ue, stream, &r, what);
        return;
    }
    // A UE that is leaving cannot be located here.
    if (ue->c.type == UE_TYPE_LTE && ue->ho_state == HO_SOURCE_ONGOING &&
        ue->ho_phase == HO_PHASE_PREPARATION) {
        // During handover preparation the whole request is answered this way, whatever its event
        // type, so loc_report_on_change also keeps its value.
        enb_send_s1ap_location_reporting_failure_indication(ue);
        return;
    }
    // Only the direct request sends a report at once. The other two just switch the flag for later
    // cell changes, and remaining event types are accepted without action.
    switch (rt->eventType) {
    case 0: // direct
        enb_send_s1ap_location_report(ue, 0);
        break;
    case 1: // change-of-serve-cell
        ue->loc_report_on_change = 1;
        break;
    case 2: // stop-change-of-serve-cell
        ue->loc_report_on_change = 0;
        break;
    default:
        break;
    }
}

/* ---- Reroute NAS ---- */

// An IE whose type is a bare OCTET STRING of the message's IE set.
static const ASN1OctetString *
find_octets_ie(const S1ap_S1AP_PDU *pdu, int id)
{
    // The search goes by ID alone, without a type check, so it may be used only for IEs known to
    // be octet strings. The first match decides: if its value has no type set, the result is null
    // and later entries are not tried.
    const ApIeList *ies = s1ap_pdu_ies(pdu);
    for (uint64_t i = 0; ies && i < ies->count; i++)
        if (ies->elems[i].id == (uint32_t)id)
            return ies->elems[i].value.type
                           ? static_cast<const ASN1OctetString *>(ies->elems[i].value.value)
                           : nullptr;
    return nullptr;
}

// Reroute: the association to try, following the priority passes and
// backups, serving the UE's PLMN and @p group; the first MME code that the
// overload check admits completes the UE's GUMMEI. @return the association
static CnNode *
reroute_select(LteUeCtx *ue, CnNode *from, uint16_t group)
{
    // The UE's registered MME fields are written only when an association is returned; a null
    // result leaves them as they were.
    EnbNetwork *net = from->net;
    for (int prio = 0; prio < 2; prio++) {
        CnNode *n;
        list_for_each_entry(n, &net->cn_list, link)
        {
            // Backups are skipped as entries of their own and come into play only through the node
            // they back up, so they inherit that node's place in the order. Priority 0 nodes are
            // all tried before any of priority 1.
            if (n->type != CN_TYPE_MME || n->is_backup || n->priority != prio)
                continue;
            // The node itself is preferred, and its backup stands in only while the node's setup
            // is not done. If neither is set up, the entry is passed over.
            CnNode *take = n->setup_done ? n : (n->backup && n->backup->setup_done ? n->backup
                                                                                    : nullptr);
            // The association that asked for the reroute is excluded, since sending the message
            // back to it would achieve nothing.
            if (!take || take == from)
                continue;
            // The served lists come from the association that would actually be used, which may be
            // the backup, and not from the node found in the list.
            const CnServed *s = &take->served;
            bool plmn = false, grp = false;
            for (int i = 0; i < s->plmn_count && !plmn; i++)
                plmn = !memcmp(s->plmns[i], ue->plmn, 3);
            for (int i = 0; i < s->group_count && !grp; i++)
                grp = s->group_ids[i] == group;
            if (!plmn || !grp)
                continue;
            // The overload check is made for each MME code. With codes 1 and 2 and code 1 refused,
            // the UE is registered with code 2; if all are refused, the search goes on with the
            // next node. An association that serves no codes is therefore not chosen.
            for (int i = 0; i < s->code_count; i++) {
                ApGummei g;
                memcpy(g.plmn, ue->plmn, 3);
                g.mme_group_id = group;
                g.mme_code = s->codes[i];
                if (enb_s1_overload_reject(take, ue->est_cause, &g, 0))
                    continue;
                memcpy(ue->reg_mme_plmn, ue->plmn, 3);
                ue->reg_mmegi = group;
                ue->reg_mmec = s->codes[i];
                ue->registered_mme = 1;
                return take;
            }
        }
    }
    return nullptr;
}

void
enb_recv_s1ap_reroute_nas_request(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                  uint16_t stream)
{
    static const char what[] = "ignoring Reroute NAS request\n";
    // The IDs are read one by one because the MME UE S1AP ID may be absent here: the UE may not
    // have been given one yet. Only the eNB ID is required and used for the lookup.
    const auto *enb_id = find_ie<uint32_t>(pdu, S1AP_IE_ENB_UE_S1AP_ID, asn1_type_s1ap_ENB_UE_S1AP_ID);
    uint32_t ids[2] = {};
    S1apErrorReport r = {};
    if (const auto *mme = find_ie<uint32_t>(pdu, S1AP_IE_MME_UE_S1AP_ID,
                                            asn1_type_s1ap_MME_UE_S1AP_ID)) {
        // The report stores pointers into ids and not copies, so the array has to live as long as
        // r is in use.
        ids[0] = *mme;
        r.mme_ue_id = &ids[0];
    }
    LteUeCtx *ue = nullptr;
    if (!enb_id) {
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_ENB_UE_S1AP_ID);
    } else {
        ids[1] = *enb_id;
        r.enb_ue_id = &ids[1];
        ue = enb_s1ap_find_ue(enb, node, *enb_id);
        if (!ue) {
            enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "could not find eNB UE\n");
            r.cause_group = S1AP_CAUSE_GROUP_RADIO_NETWORK;
            r.cause_value = S1AP_CAUSE_RN_UNKNOWN_ENB_UE_S1AP_ID;
        }
    }
    const ASN1OctetString *msg = find_octets_ie(pdu, S1AP_IE_S1_MESSAGE);
    const auto *group =
            find_ie<ASN1OctetString>(pdu, S1AP_IE_MME_GROUP_ID, asn1_type_s1ap_MME_Group_ID);
    // Both missing-IE reports require a known UE, so an unknown eNB ID keeps its own cause.
    if (ue && !msg)
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_S1_MESSAGE);
    if (ue && !group)
        s1ap_ue_report_missing(&r, pdu, S1AP_IE_MME_GROUP_ID);
    // The group ID must be exactly two octets, because it is converted to a 16-bit value right
    // below.
    if (!ue || !msg || !group || group->len != 2) {
        s1ap_ue_refuse(node, ue, stream, &r, what);
        return;
    }
    const uint16_t gid = (uint16_t)get_octet_string(group);
    CnNode *target = nullptr;
    if (const auto *guti = find_ie<S1ap_Additional_GUTI>(pdu, S1AP_IE_ADDITIONAL_GUTI,
                                                          asn1_type_s1ap_Additional_GUTI)) {
        // Parts of the GUMMEI with an unexpected length stay zero. The result is recorded as the
        // UE's registered MME before the lookup, whether or not a connection is found for it.
        ApGummei g = {};
        if (guti->gUMMEI.pLMN_Identity.len == 3)
            ap_get_plmn(g.plmn, &guti->gUMMEI.pLMN_Identity);
        if (guti->gUMMEI.mME_Group_ID.len == 2)
            g.mme_group_id = (uint16_t)get_octet_string(&guti->gUMMEI.mME_Group_ID);
        if (guti->gUMMEI.mME_Code.len == 1)
            g.mme_code = guti->gUMMEI.mME_Code.buf[0];
        memcpy(ue->reg_mme_plmn, g.plmn, 3);
        ue->reg_mmegi = g.mme_group_id;
        ue->reg_mmec = g.mme_code;
        ue->registered_mme = 1;
        target = find_s1_connection_by_gummei(node->net, &g, ue->est_cause, 0);
    }
    // Selection by group is the fallback when there is no GUTI or it leads to no connection. On
    // success it overwrites the registered MME taken from the GUTI.
    if (!target)
        target = reroute_select(ue, node, gid);
    // The embedded message must be an Initial UE Message with a NAS-PDU.
    void *v = nullptr;
    // The embedded message is decoded only once a target exists. The decoded PDU is owned by this
    // function and must be freed on each way out below; nas points into it.
    S1ap_S1AP_PDU *inner = nullptr;
    if (target && asn1_aper_decode(&v, asn1_type_s1ap_S1AP_PDU, msg->buf, (size_t)msg->len,
                                   nullptr) >= 0)
        inner = static_cast<S1ap_S1AP_PDU *>(v);
    const ASN1OctetString *nas = nullptr;
    if (inner && inner->choice == AP_INITIATING_MESSAGE &&
        s1ap_pdu_code(inner) == S1AP_PROC_INITIAL_UE_MESSAGE)
        nas = find_ie<ASN1OctetString>(inner, S1AP_IE_NAS_PDU, asn1_type_s1ap_NAS_PDU);
    // Without a target or a usable NAS-PDU the UE cannot be served any further, so its radio
    // connection is released. The MME is not sent an error from this branch.
    if (!target || !nas) {
        enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "%s", what);
        if (inner)
            asn1_free_value(asn1_type_s1ap_S1AP_PDU, inner);
        if (!ue_is_being_removed(&ue->c))
            enb_send_rrc_connection_release(&ue->c);
        return;
    }
    // The usage type comes from the reroute request, the DCN ID from the embedded message. When
    // absent, each is passed on as -1, which keeps it distinct from a real value of 0.
    const auto *usage = find_ie<uint32_t>(pdu, S1AP_IE_UE_USAGE_TYPE, asn1_type_s1ap_UE_Usage_Type);
    const auto *dcn = find_ie<uint32_t>(inner, S1AP_IE_DCN_ID, asn1_type_s1ap_DCN_ID);
    // The order matters: the UE is moved to the new association first, so that the initial message
    // goes there. Clearing mme_ue_id_known makes the next downlink NAS transport store the new
    // MME's ID; otherwise the old MME's ID would be kept.
    ue->cn_node = target;
    ue->mme_ue_id_known = 0;
    // The stream is chosen from the target's own count and position. The structure holds pointers,
    // so the round of streams stays shared with the target's other UEs.
    UeSctpStream sst = {&target->out_streams, &target->next_stream};
    ue->c.cn_stream = enb_ue_next_sctp_stream(&sst);
    enb_send_s1ap_initial_ue_message(ue, nas->buf, (int)nas->len, gid, usage ? (int)*usage : -1,
                                     dcn ? (int)*dcn : -1);
    // Freed only after the initial message has been sent, because the NAS bytes handed over lie
    // inside this PDU.
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, inner);
}

/* ---- Connection Establishment Indication ---- */

void
enb_recv_s1ap_connection_establishment_indication(EnbCtx *enb, CnNode *node,
                                                  const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    uint32_t ids[2];
    S1apErrorReport r;
    LteUeCtx *ue = s1ap_get_ue(enb, node, pdu, ids, &r);
    if (!ue) {
        s1ap_ue_refuse(node, ue, stream, &r, "ignoring connection establishment indication\n");
        return;
    }
    // The ID given here takes precedence over one learnt earlier.
    learn_mme_ue_id(ue, ids[0], true);
    // The answers to the waits of an NB-IoT establishment.
    if (nb_s1ap_conn_est_hook(&ue->c, pdu))
        return;
    // The capability is taken in before the choice between reconfiguration and enquiry, which
    // looks at the UE's capability fields.
    take_imeisv_and_capability(ue, pdu);
    // A UE that is not in the connected state keeps the stored IDs and capability, but nothing is
    // sent to it from here.
    if (ue->c.state != UE_STATE_CONNECTED)
        return;
    // With the radio capability the reconfiguration is sent again, without
    // it the enquiry starts.
    if (ue->cap_complete || ue->cap_info)
        ue_resend_rrc_reconfiguration(&ue->c);
    else
        enb_send_ue_capability_enquiry(&ue->c, 1);
    // Then the UE information the UE announced and still waits for.
    if (ue->ue_info_avail && enb_send_ue_information_request(&ue->c, ue->ue_info_avail) == 0)
        ue->ue_info_avail = 0;
}

/* ---- MME CP Relocation Indication ---- */

void
enb_recv_s1ap_mme_cp_relocation_indication(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                           uint16_t stream)
{
    uint32_t ids[2];
    S1apErrorReport r;
    LteUeCtx *ue = s1ap_get_ue(enb, node, pdu, ids, &r);
    // Only an unknown UE or unusable IDs lead to an answer. For a valid UE the context is
    // scheduled to be freed, with neither a response to the MME nor an RRC release sent from here.
    if (!ue) {
        s1ap_ue_refuse(node, ue, stream, &r, "ignoring MME CP relocation indication\n");
        return;
    }
    // The UE goes without further signalling.
    ue_schedule_free(&ue->c, 0);
}
