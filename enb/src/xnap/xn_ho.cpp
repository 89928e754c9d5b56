// XnAP handover of the ng-eNB's LTE UEs: the target's Handover Request with
// its PDU session and QoS flow admission, Handover Preparation Failure,
// Handover Cancel and SN Status Transfer at the target; Handover Cancel and
// UE Context Release senders.
#include "enb/xnap/xn_ho.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent_ids.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/x2ap/enb_x2ap.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "network/cn_select.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

enum {
    IE_CAUSE = 7,
    IE_GUAMI = 15,
    IE_MASKED_IMEISV = 22,
    IE_SOURCE_UE_ID = 73,
    IE_TARGET_CELL = 78,
    IE_TARGET_UE_ID = 79,
    IE_UE_CONTEXT_INFO = 83,
    EXT_MAX_IP_RATE_DL = 114,
    PROC_HO_PREPARATION = 0,
    PROC_HO_CANCEL = 2,
    PROC_UE_CONTEXT_RELEASE = 6,
};

void
xn_log(EnbCtx *enb, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void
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

uint64_t
bigint(const ASN1BigInt *v)
{
    uint64_t r = 0;
    return asn1_bigint_get_u64(v, &r) == 0 ? r : 0;
}

bool
five_qi_is_gbr(int q, bool gbr_info)
{
    return (q >= 1 && q <= 4) || (q >= 65 && q <= 67) || (q >= 71 && q <= 76) ||
           (q >= 82 && q <= 90) || (q >= 128 && gbr_info);
}

bool
cell_has_5qi(const LteCell *cell, int q)
{
    for (int i = 0; i < cell->drb_config_count; i++)
        if (cell->drb_config[i].qci == q)
            return true;
    return false;
}

// The 5GC PLMN entry of @p cell serving @p plmn, or null.
const PlmnInfo *
cell_plmn_entry(const CellCommon *cell, const uint8_t plmn[3])
{
    for (int e = 0; e < cell->plmn_5gc_count; e++)
        for (int p = 0; p < cell->plmn_5gc[e].id_count; p++)
            if (!memcmp(cell->plmn_5gc[e].ids[p].plmn, plmn, 3))
                return &cell->plmn_5gc[e];
    return nullptr;
}

void
send_preparation_failure(XNode *x, uint32_t source_id, int cause, uint16_t stream)
{
    Xnap_XnAP_PDU *pdu = xnap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, PROC_HO_PREPARATION,
                                      asn1_type_xnap_HandoverPreparationFailure, 0);
    if (!pdu)
        return;
    if (auto *id = static_cast<uint32_t *>(xnap_add_ie(xnap_pdu_ies(pdu), IE_SOURCE_UE_ID,
                                                       asn1_type_xnap_NG_RANnodeUEXnAPID, 1)))
        *id = source_id;
    xnap_add_cause(xnap_pdu_ies(pdu), XNAP_CAUSE_RADIO_NETWORK, cause, 1);
    if (stream >= x->out_streams)
        stream = x->out_streams > 0 ? (uint16_t)(x->out_streams - 1) : 0;
    xnap_send_free(x, pdu, stream);
}

