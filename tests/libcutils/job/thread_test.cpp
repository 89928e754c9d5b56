#include "libcutils/thread.h"

#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libcutils/stack.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <errno.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <string.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

std::string
comm_of(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

// The names of every thread of the process, from /proc/self/task/*/comm.
std::set<std::string>
all_comms()
{
    std::set<std::string> r;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        r.insert(comm_of(atoi(e->d_name)));
    }
    closedir(d);
    return r;
}

int
records_in_use()
{
    int n = 0;
    dsu_thread_foreach(
            [](DsuThread *, DsuThreadAttr *, void *o) {
                (*(int *)o)++;
                return 0;
            },
            &n);
    return n;
}

// A start function that reports what the thread sees of itself and waits
// until released.
struct Probe {
    std::atomic<int> ready{0}, release{0};
    std::string name;
    pid_t tid = 0;
    cpu_set_t affinity;
    int policy = -1, priority = -1;
    bool has_stack = false;
    int index = -1;

    static void *run(void *opaque)
    {
        Probe *p = static_cast<Probe *>(opaque);
        p->tid = (pid_t)syscall(SYS_gettid);
        p->index = dsu_thread_index();
        p->name = dsu_thread_name_by_index(p->index);
        sched_getaffinity(0, sizeof(p->affinity), &p->affinity);
        p->policy = sched_getscheduler(0);
        struct sched_param sp;
        sched_getparam(0, &sp);
        p->priority = sp.sched_priority;
        p->has_stack = dsu_stack_state() != nullptr;
        // Scratch memory works on every registered thread.
        void *b = dsu_stack_malloc(1000);
        memset(b, 1, 1000);
        dsu_stack_free(b);
        p->ready = 1;
        while (!p->release)
            usleep(200);
        return p;
    }
    void wait_ready()
    {
        while (!ready)
            usleep(200);
    }
};

TEST(Threads, DefaultNameStackAndJoin)
{
    Probe p;
    DsuThread *t = nullptr;
    int before = records_in_use();
    ASSERT_EQ(dsu_thread_start(&t, Probe::run, &p), 0);
    ASSERT_NE(t, nullptr);
    p.wait_ready();
    EXPECT_EQ(p.index, t->index);
    EXPECT_EQ(p.name, "T" + std::to_string(t->index));
    EXPECT_TRUE(p.has_stack);
    EXPECT_EQ(records_in_use(), before + 1);
    // With no CPU set of its own, the thread runs on the default set.
    cpu_set_t *def = dsu_get_default_affinity();
    ASSERT_NE(def, nullptr);
    EXPECT_TRUE(CPU_EQUAL(def, &p.affinity));
    tvk_free(def);
    p.release = 1;
    void *res = nullptr;
    EXPECT_EQ(dsu_thread_join(t, &res), 0);
    EXPECT_EQ(res, &p);
    EXPECT_EQ(records_in_use(), before);
    EXPECT_STREQ(dsu_thread_name_by_index(p.index), "?");
    EXPECT_STREQ(dsu_thread_name_by_index(-1), "?");
    EXPECT_STREQ(dsu_thread_name_by_index(DSU_THREAD_MAX), "?");
    EXPECT_STREQ(dsu_thread_name_by_index(0), "main");
}

TEST(Threads, SystemNameAndAffinityFromAttributes)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = -1;
    for (int i = CPU_SETSIZE - 1; i >= 0 && cpu < 0; i--)
        if (CPU_ISSET(i, &allowed))
            cpu = i;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    CPU_SET(CPU_SETSIZE - 1, &one); // outside the allowed set: dropped

    DsuThreadAttr attr{};
    attr.cpu_set = &one;
    attr.flags = DSU_THREAD_SET_SYSNAME;
    strcpy(attr.name, "worker");
    Probe p;
    DsuThread *t = nullptr;
    ASSERT_EQ(dsu_thread_create(&t, Probe::run, &p, &attr), 0);
    p.wait_ready();
    EXPECT_EQ(p.name, "worker");
    // "%s:%s" of program and thread name, cut to 15 characters.
    EXPECT_EQ(comm_of(p.tid), "norvex_test:wor");
    EXPECT_TRUE(all_comms().count("norvex_test:wor"));
    cpu_set_t expect;
    CPU_ZERO(&expect);
    CPU_SET(cpu, &expect);
    EXPECT_TRUE(CPU_EQUAL(&expect, &p.affinity));
    cpu_set_t *copy = dsu_thread_get_affinity(t);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(CPU_EQUAL(&expect, copy));
    tvk_free(copy);
    p.release = 1;
    EXPECT_EQ(dsu_thread_join(t, nullptr), 0);
}

