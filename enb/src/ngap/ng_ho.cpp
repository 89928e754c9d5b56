// NG handover of the LTE UEs of the ng-eNB through the AMF: Handover
// Required, Command, Preparation Failure and Cancel at the source; Handover
// Request, its acknowledge or Handover Failure, the Downlink RAN Status
// Transfer and Handover Notify at the target; the NGAP UE history.
#include "enb/ngap/ng_ho.h"

#include "ngap_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/s1ap.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_fallback.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_paging.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/ho_status_item.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/s1_ho.h"
#include "enb/s1ap/tunnel_cb.h"
#include "enb/x2ap/enb_x2ap.h"
#include "enb/xnap/xn_ho.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// Whether the UE's cell supports one of the AMF's allowed S-NSSAIs.
bool
allowed_slice_supported(UECommon *c, const Ngap_AllowedNSSAI *allowed)
{
    // One supported slice is enough, so the loop stops at the first match. An entry that cannot be
    // parsed is passed over instead of failing the list, and an empty list gives false, which the
    // handover request handlers answer with a failure for the slice.
    for (uint64_t i = 0; i < allowed->count; i++) {
        CnSnssai cs = {};
        LteSnssai ls = {};
        if (ngap_get_s_nssai(&cs, &allowed->elems[i].s_NSSAI) < 0)
            continue;
        // The AMF's slice is copied into the form the cell check takes. The sd value has a meaning
        // only together with its presence flag, so the two are carried over side by side.
        ls.sst = cs.sst;
        ls.sd_present = cs.has_sd;
        ls.sd = cs.sd;
        if (ue_cell_supports_s_nssai(c, &ls))
            return true;
    }
    return false;
}

// One unscoped enum holds several number spaces: IE ids, extension IE ids, procedure codes,
// handover types and cause values. The same number therefore occurs with different meanings; 10 is
// IE_AMF_UE_ID, PROC_HO_CANCEL and RN_TNGRELOCPREP_EXPIRY. The prefix tells which space a name
// belongs to, and a value must not be compared with one of another prefix.
enum {
    IE_ALLOWED_NSSAI = 0,
    IE_AMF_UE_ID = 10,
    IE_CAUSE = 15,
    IE_DIRECT_FWD = 22,
    IE_GUAMI = 28,
    IE_HO_TYPE = 29,
    IE_MOBILITY_RESTRICTION = 36,
    IE_FAILED_LIST_PS_REQ = 57,
    IE_RELEASED_LIST_PS_ACK = 68,
    IE_TO_BE_SWITCHED_LIST = 76,
    IE_SWITCHED_LIST = 77,
    IE_SOURCE_AMF_UE_ID = 100,
    IE_NAS_SEC_PARAMS = 39,
    IE_NEW_SEC_CTX_IND = 41,
    IE_ADMITTED_LIST = 53,
    IE_FAILED_LIST_HO_ACK = 56,
    IE_HO_LIST = 59,
    IE_HO_RQD_LIST = 61,
    IE_SETUP_LIST_HO_REQ = 73,
    IE_RELEASE_LIST_HO_CMD = 78,
    IE_STATUS_CONTAINER = 84,
    IE_RAN_UE_ID = 85,
    IE_SECURITY_CONTEXT = 93,
    IE_S2T = 101,
    IE_TARGET_ID = 105,
    IE_T2S = 106,
    IE_UE_AMBR = 110,
    IE_UE_SEC_CAPS = 119,
    IE_ULI = 121,
    EXT_UL_FORWARDING = 163,
    EXT_UL_FORWARDING_TNL = 164,
    EXT_QOS_FLOW_FAILED_TO_SETUP = 283,
    PROC_DL_RAN_STATUS = 7,
    PROC_HO_CANCEL = 10,
    PROC_HO_NOTIFY = 11,
    PROC_HO_PREPARATION = 12,
    PROC_HO_RESOURCE_ALLOCATION = 13,
    PROC_PATH_SWITCH = 25,
    PROC_UL_RAN_STATUS = 49,
    HO_TYPE_INTRA5GS = 0,
    HO_TYPE_FIVEGS_TO_EPS = 1,
    HO_TYPE_EPS_TO_5GS = 2,
    RN_HO_FAILURE_IN_TARGET = 7,
    RN_HO_TARGET_NOT_ALLOWED = 8,
    RN_TNGRELOCOVERALL_EXPIRY = 9,
    RN_TNGRELOCPREP_EXPIRY = 10,
    RN_UNKNOWN_TARGET_ID = 12,
    RN_NO_RADIO_RESOURCES_TARGET = 13,
    RN_HO_DESIRABLE = 16,
    RN_TIME_CRITICAL_HO = 17,
    PROT_UNSPECIFIED = 6,
};

template <typename L>
auto
push(L *l) -> decltype(l->elems)
{
    // The grow call gets the address of the array pointer and may replace the array, so a pointer
    // to an element must not be kept across a later push on the same list. The count goes up only
    // after the growth succeeded, so a failed push returns null and leaves the list as it was.
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                         l->count + 1, 1) < 0)
        return nullptr;
    return &l->elems[l->count++];
}

template <typename T>
const T *
ie_of(const Ngap_NGAP_PDU *pdu, int id, const ASN1Type *t)
{
    // The cast is unchecked: T has to be the C type that belongs to the ASN.1 type t, or the
    // caller reads the value through a wrong layout. Callers test for null, which is how an absent
    // IE shows. The result points into the PDU and lives no longer than it.
    return static_cast<const T *>(ngap_find_ie(ngap_pdu_ies(pdu), id, t));
}

// Encodes @p v into an octet string. @return 0 or -1
int
encode_into(ASN1OctetString *o, const ASN1Type *t, const void *v)
{
    // The encoder allocates the buffer and the octet string takes it over, so it is released
    // together with the message that holds the string. What the string pointed to before is not
    // freed here, so it has to be empty on entry. An encoding failure trips the assertion, which
    // is why the callers do not look at the result.
    uint8_t *buf = nullptr;
    const int64_t n = asn1_aper_encode(&buf, t, v);
    TVK_ASSERT(n >= 0);
    o->buf = buf;
    o->len = (uint64_t)n;
    return 0;
}

template <typename F>
void
for_each_session(UECommon *c, F f)
{
    // The successor is fetched before the callback runs, so the callback may free the session it
    // is given; the acknowledge and the path switch request do so. It must not free the next one.
    // A list head whose next pointer is still null is treated as an empty list.
    ListHead *l, *t;
    for (l = c->erab_list.next, t = l ? l->next : nullptr; l && l != &c->erab_list;
         l = t, t = l->next) {
        // The bearer list is shared by bearer kinds. The type is read through the Erab view first,
        // and just the entries of type CN_BEARER_AMF are then taken as PduSession, which relies on
        // both structures having link and type in the same place.
        if (container_of(l, Erab, link)->type != CN_BEARER_AMF)
            continue;
        f(container_of(l, PduSession, link));
    }
}

template <typename F>
void
for_each_session(LteUeCtx *ue, F f)
{
    for_each_session(&ue->c, f);
}

PdcpEntity *
drb_pdcp(Rb *rb)
{
    // Null covers both a flow without a DRB and a DRB without a PDCP entity, so the status
    // transfer code can pass a flow's drb or a lookup result straight in.
    return rb && rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
}

bool
drb_is_am(const Rb *rb)
{
    // Both directions of the status transfer filter on this: a DRB in another PDCP mode has no
    // COUNT values sent or applied. A null bearer gives false.
    return rb && rb->params.pdcp.mode == PDCP_MODE_DRB_RLC_AM;
}

bool
ng_preparing(const LteUeCtx *ue)
{
    // The timer is part of the condition. Once it has run out or been stopped, a late Handover
    // Command or Preparation Failure is turned away even if the state fields still describe a
    // preparation.
    return ue->ho_state == HO_SOURCE_ONGOING && ue->ho_type == HO_TYPE_NG &&
           ue->ho_phase == HO_PHASE_PREPARATION && lte_timer_is_active(&ue->ho_timer);
}

// One COUNT of a status item: 12- or 18-bit PDCP SN.
template <typename C12, typename C18>
void
set_count(uint32_t *choice, C12 *c12, C18 *c18, uint32_t count, int sn_bits)
{
    // The low bits of the COUNT are the PDCP SN and the rest is the HFN. With 12 bits, 0x12345
    // gives SN 0x345 and HFN 0x12; with 18 bits the same COUNT gives SN 0x12345 and HFN 0. The
    // choice has to match the member filled, since the receiver picks the split by it. read_count
    // is the inverse.
    if (sn_bits == 18) {
        *choice = 1;
        c18->pDCP_SN18 = count & 0x3FFFF;
        c18->hFN_PDCP_SN18 = count >> 18;
    } else {
        *choice = 0;
        c12->pDCP_SN12 = count & 0xFFF;
        c12->hFN_PDCP_SN12 = count >> 12;
    }
}

/* ---- Source: Uplink RAN Status Transfer ---- */

// The RLC AM DRBs of the flows kept through the handover, each once.
int
send_uplink_ran_status_transfer(LteUeCtx *ue)
{
    // The PDU is made at the first DRB that qualifies, so a UE without one sends nothing and the
    // result is 0. A message that was sent gives 1, a failed send gives -1.
    Ngap_RANStatusTransfer_TransparentContainer *cont = nullptr;
    uint32_t done = 0;
    Ngap_NGAP_PDU *pdu = nullptr;
    for_each_session(ue, [&](PduSession *s) {
        // A session the target did not take has no bearer there to continue, so its status is left
        // out. The marks come from the Handover Command, which must have been read before this
        // runs.
        if (s->ho_failed)
            return;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            // Identity 0 stands for a flow without a DRB. The range 1 to 32 keeps the shift inside
            // the 32-bit mask: DRB 3 uses bit 2, mask 0x4. Several flows can share a DRB, and the
            // mask keeps it from being listed twice.
            const int id = f->drb ? f->drb->identity : 0;
            if (f->ho_failed || !drb_is_am(f->drb) || id < 1 || id > 32 ||
                (done & (1u << (id - 1))))
                continue;
            PdcpEntity *pe = drb_pdcp(f->drb);
            if (!pe)
                continue;
            // The bit is set only after the tests on the flow, so a refused flow does not hide its
            // DRB: a later flow that was kept on the same DRB still brings it in.
            done |= 1u << (id - 1);
            if (!pdu) {
                pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, PROC_UL_RAN_STATUS,
                                   asn1_type_ngap_UplinkRANStatusTransfer, 1);
                if (!pdu)
                    return;
                ngap_add_ue_ids(ngap_pdu_ies(pdu), ue, 0);
                cont = static_cast<Ngap_RANStatusTransfer_TransparentContainer *>(
                        ngap_add_ie(ngap_pdu_ies(pdu), IE_STATUS_CONTAINER,
                                    asn1_type_ngap_RANStatusTransfer_TransparentContainer, 0));
                if (!cont)
                    return;
            }
            if (!cont)
                return;
            // Clearing the status first makes the bitmap pointer null, so the free at the end of
            // the round is right whether or not PDCP supplied a bitmap.
            PdcpSnStatus st;
            memset(&st, 0, sizeof(st));
            pdcp_get_status(pe, &st);
            Ngap_DRBsSubjectToStatusTransferItem *it = push(&cont->dRBsSubjectToStatusTransferList);
            if (it) {
                it->dRB_ID = id;
                // Uplink is what this node receives, so its COUNT is split by the receive SN
                // length. The downlink COUNT below uses the transmit length. The two are separate
                // fields, and the item can carry a 12-bit choice one way and an 18-bit choice the
                // other.
                set_count(&it->dRBStatusUL.choice, &it->dRBStatusUL.u.dRBStatusUL12.uL_COUNTValue,
                          &it->dRBStatusUL.u.dRBStatusUL18.uL_COUNTValue, st.ul_count,
                          st.rx_sn_bits);
                set_count(&it->dRBStatusDL.choice, &it->dRBStatusDL.u.dRBStatusDL12.dL_COUNTValue,
                          &it->dRBStatusDL.u.dRBStatusDL18.dL_COUNTValue, st.dl_count,
                          st.tx_sn_bits);
                if (st.bitmap && st.bitmap_len > 0) {
                    // The limits are half of the SN space, the size of the PDCP receive window:
                    // 4096 / 2 = 2048 for 12 bits and 262144 / 2 = 131072 for 18 bits. A longer
                    // bitmap is cut at the limit, so 3000 entries at 12 bits go out as 2048.
                    const bool l18 = st.rx_sn_bits == 18;
                    const int maxb = l18 ? 131072 : 2048;
                    const int n = st.bitmap_len < maxb ? st.bitmap_len : maxb;
                    ASN1BitString *b =
                            l18 ? &it->dRBStatusUL.u.dRBStatusUL18.receiveStatusOfUL_PDCP_SDUs
                                : &it->dRBStatusUL.u.dRBStatusUL12.receiveStatusOfUL_PDCP_SDUs;
                    // The presence flag follows the copy. If the copy fails, the item still goes
                    // out with both COUNT values and without a bitmap, instead of announcing a
                    // field that was not filled.
                    if (asn1_set_bit_string_bytes(b, st.bitmap, (uint64_t)n) == 0) {
                        if (l18)
                            it->dRBStatusUL.u.dRBStatusUL18.receiveStatusOfUL_PDCP_SDUs_present = 1;
                        else
                            it->dRBStatusUL.u.dRBStatusUL12.receiveStatusOfUL_PDCP_SDUs_present = 1;
                    }
                }
            }
            // The bitmap belongs to this function after pdcp_get_status. The ASN.1 string was
            // filled from it by a copy, so it is released here even when no list item could be
            // made.
            tvk_free(st.bitmap);
        }
    });
    if (!pdu)
        return 0;
    return ue_ngap_send(ue, pdu) == 0 ? 1 : -1;
}

/* ---- Target: Handover Request ---- */

// What a Handover Request holds while it is handled; a failure answers
// Handover Failure and frees what was made for it.
struct HoRequest {
    EnbCtx *enb;
    CnNode *node;
    uint16_t stream;
    // The error report is given a pointer to this member, so a HoRequest must stay where it is
    // while its report is in use; a copy would have a report that still points at the old object.
    uint64_t amf_id = 0;
    NgapErrorReport r;
    // A context is stored here as soon as it exists, so that fail() can take it down from whatever
    // step comes next. The destructor does not free it: after a successful request the context
    // goes on living in the cell.
    LteUeCtx *ue = nullptr;
    NrUeCtx *nr = nullptr; ///< the target context of an NR cell
    // The decoded container is owned by this object. Anything the UE context needs beyond the
    // request, such as the history, has to be duplicated before the object goes out of scope.
    Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer *cont = nullptr;
    LteRrc_HandoverPreparationInformation *hpi = nullptr;
    // The LTE and the NR command come from different allocators, tvk_free for this one and
    // asn1_free for the next. They are separate members so that the destructor can release each
    // the right way.
    uint8_t *cmd = nullptr;
    uint8_t *nr_cmd = nullptr; ///< the NR command (ASN.1 allocator)

    UECommon *common() const
    {
        // The NR context goes first when both could be asked for; in practice a request fills one
        // of the two. Null means that no context has been made yet.
        return nr ? &nr->c : ue ? &ue->c : nullptr;
    }

    ~HoRequest()
    {
        // This runs on success and on failure alike and releases just the decoded messages and the
        // command buffers. UE contexts are left alone here; fail() removes them.
        if (cont)
            asn1_free_value(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                            cont);
        if (hpi)
            asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
        tvk_free(cmd);
        asn1_free(nr_cmd);
    }
    void fail(int group, int value, const char *why)
    {
        // A negative group keeps the cause already in the report. The callers use fail(-1, ...)
        // right after ngap_report_missing, and a cause passed there would replace the one it
        // recorded.
        if (group >= 0) {
            r.cause_group = (uint32_t)group;
            r.cause_value = (uint32_t)value;
        }
        // The context is gone once this returns, so callers must leave at once and not touch their
        // own UE pointer. The log line comes first because it needs the context.
        if (ue) {
            ue_ng_log(ue, LOG_LEVEL_WARN, "handover request refused: %s\n", why);
            ue_free(ue);
            ue = nullptr;
        }
        // For an NR UE the handover state is cleared while the context still exists, and only then
        // is the context freed.
        if (nr) {
            ue_ng_log(&nr->c, LOG_LEVEL_WARN, "handover request refused: %s\n", why);
            nr_ue_clear_ho_state(nr);
            nr_ue_free(nr);
            nr = nullptr;
        }
        // The answer is built after the clean-up and needs nothing from the UE: the AMF id, the
        // node and the stream are kept in this object. If no PDU can be made, the context is
        // released all the same.
        Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, PROC_HO_RESOURCE_ALLOCATION,
                                          asn1_type_ngap_HandoverFailure, 0);
        if (!pdu)
            return;
        ApIeList *ies = ngap_pdu_ies(pdu);
        ngap_add_amf_ue_ngap_id(ies, amf_id, 1);
        if (auto *c = static_cast<Ngap_Cause *>(
                    ngap_add_ie(ies, IE_CAUSE, asn1_type_ngap_Cause, 1))) {
            // The value is written through the radioNetwork member whatever the group is, for
            // example also for NGAP_CAUSE_PROTOCOL. That relies on the union's cause members
            // sharing their storage and form; the choice tells the receiver how to read it.
            c->choice = r.cause_group;
            c->u.radioNetwork = r.cause_value;
        }
        // Diagnostics are added only when the report names an IE, as it does for a UE-AMBR of
        // zero. A plain radio-network refusal carries the cause alone.
        if (r.diag_present && r.ie_present) {
            ApCritDiag d = {};
            d.ie_count = 1;
            d.ies[0].criticality = (uint32_t)r.ie_criticality;
            d.ies[0].id = (uint32_t)r.ie_id;
            d.ies[0].type_of_error = (uint32_t)r.ie_type_of_error;
            ngap_add_criticality_diagnostics(ies, &d);
        }
        ngap_send_free(node, pdu, ngap_answer_stream(node, stream));
    }
};

