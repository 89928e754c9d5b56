// Task scheduler.
//
// A task is idle, queued (in posted, ready or a run's private list), or
// waiting on the wheel (armed, timer active, not queued). Other threads only
// ever append to posted; taking a task off the wheel is left to the next run
// on the main thread, which owns the wheel.
#include "common/task_sched.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <type_traits>

static_assert(std::is_standard_layout_v<LteTask>);

static int64_t
sched_tick(const LteTaskScheduler *s)
{
    return __atomic_load_n(&s->tick, __ATOMIC_ACQUIRE);
}

// Timer of a task waiting on the wheel: the task's time has come.
static void
task_timer_fire(void *opaque, Timer *)
{
    LteTask *t = static_cast<LteTask *>(opaque);
    LteTaskScheduler *s = t->sched;
    pthread_mutex_lock(&s->mutex);
    if (!t->queued) {
        list_add_tail(&t->link, &s->ready);
        t->queued = 1;
    }
    pthread_mutex_unlock(&s->mutex);
}

// Releases a task whose lock the caller holds; the lock is released. An
// unarmed task gives up its data (an armed one keeps it); a self-freeing task that nobody queues
// any more is freed. Whether to free is decided under the lock: once it is released, a run on the
// main thread may free a queued task at any moment.
static void
task_release(LteTask *t)
{
    const bool free_record = t->self_free && !t->queued;
    // Every caller disarms before releasing: an armed record may sit on the wheel.
    TVK_ASSERT(!(free_record && t->armed));
    LteTaskFreeFn *free_cb = nullptr;
    void *opaque = nullptr;
    if (!t->armed) {
        free_cb = t->free_cb;
        opaque = t->opaque;
        t->free_cb = nullptr;
    }
    pthread_mutex_unlock(&t->mutex);
    if (free_cb)
        free_cb(opaque);
    if (free_record) {
        pthread_mutex_destroy(&t->mutex);
        tvk_free(t);
    }
}

// Disarms a task whose lock the caller holds. One waiting on the wheel is
// handed to the next run (or to a stop in progress), which takes it off the
// wheel: only the main thread may touch the wheel. queued is tested under the
// scheduler's lock because the wheel's timer sets it under that lock alone.
static void
task_disarm(LteTask *t)
{
    LteTaskScheduler *s = t->sched;
    if (t->armed) {
        pthread_mutex_lock(&s->mutex);
        if (!t->queued) {
            list_add_tail(&t->link, &s->posted);
            t->queued = 1;
        }
        pthread_mutex_unlock(&s->mutex);
    }
    t->armed = 0;
}

int
lte_task_sched_init(LteTaskScheduler *sched, int64_t start_tick)
{
    pthread_mutex_init(&sched->mutex, nullptr);
    sched->stopped = 0;
    sched->tick = start_tick;
    init_list_head(&sched->posted);
    init_list_head(&sched->ready);
    if (lte_timer_wheel_init(&sched->wheel, LTE_TASK_SCHED_BUCKETS, start_tick) < 0) {
        pthread_mutex_destroy(&sched->mutex);
        return -1;
    }
    return 0;
}

void
lte_task_sched_run(LteTaskScheduler *sched, int64_t tick)
{
    // A sequentially consistent store is a full fence.
    __atomic_store_n(&sched->tick, tick, __ATOMIC_SEQ_CST);
    lte_timer_wheel_run(&sched->wheel, tick + 1);

    ListHead run;
    init_list_head(&run);
    pthread_mutex_lock(&sched->mutex);
    list_splice_tail_init(&sched->posted, &sched->ready);
    list_splice_tail_init(&sched->ready, &run);
    pthread_mutex_unlock(&sched->mutex);

    // Tasks in the private list stay marked queued until they are unlinked
    // under their own lock, so no other thread links them anywhere else.
    while (!list_empty(&run)) {
        LteTask *t = list_first_entry(&run, LteTask, link);
        pthread_mutex_lock(&t->mutex);
        lte_timer_stop(&t->timer);
        list_del(&t->link);
        t->queued = 0;
        if (!t->armed) {
            task_release(t);
        } else if (t->due > tick) {
            lte_timer_start(&t->timer, t->due);
            pthread_mutex_unlock(&t->mutex);
        } else {
            t->armed = 0;
            t->callback(t, tick);
            if (t->armed)
                pthread_mutex_unlock(&t->mutex);
            else
                task_release(t);
        }
    }
}

void
lte_task_sched_stop(LteTaskScheduler *sched)
{
    pthread_mutex_lock(&sched->mutex);
    sched->stopped = 1;
    list_splice_tail_init(&sched->posted, &sched->ready);
    pthread_mutex_unlock(&sched->mutex);

    // Everything still waiting on the wheel joins ready.
    TimerWheel *w = &sched->wheel;
    if (w->buckets) {
        for (int b = 0; b <= w->mask; b++) {
            while (!list_empty(&w->buckets[b])) {
                Timer *timer = list_first_entry(&w->buckets[b], Timer, link);
                lte_timer_stop(timer);
                timer->callback(timer->opaque, timer);
            }
        }
    }

    // A task disarmed by another thread while it was still on the wheel was
    // handed over through posted: take both lists.
    ListHead left;
    init_list_head(&left);
    pthread_mutex_lock(&sched->mutex);
    list_splice_tail_init(&sched->ready, &left);
    list_splice_tail_init(&sched->posted, &left);
    pthread_mutex_unlock(&sched->mutex);
    while (!list_empty(&left)) {
        LteTask *t = list_first_entry(&left, LteTask, link);
        pthread_mutex_lock(&t->mutex);
        t->armed = 0;
        list_del(&t->link);
        t->queued = 0;
        task_release(t);
    }
}

