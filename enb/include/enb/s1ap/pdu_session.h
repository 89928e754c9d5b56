/// The PDU sessions of a UE of the 5G core and their QoS flows: the records
/// the NGAP PDU session procedures fill, the user-plane tunnel callbacks read
/// and the handover procedures mark for data forwarding. A session sits in
/// the UE's E-RAB list (UECommon::erab_list) with type CN_BEARER_AMF.
///
/// Threading: main thread only, no lock.
#pragma once

#include "common/asn1.h"
#include "common/proto_config.h"
#include "libcutils/hash_map.h"
#include "libcutils/list.h"
#include "network/gtpu.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct Rb Rb;

enum {
    PDU_SESSION_QFI_MAX = 64, ///< QoS flow identifiers 0..63
};

/// States of a QoS flow (QosFlow::state).
enum {
    QOS_FLOW_STATE_NONE = 0,
    QOS_FLOW_STATE_ADMITTED = 1,  ///< admitted or kept
    QOS_FLOW_STATE_RELEASE = 2,   ///< to be released
    QOS_FLOW_STATE_FAILED = 3,    ///< failed
    QOS_FLOW_STATE_PREEMPTED = 4, ///< released by pre-emption
};

/// One QoS flow of a PDU session; zero-filled, owned by its session.
typedef struct QosFlow {
    ListHead link;         ///< in PduSession::flow_list
    uint8_t qfi;           ///< QoS flow identifier 0..63
    int32_t state;         ///< QOS_FLOW_STATE_*
    int32_t failure_cause; ///< NGAP radioNetwork cause value
    /* QoS parameters. */
    uint8_t five_qi;         ///< 5QI
    uint8_t priority_level;  ///< priority level, 0 when not given
    uint8_t arp_priority;    ///< ARP priority level
    uint8_t preempt_cap;     ///< pre-emption capability
    uint8_t preempt_vuln;    ///< pre-emption vulnerability
    uint8_t gbr;             ///< GBR flow
    uint8_t reflective_qos;  ///< reflective QoS attribute
    uint16_t avg_window;     ///< averaging window, ms
    uint64_t mfbr_dl;        ///< bit/s
    uint64_t mfbr_ul;        ///< bit/s
    uint64_t gfbr_dl;        ///< bit/s
    uint64_t gfbr_ul;        ///< bit/s
    void *qos_params;        ///< owned QosFlowLevelQosParameters copy, or null
    const ASN1Type *qos_params_type; ///< descriptor of qos_params
    uint8_t ims;             ///< IMS voice flow
    uint8_t erab_id;         ///< E-RAB identity for EPS fallback mapping
    int16_t tos;             ///< TOS of its NG-U packets, -1 none
    /* Radio bearer and data forwarding. */
    Rb *drb;                 ///< the DRB the flow is mapped to, or null
    uint8_t sdap_dl_header;  ///< its DRB carries a downlink SDAP header
    uint8_t fw_dl;           ///< forwarded through the session's forwarding endpoint
    uint8_t fw_own;          ///< forwarded through the flow's own endpoint (fw_ep)
    uint8_t fw_ul;           ///< uplink forwarding offered
    uint8_t ho_failed;       ///< the flow failed at the handover target
    GtpEndpoint fw_ep;       ///< the flow's own forwarding endpoint
    uint8_t fw_ul_own;       ///< uplink forwarded through the flow's own endpoint (fw_ul_ep)
    GtpEndpoint fw_ul_ep;    ///< the flow's own uplink forwarding endpoint
    uint8_t listed;          ///< named by the running PDU session modification
    uint8_t added;           ///< added by the running PDU session modification
    uint8_t gbr_counted;     ///< its guaranteed rates are counted in the UE's GBR totals
    struct PduSession *session; ///< the owning session

    /* MR-DC placement of an NR UE's flow (nr_mrdc). (block: scg) */
    Rb *drb2;          ///< split bearer: the leg without PDCP (RB_SPLIT_SECONDARY), or null
    uint8_t cg_change; ///< marked for the running DRB cell-group change
} QosFlow;

/// One PDU session of a 5GC UE; zero-filled, owned by the UE's E-RAB list.
typedef struct PduSession {
    ListHead link;    ///< in UECommon::erab_list
    int32_t type;     ///< CN_BEARER_AMF
    UECommon *ue;     ///< the UE
    uint8_t id;       ///< PDU session identity
    int32_t state;    ///< state for the running procedure (see the NGAP procedures)
    LteSnssai snssai; ///< S-NSSAI
    int32_t session_type; ///< NGAP PDUSessionType
    uint8_t payload_kind; ///< GTP_U_PAYLOAD_* derived from the session type
    GtpEndpoint ul_ep;    ///< the UPF's uplink endpoint
    GtpuTunnel *dl_tunnel;    ///< downlink NG-U tunnel, or null
    GtpuTunnel *dl_fw_tunnel; ///< handover: downlink forwarding tunnel, or null
    GtpuTunnel *ul_fw_tunnel; ///< handover: uplink forwarding tunnel, or null
    GtpEndpoint fw_ep;        ///< the session's forwarding endpoint at the target
    GtpEndpoint fw_ul_ep;     ///< the session's uplink forwarding endpoint at the target
    uint8_t ho_failed;        ///< the session was not admitted by the handover target
    uint64_t ambr_dl;         ///< session AMBR, bit/s
    uint64_t ambr_ul;         ///< session AMBR, bit/s
    void *sec_indication;     ///< owned SecurityIndication copy, or null
    const ASN1Type *sec_indication_type; ///< descriptor of sec_indication
    uint8_t integrity_applied;  ///< user-plane integrity protection applied
    uint8_t ciphering_applied;  ///< user-plane ciphering applied
    uint8_t report_sec_result;  ///< a security result is to be reported
    uint8_t *nas_pdu;           ///< owned NAS PDU of the session (tvk_malloc), or null
    int32_t nas_pdu_len;        ///< bytes of nas_pdu
    int32_t failure_cause;      ///< NGAP radioNetwork cause value
    uint8_t first_qfi;          ///< QFI of the first admitted flow (the default flow), 0 none
    ListHead flow_list;         ///< QosFlow records
    QosFlow *flows[PDU_SESSION_QFI_MAX]; ///< by QFI, null where there is none
    GtpEndpoint ul_ep_key;      ///< ul_ep in the canonical form of the uplink-endpoint map
    LteHashEntry ul_ep_node;    ///< entry of the uplink-endpoint map, when entered (pprev set)
} PduSession;

#ifdef __cplusplus
}
#endif
