/// The base station's carrier-aggregation checks over its LTE cells and
/// their `scell_list` entries, run once the cells exist. Every failure ends
/// the process with its message (status 1).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CA_MAX_A6_CANDIDATES = 8,
};

/// One `scell_list` entry of a cell.
typedef struct CaScellRef {
    uint16_t cell_id;
    int32_t scheduling_cell_id; ///< cross-carrier scheduling cell, −1: none (self-scheduled)
    uint8_t initial;            ///< `rrc_configuration` "initial"
    int32_t n_a6;
    uint16_t a6[CA_MAX_A6_CANDIDATES]; ///< A6 candidate cell identifiers
} CaScellRef;

/// What the checks read of one LTE cell.
typedef struct CaCellInfo {
    uint16_t cell_id;
    uint8_t is_tdd;
    int32_t uldl_config;
    int32_t subframe_offset;
    int32_t cqi_period; ///< 0: none
    int32_t scell_cqi_lcm_period;
    int32_t dl_earfcn;
    int32_t n_scells;
    const CaScellRef *scells;
} CaCellInfo;

/// The capability-filter result of the checks.
typedef struct CaCapFilter {
    uint8_t request_reduced_format;
    uint8_t request_skip_fallback_comb;
    int32_t requested_max_ccs;
} CaCapFilter;

/// Checks every cell's SCells against the @p n cells; with
/// @p automatic_bands, a cell of five or more SCells sets both filter flags
/// and raises the largest component-carrier count to its SCells plus one.
void enb_check_ca(const CaCellInfo *cells, int n, int automatic_bands, CaCapFilter *filter);

#ifdef __cplusplus
}
#endif
