// The running core-network bearer procedure of a UE and the queue of the
// procedures deferred behind it: queuing, running in order, aborting.
#include "enb/s1ap/cn_bearer_proc.h"

#include "s1ap_ids.h"

#include "common/asn1/ngap.h"
#include "common/asn1_per.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_fallback.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/s1_ho.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "network/ap.h"
#include "network/ngap.h"

#include <string.h>

namespace
{

enum : int {
    /// LteUeCtx::cn_proc_replaying
    REPLAY_OFF = 0,
    REPLAY_ON = 1,
    REPLAY_ENDED = 2, ///< the procedure started during the run has ended already
};

LteUeCtx *
as_lte(UECommon *ue)
{
    // An NB-IoT UE keeps its core-network bearer state in its LTE view.
    return ue && (ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NBIOT) ? lte_ue(ue) : nullptr;
}

ListHead *
queue_of(UECommon *ue)
{
    LteUeCtx *l = as_lte(ue);
    if (!l)
        return nullptr;
    if (!l->cn_proc_queue.next)
        init_list_head(&l->cn_proc_queue);
    return &l->cn_proc_queue;
}

void
entry_free(CnProcQueueEntry *q)
{
    if (q->s1ap_pdu)
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, q->s1ap_pdu);
    if (q->ngap_pdu)
        asn1_free_value(asn1_type_ngap_NGAP_PDU, q->ngap_pdu);
    tvk_free(q->ids);
    tvk_free(q);
}

bool
ue_busy_for_release(const UECommon *ue)
{
    return lte_timer_is_active(&ue->release_timer) || lte_timer_is_active(&ue->removal_timer);
}

/// Hands a stored E-RAB request to its handler. @return the handler's result
int
replay_s1ap(UECommon *ue, const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    LteUeCtx *l = lte_ue(ue);
    if (!l->cn_node)
        return -1;
    switch (s1ap_pdu_code(pdu)) {
    case S1AP_PROC_ERAB_SETUP:
        return enb_recv_s1ap_erab_setup_request(ue->enb, l->cn_node, pdu, stream);
    case S1AP_PROC_ERAB_MODIFY:
        return enb_recv_s1ap_erab_modify_request(ue->enb, l->cn_node, pdu, stream);
    case S1AP_PROC_ERAB_RELEASE:
        return enb_recv_s1ap_erab_release_command(ue->enb, l->cn_node, pdu, stream);
    default:
        return -1;
    }
}

/// Refuses a stored request: every item of its list fails.
void
refuse_s1ap(UECommon *ue, const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    const ApIeList *ies = s1ap_pdu_ies(pdu);
    switch (s1ap_pdu_code(pdu)) {
    case S1AP_PROC_ERAB_SETUP:
        enb_s1ap_erab_setup_reject_all(ue,
                                       static_cast<const ApIeList *>(s1ap_find_ie(
                                               ies, S1AP_IE_E_RAB_TO_BE_SETUP_LIST_SU_REQ,
                                               asn1_type_s1ap_E_RABToBeSetupListBearerSUReq)),
                                       stream);
        break;
    case S1AP_PROC_ERAB_MODIFY:
        enb_s1ap_erab_modify_reject_all(ue,
                                        static_cast<const ApIeList *>(s1ap_find_ie(
                                                ies, S1AP_IE_E_RAB_TO_BE_MODIFIED_LIST,
                                                asn1_type_s1ap_E_RABToBeModifiedListBearerModReq)),
                                        stream);
        break;
    case S1AP_PROC_ERAB_RELEASE:
        enb_s1ap_erab_release_reject_all(
                ue,
                static_cast<const ApIeList *>(s1ap_find_ie(ies, S1AP_IE_E_RAB_TO_BE_RELEASED_LIST,
                                                           asn1_type_s1ap_E_RABList)),
                stream);
        break;
    default:
        break;
    }
}

