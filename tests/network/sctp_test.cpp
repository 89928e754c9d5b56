// SCTP endpoints and servers on the user-space stack over loopback.
#include "sctp_env.h"

#include "api/com.h"
#include "common/json_parse.h"
#include "common/lte_util.h"
#include "common/task_sched.h"
#include "libcutils/alloc.h"
#include "libcutils/netstack.h"

#include <atomic>
#include <errno.h>
#include <thread>

using namespace sctp_test;

namespace
{

struct ComFixture {
    LteTaskScheduler sched{};
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    ComServer *com = nullptr;
    ComFixture()
    {
        com_set_dry_run(1);
        ctx = json_parse_ctx_new(0);
        cfg = json_parse_string(ctx, "{}");
        lte_task_sched_init(&sched, now_ms());
        if (cfg)
            com = com_init("ENB", cfg, nullptr, &sched);
    }
    ~ComFixture()
    {
        if (com) {
            lte_task_sched_stop(&sched);
            com_free(com);
        }
        lte_task_sched_end(&sched);
        if (cfg)
            json_free(cfg);
        if (ctx)
            json_parse_ctx_free(ctx);
        com_set_dry_run(0);
    }
};

class Sctp : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!stack())
            GTEST_SKIP() << "the user-space SCTP stack could not start";
    }
};

int next_port = 40000;

std::string
line_of(const SctpEndpoint *ep, const char *state = nullptr)
{
    char buf[256];
    sctp_format_state(buf, sizeof(buf), ep, state, 0);
    return buf;
}

