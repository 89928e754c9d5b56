// M2 of the real program with a test MCE in this process: the program runs
// its user-space SCTP stack towards this process's stack, where the MCE
// listens on the configured `mbmsgw_addr`, answers M2 Setup and then starts
// sessions and sends scheduling information. The console's "m2" and "mbms"
// commands and the remote API's "m2" show the result.
#include "../../network/sctp_env.h"
#include "../console/enb_pty.h"
#include "enb_test_config.h"
#include "m2_test_mce.h"
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"

#include "common/pollset.h"
#include "common/timer.h"
#include "network/network.h"
#include "network/sctp.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

using namespace m2_test;

// The MCE: its own stack, a poll set, a timer wheel and the listening side.
struct Mce {
    const NetstackOps *stack = nullptr;
    PollSet *set = nullptr;
    TimerWheel wheel{};
    sctp_test::ServerSide side;
    SctpServer *srv = nullptr;

    bool start(int udp, int remote_udp, int port)
    {
        stack = sctp_usrsctp_start(udp, remote_udp);
        if (!stack)
            return false;
        set = lte_pollset_new(const_cast<NetstackOps *>(stack));
        lte_timer_wheel_init(&wheel, 1024, sctp_test::now_ms());
        const auto a = sctp_test::loopback(port);
        srv = sctp_server_listen(set, &a, 2, sctp_test::Owner::log_cb,
                                 sctp_test::ServerSide::accept, &side);
        return srv != nullptr;
    }
    ~Mce()
    {
        for (SctpEndpoint *ep : side.eps)
            sctp_end(ep, 0);
        if (srv)
            sctp_server_free(srv);
        if (set) {
            lte_pollset_free(set);
            lte_timer_wheel_end(&wheel);
        }
        if (stack)
            sctp_usrsctp_stop();
    }
    void step()
    {
        int stop = 0;
        lte_pollset_poll_nowait(set, &stop);
        lte_timer_wheel_run(&wheel, sctp_test::now_ms() + 1);
        stack->poll(stack, nullptr, 0, 2);
    }
    sctp_test::StackCpuWait cpu; ///< set to this process and the program once it runs
    /// Steps until @p done holds; @p timeout_ms bounds the time the stacks
    /// had a processor (see sctp_test::StackCpuWait).
    bool run_until(const std::function<bool()> &done, int timeout_ms)
    {
        return cpu.run_until(done, [this] { step(); }, timeout_ms);
    }
    size_t received() const { return side.owner.messages.size(); }
    Bytes message(size_t i) const
    {
        const std::string &m = side.owner.messages[i];
        Bytes b(m.begin(), m.end());
        record(b);
        return b;
    }
    bool send(const Bytes &b)
    {
        return !side.eps.empty() &&
               sctp_sendmsg_retry(sctp_get_fd(side.eps.back()), htonl(SCTP_PPID_M2AP), 0,
                                  b.data(), (int)b.size(), 5) >= 0;
    }
    /// Sends @p b and waits for the next message.
    Bytes exchange(const Bytes &b)
    {
        const size_t n = received();
        if (!send(b) || !run_until([&] { return received() > n; }, 20000))
            return {};
        return message(n);
    }
};

std::string
write_config(const std::string &dir, int udp, int remote_udp, int com, int mce_port,
             bool with_mbmsgw = true)
{
    const std::string mbmsgw =
            with_mbmsgw ? "mbmsgw_addr: \"127.0.0.1:" + std::to_string(mce_port) + "\", " : "";
    const std::string c =
            "{ log_options: \"all.level=error,m2ap.level=debug,mac.level=debug\", log_filename: \"" + dir +
            "/enb.log\", com_addr: \"127.0.0.1:" + std::to_string(com) +
            "\", rf_driver: { name: \"dummy\" }, tx_gain: 90, rx_gain: 60, enb_id: 0x1A2D0,"
            " mme_list: [ { mme_addr: \"127.0.0.1:" +
            std::to_string(mce_port + 1) +
            "\" } ], " + mbmsgw +
            "gtp_addr: \"127.0.0.1:0\", gtp_socket_size: 65536, m2_timer: 1000,"
            " sctp_usrsctp: { udp_port: " +
            std::to_string(udp) + ", remote_udp_port: " + std::to_string(remote_udp) +
            " }, cell_list: [ { dl_earfcn: 3350, n_id_cell: 1, cell_id: 1, tac: 1,"
            " root_sequence_index: 204, n_antenna_dl: 1, n_rb_dl: 50, cyclic_prefix: 'normal',"
            " plmn_list: ['00101'], cipher_algo_pref: [], integ_algo_pref: [2, 1],"
            " pdsch_dedicated: {}, mbms: { synchronization_area_id: 7,"
            " service_area_id_list: [1, 2], sib13_periodicity: 32, notification_config: {"
            " notification_repetition_coeff: 2, notification_offset: 0,"
            " notification_sf_index: 1 } }, " NORVEX_TEST_CELL_SI_KEYS " } ] }";
    const std::string path = dir + "/enb.cfg";
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return "";
    fputs(c.c_str(), f);
    fclose(f);
    return path;
}

