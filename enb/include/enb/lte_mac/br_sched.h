/// Scheduling rules of bandwidth-reduced (LTE-M) UEs that do not depend on a
/// UE: MPDCCH search-space starts, the PUSCH start after an MPDCCH, the free
/// PRB search inside a narrowband and the BR paging transport block.
/// Main thread.
#pragma once

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/sched_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Result of the narrowband PRB searches when nothing fits.
#define ALLOC_CRB_BR_FAILURE (-7)

/// Whether an MPDCCH search space of period @p g_rmax (G x r_max subframes)
/// may start in the cell's current DL TTI.
/// @param log2_step log2 of the start step  @param log2_rmax log2 r_max
bool br_mpdcch_start_ok(const LteCell *cell, int g_rmax, int log2_step, int log2_rmax);
/// The same rule at TTI @p tti (10 SFN + subframe).
bool br_mpdcch_start_ok_at(const LteCell *cell, int tti, int g_rmax, int log2_step,
                           int log2_rmax);

/// PUSCH start after an MPDCCH whose last subframe is @p tti_last: FDD
/// tti + k (4), TDD the delay of TS 36.213 Table 8-2 from the first subframe
/// that has one; with @p ul_index (TDD configuration 0) only a delay of 6,
/// taken as 7. @return the TTI (mod 10240), or -1
int br_ul_get_rx_tti(const LteCell *cell, int tti_last, int ul_index);

/// First offset of @p count free PRBs inside the 6 PRBs of the narrowband
/// starting at @p nb_first_prb in @p mask (128-bit set of used PRBs),
/// searched from the lowest or (@p from_top) the highest PRB; @p aligned
/// keeps the offset a multiple of @p count. @return the offset, or
/// ALLOC_CRB_BR_FAILURE
int br_nb_find_free(const uint64_t *mask, int nb_first_prb, int count, int from_top, int aligned);

/// Transport block of a BR paging message of @p len bytes: the smallest of
/// 5, 7, 9, 15, 17, 18, 22 and 26 bytes that holds it, or -1.
int br_paging_tbs(int len);


/// The map value of @p ue at @p tti (entries of another TTI read as free).
int hdfdd_map_get(const LteUeCtx *ue, int tti);
/// Marks @p count valid BL/CE uplink subframes from @p tti as uplink
/// (control, single or repetition) with guards on their free neighbours.
void hdfdd_mark_ul(LteUeCtx *ue, const LteCell *cell, int tti, int count, int control);
/// Marks @p count valid BL/CE downlink subframes from @p tti as downlink.
void hdfdd_mark_dl(LteUeCtx *ue, const LteCell *cell, int tti, int count);
/// Clears the map of @p ue.
void hdfdd_reset(LteUeCtx *ue, int tti);
/// Map rules of a bandwidth-reduced UE (type B): uplink allowed for the
/// values below 4 and 5, downlink for 0, 4 and 6.
bool hdfdd_br_ul_allowed(const LteUeCtx *ue, int tti);
bool hdfdd_br_dl_allowed(const LteUeCtx *ue, int tti);

#ifdef __cplusplus
}
#endif
