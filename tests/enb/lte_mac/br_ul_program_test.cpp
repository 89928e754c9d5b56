// An LTE-M cell on the dummy radio with its PUSCH test UE made a BR UE
// (`ue_category` -1): its uplink grants go out as DCI 6-0A on the MPDCCH of
// its CE level, and its PUSCH is received with its repetitions.
#include "../lte_cell/br_sib_text.h"
#include "enb_test_config.h"
#include "test_program.h"
#include "test_util.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

int
count_lines(const std::string &text, const std::string &a, const std::string &b = "")
{
    std::istringstream in(text);
    int n = 0;
    for (std::string l; std::getline(in, l);)
        if (l.find(a) != std::string::npos && (b.empty() || l.find(b) != std::string::npos))
            n++;
    return n;
}

TEST(BrUlProgram, TestUeGrantedOnTheMpdcchWithPuschRepetitions)
{
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("program not built: " + program);
    char d[] = "/tmp/norvex_brul_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    struct RemoveDir {
        std::string path;
        ~RemoveDir()
        {
            if (!path.empty() && system(("rm -rf " + path).c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", path.c_str());
        }
    } remove_dir{dir};
    std::ofstream(dir + "/sib23.asn") << enb_test::br_cell_si_text("r8");
    std::ofstream(dir + "/sib2br.asn") << enb_test::br_sib2_text(enb_test::Sib2Br());
    std::string keys = norvex_test::enb_min_keys;
    const std::string shipped = NORVEX_SOURCE_DIR "/config/sib23.asn";
    const size_t at = keys.find(shipped);
    ASSERT_NE(at, std::string::npos);
    keys.replace(at, shipped.size(), dir + "/sib23.asn");
    const std::string cell_end = "}], tx_gain";
    const size_t ce = keys.find(cell_end);
    ASSERT_NE(ce, std::string::npos);
    keys.insert(ce, " pusch_msg3_mcs: 4, br_ue: { " + enb_test::br_ue_members(dir + "/sib2br.asn") +
                            ", br_pusch_n_rep: 4 }, test_mode: { type: 'pusch', rnti: 100, "
                            "pusch_retx: true, ue_category: -1 } ");
    std::ofstream(dir + "/enb.cfg") << "{log_options: 'all.level=warn,phy.level=debug', "
                                       "log_filename: '"
                                    << dir << "/enb.log', rf_driver: {name: 'dummy'}," << keys
                                    << "}\n";
    const char *argv[] = {program.c_str(), "-n", "enb.cfg", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    const int spawned =
            posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(spawned, 0);
    // Runs until the log holds a few hundred uplink repetitions (bounded by
    // a real clock), then is stopped.
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 1500 && !ended; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (i % 25 == 24 &&
            count_lines(norvex_test::read_file(dir + "/enb.log"), "PUSCH", " rep=3") >= 50)
            break;
        usleep(20000);
    }
    if (!ended) {
        norvex_test::wait_signal_caught(pid, SIGINT, 30);
        kill(pid, SIGINT);
        for (int i = 0; i < 3000 && !ended; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid)
                ended = true;
            else
                usleep(20000);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
    }
    const std::string err = norvex_test::read_file(dir + "/err");
    const std::string log = norvex_test::read_file(dir + "/enb.log");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << err;
    // Grants: DCI 6-0A on the MPDCCH of the test UE's RNTI.
    const int dci = count_lines(log, "EPDCCH", "dci=6-0a");
    EXPECT_GT(dci, 0) << err;
    // Each grant is received 4 times: repetitions 1 to 3 follow the first,
    // the rv stepping 0, 2, 3, 1 from the grant's; only the last is decoded
    // (it alone has a CRC result).
    std::istringstream in(log);
    int reps = 0, bad = 0, crc_early = 0;
    for (std::string l; std::getline(in, l);) {
        if (l.find("PUSCH:") == std::string::npos || l.find("retx=0") == std::string::npos)
            continue;
        const size_t r = l.find(" rep=");
        const size_t v = l.find("rv_idx=");
        if (v == std::string::npos)
            continue;
        const int rep = r == std::string::npos ? 0 : atoi(l.c_str() + r + 5);
        const int rv = atoi(l.c_str() + v + 7);
        static const int k_rv[4] = {0, 2, 3, 1};
        reps += rep > 0;
        if (rep > 3 || rv != k_rv[rep])
            bad++;
        if (rep < 3 && l.find("crc=") != std::string::npos)
            crc_early++;
    }
    EXPECT_GT(reps, 0);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(crc_early, 0);
    // No legacy DCI format 0 for a BR UE.
    EXPECT_EQ(count_lines(log, "dci=0"), 0);
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "files kept in %s\n", dir.c_str());
        remove_dir.path.clear();
    }
}

} // namespace
