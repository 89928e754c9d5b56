/// SCTP associations of the base station.
///
/// An SctpEndpoint is one association: a client association the base station
/// opens towards an MME, an AMF, the MCE or a neighbour, or one that a
/// neighbour opened towards a listening SctpServer (X2, Xn). The endpoint owns
/// its socket, keeps the association's state, reconnects on its retry timer,
/// reads every message and notification and hands each to its owner through
/// one event callback. It knows nothing of the application protocol.
///
/// Everything runs on the main thread inside a PollSet, with timers on a
/// millisecond TimerWheel, except sctp_sendmsg_retry(), which the sending
/// thread calls too. Sockets are the system's (kernel SCTP) or, when the poll
/// set carries the user-space stack as its back end, that stack's
/// (libcutils/netstack.h).
#pragma once

#include "api/com.h"
#include "api/mon.h"
#include "common/pollset.h"
#include "common/timer.h"
#include "libcutils/list.h"
#include "libcutils/netstack.h"

#include <stdarg.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SctpState {
    SCTP_STATE_DISCONNECTED = 0,
    SCTP_STATE_CONNECTING = 1,
    SCTP_STATE_CONNECTED = 2,
    SCTP_STATE_INACTIVE = 3,
    SCTP_STATE_OFF = 4,
} SctpState;

typedef enum SctpMode {
    SCTP_MODE_ENDED = 0,
    SCTP_MODE_CLIENT = 1,
    SCTP_MODE_SERVER = 2, ///< an association accepted by a listening server
} SctpMode;

/// Kinds of SctpEvent.
enum {
    SCTP_EVENT_ACTIVE = 0,    ///< active again after being inactive
    SCTP_EVENT_CONNECTED = 1, ///< a client connection has been established
    SCTP_EVENT_ENDED = 2,     ///< an accepted association ended or could not be taken over
    SCTP_EVENT_CLOSED = 3,    ///< the association is closed
    SCTP_EVENT_DATA = 4,      ///< a message has been received
    SCTP_EVENT_NOTIF = 5,     ///< an SCTP notification has been received
};

/// Initial receive buffer size.
#define SCTP_RECV_BUF_SIZE 8192
/// The receive buffer never grows past this: a longer message closes the
/// association with an error line.
#define SCTP_RECV_BUF_MAX (1 << 20)
/// A receive error that comes back this many polls in a row closes the
/// association instead of keeping the main thread busy.
#define SCTP_RECV_ERROR_MAX 4

/// The record handed to the owner's event callback; the data of kinds 4
/// and 5 is valid only during the callback.
typedef struct SctpEvent {
    int32_t kind;
    union {
        struct {
            int32_t error; ///< 1: closed because of an error or by the peer
        } closed;
        struct {
            const uint8_t *data;
            int32_t len;
            uint16_t stream;
            int32_t stop; ///< 0 on entry; non-zero stops reading for this poll
        } data;
        struct {
            const NetstackSctpNotification *notif;
            int32_t result; ///< 0 on entry; negative closes the association
        } notif;
    } u;
} SctpEvent;

typedef struct SctpEndpoint SctpEndpoint;
typedef struct SctpServer SctpServer;

/// Log callback: @p level 1 error, 2 warning, 3 info, 4 debug.
typedef void SctpLogFn(void *opaque, int level, const char *format, va_list ap);
typedef void SctpEventFn(void *opaque, SctpEvent *ev);
/// Accept callback: the endpoint that will carry the association from
/// @p peer, or null to refuse it.
typedef SctpEndpoint *SctpAcceptFn(void *opaque, SctpServer *server,
                                   const struct sockaddr_storage *peer);
/// Takes a descriptor that the endpoint gives up, to close it later (behind
/// the messages queued for it).
typedef void SctpCloseFdFn(void *opaque, int fd);

struct SctpEndpoint {
    int32_t state; ///< SctpState
    int32_t mode;  ///< SctpMode
    uint8_t closed_by_peer;
    PollSet *pollset;
    PollEntry *pf_client; ///< holds the socket while an association exists
    int32_t recv_buf_size;
    int32_t send_buf_size; ///< SO_SNDBUF; 0 keeps the system's default
    int32_t send_retries;
    uint16_t out_streams; ///< asked for when the association is set up
    SctpLogFn *log_cb;
    SctpEventFn *event_cb;
    void *opaque;
    struct sockaddr_storage local_addr;
    struct sockaddr_storage remote_addr;
    SctpServer *server;
    ListHead server_link;
    Timer retry_timer;
    int32_t retry_delay; ///< ms; 0: no timer
    ComLink link;        ///< remote-API link record (when named)
    char *link_name;
    /// Further state of this implementation.
    uint8_t link_registered; ///< the link record is in use
    int32_t recv_errors;     ///< receive errors in a row
    uint8_t *rbuf;           ///< receive buffer (recv_buf_size bytes), kept across polls
    int32_t rbuf_cap;        ///< its allocated size
    int32_t rlen;            ///< bytes of a message not yet complete
    SctpCloseFdFn *close_fd_cb;
    void *close_fd_opaque;
};