TEST_F(Sctp, ClientConnectsExchangesAndReconnectsAfterThePeerLeaves)
{
    Loop loop;
    ComFixture com;
    ASSERT_NE(com.com, nullptr);
    const int port = next_port++;
    ServerSide srv;
    const auto laddr = loopback(port);
    SctpServer *server =
            sctp_server_listen(loop.set, &laddr, 8, Owner::log_cb, ServerSide::accept, &srv);
    ASSERT_NE(server, nullptr);

    Owner cli;
    SctpEndpoint ep = {};
    const auto local = loopback(0);
    sctp_client_init(&ep, loop.set, 1 << 20, 2, &laddr, &local, &loop.wheel, 300, "S1", com.com,
                     Owner::log_cb, Owner::event_cb, &cli);
    ep.out_streams = 8;
    EXPECT_EQ(ep.state, SCTP_STATE_OFF);
    EXPECT_STREQ(sctp_state_name(&ep), "off");
    EXPECT_EQ(line_of(&ep), "  - server=127.0.0.1:" + std::to_string(port) + " state=off");

    ASSERT_EQ(sctp_connect(&ep, nullptr), 0);
    EXPECT_EQ(ep.state, SCTP_STATE_CONNECTING);
    EXPECT_EQ(ep.link.state, 1);
    EXPECT_TRUE(cli.logged("4 Connecting to 127.0.0.1:" + std::to_string(port) + "\n"));

    // Connected, then the association's COMM_UP with the streams asked for.
    ASSERT_TRUE(loop.run_until([&] { return !cli.notifs.empty(); }));
    EXPECT_EQ(ep.state, SCTP_STATE_CONNECTED);
    EXPECT_EQ(ep.link.state, 2);
    ASSERT_EQ(cli.count(SCTP_EVENT_CONNECTED), 1);
    EXPECT_EQ(cli.events.front(), SCTP_EVENT_CONNECTED);
    EXPECT_EQ(cli.notifs[0].type, NETSTACK_SN_ASSOC_CHANGE);
    EXPECT_EQ(cli.notifs[0].state, NETSTACK_SAC_COMM_UP);
    EXPECT_EQ(cli.notifs[0].out_streams, 8);
    EXPECT_TRUE(cli.logged("3 Connected to 127.0.0.1:" + std::to_string(port) + "\n"));
    ASSERT_TRUE(loop.run_until([&] { return srv.eps.size() == 1; }));
    SctpEndpoint *acc = srv.eps[0];
    EXPECT_EQ(acc->state, SCTP_STATE_CONNECTED);
    EXPECT_EQ(line_of(acc).rfind("  - client=127.0.0.1:", 0), 0u);
    EXPECT_EQ(line_of(&ep, "setup_done"),
              "  - server=127.0.0.1:" + std::to_string(port) + " state=setup_done");

    // A message above 8192 bytes arrives once and whole; the buffer stays grown.
    std::string big(20000, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + i % 26);
    ASSERT_EQ(sctp_sendmsg_retry(sctp_get_fd(&ep), htonl(18), 3, big.data(), (int)big.size(), 2),
              (int)big.size());
    ASSERT_EQ(sctp_sendmsg_retry(sctp_get_fd(&ep), htonl(18), 1, "next", 4, 2), 4);
    ASSERT_TRUE(loop.run_until([&] { return srv.owner.messages.size() == 2; }));
    EXPECT_EQ(srv.owner.messages[0], big);
    EXPECT_EQ(srv.owner.streams[0], 3);
    EXPECT_EQ(srv.owner.messages[1], "next");
    EXPECT_EQ(srv.owner.streams[1], 1);
    EXPECT_EQ(acc->recv_buf_size, 32768);

    // The peer leaves: closed with the error flag, then the timer connects
    // again. The timer waits meanwhile: once the association is gone its
    // status read fails, and it closes and connects again at once.
    sctp_set_retry_delay(&ep, 600000, 1);
    sctp_end(acc, 0);
    EXPECT_EQ(srv.owner.count(SCTP_EVENT_ENDED), 1);
    ASSERT_TRUE(loop.run_until([&] { return cli.count(SCTP_EVENT_CLOSED) == 1; }));
    EXPECT_EQ(cli.closed_flags[0], 1);
    EXPECT_TRUE(cli.logged("4 Connection closed by remote host 127.0.0.1:"));
    EXPECT_EQ(ep.state, SCTP_STATE_DISCONNECTED);
    EXPECT_EQ(ep.link.state, 0);
    EXPECT_EQ(ep.link.error, 1);
    // Re-armed with a 300 ms delay: the timer fires within the second.
    sctp_set_retry_delay(&ep, 300, 1);
    EXPECT_EQ(line_of(&ep),
              "  - server=127.0.0.1:" + std::to_string(port) + " state=disconnected (retry in 0s)");
    ASSERT_TRUE(loop.run_until([&] { return cli.count(SCTP_EVENT_CONNECTED) == 2; }));
    EXPECT_EQ(ep.state, SCTP_STATE_CONNECTED);
    EXPECT_EQ(ep.link.error, 0);

    // Switched off: the timer stops, nothing comes back until asked.
    sctp_switch_off_cmd(&ep);
    EXPECT_EQ(ep.state, SCTP_STATE_OFF);
    EXPECT_FALSE(lte_timer_is_active(&ep.retry_timer));
    EXPECT_EQ(cli.closed_flags.back(), 0);
    EXPECT_EQ(line_of(&ep), "  - server=127.0.0.1:" + std::to_string(port) + " state=off");
    lte_timer_wheel_run(&loop.wheel, now_ms() + 60000);
    EXPECT_EQ(ep.state, SCTP_STATE_OFF);

    sctp_end(&ep, 0);
    EXPECT_EQ(ep.mode, SCTP_MODE_ENDED);
    sctp_server_free(server);
}

TEST_F(Sctp, RefusedConnectRetriesOnTheTimer)
{
    Loop loop;
    Owner cli;
    SctpEndpoint ep = {};
    const auto remote = loopback(next_port++);
    const auto local = loopback(0);
    sctp_client_init(&ep, loop.set, 0, 2, &remote, &local, &loop.wheel, 200, nullptr, nullptr,
                     Owner::log_cb, Owner::event_cb, &cli);
    // The refusal comes from connect() itself or later from the poll,
    // depending on the stack: either way the endpoint ends disconnected with
    // its timer armed, and the timer tries again.
    auto failures = [&] {
        int n = 0;
        for (const auto &l : cli.logs)
            n += l.rfind("1 Connection failure to 127.0.0.1:", 0) == 0 ||
                 l.rfind("1 Connect error: ", 0) == 0;
        return n;
    };
    sctp_connect(&ep, nullptr);
    ASSERT_TRUE(loop.run_until([&] { return failures() >= 1; }));
    EXPECT_EQ(ep.state, SCTP_STATE_DISCONNECTED);
    EXPECT_TRUE(lte_timer_is_active(&ep.retry_timer));
    EXPECT_EQ(ep.pf_client, nullptr);
    ASSERT_TRUE(loop.run_until([&] { return failures() >= 2; }));
    EXPECT_EQ(cli.count(SCTP_EVENT_CONNECTED), 0);
    sctp_end(&ep, 0);
}

