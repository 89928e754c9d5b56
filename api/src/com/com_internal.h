// Private records of the remote-API server.
#pragma once

#include "api/com.h"
#include "common/json_parse.h"
#include "common/rnd.h"
#include "libcutils/list.h"
#include "libcutils/thread.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

struct lws;
struct lws_context;

typedef struct ComMsg {
    char *name;
    ComHandlerFn *handler;
    void *opaque;
    uint32_t flags;
    int param_count;
    struct {
        char *name;
        JSONType type;
    } params[COM_MAX_PARAMS];
    uint16_t req_extra;
    uint16_t conn_data_size;
    int32_t conn_data_slot;
    uint8_t need_auth;
    uint8_t hidden;
    int32_t use_count; // atomic
} ComMsg;

typedef struct ComEvent {
    uint32_t listeners; // connection ids registered for it
    int32_t in_flight;  // atomic
    char *name;
    ComEventFilterFn *filter;
} ComEvent;

// One message waiting to be written on a connection.
typedef struct ComOut {
    struct ComOut *next;
    uint8_t *buf; // LWS_PRE bytes of head room, then the payload
    size_t len;
    size_t off;
    uint8_t binary;
    uint8_t close_after;
} ComOut;

typedef struct ComLogRecord {
    ListHead link;
    JSONValue *lines;
    uint32_t idx;
    int64_t time_us;
    uint8_t layer, level, id_flags, dir;
    uint32_t ue_id;
    uint16_t cell, rnti, frame;
    uint8_t slot;
    uint32_t channel;
    uint32_t pending;
} ComLogRecord;

struct ComConn {
    ListHead link;
    ComServer *server;
    int32_t refcount; // atomic
    uint8_t ready;
    uint8_t listed; // in conns, id taken
    uint8_t dead;   // nothing more is sent
    int32_t id;     // -1 for a refused connection
    uint32_t mask;
    struct lws *ws;
    char peer_host[64];
    char peer_port[8];
    char origin[128];
    char host[128];
    uint8_t *rx_buf;
    size_t rx_len, rx_cap;
    uint8_t rx_overflow;
    ComOut *out_head, *out_tail;
    size_t out_bytes;
    // log request
    ComRequest *log_req;
    JSONValue *log_answer;
    uint8_t log_allow_empty;
    int32_t log_min, log_max, log_budget;
    int64_t log_issued, log_timeout;
    ComLogRecord *log_cursor; // last record scanned, null: from the oldest
    uint8_t log_cursor_valid;
    int64_t log_start, log_end;
    uint32_t log_filter;
    int32_t log_ue_id, log_rnti;
    uint8_t log_levels[LOG_LAYER_COUNT];
    uint8_t log_short;
    uint8_t log_filter_set;
    int32_t skipped;
    int64_t skipped_time;
    uint32_t skipped_idx;
    // events
    uint8_t event_on[COM_MAX_EVENTS];
    JSONValue *event_opts[COM_MAX_EVENTS];
    struct {
        void *data;
        const ComMsg *msg;
    } * msg_data;
    int32_t auth_state;
    char *challenge;
    int32_t rx_count, tx_count; // atomic
};

typedef void ComServerHookFn(ComRequest *req, int type);

enum {
    COM_AUTH_DELAY_MS = 100,    // after a failed check, checks from its source wait this long
    COM_AUTH_SOURCES = 64,      // sources whose delay is tracked at once
    COM_AUTH_GLOBAL_FAILS = 50, // failed checks per second over all sources
};

