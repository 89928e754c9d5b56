// The process heap: per-thread heaps over 6 MB chunks from per-NUMA-node
// pools, blocks freed by other threads handed back in batches. This file
// holds the allocation and free paths, the thread states and the interface;
// tvk_heap_*.cpp the mappings and pools, the hand-back, destruction and
// statistics.
#include "alloc/tvk_heap.h"

static uint64_t heap_ids; // atomic

// The calling thread's state in the heap it used last.
static thread_local uint64_t tls_heap_id;
static thread_local TvkThreadState *tls_state;
// Set while the thread binds: allocations it makes meanwhile go to the
// shared heap.
static thread_local int tls_binding;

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
        c = tvk_heap_chunk_map(h->mem, pool);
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
    tvk_heap_chunk_root_add(c);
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
TvkPage *
tvk_heap_release_run(TvkHeap *h, TvkPage *p)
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

void *
tvk_heap_alloc_small(TvkHeap *h, size_t size)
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
    TvkPage *p = tvk_heap_page_in_mapping(base, tlb);
    p->usage = PAGE_USAGE_HUGE;
    p->huge_size = size + TVK_PAGE_HEADER_SIZE;
    p->size = (uint32_t)(p->huge_size > UINT32_MAX ? UINT32_MAX : p->huge_size);
    p->thread_state = h->state;
    stats_inc(&h->huge_alloc_stats);
    h->huge_bytes += (int64_t)p->huge_size;
    list_add_tail(&p->link, &h->huge_list);
    return page_data(p);
}

void
tvk_heap_huge_unmap(TvkMem *m, TvkPage *p)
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
        return tvk_heap_alloc_small(h, size);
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

void
tvk_heap_free_local(TvkHeap *h, void *block)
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
            tvk_heap_release_run(h, p);
        }
        h->small_alloc_count--;
        break;
    }
    case PAGE_USAGE_LARGE:
        tvk_heap_release_run(h, p);
        h->large_alloc_stats.count--;
        break;
    case PAGE_USAGE_HUGE:
        list_del(&p->link);
        h->huge_alloc_stats.count--;
        h->huge_bytes -= (int64_t)p->huge_size;
        tvk_heap_huge_unmap(h->mem, p);
        break;
    default:
        fputs("Invalid free detected\n", stderr);
        abort();
    }
}

// Usable bytes of a block (ASan: the block is made addressable for copying).
size_t
tvk_heap_block_usable(const TvkPage *p)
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
    // Counted under the registry lock; read under the pool's (top-up, stats).
    __atomic_add_fetch(&pool->threads, 1, __ATOMIC_RELAXED);
    return ts;
}

void
tvk_heap_state_destroy_records(TvkMem *m, TvkThreadState *ts)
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

