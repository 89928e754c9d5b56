/// S1AP signalling of one EPC UE outside E-RAB management and mobility
/// (TS 36.413 8.3, 8.6, 8.9, 8.11, 8.14): the Initial UE Message and the NAS
/// transport in both directions, the initial context setup, UE context
/// modification and release, UE capability info indication, location
/// reporting, the NAS delivery indication, Reroute NAS, connection
/// establishment indication and the control-plane relocation messages.
///
/// The network module hands every UE-associated PDU of an MME association to
/// enb_recv_s1ap_ue_pdu() through S1apHostOps.ue_pdu; the handlers find the
/// UE (by eNB UE S1AP ID, or by MME UE S1AP ID where TS 36.413 allows it)
/// only among the UEs of the association the PDU arrived on, and answer with
/// the procedure's failure message or an Error Indication. The senders build
/// the PDU, send it on the UE's association and stream and free it.
///
/// Threading: main thread only; no lock is taken.
#pragma once

#include "enb/engine/enb_cn.h"
#include "enb/engine/enb_s1ap.h"
#include "enb/lte_cell/ue.h"
#include "network/s1ap.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// CS fallback indication of a UE (LteUeCtx::csfb_ind).
enum {
    UE_CSFB_NONE = 0,
    UE_CSFB_REQUIRED = 1,
    UE_CSFB_HIGH_PRIORITY = 2,
};

/// RRC release cause selector (UeReleaseInfo::reason).
enum {
    UE_RELEASE_CAUSE_OTHER = 0,
    UE_RELEASE_CAUSE_LOAD_BALANCING = 1,
    UE_RELEASE_CAUSE_CSFB_HIGH_PRIORITY = 2,
    UE_RELEASE_CAUSE_SUSPEND = 3,
};

/// One forbidden tracking area of a UE's handover restriction list.
typedef struct UeForbiddenTa {
    uint8_t plmn[3]; ///< internal PLMN
    uint16_t tac;
} UeForbiddenTa;

enum {
    UE_FAILED_ERAB_MAX = 16,      ///< E-RAB identities 0..15
    UE_RELEASE_GUARD_MS = 2000,   ///< release request guard
    UE_FORBIDDEN_TA_MAX = 256,    ///< forbidden TAs kept per UE
};

/* ---- Installation ---- */

/// Installs the UE signalling in the base station: S1apHostOps.ue_pdu,
/// release_cn_ues and reset_ue of @p host (whose opaque must be @p enb),
/// the Initial UE Message sender of the RRC setup completion and
/// EnbCtx::ue_cap_send for EPC UEs.
void enb_s1ap_ue_install(S1apHost *host, EnbCtx *enb);

/* ---- Receive ---- */

/// S1apHostOps.ue_pdu: handles a UE-associated PDU from @p node (received
/// on @p stream). @p opaque is the EnbCtx.
/// @return 1 when the procedure is one of the base station's, 0 when the
///         network is to log it as unsupported
int enb_recv_s1ap_ue_pdu(void *opaque, CnNode *node, const S1ap_S1AP_PDU *pdu, uint16_t stream);

void enb_recv_s1ap_downlink_nas_transport(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                          uint16_t stream);
void enb_recv_s1ap_initial_context_setup_request(EnbCtx *enb, CnNode *node,
                                                 const S1ap_S1AP_PDU *pdu, uint16_t stream);
void enb_recv_s1ap_ue_context_modification_request(EnbCtx *enb, CnNode *node,
                                                   const S1ap_S1AP_PDU *pdu, uint16_t stream);
void enb_recv_s1ap_ue_context_release_command(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                              uint16_t stream);
void enb_recv_s1ap_location_reporting_control(EnbCtx *enb, CnNode *node,
                                              const S1ap_S1AP_PDU *pdu, uint16_t stream);
void enb_recv_s1ap_reroute_nas_request(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                       uint16_t stream);
void enb_recv_s1ap_connection_establishment_indication(EnbCtx *enb, CnNode *node,
                                                       const S1ap_S1AP_PDU *pdu, uint16_t stream);
