// DRBs of NR UEs from the cells' 5QI templates (see the header).
#include "enb/nr_rrc/nr_drb_cfg.h"

#include "nr_rrc/nr_asn1_list.h"

#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_fallback.h"
#include "enb/nr_rrc/nr_mrdc.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_srb_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/tunnel_cb.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "nas/nas_print.h"

#include <string.h>

namespace
{

// DiscardTimer infinity; the index of ms2000 in DiscardTimerExt2-r17.
constexpr uint32_t kDiscardInfinity = 15;
constexpr uint32_t kDiscardExt2Ms2000 = 0;
// PDCP-Config pdcp-SN-Size: len12bits, len18bits.
constexpr uint32_t kPdcpSn12 = 0;
constexpr uint32_t kPdcpSn18 = 1;
// SN-FieldLengthAM size12 / size18, SN-FieldLengthUM size6 / size12.
constexpr uint32_t kAmSize12 = 0;
constexpr uint32_t kAmSize18 = 1;
constexpr uint32_t kUmSize6 = 0;
constexpr uint32_t kUmSize12 = 1;
// headerCompression choices.
constexpr uint32_t kHcNotUsed = 0;
constexpr uint32_t kHcRohc = 1;
// NGAP radio-network cause ims-voice-eps-fallback-or-rat-fallback-triggered.
constexpr int kCauseImsVoiceEpsFallback = 36;

bool
template_usable(const NrDrbConfig *dc, const NrDrbUeCaps *caps)
{
    // A UM bearer needs one of the UM SN lengths; AM runs on every UE.
    return dc->rlc_mode == NR_RLC_AM || caps->rlc_um6 || caps->rlc_um12;
}

// The PDCP-Config of a DRB from its template, trimmed to the UE.
void
fill_pdcp(NrRrc_PDCP_Config *pc, const NrDrbConfig *dc, const NrDrbUeCaps *caps)
{
    const NrPdcpTemplate *p = &dc->pdcp;
    pc->drb_present = 1;
    NrRrc_PDCP_Config_drb *d = &pc->drb;
    d->discardTimer_present = 1;
    d->discardTimer = (uint32_t)p->discard_timer;
    d->pdcp_SN_SizeUL_present = d->pdcp_SN_SizeDL_present = 1;
    uint32_t ul = p->sn_size_ul ? kPdcpSn18 : kPdcpSn12;
    uint32_t dl = p->sn_size_dl ? kPdcpSn18 : kPdcpSn12;
    if (!caps->pdcp_sn12) {
        ul = dl = kPdcpSn18;
    } else if (!caps->pdcp_sn18) {
        ul = dl = kPdcpSn12;
    }
    d->pdcp_SN_SizeUL = ul;
    d->pdcp_SN_SizeDL = dl;
    if (p->status_report_required) {
        d->statusReportRequired_present = 1;
        d->statusReportRequired = 0; // true
    }
    if (p->out_of_order_delivery && caps->out_of_order) {
        d->outOfOrderDelivery_present = 1;
        d->outOfOrderDelivery = 0; // true
    }
    // Header compression: the template's profiles that the UE runs too.
    d->headerCompression.choice = kHcNotUsed;
    if (p->rohc) {
        const bool p1 = p->profile_0001 && (caps->rohc_profiles & 1);
        const bool p2 = p->profile_0002 && (caps->rohc_profiles & 2);
        const bool p4 = p->profile_0004 && (caps->rohc_profiles & 4);
        if ((p1 || p2 || p4) && caps->rohc_max_sessions > 0) {
            d->headerCompression.choice = kHcRohc;
            auto *r = &d->headerCompression.u.rohc;
            int32_t max_cid = p->max_cid;
            if (max_cid > caps->rohc_max_sessions - 1)
                max_cid = caps->rohc_max_sessions - 1;
            r->maxCID = (uint32_t)(max_cid < 1 ? 1 : max_cid);
            r->profiles.profile0x0001 = p1;
            r->profiles.profile0x0002 = p2;
            r->profiles.profile0x0004 = p4;
        }
    }
    if (p->t_reordering_present) {
        pc->t_Reordering_present = 1;
        pc->t_Reordering = (uint32_t)p->t_reordering;
    }
    // The short extended discard timers replace the discard timer; the
    // 2 s one comes on top of its 1.5 s base.
    if (p->discard_timer_ext_r16 >= 0 && caps->ext_discard) {
        d->discardTimer = kDiscardInfinity;
        pc->discardTimerExt_r16_present = 1;
        pc->discardTimerExt_r16.choice = 1; // setup
        pc->discardTimerExt_r16.u.setup = (uint32_t)p->discard_timer_ext_r16;
    }
    if (p->discard_timer_ext == NR_DISCARD_TIMER_EXT) {
        pc->discardTimerExt2_r17_present = 1;
        pc->discardTimerExt2_r17.choice = 1; // setup
        pc->discardTimerExt2_r17.u.setup = kDiscardExt2Ms2000;
    }
    if (p->sn_gap_report_r18 && caps->sn_gap_report) {
        pc->sn_GapReport_r18_present = 1;
        pc->sn_GapReport_r18 = 0; // true
    }
}

void
fill_um_sn(NrRrc_UL_UM_RLC *ul, NrRrc_DL_UM_RLC *dl, const NrDrbConfig *dc, const NrDrbUeCaps *caps)
{
    // The template's lengths, or the one length the UE supports.
    auto sn = [&](uint8_t t) {
        if (!caps->rlc_um12)
            return kUmSize6;
        if (!caps->rlc_um6)
            return kUmSize12;
        return t ? kUmSize12 : kUmSize6;
    };
    if (ul) {
        ul->sn_FieldLength_present = 1;
        ul->sn_FieldLength = sn(dc->ul_sn_size);
    }
    if (dl) {
        dl->sn_FieldLength_present = 1;
        dl->sn_FieldLength = sn(dc->dl_sn_size);
        dl->t_Reassembly = (uint32_t)dc->t_reassembly;
    }
}

// The RLC-BearerConfig of a DRB from its template, trimmed to the UE.
void
fill_rlc_bearer(NrRrc_RLC_BearerConfig *rlc, const NrDrbConfig *dc, int lcid, int drb_id,
                const NrDrbUeCaps *caps)
{
    rlc->logicalChannelIdentity = (uint32_t)lcid;
    rlc->servedRadioBearer_present = 1;
    rlc->servedRadioBearer.choice = 1; // drb-Identity
    rlc->servedRadioBearer.u.drb_Identity = (uint32_t)drb_id;
    rlc->rlc_Config_present = 1;
    NrRrc_RLC_Config *rc = &rlc->rlc_Config;
    switch (dc->rlc_mode) {
    case NR_RLC_AM: {
        rc->choice = 0;
        NrRrc_RLC_Config_am *am = &rc->u.am;
        uint32_t ul = dc->ul_sn_size ? kAmSize18 : kAmSize12;
        uint32_t dl = dc->dl_sn_size ? kAmSize18 : kAmSize12;
        if (!caps->rlc_am12) {
            ul = dl = kAmSize18;
        } else if (!caps->rlc_am18) {
            ul = dl = kAmSize12;
        }
        am->ul_AM_RLC.sn_FieldLength_present = 1;
        am->ul_AM_RLC.sn_FieldLength = ul;
        am->ul_AM_RLC.t_PollRetransmit = (uint32_t)dc->t_poll_retransmit;
        am->ul_AM_RLC.pollPDU = (uint32_t)dc->poll_pdu;
        am->ul_AM_RLC.pollByte = (uint32_t)dc->poll_byte;
        am->ul_AM_RLC.maxRetxThreshold = (uint32_t)dc->max_retx_threshold;
        am->dl_AM_RLC.sn_FieldLength_present = 1;
        am->dl_AM_RLC.sn_FieldLength = dl;
        am->dl_AM_RLC.t_Reassembly = (uint32_t)dc->t_reassembly;
        am->dl_AM_RLC.t_StatusProhibit = (uint32_t)dc->t_status_prohibit;
        if (dc->t_status_prohibit_v1610 >= 0 && caps->rlc_status_prohibit_ext) {
            rlc->rlc_Config_v1610_present = 1;
            auto *v = &rlc->rlc_Config_v1610.dl_AM_RLC_v1610;
            v->t_StatusProhibit_v1610_present = 1;
            v->t_StatusProhibit_v1610 = (uint32_t)dc->t_status_prohibit_v1610;
        }
        if (dc->t_reassembly_ext >= 0) {
            rlc->rlc_Config_v1700_present = 1;
            auto *v = &rlc->rlc_Config_v1700.dl_AM_RLC_v1700;
            v->t_ReassemblyExt_r17_present = 1;
            v->t_ReassemblyExt_r17 = (uint32_t)dc->t_reassembly_ext;
        }
        break;
    }
    case NR_RLC_UM_BI:
        rc->choice = 1;
        fill_um_sn(&rc->u.um_Bi_Directional.ul_UM_RLC, &rc->u.um_Bi_Directional.dl_UM_RLC, dc,
                   caps);
        break;
    case NR_RLC_UM_UL:
        rc->choice = 2;
        fill_um_sn(&rc->u.um_Uni_Directional_UL.ul_UM_RLC, nullptr, dc, caps);
        break;
    default:
        rc->choice = 3;
        fill_um_sn(nullptr, &rc->u.um_Uni_Directional_DL.dl_UM_RLC, dc, caps);
        break;
    }
    if (dc->rlc_mode != NR_RLC_AM && dc->rlc_mode != NR_RLC_UM_UL && dc->t_reassembly_ext >= 0) {
        rlc->rlc_Config_v1700_present = 1;
        auto *v = &rlc->rlc_Config_v1700.dl_UM_RLC_v1700;
        v->t_ReassemblyExt_r17_present = 1;
        v->t_ReassemblyExt_r17 = (uint32_t)dc->t_reassembly_ext;
    }

    // The logical channel of the template, on SR configuration 0.
    rlc->mac_LogicalChannelConfig_present = 1;
    NrRrc_LogicalChannelConfig *lc = &rlc->mac_LogicalChannelConfig;
    lc->ul_SpecificParameters_present = 1;
    auto *ul = &lc->ul_SpecificParameters;
    ul->priority = dc->priority;
    ul->prioritisedBitRate = (uint32_t)dc->prioritised_bit_rate;
    ul->bucketSizeDuration = (uint32_t)dc->bucket_size_duration;
    ul->logicalChannelGroup_present = 1;
    ul->logicalChannelGroup = dc->logical_channel_group;
    ul->schedulingRequestID_present = 1;
    ul->schedulingRequestID = 0;
    ul->logicalChannelSR_Mask = dc->logical_channel_sr_mask;
    ul->logicalChannelSR_DelayTimerApplied = dc->logical_channel_sr_delay_timer_applied;
}

} // namespace

