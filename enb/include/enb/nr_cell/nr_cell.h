/// NR cells: the parameter record of one `nr_cell_list` entry, the cell
/// record with its carrier, numerology, SS/PBCH burst and TDD pattern, and
/// the cell's start and end.
///
/// Everything here runs on the main thread: the parameters while the
/// configuration is read, the start while the base station is built, the
/// end after the worker pools have stopped. Configuration errors end the
/// process: status 10 for an error reported against a configuration value
/// ("%s:%d: " and the text, with " (NR Cell #%d)" while the parameters are
/// read), status 1 for the other start-up failures (config_error_exit()).
#pragma once

#include "enb/engine/enb_stats.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/nr_cell/nr_cell_ids.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_csi.h"
#include "enb/nr_cell/nr_dl_bwp.h"
#include "enb/nr_cell/nr_harq_timing.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_cell/nr_mac_cfg.h"
#include "enb/nr_cell/nr_meas_cfg.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/nr_cell/nr_pdsch_cfg.h"
#include "enb/nr_cell/nr_prach_cfg.h"
#include "enb/nr_cell/nr_pucch_grid.h"
#include "enb/nr_cell/nr_sdt_cfg.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_cell/nr_start_opts.h"
#include "enb/nr_cell/nr_ue_opts.h"
#include "enb/nr_cell/nr_ul_bwp.h"
#include "enb/nr_cell/plmn_info.h"
#include "enb/nr_mac/nr_common_pdsch.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "libcutils/msg_list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrMod NrMod;
typedef struct NrDemod NrDemod;
typedef struct NrDemodEvent NrDemodEvent;
typedef struct TrxDriverState TrxDriverState;

enum {
    NR_CELL_MAX_BANDS = 8,
    NR_MAX_SSB = 64,           ///< SSB candidate positions at most
    NR_CELL_MAX_SLOTS = 320,   ///< slots of 20 ms at 120 kHz
    NR_MSG1_SCS_OWN = 255,     ///< the preamble format has its own spacing
    NR_CELL_RB_SYMB_LEN = 304, ///< per-RB PDCCH occupancy entries (275 RBs and a 24-RB layout)
};

/// UL frequency of a cell without an uplink carrier, Hz: it only has to
/// differ from the DL frequency and lie outside every band.
#define NR_DL_ONLY_UL_FREQ INT64_C(2450000000)
/// Lowest DL frequency of FR2, Hz.
#define NR_FR2_MIN_FREQ INT64_C(17300000000)

/// SSB periods in ms, by period index.
extern const int16_t nr_ssb_period_ms[6];

/// The parameters of one `nr_cell_list` entry.
typedef struct NrCellParams {
    JSONValue *obj;             ///< the cell's entry (borrowed); the start reads it again
    CellCommonConfig common;    ///< `rf_port`, `dl_sync` ... (cell_parse_common_params())
    uint8_t ntn_band;           ///< the first band is a satellite band
    uint8_t ntn_on_terrestrial; ///< terrestrial bands and an `ntn` object
    uint16_t cell_id;
    uint16_t bands[NR_CELL_MAX_BANDS];
    uint8_t band_count;
    int32_t dl_nr_arfcn;
    int32_t ul_nr_arfcn; ///< 0 for a DL-only cell
    int64_t dl_freq;     ///< Hz
    int64_t ul_freq;     ///< Hz; NR_DL_ONLY_UL_FREQ for a DL-only cell
    int32_t dl_offset;   ///< carrier centre - RF port centre, subcarriers (RF port mapping)
    int32_t ul_offset;
    uint8_t n_antenna_dl;
    uint8_t n_antenna_ul;
    uint8_t ul_frequency_shift_7p5_khz;
    int8_t ss_pbch_block_power; ///< dBm
    uint8_t mu;
    uint16_t dl_bw_mhz;
    uint16_t ul_bw_mhz;
    uint16_t n_rb_dl;
    uint16_t n_rb_ul;
    uint16_t n_id_cell;
    uint8_t ssb_mu;
    uint8_t ssb_l;       ///< 4, 8 or 64
    uint64_t ssb_bitmap; ///< bit i: position i transmitted
    uint8_t ssb_case_c;
    uint8_t ssb_period; ///< index into nr_ssb_period_ms
    uint8_t ssb_offset; ///< 5 ms units
    float power_pss;    ///< linear amplitude factor
    uint16_t prach_config_index;
    uint8_t msg1_scs;    ///< numerology, NR_MSG1_SCS_OWN for long formats
    PlmnInfo *plmn_list; ///< owned
    int32_t plmn_count;
    int32_t plmn_id_count;    ///< PLMN identities over all entries
    int32_t npn_count;        ///< NPN entries
    int32_t rx_to_tx_latency; ///< 0: not set
    uint8_t fr2;
    uint8_t ims_emergency_support;
    uint8_t ecall_over_ims_support;
    uint8_t hsdn;
    uint8_t idle_mode_measurement_eutra;
    uint8_t idle_mode_measurement_nr;
    uint8_t compute_ber;
    uint8_t compute_mer;
    uint8_t compute_freq_shift;
    float cell_gain;        ///< dB
    const char *label;      ///< borrowed, may be null
    uint8_t no_ssb_allowed; ///< an empty SSB bitmap is allowed
} NrCellParams;

