// UL-DCCH reception of NR UEs and the DL-DCCH sender (see the header): the
// dispatcher with the UL segment reassembly, RRCSetupComplete with the
// selected network, the AMF choice and the NGAP Initial UE Message, the NAS
// transfer, the security-mode answers, the capability containers, the UE
// information request and response, the completions of re-establishment
// and resume, and the DL segmentation.
#include "enb/nr_rrc/nr_rrc_dcch.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/hook/hook_host.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_rrc/nr_fallback.h"
#include "enb/nr_rrc/nr_inactive.h"
#include "enb/nr_rrc/nr_mrdc.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_rrc_reconf.h"
#include "enb/nr_rrc/nr_rrc_security.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "nas/nas_print.h"
#include "nas/rrc_log.h"
#include "network/cn_select.h"
#include "network/network.h"

#include <string.h>

/// The UL segments of one message being collected: the number of the last
/// stored segment and the containers of numbers 0..last.
struct NrUlSegBuffer {
    int last;
    uint8_t *seg[NR_RRC_UL_SEG_MAX];
    int len[NR_RRC_UL_SEG_MAX];
};

namespace
{

// UL-DCCH-MessageType c1 alternatives.
enum {
    UL_C1_MEASUREMENT_REPORT = 0,
    UL_C1_RECONFIGURATION_COMPLETE = 1,
    UL_C1_SETUP_COMPLETE = 2,
    UL_C1_REESTABLISHMENT_COMPLETE = 3,
    UL_C1_RESUME_COMPLETE = 4,
    UL_C1_SECURITY_MODE_COMPLETE = 5,
    UL_C1_SECURITY_MODE_FAILURE = 6,
    UL_C1_UL_INFORMATION_TRANSFER = 7,
    UL_C1_LOCATION_MEASUREMENT_INDICATION = 8,
    UL_C1_UE_CAPABILITY_INFORMATION = 9,
    UL_C1_COUNTER_CHECK_RESPONSE = 10,
    UL_C1_UE_ASSISTANCE_INFORMATION = 11,
    UL_C1_FAILURE_INFORMATION = 12,
    UL_C1_UL_INFORMATION_TRANSFER_MRDC = 13,
    UL_C1_SCG_FAILURE_INFORMATION = 14,
    UL_C1_SCG_FAILURE_INFORMATION_EUTRA = 15,
};

// UL-DCCH messageClassExtension c2 alternatives.
enum {
    UL_C2_UL_DEDICATED_MESSAGE_SEGMENT = 0,
    UL_C2_UE_INFORMATION_RESPONSE = 3,
};

// DL-DCCH-MessageType c1 alternatives.
enum {
    DL_C1_RECONFIGURATION = 0,
    DL_C1_RESUME = 1,
    DL_C1_DL_INFORMATION_TRANSFER = 5,
    DL_C1_DL_DEDICATED_MESSAGE_SEGMENT = 9,
    DL_C1_UE_INFORMATION_REQUEST = 10,
};

// RRC-MessageSegmentType: notLastSegment, lastSegment.
constexpr uint32_t kLastSegment = 1;

// RRC transaction kind of RRCResume.
constexpr int kTransResume = 7;

// Reconfiguration reason that follows the RRC setup.
constexpr uint8_t kReasonAfterSetup = 1;

// NGAP CauseRadioNetwork redirection.
constexpr int kCauseRedirection = 41;

constexpr const char *kReestCpl = "RRC reestablishment complete";
constexpr const char *kResumeCpl = "RRC resume complete";

void
log_pdu(NrUeCtx *ue, int dir, const ASN1Type *type, const uint8_t *data, int len)
{
    UECommon *c = &ue->c;
    nr_rrc_log_msg(c->log, c->enb_ue_id, dir, c->cell_common ? c->cell_common->cell_id : -1, type,
                   data, len);
}

bool
release_in_progress(NrUeCtx *ue)
{
    if (ue_is_being_removed(&ue->c))
        return true;
    // An SCG context goes with its master.
    return ue->mrdc_type == MRDC_TYPE_SCG && ue->other_cg_ue &&
           ue_is_being_removed(ue->other_cg_ue);
}

// The transaction of @p kind with identifier @p id, freed; null when the
// UE holds none.
bool
take_transaction(NrUeCtx *ue, int kind, uint32_t id)
{
    UeRrcTransaction *t = ue_rrc_trans_match(&ue->c, kind, (int)id);
    if (!t)
        return false;
    ue_rrc_transaction_free(&ue->c, t);
    return true;
}

/* ---- UL segments ---- */

void
seg_buffer_clear(NrUlSegBuffer *b)
{
    for (int i = 0; i < NR_RRC_UL_SEG_MAX; i++) {
        tvk_free(b->seg[i]);
        b->seg[i] = nullptr;
        b->len[i] = 0;
    }
    b->last = -1;
}

void
seg_buffer_free(NrUeCtx *ue)
{
    if (!ue->ul_seg)
        return;
    seg_buffer_clear(ue->ul_seg);
    tvk_free(ue->ul_seg);
    ue->ul_seg = nullptr;
}

// Stores one segment; returns the reassembled message (tvk_malloc, length
// in *@p out_len) after the last one, else null.
uint8_t *
seg_store(NrUeCtx *ue, const NrRrc_ULDedicatedMessageSegment_r16_IEs *ies, int *out_len)
{
    const uint32_t n = ies->segmentNumber_r16;
    NrUlSegBuffer *b = ue->ul_seg;
    if (n == 0) {
        // A first segment starts the message anew.
        if (!b) {
            b = static_cast<NrUlSegBuffer *>(tvk_mallocz(sizeof(*b)));
            if (!b)
                return nullptr;
            ue->ul_seg = b;
        }
        seg_buffer_clear(b);
    } else if (!b || n >= NR_RRC_UL_SEG_MAX || (int)n != b->last + 1) {
        // Out of order: the segment is dropped.
        return nullptr;
    }
    const int len = (int)ies->rrc_MessageSegmentContainer_r16.len;
    b->seg[n] = static_cast<uint8_t *>(tvk_malloc(len > 0 ? (size_t)len : 1));
    if (!b->seg[n]) {
        seg_buffer_clear(b);
        return nullptr;
    }
    memcpy(b->seg[n], ies->rrc_MessageSegmentContainer_r16.buf, (size_t)len);
    b->len[n] = len;
    b->last = (int)n;
    if (ies->rrc_MessageSegmentType_r16 != kLastSegment)
        return nullptr;
    int total = 0;
    for (int i = 0; i <= b->last; i++)
        total += b->len[i];
    uint8_t *msg = static_cast<uint8_t *>(tvk_malloc(total > 0 ? (size_t)total : 1));
    if (msg) {
        int off = 0;
        for (int i = 0; i <= b->last; i++) {
            memcpy(msg + off, b->seg[i], (size_t)b->len[i]);
            off += b->len[i];
        }
        *out_len = total;
    }
    seg_buffer_free(ue);
    return msg;
}

/* ---- Selected network and AMF ---- */

// 3-octet PLMN from the MCC and MNC digits of @p p; without MCC the one of
// @p mcc_from is kept.
void
plmn_to_bytes(uint8_t out[3], const NrRrc_PLMN_Identity *p, const uint8_t mcc_from[3])
{
    auto digit = [](const uint32_t *d, uint64_t n, uint64_t i) {
        return i < n ? (uint8_t)(d[i] & 0xF) : (uint8_t)0;
    };
    const uint32_t *mnc = p->mnc.elems;
    const uint64_t mnc_n = p->mnc.count;
    if (p->mcc_present) {
        const uint32_t *mcc = p->mcc.elems;
        out[0] = (uint8_t)(digit(mcc, p->mcc.count, 0) << 4 | digit(mcc, p->mcc.count, 1));
        out[1] = (uint8_t)(digit(mcc, p->mcc.count, 2) << 4);
    } else {
        out[0] = mcc_from[0];
        out[1] = (uint8_t)(mcc_from[1] & 0xF0);
    }
    out[1] |= digit(mnc, mnc_n, 0);
    out[2] = (uint8_t)(digit(mnc, mnc_n, 1) << 4 | (mnc_n > 2 ? digit(mnc, mnc_n, 2) : 0xF));
}

// selectedPLMN-Identity (1-based) through the cell's PLMN information list:
// a PLMN or CAG identity counts one index, an SNPN identity one per NID.
// @return false when the index is beyond the list
bool
select_network(NrUeCtx *ue, uint32_t selected)
{
    const NrCell *cell = ue->cell;
    const int idx = (int)selected - 1;
    int seen = 0;
    for (int e = 0; e < cell->plmn_count; e++) {
        const PlmnInfo *p = &cell->plmn_list[e];
        for (int i = 0; i < p->id_count; i++) {
            const PlmnIdentity *id = &p->ids[i];
            const bool snpn = p->npn && id->nid_count > 0;
            const int n = snpn ? id->nid_count : 1;
            if (idx >= seen && idx < seen + n) {
                memcpy(ue->plmn, id->plmn, 3);
                ue->plmn_idx = (uint8_t)e;
                ue->tac = (uint32_t)p->tac;
                memset(&ue->npn, 0, sizeof(ue->npn));
                ue->npn.kind = NR_NPN_NONE;
                if (snpn) {
                    ue->npn.kind = NR_NPN_SNPN;
                    ue->npn.nid = id->nids[idx - seen];
                } else if (p->npn) {
                    ue->npn.kind = NR_NPN_CAG;
                    ue->npn.cag_id_count = id->cag_id_count;
                    memcpy(ue->npn.cag_ids, id->cag_ids, sizeof(ue->npn.cag_ids));
                }
                return true;
            }
            seen += n;
        }
    }
    return false;
}

void
snssai_list_from_rrc(CnSnssaiList *out, const NrRrc_RRCSetupComplete_IEs_s_NSSAI_List *in)
{
    memset(out, 0, sizeof(*out));
    for (uint64_t i = 0; i < in->count && out->count < CN_MAX_SNSSAI; i++) {
        const NrRrc_S_NSSAI *s = &in->elems[i];
        CnSnssai *d = &out->item[out->count++];
        if (s->choice == 0) {
            d->sst = (uint8_t)asn1_bit_string_to_int(&s->u.sst);
        } else {
            const uint64_t v = asn1_bit_string_to_int(&s->u.sst_SD);
            d->sst = (uint8_t)(v >> 24);
            d->has_sd = 1;
            d->sd = (uint32_t)(v & 0xffffff);
        }
    }
}

// The AMF of the UE after RRCSetupComplete. @return the association, or
// null (the UE is to be released)
CnNode *
select_amf(NrUeCtx *ue, const NrRrc_RRCSetupComplete_IEs *ies)
{
    EnbNetwork *net = ue->c.enb->net;
    if (!net)
        return nullptr;
    CnSnssaiList slices;
    const bool has_slices = ies->s_NSSAI_List_present != 0;
    if (has_slices)
        snssai_list_from_rrc(&slices, &ies->s_NSSAI_List);
    const uint64_t *nid = ue->npn.kind == NR_NPN_SNPN ? &ue->npn.nid : nullptr;
    const int cause = ue->establishment_cause;
    CnNode *amf = nullptr;
    if (ue->s_tmsi_part1.valid) {
        // The rest of the 5G-S-TMSI the setup request began.
        if (!ies->ng_5G_S_TMSI_Value_present)
            return nullptr;
        const auto *v = &ies->ng_5G_S_TMSI_Value;
        if (v->choice == 1) {
            const uint64_t p2 = asn1_bit_string_to_int(&v->u.ng_5G_S_TMSI_Part2);
            ue->s_tmsi_part1.amf_set_id =
                    (uint16_t)(((p2 & 0x1ff) << 1) | (ue->s_tmsi_part1.amf_set_id & 1));
        } else {
            const uint64_t s = asn1_bit_string_to_int(&v->u.ng_5G_S_TMSI);
            ue->s_tmsi_part1.tmsi = (uint32_t)s;
            ue->s_tmsi_part1.amf_pointer = (uint8_t)((s >> 32) & 0x3f);
            ue->s_tmsi_part1.amf_set_id = (uint16_t)((s >> 38) & 0x3ff);
        }
        amf = find_ng_connection_by_s_tmsi(net, CN_TYPE_AMF, ue->plmn, ue->s_tmsi_part1.amf_set_id,
                                           ue->s_tmsi_part1.amf_pointer,
                                           has_slices ? &slices : nullptr, cause, nullptr);
    } else if (ies->registeredAMF_present) {
        const uint64_t id = asn1_bit_string_to_int(&ies->registeredAMF.amf_Identifier);
        auto &r = ue->registered_amf;
        r.present = 1;
        if (ies->registeredAMF.plmn_Identity_present)
            plmn_to_bytes(r.plmn, &ies->registeredAMF.plmn_Identity, ue->plmn);
        else
            memcpy(r.plmn, ue->plmn, 3);
        r.region_id = (uint8_t)(id >> 16);
        r.set_id = (uint16_t)((id >> 6) & 0x3ff);
        r.pointer = (uint8_t)(id & 0x3f);
        CnGuami g;
        memset(&g, 0, sizeof(g));
        memcpy(g.plmn, r.plmn, 3);
        g.region_id = r.region_id;
        g.set_id = r.set_id;
        g.pointer = r.pointer;
        amf = find_ng_connection_by_guami(net, CN_TYPE_AMF, has_slices ? &slices : nullptr, cause,
                                          &g);
    } else {
        amf = ue->amf_node;
    }
    if (!amf && has_slices)
        amf = find_ng_connection_by_plmn(net, CN_TYPE_AMF, ue->plmn, nid, &slices, cause, nullptr);
    if (!amf)
        amf = find_ng_connection_by_plmn(net, CN_TYPE_AMF, ue->plmn, nid, nullptr, cause, nullptr);
    return amf;
}

uint8_t
ue_info_flags(const NrRrc_RRCSetupComplete_v1610_IEs *v)
{
    uint8_t f = 0;
    if (v->idleMeasAvailable_r16_present)
        f |= NR_UE_INFO_IDLE_MEAS;
    if (v->ue_MeasurementsAvailable_r16_present) {
        const NrRrc_UE_MeasurementsAvailable_r16 &m = v->ue_MeasurementsAvailable_r16;
        if (m.logMeasAvailable_r16_present)
            f |= NR_UE_INFO_LOG_MEAS;
        if (m.connEstFailInfoAvailable_r16_present)
            f |= NR_UE_INFO_CONN_EST_FAIL;
        if (m.rlf_InfoAvailable_r16_present)
            f |= NR_UE_INFO_RLF;
    }
    if (v->mobilityHistoryAvail_r16_present)
        f |= NR_UE_INFO_MOBILITY;
    return f;
}

void
no_cn_connection(NrUeCtx *ue)
{
    ue_rrc_log(&ue->c, LOG_LEVEL_WARN, "No CN connection found\n");
    enb_send_rrc_connection_release(&ue->c);
}

/* ---- Messages ---- */

void
recv_setup_complete(NrUeCtx *ue, const NrRrc_RRCSetupComplete *m)
{
    UECommon *c = &ue->c;
    if (!take_transaction(ue, RRC_TRANS_SETUP, m->rrc_TransactionIdentifier))
        return;
    if (m->criticalExtensions.choice != 0)
        return;
    const NrRrc_RRCSetupComplete_IEs *ies = &m->criticalExtensions.u.rrcSetupComplete;

    // 1. The selected network.
    if (!select_network(ue, ies->selectedPLMN_Identity)) {
        no_cn_connection(ue);
        return;
    }
    // 2. The AMF.
    CnNode *amf = select_amf(ue, ies);
    if (!amf) {
        no_cn_connection(ue);
        return;
    }
    ue->amf_node = amf;
    ue->amf_ue_id_known = 0;
    c->cn_5gc = 1;

    // 3. The connection is up: timing advance, RLC transmission, periodic
    // CSI; what the extensions tell.
    ue_restart_ta_tx_timer(c);
    rbs_resume(&c->rbs);
    nr_ue_set_periodic_csi_enabled(ue, 1);
    const NrRrc_RRCSetupComplete_v1610_IEs *v1610 =
            ies->nonCriticalExtension_present ? &ies->nonCriticalExtension : nullptr;
    const NrRrc_RRCSetupComplete_v1690_IEs *v1690 =
            v1610 && v1610->nonCriticalExtension_present ? &v1610->nonCriticalExtension : nullptr;
    if (v1690 && v1690->ul_RRC_Segmentation_r16_present)
        ue->ul_rrc_seg = 1;

    // 4. The Initial UE Message on the UE's stream.
    ue->reconf_reason = kReasonAfterSetup;
    UeSctpStream st = {&amf->out_streams, &amf->next_stream};
    c->cn_stream = enb_ue_next_sctp_stream(&st);
    const uint8_t *nas = ies->dedicatedNAS_Message.buf;
    const int nas_len = (int)ies->dedicatedNAS_Message.len;
    nas_log_pdu(c->log, c->enb_ue_id, 1, nas, nas_len);
    if (enb_send_ngap_initial_ue_message(c, nas, nas_len, 0, nullptr) < 0)
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Initial UE Message could not be sent\n");

    // 5. The UE information the UE announced, asked for once security runs.
    if (c->enb->automatic_ue_info_request && v1610)
        ue->ue_info_avail = ue_info_flags(v1610);
}

void
recv_reestablishment_complete(NrUeCtx *ue, const NrRrc_RRCReestablishmentComplete *m)
{
    UECommon *c = &ue->c;
    CellCommon *cm = c->cell_common;
    if (!take_transaction(ue, RRC_TRANS_REESTABLISHMENT, m->rrc_TransactionIdentifier))
        return;
    UECommon *old = ue->reest_old_cell ? cell_find_ue_by_rnti(&ue->reest_old_cell->cell_common,
                                                              ue->reest_old_rnti)
                                       : nullptr;
    if (!old) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No matching UE\n", kReestCpl);
        cevent_inc(&cm->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH);
        enb_send_rrc_connection_release(c);
        return;
    }
    TVK_ASSERT(old->type == UE_TYPE_NR);
    if (m->criticalExtensions.choice != 0) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: Invalid choice\n", kReestCpl);
        cevent_inc(&cm->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_CHOICE);
        enb_send_rrc_connection_release(c);
        return;
    }
    // The take-over of the old context (serving-PLMN check, handover
    // completion, the copy of its security, bearers and PDU sessions, the
    // resent reconfiguration) comes with the re-establishment and PDU
    // session procedures, which are not built yet.
}

