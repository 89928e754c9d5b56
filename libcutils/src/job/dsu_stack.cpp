#include "alloc/alloc_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static_assert(sizeof(DsuStackBlock) == 16, "stack block header is 16 bytes");

static thread_local DsuStackState *dsu_thread_stack_state;

DsuStackState *
dsu_stack_state(void)
{
    return dsu_thread_stack_state;
}

void
dsu_stack_init(void)
{
    tvk_alloc_thread_bind();
    TVK_ASSERT(dsu_thread_stack_state == NULL);
    DsuStackState *s = tvk_new<DsuStackState>();
    if (!s) {
        fprintf(stderr, "Stack allocator: out of memory\n");
        abort();
    }
    dsu_thread_stack_state = s;
}

void
dsu_stack_terminate(void)
{
    DsuStackState *s = dsu_thread_stack_state;
    TVK_ASSERT(s != NULL);
    tvk_free(s->arena);
    tvk_free(s);
    dsu_thread_stack_state = nullptr;
    tvk_alloc_thread_end();
}

// Callers never check: running out of memory here ends the process.
static void *
stack_os_alloc(void *old, size_t size)
{
    void *p = old ? tvk_realloc(old, size) : tvk_malloc(size);
    if (!p) {
        fprintf(stderr, "Stack allocator: out of memory (%zu bytes)\n", size);
        abort();
    }
    return p;
}

static uint32_t
stack_total(size_t size)
{
    // Blocks above 4 GB cannot be described by the 32-bit header.
    if (size > UINT32_MAX - 32) {
        fprintf(stderr, "Stack allocator: block too large (%zu bytes)\n", size);
        abort();
    }
    return (uint32_t)((size + 15) & ~(size_t)15) + (uint32_t)sizeof(DsuStackBlock);
}

static uint32_t
arena_size_for(uint64_t bytes)
{
    uint64_t n = (bytes + DSU_STACK_ARENA_UNIT - 1) / DSU_STACK_ARENA_UNIT * DSU_STACK_ARENA_UNIT;
    if (n < DSU_STACK_ARENA_UNIT)
        n = DSU_STACK_ARENA_UNIT;
    return (uint32_t)n;
}

static bool
in_arena(const DsuStackState *s, const DsuStackBlock *b)
{
    return s->arena && (const uint8_t *)b >= s->arena &&
           (const uint8_t *)b < s->arena + s->arena_size;
}

static void
stack_grew(DsuStackState *s, uint32_t delta)
{
    s->stack_pos1 += delta;
    if (s->stack_pos1 > s->cycle_peak)
        s->cycle_peak = s->stack_pos1;
}

void *
dsu_stack_malloc(size_t size)
{
    DsuStackState *s = dsu_thread_stack_state;
    TVK_ASSERT(s != NULL);
    uint32_t total = stack_total(size);
    if (!s->arena) {
        uint32_t n = arena_size_for(total);
        s->arena = static_cast<uint8_t *>(stack_os_alloc(nullptr, n));
        s->arena_size = n;
    }
    DsuStackBlock *b;
    if ((uint64_t)s->arena_used + total > s->arena_size) {
        b = static_cast<DsuStackBlock *>(stack_os_alloc(nullptr, total));
        b->prev = nullptr;
    } else {
        b = reinterpret_cast<DsuStackBlock *>(s->arena + s->arena_used);
        b->prev = s->top;
        s->arena_used += total;
        s->top = b;
    }
    b->magic = DSU_STACK_MAGIC;
    b->size = total;
    stack_grew(s, total);
    return b + 1;
}

void *
dsu_stack_mallocz(size_t size)
{
    void *p = dsu_stack_malloc(size);
    memset(p, 0, size);
    return p;
}

// Releases a block whose magic was checked.
static void
stack_release(DsuStackState *s, DsuStackBlock *b)
{
    if (s->stack_pos1 == b->size) {
        if (s->cycle_peak > s->depth_to_hold)
            s->depth_to_hold = s->cycle_peak;
        s->cycle_peak = 0;
    }
    s->stack_pos1 -= b->size;
    if (!in_arena(s, b)) {
        tvk_free(b);
        return;
    }
    if (b != s->top) {
        fputs("Stack malloc/free in wrong order\n", stderr);
        abort();
    }
    s->arena_used -= b->size;
    s->top = b->prev;
}

void
dsu_stack_free(void *p)
{
    if (!p)
        return;
    DsuStackState *s = dsu_thread_stack_state;
    TVK_ASSERT(s != NULL);
    DsuStackBlock *b = static_cast<DsuStackBlock *>(p) - 1;
    TVK_ASSERT(b->magic == 0xDEADBEAF);
    stack_release(s, b);
}

void *
dsu_stack_realloc(void *p, size_t size)
{
    if (!p)
        return dsu_stack_malloc(size);
    DsuStackState *s = dsu_thread_stack_state;
    TVK_ASSERT(s != NULL);
    DsuStackBlock *b = static_cast<DsuStackBlock *>(p) - 1;
    TVK_ASSERT(b->magic == 0xDEADBEAF);
    uint32_t total = stack_total(size);
    uint32_t old = b->size;

    if (!in_arena(s, b)) {
        b = static_cast<DsuStackBlock *>(stack_os_alloc(b, total));
        b->size = total;
        b->prev = nullptr;
        s->stack_pos1 -= old;
        stack_grew(s, total);
        return b + 1;
    }
    if (b != s->top) {
        fputs("Stack malloc/realloc in wrong order\n", stderr);
        abort();
    }
    if ((uint64_t)s->arena_used - old + total <= s->arena_size) {
        b->size = total;
        s->arena_used = s->arena_used - old + total;
        s->stack_pos1 -= old;
        stack_grew(s, total);
        return b + 1;
    }
    // Too large for the arena: move out of it.
    DsuStackBlock *nb = static_cast<DsuStackBlock *>(stack_os_alloc(nullptr, total));
    nb->magic = DSU_STACK_MAGIC;
    nb->size = total;
    nb->prev = nullptr;
    memcpy(nb + 1, b + 1, (old < total ? old : total) - sizeof(DsuStackBlock));
    stack_release(s, b);
    stack_grew(s, total);
    return nb + 1;
}

int
dsu_stack_update(DsuStackUpdateFn *fn, void *opaque, const volatile int32_t *stop)
{
    if (tvk_alloc_thread_update(fn, opaque, stop))
        return 1;
    DsuStackState *s = dsu_thread_stack_state;
    TVK_ASSERT(s != NULL);
    TVK_ASSERT(s->stack_pos1 == 0);
    if (s->arena_size >= s->depth_to_hold)
        return 0;
    if (fn)
        fn(opaque, 1);
    tvk_free(s->arena);
    uint32_t n = arena_size_for(s->depth_to_hold);
    s->arena = static_cast<uint8_t *>(stack_os_alloc(nullptr, n));
    s->arena_size = n;
    s->arena_used = 0;
    s->top = nullptr;
    if (fn)
        fn(opaque, 0);
    return 1;
}
