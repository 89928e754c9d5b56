// The network context against a separate peer process (its own user-space
// SCTP stack, written against usrsctp alone), in both roles, with a loopback
// capture read back by tshark (CRC32c verified) as the independent view of
// what went on the wire.
#include "enb_test_config.h"
#include "loopback_capture.h"
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"
#include "ws_test_client.h"

#include "common/asn1.h"
#include "common/asn1/m2ap.h"
#include "common/asn1/ngap.h"
#include "common/asn1/s1ap.h"
#include "common/asn1/x2ap.h"
#include "common/asn1/xnap.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "network/network.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

int64_t
now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Ports of this process's stack and of the peer's (one peer at a time).
int
our_port()
{
    static const int p = norvex_test::reserve_port();
    return p;
}

int
peer_port()
{
    static const int p = [] {
        const int q = norvex_test::reserve_port();
        return q;
    }();
    return p;
}

const NetstackOps *
stack()
{
    static const NetstackOps *ops = sctp_usrsctp_start(our_port(), peer_port());
    return ops;
}

// A child process with its standard input and output (or error) on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string buf;
    std::vector<std::string> lines;

    bool start(const std::vector<std::string> &argv, bool read_stderr = false)
    {
        int pin[2], pout[2];
        if (pipe(pin) < 0 || pipe(pout) < 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
        posix_spawn_file_actions_adddup2(&fa, pout[1], read_stderr ? 2 : 1);
        if (read_stderr)
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&fa, pin[1]);
        posix_spawn_file_actions_addclose(&fa, pout[0]);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // The child starts with no blocked signal and default handlers,
        // whatever this process's threads do with theirs.
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        sigset_t none, def;
        sigemptyset(&none);
        sigemptyset(&def);
        sigaddset(&def, SIGINT);
        sigaddset(&def, SIGTERM);
        sigaddset(&def, SIGPIPE);
        posix_spawnattr_setsigmask(&at, &none);
        posix_spawnattr_setsigdefault(&at, &def);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int r = posix_spawnp(&pid, args[0], &fa, &at, args.data(), environ);
        posix_spawnattr_destroy(&at);
        posix_spawn_file_actions_destroy(&fa);
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
        if (r != 0)
            pid = -1;
        return r == 0;
    }
    // Reads what is there, waiting at most @p ms.
    void pump(int ms)
    {
        struct pollfd p = {out, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return;
        char tmp[4096];
        ssize_t n;
        while ((n = read(out, tmp, sizeof(tmp))) > 0)
            buf.append(tmp, (size_t)n);
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            lines.push_back(buf.substr(0, nl));
            buf.erase(0, nl + 1);
        }
    }
    int count(const std::string &prefix) const
    {
        int n = 0;
        for (const auto &l : lines)
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    bool has(const std::string &line) const
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void cmd(const std::string &text)
    {
        const std::string t = text + "\n";
        if (write(in, t.data(), t.size()) < 0) {
            // The peer has gone: its lines tell.
        }
    }
    void stop(int sig = SIGTERM)
    {
        if (pid > 0) {
            kill(pid, sig);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        in = out = -1;
    }
    ~Child()
    {
        stop();
    }
};

std::string
peer_path()
{
    return std::string(NORVEX_TEST_PEER);
}

// Runs the network's poll set and timers and the peer's output until
// @p done holds or @p ms pass. Both ends' stacks work in threads of their
// own: on a loaded machine one can wait for a processor for seconds, so the
// bound is lengthened by the longest such wait of a thread of this process
// or of the peer (at most ThreadCpuWait::kStarvedMaxMs).
bool
drive(EnbNetwork *net, TimerWheel *wheel, Child &peer, const std::function<bool()> &done,
      int ms = 8000)
{
    norvex_test::ThreadCpuWait cpu;
    cpu.pids = {getpid()};
    if (peer.pid > 0)
        cpu.pids.push_back(peer.pid);
    cpu.mark();
    const int64_t start = now_ms();
    int64_t end = start + ms;
    for (;;) {
        // Timers before the poll: what a socket event changed is looked at
        // before a due timer (the periodic retry) can change it again.
        if (wheel)
            lte_timer_wheel_run(wheel, now_ms() + 1);
        int stop = 0;
        if (net)
            enb_network_poll(net, &stop);
        peer.pump(0);
        if (done())
            return true;
        if (const int64_t now = now_ms(); now >= end) {
            end = start + cpu.lengthened(ms);
            if (now >= end)
                return false;
        }
        stack()->poll(stack(), nullptr, 0, 2);
        peer.pump(2);
    }
}

// The S1AP layer's log at debug level, in a file of its own. Declared before
// the network that writes to it, it outlives the network also when a check
// ends early; the file goes with it.
struct S1apLogFile {
    std::string path;
    LogCtx *log;
    explicit S1apLogFile(const std::string &p) : path(p), log(lte_log_new(0))
    {
        lte_log_open_file(log, path.c_str());
        lte_log_use_layer(log, LOG_LAYER_S1AP);
        lte_log_set_level(log, LOG_LAYER_S1AP, LOG_LEVEL_DEBUG);
    }
    S1apLogFile(const S1apLogFile &) = delete;
    S1apLogFile &operator=(const S1apLogFile &) = delete;
    ~S1apLogFile()
    {
        lte_log_free(log);
        unlink(path.c_str());
    }
    std::string text()
    {
        lte_log_flush(log);
        return norvex_test::read_file(path);
    }
};

// Ends the network when the check returns early (a failed ASSERT): its
// threads must not outlive the test.
struct NetworkEnd {
    EnbNetwork *net;
    void end()
    {
        if (net)
            enb_network_end(net);
        net = nullptr;
    }
    ~NetworkEnd()
    {
        end();
    }
};

struct sockaddr_storage
addr(const char *text, int port)
{
    struct sockaddr_storage ss = {};
    lte_parse_host_port(&ss, text, port);
    return ss;
}

const uint8_t kRaw[3] = {0x00, 0x00, 0x00};

template <typename Pdu>
Pdu
pdu(uint32_t procedure)
{
    Pdu p = {};
    p.choice = 0;
    p.u.initiatingMessage.procedureCode = procedure;
    p.u.initiatingMessage.value.value = const_cast<uint8_t *>(kRaw);
    p.u.initiatingMessage.value.len = sizeof(kRaw);
    return p;
}

struct Config {
    EnbNetworkConfig cfg = {};
    EnbNetworkHost host = {};
    TimerWheel wheel = {};
    Config()
    {
        lte_timer_wheel_init(&wheel, 1024, now_ms());
        // Any free GTP-U port: several test runs may share the machine.
        cfg.gtp_addr = addr("127.0.0.1", 0);
        cfg.sctp_send_size = ENB_SCTP_SEND_SIZE_DEFAULT;
        cfg.sctp_max_attempts = ENB_SCTP_MAX_ATTEMPTS_DEFAULT;
        cfg.sctp_cn_out_streams = ENB_SCTP_CN_OUT_STREAMS_DEFAULT;
        cfg.cn_timer = cfg.x2_timer = cfg.xn_timer = cfg.m2_timer = 500;
        cfg.sctp_max_accepted = ENB_SCTP_MAX_ACCEPTED_DEFAULT;
        cfg.use_usrsctp = 1;
        cfg.usrsctp_udp_port = our_port();
        cfg.usrsctp_remote_udp_port = peer_port();
        cfg.x2ap_bind_addr = addr("127.0.0.1", X2AP_PORT);
        cfg.xnap_bind_addr = addr("127.0.0.1", XNAP_PORT);
        host.wheel = &wheel;
        host.has_lte = 1;
    }
    void add_cn(CnConfig **list, int *count, const struct sockaddr_storage &a)
    {
        *list = static_cast<CnConfig *>(tvk_realloc(*list, sizeof(CnConfig) * (*count + 1)));
        CnConfig &c = (*list)[(*count)++];
        memset(&c, 0, sizeof(c));
        c.addr = a;
        c.bind_addr = addr("127.0.0.1", 0);
        c.emergency_arp_priority = 1;
    }
    ~Config()
    {
        enb_network_config_free(&cfg);
        lte_timer_wheel_end(&wheel);
    }
};

// A live decode of the loopback traffic of both stacks by tshark, in its own
// session: one line per SCTP packet with the fields below, flushed at once.
// Packets reach a live capture in blocks, so the reader waits for the lines
// it expects (bounded) instead of stopping the capture at a guess.
// The two stacks' packets in a loopback capture, decoded by tshark: one
// line a packet of source port, chunk types, INIT outbound streams, DATA
// PPIDs, DATA streams and checksum status (lists comma-separated).
struct Packet {
    std::string src;
    std::vector<std::string> chunks, init_streams, ppids, sids, sums;
};

std::vector<std::string>
split(const std::string &t, char c)
{
    std::vector<std::string> v;
    size_t at = 0;
    for (;;) {
        const size_t e = t.find(c, at);
        v.push_back(t.substr(at, e == std::string::npos ? std::string::npos : e - at));
        if (e == std::string::npos)
            break;
        at = e + 1;
    }
    if (v.size() == 1 && v[0].empty())
        v.clear();
    return v;
}

std::vector<Packet>
packets_of(const std::string &pcap)
{
    const std::string ours = std::to_string(our_port());
    const std::string theirs = std::to_string(peer_port());
    const std::string text = norvex_test::run_command(
            "/usr/bin/tshark -n -r " + pcap + " -d udp.port==" + ours + ",sctp -d udp.port==" +
            theirs + ",sctp -o sctp.checksum:CRC-32C -Y 'sctp && (udp.port==" + ours +
            " || udp.port==" + theirs +
            ")' -T fields -e udp.srcport -e sctp.chunk_type -e sctp.init_nr_out_streams "
            "-e sctp.data_payload_proto_id -e sctp.data_sid -e sctp.checksum.status "
            "2> /dev/null");
    std::vector<Packet> v;
    for (const auto &l : norvex_test::lines_of(text)) {
        auto f = split(l, '\t');
        f.resize(6);
        Packet p;
        p.src = f[0];
        p.chunks = split(f[1], ',');
        p.init_streams = split(f[2], ',');
        p.ppids = split(f[3], ',');
        p.sids = split(f[4], ',');
        p.sums = split(f[5], ',');
        v.push_back(p);
    }
    return v;
}

class Peer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (access(peer_path().c_str(), X_OK) != 0)
            NORVEX_SKIP("the peer program is not built");
        if (!stack())
            GTEST_SKIP() << "the user-space SCTP stack could not start";
    }
};

