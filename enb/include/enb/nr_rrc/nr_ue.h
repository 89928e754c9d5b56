/// NR UE contexts: the record the gNB keeps for every NR UE of a cell, from
/// the random-access preamble that creates it to its release, with its
/// serving cells (PCell first), their HARQ processes, bandwidth-part and
/// uplink-carrier states, and the per-cell scheduled elements.
///
/// An NrUeCtx starts with the UECommon head shared by every UE kind, so a
/// UECommon pointer of type UE_TYPE_NR is an NrUeCtx pointer. A cell owns
/// its UEs; a UE owns its serving cells.
///
/// Main thread only.
#pragma once

#include "common/timer.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrDlBwp NrDlBwp;
typedef struct NrUlBwp NrUlBwp;
typedef struct NrHarqBuf NrHarqBuf;
typedef struct NrUeCtx NrUeCtx;
typedef struct NrUeServCell NrUeServCell;
typedef struct NrUeUlCarrier NrUeUlCarrier;
typedef struct NrUeUlBwp NrUeUlBwp;
typedef struct RateAvg RateAvg;
typedef struct Rbs Rbs;

enum {
    NR_UE_SERV_CELL_MAX = 16,  ///< PCell and 15 SCells
    NR_RNTI_MIN = 0x4601,      ///< first C-RNTI of a cell
    NR_RNTI_MIN_MSGA = 0x8C01, ///< first C-RNTI of a cell with msgA PUSCH
    NR_RNTI_MAX = 0xFFF2,      ///< last C-RNTI
    LAST_RA_RNTI_NR = 17920,   ///< RA-RNTIs are below; MSGB-RNTI = RA-RNTI + 17920
    NR_UE_MAX_DL_HARQ = 32,
    NR_UE_MAX_UL_HARQ = 32,
    NR_UE_MAX_DL_BWP = 5, ///< the initial BWP and 4 dedicated ones
    NR_UE_MAX_UL_BWP = 5,
    NR_UE_MAX_SS = 10,          ///< search spaces of a BWP
    NR_UE_AN_RING = 64,         ///< ACK/NACK slot index ring of a terrestrial cell
    NR_UE_CAP_MAX_PRB = 275,    ///< capability limits at creation
    NR_UE_SERV_CELL_IDX = 32,   ///< ServCellIndex values 0..31
    NR_PHR_ABSENT = 0x7fffffff, ///< a PH or P-CMAX field that the report does not carry
};

/// HARQ process states are those of the LTE processes: UL_DT_NONE,
/// UL_DT_WAIT_RX, UL_DT_WAIT_RETX (3, retransmission pending) and
/// UL_DT_HARQ_MODE_B (lte_mac/ul_harq.h); DL_DT_FREE, DL_DT_WAIT_TX,
/// DL_DT_WAIT_ACK and DL_DT_WAIT_RETX (lte_mac/dl_harq.h).

/// Two-step random-access states (NrUeCtx::two_steps_rach_state).
enum {
    NR_TWO_STEPS_RACH_NONE = 0,
    NR_TWO_STEPS_RACH_MSGA = 1,
    NR_TWO_STEPS_RACH_MSGA_OK = 2,
    NR_TWO_STEPS_RACH_MSGA_FAILED = 3,
};

/// MR-DC roles (NrUeCtx::mrdc_type).
enum {
    MRDC_TYPE_NONE = 0,
    MRDC_TYPE_MCG = 1, ///< this UE owns a secondary-cell-group partner
    MRDC_TYPE_SCG = 2, ///< this UE is the secondary-cell-group part of its partner
};

/// Reduced-capability kinds signalled during random access.
enum {
    NR_RA_REDCAP_NONE = 0,
    NR_RA_REDCAP = 1,
    NR_RA_EREDCAP = 2,
};

/// The PRB ranges of a PUSCH.
typedef struct NrUeRbRanges {
    struct NrRbRange *ranges; ///< owned
    uint16_t n_ranges;
    uint16_t n_prb;
} NrUeRbRanges;

/// One DL HARQ process of a serving cell.
typedef struct NrDlDataTransfer {
    uint32_t state;    ///< DL_DT_*
    uint8_t harq_id;   ///< index of the process, sent in the DCI
    int32_t wait_slot; ///< slot of the PDSCH
    int32_t last_tx_slot;
    uint8_t reuse_guard;
    uint8_t *ant_buf; ///< 64 bytes per DL antenna port of the cell (owned)
    struct {
        int32_t tb_len;
        uint8_t mod; ///< Qm / 2
        uint8_t mcs;
        int16_t code_rate; ///< x 2048
        uint8_t ndi;
        uint8_t rv_idx;
        int32_t n_retx;
        uint8_t *tb; ///< tb_len + 3 bytes (owned)
    } cw[2];
    uint8_t n_cw;
    uint8_t n_layer;

    /* The scheduled PDSCH (nr_dl_schedule_ue(), nr_prepare_pdsch()). The TB
       buffers cw[].tb are reference-counted blocks (tvk_ref_alloc(), data
       at tvk_ref_data()). (block: nrdl) */
    struct NrDlDataTransfer *tx_next; ///< next on the cell's list of its PDSCH slot
    NrUeServCell *sc;                 ///< owning serving cell
    NrUeRbRanges rb_alloc;            ///< PRB ranges in carrier RBs (owned while scheduled)
    uint8_t ra_type;                  ///< 0 RBGs, 1 contiguous
    uint32_t rbg_bitmap;              ///< type 0: RBG 0 most significant of rbg_count bits
    uint16_t rb_start;                ///< type 1: first RB from the BWP start
    uint16_t n_rb;
    uint8_t vrb_interleaved;
    uint8_t mapping_type_b;
    uint8_t start_symb;
    uint8_t n_symb;
    uint8_t tdra_idx;
    uint8_t n_rep; ///< slots of the aggregation, 1 none
    uint8_t cur_rep;
    uint8_t k0;
    uint8_t k1;
    uint8_t harq_timing_idx; ///< position of k1 in the cell's k1 set
    int64_t an_slot;         ///< UL slot of the HARQ-ACK (PUCCH cell numerology)
    int16_t pucch_rsc;
    uint8_t pri;
    uint8_t no_harq_ack;  ///< expects no HARQ-ACK: freed once sent
    uint8_t mcs_table;    ///< NR_MCS_TABLE_* of the transmission
    uint8_t bg2[2];       ///< per codeword: LDPC base graph 2
    uint8_t retx_mark[2]; ///< per codeword: the retransmission signals the reserved MCS
    uint8_t dci_format;   ///< NR_DCI_FMT_1_0 or NR_DCI_FMT_1_1
    uint8_t bwp_index;    ///< the UE DL BWP state of the PDSCH
    uint8_t dmrs_type;
    uint8_t dmrs_add_pos;
    uint8_t dmrs_len;
    uint8_t dmrs_cdm_groups;
    int32_t dmrs_scid; ///< -1 physical cell id
    uint8_t dmrs_ports[8];
    int16_t ant_port_value; ///< DCI 1_1 antenna-ports field
    uint8_t ptrs_present;
    uint8_t ptrs_l;
    uint8_t ptrs_k;
    uint8_t scell_ad_sent; ///< the TB carries an SCell activation command

    /* HARQ-ACK feedback of the process (nr_ue_apply_dl_harq_ack()): cw[k].n_retx
       counts the retransmissions so far (0 for the first transmission), and
       each transmission sets these per transport block. (block: nrpucch) */
    uint8_t swap_tb; ///< the first HARQ-ACK bit of the process is the second block's
    struct {
        uint8_t ce_repeat;     ///< carries a MAC CE to resend when the block is given up
        uint8_t scell_ce;      ///< carries the SCell Activation/Deactivation MAC CE ...
        uint32_t scell_ce_bmp; ///< ... with this bitmap
        uint8_t koffset_ce;    ///< carries the Differential Koffset MAC CE
        uint8_t no_sim_loss;   ///< never lost by the simulated HARQ-ACK loss
    } ack_info[2];
} NrDlDataTransfer;

/// One UL HARQ process of a serving cell.
typedef struct NrUlDataTransfer {
    uint32_t state;  ///< UL_DT_*
    int32_t rx_slot; ///< UL slot of the (first) PUSCH, modulo the cell's UL slot cycle
    NrUeRbRanges rb_alloc;
    uint8_t mapping_type; ///< PUSCH mapping type (low 4 bits of the TDRA entry)
    uint8_t start_symb;
    uint8_t n_symb;
    int16_t second_hop_start; ///< first PRB of the second hop, 0 without intra-slot hopping
    uint8_t dmrs_type;
    uint8_t dmrs_max_len;
    uint8_t dmrs_add_pos;
    uint8_t dmrs_cdm_groups; ///< CDM groups without data
    int16_t dmrs_id0;        ///< N_ID0 (PCI when absent)
    int16_t dmrs_id1;
    int16_t dmrs_id_tp; ///< DMRS identity with transform precoding
    uint8_t pi2bpsk_dmrs;
    uint8_t seq_hopping;
    uint8_t n_scid;
    int16_t data_scrambling_id;
    uint8_t tf_precoding;
    uint8_t n_layer;
    uint8_t dmrs_ports[8];
    uint8_t ptrs_present;
    uint8_t ap_csi_trigger; ///< 255 none
    float csi_estimate;
    uint8_t beta_offset_set;
    uint8_t n_rep; ///< 1: no repetition
    uint8_t n_rep_for_decode;
    uint8_t cur_rep;
    uint8_t ulsch_absent;
    int32_t first_slot;
    int32_t tb_len; ///< bytes
    uint8_t ndi;
    uint8_t mod; ///< order / 2
    uint8_t rv;
    uint8_t ldpc_bg2; ///< 1: base graph 2
    uint8_t new_data;
    uint8_t mcs;
    uint16_t code_rate; ///< x 2048
    int32_t n_tx;
    int64_t expected_time; ///< engine slot count at which the PUSCH arrives
    NrUeUlBwp *serv_ul;    ///< the UL BWP state the PUSCH is on
    NrHarqBuf *harq_buf;   ///< soft buffer (owned)
    uint8_t msg3;          ///< 1: the process carries msg3

    /* Outcome of its PUSCHs (nr_demod_handle_pusch_decoded()). */
    uint8_t retx_disabled; ///< a failed PUSCH frees the process: no retransmission
    uint8_t low_snr;       ///< the last failure was below the BWP's DTX SNR threshold

    /* Aperiodic CSI request (nr_handle_csi()). (block: nrcsi) */
    /// NrUeApCsiTrigger::stamp of the trigger state ap_csi_trigger when the
    /// grant requested it: a report list changed since then is not decoded.
    uint32_t ap_csi_stamp;
} NrUlDataTransfer;

