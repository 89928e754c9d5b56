/// S1AP E-RAB management (TS 36.413 8.2): the E-RAB Setup, Modify and
/// Release requests of the MME with their answers, the E-RAB Release
/// Indication of bearers the base station drops, the QoS conversion, the
/// per-E-RAB admission shared with the initial context setup, and the
/// user-plane integrity decision.
///
/// A request that finds another bearer procedure running on its UE is
/// queued on the UE (cn_bearer_proc.h) and handled again when that one ends.
///
/// Threading: main thread only, no lock.
#pragma once

#include "common/asn1/s1ap.h"
#include "network/network.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct EnbCtx EnbCtx;
typedef struct Erab Erab;
typedef struct LteDrbConfig LteDrbConfig;

/// The request an E-RAB is admitted for (the columns of the admission checks).
enum {
    ERAB_ADMIT_SETUP = 0,                 ///< E-RAB Setup Request
    ERAB_ADMIT_INITIAL_CONTEXT_SETUP = 1, ///< Initial Context Setup Request
    ERAB_ADMIT_HANDOVER = 2,              ///< Handover Request
};

/// QoS of an E-RAB as the base station keeps it.
typedef struct ErabQos {
    uint8_t arp_priority; ///< ARP priority level 1..15
    uint8_t preempt_cap;  ///< 1: may trigger pre-emption
    uint8_t preempt_vuln; ///< 1: pre-emptable
    uint8_t gbr;          ///< GBR bearer
    uint64_t dl_mbr;      ///< bit/s
    uint64_t ul_mbr;      ///< bit/s
    uint64_t dl_gbr;      ///< bit/s
    uint64_t ul_gbr;      ///< bit/s
    uint8_t qci;
} ErabQos;

/// One E-RAB item of a request, as the admission reads it.
typedef struct ErabItem {
    int32_t erab_id;
    const S1ap_E_RABLevelQoSParameters *qos;
    const ASN1BitString *tla;      ///< transport layer address
    const ASN1OctetString *teid;   ///< GTP-TEID
    const ASN1OctetString *nas_pdu; ///< or null
    const ApIeList *ext;           ///< the item's extension container, or null
} ErabItem;

/// Handlers of the MME's requests (procedure codes 5, 6 and 7).
/// @param[in] enb the base station
/// @param[in] node the MME association the request came on
/// @param[in] pdu the decoded request (the caller keeps and frees it)
/// @param[in] stream the SCTP stream it came on
/// @return 0 handled (answered or procedure started), -1 deferred or refused
int enb_recv_s1ap_erab_setup_request(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                     uint16_t stream);
int enb_recv_s1ap_erab_modify_request(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                      uint16_t stream);
int enb_recv_s1ap_erab_release_command(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                       uint16_t stream);

/// E-RAB Setup Response from the marks of the UE's E-RABs: mark 1 admitted
/// (with the local GTP-U endpoint of the tunnel created now), marks 2 and 3
/// failed (a failed E-RAB without DRB is freed); then the UE-AMBR is applied.
void enb_send_s1ap_erab_setup_response(UECommon *ue);
/// E-RAB Modify Response: @p mod_ids the modified identities, @p failed the
/// failed ones as {id, cause group, cause value} triples.
void enb_send_s1ap_erab_modify_response(UECommon *ue, const uint8_t *mod_ids, int mod_count,
                                        const int32_t (*failed)[3], int failed_count);
/// E-RAB Release Response: mark 1 released (freed), mark 2 failed, mark 4
/// unknown-E-RAB-ID (placeholder freed); UserLocationInformation added.
void enb_send_s1ap_erab_release_response(UECommon *ue);
/// E-RAB Release Indication of the E-RABs marked 5 (pre-emption) or 6
/// (transport resource unavailable); each is freed. Nothing is sent when
/// none is marked.
void enb_send_s1ap_erab_release_indication(UECommon *ue);
/// Answer every item of a request's list as failed (the handover cause
/// when the UE is a handover source, else interaction-with-other-procedure).
/// @p list the E-RABToBeSetupListBearerSUReq, E-RABToBeModifiedListBearerModReq
/// or E-RABToBeReleasedList of the request
/// The answer goes on @p stream.
void enb_s1ap_erab_setup_reject_all(UECommon *ue, const ApIeList *list, uint16_t stream);
void enb_s1ap_erab_modify_reject_all(UECommon *ue, const ApIeList *list, uint16_t stream);
void enb_s1ap_erab_release_reject_all(UECommon *ue, const ApIeList *list, uint16_t stream);

/// QoS conversion of E-RABLevelQoSParameters. QCI 0 and 255 are refused;
/// otherwise the QCI's entry of @p qci_counters (256 entries, may be null)
/// is incremented. A GBR QCI (1..4, 65..67, 71..76, 82..85, and 128 and
/// above with GBR-QosInformation) needs GBR-QosInformation.
/// @return 0, or -1 when refused
int s1ap_get_erab_qos(int32_t *qci_counters, ErabQos *out, const S1ap_E_RABLevelQoSParameters *p);
/// 1 for the standardised GBR QCIs (TS 23.203 table 6.1.7).
int s1ap_qci_is_gbr(int qci);

/// Sets the E-RAB's user-plane integrity flag from its SecurityIndication.
/// @param[in] dc the DRB template of its QCI, or null
/// @param[in] x2 1 when the X2AP handover asks (only the cause differs)
/// @return 1 admitted, 0 refused (integrity required and not possible)
int erab_apply_security_indication(UECommon *ue, Erab *erab, const LteDrbConfig *dc, int x2);
/// 1 when user-plane integrity protection is possible for the UE's DRBs of
/// template @p dc (may be null).
int ue_up_integrity_allowed(UECommon *ue, const LteDrbConfig *dc);
/// 1 when a bearer's ARP priority level equals the association's emergency
/// level (E-RABs marked 2 or 4 do not count).
int ue_has_emergency_bearer(UECommon *ue);

/// The per-E-RAB admission of one item of a request of @p kind
/// (ERAB_ADMIT_*). The item gets an E-RAB marked 1 when admitted, or 2 with
/// the cause of the first failing check; a setup item naming an established
/// E-RAB marks that one 3; an initial-context-setup item naming one is
/// skipped. @return the E-RAB (admitted or failed), or null when skipped or
/// out of memory
Erab *enb_erab_admit(UECommon *ue, int kind, const ErabItem *item);
/// 1 when one more E-RAB would exceed the cell's DRB maximum by @p count
/// items (the cell's admission-failure counter is incremented), else 0.
int enb_erab_cell_full(UECommon *ue, int count);
/// The E-RAB's TOS byte from the association's QCI to DSCP mapping (DSCP x 4), -1 unmapped.
int erab_ip_tos(const CnNode *node, int qci);

/// Reads UEAggregateMaximumBitrate into the UE. @return 0, -1 for 0/0
int ue_set_s1ap_ambr(UECommon *ue, const S1ap_UEAggregateMaximumBitrate *ambr);

/// Queues a copy of an E-RAB request (with its stream) on the UE while a
/// bearer procedure runs on it. @return 1 queued, 0 the request runs now
int ue_defer_cn_message(UECommon *ue, const S1ap_S1AP_PDU *pdu, uint16_t stream);
/// 1 when the procedure code (5, 6 or 7) of a stored request is an E-RAB one.
int s1ap_is_erab_request(const S1ap_S1AP_PDU *pdu);

#ifdef __cplusplus
}
#endif