void
recv_resume_complete(NrUeCtx *ue, const NrRrc_RRCResumeComplete *m)
{
    UECommon *c = &ue->c;
    if (!take_transaction(ue, kTransResume, m->rrc_TransactionIdentifier))
        return;
    if (m->criticalExtensions.choice != 0) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: Invalid choice\n", kResumeCpl);
        nr_ue_drop_old_ctx(ue);
        ue_schedule_free(c, 0);
        return;
    }
    const NrRrc_RRCResumeComplete_IEs *ies = &m->criticalExtensions.u.rrcResumeComplete;
    rbs_resume(&c->rbs);
    if (ue->inactivity_timer > 0)
        lte_timer_start(&c->inactivity_timer, c->enb->tti + ue->inactivity_timer);
    ue->rrc_reconf_pending = 0;
    nr_ue_set_periodic_csi_enabled(ue, 1);
    nr_ue_drop_old_ctx(ue);
    // RAN paging ends, the AMF hears of the connected state, and what
    // waited for the UE goes.
    nr_ue_resume_completed(ue);
    if (ies->dedicatedNAS_Message_present) {
        if (ue->amf_node && ue->ng_context) {
            nas_log_pdu(c->log, c->enb_ue_id, 1, ies->dedicatedNAS_Message.buf,
                        (int)ies->dedicatedNAS_Message.len);
            if (enb_send_ngap_uplink_nas_transport(c, ies->dedicatedNAS_Message.buf,
                                                   (int)ies->dedicatedNAS_Message.len) < 0)
                ue_rrc_log(c, LOG_LEVEL_ERROR, "Uplink NAS Transport could not be sent\n");
        } else {
            ue_rrc_log(c, LOG_LEVEL_ERROR,
                       "No NGAP connection; ignore NAS message in RRC resume complete\n");
        }
    }
    // The kept reconfiguration, the gap needs, SCell reactivation and the
    // SCG addition come with the reconfiguration procedures, not built yet.
}

