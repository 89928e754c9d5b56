// LPPa and NRPPa positioning: reception and dispatch of the PDUs the S1AP
// and NGAP transports carry, the E-CID measurement procedures, OTDOA
// information of the LTE cells, the NRPPa refusals, and the uplink
// transports.
#include "enb/pos/pos.h"

#include "../ngap/ngap_priv.h"

#include "common/asn1/ngap.h"
#include "common/asn1/s1ap.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/lte_util.h"
#include "enb/lte_cell/cell_phy.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/mbms_cfg.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_ecid.h"
#include "enb/s1ap/s1ap_ue.h"
#include "libcutils/alloc.h"
#include "network/ngap.h"
#include "network/s1ap.h"

#include <string.h>
#include <time.h>
#include <type_traits>

namespace
{

// Decodes LPPa and NRPPa messages that arrive over S1AP or NGAP, answers them, and wraps outgoing
// positioning messages in the matching uplink transport. One set of handlers serves both
// protocols: a Proto supplies the ASN.1 types and an Rx says where the answers go. A received PDU
// passes through recv_pdu to a procedure handler, and the answer leaves through send, which takes
// ownership of it and ends in encode_pos. E-CID state outlives its request in the UE's ecid_ctx,
// from which ctx_rx rebuilds the Rx for later responses, reports and failure indications.
constexpr int kMaxMeasuredResults[2] = {63, 64}; // LPPa, NRPPa
// Sizes the stack array of cells in recv_otdoa_information and also caps the cell list of the
// response, so the two limits cannot drift apart.
constexpr int kMaxOtdoaCells = 256;
// Procedure codes of the uplink transports. S1AP and NGAP number their procedures separately, so
// the 47 in both lines is no shared constant.
constexpr int kS1apUplinkUeLppa = 45, kS1apUplinkNonUeLppa = 47;
constexpr int kNgapUplinkUeNrppa = 50, kNgapUplinkNonUeNrppa = 47;
// Value of the report characteristics that makes the measurement periodicity IE mandatory in
// recv_ecid_initiation.
constexpr int kReportPeriodic = 1;
constexpr int kInterRatNr = 2;

// What differs between the two protocols where their values share layouts.
struct Proto {
    // Selects between the lppa_ and nrppa_ helpers wherever one descriptor table is not enough,
    // and tells send which transport to use.
    bool nr;
    const char *name;
    // The members share one pointer type and both tables below fill them by position, so swapping
    // two entries still compiles and then encodes or looks up the wrong type. A new member must go
    // in at the same place in the struct and in both tables.
    const ASN1Type *pdu, *meas_id, *report_char, *periodicity, *quantities, *quantities_item,
            *inter_rat, *inter_rat_item, *wlan, *otdoa_types, *otdoa_type_item, *init_resp,
            *init_fail, *fail_ind, *report, *error_ind, *otdoa_resp, *otdoa_fail, *result;
};

const Proto kLppa = {false,
                     "LPPa",
                     asn1_type_lppa_LPPA_PDU,
                     asn1_type_lppa_Measurement_ID,
                     asn1_type_lppa_ReportCharacteristics,
                     asn1_type_lppa_MeasurementPeriodicity,
                     asn1_type_lppa_MeasurementQuantities,
                     asn1_type_lppa_MeasurementQuantities_Item,
                     asn1_type_lppa_InterRATMeasurementQuantities,
                     asn1_type_lppa_InterRATMeasurementQuantities_Item,
                     asn1_type_lppa_WLANMeasurementQuantities,
                     asn1_type_lppa_OTDOA_Information_Type,
                     asn1_type_lppa_OTDOA_Information_Type_Item,
                     asn1_type_lppa_E_CIDMeasurementInitiationResponse,
                     asn1_type_lppa_E_CIDMeasurementInitiationFailure,
                     asn1_type_lppa_E_CIDMeasurementFailureIndication,
                     asn1_type_lppa_E_CIDMeasurementReport,
                     asn1_type_lppa_ErrorIndication,
                     asn1_type_lppa_OTDOAInformationResponse,
                     asn1_type_lppa_OTDOAInformationFailure,
                     asn1_type_lppa_E_CID_MeasurementResult};

const Proto kNrppa = {true,
                      "NRPPa",
                      asn1_type_nrppa_NRPPA_PDU,
                      asn1_type_nrppa_UE_Measurement_ID,
                      asn1_type_nrppa_ReportCharacteristics,
                      asn1_type_nrppa_MeasurementPeriodicity,
                      asn1_type_nrppa_MeasurementQuantities,
                      asn1_type_nrppa_MeasurementQuantities_Item,
                      asn1_type_nrppa_OtherRATMeasurementQuantities,
                      asn1_type_nrppa_OtherRATMeasurementQuantities_Item,
                      asn1_type_nrppa_WLANMeasurementQuantities,
                      asn1_type_nrppa_OTDOA_Information_Type,
                      asn1_type_nrppa_OTDOA_Information_Type_Item,
                      asn1_type_nrppa_E_CIDMeasurementInitiationResponse,
                      asn1_type_nrppa_E_CIDMeasurementInitiationFailure,
                      asn1_type_nrppa_E_CIDMeasurementFailureIndication,
                      asn1_type_nrppa_E_CIDMeasurementReport,
                      asn1_type_nrppa_ErrorIndication,
                      asn1_type_nrppa_OTDOAInformationResponse,
                      asn1_type_nrppa_OTDOAInformationFailure,
                      asn1_type_nrppa_E_CID_MeasurementResult};

// Where the answers of one received PDU go.
struct Rx {
    const Proto *p;
    EnbCtx *enb;
    // Answers that are not UE-associated leave through this node, and its counters take the
    // received PDU. Without a node the base station's own counters are used.
    CnNode *node;
    LteUeCtx *ue;
    // Records the kind of transport the request came in, separately from ue: it can be 1 while ue
    // is null, when the message names a UE that was not found. In that case send drops the answer.
    int ue_assoc;
    uint32_t routing;          // LPPa
    // Borrowed, from the NGAP message during reception or from the E-CID context in ctx_rx. An Rx
    // must not be used after its source is freed, and a handler that needs the routing ID later
    // has to copy it.
    const uint8_t *nr_routing; // NRPPa
    int nr_routing_len;
    // Zero until recv_pdu has decoded the message, then the transaction ID that the answer repeats
    // so that the peer can match it.
    int tid;
};

// Logs under the protocol's own name. The text goes through "%s", so a percent sign in it is not
// taken as a format. Without a network context the text is dropped.
void
plog(const Rx &rx, int level, const char *text)
{
    if (!rx.enb->net)
        return;
    if (rx.p->nr)
        nrppa_log(rx.enb->net, level, "%s", text);
    else
        lppa_log(rx.enb->net, level, "%s", text);
}

// Both protocols' PDUs are handled as a PosPdu from here on, which relies on the generated
// structures sharing that layout. send casts back to the real type before the transport. The
// caller owns the result and must pass it to send or free_pdu.
PosPdu *
new_pdu(const Proto *p, int kind, int code, int tid, const ASN1Type *type, int crit)
{
    void *v = p->nr ? static_cast<void *>(nrppa_new_pdu(kind, code, tid, type, crit))
                    : static_cast<void *>(lppa_new_pdu(kind, code, tid, type, crit));
    return static_cast<PosPdu *>(v);
}

// Serves the server and the RAN measurement ID alike, as both use the meas_id type. On failure the
// list may already hold earlier IEs, so callers free the whole PDU instead of undoing single
// steps.
int
add_id(const Proto *p, ApIeList *l, int ie, int id, int crit)
{
    auto *v = static_cast<int32_t *>(s1ap_add_ie(l, ie, p->meas_id, crit));
    if (!v)
        return -1;
    *v = id;
    return 0;
}

int
add_cause(const Proto *p, ApIeList *l, int group, int value)
{
    return p->nr ? nrppa_add_cause(l, group, value) : lppa_add_cause(l, group, value);
}

int
add_diag(const Proto *p, ApIeList *l, const ApCritDiag *d, int tid)
{
    return p->nr ? nrppa_add_criticality_diagnostics(l, d, tid)
                 : lppa_add_criticality_diagnostics(l, d, tid);
}

// Diagnostics of a refused initiating message naming one IE.
ApCritDiag
diag_ie(int code, int ie, int type_of_error)
{
    ApCritDiag d = {};
    // Procedure code, triggering message and criticality are flagged as present together because
    // the refusals built here concern an initiating message whose procedure has criticality
    // reject.
    d.has_procedure_code = d.has_triggering_message = d.has_procedure_criticality = 1;
    d.procedure_code = (uint32_t)code;
    d.triggering_message = AP_INITIATING_MESSAGE;
    d.procedure_criticality = 0; // reject
    d.ie_count = 1;
    d.ies[0].criticality = 0;
    d.ies[0].id = (uint32_t)ie;
    d.ies[0].type_of_error = (uint32_t)type_of_error;
    return d;
}

// Values of the type of error in the diagnostics: an IE that was received but cannot be served,
// and one that was absent.
constexpr int kNotUnderstood = 0, kMissing = 1;

void
free_pdu(const Proto *p, PosPdu *pdu)
{
    if (pdu)
        asn1_free_value(p->pdu, pdu);
}

// Sends @p pdu (taken over) in the transport of the request's kind.
void
send(const Rx &rx, PosPdu *pdu)
{
    // A null PDU is accepted so that a builder's result can be passed in directly, as
    // ue_ecid_start_and_respond and enb_send_ecid_result do.
    if (!pdu)
        return;
    if (rx.p->nr) {
        auto *v = reinterpret_cast<Nrppa_NRPPA_PDU *>(pdu);
        // The answer uses the same kind of transport as the request. If the UE or node it needs is
        // missing, the PDU is freed here; otherwise the transport function frees it while
        // encoding. The caller therefore must not touch pdu after send in either case.
        if (rx.ue_assoc && rx.ue)
            enb_send_ngap_uplink_ue_associated_nrppa_transport(rx.ue, rx.nr_routing,
                                                               rx.nr_routing_len, v);
        else if (!rx.ue_assoc && rx.node)
            enb_send_ngap_uplink_non_ue_associated_nrppa_transport(rx.node, rx.nr_routing,
                                                                   rx.nr_routing_len, v);
        else
            free_pdu(rx.p, pdu);
        return;
    }
    auto *v = reinterpret_cast<Lppa_LPPA_PDU *>(pdu);
    if (rx.ue_assoc && rx.ue)
        enb_send_s1ap_uplink_ue_associated_lppa_transport(rx.ue, rx.routing, v);
    else if (!rx.ue_assoc && rx.node)
        enb_send_s1ap_uplink_non_ue_associated_lppa_transport(rx.node, rx.routing, v);
    else
        free_pdu(rx.p, pdu);
}

void
send_error_indication(const Rx &rx, int group, int value, const ApCritDiag *diag)
{
    // An Error Indication is itself an initiating message, sent with criticality ignore (1). It is
    // the answer of last resort, for when no procedure-specific failure can be built, such as a
    // request without a server measurement ID.
    PosPdu *pdu = new_pdu(rx.p, AP_INITIATING_MESSAGE, POS_PROC_ERROR_INDICATION, rx.tid,
                          rx.p->error_ind, 1);
    if (!pdu)
        return;
    ApIeList *l = pos_pdu_ies(pdu);
    // diag may be null, in which case the IE is left out. The transaction ID is passed along with
    // the diagnostics as well as standing in the message header.
    if (add_cause(rx.p, l, group, value) < 0 || (diag && add_diag(rx.p, l, diag, rx.tid) < 0)) {
        free_pdu(rx.p, pdu);
        return;
    }
    send(rx, pdu);
}

// E-CID Measurement Initiation Failure.
void
send_init_failure(const Rx &rx, int server_id, int group, int value, const ApCritDiag *diag)
{
    PosPdu *pdu = new_pdu(rx.p, AP_UNSUCCESSFUL_OUTCOME, POS_PROC_ECID_INITIATION, rx.tid,
                          rx.p->init_fail, 0);
    if (!pdu)
        return;
    ApIeList *l = pos_pdu_ies(pdu);
    // The server measurement ID is written first and is required in this message, which is why
    // recv_ecid_initiation falls back to an Error Indication when the request had none.
    if (add_id(rx.p, l, POS_IE_SERVER_MEAS_ID, server_id, 0) < 0 ||
        add_cause(rx.p, l, group, value) < 0 || (diag && add_diag(rx.p, l, diag, rx.tid) < 0)) {
        free_pdu(rx.p, pdu);
        return;
    }
    send(rx, pdu);
}

// The Rx of an E-CID context's messages.
Rx
ctx_rx(LteUeCtx *ue)
{
    EcidCtx *c = ue->ecid_ctx;
    Rx rx = {};
    // The core network the UE is attached to decides the protocol: NRPPa with a 5G core, LPPa
    // otherwise. The context does not record which protocol the request came in.
    rx.p = ue->c.cn_5gc ? &kNrppa : &kLppa;
    rx.enb = ue->c.enb;
    rx.node = ue->cn_node;
    rx.ue = ue;
    rx.ue_assoc = 1;
    rx.routing = c->routing_id;
    // Points into the context without copying, so the returned Rx lasts no longer than
    // ue->ecid_ctx. The caller must make sure that the context exists.
    rx.nr_routing = c->nr_routing_id;
    rx.nr_routing_len = c->nr_routing_id_len;
    rx.tid = c->transaction_id;
    return rx;
}

/* ---- E-CID results ---- */

template <typename L>
typename std::remove_pointer<decltype(L::elems)>::type *
list_push(L &l, size_t max)
{
    using T = typename std::remove_pointer<decltype(L::elems)>::type;
    // A full list and a failed allocation both return null. Growing may move the array, so a
    // pointer from an earlier push on the same list must not be used after the next one.
    if (l.count >= max)
        return nullptr;
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l.elems), sizeof(T), &l.capacity, l.count + 1,
                         1) < 0)
        return nullptr;
    // The count goes up only after the growth succeeded, so a failure leaves the list as it was
    // and the enclosing PDU can still be freed.
    return &l.elems[l.count++];
}

