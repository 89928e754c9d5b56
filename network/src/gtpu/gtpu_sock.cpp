// The GTP-U UDP endpoint: opening and closing, the receive path ("GTP_RX",
// the batch hand-over to the main thread and its per-TTI budget) and the
// transmit path ("GTP_TX").
#include "gtpu_priv.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libcutils/stack.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace
{

void
set_buffer(int fd, int opt, int size, const char *set_name, const char *get_name,
           const char *warning, int *reduced)
{
    if (setsockopt(fd, SOL_SOCKET, opt, &size, sizeof(size)) < 0) {
        lte_stderr_perror("%s", set_name);
        return;
    }
    int got = 0;
    socklen_t len = sizeof(got);
    if (getsockopt(fd, SOL_SOCKET, opt, &got, &len) < 0) {
        lte_stderr_perror("%s", get_name);
        return;
    }
    // The kernel reports twice the size it was given (its bookkeeping).
    got /= 2;
    if (got < size) {
        fprintf(stderr, warning, got, size);
        *reduced = 1;
    }
}

bool
same_addr(const struct sockaddr *a, const struct sockaddr_storage *b)
{
    if (a->sa_family != b->ss_family)
        return false;
    if (a->sa_family == AF_INET) {
        const uint32_t x = ((const struct sockaddr_in *)a)->sin_addr.s_addr;
        const uint32_t y = ((const struct sockaddr_in *)b)->sin_addr.s_addr;
        if ((ntohl(y) >> 24) == 127)
            return (ntohl(x) >> 24) == 127;
        return x == y;
    }
    if (a->sa_family == AF_INET6)
        return !memcmp(&((const struct sockaddr_in6 *)a)->sin6_addr,
                       &((const struct sockaddr_in6 *)b)->sin6_addr, 16);
    return false;
}

// The MTU of the interface that holds @p addr, or -1.
int
interface_mtu(const struct sockaddr_storage *addr)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) < 0)
        return -1;
    int mtu = -1;
    for (struct ifaddrs *i = list; i && mtu < 0; i = i->ifa_next) {
        if (!i->ifa_addr || !same_addr(i->ifa_addr, addr))
            continue;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            break;
        struct ifreq req;
        memset(&req, 0, sizeof(req));
        snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", i->ifa_name);
        if (ioctl(fd, SIOCGIFMTU, &req) == 0)
            mtu = req.ifr_mtu;
        close(fd);
        break;
    }
    freeifaddrs(list);
    return mtu;
}

bool
is_multicast(const struct sockaddr_storage *a)
{
    if (a->ss_family == AF_INET)
        return (ntohl(((const struct sockaddr_in *)a)->sin_addr.s_addr) >> 28) == 0xE;
    if (a->ss_family == AF_INET6)
        return ((const struct sockaddr_in6 *)a)->sin6_addr.s6_addr[0] == 0xFF;
    return false;
}

socklen_t
addr_len(const struct sockaddr_storage *a)
{
    return a->ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

} // namespace

