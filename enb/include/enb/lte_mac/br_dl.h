/// Downlink of bandwidth-reduced (LTE-M) UEs: the PRB searches of the BR
/// PDSCH within narrowbands over all its repetitions, the free test of an
/// MPDCCH PRB range over a repetition window, and the BR PDSCH of the UEs
/// (allocation, MPDCCH DCI 6-1A and the repetitions sent per subframe).
///
/// Masks are the 128-bit RB maps of rb_alloc.h (bit set = RB used). A PRB
/// offset is counted from the first PRB of a narrowband; in the wide window
/// it may be -2 (the allocation starts two PRBs below the narrowband).
/// Main thread only.
#pragma once

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/br_sched.h"
#include "enb/lte_mac/rb_alloc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteUeCtx LteUeCtx;

/// Whether DL subframe @p sf carries synchronisation or broadcast channels
/// that BR PDSCH must keep off the central narrowbands (FDD subframes 0, 4,
/// 5 and 9; TDD 0, 1, 5 and 6).
bool br_sf_has_sync(const LteCell *cell, int sf);

/// The OR of the DL RB maps of @p reps valid subframes from @p first_sf
/// (the first valid one at or after it) under @p valid (null: every
/// subframe). In a cell that is not `br_only`, from the first of those
/// subframes that carries synchronisation or broadcast channels on, the
/// PRBs of the two central narrowbands are added (12, or 13 on an odd band).
/// @param mask [out] 2 words
void br_pdsch_mask(const LteCell *cell, uint64_t *mask, int reps, const LteSfPattern *valid,
                   int first_sf);

/// Finds @p count free PRBs for a BR PDSCH in @p mask: the cell's forced
/// narrowband first, then @p pref_nb, then all narrowbands from the bottom
/// (or @p from_top from the top). Allocations of 5 PRBs or more try the
/// narrowbands that hold the centre of the band last and search them away
/// from the centre. With @p wide the allocation may also take the window
/// edges: [-2, count - 2) below the narrowband (count >= 2) or
/// [8 - count, 8) above it.
/// @param nb [out] the narrowband
/// @return the PRB offset within it, or ALLOC_CRB_BR_FAILURE
int br_pdsch_nb_alloc(const LteCell *cell, const uint64_t *mask, int *nb, int count, int pref_nb,
                      int from_top, int wide);

/// Whether [offset, offset + count) is free in @p mask in narrowband
/// @p pref_nb, else in the first narrowband where it is.
/// @param nb [out] the narrowband
/// @return @p offset, or ALLOC_CRB_BR_FAILURE
int br_pdsch_nb_check(const LteCell *cell, const uint64_t *mask, int *nb, int offset, int count,
                      int pref_nb);

/// Whether the PRBs [first PRB of @p nb + @p offset, + @p count) are free in
/// every valid subframe (under @p valid) of the repetitions @p first_rep ..
/// @p last_rep counted from the current subframe (0 = the current one, whose
/// map is the one being scheduled). MBSFN subframes are skipped; the
/// synchronisation and broadcast PRBs of each subframe count as used
/// (above 15 RBs in the synchronisation subframes, else the PBCH PRBs of
/// subframe 0).
bool br_nb_range_free_window(const LteCell *cell, uint64_t (*ring)[LTE_RB_MAP_WORDS], int nb,
                             int offset, int count, int first_rep, int last_rep,
                             const LteSfPattern *valid);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UeServCell UeServCell;
typedef struct BrDlGroupAlloc BrDlGroupAlloc;

