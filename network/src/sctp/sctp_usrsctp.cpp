// The user-space SCTP stack (usrsctp) over UDP encapsulation (RFC 6951) as
// the alternative socket back end: its sockets get descriptors from
// NETSTACK_FD_BASE upward and are polled beside the system's descriptors.
//
// Readiness comes from usrsctp_get_events(); every socket's upcall writes an
// eventfd, so that a waiting poll sleeps on the system descriptors and that
// eventfd together. The descriptor table is shared by the main thread and the
// sending thread under one mutex.
//
// A socket is handed to usrsctp_close() only once it has no association
// left. The stack's receive and timer threads take their own reference on
// the socket of an association they work on, after checking that the socket
// was not closed; a usrsctp_close() that drops the last reference between
// that check and that reference frees the socket, and the thread's release
// frees it again. So a descriptor closed while its association lives is
// taken out of the table at once (its number is free again) and its
// association is ended as the system's close() ends it: an ABORT when data
// waits unread or the association is still being set up, else a SHUTDOWN.
// The socket itself is closed when the association is gone (checked at
// every poll and every close), and at the latest when the stack stops.
//
// A listening socket is the same hazard for the associations it has set up
// and not yet handed to accept(): the receive thread takes its reference
// on the listener for those, after checking the association's own socket.
// So a listener given up first stops listening (new INITs are refused,
// COOKIE-ECHOs dropped), every association waiting in its queue is accepted
// and ended as a closed socket's (ABORT), and the listener waits on the
// closing list: each look accepts and ends what a set-up that was under
// way meanwhile left in its queue, and it is closed at a look with an empty
// queue once US_LISTENER_QUIET_MS have passed.
#include "sctp_backend.h"

#include "libcutils/alloc.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <usrsctp.h>

namespace
{

enum {
    US_MAX_SOCKETS = 4096,
    /// How long a listener given up waits for a set-up under way.
    US_LISTENER_QUIET_MS = 100,
};

/// A socket given up whose association, or listener queue, was still alive.
struct UsClosing {
    struct socket *so;
    /// A listener: closed at a look from this time on (ms); 0 for others.
    int64_t quiet_at;
};

struct UsState {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    struct socket *socks[US_MAX_SOCKETS] = {};
    uint8_t listening[US_MAX_SOCKETS] = {};
    int started = 0;
    int users = 0; ///< starts not yet matched by a stop
    int wake_fd = -1;
    uint16_t remote_udp_port = 0;
    /// Sockets given up whose association was still alive.
    UsClosing closing[US_MAX_SOCKETS] = {};
    int closing_count = 0;
};

UsState us;

struct socket *
us_get(int fd)
{
    const int i = fd - NETSTACK_FD_BASE;
    if (i < 0 || i >= US_MAX_SOCKETS)
        return nullptr;
    pthread_mutex_lock(&us.mutex);
    struct socket *so = us.socks[i];
    pthread_mutex_unlock(&us.mutex);
    return so;
}

// The lowest free descriptor, as the system gives them.
int
us_alloc(struct socket *so)
{
    pthread_mutex_lock(&us.mutex);
    int fd = -1;
    for (int i = 0; i < US_MAX_SOCKETS; i++) {
        if (!us.socks[i]) {
            us.socks[i] = so;
            fd = NETSTACK_FD_BASE + i;
            break;
        }
    }
    pthread_mutex_unlock(&us.mutex);
    if (fd < 0)
        errno = EMFILE;
    return fd;
}

void
us_upcall(struct socket *, void *, int)
{
    const uint64_t one = 1;
    if (write(us.wake_fd, &one, sizeof(one)) < 0) {
        // The counter is saturated: the poll wakes anyway.
    }
}

// The upcall of a socket being closed. The stack calls a socket's upcall
// whenever its upcall flag is set, and setting a null upcall keeps that
// flag: a socket that outlives its close (its association still ending, or a
// stack thread holding it) would then call a null function.
void
us_upcall_none(struct socket *, void *, int)
{
}

socklen_t
us_addr_len(const struct sockaddr *addr)
{
    return addr->sa_family == AF_INET6 ? (socklen_t)sizeof(struct sockaddr_in6)
                                       : (socklen_t)sizeof(struct sockaddr_in);
}

#define US_SOCK(so, fd)             \
    struct socket *so = us_get(fd); \
    if (!so) {                      \
        errno = EBADF;              \
        return -1;                  \
    }

int
us_prepare(struct socket *so)
{
    const int on = 1;
    if (usrsctp_setsockopt(so, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on)) < 0)
        return -1;
    struct sctp_udpencaps enc;
    memset(&enc, 0, sizeof(enc));
    enc.sue_port = htons(us.remote_udp_port);
    if (usrsctp_setsockopt(so, IPPROTO_SCTP, SCTP_REMOTE_UDP_ENCAPS_PORT, &enc, sizeof(enc)) < 0)
        return -1;
    usrsctp_set_upcall(so, us_upcall, nullptr);
    return 0;
}

