// Deadline queue: waking rules, item results, standing items, stopping, and
// multi-producer pushes against an owner loop.
#include "common/deadline_queue.h"

#include "libcutils/alloc.h"

#include <atomic>
#include <chrono>
#include <ctype.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <random>
#include <sstream>
#include <thread>
#include <vector>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace
{

struct Item {
    DeadlineItem di;
    int id = 0;
    int result = DEADLINE_RUN_DONE; // what run returns
    std::vector<int> *order = nullptr;
    int runs = 0;
    int frees = 0;
    int64_t ran_at = -1;
    pthread_mutex_t *expect_locked = nullptr;
};

int
item_run(DeadlineItem *di, LteDeadlineQueue *q)
{
    auto *it = reinterpret_cast<Item *>(di);
    it->runs++;
    it->ran_at = q->now;
    if (it->order)
        it->order->push_back(it->id);
    if (it->expect_locked) {
        EXPECT_EQ(pthread_mutex_trylock(it->expect_locked), EBUSY);
    }
    return it->result;
}

void
item_free(DeadlineItem *di)
{
    reinterpret_cast<Item *>(di)->frees++;
}

void
make(Item &it, int id, int64_t deadline, int result = DEADLINE_RUN_DONE,
     std::vector<int> *order = nullptr)
{
    it.di.deadline = deadline;
    it.di.run = item_run;
    it.di.free = item_free;
    it.id = id;
    it.result = result;
    it.order = order;
}

struct Queue {
    LteDeadlineQueue q{};
    Queue()
    {
        lte_deadline_queue_init(&q);
    }
    ~Queue()
    {
        lte_deadline_queue_end(&q);
    }
};

TEST(DeadlineQueue, IdleWaitWithoutSleepingReturnsZero)
{
    Queue dq;
    Item standing;
    make(standing, 1, DEADLINE_NONE, DEADLINE_RUN_KEEP);
    lte_deadline_queue_push_nolock(&dq.q, &standing.di);
    EXPECT_EQ(lte_deadline_queue_wait(&dq.q, 0, nullptr), 0);
    EXPECT_EQ(standing.runs, 1); // one side pass
    EXPECT_EQ(lte_deadline_queue_wait(&dq.q, 0, nullptr), 0);
    EXPECT_EQ(standing.runs, 2);
    EXPECT_EQ(standing.frees, 0);
}

TEST(DeadlineQueue, TimedWaitSleepsAboutAMillisecond)
{
    Queue dq;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lte_deadline_queue_wait(&dq.q, 1, nullptr), 0);
    auto dt = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(dt, std::chrono::milliseconds(500)); // bounded, not exact
}