void
lte_task_sched_end(LteTaskScheduler *sched)
{
    lte_task_sched_stop(sched);
    lte_timer_wheel_end(&sched->wheel);
    pthread_mutex_destroy(&sched->mutex);
}

LteTask *
lte_task_new(LteTaskScheduler *sched)
{
    LteTask *t = tvk_new<LteTask>();
    if (!t)
        return nullptr;
    init_list_head(&t->link);
    pthread_mutex_init(&t->mutex, nullptr);
    t->sched = sched;
    lte_timer_init(&sched->wheel, &t->timer, task_timer_fire, t);
    return t;
}

// Arms a locked task; returns 0 when the scheduler was stopped and the task
// has been released instead.
static int
task_schedule_locked(LteTask *t, LteTaskFn *callback, LteTaskFreeFn *free_cb, void *opaque,
                     int64_t delay)
{
    LteTaskScheduler *s = t->sched;
    pthread_mutex_lock(&s->mutex);
    const bool was_armed = t->armed;
    LteTaskFreeFn *old_free = t->free_cb;
    void *old_opaque = t->opaque;
    t->callback = callback;
    t->free_cb = free_cb;
    t->opaque = opaque;
    // The data the task had is released only when the new arming does not
    // hold it too: re-scheduling with the same opaque must not free it.
    const bool release_old = was_armed && old_free && old_opaque != opaque;
    int ret = 1;
    if (s->stopped) {
        // A stop in progress may not have taken it off the wheel yet: leave
        // the record to the stop.
        if (was_armed && !t->queued) {
            list_add_tail(&t->link, &s->posted);
            t->queued = 1;
        }
        pthread_mutex_unlock(&s->mutex);
        t->armed = 0;
        task_release(t);
        ret = 0;
    } else {
        t->due = sched_tick(s) + delay;
        t->armed = 1;
        if (!t->queued) {
            list_add_tail(&t->link, &s->posted);
            t->queued = 1;
        }
        pthread_mutex_unlock(&s->mutex);
        pthread_mutex_unlock(&t->mutex);
    }
    if (release_old)
        old_free(old_opaque);
    return ret;
}

int
lte_task_post(LteTaskScheduler *sched, LteTaskFn *callback, LteTaskFreeFn *free_cb, void *opaque,
              int64_t delay)
{
    LteTask *t = lte_task_new(sched);
    if (!t) {
        if (free_cb)
            free_cb(opaque);
        return 0;
    }
    t->self_free = 1;
    pthread_mutex_lock(&t->mutex);
    return task_schedule_locked(t, callback, free_cb, opaque, delay);
}

void
lte_task_schedule(LteTask *task, LteTaskFn *callback, LteTaskFreeFn *free_cb, void *opaque,
                  int64_t delay)
{
    pthread_mutex_lock(&task->mutex);
    task_schedule_locked(task, callback, free_cb, opaque, delay);
}

void
lte_task_schedule_locked(LteTask *task, LteTaskFn *callback, LteTaskFreeFn *free_cb, void *opaque,
                         int64_t delay)
{
    task_schedule_locked(task, callback, free_cb, opaque, delay);
}

void
lte_task_rearm(LteTask *task, int64_t delay)
{
    LteTaskScheduler *s = task->sched;
    pthread_mutex_lock(&s->mutex);
    if (s->stopped) {
        pthread_mutex_unlock(&s->mutex);
        return;
    }
    task->armed = 1;
    if (delay > 0) {
        task->due = sched_tick(s) + delay;
        pthread_mutex_unlock(&s->mutex);
        lte_timer_start(&task->timer, task->due);
    } else {
        task->due = 0;
        if (!task->queued) {
            list_add_tail(&task->link, &s->ready);
            task->queued = 1;
        }
        pthread_mutex_unlock(&s->mutex);
    }
}

void
lte_task_unschedule(LteTask *task)
{
    if (!task)
        return;
    pthread_mutex_lock(&task->mutex);
    task_disarm(task);
    task_release(task);
}

void
lte_task_cancel(LteTask **ptask)
{
    if (!ptask || !*ptask)
        return;
    LteTask *t = *ptask;
    *ptask = nullptr;
    pthread_mutex_lock(&t->mutex);
    t->self_free = 1;
    task_disarm(t);
    task_release(t);
}

void
lte_task_lock(LteTask *task)
{
    pthread_mutex_lock(&task->mutex);
}

void
lte_task_unlock(LteTask *task)
{
    pthread_mutex_unlock(&task->mutex);
}

void *
lte_task_get_data(LteTask *task)
{
    return task->opaque;
}