TEST_F(Sctp, ConnectWithoutAddressFailsAndOnlyClientsConnect)
{
    Loop loop;
    Owner o;
    SctpEndpoint ep = {};
    sctp_client_init(&ep, loop.set, 0, 2, nullptr, nullptr, &loop.wheel, 1000, nullptr, nullptr,
                     Owner::log_cb, Owner::event_cb, &o);
    EXPECT_EQ(sctp_connect(&ep, nullptr), -1);
    EXPECT_FALSE(lte_timer_is_active(&ep.retry_timer));
    SctpEndpoint acc = {};
    sctp_server_client_init(&acc, 0, 2, Owner::log_cb, Owner::event_cb, &o);
    const auto remote = loopback(1);
    EXPECT_EQ(sctp_connect(&acc, &remote), -1);
    sctp_end(&ep, 0);
}

TEST_F(Sctp, DryRunMakesNoConnect)
{
    Loop loop;
    Owner cli;
    SctpEndpoint ep = {};
    const auto remote = loopback(next_port++);
    const auto local = loopback(0);
    sctp_client_init(&ep, loop.set, 0, 2, &remote, &local, &loop.wheel, 100, nullptr, nullptr,
                     Owner::log_cb, Owner::event_cb, &cli);
    sctp_set_dry_run(1);
    ASSERT_EQ(sctp_connect(&ep, nullptr), 0);
    sctp_set_dry_run(0);
    EXPECT_EQ(ep.state, SCTP_STATE_CONNECTING);
    EXPECT_STREQ(sctp_state_name(&ep), "connecting");
    // No association is set up: nothing is refused, nothing connects.
    loop.run_until([] { return false; }, 300);
    EXPECT_EQ(ep.state, SCTP_STATE_CONNECTING);
    EXPECT_TRUE(cli.events.empty());
    sctp_end(&ep, 0);
}

// Connects a client to a fresh server; the server side is reachable as srv.
struct Pair {
    Loop &loop;
    ServerSide srv;
    Owner cli;
    SctpEndpoint ep = {};
    SctpServer *server = nullptr;
    explicit Pair(Loop &l, int send_buf = 0) : loop(l)
    {
        const auto laddr = loopback(next_port++);
        const auto local = loopback(0);
        server = sctp_server_listen(loop.set, &laddr, 4, Owner::log_cb, ServerSide::accept, &srv);
        sctp_client_init(&ep, loop.set, send_buf, 2, &laddr, &local, &loop.wheel, 0, nullptr,
                         nullptr, Owner::log_cb, Owner::event_cb, &cli);
        ep.out_streams = 4;
    }
    bool up()
    {
        return server && sctp_connect(&ep, nullptr) == 0 &&
               loop.run_until([&] { return ep.state == SCTP_STATE_CONNECTED && !srv.eps.empty(); });
    }
    ~Pair()
    {
        sctp_end(&ep, 0);
        sctp_server_free(server);
    }
};

TEST_F(Sctp, MessageAboveTheCeilingClosesTheAssociation)
{
    Loop loop;
    Pair p(loop, 4 << 20);
    ASSERT_TRUE(p.up());
    std::string huge(SCTP_RECV_BUF_MAX + 4096, 'z');
    ASSERT_EQ(
            sctp_sendmsg_retry(sctp_get_fd(&p.ep), htonl(27), 0, huge.data(), (int)huge.size(), 0),
            (int)huge.size());
    ASSERT_TRUE(loop.run_until([&] { return p.srv.owner.count(SCTP_EVENT_ENDED) == 1; }));
    EXPECT_TRUE(p.srv.owner.messages.empty());
    EXPECT_TRUE(p.srv.owner.logged("1 SCTP message larger than 1048576 bytes, closing connection"));
    EXPECT_EQ(p.srv.owner.closed_flags[0], 1);
    EXPECT_EQ(p.srv.eps[0]->recv_buf_size, SCTP_RECV_BUF_MAX);
}

