/// MAC, DRX, paging and UE assistance settings of an NR cell: the
/// `mac_config` object with its `drx_config`, the `paging` object with the
/// paging frames, paging occasions and their PDCCH monitoring slots, PEI and
/// eDRX, and the `ue_assistance_information` requests.
///
/// The readers run once per cell on the main thread inside nr_cell_init();
/// every error ends the process with status 10, warnings print and the start
/// goes on. The paging helpers are pure functions of the stored settings.
#pragma once

#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

enum {
    NR_PAGING_MAX_PO = 4,     ///< paging occasions per paging frame
    NR_DRX_UE_GROUPS = 9,     ///< per-UE-group copies of the DRX timers
    NR_SR_PROHIBIT_NONE = 255, ///< no sr-ProhibitTimer extension
    NR_UAI_NOT_REQUESTED = -1,
};

/// MAC settings of the cell (`mac_config`).
typedef struct NrMacCfg {
    uint8_t msg3_max_harq_tx;
    uint8_t ul_max_harq_tx;
    uint8_t dl_max_harq_tx;
    int32_t ul_max_consecutive_retx;
    int32_t dl_max_consecutive_retx;
    uint8_t periodic_bsr_timer;  ///< index (TS 38.331 periodicBSR-Timer, infinity last)
    uint8_t retx_bsr_timer;      ///< index
    uint8_t lc_sr_delay_timer;   ///< index
    uint8_t periodic_phr_timer;  ///< index (infinity last)
    uint8_t prohibit_phr_timer;  ///< index
    uint8_t phr_power_factor_change; ///< 0 dB1 .. 3 infinity
    uint8_t sr_prohibit_timer;       ///< index of 0, 1, 2, 4 .. 128 ms
    uint8_t sr_prohibit_timer_ext;   ///< index of 192 .. 1082 ms, NR_SR_PROHIBIT_NONE
    uint8_t sr_trans_max;            ///< index of 4, 8, 16, 32, 64
    int32_t time_alignment_tx_timer; ///< ms
    uint8_t time_alignment_timer_dedicated; ///< index (infinity last)
    uint8_t data_inactivity_timer;          ///< index (none last)
    uint8_t enhanced_skip_ul_dynamic;
    uint8_t enhanced_skip_ul_configured;
} NrMacCfg;

/// One per-UE-group copy of the DRX timers.
typedef struct NrDrxTimers {
    uint8_t on_duration_sub_ms; ///< 1/32 ms, 0: the ms value holds
    int8_t on_duration_ms;      ///< index, -1 with a sub-ms value
    int32_t on_duration_slots;
    uint8_t inactivity_timer; ///< index
    uint8_t retx_timer_dl;    ///< index
} NrDrxTimers;

/// DRX configuration of the cell (`drx_config`), with the cell's DRX
/// offset allocator.
typedef struct NrDrxCfg {
    uint8_t enabled;
    uint8_t on_duration_sub_ms; ///< 1/32 ms units, 0: the ms index holds
    int8_t on_duration_ms;      ///< index of drx-onDurationTimer milliSeconds, -1 none
    int32_t on_duration_slots;
    uint8_t inactivity_timer; ///< index
    int32_t inactivity_ms;
    uint8_t harq_rtt_dl_symb; ///< symbols
    uint8_t harq_rtt_ul_symb;
    uint8_t harq_rtt_dl_slots;
    uint8_t harq_rtt_ul_slots;
    uint8_t retx_timer_dl; ///< index
    uint8_t retx_timer_ul;
    int32_t retx_dl_slots;
    int32_t retx_ul_slots;
    uint8_t long_cycle; ///< index
    int32_t long_cycle_slots;
    int32_t forced_start_offset; ///< ms, -1 none
    int32_t forced_slot_offset;
    uint8_t short_cycle_present;
    uint8_t short_cycle; ///< index
    int32_t short_cycle_slots;
    uint8_t short_cycle_timer;
    uint8_t false_sr_heuristic;
    NrDrxTimers groups[NR_DRX_UE_GROUPS];
    /* offset allocator */
    int32_t alloc_cursor; ///< last offset tried, slots
} NrDrxCfg;