// The LTE cell of this base station named by an E-UTRA CGI, on the 5G core.
LteCell *
target_cell(EnbCtx *enb, const Ngap_NGRAN_CGI *cgi)
{
    // Choice 1 is the E-UTRA form of the CGI and choice 0 the NR form, which target_nr_cell
    // handles.
    if (cgi->choice != 1)
        return nullptr;
    uint8_t plmn[3];
    uint32_t cell_id = 0;
    ngap_get_eutra_cgi(plmn, &cell_id, &cgi->u.eUTRA_CGI);
    LteCell *c = enb_find_cell_by_ecgi(enb, plmn, cell_id);
    // A cell without a PLMN on the 5G core counts as unknown here, even though its identity
    // matches, because the UE would have no AMF connection there.
    return c && c->cell_common.plmn_5gc_count > 0 ? c : nullptr;
}

// The 5GC PLMN entry of @p cell serving @p plmn, or null.
const PlmnInfo *
cell_plmn_entry(const CellCommon *cell, const uint8_t plmn[3])
{
    // PLMNs are compared in their packed three-byte form. The first entry that holds the PLMN
    // wins, and the pointer returned leads into the cell's own table, so it must not be freed.
    for (int e = 0; e < cell->plmn_5gc_count; e++)
        for (int p = 0; p < cell->plmn_5gc[e].id_count; p++)
            if (!memcmp(cell->plmn_5gc[e].ids[p].plmn, plmn, 3))
                return &cell->plmn_5gc[e];
    return nullptr;
}

GtpuInstance *
ue_gtp(UECommon *c)
{
    // Null when the base station has no network instance yet. Callers test for it before they
    // create a tunnel.
    return c->enb && c->enb->net ? c->enb->net->gtp : nullptr;
}

GtpuInstance *
ue_gtp(LteUeCtx *ue)
{
    return ue_gtp(&ue->c);
}

// One session of the request: set up, or failed with its cause.
void
admit_session(HoRequest &q, const Ngap_PDUSessionResourceSetupItemHOReq *it, int *last_cause)
{
    UECommon *uc = q.common();
    // The flow admission reads the UE head only, which both kinds begin with.
    LteUeCtx *ue = reinterpret_cast<LteUeCtx *>(uc);
    // A session id listed twice is admitted once: the second item finds the session of the first
    // and is passed over, so the first item's parameters stand.
    if (enb_pdu_session_find(uc, (int)it->pDUSessionID))
        return;
    PduSession *s = enb_pdu_session_alloc(uc, (int)it->pDUSessionID);
    if (!s)
        return;
    // The session starts out as failed with an unspecified cause, so each early return below
    // leaves it in the right state. It stays in the UE's list on purpose, since the acknowledge
    // reports the failed sessions from there and then frees them.
    s->state = PDU_SESSION_STATE_FAILED;
    s->failure_cause = NGAP_RN_UNSPECIFIED;
    CnSnssai cs = {};
    if (ngap_get_s_nssai(&cs, &it->s_NSSAI) == 0) {
        s->snssai.sst = cs.sst;
        s->snssai.sd_present = cs.has_sd;
        s->snssai.sd = cs.sd;
    }
    // A slice the cell does not serve costs only this session. The handover goes on with the
    // others, and the cause is remembered in case none of them is admitted.
    if (!ue_cell_supports_s_nssai(uc, &s->snssai)) {
        ue_ng_log(uc, LOG_LEVEL_WARN, "unsupported S-NSSAI, reject PDU session %d\n", s->id);
        s->failure_cause = NGAP_RN_SLICE_NOT_SUPPORTED;
        *last_cause = s->failure_cause;
        return;
    }
    void *v = nullptr;
    // The transfer travels as an octet string with an encoding of its own, so a broken one can be
    // refused without losing the rest of the request. An error may leave a partly decoded value,
    // which is freed too.
    if (asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceSetupRequestTransfer,
                         it->handoverRequestTransfer.buf, it->handoverRequestTransfer.len,
                         nullptr) < 0 ||
        !v) {
        if (v)
            asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, v);
        ue_ng_log(uc, LOG_LEVEL_ERROR,
                  "PDUSessionResourceSetupRequestTransfer: ASN1 decode error\n");
        *last_cause = s->failure_cause;
        return;
    }
    // The sub-report is needed by the call and is not used afterwards. What counts is the session
    // state and the failure cause that the session holds when the call returns.
    NgapErrorReport sub;
    memset(&sub, 0, sizeof(sub));
    if (ngap_setup_pdu_session_qos_flows(
                static_cast<Ngap_PDUSessionResourceSetupRequestTransfer *>(v), s, q.node, ue, 0, 1,
                &sub) == 0)
        s->state = PDU_SESSION_STATE_SETUP;
    else
        *last_cause = s->failure_cause;
    asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, v);
}

int
build_ack_transfer(ASN1OctetString *out, UECommon *c, PduSession *s)
{
    // The session's downlink tunnel is created only if there is none yet, because the address in
    // this transfer is where the core network will send the UE's data once the UE has arrived. The
    // function also changes the session: it consumes one-time flags and frees the refused flows.
    GtpuInstance *gtp = ue_gtp(c);
    if (!s->dl_tunnel && gtp)
        s->dl_tunnel = gtp_u_tunnel_new(gtp, s, lte_enb_send_nr, pdu_session_dl_end_marker,
                                        s->payload_kind, 0, 0);
    Ngap_HandoverRequestAcknowledgeTransfer t;
    memset(&t, 0, sizeof(t));
    t.dL_NGU_UP_TNLInformation.choice = 0;
    ngap_set_gtp_endpoint(&t.dL_NGU_UP_TNLInformation.u.gTPTunnel.transportLayerAddress,
                          &t.dL_NGU_UP_TNLInformation.u.gTPTunnel.gTP_TEID, &c->enb->gtp_addr,
                          s->dl_tunnel ? s->dl_tunnel->teid : 0);
    // A forwarding tunnel exists only if the source proposed forwarding for at least one admitted
    // flow. Without it the field stays absent and the source learns that nothing can be forwarded.
    if (s->dl_fw_tunnel) {
        t.dLForwardingUP_TNLInformation_present = 1;
        t.dLForwardingUP_TNLInformation.choice = 0;
        ngap_set_gtp_endpoint(&t.dLForwardingUP_TNLInformation.u.gTPTunnel.transportLayerAddress,
                              &t.dLForwardingUP_TNLInformation.u.gTPTunnel.gTP_TEID,
                              &c->enb->gtp_addr, s->dl_fw_tunnel->teid);
    }
    // The result is reported once and the flag is then cleared, so a later message does not repeat
    // it. In both fields 0 says that the protection is applied and 1 that it is not.
    if (s->report_sec_result) {
        t.securityResult_present = 1;
        t.securityResult.integrityProtectionResult = s->integrity_applied ? 0 : 1;
        t.securityResult.confidentialityProtectionResult = s->ciphering_applied ? 0 : 1;
        s->report_sec_result = 0;
    }
    QosFlow *f, *ft;
    // The safe form of the walk is needed because a flow that was not admitted is freed inside the
    // loop.
    list_for_each_entry_safe(f, ft, &s->flow_list, link)
    {
        if (f->state == QOS_FLOW_STATE_ADMITTED) {
            Ngap_QosFlowItemWithDataForwarding *it = push(&t.qosFlowSetupResponseList);
            if (it) {
                it->qosFlowIdentifier = f->qfi;
                // Acceptance is stated per flow and needs both the session's tunnel and this
                // flow's own mark. In a session with two admitted flows of which one was proposed,
                // just that one is answered as accepted.
                if (s->dl_fw_tunnel && f->fw_dl) {
                    it->dataForwardingAccepted_present = 1;
                    it->dataForwardingAccepted = 0;
                }
            }
            // On the target this mark only carries the proposal from the request to this answer,
            // so it is cleared once it has been used.
            f->fw_dl = 0;
            continue;
        }
        t.qosFlowFailedToSetupList_present = 1;
        if (Ngap_QosFlowWithCauseItem *it = push(&t.qosFlowFailedToSetupList)) {
            it->qosFlowIdentifier = f->qfi;
            it->cause.choice = NGAP_CAUSE_RADIO_NETWORK;
            it->cause.u.radioNetwork = (uint32_t)f->failure_cause;
        }
        // The flow is freed after its id and cause were copied into the list. From here on the
        // session holds the admitted flows alone.
        enb_qos_flow_free(s, f);
    }
    encode_into(out, asn1_type_ngap_HandoverRequestAcknowledgeTransfer, &t);
    asn1_free_contents(asn1_type_ngap_HandoverRequestAcknowledgeTransfer, &t);
    return 0;
}

int
send_request_acknowledge(HoRequest &q, int cmd_len)
{
    // Besides building the message this settles the sessions: an admitted one moves from SETUP to
    // NEW, and any other is listed with its cause and freed. It can therefore run just once per
    // request, after the forwarding tunnels are made.
    UECommon *ue = q.common();
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, PROC_HO_RESOURCE_ALLOCATION,
                                      asn1_type_ngap_HandoverRequestAcknowledge, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, ue, 1);
    Ngap_PDUSessionResourceAdmittedList *adm = nullptr;
    Ngap_PDUSessionResourceFailedToSetupListHOAck *failed = nullptr;
    for_each_session(ue, [&](PduSession *s) {
        if (s->state == PDU_SESSION_STATE_SETUP) {
            // The list IE is added at the first admitted session, so the message does not carry an
            // empty list. The list for the failed ones below is made in the same way.
            if (!adm)
                adm = static_cast<Ngap_PDUSessionResourceAdmittedList *>(ngap_add_ie(
                        ies, IE_ADMITTED_LIST, asn1_type_ngap_PDUSessionResourceAdmittedList, 1));
            Ngap_PDUSessionResourceAdmittedItem *it = adm ? push(adm) : nullptr;
            if (it) {
                it->pDUSessionID = s->id;
                build_ack_transfer(&it->handoverRequestAcknowledgeTransfer, ue, s);
            }
            s->state = PDU_SESSION_STATE_NEW;
            return;
        }
        if (!failed)
            failed = static_cast<Ngap_PDUSessionResourceFailedToSetupListHOAck *>(
                    ngap_add_ie(ies, IE_FAILED_LIST_HO_ACK,
                                asn1_type_ngap_PDUSessionResourceFailedToSetupListHOAck, 1));
        if (Ngap_PDUSessionResourceFailedToSetupItemHOAck *it = failed ? push(failed) : nullptr) {
            it->pDUSessionID = s->id;
            Ngap_HandoverResourceAllocationUnsuccessfulTransfer t;
            memset(&t, 0, sizeof(t));
            t.cause.choice = NGAP_CAUSE_RADIO_NETWORK;
            t.cause.u.radioNetwork = (uint32_t)s->failure_cause;
            encode_into(&it->handoverResourceAllocationUnsuccessfulTransfer,
                        asn1_type_ngap_HandoverResourceAllocationUnsuccessfulTransfer, &t);
        }
        // The session is freed even if it could not be put into the list. Doing so during the walk
        // is allowed because for_each_session has already fetched the next entry.
        enb_pdu_session_free(s, 1);
    });
    Ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer t2s;
    memset(&t2s, 0, sizeof(t2s));
    // The container only borrows the command buffer. It is encoded into the IE below and not freed
    // here, since the HoRequest destructor releases the command; freeing the container's contents
    // as well would free it twice.
    t2s.rRCContainer.buf = q.nr ? q.nr_cmd : q.cmd;
    t2s.rRCContainer.len = (uint64_t)cmd_len;
    auto *o = static_cast<ASN1OctetString *>(
            ngap_add_ie(ies, IE_T2S, asn1_type_ngap_TargetToSource_TransparentContainer, 0));
    if (o)
        encode_into(o, asn1_type_ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer, &t2s);
    return ue_ngap_send(ue, pdu);
}

// The NR cell of this gNB named by an NR CGI, or null.
NrCell *
target_nr_cell(EnbCtx *enb, const Ngap_NGRAN_CGI *cgi)
{
    // Null for the E-UTRA form too, so the request handler can try this lookup first and go on to
    // the LTE cells when it finds nothing.
    if (cgi->choice != 0)
        return nullptr;
    uint8_t plmn[3];
    uint64_t id = 0;
    ngap_get_nr_cgi(plmn, &id, &cgi->u.nR_CGI);
    return enb_find_nr_cell_by_cgi(enb, plmn, id);
}

// The Handover Request of a UE coming to an NR cell: the target context
// waits there with the sessions it admits, and the NR handover command
// goes back in the acknowledge.
void
nr_handover_request(HoRequest &q, const Ngap_NGAP_PDU *pdu, NrCell *cell, const NgGuami &guami,
                    uint64_t dl, uint64_t ul, const Ngap_UESecurityCapabilities *sec,
                    const Ngap_SecurityContext *sc,
                    const Ngap_PDUSessionResourceSetupListHOReq *list,
                    const Ngap_AllowedNSSAI *allowed)
{
    EnbCtx *enb = q.enb;
    CellCommon *cc = &cell->cell_common;
    // These checks need no UE context, so they come before one is allocated and a refusal has
    // nothing to undo.
    if (cell_check_ue_capacity(cc) || !nr_cell_ready_for_ue(cell)) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, RN_NO_RADIO_RESOURCES_TARGET, "cell");
        return;
    }
    // The PLMN, within the non-public networks the AMF allows the UE.
    const auto *mrl = ie_of<Ngap_MobilityRestrictionList>(pdu, IE_MOBILITY_RESTRICTION,
                                                          asn1_type_ngap_MobilityRestrictionList);
    // The admission reports its cause in two numberings, NGAP and Xn. Here just the NGAP one is
    // used. On success the entry is the index of the PLMN in the cell's list and supplies the UE's
    // PLMN index and tracking area further down.
    int entry = -1, ng_cause = RN_NO_RADIO_RESOURCES_TARGET, xn_cause = 0;
    if (!nr_cell_admit_plmn(guami.plmn, cell, &entry, ngap_npn_mobility_of(mrl), &ng_cause,
                            &xn_cause)) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, ng_cause, "PLMN");
        return;
    }
    NrUeCtx *ue = nr_ue_alloc(cell, -1);
    if (!ue) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, RN_NO_RADIO_RESOURCES_TARGET, "no UE context");
        return;
    }
    // From this line on the request holds the context, and a fail() at any later step takes it
    // down again. An error path added below must use fail() and return.
    q.nr = ue;
    UECommon *c = &ue->c;
    // Step 4: the new UE, on the AMF's association.
    nr_ue_set_ho_target(ue, HO_TYPE_NG, 0);
    c->cn_5gc = 1;
    ue->amf_node = q.node;
    // The stream choice works on the node's own count and next-stream counter, passed by address,
    // so that UEs on the same association share one counter.
    UeSctpStream sst = {&q.node->out_streams, &q.node->next_stream};
    c->cn_stream = enb_ue_next_sctp_stream(&sst);
    ue->amf_ue_id = q.amf_id;
    ue->amf_ue_id_known = 1;
    ue->ng_context = 1;
    ue->guami = guami;
    // The UE takes the PLMN of the GUAMI, the same one the admission was checked with. The index
    // and the tracking area below belong to the cell entry found for that PLMN.
    memcpy(ue->plmn, guami.plmn, 3);
    ue->plmn_idx = (uint8_t)entry;
    ue->tac = (uint32_t)cell->plmn_list[entry].tac;
    enb_set_ue_state(c, UE_STATE_STOPPED);
    ue->ambr_dl = dl;
    ue->ambr_ul = ul;
    // A mask that does not have exactly 16 bits is read as 0, which means that no optional
    // algorithm is supported.
    auto bits16 = [](const ASN1BitString *b) -> uint16_t {
        return b->len == 16 ? (uint16_t)get_bit_string(b) : 0;
    };
    ue->ue_sec_cap_enc = bits16(&sec->nRencryptionAlgorithms);
    ue->ue_sec_cap_int = bits16(&sec->nRintegrityProtectionAlgorithms);
    ue->eutra_sec_cap_enc = bits16(&sec->eUTRAencryptionAlgorithms);
    ue->eutra_sec_cap_int = bits16(&sec->eUTRAintegrityProtectionAlgorithms);
    ue->sec_caps_present = 1;
    ue->security_active = 1;
    // The slice check comes after the allocation because it finds the cell through the UE context.
    const bool slice_ok = allowed_slice_supported(c, allowed);
    if (!slice_ok) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, NGAP_RN_SLICE_NOT_SUPPORTED, "allowed S-NSSAI");
        return;
    }
    // Step 7: the UE's radio configuration and key.
    NrRrc_RRCReconfiguration *reconf = nullptr;
    NrRrc_CellGroupConfig *mcg = nullptr, *scg = nullptr;
    NrRrc_RadioBearerConfig *rb_sn = nullptr;
    // The decoder hands the source's configuration back in four separate pieces, which the command
    // builder needs later. They stay allocated over the admission of the sessions, so the exits
    // after this one have to call free_decoded.
    const int rd = enb_decode_handover_preparation_information_nr(
            ue, q.cont->rRCContainer.buf, (int)q.cont->rRCContainer.len, &reconf, &mcg, &rb_sn,
            &scg, sc->nextHopNH.buf, (int)sc->nextHopChainingCount);
    auto free_decoded = [&] { nr_ho_free_source_config(&reconf, &mcg, &rb_sn, &scg); };
    if (rd < 0) {
        // The result -2 is reported as unsupported ciphering or integrity algorithms; other
        // negative results become an unspecified cause.
        q.fail(NGAP_CAUSE_RADIO_NETWORK,
               rd == -2 ? NGAP_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED : NGAP_RN_UNSPECIFIED,
               "HandoverPreparationInformation");
        return;
    }
    // The capability check goes first, so no periodic CSI resource is taken for a UE that does not
    // fit the cell.
    if (!nr_ue_caps_fit_cell(ue) || nr_ue_allocate_periodic_csi(ue) < 0) {
        free_decoded();
        q.fail(NGAP_CAUSE_RADIO_NETWORK, RN_NO_RADIO_RESOURCES_TARGET, "radio resources");
        return;
    }
    // The source's history and the AMF's restrictions, for the next
    // handover.
    if (q.cont->uEHistoryInformation.count > 0)
        ue->ng_ue_history =
                asn1_dup_value(asn1_type_ngap_UEHistoryInformation, &q.cont->uEHistoryInformation);
    if (mrl)
        ue_set_ngap_mobility_restriction(c, mrl);
    // A limit of zero or less leaves the timer off. The deadline is given as a point on the timer
    // wheel, the current tick plus the limit.
    ue->inactivity_timer = cell->inactivity_timer;
    if (ue->inactivity_timer > 0)
        lte_timer_start(&c->inactivity_timer, enb->wheel.tick + ue->inactivity_timer);
    // Step 8: the PDU sessions.
    int last_cause = RN_NO_RADIO_RESOURCES_TARGET, admitted = 0;
    // The session is looked up again after each item because admit_session returns nothing. An id
    // that occurs twice is counted twice, which does not matter: the count is only tested for
    // zero.
    for (uint64_t i = 0; i < list->count; i++) {
        admit_session(q, &list->elems[i], &last_cause);
        if (PduSession *s = enb_pdu_session_find(c, (int)list->elems[i].pDUSessionID))
            admitted += s->state == PDU_SESSION_STATE_SETUP;
    }
    // One admitted session is enough to go on. With none, the request fails with the cause of the
    // last session that was refused, or with the missing radio resources preset above if no
    // session gave one.
    if (!admitted) {
        free_decoded();
        q.fail(NGAP_CAUSE_RADIO_NETWORK, last_cause, "no PDU session admitted");
        return;
    }
    // Step 10: the command (data forwarding is not offered to NR sources).
    const auto *ind =
            ie_of<uint32_t>(pdu, IE_NEW_SEC_CTX_IND, asn1_type_ngap_NewSecurityContextInd);
    // The new security context indicator counts by its presence; the value in it is not read.
    const int cmd_len = build_handover_command_nr(ue, &q.nr_cmd, reconf, mcg, rb_sn, scg,
                                                  ind ? 1 : 0, nullptr, 0);
    free_decoded();
    if (cmd_len < 0) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, NGAP_RN_UNSPECIFIED, "handover command");
        return;
    }
    // Step 11: the answer; nothing leaves the bearers before the UE is there.
    if (send_request_acknowledge(q, cmd_len) < 0) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, NGAP_RN_UNSPECIFIED, "acknowledge");
        return;
    }
    // This follows the answer, which freed the refused sessions, so the limits and the bearers are
    // set for the sessions that are really kept. The bearers come up suspended.
    nr_ue_update_ambr(ue, dl, ul);
    rbs_reestablish(&c->rbs, true, RB_STATE_SUSPENDED, 0);
    q.nr = nullptr; // kept
}