// The results the E-CID context stores, in report order.
struct ResultRef {
    const EcidResult *r;
    bool rsrq;
};

int
collect_results(const EcidCtx *c, ResultRef *out, int max)
{
    // The bitmap holds the requested quantities, with bit v standing for quantity value v. A
    // result is listed only if it was both requested and measured.
    const bool rsrp = c->meas_quantities_bmp & (1u << ECID_MEAS_RSRP);
    const bool rsrq = c->meas_quantities_bmp & (1u << ECID_MEAS_RSRQ);
    int n = 0;
    // One measured cell can give two entries, RSRP before RSRQ. With both requested, a serving
    // cell with both values and two neighbours, one of them with RSRP only, give 2 + 2 + 1 = 5
    // entries.
    auto add = [&](const EcidResult *r) {
        if (rsrp && r->rsrp_present && n < max)
            out[n++] = {r, false};
        if (rsrq && r->rsrq_present && n < max)
            out[n++] = {r, true};
    };
    // The serving cell goes first so that it survives when the message list fills up and the later
    // neighbours are cut off.
    if (c->mr)
        add(c->mr);
    for (int i = 0; i < c->ncell_count; i++)
        add(&c->ncells[i]);
    return n;
}

// Fills the result IE of an LPPa response or report from ue->ecid_ctx. On -1 the structure may be
// partly filled, and build_ecid_message frees it with the whole PDU.
int
enb_build_lppa_ecid_measurement_result_ie(LteUeCtx *ue, Lppa_E_CID_MeasurementResult *res)
{
    const EcidCtx *c = ue->ecid_ctx;
    const EcidResult *mr = c->mr;
    const uint8_t *plmn = ue->c.enb->plmn;
    // With a serving-cell result, the identity and TAC come from that result. Without one, the
    // configuration of the first serving cell stands in, so the mandatory serving-cell fields are
    // filled either way.
    if (mr) {
        if (lppa_set_ecgi(&res->servingCell_ID, mr->plmn, (uint32_t)mr->cell_id) < 0 ||
            ap_set_octet_string_u16(&res->servingCellTAC, (uint32_t)mr->tac) < 0)
            return -1;
    } else {
        const CellCommon *cc = &ue->c.serv_cells[0]->cell->cell_common;
        if (lppa_set_ecgi(&res->servingCell_ID, plmn, cc->cell_identity) < 0 ||
            ap_set_octet_string_u16(&res->servingCellTAC, cc->tac) < 0)
            return -1;
    }
    auto &l = res->measuredResults;
    const size_t max = (size_t)kMaxMeasuredResults[0];
    const bool ta1 = c->meas_quantities_bmp & (1u << ECID_MEAS_TA1);
    const bool ta2 = c->meas_quantities_bmp & (1u << ECID_MEAS_TA2);
    // A negative receive-transmit time difference means there is no value for type 1, so the entry
    // is omitted even though it was requested. Type 2 below depends on the request alone. Both
    // come before the cell results and so are not displaced by them.
    if (ta1 && c->rx_tx_time_diff >= 0) {
        if (auto *v = list_push(l, max)) {
            v->choice = 1;
            v->u.valueTimingAdvanceType1 = (uint32_t)ecid_ta_type1(ue);
        }
    }
    if (ta2) {
        if (auto *v = list_push(l, max)) {
            v->choice = 2;
            v->u.valueTimingAdvanceType2 = (uint32_t)ecid_ta_type2(ue);
        }
    }
    // Room for two entries, RSRP and RSRQ, from each of the ECID_RESULTS_MAX cells plus the
    // serving cell.
    ResultRef refs[2 * (ECID_RESULTS_MAX + 1)];
    const int n = collect_results(c, refs, (int)(sizeof(refs) / sizeof(refs[0])));
    for (int i = 0; i < n; i++) {
        auto *v = list_push(l, max);
        // Running out of room in the outer list ends the loop and keeps what was gathered, whereas
        // a failure inside an entry returns -1, because an entry with an empty inner list must not
        // be sent.
        if (!v)
            break;
        const EcidResult *r = refs[i].r;
        if (!refs[i].rsrq) {
            v->choice = 3;
            // Each outer entry carries a list with a single cell here, although the inner list
            // could take nine. The order of collect_results is thereby kept, with a cell's RSRP
            // and RSRQ next to each other.
            auto *it = list_push(v->u.resultRSRP, 9);
            if (!it)
                return -1;
            it->pCI = r->pci;
            it->eARFCN = r->carrier;
            it->valueRSRP = r->rsrp;
            if (r->cgi_present) {
                it->eCGI_present = 1;
                if (lppa_set_ecgi(&it->eCGI, r->plmn, (uint32_t)r->cell_id) < 0)
                    return -1;
            }
        } else {
            v->choice = 4;
            auto *it = list_push(v->u.resultRSRQ, 9);
            if (!it)
                return -1;
            it->pCI = r->pci;
            it->eARFCN = r->carrier;
            it->valueRSRQ = r->rsrq;
            if (r->cgi_present) {
                it->eCGI_present = 1;
                if (lppa_set_ecgi(&it->eCGI, r->plmn, (uint32_t)r->cell_id) < 0)
                    return -1;
            }
        }
    }
    // The list has at least one entry when present (SIZE (1..maxNoMeas)).
    res->measuredResults_present = l.count > 0;
    return 0;
}