// The QoS flows of one session: admitted (first admitted QFI the default)
// or failed with their cause. @return the admitted count; *last the cause
// of the last failed flow.
int
admit_flows(LteUeCtx *ue, LteCell *cell, PduSession *s, const Xnap_QoSFlowsToBeSetup_List *l,
            int *last)
{
    int admitted = 0;
    for (uint64_t i = 0; i < l->count; i++) {
        const Xnap_QoSFlowsToBeSetup_Item *it = &l->elems[i];
        const int qfi = it->qfi;
        if (qfi > 0 && qfi < PDU_SESSION_QFI_MAX && s->flows[qfi])
            continue;
        auto *f = tvk_new<QosFlow>();
        if (!f)
            continue;
        f->qfi = (uint8_t)(qfi & 0xFF);
        f->tos = -1;
        list_add_tail(&f->link, &s->flow_list);
        const Xnap_QoSFlowLevelQoSParameters &p = it->qosFlowLevelQoSParameters;
        int q = 0;
        if (p.qos_characteristics.choice == 0)
            q = p.qos_characteristics.u.non_dynamic.fiveQI;
        else if (p.qos_characteristics.choice == 1 && p.qos_characteristics.u.dynamic.fiveQI_present)
            q = p.qos_characteristics.u.dynamic.fiveQI;
        int cause = -1;
        const bool gbr = five_qi_is_gbr(q, p.gBRQoSFlowInfo_present != 0);
        if (qfi <= 0 || qfi >= PDU_SESSION_QFI_MAX)
            cause = XNAP_RN_UNKNOWN_QOS_FLOW_ID;
        else if (q <= 0 || q > 254 || (gbr && !p.gBRQoSFlowInfo_present))
            cause = XNAP_RN_INVALID_QOS_COMBINATION;
        else if (!cell_has_5qi(cell, q))
            cause = XNAP_RN_NOT_SUPPORTED_5QI;
        else if (!rbs_drb_ids_available(&ue->c.rbs, admitted + 1))
            cause = XNAP_RN_INSUFFICIENT_UE_CAPABILITIES;
        f->five_qi = (uint8_t)q;
        if (cause >= 0) {
            f->state = QOS_FLOW_STATE_FAILED;
            f->failure_cause = cause;
            *last = cause;
            continue;
        }
        s->flows[qfi] = f;
        f->gbr = gbr;
        if (gbr) {
            f->mfbr_dl = bigint(&p.gBRQoSFlowInfo.maxFlowBitRateDL);
            f->mfbr_ul = bigint(&p.gBRQoSFlowInfo.maxFlowBitRateUL);
            f->gfbr_dl = bigint(&p.gBRQoSFlowInfo.guaranteedFlowBitRateDL);
            f->gfbr_ul = bigint(&p.gBRQoSFlowInfo.guaranteedFlowBitRateUL);
            // Counted in the UE's totals, given back when the flow goes.
            ue->c.gbr_ul_bitrate += (int64_t)f->gfbr_ul;
            ue->c.gbr_dl_bitrate += (int64_t)f->gfbr_dl;
        } else {
            f->reflective_qos = p.reflectiveQoS_present && p.reflectiveQoS == 0;
        }
        f->arp_priority = (uint8_t)p.allocationAndRetentionPrio.priorityLevel;
        if (it->e_RAB_ID_present)
            f->erab_id = (uint8_t)it->e_RAB_ID;
        f->state = QOS_FLOW_STATE_ADMITTED;
        if (!s->first_qfi)
            s->first_qfi = f->qfi;
        admitted++;
    }
    return admitted;
}

