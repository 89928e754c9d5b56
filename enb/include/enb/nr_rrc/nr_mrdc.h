/// MR-DC secondary cell groups of NR UEs (TS 37.340): the SCG UE context of
/// an NR-DC master (a second NrUeCtx in another NR cell of this gNB, whose
/// mrdc_type is MRDC_TYPE_SCG), the placement of a QoS flow's DRB on the
/// master cell group, the secondary cell group or split over both, the
/// cell-group change of bearers (TS 38.331 5.3.5.6) applied when the UE
/// confirms it, the SCG part of the master's RRCReconfiguration
/// (mrdc-SecondaryCellGroupConfig, radioBearerConfig2, sk-Counter), and the
/// PSCell change inside the secondary node.
///
/// Ownership: a master (mrdc_type MRDC_TYPE_MCG) owns its SCG UE and frees
/// it with itself; the SCG UE points back through other_cg_ue. The UE heads
/// of both are linked too (UECommon::mrdc_peer, the master's mrdc_master),
/// so that ue_get_nr_peer() finds the SCG of an NR master as it does for an
/// LTE one.
///
/// A flow's DRB (QosFlow::drb) is the bearer that owns the PDCP entity,
/// in the bearer set of the cell group that holds it; a split bearer's other
/// leg (QosFlow::drb2, RB_SPLIT_SECONDARY) is in the other set and shares
/// that entity.
///
/// Main thread only.
#pragma once

#include "common/asn1/nr_rrc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUeCtx NrUeCtx;
typedef struct UeRrcTransaction UeRrcTransaction;

/// Cell-group change types of a QoS flow (RrcDrbCgChange::kind).
enum {
    NR_CG_CHANGE_MOVE = 0,      ///< the whole DRB to the other cell group
    NR_CG_CHANGE_SPLIT_MCG = 1, ///< split bearer, PDCP on the MCG
    NR_CG_CHANGE_SPLIT_SCG = 2, ///< split bearer, PDCP on the SCG
};

/// The cell's `srb3_support` setting: SRB3 may be set up on its SCG UEs.
int nr_cell_srb3_supported(const NrCell *cell);

/// The NR SCG UE of master @p ue, or null when it has none.
NrUeCtx *nr_mrdc_scg(NrUeCtx *ue);

/// Creates the NR-DC SCG UE of @p ue in @p cell, or, with @p cell null, in
/// the first cell of the master cell's `nr_dc_scg_cell_list` that the UE
/// supports (its band), for which it has NR-DC band combinations and whose
/// combination check passes. Refused for a RedCap UE, a UE that already has
/// an MR-DC role, when the UE's NR ciphering capabilities leave no algorithm
/// of the SCG cell ("NEA0 or NIA0 usage forbidden, cannot allocate SCG UE",
/// warning; integrity too when SRB3 will be used), when the SCG cell is full
/// or its periodic resources cannot be placed. The new UE gets the master's
/// capabilities and security capabilities, its gap entries, and waits for
/// its random access (scg_access_pending).
/// @return 0, or -1 with nothing created
int nr_ue_alloc_scg(NrUeCtx *ue, NrCell *cell);

/// Frees the SCG UE of master @p ue at once and clears both links; the
/// master's flows lose their bearers in it. Nothing without one.
void nr_ue_free_scg(NrUeCtx *ue);

/// The SCG UE @p scg goes away: the flows of its master forget the bearers
/// they hold in its bearer set (called before its bearers are freed).
void nr_mrdc_scg_forget_bearers(NrUeCtx *scg);

/// The SCG part of the master's RRCReconfiguration @p ies, after its own
/// bearers: the SCG RadioBearerConfig *@p scg_rbc (radioBearerConfig, or
/// radioBearerConfig2 with sk-Counter when @p key_changed) and, with an SCG
/// CellGroupConfig *@p scg_cgc or an SCG measurement configuration
/// @p scg_meas (may be null; not freed), mrdc-SecondaryCellGroupConfig
/// setup whose nr-SCG is an RRCReconfiguration holding them as
/// secondaryCellGroup and measConfig (the transaction notes the SCG
/// set-up). With @p release (and neither)
/// mrdc-SecondaryCellGroupConfig release: the SCG UE goes to state 6 and the
/// transaction frees it at completion. Both values are freed and cleared.
void nr_mrdc_add_scg_part(NrUeCtx *ue, NrRrc_RRCReconfiguration_IEs *ies, UeRrcTransaction *t,
                          NrRrc_RadioBearerConfig **scg_rbc, NrRrc_CellGroupConfig **scg_cgc,
                          int key_changed, int release, const NrRrc_MeasConfig *scg_meas);

