/// SRS configuration of the UL BWPs of an NR cell: the per-slot SRS symbols
/// of the cell, the SRS resources and resource sets of each BWP (an explicit
/// list, or one resource per usage in automatic mode), and the BWP's SRS
/// allocator, from which the scheduler hands out SRS positions to UEs.
///
/// The readers run once per cell inside the uplink configuration of
/// nr_cell_init(), on the main thread. Errors reported against a value end
/// the process with status 10; the placement errors (symbols, slots,
/// automatic sets) end it with status 1. Warnings print on standard error
/// and the start goes on.
#pragma once

#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUlBwp NrUlBwp;

enum {
    NR_SRS_PERIOD_COUNT = 17,
    NR_SRS_MAX_RESOURCES = 64,
    NR_SRS_MAX_SETS = 16,
    NR_SRS_MAX_SET_RESOURCES = 16,
    NR_SRS_MAX_AUTO_SETS = 3,
    NR_SRS_AP_STATE_LEN = 1024,
};

/// SRS resource type.
enum {
    NR_SRS_APERIODIC = 0,
    NR_SRS_SEMI_PERSISTENT = 1,
    NR_SRS_PERIODIC = 2,
};

/// SRS resource-set usage.
enum {
    NR_SRS_USAGE_BEAM_MANAGEMENT = 0,
    NR_SRS_USAGE_CODEBOOK = 1,
    NR_SRS_USAGE_NON_CODEBOOK = 2,
    NR_SRS_USAGE_ANTENNA_SWITCHING = 3,
};

/// SRS periods in slots (SRS-PeriodicityAndOffset), by period index.
extern const int16_t nr_srs_periods[NR_SRS_PERIOD_COUNT];

/// One SRS resource.
typedef struct NrSrsResourceCfg {
    int32_t id;          ///< 0..63
    uint8_t ports_idx;   ///< index in {1, 2, 4}
    uint8_t comb_idx;    ///< index in {2, 4}
    int8_t cyclic_shift; ///< -1: chosen by the scheduler
    uint8_t n_symb_idx;  ///< index in {1, 2, 4}
    uint8_t rep_idx;     ///< repetition factor, index in {1, 2, 4}
    uint16_t n_shift;    ///< frequency shift, RBs
    uint8_t c_srs;
    uint8_t b_srs;
    uint8_t b_hop;
    uint8_t hopping;    ///< 0 neither, 1 group, 2 sequence
    uint8_t res_type;   ///< NR_SRS_APERIODIC ..
    uint8_t period_idx; ///< index in nr_srs_periods (periodic, semi-persistent)
    uint16_t period;    ///< slots (0: none)
    uint16_t n_id;      ///< sequence id
    int32_t comb_size;  ///< 2 or 4
    int32_t freq_base;  ///< BWP start when n_shift counts from it, else 0
    int32_t n_rrc;      ///< frequency position (aperiodic)
} NrSrsResourceCfg;

/// One explicit SRS resource set.
typedef struct NrSrsResourceSet {
    int32_t id; ///< 0..15
    uint8_t usage;
    uint8_t power_present; ///< `p0` given
    int16_t p0;
    uint8_t alpha; ///< index of "0", "0.4" .. "1"
    uint8_t alpha_given;
    uint8_t res_type;
    uint16_t period;
    uint8_t n_res;
    uint8_t res_id[NR_SRS_MAX_SET_RESOURCES];
    uint8_t res_idx[NR_SRS_MAX_SET_RESOURCES]; ///< in the BWP's resource array
    uint8_t ap_trigger;                        ///< 1..3
    uint8_t slot_offset;                       ///< 0..32
} NrSrsResourceSet;

/// One automatic SRS set with its resource.
typedef struct NrSrsAutoSet {
    uint8_t usage; ///< codebook, non-codebook or antenna switching
    uint8_t res_type;
    uint8_t period_idx;
    uint16_t period;
    uint8_t power_present;
    int16_t p0;
    uint8_t alpha;
    uint8_t alpha_given;
    NrSrsResourceCfg res;
} NrSrsAutoSet;

/// One SRS position of the allocator's table.
typedef struct NrSrsPos {
    int32_t slot;
    uint8_t symb_offset; ///< last symbol of the position, counted from the slot end
} NrSrsPos;

