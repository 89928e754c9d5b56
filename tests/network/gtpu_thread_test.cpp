// GTP-U receive and transmit paths with their threads: datagrams from a peer
// socket through "GTP_RX" and the eventfd to the tunnel callbacks on this
// thread, the per-TTI budget, the in-flight threshold, datagrams holding
// several packets, truncation, the path without a thread, "GTP_TX", and the
// network context's instance.
#include "gtpu_test_util.h"

#include "common/lte_util.h"
#include "network/network.h"

#include <atomic>
#include <chrono>
#include <unistd.h>
#include <stdarg.h>

using namespace gtpu_test;

namespace
{

struct Sink {
    std::vector<std::vector<uint8_t>> payloads;
};

void
sink_recv(void *opaque, PacketBuf *p, int, int, int)
{
    static_cast<Sink *>(opaque)->payloads.emplace_back(p->data, p->data + p->len);
    tvk_free(p);
}

std::vector<uint8_t>
gpdu(uint32_t teid, int n, uint8_t fill)
{
    std::vector<uint8_t> v = {0x30,
                              0xff,
                              (uint8_t)(n >> 8),
                              (uint8_t)n,
                              (uint8_t)(teid >> 24),
                              (uint8_t)(teid >> 16),
                              (uint8_t)(teid >> 8),
                              (uint8_t)teid};
    v.insert(v.end(), (size_t)n, fill);
    return v;
}

// An instance on the loopback with its receive context on a poll set.
struct RxSetup {
    LogCapture log; // first: the instance logs into it
    Instance inst;
    PollSet *set = lte_pollset_new(nullptr);
    GtpuRx rx = {};
    int64_t in_flight = 0;
    Sink sink;
    GtpuTunnel *t = nullptr;
    Peer peer{AF_INET};

