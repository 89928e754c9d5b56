/// GBR admission of a new bearer on the UE's primary cell, with ARP
/// pre-emption of lower-priority bearers, and the test-mode DL filler.
#include "enb/lte_mac/mac_sched.h"

#include "common/rnd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/ngap/ngap_ue.h"
#include "network/ngap.h"
#include "l2/pdcp.h"
#include "network/s1ap.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

GbrPreemptNotifyFn *enb_gbr_preempt_notify_fn = nullptr;

enum {
    TEST_UE_DL_FILL_BYTES = 256000, ///< DRB 1 of a test UE is kept at this backlog
    TEST_UE_DL_SDU_BYTES = 1500,
};

int
gbr_preempt_select(GbrPreemptCand *c, int n, int64_t *a_dl, int64_t dl_limit, int64_t *a_ul,
                   int64_t ul_limit)
{
    // Insertion sort, ARP level descending; equal levels keep their order.
    for (int i = 1; i < n; i++) {
        const GbrPreemptCand x = c[i];
        int j = i;
        while (j > 0 && c[j - 1].arp < x.arp) {
            c[j] = c[j - 1];
            j--;
        }
        c[j] = x;
    }
    for (int i = 0; i < n; i++) {
        if (c[i].counted) {
            *a_dl -= c[i].dl_load;
            *a_ul -= c[i].ul_load;
        }
        if (*a_dl <= dl_limit && *a_ul <= ul_limit)
            return i + 1;
    }
    return -1;
}

static void
ue_gbr_loads_of(const UECommon *ue, int64_t dl_gbr, int64_t ul_gbr, int32_t *dl, int32_t *ul)
{
    const UeServCell *pc = ue->serv_cell_count > 0 ? ue->serv_cells[0] : nullptr;
    *dl = gbr_need(pc ? pc->dl_bits_per_re : 0.0f, dl_gbr);
    *ul = gbr_need(pc ? pc->ul_bits_per_re : 0.0f, ul_gbr);
}

static void
ue_gbr_loads(const UECommon *ue, const Erab *e, int32_t *dl, int32_t *ul)
{
    ue_gbr_loads_of(ue, e->dl_gbr, e->ul_gbr, dl, ul);
}

static int64_t
flow_rate(uint64_t r)
{
    return r > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)r;
}

// Pre-emption candidates among the GBR QoS flows of a 5GC UE @p o: counted
// into @p n, written into @p c when given.
static void
flow_candidates(UECommon *o, int arp, GbrPreemptCand *c, int *n)
{
    PduSession *s;
    list_for_each_entry(s, &o->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (!f->gbr || !f->preempt_vuln || f->state >= QOS_FLOW_STATE_RELEASE ||
                f->arp_priority <= arp)
                continue;
            if (c) {
                GbrPreemptCand *x = &c[*n];
                memset(x, 0, sizeof(*x));
                x->flow = f;
                x->session = s;
                x->ue = o;
                x->arp = f->arp_priority;
                x->counted = f->gbr_counted;
                ue_gbr_loads_of(o, flow_rate(f->gfbr_dl), flow_rate(f->gfbr_ul), &x->dl_load,
                                &x->ul_load);
            }
            (*n)++;
        }
    }
}

// Pre-empts QoS-flow candidate @p x for the bearer that @p ue admits; clears
// x->ue when the flow's UE need not be told now.
static void
flow_preempt(GbrPreemptCand *x, UECommon *ue)
{
    QosFlow *f = x->flow;
    PduSession *s = x->session;
    // A flow of the admitting UE's running set-up or modification ends at
    // once and is answered as failed.
    if (x->ue == ue &&
        (s->state == PDU_SESSION_STATE_FAILED || s->state == PDU_SESSION_STATE_NEW || f->listed)) {
        f->state = QOS_FLOW_STATE_FAILED;
        f->failure_cause = NGAP_RN_RELEASE_DUE_TO_PREEMPTION;
        x->ue = nullptr;
        return;
    }
    // A UE in the middle of a bearer procedure releases it when that
    // procedure ends.
    if (ue_cn_bearer_proc(x->ue)) {
        ue_defer_bearer_release(x->ue, s->id * 256 + f->qfi);
        x->ue = nullptr;
        return;
    }
    f->state = QOS_FLOW_STATE_PREEMPTED;
    s->state = PDU_SESSION_STATE_NOTIFY_FLOWS;
}

