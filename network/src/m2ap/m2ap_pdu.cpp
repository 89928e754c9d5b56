// M2AP PDU helpers: PDUs and IEs, ECGI, TNL addresses, Cause and the event
// counters of the M2AP messages.
#include "network/m2ap.h"

#include "../ap/ap_priv.h"

#include "common/asn1_utils.h"
#include "common/cevent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

// Builds and reads M2AP PDUs, converts their address fields and counts the messages. The PDU and
// IE functions are typed fronts for the shared AP helpers: a sender creates the PDU, gets its IE
// list from m2ap_pdu_ies and adds IEs to that list. The ECGI and transport address functions
// translate between wire form and host types. m2ap_count_pdu reads kind and code back from a PDU,
// has m2ap_pdu_event translate them and raises the result along a chain of counter blocks.
M2ap_M2AP_PDU *
m2ap_new_pdu(int kind, int code, const ASN1Type *msg_type, int criticality)
{
    return static_cast<M2ap_M2AP_PDU *>(
            ap_new_pdu(asn1_type_m2ap_M2AP_PDU, kind, code, msg_type, criticality));
}

ApIeList *
m2ap_pdu_ies(const M2ap_M2AP_PDU *pdu)
{
    return ap_pdu_ies(pdu);
}

void *
m2ap_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality)
{
    return s1ap_add_ie(list, id, type, criticality);
}

void *
m2ap_find_ie(const ApIeList *list, int id, const ASN1Type *type)
{
    return s1ap_find_ie(list, id, type);
}

void *
m2ap_get_ie_at(const ApIeList *list, int id, const ASN1Type *type, int index)
{
    return s1ap_get_ie_at(list, id, type, index);
}

// Checks both lengths before decoding, as the fields may come from a peer: 3 bytes of PLMN and 28
// bits of cell identity.
int
m2ap_get_ecgi(uint8_t plmn[3], uint32_t *cell_id, const M2ap_ECGI *ecgi)
{
    if (ecgi->pLMN_Identity.len != 3 || ecgi->eUTRANcellIdentifier.len != 28) {
        // The outputs are zeroed on failure, so a caller that overlooks the -1 does not go on with
        // uninitialised values.
        memset(plmn, 0, 3);
        *cell_id = 0;
        return -1;
    }
    ap_get_plmn(plmn, &ecgi->pLMN_Identity);
    *cell_id = (uint32_t)asn1_bit_string_to_int(&ecgi->eUTRANcellIdentifier);
    return 0;
}

int
m2ap_set_ecgi(M2ap_ECGI *ecgi, const uint8_t plmn[3], uint32_t cell_id)
{
    if (ap_set_plmn(&ecgi->pLMN_Identity, plmn) < 0)
        return -1;
    // Only the low 28 bits of the cell identity are encoded; higher bits are dropped without an
    // error.
    return set_bit_string(&ecgi->eUTRANcellIdentifier, 28, cell_id & 0xFFFFFFF);
}

