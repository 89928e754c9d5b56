// Back ends of the allocation front end, and the heap services that the
// thread registry and the stack allocator reach through it.
#pragma once

#include "libcutils/stack.h"

#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdint.h>

/// Operations of the process heap. Each takes the heap made by create.
typedef struct TvkHeapOps {
    void *(*create)(size_t align);                      ///< Required. null on failure
    void (*destroy)(void *heap);                        ///< Required.
    void *(*malloc)(void *heap, size_t size);           ///< Required.
    void (*free)(void *heap, void *p);                  ///< Required. null accepted
    void *(*realloc)(void *heap, void *p, size_t size); ///< Required.
    void (*print_stats)(void *heap);                    ///< Required.
    void (*fprint_stats)(void *heap, FILE *f);          ///< Optional: statistics to @p f
    void (*set_realtime)(void *heap, int flag);         ///< Required. calling thread
    /// Required. calling thread's deferred work; 1 when work was done
    int (*thread_update)(void *heap, DsuStackUpdateFn *fn, void *opaque,
                         const volatile int32_t *stop);
    void (*thread_end)(void *heap);  ///< Required. calling thread ends
    void (*thread_bind)(void *heap); ///< Required. calling thread starts
} TvkHeapOps;

/// The process heap of this build, or null when it has none (the "tvk"
/// allocator then falls back to the C library).
const TvkHeapOps *tvk_heap_ops(void);

/// The operations of the process heap (TvkMem).
extern const TvkHeapOps tvk_mem_heap_ops;

// Heap services, each a no-op unless the process heap is in use.
void tvk_alloc_thread_bind(void);
void tvk_alloc_thread_end(void);
int tvk_alloc_thread_update(DsuStackUpdateFn *fn, void *opaque, const volatile int32_t *stop);
void tvk_alloc_set_realtime(int flag);

/// Copies the calling thread's CPU set, or the default set, into @p out
/// without allocating (the heap calls it while it binds the thread).
/// @return false when there is neither.
bool dsu_thread_affinity_read(cpu_set_t *out);