/// TDD pattern and per-slot symbol counts of a cell.
typedef struct NrCellTdd {
    uint8_t ref_mu; ///< reference numerology of the pattern
    NrTddPattern p1;
    NrTddPattern p2;
    uint8_t has_p2;
    int32_t dl_period;                   ///< DL slots
    int32_t ul_period;                   ///< UL slots (`ul_tdd_period`)
    uint8_t dl_symbs[NR_CELL_MAX_SLOTS]; ///< over 20 ms, 20 << mu entries
    uint8_t ul_symbs[NR_CELL_MAX_SLOTS]; ///< over 20 ms, 20 << ul_mu entries
    uint8_t dl_symbs_max;
    uint8_t ul_symbs_max;
    int8_t n_ta_offset_idx; ///< index of "0", "25600", "39936"; -1 for FR2 (13792)
    int32_t n_ta_offset;    ///< N_TA,offset in Tc units
    int32_t n_ta_samples;   ///< N_TA,offset in samples
} NrCellTdd;

/// One NR cell. Begins with its common head (`type` = CELL_TYPE_NR).
typedef struct NrCell {
    CellCommon cell_common;
    NrCellParams *params; ///< the parameter record (borrowed from the configuration)

    /* identity */
    uint64_t nr_cell_identity; ///< 36 bits

    /* numerology and time */
    uint8_t mu;
    uint8_t ul_mu;
    uint8_t dl_mod_mu; ///< numerology given to the modulator
    uint8_t ul_dem_mu; ///< numerology given to the demodulator
    uint8_t ssb_mu;
    uint8_t fr2;
    uint8_t is_tdd;
    int32_t slots_per_frame;
    int32_t dl_slots_per_cycle; ///< 10240 << mu
    int32_t ul_slots_per_cycle;
    int64_t cur_slot;
    int64_t ul_cur_slot;

    /* carrier and power */
    uint16_t bands[NR_CELL_MAX_BANDS];
    uint8_t band_count;
    int8_t p_max[NR_CELL_MAX_BANDS];                         ///< dBm, CELL_P_MAX_ABSENT: not set
    uint8_t additional_spectrum_emission[NR_CELL_MAX_BANDS]; ///< NR_ASE_ABSENT: not set
    int32_t dl_nr_arfcn;
    int32_t ul_nr_arfcn;
    int64_t dl_freq;
    int64_t ul_freq;
    uint16_t dl_bw_mhz;
    uint16_t ul_bw_mhz;
    uint16_t n_rb_dl;
    uint16_t n_rb_ul;
    uint8_t ssb_width; ///< PRBs: 12 for a 3 MHz channel, else 20
    uint8_t n_antenna_dl;
    uint8_t n_antenna_ul;
    uint16_t n_id_cell;
    float rf_gain;   ///< linear, of the RF port
    float cell_gain; ///< dB
    uint8_t manual_ref_signal_power;
    float ref_signal_power_inv; ///< 1 / 10^(ss_pbch_block_power / 20) when manual
    int8_t ss_pbch_block_power;
    uint16_t prach_config_index;
    uint8_t msg1_scs; ///< 0 when the format has its own spacing

    /* SS/PBCH burst */
    uint8_t ssb_l;
    uint64_t ssb_bitmap;
    uint8_t ssb_case_c;
    uint8_t ssb_period; ///< 5 ms units
    uint8_t ssb_offset; ///< 5 ms units
    int32_t nz_ssb_index_count;
    uint8_t ssb_index_list[NR_MAX_SSB]; ///< transmitted positions, ascending
    uint8_t ssb_index_rank[NR_MAX_SSB]; ///< position -> rank
    float *ssb_precoding;               ///< nz_ssb_index_count rows of n_antenna_dl (re, im) pairs
    float ssb_power_offset;             ///< dB
    uint8_t *ssb_slot_map;              ///< 5 << mu entries (half frame)

    /* TDD */
    NrCellTdd tdd;

    /* physical layer */
    int32_t dl_offset; ///< carrier centre - RF port centre, subcarriers
    int32_t ul_offset;
    int64_t dl_port_freq; ///< RF port centre frequencies, Hz
    int64_t ul_port_freq;
    NrMod *mod;
    struct FcsimState *fcsim; ///< the cell's fading simulator (`channel_dl`), or null (owned)
    NrDemod *demod;
    DsuRing *demod_ring;     ///< UL reception ring: the work of each UL slot (ul_rx_slots)
    uint8_t dmrs_type_a_pos; ///< 0: position 2, 1: position 3
    uint8_t mu_mimo_enable;  ///< co-scheduled PUSCHs are detected jointly

    /* per-PRB data */
    uint16_t *dl_prb_table; ///< n_rb_dl entries
    int32_t dl_prb_count[2];
    int32_t dl_prb_words; ///< 64-bit words of a DL PRB bitmap
    int32_t ul_prb_words;

    /* PLMN information and slices */
    PlmnInfo *plmn_list; ///< owned copy
    int32_t plmn_count;
    LteSnssaiList ran_slicing;

    uint8_t sa; ///< standalone: non-empty PLMN information list

    /* SSB placement and CORESET#0 (set by the CORESET configuration) */
    int32_t ssb_nr_arfcn;
    int32_t k_ssb;
    int32_t ssb_prb_start;
    uint8_t coreset0_configured;
    uint8_t coreset0_idx;
    int32_t coreset0_prb_start;
    int32_t coreset0_prb_count;

    /* random access (set by the random-access configuration) */
    int32_t prach_config_count; ///< PRACH configurations of the demodulator

    /* options of every cell kind */
    uint8_t empty_bsr_grant;
    int32_t empty_bsr_grant_duration;
    int32_t empty_bsr_grant_tb_len;
    int32_t sched_log_period_frames;

    /* cell selection and barring (standalone cells: SIB1) */
    int32_t inactivity_timer; ///< ms
    uint8_t intra_freq_reselection;
    int8_t q_rx_lev_min;      ///< -70 .. -22
    uint8_t delta_rx_lev_min; ///< 0: absent
    int8_t q_qual_min;        ///< 0: absent
    uint8_t delta_qual_min;
    uint8_t sib1_repetition_period; ///< 2, 4, 8 or 16 (period / 10 ms)
    uint8_t sib_enable;
    int32_t pws_max_segment_len;
    int8_t pws_si_periodicity; ///< index of 8 .. 512 frames
    NrPwsState pws;            ///< the warnings being broadcast
    uint8_t direct_to_cell;    ///< Direct-To-Cell service of a terrestrial band
    NrMbsBroadcast mbs;
    uint8_t high_speed_meas_flag;

    /* test modes and HARQ-ACK codebook */
    NrTmPdsch tm_pdsch;
    NrTestMode test_mode;
    uint8_t pdsch_harq_ack_codebook; ///< 0 dynamic, 1 semi-static
    int32_t pdsch_harq_ack_max;

    /* scheduling request and SUL */
    int32_t sr_period; ///< slots, 0 none
    int32_t sr_offset; ///< -1 not placed
    uint8_t simultaneous_sr_csi;
    struct {
        uint8_t type;  ///< 0 none, NR_SUL_SOURCE, NR_SUL_SERVE
        uint16_t band; ///< SUL band of a serving cell
        int8_t p_max;  ///< of the SUL carrier
        uint8_t additional_spectrum_emission;
        int32_t cell_count; ///< cells that use this one as SUL
    } sul_config;

    /* RRC release and admission */
    int8_t t304;         ///< index of 50, 100, 150, 200, 500, 1000, 2000, 10000 ms
    void **rrc_redirect; ///< NR RedirectedCarrierInfo values (owned)
    int32_t rrc_redirect_count;
    float gbr_ul_ratio;
    float gbr_dl_ratio;
    uint8_t alternate_retx_scheme;

    /* bearers */
    int32_t ra_cf_preamble_count; ///< contention-free preambles of the PRACH configuration
    uint8_t reconf_sync_cfra;
    uint8_t ho_cfra;
    NrSrbConfig srb_config[3];
    uint8_t explicit_srb_config;
    NrDrbConfig *drb_config; ///< owned, in configuration order
    int32_t drb_config_count;
    uint8_t unsupported_5qi_fallback;

    /* common PUCCH of the UL BWPs (initial BWP) */
    int8_t ul_bwp0_pucch_common_index; ///< TS 38.213 Table 9.2.1-1 row, -1 automatic
    uint8_t common_pucch_len;          ///< symbols

    /* NR-DC, neighbours and fallbacks */
    int32_t *nr_dc_scg_cell_ids; ///< owned
    int32_t nr_dc_scg_count;
    LteNcell *eps_fallback_target;
    LteNcell *emergency_fallback_target;
    int32_t eps_fallback_preferred_method;         ///< 1 handover
    int32_t emergency_fallback_preferred_method;   ///< 2 redirection
    void *forced_ue_nr_cap;                        ///< UE-NR-Capability (owned), or null
    void *rrc_release_cell_reselection_priorities; ///< CellReselectionPriorities (owned)

    /* engine */
    int64_t tick;      ///< due tick of the next slot event (1/8 ms; receive thread writes)
    int32_t tick_step; ///< engine ticks per slot: 8 >> mu
    int32_t rx_frame;  ///< position of the last slot event handled (main thread)
    int32_t rx_slot;
    int64_t slot_events; ///< slot events handled (main thread)

    /* DL BWPs, SSB placement, CORESET#0, CORESETs and search spaces */
    int64_t ssb_freq;      ///< cell SSB centre, Hz
    int32_t ssb_gscn;      ///< 0 when the SSB is given by NR-ARFCN
    int32_t ssb_prb_count; ///< RBs touched by the cell SSB
    int8_t coreset0_table; ///< nr_coreset0_table() number, -1 none
    NrCoreset0Row coreset0_def;
    int8_t search_space0_index;   ///< -1 none
    uint8_t ss0_slot[NR_MAX_SSB]; ///< per SSB index: slot of its SS#0 occasion (in a frame)
    uint8_t ss0_symb[NR_MAX_SSB]; ///< per SSB index: first CORESET#0 symbol
    uint8_t sib1_tdra_row[NR_CELL_MAX_SLOTS]; ///< default table A row (1..16) of SIB1, 0 none
    NrSsbEntry ssb_list[NR_MAX_SSB_ENTRY];
    int32_t ssb_list_count;
    NrDlBwp *dl_bwp; ///< dl_bwp_count records, owned
    int32_t dl_bwp_count;
    uint8_t first_active_dl_bwp;
    uint8_t default_dl_bwp;
    uint8_t bwp_inactivity_timer; ///< index, 255 none
    uint8_t initial_dl_bwp_disabled;
    NrCoreset *coresets; ///< coreset_count records (at most NR_MAX_CORESET), owned
    int32_t coreset_count;
    uint64_t ss_id_used;          ///< search-space ids in use
    uint8_t pdcch_symb_threshold; ///< largest end symbol of any CORESET
    uint8_t force_dci_0_0;
    uint8_t force_dci_1_0;
    uint8_t paging_alt_n_candidates;
    int32_t pdcch_per_slot_max;
    NrRedcap redcap;
    NrBwpSwitch bwp_switch;
    uint8_t allow_rrc_bwp_switch; ///< set by the UL configuration
    /* PDSCH configuration, PRS, LTE CRS rate matching, UL Tx switching. */
    NrPdschCell pdsch;                           ///< cell-wide PDSCH settings (BWP #0's `pdsch`)
    NrRateMatchPattern *cell_rate_match_pattern; ///< owned
    int32_t cell_rate_match_count;
    NrPrsSet *prs_sets; ///< owned
    int32_t prs_set_count;
    NrLteCrsConfig lte_crs;
    const NrLteCrsPartner *dss_lte; ///< set by the DSS pairing; null without partner
    NrUlTxSwitch ul_tx_switch;

    /* UL BWPs and PUSCH configuration. */
    NrUlBwp *ul_bwp; ///< ul_bwp_count records, owned; index 0 the initial BWP
    int32_t ul_bwp_count;
    int8_t prach_ul_bwp;         ///< index of the BWP with the complete PRACH configuration
    uint8_t first_active_ul_bwp; ///< index
    uint8_t initial_ul_bwp_disabled;
    NrPuschCellCfg pusch; ///< from the initial BWP's `pusch` object

    /* PUCCH and SRS configuration of the UL BWPs. */
    NrPucchCellCfg pucch; ///< from the initial BWP's `pucch` object
    NrSrsCellCfg srs;     ///< per-slot SRS symbols, shared by all BWPs

    /* Random access, configured grant, RRC inactive and small-data transmission. */
    NrPrachCfg prach;
    NrTwoStepRach two_step;
    uint8_t feature_mask;   ///< NR_FEATURE_* of the partitions that are not SUL-only
    int8_t feature_prio[4]; ///< RedCap, SDT, Msg3 repetition, eRedCap; -1 none
    NrSulUse sul;
    NrRrcInactive rrc_inactive;

    /* HARQ timing and time-domain allocation lists. */
    NrHarqTiming harq;
    /* Links to the other NR cells (resolved once all cells exist). */
    NrCellLinks links;
    /* CSI-RS, TRS, CSI-IM, CSI reports, TCI states; PUCCH grid and pools. (block: nrcsi) */
    NrCsiCfg csi;                          ///< `csi_rs`
    int32_t pucch_alloc_period;            ///< slots covered by the PUCCH grid
    NrPucchGridEntry *pucch_grid;          ///< pucch_alloc_period x n_rb_ul entries (owned)
    uint8_t *pucch_slot_flag;              ///< per grid slot: 1 when it holds the PUCCH region
    uint8_t pucch_srs_max;                 ///< largest SRS symbol count of a PUCCH slot
    NrPucchPool pucch_pool[NR_MAX_UL_BWP]; ///< per UL BWP (index as cell->ul_bwp)
    int8_t pucch_switch_bwp;               ///< BWP index owning the BWP-switch resource, -1 none
    uint8_t pucch_switch_place;            ///< its placement (NR_PUCCH_PLACE_*)

    /* System information, access barring, NR neighbours, SMTC, measurement configuration. (block:
     * nrsi) */
    NrSiConfig si;             ///< SI messages, SIB1 parameters, pending SIB update
    NrCellMeas meas;           ///< measurement configuration and gap
    NrSmtc ncell_smtc;         ///< accumulated SMTC of the NR neighbours
    uint8_t eutra_duplex_bits; ///< 0x60: a TDD E-UTRA neighbour, 0x80: an FDD one

    /* MAC, DRX, paging, UE assistance; cell support services; UE options. (block: nrmac) */
    NrMacCfg mac;
    NrDrxCfg drx; ///< also the cell's DRX offset allocator
    NrPagingCfg paging;
    /// Queued paging records (NrPagingRecord, nr_rrc/nr_paging.h) by PF
    /// mod 32; set up with the first record.
    ListHead paging_lists[32];
    /// Per frame of the counting window (paging.pf_mask + 1 frames), four
    /// counters: records due in each PO (PEI group while the early
    /// indication waits). Null before the first record.
    uint16_t *paging_load;
    uint8_t paging_ready; ///< paging_lists are initialised
    int64_t paging_tx;    ///< P-RNTI DCIs sent (with or without PCCH)
    int64_t pei_tx;       ///< PEI DCIs sent
    NrUeAssistCfg ue_assist;
    NrCellSvc svc;
    uint8_t si_mod_pending;
    int32_t si_mod_period; ///< frames: the SI coefficient x the default paging cycle; 0 unknown
                           ///< (256)
    uint32_t si_mod_b1;    ///< next modification boundaries, hyper-frame x 1024 + frame
    uint32_t si_mod_b2;
    uint32_t hfn; ///< hyper-frame number of the cell's DL counter
    NrUeOpts ue_opts;

    /* (block: nrsync) */
    LteInput *dl_sync_input;     ///< slave receive stream of the donor synchronisation, or null
    NrDemod *dl_sync_demod;      ///< its receiver in synchronisation mode
    int32_t dl_sync_ssb_period;  ///< donor SSB period, 5 ms units
    int32_t dl_sync_pci;         ///< donor cell chosen, -1 before (receive thread)
    int32_t dl_sync_ssb_index;   ///< SSB followed, -1 before a lock (receive thread)
    int32_t dl_sync_locked;      ///< the receiver is locked (receive thread)
    int32_t dl_sync_align;       ///< the uplink waits for its re-alignment (receive thread)
    struct DlSync *dl_sync;      ///< the synchronisation's state, keys and remote-API side (owned)
    int32_t dl_sync_locks;       ///< locks so far (receive thread)
    int32_t dl_sync_pbch_errors; ///< consecutive PBCH CRC failures of the followed SSB (receive
                                 ///< thread)
    int64_t dl_sync_pbch_ok;     ///< PBCH of the followed SSB decoded (receive thread)
    /// Per-slot transmission window against the donor's SSB, 20 << mu
    /// entries, or null before the first SSB choice (main thread).
    struct NrTxWindow *dl_sync_window;
    /* downlink slot timing and the MIB (main thread) */
    int64_t rx_pos;        ///< sample position of the last announced UL slot, radio rate
    int64_t rx_pos_latest; ///< the same, as the receiver announced it last (receive thread)
    int64_t dl_slots_late; ///< DL slots not sent: their transmit time had passed
    uint16_t dl_sfn;       ///< SFN of the DL slot being prepared
    uint8_t dl_slot;       ///< DL slot in the frame
    uint8_t time_init;     ///< the DL counters are set (first slot start done)
    uint8_t mib_sent;      ///< a MIB has been built
    uint8_t mib_due;       ///< the next DL slot sent carries the MIB
    uint8_t mib[4 * NR_MAX_SSB_ENTRY]; ///< last MIB array: per SSB position, k_SSB >> 4, 3 bytes
    int64_t mib_builds;                ///< MIB arrays built
    int64_t dl_slots;                  ///< DL slot descriptors handed to the port
    uint8_t ssb_power_changed; ///< the SS/PBCH block power is derived again at the SI boundary

    /* DL slot of the NR MAC (main thread) */
    NrDlAllocRing dl_ring; ///< per-slot PRB bitmaps, 32 slots
    uint8_t dl_maps_ready; ///< the ring has been prepared since the cell started
    uint8_t dl_dir;        ///< common allocations of the slot search from the high end
    uint16_t pdcch_rb_symb[NR_CELL_RB_SYMB_LEN]; ///< per carrier RB: symbols used by PDCCHs (bit s)
    struct NrPdcchAlloc *pdcch_list[NR_MAX_CORESET]; ///< per CORESET: its PDCCHs of the slot
    NrSlotDesc *dl_desc;  ///< descriptor of the slot being prepared, null when none
    int32_t dl_pdsch_cap; ///< capacities of its arrays
    int32_t dl_pdcch_cap;
    int64_t sib1_tx; ///< SIB1 PDSCHs placed
    int64_t si_tx;   ///< other SI PDSCHs placed

    /* Periodic CSI-RS of the current DL slot (nr_csi_rs_place_periodic()).
       (block: nrcsi) */
    int32_t dl_csi_rs_re; ///< REs per PRB its CSI-RS and ZP CSI-RS take where present

    /* Periodic resources of the UEs (main thread). (block: nrperiodic) */
    int32_t meas_gap_rot;     ///< rotating start of the next UE's gap search, slots
    int32_t ded_res_ue_count; ///< UEs holding dedicated periodic resources

    /* Per-slot scheduler state and statistics (main thread). (block: nrsched) */
    NrCellSched sched;        ///< last direction served, half-duplex shares
    CellStatsBlock stats_blk; ///< scheduler statistics snapshots (cell_stats_block())

    /* (block: ntn) */

    /* NR UE contexts and scheduled elements (main thread). (block: nrue) */
    /// One element per UE serving cell (and MBS broadcast session) on the
    /// cell, sched_elem_count of sched_elem_capacity in use; made with the
    /// first element, owned (enb/nr_rrc/nr_ue.h).
    struct NrSchedElem *sched_elems;
    int32_t sched_elem_count;
    int32_t sched_elem_capacity;

    /* UL reception and PRACH detections (main thread, except where said). (block: nrulrx) */
    /// The records of demod_ring by ring index (NR_UL_RX_SLOTS, owned):
    /// written by the slot start, read by the receive thread.
    struct NrUlRxSlot *ul_rx_slots;
    int64_t ul_rx_not_prepared; ///< UL slots not prepared: no free ring record
    /// A slot has been prepared: from then on the receive side waits for
    /// the work of every slot it announces (atomic).
    uint8_t ul_rx_started;
    uint8_t rx_slot_skipped;   ///< the receiver skipped the last slot announced
    uint8_t prach_ignore_next; ///< the next PRACH detection is ignored (Direct-To-Cell)
    int64_t prach_detections;  ///< PRACH detections handled

    /* Random-access responses and the UL allocation ring (main thread). (block: nrrar) */
    NrUlAllocRing ul_ring;      ///< per-slot PRB bitmaps, 64 UL slots
    uint8_t ul_maps_ready;      ///< the ring has been prepared since the cell started
    uint8_t ul_dir;             ///< common UL allocations of the slot search from the high end
    int16_t ul_prach_countdown; ///< slots of the PRACH occasion still to mark in the ring
    /// The UL schedule cycle: a multiple of the ring and of the PUCCH grid
    /// period that divides the UL slot wrap; per slot index the list of
    /// UL schedule entries (NrUeUlSched::link, nr_ul_sched_list()), owned.
    int32_t ul_sched_slots_size;
    ListHead *ul_sched_lists;
    ListHead ra_wait_list; ///< UEs waiting for their random-access response (NrUeCtx::ra_link)
    int64_t rar_tx;        ///< RAR PDSCHs placed
    int64_t rar_late;      ///< UEs whose response window ended without a response

    /* DL UE scheduling (main thread). (block: nrdl) */
    /// Per DL slot mod 8: the DL HARQ processes whose PDSCH goes out in it
    /// (NrDlDataTransfer::tx_next), null when none.
    struct NrDlDataTransfer *dl_tx_list[8];
    int64_t dl_ue_tx_tb;    ///< UE transport blocks sent without HARQ-ACK
    int64_t dl_ue_tx_bytes; ///< their bytes
    int64_t dl_ue_pdsch;    ///< UE PDSCHs sent

    /* Decoded PUSCHs (main thread). (block: nrpusch) */
    int64_t pusch_crc_ok;   ///< transport blocks received
    int64_t pusch_rx_bytes; ///< their bytes
    int64_t pusch_crc_fail; ///< PUSCHs with a bad CRC
    int64_t pusch_given_up; ///< transport blocks given up

    /* DL HARQ-ACK feedback and PUCCH results (main thread). (block: nrpucch) */
    int64_t dl_harq_ack;       ///< DL transport blocks acknowledged
    int64_t dl_harq_nack;      ///< negative (or missing) acknowledgements
    int64_t dl_harq_fail;      ///< DL transport blocks given up
    int64_t dl_harq_ack_bytes; ///< bytes of the acknowledged blocks
    uint8_t harq_recovery;     ///< persistent HARQ failure first tries a PDCCH order
    int64_t pucch_rx;          ///< PUCCH results handled
    int64_t sr_rx;             ///< scheduling requests detected

    /* Aperiodic SRS and SRS results (main thread). (block: nrsrs) */
    /// Per UL BWP (index as cell->ul_bwp) with aperiodic SRS: the occupancy
    /// of its aperiodic SRS places, NR_UL_ALLOC_SLOT_COUNT records by UL
    /// slot (nr_mac/nr_ul_alloc.h), owned; null for the other BWPs.
    struct NrSrsApSlot *srs_ap_ring[NR_MAX_UL_BWP];
    int64_t srs_rx; ///< SRS results handled

    /* DL BWP variants by slot (nr_ue_get_dl_bwp_variant()). (block: svc102) */
    /// Per slot of 20 ms (20 << mu entries): non-zero when the UEs out of
    /// random access use the second variant of their DL BWP; null (not
    /// configured): always the first (owned, nr_cell_set_dl_bwp_variants()).
    uint8_t *dl_bwp_variant_slots;
} NrCell;

