/// Application-protocol PDU helpers shared by S1AP, NGAP, X2AP, XnAP, M2AP,
/// LPPa and NRPPa: the PLMN conversion between the internal form and the
/// TBCD octets of TS 36.413 9.2.3.8 (TS 38.413 9.3.3.5), the S1AP (and NGAP)
/// PDU and IE builders and getters, the GTP-U endpoint and bit-rate
/// conversions, and per protocol the PDU log function, the event-counter
/// function and the message printer the log writer calls.
///
/// Builders allocate through the ASN.1 allocator; a PDU built with
/// s1ap_new_pdu() belongs to its caller and is freed with
/// asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu). The helpers keep no state
/// and may be called from any thread on values that thread owns; the
/// printers run on the log writer thread.
#pragma once

#include "common/asn1.h"
#include "common/asn1/ngap.h"
#include "common/asn1/s1ap.h"
#include "common/cevent.h"
#include "common/log.h"
#include "network/gtpu.h"

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Name tables (generated from the protocols' Constants and
 *      PDU-Descriptions modules) ---- */

/// One {name, value} row; a table ends with a row whose name is null.
typedef struct ApNamedValue {
    const char *name;
    int32_t value;
} ApNamedValue;

/// PDU kinds, the index of the PDU's CHOICE.
enum {
    AP_INITIATING_MESSAGE = 0,
    AP_SUCCESSFUL_OUTCOME = 1,
    AP_UNSUCCESSFUL_OUTCOME = 2,
};

/// Message titles of one protocol by PDU kind and procedure code.
typedef struct ApMsgNames {
    const char *const *names[3];  ///< per kind: title of code first..last
    const char *const *events[3]; ///< per kind: event-counter name or null (S1AP, NGAP)
    int16_t first[3];             ///< per kind: first code of the array
    int16_t last[3];              ///< per kind: last code of the array
} ApMsgNames;

extern const ApMsgNames ap_msg_names_s1ap, ap_msg_names_ngap, ap_msg_names_x2ap, ap_msg_names_xnap,
        ap_msg_names_m2ap, ap_msg_names_lppa, ap_msg_names_nrppa;
/// Procedure-code constants ("id-HandoverPreparation" ...).
extern const ApNamedValue ap_proc_names_s1ap[], ap_proc_names_ngap[], ap_proc_names_x2ap[],
        ap_proc_names_xnap[], ap_proc_names_m2ap[], ap_proc_names_lppa[], ap_proc_names_nrppa[];
/// Protocol-IE-id constants ("id-MME-UE-S1AP-ID" ...); the S1AP table ends with
/// the system's own ids 1000 and 1001.
extern const ApNamedValue ap_ie_names_s1ap[], ap_ie_names_ngap[], ap_ie_names_x2ap[],
        ap_ie_names_xnap[], ap_ie_names_m2ap[], ap_ie_names_lppa[], ap_ie_names_nrppa[];

/// The name of @p value in @p table, or NULL.
const char *ap_find_named_value(const ApNamedValue *table, int32_t value);
/// Title of a message: "Unknown message type" for a kind other than 0..2,
/// the kind's "Unknown ..." text for a code outside its range.
const char *ap_msg_name(const ApMsgNames *t, int kind, int code);

/* ---- PLMN and octet strings ---- */

/// TBCD octets (3, asserted "str->len == 3") to the internal PLMN: three
/// bytes of BCD digits in reading order, MCC1 MCC2 | MCC3 MNC1 | MNC2 MNC3,
/// 0xF as the last nibble of a two-digit MNC.
void ap_get_plmn(uint8_t plmn[3], const ASN1OctetString *str);
/// The internal PLMN as TBCD octets (allocated). @return 0, or -1 when out of memory.
int ap_set_plmn(ASN1OctetString *str, const uint8_t plmn[3]);
/// 2 or 3 octets from an integer, most significant first. @return 0 or -1.
int ap_set_octet_string_u16(ASN1OctetString *str, uint32_t value);
int ap_set_octet_string_u24(ASN1OctetString *str, uint32_t value);

/* ---- Protocol-IE containers ---- */

/// The layout every ProtocolIE-Field record of the generated S1AP and NGAP
/// types shares.
typedef struct ApIe {
    uint32_t id;
    uint32_t criticality; ///< 0 reject, 1 ignore, 2 notify
    ASN1OpenType value;
} ApIe;

/// The layout of every ProtocolIE-Container (and of every message value,
/// whose first member is its container).
typedef struct ApIeList {
    ApIe *elems;
    uint64_t count;
    uint64_t capacity;
} ApIeList;


