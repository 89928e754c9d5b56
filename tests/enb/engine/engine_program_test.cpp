// The engine in the real program: with the dummy radio in real time, one
// LTE cell turns a TTI per millisecond, and the base station ends cleanly on
// SIGINT.
#include "enb_test_config.h"
#include "test_program.h"
#include "test_util.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

double
now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

TEST(EngineProgram, OneTtiPerMillisecondAndACleanEnd)
{
    const std::string program = norvex_test::program_path();
    char d[] = "/tmp/norvex_engine_prog_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    std::ofstream(dir + "/enb.cfg")
            << "{log_options: 'all.level=warn,phy.level=info', log_filename: '" << dir
            << "/enb.log', rf_driver: {name: 'dummy'}," << norvex_test::enb_min_keys << "}\n";
    const char *argv[] = {program.c_str(), "-n", "enb.cfg", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv),
                               environ);
    ASSERT_EQ(chdir(cwd), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    // The base station runs for a while once started (its stop handlers go in
    // just before the radio starts; what is measured is the program's own
    // count from its first TTI). On a loaded machine its threads may wait
    // for a processor: the run is lengthened by that wait.
    norvex_test::wait_signal_caught(pid, SIGINT, 60);
    norvex_test::ThreadCpuWait starved;
    starved.pids = {pid};
    starved.mark();
    const auto run_s = [&] { return (double)starved.lengthened(3000) / 1000.0; };
    const double t0 = now_s();
    int st = 0;
    bool ended = false;
    while (now_s() - t0 < run_s()) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            break;
        }
        usleep(20000);
    }
    ASSERT_FALSE(ended) << "the program stopped by itself: " << norvex_test::read_file(dir + "/err");
    kill(pid, SIGINT);
    for (double t1 = now_s(); !ended && now_s() - t1 < 60.0;) {
        if (waitpid(pid, &st, WNOHANG) == pid)
            ended = true;
        else
            usleep(20000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    ASSERT_TRUE(ended) << "no end after SIGINT";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(norvex_test::read_file(dir + "/err"), "");
    EXPECT_NE(norvex_test::read_file(dir + "/out").find(norvex_test::enb_min_rf_line),
              std::string::npos);
    const std::string log = norvex_test::read_file(dir + "/enb.log");
    const std::string rm = "rm -rf " + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
            log, m,
            std::regex("Engine stopped: ([0-9]+) TTIs in ([0-9]+) ms, ([0-9]+) completions "
                       "dropped")))
            << log;
    const double ttis = std::stod(m[1]), ms = std::stod(m[2]), dropped = std::stod(m[3]);
    EXPECT_GT(ttis, 0.0);
    if (kSanitized)
        return; // the instrumented physical layer does not keep real time
    ASSERT_GT(ms, 500.0);
    // The radio's pace: one received subframe per millisecond, each one a
    // TTI or a completion dropped because the main thread was late. (How
    // well the main thread keeps up depends on the machine's load: that is
    // for the benchmarks.)
    EXPECT_NEAR((ttis + dropped) / ms, 1.0, 0.2) << ttis << " " << dropped << " " << ms;
}

} // namespace
