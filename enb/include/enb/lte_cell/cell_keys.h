/// Cell keys of an LTE cell that steer its UEs: transmission modes and CSI
/// reporting, MAC timers and DRX, UE-handling and test options, SCells,
/// semi-persistent scheduling, carrier sense, test models, measurement
/// reporting and neighbour cells.
///
/// lte_cell_init() runs every parser once while it builds the cell; the
/// remote API's `config_set` runs lte_cell_parse_ue_options() again, so that
/// one reads every key with the cell's current value as default. The
/// records below are embedded in LteCell. Main thread only.
#pragma once

#include "common/json.h"
#include "common/lte_util.h"
#include "enb/lte_cell/enb_config.h"
#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;
typedef struct EnbCtx EnbCtx;
typedef struct CellCommon CellCommon;

enum {
    LTE_CSI_NZP_MAX = 3,
    LTE_CSI_ZP_MAX = 4,
    LTE_CSI_IM_MAX = 3,
    LTE_CBSR_BYTES_MAX = 14, ///< 109 bits of the widest codebook restriction
    LTE_SCELL_MAX = 7,
    LTE_SCELL_MAX_NR = 15,
    LTE_NCELL_MULTI_BAND_MAX = 8,
    LTE_CAP_BANDS_MAX = 16,
    LTE_MEAS_ABSENT = 255, ///< s_measure, forced gap offset: none
    NCELL_TYPE_EUTRA = 0,
    NCELL_TYPE_NR = 1,
};

/* ---- Transmission mode and CSI ---- */

/// Period and offset of a CSI resource with its subframe configuration
/// index (I_CSI-RS of TS 36.211 Table 6.10.5.3-1).
typedef struct LteCsiRsPeriod {
    int32_t period; ///< 5, 10, 20, 40, 80 subframes
    int32_t offset; ///< 0..period - 1
    int32_t config_index;
} LteCsiRsPeriod;

/// One non-zero-power CSI-RS resource.
typedef struct LteCsiRsNzp {
    LteCsiRsPeriod p;
    int32_t n_antenna;       ///< 1, 2, 4, 8
    int32_t resource_config; ///< CSI reference signal configuration
    int32_t scrambling_id;   ///< 0..503
    int32_t p_c;             ///< dB
    float p_c_amp;           ///< 10^(p_c / 20)
    int32_t n_port_even;     ///< ports rounded up to even
} LteCsiRsNzp;

/// One zero-power CSI-RS resource.
typedef struct LteCsiRsZp {
    LteCsiRsPeriod p;
    uint16_t resource_config_list; ///< four-port configurations, MSB first
    int32_t n_re_per_rb;           ///< muted REs per RB (4 per bit set)
} LteCsiRsZp;

/// One CSI interference-measurement resource.
typedef struct LteCsiIm {
    LteCsiRsPeriod p;
    int32_t resource_config;
} LteCsiIm;

/// `lte_cell_parse_csi_config` settings (the CQI period itself is the
/// cell's `cqi_period`).
typedef struct LteCellCsiConfig {
    int32_t n_antenna_dl;      ///< the cell's DL antennas (set before the parse)
    int32_t transmission_mode; ///< 0 default (1 and 2), else 3..6
    int32_t cbsr_len;          ///< codebook-subset-restriction bits
    uint8_t cbsr[LTE_CBSR_BYTES_MAX];
    int32_t transmission_mode_opt; ///< 0, 7..10
    int32_t cbsr_opt_len;          ///< 0 when not given
    uint8_t cbsr_opt[LTE_CBSR_BYTES_MAX];
    int32_t nzp_count;
    LteCsiRsNzp nzp[LTE_CSI_NZP_MAX];
    int32_t zp_count;
    LteCsiRsZp zp[LTE_CSI_ZP_MAX];
    int32_t im_count;
    LteCsiIm im[LTE_CSI_IM_MAX];
    int32_t cqi_index_base; ///< first cqi-pmi-ConfigIndex of cqi_period
    int32_t m_ri;           ///< 0: no RI reporting
    int32_t ri_index_base;  ///< 161 * log2(m_ri)
    int32_t subband_cqi_k;
    uint8_t simultaneous_ack_nack_and_cqi;
    uint8_t simultaneous_ack_nack_and_cqi_format3;
    uint8_t cqi_on_sf3_8;
    int32_t ap_cqi_period;
    int32_t ap_cqi_rm;     ///< rm12 0, rm20 1, rm22 2, rm30 3, rm31 4
    int32_t ap_cqi_rm_opt; ///< same values, for transmission_mode_opt 8..10
    int32_t ap_cqi_trigger_count;
    uint32_t *ap_cqi_trigger; ///< owned; bit 31 = element 0
    int32_t forced_ri;        ///< 0: not forced
    int32_t forced_cqi;       ///< -1: not forced
    int32_t forced_pmi;       ///< -1: not forced
    int32_t initial_cqi;      ///< 1..15
} LteCellCsiConfig;

