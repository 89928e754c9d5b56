/// Measurement configuration of an NR cell: either a complete RRC
/// MeasConfig value (`meas_config`) or a compact description of the report
/// triggers (`meas_config_desc`) that the NR RRC turns into per-UE report
/// configurations, and the cell's measurement gap (`meas_gap_config`).
///
/// Read once at cell start on the main thread; errors end the process
/// (status 10).
#pragma once

#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

enum {
    NR_MEAS_QTY_RSRP = 0,
    NR_MEAS_QTY_RSRQ = 1,
    NR_MEAS_QTY_SINR = 2,
    NR_MEAS_EVENT_A3 = 2, ///< event types of the A3/A4/A5/A6/D1 triggers
    NR_MEAS_EVENT_A4 = 3,
    NR_MEAS_EVENT_A5 = 4,
    NR_MEAS_EVENT_A6 = 5,
    NR_MEAS_EVENT_D1 = 6,
    NR_S_MEASURE_NONE = 255,
    NR_MEAS_GAP_PATTERNS = 24,
};

/// One event trigger. Thresholds hold the stored range value (NR RSRP
/// dBm + 156, RSRQ + 87, SINR + 46); A3 and A6 hold their offset, D1 its
/// two distances.
typedef struct NrMeasTrigger {
    uint8_t quantity;  ///< NR_MEAS_QTY_*
    int32_t threshold; ///< or offset
    uint8_t quantity2; ///< A5, D1
    int32_t threshold2;
    uint8_t event_type;      ///< NR_MEAS_EVENT_*, 0 for the simple A1/A2/A4 form
    uint16_t hysteresis;     ///< 0 .. 30 (D1: 0 .. 32768)
    uint8_t time_to_trigger; ///< TimeToTrigger index
    uint8_t present;
} NrMeasTrigger;

/// B1 or B2 trigger (E-UTRA neighbours). E-UTRA thresholds are stored as
/// RSRP dBm + 140, RSRQ + 40, SINR + 46 (with the SINR flag).
typedef struct NrInterRatTrigger {
    uint8_t quantity;
    int32_t threshold; ///< B1: E-UTRA; B2: NR side
    uint8_t quantity2;
    int32_t threshold2; ///< B2: E-UTRA side
    uint8_t present;
    uint8_t b2;
    uint8_t sinr; ///< the E-UTRA threshold is a SINR
    uint8_t hysteresis;
    uint8_t time_to_trigger;
} NrInterRatTrigger;

/// Periodic report.
typedef struct NrPeriodicReport {
    uint8_t report_interval; ///< ReportInterval value of TS 38.331
    uint8_t report_amount;   ///< index of 1 .. infinity
    uint8_t rsrp, rsrq, sinr;
    uint8_t max_report_cells;
    uint8_t measure_neighbor_cells; ///< NR only
    uint8_t present;
} NrPeriodicReport;

/// The compact measurement description of a cell.
typedef struct NrMeasDesc {
    uint8_t mr_dc_release_present;
    NrMeasTrigger mr_dc_release_a2;
    NrMeasTrigger a1, a2;
    NrMeasTrigger ho_intra, ho_inter;
    uint8_t ho_equal;
    NrMeasTrigger d1;
    uint8_t ssb_filter_coeff[3]; ///< RSRP, RSRQ, SINR: FilterCoefficient index
    uint8_t s_measure_type;      ///< 1 SSB, 0 CSI-RS
    uint8_t s_measure_threshold; ///< RSRP range value, NR_S_MEASURE_NONE
    uint8_t scell_present;
    NrMeasTrigger scell_a4, scell_a2, scell_a6;
    uint8_t gaps_required;
    NrMeasTrigger redirect_intra, redirect_inter;
    uint8_t redirect_equal;
    NrInterRatTrigger eutra_redirect, eutra_handover;
    uint8_t eutra_filter_coeff[3];
    uint8_t nr_dc_setup_present;
    NrMeasTrigger nr_dc_setup_a4;
    NrPeriodicReport nr_periodical, eutra_periodical;
} NrMeasDesc;

/// Measurement gap of the cell.
typedef struct NrMeasGap {
    int8_t pattern_id;  ///< -1 none
    int32_t mgrp_slots; ///< gap repetition period
    int32_t mgl_slots;  ///< gap length
    uint8_t use_gap_fr;
    uint8_t allow_pos_gap;
} NrMeasGap;

/// `NrCell::meas`.
typedef struct NrCellMeas {
    void *meas_config; ///< NrRrc_MeasConfig (owned), or null
    NrMeasDesc desc;
    uint8_t desc_present; ///< desc comes from `meas_config_desc`
    NrMeasGap gap;
} NrCellMeas;

/// TS 38.133 Table 9.1.2-1: gap length and repetition period of each gap
/// pattern, in half milliseconds.
extern const uint8_t nr_meas_gap_mgl2[NR_MEAS_GAP_PATTERNS];
extern const uint16_t nr_meas_gap_mgrp2[NR_MEAS_GAP_PATTERNS];

/// Gap length and repetition period of pattern @p id in slots of
/// numerology @p mu. @return 0, or -1 when the pattern does not fit whole
/// slots at 15 kHz (ids above 11)
int nr_meas_gap_slots(int id, int mu, int32_t *mgl, int32_t *mgrp);
/// Reads `meas_config` or `meas_config_desc`, then `meas_gap_config`.
void nr_parse_meas_config(NrCell *cell, JSONValue *obj);
/// 1 when both triggers are equal (type, hysteresis, time to trigger,
/// quantities and thresholds).
int nr_meas_trigger_equal(const NrMeasTrigger *a, const NrMeasTrigger *b);
/// Frees what the measurement configuration owns.
void nr_meas_config_free(NrCell *cell);

#ifdef __cplusplus
}
#endif