/// Refuses a stored NGAP request of a 5GC UE: a PDU Session Resource Setup
/// or Modify Request is answered with every session of its list failed.
void
refuse_ngap(UECommon *ue, const void *v)
{
    const auto *pdu = static_cast<const Ngap_NGAP_PDU *>(v);
    if ((ue->type != UE_TYPE_LTE && ue->type != UE_TYPE_NBIOT) || !pdu ||
        pdu->choice != AP_INITIATING_MESSAGE)
        return;
    const ApIeList *ies = ngap_pdu_ies(pdu);
    switch (pdu->u.initiatingMessage.procedureCode) {
    case 29: // PDU Session Resource Setup
        if (const auto *l = static_cast<const Ngap_PDUSessionResourceSetupListSUReq *>(
                    ngap_find_ie(ies, 74, asn1_type_ngap_PDUSessionResourceSetupListSUReq)))
            enb_send_ngap_pdu_session_setup_rejected(lte_ue(ue), l);
        break;
    case 26: // PDU Session Resource Modify
        if (const auto *l = static_cast<const Ngap_PDUSessionResourceModifyListModReq *>(
                    ngap_find_ie(ies, 64, asn1_type_ngap_PDUSessionResourceModifyListModReq)))
            enb_send_ngap_pdu_session_modify_rejected(lte_ue(ue), l);
        break;
    default:
        break;
    }
}

/// Marks the listed E-RABs that exist with @p mark. @return how many
int
mark_listed(UECommon *ue, const CnProcQueueEntry *q, int mark)
{
    int n = 0;
    for (int i = 0; i < q->id_count; i++) {
        Erab *e = ue_find_erab_by_id(ue, q->ids[i]);
        if (e && e->proc_state != ERAB_STATE_UNKNOWN) {
            e->proc_state = mark;
            n++;
        }
    }
    return n;
}

/// A 5GC UE: the listed QoS flows (session id << 8 | QFI) that exist get
/// the release mark, their sessions the mark of a partial release.
/// @return how many
int
mark_listed_flows(UECommon *ue, const CnProcQueueEntry *q)
{
    int n = 0;
    for (int i = 0; i < q->id_count; i++) {
        const int qfi = q->ids[i] & 0xFF;
        PduSession *s = enb_pdu_session_find(ue, q->ids[i] >> 8);
        if (!s || qfi >= PDU_SESSION_QFI_MAX || !s->flows[qfi])
            continue;
        s->state = PDU_SESSION_STATE_NOTIFY_FLOWS;
        s->flows[qfi]->state = QOS_FLOW_STATE_PREEMPTED;
        n++;
    }
    return n;
}

/// Whether a bearer may move to (@p to_nr) or back from the NR cell group:
/// towards NR a bearer on LTE, not split, whose QCI (5QI) has a DRB
/// template of the partner's NR cell usable for MR-DC; back a bearer
/// carried on NR or split.
bool
mr_dc_movable(const UECommon *ue, const NrCell *nr, const Rb *drb, bool split, int qi, bool to_nr)
{
    const bool on_lte = drb->rbs == &ue->rbs;
    if (!to_nr)
        return !on_lte || split;
    const NrDrbConfig *t =
            nr ? nr_find_drb_template(nr->drb_config, nr->drb_config_count, qi) : nullptr;
    return on_lte && !split && t && t->use_for_mr_dc_scg;
}

/// A QoS flow with a DRB marked for a cell-group change, with its session.
void
mark_flow_move(PduSession *s, QosFlow *f)
{
    s->state = PDU_SESSION_STATE_SETUP;
    f->cg_change = 1;
}

