/// Services of the NR cell that work on a UE context: the UL BWP state a
/// UE is scheduled on, the release of a UE's PUCCH resources back into the
/// cell's PUCCH grid, and the start of the UE's BWP inactivity timer. They
/// keep no state of their own and run on the main thread.
#pragma once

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

/* ---- BWP lookups ---- */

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
