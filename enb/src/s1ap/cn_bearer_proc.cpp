// The running core-network bearer procedure of a UE and the queue of the
// procedures deferred behind it: queuing, running in order, aborting.
#include "enb/ngap/ngap_ue.h"
#include "common/asn1/ngap.h"
#include "enb/s1ap/cn_bearer_proc.h"

#include "s1ap_ids.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/s1ap/erab_mgmt.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "network/ap.h"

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

/// E-RABs whose DRB may move to (@p to_nr) or back from the NR cell group.
int
mark_mr_dc(UECommon *ue, bool to_nr)
{
    if (ue->cell_common->type != CELL_TYPE_LTE)
        return 0;
    const LteCell *cell = (const LteCell *)ue->cell_common;
    int n = 0;
    Erab *e;
    list_for_each_entry(e, &ue->erab_list, link)
    {
        if (e->type != CN_BEARER_MME || !e->drb)
            continue;
        const bool split = e->secondary_drb[0] || e->secondary_drb[1];
        bool take;
        if (to_nr) {
            const LteDrbConfig *dc = cell_find_qci_drb_config(cell, e->qci);
            take = !split && dc && dc->en_dc_split;
        } else {
            take = split;
        }
        if (take) {
            e->proc_state = ERAB_STATE_SETUP;
            n++;
        }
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
            return ue->type == UE_TYPE_LTE ? enb_ngap_release_session_local(lte_ue(ue), q->id) : 0;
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
        if (!mark_listed(ue, q, ERAB_STATE_SETUP))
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
    return as_lte(const_cast<UECommon *>(ue)) ? lte_ue(const_cast<UECommon *>(ue))->cn_bearer_proc_type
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
    enb_send_s1ap_erab_release_indication(ue);
}

void
enb_cn_bearer_proc_install(void)
{
    enb_gbr_preempt_notify_fn = enb_ue_gbr_preempted;
}

/* ---- Running and aborting ---- */

void
enb_ue_run_pending_cn_procs(UECommon *ue)
{
    LteUeCtx *l = as_lte(ue);
    if (!l)
        return;
    if (l->cn_proc_replaying) {
        // A procedure started by the run below has ended already (its
        // reconfiguration could not be built): the run goes on.
        l->cn_proc_replaying = REPLAY_ENDED;
        return;
    }
    ListHead *h = queue_of(ue);
    l->cn_proc_replaying = REPLAY_ON;
    for (;;) {
        l->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
        ue_reset_bearer_proc_marks(ue);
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
    if (drain && l->cn_proc_queue.next) {
        while (!list_empty(&l->cn_proc_queue)) {
            CnProcQueueEntry *q = list_first_entry(&l->cn_proc_queue, CnProcQueueEntry, link);
            list_del(&q->link);
            if (answer && q->kind == CN_PROC_KIND_S1AP && q->s1ap_pdu)
                refuse_s1ap(ue, q->s1ap_pdu, q->stream);
            entry_free(q);
        }
    }
    if (proc != CN_BEARER_PROC_ERAB_SETUP &&
        !(proc >= CN_BEARER_PROC_CG_CHANGE && proc <= CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP)) {
        l->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
        ue_reset_bearer_proc_marks(ue);
    }
}
