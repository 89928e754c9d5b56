/// DCI sizes of an NR UE serving cell: the field widths of formats 0_1 and
/// 1_1 for the current DL and UL BWPs, the sizes of 0_0/1_0, 0_1 and 1_1
/// in the UE-specific search space with the size alignment of TS 38.212
/// 7.3.1.0, and the fallback of the PCell's DCI size budget.
///
/// The antenna-port lookups of DCI 0_1 and 1_1 are find_ul_dci_ant_port()
/// (nr_cell/nr_ul_bwp.h) and find_dl_dci_ant_port() (nr_cell/nr_pdsch_cfg.h).
///
/// Main thread only. The sizes are recomputed whenever a serving cell's
/// BWPs or their configuration change.
#pragma once

#include "enb/nr_rrc/nr_ue.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Fills ub->dci with the DCI 0_1 field widths of the UL BWP state @p ub of
/// serving cell @p sc (TS 38.212 7.3.1.1.2). @return the 0_1 size, bits
int nr_ue_ul_bwp_dci_0_1_size(const NrUeServCell *sc, NrUeUlBwp *ub);

/// Computes sc->dci (and the per-UL-BWP widths of the current UL BWPs) for
/// the current DL and UL BWPs of @p sc.
/// @return the 1_1 size when the DL BWP monitors DCI 0_1/1_1, else the
///         0_0 padding flag
int nr_ue_compute_dci_sizes(NrUeServCell *sc);

#ifdef __cplusplus
}
#endif