struct ComServer {
    char *name;
    char *type;
    char instance_id[9];
    char *product;
    char *version;
    JSONParseContext *parse_ctx;
    uint8_t state_thread[6];
    ComMsg *msgs;
    int msg_count, msg_cap;
    int conn_data_count;
    pthread_mutex_t lock;
    ListHead conns;
    uint32_t conn_mask;
    ComEvent events[COM_MAX_EVENTS];
    int event_count;
    int32_t fixed_events[COM_MAX_EVENTS];
    // log store
    pthread_mutex_t log_lock;
    ListHead log_used, log_free;
    int log_count;  // records that exist (used + free)
    int log_wanted; // wanted count
    uint32_t log_next_idx;
    void **log_blocks;
    int log_block_count;
    ComLogRecord *log_spare; // spare pool (singly linked through link.next)
    int log_hooked;
    uint8_t logs_lock;
    uint8_t log_us;
    uint8_t running;
    struct sockaddr_storage addr;
    char addr_text[80];
    int port;
    struct lws_context *lws_ctx;
    uint8_t tls;
    DsuThread *thread;
    int32_t thread_stop;
    ComConn *internal_conn;
    uint8_t auth, unsecure;
    char *auth_key;
    RndState *rnd;
    // Failed checks, per source address and for the whole server ("com"
    // thread only): reconnecting does not buy more guesses.
    struct {
        char source[64];  // the address (an IPv6 address by its /64 prefix)
        int64_t until_ms; // checks from it are refused until then
    } auth_fail[COM_AUTH_SOURCES];
    int64_t auth_window_ms; // start of the current one-second window
    int32_t auth_window_fails;
    TvkBuf send_buf;
    // queues
    pthread_mutex_t req_lock; // all_requests and the wait fields
    ListHead all_requests;
    pthread_mutex_t main_lock;
    ListHead main_in;
    ListHead main_work;
    pthread_mutex_t com_lock;
    ListHead com_in;
    ListHead com_work;
    int32_t in_process; // atomic
    ComServerHookFn *config_get_hook, *config_set_hook, *stats_hook;
    void *config_get_opaque, *config_set_opaque, *stats_opaque;
    // console
    MonCtx *mon;
    pthread_mutex_t monitor_lock;
    TvkBuf monitor_buf;
    size_t monitor_sent;
    LteTaskScheduler *scheduler;
    LteTask *main_task;
    LogCtx *log;
    ListHead links; // listed ComLink records, under lock
};

// com_server.cpp
void com_conn_ref(ComConn *c);
void com_conn_unref(ComConn *c);
void com_wake(ComServer *s);
void com_send_text(ComServer *s, ComRequest *req);
void com_conn_close_later(ComConn *c);
void com_logf(ComServer *s, int level, int conn_id, int dir, const JSONValue *v, const char *fmt,
              ...) __attribute__((format(printf, 6, 7)));
int com_thread_of(ComServer *s, int state);

// com_request.cpp
ComRequest *com_req_new(ComServer *s, const ComMsg *m, ComConn *conn, JSONValue *msg,
                        const char *name);
void com_req_unref(ComRequest *r);
void com_req_schedule(ComRequest *r);
void com_run_com_queue(ComServer *s);
void com_main_task_cb(LteTask *task, int64_t tick);
void com_abort_all(ComServer *s);
void com_cancel_conn(ComServer *s, ComConn *c);
void com_cancel_group(ComServer *s, ComRequest *self, int group);
void com_send_error(ComServer *s, ComConn *c, JSONValue *msg, const char *text, int close_after);
void com_log_hook(void *opaque, const LogSinkRecord *rec, LogMsg *msg);
int com_log_set_count(ComServer *s, int count);
void com_log_free_all(ComServer *s);
void com_serve_logs(ComServer *s);
void com_log_reset(ComServer *s);
void com_monitor_output(void *opaque, const char *format, va_list ap);
void com_monitor_send_to(ComServer *s, ComConn *c);
const char *com_err_text(const char *t);
JSONValue *com_links_array(ComServer *s);

// com_builtin.cpp
void com_register_builtins(ComServer *s);
void com_log_request_complete(ComConn *c);

// com_auth.cpp
int com_auth_setup(ComServer *s, JSONValue *config);
void com_auth_challenge(ComServer *s, ComConn *c, JSONValue *reply);
void com_auth_handler(ComRequest *req, int type);
// The throttling key of a peer address (an IPv6 address by its /64).
void com_auth_source_key(const char *host, char *out, size_t size);
// Whether a check from @p source must be refused at @p now (monotonic ms).
bool com_auth_throttled(ComServer *s, const char *source, int64_t now);
// Records a failed check from @p source.
void com_auth_failed(ComServer *s, const char *source, int64_t now);