/// Global eNB identity.
typedef struct ApGlobalEnbId {
    uint8_t plmn[3];  ///< internal PLMN
    uint8_t enb_type; ///< 0 short macro (18 bits), 1 macro (20), 2 long macro (21), 3 home (28)
    uint32_t enb_id;
} ApGlobalEnbId;

/// Internal GUMMEI.
typedef struct ApGummei {
    uint8_t plmn[3];
    uint16_t mme_group_id;
    uint8_t mme_code;
} ApGummei;

/* ---- S1AP PDUs ---- */

/// A new S1AP-PDU of @p kind (AP_*; any other value stops the process) with
/// procedure code, criticality and an empty message value of @p msg_type.
/// @return the PDU (caller frees), or NULL when out of memory
S1ap_S1AP_PDU *s1ap_new_pdu(int kind, int code, const ASN1Type *msg_type, int criticality);
/// The IE list of a PDU's message value, or NULL when the value is missing.
ApIeList *s1ap_pdu_ies(const S1ap_S1AP_PDU *pdu);
/// The PDU's procedure code and criticality (of its kind).
uint32_t s1ap_pdu_code(const S1ap_S1AP_PDU *pdu);
/// A new zeroed value of @p type appended as IE @p id. @return the value, or NULL.
void *s1ap_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality);
/// Appends @p value (taken over) as IE @p id. @return 0, or -1 (value freed).
int s1ap_ie_list_append(ApIeList *list, void *value, int id, const ASN1Type *type, int criticality);
/// Value of the first IE with @p id, NULL when missing or when that IE has
/// another type.
void *s1ap_find_ie(const ApIeList *list, int id, const ASN1Type *type);
/// Value of the IE at @p index when its id and type match, else NULL.
void *s1ap_get_ie_at(const ApIeList *list, int id, const ASN1Type *type, int index);

int s1ap_add_mme_ue_s1ap_id(ApIeList *list, uint32_t id, int criticality);
int s1ap_add_enb_ue_s1ap_id(ApIeList *list, uint32_t id, int criticality);
int s1ap_add_nas_pdu(ApIeList *list, const uint8_t *data, int len, int criticality);
int s1ap_add_tai(ApIeList *list, const uint8_t plmn[3], uint16_t tac, int criticality);
int s1ap_add_eutran_cgi(ApIeList *list, const uint8_t plmn[3], uint32_t cell_id, int criticality);
void s1ap_get_eutran_cgi(uint8_t plmn[3], uint32_t *cell_id, const S1ap_EUTRAN_CGI *cgi);
int s1ap_add_csg_id(ApIeList *list, uint32_t csg_id, int criticality);
/// @return 1 with *csg_id when IE 127 is present with its type, else 0.
int s1ap_get_csg_id(const ApIeList *list, uint32_t *csg_id);
int s1ap_add_cell_access_mode(ApIeList *list, int criticality);
int s1ap_add_csg_membership_status(ApIeList *list, int member, int criticality);
/// @return 1 member, 0 not member or absent.
int s1ap_get_csg_membership_status(const ApIeList *list);
int s1ap_add_lppa_pdu(ApIeList *list, const uint8_t *data, int len, int criticality);
int s1ap_add_routing_id(ApIeList *list, uint32_t routing_id, int criticality);

/// Criticality diagnostics to report; the IE list is copied when not empty.
typedef struct ApCritDiag {
    uint8_t has_procedure_code, has_triggering_message, has_procedure_criticality;
    uint32_t procedure_code;
    uint32_t triggering_message; ///< 0 initiating, 1 successful, 2 unsuccessful
    uint32_t procedure_criticality;
    int ie_count;
    struct {
        uint32_t criticality;
        uint32_t id;
        uint32_t type_of_error; ///< 0 not-understood, 1 missing
    } ies[8];
} ApCritDiag;
/// IE 58 CriticalityDiagnostics, criticality ignore. @return 0 or -1.
int s1ap_add_criticality_diagnostics(ApIeList *list, const ApCritDiag *diag);

/// Global-ENB-ID from the internal record (eNB type 0..3). @return 0 or -1.
int s1ap_set_global_enb_id(S1ap_Global_ENB_ID *out, const ApGlobalEnbId *id);
/// Transport layer address of 32 (IPv4), 128 (IPv6) or 160 bits (IPv4 then
/// IPv6; the IPv4 part when @p prefer_ipv4) with UDP port 2152.
/// @return the socket address length (16 or 28), or -1 for another length
int s1ap_get_transport_address(struct sockaddr_storage *out, const ASN1BitString *tla,
                               int prefer_ipv4);
