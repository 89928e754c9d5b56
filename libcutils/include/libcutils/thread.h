/// The thread registry and the runtime library's synchronisation helpers.
///
/// Every thread that uses the runtime library is registered: it gets a
/// record with its name, CPU set, NUMA node set and real-time wish, its heap
/// binding and its stack allocator. The registry holds 128 records; record 0
/// is the main thread's. Real-time threads run SCHED_FIFO at their priority
/// + 50.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <stdint.h>

struct bitmask;

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DSU_THREAD_MAX = 128,             ///< records in the registry
    DSU_THREAD_NAME_SIZE = 32,        ///< bytes of a record name, terminator included
    DSU_THREAD_RT_BASE = 50,          ///< added to real-time priorities
    DSU_THREAD_SET_SYSNAME = 1 << 23, ///< flag: set the system thread name too
};

/// Describes a thread to the library. Filled by the caller; the library
/// copies it, including the CPU set and the node mask.
typedef struct DsuThreadAttr {
    uint8_t detached;                ///< the record is released when the thread ends (no join)
    cpu_set_t *cpu_set;              ///< CPUs to run on; null for the default set
    struct bitmask *numa_mask;       ///< memory nodes; null for the nodes of the CPU set
    uint8_t realtime;                ///< run SCHED_FIFO
    int8_t rt_priority;              ///< real-time priority, before the + 50
    uint32_t flags;                  ///< DSU_THREAD_SET_SYSNAME, pool flags
    char name[DSU_THREAD_NAME_SIZE]; ///< empty: "T%d" with the record index
} DsuThreadAttr;

typedef void *DsuThreadFn(void *opaque);

/// One registry record. Read by its own thread without the lock; other
/// threads hold the registry lock (dsu_thread_foreach).
typedef struct DsuThread {
    pthread_t handle; ///< 0 when not running
    int32_t in_use;
    int32_t index;          ///< 0 to 127, fixed per record
    int64_t cpu_time_start; ///< microseconds of the thread's own CPU clock
    DsuThreadAttr attr;     ///< private copies of the set and the mask
    DsuThreadFn *start;     ///< start function
    void *opaque;           ///< its argument
} DsuThread;

/// Clears the registry, runs the CPU and NUMA discovery, registers the
/// calling thread as "main" in record 0 with the allowed CPU set as default,
/// and creates its stack allocator. Called once by tvk_alloc_option_parse().
/// @param[in] prog program name (copied), used in system thread names
void dsu_init(const char *prog, int verbose);
/// Waits briefly for detached threads, reports "Thread %d not stopped" for
/// records still in use, releases the main thread's record and stack
/// allocator. Called by tvk_alloc_end().
void dsu_end(void);

/// Starts a thread in a new record (abort with "Not enough threads
/// available" when none is free). Without @p out the thread is detached.
/// @param[out] out the record, or null
/// @param[in] attr description, or null for a default one (name "T%d")
/// @return 0, or -1 when the thread cannot be created (the record is freed).
int dsu_thread_create(DsuThread **out, DsuThreadFn *fn, void *opaque, const DsuThreadAttr *attr);
/// dsu_thread_create() without attributes.
int dsu_thread_start(DsuThread **out, DsuThreadFn *fn, void *opaque);
/// Joins a joinable thread and releases its record. @return 0 or an errno value.
int dsu_thread_join(DsuThread *t, void **result);

/// Registers the calling thread, which the library did not create: takes a
/// record, copies @p attr (may be null), runs the thread set-up; the record
/// is released by dsu_thread_end_self(). @return 0.
int dsu_thread_register(const DsuThreadAttr *attr);
/// For the calling registered thread: ends its stack allocator and, when
/// detached, releases its record.
void dsu_thread_end_self(void);

/// The calling thread's record (null when unregistered) and index (0 when
/// unregistered).
DsuThread *dsu_thread_self(void);
int dsu_thread_index(void);

