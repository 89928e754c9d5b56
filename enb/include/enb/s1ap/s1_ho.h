/// S1AP mobility (TS 36.413 8.4) and handover data forwarding.
///
/// Source side: Handover Required with the RRC container of the UE, the
/// Handover Command (the command goes to the UE from the timer wheel), the
/// eNB Status Transfer with the PDCP COUNTs of the RLC AM bearers, Handover
/// Preparation Failure and Handover Cancel. Target side: Handover Request
/// (a new UE context waits in the target cell), its acknowledge or Handover
/// Failure, the MME Status Transfer and Handover Notify. After an X2
/// handover the target switches the S1 path (Path Switch Request and its
/// acknowledge or failure).
///
/// Data forwarding: once the target has given its forwarding tunnels, the
/// source walks the PDCP queues of each forwarded bearer and sends the
/// downlink SDUs (with their PDCP numbers) and the out-of-order uplink SDUs
/// to them; it ends when the source context is released. EPC UEs forward
/// per E-RAB, 5GC UEs per DRB of their QoS flows.
///
/// Threading: main thread only. The PDCP iterations of forwarding may run
/// as jobs of the entities' worker pools (see tunnel_cb.h).
#pragma once

#include "enb/lte_cell/ue.h"
#include "network/s1ap.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct S1ap_UE_HistoryInformation S1ap_UE_HistoryInformation;
typedef struct PdcpSnStatus PdcpSnStatus;

/// The target of a Handover Required.
typedef struct S1HoTarget {
    uint8_t nr;           ///< NR cell reached through the 5G core (eps-to-5gs)
    uint8_t plmn_known;   ///< plmn is set (else the UE's PLMN is used)
    uint8_t plmn[3];      ///< the target's PLMN (internal form)
    uint64_t cell_id;     ///< 28-bit E-UTRAN or 36-bit NR cell identity
    uint32_t tac;         ///< 2-octet (LTE) or 3-octet (NR) tracking area code
    uint8_t enb_type;     ///< LTE: 0 short macro, 1 macro, 2 long macro, 3 home
    uint8_t gnb_id_len;   ///< NR: gNB identity bits (22..32)
    int32_t csg_id;       ///< LTE: the target's CSG identity, -1 none
    uint8_t csg_hybrid;   ///< LTE: the target is a hybrid CSG cell
    uint8_t direct_path;  ///< LTE: a direct forwarding path to the target exists
} S1HoTarget;

/// Called when a path switch after an X2 handover has ended (@p ok 1 for
/// the acknowledge, 0 for the failure): the X2 side completes the handover
/// towards the source and takes the UE out of its peer's UE map.
typedef void S1PathSwitchDoneFn(void *opaque, LteUeCtx *ue, int ok);

/// Installs the path-switch completion of the X2 handover (null: none).
void enb_s1ap_set_path_switch_done(EnbCtx *enb, S1PathSwitchDoneFn *fn, void *opaque);

/* ---- COUNT values of the status transfers ---- */

/// A PDCP COUNT split into its sequence number (the low @p sn_bits bits)
/// and hyper frame number (the rest).
typedef struct S1CountSplit {
    uint32_t sn;
    uint32_t hfn;
} S1CountSplit;

/// Splits @p count for an SN length of 12, 15 or 18 bits.
S1CountSplit s1_count_split(uint32_t count, int sn_bits);
/// The COUNT of an {SN, HFN} pair of an SN length of 12, 15 or 18 bits.
uint32_t s1_count_join(uint32_t sn, uint32_t hfn, int sn_bits);

/// Fills a Bearers-SubjectToStatusTransfer-Item (an
/// S1ap_Bearers_SubjectToStatusTransfer_Item, zero-filled by the caller)
/// from a PDCP status: the 12-bit COUNTs with the first 4096 bits of the
/// receive status, and for a 15- or 18-bit SN direction the extension IEs
/// with that length (and the whole bitmap). @return 0, or -1 when out of
/// memory
int s1_fill_status_item(void *item, int erab_id, const PdcpSnStatus *st);
/// Reads a Bearers-SubjectToStatusTransfer-Item into a PDCP status (the
/// extension IEs override the 12-bit values); the bitmap is allocated
/// (tvk_malloc) and owned by @p st. @return 0, or -1 when out of memory
int s1_read_status_item(PdcpSnStatus *st, const void *item);

/* ---- UE history ---- */

/// Inserts the UE's current cell first into @p hist (a
/// S1ap_UE_HistoryInformation): an E-UTRAN cell with the base station's PLMN
/// and the cell's identity, cell size medium, the time since the UE entered
/// the cell in seconds (rounded up, at most 4095); a full list (16) drops
/// its last entry. @return 0, or -1 when out of memory
int ue_history_add_current_cell(S1ap_UE_HistoryInformation *hist, LteUeCtx *ue);

