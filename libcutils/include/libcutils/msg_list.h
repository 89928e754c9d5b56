/// Hand-over structures between threads that share no job list: blocking
/// message lists, blocking rings of slot indexes and the ordered completion
/// window.
#pragma once

#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Message lists ---- */

/// A blocking list of caller-owned messages: any record whose first member
/// is a ListHead. The list never allocates or frees messages. Any number of
/// posting and reading threads.
typedef struct DsuMsgList DsuMsgList;

/// @return a new open list, or null when out of memory.
DsuMsgList *dsu_msg_list_new(void);
/// Destroys an empty list (asserted).
void dsu_msg_list_destroy(DsuMsgList *l);
/// Called for each message still queued.
typedef void DsuMsgFreeFn(void *opaque, ListHead *msg);
/// Closes the list, hands every message still queued to @p fn (may be null:
/// the messages are only unlinked) and destroys it: the shutdown path of an
/// owner that cannot know whether readers left messages behind.
void dsu_msg_list_drain_destroy(DsuMsgList *l, DsuMsgFreeFn *fn, void *opaque);
/// Posts @p msg last (@p at_end 1) or first (0); wakes a reader when the
/// list was empty. @return 0, or -1 when the list is closed (the caller
/// keeps the message).
int dsu_msg_list_post(DsuMsgList *l, ListHead *msg, int at_end);
/// Moves every message of @p src, in order, to the end of the list (closed
/// or not) and empties @p src.
void dsu_msg_list_post_list(DsuMsgList *l, ListHead *src);
/// As dsu_msg_list_post_list() with a try-lock. @return 0 or the try-lock's
/// error (EBUSY), nothing moved then.
int dsu_msg_list_try_post_list(DsuMsgList *l, ListHead *src);
/// Takes the first message. @p timeout_ms below 0: no wait; 0: wait without
/// limit; above 0: at most that long. A waiting call returns null when the
/// list is or becomes closed. @return the message or null.
ListHead *dsu_msg_list_get1(DsuMsgList *l, int timeout_ms);
/// Moves every queued message, in order, to the end of @p dst; with
/// @p wait blocks until there is one. @return 0, or -1 when the list is
/// closed (when waiting, even with messages queued).
int dsu_msg_list_get(DsuMsgList *l, ListHead *dst, int wait);
/// Moves everything without waiting. @return 0, or -1 when the mutex is busy.
int dsu_msg_list_try_get(DsuMsgList *l, ListHead *dst);
/// Closes the list and wakes every reader.
void dsu_msg_list_close(DsuMsgList *l);

/* ---- Rings ---- */

/// A blocking ring of n slot indexes between one writer and one reader; the
/// ring only counts, the caller owns the slots.
typedef struct DsuRing DsuRing;

/// @return a new ring of @p n slots (n ≥ 1), or null.
DsuRing *dsu_ring_new(int n);
void dsu_ring_free(DsuRing *r);
/// Waits for filled slots: @p timeout_ms below 1 does not wait, INT_MAX
/// waits without limit, others at most that long.
/// @param[out] index the read index
/// @return the filled slots from the read index to the end of the storage,
/// 0 on a time-out, -1 when the ring is closed and empty.
int dsu_ring_read_wait(DsuRing *r, int *index, int timeout_ms);
/// Frees @p k slots after reading; wakes a waiter.
void dsu_ring_read_done(DsuRing *r, int k);
/// @param[out] index the write index
/// @return the free slots from the write index to the end of the storage;
/// when full, waits with @p wait, else 0; -1 when the ring is closed.
int dsu_ring_write_avail(DsuRing *r, int *index, int wait);
/// Fills @p k slots after writing; wakes every waiter.
void dsu_ring_write_done(DsuRing *r, int k);
/// Closes the ring and wakes every waiter.
void dsu_ring_close(DsuRing *r);

/* ---- Ordered completion window ---- */

/// Up to 32 entries of one cycle completed out of order; its owner sets
/// both words before each cycle.
typedef struct DsuInorder {
    uint32_t done;  ///< bit i % 32 for each entry i done and not handed on
    uint32_t start; ///< first entry not yet handed on
} DsuInorder;

/// Called with each run of consecutive done entries.
typedef void DsuInorderFn(void *opaque, uint32_t first, uint32_t count);
/// Marks @p entry done and hands on every run of done entries from the
/// start. The caller serialises calls.
void dsu_inorder_done(DsuInorder *w, uint32_t entry, DsuInorderFn *fn, void *opaque);

#ifdef __cplusplus
}
#endif