int
us_socket(const NetstackOps *, int family)
{
    if (!us.started) {
        errno = ENOSYS;
        return -1;
    }
    struct socket *so =
            usrsctp_socket(family, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!so)
        return -1;
    if (us_prepare(so) < 0) {
        const int e = errno;
        usrsctp_close(so);
        errno = e;
        return -1;
    }
    const int fd = us_alloc(so);
    if (fd < 0)
        usrsctp_close(so);
    return fd;
}

// The state of the socket's association (SCTP_COOKIE_WAIT...), or -1
// when it has none (never connected, listening, or ended and freed).
int
us_assoc_state(struct socket *so)
{
    struct sctp_status st;
    memset(&st, 0, sizeof(st));
    socklen_t len = sizeof(st);
    if (usrsctp_getsockopt(so, IPPROTO_SCTP, SCTP_STATUS, &st, &len) < 0)
        return -1;
    return st.sstat_state;
}

// Whether a message waits unread (as for the system's close(),
// notifications do not count: those found first are read and dropped, the
// socket being closed). Never blocks; an end of stream is no message.
bool
us_unread(struct socket *so)
{
    for (;;) {
        char buf[256];
        struct sockaddr_storage from;
        socklen_t fromlen = sizeof(from);
        struct sctp_rcvinfo ri;
        socklen_t infolen = sizeof(ri);
        unsigned int infotype = 0;
        int flags = MSG_PEEK | MSG_DONTWAIT;
        if (usrsctp_recvv(so, buf, 1, (struct sockaddr *)&from, &fromlen, &ri, &infolen, &infotype,
                          &flags) <= 0)
            return false;
        if (!(flags & MSG_NOTIFICATION))
            return true;
        do {
            fromlen = sizeof(from);
            infolen = sizeof(ri);
            flags = MSG_DONTWAIT;
            if (usrsctp_recvv(so, buf, sizeof(buf), (struct sockaddr *)&from, &fromlen, &ri,
                              &infolen, &infotype, &flags) <= 0)
                return false;
        } while (!(flags & MSG_EOR));
    }
}

// Ends the association at once: an ABORT to the peer, the association
// freed; the socket stays.
void
us_abort(struct socket *so)
{
    struct sctp_sndinfo si;
    memset(&si, 0, sizeof(si));
    si.snd_flags = SCTP_ABORT;
    static const char none = 0;
    if (usrsctp_sendv(so, &none, 0, nullptr, 0, &si, sizeof(si), SCTP_SENDV_SNDINFO, 0) < 0) {
        // Already ending: the association goes anyway.
    }
}

int64_t
us_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void
us_close_now(struct socket *so)
{
    usrsctp_set_upcall(so, us_upcall_none, nullptr);
    usrsctp_close(so);
}

// One look at a socket given up: closed when its association is gone,
// aborted when data reached it meanwhile (as the system does to a closed
// socket). @return whether it was closed.
bool
us_close_if_done(struct socket *so)
{
    if (us_assoc_state(so) < 0) {
        us_close_now(so);
        return true;
    }
    if (us_unread(so)) {
        us_abort(so);
        if (us_assoc_state(so) < 0) {
            us_close_now(so);
            return true;
        }
    }
    return false;
}

