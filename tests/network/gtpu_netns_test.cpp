// GTP-U where the loopback cannot show it (no multicast, MTU 65536): in a
// network namespace of its own (unshare of a user and a network namespace),
// with a veth pair of MTU 1500. Skipped with the reason where the system
// does not allow such a namespace (not a missing tool: skipped also under
// NORVEX_TEST_STRICT).
#include "gtpu_test_util.h"

#include <algorithm>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

using namespace gtpu_test;

namespace
{

// Runs @p check in a forked child inside a new user and network namespace
// with veth0 (10.9.0.1/24, fd09::1/64) and veth1 (10.9.0.2/24, fd09::2/64),
// MTU 1500, up. @return "" on success, "skip: ..." when the namespace cannot
// be made, else the failure text.
std::string
in_netns(const std::function<std::string()> &check)
{
    int fds[2];
    if (pipe(fds) < 0)
        return "skip: pipe";
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return "skip: fork";
    if (pid == 0) {
        close(fds[0]);
        auto finish = [&](const std::string &msg) {
            if (write(fds[1], msg.data(), msg.size()) < 0) {
            }
            _exit(0);
        };
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) < 0)
            finish(std::string("skip: unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + strerror(errno));
        auto put = [](const char *path, const std::string &text) {
            FILE *f = fopen(path, "w");
            if (!f)
                return false;
            const bool ok = fputs(text.c_str(), f) >= 0;
            return fclose(f) == 0 && ok;
        };
        put("/proc/self/setgroups", "deny");
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            finish("skip: cannot map the user in the namespace");
        const char *setup =
                "ip link set lo up && ip link add veth0 mtu 1500 type veth peer name veth1 mtu 1500"
                " && ip addr add 10.9.0.1/24 dev veth0 && ip addr add 10.9.0.2/24 dev veth1"
                " && ip -6 addr add fd09::1/64 dev veth0 nodad"
                " && ip -6 addr add fd09::2/64 dev veth1 nodad"
                " && ip link set veth0 up && ip link set veth1 up"
                " && ip route add 224.0.0.0/4 dev veth0 > /dev/null 2>&1";
        if (system(setup) != 0)
            finish("skip: cannot create a veth pair in the namespace (ip link add ... type veth)");
        finish(check());
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
        return "the namespace child died (signal " + std::to_string(WTERMSIG(status)) + ")";
    return out;
}

#define NETNS_RESULT(r)                     \
    do {                                    \
        const std::string res_ = (r);       \
        if (res_.rfind("skip: ", 0) == 0)   \
            GTEST_SKIP() << res_.substr(6); \
        EXPECT_EQ(res_, "");                \
    } while (0)

struct Got {
    std::vector<std::vector<uint8_t>> payloads;
};

void
got_recv(void *opaque, PacketBuf *p, int, int, int)
{
    static_cast<Got *>(opaque)->payloads.emplace_back(p->data, p->data + p->len);
    tvk_free(p);
}

// Joins @p group on an instance, sends a G-PDU to it from a socket whose
// multicast interface is veth0, and receives it through the poll path.
std::string
multicast_check(const struct sockaddr_storage &group)
{
    GtpuConfig c = config_for(group);
    GtpuInstance *s = gtp_u_open(&c);
    if (!s)
        return "no instance on the multicast group";
    std::string err;
    int reuse = 0;
    socklen_t rl = sizeof(reuse);
    getsockopt(s->fd, SOL_SOCKET, SO_REUSEPORT, &reuse, &rl);
    if (reuse != 1)
        err += "SO_REUSEPORT not set; ";
    PollSet *set = lte_pollset_new(nullptr);
    GtpuRx rcfg = {};
    rcfg.inst = s;
    rcfg.pollset = set;
    rcfg.budget = 1 << 30;
    GtpuRx rx;
    gtp_u_rx_init(&rx, &rcfg);
    Got got;
    GtpuTunnel *t = gtp_u_tunnel_new(s, &got, got_recv, nullptr, 0, 1, 0x77);
    const int fam = group.ss_family;
    const int fd = socket(fam, SOCK_DGRAM, 0);
    if (fam == AF_INET) {
        struct in_addr ifa;
        inet_pton(AF_INET, "10.9.0.1", &ifa);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa));
    } else {
        const int idx = (int)if_nametoindex("veth0");
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof(idx));
    }
    struct sockaddr_storage to = group;
    socklen_t bl = sizeof(to);
    getsockname(s->fd, (struct sockaddr *)&to, &bl);
    const uint8_t pkt[11] = {0x30, 0xff, 0x00, 0x03, 0, 0, 0, 0x77, 1, 2, 3};
    if (sendto(fd, pkt, sizeof(pkt), 0, (struct sockaddr *)&to, (socklen_t)sockaddr_len(to)) < 0)
        err += std::string("sendto: ") + strerror(errno) + "; ";
    norvex_test::wait_until(
            [&] {
                int stop = 0;
                lte_pollset_poll_nowait(set, &stop);
                return !got.payloads.empty();
            },
            3000);
    if (got.payloads.size() != 1 || got.payloads[0] != std::vector<uint8_t>{1, 2, 3})
        err += "the group's G-PDU did not arrive; ";
    close(fd);
    gtp_u_tunnel_free(s, t);
    gtp_u_rx_end(&rx);
    lte_pollset_free(set);
    gtp_u_close(s);
    return err;
}

