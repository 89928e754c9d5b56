// Helpers of the GTP-U tests: addresses, an instance on the loopback, a
// plain UDP peer socket and a log written to a temporary file.
#pragma once

#include "test_util.h"

#include "common/log.h"
#include "libcutils/alloc.h"
#include "network/gtpu.h"

#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace gtpu_test
{

inline GtpuContainerInfo
no_cont()
{
    GtpuContainerInfo c = {};
    c.type = GTP_U_CONT_NONE;
    c.ppi = -1;
    return c;
}

inline struct sockaddr_storage
addr4(const char *ip, int port)
{
    struct sockaddr_storage ss = {};
    auto *a = (struct sockaddr_in *)&ss;
    a->sin_family = AF_INET;
    a->sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    return ss;
}

inline struct sockaddr_storage
loopback4(int port)
{
    return addr4("127.0.0.1", port);
}

inline struct sockaddr_storage
any4()
{
    return addr4("0.0.0.0", 0);
}

inline struct sockaddr_storage
loopback6(int port)
{
    struct sockaddr_storage ss = {};
    auto *a = (struct sockaddr_in6 *)&ss;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons((uint16_t)port);
    a->sin6_addr = in6addr_loopback;
    return ss;
}

inline int
sockaddr_len(const struct sockaddr_storage &a)
{
    return a.ss_family == AF_INET6 ? (int)sizeof(struct sockaddr_in6)
                                   : (int)sizeof(struct sockaddr_in);
}

inline GtpuConfig
config_for(const struct sockaddr_storage &a)
{
    GtpuConfig c = {};
    c.addr = a;
    c.payload_mtu = 1500;
    c.ip_udp_overhead = -1;
    c.socket_size = 262144;
    c.error_indication = 1;
    return c;
}

/// An open instance, closed at the end of the scope.
struct Instance {
    GtpuInstance *s = nullptr;
    Instance(const struct sockaddr_storage &a, bool random,
             const std::function<void(GtpuConfig &)> &edit = nullptr)
    {
        GtpuConfig c = config_for(a);
        c.random_teid = random;
        if (edit)
            edit(c);
        s = gtp_u_open(&c);
        EXPECT_NE(s, nullptr);
    }
    ~Instance()
    {
        gtp_u_close(s);
    }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    /// The address the socket is bound to.
    struct sockaddr_storage bound() const
    {
        struct sockaddr_storage ss = {};
        socklen_t len = sizeof(ss);
        getsockname(s->fd, (struct sockaddr *)&ss, &len);
        return ss;
    }
};

/// A plain UDP socket on the loopback that plays the GTP-U peer.
struct Peer {
    int fd = -1;
    struct sockaddr_storage addr = {};
    explicit Peer(int family, bool want_tos = false)
    {
        fd = socket(family, SOCK_DGRAM, 0);
        addr = family == AF_INET ? loopback4(0) : loopback6(0);
        EXPECT_EQ(bind(fd, (struct sockaddr *)&addr, (socklen_t)sockaddr_len(addr)), 0);
        socklen_t len = sizeof(addr);
        getsockname(fd, (struct sockaddr *)&addr, &len);
        const int one = 1;
        if (want_tos) {
            if (family == AF_INET)
                setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof(one));
            else
                setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof(one));
        }
    }
    ~Peer()
    {
        close(fd);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    int addr_len() const
    {
        return sockaddr_len(addr);
    }
    int port() const
    {
        return ntohs(((const struct sockaddr_in *)&addr)->sin_port);
    }
    void grow_buffer()
    {
        const int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    /// Sends @p bytes to @p to.
    void send_to(const struct sockaddr_storage &to, const std::vector<uint8_t> &bytes) const
    {
        EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, (const struct sockaddr *)&to,
                         (socklen_t)sockaddr_len(to)),
                  (ssize_t)bytes.size());
    }
    /// The next datagram (waiting at most @p wait_ms), empty when none came;
    /// its TOS or traffic class in *@p tos when asked for.
    std::vector<uint8_t> recv(int *tos = nullptr, int wait_ms = 3000) const
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return {};
        std::vector<uint8_t> buf(65536);
        struct iovec iov = {buf.data(), buf.size()};
        alignas(struct cmsghdr) uint8_t cbuf[256];
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof(cbuf);
        const ssize_t n = recvmsg(fd, &mh, 0);
        if (n < 0)
            return {};
        if (tos) {
            *tos = 0;
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS))
                    *tos = *(uint8_t *)CMSG_DATA(c);
                if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)
                    memcpy(tos, CMSG_DATA(c), sizeof(int));
            }
        }
        buf.resize((size_t)n);
        return buf;
    }
    /// Up to @p n datagrams, each waited for at most 3 s.
    std::vector<std::vector<uint8_t>> recv_n(int n, std::vector<int> *tos = nullptr) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (int i = 0; i < n; i++) {
            int t = 0;
            auto d = recv(tos ? &t : nullptr);
            if (d.empty())
                break;
            out.push_back(std::move(d));
            if (tos)
                tos->push_back(t);
        }
        return out;
    }
};