void
enb_recv_ngap_handover_request(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    // The steps fill this object one after the other and leave through q.fail, which sends
    // Handover Failure and removes a context already made. The destructor releases the decoded
    // parts on whichever way out is taken.
    HoRequest q;
    q.enb = enb;
    q.node = node;
    q.stream = stream;
    ngap_report_init(&q.r, PROC_HO_RESOURCE_ALLOCATION, 0, 0);
    const auto *amf = ie_of<ASN1BigInt>(pdu, IE_AMF_UE_ID, asn1_type_ngap_AMF_UE_NGAP_ID);
    // A Handover Failure has to name the UE by its AMF id. Without a readable one no such answer
    // can be formed, so the AMF gets an Error Indication instead.
    if (!amf || asn1_bigint_get_u64(amf, &q.amf_id) < 0) {
        ngap_report_missing(&q.r, IE_AMF_UE_ID);
        enb_send_ngap_error_indication(node, stream, &q.r);
        return;
    }
    q.r.amf_ue_id = &q.amf_id;
    // Step 1: the handover type.
    const auto *ht = ie_of<uint32_t>(pdu, IE_HO_TYPE, asn1_type_ngap_HandoverType);
    if (!ht) {
        ngap_report_missing(&q.r, IE_HO_TYPE);
        // The cause is taken from the report that the line above has filled, hence the negative
        // group.
        q.fail(-1, 0, "no handover type");
        return;
    }
    if (*ht != HO_TYPE_INTRA5GS) {
        // eps-to-5gs reaches gNB cells only.
        q.fail(NGAP_CAUSE_RADIO_NETWORK, RN_HO_TARGET_NOT_ALLOWED, "handover type");
        return;
    }
    // Step 2: the mandatory IEs.
    const auto *ambr = ie_of<Ngap_UEAggregateMaximumBitRate>(
            pdu, IE_UE_AMBR, asn1_type_ngap_UEAggregateMaximumBitRate);
    const auto *sec = ie_of<Ngap_UESecurityCapabilities>(pdu, IE_UE_SEC_CAPS,
                                                         asn1_type_ngap_UESecurityCapabilities);
    const auto *sc =
            ie_of<Ngap_SecurityContext>(pdu, IE_SECURITY_CONTEXT, asn1_type_ngap_SecurityContext);
    const auto *list = ie_of<Ngap_PDUSessionResourceSetupListHOReq>(
            pdu, IE_SETUP_LIST_HO_REQ, asn1_type_ngap_PDUSessionResourceSetupListHOReq);
    const auto *s2t =
            ie_of<ASN1OctetString>(pdu, IE_S2T, asn1_type_ngap_SourceToTarget_TransparentContainer);
    const auto *guami_ie = ie_of<Ngap_GUAMI>(pdu, IE_GUAMI, asn1_type_ngap_GUAMI);
    const auto *allowed =
            ie_of<Ngap_AllowedNSSAI>(pdu, IE_ALLOWED_NSSAI, asn1_type_ngap_AllowedNSSAI);
    NgGuami guami = {};
    // The chain names the first problem in this order and stops there. The next hop has to be 256
    // bits long, since it is used as a 32-byte key later. The GUAMI is parsed inside the chain, so
    // guami is valid only when the result is -1.
    const int missing = !ambr                                               ? IE_UE_AMBR
                        : !sec                                              ? IE_UE_SEC_CAPS
                        : !sc || sc->nextHopNH.len != 256                   ? IE_SECURITY_CONTEXT
                        : !list || !list->count                             ? IE_SETUP_LIST_HO_REQ
                        : !s2t                                              ? IE_S2T
                        : !guami_ie || ngap_get_guami(&guami, guami_ie) < 0 ? IE_GUAMI
                        : !allowed                                          ? IE_ALLOWED_NSSAI
                                                                            : -1;
    if (missing >= 0) {
        ngap_report_missing(&q.r, missing);
        q.fail(-1, 0, "mandatory IE missing");
        return;
    }
    uint64_t dl = 0, ul = 0;
    ngap_get_ue_ambr(ambr, &dl, &ul);
    // Only a limit of zero in both directions is refused. A request with downlink 0 and a positive
    // uplink goes on.
    if (!dl && !ul) {
        // The IE is present but its content makes no sense, so the diagnostics are filled by hand
        // instead of through ngap_report_missing. ie_present is what makes fail() send them.
        q.r.ie_present = 1;
        q.r.ie_criticality = 1;
        q.r.ie_id = IE_UE_AMBR;
        q.r.ie_type_of_error = 0;
        q.fail(NGAP_CAUSE_PROTOCOL, NGAP_PROT_SEMANTIC_ERROR, "UE-AMBR 0");
        return;
    }
    void *v = nullptr;
    if (asn1_aper_decode(&v, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                         s2t->buf, s2t->len, nullptr) < 0 ||
        !v) {
        if (v)
            asn1_free_value(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                            v);
        ng_log(node, LOG_LEVEL_ERROR,
               "SourceNGRANNode-ToTargetNGRANNode-TransparentContainer: ASN.1 decode error\n");
        q.fail(NGAP_CAUSE_RADIO_NETWORK, NGAP_RN_UNSPECIFIED, "container");
        return;
    }
    // From here the request object owns the decoded container and frees it on return, so pointers
    // into it must not be stored in the UE.
    q.cont = static_cast<Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer *>(v);
    // Step 3: the target cell; an NR cell takes an NR UE context.
    if (NrCell *nc = target_nr_cell(enb, &q.cont->targetCell_ID)) {
        nr_handover_request(q, pdu, nc, guami, dl, ul, sec, sc, list, allowed);
        return;
    }
    LteCell *cell = target_cell(enb, &q.cont->targetCell_ID);
    if (!cell) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, RN_UNKNOWN_TARGET_ID, "unknown target cell");
        return;
    }
    CellCommon *cc = &cell->cell_common;
    const PlmnInfo *entry = cell_plmn_entry(cc, guami.plmn);
    // The GUAMI's PLMN has to be one the cell serves on the 5G core; entry also supplies the
    // tracking area below. A cell with a downlink EARFCN of zero takes no UE either.
    if (cell_check_ue_capacity(cc) || !cc->dl_earfcn || !entry) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, RN_NO_RADIO_RESOURCES_TARGET, "cell");
        return;
    }
    LteUeCtx *ue = ue_alloc(cell, -1);
    if (!ue) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, RN_NO_RADIO_RESOURCES_TARGET, "no UE context");
        return;
    }
    // Storing the context here makes every later q.fail free it.
    q.ue = ue;
    // Step 4: the new UE.
    ue->ho_type = HO_TYPE_NG;
    // The waiting state together with the NG type is what the Downlink RAN Status Transfer checks
    // before it touches the bearers, so both must be set before the AMF gets the acknowledge.
    ue->ho_state = HO_TARGET_WAITING;
    ue->ho_inter_system = 0;
    // With a forced full configuration the UE sets its bearers up anew, and the PDCP status of the
    // source is then ignored when it arrives.
    ue->ho_full_config = cell->ueo.ho_force_full_config;
    ue->ho_pdcp_flags = 0;
    ue->c.cn_5gc = 1;
    ue->cn_node = node;
    UeSctpStream sst = {&node->out_streams, &node->next_stream};
    ue->c.cn_stream = enb_ue_next_sctp_stream(&sst);
    ue->cn_ctx = 1;
    ue->guami = guami;
    memcpy(ue->plmn, guami.plmn, 3);
    // The tracking area of the entry matched for the GUAMI's PLMN is used, since a cell can have
    // several 5G core entries.
    ue->tac_5gc = (uint32_t)entry->tac;
    ue->amf_ue_id = q.amf_id;
    ue->amf_ue_id_known = 1;
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    ue->ambr_dl = dl;
    ue->ambr_ul = ul;
    auto bits16 = [](const ASN1BitString *b) -> uint16_t {
        return b->len == 16 ? (uint16_t)get_bit_string(b) : 0;
    };
    // An LTE context keeps the NR masks in nr_sec_nea and nr_sec_nia and the E-UTRA masks in the
    // sec_caps fields. An NR context names its own NR masks ue_sec_cap and the others
    // eutra_sec_cap; copying code between the two kinds needs care.
    ue->nr_sec_nea = bits16(&sec->nRencryptionAlgorithms);
    ue->nr_sec_nia = bits16(&sec->nRintegrityProtectionAlgorithms);
    ue->sec_caps_eea = bits16(&sec->eUTRAencryptionAlgorithms);
    ue->sec_caps_eia = bits16(&sec->eUTRAintegrityProtectionAlgorithms);
    ue->sec_caps_present = 1;
    const bool slice_ok = allowed_slice_supported(&ue->c, allowed);
    if (!slice_ok) {
        ue_ng_log(ue, LOG_LEVEL_WARN, "unsupported allowed S-NSSAI, reject request\n");
        q.fail(NGAP_CAUSE_RADIO_NETWORK, NGAP_RN_SLICE_NOT_SUPPORTED, "allowed S-NSSAI");
        return;
    }
    // MaskedIMEISV, the mobility restriction list, and the
    // Extended-ConnectedTime (step 6).
    ngap_store_ue_extras(ue, pdu);
    if (const auto *mrl = ie_of<Ngap_MobilityRestrictionList>(
                pdu, IE_MOBILITY_RESTRICTION, asn1_type_ngap_MobilityRestrictionList))
        ue_set_ngap_mobility_restriction(ue, mrl);
    // Step 7: the UE's radio configuration and key.
    const int rd = enb_decode_handover_preparation_information(
            ue, q.cont->rRCContainer.buf, (int)q.cont->rRCContainer.len, &q.hpi, sc->nextHopNH.buf,
            (int)sc->nextHopChainingCount);
    if (rd < 0) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK,
               rd == -2 ? NGAP_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED : NGAP_RN_UNSPECIFIED,
               "HandoverPreparationInformation");
        return;
    }
    // A UE with br set is refused by a cell that does not have it enabled. The order matters:
    // resources are allocated only after that test has passed.
    if ((ue->br && !cell->br_enabled) || ue_allocate_resources(ue) < 0) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, RN_NO_RADIO_RESOURCES_TARGET, "radio resources");
        return;
    }
    // The history of the source, kept for the next handover.
    if (q.cont->uEHistoryInformation.count > 0) {
        // The container is freed when this request ends, so the UE gets a copy of its own.
        ue->ng_ue_history =
                asn1_dup_value(asn1_type_ngap_UEHistoryInformation, &q.cont->uEHistoryInformation);
    }
    // The timer is set on the wheel in ticks from now, and a limit of zero or less leaves it off.
    if (ue->inactivity_timer_ms > 0)
        lte_timer_start(&ue->c.inactivity_timer, enb->wheel.tick + ue->inactivity_timer_ms);
    // Step 8: the PDU sessions.
    int last_cause = RN_NO_RADIO_RESOURCES_TARGET, admitted = 0;
    // As for an NR target, the loop counts items whose session ended up in SETUP, and the count is
    // only compared with zero.
    for (uint64_t i = 0; i < list->count; i++) {
        admit_session(q, &list->elems[i], &last_cause);
        if (PduSession *s = enb_pdu_session_find(&ue->c, (int)list->elems[i].pDUSessionID))
            admitted += s->state == PDU_SESSION_STATE_SETUP;
    }
    if (!admitted) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, last_cause, "no PDU session admitted");
        return;
    }
    // Step 9: the forwarding the source proposes.
    if (q.cont->pDUSessionResourceInformationList_present) {
        const auto &il = q.cont->pDUSessionResourceInformationList;
        for (uint64_t i = 0; i < il.count; i++) {
            PduSession *s = enb_pdu_session_find(&ue->c, (int)il.elems[i].pDUSessionID);
            if (!s || s->state != PDU_SESSION_STATE_SETUP)
                continue;
            const auto &fl = il.elems[i].qosFlowInformationList;
            for (uint64_t k = 0; k < fl.count; k++) {
                // The flow id comes from the peer and indexes an array, so it is checked against
                // the bounds first. An id outside them is treated like a flow that does not exist.
                const int qfi = fl.elems[k].qosFlowIdentifier;
                QosFlow *f = qfi >= 0 && qfi < PDU_SESSION_QFI_MAX ? s->flows[qfi] : nullptr;
                // A value of 0 in the downlink forwarding field is the proposal. A flow without
                // the field, or one that was refused, gets no mark.
                if (!f || f->state != QOS_FLOW_STATE_ADMITTED ||
                    !fl.elems[k].dLForwarding_present || fl.elems[k].dLForwarding != 0)
                    continue;
                // One forwarding tunnel serves the whole session. The first proposed flow creates
                // it and later ones find it there. If no tunnel could be made, the flow stays
                // unmarked and the acknowledge does not accept forwarding for it.
                if (!s->dl_fw_tunnel && ue_gtp(ue))
                    s->dl_fw_tunnel = gtp_u_tunnel_new(ue_gtp(ue), s, lte_end_send_fw_dl_nr,
                                                       nullptr, s->payload_kind, 0, 0);
                f->fw_dl = s->dl_fw_tunnel != nullptr;
            }
        }
    }
    // Step 10: the command.
    const auto *ind =
            ie_of<uint32_t>(pdu, IE_NEW_SEC_CTX_IND, asn1_type_ngap_NewSecurityContextInd);
    // The command is built before the answer because it travels inside it. Its length is what
    // send_request_acknowledge puts into the container along with the buffer in q.cmd.
    const int cmd_len = build_handover_command(ue, &q.cmd, q.hpi, 0, ind ? 1 : 0, nullptr, 0);
    if (cmd_len < 0) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, NGAP_RN_UNSPECIFIED, "handover command");
        return;
    }
    // Step 11: the answer; nothing leaves the bearers before the UE is there.
    if (send_request_acknowledge(q, cmd_len) < 0) {
        q.fail(NGAP_CAUSE_RADIO_NETWORK, NGAP_RN_UNSPECIFIED, "acknowledge");
        return;
    }
    // The limits and the suspended bearers are set after the answer, when the refused sessions and
    // flows are gone from the context.
    ue_update_ambr(ue);
    rbs_reestablish(&ue->c.rbs, true, RB_STATE_SUSPENDED, 0);
}

