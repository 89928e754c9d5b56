// The system's SCTP sockets through libsctp: the production back end.
#include "sctp_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <string.h>
#include <unistd.h>

namespace
{

int
k_socket(const NetstackOps *, int family)
{
    return socket(family, SOCK_STREAM, IPPROTO_SCTP);
}

int
k_close(int fd)
{
    return close(fd);
}

int
k_poll(const NetstackOps *, struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    return poll(fds, nfds, timeout_ms);
}

int
k_set_nonblock(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int
k_set_initmsg(int fd, uint16_t out_streams)
{
    struct sctp_initmsg m;
    memset(&m, 0, sizeof(m));
    m.sinit_num_ostreams = out_streams;
    return setsockopt(fd, IPPROTO_SCTP, SCTP_INITMSG, &m, sizeof(m));
}

int
k_set_events(int fd, const uint8_t sub[2])
{
    // The first two bytes of struct sctp_event_subscribe.
    return setsockopt(fd, IPPROTO_SCTP, SCTP_EVENTS, sub, 2);
}

int
k_set_nodelay(int fd, int on)
{
    return setsockopt(fd, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on));
}

int
k_set_sndbuf(int fd, int size)
{
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

int
k_set_reuseaddr(int fd, int on)
{
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

int
k_bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    return bind(fd, addr, len);
}

int
k_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    return connect(fd, addr, len);
}

int
k_listen(int fd, int backlog)
{
    return listen(fd, backlog);
}

int
k_accept(int fd, struct sockaddr *addr, socklen_t *len)
{
    return accept(fd, addr, len);
}

int
k_get_error(int fd, int *err)
{
    socklen_t len = sizeof(*err);
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len);
}

int
k_get_status(int fd, NetstackSctpStatus *st)
{
    struct sctp_status s;
    memset(&s, 0, sizeof(s));
    socklen_t len = sizeof(s);
    if (getsockopt(fd, IPPROTO_SCTP, SCTP_STATUS, &s, &len) < 0)
        return -1;
    switch (s.sstat_primary.spinfo_state) {
    case SCTP_ACTIVE:
        st->primary_state = NETSTACK_PATH_ACTIVE;
        break;
    case SCTP_INACTIVE:
        st->primary_state = NETSTACK_PATH_INACTIVE;
        break;
    default:
        st->primary_state = NETSTACK_PATH_OTHER;
        break;
    }
    st->in_streams = s.sstat_instrms;
    st->out_streams = s.sstat_outstrms;
    return 0;
}

int
k_getpeername(int fd, struct sockaddr *addr, socklen_t *len)
{
    return getpeername(fd, addr, len);
}

ssize_t
k_recvmsg(int fd, void *buf, size_t len, uint16_t *stream, int *flags)
{
    struct sctp_sndrcvinfo info;
    memset(&info, 0, sizeof(info));
    int msg_flags = 0;
    const int n = sctp_recvmsg(fd, buf, len, nullptr, nullptr, &info, &msg_flags);
    if (n < 0)
        return -1;
    *stream = info.sinfo_stream;
    *flags = ((msg_flags & MSG_EOR) ? NETSTACK_MSG_EOR : 0) |
             ((msg_flags & MSG_NOTIFICATION) ? NETSTACK_MSG_NOTIFICATION : 0);
    return n;
}

ssize_t
k_sendmsg(int fd, const void *data, size_t len, uint32_t ppid, uint16_t stream)
{
    return sctp_sendmsg(fd, data, len, nullptr, 0, ppid, 0, stream, 0, 0);
}

int
k_parse_notification(const void *buf, size_t len, NetstackSctpNotification *out)
{
    memset(out, 0, sizeof(*out));
    if (len < 8) { // the notification header
        errno = EINVAL;
        return -1;
    }
    union sctp_notification n;
    memset(&n, 0, sizeof(n));
    memcpy(&n, buf, len < sizeof(n) ? len : sizeof(n));
    out->raw_type = n.sn_header.sn_type;
    switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
        if (len < sizeof(struct sctp_assoc_change)) {
            errno = EINVAL;
            return -1;
        }
        out->type = NETSTACK_SN_ASSOC_CHANGE;
        switch (n.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
            out->state = NETSTACK_SAC_COMM_UP;
            break;
        case SCTP_COMM_LOST:
            out->state = NETSTACK_SAC_COMM_LOST;
            break;
        case SCTP_RESTART:
            out->state = NETSTACK_SAC_RESTART;
            break;
        case SCTP_SHUTDOWN_COMP:
            out->state = NETSTACK_SAC_SHUTDOWN_COMP;
            break;
        case SCTP_CANT_STR_ASSOC:
            out->state = NETSTACK_SAC_CANT_STR_ASSOC;
            break;
        default:
            out->state = NETSTACK_SAC_OTHER;
            break;
        }
        out->error = n.sn_assoc_change.sac_error;
        out->out_streams = n.sn_assoc_change.sac_outbound_streams;
        out->in_streams = n.sn_assoc_change.sac_inbound_streams;
        break;
    case SCTP_PEER_ADDR_CHANGE:
        out->type = NETSTACK_SN_PEER_ADDR_CHANGE;
        break;
    case SCTP_SHUTDOWN_EVENT:
        out->type = NETSTACK_SN_SHUTDOWN_EVENT;
        break;
    case SCTP_REMOTE_ERROR:
        out->type = NETSTACK_SN_REMOTE_ERROR;
        break;
    case SCTP_SEND_FAILED:
        out->type = NETSTACK_SN_SEND_FAILED;
        break;
    default:
        out->type = NETSTACK_SN_OTHER;
        break;
    }
    return 0;
}

} // namespace

const NetstackOps sctp_kernel_ops = {
        "kernel",      k_socket,      k_close,       k_poll,       k_set_nonblock,
        k_set_initmsg, k_set_events,  k_set_nodelay, k_set_sndbuf, k_set_reuseaddr,
        k_bind,        k_connect,     k_listen,      k_accept,     k_get_error,
        k_get_status,  k_getpeername, k_recvmsg,     k_sendmsg,    k_parse_notification,
};