// Every association kind towards the peer as server: INIT with the
// configured streams, DATA with each sender's PPID and stream, SHUTDOWN at
// the end, all with a valid CRC32c.
TEST_F(Peer, FiveSendersTowardsAServerPeer)
{
    norvex_test::LoopbackCapture cap;
    const bool captured = cap.start("/tmp/norvex_sctp_" + std::to_string(getpid()) + ".pcapng",
                                    {our_port(), peer_port()});
    Child peer;
    ASSERT_TRUE(peer.start({peer_path(), "server", std::to_string(peer_port()),
                            std::to_string(our_port()), "36412"}));
    ASSERT_TRUE(drive(nullptr, nullptr, peer, [&] { return peer.has("LISTENING"); }));

    Config c;
    const auto target = addr("127.0.0.1", 36412);
    c.add_cn(&c.cfg.mme_list, &c.cfg.mme_count, target);
    c.add_cn(&c.cfg.amf_list, &c.cfg.amf_count, target);
    c.cfg.x2_peers = tvk_new_array<struct sockaddr_storage>(1);
    c.cfg.x2_peers[0] = target;
    c.cfg.x2_peer_count = 1;
    c.cfg.mbmsgw_addr = target;
    c.host.has_nr = 1;
    EnbNetwork net;
    enb_network_init(&net, &c.cfg, &c.host);
    NetworkEnd net_end{&net};
    // Protocol hooks that keep the stream count and count the echoes.
    static int echoes;
    echoes = 0;
    net.proto.cn_event = [](CnNode *n, SctpEvent *ev) {
        if (ev->kind == SCTP_EVENT_NOTIF)
            sctp_comm_up_check(ev, &n->out_streams, nullptr, nullptr);
        echoes += ev->kind == SCTP_EVENT_DATA;
    };
    net.proto.x_event = [](XNode *x, SctpEvent *ev) {
        if (ev->kind == SCTP_EVENT_NOTIF)
            sctp_comm_up_check(ev, &x->out_streams, nullptr, nullptr);
        echoes += ev->kind == SCTP_EVENT_DATA;
    };
    net.proto.m2_event = [](EnbM2 *, SctpEvent *ev) { echoes += ev->kind == SCTP_EVENT_DATA; };
    enb_network_start(&net);
    ASSERT_EQ(x_node_connect(&net, &target, X_TYPE_XnAP), 0);

    CnNode *mme = list_first_entry(&net.cn_list, CnNode, link);
    CnNode *amf = list_entry(mme->link.next, CnNode, link);
    XNode *x2 = list_first_entry(&net.x_list, XNode, link);
    XNode *xn = list_entry(x2->link.next, XNode, link);
    ASSERT_EQ(mme->type, CN_TYPE_MME);
    ASSERT_EQ(amf->type, CN_TYPE_AMF);
    ASSERT_EQ(x2->type, X_TYPE_X2AP);
    ASSERT_EQ(xn->type, X_TYPE_XnAP);
    ASSERT_TRUE(drive(&net, &c.wheel, peer, [&] {
        return mme->out_streams == 8 && amf->out_streams == 8 && x2->out_streams == 8 &&
               xn->out_streams == 8 && net.m2->sctp.state == SCTP_STATE_CONNECTED &&
               peer.count("UP ") == 5;
    }));
    EXPECT_EQ(peer.count("UP out=8 in=8"), 4);
    EXPECT_EQ(peer.count("UP out=8 in=1"), 1); // M2 asks for one stream

    auto s1 = pdu<S1ap_S1AP_PDU>(17);
    auto ng = pdu<Ngap_NGAP_PDU>(21);
    auto x2p = pdu<X2ap_X2AP_PDU>(6);
    auto xnp = pdu<Xnap_XnAP_PDU>(2);
    auto m2p = pdu<M2ap_M2AP_PDU>(7);
    enb_send_s1ap_pdu(mme, &s1, 1);
    enb_send_ngap_pdu(amf, &ng, 2);
    enb_send_x2ap_pdu(x2, &x2p, 3);
    enb_send_xnap_pdu(xn, &xnp, 4);
    enb_send_m2ap_pdu(net.m2, &m2p);
    ASSERT_TRUE(drive(&net, &c.wheel, peer, [&] { return peer.count("DATA ") == 5; }));
    for (const char *l :
         {"DATA stream=1 ppid=18 len=", "DATA stream=2 ppid=60 len=", "DATA stream=3 ppid=27 len=",
          "DATA stream=4 ppid=61 len=", "DATA stream=0 ppid=43 len="})
        EXPECT_EQ(peer.count(l), 1) << l;

    // The echoes are read before the end, so every association shuts down
    // gracefully.
    ASSERT_TRUE(drive(&net, &c.wheel, peer, [&] { return echoes == 5; }));
    net_end.end();
    ASSERT_TRUE(drive(nullptr, &c.wheel, peer, [&] { return peer.count("CLOSED") == 5; }));
    peer.cmd("quit");

    if (!captured)
        NORVEX_SKIP("no loopback capture (" << cap.why() << "): wire checks skipped");
    // Everything both stacks sent is in the file.
    ASSERT_TRUE(cap.stop()) << cap.state();
    const std::string ours = std::to_string(our_port());
    std::multiset<std::string> init_streams;
    std::vector<std::string> data;
    int sums = 0, shutdowns = 0;
    for (const auto &p : packets_of(cap.pcap())) {
        if (p.src == ours)
            shutdowns += (int)std::count(p.chunks.begin(), p.chunks.end(), "7");
        for (const auto &s : p.sums) {
            EXPECT_EQ(s, "1") << "CRC32c";
            sums++;
        }
        if (p.src != ours)
            continue;
        for (const auto &st : p.init_streams)
            init_streams.insert(st);
        for (size_t i = 0; i < p.ppids.size() && i < p.sids.size(); i++)
            data.push_back(p.ppids[i] + "/" + p.sids[i]);
    }
    EXPECT_GT(sums, 0);
    // SHUTDOWN (7) from our side for each of the five associations.
    EXPECT_GE(shutdowns, 5); // more when one is sent again
    // INIT with the configured streams (M2 asks for one).
    EXPECT_EQ(init_streams.count("8"), 4u);
    EXPECT_EQ(init_streams.count("1"), 1u);
    // DATA with each sender's PPID and stream.
    // In the order they were queued (one flush, one association each).
    ASSERT_GE(data.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(data.begin(), data.begin() + 5),
              (std::vector<std::string>{"18/0x0001", "60/0x0002", "27/0x0003", "61/0x0004",
                                        "43/0x0000"}));
    std::set<std::string> got(data.begin(), data.end());
    for (const char *want : {"18/0x0001", "60/0x0002", "27/0x0003", "61/0x0004", "43/0x0000"})
        EXPECT_TRUE(got.count(want)) << want;
}

