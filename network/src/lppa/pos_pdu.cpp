// LPPa and NRPPa PDU builders, IE setters and event counters.
#include "network/pos_pdu.h"

#include "common/asn1_utils.h"
#include "libcutils/assert.h"

#include <string.h>

// Builds LPPa and NRPPa messages and maps them to event counters. Both protocols go through one
// PosPdu view of the generated PDU types, and these asserts stop the build if the transaction ID
// or value offsets drift apart. A sender calls lppa_new_pdu or nrppa_new_pdu, takes the IE list
// from pos_pdu_ies and appends IEs to it with the add functions. The receiving side uses the same
// list with the find functions. The count functions turn a kind and procedure code into an event
// name, then into an event number, and raise it along a chain of counters.
static_assert(offsetof(Lppa_LPPA_PDU, u.initiatingMessage.lppatransactionID) ==
              offsetof(PosPdu, msg.transaction_id));
// This one covers the other protocol and another alternative, since new_pdu and pos_pdu_ies use
// the same PosPdu fields whichever kind is set.
static_assert(offsetof(Nrppa_NRPPA_PDU, u.unsuccessfulOutcome.value) ==
              offsetof(PosPdu, msg.value));
static_assert(offsetof(Lppa_LPPA_PDU, u.successfulOutcome.value) == offsetof(PosPdu, msg.value));

