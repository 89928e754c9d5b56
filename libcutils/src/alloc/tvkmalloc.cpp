// The process heap: per-thread heaps over 6 MB chunks from per-NUMA-node
// pools, blocks freed by other threads handed back in batches.
#include "libcutils/tvkmalloc.h"

#include "alloc/alloc_internal.h"

#include "libcutils/assert.h"
#include "libcutils/cpu.h"
#include "libcutils/cutils.h"
#include "libcutils/list.h"
#include "libcutils/thread.h"

#include <errno.h>
#include <numa.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define TVK_HEAP_ASAN 1
#endif

#ifndef MAP_HUGE_2MB
#define MAP_HUGE_2MB (21 << 26)
#endif

/* ---- Records ---- */

enum {
    PAGE_USAGE_FREE = 1,
    PAGE_USAGE_LARGE = 2,
    PAGE_USAGE_SMALL = 3,
    PAGE_USAGE_HUGE = 4,
};

enum {
    SLOT_COUNT = TVK_THREAD_SLOTS + 1, ///< registry slots and the shared one
    CHAIN_END = 0xFFFF,
    RUN_MAP_WORDS = LARGE_PAGE_COUNT / 64,
    HUGE_TLB_SIZE = 2 * 1024 * 1024,
    MAP_UNIT = 4096,
    FLUSH_LIMIT_START = 1000,
    FLUSH_LIMIT_MIN = 10,
};

struct TvkThreadState;

// The first 128 bytes of every page run, small page and huge mapping.
struct TvkPage {
    ListHead link;                           ///< free-run list, partial-page list or huge list
    uint8_t numa_idx;                        ///< pool of the chunk (page 0 of a chunk)
    uint16_t large_offset;                   ///< page index in its chunk, 0 to 767
    uint16_t large_count;                    ///< run length, pages
    uint16_t prev_count;                     ///< length of the run before it, pages
    uint8_t small_index;                     ///< size class of a small page
    uint64_t bitmap[SMALL_PAGE_BITMAP_SIZE]; ///< bit set: block in use
    TvkThreadState *thread_state;            ///< owner
    uint8_t usage;                           ///< PAGE_USAGE_*; 0 is never valid
    uint8_t mmap_offset;                     ///< 4 KB units from the mapping to this page
    uint8_t small_count;                     ///< blocks of a small page
    uint8_t small_used;                      ///< of those, in use
    uint32_t size;                           ///< small: block size; large: requested size
    uint8_t huge_tlb;                        ///< the mapping is on 2 MB pages (chunk page 0, huge)
    uint64_t huge_size;                      ///< huge: requested size plus header, bytes
    ListHead chunk_link;                     ///< page 0 of a chunk lent to a heap: its chunk list
};
static_assert(sizeof(TvkPage) <= TVK_PAGE_HEADER_SIZE, "page header fits its 128 bytes");
static_assert(std::is_standard_layout_v<TvkPage>);

struct TvkBucket {
    ListHead blocks; ///< blocks to hand back to one owner
    uint32_t count;
    uint16_t next; ///< next bucket of the chain, CHAIN_END at its end
};

struct TvkAllocStats {
    int32_t count;
    int32_t max;
};

struct TvkNumaPool {
    tvk_mutex lock;
    struct bitmask *nodes; ///< NUMA nodes it serves
    ListHead free_chunks;  ///< through page 0's link
    int32_t index;
    int32_t threads;     ///< thread states using it
    int32_t free_count;  ///< chunks in free_chunks
    int32_t owned_count; ///< chunks it owns, free or lent
    int32_t trim;        ///< more than half of its chunks are free (atomic)
};

struct TvkHeap;

struct TvkThreadState {
    TvkHeap *heap;
    uint16_t index;
    uint16_t chain_head; ///< first bucket holding blocks, CHAIN_END when none
    TvkBucket *buckets[SLOT_COUNT];
    uint8_t realtime;
    uint32_t outgoing_count; ///< blocks in buckets
    uint32_t local_count;    ///< allocations since the last flush
    uint32_t flush_limit;
    uint32_t flush_limit_max;
    int64_t next_adjust_ns;
    ListHead received;      ///< blocks handed back, not yet freed
    int32_t received_count; ///< pending
    int32_t received_max;
    float free_rate;       ///< blocks per microsecond
    uint32_t free_budget;  ///< microseconds
    uint32_t avg_received; ///< per flush
    uint32_t avg_freed;    ///< per flush
    tvk_mutex lock;        ///< guards incoming, incoming_count, accepting
    ListHead incoming;
    uint32_t incoming_count;
    uint8_t accepting;     ///< 1 while a thread owns the state
    pthread_t bound;       ///< owning thread, 0 when none
    struct bitmask *nodes; ///< the owner's memory node set
};

struct TvkHeap {
    uint32_t header_size;
    TvkMem *mem;
    TvkThreadState *state;
    TvkNumaPool *pool;
    TvkAllocStats large_alloc_stats;
    TvkAllocStats small_page_stats;
    int32_t small_alloc_count;
    TvkAllocStats huge_alloc_stats;
    int64_t huge_bytes;
    ListHead free_large_pages[LARGE_PAGE_COUNT]; ///< by run length 1 to 768
    ListHead small_pages[SMALL_PAGE_INDEX_MAX];  ///< pages with free blocks, by class
    uint64_t run_map[RUN_MAP_WORDS];             ///< bit n - 1: free_large_pages[n - 1] not empty
    ListHead huge_list;
    ListHead chunks; ///< chunks lent by the pool
};

struct TvkSizeClass {
    uint16_t size;  ///< block size, bytes
    uint16_t count; ///< blocks per page
};

struct TvkMem {
    TvkThreadState *threads[SLOT_COUNT];
    uint32_t header_size;
    uint32_t class_shift;
    uint32_t small_max;
    uint32_t small_index_max;
    uint8_t size_class[SMALL_PAGE_INDEX_MAX];
    TvkSizeClass classes[SMALL_PAGE_INDEX_MAX];
    tvk_mutex registry_lock;
    int32_t numa_count;
    TvkNumaPool pools[TVK_NUMA_NODES_MAX];
    int64_t mapped_bytes; ///< atomic
    // Beyond the heap proper.
    uint64_t id;           ///< unique per heap, for the thread-local cache
    tvk_mutex shared_lock; ///< the heap of unregistered threads
    TvkMemHooks hooks;
    int32_t huge_tlb_maps; ///< atomic
    uint32_t map_size;     ///< bytes of this record's mapping
};
static_assert(sizeof(TvkMem) <= TVK_PAGE_SIZE, "heap record fits one 8 KB mapping");

static uint64_t heap_ids; // atomic

// The calling thread's state in the heap it used last.
static thread_local uint64_t tls_heap_id;
static thread_local TvkThreadState *tls_state;
// Set while the thread binds: allocations it makes meanwhile go to the
// shared heap.
static thread_local int tls_binding;

/* ---- Sanitizer declarations ---- */

#ifdef TVK_HEAP_ASAN
static void
asan_poison(const void *p, size_t n)
{
    if (n)
        __asan_poison_memory_region(p, n);
}
static void
asan_unpoison(const void *p, size_t n)
{
    if (n)
        __asan_unpoison_memory_region(p, n);
}
#else
static inline void
asan_poison(const void *, size_t)
{
}
static inline void
asan_unpoison(const void *, size_t)
{
}
#endif

/* ---- Pages ---- */

static inline TvkPage *
page_at(TvkPage *p, int k)
{
    return reinterpret_cast<TvkPage *>(reinterpret_cast<uint8_t *>(p) + (size_t)k * TVK_PAGE_SIZE);
}

static inline TvkPage *
page_of(const void *block)
{
    return reinterpret_cast<TvkPage *>((uintptr_t)block & ~(uintptr_t)(TVK_PAGE_SIZE - 1));
}

