/// NB-IoT UE scheduling of one carrier: the DL subframe map and the UL
/// occupancy map over the 40960-subframe circle with their searches, the
/// NPDCCH search spaces, carrier membership, link adaptation, DCI N0/N1,
/// the per-subframe UE scheduler and its statistics.
///
/// Everything runs on the engine (main) thread of the carrier. Searches
/// report that there is no room as -1 and change nothing; marking calls
/// follow a successful search and abort on a broken invariant.
#pragma once

#include "enb/engine/enb_stats.h"
#include "enb/nb_cell/nb_cell.h"
#include "libltephy/lte_dci.h"

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NbUeCtx NbUeCtx;
typedef struct NbDlTransfer NbDlTransfer;
typedef struct NbUlTransfer NbUlTransfer;

/// Values of the DL subframe map; up to 7 a subframe is usable.
enum {
    NB_DL_SF_EMPTY = 0,
    NB_DL_SF_NPDCCH1 = 1, ///< one AL1 NPDCCH holds one of the two NCCEs
    NB_DL_SF_NPDCCH = 2,
    NB_DL_SF_NPDSCH = 3,
    NB_DL_SF_NWUS = 5,
    NB_DL_SF_USABLE_MAX = 7,
    NB_DL_SF_INVALID = 8, ///< NPSS, NSSS, NPBCH, SIB1-NB or excluded by the bitmap
    NB_DL_SF_SI = 9,      ///< an SI message
};

enum {
    NB_SF_TABLE_LEN = 51200, ///< the circle plus one 1024-frame cycle
    NB_SF_CLASSES = 4,
    NB_UL_FRAMES = 4096,
    NB_SF_CYCLE = 10240, ///< subframes of one 1024-frame cycle
};

/// One frame of the UL occupancy map.
typedef struct NbUlFrameAlloc {
    uint64_t slot_mask[5];    ///< per 2-ms slot: taken 3.75 kHz subcarriers (48 bits)
    uint16_t sc15_mask[10];   ///< per subframe: taken 15 kHz subcarriers (12 bits)
    uint64_t nprach_mask[10]; ///< per subframe: 3.75 kHz subcarriers of NPRACH
} NbUlFrameAlloc;

/// One {min, max, sum, sum of squares, count} accumulator.
typedef StatAcc NbStatAcc;

/// No-schedule reasons (indices of the cell statistics).
enum {
    NB_SCHED_R_OTR = 0,
    NB_SCHED_R_CCE = 2,
    NB_SCHED_R_AN = 3,
    NB_SCHED_R_HRQ = 7,
    NB_SCHED_R_RB = 8,
    NB_SCHED_R_DAT = 10,
    NB_SCHED_R_HD = 11,
    NB_SCHED_REASONS = 15,
};

/// Outcomes of a two-HARQ plan.
enum {
    NB_2HARQ_DONE = 0,
    NB_2HARQ_LATE = 1,
    NB_2HARQ_DAT = 2,
    NB_2HARQ_NPDCCH = 3,
    NB_2HARQ_IDELAY = 4,
    NB_2HARQ_NPDSCH = 5,
    NB_2HARQ_NPUSCH = 6,
    NB_2HARQ_OUTCOMES = 7,
};

/// One UE and direction of the subframe's candidate lists.
typedef struct NbSchedCandidate {
    NbUeCtx *ue;
    uint8_t is_common;
    uint8_t prio;
    float metric; ///< 1 / rate average, 1e30 without one
} NbSchedCandidate;