namespace
{

// Allocates the PDU and then the empty message inside it, so the caller gets both or nullptr. The
// message is owned by the PDU, and freeing the PDU with its own type is the way to release the
// pair.
void *
new_pdu(const ASN1Type *pdu_type, int kind, int code, int transaction_id, const ASN1Type *msg_type,
        int criticality)
{
    // The kind is stored as the CHOICE index, and the PDU has three alternatives, 0 to 2.
    // pos_pdu_ies refuses an index above 2.
    TVK_ASSERT(kind >= 0 && kind <= 2);
    PosPdu *p = static_cast<PosPdu *>(asn1_new_value(pdu_type));
    if (!p)
        return nullptr;
    p->choice = (uint32_t)kind;
    p->msg.code = (uint32_t)code;
    p->msg.criticality = (uint32_t)criticality;
    p->msg.transaction_id = (uint32_t)transaction_id;
    // The open type needs both the type descriptor and the value. pos_pdu_ies returns nullptr if
    // either is missing.
    p->msg.value.type = msg_type;
    p->msg.value.value = asn1_new_value(msg_type);
    if (!p->msg.value.value) {
        // The outer PDU already exists here, so it is released before failure is reported,
        // otherwise it would leak.
        asn1_free_value(pdu_type, p);
        return nullptr;
    }
    return p;
}

// A bit string of @p bits bits holding the low bits of @p v, first bit the
// most significant.
int
set_bits(ASN1BitString *s, uint64_t v, int bits)
{
    // Eight bytes are filled whatever the length, and asn1_set_bit_string_bytes is told how many
    // bits count. For a 28-bit 0x1234567 the shift is 36, which gives 0x1234567000000000 and the
    // bytes 12 34 56 70, the last four bits being padding.
    uint8_t b[8] = {};
    // The length must lie between 1 and 64, since 0 would shift by the full width, which is
    // undefined in C++. Bits above the length fall off the top here.
    const uint64_t aligned = v << (64 - bits);
    for (int i = 0; i < 8; i++)
        b[i] = (uint8_t)(aligned >> (56 - 8 * i));
    return asn1_set_bit_string_bytes(s, b, (uint64_t)bits);
}

// Adds an IE whose value is a plain 32-bit integer. The type passed must be one whose decoded form
// is an int32_t, because the result is written through that pointer. Returns -1 if the IE could
// not be added.
int
add_id(ApIeList *list, int ie, const ASN1Type *type, int id, int criticality)
{
    auto *v = static_cast<int32_t *>(s1ap_add_ie(list, ie, type, criticality));
    if (!v)
        return -1;
    *v = id;
    return 0;
}

// Cause: the group's CHOICE index and its ENUMERATED value (the unions of
// the two protocols are not aligned alike).
template <typename C>
int
add_cause(ApIeList *list, const ASN1Type *type, int group, int value)
{
    // The struct type C is a template parameter so that the compiler picks the right offset of the
    // union for each protocol. C and the type descriptor must therefore belong to the same
    // protocol.
    auto *c = static_cast<C *>(s1ap_add_ie(list, POS_IE_CAUSE, type, 1));
    if (!c)
        return -1;
    c->choice = (uint32_t)group;
    // One member serves for whichever group was chosen, so the caller must pass a value that is
    // valid within that group.
    c->u.radioNetwork = (uint32_t)value; // every group is an ENUMERATED
    return 0;
}

// Copies the protocol-neutral diagnostics into the generated struct, setting a presence flag
// beside each optional field that is supplied. The transaction ID has a different field name in
// the two protocols, so it is reached through member pointers given by the caller. On -1 the IE is
// already in the message with its earlier fields filled, so the caller should drop the whole PDU.
template <typename D, typename Item>
int
fill_diag(D *d, const ApCritDiag *diag, int transaction_id, uint32_t D::*tid,
          uint32_t D::*tid_present)
{
    if (diag->has_procedure_code) {
        d->procedureCode_present = 1;
        d->procedureCode = diag->procedure_code;
    }
    if (diag->has_triggering_message) {
        d->triggeringMessage_present = 1;
        d->triggeringMessage = diag->triggering_message;
    }
    if (diag->has_procedure_criticality) {
        d->procedureCriticality_present = 1;
        d->procedureCriticality = diag->procedure_criticality;
    }
    // A negative ID means there is none to report, and the field stays absent. Zero is a real
    // transaction ID and is written.
    if (transaction_id >= 0) {
        d->*tid_present = 1;
        d->*tid = (uint32_t)transaction_id;
    }
    if (diag->ie_count > 0) {
        auto &l = d->iEsCriticalityDiagnostics;
        // At most eight entries are copied: with 10 reported, the first 8 go into the message and
        // the last 2 are left out.
        const int n = diag->ie_count < 8 ? diag->ie_count : 8;
        if (asn1_seq_of_grow(reinterpret_cast<void **>(&l.elems), sizeof(Item), &l.capacity,
                             (uint64_t)n, 1) < 0)
            return -1;
        for (int i = 0; i < n; i++) {
            Item *it = &l.elems[i];
            it->iECriticality = diag->ies[i].criticality;
            it->iE_ID = diag->ies[i].id;
            it->typeOfError = diag->ies[i].type_of_error;
        }
        // Count and presence flag are set only after the entries are filled, so a failed grow does
        // not announce a list that has no storage.
        l.count = (uint64_t)n;
        d->iEsCriticalityDiagnostics_present = 1;
    }
    return 0;
}

// Event names by kind and code; codes beyond a table count nothing.
const char *const kLppaInit[] = {
        "lppa_error_indication",
        "lppa_private_message",
        "lppa_ecid_measurement_initiation_request",
        "lppa_ecid_measurement_failure_indication",
        "lppa_ecid_measurement_report",
        "lppa_ecid_measurement_termination",
        "lppa_otdoa_information_request",
        "lppa_utdoa_information_request",
        "lppa_utdoa_information_update",
        "lppa_assistance_information_control",
        "lppa_assistance_information_feedback",
};

// The position in the table is the procedure code, so a name must not be inserted or removed in
// the middle. The first entry is code 0 and the last is code 22.
const char *const kNrppaInit[] = {
        "nrppa_error_indication",
        "nrppa_private_message",
        "nrppa_ecid_measurement_initiation_request",
        "nrppa_ecid_measurement_failure_indication",
        "nrppa_ecid_measurement_report",
        "nrppa_ecid_measurement_termination",
        "nrppa_otdoa_information_exchange",
        "nrppa_assistance_information_control",
        "nrppa_assistance_information_feedback",
        "nrppa_positioning_information_exchange",
        "nrppa_positioning_information_update",
        "nrppa_measurement_request",
        "nrppa_measurement_report",
        "nrppa_measurement_update",
        "nrppa_measurement_abort",
        "nrppa_measurement_failure_indication",
        "nrppa_trp_information_exchange",
        "nrppa_positioning_activation_request",
        "nrppa_positioning_deactivation_request",
        "nrppa_prs_configuration_request",
        "nrppa_measurement_preconfiguration_required",
        "nrppa_measurement_activation",
        "nrppa_srs_information_reservation_notification",
};

// Pairs a procedure code with the names of its two outcomes.
struct CodeName {
    int code;
    const char *succ;
    const char *unsucc;
};

// Outcomes are searched by code instead of indexed, because only a few procedures have a response
// and a failure.
const CodeName kLppaOutcomes[] = {
        {2, "lppa_ecid_measurement_initiation_response",
         "lppa_ecid_measurement_initiation_failure"},
        {6, "lppa_otdoa_information_response", "lppa_otdoa_information_failure"},
        {7, "lppa_utdoa_information_response", "lppa_utdoa_information_failure"},
};

// Codes such as 10 and 18 have an initiating name in kNrppaInit but no row here, so an outcome
// carrying them is not counted.
const CodeName kNrppaOutcomes[] = {
        {2, "nrppa_ecid_measurement_initiation_response", "nrppa_ecid_measurement_failure"},
        {6, "nrppa_otdoa_information_response", "nrppa_otdoa_information_failure"},
        {9, "nrppa_positioning_information_response", "nrppa_positioning_information_failure"},
        {11, "nrppa_measurement_response", "nrppa_measurement_failure"},
        {16, "nrppa_trp_information_response", "nrppa_trp_information_failure"},
        {17, "nrppa_positioning_activation_response", "nrppa_positioning_activation_failure"},
        {19, "nrppa_prs_configuration_response", "nrppa_prs_configuration_failure"},
        {20, "nrppa_measurement_preconfiguration_confirm",
         "nrppa_measurement_preconfiguration_refuse"},
};

// The table sizes are deduced from the arrays, so the bounds follow when a table grows. An unknown
// kind or code gives nullptr. With the NRPPa tables, a successful outcome of code 9 gives
// nrppa_positioning_information_response, while the LPPa tables have no row 9 and give nullptr.
template <size_t NI, size_t NO>
const char *
event_name(const char *const (&init)[NI], const CodeName (&out)[NO], int kind, int code)
{
    // The sign is tested before the cast, since a negative code turned into size_t would become a
    // huge number.
    if (kind == AP_INITIATING_MESSAGE)
        return code >= 0 && (size_t)code < NI ? init[code] : nullptr;
    if (kind != AP_SUCCESSFUL_OUTCOME && kind != AP_UNSUCCESSFUL_OUTCOME)
        return nullptr;
    for (const CodeName &c : out)
        if (c.code == code)
            return kind == AP_SUCCESSFUL_OUTCOME ? c.succ : c.unsucc;
    return nullptr;
}

} // namespace