TEST(Threads, RealtimeSchedulingMatchesTheRegistry)
{
    // Tests run with real-time scheduling switched off (the test main):
    // this one switches it on for its thread and back off.
    dsu_set_realtime(1);
    DsuThreadAttr attr{};
    attr.realtime = 1;
    attr.rt_priority = 5;
    Probe p;
    DsuThread *t = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(dsu_thread_create(&t, Probe::run, &p, &attr), 0);
    p.wait_ready();
    std::string err = testing::internal::GetCapturedStderr();
    p.release = 1;
    dsu_thread_join(t, nullptr);
    dsu_set_realtime(0);
    if (p.policy != SCHED_FIFO) {
        EXPECT_NE(err.find("Warning, can't set real time scheduling: "), std::string::npos) << err;
        EXPECT_NE(err.find(".\nPlease check process privileges.\n"), std::string::npos) << err;
        GTEST_SKIP() << "SCHED_FIFO refused here (no privilege): " << err;
    }
    EXPECT_EQ(p.priority, 5 + DSU_THREAD_RT_BASE);
    EXPECT_EQ(err, "");
}

TEST(Threads, RealtimeSwitchOffOnlyMarksTheRecord)
{
    dsu_set_realtime(0);
    std::thread th([] {
        dsu_thread_register(nullptr);
        dsu_thread_set_rt_priority(7);
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        EXPECT_EQ(dsu_thread_self()->attr.realtime, 1);
        EXPECT_EQ(dsu_thread_self()->attr.rt_priority, 7);
        dsu_thread_set_idle();
        EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);
        dsu_thread_set_normal();
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        dsu_thread_end_self();
    });
    th.join();
}

TEST(Threads, RegisterAndEndSelf)
{
    int before = records_in_use();
    std::thread th([&] {
        DsuThreadAttr attr{};
        strcpy(attr.name, "ext");
        EXPECT_EQ(dsu_thread_register(&attr), 0);
        int idx = dsu_thread_index();
        EXPECT_GT(idx, 0);
        EXPECT_STREQ(dsu_thread_name_by_index(idx), "ext");
        EXPECT_NE(dsu_stack_state(), nullptr);
        EXPECT_EQ(records_in_use(), before + 1);
        dsu_thread_set_name("ext-%d", 42);
        EXPECT_STREQ(dsu_thread_self()->attr.name, "ext-42");
        dsu_thread_end_self();
        EXPECT_EQ(dsu_thread_self(), nullptr);
        EXPECT_EQ(dsu_thread_index(), 0);
        EXPECT_STREQ(dsu_thread_name_by_index(idx), "?");
    });
    th.join();
    EXPECT_EQ(records_in_use(), before);
}

TEST(Threads, DetachedThreadReleasesItsRecord)
{
    int before = records_in_use();
    std::atomic<int> done{0};
    ASSERT_EQ(dsu_thread_create(
                      nullptr,
                      [](void *o) -> void * {
                          ((std::atomic<int> *)o)->store(1);
                          return nullptr;
                      },
                      &done, nullptr),
              0);
    for (int i = 0; i < 2000 && records_in_use() != before; i++)
        usleep(1000);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(records_in_use(), before);
}

TEST(Threads, StartedWaitAndRunningFlag)
{
    std::vector<Probe> probes(6);
    std::vector<DsuThread *> t(probes.size());
    for (size_t i = 0; i < probes.size(); i++)
        ASSERT_EQ(dsu_thread_start(&t[i], Probe::run, &probes[i]), 0);
    dsu_threads_started_wait();
    EXPECT_EQ(dsu_is_running(), 1);
    // Every thread is through its set-up: handle and stack in place.
    for (auto *x : t)
        EXPECT_NE(x->handle, (pthread_t)0);
    for (auto &p : probes)
        p.wait_ready();
    for (auto &p : probes)
        EXPECT_TRUE(p.has_stack);
    // A thread created later still passes; the wait returns at once.
    Probe late;
    DsuThread *lt;
    ASSERT_EQ(dsu_thread_start(&lt, Probe::run, &late), 0);
    late.wait_ready();
    dsu_threads_started_wait();
    late.release = 1;
    dsu_thread_join(lt, nullptr);
    for (size_t i = 0; i < probes.size(); i++) {
        probes[i].release = 1;
        dsu_thread_join(t[i], nullptr);
    }
}

