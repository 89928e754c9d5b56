/// S1AP interface management (TS 36.413 8.7): the receive dispatcher of one
/// MME association, its event callback, S1 setup with its failure back-off,
/// the eNB configuration update, Error Indication in both directions, Reset,
/// MME configuration update, Overload Start/Stop with the access check that
/// MME selection uses, Paging, Write-Replace Warning and Kill, and the routing
/// of LPPa transports.
///
/// The network module reaches the cells and UEs of the base station only
/// through the S1apHost record the base station installs (EnbNetwork.s1ap):
/// its identity, a description of its cells and optional callbacks. Install
/// it with enb_s1ap_install() before enb_network_start(). Main thread only.
#pragma once

#include "network/ap.h"
#include "network/network.h"

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    S1AP_MAX_CELL_PLMN = 6, ///< PLMNs of one cell
    S1AP_MAX_TAI = 256,     ///< TAIs read from one Paging
};

/// What S1AP knows of one cell.
typedef struct S1apCell {
    uint8_t plmns[S1AP_MAX_CELL_PLMN][3]; ///< internal PLMNs, the first is the primary one
    int plmn_count;
    uint16_t tac;
    uint32_t cell_id;             ///< 28-bit E-UTRAN cell identity
    int32_t csg_id;               ///< -1: none
    uint8_t nb;                   ///< NB-IoT carrier
    uint8_t nb_non_anchor;        ///< NB-IoT non-anchor carrier (not announced)
    uint8_t ntn_orbit;            ///< NB-IoT RAT type: 0 terrestrial, 1 LEO, 2 MEO, 3 GEO, 4 other
    uint8_t barred_auto;          ///< `cell_barred` is "auto"
    uint8_t default_paging_cycle; ///< log2 of the default paging cycle in radio frames (5..8)
    uint8_t edrx;                 ///< the cell supports eDRX
    uint8_t tdd;                  ///< TDD duplex mode
    uint16_t band;                ///< E-UTRA band
    uint16_t wus_gap_ms;          ///< the cell's wake-up-signal gap in ms, 0: no wake-up signal
} S1apCell;

/// One TAI.
typedef struct S1apTai {
    uint8_t plmn[3];
    uint16_t tac;
} S1apTai;

/// eDRX parameters of a paging (TS 36.304 7.3).
typedef struct PagingEdrx {
    uint32_t cycle; ///< eDRX cycle in radio frames, 0: no eDRX
    uint32_t start; ///< paging window start in frames (within the cycle)
    uint32_t end;   ///< paging window end in frames (within the cycle)
} PagingEdrx;

/// What a Paging asks of one cell.
typedef struct S1apPaging {
    uint32_t ue_identity_index;
    uint8_t is_s_tmsi;
    uint8_t mmec;
    uint32_t m_tmsi;
    char imsi[16];          ///< IMSI digits (is_s_tmsi 0)
    uint32_t cn_domain;     ///< 0 ps, 1 cs
    int ue_category;        ///< paging UE category: 0, 1 or 2
    int cycle_exponent;     ///< log2 of the paging cycle in radio frames
    PagingEdrx edrx;        ///< cycle 0 when the cell does not apply eDRX
    uint8_t wus;            ///< use the wake-up signal
    uint8_t wus_assistance; ///< 255: none
} S1apPaging;