/// The cell's DL BWP of identity @p id, or null.
static inline const NrDlBwp *
nr_cell_dl_bwp_by_id(const NrCell *c, int id)
{
    for (int i = 0; i < c->dl_bwp_count; i++)
        if (c->dl_bwp[i].bwp_id == id)
            return &c->dl_bwp[i];
    return NULL;
}

/// The cell's UL BWP of identity @p id, or null.
static inline const NrUlBwp *
nr_cell_ul_bwp_by_id(const NrCell *c, int id)
{
    for (int i = 0; i < c->ul_bwp_count; i++)
        if (c->ul_bwp[i].bwp_id == id)
            return &c->ul_bwp[i];
    return NULL;
}

/// Whether the cell has an uplink carrier with BWPs.
static inline int
nr_cell_has_uplink(const NrCell *c)
{
    return c->ul_nr_arfcn != 0 && c->ul_bwp_count > 0;
}

/* ---- Parameters ---- */

/// Reads one `nr_cell_list` entry @p obj into @p p (zeroed first). Every
/// error ends the process (status 10 with the "NR Cell #%d" context; status
/// 1 without a complete PRACH configuration).
void nr_parse_cell_params(NrCellParams *p, const EnbConfig *cfg, JSONValue *obj);
/// Frees what @p p owns.
void nr_cell_params_free(NrCellParams *p);