TEST(GtpuNetns, MulticastJoinIPv4AndIPv6)
{
    NETNS_RESULT(in_netns([] { return multicast_check(addr4("239.1.2.3", 0)); }));
    NETNS_RESULT(in_netns([] {
        struct sockaddr_storage g = loopback6(0);
        inet_pton(AF_INET6, "ff15::1234", &((struct sockaddr_in6 *)&g)->sin6_addr);
        return multicast_check(g);
    }));
}

TEST(GtpuNetns, InterfaceMtuBoundsSegmentationOffload)
{
    NETNS_RESULT(in_netns([] {
        GtpuConfig c = config_for(addr4("10.9.0.1", 0));
        c.use_gso = 1;
        GtpuInstance *s = gtp_u_open(&c);
        if (!s)
            return std::string("no instance on veth0");
        std::string err;
        if (s->if_mtu != 1500)
            err += "interface MTU " + std::to_string(s->if_mtu) + " instead of 1500; ";
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_storage pa = addr4("10.9.0.2", 0);
        bind(fd, (struct sockaddr *)&pa, sizeof(struct sockaddr_in));
        socklen_t pl = sizeof(pa);
        getsockname(fd, (struct sockaddr *)&pa, &pl);
        // 30 datagrams of 1444 bytes + 28 (GSO), then 10 of 1508 + 28 > 1500
        // (GSO stops for the rest of the list).
        ListHead list;
        init_list_head(&list);
        for (int k = 0; k < 40; k++) {
            const int size = k < 30 ? 1436 : 1500;
            std::vector<uint8_t> b((size_t)size, (uint8_t)k);
            GtpuTxPacket *p = gtp_u_tx_packet_new(b.data(), size, (struct sockaddr *)&pa,
                                                  sizeof(struct sockaddr_in), 1);
            list_add_tail(&p->pb.link, &list);
        }
        const bool gso = s->gso;
        gtp_u_send_sdu_list(s, &list);
        std::vector<uint8_t> buf(65536);
        for (int k = 0; k < 40; k++) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0) {
                err += "datagram " + std::to_string(k) + " missing; ";
                break;
            }
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            const ssize_t want = k < 30 ? 1444 : 1508;
            if (n != want || buf[8] != (uint8_t)k) {
                err += "datagram " + std::to_string(k) + " wrong; ";
                break;
            }
        }
        if (gso && !s->gso)
            err += "GSO switched off; ";
        close(fd);
        gtp_u_close(s);
        return err;
    }));
}

// A device without checksum offload refuses segmentation offload with EIO:
// GSO goes off for good and the batch leaves one datagram at a time. The
// datagrams go out of veth0 to a neighbour entry pointing at veth1, where a
// packet socket counts them.
TEST(GtpuNetns, EioSwitchesSegmentationOffloadOff)
{
    NETNS_RESULT(in_netns([] {
        const int ctl = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq req = {};
        snprintf(req.ifr_name, sizeof(req.ifr_name), "veth0");
        struct ethtool_value ev = {ETHTOOL_STXCSUM, 0};
        req.ifr_data = (char *)&ev;
        if (ioctl(ctl, SIOCETHTOOL, &req) < 0)
            return std::string("skip: cannot turn off the checksum offload of veth0: ") +
                   strerror(errno);
        struct ifreq mac = {};
        snprintf(mac.ifr_name, sizeof(mac.ifr_name), "veth1");
        ioctl(ctl, SIOCGIFHWADDR, &mac);
        close(ctl);
        char cmd[200];
        const uint8_t *m = (const uint8_t *)mac.ifr_hwaddr.sa_data;
        snprintf(cmd, sizeof(cmd),
                 "ip neigh add 10.9.0.3 lladdr %02x:%02x:%02x:%02x:%02x:%02x dev veth0 nud "
                 "permanent",
                 m[0], m[1], m[2], m[3], m[4], m[5]);
        if (system(cmd) != 0)
            return std::string("skip: cannot add a neighbour entry");
        const int ps = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        if (ps < 0)
            return std::string("skip: no packet socket in the namespace");
        struct sockaddr_ll ll = {};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_IP);
        ll.sll_ifindex = (int)if_nametoindex("veth1");
        bind(ps, (struct sockaddr *)&ll, sizeof(ll));

        GtpuConfig c = config_for(addr4("10.9.0.1", 0));
        c.use_gso = 1;
        GtpuInstance *s = gtp_u_open(&c);
        if (!s)
            return std::string("no instance on veth0");
        if (!s->gso) {
            gtp_u_close(s);
            close(ps);
            return std::string("skip: UDP segmentation offload not available");
        }
        const auto to = addr4("10.9.0.3", 2152);
        std::string err;
        for (int round = 0; round < 2; round++) {
            ListHead list;
            init_list_head(&list);
            for (int k = 0; k < 10; k++) {
                std::vector<uint8_t> b(100, (uint8_t)k);
                GtpuTxPacket *p = gtp_u_tx_packet_new(b.data(), 100, (const struct sockaddr *)&to,
                                                      sizeof(struct sockaddr_in), 1);
                list_add_tail(&p->pb.link, &list);
            }
            gtp_u_send_sdu_list(s, &list);
            if (round == 0 && s->gso) {
                // Newer kernels segment in software where the device has no
                // checksum offload: there is no EIO to be had.
                gtp_u_close(s);
                close(ps);
                return std::string("skip: this kernel segments without checksum offload, "
                                   "no EIO to switch GSO off");
            }
            int seen = 0;
            uint8_t buf[2048];
            for (;;) {
                struct pollfd p = {ps, POLLIN, 0};
                if (poll(&p, 1, 1000) <= 0)
                    break;
                const ssize_t n = recv(ps, buf, sizeof(buf), 0);
                // IPv4 (20) + UDP (8) + GTP-U (8) + 100.
                if (n == 136 && buf[9] == 17 && buf[36] == (uint8_t)seen)
                    seen++;
                if (seen == 10)
                    break;
            }
            if (seen != 10)
                err += "round " + std::to_string(round) + ": " + std::to_string(seen) +
                       " of 10 datagrams seen on veth1; ";
        }
        close(ps);
        gtp_u_close(s);
        return err;
    }));
}