/// Hooks of the base station. Every callback is optional.
typedef struct S1apHostOps {
    /// Releases the RRC connection of every UE that @p node serves, after its
    /// MME UE S1AP ID has been forgotten (association lost, Reset of all).
    void (*release_cn_ues)(void *opaque, CnNode *node);
    /// Releases one UE named by a Reset item: by eNB UE S1AP ID when given,
    /// else by MME UE S1AP ID on @p node; @p load_balancing selects the RRC
    /// release cause loadBalancingTAUrequired. @return 1 when a UE was found.
    int (*reset_ue)(void *opaque, CnNode *node, int64_t enb_ue_id, int64_t mme_ue_id,
                    int load_balancing);
    /// The automatic barring of the cells must be re-evaluated (type CnType).
    void (*update_cell_barring)(void *opaque, int type);
    /// A Paging for cell @p cell (index in the cell list).
    void (*page)(void *opaque, int cell, const S1apPaging *p);
    /// A warning for all LTE cells: @p kill 0 write-replace, 1 kill;
    /// @return a bit mask of the cells that started or stopped a warning.
    uint64_t (*warning)(void *opaque, int kill, const S1ap_S1AP_PDU *request);
    /// A received LPPa PDU, UE-associated (@p enb_ue_id >= 0) or not.
    void (*lppa)(void *opaque, CnNode *node, int64_t enb_ue_id, uint32_t routing_id,
                 const uint8_t *pdu, int len);
    /// The neighbour-facing GUMMEI list must be rebuilt.
    void (*gummeis_changed)(void *opaque);
    /// A UE-associated PDU from @p node (UE context and NAS, E-RAB and
    /// mobility procedures), received on @p stream; the PDU is freed by the
    /// caller after the call. @return 1 when handled, 0 when the base station
    /// does not handle the procedure (logged as unsupported).
    int (*ue_pdu)(void *opaque, CnNode *node, const S1ap_S1AP_PDU *pdu, uint16_t stream);
} S1apHostOps;

/// The base station as S1AP sees it.
typedef struct S1apHost {
    ApGlobalEnbId enb_id;
    const char *enb_name;  ///< null: no eNBname
    const S1apCell *cells; ///< LTE cells, then NB-IoT carriers
    int cell_count;
    uint32_t default_paging_drx;   ///< PagingDRX: 0 v32, 1 v64, 2 v128, 3 v256
    int32_t nb_default_paging_drx; ///< NB-IoT-DefaultPagingDRX index, -1: none
    S1apHostOps ops;
    void *opaque;
} S1apHost;

/// S1AP Cause (TS 36.413 9.2.1.3): the CHOICE index of the group and the
/// ENUMERATED index of the value within it (S1apErrorReport, E-RAB item
/// causes, UE Context Release Request). Only the values used are named.
enum {
    S1AP_CAUSE_GROUP_RADIO_NETWORK = 0,
    S1AP_CAUSE_GROUP_TRANSPORT = 1,
    S1AP_CAUSE_GROUP_NAS = 2,
    S1AP_CAUSE_GROUP_PROTOCOL = 3,
    S1AP_CAUSE_GROUP_MISC = 4,
};

/// CauseRadioNetwork.
enum {
    S1AP_CAUSE_RN_UNSPECIFIED = 0,
    S1AP_CAUSE_RN_SUCCESSFUL_HANDOVER = 2,
    S1AP_CAUSE_RN_RELEASE_DUE_TO_EUTRAN_GENERATED_REASON = 3,
    S1AP_CAUSE_RN_HANDOVER_CANCELLED = 4,
    S1AP_CAUSE_RN_PARTIAL_HANDOVER = 5,
    S1AP_CAUSE_RN_UNKNOWN_MME_UE_S1AP_ID = 13,
    S1AP_CAUSE_RN_UNKNOWN_ENB_UE_S1AP_ID = 14,
    S1AP_CAUSE_RN_UNKNOWN_PAIR_UE_S1AP_ID = 15,
    S1AP_CAUSE_RN_USER_INACTIVITY = 20,
    S1AP_CAUSE_RN_RADIO_CONNECTION_WITH_UE_LOST = 21,
    S1AP_CAUSE_RN_LOAD_BALANCING_TAU_REQUIRED = 22,
    S1AP_CAUSE_RN_CS_FALLBACK_TRIGGERED = 23,
    S1AP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE = 25,
    S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE = 26,
    S1AP_CAUSE_RN_INVALID_QOS_COMBINATION = 27,
    S1AP_CAUSE_RN_INTERRAT_REDIRECTION = 28,
    S1AP_CAUSE_RN_INTERACTION_WITH_OTHER_PROCEDURE = 29,
    S1AP_CAUSE_RN_UNKNOWN_ERAB_ID = 30,
    S1AP_CAUSE_RN_MULTIPLE_ERAB_ID_INSTANCES = 31,
    S1AP_CAUSE_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED = 32,
    S1AP_CAUSE_RN_S1_INTRA_SYSTEM_HANDOVER_TRIGGERED = 33,
    S1AP_CAUSE_RN_S1_INTER_SYSTEM_HANDOVER_TRIGGERED = 34,
    S1AP_CAUSE_RN_X2_HANDOVER_TRIGGERED = 35,
    S1AP_CAUSE_RN_NOT_SUPPORTED_QCI = 37,
    S1AP_CAUSE_RN_RELEASE_DUE_TO_PREEMPTION = 39,
    S1AP_CAUSE_RN_INSUFFICIENT_UE_CAPABILITIES = 41, ///< extension value
    S1AP_CAUSE_RN_UP_INTEGRITY_NOT_POSSIBLE = 43,    ///< extension value
};