/// A reference to a UL HARQ process held by a record of another part (a
/// PUSCH reception, for one), embedded in that record and linked into the
/// serving cell's ul_harq_refs: when the serving cell's processes are
/// released, the link is taken out and dt cleared.
typedef struct NrUlHarqRef {
    ListHead link;
    NrUlDataTransfer *dt;
} NrUlHarqRef;

/* (block: nrulcfg) Aperiodic CSI trigger states of a UE. */

typedef struct NrUeCsiReport NrUeCsiReport;

enum {
    NR_UE_CSI_REPORT_MAX = 48,     ///< CSI reports of a UE (report ids 0..47)
    NR_UE_AP_CSI_TRIGGER_RSC = 16, ///< reports one aperiodic trigger state can carry
    /* States of an aperiodic trigger state (NrUeApCsiTrigger::state). */
    NR_UE_CSI_APERIODIC_IDLE = 0,
    NR_UE_CSI_APERIODIC_TRIGGER = 1, ///< due: the next UL grant requests it
    NR_UE_CSI_APERIODIC_REQUEST = 2, ///< requested by a UL grant, its PUSCH not received yet
};

/// One aperiodic CSI trigger state of a UE (array ap_csi_triggers of the
/// PCell): the reports a CSI request with value index + 1 asks for.
typedef struct NrUeApCsiTrigger {
    int32_t index;    ///< position in ap_csi_triggers; the DCI's CSI request is index + 1
    NrUeServCell *sc; ///< owning serving cell (the PCell)
    NrUeCsiReport *reports[NR_UE_AP_CSI_TRIGGER_RSC]; ///< associated reports
    int32_t associated_reports_count;
    uint8_t pending; ///< 0 none
    uint8_t state;   ///< NR_UE_CSI_APERIODIC_*
    uint32_t stamp;  ///< configuration version, bumped when its report list changes
    float csi_estimate;
    Timer timer; ///< on the cell's timer wheel; its expiry makes the state due
} NrUeApCsiTrigger;

/* Periodic CSI reports and SRS resources of a UE. (block: nrperiodic) */

typedef struct NrCsiReport NrCsiReport;
typedef struct NrUePucchRsc NrUePucchRsc;

/// One CSI report of a UE, linked in the PCell's csi_reports in creation
/// order. A periodic report gets its PUCCH resource when the UE's periodic
/// resources are placed (nr_ue_allocate_single_periodic_csi()).
typedef struct NrUeCsiReport {
    ListHead link;          ///< in NrUeServCell::csi_reports of the PCell
    const NrCsiReport *crc; ///< the cell's report configuration
    NrUeServCell *sc;       ///< serving cell whose CSI is reported
    uint8_t cqi_table;
    uint8_t id;           ///< 0..47, unique per UE (bit of csi_report_ids)
    NrUePucchRsc *rsc;    ///< PUCCH resource of a periodic report, null until placed
    int32_t ul_bwp_index; ///< UL BWP (index in the cell's list) of rsc, -1 none
    uint8_t enabled;      ///< the periodic report is active
} NrUeCsiReport;

/// One SRS resource of a UE UL BWP.
typedef struct NrUeSrsResource {
    int8_t cell_rsc;   ///< explicit: index of the cell's resource; automatic: set-local number
    uint8_t set_index; ///< the cell's set (explicit list or automatic set) it comes from
    uint8_t ports;     ///< 0: 1 port, 1: 2 ports, 2: 4 ports
    uint8_t pos_in_set;
    uint8_t port_group; ///< antenna switching: 1 or 2 alternating, else 0
    uint8_t port_kind;  ///< antenna switching: 2, or 3; else 1
    uint8_t comb_offset;
    uint16_t freq_pos;
    uint8_t start_symb; ///< counted from the slot end, as the cell's positions
    uint8_t cyclic_shift;
    int32_t srs_bitmap_index; ///< entry taken in the cell's SRS occupancy, -1 not placed
    uint16_t slot_offset;     ///< within the SRS period
} NrUeSrsResource;

enum {
    NR_UE_SRS_SET_MAX_RSC = 16,
};

/// One SRS resource set of a UE UL BWP.
typedef struct NrUeSrsResourceSet {
    int8_t set_id;    ///< SRS-ResourceSetId
    uint8_t cell_set; ///< index of the cell's set
    uint8_t n_rsc;
    uint8_t rsc[NR_UE_SRS_SET_MAX_RSC]; ///< indexes into the UE's resource array
    uint8_t usage;                      ///< NR_SRS_USAGE_*
    uint8_t res_type;                   ///< NR_SRS_APERIODIC ..
    uint8_t enabled;                    ///< periodic set active
    uint8_t ap_trigger;                 ///< aperiodicSRS-ResourceTrigger
    uint8_t slot_offset;                ///< aperiodic set
    Timer trigger_timer;                ///< aperiodic set

    /* Aperiodic trigger (nr_ue_aperiodic_srs_request()). (block: nrsrs) */
    uint8_t ap_state;       ///< NR_SRS_AP_* (nr_mac/nr_ul_alloc.h)
    int32_t ap_slot;        ///< UL slot the triggered set is sent in (state NR_SRS_AP_TRIGGERED)
    int32_t ap_auto_period; ///< slots of the automatic trigger, 0 none
} NrUeSrsResourceSet;

/* (block: nrpucch) Logical-channel groups of a UE's UL buffer status. */

/// One logical-channel group of a UE as the BSR handling keeps it: the
/// bytes last reported and those held back by the group's bit-rate limiter
/// (a token bucket in bytes, refilled every ms).
typedef struct NrUeLcg {
    uint8_t limiter_present;
    uint8_t limiter_enabled;
    int64_t bucket_time;   ///< ms of the last refill
    int64_t tokens;        ///< bytes, negative once overspent
    int64_t tokens_cap;    ///< bytes
    int64_t rate_per_ms;   ///< bytes
    int32_t max_elapsed;   ///< ms counted at most per refill
    int32_t blocked_bytes; ///< reported but held back by the limiter
    int32_t granted_bytes; ///< granted since the last report
} NrUeLcg;

/// The UE's view of one DL BWP of a cell.
typedef struct NrUeDlBwp {
    const NrDlBwp *dl_bwp; ///< the cell's BWP
    uint8_t index;         ///< position in NrUeServCell::dl_bwps
    uint16_t ss_offset[NR_UE_MAX_SS];
    uint8_t mcs_table;

    /* DL BWP variant and HARQ-ACK bundling (nr_ue_get_dl_bwp_variant(),
       nr_build_physical_cell_group_config()). (block: svc102) */
    uint16_t variant_slot_offset; ///< slots added to the cell's slot before its variant table
    /// The UE bundles the HARQ-ACK bits of the two transport blocks of a
    /// PDSCH on this BWP (harq-ACK-SpatialBundlingPUCCH/PUSCH); 0 until the
    /// HARQ-ACK decoding takes one bit per such PDSCH.
    uint8_t harq_ack_bundling;
} NrUeDlBwp;

/// The UE's view of one UL BWP of a cell.
struct NrUeUlBwp {
    const NrUlBwp *ul_bwp;  ///< the cell's BWP
    NrUeUlCarrier *carrier; ///< owning carrier state
    uint8_t index;          ///< position in NrUeUlCarrier::ul_bwps
    int32_t short_an_rsc[8];
    int32_t long_an_rsc[8];
    ListHead pucch_rsc_list;
    uint64_t pucch_rsc_ids[2];
    void *sr_rsc;
    void *shared_csi_rsc;
    uint8_t srs_auto;
    uint8_t ue_srs_resource_set_count;
    uint8_t ue_srs_resource_count;
    void *srs_resources;
    void *srs_sets;
    uint8_t srs_ports;
    uint8_t srs_max_layers;
    uint8_t srs_nc_count;

    /* PUSCH outer loop (nr_demod_handle_pusch_decoded()). */
    float snr_adapt;         ///< dB, within +-`ul_snr_adapt_amp`
    uint8_t skip_ul_dynamic; ///< the UE skips dynamic grants without data (enhanced skip)

    /* SRS placement. (block: nrperiodic) */
    /// Per slot of the BWP's SRS period: 0 free, 1 used, 2 second half
    /// used, 3 first half used by the UE's own periodic SRS (owned), or null.
    uint8_t *srs_slot_mask;
    int32_t srs_mask_len;

    /* PUCCH results and power headroom (nr_demod_handle_pucch_decoded(),
       nr_ue_phr_apply()). (block: nrpucch) */
    float pucch_snr;            ///< filtered PUCCH SNR, dB
    float pucch_epre;           ///< last PUCCH EPRE, dB
    uint8_t phr_received;       ///< a PHR has been applied
    int8_t ph_db;               ///< power headroom, dB
    int8_t est_tx_power;        ///< estimated transmit power, dBm
    uint16_t power_limited_prb; ///< PRBs at which the UE reaches its maximum power
    float ph_1prb;              ///< headroom of a one-PRB PUSCH, dB
    float power_density;        ///< estimated transmit power per RE against the reference, dB

