// Non-terrestrial cells: the per-cell satellite record, its configuration
// (`ntn` object), the time base, the satellite state, the common timing
// advance, the per-TTI delay/Doppler/channel updates, the uplink
// frequency tracker and the remote-API messages.
#pragma once

#include "common/json.h"
#include "common/lte_util.h"
#include "enb/ntn/ntn_utils.h"

#include <stddef.h>
#include <stdint.h>

struct CellCommon;
typedef struct CellCommon CellCommon;

enum {
    NTN_EPHEMERIS_SV_FILE = 0,
    NTN_EPHEMERIS_TLE_FILE = 1,
    NTN_EPHEMERIS_EXPLICIT = 2,
    NTN_EPHEMERIS_DEFAULT = 3,
};

enum {
    NTN_RAT_LEO = 0,
    NTN_RAT_MEO = 1,
    NTN_RAT_GEO = 2,
    NTN_RAT_OTHERSAT = 3,
};

enum {
    NTN_CHANSIM_DISABLED = 0,
    NTN_CHANSIM_AUTO_FEEDER_LINK = 1,
    NTN_CHANSIM_AUTO_FEEDER_SERVICE_LINK = 2,
};

#define NTN_TA_COMMON_MAX           8310719
#define NTN_TA_COMMON_DRIFT_MAX     257303
#define NTN_TA_COMMON_DRIFT_VAR_MAX 28949
#define NTN_LFS_GROUPS              4
#define NTN_LFS_ENTRIES             11

/// One PRACH reception kept by the uplink frequency tracker.
typedef struct NtnLfsEntry {
    int32_t time;  ///< TTI index
    int32_t value; ///< the reception's preamble
    int32_t freq;  ///< measured offset, Hz
} NtnLfsEntry;

/// Receptions of close timing advances.
typedef struct NtnLfsGroup {
    int32_t count;
    int32_t ta_ref;
    NtnLfsEntry entries[NTN_LFS_ENTRIES];
} NtnLfsGroup;

/// Uplink frequency tracking on PRACH receptions (`large_freq_shift`).
typedef struct NtnFreqTracker {
    uint8_t state; ///< 0 off, 1 accumulating, 2 result available
    uint8_t ta_tolerance;
    uint8_t prach_n_acc;
    uint8_t n_groups;
    uint8_t average_mode;
    uint8_t new_result;
    uint16_t prach_range_sc;
    NtnLfsGroup groups[NTN_LFS_GROUPS];
    uint16_t period; ///< receptions between restarts (88)
    uint16_t counter;
    float freq_tolerance;   ///< Hz
    int32_t time_ref;       ///< TTI index of the result, modulo one SFN cycle
    float freq_shift;       ///< Hz
    float freq_shift_drift; ///< Hz per TTI
    float fine_filter_snr_threshold;
    float fine_filter_c1;
    float fine_filter_c2;
} NtnFreqTracker;

/// A PRACH reception as the tracker sees it.
typedef struct NtnPrachReception {
    int32_t ta; ///< timing advance
    int32_t preamble;
    float freq; ///< measured frequency offset, Hz
} NtnPrachReception;

/// The per-cell NTN record.
typedef struct NtnCell {
    int32_t ephemeris_source; ///< NTN_EPHEMERIS_*
    NtnOrbitalElements elements;
    NtnSvPoint *sv_rows; ///< owned
    int32_t sv_filetype;
    int32_t sv_count;
    int32_t sv_last_index;
    int64_t t_config; ///< ticks
    uint8_t use_state_vectors;
    uint8_t eci_reference; ///< 0 "vernal_point", 1 "ecef_greenwich"
    uint8_t explicit_ta;   ///< `n_ta_common` given
    uint8_t ground_valid;
    LteGeoPosition ground_position;
    uint8_t lfs_enabled; ///< `large_freq_shift` configured
    NtnFreqTracker lfs;
    uint8_t large_time_shift;
    int32_t large_time_shift_symbols;
    int32_t large_time_shift_value;
    uint8_t feeder_doppler_compensation;
    int64_t feeder_dl_freq; ///< Hz: satellite to gateway (carries the uplink)
    int64_t feeder_ul_freq; ///< Hz: gateway to satellite (carries the downlink)
    int32_t chansim_type;   ///< NTN_CHANSIM_*
    LteGeoPosition ue_position;
    int64_t ue_dl_freq;
    int64_t ue_ul_freq;
    uint8_t feeder_doppler_shift;
    uint8_t ue_doppler_shift;
    uint8_t ue_dl_attenuation;
    float last_dl_shift;     ///< Hz
    float ue_dl_gain_offset; ///< dB
    int32_t timing_error;    ///< µs
    int32_t freq_error;      ///< Hz
    int32_t doppler_update_mask;
    int32_t rat_type;            ///< NTN_RAT_*
    int32_t ta_common;           ///< 1/30.72 µs
    int32_t ta_common_drift;     ///< 0.2e-3 µs/s
    int32_t ta_common_drift_var; ///< 0.2e-4 µs/s²
    int32_t last_logged_ta;      ///< µs
    int32_t ta_common_offset;    ///< 1/30.72 µs
    int32_t ul_sync_validity;    ///< index into 5..900 s
    uint8_t dynamic_k_offset;
    int32_t k_offset_min; ///< ms
    int32_t k_offset;     ///< ms
    int32_t k_mac;        ///< ms
    uint8_t direct_to_cell;
    LteGeoPosition cell_center;
    int64_t service_dl_freq;
    int64_t service_ul_freq;
    float dc_delay; ///< µs
    int64_t dtc_last_warning;
    int64_t t_service; ///< ticks, -1 not set
    uint8_t neighbour_cells;
    int32_t t318; ///< ms
    /* run time */
    double max_distance;  ///< d_max, m
    double ul_correction; ///< the RF port's uplink correction, Hz
    double dl_shift;      ///< DL pre-compensation of the last TTI, Hz
} NtnCell;

