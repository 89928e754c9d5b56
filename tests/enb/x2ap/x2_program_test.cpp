// Two instances of the real program, each on its own user-space SCTP stack
// over UDP encapsulation, listing each other in x2_peers: X2 Setup runs both
// ways, the second association between the same two eNBs is refused with X2
// Setup Failure and ended, and both programs stop cleanly. With tshark and
// root, the loopback traffic is captured and tshark's own X2AP dissector
// reads every PDU (no malformed mark) with the announced cells.
#include "enb_test_config.h"
#include "loopback_capture.h"
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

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

/// One base station: macro eNB @p enb_id of 00101, one cell (PCI @p pci,
/// cell 1) whose E-UTRA neighbour is the other's cell, X2 towards the other
/// program's stack.
std::string
config(const std::string &name, int enb_id, int pci, int neigh_pci, int neigh_enb, int udp,
       int remote_udp)
{
    const std::string dir = "/tmp/norvex_x2_" + std::to_string(getpid()) + "_";
    char neigh_cell[16];
    snprintf(neigh_cell, sizeof(neigh_cell), "0x%X", (unsigned)(neigh_enb << 8 | 1));
    std::string c = "{ log_options: \"all.level=error,x2ap.level=debug,x2ap.max_size=4000\","
                    " log_filename: \"" + dir + name + ".log\", com_addr: \"127.0.0.1:0\","
                    " rf_driver: { name: \"dummy\" }, tx_gain: 90, rx_gain: 60,"
                    " enb_id: " + std::to_string(enb_id) + ","
                    " mme_list: [ { mme_addr: \"127.0.1.100\" } ], gtp_addr: \"127.0.0.1:0\","
                    " gtp_socket_size: 65536, x2_peers: [ \"127.0.0.1\" ], x2_timer: 1000,"
                    " icic: { icic_bitmap_dynamic_update: true },"
                    " sctp_usrsctp: { udp_port: " + std::to_string(udp) +
                    ", remote_udp_port: " + std::to_string(remote_udp) + " },"
                    " cell_list: [ { dl_earfcn: 3350, n_id_cell: " + std::to_string(pci) +
                    ", cell_id: 1, tac: 1, root_sequence_index: 204, n_antenna_dl: 1,"
                    " n_rb_dl: 50, cyclic_prefix: 'normal', plmn_list: ['00101'],"
                    " cipher_algo_pref: [], integ_algo_pref: [2, 1], pdsch_dedicated: {},"
                    " ncell_list: [ { n_id_cell: " + std::to_string(neigh_pci) +
                    ", dl_earfcn: 3350, cell_id: " + neigh_cell + ", plmn: '00101', tac: 1 } ],"
                    NORVEX_TEST_CELL_SI_KEYS " } ] }";
    const std::string path = dir + name + ".cfg";
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return "";
    fputs(c.c_str(), f);
    fclose(f);
    return path;
}

} // namespace

