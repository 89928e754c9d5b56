// X2AP PDU helpers: PDUs and IEs, ECGI, global eNB identity, Cause, CSG
// items, bit rates, and the event counters of the X2AP messages.
#include "network/x2ap.h"

#include "../ap/ap_priv.h"

#include "common/asn1_utils.h"
#include "common/cevent.h"

#include <stdio.h>
#include <string.h>

// Gives X2AP code typed access to the shared AP PDU routines, and converts identities, causes and
// bit rates between plain integers and their ASN.1 forms. A sender creates a PDU, takes its IE
// list with x2ap_pdu_ies and fills the values returned by x2ap_add_ie; a reader takes the same
// list and looks values up by IE id. For statistics, a table of message names is resolved once
// into event ids, and x2ap_count_pdu picks an id from the PDU's kind and procedure code.
X2ap_X2AP_PDU *
x2ap_new_pdu(int kind, int code, const ASN1Type *msg_type, int criticality)
{
    return static_cast<X2ap_X2AP_PDU *>(
            ap_new_pdu(asn1_type_x2ap_X2AP_PDU, kind, code, msg_type, criticality));
}

// Takes a const PDU but returns a mutable list, so the same accessor serves code that builds a
// message and code that reads one.
ApIeList *
x2ap_pdu_ies(const X2ap_X2AP_PDU *pdu)
{
    return ap_pdu_ies(pdu);
}

// Returns the untyped value of the new IE. The caller must cast it to the C type that matches the
// descriptor passed in type, and must test for null before filling it.
void *
x2ap_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality)
{
    return s1ap_add_ie(list, id, type, criticality);
}

// Readers here take null as "IE absent". The id and the type descriptor must belong together,
// because the result is cast without further checks.
void *
x2ap_find_ie(const ApIeList *list, int id, const ASN1Type *type)
{
    return s1ap_find_ie(list, id, type);
}

void *
x2ap_get_ie_at(const ApIeList *list, int id, const ASN1Type *type, int index)
{
    return s1ap_get_ie_at(list, id, type, index);
}

// Malformed fields are not reported: a PLMN that is not 3 octets reads as 00 00 00, and a cell
// identity that is not 28 bits reads as 0. Both outputs are therefore written on each call.
void
x2ap_get_ecgi(uint8_t plmn[3], uint32_t *cell_id, const X2ap_ECGI *ecgi)
{
    if (ecgi->pLMN_Identity.len == 3)
        ap_get_plmn(plmn, &ecgi->pLMN_Identity);
    else
        memset(plmn, 0, 3);
    *cell_id = ecgi->eUTRANcellIdentifier.len == 28
                       ? (uint32_t)asn1_bit_string_to_int(&ecgi->eUTRANcellIdentifier)
                       : 0;
}

// Returns a negative value if either field cannot be set, which may leave the PLMN written without
// the cell identity.
int
x2ap_set_ecgi(X2ap_ECGI *ecgi, const uint8_t plmn[3], uint32_t cell_id)
{
    if (ap_set_plmn(&ecgi->pLMN_Identity, plmn) < 0)
        return -1;
    // The mask keeps the 28 bits that the field can carry, so 0x12345678 is sent as 0x2345678.
    return set_bit_string(&ecgi->eUTRANcellIdentifier, 28, cell_id & 0xFFFFFFF);
}

// CHOICE indexes of ENB-ID: macro 0, home 1, short macro 2, long macro 3.
int
x2ap_set_global_enb_id(X2ap_GlobalENB_ID *out, const ApGlobalEnbId *id)
{
    if (ap_set_plmn(&out->pLMN_Identity, id->plmn) < 0)
        return -1;
    // enb_type and the CHOICE index number the same four forms differently: 0 to 2, 1 to 0, 2 to 3
    // and 3 to 1. x2ap_get_global_enb_id holds the reverse mapping, so the two switches must be
    // changed together. The masks match the widths of 18, 20, 21 and 28 bits; a type 0 identity of
    // 0x40001 is sent as 1.
    switch (id->enb_type) {
    case 0:
        out->eNB_ID.choice = 2;
        return set_bit_string(&out->eNB_ID.u.short_Macro_eNB_ID, 18, id->enb_id & 0x3FFFF);
    case 1:
        out->eNB_ID.choice = 0;
        return set_bit_string(&out->eNB_ID.u.macro_eNB_ID, 20, id->enb_id & 0xFFFFF);
    case 2:
        out->eNB_ID.choice = 3;
        return set_bit_string(&out->eNB_ID.u.long_Macro_eNB_ID, 21, id->enb_id & 0x1FFFFF);
    case 3:
        out->eNB_ID.choice = 1;
        return set_bit_string(&out->eNB_ID.u.home_eNB_ID, 28, id->enb_id & 0xFFFFFFF);
    // An unknown type fails after the PLMN has been written, so the caller must discard out on
    // error.
    default:
        return -1;
    }
}

