/// Uplink UE scheduling of an NR cell: one dynamic PUSCH grant (DCI 0_0 or
/// 0_1) for one UE serving cell in one target UL slot, either the
/// retransmission of a UL HARQ process whose PUSCH failed (msg3 included:
/// DCI 0_0 with the TC-RNTI) or a new transmission sized from the UE's
/// pending uplink bytes.
///
/// For the grant it fixes the HARQ process, k2 and the target UL slot, the
/// time-domain allocation, the PRBs (marked in the UL allocation ring of the
/// target slot and of its repetition slots), the MCS, layers and DMRS ports,
/// the transport block, the UL schedule entries of the PUSCH and the UL
/// grant fields of a PDCCH it places in the UE's search space; the DCI is
/// packed with the slot's other DCIs (nr_prepare_dl_tx()) and the PUSCH
/// reception is prepared from the process two slots ahead
/// (nr_ul_prepare_ue()).
///
/// Configured grants, CG-SDT, msgA PUSCH, HARQ mode B extra transmissions,
/// BWP switches by DCI and UL Tx switching are not granted here yet.
///
/// Main thread only (inside the per-slot scheduler).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUeServCell NrUeServCell;
typedef struct NrUeUlBwp NrUeUlBwp;
typedef struct NrUlDataTransfer NrUlDataTransfer;

/// Gives serving cell @p sc one PUSCH in the UL slot that entry @p tdra_idx
/// of @p ul_s's PUSCH time-domain list reaches from the current slot of
/// @p s (the cell that sends the PDCCH). @p ul_s is the cell of the UL
/// carrier (the serving cell's own cell, or its SUL cell); only the carrier
/// the UE's UL BWP state is on can be scheduled. @p max_prb: PRBs still
/// allowed to this UE in this slot.
///
/// On success the UL HARQ process waits for its PUSCH (UL_DT_WAIT_RX), its
/// PRBs are marked in the UL ring, its UL schedule entries made and the
/// DCI's PDCCH is in the CORESET's list of the slot; for a new transmission
/// the UE's UL request is reduced by what the grant carries. On any other
/// outcome nothing is left taken.
/// @return NR_SCHED_OK, NR_SCHED_OK_FULL (the BWP's forced allocation of
///         the slot: no further UL UE in it), or NR_SCHED_OTR (no usable
///         time-domain allocation), _CCE, _HRQ, _RB or _SLC (nr_sched.h)
int nr_ul_schedule_ue(NrCell *s, NrUeServCell *sc, NrCell *ul_s, int tdra_idx, int max_prb);

#ifdef __cplusplus
}
#endif
