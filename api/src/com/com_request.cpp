// Remote-API requests: their states on the "com" and the main thread,
// timers, cancellation, replies, events, the log store and its streaming,
// and the console output sent as "monitor" events.
#include "com_internal.h"

#include "common/json_field.h"
#include "common/json_write.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <math.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

enum {
    RUN_NEXT = 0,   // moved to another state
    RUN_OTHER = 1,  // the state belongs to the other thread
    RUN_PARKED = 2, // waits on its timer or for a wake-up
    RUN_AGAIN = 3,  // same state at the next pass
    RUN_FREED = 4,  // done and released
};

const char *
com_err_text(const char *t)
{
    if (!t)
        return "";
    if (!strncmp(t, "Error: ", 7))
        return t + 7;
    // Received text is parsed as "<input>": its line stamps mean nothing to
    // the client.
    if (!strncmp(t, "<input>:", 8)) {
        const char *p = t + 8;
        while (*p >= '0' && *p <= '9')
            p++;
        if (p[0] == ':' && p[1] == ' ')
            return p + 2;
    }
    return t;
}

static char *
com_strdup2(const char *s)
{
    const size_t n = strlen(s) + 1;
    char *d = static_cast<char *>(tvk_malloc(n));
    memcpy(d, s, n);
    return d;
}

JSONValue *
com_msg_new(const char *name)
{
    JSONValue *v = json_new_object();
    if (name)
        json_object_set(v, "message", json_new_string(name));
    return v;
}

ComRequest *
com_req_new(ComServer *s, const ComMsg *m, ComConn *conn, JSONValue *msg, const char *name)
{
    const size_t extra = m ? m->req_extra : 0;
    ComRequest *r = static_cast<ComRequest *>(tvk_mallocz(sizeof(ComRequest) + extra));
    r->server = s;
    r->reply = com_msg_new(name);
    r->msg = msg;
    r->msg_ctx = msg ? msg->ctx : nullptr;
    if (msg) {
        JSONValue *id = json_object_get(msg, "message_id");
        if (id) {
            json_mark_used(id);
            json_object_set(r->reply, "message_id", json_copy(id));
        }
    }
    if (extra)
        r->priv = r + 1;
    r->cmsg = m;
    if (m) {
        r->opaque = m->opaque;
        r->handler = m->handler;
        r->msg_flags = (uint16_t)m->flags;
        r->calls = m->handler ? (uint16_t)(m->flags & 0x1f) : 0;
        if (m->conn_data_slot >= 0 && conn && conn->msg_data) {
            auto &slot = conn->msg_data[m->conn_data_slot];
            if (!slot.data) {
                slot.data = tvk_mallocz(m->conn_data_size);
                slot.msg = m;
            }
            r->conn_data = slot.data;
        }
    }
    r->event = -1;
    r->group_id = -1;
    r->created = r->time = r->start_tick = r->end_tick = com_get_time(s);
    r->refcount = 1;
    r->data_tail = &r->data;
    init_list_head(&r->queue_link);
    if (conn) {
        r->conn = conn;
        com_conn_ref(conn);
    }
    if (s->scheduler)
        r->task = lte_task_new(s->scheduler);
    pthread_mutex_lock(&s->req_lock);
    list_add_tail(&r->all_link, &s->all_requests);
    r->in_all = 1;
    pthread_mutex_unlock(&s->req_lock);
    return r;
}

static void
com_req_release(ComRequest *r)
{
    if ((r->calls & COM_CALL_RELEASE) && r->handler)
        r->handler(r, COM_CALL_RELEASE);
    if (r->conn)
        com_conn_unref(r->conn);
    lte_task_cancel(&r->task);
    while (r->data) {
        ComDataBlock *b = r->data;
        r->data = b->next;
        tvk_free(b->data);
        tvk_free(b);
    }
    if (r->msg) {
        json_free(r->msg);
        json_parse_ctx_free(r->msg_ctx);
    }
    json_free(r->reply);
    if (r->loop && __atomic_sub_fetch(&r->loop->refcount, 1, __ATOMIC_ACQ_REL) == 0)
        tvk_free(r->loop);
    tvk_free(r->error_text);
    tvk_free(r);
}

void
com_req_unref(ComRequest *r)
{
    if (__atomic_sub_fetch(&r->refcount, 1, __ATOMIC_ACQ_REL) == 0)
        com_req_release(r);
}

static int
com_next_state(const ComRequest *r, int from)
{
    for (int st = from; st < COM_STATE_DONE; st++) {
        if (st == COM_STATE_BEGIN && (r->calls & COM_CALL_BEGIN))
            return st;
        if (st == COM_STATE_MAIN && (r->calls & COM_CALL_MAIN))
            return st;
        if (st == COM_STATE_REPLY)
            return st;
        if (st == COM_STATE_END && (r->calls & COM_CALL_END))
            return st;
    }
    return COM_STATE_DONE;
}

static void
com_cut_calls(ComRequest *r)
{
    if (r->started)
        r->calls &= (uint16_t) ~(COM_CALL_BEGIN | COM_CALL_MAIN | COM_CALL_REPLY);
    else
        r->calls = 0;
}