/// Marks the bearers whose DRB may move to (@p to_nr) or back from the NR
/// cell group (mr_dc_movable()): E-RABs with mark 1, or, for a 5GC UE, the
/// QoS flows with their sessions. @return how many
int
mark_mr_dc(UECommon *ue, bool to_nr)
{
    if (ue->cell_common->type != CELL_TYPE_LTE)
        return 0;
    const UECommon *peer = ue_get_nr_peer(ue);
    const NrCell *nr = peer && peer->cell_common->type == CELL_TYPE_NR
                               ? (const NrCell *)peer->cell_common
                               : nullptr;
    int n = 0;
    if (ue->cn_5gc) {
        ue_clear_flow_cg_marks(ue);
        PduSession *s;
        list_for_each_entry(s, &ue->erab_list, link)
        {
            if (s->type != CN_BEARER_AMF)
                continue;
            QosFlow *f;
            list_for_each_entry(f, &s->flow_list, link)
            {
                if (!f->drb ||
                    !mr_dc_movable(ue, nr, f->drb, f->drb2 || f->drb->split_type != RB_SPLIT_NONE,
                                   f->five_qi, to_nr))
                    continue;
                mark_flow_move(s, f);
                n++;
            }
        }
        return n;
    }
    Erab *e;
    list_for_each_entry(e, &ue->erab_list, link)
    {
        if (e->type != CN_BEARER_MME || !e->drb)
            continue;
        const bool split = e->secondary_drb[0] || e->secondary_drb[1];
        if (mr_dc_movable(ue, nr, e->drb, split, e->qci, to_nr)) {
            e->proc_state = ERAB_STATE_SETUP;
            n++;
        }
    }
    return n;
}

/// A 5GC UE: the listed QoS flows (session id << 8 | QFI) that exist with a
/// DRB are marked for the cell-group change, with their sessions.
/// @return how many
int
mark_listed_flow_moves(UECommon *ue, const CnProcQueueEntry *q)
{
    ue_clear_flow_cg_marks(ue);
    int n = 0;
    for (int i = 0; i < q->id_count; i++) {
        const int qfi = q->ids[i] & 0xFF;
        PduSession *s = enb_pdu_session_find(ue, q->ids[i] >> 8);
        QosFlow *f = s && qfi < PDU_SESSION_QFI_MAX ? s->flows[qfi] : nullptr;
        if (!f || !f->drb)
            continue;
        mark_flow_move(s, f);
        n++;
    }
    return n;
}

/// Runs one queued entry other than a stored request. @return 1 when it
/// started a procedure
int
run_entry(UECommon *ue, CnProcQueueEntry *q)
{
    switch (q->kind) {
    case CN_PROC_KIND_RELEASE_LISTED:
        if (ue->cn_5gc) {
            // QoS flows of a 5GC UE: the AMF hears of them in a Notify.
            if (!as_lte(ue) || !mark_listed_flows(ue, q))
                return 0;
            ue_set_cn_bearer_proc(ue, CN_BEARER_PROC_RELEASE_LISTED);
            enb_send_rrc_reconfiguration(ue, RRC_RECONF_CN_BEARERS);
            enb_send_ngap_pdu_session_resource_notify(lte_ue(ue));
            return 1;
        }
        if (!mark_listed(ue, q, ERAB_STATE_PREEMPTED))
            return 0;
        ue_set_cn_bearer_proc(ue, CN_BEARER_PROC_RELEASE_LISTED);
        enb_send_rrc_reconfiguration(ue, RRC_RECONF_CN_BEARERS);
        enb_send_s1ap_erab_release_indication(ue);
        return 1;
    case CN_PROC_KIND_RELEASE_WHOLE: {
        if (ue_busy_for_release(ue))
            return 0;
        if (ue->cn_5gc) // a PDU session of a 5GC UE
            return as_lte(ue) ? enb_ngap_release_session_local(lte_ue(ue), q->id) : 0;
        Erab *e = ue_find_erab_by_id(ue, q->id);
        if (!e || e->proc_state != ERAB_STATE_IDLE)
            return 0;
        e->proc_state = ERAB_STATE_RELEASED;
        ue_set_cn_bearer_proc(ue, CN_BEARER_PROC_RELEASE_WHOLE);
        enb_send_rrc_reconfiguration(ue, RRC_RECONF_CN_BEARERS);
        enb_send_s1ap_erab_release_indication(ue);
        return 1;
    }
    case CN_PROC_KIND_CG_CHANGE:
        if (ue->cn_5gc ? !as_lte(ue) || !mark_listed_flow_moves(ue, q)
                       : !mark_listed(ue, q, ERAB_STATE_SETUP))
            return 0;
        ue_set_cn_bearer_proc(ue, CN_BEARER_PROC_CG_CHANGE);
        enb_send_rrc_reconfiguration(ue, RRC_RECONF_DRB_CG_CHANGE);
        return 1;
    case CN_PROC_KIND_MR_DC_SETUP:
        if (!ue_get_nr_peer(ue))
            return 0;
        if (mark_mr_dc(ue, true)) {
            ue_set_cn_bearer_proc(ue, CN_BEARER_PROC_MR_DC_SETUP);
            enb_send_rrc_reconfiguration(ue, RRC_RECONF_DRB_CG_CHANGE);
            return 1;
        }
        ue_set_feature_flag(ue, 0, 1);
        enb_send_rrc_reconfiguration(ue, RRC_RECONF_MEAS_GAP);
        return 0;
    case CN_PROC_KIND_MR_DC_RELEASE:
        if (!ue_get_nr_peer(ue) || !mark_mr_dc(ue, false))
            return 0;
        ue_set_cn_bearer_proc(ue, CN_BEARER_PROC_MR_DC_RELEASE);
        enb_send_rrc_reconfiguration(ue, RRC_RECONF_DRB_CG_CHANGE);
        return 1;
    default:
        // PDU-session requests have no handler on an EPC UE.
        return 0;
    }
}

} // namespace

