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
} NrUlDataTransfer;

/// A reference to a UL HARQ process held by a record of another part (a
/// PUSCH reception, for one), embedded in that record and linked into the
/// serving cell's ul_harq_refs: when the serving cell's processes are
/// released, the link is taken out and dt cleared.
typedef struct NrUlHarqRef {
    ListHead link;
    NrUlDataTransfer *dt;
} NrUlHarqRef;

/// The UE's view of one DL BWP of a cell.
typedef struct NrUeDlBwp {
    const NrDlBwp *dl_bwp; ///< the cell's BWP
    uint8_t index;         ///< position in NrUeServCell::dl_bwps
    uint16_t ss_offset[NR_UE_MAX_SS];
    uint8_t mcs_table;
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
    void *ap_csi_triggers;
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
};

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

    /* PUSCH results (nr_demod_handle_pusch_decoded()). */
    int32_t ul_consecutive_fail; ///< PCell transport blocks given up in a row
    UeTaAccum ta_accum;          ///< timing-advance estimates since the last command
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
/// Releases @p sc; with @p detach and an SCell, its references in the
/// PCell's state go too. The caller takes it out of the UE's table.
void nr_ue_scell_free2(NrUeServCell *sc, int detach);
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
