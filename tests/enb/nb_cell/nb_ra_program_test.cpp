// The real program on the shipped NB-IoT configuration in the "load" test
// mode with the dummy radio: the DL HARQ-ACKs and the UL blocks of the test
// UEs come back through the UL demodulator and the result handling (the
// forced error rates of the mode decide them), every UE keeps being
// scheduled, and the resident memory stays flat while it runs.
#include "test_program.h"
#include "test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

double
now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// VmRSS of @p pid in kB, -1 when unknown.
long
rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string k;
    while (f >> k) {
        if (k == "VmRSS:") {
            long v = -1;
            f >> v;
            return v;
        }
        std::getline(f, k);
    }
    return -1;
}

// Per RNTI, the number of NPUSCH result lines holding @p what. A PHY line
// reads "<time> [PHY] UL - <cell> <rnti> <frame.subframe> NPUSCH: ...".
std::map<std::string, int>
per_rnti(const std::string &log, const std::string &what)
{
    std::map<std::string, int> m;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(what) == std::string::npos)
            continue;
        std::istringstream f(line);
        std::vector<std::string> tok;
        std::string t;
        while (f >> t)
            tok.push_back(t);
        for (size_t i = 2; i < tok.size(); i++)
            if (tok[i] == "NPUSCH:") {
                m[tok[i - 2]]++;
                break;
            }
    }
    return m;
}

TEST(NbRaProgram, LoadModeClosesHarqLoops)
{
    std::string text =
            norvex_test::read_file(std::string(NORVEX_SOURCE_DIR) + "/config/enb-nbiot.cfg");
    ASSERT_FALSE(text.empty());
    const std::string opts = "log_options: \"all.level=warn,all.max_size=32\"";
    const size_t p = text.find(opts);
    ASSERT_NE(p, std::string::npos);
    text.replace(p, opts.size(), "log_options: \"all.level=warn,all.max_size=0,phy.level=debug\"");
    const std::string key = "    inactivity_timer: 10000,\n";
    const size_t k = text.find(key);
    ASSERT_NE(k, std::string::npos);
    text.insert(k + key.size(), "    test_mode: { type: \"load\", ue_count: 8 },\n");
    char d[] = "/tmp/norvex_nbra_prog_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    const std::string log = "log_filename: \"/tmp/enb.log\"";
    text.replace(text.find(log), log.size(), "log_filename: \"" + dir + "/enb.log\"");
    std::ofstream(dir + "/enb.cfg") << text;

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        freopen("out", "w", stdout);
        freopen("err", "w", stderr);
        freopen("/dev/null", "r", stdin);
        const std::string prog = norvex_test::program_path();
        execl(prog.c_str(), prog.c_str(), "-n", "-D", "NB_MODE=2", "-D", "COM_ADDR=127.0.0.1:0",
              "-D", "GTP_ADDR=127.0.1.1:0", "-D", "SCTP_UDP_PORT=0", "enb.cfg", (char *)nullptr);
        _exit(127);
    }
    // Results for every UE, twice over: the loops run. Then the memory is
    // measured over a further stretch of running.
    std::string l;
    const double t0 = now_s();
    auto enough = [&](const std::map<std::string, int> &m, int n) {
        int full = 0;
        for (const auto &e : m)
            full += e.second >= n;
        return full >= 8;
    };
    int st = 0;
    bool ended = false;
    while (now_s() - t0 < 90) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            break;
        }
        l = norvex_test::read_file(dir + "/enb.log");
        if (enough(per_rnti(l, " ack="), 2) && enough(per_rnti(l, " crc="), 2))
            break;
        usleep(100000);
    }
    ASSERT_FALSE(ended) << "status " << st << norvex_test::read_file(dir + "/err");
    const long rss0 = rss_kb(pid);
    const double t1 = now_s();
    while (now_s() - t1 < 8)
        usleep(200000);
    const long rss1 = rss_kb(pid);
    const std::string l2 = norvex_test::read_file(dir + "/enb.log");
    EXPECT_TRUE(norvex_test::wait_signal_caught(pid, SIGINT));
    kill(pid, SIGINT);
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << "status " << st << norvex_test::read_file(dir + "/err");
    const auto acks = per_rnti(l2, " ack=");
    const auto crcs = per_rnti(l2, " crc=");
    EXPECT_TRUE(enough(acks, 2)) << acks.size() << " UEs with HARQ-ACK results";
    EXPECT_TRUE(enough(crcs, 2)) << crcs.size() << " UEs with UL results";
    // The dummy radio decodes nothing: the forced error rates (0) make every
    // block a success and every HARQ-ACK an ACK, so no block is retransmitted.
    EXPECT_TRUE(per_rnti(l2, " rv_idx=1 ").empty());
    // The loops kept going after the first measurement point.
    EXPECT_GT(per_rnti(l2, " ack=").begin()->second, per_rnti(l, " ack=").begin()->second);
    ASSERT_GT(rss0, 0);
    EXPECT_LT(rss1 - rss0, 8 * 1024) << rss0 << " kB -> " << rss1 << " kB";
    if (!HasFailure()) {
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
}

} // namespace
