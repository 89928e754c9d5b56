// The running program's statistics: the console's status display `t` on a
// pseudo terminal (grammar, headers, line formats) and the remote API's
// "stats", "ue_get", "erab_get", "qos_flow_get" and "kpi_get" read by
// python3-websockets and by the raw test client.
#include "../console/enb_pty.h"
#include "test_ports.h"
#include "test_util.h"
#include "ws_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

const std::string config = NORVEX_SOURCE_DIR "/config/enb-nbiot.cfg";

std::string
plain(const std::string &s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s.compare(i, 3, "\033[K") == 0) {
            i += 2;
            continue;
        }
        if (s[i] != '\r')
            r += s[i];
    }
    return r;
}

std::vector<std::string>
lines_of(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

// Starts a display with @p cmd and reads until @p n lines matching @p re
// were printed; the display is then stopped with [return].
std::vector<std::string>
display_lines(norvex_test::EnbPty &p, const std::string &cmd, const std::regex &re, size_t n,
              std::string *all = nullptr)
{
    p.type(cmd);
    EXPECT_TRUE(p.expect("Press [return] to stop the trace")) << p.out;
    const size_t from = p.seen;
    std::vector<std::string> got;
    for (int i = 0; i < 400 && got.size() < n; i++) {
        p.read_for(50);
        got.clear();
        for (const std::string &l : lines_of(plain(p.out.substr(from))))
            if (std::regex_match(l, re))
                got.push_back(l);
    }
    if (all)
        *all = plain(p.out.substr(from));
    p.type("");
    EXPECT_TRUE(p.expect("(enb) ")) << p.out;
    return got;
}

TEST(StatusDisplay, ConsoleGrammarAndLines)
{
    norvex_test::EnbPty p;
    ASSERT_TRUE(
            p.start({"-N", "-D", "COM_ADDR=127.0.0.1:0", "-D", "GTP_ADDR=127.0.1.1:0", "-D", "SCTP_UDP_PORT=0", config}));
    ASSERT_TRUE(p.expect("(enb) ")) << p.out;

    // Cell mode: bit-rate table of every cell, headers every 10 lines.
    const std::regex cell_line(R"( {0,3}\d+ +\d+\.?\d*  +\S+  +\d+/ *\d+\.?\d*/\d+ +)"
                               R"(\d+/ *\d+\.?\d*/\d+ +\d+\.?\d*  +\S+  +\d+/ *\d+\.?\d*/\d+ +)"
                               R"(\d+/ *\d+\.?\d*/\d+ +\d+\.?\d*)");
    std::string all;
    const auto cells = display_lines(p, "t cell 0.05", cell_line, 12, &all);
    ASSERT_GE(cells.size(), 12u) << all;
    size_t headers = 0;
    for (size_t at = all.find("  ID  act brate"); at != std::string::npos;
         at = all.find("  ID  act brate", at + 1))
        headers++;
    EXPECT_GE(headers, 2u) << all;
    EXPECT_NE(all.find("          -------------- DL ------------------|---------------- UL "
                       "--------------\n"),
              std::string::npos);

    // Only cell 1, the UL reasons, with fifteen percentages.
    const std::regex sched_line(
            R"( {0,3}\d+ +\d+/ *\d+\.?\d*/\d+ +\d+\.?\d*   (( *\d+\.?\d*) ){14} *\d+\.?\d*)");
    const auto ul = display_lines(p, "t cell cell=1 sched=ul 0.05", sched_line, 3, &all);
    ASSERT_GE(ul.size(), 3u) << all;
    for (const std::string &l : ul)
        EXPECT_EQ(l.rfind("   1 ", 0), 0u) << l;
    EXPECT_NE(all.find("  ID     iter   sched   ss cce  an csi gap drx hrq  rb amb dat  hd rep "
                       "uts slc otr\n"),
              std::string::npos)
            << all;

    // Global line: UE counts, RRC counter steps, traffic, real-time skips.
    const std::regex g_line(R"( *\d+ +\d+ +\d+( +\d+){4}( +\d+ +\d+ +\S+){2} +\d+)");
    const auto g = display_lines(p, "t g 0.05", g_line, 2, &all);
    EXPECT_GE(g.size(), 2u) << all;
    EXPECT_NE(all.find("conn stop disc prach reqst reest pagng  retx  txok brate  retx  rxok "
                       "brate  skip\n"),
              std::string::npos)
            << all;

    // The radio's trace: its header, then one line per period.
    const std::regex cpu_line(R"( *\d+\.\d% +\d+\.\d+ +\d+\.\d% +\d+\.\d+ +\d+\.\d%.*)");
    const auto cpu = display_lines(p, "t cpu 0.05", cpu_line, 2, &all);
    EXPECT_GE(cpu.size(), 2u) << all;
    EXPECT_NE(all.find("   CPU    MS/s    CPU    MS/s    CPU   min/ avg/ max sigma    U    O"),
              std::string::npos)
            << all;
    const std::regex spl_line(R"( *-?\d+\.\d +-?\d+\.\d +\d+ .*)");
    const auto spl = display_lines(p, "t spl dbm 0.05", spl_line, 2, &all);
    EXPECT_GE(spl.size(), 1u) << all;
    EXPECT_NE(all.find(" dBm "), std::string::npos) << all;

    // A period below 10 ms prints the syntax and starts nothing.
    const std::string syn = p.command("t g 0.005");
    EXPECT_NE(syn.find("t [type] [params] [period]"), std::string::npos) << syn;
    EXPECT_EQ(syn.find("Press [return]"), std::string::npos) << syn;
    EXPECT_EQ(p.command("t vrb"), "VRB not activated\n");
    EXPECT_NE(p.command("t ue 3600001").find("[period]"), std::string::npos);

    // ue mode (no UE connected: nothing but the prompt line), "0.5" is ue
    // mode too.
    p.type("t 0.5");
    EXPECT_TRUE(p.expect("Press [return] to stop the trace")) << p.out;
    p.type("");
    EXPECT_TRUE(p.expect("(enb) ")) << p.out;

    p.type("quit");
    const int status = p.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

struct Program {
    pid_t pid = -1;
    std::string out;
    ~Program()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool start(int port, const std::string &dir, const std::string &cfg = config,
               const std::string &gtp = "127.0.1.1:0")
    {
        out = dir + "/out.txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const std::string program = norvex_test::program_path();
        const std::string com = "COM_ADDR=127.0.0.1:" + std::to_string(port);
        const std::string gtp_def = "GTP_ADDR=" + gtp;
        const char *argv[] = {program.c_str(), "-N",        "-D",   com.c_str(), "-D",
                              gtp_def.c_str(), "-D", "SCTP_UDP_PORT=0", cfg.c_str(), nullptr};
        const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv),
                                   environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0;
    }
    int wait()
    {
        int status = 0;
        for (int i = 0; i < 1200; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            usleep(50000);
        }
        return -1;
    }
};

TEST(StatsRemoteApi, IndependentClient)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    char d[] = "/tmp/norvex_stats_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const int port = norvex_test::reserve_port();
    Program prog;
    ASSERT_TRUE(prog.start(port, d));
    const std::string cmd = "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/stats_com.py " +
                            std::to_string(port) + " 1 2,3 20";
    EXPECT_EQ(system(cmd.c_str()), 0) << norvex_test::read_file(prog.out);
    const int status = prog.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(system((std::string("rm -rf ") + d).c_str()), 0);
}

