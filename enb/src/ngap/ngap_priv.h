// Internals shared by the NG UE signalling and the PDU session procedures.
#pragma once

#include "common/asn1/ngap.h"
#include "enb/ngap/ngap_ue.h"
#include "network/ap.h"
#include "network/ngap.h"

// NGAP protocol-IE ids (TS 38.413 9.4.7) used by the UE procedures.
enum {
    NG_IE_ALLOWED_NSSAI = 0,
    NG_IE_AMF_SET_ID = 3,
    NG_IE_AMF_UE_NGAP_ID = 10,
    NG_IE_CAUSE = 15,
    NG_IE_CORE_NETWORK_ASSISTANCE_INFO_FOR_INACTIVE = 18,
    NG_IE_FIVE_G_S_TMSI = 26,
    NG_IE_EUTRA_CGI = 25,
    NG_IE_UL_CP_SECURITY_INFORMATION = 211,
    NG_IE_TAI = 213,
    NG_IE_GUAMI = 28,
    NG_IE_INFO_ON_RECOMMENDED_CELLS = 32,
    NG_IE_MASKED_IMEISV = 34,
    NG_IE_MOBILITY_RESTRICTION_LIST = 36,
    NG_IE_NAS_PDU = 38,
    NG_IE_NGAP_MESSAGE = 42,
    NG_IE_PDU_SESSION_RES_LIST_CXT_REL_CPL = 60,
    NG_IE_PDU_SESSION_RES_FAILED_TO_SETUP_SU_RES = 58,
    NG_IE_PDU_SESSION_RES_FAILED_TO_SETUP_CXT_RES = 55,
    NG_IE_PDU_SESSION_RES_RELEASED_REL_RES = 70,
    NG_IE_PDU_SESSION_RES_SETUP_CXT_REQ = 71,
    NG_IE_PDU_SESSION_RES_SETUP_CXT_RES = 72,
    NG_IE_PDU_SESSION_RES_SETUP_SU_REQ = 74,
    NG_IE_PDU_SESSION_RES_SETUP_SU_RES = 75,
    NG_IE_PDU_SESSION_RES_TO_RELEASE_REL_CMD = 79,
    NG_IE_RAN_UE_NGAP_ID = 85,
    NG_IE_RRC_ESTABLISHMENT_CAUSE = 90,
    NG_IE_SECURITY_KEY = 94,
    NG_IE_UE_AMBR = 110,
    NG_IE_UE_CONTEXT_REQUEST = 112,
    NG_IE_UE_NGAP_IDS = 114,
    NG_IE_UE_RADIO_CAPABILITY = 117,
    NG_IE_UE_RADIO_CAPABILITY_FOR_PAGING = 118,
    NG_IE_UE_SECURITY_CAPABILITIES = 119,
    NG_IE_USER_LOCATION_INFORMATION = 121,
    NG_IE_PDU_SESSION_RES_LIST_CXT_REL_REQ = 133,
    NG_IE_PDU_SESSION_RES_FAILED_TO_SETUP_CXT_FAIL = 132,
    NG_IE_IMS_VOICE_SUPPORT_INDICATOR = 30,
    NG_IE_LTEM_INDICATION = 225,
    NG_IE_EDT_SESSION = 227,
    /* PDUSessionResourceSetupRequestTransfer */
    NG_IE_PDU_SESSION_AMBR = 130,
    NG_IE_PDU_SESSION_TYPE = 134,
    NG_IE_QOS_FLOW_SETUP_REQUEST_LIST = 136,
    NG_IE_SECURITY_INDICATION = 138,
    NG_IE_UL_NGU_UP_TNL_INFORMATION = 139,
    NG_IE_MAX_INTEGRITY_DL = 151,
    /* Modification and notification */
    NG_IE_NEW_AMF_UE_NGAP_ID = 40,
    NG_IE_PDU_SESSION_RES_FAILED_TO_MODIFY_MOD_RES = 54,
    NG_IE_PDU_SESSION_RES_MODIFY_MOD_REQ = 64,
    NG_IE_PDU_SESSION_RES_MODIFY_MOD_RES = 65,
    NG_IE_PDU_SESSION_RES_NOTIFY_LIST = 66,
    NG_IE_PDU_SESSION_RES_RELEASED_LIST_NOT = 67,
    NG_IE_RRC_INACTIVE_TRANSITION_REPORT_REQUEST = 91,
    NG_IE_RRC_STATE = 92,
    NG_IE_QOS_FLOW_ADD_OR_MODIFY_REQUEST_LIST = 135,
    NG_IE_QOS_FLOW_TO_RELEASE_LIST = 137,
    NG_IE_UL_NGU_UP_TNL_MODIFY_LIST = 140,
    NG_IE_S_NSSAI = 148,
    NG_IE_NEW_GUAMI = 162,
    NG_IE_EXTENDED_CONNECTED_TIME = 206,
    NG_IE_UE_CAPABILITY_INFO_REQUEST = 228,
};