/* ---- Procedure state ---- */

int
ue_cn_bearer_proc(const UECommon *ue)
{
    return as_lte(const_cast<UECommon *>(ue))
                   ? lte_ue(const_cast<UECommon *>(ue))->cn_bearer_proc_type
                   : 0;
}

void
ue_set_cn_bearer_proc(UECommon *ue, int type)
{
    if (LteUeCtx *l = as_lte(ue))
        l->cn_bearer_proc_type = type;
}

void
ue_reset_bearer_proc_marks(UECommon *ue)
{
    // The PDU sessions of a 5GC UE with their QoS flows.
    if (ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NBIOT)
        ue_reset_pdu_session_marks(lte_ue(ue));
    Erab *e, *tmp;
    list_for_each_entry_safe(e, tmp, &ue->erab_list, link)
    {
        if (e->type != CN_BEARER_MME)
            continue;
        // A placeholder of an unknown id is no E-RAB: it goes with its mark.
        if (e->proc_state == ERAB_STATE_UNKNOWN && !e->owner)
            enb_erab_free(nullptr, e);
        else
            e->proc_state = ERAB_STATE_IDLE;
    }
}

int
ue_has_ims_dedicated_bearer(UECommon *ue)
{
    Erab *e;
    list_for_each_entry(e, &ue->erab_list, link)
    {
        if (e->type == CN_BEARER_MME && e->ims_dedicated)
            return 1;
    }
    return 0;
}

/* ---- Queue ---- */

CnProcQueueEntry *
ue_add_pending_cn_proc(UECommon *ue, int kind)
{
    ListHead *h = queue_of(ue);
    if (!h)
        return nullptr;
    CnProcQueueEntry *q = tvk_new<CnProcQueueEntry>();
    if (!q)
        return nullptr;
    q->kind = (uint32_t)kind;
    list_add_tail(&q->link, h);
    return q;
}

CnProcQueueEntry *
ue_find_pending_cn_proc(UECommon *ue, int kind)
{
    ListHead *h = queue_of(ue);
    if (!h)
        return nullptr;
    CnProcQueueEntry *q;
    list_for_each_entry(q, h, link)
    {
        if (q->kind == (uint32_t)kind)
            return q;
    }
    return nullptr;
}

int
ue_defer_bearer_release(UECommon *ue, int id)
{
    ListHead *h = queue_of(ue);
    if (!h)
        return -1;
    CnProcQueueEntry *q = nullptr;
    if (!list_empty(h)) {
        CnProcQueueEntry *last = list_last_entry(h, CnProcQueueEntry, link);
        if (last->kind == CN_PROC_KIND_RELEASE_LISTED)
            q = last;
    }
    const bool created = !q;
    if (created && !(q = ue_add_pending_cn_proc(ue, CN_PROC_KIND_RELEASE_LISTED)))
        return -1;
    uint16_t *ids = static_cast<uint16_t *>(
            tvk_realloc(q->ids, sizeof(uint16_t) * (size_t)(q->id_count + 1)));
    if (!ids) {
        if (created) {
            list_del(&q->link);
            entry_free(q);
        }
        return -1;
    }
    q->ids = ids;
    q->ids[q->id_count++] = (uint16_t)id;
    return 0;
}

