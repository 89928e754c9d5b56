/// HARQ-ACK slot frames of an NR UE and its PUCCH HARQ-ACK resources.
///
/// A UE sends the HARQ-ACK of every PDSCH pointing at one UL slot in one
/// PUCCH (or on the PUSCH of that slot). Per UE and per such UL slot the
/// scheduler keeps an ACK/NACK slot frame (NrAnSlotFrame): the PDCCH
/// monitoring occasions that scheduled PDSCHs towards the slot, with the
/// DL HARQ process of each serving cell, the PUCCH resources the UE will
/// use and whether a DCI has already fixed the slot's DAI. The frames live
/// in the UE's array (NrUeCtx::ansf, grown one at a time) and are found
/// through its index table, one entry per UL slot modulo
/// `ue_an_alloc_idx_count`.
///
/// Each cell UL BWP also has a short-format and a long-format HARQ-ACK
/// pool (the cell's NrPucchPool); every UE gets a random subset of each,
/// chosen once when its context is made, so that UEs spread over the pools.
/// UEs without a dedicated configuration use the common resources of the
/// initial UL BWP, whose per-slot use is kept in the UL ring entry.
///
/// Main thread only.
#pragma once

#include "enb/nr_mac/nr_common_pdsch.h"
#include "enb/nr_rrc/nr_ue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrPucchPool NrPucchPool;

enum {
    NR_ANSF_MAX_OCCASIONS = 12, ///< PDCCH monitoring occasions of one frame
    NR_ANSF_MAX_FRAMES = 96,    ///< frames of a UE at most (the UL ring + 32)
};

/// Pool identities of a frame's short resource (NrAnSlotFrame::pucch_pool).
enum {
    NR_AN_POOL_SHORT = 0,  ///< the UE's short-format set
    NR_AN_POOL_LONG = 1,   ///< the UE's long-format set
    NR_AN_POOL_COMMON = 2, ///< the common resources of the initial UL BWP
};

/// One PDCCH monitoring occasion whose PDSCHs are acknowledged in the
/// frame's slot.
typedef struct NrAnOccasion {
    uint8_t n_pdsch; ///< PDSCHs scheduled from the occasion
    uint8_t slot;    ///< the occasion's slot in the frame's reference numerology (mod 256)
    /// Per serving-cell index: the DL HARQ process scheduled there, -1 none.
    int8_t dl_harq[NR_UE_SERV_CELL_IDX];
} NrAnOccasion;

/// A UE's HARQ-ACK frame of one UL slot.
struct NrAnSlotFrame {
    uint8_t in_use;          ///< 1 while the frame stands for a slot
    uint8_t pdcch_mon_count; ///< occasions recorded, at most NR_ANSF_MAX_OCCASIONS
    uint8_t closed;          ///< a DCI carrying the slot's DAI is encoded: no PDSCH joins
    uint8_t pucch_pool;      ///< NR_AN_POOL_* of the short resource
    int16_t pucch_rsc;       ///< resource for up to two HARQ-ACK bits, -1 none
    int16_t pucch_rsc_long;  ///< long-format resource (more bits, or with CSI), -1 none
    uint8_t n_long_words;    ///< PRB words the long resource occupies ...
    uint64_t long_words[NR_PRB_BITMAP_WORDS]; ///< ... kept for the UL ring
    uint8_t pri;      ///< PUCCH resource indicator of the short resource (pool index / 2)
    uint8_t pri_long; ///< PUCCH resource indicator of the long resource
    NrAnOccasion occ[NR_ANSF_MAX_OCCASIONS];
};

/* ---- Frames ---- */

/// The frame of index position @p pos (0 <= pos < ue_an_alloc_idx_count):
/// the one entered there, else the first free frame of the array, else a
/// new one appended; a taken frame starts empty (no occasion, no PUCCH
/// resource, not closed). More than min(ue_an_alloc_idx_count, 96) frames
/// is a broken invariant. @return the frame, never null
NrAnSlotFrame *nr_ue_find_or_create_ansf(NrUeCtx *ue, int pos);
/// The frame of UL slot @p slot (its position is the slot modulo the index
/// table), found or created as above.
NrAnSlotFrame *nr_ue_ansf_of_slot(NrUeCtx *ue, int64_t slot);
/// The frame entered at position @p pos, or null.
NrAnSlotFrame *nr_ue_get_ansf(NrUeCtx *ue, int pos);
/// Releases the frame of position @p pos: free for reuse and no longer
/// entered there; nothing when the position holds none.
void nr_ue_release_ansf(NrUeCtx *ue, int pos);

/// Picks a common HARQ-ACK resource of @p pool (the cell's initial UL BWP)
/// for the UE in UL slot @p slot of @p cell, from start parity @p parity
/// (0 or 1; TS 38.213 9.2.1: r = parity + 2 x PRI). The UE's frame of the
/// slot must have no PDSCH yet: on the common resources a UE gets one PDSCH
/// per HARQ-ACK slot. On success the resource is taken in the slot's UL
/// ring entry and set in the frame, and @p rsc gets its number.
/// @return the PUCCH resource indicator, or -1 (no resource, or the frame
/// already counts a PDSCH)
int nr_ue_pick_pucch_an_rsc(NrCell *cell, const NrPucchPool *pool, NrUeCtx *ue, int64_t slot,
                            int parity, int *rsc);
/// Resets the common HARQ-ACK resources of the UL ring entry of UL slot
/// @p n: all of the initial UL BWP's common resources free.
void nr_ul_an_common_slot_init(NrCell *cell, int64_t n);

/* ---- PDCCH monitoring occasions ---- */

/// @p slot of numerology @p from_mu in numerology @p to_mu: shifted left by
/// the difference, or right when @p from_mu is the higher.
int64_t nr_ansf_convert_slot(int from_mu, int64_t slot, int to_mu);
/// The reference numerology of the UE's frames: the highest DL numerology
/// over its PCell's cell and the SCells of that cell's SCell list.
int nr_ue_ansf_ref_mu(const NrUeCtx *ue);
/// The occasion of the PDCCH in slot @p slot of a cell of numerology
/// @p pdcch_mu in the UE's frame of UL slot index @p ul_slot: the existing
/// one of that slot (converted to the reference numerology), else a new
/// zeroed one appended while the frame has fewer than 12.
/// @return the occasion, or null when the frame is full
NrAnOccasion *nr_ue_ansf_add_pdcch_mo(int pdcch_mu, int64_t slot, NrUeCtx *ue, int64_t ul_slot);

/* ---- PUCCH HARQ-ACK resources ---- */

/// Chooses the UE's short and long HARQ-ACK resources of every UL BWP
/// state of @p sc's PUCCH carrier: random distinct subsets of the cell
/// BWP's pools (the whole pool in order when the UE gets all of it), the
/// BWP's fixed last short resource when it names one, and the PUCCH
/// resource ids 0 .. n - 1 they occupy (n the sum of the per-UE counts)
/// reserved in the UE's id set. Nothing without a PUCCH carrier.
void nr_pucch_an_alloc_ue_init(NrUeServCell *sc);

#ifdef __cplusplus
}
#endif