Lppa_LPPA_PDU *
lppa_new_pdu(int kind, int code, int transaction_id, const ASN1Type *msg_type, int criticality)
{
    return static_cast<Lppa_LPPA_PDU *>(
            new_pdu(asn1_type_lppa_LPPA_PDU, kind, code, transaction_id, msg_type, criticality));
}

Nrppa_NRPPA_PDU *
nrppa_new_pdu(int kind, int code, int transaction_id, const ASN1Type *msg_type, int criticality)
{
    return static_cast<Nrppa_NRPPA_PDU *>(
            new_pdu(asn1_type_nrppa_NRPPA_PDU, kind, code, transaction_id, msg_type, criticality));
}

// Takes either protocol's PDU, hence the untyped pointer. It returns nullptr for a null PDU, an
// index above 2 or an empty open type, and otherwise treats the message value as its IE list. The
// list still belongs to the PDU.
ApIeList *
pos_pdu_ies(const void *pdu)
{
    const PosPdu *p = static_cast<const PosPdu *>(pdu);
    if (!p || p->choice > 2 || !p->msg.value.type || !p->msg.value.value)
        return nullptr;
    return static_cast<ApIeList *>(p->msg.value.value);
}

void *
lppa_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality)
{
    return s1ap_add_ie(list, id, type, criticality);
}