struct SctpServer {
    struct sockaddr_storage local_addr;
    PollSet *pollset;
    PollEntry *pf;
    ListHead clients; ///< accepted endpoints
    SctpAcceptFn *accept_cb;
    SctpLogFn *log_cb;
    void *opaque;
};

/// A dry run: no connect is made, and a bind that finds its address in use
/// or forbidden is accepted.
void sctp_set_dry_run(int on);

/// A zeroed @p sctp becomes a client endpoint, off, with no socket.
/// @param com remote-API server for the link record (with @p name), or null
void sctp_client_init(SctpEndpoint *sctp, PollSet *pollset, int send_buf_size, int send_retries,
                      const struct sockaddr_storage *remote, const struct sockaddr_storage *local,
                      TimerWheel *wheel, int retry_delay, const char *name, ComServer *com,
                      SctpLogFn *log_cb, SctpEventFn *event_cb, void *opaque);
/// A zeroed @p sctp becomes an endpoint for an accepted association,
/// disconnected until a server hands it one.
void sctp_server_client_init(SctpEndpoint *sctp, int send_buf_size, int send_retries,
                             SctpLogFn *log_cb, SctpEventFn *event_cb, void *opaque);
/// Hands every descriptor the endpoint gives up to @p cb instead of closing
/// it at once (null: close at once).
void sctp_set_close_fd_cb(SctpEndpoint *sctp, SctpCloseFdFn *cb, void *opaque);

/// sctp_connect and sctp_close are also internal names of the user-space
/// stack's shared library: kept out of the program's dynamic symbols, so that
/// the library never calls ours.
#define SCTP_LOCAL __attribute__((visibility("hidden")))

/// Starts a connection (client endpoints). @param remote replaces the stored
/// remote address when not null. @return 0 when under way, else -1.
SCTP_LOCAL int sctp_connect(SctpEndpoint *sctp, const struct sockaddr_storage *remote);
SCTP_LOCAL void sctp_close(SctpEndpoint *sctp, int error, int switch_off);
/// Ends the endpoint for good.
void sctp_end(SctpEndpoint *sctp, int error);
void sctp_set_retry_delay(SctpEndpoint *sctp, int delay_ms, int apply_now);
/// sctp_sendmsg on @p fd, repeated at once while it fails with EAGAIN or
/// EINTR, at most @p retries more times. @p ppid in network byte order.
/// @return the last result.
int sctp_sendmsg_retry(int fd, uint32_t ppid, uint16_t stream, const void *data, int len,
                       int retries);

SctpServer *sctp_server_listen(PollSet *pollset, const struct sockaddr_storage *local,
                               int out_streams, SctpLogFn *log_cb, SctpAcceptFn *accept_cb,
                               void *opaque);
void sctp_server_free(SctpServer *server);

/// Releases the poll entry without closing the descriptor (states
/// disconnected and off). @return the descriptor, or -1 without one.
int sctp_client_shift_fd(SctpEndpoint *sctp);

/// Closes a descriptor given up by an endpoint, through its back end.
void sctp_close_fd(int fd);

/// The socket descriptor of the association, or -1.
int sctp_get_fd(const SctpEndpoint *sctp);

const char *sctp_state_name(const SctpEndpoint *sctp);
/// "  - %s=%s state=%s" [" (retry in %lds)"] ["\n"] on the console.
void sctp_print_state(MonCtx *mon, const SctpEndpoint *sctp, const char *state, int newline);
/// sctp_print_state() with "setup_done" as state when @p setup_done.
void sctp_print_status(MonCtx *mon, const SctpEndpoint *sctp, int setup_done, int newline);
/// The console line into @p buf (the same text as sctp_print_state).
int sctp_format_state(char *buf, int size, const SctpEndpoint *sctp, const char *state,
                      int newline);
/// Body of the commands that switch an association off.
void sctp_switch_off_cmd(SctpEndpoint *sctp);

/// Starts the user-space SCTP stack over UDP encapsulation, once per process,
/// and makes it the alternative socket back end; later calls with the same
/// remote port share it (each matched by a stop). A local port of 0 takes
/// any free UDP port. @return the handle to give
/// a poll set (lte_pollset_new), or null (stack already started with another
/// remote port, or no resources).
const NetstackOps *sctp_usrsctp_start(int local_udp_port, int remote_udp_port);
/// Ends one start; the last one stops the stack when it has no socket left.
/// @return 0, or -1 (sockets open).
int sctp_usrsctp_stop(void);
/// Sockets of the user-space stack that were closed while their association
/// lived: the stack keeps them until the association has ended.
int sctp_usrsctp_closing(void);

#ifdef __cplusplus
}
#endif