GtpuInstance *
gtp_u_open(const GtpuConfig *cfg)
{
    const int family = cfg->addr.ss_family;
    if (family != AF_INET && family != AF_INET6) {
        fprintf(stderr, "gtp: unsupported address family %d\n", family);
        return nullptr;
    }
    GtpuInstance *s = tvk_new<GtpuInstance>();
    s->fd = -1;
    s->log = cfg->log;
    s->netstack = cfg->netstack;
    s->random_teid = cfg->random_teid;
    s->addr = cfg->addr;
    s->dry_run = cfg->dry_run;
    s->err_ind = cfg->error_indication;
    s->err_ind_cb = cfg->err_ind_cb;
    s->err_ind_opaque = cfg->err_ind_opaque;

    // 1.
    s->fd = socket(family, SOCK_DGRAM, 0);
    if (s->fd < 0) {
        lte_stderr_perror("gtp: socket");
        goto fail;
    }
    // 2.
    {
        int reduced = 0;
        set_buffer(s->fd, SO_RCVBUF, cfg->socket_size, "setsockopt SO_RCVBUF",
                   "getsockopt SO_RCVBUF",
                   "Warning: GTP-U receive buffer set to %d instead of %d\n", &reduced);
        set_buffer(s->fd, SO_SNDBUF, cfg->socket_size, "setsockopt SO_SNDBUF",
                   "getsockopt SO_SNDBUF", "Warning: GTP-U send buffer set to %d instead of %d\n",
                   &reduced);
        if (reduced)
            fprintf(stderr, "Hint: run the system set-up script (as root) to allow larger "
                            "socket buffers (net.core.rmem_max, net.core.wmem_max)\n");
    }
    // 3.
    if (is_multicast(&cfg->addr)) {
        int r;
        if (family == AF_INET) {
            struct ip_mreqn mr;
            memset(&mr, 0, sizeof(mr));
            mr.imr_multiaddr = ((const struct sockaddr_in *)&cfg->addr)->sin_addr;
            mr.imr_address.s_addr = htonl(INADDR_ANY);
            mr.imr_ifindex = 0;
            r = setsockopt(s->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr));
            if (r < 0)
                lte_stderr_perror("IP_ADD_MEMBERSHIP");
        } else {
            struct ipv6_mreq mr;
            memset(&mr, 0, sizeof(mr));
            mr.ipv6mr_multiaddr = ((const struct sockaddr_in6 *)&cfg->addr)->sin6_addr;
            mr.ipv6mr_interface = 0;
            r = setsockopt(s->fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof(mr));
            if (r < 0)
                lte_stderr_perror("IPV6_ADD_MEMBERSHIP");
        }
        if (r < 0)
            goto fail;
        const int one = 1;
        setsockopt(s->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    }
    // 4.
    if (bind(s->fd, (const struct sockaddr *)&cfg->addr, addr_len(&cfg->addr)) < 0) {
        if (!(cfg->dry_run && (errno == EADDRINUSE || errno == EACCES))) {
            lte_stderr_perror("gtp: bind");
            goto fail;
        }
    }
    {
        const int fl = fcntl(s->fd, F_GETFL);
        if (fl < 0 || fcntl(s->fd, F_SETFL, fl | O_NONBLOCK) < 0) {
            lte_stderr_perror("gtp: fcntl");
            goto fail;
        }
    }
    // 5.
    s->teid_map = lte_hash_map_new(8);
    if (!s->teid_map)
        goto fail;
    s->ip_udp_overhead =
            cfg->ip_udp_overhead >= 0 ? cfg->ip_udp_overhead : (family == AF_INET ? 28 : 48);
    s->bundling = cfg->use_bundling;
    s->large_rx = cfg->use_bundling;
    if (cfg->use_gso && !cfg->use_bundling) {
        int seg = 0;
        socklen_t len = sizeof(seg);
        s->gso = getsockopt(s->fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
    }
    // 6.
    if (s->netstack) {
        s->if_mtu = 2048;
    } else {
        s->if_mtu = interface_mtu(&cfg->addr);
        if (s->if_mtu <= 0) {
            fprintf(stderr, "Warning: failed to retrieve GTP-U interface MTU\n");
            s->if_mtu = 1500;
        }
    }
    // 7.
    if (s->bundling) {
        s->rx_size = s->if_mtu;
        s->tx_buf_size = s->if_mtu - s->ip_udp_overhead;
    } else {
        s->rx_size = cfg->payload_mtu + GTP_U_HDR_LEN;
        s->tx_buf_size = cfg->payload_mtu + GTP_U_HDR_LEN;
    }
    if (s->tx_buf_size < GTP_U_HDR_LEN)
        s->tx_buf_size = GTP_U_HDR_LEN;
    s->tx_buf = static_cast<uint8_t *>(tvk_malloc((size_t)s->tx_buf_size));
    if (cfg->spare_packet)
        s->spare = &gtp_u_rx_packet_new(0, s->rx_size, 0)->pb;
    return s;
fail:
    gtp_u_close(s);
    return nullptr;
}

void
gtp_u_close(GtpuInstance *s)
{
    if (!s)
        return;
    if (s->teid_map)
        lte_hash_map_free(s->teid_map);
    if (s->fd >= 0)
        close(s->fd);
    tvk_free(s->tx_buf);
    tvk_free(s->spare);
    tvk_free(s);
}

/* ---- Receive path ---- */

int64_t
gtp_u_rx_bytes(const GtpuRx *rx)
{
    return __atomic_load_n(&rx->delivered, __ATOMIC_RELAXED);
}

void
gtp_u_rx_reset_budget(GtpuRx *rx)
{
    __atomic_store_n(&rx->remaining, rx->budget, __ATOMIC_RELAXED);
}

namespace
{

void
process_now(GtpuRx *rx, PacketBuf *p)
{
    const int len = p->len;
    if (gtp_u_recv_packet(rx->inst, p))
        __atomic_fetch_add(&rx->delivered, (int64_t)len, __ATOMIC_RELAXED);
    else
        tvk_free(p);
}

} // namespace

int
gtp_u_rx_split(GtpuRx *rx, PacketBuf *p, ListHead *out)
{
    const int len = p->len;
    if (len < 8) {
        tvk_free(p);
        return 0;
    }
    const int n = (p->data[2] << 8 | p->data[3]) + 8;
    if (n >= len) {
        if (out)
            list_add_tail(&p->link, out);
        else
            process_now(rx, p);
        return 1;
    }
    // Several packets: each piece is copied as far as its own length goes,
    // never beyond the bytes the datagram holds (the lengths come from the
    // sender).
    GtpuRxPacket *src = gtp_u_rx_packet(p);
    int count = 0;
    int off = 0;
    while (len - off >= 8) {
        const int want = (p->data[off + 2] << 8 | p->data[off + 3]) + 8;
        const int take = want < len - off ? want : len - off;
        GtpuRxPacket *q = gtp_u_rx_packet_new(rx->headroom, take, rx->tailroom);
        memcpy(q->pb.data, p->data + off, (size_t)take);
        q->pb.len = take;
        q->rx_time = src->rx_time;
        q->addr_len = src->addr_len;
        memcpy(q->addr, src->addr, sizeof(q->addr));
        if (out)
            list_add_tail(&q->pb.link, out);
        else
            process_now(rx, &q->pb);
        off += take;
        count++;
    }
    tvk_free(p);
    return count;
}

namespace
{

// Large receive buffers from now on: the interface MTU, never smaller than
// the current receive size.
void
switch_large(GtpuInstance *s)
{
    if (s->if_mtu > s->rx_size)
        s->rx_size = s->if_mtu;
    s->large_rx = 1;
}

// Receive slots of "GTP_RX".
struct RxSlots {
    int n;
    int size;
    GtpuRxPacket **pkts;
    struct mmsghdr *msgs;
    struct iovec *iovs;
    struct sockaddr_in6 *names;
};

void
slot_fill(GtpuRx *rx, RxSlots *sl, int i)
{
    GtpuRxPacket *p = gtp_u_rx_packet_new(rx->headroom, sl->size, rx->tailroom);
    sl->pkts[i] = p;
    sl->iovs[i].iov_base = p->pb.data;
    sl->iovs[i].iov_len = (size_t)sl->size;
    struct msghdr *h = &sl->msgs[i].msg_hdr;
    memset(h, 0, sizeof(*h));
    h->msg_name = &sl->names[i];
    h->msg_namelen = sizeof(sl->names[i]);
    h->msg_iov = &sl->iovs[i];
    h->msg_iovlen = 1;
}

void
slots_init(GtpuRx *rx, RxSlots *sl)
{
    sl->n = rx->use_mmsg ? GTP_U_MMSG_MAX : 1;
    sl->size = __atomic_load_n(&rx->inst->rx_size, __ATOMIC_RELAXED);
    sl->pkts = tvk_new_array<GtpuRxPacket *>((size_t)sl->n);
    sl->msgs = tvk_new_array<struct mmsghdr>((size_t)sl->n);
    sl->iovs = tvk_new_array<struct iovec>((size_t)sl->n);
    sl->names = tvk_new_array<struct sockaddr_in6>((size_t)sl->n);
    for (int i = 0; i < sl->n; i++)
        slot_fill(rx, sl, i);
}

void
slots_resize(GtpuRx *rx, RxSlots *sl)
{
    sl->size = rx->inst->rx_size;
    for (int i = 0; i < sl->n; i++) {
        tvk_free(sl->pkts[i]);
        slot_fill(rx, sl, i);
    }
}

void
slots_free(RxSlots *sl)
{
    for (int i = 0; i < sl->n; i++)
        tvk_free(sl->pkts[i]);
    tvk_free(sl->pkts);
    tvk_free(sl->msgs);
    tvk_free(sl->iovs);
    tvk_free(sl->names);
}

// One datagram of @p len bytes in slot @p i: split onto @p batch, or
// dropped when truncated. @return the bytes queued; *@p grow set when the
// instance must switch to large buffers.
int64_t
take_datagram(GtpuRx *rx, RxSlots *sl, int i, int len, int *grow, ListHead *batch)
{
    GtpuInstance *s = rx->inst;
    if (len > sl->size) {
        if (s->large_rx)
            gtp_u_log(s, LOG_LEVEL_ERROR,
                      "Error: received truncated payload of size %d in buffer of size %d\n", len,
                      sl->size);
        else
            *grow = 1;
        return 0;
    }
    GtpuRxPacket *p = sl->pkts[i];
    p->pb.len = len;
    p->rx_time = rx->timestamps ? (uint64_t)tvk_get_time_us() : 0;
    const socklen_t nl = sl->msgs[i].msg_hdr.msg_namelen;
    p->addr_len = nl <= GTP_U_ADDR_MAX ? (int32_t)nl : GTP_U_ADDR_MAX;
    memcpy(p->addr, &sl->names[i], (size_t)p->addr_len);
    ListHead *tail = batch->prev;
    const int count = gtp_u_rx_split(rx, &p->pb, batch);
    if (count > 1 && !s->large_rx)
        *grow = 1;
    int64_t bytes = 0;
    for (ListHead *e = tail->next; e != batch; e = e->next)
        bytes += list_entry(e, PacketBuf, link)->len;
    slot_fill(rx, sl, i);
    return bytes;
}

void
signal_main(GtpuRx *rx, const char *what)
{
    const uint64_t one = 1;
    if (write(rx->efd, &one, sizeof(one)) != (ssize_t)sizeof(one))
        lte_stderr_perror("%s", what);
}

} // namespace

void *
gtp_u_rx_thread(void *opaque)
{
    GtpuRx *rx = static_cast<GtpuRx *>(opaque);
    GtpuInstance *s = rx->inst;
    dsu_thread_set_name("GTP_RX");
    RxSlots sl;
    slots_init(rx, &sl);
    while (!__atomic_load_n(&rx->stop, __ATOMIC_ACQUIRE)) {
        // a. The main thread is behind: read nothing.
        auto behind = [rx] {
            return rx->in_flight &&
                   __atomic_load_n(rx->in_flight, __ATOMIC_RELAXED) > rx->in_flight_threshold;
        };
        if (behind()) {
            usleep(1000);
            continue;
        }
        // b. The main thread may have fallen behind while we waited.
        struct pollfd pfd = {s->fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0 || rx->budget == 0 || behind())
            continue;
        // c.
        ListHead batch;
        init_list_head(&batch);
        int64_t read_bytes = 0;
        int64_t queued = 0;
        for (;;) {
            int grow = 0;
            int got;
            if (rx->use_mmsg) {
                for (int i = 0; i < sl.n; i++)
                    sl.msgs[i].msg_hdr.msg_namelen = sizeof(sl.names[i]);
                got = recvmmsg(s->fd, sl.msgs, (unsigned)sl.n, MSG_TRUNC | MSG_DONTWAIT, nullptr);
                for (int i = 0; i < got; i++) {
                    const int len = (int)sl.msgs[i].msg_len;
                    read_bytes += len;
                    queued += take_datagram(rx, &sl, i, len, &grow, &batch);
                }
            } else {
                sl.msgs[0].msg_hdr.msg_namelen = sizeof(sl.names[0]);
                socklen_t nl = sizeof(sl.names[0]);
                const ssize_t r =
                        recvfrom(s->fd, sl.pkts[0]->pb.data, (size_t)sl.size,
                                 MSG_TRUNC | MSG_DONTWAIT, (struct sockaddr *)&sl.names[0], &nl);
                got = r >= 0 ? 1 : -1;
                if (r >= 0) {
                    sl.msgs[0].msg_hdr.msg_namelen = nl;
                    read_bytes += r;
                    queued += take_datagram(rx, &sl, 0, (int)r, &grow, &batch);
                }
            }
            // d.
            if (grow) {
                switch_large(s);
                slots_resize(rx, &sl);
            }
            if (got <= 0 || (rx->use_mmsg && got < sl.n) || read_bytes >= rx->budget)
                break;
        }
        // e.
        if (!list_empty(&batch)) {
            if (rx->in_flight)
                __atomic_fetch_add(rx->in_flight, queued, __ATOMIC_RELAXED);
            dsu_msg_list_post_list(rx->list, &batch);
            signal_main(rx, "gtp_u_rx_thread: eventfd write");
        }
        dsu_stack_update(nullptr, nullptr, &rx->stop);
    }
    slots_free(&sl);
    return nullptr;
}

void
gtp_u_rx_events(void *opaque, PollEntry *entry, int)
{
    GtpuRx *rx = static_cast<GtpuRx *>(opaque);
    // 1.
    uint64_t v;
    if (read(rx->efd, &v, sizeof(v)) < 0 && errno != EAGAIN)
        lte_stderr_perror("gtp_u_rx_events: eventfd read");
    // 2.
    if (dsu_msg_list_try_get(rx->list, &rx->pending) < 0) {
        signal_main(rx, "gtp_u_rx_events: eventfd write");
        return;
    }
    // 3.
    int64_t processed = 0;
    int64_t delivered = 0;
    const int32_t remaining = __atomic_load_n(&rx->remaining, __ATOMIC_RELAXED);
    while (!list_empty(&rx->pending)) {
        PacketBuf *p = list_first_entry(&rx->pending, PacketBuf, link);
        list_del(&p->link);
        const int len = p->len;
        processed += len;
        if (gtp_u_recv_packet(rx->inst, p))
            delivered += len;
        else
            tvk_free(p);
        if ((rx->track_budget && processed >= remaining) || (entry->stop && *entry->stop))
            break;
    }
    // 4.
    if (rx->in_flight)
        __atomic_fetch_sub(rx->in_flight, processed, __ATOMIC_RELAXED);
    __atomic_fetch_add(&rx->delivered, delivered, __ATOMIC_RELAXED);
    if (rx->track_budget)
        __atomic_fetch_sub(&rx->remaining, (int32_t)processed, __ATOMIC_RELAXED);
    // 5.
    if (!list_empty(&rx->pending))
        signal_main(rx, "gtp_u_rx_events: eventfd write");
}

void
gtp_u_rx_poll_cb(void *opaque, PollEntry *, int)
{
    GtpuRx *rx = static_cast<GtpuRx *>(opaque);
    GtpuInstance *s = rx->inst;
    for (;;) {
        const int size = s->rx_size;
        GtpuRxPacket *p = gtp_u_rx_packet_new(rx->headroom, size, rx->tailroom);
        struct sockaddr_in6 from;
        socklen_t nl = sizeof(from);
        const ssize_t r = recvfrom(s->fd, p->pb.data, (size_t)size, MSG_TRUNC | MSG_DONTWAIT,
                                   (struct sockaddr *)&from, &nl);
        if (r < 0) {
            tvk_free(p);
            return;
        }
        if (r > size) {
            if (s->large_rx)
                gtp_u_log(s, LOG_LEVEL_ERROR,
                          "Error: received truncated payload of size %d in buffer of size %d\n",
                          (int)r, size);
            else
                switch_large(s);
            tvk_free(p);
            continue;
        }
        p->pb.len = (int)r;
        p->rx_time = rx->timestamps ? (uint64_t)tvk_get_time_us() : 0;
        p->addr_len = nl <= GTP_U_ADDR_MAX ? (int32_t)nl : GTP_U_ADDR_MAX;
        memcpy(p->addr, &from, (size_t)p->addr_len);
        if (gtp_u_rx_split(rx, &p->pb, nullptr) > 1 && !s->large_rx)
            switch_large(s);
    }
}

void
gtp_u_rx_init(GtpuRx *rx, const GtpuRx *cfg)
{
    memset(rx, 0, sizeof(*rx));
    rx->inst = cfg->inst;
    rx->pollset = cfg->pollset;
    rx->use_thread = cfg->use_thread;
    rx->timestamps = cfg->timestamps;
    rx->use_mmsg = cfg->use_mmsg;
    rx->track_budget = cfg->track_budget;
    rx->budget = cfg->budget;
    rx->headroom = cfg->headroom;
    rx->tailroom = cfg->tailroom;
    rx->in_flight_threshold = cfg->in_flight_threshold;
    rx->in_flight = cfg->in_flight;
    rx->efd = -1;
    init_list_head(&rx->pending);
    rx->remaining = rx->budget;
    if (!rx->use_thread) {
        rx->entry = lte_pollfd_add(rx->pollset, rx->inst->fd, POLLIN, gtp_u_rx_poll_cb, rx);
        return;
    }
    rx->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (rx->efd < 0) {
        fprintf(stderr, "Could not create GTP RX thread file descriptor\n");
        exit(1);
    }
    rx->entry = lte_pollfd_add(rx->pollset, rx->efd, POLLIN, gtp_u_rx_events, rx);
    rx->list = dsu_msg_list_new();
    DsuThreadAttr attr = {};
    snprintf(attr.name, sizeof(attr.name), "GTP_RX");
    attr.flags = DSU_THREAD_SET_SYSNAME;
    if (!rx->list || dsu_thread_create(&rx->thread, gtp_u_rx_thread, rx, &attr) < 0) {
        fprintf(stderr, "Could not start the GTP-U receive thread\n");
        exit(1);
    }
}

namespace
{

void
drain_rx(void *opaque, ListHead *m)
{
    GtpuRx *rx = static_cast<GtpuRx *>(opaque);
    PacketBuf *p = list_entry(m, PacketBuf, link);
    if (rx->in_flight)
        __atomic_fetch_sub(rx->in_flight, (int64_t)p->len, __ATOMIC_RELAXED);
    tvk_free(p);
}

} // namespace

void
gtp_u_rx_end(GtpuRx *rx)
{
    __atomic_store_n(&rx->stop, 1, __ATOMIC_SEQ_CST);
    if (rx->thread) {
        dsu_thread_join(rx->thread, nullptr);
        rx->thread = nullptr;
    }
    if (rx->list) {
        dsu_msg_list_drain_destroy(rx->list, drain_rx, rx);
        rx->list = nullptr;
    }
    while (!list_empty(&rx->pending)) {
        ListHead *e = rx->pending.next;
        list_del(e);
        drain_rx(rx, e);
    }
    if (rx->entry) {
        lte_pollfd_delete(rx->entry);
        rx->entry = nullptr;
    }
    if (rx->efd >= 0) {
        close(rx->efd);
        rx->efd = -1;
    }
}

/* ---- Transmit path ---- */

void
gtp_u_tx_send_list(GtpuTx *tx, ListHead *list)
{
    if (tx->batched) {
        gtp_u_send_sdu_list_internal(tx, tx->inst, list);
        return;
    }
    while (!list_empty(list)) {
        GtpuTxPacket *p = reinterpret_cast<GtpuTxPacket *>(list_first_entry(list, PacketBuf, link));
        list_del(&p->pb.link);
        const struct sockaddr *peer = (const struct sockaddr *)p->addr;
        if (p->end_marker)
            gtp_u_send_end_marker(tx, tx->inst, peer, p->addr_len, p->teid, p->tos, &p->cont);
        else
            gtp_u_send_sdu(tx, tx->inst, p->pb.data, p->pb.len, peer, p->addr_len, p->teid,
                           p->pdcp_sn, p->long_pdcp, p->tos, p->payload_kind, &p->cont);
        tvk_free(p);
    }
}

void *
gtp_u_tx_thread(void *opaque)
{
    GtpuTx *tx = static_cast<GtpuTx *>(opaque);
    dsu_thread_set_name("GTP_TX");
    ListHead batch;
    init_list_head(&batch);
    while (dsu_msg_list_get(tx->list, &batch, 1) == 0) {
        gtp_u_tx_send_list(tx, &batch);
        dsu_stack_update(nullptr, nullptr, nullptr);
    }
    return nullptr;
}

void
gtp_u_tx_init(GtpuTx *tx, const GtpuTx *cfg)
{
    memset(tx, 0, sizeof(*tx));
    tx->inst = cfg->inst;
    tx->use_thread = cfg->use_thread;
    tx->batched = cfg->batched;
    init_list_head(&tx->queued);
    tx->tx_buf = static_cast<uint8_t *>(tvk_malloc((size_t)tx->inst->tx_buf_size));
    if (!tx->use_thread)
        return;
    tx->list = dsu_msg_list_new();
    DsuThreadAttr attr = {};
    snprintf(attr.name, sizeof(attr.name), "GTP_TX");
    attr.flags = DSU_THREAD_SET_SYSNAME;
    if (!tx->list || dsu_thread_create(&tx->thread, gtp_u_tx_thread, tx, &attr) < 0) {
        fprintf(stderr, "Could not start the GTP-U transmit thread\n");
        exit(1);
    }
}

void
gtp_u_tx_queue(GtpuTx *tx, GtpuTxPacket *p)
{
    list_add_tail(&p->pb.link, &tx->queued);
}

void
gtp_u_tx_flush(GtpuTx *tx)
{
    if (list_empty(&tx->queued))
        return;
    if (tx->list)
        dsu_msg_list_try_post_list(tx->list, &tx->queued);
    else if (!tx->use_thread)
        gtp_u_tx_send_list(tx, &tx->queued);
}

namespace
{

void
drain_tx(void *opaque, ListHead *m)
{
    list_add_tail(m, static_cast<ListHead *>(opaque));
}

} // namespace

void
gtp_u_tx_end(GtpuTx *tx, int send_rest)
{
    __atomic_store_n(&tx->stop, 1, __ATOMIC_SEQ_CST);
    ListHead rest;
    init_list_head(&rest);
    if (tx->list) {
        dsu_msg_list_close(tx->list);
        if (tx->thread)
            dsu_thread_join(tx->thread, nullptr);
        tx->thread = nullptr;
        dsu_msg_list_drain_destroy(tx->list, drain_tx, &rest);
        tx->list = nullptr;
    }
    list_splice_tail_init(&tx->queued, &rest);
    if (send_rest && tx->inst)
        gtp_u_tx_send_list(tx, &rest);
    gtp_u_packet_list_free(&rest);
    tvk_free(tx->tx_buf);
    tx->tx_buf = nullptr;
}
