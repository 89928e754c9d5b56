// The program in the "pdsch" test mode with the dummy driver: one transport
// block to the test RNTI in every downlink subframe, each logged with its
// PDSCH line and recorded as a C-RNTI PDU that tshark's MAC-LTE dissector
// reads back; without retransmissions every block is acknowledged, with them
// (no HARQ-ACK ever comes from the dummy radio) each block is sent again.
#include "enb_test_config.h"
#include "test_program.h"
#include "test_util.h"
#include "tti_window.h"

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

// Whether process @p pid has a file whose path ends with @p name open.
bool
holds_file(pid_t pid, const std::string &name)
{
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dp = opendir(fd_dir.c_str());
    if (!dp)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(dp)) {
        char target[4096];
        const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        const std::string t = target;
        if (t.size() >= name.size() && t.compare(t.size() - name.size(), name.size(), name) == 0)
            found = true;
    }
    closedir(dp);
    return found;
}

struct RemoveDir {
    std::string path;
    ~RemoveDir()
    {
        const std::string cmd = "rm -rf " + path;
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", path.c_str());
    }
};

struct ModeRun {
    std::string dir, log, rows, window;
    bool recorded = false;
    int status = -1;
};

// Runs the program with the test mode until its capture of 600 of the
// program's own TTIs (not wall-clock milliseconds: a slow host runs fewer per
// second) is written.
void
run_test_mode(ModeRun *r, bool retx)
{
    const std::string program = norvex_test::program_path();
    char d[] = "/tmp/norvex_dl_data_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    r->dir = d;
    std::string keys = norvex_test::enb_min_keys;
    const std::string anchor = "pdsch_dedicated: {},";
    const size_t at = keys.find(anchor);
    ASSERT_NE(at, std::string::npos);
    // The test UE's DRB takes the QCI 7 template. Without one it falls back
    // to the QCI 9 template, RLC AM: with no UE to acknowledge them, its
    // transmit window fills after 512 PDUs and only a poll retransmission
    // goes out every t-PollRetransmit, so the capture would hold a gap.
    const std::string drbs = "drb_config: [";
    const size_t d_at = keys.find(drbs);
    ASSERT_NE(d_at, std::string::npos);
    keys.insert(d_at + drbs.size(),
                "{qci: 7, rlc_config: {ul_um: {sn_FieldLength: '10'}, dl_um: {sn_FieldLength: "
                "'10', t_Reordering: 50}}, pdcp_config: {discardTimer: 0, pdcp_SN_Size: '12'}, "
                "logical_channel_config: {priority: 5, prioritisedBitRate: 0, "
                "bucketSizeDuration: 100, logicalChannelGroup: 1}}, ");
    keys.insert(at + anchor.size(),
                std::string(" test_mode: {type: 'pdsch', rnti: 4660, pdsch_retx: ") +
                        (retx ? "true" : "false") + "},");
    const int port = norvex_test::free_tcp_port();
    std::ofstream(r->dir + "/enb.cfg")
            << "{log_options: 'all.level=warn,phy.level=debug,mac.level=debug', log_filename: '" << r->dir
            << "/enb.log', com_addr: '127.0.0.1:" << port << "', rf_driver: {name: 'dummy'},"
            << keys << "}\n";
    const std::string pcap_cmd = "pcap -b -w " + r->dir + "/air.pcap";
    const char *argv[] = {program.c_str(), "-n", "-M", pcap_cmd.c_str(), "enb.cfg", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (r->dir + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (r->dir + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, r->dir.c_str());
    pid_t pid = -1;
    const int rc =
            posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    if (!norvex_test::run_for_ttis(port, 600, "pcap_stop", 300, &r->window))
        r->window = "capture window: " + r->window;
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended && !r->recorded && r->window.empty(); i++) {
        if (waitpid(pid, &st, WNOHANG) == pid)
            ended = true;
        else if (access((r->dir + "/air.pcap").c_str(), F_OK) == 0 && !holds_file(pid, "air.pcap"))
            r->recorded = true;
        else
            usleep(20000);
    }
    if (!ended) {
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
    r->status = st;
    r->log = norvex_test::read_file(r->dir + "/enb.log");
    r->rows = norvex_test::run_command(
            "tshark -r " + r->dir +
            "/air.pcap -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\","
            "\"0\",\"\"' -T fields -e mac-lte.rnti-type -e mac-lte.rnti -e mac-lte.sfn"
            " -e mac-lte.subframe -e mac-lte.dlsch.lcid -e mac-lte.dl-phy.harq-id"
            " -e mac-lte.dl-phy.rv-index 2>/dev/null");
}

struct Pdu {
    int sfn, sf;
    std::string lcids;
    int harq, rv;
};

std::vector<Pdu>
c_rnti_pdus(const std::string &rows, int rnti)
{
    std::vector<Pdu> v;
    std::istringstream in(rows);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::string cur;
        for (char c : line) {
            if (c == '\t') {
                f.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        f.push_back(cur);
        if (f.size() < 7 || f[0] != "3" || atoi(f[1].c_str()) != rnti)
            continue;
        v.push_back({atoi(f[2].c_str()), atoi(f[3].c_str()), f[4], atoi(f[5].c_str()),
                     atoi(f[6].c_str())});
    }
    return v;
}

} // namespace

TEST(DlDataProgram, PdschTestModeEverySubframe)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        NORVEX_SKIP("tshark is not installed");
    ModeRun r;
    run_test_mode(&r, false);
    RemoveDir rm{r.dir};
    ASSERT_TRUE(r.window.empty()) << r.window << norvex_test::read_file(r.dir + "/err");
    ASSERT_TRUE(r.recorded) << norvex_test::read_file(r.dir + "/err");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;

    // The PDSCH lines of the test RNTI (0x1234): every block new, acknowledged.
    const std::regex line_re(
            " 1234 +([0-9]+)\\.([0-9]) PDSCH: harq=([0-9]+) k1=4 prb=([0-9:,]+) tx=port0 CW0: "
            "tb_len=([0-9]+) mod=([0-9]+) rv_idx=([0-9]) cr=[0-9.]+ retx=([0-9]+)");
    std::set<int> logged;
    int retx = 0;
    for (std::sregex_iterator it(r.log.begin(), r.log.end(), line_re), end; it != end; ++it) {
        const std::smatch &m = *it;
        logged.insert(10 * std::stoi(m[1]) + std::stoi(m[2]));
        retx += std::stoi(m[8]) > 0;
        EXPECT_EQ(m[7], "0");
        EXPECT_GT(std::stoi(m[5]), 0);
    }
    // 600 TTIs of capture: about 600 blocks, fewer when a loaded machine
    // makes the engine lose subframes.
    ASSERT_GT(logged.size(), 50u) << r.log.substr(0, 3000);
    // A block is sent again only when its HARQ-ACK could not come: the
    // engine lost the uplink subframe that carried it (a loaded machine),
    // which the program logs (MAC, debug) for each such block.
    const std::regex missed_re("PDSCH: HARQ-ACK of TTI [0-9]+\\.[0-9] never received");
    const long missed = std::distance(
            std::sregex_iterator(r.log.begin(), r.log.end(), missed_re), std::sregex_iterator());
    EXPECT_LE(retx, missed);

    const std::vector<Pdu> pdus = c_rnti_pdus(r.rows, 0x1234);
    if (pdus.empty() && r.rows.empty())
        NORVEX_SKIP("tshark did not decode MAC-LTE");
    ASSERT_GT(pdus.size(), 50u) << r.rows.substr(0, 2000);
    // One block per downlink subframe over the recorded span: no subframe
    // twice, no gap unless the engine lost subframes, each one logged, carrying DRB data (LCID 3) and
    // padding only.
    std::set<int> seen;
    int first = 1 << 30, last = -1;
    for (const Pdu &p : pdus) {
        const int t = 10 * p.sfn + p.sf;
        EXPECT_TRUE(seen.insert(t).second) << t;
        EXPECT_TRUE(logged.count(t)) << t;
        EXPECT_EQ(p.rv, 0);
        // DRB data, with padding before it (one or two bytes) or after it,
        // and the timing-advance commands of the UE's TA timer (LCID 29).
        std::string rest = p.lcids;
        bool data = false;
        for (size_t at = 0; at <= rest.size();) {
            const size_t comma = rest.find(',', at);
            const std::string id =
                    rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            data |= id == "0x03";
            EXPECT_TRUE(id == "0x03" || id == "0x1f" || id == "0x1d") << p.lcids;
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
        EXPECT_TRUE(data) << p.lcids;
        first = std::min(first, t);
        last = std::max(last, t);
    }
    const bool lost = r.log.find("completions dropped:") != std::string::npos;
    if (last - first < 5000 && !lost) { // no SFN wrap inside the capture
        EXPECT_EQ((int)seen.size(), last - first + 1);
    }
}

TEST(DlDataProgram, PdschTestModeRetransmits)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        NORVEX_SKIP("tshark is not installed");
    ModeRun r;
    run_test_mode(&r, true);
    RemoveDir rm{r.dir};
    ASSERT_TRUE(r.window.empty()) << r.window << norvex_test::read_file(r.dir + "/err");
    ASSERT_TRUE(r.recorded) << norvex_test::read_file(r.dir + "/err");
    // No HARQ-ACK from the dummy radio: every block is sent again (DTX keeps
    // the rv), up to dl_max_harq_tx = 5 transmissions.
    const std::regex line_re(" 1234 +[0-9]+\\.[0-9] PDSCH: harq=([0-9]+) k1=4 prb=[0-9:,]+ "
                             "tx=port0 CW0: tb_len=[0-9]+ mod=[0-9]+ rv_idx=([0-9]) cr=[0-9.]+ "
                             "retx=([0-9]+)");
    std::map<int, int> by_retx;
    for (std::sregex_iterator it(r.log.begin(), r.log.end(), line_re), end; it != end; ++it) {
        by_retx[std::stoi((*it)[3])]++;
        EXPECT_EQ((*it)[2], "0");
    }
    ASSERT_GT(by_retx[0], 10) << r.log.substr(0, 3000);
    EXPECT_GT(by_retx[1], 10);
    EXPECT_GT(by_retx[4], 0);
    EXPECT_EQ(by_retx.count(5), 0u);
}