int
x2ap_get_global_enb_id(ApGlobalEnbId *out, const X2ap_GlobalENB_ID *in)
{
    // Clearing first leaves an all-zero PLMN when the received one is not 3 octets long; that case
    // still returns success.
    memset(out, 0, sizeof(*out));
    if (in->pLMN_Identity.len == 3)
        ap_get_plmn(out->plmn, &in->pLMN_Identity);
    const ASN1BitString *b;
    switch (in->eNB_ID.choice) {
    case 0:
        out->enb_type = 1;
        b = &in->eNB_ID.u.macro_eNB_ID;
        break;
    case 1:
        out->enb_type = 3;
        b = &in->eNB_ID.u.home_eNB_ID;
        break;
    case 2:
        out->enb_type = 0;
        b = &in->eNB_ID.u.short_Macro_eNB_ID;
        break;
    case 3:
        out->enb_type = 2;
        b = &in->eNB_ID.u.long_Macro_eNB_ID;
        break;
    // Returning here guarantees that b has been assigned on the paths that reach the conversion
    // below.
    default:
        return -1;
    }
    // The length is checked against the 32 bits of enb_id, not against the width of the chosen
    // form. A longer string gives identity 0.
    out->enb_id = b->len <= 32 ? (uint32_t)asn1_bit_string_to_int(b) : 0;
    return 0;
}

// group is the CHOICE index of the cause and value the enumeration index within that group.
// Neither is range-checked, so the caller must pass a matching pair.
int
x2ap_add_cause(ApIeList *list, int group, int value, int criticality)
{
    X2ap_Cause *c = static_cast<X2ap_Cause *>(x2ap_add_ie(list, 5, asn1_type_x2ap_Cause, criticality));
    if (!c)
        return -1;
    c->choice = (uint32_t)group;
    c->u.radioNetwork = (uint32_t)value; // every alternative is an enumeration index
    return 0;
}

// Returns 1 with *value set, or 0 with *value untouched when the IE is missing or is not exactly
// 27 bits long.
int
x2ap_get_csg_id(uint32_t *value, const ApIeList *list)
{
    const auto *b = static_cast<const ASN1BitString *>(x2ap_find_ie(list, 70, asn1_type_x2ap_CSG_Id));
    if (!b || b->len != 27)
        return 0;
    *value = (uint32_t)asn1_bit_string_to_int(b);
    return 1;
}

// Enumeration index 0 means member, so the value is inverted into a flag: 0 gives 1, and other
// values give 0. When the IE is absent the function returns 0 and leaves *member alone.
int
x2ap_get_csg_membership_status(int *member, const ApIeList *list)
{
    const auto *v = static_cast<const uint32_t *>(
            x2ap_find_ie(list, 71, asn1_type_x2ap_CSGMembershipStatus));
    if (!v)
        return 0;
    *member = *v == 0;
    return 1;
}

// A number that cannot be read as 64 bits becomes 0, which callers cannot tell from a real rate of
// 0.
static uint64_t
bigint_u64(const ASN1BigInt *v)
{
    uint64_t r = 0;
    if (asn1_bigint_get_u64(v, &r) < 0)
        return 0;
    return r;
}

// Splits a rate over two fields, because the base field stops at 10,000,000,000. A rate of
// 25,000,000,000 puts 10,000,000,000 in base and the full 25,000,000,000 in the extension IE, not
// the remainder.
int
x2ap_set_bit_rate(ApIeList *ext, uint32_t *ext_present, ASN1BigInt *base, uint64_t rate, int ext_id)
{
    static const uint64_t kBaseMax = 10000000000ull, kExtMax = 4000000000000ull;
    if (asn1_bigint_set_u64(base, rate < kBaseMax ? rate : kBaseMax) < 0)
        return -1;
    // A rate of exactly kBaseMax still fits the base field and needs no extension.
    if (rate <= kBaseMax)
        return 0;
    ASN1BigInt *e = static_cast<ASN1BigInt *>(
            x2ap_add_ie(ext, ext_id, asn1_type_x2ap_ExtendedBitRate, 1));
    // The container is marked present only after the IE exists, so a failed allocation does not
    // announce an extension that is not there.
    if (!e)
        return -1;
    *ext_present = 1;
    // The extension has its own ceiling: 5,000,000,000,000 is sent as 4,000,000,000,000 beside a
    // base of 10,000,000,000.
    return asn1_bigint_set_u64(e, rate < kExtMax ? rate : kExtMax);
}

