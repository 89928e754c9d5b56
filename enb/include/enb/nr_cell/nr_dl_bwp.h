/// DL bandwidth parts, CORESETs and search spaces of an NR cell, with the
/// SS/PBCH block placement on the carrier and CORESET#0 / search space #0 of
/// a standalone cell.
///
/// Everything here runs once per cell on the main thread inside
/// nr_cell_init(). Errors reported against a configuration value end the
/// process with status 10, placement errors with status 1
/// (config_error_exit()); warnings print and the start goes on.
#pragma once

#include "common/json.h"
#include "enb/nr_cell/nr_pdsch_cfg.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

enum {
    NR_MAX_DL_BWP = 10,       ///< BWP #0 and 9 dedicated BWPs
    NR_MAX_CORESET = 13,      ///< CORESET records of a cell
    NR_MAX_CORESET_ID = 11,   ///< largest configured CORESET id
    NR_MAX_SEARCH_SPACE = 40, ///< ids 0..39
    NR_MAX_BWP_CSS = 4,       ///< common search spaces of a BWP
    NR_MAX_BWP_USS = 10,      ///< UE-specific search spaces of a BWP
    NR_MAX_SSB_ENTRY = 1 + NR_MAX_DL_BWP,
    NR_CORESET_MAX_RANGES = 8,    ///< RB ranges of one CORESET
    NR_CORESET_MAX_BUNDLES = 276, ///< REG bundles of one CORESET (1 RB per bundle at most)
    NR_MAX_TCI_PDCCH = 64,
    NR_SLICE_SLOT_COPIES = 32, ///< per-slot copies of a slice limit
};

/// DL BWP access restriction (`dl_bwp_access`).
enum {
    NR_BWP_ACCESS_ALL = 0,
    NR_BWP_ACCESS_NORMAL = 1,
    NR_BWP_ACCESS_REDCAP = 2,
};

/// One SS/PBCH block the cell transmits: entry 0 the cell-defining SSB,
/// then the non-cell-defining SSBs of the BWPs.
typedef struct NrSsbEntry {
    int32_t nr_arfcn;
    int64_t freq;      ///< SSB centre, Hz
    int32_t prb_start; ///< first carrier RB touched by the SSB
    int32_t prb_count; ///< RBs touched
    int32_t k_ssb;     ///< subcarrier offset of the SSB from prb_start
    int32_t k_ssb_max; ///< largest subcarrier offset: 31 (FR1) or 15 (FR2)
    int32_t offset;    ///< (freq - cell SSB freq) / SSB spacing
} NrSsbEntry;

/// One RB range of a CORESET, in carrier RBs.
typedef struct NrCoresetRange {
    int16_t start;
    int16_t len;
} NrCoresetRange;

/// One CORESET of the cell.
typedef struct NrCoreset {
    uint8_t id;     ///< 0 for CORESET#0
    uint8_t bwp_id; ///< owning DL BWP
    uint8_t start_symb;
    uint8_t n_ranges;
    NrCoresetRange ranges[NR_CORESET_MAX_RANGES];
    int16_t n_rb; ///< RBs over all ranges
    uint8_t duration;
    uint8_t common;
    uint8_t interleaved;
    uint8_t reduced_bw;           ///< CORESET#0 of 15 or 20 RBs laid out as 24 RBs
    uint8_t reg_bundle_size;      ///< L
    uint8_t interleaver_size;     ///< R
    int16_t shift_index;          ///< n_shift
    uint8_t precoder_granularity; ///< 0 same as REG bundle, 1 all contiguous RBs
    int32_t dmrs_scid;            ///< -1: physical cell id
    uint8_t n_tci;
    uint8_t tci[NR_MAX_TCI_PDCCH];
    /* derived by nr_coreset_final_init() */
    uint8_t n_bundle_per_cce;     ///< 6 / L
    uint8_t n_prb_per_reg_bundle; ///< L / duration
    int16_t n_reg_bundle;
    int16_t reg_bundle_prb[NR_CORESET_MAX_BUNDLES]; ///< first PRB of bundle f(j)
    int16_t end_rb;                                 ///< one past the last RB
    int16_t n_cce;
    int16_t pdcch_count;
} NrCoreset;

/// One search space.
typedef struct NrSearchSpace {
    uint8_t id;
    uint8_t coreset_id;
    int8_t coreset_idx; ///< index in the cell's CORESET list
    uint8_t common;
    uint8_t n_candidates[5];     ///< aggregation levels 1, 2, 4, 8, 16
    uint8_t pei_n_candidates[3]; ///< levels 4, 8, 16
    uint8_t start_symb;
    uint8_t force_cce0;
    uint8_t slot_period_idx; ///< index in 1, 2, 4, 5, 8 ... 2560
    int16_t slot_period;
    int16_t slot_duration;
    uint8_t dci_0_1_and_1_1;
} NrSearchSpace;

