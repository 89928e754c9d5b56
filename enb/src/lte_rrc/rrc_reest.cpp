// LTE RRC connection reestablishment: the request (the handover target
// prepared for the UE, or the old context by its shortMAC-I; algorithm
// checks, K_eNB*), the DL-CCCH answers and the completion that moves the old
// context (core-network link, bearers, capabilities, mobility state) onto
// the new one.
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
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/ngap/ng_ho.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/s1_ho.h"
#include "enb/s1ap/s1ap_ue.h"
#include "l2/crypto_kdf.h"
#include "l2/rb_rrc.h"
#include "network/cn_select.h"
#include "network/x2ap.h"

#include <string.h>

namespace
{

enum {
    DL_CCCH_C1_REESTABLISHMENT = 0,
    DL_CCCH_C1_REESTABLISHMENT_REJECT = 1,
    // ReestablishmentCause
    REEST_CAUSE_RECONFIGURATION_FAILURE = 0,
    REEST_CAUSE_HANDOVER_FAILURE = 1,
    // S1AP RequestType eventType change-of-serve-cell
    LOCATION_REPORT_ON_CHANGE = 1,
};

constexpr const char *kReq = "RRC connection reestablishment request";
constexpr const char *kCmp = "RRC connection reestablishment complete";

int
cell_pci(CellCommon *cell)
{
    if (cell->type == CELL_TYPE_NBIOT)
        return (int)reinterpret_cast<NbCell *>(cell)->n_id_ncell;
    return (int)reinterpret_cast<LteCell *>(cell)->dl_mod_cfg.n_id_cell;
}

bool
algo_in(const uint8_t *pref, int count, int algo)
{
    for (int i = 0; i < count; i++)
        if (pref[i] == algo)
            return true;
    return false;
}

// The old context of a reestablishment: an LTE UE of a cell with the
// request's PCI, with AS security active, the request's C-RNTI, not being
// released, whose shortMAC-I over this cell's identity matches.
LteUeCtx *
find_old_context(LteUeCtx *ue, uint16_t crnti, uint16_t pci, uint16_t short_mac_i)
{
    EnbCtx *enb = ue->c.enb;
    const uint32_t target_id = ue->c.cell_common->cell_identity;
    for (int i = 0; i < enb->lte_cell_count; i++) {
        CellCommon *cc = &enb->lte_cells[i]->cell_common;
        if (cell_pci(cc) != pci)
            continue;
        UECommon *o;
        list_for_each_entry(o, &cc->ue_list, link)
        {
            if (o == &ue->c || o->type != UE_TYPE_LTE || o->rnti != crnti)
                continue;
            LteUeCtx *old = lte_ue(o);
            if (!old->security_active || lte_timer_is_active(&o->removal_timer) ||
                lte_timer_is_active(&o->release_timer))
                continue;
            if (lte_compute_short_mac_i(&o->rbs, target_id, pci, crnti) == short_mac_i)
                return old;
        }
    }
    return nullptr;
}

// A target context prepared for a handover of this UE: its re-establishment
// data (source C-RNTI, source PCI, the shortMAC-I computed for this target)
// equal the request's identity.
LteUeCtx *
find_handover_target(EnbCtx *enb, uint16_t crnti, uint16_t pci, uint16_t short_mac_i)
{
    for (int i = 0; i < enb->lte_cell_count; i++) {
        UECommon *o;
        list_for_each_entry(o, &enb->lte_cells[i]->cell_common.ue_list, link)
        {
            if (o->type != UE_TYPE_LTE)
                continue;
            LteUeCtx *t = lte_ue(o);
            const LteUeCtx::HoReestInfo &r = t->ho_reest;
            if (t->ho_state != HO_TARGET_WAITING || (!r.crnti && !r.pci && !r.short_mac_i))
                continue;
            if (r.crnti == crnti && r.pci == pci && r.short_mac_i == short_mac_i)
                return t;
        }
    }
    return nullptr;
}

void
send_reestablishment_reject(LteUeCtx *ue)
{
    LteRrc_DL_CCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_CCCH_C1_REESTABLISHMENT_REJECT;
    msg.message.u.c1.u.rrcConnectionReestablishmentReject.criticalExtensions.choice = 0;
    enb_send_ccch_message(&ue->c, &msg);
    ue_schedule_free(&ue->c, RRC_REJECT_REMOVAL_MS);
}

// @return 0 sent, -1 no transaction slot
int
send_reestablishment(LteUeCtx *ue)
{
    UeRrcTransaction *t = ue_rrc_trans_take(&ue->c, RRC_TRANS_REESTABLISHMENT);
    if (!t)
        return -1;
    LteRrc_DL_CCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_CCCH_C1_REESTABLISHMENT;
    LteRrc_RRCConnectionReestablishment *m = &msg.message.u.c1.u.rrcConnectionReestablishment;
    m->rrc_TransactionIdentifier = t->id;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    LteRrc_RRCConnectionReestablishment_r8_IEs *r8 =
            &m->criticalExtensions.u.c1.u.rrcConnectionReestablishment_r8;
    ue_build_srb1_setup_config(ue, &r8->radioResourceConfigDedicated, t);
    r8->nextHopChainingCount = ue->ncc;
    enb_send_ccch_message(&ue->c, &msg);
    asn1_free_contents(asn1_type_lte_rrc_DL_CCCH_Message, &msg);
    return 0;
}

// The old context's PLMN is one of the new cell's (5GC: of its 5GC list).
bool
plmn_served_by(const LteUeCtx *old, CellCommon *cell)
{
    if (!old->c.cn_5gc)
        return cell_serves_plmn(old->plmn, cell) != 0;
    for (int e = 0; e < cell->plmn_5gc_count; e++)
        for (int i = 0; i < cell->plmn_5gc[e].id_count; i++)
            if (!memcmp(cell->plmn_5gc[e].ids[i].plmn, old->plmn, 3))
                return true;
    return false;
}

// Ends the old context of a refused reestablishment, through the core
// network when it holds a context for the UE.
void
release_old(LteUeCtx *old)
{
    enb_set_ue_state(&old->c, UE_STATE_DISCONNECTED);
    if (old->c.cn_5gc)
        enb_trig_connection_release_nr(&old->c, NGAP_CAUSE_RADIO_NETWORK,
                                       NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
    else
        enb_trig_connection_release(&old->c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                    S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
}

// Moves what the old context holds towards the core network and its bearers.
void
move_context(LteUeCtx *ue, LteUeCtx *old)
{
    UECommon *c = &ue->c, *o = &old->c;
    ue_change_ue_id(c, o);
    ue->cn_node = old->cn_node;
    ue->cn_ctx = old->cn_ctx;
    c->cn_stream = o->cn_stream;
    memcpy(ue->plmn, old->plmn, 3);
    ue->plmn_idx = old->plmn_idx;
    ue->tac_5gc = old->tac_5gc;
    ue->sec_caps_present = old->sec_caps_present;
    ue->sec_caps_eea = old->sec_caps_eea;
    ue->sec_caps_eia = old->sec_caps_eia;
    // The core network knows the UE by its MME UE S1AP ID.
    ue->mme_ue_id = old->mme_ue_id;
    ue->mme_ue_id_known = old->mme_ue_id_known;
    ue->amf_ue_id = old->amf_ue_id;
    ue->amf_ue_id_known = old->amf_ue_id_known;
    // The AMF's GUAMI of a 5GC UE (its PLMN is the TAI's of every NGAP message).
    ue->guami = old->guami;
    ue->ambr_dl = old->ambr_dl;
    ue->ambr_ul = old->ambr_ul;
    // The bearer procedure under way and the ones that wait for it.
    ue->cn_bearer_proc_type = old->cn_bearer_proc_type;
    old->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    if (old->cn_proc_queue.next && !list_empty(&old->cn_proc_queue)) {
        if (!ue->cn_proc_queue.next)
            init_list_head(&ue->cn_proc_queue);
        list_splice_tail_init(&old->cn_proc_queue, &ue->cn_proc_queue);
    }
    rbs_move_rbs(&c->rbs, &o->rbs, c, 0);
    // The E-RABs (PDU sessions) follow their bearers.
    while (!list_empty(&o->erab_list)) {
        Erab *e = list_first_entry(&o->erab_list, Erab, link);
        list_del(&e->link);
        list_add_tail(&e->link, &c->erab_list);
        if (e->type == CN_BEARER_AMF) {
            // A PDU session: its flows' DRBs count in the cells.
            enb_pdu_session_moved(reinterpret_cast<PduSession *>(e), c, o->cell_common);
            continue;
        }
        e->owner = c;
        if (e->drb && o->cell_common != c->cell_common) {
            o->cell_common->drb_count--;
            c->cell_common->drb_count++;
        }
    }
    c->erab_count = o->erab_count;
    o->erab_count = 0;
    c->gbr_ul_bitrate = o->gbr_ul_bitrate;
    c->gbr_dl_bitrate = o->gbr_dl_bitrate;
    o->gbr_ul_bitrate = o->gbr_dl_bitrate = 0;
    ue_update_ul_gbr_load(c);
    ue_update_dl_gbr_load(c);
    ue_update_ul_gbr_load(o);
    ue_update_dl_gbr_load(o);
    ue_update_ambr(ue);
    ue_schedule_free(o, 0);
    ue_rrc_guard_restart(c);
}

} // namespace

void
derive_k_enb(LteUeCtx *new_ue, LteUeCtx *old_ue, const uint8_t key[32])
{
    CellCommon *cell = new_ue->c.cell_common;
    const uint8_t *in = old_ue->nh_present ? old_ue->nh : key;
    const uint8_t ncc = old_ue->nh_present ? old_ue->nh_ncc : old_ue->ncc;
    uint8_t out[32];
    // An LTE cell of several bands is known to the UE by the EARFCN of the
    // band it was given.
    const uint32_t earfcn = cell->type == CELL_TYPE_LTE && new_ue->pcell_earfcn > 0
                                    ? (uint32_t)new_ue->pcell_earfcn
                                    : (uint32_t)cell->dl_earfcn;
    if (new_ue->c.cn_5gc)
        derive_kng_ran_star_ng_enb(out, in, (uint16_t)cell_pci(cell), earfcn);
    else
        derive_kenb_star(out, in, (uint16_t)cell_pci(cell), earfcn);
    memcpy(new_ue->k_enb, out, 32);
    new_ue->ncc = ncc;
    lte_log_bytes(new_ue->c.log, LOG_LAYER_RRC, new_ue->c.enb_ue_id, "K-enb", out, 32);
    memset(out, 0, sizeof(out));
}

void
enb_recv_rrc_connection_reestablishment_request(
        LteUeCtx *ue, const LteRrc_RRCConnectionReestablishmentRequest *req, const uint8_t *sdu)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    LteUeCtx *old = nullptr;
    uint16_t crnti, pci, smac;
    int cipher, integ;
    bool ho_target;
    const LteRrc_RRCConnectionReestablishmentRequest_r8_IEs *r8;

    if (cell_procedure_filter_take(cell, RRC_PROC_REESTABLISHMENT_REQUEST, 0)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG,
                   "Connection reestablishment request ignored due to procedure filter\n");
        return;
    }
    rrc_set_ue_cri(ue, sdu);
    if (cell_procedure_filter_take(cell, RRC_PROC_REESTABLISHMENT_REQUEST, 1)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG,
                   "Connection reestablishment request rejected due to procedure filter\n");
        goto reject;
    }
    if (req->criticalExtensions.choice != 0) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: Invalid choice\n", kReq);
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_CHOICE);
        goto reject;
    }
    if (!enb_cn_cell_is_served(cell, CN_TYPE_MME) && !enb_cn_cell_is_served(cell, CN_TYPE_AMF_NG_ENB)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: CN setup not done\n", kReq);
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SETUP);
        goto reject;
    }
    r8 = &req->criticalExtensions.u.rrcConnectionReestablishmentRequest_r8;
    crnti = (uint16_t)rrc_bits_value(&r8->ue_Identity.c_RNTI);
    pci = (uint16_t)r8->ue_Identity.physCellId;
    smac = (uint16_t)rrc_bits_value(&r8->ue_Identity.shortMAC_I);
    // After a failed handover the UE may come back to the target that was
    // prepared for it: that context never had a radio connection.
    if (r8->reestablishmentCause == REEST_CAUSE_HANDOVER_FAILURE)
        old = find_handover_target(c->enb, crnti, pci, smac);
    if (!old) {
        old = find_old_context(ue, crnti, pci, smac);
        if (!old) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No matching UE\n", kReq);
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH);
            goto reject;
        }
        if (old->ho_state != HO_TARGET_WAITING && !old->cn_node) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No CN context for UE\n", kReq);
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_CN_CONTEXT);
            goto reject;
        }
    }
    ho_target = old->ho_state == HO_TARGET_WAITING;
    // A handover target keeps the source's algorithms until the UE arrives.
    cipher = ho_target ? old->ho_reest.cipher_algo : old->cipher_algo;
    integ = ho_target ? old->ho_reest.integ_algo : old->integ_algo;
    // The old context's algorithms must be usable in this cell.
    if (cipher ? !algo_in(cell->cipher_algo_pref, cell->cipher_algo_count, cipher)
               : !(cell->cipher_algo_null_allowed || !old->sec_caps_present)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: UE ciphering algorithm not supported by cell\n", kReq);
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SECURITY_MISMATCH);
        goto reject;
    }
    if (integ ? !algo_in(cell->integ_algo_pref, cell->integ_algo_count, integ)
              : !(cell->integ_algo_null_allowed || !old->sec_caps_present)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: UE integrity algorithm not supported by cell\n", kReq);
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SECURITY_MISMATCH);
        goto reject;
    }
    if (ue_allocate_resources(ue) < 0)
        goto reject;
    ue->old_cell = old->c.cell_common;
    ue->old_crnti = old->c.rnti;
    ue->reest_reconf_failure = r8->reestablishmentCause == REEST_CAUSE_RECONFIGURATION_FAILURE;
    c->cn_5gc = old->c.cn_5gc;
    if (ho_target && (old->ho_type == HO_TYPE_X2 || old->ho_type == HO_TYPE_XN)) {
        // The key came from the source for this very cell.
        memcpy(ue->k_enb, old->k_enb, 32);
        ue->ncc = old->ncc;
    } else if (ho_target) {
        derive_k_enb(ue, old, old->ho_reest.key);
    } else {
        // The carrier as the UE knows it, in a band it supports.
        if (cell->type == CELL_TYPE_LTE) {
            int earfcn = cell->dl_earfcn;
            ue_get_cell_band_earfcn(&old->c, cell, &earfcn);
            ue->pcell_earfcn = earfcn;
        }
        derive_k_enb(ue, old, old->k_enb);
    }
    ue->cipher_algo = (uint8_t)cipher;
    ue->integ_algo = (uint8_t)integ;
    ue->sec_caps_present = old->sec_caps_present;
    rbs_set_security(&c->rbs, ue->cipher_algo, ue->integ_algo, ue->k_enb);
    ue->security_active = 1;
    if (send_reestablishment(ue) == 0)
        return;