void
recv_ul_information_transfer(NrUeCtx *ue, const NrRrc_ULInformationTransfer *m)
{
    UECommon *c = &ue->c;
    if (!ue->amf_node || !ue->ng_context) {
        ue_rrc_log(c, LOG_LEVEL_ERROR,
                   "No NGAP connection; ignore UL Information Transfer message\n");
        return;
    }
    if (m->criticalExtensions.choice != 0 ||
        !m->criticalExtensions.u.ulInformationTransfer.dedicatedNAS_Message_present)
        return;
    if (ue->inactivity_timer > 0)
        lte_timer_start(&c->inactivity_timer, c->enb->tti + ue->inactivity_timer);
    const ASN1OctetString &nas = m->criticalExtensions.u.ulInformationTransfer.dedicatedNAS_Message;
    nas_log_pdu(c->log, c->enb_ue_id, 1, nas.buf, (int)nas.len);
    if (enb_send_ngap_uplink_nas_transport(c, nas.buf, (int)nas.len) < 0)
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Uplink NAS Transport could not be sent\n");
}

// SecurityModeComplete: its MAC-I is checked on the PDCP PDU with SRB1's
// integrity context; the security activation goes on with the result.
void
recv_security_mode_complete(NrUeCtx *ue, const NrRrc_SecurityModeComplete *m, const uint8_t *raw,
                            int raw_len)
{
    UECommon *c = &ue->c;
    if (!take_transaction(ue, RRC_TRANS_SECURITY_MODE, m->rrc_TransactionIdentifier))
        return;
    if (m->criticalExtensions.choice != 0)
        return;
    Rb *srb1 = rbs_find_rb(&c->rbs, RB_TYPE_SRB, 1);
    PdcpEntity *e = srb1 && srb1->pdcp.entity ? srb1->pdcp.entity->entity : nullptr;
    const bool ok = e && raw && raw_len > 0 && pdcp_srb_integrity_check(e, raw, raw_len) == 1;
    if (!ok)
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Security mode complete: integrity check failed\n");
    nr_ue_security_mode_complete(ue, ok);
}

