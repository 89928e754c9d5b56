// The process heap against the C library's malloc in the same run:
// "heap/<allocator>/pairs/<size>" (malloc/free pairs of one thread, 1 and 4
// threads) and "heap/<allocator>/cross/<size>" (each thread frees the blocks
// of the next one).
#include "libcutils/alloc.h"
#include "libcutils/thread.h"
#include "libcutils/tvkmalloc.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <thread>
#include <vector>

namespace
{

// The runtime library as the program has it, before any benchmark runs; the
// process heap measured is a heap of its own, in the running phase.
TvkMem *heap;
const int runtime_ready = [] {
    char prog[] = "bench_heap", opt[] = "-m", val[] = "libc";
    char *argv[] = {prog, opt, val, nullptr};
    int rc = tvk_alloc_option_parse(prog, 3, argv, "m:", 'm');
    TvkMemHooks hk{};
    hk.phase = 1;
    heap = tvk_mem_create_hooked(16, &hk);
    return rc;
}();

enum {
    USE_LIBC = 0,
    USE_TVK = 1,
};

inline void *
do_malloc(int which, size_t n)
{
    return which == USE_TVK ? tvk_mem_malloc(heap, n) : malloc(n);
}

inline void
do_free(int which, void *p)
{
    if (which == USE_TVK)
        tvk_mem_free(heap, p);
    else
        free(p);
}

// Benchmark threads other than the first are not the runtime library's:
// they register for the time of the run, as the program's threads are.
struct Registration {
    bool own;
    Registration() : own(dsu_thread_self() == nullptr)
    {
        if (own)
            dsu_thread_register(nullptr);
    }
    ~Registration()
    {
        if (own) {
            tvk_mem_thread_end(heap);
            dsu_thread_end_self();
        }
    }
};

template <int Which>
void
bm_pairs(benchmark::State &state)
{
    Registration reg;
    const size_t size = (size_t)state.range(0);
    // A few blocks stay live, as in a real heap, so that every pair is not
    // the same block.
    void *ring[64] = {};
    unsigned i = 0;
    for (auto _ : state) {
        void *&slot = ring[i++ & 63];
        do_free(Which, slot);
        slot = do_malloc(Which, size);
        benchmark::DoNotOptimize(slot);
    }
    for (void *p : ring)
        do_free(Which, p);
    state.SetItemsProcessed(state.iterations());
}

// Single-producer, single-consumer ring of blocks between two threads.
struct alignas(64) Lane {
    static constexpr unsigned N = 1024;
    void *slot[N];
    alignas(64) std::atomic<unsigned> head{0};
    alignas(64) std::atomic<unsigned> tail{0};
    std::atomic<int> producer_done{0};
};

Lane lanes[8];

template <int Which>
void
bm_cross(benchmark::State &state)
{
    Registration reg;
    const size_t size = (size_t)state.range(0);
    const int t = state.thread_index(), n = state.threads();
    Lane &out = lanes[(t + 1) % n], &in = lanes[t];
    auto drain = [&](unsigned max) {
        unsigned tl = in.tail.load(std::memory_order_relaxed);
        unsigned hd = in.head.load(std::memory_order_acquire);
        unsigned k = 0;
        for (; tl != hd && k < max; tl++, k++)
            do_free(Which, in.slot[tl % Lane::N]);
        in.tail.store(tl, std::memory_order_release);
        return k;
    };
    for (auto _ : state) {
        void *p = do_malloc(Which, size);
        unsigned hd = out.head.load(std::memory_order_relaxed);
        if (hd - out.tail.load(std::memory_order_acquire) >= Lane::N) {
            // The consumer is away (descheduled, or done with its loop and
            // waiting for the others): free here rather than wait for it.
            do_free(Which, p);
        } else {
            out.slot[hd % Lane::N] = p;
            out.head.store(hd + 1, std::memory_order_release);
        }
        drain(2);
    }
    // The last blocks of the lane's producer are freed once it stopped.
    out.producer_done.store(1, std::memory_order_release);
    while (!in.producer_done.load(std::memory_order_acquire))
        drain(Lane::N);
    drain(Lane::N);
    in.producer_done.store(0, std::memory_order_relaxed);
    state.SetItemsProcessed(state.iterations());
}

void
sizes(benchmark::internal::Benchmark *b)
{
    for (int s : {16, 64, 256, 1024, 4096, 16384, 65536})
        b->Arg(s);
}

BENCHMARK(bm_pairs<USE_TVK>)->Name("heap/tvk/pairs")->Apply(sizes)->Threads(1)->Threads(4);
BENCHMARK(bm_pairs<USE_LIBC>)->Name("heap/libc/pairs")->Apply(sizes)->Threads(1)->Threads(4);
BENCHMARK(bm_cross<USE_TVK>)->Name("heap/tvk/cross")->Apply(sizes)->Threads(2)->Threads(4);
BENCHMARK(bm_cross<USE_LIBC>)->Name("heap/libc/cross")->Apply(sizes)->Threads(2)->Threads(4);

} // namespace
