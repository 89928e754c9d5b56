#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libcutils/msg_list.h"
#include "libcutils/thread.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>

struct DsuMsgList {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int32_t closed;
    ListHead head;
};

struct DsuRing {
    int32_t closed;
    int32_t n;
    int32_t write_index;
    int32_t read_index;
    int32_t filled;
    pthread_mutex_t lock;
    pthread_cond_t cond;
};

DsuMsgList *
dsu_msg_list_new(void)
{
    DsuMsgList *l = tvk_new<DsuMsgList>();
    if (!l)
        return nullptr;
    dsu_mutex_init_adaptive(&l->lock);
    dsu_cond_init_monotonic(&l->cond);
    init_list_head(&l->head);
    return l;
}

void
dsu_msg_list_destroy(DsuMsgList *l)
{
    TVK_ASSERT(list_empty(&l->head));
    pthread_cond_destroy(&l->cond);
    pthread_mutex_destroy(&l->lock);
    tvk_free(l);
}

void
dsu_msg_list_drain_destroy(DsuMsgList *l, DsuMsgFreeFn *fn, void *opaque)
{
    ListHead rest;
    init_list_head(&rest);
    pthread_mutex_lock(&l->lock);
    l->closed = 1;
    list_splice_tail_init(&l->head, &rest);
    pthread_cond_broadcast(&l->cond);
    pthread_mutex_unlock(&l->lock);
    while (!list_empty(&rest)) {
        ListHead *m = rest.next;
        list_del(m);
        if (fn)
            fn(opaque, m);
    }
    dsu_msg_list_destroy(l);
}

int
dsu_msg_list_post(DsuMsgList *l, ListHead *msg, int at_end)
{
    pthread_mutex_lock(&l->lock);
    if (l->closed) {
        pthread_mutex_unlock(&l->lock);
        return -1;
    }
    bool was_empty = list_empty(&l->head);
    if (at_end)
        list_add_tail(msg, &l->head);
    else
        list_add(msg, &l->head);
    if (was_empty)
        pthread_cond_signal(&l->cond);
    pthread_mutex_unlock(&l->lock);
    return 0;
}

static void
post_list_locked(DsuMsgList *l, ListHead *src)
{
    bool was_empty = list_empty(&l->head);
    bool had = !list_empty(src);
    list_splice_tail_init(src, &l->head);
    if (was_empty && had)
        pthread_cond_signal(&l->cond);
}

void
dsu_msg_list_post_list(DsuMsgList *l, ListHead *src)
{
    pthread_mutex_lock(&l->lock);
    post_list_locked(l, src);
    pthread_mutex_unlock(&l->lock);
}

int
dsu_msg_list_try_post_list(DsuMsgList *l, ListHead *src)
{
    int rc = pthread_mutex_trylock(&l->lock);
    if (rc != 0)
        return rc;
    post_list_locked(l, src);
    pthread_mutex_unlock(&l->lock);
    return 0;
}

ListHead *
dsu_msg_list_get1(DsuMsgList *l, int timeout_ms)
{
    pthread_mutex_lock(&l->lock);
    ListHead *m = nullptr;
    if (timeout_ms < 0) {
        if (!list_empty(&l->head))
            m = l->head.next;
    } else {
        int64_t deadline = tvk_get_time_ms() + timeout_ms;
        while (!l->closed && list_empty(&l->head)) {
            if (timeout_ms == 0) {
                pthread_cond_wait(&l->cond, &l->lock);
            } else if (dsu_cond_timedwait_ms(&l->cond, &l->lock, deadline) == ETIMEDOUT) {
                break;
            }
        }
        if (!l->closed && !list_empty(&l->head))
            m = l->head.next;
    }
    if (m)
        list_del(m);
    pthread_mutex_unlock(&l->lock);
    return m;
}

int
dsu_msg_list_get(DsuMsgList *l, ListHead *dst, int wait)
{
    pthread_mutex_lock(&l->lock);
    if (wait) {
        while (!l->closed && list_empty(&l->head))
            pthread_cond_wait(&l->cond, &l->lock);
    }
    if (l->closed) {
        pthread_mutex_unlock(&l->lock);
        return -1;
    }
    list_splice_tail_init(&l->head, dst);
    pthread_mutex_unlock(&l->lock);
    return 0;
}