    /* DCI 0_1 field widths, bits (nr_ue_ul_bwp_dci_0_1_size()). */
    struct {
        uint8_t freq_hop_bits;    ///< hopping offset bits of the frequency field, 0 without hopping
        uint8_t type1_freq_bits;  ///< resource allocation type 1 width
        uint8_t sri_bits;         ///< SRS resource indicator
        uint8_t freq_bits;        ///< frequency-domain resource assignment
        uint8_t time_bits;        ///< time-domain resource assignment
        uint8_t harq_bits;        ///< HARQ process number: 4, or 5 with 32 processes
        uint8_t dai_bits;         ///< first DAI: 2 with the dynamic HARQ-ACK codebook, else 1
        uint8_t precoding_bits;   ///< precoding information and number of layers
        uint8_t ant_port_bits;    ///< antenna ports
        uint8_t srs_req_bits;     ///< SRS request
        uint8_t csi_req_bits;     ///< CSI request
        uint8_t ptrs_dmrs_bits;   ///< PTRS-DMRS association, 0 or 2
        uint8_t beta_offset_bits; ///< beta-offset indicator, 0 or 2
        uint8_t dmrs_init_bits;   ///< DMRS sequence initialisation, 1 without transform precoding
        uint8_t size;             ///< DCI 0_1 size
    } dci;

    /* (block: nrulcfg) PUSCH-Config sent to the UE (nr_build_pusch_config()). */
    uint8_t pusch_cfg_sent; ///< a PUSCH-Config of this BWP has been built
    uint8_t mcs_table;      ///< PUSCH MCS table chosen for the UE (0 qam64, 1 qam256, 2 low SE)
    uint8_t mcs_table_tp;   ///< the same with transform precoding
};

/// One UL schedule entry: what one UL slot of the cell's schedule cycle
/// holds for the UE.
typedef struct NrUeUlSched {
    ListHead link;          ///< in the cell's per-slot list
    NrUeUlCarrier *carrier; ///< owner
    uint8_t in_use;
    uint8_t csi;
    uint8_t sr;
    uint8_t srs;
    uint8_t pusch;              ///< a PUSCH is to be received
    uint8_t pucch;              ///< a PUCCH is to be received
    NrUlDataTransfer *pusch_dt; ///< the UL HARQ process of the PUSCH, or null
    int32_t slot; ///< UL slot of the entry (UL numerology, modulo the cell's UL slot cycle)
    void *data;   ///< scheduler data (tvk_malloc, owned), or null

    /* Per-slot SRS mark and UL Tx switching map (nr_ue_mark_ul_sched()); the
       periodic SRS mark is `srs`. (block: nrsrs) */
    uint8_t srs_ap;           ///< an aperiodic SRS is triggered for this slot
    struct NrUlTxMap *tx_map; ///< reference carrier: who sends in which part (owned), or null
} NrUeUlSched;

/// The normal or supplementary UL carrier of a serving cell.
struct NrUeUlCarrier {
    NrCell *cell;     ///< the cell of the carrier (the SUL cell for sul)
    NrUeServCell *sc; ///< owner
    uint8_t enabled;
    uint8_t has_pusch;
    uint8_t has_pucch;
    uint8_t has_srs;
    uint8_t srs_only;
    struct {
        uint8_t configured;
        uint8_t activated;
        uint8_t *slot_flags; ///< per slot of 20 ms while activated (owned), or null
    } ul_tx_switch;
    /// The UL schedule entries and their index by slot of the cell's UL
    /// schedule cycle (-1 none): both null until the first entry is taken,
    /// then owned; entries still linked into the cell's per-slot lists are
    /// unlinked when the serving cell is freed.
    NrUeUlSched *sched;
    uint16_t ul_active_sched_slots_size;
    int16_t *sched_index;
    NrUeUlBwp ul_bwps[NR_UE_MAX_UL_BWP];
    uint8_t ul_bwp_count;
    NrUeUlBwp *cur_ul_bwp;
    struct {
        uint8_t valid;
        uint8_t rank;
        uint8_t cqi_table;
        uint8_t cqi;
    } srs_csi;
    int8_t max_ul_power; ///< dBm
    float snr;           ///< dB, -5..30
    float snr_offset;
    float ul_eff;
    uint8_t srs_gen;
    int32_t slice_index;
    /* Last power headroom applied (nr_ue_handle_phr()). */
    uint8_t phr_valid;
    uint8_t phr_type;  ///< 1 PUSCH (type 1), 2 PUCCH (type 2), 3 SRS (type 3)
    int32_t phr_ph;    ///< PH field of the report
    int32_t phr_pcmax; ///< P_CMAX,f,c field, NR_PHR_ABSENT when not reported

    /* Enhanced skip uplink. (block: nrscc) */
    uint8_t enhanced_skip_dynamic;    ///< enhancedSkipUplinkTxDynamic-r16 is configured
    uint8_t enhanced_skip_configured; ///< enhancedSkipUplinkTxConfigured-r16 is configured

    /* Closed-loop PUSCH power control (nr_ul_schedule_ue()). (block: nrul) */
    float pusch_epre; ///< dB, the UE's PUSCH EPRE as the TPC commands sent so far move it

    /* Uplink measurements (nr_ul_update_snr(), nr_demod_handle_srs_decoded());
       `snr` is the filtered PUSCH SNR, `ul_eff` the UL efficiency. (block: nrsrs) */
    float snr_last;           ///< dB, SNR of the last PUSCH
    float snr_avg2;           ///< dB, second SNR average (UL power control)
    float epre_raw;           ///< dB, EPRE of the last PUSCH as measured
    float epre_last;          ///< dB, EPRE of the last PUSCH plus the cell's UL power offset
    float epre_filt;          ///< dB, filtered EPRE; exactly 0 until the first PUSCH
    float ul_eff_avg;         ///< smoothed UL efficiency
    uint8_t ul_eff_avg_valid; ///< ul_eff_avg holds a value
    uint8_t srs_tpmi;         ///< codebook SRS: TPMI of srs_csi
    uint8_t srs_sri_bmp;      ///< non-codebook SRS: SRS resource bitmap of srs_csi
};

/// One serving cell of an NR UE.
struct NrUeServCell {
    NrCell *cell;
    int32_t serv_cell_index; ///< 0 PCell
    int32_t table_pos;       ///< position in NrUeCtx::serv_cells
    int32_t state;           ///< 0 configured, 1 active, 2 being deactivated
    int32_t sort_key;
    int16_t band;
    int8_t p_max; ///< dBm, -127 none
    uint8_t ns_value;
    NrUeCtx *ue_state;        ///< owning UE
    int32_t sched_elem_index; ///< entry of the cell's scheduled elements, -1 none
    int32_t n_dl_harq_process;
    NrDlDataTransfer dl_harq[NR_UE_MAX_DL_HARQ];
    int32_t n_ul_harq_process; ///< 16 or 32
    NrUlDataTransfer ul_harq[NR_UE_MAX_UL_HARQ];
    ListHead ul_harq_refs; ///< NrUlHarqRef::link of the records pointing at ul_harq
    uint8_t n_ul_active;   ///< UL HARQ processes in flight
    uint8_t dl_bwp_count;
    NrUeDlBwp dl_bwps[NR_UE_MAX_DL_BWP];
    NrUeDlBwp *cur_dl_bwp;
    NrUeUlCarrier ul;
    NrUeUlCarrier sul;
    NrUeUlCarrier *pucch_ul;
    NrUeUlCarrier *pusch_ul;
    uint8_t sul_pucch_lower_mu;
    uint8_t pathloss_ssb;
    ListHead csi_reports;
    uint64_t csi_report_ids;
    int32_t ap_csi_trigger_count;
    NrUeApCsiTrigger *ap_csi_triggers; ///< ap_csi_trigger_count records (owned)
    int32_t *y_p[3]; ///< Y(p, n) for p mod 3 = 0, 1, 2, one per slot of a frame (owned)
    uint8_t max_layers;
    int32_t dl_peak_tb_bits;
    uint8_t cqi;
    uint8_t rank;
    void *last_csi;
    float cqi_offset;
    float cqi_offset_by_cqi[16];
    float dl_eff;
    float dl_eff_avg;
    uint8_t dl_eff_avg_valid;
    int32_t dl_slice_index;

    /* DL scheduling (nr_dl_schedule_ue(), nr_prepare_pdsch()). (block: nrdl) */
    SchedStat dl_mcs_stat;       ///< MCS of the new transmissions
    int64_t dl_tx_tb;            ///< transport blocks sent without HARQ-ACK
    int64_t dl_tx_bytes;         ///< their bytes
    int64_t dl_rb_limited;       ///< PDSCHs refused at the UE's own RB maximum
    int32_t dl_max_tb_len;       ///< largest TB of the UE, bytes (0: no limit)
    int8_t dl_mcs_cap;           ///< highest MCS allowed, -1 none
    uint8_t dl_ta_pending;       ///< a timing-advance command is due
    uint8_t dl_scell_ad_pending; ///< an SCell activation/deactivation command is due
    uint32_t dl_scell_ad_mask;   ///< its bitmap (bit i: SCell index i)
    /* DL HARQ-ACK feedback (nr_ue_apply_dl_harq_ack()). (block: nrpucch) */
    int64_t dl_ack;       ///< transport blocks acknowledged
    int64_t dl_nack;      ///< negative (or missing) acknowledgements
    int64_t dl_fail;      ///< transport blocks given up
    int64_t dl_ack_bytes; ///< bytes of the acknowledged blocks

    /* BWP-switch and HARQ summary read by the scheduling classes. */
    int32_t ul_harq_mode_b_count; ///< UL processes in UL_DT_HARQ_MODE_B
    int32_t dl_harq_retx_count;   ///< DL processes in DL_DT_WAIT_RETX
    int32_t ul_harq_in_use;       ///< UL processes not UL_DT_NONE
    uint8_t bwp_switch_state; ///< 0 none, 1 requested, 2 and 4 pending, 3 switching, 5 to a target
    int8_t bwp_switch_dl_target; ///< -1 none
    int8_t bwp_switch_ul_target; ///< -1 none
    uint8_t follows_pcell_bwp_switch;
    uint8_t immediate_dl;
    uint8_t ul_off; ///< its UL is switched off
    uint8_t second_switch_flag;
    uint8_t ul_need; ///< an outstanding UL need