void enb_recv_s1ap_mme_cp_relocation_indication(EnbCtx *enb, CnNode *node,
                                                const S1ap_S1AP_PDU *pdu, uint16_t stream);

/* ---- UE lookup ---- */

/// The LTE UE of the EPC with eNB UE S1AP ID @p enb_ue_id, or null. With
/// @p node, a UE bound to another association counts as unknown.
LteUeCtx *enb_s1ap_find_ue(EnbCtx *enb, const CnNode *node, uint32_t enb_ue_id);
/// Reads both identities of a UE-associated message (IEs 0 and 8) into
/// @p ids (0 MME, 1 eNB) and finds the UE on @p node. On failure fills
/// @p r: a missing identity (abstract-syntax-error-reject, the other one
/// listed), or an unknown UE (radioNetwork / unknown-enb-ue-s1ap-id); the
/// identities read are pointed to by the report.
/// @return the UE, or null with @p r filled
LteUeCtx *s1ap_get_ue(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu, uint32_t ids[2],
                      S1apErrorReport *r);
/// Sends @p r as an Error Indication on the UE's stream when @p ue is given,
/// else on @p stream, after the S1AP error line @p what.
void s1ap_ue_refuse(CnNode *node, LteUeCtx *ue, uint16_t stream, const S1apErrorReport *r,
                    const char *what);
/// Fills @p r for a missing mandatory IE of @p pdu (the procedure's code and
/// criticality).
void s1ap_ue_report_missing(S1apErrorReport *r, const S1ap_S1AP_PDU *pdu, uint32_t ie_id);

/// Sends and frees @p pdu on the UE's association and stream.
/// @return 0, or -1 when the UE has no association (the PDU is freed)
int ue_s1ap_send(LteUeCtx *ue, S1ap_S1AP_PDU *pdu);
/// Appends the UE's MME UE S1AP ID (when known, else 0) and eNB UE S1AP ID.
/// @p crit the criticality of both (0 reject in initiating messages, 1
/// ignore in responses). @return 0 or -1
int s1ap_add_ue_ids(ApIeList *ies, const LteUeCtx *ue, int crit);
/// EUTRAN-CGI of the UE's primary cell and TAI (the UE's PLMN, the cell's TAC).
int s1ap_add_ue_cgi(ApIeList *ies, const LteUeCtx *ue, int crit);
int s1ap_add_ue_tai(ApIeList *ies, const LteUeCtx *ue, int crit);
/// UserLocationInformation (id 189): EUTRAN-CGI and TAI of the UE.
int s1ap_add_user_location_information(ApIeList *ies, const LteUeCtx *ue, int crit);

/* ---- Senders ---- */

/// Initial UE Message (12, ignore) on the UE's association (ue->cn_node) and
/// stream: eNB-UE-S1AP-ID, NAS-PDU, TAI, EUTRAN-CGI, RRC-Establishment-Cause,
/// S-TMSI when the UE gave one, CSG-Id (+ CellAccessMode hybrid), MME-Group-ID
/// when @p mme_group_id >= 0, UE-Usage-Type when @p ue_usage_type >= 0,
/// CE-mode-B-SupportIndicator, DCN-ID when @p dcn_id >= 0,
/// UEInformationExtension when the cell enables it.
/// @return 0, or -1 when it could not be built or the UE has no association
int enb_send_s1ap_initial_ue_message(LteUeCtx *ue, const uint8_t *nas, int len, int mme_group_id,
                                     int ue_usage_type, int dcn_id);
