/// XnAP handover of the LTE UEs of the ng-eNB (TS 38.423 8.2): the
/// UE-associated XnAP messages of an Xn association.
///
/// Source side: Handover Request with the UE's context and PDU sessions,
/// the target's acknowledge (the command to the UE, SN Status Transfer and
/// the forwarding), its preparation failure, Handover Cancel and the
/// target's UE Context Release that ends the source context.
///
/// Target side: Handover Request (the UE context in the target cell, its PDU
/// sessions and QoS flows admitted one by one, refused with Handover
/// Preparation Failure and the last cause when nothing is admitted, else
/// answered by Handover Request Acknowledge), Handover Cancel, SN Status
/// Transfer, the removal of a context the UE never reaches, and, once the
/// AMF has switched the path, UE Context Release towards the source.
///
/// Security capability masks cross the Xn interface shifted by one bit
/// (XnAP names nea1-128 as its first bit): a mask is sent shifted right and
/// read shifted left, so two instances of this base station keep it.
///
/// Threading: main thread only.
#pragma once

#include "enb/lte_cell/ue.h"
#include "network/xnap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrUeCtx NrUeCtx;

/// XnapHostOps.ue_pdu (@p opaque the base station).
void enb_recv_xnap_ue_pdu(void *opaque, XNode *node, const Xnap_XnAP_PDU *pdu, uint16_t stream);
/// Handover Cancel of the UE's Xn handover: @p reason HO_CANCEL_RELOC_PREP
/// tXnRELOCprep-expiry (10), HO_CANCEL_RELOC_OVERALL tXnRELOCoverall-expiry
/// (9), else unspecified (52). "no Xn connection to send handover cancel\n"
/// without a set-up association.
void enb_send_xnap_handover_cancel(LteUeCtx *ue, int reason);
/// UE Context Release to the source of the UE's Xn handover.
void xnap_send_ue_context_release(LteUeCtx *ue);
/// Handover Request for the 5GC UE @p ue towards the served cell @p t of
/// the set-up Xn association @p x; the UE becomes an Xn handover source and
/// T_RELOC_PREP (xn_t_reloc_prep) runs. @return 0, or -1 when nothing was
/// sent (no AMF context, already linked, no identifier, or the context
/// cannot be described)
int enb_send_xnap_handover_request(XNode *x, LteUeCtx *ue, const XServedCell *t);
/// The same for an NR UE towards an NR cell (@p t of kind 1) of an
/// X_TYPE_XnAP association; T_RELOC_PREP runs on the UE's relocation timer.
int enb_send_xnap_handover_request_nr(XNode *x, NrUeCtx *ue, const XServedCell *t);
/// The Handover Request of the NR UE @p ue towards the NR cell @p t under the
/// source id @p source_id (owned by the caller), or null when the UE has no
/// AMF context or its context cannot be described.
Xnap_XnAP_PDU *xnap_build_handover_request_nr(NrUeCtx *ue, const XServedCell *t,
                                              uint32_t source_id);
/// Handover Cancel of an NR UE's Xn handover (reasons as above).
void enb_send_xnap_handover_cancel_nr(NrUeCtx *ue, int reason);
/// SN Status Transfer of the UE's RLC AM DRBs kept by the target (one item
/// per DRB). @return 1 sent, 0 nothing to send, -1 not built
int enb_send_xnap_sn_status_transfer(LteUeCtx *ue);
/// A prepared Xn target context whose T_RELOC_OVERALL ran out before the
/// UE arrived: counted as a target cancel and freed.
void enb_xnap_target_expired(LteUeCtx *ue);
/// The 16-bit security capability mask as XnAP carries it, and back.
uint16_t xnap_mask_to_xn(uint16_t mask);
uint16_t xnap_mask_from_xn(uint16_t mask);

#ifdef __cplusplus
}
#endif