/// Formats the calling thread's record name (at most 31 characters); with
/// DSU_THREAD_SET_SYSNAME also the system name "%s:%s" (program, thread) cut
/// to 15 characters.
void dsu_thread_set_name(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// The name of record @p index, or "?" when it is not in use.
const char *dsu_thread_name_by_index(int index);

/// Called with each record in use; a negative result stops the walk.
typedef int DsuThreadForeachFn(DsuThread *t, DsuThreadAttr *attr, void *opaque);
/// Walks the records in use from 0 up, under the registry lock.
void dsu_thread_foreach(DsuThreadForeachFn *fn, void *opaque);

/// Microseconds of @p t's CPU time since its start value; @p reset moves the
/// start value to now.
int64_t dsu_thread_cpu_time(DsuThread *t, int reset);
/// CPU time of thread @p th in microseconds, 0 when it cannot be read.
int64_t dsu_get_thread_cpu_us(pthread_t th);

/// The real-time switch (1 at start); 0 makes later real-time requests only
/// mark the records (dry run).
void dsu_set_realtime(int flag);
/// Marks the calling thread real-time at @p priority and, with the switch
/// on, applies SCHED_FIFO at @p priority + 50 (a warning when refused).
void dsu_thread_set_rt_priority(int priority);
/// dsu_thread_set_rt_priority(0).
void dsu_thread_set_rt(void);
/// The calling thread goes to SCHED_IDLE; its heap leaves real-time mode.
void dsu_thread_set_idle(void);
/// The calling thread goes to SCHED_OTHER priority 0; its heap leaves
/// real-time mode.
void dsu_thread_set_normal(void);

/// A copy of the default CPU set (tvk_free), or null.
cpu_set_t *dsu_get_default_affinity(void);
/// A copy of @p t's set (null @p t: the caller's), else of the default set,
/// else null.
cpu_set_t *dsu_thread_get_affinity(DsuThread *t);
/// Replaces the default set with a copy of @p set (ANDed with the allowed
/// set when @p mask_allowed) and re-applies to every running registered
/// thread its own set or the new default.
void dsu_set_default_affinity(const cpu_set_t *set, int mask_allowed);
/// Replaces the calling thread's set with a copy of @p set (null: back to
/// the default) and applies it.
void dsu_thread_set_affinity(const cpu_set_t *set);

/// Replaces the set of record @p t (null: back to the default) with a copy
/// of @p set and applies it to its thread at once.
void dsu_thread_set_affinity_of(DsuThread *t, const cpu_set_t *set);

/// Waits (polling every 100 µs) until every created thread has passed its
/// set-up, then sets the running flag.
void dsu_threads_started_wait(void);
/// Waits (polling every 100 µs, at most @p timeout_ms) until no created
/// thread is in its set-up; 0, or -1 on time-out. Also runs at exit(), so
/// that no exit path ends the process under a thread that is starting.
int dsu_threads_setup_wait(int timeout_ms);
/// The running flag: 0 until dsu_threads_started_wait() returned.
int dsu_is_running(void);

/// Runs @p fn(@p opaque, @p arg) exactly once among all callers of @p state
/// (0 not run, 1 running, 2 done); every caller returns after it finished.
void dsu_once(uint32_t *state, void (*fn)(void *opaque, void *arg), void *opaque, void *arg);

/// An adaptive (spinning) mutex; a default one, with "Adaptive mutex not
/// allowed: %s" on standard error, when the kind is refused.
void dsu_mutex_init_adaptive(pthread_mutex_t *m);
/// A condition variable whose timed waits use the monotonic clock.
void dsu_cond_init_monotonic(pthread_cond_t *c);
/// Waits on @p c until the monotonic time @p deadline_ms (milliseconds, as
/// tvk_get_time_ms). @return 0, or ETIMEDOUT.
int dsu_cond_timedwait_ms(pthread_cond_t *c, pthread_mutex_t *m, int64_t deadline_ms);

/// A watchdog, owned by the caller; its owner sets @p kicked to 1 to show it
/// is alive.
typedef struct DsuWatchdog {
    struct DsuWatchdog *next; ///< list link
    int32_t kicked;           ///< set by the owner, cleared by the alarm
    char name[16];
} DsuWatchdog;

/// Clears the kicked flag, formats the name and adds @p w to the list (once:
/// adding a listed watchdog again only renames it).
void dsu_watchdog_add(DsuWatchdog *w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Arms SIGALRM every @p period_s seconds (nothing below 1): a watchdog not
/// kicked since the last alarm prints "[%ld] Watchdog %s triggered" and the
/// process aborts.
void dsu_watchdog_start(int period_s);
/// Restores the default SIGALRM action.
void dsu_watchdog_stop(void);

#ifdef __cplusplus
}
#endif
