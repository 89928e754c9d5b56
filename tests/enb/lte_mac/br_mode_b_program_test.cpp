// An LTE-M cell of two CE levels whose SIB2-BR carries the CE mode B
// repetition maxima (r192), on the dummy driver, with its BR test UE on the
// second level and CE mode B (`test_mode` keys `br_ce_level` and
// `br_ce_mode_b`): its uplink grants are DCI 6-0B with the CE mode B PUSCH
// repetitions, its downlink DCI 6-1B with the CE mode B PDSCH repetitions on
// 4 or 6 PRBs of one narrowband, QPSK.
#include "../lte_cell/br_sib_text.h"
#include "enb_test_config.h"
#include "test_program.h"
#include "test_util.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

// One CE level of `br_coverage_levels`.
std::string
level(int pdsch_rep, int pusch_rep)
{
    return "{ br_rar_coderate: 0.2, br_pusch_msg3_mcs: 3, br_mpdcch_al: 8, br_mpdcch_n_rb: 6,"
           " br_mpdcch_tm_type: 'distributed', br_mpdcch_n_rep_max: 1, br_mpdcch_start_sf: 1,"
           " br_mpdcch_n_rep: 1, br_initial_cqi: 5, br_mpdcch_css_n_rep: 1,"
           " br_mpdcch_css_ra_al: 16, br_pdsch_n_rep: " +
           std::to_string(pdsch_rep) + ", br_pusch_n_rep: " + std::to_string(pusch_rep) +
           ", br_msg3_pusch_n_rep: 1 }";
}

// The test UE's lines of the log.
std::vector<std::string>
ue_lines(const std::string &all, const std::string &rnti)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < all.size()) {
        size_t eol = all.find('\n', p);
        if (eol == std::string::npos)
            eol = all.size();
        const std::string line = all.substr(p, eol - p);
        if (line.find(" " + rnti + " ") != std::string::npos)
            out.push_back(line);
        p = eol + 1;
    }
    return out;
}

struct ProgramRun {
    std::string log, err;
    int status = -1;
    bool reached = false; ///< @p enough held before the clock ran out
};

// Runs the program with @p test_mode until @p enough holds for its log
// (bounded by the clock), then stops it.
ProgramRun
run_program(const std::string &dir, const std::string &test_mode,
            const std::function<bool(const std::string &)> &enough, std::string *fail)
{
    ProgramRun r;
    enb_test::Sib2Br o;
    o.levels = 2;
    o.mode_b_max = "r192";
    std::ofstream(dir + "/sib23.asn") << enb_test::br_cell_si_text("r8");
    std::ofstream(dir + "/sib2br.asn") << enb_test::br_sib2_text(o);
    std::string keys = norvex_test::enb_min_keys;
    const std::string shipped = NORVEX_SOURCE_DIR "/config/sib23.asn";
    const size_t at = keys.find(shipped);
    const std::string cell_end = "}], tx_gain";
    if (at == std::string::npos || keys.find(cell_end) == std::string::npos) {
        *fail = "unexpected base keys";
        return r;
    }
    keys.replace(at, shipped.size(), dir + "/sib23.asn");
    keys.insert(keys.find(cell_end),
                " pusch_msg3_mcs: 4, forced_cqi: 10, br_ue: { " +
                        enb_test::br_ue_members(dir + "/sib2br.asn") +
                        ", br_coverage_levels: [" + level(1, 1) + ", " + level(2, 4) +
                        "], br_mpdcch_paging_n_rep: 1 }, test_mode: " + test_mode + " ");
    std::ofstream(dir + "/enb.cfg") << "{log_options: 'all.level=warn,phy.level=debug,mac.level=debug', "
                                       "log_filename: '"
                                    << dir << "/enb.log', rf_driver: {name: 'dummy'}," << keys
                                    << "}\n";
    const std::string program = norvex_test::program_path();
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
    if (spawned != 0) {
        *fail = "spawn failed";
        return r;
    }
    int st = 0;
    bool ended = false;
    // Bounded by the clock: a loaded host slows the program down.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (enough(norvex_test::read_file(dir + "/enb.log"))) {
            r.reached = true;
            break;
        }
        usleep(100000);
    }
    if (!ended) {
        norvex_test::wait_signal_caught(pid, SIGINT, 30);
        kill(pid, SIGINT);
        const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ended && std::chrono::steady_clock::now() < stop_by) {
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
    r.status = st;
    r.log = norvex_test::read_file(dir + "/enb.log");
    r.err = norvex_test::read_file(dir + "/err");
    return r;
}

int
count_in(const std::vector<std::string> &lines, const std::string &a, const std::string &b = "")
{
    int n = 0;
    for (const std::string &l : lines)
        n += l.find(a) != std::string::npos && (b.empty() || l.find(b) != std::string::npos);
    return n;
}

