/// NAS trace: the NAS layer of the log. nas_log_pdu() copies a PDU into a
/// log message; when the log writes it, nas_log_printer() prints a summary
/// line ("5GMM: Registration request"), a hex dump with the layer's "payload"
/// option and, when the layer's max_size is not 0, the full decode: security
/// header, header fields and every IE through its printer, nested NAS
/// messages, payload containers and LPP included. Malformed content never
/// stops a printer: it names the fault and shows the octets. Nesting is
/// bounded (NAS_PRINT_MAX_DEPTH), so a crafted PDU cannot exhaust the
/// writer thread's stack.
#pragma once

#include "common/log.h"
#include "nas/nas_msg.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Nested NAS contents printed in full at most this deep; deeper contents
/// are shown as "Remaining bytes:".
#define NAS_PRINT_MAX_DEPTH 8

/// The state of one print run.
typedef struct NasPrintCtx {
    LogCtx *log;            ///< log of the message being written
    int32_t indent;         ///< blanks before every line
    uint8_t container_type; ///< last payload or generic container type, 0 none
    int32_t depth;          ///< nested messages being printed
} NasPrintCtx;

/// The indent, then the text (a line start).
void nas_printf(NasPrintCtx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// The text without indent (continues a line).
void nas_print_raw(NasPrintCtx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/// Logs a NAS PDU on layer NAS at level debug: one comparison when the layer
/// is below debug, else a copy of the PDU printed by nas_log_printer().
/// @param dir 0 sent to the UE ("DL"), 1 received from it ("UL")
void nas_log_pdu(LogCtx *log, int ue_id, int dir, const uint8_t *pdu, int len);
/// The deferred printer of nas_log_pdu() (log writer thread).
void nas_log_printer(LogCtx *log, LogData *block, void *opaque);

/// Prints one PDU: the summary line (@p detailed 0) or the full decode.
/// @param dir NasDirection of the PDU
void nas_print_msg(NasPrintCtx *ctx, const uint8_t *data, int len, int detailed, int dir);
/// Prints the present IEs of a decoded record.
void nas_print_ie_list(NasPrintCtx *ctx, const NasIeDesc *ies, const NasMsg *msg);
/// The generic form of an IE ("Length = ", "Data =", "%s = %d").
void nas_print_ie_generic(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value);
/// An LPP-Message in value notation (nothing when it does not decode).
void nas_print_lpp_payload(NasPrintCtx *ctx, const uint8_t *data, int len);

/// GPRS timer value block ("Value = ", "Unit = ") of one octet.
void nas_print_timer_value(NasPrintCtx *ctx, const char *name, uint8_t v, int gprs_timer_3);

/// Payload container type names (1 "N1 SM information" ...).
extern const NasValueName nas_payload_container_type_names[];
/// 5GS request type names (TS 24.501 9.11.3.47).
extern const NasValueName nas_5gs_request_type_names[];
/// Release assistance indication (DDX) texts, by the two low bits.
extern const char *const nas_release_assistance_texts[4];
/// CIoT 5GS optimisation texts, by the two-bit value.
extern const char *const nas_ciot_5gs_texts[4];

/* ---- IE printers of nested contents ---- */

NasIePrinterFn nas_print_nas_container;
NasIePrinterFn nas_print_payload_container;
NasIePrinterFn nas_print_generic_message_container;
NasIePrinterFn nas_print_eap_message;
NasIePrinterFn nas_print_text;

/* ---- IE printers of one-octet values, enumerations and timers ---- */

NasIePrinterFn nas_print_ue_status;
NasIePrinterFn nas_print_ms_network_feature_support;
NasIePrinterFn nas_print_device_properties;
NasIePrinterFn nas_print_additional_update_type;
NasIePrinterFn nas_print_network_policy;
NasIePrinterFn nas_print_additional_update_result;
NasIePrinterFn nas_print_extended_emm_cause;
NasIePrinterFn nas_print_eps_security_algorithms;
NasIePrinterFn nas_print_5g_security_algorithms;
NasIePrinterFn nas_print_paging_identity;
NasIePrinterFn nas_print_reattempt_indicator;
NasIePrinterFn nas_print_release_assistance;
NasIePrinterFn nas_print_n5gc_indication;
NasIePrinterFn nas_print_5gs_update_type;
NasIePrinterFn nas_print_network_slicing_indication;
NasIePrinterFn nas_print_ue_usage_setting;
NasIePrinterFn nas_print_mico_indication;
NasIePrinterFn nas_print_non_3gpp_nw_policies;
NasIePrinterFn nas_print_nssai_inclusion_mode;
NasIePrinterFn nas_print_additional_config_indication;
NasIePrinterFn nas_print_sms_indication;
NasIePrinterFn nas_print_config_update_indication;
NasIePrinterFn nas_print_additional_5g_security_info;
NasIePrinterFn nas_print_5gsm_congestion_reattempt;
NasIePrinterFn nas_print_allowed_ssc_mode;
NasIePrinterFn nas_print_max_packet_filters;
NasIePrinterFn nas_print_5gs_registration_result;
NasIePrinterFn nas_print_voice_domain_preference;
NasIePrinterFn nas_print_wus_assistance;
NasIePrinterFn nas_print_nothing;
NasIePrinterFn nas_print_enum;
NasIePrinterFn nas_print_enum_hex;
NasIePrinterFn nas_print_5gs_cp_service_type;
NasIePrinterFn nas_print_5gs_identity_type;
NasIePrinterFn nas_print_access_type;
NasIePrinterFn nas_print_request_type;
NasIePrinterFn nas_print_ssc_mode;
NasIePrinterFn nas_print_pdu_session_type;
NasIePrinterFn nas_print_eps_identity_type;
NasIePrinterFn nas_print_eps_update_result;
NasIePrinterFn nas_print_generic_container_type;
NasIePrinterFn nas_print_payload_container_type;
NasIePrinterFn nas_print_drx;
NasIePrinterFn nas_print_nb_n1_drx;
NasIePrinterFn nas_print_key_set_identifier;
NasIePrinterFn nas_print_5gs_registration_type;
NasIePrinterFn nas_print_eps_update_type;
NasIePrinterFn nas_print_eps_cp_service_type;
NasIePrinterFn nas_print_nb_s1_drx;
NasIePrinterFn nas_print_extended_drx;
NasIePrinterFn nas_print_detach_type;
NasIePrinterFn nas_print_deregistration_type;
NasIePrinterFn nas_print_gprs_timer_2;
NasIePrinterFn nas_print_gprs_timer_3;

/* ---- IE printers of structured values ---- */

/// Identities, PLMNs, areas and slices (nas_print_id.cpp), capability and
/// status bit maps (nas_print_bitmap.cpp), session management, QoS and PCO
/// (nas_print_sm.cpp), packet filters, TFTs, QoS rules and mapped EPS bearer
/// contexts (nas_print_pf.cpp), UE policies (nas_print_policy.cpp).
NasIePrinterFn nas_print_5g_ue_security_capability;
NasIePrinterFn nas_print_5gmm_capability;
NasIePrinterFn nas_print_5gs_mobile_identity;
NasIePrinterFn nas_print_5gs_network_feature_support;
NasIePrinterFn nas_print_5gs_tai;
NasIePrinterFn nas_print_5gsm_capability;
NasIePrinterFn nas_print_5gsm_network_feature_support;
NasIePrinterFn nas_print_access_category_definitions;
NasIePrinterFn nas_print_apn;
NasIePrinterFn nas_print_apn_ambr;
NasIePrinterFn nas_print_cag_list;
NasIePrinterFn nas_print_ciot_small_data_container;
NasIePrinterFn nas_print_ebi_status;
NasIePrinterFn nas_print_eps_mobile_identity;
NasIePrinterFn nas_print_eps_network_feature_support;
NasIePrinterFn nas_print_eps_qos;
NasIePrinterFn nas_print_eps_tai;
NasIePrinterFn nas_print_eps_ue_security_capability;
NasIePrinterFn nas_print_extended_apn_ambr;
NasIePrinterFn nas_print_extended_cag_list;
NasIePrinterFn nas_print_extended_eps_qos;
NasIePrinterFn nas_print_extended_rejected_nssai;
NasIePrinterFn nas_print_integrity_max_data_rate;
NasIePrinterFn nas_print_lai;
NasIePrinterFn nas_print_mapped_eps_bearer_contexts;
NasIePrinterFn nas_print_mapped_nssai;
NasIePrinterFn nas_print_mobile_identity;
NasIePrinterFn nas_print_n1_ue_network_capability;
NasIePrinterFn nas_print_nssai;
NasIePrinterFn nas_print_pco;
NasIePrinterFn nas_print_pdn_address;
NasIePrinterFn nas_print_pdu_address;
NasIePrinterFn nas_print_plmn;
NasIePrinterFn nas_print_plmn_list;
NasIePrinterFn nas_print_psi_status;
NasIePrinterFn nas_print_qos_flow_descs;
NasIePrinterFn nas_print_qos_rules;
NasIePrinterFn nas_print_reactivation_error_cause;
NasIePrinterFn nas_print_rejected_nssai;
NasIePrinterFn nas_print_service_area_list;
NasIePrinterFn nas_print_session_ambr;
NasIePrinterFn nas_print_snssai;
NasIePrinterFn nas_print_tft;
NasIePrinterFn nas_print_truncated_5g_s_tmsi_config;
NasIePrinterFn nas_print_ue_additional_security_capability;
NasIePrinterFn nas_print_ue_network_capability;
NasIePrinterFn nas_print_ue_policy_section_list;
NasIePrinterFn nas_print_ue_policy_section_result;

/* ---- Value-to-name tables of nas_print_enum() and nas_print_enum_hex() ---- */

extern const NasValueName nas_5gmm_cause_names[];
extern const NasValueName nas_5gs_service_type_names[];
extern const NasValueName nas_5gsm_cause_names[];
extern const NasValueName nas_csfb_response_names[];
extern const NasValueName nas_emm_cause_names[];
extern const NasValueName nas_eps_attach_result_names[];
extern const NasValueName nas_eps_attach_type_names[];
extern const NasValueName nas_eps_service_type_names[];
extern const NasValueName nas_esm_cause_names[];
extern const NasValueName nas_esm_request_type_names[];
extern const NasValueName nas_ma_pdu_session_info_names[];
extern const NasValueName nas_pdn_type_names[];
extern const NasValueName nas_ue_positioning_technology_names[];
extern const NasValueName nas_ue_test_loop_mode_names[];

/* ---- Helpers of the identity, PLMN and slice printers ---- */

/// "MCC = %s" and "MNC = %s" lines of PLMN identity octets (as on the air).
void nas_print_mcc_mnc(NasPrintCtx *ctx, const uint8_t plmn[3]);
/// The lines of S-NSSAI contents of @p len octets, @p avail of them readable
/// at @p p. @return @p len, or -1 after "Invalid length" / "Unknown encoding"
int nas_print_snssai_contents(NasPrintCtx *ctx, const uint8_t *p, int avail, int len);
/// "DNN = \"...\"" from a length octet and that many octets of labels, all
/// within @p avail octets. @return the octets used, or -1 (nothing printed)
int nas_print_dnn_label(NasPrintCtx *ctx, const uint8_t *p, int avail);

/* ---- Bodies of the session-management printers, for nested values ---- */

/// EPS QoS lines (QCI, bit rates), or "Data =" when the value does not decode.
/// @param dir NAS_DIR_UL from the UE, else from the network
void nas_print_eps_qos_values(NasPrintCtx *ctx, const uint8_t *v, int n, int dir);
void nas_print_extended_eps_qos_values(NasPrintCtx *ctx, const uint8_t *v, int n);
void nas_print_apn_ambr_values(NasPrintCtx *ctx, const uint8_t *v, int n);
void nas_print_extended_apn_ambr_values(NasPrintCtx *ctx, const uint8_t *v, int n);
void nas_print_session_ambr_values(NasPrintCtx *ctx, const uint8_t *v, int n);
/// QoS flow descriptions, one block each; a malformed list ends with
/// "Invalid IE length, aborting decoding: 0x" and the whole value.
void nas_print_qos_flow_desc_list(NasPrintCtx *ctx, const uint8_t *v, int n);
/// A packet filter's IPv4 address and mask (8 octets at @p p), @p which
/// "remote" or "local".
void nas_print_ipv4_filter_address(NasPrintCtx *ctx, const char *which, const uint8_t *p);
/// A packet filter's IPv6 address and prefix length (17 octets at @p p).
void nas_print_ipv6_filter_address(NasPrintCtx *ctx, const char *which, const uint8_t *p);
/// Protocol configuration options: header lines and one "Protocol ID" and
/// "Data" line pair per container (PAP and CHAP contents never shown).
void nas_print_pco_body(NasPrintCtx *ctx, const uint8_t *v, int n, int dir);


/* ---- Bodies of the packet-filter and UE policy printers ---- */

/// A traffic flow template or traffic flow aggregate value (TS 24.008
/// 10.5.6.12): the operation, the packet filters and the parameters list. A
/// value that does not decode ends with "Invalid IE content, aborting
/// decoding: 0x" and the whole value. The indent is left as found.
void nas_print_tft_body(NasPrintCtx *ctx, const uint8_t *v, int n);
/// QoS rules (TS 24.501 9.11.4.13), one block each; nothing for an empty
/// value. @param dir NAS_DIR_UL from the UE (the segregation bit is shown)
void nas_print_qos_rule_list(NasPrintCtx *ctx, const uint8_t *v, int n, int dir);
/// nas_print_tft_body() into a fresh print context of @p log.
void nas_print_tft_to_log(LogCtx *log, int indent, const uint8_t *p, int len);
/// A MAC address range component (12 octets at @p p, @p left readable):
/// "Destination" when @p dst, else "Source". @return 12, or -1 when fewer
/// than 12 octets are left (nothing printed)
int nas_print_mac_range(NasPrintCtx *ctx, int dst, const uint8_t *p, int left);
/// The components of a URSP traffic descriptor (TS 24.526 5.2.2) of @p len
/// octets from @p *pos, one level deeper than the caller.
/// @return 0 with @p *pos after the descriptor, or -1 (an unknown component,
///   or one that does not fit)
int nas_print_traffic_descriptor(NasPrintCtx *ctx, const uint8_t *v, int *pos, int len);
/// "OS App Id = " from a length octet and that many octets of text, within
/// @p left octets. @return the octets used, or -1 (nothing printed)
int nas_print_os_app_id(NasPrintCtx *ctx, const uint8_t *p, int left);

#ifdef __cplusplus
}
#endif