/* ---- Capabilities ---- */

void
nr_ue_drb_caps(const NrUeCtx *ue, NrDrbUeCaps *out)
{
    memset(out, 0, sizeof(*out));
    // Every UE runs the long SNs.
    out->pdcp_sn18 = 1;
    out->rlc_am18 = 1;
    const NrUeCaps *c = &ue->caps;
    if (!c->parsed)
        return;
    out->pdcp_sn12 = c->pdcp_short_sn;
    out->out_of_order = c->pdcp_out_of_order;
    out->ext_discard = c->pdcp_ext_discard;
    out->sn_gap_report = c->pdcp_sn_gap_report;
    out->rohc_profiles = (uint8_t)((c->rohc_profiles[0] ? 1 : 0) | (c->rohc_profiles[1] ? 2 : 0) |
                                   (c->rohc_profiles[2] ? 4 : 0));
    out->rohc_max_sessions = c->max_rohc_contexts;
    out->rlc_um6 = c->rlc_um_short_sn;
    out->rlc_um12 = c->rlc_um_long_sn;
    out->rlc_am12 = c->rlc_am_short_sn;
    out->rlc_status_prohibit_ext = c->rlc_ext_t_status_prohibit;
}

int
nr_ue_ims_voice_supported(const NrUeCtx *ue)
{
    const int bit = ue->cell && ue->cell->fr2 ? 2 : 1;
    return (ue->caps.ims_voice & bit) != 0;
}

