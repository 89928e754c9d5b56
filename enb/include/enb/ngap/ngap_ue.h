/// NGAP signalling of a 5GC UE (UECommon::cn_5gc), an LTE UE of the ng-eNB
/// or an NR UE of the gNB, and the PDU sessions of the LTE UEs (TS 38.413
/// 8.2, 8.3, 8.6): Initial UE Message and the NAS transport in both
/// directions, Initial Context Setup with its PDU sessions (none yet for an
/// NR UE), UE Context Modification and Release (request, command,
/// complete), the UE radio capability check, Reroute NAS, and PDU Session
/// Resource Setup and Release with the QoS-flow admission and the DRBs (NR
/// PDCP and SDAP) that carry the flows.
///
/// The network module hands every UE-associated PDU of an AMF association
/// to enb_recv_ngap_ue_pdu() through NgapHostOps.ue_pdu. A UE is found by
/// RAN UE NGAP ID among the 5GC UEs (LTE, NB-IoT and NR) of the association
/// the PDU came on; a UE of another association is unknown
/// (unknown-local-UE-NGAP-ID), and an AMF UE NGAP ID that differs from the stored one is refused
/// with inconsistent-remote-UE-NGAP-ID.
///
/// Threading: main thread only; no lock is taken.
#pragma once

#include "enb/lte_cell/ue.h"
#include "enb/s1ap/pdu_session.h"
#include "network/ngap.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UeRrcTransaction UeRrcTransaction;
typedef struct NrUeCtx NrUeCtx;
typedef struct LteRrc_RRCConnectionReconfiguration_r8_IEs
        LteRrc_RRCConnectionReconfiguration_r8_IEs;

/// States of a PDU session within one procedure (PduSession::state).
enum {
    PDU_SESSION_STATE_NEW = 0,
    PDU_SESSION_STATE_SETUP = 1, ///< set up / modified / to be released
    PDU_SESSION_STATE_FAILED = 2,
    PDU_SESSION_STATE_DUPLICATE = 3,
    PDU_SESSION_STATE_UNKNOWN = 4, ///< unknown id of a modify or release
    PDU_SESSION_STATE_NOTIFY_FLOWS = 5,
    PDU_SESSION_STATE_NOTIFY_RELEASED = 6,
};

enum {
    NGAP_UE_RELEASE_GUARD_MS = 2000, ///< UE Context Release Command supervision
};

/* ---- Installation ---- */

/// Installs the NG UE signalling: NgapHostOps.ue_pdu, release_cn_ues and
/// reset_ue of @p host (whose opaque becomes @p enb), the NG Initial UE
/// Message sender of the RRC setup completion, and the capability sender of
/// 5GC UEs (the sender installed before, for EPC UEs, is kept for them).
void enb_ngap_ue_install(NgapHost *host, EnbCtx *enb);

/// Builds the NGAP view of the base station's LTE cells connected to the 5G
/// core (their tracking-area entries with PLMNs and slices), the ng-eNB
/// identity and name, installs it in the network context (enb->net) and
/// installs the UE signalling (enb_ngap_ue_install()).
/// @return 0, or -1 when out of memory
int enb_ngap_host_init(NgapHost *host, EnbCtx *enb);
/// Frees what enb_ngap_host_init() allocated.
void enb_ngap_host_free(NgapHost *host);
/// The NGAP Paging for cell @p cell of the NGAP cell list (NgapHostOps.page,
/// the EnbCtx as opaque): the LTE cell of that identity gets a paging record
/// of the 5G-S-TMSI with the UE_ID, category, eDRX, cycle, wake-up signal,
/// assistance value and non-3GPP origin given.
void enb_ngap_page(void *opaque, int cell, const NgapPaging *p);
/// The NGAP Paging of the gNB association for NR cell @p cell of the NGAP NR
/// cell list (NgapHostOps.page_nr): the NR cell of that identity gets a
/// paging record of the 5G-S-TMSI with the cycle, eDRX and access given.
void enb_ngap_page_nr(void *opaque, int cell, const NgapPaging *p);

/* ---- Receive ---- */

/// NgapHostOps.ue_pdu. @return 1 when handled, 0 otherwise
int enb_recv_ngap_ue_pdu(void *opaque, CnNode *node, const Ngap_NGAP_PDU *pdu, uint16_t stream);

/* ---- Senders (on the UE's association and stream; 0, or -1 when not sent) ---- */

