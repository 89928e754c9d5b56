/// Paging records of an NR cell: a UE paged by the core network (its
/// 5G-S-TMSI) or by the RAN (the full I-RNTI of an RRC-inactive UE) becomes
/// one record in the cell's list of its paging frame (PF mod 32), with its
/// paging occasion, cycle, eDRX window and paging-early-indication subgroup
/// (TS 38.304 7.1, 7.4, 7.5). The cell keeps, for every frame of its
/// counting window, how many records are due in each paging occasion (or
/// PEI occasion while a record waits for its early indication), which lets
/// the per-slot paging work (nr_paging_tx.h) skip the empty occasions.
///
/// Main thread only.
#pragma once

#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct PagingEdrx PagingEdrx;

enum {
    NR_PAGING_LISTS = 32,     ///< record lists, by PF mod 32
    NR_PAGING_LOAD_SLOTS = 4, ///< load counters per frame of the window
    NR_PAGING_CN = -1,        ///< NrPagingRecord::ue_id of core-network paging
};

/// Stages of a record.
enum {
    NR_PAGING_STAGE_PAGE = 0, ///< paged in its PO
    NR_PAGING_STAGE_PEI = 1,  ///< the early indication is still to send
};

/// One UE to page in one cell.
typedef struct NrPagingRecord {
    ListHead link;      ///< in NrCell::paging_lists[pf % NR_PAGING_LISTS]
    ListHead send_link; ///< in the send list of one slot, else self-linked
    int32_t ue_id;      ///< NR_PAGING_CN, or the UE_ID of RAN paging
    uint64_t identity;  ///< 48-bit 5G-S-TMSI (AMF set, pointer, 5G-TMSI) or 40-bit full I-RNTI
    uint16_t pf;        ///< (SFN + PF_offset) mod T of the paging frames
    uint8_t log2_t;     ///< the cycle T used
    uint8_t i_s;        ///< paging occasion in the paging frame
    uint8_t access;     ///< non-zero: non-3GPP access
    uint8_t stage;      ///< NR_PAGING_STAGE_*
    uint8_t pei_used;   ///< the cell sends early indications
    uint8_t pei_subgroup;
    uint32_t edrx_cycle; ///< frames; above 2047 the window below applies
    uint32_t edrx_start; ///< paging time window in the cycle (H-SFN x 1024 + SFN frames)
    uint32_t edrx_end;
    uint64_t served; ///< SSB beams (by rank) already served in this stage
} NrPagingRecord;

/// Queues core-network paging of @p s_tmsi (AMF set id << 38 | AMF pointer
/// << 32 | 5G-TMSI) in @p cell. @p edrx: the UE's eDRX (null or cycle 0:
/// none; 1 .. 1024 frames: a UE-specific cycle; longer: a hyper-frame cycle
/// with its paging time window). @p ue_cycle_log2: the UE's paging cycle,
/// -1 for the cell's default (the shorter of the two applies). @p access:
/// non-zero for non-3GPP access. An identical request (same identity and
/// access) returns the queued record unchanged.
/// @return the record, or null for a cell that does not page (not
///         standalone) or without memory
NrPagingRecord *nr_paging_add_ue(NrCell *cell, uint64_t s_tmsi, const PagingEdrx *edrx,
                                 int ue_cycle_log2, int access);
/// Queues RAN paging of the full I-RNTI @p i_rnti (40 bits) with UE identity
/// index @p ue_id_value (its value mod 1024 is taken) and RAN paging cycle
/// @p ran_cycle_log2.
/// @return the log2 of the cycle used, or -1 when the record could not be
///         queued
int nr_paging_add_ran_ue(NrCell *cell, int ue_id_value, int ran_cycle_log2, uint64_t i_rnti);
/// A record served on every SSB beam of its stage: a record waiting for its
/// early indication moves to the paging stage (its load moves from its PEI
/// group to its PO); a paged one leaves its list and is freed.
void nr_paging_record_done(NrCell *cell, NrPagingRecord *r);
/// The load counter of frame @p frame (0 .. window mask) and PO or PEI
/// group @p k, 0 outside the window.
int nr_paging_load(const NrCell *cell, int frame, int k);
/// Frees every record and the load counters.
void nr_paging_free(NrCell *cell);

/// 1 when @p cell's band list holds @p band.
int nr_cell_has_band(const NrCell *cell, int band);
/// 1 when @p cell is a standalone cell (it broadcasts SIB1 and pages).
int nr_cell_is_sa(const NrCell *cell);

#ifdef __cplusplus
}
#endif
