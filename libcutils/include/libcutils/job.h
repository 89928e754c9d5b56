/// Thread pools and job lists.
///
/// A DsuThreadPool is a named set of worker threads on a CPU set (at most
/// 28). A DsuJobList is a set of jobs that one owner submits to a pool and
/// waits for together. A DsuJob is a function with an opaque pointer and a
/// flags word carrying its priority and ordering rules. A list on a pool
/// without threads (or on no pool) is synchronous: every job runs at once in
/// the caller. A worker of the pool that waits for a list runs queued jobs
/// itself instead of sleeping.
#pragma once

#include "libcutils/list.h"

#include <sched.h>
#include <stdint.h>

struct bitmask;

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DSU_THREAD_POOL_MAX = 28, ///< workers per pool
};

/// Job flags. The priority argument of the add functions is the low 16 bits.
enum {
    DSU_JOB_FLAG_STICKY = 0x1,          ///< run only on the recorded thread, when one is recorded
    DSU_JOB_FLAG_SEQ_BEFORE = 0x4,      ///< new sequence group before this job
    DSU_JOB_FLAG_SEQ_AFTER = 0x8,       ///< new sequence group after this job
    DSU_JOB_FLAG_NO_WAITER = 0x40,      ///< never run by a thread waiting inside a list wait
    DSU_JOB_FLAG_MULTI_FINAL = 0x80,    ///< multi-job: one more call with instance -1
    DSU_JOB_PRIO_NORMAL = 0,            ///< priority level 0 (0 to 1023)
    DSU_JOB_PRIO_HIGH = 1024,           ///< level 1 (1024 to 2047)
    DSU_JOB_PRIO_LOW = 3072,            ///< level 3 (3072 to 4095); level 2 does not exist
    DSU_JOB_FLAG_MANUAL = 0x10000,      ///< list flag: hold every job until launched
    DSU_JOB_FLAG_FREE = 0x100000,       ///< library-owned record, freed after it ran
    DSU_JOB_FLAG_MULTI = 0x200000,      ///< multi-job record
    DSU_JOB_FLAG_QUEUED = 0x400000,     ///< set when added, cleared when a persistent job ran
    DSU_JOB_FLAG_PERSISTENT = 0x800000, ///< caller-owned record that may be waited for
};

typedef struct DsuJob DsuJob;
typedef struct DsuJobList DsuJobList;
typedef struct DsuThreadPool DsuThreadPool;

/// A job's function: @p job is a view of the job whose instance field is
/// the instance number (multi-jobs), @p worker the worker index (0 when run
/// synchronously).
typedef void DsuJobFn(DsuJob *job, void *opaque, int worker);

struct DsuJob {
    ListHead rq_link;     ///< run-queue link
    ListHead list_link;   ///< link in its list (accepted, held) or a caller list
    DsuJobFn *fn;         ///< Required.
    void *opaque;         ///< first argument of fn after the job
    DsuJobList *job_list; ///< the list while queued, else null
    uint32_t excl_mask;   ///< never runs together with a job of the list sharing a bit
    uint32_t flags;       ///< DSU_JOB_FLAG_* and the priority
    int16_t instance;     ///< multi-job: count − 1; in the view, the instance number
    uint16_t seq;         ///< sequence group
    uint8_t thread;       ///< recorded thread: worker index + 1, 0 for none
};

/// A list owned by the caller. Fields are the library's.
struct DsuJobList {
    DsuThreadPool *pool;
    uint8_t sync;            ///< no threads: jobs run in the caller
    uint32_t flags;          ///< ORed into every job added (DSU_JOB_FLAG_MANUAL, 0x4)
    int32_t running;         ///< job instances accepted and not finished
    uint32_t busy_mask;      ///< exclusion masks of the accepted jobs
    uint8_t last_thread;     ///< worker index + 1 of the last finisher
    uint16_t cur_group;      ///< current sequence group
    uint16_t released_group; ///< group allowed to run
    uint16_t wait_count;     ///< jobs held
    ListHead accepted;       ///< accepted jobs not yet taken by a thread
    ListHead held;           ///< held jobs, oldest first
    ListHead waiters;        ///< threads waiting on the list
    ListHead manual;         ///< jobs gathered before a manual launch
};

/// Pool modes.
enum {
    DSU_POOL_MODE_NORMAL = 0,   ///< normal threads, default mutex
    DSU_POOL_MODE_RT_MUTEX = 1, ///< real-time threads, adaptive mutex
    DSU_POOL_MODE_RT_SPIN = 2,  ///< real-time threads, futex spin lock of 500 spins
};

/// The creation record of a pool.
typedef struct DsuThreadPoolParams {
    int32_t mode;              ///< DSU_POOL_MODE_*
    int32_t nb_threads;        ///< workers; 0: synchronous pool
    const cpu_set_t *cpu_set;  ///< null: the default set
    struct bitmask *numa_mask; ///< null: the nodes of the CPU set
    uint32_t thread_flags;     ///< passed to the workers' attributes
    int8_t priority;           ///< real-time priority (modes 1 and 2)
    char name[32];             ///< workers are named "%s-%d"
} DsuThreadPoolParams;

