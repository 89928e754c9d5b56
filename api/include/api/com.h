/// The remote API: JSON messages over WebSocket (plain or TLS).
///
/// A ComServer owns the listener, the connections, the table of registered
/// messages, the events and the log records kept for remote readers. Its
/// thread "com" runs the WebSocket library's loop; handlers that touch the
/// base station run on the main thread through a task of the base station's
/// task scheduler. Every message, greeting, error and event notification is a
/// ComRequest that walks the states BEGIN (on "com"), MAIN (main thread),
/// REPLY (on "com"), END (main thread) and DONE; without a listener every
/// state runs on the main thread.
///
/// Handlers are called as handler(request, type) with type COM_CALL_*; they
/// read request->msg with the typed field readers and fill request->reply.
#pragma once

#include "api/mon.h"
#include "common/json.h"
#include "common/log.h"
#include "common/task_sched.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ComServer ComServer;
typedef struct ComConn ComConn;
typedef struct ComRequest ComRequest;
typedef struct ComLoop ComLoop;
typedef struct ComDataBlock ComDataBlock;

/// Handler flags of a message (when it is called) and call types.
enum {
    COM_CALL_BEGIN = 0x01,   ///< state BEGIN, "com" thread
    COM_CALL_MAIN = 0x02,    ///< state MAIN, main thread
    COM_CALL_REPLY = 0x04,   ///< state REPLY, "com" thread
    COM_CALL_END = 0x08,     ///< state END, main thread
    COM_CALL_RELEASE = 0x10, ///< when the request is released
    COM_CALL_CLOSED = 0x100, ///< once per closing connection (refuses "standalone")
};

/// Request flags.
enum {
    COM_REQ_INTERNAL = 0x01,
    COM_REQ_CANCELLED = 0x02,
    COM_REQ_TIMEOUT = 0x08,
    COM_REQ_ERROR = 0x10,
    COM_REQ_ABORTED = 0x20,
    COM_REQ_CLOSE_AFTER = 0x40,
};

/// Request states.
enum {
    COM_STATE_NEW = 0,
    COM_STATE_BEGIN = 1,
    COM_STATE_MAIN = 2,
    COM_STATE_REPLY = 3,
    COM_STATE_END = 4,
    COM_STATE_DONE = 5,
};

/// Limits of the server.
enum {
    COM_MAX_CONNS = 32,                  ///< simultaneous connections
    COM_MAX_EVENTS = 32,                 ///< registered events
    COM_MAX_PARAMS = 6,                  ///< declared parameters of a message
    COM_EVENT_SLOT_MONITOR = 30,         ///< fixed slot of "monitor"
    COM_EVENT_SLOT_LINK = 31,            ///< fixed slot of "link"
    COM_DEFAULT_PORT = 9000,             ///< port when "com_addr" has none
    COM_FRAME_MAX = 65534,               ///< bytes of one sent frame
    COM_RX_MAX = 16 * 1024 * 1024,       ///< bytes of one received message
    COM_TX_QUEUE_MAX = 64 * 1024 * 1024, ///< bytes queued to a client before it is dropped
    COM_MONITOR_MAX = 8192,              ///< bytes of retained console output
};

typedef void ComHandlerFn(ComRequest *req, int type);
/// Event filter: non-zero to send @p reply to a connection registered with
/// @p options (its registration value, or null).
typedef int ComEventFilterFn(JSONValue *reply, JSONValue *options);

/// One binary block sent after the JSON text of a reply.
struct ComDataBlock {
    ComDataBlock *next;
    uint8_t *data;
    int len;
};

/// Repetitions of a looping request, shared by its executions.
struct ComLoop {
    int32_t count;    ///< repetitions after the first execution
    int32_t index;    ///< index of the next execution's reply
    int64_t delay;    ///< milliseconds between executions
    int32_t refcount; ///< executions holding it
};