static void
com_take_pending(ComRequest *r)
{
    const int p = __atomic_exchange_n(&r->pending, 0, __ATOMIC_ACQ_REL);
    if (p & 0x1)
        r->flags |= COM_REQ_CANCELLED;
    if ((p & 0x4) && !(p & 0x1))
        r->flags |= COM_REQ_ERROR;
    if (p & 0x5)
        com_cut_calls(r);
}

static void
com_route(ComRequest *r)
{
    ComServer *s = r->server;
    if (com_thread_of(s, r->state)) {
        pthread_mutex_lock(&s->com_lock);
        list_add_tail(&r->queue_link, &s->com_in);
        pthread_mutex_unlock(&s->com_lock);
        com_wake(s);
    } else {
        pthread_mutex_lock(&s->main_lock);
        list_add_tail(&r->queue_link, &s->main_in);
        pthread_mutex_unlock(&s->main_lock);
    }
}

// Timer of a parked request (main thread, the task's lock held).
static void
com_req_timer_cb(LteTask *task, int64_t)
{
    ComRequest *r = static_cast<ComRequest *>(lte_task_get_data(task));
    if (r->wait_state != 2)
        return;
    if (r->wait_mode == 3 && !(__atomic_load_n(&r->pending, __ATOMIC_ACQUIRE) & 0x3)) {
        r->flags |= COM_REQ_TIMEOUT;
        com_cut_calls(r);
    }
    r->wait_state = 0;
    r->wait_mode = 0;
    com_take_pending(r);
    com_route(r);
}

static void
com_park_locked(ComRequest *r, int64_t delay)
{
    r->wait_state = 2;
    lte_task_schedule_locked(r->task, com_req_timer_cb, nullptr, r, delay < 0 ? 0 : delay);
}

// Wakes a request for a cancel or the end of its asynchronous wait. The
// caller keeps the request alive.
static void
com_req_wake(ComRequest *r)
{
    if (!r->task)
        return;
    lte_task_lock(r->task);
    if (r->wait_state == 2) {
        lte_task_schedule_locked(r->task, com_req_timer_cb, nullptr, r, 0);
    } else {
        if (r->wait_state == 1)
            r->wait_state = 0;
        lte_task_unlock(r->task);
    }
}

static void
com_call(ComRequest *r, int type)
{
    ComServer *s = r->server;
    if (!r->started) {
        r->started = 1;
        r->time = com_get_time(s);
        if ((r->flags & COM_REQ_INTERNAL) && s->log &&
            s->log->level[LOG_LAYER_PROD] >= LOG_LEVEL_DEBUG) {
            lte_log_start(s->log, LOG_LAYER_PROD, LOG_LEVEL_DEBUG);
            lte_log_set_ids(s->log, -1, LOG_DIR_NONE, -1);
            lte_log_printf(s->log, "SIM-Event: %s\n",
                           json_get_string(json_object_get(r->msg, "event")) ?: "?");
            lte_log_add_json(s->log, r->msg);
            lte_log_stop(s->log);
        }
    }
    r->handler(r, type);
}

static int
com_post_call(ComRequest *r)
{
    if (!r->task) {
        r->wait_mode = 0;
        r->wait_state = 0;
        r->state = com_next_state(r, r->state + 1);
        return RUN_NEXT;
    }
    lte_task_lock(r->task);
    const int mode = r->wait_mode;
    if (mode == 3) {
        if (r->wait_state == 1) {
            r->state = com_next_state(r, r->state + 1);
            if (r->wait_delay > 0) {
                com_park_locked(r, r->wait_delay - 1);
            } else {
                r->wait_state = 2;
                lte_task_unlock(r->task);
            }
            return RUN_PARKED;
        }
        r->wait_state = 0;
        r->wait_mode = 0;
        lte_task_unlock(r->task);
        r->state = com_next_state(r, r->state + 1);
        return RUN_NEXT;
    }
    if (mode == 2) {
        com_park_locked(r, r->wait_delay - 1);
        return RUN_PARKED;
    }
    r->wait_mode = 0;
    lte_task_unlock(r->task);
    if (mode == 1)
        return RUN_AGAIN;
    r->state = com_next_state(r, r->state + 1);
    return RUN_NEXT;
}

static double
com_utc_now(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + (double)tv.tv_usec * 1e-6;
}

static void
com_schedule_loop(ComRequest *r)
{
    ComServer *s = r->server;
    JSONValue *copy = json_copy(r->msg);
    copy->ctx = nullptr;
    json_parse_ctx_for_value(copy);
    const char *name = r->cmsg ? r->cmsg->name : nullptr;
    ComRequest *n = com_req_new(s, r->cmsg, r->conn, copy, name);
    n->start_tick = r->start_tick + r->loop->delay;
    n->end_tick = r->end_tick + r->loop->delay;
    n->group_id = r->group_id;
    n->standalone = r->standalone;
    n->flags |= r->flags & COM_REQ_INTERNAL;
    n->loop = r->loop;
    __atomic_add_fetch(&r->loop->refcount, 1, __ATOMIC_ACQ_REL);
    com_req_schedule(n);
}