reject:
    send_reestablishment_reject(ue);
}

namespace
{

// The handover state, X2/Xn link, history and restrictions of the old
// context pass to the new one (LTE contexts).
void
move_mobility(LteUeCtx *ue, LteUeCtx *old)
{
    ue_take_x_peer(&ue->x2, &old->x2);
    ue->loc_report_on_change = old->loc_report_on_change;
    ue->loc_report_cell = old->loc_report_cell;
    ue->csfb_ind = old->csfb_ind;
    if (!ue->c.cn_5gc) {
        // The S1AP history with the old cell as the last one visited.
        auto *h = static_cast<S1ap_UE_HistoryInformation *>(
                old->ue_history ? old->ue_history
                                : asn1_new_value(asn1_type_s1ap_UE_HistoryInformation));
        old->ue_history = nullptr;
        if (h && ue_history_add_current_cell(h, old) < 0) {
            asn1_free_value(asn1_type_s1ap_UE_HistoryInformation, h);
            h = nullptr;
        }
        if (ue->ue_history)
            asn1_free_value(asn1_type_s1ap_UE_HistoryInformation, ue->ue_history);
        ue->ue_history = h;
        // The handover restriction list, decoded again from its copy.
        void *v = nullptr;
        if (old->ho_restriction && old->ho_restriction_len > 0 &&
            asn1_aper_decode(&v, asn1_type_s1ap_HandoverRestrictionList, old->ho_restriction,
                             (size_t)old->ho_restriction_len, nullptr) > 0 &&
            v)
            ue_set_handover_restriction_list(ue, v);
        else
            ue_free_handover_restriction(ue);
        if (v)
            asn1_free_value(asn1_type_s1ap_HandoverRestrictionList, v);
    } else {
        ue->guami = old->guami;
        ue->nr_sec_nea = old->nr_sec_nea;
        ue->nr_sec_nia = old->nr_sec_nia;
        ue->ng_imeisv_present = old->ng_imeisv_present;
        ue->ng_masked_imeisv = old->ng_masked_imeisv;
        if (ue_ng_ho_copy_history(ue, old) < 0)
            ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "%s: UE history not kept\n", kCmp);
        void *v = nullptr;
        if (old->ng_mobility_restriction && old->ng_mobility_restriction_len > 0 &&
            asn1_aper_decode(&v, asn1_type_ngap_MobilityRestrictionList,
                             old->ng_mobility_restriction, (size_t)old->ng_mobility_restriction_len,
                             nullptr) > 0 &&
            v)
            ue_set_ngap_mobility_restriction(ue,
                                             static_cast<const Ngap_MobilityRestrictionList *>(v));
        else
            ue_free_ngap_mobility_restriction(ue);
        if (v)
            asn1_free_value(asn1_type_ngap_MobilityRestrictionList, v);
    }
}

