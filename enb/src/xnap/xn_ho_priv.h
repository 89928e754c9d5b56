// What the two halves of the Xn handover share: IE and procedure numbers,
// the log helper and small readers.
#pragma once

#include "common/asn1/ngap.h"
#include "common/asn1/xnap.h"
#include "common/asn1_utils.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/xnap/xn_ho.h"
#include "network/cn_select.h"
#include "network/xnap.h"

#include <stdarg.h>
#include <stdio.h>

namespace xn_ho
{

enum {
    IE_CAUSE = 7,
    IE_STATUS_LIST = 12,
    IE_GUAMI = 15,
    IE_MASKED_IMEISV = 22,
    IE_ADMITTED_LIST = 42,
    IE_NOT_ADMITTED_LIST = 43,
    IE_SOURCE_UE_ID = 73,
    IE_T2S = 77,
    IE_TARGET_CELL = 78,
    IE_TARGET_UE_ID = 79,
    IE_UE_CONTEXT_INFO = 83,
    IE_UE_HISTORY = 88,
    EXT_MAX_IP_RATE_DL = 114,
    EXT_UL_FORWARDING_PROPOSAL = 138,
    EXT_ENDPOINT_ADDRESS_AND_PORT = 139,
    EXT_MOBILITY_RESTRICTION = 155,
    PROC_HO_PREPARATION = 0,
    PROC_SN_STATUS_TRANSFER = 1,
    PROC_HO_CANCEL = 2,
    PROC_UE_CONTEXT_RELEASE = 6,
};

inline void xn_log(EnbCtx *enb, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
inline void
xn_log(EnbCtx *enb, int level, const char *format, ...)
{
    if (!enb || !enb->net)
        return;
    va_list ap;
    va_start(ap, format);
    char buf[256];
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    xnap_log(enb->net, level, "%s", buf);
}

template <typename T>
const T *
ie_of(const Xnap_XnAP_PDU *pdu, int id, const ASN1Type *t)
{
    return static_cast<const T *>(xnap_find_ie(xnap_pdu_ies(pdu), id, t));
}

/// An IE of a plain OCTET STRING type, or null.
inline const ASN1OctetString *
octets_of(const Xnap_XnAP_PDU *pdu, int id)
{
    const ApIeList *l = xnap_pdu_ies(pdu);
    for (uint64_t i = 0; l && i < l->count; i++)
        if (l->elems[i].id == (uint32_t)id)
            return l->elems[i].value.type &&
                                   asn1_type_kind(l->elems[i].value.type) == ASN1_OCTET_STRING
                           ? static_cast<const ASN1OctetString *>(l->elems[i].value.value)
                           : nullptr;
    return nullptr;
}

inline uint64_t
bigint(const ASN1BigInt *v)
{
    uint64_t r = 0;
    return asn1_bigint_get_u64(v, &r) == 0 ? r : 0;
}

inline int64_t
ue_id_of(const Xnap_XnAP_PDU *pdu, int id)
{
    const auto *p = ie_of<uint32_t>(pdu, id, asn1_type_xnap_NG_RANnodeUEXnAPID);
    return p ? (int64_t)*p : -1;
}

inline void
add_ue_id(ApIeList *ies, int id, uint32_t v)
{
    if (auto *p =
                static_cast<uint32_t *>(xnap_add_ie(ies, id, asn1_type_xnap_NG_RANnodeUEXnAPID, 0)))
        *p = v;
}

/// Grows an ASN.1 SEQUENCE OF by one zeroed element; null when out of memory.
template <typename L>
auto
push(L *l) -> decltype(l->elems)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                         l->count + 1, 1) < 0)
        return nullptr;
    return &l->elems[l->count++];
}

/// The LTE UE linked to @p x under the local id @p id, or null. LTE UEs
/// (ng-eNB cells) sit on X_TYPE_XnAP_NG_ENB associations only, NR UEs on
/// X_TYPE_XnAP ones.
inline LteUeCtx *
find_ue(XNode *x, int64_t id)
{
    if (id < 0 || !x->ue_map || x->type == X_TYPE_XnAP)
        return nullptr;
    XUeLink *l = x_node_find_ue(x, (uint32_t)id);
    return l ? container_of(l, LteUeCtx, x2) : nullptr;
}

