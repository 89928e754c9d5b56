/// Small services on the NR cell's configuration records for the NR MAC
/// scheduler and the NR RRC: free-RB searches over RBG layouts, the
/// scheduling-list sort, UL precoding and SRI field values, the PDSCH DMRS
/// choice, the NPN admission check, the measurement list update, the NR-NRB
/// index of a bandwidth, the transform-precoding RB counts, timer values and
/// a few callbacks and comparators. They keep no state and run on the main
/// thread.
#pragma once

#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_cell/nr_pdsch_cfg.h"
#include "enb/nr_cell/plmn_info.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Free RBs over RBG layouts ---- */

/// How a partly used RBG is treated while free RBs are gathered.
enum {
    NR_RBG_MODE_SKIP = 0,   ///< ignored: the sum goes on (type-0 allocations)
    NR_RBG_MODE_MOSTLY = 1, ///< counted as used; the run restarts when sum < 3 x used
    NR_RBG_MODE_CONTIG = 2, ///< the run restarts (contiguous runs only)
};

/// First and end RB of RBG @p i of @p c.
void nr_rbg_bounds(const NrRbgConfig *c, int i, int *first, int *end);

/// Largest count of free RBs gathered over the RBGs of @p c in order
/// (@p mode: NR_RBG_MODE_*). @p prb_bitmap: bit r of word r / 64 set when RB
/// r is used.
int nr_rbg_max_free_run(const uint64_t *prb_bitmap, const NrRbgConfig *c, int mode);

/// Chooses RBGs for @p wanted RBs, from RBG 0 up (@p dir 0) or from the last
/// RBG down (@p dir 1), never above @p max_rb RBs.
/// @param[out] n_rb RBs of the chosen RBGs
/// @return the RBG bitmap (RBG i is bit count - 1 - i), or 0 with *n_rb 0
///         when the wanted RBs cannot be gathered
uint32_t nr_rbg_select(int *n_rb, const uint64_t *prb_bitmap, const NrRbgConfig *c, int wanted,
                       int dir, int mode, int max_rb);

/// 1 when every RB of [start, start + len) is free (also for len 0), else 0.
int nr_prb_range_is_free(const uint64_t *prb_bitmap, int start, int len);

/* ---- CORESET CCEs ---- */

typedef struct NrCoreset NrCoreset;

/// Marks (@p set) or clears the REG bundles of CCEs [@p cce_start,
/// @p cce_start + @p n_cce) of @p c over its symbols in @p rb_symb, one
/// 16-bit word per carrier RB with bit s for symbol s (interleaved CORESETs
/// through their bundle map). CCEs outside the CORESET are ignored.
void nr_coreset_mark_cces(uint16_t *rb_symb, const NrCoreset *c, int cce_start, int n_cce, int set);

/* ---- Scheduling list ---- */

/// One entry of a scheduling list.
typedef struct NrSchedListEntry {
    uint32_t flags;
    uint16_t prio_class; ///< lower first
    float metric;        ///< higher first within a class
    void *ue;
} NrSchedListEntry;

/// Merge sort of @p n entries of @p src into @p dst (may be @p src) through
/// @p scratch (n entries): class ascending, then metric descending; of two
/// equal entries the one of the second half goes first.
void nr_sched_list_sort(NrSchedListEntry *dst, const NrSchedListEntry *src, int n,
                        NrSchedListEntry *scratch);

/* ---- UL precoding and SRI ---- */

/// Value of the DCI 0_1 field "precoding information and number of layers"
/// for @p n_layers and @p tpmi in @p table (nr_get_ul_precode_info_table()).
/// @param limit codebook subset: 0 fully, partially and non-coherent,
///        1 partially and non-coherent, 2 non-coherent
/// @return the value, or -1 when the TPMI is not in the subset
int nr_get_ul_precode_info_value(const NrUlPrecodeEntry *table, int n_layers, int tpmi, int limit);

/// SRI field value of a non-codebook SRS resource set (TS 38.212 Tables
/// 7.3.1.1.2-28 to -31): @p bitmap of the chosen resources (bit i resource
/// i), widened to @p min_layers and narrowed to @p l_max from the lowest bit.
/// @param n_res resources of the set, 1..4
/// @return the value, or -1 when @p n_res is out of range
int nr_get_sri_value(int n_res, int l_max, uint32_t bitmap, int min_layers);

/* ---- PDSCH DMRS ---- */

/// Layer limits of a UE for the PDSCH DMRS choice.
typedef struct NrPdschLayerLimits {
    int n_layer_fixed;    ///< fixed layer count of the BWP's DMRS configuration, 0 none
    int cfg_max_layers;   ///< maximum of the configuration, 0 none
    int ue_max_layers;    ///< UE layer limit, 0 not set (then 1)
    int cell_n_ant;       ///< cell antennas
    int ue_other_limit;   ///< further UE limit, 0 none
    int cell_other_limit; ///< further cell limit, 0 none
    int dl_mode2;         ///< second DL mode
    int ue_two_layers;    ///< the UE allows two layers in the second DL mode
    int fixed_rank;       ///< fixed rank of the UE when rank restriction applies, 0 none
} NrPdschLayerLimits;

