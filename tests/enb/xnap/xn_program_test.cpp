// Two instances of the real program, each an ng-eNB with one LTE cell on
// the 5G core, connected to an AMF played by this test and listing each
// other in xn_peers: once their NG setup is done each opens its Xn
// association, Xn Setup runs both ways, the second association between the
// same two nodes is refused with Xn Setup Failure, and an AMF region change
// reaches the neighbour as NG-RAN Node Configuration Update. Every program
// runs its own user-space SCTP stack over UDP encapsulation; a small UDP
// relay in this test hands each program's packets to the AMF's stack or to
// the other program by their SCTP destination port. With tshark and root the
// loopback traffic is captured and tshark's XnAP and NGAP dissectors read it.
#include "enb_test_config.h"
#include "loopback_capture.h"
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"
#include "xn_test_peer.h"

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char **environ;

namespace
{

using rrc_test::Bytes;
using sctp_test::now_ms;

int
udp_socket(int *port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

/// The UDP relay: one socket per program, the program's configured remote
/// encapsulation port. A datagram from the program goes to the AMF's stack
/// when its SCTP destination port is the AMF's, else to the other program;
/// a datagram from anyone else goes to the program.
struct Relay {
    int fd[2] = {-1, -1};
    int port[2] = {0, 0};
    int prog_port[2] = {0, 0};
    int amf_udp = 0, amf_sctp = 0;
    std::atomic<bool> stop{false};
    std::thread th;

    bool open()
    {
        return (fd[0] = udp_socket(&port[0])) >= 0 && (fd[1] = udp_socket(&port[1])) >= 0;
    }
    void start() { th = std::thread([this] { body(); }); }
    void body()
    {
        uint8_t buf[65536];
        while (!stop) {
            struct pollfd p[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & POLLIN))
                    continue;
                struct sockaddr_in from = {};
                socklen_t fl = sizeof(from);
                const ssize_t n =
                        recvfrom(fd[i], buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
                if (n < 4)
                    continue;
                int to;
                if (ntohs(from.sin_port) == prog_port[i]) {
                    const int dst = buf[2] << 8 | buf[3];
                    to = dst == amf_sctp ? amf_udp : prog_port[1 - i];
                } else {
                    to = prog_port[i];
                }
                struct sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons((uint16_t)to);
                sendto(fd[i], buf, (size_t)n, 0, (struct sockaddr *)&a, sizeof(a));
            }
        }
    }
    ~Relay()
    {
        stop = true;
        if (th.joinable())
            th.join();
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

pid_t
spawn(const std::vector<std::string> &argv, const std::string &out)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &def);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, &at, args.data(), environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int
count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/// One ng-eNB: macro eNB @p enb_id of 00101, one cell (PCI @p pci, cell 1,
/// 5GC TAC @p tac) whose E-UTRA neighbour is the other's cell.
std::string
config(const std::string &dir, const std::string &name, int enb_id, int pci, int tac,
       int neigh_pci, int neigh_enb, int neigh_tac, int udp, int remote_udp, int amf_port)
{
    char neigh_cell[16];
    snprintf(neigh_cell, sizeof(neigh_cell), "0x%X", (unsigned)(neigh_enb << 8 | 1));
    // The bearer template of a cell on the 5G core has its NR PDCP settings.
    std::string keys = NORVEX_TEST_CELL_SI_KEYS;
    keys.replace(keys.find(" pdcp_config:"), 0, " nr_pdcp_config: {},");
    std::string c =
            "{ log_options: \"all.level=error,xnap.level=debug,xnap.max_size=4000,"
            "ngap.level=debug,ngap.max_size=1\","
            " log_filename: \"" + dir + name + ".log\", com_addr: \"127.0.0.1:0\","
            " rf_driver: { name: \"dummy\" }, tx_gain: 90, rx_gain: 60,"
            " enb_id: " + std::to_string(enb_id) + ","
            " amf_list: [ { amf_addr: \"127.0.0.1:" + std::to_string(amf_port) + "\" } ],"
            " gtp_addr: \"127.0.0.1:0\", gtp_socket_size: 65536,"
            " xn_peers: [ \"127.0.0.1\" ], xn_timer: 1000,"
            " sctp_usrsctp: { udp_port: " + std::to_string(udp) +
            ", remote_udp_port: " + std::to_string(remote_udp) + " },"
            " cell_list: [ { dl_earfcn: 3350, n_id_cell: " + std::to_string(pci) +
            ", cell_id: 1, tac: 1, root_sequence_index: 204, n_antenna_dl: 1,"
            " n_rb_dl: 50, cyclic_prefix: 'normal', plmn_list: ['00101'],"
            " plmn_list_5gc: [ { plmn_ids: [ { plmn: '00101', reserved: false } ], tac: " +
            std::to_string(tac) + " } ],"
            " cipher_algo_pref: [], integ_algo_pref: [2, 1], pdsch_dedicated: {},"
            " ncell_list: [ { n_id_cell: " + std::to_string(neigh_pci) +
            ", dl_earfcn: 3350, cell_id: " + neigh_cell + ", plmn: '00101', tac: 1, tac_5gc: " +
            std::to_string(neigh_tac) + " } ]," + keys + " } ] }";
    const std::string path = dir + name + ".cfg";
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return "";
    fputs(c.c_str(), f);
    fclose(f);
    return path;
}

/// The AMF: one association per program, each NG Setup Request answered.
struct Amf {
    struct Assoc {
        sctp_test::Owner owner;
        SctpEndpoint *ep = nullptr;
        size_t seen = 0;
        bool setup = false;
    };
    /// The server's log lines: first member, the server's log opaque is
    /// this record.
    sctp_test::Owner srv_owner;
    std::unique_ptr<sctp_test::Loop> loop = std::make_unique<sctp_test::Loop>();
    SctpServer *srv = nullptr;
    std::vector<std::unique_ptr<Assoc>> assocs;

    static SctpEndpoint *accept(void *opaque, SctpServer *, const struct sockaddr_storage *)
    {
        Amf *a = static_cast<Amf *>(opaque);
        auto s = std::make_unique<Assoc>();
        s->ep = tvk_new<SctpEndpoint>();
        sctp_server_client_init(s->ep, 0, 2, sctp_test::Owner::log_cb, sctp_test::Owner::event_cb,
                                &s->owner);
        SctpEndpoint *ep = s->ep;
        a->assocs.push_back(std::move(s));
        return ep;
    }
    bool listen(int port)
    {
        const auto addr = sctp_test::loopback(port);
        srv = sctp_server_listen(loop->set, &addr, 8, sctp_test::Owner::log_cb, accept, this);
        return srv != nullptr;
    }
    void send(Assoc *s, const ng_test::AmfPdu &p)
    {
        const Bytes b = p.encode();
        sctp_sendmsg_retry(sctp_get_fd(s->ep), htonl(SCTP_PPID_NGAP), 0, b.data(), (int)b.size(),
                           5);
    }
    /// One round: the stack, then every new NG Setup Request answered.
    void step()
    {
        loop->step();
        sctp_test::stack()->poll(sctp_test::stack(), nullptr, 0, 5);
        for (auto &s : assocs)
            for (; s->seen < s->owner.messages.size(); s->seen++) {
                const std::string &m = s->owner.messages[s->seen];
                ng_test::NgPdu p(Bytes(m.begin(), m.end()));
                if (p.kind() == AP_INITIATING_MESSAGE && p.code() == 21) {
                    send(s.get(), ng_test::NgTestAmf::setup_response());
                    s->setup = true;
                }
            }
    }
    bool run_until(const std::function<bool()> &done, int timeout_ms)
    {
        const int64_t end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            step();
            if (done())
                return true;
        }
        return false;
    }
    ~Amf()
    {
        // The stack settles the aborted associations first; the server
        // ends the rest, and their records go after it.
        run_until([] { return false; }, 300);
        if (srv)
            sctp_server_free(srv);
        for (auto &s : assocs)
            tvk_free(s->ep);
    }
};

} // namespace