/* ---- TDD ---- */

/// Reads the cell's TDD pattern (TDD cells) and fills the 20 ms slot arrays
/// and the N_TA offset; needs `mu`, `ul_mu`, `is_tdd` and `fr2` of @p cell.
/// @param sample_rate of the RF port, Hz
/// @return the N_TA offset in samples
int nr_cell_parse_tdd(NrCell *cell, const JSONValue *obj, int sample_rate);

/// The RF port's DL and UL symbol intervals of a TDD cell ([0] DL, [1] UL).
/// @param subframe_offset of the cell
void rf_port_get_tdd_config_nr(RfPortTddConfig out[2], const NrCell *cell, int subframe_offset);

/* ---- Start and end ---- */

/// Builds the cell from @p p (see the file comment for failures).
NrCell *nr_cell_init(EnbCtx *enb, const EnbConfig *cfg, NrCellParams *p);
/// Start of the cell with the radio: unless `rx_epre_in_dbfs` is set, the
/// radio's absolute receive-power reference of the cell's first receive
/// channel is added to the cell's RX level offset.
void nr_cell_start(NrCell *cell, TrxDriverState *trx);
/// Drains the demodulator, ends the physical layer and frees the cell.
void nr_cell_end(NrCell *cell);

/// Beam angle (radians) of the SSB of rank @p rank among @p count for the
/// object form of `ssb_precoding`: the beams spread evenly over
/// @p total_width_deg, centred on broadside.
float nr_ssb_beam_angle(int total_width_deg, int rank, int count);
/// Steps 8 and 9 of the start: the SSB position lists and the precoding
/// matrix from `ssb_precoding` and `ssb_power_offset` of @p obj (needs
/// `ssb_l`, `ssb_bitmap` and `n_antenna_dl`).
void nr_cell_build_ssb_lists(NrCell *cell);
void nr_cell_build_ssb_precoding(NrCell *cell, const JSONValue *obj);
/// The SSB frequency positions of the modulator: the cell SSB, then the
/// SSBs of the BWPs that do not hold it (at most NR_MOD_MAX_SSB_POS), each
/// as its centre's offset from the port centre in SSB subcarriers.
void nr_cell_set_mod_ssb_positions(const NrCell *cell, struct NrModConfig *mc);
/// The summary lines of the cell in the log header.
void nr_cell_log_summary(NrCell *cell);

