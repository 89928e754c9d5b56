/// Records that hang off a UE context: the E-RABs of an EPC UE with their
/// bit rates, the UE's GBR resource needs, the four RRC transaction slots,
/// the deferred DL-DCCH queue; the cell's table of dedicated random-access
/// preambles; the DRB configuration builder and the bearer-set parameters of
/// a UE.
///
/// Threading: main thread only, no lock.
#pragma once

#include "common/asn1.h"
#include "l2/rb.h"
#include "libcutils/hash_map.h"
#include "libcutils/list.h"
#include "network/gtpu.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct LteUeCtx LteUeCtx;
typedef struct NbUeCtx NbUeCtx;
typedef struct EnbCtx EnbCtx;
typedef struct LteCell LteCell;
typedef struct LteDrbConfig LteDrbConfig;
typedef struct LteRrc_DRB_ToAddMod LteRrc_DRB_ToAddMod;
typedef struct NrRrc_PDCP_Config NrRrc_PDCP_Config;

/// Kinds of the records of a UE's E-RAB list.
enum {
    CN_BEARER_MME = 0, ///< Erab of an EPC UE
    CN_BEARER_AMF = 1, ///< PDU session of a 5GC UE
};

/// Procedure marks of an E-RAB (proc_state).
enum {
    ERAB_STATE_IDLE = 0,      ///< established, untouched by the running procedure
    ERAB_STATE_SETUP = 1,     ///< admitted by the running setup, or released by the running release
    ERAB_STATE_RELEASE = 2,   ///< and above: not to be touched by a new procedure
    ERAB_STATE_FAILED = 2,    ///< failed, cause in release_cause
    ERAB_STATE_DUPLICATE = 3, ///< named again by a setup request while established
    ERAB_STATE_UNKNOWN = 4,   ///< placeholder of an unknown id of a release command
    ERAB_STATE_PREEMPTED = 5, ///< to be released with the listed bearers (pre-emption)
    ERAB_STATE_RELEASED = 6,  ///< released by the base station (resources lost)
};

/// Bearer types (S1AP BearerType, Ethernet-Type); equal to the GTP-U payload kinds.
enum {
    ERAB_BEARER_IP = 0,
    ERAB_BEARER_NON_IP = 1,
    ERAB_BEARER_ETHERNET = 2,
};

/// One E-RAB of an EPC UE; zero-filled, owned by the UE's E-RAB list.
typedef struct Erab {
    ListHead link;             ///< position in the UE's E-RAB list
    int32_t type;              ///< CN_BEARER_MME
    UECommon *owner;           ///< the UE; null while not attached
    LteHashEntry key_node;     ///< entry of the base station's E-RAB map, when set
    void *tunnel[3];           ///< GTP-U tunnels
    void *buf;                 ///< stored buffer (tvk_malloc), freed with the E-RAB
    uint8_t erab_id;           ///< E-RAB identity
    uint8_t counted;           ///< its GBR rates are counted in the UE's totals
    uint8_t arp_priority;      ///< ARP priority level
    uint8_t preempt_cap;       ///< pre-emption capability
    uint8_t preempt_vuln;      ///< pre-emption vulnerability
    uint8_t gbr;               ///< GBR bearer
    int64_t ul_gbr;            ///< bit/s
    int64_t dl_gbr;            ///< bit/s
    int32_t proc_state;        ///< ERAB_STATE_*
    int32_t release_cause;     ///< cause of a release started locally, or of a failure (mark 2)
    /* QoS and transport given by the core network. */
    uint64_t dl_mbr;           ///< E-RAB maximum bit rate DL, bit/s
    uint64_t ul_mbr;           ///< E-RAB maximum bit rate UL, bit/s
    uint8_t bearer_type;       ///< ERAB_BEARER_*
    uint8_t sec_ind_present;   ///< a SecurityIndication was given
    uint8_t sec_ind;           ///< its integrityProtectionIndication: 0 required, 1 preferred, 2 not-needed
    uint8_t up_integrity;      ///< user-plane integrity protection on
    uint8_t voice;             ///< its QCI carries voice
    uint8_t ims_dedicated;     ///< set up from a template marked ims_dedicated_bearer
    uint8_t qci_counted;       ///< counted in the base station's per-QCI E-RAB counters
    GtpEndpoint s1u_peer;      ///< uplink S1-U endpoint of the core network (key of the E-RAB map)
    uint8_t *nas_pdu;          ///< NAS PDU to deliver with the reconfiguration (tvk_malloc), or null
    int32_t nas_pdu_len;       ///< its bytes
    uint8_t qci;               ///< 0 when not set
    Rb *drb;                   ///< primary DRB
    Rb *secondary_drb[2];      ///< split or secondary-cell-group DRBs
    const ASN1Type *asn1_type; ///< descriptor of asn1_value
    void *asn1_value;          ///< E-RAB level ASN.1 value, or null
    /* User plane: what its tunnels send and the handover data forwarding. */
    uint8_t payload_kind; ///< GTP_U_PAYLOAD_* of its tunnels
    uint8_t fw_active;    ///< downlink data forwarding to a handover target is on
    int16_t tos;          ///< TOS of its G-PDUs (DSCP x 4)
    GtpEndpoint fw_dl_ep; ///< the target's downlink forwarding endpoint
    GtpEndpoint fw_ul_ep; ///< the target's uplink forwarding endpoint
    uint8_t fw_dl_avail;  ///< the target offered fw_dl_ep
    uint8_t fw_ul_avail;  ///< the target offered fw_ul_ep
    uint8_t ho_released;  ///< not admitted by the handover target
} Erab;

