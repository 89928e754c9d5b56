// Suspend, resume, reset and re-establishment of bearers, and moving the
// bearers of one UE context into another.
#include "rb/rb_internal.h"

#include "libcutils/assert.h"

static void
rb_clear_lc_bits(Rb *rb)
{
    if (rb->lc_index >= RB_LC_MAX)
        return;
    uint32_t bit = 1u << (31 - rb->lc_index);
    rb->rbs->lc_has_data &= ~bit;
    rb->rbs->lc_status &= ~bit;
}

void
rb_reset_rlc(Rb *rb, bool suspend_only, int state, int pdcp_flags)
{
    RlcEntity *s = rb->rlc.entity;
    if (!s) {
        rb->state = (uint8_t)state;
        return;
    }
    rlc_set_suspended(s, 1);
    if (suspend_only) {
        rb->state = (uint8_t)state;
        rlc_set_upper_has_data(s, 0);
        return;
    }
    rlc_reestablish(s);
    if (rb->pdcp.entity && rb->pdcp.entity->entity)
        pdcp_reestablish_rx(rb_pdcp(rb), 0, pdcp_flags);
    rb_rlc_end(rb, true);
    rb->state = (uint8_t)state;
}

void
rb_reset(Rb *rb, bool suspend_only)
{
    rb_reset_rlc(rb, suspend_only, RB_STATE_SUSPENDED | RB_STATE_RX_DROP, 0);
}

void
rbs_reestablish(Rbs *r, bool suspend_only, int state, int pdcp_flags)
{
    for (Rb *rb = r->rb_list; rb; rb = rb->next) {
        if (rb->type == RB_TYPE_SRB &&
            (rb->identity <= 1 || (rb->identity == 3 && r->rat == MAC_RAT_NR)))
            continue;
        rb_reset_rlc(rb, suspend_only, state,
                     rb->split_type == RB_SPLIT_SECONDARY ? 0 : pdcp_flags);
    }
}

void
rb_reestablish(Rb *rb, bool with_pdcp, int pdcp_arg, int pdcp_flags)
{
    if (!rb->lcid)
        return;
    PdcpEntity *e = with_pdcp && rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
    if (rb->rlc.entity) {
        rlc_reestablish(rb->rlc.entity);
        if (e)
            pdcp_reestablish_rx(e, pdcp_arg, pdcp_flags);
        rb_rlc_end(rb, true);
        rb_clear_lc_bits(rb);
    } else if (e) {
        pdcp_reestablish_rx(e, pdcp_arg, pdcp_flags);
    }
    if (rb_rlc_create(rb) < 0) {
        rbs_log(rb->rbs, LOG_LEVEL_ERROR, "bearer %d: no memory for its RLC entity\n",
                rb->identity);
        return;
    }
    if (e) {
        pdcp_reestablish_tx(e, pdcp_arg, pdcp_flags & 0xff);
        // The entity reports only changes; the new RLC asks afresh.
        rlc_set_upper_has_data(rb->rlc.entity, rb_upper_has_data(rb) ? 1 : 0);
    }
}

void
rbs_reestablish_some(Rbs *r, bool skip_srb1, int pdcp_arg, bool marked_only, int pdcp_flags)
{
    for (Rb *rb = r->rb_list; rb; rb = rb->next) {
        if (!rb->lcid || (marked_only && !rb->mark_reest))
            continue;
        if (skip_srb1 && rb->type == RB_TYPE_SRB && rb->identity == 1)
            continue;
        rb_reestablish(rb, true, pdcp_arg, pdcp_flags);
    }
}

void
rb_resume(Rb *rb)
{
    rb->state = 0;
    if (!rb->rlc.entity)
        return;
    rlc_set_suspended(rb->rlc.entity, 0);
    rlc_set_upper_has_data(rb->rlc.entity, rb_upper_has_data(rb) ? 1 : 0);
}

void
rbs_resume(Rbs *r)
{
    for (Rb *rb = r->rb_list; rb; rb = rb->next)
        rb_resume(rb);
}

void
rbs_resume_marked(Rbs *r)
{
    for (Rb *rb = r->rb_list; rb; rb = rb->next)
        if (rb->mark_resume)
            rb_resume(rb);
}

static bool
rb_stays(const Rb *rb, const Rbs *to)
{
    return rb->type == RB_TYPE_SRB && (rb->identity <= 1 || (rb->identity == 2 && to->nb_iot));
}

void
rbs_move_rbs(Rbs *to, Rbs *from, void *srb_owner, int pdcp_arg)
{
    Rb **pp = &from->rb_list;
    while (Rb *rb = *pp) {
        if (rb_stays(rb, to)) {
            pp = &rb->next;
            continue;
        }
        *pp = rb->next;
        rb->next = nullptr;
        rb->rbs = to;
        rb->lc_index = RB_LC_INDEX_NONE; // an index of the source's bitmaps
        rb_insert(to, rb);
        RbPdcpNode *n = rb->pdcp.entity;
        if (n && rb->split_type != RB_SPLIT_SECONDARY) {
            list_del(&n->link);
            list_add_tail(&n->link, &to->pdcp_list);
        }
        if (rb->type == RB_TYPE_SRB) {
            // Acknowledgements and SDUs without PDCP go to the new owner too.
            rb->deliver_opaque = srb_owner;
            rb->params.deliver_opaque = srb_owner;
            if (n && n->entity)
                pdcp_set_deliver_opaque(n->entity, srb_owner);
        }
        // Clock, pool, work queue and log of the new set for the RLC
        // entities created from now on.
        rb_install_ops(rb);
        if (rb->rlc.entity)
            rlc_copy_ops(rlc_get_config(rb->rlc.entity), &rb->rlc.params);
    }
    rbs_update_lcg_list(from);
    rbs_update_lc_bits(from);
    rbs_update_lcg_list(to);
    rbs_update_lc_bits(to);
    uint32_t has_data = 0, status = 0;
    for (Rb *rb = to->rb_list; rb; rb = rb->next) {
        if (!rb->rlc.entity || rb->lc_index >= RB_LC_MAX)
            continue;
        int st = 0;
        uint32_t bit = 1u << (31 - rb->lc_index);
        if (rlc_has_data(rb->rlc.entity, &st))
            has_data |= bit;
        if (st)
            status |= bit;
    }
    to->lc_has_data = has_data;
    to->lc_status = status;
    for (Rb *rb = to->rb_list; rb; rb = rb->next)
        if (rb->rlc.entity)
            rlc_set_upper_has_data(rb->rlc.entity, rb_upper_has_data(rb) ? 1 : 0);
    rbs_reestablish_some(to, true, pdcp_arg, false, 0);
    RbPdcpNode *n;
    list_for_each_entry(n, &to->pdcp_list, link)
    {
        if (!n->entity)
            continue;
        if (to->sec.has_contexts) {
            rb_pdcp_install_security(to, n);
        } else {
            // Never keep the source's contexts: they go with the source set.
            pdcp_set_security(n->entity, nullptr, nullptr);
            pdcp_set_security_active(n->entity, 0);
        }
    }
}

void
rbs_set_log_id(Rbs *r, uint32_t id)
{
    r->init.log_id = id;
    RbPdcpNode *n;
    list_for_each_entry(n, &r->pdcp_list, link)
    {
        if (!n->entity)
            continue;
        PdcpConfig pc = *pdcp_get_config(n->entity);
        pc.ue_id = id;
        pdcp_set_callbacks(n->entity, &pc);
    }
}