    /* PUSCH results (nr_demod_handle_pusch_decoded()). */
    int64_t ul_crc_ok;     ///< transport blocks received
    int64_t ul_rx_bytes;   ///< their bytes
    int64_t ul_crc_fail;   ///< PUSCHs with a bad CRC
    int64_t ul_given_up;   ///< transport blocks given up
    LteHarqResult ul_ldpc; ///< LDPC iterations of the received blocks
    SchedStat ul_mer[5];   ///< MER (dB) by modulation index 0..4 (pi/2-BPSK .. 256QAM)
    CellTaStats ta_stats;  ///< PCell: the UE's timing-advance estimates

    /* DCI sizes of the current BWPs, bits (nr_ue_compute_dci_sizes()). */
    uint8_t srs_req_ext; ///< the SRS request of DCI 0_1/1_1 carries one more bit
    struct {
        uint8_t dl_type1_freq_bits; ///< type-1 frequency width of the DL BWP
        uint8_t common_size;        ///< DCI 0_0 and 1_0 in the UE-specific space
        uint8_t pad_0_0;            ///< DCI 0_0 is padded up to common_size
        uint8_t has_1_1;            ///< the DL BWP monitors DCI 0_1/1_1
        uint8_t size_0_1;           ///< 0 without DCI 0_1
        uint8_t size_1_1;           ///< 0 without DCI 1_1
        uint8_t ul_sul_ind_bits;    ///< UL/SUL indicator of DCI 0_1
        /* DCI 1_1 field widths */
        uint8_t bwp_bits;
        uint8_t freq_bits;
        uint8_t time_bits;
        uint8_t vrb_to_prb_bits;
        uint8_t prb_bundling_bits;
        uint8_t rate_match_bits;
        uint8_t zp_csi_rs_bits;
        uint8_t harq_bits;
        uint8_t dai_bits;
        uint8_t harq_timing_bits;
        uint8_t ant_port_bits;
        uint8_t srs_req_bits;
        /* PCell size budget: with four distinct sizes the UE-specific
           0_0/1_0 take the common-space sizes of the cell and scale their
           frequency fields by 1 << *_rb_scale */
        uint8_t fallback;
        uint8_t fallback_1_0_size;
        uint8_t fallback_0_0_size;
        uint8_t dl_rb_scale;
        uint8_t ul_rb_scale;
        uint8_t sul_rb_scale;
    } dci;

    /* (block: nrulcfg) Aperiodic CSI. */
    uint32_t ap_csi_pending_mask; ///< bit i: trigger state i is due (NR_UE_CSI_APERIODIC_TRIGGER)

    /* Serving-cell configuration. (block: nrscc) */
    uint32_t harq_fb_disabled_sent; ///< downlinkHARQ-FeedbackDisabled-r17 last signalled
    uint32_t harq_mode_b_sent;      ///< HARQ-mode-B bitmap last signalled (uplinkHARQ-mode-r17)
    uint8_t lte_crs_rate_match;     ///< the UE rate-matches its PDSCH around LTE CRS

    /* SUL/NUL choice (nr_ul_update_snr()). (block: nrsrs) */
    uint8_t ul_carrier_switch_pending; ///< a move between NUL and SUL is being carried out

    /* Channel state of the last decoded CSI report (nr_handle_csi()); `cqi`,
       `rank` and `last_csi` above hold the rest; these fields are read only
       once last_csi is set. (block: nrcsi) */
    uint8_t csi_cri;        ///< CSI-RS resource indicator
    uint8_t csi_li;         ///< layer indicator
    int32_t csi_i1;         ///< PMI i1 (packed i1,1 i1,2 i1,3), -1: no usable PMI
    int32_t csi_i2;         ///< PMI i2, -1: no usable PMI
    int32_t csi_rsrp;       ///< dBm of the last RSRP report
    uint8_t csi_rsrp_valid; ///< csi_rsrp holds a reported value
};

/* ---- NR UE capabilities (nr_ue_caps.h). (block: nrcaps) ---- */

enum {
    NR_UE_CAPS_FS_MAX_CC = 12, ///< per-CC entries of a DL feature-set summary
    /// bwp-SwitchingDelay of the UE: none reported, type 1, type 2
    NR_BWP_SWITCH_UNSUPPORTED = 0,
    NR_BWP_SWITCH_TYPE1 = 1,
    NR_BWP_SWITCH_TYPE2 = 2,
    /// Bits of NrUeCtx::cap_rat_held / cap_rat_to_request (RAT-Type values).
    NR_CAP_RAT_NR = 1 << 0,
    NR_CAP_RAT_EUTRA_NR = 1 << 1,
    NR_CAP_RAT_EUTRA = 1 << 2,
};

/// Physical-layer capability flags (phy-Parameters, nr_ue_set_phy_caps());
/// 1 when the named field is present.
typedef struct NrUePhyCaps {
    uint8_t cg_type1;              ///< configuredUL-GrantType1
    uint8_t cg_type2;              ///< configuredUL-GrantType2
    uint8_t pdsch_multi_slot;      ///< pdsch-RepetitionMultiSlots
    uint8_t pusch_multi_slot;      ///< pusch-RepetitionMultiSlots
    uint8_t bwp_switch_delay;      ///< NR_BWP_SWITCH_*
    uint8_t pusch_rep_type_a;      ///< pusch-RepetitionTypeA-r16 (non-shared spectrum)
    uint8_t dl_sched_offset_a[2];  ///< dl-SchedulingOffset-PDSCH-TypeA (two copies)
    uint8_t dl_sched_offset_b[2];  ///< dl-SchedulingOffset-PDSCH-TypeB (two copies)
    uint8_t pusch_half_pi_bpsk;    ///< pusch-HalfPi-BPSK
    uint8_t dl_64qam_alt;          ///< dl-64QAM-MCS-TableAlt
    uint8_t ul_64qam_alt;          ///< ul-64QAM-MCS-TableAlt
    uint8_t max_mimo_layers_adapt; ///< maxLayersMIMO-Adaptation-r16
    uint8_t one_port_ptrs[2];      ///< bits 1 and 0 of onePortsPTRS
    uint8_t pdsch_256qam_fr1;      ///< pdsch-256QAM-FR1
    uint8_t coreset0_12prb;        ///< support12PRB-CORESET0-GSCN-41637-r18
    uint8_t coreset0_5mhz_20prb;   ///< support5MHz-ChannelBW-20PRB-CORESET0-r18
} NrUePhyCaps;

/// ptrs-DensityRecommendationSetDL of one subcarrier spacing.
typedef struct NrUePtrsDensity {
    uint16_t freq[2]; ///< frequencyDensity1, 2
    uint8_t time[3];  ///< timeDensity1..3
    uint8_t present;
} NrUePtrsDensity;

/// One supported NR band (supportedBandListNR).
typedef struct NrUeBandCaps {
    uint16_t band;
    uint8_t pdsch_256qam_fr2;  ///< pdsch-256QAM-FR2
    uint8_t pusch_256qam;      ///< pusch-256QAM
    uint8_t pdsch_1024qam_fr1; ///< pdsch-1024QAM-FR1-r17
    int8_t max_ul_power;       ///< dBm from the power class
    /// Channel bandwidths: FR1 bit i for 100, 90, 80, 70, 60, 50, 45, 40,
    /// 35, 30, 25, 20, 15, 10, 5 MHz (bit 15: 3 MHz), FR2 bit i for 400,
    /// 200, 100, 50 MHz; per subcarrier spacing (FR1 15/30/60, FR2 60/120).
    uint16_t bw_dl[3];
    uint16_t bw_ul[3];
    uint8_t cg_type1;             ///< configuredUL-GrantType1-v1650
    uint8_t cg_type2;             ///< configuredUL-GrantType2-v1650
    uint8_t skip_ul_dynamic;      ///< enhancedSkipUplinkTxDynamic-v1660
    uint8_t skip_ul_configured;   ///< enhancedSkipUplinkTxConfigured-v1660
    uint8_t pusch_multi_slot;     ///< pusch-RepetitionMultiSlots-v1650
    uint8_t max_pusch_type_a_32;  ///< maxNumberPUSCH-TypeA-Repetition-r17
    uint8_t pusch_avail_slot;     ///< puschTypeA-RepetitionsAvailSlot-r17
    uint8_t bwp_wo_cd_ssb_redcap; ///< bwp-WithoutCD-SSB-OrNCD-SSB-RedCap-r17
    uint8_t hd_fdd_type_a_redcap; ///< halfDuplexFDD-TypeA-RedCap-r17
    uint8_t cg_sdt;               ///< cg-SDT-r17
    uint8_t ul_ta_reporting;      ///< uplink-TA-Reporting-r17 (NTN band)
    uint8_t ue_specific_k_offset; ///< ue-specific-K-Offset-r17 (NTN band)
    uint8_t dl_harq32;            ///< 32 DL HARQ processes (NTN band)
    uint8_t ul_harq32;            ///< 32 UL HARQ processes (NTN band)
    uint8_t type2_harq_codebook;  ///< type2-HARQ-Codebook-r17 (NTN band)
    uint8_t coreset0_12prb;       ///< support12PRB-CORESET0-r18
    uint8_t ncd_ssb_bwp_wor;      ///< ncd-SSB-BWP-Wor-r18
    uint8_t pdsch_rep_num;        ///< supportInter-slotTDM-r16 repetition number, 255 absent
    NrUePtrsDensity ptrs_dl[4];   ///< per subcarrier spacing 15, 30, 60, 120 kHz
    uint8_t low_papr_dmrs_pdsch;  ///< lowPAPR-DMRS-PDSCH-r16
    uint8_t low_papr_dmrs_pusch;  ///< lowPAPR-DMRS-PUSCHwithoutPrecoding-r16
    uint8_t low_papr_dmrs_pusch_precoded; ///< lowPAPR-DMRS-PUSCHwithPrecoding-r16
    uint32_t pusch_rep_type_a_v16c0;      ///< pusch-RepetitionTypeA-v16c0 (late extension)
} NrUeBandCaps;

