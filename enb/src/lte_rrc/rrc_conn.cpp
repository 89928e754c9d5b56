// LTE RRC connection establishment: the UL-CCCH entry, the connection
// request (setup or reject), the DL-CCCH answers and the setup completion
// with the choice of the core-network association.
#include "enb/lte_rrc/rrc.h"
#include "rrc_priv.h"
#include "enb/lte_rrc/rrc_ded.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "l2/mac_pdu.h"
#include "l2/rb_rrc.h"
#include "libltephy/lte_l1.h"
#include "nas/nas_print.h"
#include "nas/rrc_log.h"
#include "network/cn_select.h"

#include <string.h>

namespace
{

// UL-CCCH-MessageType c1 alternatives.
enum {
    UL_CCCH_C1_REESTABLISHMENT_REQUEST = 0,
    UL_CCCH_C1_CONNECTION_REQUEST = 1,
};

// DL-CCCH-MessageType c1 alternatives.
enum {
    DL_CCCH_C1_REJECT = 2,
    DL_CCCH_C1_SETUP = 3,
};

constexpr const char *kReq = "RRC connection request";

RrcInitialUeMessageFn *g_initial_ue_message;
RrcInitialUeMessageFn *g_ng_initial_ue_message;

// EstablishmentCause spare1 is sent as mo-Data.
int
epc_cause(uint32_t c)
{
    return c <= 6 ? (int)c : 4;
}

// EstablishmentCause-5GC-r15 spares are sent as notAvailable.
int
fivegc_cause(uint32_t c)
{
    return c <= 5 ? (int)c : 10;
}

int
conn_request(LteUeCtx *ue, const LteRrc_RRCConnectionRequest *req, const uint8_t *sdu)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;

    if (cell_procedure_filter_take(cell, RRC_PROC_CONNECTION_REQUEST, 0)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG, "Connection request ignored due to procedure filter\n");
        return 0;
    }
    rrc_set_ue_cri(ue, sdu);

    if (cell_procedure_filter_take(cell, RRC_PROC_CONNECTION_REQUEST, 1)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG, "Connection request rejected due to procedure filter\n");
        goto reject;
    }
    if (req->criticalExtensions.choice == 1) {
        // Connection to the 5G core.
        const LteRrc_RRCConnectionRequest_5GC_r15_IEs *r15 =
                &req->criticalExtensions.u.rrcConnectionRequest_r15;
        if (cell->plmn_5gc_count <= 0) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: Invalid choice\n", kReq);
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_CHOICE);
            goto reject;
        }
        c->cn_5gc = 1;
        if (!enb_cn_cell_is_served(cell, CN_TYPE_AMF_NG_ENB)) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: NG setup not done\n", kReq);
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_SETUP);
            goto reject;
        }
        if (cell_check_ue_capacity(cell)) {
            ue_rrc_log(c, LOG_LEVEL_ERROR,
                       "%s: maximum number of UEs or bearers reached in the cell\n", kReq);
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_RESOURCE);
            goto reject;
        }
        ue->est_cause_5gc = (uint8_t)fivegc_cause(r15->establishmentCause_r15);
        if (r15->ue_Identity_r15.choice == 0) {
            // ng-5G-S-TMSI-Part1: the 40 rightmost bits of the 5G-S-TMSI.
            const uint64_t v = rrc_bits_value(&r15->ue_Identity_r15.u.ng_5G_S_TMSI_Part1);
            ue->s_tmsi_5g_present = 1;
            ue->tmsi_5g = (uint32_t)v;
            ue->amf_pointer = (uint8_t)((v >> 32) & 0x3f);
            ue->amf_set_id = (uint16_t)((v >> 38) & 3);
        } else {
            ue->s_tmsi_5g_present = 0;
        }
    } else {
        const LteRrc_RRCConnectionRequest_r8_IEs *r8 =
                &req->criticalExtensions.u.rrcConnectionRequest_r8;
        if (!enb_cn_cell_is_served(cell, CN_TYPE_MME)) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: S1 setup not done\n", kReq);
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_SETUP);
            goto reject;
        }
        if (cell_check_ue_capacity(cell)) {
            ue_rrc_log(c, LOG_LEVEL_ERROR,
                       "%s: maximum number of UEs or bearers reached in the cell\n", kReq);
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_RESOURCE);
            goto reject;
        }
        ue->est_cause = (uint8_t)epc_cause(r8->establishmentCause);
        if (r8->ue_Identity.choice == 0) {
            ue->s_tmsi_present = 1;
            ue->mmec = (uint8_t)rrc_bits_value(&r8->ue_Identity.u.s_TMSI.mmec);
            ue->m_tmsi = (uint32_t)rrc_bits_value(&r8->ue_Identity.u.s_TMSI.m_TMSI);
        } else {
            ue->s_tmsi_present = 0;
        }
    }
    if (ue_allocate_resources(ue) < 0) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: ue_allocate_resources() fail\n", kReq);
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_ALLOCATION);
        goto reject;
    }
    if (enb_send_rrc_connection_setup(ue) == 0)
        return 0;