static inline uint8_t *
page_data(TvkPage *p)
{
    return reinterpret_cast<uint8_t *>(p) + TVK_PAGE_HEADER_SIZE;
}

// Page bodies of a free run are out of bounds; headers never are.
static void
poison_run(TvkPage *p, int count)
{
#ifdef TVK_HEAP_ASAN
    for (int k = 0; k < count; k++)
        asan_poison(page_data(page_at(p, k)), TVK_PAGE_SIZE - TVK_PAGE_HEADER_SIZE);
#else
    (void)p;
    (void)count;
#endif
}

static inline void
list_splice_front(ListHead *src, ListHead *dst)
{
    if (list_empty(src))
        return;
    ListHead *first = src->next, *last = src->prev, *at = dst->next;
    dst->next = first;
    first->prev = dst;
    last->next = at;
    at->prev = last;
    init_list_head(src);
}

static inline void
stats_inc(TvkAllocStats *s)
{
    if (++s->count > s->max)
        s->max = s->count;
}

/* ---- Mappings ---- */

// Until the start barrier is released the heap reserves, locks and tries
// huge pages.
static bool
startup_phase(const TvkMemHooks *hk)
{
    if (hk->phase >= 0)
        return hk->phase == 0;
    return !dsu_is_running();
}

static void *
sys_mmap(const TvkMemHooks *hk, size_t len, int flags)
{
    if (hk->mmap)
        return hk->mmap(hk->opaque, nullptr, len, PROT_READ | PROT_WRITE, flags, -1, 0);
    return mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, -1, 0);
}

static size_t
map_length(size_t len, bool huge_tlb)
{
    size_t unit = huge_tlb ? HUGE_TLB_SIZE : MAP_UNIT;
    return (len + unit - 1) & ~(unit - 1);
}

// @p m is null only while the heap record itself is mapped. Under
// AddressSanitizer the mapping is a LeakSanitizer root region (blocks in it
// hold pointers to memory of the C allocator) unless @p lsan_root is false:
// chunks are roots only while a heap holds them (chunk_root_add).
static void *
tvk_mem_mmap(TvkMem *m, const TvkMemHooks *hk, size_t len, bool *huge_tlb, bool lsan_root = true)
{
    len = map_length(len, false);
    const bool startup = startup_phase(hk);
    void *p = MAP_FAILED;
    bool tlb = false;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (startup && len >= TVK_CHUNK_SIZE) {
        p = sys_mmap(hk, len, flags | MAP_HUGETLB | MAP_HUGE_2MB);
        tlb = p != MAP_FAILED;
    }
    if (p == MAP_FAILED)
        p = sys_mmap(hk, len, flags);
    if (p == MAP_FAILED) {
        fprintf(stderr, "MMAP failed: %zubytes\n", len);
        return nullptr;
    }
    size_t real = map_length(len, tlb);
    if (startup) {
        // Locking is best effort: the limit of locked memory may refuse it.
        if (hk->mlock)
            hk->mlock(hk->opaque, p, real);
        else
            mlock(p, real);
    }
#ifdef TVK_HEAP_ASAN
    if (lsan_root)
        __lsan_register_root_region(p, real);
#else
    (void)lsan_root;
#endif
    if (m) {
        __atomic_add_fetch(&m->mapped_bytes, (int64_t)real, __ATOMIC_RELAXED);
        if (tlb)
            __atomic_add_fetch(&m->huge_tlb_maps, 1, __ATOMIC_RELAXED);
    }
    if (huge_tlb)
        *huge_tlb = tlb;
    return p;
}

static void
tvk_mem_munmap(TvkMem *m, void *p, size_t len, bool huge_tlb, bool lsan_root = true)
{
    size_t real = map_length(len, huge_tlb);
#ifdef TVK_HEAP_ASAN
    asan_unpoison(p, real);
    if (lsan_root)
        __lsan_unregister_root_region(p, real);
#else
    (void)lsan_root;
#endif
    munmap(p, real);
    if (m) {
        __atomic_sub_fetch(&m->mapped_bytes, (int64_t)real, __ATOMIC_RELAXED);
        if (huge_tlb)
            __atomic_sub_fetch(&m->huge_tlb_maps, 1, __ATOMIC_RELAXED);
    }
}

/* ---- Chunks and pools ---- */

// A new chunk of @p pool, outside any lock. @return its page 0 or null. It
// is no LeakSanitizer root until a heap takes it.
static TvkPage *
chunk_map(TvkMem *m, TvkNumaPool *pool)
{
    bool tlb = false;
    uint8_t *base =
            static_cast<uint8_t *>(tvk_mem_mmap(m, &m->hooks, TVK_CHUNK_MAP_SIZE, &tlb, false));
    if (!base)
        return nullptr;
    TvkPage *p = reinterpret_cast<TvkPage *>(((uintptr_t)base + TVK_PAGE_SIZE - 1) &
                                             ~(uintptr_t)(TVK_PAGE_SIZE - 1));
    p->mmap_offset = (uint8_t)(((uint8_t *)p - base) / MAP_UNIT);
    p->huge_tlb = tlb;
    p->numa_idx = (uint8_t)pool->index;
    init_list_head(&p->link);
    init_list_head(&p->chunk_link);
    return p;
}

// Only chunks of a pool's free list are unmapped: none is a root.
static void
chunk_unmap(TvkMem *m, TvkPage *p)
{
    uint8_t *base = reinterpret_cast<uint8_t *>(p) - (size_t)p->mmap_offset * MAP_UNIT;
    tvk_mem_munmap(m, base, TVK_CHUNK_MAP_SIZE, p->huge_tlb, false);
}

// A chunk is a LeakSanitizer root region while it is in a heap's chunk list:
// the reserve in the pools holds no block, and every region is scanned word
// by word at each sanitized exit (hundreds of megabytes of reserve cost
// about a second each time).
static void
chunk_root_add(TvkPage *c)
{
#ifdef TVK_HEAP_ASAN
    uint8_t *base = reinterpret_cast<uint8_t *>(c) - (size_t)c->mmap_offset * MAP_UNIT;
    __lsan_register_root_region(base, map_length(TVK_CHUNK_MAP_SIZE, c->huge_tlb));
#else
    (void)c;
#endif
}

static void
chunk_root_del(TvkPage *c)
{
#ifdef TVK_HEAP_ASAN
    uint8_t *base = reinterpret_cast<uint8_t *>(c) - (size_t)c->mmap_offset * MAP_UNIT;
    __lsan_unregister_root_region(base, map_length(TVK_CHUNK_MAP_SIZE, c->huge_tlb));
#else
    (void)c;
#endif
}

static bool
nodes_equal(const struct bitmask *a, const struct bitmask *b)
{
    if (!a || !b)
        return a == b;
    return numa_bitmask_equal(a, b) != 0;
}

// Under the registry lock.
static TvkNumaPool *
pool_find(TvkMem *m, const struct bitmask *nodes)
{
    for (int i = 0; i < m->numa_count; i++)
        if (nodes_equal(m->pools[i].nodes, nodes))
            return &m->pools[i];
    return nullptr;
}

// Under the registry lock.
static TvkNumaPool *
pool_find_or_create(TvkMem *m, const struct bitmask *nodes)
{
    TvkNumaPool *pool = pool_find(m, nodes);
    if (pool)
        return pool;
    TvkMem *ctx = m;
    TVK_ASSERT(ctx->numa_count < TVK_NUMA_NODES_MAX);
    pool = &m->pools[m->numa_count];
    memset(pool, 0, sizeof(*pool));
    tvk_mutex_init(&pool->lock, TVK_MUTEX_SPINS_DEFAULT);
    if (nodes) {
        pool->nodes = numa_allocate_nodemask();
        if (pool->nodes)
            copy_bitmask_to_bitmask(const_cast<struct bitmask *>(nodes), pool->nodes);
    }
    init_list_head(&pool->free_chunks);
    pool->index = m->numa_count;
    __atomic_store_n(&m->numa_count, m->numa_count + 1, __ATOMIC_RELEASE);
    return pool;
}