static void
com_finish_reply(ComRequest *r)
{
    ComServer *s = r->server;
    JSONValue *reply = r->reply;
    if (r->flags & COM_REQ_CANCELLED)
        json_object_set(reply, "cancel", json_new_bool(1));
    if (r->loop) {
        // A cancelled loop, or one whose connection is gone, ends here.
        const bool alive =
                !(r->flags & (COM_REQ_CANCELLED | COM_REQ_ABORTED)) &&
                (r->standalone || !r->conn || r->conn->ws || r->conn == s->internal_conn);
        if (r->loop->index < r->loop->count && alive && r->msg)
            com_schedule_loop(r);
        json_object_set(reply, "loop_index", json_new_int(r->loop->index));
        r->loop->index++;
    }
    if (r->flags & COM_REQ_TIMEOUT)
        json_object_set(reply, "timeout", json_new_bool(1));
    if (r->flags & COM_REQ_ERROR) {
        const char *t = r->error_text;
        if (!t)
            t = r->msg_ctx ? com_err_text(json_parse_ctx_get_error(r->msg_ctx)) : "";
        json_object_set(reply, "error", json_new_string(t));
    } else if (r->msg && json_check_unused(r->msg, 0) > 0) {
        json_object_set(reply, "warning",
                        json_new_string(com_err_text(json_parse_ctx_get_error(r->msg_ctx))));
    }
    json_object_set(reply, "time", json_new_number((double)r->time / 1000.0));
    const bool internal = r->conn && r->conn == s->internal_conn;
    if (s->lws_ctx && !internal) {
        json_object_set(reply, "utc", json_new_number_rounded(com_utc_now(), 3));
        s->send_buf.len = 0;
        json_write_compact(reply, &s->send_buf);
        com_send_text(s, r);
    } else if (s->log && s->log->level[LOG_LAYER_COM] >= LOG_LEVEL_DEBUG) {
        com_logf(s, LOG_LEVEL_DEBUG, -1, 2, reply, "SIM-Event: %s",
                 json_get_string(json_object_get(r->msg, "event")) ?: "?");
    }
}

static void
com_req_done(ComRequest *r)
{
    ComServer *s = r->server;
    pthread_mutex_lock(&s->req_lock);
    if (r->in_all) {
        list_del(&r->all_link);
        r->in_all = 0;
    }
    pthread_mutex_unlock(&s->req_lock);
    __atomic_sub_fetch(&s->in_process, 1, __ATOMIC_ACQ_REL);
    com_req_unref(r);
}

static int
com_req_step(ComRequest *r)
{
    com_take_pending(r);
    switch (r->state) {
    case COM_STATE_BEGIN:
    case COM_STATE_MAIN: {
        const int type = r->state == COM_STATE_BEGIN ? COM_CALL_BEGIN : COM_CALL_MAIN;
        if (r->calls & type) {
            com_call(r, type);
            return com_post_call(r);
        }
        r->state = com_next_state(r, r->state + 1);
        return RUN_NEXT;
    }
    case COM_STATE_REPLY:
        if (r->conn && !r->conn->ready)
            return RUN_AGAIN;
        if (r->calls & COM_CALL_REPLY)
            com_call(r, COM_CALL_REPLY);
        com_take_pending(r);
        com_finish_reply(r);
        r->state = com_next_state(r, COM_STATE_END);
        return RUN_NEXT;
    case COM_STATE_END:
        if (r->calls & COM_CALL_END)
            com_call(r, COM_CALL_END);
        r->state = COM_STATE_DONE;
        return RUN_NEXT;
    case COM_STATE_DONE:
        com_req_done(r);
        return RUN_FREED;
    default:
        fprintf(stderr, "Bad com message state: %d\n", r->state);
        abort();
    }
}

static int
com_req_run(ComRequest *r, int thread)
{
    for (;;) {
        if (com_thread_of(r->server, r->state) != thread)
            return RUN_OTHER;
        const int res = com_req_step(r);
        if (res != RUN_NEXT)
            return res;
    }
}

void
com_msg_queue(ComRequest *r)
{
    ComServer *s = r->server;
    __atomic_add_fetch(&s->in_process, 1, __ATOMIC_ACQ_REL);
    com_take_pending(r);
    r->state = com_next_state(r, COM_STATE_BEGIN);
    com_route(r);
}

void
com_req_schedule(ComRequest *r)
{
    ComServer *s = r->server;
    const int64_t now = com_get_time(s);
    if (r->start_tick <= now || !r->task) {
        com_msg_queue(r);
        return;
    }
    __atomic_add_fetch(&s->in_process, 1, __ATOMIC_ACQ_REL);
    r->state = COM_STATE_BEGIN;
    lte_task_lock(r->task);
    r->wait_mode = 2;
    com_park_locked(r, r->start_tick - now - 1);
}

void
com_send_error(ComServer *s, ComConn *c, JSONValue *msg, const char *text, int close_after)
{
    const char *name = json_get_string(json_object_get(msg, "message"));
    ComRequest *r = com_req_new(s, nullptr, c, nullptr, name ? name : "undefined");
    JSONValue *id = json_object_get(msg, "message_id");
    if (id)
        json_object_set(r->reply, "message_id", json_copy(id));
    r->error_text = com_strdup2(text);
    r->flags |= COM_REQ_ERROR;
    if (close_after)
        r->flags |= COM_REQ_CLOSE_AFTER;
    com_msg_queue(r);
}

/* ---- The two threads' passes ---- */