/// Initial UE Message (15) of an LTE UE of the ng-eNB or of an NR UE:
/// RAN-UE-NGAP-ID, NAS-PDU, UserLocationInformation (E-UTRA or NR CGI and
/// TAI), RRCEstablishmentCause, FiveG-S-TMSI when the UE gave one,
/// AMFSetID when @p amf_set_id is given, UEContextRequest, LTEM-Indication
/// with @p lte_m; on the UE's AMF association (cn_node, or amf_node of an
/// NR UE) and stream.
int enb_send_ngap_initial_ue_message(UECommon *ue, const uint8_t *nas, int len, int lte_m,
                                     const uint16_t *amf_set_id);
/// Retrieve UE Information with the UE's 5G-S-TMSI, on the common stream of
/// the UE's AMF. @return 0, or -1 without an AMF or on a build failure
int enb_send_ngap_retrieve_ue_information(LteUeCtx *ue);
/// RAN CP Relocation Indication of a control-plane reestablishment: the
/// 5G-S-TMSI, the cell's E-UTRA CGI and TAI, ul-NAS-MAC (16 bits) and
/// ul-NAS-Count (5 bits). @return 0 or -1
int enb_send_ngap_ran_cp_relocation_indication(LteUeCtx *ue, uint32_t ul_nas_mac,
                                               uint32_t ul_nas_count);
/// Uplink NAS Transport (46) of an LTE UE of the ng-eNB or an NR UE, with
/// the UE's AMF UE NGAP ID and location.
int enb_send_ngap_uplink_nas_transport(UECommon *ue, const uint8_t *nas, int len);
/// Initial Context Setup Response (14) with the UE's sessions in state 1
/// (their DL tunnels created now) and the failed ones; the running
/// procedure ends afterwards (enb_ue_run_pending_cn_procs()).
int enb_send_ngap_initial_context_setup_response(LteUeCtx *ue);
/// Initial Context Setup Response (14) of an NR UE, as for an LTE UE: the
/// sessions set up with their DL tunnels and the failed ones.
int enb_send_ngap_initial_context_setup_response_nr(NrUeCtx *ue);
/// Initial Context Setup Failure (14, unsuccessful) with the report's ids,
/// cause and IE item, listing @p sessions (ids, @p count of them) as failed.
void enb_send_ngap_initial_context_setup_failure(CnNode *node, uint16_t stream,
                                                 const NgapErrorReport *r, const uint8_t *sessions,
                                                 int count);
/// UE Context Release Request (42) with {@p group, @p value}; then the
/// release supervision timer is armed for NGAP_UE_RELEASE_GUARD_MS.
int enb_send_ngap_ue_context_release_request(LteUeCtx *ue, int group, int value);
/// UE Radio Capability Info Indication (44).
int enb_send_ngap_ue_radio_capability_info_indication(LteUeCtx *ue, const uint8_t *cap, int cap_len,
                                                      const uint8_t *paging, int paging_len);
/// UE Radio Capability Check Response (43).
int enb_send_ngap_ue_radio_capability_check_response(LteUeCtx *ue);
/// PDU Session Resource Setup Response (29) and Release Response (28) from
/// the session states; the sessions' marks are reset afterwards.
int enb_send_ngap_pdu_session_resource_setup_response(LteUeCtx *ue);
int enb_send_ngap_pdu_session_resource_release_response(LteUeCtx *ue);
/// The same for an NR UE, sent when the reconfiguration of its bearer
/// procedure completes.
int enb_send_ngap_pdu_session_resource_setup_response_nr(NrUeCtx *ue);
int enb_send_ngap_pdu_session_resource_release_response_nr(NrUeCtx *ue);
/// The NGAP answer of an NR UE's bearer procedure whose reconfiguration
/// could not be built (no DRB could be configured): an Initial Context
/// Setup Failure listing the sessions that got no DRB (they stay, failed,
/// until the AMF releases the UE), or a PDU Session Resource Setup Response
/// with them failed (and freed).
void enb_ngap_nr_bearer_proc_failed(NrUeCtx *ue);

/// PDU Session Resource Modify Response (26): the sessions modified
/// (added/modified and failed flows of the request) and the failed or
/// unknown ones; released flows and sessions left without flows are freed.
int enb_send_ngap_pdu_session_resource_modify_response(LteUeCtx *ue);
/// A setup (modify) response listing every session of @p l as failed:
/// the handover cause while the UE leaves for another node, else
/// interaction-with-other-procedure.
int enb_send_ngap_pdu_session_setup_rejected(LteUeCtx *ue,
                                             const Ngap_PDUSessionResourceSetupListSUReq *l);
int enb_send_ngap_pdu_session_modify_rejected(LteUeCtx *ue,
                                              const Ngap_PDUSessionResourceModifyListModReq *l);
