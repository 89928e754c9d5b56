// The process heap, on heaps of its own (the test program's allocator may be
// either): size classes and block kinds, realloc in place, blocks freed by
// other threads, by unregistered threads and after their owner ended, the
// start-up phase with its huge pages, statistics, and a differential stress
// run against the C library's allocator.
#include "libcutils/tvkmalloc.h"

#include "libcutils/alloc.h"
#include "libcutils/thread.h"

#include <atomic>
#include <errno.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace
{

struct MemDeleter {
    void operator()(TvkMem *m) const
    {
        tvk_mem_heap_destroy(m);
    }
};
using MemPtr = std::unique_ptr<TvkMem, MemDeleter>;

// A heap in the running phase (no reserve, no locking, no huge pages), so
// that a test sees only the mappings it causes.
MemPtr
running_heap(TvkMemHooks hk = {})
{
    hk.phase = 1;
    MemPtr m(tvk_mem_create_hooked(16, &hk));
    EXPECT_NE(m, nullptr);
    return m;
}

TvkMemCounters
counters(TvkMem *m)
{
    TvkMemCounters c;
    tvk_mem_counters(m, &c);
    return c;
}

// Runs @p fn on a registered thread that ends its use of @p m before it
// leaves, as the thread registry does for the process heap.
template <typename Fn>
void
on_registered_thread(TvkMem *m, Fn fn, bool end_heap = true)
{
    struct Ctx {
        TvkMem *m;
        Fn *fn;
        bool end_heap;
    } ctx{m, &fn, end_heap};
    DsuThread *t = nullptr;
    ASSERT_EQ(dsu_thread_create(
                      &t,
                      [](void *o) -> void * {
                          auto *c = static_cast<Ctx *>(o);
                          (*c->fn)();
                          if (c->end_heap)
                              tvk_mem_thread_end(c->m);
                          return nullptr;
                      },
                      &ctx, nullptr),
              0);
    dsu_thread_join(t, nullptr);
}

/* ---- Size classes and block kinds ---- */

// Block size and blocks per page of each class.
constexpr struct {
    uint16_t size, count;
} classes[TVK_SMALL_CLASS_COUNT] = {
        {32, 252}, {64, 126}, {96, 84},  {128, 63}, {160, 50}, {192, 42}, {224, 36}, {256, 31},
        {288, 28}, {320, 25}, {352, 22}, {384, 21}, {416, 19}, {448, 18}, {480, 16}, {512, 15},
        {576, 14}, {608, 13}, {672, 12}, {704, 11}, {800, 10}, {896, 9},  {992, 8},  {1152, 7},
        {1344, 6}, {1600, 5}, {2016, 4}, {2688, 3}, {4032, 2}};

TEST(TvkMem, SizeClassesAndBlocksPerPage)
{
    MemPtr m = running_heap();
    // Every request size maps to the smallest class that holds it.
    for (size_t size = 0; size <= TVK_SMALL_MAX; size++) {
        size_t want = 0;
        for (auto &c : classes)
            if (c.size >= (size ? size : 1)) {
                want = c.size;
                break;
            }
        void *p = tvk_mem_malloc(m.get(), size);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(tvk_mem_block_size(m.get(), p), want) << size;
        ASSERT_EQ((uintptr_t)p % 16, 0u);
        tvk_mem_free(m.get(), p);
    }
    // A class fills exactly its count of blocks in one page.
    for (auto &c : classes) {
        std::vector<void *> v;
        for (int i = 0; i <= c.count; i++)
            v.push_back(tvk_mem_malloc(m.get(), c.size));
        uintptr_t page = (uintptr_t)v[0] & ~(uintptr_t)(TVK_PAGE_SIZE - 1);
        for (int i = 0; i < c.count; i++)
            ASSERT_EQ((uintptr_t)v[i] & ~(uintptr_t)(TVK_PAGE_SIZE - 1), page) << c.size;
        EXPECT_EQ(counters(m.get()).small_pages, 2) << c.size;
        for (void *p : v)
            tvk_mem_free(m.get(), p);
        EXPECT_EQ(counters(m.get()).small_pages, 0);
    }
    TvkMemCounters c = counters(m.get());
    EXPECT_EQ(c.small_blocks, 0);
    EXPECT_EQ(c.large_blocks, 0);
}

struct KindCase {
    const char *name;
    size_t size;
    int small, large, huge;
};

class TvkMemKinds : public ::testing::TestWithParam<KindCase>
{
};

TEST_P(TvkMemKinds, SizeDecidesTheKind)
{
    const KindCase &k = GetParam();
    MemPtr m = running_heap();
    uint8_t *p = static_cast<uint8_t *>(tvk_mem_malloc(m.get(), k.size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    TvkMemCounters c = counters(m.get());
    EXPECT_EQ(c.small_blocks, k.small);
    EXPECT_EQ(c.large_blocks, k.large);
    EXPECT_EQ(c.huge_blocks, k.huge);
    EXPECT_GE(tvk_mem_block_size(m.get(), p), k.size);
    memset(p, 0x5A, k.size);
    tvk_mem_free(m.get(), p);
    c = counters(m.get());
    EXPECT_EQ(c.small_blocks + c.large_blocks + c.huge_blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, TvkMemKinds,
        ::testing::Values(KindCase{"Zero", 0, 1, 0, 0}, KindCase{"LargestSmall", 4032, 1, 0, 0},
                          KindCase{"SmallestLarge", 4033, 0, 1, 0},
                          KindCase{"OnePage", TVK_PAGE_SIZE - TVK_PAGE_HEADER_SIZE, 0, 1, 0},
                          KindCase{"TwoPages", TVK_PAGE_SIZE - TVK_PAGE_HEADER_SIZE + 1, 0, 1, 0},
                          KindCase{"LargestLarge", TVK_LARGE_MAX, 0, 1, 0},
                          KindCase{"SmallestHuge", TVK_LARGE_MAX + 1, 0, 0, 1},
                          KindCase{"Huge20M", 20u << 20, 0, 0, 1}),
        [](const ::testing::TestParamInfo<KindCase> &i) { return std::string(i.param.name); });

TEST(TvkMem, LargeRunsCoalesceBackIntoWholeChunks)
{
    MemPtr m = running_heap();
    // Fill one chunk with runs of varied lengths, free them in a scattered
    // order: the chunk must come back whole (the trim hands it to the pool).
    std::vector<void *> v;
    std::mt19937 rng(7);
    size_t pages = 0;
    while (true) {
        size_t n = 1 + rng() % 40;
        if (pages + n > LARGE_PAGE_COUNT)
            break;
        pages += n;
        v.push_back(tvk_mem_malloc(m.get(), n * TVK_PAGE_SIZE - TVK_PAGE_HEADER_SIZE));
    }
    EXPECT_EQ(counters(m.get()).chunks_owned, 1);
    std::shuffle(v.begin(), v.end(), rng);
    for (void *p : v)
        tvk_mem_free(m.get(), p);
    // The whole chunk passes to the pool at the next flush of the thread, and
    // the same maintenance call unmaps it (the pool is then all free).
    EXPECT_EQ(tvk_mem_thread_update(m.get(), nullptr, nullptr, nullptr), 1);
    TvkMemCounters c = counters(m.get());
    EXPECT_EQ(c.large_blocks, 0);
    EXPECT_EQ(c.chunks_owned, 0);
}

TEST(TvkMemDeath, DoubleAndInvalidFrees)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MemPtr m = running_heap();
    void *a = tvk_mem_malloc(m.get(), 100);
    void *keep = tvk_mem_malloc(m.get(), 100); // keeps the page in use
    tvk_mem_free(m.get(), a);
    EXPECT_DEATH(tvk_mem_free(m.get(), a), "Suspected double free on small block");
    void *big = tvk_mem_malloc(m.get(), 20000);
    tvk_mem_free(m.get(), big);
    EXPECT_DEATH(tvk_mem_free(m.get(), big), "p->usage > PAGE_USAGE_FREE");
    tvk_mem_free(m.get(), keep);
}

#ifdef __SANITIZE_ADDRESS__
TEST(TvkMemDeath, BlocksAreDeclaredToAddressSanitizer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MemPtr m = running_heap();
    char *s = static_cast<char *>(tvk_mem_malloc(m.get(), 40));
    char *keep = static_cast<char *>(tvk_mem_malloc(m.get(), 40));
    EXPECT_DEATH(s[40] = 1, "use-after-poison");
    tvk_mem_free(m.get(), s);
    EXPECT_DEATH(s[0] = 1, "use-after-poison");
    char *l = static_cast<char *>(tvk_mem_malloc(m.get(), 10000));
    EXPECT_DEATH(l[10000] = 1, "use-after-poison");
    tvk_mem_free(m.get(), l);
    tvk_mem_free(m.get(), keep);
}
#endif

/* ---- Reallocation ---- */

TEST(TvkMem, ReallocKeepsOrMovesBlocks)
{
    MemPtr m = running_heap();
    TvkMem *h = m.get();
    // Small: kept while it fits the block size, else moved with its content.
    uint8_t *s = static_cast<uint8_t *>(tvk_mem_malloc(h, 50));
    memset(s, 0x11, 50);
    EXPECT_EQ(tvk_mem_realloc(h, s, 64), s);
    EXPECT_EQ(tvk_mem_realloc(h, s, 10), s);
    uint8_t *s2 = static_cast<uint8_t *>(tvk_mem_realloc(h, s, 65));
    ASSERT_NE(s2, s);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(s2[i], 0x11);

    // Large: a few more bytes stay in place when the run after it is free.
    uint8_t *l = static_cast<uint8_t *>(tvk_mem_malloc(h, 3 * TVK_PAGE_SIZE));
    for (size_t i = 0; i < 3 * TVK_PAGE_SIZE; i++)
        l[i] = (uint8_t)i;
    EXPECT_EQ(tvk_mem_realloc(h, l, 3 * TVK_PAGE_SIZE + 500), l);
    EXPECT_EQ(tvk_mem_realloc(h, l, 20 * TVK_PAGE_SIZE), l);
    EXPECT_EQ(tvk_mem_block_size(h, l), 20 * TVK_PAGE_SIZE);
    // A shrink keeps the block (and its pages).
    EXPECT_EQ(tvk_mem_realloc(h, l, 5000), l);
    EXPECT_EQ(tvk_mem_block_size(h, l), 5000u);
    // A run that is taken right after it makes the block move.
    void *wall = tvk_mem_malloc(h, 4 * TVK_PAGE_SIZE);
    void *grown = tvk_mem_realloc(h, l, 30 * TVK_PAGE_SIZE);
    EXPECT_NE(grown, (void *)l);
    for (size_t i = 0; i < 5000; i++)
        ASSERT_EQ(static_cast<uint8_t *>(grown)[i], (uint8_t)i);

    // Huge: always moved.
    uint8_t *g = static_cast<uint8_t *>(tvk_mem_malloc(h, TVK_LARGE_MAX + 1));
    g[TVK_LARGE_MAX] = 0x77;
    uint8_t *g2 = static_cast<uint8_t *>(tvk_mem_realloc(h, g, TVK_LARGE_MAX + 2));
    EXPECT_NE(g2, g);
    EXPECT_EQ(g2[TVK_LARGE_MAX], 0x77);

    EXPECT_EQ(tvk_mem_realloc(h, g2, 0), nullptr);
    tvk_mem_free(h, grown);
    tvk_mem_free(h, wall);
    tvk_mem_free(h, s2);
    void *n = tvk_mem_realloc(h, nullptr, 30);
    EXPECT_EQ(tvk_mem_block_size(h, n), 32u);
    tvk_mem_free(h, n);
    TvkMemCounters c = counters(h);
    EXPECT_EQ(c.small_blocks + c.large_blocks + c.huge_blocks, 0);
}

/* ---- Blocks of other threads ---- */

TEST(TvkMem, CrossThreadFreesReturnToTheOwner)
{
    MemPtr m = running_heap();
    TvkMem *h = m.get();
    std::vector<void *> blocks;
    for (int i = 0; i < 3000; i++)
        blocks.push_back(tvk_mem_malloc(h, 16 + (i % 7) * 300));
    EXPECT_EQ(counters(h).small_blocks, 3000);
    // A registered thread frees them: they travel back in batches; the rest
    // is sent when the thread ends.
    on_registered_thread(h, [&] {
        for (void *p : blocks)
            tvk_mem_free(h, p);
    });
    TvkMemCounters c = counters(h);
    EXPECT_EQ(c.small_blocks - c.buckets, 3000); // not freed by the other thread
    EXPECT_EQ(c.buckets, 1);
    EXPECT_EQ(c.pending, 3000);
    EXPECT_EQ(c.outgoing, 0);
    // The owner frees what came back in its maintenance, in slices.
    int rounds = 0;
    while (tvk_mem_thread_update(h, nullptr, nullptr, nullptr) && rounds < 1000)
        rounds++;
    c = counters(h);
    EXPECT_EQ(c.small_blocks - c.buckets, 0);
    EXPECT_EQ(c.pending, 0);
    EXPECT_GE(rounds, 1);

    // Realloc of another thread's block moves it into the caller's heap.
    char *x = static_cast<char *>(tvk_mem_malloc(h, 100));
    strcpy(x, "moved");
    char *y = nullptr;
    on_registered_thread(h, [&] {
        y = static_cast<char *>(tvk_mem_realloc(h, x, 60));
        EXPECT_NE(y, x);
        EXPECT_STREQ(y, "moved");
    });
    tvk_mem_free(h, y); // a block of the ended thread: freed into its heap when sent
    while (tvk_mem_thread_update(h, nullptr, nullptr, nullptr))
        ;
    c = counters(h);
    EXPECT_EQ(c.small_blocks - c.buckets, 0);
    EXPECT_EQ(c.outgoing + c.pending, 0);
}

TEST(TvkMem, FreesAfterTheOwnerEnded)
{
    MemPtr m = running_heap();
    TvkMem *h = m.get();
    std::vector<void *> blocks;
    on_registered_thread(h, [&] {
        for (int i = 0; i < 200; i++)
            blocks.push_back(tvk_mem_malloc(h, i % 2 ? 100 : 20000));
    });
    EXPECT_EQ(counters(h).small_blocks, 100);
    EXPECT_EQ(counters(h).large_blocks, 100);
    // This thread frees them into its outgoing buckets; sending finds the
    // owner ended and frees them into its heap.
    for (void *p : blocks)
        tvk_mem_free(h, p);
    EXPECT_EQ(counters(h).outgoing, 200);
    tvk_mem_thread_update(h, nullptr, nullptr, nullptr);
    TvkMemCounters c = counters(h);
    EXPECT_EQ(c.outgoing, 0);
    EXPECT_EQ(c.small_blocks - c.buckets, 0);
    EXPECT_EQ(c.large_blocks, 0);

    // The same from an unregistered thread, which hands blocks over at once.
    blocks.clear();
    on_registered_thread(h, [&] {
        for (int i = 0; i < 50; i++)
            blocks.push_back(tvk_mem_malloc(h, 300));
    });
    std::thread([&] {
        for (void *p : blocks)
            tvk_mem_free(h, p);
    }).join();
    c = counters(h);
    EXPECT_EQ(c.small_blocks - c.buckets, 0);

    // The next thread of the slot takes the ended thread's state over.
    on_registered_thread(h, [&] {
        void *p = tvk_mem_malloc(h, 64);
        EXPECT_NE(p, nullptr);
        tvk_mem_free(h, p);
    });
    c = counters(h);
    EXPECT_EQ(c.small_blocks - c.buckets, 0);
}

TEST(TvkMem, UnregisteredThreadsShareOneHeap)
{
    MemPtr m = running_heap();
    TvkMem *h = m.get();
    std::vector<std::thread> th;
    std::atomic<int> bad{0};
    std::vector<void *> from_threads(4);
    for (int t = 0; t < 4; t++)
        th.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<std::pair<uint8_t *, size_t>> live;
            for (int i = 0; i < 20000; i++) {
                if (live.size() < 64 && rng() % 2) {
                    size_t n = 1 + rng() % 3000;
                    auto *p = static_cast<uint8_t *>(tvk_mem_malloc(h, n));
                    memset(p, t + 1, n);
                    live.push_back({p, n});
                } else if (!live.empty()) {
                    auto [p, n] = live.back();
                    live.pop_back();
                    for (size_t k = 0; k < n; k++)
                        if (p[k] != t + 1)
                            bad++;
                    tvk_mem_free(h, p);
                }
            }
            for (auto &b : live)
                tvk_mem_free(h, b.first);
            from_threads[t] = tvk_mem_malloc(h, 500);
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(bad.load(), 0);
    TvkMemCounters c = counters(h);
    EXPECT_EQ(c.small_blocks, 4);
    // A registered thread frees the shared heap's blocks through the buckets.
    for (void *p : from_threads)
        tvk_mem_free(h, p);
    tvk_mem_thread_update(h, nullptr, nullptr, nullptr);
    c = counters(h);
    EXPECT_EQ(c.pending, 4);
    EXPECT_EQ(c.small_blocks - c.buckets, 4);
}

TEST(TvkMem, ThreadMaintenanceGivesChunksBack)
{
    MemPtr m = running_heap();
    TvkMem *h = m.get();
    std::vector<void *> v;
    for (int i = 0; i < 8; i++)
        v.push_back(tvk_mem_malloc(h, TVK_LARGE_MAX));
    TvkMemCounters c = counters(h);
    EXPECT_EQ(c.chunks_owned, 8);
    int64_t mapped = c.mapped_bytes;
    for (void *p : v)
        tvk_mem_free(h, p);
    // The first update hands the whole chunks to the pool, later ones unmap
    // them one at a time while more than half of the pool is free.
    int unmapped = 0;
    for (int i = 0; i < 20; i++)
        unmapped += tvk_mem_thread_update(h, nullptr, nullptr, nullptr);
    c = counters(h);
    EXPECT_EQ(c.chunks_owned, 0);
    EXPECT_EQ(unmapped, 8);
    EXPECT_EQ(c.mapped_bytes, mapped - 8 * (int64_t)TVK_CHUNK_MAP_SIZE);
}

TEST(TvkMem, RealTimeModeLeavesUnmappingForLater)
{
    MemPtr m = running_heap();
    TvkMem *h = m.get();
    std::vector<void *> v;
    for (int i = 0; i < 4; i++)
        v.push_back(tvk_mem_malloc(h, TVK_LARGE_MAX));
    for (void *p : v)
        tvk_mem_free(h, p);
    tvk_mem_set_realtime(h, 1);
    // The chunks go back to the pool, but a real-time thread unmaps nothing.
    EXPECT_EQ(tvk_mem_thread_update(h, nullptr, nullptr, nullptr), 0);
    TvkMemCounters c = counters(h);
    EXPECT_EQ(c.chunks_owned, 4);
    EXPECT_EQ(c.chunks_free, 4);
    tvk_mem_set_realtime(h, 0);
    EXPECT_EQ(tvk_mem_thread_update(h, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(counters(h).chunks_owned, 3);
}

TEST(TvkMem, StopFlagAndCallbackOfTheMaintenance)
{
    MemPtr m = running_heap();
    TvkMem *h = m.get();
    std::vector<void *> blocks;
    for (int i = 0; i < 300; i++)
        blocks.push_back(tvk_mem_malloc(h, 40));
    on_registered_thread(h, [&] {
        for (void *p : blocks)
            tvk_mem_free(h, p);
    });
    std::vector<int> calls;
    auto cb = [](void *o, int begin) { static_cast<std::vector<int> *>(o)->push_back(begin); };
    int32_t stop = 1;
    // Stop already asked: nothing freed, but the callback brackets the try.
    EXPECT_EQ(tvk_mem_thread_update(h, cb, &calls, &stop), 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 0}));
    EXPECT_EQ(counters(h).pending, 300);
    stop = 0;
    EXPECT_EQ(tvk_mem_thread_update(h, cb, &calls, &stop), 1);
    TvkMemCounters c = counters(h);
    EXPECT_EQ(c.pending, 0);
    EXPECT_EQ(c.small_blocks - c.buckets, 0);
}

/* ---- Start-up phase: reserve, locking and huge pages ---- */

struct MapLog {
    std::atomic<int> huge_tries{0}, plain{0}, locks{0};
    bool refuse_huge = true;
};

void *
log_mmap(void *o, void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    auto *l = static_cast<MapLog *>(o);
    if (flags & MAP_HUGETLB) {
        l->huge_tries++;
        EXPECT_EQ(len % 4096, 0u);
        if (l->refuse_huge) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
    } else {
        l->plain++;
    }
    return mmap(addr, len, prot, flags, fd, off);
}

int
log_mlock(void *o, const void *, size_t)
{
    static_cast<MapLog *>(o)->locks++;
    return 0; // not really locked: the test must not need the privilege
}

TEST(TvkMem, StartupTriesHugePagesAndFallsBack)
{
    MapLog log;
    TvkMemHooks hk{};
    hk.mmap = log_mmap;
    hk.mlock = log_mlock;
    hk.opaque = &log;
    hk.phase = 0;
    MemPtr m(tvk_mem_create_hooked(16, &hk));
    ASSERT_NE(m, nullptr);
    TvkMem *h = m.get();
    tvk_numa_idx_get(h);
    // Binding in the start-up phase reserves 2 chunks per thread + 4, each
    // tried on huge pages first, and locks every mapping.
    TvkMemCounters c = counters(h);
    EXPECT_EQ(c.chunks_free, 6);
    EXPECT_EQ(c.chunks_owned, 6);
    EXPECT_EQ(log.huge_tries.load(), 6);
    EXPECT_EQ(log.locks.load(), log.plain.load());
    EXPECT_EQ(c.huge_tlb_maps, 0);
    void *p = tvk_mem_malloc(h, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(counters(h).chunks_free, 5); // taken from the reserve, not mapped
    EXPECT_EQ(log.huge_tries.load(), 6);
    void *g = tvk_mem_malloc(h, 7 << 20); // huge blocks try huge pages too
    EXPECT_EQ(log.huge_tries.load(), 7);
    tvk_mem_free(h, g);
    tvk_mem_free(h, p);
}

TEST(TvkMem, RunningPhaseNeitherLocksNorTriesHugePages)
{
    MapLog log;
    TvkMemHooks hk{};
    hk.mmap = log_mmap;
    hk.mlock = log_mlock;
    hk.opaque = &log;
    MemPtr m = running_heap(hk);
    TvkMem *h = m.get();
    void *p = tvk_mem_malloc(h, 1000);
    void *g = tvk_mem_malloc(h, 7 << 20);
    EXPECT_EQ(log.huge_tries.load(), 0);
    EXPECT_EQ(log.locks.load(), 0);
    EXPECT_EQ(counters(h).chunks_free, 0); // no reserve
    tvk_mem_free(h, g);
    tvk_mem_free(h, p);
}

TEST(TvkMem, StartupOnTheRealSystem)
{
    // Whatever the machine offers (huge pages reserved or not, a locked-memory
    // limit or not), the start-up phase must yield working chunks.
    TvkMemHooks hk{};
    hk.phase = 0;
    MemPtr m(tvk_mem_create_hooked(16, &hk));
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t *> v;
    for (int i = 0; i < 3; i++) {
        auto *p = static_cast<uint8_t *>(tvk_mem_malloc(m.get(), TVK_LARGE_MAX));
        ASSERT_NE(p, nullptr);
        memset(p, i, TVK_LARGE_MAX);
        v.push_back(p);
    }
    for (auto *p : v) {
        EXPECT_EQ(p[TVK_LARGE_MAX - 1], p[0]);
        tvk_mem_free(m.get(), p);
    }
}

TEST(TvkMem, MappingFailureReturnsNull)
{
    TvkMemHooks hk{};
    hk.mmap = [](void *o, void *addr, size_t len, int prot, int flags, int fd,
                 off_t off) -> void * {
        if (len > *static_cast<size_t *>(o))
            return MAP_FAILED;
        return mmap(addr, len, prot, flags, fd, off);
    };
    size_t limit = 1 << 20; // records only, no chunk
    hk.opaque = &limit;
    MemPtr m = running_heap(hk);
    testing::internal::CaptureStderr();
    void *p = tvk_mem_malloc(m.get(), 100);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(err, "MMAP failed: 6295552bytes\n");
    EXPECT_EQ(counters(m.get()).chunks_owned, 0);
    limit = SIZE_MAX;
    p = tvk_mem_malloc(m.get(), 100);
    EXPECT_NE(p, nullptr);
    tvk_mem_free(m.get(), p);
}

/* ---- Statistics ---- */

TEST(TvkMem, StatisticsReport)
{
    MemPtr m = running_heap();
    TvkMem *h = m.get();
    std::vector<void *> keep;
    for (int i = 0; i < 10; i++)
        keep.push_back(tvk_mem_malloc(h, 100));
    keep.push_back(tvk_mem_malloc(h, 20000));
    keep.push_back(tvk_mem_malloc(h, 8 << 20));
    void *mine = tvk_mem_malloc(h, 64);
    std::string out;
    on_registered_thread(
            h,
            [&] {
                tvk_mem_free(h, mine); // stays in this thread's bucket for the main thread
                testing::internal::CaptureStdout();
                tvk_mem_print_stats(h);
                out = testing::internal::GetCapturedStdout();
            },
            true);
    std::vector<std::string> lines;
    for (size_t a = 0, b; a < out.size(); a = b + 1) {
        b = out.find('\n', a);
        lines.push_back(out.substr(a, b - a));
    }
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "       -------- Small -------- -- Large -- ------ Huge ------ Free "
                        "--------- Flush --------");
    EXPECT_EQ(lines[1], " # N @       #       L     max     #   max     #   max   size full  "
                        "Loc  Rem  Lim    +/   - Pend/ Max b/us");
    // One row per thread in the format of the report.
    struct Row {
        int slot, pool, small, pages, pages_max, large, large_max, huge, huge_max;
        char letter;
        long huge_kb;
        int full, loc, rem, lim, in, freed, pend, pend_max;
        float rate;
    };
    auto row = [](const std::string &l, Row &r) {
        return sscanf(l.c_str(), "%d %c %d %d %d %d %d %d %d %d %ld %d %d %d %d %d/%d %d/%d %f",
                      &r.slot, &r.letter, &r.pool, &r.small, &r.pages, &r.pages_max, &r.large,
                      &r.large_max, &r.huge, &r.huge_max, &r.huge_kb, &r.full, &r.loc, &r.rem,
                      &r.lim, &r.in, &r.freed, &r.pend, &r.pend_max, &r.rate) == 20;
    };
    // Slot 0 is the main thread: 11 small blocks in 2 pages (100 bytes: one
    // class, 64 bytes: another), 1 large, 1 huge of 8 MB + 128 bytes.
    Row r{};
    ASSERT_TRUE(row(lines[2], r)) << lines[2];
    EXPECT_EQ(lines[2].substr(0, 6), " 0 m 0");
    EXPECT_EQ(r.small, 11);
    EXPECT_EQ(r.pages, 2);
    EXPECT_EQ(r.large, 1);
    EXPECT_EQ(r.huge, 1);
    EXPECT_EQ(r.huge_kb, 8192); // (8 MB + 128) / 1024
    EXPECT_EQ(r.loc, 13);       // local operations
    EXPECT_EQ(r.lim, 1000);     // flush limit before the first flush
    EXPECT_FLOAT_EQ(r.rate, 1.0f);
    // The other thread holds one small block, its bucket for the main thread,
    // with the block it freed.
    ASSERT_TRUE(row(lines[3], r)) << lines[3];
    EXPECT_EQ(r.letter, 'T');
    EXPECT_EQ(r.small, 1);
    EXPECT_EQ(r.rem, 1);
    const int other = r.slot;
    EXPECT_EQ(lines[4], std::to_string(other) + " => 0: 1 block(s)");
    EXPECT_EQ(lines[5].rfind("MMAP size:   ", 0), 0u);
    EXPECT_EQ(lines[6], "Huge mem:    8,388,736");
    // Two chunks lent: one to each thread.
    EXPECT_EQ(lines[7].rfind("Numa pool 0:", 0), 0u) << out;
    EXPECT_NE(out.find("\n  Threads:     2\n  Large mem:   12,582,912\n  Large count: 2\n"
                       "  Large free:  0\n"),
              std::string::npos)
            << out;
    EXPECT_NE(out.find("\nNuma nodes\n"), std::string::npos);
    for (void *p : keep)
        tvk_mem_free(h, p);
}

struct ThousandsCase {
    int64_t v;
    const char *text;
};

TEST(TvkMem, FormatThousands)
{
    const ThousandsCase cases[] = {{0, "0"},
                                   {7, "7"},
                                   {999, "999"},
                                   {1000, "1,000"},
                                   {-1000, "-1,000"},
                                   {6291456, "6,291,456"},
                                   {-123456789, "-123,456,789"},
                                   {999999999999999999, "999,999,999,999,999,999"},
                                   {-99999999999999999, "-99,999,999,999,999,999"},
                                   {-999999999999999999, "?"},
                                   {1000000000000000000, "?"},
                                   {INT64_MIN, "?"},
                                   {INT64_MAX, "?"}};
    for (auto &c : cases) {
        char buf[24];
        EXPECT_STREQ(tvk_format_thousands(buf, c.v), c.text) << c.v;
    }
}

/* ---- Differential stress against the C library ---- */

struct Allocator {
    void *(*malloc)(void *ctx, size_t n);
    void (*free)(void *ctx, void *p);
    void *(*realloc)(void *ctx, void *p, size_t n);
    void *ctx;
};

// Blocks above 4 KB are filled and summed at a sample of their bytes: 1 KB
// at each end and one byte in 64 between.
inline size_t
next_index(size_t i, size_t n)
{
    if (n <= 4096 || i < 1024 || i + 1024 >= n)
        return i + 1;
    size_t j = i + 64;
    return j + 1024 >= n ? n - 1024 : j;
}

uint64_t
fill(uint8_t *p, size_t n, uint64_t seed)
{
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + n + 1, sum = 0;
    for (size_t i = 0; i < n; i = next_index(i, n)) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        p[i] = (uint8_t)x;
        sum = sum * 31 + p[i];
    }
    return sum;
}

// The sum of the bytes that fill() wrote into a block of @p n bytes, up to
// @p limit.
uint64_t
checksum(const uint8_t *p, size_t n, size_t limit = SIZE_MAX)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < n && i < limit; i = next_index(i, n))
        sum = sum * 31 + p[i];
    return sum;
}