void
com_main_task_cb(LteTask *task, int64_t)
{
    ComServer *s = static_cast<ComServer *>(lte_task_get_data(task));
    pthread_mutex_lock(&s->main_lock);
    list_splice_tail_init(&s->main_in, &s->main_work);
    pthread_mutex_unlock(&s->main_lock);
    ListHead keep, to_com;
    init_list_head(&keep);
    init_list_head(&to_com);
    while (!list_empty(&s->main_work)) {
        ComRequest *r = list_first_entry(&s->main_work, ComRequest, queue_link);
        list_del_init(&r->queue_link);
        const int res = com_req_run(r, 0);
        if (res == RUN_OTHER)
            list_add_tail(&r->queue_link, &to_com);
        else if (res == RUN_AGAIN)
            list_add_tail(&r->queue_link, &keep);
    }
    list_splice_tail_init(&keep, &s->main_work);
    if (!list_empty(&to_com)) {
        pthread_mutex_lock(&s->com_lock);
        list_splice_tail_init(&to_com, &s->com_in);
        pthread_mutex_unlock(&s->com_lock);
        com_wake(s);
    }
    lte_task_rearm(task, 0);
}

void
com_run_com_queue(ComServer *s)
{
    pthread_mutex_lock(&s->com_lock);
    list_splice_tail_init(&s->com_in, &s->com_work);
    pthread_mutex_unlock(&s->com_lock);
    ListHead keep;
    init_list_head(&keep);
    while (!list_empty(&s->com_work)) {
        ComRequest *r = list_first_entry(&s->com_work, ComRequest, queue_link);
        list_del_init(&r->queue_link);
        const int res = com_req_run(r, 1);
        if (res == RUN_OTHER) {
            pthread_mutex_lock(&s->main_lock);
            list_add_tail(&r->queue_link, &s->main_in);
            pthread_mutex_unlock(&s->main_lock);
        } else if (res == RUN_AGAIN) {
            list_add_tail(&r->queue_link, &keep);
        }
    }
    list_splice_tail_init(&keep, &s->com_work);
}

void
com_abort_all(ComServer *s)
{
    for (;;) {
        pthread_mutex_lock(&s->req_lock);
        if (list_empty(&s->all_requests)) {
            pthread_mutex_unlock(&s->req_lock);
            break;
        }
        ComRequest *r = list_first_entry(&s->all_requests, ComRequest, all_link);
        list_del(&r->all_link);
        r->in_all = 0;
        pthread_mutex_unlock(&s->req_lock);
        list_del_init(&r->queue_link);
        lte_task_cancel(&r->task);
        r->flags |= COM_REQ_CANCELLED | COM_REQ_ABORTED;
        if (r->state < COM_STATE_DONE && r->started && (r->calls & COM_CALL_END) && r->handler)
            r->handler(r, COM_CALL_END);
        com_req_unref(r);
    }
    init_list_head(&s->main_in);
    init_list_head(&s->main_work);
    init_list_head(&s->com_in);
    init_list_head(&s->com_work);
    s->in_process = 0;
}

static void
com_cancel_where(ComServer *s, ComRequest *self, ComConn *conn, int group)
{
    pthread_mutex_lock(&s->req_lock);
    ComRequest *r;
    list_for_each_entry(r, &s->all_requests, all_link)
    {
        if (r == self || !r->msg)
            continue;
        if (conn && (r->conn != conn || r->standalone))
            continue;
        if (!conn && group >= 0 && r->group_id != group)
            continue;
        __atomic_or_fetch(&r->pending, 0x1, __ATOMIC_ACQ_REL);
        com_req_wake(r);
    }
    pthread_mutex_unlock(&s->req_lock);
}

void
com_cancel_conn(ComServer *s, ComConn *c)
{
    com_cancel_where(s, nullptr, c, -1);
}

void
com_cancel_group(ComServer *s, ComRequest *self, int group)
{
    com_cancel_where(s, self, nullptr, group);
}

/* ---- Handler services ---- */

void
com_msg_set_error(ComRequest *r, const char *format, ...)
{
    char *text = nullptr;
    if (format) {
        va_list ap;
        va_start(ap, format);
        char buf[512];
        vsnprintf(buf, sizeof(buf), format, ap);
        va_end(ap);
        text = com_strdup2(buf);
    }
    char *old = __atomic_exchange_n(&r->error_text, text, __ATOMIC_ACQ_REL);
    tvk_free(old);
    __atomic_or_fetch(&r->pending, 0x4, __ATOMIC_ACQ_REL);
}

void
com_info_async_start1(ComRequest *r, int timeout_ms)
{
    TVK_ASSERT(r->state == COM_STATE_MAIN || r->state == COM_STATE_BEGIN);
    if (r->task)
        lte_task_lock(r->task);
    r->wait_mode = 3;
    r->wait_state = 1;
    r->wait_delay = timeout_ms > 0 ? timeout_ms : 0;
    if (r->task)
        lte_task_unlock(r->task);
}

void
com_info_retry1(ComRequest *r, int delay_ms)
{
    TVK_ASSERT(r->state == COM_STATE_MAIN || r->state == COM_STATE_BEGIN);
    if (r->task)
        lte_task_lock(r->task);
    r->wait_mode = delay_ms > 0 ? 2 : 1;
    r->wait_delay = delay_ms > 0 ? delay_ms : 0;
    if (r->task)
        lte_task_unlock(r->task);
}

