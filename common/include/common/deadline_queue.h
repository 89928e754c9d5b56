/// Deadline queue: the engine's event queue.
///
/// Any thread pushes work items, optionally with a deadline; the owner thread
/// calls lte_deadline_queue_wait() in each engine step, which runs the items
/// that have fallen due, then a pass over the standing items (items without a
/// deadline, run on every wait until they are done), and sleeps briefly when
/// there is nothing to do. Time is whatever the owner counts and sets with
/// lte_deadline_queue_set_time().
#pragma once

#include "libcutils/list.h"

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DeadlineItem DeadlineItem;
typedef struct LteDeadlineQueue LteDeadlineQueue;

/// Deadline of an item that has none.
#define DEADLINE_NONE INT64_MAX

/// Results of an item's run.
enum {
    DEADLINE_RUN_DONE = 0,  ///< finished: the queue releases it with its free callback
    DEADLINE_RUN_TAKEN = 1, ///< the callee took the item over (pushed it again, freed it...)
    DEADLINE_RUN_KEEP = 2,  ///< standing item: run it again on the next pass (not for timed items)
};

/// Runs an item on the owner thread.
/// @return DEADLINE_RUN_DONE, DEADLINE_RUN_TAKEN or DEADLINE_RUN_KEEP
typedef int DeadlineRunFn(DeadlineItem *item, LteDeadlineQueue *queue);
/// Releases an item the queue is done with.
typedef void DeadlineFreeFn(DeadlineItem *item);

/// A work item, embedded by its owner.
struct DeadlineItem {
    ListHead link;        ///< place in one of the queue's lists
    int64_t deadline;     ///< queue time at which it is due; DEADLINE_NONE: none
    DeadlineRunFn *run;   ///< the work; cleared once it is done
    DeadlineFreeFn *free; ///< releases the item; may be null
};

struct LteDeadlineQueue {
    int64_t timed_earliest;  ///< earliest deadline in timed; DEADLINE_NONE when none
    ListHead timed;          ///< items waiting for their deadline (owner only)
    ListHead side;           ///< standing items, run in turn on every wait (owner only)
    DeadlineItem sentinel;   ///< always in side: the owner thread's between-uses work
    pthread_mutex_t mutex;   ///< guards now, posted, posted_earliest, stopped
    pthread_cond_t cond;     ///< the owner sleeps here (monotonic clock)
    int64_t now;             ///< current queue time
    int64_t posted_earliest; ///< earliest deadline in posted; DEADLINE_NONE when none
    ListHead posted;         ///< items pushed since the last wait
    int stopped;             ///< set by lte_deadline_queue_stop()
    int wake;                ///< the owner must not sleep; standing items should yield
};

/// Initialises an empty queue at time 0 with its sentinel standing item.
void lte_deadline_queue_init(LteDeadlineQueue *queue);

/// Queues an item from any thread. An item without deadline, or whose
/// deadline the queue time has reached, wakes the owner. On a stopped queue
/// the item's free callback (if any) is called at once instead.
void lte_deadline_queue_push(LteDeadlineQueue *queue, DeadlineItem *item);

/// Sets the item's deadline to none and pushes it.
void lte_deadline_queue_push_immediate(LteDeadlineQueue *queue, DeadlineItem *item);

/// Owner thread only, without locking: adds a new standing item (deadline
/// none) at the end of the standing list.
void lte_deadline_queue_push_nolock(LteDeadlineQueue *queue, DeadlineItem *item);

/// Advances the queue time (a time not above the current one is ignored) and
/// wakes the owner when it reaches the earliest deadline queued. Any thread.
void lte_deadline_queue_set_time(LteDeadlineQueue *queue, int64_t now);

/// The owner's step: runs the items that have fallen due, then the standing
/// items until the queue asks to wake, then with nothing to do sleeps: not at
/// all when wait_mode is 0, without limit when it is negative, otherwise at
/// most until the next millisecond of the monotonic clock.
/// @param[in] run_lock mutex held around each item's run, or null
/// @return 1 when woken, stopped or with more work due; 0 when nothing was
///         due (wait_mode 0) or the sleep timed out
/// A timed item whose run returns DEADLINE_RUN_KEEP aborts the process.
int lte_deadline_queue_wait(LteDeadlineQueue *queue, int wait_mode, pthread_mutex_t *run_lock);

/// Stops the queue and wakes the owner; later pushes release their item at
/// once. Any thread.
void lte_deadline_queue_stop(LteDeadlineQueue *queue);

/// Owner thread, after the producers have stopped: releases every queued item
/// through its free callback and leaves all lists empty.
void lte_deadline_queue_flush(LteDeadlineQueue *queue);

/// Flushes the queue and destroys its mutex and condition variable.
void lte_deadline_queue_end(LteDeadlineQueue *queue);

/// Whether the owner has been asked to wake: standing items read it to yield.
static inline int
lte_deadline_queue_wake_raised(const LteDeadlineQueue *queue)
{
    return __atomic_load_n(&queue->wake, __ATOMIC_ACQUIRE);
}

/// A ready-made free callback for items allocated with tvk_malloc().
void lte_deadline_free_item(DeadlineItem *item);

#ifdef __cplusplus
}
#endif