// Raises the pool's reserve to 2 free chunks per thread plus 4.
static void
pool_top_up(TvkMem *m, TvkNumaPool *pool)
{
    tvk_mutex_lock(&pool->lock);
    int want = 2 * pool->threads + 4 - pool->free_count;
    if (want > 0) {
        pool->free_count += want;
        pool->owned_count += want;
    }
    tvk_mutex_unlock(&pool->lock);
    if (want <= 0)
        return;
    ListHead fresh;
    init_list_head(&fresh);
    for (int i = 0; i < want; i++) {
        TvkPage *c = chunk_map(m, pool);
        if (!c)
            exit(1); // the reserve is what start-up promised the real-time threads
        list_add_tail(&c->link, &fresh);
    }
    tvk_mutex_lock(&pool->lock);
    list_splice_front(&fresh, &pool->free_chunks);
    tvk_mutex_unlock(&pool->lock);
}

/* ---- Page runs ---- */

static inline void
run_list_add(TvkHeap *h, TvkPage *p)
{
    int n = p->large_count;
    list_add_tail(&p->link, &h->free_large_pages[n - 1]);
    h->run_map[(n - 1) >> 6] |= 1ull << ((n - 1) & 63);
}

static inline void
run_list_del(TvkHeap *h, TvkPage *p)
{
    int n = p->large_count;
    list_del(&p->link);
    if (list_empty(&h->free_large_pages[n - 1]))
        h->run_map[(n - 1) >> 6] &= ~(1ull << ((n - 1) & 63));
}

// Lowest run length >= n with a free run, as an index (length - 1), or -1.
static int
run_map_find(const TvkHeap *h, int n)
{
    int bit = n - 1;
    int w = bit >> 6;
    uint64_t word = h->run_map[w] & (~0ull << (bit & 63));
    for (;;) {
        if (word)
            return (w << 6) + __builtin_ctzll(word);
        if (++w >= RUN_MAP_WORDS)
            return -1;
        word = h->run_map[w];
    }
}

// Tells the run after @p p (if inside the chunk) the length of @p p.
static inline void
run_tell_next(TvkPage *p)
{
    int after = p->large_offset + p->large_count;
    if (after < LARGE_PAGE_COUNT)
        page_at(p, p->large_count)->prev_count = p->large_count;
}

// Keeps the first @p keep pages of run @p p and makes the rest a free run.
static void
tvk_mem_page_cut(TvkHeap *h, TvkPage *p, int keep)
{
    int n = p->large_count - keep;
    TvkPage *p1 = page_at(p, keep);
    p1->large_offset = (uint16_t)(p->large_offset + keep);
    TVK_ASSERT(p1->large_offset + n <= LARGE_PAGE_COUNT);
    p1->large_count = (uint16_t)n;
    p1->prev_count = (uint16_t)keep;
    p1->usage = PAGE_USAGE_FREE;
    p1->thread_state = nullptr;
    p->large_count = (uint16_t)keep;
    run_list_add(h, p1);
    run_tell_next(p1);
}

// Takes a chunk from the heap's pool (or maps one) as one free run.
static bool
heap_chunk_take(TvkHeap *h)
{
    TvkNumaPool *pool = h->pool;
    TvkPage *c = nullptr;
    tvk_mutex_lock(&pool->lock);
    if (!list_empty(&pool->free_chunks)) {
        c = list_last_entry(&pool->free_chunks, TvkPage, link);
        list_del(&c->link);
        pool->free_count--;
        tvk_mutex_unlock(&pool->lock);
    } else {
        pool->owned_count++;
        tvk_mutex_unlock(&pool->lock);
        c = chunk_map(h->mem, pool);
        if (!c) {
            tvk_mutex_lock(&pool->lock);
            pool->owned_count--;
            tvk_mutex_unlock(&pool->lock);
            return false;
        }
    }
    c->large_offset = 0;
    c->large_count = LARGE_PAGE_COUNT;
    c->prev_count = 0;
    c->usage = PAGE_USAGE_FREE;
    c->thread_state = nullptr;
    poison_run(c, LARGE_PAGE_COUNT);
    list_add_tail(&c->chunk_link, &h->chunks);
    chunk_root_add(c);
    run_list_add(h, c);
    return true;
}

// A run of @p n pages, not yet marked. @return its first page or null.
static TvkPage *
tvk_mem_heap_alloc_large_internal(TvkHeap *h, int n)
{
    int idx = run_map_find(h, n);
    if (idx < 0) {
        if (!heap_chunk_take(h))
            return nullptr;
        idx = LARGE_PAGE_COUNT - 1;
    }
    TvkPage *p = list_last_entry(&h->free_large_pages[idx], TvkPage, link);
    run_list_del(h, p);
    TVK_ASSERT(p->usage == PAGE_USAGE_FREE);
    if (p->large_count > n)
        tvk_mem_page_cut(h, p, n);
    return p;
}

// Gives a run back to the heap, merged with free neighbours.
// @return the first page of the resulting free run.
static TvkPage *
heap_release_run(TvkHeap *h, TvkPage *p)
{
    poison_run(p, p->large_count);
    if (p->large_offset != 0) {
        TvkPage *prev = page_at(p, -(int)p->prev_count);
        if (prev->usage == PAGE_USAGE_FREE) {
            run_list_del(h, prev);
            prev->large_count = (uint16_t)(prev->large_count + p->large_count);
            p->usage = 0; // no longer a run of its own
            p = prev;
        }
    }
    if (p->large_offset + p->large_count <= LARGE_PAGE_COUNT - 1) {
        TvkPage *next = page_at(p, p->large_count);
        if (next->usage == PAGE_USAGE_FREE) {
            run_list_del(h, next);
            p->large_count = (uint16_t)(p->large_count + next->large_count);
            next->usage = 0;
        }
    }
    run_tell_next(p);
    p->usage = PAGE_USAGE_FREE;
    p->thread_state = nullptr;
    run_list_add(h, p);
    return p;
}

/* ---- Allocation in the caller's heap ---- */

static void *
heap_alloc_small(TvkHeap *h, size_t size)
{
    TvkMem *m = h->mem;
    uint32_t cls = m->size_class[size ? (size - 1) >> m->class_shift : 0];
    ListHead *list = &h->small_pages[cls];
    TvkPage *p;
    if (list_empty(list)) {
        p = tvk_mem_heap_alloc_large_internal(h, 1);
        if (!p)
            return nullptr;
        p->usage = PAGE_USAGE_SMALL;
        p->small_index = (uint8_t)cls;
        p->size = m->classes[cls].size;
        p->small_count = (uint8_t)m->classes[cls].count;
        p->small_used = 0;
        memset(p->bitmap, 0, sizeof(p->bitmap));
        p->thread_state = h->state;
        list_add_tail(&p->link, list);
        stats_inc(&h->small_page_stats);
    } else {
        p = list_last_entry(list, TvkPage, link);
    }
    int idx = -1;
    for (int w = 0; w < SMALL_PAGE_BITMAP_SIZE; w++) {
        if (~p->bitmap[w]) {
            idx = w * 64 + __builtin_ctzll(~p->bitmap[w]);
            break;
        }
    }
    if (idx < 0 || idx >= p->small_count) {
        fputs("Inconsistent memory block\n", stderr);
        abort();
    }
    p->bitmap[idx >> 6] |= 1ull << (idx & 63);
    if (++p->small_used == p->small_count)
        list_del(&p->link);
    TVK_ASSERT(p->thread_state);
    h->small_alloc_count++;
    uint8_t *b = page_data(p) + (size_t)idx * p->size;
    asan_unpoison(b, size);
    return b;
}

