/// Per-thread stack allocator: scratch memory in strict last-in, first-out
/// order from one arena per registered thread.
///
/// An allocation is a pointer bump, a free a pointer drop. A request that
/// does not fit is served by tvk_malloc(); between uses (dsu_stack_update)
/// the arena grows, in steps of 1 MB, to the deepest cycle seen. Each
/// function works on the calling thread's own state only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Magic word in front of every block.
#define DSU_STACK_MAGIC 0xDEADBEAFu
/// Arena sizes are multiples of this.
#define DSU_STACK_ARENA_UNIT (1024 * 1024)

/// Header in front of every block, in or out of the arena (16 bytes).
typedef struct DsuStackBlock {
    uint32_t magic;             ///< DSU_STACK_MAGIC
    uint32_t size;              ///< bytes, header included, multiple of 16
    struct DsuStackBlock *prev; ///< arena block allocated before; null out of the arena
} DsuStackBlock;

/// One thread's allocator.
typedef struct DsuStackState {
    uint8_t *arena;         ///< from tvk_malloc, null until the first allocation
    DsuStackBlock *top;     ///< most recent arena block, null when none
    uint32_t arena_used;    ///< bytes of the arena in use
    uint32_t stack_pos1;    ///< bytes of all live blocks, in the arena and out of it
    uint32_t arena_size;    ///< bytes, 0 without an arena
    uint32_t cycle_peak;    ///< largest stack_pos1 since the stack was last empty
    uint32_t depth_to_hold; ///< largest cycle peak of the completed cycles
} DsuStackState;

/// The calling thread's state, null before dsu_stack_init().
DsuStackState *dsu_stack_state(void);

/// Binds the calling thread to its heap and creates its state (asserts it
/// has none). Called by the thread registry for every registered thread.
void dsu_stack_init(void);
/// Frees the arena and the state and ends the thread's heap use.
void dsu_stack_terminate(void);

/// A 16-byte aligned block of @p size bytes. Never null: the process aborts
/// with a message when memory is exhausted.
void *dsu_stack_malloc(size_t size);
/// As dsu_stack_malloc(), zero-filled.
void *dsu_stack_mallocz(size_t size);
/// Frees @p p (null is ignored). An arena block must be the latest one:
/// otherwise "Stack malloc/free in wrong order" and abort.
void dsu_stack_free(void *p);
/// Resizes @p p (null allocates); an arena block must be the latest one.
void *dsu_stack_realloc(void *p, size_t size);

/// Called with (opaque, 1) before slow work and (opaque, 0) after it.
typedef void DsuStackUpdateFn(void *opaque, int begin);
/// The between-uses call (the stack must be empty): gives the heap its
/// deferred work and grows the arena to the deepest cycle seen.
/// @param[in] stop set by another thread to cut the heap's work short
/// @return 1 when it did work, else 0.
int dsu_stack_update(DsuStackUpdateFn *fn, void *opaque, const volatile int32_t *stop);

#ifdef __cplusplus
}

/// Frees a stack block when the scope ends; guards are destroyed in reverse
/// order, which is the allocator's own rule.
struct DsuStackGuard {
    void *p;
    explicit DsuStackGuard(size_t size) : p(dsu_stack_malloc(size)) {}
    ~DsuStackGuard()
    {
        dsu_stack_free(p);
    }
    DsuStackGuard(const DsuStackGuard &) = delete;
    DsuStackGuard &operator=(const DsuStackGuard &) = delete;
    template <typename T> T *as() const
    {
        return static_cast<T *>(p);
    }
};
#endif