/// The bearer cell-group change of @p ue (procedure CN_BEARER_PROC_CG_CHANGE,
/// CN_BEARER_PROC_MR_DC_SETUP or CN_BEARER_PROC_MR_DC_RELEASE) for the flows
/// marked (QosFlow::cg_change): to the SCG (as a whole DRB, or split when
/// the templates of both cells agree on the RLC mode and the MCG one asks
/// for a split) or back to the MCG (with reestablishPDCP). The MCG lists go
/// into @p rbc / @p cgc, the SCG ones into *@p scg_rbc / *@p scg_cgc (made
/// here when null); the changes are recorded in @p t for the completion,
/// and the bearers concerned are suspended until then. A move without a
/// usable SCG template undoes everything. A first move to the SCG derives
/// its key (securityConfig in *@p scg_rbc, *@p scg_key set). When no leg is
/// left on the SCG, *@p release is set (the SCG goes with the message).
/// @return the number of flows moved, 0 after an undo
int nr_mrdc_drb_cg_change(NrUeCtx *ue, NrRrc_RadioBearerConfig *rbc, NrRrc_CellGroupConfig *cgc,
                          NrRrc_RadioBearerConfig **scg_rbc, int *scg_key,
                          NrRrc_CellGroupConfig **scg_cgc, int *release, UeRrcTransaction *t);

/// Applies the cell-group changes recorded in @p t when the UE confirmed the
/// reconfiguration: per marked flow in list order, matched by its
/// cn_bearer_id, the new bearers resume and take over (PDCP state copied,
/// old bearers freed); then the record goes and the aggregate bit rates are
/// recomputed.
void enb_rrc_reconf_drb_cg_change_complete_nr(NrUeCtx *ue, UeRrcTransaction *t);

/// What the completion of reconfiguration @p t does for MR-DC, before the
/// transaction is freed: the recorded cell-group changes, and the SCG UE
/// released by the message is freed.
void nr_mrdc_reconf_complete(NrUeCtx *ue, UeRrcTransaction *t);

/* ---- PSCell change (nr_pscell) ---- */

/// The PSCell-change part of master @p ue's RRCReconfiguration @p ies
/// (reason RRC_RECONF_PSCELL_CHANGE): the target SCG context's new key
/// (securityConfig, sk-Counter), its cell group with the RLC bearers of
/// every leg the source holds (and SRB3), the SCG-owned DRBs with
/// reestablishPDCP, as mrdc-SecondaryCellGroupConfig setup. The target must
/// wait for the UE and point back at @p ue (fatal otherwise).
/// @return 1 when built, 0 when no PSCell change runs or the target cannot
///         be secured
int nr_mrdc_pscell_change_part(NrUeCtx *ue, NrRrc_RRCReconfiguration_IEs *ies, UeRrcTransaction *t);

/// Starts moving the SCG of SCG UE @p scg to the neighbour of its PSCell
/// with PCI @p pci and SSB NR-ARFCN @p ssb_arfcn, a cell of this gNB
/// allowed as handover target: a new SCG UE is made there (capabilities,
/// security, periodic resources and SRB3 as the old one), both are linked
/// as handover source (old) and target (new), and the old one's deferred
/// timer is armed to hand the change to the master. Nothing when a change
/// (or a handover) of @p scg is already running.
/// @return 0 started or already running, -1 refused (no such local target,
///         the UE does not support it, no band combination, the target is
///         full, no acceptable security algorithm) with nothing left
int enb_start_nr_pscell_change(NrUeCtx *scg, int pci, int ssb_arfcn);

/// The target SCG UE @p ue of a PSCell change made its random access:
/// the old SCG UE (found by its cell and RNTI) hands its bearers over (the
/// master's flows with a leg there get new bearers here, the PDCP state
/// copied), the master points at @p ue, the bearers resume, the old UE's
/// serving-cell indices give way to @p ue's and the old UE is removed. When
/// the old UE is gone, @p ue is removed instead. Nothing for a UE that is no
/// PSCell-change target.
/// @return 1 when the change was completed, 0 otherwise
int nr_pscell_change_access_done(NrUeCtx *ue);

#ifdef __cplusplus
}
#endif