/// CauseTransport.
enum {
    S1AP_CAUSE_TRANSPORT_RESOURCE_UNAVAILABLE = 0,
    S1AP_CAUSE_TRANSPORT_UNSPECIFIED = 1,
};

/// CauseNas.
enum {
    S1AP_CAUSE_NAS_NORMAL_RELEASE = 0,
    S1AP_CAUSE_NAS_AUTHENTICATION_FAILURE = 1,
    S1AP_CAUSE_NAS_DETACH = 2,
    S1AP_CAUSE_NAS_UNSPECIFIED = 3,
};

/// CauseProtocol.
enum {
    S1AP_CAUSE_PROT_TRANSFER_SYNTAX_ERROR = 0,
    S1AP_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT = 1,
    S1AP_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_IGNORE_AND_NOTIFY = 2,
    S1AP_CAUSE_PROT_MESSAGE_NOT_COMPATIBLE = 3,
    S1AP_CAUSE_PROT_SEMANTIC_ERROR = 4,
    S1AP_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_FALSELY_CONSTRUCTED = 5,
    S1AP_CAUSE_PROT_UNSPECIFIED = 6,
};

/// CauseMisc.
enum {
    S1AP_CAUSE_MISC_CONTROL_PROCESSING_OVERLOAD = 0,
    S1AP_CAUSE_MISC_NOT_ENOUGH_USER_PLANE_RESOURCES = 1,
    S1AP_CAUSE_MISC_HARDWARE_FAILURE = 2,
    S1AP_CAUSE_MISC_OM_INTERVENTION = 3,
    S1AP_CAUSE_MISC_UNSPECIFIED = 4,
    S1AP_CAUSE_MISC_UNKNOWN_PLMN = 5,
};

/// Error record of a handler that refuses a message.
typedef struct S1apErrorReport {
    const uint32_t *mme_ue_id; ///< received value, or null
    const uint32_t *enb_ue_id;
    uint32_t cause_group; ///< 0 radioNetwork, 1 transport, 2 nas, 3 protocol, 4 misc
    uint32_t cause_value;
    uint8_t diag_present;
    ApCritDiag diag;
} S1apErrorReport;

/// Installs the host record (kept by pointer) and the S1AP event handler of
/// every MME association.
void enb_s1ap_install(EnbNetwork *net, S1apHost *host);

/// Decodes and handles one PDU from an MME.
/// @return 0, or -1 after an S1 Setup Failure that closed the association
int enb_recv_s1ap_pdu(CnNode *node, const uint8_t *data, int len, uint16_t stream);
/// The association's event handler (EnbNetworkProtocols.cn_event for MMEs).
void enb_s1ap_assoc_event(CnNode *node, SctpEvent *ev);
/// @p flag 1: S1 Setup Request; 0: eNB Configuration Update.
void enb_send_s1ap_s1_setup_request(CnNode *node, int flag);
void enb_send_s1ap_error_indication(CnNode *node, uint16_t stream, const S1apErrorReport *r);

/// Releases the RRC connection of every UE the association serves, through
/// the host's release_cn_ues hook (association lost, Reset of the interface).
void enb_release_cn_ues(CnNode *node);

/// 1 when overload rejects the access (RRC establishment cause 0..7 as
/// S1AP's RRC-Establishment-Cause), 0 when it is admitted.
int enb_s1_overload_reject(CnNode *node, int cause, const ApGummei *gummei, int cp_ciot);
/// The NG twin with NR establishment causes.
int enb_ng_overload_reject(CnNode *node, int cause, int action, float reduction);

