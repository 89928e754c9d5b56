/// Per-subframe processing of the cells: the body of one engine phase
/// (enb_subframe_process()), the per-port downlink job of a TTI, the uplink
/// work lists a cell hands to its demodulator, the scheduler pass with its
/// cell orders and ICIC masks, and carrier sense.
///
/// Everything runs on the main thread except rf_port_dl_encode_job() and
/// lte_dl_mod_subframe_job(), which run on the port's downlink pool and own
/// the port list they were given.
#pragma once

#include "common/rnd.h"
#include "enb/engine/tti.h"
#include "enb/lte_mac/ue_res.h"
#include "libcutils/job.h"
#include "libltephy/lte_subframe.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RfPort RfPort;
typedef struct EnbCtx EnbCtx;
typedef struct LteCell LteCell;
typedef struct EnbFreqGroup EnbFreqGroup;
typedef struct EnbDlPortList EnbDlPortList;

enum {
    ENB_PORT_FLAG_LATE = 1, ///< port flag byte: the port missed its deadline
};

/* ---- Uplink work lists ---- */

/// Frees what a work list holds and zeroes it.
void lte_ul_work_list_clear(LteUlSubframeData *sd);
/// Empties a work list for its next TTI: every count back to 0, the
/// arrays and PUSCH records kept for reuse (the results must have been
/// consumed). Nothing is freed but a capture buffer and the records'
/// oversized result buffers.
void lte_ul_work_list_reset(LteUlSubframeData *sd);

/* ---- Scheduler pass ---- */

typedef struct SchedCandidate SchedCandidate;

/// The scheduling record of one LTE cell in one TTI (192 bytes): zeroed for
/// each pass, filled by the scheduling preparation of the subframe and
/// consumed by the cell scheduler.
typedef struct SchedTtiRecord {
    SchedCandidate *dl_list;  ///< sorted DL candidates (the cell scheduler frees them)
    SchedCandidate *ul_list;  ///< sorted UL candidates
    uint8_t dl_allowed;       ///< DL gate of the TTI
    uint8_t ul_allowed;       ///< UL gate of the TTI
    uint8_t second_ul_pass;   ///< TDD configuration 0: a second UL pass for TTI + 7
    int32_t ul_delay;         ///< subframes from the UL grant to its PUSCH, -1 none
    int32_t ul_rb_cap;        ///< per-UE PUSCH width cap
    int32_t dl_rb_cap;        ///< per-UE PDSCH width cap
    int32_t ul_tti;           ///< subframe number of the PUSCH
    int32_t dl_count;         ///< DL candidates
    int32_t ul_count;         ///< UL candidates
    int32_t dl_cc_count;      ///< DL candidates of the cell centre
    int32_t ul_cc_count;      ///< UL candidates of the cell centre
    uint64_t dl_edge_mask;    ///< OR of the DL candidates' cell-edge masks
    uint64_t ul_edge_mask;    ///< OR of the UL candidates' cell-edge masks
    int32_t dl_fail[15];      ///< DL failures per reason code
    int32_t ul_fail[15];      ///< UL failures per reason code
} SchedTtiRecord;

/// One step of the scheduler pass on a cell and its record.
typedef void LteCellSchedFn(LteCell *cell, SchedTtiRecord *rec);
/// The scheduling preparation of a subframe and the cell scheduler, as the
/// scheduler pass calls them. Null until the scheduler is linked in: the
/// pass then keeps its cell orders and ICIC masks and schedules nothing.
extern LteCellSchedFn *enb_sched_prepare_fn;
extern LteCellSchedFn *enb_sched_schedule_fn;

/// The scheduler pass of a phase (step I): the LTE cells (phase 0) and the
/// NR cells of the phase (nr_mac_scheduler()) in one freshly shuffled
/// order, or with `icic_bitmap_dynamic_update` the LTE cells' carrier groups
/// in three passes (preparation and the configured masks, the masks of the
/// TTI from the partners' masks, scheduling), then the NR cells.
void enb_sched_pass(EnbCtx *enb, int phase);
/// The ICIC masks of the TTI of a cell with demand in one direction
/// (0 DL, 1 UL): the complement of the intersection of the current masks
/// of its partners (the other cells of its carrier group, and their second
/// masks in ICIC mode 2), with the usable RB counts.
void icic_cell_tti_masks(EnbCtx *enb, const EnbFreqGroup *g, LteCell *cell, int dir);

/// The scheduler's random order of cells and groups: shuffle_ints() of
/// enb/lte_mac/ue_res.h.

/* ---- Per-TTI downlink ---- */

/// Runs lte_dl_mod_subframe() on one node (@p opaque: LteDlSfNode).
void lte_dl_mod_subframe_job(DsuJob *job, void *opaque, int worker);
/// The downlink job of a port (@p job: the embedded job of an
/// EnbDlPortList, @p opaque: the port): modulates every LTE node of the
/// list on the port's pool, hands the subframe to the transmit stream and
/// frees the list.
void rf_port_dl_encode_job(DsuJob *job, void *opaque, int worker);

/// Step N of a port: hands its per-TTI list to its DL pool (after the
/// previous DL job has run) and reads the timing samples of its transmit
/// path (late marks and statistics).
void enb_rf_port_tti_end(EnbCtx *enb, RfPort *port);
/// Sees each per-TTI list of a port on the main thread just before step N
/// hands it to the port's DL job (read only). Null: nobody looks.
typedef void EnbDlPortListObserverFn(void *opaque, const RfPort *port, const EnbDlPortList *list);
extern EnbDlPortListObserverFn *enb_dl_port_list_observer;
extern void *enb_dl_port_list_observer_opaque;

/* ---- Carrier sense ---- */

/// log2(x) for x > 0 by linear interpolation between the exact values at
/// the mantissa points 1 + k/16.
double carrier_sense_log2(double x);
/// Adds the first measurement of a received subframe (@p sf) to the cell's
/// carrier sense; at subframe 9 computes the level and cuts the cell off or
/// restores it.
void carrier_sense_update_measure(LteCell *cell, int sf, float meas);

/* ---- Subframe start pieces (exposed for tests) ---- */

/// The 24-bit MIB of the cell in frame @p sfn (most significant bit first
/// in bits 23..0).
uint32_t lte_cell_mib_bits(const LteCell *cell, int sfn);
/// 1 when subframe @p sf of the cell carries a PDSCH: FDD, a TDD downlink
/// subframe, or a special subframe whose DwPTS has at least 7 symbols.
int lte_cell_sf_dl_capable(const LteCell *cell, int sf);
/// 1 when random-access responses may go in subframe @p sf: a PDSCH
/// subframe whose (sf + 6) or (sf + 7) mod 10 is uplink in TDD.
int lte_cell_rar_subframe(const LteCell *cell, int sf);
/// Control-region bounds of subframe @p sf and its length: cfi_min, cfi_max
/// and the chosen n_symb_cch. @p prs: a PRS subframe; @p mbsfn_len: the
/// non-MBSFN region length of an MBSFN subframe, 0 for other subframes.
void lte_cell_cfi_bounds(const LteCell *cell, int sf, int prs, int mbsfn_len, int *cfi_min,
                         int *cfi_max, int *n_symb_cch);

#ifdef __cplusplus
static_assert(sizeof(SchedTtiRecord) == 192, "SchedTtiRecord");
}
#endif
