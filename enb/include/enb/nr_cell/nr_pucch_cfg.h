/// PUCCH configuration of an NR cell: the cell's PUCCH formats (one short
/// format, 0 or 1, for SR and HARQ-ACK of up to 2 bits; one long format, 2,
/// 3 or 4, for larger UCI) read from the `pucch` object of the initial UL
/// BWP, and the per-BWP PUCCH settings (hopping, the common resource, the
/// size of the PUCCH region and of the HARQ-ACK resource pools).
///
/// Both readers run once per cell inside the uplink configuration of
/// nr_cell_init(), on the main thread. Errors reported against a value end
/// the process with status 10; "simultaneous_harq_ack_csi is not supported
/// when PUCCH formats 0 or 2 are enabled" ends it with status 1.
#pragma once

#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUlBwp NrUlBwp;

/// PUCCH-MaxCodeRate (TS 38.331): "0.08", "0.15", "0.25", "0.35", "0.45",
/// "0.6", "0.8" are 0..6.
enum {
    NR_PUCCH_MAX_CODE_RATE_COUNT = 7,
    NR_PUCCH_MAX_CODE_RATE_DEFAULT = 2, ///< "0.25"
};

/// Automatic format choice of `resource_auto` (`formats`).
enum {
    NR_PUCCH_AUTO_FORMATS = 0,
    NR_PUCCH_AUTO_FORMAT_0_AND_2 = 1,
    NR_PUCCH_AUTO_FORMAT_1_AND_3 = 2,
    NR_PUCCH_AUTO_FORMAT_1_AND_4 = 3,
};

/// Maximum code rates of PUCCH-MaxCodeRate, in the order of its indices.
extern const float nr_pucch_max_code_rates[NR_PUCCH_MAX_CODE_RATE_COUNT];

/// The cell's PUCCH formats and power control (BWP #0's `pucch`).
typedef struct NrPucchCellCfg {
    uint8_t auto_mode;  ///< `resource_auto` given: the pools choose the formats
    uint8_t region_len; ///< symbols at the end of the slot PUCCH may use
    int16_t p0_nominal; ///< dBm, even
    uint8_t dpc;        ///< closed-loop power control towards dpc_snr_target
    float dpc_snr_target;
    float dpc_p_max;
    float dpc_epre_max;       ///< NaN: none
    uint8_t ul_tx_switch_gap; ///< G: symbols at the slot end kept for UL Tx switching
    uint8_t f02_min_start;    ///< first symbol formats 0 and 2 may use
    uint8_t auto_n_symb_134;  ///< formats 1, 3, 4 shortened to end before SRS
    uint8_t short_f1;         ///< short format: 1 (else 0)
    struct {
        uint8_t initial_cs; ///< initial cyclic shift 0..11
        uint8_t n_symb;     ///< 1..2
        uint8_t freq_hopping;
        float sr_threshold;
    } f0;
    struct {
        uint8_t start_symb;
        uint8_t n_symb; ///< 4..14
        uint8_t freq_hopping;
        uint8_t n_cs;          ///< cyclic shifts 2..4
        uint8_t n_occ;         ///< orthogonal cover codes
        uint8_t n_rsc_per_prb; ///< n_occ x n_cs
        float sr_threshold;
    } f1;
    uint8_t short_rsc_per_prb; ///< format 0: region / symbols; format 1: n_occ x n_cs
    uint8_t long_format;       ///< 2, 3 or 4
    uint8_t long_n_prb;        ///< PRBs of a HARQ-ACK resource
    uint8_t long_n_prb_csi;    ///< PRBs of a CSI resource
    struct {
        uint8_t n_symb; ///< 1..2
        uint8_t freq_hopping;
        uint8_t max_code_rate;
    } f2;
    struct {
        uint8_t bpsk; ///< pi/2-BPSK
        uint8_t add_dmrs;
        uint8_t start_symb;
        uint8_t n_symb;
        uint8_t freq_hopping;
        uint8_t max_code_rate;
    } f3;
    struct {
        uint8_t bpsk;
        uint8_t add_dmrs;
        uint8_t occ_len; ///< 2 or 4
        uint8_t start_symb;
        uint8_t n_symb;
        uint8_t freq_hopping;
        uint8_t max_code_rate;
    } f4;
    uint8_t long_mux_per_prb; ///< format 2: region / symbols; 3: 1; 4: OCC length
    uint8_t simultaneous_harq_ack_csi;
    uint8_t dmrs_tf_precoding; ///< PUCCH DMRS for transform precoding
} NrPucchCellCfg;

/// The automatic-mode settings of a BWP (`resource_auto`).
typedef struct NrPucchAuto {
    uint8_t freq_hopping;
    uint8_t formats;    ///< NR_PUCCH_AUTO_*
    uint8_t robustness; ///< 0 low, 1 medium, 2 high
    int32_t ue_count;   ///< UEs the pools are sized for
} NrPucchAuto;

/// The PUCCH settings of one UL BWP.
typedef struct NrBwpPucch {
    uint8_t group_hopping; ///< 0 neither, 1 enable, 2 disable
    int16_t hopping_id;    ///< -1: cell id
    uint8_t multi_csi;
    uint8_t common_rsc;          ///< TS 38.213 Table 9.2.1-1 row, 255: none (initial BWP)
    uint8_t common_an_rsc_count; ///< 0, or 2..16 in the initial BWP of a cell with SIB1
    uint16_t n_rb_max;           ///< RBs of the PUCCH region, split between the band edges
    int32_t short_pucch_an_rsc_count;
    int32_t long_pucch_an_rsc_count;
    uint8_t ue_short_pucch_an_rsc_count;
    uint8_t ue_long_pucch_an_rsc_count;
    uint8_t ue_pucch_an_rsc_count;   ///< their sum
    int16_t fixed_last_short_an_rsc; ///< short resource every UE gets last, 0 none
    NrPucchAuto auto_cfg;            ///< automatic mode only
} NrBwpPucch;

/// Reads the cell-level keys of @p o, the `pucch` object of BWP #0, into
/// `cell->pucch`. Needs the TDD pattern and the UL Tx switching settings.
void nr_cell_parse_pucch(NrCell *cell, const JSONValue *o);
/// Reads the BWP keys of @p o, the `pucch` object of @p bwp, after the
/// cell-level reader. A dedicated BWP takes its automatic settings from
/// BWP #0 (cell->ul_bwp[0]).
void nr_bwp_parse_pucch(NrCell *cell, NrUlBwp *bwp, const JSONValue *o);

/// Default `n_rb_max` of a BWP of @p n_rb RBs: 2 below 8 RBs, else
/// ((n_rb + 8) / 16) x 2.
int nr_pucch_default_n_rb_max(int n_rb);
/// Symbols kept at the slot end for UL Tx switching on @p cell (0 without
/// a switching period on this carrier).
int nr_pucch_ul_tx_switch_gap(const NrCell *cell);

#ifdef __cplusplus
}
#endif
