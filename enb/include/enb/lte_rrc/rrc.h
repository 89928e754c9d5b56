/// LTE RRC message service and connection establishment: DL-CCCH and
/// DL-DCCH sending (encoding, log, counters, the data-hook RRC points,
/// segmentation, queueing on SRB0/SRB1/SRB2), the UL-CCCH and UL-DCCH
/// entries, the four RRC transaction slots of a UE, the cell's RRC procedure
/// filter, the deferred removal of a UE context, the RRC connection request
/// (setup or reject), the connection reestablishment (request, key
/// derivation, reestablishment or reject, completion) and the setup
/// completion with the choice of the core-network association.
///
/// Threading: main thread only (receive callbacks of the bearers, timer
/// callbacks and procedure handlers); no lock is taken.
#pragma once

#include "common/asn1.h"
#include "enb/lte_cell/erab.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct LteUeCtx LteUeCtx;
typedef struct CellCommon CellCommon;
typedef struct LteCell LteCell;
typedef struct EnbCtx EnbCtx;
typedef struct CnNode CnNode;
typedef struct TvkHookCtx TvkHookCtx;
typedef struct PacketBuf PacketBuf;
typedef struct LteRrc_DL_CCCH_Message LteRrc_DL_CCCH_Message;
typedef struct LteRrc_DL_DCCH_Message LteRrc_DL_DCCH_Message;
typedef struct LteRrc_UL_DCCH_Message LteRrc_UL_DCCH_Message;
typedef struct LteRrc_RadioResourceConfigDedicated LteRrc_RadioResourceConfigDedicated;

/// Procedure kinds of a transaction slot (UeRrcTransaction::kind). NB-IoT
/// and NR use further kinds up to UE_RRC_TRANS_KIND_MAX.
enum {
    RRC_TRANS_NONE = 0,
    RRC_TRANS_SECURITY_MODE = 1,
    RRC_TRANS_UE_CAP_ENQUIRY = 2,
    RRC_TRANS_SETUP = 3,
    RRC_TRANS_RECONFIGURATION = 4,
    RRC_TRANS_REESTABLISHMENT = 5,
};

/// Procedure bits of the RRC procedure filter (RrcProcFilter masks).
enum {
    RRC_PROC_CONNECTION_REQUEST = 1,
    RRC_PROC_REESTABLISHMENT_REQUEST = 2,
    RRC_PROC_EARLY_DATA_REQUEST = 4, ///< NR: resume request
    RRC_PROC_SCG_FAILURE_INFO = 8,
};

/// Channel codes of the RRC hook points.
enum {
    RRC_HOOK_BCCH_BCH = 0,
    RRC_HOOK_BCCH_DL_SCH = 1,
    RRC_HOOK_PCCH = 2,
    RRC_HOOK_DL_CCCH = 3,
    RRC_HOOK_UL_CCCH = 4,
    RRC_HOOK_DL_DCCH = 5,
    RRC_HOOK_UL_DCCH = 6,
    RRC_HOOK_UL_CCCH1 = 7,
};

/// Confirm tags of enb_send_dl_dcch() (the SDU identifier handed to PDCP).
enum {
    RRC_CONFIRM_NONE = 0,
    RRC_CONFIRM_RELEASE = 1,  ///< the RRCConnectionRelease was delivered
    RRC_CONFIRM_NAS = 2,      ///< NAS delivery to report to the core network
    RRC_CONFIRM_NR_SUSPEND = 3,
};

enum {
    RRC_DL_DCCH_MAX_LTE = 8188,  ///< largest DL-DCCH PDU on LTE PDCP
    RRC_DL_DCCH_MAX_NR = 9000,   ///< largest DL-DCCH PDU on NR PDCP
    RRC_DL_CCCH_HOOK_MAX = 8188, ///< largest DL-CCCH PDU a hook may give
    RRC_SEG_MAX = 5,             ///< segments of one DL-DCCH message
    RRC_REJECT_REMOVAL_MS = 60,  ///< removal of a rejected context
    RRC_UL_CCCH_MIN_LEN = 6,     ///< the contention-resolution identity
};

/* ---- Encoding and log ---- */

/// Logs an RRC PDU of a UE on the RRC layer (rrc_log_msg()) with the UE's
/// identifier and the identifier of its primary cell. @p dir 0 sent, 1 received.
void ue_rrc_log_msg(UECommon *ue, int dir, const ASN1Type *type, const uint8_t *data, int len);
/// The same for a cell without a UE (UE identifier -1).
void cell_rrc_log_msg(CellCommon *cell, int dir, const ASN1Type *type, const uint8_t *data,
                      int len);