// NRPPa counterpart of the LPPa builder, with the same order and limits of entries but other field
// names, a serving cell given as an NG-RAN CGI, and a 24-bit TAC in place of the 16-bit one.
int
build_nrppa_result(LteUeCtx *ue, Nrppa_E_CID_MeasurementResult *res)
{
    const EcidCtx *c = ue->ecid_ctx;
    const EcidResult *mr = c->mr;
    // Read even when a serving-cell result exists, so the UE must have at least one serving cell.
    // enb_ecid_can_run checks this before a context is attached.
    const CellCommon *cc = &ue->c.serv_cells[0]->cell->cell_common;
    const uint8_t *plmn = mr ? mr->plmn : ue->c.enb->plmn;
    const uint32_t cell_id = mr ? (uint32_t)mr->cell_id : cc->cell_identity;
    const uint32_t tac = mr ? (uint32_t)mr->tac : cc->tac;
    if (nrppa_set_ngran_cgi(&res->servingCell_ID, plmn, cell_id, 0) < 0 ||
        ap_set_octet_string_u24(&res->servingCellTAC, tac) < 0)
        return -1;
    auto &l = res->measuredResults;
    const size_t max = (size_t)kMaxMeasuredResults[1];
    const bool ta1 = c->meas_quantities_bmp & (1u << ECID_MEAS_TA1);
    const bool ta2 = c->meas_quantities_bmp & (1u << ECID_MEAS_TA2);
    if (ta1 && c->rx_tx_time_diff >= 0) {
        if (auto *v = list_push(l, max)) {
            v->choice = 1;
            v->u.valueTimingAdvanceType1_EUTRA = (uint32_t)ecid_ta_type1(ue);
        }
    }
    if (ta2) {
        if (auto *v = list_push(l, max)) {
            v->choice = 2;
            v->u.valueTimingAdvanceType2_EUTRA = (uint32_t)ecid_ta_type2(ue);
        }
    }
    ResultRef refs[2 * (ECID_RESULTS_MAX + 1)];
    const int n = collect_results(c, refs, (int)(sizeof(refs) / sizeof(refs[0])));
    for (int i = 0; i < n; i++) {
        auto *v = list_push(l, max);
        if (!v)
            break;
        const EcidResult *r = refs[i].r;
        if (!refs[i].rsrq) {
            v->choice = 3;
            auto *it = list_push(v->u.resultRSRP_EUTRA, 9);
            if (!it)
                return -1;
            it->pCI_EUTRA = r->pci;
            it->eARFCN = r->carrier;
            it->valueRSRP_EUTRA = r->rsrp;
            if (r->cgi_present) {
                it->cGI_EUTRA_present = 1;
                if (nrppa_set_eutra_cgi(&it->cGI_EUTRA, r->plmn, (uint32_t)r->cell_id) < 0)
                    return -1;
            }
        } else {
            v->choice = 4;
            auto *it = list_push(v->u.resultRSRQ_EUTRA, 9);
            if (!it)
                return -1;
            it->pCI_EUTRA = r->pci;
            it->eARFCN = r->carrier;
            it->valueRSRQ_EUTRA = r->rsrq;
            if (r->cgi_present) {
                // The RSRQ item calls this field cGI_UTRA, but it receives the same E-UTRA CGI as
                // cGI_EUTRA in the RSRP item.
                it->cGI_UTRA_present = 1;
                if (nrppa_set_eutra_cgi(&it->cGI_UTRA, r->plmn, (uint32_t)r->cell_id) < 0)
                    return -1;
            }
        }
    }
    res->measuredResults_present = l.count > 0;
    return 0;
}

// InterRATMeasurementResult of an LPPa onDemand answer: the NR results.
int
enb_build_lppa_interrat_measurement_result(const EcidCtx *c, Lppa_InterRATMeasurementResult *out)
{
    // The outer list gets one entry of kind NR that holds all the cells. The caller checks that
    // inter_rat_count is positive, so the inner list has something to carry.
    auto *v = list_push(*out, 1);
    if (!v)
        return -1;
    v->choice = 2; // resultNR
    const bool rsrp = c->meas_quantities_bmp & (1u << ECID_MEAS_RSRP);
    const bool rsrq = c->meas_quantities_bmp & (1u << ECID_MEAS_RSRQ);
    for (int i = 0; i < c->inter_rat_count; i++) {
        auto *it = list_push(v->u.resultNR, 63);
        if (!it)
            break;
        const EcidResult *r = &c->inter_rat[i];
        it->nRARFCN = (uint32_t)r->carrier;
        it->nRPCI = (uint32_t)r->pci;
        // The RSRP and RSRQ bits of the E-UTRA request also select the NR values. A cell with
        // neither is still listed, with its carrier and PCI alone.
        if (rsrp && r->rsrp_present) {
            it->sS_NRRSRP_present = 1;
            it->sS_NRRSRP = (uint32_t)r->rsrp;
        }
        if (rsrq && r->rsrq_present) {
            it->sS_NRRSRQ_present = 1;
            it->sS_NRRSRQ = (uint32_t)r->rsrq;
        }
    }
    return 0;
}

// The E-CID Measurement Initiation Response (with @p result) or Report.
PosPdu *
build_ecid_message(LteUeCtx *ue, const Rx &rx, bool response, bool result)
{
    const EcidCtx *c = ue->ecid_ctx;
    const Proto *p = rx.p;
    // A response is the successful outcome of the initiation procedure, while a report starts a
    // procedure of its own and is therefore an initiating message. The transaction ID is that of
    // the original request in both.
    PosPdu *pdu = response ? new_pdu(p, AP_SUCCESSFUL_OUTCOME, POS_PROC_ECID_INITIATION, rx.tid,
                                     p->init_resp, 0)
                           : new_pdu(p, AP_INITIATING_MESSAGE, POS_PROC_ECID_REPORT, rx.tid,
                                     p->report, 1);
    if (!pdu)
        return nullptr;
    ApIeList *l = pos_pdu_ies(pdu);
    // Both IDs go into either message, as they are what lets the receiver tie a later report to
    // the request it started.
    bool ok = add_id(p, l, POS_IE_SERVER_MEAS_ID, c->server_meas_id, 0) == 0 &&
              add_id(p, l, POS_IE_RAN_MEAS_ID, c->ran_meas_id, 0) == 0;
    if (ok && result) {
        void *res = s1ap_add_ie(l, POS_IE_ECID_MEASUREMENT_RESULT, p->result, 1);
        ok = res &&
             (p->nr ? build_nrppa_result(ue, static_cast<Nrppa_E_CID_MeasurementResult *>(res))
                    : enb_build_lppa_ecid_measurement_result_ie(
                              ue, static_cast<Lppa_E_CID_MeasurementResult *>(res))) == 0;
    }
    // NR results are added only to an LPPa response that carries results. Reports, and the first
    // answer to a periodic request, leave them out.
    if (ok && result && response && !p->nr && c->inter_rat_count > 0) {
        auto *ir = static_cast<Lppa_InterRATMeasurementResult *>(
                s1ap_add_ie(l, POS_IE_INTER_RAT_MEASUREMENT_RESULT,
                            asn1_type_lppa_InterRATMeasurementResult, 1));
        ok = ir && enb_build_lppa_interrat_measurement_result(c, ir) == 0;
    }
    if (!ok) {
        free_pdu(p, pdu);
        return nullptr;
    }
    return pdu;
}

/* ---- E-CID Measurement Initiation and Termination ---- */

void
ue_ecid_start_and_respond(LteUeCtx *ue)
{
    EcidCtx *c = ue->ecid_ctx;
    // Read before the measurement starts, as is the Rx, because starting may end with the context
    // freed and c no longer readable.
    const bool periodic = c->periodic;
    const Rx rx = ctx_rx(ue);
    // Nothing is sent here for an on-demand request; its response goes out through
    // enb_send_ecid_result with the results in it.
    ue_ecid_start_meas(ue);
    // The results of a periodic measurement follow in reports.
    if (periodic && ue->ecid_ctx == c)
        send(rx, build_ecid_message(ue, rx, true, false));
}