int
nr_cell_drb_integrity_allowed(const NrCell *)
{
    // No cell setting allows integrity protection of user-plane DRBs.
    return 0;
}

int
drb_config_trigger_eps_fallback(const NrDrbConfig *dc)
{
    return dc->trigger_eps_fallback;
}

int
drb_config_ims_dedicated_bearer(const NrDrbConfig *dc)
{
    return dc->ims_dedicated_bearer;
}

/* ---- Templates ---- */

const NrDrbConfig *
nr_find_drb_template(const NrDrbConfig *tmpl, int count, int five_qi)
{
    for (int i = 0; i < count; i++)
        if (tmpl[i].qi == five_qi)
            return &tmpl[i];
    return nullptr;
}

const NrDrbConfig *
drb_init_nr(const NrDrbConfig *tmpl, int count, NrRrc_DRB_ToAddMod *drb,
            NrRrc_RLC_BearerConfig *rlc, int lcid, int drb_id, int qfi, int five_qi,
            const NrDrbUeCaps *caps, int strict, const PduSession *s)
{
    // 1. The template, or the 5QI 9 one.
    const NrDrbConfig *dc = nr_find_drb_template(tmpl, count, five_qi);
    if (dc && !template_usable(dc, caps)) {
        if (strict)
            return nullptr;
        dc = nullptr;
    }
    if (!dc) {
        if (strict)
            return nullptr;
        dc = nr_find_drb_template(tmpl, count, 9);
        TVK_ASSERT(dc != NULL);
        TVK_ASSERT(dc->rlc_mode == NR_RLC_AM);
    }

    // 2. The DRB with its core-network association and PDCP.
    if (drb) {
        drb->cnAssociation_present = 1;
        if (s) {
            drb->cnAssociation.choice = 1;
            rbp_init_default(&drb->cnAssociation.u.sdap_Config, s, qfi);
        } else {
            drb->cnAssociation.choice = 0;
            drb->cnAssociation.u.eps_BearerIdentity = (uint32_t)qfi;
        }
        drb->drb_Identity = (uint32_t)drb_id;
        drb->pdcp_Config_present = 1;
        fill_pdcp(&drb->pdcp_Config, dc, caps);
    }

    // 3. Its RLC bearer.
    fill_rlc_bearer(rlc, dc, lcid, drb_id, caps);
    return dc;
}

void
rbp_init_default(NrRrc_SDAP_Config *out, const PduSession *s, int qfi)
{
    const QosFlow *f = qfi >= 0 && qfi < PDU_SESSION_QFI_MAX ? s->flows[qfi] : nullptr;
    out->pdu_Session = s->id;
    // SDAP-Config header fields: present (0), absent (1).
    out->sdap_HeaderDL = f && f->sdap_dl_header ? 0 : 1;
    out->sdap_HeaderUL = 1;
    out->defaultDRB = 0;
    rbp_add_mapped_flow(out, s, qfi);
}

void
rbp_add_mapped_flow(NrRrc_SDAP_Config *out, const PduSession *s, int qfi)
{
    // The session's default flow makes its DRB the default one, which
    // carries the UL header.
    if (qfi == s->first_qfi) {
        out->sdap_HeaderUL = 0;
        out->defaultDRB = 1;
    }
    out->mappedQoS_FlowsToAdd_present = 1;
    uint32_t *q = nr_asn1_list_add(&out->mappedQoS_FlowsToAdd);
    TVK_ASSERT(q);
    *q = (uint32_t)qfi;
}

/* ---- Bearer parameters and bit rates ---- */