void
recv_security_mode_failure(NrUeCtx *ue, const NrRrc_SecurityModeFailure *m)
{
    if (!take_transaction(ue, RRC_TRANS_SECURITY_MODE, m->rrc_TransactionIdentifier))
        return;
    ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "Security mode failure\n");
    nr_ue_security_mode_failure(ue);
}

// RRCReconfigurationComplete: the transaction ends; the one that followed
// security activation concludes the Initial Context Setup, the one of a PDU
// session setup or release gives the AMF its answer. Everything else a
// completion applies comes with the reconfiguration procedures, which are
// not built yet.
void
recv_reconfiguration_complete(NrUeCtx *ue, const NrRrc_RRCReconfigurationComplete *m)
{
    UeRrcTransaction *t = ue_rrc_trans_match(&ue->c, RRC_TRANS_RECONFIGURATION,
                                             (int)m->rrc_TransactionIdentifier);
    if (!t)
        return;
    const int reason = t->reason;
    // The MR-DC changes the message made take effect first.
    nr_mrdc_reconf_complete(ue, t);
    nr_ue_meas_reconf_complete(ue, t);
    nr_reconf_scell_change_complete(ue, t);
    ue_rrc_transaction_free(&ue->c, t);
    ue->rrc_reconf_pending = 0;
    // The UE's intra-frequency gap needs (release 16).
    if (m->criticalExtensions.choice == 0) {
        const auto &e = m->criticalExtensions.u.rrcReconfigurationComplete;
        const auto *v1560 = e.nonCriticalExtension_present &&
                                            e.nonCriticalExtension.nonCriticalExtension_present
                                    ? &e.nonCriticalExtension.nonCriticalExtension
                                    : nullptr;
        if (v1560 && v1560->nonCriticalExtension_present &&
            v1560->nonCriticalExtension.needForGapsInfoNR_r16_present)
            nr_ue_set_gap_need_info(ue, &v1560->nonCriticalExtension.needForGapsInfoNR_r16);
    }
    // The UE arrived at a handover target with the command's configuration.
    if (reason == RRC_RECONF_HANDOVER && ue->ho_state == HO_TARGET_WAITING) {
        enb_handover_complete_nr(ue);
        return;
    }
    // The Initial Context Setup is answered; a UE the AMF asked to fall
    // back for an emergency call is released towards the cell's emergency
    // target (or just redirected), one marked for EPS fallback leaves now.
    if (ue->cn_bearer_proc_type == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP) {
        nr_ue_initial_context_setup_done(ue);
        if (ue->emergency_fb) {
            if (enb_nr_emergency_fallback(ue, 1) < 0)
                enb_trig_connection_release_nr(&ue->c, NGAP_CAUSE_RADIO_NETWORK, kCauseRedirection);
        } else {
            enb_ue_run_pending_cn_procs(&ue->c);
        }
        return;
    }
    if (reason != RRC_RECONF_CN_BEARERS)
        return;
    const int proc = ue->cn_bearer_proc_type;
    if (proc == CN_BEARER_PROC_PDU_SESSION_SETUP)
        enb_send_ngap_pdu_session_resource_setup_response_nr(ue);
    else if (proc == CN_BEARER_PROC_PDU_SESSION_RELEASE)
        enb_send_ngap_pdu_session_resource_release_response_nr(ue);
    else
        return;
    ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
}