// Builds a new context from the request and attaches it to the UE only once the request is
// accepted. A refused request thus leaves a measurement that is already running untouched. Up to
// that point c belongs to this function, and each early return frees it.
void
recv_ecid_initiation(const Rx &rx, const ApIeList *ies)
{
    const Proto *p = rx.p;
    LteUeCtx *ue = rx.ue;
    EcidCtx *c = ecid_ctx_new(rx.enb, ue, rx.routing, rx.tid);
    if (!c)
        return;
    // The routing ID is copied because the received octets belong to the NGAP message and last
    // only for this call, while reports may follow much later.
    if (p->nr && rx.nr_routing_len > 0) {
        c->nr_routing_id = static_cast<uint8_t *>(tvk_malloc((size_t)rx.nr_routing_len));
        if (!c->nr_routing_id) {
            ecid_ctx_free(c);
            return;
        }
        memcpy(c->nr_routing_id, rx.nr_routing, (size_t)rx.nr_routing_len);
        c->nr_routing_id_len = rx.nr_routing_len;
    }
    // Stays -1 when nothing is missing. The checks below stop at the first absent IE in message
    // order, so the diagnostics name one IE even if several are absent.
    int missing = -1;
    const auto *id =
            static_cast<const int32_t *>(s1ap_find_ie(ies, POS_IE_SERVER_MEAS_ID, p->meas_id));
    const auto *rc = static_cast<const uint32_t *>(
            s1ap_find_ie(ies, POS_IE_REPORT_CHARACTERISTICS, p->report_char));
    const auto *per = static_cast<const uint32_t *>(
            s1ap_find_ie(ies, POS_IE_MEASUREMENT_PERIODICITY, p->periodicity));
    const auto *q = static_cast<const ApIeList *>(
            s1ap_find_ie(ies, POS_IE_MEASUREMENT_QUANTITIES, p->quantities));
    if (id)
        c->server_meas_id = *id;
    if (!id)
        missing = POS_IE_SERVER_MEAS_ID;
    else if (!rc)
        missing = POS_IE_REPORT_CHARACTERISTICS;
    else if (*rc == kReportPeriodic && !per)
        missing = POS_IE_MEASUREMENT_PERIODICITY;
    else if (!q)
        missing = POS_IE_MEASUREMENT_QUANTITIES;
    if (missing >= 0) {
        plog(rx, LOG_LEVEL_ERROR, "ignoring eCID measurement initiation req\n");
        const ApCritDiag d = diag_ie(POS_PROC_ECID_INITIATION, missing, kMissing);
        // The failure message needs the server measurement ID. If that is the very IE that is
        // missing, an Error Indication is sent instead.
        if (id)
            send_init_failure(rx, *id, POS_CAUSE_PROTOCOL,
                              POS_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT, &d);
        else
            send_error_indication(rx, POS_CAUSE_PROTOCOL,
                                  POS_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT, &d);
        ecid_ctx_free(c);
        return;
    }
    if (*rc == kReportPeriodic) {
        c->periodic = 1;
        c->periodicity = (int32_t)*per;
    }
    for (uint64_t i = 0; i < q->count; i++) {
        // MeasurementQuantities-Item {measurementQuantitiesValue, ...}.
        const auto *it = static_cast<const uint32_t *>(
                s1ap_get_ie_at(q, POS_IE_MEASUREMENT_QUANTITIES_ITEM, p->quantities_item, (int)i));
        // Values of 32 and above are ignored, since shifting by them would be undefined. Quantity
        // values 4 and 5, for example, give a bitmap of 0x30, and a repeated value changes
        // nothing.
        if (it && *it < 32)
            c->meas_quantities_bmp |= 1u << *it;
    }
    if (const auto *ir = static_cast<const ApIeList *>(
                s1ap_find_ie(ies, POS_IE_INTER_RAT_MEASUREMENT_QUANTITIES, p->inter_rat))) {
        for (uint64_t i = 0; i < ir->count; i++) {
            const auto *it = static_cast<const uint32_t *>(s1ap_get_ie_at(
                    ir, POS_IE_INTER_RAT_MEASUREMENT_QUANTITIES_ITEM, p->inter_rat_item, (int)i));
            // NR is the one other technology acted on; other values are skipped without refusing
            // the request.
            if (it && *it == kInterRatNr)
                c->inter_rat_req = 1;
        }
    }
    if (const auto *w = static_cast<const ApIeList *>(
                s1ap_find_ie(ies, POS_IE_WLAN_MEASUREMENT_QUANTITIES, p->wlan)))
        c->wlan_req = w->count > 0;
    // RSRP or RSRQ is what the neighbour measurement reports: a request
    // without either gets its serving-cell and timing items only.
    if (!enb_ecid_can_run(ue)) {
        plog(rx, LOG_LEVEL_ERROR, "ignoring eCID measurement initiation req\n");
        send_init_failure(rx, *id, POS_CAUSE_RADIO_NETWORK,
                          POS_CAUSE_RN_REQUESTED_ITEM_NOT_SUPPORTED, nullptr);
        ecid_ctx_free(c);
        return;
    }
    // A new request replaces the UE's running one. The old context is freed through ue, so this
    // has to come before the new pointer is stored, and the new one must be stored before the
    // start, which works from ue->ecid_ctx.
    ue_ecid_ctx_free(ue);
    ue->ecid_ctx = c;
    ue_ecid_start_and_respond(ue);
}

// Stops the measurement that the message names. The procedure has no answer on success, so a
// message goes back only for a missing IE or when the UE has no measurement. recv_pdu has made
// sure that rx.ue is set.
void
recv_ecid_termination(const Rx &rx, const ApIeList *ies)
{
    const Proto *p = rx.p;
    const auto *sid =
            static_cast<const int32_t *>(s1ap_find_ie(ies, POS_IE_SERVER_MEAS_ID, p->meas_id));
    const auto *rid =
            static_cast<const int32_t *>(s1ap_find_ie(ies, POS_IE_RAN_MEAS_ID, p->meas_id));
    if (!sid || !rid) {
        // When both IDs are missing, the server measurement ID is the one reported.
        const ApCritDiag d = diag_ie(POS_PROC_ECID_TERMINATION,
                                     sid ? POS_IE_RAN_MEAS_ID : POS_IE_SERVER_MEAS_ID, kMissing);
        send_error_indication(rx, POS_CAUSE_PROTOCOL, POS_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT,
                              &d);
        return;
    }
    EcidCtx *c = rx.ue->ecid_ctx;
    if (!c) {
        send_error_indication(rx, POS_CAUSE_PROTOCOL, POS_CAUSE_PROT_MESSAGE_NOT_COMPATIBLE,
                              nullptr);
        return;
    }
    // The transaction and both measurement IDs have to match. Otherwise the message concerns
    // another measurement, for instance one that was replaced, and the current one goes on without
    // an answer being sent.
    if (c->transaction_id != rx.tid || c->server_meas_id != *sid || c->ran_meas_id != *rid)
        return;
    ue_ecid_stop_meas(rx.ue);
}

/* ---- OTDOA information ---- */

uint64_t
sfn_init_ntp(const EnbCtx *enb)
{
    timespec w, m;
    clock_gettime(CLOCK_REALTIME, &w);
    clock_gettime(CLOCK_MONOTONIC, &m);
    const int64_t wall_ms = (int64_t)w.tv_sec * 1000 + w.tv_nsec / 1000000;
    const int64_t mono_ms = (int64_t)m.tv_sec * 1000 + m.tv_nsec / 1000000;
    // With a wall time of 1000000 ms, a monotonic time of 50000 and a start at 20000, the uptime
    // is 30000 and the result stands for 970000. If the wall clock is stepped later, the answers
    // given afterwards move with it.
    return enb_get_ntp_time(wall_ms - (mono_ms - enb->start_ms));
}

// Writes the value with its most significant byte first, as a bit string expects:
// 0x0102030405060708 becomes 01 02 up to 08.
int
set_u64_bits(ASN1BitString *b, uint64_t v)
{
    uint8_t buf[8];
    for (int i = 0; i < 8; i++)
        buf[i] = (uint8_t)(v >> (56 - 8 * i));
    return asn1_set_bit_string_bytes(b, buf, 64);
}

// Stores the low bits of v as a bit string, whose first bit is the top bit of the first byte. bits
// must lie between 1 and 32, because the shift is undefined for 0. Bits of v above that width are
// shifted out.
int
set_small_bits(ASN1BitString *b, uint32_t v, int bits)
{
    uint8_t buf[4];
    // For v = 5 and bits = 4 the shift by 28 gives 0x50000000, so the first byte is 0x50 and the
    // string reads 0101.
    const uint32_t a = bits < 32 ? v << (32 - bits) : v;
    for (int i = 0; i < 4; i++)
        buf[i] = (uint8_t)(a >> (24 - 8 * i));
    return asn1_set_bit_string_bytes(b, buf, (uint64_t)bits);
}

// Maps a count of PRS subframes to its index in the enumeration 1, 2, 4, 6. A count of 1 gives 0
// through the default branch, as does a count that is not in the enumeration.
int
number_of_dl_frames(int n)
{
    switch (n) {
    case 2:
        return 1;
    case 4:
        return 2;
    case 6:
        return 3;
    default:
        return 0;
    }
}