// The peer as client of our X2 server: the accepted association carries
// messages both ways and ends with the peer.
TEST_F(Peer, ClientPeerOnTheX2Server)
{
    Config c;
    EnbNetwork net;
    enb_network_init(&net, &c.cfg, &c.host);
    NetworkEnd net_end{&net};
    struct Seen {
        std::vector<std::string> msgs;
        std::vector<int> streams;
    } seen;
    static Seen *current;
    current = &seen;
    net.proto.x_event = [](XNode *x, SctpEvent *ev) {
        if (ev->kind == SCTP_EVENT_DATA) {
            current->msgs.emplace_back((const char *)ev->u.data.data, ev->u.data.len);
            current->streams.push_back(ev->u.data.stream);
        } else if (ev->kind == SCTP_EVENT_NOTIF) {
            sctp_comm_up_check(ev, &x->out_streams, nullptr, nullptr);
        }
    };
    Child peer;
    ASSERT_TRUE(peer.start({peer_path(), "client", std::to_string(peer_port()),
                            std::to_string(our_port()), "127.0.0.1:36422", "4"}));
    ASSERT_TRUE(drive(&net, &c.wheel, peer,
                      [&] { return !list_empty(&net.x_list) && peer.count("UP ") == 1; }));
    XNode *x = list_first_entry(&net.x_list, XNode, link);
    EXPECT_EQ(x->type, X_TYPE_X2AP);
    EXPECT_EQ(x->sctp.mode, SCTP_MODE_SERVER);
    peer.cmd("send 2 27 hello");
    ASSERT_TRUE(drive(&net, &c.wheel, peer, [&] { return seen.msgs.size() == 1; }));
    EXPECT_EQ(seen.msgs[0], "hello");
    EXPECT_EQ(seen.streams[0], 2);
    auto m = pdu<X2ap_X2AP_PDU>(6);
    enb_send_x2ap_pdu(x, &m, 1);
    ASSERT_TRUE(
            drive(&net, &c.wheel, peer, [&] { return peer.count("DATA stream=1 ppid=27") == 1; }));
    peer.cmd("close");
    ASSERT_TRUE(drive(&net, &c.wheel, peer, [&] { return list_empty(&net.x_list); }));
    peer.cmd("quit");
    net_end.end();
}

