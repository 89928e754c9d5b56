// Logical-channel views of a bearer set, token buckets and the allocation of
// logical channel and DRB identities.
#include "l2/rb.h"
#include "libcutils/assert.h"

#include <string.h>

int64_t
rb_clock_now(const TimerWheel *clock)
{
    return clock ? clock->tick : 0;
}

void
rb_bucket_set(RbBucket *b, TimerWheel *clock, int32_t rate, int32_t duration_ms)
{
    b->clock = clock;
    b->last = rb_clock_now(clock);
    b->level = 0;
    b->rate = rate;
    b->capacity = (int64_t)rate * duration_ms;
    b->elapsed_max = rate < 1 ? RB_BUCKET_ELAPSED_MAX : RB_BUCKET_ELAPSED_MAX / rate;
}

void
rb_bucket_refill(RbBucket *b, int64_t now)
{
    int64_t elapsed = now - b->last;
    if (elapsed > b->elapsed_max)
        elapsed = b->elapsed_max;
    if (elapsed <= 0)
        return;
    b->last = now;
    int64_t level = b->level + (int64_t)b->rate * elapsed;
    b->level = level < b->capacity ? level : b->capacity;
}

void
rb_bucket_charge(RbBucket *b, int64_t n)
{
    // Saturating: the level never goes below RB_BUCKET_LEVEL_MIN.
    if (n > 0 && b->level < RB_BUCKET_LEVEL_MIN + n)
        b->level = RB_BUCKET_LEVEL_MIN;
    else
        b->level -= n;
}

int
rb_bucket_admit(RbBucket *b, int64_t n)
{
    rb_bucket_refill(b, rb_clock_now(b->clock));
    if (b->level < 0)
        return 0;
    rb_bucket_charge(b, n);
    return 1;
}

void
rbs_set_dl_ambr(Rbs *r, int32_t rate, int32_t duration)
{
    rb_bucket_set(&r->dl_ambr, r->init.clock, rate, duration);
}

void
rbs_set_ul_ambr(Rbs *r, int32_t rate, int32_t duration)
{
    rb_bucket_set(&r->ul_ambr, r->init.clock, rate, duration);
}

void
rbs_update_lcg_list(Rbs *r)
{
    int32_t gbr_sum[RB_LCG_MAX];
    uint8_t non_gbr[RB_LCG_MAX];
    uint8_t lowest[RB_LCG_MAX];
    int32_t duration[RB_LCG_MAX];
    for (int g = 0; g < r->lcg_count; g++) {
        RbLcg *l = &r->lcg[g];
        l->priority = RB_LCG_PRIO_NONE;
        l->in_list = 0;
        l->active = 0;
        l->next = nullptr;
        gbr_sum[g] = -1;
        non_gbr[g] = 0;
        lowest[g] = RB_LCG_PRIO_NONE;
        duration[g] = 0x7fffffff;
    }
    for (Rb *rb = r->rb_list; rb; rb = rb->next) {
        if (!rb->lcid || rb->lcg >= r->lcg_count)
            continue;
        int g = rb->lcg;
        RbLcg *l = &r->lcg[g];
        if (rb->sched_priority < l->priority)
            l->priority = rb->sched_priority;
        if (rb->priority < lowest[g])
            lowest[g] = rb->priority;
        if (!r->is_ue && rb->mbr_enabled) {
            gbr_sum[g] = (gbr_sum[g] < 0 ? 0 : gbr_sum[g]) + rb->gbr;
            if (rb->mbr_duration < duration[g])
                duration[g] = rb->mbr_duration;
        } else {
            non_gbr[g] = 1;
        }
        if (rb->activity_mask & 1)
            l->active = 1;
    }
    r->lcg_list = nullptr;
    for (int g = 0; g < r->lcg_count; g++) {
        RbLcg *l = &r->lcg[g];
        if (gbr_sum[g] < 0) {
            l->gbr_active = 0;
            l->gbr_only = 0;
        } else {
            l->gbr_active = 1;
            l->gbr_only = !non_gbr[g];
            rb_bucket_set(&l->gbr, r->init.clock, gbr_sum[g], duration[g]);
        }
        if (lowest[g] < RB_LCG_PRIO_NONE) {
            RbLcg **pp = &r->lcg_list;
            while (*pp && lowest[(*pp)->index] <= lowest[g])
                pp = &(*pp)->next;
            l->next = *pp;
            *pp = l;
            l->in_list = 1;
        }
    }
}