// Puts a socket given up on the closing list (the table's mutex held),
// or closes it at once when its association is gone or the list is full.
void
us_defer_locked(struct socket *so, int64_t quiet_at)
{
    if (!quiet_at && us_assoc_state(so) < 0) {
        us_close_now(so);
    } else if (us.closing_count < US_MAX_SOCKETS) {
        us.closing[us.closing_count++] = {so, quiet_at};
    } else {
        // No room to wait: ended at once, as the stack's own close would.
        us_abort(so);
        us_close_now(so);
    }
}

// Accepts every association waiting in a listener's queue and ends it as
// the system's close() of a listener does (ABORT); the table's mutex held.
// @return how many were found
int
us_drain_locked(struct socket *lso)
{
    int n = 0;
    while (struct socket *c = usrsctp_accept(lso, nullptr, nullptr)) {
        us_abort(c);
        us_defer_locked(c, 0);
        n++;
    }
    return n;
}

// One look at a listener given up (@p now: closed whatever its queue and
// wait). @return whether it was closed.
bool
us_listener_done_locked(struct socket *so, int64_t quiet_at, bool now)
{
    if ((us_drain_locked(so) > 0 || us_now_ms() < quiet_at) && !now)
        return false;
    us_close_now(so);
    return true;
}

// Closes the sockets given up whose association has ended and the
// listeners whose wait is over (@p listeners_now: every listener, its queue
// emptied); any thread. The stack never calls back into this file under
// its own locks but for the upcall, which takes no lock: the table's mutex
// may be held here. @return how many listeners were closed
int
us_reap_ex(bool listeners_now)
{
    pthread_mutex_lock(&us.mutex);
    int kept = 0, listeners = 0;
    // Associations drained from a listener are appended behind the entries
    // looked at, which are compacted below them.
    const int n = us.closing_count;
    for (int k = 0; k < n; k++) {
        const UsClosing c = us.closing[k];
        bool done;
        if (c.quiet_at) {
            done = us_listener_done_locked(c.so, c.quiet_at, listeners_now);
            listeners += done;
        } else {
            done = us_close_if_done(c.so);
        }
        if (!done)
            us.closing[kept++] = c;
    }
    for (int j = n; j < us.closing_count; j++)
        us.closing[kept++] = us.closing[j];
    us.closing_count = kept;
    pthread_mutex_unlock(&us.mutex);
    return listeners;
}

void
us_reap()
{
    us_reap_ex(false);
}

int
us_closing()
{
    pthread_mutex_lock(&us.mutex);
    const int n = us.closing_count;
    pthread_mutex_unlock(&us.mutex);
    return n;
}

// The close of a socket out of the table (see the top of this file).
void
us_give_up(struct socket *so)
{
    const int state = us_assoc_state(so);
    if (state < 0) {
        us_close_now(so);
        return;
    }
    if (state == SCTP_COOKIE_WAIT || state == SCTP_COOKIE_ECHOED || us_unread(so))
        us_abort(so);
    else if (usrsctp_shutdown(so, SHUT_WR) < 0) {
        // The peer is already ending it.
    }
    pthread_mutex_lock(&us.mutex);
    us_defer_locked(so, 0);
    pthread_mutex_unlock(&us.mutex);
}

// The close of a listening socket out of the table (see the top of this
// file).
void
us_give_up_listener(struct socket *so)
{
    usrsctp_set_non_blocking(so, 1);
    if (usrsctp_listen(so, 0) < 0) {
        // Not listening any more: nothing new comes to its queue anyway.
    }
    pthread_mutex_lock(&us.mutex);
    us_drain_locked(so);
    us_defer_locked(so, us_now_ms() + US_LISTENER_QUIET_MS);
    pthread_mutex_unlock(&us.mutex);
}

int
us_close(int fd)
{
    const int i = fd - NETSTACK_FD_BASE;
    if (i < 0 || i >= US_MAX_SOCKETS) {
        errno = EBADF;
        return -1;
    }
    pthread_mutex_lock(&us.mutex);
    struct socket *so = us.socks[i];
    const bool listener = us.listening[i];
    us.socks[i] = nullptr;
    us.listening[i] = 0;
    pthread_mutex_unlock(&us.mutex);
    if (!so) {
        errno = EBADF;
        return -1;
    }
    if (listener)
        us_give_up_listener(so);
    else
        us_give_up(so);
    us_reap();
    return 0;
}