/// One DL BWP.
typedef struct NrDlBwp {
    uint8_t bwp_id;
    uint16_t rb_start;
    uint16_t rb_count;
    uint16_t bw_mhz;
    uint8_t access; ///< NR_BWP_ACCESS_*
    uint8_t coreset0_not_included;
    int8_t ssb_idx; ///< entry of the cell's SSB list, -1 none
    uint8_t half_duplex_allowed;
    /* search spaces (index into the BWP's own arrays) */
    uint8_t n_css;
    uint8_t n_uss;
    NrSearchSpace css[NR_MAX_BWP_CSS];
    NrSearchSpace uss[NR_MAX_BWP_USS];
    int8_t common_coreset_idx; ///< cell CORESET list index, -1 none
    int8_t rar_ss_id;          ///< configured ids, -1 default
    int8_t other_si_ss_id;
    int8_t paging_ss_id; ///< 0: search space #0, -2: none
    int8_t mcch_ss_id;
    int8_t mtch_ss_id;
    int8_t dl_ss_id; ///< search space of UE DCIs, -1 not resolved
    int8_t ul_ss_id;
    uint8_t rar_al_index;
    uint8_t al_index;
    uint8_t si_al_index;
    uint8_t paging_al_index;
    uint8_t pei_al_index; ///< stored minus 2
    uint8_t paging_alt_n_candidates;
    uint8_t precoding_from_csi;
    uint8_t has_dci_1_1;    ///< a UE search space carries DCI 0_1/1_1
    int8_t fallback_uss_id; ///< UE search space with fallback formats only, -1 none
    /* slices: per slice of the cell a limit followed by its per-slot copies */
    int32_t n_slices;
    uint16_t *slice_max_l_crb; ///< n_slices x (1 + NR_SLICE_SLOT_COPIES), owned
    NrPdschBwp pdsch;          ///< PDSCH settings (nr_set_default_pdsch_bwp())
} NrDlBwp;

/// Bit-rate driven BWP switching (`bwp_dynamic_switch`).
typedef struct NrBwpSwitch {
    uint8_t enabled;
    int32_t dl_high; ///< bytes per ms
    int32_t dl_low;
    int32_t ul_high;
    int32_t ul_low;
    uint8_t bwp_high;
    uint8_t bwp_low;
    int32_t probe_interval;
    int32_t probe_counter_threshold;
    uint8_t rrc_based;
} NrBwpSwitch;

/// RedCap access of a standalone cell (`redcap_ue`).
typedef struct NrRedcap {
    uint8_t configured;
    uint8_t allow;
    uint8_t allow_1rx;
    uint8_t allow_2rx;
    uint8_t eredcap;
    uint8_t eredcap_allow_1rx;
    uint8_t eredcap_allow_2rx;
    uint8_t initial_dl_bwp;
    uint8_t initial_ul_bwp;
    uint8_t half_duplex;
    int32_t dl_k1_max;
    int32_t ul_k2_max;
    float dl_k1_half;
    float ul_k2_half;
    uint8_t dl_ul_guard_symb;
    uint8_t ul_dl_guard_symb;
} NrRedcap;

/// One row of a CORESET#0 table (TS 38.213 Tables 13-1 .. 13-10, or the
/// reduced-bandwidth table).
typedef struct NrCoreset0Row {
    uint8_t mux_pattern; ///< 0: empty row
    uint8_t n_rb;
    uint8_t n_symb;
    int8_t offset;      ///< RB offset (k_SSB = 0)
    int8_t offset_kssb; ///< RB offset for k_SSB > 0
    uint8_t flag;       ///< reduced-bandwidth table: second group of 15-RB rows
} NrCoreset0Row;

/// One row of TS 38.213 Table 13-11 (FR1) or 13-12 (FR2).
typedef struct NrSs0Row {
    uint8_t valid;
    uint8_t o2;           ///< 2 O (slots offset in half ms)
    uint8_t n_per_slot;   ///< search-space sets per slot
    uint8_t m2;           ///< 2 M
    int8_t first_symb[2]; ///< even / odd i; -1: the CORESET#0 length
} NrSs0Row;

/* ---- Tables and helpers ---- */

/// CORESET#0 table: 0..9 for TS 38.213 Tables 13-1..13-10, 10 for the
/// reduced-bandwidth table. @return 16 rows, or null for a bad number.
const NrCoreset0Row *nr_coreset0_table(int table);
/// Which CORESET#0 table a cell uses (the nr_coreset0_table() number), or
/// -1 when the spacing pair has none.
int nr_coreset0_table_select(int fr2, int ssb_mu, int mu, int min_bw_40, int reduced_bw);
/// Table 13-11 (FR1) or 13-12 (FR2) row, null for a bad index.
const NrSs0Row *nr_ss0_row(int fr2, int index);