void
recv_ue_capability_information(NrUeCtx *ue, const NrRrc_UECapabilityInformation *m)
{
    if (!take_transaction(ue, RRC_TRANS_UE_CAP_ENQUIRY, m->rrc_TransactionIdentifier))
        return;
    // A remote-API capability request of NR UEs is not served yet.
    if (m->criticalExtensions.choice != 0)
        return;
    const NrRrc_UECapabilityInformation_IEs *ies = &m->criticalExtensions.u.ueCapabilityInformation;
    if (!ies->ue_CapabilityRAT_ContainerList_present)
        return;
    nr_ue_store_capability_containers(ue, &ies->ue_CapabilityRAT_ContainerList);
    nr_ue_capabilities_received(ue);
}

void
recv_ue_information_response(NrUeCtx *ue, const NrRrc_UEInformationResponse_r16 *m)
{
    if (m->criticalExtensions.choice != 0)
        return;
    const NrRrc_UEInformationResponse_r16_IEs *ies =
            &m->criticalExtensions.u.ueInformationResponse_r16;
    // The UE holds more logged measurements: they are asked for at once.
    if (ies->logMeasReport_r16_present && ies->logMeasReport_r16.logMeasAvailable_r16_present)
        enb_send_ue_information_request_nr(ue, NR_UE_INFO_LOG_MEAS);
}