/// NGAP OverloadResponse to the internal action: overloadAction values 0..3
/// give actions 1..4 in *@p action; anything else logs the warning "unknown
/// overloadResponse, ignoring it" on @p net's NGAP layer and leaves it.
/// @return 0, or -1 for an unknown response
int ngap_get_overload_action(EnbNetwork *net, uint8_t *action, int choice, int value);

/// Reconnection delay drawn from the configured one d: 3d/4 plus a random
/// value below d/2; 0 without d.
int32_t s1ap_draw_retry_delay(EnbNetwork *net);
/// The delay after an S1 Setup Failure: at least the TimeToWait (0 v1s ..
/// 5 v60s, -1 absent) in ms over the drawn delay.
int32_t s1ap_setup_failure_delay(int32_t drawn, int time_to_wait);

/// 1 when the cell's TAC equals an entry's TAC and the entry's PLMN is one of the cell's.
int cell_serves_tai_list(const S1apCell *cell, const S1apTai *tais, int count);
/// 1 when a set-up association of @p type serves one of the PLMNs of the
/// S1AP view of a cell (the base station's own test: enb_cn_cell_is_served()).
int s1ap_cell_is_served(EnbNetwork *net, const S1apCell *cell, int type);

/* ---- The base station's own extension IEs ---- */

enum {
    S1AP_IE_UE_INFORMATION_EXTENSION = 1000, ///< in the Initial UE Message
    S1AP_IE_UE_REDIRECT_EXTENSION = 1001,    ///< in the Downlink NAS Transport
};

/// The snr field of UEInformationExtension: round(2 (snr_db + 63.5)) in 0..255.
int s1ap_snr_field(double snr_db);
/// Appends UEInformationExtension (id 1000, criticality ignore) as an open
/// type of its own module: @p timing_advance in units of 16 Ts (0..1282,
/// clamped), @p snr the field value. @return 0 or -1.
int s1ap_add_ue_information_extension(ApIeList *list, int timing_advance, int snr);
/// Reads UEInformationExtension. @return 1 with the fields, 0 when absent or undecodable.
int s1ap_get_ue_information_extension(const ApIeList *list, int *timing_advance, int *snr);
/// Appends UERedirectExtension (id 1001, criticality ignore); @p type -1..255.
int s1ap_add_ue_redirect_extension(ApIeList *list, int type);
/// Reads UERedirectExtension. @return 1 with its type, 0 when absent or undecodable.
int s1ap_get_ue_redirect_extension(const ApIeList *list, int *type);

/// eDRX paging window (TS 36.304 7.3) of an S-TMSI for cycle index @p i
/// (0..15) and paging time window @p ptw: 0 when it gives no eDRX (the
/// 512-frame cycle, or a missing window).
void paging_edrx_window(PagingEdrx *out, uint32_t m_tmsi, int i, int ptw, int nb);

/// What the E-UTRA paging capability (UERadioPagingInformation) tells of a UE.
typedef struct PagingCaps {
    uint8_t present;        ///< a capability was decoded
    int category;           ///< paging UE category: 0, 1 (ue-Category-v1250), 2 (ue-CategoryDL-v1310)
    int wus_gap[2];         ///< minimum wake-up-signal gap in ms, FDD and TDD; 0: none
    uint8_t group_wus[2];   ///< group wake-up signal, FDD and TDD
    uint8_t as_release_r16; ///< accessStratumRelease-r16 declared
    int band_count;
    uint16_t bands[64];     ///< supportedBandListEUTRAForPaging
} PagingCaps;

/// Decodes an E-UTRA UERadioPagingInformation into @p c (zeroed first).
/// @return 0, or -1 when it does not decode
int paging_decode_lte_capability(PagingCaps *c, const uint8_t *buf, size_t len);
/// Decodes an NB-IoT UERadioPagingInformation-NB into @p c (zeroed first):
/// category 3 when the UE may be paged on a non-anchor carrier
/// (multiCarrierPaging-r14 or -TDD-r15), its wake-up-signal minimum gap and
/// group wake-up-signal support (the same for FDD and TDD), no bands.
/// @return 0, or -1 when it does not decode
int paging_decode_nb_capability(PagingCaps *c, const uint8_t *buf, size_t len);

#ifdef __cplusplus
}
#endif