// One block on its way to another thread.
struct Parcel {
    uint8_t *p;
    size_t n;
    uint64_t sum;
};

struct Mailbox {
    std::mutex mu;
    std::vector<Parcel> q;
};

constexpr int STRESS_THREADS = 4;

// Each thread makes a seeded sequence of allocations, reallocations and
// frees; a third of its blocks go to the next thread, which checks and frees
// (or first grows) them. Returns, per thread, the digest of every content
// check it made: the same for any allocator that keeps contents intact.
std::vector<uint64_t>
stress(const Allocator &a, bool registered, int ops)
{
    std::vector<uint64_t> digest(STRESS_THREADS, 0);
    std::vector<Mailbox> box(STRESS_THREADS);
    std::atomic<int> done{0};
    std::atomic<int> corrupt{0};
    auto body = [&](int t) {
        std::mt19937_64 rng(1000 + t);
        std::vector<Parcel> live;
        uint64_t d = 0, recv = 0;
        auto check = [&](const Parcel &pc) {
            uint64_t s = checksum(pc.p, pc.n);
            if (s != pc.sum)
                corrupt++;
            d = d * 1000003 + s;
        };
        auto size = [&]() -> size_t {
            uint64_t r = rng() % 1000;
            if (r < 700)
                return rng() % 512;
            if (r < 960)
                return 512 + rng() % 4000;
            if (r < 999)
                return 4033 + rng() % 64000;
            return TVK_LARGE_MAX - 1000 + rng() % 3000; // around the huge limit
        };
        for (int i = 0; i < ops; i++) {
            uint64_t r = rng() % 100;
            if (r < 45 || live.empty()) {
                size_t n = size();
                auto *p = static_cast<uint8_t *>(a.malloc(a.ctx, n));
                if (!p) {
                    corrupt++;
                    continue;
                }
                live.push_back({p, n, fill(p, n, rng())});
            } else if (r < 60) {
                // The kept prefix must survive a move.
                Parcel &pc = live[rng() % live.size()];
                size_t n = size();
                size_t keep = n < pc.n ? n : pc.n;
                uint64_t before = checksum(pc.p, pc.n, keep);
                auto *p = static_cast<uint8_t *>(a.realloc(a.ctx, pc.p, n));
                if (!p) {
                    corrupt++;
                    continue;
                }
                uint64_t after = checksum(p, pc.n, keep);
                if (after != before)
                    corrupt++;
                d = d * 1000003 + after;
                pc = {p, n, fill(p, n, rng())};
            } else if (r < 80) {
                size_t k = rng() % live.size();
                check(live[k]);
                a.free(a.ctx, live[k].p);
                live[k] = live.back();
                live.pop_back();
            } else {
                size_t k = rng() % live.size();
                Mailbox &mb = box[(t + 1) % STRESS_THREADS];
                std::lock_guard<std::mutex> g(mb.mu);
                mb.q.push_back(live[k]);
                live[k] = live.back();
                live.pop_back();
            }
            if (i % 64 == 0) {
                std::vector<Parcel> in;
                {
                    std::lock_guard<std::mutex> g(box[t].mu);
                    in.swap(box[t].q);
                }
                // Arrival times vary between runs: an order-free sum.
                for (auto &pc : in) {
                    uint64_t s = checksum(pc.p, pc.n);
                    if (s != pc.sum)
                        corrupt++;
                    recv += s * 2654435761u;
                    if (s % 3 == 0) {
                        auto *p = static_cast<uint8_t *>(a.realloc(a.ctx, pc.p, pc.n + 100));
                        if (checksum(p, pc.n) != pc.sum)
                            corrupt++;
                        a.free(a.ctx, p);
                    } else {
                        a.free(a.ctx, pc.p);
                    }
                }
            }
        }
        for (auto &pc : live) {
            check(pc);
            a.free(a.ctx, pc.p);
        }
        done++;
        // Parcels still arriving are freed once every thread has finished.
        while (done.load() < STRESS_THREADS)
            std::this_thread::yield();
        std::vector<Parcel> in;
        {
            std::lock_guard<std::mutex> g(box[t].mu);
            in.swap(box[t].q);
        }
        for (auto &pc : in) {
            uint64_t s = checksum(pc.p, pc.n);
            if (s != pc.sum)
                corrupt++;
            recv += s * 2654435761u;
            a.free(a.ctx, pc.p);
        }
        digest[t] = d * 0x9E3779B97F4A7C15ull + recv;
    };
    std::vector<std::thread> th;
    std::vector<DsuThread *> dt(STRESS_THREADS);
    struct Arg {
        decltype(body) *fn;
        int t;
        const Allocator *a;
    };
    std::vector<Arg> args(STRESS_THREADS);
    for (int t = 0; t < STRESS_THREADS; t++) {
        if (registered) {
            args[t] = {&body, t, &a};
            EXPECT_EQ(dsu_thread_create(
                              &dt[t],
                              [](void *o) -> void * {
                                  auto *x = static_cast<Arg *>(o);
                                  (*x->fn)(x->t);
                                  if (x->a->ctx)
                                      tvk_mem_thread_end(static_cast<TvkMem *>(x->a->ctx));
                                  return nullptr;
                              },
                              &args[t], nullptr),
                      0);
        } else {
            th.emplace_back(body, t);
        }
    }
    for (auto &x : th)
        x.join();
    for (int t = 0; registered && t < STRESS_THREADS; t++)
        dsu_thread_join(dt[t], nullptr);
    EXPECT_EQ(corrupt.load(), 0);
    return digest;
}

