/// Uplink slot maps and UL schedule entries of an NR cell.
///
/// The UL ring keeps, for each of the next 64 UL slots, the PRB bitmap of
/// what is taken (PRBs above the carrier, PUCCH region, PRACH and msgA
/// occasions, then the grants) and the second-hop bitmap that msg3 with
/// intra-slot frequency hopping reads; each entry is prepared 63 slots
/// ahead by the slot start (nr_cell_ul_slot_maps_step()).
///
/// The UL schedule cycle (ul_sched_slots_size slots, a multiple of the
/// ring) holds, per slot index, the list of UL schedule entries
/// (NrUeUlSched, one per UE UL carrier and slot index) of the UEs that send
/// something in UL slots of that index: a PUSCH with its UL HARQ process,
/// a PUCCH, an SRS. The UL reception preparation walks the list of the slot
/// it prepares (nr_ul_sched_list()) and releases the entries it consumed
/// (nr_ue_free_ul_sched()).
///
/// Main thread only.
#pragma once

#include "enb/nr_mac/nr_common_pdsch.h"
#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrMsgaConfig NrMsgaConfig;
typedef struct NrUeUlCarrier NrUeUlCarrier;
typedef struct NrUeUlSched NrUeUlSched;

enum {
    NR_UL_ALLOC_SLOT_COUNT = 64, ///< UL ring entries
    NR_UL_REP_MAX = 32,          ///< PUSCH repetitions of one grant at most
};

/// Kinds of a UL schedule mark (nr_ue_mark_ul_sched()).
enum {
    NR_UL_SCHED_PUCCH = 1,
    NR_UL_SCHED_SRS = 2,
    NR_UL_SCHED_PUSCH = 4,
};

/// One UL ring entry (UL slot n mod 64).
typedef struct NrUlAllocSlot {
    uint64_t prb[NR_PRB_BITMAP_WORDS]; ///< bit k of word k / 64: PRB k used
    /// With intra-slot hopping of the initial UL BWP: bit p set when the
    /// PRB half a BWP away from p was taken when the entry was prepared.
    uint64_t second_hop[NR_PRB_BITMAP_WORDS];
    /// The common HARQ-ACK PUCCH resources of the initial UL BWP in the
    /// slot (reset when the entry is prepared, nr_ul_an_common_slot_init()).
    struct {
        uint8_t n_free; ///< resources still free
        uint16_t used;  ///< bit i: common resource i taken
    } an_common;
} NrUlAllocSlot;

/// The UL ring of a cell.
typedef struct NrUlAllocRing {
    NrUlAllocSlot slot[NR_UL_ALLOC_SLOT_COUNT];
} NrUlAllocRing;

/* ---- Cell state ---- */

/// Sets up the UL schedule cycle, its per-slot lists, the waiting list of
/// the random-access responses and the ring (cell start, after the PUCCH
/// grid).
void nr_ul_sched_init(NrCell *cell);
/// Takes every UL schedule entry out of the cell's lists and every UE off
/// the waiting list, then frees the lists (cell end).
void nr_ul_sched_end(NrCell *cell);

/* ---- Slot maps ---- */

/// The ring entry of UL slot @p n.
NrUlAllocSlot *nr_ul_alloc_slot(NrCell *cell, int64_t n);
/// Prepares the ring entry of UL slot @p n: PRBs above `n_rb_ul`, the PRBs
/// of the cell's PUCCH resources outside the slot's SRS symbols, the PRACH
/// PRBs while a PRACH occasion lasts (the cell's PRACH countdown: call it
/// for consecutive slots), the PRBs of the other PRACH resources and of the
/// msgA PUSCH occasions; then the second-hop bitmap when the initial UL BWP
/// hops.
void nr_cell_ul_slot_map_init(NrCell *cell, int64_t n);
/// Marks in @p bitmap the PUSCH occasions of msgA configuration @p m in UL
/// slot @p n of @p cell.
void nr_msga_mark_occasions(uint64_t *bitmap, const NrMsgaConfig *m, const NrCell *cell, int64_t n);
/// UL part of the slot start: after the cell start every entry of the ring
/// from `ul_cur_slot`, then always the entry 63 slots ahead (plus the NTN
/// K_offset), the slot's UL search direction and the per-slot copies of the
/// UL BWPs' slice PRB budgets.
void nr_cell_ul_slot_maps_step(NrCell *cell);

/* ---- UL schedule entries ---- */

/// The list of UL schedule entries of UL slot @p ul_slot (NrUeUlSched::link).
ListHead *nr_ul_sched_list(NrCell *cell, int64_t ul_slot);
/// The entry of @p ul for slot index @p i (0 <= i < ul_sched_slots_size of
/// the carrier's cell): when it has none, the first free entry is cleared,
/// marked in use with its owner and recorded in the index table. The
/// carrier's arrays are made with its first entry. No free entry left is a
/// broken invariant.
NrUeUlSched *nr_ue_find_or_create_ul_sched(NrUeUlCarrier *ul, int i);
/// Marks UL slot @p slot of @p ul for @p kind (NR_UL_SCHED_*): the entry of
/// the slot's index is found or created and linked into the cell's list of
/// that index; a PUSCH mark keeps @p data, the UL HARQ process.
/// @return the entry
NrUeUlSched *nr_ue_mark_ul_sched(NrUeUlCarrier *ul, int64_t slot, void *data, int kind);
/// Releases entry @p e of slot index @p i: out of the cell's list when
/// linked, not in use, its scheduler data freed, the index entry -1.
void nr_ue_free_ul_sched(NrUeUlSched *e, int i);
/// Releases every entry @p ul holds (the carrier's arrays stay).
void nr_ue_free_ul_carrier_sched(NrUeUlCarrier *ul);

/* ---- Repetition slots ---- */

/// 1 when UL slot @p slot can carry a PUSCH (repetition) starting at
/// @p start_symb: never in a TDD slot of an SSB half frame that carries an
/// SSB, else when the slot has UL symbols from @p start_symb on; in FDD
/// only UEs with @p ue_flag (half duplex) avoid the SSB slots.
int nr_ul_slot_usable(const NrCell *cell, int start_symb, int64_t slot, int ue_flag);
/// Slot offsets from @p first_slot of the further repetitions of a PUSCH
/// (offsets 1, 2, ... of usable slots) into @p offsets. @p strict: until
/// @p count slots (the first included) are found, at most NR_UL_REP_MAX;
/// otherwise only the offsets below @p count are tried.
/// @return the slots of the PUSCH, the first included
int nr_ul_rep_offsets(const NrCell *cell, int ue_flag, int *offsets, int64_t first_slot,
                      int start_symb, int count, int strict);

#ifdef __cplusplus
}
#endif