/* ---- Engine ---- */

/* The owner callback of the cell's demodulator is nr_ul_slot_start()
 * (enb/nr_mac/nr_ul_rx.h). */
/// The engine tick at which the cell's next slot event is due.
int64_t nr_cell_get_tick(const NrCell *cell);
/// Main thread: a slot event of the cell reached the engine (@p frame,
/// @p slot: the announced slot; @p pos its first sample, radio rate, from
/// the receive stream's start).
void nr_cell_slot_event(NrCell *cell, int frame, int slot, int64_t pos);

/// Per-slot entry of the cell (main thread, each engine phase of its
/// numerology, before the schedulers): DL time, the port's TTI list with
/// the cell's DL slot node, its symbol counts and the MIB array when due.
void nr_cell_slot_start(NrCell *cell);
/// DL symbols of slot @p slot (any count of the cell's slots: taken over
/// its 20 ms pattern): 14 in an FDD cell.
int nr_cell_slot_dl_symbols(const NrCell *cell, int64_t slot);
/// End of the cell's DL slot preparation (after the schedulers of the TTI):
/// the PDCCHs placed in the slot's CORESETs are encoded into the slot
/// descriptor's PDCCH groups, then the DL slot and SFN move on.
void nr_prepare_dl_tx(NrCell *cell);
/// The 4-byte MIB entry of SSB position @p j for the DL frame @p sfn:
/// k_SSB >> 4 (0 in FR2), then the BCCH-BCH message (24 bits, PER).
void nr_cell_mib_entry(const NrCell *cell, int j, int sfn, uint8_t out[4]);
/// The MIB of SSB position 0 on its way out: logged (RRC, BCCH-BCH) from
/// the second build on when the log's "mib" option is on, then handed to the
/// data-hook plug-in's modify hook (channel 0), which may replace its 3
/// bytes in @p msg.
void nr_cell_mib_trace(NrCell *cell, uint8_t msg[3]);
/// Port DL job: runs the NR modulator of every slot node of @p list.
void nr_dl_port_modulate(ListHead *list);
/// Frees the slot nodes of @p list with their descriptors' contents.
void nr_dl_port_desc_free(ListHead *list);
/// Called for each NR slot node of a port's per-TTI list.
typedef void NrDlSlotVisitFn(void *opaque, const NrCell *cell, int sfn, int slot,
                             const NrSlotDesc *desc);
/// Walks the NR slot nodes of @p list (EnbDlPortList::nr), read only: the
/// cell, its DL frame and slot in the frame, and the slot descriptor. Meant
/// for the port-list observer of the engine (enb_dl_port_list_observer).
void nr_dl_port_for_each_slot(const ListHead *list, NrDlSlotVisitFn *fn, void *opaque);

#ifdef __cplusplus
}
#endif