const Allocator libc_alloc = {
        [](void *, size_t n) { return malloc(n ? n : 1); },
        [](void *, void *p) { free(p); },
        [](void *, void *p, size_t n) { return realloc(p, n ? n : 1); },
        nullptr,
};

Allocator
tvk_alloc(TvkMem *m)
{
    return {[](void *c, size_t n) { return tvk_mem_malloc(static_cast<TvkMem *>(c), n); },
            [](void *c, void *p) { tvk_mem_free(static_cast<TvkMem *>(c), p); },
            [](void *c, void *p, size_t n) {
                return tvk_mem_realloc(static_cast<TvkMem *>(c), p, n ? n : 1);
            },
            m};
}

class TvkMemStress : public ::testing::TestWithParam<bool>
{
};

TEST_P(TvkMemStress, SameContentsAsTheCLibrary)
{
    const bool registered = GetParam();
#ifdef __SANITIZE_ADDRESS__
    const int ops = 3000;
#else
    const int ops = 8000;
#endif
    std::vector<uint64_t> want = stress(libc_alloc, false, ops);
    MemPtr m = running_heap();
    std::vector<uint64_t> got = stress(tvk_alloc(m.get()), registered, ops);
    EXPECT_EQ(got, want);
    // Whatever is still travelling back is freed by its owners; then nothing
    // is left in use.
    tvk_mem_thread_update(m.get(), nullptr, nullptr, nullptr);
    TvkMemCounters c = counters(m.get());
    EXPECT_EQ(c.outgoing, 0);
    EXPECT_EQ(c.large_blocks + c.huge_blocks, 0);
    EXPECT_EQ(c.small_blocks - c.buckets, 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, TvkMemStress, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Registered" : "Unregistered");
                         });

} // namespace