/* ---- Data-hook RRC points ---- */

/// Hands an encoded RRC PDU (a buffer of asn1_malloc(), DL-CCCH and
/// DL-DCCH) to the plug-in's modify hook; the broadcast channels, whose PDUs
/// sit in fixed buffers, go through tvk_hook_rrc_tx() (lte_mac/common_pdsch.h).
/// The point (identifier 5, 9 or 15 by
/// the cell's kind; UE identifier in info bytes 0-3, channel in byte 4, cell
/// identifier in bytes 6-7, host byte order). A replacement of at most
/// @p max_len bytes is taken: for channel RRC_HOOK_BCCH_DL_SCH it is copied
/// into *@p data, for the others *@p data (asn1_malloc()) is freed and a new
/// buffer of the new length takes its place. A longer replacement is refused
/// with an error line and the original PDU stays. Nothing without a modify hook.
void tvk_hook_rrc_tx_alloc(TvkHookCtx *ctx, CellCommon *cell, int ue_id, int channel,
                           uint8_t **data, int *len, int max_len);
/// Shows a received RRC PDU to the plug-in's observe hook (read-only).
void tvk_hook_rrc_rx(TvkHookCtx *ctx, CellCommon *cell, int ue_id, int channel,
                     const uint8_t *data, int len);

/* ---- Sending ---- */

/// Sends a DL-CCCH message to a UE in UE_STATE_RECV_MSG3: encoded, logged,
/// counted, hooked, queued on SRB0 behind the contention-resolution
/// identity; the UE moves to UE_STATE_CONN_SETUP.
void enb_send_ccch_message(UECommon *ue, const LteRrc_DL_CCCH_Message *msg);
/// RRCConnectionReject with the cell's wait times and deprioritisation;
/// the context is removed RRC_REJECT_REMOVAL_MS later.
void enb_send_rrc_connection_reject(LteUeCtx *ue);
/// RRCConnectionSetup in the first free transaction slot (kind
/// RRC_TRANS_SETUP) with the dedicated configuration that creates SRB1.
/// @return 0, or -1 when no slot is free (nothing sent)
int enb_send_rrc_connection_setup(LteUeCtx *ue);
/// Sends a DL-DCCH message: counted, encoded, logged, hooked, segmented
/// when the UE supports it and the message is a reconfiguration or resume
/// longer than the limit, else queued with ue_send_srb_sdu().
/// @param unciphered 1: integrity-protected, not ciphered
/// @param prefer_srb2 1: SRB2 when the UE has it
/// @param confirm_tag RRC_CONFIRM_*
/// @return 0, or -1 when the message was dropped (no bearer, too many
///         segments, refused by PDCP)
int enb_send_dl_dcch(UECommon *ue, const LteRrc_DL_DCCH_Message *msg, int unciphered,
                     int prefer_srb2, int confirm_tag);
/// The segmenting path of enb_send_dl_dcch(): dlDedicatedMessageSegment-r16
/// messages of @p seg_size bytes on SRB1, the confirm tag on the last.
/// More than RRC_SEG_MAX segments: "cannot split DL DCCH message in %d
/// segments\n" and nothing is sent. @return 0, or -1 when dropped
int enb_send_dl_dcch_segments(UECommon *ue, const uint8_t *data, int len, int seg_size,
                              int unciphered, int confirm_tag);
/// Queues one encoded PDU on SRB2 (@p prefer_srb2 and present) or SRB1.
/// @return 0, or -1 when the UE has no such bearer or PDCP refused it
int ue_send_srb_sdu(UECommon *ue, const uint8_t *data, int len, int unciphered, int prefer_srb2,
                    int confirm_tag);
/// Sends a NAS PDU in a DLInformationTransfer (LTE UE), ciphered, on SRB2
/// when present; @p report_delivery gives confirm tag RRC_CONFIRM_NAS.
/// This is the sender of the UE's deferred DL NAS queue (ue_queue_dl_dcch()).
int enb_send_dl_information_transfer(UECommon *ue, const uint8_t *nas, int len,
                                     uint32_t report_delivery);

/* ---- Receiving ---- */