// Readiness of one descriptor of the stack.
short
us_revents(int fd, short events)
{
    struct socket *so = us_get(fd);
    if (!so)
        return POLLNVAL;
    const int ev = usrsctp_get_events(so);
    short r = 0;
    if (ev & SCTP_EVENT_READ)
        r |= POLLIN;
    if (ev & SCTP_EVENT_WRITE)
        r |= POLLOUT;
    if (ev & SCTP_EVENT_ERROR)
        r |= POLLERR;
    return r & (events | POLLERR | POLLHUP);
}

int
us_poll(const NetstackOps *, struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    // The system's descriptors go to poll() with the wake-up descriptor last.
    struct pollfd *sys = static_cast<struct pollfd *>(tvk_malloc((nfds + 1) * sizeof(*sys)));
    nfds_t *map = static_cast<nfds_t *>(tvk_malloc((nfds + 1) * sizeof(*map)));
    if (!sys || !map) {
        tvk_free(sys);
        tvk_free(map);
        errno = ENOMEM;
        return -1;
    }
    const int64_t end = timeout_ms > 0 ? us_now_ms() + timeout_ms : 0;
    int result;
    for (;;) {
        uint64_t count;
        if (read(us.wake_fd, &count, sizeof(count)) < 0) {
            // Nothing signalled since the last pass.
        }
        us_reap();
        nfds_t nsys = 0;
        int ready = 0;
        for (nfds_t i = 0; i < nfds; i++) {
            fds[i].revents = 0;
            if (fds[i].fd >= NETSTACK_FD_BASE) {
                fds[i].revents = us_revents(fds[i].fd, fds[i].events);
                if (fds[i].revents)
                    ready++;
            } else if (fds[i].fd >= 0) {
                sys[nsys] = fds[i];
                map[nsys++] = i;
            }
        }
        int wait = 0;
        if (!ready && timeout_ms != 0) {
            if (timeout_ms < 0) {
                wait = -1;
            } else {
                const int64_t left = end - us_now_ms();
                wait = left > 0 ? (int)left : 0;
            }
        }
        sys[nsys].fd = us.wake_fd;
        sys[nsys].events = POLLIN;
        sys[nsys].revents = 0;
        const int n = poll(sys, nsys + 1, wait);
        if (n < 0) {
            result = -1;
            break;
        }
        for (nfds_t k = 0; k < nsys; k++) {
            if (sys[k].revents) {
                fds[map[k]].revents = sys[k].revents;
                ready++;
            }
        }
        if (ready || wait == 0 || (timeout_ms > 0 && us_now_ms() >= end)) {
            result = ready;
            break;
        }
    }
    tvk_free(sys);
    tvk_free(map);
    return result;
}

int
us_set_nonblock(int fd)
{
    US_SOCK(so, fd);
    return usrsctp_set_non_blocking(so, 1);
}

// The INIT of an association is repeated at least every US_INIT_RTO_MAX
// ms (after the first RTO): over UDP encapsulation nothing answers an INIT
// sent to a peer whose stack is not running (no ICMP reaches the stack),
// where a peer host's system SCTP answers with an ABORT at once and the
// endpoint's retry timer connects again. Without the bound the INIT backs
// off to 6, 12, 24 s... and such a peer, once started, is found that late.
enum {
    US_INIT_RTO_MAX = 1000,
};

int
us_set_initmsg(int fd, uint16_t out_streams)
{
    US_SOCK(so, fd);
    struct sctp_initmsg m;
    memset(&m, 0, sizeof(m));
    m.sinit_num_ostreams = out_streams;
    m.sinit_max_init_timeo = US_INIT_RTO_MAX;
    return usrsctp_setsockopt(so, IPPROTO_SCTP, SCTP_INITMSG, &m, sizeof(m));
}

// Data-I/O events are the receive information, always on here: the stream
// of every message is needed.
int
us_set_events(int fd, const uint8_t sub[2])
{
    US_SOCK(so, fd);
    struct sctp_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.se_assoc_id = 0;
    ev.se_type = SCTP_ASSOC_CHANGE;
    ev.se_on = sub[1] ? 1 : 0;
    return usrsctp_setsockopt(so, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof(ev));
}

int
us_set_nodelay(int fd, int on)
{
    US_SOCK(so, fd);
    return usrsctp_setsockopt(so, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on));
}