// Maps the length of the muting pattern to the choice 2, 4, 8 or 16 bits. Length 2 takes the
// default branch; length 0 is filtered out by the callers, who then omit the element.
int
muting_choice(int len)
{
    switch (len) {
    case 4:
        return 1;
    case 8:
        return 2;
    case 16:
        return 3;
    default:
        return 0;
    }
}

template <typename Pos>
void
set_position(Pos *pos, const LteGeoPosition *g)
{
    // The conversion yields hemisphere and direction as flags, while the ASN.1 enumerations count
    // the other way round, so a set flag becomes 0. Works for both protocols because their
    // position types use the same member names.
    int north, up;
    uint32_t lat, alt;
    int32_t lon;
    lte_pos_to_ellipsoid_point(&north, &up, &lat, &lon, &alt, g);
    pos->latitudeSign = north ? 0 : 1; // north, south
    pos->latitude = lat;
    pos->longitude = lon;
    pos->directionOfAltitude = up ? 0 : 1; // height, depth
    pos->altitude = alt;
    pos->confidence = 100;
}

// A PRS bandwidth above zero is what marks a cell as usable for OTDOA. The element functions can
// therefore rely on it for the cells that otdoa_cells selects.
bool
has_prs(const LteCell *c)
{
    return c->prs_bandwidth > 0;
}

int
cp_of(const LteCell *c)
{
    return c->dl_mod_cfg.cyclic_prefix == LTE_CP_EXTENDED ? 1 : 0;
}

// One LPPa element of the cell's OTDOA information for request value @p v;
// 1 when filled, 0 when the value gives nothing, -1 on allocation failure.
int
lppa_otdoa_element(const EnbCtx *enb, const LteCell *cell, int v,
                   Lppa_OTDOACell_Information_Item *it)
{
    // Fills the union member alone; the caller sets the choice from lppa_otdoa_choice. The item
    // must arrive zeroed, since several cases leave members unwritten.
    const CellCommon *cc = &cell->cell_common;
    switch (v) {
    case 0:
        it->u.pCI = cell->dl_mod_cfg.n_id_cell;
        break;
    case 1:
        if (lppa_set_ecgi(&it->u.cellId, enb->plmn, cc->cell_identity) < 0)
            return -1;
        break;
    case 2:
        if (ap_set_octet_string_u16(&it->u.tAC, cc->tac) < 0)
            return -1;
        break;
    case 3:
        it->u.eARFCN = cc->dl_earfcn;
        break;
    case 4: {
        // A bandwidth that has no index is sent as index 0, since a negative number must not reach
        // the unsigned field.
        const int b = lte_cell_bw_index(cell->prs_bandwidth);
        it->u.pRS_Bandwidth = (uint32_t)(b < 0 ? 0 : b);
        break;
    }
    case 5:
        it->u.pRS_ConfigurationIndex = cell->prs_config_index;
        break;
    case 6:
        it->u.cPLength = (uint32_t)cp_of(cell);
        break;
    case 7:
        it->u.numberOfDlFrames = (uint32_t)number_of_dl_frames(cell->prs_subframes);
        break;
    case 8:
        // The enumeration knows two classes: 0 for one or two antenna ports, 1 for four.
        it->u.numberOfAntennaPorts = cell->dl_mod_cfg.n_antenna_pbch > 2 ? 1 : 0;
        break;
    case 9:
        if (set_u64_bits(&it->u.sFNInitialisationTime, sfn_init_ntp(enb)) < 0)
            return -1;
        break;
    case 10:
        set_position(&it->u.e_UTRANAccessPointPosition, &cc->ap_position);
        break;
    case 11:
        // Without a muting pattern there is no element, rather than an empty one.
        if (!cell->prs_muting_len)
            return 0;
        it->u.pRSMutingConfiguration.choice = (uint32_t)muting_choice(cell->prs_muting_len);
        // The bits are written through u.two whatever the choice, which relies on the alternatives
        // all being bit strings in the same place of the union. The choice and the length come
        // from the same prs_muting_len and must agree.
        if (set_small_bits(&it->u.pRSMutingConfiguration.u.two, cell->prs_muting,
                           cell->prs_muting_len) < 0)
            return -1;
        break;
    case 12:
        // The PRS identity is the physical cell identity, the same value that request value 0
        // gives.
        it->u.prsid = cell->dl_mod_cfg.n_id_cell;
        break;
    case 14:
        it->u.tpType = 0; // prs-only-tp
        break;
    case 15:
        it->u.crsCPlength = (uint32_t)cp_of(cell);
        break;
    case 16: {
        const MbmsCellConfig *m = cell->mbms;
        if (!m || m->n_sib2 <= 0)
            return 0;
        auto &l = it->u.mBSFNsubframeConfiguration;
        for (int i = 0; i < m->n_sib2; i++) {
            // The list holds eight entries, so n_sib2 must not exceed that. A failure here returns
            // -1, which makes recv_otdoa_information give up the whole response.
            auto *e = list_push(l, 8);
            if (!e)
                return -1;
            const MbsfnSfConfig *s = &m->sib2[i];
            e->radioframeAllocationPeriod = s->period_log2;
            e->radioframeAllocationOffset = s->offset;
            e->subframeAllocation.choice = s->four_frames ? 1 : 0;
            const int bits = s->four_frames ? 24 : 6;
            // The pattern is kept in the top bits of the word, so it is moved down to suit
            // set_small_bits, which moves it up again. A one-frame pattern 101000 stored as
            // 0xA0000000 becomes 0x28 after the shift by 26 and is written as 101000. Four frames
            // use 24 bits and a shift by 8.
            if (set_small_bits(&e->subframeAllocation.u.oneFrame, s->bits >> (32 - bits), bits) < 0)
                return -1;
        }
        break;
    }
    case 21:
        it->u.dL_Bandwidth = cell->bw_index;
        break;
    case 28:
        // The TDD configuration means nothing for an FDD cell, so the element is left out there.
        if (!cell->is_tdd)
            return 0;
        it->u.tddConfiguration.subframeAssignment = (uint32_t)cell->uldl_config;
        break;
    default:
        return 0;
    }
    return 1;
}

// The LPPa choice index of request value @p v (as listed in the response).
int
lppa_otdoa_choice(int v)
{
    // Request values and response choices number their entries differently from 15 on. Request 15
    // is answered by choice 16, and 21 by 22, while 28 is 28 in both. A value newly handled in
    // lppa_otdoa_element needs its mapping checked here as well.
    switch (v) {
    case 15:
        return 16; // crsCPlength
    case 16:
        return 17; // mBSFNsubframeConfiguration
    case 21:
        return 22; // dL-Bandwidth
    case 28:
        return 28; // tddConfiguration
    default:
        return v;
    }
}

// NRPPa counterpart of lppa_otdoa_element with the same return values. The request values do not
// mean the same throughout: 16 asks for the downlink bandwidth here but for the MBSFN subframes in
// LPPa, and the TAC has 24 bits.
int
nrppa_otdoa_element(const EnbCtx *enb, const LteCell *cell, int v,
                    Nrppa_OTDOACell_Information_Item *it)
{
    const CellCommon *cc = &cell->cell_common;
    switch (v) {
    case 0:
        it->u.pCI_EUTRA = cell->dl_mod_cfg.n_id_cell;
        break;
    case 1:
        if (nrppa_set_eutra_cgi(&it->u.cGI_EUTRA, enb->plmn, cc->cell_identity) < 0)
            return -1;
        break;
    case 2:
        if (ap_set_octet_string_u24(&it->u.tAC, cc->tac) < 0)
            return -1;
        break;
    case 3:
        it->u.eARFCN = cc->dl_earfcn;
        break;
    case 4: {
        const int b = lte_cell_bw_index(cell->prs_bandwidth);
        it->u.pRS_Bandwidth_EUTRA = (uint32_t)(b < 0 ? 0 : b);
        break;
    }
    case 5:
        it->u.pRS_ConfigurationIndex_EUTRA = cell->prs_config_index;
        break;
    case 6:
        it->u.cPLength_EUTRA = (uint32_t)cp_of(cell);
        break;
    case 7:
        it->u.numberOfDlFrames_EUTRA = (uint32_t)number_of_dl_frames(cell->prs_subframes);
        break;
    case 8:
        it->u.numberOfAntennaPorts_EUTRA = cell->dl_mod_cfg.n_antenna_pbch > 2 ? 1 : 0;
        break;
    case 9:
        if (set_u64_bits(&it->u.sFNInitialisationTime_EUTRA, sfn_init_ntp(enb)) < 0)
            return -1;
        break;
    case 10:
        set_position(&it->u.nG_RANAccessPointPosition, &cc->ap_position);
        break;
    case 11:
        if (!cell->prs_muting_len)
            return 0;
        it->u.pRSMutingConfiguration_EUTRA.choice = (uint32_t)muting_choice(cell->prs_muting_len);
        if (set_small_bits(&it->u.pRSMutingConfiguration_EUTRA.u.two, cell->prs_muting,
                           cell->prs_muting_len) < 0)
            return -1;
        break;
    case 12:
        it->u.prsid_EUTRA = cell->dl_mod_cfg.n_id_cell;
        break;
    case 14:
        it->u.tpType_EUTRA = 0; // prs-only-tp
        break;
    case 15:
        it->u.crsCPlength_EUTRA = (uint32_t)cp_of(cell);
        break;
    case 16:
        it->u.dL_Bandwidth_EUTRA = cell->bw_index;
        break;
    default:
        return 0;
    }
    return 1;
}

