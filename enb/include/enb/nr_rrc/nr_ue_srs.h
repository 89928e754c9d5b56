/// SRS resources of an NR UE: every UL BWP state of a UE gets its own SRS
/// resource sets and resources, copied from the cell BWP's explicit SRS
/// list or, once the UE's capabilities are known, derived from the cell
/// BWP's automatic sets; periodic and semi-persistent resources are then
/// placed in slot, start symbol, frequency position and comb offset in the
/// cell BWP's SRS occupancy (enb/nr_cell/nr_srs_cfg.h), so that no two UEs
/// of the cell share a place and the UE's SRS keeps out of its measurement
/// gap and off the slots of its SRS on other carriers.
///
/// The SRS-Config builder, the UL reception preparation and the UL schedule
/// marks (NR_PERIODIC_SRS, nr_rrc/nr_ue_periodic.h) read the result.
/// Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUlBwp NrUlBwp;
typedef struct NrUeCtx NrUeCtx;
typedef struct NrUeServCell NrUeServCell;
typedef struct NrUeUlBwp NrUeUlBwp;
typedef struct NrUeUlCarrier NrUeUlCarrier;
typedef struct NrUeSrsResource NrUeSrsResource;
typedef struct NrUeSrsResourceSet NrUeSrsResourceSet;
typedef struct NrSrsResourceCfg NrSrsResourceCfg;

/// Builds and places the SRS of every UL BWP of the carrier of @p sc that
/// carries SRS (the normal UL when it has SRS, else the SUL), then of the
/// SUL when both carry SRS (their SRS periods must then be equal). The
/// periodic SRS of the UE's other serving cells that share the SRS period
/// (SRS-only carriers and carriers in UL Tx switching) is avoided.
/// @return 0 (also when no carrier carries SRS), or -1
int nr_ue_allocate_srs(NrUeCtx *ue, NrUeServCell *sc);

/// Builds the SRS sets and resources of @p b (explicit or automatic, see
/// the file comment) and places them, avoiding the slots set in @p excl
/// (one SRS period of bytes, or null). On failure the BWP's SRS is freed.
/// Either way the carrier's srs_gen moves on and its SRS-derived CSI is
/// dropped. @return 0, or -1 when a resource finds no free place
int nr_ue_allocate_srs_bwp(NrUeCtx *ue, NrUeUlCarrier *ul, NrUeUlBwp *b, const uint8_t *excl);

/// The sets and resources of @p b from the cell BWP's explicit lists: every
/// set (only the antenna-switching ones on an SRS-only carrier), a resource
/// shared by two sets made once. @p b must hold no SRS yet (asserted).
void nr_ue_init_srs_bwp_explicit(NrUeCtx *ue, NrUeUlCarrier *ul, NrUeUlBwp *b);

/// The sets and resources of @p b from the cell BWP's automatic sets and
/// the UE's SRS capability (without a capability record: one port, no
/// antenna switching, one non-codebook layer). @p b must hold no SRS yet
/// (asserted).
void nr_ue_init_srs_bwp_auto(NrUeCtx *ue, NrUeUlCarrier *ul, NrUeUlBwp *b);

/// Releases the SRS sets, resources and slot mask of @p b (stops the
/// trigger timers of aperiodic sets). Their places in the cell's occupancy
/// are given back by nr_ue_remove_srs_sched() first. Nothing when @p b
/// holds no SRS.
void nr_ue_free_srs_bwp(NrUeUlBwp *b);

/// nr_ue_free_srs_bwp() on every UL BWP state of both carriers of @p sc
/// that carry SRS.
void nr_ue_free_srs(NrUeServCell *sc);

/// The cell's resource template of @p r of @p b: the explicit resource or
/// the automatic set's resource.
const NrSrsResourceCfg *nr_ue_srs_rsc_cfg(const NrUeUlBwp *b, const NrUeSrsResource *r);

/// The default SRS of a UL BWP used for SRS carrier switching: one
/// resource with the cell's default SRS bandwidth and one set holding it,
/// of the resource's type, usage codebook, without alpha, trigger 1 and
/// slot offset 7. Replaces the BWP's explicit lists; their allocator state
/// is rebuilt.
void nr_srs_default_carrier_switch(NrCell *cell, NrUlBwp *bwp);

#ifdef __cplusplus
}
#endif