/// Seconds of `ul_sync_validity`.
extern const int16_t ntn_ul_sync_validity_s[16];

/// Parses the cell's `ntn` object into @p ntn and initialises it.
/// Configuration errors end the program.
void cell_parse_ntn(CellCommon *cell, NtnCell *ntn, const JSONValue *obj);
/// Frees @p ntn and its state-vector rows.
void ntn_cell_free(NtnCell *ntn);
/// The ephemeris of @p obj. @return 1 set, 0 none given, -1 (message).
int ntn_parse_ephemeris(CellCommon *cell, NtnCell *ntn, const JSONValue *obj, char *msg,
                        size_t size, const char **key);
/// Milliseconds of the NTN time base plus @p offset_ms.
int64_t ntn_time_now(const CellCommon *cell, int offset_ms);
/// The same in ticks, rounded up.
int64_t ntn_time_in_frames(const CellCommon *cell, int offset_ms);
/// Earth-fixed satellite position and velocity at @p ticks, moved on by
/// @p extrapolation seconds of velocity.
void ntn_sat_state_at(double pos[3], double vel[3], NtnCell *ntn, int64_t ticks,
                      double extrapolation);
/// Common TA, its drift and drift variation at @p ticks.
/// @return whether the satellite is above the ground station's horizon.
int ntn_compute_ta_common(NtnCell *ntn, int64_t ticks);
/// An epoch key: ticks, 0 when absent, -1 with the message.
int64_t ntn_epoch_parse(const JSONValue *obj, const char *key, char *msg, size_t size);

/* ---- Per-TTI work ---- */

/// Doppler pre-compensation (Hz) of the downlink and the uplink.
void ntn_doppler_compensation(const NtnCell *ntn, const double pos[3], const double vel[3],
                              double *dl_shift, double *ul_shift);
/// Direct-To-Cell delay from the satellite position.
void ntn_dtc_update_delay(NtnCell *ntn, const double pos[3]);
/// The channel and log update of an update TTI (also run after a
/// satellite update).
void enb_ntn_channel_dl_and_log_update(CellCommon *cell, NtnCell *ntn, const double pos[3],
                                       const double vel[3]);
/// The first channel and log update, at configuration: the path is
/// installed at once and the Direct-To-Cell pre-compensation goes into the
/// uplink correction.
void ntn_channel_first_update(CellCommon *cell, NtnCell *ntn, const double pos[3],
                              const double vel[3]);
/// `channel_sim_control`. @return 1 configured, 0 disabled, -1 (message).
int cell_parse_ntn_channel_sim_params(CellCommon *cell, NtnCell *ntn, const JSONValue *obj,
                                      int initial, char *msg, size_t size);
/// Per-subframe step of an LTE cell with a satellite: @p dl_shift gets the
/// downlink pre-compensation of the subframe.
void lte_cell_ntn_subframe(CellCommon *cell, int sfn, int sf, float *dl_shift);

/* ---- Uplink frequency tracking ---- */

/// One PRACH reception at TTI index @p tti. @p d is 10 for LTE (10 << mu
/// for NR).
void ntn_freq_shift_accumulate(CellCommon *cell, NtnFreqTracker *t, int tti,
                               const NtnPrachReception *rx, int d);
/// A PRACH reception of an LTE cell at TTI index @p tti: while the cell's
/// tracker accumulates and the reception carries a frequency offset, the
/// offset goes to the tracker. @return 1 when the reception was taken (it
/// goes no further), else 0.
int lte_cell_ntn_prach(CellCommon *cell, int tti, int freq_valid, int ta, int preamble, float freq);
/// Moves the result to the cell's TTI index @p tti.
void ntn_freq_shift_advance(CellCommon *cell, NtnFreqTracker *t, int tti, int d);
/// Restarts accumulating.
void ntn_freq_shift_reset(NtnFreqTracker *t);