/// One request (also greetings, errors and event notifications).
struct ComRequest {
    JSONValue *reply;          ///< the message that will be sent
    JSONValue *msg;            ///< the received message, or null
    JSONParseContext *msg_ctx; ///< error texts of msg
    void *opaque;              ///< the message's (or event creator's) user pointer
    void *priv;                ///< the message's private block, or null
    void *conn_data;           ///< the connection's block for this message, or null
    ComServer *server;
    int64_t start_tick;        ///< ms of the scheduler clock
    int64_t end_tick;          ///< ms of the scheduler clock
    int64_t time;              ///< ms: first handler call (creation until then)
    int64_t created;           ///< ms
    uint32_t flags;            ///< COM_REQ_*
    ListHead queue_link;       ///< in one of the server's queues
    ListHead all_link;         ///< in the server's list of scheduled requests
    uint8_t in_all;            ///< linked in all_link
    ComConn *conn;             ///< holds a reference; null for events
    ComHandlerFn *handler;     ///< handler or event callback
    uint16_t calls;            ///< COM_CALL_* still to be honoured
    uint16_t msg_flags;        ///< the message's flags
    int32_t state;             ///< COM_STATE_*
    uint8_t started;           ///< the handler has been called
    uint8_t standalone;        ///< survives its connection
    int32_t event;             ///< event index of a notification, else -1
    int32_t group_id;          ///< -1 when none
    char *error_text;          ///< exchanged atomically
    LteTask *task;             ///< timer of the request (main thread)
    int32_t wait_state;        ///< 0 idle, 1 armed by the handler, 2 parked
    int32_t wait_delay;        ///< ms
    uint8_t wait_mode;         ///< 0 none, 1 retry at once, 2 retry after delay, 3 async
    ComLoop *loop;             ///< loop record or null
    const struct ComMsg *cmsg; ///< the registered message, or null
    ComDataBlock *data;        ///< binary blocks
    ComDataBlock **data_tail;  ///< where the next block goes
    int32_t refcount;          ///< atomic
    int32_t pending;           ///< atomic: 0x1 cancel, 0x2 async done, 0x4 error text
};

/// Creates the server of type @p type ("ENB") from the configuration root
/// @p config ("com_addr", "com_name", "com_auth", ...). The server's clock
/// is the scheduler's tick (milliseconds). @return the server, or null (the
/// reason printed on standard error).
ComServer *com_init(const char *type, JSONValue *config, LogCtx *log, LteTaskScheduler *scheduler);
/// In a dry run com_init() opens no socket.
void com_set_dry_run(int on);
/// Starts the thread "com" when there is a listener.
void com_start(ComServer *s);
/// Stops the thread, closes the connections and aborts the requests.
void com_stop(ComServer *s);
/// com_stop(), then frees everything. Null accepted.
void com_free(ComServer *s);
/// The version text greeted to clients (copied); set before com_start().
void com_set_version(ComServer *s, const char *version);

/// Registers a message: parameters as (name, JSONType) pairs ended by a null
/// name; a leading "!" hides it from "help". @return 0
int com_msg_add(ComServer *s, const char *name, ComHandlerFn *handler, void *opaque, int flags,
                ...);
int com_msg_add_ext(ComServer *s, const char *name, int req_extra, int conn_data_size,
                    ComHandlerFn *handler, void *opaque, int flags, ...);
/// -1 without a listener, else the connections open.
int com_conn_count(ComServer *s);
/// The scheduler's time in ms.
int64_t com_get_time(ComServer *s);
/// The listening port (after com_init), or -1.
int com_get_port(ComServer *s);
/// Connects the console: output hook, message "monitor", command "com".
void com_attach_monitor(ComServer *s, MonCtx *mon);
/// Forgets the console (before it is destroyed): its output hook is removed
/// and "monitor" answers as without a console.
void com_detach_monitor(ComServer *s);

/// Requests made inside the process: the member "event" names the message.
/// @return 0, or -1 (reason logged)
int com_dispatch_event(ComServer *s, JSONValue *obj);
/// Queues the configuration's "sim_events". A non-null @p filter returning 0
/// drops an element. @return 0, or -1 at the first failure
int com_queue_sim_events(ComServer *s, JSONValue *config, int (*filter)(JSONValue *, void *),
                         void *opaque);