/* ---- Target: Downlink RAN Status Transfer ---- */

template <typename S12, typename S18>
bool
read_count(uint32_t choice, const S12 &c12, const S18 &c18, uint32_t *count, uint8_t *bits)
{
    // The HFN is shifted up by the SN length and joined with the SN: HFN 0x12 and SN 0x345 at 12
    // bits give 0x12345. The SN is masked so that excess bits cannot run into the HFN. Another
    // choice gives false and leaves the outputs untouched.
    if (choice == 0) {
        *count = c12.hFN_PDCP_SN12 << 12 | (c12.pDCP_SN12 & 0xFFF);
        *bits = 12;
        return true;
    }
    if (choice == 1) {
        *count = c18.hFN_PDCP_SN18 << 18 | (c18.pDCP_SN18 & 0x3FFFF);
        *bits = 18;
        return true;
    }
    return false;
}

void
enb_recv_ngap_downlink_ran_status_transfer(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu,
                                           uint16_t stream)
{
    static const char what[] = "ignoring downlink ran status transfer\n";
    uint64_t amf = 0;
    uint32_t ran = 0;
    NgapErrorReport r;
    ngap_report_init(&r, PROC_DL_RAN_STATUS, 0, 1);
    LteUeCtx *ue = ngap_get_ue(enb, node, pdu, &amf, &ran, &r, what);
    if (!ue) {
        enb_send_ngap_error_indication(node, stream, &r);
        return;
    }
    // The status applies only while the target waits for the UE of an NG handover. Later, the
    // bearers would already be counting on their own and old values would set them back.
    if (ue->ho_state != HO_TARGET_WAITING || ue->ho_type != HO_TYPE_NG) {
        ue_ng_log(ue, LOG_LEVEL_ERROR,
                  "UE not prepared for NG handover; ignore downlink ran status transfer\n");
        return;
    }
    // With a full configuration the bearers start afresh, so the source's COUNT values do not
    // apply. This is an expected case and is neither logged nor reported.
    if (ue->ho_full_config)
        return;
    const auto *cont = ie_of<Ngap_RANStatusTransfer_TransparentContainer>(
            pdu, IE_STATUS_CONTAINER, asn1_type_ngap_RANStatusTransfer_TransparentContainer);
    if (!cont) {
        ngap_report_missing(&r, IE_STATUS_CONTAINER);
        ue_ng_log(ue, LOG_LEVEL_ERROR, what);
        enb_send_ngap_error_indication(node, stream, &r);
        return;
    }
    for (uint64_t i = 0; i < cont->dRBsSubjectToStatusTransferList.count; i++) {
        const Ngap_DRBsSubjectToStatusTransferItem *it =
                &cont->dRBsSubjectToStatusTransferList.elems[i];
        Rb *rb = rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, it->dRB_ID);
        // A DRB that was not admitted here, has no PDCP entity or is not in AM mode is passed
        // over, and the others in the message are still handled.
        PdcpEntity *pe = drb_pdcp(rb);
        if (!pe || !drb_is_am(rb))
            continue;
        PdcpSnStatus st;
        memset(&st, 0, sizeof(st));
        const auto &u = it->dRBStatusUL;
        const auto &d = it->dRBStatusDL;
        // Both directions have to be readable before anything is applied, so a bearer does not end
        // up with the uplink status of the source and its own downlink status.
        if (!read_count(u.choice, u.u.dRBStatusUL12.uL_COUNTValue, u.u.dRBStatusUL18.uL_COUNTValue,
                        &st.ul_count, &st.rx_sn_bits) ||
            !read_count(d.choice, d.u.dRBStatusDL12.dL_COUNTValue, d.u.dRBStatusDL18.dL_COUNTValue,
                        &st.dl_count, &st.tx_sn_bits))
            continue;
        // The loop has gone on already for a choice other than 0 or 1, so the second branch can
        // only be the 18-bit form.
        const ASN1BitString *bm =
                u.choice == 0 ? (u.u.dRBStatusUL12.receiveStatusOfUL_PDCP_SDUs_present
                                         ? &u.u.dRBStatusUL12.receiveStatusOfUL_PDCP_SDUs
                                         : nullptr)
                              : (u.u.dRBStatusUL18.receiveStatusOfUL_PDCP_SDUs_present
                                         ? &u.u.dRBStatusUL18.receiveStatusOfUL_PDCP_SDUs
                                         : nullptr);
        // Without memory the status goes without its bitmap.
        (void)ho_status_copy_bitmap(&st, bm);
        // The entity gets the status first and the copied bitmap is freed right after, so it must
        // not keep the pointer.
        pdcp_set_status(pe, &st);
        tvk_free(st.bitmap);
    }
}

/* ---- Source: Handover Command and Preparation Failure ---- */

void
refuse_command(CnNode *node, LteUeCtx *ue, uint16_t stream, NgapErrorReport *r, bool cancel)
{
    // The cancel flag is false when no preparation was running: a stray command is then reported
    // without ending a handover that is in another phase. With true, a handover still going on at
    // the source is cancelled towards the AMF.
    ue_ng_log(ue, LOG_LEVEL_ERROR, "invalid handover command\n");
    enb_send_ngap_error_indication(node, stream, r);
    if (cancel && ue->ho_state == HO_SOURCE_ONGOING)
        enb_handover_cancel(ue, HO_CANCEL_OTHER);
}

void
read_command_transfer(EnbCtx *enb, LteUeCtx *ue, PduSession *s, const ASN1OctetString *o)
{
    // This gathers where the data of one session is to be forwarded. Addresses go into the session
    // or into single flows, and the flow marks set at the end decide which flows use them. If the
    // transfer cannot be decoded, the handover goes on without forwarding for this session.
    void *v = nullptr;
    if (asn1_aper_decode(&v, asn1_type_ngap_HandoverCommandTransfer, o->buf, o->len, nullptr) < 0 ||
        !v) {
        if (v)
            asn1_free_value(asn1_type_ngap_HandoverCommandTransfer, v);
        ue_ng_log(ue, LOG_LEVEL_ERROR, "HandoverCommandTransfer: ASN.1 decoding error\n");
        return;
    }
    auto *t = static_cast<Ngap_HandoverCommandTransfer *>(v);
    bool dl = false, ul = false;
    // The flags dl and ul become true only if an address was present and could be parsed. The flow
    // marks at the end are copied from them, so no flow is marked for a direction without an
    // endpoint.
    if (t->dLForwardingUP_TNLInformation_present && t->dLForwardingUP_TNLInformation.choice == 0) {
        const Ngap_GTPTunnel &g = t->dLForwardingUP_TNLInformation.u.gTPTunnel;
        dl = ngap_get_gtp_endpoint(&s->fw_ep, &g.transportLayerAddress, &g.gTP_TEID,
                                   enb->gtp_prefer_ipv4, GTP_U_PORT) == 0;
    }
    // The uplink address is not part of the base transfer and comes as an extension. The extension
    // list has the same layout as a message's IE list, so the same search works on it after the
    // cast.
    if (t->iE_Extensions_present) {
        const auto *u = static_cast<const Ngap_UPTransportLayerInformation *>(
                ngap_find_ie(reinterpret_cast<const ApIeList *>(&t->iE_Extensions),
                             EXT_UL_FORWARDING_TNL, asn1_type_ngap_UPTransportLayerInformation));
        if (u && u->choice == 0)
            ul = ngap_get_gtp_endpoint(&s->fw_ul_ep, &u->u.gTPTunnel.transportLayerAddress,
                                       &u->u.gTPTunnel.gTP_TEID, enb->gtp_prefer_ipv4,
                                       GTP_U_PORT) == 0;
    }
    // Tunnels the target gives per DRB: the first flow on that DRB takes them.
    if (t->dataForwardingResponseDRBList_present)
        for (uint64_t i = 0; i < t->dataForwardingResponseDRBList.count; i++) {
            const Ngap_DataForwardingResponseDRBItem &d = t->dataForwardingResponseDRBList.elems[i];
            QosFlow *f;
            list_for_each_entry(f, &s->flow_list, link)
            {
                // The DRB identity is the source's own, so it is matched against the bearers the
                // flows use now. The walk ends at the first match, and one flow holds the tunnel
                // for the whole DRB.
                if (!f->drb || f->drb->identity != d.dRB_ID)
                    continue;
                if (d.dLForwardingUP_TNLInformation_present &&
                    d.dLForwardingUP_TNLInformation.choice == 0) {
                    const Ngap_GTPTunnel &g = d.dLForwardingUP_TNLInformation.u.gTPTunnel;
                    // The own-tunnel mark is set from the result of the parse, so an address that
                    // cannot be read leaves the flow without an endpoint of its own.
                    f->fw_own =
                            ngap_get_gtp_endpoint(&f->fw_ep, &g.transportLayerAddress, &g.gTP_TEID,
                                                  enb->gtp_prefer_ipv4, GTP_U_PORT) == 0;
                }
                if (d.uLForwardingUP_TNLInformation_present &&
                    d.uLForwardingUP_TNLInformation.choice == 0) {
                    const Ngap_GTPTunnel &g = d.uLForwardingUP_TNLInformation.u.gTPTunnel;
                    f->fw_ul_own = ngap_get_gtp_endpoint(&f->fw_ul_ep, &g.transportLayerAddress,
                                                         &g.gTP_TEID, enb->gtp_prefer_ipv4,
                                                         GTP_U_PORT) == 0;
                }
                break;
            }
        }
    if (t->iE_Extensions_present)
        if (const auto *fl = static_cast<const Ngap_QosFlowListWithCause *>(ngap_find_ie(
                    reinterpret_cast<const ApIeList *>(&t->iE_Extensions),
                    EXT_QOS_FLOW_FAILED_TO_SETUP, asn1_type_ngap_QosFlowListWithCause)))
            for (uint64_t i = 0; i < fl->count; i++) {
                // These are flows the target could not set up although it took the session. The
                // mark keeps them out of the uplink status transfer; the id is checked before it
                // is used as an index.
                const int qfi = fl->elems[i].qosFlowIdentifier;
                if (qfi >= 0 && qfi < PDU_SESSION_QFI_MAX && s->flows[qfi])
                    s->flows[qfi]->ho_failed = 1;
            }
    if (t->qosFlowToBeForwardedList_present)
        for (uint64_t i = 0; i < t->qosFlowToBeForwardedList.count; i++) {
            // Flows named here get both directions as the session's addresses allow. With a
            // downlink address but no uplink one, such a flow has fw_dl set and fw_ul clear. Flows
            // not named keep their marks.
            const int qfi = t->qosFlowToBeForwardedList.elems[i].qosFlowIdentifier;
            QosFlow *f = qfi >= 0 && qfi < PDU_SESSION_QFI_MAX ? s->flows[qfi] : nullptr;
            if (!f)
                continue;
            f->fw_dl = dl;
            f->fw_ul = ul;
        }
    asn1_free_value(asn1_type_ngap_HandoverCommandTransfer, t);
}

bool
nr_ng_preparing(const NrUeCtx *ue)
{
    // The NR counterpart of ng_preparing, with the relocation timer in place of ho_timer. As
    // there, an expired timer ends the preparation for the messages that arrive later.
    return ue->ho_state == HO_SOURCE_ONGOING && ue->ho_type == HO_TYPE_NG &&
           ue->ho_phase == HO_PHASE_PREPARATION && lte_timer_is_active(&ue->reloc_timer);
}

// The Handover Command of an NR UE: within 5GS the NR HandoverCommand of
// the target goes to the UE from the timer wheel; towards EPS the E-UTRA
// HandoverCommand goes at once in MobilityFromNRCommand with the NAS
// security parameters. The sessions' forwarding and the status transfer
// are not offered by NR sources.
void
nr_recv_handover_command(EnbCtx *, CnNode *node, const Ngap_NGAP_PDU *pdu, uint16_t stream,
                         NrUeCtx *ue)
{
    UECommon *c = &ue->c;
    NgapErrorReport r;
    ngap_report_init(&r, PROC_HO_PREPARATION, 1, 0);
    uint64_t amf = 0;
    uint32_t ran = 0;
    ngap_get_ue_ngap_ids(&amf, &ran, nullptr, ngap_pdu_ies(pdu));
    // The report keeps pointers to these two locals, so it can be used only inside this function.
    r.amf_ue_id = &amf;
    r.ran_ue_id = &ran;
    // The refusal used up to the point where the command is handed to the UE: the AMF gets an
    // Error Indication, and with the flag set a handover still going on is cancelled. Without a
    // preparation the flag is false.
    auto refuse = [&](bool cancel) {
        ue_ng_log(c, LOG_LEVEL_ERROR, "invalid handover command\n");
        enb_send_ngap_error_indication(node, stream, &r);
        if (cancel && ue->ho_state == HO_SOURCE_ONGOING)
            enb_handover_cancel_nr(ue, HO_CANCEL_OTHER);
    };
    if (!nr_ng_preparing(ue)) {
        r.cause_group = NGAP_CAUSE_PROTOCOL;
        r.cause_value = NGAP_PROT_MESSAGE_NOT_COMPATIBLE;
        refuse(false);
        return;
    }
    // The type must be the one of the preparation; towards EPS the UE needs
    // the NAS security parameters of its new context.
    const bool to_eps = ue->ho_inter_system != 0;
    const auto *ht = ie_of<uint32_t>(pdu, IE_HO_TYPE, asn1_type_ngap_HandoverType);
    const auto *t2s =
            ie_of<ASN1OctetString>(pdu, IE_T2S, asn1_type_ngap_TargetToSource_TransparentContainer);
    const auto *nas = ie_of<ASN1OctetString>(pdu, IE_NAS_SEC_PARAMS,
                                             asn1_type_ngap_NASSecurityParametersFromNGRAN);
    if (!ht) {
        ngap_report_missing(&r, IE_HO_TYPE);
        refuse(true);
        return;
    }
    if (*ht != (to_eps ? (uint32_t)HO_TYPE_FIVEGS_TO_EPS : (uint32_t)HO_TYPE_INTRA5GS)) {
        r.cause_group = NGAP_CAUSE_PROTOCOL;
        r.cause_value = PROT_UNSPECIFIED;
        refuse(true);
        return;
    }
    // When both are missing, the container is the one reported. After this test nas can be used
    // without a check in the EPS branch, because a missing one has been refused.
    if ((to_eps && !nas) || !t2s) {
        ngap_report_missing(&r, !t2s ? IE_T2S : IE_NAS_SEC_PARAMS);
        refuse(true);
        return;
    }
    // The same IE carries the S1AP container of an eNB or the NGAP container of an NG-RAN node,
    // depending on the target system. The chosen type also has to be used to free the value.
    const ASN1Type *ct =
            to_eps ? asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer
                   : asn1_type_ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer;
    void *v = nullptr;
    if (asn1_aper_decode(&v, ct, t2s->buf, t2s->len, nullptr) < 0 || !v) {
        if (v)
            asn1_free_value(ct, v);
        ue_ng_log(c, LOG_LEVEL_ERROR, "%s: ASN.1 decoding error\n",
                  to_eps ? "TargeteNB-ToSourceeNB-TransparentContainer"
                         : "TargetNGRANNode-ToSourceNGRANNode-TransparentContainer");
        // The IE is named in the diagnostics because it is present and only its content cannot be
        // read; the cause is the transfer syntax error of the protocol group.
        r.cause_group = NGAP_CAUSE_PROTOCOL;
        r.cause_value = NGAP_PROT_TRANSFER_SYNTAX_ERROR;
        r.ie_present = 1;
        r.ie_criticality = 0;
        r.ie_id = IE_T2S;
        r.ie_type_of_error = 0;
        refuse(true);
        return;
    }
    // Both containers begin with the RRC container.
    const ASN1OctetString *rrc =
            to_eps ? &static_cast<S1ap_TargeteNB_ToSourceeNB_TransparentContainer *>(v)
                              ->rRC_Container
                   : &static_cast<Ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer *>(v)
                              ->rRCContainer;
    if (const auto *rl = ie_of<Ngap_PDUSessionResourceToReleaseListHOCmd>(
                pdu, IE_RELEASE_LIST_HO_CMD, asn1_type_ngap_PDUSessionResourceToReleaseListHOCmd))
        for (uint64_t i = 0; i < rl->count; i++)
            if (PduSession *s = enb_pdu_session_find(c, (int)rl->elems[i].pDUSessionID))
                s->ho_failed = 1;
    // Stopping the timer ends the preparation, so a second command for the same handover is
    // refused by nr_ng_preparing.
    lte_timer_stop(&ue->reloc_timer);
    bool ok;
    if (to_eps)
        ok = rrc->len > 0 &&
             nr_ho_command_to_ue_eutra(ue, rrc->buf, (int)rrc->len, nas->buf, (int)nas->len) == 0;
    else
        ok = rrc->len > 0 && nr_ue_set_pending_ho_command(ue, rrc->buf, (int)rrc->len) == 0;
    // rrc points into the decoded value, so it may be freed only after the command has been handed
    // over.
    asn1_free_value(ct, v);
    // Here the message itself was well formed and has been accepted, so no Error Indication goes
    // out; the handover is cancelled instead. The state is tested again because the failed step
    // may have changed it.
    if (!ok) {
        ue_ng_log(c, LOG_LEVEL_ERROR, "invalid handover command\n");
        if (ue->ho_state == HO_SOURCE_ONGOING)
            enb_handover_cancel_nr(ue, HO_CANCEL_OTHER);
    }
}