TEST(Threads, CreationFailureFreesTheRecordAndTheBarrier)
{
    // A default stack larger than the address space makes pthread_create fail.
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, (size_t)1 << 50), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    int before = records_in_use();
    DsuThread *t = nullptr;
    Probe p;
    int rc_joinable = dsu_thread_start(&t, Probe::run, &p);
    int rc_detached = dsu_thread_create(nullptr, Probe::run, &p, nullptr);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    if (rc_joinable == 0 || rc_detached == 0) {
        p.release = 1;
        if (rc_joinable == 0)
            dsu_thread_join(t, nullptr);
        GTEST_SKIP() << "the system created a thread with a 1 PB stack";
    }
    EXPECT_EQ(rc_joinable, -1);
    EXPECT_EQ(rc_detached, -1);
    EXPECT_EQ(records_in_use(), before);
    // The barrier does not wait for the threads that never started.
    auto f = std::async(std::launch::async, [] { dsu_threads_started_wait(); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Threads, OnceRunsTheFunctionOnce)
{
    for (int round = 0; round < 20; round++) {
        uint32_t state = 0;
        std::atomic<int> runs{0};
        std::atomic<int> finished_seen{0};
        std::vector<std::thread> th;
        for (int i = 0; i < 4; i++)
            th.emplace_back([&] {
                dsu_once(
                        &state,
                        [](void *o, void *arg) {
                            usleep(2000);
                            ((std::atomic<int> *)o)->fetch_add(1);
                            EXPECT_EQ(arg, (void *)0x1234);
                        },
                        &runs, (void *)0x1234);
                // Nobody returns before the function has finished.
                if (runs.load() == 1)
                    finished_seen++;
            });
        for (auto &x : th)
            x.join();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(finished_seen, 4);
        EXPECT_EQ(state, 2u);
    }
}

TEST(Threads, ForeachStopsOnNegative)
{
    Probe p[3];
    DsuThread *t[3];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(dsu_thread_start(&t[i], Probe::run, &p[i]), 0);
    int visited = 0;
    dsu_thread_foreach(
            [](DsuThread *, DsuThreadAttr *, void *o) { return ++*(int *)o == 2 ? -1 : 0; },
            &visited);
    EXPECT_EQ(visited, 2);
    for (int i = 0; i < 3; i++) {
        p[i].release = 1;
        dsu_thread_join(t[i], nullptr);
    }
}

TEST(Threads, CpuTime)
{
    std::atomic<int> go{0}, burnt{0};
    struct Arg {
        std::atomic<int> *go, *burnt;
    } arg{&go, &burnt};
    DsuThread *t;
    ASSERT_EQ(dsu_thread_start(
                      &t,
                      [](void *o) -> void * {
                          Arg *a = (Arg *)o;
                          int64_t s = tvk_get_thread_cpu_us();
                          volatile uint64_t x = 0;
                          while (tvk_get_thread_cpu_us() - s < 30000)
                              x = x + 1;
                          a->burnt->store(1);
                          while (!a->go->load())
                              usleep(200);
                          return nullptr;
                      },
                      &arg),
              0);
    while (!burnt)
        usleep(200);
    int64_t us = dsu_thread_cpu_time(t, 1);
    EXPECT_GE(us, 25000);
    EXPECT_LT(dsu_thread_cpu_time(t, 0), 20000);
    EXPECT_GE(dsu_get_thread_cpu_us(t->handle), 25000);
    go = 1;
    dsu_thread_join(t, nullptr);
}

TEST(Threads, DefaultAffinityIsReappliedToRunningThreads)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "needs two usable CPUs";
    int first = -1;
    for (int i = 0; i < CPU_SETSIZE && first < 0; i++)
        if (CPU_ISSET(i, &allowed))
            first = i;
    cpu_set_t *saved = dsu_get_default_affinity();
    std::atomic<int> check{0}, done{0};
    cpu_set_t seen;
    std::thread th([&] {
        dsu_thread_register(nullptr);
        while (!check)
            usleep(200);
        sched_getaffinity(0, sizeof(seen), &seen);
        done = 1;
        dsu_thread_end_self();
    });
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    CPU_SET(CPU_SETSIZE - 1, &one);
    // Give the thread time to register before the default changes.
    while (records_in_use() < 2)
        usleep(200);
    dsu_set_default_affinity(&one, 1);
    cpu_set_t *now = dsu_get_default_affinity();
    cpu_set_t expect;
    CPU_ZERO(&expect);
    CPU_SET(first, &expect);
    EXPECT_TRUE(CPU_EQUAL(now, &expect));
    tvk_free(now);
    check = 1;
    th.join();
    EXPECT_TRUE(CPU_EQUAL(&seen, &expect));
    // The calling thread's own set, then back to the default.
    cpu_set_t mine;
    dsu_thread_set_affinity(&allowed);
    sched_getaffinity(0, sizeof(mine), &mine);
    EXPECT_TRUE(CPU_EQUAL(&mine, &allowed));
    dsu_thread_set_affinity(nullptr);
    sched_getaffinity(0, sizeof(mine), &mine);
    EXPECT_TRUE(CPU_EQUAL(&mine, &expect));
    dsu_set_default_affinity(saved, 0);
    tvk_free(saved);
    sched_getaffinity(0, sizeof(mine), &mine);
    EXPECT_TRUE(CPU_EQUAL(&mine, &allowed));
}

