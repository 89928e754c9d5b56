#include "alloc/alloc_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cpu.h"
#include "libcutils/cutils.h"
#include "libcutils/stack.h"
#include "libcutils/thread.h"

#include <errno.h>
#include <linux/futex.h>
#include <numa.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static DsuThread threads[DSU_THREAD_MAX];
static pthread_mutex_t reg_lock = PTHREAD_MUTEX_INITIALIZER;
static int highest_index = -1;
static cpu_set_t default_set;
static bool have_default_set;
static char *process_name;
static int32_t realtime_switch = 1;
static int32_t threads_in_setup;
static int32_t threads_running;

static thread_local DsuThread *self_record;
static thread_local int self_index;

DsuThread *
dsu_thread_self(void)
{
    return self_record;
}

int
dsu_thread_index(void)
{
    return self_index;
}

/* ---- Records ---- */

// Under the registry lock.
static DsuThread *
record_take(void)
{
    for (int i = 0; i < DSU_THREAD_MAX; i++) {
        DsuThread *t = &threads[i];
        if (!t->in_use) {
            t->in_use = 1;
            t->handle = 0;
            if (i > highest_index)
                highest_index = i;
            return t;
        }
    }
    fputs("Not enough threads available\n", stderr);
    abort();
}

// Under the registry lock.
static void
record_fill(DsuThread *t, const DsuThreadAttr *attr)
{
    if (attr) {
        t->attr = *attr;
        t->attr.cpu_set = nullptr;
        t->attr.numa_mask = nullptr;
        t->attr.name[DSU_THREAD_NAME_SIZE - 1] = '\0';
        if (attr->cpu_set) {
            cpu_set_t *set = tvk_new<cpu_set_t>();
            if (set) {
                CPU_AND(set, attr->cpu_set, dsu_cpu_allowed_set());
                t->attr.cpu_set = set;
            }
        }
        if (attr->numa_mask) {
            struct bitmask *m = numa_allocate_nodemask();
            if (m) {
                copy_bitmask_to_bitmask(attr->numa_mask, m);
                t->attr.numa_mask = m;
            }
        }
    } else {
        memset(&t->attr, 0, sizeof(t->attr));
    }
    if (t->attr.name[0] == '\0')
        snprintf(t->attr.name, sizeof(t->attr.name), "T%d", t->index);
}

// Under the registry lock.
static void
record_release_locked(DsuThread *t)
{
    t->handle = 0;
    t->in_use = 0;
    if (t->index == highest_index) {
        while (highest_index >= 0 && !threads[highest_index].in_use)
            highest_index--;
    }
    tvk_free(t->attr.cpu_set);
    if (t->attr.numa_mask)
        numa_bitmask_free(t->attr.numa_mask);
    memset(&t->attr, 0, sizeof(t->attr));
    t->start = nullptr;
    t->opaque = nullptr;
}

static void
record_release(DsuThread *t)
{
    pthread_mutex_lock(&reg_lock);
    record_release_locked(t);
    pthread_mutex_unlock(&reg_lock);
}

/* ---- Thread set-up ---- */

static void
set_system_name(const DsuThread *t)
{
    char buf[16];
    // "%s:%s" cut to the 15 characters the kernel keeps.
    tvk_strcpy_bounded(buf, sizeof(buf), process_name ? process_name : "");
    tvk_strcat_bounded(buf, sizeof(buf), ":");
    tvk_strcat_bounded(buf, sizeof(buf), t->attr.name);
    pthread_setname_np(pthread_self(), buf);
}

// Under the registry lock.
static void
apply_affinity_locked(DsuThread *t, pthread_t th)
{
    const cpu_set_t *set = t && t->attr.cpu_set ? t->attr.cpu_set
                           : have_default_set   ? &default_set
                                                : nullptr;
    if (set && CPU_COUNT(set) > 0)
        pthread_setaffinity_np(th, sizeof(cpu_set_t), set);
}

