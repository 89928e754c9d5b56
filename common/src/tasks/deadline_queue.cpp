// Deadline queue.
//
// Producers only touch posted (under the mutex); timed, side and the runs
// belong to the owner. The owner takes posted as a whole on each wait, so the
// lock is held only for a few pointer moves. wake is written with a full
// fence and read without the lock: standing items poll it to yield.
#include "common/deadline_queue.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libcutils/stack.h"
#include "libcutils/thread.h"

#include <errno.h>
#include <type_traits>

static_assert(std::is_standard_layout_v<DeadlineItem>);

static void
set_wake(LteDeadlineQueue *q)
{
    __atomic_store_n(&q->wake, 1, __ATOMIC_SEQ_CST);
}

static int64_t
load_now(const LteDeadlineQueue *q)
{
    return __atomic_load_n(&q->now, __ATOMIC_ACQUIRE);
}

// timed_earliest is written by the owner only, but read by any thread that
// sets the time.
static int64_t
load_timed_earliest(const LteDeadlineQueue *q)
{
    return __atomic_load_n(&q->timed_earliest, __ATOMIC_ACQUIRE);
}

static void
store_timed_earliest(LteDeadlineQueue *q, int64_t v)
{
    __atomic_store_n(&q->timed_earliest, v, __ATOMIC_RELEASE);
}

static void
item_release(DeadlineItem *item)
{
    if (item->free)
        item->free(item);
}

// The owner thread's between-uses work: its stack allocator may resize its
// arena (and the heap do its deferred work) while no item holds scratch
// memory. Always kept.
static int
sentinel_run(DeadlineItem *, LteDeadlineQueue *)
{
    dsu_stack_update(nullptr, nullptr, nullptr);
    return DEADLINE_RUN_KEEP;
}

static int
item_run(DeadlineItem *item, LteDeadlineQueue *q, pthread_mutex_t *run_lock)
{
    if (run_lock)
        pthread_mutex_lock(run_lock);
    int r = item->run(item, q);
    if (run_lock)
        pthread_mutex_unlock(run_lock);
    return r;
}

void
lte_deadline_queue_init(LteDeadlineQueue *queue)
{
    queue->timed_earliest = DEADLINE_NONE;
    init_list_head(&queue->timed);
    init_list_head(&queue->side);
    dsu_mutex_init_adaptive(&queue->mutex);
    dsu_cond_init_monotonic(&queue->cond);
    queue->now = 0;
    queue->posted_earliest = DEADLINE_NONE;
    init_list_head(&queue->posted);
    queue->stopped = 0;
    queue->wake = 0;
    queue->sentinel.deadline = DEADLINE_NONE;
    queue->sentinel.run = sentinel_run;
    queue->sentinel.free = nullptr;
    list_add_tail(&queue->sentinel.link, &queue->side);
}

void
lte_deadline_queue_push(LteDeadlineQueue *queue, DeadlineItem *item)
{
    pthread_mutex_lock(&queue->mutex);
    if (queue->stopped) {
        pthread_mutex_unlock(&queue->mutex);
        item_release(item);
        return;
    }
    list_add_tail(&item->link, &queue->posted);
    if (item->deadline != DEADLINE_NONE) {
        if (item->deadline < queue->posted_earliest)
            queue->posted_earliest = item->deadline;
        if (queue->now < item->deadline) {
            pthread_mutex_unlock(&queue->mutex);
            return;
        }
    }
    set_wake(queue);
    pthread_cond_broadcast(&queue->cond);
    pthread_mutex_unlock(&queue->mutex);
}

void
lte_deadline_queue_push_immediate(LteDeadlineQueue *queue, DeadlineItem *item)
{
    item->deadline = DEADLINE_NONE;
    lte_deadline_queue_push(queue, item);
}

void
lte_deadline_queue_push_nolock(LteDeadlineQueue *queue, DeadlineItem *item)
{
    item->deadline = DEADLINE_NONE;
    list_add_tail(&item->link, &queue->side);
}

void
lte_deadline_queue_set_time(LteDeadlineQueue *queue, int64_t now)
{
    pthread_mutex_lock(&queue->mutex);
    if (now > queue->now) {
        __atomic_store_n(&queue->now, now, __ATOMIC_RELEASE);
        if (now >= queue->posted_earliest || now >= load_timed_earliest(queue)) {
            set_wake(queue);
            // The owner may be asleep with nothing posted: the flag alone
            // would not reach it.
            pthread_cond_broadcast(&queue->cond);
        }
    }
    pthread_mutex_unlock(&queue->mutex);
}