/* ---- Pre-emption ---- */

void
enb_ue_gbr_preempted(UECommon *ue)
{
    if (!as_lte(ue))
        return;
    ue_set_cn_bearer_proc(ue, CN_BEARER_PROC_RELEASE_LISTED);
    enb_send_rrc_reconfiguration(ue, RRC_RECONF_CN_BEARERS);
    if (ue->cn_5gc)
        enb_send_ngap_pdu_session_resource_notify(as_lte(ue));
    else
        enb_send_s1ap_erab_release_indication(ue);
}

void
enb_cn_bearer_proc_install(void)
{
    enb_gbr_preempt_notify_fn = enb_ue_gbr_preempted;
}

/* ---- Return to NR after an EPS fallback ---- */

namespace
{

/// Index of subcarrierSpacingSSB-r15 {kHz15, kHz30, kHz120, kHz240} of an
/// SSB numerology; -1 for one it cannot name.
int
ssb_scs_index(int mu)
{
    switch (mu) {
    case 0:
    case 1:
        return mu;
    case 3:
        return 2;
    case 4:
        return 3;
    default:
        return -1;
    }
}

/// Keeps a redirection to the SSB carrier of @p n for the UE's next
/// RRCConnectionRelease. @return 0, or -1 when the carrier cannot be named
int
keep_nr_redirect(LteUeCtx *ue, const NrNcell *n)
{
    const int scs = ssb_scs_index(n->ssb_mu);
    if (scs < 0 || n->ssb_nr_arfcn < 0)
        return -1;
    auto *r = static_cast<LteRrc_RedirectedCarrierInfo *>(
            asn1_mallocz(sizeof(LteRrc_RedirectedCarrierInfo)));
    if (!r)
        return -1;
    r->choice = 7; // nr-r15
    r->u.nr_r15.carrierFreq_r15 = (uint32_t)n->ssb_nr_arfcn;
    r->u.nr_r15.subcarrierSpacingSSB_r15 = (uint32_t)scs;
    if (ue->rel.redirect)
        asn1_free_value(asn1_type_lte_rrc_RedirectedCarrierInfo, ue->rel.redirect);
    ue->rel.redirect = r;
    return 0;
}

} // namespace

const NrNcell *
ue_find_nr_cell_in_ue_history_info(LteUeCtx *ue)
{
    const auto *hist = static_cast<const S1ap_UE_HistoryInformation *>(ue->ue_history);
    if (!hist || !ue->c.cell_common)
        return nullptr;
    for (uint64_t i = 0; i < hist->count; i++) {
        const S1ap_LastVisitedCell_Item *it = &hist->elems[i];
        if (it->choice != 3) // nG-RAN-Cell
            continue;
        // The first NR-type entry decides, whatever it names.
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_ngap_LastVisitedNGRANCellInformation,
                             it->u.nG_RAN_Cell.buf, it->u.nG_RAN_Cell.len, nullptr) <= 0) {
            if (v)
                asn1_free_value(asn1_type_ngap_LastVisitedNGRANCellInformation, v);
            return nullptr;
        }
        auto *info = static_cast<Ngap_LastVisitedNGRANCellInformation *>(v);
        const NrNcell *found = nullptr;
        if (info->globalCellID.choice == 0 && info->globalCellID.u.nR_CGI.pLMNIdentity.len == 3 &&
            info->globalCellID.u.nR_CGI.nRCellIdentity.len == 36) {
            const Ngap_NR_CGI *cgi = &info->globalCellID.u.nR_CGI;
            uint8_t plmn[3];
            ap_get_plmn(plmn, &cgi->pLMNIdentity);
            uint64_t id = 0;
            for (int b = 0; b < 5; b++)
                id = id << 8 | cgi->nRCellIdentity.buf[b];
            id >>= 4;
            ListHead *h = &ue->c.cell_common->ncell_list;
            for (ListHead *p = h->next; p && p != h && !found; p = p->next) {
                const auto *n = reinterpret_cast<const NrNcell *>(p);
                if (n->type == NCELL_TYPE_NR && n->nr_cell_id == id &&
                    memcmp(n->plmn, plmn, 3) == 0)
                    found = n;
            }
        }
        asn1_free_value(asn1_type_ngap_LastVisitedNGRANCellInformation, v);
        return found;
    }
    return nullptr;
}