static void *
heap_alloc_huge(TvkHeap *h, size_t size)
{
    if (size > ((size_t)1 << 48)) {
        fprintf(stderr, "MMAP failed: %zubytes\n", size);
        return nullptr;
    }
    size_t len = size + TVK_PAGE_HEADER_SIZE + MAP_UNIT;
    bool tlb = false;
    uint8_t *base = static_cast<uint8_t *>(tvk_mem_mmap(h->mem, &h->mem->hooks, len, &tlb));
    if (!base)
        return nullptr;
    TvkPage *p = reinterpret_cast<TvkPage *>(((uintptr_t)base + TVK_PAGE_SIZE - 1) &
                                             ~(uintptr_t)(TVK_PAGE_SIZE - 1));
    p->mmap_offset = (uint8_t)(((uint8_t *)p - base) / MAP_UNIT);
    p->huge_tlb = tlb;
    p->usage = PAGE_USAGE_HUGE;
    p->huge_size = size + TVK_PAGE_HEADER_SIZE;
    p->size = (uint32_t)(p->huge_size > UINT32_MAX ? UINT32_MAX : p->huge_size);
    p->thread_state = h->state;
    stats_inc(&h->huge_alloc_stats);
    h->huge_bytes += (int64_t)p->huge_size;
    list_add_tail(&p->link, &h->huge_list);
    return page_data(p);
}

static void
huge_unmap(TvkMem *m, TvkPage *p)
{
    uint8_t *base = reinterpret_cast<uint8_t *>(p) - (size_t)p->mmap_offset * MAP_UNIT;
    tvk_mem_munmap(m, base, p->huge_size + MAP_UNIT, p->huge_tlb);
}

static inline int
large_pages_for(size_t size)
{
    return (int)((size + TVK_PAGE_HEADER_SIZE - 1) / TVK_PAGE_SIZE) + 1;
}

// tvk_mem_heap_alloc_small in the caller's heap: decides by size.
static void *
tvk_mem_heap_alloc_small(TvkHeap *h, size_t size)
{
    if (size <= h->mem->small_max)
        return heap_alloc_small(h, size);
    if (size > TVK_LARGE_MAX)
        return heap_alloc_huge(h, size);
    TvkPage *p = tvk_mem_heap_alloc_large_internal(h, large_pages_for(size));
    if (!p)
        return nullptr;
    p->usage = PAGE_USAGE_LARGE;
    p->thread_state = h->state;
    p->size = (uint32_t)size;
    stats_inc(&h->large_alloc_stats);
    asan_unpoison(page_data(p), size);
    return page_data(p);
}

/* ---- Free in the owner's heap ---- */

static void
heap_free_local(TvkHeap *h, void *block)
{
    TvkPage *p = page_of(block);
    switch (p->usage) {
    case PAGE_USAGE_SMALL: {
        size_t off = (size_t)((uint8_t *)block - page_data(p));
        uint32_t idx = (uint32_t)(off / p->size);
        uint64_t bit = 1ull << (idx & 63);
        if (idx >= p->small_count || !(p->bitmap[idx >> 6] & bit)) {
            fputs("Suspected double free on small block\n", stderr);
            abort();
        }
        asan_poison(block, p->size);
        p->bitmap[idx >> 6] &= ~bit;
        if (p->small_used-- == p->small_count)
            list_add_tail(&p->link, &h->small_pages[p->small_index]);
        if (p->small_used == 0) {
            list_del(&p->link);
            h->small_page_stats.count--;
            heap_release_run(h, p);
        }
        h->small_alloc_count--;
        break;
    }
    case PAGE_USAGE_LARGE:
        heap_release_run(h, p);
        h->large_alloc_stats.count--;
        break;
    case PAGE_USAGE_HUGE:
        list_del(&p->link);
        h->huge_alloc_stats.count--;
        h->huge_bytes -= (int64_t)p->huge_size;
        huge_unmap(h->mem, p);
        break;
    default:
        fputs("Invalid free detected\n", stderr);
        abort();
    }
}

// Usable bytes of a block (ASan: the block is made addressable for copying).
static size_t
block_usable(const TvkPage *p)
{
    switch (p->usage) {
    case PAGE_USAGE_SMALL:
        return p->size;
    case PAGE_USAGE_LARGE:
        return p->size;
    case PAGE_USAGE_HUGE:
        return (size_t)(p->huge_size - TVK_PAGE_HEADER_SIZE);
    default:
        return 0;
    }
}

/* ---- Handing blocks back ---- */

static inline TvkThreadState *
slot_state(TvkMem *m, int idx)
{
    return __atomic_load_n(&m->threads[idx], __ATOMIC_ACQUIRE);
}

// A block goes straight to its owner: into its incoming list while it
// accepts, else into its heap (the owner has ended; its lock guards the heap).
static void
handover_direct(TvkThreadState *o, void *block)
{
    asan_unpoison(block, sizeof(ListHead));
    tvk_mutex_lock(&o->lock);
    if (o->accepting) {
        list_add(static_cast<ListHead *>(block), &o->incoming);
        o->incoming_count++;
    } else {
        heap_free_local(o->heap, block);
    }
    tvk_mutex_unlock(&o->lock);
}

static void
tvk_mem_remote_send(TvkMem *m, TvkThreadState *ts)
{
    uint16_t idx = ts->chain_head;
    ts->chain_head = CHAIN_END;
    while (idx != CHAIN_END) {
        TvkBucket *b = ts->buckets[idx];
        uint16_t next = b->next;
        TvkThreadState *o = slot_state(m, idx);
        if (ts->realtime) {
            if (tvk_mutex_trylock(&o->lock) < 0) {
                // A busy owner keeps its blocks here until the next send.
                b->next = ts->chain_head;
                ts->chain_head = idx;
                idx = next;
                continue;
            }
        } else {
            tvk_mutex_lock(&o->lock);
        }
        if (o->accepting) {
            list_splice_front(&b->blocks, &o->incoming);
            o->incoming_count += b->count;
        } else {
            while (!list_empty(&b->blocks)) {
                ListHead *e = b->blocks.next;
                list_del(e);
                heap_free_local(o->heap, e);
            }
        }
        tvk_mutex_unlock(&o->lock);
        ts->outgoing_count -= b->count;
        b->count = 0;
        init_list_head(&b->blocks);
        idx = next;
    }
}

static void
remote_free(TvkMem *m, TvkThreadState *ts, TvkPage *p, void *block)
{
    TvkThreadState *o = p->thread_state;
    size_t usable = block_usable(p);
    TvkBucket *b = ts->buckets[o->index];
    if (!b) {
        b = static_cast<TvkBucket *>(heap_alloc_small(ts->heap, sizeof(TvkBucket)));
        if (!b) {
            handover_direct(o, block);
            return;
        }
        init_list_head(&b->blocks);
        b->count = 0;
        b->next = CHAIN_END;
        ts->buckets[o->index] = b;
    }
    if (b->count == 0) {
        b->next = ts->chain_head;
        ts->chain_head = o->index;
    }
    // The link may cover bytes beyond a tiny request.
    asan_unpoison(block, sizeof(ListHead));
    list_add(static_cast<ListHead *>(block), &b->blocks);
    // A small block is out of bounds already (a larger one spans page
    // headers, which are never poisoned).
    if (p->usage == PAGE_USAGE_SMALL)
        asan_poison(static_cast<uint8_t *>(block) + sizeof(ListHead), usable - sizeof(ListHead));
    b->count++;
    if (++ts->outgoing_count >= ts->flush_limit)
        tvk_mem_remote_send(m, ts);
}

/* ---- Flush ---- */

