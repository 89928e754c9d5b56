/// The UL-CCCH of an NR UE and its DL-CCCH answers: the RRC message that msg3
/// of random access carries (RRCSetupRequest, RRCReestablishmentRequest,
/// RRCResumeRequest on UL-CCCH, RRCResumeRequest1 on UL-CCCH1, TS 38.331)
/// and the RRCReject and RRCSetup that go back on SRB0 behind the UE
/// contention-resolution identity.
///
/// A refusal is logged on the UE's RRC log at error level with the procedure
/// named ("RRC setup request", "RRC reestablishment request", "RRC Resume
/// request") and counted in
/// the cell's event counters; a setup request is then rejected, a
/// re-establishment request falls back to RRC setup (except without NG
/// association, on a double procedure-filter reject and without resources).
/// Undecodable and unsupported messages are dropped without an answer.
///
/// Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrUeCtx NrUeCtx;
typedef struct NrRrc_DL_CCCH_Message NrRrc_DL_CCCH_Message;
typedef struct NrRrc_RRCSetupRequest NrRrc_RRCSetupRequest;
typedef struct NrRrc_RRCReestablishmentRequest NrRrc_RRCReestablishmentRequest;

enum {
    NR_RRC_UL_CCCH_LEN = 6,         ///< a UL-CCCH PDU; any other length is UL-CCCH1
    NR_RRC_DL_CCCH_HOOK_MAX = 9000, ///< largest DL-CCCH PDU the data hook may give
    NR_RRC_REJECT_REMOVAL_MS = 60,  ///< removal of a rejected context
};

/// The SRB0 receive up-call of an NR UE's bearer set (RbsCcchFn, @p ue the
/// NrUeCtx): one UL-CCCH PDU (6 bytes) or UL-CCCH1 PDU (any other length).
/// Taken in UE_STATE_RECV_MSG3 (and UE_STATE_INACTIVE, for the resume of a
/// configured-grant small-data session) of a standalone cell, else ignored.
/// A UE that signalled a RedCap kind in random access that the cell does not
/// admit is not answered.
void enb_recv_ccch_nr(void *ue, const uint8_t *data, int data_len);

/// Encodes a DL-CCCH message, logs and counts it, passes it through the data
/// hook (channel 3), queues it on SRB0 with the contention-resolution
/// identity pending and moves the UE to UE_STATE_CONN_SETUP. The UE must be
/// in UE_STATE_RECV_MSG3 (fatal otherwise).
void enb_send_ccch_message_nr(NrUeCtx *ue, const NrRrc_DL_CCCH_Message *msg);

/// RRCReject with the cell's `rrc_reject_waitTime` (absent when 0); the
/// context is removed NR_RRC_REJECT_REMOVAL_MS after the current TTI.
void enb_send_rrc_reject_nr(NrUeCtx *ue);

/// The setup path of a UL-CCCH RRCSetupRequest; @p data, @p data_len: the
/// PDU (at least 6 bytes, fatal otherwise), whose first 6 bytes are the
/// contention-resolution identity.
void enb_recv_rrc_setup_request_nr(NrUeCtx *ue, const NrRrc_RRCSetupRequest *req,
                                   const uint8_t *data, int data_len);

/// The re-establishment path of a UL-CCCH RRCReestablishmentRequest: the
/// search of the context to re-establish, its checks, and the fallback to
/// RRC setup. @p data, @p data_len as for the setup path.
void enb_recv_rrc_reestablishment_request_nr(NrUeCtx *ue,
                                             const NrRrc_RRCReestablishmentRequest *req,
                                             const uint8_t *data, int data_len);

/// Takes the first 6 bytes of a msg3 PDU as @p ue's contention-resolution
/// identity (a wrong one when the cell is set to send it) and marks it due.
void nr_ue_store_cri(NrUeCtx *ue, const uint8_t *data);

/// The answer of a request that falls back to RRC setup: the UE is set up
/// as a new one, its full 5G-S-TMSI to come with RRCSetupComplete; without
/// periodic resources "<proc>: No more resources" and RRCReject.
void nr_rrc_fallback_to_setup(NrUeCtx *ue, const char *proc);

#ifdef __cplusplus
}
#endif
