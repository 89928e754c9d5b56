/// NGAP interface management (TS 38.413 8.7): the receive dispatcher of one
/// AMF association, its event callback, NG Setup with its failure back-off,
/// Error Indication in both directions, AMF Configuration Update, AMF Status
/// Indication, NG Reset and Overload Start/Stop, and the AMF region set the
/// base station announces to its Xn peers.
///
/// The network module reaches the cells and UEs of the base station only
/// through the NgapHost record the base station installs (EnbNetwork.ngap):
/// its ng-eNB identity, a description of its cells connected to the 5G core
/// and optional callbacks. UE-associated PDUs go to NgapHostOps.ue_pdu.
/// Install it with enb_ngap_install() before enb_network_start(). Main
/// thread only.
#pragma once

#include "network/ap.h"
#include "network/cn_select.h"
#include "network/network.h"
#include "network/s1ap.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    NGAP_MAX_TA_PLMN = 12,   ///< PLMNs of one tracking-area entry
    NGAP_MAX_AMF_REGIONS = 64, ///< AMF regions kept in the base station's set
};

/// Internal GUAMI (two are equal when all four fields are).
typedef CnGuami NgGuami;

/// One tracking-area entry of a cell connected to the 5G core.
typedef struct NgTaEntry {
    uint32_t tac;                          ///< 24-bit TAC
    uint8_t plmns[NGAP_MAX_TA_PLMN][3];    ///< internal PLMNs
    int plmn_count;
    CnSnssaiList snssai;                   ///< slices supported in the area
    uint8_t has_nid;                       ///< the PLMNs are SNPNs with this NID
    uint64_t nid;                          ///< 44 bits
} NgTaEntry;

/// What NGAP knows of one LTE or NB-IoT cell connected to the 5G core.
typedef struct NgapCell {
    uint32_t cell_id;        ///< 28-bit E-UTRA cell identity
    uint8_t nb;              ///< NB-IoT carrier
    uint8_t ntn;             ///< non-terrestrial cell
    const NgTaEntry *tas;    ///< its tracking-area entries (borrowed)
    int ta_count;
    // What paging needs of the cell.
    uint16_t band;                ///< E-UTRA band
    uint8_t tdd;                  ///< TDD duplex mode
    uint8_t edrx;                 ///< the cell supports eDRX
    uint8_t default_paging_cycle; ///< log2 of the default paging cycle in radio frames
                                  ///< (LTE 5..8; NB-IoT 7..10); 0 counts as 7
    uint16_t wus_gap_ms;          ///< wake-up-signal gap in ms, 0: no wake-up signal
} NgapCell;

/// What NGAP knows of one stand-alone NR cell of the gNB.
typedef struct NgapNrCell {
    uint64_t cell_id;     ///< 36-bit NR cell identity
    const NgTaEntry *tas; ///< its PLMN information entries (borrowed)
    int ta_count;
    int rat; ///< RAT-Information of a non-terrestrial cell, -1: none
    // What paging needs of the cell.
    uint16_t bands[8]; ///< NR bands
    int band_count;
    uint8_t edrx; ///< the cell allows eDRX
} NgapNrCell;

/// One TAI of a 5G core tracking area.
typedef struct NgTai {
    uint8_t plmn[3]; ///< internal PLMN
    uint32_t tac;    ///< 24-bit TAC
} NgTai;

/// What an NGAP Paging asks of one cell (the identity is the 5G-S-TMSI).
typedef struct NgapPaging {
    uint32_t ue_identity_index; ///< UE_ID: 5G-TMSI mod 1024, or mod 16384
    uint16_t amf_set_ptr;       ///< AMF set identifier (10 bits) and AMF pointer (6 bits)
    uint32_t tmsi;              ///< 5G-TMSI
    int ue_category;            ///< paging UE category: 0, 1 or 2
    int cycle_exponent;         ///< log2 of the paging cycle in radio frames
    PagingEdrx edrx;            ///< cycle 0 when the cell does not apply eDRX
    uint8_t wus;                ///< use the wake-up signal
    uint8_t wus_assistance;     ///< paging probability value, 255: none
    uint8_t non_3gpp;           ///< paging originated in non-3GPP access
} NgapPaging;