TEST_F(Sctp, RejectedNotificationEndsTheAcceptedAssociation)
{
    Loop loop;
    Pair p(loop);
    p.srv.owner.notif_result = -1;
    ASSERT_TRUE(p.up());
    ASSERT_TRUE(loop.run_until([&] { return p.srv.owner.count(SCTP_EVENT_ENDED) == 1; }));
    ASSERT_FALSE(p.srv.owner.notifs.empty());
    EXPECT_EQ(p.srv.owner.notifs[0].state, NETSTACK_SAC_COMM_UP);
    // Closing (3) comes before ending (2).
    const auto &ev = p.srv.owner.events;
    EXPECT_EQ(ev[ev.size() - 2], SCTP_EVENT_CLOSED);
    EXPECT_EQ(ev.back(), SCTP_EVENT_ENDED);
    ASSERT_TRUE(loop.run_until([&] { return p.ep.state == SCTP_STATE_DISCONNECTED; }));
}

TEST_F(Sctp, RefusedAcceptLeavesTheServerListening)
{
    Loop loop;
    Pair p(loop);
    p.srv.refuse = true;
    ASSERT_EQ(sctp_connect(&p.ep, nullptr), 0);
    ASSERT_TRUE(loop.run_until([&] { return p.cli.count(SCTP_EVENT_CLOSED) >= 1; }));
    EXPECT_TRUE(p.srv.owner.logged("4 New connection from 127.0.0.1:"));
    EXPECT_TRUE(p.srv.eps.empty());
    p.srv.refuse = false;
    ASSERT_TRUE(p.up());
    EXPECT_EQ(p.srv.eps.size(), 1u);
}

// A descriptor that fails every read: the association is closed after a few
// polls instead of being polled for ever.
TEST_F(Sctp, RepeatedReceiveErrorClosesTheAssociation)
{
    Loop loop;
    Pair p(loop);
    ASSERT_TRUE(p.up());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    const int real = p.ep.pf_client->fd;
    p.ep.pf_client->fd = fds[0]; // not a socket: every read fails with ENOTSOCK
    loop.set->dirty = 1;
    ASSERT_TRUE(loop.run_until([&] { return p.cli.count(SCTP_EVENT_CLOSED) == 1; }));
    int errors = 0;
    for (const auto &l : p.cli.logs)
        errors += l.rfind("1 SCTP error: Socket operation on non-socket\n", 0) == 0;
    EXPECT_EQ(errors, SCTP_RECV_ERROR_MAX);
    EXPECT_TRUE(p.cli.logged("1 SCTP error repeated 4 times, closing connection to"));
    EXPECT_EQ(p.ep.state, SCTP_STATE_DISCONNECTED);
    sctp_close_fd(real);
    close(fds[1]);
}

int64_t
now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Waits (bounded) until no closed socket of the stack waits for its
// association's end: what earlier tests closed has settled.
bool
closing_settled(Loop &loop)
{
    return loop.run_until([] { return sctp_usrsctp_closing() == 0; }, 10000);
}

// A socket closed while its association lives is kept by the stack until
// the association has ended: the peer sees a shutdown, or an abort when a
// message waited unread.
TEST_F(Sctp, ClosedSocketIsKeptUntilItsAssociationEnds)
{
    Loop loop;
    ASSERT_TRUE(closing_settled(loop));
    {
        Pair p(loop);
        ASSERT_TRUE(p.up());
        sctp_end(p.srv.eps[0], 0);
        // On the closing list, unless the stack's thread completed the
        // shutdown exchange within the close: the peer's orderly close
        // below is what shows the association outlived its socket.
        EXPECT_LE(sctp_usrsctp_closing(), 1);
        ASSERT_TRUE(loop.run_until([&] { return p.cli.count(SCTP_EVENT_CLOSED) == 1; }));
        EXPECT_TRUE(p.cli.logged("4 Connection closed by remote host 127.0.0.1:"));
        EXPECT_EQ(p.cli.closed_flags[0], 1);
        ASSERT_TRUE(closing_settled(loop));
    }
    {
        Pair p(loop);
        ASSERT_TRUE(p.up());
        // A message waits unread on the client when it closes (the client
        // has read its association's notification first).
        ASSERT_TRUE(loop.run_until([&] { return !p.cli.notifs.empty(); }));
        const int fd = sctp_get_fd(&p.ep);
        ASSERT_EQ(sctp_sendmsg_retry(sctp_get_fd(p.srv.eps[0]), htonl(27), 0, "x", 1, 0), 1);
        struct pollfd pfd = {fd, POLLIN, 0};
        const int64_t end = now_ms() + 5000;
        while (stack()->poll(stack(), &pfd, 1, 5) == 0 && now_ms() < end) {
        }
        ASSERT_TRUE(pfd.revents & POLLIN);
        sctp_end(&p.ep, 0);
        ASSERT_TRUE(loop.run_until([&] { return p.srv.owner.count(SCTP_EVENT_ENDED) == 1; }));
        EXPECT_TRUE(p.srv.owner.logged("1 SCTP communication lost\n") ||
                    p.srv.owner.logged("1 SCTP error: Connection reset by peer"));
        ASSERT_TRUE(closing_settled(loop));
    }
}