// A socket whose send buffer stays full (a queue on veth0 that drains at
// 8 kbit/s holds every datagram's memory): single sends and list sends give
// datagrams up after a bounded wait instead of repeating without end.
TEST(GtpuNetns, FullSocketGivesUpAfterBoundedRetries)
{
    NETNS_RESULT(in_netns([] {
        if (system("tc qdisc add dev veth0 root tbf rate 8kbit burst 1600 limit 50000000"
                   " > /dev/null 2>&1") != 0)
            return std::string("skip: cannot add a rate-limiting queue (tc qdisc ... tbf)");
        const int ctl = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq mac = {};
        snprintf(mac.ifr_name, sizeof(mac.ifr_name), "veth1");
        ioctl(ctl, SIOCGIFHWADDR, &mac);
        close(ctl);
        char cmd[200];
        const uint8_t *m = (const uint8_t *)mac.ifr_hwaddr.sa_data;
        snprintf(cmd, sizeof(cmd),
                 "ip neigh add 10.9.0.3 lladdr %02x:%02x:%02x:%02x:%02x:%02x dev veth0 nud "
                 "permanent",
                 m[0], m[1], m[2], m[3], m[4], m[5]);
        if (system(cmd) != 0)
            return std::string("skip: cannot add a neighbour entry");
        GtpuConfig c = config_for(addr4("10.9.0.1", 0));
        c.socket_size = 65536;
        GtpuInstance *s = gtp_u_open(&c);
        if (!s)
            return std::string("no instance on veth0");
        const auto to = addr4("10.9.0.3", 2152);
        std::vector<uint8_t> payload(1400, 0x45);
        std::string err;
        int64_t longest = 0;
        for (int i = 0; i < 200; i++) {
            const int64_t t0 = tvk_get_time_ms();
            gtp_u_send_sdu_direct(s, payload.data(), 1400, (const struct sockaddr *)&to,
                                  sizeof(struct sockaddr_in), 1, -1, 0, -1, 0, nullptr);
            longest = std::max(longest, tvk_get_time_ms() - t0);
        }
        const int64_t single = s->send_given_up;
        if (single == 0)
            err += "the send buffer never filled; ";
        // A send waits GTP_U_SEND_RETRIES times 100 us at most; the bound
        // only has to tell that from a wait without end, on a loaded machine.
        if (longest > 2000)
            err += "one send took " + std::to_string(longest) + " ms; ";
        ListHead list;
        init_list_head(&list);
        for (int i = 0; i < 50; i++)
            list_add_tail(&gtp_u_tx_packet_new(payload.data(), 1400, (const struct sockaddr *)&to,
                                               sizeof(struct sockaddr_in), 1)
                                   ->pb.link,
                          &list);
        const int64_t t0 = tvk_get_time_ms();
        const int64_t sent = gtp_u_send_sdu_list(s, &list);
        if (tvk_get_time_ms() - t0 > 10000)
            err += "the list took " + std::to_string(tvk_get_time_ms() - t0) + " ms; ";
        if (s->send_given_up <= single || sent >= 50 * 1400)
            err += "no datagram of the list given up; ";
        gtp_u_close(s);
        return err;
    }));
}

} // namespace