    explicit RxSetup(bool thread, bool mmsg, int budget = 1 << 30, int payload_mtu = 1500,
                     int64_t threshold = 1 << 30)
        : inst(loopback4(0), false, [&](GtpuConfig &c) {
              c.payload_mtu = payload_mtu;
              c.log = log.ctx;
          })
    {
        lte_log_set_level(log.ctx, LOG_LAYER_GTPU, LOG_LEVEL_ERROR);
        GtpuRx c = {};
        c.inst = inst.s;
        c.pollset = set;
        c.use_thread = thread;
        c.use_mmsg = mmsg;
        c.track_budget = 1;
        c.budget = budget;
        c.tailroom = 4;
        c.in_flight_threshold = threshold;
        c.in_flight = &in_flight;
        gtp_u_rx_init(&rx, &c);
        t = gtp_u_tunnel_new(inst.s, &sink, sink_recv, nullptr, 0, 1, 7);
    }
    ~RxSetup()
    {
        gtp_u_rx_end(&rx);
        gtp_u_tunnel_free(inst.s, t);
        lte_pollset_free(set);
    }
    void send(const std::vector<uint8_t> &d)
    {
        peer.send_to(inst.bound(), d);
    }
    // Polls (resetting the budget as the engine would each TTI) until
    // @p n payloads arrived.
    bool poll_until(size_t n, bool reset_budget = true)
    {
        return norvex_test::wait_until([&] {
            if (reset_budget)
                gtp_u_rx_reset_budget(&rx);
            int stop = 0;
            lte_pollset_poll_nowait(set, &stop);
            return sink.payloads.size() >= n;
        });
    }
};

TEST(GtpuRx, ThreadDeliversBatchesInOrder)
{
    for (bool mmsg : {true, false}) {
        SCOPED_TRACE(mmsg ? "recvmmsg" : "recvfrom");
        RxSetup r(true, mmsg);
        for (int i = 0; i < 300; i++)
            r.send(gpdu(7, 100, (uint8_t)i));
        ASSERT_TRUE(r.poll_until(300));
        for (int i = 0; i < 300; i++)
            EXPECT_EQ(r.sink.payloads[(size_t)i], std::vector<uint8_t>(100, (uint8_t)i));
        EXPECT_EQ(__atomic_load_n(&r.in_flight, __ATOMIC_RELAXED), 0);
        EXPECT_EQ(gtp_u_rx_bytes(&r.rx), 300 * 108);
    }
}

TEST(GtpuRx, BudgetSpreadsWorkOverTtis)
{
    // A budget of 250 bytes: each wake-up processes packets until 250 bytes
    // are reached (three 108-byte packets), then one packet per wake-up
    // until the budget is restored.
    RxSetup r(true, true, 250);
    for (int i = 0; i < 10; i++)
        r.send(gpdu(7, 100, (uint8_t)i));
    // Everything handed over by "GTP_RX" first.
    ASSERT_TRUE(norvex_test::wait_until(
            [&] { return __atomic_load_n(&r.in_flight, __ATOMIC_RELAXED) == 10 * 108; }));
    int stop0 = 0;
    lte_pollset_poll_nowait(r.set, &stop0);
    EXPECT_EQ(r.sink.payloads.size(), 3u) << "3 packets reach the 250-byte budget";
    const size_t first = r.sink.payloads.size();
    EXPECT_LE(r.rx.remaining, 0);
    int stop = 0;
    lte_pollset_poll_nowait(r.set, &stop);
    EXPECT_LE(r.sink.payloads.size(), first + 1) << "at least one, at most one, per call";
    gtp_u_rx_reset_budget(&r.rx);
    EXPECT_EQ(r.rx.remaining, 250);
    ASSERT_TRUE(r.poll_until(10));
}

TEST(GtpuRx, InFlightThresholdStopsReading)
{
    RxSetup r(true, true, 1 << 30, 1500, 1000);
    // The main thread is "behind": nothing is read while the counter is
    // above the threshold.
    __atomic_store_n(&r.in_flight, 5000, __ATOMIC_RELAXED);
    r.send(gpdu(7, 10, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // absence: nothing to wait on
    int stop = 0;
    lte_pollset_poll_nowait(r.set, &stop);
    EXPECT_TRUE(r.sink.payloads.empty());
    __atomic_store_n(&r.in_flight, 0, __ATOMIC_RELAXED);
    ASSERT_TRUE(r.poll_until(1));
}

TEST(GtpuRx, SeveralPacketsPerDatagramAndTruncation)
{
    for (bool thread : {true, false}) {
        SCOPED_TRACE(thread ? "thread" : "poll");
        RxSetup r(thread, true, 1 << 30, 200);
        EXPECT_EQ(r.inst.s->rx_size, 240);
        // Three packets in one datagram (the last one's length says more
        // than the datagram holds: it is cut to what is there and then
        // refused), and a 5-byte tail that is no packet.
        std::vector<uint8_t> d = gpdu(7, 20, 0xa1);
        auto b = gpdu(7, 30, 0xa2);
        d.insert(d.end(), b.begin(), b.end());
        auto c = gpdu(7, 10, 0xa3);
        d.insert(d.end(), c.begin(), c.end());
        r.send(d);
        auto cut = gpdu(7, 40, 0xa4);
        cut.resize(20);
        auto e = gpdu(7, 4, 0xa5);
        e.insert(e.end(), cut.begin(), cut.end());
        r.send(e);
        ASSERT_TRUE(r.poll_until(4));
        EXPECT_EQ(r.sink.payloads[0], std::vector<uint8_t>(20, 0xa1));
        EXPECT_EQ(r.sink.payloads[1], std::vector<uint8_t>(30, 0xa2));
        EXPECT_EQ(r.sink.payloads[2], std::vector<uint8_t>(10, 0xa3));
        EXPECT_EQ(r.sink.payloads[3], std::vector<uint8_t>(4, 0xa5));
        EXPECT_EQ(r.inst.s->large_rx, 1);
        EXPECT_EQ(r.inst.s->rx_size, 65536) << "the loopback's MTU";
        // Still one packet per datagram afterwards.
        r.send(gpdu(7, 1000, 0xa6));
        ASSERT_TRUE(r.poll_until(5));
        EXPECT_EQ(r.sink.payloads[4].size(), 1000u);
        EXPECT_EQ(__atomic_load_n(&r.in_flight, __ATOMIC_RELAXED), 0);
        // The receive counter: the whole packets the tunnel took, not the
        // cut one.
        int64_t taken = 0;
        for (int n : {20, 30, 10, 4, 1000})
            taken += (int64_t)gpdu(7, n, 0).size();
        EXPECT_EQ(gtp_u_rx_bytes(&r.rx), taken);
    }
    // Truncation: the first over-long datagram switches silently, later
    // ones are logged.
    RxSetup r(true, true, 1 << 30, 200);
    r.inst.s->if_mtu = 100; // large buffers no larger than now
    r.send(gpdu(7, 500, 1));
    r.send(gpdu(7, 10, 2));
    ASSERT_TRUE(r.poll_until(1));
    EXPECT_EQ(r.inst.s->large_rx, 1);
    r.send(gpdu(7, 500, 3));
    r.send(gpdu(7, 10, 4));
    ASSERT_TRUE(r.poll_until(2));
    EXPECT_EQ(r.sink.payloads.size(), 2u);
    EXPECT_TRUE(r.log.has("Error: received truncated payload of size 508 in buffer of size 240"))
            << r.log.text();
}

TEST(GtpuTx, ThreadSendsPostedListsAndStopFreesTheRest)
{
    Instance s(loopback4(0), false);
    Peer peer(AF_INET);
    for (int batched : {1, 0}) {
        GtpuTx c = {};
        c.inst = s.s;
        c.use_thread = 1;
        c.batched = (uint8_t)batched;
        GtpuTx tx;
        gtp_u_tx_init(&tx, &c);
        for (int i = 0; i < 5; i++) {
            const uint8_t b[3] = {(uint8_t)i, 1, 2};
            gtp_u_tx_queue(&tx, gtp_u_tx_packet_new(b, 3, (const struct sockaddr *)&peer.addr,
                                                    peer.addr_len(), 9));
        }
        GtpuTxPacket *em = gtp_u_tx_packet_new(nullptr, 0, (const struct sockaddr *)&peer.addr,
                                               peer.addr_len(), 9);
        em->end_marker = 1;
        gtp_u_tx_queue(&tx, em);
        const int64_t bytes0 = gtp_u_tx_bytes(s.s);
        gtp_u_tx_flush(&tx);
        const auto got = peer.recv_n(6);
        ASSERT_EQ(got.size(), 6u);
        // The send thread counts the payload bytes (the end marker has none)
        // once its send call has returned.
        const auto t0 = std::chrono::steady_clock::now();
        while (gtp_u_tx_bytes(s.s) - bytes0 < 15 &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
            usleep(1000);
        EXPECT_EQ(gtp_u_tx_bytes(s.s) - bytes0, 15);
        EXPECT_EQ(got[0][8], 0);
        EXPECT_EQ(got[4][8], 4);
        EXPECT_EQ(got[5][1], 254);
        // Queued and never posted: freed unsent at stop (ASan checks the
        // frees).
        for (int i = 0; i < 3; i++)
            gtp_u_tx_queue(&tx, gtp_u_tx_packet_new(nullptr, 0, (const struct sockaddr *)&peer.addr,
                                                    peer.addr_len(), 9));
        gtp_u_tx_end(&tx, 0);
        EXPECT_TRUE(peer.recv(nullptr, 100).empty());
    }
}

void
append_text(void *o, const char *fmt, ...)
{
    char b[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof(b), fmt, ap);
    va_end(ap);
    *static_cast<std::string *>(o) += b;
}

// The network context opens its instance; an Echo Request to it is answered
// through the network's poll.
TEST(GtpuNetwork, NetworkInstanceAnswersEcho)
{
    TimerWheel wheel;
    lte_timer_wheel_init(&wheel, 1024, tvk_get_time_ms());
    EnbNetworkConfig cfg = {};
    cfg.gtp_addr = loopback4(0);
    cfg.sctp_send_size = ENB_SCTP_SEND_SIZE_DEFAULT;
    cfg.sctp_max_attempts = ENB_SCTP_MAX_ATTEMPTS_DEFAULT;
    cfg.sctp_cn_out_streams = ENB_SCTP_CN_OUT_STREAMS_DEFAULT;
    cfg.gtp_use_send_recv_mmsg = 1;
    EnbNetworkHost host = {};
    host.wheel = &wheel;
    EnbNetwork net;
    enb_network_init(&net, &cfg, &host);
    ASSERT_NE(net.gtp, nullptr);
    EXPECT_EQ(net.gtp_rx.budget, 25000);
    EXPECT_EQ(net.gtp_tx.batched, 1);
    struct sockaddr_storage bound = {};
    socklen_t len = sizeof(bound);
    getsockname(net.gtp->fd, (struct sockaddr *)&bound, &len);
    Peer peer(AF_INET);
    peer.send_to(bound, {0x32, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0x12, 0x34, 0, 0});
    std::vector<uint8_t> got;
    ASSERT_TRUE(norvex_test::wait_until([&] {
        int stop = 0;
        enb_network_tti(&net);
        enb_network_poll(&net, &stop);
        got = peer.recv(nullptr, 0);
        return !got.empty();
    }));
    EXPECT_EQ(got,
              (std::vector<uint8_t>{0x32, 0x02, 0x00, 0x06, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 14, 0}));
    // A queued packet leaves through "GTP_TX" at the flush.
    gtp_u_tx_queue(&net.gtp_tx, gtp_u_tx_packet_new(nullptr, 0, (const struct sockaddr *)&peer.addr,
                                                    peer.addr_len(), 5));
    enb_network_flush(&net);
    EXPECT_EQ(peer.recv().size(), 8u);
    // The memory statistics' lines.
    std::string text;
    enb_network_gtp_print(&net, append_text, &text);
    EXPECT_EQ(text, "GTP RX burst size  :     25000\n"
                    "In flight threshold:     100000000\n"
                    "In flight DL:            0\n"
                    "With send_recv_mmsg:     yes\n"
                    "With GSO:                no\n"
                    "With TX packet bundling: no\n"
                    "With RX packet bundling: no\n"
                    "GTP-U interface MTU:     65536\n");
    enb_network_end(&net);
    enb_network_config_free(&cfg);
    lte_timer_wheel_end(&wheel);
}

} // namespace
