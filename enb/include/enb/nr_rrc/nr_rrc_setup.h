/// RRCSetup of an NR UE (TS 38.331): the answer to RRCSetupRequest and the
/// fallback of a refused re-establishment, sent on SRB0 behind the UE
/// contention-resolution identity, with SRB1 in its radioBearerConfig and
/// the UE's full master cell group.
///
/// Main thread only.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrUeCtx NrUeCtx;

/// Builds and queues RRCSetup for @p ue, which must be in
/// UE_STATE_RECV_MSG3: takes an RRC transaction of kind 3 (its identifier
/// is the rrc-TransactionIdentifier), creates SRB1, encodes the
/// CellGroupConfig of build reason 1 as masterCellGroup, arms the UE's
/// inactivity timer when the UE has one and sends the message through
/// enb_send_ccch_message_nr(). A context in msg3 has every transaction
/// free: none left is fatal.
void enb_send_rrc_setup_nr(NrUeCtx *ue);

#ifdef __cplusplus
}
#endif
