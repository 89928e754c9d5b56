// Radio bearers: creation and release, the RLC up-calls, the transmit entry
// and the receive routing of the bearer set.
#include "rb/rb_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <atomic>
#include <string.h>

/* ---- Up-calls of a bearer with a PDCP entity ---- */

static int
pdcp_next_sdu(void *opaque, RlcSduRef **handle, const uint8_t **data)
{
    Rb *rb = static_cast<Rb *>(opaque);
    uint8_t *d = nullptr;
    uintptr_t ack = 0;
    // A bearer without a split counts as primary. The ack value travels through RLC as an opaque
    // handle and comes back in pdcp_sdu_released.
    int len = pdcp_build_pdu(rb_pdcp(rb), &d, &ack, rb->split_type != RB_SPLIT_SECONDARY);
    *handle = reinterpret_cast<RlcSduRef *>(ack);
    *data = d;
    return len;
}

static bool
pdcp_has_data_cb(void *opaque)
{
    return pdcp_has_data(rb_pdcp(static_cast<Rb *>(opaque))) != 0;
}

static void
pdcp_sdu_released(void *opaque, RlcSduRef *handle)
{
    Rb *rb = static_cast<Rb *>(opaque);
    // The tag has to be read before pdcp_ack_pdu frees the packet. A null handle belongs to a
    // status report and is not acknowledged upward.
    if (rb->type == RB_TYPE_SRB && rb->srb_ack && handle)
        rb->srb_ack(rb->deliver_opaque, pdcp_ack_handle_tag(reinterpret_cast<uintptr_t>(handle)));
    pdcp_ack_pdu(rb_pdcp(rb), reinterpret_cast<uintptr_t>(handle));
}

// Uplink bit-rate accounting of a received DRB SDU (base-station side).
static void
rb_ul_account(Rb *rb, int len)
{
    Rbs *r = rb->rbs;
    // Bearers with a bit-rate limit are charged to the bucket of their logical channel group, the
    // others to the uplink AMBR of the whole set. A group number out of range falls back to group
    // 0.
    if (rb->mbr_enabled) {
        RbLcg *g = &r->lcg[rb->lcg < r->lcg_count ? rb->lcg : 0];
        // The refill comes before the charge, so the time passed is credited first.
        rb_bucket_refill(&g->gbr, rb_clock_now(g->gbr.clock));
        rb_bucket_charge(&g->gbr, len);
        g->ul_credit -= len;
        // Credit stops at 0: a 1500-byte SDU against a credit of 1000 leaves 0, not -500.
        if (g->ul_credit < 0)
            g->ul_credit = 0;
    } else {
        rb_bucket_refill(&r->ul_ambr, rb_clock_now(r->ul_ambr.clock));
        rb_bucket_charge(&r->ul_ambr, len);
    }
}

static void
pdcp_deliver_sdu(void *opaque, const uint8_t *data, int len, int flags)
{
    Rb *rb = static_cast<Rb *>(opaque);
    PacketBuf *p = pdcp_packet_new(data, len);
    if (!p)
        return;
    // PDCP's receive rules differ for what a re-establishment hands up, not
    // for where the delivery runs.
    pdcp_rx_rlc_sdu(rb_pdcp(rb), p, (flags & RLC_DELIVER_REEST) != 0);
    // The packet has been handed to PDCP by now, so the length comes from the argument.
    if (rb->type == RB_TYPE_DRB && !rb->rbs->is_ue)
        rb_ul_account(rb, len);
}

static int
pdcp_queued_bytes(void *opaque, int *count)
{
    int32_t n = 0;
    int64_t b = pdcp_get_queued_bytes(rb_pdcp(static_cast<Rb *>(opaque)), &n);
    *count = n;
    // PDCP counts in 64 bits and RLC takes an int, so larger backlogs are reported as 0x7fffffff.
    return b > 0x7fffffff ? 0x7fffffff : (int)b;
}

static void
rb_max_retx(void *opaque)
{
    Rb *rb = static_cast<Rb *>(opaque);
    Rbs *r = rb->rbs;
    if (r->init.max_retx)
        r->init.max_retx(r->init.opaque, nullptr, r);
}

static void
rb_tx_state(void *opaque, int has_data, int status)
{
    Rb *rb = static_cast<Rb *>(opaque);
    Rbs *r = rb->rbs;
    // An index beyond the range has no bit in the masks, and such a bearer is skipped.
    if (rb->lc_index >= RB_LC_MAX)
        return;
    // Index 0 is the top bit, so index 3 maps to 1 << 28. Data and RLC status are kept in separate
    // masks at the same position.
    uint32_t bit = 1u << (31 - rb->lc_index);
    r->lc_has_data = has_data ? r->lc_has_data | bit : r->lc_has_data & ~bit;
    r->lc_status = status ? r->lc_status | bit : r->lc_status & ~bit;
}