// The raw client: a statistics request per connection closed at once, the
// bearer list and the refused UE id.
TEST(StatsRemoteApi, RawClient)
{
    char d[] = "/tmp/norvex_stats_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const int port = norvex_test::reserve_port();
    Program prog;
    ASSERT_TRUE(prog.start(port, d));
    norvex_test::WsClient c;
    bool up = false;
    for (int i = 0; i < 400 && !up; i++) {
        up = c.open(port, true);
        if (!up) {
            c.close_now();
            usleep(50000);
        }
    }
    ASSERT_TRUE(up);
    for (int i = 0; i < 5; i++) {
        norvex_test::WsClient w;
        ASSERT_TRUE(w.open(port, true));
        EXPECT_NE(w.call(R"({"message":"stats","initial_delay":0})").find("\"cells\""),
                  std::string::npos);
    }
    const std::string e = c.call(R"({"message":"erab_get"})");
    EXPECT_NE(e.find("\"erab_list\":[]"), std::string::npos) << e;
    EXPECT_NE(e.find("\"timestamp\":"), std::string::npos) << e;
    const std::string u = c.call(R"({"message":"ue_get","ue_id":16777216})");
    EXPECT_NE(u.find("\"error\""), std::string::npos) << u;
    const std::string k = c.call(R"({"message":"kpi_get"})");
    EXPECT_NE(k.find("KPIs not activated"), std::string::npos) << k;
    c.call(R"({"message":"quit"})");
    const int status = prog.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(system((std::string("rm -rf ") + d).c_str()), 0);
}

// A copy of the configuration in @p dir whose LTE cell runs in the test
// mode @p mode; empty on failure.
std::string
test_mode_config(const std::string &dir, const std::string &mode)
{
    std::string text = norvex_test::read_file(config);
    const std::string anchor = "root_sequence_index: 204,";
    const size_t at = text.find(anchor);
    if (at == std::string::npos)
        return "";
    text.insert(at + anchor.size(), " test_mode: " + mode + ",");
    const std::string cfg = dir + "/enb-test-mode.cfg";
    FILE *f = fopen(cfg.c_str(), "w");
    if (!f)
        return "";
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return cfg;
}