TEST(M2Program, SetupSessionsAndSchedulingWithATestMce)
{
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built");
    const int ours = norvex_test::reserve_port();
    const int theirs = norvex_test::reserve_port();
    const int com = norvex_test::reserve_port();
    const int mce_port = 30000 + ours % 20000;
    Mce mce;
    if (!mce.start(ours, theirs, mce_port))
        NORVEX_SKIP("the user-space SCTP stack could not start");
    char d[] = "/tmp/norvex_m2_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string cfg = write_config(d, theirs, ours, com, mce_port);
    ASSERT_FALSE(cfg.empty());

    norvex_test::EnbPty pty;
    ASSERT_TRUE(pty.start({cfg}));
    mce.cpu.pids = {getpid(), pty.pid};
    ASSERT_TRUE(pty.expect("(enb) ", 60000)) << pty.out;

    // M2 Setup Request with the cell, its synchronisation and service areas.
    ASSERT_TRUE(mce.run_until([&] { return mce.received() >= 1; }, 30000))
            << "no M2 Setup; waits of the stack and remote-API threads for a processor: "
            << mce.cpu.starved_ms << " ms; threads that waited long: " << mce.cpu.report();
    const std::string server = "127.0.0.1:" + std::to_string(mce_port);
    {
        Pdu p(mce.message(0));
        ASSERT_EQ(p.kind(), AP_INITIATING_MESSAGE);
        EXPECT_EQ(p.code(), M2AP_PROC_M2_SETUP);
        const auto *cl = static_cast<const M2ap_ENB_MBMS_Configuration_data_List *>(
                m2ap_find_ie(p.ies(), M2AP_IE_ENB_MBMS_CONFIGURATION_DATA_LIST,
                             asn1_type_m2ap_ENB_MBMS_Configuration_data_List));
        ASSERT_NE(cl, nullptr);
        ASSERT_EQ(cl->count, 1u);
    }
    std::string s = pty.command("m2");
    EXPECT_EQ(s.find("state=setup_done"), std::string::npos) << s;

    // Set up: the cell (0x1A2D001) in area 1, and reserved in area 2.
    const uint32_t me = (0x1A2D0u << 8) | 1;
    ASSERT_TRUE(mce.send(setup_response({{{me, false}}, {{me, true}}})));
    ASSERT_TRUE(mce.run_until(
            [&] {
                s = pty.command("m2");
                return s.find("state=setup_done") != std::string::npos;
            },
            20000))
            << s;
    EXPECT_EQ(s, "M2 connection state:\n  - server=" + server + " state=setup_done\n");

    // Sessions: a service area list of 5 octets (two areas) is taken, one
    // of 4 octets is refused.
    {
        Pdu p(mce.exchange(session_start(0x10001, 0x111, {1, 0, 1, 0, 9}, "239.1.2.3", 0x100)));
        EXPECT_EQ(p.kind(), AP_SUCCESSFUL_OUTCOME);
        EXPECT_EQ(p.u32(M2AP_IE_ENB_MBMS_M2AP_ID, asn1_type_m2ap_ENB_MBMS_M2AP_ID), 1);
    }
    {
        Pdu p(mce.exchange(session_start(0x10002, 0x222, {1, 0, 1, 0}, "239.1.2.3", 0x200)));
        EXPECT_EQ(p.kind(), AP_UNSUCCESSFUL_OUTCOME);
        EXPECT_EQ(p.cause(), std::make_pair(3, 1)); // protocol, abstract-syntax-error-reject
    }
    // Scheduling information: area 1 with one PMCH carrying the session.
    {
        Pdu p(mce.exchange(scheduling({{3, 0, {{0x111, 1}}}})));
        EXPECT_EQ(p.kind(), AP_SUCCESSFUL_OUTCOME);
        EXPECT_EQ(p.code(), M2AP_PROC_SCHEDULING_INFORMATION);
    }
    s = pty.command("mbms");
    EXPECT_NE(s.find("MBSFN area_id=1: sf_count=8\n"), std::string::npos) << s;
    EXPECT_NE(s.find("  PMCH 0: sf_count=4 "), std::string::npos) << s;
    EXPECT_NE(s.find("    Service 0x000111: fifo_len=0"), std::string::npos) << s;
    EXPECT_EQ(s.find("area_id=2"), std::string::npos) << s;
    {
        Pdu p(mce.exchange(session_stop(0x10001)));
        EXPECT_EQ(p.kind(), AP_SUCCESSFUL_OUTCOME);
        EXPECT_EQ(p.code(), M2AP_PROC_SESSION_STOP);
    }

    // The remote API through an independent client.
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0) {
        // The client bounds its run itself (100 s), not by the library's
        // opening deadline or keep-alive pings: on a loaded machine starting
        // the interpreter alone can take many seconds. The check waits for
        // the client's end, which the shell marks.
        const std::string out = std::string(d) + "/py.txt";
        const std::string done = std::string(d) + "/py.done";
        const std::string cmd = "(/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/m2_com.py " +
                                std::to_string(com) + " > " + out + " 2>&1; echo $? > " + done +
                                ") &";
        ASSERT_EQ(system(cmd.c_str()), 0);
        EXPECT_TRUE(mce.run_until([&] { return access(done.c_str(), F_OK) == 0; }, 120000))
                << "the remote-API client did not end";
        const std::string got = norvex_test::read_file(out);
        const std::string waits = "threads that waited long: " + mce.cpu.report();
        // The M2AP counters of the base station, both directions.
        EXPECT_EQ(got, "setup_done " + server +
                               "\nm2_m2_setup_request=1 m2_m2_setup_response=1"
                               " m2_mbms_scheduling_information=1"
                               " m2_mbms_scheduling_information_response=1"
                               " m2_session_start_failure=1 m2_session_start_request=2"
                               " m2_session_start_response=1 m2_session_stop_request=1"
                               " m2_session_stop_response=1\n")
                << waits;
    }

    pty.type("quit");
    const int status = pty.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << pty.out;
    // The association's messages in the log at debug level.
    const std::string log = norvex_test::read_file(std::string(d) + "/enb.log");
    EXPECT_NE(log.find("M2AP"), std::string::npos);
    // The MBSFN subframes of the scheduled area went out on the PMCH.
    EXPECT_NE(log.find("prb=0:50 tb_len="), std::string::npos);
    norvex_test::remove_run_dir(d);
}