static void
heap_trim(TvkHeap *h)
{
    ListHead *whole = &h->free_large_pages[LARGE_PAGE_COUNT - 1];
    if (list_empty(whole))
        return;
    TvkNumaPool *pool = h->pool;
    ListHead give;
    init_list_head(&give);
    int n = 0;
    while (!list_empty(whole)) {
        TvkPage *c = list_first_entry(whole, TvkPage, link);
        list_del(&c->link);
        list_del(&c->chunk_link);
        chunk_root_del(c);
        list_add_tail(&c->link, &give);
        n++;
    }
    h->run_map[(LARGE_PAGE_COUNT - 1) >> 6] &= ~(1ull << ((LARGE_PAGE_COUNT - 1) & 63));
    tvk_mutex_lock(&pool->lock);
    list_splice_front(&give, &pool->free_chunks);
    pool->free_count += n;
    if (pool->free_count * 2 > pool->owned_count)
        __atomic_store_n(&pool->trim, 1, __ATOMIC_RELAXED);
    tvk_mutex_unlock(&pool->lock);
}

static int
tvk_mem_flush(TvkThreadState *ts, DsuStackUpdateFn *fn, void *opaque, const volatile int32_t *stop)
{
    TvkHeap *h = ts->heap;
    if (ts->realtime) {
        if (tvk_mutex_trylock(&ts->lock) < 0)
            return 0;
    } else {
        tvk_mutex_lock(&ts->lock);
    }
    uint32_t n = ts->incoming_count;
    list_splice_front(&ts->incoming, &ts->received);
    ts->incoming_count = 0;
    tvk_mutex_unlock(&ts->lock);

    ts->received_count += (int32_t)n;
    if (ts->received_count > ts->received_max)
        ts->received_max = ts->received_count;
    ts->local_count = 0;
    ts->avg_received = (uint32_t)((float)ts->avg_received * 0.9f + (float)n * 0.1f);
    int64_t t0 = tvk_get_time_ns();
    uint32_t freed = 0;
    if (ts->received_count > 0) {
        if (fn)
            fn(opaque, 1);
        if (stop) {
            while (!list_empty(&ts->received)) {
                if (freed % 32 == 0 && *stop)
                    break;
                ListHead *e = ts->received.prev;
                list_del(e);
                heap_free_local(h, e);
                freed++;
            }
        } else {
            float want = (float)ts->free_budget * ts->free_rate;
            uint32_t limit = want > 32.0f ? (want > 1e9f ? 1000000000u : (uint32_t)want) : 32;
            while (freed < limit && !list_empty(&ts->received)) {
                ListHead *e = ts->received.prev;
                list_del(e);
                heap_free_local(h, e);
                freed++;
            }
        }
        ts->received_count -= (int32_t)freed;
        ts->avg_freed = (uint32_t)((float)ts->avg_freed * 0.9f + (float)freed * 0.1f);
        int64_t elapsed = tvk_get_time_ns() - t0;
        if (elapsed < 1)
            elapsed = 1;
        ts->free_rate = ts->free_rate * 0.9f + 0.1f * ((float)freed * 1000.0f / (float)elapsed);
        if (fn)
            fn(opaque, 0);
        if (ts->realtime && t0 <= ts->next_adjust_ns)
            return 1;
    }
    ts->next_adjust_ns = t0 + 1000000;
    if (ts->avg_freed < ts->avg_received) {
        uint32_t l = (uint32_t)((float)ts->flush_limit * 0.8f);
        ts->flush_limit = l < 11 ? (uint32_t)FLUSH_LIMIT_MIN : l;
    } else {
        uint32_t l = (uint32_t)((float)ts->flush_limit * 1.25f);
        ts->flush_limit = l < ts->flush_limit_max ? l : ts->flush_limit_max;
    }
    heap_trim(h);
    return freed > 0;
}

/* ---- Thread states ---- */

static void
state_reset(TvkThreadState *ts)
{
    ts->local_count = 0;
    ts->outgoing_count = 0;
    ts->flush_limit = FLUSH_LIMIT_START;
    ts->flush_limit_max = TVK_FLUSH_LIMIT_MAX;
    ts->free_rate = 1.0f;
    ts->free_budget = TVK_FREE_BUDGET;
    ts->realtime = 0;
}

// A new state and heap for slot @p idx, under the registry lock.
static TvkThreadState *
state_create(TvkMem *m, int idx, TvkNumaPool *pool)
{
    TvkThreadState *ts = static_cast<TvkThreadState *>(
            tvk_mem_mmap(m, &m->hooks, sizeof(TvkThreadState), nullptr));
    if (!ts)
        return nullptr;
    TvkHeap *h = static_cast<TvkHeap *>(tvk_mem_mmap(m, &m->hooks, sizeof(TvkHeap), nullptr));
    if (!h) {
        tvk_mem_munmap(m, ts, sizeof(TvkThreadState), false);
        return nullptr;
    }
    // Fresh anonymous mappings are zero-filled.
    h->header_size = m->header_size;
    h->mem = m;
    h->state = ts;
    h->pool = pool;
    for (auto &l : h->free_large_pages)
        init_list_head(&l);
    for (auto &l : h->small_pages)
        init_list_head(&l);
    init_list_head(&h->huge_list);
    init_list_head(&h->chunks);
    ts->heap = h;
    ts->index = (uint16_t)idx;
    ts->chain_head = CHAIN_END;
    init_list_head(&ts->received);
    init_list_head(&ts->incoming);
    tvk_mutex_init(&ts->lock, TVK_MUTEX_SPINS_DEFAULT);
    state_reset(ts);
    pool->threads++;
    return ts;
}

static void
state_destroy_records(TvkMem *m, TvkThreadState *ts)
{
    tvk_mem_munmap(m, ts->heap, sizeof(TvkHeap), false);
    tvk_mem_munmap(m, ts, sizeof(TvkThreadState), false);
}

// The node set of the shared state: every node with allowed memory. It is
// built from the discovery tables only: an unregistered thread may allocate
// while it holds the thread registry's lock.
static struct bitmask *
shared_nodes(void)
{
    int bits = numa_max_possible_node() + 1;
    struct bitmask *mask =
            numa_bitmask_alloc((unsigned)(bits > SMP_NUMA_MAX ? bits : SMP_NUMA_MAX));
    if (!mask)
        return nullptr;
    for (int n = 0; n < SMP_NUMA_MAX; n++) {
        const DsuNumaNode *node = dsu_numa_node_get(n);
        if (node && node->mem_allowed)
            numa_bitmask_setbit(mask, (unsigned)n);
    }
    return mask;
}

static void
state_nodes_release(TvkThreadState *ts)
{
    if (ts->index == TVK_SHARED_SLOT) {
        if (ts->nodes)
            numa_bitmask_free(ts->nodes);
    } else {
        dsu_thread_nodemask_release(ts->nodes);
    }
    ts->nodes = nullptr;
}

// The state that unregistered threads share, created on first need.
static TvkThreadState *
shared_state(TvkMem *m)
{
    TvkThreadState *ts = slot_state(m, TVK_SHARED_SLOT);
    if (ts)
        return ts;
    struct bitmask *nodes = shared_nodes();
    tvk_mutex_lock(&m->registry_lock);
    ts = m->threads[TVK_SHARED_SLOT];
    if (!ts) {
        ts = state_create(m, TVK_SHARED_SLOT, pool_find_or_create(m, nodes));
        if (ts) {
            ts->accepting = 1;
            ts->nodes = nodes;
            nodes = nullptr;
            __atomic_store_n(&m->threads[TVK_SHARED_SLOT], ts, __ATOMIC_RELEASE);
        }
    }
    tvk_mutex_unlock(&m->registry_lock);
    if (nodes)
        numa_bitmask_free(nodes);
    return ts;
}