// The core-network bearer procedure that ran on the old context cannot
// finish: its split legs go, and an E-RAB setup or release is answered with
// what was pending as failed.
void
settle_bearer_procedure(LteUeCtx *ue)
{
    UECommon *c = &ue->c;
    const int proc = ue->cn_bearer_proc_type;
    if (c->cn_5gc) {
        // A PDU session setup or modification the UE never completed: the
        // sessions it touched fail (failure-in-radio-interface-procedure),
        // the flows it was adding go and those it was releasing stay.
        if (proc == CN_BEARER_PROC_PDU_SESSION_SETUP)
            enb_ngap_abort_pdu_session_setup(ue, 1);
        else if (proc == CN_BEARER_PROC_PDU_SESSION_MODIFY)
            enb_ngap_abort_pdu_session_modify(ue, 1);
        else
            return;
        ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
        ue_reset_bearer_proc_marks(c);
        return;
    }
    if (proc == CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP || proc == CN_BEARER_PROC_ERAB_SETUP) {
        bool split = false;
        Erab *e;
        list_for_each_entry(e, &c->erab_list, link)
        {
            if (e->type != CN_BEARER_MME || (!e->secondary_drb[0] && !e->secondary_drb[1]))
                continue;
            split = true;
            erab_release_secondary_drbs(e);
        }
        if (split && proc == CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP)
            if (Rb *srb2 = rbs_find_rb(&c->rbs, RB_TYPE_SRB, 2))
                rb_free(srb2, true);
    }
    if (proc != CN_BEARER_PROC_ERAB_SETUP && proc != CN_BEARER_PROC_ERAB_RELEASE)
        return;
    Erab *e;
    list_for_each_entry(e, &c->erab_list, link)
    {
        if (e->type != CN_BEARER_MME || e->proc_state != ERAB_STATE_SETUP)
            continue;
        if (proc == CN_BEARER_PROC_ERAB_SETUP) {
            // The UE never took the new bearer: it goes, and the answer
            // frees the E-RAB with it.
            erab_free_drbs(c, e);
        }
        e->proc_state = ERAB_STATE_FAILED;
        e->release_cause = S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE;
    }
    if (proc == CN_BEARER_PROC_ERAB_SETUP)
        enb_send_s1ap_erab_setup_response(c);
    else
        enb_send_s1ap_erab_release_response(c);
    ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    ue_reset_bearer_proc_marks(c);
}