/// Reads the transmission-mode and CSI keys of @p obj; @p port_n_ant_dl is
/// the DL antenna count of the cell's RF port. Cross-key failures end the
/// process through config_error_exit().
/// @return 0, or -1 after an error printed on the value
int lte_cell_parse_csi_config(LteCell *cell, const JSONValue *obj, int port_n_ant_dl);
/// Reads `period` and `offset` of @p o into @p p. @return 0 or -1 (error
/// recorded on the value).
int csi_rs_parse_period(LteCsiRsPeriod *p, const JSONValue *o);
/// 1 when a CSI-RS configuration @p resource_config with @p period and
/// @p offset falls on DwPTS, SIB1, PSS, SSS or PBCH of the cell.
int csi_rs_collides(const LteCell *cell, int period, int offset, int resource_config);
/// csi_rs_collides() reported on `offset` of @p o. @return 0 or -1.
int csi_rs_check_collision(const LteCell *cell, const JSONValue *o, int period, int offset,
                           int resource_config);
/// First OFDM symbol (in the subframe) of CSI-RS configuration @p config
/// (TS 36.211 Tables 6.10.5.2-1 and 6.10.5.2-2), or -1 for an unknown one.
int csi_rs_config_symbol(int config, int extended_cp, int tdd);
/// First cqi-pmi-ConfigIndex of @p cqi_period (0 gives 0); an unsupported
/// period ends the process ("unsupported cqi_period=%d", status 1).
int cqi_period_to_index_base(int cqi_period, int is_tdd);

/* ---- MAC, DRX and TTI bundling ---- */

/// DRX settings of the cell's UEs.
typedef struct LteCellDrxConfig {
    uint8_t enabled;
    uint8_t v1310;                   ///< some timer needs the v1310 extension
    uint8_t v1430;                   ///< drx-ULRetransmissionTimer present
    uint8_t on_duration_ext;         ///< onDurationTimer-v1310 in use
    uint8_t retx_ext;                ///< drx-RetransmissionTimer-v1310 in use
    int32_t on_duration_timer;       ///< index, at most 15
    int32_t on_duration_timer_v1310; ///< extension index
    int32_t inactivity_timer;        ///< index
    int32_t retx_timer;              ///< index, at most 7
    int32_t retx_timer_v1310;        ///< extension index
    int32_t ul_retx_timer;           ///< index, -1 when absent
    int32_t ul_retx_timer_value;     ///< PDCCH subframes
    int32_t long_cycle_index;        ///< index (at most sf2560)
    int32_t long_cycle;              ///< subframes
    int32_t long_cycle_ext;          ///< 0, 1 sf5120, 2 sf10240
    uint8_t short_cycle_present;
    int32_t short_cycle_index;
    int32_t short_cycle; ///< subframes
    int32_t short_cycle_timer;
    int32_t forced_start_offset; ///< -1: none
    uint8_t false_sr_detection_heuristic;
    uint16_t on_duration_sf[10]; ///< subframes by start subframe
    uint16_t inactivity_sf[10];
    uint16_t retx_sf[10];
} LteCellDrxConfig;

