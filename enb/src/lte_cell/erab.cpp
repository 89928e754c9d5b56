/// E-RABs, GBR resource needs, RRC transaction slots, the deferred DL-DCCH
/// queue, dedicated preambles and the bearer-set parameters of a UE.
#include "enb/lte_cell/erab.h"

#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"

#include <math.h>
#include <string.h>

/* ---- E-RABs ---- */

Erab *
new_cn_bearer_mme(int erab_id, ListHead *list)
{
    Erab *e = tvk_new<Erab>();
    if (!e)
        return nullptr;
    e->type = CN_BEARER_MME;
    e->erab_id = (uint8_t)erab_id;
    list_add_tail(&e->link, list);
    return e;
}

Erab *
enb_erab_alloc(UECommon *ue, int erab_id)
{
    const UECommon *r = ue;
    TVK_ASSERT(!r->cn_5gc);
    Erab *e = new_cn_bearer_mme(erab_id, &ue->erab_list);
    if (!e)
        return nullptr;
    e->owner = ue;
    ue->erab_count++;
    ue->cell_common->drb_count++;
    return e;
}

void
enb_erab_free(UECommon *ue, Erab *e)
{
    const UECommon *r = ue;
    TVK_ASSERT(!r || !r->cn_5gc);

    if (ue && e->counted && e->gbr) {
        ue->gbr_ul_bitrate -= e->ul_gbr;
        ue->gbr_dl_bitrate -= e->dl_gbr;
        TVK_ASSERT(r->gbr_ul_bitrate >= 0);
        TVK_ASSERT(r->gbr_dl_bitrate >= 0);
        if (ue->type == UE_TYPE_LTE) {
            ue_update_ul_gbr_load(ue);
            ue_update_dl_gbr_load(ue);
        }
    }

    UECommon *owner = e->owner ? e->owner : ue;
    if (e->key_node.pprev && owner)
        lte_hash_map_del(owner->enb->erab_map, &e->key_node);
    tvk_free(e->buf);
    e->buf = nullptr;
    if (e->asn1_value && e->asn1_type)
        asn1_free_value(e->asn1_type, e->asn1_value);
    e->asn1_value = nullptr;

    if (e->link.next)
        list_del(&e->link);
    if (e->owner) {
        e->owner->erab_count--;
        e->owner->cell_common->drb_count--;
    }
    tvk_free(e);
}

Erab *
ue_find_erab_by_id(UECommon *ue, int erab_id)
{
    Erab *e;
    list_for_each_entry(e, &ue->erab_list, link)
    {
        if (e->type == CN_BEARER_MME && e->erab_id == erab_id)
            return e;
    }
    return nullptr;
}

void
erab_release_secondary_drbs(Erab *e)
{
    for (Rb *&rb : e->secondary_drb) {
        if (rb)
            rb_free(rb, true);
        rb = nullptr;
    }
}

/* ---- GBR resource needs ---- */

// need = round((1 / e) x rate), the reciprocal taken in Q12 fixed point.
static int32_t
gbr_need(float bits_per_re, int64_t bitrate)
{
    double recip = bits_per_re > 0.0f ? nearbyint(4096.0 / bits_per_re) : (double)(1 << 24);
    if (recip > (double)(1 << 24))
        recip = (double)(1 << 24);
    const double need = nearbyint(recip * (double)bitrate / 4096.0);
    return need > (double)INT32_MAX ? INT32_MAX : (int32_t)need;
}

static void
ue_update_gbr_load(UECommon *ue, bool ul)
{
    if (ue->type != UE_TYPE_LTE || ue->serv_cell_count == 0)
        return;
    const UeServCell *pcell = ue->serv_cells[0];
    const int32_t need = ul ? gbr_need(pcell->ul_bits_per_re, ue->gbr_ul_bitrate)
                            : gbr_need(pcell->dl_bits_per_re, ue->gbr_dl_bitrate);
    int32_t *mine = ul ? &ue->gbr_ul_need : &ue->gbr_dl_need;
    if (ue->state == UE_STATE_CONNECTED || ue->state == UE_STATE_STOPPED) {
        CellCommon *cell = ue->cell_common;
        (ul ? cell->gbr_ul_used : cell->gbr_dl_used) += need - *mine;
    }
    *mine = need;
}

void
ue_update_ul_gbr_load(UECommon *ue)
{
    ue_update_gbr_load(ue, true);
}

void
ue_update_dl_gbr_load(UECommon *ue)
{
    ue_update_gbr_load(ue, false);
}

/* ---- RRC transactions ---- */

UeRrcTransaction *
ue_rrc_transaction_alloc(UECommon *ue, int kind)
{
    for (UeRrcTransaction &t : ue->rrc_trans) {
        if (t.kind == UE_RRC_TRANS_FREE) {
            t.kind = kind;
            t.start_time = tvk_get_time_us() / 1000;
            return &t;
        }
    }
    return nullptr;
}

UeRrcTransaction *
ue_rrc_transaction_get(UECommon *ue, int kind, int id)
{
    if (id < 0 || id >= UE_RRC_TRANS_COUNT || ue->rrc_trans[id].kind != kind)
        return nullptr;
    return &ue->rrc_trans[id];
}

UeRrcTransaction *
ue_find_rrc_reconf_transaction(UECommon *ue, int reason)
{
    for (UeRrcTransaction &t : ue->rrc_trans)
        if (t.kind == UE_RRC_TRANS_RECONF && t.reason == reason)
            return &t;
    return nullptr;
}

static void
pending_cfg_free(UeRrcPendingCfg *c)
{
    if (c->value && c->type)
        asn1_free_value(c->type, c->value);
    c->value = nullptr;
    c->type = nullptr;
}