// A server is freed while the peers of its accepted associations abort
// them (one closes with a message unread) or shut them down: the stack's
// receive thread works on those associations while their sockets are
// closed. Many rounds of three peers: one aborts, one shuts down, one waits.
TEST_F(Sctp, ServerFreedWhilePeersAbortOrShutDown)
{
    Loop loop;
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        ServerSide srv;
        const auto laddr = loopback(next_port++);
        SctpServer *server =
                sctp_server_listen(loop.set, &laddr, 4, Owner::log_cb, ServerSide::accept, &srv);
        ASSERT_NE(server, nullptr);
        Owner cli[3];
        SctpEndpoint ep[3] = {};
        int port[3];
        for (int i = 0; i < 3; i++) {
            port[i] = next_port++;
            const auto local = loopback(port[i]);
            sctp_client_init(&ep[i], loop.set, 0, 2, &laddr, &local, &loop.wheel, 0, nullptr,
                             nullptr, Owner::log_cb, Owner::event_cb, &cli[i]);
            ep[i].out_streams = 4;
            ASSERT_EQ(sctp_connect(&ep[i], nullptr), 0);
        }
        ASSERT_TRUE(loop.run_until([&] {
            return srv.eps.size() == 3 && !cli[0].notifs.empty() && !cli[1].notifs.empty() &&
                   !cli[2].notifs.empty();
        }));
        // The accepted association of peer 0 sends it a message it never reads.
        SctpEndpoint *acc0 = nullptr;
        for (SctpEndpoint *a : srv.eps)
            if (lte_sockaddr_get_port(&a->remote_addr) == port[0])
                acc0 = a;
        ASSERT_NE(acc0, nullptr);
        ASSERT_EQ(sctp_sendmsg_retry(sctp_get_fd(acc0), htonl(27), 0, "x", 1, 0), 1);
        struct pollfd pfd = {sctp_get_fd(&ep[0]), POLLIN, 0};
        const int64_t end = now_ms() + 5000;
        while (stack()->poll(stack(), &pfd, 1, 5) == 0 && now_ms() < end) {
        }
        ASSERT_TRUE(pfd.revents & POLLIN);
        sctp_end(&ep[0], 0);
        sctp_end(&ep[1], 0);
        // The stack's receive thread takes the ABORT and the SHUTDOWN some
        // microseconds later: the rounds sweep the moment of the closes
        // across that.
        const int64_t until = now_us() + round % 40 * 3;
        while (now_us() < until) {
        }
        sctp_server_free(server);
        EXPECT_EQ(srv.owner.count(SCTP_EVENT_ENDED), 3);
        ASSERT_TRUE(loop.run_until([&] { return cli[2].count(SCTP_EVENT_CLOSED) == 1; }));
        sctp_end(&ep[2], 0);
    }
    ASSERT_TRUE(closing_settled(loop));
}

// A listener and clients on the stack's own sockets, without the poll set:
// the associations the clients set up stay in the listener's queue.
struct RawListener {
    const NetstackOps *ops = stack();
    int lfd = -1;
    struct sockaddr_storage addr = {};
    std::vector<int> clients;