void
com_info_async_done(ComRequest *r)
{
    __atomic_or_fetch(&r->pending, 0x2, __ATOMIC_ACQ_REL);
    com_req_wake(r);
}

void
com_info_set_data(ComRequest *r, void *block, int len)
{
    if (!block)
        return;
    TVK_ASSERT(len > 0);
    ComDataBlock *b = static_cast<ComDataBlock *>(tvk_mallocz(sizeof(ComDataBlock)));
    b->data = static_cast<uint8_t *>(block);
    b->len = len;
    *r->data_tail = b;
    r->data_tail = &b->next;
}

/* ---- Events ---- */

int
com_event_register1(ComServer *s, const char *name, ComEventFilterFn *filter)
{
    TVK_ASSERT(s->event_count < COM_MAX_EVENTS);
    const int idx = s->event_count;
    ComEvent *ev = &s->events[idx];
    TVK_ASSERT(ev->name == NULL);
    ev->name = com_strdup2(name);
    ev->filter = filter;
    s->event_count++;
    return idx;
}

int
com_event_register(ComServer *s, const char *name)
{
    return com_event_register1(s, name, nullptr);
}

int
com_event_register_slot(ComServer *s, int slot, const char *name)
{
    const int idx = com_event_register(s, name);
    if (slot >= 0 && slot < COM_MAX_EVENTS)
        s->fixed_events[slot] = idx;
    return idx;
}

int
com_event_register_channel(ComServer *s, int channel, const char *name)
{
    // The channel index is the event's fixed slot; the monitor and link
    // slots are not channels.
    TVK_ASSERT(channel >= 0 && channel < COM_MAX_EVENTS && channel != COM_EVENT_SLOT_MONITOR &&
               channel != COM_EVENT_SLOT_LINK);
    return com_event_register_slot(s, channel, name);
}

int
com_event_has_listeners(ComServer *s, int index)
{
    if (index < 0 || index >= COM_MAX_EVENTS)
        return 0;
    pthread_mutex_lock(&s->lock);
    const int r = s->events[index].listeners != 0;
    pthread_mutex_unlock(&s->lock);
    return r;
}

ComRequest *
com_event_new(ComServer *s, JSONValue *reply, int index, ComHandlerFn *callback, void *arg,
              int flags)
{
    ComRequest *r = com_req_new(s, nullptr, nullptr, nullptr, nullptr);
    json_free(r->reply);
    r->reply = reply;
    r->event = index;
    r->handler = callback;
    r->opaque = arg;
    r->calls = callback ? (uint16_t)(flags & 0x1f) : 0;
    return r;
}

void
com_set_config_get_hook(ComServer *s, ComHookFn *hook, void *opaque)
{
    s->config_get_hook = hook;
    s->config_get_opaque = opaque;
}

void
com_set_config_set_hook(ComServer *s, ComHookFn *hook, void *opaque)
{
    s->config_set_hook = hook;
    s->config_set_opaque = opaque;
}

void
com_set_stats_hook(ComServer *s, ComHookFn *hook, void *opaque)
{
    s->stats_hook = hook;
    s->stats_opaque = opaque;
}

/* ---- Links ---- */

static const char *const com_link_states[] = {"disconnected", "connecting", "connected"};

void
com_event_link_enable(ComServer *s)
{
    TVK_ASSERT(s->fixed_events[COM_EVENT_SLOT_LINK] == -1);
    com_event_register_slot(s, COM_EVENT_SLOT_LINK, "link");
}

void
com_link_init(ComServer *s, ComLink *link, const char *name)
{
    memset(link, 0, sizeof(*link));
    init_list_head(&link->link);
    link->server = s;
    link->name = com_strdup2(name ? name : "");
}

void
com_link_set_addr(ComLink *link, const struct sockaddr *addr, uint32_t len)
{
    ComServer *s = link->server;
    pthread_mutex_lock(&s->lock);
    tvk_free(link->addr);
    link->addr = nullptr;
    link->addr_len = 0;
    if (addr && len > 0) {
        link->addr = static_cast<struct sockaddr *>(tvk_malloc(len));
        memcpy(link->addr, addr, len);
        link->addr_len = len;
    }
    pthread_mutex_unlock(&s->lock);
}

void
com_link_remove(ComLink *link)
{
    ComServer *s = link->server;
    pthread_mutex_lock(&s->lock);
    if (link->listed) {
        list_del_init(&link->link);
        link->listed = 0;
    }
    tvk_free(link->addr);
    link->addr = nullptr;
    pthread_mutex_unlock(&s->lock);
    tvk_free(link->name);
    link->name = nullptr;
}

// {"link", "event", "error", "addr"} of a link; the caller holds lock.
static JSONValue *
com_link_object(const ComLink *link, JSONValue *o)
{
    json_object_set(o, "link", json_new_string(link->name));
    json_object_set(o, "event", json_new_string(com_link_states[link->state]));
    if (link->error)
        json_object_set(o, "error", json_new_bool(1));
    if (link->addr) {
        char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
        getnameinfo(link->addr, link->addr_len, host, sizeof(host), port, sizeof(port),
                    NI_NUMERICHOST | NI_NUMERICSERV);
        if (link->addr->sa_family == AF_INET6)
            json_object_set(o, "addr", json_new_string_printf("[%s]:%s", host, port));
        else
            json_object_set(o, "addr", json_new_string_printf("%s:%s", host, port));
    }
    return o;
}