struct TmpDir {
    std::string path;
    bool keep = false;
    TmpDir()
    {
        char d[] = "/tmp/norvex_brb_XXXXXX";
        if (mkdtemp(d))
            path = d;
    }
    ~TmpDir()
    {
        if (keep) {
            fprintf(stderr, "files kept in %s\n", path.c_str());
            return;
        }
        if (!path.empty() && system(("rm -rf " + path).c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", path.c_str());
    }
};

TEST(BrModeBProgram, UplinkGrantsAreDci60BWithModeBRepetitions)
{
    if (access(norvex_test::program_path().c_str(), X_OK) != 0)
        NORVEX_SKIP("program not built: " + norvex_test::program_path());
    TmpDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string fail;
    const ProgramRun r = run_program(
            dir.path,
            "{ type: 'pusch', rnti: 100, pusch_retx: true, ue_category: -1, br_ce_level: 1,"
            " br_ce_mode_b: true }",
            [](const std::string &log) {
                int n = 0;
                for (size_t p = log.find(" rep=7"); p != std::string::npos && n < 20;
                     p = log.find(" rep=7", p + 1))
                    n++;
                return n >= 20;
            },
            &fail);
    ASSERT_TRUE(fail.empty()) << fail;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    const std::vector<std::string> ue = ue_lines(r.log, "0064");
    // The UE is granted again and again: a UE left without a grant (its two
    // processes waiting for ever) never completes 20 repetition runs.
    EXPECT_TRUE(r.reached) << "the UE stopped being granted: " << count_in(ue, "dci=6-0b")
                           << " grants, " << count_in(ue, "PUSCH:", " rep=7")
                           << " complete repetition runs";
    // Every grant of the connected CE mode B UE is a DCI 6-0B on its own
    // MPDCCH; none is 6-0A or format 0.
    EXPECT_GT(count_in(ue, "dci=6-0b"), 0) << r.err;
    EXPECT_EQ(count_in(ue, "dci=6-0a"), 0);
    EXPECT_EQ(count_in(ue, "dci=0"), 0);
    // br_pusch_n_rep 4 is field 2, which the r192 row of the CE mode B PUSCH
    // repetitions (TS 36.213 Table 8-2c: 1, 4, 8, 16, ...) makes 8: the
    // repetitions 0..7 of a grant, decoded once, after the last; QPSK.
    int reps = 0, beyond = 0, crc_early = 0, crc_last = 0;
    const std::regex rep_re(" rep=([0-9]+)");
    for (const std::string &l : ue) {
        if (l.find("PUSCH:") == std::string::npos)
            continue;
        std::smatch m;
        const int rep = std::regex_search(l, m, rep_re) ? std::stoi(m[1]) : 0;
        reps += rep > 0;
        beyond += rep > 7;
        if (l.find("crc=") != std::string::npos)
            (rep < 7 ? crc_early : crc_last)++;
    }
    EXPECT_GT(reps, 0);
    EXPECT_EQ(beyond, 0);
    EXPECT_EQ(crc_early, 0);
    EXPECT_GT(crc_last, 0);
    if (::testing::Test::HasFailure())
        dir.keep = true;
}

TEST(BrModeBProgram, DownlinkIsDci61BWithModeBRepetitions)
{
    if (access(norvex_test::program_path().c_str(), X_OK) != 0)
        NORVEX_SKIP("program not built: " + norvex_test::program_path());
    TmpDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string fail;
    const ProgramRun r = run_program(
            dir.path,
            "{ type: 'pdsch', rnti: 4660, pdsch_retx: false, ue_category: -1, br_ce_level: 1,"
            " br_ce_mode_b: true }",
            [](const std::string &log) {
                return count_in(ue_lines(log, "1234"), "PDSCH:", " rep=3") >= 10;
            },
            &fail);
    ASSERT_TRUE(fail.empty()) << fail;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    const std::vector<std::string> ue = ue_lines(r.log, "1234");
    EXPECT_TRUE(r.reached) << "the UE stopped being scheduled: "
                           << count_in(ue, "PDSCH:", " rep=3") << " complete repetition runs";
    EXPECT_GT(count_in(ue, "dci=6-1b"), 0) << r.err;
    EXPECT_EQ(count_in(ue, "dci=6-1a"), 0);
    // br_pdsch_n_rep 2 is field 1: 4 repetitions in the r192 row of the CE
    // mode B PDSCH repetitions (TS 36.213 Table 7.1.11-2: 1, 4, 8, ...).
    // DCI 6-1B gives 4 or 6 PRBs from the narrowband's first (TS 36.213
    // 7.1.6.2 for BL/CE UEs in CE mode B), first PRB 1 + 6 i on 50 RBs
    // (TS 36.211 6.2.7); QPSK.
    const std::regex pdsch_re(" PDSCH: harq=[0-9]+( k1=[0-9]+)? prb=([0-9]+):([0-9]) CW0: "
                              "tb_len=([0-9]+) mod=([0-9]) rv_idx=([0-9])");
    const std::regex rep_re(" rep=([0-9]+)");
    int n = 0, last = 0, bad_prb = 0, bad_mod = 0, beyond = 0;
    for (const std::string &l : ue) {
        std::smatch m;
        if (!std::regex_search(l, m, pdsch_re))
            continue;
        n++;
        const int prb = std::stoi(m[2]), len = std::stoi(m[3]);
        bad_prb += !((len == 4 || len == 6) && (prb - 1) % 6 == 0);
        bad_mod += std::stoi(m[5]) != 2;
        std::smatch rm;
        const int rep = std::regex_search(l, rm, rep_re) ? std::stoi(rm[1]) : 0;
        last += rep == 3;
        beyond += rep > 3;
    }
    EXPECT_GE(n, 10);
    EXPECT_GE(last, 5);
    EXPECT_EQ(beyond, 0);
    EXPECT_EQ(bad_prb, 0);
    EXPECT_EQ(bad_mod, 0);
    if (::testing::Test::HasFailure())
        dir.keep = true;
}

} // namespace