int
ue_eps_fallback_fast_return(LteUeCtx *ue)
{
    UECommon *c = &ue->c;
    if (c->type != UE_TYPE_LTE || c->cn_5gc || ue->ims_eps_fallback != EPS_FB_VOICE_SET_UP ||
        !c->cell_common || c->cell_common->type != CELL_TYPE_LTE)
        return 0;
    const LteCell *pcell = reinterpret_cast<const LteCell *>(c->cell_common);
    const int method = pcell->ueo.eps_fallback_fast_return_preferred_method;
    if (method == 0 || ue->ho_state != HO_NONE || ue_busy_for_release(c) ||
        ue_has_ims_dedicated_bearer(c))
        return 0;
    const NrNcell *n = ue_find_nr_cell_in_ue_history_info(ue);
    // The target is kept: a handover that cannot be prepared redirects.
    if (!n || keep_nr_redirect(ue, n) < 0)
        return 0;
    ue->ims_eps_fallback = EPS_FB_RETURNING;
    ue->eps_fb_return_arfcn = n->ssb_nr_arfcn;
    ue_rrc_log(c, LOG_LEVEL_INFO, "EPS fallback: return to NR cell %09llx\n",
               (unsigned long long)n->nr_cell_id);
    bool redirect = method == 2 || !c->eutra_caps.sa_nr_r15;
    if (!redirect) {
        S1HoTarget t = {};
        t.nr = 1;
        t.plmn_known = 1;
        memcpy(t.plmn, n->plmn, 3);
        t.cell_id = n->nr_cell_id;
        t.tac = n->tac == NR_NCELL_TAC_CELL ? c->cell_common->tac : (uint32_t)n->tac;
        t.gnb_id_len = n->gnb_id_bits;
        t.csg_id = -1;
        // Handover towards the 5G core; without it the UE is redirected.
        redirect = enb_send_s1ap_handover_required(ue, &t) != 0;
    }
    if (redirect)
        enb_trig_connection_release(c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                    S1AP_CAUSE_RN_INTERRAT_REDIRECTION);
    return 1;
}

/* ---- Running and aborting ---- */

void
enb_ue_run_pending_cn_procs(UECommon *ue)
{
    // An NR UE marked for EPS fallback by its IMS voice flow leaves for the
    // cell's target once its procedure is over, unless it is already going.
    if (ue && ue->type == UE_TYPE_NR) {
        NrUeCtx *nu = nr_ue(ue);
        if (nu->eps_fb_pending && nr_ue_has_eps_fallback_target(nu) && nu->ho_state == HO_NONE &&
            nu->cn_bearer_proc_type == CN_BEARER_PROC_NONE && !ue_busy_for_release(ue))
            enb_nr_eps_fallback(nu, 0);
        return;
    }
    LteUeCtx *l = as_lte(ue);
    if (!l)
        return;
    if (l->cn_proc_replaying) {
        // A procedure started by the run below has ended already (its
        // reconfiguration could not be built, or it was answered at once):
        // the run goes on, and the UE runs no procedure any more.
        l->cn_proc_replaying = REPLAY_ENDED;
        l->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
        return;
    }
    ListHead *h = queue_of(ue);
    l->cn_proc_replaying = REPLAY_ON;
    for (;;) {
        l->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
        ue_reset_bearer_proc_marks(ue);
        if (ue_eps_fallback_fast_return(l))
            break;
        if (list_empty(h))
            break;
        CnProcQueueEntry *q = list_first_entry(h, CnProcQueueEntry, link);
        list_del(&q->link);
        bool stop = false;
        l->cn_proc_replaying = REPLAY_ON;
        if (q->kind == CN_PROC_KIND_S1AP) {
            const int ret = replay_s1ap(ue, q->s1ap_pdu, q->stream);
            stop = ret < 0 || l->cn_bearer_proc_type != CN_BEARER_PROC_NONE;
        } else if (q->kind == CN_PROC_KIND_NGAP) {
            const int ret = enb_ngap_replay_pdu(ue, q->ngap_pdu, q->stream);
            stop = ret < 0 || l->cn_bearer_proc_type != CN_BEARER_PROC_NONE;
        } else {
            stop = run_entry(ue, q) != 0;
        }
        entry_free(q);
        if (stop && l->cn_proc_replaying == REPLAY_ENDED && !l->cn_bearer_proc_type)
            stop = false;
        if (stop)
            break;
    }
    l->cn_proc_replaying = REPLAY_OFF;
}

