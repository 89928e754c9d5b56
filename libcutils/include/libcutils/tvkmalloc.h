/// The process heap and the runtime library's futex lock.
///
/// The heap is built for a real-time process whose threads are pinned to
/// cores and NUMA nodes. Every registered thread allocates and frees its own
/// blocks without locks, from a heap of its own. Memory comes in 6 MB chunks
/// (768 pages of 8 KB) from a pool per NUMA node set. Blocks up to 4032 bytes
/// come from pages cut into equal blocks (29 size classes), blocks up to a
/// chunk take a run of whole pages and larger ones get a mapping each. A block
/// freed by another thread travels back to its owner in batches; the owner
/// frees the returned blocks later, in slices whose size adapts to the
/// observed rate.
///
/// Until the start barrier of the thread registry is released
/// (dsu_threads_started_wait), every mapping is locked in memory, chunk-sized
/// mappings are tried on 2 MB huge pages first and each pool keeps a reserve
/// of free chunks; afterwards none of this happens.
///
/// Threads that are not registered share one extra heap under a lock.
#pragma once

#include "libcutils/stack.h"

#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Futex lock ---- */

/// A spinning lock that sleeps on a process-private futex after its spin
/// count of failed tries. Plain data: zero-filled storage is not a valid lock,
/// tvk_mutex_init() is.
typedef struct tvk_mutex {
    uint32_t word;    ///< 1 free, 0 taken; the futex word
    uint32_t waiters; ///< threads asleep or about to sleep on the word
    uint32_t spins;   ///< failed tries before sleeping
} tvk_mutex;

/// Spin count of the heap's locks and of the worker pools' mode 2.
#define TVK_MUTEX_SPINS_DEFAULT 500

/// Makes @p m a free lock that spins @p spins times (at least once) before
/// sleeping.
void tvk_mutex_init(tvk_mutex *m, uint32_t spins);
/// Takes @p m, sleeping when it stays taken. A futex error other than an
/// interrupted or changed-word wait prints "TVK mutex futex error: %s" and
/// ends the process with status 1.
void tvk_mutex_lock(tvk_mutex *m);
/// One attempt. @return 0 when @p m was taken, -1 when it was busy.
int tvk_mutex_trylock(tvk_mutex *m);
/// Releases @p m (held by the caller) and wakes one sleeper.
void tvk_mutex_unlock(tvk_mutex *m);

/* ---- Process heap ---- */

enum {
    TVK_PAGE_SIZE = 8192,       ///< bytes of a page, aligned to its size
    TVK_PAGE_HEADER_SIZE = 128, ///< bytes of the header in front of each page run
    LARGE_PAGE_COUNT = 768,     ///< pages of a chunk
    TVK_SMALL_MAX = 4032,       ///< largest small block, bytes
    TVK_SMALL_CLASS_COUNT = 29, ///< size classes of small blocks
    SMALL_PAGE_INDEX_MAX = 126, ///< most size classes the tables can hold
    SMALL_PAGE_BITMAP_SIZE = 4, ///< 64-bit words of a small page's block map
    TVK_NUMA_NODES_MAX = 16,    ///< NUMA pools
    TVK_THREAD_SLOTS = 128,     ///< thread states, one per registry record
    TVK_SHARED_SLOT = 128,      ///< state shared by unregistered threads
    TVK_FLUSH_LIMIT_MAX = 500,  ///< most local operations between flushes
    TVK_FREE_BUDGET = 500,      ///< microseconds of returned-block freeing per flush
    TVK_FREE_BUDGET_RT = 50,    ///< the same in real-time mode
};

/// Bytes of a chunk (6 MB), and of its mapping (6 MB + 4 KB).
#define TVK_CHUNK_SIZE     ((size_t)LARGE_PAGE_COUNT * TVK_PAGE_SIZE)
#define TVK_CHUNK_MAP_SIZE ((size_t)0x601000)
/// Largest block that takes a run of pages; anything larger gets a mapping.
#define TVK_LARGE_MAX (TVK_CHUNK_SIZE - TVK_PAGE_HEADER_SIZE)

typedef struct TvkMem TvkMem;

/// Replaces the system calls of one heap, for tests. Every member is optional.
typedef struct TvkMemHooks {
    /// mmap(2) with the same arguments and result.
    void *(*mmap)(void *opaque, void *addr, size_t len, int prot, int flags, int fd, off_t off);
    /// mlock(2) with the same arguments and result.
    int (*mlock)(void *opaque, const void *addr, size_t len);
    /// -1: the start barrier decides; 0: always the start-up phase; 1: never.
    int phase;
    void *opaque; ///< first argument of the calls
} TvkMemHooks;

