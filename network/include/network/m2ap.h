/// M2AP PDU helpers (TS 36.443): PDUs and protocol IEs, ECGI, the GTP-U
/// endpoint of a TNL-Information, Cause, and the event counters of the M2AP
/// messages. The procedures themselves run in the base station (they reach
/// its cells); these helpers keep no state and may be called from any
/// thread on values that thread owns.
#pragma once

#include "common/asn1/m2ap.h"
#include "network/ap.h"
#include "network/gtpu.h"

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Procedure codes.
enum {
    M2AP_PROC_SESSION_START = 0,
    M2AP_PROC_SESSION_STOP = 1,
    M2AP_PROC_SCHEDULING_INFORMATION = 2,
    M2AP_PROC_ERROR_INDICATION = 3,
    M2AP_PROC_RESET = 4,
    M2AP_PROC_M2_SETUP = 5,
    M2AP_PROC_MAX = 12,
};

/// Protocol-IE identifiers.
enum {
    M2AP_IE_MCE_MBMS_M2AP_ID = 0,
    M2AP_IE_ENB_MBMS_M2AP_ID = 1,
    M2AP_IE_TMGI = 2,
    M2AP_IE_MBMS_SESSION_ID = 3,
    M2AP_IE_MBMS_SERVICE_AREA = 6,
    M2AP_IE_TNL_INFORMATION = 7,
    M2AP_IE_CAUSE = 9,
    M2AP_IE_MBSFN_AREA_CONFIGURATION_LIST = 10,
    M2AP_IE_PMCH_CONFIGURATION_LIST = 11,
    M2AP_IE_PMCH_CONFIGURATION_ITEM = 12,
    M2AP_IE_GLOBAL_ENB_ID = 13,
    M2AP_IE_ENB_NAME = 14,
    M2AP_IE_ENB_MBMS_CONFIGURATION_DATA_LIST = 15,
    M2AP_IE_ENB_MBMS_CONFIGURATION_DATA_ITEM = 16,
    M2AP_IE_GLOBAL_MCE_ID = 17,
    M2AP_IE_MCCH_RELATED_BCCH_CONFIG = 19,
    M2AP_IE_MCCH_RELATED_BCCH_CONFIG_ITEM = 20,
    M2AP_IE_MBSFN_SUBFRAME_CONFIGURATION_LIST = 22,
    M2AP_IE_MBSFN_SUBFRAME_CONFIGURATION_ITEM = 23,
    M2AP_IE_COMMON_SUBFRAME_ALLOCATION_PERIOD = 24,
    M2AP_IE_MCCH_UPDATE_TIME = 25,
    M2AP_IE_MBSFN_AREA_ID = 29,
    M2AP_IE_MODULATION_CODING_SCHEME2 = 36,
    M2AP_IE_MCH_SCHEDULING_PERIOD_EXTENDED = 37,
};

/// Cause groups (the CHOICE index) and the values used.
enum {
    M2AP_CAUSE_RADIO_NETWORK = 0,
    M2AP_CAUSE_TRANSPORT = 1,
    M2AP_CAUSE_NAS = 2,
    M2AP_CAUSE_PROTOCOL = 3,
    M2AP_CAUSE_MISC = 4,
};
enum {
    M2AP_CAUSE_RN_UNKNOWN_MCE_ID = 0,      ///< unknown-or-already-allocated-MCE-MBMS-M2AP-ID
    M2AP_CAUSE_RN_RESOURCES_NOT_AVAILABLE = 3,
    M2AP_CAUSE_RN_UNSPECIFIED = 5,
    M2AP_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT = 1,
};

/// A new M2AP-PDU of @p kind (AP_*; any other value stops the process) with
/// procedure code, criticality and an empty message value of @p msg_type.
/// @return the PDU (caller frees with asn1_type_m2ap_M2AP_PDU), or NULL
M2ap_M2AP_PDU *m2ap_new_pdu(int kind, int code, const ASN1Type *msg_type, int criticality);
/// The IE list of a PDU's message value, or NULL.
ApIeList *m2ap_pdu_ies(const M2ap_M2AP_PDU *pdu);
/// Grows the container by one zeroed value of @p type as IE @p id.
/// @return the new value, or NULL when out of memory
void *m2ap_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality);
/// Value of the first IE @p id, NULL when missing or of another type.
void *m2ap_find_ie(const ApIeList *list, int id, const ASN1Type *type);
/// Value of the IE at @p index when its id and type match, else NULL.
void *m2ap_get_ie_at(const ApIeList *list, int id, const ASN1Type *type, int index);

/// PLMN from the 3-octet TBCD identity and the 28-bit cell identity.
/// @return 0, or -1 for a malformed value (zeroes given)
int m2ap_get_ecgi(uint8_t plmn[3], uint32_t *cell_id, const M2ap_ECGI *ecgi);
int m2ap_set_ecgi(M2ap_ECGI *ecgi, const uint8_t plmn[3], uint32_t cell_id);
/// A 4-octet address gives an IPv4 endpoint, 16 octets an IPv6 one, with
/// @p port (host order) and the 4-octet TEID read big-endian.
/// @return 0, or -1 for another length
int m2ap_get_gtp_endpoint(GtpEndpoint *out, const ASN1OctetString *addr,
                          const ASN1OctetString *teid, int port);
/// 4 octets for IPv4, 16 for IPv6. @return 0, or -1 for another family
int m2ap_set_transport_address(ASN1OctetString *out, const struct sockaddr_storage *addr);
/// Adds Cause (IE 9) {group, value}. @return 0 or -1
int m2ap_add_cause(ApIeList *list, int group, int value, int criticality);

/// The event of a message (kind, procedure code), or -1.
int m2ap_pdu_event(int kind, int code);
/// Counts a PDU in @p counters and every set chained behind it.
void m2ap_count_pdu(CEventCounters *counters, const M2ap_M2AP_PDU *pdu);

#ifdef __cplusplus
}
#endif