TEST(Threads, EndReportsThreadsStillRunning)
{
    std::atomic<int> release{0};
    std::atomic<pthread_t> raw{0};
    struct Arg {
        std::atomic<int> *release;
        std::atomic<pthread_t> *raw;
    } arg{&release, &raw};
    DsuThread *t;
    ASSERT_EQ(dsu_thread_start(
                      &t,
                      [](void *o) -> void * {
                          Arg *a = (Arg *)o;
                          a->raw->store(pthread_self());
                          while (!a->release->load())
                              usleep(200);
                          return nullptr;
                      },
                      &arg),
              0);
    int idx = t->index;
    dsu_threads_started_wait();
    while (!raw.load())
        usleep(200);
    // A detached thread that ends within the grace period is waited for.
    dsu_thread_create(
            nullptr,
            [](void *) -> void * {
                usleep(30000);
                return nullptr;
            },
            nullptr, nullptr);
    testing::internal::CaptureStderr();
    dsu_end();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Thread " + std::to_string(idx) + " not stopped\n");
    EXPECT_EQ(dsu_stack_state(), nullptr);
    release = 1;
    pthread_join(raw.load(), nullptr);
    dsu_init("norvex_test", 0);
    EXPECT_STREQ(dsu_thread_name_by_index(0), "main");
    EXPECT_EQ(records_in_use(), 1);
    EXPECT_NE(dsu_stack_state(), nullptr);
}

TEST(Threads, MonotonicConditionAndAdaptiveMutex)
{
    pthread_mutex_t m;
    pthread_cond_t c;
    dsu_mutex_init_adaptive(&m);
    dsu_cond_init_monotonic(&c);
    pthread_mutex_lock(&m);
    int64_t t0 = tvk_get_time_ms();
    EXPECT_EQ(dsu_cond_timedwait_ms(&c, &m, t0 + 30), ETIMEDOUT);
    int64_t waited = tvk_get_time_ms() - t0;
    EXPECT_GE(waited, 29);
    EXPECT_LT(waited, 2000);
    EXPECT_EQ(dsu_cond_timedwait_ms(&c, &m, t0 - 1000), ETIMEDOUT);
    pthread_mutex_unlock(&m);
    pthread_cond_destroy(&c);
    pthread_mutex_destroy(&m);
}

class ThreadsDeath : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(ThreadsDeath, RegistryFullAborts)
{
    EXPECT_DEATH(
            {
                for (int i = 0; i < DSU_THREAD_MAX; i++)
                    dsu_thread_create(
                            nullptr,
                            [](void *) -> void * {
                                pause();
                                return nullptr;
                            },
                            nullptr, nullptr);
            },
            "Not enough threads available");
}

TEST_F(ThreadsDeath, WatchdogNotKickedAborts)
{
    static DsuWatchdog w;
    EXPECT_DEATH(
            {
                dsu_watchdog_add(&w, "wd%d", 0);
                dsu_watchdog_start(1);
                for (;;)
                    pause();
            },
            "\\[[0-9]+\\] Watchdog wd0 triggered");
}

TEST(Threads, WatchdogKickedOrUnarmed)
{
    static DsuWatchdog w;
    // Period 0: no alarm is armed.
    dsu_watchdog_start(0);
    EXPECT_EQ(alarm(0), 0u);
    dsu_watchdog_add(&w, "main");
    dsu_watchdog_start(1);
    int64_t end = tvk_get_time_ms() + 1300;
    while (tvk_get_time_ms() < end) {
        __atomic_store_n(&w.kicked, 1, __ATOMIC_RELEASE);
        usleep(100000);
    }
    dsu_watchdog_stop();
    EXPECT_EQ(alarm(0), 0u);
}

} // namespace
