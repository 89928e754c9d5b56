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
typedef struct NrUeServCell NrUeServCell;
typedef struct NrUeUlBwp NrUeUlBwp;
typedef struct NrUeSrsResource NrUeSrsResource;
typedef struct NrUeSrsResourceSet NrUeSrsResourceSet;
typedef struct NrSrsResourceCfg NrSrsResourceCfg;
typedef struct NrUlDataTransfer NrUlDataTransfer;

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

/// Aperiodic SRS trigger states of a UE SRS resource set
/// (NrUeSrsResourceSet::ap_state).
enum {
    NR_SRS_AP_IDLE = 0,
    NR_SRS_AP_ARMED = 1,     ///< its automatic trigger timer runs
    NR_SRS_AP_REQUESTED = 2, ///< the next UL grant asks for it
    NR_SRS_AP_TRIGGERED = 3, ///< asked for: sent in ap_slot
};

enum {
    NR_SRS_MAX_PER_SLOT = 2, ///< SRS resources of one UE carrier received in a slot at most
    NR_UL_TX_MAP_SLOTS = 16, ///< parts of a reference slot in a UL Tx switching map
    NR_UL_TX_MAP_SUL = 0x20, ///< map value bit: the supplementary UL carrier
    NR_SRS_AP_OCC_WORDS = 5, ///< 64-bit words of an aperiodic SRS occupancy grid
};

/// The UL Tx switching map of a UL schedule entry of the UE's reference
/// carrier: for each of the NR_UL_TX_MAP_SLOTS parts of the slot (slots of
/// the finest UL numerology of the UE's carriers), -1 or the carrier that
/// sends in it (NR_UL_TX_MAP_SUL | serving-cell index).
typedef struct NrUlTxMap {
    uint8_t n_tx; ///< PUSCHs marked in the slot
    int8_t slot[NR_UL_TX_MAP_SLOTS];
} NrUlTxMap;

/// One UL slot of the aperiodic SRS occupancy of a UL BWP: bit
/// fpos * comb_size + comb of occ is set when an aperiodic SRS of the slot
/// takes comb offset comb at frequency position fpos.
typedef struct NrSrsApSlot {
    int16_t bwp_id; ///< UL BWP whose SRS the slot carries, -1 none
    uint8_t n_pos;  ///< SRS symbol positions of the slot
    uint8_t n_freq_pos;
    uint8_t comb_size;
    uint64_t occ[NR_SRS_AP_OCC_WORDS];
} NrSrsApSlot;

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
/// that index; a PUSCH mark keeps @p data, the UL HARQ process, and, for a
/// UE with several serving cells or a PUSCH off its reference carrier (the
/// PCell's current NUL or SUL), records the carrier in the UL Tx switching
/// maps of the reference carrier's entries the slot overlaps; an SRS mark
/// is the slot's aperiodic SRS (srs_ap; periodic SRS marks are `srs`).
/// @return the entry
NrUeUlSched *nr_ue_mark_ul_sched(NrUeUlCarrier *ul, int64_t slot, void *data, int kind);
/// Releases entry @p e of slot index @p i: out of the cell's list when
/// linked, not in use, its scheduler data and UL Tx switching map freed,
/// the index entry -1.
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
/// Moves UL HARQ process @p dt on to its next repetition after one was
/// received or passed: new data cleared, the redundancy version along
/// 0, 2, 3, 1, and `rx_slot` the next usable UL slot of @p cell after it
/// (nr_ul_slot_usable() with @p ue_flag). Every unusable slot met on the
/// way counts as a repetition too (`cur_rep` + 1, RV advanced) unless
/// @p avail_only (the repetitions count available slots only) or the
/// process carries msg3. Nothing once `cur_rep` has reached `n_rep`.
void nr_ul_harq_next_rep(const NrCell *cell, NrUlDataTransfer *dt, int ue_flag, int avail_only);

/* ---- SRS slots ---- */

/// Sets map[srs_bitmap_index] = 1 for every resource of every periodic set
/// of the @p count sets @p sets, whose resources are @p rsc (the resource
/// array of their UL BWP state). A periodic resource without place is a
/// broken invariant.
void mark_srs_slots(const NrUeSrsResourceSet *sets, int count, const NrUeSrsResource *rsc,
                    uint8_t *map);
/// The SRS resources of @p ul (its active UL BWP) due in UL slot @p slot,
/// at most NR_SRS_MAX_PER_SLOT: with @p with_periodic, each placed resource
/// of an enabled periodic set whose slot modulo its period is its offset;
/// every resource of an aperiodic set triggered for @p slot, whose state
/// goes back to idle. For each one its set (@p out_cfg), the resource
/// (@p out_rsc) and its template (@p out_rsc_cfg), in set order.
/// @return the number found
int nr_find_scheduled_srs(NrUeUlCarrier *ul, const NrUeSrsResourceSet **out_cfg, int64_t slot,
                          const NrUeSrsResource **out_rsc, const NrSrsResourceCfg **out_rsc_cfg,
                          int with_periodic);
/// The SRS request of a UL grant of @p sc sent now: the first aperiodic set
/// waiting for a request (NR_SRS_AP_REQUESTED), on the NUL carrier first,
/// then the SUL, whose resources all find their comb offset free at their
/// frequency positions (every hop position when they hop) in the aperiodic
/// occupancy of the slot `ul_cur_slot` + the set's slot offset (a set whose
/// offset does not reach past the slots whose reception is prepared waits),
/// a slot with SRS symbols of the set's BWP: the places are taken, the set becomes
/// triggered for that slot and the slot's UL schedule entry gets its SRS
/// mark. @return (carrier << 2) | the set's trigger value (carrier 0 NUL,
/// 1 SUL), 0 when nothing is requested
int nr_ue_aperiodic_srs_request(NrUeServCell *sc);
/// Resets the aperiodic SRS occupancy of UL slot @p slot of every UL BWP of
/// @p cell with aperiodic SRS: the slot's BWP (the cell's SRS slot sharing)
/// and grid sizes, every place free. Called for every slot the UL ring
/// prepares (nr_cell_ul_slot_maps_step()).
void nr_srs_ap_alloc_slot_reset(NrCell *cell, int64_t slot);
/// The aperiodic SRS occupancy record of UL slot @p slot of the UL BWP of
/// index @p bwp_idx (in the cell's list), null when the BWP has none.
NrSrsApSlot *nr_srs_ap_slot(NrCell *cell, int bwp_idx, int64_t slot);

#ifdef __cplusplus
}
#endif
