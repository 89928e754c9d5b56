/// Services of the NR cell that work on a UE context: the DL BWP variant
/// and the UL BWP state a UE is scheduled on, the UL Tx switching option of
/// its serving-cell configuration, its gap-need marker, the release of a
/// UE's PUCCH resources back into the cell's PUCCH grid, and the start of
/// the UE's BWP inactivity timer. They keep no state of their own and run
/// on the main thread.
#pragma once

#include "common/asn1/nr_rrc.h"
#include "enb/nr_cell/nr_pucch_grid.h"
#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUeCtx NrUeCtx;
typedef struct NrUeServCell NrUeServCell;
typedef struct NrUeUlBwp NrUeUlBwp;
typedef struct NrUeDlBwp NrUeDlBwp;

/* ---- BWP lookups ---- */

/// DL BWP configuration variants.
enum {
    NR_DL_BWP_VARIANT_FIRST = 0,  ///< the BWP's dedicated configuration
    NR_DL_BWP_VARIANT_SECOND = 1, ///< its second one, in the slots the cell's table marks
    NR_DL_BWP_VARIANT_ACCESS = 2, ///< the common one: DCI 1_0 on the common resources
};

/// The DL BWP variant @p ue uses on @p ub in the current slot of @p cell:
/// the access variant during random access, contention resolution and the
/// connection set-up (UE states UE_STATE_RA to UE_STATE_CONN_SETUP); else
/// the first variant, or the second in the slots that the cell's variant
/// table marks at ((current slot + the BWP state's slot offset) wrapped at
/// the DL slot-counter cycle) modulo 20 x 2^mu. Without a table (and for a
/// null @p ub) the first.
int nr_ue_get_dl_bwp_variant(const NrUeCtx *ue, const NrCell *cell, const NrUeDlBwp *ub);

/// Sets the cell's DL BWP variant table: @p flags of @p n = 20 << mu slots
/// (non-zero: the second variant), copied; null @p flags removes the table.
/// @return 0, or -1 (nothing changed) when @p n is not the cell's 20 ms
///         slot count
int nr_cell_set_dl_bwp_variants(NrCell *cell, const uint8_t *flags, int n);

/// The UE UL BWP state @p ue is scheduled on in @p sc:
/// - waiting for msg3 (UE_STATE_RECV_MSG3): the random-access BWP of the
///   carrier of the access (the SUL when the UE accessed on it);
/// - when the UE's current DL BWP has no UE-specific search space (no
///   dedicated PDCCH part): the initial UL BWP state of the PUSCH carrier;
/// - while the connection is being set up (UE_STATE_SEND_UECRI,
///   UE_STATE_CONN_SETUP): the random-access BWP again;
/// - else the active UL BWP state of the PUSCH carrier.
/// The random-access and initial BWP state of a carrier is its first UL BWP
/// state (nr_ue_scell_set_bwps() puts the UE's initial BWP first).
NrUeUlBwp *nr_ue_get_ul_bwp_state(NrUeServCell *sc, NrUeCtx *ue);

/* ---- Serving-cell configuration ---- */

/// UL Tx switching of @p ue's PCell normal UL carrier in the configuration
/// being built. When the cell enables UL Tx switching, @p ul (the PCell's
/// UplinkConfig) gets uplinkTxSwitching-r16: set up with the cell's
/// `period_location` and `role` when the UE's carrier state has switching
/// configured, else released. When set up, @p cgc (its CellGroupConfig)
/// gets uplinkTxSwitchingOption-r16 (dualUL with the UE's dual-UL flag,
/// else switchedUL) and, when the UE has a 2T mode, the dual-UL Tx state of
/// release 17 (twoT with the dual-UL flag, else the UE's value). The UE's
/// `ul_tx_switch_applied` records the outcome.
/// @return 1 when set up (the caller marks spCellConfig,
///         spCellConfigDedicated and uplinkConfig present), else 0
int nr_ue_apply_cell_ul_option(NrUeCtx *ue, NrRrc_UplinkConfig *ul, NrRrc_CellGroupConfig *cgc);

/* ---- Measurement gaps ---- */

/// One entry of a UE's intra-frequency gap-need report.
typedef struct NrGapNeedEntry {
    int32_t serv_cell_index; ///< ServCellIndex
    uint8_t no_gap;          ///< gapIndicationIntra-r16: 0 gap, 1 no-gap
} NrGapNeedEntry;

/// Sets @p ue's `needs_gaps` from the intra-frequency gap-need list of its
/// RRC setup or resume complete: cleared first; an entry of one of the
/// UE's serving cells counts when one of that serving cell's DL BWP states
/// has no SSB, or uses an NCD-SSB while the UE's capability for that
/// serving cell's band lacks BWPs without the cell-defining SSB
/// (bwp-WithoutCD-SSB-OrNCD-SSB-RedCap-r17); the marker then takes the entry's
/// indication (1 for "gap"). Entries of other cells are ignored.
void nr_ue_set_gap_need(NrUeCtx *ue, const NrGapNeedEntry *list, int n);

/// nr_ue_set_gap_need() on the intraFreq-needForGap-r16 list of a
/// received NeedForGapsInfoNR-r16.
void nr_ue_set_gap_need_info(NrUeCtx *ue, const NrRrc_NeedForGapsInfoNR_r16 *info);

/* ---- PUCCH resources of a UE ---- */

enum {
    NR_UE_PUCCH_RSC_IDS = 128, ///< bits of NrUeUlBwp::pucch_rsc_ids
};

/// A PUCCH resource of a UE, linked in NrUeUlBwp::pucch_rsc_list with bit
/// @p id set in NrUeUlBwp::pucch_rsc_ids. Allocated with tvk_malloc; its
/// place in the cell's grid comes from nr_pucch_rsc_alloc().
typedef struct NrUePucchRsc {
    ListHead link;
    uint8_t id; ///< PUCCH-ResourceId, < NR_UE_PUCCH_RSC_IDS
    NrPucchRsc rsc;
} NrUePucchRsc;

/// Gives back the grid place of @p r in every slot it repeats in (formats 1
/// and 4: its multiplexing index, and the symbols and hop code once no index
/// is left there; other formats: the symbols of all its PRBs). Nothing for
/// a resource without a place.
void nr_pucch_rsc_release(NrCell *cell, NrPucchRsc *r);

/// Frees the UE PUCCH resource @p r of @p b on @p cell (the cell of the
/// BWP's carrier): its bit is cleared, its grid place released
/// (nr_pucch_rsc_release()), and it is unlinked and freed.
void nr_pucch_rsc_free(NrCell *cell, NrUeUlBwp *b, NrUePucchRsc *r);

/* ---- Timers ---- */

/// Starts (or restarts) the BWP inactivity timer of @p ue for the cell's
/// `bwp_inactivity_timer` when the cell has one and the UE is connected.
/// A timer not yet bound to the base station's wheel is bound first, with
/// no action on expiry. The caller stops it before the UE is freed.
/// @return 1 when started, 0 otherwise
int nr_ue_start_bwp_inactivity_timer(NrUeCtx *ue);

#ifdef __cplusplus
}
#endif