TEST(DeadlineQueue, ImmediateItemWakesSleepingOwner)
{
    Queue dq;
    // A push that lands before the owner goes to sleep is run by the same
    // call, which then sleeps until the next one: the producer pushes again
    // until the owner has returned, so the owner is woken out of its sleep
    // once however the threads are scheduled.
    constexpr int kMaxPushes = 600; // a minute of pushes
    std::vector<Item> items(kMaxPushes);
    std::atomic<bool> returned{false};
    int pushed = 0;
    std::thread producer([&] {
        while (pushed < kMaxPushes && !returned.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            make(items[pushed], pushed, 0);
            lte_deadline_queue_push_immediate(&dq.q, &items[pushed].di);
            pushed++;
            for (int i = 0; i < 100 && !returned.load(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Never woken: the stop releases the owner, and the check fails.
        if (!returned.load())
            lte_deadline_queue_stop(&dq.q);
    });
    // Sleeps without limit until a push.
    const int r = lte_deadline_queue_wait(&dq.q, -1, nullptr);
    returned.store(true);
    producer.join();
    EXPECT_EQ(r, 1);
    ASSERT_LT(pushed, kMaxPushes) << "the owner was never woken";
    lte_deadline_queue_wait(&dq.q, 0, nullptr);
    lte_deadline_queue_wait(&dq.q, 0, nullptr);
    for (int i = 0; i < pushed; i++) {
        EXPECT_EQ(items[i].runs, 1) << i;
        EXPECT_EQ(items[i].frees, 1) << i;
    }
}

TEST(DeadlineQueue, FutureDeadlineWaitsForTime)
{
    Queue dq;
    lte_deadline_queue_set_time(&dq.q, 100);
    Item it;
    make(it, 1, 105);
    lte_deadline_queue_push(&dq.q, &it.di);
    EXPECT_FALSE(lte_deadline_queue_wake_raised(&dq.q));
    EXPECT_EQ(lte_deadline_queue_wait(&dq.q, 0, nullptr), 0);
    EXPECT_EQ(it.runs, 0);
    lte_deadline_queue_set_time(&dq.q, 104);
    EXPECT_FALSE(lte_deadline_queue_wake_raised(&dq.q));
    lte_deadline_queue_set_time(&dq.q, 103); // backwards: ignored
    EXPECT_EQ(dq.q.now, 104);
    lte_deadline_queue_set_time(&dq.q, 105);
    EXPECT_TRUE(lte_deadline_queue_wake_raised(&dq.q));
    lte_deadline_queue_wait(&dq.q, 0, nullptr);
    EXPECT_EQ(it.runs, 1);
    EXPECT_EQ(it.ran_at, 105);
    EXPECT_EQ(it.frees, 1);
}

TEST(DeadlineQueue, SetTimeFromOtherThreadWakesSleepingOwner)
{
    Queue dq;
    Item it, release;
    make(it, 1, 7);
    make(release, 2, 0);
    lte_deadline_queue_push(&dq.q, &it.di);
    lte_deadline_queue_wait(&dq.q, 0, nullptr); // moves it to the timed list
    std::atomic<bool> done{false};
    std::thread clock([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lte_deadline_queue_set_time(&dq.q, 7);
        // Never leave the owner asleep, whatever happened.
        for (int i = 0; i < 300 && !done.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lte_deadline_queue_push_immediate(&dq.q, &release.di);
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lte_deadline_queue_wait(&dq.q, -1, nullptr), 1); // asleep until the time moves
    auto dt = std::chrono::steady_clock::now() - t0;
    done = true;
    clock.join();
    lte_deadline_queue_wait(&dq.q, 0, nullptr);
    EXPECT_EQ(it.runs, 1);
    EXPECT_LT(dt, std::chrono::milliseconds(2500)) << "woken by the time, not by the release";
}

TEST(DeadlineQueue, DueItemsRunInPushOrderAndResultsAreHonoured)
{
    Queue dq;
    lte_deadline_queue_set_time(&dq.q, 10);
    std::vector<int> order;
    Item done, taken, later, nofree;
    make(done, 1, 3, DEADLINE_RUN_DONE, &order);
    make(taken, 2, 10, DEADLINE_RUN_TAKEN, &order);
    make(later, 3, 12, DEADLINE_RUN_DONE, &order);
    make(nofree, 4, 9, DEADLINE_RUN_DONE, &order);
    nofree.di.free = nullptr;
    for (Item *it : {&done, &taken, &later, &nofree})
        lte_deadline_queue_push(&dq.q, &it->di);
    pthread_mutex_t run_lock = PTHREAD_MUTEX_INITIALIZER;
    for (Item *it : {&done, &taken, &later, &nofree})
        it->expect_locked = &run_lock;
    EXPECT_EQ(lte_deadline_queue_wait(&dq.q, 0, &run_lock), 0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(done.frees, 1);  // released by the side pass of the same wait
    EXPECT_EQ(taken.frees, 0); // belongs to the callee now
    EXPECT_EQ(dq.q.timed_earliest, 12);
    lte_deadline_queue_set_time(&dq.q, 12);
    lte_deadline_queue_wait(&dq.q, 0, &run_lock);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
    EXPECT_EQ(later.frees, 1);
    EXPECT_EQ(dq.q.timed_earliest, DEADLINE_NONE);
}

TEST(DeadlineQueueDeathTest, TimedItemAskingToBeKeptAborts)
{
    EXPECT_DEATH(
            {
                Queue dq;
                Item it;
                make(it, 1, 0, DEADLINE_RUN_KEEP);
                lte_deadline_queue_push(&dq.q, &it.di);
                lte_deadline_queue_wait(&dq.q, 0, nullptr);
            },
            "DEADLINE_RUN_KEEP");
}

// A standing item that pushes an immediate item on its first run: the wake
// ends the side pass before the next standing item runs.
struct Pusher {
    Item base;
    Item *to_push;
};

int
pusher_run(DeadlineItem *di, LteDeadlineQueue *q)
{
    auto *p = reinterpret_cast<Pusher *>(di);
    p->base.runs++;
    if (p->base.order)
        p->base.order->push_back(p->base.id);
    if (p->to_push) {
        lte_deadline_queue_push_immediate(q, &p->to_push->di);
        p->to_push = nullptr;
    }
    return DEADLINE_RUN_KEEP;
}

TEST(DeadlineQueue, StandingItemsYieldWhenWoken)
{
    Queue dq;
    std::vector<int> order;
    Item pushed, second, oneshot;
    make(pushed, 9, 0, DEADLINE_RUN_DONE, &order);
    make(second, 2, DEADLINE_NONE, DEADLINE_RUN_KEEP, &order);
    make(oneshot, 3, DEADLINE_NONE, DEADLINE_RUN_DONE, &order);
    Pusher p{};
    make(p.base, 1, DEADLINE_NONE, DEADLINE_RUN_KEEP, &order);
    p.base.di.run = pusher_run;
    p.to_push = &pushed;
    lte_deadline_queue_wait(&dq.q, 0, nullptr); // sentinel runs first and is kept
    lte_deadline_queue_push_nolock(&dq.q, &p.base.di);
    lte_deadline_queue_push_nolock(&dq.q, &second.di);
    lte_deadline_queue_push_nolock(&dq.q, &oneshot.di);
    EXPECT_EQ(lte_deadline_queue_wait(&dq.q, 0, nullptr), 1);
    EXPECT_EQ(order, (std::vector<int>{1}));
    // Next wait: the rest of the side list, the kept items behind it, then
    // the pushed item, which joined the side list's end.
    EXPECT_EQ(lte_deadline_queue_wait(&dq.q, 0, nullptr), 0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 9}));
    EXPECT_EQ(oneshot.frees, 1);
    EXPECT_EQ(pushed.frees, 1);
    EXPECT_EQ(lte_deadline_queue_wait(&dq.q, 0, nullptr), 0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 9, 2, 1}));
}

TEST(DeadlineQueue, StopAndFlushReleaseItems)
{
    LteDeadlineQueue q;
    lte_deadline_queue_init(&q);
    Item posted, timed, standing, late;
    make(posted, 1, DEADLINE_NONE);
    make(timed, 2, 50);
    make(standing, 3, DEADLINE_NONE, DEADLINE_RUN_KEEP);
    make(late, 4, 0);
    lte_deadline_queue_push(&q, &timed.di);
    lte_deadline_queue_wait(&q, 0, nullptr);
    lte_deadline_queue_push_nolock(&q, &standing.di);
    lte_deadline_queue_push(&q, &posted.di);
    lte_deadline_queue_stop(&q);
    EXPECT_TRUE(lte_deadline_queue_wake_raised(&q));
    EXPECT_EQ(lte_deadline_queue_wait(&q, -1, nullptr), 1); // does not sleep
    lte_deadline_queue_push(&q, &late.di);
    EXPECT_EQ(late.frees, 1);
    EXPECT_EQ(late.runs, 0);
    lte_deadline_queue_end(&q);
    for (Item *it : {&posted, &timed, &standing}) {
        EXPECT_EQ(it->runs, 0) << it->id;
        EXPECT_EQ(it->frees, 1) << it->id;
    }
}

// What the program's allocator has in use, from its own statistics: large
// blocks of the process heap (the "Large #" column of its table, summed over
// the threads) under NORVEX_TEST_ALLOC=tvk; else bytes, from the sanitizer's
// allocator or the C library's.
int64_t
heap_in_use()
{
    if (tvk_alloc_mode() == TVK_ALLOC_TVK) {
        testing::internal::CaptureStdout();
        tvk_alloc_print_stats();
        const std::string table = testing::internal::GetCapturedStdout();
        std::istringstream in(table);
        std::string line;
        int64_t large = 0;
        while (std::getline(in, line)) {
            // thread rows: slot, name letter, pool, small #, L, max, large #, ...
            std::istringstream ls(line);
            std::vector<std::string> f;
            for (std::string t; ls >> t;)
                f.push_back(t);
            if (f.size() >= 17 && isdigit((unsigned char)f[0][0]) && f[0].find(':') == f[0].npos)
                large += std::stoll(f[6]);
        }
        return large;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return (int64_t)__sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 mi = mallinfo2();
    return (int64_t)(mi.uordblks + mi.hblkhd);
#endif
}

TEST(DeadlineQueue, FreeItemReleasesHeapItem)
{
    // An item of 64 KB (a large block of the process heap) stands out of
    // anything else allocated meanwhile.
    const size_t size = 64 * 1024;
    const bool tvk = tvk_alloc_mode() == TVK_ALLOC_TVK;
    const int64_t unit = tvk ? 1 : (int64_t)size;
    Queue dq;
    static int runs;
    runs = 0;
    const int64_t before = heap_in_use();
    auto *di = static_cast<DeadlineItem *>(tvk_mallocz(size));
    ASSERT_NE(di, nullptr);
    di->run = [](DeadlineItem *, LteDeadlineQueue *) {
        runs++;
        return (int)DEADLINE_RUN_DONE;
    };
    di->free = lte_deadline_free_item;
    const int64_t held = heap_in_use();
    ASSERT_GE(held - before, unit) << "the allocator's statistics do not see the item";
    lte_deadline_queue_push_immediate(&dq.q, di);
    lte_deadline_queue_wait(&dq.q, 0, nullptr);
    EXPECT_EQ(runs, 1);
    const int64_t after = heap_in_use();
    EXPECT_LT(after - before, tvk ? 1 : unit / 2) << "the item was not released: " << before
                                                   << " before, " << held << " with it, "
                                                   << after << " after";
}

// Producers push items with deadlines around the queue time; the owner
// advances the time and waits. Every item runs exactly once, never before its
// deadline, and is released once.
struct Tracked {
    DeadlineItem di;
    std::atomic<int> runs{0};
    std::atomic<int> frees{0};
    std::atomic<int> early{0};
};

int
tracked_run(DeadlineItem *di, LteDeadlineQueue *q)
{
    auto *t = reinterpret_cast<Tracked *>(di);
    if (di->deadline != DEADLINE_NONE && __atomic_load_n(&q->now, __ATOMIC_ACQUIRE) < di->deadline)
        t->early++;
    t->runs++;
    return DEADLINE_RUN_DONE;
}

void
tracked_free(DeadlineItem *di)
{
    reinterpret_cast<Tracked *>(di)->frees++;
}

TEST(DeadlineQueue, MultiProducerStress)
{
    constexpr int kThreads = 4, kItems = 4000;
    Queue dq;
    std::vector<Tracked> items(kThreads * kItems);
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kThreads; p++) {
        producers.emplace_back([&, p] {
            std::mt19937 rng(p + 11);
            for (int i = 0; i < kItems; i++) {
                Tracked &t = items[p * kItems + i];
                t.di.run = tracked_run;
                t.di.free = tracked_free;
                int64_t now = __atomic_load_n(&dq.q.now, __ATOMIC_ACQUIRE);
                switch (rng() % 3) {
                case 0:
                    lte_deadline_queue_push_immediate(&dq.q, &t.di);
                    break;
                case 1:
                    t.di.deadline = now - (int64_t)(rng() % 3);
                    lte_deadline_queue_push(&dq.q, &t.di);
                    break;
                default:
                    t.di.deadline = now + 1 + (int64_t)(rng() % 20);
                    lte_deadline_queue_push(&dq.q, &t.di);
                    break;
                }
            }
            done++;
        });
    }
    int64_t time = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        lte_deadline_queue_set_time(&dq.q, ++time);
        lte_deadline_queue_wait(&dq.q, 0, nullptr);
        if (done.load() == kThreads)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    for (auto &t : producers)
        t.join();
    // Everything pushed is at most 20 ticks ahead of the last time read.
    for (int i = 0; i < 25; i++) {
        lte_deadline_queue_set_time(&dq.q, ++time);
        lte_deadline_queue_wait(&dq.q, 0, nullptr);
    }
    for (size_t i = 0; i < items.size(); i++) {
        ASSERT_EQ(items[i].runs.load(), 1) << i;
        ASSERT_EQ(items[i].frees.load(), 1) << i;
        ASSERT_EQ(items[i].early.load(), 0) << i;
    }
}

} // namespace
