// Records and helpers shared by the files of the process heap (tvkmalloc.cpp
// and tvk_heap_*.cpp). Private to the module.
#pragma once

#include "alloc/alloc_internal.h"

#include "libcutils/assert.h"
#include "libcutils/cpu.h"
#include "libcutils/cutils.h"
#include "libcutils/list.h"
#include "libcutils/thread.h"
#include "libcutils/tvkmalloc.h"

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

/* ---- Sanitizer declarations ---- */

#ifdef TVK_HEAP_ASAN
static inline void
asan_poison(const void *p, size_t n)
{
    if (n)
        __asan_poison_memory_region(p, n);
}
static inline void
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
static inline void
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

// The state in registry slot idx (null when the slot is free).
static inline TvkThreadState *
tvk_heap_slot_state(TvkMem *m, int idx)
{
    return __atomic_load_n(&m->threads[idx], __ATOMIC_ACQUIRE);
}

// The first page-aligned page of a fresh mapping at base, which records
// where its mapping starts and whether it is on 2 MB pages.
static inline TvkPage *
tvk_heap_page_in_mapping(uint8_t *base, bool tlb)
{
    TvkPage *p = reinterpret_cast<TvkPage *>(((uintptr_t)base + TVK_PAGE_SIZE - 1) &
                                             ~(uintptr_t)(TVK_PAGE_SIZE - 1));
    p->mmap_offset = (uint8_t)(((uint8_t *)p - base) / MAP_UNIT);
    p->huge_tlb = tlb;
    return p;
}

/* ---- Shared by the files of the heap ---- */

// Hidden: the calls inside the library may be inlined as before the split
// (nothing outside it can interpose them).
#define TVK_HEAP_HIDDEN __attribute__((visibility("hidden")))

TVK_HEAP_HIDDEN bool tvk_heap_startup_phase(const TvkMemHooks *hk);
TVK_HEAP_HIDDEN void *tvk_mem_mmap(TvkMem *m, const TvkMemHooks *hk, size_t len, bool *huge_tlb,
                                   bool lsan_root = true);
TVK_HEAP_HIDDEN void tvk_mem_munmap(TvkMem *m, void *p, size_t len, bool huge_tlb,
                                    bool lsan_root = true);
TVK_HEAP_HIDDEN TvkPage *tvk_heap_chunk_map(TvkMem *m, TvkNumaPool *pool);
TVK_HEAP_HIDDEN void tvk_heap_chunk_unmap(TvkMem *m, TvkPage *p);
TVK_HEAP_HIDDEN void tvk_heap_chunk_root_add(TvkPage *c);
TVK_HEAP_HIDDEN void tvk_heap_chunk_root_del(TvkPage *c);
TVK_HEAP_HIDDEN TvkNumaPool *tvk_heap_pool_find(TvkMem *m, const struct bitmask *nodes);
TVK_HEAP_HIDDEN TvkNumaPool *tvk_heap_pool_find_or_create(TvkMem *m, const struct bitmask *nodes);
TVK_HEAP_HIDDEN void tvk_heap_pool_top_up(TvkMem *m, TvkNumaPool *pool);
TVK_HEAP_HIDDEN TvkPage *tvk_heap_release_run(TvkHeap *h, TvkPage *p);
TVK_HEAP_HIDDEN void *tvk_heap_alloc_small(TvkHeap *h, size_t size);
TVK_HEAP_HIDDEN void tvk_heap_huge_unmap(TvkMem *m, TvkPage *p);
TVK_HEAP_HIDDEN void tvk_heap_free_local(TvkHeap *h, void *block);
TVK_HEAP_HIDDEN size_t tvk_heap_block_usable(const TvkPage *p);
TVK_HEAP_HIDDEN void tvk_heap_handover_direct(TvkThreadState *o, void *block);
TVK_HEAP_HIDDEN void tvk_mem_remote_send(TvkMem *m, TvkThreadState *ts);
TVK_HEAP_HIDDEN void tvk_heap_remote_free(TvkMem *m, TvkThreadState *ts, TvkPage *p, void *block);
TVK_HEAP_HIDDEN void tvk_heap_trim(TvkHeap *h);
TVK_HEAP_HIDDEN int tvk_mem_flush(TvkThreadState *ts, DsuStackUpdateFn *fn, void *opaque,
                                  const volatile int32_t *stop);
TVK_HEAP_HIDDEN void tvk_heap_state_destroy_records(TvkMem *m, TvkThreadState *ts);
TVK_HEAP_HIDDEN void tvk_heap_state_nodes_release(TvkThreadState *ts);
TVK_HEAP_HIDDEN TvkThreadState *tvk_heap_state_get(TvkMem *m, bool bind);
TVK_HEAP_HIDDEN void tvk_heap_state_drain(TvkThreadState *ts);
TVK_HEAP_HIDDEN void tvk_heap_tls_forget(const TvkMem *m);