static void
pdcp_batch_end(void *opaque)
{
    Rb *rb = static_cast<Rb *>(opaque);
    // Data bearers are flushed once per receive batch; SRBs take no part in this.
    if (rb->type != RB_TYPE_SRB)
        pdcp_rx_flush(rb_pdcp(rb));
}

static void
pdcp_tx_notify(void *opaque, int sdus, int bytes, int finished)
{
    pdcp_kpi_tx(rb_pdcp(static_cast<Rb *>(opaque)), sdus, bytes, finished);
}

static void
pdcp_rx_activity(void *opaque, int active, int remaining_ms)
{
    Rb *rb = static_cast<Rb *>(opaque);
    pdcp_kpi_rx(rb_pdcp(rb), active, rb->split_type != RB_SPLIT_SECONDARY, remaining_ms);
}

/* ---- Up-calls of a bearer without PDCP ---- */

static int
own_next_sdu(void *opaque, RlcSduRef **handle, const uint8_t **data)
{
    Rb *rb = static_cast<Rb *>(opaque);
    auto &q = rb->pdcp.no_entity;
    if (list_empty(&q.tx_fifo))
        return 0;
    // The SDU moves to the handed list instead of being freed, because RLC gets a pointer into its
    // packet and holds it until own_sdu_released.
    RbSdu *s = list_first_entry(&q.tx_fifo, RbSdu, link);
    list_del(&s->link);
    list_add_tail(&s->link, &q.handed);
    s->ref.seg_count = 0;
    *handle = &s->ref;
    *data = s->p->data;
    q.tx_count--;
    q.tx_byte_count -= s->p->len;
    q.tx_bytes += s->p->len;
    // RLC is told when the last SDU leaves; rb_send_sdu raises the flag again on the next one.
    if (q.tx_count == 0 && rb->rlc.entity)
        rlc_set_upper_has_data(rb->rlc.entity, 0);
    return s->p->len;
}

static bool
own_has_data(void *opaque)
{
    return static_cast<Rb *>(opaque)->pdcp.no_entity.tx_count != 0;
}

static void
rb_sdu_free(RbSdu *s)
{
    pdcp_packet_free(s->p);
    tvk_free(s);
}

static void
own_sdu_released(void *opaque, RlcSduRef *handle)
{
    Rb *rb = static_cast<Rb *>(opaque);
    // The handle is the address of the ref member, so this cast needs ref to stay the first member
    // of RbSdu.
    RbSdu *s = reinterpret_cast<RbSdu *>(handle);
    if (!s)
        return;
    // The SDU id is read here, before the SDU is freed.
    if (rb->type == RB_TYPE_SRB && rb->srb_ack)
        rb->srb_ack(rb->deliver_opaque, s->sdu_id);
    list_del(&s->link);
    rb_sdu_free(s);
}

static void
own_pass_up(Rb *rb)
{
    auto &q = rb->pdcp.no_entity;
    PacketBuf *first = q.rx_first;
    // The chain is detached before the callback runs, so SDUs received during the delivery start a
    // new chain instead of joining one already handed over.
    q.rx_first = q.rx_last = nullptr;
    if (!first)
        return;
    // The receiver takes over the whole chain in one call; with no receiver set it is freed here.
    if (rb->deliver)
        rb->deliver(rb->deliver_opaque, first);
    else
        pdcp_sdu_list_free(first);
}

static void
own_deliver_sdu(void *opaque, const uint8_t *data, int len, int)
{
    Rb *rb = static_cast<Rb *>(opaque);
    auto &q = rb->pdcp.no_entity;
    PacketBuf *p = pdcp_packet_new(data, len);
    if (!p)
        return;
    // Received SDUs form a chain through link.next that ends in null, with rx_last used for
    // appending.
    p->link.next = nullptr;
    q.rx_bytes += len;
    if (q.rx_last)
        q.rx_last->link.next = &p->link;
    else
        q.rx_first = p;
    q.rx_last = p;
    // An SRB message goes up at once. Other bearers collect their SDUs until own_batch_end, so one
    // callback covers the batch.
    if (rb->type == RB_TYPE_SRB)
        own_pass_up(rb);
}

static int
own_queued_bytes(void *opaque, int *count)
{
    Rb *rb = static_cast<Rb *>(opaque);
    *count = rb->pdcp.no_entity.tx_count;
    int64_t b = rb->pdcp.no_entity.tx_byte_count;
    return b > 0x7fffffff ? 0x7fffffff : (int)b;
}

static void
own_batch_end(void *opaque)
{
    Rb *rb = static_cast<Rb *>(opaque);
    if (rb->type != RB_TYPE_SRB)
        own_pass_up(rb);
}

/* ---- Forwards of the PDCP entity ---- */

