/// UE options of an NR cell: forced CSI values, fixed MCS and RB
/// allocations for tests, request counters to ignore, handover and RRC
/// release behaviour, UE capability enquiry contents and fallback methods.
///
/// nr_parse_ue_options() runs on the main thread at the end of the cell
/// start and again for `config_set` on a running cell. Every key is
/// optional and defaults to the cell's current value. The keys are read
/// into a copy that the cell takes only when every key is valid, so a
/// refused change leaves the cell as it was.
#pragma once

#include "common/json.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_config.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

enum {
    NR_REQ_BANDS_MAX = 1280,
    NR_UE_CAP_RAT_NR = 1 << 0,
    NR_UE_CAP_RAT_EUTRA_NR = 1 << 1,
    NR_UE_CAP_RAT_EUTRA = 1 << 2,
    NR_UE_CAP_RAT_UTRA_FDD = 1 << 3,
};

/// One `requested_freq_bands_nr` entry.
typedef struct NrReqBand {
    uint8_t rat; ///< 0 EUTRA, 1 NR
    uint16_t band;
    uint8_t dl_limit_present; ///< NR: max bandwidth index; EUTRA: CA class 0..5
    uint8_t dl_limit;
    uint8_t ul_limit_present;
    uint8_t ul_limit;
    uint8_t dl_carriers_present; ///< NR only
    uint8_t dl_carriers;
    uint8_t ul_carriers_present;
    uint8_t ul_carriers;
} NrReqBand;

/// The UE options of a cell.
typedef struct NrUeOpts {
    uint8_t force_full_bsr;
    uint8_t force_dl_schedule;
    uint8_t ho_from_meas;
    uint8_t ho_force_full_config;
    uint8_t ho_continue_rohc_context;
    uint8_t sib1_delivery_during_ho;
    uint8_t dummy_ue_contention_resolution_id;
    uint8_t gbr_congested;
    uint8_t ignore_gbr_congestion;
    uint8_t srb3_support;
    uint8_t rrc_ul_segmentation_support;
    uint8_t srs_switching_time_request;
    uint8_t uplink_tx_switch_request;
    uint8_t single_ue_cap_enquiry;
    uint8_t two_steps_mrdc_enquiry;
    uint8_t mr_dc_request_nr_dc;
    int32_t sr_ignore_count;
    int32_t rach_ignore_count;
    int32_t mac_crnti_ce_ignore_count;
    int32_t scg_failure_behavior; ///< 0 auto, 1 release, 2 reestablish
    RrcProcFilter rrc_proc_filter;
    uint8_t forced_ri;  ///< 0 not forced
    int8_t forced_cqi;  ///< -1 not forced
    uint8_t rrc_reject_wait_time;  ///< s
    uint8_t rrc_release_wait_time; ///< s
    uint8_t release_depri_type;    ///< 0 none, 1 frequency, 2 nr
    uint8_t release_depri_timer;   ///< index of 5, 10, 15, 30 min
    uint8_t ue_cap_rat_types;      ///< NR_UE_CAP_RAT_*
    NrReqBand *req_bands;          ///< owned
    int32_t n_req_bands;
    uint8_t req_bands_has_eutra;
    uint8_t req_bands_has_nr;
    LteUeCapEnquiry eutra_enq;
    int16_t forced_meas_gap_offset; ///< -1 automatic
    int32_t forced_sr_offset;       ///< -1 automatic
} NrUeOpts;

/// Reads the UE options of @p obj into @p cell. @return 0, or -1 with the
/// error recorded on the offending value; then nothing changed.
int nr_parse_ue_options(NrCell *cell, const JSONValue *obj);
/// Start values of the options (before the first nr_parse_ue_options()).
void nr_ue_opts_init(NrCell *cell);
/// Frees what the options own.
void nr_ue_opts_free(NrCell *cell);
/// Measurement gap period of the cell in ms, 0 without gaps.
int nr_cell_meas_gap_period(const NrCell *cell);

#ifdef __cplusplus
}
#endif