/// TTI bundling settings.
typedef struct LteCellTtiBundling {
    uint8_t enabled;
    int32_t mcs_max;
    int32_t l_crb_max;
    float phr_threshold;
    float snr_threshold;
    float hysteresis;
    uint8_t e_harq_pattern;
    int32_t harq_table_len;  ///< 16 for FDD, the TDD configuration's pattern length
    uint8_t harq_table[120]; ///< UL HARQ process per TTI, 0xFF none
} LteCellTtiBundling;

/// `mac_config` of the cell.
typedef struct LteCellMacConfig {
    int32_t ul_max_harq_tx_index;
    int32_t ul_max_harq_tx;
    int32_t dl_max_harq_tx;
    int32_t ul_max_consecutive_retx;
    int32_t dl_max_consecutive_retx;
    int32_t time_alignment_tx_timer;
    int32_t time_alignment_timer_dedicated;    ///< index
    int32_t periodic_bsr_timer;                ///< index
    int32_t retx_bsr_timer;                    ///< index
    int32_t periodic_phr_timer;                ///< index
    int32_t prohibit_phr_timer;                ///< index
    int32_t logical_channel_sr_prohibit_timer; ///< index, -1 not configured
    int32_t data_inactivity_timer;             ///< index, -1 none
    int32_t sr_prohibit_timer;                 ///< -1 absent
    int32_t dl_path_loss_change;               ///< index
    LteCellDrxConfig drx;
    uint8_t rai_support;
    uint8_t rai_enh_support;
    uint8_t skip_uplink_tx_dynamic_support;
    uint8_t skip_uplink_tx_sps_support;
    LteCellTtiBundling tti_bundling;
} LteCellMacConfig;

/// Reads @p obj (`mac_config`). @return 0, or -1 after an error printed on
/// the value.
int lte_cell_parse_mac_config(LteCell *cell, const JSONValue *obj);

/// Value lists of the enumerated keys, by index (the order of the
/// ENUMERATED of TS 36.331). 0 stands for infinity where the list has it,
/// -1 for infinity in the prioritised bit rates.
typedef struct LteEnumList {
    const int32_t *v;
    int32_t n;
} LteEnumList;
extern const LteEnumList lte_list_ul_max_harq_tx, lte_list_ta_timer, lte_list_periodic_bsr,
        lte_list_retx_bsr, lte_list_periodic_phr, lte_list_prohibit_phr, lte_list_lc_sr_prohibit,
        lte_list_data_inactivity, lte_list_on_duration, lte_list_drx_inactivity, lte_list_drx_retx,
        lte_list_drx_ul_retx, lte_list_long_drx_cycle, lte_list_short_drx_cycle,
        lte_list_t_poll_retransmit, lte_list_poll_pdu, lte_list_poll_byte, lte_list_max_retx,
        lte_list_poll_pdu_v1310, lte_list_poll_byte_r14, lte_list_t_reordering,
        lte_list_t_status_prohibit, lte_list_discard_timer, lte_list_pbr, lte_list_bsd,
        lte_list_time_to_trigger, lte_list_filter_coeff, lte_list_q_offset,
        lte_list_sps_dl_interval, lte_list_sps_ul_interval, lte_list_implicit_release;
/// Index of @p v in @p l, or -1.
int lte_enum_list_find(const LteEnumList *l, int v);
/// Reads the integer @p name of @p obj, which must be one of @p l (@p def
/// when absent and @p def is not INT32_MIN, else mandatory).
/// @return the index, or -1 with the error recorded on the value
int lte_enum_list_get(const JSONValue *obj, const char *name, const LteEnumList *l, int def);

/* ---- UE-handling options, SCells, SPS, misc, carrier sense, test model ---- */

