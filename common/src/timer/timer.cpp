// Timer wheel.
//
// A running pass keeps its position in wheel->cursor rather than in a local
// variable, so that a callback may unlink any timer (itself, the next one in
// the bucket, one far away) without leaving the pass on a removed node: the
// unlinking side steps the cursor back first.
#include "common/timer.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <type_traits>

static_assert(std::is_standard_layout_v<Timer>);

int
lte_timer_wheel_init(TimerWheel *wheel, int bucket_count, int64_t start_tick)
{
    TVK_ASSERT(bucket_count > 0 && (bucket_count & (bucket_count - 1)) == 0);
    wheel->buckets = tvk_new_array<ListHead>((size_t)bucket_count);
    wheel->cursor = nullptr;
    wheel->mask = bucket_count - 1;
    wheel->tick = start_tick;
    if (!wheel->buckets)
        return -1;
    for (int i = 0; i < bucket_count; i++)
        init_list_head(&wheel->buckets[i]);
    return 0;
}

void
lte_timer_wheel_end(TimerWheel *wheel)
{
    tvk_free(wheel->buckets);
    wheel->buckets = nullptr;
    wheel->cursor = nullptr;
}

void
lte_timer_init(TimerWheel *wheel, Timer *timer, TimerFn *callback, void *opaque)
{
    timer->wheel = wheel;
    timer->link.next = nullptr;
    timer->link.prev = nullptr;
    timer->active = 0;
    timer->expiry = 0;
    timer->opaque = opaque;
    timer->callback = callback;
}

static void
timer_unlink(Timer *timer)
{
    TimerWheel *w = timer->wheel;
    if (w->cursor == &timer->link)
        w->cursor = timer->link.prev;
    list_del(&timer->link);
    timer->active = 0;
}

void
lte_timer_stop(Timer *timer)
{
    if (timer->active)
        timer_unlink(timer);
}

void
lte_timer_start(Timer *timer, int64_t expiry)
{
    TimerWheel *w = timer->wheel;
    if (timer->active)
        timer_unlink(timer);
    timer->expiry = expiry;
    // A tick already processed would otherwise be looked at only when its
    // bucket comes round again, a whole turn late. The next tick to process
    // (the current one inside a pass) fires it instead, since its expiry is
    // below that tick.
    int64_t slot = expiry < w->tick ? w->tick : expiry;
    list_add_tail(&timer->link, &w->buckets[slot & w->mask]);
    timer->active = 1;
}

void
lte_timer_wheel_run(TimerWheel *wheel, int64_t end_tick)
{
    for (int64_t t = wheel->tick; t < end_tick; t++) {
        ListHead *head = &wheel->buckets[t & wheel->mask];
        wheel->cursor = head;
        for (;;) {
            ListHead *n = wheel->cursor->next;
            if (n == head)
                break;
            Timer *timer = container_of(n, Timer, link);
            if (timer->expiry > t) {
                // Due on a later lap.
                wheel->cursor = n;
                continue;
            }
            timer_unlink(timer);
            timer->callback(timer->opaque, timer);
        }
        wheel->tick = t + 1;
    }
    wheel->cursor = nullptr;
}
