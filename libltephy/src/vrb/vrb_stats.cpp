// Pool statistics of the LDPC accelerator client: samples taken by the
// poller, the end-of-run summary and the rows of the operator's "vrb" view.
#include "vrb/vrb_internal.h"

#include <atomic>
#include <string.h>

namespace
{

inline int32_t
load(const int32_t &v)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(v)).load(std::memory_order_relaxed);
}

} // namespace

void
vrb_alloc_stats_add(VrbAllocStats *s, int32_t v)
{
    if (s->count == 0) {
        s->min = v;
        s->max = v;
    } else {
        s->min = v < s->min ? v : s->min;
        s->max = v > s->max ? v : s->max;
    }
    s->count++;
    s->sum += v;
    s->sum_sq += (int64_t)v * v;
}

void
vrb_alloc_stats_fold(VrbAllocStats *t, const VrbAllocStats *i)
{
    if (i->count == 0)
        return;
    if (t->count == 0) {
        *t = *i;
        return;
    }
    t->min = i->min < t->min ? i->min : t->min;
    t->max = i->max > t->max ? i->max : t->max;
    t->count += i->count;
    t->sum += i->sum;
    t->sum_sq += i->sum_sq;
}

void
vrb_stats_sample(VrbClient *c)
{
    if (pthread_mutex_trylock(&c->stats_lock) != 0)
        return;
    for (int g = 0; g < VRB_GROUPS; g++)
        vrb_alloc_stats_add(&c->stats_interval[g], load(c->allocated[g]));
    pthread_mutex_unlock(&c->stats_lock);
}

void
vrb_print_stats(void)
{
    VrbClient *c = vrb_client();
    if (!c)
        return;
    int32_t mx[VRB_GROUPS];
    pthread_mutex_lock(&c->stats_lock);
    for (int g = 0; g < VRB_GROUPS; g++) {
        vrb_alloc_stats_fold(&c->stats_total[g], &c->stats_interval[g]);
        mx[g] = c->stats_total[g].max;
    }
    pthread_mutex_unlock(&c->stats_lock);
    vrb_log(c,
            "Max number of allocated blocks in pools: ops=%d, in=%d, out=%d, harq_in=%d, "
            "harq_out=%d\n",
            mx[0], mx[1], mx[2], mx[3], mx[4]);
    const int32_t to = load(c->timeouts);
    if (to > 0)
        vrb_log(c, "Number of timeouts = %d (%d freed)\n", to, load(c->timeouts_freed));
}

void
vrb_monitor_reset(void)
{
    VrbClient *c = vrb_client();
    if (!c)
        return;
    pthread_mutex_lock(&c->stats_lock);
    for (int g = 0; g < VRB_GROUPS; g++) {
        vrb_alloc_stats_fold(&c->stats_total[g], &c->stats_interval[g]);
        memset(&c->stats_interval[g], 0, sizeof(VrbAllocStats));
    }
    pthread_mutex_unlock(&c->stats_lock);
}

void
vrb_monitor_print(int32_t *row_counter, VrbPrintFn *print, void *opaque)
{
    VrbClient *c = vrb_client();
    if (!c)
        return;
    int32_t rows = *row_counter;
    int32_t mx[VRB_GROUPS];
    pthread_mutex_lock(&c->stats_lock);
    for (int g = 0; g < VRB_GROUPS; g++) {
        VrbAllocStats *s = &c->stats_interval[g];
        mx[g] = s->count ? s->max : 0;
        vrb_alloc_stats_fold(&c->stats_total[g], s);
        memset(s, 0, sizeof(*s));
    }
    pthread_mutex_unlock(&c->stats_lock);
    if (rows == 0 || rows == 10) {
        print(opaque, "%s",
              "\n- Pool ------- OPS -----  ------ IN -----  ----- OUT -----  --- "
              "HARQ IN ---  --- HARQ OUT --");
        print(opaque, "%s", "  --- TOs ---");
        print(opaque, "%s", "\n");
        print(opaque, "%s",
              "           MAX  N / SIZE    MAX  N / SIZE    MAX  N / SIZE    MAX  "
              "N / SIZE    MAX  N / SIZE ");
        print(opaque, "%s", "     N /   F ");
        print(opaque, "%s", "\n");
        rows = 1;
    } else {
        rows++;
    }
    print(opaque, "%s", "         ");
    for (int g = 0; g < VRB_GROUPS; g++)
        print(opaque, "%5d %2d /%5d  ", mx[g], load(c->groups[g].count), c->pool_size);
    print(opaque, " %4d /%4d", load(c->timeouts), load(c->timeouts_freed));
    print(opaque, "\n");
    *row_counter = rows;
}