reject:
    enb_send_rrc_connection_reject(ue);
    return 0;
}

} // namespace

/* ---- Helpers shared by the RRC files ---- */

uint64_t
rrc_bits_value(const ASN1BitString *b)
{
    uint64_t v = 0;
    for (uint64_t i = 0; i < b->len && i < 64; i++)
        v = (v << 1) | ((b->buf[i / 8] >> (7 - i % 8)) & 1u);
    return v;
}

void
rrc_set_ue_cri(LteUeCtx *ue, const uint8_t *sdu)
{
    memcpy(ue->c.rbs.ue_cri, sdu, RRC_UL_CCCH_MIN_LEN);
    const LteCell *cell = reinterpret_cast<const LteCell *>(ue->c.cell_common);
    if (cell->ueo.dummy_ue_contention_resolution_id)
        ue_set_dummy_uecri(&ue->c);
}

/* ---- DL-CCCH answers ---- */

void
enb_send_rrc_connection_reject(LteUeCtx *ue)
{
    const LteCell *cell = reinterpret_cast<const LteCell *>(ue->c.cell_common);
    const LteCellUeOptions *o = &cell->ueo;
    LteRrc_DL_CCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_CCCH_C1_REJECT;
    LteRrc_RRCConnectionReject *m = &msg.message.u.c1.u.rrcConnectionReject;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    LteRrc_RRCConnectionReject_r8_IEs *r8 = &m->criticalExtensions.u.c1.u.rrcConnectionReject_r8;
    r8->waitTime = (uint32_t)(o->rrc_cnx_reject_wait_time > 0 ? o->rrc_cnx_reject_wait_time : 1);
    LteRrc_RRCConnectionReject_v8a0_IEs *v8a0 = &r8->nonCriticalExtension;
    LteRrc_RRCConnectionReject_v1020_IEs *v1020 = &v8a0->nonCriticalExtension;
    if (o->rrc_cnx_reject_ext_wait_time > 0) {
        r8->nonCriticalExtension_present = 1;
        v8a0->nonCriticalExtension_present = 1;
        v1020->extendedWaitTime_r10_present = 1;
        v1020->extendedWaitTime_r10 = (uint32_t)o->rrc_cnx_reject_ext_wait_time;
    }
    if (o->rrc_cnx_reject_deprio_type == 1 || o->rrc_cnx_reject_deprio_type == 2) {
        r8->nonCriticalExtension_present = 1;
        v8a0->nonCriticalExtension_present = 1;
        v1020->nonCriticalExtension_present = 1;
        LteRrc_RRCConnectionReject_v1130_IEs *v1130 = &v1020->nonCriticalExtension;
        v1130->deprioritisationReq_r11_present = 1;
        // deprioritisationType-r11 {frequency, e-utra}, timer {min5 .. min30}.
        v1130->deprioritisationReq_r11.deprioritisationType_r11 =
                (uint32_t)(o->rrc_cnx_reject_deprio_type - 1);
        v1130->deprioritisationReq_r11.deprioritisationTimer_r11 =
                (uint32_t)o->rrc_cnx_reject_deprio_timer;
    }
    enb_send_ccch_message(&ue->c, &msg);
    ue_schedule_free(&ue->c, RRC_REJECT_REMOVAL_MS);
}