void
enb_recv_ngap_handover_command(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    uint64_t amf = 0;
    uint32_t ran = 0;
    NgapErrorReport r;
    ngap_report_init(&r, PROC_HO_PREPARATION, 1, 0);
    // The RAN id is looked at first, just to find out the kind of UE. An NR UE takes its own path
    // before ngap_get_ue, which yields an LTE context, is asked.
    if (const auto *rid = ie_of<uint32_t>(pdu, IE_RAN_UE_ID, asn1_type_ngap_RAN_UE_NGAP_ID)) {
        UECommon *uc = ngap_find_ue_common(enb, node, *rid);
        if (uc && uc->type == UE_TYPE_NR) {
            nr_recv_handover_command(enb, node, pdu, stream, nr_ue(uc));
            return;
        }
    }
    LteUeCtx *ue = ngap_get_ue(enb, node, pdu, &amf, &ran, &r, "invalid handover command\n");
    if (!ue) {
        enb_send_ngap_error_indication(node, stream, &r);
        return;
    }
    // Step 2: only a handover in preparation takes a command.
    if (!ng_preparing(ue)) {
        r.cause_group = NGAP_CAUSE_PROTOCOL;
        // The cause says that the message does not fit the present state. The handover itself is
        // not cancelled, since there is none in preparation.
        r.cause_value = NGAP_PROT_MESSAGE_NOT_COMPATIBLE;
        refuse_command(node, ue, stream, &r, false);
        return;
    }
    // Step 3: the type and the target's container.
    const auto *ht = ie_of<uint32_t>(pdu, IE_HO_TYPE, asn1_type_ngap_HandoverType);
    // An LTE UE's handover through the AMF is started only within 5GS, so another type cannot
    // belong to it. A missing type is reported as a missing IE and a wrong one as a protocol
    // error.
    if (!ht || *ht != HO_TYPE_INTRA5GS) {
        if (!ht) {
            ngap_report_missing(&r, IE_HO_TYPE);
        } else {
            r.cause_group = NGAP_CAUSE_PROTOCOL;
            r.cause_value = PROT_UNSPECIFIED;
        }
        refuse_command(node, ue, stream, &r, true);
        return;
    }
    const auto *t2s =
            ie_of<ASN1OctetString>(pdu, IE_T2S, asn1_type_ngap_TargetToSource_TransparentContainer);
    void *v = nullptr;
    // The null test stands first in the chain, so a missing container is never dereferenced. The
    // block below tells that case and a failed decoding apart for the report.
    if (!t2s ||
        asn1_aper_decode(&v, asn1_type_ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer,
                         t2s->buf, t2s->len, nullptr) < 0 ||
        !v) {
        if (v)
            asn1_free_value(asn1_type_ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer,
                            v);
        if (!t2s) {
            ngap_report_missing(&r, IE_T2S);
        } else {
            ue_ng_log(ue, LOG_LEVEL_ERROR,
                      "TargetNGRANNode-ToSourceNGRANNode-TransparentContainer: ASN.1 decoding "
                      "error\n");
            r.cause_group = NGAP_CAUSE_PROTOCOL;
            r.cause_value = NGAP_PROT_TRANSFER_SYNTAX_ERROR;
            r.ie_present = 1;
            r.ie_criticality = 0;
            r.ie_id = IE_T2S;
            r.ie_type_of_error = 0;
        }
        refuse_command(node, ue, stream, &r, true);
        return;
    }
    auto *cont = static_cast<Ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer *>(v);
    // Steps 4 and 5: forwarding addresses and the sessions released.
    if (const auto *hl = ie_of<Ngap_PDUSessionResourceHandoverList>(
                pdu, IE_HO_LIST, asn1_type_ngap_PDUSessionResourceHandoverList))
        for (uint64_t i = 0; i < hl->count; i++)
            if (PduSession *s = enb_pdu_session_find(&ue->c, (int)hl->elems[i].pDUSessionID))
                read_command_transfer(enb, ue, s, &hl->elems[i].handoverCommandTransfer);
    if (const auto *rl = ie_of<Ngap_PDUSessionResourceToReleaseListHOCmd>(
                pdu, IE_RELEASE_LIST_HO_CMD, asn1_type_ngap_PDUSessionResourceToReleaseListHOCmd))
        for (uint64_t i = 0; i < rl->count; i++)
            if (PduSession *s = enb_pdu_session_find(&ue->c, (int)rl->elems[i].pDUSessionID))
                s->ho_failed = 1;
    // Step 6: the preparation is over; the command goes to the UE from the
    // timer wheel.
    lte_timer_stop(&ue->ho_timer);
    ue->ho_prep = 0;
    // The command is handed over before the container is freed, as the buffer lies inside it. An
    // empty command is treated as an invalid one.
    const bool ok =
            cont->rRCContainer.len > 0 &&
            ue_set_pending_ho_command(ue, cont->rRCContainer.buf, (int)cont->rRCContainer.len) == 0;
    asn1_free_value(asn1_type_ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer, cont);
    if (!ok) {
        ue_ng_log(ue, LOG_LEVEL_ERROR, "invalid handover command\n");
        enb_handover_cancel(ue, HO_CANCEL_OTHER);
        return;
    }
    // Steps 7 and 8: the PDCP state, then the data, towards the target.
    send_uplink_ran_status_transfer(ue);
    handover_forward_qos_flows(ue);
}

void
enb_recv_ngap_handover_preparation_failure(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu,
                                           uint16_t)
{
    uint64_t amf = 0;
    uint32_t ran = 0;
    ngap_get_ue_ngap_ids(&amf, &ran, nullptr, ngap_pdu_ies(pdu));
    const auto *rid = ie_of<uint32_t>(pdu, IE_RAN_UE_ID, asn1_type_ngap_RAN_UE_NGAP_ID);
    // The UE is found by the RAN id alone, and the two kinds part here. The state an NR context
    // has to restore differs from that of an LTE context.
    UECommon *uc = rid ? ngap_find_ue_common(enb, node, *rid) : nullptr;
    if (uc && uc->type == UE_TYPE_NR) {
        NrUeCtx *nu = nr_ue(uc);
        // A failure that arrives after the timer ran out is ignored, because the end of the
        // preparation has been dealt with by then.
        if (!nr_ng_preparing(nu)) {
            ue_ng_log(uc, LOG_LEVEL_ERROR,
                      "unexpected handover preparation failure (no handover required or "
                      "T_RELOC_PREP expired)\n");
            return;
        }
        nr_ue_clear_ho_state(nu);
        nu->ho_phase = HO_PHASE_NONE;
        nu->ho_inter_system = 0;
        lte_timer_stop(&nu->reloc_timer);
        // The handover may have left marks on sessions and flows. They are reset so that they do
        // not affect the next handover of this UE, which stays in the cell.
        ue_reset_bearer_flags(uc);
        // A fallback the target refused goes on by redirection.
        if (nu->eps_fb_pending && nr_ue_has_eps_fallback_target(nu))
            enb_nr_eps_fallback(nu, 1);
        else if (nu->emergency_fb && nu->cell->emergency_fallback_target)
            enb_nr_emergency_fallback(nu, 1);
        return;
    }
    LteUeCtx *ue = rid ? ngap_find_ue(enb, node, *rid) : nullptr;
    if (!ue) {
        ng_log(node, LOG_LEVEL_ERROR, "invalid handover preparation failure\n");
        return;
    }
    if (!ng_preparing(ue)) {
        ue_ng_log(ue, LOG_LEVEL_ERROR,
                  "unexpected handover preparation failure (no handover required or "
                  "T_RELOC_PREP expired)\n");
        return;
    }
    // No cancel is sent, because the AMF itself has ended the preparation. The UE stays connected
    // here and can be prepared for another handover at once.
    ue->ho_state = HO_NONE;
    ue->ho_phase = HO_PHASE_NONE;
    ue->ho_prep = 0;
    lte_timer_stop(&ue->ho_timer);
    ue_reset_bearer_flags(&ue->c);
}

/* ---- Xn handover target: Path Switch Request Acknowledge and Failure ---- */

// The NGAP radio-network cause of a session the Xn admission refused.
uint32_t
ngap_cause_of_xn(int xn)
{
    // A session refused during the Xn admission holds its cause in the Xn numbering. It has to be
    // translated before it goes into the Path Switch Request, as the same number means something
    // else in NGAP. Causes without a counterpart here become unspecified.
    switch (xn) {
    case XNAP_RN_NO_RADIO_RESOURCES:
        return RN_NO_RADIO_RESOURCES_TARGET;
    case XNAP_RN_UNKNOWN_QOS_FLOW_ID:
        return NGAP_RN_UNKOWN_QOS_FLOW_ID;
    case XNAP_RN_NOT_SUPPORTED_5QI:
        return NGAP_RN_NOT_SUPPORTED_5QI_VALUE;
    case XNAP_RN_INVALID_QOS_COMBINATION:
        return NGAP_RN_INVALID_QOS_COMBINATION;
    case XNAP_RN_UE_MAX_IP_DATA_RATE:
        return NGAP_RN_UE_MAX_INTEGRITY_PROTECTED_DATA_RATE_REASON;
    case XNAP_RN_SLICE_NOT_SUPPORTED:
        return NGAP_RN_SLICE_NOT_SUPPORTED;
    default:
        return NGAP_RN_UNSPECIFIED;
    }
}

// The path is switched (or refused): the source releases its context and
// the UE leaves the Xn association.
void
xn_source_done(UECommon *c)
{
    // The release is sent before the UE is detached, while the context still knows the peer it has
    // to go to. The peer link sits in a different structure for each UE kind.
    xnap_send_ue_context_release(c);
    ue_detach_x_peer(c->type == UE_TYPE_NR ? &nr_ue(c)->x2 : &lte_ue(c)->x2);
}

// The sessions a Path Switch Request Acknowledge releases on an NR UE:
// marked with their flows, their DRBs released in one reconfiguration,
// then freed.
void
nr_release_switched_out_sessions(NrUeCtx *ue, const Ngap_PDUSessionResourceReleasedListPSAck *rl)
{
    UECommon *c = &ue->c;
    bool any = false;
    // Sessions the UE does not have are passed over. The others are marked together with their
    // flows, so that the one reconfiguration below finds the complete set.
    for (uint64_t i = 0; i < rl->count; i++) {
        PduSession *s = enb_pdu_session_find(c, (int)rl->elems[i].pDUSessionID);
        if (!s)
            continue;
        s->state = PDU_SESSION_STATE_NOTIFY_RELEASED;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link) f->state = QOS_FLOW_STATE_RELEASE;
        any = true;
    }
    // Without a known session in the list no reconfiguration is sent to the UE.
    if (!any)
        return;
    ue->cn_bearer_proc_type = CN_BEARER_PROC_RELEASE_WHOLE;
    // The message is built from the marked sessions, so they must still exist at this point. They
    // are freed afterwards.
    enb_send_rrc_reconfiguration(c, RRC_RECONF_CN_BEARERS);
    PduSession *s, *st;
    list_for_each_entry_safe(s, st, &c->erab_list, link)
    {
        // The bearer list can hold other kinds, so the type is tested along with the mark.
        if (s->type == CN_BEARER_AMF && s->state == PDU_SESSION_STATE_NOTIFY_RELEASED)
            enb_pdu_session_free(s, 1);
    }
    // The reconfiguration carries the whole release; its completion has
    // nothing left to answer.
    ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    // The rate limits are worked out again after the sessions are gone, with the UE's own values
    // unchanged.
    nr_ue_update_ambr(ue, ue->ambr_dl, ue->ambr_ul);
}

void
enb_recv_ngap_path_switch_request_acknowledge(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu,
                                              uint16_t stream)
{
    static const char what[] = "ignoring path switch request acknowledge\n";
    NgapErrorReport r;
    ngap_report_init(&r, PROC_PATH_SWITCH, 1, 0);
    uint64_t amf = 0;
    uint32_t ran = 0;
    // Step 1: the AMF UE id of the acknowledge becomes the UE's (an LTE UE
    // of the ng-eNB or an NR UE).
    UECommon *c = nullptr;
    if (ngap_get_ue_ngap_ids(&amf, &ran, &r, ngap_pdu_ies(pdu))) {
        c = ngap_find_ue_common(enb, node, ran);
        // An NB-IoT context is treated like an unknown UE and the AMF gets the unknown local id
        // cause. The code below can then assume that what is not NR is LTE.
        if (c && c->type == UE_TYPE_NBIOT)
            c = nullptr;
        if (!c) {
            r.cause_group = NGAP_CAUSE_RADIO_NETWORK;
            r.cause_value = NGAP_RN_UNKNOWN_LOCAL_UE_NGAP_ID;
        }
    }
    if (!c) {
        ng_log(node, LOG_LEVEL_ERROR, what);
        enb_send_ngap_error_indication(node, stream, &r);
        return;
    }
    NrUeCtx *nu = c->type == UE_TYPE_NR ? nr_ue(c) : nullptr;
    LteUeCtx *ue = nu ? nullptr : lte_ue(c);
    // The id is stored before the rest is checked, as later messages for this UE, among them those
    // of the error paths, must use the id the AMF has now given.
    if (nu) {
        nu->amf_ue_id = amf;
        nu->amf_ue_id_known = 1;
    } else {
        ue->amf_ue_id = amf;
        ue->amf_ue_id_known = 1;
    }
    // Steps 2 and 3: the security capabilities and the next hop.
    if (const auto *sec = ie_of<Ngap_UESecurityCapabilities>(
                pdu, IE_UE_SEC_CAPS, asn1_type_ngap_UESecurityCapabilities)) {
        auto bits16 = [](const ASN1BitString *b) -> uint16_t {
            return b->len == 16 ? (uint16_t)get_bit_string(b) : 0;
        };
        // An NR UE's own masks are the NR ones; an LTE UE's the E-UTRA ones.
        if (nu) {
            nu->ue_sec_cap_enc = bits16(&sec->nRencryptionAlgorithms);
            nu->ue_sec_cap_int = bits16(&sec->nRintegrityProtectionAlgorithms);
            nu->eutra_sec_cap_enc = bits16(&sec->eUTRAencryptionAlgorithms);
            nu->eutra_sec_cap_int = bits16(&sec->eUTRAintegrityProtectionAlgorithms);
        } else {
            ue->nr_sec_nea = bits16(&sec->nRencryptionAlgorithms);
            ue->nr_sec_nia = bits16(&sec->nRintegrityProtectionAlgorithms);
            ue->sec_caps_eea = bits16(&sec->eUTRAencryptionAlgorithms);
            ue->sec_caps_eia = bits16(&sec->eUTRAintegrityProtectionAlgorithms);
        }
    }
    const auto *sc =
            ie_of<Ngap_SecurityContext>(pdu, IE_SECURITY_CONTEXT, asn1_type_ngap_SecurityContext);
    const auto *sl = ie_of<Ngap_PDUSessionResourceSwitchedList>(
            pdu, IE_SWITCHED_LIST, asn1_type_ngap_PDUSessionResourceSwitchedList);
    // The key length is checked in bits: 256 bits are the 32 bytes copied below. A switched list
    // that is present but empty is reported as missing, because a path switch without a session
    // has no meaning.
    if (!sc || sc->nextHopNH.len != 256 || !sl || !sl->count) {
        ngap_report_missing(&r, !sc || sc->nextHopNH.len != 256 ? IE_SECURITY_CONTEXT
                                                                : IE_SWITCHED_LIST);
        ue_ng_log(c, LOG_LEVEL_ERROR, what);
        enb_send_ngap_error_indication(node, stream, &r);
        return;
    }
    uint8_t *nh = nu ? nu->nh : ue->nh;
    // The new next hop is stored for the UE's next handover; the keys in use now are not changed
    // here.
    memcpy(nh, sc->nextHopNH.buf, 32);
    if (nu) {
        // The chaining count has three bits and runs from 0 to 7, so the value is cut to that
        // range; 7 stays 7 and 8 would become 0.
        nu->nh_ncc = (uint8_t)(sc->nextHopChainingCount & 7);
        nu->nh_present = 1;
    } else {
        ue->nh_ncc = (uint8_t)(sc->nextHopChainingCount & 7);
        ue->nh_present = 1;
    }
    // Step 4: the slices the UE may use here.
    if (const auto *allowed =
                ie_of<Ngap_AllowedNSSAI>(pdu, IE_ALLOWED_NSSAI, asn1_type_ngap_AllowedNSSAI)) {
        // The loop ends at the first slice the cell serves. A message without the list skips the
        // check, while a list in which no entry is served leads to the release of the UE.
        bool slice_ok = false;
        for (uint64_t i = 0; i < allowed->count && !slice_ok; i++) {
            CnSnssai cs = {};
            LteSnssai ls = {};
            if (ngap_get_s_nssai(&cs, &allowed->elems[i].s_NSSAI) < 0)
                continue;
            ls.sst = cs.sst;
            ls.sd_present = cs.has_sd;
            ls.sd = cs.sd;
            slice_ok = ue_cell_supports_s_nssai(c, &ls) != 0;
        }
        if (!slice_ok) {
            ue_ng_log(c, LOG_LEVEL_WARN, "unsupported allowed S-NSSAI, release UE\n");
            // The core network has switched the path already, so the source must be told to drop
            // its context even though the UE is released here right after.
            xn_source_done(c);
            enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK,
                                           NGAP_RN_SLICE_NOT_SUPPORTED);
            return;
        }
    }
    // Step 5: the uplink endpoints of the switched sessions.
    for (uint64_t i = 0; i < sl->count; i++) {
        // A session the UE no longer has is skipped, and so is one whose transfer cannot be
        // decoded. Neither stops the other sessions from being updated.
        PduSession *s = enb_pdu_session_find(c, (int)sl->elems[i].pDUSessionID);
        if (!s)
            continue;
        const ASN1OctetString &o = sl->elems[i].pathSwitchRequestAcknowledgeTransfer;
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_ngap_PathSwitchRequestAcknowledgeTransfer, o.buf, o.len,
                             nullptr) < 0 ||
            !v) {
            if (v)
                asn1_free_value(asn1_type_ngap_PathSwitchRequestAcknowledgeTransfer, v);
            ue_ng_log(c, LOG_LEVEL_ERROR,
                      "PathSwitchRequestAcknowledgeTransfer: ASN.1 decoding error\n");
            continue;
        }
        auto *t = static_cast<Ngap_PathSwitchRequestAcknowledgeTransfer *>(v);
        // The uplink address is optional: without it the session keeps the endpoint it was set up
        // with.
        if (t->uL_NGU_UP_TNLInformation_present) {
            const Ngap_UPTransportLayerInformation &u = t->uL_NGU_UP_TNLInformation;
            // The address is parsed into a local first, so a failure leaves the endpoint in use
            // untouched. Only a complete one replaces it, and the session's uplink is then entered
            // with the new value.
            GtpEndpoint ep;
            if (u.choice != 0)
                ue_ng_log(c, LOG_LEVEL_ERROR, "unsupported UL NG-U UP TNL information type\n");
            else if (ngap_get_gtp_endpoint(&ep, &u.u.gTPTunnel.transportLayerAddress,
                                           &u.u.gTPTunnel.gTP_TEID, enb->gtp_prefer_ipv4,
                                           GTP_U_PORT) < 0)
                ue_ng_log(c, LOG_LEVEL_ERROR, "failed to parse transportLayerAddress\n");
            else {
                s->ul_ep = ep;
                enb_ngap_session_enter_ul_ep(s);
            }
        }
        asn1_free_value(asn1_type_ngap_PathSwitchRequestAcknowledgeTransfer, t);
    }
    // Step 6: the sessions the core network gives up (the local release of
    // an LTE UE's sessions; an NR UE's go in one reconfiguration).
    if (const auto *rl = ie_of<Ngap_PDUSessionResourceReleasedListPSAck>(
                pdu, IE_RELEASED_LIST_PS_ACK, asn1_type_ngap_PDUSessionResourceReleasedListPSAck)) {
        // Exactly one of ue and nu is set, so the branch for the UE kind doubles as the null
        // check.
        if (ue)
            for (uint64_t i = 0; i < rl->count; i++)
                enb_ngap_release_session_local(ue, (int)rl->elems[i].pDUSessionID);
        else
            nr_release_switched_out_sessions(nu, rl);
    }
    // Step 8: the Extended-ConnectedTime (kept by LTE contexts only), then
    // the source may go.
    if (ue)
        ngap_store_ue_extras(ue, pdu);
    // This comes last: the source is let go only after the new key and the uplink endpoints are in
    // place.
    xn_source_done(c);
}