/// The NR UE linked to the X_TYPE_XnAP association @p x under the local id
/// @p id, or null.
inline NrUeCtx *
find_nr_ue(XNode *x, int64_t id)
{
    if (id < 0 || !x->ue_map || x->type != X_TYPE_XnAP)
        return nullptr;
    XUeLink *l = x_node_find_ue(x, (uint32_t)id);
    return l ? container_of(l, NrUeCtx, x2) : nullptr;
}

/// The Xn link of an LTE or NR UE.
inline XUeLink *
ue_link(UECommon *c)
{
    return c->type == UE_TYPE_NR ? &nr_ue(c)->x2 : &lte_ue(c)->x2;
}

/// The AMF association of an LTE or NR UE, or null.
inline CnNode *
ue_amf(UECommon *c)
{
    return c->type == UE_TYPE_NR ? nr_ue(c)->amf_node : lte_ue(c)->cn_node;
}

/// A 16-bit security capability mask as received on Xn (0 when malformed).
inline uint16_t
mask_from(const ASN1BitString *b)
{
    return b->len == 16 ? xnap_mask_from_xn((uint16_t)get_bit_string(b)) : 0;
}

/* Target side shared by the LTE (xn_ho.cpp) and NR (xn_ho_target_nr.cpp)
   contexts. */

/// Handover Preparation Failure towards the source's @p source_id.
void send_preparation_failure(XNode *x, uint32_t source_id, int cause, uint16_t stream);
/// One PDUSessionResourcesToBeSetup-Item for the waiting target @p c (LTE
/// or NR): admitted (state set up, entered in the uplink-endpoint map) or
/// failed with its XnAP cause. @return 1 when admitted
int admit_session(UECommon *c, const Xnap_PDUSessionResourcesToBeSetup_Item *it);
/// Every item of @p l admitted in order. @return the admitted count; *cause
/// the cause of the last refused session (left as it is when none)
int admit_sessions(UECommon *c, const Xnap_PDUSessionResourcesToBeSetup_List *l, int *cause);
/// Handover Request Acknowledge of the waiting target @p c with the
/// handover command @p cmd. Refused flows are freed, the admitted ones
/// announced. @return 0 or -1
int send_request_acknowledge(XNode *x, UECommon *c, const uint8_t *cmd, int cmd_len);
/// The source's mobility restriction list of the request, when it carries
/// one that decodes (asn1_free_value), else null.
Ngap_MobilityRestrictionList *mobility_restriction_of(const Xnap_UEContextInfoHORequest *ctx);
/// The source's history items appended to the NGAP history of the target
/// context @p c (either kind; an NG-RAN cell decoded from its octets, one
/// that does not decode dropped; at most NG_UE_HISTORY_MAX in all).
void keep_history(UECommon *c, const Xnap_UEHistoryInformation *h);

/// What the common part of a Handover Request found, for the target of
/// either kind.
struct HoRequestIn {
    EnbCtx *enb;
    XNode *x;
    const Xnap_XnAP_PDU *pdu;
    uint16_t stream;
    uint32_t source_id;
    const Xnap_Target_CGI *tcgi;
    CnNode *amf;
    CnGuami guami;
    const Xnap_UEContextInfoHORequest *ctx;
    const Ngap_MobilityRestrictionList *mrl; ///< or null
};

/// The Handover Request of an NR UE towards an NR cell of this gNB, from
/// the target cell check on (xn_ho_target_nr.cpp).
void nr_handover_request(const HoRequestIn &in);

} // namespace xn_ho

/* Source side (xn_ho_source.cpp). */
void enb_recv_xnap_handover_request_acknowledge(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu);
void enb_recv_xnap_handover_preparation_failure(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu);
void enb_recv_xnap_ue_context_release(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu);
/* Target side (xn_ho.cpp). */
void enb_recv_xnap_sn_status_transfer(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu);
