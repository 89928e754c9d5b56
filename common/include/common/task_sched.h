/// Task scheduler: deferred callbacks that any thread may post or re-arm for
/// a later tick, run on the main thread.
///
/// The main loop calls lte_task_sched_run() with its tick counter each time a
/// new tick begins; every task that has fallen due runs there. Other threads
/// only queue tasks under the scheduler's lock; the scheduler's timer wheel,
/// which holds tasks waiting for a later tick, belongs to the main thread.
///
/// Lock order: a task's lock, then the scheduler's lock.
#pragma once

#include "common/timer.h"
#include "libcutils/list.h"

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteTask LteTask;

/// A task's work, run on the main thread with the task's lock held. The task
/// is disarmed when the callback starts; lte_task_rearm() arms it again.
/// @param task the task
/// @param tick the tick of the run
typedef void LteTaskFn(LteTask *task, int64_t tick);

/// Releases a task's opaque data.
typedef void LteTaskFreeFn(void *opaque);

/// Number of buckets of the scheduler's timer wheel.
enum {
    LTE_TASK_SCHED_BUCKETS = 4096
};

typedef struct LteTaskScheduler {
    pthread_mutex_t mutex; ///< guards posted, ready, stopped and the tasks' queued flags
    int stopped;           ///< set by lte_task_sched_stop(): later posts release at once
    int64_t tick;          ///< tick of the last run (main thread writes, any thread reads)
    ListHead posted;       ///< tasks armed by any thread since the last run
    ListHead ready;        ///< tasks whose time has come, for the next run
    TimerWheel wheel;      ///< tasks waiting for a later tick (main thread only)
} LteTaskScheduler;

struct LteTask {
    ListHead link;           ///< place in posted or ready
    pthread_mutex_t mutex;   ///< the task's own lock
    uint8_t self_free;       ///< the record is freed when released while not queued
    uint8_t armed;           ///< a callback run is pending
    uint8_t queued;          ///< in posted or ready (or in a run's private list)
    Timer timer;             ///< on the scheduler's wheel; moves the task to ready
    int64_t due;             ///< tick at which the callback is due
    LteTaskScheduler *sched; ///< owning scheduler
    LteTaskFn *callback;     ///< the work
    LteTaskFreeFn *free_cb;  ///< releases opaque when replaced or when released unarmed
    void *opaque;            ///< the user's data
};

/// Initialises a scheduler: empty lists, not stopped, tick = start_tick and a
/// wheel of LTE_TASK_SCHED_BUCKETS buckets starting there.
/// @return 0, or -1 when the wheel cannot be allocated
int lte_task_sched_init(LteTaskScheduler *sched, int64_t start_tick);

/// Runs every task due up to and including @p tick. Main thread only. Tasks
/// armed by the callbacks of this run wait for the next run.
void lte_task_sched_run(LteTaskScheduler *sched, int64_t tick);

/// Stops the scheduler: every queued or waiting task is released (free
/// callbacks run, self-freeing tasks are freed) and later posts and re-arms
/// release their task at once. Main thread; may be called more than once.
void lte_task_sched_stop(LteTaskScheduler *sched);

/// Stops the scheduler, then frees its wheel and destroys its lock.
void lte_task_sched_end(LteTaskScheduler *sched);

/// A new task bound to the scheduler: not self-freeing, not armed. Release it
/// with lte_task_cancel(). Any thread.
/// @return the task, or null when out of memory
LteTask *lte_task_new(LteTaskScheduler *sched);

/// Posts a one-shot, self-freeing task for the tick of the last run + delay.
/// Any thread.
/// @return 1; 0 when the scheduler is stopped (free_cb(opaque) has then been
///         called) or out of memory (free_cb(opaque) called too)
int lte_task_post(LteTaskScheduler *sched, LteTaskFn *callback, LteTaskFreeFn *free_cb,
                  void *opaque, int64_t delay);

/// Arms or re-arms a task for the tick of the last run + delay, replacing its
/// callback, free callback and opaque. The free callback the task had while
/// armed is called afterwards with the opaque it had (not when that opaque is
/// the new one). On a stopped scheduler the task is released instead. Any
/// thread except from the task's own callback (use lte_task_rearm() there).
void lte_task_schedule(LteTask *task, LteTaskFn *callback, LteTaskFreeFn *free_cb, void *opaque,
                       int64_t delay);

/// As lte_task_schedule() for a caller that holds the task's lock (taken with
/// lte_task_lock()); the lock is released on return.
void lte_task_schedule_locked(LteTask *task, LteTaskFn *callback, LteTaskFreeFn *free_cb,
                              void *opaque, int64_t delay);

/// Arms a task again from inside its own callback (main thread): with a delay
/// above 0 for the tick of the run + delay, otherwise for the next run. On a
/// stopped scheduler the task stays disarmed and is released after the
/// callback.
void lte_task_rearm(LteTask *task, int64_t delay);

/// Disarms a task and releases its data; the record stays. A task that waits
/// on the wheel is taken off it by the next run. Null does nothing. Any
/// thread, not from the task's own callback.
void lte_task_unschedule(LteTask *task);

/// Disarms and releases a task and frees the record (at once, or by the next
/// run when it is queued or waits on the wheel), and clears *ptask. Null
/// pointers do nothing. Any thread, not from the task's own callback.
void lte_task_cancel(LteTask **ptask);

/// Takes the task's lock.
void lte_task_lock(LteTask *task);
/// Releases the task's lock.
void lte_task_unlock(LteTask *task);
/// The task's opaque data.
void *lte_task_get_data(LteTask *task);

#ifdef __cplusplus
}
#endif