/// @return 0, or -1 for a bad address or a TEID that is not 4 octets
int s1ap_get_gtp_endpoint(GtpEndpoint *out, const ASN1BitString *tla, const ASN1OctetString *teid,
                          int prefer_ipv4);
/// 32 bits for IPv4, 128 for IPv6, and the TEID as 4 octets.
/// @return 0, or -1 for another family or when out of memory
int s1ap_set_gtp_endpoint(ASN1BitString *tla, ASN1OctetString *teid,
                          const struct sockaddr_storage *addr, uint32_t teid_value);
/// A bit rate in bit/s: the ExtendedBitRate IE @p ext_id of the extension
/// list @p ext (a ProtocolExtensionContainer, may be NULL) when present,
/// else @p base.
uint64_t s1ap_get_bit_rate(const ApIeList *ext, const ASN1BigInt *base, int ext_id);
/// The same, where the extension container is reached through the record's
/// presence flag (NULL when absent).
uint64_t s1ap_get_bit_rate2(const uint32_t *ext_present, const ApIeList *ext,
                            const ASN1BigInt *base, int ext_id);
/// The UE-AMBR in bit/s, each direction from its extended IE (259 DL, 260 UL)
/// when the value carries it.
void s1ap_get_ue_ambr(const S1ap_UEAggregateMaximumBitrate *ambr, uint64_t *dl, uint64_t *ul);
/// Sets @p base to min(rate, 10^10) and, above it, appends the full rate (at
/// most 4·10^12) as ExtendedBitRate IE @p ext_id to @p ext. @return 0 or -1.
int s1ap_set_bit_rate(ApIeList *ext, uint32_t *ext_present, ASN1BigInt *base, uint64_t rate,
                      int ext_id);

/* ---- NGAP PDUs (same contracts as the S1AP twins) ---- */

Ngap_NGAP_PDU *ngap_new_pdu(int kind, int code, const ASN1Type *msg_type, int criticality);
ApIeList *ngap_pdu_ies(const Ngap_NGAP_PDU *pdu);
void *ngap_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality);
void *ngap_find_ie(const ApIeList *list, int id, const ASN1Type *type);
/// AMF UE NGAP ID (id 10, 40 bits held as a big integer).
int ngap_add_amf_ue_ngap_id(ApIeList *list, uint64_t id, int criticality);
int ngap_add_ran_ue_ngap_id(ApIeList *list, uint32_t id, int criticality);           ///< id 85
int ngap_add_nas_pdu(ApIeList *list, const uint8_t *data, int len, int criticality); ///< id 38
int ngap_add_message_identifier(ApIeList *list, uint16_t value, int criticality);    ///< id 35
/// Routing ID (id 89), an octet string.
int ngap_add_routing_id(ApIeList *list, const uint8_t *data, int len, int criticality);
int ngap_add_nrppa_pdu(ApIeList *list, const uint8_t *data, int len, int criticality); ///< id 46
/// NPN access information (id 259): the PNI-NPN alternative with the cell's CAG identities.
int ngap_add_npn_access_information(ApIeList *list, const uint32_t *cag_ids, int count,
                                    int criticality);
/// MBS session identity (id 299): TMGI = 3-octet MBS service identity (most
/// significant first) then the PLMN in the TS 24.008 layout; optional 44-bit NID.
int ngap_add_mbs_session_id(ApIeList *list, uint32_t service_id, const uint8_t plmn[3],
                            const uint64_t *nid, int criticality);
/// @return 0 with the fields (*has_nid 0/1), or -1 for a malformed value.
int ngap_get_mbs_session_id(const Ngap_MBS_SessionID *v, uint32_t *service_id, uint8_t plmn[3],
                            uint64_t *nid, int *has_nid);
/// CriticalityDiagnostics (id 19), criticality ignore.
int ngap_add_criticality_diagnostics(ApIeList *list, const ApCritDiag *diag);
/// The S1AP twin with the UDP port given.
int ngap_get_gtp_endpoint(GtpEndpoint *out, const ASN1BitString *tla, const ASN1OctetString *teid,
                          int prefer_ipv4, int port);
/// 32 bits for IPv4, 128 for IPv6. @return 0 or -1.
int ngap_set_transport_address(ASN1BitString *tla, const struct sockaddr_storage *addr);
int ngap_set_gtp_endpoint(ASN1BitString *tla, ASN1OctetString *teid,
                          const struct sockaddr_storage *addr, uint32_t teid_value);