/// RRC procedure kinds of a transaction slot (2 to 15; 0 free).
enum {
    UE_RRC_TRANS_FREE = 0,
    UE_RRC_TRANS_RECONF = 4, ///< RRC connection reconfiguration
    UE_RRC_TRANS_KIND_MAX = 15,
    UE_RRC_TRANS_COUNT = 4,
};

/// A pending configuration of a transaction: an ASN.1 value with its type.
typedef struct UeRrcPendingCfg {
    const ASN1Type *type; ///< descriptor (LTE or NR)
    void *value;          ///< owned value, or null
} UeRrcPendingCfg;

/// One entry of a reconfiguration's DRB reference list (32 bytes).
typedef struct UeRrcDrbRef {
    Rb *rb[2]; ///< up to two bearers, null when unused
    uint8_t pad[32 - 2 * sizeof(Rb *)];
} UeRrcDrbRef;

/// One DRB cell-group change of a reconfiguration (move between the MCG
/// and the SCG), applied when the reconfiguration completes.
typedef struct RrcDrbCgChange {
    uint8_t kind;           ///< 0 move, 1 add an SCG leg (split), 2 NR bearer becomes the main one
    uint8_t erab_id;        ///< E-RAB identity
    int32_t ul_threshold;   ///< UL data-split threshold, bytes; -1 none
    float dl_ratio;         ///< secondary-path DL ratio; -1 none
    Rb *new_rb;             ///< new MCG bearer, or null
    Rb *new_scg_rb;         ///< new SCG bearer, or null
    int32_t old_lcid;       ///< LTE logical channel to restore, 0 none

    /* NR master (nr_mrdc). (block: scg) */
    uint16_t cn_bearer_id; ///< the QoS flow: (PDU session id << 8) | QFI
} RrcDrbCgChange;

/// What a reconfiguration changes, recorded for its completion; cleared
/// when a build starts.
typedef struct RrcReconfOptions {
    uint32_t manual_flags;     ///< reason 8: copy of the UE's pending manual-change flags
    uint8_t tm_changed;        ///< the transmission mode is set in this message
    uint8_t tm;                ///< the new transmission mode
    uint8_t csi_rs_changed;    ///< the CSI-RS configuration is set in this message
    uint8_t csi_rs_cell;       ///< the cell has CSI-RS resources
    uint8_t dl_qam_level;      ///< DL modulation level set here: 0 64QAM, 1 256QAM, 2 1024QAM
    uint8_t dl_qam_changed;    ///< dl_qam_level is valid
    uint8_t an_cqi[2];         ///< simultaneous ACK/NACK and CQI marks
    uint8_t ap_cqi[2];         ///< aperiodic CQI marks
    uint8_t phr_changed;       ///< the PHR configuration changed
    uint8_t scell_changed;     ///< SCells were added or released (reason 10)
    int32_t sps_setup;         ///< SPS_OPT_* to set up
    int32_t sps_release;       ///< SPS_OPT_* to release
    uint32_t ce_options;       ///< coverage-enhancement options (CE_OPT_*)
    uint8_t ce_changed;        ///< ce_options is valid
    uint8_t rai_activated;     ///< rai-Activation-r14 sent
    uint8_t nr_meas_pending;   ///< an NR measurement configuration is pending
    uint8_t nr_config_sent;    ///< nr-Config-r15 setup sent
    uint8_t nr_release;        ///< the SCG is released
    uint8_t nr_scell_change;   ///< NR SCells change
    int8_t pending_cqi[8];     ///< reason 4: pending CQI value by ServCellIndex, -1 none
    int32_t drb_cg_change_count;     ///< entries of drb_cg_changes
    RrcDrbCgChange *drb_cg_changes; ///< owned (tvk_malloc)
} RrcReconfOptions;

