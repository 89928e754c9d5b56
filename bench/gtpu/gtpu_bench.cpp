// GTP-U user plane: "gtpu/parse" and "gtpu/dispatch" per packet (ns);
// "gtpu/rx/<bytes>/<mmsg>" datagrams per second from a peer socket through
// "GTP_RX" and the eventfd to the tunnel callback, with the main thread's
// CPU time per packet (polls that delivered something) and its share of a
// 1 ms TTI at 0.5 Mpps
// ("main_tti_share_0.5Mpps", 1 = the whole TTI); "gtpu/send/<path>/<bytes>"
// packets per second of list sending through sendmmsg, segmentation offload
// or bundling.
#include "common/pollset.h"
#include "libcutils/alloc.h"
#include "network/gtpu.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

// The program's own heap (per-thread pools): packets allocated by "GTP_RX"
// and freed by the main thread cost what they cost in the program.
const int runtime_ready = [] {
    char prog[] = "bench_gtpu", opt[] = "-m", val[] = "tvk";
    char *argv[] = {prog, opt, val, nullptr};
    return tvk_alloc_option_parse(prog, 3, argv, "m:", 'm');
}();

struct sockaddr_storage
loopback(int port)
{
    struct sockaddr_storage ss = {};
    auto *a = (struct sockaddr_in *)&ss;
    a->sin_family = AF_INET;
    a->sin_port = htons((uint16_t)port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ss;
}

GtpuInstance *
open_instance(bool gso, bool bundling)
{
    GtpuConfig c = {};
    c.addr = loopback(0);
    c.random_teid = 1;
    c.payload_mtu = 1500;
    c.ip_udp_overhead = -1;
    c.socket_size = 4 << 20;
    c.use_gso = gso;
    c.use_bundling = bundling;
    c.error_indication = 1;
    return gtp_u_open(&c);
}

int64_t
thread_cpu_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

std::vector<uint8_t>
dl_packet(uint32_t teid, int payload)
{
    static const uint8_t head[16] = {0x34, 0xff, 0, 0,    0,    0,    0,    0,
                                     0,    0,    0, 0x85, 0x01, 0x00, 0x09, 0x00};
    std::vector<uint8_t> v(16 + (size_t)payload, 0x45);
    memcpy(v.data(), head, 16);
    const int n = payload + 8;
    v[2] = (uint8_t)(n >> 8);
    v[3] = (uint8_t)n;
    v[4] = (uint8_t)(teid >> 24);
    v[5] = (uint8_t)(teid >> 16);
    v[6] = (uint8_t)(teid >> 8);
    v[7] = (uint8_t)teid;
    return v;
}

void
bm_parse(benchmark::State &state)
{
    const auto pkt = dl_packet(0x1234, 1400);
    for (auto _ : state) {
        GtpuHeaderInfo hi;
        const uint8_t *pl;
        benchmark::DoNotOptimize(gtp_u_parse_header(&hi, &pl, pkt.data(), (int)pkt.size()));
        benchmark::DoNotOptimize(hi);
    }
    state.SetItemsProcessed(state.iterations());
}

int64_t delivered;

void
count_free(void *, PacketBuf *p, int, int, int)
{
    delivered++;
    tvk_free(p);
}

void
bm_dispatch(benchmark::State &state)
{
    GtpuInstance *s = open_instance(false, false);
    std::vector<GtpuTunnel *> ts;
    for (int i = 0; i < 1000; i++)
        ts.push_back(gtp_u_tunnel_new(s, nullptr, count_free, nullptr, 0, 0, 0));
    std::vector<std::vector<uint8_t>> pkts;
    for (int i = 0; i < 64; i++)
        pkts.push_back(dl_packet(ts[(size_t)(i * 13 % 1000)]->teid, 64));
    size_t k = 0;
    for (auto _ : state) {
        const auto &b = pkts[k++ & 63];
        GtpuRxPacket *p = gtp_u_rx_packet_new(0, (int)b.size(), 4);
        memcpy(p->pb.data, b.data(), b.size());
        p->pb.len = (int)b.size();
        if (!gtp_u_recv_packet(s, &p->pb))
            tvk_free(p);
    }
    state.SetItemsProcessed(state.iterations());
    for (GtpuTunnel *t : ts)
        gtp_u_tunnel_free(s, t);
    gtp_u_close(s);
}

// Bursts of 1000 datagrams from a peer socket (sendmmsg) through "GTP_RX"
// to the callback.
void
bm_rx(benchmark::State &state)
{
    const int size = (int)state.range(0);
    const bool mmsg = state.range(1) != 0;
    GtpuInstance *s = open_instance(false, false);
    PollSet *set = lte_pollset_new(nullptr);
    int64_t in_flight = 0;
    GtpuRx c = {};
    c.inst = s;
    c.pollset = set;
    c.use_thread = 1;
    c.use_mmsg = mmsg;
    c.budget = 1 << 30;
    c.in_flight_threshold = 100000000;
    c.in_flight = &in_flight;
    c.tailroom = 4;
    GtpuRx rx;
    gtp_u_rx_init(&rx, &c);
    GtpuTunnel *t = gtp_u_tunnel_new(s, nullptr, count_free, nullptr, 0, 1, 7);
    struct sockaddr_storage to = {};
    socklen_t tl = sizeof(to);
    getsockname(s->fd, (struct sockaddr *)&to, &tl);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int sndbuf = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    const auto pkt = dl_packet(7, size - 16);
    enum {
        BURST = 1000,
        CHUNK = 100
    };
    struct mmsghdr msgs[CHUNK];
    struct iovec iov = {const_cast<uint8_t *>(pkt.data()), pkt.size()};
    for (auto &m : msgs) {
        memset(&m, 0, sizeof(m));
        m.msg_hdr.msg_name = &to;
        m.msg_hdr.msg_namelen = sizeof(struct sockaddr_in);
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }
    int64_t main_ns = 0, received = 0, sent = 0;
    for (auto _ : state) {
        delivered = 0;
        int64_t got_before = 0;
        for (int i = 0; i < BURST; i += CHUNK) {
            sent += sendmmsg(fd, msgs, CHUNK, 0);
            // Keep the socket from overflowing: work off as we go.
            const int64_t d0 = delivered, t0 = thread_cpu_ns();
            int stop = 0;
            lte_pollset_poll_nowait(set, &stop);
            if (delivered != d0) // the main thread's work, not its empty polls
                main_ns += thread_cpu_ns() - t0;
        }
        // Until the whole burst (less what the kernel dropped) arrived.
        for (int idle = 0; idle < 2000; idle++) {
            const int64_t d0 = delivered, t0 = thread_cpu_ns();
            int stop = 0;
            lte_pollset_poll_nowait(set, &stop);
            if (delivered != d0)
                main_ns += thread_cpu_ns() - t0;
            if (delivered >= BURST)
                break;
            if (delivered == got_before)
                usleep(50);
            else
                idle = 0;
            got_before = delivered;
        }
        received += delivered;
    }
    state.SetItemsProcessed(received);
    state.counters["lost"] = (double)(sent - received);
    const double per_pkt = received ? (double)main_ns / (double)received : 0;
    state.counters["main_ns_per_pkt"] = per_pkt;
    state.counters["main_tti_share_0.5Mpps"] = per_pkt * 500 / 1e6;
    close(fd);
    gtp_u_tunnel_free(s, t);
    gtp_u_rx_end(&rx);
    lte_pollset_free(set);
    gtp_u_close(s);
}

// Lists of 128 packets to a peer socket (the kernel drops what the peer
// does not read).
void
bm_send(benchmark::State &state, int path)
{
    const int size = (int)state.range(0);
    GtpuInstance *s = open_instance(path == 1, path == 2);
    if (path == 1 && !s->gso) {
        state.SkipWithError("no UDP segmentation offload");
        gtp_u_close(s);
        return;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_storage pa = loopback(0);
    bind(fd, (struct sockaddr *)&pa, sizeof(struct sockaddr_in));
    socklen_t pl = sizeof(pa);
    getsockname(fd, (struct sockaddr *)&pa, &pl);
    std::vector<uint8_t> payload((size_t)size, 0x45);
    int64_t packets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ListHead list;
        init_list_head(&list);
        for (int i = 0; i < 128; i++) {
            GtpuTxPacket *p = gtp_u_tx_packet_new(payload.data(), size, (struct sockaddr *)&pa,
                                                  sizeof(struct sockaddr_in), 0x99);
            list_add_tail(&p->pb.link, &list);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(gtp_u_send_sdu_list(s, &list));
        packets += 128;
    }
    state.SetItemsProcessed(packets);
    close(fd);
    gtp_u_close(s);
}

} // namespace

BENCHMARK(bm_parse)->Name("gtpu/parse");
BENCHMARK(bm_dispatch)->Name("gtpu/dispatch");
BENCHMARK(bm_rx)
        ->Name("gtpu/rx")
        ->ArgsProduct({{64, 512, 1400}, {1, 0}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
BENCHMARK_CAPTURE(bm_send, mmsg, 0)->Name("gtpu/send/sendmmsg")->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(bm_send, gso, 1)->Name("gtpu/send/gso")->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(bm_send, bundling, 2)->Name("gtpu/send/bundling")->Arg(64)->Arg(1400);