int
us_set_sndbuf(int fd, int size)
{
    US_SOCK(so, fd);
    return usrsctp_setsockopt(so, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// The stack's ports live in its own name space, released with the socket:
// there is no address reuse to ask for.
int
us_set_reuseaddr(int fd, int)
{
    US_SOCK(so, fd);
    (void)so;
    return 0;
}

int
us_bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    US_SOCK(so, fd);
    if (len < us_addr_len(addr)) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0;; attempt++) {
        struct sockaddr_storage a;
        memcpy(&a, addr, us_addr_len(addr));
        int r = usrsctp_bind(so, (struct sockaddr *)&a, us_addr_len(addr));
        // The stack knows the interfaces' addresses only, not the rest of
        // the loopback range that the system accepts: such an address is
        // served as 127.0.0.1 (the packets travel over UDP on loopback
        // anyway).
        struct sockaddr_in *in = (struct sockaddr_in *)&a;
        if (r < 0 && errno == EADDRNOTAVAIL && a.ss_family == AF_INET &&
            (ntohl(in->sin_addr.s_addr) >> 24) == 127) {
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            r = usrsctp_bind(so, (struct sockaddr *)&a, sizeof(*in));
        }
        // A listener given up still holds its port while it waits: a new
        // bind of the port ends the wait (as the system's close() frees the
        // port at once).
        if (r == 0 || errno != EADDRINUSE || attempt > 0)
            return r;
        if (us_reap_ex(true) == 0) {
            errno = EADDRINUSE;
            return r;
        }
    }
}

int
us_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    US_SOCK(so, fd);
    if (len < us_addr_len(addr)) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_storage a;
    memcpy(&a, addr, us_addr_len(addr));
    return usrsctp_connect(so, (struct sockaddr *)&a, us_addr_len(addr));
}

int
us_listen(int fd, int backlog)
{
    US_SOCK(so, fd);
    if (usrsctp_listen(so, backlog) < 0)
        return -1;
    pthread_mutex_lock(&us.mutex);
    if (us.socks[fd - NETSTACK_FD_BASE] == so)
        us.listening[fd - NETSTACK_FD_BASE] = backlog > 0;
    pthread_mutex_unlock(&us.mutex);
    return 0;
}

int
us_accept(int fd, struct sockaddr *addr, socklen_t *len)
{
    US_SOCK(so, fd);
    struct sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    socklen_t alen = sizeof(a);
    struct socket *c = usrsctp_accept(so, (struct sockaddr *)&a, &alen);
    if (!c)
        return -1;
    usrsctp_set_upcall(c, us_upcall, nullptr);
    const int cfd = us_alloc(c);
    if (cfd < 0) {
        usrsctp_close(c);
        return -1;
    }
    if (addr && len) {
        const socklen_t n = *len < sizeof(a) ? *len : (socklen_t)sizeof(a);
        memcpy(addr, &a, n);
        *len = alen;
    }
    return cfd;
}

int
us_get_error(int fd, int *err)
{
    US_SOCK(so, fd);
    int v = 0;
    socklen_t len = sizeof(v);
    if (usrsctp_getsockopt(so, SOL_SOCKET, SO_ERROR, &v, &len) == 0) {
        *err = v;
        return 0;
    }
    // Without the option the error event stands for a refused association.
    *err = (usrsctp_get_events(so) & SCTP_EVENT_ERROR) ? ECONNREFUSED : 0;
    return 0;
}

int
us_get_status(int fd, NetstackSctpStatus *st)
{
    US_SOCK(so, fd);
    struct sctp_status s;
    memset(&s, 0, sizeof(s));
    socklen_t len = sizeof(s);
    if (usrsctp_getsockopt(so, IPPROTO_SCTP, SCTP_STATUS, &s, &len) < 0)
        return -1;
    if (s.sstat_primary.spinfo_state & SCTP_ACTIVE)
        st->primary_state = NETSTACK_PATH_ACTIVE;
    else if (s.sstat_primary.spinfo_state & SCTP_INACTIVE)
        st->primary_state = NETSTACK_PATH_INACTIVE;
    else
        st->primary_state = NETSTACK_PATH_OTHER;
    st->in_streams = s.sstat_instrms;
    st->out_streams = s.sstat_outstrms;
    return 0;
}