/// One SCell of a carrier-aggregation primary cell.
struct LteScellEntry {
    int32_t cell_id;
    uint8_t ul_allowed;
    uint8_t cross_carrier_scheduling;
    int32_t scheduling_cell_id; ///< -1 self-scheduled
    int32_t rrc_configuration;  ///< 0 initial, 1 measurement, 2 API only
    int32_t individual_offset;  ///< Q-OffsetRange index
    int32_t individual_offset_nr[3];
    int32_t a6_count;
    int32_t *a6; ///< owned cell_ids
};
typedef struct LteScellEntry LteScellEntry;

/// Capability-enquiry settings (requested E-UTRA bands and filters).
typedef struct LteUeCapEnquiry {
    int32_t band_count; ///< requested_eutra_freq_bands
    uint16_t bands[LTE_CAP_BANDS_MAX];
    uint8_t request_reduced_format;
    uint8_t request_skip_fallback_comb;
    int32_t requested_eutra_max_ccs_dl; ///< -1 not requested
    int32_t requested_eutra_max_ccs_ul; ///< -1 not requested
    uint8_t request_eutra_reduced_int_non_cont_comb;
    int32_t diff_fallback_count;  ///< combinations
    int32_t *diff_fallback_len;   ///< owned, entries per combination
    uint32_t *diff_fallback_comb; ///< owned, 64 per combination: band | dl << 16 | (ul + 1) << 24
    uint8_t request_stti_spt_cap;
} LteUeCapEnquiry;

/// Per-UE handling options (lte_cell_parse_ue_options).
typedef struct LteCellUeOptions {
    int8_t pusch_mcs[10]; ///< -1 not forced
    uint8_t pusch_multi_cluster;
    uint8_t force_full_bsr;
    uint8_t force_dl_schedule;
    uint8_t ho_from_meas;
    uint8_t ho_force_full_config;
    uint8_t ho_continue_rohc_context;
    uint8_t sib1_delivery_during_ho;
    uint8_t pusch_fixed_rb_mask[10];
    uint16_t pusch_fixed_rb_start[10];
    uint16_t pusch_fixed_l_crb[10];
    uint8_t pusch_fixed_rb_forced;
    int32_t pusch_max_mcs;
    int32_t pusch_max_its;
    uint8_t force_adaptive_retransmission;
    uint8_t pusch_force_rv0;
    int8_t pdsch_mcs[20];          ///< -1 not forced, 100 from the CQI mapping
    int8_t pdsch_mcs_from_cqi[16]; ///< MCS per CQI
    uint8_t pdsch_fixed_rb_mask[20];
    uint16_t pdsch_fixed_rb_start[20];
    uint16_t pdsch_fixed_l_crb[20];
    uint64_t pdsch_fixed_rb_excl[20][2]; ///< RBs outside the fixed allocation
    int32_t rrc_cnx_reject_wait_time;
    int32_t rrc_cnx_reject_ext_wait_time;
    int32_t rrc_cnx_reject_deprio_type;  ///< 0 none, 1 frequency, 2 E-UTRA
    int32_t rrc_cnx_reject_deprio_timer; ///< index: 5, 10, 15, 30 min
    int32_t rrc_cnx_release_ext_wait_time;
    int32_t rrc_cnx_release_wait_time_5gc;
    RrcProcFilter rrc_procedure_filter;
    int32_t sr_ignore_count;
    int32_t rach_ignore_count;
    int32_t mac_crnti_ce_ignore_count;
    uint8_t dummy_ue_contention_resolution_id;
    uint8_t gbr_congested;
    uint8_t ignore_gbr_congestion;
    uint8_t ue_cap_rat_types; ///< bit = RAT-Type value
    LteUeCapEnquiry cap_enquiry;
    uint8_t rrc_ul_segmentation_support;
    uint8_t single_ue_cap_enquiry;
    uint8_t srs_switching_time_request;
    uint8_t uplink_tx_switch_request;
    uint8_t two_steps_mrdc_enquiry;
    uint8_t mr_dc_request_nr_dc;
    int32_t forced_meas_gap_offset; ///< -1 none
    int32_t forced_sr_offset;       ///< -1 none
    int32_t pdsch_fer;              ///< 65536 = 1.0
    int32_t pusch_fer;
    int32_t eps_fallback_fast_return_preferred_method; ///< 0 none, 1 handover, 2 redirection
} LteCellUeOptions;