/// Maps the heap record and builds the size classes for @p align (16, or a
/// power of two up to 128). @return the heap, or null when the mapping fails
/// ("MMAP failed: %zubytes\n") or @p align is not valid.
TvkMem *tvk_mem_create(size_t align);
/// As tvk_mem_create(), with @p hooks (copied; null: none) in force from the
/// heap's first mapping on.
TvkMem *tvk_mem_create_hooked(size_t align, const TvkMemHooks *hooks);
/// Releases every block, chunk and record of @p m. No other thread may use it.
void tvk_mem_heap_destroy(TvkMem *m);

/// Binds the calling thread to its state in @p m (registered threads: the
/// state of their registry index, created on first use), its NUMA pool and
/// memory node set. Allocating binds too; the thread registry calls this at
/// the start of every registered thread.
void tvk_numa_idx_get(TvkMem *m);

/// A block of @p size bytes aligned to the heap's alignment, or null when
/// memory is exhausted. Any thread.
void *tvk_mem_malloc(TvkMem *m, size_t size);
/// Frees @p p (null ignored). Another thread's block goes back to its owner
/// later. A double free of a small block, or a pointer that is no block,
/// aborts with a message.
void tvk_mem_free(TvkMem *m, void *p);
/// Resizes @p p (null allocates; size 0 frees and returns null). The block
/// stays in place when it can. @return the block, or null (then @p p is
/// unchanged).
void *tvk_mem_realloc(TvkMem *m, void *p, size_t size);
/// Usable bytes of block @p p: the block size of a small block, the requested
/// size of a larger one.
size_t tvk_mem_block_size(TvkMem *m, const void *p);

/// Puts the calling thread's heap in real-time mode (@p flag 1: it never
/// waits for a lock and frees returned blocks within a smaller budget) or
/// back.
void tvk_mem_set_realtime(TvkMem *m, int flag);
/// The calling thread's deferred work: sends its outgoing blocks, frees the
/// blocks handed back to it and gives unneeded chunks back to the system.
/// @p fn (optional) is called with (@p opaque, 1) before freeing and
/// (@p opaque, 0) after; @p stop (optional), set by another thread, cuts the
/// freeing short. @return 1 when work was done, else 0.
int tvk_mem_thread_update(TvkMem *m, DsuStackUpdateFn *fn, void *opaque,
                          const volatile int32_t *stop);
/// The calling thread ends: everything owed to it or by it is settled; its
/// state stays for the next thread of its slot.
void tvk_mem_thread_end(TvkMem *m);

/// Prints the heap statistics on standard output.
void tvk_mem_print_stats(TvkMem *m);
/// The same statistics written to @p f.
void tvk_mem_fprint_stats(TvkMem *m, FILE *f);

/// Counters of one heap, for tests and tools.
typedef struct TvkMemCounters {
    int64_t mapped_bytes;  ///< total mapped bytes
    int32_t small_blocks;  ///< small blocks in use, over all thread heaps
    int32_t buckets;       ///< of those, the heaps' own outgoing buckets
    int32_t small_pages;   ///< small pages in use
    int32_t large_blocks;  ///< large blocks in use
    int32_t huge_blocks;   ///< huge blocks in use
    int32_t pools;         ///< NUMA pools
    int32_t chunks_owned;  ///< chunks of all pools, free or lent
    int32_t chunks_free;   ///< chunks in the pools' free lists
    int32_t pending;       ///< blocks handed back and not yet freed (all threads)
    int32_t outgoing;      ///< blocks waiting in outgoing buckets (all threads)
    int32_t flush_limit;   ///< the calling thread's flush limit, -1 without state
    int32_t huge_tlb_maps; ///< mappings now on 2 MB pages
} TvkMemCounters;

/// Reads the counters of @p m. Exact only while no other thread uses it.
void tvk_mem_counters(TvkMem *m, TvkMemCounters *c);

/// Writes @p v into @p buf with its digits grouped by three with ",", and a
/// leading "-" when negative; "?" when that does not fit in 24 bytes with
/// the terminator. @return @p buf.
char *tvk_format_thousands(char buf[24], int64_t v);

#ifdef __cplusplus
}
#endif
