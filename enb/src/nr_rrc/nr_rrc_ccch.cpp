// UL-CCCH reception of an NR UE and the DL-CCCH answers (see the header): the
// msg3 PDU decoded as UL-CCCH or UL-CCCH1 by its length, the procedure
// filter, the setup path and the re-establishment path with its search of
// the context to re-establish and its fallback to RRC setup.
#include "enb/nr_rrc/nr_rrc_ccch.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/hook/hook_host.h"
#include "enb/engine/enb_cn.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ng_ho.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_inactive.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_rrc_setup.h"
#include "enb/nr_rrc/nr_srb_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "l2/crypto_kdf.h"
#include "l2/mac_pdu.h"
#include "l2/rb_rrc.h"
#include "libcutils/assert.h"
#include "nas/rrc_log.h"

#include <string.h>

namespace
{

// UL-CCCH-MessageType c1 alternatives.
enum {
    UL_CCCH_C1_SETUP_REQUEST = 0,
    UL_CCCH_C1_RESUME_REQUEST = 1,
    UL_CCCH_C1_REESTABLISHMENT_REQUEST = 2,
    UL_CCCH_C1_SYSTEM_INFO_REQUEST = 3,
};

// UL-CCCH1-MessageType c1: rrcResumeRequest1.
enum {
    UL_CCCH1_C1_RESUME_REQUEST_1 = 0,
};

// DL-CCCH-MessageType c1: rrcReject.
enum {
    DL_CCCH_C1_REJECT = 0,
};

// DL-DCCH-MessageType c1: rrcReestablishment.
enum {
    DL_DCCH_C1_REESTABLISHMENT = 3,
};

// ReestablishmentCause: reconfigurationFailure, handoverFailure,
// otherFailure.
enum {
    REEST_CAUSE_RECONFIGURATION_FAILURE = 0,
    REEST_CAUSE_HANDOVER_FAILURE = 1,
};

// EstablishmentCause: values above mcs-PriorityAccess (9) are spares, given
// to the core network as notAvailable.
enum {
    EST_CAUSE_LAST = 9,
    EST_CAUSE_NOT_AVAILABLE = 10,
};

constexpr const char *kSetupReq = "RRC setup request";
constexpr const char *kReestReq = "RRC reestablishment request";

NrCell *
ue_cell(NrUeCtx *ue)
{
    return ue->cell;
}

void
log_pdu(NrUeCtx *ue, const ASN1Type *type, const uint8_t *data, int len)
{
    UECommon *c = &ue->c;
    nr_rrc_log_msg(c->log, c->enb_ue_id, 1, c->cell_common ? c->cell_common->cell_id : -1, type,
                   data, len);
}

// Whether the cell admits the RedCap kind the UE signalled in random access.
bool
redcap_kind_admitted(const NrCell *cell, int kind)
{
    switch (kind) {
    case NR_RA_REDCAP:
        return cell->redcap.allow != 0;
    case NR_RA_EREDCAP:
        return cell->redcap.eredcap != 0;
    default:
        return true;
    }
}

// The contention-resolution identity: the first 6 bytes of the msg3 PDU,
// or a value that matches no UE when the cell is set to send a wrong one.
// The bearer set's copy is the one the MAC sends.
void
set_ue_cri(NrUeCtx *ue, const uint8_t *data)
{
    memcpy(ue->c.rbs.ue_cri, data, sizeof(ue->c.rbs.ue_cri));
    if (ue_cell(ue)->ue_opts.dummy_ue_contention_resolution_id)
        ue_set_dummy_uecri(&ue->c);
    memcpy(ue->ue_cri, ue->c.rbs.ue_cri, sizeof(ue->ue_cri));
}

// Whether the cell's procedure filter rejects @p bit, without using it up.
bool
filter_rejects(const NrCell *cell, int bit)
{
    return (cell->ue_opts.rrc_proc_filter.reject_mask & bit) != 0;
}

bool
algo_in(const uint8_t *list, int count, int algo)
{
    for (int i = 0; i < count; i++)
        if (list[i] == algo)
            return true;
    return false;
}

void
reest_fallback(NrUeCtx *ue)
{
    nr_rrc_fallback_to_setup(ue, kReestReq);
}

// The context that @p ue re-establishes: an NR UE with AS security that is
// not being released, in a cell of PCI @p pci, of C-RNTI @p crnti, whose
// shortMAC-I over the receiving cell's identity equals @p short_mac.
NrUeCtx *
find_old_context(NrUeCtx *ue, int crnti, int pci, int short_mac)
{
    EnbCtx *enb = ue->c.enb;
    const uint64_t cell_id = ue_cell(ue)->nr_cell_identity;
    for (ListHead *p = enb->nr_cell_list.next; p && p != &enb->nr_cell_list; p = p->next) {
        NrCell *cell = list_entry(p, NrCell, cell_common.kind_link);
        if (cell->n_id_cell != pci)
            continue;
        UECommon *c;
        list_for_each_entry(c, &cell->cell_common.ue_list, link)
        {
            if (c->type != UE_TYPE_NR || c == &ue->c || c->rnti != crnti)
                continue;
            if (!c->rbs.sec.key_present || c->released || ue_is_being_removed(c))
                continue;
            const uint16_t mac =
                    nr_compute_short_mac_i(&c->rbs, cell_id, (uint16_t)pci, (uint16_t)crnti);
            if (mac == short_mac)
                return nr_ue(c);
        }
    }
    return nullptr;
}

} // namespace