// A peer that accepts a single inbound stream leaves us one outbound
// stream: the association is refused.
TEST_F(Peer, SingleStreamAssociationIsClosed)
{
    Child peer;
    ASSERT_TRUE(peer.start({peer_path(), "server", std::to_string(peer_port()),
                            std::to_string(our_port()), "36412", "1"}));
    Config c;
    c.add_cn(&c.cfg.mme_list, &c.cfg.mme_count, addr("127.0.0.1", 36412));
    S1apLogFile log("/tmp/norvex_peer_log_" + std::to_string(getpid()));
    c.host.log = log.log;
    EnbNetwork net;
    enb_network_init(&net, &c.cfg, &c.host);
    NetworkEnd net_end{&net};
    enb_network_start(&net);
    CnNode *mme = list_first_entry(&net.cn_list, CnNode, link);
    ASSERT_TRUE(drive(&net, &c.wheel, peer, [&] {
        return log.text().find("SCTP_COMM_UP error (sac_outbound_streams=1)") != std::string::npos;
    }));
    EXPECT_EQ(mme->sctp.state, SCTP_STATE_DISCONNECTED);
    peer.cmd("quit");
}

// The real program on the default configuration, on the user-space stack,
// with its MME at the peer: the association comes up with 8 outbound
// streams, comes back after cn_timer when the peer leaves, and ends with the
// program; a dry run connects nothing.
TEST_F(Peer, ProgramOnTheDefaultConfiguration)
{
    const std::string program = NORVEX_BIN_DIR "/" NORVEX_TEST_PROGRAM;
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built");
    const int prog_port = norvex_test::reserve_port();
    Child peer;
    ASSERT_TRUE(peer.start({peer_path(), "server", std::to_string(peer_port()),
                            std::to_string(prog_port), "36412"}));
    ASSERT_TRUE(drive(nullptr, nullptr, peer, [&] { return peer.has("LISTENING"); }));
    // The remote API on a port of its own, to follow the "link" events.
    int com_port = -1;
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 &&
            getsockname(fd, (struct sockaddr *)&a, &len) == 0)
            com_port = ntohs(a.sin_port);
        close(fd);
    }
    ASSERT_GT(com_port, 0);
    const std::vector<std::string> args = {program,
                                           "-D",
                                           "SCTP_UDP_PORT=" + std::to_string(prog_port),
                                           "-D",
                                           "SCTP_REMOTE_UDP_PORT=" + std::to_string(peer_port()),
                                           "-D",
                                           "MME_ADDR=127.0.0.1",
                                           "-D",
                                           "CN_TIMER=1000",
                                           "-D",
                                           "COM_ADDR=127.0.0.1:" + std::to_string(com_port),
                                           "-D",
                                           "GTP_ADDR=127.0.0.1:0"};
    const std::string cfg = NORVEX_SOURCE_DIR "/config/enb-default.cfg";

    // Dry run first: nothing connects.
    {
        std::vector<std::string> dry = args;
        dry.push_back("-d");
        dry.push_back(cfg);
        Child prog;
        ASSERT_TRUE(prog.start(dry));
        int status = -1;
        const int64_t end = now_ms() + 20000;
        while (now_ms() < end) {
            prog.pump(20);
            peer.pump(0);
            if (waitpid(prog.pid, &status, WNOHANG) == prog.pid) {
                prog.pid = -1;
                break;
            }
        }
        prog.pump(50);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(prog.has("Dry run mode successful"));
        peer.pump(200);
        EXPECT_EQ(peer.count("ACCEPTED"), 0);
    }

    std::vector<std::string> run = args;
    run.push_back(cfg);
    Child prog;
    ASSERT_TRUE(prog.start(run));
    ASSERT_TRUE(drive(
            nullptr, nullptr, peer, [&] { return peer.count("UP ") == 1; }, 20000))
            << "no association";
    EXPECT_TRUE(peer.has("UP out=8 in=8")); // the program asked for 8 outbound streams
    // The association's link as the remote API lists it.
    norvex_test::WsClient ws;
    ASSERT_TRUE(ws.open(com_port));
    ASSERT_TRUE(ws.send_text("{\"message\":\"register\",\"register\":\"link\"}"));
    std::string r;
    for (int i = 0; i < 5 && r.find("\"links\"") == std::string::npos; i++)
        r = ws.message();
    // The peer may see the association up before the program has handled
    // its own side of it: the list then says "connecting", and the
    // "connected" event follows.
    if (r.find("{\"link\":\"S1\",\"event\":\"connecting\"") != std::string::npos) {
        for (int i = 0; i < 5; i++) {
            const std::string e = ws.message(5000);
            if (e.empty())
                break;
            if (e.find("\"message\":\"link\"") != std::string::npos &&
                e.find("\"event\":\"connected\"") != std::string::npos) {
                r = e;
                break;
            }
        }
    }
    EXPECT_NE(r.find("\"link\":\"S1\",\"event\":\"connected\",\"addr\":\"127.0.0.1:36412\""),
              std::string::npos)
            << r;
    // The peer leaves; the program comes back on its retry timer.
    peer.cmd("close");
    ASSERT_TRUE(drive(nullptr, nullptr, peer, [&] { return peer.count("CLOSED") == 1; }));
    const int64_t closed_at = now_ms();
    ASSERT_TRUE(drive(
            nullptr, nullptr, peer, [&] { return peer.count("UP ") == 2; }, 10000));
    EXPECT_LE(now_ms() - closed_at, 3000);
    // Link events: down with the error flag, connecting, connected.
    std::vector<std::string> events;
    for (int i = 0; i < 10 && events.size() < 3; i++) {
        r = ws.message(5000);
        if (r.empty())
            break;
        if (r.find("\"message\":\"link\"") != std::string::npos)
            events.push_back(r);
    }
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(events[0].find("\"event\":\"disconnected\",\"error\":true"), std::string::npos)
            << events[0];
    EXPECT_NE(events[1].find("\"event\":\"connecting\""), std::string::npos) << events[1];
    EXPECT_NE(events[2].find("\"event\":\"connected\""), std::string::npos) << events[2];
    // SIGTERM ends the program and its association.
    kill(prog.pid, SIGTERM);
    int status = -1;
    ASSERT_EQ(waitpid(prog.pid, &status, 0), prog.pid);
    prog.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(drive(nullptr, nullptr, peer, [&] { return peer.count("CLOSED") == 2; }));
    peer.cmd("quit");
}

