/// The UL-DCCH of an NR UE and the sender of its DL-DCCH messages (TS
/// 38.331): the SRB1/SRB2 receive up-call with the reassembly of segmented
/// UL messages (ULDedicatedMessageSegment), the dispatch by message kind,
/// RRCSetupComplete with the choice of the selected network and of the AMF
/// and the NGAP Initial UE Message, ULInformationTransfer towards NGAP
/// Uplink NAS Transport, the security-mode answers, UECapabilityInformation,
/// the UE information request and response, the parts of
/// RRCReestablishmentComplete and RRCResumeComplete this gNB carries out,
/// and every DL-DCCH message with its DL segmentation
/// (DLDedicatedMessageSegment).
///
/// Undecodable and unsupported messages are counted and logged
/// ("DCCH: ASN1 decode error", "DCCH: invalid/unsupported message");
/// completions without their RRC transaction are ignored; a setup
/// completion that cannot be given a core network ("No CN connection
/// found") releases the UE; NAS content without NG association is logged
/// and dropped. While the UE (or the master of an SCG context) is being
/// released every UL message is ignored.
///
/// Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrUeCtx NrUeCtx;
typedef struct PacketBuf PacketBuf;
typedef struct NrRrc_DL_DCCH_Message NrRrc_DL_DCCH_Message;

enum {
    NR_RRC_UL_SEG_MAX = 16,    ///< segments of one UL-DCCH message (numbers 0..15)
    NR_RRC_DL_SEG_MAX = 5,     ///< segments of one DL-DCCH message
    NR_RRC_DL_DCCH_MAX = 9000, ///< largest DL-DCCH PDU (and what the data hook may give)
    NR_RRC_SDU_HEADROOM = 90,  ///< header room in front of a DL-DCCH SDU
};

/// UE-information availability flags (NrUeCtx::ue_info_avail) and the
/// requests of enb_send_ue_information_request_nr().
enum {
    NR_UE_INFO_RA_REPORT = 0x01,     ///< request only: ra-ReportReq-r16
    NR_UE_INFO_RLF = 0x02,           ///< rlf-InfoAvailable / rlf-ReportReq-r16
    NR_UE_INFO_LOG_MEAS = 0x04,      ///< logMeasAvailable / logMeasReportReq-r16
    NR_UE_INFO_CONN_EST_FAIL = 0x08, ///< connEstFailInfoAvailable / connEstFailReportReq-r16
    NR_UE_INFO_MOBILITY = 0x10,      ///< mobilityHistoryAvail / mobilityHistoryReportReq-r16
    NR_UE_INFO_IDLE_MEAS = 0x20,     ///< idleMeasAvailable / idleModeMeasurementReq-r16
    NR_UE_INFO_COARSE_LOC = 0x80,    ///< request only: coarseLocationRequest-r17
    NR_UE_INFO_SUCCESS_HO = 0x100,   ///< request only: successHO-ReportReq-r17
};

/// Kinds of the selected non-public network (NrUeCtx::npn.kind).
enum {
    NR_NPN_NONE = -1,
    NR_NPN_SNPN = 0,
    NR_NPN_CAG = 1,
};

/// The SRB1/SRB2 receive up-call of an NR UE's bearer set (PdcpDeliverFn,
/// @p ue the NrUeCtx): every SDU of the list is one UL-DCCH PDU, handled by
/// enb_recv_ul_dcch_nr() with its PDCP PDU around it; the list is freed.
void enb_recv_dcch_nr(void *ue, PacketBuf *first);

/// One UL-DCCH PDU of @p ue: decoded, logged, shown to the data hook
/// (channel 6), counted and dispatched. @p raw, @p raw_len: the PDCP PDU
/// holding it (header, message, MAC-I behind), or null for a message that
/// did not come from PDCP (a reassembled one).
void enb_recv_ul_dcch_nr(NrUeCtx *ue, const uint8_t *data, int len, const uint8_t *raw,
                         int raw_len);

/// Sends a DL-DCCH message to @p ue: counted, encoded, logged, passed
/// through the data hook (channel 5, at most NR_RRC_DL_DCCH_MAX bytes),
/// segmented when the UE supports DL RRC segmentation and the message is an
/// RRCReconfiguration or RRCResume longer than the base station's segment
/// size plus 4 (more than NR_RRC_DL_SEG_MAX segments: "cannot split DL DCCH
/// message in %d segments" and nothing is sent), and queued on SRB3 (SCG
/// context), SRB2 (@p use_srb2 and present) or SRB1. @p msg stays owned by
/// the caller.
/// @param pdcp_opt 1: integrity-protected, not ciphered
/// @param confirm RRC_CONFIRM_* of the (last) SDU
void enb_send_dcch_message_nr(NrUeCtx *ue, const NrRrc_DL_DCCH_Message *msg, int pdcp_opt,
                              int use_srb2, int confirm);

/// DLInformationTransfer with the NAS PDU @p nas (logged on the NAS layer),
/// on SRB2 when the UE has it, else SRB1; with @p report_delivery the SDU
/// carries confirmation kind RRC_CONFIRM_NAS. @return 0, or -1 when the
/// UE has no SRB to carry it
int enb_send_dl_information_transfer_nr(NrUeCtx *ue, const uint8_t *nas, int len,
                                        uint32_t report_delivery);

/// UEInformationRequest-r16 on SRB1 with the requests of @p flags
/// (NR_UE_INFO_*; the release-17 requests only as documented there).
void enb_send_ue_information_request_nr(NrUeCtx *ue, int flags);

/// Frees what the UL-DCCH handling keeps in the UE, its UL segment buffer
/// (UE removal).
void nr_ue_dcch_free(NrUeCtx *ue);

#ifdef __cplusplus
}
#endif