static TvkThreadState *
bind_registered(TvkMem *m, int idx)
{
    tls_binding++;
    struct bitmask *nodes = dsu_thread_nodemask();
    TvkThreadState *ts = slot_state(m, idx);
    if (ts) {
        tvk_mutex_lock(&m->registry_lock);
        TvkNumaPool *pool = pool_find(m, nodes);
        tvk_mutex_unlock(&m->registry_lock);
        if (pool != ts->heap->pool)
            printf("Warning, thread tvk heap has different numa config\n");
        // The previous thread of the slot ended without saying so.
        state_nodes_release(ts);
    } else {
        tvk_mutex_lock(&m->registry_lock);
        TvkNumaPool *pool = pool_find_or_create(m, nodes);
        ts = state_create(m, idx, pool);
        if (ts)
            __atomic_store_n(&m->threads[idx], ts, __ATOMIC_RELEASE);
        tvk_mutex_unlock(&m->registry_lock);
        if (!ts) {
            dsu_thread_nodemask_release(nodes);
            tls_binding--;
            return nullptr;
        }
    }
    if (startup_phase(&m->hooks))
        pool_top_up(m, ts->heap->pool);
    state_reset(ts);
    ts->nodes = nodes;
    ts->bound = pthread_self();
    tvk_mutex_lock(&ts->lock);
    ts->accepting = 1;
    tvk_mutex_unlock(&ts->lock);
    tls_heap_id = m->id;
    tls_state = ts;
    tls_binding--;
    return ts;
}

// The calling registered thread's state, bound on first use; null for an
// unregistered thread (and for one whose state cannot be made).
static TvkThreadState *
state_get(TvkMem *m, bool bind)
{
    if (tls_heap_id == m->id && tls_state)
        return tls_state;
    if (!dsu_thread_self() || tls_binding)
        return nullptr;
    int idx = dsu_thread_index();
    TvkThreadState *ts = slot_state(m, idx);
    if (ts && pthread_equal(ts->bound, pthread_self())) {
        tls_heap_id = m->id;
        tls_state = ts;
        return ts;
    }
    return bind ? bind_registered(m, idx) : nullptr;
}

/* ---- Size classes ---- */

static void
build_classes(TvkMem *m, size_t align)
{
    uint32_t granule = align < 32 ? 32 : (uint32_t)align;
    m->class_shift = (uint32_t)__builtin_ctz(granule);
    m->header_size = (uint32_t)((align + 127) & ~(align - 1));
    const uint32_t usable = TVK_PAGE_SIZE - m->header_size;
    uint32_t nclass = 0, entries = 0, max = 0;
    for (uint32_t size = granule; usable / size >= 2; size += granule) {
        uint32_t count = usable / size;
        if (nclass == 0 || m->classes[nclass - 1].count != count) {
            TVK_ASSERT(nclass < SMALL_PAGE_INDEX_MAX);
            m->classes[nclass].count = (uint16_t)count;
            nclass++;
        }
        m->classes[nclass - 1].size = (uint16_t)size;
        TVK_ASSERT(entries < SMALL_PAGE_INDEX_MAX);
        m->size_class[entries++] = (uint8_t)(nclass - 1);
        max = size;
    }
    TvkMem *ctx = m;
    ctx->small_index_max = nclass;
    TVK_ASSERT(ctx->small_index_max <= SMALL_PAGE_INDEX_MAX);
    m->small_max = max;
}

/* ---- Interface ---- */

TvkMem *
tvk_mem_create_hooked(size_t align, const TvkMemHooks *hooks)
{
    if (align < 16 || align > 128 || (align & (align - 1)))
        return nullptr;
    TvkMemHooks hk{};
    hk.phase = -1;
    if (hooks)
        hk = *hooks;
    TvkMem *m = static_cast<TvkMem *>(tvk_mem_mmap(nullptr, &hk, TVK_PAGE_SIZE, nullptr));
    if (!m)
        return nullptr;
    m->hooks = hk;
    m->map_size = TVK_PAGE_SIZE;
    m->mapped_bytes = TVK_PAGE_SIZE;
    m->id = __atomic_add_fetch(&heap_ids, 1, __ATOMIC_RELAXED);
    build_classes(m, align);
    tvk_mutex_init(&m->registry_lock, TVK_MUTEX_SPINS_DEFAULT);
    tvk_mutex_init(&m->shared_lock, TVK_MUTEX_SPINS_DEFAULT);
    return m;
}

TvkMem *
tvk_mem_create(size_t align)
{
    return tvk_mem_create_hooked(align, nullptr);
}

void
tvk_numa_idx_get(TvkMem *m)
{
    if (!dsu_thread_self()) {
        shared_state(m);
        return;
    }
    int idx = dsu_thread_index();
    tls_heap_id = 0;
    tls_state = nullptr;
    bind_registered(m, idx);
}

static void *
state_malloc(TvkThreadState *ts, size_t size)
{
    if (++ts->local_count >= ts->flush_limit)
        tvk_mem_flush(ts, nullptr, nullptr, nullptr);
    return tvk_mem_heap_alloc_small(ts->heap, size);
}

void *
tvk_mem_malloc(TvkMem *m, size_t size)
{
    TvkThreadState *ts = state_get(m, true);
    if (ts)
        return state_malloc(ts, size);
    ts = shared_state(m);
    if (!ts)
        return nullptr;
    tvk_mutex_lock(&m->shared_lock);
    void *p = state_malloc(ts, size);
    tvk_mutex_unlock(&m->shared_lock);
    return p;
}

// Frees @p block of page @p p on behalf of the caller (state @p ts, null for
// an unregistered thread).
static void
free_as(TvkMem *m, TvkThreadState *ts, TvkPage *p, void *block)
{
    TvkThreadState *o = p->thread_state;
    if (o == ts) {
        heap_free_local(ts->heap, block);
    } else if (ts) {
        remote_free(m, ts, p, block);
    } else if (o->index == TVK_SHARED_SLOT) {
        tvk_mutex_lock(&m->shared_lock);
        heap_free_local(o->heap, block);
        tvk_mutex_unlock(&m->shared_lock);
    } else {
        handover_direct(o, block);
    }
}

void
tvk_mem_free(TvkMem *m, void *block)
{
    if (!block)
        return;
    TvkPage *p = page_of(block);
    TVK_ASSERT(p->usage > PAGE_USAGE_FREE);
    if (p->usage > PAGE_USAGE_HUGE) {
        fputs("Invalid free detected\n", stderr);
        abort();
    }
    free_as(m, state_get(m, true), p, block);
}

size_t
tvk_mem_block_size(TvkMem *, const void *block)
{
    return block ? block_usable(page_of(block)) : 0;
}

// In-place growth or shrink of a block of the caller's own heap.
// @return true when the block stays.
static bool
realloc_in_place(TvkHeap *h, TvkPage *p, void *block, size_t size)
{
    if (p->usage == PAGE_USAGE_SMALL) {
        if (size > p->size)
            return false;
        asan_poison(block, p->size);
        asan_unpoison(block, size);
        return true;
    }
    if (p->usage != PAGE_USAGE_LARGE || size > TVK_LARGE_MAX)
        return false;
    int n = large_pages_for(size);
    if (n > p->large_count) {
        if (p->large_offset + p->large_count > LARGE_PAGE_COUNT - 1)
            return false;
        TvkPage *next = page_at(p, p->large_count);
        if (next->usage != PAGE_USAGE_FREE || p->large_count + next->large_count < n)
            return false;
        run_list_del(h, next);
        p->large_count = (uint16_t)(p->large_count + next->large_count);
        next->usage = 0;
        if (p->large_count > n)
            tvk_mem_page_cut(h, p, n);
        else
            run_tell_next(p);
    }
    // A shrink keeps its pages.
    poison_run(p, p->large_count);
    asan_unpoison(block, size);
    p->size = (uint32_t)size;
    return true;
}

