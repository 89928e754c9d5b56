// The real program on the shipped NB-IoT configuration with an "npdsch"
// test mode: the test UE is scheduled on the anchor, its DCI N1 lines and
// its NPDSCH subframes appear in the log, transfer after transfer.
#include "test_program.h"
#include "test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{

double
now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

size_t
count(const std::string &t, const std::string &w)
{
    size_t n = 0;
    for (size_t p = t.find(w); p != std::string::npos; p = t.find(w, p + 1))
        n++;
    return n;
}

TEST(NbSchedProgram, TestUeTrafficInTheLog)
{
    std::string text =
            norvex_test::read_file(std::string(NORVEX_SOURCE_DIR) + "/config/enb-nbiot.cfg");
    ASSERT_FALSE(text.empty());
    const std::string opts = "log_options: \"all.level=warn,all.max_size=32\"";
    const size_t p = text.find(opts);
    ASSERT_NE(p, std::string::npos);
    text.replace(p, opts.size(),
                 "log_options: \"all.level=warn,all.max_size=32,phy.level=debug,mac.level=debug\"");
    const std::string key = "    inactivity_timer: 10000,\n";
    const size_t k = text.find(key);
    ASSERT_NE(k, std::string::npos);
    text.insert(k + key.size(),
                "    test_mode: { type: \"npdsch\", rnti: 1234, npdsch_retx: false },\n");
    char d[] = "/tmp/norvex_nbsched_prog_XXXXXX";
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
    // NPDSCH starts of the test RNTI (0x04d2), each with its block size.
    auto npdsch_starts = [](const std::string &s, bool check) {
        size_t n = 0;
        for (size_t q = s.find(" 04d2 "); q != std::string::npos;
             q = s.find(" 04d2 ", q + 1)) {
            const size_t e = s.find('\n', q);
            if (e == std::string::npos)
                break; // the line being written
            const std::string line = s.substr(q, e - q);
            if (line.find("NPDSCH: n_sf=") != std::string::npos &&
                line.find(" sf=") == std::string::npos) {
                if (check) {
                    EXPECT_NE(line.find("tb_len="), std::string::npos) << line;
                }
                n++;
            }
        }
        return n;
    };
    // Wait (bounded) for three assignments with their NPDSCH starts.
    std::string l;
    const double t0 = now_s();
    while (now_s() - t0 < 60) {
        l = norvex_test::read_file(dir + "/enb.log");
        if (count(l, "dci=n1") >= 3 && npdsch_starts(l, false) >= 3)
            break;
        usleep(50000);
    }
    EXPECT_TRUE(norvex_test::wait_signal_caught(pid, SIGINT));
    kill(pid, SIGINT);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << "status " << st << norvex_test::read_file(dir + "/err");
    EXPECT_NE(l.find("Schedule UE on anchor carrier"), std::string::npos);
    EXPECT_GE(count(l, "cce_index=0/2 L=2 n_rep=1 dci=n1"), 3u) << l.substr(0, 4000);
    EXPECT_GE(npdsch_starts(l, true), 3u);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

} // namespace
