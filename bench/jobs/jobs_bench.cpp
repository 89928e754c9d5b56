// Dispatch latency and throughput of small jobs on thread pools: "jobs/<jobs>/<workers>".
#include "libcutils/alloc.h"
#include "libcutils/job.h"

#include <benchmark/benchmark.h>
#include <string.h>

namespace
{

// The runtime library as the program has it, before any benchmark runs.
const int runtime_ready = [] {
    char prog[] = "bench_jobs", opt[] = "-m", val[] = "libc";
    char *argv[] = {prog, opt, val, nullptr};
    return tvk_alloc_option_parse(prog, 3, argv, "m:", 'm');
}();

void
small_job(DsuJob *, void *opaque, int)
{
    benchmark::DoNotOptimize(opaque);
}

void
bm_jobs(benchmark::State &state)
{
    const int jobs = (int)state.range(0), workers = (int)state.range(1);
    DsuThreadPoolParams prm{};
    prm.nb_threads = workers;
    strcpy(prm.name, "bench");
    DsuThreadPool *pool = dsu_thread_pool_new(&prm);
    DsuJobList l;
    dsu_job_list_init(&l, pool, 0);
    DsuJob job[64];
    for (auto &j : job)
        dsu_job_init(&j, small_job, nullptr, 0);
    for (auto _ : state) {
        // One submission of the batch and the wait for all of it.
        dsu_job_list_add_n(&l, job, jobs);
        dsu_job_list_wait_all(&l);
    }
    state.SetItemsProcessed(state.iterations() * jobs);
    dsu_thread_pool_free(pool);
}

BENCHMARK(bm_jobs)
        ->Name("jobs")
        ->ArgsProduct({{1, 8, 64}, {1, 2, 4}})
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

} // namespace