/* ---- Senders ---- */

/// Handover Required towards @p t (EPC UEs only): the UE becomes an S1
/// handover source and T_RELOC_PREP starts. @return 0, or -1 when the
/// message could not be built or sent (the UE's handover state is cleared)
int enb_send_s1ap_handover_required(LteUeCtx *ue, const S1HoTarget *t);
/// Handover Cancel; @p reason HO_CANCEL_* gives the cause. @return 0 or -1
int enb_send_s1ap_handover_cancel(LteUeCtx *ue, int reason);
/// Handover Notify with the UE's new cell. @return 0 or -1
int enb_send_s1ap_handover_notify(LteUeCtx *ue);
/// Path Switch Request after an X2 handover: the caller has set the UE's
/// association (cn_node), its MME UE S1AP ID as received from the source
/// (mme_ue_id, mme_ue_id_known) and its admitted E-RABs with their DL S1-U
/// tunnels. @return 0 or -1
int enb_send_s1ap_path_switch_request(LteUeCtx *ue);
/// Handover Failure with the report's MME UE S1AP ID, cause and, when it
/// lists IEs, its diagnostics, on @p stream (limited to the association's
/// outbound streams).
void enb_send_s1ap_handover_failure(CnNode *node, uint16_t stream, const S1apErrorReport *r);
/// eNB Status Transfer of the E-RABs with an RLC AM DRB that are not
/// released by the handover. @return 1 sent, 0 nothing to send, -1 error
int enb_send_s1ap_enb_status_transfer(LteUeCtx *ue);

/// Location Reporting Failure Indication of a UE whose handover is in
/// preparation, with the handover's cause. @return 0 or -1
int enb_send_s1ap_location_reporting_failure_indication(LteUeCtx *ue);

/* ---- Receive ---- */

/// The mobility procedures of a UE-associated PDU (Handover Command and
/// Preparation Failure, Handover Request, MME Status Transfer, Path Switch
/// Request Acknowledge and Failure). @return 1 handled, 0 not a mobility PDU
int enb_recv_s1ap_mobility_pdu(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                               uint16_t stream);
void enb_recv_s1ap_handover_command(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                    uint16_t stream);
void enb_recv_s1ap_handover_preparation_failure(EnbCtx *enb, CnNode *node,
                                                const S1ap_S1AP_PDU *pdu, uint16_t stream);
void enb_recv_s1ap_handover_request(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                    uint16_t stream);
void enb_recv_s1ap_mme_status_transfer(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                       uint16_t stream);
void enb_recv_s1ap_path_switch_request_acknowledge(EnbCtx *enb, CnNode *node,
                                                   const S1ap_S1AP_PDU *pdu, uint16_t stream);
void enb_recv_s1ap_path_switch_request_failure(EnbCtx *enb, CnNode *node,
                                               const S1ap_S1AP_PDU *pdu, uint16_t stream);

/// The source's end of an S1 handover: the UE Context Release Command with
/// cause successful-handover (counted, forwarding cleared, the UE
/// disconnected). @return 1 when @p ue was a handover source, else 0
int s1_ho_source_released(LteUeCtx *ue);

/// Frees the UE's S1 handover records (history).
void ue_s1_ho_free(LteUeCtx *ue);

/* ---- Data forwarding ---- */

/// Source: starts forwarding every E-RAB not released by the handover that
/// has a DRB: its held DL SDUs to the target's DL tunnel (with their PDCP
/// numbers unless the UE's inter-system flag is set; new downlink packets
/// from the core network follow through the tunnel callbacks), its
/// out-of-order UL SDUs to the target's UL tunnel. EPC UEs only.
void handover_forward_erabs(LteUeCtx *ue);
/// The same for a 5GC UE: each DRB of its QoS flows is forwarded once per
/// direction, to the flow's DRB-level tunnel when it has one, else to the
/// session's.
void handover_forward_qos_flows(LteUeCtx *ue);
/// The same over the common head of an LTE or NR UE (@p inter_system: the
/// target is of the other RAT, the DL SDUs go unnumbered).
void handover_forward_qos_flows_of(UECommon *c, int inter_system);
/// Source: forwarding ends (the handover completed): the SDUs held from
/// uplink forwarding are freed and the tunnel callbacks stop copying.
void handover_clear_erabs(LteUeCtx *ue);
void handover_clear_qos_flows(LteUeCtx *ue);

/// Target: opens the forwarding tunnels of an admitted E-RAB: DL (when
/// @p dl) and, when @p ul and the E-RAB has a DL forwarding tunnel, UL.
/// @return 0, or -1 without a GTP-U socket or tunnel
int erab_open_fw_tunnels(UECommon *ue, Erab *e, int dl, int ul);

#ifdef __cplusplus
}
#endif