void *
nrppa_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality)
{
    return s1ap_add_ie(list, id, type, criticality);
}

void *
lppa_find_ie(const ApIeList *list, int id, const ASN1Type *type)
{
    return s1ap_find_ie(list, id, type);
}

void *
nrppa_find_ie(const ApIeList *list, int id, const ASN1Type *type)
{
    return s1ap_find_ie(list, id, type);
}

void *
lppa_get_ie_at(const ApIeList *list, int id, const ASN1Type *type, int index)
{
    return s1ap_get_ie_at(list, id, type, index);
}

void *
nrppa_get_ie_at(const ApIeList *list, int id, const ASN1Type *type, int index)
{
    return s1ap_get_ie_at(list, id, type, index);
}

// Leaves the list holding just the new IE. Pointers obtained earlier from this list's IE values
// are dangling afterwards.
void *
nrppa_set_single_ie(ApIeList *list, int id, const ASN1Type *type, int criticality)
{
    // Entries without a type or value have nothing to release and are skipped.
    for (uint64_t i = 0; i < list->count; i++)
        if (list->elems[i].value.type && list->elems[i].value.value)
            asn1_free_value(list->elems[i].value.type, list->elems[i].value.value);
    // Only the count is reset; the element array stays with the list for the add that follows.
    list->count = 0;
    return s1ap_add_ie(list, id, type, criticality);
}

int
lppa_set_ecgi(Lppa_ECGI *cgi, const uint8_t plmn[3], uint32_t cell_id)
{
    if (ap_set_plmn(&cgi->pLMN_Identity, plmn) < 0)
        return -1;
    // The mask keeps the low 28 bits, so 0xF1234567 is stored as 0x1234567 and no error is raised.
    return set_bits(&cgi->eUTRANcellIdentifier, cell_id & 0xFFFFFFF, 28);
}

int
nrppa_set_eutra_cgi(Nrppa_CGI_EUTRA *cgi, const uint8_t plmn[3], uint32_t cell_id)
{
    if (ap_set_plmn(&cgi->pLMN_Identity, plmn) < 0)
        return -1;
    return set_bits(&cgi->eUTRAcellIdentifier, cell_id & 0xFFFFFFF, 28);
}

int
nrppa_set_nr_cgi(Nrppa_CGI_NR *cgi, const uint8_t plmn[3], uint64_t cell_id)
{
    if (ap_set_plmn(&cgi->pLMN_Identity, plmn) < 0)
        return -1;
    // An NR cell identity is 36 bits long, which is why the parameter is 64 bits wide. 0x123456789
    // becomes the bytes 12 34 56 78 90, with the last four bits as padding.
    return set_bits(&cgi->nRcellIdentifier, cell_id & UINT64_C(0xFFFFFFFFF), 36);
}

// The nr flag decides both the CHOICE index and the length of the cell identity: 36 bits for NR,
// 28 for E-UTRA. The two must agree, because the index says which union member is in use.
int
nrppa_set_ngran_cgi(Nrppa_NG_RAN_CGI *cgi, const uint8_t plmn[3], uint64_t cell_id, int nr)
{
    if (ap_set_plmn(&cgi->pLMN_Identity, plmn) < 0)
        return -1;
    if (nr) {
        cgi->nG_RANcell.choice = 1;
        return set_bits(&cgi->nG_RANcell.u.nR_CellID, cell_id & UINT64_C(0xFFFFFFFFF), 36);
    }
    cgi->nG_RANcell.choice = 0;
    return set_bits(&cgi->nG_RANcell.u.eUTRA_CellID, cell_id & 0xFFFFFFF, 28);
}