static void
thread_setup(DsuThread *t)
{
    self_record = t;
    self_index = t->index;
    pthread_mutex_lock(&reg_lock);
    t->handle = pthread_self();
    // Readers of the CPU time (dsu_thread_foreach) hold the registry lock.
    t->cpu_time_start = tvk_get_thread_cpu_us();
    apply_affinity_locked(t, t->handle);
    pthread_mutex_unlock(&reg_lock);
    dsu_stack_init();
    if (t->attr.flags & DSU_THREAD_SET_SYSNAME)
        set_system_name(t);
}

static void
apply_realtime(int priority)
{
    struct sched_param sp;
    memset(&sp, 0, sizeof(sp));
    sp.sched_priority = priority + DSU_THREAD_RT_BASE;
    int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    if (rc != 0)
        fprintf(stderr,
                "Warning, can't set real time scheduling: %s.\nPlease check process "
                "privileges.\n",
                strerror(rc));
    tvk_alloc_set_realtime(1);
}

static void *
thread_main(void *arg)
{
    DsuThread *t = static_cast<DsuThread *>(arg);
    thread_setup(t);
    if (t->attr.realtime && __atomic_load_n(&realtime_switch, __ATOMIC_RELAXED))
        apply_realtime(t->attr.rt_priority);
    __atomic_sub_fetch(&threads_in_setup, 1, __ATOMIC_SEQ_CST);
    void *result = t->start(t->opaque);
    dsu_stack_terminate();
    self_record = nullptr;
    self_index = 0;
    if (t->attr.detached)
        record_release(t);
    return result;
}

/* ---- Registry ---- */

// Waits, at most @p timeout_ms, until no created thread is in its set-up.
int
dsu_threads_setup_wait(int timeout_ms)
{
    const int64_t end = tvk_get_time_ms() + timeout_ms;
    while (__atomic_load_n(&threads_in_setup, __ATOMIC_SEQ_CST) > 0) {
        if (tvk_get_time_ms() >= end)
            return -1;
        usleep(100);
    }
    return 0;
}

// exit() may come from any start-up error while worker threads are still in
// their set-up (NUMA policy, stack allocator). The process-wide destructors
// that exit() runs after this handler would pull that state from under them:
// wait for them first. A thread that calls exit() during its own set-up
// would wait for itself, hence the bound.
static void
setup_wait_at_exit(void)
{
    dsu_threads_setup_wait(2000);
}

void
dsu_init(const char *prog, int verbose)
{
    static bool exit_wait_installed;
    if (!exit_wait_installed) {
        exit_wait_installed = true;
        atexit(setup_wait_at_exit);
    }
    pthread_mutex_init(&reg_lock, nullptr);
    memset(threads, 0, sizeof(threads));
    for (int i = 0; i < DSU_THREAD_MAX; i++)
        threads[i].index = i;
    highest_index = -1;
    threads_in_setup = 0;
    threads_running = 0;

    dsu_numa_init(verbose);

    DsuThread *t = record_take();
    t->handle = pthread_self();
    t->cpu_time_start = tvk_get_thread_cpu_us();
    self_record = t;
    self_index = t->index;
    default_set = *dsu_cpu_allowed_set();
    have_default_set = true;
    dsu_stack_init();
    process_name = tvk_strdup(prog ? prog : "");
    dsu_thread_set_name("main");
}

void
dsu_end(void)
{
    pthread_mutex_lock(&reg_lock);
    for (int i = 1; i <= highest_index; i++) {
        DsuThread *t = &threads[i];
        if (!t->in_use)
            continue;
        if (t->attr.detached) {
            for (int k = 0; k < 500 && t->in_use; k++) {
                pthread_mutex_unlock(&reg_lock);
                usleep(1000);
                pthread_mutex_lock(&reg_lock);
            }
        }
        if (t->in_use)
            fprintf(stderr, "Thread %d not stopped\n", i);
    }
    record_release_locked(&threads[0]);
    pthread_mutex_unlock(&reg_lock);
    tvk_free(process_name);
    process_name = nullptr;
    pthread_mutex_destroy(&reg_lock);
    have_default_set = false;
    dsu_stack_terminate();
    self_record = nullptr;
    self_index = 0;
}