/// Summary of one FeatureSetDownlink.
typedef struct NrUeFsDl {
    int32_t index; ///< position in featureSetsDownlink (0-based)
    uint8_t n_cc;
    uint8_t mimo[NR_UE_CAPS_FS_MAX_CC]; ///< maximum MIMO layers per CC
    uint16_t bw[NR_UE_CAPS_FS_MAX_CC];  ///< channel-bandwidth bitmap per CC (band layout)
    uint8_t scs;                        ///< spacing class of the last CC
} NrUeFsDl;

/// Summary of one FeatureSetUplink.
typedef struct NrUeFsUl {
    int32_t index; ///< position in featureSetsUplink (0-based)
    uint8_t n_cc;
    uint8_t srs_periodic;           ///< periodic SRS resources per BWP
    uint8_t srs_aperiodic;          ///< aperiodic SRS resources per BWP
    uint8_t srs_periodic_slot;      ///< periodic SRS resources per slot
    uint8_t srs_aperiodic_slot;     ///< aperiodic SRS resources per slot
    uint8_t srs_ports;              ///< maxNumberSRS-Ports-PerResource: n1 0, n2 1, n4 2
    uint8_t cb_layers;              ///< codebook PUSCH layers, 0 none
    uint8_t noncb_layers;           ///< non-codebook PUSCH layers, 0 none
    uint8_t noncb_srs_per_set;      ///< maxNumberSRS-ResourcePerSet
    uint8_t noncb_srs_simultaneous; ///< maxNumberSimultaneousSRS-ResourceTx
    uint16_t bw;                    ///< channel-bandwidth bitmap over the CCs (band layout)
    uint8_t scs;                    ///< spacing class of the last CC
} NrUeFsUl;

/// The parsed NR capabilities of a UE (UE-NR-Capability); zero until the
/// first parse. Flags are 1 when the UE reported the feature.
typedef struct NrUeCaps {
    int32_t release; ///< accessStratumRelease: rel15 7, rel16 8, rel17 9, later 10
    /* PDCP */
    uint8_t rohc_profiles[3];   ///< profile0x0001, 0x0002, 0x0004
    uint8_t continue_rohc;      ///< continueROHC-Context
    int32_t max_rohc_contexts;  ///< maxNumberROHC-ContextSessions, contexts (0 none)
    uint8_t pdcp_out_of_order;  ///< outOfOrderDelivery
    uint8_t pdcp_short_sn;      ///< shortSN
    uint8_t pdcp_ext_discard;   ///< extendedDiscardTimer-r16
    uint8_t pdcp_sn_gap_report; ///< supportOfSN-GapReport-r18
    uint8_t pdcp_long_sn;       ///< 18-bit SN (mandatory: always 1)
    uint8_t pdcp_ul_split;      ///< UL data split (mandatory: always 1)
    /* RLC */
    uint8_t rlc_am_short_sn;           ///< am-WithShortSN
    uint8_t rlc_um_short_sn;           ///< um-WithShortSN
    uint8_t rlc_um_long_sn;            ///< um-WithLongSN
    uint8_t rlc_ext_t_poll_retx;       ///< extendedT-PollRetransmit-r16
    uint8_t rlc_ext_t_status_prohibit; ///< extendedT-StatusProhibit-r16
    /* MAC */
    uint8_t lc_sr_delay_timer;      ///< logicalChannelSR-DelayTimer
    uint8_t long_drx;               ///< longDRX-Cycle
    uint8_t short_drx;              ///< shortDRX-Cycle
    uint8_t skip_ul_dynamic;        ///< enhancedSkipUplinkTxDynamic-r16
    uint8_t skip_ul_configured;     ///< enhancedSkipUplinkTxConfigured-r16
    uint8_t harq_feedback_disabled; ///< harq-FeedbackDisabled-r17
    uint8_t ul_harq_mode_b;         ///< uplink-Harq-ModeB-r17
    uint8_t sr_by_ta_report;        ///< sr-TriggeredBy-TA-Report-r17
    NrUePhyCaps phy;                ///< phy-Parameters
    /// FR1 [0] and FR2 [1] additions: pusch-HalfPi-BPSK, dl-/ul-64QAM-MCS-TableAlt,
    /// maxLayersMIMO-Adaptation-r16 and the two onePortsPTRS bits.
    struct {
        uint8_t pusch_half_pi_bpsk;
        uint8_t dl_64qam_alt;
        uint8_t ul_64qam_alt;
        uint8_t max_mimo_layers_adapt;
        uint8_t one_port_ptrs[2];
    } frx[2];
    /// dl-SchedulingOffset-PDSCH-TypeA [0] / -TypeB [1] of the FDD, TDD, FR1
    /// and FR2 additions.
    uint8_t dl_sched_offset[4][2];
    uint32_t gap_pattern_mask; ///< bit 31 - n: gap pattern n supported
    /* measurement and mobility */
    uint8_t ssb_rlm;            ///< ssb-RLM
    uint8_t event_b_meas;       ///< eventB-MeasAndReport
    uint8_t ho_fdd_tdd;         ///< handoverFDD-TDD
    uint8_t need_for_gap;       ///< nr-NeedForGap-Reporting-r16
    uint8_t rrm_relax_redcap;   ///< rrm-RelaxationRRC-ConnectedRedCap-r17
    uint8_t event_d1;           ///< eventD1-MeasReportTrigger-r17
    uint8_t intra_inter_f_meas; ///< intraAndInterF-MeasAndReport
    uint8_t event_a_meas;       ///< eventA-MeasAndReport
    NrUeBandCaps *bands;        ///< owned
    int32_t band_count;
    BandComb *band_combs; ///< owned; count -1 after a rejected list
    int32_t band_comb_count;
    BandComb *nrdc_band_combs; ///< owned; count -1 when the list is inconsistent
    int32_t nrdc_band_comb_count;
    BandComb *ul_tx_switch_band_combs; ///< owned
    int32_t ul_tx_switch_band_comb_count;
    NrUeFsDl *fs_dl; ///< owned
    int32_t fs_dl_count;
    NrUeFsUl *fs_ul; ///< owned
    int32_t fs_ul_count;
    /* E-UTRA parameters (interRAT-Parameters) */
    uint8_t eutra_present;
    uint8_t eutra_rs_sinr; ///< rs-SINR-MeasEUTRA
    uint8_t eutra_mfbi;    ///< mfbi-EUTRA
    uint16_t eutra_band_count;
    uint16_t *eutra_bands;      ///< owned
    uint8_t inactive_state;     ///< inactiveState
    uint8_t ra_sdt;             ///< ra-SDT-r17
    uint8_t srb_sdt;            ///< srb-SDT-r17
    uint8_t ims_voice;          ///< voice over NR: bit 0 FR1, bit 1 FR2
    uint8_t voice_fallback_eps; ///< voiceFallbackIndicationEPS-r16
    uint8_t overheating;        ///< overheatingInd
    uint8_t nrdc_srb3;          ///< generalParametersNRDC srb3
    uint8_t nrdc_split_drb;     ///< generalParametersNRDC splitDRB-withUL-Both-MCG-SCG
    /* release 16 */
    uint8_t dl_ded_msg_seg; ///< dl-DedicatedMessageSegmentation-r16
    uint8_t mps_priority;   ///< mpsPriorityIndication-r16
    uint8_t ul_rrc_seg;     ///< ul-RRC-Segmentation-r16
    uint8_t pref_max_cc;    ///< maxCC-Preference-r16 (FR bitmap)
    uint8_t pref_release;   ///< releasePreference-r16
    uint8_t pref_max_bw;    ///< maxBW-Preference-r16 (FR bitmap)
    uint8_t pref_max_mimo;  ///< maxMIMO-LayerPreference-r16 (FR bitmap)
    /// direct SCell activation (FR bitmaps): MCG, MCG at resume, SCG, SCG at resume
    uint8_t direct_scell_act[4];
    uint8_t logged_meas;       ///< loggedMeasurements-r16
    uint8_t early_meas_log;    ///< earlyMeasLog-r17
    uint8_t rach_report;       ///< rach-Report-r16
    uint8_t cef_report_redcap; ///< cef-ReportRedCap-r17
    uint8_t rlf_report_redcap; ///< rlf-ReportRedCap-r17
    /* release 17 */
    uint8_t inactive_po_det; ///< inactiveStatePO-Determination-r17
    uint8_t redcap;          ///< supportOfRedCap-r17
    uint8_t eredcap;         ///< eRedCap support (release 18)
    uint8_t eredcap_sub;     ///< its sub-flag
    uint8_t ntn;             ///< ntn-Parameters-r17 present
    uint8_t redcap_v1740;    ///< redCapParameters-v1740 flag
    void *paging_info;       ///< UE-RadioPagingInfo-r17 copy (owned), or null
    uint8_t parsed;          ///< set after every parse
} NrUeCaps;

/// A UE's HARQ-ACK frame of one UL slot.
typedef struct NrAnSlotFrame NrAnSlotFrame;