/// Uplink NAS Transport (13, ignore). @return 0 or -1
int enb_send_s1ap_uplink_nas_transport(LteUeCtx *ue, const uint8_t *nas, int len);
/// Initial Context Setup Response (9) from the marks of the UE's E-RABs:
/// the admitted ones (ERAB_STATE_SETUP) with the local S1-U endpoint of a
/// tunnel created now, the failed ones with their radio-network cause
/// (freed when they have no DRB); then the UE-AMBR is applied. The running
/// procedure is ended by enb_ue_run_pending_cn_procs(). @return 0 or -1
int enb_send_s1ap_initial_context_setup_response(LteUeCtx *ue);
/// Initial Context Setup Failure (9, unsuccessful) with the report's
/// identities, cause and, when it lists IEs, its diagnostics.
void enb_send_s1ap_initial_context_setup_failure(CnNode *node, uint16_t stream,
                                                 const S1apErrorReport *r);
/// UE Context Release Request (18) with cause {@p cause_group,
/// @p cause_value}; then the UE's release guard (release_timer) is armed for
/// UE_RELEASE_GUARD_MS. @return 0 or -1
int enb_send_s1ap_ue_context_release_request(LteUeCtx *ue, int cause_group, int cause_value);
/// UE Capability Info Indication (22). @p paging may be null / 0.
/// @return 0 or -1
int enb_send_s1ap_ue_capability_info_indication(LteUeCtx *ue, const uint8_t *cap, int cap_len,
                                                const uint8_t *paging, int paging_len);
/// Location Report (33) with RequestType {@p event_type, ecgi}; the reported
/// cell is remembered (loc_report_cell). @return 0 or -1
int enb_send_s1ap_location_report(LteUeCtx *ue, int event_type);
/// NAS Delivery Indication (57). @return 0 or -1
int enb_send_s1ap_nas_delivery_indication(LteUeCtx *ue);
/// eNB CP Relocation Indication (60, reject) with UL-CP-SecurityInformation
/// {@p ul_nas_mac (16 bits), @p ul_nas_count (5 bits)}. @return 0 or -1
int enb_send_s1ap_enb_cp_relocation_indication(LteUeCtx *ue, uint32_t ul_nas_mac,
                                               uint32_t ul_nas_count);
/// Retrieve UE Information (58, reject) on stream 0 with the UE's S-TMSI.
/// @return 0 or -1
int enb_send_s1ap_retrieve_ue_information(LteUeCtx *ue);
/// UE Context Modification Failure (21, unsuccessful).
void enb_send_s1ap_ue_context_modification_failure(CnNode *node, uint16_t stream,
                                                   const S1apErrorReport *r);

/* ---- UE functions ---- */

/// False when the UE has no E-RAB (or PDU session), or while an initial
/// context setup of either core runs; true when no bearer procedure runs;
/// otherwise true as soon as one bearer is established or being set up and
/// not newly added by the running procedure.
bool ue_has_active_bearer(const UECommon *ue);
/// Creates the UE's empty deferred DL-DCCH queue unless it exists.
/// @return 0, or -1 when out of memory
int ue_new_dl_dcch_queue(UECommon *ue);
/// Replaces the UE's handover restriction list: kept PER-encoded, its
/// forbidden TAs added to the UE's list, its NR restriction extensions read
/// when the serving PLMN is the UE's. @return 0, or -1 when out of memory
int ue_set_handover_restriction_list(LteUeCtx *ue, const void *hrl);
void ue_free_handover_restriction(LteUeCtx *ue);
/// Frees what the UE's S1AP state owns (called by ue_free()).
void ue_s1ap_free(LteUeCtx *ue);
/// Masked-IMEISV (64-bit string). @return 0, or -1 for a bad length
int ue_set_masked_imeisv(LteUeCtx *ue, const void *masked_imeisv);
/// NRUESecurityCapabilities, taken only when the UE is not NR-restricted as
/// secondary RAT and the base station supports NR dual connectivity.
void ue_set_nr_security_capabilities(LteUeCtx *ue, const void *nr_caps);
/// The cell's `rrc_redirect` entry whose PLMN and LAC match the UE's
/// registered LAI, else the first one. @return its index, or -1 when the
/// cell has none
int cell_find_csfb_target(const LteCell *cell, const LteUeCtx *ue);

#ifdef __cplusplus
}
#endif
