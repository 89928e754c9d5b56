/// DL HARQ-ACK feedback of NR UEs: the bits that a UE sends for one UL
/// slot (on PUCCH or multiplexed on a PUSCH) applied to the DL HARQ
/// processes that its HARQ-ACK slot frame of that slot lists: acknowledged
/// transport blocks are freed, negative ones wait for their retransmission
/// (RV 0, 2, 3, 1) or are given up at the cell's transmission limit, the DL
/// link-adaptation offset follows every first transmission, the first
/// acknowledgement of a UE in set-up makes it connected, and repeated
/// failures on the PCell start the persistent-failure handling.
///
/// Bits are one byte each: 1 ACK, 0 NACK, 2 not decoded (DTX, a NACK that
/// moves no redundancy version on).
///
/// Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrUeCtx NrUeCtx;

enum {
    NR_UCI_DTX = 2,                 ///< a UCI bit that was not decoded
    NR_HARQ_RECOVERY_TIMER_MS = 10, ///< time the PDCCH order for recovery may take
};

/// Applies @p n_bits HARQ-ACK bits @p bits of UL slot @p ul_slot to the DL
/// HARQ processes of the UE's frame of that slot, in frame order: occasion
/// by occasion, serving cell by serving cell, transport block by transport
/// block (the process's swap flag exchanging its two blocks). Bits beyond
/// the frame's blocks are ignored; blocks beyond the bits count as not
/// decoded. The frame is released afterwards.
/// @return 0, or -1 when the UE failed during its set-up (a block given
/// up in state 2 or 3): the caller releases the UE
int nr_ue_apply_dl_harq_ack(NrUeCtx *ue, int64_t ul_slot, const uint8_t *bits, int n_bits);

/// Persistent HARQ failure of @p ue (DL or UL): without the cell's recovery
/// option the UE is stopped; otherwise, unless a recovery runs already, the
/// 10 ms recovery timer starts and the UE is marked DL-first so that the DL
/// scheduler sends it a PDCCH order for random access.
void nr_ue_harq_persistent_failure(NrUeCtx *ue);

/// The number of HARQ-ACK bits the UE's frame of UL slot @p ul_slot
/// expects: one per transport block of each process it lists.
int nr_ue_ansf_ack_bits(NrUeCtx *ue, int64_t ul_slot);

#ifdef __cplusplus
}
#endif