int
dsu_thread_create(DsuThread **out, DsuThreadFn *fn, void *opaque, const DsuThreadAttr *attr)
{
    pthread_mutex_lock(&reg_lock);
    DsuThread *t = record_take();
    record_fill(t, attr);
    if (!out)
        t->attr.detached = 1;
    t->start = fn;
    t->opaque = opaque;
    const bool detached = t->attr.detached;
    pthread_mutex_unlock(&reg_lock);

    __atomic_add_fetch(&threads_in_setup, 1, __ATOMIC_SEQ_CST);
    pthread_attr_t pa;
    pthread_attr_t *pap = nullptr;
    if (detached) {
        struct sched_param sp;
        memset(&sp, 0, sizeof(sp));
        pthread_attr_init(&pa);
        pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
        pthread_attr_setinheritsched(&pa, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&pa, SCHED_OTHER);
        pthread_attr_setschedparam(&pa, &sp);
        pap = &pa;
    }
    pthread_t th;
    int rc = pthread_create(&th, pap, thread_main, t);
    if (pap)
        pthread_attr_destroy(pap);
    if (rc != 0) {
        // Nothing will ever run the set-up: undo its count and free the record.
        __atomic_sub_fetch(&threads_in_setup, 1, __ATOMIC_SEQ_CST);
        record_release(t);
        return -1;
    }
    if (!detached) {
        // A joinable record lives until the join: its handle is known at once.
        pthread_mutex_lock(&reg_lock);
        t->handle = th;
        pthread_mutex_unlock(&reg_lock);
    }
    if (out)
        *out = t;
    return 0;
}

int
dsu_thread_start(DsuThread **out, DsuThreadFn *fn, void *opaque)
{
    return dsu_thread_create(out, fn, opaque, nullptr);
}

int
dsu_thread_join(DsuThread *t, void **result)
{
    if (t->attr.detached)
        return EINVAL; // its record goes away with the thread
    pthread_mutex_lock(&reg_lock);
    pthread_t th = t->handle;
    pthread_mutex_unlock(&reg_lock);
    int rc = pthread_join(th, result);
    record_release(t);
    return rc;
}

int
dsu_thread_register(const DsuThreadAttr *attr)
{
    pthread_mutex_lock(&reg_lock);
    DsuThread *t = record_take();
    record_fill(t, attr);
    pthread_mutex_unlock(&reg_lock);
    thread_setup(t);
    t->attr.detached = 1;
    return 0;
}

void
dsu_thread_end_self(void)
{
    DsuThread *t = self_record;
    dsu_stack_terminate();
    self_record = nullptr;
    self_index = 0;
    if (t && t->attr.detached)
        record_release(t);
}

void
dsu_thread_set_name(const char *fmt, ...)
{
    DsuThread *t = self_record;
    if (!t)
        return;
    va_list ap;
    va_start(ap, fmt);
    pthread_mutex_lock(&reg_lock);
    vsnprintf(t->attr.name, sizeof(t->attr.name), fmt, ap);
    pthread_mutex_unlock(&reg_lock);
    va_end(ap);
    if (t->attr.flags & DSU_THREAD_SET_SYSNAME)
        set_system_name(t);
}

const char *
dsu_thread_name_by_index(int index)
{
    if (index < 0 || index >= DSU_THREAD_MAX || !threads[index].in_use)
        return "?";
    return threads[index].attr.name;
}

void
dsu_thread_foreach(DsuThreadForeachFn *fn, void *opaque)
{
    pthread_mutex_lock(&reg_lock);
    for (int i = 0; i <= highest_index; i++) {
        DsuThread *t = &threads[i];
        if (t->in_use && fn(t, &t->attr, opaque) < 0)
            break;
    }
    pthread_mutex_unlock(&reg_lock);
}