/// One RRC transaction slot (index = rrc-TransactionIdentifier).
typedef struct UeRrcTransaction {
    int32_t kind;             ///< 0 free, else the procedure kind
    uint8_t id;               ///< 0 to 3, fixed at UE allocation
    int32_t reason;           ///< kind 4: reconfiguration reason
    UeRrcPendingCfg pending;  ///< pending configuration (LTE or NR by UE type)
    UeRrcPendingCfg pending2; ///< second pending configuration
    uint8_t pending2_nr;      ///< pending2 is an NR configuration
    UeRrcDrbRef *drb_refs;    ///< kind 4: owned array (tvk_malloc)
    int32_t drb_ref_count;    ///< entries of drb_refs
    int64_t start_time;       ///< ms, monotonic clock, when the slot was taken
    RrcReconfOptions options; ///< kind 4: what the reconfiguration changes
} UeRrcTransaction;

/// A deferred DL-DCCH message.
typedef struct UeDlDcchMsg {
    ListHead link;
    uint8_t *data; ///< owned copy of the encoded message
    int32_t len;   ///< bytes
    uint32_t flag; ///< send flag passed to the sender
} UeDlDcchMsg;

/// Sends an encoded DL-DCCH message of a UE at once.
/// @return 0, or negative when the message could not be sent
typedef int UeDlDcchSendFn(UECommon *ue, const uint8_t *data, int len, uint32_t flag);

/// Dedicated random-access preambles of a cell (or of an NB-IoT coverage
/// level, whose holders are NB-IoT UEs).
typedef struct RaPreambleTable {
    uint8_t count; ///< dedicated preambles (0: empty table)
    uint8_t first; ///< first dedicated preamble
    union {
        LteUeCtx *ue[64];   ///< holder of first + i, or null
        NbUeCtx *nb_ue[64]; ///< the same, in an NB-IoT coverage level's table
        struct NrUeCtx *nr_ue[64]; ///< the same, in an NR cell's table
    };
} RaPreambleTable;

/// Per-QCI DRB statistics of a cell.
typedef struct DrbQciStats {
    int64_t bytes; ///< event kind 0: total bytes
    int64_t count; ///< event kind 0: events
    struct {
        int64_t bytes;
        int64_t value;
        int64_t count;
    } group[2]; ///< event kinds 1 and 2
} DrbQciStats;

/// One statistics event of a DRB.
typedef struct DrbStatsEvent {
    int32_t kind; ///< 0, 1 or 2
    int64_t bytes;
    int64_t value;
} DrbStatsEvent;

/* ---- E-RABs ---- */

/// A zero-filled Erab of kind CN_BEARER_MME with identity @p erab_id,
/// appended to @p list. @return the record, or null when out of memory
Erab *new_cn_bearer_mme(int erab_id, ListHead *list);
/// An E-RAB of an EPC UE, counted in the UE and its cell.
/// @return the record, or null when out of memory
Erab *enb_erab_alloc(UECommon *ue, int erab_id);
/// Frees an E-RAB: its GBR share, its GTP-U tunnels, its E-RAB map entry,
/// its QCI count (its DRBs are released by the caller). @p ue may be null.
void enb_erab_free(UECommon *ue, Erab *erab);
/// The first EPC E-RAB of the UE with @p erab_id, or null.
Erab *ue_find_erab_by_id(UECommon *ue, int erab_id);
/// Releases both secondary DRBs of the E-RAB and clears them.
void erab_release_secondary_drbs(Erab *erab);
/// Frees every DRB of the E-RAB: the secondary ones, and its own when it
/// belongs to @p ue's bearer set (whose DRB mask then follows); the E-RAB
/// keeps no DRB.
void erab_free_drbs(UECommon *ue, Erab *erab);
/// 0 when the UE's primary cell accepts bearers of @p qci (its option
/// unsupported_qci_fallback, or an LTE cell's DRB template of the QCI;
/// UEs of other kinds: 0), else -1.
int cell_find_qci_config(UECommon *ue, int qci);

/// Recomputes the UE's UL GBR resource need from its UL efficiency and
/// gbr_ul_bitrate; the cell's UL total follows while the UE is connected.
void ue_update_ul_gbr_load(UECommon *ue);
/// Resource elements per second of @p bitrate at @p bits_per_re: the
/// 12-bit fixed-point reciprocal of the efficiency times the rate, rounded.
int32_t gbr_need(float bits_per_re, int64_t bitrate);
/// The DL twin of ue_update_ul_gbr_load().
void ue_update_dl_gbr_load(UECommon *ue);

