/// LPPa (TS 36.455) and NRPPa (TS 38.455) PDU helpers: the PDU builders
/// with their transaction identity, the IE setters of the E-CID and OTDOA
/// procedures, the cell identities, and the per-message event counters.
///
/// Both protocols carry IE lists with the ApIeList layout, so the S1AP IE
/// helpers of network/ap.h (s1ap_add_ie(), s1ap_find_ie(), ...) work on
/// their message values; the functions here add what differs. A PDU built
/// here belongs to its caller and is freed with asn1_free_value() and the
/// protocol's PDU type. No state; any thread on values it owns.
#pragma once

#include "common/asn1/lppa.h"
#include "common/asn1/nrppa.h"
#include "network/ap.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The layout LPPA-PDU and NRPPA-PDU share: the CHOICE index, then
/// {procedure code, criticality, transaction id, open-type message value}.
typedef struct PosPdu {
    uint32_t choice; ///< AP_INITIATING_MESSAGE ...
    struct {
        uint32_t code;
        uint32_t criticality; ///< 0 reject, 1 ignore, 2 notify
        uint32_t transaction_id;
        ASN1OpenType value;
    } msg;
} PosPdu;

/// Procedure codes (TS 36.455 9.3.7, TS 38.455 9.3.7).
enum {
    POS_PROC_ERROR_INDICATION = 0,
    POS_PROC_PRIVATE_MESSAGE = 1,
    POS_PROC_ECID_INITIATION = 2,
    POS_PROC_ECID_FAILURE_INDICATION = 3,
    POS_PROC_ECID_REPORT = 4,
    POS_PROC_ECID_TERMINATION = 5,
    POS_PROC_OTDOA_INFORMATION = 6,
    NRPPA_PROC_TRP_INFORMATION = 16,
    NRPPA_PROC_MEAS_PRECONFIGURATION = 20,
};

/// Protocol-IE ids used by both protocols.
enum {
    POS_IE_CAUSE = 0,
    POS_IE_CRITICALITY_DIAGNOSTICS = 1,
    POS_IE_SERVER_MEAS_ID = 2, ///< E-SMLC-UE-Measurement-ID / LMF-UE-Measurement-ID
    POS_IE_REPORT_CHARACTERISTICS = 3,
    POS_IE_MEASUREMENT_PERIODICITY = 4,
    POS_IE_MEASUREMENT_QUANTITIES = 5,
    POS_IE_RAN_MEAS_ID = 6, ///< eNB-UE-Measurement-ID / RAN-UE-Measurement-ID
    POS_IE_ECID_MEASUREMENT_RESULT = 7,
    POS_IE_OTDOA_CELLS = 8,
    POS_IE_OTDOA_INFORMATION_TYPE_GROUP = 9,
    POS_IE_OTDOA_INFORMATION_TYPE_ITEM = 10,
    POS_IE_MEASUREMENT_QUANTITIES_ITEM = 11,
    POS_IE_CELL_PORTION_ID = 14,
    POS_IE_INTER_RAT_MEASUREMENT_QUANTITIES = 15,
    POS_IE_INTER_RAT_MEASUREMENT_QUANTITIES_ITEM = 16,
    POS_IE_INTER_RAT_MEASUREMENT_RESULT = 17,
    LPPA_IE_ADD_OTDOA_CELLS = 18,
    POS_IE_WLAN_MEASUREMENT_QUANTITIES = 19,
    NRPPA_IE_TRP_INFORMATION_TYPE_LIST = 29,
    NRPPA_IE_TRP_INFORMATION_LIST = 30,
    NRPPA_IE_TRP_LIST = 47,
    NRPPA_IE_TRP_INFORMATION_TYPE_ITEM = 57,
};

/// Cause groups and the values used.
enum {
    POS_CAUSE_RADIO_NETWORK = 0,
    POS_CAUSE_PROTOCOL = 1,
    POS_CAUSE_MISC = 2,
    POS_CAUSE_RN_UNSPECIFIED = 0,
    POS_CAUSE_RN_REQUESTED_ITEM_NOT_SUPPORTED = 1,
    POS_CAUSE_RN_REQUESTED_ITEM_TEMPORARILY_NOT_AVAILABLE = 2,
    POS_CAUSE_PROT_TRANSFER_SYNTAX_ERROR = 0,
    POS_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT = 1,
    POS_CAUSE_PROT_MESSAGE_NOT_COMPATIBLE = 3,
};

