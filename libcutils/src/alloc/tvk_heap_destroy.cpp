// Process heap: destruction of a heap and of everything it mapped.
#include "alloc/tvk_heap.h"

/* ---- Destruction ---- */

static void
heap_release_all(TvkMem *m, TvkHeap *h)
{
    // The buckets are small blocks taken from this same heap, so they go back first. Left in place
    // they would still count as blocks in use and would only disappear with their pages.
    TvkThreadState *ts = h->state;
    for (auto &b : ts->buckets) {
        if (b) {
            tvk_heap_free_local(h, b);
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
            tvk_heap_release_run(h, p);
        }
    }
    // Partly used small pages are gone by now, so a small page met in this walk is on no
    // partial-page list and must be full.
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
                p1 = tvk_heap_release_run(h, p1);
            } else if (p1->usage == PAGE_USAGE_LARGE) {
                h->large_alloc_stats.count--;
                p1 = tvk_heap_release_run(h, p1);
            }
            // The step uses the run that the release returned, not the page passed in. A run of 3
            // pages at offset 5 moves the walk on to offset 8.
            off = p1->large_offset + p1->large_count;
        }
    }
    while (!list_empty(&h->huge_list)) {
        TvkPage *p = list_first_entry(&h->huge_list, TvkPage, link);
        // The link and huge_size lie inside the mapping, so both are used before it is unmapped.
        list_del(&p->link);
        h->huge_alloc_stats.count--;
        h->huge_bytes -= (int64_t)p->huge_size;
        tvk_heap_huge_unmap(m, p);
    }
    TVK_ASSERT(h->small_alloc_count == 0);
    TVK_ASSERT(h->large_alloc_stats.count == 0);
    TVK_ASSERT(h->huge_alloc_stats.count == 0);
    tvk_heap_trim(h);
    for (int i = 0; i < LARGE_PAGE_COUNT; i++)
        TVK_ASSERT(list_empty(&h->free_large_pages[i]));
}

// Takes no lock around the slots or the pools, so no other thread may still be using the heap. A
// null heap is ignored.
void
tvk_mem_heap_destroy(TvkMem *m)
{
    if (!m)
        return;
    // Clearing realtime makes the send wait for each owner's lock instead of skipping busy ones,
    // so no bucket keeps blocks. All slots send before any is drained, because slot 5 may still
    // hand blocks to slot 2.
    for (int i = 0; i < SLOT_COUNT; i++) {
        TvkThreadState *ts = m->threads[i];
        if (ts) {
            ts->realtime = 0;
            tvk_mem_remote_send(m, ts);
        }
    }
    for (int i = 0; i < SLOT_COUNT; i++)
        if (m->threads[i])
            tvk_heap_state_drain(m->threads[i]);
    for (int i = 0; i < SLOT_COUNT; i++) {
        TvkThreadState *ts = m->threads[i];
        if (!ts)
            continue;
        heap_release_all(m, ts->heap);
        tvk_heap_state_nodes_release(ts);
        tvk_heap_state_destroy_records(m, ts);
        m->threads[i] = nullptr;
    }
    // Pools come after all heaps, since the trim in each heap's release puts its chunks on these
    // free lists.
    for (int i = 0; i < m->numa_count; i++) {
        TvkNumaPool *pool = &m->pools[i];
        while (!list_empty(&pool->free_chunks)) {
            TvkPage *c = list_first_entry(&pool->free_chunks, TvkPage, link);
            list_del(&c->link);
            tvk_heap_chunk_unmap(m, c);
        }
        if (pool->nodes)
            numa_bitmask_free(pool->nodes);
    }
    tvk_heap_tls_forget(m);
    // The heap argument is null because the byte counters lie in the mapping that is being
    // removed.
    tvk_mem_munmap(nullptr, m, m->map_size, false);
}