int
us_getpeername(int fd, struct sockaddr *addr, socklen_t *len)
{
    US_SOCK(so, fd);
    struct sockaddr *addrs = nullptr;
    const int n = usrsctp_getpaddrs(so, 0, &addrs);
    if (n <= 0) {
        if (addrs)
            usrsctp_freepaddrs(addrs);
        errno = ENOTCONN;
        return -1;
    }
    const socklen_t alen = us_addr_len(addrs);
    memcpy(addr, addrs, *len < alen ? *len : alen);
    *len = alen;
    usrsctp_freepaddrs(addrs);
    return 0;
}

ssize_t
us_recvmsg(int fd, void *buf, size_t len, uint16_t *stream, int *flags)
{
    US_SOCK(so, fd);
    struct sctp_rcvinfo ri;
    memset(&ri, 0, sizeof(ri));
    socklen_t infolen = sizeof(ri);
    unsigned int infotype = 0;
    int msg_flags = 0;
    struct sockaddr_storage from;
    socklen_t fromlen = sizeof(from);
    const ssize_t n = usrsctp_recvv(so, buf, len, (struct sockaddr *)&from, &fromlen, &ri, &infolen,
                                    &infotype, &msg_flags);
    if (n < 0)
        return -1;
    *stream = infotype == SCTP_RECVV_RCVINFO ? ri.rcv_sid : 0;
    *flags = ((msg_flags & MSG_EOR) ? NETSTACK_MSG_EOR : 0) |
             ((msg_flags & MSG_NOTIFICATION) ? NETSTACK_MSG_NOTIFICATION : 0);
    return n;
}

ssize_t
us_sendmsg(int fd, const void *data, size_t len, uint32_t ppid, uint16_t stream)
{
    US_SOCK(so, fd);
    struct sctp_sndinfo si;
    memset(&si, 0, sizeof(si));
    si.snd_sid = stream;
    si.snd_ppid = ppid;
    return usrsctp_sendv(so, data, len, nullptr, 0, &si, sizeof(si), SCTP_SENDV_SNDINFO, 0);
}

int
us_parse_notification(const void *buf, size_t len, NetstackSctpNotification *out)
{
    memset(out, 0, sizeof(*out));
    union sctp_notification n;
    if (len < sizeof(n.sn_header)) {
        errno = EINVAL;
        return -1;
    }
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
    case SCTP_SEND_FAILED_EVENT:
        out->type = NETSTACK_SN_SEND_FAILED;
        break;
    default:
        out->type = NETSTACK_SN_OTHER;
        break;
    }
    return 0;
}

const NetstackOps usrsctp_ops = {
        "usrsctp",      us_socket,      us_close,       us_poll,       us_set_nonblock,
        us_set_initmsg, us_set_events,  us_set_nodelay, us_set_sndbuf, us_set_reuseaddr,
        us_bind,        us_connect,     us_listen,      us_accept,     us_get_error,
        us_get_status,  us_getpeername, us_recvmsg,     us_sendmsg,    us_parse_notification,
};

// A UDP port free right now on every address.
int
us_free_udp_port()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 &&
        getsockname(fd, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Whether this process has an IPv4 UDP socket bound to @p port: the stack
// opens its encapsulation sockets inside usrsctp_init() and goes on without
// them when the port is taken, receiving nothing (its IPv6 socket may still
// bind, as the IPv6 port space is apart). The sockets of the system's IPv4
// UDP table on that port are looked up among this process's descriptors.
// @return 1 held, 0 not held, -1 unknown (no /proc).
int
us_udp_port_held(int port)
{
    enum {
        MAX_INODES = 16
    };
    unsigned long inodes[MAX_INODES];
    int n = 0;
    FILE *f = fopen("/proc/net/udp", "r");
    if (!f)
        return -1;
    char line[512];
    // After the heading: "sl local_address rem_address st
    // tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...", with
    // local_address "<hex address>:<hex port>".
    bool heading = true;
    while (fgets(line, sizeof(line), f) && n < MAX_INODES) {
        if (heading) {
            heading = false;
            continue;
        }
        char local[64];
        unsigned long inode = 0;
        if (sscanf(line, " %*s %63s %*s %*s %*s %*s %*s %*s %*s %lu", local, &inode) != 2)
            continue;
        const char *colon = strrchr(local, ':');
        if (colon && strtol(colon + 1, nullptr, 16) == port)
            inodes[n++] = inode;
    }
    fclose(f);
    if (n == 0)
        return 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int held = 0;
    while (struct dirent *e = readdir(d)) {
        char target[64];
        const ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof(target) - 1);
        if (len <= 0)
            continue;
        target[len] = 0;
        unsigned long inode;
        if (sscanf(target, "socket:[%lu]", &inode) != 1)
            continue;
        for (int i = 0; i < n; i++)
            held |= inodes[i] == inode;
    }
    closedir(d);
    return held;
}

} // namespace

