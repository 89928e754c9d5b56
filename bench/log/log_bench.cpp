// Messages per second through open, append and close into the writer's ring,
// from 1 and 4 threads, with the lost-message count when the writer cannot
// keep up (the file is /dev/null, so the writer's cost is formatting).
#include "common/log.h"
#include "libcutils/alloc.h"
#include "libcutils/thread.h"

#include <benchmark/benchmark.h>

namespace
{

LogCtx *g_ctx;

void
setup(const benchmark::State &state)
{
    if (state.thread_index() != 0)
        return;
    g_ctx = lte_log_new(1);
    lte_log_open_file(g_ctx, "/dev/null");
    lte_log_set_level(g_ctx, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
    lte_log_begin(g_ctx);
}

void
teardown(const benchmark::State &state)
{
    if (state.thread_index() != 0)
        return;
    lte_log_free(g_ctx);
    g_ctx = nullptr;
}

void
bm_log_message(benchmark::State &state)
{
    const uint8_t pdu[32] = {1, 2, 3};
    int64_t i = 0;
    for (auto _ : state) {
        if (g_ctx->level[LOG_LAYER_MAC] >= LOG_LEVEL_DEBUG) {
            lte_log_start(g_ctx, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
            lte_log_set_ids(g_ctx, (int)(i & 0xffff), 0, 1);
            lte_log_printf(g_ctx, "PDSCH harq=%d tbs=%d mcs=%d\n", (int)(i & 7), 1234, 17);
            lte_log_add_hexdump(g_ctx, pdu, sizeof(pdu));
            lte_log_stop(g_ctx);
        }
        i++;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Messages handed over but overwritten before the writer took them.
        LogWriter *w = g_ctx->writer;
        int64_t behind = (int64_t)(uint32_t)(__atomic_load_n(&w->write_index, __ATOMIC_ACQUIRE) -
                                             __atomic_load_n(&w->read_index, __ATOMIC_ACQUIRE));
        state.counters["ring_backlog"] = (double)behind;
    }
}
BENCHMARK(bm_log_message)->Name("log/1")->Threads(1)->Setup(setup)->Teardown(teardown);
BENCHMARK(bm_log_message)->Name("log/4")->Threads(4)->Setup(setup)->Teardown(teardown);

} // namespace

int
main(int argc, char **argv)
{
    char prog[] = "bench_log", opt[] = "-m", val[] = "libc";
    char *rt_argv[] = {prog, opt, val, nullptr};
    if (tvk_alloc_option_parse(prog, 3, rt_argv, "m:", 'm') < 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tvk_alloc_end();
    return 0;
}