void
nr_ue_store_cri(NrUeCtx *ue, const uint8_t *data)
{
    set_ue_cri(ue, data);
    ue->uecri_pending = 1;
    ue->c.rbs.uecri_pending = 1;
}

void
nr_rrc_fallback_to_setup(NrUeCtx *ue, const char *proc)
{
    if (nr_ue_allocate_periodic_csi(ue) < 0) {
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "%s: No more resources\n", proc);
        enb_send_rrc_reject_nr(ue);
        return;
    }
    ue->establishment_cause = EST_CAUSE_NOT_AVAILABLE;
    memset(&ue->s_tmsi_part1, 0, sizeof(ue->s_tmsi_part1));
    ue->s_tmsi_part1.valid = 1;
    enb_send_rrc_setup_nr(ue);
}

/* ---- DL-CCCH ---- */

void
enb_send_ccch_message_nr(NrUeCtx *ue, const NrRrc_DL_CCCH_Message *msg)
{
    UECommon *r = &ue->c;
    TVK_ASSERT(r->state == UE_STATE_RECV_MSG3);
    CellCommon *cm = r->cell_common;
    uint8_t *pdu = nullptr;
    int len = rrc_encode_pdu(r->enb, &pdu, asn1_type_nr_rrc_DL_CCCH_Message, msg);
    nr_rrc_log_msg(r->log, r->enb_ue_id, 0, cm->cell_id, asn1_type_nr_rrc_DL_CCCH_Message, pdu,
                   len);
    nr_rrc_count_dl_ccch_msg(&cm->counters, msg);
    TvkHookCtx *hook = r->enb->data_hook;
    if (hook && hook->modify)
        tvk_hook_rrc_tx_alloc(hook, cm, r->enb_ue_id, RRC_HOOK_DL_CCCH, &pdu, &len,
                              NR_RRC_DL_CCCH_HOOK_MAX);
    // The MAC sends the contention-resolution identity in front of it.
    ue->uecri_pending = 1;
    r->rbs.uecri_pending = 1;
    if (!rbs_ccch_queue(&r->rbs, pdu, len))
        ue_rrc_log(r, LOG_LEVEL_ERROR, "DL CCCH message dropped\n");
    asn1_free(pdu);
    enb_set_ue_state(r, UE_STATE_CONN_SETUP);
}

