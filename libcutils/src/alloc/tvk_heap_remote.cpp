// Process heap: blocks freed by another thread, handed back to their owner
// in batches, and the periodic flush that frees them.
#include "alloc/tvk_heap.h"

/* ---- Handing blocks back ---- */

// A block goes straight to its owner: into its incoming list while it
// accepts, else into its heap (the owner has ended; its lock guards the heap).
void
tvk_heap_handover_direct(TvkThreadState *o, void *block)
{
    // The list link is written into the freed block itself, so its first bytes must be accessible
    // again.
    asan_unpoison(block, sizeof(ListHead));
    tvk_mutex_lock(&o->lock);
    if (o->accepting) {
        list_add(static_cast<ListHead *>(block), &o->incoming);
        o->incoming_count++;
    } else {
        tvk_heap_free_local(o->heap, block);
    }
    tvk_mutex_unlock(&o->lock);
}

// Walks the chain of buckets that hold blocks and passes each bucket to the owner in the slot of
// the same index. The chain is detached first and rebuilt only from buckets whose owner was busy,
// so on return it again names exactly the buckets still holding blocks.
void
tvk_mem_remote_send(TvkMem *m, TvkThreadState *ts)
{
    uint16_t idx = ts->chain_head;
    ts->chain_head = CHAIN_END;
    while (idx != CHAIN_END) {
        TvkBucket *b = ts->buckets[idx];
        uint16_t next = b->next;
        TvkThreadState *o = tvk_heap_slot_state(m, idx);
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
        // An accepting owner gets the whole batch by one splice, whatever its length, and frees it
        // in a later flush. Otherwise the blocks are freed here one by one, under the lock that
        // guards the ended owner's heap.
        if (o->accepting) {
            list_splice_front(&b->blocks, &o->incoming);
            o->incoming_count += b->count;
        } else {
            while (!list_empty(&b->blocks)) {
                ListHead *e = b->blocks.next;
                list_del(e);
                tvk_heap_free_local(o->heap, e);
            }
        }
        tvk_mutex_unlock(&o->lock);
        // The count is subtracted before it is cleared; a bucket skipped as busy stays in
        // outgoing_count.
        ts->outgoing_count -= b->count;
        b->count = 0;
        init_list_head(&b->blocks);
        idx = next;
    }
}

// Queues a block owned by another state in the caller's bucket for that owner. Buckets are created
// on first use from the caller's own heap; if that fails, the block is handed over at once under
// the owner's lock, so it is not lost.
void
tvk_heap_remote_free(TvkMem *m, TvkThreadState *ts, TvkPage *p, void *block)
{
    TvkThreadState *o = p->thread_state;
    size_t usable = tvk_heap_block_usable(p);
    TvkBucket *b = ts->buckets[o->index];
    if (!b) {
        b = static_cast<TvkBucket *>(tvk_heap_alloc_small(ts->heap, sizeof(TvkBucket)));
        if (!b) {
            tvk_heap_handover_direct(o, block);
            return;
        }
        init_list_head(&b->blocks);
        b->count = 0;
        b->next = CHAIN_END;
        ts->buckets[o->index] = b;
    }
    // A bucket is on the chain exactly while its count is above 0. Linking it only on the step
    // from 0 to 1 keeps it from being chained twice.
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
    // With a flush_limit of 1000, the 1000th queued block triggers the send. If busy owners leave
    // the total at the limit, the next remote free tries again.
    if (++ts->outgoing_count >= ts->flush_limit)
        tvk_mem_remote_send(m, ts);
}

/* ---- Flush ---- */

void
tvk_heap_trim(TvkHeap *h)
{
    // A run of all 768 pages is a whole free chunk, the only kind that can go back to the pool.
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
        tvk_heap_chunk_root_del(c);
        list_add_tail(&c->link, &give);
        n++;
    }
    // The list is now empty, so its bit must be cleared to match. For 768 pages this is bit 63 of
    // word 11 (767 = 11 * 64 + 63).
    h->run_map[(LARGE_PAGE_COUNT - 1) >> 6] &= ~(1ull << ((LARGE_PAGE_COUNT - 1) & 63));
    tvk_mutex_lock(&pool->lock);
    list_splice_front(&give, &pool->free_chunks);
    pool->free_count += n;
    // With 7 chunks owned, 4 free ones set the flag (8 > 7) and 3 do not.
    if (pool->free_count * 2 > pool->owned_count)
        __atomic_store_n(&pool->trim, 1, __ATOMIC_RELAXED);
    tvk_mutex_unlock(&pool->lock);
}