// The measurement ID helpers share two IE numbers: the server side's ID uses one and the radio
// side's ID the other, and the type descriptor supplies the protocol.
int
lppa_add_e_smlc_ue_meas_id(ApIeList *list, int id, int criticality)
{
    return add_id(list, POS_IE_SERVER_MEAS_ID, asn1_type_lppa_Measurement_ID, id, criticality);
}

int
lppa_add_enb_ue_meas_id(ApIeList *list, int id, int criticality)
{
    return add_id(list, POS_IE_RAN_MEAS_ID, asn1_type_lppa_Measurement_ID, id, criticality);
}

int
nrppa_add_lmf_ue_meas_id(ApIeList *list, int id, int criticality)
{
    return add_id(list, POS_IE_SERVER_MEAS_ID, asn1_type_nrppa_UE_Measurement_ID, id, criticality);
}

int
nrppa_add_ran_ue_meas_id(ApIeList *list, int id, int criticality)
{
    return add_id(list, POS_IE_RAN_MEAS_ID, asn1_type_nrppa_UE_Measurement_ID, id, criticality);
}

int
lppa_add_cell_portion_id(ApIeList *list, int id, int criticality)
{
    return add_id(list, POS_IE_CELL_PORTION_ID, asn1_type_lppa_Cell_Portion_ID, id, criticality);
}

int
lppa_add_cause(ApIeList *list, int group, int value)
{
    return add_cause<Lppa_Cause>(list, asn1_type_lppa_Cause, group, value);
}

int
nrppa_add_cause(ApIeList *list, int group, int value)
{
    return add_cause<Nrppa_Cause>(list, asn1_type_nrppa_Cause, group, value);
}

int
lppa_add_criticality_diagnostics(ApIeList *list, const ApCritDiag *diag, int transaction_id)
{
    auto *d = static_cast<Lppa_CriticalityDiagnostics *>(s1ap_add_ie(
            list, POS_IE_CRITICALITY_DIAGNOSTICS, asn1_type_lppa_CriticalityDiagnostics, 1));
    // A null result stops here, before fill_diag would write through it.
    if (!d)
        return -1;
    return fill_diag<Lppa_CriticalityDiagnostics, Lppa_CriticalityDiagnostics_IE_List_item>(
            d, diag, transaction_id, &Lppa_CriticalityDiagnostics::lppatransactionID,
            &Lppa_CriticalityDiagnostics::lppatransactionID_present);
}

int
nrppa_add_criticality_diagnostics(ApIeList *list, const ApCritDiag *diag, int transaction_id)
{
    auto *d = static_cast<Nrppa_CriticalityDiagnostics *>(s1ap_add_ie(
            list, POS_IE_CRITICALITY_DIAGNOSTICS, asn1_type_nrppa_CriticalityDiagnostics, 1));
    if (!d)
        return -1;
    return fill_diag<Nrppa_CriticalityDiagnostics, Nrppa_CriticalityDiagnostics_IE_List_item>(
            d, diag, transaction_id, &Nrppa_CriticalityDiagnostics::nrppatransactionID,
            &Nrppa_CriticalityDiagnostics::nrppatransactionID_present);
}

int
lppa_pdu_event(int kind, int code)
{
    const char *n = event_name(kLppaInit, kLppaOutcomes, kind, code);
    // A message without a name yields -1, which pos_count_event ignores, so callers need not test
    // the code first.
    return n ? cevent_find(n) : -1;
}

int
nrppa_pdu_event(int kind, int code)
{
    const char *n = event_name(kNrppaInit, kNrppaOutcomes, kind, code);
    return n ? cevent_find(n) : -1;
}

void
pos_count_event(CEventCounters *counters, int ev)
{
    if (ev < 0)
        return;
    // Each block links to a wider one through next, so a single call raises the event at every
    // level of the chain.
    for (CEventCounters *c = counters; c; c = c->next)
        cevent_inc(c, ev);
}

void
lppa_count_pdu(CEventCounters *counters, int kind, int code)
{
    pos_count_event(counters, lppa_pdu_event(kind, code));
}

void
nrppa_count_pdu(CEventCounters *counters, int kind, int code)
{
    pos_count_event(counters, nrppa_pdu_event(kind, code));
}