void
invalid_message(NrUeCtx *ue)
{
    cevent_inc(&ue->c.cell_common->counters, CEV_DCCH_UNKNOWN_MESSAGE);
    ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "DCCH: invalid/unsupported message\n");
}

void
dispatch(NrUeCtx *ue, const NrRrc_UL_DCCH_Message *msg, const uint8_t *raw, int raw_len)
{
    if (msg->message.choice != 0) {
        const auto &ext = msg->message.u.messageClassExtension;
        if (ext.choice != 0) {
            invalid_message(ue);
            return;
        }
        switch (ext.u.c2.choice) {
        case UL_C2_UL_DEDICATED_MESSAGE_SEGMENT: {
            const auto &s = ext.u.c2.u.ulDedicatedMessageSegment_r16.criticalExtensions;
            if (s.choice != 0)
                return;
            int len = 0;
            uint8_t *whole = seg_store(ue, &s.u.ulDedicatedMessageSegment_r16, &len);
            if (whole) {
                enb_recv_ul_dcch_nr(ue, whole, len, nullptr, 0);
                tvk_free(whole);
            }
            return;
        }
        case UL_C2_UE_INFORMATION_RESPONSE:
            recv_ue_information_response(ue, &ext.u.c2.u.ueInformationResponse_r16);
            return;
        default:
            invalid_message(ue);
            return;
        }
    }
    const NrRrc_UL_DCCH_MessageType_c1 &c1 = msg->message.u.c1;
    switch (c1.choice) {
    case UL_C1_SETUP_COMPLETE:
        recv_setup_complete(ue, &c1.u.rrcSetupComplete);
        break;
    case UL_C1_REESTABLISHMENT_COMPLETE:
        recv_reestablishment_complete(ue, &c1.u.rrcReestablishmentComplete);
        break;
    case UL_C1_RESUME_COMPLETE:
        recv_resume_complete(ue, &c1.u.rrcResumeComplete);
        break;
    case UL_C1_SECURITY_MODE_COMPLETE:
        recv_security_mode_complete(ue, &c1.u.securityModeComplete, raw, raw_len);
        break;
    case UL_C1_SECURITY_MODE_FAILURE:
        recv_security_mode_failure(ue, &c1.u.securityModeFailure);
        break;
    case UL_C1_UL_INFORMATION_TRANSFER:
        recv_ul_information_transfer(ue, &c1.u.ulInformationTransfer);
        break;
    case UL_C1_UE_CAPABILITY_INFORMATION:
        recv_ue_capability_information(ue, &c1.u.ueCapabilityInformation);
        break;
    case UL_C1_RECONFIGURATION_COMPLETE:
        recv_reconfiguration_complete(ue, &c1.u.rrcReconfigurationComplete);
        break;
    case UL_C1_MEASUREMENT_REPORT:
        enb_nr_handle_meas_report(ue, &c1.u.measurementReport);
        break;
    case UL_C1_LOCATION_MEASUREMENT_INDICATION:
    case UL_C1_UE_ASSISTANCE_INFORMATION:
    case UL_C1_UL_INFORMATION_TRANSFER_MRDC:
    case UL_C1_SCG_FAILURE_INFORMATION:
        // The reconfiguration-time messages come with the reconfiguration
        // procedures, which are not built yet.
        ue_rrc_log(&ue->c, LOG_LEVEL_DEBUG, "DCCH: message not handled yet: dropped\n");
        break;
    default:
        // counterCheckResponse, failureInformation,
        // scgFailureInformationEUTRA and anything unknown.
        invalid_message(ue);
        break;
    }
}

/* ---- DL ---- */

Rb *
dl_bearer(NrUeCtx *ue, int use_srb2)
{
    Rbs *r = &ue->c.rbs;
    if (ue->mrdc_type == MRDC_TYPE_SCG)
        return rbs_find_rb(r, RB_TYPE_SRB, 3);
    Rb *rb = use_srb2 ? rbs_find_rb(r, RB_TYPE_SRB, 2) : nullptr;
    return rb ? rb : rbs_find_rb(r, RB_TYPE_SRB, 1);
}

