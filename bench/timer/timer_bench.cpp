// Costs of the main loop's time base: arming and re-arming timers, running a
// wheel tick, posting tasks, polling a set of idle descriptors.
#include "common/pollset.h"
#include "common/task_sched.h"
#include "common/timer.h"

#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace
{

void
noop_timer(void *, Timer *)
{
}

// Re-arming n timers spread over a 1024-bucket wheel, then one tick.
void
bm_timer_rearm(benchmark::State &state)
{
    const int n = (int)state.range(0);
    TimerWheel w;
    lte_timer_wheel_init(&w, 1024, 0);
    std::vector<Timer> timers(n);
    for (int i = 0; i < n; i++) {
        lte_timer_init(&w, &timers[i], noop_timer, nullptr);
        lte_timer_start(&timers[i], 1 + i % 1000);
    }
    int64_t k = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            lte_timer_start(&timers[i], w.tick + 1 + (k + i) % 1000);
        lte_timer_wheel_run(&w, w.tick + 1);
        k++;
    }
    state.SetItemsProcessed(state.iterations() * n);
    for (auto &t : timers)
        lte_timer_stop(&t);
    lte_timer_wheel_end(&w);
}
BENCHMARK(bm_timer_rearm)->Name("timer/rearm")->Arg(64)->Arg(4096);

void
count_task(LteTask *task, int64_t)
{
    (*static_cast<int64_t *>(lte_task_get_data(task)))++;
}

// Posting n tasks and running them on the next tick, one thread.
void
bm_task_post_run(benchmark::State &state)
{
    const int n = (int)state.range(0);
    LteTaskScheduler s;
    lte_task_sched_init(&s, 0);
    int64_t ran = 0, tick = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            lte_task_post(&s, count_task, nullptr, &ran, 0);
        lte_task_sched_run(&s, ++tick);
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * n);
    lte_task_sched_end(&s);
}
BENCHMARK(bm_task_post_run)->Name("task/post_run")->Arg(1)->Arg(256);

void
never(void *, PollEntry *, int)
{
}

// One non-blocking poll of n idle eventfds.
void
bm_pollset_idle(benchmark::State &state)
{
    const int n = (int)state.range(0);
    PollSet *set = lte_pollset_new(nullptr);
    std::vector<PollEntry *> entries;
    for (int i = 0; i < n; i++)
        entries.push_back(lte_pollfd_add(set, eventfd(0, EFD_NONBLOCK), POLLIN, never, nullptr));
    int stop = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(lte_pollset_poll_nowait(set, &stop));
    for (PollEntry *e : entries)
        lte_pollfd_close(e);
    lte_pollset_free(set);
}
BENCHMARK(bm_pollset_idle)->Name("pollset/idle")->Arg(8)->Arg(64);

} // namespace