void
enb_fill_rb_params_from_qos(const NrCell *cell, RbParams *rbp, PdcpConfig *pdcp, RlcConfig *,
                            const QosFlow *f)
{
    const EnbCtx *enb = cell->cell_common.enb;
    // 1. The up-call of the flow and its priority level.
    rbp->deliver = nr_rb_ul_sdu_deliver;
    rbp->deliver_opaque = const_cast<QosFlow *>(f);
    if (f->priority_level)
        rbp->qos_priority_level = f->priority_level;
    // 2. The rate limits of a GBR flow: the bucket holds the DL maximum,
    // the guaranteed rate goes to the UL logical-channel group.
    if (f->gbr) {
        rbp->mbr.mbr_enabled = 1;
        rbp->mbr.duration = enb->rate_bucket_duration;
        rbp->mbr.mbr = rrc_bitrate_to_bytes_per_ms(
                (int64_t)(f->mfbr_dl > INT64_MAX ? INT64_MAX : f->mfbr_dl));
        rbp->mbr.gbr = rrc_bitrate_to_bytes_per_ms(
                (int64_t)(f->gfbr_ul > INT64_MAX ? INT64_MAX : f->gfbr_ul));
    }
    // 3. A session that carries no IP gets no header compression.
    if (pdcp && f->session && f->session->payload_kind != GTP_U_PAYLOAD_IP) {
        pdcp->rohc = 0;
        pdcp->profile0x0001 = pdcp->profile0x0002 = pdcp->profile0x0004 = 0;
    }
    // 4. The cells keep no QoS-monitoring table: nothing to attach.
}

void
nr_ue_update_ambr(NrUeCtx *ue, uint64_t dl, uint64_t ul)
{
    UECommon *c = &ue->c;
    ue->ambr_dl = dl;
    ue->ambr_ul = ul;
    const auto i64 = [](uint64_t v) { return (int64_t)(v > INT64_MAX ? INT64_MAX : v); };
    int64_t rdl = i64(dl), rul = i64(ul);
    // A positive sum of the session AMBRs below the UE's takes its place.
    uint64_t sdl = 0, sul = 0;
    const PduSession *s;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        sdl = sdl + s->ambr_dl < sdl ? UINT64_MAX : sdl + s->ambr_dl;
        sul = sul + s->ambr_ul < sul ? UINT64_MAX : sul + s->ambr_ul;
    }
    if (sdl > 0 && i64(sdl) < rdl)
        rdl = i64(sdl);
    if (sul > 0 && i64(sul) < rul)
        rul = i64(sul);
    // The SCG UE of a master shares the same limits.
    const int32_t duration = c->enb->rate_bucket_duration;
    rbs_set_dl_ambr(&c->rbs, rrc_bitrate_to_bytes_per_ms(rdl), duration);
    rbs_set_ul_ambr(&c->rbs, rrc_bitrate_to_bytes_per_ms(rul), duration);
    if (ue->mrdc_type == MRDC_TYPE_MCG && ue->other_cg_ue) {
        Rbs *r = &ue->other_cg_ue->rbs;
        rbs_set_dl_ambr(r, rrc_bitrate_to_bytes_per_ms(rdl), duration);
        rbs_set_ul_ambr(r, rrc_bitrate_to_bytes_per_ms(rul), duration);
    }
}

int
enb_check_at_least_one_drb(UECommon *ue)
{
    const UECommon *r = ue;
    TVK_ASSERT(r->cn_5gc);
    const PduSession *s;
    list_for_each_entry(s, &ue->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (f->drb)
                return 1;
        }
    }
    return 0;
}

/* ---- DRB additions and releases ---- */

NrRrc_RLC_BearerConfig *
nr_cgc_rlc_bearer_slot(NrRrc_CellGroupConfig *cgc)
{
    auto *l = &cgc->rlc_BearerToAddModList;
    for (uint64_t i = 0; i < l->count; i++)
        if (!l->elems[i].servedRadioBearer_present && l->elems[i].logicalChannelIdentity == 0)
            return &l->elems[i];
    cgc->rlc_BearerToAddModList_present = 1;
    return nr_asn1_list_add(l);
}

void
nr_cgc_rlc_release_append(NrRrc_CellGroupConfig *cgc, uint32_t lcid)
{
    auto *l = &cgc->rlc_BearerToReleaseList;
    for (uint64_t i = 0; i < l->count; i++)
        if (l->elems[i] == 0) {
            l->elems[i] = lcid;
            return;
        }
    cgc->rlc_BearerToReleaseList_present = 1;
    uint32_t *e = nr_asn1_list_add(l);
    TVK_ASSERT(e);
    *e = lcid;
}

void
nr_cgc_trim_rlc_lists(NrRrc_CellGroupConfig *cgc)
{
    auto *a = &cgc->rlc_BearerToAddModList;
    uint64_t n = 0;
    for (uint64_t i = 0; i < a->count; i++) {
        if (!a->elems[i].servedRadioBearer_present && a->elems[i].logicalChannelIdentity == 0)
            continue;
        if (n != i)
            a->elems[n] = a->elems[i];
        n++;
    }
    a->count = n;
    if (n == 0) {
        // An absent list is not freed with the value.
        asn1_free(a->elems);
        a->elems = nullptr;
        a->capacity = 0;
        cgc->rlc_BearerToAddModList_present = 0;
    }
    auto *r = &cgc->rlc_BearerToReleaseList;
    n = 0;
    for (uint64_t i = 0; i < r->count; i++)
        if (r->elems[i] != 0)
            r->elems[n++] = r->elems[i];
    r->count = n;
    if (n == 0) {
        asn1_free(r->elems);
        r->elems = nullptr;
        r->capacity = 0;
        cgc->rlc_BearerToReleaseList_present = 0;
    }
}

void
nr_drb_fill_args(DrbFillArgs *args, const EnbCtx *enb, const NrDrbConfig *dc)
{
    memset(args, 0, sizeof(*args));
    args->force_ipv4_zero_udp_checksum = dc->force_ipv4_zero_udp_checksum;
    args->rnd = enb->rnd;
    args->tx_fifo_size = dc->tx_fifo_size;
    args->ir_period = dc->ir_period;
    args->activity_mask = 3; // both directions count as UE activity
    args->qos_priority_level = (uint8_t)dc->qos.priority_level;
    args->mbr_duration = (uint16_t)enb->rate_bucket_duration;
    args->log = enb->log;
}

