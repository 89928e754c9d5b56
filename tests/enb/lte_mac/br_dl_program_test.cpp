// An LTE-M cell on the dummy driver with a BR test UE (test mode "pdsch",
// UE category -1): its blocks go out as BR PDSCH in a narrowband, each
// announced by an MPDCCH DCI 6-1A two valid subframes earlier.
#include "../lte_cell/br_sib_text.h"
#include "enb_test_config.h"
#include "test_program.h"
#include "test_util.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

TEST(BrDlProgram, TestUeGetsBrPdschAfterItsMpdcch)
{
    const std::string program = norvex_test::program_path();
    char d[] = "/tmp/norvex_brdl_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    struct RemoveDir {
        std::string path;
        ~RemoveDir()
        {
            if (system(("rm -rf " + path).c_str()) != 0)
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
                            ", br_si_nb_idx: 2 } ");
    const std::string anchor = "pdsch_dedicated: {},";
    const size_t ta = keys.find(anchor);
    ASSERT_NE(ta, std::string::npos);
    keys.insert(ta + anchor.size(), " forced_cqi: 10, test_mode: {type: 'pdsch', rnti: 4660, pdsch_retx: false, ue_category: -1},");
    std::ofstream(dir + "/enb.cfg") << "{log_options: 'all.level=warn,phy.level=debug', "
                                       "log_filename: '"
                                    << dir << "/enb.log', rf_driver: {name: 'dummy'}," << keys
                                    << "}\n";
    // The program's own capture of the air interface (no BCCH).
    const std::string pcap_cmd = "pcap -w " + dir + "/air.pcap";
    const char *argv[] = {program.c_str(), "-n", "-M", pcap_cmd.c_str(), "enb.cfg", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    // Run until the log holds 20 BR PDSCH lines of the test UE (bounded).
    const std::regex pdsch_re(
            " 1234 +([0-9]+)\\.([0-9]) PDSCH: harq=([0-9]+)( k1=[0-9]+)? prb=([0-9]+):([0-9]) CW0: "
            "tb_len=([0-9]+) mod=([0-9]) rv_idx=([0-9])");
    int st = 0;
    bool ended = false;
    std::string log;
    // Bounded by the clock, not by a count of polls: a loaded host slows
    // the program down.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            break;
        }
        // A plain count while waiting: the log grows fast at debug level.
        log = norvex_test::read_file(dir + "/enb.log");
        int n = 0;
        for (size_t p = log.find(" 1234 "); p != std::string::npos; p = log.find(" 1234 ", p + 1)) {
            const size_t eol = log.find('\n', p);
            const std::string_view line(log.data() + p,
                                        (eol == std::string::npos ? log.size() : eol) - p);
            n += line.find(" PDSCH: harq=") != std::string_view::npos;
        }
        if (n >= 20)
            break;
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
    // Only the test UE's downlink lines are parsed. Subframes the cell
    // skipped to catch up with the radio on a loaded machine move a due
    // repetition to the next subframe: they are counted from the log.
    long skipped = 0;
    {
        const std::string all = norvex_test::read_file(dir + "/enb.log");
        skipped = norvex_test::logged_total(all, "skipped to catch up with the uplink: ");
        log.clear();
        size_t p = 0;
        while (p < all.size()) {
            size_t eol = all.find('\n', p);
            if (eol == std::string::npos)
                eol = all.size();
            const std::string_view line(all.data() + p, eol - p);
            if (line.find(" DL ") != std::string_view::npos &&
                line.find(" 1234 ") != std::string_view::npos)
                log.append(line).append("\n");
            p = eol + 1;
        }
    }
    const std::string err = norvex_test::read_file(dir + "/err");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << err;

    // MPDCCH DCI 6-1A of the test RNTI, by TTI.
    const std::regex mpdcch_re(" 1234 +([0-9]+)\\.([0-9]) [A-Z]+: .*dci=6-1a");
    std::map<int, int> mpdcch;
    for (std::sregex_iterator it(log.begin(), log.end(), mpdcch_re), end; it != end; ++it)
        mpdcch[10 * std::stoi((*it)[1]) + std::stoi((*it)[2])]++;
    int n = 0, announced = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), pdsch_re), end; it != end; ++it) {
        const std::smatch &m = *it;
        n++;
        const int tti = 10 * std::stoi(m[1]) + std::stoi(m[2]);
        const int prb = std::stoi(m[5]), len = std::stoi(m[6]);
        // Inside one narrowband of the 50-RB band (TS 36.211 6.2.7: first PRB
        // 1 + 6 i), at most 6 PRBs; QPSK or 16QAM (MCS 15 at most).
        EXPECT_GE(len, 1);
        EXPECT_LE(len, 6);
        EXPECT_EQ((prb - 1) / 6, (prb - 1 + len - 1) / 6) << m.str();
        EXPECT_LE(std::stoi(m[8]), 4) << m.str();
        EXPECT_LE(std::stoi(m[7]), 125) << m.str(); // category M1: 1000 bits
        // No repetitions configured: the MPDCCH came 2 subframes before
        // (every subframe is a valid BL/CE subframe in this cell).
        if (mpdcch.count((tti + 10240 - 2) % 10240))
            announced++;
    }
    EXPECT_GE(n, 20) << log.substr(0, 3000);
    // Every skip is counted in the log (the last ones when the program
    // ends). A skipped subframe delays at most the two blocks then announced
    // (one MPDCCH a subframe, two subframes ahead); the last two may be cut
    // by the stop.
    EXPECT_GE(announced, n - 2 - 2 * skipped) << skipped << "\n" << log.substr(0, 3000);

    // The captured BR PDSCH blocks of the test UE as tshark reads them:
    // the C-RNTI with DCI 6-1A, one narrowband at most, a MAC PDU that
    // decodes.
    if (system("command -v tshark > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark missing";
    ASSERT_EQ(access((dir + "/air.pcap").c_str(), F_OK), 0) << err;
    const std::string dlt =
            " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'";
    const std::string v = norvex_test::run_command("tshark -r " + dir + "/air.pcap" + dlt +
                                                   " -Y 'mac-lte.rnti == 4660' -V 2>&1");
    int n_br = 0;
    for (size_t p = v.find("[DCI format: 6-1A (14)]"); p != std::string::npos;
         p = v.find("[DCI format: 6-1A (14)]", p + 1))
        n_br++;
    EXPECT_GE(n_br, 10) << v.substr(0, 3000);
    const std::regex rb_re("\\[RB Length: ([0-9]+)\\]");
    for (std::sregex_iterator it(v.begin(), v.end(), rb_re), end; it != end; ++it) {
        EXPECT_GE(std::stoi((*it)[1]), 1);
        EXPECT_LE(std::stoi((*it)[1]), 6);
    }
    EXPECT_EQ(v.find("Malformed"), std::string::npos) << v.substr(0, 3000);
}