/// RB range and subcarrier offset of an SSB on a carrier grid.
/// @param ssb_freq SSB centre frequency, Hz
/// @param carrier_low carrier low edge, Hz (RB 0 starts there)
/// @param rb_width RB width of the carrier numerology, Hz
/// @param ssb_scs SSB subcarrier spacing, Hz
/// @param n_ssb_rb SSB width in SSB RBs (20, or 12)
/// @param k_unit unit of @p k_ssb, Hz (15 kHz in FR1, the PDCCH spacing in FR2)
/// @param[out] first_rb first carrier RB holding an SSB subcarrier (floor)
/// @param[out] n_rb RBs from first_rb up to the RB holding the SSB high edge
/// @param[out] k_ssb offset of the SSB low edge from first_rb, in k_unit
void nr_get_ssb_rb_range(int64_t ssb_freq, int64_t carrier_low, int rb_width, int ssb_scs,
                         int n_ssb_rb, int k_unit, int *first_rb, int *n_rb, int *k_ssb);

/// Low edge of the cell's DL carrier, Hz.
int64_t nr_cell_carrier_low(const NrCell *cell);

/* ---- SSB and CORESET#0 (step 16) ---- */

/// SSB frequency of `gscn` or `ssb_nr_arfcn` of @p obj (messages prefixed
/// with @p prefix). @param[out] gscn the GSCN when given, else 0.
/// @return Hz, or 0 when neither key is set (automatic)
int64_t nr_parse_ssb_freq(const JSONValue *obj, NrCell *cell, int *gscn, const char *prefix);
/// Automatic SSB frequency for a CORESET#0 RB offset @p offset_rb.
/// @return the GSCN and the frequency in @p freq, or -1 when none fits
int nr_get_auto_ssb_freq(const NrCell *cell, int64_t *freq, int offset_rb);
/// SSB frequency, CORESET#0 and search space #0 of the cell (standalone
/// cells), SSB RB range and k_SSB (every cell).
void nr_cell_ssb_coreset0_init(NrCell *cell, const JSONValue *obj);

/* ---- BWPs (step 25) and their PDCCH ---- */

void nr_cell_parse_dl_bwps(NrCell *cell, const JSONValue *obj);
/// `pdcch` object of a BWP: CORESETs and search spaces.
void nr_bwp_parse_pdcch(NrCell *cell, NrDlBwp *bwp, const JSONValue *pdcch);
/// REG bundle layout of a CORESET (TS 38.211 7.3.2.2).
void nr_coreset_final_init(NrCoreset *c);
/// RedCap and half-duplex options of a standalone cell (step 32).
void nr_cell_parse_redcap(NrCell *cell, const JSONValue *obj);
/// `bwp_dynamic_switch` (step 33); @p v may be null.
void nr_cell_parse_bwp_switch(NrCell *cell, const JSONValue *v);
/// Common search spaces of every BWP (step 38).
void nr_cell_check_common_ss(NrCell *cell);
/// Frees what the BWP configuration allocated.
void nr_cell_dl_bwp_free(NrCell *cell);

/* ---- Collision grid ---- */

/// RE kinds of the collision grid.
enum {
    NR_RE_EMPTY = 0,
    NR_RE_UPLINK = 1,
    NR_RE_SSB = 2,
    NR_RE_PDCCH = 3,
    NR_RE_PDSCH_DMRS = 4,
    NR_RE_NZP_CSI_RS = 5,
    NR_RE_ZP_CSI_RS = 6,
};

/// The RE collision grid of a cell.
typedef struct NrReGrid {
    uint8_t *re;     ///< n_slots x 14 x n_sc bytes
    int32_t n_slots; ///< span in slots
    int32_t n_sc;    ///< 12 n_rb_dl
} NrReGrid;

/// Marks @p kind on @p n_sc subcarriers from @p sc of symbol @p symb of
/// @p slot; a non-empty RE of another kind ends with "collision between %s
/// and %s" (status 1).
void nr_re_grid_mark(NrReGrid *g, int slot, int symb, int sc, int n_sc, int kind);
/// Marks the DMRS symbols of a PDSCH allocation of @p slot (type A position
/// of the cell, 2 additional positions, single symbol) on every RB whose
/// column holds no SSB in that slot.
void nr_re_grid_mark_pdsch_dmrs(const NrCell *cell, NrReGrid *g, int slot, int start_symb,
                                int n_symb, int mapping_type_b);
/// Builds the grid of @p cell over lcm(20 ms, SSB period, @p period) slots:
/// uplink symbols, SSBs, CORESETs and the DMRS of each slot's PDSCH
/// allocation; with @p with_bwp_dmrs also that allocation's DMRS with the
/// settings of every DL BWP (over the BWP's RBs). A collision ends the
/// process (status 1). The caller frees g->re.
void nr_cell_build_re_grid(NrCell *cell, NrReGrid *g, int with_bwp_dmrs, int period);
/// Kind name as printed in the collision message.
const char *nr_re_kind_name(int kind);

#ifdef __cplusplus
}
#endif