static void
rb_pdcp_integrity_failure(void *opaque)
{
    Rb *rb = static_cast<Rb *>(opaque);
    Rbs *r = rb->rbs;
    // Failures on data bearers are not reported to the owner of the set.
    if (rb->type == RB_TYPE_SRB && r->init.integrity_failure)
        r->init.integrity_failure(r->init.opaque, nullptr, r);
}

static void
rb_pdcp_count_threshold(void *opaque)
{
    Rb *rb = static_cast<Rb *>(opaque);
    Rbs *r = rb->rbs;
    if (r->init.count_threshold)
        r->init.count_threshold(r->init.opaque, rb, r);
}

// Passes the PDCP queue state on to RLC. Between rb_rlc_end and rb_rlc_create there is no RLC
// entity and the change is dropped; rb_rlc_create reads the state afresh.
void
rb_pdcp_has_data(void *opaque, int flag)
{
    Rb *rb = static_cast<Rb *>(opaque);
    if (rb->rlc.entity)
        rlc_set_upper_has_data(rb->rlc.entity, flag);
}

static void
rb_rlc_log(void *opaque, int level, const char *format, va_list ap)
{
    Rb *rb = static_cast<Rb *>(opaque);
    LogCtx *log = rb->rbs->init.log;
    // Filtering before lte_log_start means that a message above the configured level costs no
    // formatting.
    if (!log || log->level[LOG_LAYER_RLC] < level)
        return;
    lte_log_start(log, LOG_LAYER_RLC, level);
    lte_log_set_ids(log, (int)rb->rbs->init.log_id, -1, -1);
    rb_log_prefix(log, rb);
    lte_vlog(log, format, ap);
    lte_log_stop(log);
}

/* ---- Bearer set ---- */

void
rbs_init(Rbs *r, const RbsInit *init)
{
    // All later fields rely on this clearing: the bearer list starts empty and masks and counters
    // start at zero.
    memset(r, 0, sizeof(*r));
    r->init = *init;
    r->rat = init->rat;
    r->is_ue = init->is_ue;
    r->nb_iot = init->nb_iot;
    r->mac_flags = init->mac_flags;
    r->mac_flags2 = init->mac_flags2;
    init_list_head(&r->pdcp_list);
    tx_packet_queue_init(&r->ccch, 0x7fffffff, 0x7fffffff);
    // NR has 8 logical channel groups, NB-IoT 1 and the remaining case 4.
    r->lcg_count = r->rat == MAC_RAT_NR ? 8 : r->nb_iot ? 1 : 4;
    for (int i = 0; i < r->lcg_count; i++) {
        r->lcg[i].index = (uint8_t)i;
        r->lcg[i].priority = RB_LCG_PRIO_NONE;
        r->lcg[i].gbr.clock = init->clock;
        r->lcg[i].gbr.elapsed_max = RB_BUCKET_ELAPSED_MAX;
    }
    // The AMBR buckets are set up on the base-station side alone. Their last time starts at now,
    // so the first refill does not credit the time before this set existed.
    if (!r->is_ue) {
        r->dl_ambr.clock = r->ul_ambr.clock = init->clock;
        r->dl_ambr.elapsed_max = r->ul_ambr.elapsed_max = RB_BUCKET_ELAPSED_MAX;
        int64_t now = rb_clock_now(init->clock);
        r->dl_ambr.last = r->ul_ambr.last = now;
    }
}

void
rbs_free(Rbs *r)
{
    // Bearers go first, since each one takes the PDCP node it uses with it. The loop below then
    // finds just the entities that no bearer holds any more. The per-bearer updates of rb_free are
    // skipped, as the whole set is going away.
    while (r->rb_list) {
        Rb *rb = r->rb_list;
        r->rb_list = rb->next;
        rb_free2(rb, true);
    }
    while (!list_empty(&r->pdcp_list)) {
        RbPdcpNode *n = list_first_entry(&r->pdcp_list, RbPdcpNode, link);
        list_del(&n->link);
        pdcp_release(n->entity);
        tvk_free(n);
    }
    rbs_free_security(r);
    tx_packet_queue_reset(&r->ccch);
}

// Type and identity are matched together, because an SRB and a DRB may carry the same identity
// number.
Rb *
rbs_find_rb(Rbs *r, int type, int identity)
{
    for (Rb *rb = r->rb_list; rb; rb = rb->next)
        if (rb->type == type && rb->identity == identity)
            return rb;
    return nullptr;
}

// Finds PDCP entities in the list of this set. The private node of a shared secondary leg is not
// there and cannot be found this way.
RbPdcpNode *
rbs_find_pdcp(Rbs *r, int type, int identity)
{
    RbPdcpNode *n;
    list_for_each_entry(n, &r->pdcp_list, link)
    {
        if (n->type == type && n->identity == identity)
            return n;
    }
    return nullptr;
}