void
ue_abort_cn_bearer_procs(UECommon *ue, int answer, int drain)
{
    LteUeCtx *l = as_lte(ue);
    if (!l)
        return;
    if (UeRrcTransaction *t = ue_find_rrc_reconf_transaction(ue, RRC_RECONF_CN_BEARERS)) {
        ue_rrc_transaction_free(ue, t);
        t->kind = UE_RRC_TRANS_FREE;
    }
    const int proc = l->cn_bearer_proc_type;
    if (proc == CN_BEARER_PROC_ERAB_SETUP || proc == CN_BEARER_PROC_ERAB_RELEASE) {
        Erab *e;
        list_for_each_entry(e, &ue->erab_list, link)
        {
            if (e->type != CN_BEARER_MME || e->proc_state != ERAB_STATE_SETUP)
                continue;
            e->proc_state = ERAB_STATE_FAILED;
            e->release_cause = S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE;
            if (proc == CN_BEARER_PROC_ERAB_SETUP && !e->drb) {
                // Its bearers went with the forgotten reconfiguration.
                e->secondary_drb[0] = e->secondary_drb[1] = nullptr;
            } else if (proc == CN_BEARER_PROC_ERAB_SETUP && answer) {
                erab_release_secondary_drbs(e);
            }
        }
        if (answer) {
            if (proc == CN_BEARER_PROC_ERAB_SETUP)
                enb_send_s1ap_erab_setup_response(ue);
            else
                enb_send_s1ap_erab_release_response(ue);
        }
    }
    if (proc == CN_BEARER_PROC_PDU_SESSION_SETUP && ue->cn_5gc) {
        // The sessions the setup was adding fail.
        enb_ngap_abort_pdu_session_setup(l, answer);
    } else if (proc == CN_BEARER_PROC_PDU_SESSION_MODIFY && ue->cn_5gc) {
        // The flows it was adding go, those it was releasing stay.
        enb_ngap_abort_pdu_session_modify(l, answer);
    } else if (proc == CN_BEARER_PROC_PDU_SESSION_RELEASE && ue->cn_5gc) {
        if (answer) {
            enb_send_ngap_pdu_session_resource_release_response(l);
        } else if (!drain || !l->cn_proc_queue.next || list_empty(&l->cn_proc_queue)) {
            l->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
            ue_reset_bearer_proc_marks(ue);
            return;
        }
    }
    if (drain && l->cn_proc_queue.next) {
        while (!list_empty(&l->cn_proc_queue)) {
            CnProcQueueEntry *q = list_first_entry(&l->cn_proc_queue, CnProcQueueEntry, link);
            list_del(&q->link);
            if (answer && q->kind == CN_PROC_KIND_S1AP && q->s1ap_pdu)
                refuse_s1ap(ue, q->s1ap_pdu, q->stream);
            if (answer && q->kind == CN_PROC_KIND_NGAP && q->ngap_pdu)
                refuse_ngap(ue, q->ngap_pdu);
            entry_free(q);
        }
    }
    if (proc != CN_BEARER_PROC_ERAB_SETUP &&
        !(proc >= CN_BEARER_PROC_CG_CHANGE && proc <= CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP)) {
        l->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
        ue_reset_bearer_proc_marks(ue);
    }
}