void
enb_recv_ngap_path_switch_request_failure(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu,
                                          uint16_t)
{
    uint64_t amf = 0;
    uint32_t ran = 0;
    ngap_get_ue_ngap_ids(&amf, &ran, nullptr, ngap_pdu_ies(pdu));
    const auto *rid = ie_of<uint32_t>(pdu, IE_RAN_UE_ID, asn1_type_ngap_RAN_UE_NGAP_ID);
    UECommon *c = rid ? ngap_find_ue_common(enb, node, *rid) : nullptr;
    // Unlike the acknowledge, the failure is dropped with a log line when the UE cannot be found,
    // and no Error Indication is sent. A UE that is not on the 5G core is turned away as well.
    if (!c || c->type == UE_TYPE_NBIOT || !c->cn_5gc) {
        ng_log(node, LOG_LEVEL_ERROR, "ignoring path switch request failure\n");
        return;
    }
    // The presence of the IE is tested first, because amf is still 0 when the message has none and
    // would overwrite a good id.
    if (ie_of<ASN1BigInt>(pdu, IE_AMF_UE_ID, asn1_type_ngap_AMF_UE_NGAP_ID)) {
        if (c->type == UE_TYPE_NR) {
            nr_ue(c)->amf_ue_id = amf;
            nr_ue(c)->amf_ue_id_known = 1;
        } else {
            lte_ue(c)->amf_ue_id = amf;
            lte_ue(c)->amf_ue_id_known = 1;
        }
    }
    // The source's context and then the UE's connection are released. The UE has already moved to
    // this cell, so it cannot simply go back, and without a path to the core network it cannot
    // stay.
    xn_source_done(c);
    enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK, RN_HO_FAILURE_IN_TARGET);
}

} // namespace

/* ---- Target identity ---- */

// The GlobalNgENB-ID of a neighbour: the eNB identity is the upper bits of
// its 28-bit cell identity. @return 0, or -1 for a home eNB
int
ngap_set_target_ng_enb_id(Ngap_GlobalNgENB_ID *g, const uint8_t plmn[3], const LteNcell *n)
{
    // The PLMN is written before the type is looked at, so g can be partly filled when the result
    // is -1 and the caller has to give up the message.
    if (ap_set_plmn(&g->pLMNIdentity, plmn) < 0)
        return -1;
    // The shift is 28 minus the length of the identity: 10 for 18 bits, 8 for 20 and 7 for 21. A
    // macro cell 0x1234501 gives the ng-eNB id 0x12345. The choice numbers follow the ASN.1 order
    // and not the enb_type order, so type 0 is choice 1 and type 1 is choice 0.
    switch (n->enb_type) {
    case 0:
        g->ngENB_ID.choice = 1;
        return set_bit_string(&g->ngENB_ID.u.shortMacroNgENB_ID, 18, n->cell_id >> 10);
    case 1:
        g->ngENB_ID.choice = 0;
        return set_bit_string(&g->ngENB_ID.u.macroNgENB_ID, 20, n->cell_id >> 8);
    case 2:
        g->ngENB_ID.choice = 2;
        return set_bit_string(&g->ngENB_ID.u.longMacroNgENB_ID, 21, n->cell_id >> 7);
    default:
        return -1;
    }
}

/* ---- UE history ---- */

namespace
{

// Where a UE of either kind keeps its NGAP history.
void **
history_slot(UECommon *c)
{
    // Callers get the address of the pointer, so they can create, replace or clear the history
    // without knowing the UE kind. The UE must be an NR or an LTE one.
    return c->type == UE_TYPE_NR ? &nr_ue(c)->ng_ue_history : &lte_ue(c)->ng_ue_history;
}

// The serving NR cell of @p ue as an NG-RAN cell item: nR-CGI with the gNB
// PLMN, medium cell, the time since the UE came to the cell.
bool
fill_nr_last_visited(Ngap_LastVisitedNGRANCellInformation *ni, NrUeCtx *ue)
{
    // The stay is counted in milliseconds and rounded up: 1500 ms becomes 2 in seconds and 15 in
    // tenths. The values are held within 0 to 4095 seconds and 0 to 40950 tenths, so a UE that
    // stayed for days still encodes.
    const int64_t ms = ue->c.enb->tti - ue->c.alloc_time;
    const int64_t sec = (ms + 999) / 1000, tenths = (ms + 99) / 100;
    ni->globalCellID.choice = 0;
    ni->cellType.cellSize = 2; // medium
    ni->timeUEStayedInCell = (uint32_t)(sec > 4095 ? 4095 : sec < 0 ? 0 : sec);
    ni->timeUEStayedInCellEnhancedGranularity_present = 1;
    ni->timeUEStayedInCellEnhancedGranularity = (uint32_t)(tenths > 40950 ? 40950
                                                           : tenths < 0   ? 0
                                                                          : tenths);
    return ngap_set_nr_cgi(&ni->globalCellID.u.nR_CGI, ue->c.enb->gnb_plmn,
                           ue->cell->nr_cell_identity) == 0;
}

} // namespace

Ngap_UEHistoryInformation *
ue_ng_history(UECommon *c, int create)
{
    // With create set to 0 the result is null for a UE without a history, and callers test for
    // that. With create it can still be null if no memory was available. The list stays the
    // property of the UE.
    void **h = history_slot(c);
    if (!*h && create)
        *h = asn1_new_value(asn1_type_ngap_UEHistoryInformation);
    return static_cast<Ngap_UEHistoryInformation *>(*h);
}

int
add_last_visited_cell_nr(Ngap_UEHistoryInformation *list, UECommon *c)
{
    if (c->type != UE_TYPE_NR)
        TVK_ASSERT(c->type == UE_TYPE_LTE);
    // The newest cell stands first, so a full list loses its last item, the oldest. The item's
    // contents are freed before the count is lowered, as nothing would reach them afterwards.
    if (list->count >= NG_UE_HISTORY_MAX) {
        asn1_free_contents(asn1_type_ngap_LastVisitedCellItem, &list->elems[list->count - 1]);
        list->count--;
    }
    if (!push(list))
        return -1;
    // The push has made room at the end; the old items move up by one and the front becomes free.
    // With three items before, the count is now 4 and three are moved.
    memmove(&list->elems[1], &list->elems[0], sizeof(list->elems[0]) * (size_t)(list->count - 1));
    Ngap_LastVisitedCellItem *it = &list->elems[0];
    // The front slot still holds the bytes of the item that was moved to slot 1. It is cleared
    // without freeing, because what it points to now belongs to that copy.
    memset(it, 0, sizeof(*it));
    if (c->type == UE_TYPE_NR) {
        it->lastVisitedCellInformation.choice = 0;
        if (fill_nr_last_visited(&it->lastVisitedCellInformation.u.nGRANCell, nr_ue(c)))
            return 0;
        // The item stays in the list (valid, freed with it); the caller
        // gives the list up.
        return -1;
    }
    // The E-UTRAN cell as S1AP LastVisitedEUTRANCellInformation octets.
    S1ap_LastVisitedEUTRANCellInformation e;
    // NGAP carries an E-UTRAN cell as octets in the S1AP encoding, so the item is filled in a
    // local structure, encoded into the list and then freed.
    memset(&e, 0, sizeof(e));
    const int64_t ms = c->enb->tti - c->alloc_time;
    // The time is rounded up to full seconds, so 1 ms already counts as 1, and is held at 4095
    // below. The NR item gives tenths of a second as well.
    const int64_t s = (ms + 999) / 1000;
    it->lastVisitedCellInformation.choice = 1;
    if (ap_set_plmn(&e.global_Cell_ID.pLMNidentity, c->enb->plmn) < 0 ||
        set_bit_string(&e.global_Cell_ID.cell_ID, 28, c->cell_common->cell_identity) < 0) {
        asn1_free_contents(asn1_type_s1ap_LastVisitedEUTRANCellInformation, &e);
        return -1;
    }
    e.cellType.cell_Size = 2; // medium
    e.time_UE_StayedInCell = (uint32_t)(s > 4095 ? 4095 : s);
    encode_into(&it->lastVisitedCellInformation.u.eUTRANCell,
                asn1_type_s1ap_LastVisitedEUTRANCellInformation, &e);
    asn1_free_contents(asn1_type_s1ap_LastVisitedEUTRANCellInformation, &e);
    return 0;
}

int
add_last_visited_cell_nr(Ngap_UEHistoryInformation *list, LteUeCtx *ue)
{
    return add_last_visited_cell_nr(list, &ue->c);
}

int
ue_ng_ho_copy_history(UECommon *dst, UECommon *src)
{
    // The new list is completed in a local before the destination is touched. If a step fails, the
    // destination keeps the history it had.
    auto *h = static_cast<Ngap_UEHistoryInformation *>(
            asn1_new_value(asn1_type_ngap_UEHistoryInformation));
    if (!h)
        return -1;
    // The source's list is copied as it is, and the cell the source UE is in is then put in front.
    // A source without a list gives a history of one cell.
    if ((ue_ng_history(src) &&
         asn1_copy_value(asn1_type_ngap_UEHistoryInformation, h, ue_ng_history(src)) < 0) ||
        add_last_visited_cell_nr(h, src) < 0) {
        asn1_free_value(asn1_type_ngap_UEHistoryInformation, h);
        return -1;
    }
    // The old list is released just before the new one takes its slot, since overwriting the
    // pointer would lose it.
    ue_ng_ho_free(dst);
    *history_slot(dst) = h;
    return 0;
}

int
ue_ng_ho_copy_history(LteUeCtx *dst, LteUeCtx *src)
{
    return ue_ng_ho_copy_history(&dst->c, &src->c);
}

void
ue_ng_ho_free(UECommon *c)
{
    void **h = history_slot(c);
    // The slot is set back to null after the free, so calling this again for the same UE does
    // nothing.
    if (*h) {
        asn1_free_value(asn1_type_ngap_UEHistoryInformation, *h);
        *h = nullptr;
    }
}

void
ue_ng_ho_free(LteUeCtx *ue)
{
    ue_ng_ho_free(&ue->c);
}

/* ---- Source: Handover Required ---- */

namespace
{

// The PDU sessions of a Handover Required: one item per session in the
// message and in the source-to-target container, each QoS flow listed
// there, with the forwarding proposals when @p propose_forwarding.
// @return false when the list cannot be built or is empty
bool
add_ho_required_sessions(UECommon *c, ApIeList *ies,
                         Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer *cont,
                         bool direct_path, bool propose_forwarding)
{
    // The same sessions go into two lists, one in the message for the AMF and one in the container
    // for the target. Both get one entry per session in the same order.
    auto *l = static_cast<Ngap_PDUSessionResourceListHORqd *>(
            ngap_add_ie(ies, IE_HO_RQD_LIST, asn1_type_ngap_PDUSessionResourceListHORqd, 0));
    bool ok = l != nullptr;
    for_each_session(c, [&](PduSession *s) {
        Ngap_PDUSessionResourceItemHORqd *it = ok ? push(l) : nullptr;
        Ngap_PDUSessionResourceInformationItem *ii =
                ok ? push(&cont->pDUSessionResourceInformationList) : nullptr;
        // The callback cannot stop the walk over the sessions, so a failure is noted in ok and the
        // remaining calls push nothing more.
        if (!it || !ii) {
            ok = false;
            return;
        }
        it->pDUSessionID = s->id;
        Ngap_HandoverRequiredTransfer t;
        memset(&t, 0, sizeof(t));
        // The value 0 means that a direct path is available. Without one the field stays absent,
        // so the transfer is empty but is still encoded.
        if (direct_path) {
            t.directForwardingPathAvailability_present = 1;
            t.directForwardingPathAvailability = 0;
        }
        encode_into(&it->handoverRequiredTransfer, asn1_type_ngap_HandoverRequiredTransfer, &t);
        ii->pDUSessionID = s->id;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            Ngap_QosFlowInformationItem *qi = push(&ii->qosFlowInformationList);
            if (!qi) {
                ok = false;
                return;
            }
            qi->qosFlowIdentifier = f->qfi;
            // The flow is listed even when no forwarding is proposed, because the target reads
            // from here which flows the session has.
            if (!propose_forwarding)
                continue;
            qi->dLForwarding_present = 1;
            qi->dLForwarding = 0; // dl-forwarding-proposed
            auto *u = static_cast<uint32_t *>(
                    ngap_add_ie(reinterpret_cast<ApIeList *>(&qi->iE_Extensions), EXT_UL_FORWARDING,
                                asn1_type_ngap_ULForwarding, 1));
            // The uplink proposal is an optional extension. If it cannot be added, the flow keeps
            // its downlink proposal and the message is not given up.
            if (u) {
                *u = 0; // ul-forwarding-proposed
                qi->iE_Extensions_present = 1;
            }
        }
    });
    cont->pDUSessionResourceInformationList_present = 1;
    // The test of ok comes first because l is null when the IE could not be added. A UE without a
    // PDU session gives false as well, as there is nothing to hand over.
    return ok && l->count > 0;
}

} // namespace

