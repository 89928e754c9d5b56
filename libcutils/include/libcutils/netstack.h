/// Entry points of the alternative socket back end.
///
/// Sockets of a user-space stack are not system descriptors: a back end hands
/// out numbers from NETSTACK_FD_BASE upward and serves every operation on
/// them through its table of operations (NetstackOps). A poll set that holds
/// such sockets carries the back end as its handle and polls through it.
///
/// The operations are those of SCTP one-to-one sockets, in terms that do not
/// depend on either SCTP header (the system's and the user-space stack's
/// cannot share a source file). The system's own SCTP sockets are served by
/// a table of the same shape.
///
/// Without a registered back end every operation on a back-end descriptor
/// fails: socket creation, sctp_sendmsg, sctp_recvmsg and polling with a
/// back-end handle with ENOSYS, all others with EBADF; polling without a
/// handle is the system's poll().
#pragma once

#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/// First descriptor number that belongs to the alternative back end.
#define NETSTACK_FD_BASE 0x4000000

/// Message flags returned by NetstackOps::sctp_recvmsg.
enum {
    NETSTACK_MSG_EOR = 1,          ///< the read ends a message
    NETSTACK_MSG_NOTIFICATION = 2, ///< the message is an SCTP notification
};

/// State of an association's primary path (NetstackSctpStatus).
enum {
    NETSTACK_PATH_OTHER = 0, ///< unconfirmed or unknown
    NETSTACK_PATH_ACTIVE = 1,
    NETSTACK_PATH_INACTIVE = 2,
};

/// Notification kinds (NetstackSctpNotification::type).
enum {
    NETSTACK_SN_OTHER = 0,
    NETSTACK_SN_ASSOC_CHANGE = 1,
    NETSTACK_SN_PEER_ADDR_CHANGE = 2,
    NETSTACK_SN_SHUTDOWN_EVENT = 3,
    NETSTACK_SN_REMOTE_ERROR = 4,
    NETSTACK_SN_SEND_FAILED = 5,
};

/// Association-change states (NetstackSctpNotification::state).
enum {
    NETSTACK_SAC_COMM_UP = 0,
    NETSTACK_SAC_COMM_LOST = 1,
    NETSTACK_SAC_RESTART = 2,
    NETSTACK_SAC_SHUTDOWN_COMP = 3,
    NETSTACK_SAC_CANT_STR_ASSOC = 4,
    NETSTACK_SAC_OTHER = 5,
};

/// A notification in neutral terms.
typedef struct NetstackSctpNotification {
    uint16_t type;        ///< NETSTACK_SN_*
    uint16_t state;       ///< NETSTACK_SAC_* for an association change
    uint16_t error;       ///< the association change's error code
    uint16_t out_streams; ///< outbound streams of the association (association change)
    uint16_t in_streams;  ///< inbound streams (association change)
    uint16_t raw_type;    ///< the stack's own notification type
} NetstackSctpNotification;

/// What SCTP_STATUS reports.
typedef struct NetstackSctpStatus {
    int32_t primary_state; ///< NETSTACK_PATH_*
    uint16_t in_streams;
    uint16_t out_streams;
} NetstackSctpStatus;

/// The operations of one socket back end. Each returns as the system call
/// of the same name: 0 (or a count, or a descriptor) on success, -1 with
/// errno set on failure. Addresses are socket-address records of any length
/// up to sizeof(struct sockaddr_storage).
typedef struct NetstackOps {
    const char *name;
    /// A non-blocking-capable SCTP one-to-one (SOCK_STREAM) socket of @p family.
    int (*socket)(const struct NetstackOps *ops, int family);
    int (*close)(int fd);
    /// poll() over descriptors of the system and of this back end alike.
    int (*poll)(const struct NetstackOps *ops, struct pollfd *fds, nfds_t nfds, int timeout_ms);
    int (*set_nonblock)(int fd);
    /// SCTP_INITMSG with @p out_streams outbound streams, the rest 0.
    int (*set_initmsg)(int fd, uint16_t out_streams);
    /// SCTP_EVENTS: @p sub[0] data-I/O events, @p sub[1] association events.
    int (*set_events)(int fd, const uint8_t sub[2]);
    int (*set_nodelay)(int fd, int on);
    int (*set_sndbuf)(int fd, int size);
    int (*set_reuseaddr)(int fd, int on);
    int (*bind)(int fd, const struct sockaddr *addr, socklen_t len);
    int (*connect)(int fd, const struct sockaddr *addr, socklen_t len);
    int (*listen)(int fd, int backlog);
    int (*accept)(int fd, struct sockaddr *addr, socklen_t *len);
    /// SO_ERROR into @p err.
    int (*get_error)(int fd, int *err);
    int (*get_status)(int fd, NetstackSctpStatus *status);
    int (*getpeername)(int fd, struct sockaddr *addr, socklen_t *len);
    /// One read of a message or a part of it; @p stream and @p flags
    /// (NETSTACK_MSG_*) are written for every successful read.
    ssize_t (*sctp_recvmsg)(int fd, void *buf, size_t len, uint16_t *stream, int *flags);
    /// One message on @p stream; @p ppid in network byte order.
    ssize_t (*sctp_sendmsg)(int fd, const void *data, size_t len, uint32_t ppid, uint16_t stream);
    /// Reads the notification of @p len bytes at @p buf. @return 0, or -1
    /// when it is too short.
    int (*parse_notification)(const void *buf, size_t len, NetstackSctpNotification *out);
} NetstackOps;

/// Makes @p ops the back end of the descriptors from NETSTACK_FD_BASE
/// upward (null: none). One back end per process.
void netstack_register(const NetstackOps *ops);

/// The operations serving @p fd, a descriptor at or above NETSTACK_FD_BASE:
/// the registered back end's, or a table whose operations all fail as
/// described above.
const NetstackOps *netstack_ops(int fd);

/// poll() on @p fds when @p handle is null, returning its result; with a
/// back-end handle (a NetstackOps) through its poll operation, or -1 and
/// errno ENOSYS when it has none.
int netstack_poll(void *handle, struct pollfd *fds, nfds_t nfds, int timeout_ms);

/// Closes descriptor @p fd of the back end (NETSTACK_FD_BASE and above)
/// through the registered back end; -1 with errno EBADF without one.
int netstack_close(int fd);

#ifdef __cplusplus
}
#endif
