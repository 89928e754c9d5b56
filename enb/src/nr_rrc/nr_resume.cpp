// RRC resume of an RRC-inactive NR UE (see nr_inactive.h): the request in
// msg3 of a new random access finds the suspended context by its I-RNTI and
// resumeMAC-I, the context takes over the new C-RNTI and K_gNB* of the
// receiving cell, and RRCResume (or, for an RNA update, RRCRelease with
// suspendConfig again) answers; the completion ends RAN paging.
#include "common/asn1/nr_rrc.h"
#include "common/asn1_utils.h"
#include "common/log.h"
#include "common/lte_util.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_inactive.h"
#include "enb/nr_rrc/nr_rrc_ccch.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/s1ap/s1ap_ue.h"
#include "l2/crypto_kdf.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/assert.h"
#include "libcutils/hash_map.h"

#include <string.h>

namespace
{

constexpr const char *kResumeReq = "RRC Resume request";

// RRC transaction kind of RRCResume.
constexpr int kTransResume = 7;

// DL-DCCH-MessageType c1: rrcResume.
constexpr uint32_t kDlC1RrcResume = 1;

// ResumeCause: rna-Update.
constexpr uint32_t kResumeCauseRnaUpdate = 8;

// NGAP CauseRadioNetwork: user inactivity.
constexpr int kCauseUserInactivity = 20;

// The suspended context that @p ue's request names: an NR UE in
// UE_STATE_INACTIVE with its record and AS security, in a cell that keeps
// RRC-inactive UEs, whose I-RNTI matches (the low 24 bits for a short
// identity) and whose resumeMAC-I over the receiving cell's identity is
// @p mac. A wrong resumeMAC-I is logged on the candidate and the search
// goes on.
NrUeCtx *
find_suspended(NrUeCtx *ue, uint64_t id, bool full, uint16_t mac)
{
    EnbCtx *enb = ue->c.enb;
    const uint64_t cell_id = ue->cell->nr_cell_identity;
    for (ListHead *p = enb->nr_cell_list.next; p && p != &enb->nr_cell_list; p = p->next) {
        NrCell *cell = list_entry(p, NrCell, cell_common.kind_link);
        if (!cell->rrc_inactive.present)
            continue;
        UECommon *c;
        list_for_each_entry(c, &cell->cell_common.ue_list, link)
        {
            if (c->type != UE_TYPE_NR || c->state != UE_STATE_INACTIVE)
                continue;
            NrUeCtx *cand = nr_ue(c);
            const NrUeRrcInactive *ri = nr_ue_rrc_inactive(cand);
            if (!ri || !cand->security_active)
                continue;
            const uint64_t mine = full ? ri->i_rnti & 0xffffffffffull : ri->i_rnti & 0xffffff;
            if (mine != id)
                continue;
            const uint16_t expected =
                    nr_compute_short_mac_i(&c->rbs, cell_id, cand->cell->n_id_cell, c->rnti);
            if (expected != mac) {
                ue_rrc_log(c, LOG_LEVEL_WARN, "wrong resumeMAC-I (expected %04x, got %04x)\n",
                           expected, mac);
                continue;
            }
            return cand;
        }
    }
    return nullptr;
}

// The resumed context takes the C-RNTI of the random access (its RNTI map
// entry and the search-space hashing of its PCell follow); the fresh
// context gets the old one, which goes with it.
void
swap_rnti(NrUeCtx *cont, NrUeCtx *fresh)
{
    UECommon *a = &cont->c, *b = &fresh->c;
    CellCommon *s = a->cell_common;
    TVK_ASSERT(s == b->cell_common);
    lte_hash_map_del(s->rnti_map, &a->rnti_node);
    lte_hash_map_del(s->rnti_map, &b->rnti_node);
    const uint16_t old = a->rnti;
    a->rnti = b->rnti;
    b->rnti = old;
    lte_hash_map_add(s->rnti_map, &a->rnti_node, &a->rnti, 2);
    lte_hash_map_add(s->rnti_map, &b->rnti_node, &b->rnti, 2);
    ue_rrc_log(a, LOG_LEVEL_INFO,
               "Resuming connection of ue_id 0x%04x. Old C-RNTI was 0x%04x, new C-RNTI is 0x%04x\n",
               a->enb_ue_id, old, a->rnti);
    NrUeServCell *pc = cont->n_serv_cells > 0 ? cont->serv_cells[0] : nullptr;
    if (pc) {
        const int n_slots = 10 << pc->cell->mu;
        for (int p = 0; p < 3; p++)
            if (pc->y_p[p])
                nr_pdcch_hash_sequence(pc->y_p[p], n_slots, p, a->rnti);
    }
}

bool
has_dl_data(const NrUeCtx *ue)
{
    return ue->c.rbs.lc_has_data != 0 || (ue->c.dl_dcch_queue && !list_empty(ue->c.dl_dcch_queue));
}

} // namespace