void
enb_send_rrc_reject_nr(NrUeCtx *ue)
{
    const int wait_time = ue_cell(ue)->ue_opts.rrc_reject_wait_time;
    NrRrc_DL_CCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_CCCH_C1_REJECT;
    NrRrc_RRCReject *m = &msg.message.u.c1.u.rrcReject;
    m->criticalExtensions.choice = 0;
    NrRrc_RRCReject_IEs *ies = &m->criticalExtensions.u.rrcReject;
    if (wait_time > 0) {
        ies->waitTime_present = 1;
        ies->waitTime = (uint32_t)wait_time;
    }
    enb_send_ccch_message_nr(ue, &msg);
    ue_schedule_free(&ue->c, NR_RRC_REJECT_REMOVAL_MS);
}

/* ---- Setup ---- */

void
enb_recv_rrc_setup_request_nr(NrUeCtx *ue, const NrRrc_RRCSetupRequest *req, const uint8_t *data,
                              int data_len)
{
    UECommon *c = &ue->c;
    CellCommon *cm = c->cell_common;
    TVK_ASSERT(data_len >= 6);
    set_ue_cri(ue, data);

    if (cell_procedure_filter_take(cm, RRC_PROC_CONNECTION_REQUEST, 1)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG, "Setup request rejected due to procedure filter\n");
        enb_send_rrc_reject_nr(ue);
        return;
    }
    if (!enb_cn_cell_is_served(cm, CN_TYPE_AMF)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: NG setup not done\n", kSetupReq);
        cevent_inc(&cm->counters, CEV_RRC_CONNECTION_REJECT_SETUP);
        enb_send_rrc_reject_nr(ue);
        return;
    }
    if (cell_check_ue_capacity(cm)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: maximum number of UEs or bearers reached in the cell\n",
                   kSetupReq);
        cevent_inc(&cm->counters, CEV_RRC_CONNECTION_REJECT_RESOURCE);
        enb_send_rrc_reject_nr(ue);
        return;
    }
    const NrRrc_RRCSetupRequest_IEs *ies = &req->rrcSetupRequest;
    ue->establishment_cause = ies->establishmentCause <= EST_CAUSE_LAST
                                      ? (int32_t)ies->establishmentCause
                                      : EST_CAUSE_NOT_AVAILABLE;
    memset(&ue->s_tmsi_part1, 0, sizeof(ue->s_tmsi_part1));
    if (ies->ue_Identity.choice == 0) {
        // ng-5G-S-TMSI-Part1: the 39 rightmost bits of the 5G-S-TMSI, the
        // rest comes with RRCSetupComplete.
        const uint64_t v = asn1_bit_string_to_int(&ies->ue_Identity.u.ng_5G_S_TMSI_Part1);
        ue->s_tmsi_part1.valid = 1;
        ue->s_tmsi_part1.tmsi = (uint32_t)v;
        ue->s_tmsi_part1.amf_pointer = (uint8_t)((v >> 32) & 0x3f);
        ue->s_tmsi_part1.amf_set_id = (uint16_t)((v >> 38) & 1);
    }
    // NR contexts carry no early-data indication to clear. The periodic
    // resources (SR, CSI, DRX ...) are placed before the configuration that
    // signals them is built.
    if (nr_ue_allocate_periodic_csi(ue) < 0) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "nr_ue_allocate_resources() fail\n");
        cevent_inc(&cm->counters, CEV_RRC_CONNECTION_REJECT_ALLOCATION);
        enb_send_rrc_reject_nr(ue);
        return;
    }
    enb_send_rrc_setup_nr(ue);
}

/* ---- Re-establishment ---- */