void
com_link_event(ComLink *link, int state)
{
    ComServer *s = link->server;
    if (state < 0 || state > 2)
        return;
    pthread_mutex_lock(&s->lock);
    if (link->listed && link->state == state) {
        pthread_mutex_unlock(&s->lock);
        return;
    }
    link->state = state;
    if (state)
        link->error = 0;
    if (!link->listed) {
        list_add_tail(&link->link, &s->links);
        link->listed = 1;
    }
    const int ev = s->fixed_events[COM_EVENT_SLOT_LINK];
    JSONValue *reply = nullptr;
    if (ev >= 0 && s->events[ev].listeners)
        reply = com_link_object(link, com_msg_new("link"));
    pthread_mutex_unlock(&s->lock);
    if (reply)
        com_msg_queue(com_event_new(s, reply, ev, nullptr, nullptr, 0));
}

JSONValue *
com_links_array(ComServer *s)
{
    JSONValue *arr = json_new_array();
    pthread_mutex_lock(&s->lock);
    ComLink *l;
    list_for_each_entry(l, &s->links, link)
            json_array_push(arr, com_link_object(l, json_new_object()));
    pthread_mutex_unlock(&s->lock);
    return arr;
}

/* ---- Log store ---- */

enum {
    COM_LOG_BLOCK = 32768
};

static void
com_log_recycle_locked(ComServer *s, ComLogRecord *r)
{
    pthread_mutex_lock(&s->lock);
    ComConn *c;
    list_for_each_entry(c, &s->conns, link)
    {
        if (c->log_cursor == r)
            c->log_cursor = nullptr;
        if (c->log_req && (r->pending & c->mask)) {
            c->skipped++;
            c->skipped_time = r->time_us;
            c->skipped_idx = r->idx;
        }
    }
    pthread_mutex_unlock(&s->lock);
    json_free(r->lines);
    r->lines = nullptr;
    list_del(&r->link);
}

int
com_log_set_count(ComServer *s, int count)
{
    pthread_mutex_lock(&s->log_lock);
    s->log_wanted = count;
    while (s->log_count < count) {
        if (!s->log_spare) {
            ComLogRecord *blk =
                    static_cast<ComLogRecord *>(tvk_mallocz(sizeof(ComLogRecord) * COM_LOG_BLOCK));
            s->log_blocks = static_cast<void **>(
                    tvk_realloc(s->log_blocks, sizeof(void *) * (size_t)(s->log_block_count + 1)));
            s->log_blocks[s->log_block_count++] = blk;
            for (int i = COM_LOG_BLOCK - 1; i >= 0; i--) {
                blk[i].link.next = reinterpret_cast<ListHead *>(s->log_spare);
                s->log_spare = &blk[i];
            }
        }
        ComLogRecord *r = s->log_spare;
        s->log_spare = reinterpret_cast<ComLogRecord *>(r->link.next);
        init_list_head(&r->link);
        list_add_tail(&r->link, &s->log_free);
        s->log_count++;
    }
    while (s->log_count > count) {
        ComLogRecord *r;
        if (!list_empty(&s->log_free)) {
            r = list_first_entry(&s->log_free, ComLogRecord, link);
            list_del(&r->link);
        } else {
            r = list_first_entry(&s->log_used, ComLogRecord, link);
            com_log_recycle_locked(s, r);
        }
        r->link.next = reinterpret_cast<ListHead *>(s->log_spare);
        s->log_spare = r;
        s->log_count--;
    }
    pthread_mutex_unlock(&s->log_lock);
    return 0;
}

void
com_log_free_all(ComServer *s)
{
    ComLogRecord *r;
    list_for_each_entry(r, &s->log_used, link) json_free(r->lines);
    for (int i = 0; i < s->log_block_count; i++)
        tvk_free(s->log_blocks[i]);
    tvk_free(s->log_blocks);
    s->log_blocks = nullptr;
    s->log_block_count = 0;
    init_list_head(&s->log_used);
    init_list_head(&s->log_free);
}

void
com_log_reset(ComServer *s)
{
    pthread_mutex_lock(&s->log_lock);
    pthread_mutex_lock(&s->lock);
    ComConn *c;
    list_for_each_entry(c, &s->conns, link) c->log_cursor = nullptr;
    pthread_mutex_unlock(&s->lock);
    while (!list_empty(&s->log_used)) {
        ComLogRecord *r = list_first_entry(&s->log_used, ComLogRecord, link);
        list_del(&r->link);
        json_free(r->lines);
        r->lines = nullptr;
        list_add_tail(&r->link, &s->log_free);
    }
    pthread_mutex_unlock(&s->log_lock);
}

static void
com_bin_event_end(ComRequest *r, int type)
{
    if (type == COM_CALL_END && r->event >= 0)
        __atomic_sub_fetch(&r->server->events[r->event].in_flight, 1, __ATOMIC_ACQ_REL);
}

static void com_log_header_members(ComServer *s, JSONValue *o, const ComLogRecord *r);