// One PDUSessionResourcesToBeSetup-Item: admitted (state set up) or failed
// with its XnAP cause. @return 1 when admitted
int
admit_session(LteUeCtx *ue, LteCell *cell, const Xnap_PDUSessionResourcesToBeSetup_Item *it)
{
    if (enb_pdu_session_find(&ue->c, (int)it->pduSessionId))
        return 0;
    PduSession *s = enb_pdu_session_alloc(&ue->c, (int)it->pduSessionId);
    if (!s)
        return 0;
    s->state = PDU_SESSION_STATE_FAILED;
    s->failure_cause = XNAP_RN_UNSPECIFIED;
    s->snssai.sst = it->s_NSSAI.sst.len == 1 ? it->s_NSSAI.sst.buf[0] : 0;
    s->snssai.sd_present = it->s_NSSAI.sd_present && it->s_NSSAI.sd.len == 3;
    s->snssai.sd = s->snssai.sd_present ? get_octet_string(&it->s_NSSAI.sd) : 0;
    EnbCtx *enb = ue->c.enb;
    if (!ue_cell_supports_s_nssai(&ue->c, &s->snssai)) {
        xn_log(enb, LOG_LEVEL_WARN, "unsupported S-NSSAI, reject PDU session %d\n", s->id);
        s->failure_cause = XNAP_RN_SLICE_NOT_SUPPORTED;
        return 0;
    }
    if (it->uL_NG_U_TNLatUPF.choice != 0) {
        xn_log(enb, LOG_LEVEL_WARN, "unsupported uL-NG-U-TNLatUPF type\n");
        return 0;
    }
    const auto &g = it->uL_NG_U_TNLatUPF.u.gtpTunnel;
    if (ngap_get_gtp_endpoint(&s->ul_ep, &g.tnl_address, &g.gtp_teid, enb->gtp_prefer_ipv4,
                              GTP_U_PORT) < 0) {
        xn_log(enb, LOG_LEVEL_WARN, "failed to parse uL-NG-U-TNLatUPF\n");
        return 0;
    }
    s->session_type = (int32_t)it->pduSessionType;
    s->payload_kind = it->pduSessionType <= 2   ? GTP_U_PAYLOAD_IP
                      : it->pduSessionType == 3 ? GTP_U_PAYLOAD_ETH
                                                : GTP_U_PAYLOAD_NONE;
    int last = XNAP_RN_UNSPECIFIED;
    bool non_gbr = false;
    if (admit_flows(ue, cell, s, &it->qosFlowsToBeSetup_List, &last) == 0) {
        s->failure_cause = last;
        return 0;
    }
    QosFlow *f;
    list_for_each_entry(f, &s->flow_list, link)
    {
        if (f->state == QOS_FLOW_STATE_ADMITTED && !f->gbr)
            non_gbr = true;
    }
    if (non_gbr) {
        if (!it->pduSessionAMBR_present) {
            xn_log(enb, LOG_LEVEL_WARN, "missing PDU session AMBR\n");
            return 0;
        }
        s->ambr_dl = bigint(&it->pduSessionAMBR.downlink_session_AMBR);
        s->ambr_ul = bigint(&it->pduSessionAMBR.uplink_session_AMBR);
    } else if (it->pduSessionAMBR_present) {
        s->ambr_dl = bigint(&it->pduSessionAMBR.downlink_session_AMBR);
        s->ambr_ul = bigint(&it->pduSessionAMBR.uplink_session_AMBR);
    }
    // User-plane security.
    s->integrity_applied = 0;
    s->ciphering_applied = 1;
    if (it->securityIndication_present) {
        const Xnap_SecurityIndication &si = it->securityIndication;
        s->report_sec_result = 1;
        if (si.integrityProtectionIndication != 2) { // required or preferred
            if (!si.maximumIPdatarate_present) {
                s->failure_cause = XNAP_RN_UE_MAX_IP_DATA_RATE;
                return 0;
            }
            const uint32_t ul = si.maximumIPdatarate.maxIPrate_UL;
            uint32_t dl = ul;
            if (si.maximumIPdatarate.iE_Extensions_present)
                if (const auto *d = static_cast<const uint32_t *>(xnap_find_ie(
                            reinterpret_cast<const ApIeList *>(&si.maximumIPdatarate.iE_Extensions),
                            EXT_MAX_IP_RATE_DL, asn1_type_xnap_MaxIPrate)))
                    dl = *d;
            // bitrate64kbs (0) while the session AMBR of the direction is above it.
            const bool limited = (ul == 0 && s->ambr_ul > 64000) || (dl == 0 && s->ambr_dl > 64000);
            if (si.integrityProtectionIndication == 0) {
                if (limited) {
                    s->failure_cause = XNAP_RN_UE_MAX_IP_DATA_RATE;
                    return 0;
                }
                s->integrity_applied = 1;
            } else {
                s->integrity_applied = limited ? 0 : 1;
            }
        }
        s->ciphering_applied = si.confidentialityProtectionIndication != 2;
    }
    s->state = PDU_SESSION_STATE_SETUP;
    return 1;
}