// The two sequences shift by one at 15, so request 15 is answered by choice 16 and request 16 by
// choice 17. Lower values map to themselves.
int
nrppa_otdoa_choice(int v)
{
    switch (v) {
    case 15:
        return 16; // crsCPlength-EUTRA
    case 16:
        return 17; // dL-Bandwidth-EUTRA
    default:
        return v;
    }
}

// The request mask of OTDOA-Information-Type, or -1 when the IE is missing.
int64_t
otdoa_request_mask(const Proto *p, const ApIeList *ies)
{
    const auto *g = static_cast<const ApIeList *>(
            s1ap_find_ie(ies, POS_IE_OTDOA_INFORMATION_TYPE_GROUP, p->otdoa_types));
    if (!g)
        return -1;
    // A missing group and an empty one differ: the first gives -1, the second 0. The return type
    // is 64 bits wide so that a mask with bit 31 set stays positive.
    uint32_t mask = 0;
    for (uint64_t i = 0; i < g->count; i++) {
        const auto *it = static_cast<const uint32_t *>(
                s1ap_get_ie_at(g, POS_IE_OTDOA_INFORMATION_TYPE_ITEM, p->otdoa_type_item, (int)i));
        if (it && *it < 32)
            mask |= 1u << *it;
    }
    return mask;
}

// Refuses an OTDOA request, with diagnostics that name the information type group whatever the
// cause; type_of_error tells whether it was absent or could not be served.
void
send_otdoa_failure(const Rx &rx, int group, int value, int type_of_error)
{
    PosPdu *pdu = new_pdu(rx.p, AP_UNSUCCESSFUL_OUTCOME, POS_PROC_OTDOA_INFORMATION, rx.tid,
                          rx.p->otdoa_fail, 0);
    if (!pdu)
        return;
    const ApCritDiag d =
            diag_ie(POS_PROC_OTDOA_INFORMATION, POS_IE_OTDOA_INFORMATION_TYPE_GROUP, type_of_error);
    ApIeList *l = pos_pdu_ies(pdu);
    if (add_cause(rx.p, l, group, value) < 0 || add_diag(rx.p, l, &d, rx.tid) < 0) {
        free_pdu(rx.p, pdu);
        return;
    }
    send(rx, pdu);
}

// The LTE cells answered: with PRS, and for NRPPa only once one of them runs.
int
otdoa_cells(const EnbCtx *enb, const LteCell **out, int max)
{
    // Cells are taken in the order of enb->lte_cells, and those beyond max are left out. The
    // pointers are borrowed and used at once.
    int n = 0;
    for (int i = 0; i < enb->lte_cell_count && n < max; i++)
        if (has_prs(enb->lte_cells[i]))
            out[n++] = enb->lte_cells[i];
    return n;
}

// Answers with one entry per selected cell, holding the requested elements that this cell can
// supply. Needs no UE, so it is served over either kind of transport.
void
recv_otdoa_information(const Rx &rx, const ApIeList *ies)
{
    const Proto *p = rx.p;
    const int64_t mask = otdoa_request_mask(p, ies);
    if (mask < 0) {
        send_otdoa_failure(rx, POS_CAUSE_PROTOCOL, POS_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT,
                           kMissing);
        return;
    }
    const LteCell *cells[kMaxOtdoaCells];
    const int n = otdoa_cells(rx.enb, cells, kMaxOtdoaCells);
    if (n == 0) {
        send_otdoa_failure(rx, POS_CAUSE_RADIO_NETWORK, POS_CAUSE_RN_REQUESTED_ITEM_NOT_SUPPORTED,
                           kNotUnderstood);
        return;
    }
    PosPdu *pdu =
            new_pdu(p, AP_SUCCESSFUL_OUTCOME, POS_PROC_OTDOA_INFORMATION, rx.tid, p->otdoa_resp, 0);
    if (!pdu)
        return;
    ApIeList *l = pos_pdu_ies(pdu);
    // Cleared on the first failure, which stops the nested loops through their conditions and
    // leads to the single clean-up after them. The request then gets no answer.
    bool ok = true;
    if (!p->nr) {
        auto *oc = static_cast<Lppa_OTDOACells *>(
                s1ap_add_ie(l, POS_IE_OTDOA_CELLS, asn1_type_lppa_OTDOACells, 1));
        ok = oc != nullptr;
        for (int i = 0; ok && i < n; i++) {
            auto *ci = list_push(*oc, kMaxOtdoaCells);
            ok = ci != nullptr;
            for (int v = 0; ok && v < 32; v++) {
                if (!(mask & (1u << v)))
                    continue;
                // The element is built in a local item first, so that a value which gives nothing
                // leaves no half-filled entry in the list.
                Lppa_OTDOACell_Information_Item tmp;
                memset(&tmp, 0, sizeof(tmp));
                const int r = lppa_otdoa_element(rx.enb, cells[i], v, &tmp);
                // Set before the branches below, because freeing the contents relies on the choice
                // to know which union member is in use.
                tmp.choice = (uint32_t)lppa_otdoa_choice(v);
                if (r > 0) {
                    // Copying tmp into the list moves the buffers it points to, so tmp is not
                    // freed after that. If the list takes no more, the element is freed and left
                    // out, and the loop continues.
                    auto *e = list_push(ci->oTDOACellInfo, 63);
                    if (e)
                        *e = tmp;
                    else
                        asn1_free_contents(asn1_type_lppa_OTDOACell_Information_Item, &tmp);
                } else {
                    asn1_free_contents(asn1_type_lppa_OTDOACell_Information_Item, &tmp);
                }
                ok = r >= 0;
            }
        }
    } else {
        // Same procedure as the LPPa branch with the NRPPa types. The two cannot share code
        // through Proto because the item structures are distinct C types, so changes to one branch
        // usually belong in the other too.
        auto *oc = static_cast<Nrppa_OTDOACells *>(
                s1ap_add_ie(l, POS_IE_OTDOA_CELLS, asn1_type_nrppa_OTDOACells, 1));
        ok = oc != nullptr;
        for (int i = 0; ok && i < n; i++) {
            auto *ci = list_push(*oc, kMaxOtdoaCells);
            ok = ci != nullptr;
            for (int v = 0; ok && v < 32; v++) {
                if (!(mask & (1u << v)))
                    continue;
                Nrppa_OTDOACell_Information_Item tmp;
                memset(&tmp, 0, sizeof(tmp));
                const int r = nrppa_otdoa_element(rx.enb, cells[i], v, &tmp);
                tmp.choice = (uint32_t)nrppa_otdoa_choice(v);
                if (r > 0) {
                    auto *e = list_push(ci->oTDOACellInfo, 63);
                    if (e)
                        *e = tmp;
                    else
                        asn1_free_contents(asn1_type_nrppa_OTDOACell_Information_Item, &tmp);
                } else {
                    asn1_free_contents(asn1_type_nrppa_OTDOACell_Information_Item, &tmp);
                }
                ok = r >= 0;
            }
        }
    }
    if (!ok) {
        free_pdu(p, pdu);
        return;
    }
    send(rx, pdu);
}

/* ---- NRPPa refusals ---- */

void
recv_trp_information(const Rx &rx, const ApIeList *ies)
{
    // The outcome is a failure in both cases, and the presence of the type list decides the
    // reason: a radio network cause with an IE not understood, or a protocol cause with a missing
    // IE.
    const bool has_types = s1ap_find_ie(ies, NRPPA_IE_TRP_INFORMATION_TYPE_LIST,
                                        asn1_type_nrppa_TRPInformationTypeListTRPReq) != nullptr;
    // No NR cell of this base station carries a TRP configuration.
    PosPdu *pdu = new_pdu(rx.p, AP_UNSUCCESSFUL_OUTCOME, NRPPA_PROC_TRP_INFORMATION, rx.tid,
                          asn1_type_nrppa_TRPInformationFailure, 0);
    if (!pdu)
        return;
    const ApCritDiag d = diag_ie(NRPPA_PROC_TRP_INFORMATION, NRPPA_IE_TRP_INFORMATION_TYPE_LIST,
                                 has_types ? kNotUnderstood : kMissing);
    ApIeList *l = pos_pdu_ies(pdu);
    const int r = has_types ? nrppa_add_cause(l, POS_CAUSE_RADIO_NETWORK,
                                              POS_CAUSE_RN_REQUESTED_ITEM_NOT_SUPPORTED)
                            : nrppa_add_cause(l, POS_CAUSE_PROTOCOL,
                                              POS_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT);
    if (r < 0 || nrppa_add_criticality_diagnostics(l, &d, rx.tid) < 0) {
        free_pdu(rx.p, pdu);
        return;
    }
    send(rx, pdu);
}