const NetstackOps *
sctp_usrsctp_start(int local_udp_port, int remote_udp_port)
{
    if (us.started) {
        if (us.remote_udp_port != remote_udp_port)
            return nullptr;
        us.users++;
        return &usrsctp_ops;
    }
    // A port chosen here may be taken by someone else before the stack
    // binds it: a few others are tried. A configured port taken is an
    // error, not a stack that never hears anything.
    const bool any_port = local_udp_port == 0;
    for (int attempt = 0;; attempt++) {
        if (any_port) {
            local_udp_port = us_free_udp_port();
            if (local_udp_port <= 0)
                return nullptr;
        }
        usrsctp_init((uint16_t)local_udp_port, nullptr, nullptr);
        // A dry run only checks the configuration, beside a running
        // program that may hold the port: as its binds, it does not fail.
        if (sctp_dry_run || us_udp_port_held(local_udp_port) != 0)
            break;
        usrsctp_finish();
        if (!any_port || attempt >= 4)
            return nullptr;
    }
    us.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (us.wake_fd < 0) {
        usrsctp_finish();
        return nullptr;
    }
    us.remote_udp_port = (uint16_t)remote_udp_port;
    // Real CRC32c on every packet, loopback included, so that captures
    // verify.
    usrsctp_sysctl_set_sctp_no_csum_on_loopback(0);
    us.started = 1;
    us.users = 1;
    netstack_register(&usrsctp_ops);
    return &usrsctp_ops;
}

int
sctp_usrsctp_closing(void)
{
    return us.started ? us_closing() : 0;
}

int
sctp_usrsctp_stop(void)
{
    if (!us.started)
        return 0;
    if (us.users > 1) {
        us.users--;
        return 0;
    }
    pthread_mutex_lock(&us.mutex);
    for (int i = 0; i < US_MAX_SOCKETS; i++) {
        if (us.socks[i]) {
            pthread_mutex_unlock(&us.mutex);
            return -1;
        }
    }
    pthread_mutex_unlock(&us.mutex);
    // Associations of closed sockets still ending: a while for their
    // peers, then aborted.
    for (int tries = 0; tries < 100 && us_closing(); tries++) {
        struct timespec ts = {0, 10 * 1000000};
        nanosleep(&ts, nullptr);
        us_reap();
    }
    // Listeners first: the associations left in their queues join the
    // others.
    us_reap_ex(true);
    pthread_mutex_lock(&us.mutex);
    for (int k = 0; k < us.closing_count; k++)
        us_abort(us.closing[k].so);
    pthread_mutex_unlock(&us.mutex);
    for (int tries = 0; tries < 100 && us_closing(); tries++) {
        us_reap();
        if (us_closing()) {
            struct timespec ts = {0, 10 * 1000000};
            nanosleep(&ts, nullptr);
        }
    }
    pthread_mutex_lock(&us.mutex);
    for (int k = 0; k < us.closing_count; k++)
        us_close_now(us.closing[k].so);
    us.closing_count = 0;
    pthread_mutex_unlock(&us.mutex);
    netstack_register(nullptr);
    // The stack may take a while to let go of closing associations.
    for (int tries = 0; tries < 300 && usrsctp_finish() != 0; tries++) {
        struct timespec ts = {0, 10 * 1000000};
        nanosleep(&ts, nullptr);
    }
    close(us.wake_fd);
    us.wake_fd = -1;
    us.started = 0;
    us.users = 0;
    return 0;
}