void
enb_recv_rrc_reestablishment_request_nr(NrUeCtx *ue, const NrRrc_RRCReestablishmentRequest *req,
                                        const uint8_t *data, int data_len)
{
    UECommon *c = &ue->c;
    CellCommon *cm = c->cell_common;
    NrCell *cell = ue_cell(ue);
    TVK_ASSERT(data_len >= 6);
    set_ue_cri(ue, data);

    if (!enb_cn_cell_is_served(cm, CN_TYPE_AMF)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: NG setup not done\n", kReestReq);
        cevent_inc(&cm->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SETUP);
        enb_send_rrc_reject_nr(ue);
        return;
    }
    if (cell_procedure_filter_take(cm, RRC_PROC_REESTABLISHMENT_REQUEST, 1)) {
        if (filter_rejects(cell, RRC_PROC_CONNECTION_REQUEST)) {
            ue_rrc_log(c, LOG_LEVEL_DEBUG, "%s rejected due to procedure filter\n", kReestReq);
            enb_send_rrc_reject_nr(ue);
        } else {
            ue_rrc_log(c, LOG_LEVEL_DEBUG,
                       "%s rejected due to procedure filter - fallback to RRC setup\n", kReestReq);
            reest_fallback(ue);
        }
        return;
    }
    const NrRrc_RRCReestablishmentRequest_IEs *ies = &req->rrcReestablishmentRequest;
    const int crnti = (int)ies->ue_Identity.c_RNTI;
    const int pci = (int)ies->ue_Identity.physCellId;
    const int short_mac = (int)asn1_bit_string_to_int(&ies->ue_Identity.shortMAC_I);
    const uint32_t cause = ies->reestablishmentCause;

    // NR handover targets keep no source identities yet: a UE back after a
    // failed handover is searched among the connected contexts as any other.
    NrUeCtx *old = find_old_context(ue, crnti, pci, short_mac);
    if (!old) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No matching UE\n", kReestReq);
        cevent_inc(&cm->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH);
        reest_fallback(ue);
        return;
    }
    if (old->c.state == UE_STATE_INACTIVE) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: UE in state INACTIVE\n", kReestReq);
        cevent_inc(&cm->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_CHOICE);
        reest_fallback(ue);
        return;
    }
    const bool ho_target = old->ho_state == HO_TARGET_WAITING;
    if (!ho_target && !old->ng_context) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No NG context for UE\n", kReestReq);
        cevent_inc(&cm->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_CN_CONTEXT);
        reest_fallback(ue);
        return;
    }
    // The old context's algorithms must be usable in this cell; the null
    // algorithms pass when the cell allows them or the core network never
    // gave the UE's security capabilities.
    const bool no_caps = !old->ue_sec_cap_enc && !old->ue_sec_cap_int;
    const int cipher = old->cipher_algo, integ = old->integ_algo;
    if (cipher ? !algo_in(cm->cipher_algo_pref, cm->cipher_algo_count, cipher)
               : !(cm->cipher_algo_null_allowed || no_caps)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: UE ciphering algorithm not supported by cell\n",
                   kReestReq);
        cevent_inc(&cm->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SECURITY_MISMATCH);
        reest_fallback(ue);
        return;
    }
    if (integ ? !algo_in(cm->integ_algo_pref, cm->integ_algo_count, integ)
              : !(cm->integ_algo_null_allowed || no_caps)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: UE integrity algorithm not supported by cell\n",
                   kReestReq);
        cevent_inc(&cm->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SECURITY_MISMATCH);
        reest_fallback(ue);
        return;
    }
    if (nr_ue_allocate_periodic_csi(ue) < 0) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No more resources\n", kReestReq);
        enb_send_rrc_reject_nr(ue);
        return;
    }

    // K-gNB* for this cell (TS 33.501 A.11: its PCI and the ARFCN of its
    // SSB), the NCC kept; with it the old context's algorithms.
    uint8_t key[32];
    derive_kng_ran_star_gnb(key, old->k_gnb, (uint16_t)cell->n_id_cell,
                            (uint32_t)cell->ssb_nr_arfcn);
    memcpy(ue->k_gnb, key, sizeof(key));
    memset(key, 0, sizeof(key));
    ue->ncc = old->ncc;
    ue->cipher_algo = (uint8_t)cipher;
    ue->integ_algo = (uint8_t)integ;
    ue->ue_sec_cap_enc = old->ue_sec_cap_enc;
    ue->ue_sec_cap_int = old->ue_sec_cap_int;
    lte_log_bytes(c->log, LOG_LAYER_RRC, c->enb_ue_id, "K-gnb", ue->k_gnb, 32);
    rbs_set_security(&c->rbs, ue->cipher_algo, ue->integ_algo, ue->k_gnb);

    ue->uecri_pending = 1;
    c->rbs.uecri_pending = 1;
    // The cells the UE visited, with the old one as the last, and the AMF's
    // restrictions continue on the new context (a copy that fails leaves
    // them out).
    if (ue_ng_ho_copy_history(c, &old->c) < 0)
        ue_rrc_log(c, LOG_LEVEL_WARN, "%s: UE history not kept\n", kReestReq);
    if (ue_copy_ngap_mobility_restriction(c, &old->c) < 0)
        ue_rrc_log(c, LOG_LEVEL_WARN, "%s: mobility restriction list not kept\n", kReestReq);
    ue->reest_old_cell = old->cell;
    ue->reest_old_rnti = old->c.rnti;
    ue->reest_reconf_failure = cause == REEST_CAUSE_RECONFIGURATION_FAILURE;
    ue->rrc_reconf_pending = 1;
    if (ue->n_serv_cells > 0)
        nr_ue_update_sched_elem(ue->serv_cells[0]);
    // SRB1 anew with its default configuration, for RRCReestablishment.
    nr_ue_recreate_srb1(ue);

    // RRCReestablishment with the NCC the new key was derived with,
    // integrity-protected and unciphered on SRB1.
    UeRrcTransaction *t = ue_rrc_trans_take(c, RRC_TRANS_REESTABLISHMENT);
    TVK_ASSERT(t);
    NrRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_C1_REESTABLISHMENT;
    NrRrc_RRCReestablishment *m = &msg.message.u.c1.u.rrcReestablishment;
    m->rrc_TransactionIdentifier = t->id;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.rrcReestablishment.nextHopChainingCount = ue->ncc;
    enb_set_ue_state(c, UE_STATE_CONN_SETUP);
    if (ue->inactivity_timer > 0)
        lte_timer_start(&c->inactivity_timer, c->enb->tti + ue->inactivity_timer);
    enb_send_dcch_message_nr(ue, &msg, 1, 0, RRC_CONFIRM_NONE);
}

