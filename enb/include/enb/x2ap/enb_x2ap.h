/// The X2AP view of the base station: its identity and a description of its
/// LTE cells and NB-IoT anchor carriers with their E-UTRA neighbours, built
/// once the cells exist and installed in the network context before the
/// associations start; the settling of the UEs of a lost or reset X2
/// association; the GU group list rebuilt whenever the MMEs' served
/// GUMMEIs change.
#pragma once

#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "network/s1ap.h"
#include "network/x2ap.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Builds the host record of @p enb (kept in the base station), installs it
/// in the network context and hooks the GU group list to @p s1 (may be null).
void enb_x2ap_host_init(EnbCtx *enb, const EnbConfig *cfg, S1apHost *s1);
/// Frees a host record that enb_x2ap_host_init() made (after the network
/// has ended); null is accepted.
void enb_x2ap_host_free(X2apHost *host);

/// The base station's LTE cell with the 28-bit identity @p cell_id when
/// @p plmn is the base station's own PLMN, else null.
struct LteCell *enb_find_cell_by_ecgi(EnbCtx *enb, const uint8_t plmn[3], uint32_t cell_id);

/// UE Context Release to the source of the UE's X2 handover (the peer's id
/// as old, the local id as new) on the UE's stream; without a set-up
/// association "no X2 connection to send UE context release\n" is logged.
void x2ap_send_ue_context_release(LteUeCtx *ue);
/// Handover Cancel for the UE's X2 handover; @p reason HO_CANCEL_*: 1
/// trelocprep-expiry, 2 tx2relocoverall-expiry, other unspecified.
void enb_send_x2ap_handover_cancel(LteUeCtx *ue, int reason);
/// Handover Request towards @p target, a cell the association @p x serves
/// (EPC UEs only): K-eNB* for the target cell, the E-RABs, the RRC
/// context, the restriction list and the history; the UE becomes an X2
/// handover source and T_RELOC_PREP starts.
/// @return 0, or -1 when nothing was sent (no core-network context, already
///         linked to an association, no UE id left, or the message could not
///         be built; the UE's handover state is then cleared)
int enb_send_x2ap_handover_request(XNode *x, LteUeCtx *ue, const XServedCell *target);

/// The UE-associated X2AP PDUs of the handover, by procedure and message
/// kind; @p pdu is kept and freed by the caller. Main thread only.
void enb_x2ap_ue_pdu(EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu, uint16_t stream);
/// Source: the target's acknowledge (command to the UE, SN Status Transfer,
/// forwarding), its preparation failure, its UE Context Release.
void enb_recv_x2ap_handover_request_acknowledge(EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu,
                                                uint16_t stream);
void enb_recv_x2ap_handover_preparation_failure(EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu,
                                                uint16_t stream);
void enb_recv_x2ap_ue_context_release(EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu,
                                      uint16_t stream);
/// Target: the source's Handover Request (a UE context waits in the target
/// cell, answered by acknowledge or Handover Preparation Failure), its SN
/// Status Transfer and its Handover Cancel.
void enb_recv_x2ap_handover_request(EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu,
                                    uint16_t stream);
void enb_recv_x2ap_sn_status_transfer(EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu,
                                      uint16_t stream);
void enb_recv_x2ap_handover_cancel(EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu,
                                   uint16_t stream);
/// A prepared target context the UE did not reach within
/// `x2_t_reloc_overall`: it leaves the association and its release is
/// scheduled (called from the UE's handover timer).
void enb_x2ap_target_expired(LteUeCtx *ue);

/// Hooks the end of the path switch after an X2 handover: UE Context
/// Release to the source, then the UE leaves the association.
void enb_x2ap_path_switch_install(EnbCtx *enb);

/// The UE's X2 link is dropped (the UE context is going away).
void enb_x2ap_ue_end(LteUeCtx *ue);

#ifdef __cplusplus
}
#endif