// Target: Handover Request.
void
enb_recv_xnap_handover_request(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu, uint16_t stream)
{
    const auto *src_id =
            ie_of<uint32_t>(pdu, IE_SOURCE_UE_ID, asn1_type_xnap_NG_RANnodeUEXnAPID);
    const auto *tcgi = ie_of<Xnap_Target_CGI>(pdu, IE_TARGET_CELL, asn1_type_xnap_Target_CGI);
    if (!src_id || !tcgi) {
        xn_log(enb, LOG_LEVEL_ERROR, "Invalid handover request\n");
        return;
    }
    int cause = XNAP_RN_UNSPECIFIED;
    LteUeCtx *ue = nullptr;
    LteRrc_HandoverPreparationInformation *hpi = nullptr;
    auto fail = [&](int c) {
        if (ue)
            ue_free(ue);
        if (hpi)
            asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
        send_preparation_failure(x, *src_id, c, stream);
    };
    // Step 2: an AMF association of the association's kind for the GUAMI.
    const auto *g = ie_of<Xnap_GUAMI>(pdu, IE_GUAMI, asn1_type_xnap_GUAMI);
    CnGuami guami = {};
    CnNode *amf = nullptr;
    if (g && g->plmn_ID.len == 3 && g->amf_region_id.len == 8 && g->amf_set_id.len == 10 &&
        g->amf_pointer.len == 6) {
        ap_get_plmn(guami.plmn, &g->plmn_ID);
        guami.region_id = (uint8_t)asn1_bit_string_to_int(&g->amf_region_id);
        guami.set_id = (uint16_t)asn1_bit_string_to_int(&g->amf_set_id);
        guami.pointer = (uint8_t)asn1_bit_string_to_int(&g->amf_pointer);
        amf = find_ng_connection_by_guami(enb->net,
                                          x->type == X_TYPE_XnAP ? CN_TYPE_AMF : CN_TYPE_AMF_NG_ENB,
                                          nullptr, -1, &guami);
    }
    if (!amf) {
        fail(XNAP_RN_UNKNOWN_GUAMI_ID);
        return;
    }
    // Step 3.
    const auto *ctx = ie_of<Xnap_UEContextInfoHORequest>(pdu, IE_UE_CONTEXT_INFO,
                                                        asn1_type_xnap_UEContextInfoHORequest);
    if (!ctx) {
        xn_log(enb, LOG_LEVEL_ERROR, "Invalid handover request\n");
        return;
    }
    // Steps 4 and 5: an E-UTRA cell of this base station (NR cells are not
    // served through this association kind).
    LteCell *cell = nullptr;
    if (amf->type == CN_TYPE_AMF_NG_ENB && tcgi->choice == 1) {
        uint8_t plmn[3];
        uint32_t cid;
        xnap_get_eutra_cgi(plmn, &cid, &tcgi->u.e_utra);
        cell = enb_find_cell_by_ecgi(enb, plmn, cid);
    }
    if (!cell) {
        fail(XNAP_RN_CELL_NOT_AVAILABLE);
        return;
    }
    CellCommon *cc = &cell->cell_common;
    const PlmnInfo *entry = cell_plmn_entry(cc, guami.plmn);
    if (cell_check_ue_capacity(cc) || cc->ul_earfcn == ENB_NO_UL_FREQ || !entry ||
        !(ue = ue_alloc(cell, -1))) {
        fail(XNAP_RN_NO_RADIO_RESOURCES);
        return;
    }
    ue->ho_type = HO_TYPE_XN;
    ue->ho_state = HO_TARGET_WAITING;
    ue->ho_full_config = cell->ueo.ho_force_full_config;
    ue->ho_inter_system = 0;
    ue->ho_pdcp_flags = 0;
    const Xnap_UESecurityCapabilities &sc = ctx->ueSecurityCapabilities;
    auto mask = [](const ASN1BitString *b) -> uint16_t {
        return b->len == 16 ? xnap_mask_from_xn((uint16_t)get_bit_string(b)) : 0;
    };
    ue->sec_caps_eea = mask(&sc.e_utra_EncyptionAlgorithms);
    ue->sec_caps_eia = mask(&sc.e_utra_IntegrityProtectionAlgorithms);
    ue->nr_sec_nea = mask(&sc.nr_EncyptionAlgorithms);
    ue->nr_sec_nia = mask(&sc.nr_IntegrityProtectionAlgorithms);
    ue->sec_caps_present = 1;
    // Step 6.
    if (x_node_alloc_ue_id(&ue->x2, x) < 0) {
        fail(XNAP_RN_NO_RADIO_RESOURCES);
        return;
    }
    // Step 7.
    ue->cn_node = amf;
    UeSctpStream sst = {&amf->out_streams, &amf->next_stream};
    ue->c.cn_stream = enb_ue_next_sctp_stream(&sst);
    ue->c.cn_5gc = 1;
    ue->cn_ctx = 1;
    ue->guami = guami;
    memcpy(ue->plmn, guami.plmn, 3);
    ue->tac_5gc = (uint16_t)entry->tac;
    ue->amf_ue_id = bigint(&ctx->ng_c_UE_reference);
    ue->amf_ue_id_known = 1;
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    ue->x2.peer_id = *src_id;
    ue->ambr_dl = bigint(&ctx->ue_AMBR.dl_UE_AMBR);
    ue->ambr_ul = bigint(&ctx->ue_AMBR.ul_UE_AMBR);
    if (const auto *m = ie_of<ASN1BitString>(pdu, IE_MASKED_IMEISV, asn1_type_xnap_MaskedIMEISV);
        m && m->len == 64) {
        ue->ng_imeisv_present = 1;
        ue->ng_masked_imeisv = asn1_bit_string_to_int(m);
    }
    // Step 8: the source's radio configuration with the key as received.
    if (ctx->securityInformation.key_NG_RAN_Star.len != 256) {
        fail(cause);
        return;
    }
    const int rd = enb_decode_handover_preparation_information(
            ue, ctx->rrc_Context.buf, (int)ctx->rrc_Context.len, &hpi,
            ctx->securityInformation.key_NG_RAN_Star.buf, (int)ctx->securityInformation.ncc);
    if (rd < 0) {
        fail(rd == -2 ? XNAP_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED : cause);
        return;
    }
    if ((ue->br && !cell->br_enabled) || ue_allocate_resources(ue) < 0) {
        fail(XNAP_RN_NO_RADIO_RESOURCES);
        return;
    }
    // Step 9: the sessions.
    int admitted = 0;
    const auto &sl = ctx->pduSessionResourcesToBeSetup_List;
    for (uint64_t i = 0; i < sl.count; i++) {
        admitted += admit_session(ue, cell, &sl.elems[i]);
        PduSession *s = enb_pdu_session_find(&ue->c, (int)sl.elems[i].pduSessionId);
        if (s && s->state == PDU_SESSION_STATE_FAILED)
            cause = s->failure_cause;
    }
    // Step 10.
    if (!admitted) {
        fail(cause);
        return;
    }
    // Step 12: the command. This base station does not build the RRC
    // container of a UE on the 5G core yet, and without it the handover
    // cannot be acknowledged: the request is refused with the handover cause.
    uint8_t *cmd = nullptr;
    if (build_handover_command(ue, &cmd, hpi, 0, 0, nullptr, 0) >= 0)
        tvk_free(cmd);
    fail(cause);
}