static void
com_log_bin_event(ComServer *s, const LogSinkRecord *rec, LogMsg *msg)
{
    if (msg->channel >= COM_MAX_EVENTS)
        return;
    const int ev = s->fixed_events[msg->channel];
    if (ev < 0 || !com_event_has_listeners(s, ev))
        return;
    if (__atomic_add_fetch(&s->events[ev].in_flight, 1, __ATOMIC_ACQ_REL) > 2) {
        __atomic_sub_fetch(&s->events[ev].in_flight, 1, __ATOMIC_ACQ_REL);
        return;
    }
    ComLogRecord hdr = {};
    hdr.time_us = msg->time;
    hdr.layer = (uint8_t)msg->layer;
    hdr.level = (uint8_t)msg->level;
    hdr.id_flags = msg->id_flags;
    hdr.ue_id = msg->ue_id;
    hdr.dir = msg->dir;
    hdr.cell = msg->cell;
    hdr.rnti = msg->rnti;
    hdr.frame = msg->frame;
    hdr.slot = msg->subframe;
    hdr.channel = msg->channel;
    JSONValue *reply = com_msg_new(s->events[ev].name);
    json_object_set(reply, "label", json_new_string(rec->bin_name ? rec->bin_name : ""));
    com_log_header_members(s, reply, &hdr);
    const char *first = json_get_string(json_array_get(msg->lines, 0));
    json_object_set(reply, "data", json_new_string(first ? first : ""));
    json_object_set(reply, "binary", json_new_bool(1));
    ComRequest *r = com_event_new(s, reply, ev, com_bin_event_end, nullptr, COM_CALL_END);
    const int len = 12 + (rec->bin_size > 0 ? rec->bin_size : 0);
    uint8_t *block = static_cast<uint8_t *>(tvk_malloc((size_t)len));
    memcpy(block, rec->bin_head, 12);
    if (rec->bin_size > 0)
        memcpy(block + 12, rec->bin_payload, (size_t)rec->bin_size);
    com_info_set_data(r, block, len);
    com_msg_queue(r);
}

void
com_log_hook(void *opaque, const LogSinkRecord *rec, LogMsg *msg)
{
    ComServer *s = static_cast<ComServer *>(opaque);
    if (!s->running || !msg->lines)
        return;
    if (rec->kind == 1) {
        com_log_bin_event(s, rec, msg);
        return;
    }
    pthread_mutex_lock(&s->log_lock);
    ComLogRecord *r = nullptr;
    if (!list_empty(&s->log_free)) {
        r = list_first_entry(&s->log_free, ComLogRecord, link);
        list_del(&r->link);
    } else if (!list_empty(&s->log_used)) {
        r = list_first_entry(&s->log_used, ComLogRecord, link);
        com_log_recycle_locked(s, r);
    }
    if (r) {
        r->lines = msg->lines;
        msg->lines = nullptr;
        r->idx = s->log_next_idx++;
        r->time_us = msg->time;
        r->layer = (uint8_t)msg->layer;
        r->level = (uint8_t)msg->level;
        r->id_flags = msg->id_flags;
        r->ue_id = msg->ue_id;
        r->dir = msg->dir;
        r->cell = msg->cell;
        r->rnti = msg->rnti;
        r->frame = msg->frame;
        r->slot = msg->subframe;
        r->channel = msg->channel;
        r->pending = 0xffffffffu;
        list_add_tail(&r->link, &s->log_used);
    }
    pthread_mutex_unlock(&s->log_lock);
}

static void
com_log_header_members(ComServer *s, JSONValue *o, const ComLogRecord *r)
{
    if (s->log_us)
        json_object_set(o, "timestamp_us", json_new_int64(r->time_us));
    else
        json_object_set(o, "timestamp", json_new_int64(r->time_us / 1000));
    json_object_set(o, "layer", json_new_string(lte_log_layer_name(r->layer)));
    if (r->dir < 2)
        json_object_set(o, "dir", json_new_string(lte_log_direction_name(r->dir, r->layer)));
    if (r->id_flags & 2)
        json_object_set(o, "ue_id", json_new_uint(r->ue_id));
    if (r->id_flags & 1)
        json_object_set(o, "cell", json_new_int(r->cell));
    if (r->layer == LOG_LAYER_PHY) {
        if (r->id_flags & 4)
            json_object_set(o, "rnti", json_new_int(r->rnti));
        if (r->id_flags & 8) {
            json_object_set(o, "frame", json_new_int(r->frame));
            json_object_set(o, "slot", json_new_int(r->slot));
        }
        json_object_set(o, "channel", json_new_string(lte_log_channel_name((int)r->channel)));
    }
}

static JSONValue *
com_log_entry(ComServer *s, ComConn *c, const ComLogRecord *r)
{
    JSONValue *o = json_new_object();
    JSONValue *lines;
    if (c->log_short) {
        lines = json_new_array();
        if (json_array_length(r->lines) > 0)
            json_array_push(lines, json_copy(json_array_get(r->lines, 0)));
    } else {
        lines = json_copy(r->lines);
    }
    json_object_set(o, "data", lines);
    json_object_set(o, "src", json_new_string(s->name));
    json_object_set(o, "idx", json_new_uint(r->idx));
    json_object_set(o, "level", json_new_int(r->level));
    com_log_header_members(s, o, r);
    return o;
}