/// The scheduler state of a carrier.
typedef struct NbSchedState {
    uint8_t last_dl;        ///< the last success was a DL assignment
    uint8_t first_al1_ncce; ///< NCCE of the first AL1 NPDCCH of a subframe
    uint8_t force_dl_schedule, force_full_bsr;
    int32_t stats_period;        ///< frames between statistics lines, 0 none
    CellStatsBlock stats; ///< cumulative counters and the linked snapshots
    NbStatAcc harq2_dl[NB_2HARQ_OUTCOMES];
    NbStatAcc harq2_ul[NB_2HARQ_OUTCOMES];
    int32_t harq2_count[2][NB_2HARQ_OUTCOMES]; ///< outcomes of this subframe, DL then UL
    int64_t dl_blocks, dl_bytes;               ///< acknowledged DL blocks
    NbUeCtx **test_ues;                        ///< owned, test modes "npusch", "npdsch", "load"
    int32_t n_test_ues;
    uint8_t test_ues_timed; ///< their times start at the first scheduled subframe
} NbSchedState;

/* ---- Positions ---- */

/// @p p + @p n on the circle.
static inline int
nb_pos_add(int p, int n)
{
    int r = (p + n) % NB_SF_CIRCLE;
    return r < 0 ? r + NB_SF_CIRCLE : r;
}
/// @p a - @p b brought into -20480..20479.
static inline int
nb_pos_diff(int a, int b)
{
    int d = (a - b) % NB_SF_CIRCLE;
    if (d < -NB_SF_CIRCLE / 2)
        d += NB_SF_CIRCLE;
    else if (d >= NB_SF_CIRCLE / 2)
        d -= NB_SF_CIRCLE;
    return d;
}
/// 1 when @p p lies inside the carrier's DL gap.
int nb_in_dl_gap(const NbCell *c, int p);
/// N_SF / N_RU by I_SF / I_RU (0..7), N_Rep of the NPDSCH by I_Rep (0..15).
extern const int nb_n_sf_table[8];
extern const int nb_npdsch_n_rep_table[16];
/// NPDSCH and NPUSCH transport block sizes in bits [I_TBS 0..13][I_SF / I_RU 0..7].
extern const int16_t nb_npdsch_tbs_bits[14][8];
extern const int16_t nb_npusch_tbs_bits[14][8];

/* ---- Subframe tables and maps ---- */

/// Builds the DL map, the position/index tables and the NPRACH part of the
/// UL map of a carrier (again when called again).
void nb_sf_tables_init(NbCell *c);
/// Frees what nb_sf_tables_init() made.
void nb_sf_tables_free(NbCell *c);
/// Copies the NPRACH masks of the slot at even position @p n_sf into its
/// taken masks.
void nb_sf_alloc_mark_nprach(NbUlFrameAlloc *ul, int n_sf);
/// The usable-subframe index of @p p in variant @p v (0, 1 with the gap).
int nb_sf_index(const NbCell *c, int v, int p);
/// The position of usable-subframe index @p i in variant @p v.
int nb_sf_pos(const NbCell *c, int v, int i);
/// The next usable position after @p p (stepping rule).
int nb_sf_next_usable(const NbCell *c, int p, int gap);

int npdcch_check(NbCell *c, int p, int r, int gap);
void npdcch_mark(NbCell *c, int p, int r, int gap);
/// Refreshes @p ss for position @p p (T period, O offset, @p m Rmax exponent).
void npdcch_ss_candidates(NbCell *c, int p, int period, int offset, int m, int f,
                          NbSearchSpace *ss);
int next_npdcch_candidate(NbCell *c, int p, int period, int offset, int e, int m, int *rep_phase,
                          int *phase_sf);
int npdsch_alloc(NbCell *c, int *i_sf, int *start, int n_plus5, int i_rep, int i_sf_min,
                 int i_sf_want, int k0, int deadline, int gap);
void npdsch_mark(NbCell *c, int start, int i_rep, int i_sf, int gap);
/// 1 when the 12-bit mask of taken 15 kHz subcarriers leaves a group free.
int npusch_sc_group_free(int mask, int n_sc_ru_idx, int range_mask);
int npusch_search_15k(NbCell *c, int *i_ru, int *end, int s, int x, int first, int last,
                      int n_sc_ru_idx, int an, int sc_lo, int sc_hi);