int
enb_send_rrc_connection_setup(LteUeCtx *ue)
{
    UeRrcTransaction *t = ue_rrc_trans_take(&ue->c, RRC_TRANS_SETUP);
    if (!t)
        return -1;
    LteRrc_DL_CCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_CCCH_C1_SETUP;
    LteRrc_RRCConnectionSetup *m = &msg.message.u.c1.u.rrcConnectionSetup;
    m->rrc_TransactionIdentifier = t->id;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    ue_build_srb1_setup_config(
            ue, &m->criticalExtensions.u.c1.u.rrcConnectionSetup_r8.radioResourceConfigDedicated,
            t);
    enb_send_ccch_message(&ue->c, &msg);
    asn1_free_contents(asn1_type_lte_rrc_DL_CCCH_Message, &msg);
    return 0;
}

/* ---- UL-CCCH entry ---- */

void
enb_recv_rrc_connection_request(LteUeCtx *ue, const uint8_t *data, int len)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    if (c->state != UE_STATE_RECV_MSG3)
        return;
    if (len < RRC_UL_CCCH_MIN_LEN) {
        // Shorter than the contention-resolution identity: nothing to answer.
        ue_rrc_log(c, LOG_LEVEL_ERROR, "CCCH: SDU of %d bytes too short\n", len);
        ue_rrc_log_msg(c, 1, asn1_type_lte_rrc_UL_CCCH_Message, data, len);
        ue_schedule_free(c, 0);
        return;
    }
    if (ue->br) {
        // A bandwidth-reduced UE starts from the category-0 capabilities.
        lte_set_rrc_ue_category(&c->eutra_caps.cat_ie, 0, 0);
    }
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_lte_rrc_UL_CCCH_Message, data, (size_t)len, nullptr) < 0) {
        cevent_inc(&cell->counters, CEV_CCCH_ASN1_DECODE_ERROR);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "CCCH: ASN1 decode error\n");
        ue_rrc_log_msg(c, 1, asn1_type_lte_rrc_UL_CCCH_Message, data, len);
        ue_schedule_free(c, 0);
        return;
    }
    auto *msg = static_cast<LteRrc_UL_CCCH_Message *>(v);
    ue_rrc_log_msg(c, 1, asn1_type_lte_rrc_UL_CCCH_Message, data, len);
    TvkHookCtx *hook = c->enb->data_hook;
    if (hook && hook->observe)
        tvk_hook_rrc_rx(hook, cell, c->enb_ue_id, RRC_HOOK_UL_CCCH, data, len);
    if (msg->message.choice != 0) {
        cevent_inc(&cell->counters, CEV_CCCH_UNKNOWN_MESSAGE);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "CCCH: invalid/unsupported message\n");
    } else {
        rrc_count_msg_ul_ccch(&cell->counters, msg);
        if (msg->message.u.c1.choice == UL_CCCH_C1_CONNECTION_REQUEST)
            conn_request(ue, &msg->message.u.c1.u.rrcConnectionRequest, data);
        else
            enb_recv_rrc_connection_reestablishment_request(
                    ue, &msg->message.u.c1.u.rrcConnectionReestablishmentRequest, data);
    }
    asn1_free_value(asn1_type_lte_rrc_UL_CCCH_Message, msg);
}

/* ---- Setup completion ---- */

void
enb_rrc_set_initial_ue_message_fn(RrcInitialUeMessageFn *fn)
{
    g_initial_ue_message = fn;
}

void
enb_rrc_set_ng_initial_ue_message_fn(RrcInitialUeMessageFn *fn)
{
    g_ng_initial_ue_message = fn;
}

int
enb_rrc_send_initial_ue_message(LteUeCtx *ue, CnNode *cn, const uint8_t *nas, int nas_len)
{
    RrcInitialUeMessageFn *fn =
            ue->c.cn_5gc && g_ng_initial_ue_message ? g_ng_initial_ue_message : g_initial_ue_message;
    return fn ? fn(ue, cn, nas, nas_len) : -1;
}

static void
snssai_list_from_rrc(CnSnssaiList *out,
                     const LteRrc_RRCConnectionSetupComplete_v1530_IEs_s_NSSAI_list_r15 *in)
{
    memset(out, 0, sizeof(*out));
    for (uint64_t i = 0; i < in->count && out->count < CN_MAX_SNSSAI; i++) {
        const LteRrc_S_NSSAI_r15 *s = &in->elems[i];
        CnSnssai *d = &out->item[out->count++];
        if (s->choice == 0) {
            d->sst = (uint8_t)rrc_bits_value(&s->u.sst);
        } else {
            const uint64_t v = rrc_bits_value(&s->u.sst_SD);
            d->sst = (uint8_t)(v >> 24);
            d->has_sd = 1;
            d->sd = (uint32_t)(v & 0xffffff);
        }
    }
}