/// Paging settings of the cell (`paging`).
typedef struct NrPagingCfg {
    uint8_t log2_t;  ///< paging cycle T = 2^log2_t frames
    uint8_t log2_n;  ///< paging frames per cycle N = 2^log2_n
    uint8_t pf_offset;
    uint8_t log2_ns; ///< paging occasions per paging frame
    uint8_t first_mo_given;
    int32_t first_mo[NR_PAGING_MAX_PO];
    int32_t po_first_slot[NR_PAGING_MAX_PO]; ///< from the paging frame start
    int32_t po_last_slot[NR_PAGING_MAX_PO];
    int32_t last_slot; ///< last slot of the last PO
    uint8_t on_ss0;    ///< paging on search space #0
    uint8_t n_pdcch_slots; ///< TDD: PDCCH-capable slots of the DL period
    uint8_t pdcch_slots[320];
    uint8_t pdcch_slot_rank[320]; ///< inverse of pdcch_slots, 255 not capable
    int8_t pei_frame_offset;      ///< -1 no PEI
    uint8_t pei_subgroups;        ///< index of 1, 2, 4, 8
    uint8_t pei_po_per_pei;       ///< index of 1, 2, 4, 8
    uint8_t pei_bits;
    uint8_t edrx;
    uint16_t pf_mask;  ///< frame mask of the cycle
    uint16_t pf_mask2; ///< the bits above log2(T / N)
} NrPagingCfg;

/// UE assistance information requests (`ue_assistance_information`).
typedef struct NrUeAssistCfg {
    int8_t overheating_prohibit; ///< index, NR_UAI_NOT_REQUESTED
    int8_t max_cc_prohibit;
    int8_t max_bw_prohibit;
    int8_t max_mimo_layer_prohibit;
    uint8_t release_pref_prohibit; ///< index, 255 not requested
    int32_t release_pref_delay;    ///< ms
    uint8_t rrm_meas_relaxation;   ///< 255 not requested
    uint8_t s_search_delta_p;      ///< index
    uint8_t t_search_delta_p;      ///< index
} NrUeAssistCfg;

/* ---- Value lists (TS 38.331 order) ---- */

extern const int16_t nr_drx_on_duration_ms_values[24];
extern const int16_t nr_drx_inactivity_values[23];
extern const int16_t nr_drx_retx_values[17];
extern const int16_t nr_drx_long_cycle_values[20];
extern const int16_t nr_drx_short_cycle_values[23];
extern const int16_t nr_sr_prohibit_ext_values[9];

/* ---- Readers (start steps) ---- */

/// The mandatory `mac_config` object of @p obj with its `drx_config`.
void nr_cell_parse_mac_config(NrCell *cell, const JSONValue *obj);
/// Reads `mac_config` @p mac into @p m and @p drx for a cell of numerology
/// @p mu; the SR keys only when @p has_sr. @return 0 or -1 (error recorded).
int nr_parse_mac_config(NrMacCfg *m, NrDrxCfg *drx, const JSONValue *mac, int mu, int has_sr);
/// The `paging` object of @p obj (standalone cells), after the search
/// spaces and the TDD pattern; lowers the base station's smallest NR paging
/// cycle index.
void nr_cell_parse_paging(NrCell *cell, const JSONValue *obj);
/// Paging settings of @p obj into @p p (the cell's TDD pattern, search
/// spaces and SSBs are read). @return 0 or -1 (error recorded).
int nr_paging_configure(NrCell *cell, NrPagingCfg *p, const JSONValue *obj);
/// `ue_assistance_information` of @p obj into @p u. @return 0 or -1.
int nr_parse_ue_assistance(NrUeAssistCfg *u, const JSONValue *obj);
/// `ue_assistance_information` of @p obj.
void nr_cell_parse_ue_assistance(NrCell *cell, const JSONValue *obj);

/* ---- Paging helpers ---- */

/// 1 when @p sfn is a paging frame of UE identity @p ue_id (5G-S-TMSI mod
/// 1024) under TS 38.304 7.1.
int nr_paging_is_pf(const NrPagingCfg *p, int ue_id, int sfn);
/// Index i_s of the UE's paging occasion in its paging frame.
int nr_paging_po_index(const NrPagingCfg *p, int ue_id);

#ifdef __cplusplus
}
#endif