void
rbs_update_lc_bits(Rbs *r)
{
    uint32_t has_data = 0, status = 0, exempt = 0, activity = 0;
    int tx_bit = r->is_ue ? 1 : 2;
    int i = 0;
    memset(r->lc_priority, 0, sizeof(r->lc_priority));
    for (Rb *rb = r->rb_list; rb; rb = rb->next, i++) {
        if (i >= RB_LC_MAX) {
            rb->lc_index = RB_LC_INDEX_NONE;
            continue;
        }
        uint32_t bit = 1u << (31 - i);
        if (rb->lc_index < RB_LC_MAX) {
            uint32_t old = 1u << (31 - rb->lc_index);
            if (r->lc_has_data & old)
                has_data |= bit;
            if (r->lc_status & old)
                status |= bit;
        }
        rb->lc_index = (uint8_t)i;
        if (rb->type == RB_TYPE_SRB || rb->mbr_enabled)
            exempt |= bit;
        if (rb->activity_mask & tx_bit)
            activity |= bit;
        r->lc_priority[i] = rb->sched_priority;
    }
    r->lc_has_data = has_data;
    r->lc_status = status;
    r->lc_ambr_exempt = exempt;
    r->lc_activity = activity;
}

void
rb_set_bitrates(Rb *rb, const RbBitrates *br)
{
    rb->mbr_enabled = br->mbr_enabled;
    if (br->mbr_enabled) {
        rb_bucket_set(&rb->mbr, rb->rbs->init.clock, br->mbr, br->duration);
        rb->gbr = br->gbr;
        rb->mbr_duration = br->duration;
    }
    rbs_update_lcg_list(rb->rbs);
    rbs_update_lc_bits(rb->rbs);
}

static bool
lcid_used(Rbs *r, int lcid)
{
    for (Rb *rb = r->rb_list; rb; rb = rb->next)
        if (rb->lcid == lcid)
            return true;
    return false;
}

static int
lcid_first_free(Rbs *r, int from, int to)
{
    for (int id = from; id <= to; id++)
        if (!lcid_used(r, id))
            return id;
    return -1;
}

int
rbs_alloc_lcid(Rbs *r)
{
    if (r->rat == MAC_RAT_NR)
        return lcid_first_free(r, 4, 31);
    int id = lcid_first_free(r, r->nb_iot ? 4 : 3, 10);
    if (id < 0 && (r->mac_flags2 & RBS_MAC_FLAG_EXT_LCID))
        id = lcid_first_free(r, 32, 38);
    return id;
}

int
mrb_alloc_lcid(Rbs *r)
{
    TVK_ASSERT(r->rat == MAC_RAT_NR);
    return lcid_first_free(r, 1, 31);
}

static int
drb_first_free(uint32_t mask)
{
    for (int id = 1; id <= 32; id++)
        if (!(mask & (1u << (32 - id))))
            return id;
    return -1;
}

int
rbs_alloc_drb_id(Rbs *r)
{
    return drb_first_free(r->drb_mask);
}

int
rbs_alloc_drb_id2(Rbs *r, Rbs *other)
{
    return drb_first_free(r->drb_mask | other->drb_mask);
}

void
rbs_update_drb_mask(Rbs *r)
{
    uint32_t m = 0;
    for (Rb *rb = r->rb_list; rb; rb = rb->next)
        if (rb->type == RB_TYPE_DRB && rb->identity >= 1 && rb->identity <= 32)
            m |= 1u << (32 - rb->identity);
    r->drb_mask = m;
}

static int
drb_ids_available(uint32_t mask, int n)
{
    return n <= 0 || 32 - __builtin_popcount(mask) >= n;
}

int
rbs_drb_ids_available(Rbs *r, int n)
{
    return drb_ids_available(r->drb_mask, n);
}

int
rbs_drb_ids_available2(Rbs *r, Rbs *other, int n)
{
    return drb_ids_available(r->drb_mask | other->drb_mask, n);
}