void
ue_rrc_transaction_free(UECommon *, UeRrcTransaction *t)
{
    pending_cfg_free(&t->pending);
    pending_cfg_free(&t->pending2);
    t->pending2_nr = 0;
    if (t->kind == UE_RRC_TRANS_RECONF) {
        for (int i = 0; i < t->drb_ref_count; i++)
            for (Rb *&rb : t->drb_refs[i].rb)
                if (rb) {
                    rb_free(rb, true);
                    rb = nullptr;
                }
    }
    tvk_free(t->drb_refs);
    t->drb_refs = nullptr;
    t->drb_ref_count = 0;
}

/* ---- Deferred DL-DCCH ---- */

static UeDlDcchSendFn *g_dl_dcch_send;

void
ue_set_dl_dcch_sender(UeDlDcchSendFn *fn)
{
    g_dl_dcch_send = fn;
}

static int
dl_dcch_send(UECommon *ue, const uint8_t *data, int len, uint32_t flag)
{
    return g_dl_dcch_send ? g_dl_dcch_send(ue, data, len, flag) : -1;
}

int
ue_defer_dl_dcch(UECommon *ue)
{
    if (ue->dl_dcch_queue)
        return 0;
    ListHead *h = tvk_new<ListHead>();
    if (!h)
        return -1;
    init_list_head(h);
    ue->dl_dcch_queue = h;
    return 0;
}

int
ue_queue_dl_dcch(UECommon *ue, const uint8_t *data, int len, uint32_t flag)
{
    if (!ue->dl_dcch_queue)
        return dl_dcch_send(ue, data, len, flag);
    UeDlDcchMsg *m = tvk_new<UeDlDcchMsg>();
    if (!m)
        return -1;
    m->data = (uint8_t *)tvk_malloc(len > 0 ? (size_t)len : 1);
    if (!m->data) {
        tvk_free(m);
        return -1;
    }
    if (len > 0)
        memcpy(m->data, data, (size_t)len);
    m->len = len;
    m->flag = flag;
    list_add_tail(&m->link, ue->dl_dcch_queue);
    return 0;
}

void
ue_flush_dl_dcch_queue(UECommon *ue, bool send)
{
    ListHead *h = ue->dl_dcch_queue;
    if (!h)
        return;
    // Back to immediate sending first: a sender may queue again.
    ue->dl_dcch_queue = nullptr;
    while (!list_empty(h)) {
        UeDlDcchMsg *m = list_first_entry(h, UeDlDcchMsg, link);
        list_del(&m->link);
        if (send)
            dl_dcch_send(ue, m->data, m->len, m->flag);
        tvk_free(m->data);
        tvk_free(m);
    }
    tvk_free(h);
}

/* ---- Dedicated preambles ---- */

void
ra_preamble_table_init(RaPreambleTable *t, int count, int first)
{
    memset(t, 0, sizeof(*t));
    if (count < 1)
        return;
    if (count > 64)
        count = 64;
    t->count = (uint8_t)count;
    t->first = (uint8_t)first;
}

int
ra_preamble_alloc(LteUeCtx *ue, RaPreambleTable *t)
{
    for (int i = 0; i < t->count; i++) {
        if (!t->ue[i]) {
            t->ue[i] = ue;
            ue->ra_preamble = (uint8_t)(t->first + i);
            return ue->ra_preamble;
        }
    }
    return 0;
}

LteUeCtx *
ra_preamble_find_ue(RaPreambleTable *t, int preamble, int *slot)
{
    *slot = -1;
    const int i = preamble - t->first;
    if (i < 0 || i >= t->count)
        return nullptr;
    *slot = i;
    return t->ue[i];
}

void
ra_preamble_free(LteUeCtx *ue, RaPreambleTable *t)
{
    if (!ue->ra_preamble)
        return;
    const int i = ue->ra_preamble - t->first;
    if (i >= 0 && i < t->count && t->ue[i] == ue)
        t->ue[i] = nullptr;
    ue->ra_preamble = 0;
}

/* ---- Bearers ---- */

void
drb_stats_cb(DrbQciStats *s, const DrbStatsEvent *ev)
{
    if (ev->kind == 0) {
        s->bytes += ev->bytes;
        s->count++;
    } else if (ev->kind == 1 || ev->kind == 2) {
        auto &g = s->group[ev->kind - 1];
        g.bytes += ev->bytes;
        g.value += ev->value;
        g.count++;
    }
}

void
ue_rbs_params_init(RbsInit *p, EnbCtx *enb, UECommon *ue)
{
    memset(p, 0, sizeof(*p));
    p->rat = ue->type == UE_TYPE_NR ? MAC_RAT_NR : MAC_RAT_LTE;
    p->nb_iot = ue->type == UE_TYPE_NBIOT;
    p->log = enb->log;
    p->log_id = (uint32_t)ue->enb_ue_id;
    p->clock = &enb->wheel;
    p->opaque = ue;
    p->task_sched = enb->sched;
    p->work_queue = &enb->queue;
}

/* ---- UE helpers ---- */

enum {
    PDCCH_ORDER_PRACH_NONE = 0,
    UE_STOP_DELAY_TTI = 10,
};

void
ue_request_stop(LteUeCtx *ue)
{
    const LteCell *cell = (const LteCell *)ue->c.cell_common;
    if (cell->pdcch_order_prach == PDCCH_ORDER_PRACH_NONE || ue->br) {
        enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
        return;
    }
    if (ue->c.stop_pending || ue->ra_preamble)
        return;
    lte_timer_start(&ue->c.stop_timer, ue->c.enb->tti + UE_STOP_DELAY_TTI);
    ue->c.stop_pending = 1;
}
