/// XnAP handover (TS 38.423 8.2) of the LTE UEs of the ng-eNB (on
/// X_TYPE_XnAP_NG_ENB associations) and of the NR UEs of the gNB (on
/// X_TYPE_XnAP ones): the UE-associated XnAP messages of an Xn association.
///
/// Source side: Handover Request with the UE's context and PDU sessions,
/// the target's acknowledge (the command to the UE, SN Status Transfer and
/// the forwarding), its preparation failure, Handover Cancel and the
/// target's UE Context Release that ends the source context.
///
/// Target side: Handover Request (the LTE or NR UE context in the target
/// cell named by the request's E-UTRA CGI or NR-CGI, its PDU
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
/// UE Context Release to the source of the Xn handover of @p ue (an LTE or
/// an NR UE). "no Xn connection to send UE context release\n" without a
/// set-up association.
void xnap_send_ue_context_release(UECommon *ue);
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
/// The same for a prepared NR target context (its relocation timer).
void enb_xnap_target_expired_nr(NrUeCtx *ue);

/* ---- NR target services of the Xn Handover Request ---- */

typedef struct NrCell NrCell;
typedef struct Ngap_NPN_MobilityInformation Ngap_NPN_MobilityInformation;

/// The NR cell of this gNB whose 36-bit identity is @p cell_id when @p plmn
/// is the gNB PLMN, else null.
NrCell *enb_find_nr_cell_by_cgi(EnbCtx *enb, const uint8_t plmn[3], uint64_t cell_id);
/// Whether @p cell can take a UE arriving by handover: a stand-alone cell
/// (one that broadcasts SIB1).
int nr_cell_ready_for_ue(const NrCell *cell);
/// Admission of @p plmn in @p cell with the UE's NPN mobility information
/// @p npn (null: none). @return 1 with *entry the PLMN information entry;
/// 0 with the refusal causes: no PLMN entry, no-radio-resources-available-
/// in-target-cell (NGAP 13, XnAP 4); an NPN refusal, the NPN check's causes
int nr_cell_admit_plmn(const uint8_t plmn[3], const NrCell *cell, int *entry,
                       const Ngap_NPN_MobilityInformation *npn, int *ngap_cause, int *xnap_cause);
/// A new NR UE context in @p cell for an incoming handover (@p rnti -1: a
/// new C-RNTI), or null.
NrUeCtx *nr_ue_alloc(NrCell *cell, int rnti);
/// Whether the NR capabilities of @p ue (complete ones) cover its cell's
/// band; a UE whose capabilities are not known fits.
int nr_ue_caps_fit_cell(NrUeCtx *ue);
/// The 16-bit security capability mask as XnAP carries it, and back.
uint16_t xnap_mask_to_xn(uint16_t mask);
uint16_t xnap_mask_from_xn(uint16_t mask);

#ifdef __cplusplus
}
#endif