void
enb_recv_rrc_resume_request_nr(NrUeCtx *ue, const NrRrc_RRCResumeRequest *msg,
                               const NrRrc_RRCResumeRequest1 *msg1, const uint8_t *data,
                               int data_len)
{
    TVK_ASSERT(!msg != !msg1);
    TVK_ASSERT(data_len >= 6);
    UECommon *c = &ue->c;
    CellCommon *cm = c->cell_common;
    NrCell *cell = ue->cell;
    const bool in_inactive_ctx = c->state == UE_STATE_INACTIVE;

    // 1. The procedure filter.
    if (!in_inactive_ctx && cell_procedure_filter_take(cm, RRC_PROC_EARLY_DATA_REQUEST, 1)) {
        nr_ue_store_cri(ue, data);
        if (cell->ue_opts.rrc_proc_filter.reject_mask & RRC_PROC_CONNECTION_REQUEST) {
            ue_rrc_log(c, LOG_LEVEL_DEBUG, "%s rejected due to procedure filter\n", kResumeReq);
            enb_send_rrc_reject_nr(ue);
        } else {
            ue_rrc_log(c, LOG_LEVEL_DEBUG,
                       "%s rejected due to procedure filter - fallback to RRC setup\n", kResumeReq);
            nr_rrc_fallback_to_setup(ue, kResumeReq);
        }
        return;
    }

    // 2. The identity: a short I-RNTI (24 bits) or the full one (40 bits).
    const ASN1BitString *id_bits =
            msg ? &msg->rrcResumeRequest.resumeIdentity : &msg1->rrcResumeRequest1.resumeIdentity;
    const ASN1BitString *mac_bits =
            msg ? &msg->rrcResumeRequest.resumeMAC_I : &msg1->rrcResumeRequest1.resumeMAC_I;
    const uint32_t cause =
            msg ? msg->rrcResumeRequest.resumeCause : msg1->rrcResumeRequest1.resumeCause;
    const uint64_t id = asn1_bit_string_to_int(id_bits);
    const uint16_t mac = (uint16_t)asn1_bit_string_to_int(mac_bits);

    // 3. The suspended context.
    NrUeCtx *cand = find_suspended(ue, id, msg1 != nullptr, mac);

    // A request on the configured grant of an inactive context: small data
    // over configured grants is not configured, so none is expected. There
    // is no random access to answer in: the request is dropped.
    if (in_inactive_ctx) {
        if (cand != ue)
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: CG-SDT resume UE identity does not match\n",
                       kResumeReq);
        else
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: UE was not configured for CG-SDT\n", kResumeReq);
        return;
    }
    nr_ue_store_cri(ue, data);
    if (!cand) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No matching UE\n", kResumeReq);
        nr_rrc_fallback_to_setup(ue, kResumeReq);
        return;
    }
    // 4-5. The context continues in place in its own cell. Taking over a
    // context of another cell (its bearers and NG association moved to the
    // new one) is not done: that UE is set up anew and the old context
    // stays suspended.
    if (cand->cell != cell) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: UE context in another cell - fallback to RRC setup\n",
                   kResumeReq);
        nr_rrc_fallback_to_setup(ue, kResumeReq);
        return;
    }
    NrUeCtx *cont = cand;
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(cont);
    // 6. The cause of the request.
    ri->resume_cause = (int32_t)cause;
    // 8. Periodic resources of the connected state.
    if (nr_ue_allocate_periodic_csi(cont) < 0) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No more resources\n", kResumeReq);
        enb_send_rrc_reject_nr(ue);
        return;
    }
    cont->old_ue = cont;
    // What waited for the UE while it was inactive (before the bearers'
    // re-establishment resets their state).
    const bool dl_pending = has_dl_data(cont);

    // 9. K_gNB* for this cell (TS 33.501 A.11, its PCI and SSB ARFCN) from
    //    the context's K_gNB, the NCC kept (the one suspendConfig gave).
    uint8_t key[32];
    derive_kng_ran_star_gnb(key, cont->k_gnb, (uint16_t)cell->n_id_cell,
                            (uint32_t)cell->ssb_nr_arfcn);
    memcpy(cont->k_gnb, key, sizeof(key));
    memset(key, 0, sizeof(key));
    lte_log_bytes(cont->c.log, LOG_LAYER_RRC, cont->c.enb_ue_id, "K-gnb", cont->k_gnb, 32);

    // 10. The bearers (SRB1 first) re-established under the new keys; RAN
    //     paging and the periodic RNA update end.
    rbs_reestablish_some(&cont->c.rbs, false, 0, false, 0);
    rbs_set_security(&cont->c.rbs, cont->cipher_algo, cont->integ_algo, cont->k_gnb);
    lte_timer_stop(&ri->rna_update_timer);
    lte_timer_stop(&ri->ran_paging_timer);
    lte_timer_stop(&ri->ran_paging_sup_timer);
    swap_rnti(cont, ue);
    // The fresh context of the random access has done its part.
    ue_schedule_free(&ue->c, 0);

    // 11-12. The answer goes behind the contention resolution of the new
    //        C-RNTI.
    enb_set_ue_state(&cont->c, UE_STATE_CONN_SETUP);
    memcpy(cont->c.rbs.ue_cri, ue->c.rbs.ue_cri, sizeof(cont->c.rbs.ue_cri));
    memcpy(cont->ue_cri, ue->ue_cri, sizeof(cont->ue_cri));
    cont->uecri_pending = 1;
    cont->c.rbs.uecri_pending = 1;
    if (cont->n_serv_cells > 0)
        nr_ue_update_sched_elem(cont->serv_cells[0]);

    // 13. The connection's inactivity timer.
    if (cont->inactivity_timer > 0)
        lte_timer_start(&cont->c.inactivity_timer, cont->c.enb->tti + cont->inactivity_timer);

    // 14. An RNA update without DL data goes back to RRC-inactive, or is
    //     released after `release_timer_mins` of suspension.
    const int release_mins = cell->rrc_inactive.release_timer_mins;
    if (cause == kResumeCauseRnaUpdate && !dl_pending) {
        if (release_mins > 0 &&
            cont->c.enb->tti - ri->suspend_time > (int64_t)release_mins * 60000) {
            cont->old_ue = nullptr;
            enb_trig_connection_release_nr(&cont->c, NGAP_CAUSE_RADIO_NETWORK,
                                           kCauseUserInactivity);
        } else {
            enb_send_rrc_suspend_nr(cont, 0);
        }
    } else {
        enb_send_rrc_resume_nr(cont);
    }
    // 15. No small-data session.
    ri->sdt_state = NR_SDT_NONE;
    ri->sdt_configured = 0;
}