/// PDU Session Resource Notify (30): sessions whose flows were pre-empted
/// (released flows listed) and sessions released by the base station
/// (transport failure or all flows pre-empted), which are freed.
/// @return 0, or -1 when there was nothing to tell
int enb_send_ngap_pdu_session_resource_notify(LteUeCtx *ue);
/// Releases session @p id locally (its DRBs in a reconfiguration, then
/// the notification). @return 1 when a procedure started, 0 otherwise
int enb_ngap_release_session_local(LteUeCtx *ue, int id);
/// The GTP-U error-indication callback (opaque: the EnbCtx): the session
/// whose uplink endpoint @p ep names is released locally through the UE's
/// procedure queue (once), right away when nothing runs.
void enb_ngap_ul_tunnel_error(void *opaque, const GtpEndpoint *ep);
/// The session entered under uplink endpoint @p ep, or null.
PduSession *enb_ngap_find_session_by_ul_ep(EnbCtx *enb, const GtpEndpoint *ep);
/// Enters (or moves) @p s in the map of uplink endpoints under its ul_ep.
void enb_ngap_session_enter_ul_ep(PduSession *s);
/// Installs enb_ngap_ul_tunnel_error() as the error-indication callback
/// of @p gtp.
void enb_ngap_gtp_install(EnbCtx *enb, GtpuInstance *gtp);
/// Stores the MobilityRestrictionList of the AMF (re-encoded for handover,
/// forbidden TAIs kept); the previous one is freed.
void ue_set_ngap_mobility_restriction(LteUeCtx *ue, const Ngap_MobilityRestrictionList *l);
void ue_free_ngap_mobility_restriction(LteUeCtx *ue);

/// Starts the release of a 5GC UE's connection (an LTE or NB-IoT UE of the
/// ng-eNB, or an NR UE): UE Context Release Request with {@p group,
/// @p value} when the AMF holds a context, else a local RRC connection
/// release; an NR UE that may go to RRC-inactive is suspended instead when
/// the release is for user inactivity (nr_ue_can_suspend()).
/// @return 1 when released locally, 0 when asked of the AMF, suspended (or
/// already running), -1 for a UE that is not a 5GC UE.
int enb_trig_connection_release_nr(UECommon *ue, int group, int value);
/// RRC Inactive Transition Report of an NR UE: RRCState inactive in
/// UE_STATE_INACTIVE, connected otherwise, with the user location.
/// @return 0, or -1 when it could not be sent
int enb_send_ngap_rrc_inactive_transition_report(UECommon *ue);

/* ---- PDU sessions ---- */

/// A new session @p id in the UE's list (state new). @return it, or null
PduSession *enb_pdu_session_alloc(UECommon *ue, int id);
/// The UE's session @p id, or null.
PduSession *enb_pdu_session_find(UECommon *ue, int id);
/// Frees a session with its flows, tunnels and uplink-endpoint map entry;
/// with @p release_drbs its DRBs are released from the UE's bearer set.
void enb_pdu_session_free(PduSession *s, int release_drbs);
/// Frees one flow (its GBR given back); its DRB is released when it has one.
void enb_qos_flow_free(PduSession *s, QosFlow *f);
/// Resets every session's procedure state and its flows' states: sessions
/// that never got going and placeholders are freed, flows that were to be
/// released or failed go back to admitted when they keep a DRB or their QFI,
/// else they are freed; the session's stored NAS PDU stays for the next
/// reconfiguration.
void ue_reset_pdu_session_marks(LteUeCtx *ue);
/// Aborts a running PDU session modification: the flows it was adding are
/// freed with their DRBs, the flows it was releasing are kept, and every
/// session it touched fails with failure-in-radio-interface-procedure
/// (answered when @p answer).
void enb_ngap_abort_pdu_session_modify(LteUeCtx *ue, int answer);
/// Aborts a running PDU session setup: the sessions it was adding fail with
/// failure-in-radio-interface-procedure, their flows' DRBs released
/// (answered when @p answer).
void enb_ngap_abort_pdu_session_setup(LteUeCtx *ue, int answer);
/// QoS flows of the UE's PDU sessions that hold or wait for a DRB.
int enb_ue_flow_drbs(const UECommon *c);
/// GBR admission of a QoS flow on the UE's primary cell, with the cell's
/// ARP pre-emption; counted in the UE's totals (given back when the flow
/// goes). @return 0 (also for a non-GBR flow), or -1 when refused
int enb_qos_flow_gbr_alloc(UECommon *c, QosFlow *f);
/// GBR of an NR UE's flow: its guaranteed rates (held at 2^50 bit/s) go
/// into the UE's totals once; the NR cells have no GBR load admission.
void nr_flow_gbr_count(UECommon *c, QosFlow *f);
/// A session moved to UE @p to (reestablishment): the DRBs of its flows
/// move from cell @p from to the UE's cell.
void enb_pdu_session_moved(PduSession *s, UECommon *to, CellCommon *from);
/// Frees every session of the UE (the UE is going away; no DRB release).
void ue_ngap_free(LteUeCtx *ue);