    bool listen(int port)
    {
        addr = loopback(port);
        lfd = ops->socket(ops, AF_INET);
        return lfd >= 0 && ops->set_nonblock(lfd) == 0 &&
               ops->bind(lfd, (const struct sockaddr *)&addr, sizeof(struct sockaddr_in)) == 0 &&
               ops->listen(lfd, 16) == 0;
    }
    int connect()
    {
        const int fd = ops->socket(ops, AF_INET);
        if (fd < 0 || ops->set_nonblock(fd) < 0 || ops->set_initmsg(fd, 2) < 0)
            return -1;
        if (ops->connect(fd, (const struct sockaddr *)&addr, sizeof(struct sockaddr_in)) < 0 &&
            errno != EINPROGRESS)
            return -1;
        clients.push_back(fd);
        return fd;
    }
    /// Waits (bounded) for @p events on @p fd.
    short wait(int fd, short events, int timeout_ms = 10000)
    {
        struct pollfd pfd = {fd, events, 0};
        const int64_t end = now_ms() + timeout_ms;
        while (ops->poll(ops, &pfd, 1, 5) == 0 && now_ms() < end) {
        }
        return pfd.revents;
    }
    /// Whether the association of client @p fd is up (status readable, no
    /// error).
    bool up(int fd)
    {
        NetstackSctpStatus st;
        int err = 0;
        return ops->get_status(fd, &st) == 0 && ops->get_error(fd, &err) == 0 && err == 0;
    }
    ~RawListener()
    {
        for (int fd : clients)
            ops->close(fd);
        if (lfd >= 0)
            ops->close(lfd);
    }
};

// A listener closed with associations waiting in its queue: they end (the
// stack takes them out of the queue and ends them as a closed socket's),
// a new INIT to the port is refused, the port can be listened on again at
// once, and nothing is left waiting afterwards.
TEST_F(Sctp, ClosedListenerEndsItsQueueAndFreesItsPort)
{
    Loop loop;
    ASSERT_TRUE(closing_settled(loop));
    RawListener l;
    ASSERT_TRUE(l.listen(next_port++));
    for (int i = 0; i < 3; i++)
        ASSERT_GE(l.connect(), 0);
    for (int fd : l.clients)
        ASSERT_TRUE(l.wait(fd, POLLOUT) & POLLOUT);
    ASSERT_TRUE(l.wait(l.lfd, POLLIN) & POLLIN) << "queued";
    ASSERT_EQ(l.ops->close(l.lfd), 0);
    l.lfd = -1;
    // The listener waits, and so do the queued associations until ended.
    EXPECT_GE(sctp_usrsctp_closing(), 1);
    // Each client's association ends: its status goes.
    const int64_t end = now_ms() + 10000;
    for (int fd : l.clients) {
        NetstackSctpStatus st;
        while (l.ops->get_status(fd, &st) == 0 && now_ms() < end)
            l.wait(fd, POLLIN, 5);
        EXPECT_EQ(l.ops->get_status(fd, &st), -1) << "ended";
    }
    // Refused while the closed listener waits: at once, or by the ABORT
    // that answers the INIT.
    const int late = l.ops->socket(l.ops, AF_INET);
    ASSERT_GE(late, 0);
    l.clients.push_back(late);
    ASSERT_EQ(l.ops->set_nonblock(late), 0);
    if (l.ops->connect(late, (const struct sockaddr *)&l.addr, sizeof(struct sockaddr_in)) < 0 &&
        errno != EINPROGRESS)
        EXPECT_EQ(errno, ECONNREFUSED) << strerror(errno);
    else
        EXPECT_TRUE(l.wait(late, POLLERR, 5000) & POLLERR);
    EXPECT_FALSE(l.up(late));
    // Listened on again at once (while the closed listener still waits), and
    // served.
    RawListener first;
    const int port2 = next_port++;
    ASSERT_TRUE(first.listen(port2));
    ASSERT_EQ(first.ops->close(first.lfd), 0);
    first.lfd = -1;
    EXPECT_GE(sctp_usrsctp_closing(), 1);
    RawListener again;
    ASSERT_TRUE(again.listen(port2));
    const int fd = again.connect();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(again.wait(fd, POLLOUT) & POLLOUT);
    EXPECT_TRUE(again.up(fd));
    ASSERT_TRUE(again.wait(again.lfd, POLLIN) & POLLIN);
    const int acc = again.ops->accept(again.lfd, nullptr, nullptr);
    EXPECT_GE(acc, 0);
    if (acc >= 0)
        again.clients.push_back(acc);
    ASSERT_TRUE(closing_settled(loop));
}