int
rbs_count_drbs(Rbs *r)
{
    int n = 0;
    for (Rb *rb = r->rb_list; rb; rb = rb->next)
        n += rb->type == RB_TYPE_DRB;
    return n;
}

// Fills in the RLC callbacks and context from the state of the bearer. It must run after no_pdcp
// and the PDCP node are set and before rlc_init gets these parameters.
void
rb_install_ops(Rb *rb)
{
    RlcConfig *c = &rb->rlc.params;
    RbOps *o = &c->ops;
    // Callbacks not set below stay null; rbs_rx_batch_end, for one, tests for that.
    memset(o, 0, sizeof(*o));
    if (rb->no_pdcp) {
        o->next_sdu = own_next_sdu;
        o->has_data = own_has_data;
        o->sdu_released = own_sdu_released;
        o->deliver_sdu = own_deliver_sdu;
        o->queued_bytes = own_queued_bytes;
        o->batch_end = own_batch_end;
    } else {
        o->next_sdu = pdcp_next_sdu;
        o->has_data = pdcp_has_data_cb;
        o->sdu_released = pdcp_sdu_released;
        o->deliver_sdu = pdcp_deliver_sdu;
        o->queued_bytes = pdcp_queued_bytes;
        o->batch_end = pdcp_batch_end;
        // KPI reports only when the entity's owner collects them.
        const PdcpConfig *pc = rb->pdcp.entity ? pdcp_get_config(rb_pdcp(rb)) : nullptr;
        if (pc && pc->kpi.update_stats) {
            o->tx_notify = pdcp_tx_notify;
            o->rx_activity = pdcp_rx_activity;
            o->rx_activity_hold_ms = pc->kpi.time_offset;
        }
    }
    o->max_retx = rb_max_retx;
    o->tx_state = rb_tx_state;
    c->opaque = rb;
    c->log = rb_rlc_log;
    c->log_opaque = rb;
    c->clock = rb->rbs->init.clock;
    c->pool = rb->rbs->init.pool;
    // SRBs get no work queue, whatever the set provides.
    c->work_queue = rb->type == RB_TYPE_SRB ? nullptr : rb->rbs->init.work_queue;
}

// Wraps an entity for use by a bearer. An unlisted node is linked to itself, so rb_free2 can call
// list_del on it just as on a listed one. Returns null when memory runs out, and the entity is
// then still the caller's to release.
RbPdcpNode *
rb_pdcp_node_new(Rbs *r, int type, int identity, PdcpEntity *e, bool listed)
{
    RbPdcpNode *n = tvk_new<RbPdcpNode>();
    if (!n)
        return nullptr;
    n->type = (uint8_t)type;
    n->identity = (uint8_t)identity;
    n->entity = e;
    // A secondary leg's node stays out of the list: the entity belongs to
    // the primary's set.
    if (listed)
        list_add_tail(&n->link, &r->pdcp_list);
    else
        init_list_head(&n->link);
    return n;
}

// Points the upward callbacks of a PDCP configuration at this bearer. An MRB gets neither the
// integrity nor the COUNT callback. rb_free2 has to undo this for an entity that outlives the
// bearer, because cb_opaque would dangle.
void
rb_pdcp_callbacks(Rb *rb, PdcpConfig *pc)
{
    pc->deliver = rb->deliver;
    pc->deliver_opaque = rb->deliver_opaque;
    pc->on_integrity_failure = rb->type == RB_TYPE_MRB ? nullptr : rb_pdcp_integrity_failure;
    pc->on_count_wrap = rb->type == RB_TYPE_MRB ? nullptr : rb_pdcp_count_threshold;
    pc->on_has_data = rb_pdcp_has_data;
    pc->cb_opaque = rb;
    pc->log = rb->rbs->init.log;
    pc->ue_id = rb->rbs->init.log_id;
}

void
rb_insert(Rbs *r, Rb *rb)
{
    Rb **pp = &r->rb_list;
    // The list runs from the lowest priority value to the highest. The <= places a new bearer
    // behind those of equal priority, so they keep their order of creation.
    while (*pp && (*pp)->priority <= rb->priority)
        pp = &(*pp)->next;
    rb->next = *pp;
    *pp = rb;
    // Identity 1 is the top bit and 32 the lowest, so identity 3 sets 1 << 29. The range check
    // keeps the shift valid.
    if (rb->type == RB_TYPE_DRB && rb->identity >= 1 && rb->identity <= 32)
        r->drb_mask |= 1u << (32 - rb->identity);
}

// Takes the bearer out of the list without freeing it; one that is not in the list is left alone.
void
rb_unlink(Rb *rb)
{
    for (Rb **pp = &rb->rbs->rb_list; *pp; pp = &(*pp)->next)
        if (*pp == rb) {
            *pp = rb->next;
            break;
        }
    rb->next = nullptr;
}