/* ---- RRC transactions ---- */

/// The first free slot (identifier order) gets @p kind and the current time.
/// @return the slot, or null when all four are busy
UeRrcTransaction *ue_rrc_transaction_alloc(UECommon *ue, int kind);
/// The slot of @p id when id <= 3 and its kind is @p kind, else null.
UeRrcTransaction *ue_rrc_transaction_get(UECommon *ue, int kind, int id);
/// The first reconfiguration slot with @p reason, or null.
UeRrcTransaction *ue_find_rrc_reconf_transaction(UECommon *ue, int reason);
/// Frees what the slot holds; its kind is left for the caller to clear.
void ue_rrc_transaction_free(UECommon *ue, UeRrcTransaction *t);

/* ---- Deferred DL-DCCH ---- */

/// Installs the sender used for immediate DL-DCCH messages (the RRC's).
void ue_set_dl_dcch_sender(UeDlDcchSendFn *fn);
/// Starts deferring the UE's DL-DCCH messages (no effect when already).
/// @return 0, or -1 when out of memory
int ue_defer_dl_dcch(UECommon *ue);
/// Sends a message at once, or queues a copy while deferral is on.
/// @return 0, or negative when it could neither be sent nor queued
int ue_queue_dl_dcch(UECommon *ue, const uint8_t *data, int len, uint32_t flag);
/// Sends (when @p send) or drops every queued message in order, then returns
/// the UE to immediate sending.
void ue_flush_dl_dcch_queue(UECommon *ue, bool send);

/* ---- Dedicated preambles ---- */

void ra_preamble_table_init(RaPreambleTable *t, int count, int first);
/// @return the preamble bound to the UE, or 0 when the table is empty or full
int ra_preamble_alloc(LteUeCtx *ue, RaPreambleTable *t);
/// The holder of @p preamble (possibly null); *slot is its index, -1 when
/// the preamble is not dedicated (null returned).
LteUeCtx *ra_preamble_find_ue(RaPreambleTable *t, int preamble, int *slot);
void ra_preamble_free(LteUeCtx *ue, RaPreambleTable *t);
/// Binds a free dedicated preamble of an NR cell's table @p t to @p ue
/// (NrUeCtx::ra_cf_preamble); a UE keeps the one it already holds there.
/// @return the preamble, or 0 when the table is empty or full
int nr_ra_preamble_alloc(struct NrUeCtx *ue, RaPreambleTable *t);
/// The NR holder of @p preamble in an NR cell's table (possibly null);
/// *slot is its index, -1 when the preamble is not dedicated (null returned).
struct NrUeCtx *nr_ra_preamble_find_ue(RaPreambleTable *t, int preamble, int *slot);
/// Gives the NR UE's dedicated preamble back to @p t (NrUeCtx::ra_cf_preamble).
void nr_ra_preamble_free(struct NrUeCtx *ue, RaPreambleTable *t);

/* ---- Bearers ---- */

/// Fills the LTE DRB-ToAddMod of a new DRB (PDCP, RLC, logical channel
/// identity and configuration) from the cell's template of @p qci, or of
/// QCI 9 when the QCI has none (no template at all stops the program),
/// keeping only what the UE's capabilities (UeEutraCaps) allow.
/// @param[in] n_tmpl, tmpl the cell's DRB templates
/// @param[out] drb the entry, zero-filled first
/// @param[in] lcid logical channel identity (above 9: sent as 10, above 31
///            also as logicalChannelIdentity-r15)
/// @param[in] value the EPS bearer identity
/// @param[in] drb_id the DRB identity
/// @param[in] ue the UE (its capabilities)
/// @param[out] nr_pdcp NR PDCP configuration of an EN-DC bearer, or null
/// @param[in] erab the E-RAB, or null (an NR or test DRB)
/// @return the template used
const LteDrbConfig *drb_init(int n_tmpl, const LteDrbConfig *tmpl, LteRrc_DRB_ToAddMod *drb,
                             int lcid, int value, int drb_id, int qci, const UECommon *ue,
                             NrRrc_PDCP_Config *nr_pdcp, const Erab *erab);
/// Statistics up-call of a DRB on its per-QCI record.
void drb_stats_cb(DrbQciStats *s, const DrbStatsEvent *ev);
/// Bearer-set parameters of a UE.
void ue_rbs_params_init(RbsInit *p, EnbCtx *enb, UECommon *ue);

/* ---- UE helpers ---- */

/// Stops scheduling the UE, through a PDCCH order when the cell uses them.
void ue_request_stop(LteUeCtx *ue);
#ifdef __cplusplus
}
#endif