/// UL-CCCH entry: one SDU received on SRB0 by a UE in UE_STATE_RECV_MSG3
/// (any other state: ignored). Decodes, logs, hooks and counts it and runs
/// the connection request or reestablishment request. An undecodable SDU
/// ("CCCH: ASN1 decode error\n") or one shorter than RRC_UL_CCCH_MIN_LEN
/// ends the context.
void enb_recv_rrc_connection_request(LteUeCtx *ue, const uint8_t *data, int len);
/// UL-DCCH entry, the receive callback of SRB1 and SRB2 (PdcpDeliverFn with
/// the UE as opaque): every SDU of the list is handled by enb_recv_ul_dcch()
/// and freed.
void enb_recv_dcch(void *opaque, PacketBuf *first);
/// Handles one UL-DCCH SDU: decode ("DCCH: ASN1 decode error\n" on
/// failure), log, hook, drop while the UE is being removed ("Ignore UL
/// message during connection release procedure\n"), count, dispatch by
/// message type. Unsupported messages are counted and logged ("DCCH:
/// invalid/unsupported message\n"). Without the PDCP PDU around it, a
/// SecurityModeComplete given here cannot be verified (use enb_recv_dcch()).
void enb_recv_ul_dcch(UECommon *ue, const uint8_t *data, int len);
/// Frees the UE's uplink segment buffer (UE removal).
void ue_ul_seg_free(UECommon *ue);
/// The CCCH up-call of an LTE UE's bearer set (RbsCcchFn, the UE as opaque).
void enb_rrc_ccch_cb(void *opaque, const uint8_t *data, int len);

/* ---- Completions ---- */

void enb_recv_rrc_connection_setup_complete(LteUeCtx *ue, const LteRrc_UL_DCCH_Message *msg);
void enb_recv_rrc_connection_reestablishment_complete(LteUeCtx *ue,
                                                      const LteRrc_UL_DCCH_Message *msg);

/// The step after the choice of the core-network association: the Initial
/// UE Message with the UE's NAS PDU (S1AP for an EPC UE, NGAP for a 5GC
/// one). The S1AP/NGAP UE signalling installs it; without one the UE stays
/// connected without core-network context and a warning is logged.
/// @return 0, or -1 when the message could not be sent
typedef int RrcInitialUeMessageFn(LteUeCtx *ue, CnNode *cn, const uint8_t *nas, int nas_len);
void enb_rrc_set_initial_ue_message_fn(RrcInitialUeMessageFn *fn);
/// Sends the Initial UE Message through the installed sender.
/// @return its result, or -1 when none is installed
int enb_rrc_send_initial_ue_message(LteUeCtx *ue, CnNode *cn, const uint8_t *nas, int nas_len);

/* ---- Reestablishment ---- */

/// K_eNB* (or K_NG-RAN*) of @p new_ue continuing @p old_ue: the target is
/// the new UE's primary cell (PCI, DL EARFCN); the input is the old
/// context's NH when it holds one (its NCC then becomes the new NCC), else
/// @p key with the old context's NCC. The key is logged as "K-enb" bytes at
/// level debug only with the RRC layer's "key" option.
void derive_k_enb(LteUeCtx *new_ue, LteUeCtx *old_ue, const uint8_t key[32]);

/* ---- Transaction slots, procedure filter, removal ---- */

/// The first free slot (0..3) gets @p kind and the current time.
/// @return the slot, or null when all four are taken
UeRrcTransaction *ue_rrc_trans_take(UECommon *ue, int kind);
/// The slot of a received rrc-TransactionIdentifier when it holds @p kind;
/// it is freed (kind 0) before it is returned. @return the slot, or null
UeRrcTransaction *ue_rrc_trans_match(UECommon *ue, int kind, int id);

/// 1 when the cell's filter applies to @p proc_bit (one use consumed), else
/// 0; @p reject 1 tests the reject mask, 0 the ignore mask.
int cell_procedure_filter_take(CellCommon *cell, int proc_bit, int reject);
/// Consumes one use of @p proc_bit: a positive count is decremented and the
/// bit leaves both masks when it reaches zero. @return 1
int cell_procedure_filter_consume(CellCommon *cell, int proc_bit);

/// Arms the UE removal timer @p delay_ms after the current tick (0: the
/// next run of the timer wheel).
void ue_schedule_free(UECommon *ue, int delay_ms);
/// 1 while the UE removal timer is armed (the UE is being removed).
int ue_is_being_removed(const UECommon *ue);
/// Re-arms the UE's RRC guard (its inactivity timer) to now plus its
/// configured period when that is non-zero.
void ue_rrc_guard_restart(UECommon *ue);

#ifdef __cplusplus
}
#endif
