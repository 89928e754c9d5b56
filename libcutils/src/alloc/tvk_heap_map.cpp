// Process heap: memory mappings, 6 MB chunks and the per-NUMA-node chunk
// pools.
#include "alloc/tvk_heap.h"

/* ---- Mappings ---- */

// Until the start barrier is released the heap reserves, locks and tries
// huge pages.
bool
tvk_heap_startup_phase(const TvkMemHooks *hk)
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
// chunks are roots only while a heap holds them (tvk_heap_chunk_root_add).
void *
tvk_mem_mmap(TvkMem *m, const TvkMemHooks *hk, size_t len, bool *huge_tlb, bool lsan_root)
{
    len = map_length(len, false);
    const bool startup = tvk_heap_startup_phase(hk);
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

void
tvk_mem_munmap(TvkMem *m, void *p, size_t len, bool huge_tlb, bool lsan_root)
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
TvkPage *
tvk_heap_chunk_map(TvkMem *m, TvkNumaPool *pool)
{
    bool tlb = false;
    uint8_t *base =
            static_cast<uint8_t *>(tvk_mem_mmap(m, &m->hooks, TVK_CHUNK_MAP_SIZE, &tlb, false));
    if (!base)
        return nullptr;
    TvkPage *p = tvk_heap_page_in_mapping(base, tlb);
    p->numa_idx = (uint8_t)pool->index;
    init_list_head(&p->link);
    init_list_head(&p->chunk_link);
    return p;
}

// Only chunks of a pool's free list are unmapped: none is a root.
void
tvk_heap_chunk_unmap(TvkMem *m, TvkPage *p)
{
    uint8_t *base = reinterpret_cast<uint8_t *>(p) - (size_t)p->mmap_offset * MAP_UNIT;
    tvk_mem_munmap(m, base, TVK_CHUNK_MAP_SIZE, p->huge_tlb, false);
}

// A chunk is a LeakSanitizer root region while it is in a heap's chunk list:
// the reserve in the pools holds no block, and every region is scanned word
// by word at each sanitized exit (hundreds of megabytes of reserve cost
// about a second each time).
void
tvk_heap_chunk_root_add(TvkPage *c)
{
#ifdef TVK_HEAP_ASAN
    uint8_t *base = reinterpret_cast<uint8_t *>(c) - (size_t)c->mmap_offset * MAP_UNIT;
    __lsan_register_root_region(base, map_length(TVK_CHUNK_MAP_SIZE, c->huge_tlb));
#else
    (void)c;
#endif
}

void
tvk_heap_chunk_root_del(TvkPage *c)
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
TvkNumaPool *
tvk_heap_pool_find(TvkMem *m, const struct bitmask *nodes)
{
    for (int i = 0; i < m->numa_count; i++)
        if (nodes_equal(m->pools[i].nodes, nodes))
            return &m->pools[i];
    return nullptr;
}

// Under the registry lock.
TvkNumaPool *
tvk_heap_pool_find_or_create(TvkMem *m, const struct bitmask *nodes)
{
    TvkNumaPool *pool = tvk_heap_pool_find(m, nodes);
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
void
tvk_heap_pool_top_up(TvkMem *m, TvkNumaPool *pool)
{
    tvk_mutex_lock(&pool->lock);
    int want = 2 * __atomic_load_n(&pool->threads, __ATOMIC_RELAXED) + 4 - pool->free_count;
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
        TvkPage *c = tvk_heap_chunk_map(m, pool);
        if (!c)
            exit(1); // the reserve is what start-up promised the real-time threads
        list_add_tail(&c->link, &fresh);
    }
    tvk_mutex_lock(&pool->lock);
    list_splice_front(&fresh, &pool->free_chunks);
    tvk_mutex_unlock(&pool->lock);
}
