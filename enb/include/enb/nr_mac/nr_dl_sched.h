/// Downlink UE scheduling of an NR cell: for one UE serving cell in one
/// slot, whether the UE may get a PDSCH in the cell's PDSCH slot
/// (nr_dl_can_sched_ue()), and the PDSCH itself (nr_dl_schedule_ue()): the
/// DL HARQ process, the slot and symbols, the PRBs in the DL ring, layers
/// and MCS, the PDCCH candidate, the HARQ-ACK slot frame with its PUCCH
/// resource, and for a new transmission the MAC PDU built from the UE's
/// bearers. The process is then left in DL_DT_WAIT_TX on the serving cell's
/// list of the PDSCH slot until nr_prepare_dl_tx() of that slot sends it
/// (nr_prepare_pdsch(), nr_mac/nr_pdcch.h).
///
/// Both answer with a scheduling outcome code (NR_SCHED_*, nr_sched.h); a
/// refusal leaves nothing taken behind.
///
/// Main thread only: called by the per-slot scheduler.
#pragma once

#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_rrc/nr_ue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrMcsTable NrMcsTable;

/// DL HARQ processes scheduled in DL slots n mod NR_DL_TX_MAP slots ahead.
#define NR_DL_TX_MAP 8

/// Whether @p sc may get a PDSCH in @p cell's PDSCH slot (the current slot
/// + k0): a PDCCH monitoring occasion, no running aggregation, a HARQ-ACK
/// slot with a frame that may take one more PDSCH and a free PUCCH
/// resource, DRX active, no measurement gap, no periodic CSI report the
/// HARQ-ACK may not join. @return NR_SCHED_OK, or the first failing code
int nr_dl_can_sched_ue(NrCell *cell, NrUeServCell *sc);

/// Schedules one PDSCH of @p sc in @p cell's PDSCH slot with at most
/// @p max_rb RBs: a retransmission when a process waits for one, else new
/// data (a CCCH message with the pending contention-resolution identity,
/// control elements, RLC PDUs). On success the process is DL_DT_WAIT_TX on
/// the cell's list of its slot, its PRBs are marked in the DL ring, the
/// PDCCH item (format 1_0 on the access BWP or without a dedicated DCI
/// configuration, else 1_1) is in its CORESET's list and the HARQ-ACK frame
/// holds the PDSCH and its PUCCH resource.
/// @return NR_SCHED_OK, NR_SCHED_OK_FULL (a fixed allocation closed the
///         slot) or an outcome code: 0, 1, 2, 3, 7, 8, 10, 11, 14
int nr_dl_schedule_ue(NrCell *cell, NrUeServCell *sc, int max_rb);

/* ---- Pieces of the scheduler, shared with the other NR schedulers ---- */

/// The timing-advance command index of TS 38.321 6.1.3.4 for an estimate
/// of @p ta (in units of @p step, 0 none): round(ta / step) + 31 clamped
/// to 0 .. 63; 31 when @p step is 0.
int nr_dl_ta_command_index(int ta, int step);

/// Highest MCS of @p t whose efficiency threshold (bits per RE of TS 38.214
/// Tables 5.1.3.1-1 to -4) does not exceed @p eff, at least 0 and at most
/// the table's last regular MCS and @p mcs_cap (-1 no cap).
/// @param table NR_MCS_TABLE_* of the PDSCH
int nr_dl_mcs_from_eff(int table, float eff, int mcs_cap);

/// TB size in bytes for @p n_re data REs (all PRBs), MCS @p mcs of table
/// @p table (NR_MCS_TABLE_*) and @p n_layer layers (TS 38.214 5.1.3.2);
/// @p bg2 gets the LDPC base graph (1 for BG2). 0 for a reserved MCS.
int nr_dl_tb_len(int table, int mcs, int n_re, int n_layer, int *bg2);

/// Lowers a new transmission's MCS within its modulation order while the
/// effective code rate 8 x @p tb_len x 2048 / (@p n_re x Qm x layers) of
/// its TB is above 1944 (or the MCS reaches 0); the TB size follows.
/// @return the MCS, with *@p tb_len updated
int nr_dl_limit_code_rate(int table, int mcs, int n_re, int n_layer, int *tb_len);

/// A process freed after a transmission in slot @p last_tx_slot may be
/// reused in @p slot of numerology @p mu (guard of 1, 1, 2, 2, 2, 6, 13
/// slots by numerology 0..6). @p wrap: the cell's slot-counter wrap.
int nr_dl_harq_reusable(int mu, int64_t slot, int64_t last_tx_slot, int64_t wrap);

/// The DL BWP state @p sc is scheduled on: the initial one (the first) while
/// the UE is in random access or contention resolution, else the current one.
NrUeDlBwp *nr_dl_sched_bwp(NrUeServCell *sc);

/// 1 when @p sc is served with the fallback DCI 1_0 on the common
/// resources: the access BWP variant (random access, contention resolution,
/// or a BWP without UE-specific DCI configuration).
int nr_dl_uses_access_variant(const NrUeServCell *sc);

/// Drops every DL HARQ process of @p sc that is queued on @p cell's slot
/// lists (a serving cell going away): the lists no longer point at it.
void nr_dl_unlink_serv_cell(NrCell *cell, NrUeServCell *sc);

#ifdef __cplusplus
}
#endif
