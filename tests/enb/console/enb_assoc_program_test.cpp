// The association commands of the real program, on a terminal and through
// the remote API, with a test MME in this process: the program runs its
// user-space SCTP stack towards this process's stack, the MME here answers
// every S1 Setup and keeps every PDU, and an X2 peer here accepts without
// answering. The console is driven over a pseudo terminal; the remote API
// by python3-websockets (tests/enb/data/assoc_cmds_com.py). What the MME
// received is dissected by tshark's S1AP dissector.
#include "../s1ap/attach_fixture.h"
#include "enb_pty.h"
#include "enb_test_config.h"
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"

#include "common/pollset.h"
#include "common/timer.h"
#include "network/sctp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

// The test's side: its own stack towards the program's, a poll set and a
// timer wheel, the MME and the X2 peer.
struct Peers {
    const NetstackOps *stack = nullptr;
    PollSet *set = nullptr;
    TimerWheel wheel{};
    sctp_test::ServerSide mme, x2;
    SctpServer *mme_srv = nullptr, *x2_srv = nullptr;
    size_t handled = 0;
    int setups = 0;
    std::string send_errors;          ///< the errors of answers that could not be sent
    std::vector<s1_test::Bytes> pdus; ///< every PDU the MME received

    bool start(int udp, int remote_udp, int mme_port, int x2_port)
    {
        stack = sctp_usrsctp_start(udp, remote_udp);
        if (!stack)
            return false;
        set = lte_pollset_new(const_cast<NetstackOps *>(stack));
        lte_timer_wheel_init(&wheel, 1024, sctp_test::now_ms());
        const auto ma = sctp_test::loopback(mme_port), xa = sctp_test::loopback(x2_port);
        mme_srv = sctp_server_listen(set, &ma, 8, sctp_test::Owner::log_cb,
                                     sctp_test::ServerSide::accept, &mme);
        x2_srv = sctp_server_listen(set, &xa, 8, sctp_test::Owner::log_cb,
                                    sctp_test::ServerSide::accept, &x2);
        return mme_srv && x2_srv;
    }
    ~Peers()
    {
        for (SctpEndpoint *ep : mme.eps)
            sctp_end(ep, 0);
        for (SctpEndpoint *ep : x2.eps)
            sctp_end(ep, 0);
        if (mme_srv)
            sctp_server_free(mme_srv);
        if (x2_srv)
            sctp_server_free(x2_srv);
        if (set) {
            lte_pollset_free(set);
            lte_timer_wheel_end(&wheel);
        }
        if (stack)
            sctp_usrsctp_stop();
    }
    // One round: every new MME PDU is kept; an S1 Setup Request is answered.
    void step()
    {
        int stop = 0;
        lte_pollset_poll_nowait(set, &stop);
        lte_timer_wheel_run(&wheel, sctp_test::now_ms() + 1);
        for (; handled < mme.owner.messages.size(); handled++) {
            const std::string &m = mme.owner.messages[handled];
            const s1_test::Bytes b(m.begin(), m.end());
            pdus.push_back(b);
            s1_test::Pdu p(b);
            if (p.kind() == AP_INITIATING_MESSAGE && p.code() == 17 && !mme.eps.empty()) {
                const s1_test::Bytes r = s1_test::S1TestMme::setup_response().encode();
                if (sctp_sendmsg_retry(sctp_get_fd(mme.eps.back()), htonl(SCTP_PPID_S1AP), 0,
                                       r.data(), (int)r.size(), 5) >= 0)
                    setups++;
                else
                    send_errors += std::string(strerror(errno)) + "; ";
            }
        }
        stack->poll(stack, nullptr, 0, 2);
    }
    sctp_test::StackCpuWait cpu;
    /// Steps until @p done holds; @p timeout_ms bounds the time the stacks
    /// had a processor (see sctp_test::StackCpuWait).
    bool run_until(const std::function<bool()> &done, int timeout_ms)
    {
        return cpu.run_until(done, [this] { step(); }, timeout_ms);
    }
    int count(int code) const
    {
        int n = 0;
        for (const auto &b : pdus) {
            s1_test::Pdu p(b);
            n += p.kind() == AP_INITIATING_MESSAGE && p.code() == code;
        }
        return n;
    }
    /// How far the MME got: associations accepted (the program's SCTP port
    /// and the endpoint's state of each), PDUs received, set-ups answered and
    /// answers that failed.
    std::string state() const
    {
        std::string a;
        for (const SctpEndpoint *ep : mme.eps)
            a += " " + std::to_string(lte_sockaddr_get_port(&ep->remote_addr)) + ":" +
                 std::to_string((int)ep->state);
        // The MME side's association changes (state/error) and other
        // notifications, then its endpoints' log lines.
        std::string n;
        for (const NetstackSctpNotification &x : mme.owner.notifs)
            n += x.type == NETSTACK_SN_ASSOC_CHANGE
                         ? " assoc_change=" + std::to_string(x.state) + "/" + std::to_string(x.error)
                         : " type=" + std::to_string(x.raw_type);
        std::string logs;
        for (const std::string &l : mme.owner.logs)
            logs += l;
        return "associations=" + std::to_string(mme.eps.size()) + a +
               " waits of the stack and remote-API threads for a processor=" +
               std::to_string(cpu.starved_ms) + " ms" +
               " pdus=" + std::to_string(mme.owner.messages.size()) +
               " setups=" + std::to_string(setups) + " send errors: " + send_errors +
               "\nthe MME's notifications:" + n + "\nits log:\n" + logs +
               "threads that waited long: " + cpu.report();
    }
};