// Builds a bearer in a fixed order: parameters, PDCP according to its placement, callbacks, RLC,
// rate buckets, and the list of the set last. Until that last step the set does not show the
// bearer, so a failure returns null without having to unlink it.
Rb *
rb_alloc(Rbs *r, const RbParams *rbp)
{
    Rb *rb = tvk_new<Rb>();
    if (!rb)
        return nullptr;
    rb->rbs = r;
    rb->params = *rbp;
    rb->type = rbp->type;
    rb->lc_index = RB_LC_INDEX_NONE;
    rb->identity = rbp->identity;
    rb->eps_bearer_id = rbp->eps_bearer_id;
    rb->lcid = rbp->lcid;
    rb->priority = rbp->priority;
    // On the base station a DRB with a QoS level is scheduled by that level plus 3, so level 9
    // becomes 12. Level 0 means not given, and the plain priority is used.
    rb->sched_priority = (rbp->type == RB_TYPE_DRB && !r->is_ue && rbp->qos_priority_level)
                                 ? (uint8_t)(rbp->qos_priority_level + 3)
                                 : rbp->priority;
    rb->lcg = rbp->lcg;
    rb->split_type = rbp->mr_dc_split.type;
    rb->deliver = rbp->deliver;
    rb->srb_ack = rbp->srb_ack;
    rb->deliver_opaque = rbp->deliver_opaque;
    rb->activity_mask = rbp->activity_mask;

    // RLC must accept the largest SDU plus what PDCP adds to it. An NR data bearer with an 18-bit
    // SN and MAC-I gets 9000 + 3 + 4 = 9007, an LTE one with 12 bits and no MAC-I 8188 + 2 = 8190.
    bool secondary = rbp->mr_dc_split.type == RB_SPLIT_SECONDARY;
    rb->rlc.params = rbp->rlc;
    int max_sdu;
    if (r->nb_iot)
        max_sdu = 1600;
    else if (r->rat == MAC_RAT_NR || secondary ||
             (rbp->pdcp_placement == RB_PDCP_OWN && rbp->pdcp.rat == PDCP_RAT_NR))
        max_sdu = 9000;
    else
        max_sdu = 8188;
    if (rbp->pdcp_placement != RB_PDCP_NONE) {
        // The larger SN size of the two directions is used, since one limit serves both.
        int sn = rbp->pdcp.tx_sn_bits > rbp->pdcp.rx_sn_bits ? rbp->pdcp.tx_sn_bits
                                                             : rbp->pdcp.rx_sn_bits;
        max_sdu += (sn + 7) / 8;
        if (rbp->type == RB_TYPE_SRB || (rbp->type == RB_TYPE_DRB && rbp->pdcp.maci_present))
            max_sdu += 4;
    }
    rb->rlc.params.max_sdu_size = (uint16_t)max_sdu;

    if (rbp->pdcp_placement == RB_PDCP_NONE) {
        // Running without PDCP is allowed for SRB 2 and for the secondary leg of a UE. Anything
        // else is a caller error.
        TVK_ASSERT((rbp->type == RB_TYPE_SRB && rbp->identity == 2) ||
                   (rbp->mr_dc_split.type == RB_SPLIT_SECONDARY && r->is_ue));
        auto &q = rb->pdcp.no_entity;
        init_list_head(&q.tx_fifo);
        init_list_head(&q.handed);
        rb->no_pdcp = 1;
    } else if (rbp->pdcp_placement == RB_PDCP_SHARED) {
        if (secondary) {
            TVK_ASSERT(rbp->mr_dc_split.pdcp);
            // The entity of a secondary leg comes from the parameters, so it gets a private node
            // that rb_free2 frees again.
            rb->pdcp.entity =
                    rb_pdcp_node_new(r, rbp->type, rbp->identity, rbp->mr_dc_split.pdcp, false);
            if (!rb->pdcp.entity) {
                tvk_free(rb);
                return nullptr;
            }
        } else {
            TVK_ASSERT(!rb->pdcp.entity);
            // Other shared bearers join an entity that must already be in the list, such as one
            // left by rb_free2 without release_pdcp.
            rb->pdcp.entity = rbs_find_pdcp(r, rbp->type, rbp->identity);
            TVK_ASSERT(rb->pdcp.entity);
        }
    } else {
        PdcpConfig pc = rbp->pdcp;
        // The size limit follows the RAT of the PDCP entity, not that of the set, because an NR
        // PDCP entity can run over another RAT.
        pc.sdu_max_len = (uint16_t)(r->nb_iot ? 1600 : pc.rat == PDCP_RAT_NR ? 9000 : 8188);
        pc.rb_id = rbp->identity;
        pc.is_ue = r->is_ue;
        // A base-station secondary leg builds its PDUs on the thread of the
        // other cell group; its entity stays synchronous.
        pc.async =
                (rbp->type != RB_TYPE_SRB && rbp->async_pdcp && !(secondary && !r->is_ue)) ? 1 : 0;
        rb_pdcp_callbacks(rb, &pc);
        pc.timer_wheel = r->init.clock;
        pc.thread_pool = r->init.pool;
        pc.task_sched = r->init.task_sched;
        PdcpEntity *e = pdcp_init(&pc);
        if (!e) {
            tvk_free(rb);
            return nullptr;
        }
        rb->pdcp.entity = rb_pdcp_node_new(r, rbp->type, rbp->identity, e, true);
        // The entity is not attached to a node yet, so it has to be released by hand.
        if (!rb->pdcp.entity) {
            pdcp_release(e);
            tvk_free(rb);
            return nullptr;
        }
        // Security goes in before RLC exists, so no PDU can be requested from the entity without
        // it.
        rb_pdcp_install_security(r, rb->pdcp.entity);
    }

    // The KPI callbacks depend on the entity configuration, which is why the PDCP part comes
    // first.
    rb_install_ops(rb);
    rb->rlc.entity = rlc_init(&rb->rlc.params);
    if (!rb->rlc.entity) {
        rb_free2(rb, rbp->pdcp_placement == RB_PDCP_OWN);
        return nullptr;
    }

    if (rbp->pdcp_placement == RB_PDCP_SHARED) {
        TVK_ASSERT(rbp->mr_dc_split.type != RB_SPLIT_PRIMARY || r->is_ue);
        PdcpEntity *e = rb_pdcp(rb);
        // Counts this bearer as one more user of the entity; rb_free2 takes it back with
        // pdcp_dec_paths.
        pdcp_inc_paths(e);
        if (!secondary) {
            // A joined entity still has the callbacks of its former user or none. A copy of its
            // configuration is changed, so the other settings stay as they are.
            PdcpConfig pc = *pdcp_get_config(e);
            rb_pdcp_callbacks(rb, &pc);
            pdcp_set_callbacks(e, &pc);
        } else if (!r->is_ue) {
            // A base-station secondary leg gets just the has-data signal of its path; deliveries
            // stay with the primary.
            pdcp_set_secondary_path(e, rb_pdcp_has_data, rb);
        }
    }

    rb->mbr_enabled = rbp->mbr.mbr_enabled;
    rb->gbr = rbp->mbr.gbr;
    rb->mbr_duration = rbp->mbr.duration;
    if (rb->mbr_enabled)
        rb_bucket_set(&rb->mbr, r->init.clock, rbp->mbr.mbr, rbp->mbr.duration);
    rb->pbr_mode = rbp->pbr.mode;
    if (rb->pbr_mode == RB_PBR_BUCKET)
        rb_bucket_set(&rb->pbr, r->init.clock, rbp->pbr.rate, rbp->pbr.duration);
    // Insertion has to come before the two updates below, which work on the whole set.
    rb_insert(r, rb);
    rbs_update_lcg_list(r);
    rbs_update_lc_bits(r);
    if (secondary && !r->is_ue && rb->pdcp.entity)
        pdcp_set_split(rb_pdcp(rb), rbp->mr_dc_split.threshold, rbp->mr_dc_split.ratio);
    // A joined entity may already hold SDUs.
    if (rb_upper_has_data(rb))
        rlc_set_upper_has_data(rb->rlc.entity, 1);
    return rb;
}