void
send_sdu(NrUeCtx *ue, Rb *rb, const uint8_t *data, int len, int pdcp_opt, int confirm)
{
    if (!rb) {
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "DL DCCH message dropped: no SRB\n");
        return;
    }
    PacketBuf *p = pdcp_packet_new(data, len);
    if (!p) {
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "DL DCCH message dropped: no memory\n");
        return;
    }
    if (rb_send_sdu(rb, p, pdcp_opt != 0, confirm) != 1)
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "DL DCCH message dropped\n");
}

// Encodes, counts and logs @p msg. @return its length (*@p pdu asn1_malloc)
int
encode_dl(NrUeCtx *ue, const NrRrc_DL_DCCH_Message *msg, uint8_t **pdu)
{
    UECommon *c = &ue->c;
    nr_rrc_count_dl_dcch_msg(&c->cell_common->counters, msg);
    const int len = rrc_encode_pdu(c->enb, pdu, asn1_type_nr_rrc_DL_DCCH_Message, msg);
    log_pdu(ue, 0, asn1_type_nr_rrc_DL_DCCH_Message, *pdu, len);
    return len;
}

} // namespace

/* ---- UL-DCCH ---- */

void
nr_ue_dcch_free(NrUeCtx *ue)
{
    seg_buffer_free(ue);
}

void
enb_recv_ul_dcch_nr(NrUeCtx *ue, const uint8_t *data, int len, const uint8_t *raw, int raw_len)
{
    UECommon *c = &ue->c;
    CellCommon *cm = c->cell_common;
    void *v = nullptr;
    if (len <= 0 ||
        asn1_uper_decode(&v, asn1_type_nr_rrc_UL_DCCH_Message, data, (size_t)len, nullptr) < 0 ||
        !v) {
        if (v)
            asn1_free_value(asn1_type_nr_rrc_UL_DCCH_Message, v);
        cevent_inc(&cm->counters, CEV_DCCH_ASN1_DECODE_ERROR);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DCCH: ASN1 decode error\n");
        log_pdu(ue, 1, asn1_type_nr_rrc_UL_DCCH_Message, data, len > 0 ? len : 0);
        return;
    }
    const auto *msg = static_cast<const NrRrc_UL_DCCH_Message *>(v);
    log_pdu(ue, 1, asn1_type_nr_rrc_UL_DCCH_Message, data, len);
    TvkHookCtx *hook = c->enb->data_hook;
    if (hook && hook->observe)
        tvk_hook_rrc_rx(hook, cm, c->enb_ue_id, RRC_HOOK_UL_DCCH, data, len);
    if (release_in_progress(ue)) {
        ue_rrc_log(c, LOG_LEVEL_WARN, "Ignore UL message during connection release procedure\n");
    } else {
        nr_rrc_count_ul_dcch_msg(&cm->counters, msg);
        dispatch(ue, msg, raw, raw_len);
    }
    asn1_free_value(asn1_type_nr_rrc_UL_DCCH_Message, v);
}

void
enb_recv_dcch_nr(void *opaque, PacketBuf *first)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    // PDCP may hand over several SDUs at once (a reordering gap closed):
    // each is a message of its own. The PDCP header sits in front of each
    // and the MAC-I behind it, which the security mode complete checks.
    Rb *srb1 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    const PdcpEntity *e = srb1 && srb1->pdcp.entity ? srb1->pdcp.entity->entity : nullptr;
    const int hl = e ? e->rx_h_len : 0;
    for (PacketBuf *p = first; p; p = pdcp_sdu_next(p))
        enb_recv_ul_dcch_nr(ue, p->data, p->len, e ? p->data - hl : nullptr, p->len + hl);
    pdcp_sdu_list_free(first);
}

/* ---- DL-DCCH ---- */