// Selects the AMF of a 5GC UE. @return the association, or null
static CnNode *
select_amf(LteUeCtx *ue, const LteRrc_RRCConnectionSetupComplete_r8_IEs *r8,
           const LteRrc_RRCConnectionSetupComplete_v1530_IEs *v1530, bool *refused)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    EnbNetwork *net = c->enb->net;
    // selectedPLMN-Identity counts the identities of every entry of the list.
    int idx = (int)r8->selectedPLMN_Identity - 1, seen = 0;
    const PlmnInfo *entry = nullptr;
    for (int e = 0; e < cell->plmn_5gc_count && !entry; e++) {
        if (idx < seen + cell->plmn_5gc[e].id_count) {
            entry = &cell->plmn_5gc[e];
            memcpy(ue->plmn, entry->ids[idx - seen].plmn, 3);
        }
        seen += cell->plmn_5gc[e].id_count;
    }
    if (!entry || idx < 0) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "RRC connection setup complete: invalid PLMN index %u\n",
                   r8->selectedPLMN_Identity);
        *refused = true;
        return nullptr;
    }
    ue->plmn_idx = (uint8_t)idx;
    ue->tac_5gc = (uint32_t)entry->tac;
    if (!net)
        return nullptr;
    CnSnssaiList slices;
    const bool has_slices = v1530 && v1530->s_NSSAI_list_r15_present;
    if (has_slices)
        snssai_list_from_rrc(&slices, &v1530->s_NSSAI_list_r15);
    const int cause = ue->est_cause_5gc;
    CnNode *cn = nullptr;
    if (ue->s_tmsi_5g_present) {
        if (!v1530 || !v1530->ng_5G_S_TMSI_Bits_r15_present) {
            ue_rrc_log(c, LOG_LEVEL_ERROR,
                       "RRC connection setup complete: missing ng-5G-S-TMSI-Bits\n");
            *refused = true;
            return nullptr;
        }
        const auto *bits = &v1530->ng_5G_S_TMSI_Bits_r15;
        if (bits->choice == 1) {
            const uint64_t p2 = rrc_bits_value(&bits->u.ng_5G_S_TMSI_Part2_r15);
            ue->amf_set_id = (uint16_t)((p2 << 2) | (ue->amf_set_id & 3));
        } else {
            const uint64_t s = rrc_bits_value(&bits->u.ng_5G_S_TMSI_r15);
            ue->tmsi_5g = (uint32_t)s;
            ue->amf_pointer = (uint8_t)((s >> 32) & 0x3f);
            ue->amf_set_id = (uint16_t)((s >> 38) & 0x3ff);
        }
        cn = find_ng_connection_by_s_tmsi(net, CN_TYPE_AMF_NG_ENB, ue->plmn, ue->amf_set_id,
                                          ue->amf_pointer, has_slices ? &slices : nullptr, cause,
                                          nullptr);
    } else if (v1530 && v1530->registeredAMF_r15_present) {
        const uint64_t id = rrc_bits_value(&v1530->registeredAMF_r15.amf_Identifier_r15);
        CnGuami g;
        memset(&g, 0, sizeof(g));
        if (v1530->registeredAMF_r15.plmn_Identity_r15_present)
            rrc_plmn_to_bytes(g.plmn, &v1530->registeredAMF_r15.plmn_Identity_r15);
        else
            memcpy(g.plmn, ue->plmn, 3);
        ue->registered_amf = 1;
        ue->amf_region_id = (uint8_t)(id >> 16);
        ue->amf_set_id = (uint16_t)((id >> 6) & 0x3ff);
        ue->amf_pointer = (uint8_t)(id & 0x3f);
        g.region_id = ue->amf_region_id;
        g.set_id = ue->amf_set_id;
        g.pointer = ue->amf_pointer;
        cn = find_ng_connection_by_guami(net, CN_TYPE_AMF_NG_ENB, has_slices ? &slices : nullptr,
                                         cause, &g);
    }
    if (!cn && has_slices)
        cn = find_ng_connection_by_plmn(net, CN_TYPE_AMF_NG_ENB, ue->plmn, nullptr, &slices,
                                        cause, nullptr);
    if (!cn)
        cn = find_ng_connection_by_plmn(net, CN_TYPE_AMF_NG_ENB, ue->plmn, nullptr, nullptr, cause,
                                        nullptr);
    return cn;
}