// A 5GC UE whose sessions keep no DRB has nothing left to carry.
bool
has_flow_with_drb(UECommon *c)
{
    for (ListHead *pos = c->erab_list.next; pos != &c->erab_list; pos = pos->next) {
        const PduSession *s = list_entry(pos, PduSession, link);
        if (s->type != CN_BEARER_AMF)
            continue;
        for (int q = 0; q < PDU_SESSION_QFI_MAX; q++)
            if (s->flows[q] && s->flows[q]->drb)
                return true;
    }
    return false;
}

// The availability bits of the completion's v920 chain.
int
ue_info_bits(const LteRrc_RRCConnectionReestablishmentComplete_r8_IEs *r8)
{
    int bits = 0;
    if (!r8->nonCriticalExtension_present)
        return 0;
    const auto *v920 = &r8->nonCriticalExtension;
    if (v920->rlf_InfoAvailable_r9_present)
        bits |= 2;
    if (!v920->nonCriticalExtension_present)
        return bits;
    const auto *v8a0 = &v920->nonCriticalExtension;
    if (!v8a0->nonCriticalExtension_present)
        return bits;
    const auto *v1020 = &v8a0->nonCriticalExtension;
    if (v1020->logMeasAvailable_r10_present)
        bits |= 4;
    if (v1020->nonCriticalExtension_present &&
        v1020->nonCriticalExtension.connEstFailInfoAvailable_r11_present)
        bits |= 8;
    return bits;
}

} // namespace