void
enb_send_rrc_resume_nr(NrUeCtx *ue)
{
    UECommon *c = &ue->c;
    UeRrcTransaction *t = ue_rrc_trans_take(c, kTransResume);
    if (!t) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Could not send RRC resume command\n");
        return;
    }
    NrRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = kDlC1RrcResume;
    NrRrc_RRCResume *m = &msg.message.u.c1.u.rrcResume;
    m->rrc_TransactionIdentifier = (uint32_t)t->id;
    m->criticalExtensions.choice = 0;
    NrRrc_RRCResume_IEs *ies = &m->criticalExtensions.u.rrcResume;
    // The UE restores its stored bearers: the configuration carries no
    // change of them.
    ies->radioBearerConfig_present = 1;
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    if (ri) {
        ri->sdt_state = ri->sdt_state == NR_SDT_SESSION ? NR_SDT_RESUMING : NR_SDT_NONE;
        lte_timer_stop(&ri->sdt_inactivity_timer);
        lte_timer_stop(&ri->sdt_max_timer);
        lte_timer_stop(&ri->cg_sdt_ta_timer);
    }
    ue->rrc_reconf_pending = 1;
    NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(ue, 0, NR_CGC_RESUME, nullptr);
    if (cgc) {
        uint8_t *buf = nullptr;
        const int len = rrc_encode_pdu(c->enb, &buf, asn1_type_nr_rrc_CellGroupConfig, cgc);
        if (len > 0) {
            ies->masterCellGroup_present = 1;
            ies->masterCellGroup.buf = buf;
            ies->masterCellGroup.len = (uint64_t)len;
        } else {
            asn1_free(buf);
        }
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    }
    enb_send_dcch_message_nr(ue, &msg, 0, 0, RRC_CONFIRM_NONE);
    asn1_free_contents(asn1_type_nr_rrc_DL_DCCH_Message, &msg);
}

void
nr_ue_resume_completed(NrUeCtx *ue)
{
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(ue);
    UECommon *c = &ue->c;
    if (ri) {
        if (ri->report_mode != NR_INACTIVE_REPORT_NONE) {
            enb_send_ngap_rrc_inactive_transition_report(c);
            if (ri->report_mode == NR_INACTIVE_REPORT_SINGLE)
                ri->report_mode = NR_INACTIVE_REPORT_NONE;
        }
        lte_timer_stop(&ri->ran_paging_timer);
        lte_timer_stop(&ri->ran_paging_sup_timer);
    }
    // What waited for the UE while it was paged.
    if (c->dl_dcch_queue)
        ue_flush_dl_dcch_queue(c, true);
}