// Turns the address and TEID octet strings of a tunnel into a socket address. A null teid is
// answered with -1, but addr must not be null. On failure the output is all zero, because it is
// cleared first and nothing is written until the lengths have been accepted.
int
m2ap_get_gtp_endpoint(GtpEndpoint *out, const ASN1OctetString *addr, const ASN1OctetString *teid,
                      int port)
{
    memset(out, 0, sizeof(*out));
    if (!teid || teid->len != 4)
        return -1;
    // The length alone tells the family: 4 bytes is IPv4 and 16 bytes is IPv6. The bytes are
    // already in network order and are copied as they are, while the port comes in host order and
    // is converted.
    if (addr->len == 4) {
        struct sockaddr_in *a = reinterpret_cast<struct sockaddr_in *>(&out->addr);
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        memcpy(&a->sin_addr, addr->buf, 4);
        // The length of the family's own struct is recorded, not that of the larger storage it
        // sits in.
        out->addr_len = sizeof(struct sockaddr_in);
    } else if (addr->len == 16) {
        struct sockaddr_in6 *a = reinterpret_cast<struct sockaddr_in6 *>(&out->addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        memcpy(&a->sin6_addr, addr->buf, 16);
        out->addr_len = sizeof(struct sockaddr_in6);
    } else {
        return -1;
    }
    const uint8_t *t = teid->buf;
    // The TEID is big-endian on the wire, so the bytes 12 34 56 78 give 0x12345678. The casts keep
    // a first byte of 0x80 or more from being shifted into the sign bit of an int.
    out->teid = (uint32_t)t[0] << 24 | (uint32_t)t[1] << 16 | (uint32_t)t[2] << 8 | t[3];
    return 0;
}

// Writes the bare address, 4 or 16 bytes, without the port. m2ap_get_gtp_endpoint therefore needs
// the port from its caller. Any other family gives -1 and leaves the output alone.
int
m2ap_set_transport_address(ASN1OctetString *out, const struct sockaddr_storage *addr)
{
    if (addr->ss_family == AF_INET)
        return asn1_set_octet_string_bytes(
                out, reinterpret_cast<const uint8_t *>(
                             &reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr),
                4);
    if (addr->ss_family == AF_INET6)
        return asn1_set_octet_string_bytes(
                out, reinterpret_cast<const uint8_t *>(
                             &reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_addr),
                16);
    return -1;
}

int
m2ap_add_cause(ApIeList *list, int group, int value, int criticality)
{
    auto *c = static_cast<M2ap_Cause *>(
            m2ap_add_ie(list, M2AP_IE_CAUSE, asn1_type_m2ap_Cause, criticality));
    if (!c)
        return -1;
    c->choice = (uint32_t)group;
    c->u.radioNetwork = (uint32_t)value; // every alternative is an enumeration index
    return 0;
}

/* ---- Event counters ---- */

namespace
{

// Initiating messages by procedure code (TS 36.443 9.3.7).
const int16_t kInitiating[M2AP_PROC_MAX + 1] = {
        CEV_M2_SESSION_START_REQUEST,
        CEV_M2_SESSION_STOP_REQUEST,
        CEV_M2_MBMS_SCHEDULING_INFORMATION,
        CEV_M2_ERROR_INDICATION,
        CEV_M2_RESET,
        CEV_M2_M2_SETUP_REQUEST,
        CEV_M2_ENB_CONFIGURATION_UPDATE,
        CEV_M2_MCE_CONFIGURATION_UPDATE,
        CEV_M2_PRIVATE_MESSAGE,
        CEV_M2_SESSION_UPDATE_REQUEST,
        CEV_M2_MBMS_SERVICE_COUNTING_REQUEST,
        CEV_M2_MBMS_SERVICE_COUNTING_RESULTS_REPORT,
        CEV_M2_MBMS_OVERLOAD_NOTIFICATION,
};

} // namespace

// Returns -1 for a pair that has no counter. Initiating messages are looked up by index, outcomes
// by case.
int
m2ap_pdu_event(int kind, int code)
{
    switch (kind) {
    case AP_INITIATING_MESSAGE:
        // The table has M2AP_PROC_MAX + 1 entries, so the highest code is itself a valid index.
        return code >= 0 && code <= M2AP_PROC_MAX ? kInitiating[code] : -1;
    case AP_SUCCESSFUL_OUTCOME:
        // Codes 3, 8, 11 and 12 are missing because they have an initiating message only.
        switch (code) {
        case 0:
            return CEV_M2_SESSION_START_RESPONSE;
        case 1:
            return CEV_M2_SESSION_STOP_RESPONSE;
        case 2:
            return CEV_M2_MBMS_SCHEDULING_INFORMATION_RESPONSE;
        case 4:
            return CEV_M2_RESET_ACKNOWLEDGE;
        case 5:
            return CEV_M2_M2_SETUP_RESPONSE;
        case 6:
            return CEV_M2_ENB_CONFIGURATION_UPDATE_ACKNOWLEDGE;
        case 7:
            return CEV_M2_MCE_CONFIGURATION_UPDATE_ACKNOWLEDGE;
        case 9:
            return CEV_M2_SESSION_UPDATE_RESPONSE;
        case 10:
            return CEV_M2_MBMS_SERVICE_COUNTING_RESPONSE;
        default:
            return -1;
        }
    case AP_UNSUCCESSFUL_OUTCOME:
        // Codes 1, 2 and 4 can succeed but have no failure counter, so a failure carrying one of
        // them gives -1.
        switch (code) {
        case 0:
            return CEV_M2_SESSION_START_FAILURE;
        case 5:
            return CEV_M2_M2_SETUP_FAILURE;
        case 6:
            return CEV_M2_ENB_CONFIGURATION_UPDATE_FAILURE;
        case 7:
            return CEV_M2_MCE_CONFIGURATION_UPDATE_FAILURE;
        case 9:
            return CEV_M2_SESSION_UPDATE_FAILURE;
        case 10:
            return CEV_M2_MBMS_SERVICE_COUNTING_FAILURE;
        default:
            return -1;
        }
    default:
        return -1;
    }
}

void
m2ap_count_pdu(CEventCounters *counters, const M2ap_M2AP_PDU *pdu)
{
    // Kind and code are read through the common ApPdu view, which relies on the generated M2AP
    // type having the same layout.
    const ApPdu *p = reinterpret_cast<const ApPdu *>(pdu);
    const int ev = m2ap_pdu_event((int)p->choice, (int)p->msg.code);
    if (ev < 0)
        return;
    for (CEventCounters *c = counters; c; c = c->next)
        if (c->counters)
            cevent_inc(c, ev);
}