/// The context of an NR UE; zero-filled at creation.
struct NrUeCtx {
    UECommon c;                                    ///< first member
    NrCell *cell;                                  ///< the cell of the PCell
    NrUeServCell *serv_cells[NR_UE_SERV_CELL_MAX]; ///< entry 0 the PCell
    int32_t n_serv_cells;
    uint32_t scell_idx_alloc_bmp; ///< serving-cell indices in use (bit i: index i)
    uint8_t ul_on_sul;
    int32_t redcap_type;
    uint8_t ra_redcap_kind; ///< NR_RA_REDCAP_*
    uint8_t ue_cri[6];
    int32_t establishment_cause;
    struct {
        uint8_t valid;
        uint32_t tmsi;
        uint8_t amf_pointer;
        uint16_t amf_set_id;
    } s_tmsi_part1;
    int32_t inactivity_timer; ///< ms, 0 none
    uint8_t uecri_pending;
    uint8_t k_gnb[32];
    uint8_t ncc;
    uint8_t cipher_algo;
    uint8_t integ_algo;
    uint16_t ue_sec_cap_enc;
    uint16_t ue_sec_cap_int;
    uint8_t rrc_reconf_pending;
    NrCell *reest_old_cell;
    uint16_t reest_old_rnti;
    uint8_t reest_reconf_failure;
    NrUeCtx *old_ue;
    void *rrc_inactive; ///< NrRrcInactive, or null
    int32_t two_steps_rach_state;
    struct {
        uint16_t max_prb;
        int32_t max_rate;
    } dl_cap_limit, ul_cap_limit;
    uint16_t ue_an_alloc_idx_count;
    int8_t *ue_an_alloc_idx; ///< per UL slot mod ue_an_alloc_idx_count, -1 none (owned)
    NrAnSlotFrame *ansf;     ///< owned
    int32_t ue_an_alloc_count;
    int16_t n_ul_active; ///< sum over the serving cells
    int32_t drb_count;
    int32_t n_current_scells;
    uint8_t mrdc_type;         ///< MRDC_TYPE_*
    UECommon *other_cg_ue;     ///< MR-DC partner
    int32_t ho_state;          ///< HO_SOURCE_ONGOING, HO_TARGET_WAITING or 0
    CellCommon *ho_other_cell; ///< the other side of a handover: its cell ...
    uint16_t ho_other_rnti;    ///< ... and its C-RNTI
    uint8_t half_duplex;       ///< the UE runs half duplex
    uint8_t caps_first;        ///< first field of the capability record
    uint8_t nr_capable;
    ListHead msgb_link; ///< in the cell's msgB list (unlinked: next null)

    /* Random access (set at the preamble, read by the response). */
    ListHead ra_link; ///< in the cell's list of UEs waiting for a response (unlinked: next null)
    ListHead ra_pdu_link; ///< chain of the response PDU being built
    uint16_t ra_rnti;
    uint8_t ra_zero;
    uint8_t ra_rapid;
    int16_t ra_ta;
    uint8_t ra_ssb_index;
    int32_t ra_ref_slot; ///< slot from which the response window counts (DL numerology)
    int32_t ra_attempts;
    uint8_t ra_sdt;       ///< random access for small data
    uint8_t ra_msg3_rep;  ///< msg3 repetition requested
    uint8_t ra_sfn_lsb;   ///< the PRACH frame's 2 least significant bits
    int32_t ra_ul_grant;  ///< 27-bit RAR UL grant, -1 none
    int32_t msg3_max_prb; ///< msg3 PRB limit, 0 none
    int32_t msg3_max_tb;  ///< msg3 TB-size limit (bytes), 0 none
    int32_t msga_cfg;     ///< first field of the msgA configuration

    /* Contention-free random access (added by the PRACH handling). */
    /// Dedicated preamble held in the cell's table (preamble index within
    /// the SSB's group, TS 38.321 5.1.2), 0 none.
    uint8_t ra_cf_preamble;

    /* Timers (the UE as data, none armed at creation). */
    Timer deferred_msg_timer;
    Timer reloc_timer;
    Timer scell_deact_timer;
    Timer disconnect_timer;
    Timer scell_act_timer;
    Timer bitrate_bwp_timer;
    Timer ul_grant_guard_timer;
    Timer release_pref_timer;
    Timer bwp_inactivity_timer;

    /* UL request state read by the scheduling classes. */
    int32_t ul_req_state; ///< 0 none
    int32_t ul_buffer_total;
    uint8_t dl_hold;
    uint8_t dl_first;
    uint8_t dl_urgent;
    uint8_t dl_ce_pending;
    uint8_t dl_suspend_state; ///< 2: DL suspended
    uint8_t full_grant;
    uint8_t inactive_cg_sdt; ///< the RRC-inactive record holds a configured-grant SDT resource
    RateAvg *dl_rate;        ///< DL rate average (owned)
    RateAvg *ul_rate;        ///< UL rate average (owned)

    /* Core-network side read by the RRC connection requests (nr_rrc_ccch). */
    uint8_t ng_context; ///< the UE has an NG context (an AMF UE association)

    /* Core-network bearer procedure and PDU-session data read by the
       reconfiguration (nr_pdu_session, nr_drb_cfg, nr_rrc_reconf).
       (block: nrreconf) */
    int32_t cn_bearer_proc_type; ///< running core-network bearer procedure, CN_BEARER_PROC_*
    uint8_t *ng_pending_nas;     ///< NAS PDU for the next reconfiguration (tvk_malloc), or null
    int32_t ng_pending_nas_len;  ///< its bytes
    uint64_t ambr_dl;            ///< UE aggregate maximum bit rate, bit/s
    uint64_t ambr_ul;

    /* Periodic resources (nr_ue_allocate_periodic_csi()). (block: nrperiodic) */
    /// Measurement gaps: entry 0, and entry 1 of a secondary cell group.
    struct {
        int16_t offset;  ///< start slot within the period, -1 no gap
        uint16_t period; ///< slots
        uint8_t length;  ///< slots
        uint8_t pattern_id;
    } meas_gap[2];
    uint16_t drx_cycle;    ///< long DRX cycle, slots (0: no DRX)
    uint16_t drx_offset;   ///< DRX start offset, slots
    uint8_t ded_resources; ///< holds dedicated periodic resources (counted by the cell)

    /* Cell-group configuration and SCG security (nr_cgc, nr_srb_cfg). (block: nrcgc) */
    /// What the next reconfiguration of reason 8 changes: NR_PENDING_RECONF_*
    /// flags, the new first active DL and UL BWP (-1 unchanged) and the
    /// serving-cell index they apply to.
    struct {
        uint8_t flags;
        int8_t dl_bwp_id;
        int8_t ul_bwp_id;
        uint8_t serv_cell_index;
    } pending_reconf;
    uint8_t pcell_bwp_cfg_pending;    ///< the PCell's first active BWP changes
    uint32_t scell_activation_mask;   ///< serving-cell indexes to activate (bit i: index i)
    uint8_t scell_activation_pending; ///< the SCell Activation MAC CE is due
    uint16_t sk_counter;              ///< MR-DC master: SK counter of its SCG's key

    /* DRX state of the UE (nr_ue_fill_drx_config(), nr_ue_drx_is_active()).
       (block: nrsched) */
    uint8_t drx_in_use;        ///< the UE's CellGroupConfig carries DRX
    uint8_t drx_active_seen;   ///< drx_last_active is set
    int64_t drx_last_active;   ///< DL slot of the UE's last PDCCH with a grant
    uint16_t drx_short_period; ///< short cycle, slots (0: none)
    uint16_t drx_short_offset; ///< drx_offset modulo the short cycle

    /* UL request, buffer status, power headroom, DL HARQ-ACK and PUCCH
       results (nr_ul_req.h, nr_dl_harq_ack.h, nr_pucch_rx.h). ul_req_state
       holds the pending UL bytes (0 none, 1 a scheduling request without a
       size) and ul_buffer_total the last reported buffer total.
       (block: nrpucch) */
    uint8_t ul_prio;           ///< priority of the pending request, 254 none (lower is more urgent)
    int32_t ul_byte_target;    ///< bytes the next grant aims at (derived by the UL scheduler)
    int64_t last_bsr_time;     ///< slot time of the last BSR taken, -1 none
    NrUeLcg ul_lcg[8];         ///< by logical-channel group
    uint8_t ul_lcg_blocked;    ///< groups held back by their limiter (bit g)
    uint8_t empty_bsr_prio;    ///< priority of the empty-BSR grants, 254: no bearer uses them
    uint8_t empty_bsr_expired; ///< the empty-BSR grant period has run out
    Timer ul_rate_retry_timer; ///< 20 ms: the held-back groups are tried again
    int32_t ul_poll_period;    ///< periodic UL poll, ms, 0 off
    Timer ul_poll_timer;
    uint8_t k_offset_diff;         ///< differential K_offset in use
    uint8_t k_offset_diff_new;     ///< value waiting for its MAC CE ...
    uint8_t k_offset_diff_pending; ///< ... to be sent and acknowledged
    uint8_t sr_received;           ///< an SR has been received since the last grant
    int32_t dl_consecutive_fail;   ///< PCell DL transport blocks given up in a row
    uint8_t ul_req_ready;          ///< nr_ue_ul_req_init() ran (its timers are bound)
    Timer harq_recovery_timer;     ///< 10 ms: the PDCCH order of a HARQ recovery is due
    uint8_t dl_ce_resend;          ///< a MAC CE of a given-up block is to be sent again
    uint8_t ul_state_followup;     ///< follow-up marker of the PCell UL state's pending flag

    /* Capabilities (nr_ue_caps.h). (block: nrcaps) */
    NrUeCaps caps;                 ///< the parsed NR capabilities
    void *cap_containers;          ///< UE-CapabilityRAT-ContainerList (owned), or null
    uint8_t cap_rat_held;          ///< NR_CAP_RAT_* of the stored containers
    uint8_t cap_rat_to_request;    ///< NR_CAP_RAT_* still to be enquired
    uint8_t cap_complete;          ///< the stored capabilities are complete
    uint8_t cap_enquiry_postponed; ///< the E-UTRA enquiry waits for a cell that serves it
    uint8_t eutra_off;             ///< E-UTRA capabilities are not to be enquired

    /* PUSCH results (nr_demod_handle_pusch_decoded()). */
    int32_t ul_consecutive_fail; ///< PCell transport blocks given up in a row
    UeTaAccum ta_accum;          ///< timing-advance estimates since the last command