// Refuses without reading the request's IEs. The cause alone is given, without diagnostics, since
// the procedure as a whole is not supported.
void
recv_meas_preconfiguration(const Rx &rx)
{
    PosPdu *pdu = new_pdu(rx.p, AP_UNSUCCESSFUL_OUTCOME, NRPPA_PROC_MEAS_PRECONFIGURATION, rx.tid,
                          asn1_type_nrppa_MeasurementPreconfigurationRefuse, 0);
    if (!pdu)
        return;
    if (nrppa_add_cause(pos_pdu_ies(pdu), POS_CAUSE_RADIO_NETWORK,
                        POS_CAUSE_RN_REQUESTED_ITEM_NOT_SUPPORTED) < 0) {
        free_pdu(rx.p, pdu);
        return;
    }
    send(rx, pdu);
}

/* ---- Reception ---- */

void
log_pdu(const Rx &rx, int dir, const uint8_t *data, int len)
{
    // Falls back to the base station's own log when there is no network context, so the PDU dump
    // is not lost as the text of plog would be. dir is 0 for received PDUs; encode_pos passes 1
    // for sent ones.
    LogCtx *log = rx.enb->net ? rx.enb->net->host.log : rx.enb->log;
    if (rx.p->nr)
        nrppa_log_pdu(log, dir, data, len);
    else
        lppa_log_pdu(log, dir, data, len);
}

// Common reception of both protocols: decode, count, log, dispatch, free. It sets rx.tid, so a
// handler must not be called before that, and the IEs it hands out last only until the free at the
// end.
void
recv_pdu(Rx &rx, const uint8_t *data, int len)
{
    const Proto *p = rx.p;
    CEventCounters *counters = rx.node ? &rx.node->counters : &rx.enb->counters;
    void *v = nullptr;
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    // A negative length is treated as empty, as the conversion to size_t would otherwise turn it
    // into a huge one.
    if (asn1_aper_decode(&v, p->pdu, data, (size_t)(len > 0 ? len : 0), &err) < 0 || !v) {
        pos_count_event(counters,
                        cevent_find(p->nr ? "nrppa_asn1_decode_error" : "lppa_asn1_decode_error"));
        if (rx.enb->net) {
            if (p->nr)
                nrppa_log(rx.enb->net, LOG_LEVEL_ERROR, "ASN1 decode error at %d: %s\n",
                          (int)err.bit_pos, err.message);
            else
                lppa_log(rx.enb->net, LOG_LEVEL_ERROR, "ASN1 decode error at %d: %s\n",
                         (int)err.bit_pos, err.message);
        }
        log_pdu(rx, 0, data, len);
        // A decoder that fails late may still have produced the header. If nothing was decoded the
        // transaction is unknown, and no Error Indication is sent.
        if (v) {
            // A partial value names the transaction the error belongs to.
            rx.tid = (int)static_cast<const PosPdu *>(v)->msg.transaction_id;
            // The transaction ID has to be read before this; the answer itself needs nothing else
            // from the value.
            asn1_free_value(p->pdu, v);
            send_error_indication(rx, POS_CAUSE_PROTOCOL, POS_CAUSE_PROT_TRANSFER_SYNTAX_ERROR,
                                  nullptr);
        }
        return;
    }
    const PosPdu *pdu = static_cast<const PosPdu *>(v);
    log_pdu(rx, 0, data, len);
    const int kind = (int)pdu->choice, code = (int)pdu->msg.code;
    if (p->nr)
        nrppa_count_pdu(counters, kind, code);
    else
        lppa_count_pdu(counters, kind, code);
    rx.tid = (int)pdu->msg.transaction_id;
    const ApIeList *ies = pos_pdu_ies(pdu);
    char text[96];
    // Requests are the messages served here. Outcomes are logged and dropped, as this side starts
    // no procedure that expects one.
    if (kind != AP_INITIATING_MESSAGE) {
        snprintf(text, sizeof text, "%s unsupported message type\n", p->name);
        plog(rx, LOG_LEVEL_ERROR, text);
    } else if (!ies) {
        plog(rx, LOG_LEVEL_ERROR, "initiatingMessage: unknown value type\n");
    } else {
        // These procedures act on or answer for one UE, so they require a UE-associated transport
        // and a UE that was found. Termination, for one, dereferences rx.ue without a check.
        const bool ue_proc = code == POS_PROC_ECID_INITIATION ||
                             code == POS_PROC_ECID_TERMINATION ||
                             (p->nr && code == NRPPA_PROC_MEAS_PRECONFIGURATION);
        // An incoming Error Indication gets no answer, which keeps two peers from replying to each
        // other's errors without end.
        if (code == POS_PROC_ERROR_INDICATION || (ue_proc && !(rx.ue_assoc && rx.ue))) {
            // dropped
        } else if (code == POS_PROC_ECID_INITIATION) {
            recv_ecid_initiation(rx, ies);
        } else if (code == POS_PROC_ECID_TERMINATION) {
            recv_ecid_termination(rx, ies);
        } else if (code == POS_PROC_OTDOA_INFORMATION) {
            recv_otdoa_information(rx, ies);
        } else if (p->nr && code == NRPPA_PROC_TRP_INFORMATION) {
            recv_trp_information(rx, ies);
        } else if (p->nr && code == NRPPA_PROC_MEAS_PRECONFIGURATION) {
            recv_meas_preconfiguration(rx);
        } else {
            snprintf(text, sizeof text, "%s initiatingMessage: unsupported procedure code=%d\n",
                     p->name, code);
            plog(rx, LOG_LEVEL_ERROR, text);
        }
    }
    asn1_free_value(p->pdu, v);
}

// The S1AP host's LPPa hook.
void
s1ap_lppa_hook(void *opaque, CnNode *node, int64_t enb_ue_id, uint32_t routing_id,
               const uint8_t *pdu, int len)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    // A negative ID marks a transport without a UE. An ID that matches no UE still counts as
    // UE-associated, with ue null, so that the message is not mistaken for one addressed to the
    // base station.
    LteUeCtx *ue = enb_ue_id >= 0 ? enb_s1ap_find_ue(enb, node, (uint32_t)enb_ue_id) : nullptr;
    enb_recv_lppa_pdu(enb, node, ue, enb_ue_id >= 0, routing_id, pdu, len);
}

// Entry for NRPPa without a UE; the UE-associated transport comes in through
// enb_recv_ngap_downlink_ue_associated_nrppa_transport. The opaque pointer has to be the EnbCtx.
void
ngap_nrppa_hook(void *opaque, CnNode *node, const Ngap_NGAP_PDU *pdu, uint16_t)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    const ApIeList *ies = ngap_pdu_ies(pdu);
    const auto *routing =
            static_cast<const ASN1OctetString *>(ngap_find_ie(ies, 89, asn1_type_ngap_RoutingID));
    const auto *nrppa =
            static_cast<const ASN1OctetString *>(ngap_find_ie(ies, 46, asn1_type_ngap_NRPPa_PDU));
    // Both IEs are needed: without the routing ID no answer could be addressed. The message is
    // dropped with a log entry and no reply.
    if (!routing || !nrppa) {
        if (enb->net)
            nrppa_log(enb->net, LOG_LEVEL_ERROR,
                      "ignoring Downlink non UE associated NRPPa transport\n");
        return;
    }
    enb_recv_nrppa_pdu(enb, node, nullptr, 0, routing->buf, (int)routing->len, nrppa->buf,
                       (int)nrppa->len);
}

} // namespace

// Tells whether an E-CID measurement can start: the UE needs a serving cell, and that cell needs a
// measurement description. The count is tested first because serv_cells[0] is read next.
int
enb_ecid_can_run(const LteUeCtx *ue)
{
    return ue->c.serv_cell_count > 0 && ue->c.serv_cells[0]->cell->meas.desc != nullptr;
}

void
enb_recv_lppa_pdu(EnbCtx *enb, CnNode *node, LteUeCtx *ue, int ue_associated, uint32_t routing_id,
                  const uint8_t *data, int len)
{
    // Zeroed first, so the NRPPa routing fields stay empty and tid is 0 until recv_pdu fills it
    // in.
    Rx rx = {};
    rx.p = &kLppa;
    rx.enb = enb;
    rx.node = node;
    rx.ue = ue;
    rx.ue_assoc = ue_associated;
    rx.routing = routing_id;
    recv_pdu(rx, data, len);
}

void
enb_recv_nrppa_pdu(EnbCtx *enb, CnNode *node, LteUeCtx *ue, int ue_associated,
                   const uint8_t *routing_id, int routing_len, const uint8_t *data, int len)
{
    // The LPPa routing number stays 0. routing_id is borrowed and has to remain readable until
    // this call returns.
    Rx rx = {};
    rx.p = &kNrppa;
    rx.enb = enb;
    rx.node = node;
    rx.ue = ue;
    rx.ue_assoc = ue_associated;
    rx.nr_routing = routing_id;
    rx.nr_routing_len = routing_len;
    recv_pdu(rx, data, len);
}

// Sends the stored results, as the response to the request when response is nonzero and as a
// report otherwise. Does nothing if the UE has no context, and if the message cannot be built
// nothing is sent.
void
enb_send_ecid_result(LteUeCtx *ue, int response)
{
    if (!ue->ecid_ctx)
        return;
    const Rx rx = ctx_rx(ue);
    send(rx, build_ecid_message(ue, rx, response != 0, true));
}