/* ---- UL-CCCH ---- */

void
enb_recv_ccch_nr(void *opaque, const uint8_t *data, int data_len)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    UECommon *c = &ue->c;
    NrCell *cell = ue_cell(ue);
    CellCommon *cm = c->cell_common;
    if (!cell->sa || (c->state != UE_STATE_RECV_MSG3 && c->state != UE_STATE_INACTIVE))
        return;
    if (ue->ra_redcap_kind != NR_RA_REDCAP_NONE) {
        // Nothing answers a kind the cell does not admit, or has no BWP for.
        if (!redcap_kind_admitted(cell, ue->ra_redcap_kind) ||
            nr_ue_set_redcap_type(ue, ue->ra_redcap_kind, 0) < 0)
            return;
    }
    const bool ccch1 = data_len != NR_RRC_UL_CCCH_LEN;
    const ASN1Type *type =
            ccch1 ? asn1_type_nr_rrc_UL_CCCH1_Message : asn1_type_nr_rrc_UL_CCCH_Message;
    void *v = nullptr;
    if (data_len < 0 || asn1_uper_decode(&v, type, data, (size_t)data_len, nullptr) < 0 || !v) {
        cevent_inc(&cm->counters, CEV_CCCH_ASN1_DECODE_ERROR);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "CCCH-NR: ASN1 decode error\n");
        log_pdu(ue, type, data, data_len > 0 ? data_len : 0);
        return;
    }
    log_pdu(ue, type, data, data_len);
    TvkHookCtx *hook = c->enb->data_hook;
    if (hook && hook->observe)
        tvk_hook_rrc_rx(hook, cm, c->enb_ue_id, ccch1 ? RRC_HOOK_UL_CCCH1 : RRC_HOOK_UL_CCCH, data,
                        data_len);
    // A setup or re-establishment request answers on SRB0 from msg3 only: an
    // RRC-inactive context takes its resume requests, nothing else.
    const bool msg3 = c->state == UE_STATE_RECV_MSG3;

    if (ccch1) {
        const auto *msg = static_cast<const NrRrc_UL_CCCH1_Message *>(v);
        if (msg->message.choice != 0 || msg->message.u.c1.choice != UL_CCCH1_C1_RESUME_REQUEST_1) {
            cevent_inc(&cm->counters, CEV_CCCH_UNKNOWN_MESSAGE);
            ue_rrc_log(c, LOG_LEVEL_ERROR, "CCCH1-NR: invalid/unsupported message\n");
        } else {
            nr_rrc_count_ul_ccch1_msg(&cm->counters, msg);
            if (cell_procedure_filter_take(cm, RRC_PROC_EARLY_DATA_REQUEST, 0))
                ue_rrc_log(c, LOG_LEVEL_DEBUG,
                           "Resume request 1 ignored due to procedure filter\n");
            else if (data_len < NR_RRC_UL_CCCH_LEN)
                ue_rrc_log(c, LOG_LEVEL_ERROR, "CCCH1-NR: message too short\n");
            else
                enb_recv_rrc_resume_request_nr(ue, nullptr, &msg->message.u.c1.u.rrcResumeRequest1,
                                               data, data_len);
        }
        asn1_free_value(type, v);
        return;
    }

    const auto *msg = static_cast<const NrRrc_UL_CCCH_Message *>(v);
    if (msg->message.choice != 0) {
        cevent_inc(&cm->counters, CEV_CCCH_UNKNOWN_MESSAGE);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "CCCH-NR: invalid/unsupported message\n");
        asn1_free_value(type, v);
        return;
    }
    nr_rrc_count_ul_ccch_msg(&cm->counters, msg);
    const NrRrc_UL_CCCH_MessageType_c1 *c1 = &msg->message.u.c1;
    switch (c1->choice) {
    case UL_CCCH_C1_SETUP_REQUEST:
        if (cell_procedure_filter_take(cm, RRC_PROC_CONNECTION_REQUEST, 0))
            ue_rrc_log(c, LOG_LEVEL_DEBUG, "Setup request ignored due to procedure filter\n");
        else if (!msg3)
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%s in state INACTIVE: ignored\n", kSetupReq);
        else
            enb_recv_rrc_setup_request_nr(ue, &c1->u.rrcSetupRequest, data, data_len);
        break;
    case UL_CCCH_C1_RESUME_REQUEST:
        if (cell_procedure_filter_take(cm, RRC_PROC_EARLY_DATA_REQUEST, 0))
            ue_rrc_log(c, LOG_LEVEL_DEBUG, "Resume request ignored due to procedure filter\n");
        else
            enb_recv_rrc_resume_request_nr(ue, &c1->u.rrcResumeRequest, nullptr, data, data_len);
        break;
    case UL_CCCH_C1_REESTABLISHMENT_REQUEST:
        if (cell_procedure_filter_take(cm, RRC_PROC_REESTABLISHMENT_REQUEST, 0))
            ue_rrc_log(c, LOG_LEVEL_DEBUG,
                       "Reestablishment request ignored due to procedure filter\n");
        else if (!msg3)
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%s in state INACTIVE: ignored\n", kReestReq);
        else
            enb_recv_rrc_reestablishment_request_nr(ue, &c1->u.rrcReestablishmentRequest, data,
                                                    data_len);
        break;
    default:
        // rrcSystemInfoRequest: on-demand system information is not served.
        cevent_inc(&cm->counters, CEV_CCCH_UNKNOWN_MESSAGE);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "CCCH-NR: invalid/unsupported message\n");
        break;
    }
    asn1_free_value(type, v);
}