Rb *
nr_drb_create_bearer(NrUeCtx *ue, Rbs *rbs, const NrDrbConfig *dc, const NrRrc_DRB_ToAddMod *drb,
                     const NrRrc_RLC_BearerConfig *rlc, const QosFlow *f, int split, int mcg_side,
                     PdcpEntity *pdcp, int32_t threshold, float ratio)
{
    EnbCtx *enb = ue->c.enb;
    DrbFillArgs args;
    nr_drb_fill_args(&args, enb, dc);
    args.split = (uint8_t)split;
    RbParams rbp;
    if (fill_rbp_from_drb_add_nr(&rbp, drb, &args, rlc, rbs, mcg_side != 0) < 0)
        enb_fatal(enb, "fill_rbp_from_drb_add_nr");
    if (rbp.mr_dc_split.type == RB_SPLIT_SECONDARY) {
        // A leg without PDCP: the flow's QoS lives with the entity it joins.
        TVK_ASSERT(pdcp);
        rbp.mr_dc_split.pdcp = pdcp;
        rbp.mr_dc_split.threshold = threshold;
        rbp.mr_dc_split.ratio = ratio;
        rbp.deliver = nr_rb_ul_sdu_deliver;
        rbp.deliver_opaque = const_cast<QosFlow *>(f);
    } else {
        enb_fill_rb_params_from_qos(ue->cell, &rbp, &rbp.pdcp, &rbp.rlc, f);
    }
    return rb_alloc(rbs, &rbp);
}