// The same program and MCE, without `mbmsgw_addr`: over several retry
// periods no association is made, the MCE hears nothing, and neither the
// terminal nor the log says anything of M2.
TEST(M2Program, WithoutMbmsgwAddrNothingConnectsAndNothingIsPrinted)
{
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built");
    const int ours = norvex_test::reserve_port();
    const int theirs = norvex_test::reserve_port();
    const int com = norvex_test::reserve_port();
    const int mce_port = 30000 + ours % 20000;
    Mce mce;
    if (!mce.start(ours, theirs, mce_port))
        NORVEX_SKIP("the user-space SCTP stack could not start");
    char d[] = "/tmp/norvex_m2_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string cfg = write_config(d, theirs, ours, com, mce_port, false);
    ASSERT_FALSE(cfg.empty());
    ASSERT_EQ(norvex_test::read_file(cfg).find("mbmsgw_addr"), std::string::npos);

    norvex_test::EnbPty pty;
    ASSERT_TRUE(pty.start({cfg}));
    mce.cpu.pids = {getpid(), pty.pid};
    ASSERT_TRUE(pty.expect("(enb) ", 60000)) << pty.out;
    // Three connect periods (m2_timer 1000 ms) and more, by the clock.
    mce.run_until([] { return false; }, 3500);
    EXPECT_EQ(mce.received(), 0u);
    EXPECT_TRUE(mce.side.eps.empty()) << "no association accepted";
    EXPECT_EQ(pty.command("m2"), "No M2 connection\n");
    // Everything the program printed before that answer.
    const std::string printed = pty.out.substr(0, pty.out.rfind("No M2 connection"));
    for (const char *word : {"M2", "MCE", "MBMS", "mbms"})
        EXPECT_EQ(printed.find(word), std::string::npos) << word << " in: " << printed;

    pty.type("quit");
    const int status = pty.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << pty.out;
    const std::string log = norvex_test::read_file(std::string(d) + "/enb.log");
    EXPECT_EQ(log.find("M2AP"), std::string::npos) << log;
    norvex_test::remove_run_dir(d);
}

} // namespace