/* ---- Pools ---- */

/// @return a new pool, or null when out of memory. Above 28 threads:
/// "Warning, too many threads for thread pool: %d > %d" and 28 workers.
DsuThreadPool *dsu_thread_pool_new(const DsuThreadPoolParams *params);
/// Waits for the pool's own list, stops and joins the workers, frees all.
void dsu_thread_pool_free(DsuThreadPool *p);
/// Sets the active worker count (capped at 28), creating missing workers.
/// @return the workers created, or -1 for @p n < 1 or a synchronous pool.
int dsu_thread_pool_set_nb_threads(DsuThreadPool *p, int n);
/// Active workers, at least 1 (1 for null).
int dsu_thread_pool_get_nb_threads(DsuThreadPool *p);
/// Active workers under the pool lock; 0 for null or synchronous pools.
int dsu_thread_pool_get_active_threads(DsuThreadPool *p);
/// 1 for null or a pool without threads.
int dsu_thread_pool_is_sync(DsuThreadPool *p);
/// Serves only the run queues at or above ((priority >> 10) + 1) & 3.
void dsu_thread_pool_set_priority_level(DsuThreadPool *p, int priority);
/// Replaces the pool's CPU set (null: the default set) and applies it to
/// every worker at once.
void dsu_thread_pool_set_affinity(DsuThreadPool *p, const cpu_set_t *set);
/// A copy of the pool's set or of the default (tvk_free); null with a
/// message for a synchronous pool.
cpu_set_t *dsu_thread_pool_get_affinity(DsuThreadPool *p);
const char *dsu_thread_pool_get_name(DsuThreadPool *p);
/// Copies mode, count, CPU set, NUMA mask, flags and priority; the name is
/// empty. The set and mask point into the pool.
void dsu_thread_pool_get_params(DsuThreadPool *p, DsuThreadPoolParams *params);
/// The same as thread attributes (real-time flag = mode not 0).
struct DsuThreadAttr;
void dsu_thread_pool_get_thread_attr(DsuThreadPool *p, struct DsuThreadAttr *attr);
/// dsu_job_list_add1() on the pool's own list; with a null pool @p fn runs
/// at once with (job, opaque, 0).
void dsu_thread_pool_add1(DsuThreadPool *p, DsuJob *job, DsuJobFn *fn, void *opaque, int priority);
/// Runs @p fn(@p opaque) as one job on the pool and waits for it.
/// @return its result.
int dsu_thread_pool_call(DsuThreadPool *p, int (*fn)(void *opaque), void *opaque);
/// Runs @p fn for instances 0 to @p count − 1 spread over the pool, and
/// waits for all of them.
void dsu_parallel_for(DsuThreadPool *p, int count, DsuJobFn *fn, void *opaque);

/* ---- Jobs and lists ---- */

/// An empty list on @p p (null or no threads: synchronous).
void dsu_job_list_init(DsuJobList *l, DsuThreadPool *p, uint32_t flags);
/// A caller-owned persistent job (flags = priority | PERSISTENT).
void dsu_job_init(DsuJob *job, DsuJobFn *fn, void *opaque, int priority);
/// The same fields without the persistent bit; appends the job to
/// @p caller_list for dsu_job_list_add_list().
void dsu_job_init_list(DsuJob *job, DsuJobFn *fn, void *opaque, int priority,
                       ListHead *caller_list);
/// Adds @p job (not queued, asserted; keeps its flags), or with null a
/// library record (priority | FREE) freed after it ran. Priorities 2048 to
/// 3071 (level 2) are refused by assertion.
void dsu_job_list_add1(DsuJobList *l, DsuJob *job, DsuJobFn *fn, void *opaque, int priority);
/// Adds @p n caller jobs of an array under one pool lock.
void dsu_job_list_add_n(DsuJobList *l, DsuJob *jobs, int n);
/// Adds @p n caller jobs @p stride bytes apart from @p first.
void dsu_job_list_add_n_offset(DsuJobList *l, DsuJob *first, size_t stride, int n);
/// Adds one multi-job of @p count instances (asserted > 0, at most 32768).
void dsu_job_list_add_multi(DsuJobList *l, int count, DsuJobFn *fn, void *opaque, int priority);
/// Adds every job of @p caller_list (linked by list_link) and empties it.
void dsu_job_list_add_list(DsuJobList *l, ListHead *caller_list);
/// Waits until at most @p n jobs are running or held.
void dsu_job_list_wait(DsuJobList *l, int n);
/// dsu_job_list_wait() with 0.
void dsu_job_list_wait_all(DsuJobList *l);
/// Waits until persistent @p job has run.
void dsu_job_wait(DsuJobList *l, DsuJob *job);
/// Starts a DSU_JOB_FLAG_MANUAL list and waits until it is done.
void dsu_job_list_launch_manual(DsuJobList *l);
/// Asks that the job being run by the calling worker be queued again as
/// soon as it returns. @return that job, or null outside a worker. A
/// multi-job or a second request: "Can't retry multi or locked job", abort.
DsuJob *dsu_job_retry(void);

#ifdef __cplusplus
}
#endif