int64_t
dsu_get_thread_cpu_us(pthread_t th)
{
    clockid_t cid;
    struct timespec ts;
    if (pthread_getcpuclockid(th, &cid) != 0 || clock_gettime(cid, &ts) != 0)
        return 0;
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t
dsu_thread_cpu_time(DsuThread *t, int reset)
{
    int64_t now = dsu_get_thread_cpu_us(t->handle);
    int64_t d = now - t->cpu_time_start;
    if (reset)
        t->cpu_time_start = now;
    return d;
}

/* ---- Scheduling ---- */

void
dsu_set_realtime(int flag)
{
    __atomic_store_n(&realtime_switch, flag ? 1 : 0, __ATOMIC_RELAXED);
}

void
dsu_thread_set_rt_priority(int priority)
{
    DsuThread *t = self_record;
    if (t) {
        t->attr.realtime = 1;
        t->attr.rt_priority = (int8_t)priority;
    }
    if (__atomic_load_n(&realtime_switch, __ATOMIC_RELAXED))
        apply_realtime(priority);
}

void
dsu_thread_set_rt(void)
{
    dsu_thread_set_rt_priority(0);
}

static void
set_policy(int policy)
{
    struct sched_param sp;
    memset(&sp, 0, sizeof(sp));
    pthread_setschedparam(pthread_self(), policy, &sp);
    if (self_record)
        self_record->attr.realtime = 0;
    tvk_alloc_set_realtime(0);
}

void
dsu_thread_set_idle(void)
{
    set_policy(SCHED_IDLE);
}

void
dsu_thread_set_normal(void)
{
    set_policy(SCHED_OTHER);
}

/* ---- Affinity ---- */

static cpu_set_t *
set_copy(const cpu_set_t *set)
{
    if (!set)
        return nullptr;
    cpu_set_t *c = tvk_new<cpu_set_t>();
    if (c)
        *c = *set;
    return c;
}

cpu_set_t *
dsu_get_default_affinity(void)
{
    pthread_mutex_lock(&reg_lock);
    cpu_set_t *c = set_copy(have_default_set ? &default_set : nullptr);
    pthread_mutex_unlock(&reg_lock);
    return c;
}

cpu_set_t *
dsu_thread_get_affinity(DsuThread *t)
{
    pthread_mutex_lock(&reg_lock);
    if (!t)
        t = self_record;
    const cpu_set_t *src = t && t->attr.cpu_set ? t->attr.cpu_set
                           : have_default_set   ? &default_set
                                                : nullptr;
    cpu_set_t *c = set_copy(src);
    pthread_mutex_unlock(&reg_lock);
    return c;
}

bool
dsu_thread_affinity_read(cpu_set_t *out)
{
    pthread_mutex_lock(&reg_lock);
    const DsuThread *t = self_record;
    const cpu_set_t *src = t && t->attr.cpu_set ? t->attr.cpu_set
                           : have_default_set   ? &default_set
                                                : nullptr;
    if (src)
        *out = *src;
    pthread_mutex_unlock(&reg_lock);
    return src != nullptr;
}

void
dsu_set_default_affinity(const cpu_set_t *set, int mask_allowed)
{
    pthread_mutex_lock(&reg_lock);
    default_set = *set;
    if (mask_allowed)
        CPU_AND(&default_set, &default_set, dsu_cpu_allowed_set());
    have_default_set = true;
    for (int i = 0; i <= highest_index; i++) {
        DsuThread *t = &threads[i];
        if (t->in_use && t->handle)
            apply_affinity_locked(t, t->handle);
    }
    pthread_mutex_unlock(&reg_lock);
}

void
dsu_thread_set_affinity(const cpu_set_t *set)
{
    pthread_mutex_lock(&reg_lock);
    DsuThread *t = self_record;
    if (t) {
        tvk_free(t->attr.cpu_set);
        t->attr.cpu_set = set_copy(set);
        apply_affinity_locked(t, pthread_self());
    } else if (set && CPU_COUNT(set) > 0) {
        pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), set);
    }
    pthread_mutex_unlock(&reg_lock);
}

void
dsu_thread_set_affinity_of(DsuThread *t, const cpu_set_t *set)
{
    pthread_mutex_lock(&reg_lock);
    if (t->in_use) {
        tvk_free(t->attr.cpu_set);
        t->attr.cpu_set = set_copy(set);
        if (t->handle)
            apply_affinity_locked(t, t->handle);
    }
    pthread_mutex_unlock(&reg_lock);
}

/* ---- Start barrier ---- */

void
dsu_threads_started_wait(void)
{
    while (__atomic_load_n(&threads_in_setup, __ATOMIC_SEQ_CST) > 0)
        usleep(100);
    __atomic_store_n(&threads_running, 1, __ATOMIC_SEQ_CST);
}