/// Result of the PDSCH DMRS choice.
typedef struct NrPdschDmrsChoice {
    uint8_t n_layer;
    uint8_t n_cdm_no_data;
    uint8_t dmrs_type; ///< 0 type 1, 1 type 2
    uint8_t add_pos;
    uint8_t dmrs_len;
    int32_t scid; ///< -1 physical cell id
    uint8_t ports[8];
} NrPdschDmrsChoice;

/// DCI kinds of the DMRS choice.
enum {
    NR_DCI_KIND_FALLBACK = 2
};

/// DMRS layout of a layer count: CDM groups without data, length and ports.
void nr_pdsch_dmrs_layout(NrPdschDmrsChoice *out, int n_layer, int dmrs_type);

/// The PDSCH DMRS choice. @p cfg: DMRS configuration of the BWP for the
/// mapping type (unused for the fallback DCI); @p lim: layer limits (unused
/// for the fallback DCI).
void nr_pdsch_dmrs_choose(NrPdschDmrsChoice *out, int dci_kind, const NrPdschDmrs *cfg, int n_symb,
                          int mapping_b, int n_cw, const NrPdschLayerLimits *lim);

/* ---- NPN admission ---- */

/// A requested NPN item.
typedef struct NrNpnRequest {
    uint8_t kind;     ///< 0 none, 1 NID, 2 CAG id list
    uint8_t cag_only; ///< CAG-only flag
    uint64_t nid;
    const uint32_t *cag_ids;
    int n_cag_ids;
} NrNpnRequest;

/// NPN admission of @p req (null: none) on the PLMN entry @p id.
/// @return 1 allowed; 0 refused with @p codes {49, 57} (NID or no item) or
///         {50, 57} and *@p cag_flag set (CAG)
int nr_npn_check_allowed(const NrNpnRequest *req, const PlmnIdentity *id, int *cag_flag,
                         int codes[2]);

/* ---- Measurement list ---- */

#define NR_MEAS_LIST_MAX 32

typedef struct NrMeasListEntry {
    uint16_t key;
    uint16_t v16;
    uint8_t v8;
} NrMeasListEntry;

typedef struct NrMeasList {
    NrMeasListEntry e[NR_MEAS_LIST_MAX];
    int count;
} NrMeasList;

/// Sets the values of @p key (appended when absent and the list is not
/// full); ignored when all three values are 15.
void nr_meas_list_update(NrMeasList *l, int key, int v16a, int v16b, int v8);

/* ---- Tables ---- */

/// NRNRB index (TS 38.423) of the smallest listed RB count not below @p n_rb;
/// 28 (273 RBs) above.
int nr_get_nrnrb_index(int n_rb);

/// Largest 2^a 3^b 5^c not above @p n (1..275), 0 outside.
int nr_tp_rb_floor(int n);
/// Nearest 2^a 3^b 5^c to @p n (1..275; the lower on a tie, never above
/// 275), 0 outside.
int nr_tp_rb_nearest(int n);

/// BWP inactivity timer in ms of index @p idx (0..20), -1 outside.
int nr_bwp_inactivity_timer_ms(int idx);

/* ---- Callbacks and comparators ---- */

typedef struct NrCounter {
    uint32_t value;
    uint32_t modulus;
} NrCounter;

/// Adds 1, wrapping to 0 at the modulus. @return the new value.
uint32_t nr_counter_step(NrCounter *c);

/// SRS entry state callback: state 1 becomes 2.
void nr_srs_state_advance(uint8_t *state);

/// Does nothing (timers with no action).
void nr_timer_cb_nop(void *opaque);

typedef struct LteFifo LteFifo;

/// A pooled job record that several users hold at once (one encode job
/// per channel of a slot, say): the last user gives it back to its pool.
typedef struct NrJobRef {
    int32_t ref_count;  ///< users still holding the record (atomic)
    int32_t index;      ///< the record's index in its pool
    LteFifo *pool_free; ///< the pool's FIFO of free indices
} NrJobRef;

/// Job release callback: drops one reference to @p j; the last one pushes
/// the record's index into its pool's free FIFO. Any thread.
/// @return the references left
int nr_job_release(NrJobRef *j);

/// Ascending 32-bit key at the start of both records (qsort comparator).
int nr_cmp_u32_key(const void *a, const void *b);

/// Records {first key, second key}: by the second key when either is
/// non-zero, else by the first, ascending (qsort comparator).
typedef struct NrKeyPair {
    int32_t key1;
    int32_t key2;
} NrKeyPair;
int nr_cmp_key_pair(const void *a, const void *b);

#ifdef __cplusplus
}
#endif