// Target: Handover Cancel.
void
enb_recv_xnap_handover_cancel(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu)
{
    const auto *src = ie_of<uint32_t>(pdu, IE_SOURCE_UE_ID, asn1_type_xnap_NG_RANnodeUEXnAPID);
    if (!src) {
        xn_log(enb, LOG_LEVEL_ERROR, "Invalid handover cancel message\n");
        return;
    }
    LteUeCtx *ue = nullptr;
    for (int i = 0; i < enb->lte_cell_count && !ue; i++) {
        UECommon *c;
        list_for_each_entry(c, &enb->lte_cells[i]->cell_common.ue_list, link)
        {
            if (c->type == UE_TYPE_LTE && lte_ue(c)->x2.x_peer == x &&
                lte_ue(c)->x2.peer_id == (int64_t)*src) {
                ue = lte_ue(c);
                break;
            }
        }
    }
    if (!ue) {
        xn_log(enb, LOG_LEVEL_ERROR, "Invalid source NG-RAN node UE XnAP ID\n");
        return;
    }
    ue_detach_x_peer(&ue->x2);
    if (ue->ho_state == HO_TARGET_WAITING) {
        cevent_inc(&ue->c.cell_common->counters, CEV_HANDOVER_TARGET_CANCEL);
        ue_schedule_free(&ue->c, 0);
    } else {
        xn_log(enb, LOG_LEVEL_ERROR, "UE not in HO target waiting state\n");
    }
}