/// QoS flow admission shared by the Initial Context Setup and the PDU
/// Session Resource Setup. @return 0 when a flow was admitted, -1 otherwise
/// (the session's failure cause set)
int ngap_setup_pdu_session_qos_flows(const Ngap_PDUSessionResourceSetupRequestTransfer *tr,
                                     PduSession *s, CnNode *node, LteUeCtx *ue, int ics,
                                     int handover, NgapErrorReport *r);
/// QosFlowLevelQosParameters into @p f (5QI, ARP, GBR rates).
/// @return 0, or -1 for parameters that cannot be admitted
int ngap_get_qos_flow_parameters(EnbCtx *enb, QosFlow *f, const Ngap_QosFlowLevelQosParameters *p,
                                 int default_5qi);
/// Queues a copy of a setup or release request (kind 6, with its stream)
/// while a core-network bearer procedure runs. @return 1 when queued, 0
/// when it may run now
int ue_defer_pdu_session_request(LteUeCtx *ue, const Ngap_NGAP_PDU *pdu, uint16_t stream);
/// Runs a request queued by ue_defer_pdu_session_request() again (the
/// deferred-procedure runner). @return the handler's result, -1 when the
/// UE has no NG association any more
int enb_ngap_replay_pdu(UECommon *ue, const void *pdu, uint16_t stream);

/// DRB lists of a 5GC UE's reconfiguration for the running PDU-session
/// procedure: for each admitted flow without a DRB, an LTE DRB-ToAddMod
/// (RLC and logical channel; no E-UTRA PDCP) and an NR DRB-ToAddMod with
/// its SDAP configuration in the NR RadioBearerConfig *@p rbc1 (created
/// here); for each flow or session to release whose DRB is on LTE, its DRB
/// identity in both release lists (the LTE list only for the LTE leg of a
/// DRB on the secondary node, which enb_add_del_drb_config() releases).
/// @return 0, or -1 when nothing could be configured for a set-up (every
/// flow failed)
int ue_drb_config_5gc(LteUeCtx *ue, UeRrcTransaction *t,
                      LteRrc_RRCConnectionReconfiguration_r8_IEs *r8, void **rbc1);
/// Whether QoS flow @p f of session @p s leaves the UE with the running
/// bearer procedure @p proc (a released session, a flow a modification
/// removes, the base station's own releases). Its DRB goes with it unless
/// another flow keeps it.
int ue_qos_flow_leaves(int proc, const PduSession *s, const QosFlow *f);
/// The UPER encoding of an NR RadioBearerConfig built by ue_drb_config_5gc()
/// (freed here) into @p out. @return 0 or -1
int ue_encode_rbc_5gc(void *rbc, ASN1OctetString *out);
/// The NAS PDUs a 5GC UE's reconfiguration carries for the running
/// procedure: the pending NAS PDU, then those of the sessions in state 1.
/// Fills @p pdus and @p lens with the fields holding them (the caller moves
/// each PDU out). @return how many, at most @p max
int ue_5gc_nas_pdu_slots(LteUeCtx *ue, uint8_t **pdus[], int32_t *lens[], int max);
/// 1 when the tracking-area entries of the UE's cell with the UE's TAC list
/// @p s (same SST, same SD when either has one), else 0.
int ue_cell_supports_s_nssai(UECommon *ue, const LteSnssai *s);
/// 1 when every S-NSSAI of @p l is served in the UE's tracking area (see
/// ue_cell_supports_s_nssai), else 0.
int ue_cell_supports_allowed_nssai(UECommon *ue, const Ngap_AllowedNSSAI *l);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/// The same for a UE of either kind; an NR UE keeps the encoded list only.
void ue_set_ngap_mobility_restriction(UECommon *ue, const Ngap_MobilityRestrictionList *l);
void ue_free_ngap_mobility_restriction(UECommon *ue);
/// @p src's encoded mobility restriction list as @p dst's (none when @p src
/// has none). @return 0, or -1 when out of memory (@p dst then has none)
int ue_copy_ngap_mobility_restriction(UECommon *dst, const UECommon *src);
/// The NPN-MobilityInformation extension of @p l (what the UE may use of
/// non-public networks), or null (none, or @p l null).
const Ngap_NPN_MobilityInformation *ngap_npn_mobility_of(const Ngap_MobilityRestrictionList *l);
#endif