int
lte_deadline_queue_wait(LteDeadlineQueue *queue, int wait_mode, pthread_mutex_t *run_lock)
{
    ListHead local;
    init_list_head(&local);

    pthread_mutex_lock(&queue->mutex);
    if (queue->stopped) {
        pthread_mutex_unlock(&queue->mutex);
        return 1;
    }
    const int64_t now = queue->now;
    if (now >= queue->timed_earliest) {
        list_splice_tail_init(&queue->timed, &local);
        store_timed_earliest(queue, DEADLINE_NONE);
    }
    list_splice_tail_init(&queue->posted, &local);
    queue->posted_earliest = DEADLINE_NONE;
    __atomic_store_n(&queue->wake, 0, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&queue->mutex);

    // Due items run in order; the others go back to wait.
    while (!list_empty(&local)) {
        DeadlineItem *item = list_first_entry(&local, DeadlineItem, link);
        list_del(&item->link);
        if (item->deadline > now) {
            if (item->deadline != DEADLINE_NONE) {
                list_add_tail(&item->link, &queue->timed);
                if (item->deadline < queue->timed_earliest)
                    store_timed_earliest(queue, item->deadline);
            } else {
                list_add_tail(&item->link, &queue->side);
            }
            continue;
        }
        int r = item->run ? item_run(item, queue, run_lock) : DEADLINE_RUN_DONE;
        if (r == DEADLINE_RUN_TAKEN)
            continue;
        TVK_ASSERT(r != DEADLINE_RUN_KEEP);
        // Done: the next side pass releases it.
        item->run = nullptr;
        if (item->free)
            list_add_tail(&item->link, &queue->side);
    }

    if (load_now(queue) >= queue->timed_earliest) {
        set_wake(queue);
        return 1;
    }

    // Side pass.
    ListHead keep;
    init_list_head(&keep);
    while (!lte_deadline_queue_wake_raised(queue) && !list_empty(&queue->side)) {
        DeadlineItem *item = list_first_entry(&queue->side, DeadlineItem, link);
        list_del(&item->link);
        if (!item->run) {
            item_release(item);
            continue;
        }
        int r = item_run(item, queue, run_lock);
        if (r == DEADLINE_RUN_KEEP)
            list_add_tail(&item->link, &keep);
        else if (r != DEADLINE_RUN_TAKEN)
            item_release(item);
    }
    list_splice_tail_init(&keep, &queue->side);
    if (lte_deadline_queue_wake_raised(queue))
        return 1;
    if (wait_mode == 0)
        return 0;

    int ret = 1;
    pthread_mutex_lock(&queue->mutex);
    if (list_empty(&queue->posted) && !queue->stopped && !queue->wake) {
        if (wait_mode < 0) {
            pthread_cond_wait(&queue->cond, &queue->mutex);
        } else if (dsu_cond_timedwait_ms(&queue->cond, &queue->mutex, tvk_get_time_ms() + 1) ==
                   ETIMEDOUT) {
            ret = 0;
        }
    }
    pthread_mutex_unlock(&queue->mutex);
    return ret;
}

void
lte_deadline_queue_stop(LteDeadlineQueue *queue)
{
    pthread_mutex_lock(&queue->mutex);
    queue->stopped = 1;
    set_wake(queue);
    pthread_cond_broadcast(&queue->cond);
    pthread_mutex_unlock(&queue->mutex);
}

void
lte_deadline_queue_flush(LteDeadlineQueue *queue)
{
    list_splice_tail_init(&queue->posted, &queue->timed);
    list_splice_tail_init(&queue->side, &queue->timed);
    while (!list_empty(&queue->timed)) {
        DeadlineItem *item = list_first_entry(&queue->timed, DeadlineItem, link);
        list_del(&item->link);
        item_release(item);
    }
    store_timed_earliest(queue, DEADLINE_NONE);
    queue->posted_earliest = DEADLINE_NONE;
}

void
lte_deadline_queue_end(LteDeadlineQueue *queue)
{
    lte_deadline_queue_flush(queue);
    pthread_mutex_destroy(&queue->mutex);
    pthread_cond_destroy(&queue->cond);
}

void
lte_deadline_free_item(DeadlineItem *item)
{
    tvk_free(item);
}