/// Semi-persistent scheduling of one direction.
typedef struct LteSpsDir {
    uint8_t enabled;
    int32_t sched_interval_index;
    int32_t sched_interval; ///< subframes
    int32_t mcs;
    int32_t rb_start;
    int32_t l_crb;
    int32_t n_proc; ///< SPS HARQ processes
} LteSpsDir;

typedef struct LteCellSpsConfig {
    LteSpsDir dl;
    LteSpsDir ul;
    int32_t implicit_release_after; ///< index of 2, 3, 4, 8
    float skip_uplink_tx_snr_threshold;
} LteCellSpsConfig;

/// Options of parse_cell_misc_options() besides the head's position and
/// subframe offset.
typedef struct LteCellMisc {
    uint8_t empty_bsr_grant;
    int32_t empty_bsr_grant_duration;
    int32_t empty_bsr_grant_tb_len;
    int32_t sched_log_period_frames;
} LteCellMisc;

/// Carrier-sense settings besides those of LteCarrierSense.
typedef struct LteCellCarrierSenseCfg {
    int32_t period_ms; ///< 10 x the period in frames
    int32_t action;    ///< 0 cutoff
} LteCellCarrierSenseCfg;

/// E-UTRA test-model boosting.
typedef struct LteCellTestModel {
    uint8_t enabled;
    int32_t sf_count;                ///< subframes of the pattern
    uint64_t boosted[20][2];         ///< boosted PRBs per subframe (128-bit sets)
    float boosted_amp;               ///< 10^(dB / 20)
    int32_t deboosted_constellation; ///< 1 QPSK, 2 16QAM, 3 64QAM, 4 256QAM
} LteCellTestModel;

/// Reads the per-UE options of @p obj; every key defaults to the current
/// value. @return 0, or -1 with the error recorded on the value.
int lte_cell_parse_ue_options(LteCell *cell, const JSONValue *obj);
/// Reads @p obj as lte_cell_parse_ue_options() would, on a scratch copy of
/// the cell's options: the cell and its UEs stay as they are.
/// @return 0 when lte_cell_parse_ue_options() would accept @p obj, or -1
///         with the error recorded on the value
int lte_cell_check_ue_options(const LteCell *cell, const JSONValue *obj);
/// Reads the `scell_list` array @p arr into @p out (owned array, freed on
/// failure). @return the count, or -1 with the error recorded.
int parse_cell_scell_list(LteScellEntry **out, const JSONValue *arr, int max_cell_id, int pcell_id,
                          int with_rrc_options, int nr);
/// Frees an SCell list.
void lte_scell_list_free(LteScellEntry *l, int n);
/// Reads the `sps` object. @return 0, or -1 (error printed on the value).
int lte_cell_parse_sps_config(LteCell *cell, const JSONValue *sps);
/// Access-point position, empty-BSR grant, scheduler log period, subframe
/// offset (the cell's event counters come with its lists). Errors end the
/// process.
void parse_cell_misc_options(LteCell *cell, const JSONValue *obj);
/// Reads the `carrier_sense` object. @return 0, or -1 (error printed).
int lte_cell_parse_carrier_sense(LteCell *cell, const JSONValue *cs);
/// Reads `boosted_prbs`, `boosted_power` and `deboosted_constellation`.
/// Errors end the process (status 10).
void lte_cell_parse_test_model(LteCell *cell, const JSONValue *obj);

/* ---- Measurements and neighbours ---- */

/// A1, A2 or A4 report configuration.
typedef struct LteMeasReport {
    uint8_t present;
    int32_t quantity;  ///< 0 RSRP, 1 RSRQ
    int32_t threshold; ///< index
    int32_t hysteresis;
    int32_t time_to_trigger; ///< index
} LteMeasReport;