int
dsu_msg_list_try_get(DsuMsgList *l, ListHead *dst)
{
    if (pthread_mutex_trylock(&l->lock) != 0)
        return -1;
    list_splice_tail_init(&l->head, dst);
    pthread_mutex_unlock(&l->lock);
    return 0;
}

void
dsu_msg_list_close(DsuMsgList *l)
{
    pthread_mutex_lock(&l->lock);
    l->closed = 1;
    pthread_cond_broadcast(&l->cond);
    pthread_mutex_unlock(&l->lock);
}

/* ---- Rings ---- */

DsuRing *
dsu_ring_new(int n)
{
    if (n < 1)
        return nullptr;
    DsuRing *r = tvk_new<DsuRing>();
    if (!r)
        return nullptr;
    r->n = n;
    pthread_mutex_init(&r->lock, nullptr);
    dsu_cond_init_monotonic(&r->cond);
    return r;
}

void
dsu_ring_free(DsuRing *r)
{
    if (!r)
        return;
    pthread_cond_destroy(&r->cond);
    pthread_mutex_destroy(&r->lock);
    tvk_free(r);
}

int
dsu_ring_read_wait(DsuRing *r, int *index, int timeout_ms)
{
    pthread_mutex_lock(&r->lock);
    if (timeout_ms >= 1) {
        int64_t deadline = tvk_get_time_ms() + timeout_ms;
        while (r->filled == 0 && !r->closed) {
            if (timeout_ms == INT_MAX)
                pthread_cond_wait(&r->cond, &r->lock);
            else if (dsu_cond_timedwait_ms(&r->cond, &r->lock, deadline) == ETIMEDOUT)
                break;
        }
    }
    int res;
    if (r->filled == 0 && r->closed) {
        res = -1;
    } else {
        int to_end = r->n - r->read_index;
        res = r->filled < to_end ? r->filled : to_end;
    }
    *index = r->read_index;
    pthread_mutex_unlock(&r->lock);
    return res;
}

void
dsu_ring_read_done(DsuRing *r, int k)
{
    pthread_mutex_lock(&r->lock);
    r->filled -= k;
    r->read_index = (r->read_index + k) % r->n;
    pthread_cond_signal(&r->cond);
    pthread_mutex_unlock(&r->lock);
}

int
dsu_ring_write_avail(DsuRing *r, int *index, int wait)
{
    pthread_mutex_lock(&r->lock);
    while (wait && !r->closed && r->filled == r->n)
        pthread_cond_wait(&r->cond, &r->lock);
    int res;
    if (r->closed) {
        res = -1;
    } else {
        int free_slots = r->n - r->filled, to_end = r->n - r->write_index;
        res = free_slots < to_end ? free_slots : to_end;
    }
    *index = r->write_index;
    pthread_mutex_unlock(&r->lock);
    return res;
}

void
dsu_ring_write_done(DsuRing *r, int k)
{
    pthread_mutex_lock(&r->lock);
    r->filled += k;
    r->write_index = (r->write_index + k) % r->n;
    pthread_cond_broadcast(&r->cond);
    pthread_mutex_unlock(&r->lock);
}

void
dsu_ring_close(DsuRing *r)
{
    pthread_mutex_lock(&r->lock);
    r->closed = 1;
    pthread_cond_broadcast(&r->cond);
    pthread_mutex_unlock(&r->lock);
}

/* ---- Ordered completion window ---- */

void
dsu_inorder_done(DsuInorder *w, uint32_t entry, DsuInorderFn *fn, void *opaque)
{
    const uint32_t bit = 1u << (entry % 32);
    const uint32_t first_start = w->start;
    uint32_t stored = w->done;
    uint32_t bits = stored | bit;
    uint32_t start = first_start;
    for (;;) {
        // The window ends with its 32nd entry: never count past it again.
        if (start != first_start && start % 32 == 0)
            break;
        uint32_t v = bits >> (start % 32);
        uint32_t count = v == 0xFFFFFFFFu ? 32 : (uint32_t)__builtin_ctz(~v);
        if (count == 0)
            break;
        fn(opaque, start, count);
        start += count;
        // The handler may have marked further entries: go on with them.
        uint32_t now = w->done;
        if (now == stored)
            break;
        stored = now;
        bits = now | bit;
    }
    w->start = start;
    w->done = bits;
}