int
dsu_is_running(void)
{
    return __atomic_load_n(&threads_running, __ATOMIC_SEQ_CST);
}

/* ---- Synchronisation helpers ---- */

static long
futex_op(uint32_t *word, int op, uint32_t val)
{
    return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, val, nullptr, nullptr, 0);
}

void
dsu_once(uint32_t *state, void (*fn)(void *opaque, void *arg), void *opaque, void *arg)
{
    for (;;) {
        uint32_t v = __atomic_load_n(state, __ATOMIC_ACQUIRE);
        if (v == 2)
            return;
        if (v == 0) {
            uint32_t expected = 0;
            if (__atomic_compare_exchange_n(state, &expected, 1, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
                fn(opaque, arg);
                __atomic_store_n(state, 2, __ATOMIC_RELEASE);
                futex_op(state, FUTEX_WAKE, INT32_MAX);
                return;
            }
            continue;
        }
        futex_op(state, FUTEX_WAIT, 1);
    }
}

void
dsu_mutex_init_adaptive(pthread_mutex_t *m)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    int rc = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    if (rc != 0) {
        fprintf(stderr, "Adaptive mutex not allowed: %s\n", strerror(rc));
        pthread_mutex_init(m, nullptr);
    } else {
        pthread_mutex_init(m, &a);
    }
    pthread_mutexattr_destroy(&a);
}

void
dsu_cond_init_monotonic(pthread_cond_t *c)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
}

int
dsu_cond_timedwait_ms(pthread_cond_t *c, pthread_mutex_t *m, int64_t deadline_ms)
{
    struct timespec ts;
    ts.tv_sec = deadline_ms / 1000;
    ts.tv_nsec = (deadline_ms % 1000) * 1000000;
    return pthread_cond_timedwait(c, m, &ts);
}

/* ---- Watchdog ---- */

static DsuWatchdog *watchdog_list;
static int watchdog_period;
static int64_t watchdog_start_us;

void
dsu_watchdog_add(DsuWatchdog *w, const char *fmt, ...)
{
    w->kicked = 0;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(w->name, sizeof(w->name), fmt, ap);
    va_end(ap);
    // Adding a listed watchdog again would close the list into a loop.
    for (DsuWatchdog *x = __atomic_load_n(&watchdog_list, __ATOMIC_ACQUIRE); x; x = x->next)
        if (x == w)
            return;
    w->next = __atomic_load_n(&watchdog_list, __ATOMIC_ACQUIRE);
    __atomic_store_n(&watchdog_list, w, __ATOMIC_RELEASE);
}

// Signal context: only write(2) and plain formatting.
static void
watchdog_write_line(int64_t us, const char *name)
{
    char buf[96];
    size_t n = 0;
    buf[n++] = '[';
    char digits[24];
    int k = 0;
    uint64_t v = us < 0 ? 0 : (uint64_t)us;
    do {
        digits[k++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (k)
        buf[n++] = digits[--k];
    const char *mid = "] Watchdog ";
    while (*mid)
        buf[n++] = *mid++;
    for (int i = 0; i < 16 && name[i]; i++)
        buf[n++] = name[i];
    const char *tail = " triggered\n";
    while (*tail)
        buf[n++] = *tail++;
    ssize_t r = write(2, buf, n);
    (void)r;
}

static void
watchdog_alarm(int)
{
    int triggered = 0;
    int64_t now = tvk_get_time_us();
    for (DsuWatchdog *w = __atomic_load_n(&watchdog_list, __ATOMIC_ACQUIRE); w; w = w->next) {
        if (__atomic_exchange_n(&w->kicked, 0, __ATOMIC_ACQ_REL) == 0) {
            watchdog_write_line(now - watchdog_start_us, w->name);
            triggered = 1;
        }
    }
    if (triggered)
        abort();
    alarm((unsigned)watchdog_period);
}

void
dsu_watchdog_start(int period_s)
{
    if (period_s < 1)
        return;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = watchdog_alarm;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    watchdog_period = period_s;
    watchdog_start_us = tvk_get_time_us();
    alarm((unsigned)period_s);
}

void
dsu_watchdog_stop(void)
{
    alarm(0);
    signal(SIGALRM, SIG_DFL);
}