static void *
state_realloc(TvkMem *m, TvkThreadState *ts, void *block, size_t size)
{
    TvkPage *p = page_of(block);
    TVK_ASSERT(p->usage > PAGE_USAGE_FREE);
    if (p->thread_state == ts) {
        if (++ts->local_count >= ts->flush_limit)
            tvk_mem_flush(ts, nullptr, nullptr, nullptr);
        if (realloc_in_place(ts->heap, p, block, size))
            return block;
        void *nb = tvk_mem_heap_alloc_small(ts->heap, size);
        if (!nb)
            return nullptr;
        size_t old = block_usable(p);
        asan_unpoison(block, old);
        memcpy(nb, block, old < size ? old : size);
        heap_free_local(ts->heap, block);
        return nb;
    }
    void *nb = state_malloc(ts, size);
    if (!nb)
        return nullptr;
    size_t old = block_usable(p);
    asan_unpoison(block, old);
    memcpy(nb, block, old < size ? old : size);
    remote_free(m, ts, p, block);
    return nb;
}

void *
tvk_mem_realloc(TvkMem *m, void *block, size_t size)
{
    if (!block)
        return tvk_mem_malloc(m, size);
    if (size == 0) {
        tvk_mem_free(m, block);
        return nullptr;
    }
    TvkThreadState *ts = state_get(m, true);
    if (ts)
        return state_realloc(m, ts, block, size);
    // An unregistered thread: through the shared heap.
    TvkPage *p = page_of(block);
    TVK_ASSERT(p->usage > PAGE_USAGE_FREE);
    TvkThreadState *sh = shared_state(m);
    if (!sh)
        return nullptr;
    if (p->thread_state == sh) {
        tvk_mutex_lock(&m->shared_lock);
        void *r = state_realloc(m, sh, block, size);
        tvk_mutex_unlock(&m->shared_lock);
        return r;
    }
    void *nb = tvk_mem_malloc(m, size);
    if (!nb)
        return nullptr;
    size_t old = block_usable(p);
    asan_unpoison(block, old);
    memcpy(nb, block, old < size ? old : size);
    free_as(m, nullptr, p, block);
    return nb;
}

void
tvk_mem_set_realtime(TvkMem *m, int flag)
{
    TvkThreadState *ts = state_get(m, true);
    if (!ts)
        return;
    ts->realtime = flag ? 1 : 0;
    ts->free_budget = flag ? TVK_FREE_BUDGET_RT : TVK_FREE_BUDGET;
}

int
tvk_mem_thread_update(TvkMem *m, DsuStackUpdateFn *fn, void *opaque, const volatile int32_t *stop)
{
    TvkThreadState *ts = state_get(m, false);
    if (!ts)
        return 0;
    if (list_empty(&ts->received))
        ts->flush_limit = ts->flush_limit_max;
    tvk_mem_remote_send(m, ts);
    int r = tvk_mem_flush(ts, fn, opaque, stop);
    if (r || ts->realtime)
        return r;
    int count = __atomic_load_n(&m->numa_count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < count; i++) {
        TvkNumaPool *pool = &m->pools[i];
        if (!__atomic_load_n(&pool->trim, __ATOMIC_RELAXED))
            continue;
        TvkPage *c = nullptr;
        tvk_mutex_lock(&pool->lock);
        if (pool->free_count * 2 > pool->owned_count && !list_empty(&pool->free_chunks)) {
            c = list_last_entry(&pool->free_chunks, TvkPage, link);
            list_del(&c->link);
            pool->free_count--;
            pool->owned_count--;
        }
        if (pool->free_count * 2 <= pool->owned_count)
            __atomic_store_n(&pool->trim, 0, __ATOMIC_RELAXED);
        tvk_mutex_unlock(&pool->lock);
        if (c) {
            chunk_unmap(m, c);
            return 1;
        }
    }
    return 0;
}

// Frees every block of @p ts's incoming and received lists (lock held or no
// other thread left).
static void
state_drain(TvkThreadState *ts)
{
    list_splice_front(&ts->incoming, &ts->received);
    ts->incoming_count = 0;
    while (!list_empty(&ts->received)) {
        ListHead *e = ts->received.next;
        list_del(e);
        heap_free_local(ts->heap, e);
    }
    ts->received_count = 0;
}

void
tvk_mem_thread_end(TvkMem *m)
{
    TvkThreadState *ts = state_get(m, false);
    if (!ts)
        return;
    ts->realtime = 0;
    ts->free_budget = TVK_FREE_BUDGET;
    tvk_mem_remote_send(m, ts);
    tvk_mem_flush(ts, nullptr, nullptr, nullptr);
    state_nodes_release(ts);
    tvk_mutex_lock(&ts->lock);
    ts->accepting = 0;
    state_drain(ts);
    ts->bound = 0;
    tvk_mutex_unlock(&ts->lock);
    tls_heap_id = 0;
    tls_state = nullptr;
}

/* ---- Destruction ---- */

static void
heap_release_all(TvkMem *m, TvkHeap *h)
{
    TvkThreadState *ts = h->state;
    for (auto &b : ts->buckets) {
        if (b) {
            heap_free_local(h, b);
            b = nullptr;
        }
    }
    // Blocks still in use: the program ends, so they go with their pages.
    for (uint32_t c = 0; c < m->small_index_max; c++) {
        ListHead *list = &h->small_pages[c];
        while (!list_empty(list)) {
            TvkPage *p = list_first_entry(list, TvkPage, link);
            TVK_ASSERT(p->usage == PAGE_USAGE_SMALL && p->small_used > 0);
            list_del(&p->link);
            h->small_alloc_count -= p->small_used;
            h->small_page_stats.count--;
            heap_release_run(h, p);
        }
    }
    ListHead *pos = h->chunks.next;
    while (pos != &h->chunks) {
        TvkPage *c = container_of(pos, TvkPage, chunk_link);
        pos = pos->next; // the chunk stays in the list until trimmed
        int off = 0;
        while (off < LARGE_PAGE_COUNT) {
            TvkPage *p1 = page_at(c, off);
            if (p1->usage == PAGE_USAGE_SMALL) {
                TVK_ASSERT(p1->small_used == p1->small_count);
                h->small_alloc_count -= p1->small_used;
                h->small_page_stats.count--;
                p1 = heap_release_run(h, p1);
            } else if (p1->usage == PAGE_USAGE_LARGE) {
                h->large_alloc_stats.count--;
                p1 = heap_release_run(h, p1);
            }
            off = p1->large_offset + p1->large_count;
        }
    }
    while (!list_empty(&h->huge_list)) {
        TvkPage *p = list_first_entry(&h->huge_list, TvkPage, link);
        list_del(&p->link);
        h->huge_alloc_stats.count--;
        h->huge_bytes -= (int64_t)p->huge_size;
        huge_unmap(m, p);
    }
    TVK_ASSERT(h->small_alloc_count == 0);
    TVK_ASSERT(h->large_alloc_stats.count == 0);
    TVK_ASSERT(h->huge_alloc_stats.count == 0);
    heap_trim(h);
    for (int i = 0; i < LARGE_PAGE_COUNT; i++)
        TVK_ASSERT(list_empty(&h->free_large_pages[i]));
}

void
tvk_mem_heap_destroy(TvkMem *m)
{
    if (!m)
        return;
    for (int i = 0; i < SLOT_COUNT; i++) {
        TvkThreadState *ts = m->threads[i];
        if (ts) {
            ts->realtime = 0;
            tvk_mem_remote_send(m, ts);
        }
    }
    for (int i = 0; i < SLOT_COUNT; i++)
        if (m->threads[i])
            state_drain(m->threads[i]);
    for (int i = 0; i < SLOT_COUNT; i++) {
        TvkThreadState *ts = m->threads[i];
        if (!ts)
            continue;
        heap_release_all(m, ts->heap);
        state_nodes_release(ts);
        state_destroy_records(m, ts);
        m->threads[i] = nullptr;
    }
    for (int i = 0; i < m->numa_count; i++) {
        TvkNumaPool *pool = &m->pools[i];
        while (!list_empty(&pool->free_chunks)) {
            TvkPage *c = list_first_entry(&pool->free_chunks, TvkPage, link);
            list_del(&c->link);
            chunk_unmap(m, c);
        }
        if (pool->nodes)
            numa_bitmask_free(pool->nodes);
    }
    if (tls_heap_id == m->id) {
        tls_heap_id = 0;
        tls_state = nullptr;
    }
    tvk_mem_munmap(nullptr, m, m->map_size, false);
}