TEST(X2Program, TwoProgramsSetUpX2)
{
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built");
    const int pa = norvex_test::reserve_port();
    const int pb = norvex_test::reserve_port();
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    const std::string dir = "/tmp/norvex_x2_" + std::to_string(getpid()) + "_";
    const std::string ca = config("a", 0x1A2D0, 1, 9, 0x1A2D1, pa, pb);
    const std::string cb = config("b", 0x1A2D1, 9, 1, 0x1A2D0, pb, pa);
    ASSERT_FALSE(ca.empty());
    ASSERT_FALSE(cb.empty());

    // The independent view: a capture of the two stacks' ports.
    norvex_test::LoopbackCapture cap;
    const bool captured = cap.start(dir + "x2.pcap", {pa, pb});
    const std::string &pcap = cap.pcap();

    // B first: its association towards A, not yet there, comes back on its
    // retry timer. One of the two associations is set up and carries Load
    // Information both ways; the other is refused for the same eNB (X2
    // Setup Failure) or, when both came up at once and each answered the
    // other's request, ended by the larger identity (B), both keeping the
    // one opened by A.
    const pid_t b = spawn({program, cb}, dir + "b.out");
    ASSERT_GT(b, 0);
    ASSERT_TRUE(norvex_test::wait_signal_caught(b, SIGTERM));
    const pid_t a = spawn({program, ca}, dir + "a.out");
    ASSERT_GT(a, 0);
    std::string la, lb;
    const std::regex sent_load(R"(TO 127\.0\.0\.1:\d+ Load information)");
    const std::regex recv_load(R"(FROM 127\.0\.0\.1:\d+ Load information)");
    auto matches = [](const std::string &t, const std::regex &re) {
        return (int)std::distance(std::sregex_iterator(t.begin(), t.end(), re),
                                  std::sregex_iterator());
    };
    const bool done = norvex_test::wait_until(
            [&] {
                usleep(20000);
                la = norvex_test::read_file(dir + "a.log");
                lb = norvex_test::read_file(dir + "b.log");
                // Load Information follows the set-up: wait for it too, a
                // loaded machine may take a while between the two.
                return count_of(la + lb, "X2 setup request") >= 4 &&
                       (count_of(la + lb, "X2 setup failure") >= 2 ||
                        count_of(la + lb, "keeping the association") >= 1) &&
                       matches(la, sent_load) >= 1 && matches(la, recv_load) >= 1 &&
                       matches(lb, sent_load) >= 1 && matches(lb, recv_load) >= 1;
            },
            30000);
    const int sa = norvex_test::stop_child(a, SIGTERM), sb = norvex_test::stop_child(b, SIGTERM);
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << norvex_test::read_file(dir + "a.out");
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << norvex_test::read_file(dir + "b.out");
    la = norvex_test::read_file(dir + "a.log");
    lb = norvex_test::read_file(dir + "b.log");
    ASSERT_TRUE(done) << la << "\n-----\n" << lb;
    const bool crossed = count_of(la + lb, "keeping the association") > 0;
    for (const std::string *l : {&la, &lb})
        EXPECT_EQ(count_of(*l, "TO 127.0.0.1:36422 X2 setup request"), 1);
    if (crossed) {
        // Each answered the other's request; A kept its own association.
        EXPECT_EQ(count_of(la, "keeping the association opened by this eNB"), 1);
        EXPECT_EQ(count_of(la + lb, "X2 setup response"), 4);
        EXPECT_EQ(count_of(la + lb, "X2 connection for same eNB already setup\n"), 2);
        EXPECT_EQ(count_of(la + lb, "X2 setup failure"), 0);
    } else {
        for (const std::string *l : {&la, &lb})
            EXPECT_EQ(count_of(*l, "X2 setup response"), 1);
        EXPECT_EQ(count_of(la + lb, "X2 connection for same eNB already setup\n"), 1);
        EXPECT_EQ(count_of(la + lb, "FROM 127.0.0.1:36422 X2 setup failure"), 1);
    }
    // ICIC: on set-up each side sends Load Information for the neighbour
    // the other serves (twice from A when both associations came up).
    EXPECT_EQ(matches(la, sent_load), crossed ? 2 : 1);
    EXPECT_EQ(matches(lb, sent_load), 1);
    // What each announced: its eNB identity and cell with the neighbour.
    EXPECT_NE(la.find("eNB-ID macro-eNB-ID: '1A2D0'H"), std::string::npos);
    EXPECT_NE(lb.find("eNB-ID macro-eNB-ID: '1A2D1'H"), std::string::npos);

    if (captured) {
        // Everything the two programs sent is in the file.
        ASSERT_TRUE(cap.stop()) << cap.state();
        const std::string decode = "/usr/bin/tshark -r " + pcap + " -d udp.port==" +
                                   std::to_string(pa) + ",sctp -d udp.port==" +
                                   std::to_string(pb) + ",sctp -Y x2ap -T fields -e " +
                                   "x2ap.procedureCode -e x2ap.pCI -e x2ap.dL_EARFCN "
                                   "-e x2ap.rNTP_PerPRB -e x2ap.ul_interferenceindication "
                                   "-e _ws.malformed 2>/dev/null";
        const auto lines = norvex_test::lines_of(norvex_test::run_command(decode));
        int setups = 0, with_cells = 0, loads = 0;
        for (const auto &l : lines) {
            EXPECT_EQ(l.find("Malformed"), std::string::npos) << l;
            if (l.rfind("6\t", 0) == 0) {
                setups++;
                // The served cell and its neighbour: PCIs 1 and 9 on EARFCN 3350.
                if (l.find("1,9\t3350") != std::string::npos ||
                    l.find("9,1\t3350") != std::string::npos)
                    with_cells++;
            } else if (l.rfind("2\t", 0) == 0) {
                // 50 PRBs both ways: RNTP 2 x 7 octets, high interference
                // 2 x 7 octets and the flags octet (no UE: flags 0).
                loads++;
                EXPECT_NE(l.find("\t" + std::string(28, '0') + "\t" + std::string(30, '0')),
                          std::string::npos)
                        << l;
            }
        }
        // Two requests, then one response and one failure (which has no
        // cells), or two responses.
        EXPECT_EQ(setups, 4) << norvex_test::run_command(decode);
        EXPECT_EQ(with_cells, crossed ? 4 : 3);
        EXPECT_EQ(loads, crossed ? 3 : 2);
        const std::string expert = norvex_test::run_command(
                "/usr/bin/tshark -r " + pcap + " -d udp.port==" + std::to_string(pa) +
                ",sctp -d udp.port==" + std::to_string(pb) + ",sctp -Y 'x2ap && _ws.malformed'"
                " 2>/dev/null");
        EXPECT_TRUE(expert.empty()) << expert;
    }
    if (!getenv("NORVEX_KEEP_PCAP"))
        for (const char *f : {"a.log", "b.log", "a.cfg", "b.cfg", "a.out", "b.out"})
            unlink((dir + f).c_str());
    if (!captured)
        NORVEX_SKIP("no loopback capture (" << cap.why() << "): wire check skipped");
}