// Takes over the incoming blocks, frees some or all of them, then tunes flush_limit and trims the
// heap. A real-time state gives up with 0 when its lock is busy, leaving everything for the next
// call.
int
tvk_mem_flush(TvkThreadState *ts, DsuStackUpdateFn *fn, void *opaque, const volatile int32_t *stop)
{
    TvkHeap *h = ts->heap;
    if (ts->realtime) {
        if (tvk_mutex_trylock(&ts->lock) < 0)
            return 0;
    } else {
        tvk_mutex_lock(&ts->lock);
    }
    // The lock covers only the splice, so senders do not wait while blocks are freed. What earlier
    // flushes left in received stays behind the new batch and is freed first, from the tail.
    uint32_t n = ts->incoming_count;
    list_splice_front(&ts->incoming, &ts->received);
    ts->incoming_count = 0;
    tvk_mutex_unlock(&ts->lock);

    ts->received_count += (int32_t)n;
    if (ts->received_count > ts->received_max)
        ts->received_max = ts->received_count;
    ts->local_count = 0;
    // The average is cut to a whole number, so from 0 a flush of 9 blocks leaves it at 0 and one
    // of 10 raises it to 1.
    ts->avg_received = (uint32_t)((float)ts->avg_received * 0.9f + (float)n * 0.1f);
    int64_t t0 = tvk_get_time_ns();
    uint32_t freed = 0;
    if (ts->received_count > 0) {
        if (fn)
            fn(opaque, 1);
        if (stop) {
            while (!list_empty(&ts->received)) {
                // The flag is read before the first block and then after every 32, so a flag
                // already set frees nothing.
                if (freed % 32 == 0 && __atomic_load_n(stop, __ATOMIC_RELAXED))
                    break;
                ListHead *e = ts->received.prev;
                list_del(e);
                tvk_heap_free_local(h, e);
                freed++;
            }
        } else {
            // The time budget becomes a block count: 50 microseconds at 2 blocks per microsecond
            // allow 100 blocks. At least 32 are allowed, so a low measured rate cannot stall the
            // freeing, and the upper cap keeps the conversion in range.
            float want = (float)ts->free_budget * ts->free_rate;
            uint32_t limit = want > 32.0f ? (want > 1e9f ? 1000000000u : (uint32_t)want) : 32;
            while (freed < limit && !list_empty(&ts->received)) {
                ListHead *e = ts->received.prev;
                list_del(e);
                tvk_heap_free_local(h, e);
                freed++;
            }
        }
        ts->received_count -= (int32_t)freed;
        ts->avg_freed = (uint32_t)((float)ts->avg_freed * 0.9f + (float)freed * 0.1f);
        int64_t elapsed = tvk_get_time_ns() - t0;
        if (elapsed < 1)
            elapsed = 1;
        // Elapsed time is in nanoseconds, hence the factor 1000: 64 blocks in 16000 ns are 4 per
        // microsecond. The minimum of 1 ns avoids a division by zero.
        ts->free_rate = ts->free_rate * 0.9f + 0.1f * ((float)freed * 1000.0f / (float)elapsed);
        if (fn)
            fn(opaque, 0);
        // A real-time state that had blocks pending tunes and trims at most about once per
        // millisecond; other states do so at each flush.
        if (ts->realtime && t0 <= ts->next_adjust_ns)
            return 1;
    }
    ts->next_adjust_ns = t0 + 1000000;
    // Falling behind lowers the limit by a fifth, keeping up raises it by a quarter: 1000 becomes
    // 800 or 1250, the latter capped by flush_limit_max. The floor of 10 can still grow, as 12.5
    // is cut to 12.
    if (ts->avg_freed < ts->avg_received) {
        uint32_t l = (uint32_t)((float)ts->flush_limit * 0.8f);
        ts->flush_limit = l < 11 ? (uint32_t)FLUSH_LIMIT_MIN : l;
    } else {
        uint32_t l = (uint32_t)((float)ts->flush_limit * 1.25f);
        ts->flush_limit = l < ts->flush_limit_max ? l : ts->flush_limit_max;
    }
    tvk_heap_trim(h);
    return freed > 0;
}
