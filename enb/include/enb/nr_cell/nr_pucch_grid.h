/// PUCCH occupancy grid and resource pools of an NR cell, the automatic
/// PUCCH dimensioning and the PUCCH/SRS capacity report.
///
/// Every PUCCH resource of a cell, common or per UE, is placed in one
/// cell-wide grid of `pucch_alloc_period` slots x UL RBs, so that no two
/// resources overlap unless they are multiplexed by cyclic shift and
/// orthogonal cover (formats 1 and 4). nr_pucch_rsc_alloc() is the one
/// allocator; the cell set-up places the common resources of TS 38.213
/// Table 9.2.1-1, the HARQ-ACK (AN) pools of every UL BWP and the shared
/// BWP-switch resource.
///
/// Everything runs on the main thread: the set-up and the dimensioning
/// inside nr_cell_init(), the allocator later for the per-UE resources.
/// Set-up errors print their text and end the process with status 1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUlBwp NrUlBwp;
typedef struct RndState RndState;

enum {
    NR_PUCCH_USAGE_SLOTS = 64, ///< rows of a pool's usage table (UL slot ring)
    NR_PUCCH_MUX_NONE = 255,   ///< no multiplexing index
    NR_PUCCH_PLACE_BOTH = 0,   ///< both band edges
    NR_PUCCH_PLACE_LOWER = 1,  ///< lower band edge only
    NR_PUCCH_PLACE_UPPER = 2,  ///< upper band edge only
};

/// One PUCCH resource.
typedef struct NrPucchRsc {
    uint8_t allocated; ///< owns its place in the grid
    uint8_t format;    ///< 0..4
    int32_t period;    ///< slots
    int32_t slot_offset;
    uint8_t hopping;    ///< intra-slot hopping (two hops)
    uint16_t prb[2];    ///< absolute RB of hop 0 and hop 1 (hop 1 only with hopping)
    uint8_t start_symb; ///< of the whole resource
    uint8_t n_symb;
    uint8_t n_prb;      ///< formats 2 and 3; 1 otherwise
    uint8_t mux_idx;    ///< formats 1 and 4, NR_PUCCH_MUX_NONE otherwise
    uint8_t initial_cs; ///< formats 0 and 1
    uint8_t occ_idx;    ///< formats 1 and 4
} NrPucchRsc;

/// One entry of the grid (one slot, one RB).
typedef struct NrPucchGridEntry {
    uint16_t used;         ///< bit l: symbol l taken
    uint8_t hop_code[14];  ///< per first symbol: code of the multiplexed hops there, 0 none
    uint16_t mux_mask[14]; ///< per first symbol: multiplexing indices in use
} NrPucchGridEntry;

/// The PUCCH resources of one UL BWP: short AN pool, long AN pool, common
/// resources, then the BWP-switch resource.
typedef struct NrPucchPool {
    NrPucchRsc *rsc; ///< n_rsc records (owned)
    int32_t n_rsc;
    int32_t short_start;
    int32_t long_start;
    int32_t common_start;
    int32_t switch_idx; ///< -1 none
    uint8_t *usage;     ///< NR_PUCCH_USAGE_SLOTS x n_rsc bytes, for the scheduler (owned)
} NrPucchPool;

/// Hop code of a resource hop: the format's symbols (formats 1 and 4, else
/// 0), + 0x40 for format 4, + 0x20 single hop, or 0 / 0x10 for the first /
/// second hop of a hopping resource.
int nr_pucch_hop_code(int format, int n_symb, int hopping, int hop);

/// Places one resource of @p format in @p bwp (see the file comment).
/// @param period slots; `pucch_alloc_period` must be a multiple of it, and
///        in TDD it is 1 or a multiple of the UL TDD period (asserted)
/// @param excl null, or @p period bytes: non-zero = slot offset not allowed
/// @param n_prb PRBs (formats 2 and 3)
/// @param placement NR_PUCCH_PLACE_*
/// @return 0 with @p r filled and the grid marked, or -1 when no place is free
int nr_pucch_rsc_alloc(NrCell *cell, const NrUlBwp *bwp, NrPucchRsc *r, int period, int format,
                       const uint8_t *excl, int n_prb, int placement);

/// Places common resource @p r_pucch (0..15) of the cell's TS 38.213 Table
/// 9.2.1-1 row in @p bwp. @return 0 or -1.
int nr_pucch_common_rsc_alloc(NrCell *cell, const NrUlBwp *bwp, NrPucchRsc *r, int r_pucch);

/// @p n distinct integers of [@p base, @p base + @p count) drawn with
/// @p rnd into @p out (asserts n <= count).
void rnd_diff_tab(int *out, int n, int base, int count, RndState *rnd);

/// Builds the grid of the cell (period, PUCCH slot flags, SRS symbols),
/// shortens formats 1, 3, 4 before the SRS when asked. Part of
/// nr_cell_pucch_setup(); separate for the tests.
void nr_pucch_grid_init(NrCell *cell);
/// Blocks all symbols of @p n RBs @p prbs in every slot of the grid.
void nr_pucch_grid_reserve_prbs(NrCell *cell, const uint16_t *prbs, int n);
/// The cell's PUCCH set-up after the PUCCH and SRS configuration: grid,
/// reserved UL PRBs, BWP-switch resource, common resources and AN pools.
void nr_cell_pucch_setup(NrCell *cell);
/// Frees the grid and the pools.
void nr_cell_pucch_free(NrCell *cell);
/// The grid entry of (@p slot, @p rb).
NrPucchGridEntry *nr_pucch_grid_entry(NrCell *cell, int slot, int rb);

/// Automatic PUCCH dimensioning (`resource_auto` of the cell's `pucch`):
/// formats, symbols, code rates, AN pool sizes and PUCCH RBs of every BWP.
/// Nothing without automatic mode; an impossible format 4 ends the start.
void nr_cell_pucch_auto(NrCell *cell);

/// PUCCH RBs of each of @p n BWPs from their own needs @p need: with
/// @p hopping every BWP gets the sum rounded up to even, else its own need
/// plus half of the others' (rounded up).
void nr_pucch_region_spread(const int *need, int n, int hopping, int *out);

/// The PUCCH, SRS and scheduling capacity lines of the log header.
void nr_cell_pucch_capacity_report(NrCell *cell);
/// The same lines into @p buf (@p size bytes) instead of the log header;
/// the CSI warning still goes to standard error. @return bytes written.
int nr_pucch_capacity_text(NrCell *cell, char *buf, size_t size);

/// A text dump of the grid's resources (for the checkers): one line per
/// resource "rsc bwp idx kind format period offset hopping prb0 prb1
/// start n_symb n_prb mux cs occ", "srs slot n_symb", "rsv rb", "bwp id
/// start n_rb n_rb_max", "cell period n_rb_ul row n_cs_f1 n_occ_f1".
/// @return a tvk_malloc'ed string
char *nr_pucch_grid_dump(NrCell *cell);

#ifdef __cplusplus
}
#endif