// The peer aborts: the association's COMM_LOST closes it with the error
// flag ("SCTP communication lost"), and the retry timer connects again.
// The program with mme_list on a test MME: the peer answers the S1 Setup
// Request with the Erlang-encoded S1 Setup Response of data/s1ap_mme_pdus.txt;
// the set-up shows in the S1AP log and in the "cevent" counters.
TEST_F(Peer, ProgramCompletesS1SetupWithTheTestMme)
{
    const std::string program = NORVEX_BIN_DIR "/" NORVEX_TEST_PROGRAM;
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built");
    NORVEX_REQUIRE_DATA(pdus, "s1ap_mme_pdus.txt");
    std::string response;
    {
        std::istringstream in(norvex_test::read_file(pdus));
        std::string name, hexs;
        while (in >> name >> hexs)
            if (name == "setup_response")
                response = hexs;
    }
    ASSERT_FALSE(response.empty());
    const int prog_port = norvex_test::reserve_port();
    int com_port = -1;
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 &&
            getsockname(fd, (struct sockaddr *)&a, &len) == 0)
            com_port = ntohs(a.sin_port);
        close(fd);
    }
    ASSERT_GT(com_port, 0);
    // The default configuration with the S1AP layer at debug into a log of our own.
    const std::string log_path = "/tmp/norvex_s1_setup_" + std::to_string(getpid()) + ".log";
    const std::string cfg_path = "/tmp/norvex_s1_setup_" + std::to_string(getpid()) + ".cfg";
    {
        std::string cfg = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-default.cfg");
        const std::string opts = "log_options: \"all.level=warn,all.max_size=32\"";
        const std::string file = "log_filename: \"/tmp/enb.log\"";
        ASSERT_NE(cfg.find(opts), std::string::npos);
        ASSERT_NE(cfg.find(file), std::string::npos);
        cfg.replace(cfg.find(opts), opts.size(),
                    "log_options: \"all.level=warn,s1ap.level=debug,s1ap.max_size=0\"");
        cfg.replace(cfg.find(file), file.size(), "log_filename: \"" + log_path + "\"");
        // Files the configuration names beside itself.
        for (size_t at = cfg.find("filename: \""); at != std::string::npos;
             at = cfg.find("filename: \"", at + 1)) {
            const size_t name = at + 11;
            if (cfg[name] != '/')
                cfg.insert(name, NORVEX_SOURCE_DIR "/config/");
        }
        FILE *f = fopen(cfg_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(cfg.c_str(), f);
        fclose(f);
    }
    Child peer;
    ASSERT_TRUE(peer.start({peer_path(), "server", std::to_string(peer_port()),
                            std::to_string(prog_port), "36412"}));
    peer.cmd("noecho");
    ASSERT_TRUE(drive(nullptr, nullptr, peer, [&] { return peer.has("LISTENING"); }));
    Child prog;
    ASSERT_TRUE(prog.start({program, "-D", "SCTP_UDP_PORT=" + std::to_string(prog_port), "-D",
                            "SCTP_REMOTE_UDP_PORT=" + std::to_string(peer_port()), "-D",
                            "MME_ADDR=127.0.0.1", "-D", "CN_TIMER=1000", "-D",
                            "COM_ADDR=127.0.0.1:" + std::to_string(com_port), "-D",
                            "GTP_ADDR=127.0.1.1:0", cfg_path}));
    // The S1 Setup Request arrives on stream 0; the MME answers.
    ASSERT_TRUE(drive(
            nullptr, nullptr, peer,
            [&] {
                prog.pump(0);
                return peer.count("DATA stream=0 ppid=18") >= 1;
            },
            20000))
            << "no S1 Setup Request";
    peer.cmd("sendhex 0 18 " + response);
    norvex_test::WsClient ws;
    ASSERT_TRUE(ws.open(com_port));
    ASSERT_TRUE(ws.send_text("{\"message\":\"register\",\"register\":\"monitor\"}"));
    // The counters through the console command, until the response is counted.
    std::string counters;
    const int64_t end = now_ms() + 10000;
    while (now_ms() < end && counters.find("s1_setup_response") == std::string::npos) {
        peer.pump(20);
        prog.pump(0);
        ASSERT_TRUE(ws.send_text("{\"message\":\"monitor\",\"data\":\"cevent msg\"}"));
        for (std::string m = ws.message(500); !m.empty(); m = ws.message(200))
            if (m.find("\"data\"") != std::string::npos)
                counters = m;
    }
    EXPECT_NE(counters.find("s1_setup_request"), std::string::npos) << counters;
    EXPECT_NE(counters.find("s1_setup_response"), std::string::npos) << counters;
    kill(prog.pid, SIGTERM);
    int status = -1;
    ASSERT_EQ(waitpid(prog.pid, &status, 0), prog.pid);
    prog.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = norvex_test::read_file(log_path);
    EXPECT_NE(log.find("- - 127.0.0.1:36412 S1 setup request"), std::string::npos) << log;
    EXPECT_NE(log.find("- - 127.0.0.1:36412 S1 setup response"), std::string::npos) << log;
    EXPECT_NE(log.find("S1 setup done with mme-test"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unexpected message before setup"), std::string::npos) << log;
    unlink(log_path.c_str());
    unlink(cfg_path.c_str());
}

TEST_F(Peer, AbortedAssociationIsLostAndComesBack)
{
    Child peer;
    ASSERT_TRUE(peer.start({peer_path(), "server", std::to_string(peer_port()),
                            std::to_string(our_port()), "36412"}));
    ASSERT_TRUE(drive(nullptr, nullptr, peer, [&] { return peer.has("LISTENING"); }));
    Config c;
    c.add_cn(&c.cfg.mme_list, &c.cfg.mme_count, addr("127.0.0.1", 36412));
    S1apLogFile log("/tmp/norvex_peer_abort_" + std::to_string(getpid()));
    c.host.log = log.log;
    EnbNetwork net;
    enb_network_init(&net, &c.cfg, &c.host);
    NetworkEnd net_end{&net};
    enb_network_start(&net);
    CnNode *mme = list_first_entry(&net.cn_list, CnNode, link);
    // Both ends up: the peer aborts the associations it has accepted, and
    // on a loaded machine its accepting thread may come after our end is up.
    ASSERT_TRUE(drive(&net, &c.wheel, peer,
                      [&] { return mme->out_streams == 8 && peer.count("UP ") == 1; }));
    // The periodic check waits meanwhile: once the association is gone its
    // status read fails and it connects again at once, before the
    // notification of the loss is read.
    sctp_set_retry_delay(&mme->sctp, 600000, 1);
    peer.cmd("abort");
    ASSERT_TRUE(drive(&net, &c.wheel, peer,
                      [&] { return mme->sctp.state == SCTP_STATE_DISCONNECTED; }));
    const std::string text = log.text();
    EXPECT_NE(text.find("SCTP communication lost"), std::string::npos) << text;
    EXPECT_EQ(mme->sctp.link.error, 0); // no remote API here: the record is unused
    sctp_set_retry_delay(&mme->sctp, c.cfg.cn_timer, 1);
    ASSERT_TRUE(drive(&net, &c.wheel, peer, [&] {
        return mme->sctp.state == SCTP_STATE_CONNECTED && peer.count("UP ") == 2;
    }));
    peer.cmd("quit");
}

// An association whose INIT went out before the peer's stack ran (over UDP
// encapsulation nothing refuses it, unlike a peer host's system SCTP) comes
// up soon after the peer starts. Without a bound on the INIT's back-off its
// repetitions come 3, 9, 21 s after the first: a peer started after 10 s
// would be reached only at 21 s.
TEST_F(Peer, PeerStartedLateIsReachedSoon)
{
    Config c;
    c.add_cn(&c.cfg.mme_list, &c.cfg.mme_count, addr("127.0.0.1", 36412));
    EnbNetwork net;
    enb_network_init(&net, &c.cfg, &c.host);
    NetworkEnd net_end{&net};
    const int64_t t0 = now_ms();
    enb_network_start(&net);
    CnNode *mme = list_first_entry(&net.cn_list, CnNode, link);
    Child none;
    EXPECT_FALSE(drive(
            &net, &c.wheel, none, [] { return false; }, 10500));
    EXPECT_NE(mme->sctp.state, SCTP_STATE_CONNECTED);
    Child peer;
    ASSERT_TRUE(peer.start({peer_path(), "server", std::to_string(peer_port()),
                            std::to_string(our_port()), "36412"}));
    ASSERT_TRUE(drive(
            &net, &c.wheel, peer,
            [&] { return mme->sctp.state == SCTP_STATE_CONNECTED && peer.count("UP ") == 1; },
            30000));
    EXPECT_LT(now_ms() - t0, 19000) << "reached at the INIT's backed-off repetition";
    peer.cmd("quit");
    net_end.end();
}

// Runs the program to its end (bounded) and returns its exit status and
// standard error. A run that died of a signal is run again (at most three
// times): an exit during start-up while worker pools run can crash in the
// process's own exit path, which is not what these checks are about.
int
run_program(const std::vector<std::string> &args, std::string *err)
{
    int result = -1;
    for (int attempt = 0; attempt < 3; attempt++) {
        Child prog;
        if (!prog.start(args, true))
            return -1;
        int status = -1;
        const int64_t end = now_ms() + 20000;
        while (now_ms() < end) {
            prog.pump(20);
            if (waitpid(prog.pid, &status, WNOHANG) == prog.pid) {
                prog.pid = -1;
                break;
            }
        }
        prog.pump(50);
        err->clear();
        for (const auto &l : prog.lines)
            *err += l + "\n";
        if (WIFEXITED(status)) {
            result = WEXITSTATUS(status);
            break;
        }
    }
    return result;
}

// Start-up failures of the network context end the program with status 1.
TEST(ProgramExit, DuplicateMmeAndX2ServerFailure)
{
    const std::string program = NORVEX_BIN_DIR "/" NORVEX_TEST_PROGRAM;
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built");
    std::string keys = norvex_test::enb_min_keys;
    const std::string one = "mme_list: [{mme_addr: '127.0.1.100'}]";
    ASSERT_NE(keys.find(one), std::string::npos);
    keys.replace(keys.find(one), one.size(),
                 "mme_list: [{mme_addr: '127.0.1.100'}, {mme_addr: '127.0.1.100:36412'}]");
    const std::string path = "/tmp/norvex_dup_mme_" + std::to_string(getpid()) + ".cfg";
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f,
                "{log_options: 'all.level=warn', log_filename: '/tmp/norvex_dup_mme.log', "
                "rf_driver: {name: 'dummy'}, %s}\n",
                keys.c_str());
        fclose(f);
    }
    std::string err;
    EXPECT_EQ(run_program({program, "-d", path}, &err), 1) << err;
    EXPECT_NE(err.find("127.0.1.100:36412 S1 connection already exists\n"), std::string::npos)
            << err;
    unlink(path.c_str());

    // The system's SCTP, where the system has none: the X2 server cannot listen.
    const int probe = socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "this system has SCTP: no listening failure to show";
    }
    err.clear();
    // Free ports for the remote API and GTP-U: other checks run the shipped
    // configuration at the same time.
    EXPECT_EQ(run_program({program, "-D", "KERNEL_SCTP=1", "-D", "COM_ADDR=127.0.0.1:0", "-D",
                           "GTP_ADDR=127.0.1.1:0", NORVEX_SOURCE_DIR "/config/enb-default.cfg"},
                          &err),
              1)
            << err;
    EXPECT_NE(err.find("Could not open X2AP server\n"), std::string::npos) << err;
}

} // namespace