/// A new LPPA-PDU of @p kind (AP_*; any other kind stops the process) with
/// procedure code, transaction id, criticality and an empty message value
/// of @p msg_type. @return the PDU (caller frees), or null when out of memory
Lppa_LPPA_PDU *lppa_new_pdu(int kind, int code, int transaction_id, const ASN1Type *msg_type,
                            int criticality);
/// The NRPPa twin.
Nrppa_NRPPA_PDU *nrppa_new_pdu(int kind, int code, int transaction_id, const ASN1Type *msg_type,
                               int criticality);
/// The IE list of a PDU's message value (either protocol), or null.
ApIeList *pos_pdu_ies(const void *pdu);

/// Appends a new zeroed IE value. @return the value, or null.
void *lppa_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality);
void *nrppa_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality);
/// The value of the first IE @p id when it has @p type, else null.
void *lppa_find_ie(const ApIeList *list, int id, const ASN1Type *type);
void *nrppa_find_ie(const ApIeList *list, int id, const ASN1Type *type);
/// The value of the IE at @p index when its id and type match, else null.
void *lppa_get_ie_at(const ApIeList *list, int id, const ASN1Type *type, int index);
void *nrppa_get_ie_at(const ApIeList *list, int id, const ASN1Type *type, int index);
/// Replaces the list's content by one IE (a list of single-IE items).
void *nrppa_set_single_ie(ApIeList *list, int id, const ASN1Type *type, int criticality);

/// ECGI: the internal PLMN and the 28-bit cell identity. @return 0 or -1.
int lppa_set_ecgi(Lppa_ECGI *cgi, const uint8_t plmn[3], uint32_t cell_id);
int nrppa_set_eutra_cgi(Nrppa_CGI_EUTRA *cgi, const uint8_t plmn[3], uint32_t cell_id);
/// NR CGI with the 36-bit NR cell identity. @return 0 or -1.
int nrppa_set_nr_cgi(Nrppa_CGI_NR *cgi, const uint8_t plmn[3], uint64_t cell_id);
/// NG-RAN CGI: the NR alternative (36 bits) when @p nr, else E-UTRA (28 bits).
int nrppa_set_ngran_cgi(Nrppa_NG_RAN_CGI *cgi, const uint8_t plmn[3], uint64_t cell_id, int nr);

/// Measurement ids (IEs 2 and 6). @return 0 or -1.
int lppa_add_e_smlc_ue_meas_id(ApIeList *list, int id, int criticality);
int lppa_add_enb_ue_meas_id(ApIeList *list, int id, int criticality);
int nrppa_add_lmf_ue_meas_id(ApIeList *list, int id, int criticality);
int nrppa_add_ran_ue_meas_id(ApIeList *list, int id, int criticality);
/// Cell-Portion-ID (IE 14).
int lppa_add_cell_portion_id(ApIeList *list, int id, int criticality);
/// Cause (IE 0) {group, value}, criticality ignore. @return 0 or -1.
int lppa_add_cause(ApIeList *list, int group, int value);
int nrppa_add_cause(ApIeList *list, int group, int value);
/// CriticalityDiagnostics (IE 1), criticality ignore, filled from @p diag
/// with @p transaction_id (>= 0) as the transaction of the refused message.
int lppa_add_criticality_diagnostics(ApIeList *list, const ApCritDiag *diag, int transaction_id);
int nrppa_add_criticality_diagnostics(ApIeList *list, const ApCritDiag *diag, int transaction_id);

/// Event number counted for a PDU of @p kind and @p code ("lppa_..."), or -1.
int lppa_pdu_event(int kind, int code);
int nrppa_pdu_event(int kind, int code);
/// Counts a PDU in @p counters and in every set chained behind it.
void lppa_count_pdu(CEventCounters *counters, int kind, int code);
void nrppa_count_pdu(CEventCounters *counters, int kind, int code);
/// Counts event @p ev (>= 0) along the chain.
void pos_count_event(CEventCounters *counters, int ev);

#ifdef __cplusplus
}
#endif