namespace
{

void
flow_fail(QosFlow *f, int cause)
{
    f->state = QOS_FLOW_STATE_FAILED;
    f->failure_cause = cause;
}

// moreThanOneRLC of a split bearer's PDCP-Config: the primary path in cell
// group @p cg (0 MCG, 1 SCG) on channel @p lcid, the UL data-split
// threshold (index, -1 none) when the UE splits its UL over both groups.
void
set_more_than_one_rlc(NrRrc_PDCP_Config *pc, int cg, int lcid, int threshold, const NrUeCtx *ue)
{
    pc->moreThanOneRLC_present = 1;
    auto *m = &pc->moreThanOneRLC;
    m->primaryPath.cellGroup_present = 1;
    m->primaryPath.cellGroup = (uint32_t)cg;
    m->primaryPath.logicalChannel_present = 1;
    m->primaryPath.logicalChannel = (uint32_t)lcid;
    if (threshold >= 0 && ue->caps.nrdc_split_drb) {
        m->ul_DataSplitThreshold_present = 1;
        m->ul_DataSplitThreshold = (uint32_t)threshold;
    }
}

// The UL threshold of a split leg in bytes, -1 none.
int32_t
split_threshold_bytes(const NrDcSplit *sp, const NrUeCtx *ue)
{
    if (sp->ul_data_threshold < 0 || !ue->caps.nrdc_split_drb)
        return -1;
    return nr_list_ul_data_split_threshold[sp->ul_data_threshold];
}

// The SCG lists being built by one call.
struct ScgBuild {
    NrUeCtx *scg;
    NrRrc_RadioBearerConfig *rbc;
    NrRrc_CellGroupConfig *cgc;
};

// A DRB for flow @p f on the SCG of master @p ue: an SCG bearer, or split
// over both cell groups. @return 1 placed, 0 when the SCG cell has no
// template of the flow's 5QI for MR-DC (the flow goes on the MCG), -1 failed
int
drb_add_flow_scg(NrUeCtx *ue, PduSession *s, QosFlow *f, const NrDrbUeCaps *caps,
                 NrRrc_RadioBearerConfig *rbc, NrRrc_CellGroupConfig *cgc, ScgBuild *sb)
{
    UECommon *c = &ue->c;
    NrUeCtx *scg = sb->scg;
    const NrCell *scell = scg->cell;
    const NrDrbConfig *st =
            nr_find_drb_template(scell->drb_config, scell->drb_config_count, f->five_qi);
    if (!st || !st->use_for_mr_dc_scg)
        return 0;
    const NrCell *cell = ue->cell;
    const NrDrbConfig *mt =
            nr_find_drb_template(cell->drb_config, cell->drb_config_count, f->five_qi);
    int split = st->split.type;
    if (split && (!mt || mt->rlc_mode != st->rlc_mode))
        split = 0;

    // 1. Channels and an identity free in both sets.
    const int scg_lcid = rbs_alloc_lcid(&scg->c.rbs);
    const int drb_id = rbs_alloc_drb_id2(&c->rbs, &scg->c.rbs);
    const int mcg_lcid = split ? rbs_alloc_lcid(&c->rbs) : 0;
    if (scg_lcid < 0 || drb_id < 0 || mcg_lcid < 0)
        return 0;

    // 2. The DRB from the SCG template, the MCG leg's RLC bearer from the
    // MCG one.
    f->sdap_dl_header = f->reflective_qos ? 1 : 0;
    NrRrc_DRB_ToAddMod drb;
    NrRrc_RLC_BearerConfig srlc, mrlc;
    memset(&drb, 0, sizeof(drb));
    memset(&srlc, 0, sizeof(srlc));
    memset(&mrlc, 0, sizeof(mrlc));
    const NrDrbConfig *dc =
            drb_init_nr(st, 1, &drb, &srlc, scg_lcid, drb_id, f->qfi, f->five_qi, caps, 1, s);
    // The MCG leg needs a usable MCG template too, else the bearer stays
    // whole on the SCG.
    if (dc && split &&
        !drb_init_nr(mt, 1, nullptr, &mrlc, mcg_lcid, drb_id, f->qfi, f->five_qi, caps, 1, s))
        split = 0;
    const auto undo = [&] {
        asn1_free_contents(asn1_type_nr_rrc_DRB_ToAddMod, &drb);
        asn1_free_contents(asn1_type_nr_rrc_RLC_BearerConfig, &srlc);
        asn1_free_contents(asn1_type_nr_rrc_RLC_BearerConfig, &mrlc);
    };
    if (!dc) {
        undo();
        return 0;
    }

    // 3. The bearers: the one with the PDCP first, the other leg joins it.
    const int32_t thr = split_threshold_bytes(&dc->split, ue);
    const float ratio = dc->split.secondary_path_dl_ratio;
    Rb *primary = nullptr, *secondary = nullptr;
    if (split == NR_CG_CHANGE_SPLIT_MCG) {
        set_more_than_one_rlc(&drb.pdcp_Config, 0, mcg_lcid, dc->split.ul_data_threshold, ue);
        primary = nr_drb_create_bearer(ue, &c->rbs, dc, &drb, &mrlc, f, 1, 1, nullptr, -1, 0);
        if (primary)
            secondary = nr_drb_create_bearer(ue, &scg->c.rbs, dc, &drb, &srlc, f, 1, 0,
                                             primary->pdcp.entity->entity, thr, ratio);
    } else if (split == NR_CG_CHANGE_SPLIT_SCG) {
        set_more_than_one_rlc(&drb.pdcp_Config, 1, scg_lcid, dc->split.ul_data_threshold, ue);
        primary = nr_drb_create_bearer(ue, &scg->c.rbs, dc, &drb, &srlc, f, 2, 0, nullptr, -1, 0);
        if (primary)
            secondary = nr_drb_create_bearer(ue, &c->rbs, dc, &drb, &mrlc, f, 2, 1,
                                             primary->pdcp.entity->entity, thr, ratio);
    } else {
        primary = nr_drb_create_bearer(ue, &scg->c.rbs, dc, &drb, &srlc, f, 0, 0, nullptr, -1, 0);
    }
    if (!primary || (split && !secondary)) {
        if (primary)
            rb_free(primary, true);
        undo();
        flow_fail(f, NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE);
        return -1;
    }
    f->drb = primary;
    f->drb2 = secondary;
    c->cell_common->drb_count++;

    // 4. Into the lists: the DRB goes with its PDCP, each RLC bearer with
    // its cell group.
    NrRrc_RadioBearerConfig *own = split == NR_CG_CHANGE_SPLIT_MCG ? rbc : sb->rbc;
    own->drb_ToAddModList_present = 1;
    NrRrc_DRB_ToAddMod *d = nr_asn1_list_add(&own->drb_ToAddModList);
    NrRrc_RLC_BearerConfig *r = nr_cgc_rlc_bearer_slot(sb->cgc);
    TVK_ASSERT(d && r);
    *d = drb;
    *r = srlc;
    if (split) {
        NrRrc_RLC_BearerConfig *m = nr_cgc_rlc_bearer_slot(cgc);
        TVK_ASSERT(m);
        *m = mrlc;
    }
    return 1;
}

// One DRB for flow @p f of session @p s. @return 1 when added
int
drb_add_flow(NrUeCtx *ue, PduSession *s, QosFlow *f, int proc, const NrDrbUeCaps *caps,
             NrRrc_RadioBearerConfig *rbc, NrRrc_CellGroupConfig *cgc, ScgBuild *sb)
{
    UECommon *c = &ue->c;
    const NrCell *cell = ue->cell;
    const NrDrbConfig *own =
            nr_find_drb_template(cell->drb_config, cell->drb_config_count, f->five_qi);

    // 1. Voice on the initial setup: EPS fallback where the cell has a
    // target for it and the AMF declared the fallback possible, else a UE
    // without IMS voice cannot have the flow.
    if (proc == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP) {
        const bool no_voice = f->ims && !nr_ue_ims_voice_supported(ue);
        if (cell->eps_fallback_target && ue->redir_voice_fb &&
            ((own && own->trigger_eps_fallback) || no_voice)) {
            // The UE goes to EPS for the call: the fallback starts once the
            // AMF has the answer of this procedure.
            flow_fail(f, kCauseImsVoiceEpsFallback);
            nr_ue_mark_eps_fallback(ue);
            return 0;
        }
        if (no_voice) {
            flow_fail(f, NGAP_RN_INSUFFICIENT_UE_CAPABILITIES);
            return 0;
        }
    }

    // 2. On the secondary cell group when it takes the flow.
    if (sb && sb->scg) {
        const int placed = drb_add_flow_scg(ue, s, f, caps, rbc, cgc, sb);
        if (placed != 0)
            return placed > 0 ? 1 : 0;
    }

    // 3. A logical channel and a DRB identity (free in both sets of a
    // master).
    NrUeCtx *scg = sb ? sb->scg : nullptr;
    const int lcid = rbs_alloc_lcid(&c->rbs);
    const int drb_id = scg ? rbs_alloc_drb_id2(&c->rbs, &scg->c.rbs) : rbs_alloc_drb_id(&c->rbs);
    if (lcid < 0 || drb_id < 0) {
        flow_fail(f, NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE);
        return 0;
    }

    // 4. The RRC configuration from the template. Reflective QoS needs the
    // DL SDAP header.
    f->sdap_dl_header = f->reflective_qos ? 1 : 0;
    NrRrc_DRB_ToAddMod drb;
    NrRrc_RLC_BearerConfig rlc;
    memset(&drb, 0, sizeof(drb));
    memset(&rlc, 0, sizeof(rlc));
    const NrDrbConfig *dc =
            drb_init_nr(cell->drb_config, cell->drb_config_count, &drb, &rlc, lcid, drb_id, f->qfi,
                        f->five_qi, caps, !cell->unsupported_5qi_fallback, s);
    if (!dc) {
        asn1_free_contents(asn1_type_nr_rrc_DRB_ToAddMod, &drb);
        asn1_free_contents(asn1_type_nr_rrc_RLC_BearerConfig, &rlc);
        flow_fail(f, NGAP_RN_NOT_SUPPORTED_5QI_VALUE);
        return 0;
    }

    // 5. The bearer.
    Rb *rb = nr_drb_create_bearer(ue, &c->rbs, dc, &drb, &rlc, f, 0, 1, nullptr, -1, 0);
    if (!rb) {
        asn1_free_contents(asn1_type_nr_rrc_DRB_ToAddMod, &drb);
        asn1_free_contents(asn1_type_nr_rrc_RLC_BearerConfig, &rlc);
        flow_fail(f, NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE);
        return 0;
    }
    f->drb = rb;
    c->cell_common->drb_count++;

    // 6. Into the message.
    rbc->drb_ToAddModList_present = 1;
    NrRrc_DRB_ToAddMod *d = nr_asn1_list_add(&rbc->drb_ToAddModList);
    NrRrc_RLC_BearerConfig *r = nr_cgc_rlc_bearer_slot(cgc);
    TVK_ASSERT(d && r);
    *d = drb;
    *r = rlc;
    return 1;
}

// The flows a procedure releases: @p proc's sessions and states.
bool
flow_released(int proc, const PduSession *s, const QosFlow *f)
{
    if (!f->drb)
        return false;
    switch (proc) {
    case CN_BEARER_PROC_PDU_SESSION_RELEASE:
        return s->state == PDU_SESSION_STATE_SETUP;
    case CN_BEARER_PROC_PDU_SESSION_MODIFY:
        return s->state == PDU_SESSION_STATE_SETUP && f->state == QOS_FLOW_STATE_RELEASE;
    case CN_BEARER_PROC_RELEASE_LISTED:
        return s->state == PDU_SESSION_STATE_NOTIFY_FLOWS && f->state == QOS_FLOW_STATE_PREEMPTED;
    case CN_BEARER_PROC_RELEASE_WHOLE:
        return s->state == PDU_SESSION_STATE_NOTIFY_RELEASED;
    default:
        return false;
    }
}

// The release of flow @p f's bearers: each RLC bearer from the cell group
// that holds it, the DRB from the radio-bearer configuration that owns its
// PDCP.
void
drb_release_flow(QosFlow *f, NrRrc_RadioBearerConfig *rbc, NrRrc_CellGroupConfig *cgc, ScgBuild *sb)
{
    const bool on_scg = sb && sb->scg && f->drb->rbs == &sb->scg->c.rbs;
    NrRrc_CellGroupConfig *own_cgc = on_scg ? sb->cgc : cgc;
    nr_cgc_rlc_release_append(own_cgc, f->drb->lcid);
    if (f->drb2 && sb && sb->scg)
        nr_cgc_rlc_release_append(on_scg ? cgc : sb->cgc, f->drb2->lcid);
    NrRrc_RadioBearerConfig *own = on_scg ? sb->rbc : rbc;
    own->drb_ToReleaseList_present = 1;
    uint32_t *e = nr_asn1_list_add(&own->drb_ToReleaseList);
    TVK_ASSERT(e);
    *e = f->drb->identity;
}

// Some flow keeps a leg in the bearer set of @p scg once the flows
// released by @p proc are gone.
bool
scg_keeps_a_leg(const NrUeCtx *ue, const NrUeCtx *scg, int proc)
{
    const PduSession *s;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (!f->drb || flow_released(proc, s, f))
                continue;
            if (f->drb->rbs == &scg->c.rbs || (f->drb2 && f->drb2->rbs == &scg->c.rbs))
                return true;
        }
    }
    return false;
}

