/// Periodic resources of an NR UE: before the first CellGroupConfig that
/// carries them, a UE gets, in this order, its measurement gap, its DRX
/// start offset, its PUCCH scheduling-request resource, its periodic SRS
/// (nr_rrc/nr_ue_srs.h), the PUCCH resources of its periodic CSI reports and
/// the slot offsets of its UE-specific search spaces, placed so that they
/// avoid each other and the cell-wide signals. Each placement marks the UE's
/// UL schedule entries (enb/nr_mac/nr_ul_alloc.h) of every slot index it
/// can hit, so that the slot scheduler only visits the UEs that send
/// something periodic in a slot.
///
/// Periods and offsets are in slots of the cell's numerology. Slot-usage
/// masks hold one byte per slot of the period being placed: 0 usable, any
/// other value excluded.
///
/// A placement failure logs its text on "RRC" at error level for the UE and
/// counts "ue_resources_allocation_failure" in the cell's counters and
/// every set above them. Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUeCtx NrUeCtx;
typedef struct NrUeServCell NrUeServCell;
typedef struct NrUeUlBwp NrUeUlBwp;
typedef struct NrUeUlCarrier NrUeUlCarrier;
typedef struct NrUeCsiReport NrUeCsiReport;
typedef struct NrUePucchRsc NrUePucchRsc;

/// Kinds of a periodic UL schedule mark (nr_ue_change_periodic_ul_to_sched()).
enum {
    NR_PERIODIC_SR = 0,
    NR_PERIODIC_CSI = 1,
    NR_PERIODIC_SRS = 2,
};

enum {
    NR_UE_MAX_PERIODIC_CSI = 4, ///< periodic reports returned for one slot at most
    NR_GAP_SEARCH_STEP = 7,     ///< slots between two gap candidates (and UEs)
};

/* ---- Placement ---- */

/// Places every periodic resource of @p ue on its PCell (see the file
/// comment for the order). On success the UE's DCI sizes are recomputed and
/// the UE is counted as holding dedicated resources. On failure the text is
/// logged and counted; what was placed before the failing step stays placed
/// (nr_ue_scell_free_pucch() releases it with the UE).
/// @return 0, or -1
int nr_ue_allocate_periodic_csi(NrUeCtx *ue);

/// Gives the periodic report @p r its PUCCH resource on the UL BWP of its
/// report configuration (the BWP's shared CSI resource when the BWP puts
/// every report on one resource and it exists already), avoiding the UE's
/// gap and DRX off time, its SR slot (unless SR and CSI may share a slot),
/// the SSB slots on a half-duplex RedCap BWP and the slots of its other
/// periodic reports of the BWP. The report is left disabled.
/// @return 0, or -1 with the reason logged
int nr_ue_allocate_single_periodic_csi(NrUeCtx *ue, NrUeCsiReport *r);

/// A new periodic PUCCH resource of @p b: the lowest free PUCCH-ResourceId
/// of the BWP and a place of @p pucch_type (format 0..4) repeating every
/// @p period slots in @p cell's PUCCH grid at a slot offset that @p mask
/// (@p period bytes, or null) allows, on @p n_prb PRBs (formats 2 and 3).
/// The record is linked in the BWP's pucch_rsc_list. nr_pucch_rsc_free()
/// (enb/nr_cell/nr_ue_svc.h) undoes it.
/// @return the record, or null (no id or no place left; nothing kept)
NrUePucchRsc *nr_ue_alloc_pucch_rsc(NrCell *cell, NrUeUlBwp *b, int period, int pucch_type,
                                    const uint8_t *mask, int n_prb);

/// Sets (@p value 1) or clears (@p value 0) the flag of @p kind
/// (NR_PERIODIC_*) in the UL schedule entries of @p ul at every slot index
/// of the cell's schedule cycle that a resource at offset @p offset every
/// @p period slots can hit. A cleared entry left without flag and without
/// scheduler data is released.
void nr_ue_change_periodic_ul_to_sched(NrUeUlCarrier *ul, int offset, int period, int kind,
                                       int value);

/// Clears the SRS marks of every placed periodic SRS resource of both UL
/// carriers of @p sc and forgets their places in the cells' SRS occupancy.
void nr_ue_remove_srs_sched(NrUeServCell *sc);

/// Releases the periodic PUCCH resources (CSI, then SR) and the SRS of the
/// UE's PCell with their UL schedule marks. Afterwards no UL schedule entry
/// of the PCell carries an SR, CSI or SRS mark and every pucch_rsc_list of
/// its PUCCH carrier is empty. Nothing for a UE without serving cell.
void nr_ue_scell_free_pucch(NrUeCtx *ue);

/// Sets `enabled` of every periodic CSI report of the PCell to @p value;
/// with 0 the CSI-derived state (CQI, rank, efficiency) of every serving
/// cell is reset too.
void nr_ue_set_periodic_csi_enabled(NrUeCtx *ue, int value);

/// Sets the enabled flag of every periodic SRS resource set of every UL BWP
/// of both carriers of every serving cell; with 0 each carrier's SRS-derived
/// CSI is dropped too.
void nr_ue_set_periodic_srs_enabled(NrUeCtx *ue, int value);

/// The periodic CSI reports of @p pcell's UE due in slot @p slot of its
/// PUCCH carrier (any slot count: reduced by each report's period): reports of activated
/// serving cells, periodic and enabled, on the active UL BWP of the PUCCH
/// carrier, whose serving cell's active DL BWP is the report's, at most
/// NR_UE_MAX_PERIODIC_CSI, sorted by id + 48 x serving-cell index (RSRP
/// reports last).
/// @param out null, or room for NR_UE_MAX_PERIODIC_CSI pointers
/// @return with @p out: the reports to send, all of them when the UL BWP
///         puts every report on one resource, else at most 1 (the first);
///         without @p out: 1 when at least one report is due, else 0
int nr_ue_get_periodic_csi_reports(NrUeServCell *pcell, int64_t slot, NrUeCsiReport **out);

/// Chooses the slot offset (`ss_offset`) of every UE-specific search space
/// of every DL BWP state of @p sc: periodicity 1 keeps 0; otherwise a
/// random start, then the first offset whose monitoring window has a slot
/// outside the UE's gap and DRX off time (and, in TDD, a slot that can
/// carry the PDCCH).
void nr_ue_place_search_spaces(NrUeCtx *ue, NrUeServCell *sc);

/// Marks in @p mask (@p len slots from slot 0 of a frame) the slots that
/// carry SSBs: the cell's half-frame SSB slots, in the half frames of the
/// SSB period and offset.
void nr_cell_mark_ssb_slots(const NrCell *cell, uint8_t *mask, int len);

/// Marks in @p mask (@p len slots) the UE's gap (its length + 1 slots every
/// gap period, when @p len is at least the period) and, when the cell has
/// DRX, the slots outside the UE's on-duration.
void nr_ue_mark_gap_drx(const NrCell *cell, const NrUeCtx *ue, uint8_t *mask, int len);

/// 1 when DL slot @p slot lies in the UE's DRX on-duration (always 1 when
/// the cell has no DRX or the UE has no DRX cycle).
int nr_ue_in_drx_on_duration(const NrCell *cell, const NrUeCtx *ue, int64_t slot);

/// 1 when slot @p slot lies in gap entry @p idx of the UE (0 without gap).
int nr_ue_in_meas_gap(const NrUeCtx *ue, int idx, int64_t slot);

#ifdef __cplusplus
}
#endif