/// The "GTPU" layer at debug level into a temporary file.
struct LogCapture {
    LogCtx *ctx;
    std::string path;
    LogCapture()
    {
        static int k = 0;
        path = "/tmp/norvex_gtpu_log_" + std::to_string(getpid()) + "_" + std::to_string(k++);
        ctx = lte_log_new(0);
        lte_log_open_file(ctx, path.c_str());
        lte_log_set_level(ctx, LOG_LAYER_GTPU, LOG_LEVEL_DEBUG);
    }
    ~LogCapture()
    {
        lte_log_free(ctx);
        unlink(path.c_str());
    }
    std::string text()
    {
        lte_log_flush(ctx);
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool has(const std::string &s)
    {
        return text().find(s) != std::string::npos;
    }
};

inline GtpuTxPacket *
tx_entry(ListHead *e)
{
    return reinterpret_cast<GtpuTxPacket *>(list_entry(e, PacketBuf, link));
}

inline GtpuTxPacket *
tx_entry_last(ListHead *list)
{
    return tx_entry(list->prev);
}

inline bool
exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

inline std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// A pcap of raw IPv4 packets (link type 101), each @p gtp wrapped in
// IPv4/UDP 127.0.0.1:2152 -> 127.0.0.2:2152.
inline void
write_pcap(const std::string &path, const std::vector<std::vector<uint8_t>> &gtp)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
    fwrite(gh, 4, 6, f);
    uint32_t t = 1;
    for (const auto &g : gtp) {
        std::vector<uint8_t> ip = {0x45, 0, 0,   0, 0, 0, 0x40, 0, 64, 17,
                                   0,    0, 127, 0, 0, 1, 127,  0, 0,  2};
        const size_t total = 20 + 8 + g.size();
        ip[2] = (uint8_t)(total >> 8);
        ip[3] = (uint8_t)total;
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += (uint32_t)(ip[(size_t)i] << 8 | ip[(size_t)i + 1]);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = (uint8_t)(~sum >> 8);
        ip[11] = (uint8_t)~sum;
        const size_t ul = 8 + g.size();
        const uint8_t udp[8] = {0x08, 0x68, 0x08, 0x68, (uint8_t)(ul >> 8), (uint8_t)ul, 0, 0};
        ip.insert(ip.end(), udp, udp + 8);
        ip.insert(ip.end(), g.begin(), g.end());
        const uint32_t rh[4] = {t++, 0, (uint32_t)ip.size(), (uint32_t)ip.size()};
        fwrite(rh, 4, 4, f);
        fwrite(ip.data(), 1, ip.size(), f);
    }
    fclose(f);
}

} // namespace gtpu_test