/// Timing of one DL turn of a BR UE (computed once per turn).
typedef struct BrDlTiming {
    const LteSfPattern *dl_valid; ///< DL validity pattern of the turn
    int32_t reps;                 ///< PDSCH repetitions R
    int32_t r_log2;               ///< log2 of the MPDCCH repetitions
    int32_t rep_level;            ///< MPDCCH repetition-level index
    int32_t pucch_reps;           ///< PUCCH repetitions P
    uint8_t common;               ///< common search space (random access, no dedicated MPDCCH)
    int32_t start;                ///< PDSCH start S
    int32_t end;                  ///< PDSCH end E
    int32_t ack_tti;              ///< HARQ-ACK TTI A
    int32_t k;                    ///< HARQ-ACK delay
    int32_t pucch_end;            ///< last PUCCH repetition
    uint8_t ten;                  ///< ten HARQ processes (4-bit process field)
    uint8_t bundling;             ///< HARQ-ACK bundling configured
    int8_t delay_range;           ///< HARQ-ACK delay range: 0 none, 1 odd (4..17), 2 4..11
    uint8_t mode_b;               ///< CE mode B: DCI 6-1B, its repetitions, 4 or 6 PRBs
    int8_t rep_field;             ///< repetition number field of the DCI
} BrDlTiming;

/// PDSCH repetitions of CE mode B (TS 36.213 Table 7.1.11-2): the entry of
/// the row of @p max_idx (pdsch-maxNumRepetitionCEmodeB r192 .. r2048) at
/// @p field, lowered while above @p cap to the largest entry of at most
/// @p cap from there down. @param field [in,out] the field actually used
int br_pdsch_reps_mode_b(int max_idx, int *field, int cap);

/// The UE's DL options of the turn (UE-specific search space only): ten
/// HARQ processes, HARQ-ACK bundling and the HARQ-ACK delay range, as the
/// UE's capability and the cell's configuration both enable them.
void br_dl_ue_options(const LteCell *cell, const LteUeCtx *ue, int common, BrDlTiming *t);
/// Largest HARQ-ACK delay of a delay range (4 without one).
int br_delay_limit(int delay_range);

/// PDSCH repetitions of a CE mode A row (0..2) at repetition field @p idx.
int br_pdsch_reps(int row, int idx);
/// Fills the timing of the cell's current TTI for @p ue.
void br_dl_timing(const LteCell *cell, const LteUeCtx *ue, BrDlTiming *t);
/// The DL valid-subframe map of @p ue's BR PDSCH: in TDD with an r_max
/// above 1 the cell's map for it, else the BL/CE DL map (null: all valid).
const LteSfPattern *br_dl_valid_map(const LteCell *cell, const LteUeCtx *ue);
/// PUCCH HARQ-ACK resource of a PDSCH ending at @p pdsch_end, scheduled by
/// MPDCCH candidate @p a: its first ECCE, plus twice the set's ECCEs for a
/// localised UE-specific set; in TDD plus, for each valid DL subframe before
/// the PDSCH's in the downlink association set of its HARQ-ACK subframe,
/// the ECCEs of the UE's MPDCCH PRB set (6 PRBs for the common set).
int br_pucch_an_resource(const LteCell *cell, const LteUeCtx *ue, const BrDlGroupAlloc *a,
                         int pdsch_end);
/// Further MPDCCH/PDSCH pairs (MPDCCH in the next valid DL subframes, PDSCH
/// two valid subframes later) available to @p ue, up to @p count; for a
/// half-duplex UE each pair must be allowed by its map and is marked.
/// @param last [out] PDSCH start of the last pair (the current one's when none)
/// @return the number of pairs
int br_dl_start_subframes(LteCell *cell, LteUeCtx *ue, int count, int *last);
/// The whole DL turn of a BR UE candidate in the cell's current TTI:
/// retransmission or new block, MPDCCH DCI 6-1A, HARQ-ACK position and
/// narrowband PRBs over all repetitions (pdsch_tx_br()).
/// @return SCHED_OK, SCHED_OK_FIXED or a reason code
int pdsch_alloc_br(LteCell *cell, UeServCell *sc);
/// Sends the BR PDSCH of the UEs due in the current subframe (one
/// repetition each) and advances their processes.
void enb_schedule_pdsch_br(LteCell *cell);


#ifdef __cplusplus
}
#endif