/* ---- Statistics ---- */

char *
tvk_format_thousands(char buf[24], int64_t v)
{
    char digits[24];
    int n = 0;
    uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    int len = n + (n - 1) / 3 + (v < 0 ? 1 : 0);
    if (len + 1 > 24) {
        buf[0] = '?';
        buf[1] = '\0';
        return buf;
    }
    int o = 0;
    if (v < 0)
        buf[o++] = '-';
    for (int i = n - 1; i >= 0; i--) {
        buf[o++] = digits[i];
        if (i > 0 && i % 3 == 0)
            buf[o++] = ',';
    }
    buf[o] = '\0';
    return buf;
}

void
tvk_mem_fprint_stats(TvkMem *m, FILE *f)
{
    fprintf(f, "       -------- Small -------- -- Large -- ------ Huge ------ Free --------- Flush "
           "--------\n");
    fprintf(f, " # N @       #       L     max     #   max     #   max   size full  Loc  Rem  Lim    "
           "+/   - Pend/ Max b/us\n");
    int64_t huge_total = 0;
    for (int i = 0; i < SLOT_COUNT; i++) {
        TvkThreadState *ts = slot_state(m, i);
        if (!ts)
            continue;
        TvkHeap *h = ts->heap;
        huge_total += h->huge_bytes;
        fprintf(f, "%2d %c %d %7d %7d %7d %5d %5d %5d %5d %6ld %4d %4d %4d %4d %4d/%4d %4d/%4d %3.1f\n",
               i, dsu_thread_name_by_index(i)[0], h->pool->index, h->small_alloc_count,
               h->small_page_stats.count, h->small_page_stats.max, h->large_alloc_stats.count,
               h->large_alloc_stats.max, h->huge_alloc_stats.count, h->huge_alloc_stats.max,
               (long)(h->huge_bytes / 1024),
               (int)list_count(&h->free_large_pages[LARGE_PAGE_COUNT - 1]), (int)ts->local_count,
               (int)ts->outgoing_count, (int)ts->flush_limit, (int)ts->avg_received,
               (int)ts->avg_freed, ts->received_count, ts->received_max, (double)ts->free_rate);
    }
    for (int i = 0; i < SLOT_COUNT; i++) {
        TvkThreadState *ts = slot_state(m, i);
        if (!ts)
            continue;
        for (int j = 0; j < SLOT_COUNT; j++) {
            TvkBucket *b = ts->buckets[j];
            if (b && b->count)
                fprintf(f, "%d => %d: %u block(s)\n", i, j, b->count);
        }
    }
    char buf[24];
    fprintf(f, "MMAP size:   %s\n",
           tvk_format_thousands(buf, __atomic_load_n(&m->mapped_bytes, __ATOMIC_RELAXED)));
    fprintf(f, "Huge mem:    %s\n", tvk_format_thousands(buf, huge_total));
    int count = __atomic_load_n(&m->numa_count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < count; i++) {
        TvkNumaPool *pool = &m->pools[i];
        tvk_mutex_lock(&pool->lock);
        fprintf(f, "Numa pool %d:", i);
        if (pool->nodes)
            for (unsigned n = 0; n < pool->nodes->size; n++)
                if (numa_bitmask_isbitset(pool->nodes, n))
                    fprintf(f, " %u", n);
        fprintf(f, "\n");
        fprintf(f, "  Threads:     %d\n", pool->threads);
        fprintf(f, "  Large mem:   %s\n",
               tvk_format_thousands(buf, (int64_t)pool->owned_count * (int64_t)TVK_CHUNK_SIZE));
        fprintf(f, "  Large count: %d\n", pool->owned_count);
        fprintf(f, "  Large free:  %d\n", pool->free_count);
        tvk_mutex_unlock(&pool->lock);
    }
    dsu_numa_fprint(f);
}

void
tvk_mem_print_stats(TvkMem *m)
{
    tvk_mem_fprint_stats(m, stdout);
}

void
tvk_mem_counters(TvkMem *m, TvkMemCounters *c)
{
    memset(c, 0, sizeof(*c));
    c->mapped_bytes = __atomic_load_n(&m->mapped_bytes, __ATOMIC_RELAXED);
    c->huge_tlb_maps = __atomic_load_n(&m->huge_tlb_maps, __ATOMIC_RELAXED);
    c->flush_limit = -1;
    for (int i = 0; i < SLOT_COUNT; i++) {
        TvkThreadState *ts = slot_state(m, i);
        if (!ts)
            continue;
        TvkHeap *h = ts->heap;
        c->small_blocks += h->small_alloc_count;
        c->small_pages += h->small_page_stats.count;
        c->large_blocks += h->large_alloc_stats.count;
        c->huge_blocks += h->huge_alloc_stats.count;
        c->pending += ts->received_count + (int32_t)ts->incoming_count;
        c->outgoing += (int32_t)ts->outgoing_count;
        for (TvkBucket *b : ts->buckets)
            c->buckets += b != nullptr;
    }
    TvkThreadState *self = state_get(m, false);
    if (self)
        c->flush_limit = (int32_t)self->flush_limit;
    int count = __atomic_load_n(&m->numa_count, __ATOMIC_ACQUIRE);
    c->pools = count;
    for (int i = 0; i < count; i++) {
        TvkNumaPool *pool = &m->pools[i];
        tvk_mutex_lock(&pool->lock);
        c->chunks_owned += pool->owned_count;
        c->chunks_free += pool->free_count;
        tvk_mutex_unlock(&pool->lock);
    }
}

/* ---- Operations of the allocation front end ---- */

static void *
ops_create(size_t align)
{
    return tvk_mem_create(align);
}
static void
ops_destroy(void *heap)
{
    tvk_mem_heap_destroy(static_cast<TvkMem *>(heap));
}
static void *
ops_malloc(void *heap, size_t size)
{
    return tvk_mem_malloc(static_cast<TvkMem *>(heap), size);
}
static void
ops_free(void *heap, void *p)
{
    tvk_mem_free(static_cast<TvkMem *>(heap), p);
}
static void *
ops_realloc(void *heap, void *p, size_t size)
{
    return tvk_mem_realloc(static_cast<TvkMem *>(heap), p, size);
}
static void
ops_print_stats(void *heap)
{
    tvk_mem_print_stats(static_cast<TvkMem *>(heap));
}
static void
ops_fprint_stats(void *heap, FILE *f)
{
    tvk_mem_fprint_stats(static_cast<TvkMem *>(heap), f);
}
static void
ops_set_realtime(void *heap, int flag)
{
    tvk_mem_set_realtime(static_cast<TvkMem *>(heap), flag);
}
static int
ops_thread_update(void *heap, DsuStackUpdateFn *fn, void *opaque, const volatile int32_t *stop)
{
    return tvk_mem_thread_update(static_cast<TvkMem *>(heap), fn, opaque, stop);
}
static void
ops_thread_end(void *heap)
{
    tvk_mem_thread_end(static_cast<TvkMem *>(heap));
}
static void
ops_thread_bind(void *heap)
{
    tvk_numa_idx_get(static_cast<TvkMem *>(heap));
}

const TvkHeapOps tvk_mem_heap_ops = {
        .create = ops_create,
        .destroy = ops_destroy,
        .malloc = ops_malloc,
        .free = ops_free,
        .realloc = ops_realloc,
        .print_stats = ops_print_stats,
        .fprint_stats = ops_fprint_stats,
        .set_realtime = ops_set_realtime,
        .thread_update = ops_thread_update,
        .thread_end = ops_thread_end,
        .thread_bind = ops_thread_bind,
};