// NGAP procedure codes used here.
enum {
    NG_PROC_DOWNLINK_NAS_TRANSPORT = 4,
    NG_PROC_DOWNLINK_UE_ASSOCIATED_NRPPA_TRANSPORT = 8,
    NG_PROC_INITIAL_CONTEXT_SETUP = 14,
    NG_PROC_INITIAL_UE_MESSAGE = 15,
    NG_PROC_RETRIEVE_UE_INFORMATION = 55,
    NG_PROC_RAN_CP_RELOCATION_INDICATION = 57,
    NG_PROC_PDU_SESSION_MODIFY = 26,
    NG_PROC_PDU_SESSION_RELEASE = 28,
    NG_PROC_PDU_SESSION_SETUP = 29,
    NG_PROC_PDU_SESSION_NOTIFY = 30,
    NG_PROC_REROUTE_NAS = 36,
    NG_PROC_RRC_INACTIVE_TRANSITION_REPORT = 37,
    NG_PROC_UE_CONTEXT_MODIFICATION = 40,
    NG_PROC_UE_CONTEXT_RELEASE = 41,
    NG_PROC_UE_CONTEXT_RELEASE_REQUEST = 42,
    NG_PROC_UE_RADIO_CAPABILITY_CHECK = 43,
    NG_PROC_UE_RADIO_CAPABILITY_INFO = 44,
    NG_PROC_UPLINK_NAS_TRANSPORT = 46,
    NG_PROC_UE_INFORMATION_TRANSFER = 56,
    NG_PROC_AMF_CP_RELOCATION_INDICATION = 64,
    NG_PROC_CONNECTION_ESTABLISHMENT_INDICATION = 65,
};

// CauseRadioNetwork values of the session and handover answers (TS 38.413
// 9.3.1.2, ENUMERATED index).
enum {
    NG_RN_NO_RADIO_RESOURCES_IN_TARGET_CELL = 13,
    NG_RN_NG_INTRA_SYSTEM_HANDOVER_TRIGGERED = 31,
    NG_RN_NG_INTER_SYSTEM_HANDOVER_TRIGGERED = 32,
    NG_RN_XN_HANDOVER_TRIGGERED = 33,
};