// Frees a bearer that the caller has already unlinked. With release_pdcp the entity goes too;
// without it a primary's entity stays listed, with its callbacks cleared, for a later bearer to
// join.
void
rb_free2(Rb *rb, bool release_pdcp)
{
    Rbs *r = rb->rbs;
    if (rb->rlc.entity) {
        // RLC ends first, because its callbacks reach into the PDCP state taken down below.
        rlc_end(rb->rlc.entity, false);
        rb->rlc.entity = nullptr;
    }
    if (rb->no_pdcp) {
        rb_own_queues_free(rb);
    } else if (rb->pdcp.entity) {
        RbPdcpNode *n = rb->pdcp.entity;
        PdcpEntity *e = n->entity;
        bool secondary = rb->split_type == RB_SPLIT_SECONDARY;
        PdcpConfig pc = *pdcp_get_config(e);
        // An entity that lives on, or that still works during its release, must not call into the
        // freed bearer, so a configuration with empty callbacks is prepared.
        pc.deliver = nullptr;
        pc.deliver_opaque = nullptr;
        pc.on_integrity_failure = nullptr;
        pc.on_count_wrap = nullptr;
        pc.on_has_data = nullptr;
        pc.cb_opaque = nullptr;
        if (release_pdcp) {
            if (secondary && !r->is_ue) {
                // The path callback holds a pointer to this bearer and is removed before the
                // memory goes.
                pdcp_set_secondary_path(e, nullptr, nullptr);
                pdcp_set_split(e, pc.ul_data_threshold, 0);
            } else if (!secondary) {
                pdcp_set_callbacks(e, &pc);
            }
            list_del(&n->link);
            tvk_free(n);
            pdcp_release(e);
        } else {
            pdcp_dec_paths(e);
            if (secondary) {
                if (!r->is_ue)
                    pdcp_set_secondary_path(e, nullptr, nullptr);
                // A secondary node is private to the bearer and dies with it, while the entity
                // stays with its owner.
                list_del(&n->link);
                tvk_free(n);
            } else {
                pdcp_set_callbacks(e, &pc);
            }
        }
        rb->pdcp.entity = nullptr;
    }
    tvk_free(rb);
}