// Listeners closed while the peers of the associations in their queue send
// to them: the stack's receive thread works on those associations, and
// takes its reference on the listener for them, while the listener is
// closed. Many rounds, the moment of the close swept.
TEST_F(Sctp, ListenerClosedWhileQueuedPeersSend)
{
    Loop loop;
    ASSERT_TRUE(closing_settled(loop));
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        RawListener l;
        ASSERT_TRUE(l.listen(next_port++));
        for (int i = 0; i < 4; i++)
            ASSERT_GE(l.connect(), 0);
        for (int fd : l.clients)
            ASSERT_TRUE(l.wait(fd, POLLOUT) & POLLOUT);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop.load()) {
                for (int fd : l.clients)
                    l.ops->sctp_sendmsg(fd, "x", 1, htonl(27), 0);
            }
        });
        const int64_t until = now_us() + 200 + round % 20 * 50;
        while (now_us() < until) {
        }
        EXPECT_EQ(l.ops->close(l.lfd), 0);
        l.lfd = -1;
        const int64_t more = now_us() + 2000;
        while (now_us() < more) {
        }
        stop = true;
        sender.join();
    }
    ASSERT_TRUE(closing_settled(loop));
}

// Given-up descriptors go to the owner's close callback, not to close().
TEST_F(Sctp, CloseCallbackTakesTheDescriptor)
{
    Loop loop;
    Pair p(loop);
    std::vector<int> handed;
    sctp_set_close_fd_cb(
            &p.ep, [](void *o, int fd) { static_cast<std::vector<int> *>(o)->push_back(fd); },
            &handed);
    ASSERT_TRUE(p.up());
    const int fd = sctp_get_fd(&p.ep);
    sctp_close(&p.ep, 0, 0);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], fd);
    // Still open: the stack's descriptor is alive until closed explicitly.
    NetstackSctpStatus st;
    EXPECT_EQ(netstack_ops(fd)->get_status(fd, &st), 0);
    sctp_close_fd(fd);
    EXPECT_EQ(netstack_ops(fd)->get_status(fd, &st), -1);
}

TEST_F(Sctp, ShiftFdReleasesTheEntryWithoutClosing)
{
    Loop loop;
    Pair p(loop);
    ASSERT_TRUE(p.up());
    std::vector<int> handed;
    sctp_set_close_fd_cb(
            &p.ep, [](void *o, int fd) { static_cast<std::vector<int> *>(o)->push_back(fd); },
            &handed);
    sctp_close(&p.ep, 0, 1);
    EXPECT_EQ(sctp_client_shift_fd(&p.ep), -1);
    ASSERT_EQ(handed.size(), 1u);
    sctp_close_fd(handed[0]);
}

// A back end whose sends fail with a chosen error a given number of times,
// counting the calls.
struct FlakySend {
    static int calls, failures, error;
    static ssize_t send(int, const void *, size_t len, uint32_t, uint16_t)
    {
        calls++;
        if (failures > 0) {
            failures--;
            errno = error;
            return -1;
        }
        return (ssize_t)len;
    }
};
int FlakySend::calls, FlakySend::failures, FlakySend::error;

// A send failing with EAGAIN or EINTR is tried again at once, 1 + retries
// times at most; other errors are not retried.
TEST(SctpSend, RetriesTemporaryFailuresOnly)
{
    const NetstackOps *prev = netstack_ops(NETSTACK_FD_BASE);
    NetstackOps ops = *prev;
    ops.name = "flaky";
    ops.sctp_sendmsg = FlakySend::send;
    netstack_register(&ops);
    struct Case {
        int error, failures, retries, calls, result;
    } cases[] = {
            {EAGAIN, 10, 2, 3, -1}, {EAGAIN, 2, 2, 3, 4},  {EAGAIN, 3, 2, 3, -1},
            {EINTR, 1, 2, 2, 4},    {EAGAIN, 1, 0, 1, -1}, {ECONNRESET, 1, 5, 1, -1},
            {EAGAIN, 0, 2, 1, 4},
    };
    for (const Case &c : cases) {
        FlakySend::calls = 0;
        FlakySend::failures = c.failures;
        FlakySend::error = c.error;
        errno = 0;
        const int r = sctp_sendmsg_retry(NETSTACK_FD_BASE, htonl(18), 1, "abcd", 4, c.retries);
        EXPECT_EQ(r, c.result) << c.error << " " << c.failures << " " << c.retries;
        EXPECT_EQ(FlakySend::calls, c.calls) << c.error << " " << c.failures << " " << c.retries;
        if (r < 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
    netstack_register(prev);
}

} // namespace