/// One entry of the AMF region set.
typedef struct NgAmfRegion {
    uint8_t plmn[3];
    uint8_t region_id;
} NgAmfRegion;

/// The error record a handler fills before refusing a message (zeroed first;
/// a zero cause is radioNetwork / unspecified).
typedef struct NgapErrorReport {
    const uint64_t *amf_ue_id; ///< received value, or null
    const uint32_t *ran_ue_id; ///< received value, or null
    uint32_t cause_group;      ///< NGAP Cause choice: 0 radioNetwork, 1 transport, 2 nas, 3 protocol, 4 misc
    uint32_t cause_value;
    int32_t diag_present;
    int32_t procedure_code;
    int32_t triggering_message; ///< 0 initiating, 1 successful, 2 unsuccessful
    int32_t procedure_criticality; ///< 0 reject, 1 ignore
    int32_t ie_present;
    int32_t ie_criticality;
    int32_t ie_id;
    int32_t ie_type_of_error; ///< 0 not-understood, 1 missing
} NgapErrorReport;

/// NGAP Cause groups and the values this base station uses (TS 38.413 9.3.1.2).
enum {
    NGAP_CAUSE_RADIO_NETWORK = 0,
    NGAP_CAUSE_TRANSPORT = 1,
    NGAP_CAUSE_NAS = 2,
    NGAP_CAUSE_PROTOCOL = 3,
    NGAP_CAUSE_MISC = 4,
};
/// CauseRadioNetwork (ENUMERATED index; extension values follow the root).
enum {
    NGAP_RN_UNSPECIFIED = 0,
    NGAP_RN_SUCCESSFUL_HANDOVER = 2,
    NGAP_RN_RELEASE_DUE_TO_NGRAN_GENERATED_REASON = 3,
    NGAP_RN_HANDOVER_CANCELLED = 5,
    NGAP_RN_UNKNOWN_LOCAL_UE_NGAP_ID = 14,
    NGAP_RN_INCONSISTENT_REMOTE_UE_NGAP_ID = 15,
    NGAP_RN_USER_INACTIVITY = 20,
    NGAP_RN_RADIO_CONNECTION_WITH_UE_LOST = 21,
    NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE = 22,
    NGAP_RN_INVALID_QOS_COMBINATION = 23,
    NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE = 24,
    NGAP_RN_INTERACTION_WITH_OTHER_PROCEDURE = 25,
    NGAP_RN_UNKNOWN_PDU_SESSION_ID = 26,
    NGAP_RN_UNKOWN_QOS_FLOW_ID = 27, ///< the standard's spelling
    NGAP_RN_MULTIPLE_PDU_SESSION_ID_INSTANCES = 28,
    NGAP_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED = 30,
    NGAP_RN_NOT_SUPPORTED_5QI_VALUE = 34,
    NGAP_RN_UP_INTEGRITY_PROTECTION_NOT_POSSIBLE = 37,
    NGAP_RN_SLICE_NOT_SUPPORTED = 39,
    NGAP_RN_REDIRECTION = 41,
    NGAP_RN_UE_MAX_INTEGRITY_PROTECTED_DATA_RATE_REASON = 43,
    NGAP_RN_RELEASE_DUE_TO_PREEMPTION = 46,
    NGAP_RN_INSUFFICIENT_UE_CAPABILITIES = 51,
};
enum {
    NGAP_PROT_TRANSFER_SYNTAX_ERROR = 0,
    NGAP_PROT_ABSTRACT_SYNTAX_ERROR_REJECT = 1,
    NGAP_PROT_MESSAGE_NOT_COMPATIBLE = 3,
    NGAP_PROT_SEMANTIC_ERROR = 4,
    NGAP_TRANSPORT_RESOURCE_UNAVAILABLE = 0,
};

