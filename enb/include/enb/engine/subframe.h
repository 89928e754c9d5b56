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
#include "libcutils/job.h"
#include "libltephy/lte_subframe.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RfPort RfPort;
typedef struct EnbCtx EnbCtx;
typedef struct LteCell LteCell;

enum {
    ENB_PORT_FLAG_LATE = 1, ///< port flag byte: the port missed its deadline
};

/* ---- Uplink work lists ---- */

/// Frees what a work list holds and zeroes it.
void lte_ul_work_list_clear(LteUlSubframeData *sd);

/* ---- Scheduler pass ---- */

/// The scheduling context of one LTE cell in one TTI (192 bytes, zeroed for
/// each pass): the RB masks the ICIC pass gives the cell and the demand the
/// scheduling preparation records.
typedef struct LteSchedCtx {
    LteCell *cell;            ///< the cell
    uint64_t dl_mask[2][2];   ///< DL masks of the TTI (first, second), 1 = RB not usable
    uint64_t ul_mask[2][2];   ///< UL masks of the TTI (first, second)
    int32_t dl_mask_rbs[2];   ///< RBs set in the DL masks inside the band
    int32_t ul_mask_rbs[2];   ///< RBs set in the UL masks inside the band
    uint8_t dl_demand;        ///< the cell has DL data to schedule
    uint8_t ul_demand;        ///< the cell has UL data to schedule
    uint8_t icic;             ///< the masks come from the ICIC pass
    uint8_t pad[5];
    uint8_t mbms[88];         ///< MBMS preparation of the subframe
} LteSchedCtx;

/// The per-cell scheduler of a TTI. Null until the cell scheduler is
/// linked in: the pass then only prepares the contexts.
typedef void LteCellSchedFn(LteCell *cell, LteSchedCtx *ctx);
extern LteCellSchedFn *enb_cell_scheduler;

/// Permutes @p a (n entries): for c from n down to 2 the entry c − 1 is
/// swapped with the entry (next 32-bit random value) mod c.
void shuffle_ints(int *a, int n, RndState *rnd);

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

/* ---- Carrier sense ---- */

/// log2(x) for x > 0 by linear interpolation between the exact values at
/// the mantissa points 1 + k/16.
double carrier_sense_log2(double x);
/// Adds the first measurement of a received subframe (@p sf) to the cell's
/// carrier sense; at subframe 9 computes the level and cuts the cell off or
/// restores it.
void carrier_sense_update_measure(LteCell *cell, int sf, float meas);

/* ---- Subframe start pieces (exposed for tests) ---- */

/// The 24-bit MIB of the cell's current subframe (most significant bit
/// first in bits 23..0).
uint32_t lte_cell_mib_bits(const LteCell *cell, int sfn);
/// Control-region bounds and length of the subframe: cfi_min, cfi_max and
/// the chosen n_symb_cch.
void lte_cell_cfi_bounds(const LteCell *cell, int sf, int prs, int mbsfn_len, int *cfi_min,
                         int *cfi_max, int *n_symb_cch);

#ifdef __cplusplus
}
#endif