void
nas_append(NrUeCtx *ue, NrRrc_RRCReconfiguration_IEs *reconf, uint8_t **pdu, int32_t *len)
{
    auto *v = &reconf->nonCriticalExtension;
    ASN1OctetString *o = nr_asn1_list_add(&v->dedicatedNAS_MessageList);
    TVK_ASSERT(o);
    nas_log_pdu(ue->c.log, ue->c.enb_ue_id, 0, *pdu, *len);
    o->buf = static_cast<uint8_t *>(asn1_malloc((size_t)*len));
    TVK_ASSERT(o->buf);
    memcpy(o->buf, *pdu, (size_t)*len);
    o->len = (uint64_t)*len;
    v->dedicatedNAS_MessageList_present = 1;
    reconf->nonCriticalExtension_present = 1;
    tvk_free(*pdu);
    *pdu = nullptr;
    *len = 0;
}

// The SRB3 capability of the UE: the NR-DC srb3 flag of its capabilities.
bool
ue_srb3_capable(const NrUeCtx *ue)
{
    return ue->caps.nrdc_srb3 != 0;
}

} // namespace

int
enb_add_del_drb_config_nr(NrUeCtx *ue, int n_add, int n_del, int proc, NrRrc_RadioBearerConfig *rbc,
                          NrRrc_CellGroupConfig *cgc, NrRrc_RadioBearerConfig **scg_rbc,
                          int *scg_key, NrRrc_CellGroupConfig **scg_cgc, int *scg_release,
                          NrRrc_RRCReconfiguration_IEs *reconf, UeRrcTransaction *t)
{
    UECommon *c = &ue->c;
    if (proc == CN_BEARER_PROC_CG_CHANGE || proc == CN_BEARER_PROC_MR_DC_SETUP ||
        proc == CN_BEARER_PROC_MR_DC_RELEASE) {
        TVK_ASSERT(scg_rbc && scg_cgc && scg_release);
        return nr_mrdc_drb_cg_change(ue, rbc, cgc, scg_rbc, scg_key, scg_cgc, scg_release, t);
    }

    // 1. NR-DC: the SCG UE comes with the first DRBs; the SCG values of a
    // master are made for what this call adds or releases.
    ScgBuild sb = {nullptr, nullptr, nullptr};
    const bool with_scg = reconf && scg_rbc && scg_cgc;
    bool scg_new = false;
    if (with_scg && n_add > 0 && ue->mrdc_type == MRDC_TYPE_NONE &&
        ue->cell->links.nr_dc_count > 0 && ue->cap_complete && !ue->nrdc_meas_wait)
        scg_new = nr_ue_alloc_scg(ue, nullptr) == 0;
    NrUeCtx *scg = with_scg ? nr_mrdc_scg(ue) : nullptr;
    if (scg && (n_add > 0 || n_del > 0)) {
        sb.scg = scg;
        sb.rbc = *scg_rbc;
        if (!sb.rbc) {
            sb.rbc = static_cast<NrRrc_RadioBearerConfig *>(
                    asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
            TVK_ASSERT(sb.rbc);
        }
        if (n_add > 0 && !scg->c.rbs.sec.key_present) {
            const int srb3 = ue_srb3_capable(ue) && nr_cell_srb3_supported(scg->cell);
            uint32_t present = 0;
            if (enb_build_nr_rbc_security_config(&sb.rbc->securityConfig, scg, srb3, &present) ==
                0) {
                sb.rbc->securityConfig_present = present;
                if (scg_key)
                    *scg_key = 1;
            } else {
                // The SCG cannot be secured: every DRB goes on the MCG.
                sb.scg = nullptr;
            }
        }
        // Entries beyond the reserved ones are appended as they come.
        sb.cgc = *scg_cgc;
        if (sb.scg && !sb.cgc)
            sb.cgc = enb_build_nr_cgc(scg, n_add > 0 ? n_add : -n_del, NR_CGC_BEARERS, nullptr);
        if (!sb.scg) {
            if (sb.rbc != *scg_rbc)
                asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, sb.rbc);
            sb.rbc = nullptr;
            sb.cgc = nullptr;
        }
    }

    // 2. Additions and releases.
    NrDrbUeCaps caps;
    nr_ue_drb_caps(ue, &caps);
    int added = 0, released = 0;
    PduSession *s;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (added < n_add && s->state == PDU_SESSION_STATE_SETUP &&
                f->state == QOS_FLOW_STATE_ADMITTED && !f->drb) {
                added += drb_add_flow(ue, s, f, proc, &caps, rbc, cgc, &sb);
            } else if (released < n_del && flow_released(proc, s, f)) {
                drb_release_flow(f, rbc, cgc, &sb);
                released++;
            }
        }
    }
    // 3. The sessions' NAS PDUs, when their bearers came or none was asked.
    if (reconf && (added > 0 || n_add == 0)) {
        list_for_each_entry(s, &c->erab_list, link)
        {
            if (s->type == CN_BEARER_AMF && s->state == PDU_SESSION_STATE_SETUP && s->nas_pdu &&
                s->nas_pdu_len > 0)
                nas_append(ue, reconf, &s->nas_pdu, &s->nas_pdu_len);
        }
    }
    nr_cgc_trim_rlc_lists(cgc);

    // 4. The SCG: SRB3 when both sides support it; released with its last
    // DRB leg.
    if (sb.scg) {
        nr_cgc_trim_rlc_lists(sb.cgc);
        const bool has_srb3 = rbs_find_rb(&scg->c.rbs, RB_TYPE_SRB, 3) != nullptr;
        if (scg_new && !has_srb3 && rbs_count_drbs(&scg->c.rbs) == 0) {
            // Made for this message and given nothing: the UE never heard
            // of it.
            asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, sb.cgc);
            asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, sb.rbc);
            if (scg_key)
                *scg_key = 0;
            nr_ue_free_scg(ue);
            return added + released;
        }
        if (!scg_keeps_a_leg(ue, scg, proc)) {
            asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, sb.cgc);
            sb.cgc = nullptr;
            asn1_free_contents(asn1_type_nr_rrc_RadioBearerConfig, sb.rbc);
            memset(sb.rbc, 0, sizeof(*sb.rbc));
            if (has_srb3) {
                sb.rbc->srb3_ToRelease_present = 1;
                sb.rbc->srb3_ToRelease = 0; // true
            }
            if (scg_key)
                *scg_key = 0;
            *scg_release = 1;
        } else if (!has_srb3 && ue_srb3_capable(ue) && nr_cell_srb3_supported(scg->cell) &&
                   scg->c.rbs.sec.key_present) {
            nr_add_srb_config(scg, sb.rbc, sb.cgc, 2, 1, 0);
        }
        *scg_rbc = sb.rbc;
        *scg_cgc = sb.cgc;
    }
    return added + released;
}