/// Event configuration (A3 to A6).
typedef struct LteMeasEvent {
    uint8_t present;
    int32_t quantity;   ///< 0 RSRP, 1 RSRQ (first threshold)
    int32_t threshold1; ///< offset for A3, A6, else threshold index
    int32_t quantity2;  ///< A5
    int32_t threshold2; ///< A5
    int32_t event;      ///< 2 A3, 3 A4, 4 A5, 5 A6
    int32_t hysteresis;
    int32_t time_to_trigger; ///< index
    uint8_t force_meas_id_on_pcell_earfcn;
} LteMeasEvent;

/// Periodical report configuration (E-UTRA form).
typedef struct LteMeasPeriodical {
    uint8_t present;
    int32_t trigger_quantity;
    int32_t report_quantity;
    uint8_t measure_neighbor_cells;
    int32_t max_report_cells;
    int32_t report_interval; ///< index
    int32_t report_amount;   ///< index
} LteMeasPeriodical;

/// NR event description of `nr_cell_redirect` or `nr_handover`: B1 with an
/// NR threshold, or B2 with an E-UTRA threshold 1 and an NR threshold 2.
typedef struct LteMeasNrEvent {
    uint8_t present;
    uint8_t b2;               ///< 0 B1, 1 B2
    int32_t eutra_quantity;   ///< B2 threshold 1: 0 RSRP, 1 RSRQ
    int32_t eutra_threshold;  ///< B2 threshold 1 index (RSRP + 140, RSRQ + 40)
    int32_t nr_quantity;      ///< 0 RSRP, 1 RSRQ, 2 SINR
    int32_t nr_threshold;     ///< NR range value (RSRP + 156, RSRQ + 87, SINR + 46)
    int32_t hysteresis;
    int32_t time_to_trigger;  ///< index
    uint8_t allowed_with_ims; ///< 0 auto, 1 yes, 2 no
} LteMeasNrEvent;

/// `nr_periodical`: periodical strongest-cell reports of the NR neighbours.
typedef struct LteMeasNrPeriodical {
    uint8_t present;
    uint8_t ss_rsrp, ss_rsrq, ss_sinr; ///< reportQuantityCellNR-r15
    int32_t max_report_cells;
    int32_t report_interval; ///< index
    int32_t report_amount;   ///< index
} LteMeasNrPeriodical;

/// The B1-NR event that finds an NR cell for the EN-DC secondary cell group
/// (`en_dc_setup`, or the `nr_b1_` keys of `meas_config_desc`).
typedef struct LteMeasEnDcB1 {
    uint8_t present;
    int32_t quantity;        ///< 0 RSRP, 1 RSRQ, 2 SINR
    int32_t threshold;       ///< NR range value (RSRP + 156, RSRQ + 87, SINR + 46)
    int32_t hysteresis;      ///< 0.5 dB steps
    int32_t time_to_trigger; ///< index
    uint8_t gaps_required;
} LteMeasEnDcB1;

/// `meas_config_desc` of the cell.
typedef struct LteMeasDesc {
    LteMeasReport a1, a2;
    LteMeasEvent ho_intra, ho_inter;
    uint8_t interference_present;
    int32_t interference_offset, interference_hysteresis, interference_ttt;
    uint8_t scell_a4_present;
    uint8_t scell_gaps_required;
    LteMeasReport scell_a2, scell_a4;
    LteMeasEvent scell_a6;
    LteMeasEvent redirect_intra, redirect_inter;
    LteMeasPeriodical periodical;
    uint8_t ho_equal;
    uint8_t redirect_equal;
    int32_t rsrp_filter_coeff;           ///< index
    int32_t rsrq_filter_coeff;           ///< index
    int32_t forced_meas_object_id_start; ///< 0-based
    int32_t forced_meas_id_start;        ///< 0-based
    int32_t s_measure;                   ///< RSRP index, LTE_MEAS_ABSENT
    LteMeasNrEvent nr_redirect;          ///< `nr_cell_redirect`
    LteMeasNrEvent nr_handover;          ///< `nr_handover`
    int32_t nr_rsrp_filter_coeff;        ///< index
    int32_t nr_rsrq_filter_coeff;        ///< index
    int32_t nr_sinr_filter_coeff;        ///< index
    LteMeasNrPeriodical nr_periodical;   ///< `nr_periodical`
    // (block: endc)
    LteMeasEnDcB1 en_dc_b1; ///< `en_dc_setup` or the `nr_b1_` keys
} LteMeasDesc;

