// Process heap: statistics and counters.
#include "alloc/tvk_heap.h"

#include <stdio.h>

/* ---- Statistics ---- */

char *
tvk_format_thousands(char buf[24], int64_t v)
{
    // Digits are collected lowest first and written out in reverse below.
    char digits[24];
    int n = 0;
    // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit the
    // signed type.
    uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    // Digits, separators and sign: 1234567 has 7 digits and 6 / 3 = 2 commas, so 9 characters.
    int len = n + (n - 1) / 3 + (v < 0 ? 1 : 0);
    // The terminator needs a place too. 18 digits with 5 commas just fit in 24 bytes; 19 digits,
    // or 18 with a minus sign, give "?" instead.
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
        // The index i is also the number of digits still to come, so 1234567 gets its commas at i
        // = 6 and i = 3.
        if (i > 0 && i % 3 == 0)
            buf[o++] = ',';
    }
    buf[o] = '\0';
    return buf;
}

// Prints one row per occupied slot, then the non-empty buckets, the totals and the pools. Heap
// counters are read without stopping their owners, so rows of running threads need not belong to
// one moment.
void
tvk_mem_fprint_stats(TvkMem *m, FILE *f)
{
    fprintf(f, "       -------- Small -------- -- Large -- ------ Huge ------ Free --------- Flush "
               "--------\n");
    fprintf(f,
            " # N @       #       L     max     #   max     #   max   size full  Loc  Rem  Lim    "
            "+/   - Pend/ Max b/us\n");
    int64_t huge_total = 0;
    for (int i = 0; i < SLOT_COUNT; i++) {
        TvkThreadState *ts = tvk_heap_slot_state(m, i);
        if (!ts)
            continue;
        TvkHeap *h = ts->heap;
        huge_total += h->huge_bytes;
        // The arguments must keep the order of the header above. The huge size is in KB, "full"
        // counts whole free chunks the heap still holds, "Rem" is outgoing_count, and "+/-" shows
        // the average blocks received and freed per flush.
        fprintf(f,
                "%2d %c %d %7d %7d %7d %5d %5d %5d %5d %6ld %4d %4d %4d %4d %4d/%4d %4d/%4d "
                "%3.1f\n",
                i, dsu_thread_name_by_index(i)[0], h->pool->index, h->small_alloc_count,
                h->small_page_stats.count, h->small_page_stats.max, h->large_alloc_stats.count,
                h->large_alloc_stats.max, h->huge_alloc_stats.count, h->huge_alloc_stats.max,
                (long)(h->huge_bytes / 1024),
                (int)list_count(&h->free_large_pages[LARGE_PAGE_COUNT - 1]), (int)ts->local_count,
                (int)ts->outgoing_count, (int)ts->flush_limit, (int)ts->avg_received,
                (int)ts->avg_freed, ts->received_count, ts->received_max, (double)ts->free_rate);
    }
    for (int i = 0; i < SLOT_COUNT; i++) {
        TvkThreadState *ts = tvk_heap_slot_state(m, i);
        if (!ts)
            continue;
        // Each line reads from the freeing slot to the owning slot; the blocks counted have not
        // been sent yet.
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
    // Pairs with the release store that publishes a new pool, so each pool below this count is
    // fully set up before it is read.
    int count = __atomic_load_n(&m->numa_count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < count; i++) {
        TvkNumaPool *pool = &m->pools[i];
        // The pool lock keeps the owned and free counts of one pool consistent with each other.
        tvk_mutex_lock(&pool->lock);
        fprintf(f, "Numa pool %d:", i);
        // A pool without a node set prints an empty node list.
        if (pool->nodes)
            for (unsigned n = 0; n < pool->nodes->size; n++)
                if (numa_bitmask_isbitset(pool->nodes, n))
                    fprintf(f, " %u", n);
        fprintf(f, "\n");
        fprintf(f, "  Threads:     %d\n", __atomic_load_n(&pool->threads, __ATOMIC_RELAXED));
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

// Sums the same figures over all occupied slots and pools for callers that want numbers instead of
// text. The record is cleared first, so the additions start from 0.
void
tvk_mem_counters(TvkMem *m, TvkMemCounters *c)
{
    memset(c, 0, sizeof(*c));
    c->mapped_bytes = __atomic_load_n(&m->mapped_bytes, __ATOMIC_RELAXED);
    c->huge_tlb_maps = __atomic_load_n(&m->huge_tlb_maps, __ATOMIC_RELAXED);
    // Stays -1 when the calling thread has no state, which tells that case from a real limit.
    c->flush_limit = -1;
    for (int i = 0; i < SLOT_COUNT; i++) {
        TvkThreadState *ts = tvk_heap_slot_state(m, i);
        if (!ts)
            continue;
        TvkHeap *h = ts->heap;
        c->small_blocks += h->small_alloc_count;
        c->small_pages += h->small_page_stats.count;
        c->large_blocks += h->large_alloc_stats.count;
        c->huge_blocks += h->huge_alloc_stats.count;
        // Pending covers both stages on the owner's side: blocks already taken over by a flush and
        // those still in its incoming list.
        c->pending += ts->received_count + (int32_t)ts->incoming_count;
        c->outgoing += (int32_t)ts->outgoing_count;
        // Counts buckets that exist, including empty ones, since a bucket is kept after its blocks
        // are sent.
        for (TvkBucket *b : ts->buckets)
            c->buckets += b != nullptr;
    }
    TvkThreadState *self = tvk_heap_state_get(m, false);
    if (self)
        c->flush_limit = (int32_t)self->flush_limit;
    int count = __atomic_load_n(&m->numa_count, __ATOMIC_ACQUIRE);
    c->pools = count;
    // Pools are locked one after another, so the sums may mix slightly different moments while
    // chunks move.
    for (int i = 0; i < count; i++) {
        TvkNumaPool *pool = &m->pools[i];
        tvk_mutex_lock(&pool->lock);
        c->chunks_owned += pool->owned_count;
        c->chunks_free += pool->free_count;
        tvk_mutex_unlock(&pool->lock);
    }
}