/// Hooks of the base station. Every callback is optional.
typedef struct NgapHostOps {
    /// Releases the RRC connection of every UE that @p node serves (with
    /// @p guami, only those registered with it) after forgetting its AMF UE
    /// NGAP ID (association lost, AMF Status Indication, NG Reset of all).
    void (*release_cn_ues)(void *opaque, CnNode *node, const NgGuami *guami);
    /// Releases one UE named by an NG Reset item: by RAN UE NGAP ID when
    /// @p ran_ue_id >= 0, else (or when not found) by AMF UE NGAP ID when
    /// @p amf_ue_id >= 0. @return 1 when a UE was found.
    int (*reset_ue)(void *opaque, CnNode *node, int64_t ran_ue_id, int64_t amf_ue_id);
    /// The AMF region set changed: @p prev is the set before the change
    /// (an XnAP NG-RAN Node Configuration Update for each set-up Xn peer).
    void (*amf_regions_changed)(void *opaque, const NgAmfRegion *prev, int prev_count);
    /// A UE-associated PDU from @p node, received on @p stream; the PDU is
    /// freed by the caller after the call. @return 1 when handled, 0 when the
    /// base station does not handle the procedure.
    int (*ue_pdu)(void *opaque, CnNode *node, const Ngap_NGAP_PDU *pdu, uint16_t stream);
    /// A mobility PDU (handover preparation and resource allocation, RAN
    /// status transfer, handover cancel outcome) from @p node; freed by the
    /// caller. @return 1 when handled, 0 otherwise
    int (*mobility_pdu)(void *opaque, CnNode *node, const Ngap_NGAP_PDU *pdu, uint16_t stream);
    /// A Paging for cell @p cell (index in NgapHost.cells).
    void (*page)(void *opaque, int cell, const NgapPaging *p);
    /// A Paging of the gNB association for NR cell @p cell (index in
    /// NgapHost.nr_cells): the 5G-S-TMSI, cycle_exponent (-1: the cell's
    /// default), the NR eDRX when the cell allows it and the non-3GPP origin
    /// of @p p (its UE_ID and LTE fields unused).
    void (*page_nr)(void *opaque, int cell, const NgapPaging *p);
    /// A warning for the LTE cells: @p kill 0 Write-Replace Warning Request,
    /// 1 PWS Cancel Request. @return bit c set for host cell c that started
    /// (or stopped) a warning.
    uint64_t (*warning)(void *opaque, int kill, const Ngap_NGAP_PDU *request);
    /// The same for the NR cells (requests of the gNB association): @return
    /// bit c set for NgapHost.nr_cells[c] that started (or stopped) a warning.
    /// Without it the gNB association leaves warning requests unanswered.
    uint64_t (*nr_warning)(void *opaque, int kill, const Ngap_NGAP_PDU *request);
    /// A Downlink Non UE Associated NRPPa Transport from @p node; freed by
    /// the caller.
    void (*nrppa)(void *opaque, CnNode *node, const Ngap_NGAP_PDU *pdu, uint16_t stream);
    /// An MBS broadcast session procedure of the gNB association @p node:
    /// @p op 0 setup, 1 modification, 2 release, 3 release of every session
    /// of @p node (association lost); the IEs as received, null when absent
    /// (the transfer decoded). @return -1 with @p cause {group, value} set,
    /// 0 done, 1 a setup that first freed a session of the same identity
    int (*mbs_broadcast)(void *opaque, CnNode *node, int op, const Ngap_MBS_SessionID *id,
                         const Ngap_S_NSSAI *snssai, const Ngap_MBS_ServiceArea *area,
                         const Ngap_MBSSessionSetupOrModRequestTransfer *transfer,
                         uint32_t cause[2]);
} NgapHostOps;