// The UE's association when it is a set-up Xn one, else null after @p what.
XNode *
ue_xn(LteUeCtx *ue, const char *what)
{
    XNode *x = ue->x2.x_peer;
    if (x && x->setup_done && (x->type == X_TYPE_XnAP || x->type == X_TYPE_XnAP_NG_ENB))
        return x;
    if (ue->c.enb && ue->c.enb->net)
        xnap_log(ue->c.enb->net, 1, "no Xn connection to send %s\n", what);
    return nullptr;
}

void
add_ue_id(ApIeList *ies, int id, uint32_t v)
{
    if (auto *p = static_cast<uint32_t *>(xnap_add_ie(ies, id, asn1_type_xnap_NG_RANnodeUEXnAPID, 0)))
        *p = v;
}

} // namespace

uint16_t
xnap_mask_to_xn(uint16_t mask)
{
    return (uint16_t)(mask >> 1);
}

uint16_t
xnap_mask_from_xn(uint16_t mask)
{
    return (uint16_t)(mask << 1);
}

void
enb_send_xnap_handover_cancel(LteUeCtx *ue, int reason)
{
    XNode *x = ue_xn(ue, "handover cancel");
    if (!x)
        return;
    Xnap_XnAP_PDU *pdu =
            xnap_new_pdu(AP_INITIATING_MESSAGE, PROC_HO_CANCEL, asn1_type_xnap_HandoverCancel, 1);
    if (!pdu)
        return;
    add_ue_id(xnap_pdu_ies(pdu), IE_SOURCE_UE_ID, ue->x2.local_id);
    const int value = reason == HO_CANCEL_RELOC_PREP      ? (int)XNAP_RN_TXNRELOCPREP_EXPIRY
                      : reason == HO_CANCEL_RELOC_OVERALL ? (int)XNAP_RN_TXNRELOCOVERALL_EXPIRY
                                                          : (int)XNAP_RN_UNSPECIFIED;
    xnap_add_cause(xnap_pdu_ies(pdu), XNAP_CAUSE_RADIO_NETWORK, value, 1);
    xnap_send_free(x, pdu, ue->x2.stream);
}

void
xnap_send_ue_context_release(LteUeCtx *ue)
{
    XNode *x = ue_xn(ue, "UE context release");
    if (!x)
        return;
    Xnap_XnAP_PDU *pdu = xnap_new_pdu(AP_INITIATING_MESSAGE, PROC_UE_CONTEXT_RELEASE,
                                      asn1_type_xnap_UEContextRelease, 0);
    if (!pdu)
        return;
    add_ue_id(xnap_pdu_ies(pdu), IE_SOURCE_UE_ID, (uint32_t)ue->x2.peer_id);
    add_ue_id(xnap_pdu_ies(pdu), IE_TARGET_UE_ID, ue->x2.local_id);
    xnap_send_free(x, pdu, ue->x2.stream);
}

void
enb_recv_xnap_ue_pdu(void *opaque, XNode *node, const Xnap_XnAP_PDU *pdu, uint16_t stream)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    const int code = (int)pdu->u.initiatingMessage.procedureCode;
    if (pdu->choice == AP_INITIATING_MESSAGE) {
        switch (code) {
        case PROC_HO_PREPARATION:
            enb_recv_xnap_handover_request(enb, node, pdu, stream);
            return;
        case PROC_HO_CANCEL:
            enb_recv_xnap_handover_cancel(enb, node, pdu);
            return;
        default:
            break;
        }
    }
    // SN Status Transfer needs a waiting target and the source side
    // (acknowledge, preparation failure, UE context release) a Handover
    // Request of this base station: neither exists yet.
    xn_log(enb, LOG_LEVEL_ERROR, "XnAP handover message without a source handover (kind %d, code %d)\n",
           (int)pdu->choice, code);
}