TEST(XnProgram, TwoNgEnbsSetUpXnAfterNgSetup)
{
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built");
    if (sctp_test::stack_port() <= 0 || !sctp_test::stack())
        GTEST_SKIP() << "the user-space SCTP stack could not start";
    Relay relay;
    ASSERT_TRUE(relay.open());
    const int pa = norvex_test::reserve_port(), pb = norvex_test::reserve_port();
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    ASSERT_NE(pa, pb);
    Amf amf;
    const int amf_port = ng_test::g_next_port++;
    ASSERT_TRUE(amf.listen(amf_port));
    relay.prog_port[0] = pa;
    relay.prog_port[1] = pb;
    relay.amf_udp = sctp_test::stack_port();
    relay.amf_sctp = amf_port;
    relay.start();
    const std::string dir = "/tmp/norvex_xn_" + std::to_string(getpid()) + "_";
    const std::string ca = config(dir, "a", 0x1A2D0, 1, 0x101, 9, 0x1A2D1, 0x102, pa,
                                  relay.port[0], amf_port);
    const std::string cb = config(dir, "b", 0x1A2D1, 9, 0x102, 1, 0x1A2D0, 0x101, pb,
                                  relay.port[1], amf_port);
    ASSERT_FALSE(ca.empty());
    ASSERT_FALSE(cb.empty());

    // The independent view: a capture of the stacks' ports and the relay's
    // (stopped on every way out).
    norvex_test::LoopbackCapture cap;
    const bool captured = cap.start(
            dir + "xn.pcap", {pa, pb, relay.port[0], relay.port[1], sctp_test::stack_port()});
    const std::string &pcap = cap.pcap();
    const pid_t b = spawn({program, cb}, dir + "b.out");
    ASSERT_GT(b, 0);
    // A starts once B's NG setup is done: B's Xn association towards A
    // fails until A is up and comes back on its retry timer, so the two
    // requests seldom cross. When they do (A's start-up took as long as B's
    // retry), each answers the other's request and the two keep the
    // association opened by A.
    const bool b_up = amf.run_until(
            [&] { return amf.assocs.size() == 1 && amf.assocs[0]->setup; }, 30000);
    const pid_t a = b_up ? spawn({program, ca}, dir + "a.out") : -1;
    EXPECT_TRUE(b_up) << norvex_test::read_file(dir + "b.out");
    ASSERT_GT(a, 0);
    std::string la, lb;
    const bool done = amf.run_until(
            [&] {
                la = norvex_test::read_file(dir + "a.log");
                lb = norvex_test::read_file(dir + "b.log");
                if (count_of(la + lb, "Xn setup request") < 4)
                    return false;
                if (count_of(la + lb, "keeping the association") > 0)
                    return count_of(la + lb, "Xn setup response") >= 4;
                return count_of(la + lb, "Xn setup response") >= 2 &&
                       count_of(la + lb, "Xn setup failure") >= 2;
            },
            40000);
    // An AMF region change at both: each tells the other. Either may have
    // sent an update before (an Xn set-up answered before its own NG set-up
    // was done is followed by one once it is), and either may hear of the
    // other's change before of its own: a side is done once it sent an
    // update after the AMF's and every update it sent was acknowledged.
    const std::regex sent_update(R"(\[XnAP\] TO \S+ NG-RAN node configuration update\n)");
    const std::regex sent_ack(R"(\[XnAP\] TO \S+ NG-RAN node configuration update acknowledge)");
    const std::regex got_ack(R"(\[XnAP\] FROM \S+ NG-RAN node configuration update acknowledge)");
    auto matches = [](const std::string &t, const std::regex &re) {
        return (int)std::distance(std::sregex_iterator(t.begin(), t.end(), re),
                                  std::sregex_iterator());
    };
    auto region_change_done = [&](const std::string &l) {
        const size_t at = l.find("AMF configuration update acknowledge");
        if (at == std::string::npos)
            return false;
        return matches(l.substr(at), sent_update) >= 1 &&
               matches(l, got_ack) >= matches(l, sent_update);
    };
    bool updated = false;
    if (done) {
        ng_test::AmfPdu p(AP_INITIATING_MESSAGE, 0, asn1_type_ngap_AMFConfigurationUpdate, 0);
        auto *g = p.add<Ngap_ServedGUAMIList>(96, asn1_type_ngap_ServedGUAMIList, 0);
        CnGuami guami = ng_test::kGuami;
        guami.region_id = 0x81;
        ngap_set_guami(&ng_test::grow(g)->gUAMI, &guami);
        for (auto &s : amf.assocs)
            amf.send(s.get(), p);
        updated = amf.run_until(
                [&] {
                    la = norvex_test::read_file(dir + "a.log");
                    lb = norvex_test::read_file(dir + "b.log");
                    return region_change_done(la) && region_change_done(lb);
                },
                20000);
    }
    const int sa = norvex_test::stop_child(a, SIGTERM), sb = norvex_test::stop_child(b, SIGTERM);
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << norvex_test::read_file(dir + "a.out");
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << norvex_test::read_file(dir + "b.out");
    la = norvex_test::read_file(dir + "a.log");
    lb = norvex_test::read_file(dir + "b.log");
    ASSERT_TRUE(done) << la << "\n-----\n" << lb;
    EXPECT_TRUE(updated) << la << "\n-----\n" << lb;
    const bool crossed = count_of(la + lb, "keeping the association") > 0;
    for (const std::string *l : {&la, &lb}) {
        EXPECT_EQ(count_of(*l, "TO 127.0.0.1:38422 Xn setup request"), 1);
        EXPECT_EQ(count_of(*l, "Xn setup response"), crossed ? 2 : 1);
    }
    // Every update either sent was acknowledged by the other.
    EXPECT_EQ(matches(la, sent_update), matches(lb, sent_ack));
    EXPECT_EQ(matches(lb, sent_update), matches(la, sent_ack));
    if (crossed) {
        EXPECT_EQ(count_of(la, "keeping the association opened by this node"), 1);
        EXPECT_EQ(count_of(la + lb, "Xn connection for same NG-RAN Node ID already setup"), 2);
        EXPECT_EQ(count_of(la + lb, "Xn setup failure"), 0);
    } else {
        EXPECT_EQ(count_of(la + lb, "Xn connection for same NG-RAN Node ID already setup"), 1);
        EXPECT_EQ(count_of(la + lb, "FROM 127.0.0.1:38422 Xn setup failure"), 1);
    }
    // What each announced: its ng-eNB identity, its cell and its TAC.
    EXPECT_NE(la.find("enb-ID-macro: '1A2D0'H"), std::string::npos) << la;
    EXPECT_NE(lb.find("enb-ID-macro: '1A2D1'H"), std::string::npos);
    // The region change: 0x81 added, 0x80 removed.
    EXPECT_NE((la + lb).find("amf-region-id '81'H"), std::string::npos);

    if (captured) {
        // Everything the programs, the relay and the AMF sent is in the file.
        ASSERT_TRUE(cap.stop()) << cap.state();
        std::string ports;
        for (int p : {pa, pb, relay.port[0], relay.port[1], sctp_test::stack_port()})
            ports += " -d udp.port==" + std::to_string(p) + ",sctp";
        const std::string decode = "/usr/bin/tshark -r " + pcap + ports +
                                   " -Y xnap -T fields -e xnap.procedureCode"
                                   " -e e212.mcc -e xnap.e_utra_pci -e _ws.malformed 2>/dev/null";
        const auto lines = norvex_test::lines_of(norvex_test::run_command(decode));
        int setups = 0, updates = 0;
        for (const auto &l : lines) {
            EXPECT_EQ(l.find("Malformed"), std::string::npos) << l;
            if (l.rfind("17\t", 0) == 0)
                setups++;
            else if (l.rfind("18\t", 0) == 0)
                updates++;
        }
        // Two requests, then a response and a failure or two responses; the
        // region change and its acknowledge both ways.
        EXPECT_GE(setups, 4) << norvex_test::run_command(decode);
        EXPECT_GE(updates, 4);
        const std::string expert = norvex_test::run_command(
                "/usr/bin/tshark -r " + pcap + ports + " -Y '(xnap || ngap) && _ws.malformed'"
                " 2>/dev/null");
        EXPECT_TRUE(expert.empty()) << expert;
        const std::string ng = norvex_test::run_command("/usr/bin/tshark -r " + pcap + ports +
                                                        " -Y ngap -T fields -e ngap.procedureCode"
                                                        " 2>/dev/null");
        EXPECT_GE(count_of(ng, "21\n"), 4) << ng; // both NG setups, both ways
    }
    if (!getenv("NORVEX_KEEP_PCAP"))
        for (const char *f : {"a.log", "b.log", "a.cfg", "b.cfg", "a.out", "b.out"})
            unlink((dir + f).c_str());
    if (!captured)
        NORVEX_SKIP("no loopback capture (" << cap.why() << "): wire check skipped");
}
