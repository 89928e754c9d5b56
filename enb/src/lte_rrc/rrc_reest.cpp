// LTE RRC connection reestablishment: the request (old context by its
// shortMAC-I, algorithm checks, K_eNB*), the DL-CCCH answers and the
// completion that moves the old context onto the new one.
#include "enb/lte_rrc/rrc.h"
#include "rrc_priv.h"
#include "enb/lte_rrc/rrc_ded.h"

#include "common/asn1/lte_rrc.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nb_cell/nb_cell.h"
#include "l2/crypto_kdf.h"
#include "l2/rb_rrc.h"
#include "network/cn_select.h"

#include <string.h>

namespace
{

enum {
    DL_CCCH_C1_REESTABLISHMENT = 0,
    DL_CCCH_C1_REESTABLISHMENT_REJECT = 1,
    // ReestablishmentCause
    REEST_CAUSE_RECONFIGURATION_FAILURE = 0,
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

// Ends the old context of a refused reestablishment.
void
release_old(LteUeCtx *old)
{
    enb_set_ue_state(&old->c, UE_STATE_DISCONNECTED);
    enb_send_rrc_connection_release(&old->c);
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
    if (new_ue->c.cn_5gc)
        derive_kng_ran_star_ng_enb(out, in, (uint16_t)cell_pci(cell), (uint32_t)cell->dl_earfcn);
    else
        derive_kenb_star(out, in, (uint16_t)cell_pci(cell), (uint32_t)cell->dl_earfcn);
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
    old = find_old_context(ue, crnti, pci, smac);
    if (!old) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No matching UE\n", kReq);
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH);
        goto reject;
    }
    if (!old->cn_node) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No CN context for UE\n", kReq);
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_CN_CONTEXT);
        goto reject;
    }
    // The old context's algorithms must be usable in this cell.
    if (old->cipher_algo ? !algo_in(cell->cipher_algo_pref, cell->cipher_algo_count,
                                    old->cipher_algo)
                         : !(cell->cipher_algo_null_allowed || !old->sec_caps_present)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: UE ciphering algorithm not supported by cell\n", kReq);
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SECURITY_MISMATCH);
        goto reject;
    }
    if (old->integ_algo ? !algo_in(cell->integ_algo_pref, cell->integ_algo_count, old->integ_algo)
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
    derive_k_enb(ue, old, old->k_enb);
    ue->cipher_algo = old->cipher_algo;
    ue->integ_algo = old->integ_algo;
    ue->sec_caps_present = old->sec_caps_present;
    rbs_set_security(&c->rbs, ue->cipher_algo, ue->integ_algo, ue->k_enb);
    ue->security_active = 1;
    if (send_reestablishment(ue) == 0)
        return;
reject:
    send_reestablishment_reject(ue);
}

void
enb_recv_rrc_connection_reestablishment_complete(LteUeCtx *ue, const LteRrc_UL_DCCH_Message *msg)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    const LteRrc_RRCConnectionReestablishmentComplete *m =
            &msg->message.u.c1.u.rrcConnectionReestablishmentComplete;
    if (!ue_rrc_trans_match(c, RRC_TRANS_REESTABLISHMENT, (int)m->rrc_TransactionIdentifier))
        return;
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
    move_context(ue, old);
    ue->reason_after_security = 2;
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
