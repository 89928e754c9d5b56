// Task scheduler: tick arithmetic, re-scheduling, cancelling, stopping, and
// multi-producer posting against a main-thread runner.
#include "common/task_sched.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace
{

// Opaque data that counts how it was used.
struct Data {
    int id = 0;
    std::vector<int64_t> *ran = nullptr; // ticks at which the callback ran
    int *freed = nullptr;
};

void
record_cb(LteTask *task, int64_t tick)
{
    auto *d = static_cast<Data *>(lte_task_get_data(task));
    d->ran->push_back(tick);
}

void
count_free(void *opaque)
{
    auto *d = static_cast<Data *>(opaque);
    (*d->freed)++;
}

struct Sched {
    LteTaskScheduler s{};
    explicit Sched(int64_t start = 0)
    {
        EXPECT_EQ(lte_task_sched_init(&s, start), 0);
    }
    ~Sched()
    {
        lte_task_sched_end(&s);
    }
};

TEST(TaskSched, PostFromOtherThreadRunsAtNextRun)
{
    Sched sc(10);
    std::vector<int64_t> ran0, ran3;
    int freed0 = 0, freed3 = 0;
    Data d0{0, &ran0, &freed0}, d3{3, &ran3, &freed3};
    std::thread t([&] {
        EXPECT_EQ(lte_task_post(&sc.s, record_cb, count_free, &d0, 0), 1);
        EXPECT_EQ(lte_task_post(&sc.s, record_cb, count_free, &d3, 3), 1);
    });
    t.join();
    for (int64_t tick = 11; tick <= 15; tick++)
        lte_task_sched_run(&sc.s, tick);
    EXPECT_EQ(ran0, (std::vector<int64_t>{11}));
    EXPECT_EQ(ran3, (std::vector<int64_t>{13}));
    EXPECT_EQ(freed0, 1);
    EXPECT_EQ(freed3, 1);
}

TEST(TaskSched, DueTaskRunsWhenTicksAreSkipped)
{
    Sched sc(0);
    std::vector<int64_t> ran;
    int freed = 0;
    Data d{0, &ran, &freed};
    lte_task_post(&sc.s, record_cb, count_free, &d, 5);
    lte_task_sched_run(&sc.s, 1); // moved to the wheel for tick 5
    lte_task_sched_run(&sc.s, 9); // the wheel runs 2..9 in one go
    EXPECT_EQ(ran, (std::vector<int64_t>{9}));
}

TEST(TaskSched, RescheduleReplacesDataAndFreesOldOnce)
{
    Sched sc(0);
    std::vector<int64_t> ran_a, ran_b;
    int freed_a = 0, freed_b = 0;
    Data a{1, &ran_a, &freed_a}, b{2, &ran_b, &freed_b};
    LteTask *task = lte_task_new(&sc.s);
    ASSERT_NE(task, nullptr);
    lte_task_schedule(task, record_cb, count_free, &a, 2);
    lte_task_sched_run(&sc.s, 1); // now on the wheel
    lte_task_schedule(task, record_cb, count_free, &b, 0);
    EXPECT_EQ(freed_a, 1);
    EXPECT_EQ(lte_task_get_data(task), &b);
    for (int64_t tick = 2; tick <= 5; tick++)
        lte_task_sched_run(&sc.s, tick);
    EXPECT_TRUE(ran_a.empty());
    EXPECT_EQ(ran_b, (std::vector<int64_t>{2}));
    EXPECT_EQ(freed_a, 1);
    EXPECT_EQ(freed_b, 1);
    lte_task_cancel(&task);
    EXPECT_EQ(task, nullptr);
}

TEST(TaskSched, RescheduleWithSameDataDoesNotFreeIt)
{
    Sched sc(0);
    std::vector<int64_t> ran;
    int freed = 0;
    Data d{1, &ran, &freed};
    LteTask *task = lte_task_new(&sc.s);
    lte_task_schedule(task, record_cb, count_free, &d, 4);
    lte_task_schedule(task, record_cb, count_free, &d, 1);
    EXPECT_EQ(freed, 0);
    lte_task_sched_run(&sc.s, 1);
    EXPECT_EQ(ran, (std::vector<int64_t>{1}));
    EXPECT_EQ(freed, 1);
    lte_task_cancel(&task);
}

TEST(TaskSched, CancelOfTaskOnWheelFromOtherThread)
{
    Sched sc(0);
    std::vector<int64_t> ran;
    int freed = 0;
    Data d{1, &ran, &freed};
    LteTask *task = lte_task_new(&sc.s);
    lte_task_schedule(task, record_cb, count_free, &d, 10);
    lte_task_sched_run(&sc.s, 1); // waits on the wheel
    std::thread t([&] { lte_task_cancel(&task); });
    t.join();
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(freed, 1); // the data goes at once; the record at the next run
    for (int64_t tick = 2; tick <= 12; tick++)
        lte_task_sched_run(&sc.s, tick);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(freed, 1);
}

TEST(TaskSched, UnscheduleKeepsRecordForReuse)
{
    Sched sc(0);
    std::vector<int64_t> ran;
    int freed = 0;
    Data d{1, &ran, &freed};
    LteTask *task = lte_task_new(&sc.s);
    lte_task_schedule(task, record_cb, count_free, &d, 0);
    lte_task_unschedule(task);
    EXPECT_EQ(freed, 1);
    lte_task_sched_run(&sc.s, 1);
    EXPECT_TRUE(ran.empty());
    lte_task_unschedule(task); // idle: nothing
    lte_task_unschedule(nullptr);
    EXPECT_EQ(freed, 1);
    lte_task_schedule(task, record_cb, count_free, &d, 1);
    lte_task_sched_run(&sc.s, 2);
    EXPECT_EQ(ran, (std::vector<int64_t>{2}));
    EXPECT_EQ(freed, 2);
    lte_task_cancel(&task);
    LteTask *none = nullptr;
    lte_task_cancel(&none);
    lte_task_cancel(nullptr);
}

// A periodic task: re-arms itself a given number of times.
struct Periodic {
    int64_t delay;
    int left;
    std::vector<int64_t> ran;
};

void
periodic_cb(LteTask *task, int64_t tick)
{
    auto *p = static_cast<Periodic *>(lte_task_get_data(task));
    p->ran.push_back(tick);
    if (--p->left > 0)
        lte_task_rearm(task, p->delay);
}

TEST(TaskSched, RearmFromCallback)
{
    Sched sc(0);
    Periodic with_delay{3, 3, {}}, immediate{0, 3, {}};
    LteTask *a = lte_task_new(&sc.s), *b = lte_task_new(&sc.s);
    lte_task_schedule(a, periodic_cb, nullptr, &with_delay, 1);
    lte_task_schedule(b, periodic_cb, nullptr, &immediate, 1);
    for (int64_t tick = 1; tick <= 12; tick++)
        lte_task_sched_run(&sc.s, tick);
    EXPECT_EQ(with_delay.ran, (std::vector<int64_t>{1, 4, 7}));
    EXPECT_EQ(immediate.ran, (std::vector<int64_t>{1, 2, 3}));
    lte_task_cancel(&a);
    lte_task_cancel(&b);
}

struct Chain {
    LteTaskScheduler *s;
    std::vector<int64_t> *ran;
};

void
poster_cb(LteTask *task, int64_t tick)
{
    auto *c = static_cast<Chain *>(lte_task_get_data(task));
    c->ran->push_back(tick);
    if (c->ran->size() < 3)
        lte_task_post(c->s, poster_cb, nullptr, c, 0);
}

TEST(TaskSched, TaskPostedByCallbackWaitsForNextRun)
{
    Sched sc(0);
    std::vector<int64_t> ran;
    Chain c{&sc.s, &ran};
    lte_task_post(&sc.s, poster_cb, nullptr, &c, 0);
    lte_task_sched_run(&sc.s, 5);
    EXPECT_EQ(ran, (std::vector<int64_t>{5}));
    lte_task_sched_run(&sc.s, 6);
    lte_task_sched_run(&sc.s, 7);
    EXPECT_EQ(ran, (std::vector<int64_t>{5, 6, 7}));
}

TEST(TaskSched, StopReleasesEverythingAndRefusesPosts)
{
    std::vector<int64_t> ran;
    int freed = 0;
    std::vector<Data> data(6, Data{0, &ran, &freed});
    LteTaskScheduler s;
    ASSERT_EQ(lte_task_sched_init(&s, 0), 0);
    lte_task_post(&s, record_cb, count_free, &data[0], 0);    // posted
    lte_task_post(&s, record_cb, count_free, &data[1], 100);  // will wait on the wheel
    lte_task_post(&s, record_cb, count_free, &data[2], 5000); // more than a lap away
    LteTask *keep = lte_task_new(&s);
    lte_task_schedule(keep, record_cb, count_free, &data[3], 50);
    lte_task_sched_run(&s, 0);
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(freed, 1);
    lte_task_post(&s, record_cb, count_free, &data[4], 0);
    lte_task_sched_stop(&s);
    EXPECT_EQ(freed, 5);
    EXPECT_EQ(lte_task_post(&s, record_cb, count_free, &data[5], 0), 0);
    EXPECT_EQ(freed, 6);
    lte_task_schedule(keep, record_cb, count_free, &data[3], 0); // released at once
    EXPECT_EQ(freed, 7);
    lte_task_cancel(&keep);
    lte_task_sched_end(&s);
    EXPECT_EQ(ran.size(), 1u);
}

// Many threads post, schedule and cancel while the main thread runs ticks.
// Every opaque allocated is freed exactly once, every posted task runs exactly
// once and never before its due tick.
struct Tracked {
    int64_t not_before;
    std::atomic<int> *runs;
    std::atomic<int64_t> *frees;
    std::atomic<int64_t> *early;
};

void
tracked_cb(LteTask *task, int64_t tick)
{
    auto *t = static_cast<Tracked *>(lte_task_get_data(task));
    if (tick < t->not_before)
        t->early->fetch_add(1);
    if (t->runs)
        t->runs->fetch_add(1);
}

void
tracked_free(void *opaque)
{
    auto *t = static_cast<Tracked *>(opaque);
    t->frees->fetch_add(1);
    delete t;
}

// With stop_early the main thread stops the scheduler while the producers are
// still at work: posts then fail, and tasks disarmed while the stop takes them
// off the wheel must still be released exactly once.
class TaskSchedStress : public ::testing::TestWithParam<bool>
{
};

TEST_P(TaskSchedStress, MultiProducer)
{
    const bool stop_early = GetParam();
    constexpr int kThreads = 4, kPosts = 3000, kShared = 16;
    LteTaskScheduler s;
    ASSERT_EQ(lte_task_sched_init(&s, 0), 0);
    std::atomic<int64_t> allocs{0}, frees{0}, early{0}, refused{0};
    std::vector<std::atomic<int>> runs(kThreads * kPosts);
    std::vector<LteTask *> shared(kShared);
    for (auto &t : shared)
        t = lte_task_new(&s);
    std::atomic<int> done{0};

    std::vector<std::thread> producers;
    for (int p = 0; p < kThreads; p++) {
        producers.emplace_back([&, p] {
            std::mt19937 rng(p + 1);
            for (int i = 0; i < kPosts; i++) {
                int64_t delay = rng() % 6;
                int64_t base = __atomic_load_n(&s.tick, __ATOMIC_ACQUIRE);
                auto *t = new Tracked{base + delay, &runs[p * kPosts + i], &frees, &early};
                allocs.fetch_add(1);
                if (!lte_task_post(&s, tracked_cb, tracked_free, t, delay))
                    refused.fetch_add(1);
                // Races on shared tasks: schedule with fresh data or unschedule.
                LteTask *st = shared[rng() % kShared];
                if (rng() % 3) {
                    auto *u = new Tracked{base, nullptr, &frees, &early};
                    allocs.fetch_add(1);
                    lte_task_schedule(st, tracked_cb, tracked_free, u, rng() % 4);
                } else {
                    lte_task_unschedule(st);
                }
                if (i % 256 == 0)
                    std::this_thread::yield();
            }
            done.fetch_add(1);
        });
    }
    int64_t tick = 0;
    while (done.load() < kThreads) {
        lte_task_sched_run(&s, ++tick);
        if (stop_early && tick == 50) {
            lte_task_sched_stop(&s);
            break;
        }
    }
    for (auto &t : producers)
        t.join();
    if (!stop_early) {
        for (int i = 0; i < 8; i++)
            lte_task_sched_run(&s, ++tick);
    }
    for (auto &t : shared)
        lte_task_cancel(&t);
    lte_task_sched_run(&s, ++tick);
    lte_task_sched_end(&s);

    int ran = 0;
    for (int i = 0; i < kThreads * kPosts; i++) {
        ASSERT_LE(runs[i].load(), 1) << "task " << i;
        ran += runs[i].load();
    }
    if (!stop_early) {
        EXPECT_EQ(ran, kThreads * kPosts);
        EXPECT_EQ(refused.load(), 0);
    }
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(frees.load(), allocs.load());
}

INSTANTIATE_TEST_SUITE_P(Stop, TaskSchedStress, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "StopEarly" : "RunToEnd"; });

} // namespace