// Tells the location server that a measurement it was promised cannot go on. cause is a value of
// the radio network group. The context is only read here, so ending it is left to the caller.
void
enb_send_ecid_failure_indication(LteUeCtx *ue, int cause)
{
    const EcidCtx *c = ue->ecid_ctx;
    if (!c)
        return;
    const Rx rx = ctx_rx(ue);
    PosPdu *pdu = new_pdu(rx.p, AP_INITIATING_MESSAGE, POS_PROC_ECID_FAILURE_INDICATION, rx.tid,
                          rx.p->fail_ind, 1);
    if (!pdu)
        return;
    ApIeList *l = pos_pdu_ies(pdu);
    if (add_id(rx.p, l, POS_IE_SERVER_MEAS_ID, c->server_meas_id, 0) < 0 ||
        add_id(rx.p, l, POS_IE_RAN_MEAS_ID, c->ran_meas_id, 0) < 0 ||
        add_cause(rx.p, l, POS_CAUSE_RADIO_NETWORK, cause) < 0) {
        free_pdu(rx.p, pdu);
        return;
    }
    send(rx, pdu);
}

/* ---- Uplink transports ---- */

namespace
{

// Encodes and logs a positioning PDU, then frees it. @return the octets
// (asn1_free) and their count, or -1.
int64_t
encode_pos(const Proto *p, LogCtx *log, void *pdu, uint8_t **out)
{
    *out = nullptr;
    const int64_t n = asn1_aper_encode(out, p->pdu, pdu);
    // Freed before the result is looked at, so the PDU is gone on success and failure alike. This
    // is what lets send hand over ownership without checking the transport's return value.
    asn1_free_value(p->pdu, pdu);
    // An encoding of zero octets counts as a failure too, and *out is reset so that callers have
    // nothing to free after -1.
    if (n <= 0) {
        asn1_free(*out);
        *out = nullptr;
        return -1;
    }
    if (p->nr)
        nrppa_log_pdu(log, 1, *out, (int)n);
    else
        lppa_log_pdu(log, 1, *out, (int)n);
    return n;
}

// Gives null when there is no node or it has no network context, so the transports can pass the
// result on without checking the node first.
LogCtx *
node_log(const CnNode *node)
{
    return node && node->net ? node->net->host.log : nullptr;
}

} // namespace

int
enb_send_s1ap_uplink_ue_associated_lppa_transport(LteUeCtx *ue, uint32_t routing_id,
                                                  Lppa_LPPA_PDU *lppa)
{
    uint8_t *buf;
    const int64_t n = encode_pos(&kLppa, node_log(ue->cn_node), lppa, &buf);
    if (n < 0)
        return -1;
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, kS1apUplinkUeLppa,
                                      asn1_type_s1ap_UplinkUEAssociatedLPPaTransport, 1);
    ApIeList *ies = pdu ? s1ap_pdu_ies(pdu) : nullptr;
    // The chain stops at the first IE that cannot be added. The same flag covers a PDU that could
    // not be created, since ies is null then.
    const bool ok = ies && s1ap_add_ue_ids(ies, ue, 0) == 0 &&
                    s1ap_add_routing_id(ies, routing_id, 0) == 0 &&
                    s1ap_add_lppa_pdu(ies, buf, (int)n, 0) == 0;
    // buf belongs to this function and is released here on both outcomes, before the branches
    // separate.
    asn1_free(buf);
    if (!ok) {
        if (pdu)
            asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        return -1;
    }
    // The S1AP PDU is handed over to ue_s1ap_send and not freed here, unlike in the non-UE variant
    // below.
    return ue_s1ap_send(ue, pdu);
}

int
enb_send_s1ap_uplink_non_ue_associated_lppa_transport(CnNode *node, uint32_t routing_id,
                                                      Lppa_LPPA_PDU *lppa)
{
    uint8_t *buf;
    const int64_t n = encode_pos(&kLppa, node_log(node), lppa, &buf);
    if (n < 0)
        return -1;
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, kS1apUplinkNonUeLppa,
                                      asn1_type_s1ap_UplinkNonUEAssociatedLPPaTransport, 1);
    ApIeList *ies = pdu ? s1ap_pdu_ies(pdu) : nullptr;
    const bool ok = ies && s1ap_add_routing_id(ies, routing_id, 0) == 0 &&
                    s1ap_add_lppa_pdu(ies, buf, (int)n, 0) == 0;
    asn1_free(buf);
    // enb_send_s1ap_pdu leaves the PDU with the caller, so it is freed below whether it was sent
    // or not. The result 0 means that the message was built and passed on.
    if (ok)
        enb_send_s1ap_pdu(node, pdu, 0);
    if (pdu)
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    return ok ? 0 : -1;
}

// NRPPa form of the UE-associated transport. lppa's plain routing number is replaced by an octet
// string with its length, and the PDU goes to ue_ngap_send, which takes it over.
int
enb_send_ngap_uplink_ue_associated_nrppa_transport(LteUeCtx *ue, const uint8_t *routing_id,
                                                   int routing_len, Nrppa_NRPPA_PDU *nrppa)
{
    uint8_t *buf;
    const int64_t n = encode_pos(&kNrppa, node_log(ue->cn_node), nrppa, &buf);
    if (n < 0)
        return -1;
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, kNgapUplinkUeNrppa,
                                      asn1_type_ngap_UplinkUEAssociatedNRPPaTransport, 1);
    ApIeList *ies = pdu ? ngap_pdu_ies(pdu) : nullptr;
    bool ok = ies != nullptr;
    if (ok) {
        ngap_add_ue_ids(ies, ue, 0);
        ok = ngap_add_routing_id(ies, routing_id, routing_len, 0) == 0 &&
             ngap_add_nrppa_pdu(ies, buf, (int)n, 0) == 0;
    }
    asn1_free(buf);
    if (!ok) {
        if (pdu)
            asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        return -1;
    }
    return ue_ngap_send(ue, pdu);
}

int
enb_send_ngap_uplink_non_ue_associated_nrppa_transport(CnNode *node, const uint8_t *routing_id,
                                                       int routing_len, Nrppa_NRPPA_PDU *nrppa)
{
    uint8_t *buf;
    const int64_t n = encode_pos(&kNrppa, node_log(node), nrppa, &buf);
    if (n < 0)
        return -1;
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, kNgapUplinkNonUeNrppa,
                                      asn1_type_ngap_UplinkNonUEAssociatedNRPPaTransport, 1);
    ApIeList *ies = pdu ? ngap_pdu_ies(pdu) : nullptr;
    const bool ok = ies && ngap_add_routing_id(ies, routing_id, routing_len, 0) == 0 &&
                    ngap_add_nrppa_pdu(ies, buf, (int)n, 0) == 0;
    asn1_free(buf);
    // As with S1AP, the non-UE send does not take the PDU over, so one free below serves both
    // outcomes.
    if (ok)
        enb_send_ngap_pdu(node, pdu, 0);
    if (pdu)
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
    return ok ? 0 : -1;
}

void
enb_recv_ngap_downlink_ue_associated_nrppa_transport(EnbCtx *enb, CnNode *node,
                                                     const void *ngap_pdu, uint16_t)
{
    const auto *pdu = static_cast<const Ngap_NGAP_PDU *>(ngap_pdu);
    const ApIeList *ies = ngap_pdu_ies(pdu);
    const auto *ran =
            static_cast<const uint32_t *>(ngap_find_ie(ies, 85, asn1_type_ngap_RAN_UE_NGAP_ID));
    const auto *routing =
            static_cast<const ASN1OctetString *>(ngap_find_ie(ies, 89, asn1_type_ngap_RoutingID));
    const auto *nrppa =
            static_cast<const ASN1OctetString *>(ngap_find_ie(ies, 46, asn1_type_ngap_NRPPa_PDU));
    // The RAN UE ID is required here in addition to the two IEs that the non-UE hook needs. The
    // transport is ignored if one of the three is absent.
    if (!ran || !routing || !nrppa) {
        if (enb->net)
            nrppa_log(enb->net, LOG_LEVEL_ERROR,
                      "ignoring Downlink UE associated NRPPa transport\n");
        return;
    }
    // The lookup may find no UE. The PDU is still passed on as UE-associated, so it is decoded,
    // counted and logged, and recv_pdu then drops the procedures that need a UE.
    LteUeCtx *ue = ngap_find_ue(enb, node, *ran);
    enb_recv_nrppa_pdu(enb, node, ue, 1, routing->buf, (int)routing->len, nrppa->buf,
                       (int)nrppa->len);
}

// Until this has run, LPPa messages from the S1AP host do not reach this code. The hook casts the
// host's opaque pointer to EnbCtx, so the host must have been set up with one.
void
enb_pos_s1ap_install(S1apHost *host)
{
    host->ops.lppa = s1ap_lppa_hook;
}

// Covers the NRPPa transport without a UE, under the same condition on the host's opaque pointer
// as for S1AP.
void
enb_pos_ngap_install(NgapHost *host)
{
    host->ops.nrppa = ngap_nrppa_hook;
}