// The extension wins when it is present, since the base then holds just the capped value.
// ext_present may be null for a structure without extensions, and the base is used in that case.
uint64_t
x2ap_get_bit_rate(const uint32_t *ext_present, const ApIeList *ext, const ASN1BigInt *base,
                  int ext_id)
{
    const ASN1BigInt *e =
            ext_present && *ext_present
                    ? static_cast<const ASN1BigInt *>(
                              x2ap_find_ie(ext, ext_id, asn1_type_x2ap_ExtendedBitRate))
                    : nullptr;
    return e ? bigint_u64(e) : bigint_u64(base);
}

/* ---- Event counters ---- */

namespace
{

// kind is 0 for an initiating message, 1 for a successful and 2 for an unsuccessful outcome. Both
// kind and code index X2EventMap::ev directly, so a table entry must stay within its bounds.
struct X2EventName {
    int8_t kind;
    int8_t code;
    const char *name;
};

// The message events by PDU kind and procedure code (TS 36.423 9.3.7).
const X2EventName kX2Events[] = {
        {0, 0, "x2_handover_request"},
        {1, 0, "x2_handover_request_ack"},
        {2, 0, "x2_handover_preparation_failure"},
        {0, 1, "x2_handover_cancel"},
        {0, 2, "x2_load_indication"},
        {0, 3, "x2_error_indication"},
        {0, 4, "x2_sn_status_transfer"},
        {0, 5, "x2_ue_context_release"},
        {0, 6, "x2_setup_request"},
        {1, 6, "x2_setup_response"},
        {2, 6, "x2_setup_failure"},
        {0, 7, "x2_reset"},
        {1, 7, "x2_reset_response"},
        {0, 8, "x2_enb_configuration_update"},
        {1, 8, "x2_enb_configuration_update_ack"},
        {2, 8, "x2_enb_configuration_update_failure"},
        {0, 9, "x2_resource_status_request"},
        {1, 9, "x2_resource_status_response"},
        {2, 9, "x2_resource_status_failure"},
        {0, 10, "x2_resource_status_update"},
        {0, 11, "x2_private_message"},
        {0, 12, "x2_mobility_change_request"},
        {1, 12, "x2_mobility_change_ack"},
        {2, 12, "x2_mobility_change_failure"},
        {0, 13, "x2_rlf_indication"},
        {0, 14, "x2_handover_report"},
        {0, 15, "x2_cell_activation_request"},
        {1, 15, "x2_cell_activation_response"},
        {2, 15, "x2_cell_activation_failure"},
        {0, 16, "x2_release"},
        {0, 17, "x2_message_transfer"},
        {0, 18, "x2_removal_request"},
        {1, 18, "x2_removal_response"},
        {2, 18, "x2_removal_failure"},
        {0, 19, "x2_senb_addition_request"},
        {1, 19, "x2_senb_addition_request_acknowledge"},
        {2, 19, "x2_senb_addition_request_reject"},
        {0, 20, "x2_senb_reconfiguration_complete"},
        {0, 21, "x2_senb_modification_request"},
        {1, 21, "x2_senb_modification_request_acknowledge"},
        {2, 21, "x2_senb_modification_request_reject"},
        {0, 22, "x2_senb_modification_required"},
        {1, 22, "x2_senb_modification_confirm"},
        {2, 22, "x2_senb_modification_refuse"},
        {0, 23, "x2_senb_release_request"},
        {0, 24, "x2_senb_release_required"},
        {1, 24, "x2_senb_release_confirm"},
        {0, 25, "x2_senb_counter_check_request"},
        {0, 26, "x2_retrieve_ue_context_request"},
        {1, 26, "x2_retrieve_ue_context_response"},
        {2, 26, "x2_retrieve_ue_context_failure"},
        {0, 27, "x2_sgnb_addition_request"},
        {1, 27, "x2_sgnb_addition_request_acknowledge"},
        {2, 27, "x2_sgnb_addition_request_reject"},
        {0, 28, "x2_sgnb_reconfiguration_complete"},
        {0, 29, "x2_sgnb_modification_request"},
        {1, 29, "x2_sgnb_modification_request_acknowledge"},
        {2, 29, "x2_sgnb_modification_request_reject"},
        {0, 30, "x2_sgnb_modification_required"},
        {1, 30, "x2_sgnb_modification_confirm"},
        {2, 30, "x2_sgnb_modification_refuse"},
        {0, 31, "x2_sgnb_release_request"},
        {1, 31, "x2_sgnb_release_request_acknowledge"},
        {2, 31, "x2_sgnb_release_request_reject"},
        {0, 32, "x2_sgnb_release_required"},
        {1, 32, "x2_sgnb_release_confirm"},
        {0, 33, "x2_sgnb_counter_check_request"},
        {0, 34, "x2_sgnb_change_required"},
        {1, 34, "x2_sgnb_change_confirm"},
        {2, 34, "x2_sgnb_change_refuse"},
        {0, 35, "x2_rrc_transfer"},
        {0, 36, "x2_endc_x2_setup_request"},
        {1, 36, "x2_endc_x2_setup_response"},
        {2, 36, "x2_endc_x2_setup_failure"},
        {0, 37, "x2_endc_configuration_update"},
        {1, 37, "x2_endc_configuration_update_acknowledge"},
        {2, 37, "x2_endc_configuration_update_failure"},
        {0, 38, "x2_secondary_rat_data_usage_report"},
        {0, 39, "x2_endc_cell_activation_request"},
        {1, 39, "x2_endc_cell_activation_response"},
        {2, 39, "x2_endc_cell_activation_failure"},
        {0, 40, "x2_endc_partial_reset_required"},
        {1, 40, "x2_endc_partial_reset_confirm"},
        {0, 41, "x2_endc_eutran_nr_cell_resource_coordination_request"},
        {1, 41, "x2_endc_eutran_nr_cell_resource_coordination_response"},
        {0, 42, "x2_sgnb_activity_notification"},
        {0, 43, "x2_endc_x2_removal_request"},
        {1, 43, "x2_endc_x2_removal_response"},
        {2, 43, "x2_endc_x2_removal_failure"},
        {0, 44, "x2_data_forwarding_address_indication"},
        {0, 45, "x2_gnb_status_indication"},
        {0, 46, "x2_deactivate_trace"},
        {0, 47, "x2_trace_start"},
        {0, 48, "x2_endc_configuration_transfer"},
        {0, 49, "x2_handover_success"},
        {0, 50, "x2_conditional_handover_cancel"},
        {0, 51, "x2_early_status_transfer"},
        {0, 52, "x2_cell_traffic_trace"},
        {0, 53, "x2_endc_resource_status_update"},
        {0, 54, "x2_endc_resource_status_request"},
        {1, 54, "x2_endc_resource_status_response"},
        {2, 54, "x2_endc_resource_status_failure"},
        {0, 55, "x2_f1c_traffic_transfer"},
        {0, 56, "x2_ue_radio_capability_id_mapping_request"},
        {1, 56, "x2_ue_radio_capability_id_mapping_response"},
        {0, 57, "x2_access_and_mobility_indication"},
        {0, 59, "x2_cpc_cancel"},
        {0, 60, "x2_rach_indication"},
};

// Turns the name table into a dense array, so that counting a message costs one array access
// instead of a search by name.
struct X2EventMap {
    // Covers 3 kinds and codes 0 to 60. A new code 61 needs this dimension and the limit in
    // x2ap_pdu_event raised together.
    int16_t ev[3][61];
    X2EventMap()
    {
        // Pairs without a table entry, such as code 58 or a response to code 1, keep -1 and are
        // not counted.
        for (auto &k : ev)
            for (auto &e : k)
                e = -1;
        for (const X2EventName &n : kX2Events) {
            char name[96];
            // The "_sent" event is the one stored, for example "x2_reset_sent". x2ap_count_pdu
            // adds its direction to this id, so the counterpart for the other direction must
            // directly follow it in the event numbering.
            snprintf(name, sizeof(name), "%s_sent", n.name);
            ev[n.kind][n.code] = (int16_t)cevent_find(name);
        }
    }
};

} // namespace

int
x2ap_pdu_event(int kind, int code)
{
    // Built on the first call and reused afterwards; C++ guarantees that concurrent first calls
    // initialise it once.
    static const X2EventMap m;
    // Kind and code may come straight from a received PDU, so they are checked before they index
    // the array.
    if (kind < 0 || kind > 2 || code < 0 || code > 60)
        return -1;
    return m.ev[kind][code];
}

// dir is added to the id of the sent event: 0 counts that event and 1 counts the one after it.
void
x2ap_count_pdu(CEventCounters *counters, const X2ap_X2AP_PDU *pdu, int dir)
{
    // Relies on the X2AP PDU sharing the ApPdu layout, which lets one read of choice and msg.code
    // serve the three message kinds.
    const ApPdu *p = reinterpret_cast<const ApPdu *>(pdu);
    const int ev = x2ap_pdu_event((int)p->choice, (int)p->msg.code);
    if (ev < 0)
        return;
    // Counter sets form a chain. One without a counter array is skipped, but the walk goes on to
    // the sets behind it.
    for (CEventCounters *c = counters; c; c = c->next)
        if (c->counters)
            cevent_inc(c, ev + dir);
}