// Frees the SDUs that RLC had taken but not released. The RLC entity must be gone by then, since
// it would still point into them.
void
rb_own_handed_free(Rb *rb)
{
    auto &q = rb->pdcp.no_entity;
    while (!list_empty(&q.handed)) {
        RbSdu *s = list_first_entry(&q.handed, RbSdu, link);
        list_del(&s->link);
        rb_sdu_free(s);
    }
}

void
rb_own_queues_free(Rb *rb)
{
    auto &q = rb->pdcp.no_entity;
    while (!list_empty(&q.tx_fifo)) {
        RbSdu *s = list_first_entry(&q.tx_fifo, RbSdu, link);
        list_del(&s->link);
        q.tx_count--;
        q.tx_byte_count -= s->p->len;
        rb_sdu_free(s);
    }
    // The counters cover tx_fifo alone; SDUs on the handed list were subtracted in own_next_sdu.
    // Both must therefore be zero before the handed list is freed.
    TVK_ASSERT(rb->pdcp.no_entity.tx_count == 0);
    TVK_ASSERT(rb->pdcp.no_entity.tx_byte_count == 0);
    rb_own_handed_free(rb);
    // SDUs received but not yet passed up are still delivered, not lost with the bearer.
    own_pass_up(rb);
}

bool
rb_upper_has_data(Rb *rb)
{
    if (rb->no_pdcp)
        return rb->pdcp.no_entity.tx_count != 0;
    if (!rb->pdcp.entity)
        return false;
    // A base-station secondary leg sees only what the split gives its path.
    if (rb->split_type == RB_SPLIT_SECONDARY && !rb->rbs->is_ue)
        return rb_pdcp(rb)->paths.secondary.has_data != 0;
    return pdcp_has_data(rb_pdcp(rb)) != 0;
}

// Starts a new RLC entity from the stored parameters. Suspension and the has-data flag are state
// of the entity, so both are set again here. Returns -1 when the entity cannot be created, and the
// bearer then stays without RLC.
int
rb_rlc_create(Rb *rb)
{
    rb->rlc.entity = rlc_init(&rb->rlc.params);
    if (!rb->rlc.entity)
        return -1;
    if (rb->state & RB_STATE_SUSPENDED)
        rlc_set_suspended(rb->rlc.entity, 1);
    rlc_set_upper_has_data(rb->rlc.entity, rb_upper_has_data(rb) ? 1 : 0);
    return 0;
}

void
rb_rlc_end(Rb *rb, bool flush_acks)
{
    if (!rb->rlc.entity)
        return;
    rlc_end(rb->rlc.entity, flush_acks);
    rb->rlc.entity = nullptr;
    // Without PDCP nobody resends what the ended entity held.
    if (rb->no_pdcp)
        rb_own_handed_free(rb);
}

// The set pointer is saved first because the bearer is gone by the time the group list and channel
// bits are recomputed from the remaining bearers.
void
rb_free(Rb *rb, bool release_pdcp)
{
    Rbs *r = rb->rbs;
    rb_unlink(rb);
    rb_free2(rb, release_pdcp);
    rbs_update_lcg_list(r);
    rbs_update_lc_bits(r);
}

// Takes ownership of the packet in all cases and returns 1 when it was queued, 0 when it was
// dropped. Bearers without PDCP skip the bit-rate limit and ignore the unciphered flag.
int
rb_send_sdu(Rb *rb, PacketBuf *p, bool unciphered, int32_t sdu_id)
{
    if (rb->no_pdcp) {
        RbSdu *s = tvk_new<RbSdu>();
        if (!s) {
            pdcp_packet_free(p);
            return 0;
        }
        auto &q = rb->pdcp.no_entity;
        s->p = p;
        s->sdu_id = sdu_id;
        // The step through uint32_t prevents sign extension: an id of -1 is stored as 0xffffffff.
        p->user_word = (uint64_t)(uint32_t)sdu_id;
        list_add_tail(&s->link, &q.tx_fifo);
        q.tx_count++;
        q.tx_byte_count += p->len;
        // RLC is told just on the step from empty to one SDU, as the flag then stays set until
        // own_next_sdu empties the queue.
        if (q.tx_count == 1 && rb->rlc.entity)
            rlc_set_upper_has_data(rb->rlc.entity, 1);
        return 1;
    }
    if (rb->mbr_enabled && !rb_bucket_admit(&rb->mbr, p->len)) {
        pdcp_packet_free(p);
        return 0;
    }
    // The -1 leaves the numbering to PDCP, in contrast to rb_queue_mbs_packet, whose caller
    // supplies the number.
    return pdcp_tx_sdu(rb_pdcp(rb), p, -1, unciphered ? 1 : 0, sdu_id);
}