void
enb_recv_rrc_connection_reestablishment_complete(LteUeCtx *ue, const LteRrc_UL_DCCH_Message *msg)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    const LteRrc_RRCConnectionReestablishmentComplete *m =
            &msg->message.u.c1.u.rrcConnectionReestablishmentComplete;
    UeRrcTransaction *t =
            ue_rrc_trans_match(c, RRC_TRANS_REESTABLISHMENT, (int)m->rrc_TransactionIdentifier);
    if (!t)
        return;
    const RrcReconfOptions opts = t->options;
    UECommon *oc = ue->old_cell ? cell_find_ue_by_rnti(ue->old_cell, ue->old_crnti) : nullptr;
    LteUeCtx *old = nullptr;
    if (!oc || oc == c || oc->type != UE_TYPE_LTE || oc->cn_5gc != c->cn_5gc) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No matching UE\n", kCmp);
        goto fail;
    }
    old = lte_ue(oc);
    if (old->br != ue->br) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: BR mode differs between contexts (%u!=%u)\n", kCmp,
                   old->br, ue->br);
        goto fail;
    }
    if (m->criticalExtensions.choice != 0) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: Invalid choice\n", kCmp);
        goto fail;
    }
    if (!plmn_served_by(old, cell)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR,
                   "%s: source and target cells do not belong to the same PLMN\n", kCmp);
        release_old(old);
        goto fail;
    }
    if (old->reest_reconf_failure && ue->reest_reconf_failure) {
        ue_rrc_log(c, LOG_LEVEL_ERROR,
                   "%s: 2 consecutive reconfiguration failures; release connection\n", kCmp);
        release_old(old);
        goto fail;
    }

    // The capabilities, and what the new connection's setup chose.
    ue_copy_caps(c, oc, 1);
    if (opts.tm_changed && c->serv_cell_count > 0 && opts.tm != c->serv_cells[0]->tm)
        ue_set_transmission_mode(ue, c->serv_cells[0], opts.tm);
    if (c->serv_cell_count > 0)
        ue_refresh_link_defaults(ue, c->serv_cells[0]);
    ue_restart_ta_tx_timer(c);
    // A handover under way ends here: the target the UE came back to
    // completes it, a source gives it up.
    if (old->ho_state == HO_TARGET_WAITING) {
        if (enb_handover_complete(old) < 0)
            goto fail;
        ue->ho_src_meas_config = old->ho_src_meas_config;
        old->ho_src_meas_config = nullptr;
    } else if (old->ho_state == HO_SOURCE_ONGOING) {
        enb_handover_cancel(old, HO_CANCEL_OTHER);
    }
    move_mobility(ue, old);
    {
        // A secondary NR cell group cannot follow: the new connection has
        // no partner for it.
        const bool had_scg = ue_get_nr_peer(oc) != nullptr;
        move_context(ue, old);
        if (had_scg) {
            if (c->cn_5gc)
                enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK,
                                               NGAP_RN_RADIO_CONNECTION_WITH_UE_LOST);
            else
                enb_trig_connection_release(c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                            S1AP_CAUSE_RN_RADIO_CONNECTION_WITH_UE_LOST);
            return;
        }
    }
    {
        // A UE whose first session was being set up keeps its connection.
        const int proc = ue->cn_bearer_proc_type;
        settle_bearer_procedure(ue);
        if (c->cn_5gc && !has_flow_with_drb(c) &&
            proc != CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP &&
            proc != CN_BEARER_PROC_PDU_SESSION_SETUP) {
            enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK,
                                           NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
            return;
        }
    }

    // The bearers resume with the first reconfiguration.
    ue->reason_after_security = 2;
    if (ue->cap_complete)
        enb_send_rrc_reconfiguration(c, RRC_RECONF_REESTABLISHMENT);
    else
        enb_send_ue_capability_enquiry(c, 1);
    if (c->enb->automatic_ue_info_request) {
        const int bits =
                ue_info_bits(&m->criticalExtensions.u.rrcConnectionReestablishmentComplete_r8);
        if (bits)
            enb_send_ue_information_request(c, bits);
    }
    if (!c->cn_5gc && ue->loc_report_on_change && ue->cn_ctx &&
        ue->loc_report_cell != (int32_t)(cell->cell_identity & 0xFFFFFFF))
        enb_send_s1ap_location_report(ue, LOCATION_REPORT_ON_CHANGE);
    return;
fail:
    cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_COMPLETE_DROPS);
    enb_send_rrc_connection_release(c);
}

/* ---- Shared with the NB-IoT reestablishment ---- */

int
rrc_reest_plmn_served(const LteUeCtx *old, CellCommon *cell)
{
    return plmn_served_by(old, cell) ? 1 : 0;
}

void
rrc_reest_release_old(LteUeCtx *old)
{
    release_old(old);
}

void
rrc_reest_move_context(LteUeCtx *ue, LteUeCtx *old)
{
    move_context(ue, old);
}

void
rrc_reest_settle_bearer_procedure(LteUeCtx *ue)
{
    settle_bearer_procedure(ue);
}

int
rrc_reest_has_flow_with_drb(UECommon *c)
{
    return has_flow_with_drb(c) ? 1 : 0;
}