/// Measurement settings of the cell.
typedef struct LteCellMeas {
    LteMeasDesc *desc;       ///< owned, null without `meas_config_desc`
    void *meas_config;       ///< decoded MeasConfig (owned), or null
    int32_t meas_gap_period; ///< 0, 40 or 80
    int32_t br_meas_gap_sharing_config;
    uint8_t allow_pos_meas_gap;
    uint8_t ho_cfra;
    int32_t forced_gap_offset; ///< LTE_MEAS_ABSENT none
} LteCellMeas;

/// An E-UTRA neighbour cell (linked into the owner's `ncell_list`).
typedef struct LteNcell {
    ListHead link;
    int32_t type; ///< NCELL_TYPE_EUTRA
    uint16_t n_id_cell;
    int32_t dl_earfcn;
    int32_t allowed_meas_bandwidth; ///< index of 6, 15, 25, 50, 75, 100
    uint8_t antenna_port_1;
    uint8_t plmn[3];
    uint32_t cell_id; ///< 28 bits
    uint16_t tac;
    uint8_t tac_plmn[3]; ///< all ones when absent
    int32_t tac_5gc;     ///< -1 when absent
    uint8_t tac_5gc_plmn[3];
    int32_t enb_type; ///< 0 short macro, 1 macro, 2 long macro, 3 home
    int32_t neigh_cell_config;
    int32_t individual_offset; ///< Q-OffsetRange index
    int32_t multi_band_count;
    uint16_t multi_band[LTE_NCELL_MULTI_BAND_MAX];
    int32_t csg_id; ///< -1 none
    uint8_t csg_hybrid;
    uint8_t handover_target;
    uint8_t cell_redirect_target;
    uint8_t direct_forwarding_available;
} LteNcell;

/// Reads `meas_config` or `meas_config_desc` and the gap and handover keys.
/// Errors end the process (status 10).
void lte_cell_parse_meas_config(LteCell *cell, const JSONValue *obj);
/// Reads one E-UTRA `ncell_list` entry of an LTE owner.
/// @return the record linked into the owner's list, or null with the error
///         recorded on the value
LteNcell *parse_ncell_entry(LteCell *owner, const JSONValue *e);
/// The same for an owner of any kind (`dl_earfcn`, `allowed_meas_bandwidth`
/// and `antenna_port_1` are mandatory and the CSG keys are not read unless
/// the owner is an LTE cell).
LteNcell *parse_ncell_entry_cell(CellCommon *owner, const JSONValue *e);
/// Frees every neighbour record of @p list.
void lte_ncell_list_free(ListHead *list);
/// Reads the capability-enquiry keys of @p obj into @p s (current values as
/// defaults). @return 0, or -1 at the first bad key (earlier keys applied).
int parse_ue_cap_enquiry_options(const JSONValue *obj, LteUeCapEnquiry *s);
/// Frees what @p s owns.
void lte_ue_cap_enquiry_free(LteUeCapEnquiry *s);
/// Adds the bands of the neighbours of @p list: E-UTRA bands into
/// @p eutra (bit b of band b, 1..256) with @p eutra_found set, NR bands into
/// @p nr (bands 1..1024) with @p nr_found. Either pair may be null.
void cell_collect_ncell_bands(const ListHead *list, uint64_t eutra[5], int *eutra_found,
                              uint64_t nr[17], int *nr_found);

/* ---- Cell creation and release ---- */

/// Frees what the parsers of this header made for @p cell.
void lte_cell_keys_free(LteCell *cell);

#ifdef __cplusplus
}
#endif
