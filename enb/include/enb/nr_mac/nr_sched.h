/// The per-slot NR MAC scheduler of a cell.
///
/// Once per slot, after the slot start of every NR cell and before
/// nr_prepare_dl_tx(), the engine calls nr_mac_scheduler() for each NR cell
/// in the order it shuffles together with the LTE cells. The scheduler
/// builds three candidate lists from the cell's scheduled elements (DL, UL
/// and half duplex) with the MBS broadcast sessions of the slot in front of
/// the DL list, sorts them (nr_sched_list_sort()) and walks them, alternating
/// between the directions and within a per-slot attempt budget, once per
/// PUSCH target slot that a DCI sent in this slot can address (the cell's
/// own UL and its supplementary UL). Each attempt asks the per-UE
/// eligibility test and scheduler of its direction and answers with one of
/// the outcome codes below, counted for the cell's scheduler statistics.
///
/// Main thread only; the candidate lists live in the per-thread stack
/// allocator for the duration of the call.
#pragma once

#include "enb/nr_cell/nr_sched_svc.h"
#include "enb/nr_rrc/nr_ue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

/// Outcome codes of the eligibility tests and per-UE schedulers; 0..14 are
/// refusals, counted under the statistics labels of nr_sched_outcome_label.
enum {
    NR_SCHED_OTR = 0,  ///< other reason
    NR_SCHED_SS = 1,   ///< no PDCCH monitoring occasion, or not scheduled from this cell
    NR_SCHED_CCE = 2,  ///< no free PDCCH candidate
    NR_SCHED_AN = 3,   ///< no usable HARQ-ACK slot or PUCCH resource
    NR_SCHED_CSI = 4,  ///< the HARQ-ACK meets a CSI report that may not be multiplexed
    NR_SCHED_GAP = 5,  ///< measurement gap
    NR_SCHED_DRX = 6,  ///< the UE is not in DRX active time
    NR_SCHED_HRQ = 7,  ///< no free HARQ process
    NR_SCHED_RB = 8,   ///< no free resource blocks, or the UL slot is not usable
    NR_SCHED_AMB = 9,  ///< UL bit-rate bucket empty
    NR_SCHED_DAT = 10, ///< no data
    NR_SCHED_HD = 11,  ///< half-duplex direction conflict
    NR_SCHED_REP = 12, ///< a repetition occupies the slot
    NR_SCHED_UTS = 13, ///< UL Tx switching conflict
    NR_SCHED_SLC = 14, ///< the UE's resource group has no allowance in the slot
    NR_SCHED_REASONS = 15,
    NR_SCHED_OK = 16,      ///< scheduled (or eligible), continue
    NR_SCHED_OK_FULL = 17, ///< scheduled, and the direction has no room left
};

/// The statistics labels of the refusal codes 0..14.
extern const char *const nr_sched_outcome_label[NR_SCHED_REASONS];

/// Metric kinds of the base station's `sched_metric`.
enum {
    NR_SCHED_METRIC_PF = 0,
    NR_SCHED_METRIC_RR = 1,
    NR_SCHED_METRIC_MT = 2,
};

/// Last direction served by a cell's scheduler (kept across slots).
enum {
    NR_SCHED_DIR_NONE = 0,
    NR_SCHED_DIR_DL = 1,
    NR_SCHED_DIR_UL = 2,
};

/// Candidate flags (NrSchedListEntry::flags): the kind of the entry in the
/// low byte, the MBS session index in the second byte.
enum {
    NR_SCHED_CAND_KIND_MASK = 0xff,
    NR_SCHED_CAND_MBS_SHIFT = 8,
    NR_SCHED_CAND_HD_DL = 1 << 16, ///< half-duplex entry that holds a DL class
};