int npusch_search_3k75(NbCell *c, int *i_ru, int *end, int s, int x, int first, int last, int an,
                       int sc_lo, int sc_hi);
int npusch_alloc(NbCell *c, int *i_ru, int *end, int s, int x, int first, int last, int sc15k,
                 int n_sc_ru_idx);
void npusch_mark_internal(NbCell *c, int s, int x, int i_ru, int sc15k, int n_sc_ru_idx,
                          int first_sc, int an);

/// The driver's search-space step: every search space of the carrier at
/// position @p k.
void nb_ss_refresh(NbCell *c, int k);
/// The driver's map clean-up behind position @p k.
void nb_sf_map_cleanup(NbCell *c, int k);

/* ---- Carrier membership, link adaptation, DCI ---- */

void ue_nb_sched_on_carrier_and_ss(NbUeCtx *ue, NbCell *c);
void ue_nb_unsched_from_carrier_and_ss(NbUeCtx *ue, NbCell *c);
int nbue_sched_allowed(NbUeCtx *ue, int p, int dl);
float nbue_adapt_dl(NbCell *c, NbUeCtx *ue, int ack);
void nbue_adapt_ul(NbCell *c, NbUeCtx *ue, int crc_ok, int n_sc_ru_idx, float snr);
NbNpdcchEntry *nb_add_npdcch(NbCell *c, NbNpdcchDesc *desc, int al1, int interf_rnd);
/// Packs a DCI N0 / N1 into @p out (MSB first). @return the bit count
int nb_dci_pack_n0(const NbDciParams *d, int with_harq, uint8_t out[4]);
int nb_dci_pack_n1(const NbDciParams *d, int with_harq, uint8_t out[4]);
void npdcch_send_n0(NbCell *c, NbUeCtx *ue, NbUlTransfer *uldt);
void npdcch_send_n1(NbCell *c, NbUeCtx *ue, NbDlTransfer *dldt);
/// The carrier the UE is to be scheduled on once its set-up is acknowledged:
/// its target carrier, else the non-anchor carrier its RRC assigned; null:
/// where it is.
NbCell *nbue_target_carrier(const NbUeCtx *ue);
void nbue_npdcch_done(NbCell *c, NbUeCtx *ue);
void nbue_dl_transfer_done(NbUeCtx *ue, NbDlTransfer *dldt);
void nb_cell_vlog(NbCell *c, int ue_id, int tti, int dir, int rnti, int channel, const char *fmt,
                  va_list ap);
void nb_cell_log(NbCell *c, int ue_id, int tti, int dir, int rnti, int channel, const char *fmt,
                 ...) __attribute__((format(printf, 7, 8)));

/* ---- Scheduler ---- */

/// The UE scheduler of one carrier for its current subframe.
void nb_build_ue_sched_list(NbCell *c);
/// Sorts @p n candidates (class ascending, metric descending) using
/// @p tmp (n entries) as scratch.
void nb_sched_list_sort(NbSchedCandidate *list, int n, NbSchedCandidate *tmp);
/// The DL transfers of the active list in the current subframe.
void nb_dl_transfer_process(NbCell *c);
/// Prepares the scheduler state of a carrier (start).
void nb_sched_init(NbCell *c);
/// Creates the test UEs of the carrier's test mode, connected and on the
/// carrier.
void nb_test_ues_start(NbCell *c);
/// Frees the test UEs.
void nb_test_ues_free(NbCell *c);
/// Adds @p v as one sample.
void nb_stat_add(NbStatAcc *a, int64_t v);
/// Adds the TTI's per-UE counts into every snapshot of the carrier.
void sched_stats_accumulate(NbCell *c);
/// Scheduler statistics lines of the carrier (MAC log) and the two-HARQ line.
void nb_print_2harq_stats(NbCell *c);

#ifdef __cplusplus
}
#endif