/// A new reply object {"message": name} (empty object for null).
JSONValue *com_msg_new(const char *name);
/// Starts a request that is not scheduled (events, greetings, errors).
void com_msg_queue(ComRequest *req);
/// Records a printf error (type 1 or 2 handlers); null: the msg's last
/// field-reader error.
void com_msg_set_error(ComRequest *req, const char *format, ...)
        __attribute__((format(printf, 2, 3)));
/// The request waits after the handler until com_info_async_done() or
/// @p timeout_ms (0 or less: none). BEGIN or MAIN only.
void com_info_async_start1(ComRequest *req, int timeout_ms);
/// The same state runs again after @p delay_ms (0 or less: next pass).
void com_info_retry1(ComRequest *req, int delay_ms);
/// Ends the wait of com_info_async_start1(). Any thread.
void com_info_async_done(ComRequest *req);
/// Appends a binary block (tvk_malloc'ed; taken over). Null ignored.
void com_info_set_data(ComRequest *req, void *block, int len);

int com_event_register1(ComServer *s, const char *name, ComEventFilterFn *filter);
int com_event_register(ComServer *s, const char *name);
int com_event_register_slot(ComServer *s, int slot, const char *name);
/// Registers event @p name bound to the physical-layer log channel
/// @p channel: the channel's log records are sent to the event's listeners,
/// at most 2 in flight. @return the event index
int com_event_register_channel(ComServer *s, int channel, const char *name);
int com_event_has_listeners(ComServer *s, int index);
/// A notification request of event @p index; queue it with com_msg_queue().
/// Takes @p reply.
ComRequest *com_event_new(ComServer *s, JSONValue *reply, int index, ComHandlerFn *callback,
                          void *arg, int flags);

/// A link to a peer (core network, neighbour) reported by the "link" event.
typedef struct ComLink {
    ListHead link;  ///< in the server's list while listed
    int32_t state;  ///< 0 "disconnected", 1 "connecting", 2 "connected"
    uint8_t error;  ///< set by the owner; any non-zero state clears it
    uint8_t listed; ///< in the server's list
    char *name;     ///< owned copy
    ComServer *server;
    struct sockaddr *addr; ///< owned copy, or null
    uint32_t addr_len;
} ComLink;

/// Registers the event "link" (once).
void com_event_link_enable(ComServer *s);
/// An unlisted link in state 0 without address; @p name is copied.
void com_link_init(ComServer *s, ComLink *link, const char *name);
/// Sets (copies) the peer address shown in notifications; null clears it.
void com_link_set_addr(ComLink *link, const struct sockaddr *addr, uint32_t len);
/// Unlists the link and frees its copies.
void com_link_remove(ComLink *link);
/// A new state: lists the link on first use and notifies "link" listeners.
void com_link_event(ComLink *link, int state);

typedef void ComHookFn(ComRequest *req, int type);
void com_set_config_get_hook(ComServer *s, ComHookFn *hook, void *opaque);
void com_set_config_set_hook(ComServer *s, ComHookFn *hook, void *opaque);
void com_set_stats_hook(ComServer *s, ComHookFn *hook, void *opaque);
/// The per-connection record of "stats" (the hook's req->conn_data).
typedef struct ComStatsConnData {
    int32_t calls;       ///< requests seen, 1 for the first
    int64_t cpu_us;      ///< process CPU time at the previous request
    int64_t clock_us;    ///< monotonic time at the previous request
    int64_t interval_us; ///< elapsed since the previous request
    void *hook_state;    ///< owned by the statistics hook (freed on COM_CALL_CLOSED)
} ComStatsConnData;

/// HMAC-SHA256 (RFC 2104) of @p data under @p key, through OpenSSL.
void com_hmac_sha256(uint8_t out[32], const uint8_t *key, int key_len, const uint8_t *data,
                     int data_len);

#ifdef __cplusplus
}
#endif