    /* UL-DCCH reception: the core-network association chosen at RRC setup
       completion, the selected network and the UL segment buffer
       (nr_rrc_dcch). (block: nrdcch) */
    CnNode *amf_node;        ///< the AMF association of the UE, or null
    uint64_t amf_ue_id;      ///< AMF UE NGAP ID (valid with amf_ue_id_known)
    uint8_t amf_ue_id_known; ///< the AMF UE NGAP ID is known
    uint8_t plmn_idx;        ///< entry of the cell's PLMN list that holds the selected PLMN
    uint8_t plmn[3];         ///< the selected PLMN
    uint32_t tac;            ///< 24-bit tracking area code of the selected entry
    struct {
        int8_t kind;  ///< NR_NPN_NONE, NR_NPN_SNPN or NR_NPN_CAG
        uint64_t nid; ///< SNPN: its NID
        int32_t cag_id_count;
        uint32_t cag_ids[12]; ///< CAG: the CAG identities of the entry
    } npn;                    ///< the selected non-public network
    struct {
        uint8_t present;
        uint8_t plmn[3];
        uint8_t region_id;        ///< 8 bits
        uint16_t set_id;          ///< 10 bits
        uint8_t pointer;          ///< 6 bits
    } registered_amf;             ///< registeredAMF of RRCSetupComplete
    uint8_t ul_rrc_seg;           ///< the UE supports UL RRC segmentation
    uint8_t ue_info_avail;        ///< NR_UE_INFO_* the UE announced
    uint8_t reconf_reason;        ///< reconfiguration reason of the next RRCReconfiguration
    struct NrUlSegBuffer *ul_seg; ///< UL segments being collected (owned), or null
    // The received UE-CapabilityRAT-ContainerList is kept in cap_containers
    // (with the capability record above), stored by nr_ue_store_capability_containers().

    /* NGAP UE-associated signalling, AS security activation and the RRC
       release (ngap_ue, nr_rrc_security, nr_rrc_release). (block: nrngap) */
    CnGuami guami; ///< GUAMI of the Initial Context Setup (PLMN: the selected one before)
    uint16_t eutra_sec_cap_enc;    ///< E-UTRA encryption algorithms of the AMF's UE security
                                   ///< capabilities
    uint16_t eutra_sec_cap_int;    ///< E-UTRA integrity algorithms of the same
    uint8_t sec_caps_present;      ///< the AMF gave UE security capabilities
    uint8_t security_active;       ///< AS security is active (SecurityModeComplete verified)
    void *release_cell_resel_prio; ///< NrRrc_CellReselectionPriorities for the release (owned), or
                                   ///< null
    void *release_redirect;        ///< NrRrc_RedirectedCarrierInfo for the release (owned), or null
    uint8_t release_redirect_mps;  ///< the redirection asks for MPS priority

    /* UL Tx switching option and the gap-need marker (nr_ue_svc.h).
       (block: svc102) */
    uint8_t ul_tx_switch_dual_ul; ///< the UE runs UL Tx switching with the dual-UL option
    uint8_t ul_tx_switch_2t_mode; ///< its 2T mode / dual-UL Tx state: value + 1, 0 none
    uint8_t ul_tx_switch_applied; ///< the last ServingCellConfig built carries UL Tx switching
    /// The UE indicated that it needs gaps to measure the SSB of its BWP
    /// (nr_ue_set_gap_need()).
    uint8_t needs_gaps;
    /* MR-DC secondary cell group: its access and the PSCell change
       (nr_mrdc, nr_pscell). (block: scg) */
    uint8_t scg_access_pending; ///< SCG UE: its random access on the PSCell is awaited (set with
                                ///< its reconfigurationWithSync)
    uint8_t nrdc_meas_wait;     ///< NR-DC waits for the measurement report of an SCG cell
    /* Measurement configuration and measurement-gap states (nr_meas.h).
       (block: nrmeas) */
    struct NrUeMeasConfig *meas_config; ///< stored configuration (owned), or null
    uint8_t meas_gap_state[2];          ///< NR_GAP_STATE_* of meas_gap[0], meas_gap[1]
    uint8_t gap_event_state;            ///< NR_GAP_EVENT_*
    uint8_t meas_given; ///< the stored configuration was given through the remote API
    uint8_t nr_dc_meas; ///< NR-DC candidate objects are measured
    /* Handover (nr_ho.h). ho_state, ho_other_cell and ho_other_rnti above
       name the other side: the target (source context) or the source
       (target context). reloc_timer supervises the preparation or the
       execution, deferred_msg_timer sends the stored command. (block: nrho) */
    uint8_t ho_type;            ///< HO_TYPE_INTRA, HO_TYPE_NG or HO_TYPE_XN
    uint8_t ho_phase;           ///< HO_PHASE_* of the source
    uint8_t ho_inter_system;    ///< the source is an E-UTRA cell
    uint8_t ho_full_config;     ///< the target builds the configuration from scratch
    uint8_t ho_req_full_config; ///< the request asked for full configuration
    uint8_t ho_pdcp_flags;      ///< bit 1: the ROHC context continues
    uint8_t ho_timers_bound;    ///< reloc_timer and deferred_msg_timer are bound
    uint8_t *ho_cmd;            ///< encoded HandoverCommand to send (tvk_malloc), or null
    int32_t ho_cmd_len;
    uint16_t ho_src_pci;      ///< target: the source PCell's PCI
    void *ho_src_meas_config; ///< target: the source's NrRrc_MeasConfig (owned), or null
    /// Target: what a handoverFailure re-establishment needs of the source.
    struct {
        uint8_t valid;
        uint8_t cipher_algo;
        uint8_t integ_algo;
        uint8_t key[32];
        uint16_t short_mac_i; ///< targetCellShortMAC-I
        uint16_t pci;         ///< sourcePhysCellId
        uint16_t crnti;       ///< C-RNTI in the source cell
    } ho_reest;
    /* Operator reconfiguration (`rrc_cnx_reconf`). (block: scg) */
    void *op_meas_config; ///< NrRrc_MeasConfig given by the remote API until sent (owned), or null
    /* Xn handover: the UE's Xn association, its identifiers there and its
       entry in the association's UE map (xn_ho). (block: nrxn) */
    XUeLink x2;
    /* Xn handover target and its path switch: the Masked IMEISV the source
       gives, the next hop the AMF gives (xn_ho, ng_ho). (block: l79xn) */
    uint8_t ng_imeisv_present; ///< ng_masked_imeisv was received
    uint64_t ng_masked_imeisv; ///< Masked IMEISV, 64 bits
    uint8_t nh[32];            ///< NH of the Path Switch Request Acknowledge
    uint8_t nh_ncc;            ///< its NCC
    uint8_t nh_present;        ///< nh holds a next hop not used yet
    /* Operator reconfiguration of the NR side (`rrc_cnx_reconf`): the
       dedicated SIB1 and the requested SCell list, and the SCell
       reconfiguration that waits for the SCells' deactivation
       (nr_ue_scell.cpp). (block: l81nr) */
    uint8_t *op_sib1;    ///< dedicated SIB1 (UPER, tvk_malloc) until sent, or null
    int32_t op_sib1_len; ///< its bytes
    /// The SCells the UE may have: entries of its PCell (an SCG: PSCell)
    /// cell's `scell_list`, used once reconf_scell_list_set is set.
    int16_t reconf_scells[NR_UE_SERV_CELL_MAX];
    int32_t reconf_scell_count;
    uint8_t reconf_scell_list_set;
    uint8_t scell_release_req;   ///< the next reconfiguration of reason 10 releases and adds SCells
    uint8_t scell_reconf_wait;   ///< an SCell reconfiguration waits for the SCells' deactivation
    uint32_t scell_applied_mask; ///< SCell activation bitmap in force (bit i: index i)
    UECommon
            *scell_reconf_sender; ///< who sends the waiting reconfiguration (the UE, or its master)
    Timer scell_reconf_timer;     ///< the SCell reconfiguration is tried (re-armed while one waits)
    uint8_t scell_timers_bound;   ///< scell_reconf_timer and scell_act_timer are bound
    /* EPS fallback, emergency fallback and the handover towards E-UTRA
       (nr_fallback.h). (block: l79eps) */
    uint8_t eps_fb_pending; ///< an IMS voice flow sends the UE to EPS (kept until it leaves)
    uint8_t voice_fallback; ///< the UE leaves NR for voice (voiceFallbackIndication-r16)
    uint8_t emergency_fb;   ///< the AMF asked for emergency fallback (EmergencyFallbackIndicator)
    uint8_t release_redirect_voice; ///< the kept redirection is a voice fallback
    // (block: l79c) What decides between handover and redirection towards
    // E-UTRA: the AMF's RedirectionVoiceFallback, and the E-UTRA carriers
    // the UE reported measurements of (nr_fallback.h).
    uint8_t redir_voice_fb;       ///< the AMF declared redirection for voice EPS fallback possible
    uint8_t eutra_meas_count;     ///< entries of eutra_meas_earfcn
    int32_t eutra_meas_earfcn[4]; ///< E-UTRA carriers measured, most recent first
    /* What the handovers carry along: the cells the UE visited before this
       one and the AMF's mobility restriction list (ng_ho, ngap_ue, xn_ho).
       (block: l79b) */
    void *ng_ue_history;              ///< Ngap_UEHistoryInformation, newest first (owned), or null
    uint8_t *ng_mobility_restriction; ///< MobilityRestrictionList, APER (tvk_malloc), or null
    int32_t ng_mobility_restriction_len; ///< its bytes
};

/// One scheduled element of an NR cell: a UE serving cell or an MBS
/// broadcast session.
typedef struct NrSchedElem {
    uint8_t kind; ///< NR_SCHED_ELEM_UE or NR_SCHED_ELEM_MBS
    uint8_t half_duplex;
    uint8_t dl_state; ///< 0 not schedulable, 1..5
    uint8_t ul_state; ///< 0 not schedulable, 1..3
    Rbs *rbs;
    RateAvg *dl_average;
    RateAvg *ul_average;
    float dl_efficiency;
    float ul_efficiency;
    uint8_t mbs_index;
    int8_t ul_lookahead; ///< -1 none
    struct {
        int16_t offset; ///< -1 none
        uint16_t period;
        uint16_t length;
    } gap[2];
    struct {
        int16_t offset; ///< -1 none
        uint16_t period;
    } periodic;
    void *owner; ///< NrUeServCell (kind 1) or the MBS session

    /* Per-slot scheduler. (block: nrsched) */
    uint8_t ul_req_prio; ///< class of the UE's pending UL request (UL state 1), 254 none
} NrSchedElem;