std::string
write_config(const std::string &dir, int udp, int remote_udp, int com, int mme_port)
{
    const std::string c =
            "{ log_options: \"all.level=error,s1ap.level=debug\", log_filename: \"" + dir +
            "/enb.log\", com_addr: \"127.0.0.1:" + std::to_string(com) +
            "\", rf_driver: { name: \"dummy\" }, tx_gain: 90, rx_gain: 60, enb_id: 0x1A2D0,"
            " mme_list: [ { mme_addr: \"127.0.0.1:" +
            std::to_string(mme_port) +
            "\" } ], gtp_addr: \"127.0.0.1:0\", gtp_socket_size: 65536, cn_timer: 1000,"
            " sctp_usrsctp: { udp_port: " +
            std::to_string(udp) + ", remote_udp_port: " + std::to_string(remote_udp) +
            " }, cell_list: [ { dl_earfcn: 3350, n_id_cell: 1, cell_id: 1, tac: 1,"
            " root_sequence_index: 204, n_antenna_dl: 1, n_rb_dl: 50, cyclic_prefix: 'normal',"
            " plmn_list: ['00101'], cipher_algo_pref: [], integ_algo_pref: [2, 1],"
            " pdsch_dedicated: {}, " NORVEX_TEST_CELL_SI_KEYS " } ] }";
    const std::string path = dir + "/enb.cfg";
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return "";
    fputs(c.c_str(), f);
    fclose(f);
    return path;
}