/// What one iteration of the scheduler over a PUSCH target counted (the
/// figures added to the cell's statistics). Kept in the cell for the last
/// iteration of the last slot.
typedef struct NrSchedIterStats {
    uint8_t dl_offered;  ///< DL candidates were offered in the iteration
    uint8_t ul_target;   ///< the iteration had a PUSCH target
    int32_t dl_attempts; ///< DL index + half-duplex index
    int32_t ul_attempts; ///< UL index + half-duplex index
    int32_t dl_sched;
    int32_t ul_sched;
    int32_t dl_rb_used;
    int32_t ul_rb_used;
    int32_t dl_rb_cap;
    int32_t ul_rb_cap;
    int32_t dl_outcome[NR_SCHED_REASONS];
    int32_t ul_outcome[NR_SCHED_REASONS];
} NrSchedIterStats;

/// The scheduler state of a cell (NrCell::sched).
typedef struct NrCellSched {
    uint8_t last_dir;      ///< NR_SCHED_DIR_*, never reset
    float hd_dl_share;     ///< smoothed half-duplex DL share
    float hd_ul_share;     ///< smoothed half-duplex UL share
    int64_t slots;         ///< scheduler passes
    int64_t iterations;    ///< iterations that added statistics
    NrSchedIterStats last; ///< figures of the last iteration
} NrCellSched;

/// The scheduler pass of @p cell for its current slot (engine).
void nr_mac_scheduler(NrCell *cell);

/// Candidate lists of a slot, each with room for `room` entries, and the
/// sort's scratch area of the same size.
typedef struct NrSchedLists {
    NrSchedListEntry *dl, *ul, *hd, *scratch;
    int32_t n_dl, n_ul, n_hd;
    int32_t room;
} NrSchedLists;

/// Entries a list of @p cell's slot may need: one per scheduled element
/// and per MBS broadcast session.
int nr_sched_list_room(NrCell *cell);
/// The sorted candidate lists of @p cell's current slot: DL entries (the
/// MBS sessions with data first) when @p pdsch, UL and half-duplex UL
/// entries when @p ul; a half-duplex element has one entry, of its more
/// urgent direction. Priority ascending, then metric (`sched_metric` of
/// the base station) descending.
void nr_build_ue_sched_list(NrCell *cell, NrSchedLists *l, int pdsch, int ul);

/// DL class of element @p e in DL slot @p slot: 0..254 (lower first), 255
/// not schedulable (gap window, DL state 0, or no data).
int nr_sched_elem_dl_class(const NrSchedElem *e, int64_t slot);
/// UL class of element @p e for a grant sent in @p slot, also checking the
/// windows @p lookahead slots later (-1 none): 0..254, 255 not schedulable.
int nr_sched_elem_ul_class(const NrSchedElem *e, int64_t slot, int lookahead);
/// The metric of kind @p kind (NR_SCHED_METRIC_*) of the rate average @p avg
/// (advanced to now) and the efficiency @p eff; larger is served first.
float nr_sched_metric(int kind, RateAvg *avg, float eff);

/// Attempt budget of one iteration for the PDCCH capacity figure @p p.
int nr_sched_attempt_budget(int p);
/// UE-count cap of the RB caps for the PDCCH capacity figure @p p.
int nr_sched_ue_cap(int p);
/// Per-UE RB cap of a direction: @p n_expected UEs (rounded half-duplex
/// share + entries of the direction) over @p latency_ms x 2^@p mu slots,
/// at least 1 and at most @p ue_cap UEs; @p n_rb RBs shared among them,
/// lowered to a 2^a 3^b 5^c size with @p tp (transform precoding); at least
/// 6 RBs and at most @p n_rb.
int nr_sched_rb_cap(int n_rb, int n_expected, int latency_ms, int mu, int ue_cap, int tp);

/// The link efficiency of @p ue on its PCell in bits per resource element:
/// with @p ul that of its PUSCH carrier, else the smoothed DL value (the
/// last one while nothing is smoothed yet); 0 without a PCell.
float nr_ue_get_link_efficiency(const NrUeCtx *ue, int ul);

#ifdef __cplusplus
}
#endif