enum {
    NR_SCHED_ELEM_UE = 1,
    NR_SCHED_ELEM_MBS = 2,
};

/// The UL channel carriers of a serving cell of a cell with SUL: 0 normal
/// UL, 1 SUL, 2 both (PUSCH and SRS).
typedef struct NrUeUlChanMap {
    int32_t pucch;
    int32_t pusch;
    int32_t srs;
} NrUeUlChanMap;

static inline NrUeCtx *
nr_ue(UECommon *ue)
{
    return reinterpret_cast<NrUeCtx *>(ue);
}

/// The NR context of the other cell group of an MR-DC pair (the NR-DC
/// partner, or the SCG of an NR master), or null.
static inline NrUeCtx *
nr_ue_partner(const NrUeCtx *ue)
{
    UECommon *o = ue->other_cg_ue;
    return o && o->type == UE_TYPE_NR && o != &ue->c ? nr_ue(o) : nullptr;
}

/* ---- Contexts ---- */

/// A new UE of @p cell. @p rnti < 0 asks for a new C-RNTI, else @p rnti is
/// marked used. @p other_cg_ue non-null makes the UE the secondary cell
/// group of that UE. @p ul_on_sul: the preamble came on the supplementary
/// UL. @p ul_bwp_idx: index of the initial UL BWP of the preamble in the
/// UL carrier's cell (the SUL cell with @p ul_on_sul).
/// @return the UE in state UE_STATE_DISCONNECTED, or null (cell full, no
/// RNTI, no serving-cell index, no memory), with nothing left allocated
NrUeCtx *nr_ue_alloc1(NrCell *cell, int rnti, UECommon *other_cg_ue, int ul_on_sul, int ul_bwp_idx);
/// A free C-RNTI of the cell's range (NR_RNTI_MIN, or NR_RNTI_MIN_MSGA in a
/// cell with msgA PUSCH, to NR_RNTI_MAX), next-fit from the last RNTI
/// handed out; -1 and "not enough RNTI" logged when none is left.
int nr_alloc_rnti(NrCell *cell);
/// Releases everything the UE owns and the UE.
void nr_ue_free(NrUeCtx *ue);
/// Recomputes the DL and UL scheduling classes of @p sc's element; nothing
/// when @p sc has none.
void nr_ue_update_sched_elem(NrUeServCell *sc);
/// The same for every serving cell of @p ue.
void nr_ue_update_sched_elems(NrUeCtx *ue);
/// Frees the superseded context old_ue (when another context) at once.
void nr_ue_drop_old_ctx(NrUeCtx *ue);
/// One power-headroom entry of a PHR for @p sc, reported by @p rx_sc.
/// @return 0, -1 when @p ph is absent (NR_PHR_ABSENT)
int nr_ue_handle_phr(NrUeCtx *ue, NrUeServCell *sc, NrUeServCell *rx_sc, int ph_type, int ph,
                     int pcmax);
/// AMF set ID (10 bits) << 38 | AMF pointer (6 bits) << 32 | 5G-TMSI.
uint64_t nr_5g_s_tmsi_pack(int amf_set_id, int amf_pointer, uint32_t tmsi);
/// Ends UL Tx switching of the UE: the PCell's UL carrier state and the two
/// of the second serving cell lose their activation and slot flags.
void nr_ue_ul_tx_switch_deactivate(NrUeCtx *ue);

/* ---- Serving cells ---- */

/// A new serving cell of @p ue on @p cell, not yet in the UE's table.
/// @p ul_chan is given only when the cell has a supplementary UL.
/// @return the record, or null when out of memory
NrUeServCell *nr_ue_scell_new(NrUeCtx *ue, NrCell *cell, int serv_cell_index, int has_ul,
                              const NrUeUlChanMap *ul_chan);
/// (block: nrscc) Prepares the normal (@p sul 0) or supplementary UL
/// carrier state of @p sc: its channels, the serving cell's PUCCH and PUSCH
/// carriers, the UL schedule entries and their slot index, the UE's UL BWP
/// states and the link-adaptation seeds. @p ul_chan only for a SUL source
/// cell; @p srs_only: a carrier for SRS carrier switching only.
/// @return the initial UL efficiency of the carrier
float nr_ue_scell_ul_init(NrUeServCell *sc, const NrUeUlChanMap *ul_chan, int srs_only, int sul);
/// Releases @p sc; with @p detach and an SCell, its references in the
/// PCell's state go too. The caller takes it out of the UE's table.
void nr_ue_scell_free2(NrUeServCell *sc, int detach);
/// The serving cell of @p ue with ServCellIndex @p idx, or null.
NrUeServCell *nr_ue_serv_cell_by_index(NrUeCtx *ue, int idx);
/// Resets the CSI-derived state of @p sc: CQI and rank from the cell's
/// forced or initial values, offsets unknown, DL efficiency from them.
void nr_ue_reset_csi_state(NrUeServCell *sc);
/// Builds the UE's DL BWP states of @p sc and the UL BWP states of its
/// carriers for the UE's kind (normal or RedCap); the first of each list
/// becomes the active BWP.
void nr_ue_scell_set_bwps(NrUeServCell *sc);
/// The lowest serving-cell index free in the UE's bitmap and in
/// @p excluded, marked used. @return the index, or -1 when none
int nr_ue_alloc_scell_idx(NrUeCtx *ue, uint32_t excluded);
/// The UE UL BWP state of the cell BWP @p bwp_id (fatal when none).
NrUeUlBwp *nr_sc_get_ul_bwp(NrUeUlCarrier *ul, int bwp_id);
/// The UE DL BWP state of the cell BWP @p bwp_id (fatal when none).
NrUeDlBwp *nr_sc_get_dl_bwp(NrUeServCell *sc, int bwp_id);
/// With more than two serving cells, sorts the SCells by sort_key, then
/// serving-cell index (the PCell stays first) and rewrites their table_pos.
void nr_ue_sort_scells(NrUeCtx *ue);
/// The S-NSSAI positions of the UE's PDU sessions in the serving cell's
/// list (and the SUL cell's): smallest one, -1 without session or match.
void nr_ue_update_slice_index(NrUeServCell *sc);
/// The same for every serving cell, and for the secondary-cell-group
/// partner of a master UE.
void nr_ue_update_slice_indexes(NrUeCtx *ue);

/* ---- Operator SCell list, SCell reconfiguration and activation.
   (block: l81nr) ---- */

/// Whether entry @p entry of the PCell (SCG: PSCell) cell's `scell_list`
/// may become an SCell of @p ue: always, unless the operator gave the UE a
/// list of its own (reconf_scell_list_set), which must hold it.
int nr_ue_scell_cand_allowed(const NrUeCtx *ue, int entry);
/// Whether the SCell @p sc of @p ue may stay under the operator's list.
int nr_ue_scell_kept(const NrUeCtx *ue, const NrUeServCell *sc);
/// The UE's SCells are to change (reason 10, scell_release_req set): with
/// SCells in use they are deactivated first and the reconfiguration waits
/// for the SCell activation timer (re-tried every 50 ms while one already
/// waits); otherwise it is sent now, on the UE's SRB3 or through its
/// MR-DC master.
void nr_ue_start_scell_reconf(NrUeCtx *ue);
/// Asks the MAC to deactivate every SCell: bitmap to signal 0, the
/// activation MAC CE due, the PCell's scheduled element recomputed.
void nr_ue_deactivate_all_scells(NrUeCtx *ue);
/// The SCell activation bitmap @p bitmap is in force (its MAC CE was
/// acknowledged): SCells whose bit is clear stop being scheduled, an active
/// one is disabled ("disabling scell %d") and its HARQ processes are
/// discarded; the SCell activation timer (25 ms) then enables the SCells of
/// the bitmap, and sends a waiting SCell reconfiguration once the bitmap is
/// empty.
void nr_ue_apply_scell_activation(NrUeCtx *ue, uint32_t bitmap);

/* ---- UL Tx switching activation (nr_ue_scell.cpp). (block: l81t) ---- */

/// Bits of NrUeUlCarrier::ul_tx_switch.slot_flags (one byte per slot of
/// 20 ms on the carrier's UL numerology).
enum {
    NR_UL_TX_SWITCH_OTHER = 1,    ///< the other carrier of the pair sends in the slot
    NR_UL_TX_SWITCH_AT_END = 2,   ///< a switching period at the end of the slot
    NR_UL_TX_SWITCH_AT_START = 4, ///< a switching period at the start of the slot
};
/// The UL carrier state of @p ue that is UL Tx switching carrier @p number
/// (0 or 1, its cell's role): without a SUL pair on the PCell, the normal
/// UL of the first (with @p second the next) serving cell that has
/// switching configured on a cell of that number; with a SUL pair, the
/// PCell's NUL or SUL by number (with @p second, a matching carrier of
/// another serving cell). Null when none.
NrUeUlCarrier *nr_ue_ul_tx_switch_carrier(NrUeCtx *ue, int number, int second);
/// Activates UL Tx switching of @p ue when both carriers exist and neither
/// is activated yet: the per-slot flags of both (and of a further carrier
/// of number 1) are rebuilt from the second carrier's UL slot pattern and
/// the cells' switching-period locations ("activating UL Tx Switching").
void nr_ue_ul_tx_switch_activate(NrUeCtx *ue);

/* ---- Scheduled elements of a cell ---- */

/// Adds an element for @p sc to its cell and computes its classes.
/// @return its index
int nr_sched_elem_add(NrUeServCell *sc);
/// Removes the element of @p sc (the last element moves into its place);
/// nothing when @p sc has none.
void nr_sched_elem_del(NrUeServCell *sc);

/* ---- Cell ---- */

/// Frees every UE of the cell, then the scheduled-element array (cell end).
void nr_cell_ue_end(NrCell *cell);

#ifdef __cplusplus
}
#endif