void
tvk_heap_state_nodes_release(TvkThreadState *ts)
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
    TvkThreadState *ts = tvk_heap_slot_state(m, TVK_SHARED_SLOT);
    if (ts)
        return ts;
    struct bitmask *nodes = shared_nodes();
    tvk_mutex_lock(&m->registry_lock);
    ts = m->threads[TVK_SHARED_SLOT];
    if (!ts) {
        ts = state_create(m, TVK_SHARED_SLOT, tvk_heap_pool_find_or_create(m, nodes));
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
    TvkThreadState *ts = tvk_heap_slot_state(m, idx);
    if (ts) {
        tvk_mutex_lock(&m->registry_lock);
        TvkNumaPool *pool = tvk_heap_pool_find(m, nodes);
        tvk_mutex_unlock(&m->registry_lock);
        if (pool != ts->heap->pool)
            printf("Warning, thread tvk heap has different numa config\n");
        // The previous thread of the slot ended without saying so.
        tvk_heap_state_nodes_release(ts);
    } else {
        tvk_mutex_lock(&m->registry_lock);
        TvkNumaPool *pool = tvk_heap_pool_find_or_create(m, nodes);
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
    if (tvk_heap_startup_phase(&m->hooks))
        tvk_heap_pool_top_up(m, ts->heap->pool);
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
TvkThreadState *
tvk_heap_state_get(TvkMem *m, bool bind)
{
    if (tls_heap_id == m->id && tls_state)
        return tls_state;
    if (!dsu_thread_self() || tls_binding)
        return nullptr;
    int idx = dsu_thread_index();
    TvkThreadState *ts = tvk_heap_slot_state(m, idx);
    if (ts && pthread_equal(ts->bound, pthread_self())) {
        tls_heap_id = m->id;
        tls_state = ts;
        return ts;
    }
    return bind ? bind_registered(m, idx) : nullptr;
}

// Forgets the calling thread's cached state when it belongs to heap m.
void
tvk_heap_tls_forget(const TvkMem *m)
{
    if (tls_heap_id == m->id) {
        tls_heap_id = 0;
        tls_state = nullptr;
    }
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
    TvkThreadState *ts = tvk_heap_state_get(m, true);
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
        tvk_heap_free_local(ts->heap, block);
    } else if (ts) {
        tvk_heap_remote_free(m, ts, p, block);
    } else if (o->index == TVK_SHARED_SLOT) {
        tvk_mutex_lock(&m->shared_lock);
        tvk_heap_free_local(o->heap, block);
        tvk_mutex_unlock(&m->shared_lock);
    } else {
        tvk_heap_handover_direct(o, block);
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
    free_as(m, tvk_heap_state_get(m, true), p, block);
}

size_t
tvk_mem_block_size(TvkMem *, const void *block)
{
    return block ? tvk_heap_block_usable(page_of(block)) : 0;
}

// In-place growth or shrink of a block of the caller's own heap.
// @return true when the block stays.
// Copies what fits of block (on page p) into its new place nb of size bytes.
static inline void
copy_block(void *nb, const TvkPage *p, const void *block, size_t size)
{
    size_t old = tvk_heap_block_usable(p);
    asan_unpoison(block, old);
    memcpy(nb, block, old < size ? old : size);
}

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
        copy_block(nb, p, block, size);
        tvk_heap_free_local(ts->heap, block);
        return nb;
    }
    void *nb = state_malloc(ts, size);
    if (!nb)
        return nullptr;
    copy_block(nb, p, block, size);
    tvk_heap_remote_free(m, ts, p, block);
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
    TvkThreadState *ts = tvk_heap_state_get(m, true);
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
    copy_block(nb, p, block, size);
    free_as(m, nullptr, p, block);
    return nb;
}

void
tvk_mem_set_realtime(TvkMem *m, int flag)
{
    TvkThreadState *ts = tvk_heap_state_get(m, true);
    if (!ts)
        return;
    ts->realtime = flag ? 1 : 0;
    ts->free_budget = flag ? TVK_FREE_BUDGET_RT : TVK_FREE_BUDGET;
}

int
tvk_mem_thread_update(TvkMem *m, DsuStackUpdateFn *fn, void *opaque, const volatile int32_t *stop)
{
    TvkThreadState *ts = tvk_heap_state_get(m, false);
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
            tvk_heap_chunk_unmap(m, c);
            return 1;
        }
    }
    return 0;
}

// Frees every block of @p ts's incoming and received lists (lock held or no
// other thread left).
void
tvk_heap_state_drain(TvkThreadState *ts)
{
    list_splice_front(&ts->incoming, &ts->received);
    ts->incoming_count = 0;
    while (!list_empty(&ts->received)) {
        ListHead *e = ts->received.next;
        list_del(e);
        tvk_heap_free_local(ts->heap, e);
    }
    ts->received_count = 0;
}

void
tvk_mem_thread_end(TvkMem *m)
{
    TvkThreadState *ts = tvk_heap_state_get(m, false);
    if (!ts)
        return;
    ts->realtime = 0;
    ts->free_budget = TVK_FREE_BUDGET;
    tvk_mem_remote_send(m, ts);
    tvk_mem_flush(ts, nullptr, nullptr, nullptr);
    tvk_heap_state_nodes_release(ts);
    tvk_mutex_lock(&ts->lock);
    ts->accepting = 0;
    tvk_heap_state_drain(ts);
    ts->bound = 0;
    tvk_mutex_unlock(&ts->lock);
    tls_heap_id = 0;
    tls_state = nullptr;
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