/// The SRS allocator of a BWP.
typedef struct NrSrsAllocator {
    uint8_t in_use;
    uint8_t periodic;
    uint8_t aperiodic_sp; ///< aperiodic or semi-persistent resources
    uint8_t n_symb;       ///< symbols per resource
    uint8_t c_srs;
    uint8_t b_srs; ///< largest B_SRS
    uint8_t b_hop;
    int32_t comb_size;
    int32_t freq_base;
    int32_t period; ///< least common multiple of the resource periods
    int32_t n_res;
    int32_t table_len;     ///< slots covered by the periodic positions
    uint8_t max_slot_symb; ///< largest SRS symbol count of a slot
    int32_t rb_groups;     ///< m_SRS,B / 4
    int32_t n_freq_pos;    ///< m_SRS,0 / m_SRS,B
    NrSrsPos *pos;         ///< n_pos entries (owned)
    int32_t n_pos;
    int32_t *slot_first_pos; ///< table_len entries: first position of the slot, -1 none (owned)
    int32_t n_srs;           ///< capacity: positions x frequency positions x comb size
    uint8_t *occupancy;      ///< n_srs bytes (owned)
    uint8_t *ap_state;       ///< NR_SRS_AP_STATE_LEN bytes with aperiodic resources (owned)
} NrSrsAllocator;

/// The SRS settings of one UL BWP.
typedef struct NrBwpSrs {
    uint8_t present; ///< the BWP has an `srs` object
    uint8_t auto_mode;
    NrSrsResourceCfg *res; ///< owned
    int32_t n_res;
    NrSrsResourceSet *sets; ///< owned
    int32_t n_sets;
    NrSrsAutoSet auto_sets[NR_SRS_MAX_AUTO_SETS];
    int32_t srs_auto_set_count;
    uint8_t ncb_rsc_count; ///< automatic non-codebook resources (1..4)
    uint8_t allow_xtyr;    ///< automatic antenna switching "xTyR"
    uint8_t carrier_switching;
    NrSrsAllocator alloc;
} NrBwpSrs;

/// The cell's per-slot SRS symbols and automatic-mode state.
typedef struct NrSrsCellCfg {
    uint8_t symbols[320];  ///< symbols at the slot end kept for SRS, 20 << ul_mu entries
    uint8_t ant_switching; ///< an automatic antenna-switching set exists
    char auto_text[704];   ///< "srs_symbols=[...]" of the automatic mode, else empty
    /// The cell requires SRS: every UL BWP must then have the SRS sets of
    /// its transmission scheme. Nothing sets it yet (the default SRS
    /// configuration that goes with it is not built).
    uint8_t srs_required;
} NrSrsCellCfg;

/// The default SRS resource of a BWP: the C_SRS with the largest m_SRS,0
/// not above max(4, RBs - RBs / 6), B_SRS 0 and b_hop 3 (no hopping),
/// aperiodic, period 0, sequence id @p n_id, centred in the BWP through
/// n_shift. @p n_rb and @p rb_start describe the BWP.
void nr_srs_set_default_bandwidth(int n_id, const NrUlBwp *bwp, NrSrsResourceCfg *r);
/// The C_SRS row with the largest m_SRS,0 not above max(4, n_rb - n_rb / 6).
int nr_srs_default_c_srs(int n_rb);

/// Reads the explicit `srs` object @p o of @p bwp; errors exit.
void nr_parse_srs(NrCell *cell, NrUlBwp *bwp, const JSONValue *o);
/// Reads the `resource_auto` object of @p o (the `srs` object of @p bwp);
/// errors exit.
void nr_parse_srs_auto(NrCell *cell, NrUlBwp *bwp, const JSONValue *o);
/// Reads the `srs` object of @p bwp when it has one (explicit or automatic).
void nr_bwp_parse_srs(NrCell *cell, NrUlBwp *bwp, const JSONValue *bwp_obj);
/// After the PUSCH keys: every SRS set without its own power settings takes
/// p0_nominal_with_grant and the PUSCH alpha.
void nr_bwp_srs_set_power(NrCell *cell, NrUlBwp *bwp);
/// Transmission scheme of @p bwp from its SRS sets (after `tx_config`):
/// the codebook SRS port count, the SRS resource count of the set of the
/// scheme and the layer count of the automatic sets. A cell that requires
/// SRS without the set of the scheme ends the process (status 1).
void nr_bwp_srs_tx_scheme(NrCell *cell, NrUlBwp *bwp);
/// Frees what the SRS settings of @p bwp own.
void nr_bwp_srs_free(NrUlBwp *bwp);

/// Merges @p r into @p a. @return 0, or -1 when @p r differs from the
/// resources already merged in symbols, C_SRS, b_hop, frequency base or comb.
int nr_srs_allocator_update_res(NrSrsAllocator *a, const NrSrsResourceCfg *r);
/// Builds the allocator's positions over @p srs_symbols (20 << @p ul_mu
/// entries). @return 0, or -1 when periodic resources find no position.
int nr_srs_allocator_init(int ul_mu, const uint8_t *srs_symbols, NrSrsAllocator *a);
/// Frees what @p a owns.
void nr_srs_allocator_free(NrSrsAllocator *a);

#ifdef __cplusplus
}
#endif
