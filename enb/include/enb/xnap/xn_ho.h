/// XnAP handover of the LTE UEs of the ng-eNB (TS 38.423 8.2): the
/// UE-associated XnAP messages of an Xn association.
///
/// Target side: Handover Request (the UE context in the target cell, its PDU
/// sessions and QoS flows admitted one by one, refused with Handover
/// Preparation Failure and the last cause when nothing is admitted), Handover
/// Cancel and SN Status Transfer. Source side: Handover Cancel and, once the
/// path is switched, UE Context Release towards the source.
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

/// XnapHostOps.ue_pdu (@p opaque the base station).
void enb_recv_xnap_ue_pdu(void *opaque, XNode *node, const Xnap_XnAP_PDU *pdu, uint16_t stream);
/// Handover Cancel of the UE's Xn handover: @p reason HO_CANCEL_RELOC_PREP
/// tXnRELOCprep-expiry (10), HO_CANCEL_RELOC_OVERALL tXnRELOCoverall-expiry
/// (9), else unspecified (52). "no Xn connection to send handover cancel\n"
/// without a set-up association.
void enb_send_xnap_handover_cancel(LteUeCtx *ue, int reason);
/// UE Context Release to the source of the UE's Xn handover.
void xnap_send_ue_context_release(LteUeCtx *ue);
/// The 16-bit security capability mask as XnAP carries it, and back.
uint16_t xnap_mask_to_xn(uint16_t mask);
uint16_t xnap_mask_from_xn(uint16_t mask);

#ifdef __cplusplus
}
#endif