int
enb_send_ngap_handover_required(LteUeCtx *ue, const LteNcell *n, int fallback)
{
    UECommon *c = &ue->c;
    TVK_ASSERT(c->cn_5gc);
    EnbCtx *enb = c->enb;
    // A home eNB has no ng-eNB identity: nothing can name it as a target.
    if (n->enb_type == 3) {
        ue_ng_log(ue, LOG_LEVEL_WARN, "no ng-eNB identity for home eNB neighbour %07x\n",
                  n->cell_id);
        return HO_START_NO_PATH;
    }
    if (!ue->cn_node || !ue->amf_ue_id_known)
        return -1;
    // The handover state is set before the message is built and has to be taken back on failure,
    // which the error block at the end does.
    ue->ho_type = HO_TYPE_NG;
    ue->ho_state = HO_SOURCE_ONGOING;
    ue->ho_inter_system = 0;
    // Bearer procedures of the core network that are still running are ended first, so that the
    // sessions listed below do not change during the preparation.
    ue_abort_cn_bearer_procs(c, 1, 0);
    // A PLMN of three 0xff bytes marks a neighbour without one of its own. The cell's PLMN then
    // falls back to the UE's, and the PLMN of the tracking area to that of the GUAMI.
    static const uint8_t none[3] = {0xff, 0xff, 0xff};
    const uint8_t *plmn = memcmp(n->plmn, none, 3) != 0 ? n->plmn : ue->plmn;
    const uint8_t *tai_plmn =
            memcmp(n->tac_5gc_plmn, none, 3) != 0 ? n->tac_5gc_plmn : ue->guami.plmn;
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, PROC_HO_PREPARATION,
                                      asn1_type_ngap_HandoverRequired, 0);
    uint8_t *hpi = nullptr;
    bool ok = pdu != nullptr;
    ApIeList *ies = ok ? ngap_pdu_ies(pdu) : nullptr;
    if (ok) {
        ngap_add_ue_ids(ies, ue, 0);
        auto *ht = static_cast<uint32_t *>(
                ngap_add_ie(ies, IE_HO_TYPE, asn1_type_ngap_HandoverType, 0));
        auto *cause =
                static_cast<Ngap_Cause *>(ngap_add_ie(ies, IE_CAUSE, asn1_type_ngap_Cause, 1));
        auto *tid = static_cast<Ngap_TargetID *>(
                ngap_add_ie(ies, IE_TARGET_ID, asn1_type_ngap_TargetID, 0));
        ok = ht && cause && tid;
        if (ok) {
            *ht = HO_TYPE_INTRA5GS;
            cause->choice = NGAP_CAUSE_RADIO_NETWORK;
            // A fallback is reported as time critical; an ordinary handover as desirable for radio
            // reasons.
            cause->u.radioNetwork = fallback ? RN_TIME_CRITICAL_HO : RN_HO_DESIRABLE;
            tid->choice = 0;
            Ngap_TargetRANNodeID *t = &tid->u.targetRANNodeID;
            t->globalRANNodeID.choice = 1;
            // The tracking area code of the 5G core has 24 bits and goes out as three octets,
            // hence the mask.
            ok = ngap_set_target_ng_enb_id(&t->globalRANNodeID.u.globalNgENB_ID, plmn, n) == 0 &&
                 ap_set_plmn(&t->selectedTAI.pLMNIdentity, tai_plmn) == 0 &&
                 set_octet_string(&t->selectedTAI.tAC, 3, (uint32_t)n->tac_5gc & 0xFFFFFF) == 0;
        }
    }
    if (ok && n->direct_forwarding_available)
        if (auto *d = static_cast<uint32_t *>(ngap_add_ie(
                    ies, IE_DIRECT_FWD, asn1_type_ngap_DirectForwardingPathAvailability, 1)))
            *d = 0;
    Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer cont;
    memset(&cont, 0, sizeof(cont));
    if (ok)
        ok = add_ho_required_sessions(&ue->c, ies, &cont, n->direct_forwarding_available, true);
    const char *why = ok ? nullptr : "message";
    int len = -1;
    if (ok) {
        // The handover preparation information is built for the target cell. A negative length is
        // the failure; the log text in why tells which part could not be made.
        len = set_as_config(ue, &hpi, n->cell_id);
        ok = len >= 0;
        why = ok ? nullptr : "HandoverPreparationInformation";
    }
    if (ok) {
        // The information is copied because the two buffers have different allocators: the
        // container is released with the ASN.1 functions and hpi with tvk_free.
        cont.rRCContainer.buf = static_cast<uint8_t *>(asn1_malloc((size_t)len));
        ok = cont.rRCContainer.buf != nullptr;
        if (ok) {
            memcpy(cont.rRCContainer.buf, hpi, (size_t)len);
            cont.rRCContainer.len = (uint64_t)len;
        }
        cont.targetCell_ID.choice = 1;
        ok = ok && ap_set_plmn(&cont.targetCell_ID.u.eUTRA_CGI.pLMNIdentity, plmn) == 0 &&
             set_bit_string(&cont.targetCell_ID.u.eUTRA_CGI.eUTRACellIdentity, 28, n->cell_id) == 0;
        // The stored history holds the cells before this one. It is copied into the container and
        // the present cell is added to the copy, so the UE's own list does not change if the
        // handover comes to nothing.
        if (ok && ue_ng_history(&ue->c))
            ok = asn1_copy_value(asn1_type_ngap_UEHistoryInformation, &cont.uEHistoryInformation,
                                 ue_ng_history(&ue->c)) == 0;
        ok = ok && add_last_visited_cell_nr(&cont.uEHistoryInformation, ue) == 0;
        why = ok ? nullptr : "container";
        auto *o = ok ? static_cast<ASN1OctetString *>(ngap_add_ie(
                               ies, IE_S2T, asn1_type_ngap_SourceToTarget_TransparentContainer, 0))
                     : nullptr;
        ok = o != nullptr;
        if (ok)
            encode_into(o, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                        &cont);
    }
    // The container has been encoded into the IE by now, or has failed; in both cases its contents
    // are no longer needed. It was cleared at the start, so this also works when nothing was
    // filled.
    asn1_free_contents(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                       &cont);
    tvk_free(hpi);
    // The PDU is freed here only when it was not handed to ue_ngap_send. After that call it is no
    // longer this function's, even if sending failed, and a second free must not be added.
    if (!ok || ue_ngap_send(ue, pdu) < 0) {
        if (pdu && !ok)
            asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        ue_ng_log(ue, LOG_LEVEL_ERROR, "handover required not sent: %s\n", why ? why : "send");
        ue->ho_state = HO_NONE;
        ue->ho_phase = HO_PHASE_NONE;
        return -1;
    }
    // The phase and the timer are set only after the message has gone out. From here ng_preparing
    // is true, and a Handover Command or Preparation Failure is accepted until the timer ends.
    ue->ho_prep = 1;
    ue->ho_phase = HO_PHASE_PREPARATION;
    lte_timer_start(&ue->ho_timer, enb->wheel.tick + enb->ho_timers.ng_t_reloc_prep);
    return 0;
}

namespace
{

// The start of an NR UE's Handover Required: the UE becomes the source of
// an NG handover (inter-system towards EPS), its bearer procedures are
// aborted (with @p drain, the queued ones too), and the PDU gets the UE's
// identities, HandoverType @p type, the radio-network cause @p cause and an
// empty TargetID, returned in @p tid (null when the PDU could not be built;
// the PDU, when there is one, still goes to nr_ho_required_send).
Ngap_NGAP_PDU *
nr_ho_required_start(NrUeCtx *ue, uint32_t type, uint32_t cause_value, bool drain,
                     Ngap_TargetID **tid)
{
    UECommon *c = &ue->c;
    // The state is set whether or not a PDU can be made, so the caller has to go on to
    // nr_ho_required_send even with a null PDU; that function clears the state again.
    ue->ho_type = HO_TYPE_NG;
    ue->ho_state = HO_SOURCE_ONGOING;
    ue->ho_inter_system = type == (uint32_t)HO_TYPE_FIVEGS_TO_EPS;
    ue_abort_cn_bearer_procs(c, 1, drain ? 1 : 0);
    *tid = nullptr;
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, PROC_HO_PREPARATION,
                                      asn1_type_ngap_HandoverRequired, 0);
    if (!pdu)
        return nullptr;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, c, 0);
    auto *ht =
            static_cast<uint32_t *>(ngap_add_ie(ies, IE_HO_TYPE, asn1_type_ngap_HandoverType, 0));
    auto *cause = static_cast<Ngap_Cause *>(ngap_add_ie(ies, IE_CAUSE, asn1_type_ngap_Cause, 1));
    auto *t = static_cast<Ngap_TargetID *>(
            ngap_add_ie(ies, IE_TARGET_ID, asn1_type_ngap_TargetID, 0));
    // The target is returned only if all three IEs exist, so one null test at the caller covers
    // them. The values are filled in here except for the target, which depends on the kind of
    // neighbour.
    if (ht && cause && t) {
        *ht = type;
        cause->choice = NGAP_CAUSE_RADIO_NETWORK;
        cause->u.radioNetwork = cause_value;
        *tid = t;
    }
    return pdu;
}

// Sends the Handover Required that nr_ho_required_start began (@p ok: it was
// completed) and starts TNGRELOCprep; a PDU that is not sent ends the
// handover. @return 0, or -1
int
nr_ho_required_send(NrUeCtx *ue, Ngap_NGAP_PDU *pdu, bool ok)
{
    UECommon *c = &ue->c;
    // The order of the test matters: with ok false the PDU may be null or incomplete and must not
    // be sent. It is then freed here, while one that was passed to ue_ngap_send is not.
    if (!ok || ue_ngap_send(c, pdu) < 0) {
        if (pdu && !ok)
            asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        ue_ng_log(c, LOG_LEVEL_ERROR, "handover required not sent\n");
        nr_ue_clear_ho_state(ue);
        ue->ho_phase = HO_PHASE_NONE;
        ue->ho_inter_system = 0;
        return -1;
    }
    ue->ho_other_cell = nullptr;
    // The relocation timer is what makes nr_ng_preparing true, so the answer of the AMF is
    // accepted from here on.
    nr_ue_ho_start_reloc_timer(ue, HO_PHASE_PREPARATION, c->enb->ho_timers.ng_t_reloc_prep);
    return 0;
}

} // namespace

int
enb_send_ngap_handover_required_nr(NrUeCtx *ue, const NrNcell *n)
{
    UECommon *c = &ue->c;
    if (!ue->amf_node || !ue->amf_ue_id_known)
        return -1;
    // The neighbour's gNB: the upper bits of its 36-bit cell identity.
    const int gnb_bits = n->gnb_id_bits >= 22 && n->gnb_id_bits <= 32 ? n->gnb_id_bits : 32;
    static const uint8_t none[3] = {0xff, 0xff, 0xff};
    const uint8_t *plmn = memcmp(n->plmn, none, 3) != 0 ? n->plmn : ue->plmn;
    const uint8_t *tai_plmn = memcmp(n->tac_plmn, none, 3) != 0 ? n->tac_plmn : ue->plmn;
    // NR_NCELL_TAC_CELL marks a neighbour without a tracking area of its own and stands for the
    // one the UE is in now.
    const uint32_t tac = n->tac == NR_NCELL_TAC_CELL ? ue->tac : (uint32_t)n->tac;
    Ngap_TargetID *tid = nullptr;
    Ngap_NGAP_PDU *pdu = nr_ho_required_start(ue, HO_TYPE_INTRA5GS, RN_HO_DESIRABLE, false, &tid);
    bool ok = tid != nullptr;
    ApIeList *ies = ok ? ngap_pdu_ies(pdu) : nullptr;
    if (ok) {
        // Choice 0 is used at each level here: a RAN node as target, a gNB as its kind, and the
        // gNB id form. The LTE variant differs in the second, where it has 1 for the ng-eNB.
        tid->choice = 0;
        Ngap_TargetRANNodeID *t = &tid->u.targetRANNodeID;
        t->globalRANNodeID.choice = 0;
        Ngap_GlobalGNB_ID *g = &t->globalRANNodeID.u.globalGNB_ID;
        g->gNB_ID.choice = 0;
        ok = ap_set_plmn(&g->pLMNIdentity, plmn) == 0 &&
             asn1_set_bit_string_int(&g->gNB_ID.u.gNB_ID, gnb_bits,
                                     (n->nr_cell_id & 0xFFFFFFFFFull) >> (36 - gnb_bits)) == 0 &&
             ap_set_plmn(&t->selectedTAI.pLMNIdentity, tai_plmn) == 0 &&
             set_octet_string(&t->selectedTAI.tAC, 3, tac & 0xFFFFFF) == 0;
    }
    Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer cont;
    memset(&cont, 0, sizeof(cont));
    // Neither a direct path nor forwarding is offered by an NR source, so the flows are listed
    // without proposals.
    if (ok)
        ok = add_ho_required_sessions(c, ies, &cont, false, false);
    uint8_t *hpi = nullptr;
    // An empty result counts as a failure here as well as a negative one. The buffer is allocated
    // with the ASN.1 allocator and is freed by asn1_free at the end, after its bytes were copied
    // into the container.
    const int len = ok ? set_as_config_nr(ue, &hpi, n->nr_cell_id) : -1;
    ok = ok && len > 0;
    if (ok) {
        cont.rRCContainer.buf = static_cast<uint8_t *>(asn1_malloc((size_t)len));
        ok = cont.rRCContainer.buf != nullptr;
        if (ok) {
            memcpy(cont.rRCContainer.buf, hpi, (size_t)len);
            cont.rRCContainer.len = (uint64_t)len;
        }
        cont.targetCell_ID.choice = 0;
        ok = ok && ngap_set_nr_cgi(&cont.targetCell_ID.u.nR_CGI, plmn, n->nr_cell_id) == 0;
        // The history: the serving cell in front of the cells before it.
        if (ok && ue_ng_history(c))
            ok = asn1_copy_value(asn1_type_ngap_UEHistoryInformation, &cont.uEHistoryInformation,
                                 ue_ng_history(c)) == 0;
        ok = ok && add_last_visited_cell_nr(&cont.uEHistoryInformation, c) == 0;
        auto *o = ok ? static_cast<ASN1OctetString *>(ngap_add_ie(
                               ies, IE_S2T, asn1_type_ngap_SourceToTarget_TransparentContainer, 0))
                     : nullptr;
        ok = o != nullptr;
        if (ok)
            encode_into(o, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                        &cont);
    }
    asn1_free_contents(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                       &cont);
    asn1_free(hpi);
    // This is called on the failure paths too, with ok false, because it undoes the state that
    // nr_ho_required_start has set.
    return nr_ho_required_send(ue, pdu, ok);
}

/* ---- Source: Handover Required of an NR UE towards EPS ---- */

namespace
{

// These are IE ids of S1AP, used inside the container for the target eNB. They are kept apart from
// the NGAP ids above, which are a different number space.
constexpr int kS1IeErabInfoItem = 78, kS1IeImsVoiceFallback = 296, kS1IeEmergencyIndicator = 326,
              kS1IeSecurityIndication = 332;

// The S1AP UE history of an NR UE going to EPS: the serving NR cell
// first, then the stored cells in order (NG-RAN cells as nG-RAN-Cell
// octets, E-UTRAN cells decoded into e-UTRAN-Cell; other kinds, and items
// that do not decode, left out), at most 16 items.
bool
fill_s1_history(S1ap_UE_HistoryInformation *h, NrUeCtx *ue)
{
    // The history is put together in a working copy, so adding the present cell does not alter the
    // list stored with the UE.
    Ngap_UEHistoryInformation own;
    memset(&own, 0, sizeof(own));
    bool ok = true;
    if (const Ngap_UEHistoryInformation *k = ue_ng_history(&ue->c))
        ok = asn1_copy_value(asn1_type_ngap_UEHistoryInformation, &own, k) == 0;
    ok = ok && add_last_visited_cell_nr(&own, &ue->c) == 0;
    for (uint64_t i = 0; ok && i < own.count && h->count < NG_UE_HISTORY_MAX; i++) {
        const Ngap_LastVisitedCellInformation &ci = own.elems[i].lastVisitedCellInformation;
        if (ci.choice == 0) {
            uint8_t *buf = nullptr;
            // The encoded buffer passes to the new item if there is one. If none was made, it is
            // freed here; a failed push then ends the conversion, while an item that could not be
            // encoded is just skipped.
            const int64_t n = asn1_aper_encode(&buf, asn1_type_ngap_LastVisitedNGRANCellInformation,
                                               &ci.u.nGRANCell);
            S1ap_LastVisitedCell_Item *it = n > 0 ? push(h) : nullptr;
            if (it) {
                it->choice = 3; // nG-RAN-Cell
                it->u.nG_RAN_Cell.buf = buf;
                it->u.nG_RAN_Cell.len = (uint64_t)n;
            } else {
                asn1_free(buf);
                ok = n <= 0; // an item that does not encode is left out
            }
        } else if (ci.choice == 1) {
            void *v = nullptr;
            // NGAP keeps the E-UTRAN cell as S1AP octets, whereas the S1AP history holds it as a
            // structure, so it has to be decoded on the way.
            if (asn1_aper_decode(&v, asn1_type_s1ap_LastVisitedEUTRANCellInformation,
                                 ci.u.eUTRANCell.buf, ci.u.eUTRANCell.len, nullptr) < 0 ||
                !v) {
                if (v)
                    asn1_free_value(asn1_type_s1ap_LastVisitedEUTRANCellInformation, v);
                continue;
            }
            S1ap_LastVisitedCell_Item *it = push(h);
            if (it) {
                it->choice = 0; // e-UTRAN-Cell
                // The item gets a deep copy, which is why the decoded value can be freed below
                // whether or not the copy succeeded.
                ok = asn1_copy_value(asn1_type_s1ap_LastVisitedEUTRANCellInformation,
                                     &it->u.e_UTRAN_Cell, v) == 0;
            }
            ok = ok && it;
            asn1_free_value(asn1_type_s1ap_LastVisitedEUTRANCellInformation, v);
        }
    }
    asn1_free_contents(asn1_type_ngap_UEHistoryInformation, &own);
    return ok;
}

// The S1AP SourceeNB-ToTargeteNB-TransparentContainer of an NR UE going to
// the E-UTRA cell @p n, APER-encoded into @p out.
bool
eps_source_to_target(NrUeCtx *ue, const LteNcell *n, const uint8_t plmn[3], int fallback,
                     ASN1OctetString *out)
{
    UECommon *c = &ue->c;
    S1ap_SourceeNB_ToTargeteNB_TransparentContainer cont;
    memset(&cont, 0, sizeof(cont));
    uint8_t *hpi = nullptr;
    const int len = set_as_config_nr_eutra(ue, &hpi);
    // The bytes are copied into the container, so the buffer can be released right away, before
    // the result is looked at.
    bool ok = len > 0 && asn1_set_octet_string_bytes(&cont.rRC_Container, hpi, (uint64_t)len) == 0;
    asn1_free(hpi);
    // The flows that EPS knows by an E-RAB: data forwarding is proposed.
    for_each_session(c, [&](PduSession *s) {
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            // An E-RAB id of 0 means that the flow has no bearer in EPS and cannot be continued
            // there. After a failure the remaining flows are passed over as well.
            if (!ok || !f->erab_id)
                continue;
            auto *it = static_cast<S1ap_E_RABInformationListItem *>(
                    s1ap_add_ie(reinterpret_cast<ApIeList *>(&cont.e_RABInformationList),
                                kS1IeErabInfoItem, asn1_type_s1ap_E_RABInformationListItem, 1));
            ok = it != nullptr;
            if (!ok)
                return;
            cont.e_RABInformationList_present = 1;
            it->e_RAB_ID = f->erab_id;
            it->dL_Forwarding_present = 1;
            it->dL_Forwarding = 0; // dL-Forwarding-proposed
            // The stored indication is an untyped pointer with its ASN.1 type beside it. The type
            // must be compared before the cast, as another protocol's indication has a different
            // layout.
            if (s->sec_indication && s->sec_indication_type == asn1_type_ngap_SecurityIndication) {
                auto *si = static_cast<S1ap_SecurityIndication *>(
                        s1ap_add_ie(reinterpret_cast<ApIeList *>(&it->iE_Extensions),
                                    kS1IeSecurityIndication, asn1_type_s1ap_SecurityIndication, 1));
                ok = si != nullptr;
                if (si) {
                    si->integrityProtectionIndication =
                            static_cast<const Ngap_SecurityIndication *>(s->sec_indication)
                                    ->integrityProtectionIndication;
                    it->iE_Extensions_present = 1;
                }
            }
        }
    });
    // The cell identity is cut to 28 bits, the length of the E-UTRA field. The history is filled
    // last, after the other parts have succeeded.
    ok = ok && ap_set_plmn(&cont.targetCell_ID.pLMNidentity, plmn) == 0 &&
         set_bit_string(&cont.targetCell_ID.cell_ID, 28, n->cell_id & 0xFFFFFFF) == 0 &&
         fill_s1_history(&cont.uE_HistoryInformation, ue);
    if (ok && fallback) {
        auto *ext = reinterpret_cast<ApIeList *>(&cont.iE_Extensions);
        auto *v = static_cast<uint32_t *>(s1ap_add_ie(ext, kS1IeImsVoiceFallback,
                                                      asn1_type_s1ap_IMSvoiceEPSfallbackfrom5G, 1));
        ok = v != nullptr;
        if (v)
            *v = 0; // true
        // The emergency indicator is added only within a fallback, next to the voice fallback
        // indicator. It is not sent on its own.
        if (ok && ue->emergency_fb) {
            auto *e = static_cast<uint32_t *>(s1ap_add_ie(ext, kS1IeEmergencyIndicator,
                                                          asn1_type_s1ap_EmergencyIndicator, 1));
            ok = e != nullptr;
            if (e)
                *e = 0; // true
        }
        cont.iE_Extensions_present = 1;
    }
    if (ok)
        encode_into(out, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, &cont);
    asn1_free_contents(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, &cont);
    return ok;
}

} // namespace