// The LTE cell's DRB templates in RLC UM: with the dummy radio no UE sends
// RLC status reports, so only an unacknowledged bearer drains its queue.
bool
drbs_in_rlc_um(const std::string &cfg)
{
    std::string text = norvex_test::read_file(cfg);
    const size_t at = text.rfind("drb_config: [");
    const size_t end = at == std::string::npos ? at : text.find("    ],", at);
    if (end == std::string::npos)
        return false;
    std::string um = "drb_config: [\n";
    for (const char *qci : {"9", "7"})
        um += std::string("      { qci: ") + qci +
              ", rlc_config: { ul_um: { sn_FieldLength: \"10\" }, dl_um: { sn_FieldLength: "
              "\"10\", t_Reordering: 35 } }, pdcp_config: { discardTimer: 0, pdcp_SN_Size: "
              "\"12\" }, logical_channel_config: { priority: 10, prioritisedBitRate: 8, "
              "bucketSizeDuration: 300, logicalChannelGroup: 3 } },\n";
    text = text.substr(0, at) + um + text.substr(end);
    FILE *f = fopen(cfg.c_str(), "w");
    if (!f)
        return false;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return true;
}

// The inactivity timer of the configuration's cells set to an hour of TTIs:
// it counts the program's own TTIs, and a check that takes many of them (a
// slow host, a sanitizer build) would otherwise see its test UEs released.
bool
inactivity_of_an_hour(const std::string &cfg)
{
    std::string text = norvex_test::read_file(cfg);
    const std::string key = "inactivity_timer: 10000,";
    int n = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at), n++)
        text.replace(at, key.size(), "inactivity_timer: 3600000,");
    FILE *f = fopen(cfg.c_str(), "w");
    if (!f || n == 0) {
        if (f)
            fclose(f);
        return false;
    }
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return true;
}

// "load" test UEs fed through GTP-U on the real program: erab_get lists
// their DRBs as E-RABs, each E-RAB's DL byte total equals the payload sent
// to its tunnel, and the UE and cell bit rates carry those bytes
// (python3-websockets and a plain UDP socket as the core network's side).
TEST(StatsRemoteApi, TestUeErabsCarryGtpuTraffic)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    char d[] = "/tmp/norvex_stats_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string cfg = test_mode_config(d, "{ type: \"load\", ue_count: 3 }");
    ASSERT_FALSE(cfg.empty());
    ASSERT_TRUE(drbs_in_rlc_um(cfg));
    ASSERT_TRUE(inactivity_of_an_hour(cfg));
    const int port = norvex_test::reserve_port();
    const int gtp_port = norvex_test::reserve_port();
    Program prog;
    ASSERT_TRUE(prog.start(port, d, cfg, "127.0.1.1:" + std::to_string(gtp_port)));
    const std::string cmd = "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/stats_gtpu.py " +
                            std::to_string(port) + " 127.0.1.1 " + std::to_string(gtp_port) + " 3";
    EXPECT_EQ(system(cmd.c_str()), 0) << norvex_test::read_file(prog.out);
    const int status = prog.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(system((std::string("rm -rf ") + d).c_str()), 0);
}

// A cell in "load" test mode on the real program: ue_get lists every test
// UE, the cell's UE counts in "stats" equal them, and connections that close
// leave no memory behind (python3-websockets).
TEST(StatsRemoteApi, LoadModeTestUes)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    char d[] = "/tmp/norvex_stats_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string cfg = test_mode_config(d, "{ type: \"load\", ue_count: 3 }");
    ASSERT_FALSE(cfg.empty());
    const int port = norvex_test::reserve_port();
    Program prog;
    ASSERT_TRUE(prog.start(port, d, cfg));
    const std::string cmd = "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/stats_load.py " +
                            std::to_string(port) + " 3 600";
    EXPECT_EQ(system(cmd.c_str()), 0) << norvex_test::read_file(prog.out);
    const int status = prog.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(system((std::string("rm -rf ") + d).c_str()), 0);
}

// A cell in "pdsch" test mode on the real program: over consecutive
// intervals the cell's counters in "stats" and its test UE's in "ue_get"
// count the same blocks and bytes (python3-websockets).
TEST(StatsRemoteApi, PdschTestUeAgreesWithTheCell)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    char d[] = "/tmp/norvex_stats_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string cfg =
            test_mode_config(d, "{ type: \"pdsch\", rnti: 100, pdsch_retx: false }");
    ASSERT_FALSE(cfg.empty());
    const int port = norvex_test::reserve_port();
    Program prog;
    ASSERT_TRUE(prog.start(port, d, cfg));
    const std::string cmd =
            "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/stats_pdsch.py " + std::to_string(port);
    EXPECT_EQ(system(cmd.c_str()), 0) << norvex_test::read_file(prog.out);
    const int status = prog.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(system((std::string("rm -rf ") + d).c_str()), 0);
}

} // namespace