TEST(EnbAssocConsole, ConsoleRemoteApiAndTestMme)
{
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built");
    const int ours = norvex_test::reserve_port();
    const int theirs = norvex_test::reserve_port();
    const int com = norvex_test::reserve_port();
    // SCTP ports live inside the two user-space stacks.
    const int mme_port = 30000 + ours % 20000, x2_port = mme_port + 2;
    Peers peers;
    if (!peers.start(ours, theirs, mme_port, x2_port))
        NORVEX_SKIP("the user-space SCTP stack could not start");
    char d[] = "/tmp/norvex_assoc_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string cfg = write_config(d, theirs, ours, com, mme_port);
    ASSERT_FALSE(cfg.empty());

    norvex_test::EnbPty pty;
    ASSERT_TRUE(pty.start({cfg}));
    peers.cpu.pids = {getpid(), pty.pid};
    ASSERT_TRUE(pty.expect("(enb) ", 60000)) << pty.out;
    ASSERT_TRUE(peers.run_until([&] { return peers.setups >= 1; }, 30000))
            << "no S1 Setup: " << peers.state() << "; the program's log is in " << d;
    const std::string mme = "127.0.0.1:" + std::to_string(mme_port);
    const std::string up = "  - server=" + mme + " state=setup_done PLMN=00101\n";
    std::string s;
    ASSERT_TRUE(peers.run_until(
            [&] {
                s = pty.command("s1");
                return s.find(up) != std::string::npos;
            },
            20000))
            << s << peers.state();
    EXPECT_EQ(s, "eNB S1 connection state:\n" + up);

    // Errors of the address argument.
    EXPECT_EQ(pty.command("s1disconnect [zz"), "invalid server address\n");
    EXPECT_EQ(pty.command("s1disconnect 127.0.0.9"), "unknown server address\n");
    EXPECT_EQ(pty.command("ngconnect 127.0.0.9"), "unknown server address\n");
    EXPECT_EQ(pty.command("x2connect [zz"), "invalid X2 peer address\n");
    EXPECT_EQ(pty.command("x2disconnect 127.0.0.9"), "unknown X peer address\n");
    EXPECT_EQ(pty.command("xnconnect 127.0.0.1"), "no NG connection setup\n");
    EXPECT_EQ(pty.command("m2"), "No M2 connection\n");
    EXPECT_EQ(pty.command("m2connect"), "no MBMS Service Area configured\n");
    EXPECT_EQ(pty.command("ng"), "");
    EXPECT_EQ(pty.command("xn"), "");
    EXPECT_NE(pty.command("x2connect").find("x2connect"), std::string::npos);

    // Off, then on again by address (the MME answers the new set-up).
    EXPECT_EQ(pty.command("s1disconnect " + mme), "");
    EXPECT_EQ(pty.command("s1"), "eNB S1 connection state:\n  - server=" + mme + " state=off\n");
    const int before = peers.setups;
    EXPECT_EQ(pty.command("s1connect " + mme), "");
    EXPECT_TRUE(peers.run_until([&] { return peers.setups > before; }, 20000)) << peers.state();
    EXPECT_TRUE(peers.run_until(
            [&] {
                s = pty.command("s1");
                return s.find(up) != std::string::npos;
            },
            20000))
            << s << peers.state();

    // An X2 peer that accepts without answering: listed as connected.
    const std::string x2 = "127.0.0.1:" + std::to_string(x2_port);
    EXPECT_EQ(pty.command("x2connect " + x2), "");
    EXPECT_TRUE(peers.run_until(
            [&] {
                s = pty.command("x2");
                return s == "  - server=" + x2 + " state=connected\n";
            },
            20000))
            << s << peers.state();
    EXPECT_EQ(pty.command("x2disconnect 127.0.0.1"), "");
    EXPECT_EQ(pty.command("x2"), "");
    // The hidden command is not in the help list but answers.
    EXPECT_EQ(pty.command("help").find("cnconnect"), std::string::npos);
    EXPECT_EQ(pty.command("!cnconnect"), "");

    // The remote API through an independent client, the MME pumped meanwhile.
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0) {
        const std::string out = std::string(d) + "/py.txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const std::string script = NORVEX_TEST_DATA_DIR "/assoc_cmds_com.py";
        const std::string a1 = std::to_string(com), a2 = std::to_string(mme_port),
                          a3 = std::to_string(x2_port);
        const char *argv[] = {"/usr/bin/python3", script.c_str(), a1.c_str(),
                              a2.c_str(),         a3.c_str(),     nullptr};
        pid_t py;
        ASSERT_EQ(posix_spawn(&py, argv[0], &fa, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status = -1;
        const bool ended =
                peers.run_until([&] { return waitpid(py, &status, WNOHANG) == py; }, 150000);
        if (!ended) {
            kill(py, SIGKILL);
            waitpid(py, &status, 0);
        }
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << norvex_test::read_file(out) << "the test MME: " << peers.state();
        // What the commands sent, as the MME received it: eNB Configuration
        // Update (29), PWS Restart (49) and Failure (51) Indications, one
        // Reset (14) of the whole interface.
        peers.run_until([&] { return peers.count(14) >= 1; }, 5000);
        EXPECT_EQ(peers.count(29), 1);
        EXPECT_EQ(peers.count(49), 1);
        EXPECT_EQ(peers.count(51), 1);
        EXPECT_EQ(peers.count(14), 1);
        for (const auto &b : peers.pdus) {
            s1_test::Pdu p(b);
            if (p.kind() != AP_INITIATING_MESSAGE)
                continue;
            if (p.code() == 14) {
                EXPECT_EQ(p.cause(), std::make_pair(4, 3)); // misc, om-intervention
                const auto *rt = p.ie<S1ap_ResetType>(92, asn1_type_s1ap_ResetType);
                ASSERT_NE(rt, nullptr);
                EXPECT_EQ(rt->choice, 0u);
            } else if (p.code() == 49) {
                EXPECT_EQ(p.ie_list(), (std::vector<std::pair<int, int>>{
                                               {182, 0}, {59, 0}, {188, 0}, {190, 0}}));
            } else if (p.code() == 51) {
                EXPECT_EQ(p.ie_list(), (std::vector<std::pair<int, int>>{{222, 0}, {59, 0}}));
            }
        }
        // tshark's own dissector reads them without a malformed mark.
        std::vector<std::pair<std::string, s1_test::Bytes>> frames;
        for (const auto &b : peers.pdus)
            frames.emplace_back("s1ap", b);
        const auto rows =
                attach_test::tshark_capture(frames, {"s1ap.procedureCode", "_ws.malformed",
                                                     "e212.mcc", "s1ap.cell_ID", "s1ap.tAC"});
        if (!rows.empty()) {
            ASSERT_EQ(rows.size(), peers.pdus.size());
            std::string all;
            for (const auto &r : rows) {
                std::vector<std::string> f(1);
                for (char ch : r) {
                    if (ch == '|')
                        f.emplace_back();
                    else
                        f.back() += ch;
                }
                ASSERT_GE(f.size(), 2u) << r;
                EXPECT_TRUE(f[1].empty()) << "malformed: " << r;
                all += r + "\n";
            }
            EXPECT_NE(all.find("49|"), std::string::npos) << all;
            EXPECT_NE(all.find("51|"), std::string::npos) << all;
        }
    }

    pty.type("quit");
    const int status = pty.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << pty.out;
    norvex_test::remove_run_dir(d);
}

} // namespace