// Selects the MME of an EPC UE. @return the association, or null
static CnNode *
select_mme(LteUeCtx *ue, const LteRrc_RRCConnectionSetupComplete_r8_IEs *r8,
           const LteRrc_RRCConnectionSetupComplete_v1430_IEs *v1430, bool *refused)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    EnbNetwork *net = c->enb->net;
    const int idx = (int)r8->selectedPLMN_Identity - 1;
    if (idx < 0 || idx >= cell->plmn_count) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "RRC connection setup complete: invalid PLMN index %u\n",
                   r8->selectedPLMN_Identity);
        *refused = true;
        return nullptr;
    }
    ue->plmn_idx = (uint8_t)idx;
    memcpy(ue->plmn, cell->plmn_list[idx].plmn, 3);
    ue->dcn_id = v1430 && v1430->dcn_ID_r14_present ? (int32_t)v1430->dcn_ID_r14 : -1;
    if (!net)
        return nullptr;
    const int cause = ue->est_cause;
    CnNode *cn = nullptr;
    if (r8->registeredMME_present) {
        const LteRrc_RegisteredMME *rm = &r8->registeredMME;
        ue->registered_mme = 1;
        if (rm->plmn_Identity_present)
            rrc_plmn_to_bytes(ue->reg_mme_plmn, &rm->plmn_Identity);
        else
            memcpy(ue->reg_mme_plmn, ue->plmn, 3);
        ue->reg_mmegi = (uint16_t)rrc_bits_value(&rm->mmegi);
        ue->reg_mmec = (uint8_t)rrc_bits_value(&rm->mmec);
        ApGummei g;
        memset(&g, 0, sizeof(g));
        memcpy(g.plmn, ue->reg_mme_plmn, 3);
        g.mme_group_id = ue->reg_mmegi;
        g.mme_code = ue->reg_mmec;
        cn = find_s1_connection_by_gummei(net, &g, cause, 0);
    }
    if (!cn && ue->s_tmsi_present)
        cn = find_s1_connection_by_s_tmsi(net, ue->plmn, ue->mmec, cause, 0, nullptr);
    if (!cn)
        cn = find_s1_connection_by_plmn(net, ue->plmn, cause, ue->dcn_id, 0, nullptr);
    if (!cn && ue->dcn_id >= 0)
        cn = find_s1_connection_by_plmn(net, ue->plmn, cause, -1, 0, nullptr);
    return cn;
}