void
com_serve_logs(ComServer *s)
{
    const int64_t now = com_get_time(s);
    pthread_mutex_lock(&s->log_lock);
    pthread_mutex_lock(&s->lock);
    ComConn *c;
    list_for_each_entry(c, &s->conns, link)
    {
        if (!c->log_req || !c->log_answer)
            continue;
        if (c->skipped > 0) {
            JSONValue *o = json_new_object();
            JSONValue *d = json_new_array();
            json_array_push(d, json_new_string_printf("%d logs skipped by WebSocket", c->skipped));
            json_object_set(o, "data", d);
            json_object_set(o, "src", json_new_string(s->name));
            json_object_set(o, "idx", json_new_uint(c->skipped_idx));
            json_object_set(o, "level", json_new_int(1));
            if (s->log_us)
                json_object_set(o, "timestamp_us", json_new_int64(c->skipped_time));
            else
                json_object_set(o, "timestamp", json_new_int64(c->skipped_time / 1000));
            json_object_set(o, "layer", json_new_string("PROD"));
            c->log_budget -= (int32_t)json_text_size(o);
            json_array_push(c->log_answer, o);
            c->skipped = 0;
        }
        ListHead *pos = c->log_cursor ? c->log_cursor->link.next : s->log_used.next;
        while (pos != &s->log_used && c->log_budget > 0 &&
               json_array_length(c->log_answer) < c->log_max) {
            ComLogRecord *r = list_entry(pos, ComLogRecord, link);
            c->log_cursor = r;
            pos = pos->next;
            const bool qualifies = (r->pending & c->mask) && r->layer < LOG_LAYER_COUNT &&
                                   r->level <= c->log_levels[r->layer] &&
                                   r->time_us >= c->log_start;
            if (!qualifies) {
                if (r->time_us > c->log_end) {
                    c->log_budget = 0;
                    break;
                }
                continue;
            }
            if (r->time_us > c->log_end) {
                c->log_budget = 0;
                break;
            }
            if ((c->log_filter & 1) && (!(r->id_flags & 2) || (int32_t)r->ue_id != c->log_ue_id))
                continue;
            if ((c->log_filter & 2) && (!(r->id_flags & 4) || r->rnti != c->log_rnti))
                continue;
            r->pending &= ~c->mask;
            JSONValue *e = com_log_entry(s, c, r);
            c->log_budget -= (int32_t)json_text_size(e);
            json_array_push(c->log_answer, e);
        }
        const int n = json_array_length(c->log_answer);
        if (n >= c->log_min || c->log_budget <= 0 ||
            (now - c->log_issued >= c->log_timeout && (n > 0 || c->log_allow_empty))) {
            ComRequest *req = c->log_req;
            c->log_req = nullptr;
            c->log_answer = nullptr;
            com_info_async_done(req);
        }
    }
    pthread_mutex_unlock(&s->lock);
    pthread_mutex_unlock(&s->log_lock);
}

/* ---- Console output ---- */

static void
com_monitor_flush(LteTask *task, int64_t)
{
    ComServer *s = static_cast<ComServer *>(lte_task_get_data(task));
    pthread_mutex_lock(&s->monitor_lock);
    JSONValue *text = nullptr;
    if (s->monitor_buf.len > s->monitor_sent)
        text = json_new_string_len(reinterpret_cast<const char *>(s->monitor_buf.data) +
                                           s->monitor_sent,
                                   (int)(s->monitor_buf.len - s->monitor_sent));
    s->monitor_sent = s->monitor_buf.len;
    pthread_mutex_unlock(&s->monitor_lock);
    if (!text)
        return;
    const int ev = s->fixed_events[COM_EVENT_SLOT_MONITOR];
    if (!com_event_has_listeners(s, ev)) {
        json_free(text);
        return;
    }
    JSONValue *reply = com_msg_new("monitor");
    json_object_set(reply, "data", text);
    com_msg_queue(com_event_new(s, reply, ev, nullptr, nullptr, 0));
}

void
com_monitor_output(void *opaque, const char *format, va_list ap)
{
    ComServer *s = static_cast<ComServer *>(opaque);
    pthread_mutex_lock(&s->monitor_lock);
    const bool was_flushed = s->monitor_buf.len == s->monitor_sent;
    tvk_buf_vprintf(&s->monitor_buf, format, ap);
    if (s->monitor_buf.len > COM_MONITOR_MAX) {
        // Whole lines leave the front.
        size_t cut = s->monitor_buf.len - COM_MONITOR_MAX;
        const uint8_t *d = s->monitor_buf.data;
        while (cut < s->monitor_buf.len && d[cut - 1] != '\n')
            cut++;
        tvk_buf_consume(&s->monitor_buf, cut);
        s->monitor_sent = s->monitor_sent > cut ? s->monitor_sent - cut : 0;
    }
    pthread_mutex_unlock(&s->monitor_lock);
    if (was_flushed && s->scheduler)
        lte_task_post(s->scheduler, com_monitor_flush, nullptr, s, 0);
}

void
com_monitor_send_to(ComServer *s, ComConn *c)
{
    pthread_mutex_lock(&s->monitor_lock);
    JSONValue *text = nullptr;
    if (s->monitor_sent > 0)
        text = json_new_string_len(reinterpret_cast<const char *>(s->monitor_buf.data),
                                   (int)s->monitor_buf.len);
    pthread_mutex_unlock(&s->monitor_lock);
    if (!text)
        return;
    ComRequest *r = com_req_new(s, nullptr, c, nullptr, "monitor");
    json_object_set(r->reply, "data", text);
    com_msg_queue(r);
}