void ue_ng_log(const LteUeCtx *ue, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void ue_ng_log(const UECommon *c, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
/// The IE @p id of type @p t of a PDU's message, or null.
template <typename T>
const T *
ng_ie(const Ngap_NGAP_PDU *pdu, int id, const ASN1Type *t)
{
    return static_cast<const T *>(ngap_find_ie(ngap_pdu_ies(pdu), id, t));
}
/// The 5GC UE (LTE, NB-IoT or NR) of RAN UE NGAP ID @p ran on @p node, or
/// null.
UECommon *ngap_find_ue_common(EnbCtx *enb, const CnNode *node, uint32_t ran);
/// The same restricted to LTE and NB-IoT UEs (the LTE view), or null.
LteUeCtx *ngap_find_ue(EnbCtx *enb, const CnNode *node, uint32_t ran);
/// The AMF UE NGAP ID of a 5GC UE of either kind in *@p id.
/// @return whether it is known
bool ngap_ue_amf_id(const UECommon *c, uint64_t *id);
/// Reads both ids and finds the UE: on failure @p r is filled (missing IE,
/// unknown-local-UE-NGAP-ID with @p unknown_line logged, or
/// inconsistent-remote-UE-NGAP-ID) and null returned. A UE whose AMF UE
/// NGAP ID is not yet known takes the received one.
UECommon *ngap_get_ue_common(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu, uint64_t *amf,
                             uint32_t *ran, NgapErrorReport *r, const char *unknown_line);
/// The same for the procedures of LTE and NB-IoT UEs only: an NR UE is
/// unknown there.
LteUeCtx *ngap_get_ue(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu, uint64_t *amf,
                      uint32_t *ran, NgapErrorReport *r, const char *unknown_line);
/// The UE's stream on its association.
uint16_t ue_ng_stream(const LteUeCtx *ue);
uint16_t ue_ng_stream(const UECommon *c);
/// The AMF association of an LTE UE of the ng-eNB or an NR UE, or null.
CnNode *ngap_ue_node(const UECommon *c);
/// Sends and frees @p pdu on the UE's association and stream. @return 0 or -1
int ue_ngap_send(UECommon *c, Ngap_NGAP_PDU *pdu);
int ue_ngap_send(LteUeCtx *ue, Ngap_NGAP_PDU *pdu);
/// AMF-UE-NGAP-ID (when known) and RAN-UE-NGAP-ID with criticality @p crit.
void ngap_add_ue_ids(ApIeList *ies, const LteUeCtx *ue, int crit);
void ngap_add_ue_ids(ApIeList *ies, const UECommon *c, int crit);
/// UserLocationInformation (121): EUTRA-CGI and TAI of an LTE UE, NR-CGI
/// and TAI (in the selected PLMN) of an NR UE.
int ngap_add_user_location_info(ApIeList *ies, int crit, const UECommon *c);
int ngap_add_user_location_info(ApIeList *ies, int crit, const LteUeCtx *ue);
/// The UE-AMBR of @p a in bit/s. @return 0, or -1 when malformed
int ngap_get_ue_ambr(const Ngap_UEAggregateMaximumBitRate *a, uint64_t *dl, uint64_t *ul);
/// Copies @p src (octets) to an owned buffer. @return 0 or -1
int ng_copy_bytes(uint8_t **dst, int32_t *len, const ASN1OctetString *src);
/// MaskedIMEISV and Extended-ConnectedTime of a UE-associated message.
void ngap_store_ue_extras(LteUeCtx *ue, const Ngap_NGAP_PDU *pdu);

/* PDU session internals (ngap_pdu_session.cpp) */

/// Handlers of the three PDU session requests. @return 0, or -1 when deferred
int enb_recv_ngap_pdu_session_resource_setup_request(EnbCtx *enb, CnNode *node,
                                                     const Ngap_NGAP_PDU *pdu, uint16_t stream);
int enb_recv_ngap_pdu_session_resource_release_command(EnbCtx *enb, CnNode *node,
                                                       const Ngap_NGAP_PDU *pdu, uint16_t stream);
/// Sets up the sessions of an Initial Context Setup list. @return how many
/// were set up
int ngap_ics_setup_sessions(UECommon *c, CnNode *node,
                            const Ngap_PDUSessionResourceSetupListCxtReq *l, NgapErrorReport *r);
/// ue_reset_pdu_session_marks() for a 5GC UE of any kind.
void ue_reset_pdu_session_marks(UECommon *c);
/// Transfers of the responses: encoded into @p out.
int enb_build_ngap_pdu_session_resource_setup_response_transfer(ASN1OctetString *out, UECommon *c,
                                                                PduSession *s);
int ngap_build_setup_unsuccessful_transfer(ASN1OctetString *out, UECommon *c, PduSession *s);
/// The PDU Session Resource Setup and Release Responses of a 5GC UE of
/// either kind (see enb_send_ngap_pdu_session_resource_setup_response()).
int ngap_send_pdu_session_resource_setup_response(UECommon *c);
int ngap_send_pdu_session_resource_release_response(UECommon *c);
/// Recomputes the aggregate limits of a 5GC UE of either kind from its
/// UE-AMBR and session AMBRs.
void ngap_ue_update_ambr(UECommon *c);
int enb_recv_ngap_pdu_session_resource_modify_request(EnbCtx *enb, CnNode *node,
                                                      const Ngap_NGAP_PDU *pdu, uint16_t stream);
/// A new QoS flow of @p s (added to its list; *@p out null only when out of
/// memory) through the admission: QFI, parameters, 5QI template, UE and
/// cell DRB limits, GBR admission. @return -1 when admitted, else the
/// radio-network cause it failed with (the flow then in state failed)
int ngap_admit_new_flow(LteUeCtx *ue, PduSession *s, CnNode *node, int qfi,
                        const Ngap_QosFlowLevelQosParameters *params, int erab_id, QosFlow **out);