void
enb_send_dcch_message_nr(NrUeCtx *ue, const NrRrc_DL_DCCH_Message *msg, int pdcp_opt, int use_srb2,
                         int confirm)
{
    UECommon *c = &ue->c;
    CellCommon *cm = c->cell_common;
    EnbCtx *enb = c->enb;
    uint8_t *pdu = nullptr;
    int len = encode_dl(ue, msg, &pdu);
    TvkHookCtx *hook = enb->data_hook;
    if (hook && hook->modify)
        tvk_hook_rrc_tx_alloc(hook, cm, c->enb_ue_id, RRC_HOOK_DL_DCCH, &pdu, &len,
                              NR_RRC_DL_DCCH_MAX);
    Rb *rb = dl_bearer(ue, use_srb2);

    const bool c1 = msg->message.choice == 0;
    const uint32_t kind = c1 ? msg->message.u.c1.choice : UINT32_MAX;
    const bool splittable = kind == DL_C1_RECONFIGURATION || kind == DL_C1_RESUME;
    const int seg_cfg = enb->rrc_dl_ded_msg_seg_size & 0xffff;
    const int limit = seg_cfg ? seg_cfg + 4 : NR_RRC_DL_DCCH_MAX;
    if (!ue->caps.dl_ded_msg_seg || !splittable || len <= limit) {
        send_sdu(ue, rb, pdu, len, pdcp_opt, confirm);
        asn1_free(pdu);
        return;
    }
    // Pieces of the configured size (the largest PDU less the segment
    // message's own 4 bytes without one).
    const int piece = seg_cfg ? seg_cfg : NR_RRC_DL_DCCH_MAX - 4;
    const int n = (len + piece - 1) / piece;
    if (n > NR_RRC_DL_SEG_MAX) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "cannot split DL DCCH message in %d segments\n", n);
        asn1_free(pdu);
        return;
    }
    for (int i = 0; i < n; i++) {
        const int off = i * piece;
        const int sz = len - off < piece ? len - off : piece;
        NrRrc_DL_DCCH_Message seg;
        memset(&seg, 0, sizeof(seg));
        seg.message.choice = 0;
        seg.message.u.c1.choice = DL_C1_DL_DEDICATED_MESSAGE_SEGMENT;
        auto &ce = seg.message.u.c1.u.dlDedicatedMessageSegment_r16.criticalExtensions;
        ce.choice = 0;
        NrRrc_DLDedicatedMessageSegment_r16_IEs *ies = &ce.u.dlDedicatedMessageSegment_r16;
        ies->segmentNumber_r16 = (uint32_t)i;
        ies->rrc_MessageSegmentContainer_r16.buf = pdu + off;
        ies->rrc_MessageSegmentContainer_r16.len = (uint64_t)sz;
        ies->rrc_MessageSegmentType_r16 = i == n - 1 ? kLastSegment : 0;
        uint8_t *spdu = nullptr;
        const int slen = encode_dl(ue, &seg, &spdu);
        send_sdu(ue, rb, spdu, slen, pdcp_opt, i == n - 1 ? confirm : 0);
        asn1_free(spdu);
    }
    asn1_free(pdu);
}

int
enb_send_dl_information_transfer_nr(NrUeCtx *ue, const uint8_t *nas, int len,
                                    uint32_t report_delivery)
{
    UECommon *c = &ue->c;
    if (!dl_bearer(ue, 1)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DL DCCH message dropped: no SRB\n");
        return -1;
    }
    nas_log_pdu(c->log, c->enb_ue_id, 0, nas, len);
    NrRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_C1_DL_INFORMATION_TRANSFER;
    NrRrc_DLInformationTransfer *m = &msg.message.u.c1.u.dlInformationTransfer;
    m->rrc_TransactionIdentifier = 0;
    m->criticalExtensions.choice = 0;
    NrRrc_DLInformationTransfer_IEs *ies = &m->criticalExtensions.u.dlInformationTransfer;
    ies->dedicatedNAS_Message_present = 1;
    ies->dedicatedNAS_Message.buf = const_cast<uint8_t *>(nas);
    ies->dedicatedNAS_Message.len = (uint64_t)(len > 0 ? len : 0);
    enb_send_dcch_message_nr(ue, &msg, 0, 1, report_delivery ? RRC_CONFIRM_NAS : RRC_CONFIRM_NONE);
    return 0;
}

void
enb_send_ue_information_request_nr(NrUeCtx *ue, int flags)
{
    NrRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_C1_UE_INFORMATION_REQUEST;
    NrRrc_UEInformationRequest_r16 *r = &msg.message.u.c1.u.ueInformationRequest_r16;
    r->rrc_TransactionIdentifier = 0;
    r->criticalExtensions.choice = 0;
    NrRrc_UEInformationRequest_r16_IEs *ies = &r->criticalExtensions.u.ueInformationRequest_r16;
    // Each request is the single value `true` (index 0). The RA report, and
    // the connection-failure and RLF reports of a RedCap UE, only when the
    // UE's capabilities announce them.
    const NrUeCaps &caps = ue->caps;
    const bool redcap = ue->redcap_type != 0;
    ies->idleModeMeasurementReq_r16_present = (flags & NR_UE_INFO_IDLE_MEAS) != 0;
    ies->logMeasReportReq_r16_present = (flags & NR_UE_INFO_LOG_MEAS) != 0;
    ies->connEstFailReportReq_r16_present =
            (flags & NR_UE_INFO_CONN_EST_FAIL) && (!redcap || caps.cef_report_redcap);
    ies->ra_ReportReq_r16_present = (flags & NR_UE_INFO_RA_REPORT) && caps.rach_report;
    ies->rlf_ReportReq_r16_present =
            (flags & NR_UE_INFO_RLF) && (!redcap || caps.rlf_report_redcap);
    ies->mobilityHistoryReportReq_r16_present = (flags & NR_UE_INFO_MOBILITY) != 0;
    if (flags & (NR_UE_INFO_SUCCESS_HO | NR_UE_INFO_COARSE_LOC)) {
        ies->nonCriticalExtension_present = 1;
        NrRrc_UEInformationRequest_v1700_IEs *v = &ies->nonCriticalExtension;
        if ((flags & NR_UE_INFO_SUCCESS_HO) && !(flags & NR_UE_INFO_COARSE_LOC))
            v->successHO_ReportReq_r17_present = 1;
        if ((flags & NR_UE_INFO_COARSE_LOC) && !(flags & NR_UE_INFO_SUCCESS_HO))
            v->coarseLocationRequest_r17_present = 1;
    }
    enb_send_dcch_message_nr(ue, &msg, 0, 0, RRC_CONFIRM_NONE);
}