int
ue_gbr_alloc(UECommon *ue, Erab *erab)
{
    TVK_ASSERT(erab->type == CN_BEARER_MME);
    if (!erab->gbr)
        return 0;
    if (ue->type == UE_TYPE_NBIOT)
        return -1;
    CellCommon *cc = ue->cell_common;
    LteCell *cell = (LteCell *)cc;
    int64_t t_dl = cc->gbr_dl_used, t_ul = cc->gbr_ul_used;
    if (cell->ueo.gbr_congested && (t_dl != 0 || t_ul != 0)) {
        t_dl = cc->gbr_dl_limit;
        t_ul = cc->gbr_ul_limit;
    }
    int32_t l_dl, l_ul;
    ue_gbr_loads(ue, erab, &l_dl, &l_ul);
    int64_t a_dl = l_dl + t_dl, a_ul = l_ul + t_ul;

    if ((a_dl > cc->gbr_dl_limit || a_ul > cc->gbr_ul_limit) && !cell->ueo.ignore_gbr_congestion) {
        ue_rrc_log(ue, LOG_LEVEL_WARN,
                   "GBR congested (dl_alloc=%ld dl_limit=%d ul_alloc=%ld ul_limit=%d)\n",
                   (long)a_dl, cc->gbr_dl_limit, (long)a_ul, cc->gbr_ul_limit);
        if (!erab->preempt_cap)
            return -1;
        int n = 0;
        for (int pass = 0; pass < 2; pass++) {
            GbrPreemptCand *c = nullptr;
            if (pass == 1) {
                if (n == 0)
                    return -1;
                c = tvk_new_array<GbrPreemptCand>((size_t)n);
                TVK_ASSERT(c);
                n = 0;
            }
            UECommon *o;
            list_for_each_entry(o, &cc->ue_list, link)
            {
                if (o->state != UE_STATE_CONNECTED || o->type != UE_TYPE_LTE || lte_ue(o)->ho_state)
                    continue;
                if (o->cn_5gc) {
                    flow_candidates(o, erab->arp_priority, c, &n);
                    continue;
                }
                Erab *e;
                list_for_each_entry(e, &o->erab_list, link)
                {
                    if (e->type != CN_BEARER_MME || !e->gbr || !e->preempt_vuln ||
                        e->proc_state >= ERAB_STATE_RELEASE || e->arp_priority <= erab->arp_priority)
                        continue;
                    if (c) {
                        GbrPreemptCand *x = &c[n];
                        memset(x, 0, sizeof(*x));
                        x->erab = e;
                        x->ue = o;
                        x->arp = e->arp_priority;
                        x->counted = e->counted;
                        ue_gbr_loads(o, e, &x->dl_load, &x->ul_load);
                    }
                    n++;
                }
            }
            if (pass == 1) {
                const int k = gbr_preempt_select(c, n, &a_dl, cc->gbr_dl_limit, &a_ul,
                                                 cc->gbr_ul_limit);
                if (k < 0) {
                    tvk_free(c);
                    return -1;
                }
                for (int i = 0; i < k; i++) {
                    if (c[i].flow) {
                        flow_preempt(&c[i], ue);
                        continue;
                    }
                    Erab *e = c[i].erab;
                    if (e->proc_state == ERAB_STATE_SETUP && c[i].ue == ue) {
                        // A bearer of the admitting UE still being set up ends here.
                        e->proc_state = ERAB_STATE_RELEASE;
                        e->release_cause = S1AP_CAUSE_RN_RELEASE_DUE_TO_PREEMPTION;
                        tvk_free(e->nas_pdu);
                        e->nas_pdu = nullptr;
                        e->nas_pdu_len = 0;
                        c[i].ue = nullptr;
                        continue;
                    }
                    // A UE in the middle of a bearer procedure releases it
                    // when that procedure ends.
                    if (e->proc_state == ERAB_STATE_SETUP || ue_cn_bearer_proc(c[i].ue)) {
                        ue_defer_bearer_release(c[i].ue, e->erab_id);
                        c[i].ue = nullptr;
                        continue;
                    }
                    e->proc_state = ERAB_STATE_PREEMPTED;
                }
                // Each UE with marked bearers is told once, after all are marked.
                for (int i = 0; i < k && enb_gbr_preempt_notify_fn; i++) {
                    bool first = c[i].ue != nullptr;
                    for (int j = 0; j < i && first; j++)
                        if (c[j].ue == c[i].ue)
                            first = false;
                    if (first)
                        enb_gbr_preempt_notify_fn(c[i].ue);
                }
                tvk_free(c);
                break;
            }
        }
    }

    ue->gbr_dl_bitrate += erab->dl_gbr;
    ue_update_dl_gbr_load(ue);
    ue->gbr_ul_bitrate += erab->ul_gbr;
    ue_update_ul_gbr_load(ue);
    erab->counted = 1;
    return 0;
}

/* ---- Test traffic ---- */

static int64_t
rb_queued_bytes(Rb *rb)
{
    int32_t n = 0;
    if (rb->pdcp.entity && rb->pdcp.entity->entity)
        return pdcp_get_queued_bytes(rb->pdcp.entity->entity, &n);
    return rb->pdcp.no_entity.tx_byte_count;
}

void
cell_fill_test_ue_dl_data(LteCell *cell)
{
    CellCommon *cc = &cell->cell_common;
    UECommon *u;
    list_for_each_entry(u, &cc->ue_list, link)
    {
        if (u->type != UE_TYPE_LTE || !lte_ue(u)->sched.test_ue)
            continue;
        Rb *rb = rbs_find_rb(&u->rbs, RB_TYPE_DRB, 1);
        if (!rb)
            continue;
        while (rb_queued_bytes(rb) < TEST_UE_DL_FILL_BYTES) {
            PacketBuf *p = pdcp_packet_new(nullptr, TEST_UE_DL_SDU_BYTES);
            if (!p)
                break;
            if (cc->random_data)
                rnd_fill_u32(cc->enb->rnd, p->data, TEST_UE_DL_SDU_BYTES);
            else
                memset(p->data, 0, TEST_UE_DL_SDU_BYTES);
            if (rb_send_sdu(rb, p, false, 0) == 0)
                break; // refused: the bearer is full
        }
    }
}
