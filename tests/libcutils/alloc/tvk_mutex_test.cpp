// The futex lock: mutual exclusion under contention (spinning and sleeping),
// sleepers woken by signals, try-lock.
#include "libcutils/tvkmalloc.h"

#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

class TvkMutexContention : public ::testing::TestWithParam<uint32_t>
{
};

// Unlocked read-modify-write of a plain counter: any overlap of two holders
// loses increments.
TEST_P(TvkMutexContention, CountsExactly)
{
    tvk_mutex m;
    tvk_mutex_init(&m, GetParam());
    const int threads = 6, per = 40000;
    volatile uint64_t counter = 0;
    std::atomic<int> inside{0}, overlap{0};
    std::vector<std::thread> th;
    for (int t = 0; t < threads; t++)
        th.emplace_back([&] {
            for (int i = 0; i < per; i++) {
                tvk_mutex_lock(&m);
                if (inside.fetch_add(1) != 0)
                    overlap++;
                counter = counter + 1;
                inside.fetch_sub(1);
                tvk_mutex_unlock(&m);
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(counter, (uint64_t)threads * per);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(m.word, 1u);
    EXPECT_EQ(m.waiters, 0u);
}

// 1 spin: every contended lock sleeps on the futex; 500: the default.
INSTANTIATE_TEST_SUITE_P(Spins, TvkMutexContention, ::testing::Values(1u, 500u));

TEST(TvkMutex, TryLock)
{
    tvk_mutex m;
    tvk_mutex_init(&m, 0);
    EXPECT_EQ(m.spins, 1u);
    EXPECT_EQ(tvk_mutex_trylock(&m), 0);
    EXPECT_EQ(tvk_mutex_trylock(&m), -1);
    int other = 0;
    std::thread([&] { other = tvk_mutex_trylock(&m); }).join();
    EXPECT_EQ(other, -1);
    tvk_mutex_unlock(&m);
    EXPECT_EQ(tvk_mutex_trylock(&m), 0);
    tvk_mutex_unlock(&m);
}

std::atomic<int> signals_seen{0};

void
on_signal(int)
{
    signals_seen++;
}

// A sleeper interrupted by a signal handler (no SA_RESTART: the futex wait
// returns EINTR) goes back to waiting and gets the lock when it is freed.
TEST(TvkMutex, SignalsDoNotBreakTheWait)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    tvk_mutex m;
    tvk_mutex_init(&m, 1);
    tvk_mutex_lock(&m);
    std::atomic<int> got{0};
    std::thread waiter([&] {
        tvk_mutex_lock(&m);
        got = 1;
        tvk_mutex_unlock(&m);
    });
    pthread_t h = waiter.native_handle();
    auto sleeping = [&] {
        for (int i = 0; i < 4000 && __atomic_load_n(&m.waiters, __ATOMIC_SEQ_CST) == 0; i++)
            usleep(500);
        return __atomic_load_n(&m.waiters, __ATOMIC_SEQ_CST) == 1;
    };
    // Each time it sleeps on the word, interrupt it, and wait until the
    // handler ran (signals sent meanwhile would merge into one).
    signals_seen = 0;
    int interrupted = 0;
    for (; interrupted < 5 && sleeping(); interrupted++) {
        usleep(2000); // let it enter the wait proper
        pthread_kill(h, SIGUSR1);
        for (int k = 0; k < 4000 && signals_seen.load() <= interrupted; k++)
            usleep(500);
        if (signals_seen.load() != interrupted + 1)
            break;
    }
    EXPECT_EQ(interrupted, 5);
    EXPECT_EQ(got.load(), 0);
    tvk_mutex_unlock(&m);
    waiter.join();
    EXPECT_EQ(got.load(), 1);
    sigaction(SIGUSR1, &old, nullptr);
}

} // namespace