/// NR CGI: PLMN and 36-bit NR cell identity.
void ngap_get_nr_cgi(uint8_t plmn[3], uint64_t *cell_id, const Ngap_NR_CGI *cgi);
int ngap_set_nr_cgi(Ngap_NR_CGI *cgi, const uint8_t plmn[3], uint64_t cell_id);
/// E-UTRA CGI: PLMN and 28-bit cell identity.
void ngap_get_eutra_cgi(uint8_t plmn[3], uint32_t *cell_id, const Ngap_EUTRA_CGI *cgi);

/* ---- Logs, counters, printers ---- */

/// The record a PDU log attaches (40 bytes), owned by its log message.
typedef struct ApLoggedPdu {
    uint8_t *pdu; ///< private copy (tvk_malloc)
    int32_t len;
    uint8_t addr[28]; ///< the peer's socket address (16 bytes for IPv4, 28 for IPv6)
} ApLoggedPdu;

/// Hands a PDU to the log writer on the S1AP layer at level debug (nothing
/// unless that layer is at debug). @p dir 1 sent, 0 received.
void s1ap_log_pdu(LogCtx *log, int dir, const struct sockaddr_storage *peer, const uint8_t *pdu,
                  int len);
void ngap_log_pdu(LogCtx *log, int dir, const struct sockaddr_storage *peer, const uint8_t *pdu,
                  int len);
void x2ap_log_pdu(LogCtx *log, int dir, const struct sockaddr_storage *peer, const uint8_t *pdu,
                  int len);
void xnap_log_pdu(LogCtx *log, int dir, const struct sockaddr_storage *peer, const uint8_t *pdu,
                  int len);
void m2ap_log_pdu(LogCtx *log, int dir, const struct sockaddr_storage *peer, const uint8_t *pdu,
                  int len);
/// LPPa and NRPPa travel inside S1AP and NGAP: no peer.
void lppa_log_pdu(LogCtx *log, int dir, const uint8_t *pdu, int len);
void nrppa_log_pdu(LogCtx *log, int dir, const uint8_t *pdu, int len);

/// Counts a decoded PDU in @p counters and in every set chained behind it
/// ("s1_..." events by kind and procedure code; unknown codes count nothing).
void s1ap_count_pdu(CEventCounters *counters, const S1ap_S1AP_PDU *pdu);
void ngap_count_pdu(CEventCounters *counters, const Ngap_NGAP_PDU *pdu);
/// The event of a message, or -1.
int s1ap_pdu_event(int kind, int code);
int ngap_pdu_event(int kind, int code);

/// The printers (LogDataPrinterFn): one line per PDU, the hex dump with the
/// layer's "payload" option and the value notation when max_size is not 0.
void s1ap_print_pdu(LogCtx *log, LogData *block, void *opaque);
void ngap_print_pdu(LogCtx *log, LogData *block, void *opaque);
void x2ap_print_pdu(LogCtx *log, LogData *block, void *opaque);
void xnap_print_pdu(LogCtx *log, LogData *block, void *opaque);
void m2ap_print_pdu(LogCtx *log, LogData *block, void *opaque);
void lppa_print_pdu(LogCtx *log, LogData *block, void *opaque);
void nrppa_print_pdu(LogCtx *log, LogData *block, void *opaque);

/// Value-notation hooks (ASN1PrintHookFn); @p opaque points to the per-print
/// state words (uint32_t[2]).
int s1ap_print_value_cb(void *opaque, char **text, const ASN1Type *type, const void *value,
                        int level);
int ngap_print_value_cb(void *opaque, char **text, const ASN1Type *type, const void *value,
                        int level);
int x2ap_print_value_cb(void *opaque, char **text, const ASN1Type *type, const void *value,
                        int level);
int xnap_print_value_cb(void *opaque, char **text, const ASN1Type *type, const void *value,
                        int level);
int m2ap_print_value_cb(void *opaque, char **text, const ASN1Type *type, const void *value,
                        int level);
int lppa_print_value_cb(void *opaque, char **text, const ASN1Type *type, const void *value,
                        int level);
int nrppa_print_value_cb(void *opaque, char **text, const ASN1Type *type, const void *value,
                         int level);
/// Decodes aligned-PER octets of an S1AP (NGAP) type and prints them in value
/// notation through the protocol's hook. @return the text length with
/// *text (asn1_free), or -1.
int s1ap_decode_to_text(char **text, const ASN1Type *type, const uint8_t *data, size_t len,
                        int level);
int ngap_decode_to_text(char **text, const ASN1Type *type, const uint8_t *data, size_t len,
                        int level);

#ifdef __cplusplus
}
#endif