/// The base station as NGAP sees it.
typedef struct NgapHost {
    uint8_t plmn[3];         ///< the eNB's PLMN
    int enb_id_kind;         ///< 0 short macro, 1 macro, 2 long macro, 3 home
    uint32_t enb_id;         ///< the eNB identity (bits by kind: 18, 20, 21, 28)
    const char *enb_name;    ///< null: no RANNodeName
    const NgapCell *cells;   ///< LTE cells, then NB-IoT cells, connected to the 5G core
    int cell_count;
    int32_t default_paging_drx;    ///< PagingDRX of the LTE cells: 0 v32 .. 3 v256; -1: none (v32 sent)
    int32_t nb_default_paging_drx; ///< NB-IoT-DefaultPagingDRX index, -1: none
    NgAmfRegion regions[NGAP_MAX_AMF_REGIONS]; ///< the AMF region set
    int region_count;
    NgapHostOps ops;
    void *opaque;
    /* The gNB, announced on the gNB association. */
    uint8_t gnb_plmn[3];        ///< the gNB's PLMN
    uint64_t gnb_id;            ///< gNB identity
    int gnb_id_bits;            ///< its bits, 22..32; 0: no gNB identity
    const char *gnb_name;       ///< null: no RANNodeName
    const NgapNrCell *nr_cells; ///< stand-alone NR cells
    int nr_cell_count;
    int32_t nr_default_paging_drx; ///< PagingDRX of the NR cells: 0 v32 .. 3 v256; -1: none (v32
                                   ///< sent)
} NgapHost;

/// Installs the host record (kept by pointer) and the NGAP event handler of
/// every AMF association.
void enb_ngap_install(EnbNetwork *net, NgapHost *host);

/// The owner callback of an NG association's SctpEndpoint (both NG types).
void enb_ngap_event_cb(CnNode *node, SctpEvent *ev);
/// Decodes and dispatches one received PDU. @return 0, or -1 after an NG
/// Setup Failure (the association was closed and its retry armed).
int enb_recv_ngap_pdu(CnNode *node, const uint8_t *data, int len, uint16_t stream);
/// NG Setup Request (21) on stream 0.
void enb_send_ngap_ng_setup_request(CnNode *node);
/// Paging (24): one call of NgapHostOps.page per cell that serves a listed
/// tracking area (on the gNB association NgapHostOps.page_nr per NR cell
/// that also has a band the UE pages on); a malformed request is counted and
/// logged "ignored paging". Never answered.
void enb_recv_ngap_paging(CnNode *node, const Ngap_NGAP_PDU *pdu);
/// 1 when one of the cell's tracking-area entries has the TAC of a TAI of
/// @p tais whose PLMN is among the entry's.
int cell_serves_ng_tai_list(const NgapCell *cell, const NgTai *tais, int count);
/// The same for an NR cell's PLMN information entries.
int nr_cell_serves_ng_tai_list(const NgapNrCell *cell, const NgTai *tais, int count);

/// NR eDRX cycles in radio frames by NR-PagingeDRXInformation cycle index
/// (hfquarter .. hf1024: 256 x 2^index; 13 .. 15 give 256).
uint32_t nr_paging_edrx_cycle(int index);
/// The paging hyperframe and paging time window of an NR eDRX cycle above
/// 1024 frames (TS 38.304 7.4), @p e->cycle set: from the 13 most
/// significant bits of the CRC-32 of @p tmsi (5G-TMSI), window start and end
/// in the cycle (H-SFN x 1024 + SFN frames); @p ptw the paging time window
/// index (128-frame steps, 0 .. 31).
void nr_paging_edrx_window(PagingEdrx *e, uint32_t tmsi, int ptw);
/// NR eDRX of cycle index @p index: a cycle of 1024 frames or less as it
/// is; a longer one with its window when @p tmsi is given and @p ptw >= 0,
/// else no eDRX (cycle 0).
void paging_set_edrx(PagingEdrx *e, const uint32_t *tmsi, int index, int ptw);
/// Error Indication (9) on @p stream (limited to the outbound streams - 1).
void enb_send_ngap_error_indication(CnNode *node, uint16_t stream, const NgapErrorReport *r);