int
enb_send_ngap_handover_required_eutra(NrUeCtx *ue, const LteNcell *n, int fallback)
{
    UECommon *c = &ue->c;
    // The target of a handover to EPS is named by its eNB; a home eNB has
    // no identity of that form here.
    if (n->enb_type == 3) {
        ue_ng_log(c, LOG_LEVEL_WARN, "no eNB identity for home eNB neighbour %07x\n", n->cell_id);
        return HO_START_NO_PATH;
    }
    if (!ue->amf_node || !ue->amf_ue_id_known)
        return -1;
    static const uint8_t none[3] = {0xff, 0xff, 0xff};
    const uint8_t *plmn = memcmp(n->plmn, none, 3) != 0 ? n->plmn : ue->plmn;
    const uint8_t *tai_plmn = memcmp(n->tac_plmn, none, 3) != 0 ? n->tac_plmn : ue->plmn;
    Ngap_TargetID *tid = nullptr;
    // With drain set, queued bearer procedures are dropped too: they belong to the 5G core and
    // could not go on after the move to EPS.
    Ngap_NGAP_PDU *pdu =
            nr_ho_required_start(ue, (uint32_t)HO_TYPE_FIVEGS_TO_EPS,
                                 fallback ? RN_TIME_CRITICAL_HO : RN_HO_DESIRABLE, true, &tid);
    bool ok = tid != nullptr;
    ApIeList *ies = ok ? ngap_pdu_ies(pdu) : nullptr;
    if (ok) {
        tid->choice = 1; // targeteNB-ID
        Ngap_TargeteNB_ID *t = &tid->u.targeteNB_ID;
        // An eNB of EPS has the same identity forms as an ng-eNB, so the same function names both.
        // The tracking area code has two octets here, against three in 5GS.
        ok = ngap_set_target_ng_enb_id(&t->globalENB_ID, plmn, n) == 0 &&
             ap_set_plmn(&t->selected_EPS_TAI.pLMNIdentity, tai_plmn) == 0 &&
             set_octet_string(&t->selected_EPS_TAI.ePS_TAC, 2, n->tac) == 0;
    }
    // The sessions, without forwarding proposals of their flows: those go
    // per E-RAB in the S1AP container.
    Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer unused;
    memset(&unused, 0, sizeof(unused));
    // The call is needed for the session list in the message. It also fills an NGAP container,
    // which an eNB could not read, so that one is discarded and an S1AP container is built below.
    if (ok)
        ok = add_ho_required_sessions(c, ies, &unused, false, false);
    asn1_free_contents(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                       &unused);
    if (ok) {
        auto *o = static_cast<ASN1OctetString *>(
                ngap_add_ie(ies, IE_S2T, asn1_type_ngap_SourceToTarget_TransparentContainer, 0));
        ok = o && eps_source_to_target(ue, n, plmn, fallback, o);
    }
    return nr_ho_required_send(ue, pdu, ok);
}

namespace
{

int
send_handover_cancel(UECommon *ue, int reason)
{
    Ngap_NGAP_PDU *pdu =
            ngap_new_pdu(AP_INITIATING_MESSAGE, PROC_HO_CANCEL, asn1_type_ngap_HandoverCancel, 0);
    if (!pdu)
        return -1;
    ngap_add_ue_ids(ngap_pdu_ies(pdu), ue, 0);
    if (auto *c = static_cast<Ngap_Cause *>(
                ngap_add_ie(ngap_pdu_ies(pdu), IE_CAUSE, asn1_type_ngap_Cause, 1))) {
        c->choice = NGAP_CAUSE_RADIO_NETWORK;
        // The two timer expiries have causes of their own, which tell the AMF at what point the
        // handover was given up. Other reasons are sent as unspecified.
        const int v = reason == HO_CANCEL_RELOC_PREP      ? (int)RN_TNGRELOCPREP_EXPIRY
                      : reason == HO_CANCEL_RELOC_OVERALL ? (int)RN_TNGRELOCOVERALL_EXPIRY
                                                          : (int)NGAP_RN_UNSPECIFIED;
        c->u.radioNetwork = (uint32_t)v;
    }
    return ue_ngap_send(ue, pdu);
}

int
send_handover_notify(UECommon *ue)
{
    Ngap_NGAP_PDU *pdu =
            ngap_new_pdu(AP_INITIATING_MESSAGE, PROC_HO_NOTIFY, asn1_type_ngap_HandoverNotify, 1);
    if (!pdu)
        return -1;
    ngap_add_ue_ids(ngap_pdu_ies(pdu), ue, 0);
    // The location tells the AMF in which cell the UE has arrived. The notify is the message that
    // makes the core network move the UE's downlink here.
    ngap_add_user_location_info(ngap_pdu_ies(pdu), 1, ue);
    return ue_ngap_send(ue, pdu);
}

} // namespace

int
enb_send_ngap_handover_cancel(LteUeCtx *ue, int reason)
{
    return send_handover_cancel(&ue->c, reason);
}

int
enb_send_ngap_handover_notify(LteUeCtx *ue)
{
    return send_handover_notify(&ue->c);
}

int
enb_send_ngap_handover_cancel_nr(NrUeCtx *ue, int reason)
{
    return send_handover_cancel(&ue->c, reason);
}

int
enb_send_ngap_handover_notify_nr(NrUeCtx *ue)
{
    return send_handover_notify(&ue->c);
}

namespace
{

// Path Switch Request of an LTE or NR UE.
int
send_path_switch_request(UECommon *ue)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, PROC_PATH_SWITCH,
                                      asn1_type_ngap_PathSwitchRequest, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    const NrUeCtx *nu = ue->type == UE_TYPE_NR ? nr_ue(ue) : nullptr;
    const LteUeCtx *lu = nu ? nullptr : lte_ue(ue);
    ngap_add_ran_ue_ngap_id(ies, (uint32_t)ue->enb_ue_id, 0);
    // The id is the one the source held for the UE at its AMF connection. With it the AMF finds
    // the UE, and the acknowledge may bring a new one.
    if (auto *a = static_cast<ASN1BigInt *>(
                ngap_add_ie(ies, IE_SOURCE_AMF_UE_ID, asn1_type_ngap_AMF_UE_NGAP_ID, 0)))
        asn1_bigint_set_u64(a, nu ? nu->amf_ue_id : lu->amf_ue_id);
    ngap_add_user_location_info(ies, 1, ue);
    // The masks from where each UE kind keeps them.
    if (auto *sec = static_cast<Ngap_UESecurityCapabilities *>(
                ngap_add_ie(ies, IE_UE_SEC_CAPS, asn1_type_ngap_UESecurityCapabilities, 1))) {
        // The lists are sent back as this node got them, so that the AMF can compare them with its
        // own and correct them in the acknowledge.
        set_bit_string(&sec->nRencryptionAlgorithms, 16, nu ? nu->ue_sec_cap_enc : lu->nr_sec_nea);
        set_bit_string(&sec->nRintegrityProtectionAlgorithms, 16,
                       nu ? nu->ue_sec_cap_int : lu->nr_sec_nia);
        set_bit_string(&sec->eUTRAencryptionAlgorithms, 16,
                       nu ? nu->eutra_sec_cap_enc : lu->sec_caps_eea);
        set_bit_string(&sec->eUTRAintegrityProtectionAlgorithms, 16,
                       nu ? nu->eutra_sec_cap_int : lu->sec_caps_eia);
    }
    GtpuInstance *gtp = ue_gtp(ue);
    Ngap_PDUSessionResourceToBeSwitchedDLList *dl = nullptr;
    Ngap_PDUSessionResourceFailedToSetupListPSReq *failed = nullptr;
    for_each_session(ue, [&](PduSession *s) {
        // SETUP is the state of a session the Xn admission accepted. The request settles the list
        // as the handover acknowledge does: accepted sessions move to NEW and the others are
        // freed, so it can be built once.
        if (s->state != PDU_SESSION_STATE_SETUP) {
            // Refused at the Xn admission: reported with its cause, then gone.
            if (!failed)
                failed = static_cast<Ngap_PDUSessionResourceFailedToSetupListPSReq *>(
                        ngap_add_ie(ies, IE_FAILED_LIST_PS_REQ,
                                    asn1_type_ngap_PDUSessionResourceFailedToSetupListPSReq, 1));
            if (Ngap_PDUSessionResourceFailedToSetupItemPSReq *it =
                        failed ? push(failed) : nullptr) {
                it->pDUSessionID = s->id;
                Ngap_PathSwitchRequestSetupFailedTransfer t;
                memset(&t, 0, sizeof(t));
                t.cause.choice = NGAP_CAUSE_RADIO_NETWORK;
                t.cause.u.radioNetwork = ngap_cause_of_xn(s->failure_cause);
                encode_into(&it->pathSwitchRequestSetupFailedTransfer,
                            asn1_type_ngap_PathSwitchRequestSetupFailedTransfer, &t);
            }
            enb_pdu_session_free(s, 1);
            return;
        }
        if (!dl)
            dl = static_cast<Ngap_PDUSessionResourceToBeSwitchedDLList *>(
                    ngap_add_ie(ies, IE_TO_BE_SWITCHED_LIST,
                                asn1_type_ngap_PDUSessionResourceToBeSwitchedDLList, 0));
        // The list pointer is checked before the push because the IE may not have been added; the
        // session is then left as it is and the request fails below.
        Ngap_PDUSessionResourceToBeSwitchedDLItem *it = dl ? push(dl) : nullptr;
        if (!it)
            return;
        it->pDUSessionID = s->id;
        // The session's downlink now ends here.
        if (!s->dl_tunnel && gtp)
            s->dl_tunnel = gtp_u_tunnel_new(gtp, s, lte_enb_send_nr, pdu_session_dl_end_marker,
                                            s->payload_kind, 0, 0);
        Ngap_PathSwitchRequestTransfer t;
        memset(&t, 0, sizeof(t));
        t.dL_NGU_UP_TNLInformation.choice = 0;
        ngap_set_gtp_endpoint(&t.dL_NGU_UP_TNLInformation.u.gTPTunnel.transportLayerAddress,
                              &t.dL_NGU_UP_TNLInformation.u.gTPTunnel.gTP_TEID, &ue->enb->gtp_addr,
                              s->dl_tunnel ? s->dl_tunnel->teid : 0);
        // The result of the user plane security is reported once per session, with the indication
        // it answers if that is an NGAP one. An indication of another type is left out instead of
        // being copied through the wrong layout.
        if (s->report_sec_result) {
            t.userPlaneSecurityInformation_present = 1;
            Ngap_UserPlaneSecurityInformation &u = t.userPlaneSecurityInformation;
            u.securityResult.integrityProtectionResult = s->integrity_applied ? 0 : 1;
            u.securityResult.confidentialityProtectionResult = s->ciphering_applied ? 0 : 1;
            if (s->sec_indication && s->sec_indication_type == asn1_type_ngap_SecurityIndication)
                asn1_copy_value(asn1_type_ngap_SecurityIndication, &u.securityIndication,
                                s->sec_indication);
            s->report_sec_result = 0;
        }
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            // The flows that are still in the session are the accepted ones, so they are listed
            // without a look at their state.
            if (Ngap_QosFlowAcceptedItem *a = push(&t.qosFlowAcceptedList))
                a->qosFlowIdentifier = f->qfi;
        }
        encode_into(&it->pathSwitchRequestTransfer, asn1_type_ngap_PathSwitchRequestTransfer, &t);
        asn1_free_contents(asn1_type_ngap_PathSwitchRequestTransfer, &t);
        s->state = PDU_SESSION_STATE_NEW;
    });
    // A path switch needs at least one session. The PDU was not sent and is freed here; the
    // sessions that were refused are gone from the context by now.
    if (!dl) {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        ue_ng_log(ue, LOG_LEVEL_ERROR, "path switch request without a session\n");
        return -1;
    }
    return ue_ngap_send(ue, pdu);
}

} // namespace

int
enb_send_ngap_path_switch_request(LteUeCtx *ue)
{
    return send_path_switch_request(&ue->c);
}

int
enb_send_ngap_path_switch_request_nr(NrUeCtx *ue)
{
    return send_path_switch_request(&ue->c);
}

/* ---- Dispatcher ---- */

void
enb_ng_ho_install(NgapHost *host)
{
    // NGAP calls this hook for received PDUs of the mobility procedures, so it has to be installed
    // before an AMF can send one.
    host->ops.mobility_pdu = enb_recv_ngap_mobility_pdu;
}

int
enb_recv_ngap_mobility_pdu(void *opaque, CnNode *node, const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    // The code is read through the initiating message for the other outcomes as well. That relies
    // on the three members of the union having the procedure code in the same place.
    const int code = (int)pdu->u.initiatingMessage.procedureCode;
    // A result of 1 means that the PDU was taken, also when the handler refused or ignored it, and
    // 0 that it belongs to no procedure handled here. The same code occurs with different
    // outcomes: preparation succeeds with a Handover Command and fails with a Preparation Failure.
    switch (pdu->choice) {
    case AP_INITIATING_MESSAGE:
        if (code == PROC_HO_RESOURCE_ALLOCATION) {
            enb_recv_ngap_handover_request(enb, node, pdu, stream);
            return 1;
        }
        if (code == PROC_DL_RAN_STATUS) {
            enb_recv_ngap_downlink_ran_status_transfer(enb, node, pdu, stream);
            return 1;
        }
        return 0;
    case AP_SUCCESSFUL_OUTCOME:
        if (code == PROC_HO_PREPARATION) {
            enb_recv_ngap_handover_command(enb, node, pdu, stream);
            return 1;
        }
        if (code == PROC_PATH_SWITCH) {
            enb_recv_ngap_path_switch_request_acknowledge(enb, node, pdu, stream);
            return 1;
        }
        return code == PROC_HO_CANCEL; // the acknowledge of a cancel: nothing to do
    case AP_UNSUCCESSFUL_OUTCOME:
        if (code == PROC_HO_PREPARATION) {
            enb_recv_ngap_handover_preparation_failure(enb, node, pdu, stream);
            return 1;
        }
        if (code == PROC_PATH_SWITCH) {
            enb_recv_ngap_path_switch_request_failure(enb, node, pdu, stream);
            return 1;
        }
        return 0;
    default:
        return 0;
    }
}