// Queues a multicast packet under the caller's number, which PDCP uses as the full COUNT. The
// packet is consumed even when the rate limit rejects it.
int
rb_queue_mbs_packet(Rb *rb, PacketBuf *p, int64_t sn)
{
    TVK_ASSERT(rb->type == RB_TYPE_MRB);
    if (rb->mbr_enabled && !rb_bucket_admit(&rb->mbr, p->len)) {
        pdcp_packet_free(p);
        return 0;
    }
    return pdcp_tx_sdu(rb_pdcp(rb), p, sn, 0, 0);
}

int
rbs_rx_pdu(Rbs *r, int lcid, const uint8_t *data, int len, int *activity)
{
    Rb *rb = r->rb_list;
    while (rb && rb->lcid != lcid)
        rb = rb->next;
    // PDUs for an unknown channel, or for a bearer that has no RLC or drops reception, are
    // discarded with result 0.
    if (!rb || !rb->rlc.entity || (rb->state & RB_STATE_RX_DROP))
        return 0;
    rb_log_rlc_pdu(rb, 0, data, len);
    int ret = rlc_rx_pdu(rb->rlc.entity, data, len);
    // The RLC result is passed on for DRBs, and for SRBs in NB-IoT; other bearers return 0
    // although the PDU was processed.
    if (rb->type == RB_TYPE_DRB || (rb->type == RB_TYPE_SRB && r->nb_iot)) {
        // The mask has one bit per side: 2 for a UE, 1 for a base station. The flag is set but
        // never cleared here, so a caller can gather it over several PDUs, starting from 0.
        if (ret && activity && (rb->activity_mask & (r->is_ue ? 2 : 1)))
            *activity = 1;
        return ret;
    }
    return 0;
}

// Must follow the last PDU of a batch, because bearers other than SRBs hold received SDUs back
// until then.
void
rbs_rx_batch_end(Rbs *r)
{
    for (Rb *rb = r->rb_list; rb; rb = rb->next)
        if (rb->rlc.params.ops.batch_end)
            rb->rlc.params.ops.batch_end(rb);
}

bool
rb_has_data(Rb *rb, bool rlc_status_only)
{
    if (!rb->rlc.entity)
        return false;
    int status = 0;
    bool rlc = rlc_has_data(rb->rlc.entity, &status);
    // In this mode a bearer that is neither an SRB nor rate limited counts as having data just for
    // pending RLC status; the others are still judged by all their data.
    if (rlc_status_only && rb->type != RB_TYPE_SRB && !rb->mbr_enabled)
        return status != 0;
    return rb_upper_has_data(rb) || rlc || status;
}

void
rb_set_rlc_drop_rate(Rb *rb, int percent)
{
    if (rb->rlc.entity)
        rlc_set_drop_rate(rb->rlc.entity, percent);
}

// The position in the list depends on priority, so a new LCID needs no reordering.
void
rb_change_lcid(Rb *rb, int new_lcid)
{
    TVK_ASSERT(new_lcid > 0);
    rb->lcid = (uint8_t)new_lcid;
}

int64_t
pdcp_get_rx_bytes(const PdcpEntity *e)
{
    // Written by the receive jobs of an asynchronous entity.
    return std::atomic_ref<int64_t>(const_cast<PdcpEntity *>(e)->rx_sdu_bytes)
            .load(std::memory_order_relaxed);
}

// Counts SDU bytes when their PDU is built, not when they are queued, so dropped SDUs do not
// appear here.
int64_t
pdcp_get_tx_bytes(const PdcpEntity *e)
{
    return e->tx_sdu_bytes;
}

int64_t
rb_get_rx_bytes(const Rb *rb)
{
    if (rb->no_pdcp)
        return rb->pdcp.no_entity.rx_bytes;
    return rb->pdcp.entity ? pdcp_get_rx_bytes(rb_pdcp(rb)) : 0;
}

// For a bearer without PDCP the bytes are those handed to RLC by own_next_sdu. With neither queues
// nor an entity the result is 0.
int64_t
rb_get_tx_bytes(const Rb *rb)
{
    if (rb->no_pdcp)
        return rb->pdcp.no_entity.tx_bytes;
    return rb->pdcp.entity ? pdcp_get_tx_bytes(rb_pdcp(rb)) : 0;
}