/// Reads AMF-UE-NGAP-ID (10) and RAN-UE-NGAP-ID (85). With @p r a missing
/// id records a missing-IE report (the later check wins) and each id found
/// is pointed to from the report (so @p amf and @p ran must outlive it).
/// @return 1 when both are present, else 0
int ngap_get_ue_ngap_ids(uint64_t *amf, uint32_t *ran, NgapErrorReport *r, const ApIeList *ies);
/// Presets the criticality diagnostics of @p r (zeroed first).
void ngap_report_init(NgapErrorReport *r, int code, int triggering, int criticality);
/// Records a missing mandatory IE: protocol / abstract-syntax-error-reject,
/// IE item {reject, @p ie_id, missing}.
void ngap_report_missing(NgapErrorReport *r, int ie_id);
/// The GUAMI of @p g. @return 0, or -1 for malformed bit strings
int ngap_get_guami(NgGuami *out, const Ngap_GUAMI *g);
/// Sets @p g from @p in. @return 0 or -1
int ngap_set_guami(Ngap_GUAMI *g, const NgGuami *in);
/// The S-NSSAI of @p s. @return 0, or -1 when malformed
int ngap_get_s_nssai(CnSnssai *out, const Ngap_S_NSSAI *s);
/// Sets @p s. @return 0 or -1
int ngap_set_s_nssai(Ngap_S_NSSAI *s, const CnSnssai *in);
/// ServedGUAMIList into the association's served list (replaced).
void ngap_get_served_guami_list(CnNode *node, const Ngap_ServedGUAMIList *l);
/// PLMNSupportList into the association's PLMN support list (replaced).
void ngap_get_plmn_support_list(CnNode *node, const Ngap_PLMNSupportList *l);
/// Frees the overload S-NSSAI entries and zeroes the overload state.
void ngap_clear_overload(CnNode *node);
/// Appends one cell's tracking-area entries to @p list (items of the same
/// TAC merged); @p rat RAT-Information value, or -1 for none.
/// @return 0, or -1 when out of memory
int ngap_add_supported_ta_items(Ngap_SupportedTAList *list, const NgTaEntry *tas, int count,
                                int rat);
/// Appends one BroadcastPLMNItem with its slices (and the NPN-Support
/// extension holding @p nid when given). @return 0 or -1
int ngap_add_broadcast_plmn_item(Ngap_BroadcastPLMNList *list, const uint64_t *nid,
                                 const CnSnssai *snssai, int snssai_count, const uint8_t plmn[3]);
/// Rebuilds the AMF region set of @p host from the served GUAMIs of every
/// set-up NG association; calls amf_regions_changed when it changed.
void enb_update_amf_regions(EnbNetwork *net);
/// Retry delay after an NG Setup Failure: at least the TimeToWait
/// (@p time_to_wait 0..5 for v1s .. v60s), else @p drawn.
int32_t ngap_setup_failure_delay(int32_t drawn, int time_to_wait);

/// Broadcast Session Setup (68), Modification (66) and Release (67)
/// Requests: answered on stream 0 through NgapHostOps.mbs_broadcast,
/// refused on an ng-eNB association.
void enb_recv_ngap_mbs_broadcast(CnNode *node, const Ngap_NGAP_PDU *pdu);
/// The association is gone: its broadcast sessions are released.
void enb_ngap_mbs_release_all(CnNode *node);

/// The log line of an NG association (NGAP layer).
void ng_log(CnNode *node, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
/// A stream given back for an answer, limited to the outbound streams - 1.
uint16_t ngap_answer_stream(CnNode *node, uint16_t stream);
/// Sends and frees @p pdu (null ignored).
void ngap_send_free(CnNode *node, Ngap_NGAP_PDU *pdu, uint16_t stream);

#ifdef __cplusplus
}
#endif