void
enb_recv_rrc_connection_setup_complete(LteUeCtx *ue, const LteRrc_UL_DCCH_Message *msg)
{
    UECommon *c = &ue->c;
    const LteRrc_RRCConnectionSetupComplete *m = &msg->message.u.c1.u.rrcConnectionSetupComplete;
    UeRrcTransaction *t = ue_rrc_trans_match(c, RRC_TRANS_SETUP, (int)m->rrc_TransactionIdentifier);
    if (!t)
        return;
    const RrcReconfOptions opts = t->options;
    if (m->criticalExtensions.choice != 0 || m->criticalExtensions.u.c1.choice != 0)
        return;
    const LteRrc_RRCConnectionSetupComplete_r8_IEs *r8 =
            &m->criticalExtensions.u.c1.u.rrcConnectionSetupComplete_r8;

    // The extension chain, as far as it goes.
    const LteRrc_RRCConnectionSetupComplete_v1020_IEs *v1020 = nullptr;
    const LteRrc_RRCConnectionSetupComplete_v1130_IEs *v1130 = nullptr;
    const LteRrc_RRCConnectionSetupComplete_v1250_IEs *v1250 = nullptr;
    const LteRrc_RRCConnectionSetupComplete_v1320_IEs *v1320 = nullptr;
    const LteRrc_RRCConnectionSetupComplete_v1430_IEs *v1430 = nullptr;
    const LteRrc_RRCConnectionSetupComplete_v1530_IEs *v1530 = nullptr;
    const LteRrc_RRCConnectionSetupComplete_v1610_IEs *v1610 = nullptr;
    const LteRrc_RRCConnectionSetupComplete_v1690_IEs *v1690 = nullptr;
    if (r8->nonCriticalExtension_present) {
        const auto *v8a0 = &r8->nonCriticalExtension;
        if (v8a0->nonCriticalExtension_present)
            v1020 = &v8a0->nonCriticalExtension;
        if (v1020 && v1020->nonCriticalExtension_present)
            v1130 = &v1020->nonCriticalExtension;
        if (v1130 && v1130->nonCriticalExtension_present)
            v1250 = &v1130->nonCriticalExtension;
        if (v1250 && v1250->nonCriticalExtension_present)
            v1320 = &v1250->nonCriticalExtension;
        const LteRrc_RRCConnectionSetupComplete_v1330_IEs *v1330 =
                v1320 && v1320->nonCriticalExtension_present ? &v1320->nonCriticalExtension
                                                             : nullptr;
        if (v1330 && v1330->nonCriticalExtension_present)
            v1430 = &v1330->nonCriticalExtension;
        if (v1430 && v1430->nonCriticalExtension_present)
            v1530 = &v1430->nonCriticalExtension;
        const LteRrc_RRCConnectionSetupComplete_v1540_IEs *v1540 =
                v1530 && v1530->nonCriticalExtension_present ? &v1530->nonCriticalExtension
                                                             : nullptr;
        if (v1540 && v1540->nonCriticalExtension_present)
            v1610 = &v1540->nonCriticalExtension;
        if (v1610 && v1610->nonCriticalExtension_present)
            v1690 = &v1610->nonCriticalExtension;
    }

    // The transmission mode the setup gave takes effect; the timing advance
    // is kept up from now on.
    if (opts.tm_changed && c->serv_cell_count > 0 && opts.tm != c->serv_cells[0]->tm)
        ue_set_transmission_mode(ue, c->serv_cells[0], opts.tm);
    if (c->serv_cell_count > 0)
        ue_refresh_link_defaults(ue, c->serv_cells[0]);
    ue_restart_ta_tx_timer(c);
    ue->reason_after_security = 1;
    ue->cn_node = nullptr;

    bool refused = false;
    CnNode *cn = c->cn_5gc ? select_amf(ue, r8, v1530, &refused)
                           : select_mme(ue, r8, v1430, &refused);
    if (!cn) {
        if (!refused)
            ue_rrc_log(c, LOG_LEVEL_WARN, "No CN connection found\n");
        enb_send_rrc_connection_release(c);
        return;
    }
    if (v1320 && v1320->ce_ModeB_r13_present)
        ue->ce_mode_b = 1;
    if (v1690 && v1690->ul_RRC_Segmentation_r16_present)
        ue->ul_rrc_seg = 1;
    if (v1610 && v1610->lte_M_r16_present)
        ue->lte_m_ind = 1;
    ue->cn_node = cn;
    UeSctpStream st = {&cn->out_streams, &cn->next_stream};
    c->cn_stream = enb_ue_next_sctp_stream(&st);
    const uint8_t *nas = r8->dedicatedInfoNAS.buf;
    const int nas_len = (int)r8->dedicatedInfoNAS.len;
    nas_log_pdu(c->log, c->enb_ue_id, 1, nas, nas_len);
    // A 5GC UE goes to the NG sender once one is installed.
    RrcInitialUeMessageFn *send =
            c->cn_5gc && g_ng_initial_ue_message ? g_ng_initial_ue_message : g_initial_ue_message;
    if (!send)
        ue_rrc_log(c, LOG_LEVEL_WARN, "Initial UE Message not sent: no %s UE signalling\n",
                   c->cn_5gc ? "NGAP" : "S1AP");
    else if (send(ue, cn, nas, nas_len) < 0)
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Initial UE Message could not be sent\n");

    if (c->enb->automatic_ue_info_request) {
        uint8_t bits = 0;
        if (v1020 && v1020->rlf_InfoAvailable_r10_present)
            bits |= 2;
        if (v1020 && v1020->logMeasAvailable_r10_present)
            bits |= 4;
        if (v1130 && v1130->connEstFailInfoAvailable_r11_present)
            bits |= 8;
        if (v1250 && v1250->mobilityHistoryAvail_r12_present)
            bits |= 0x10;
        if (v1530 && v1530->idleMeasAvailable_r15_present)
            bits |= 0x20;
        ue->ue_info_avail = bits;
    }
}
