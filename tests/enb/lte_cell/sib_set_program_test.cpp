// The running program changes its system information through the remote
// API: `sib_set` sent by python3-websockets, the downlink recorded by the
// program's own capture and read by tshark. systemInfoValueTag of SIB1 must
// rise exactly at a modification-period boundary, the P-RNTI messages of
// the period before it must carry systemInfoModification, and the new SIB2
// must go on air from the boundary on (TS 36.331 5.2.1.3).
#include "enb_test_config.h"
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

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

struct Row {
    int sfn, sf, rnti;
    int tag;    // systemInfoValueTag, -1 when absent
    bool mod;   // systemInfoModification present
    int rs_pow; // referenceSignalPower, -1000 when absent
    bool eab;   // eab-ParamModification present
    bool sib14; // eab-BarringBitmap present
    int frame;  // frames since the capture's first SFN, counted across wraps
};

TEST(SibSetProgram, ValueTagRisesAtTheBoundaryAfterAnAnnouncedPeriod)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        NORVEX_SKIP("tshark is not installed");
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    const std::string program = norvex_test::program_path();
    char d[] = "/tmp/norvex_sibset_XXXXXX";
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
    // The shipped SIB2 with a 64-frame modification period (rf32 x 2).
    std::string sib = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/sib23.asn");
    for (auto [from, to] : {std::pair<std::string, std::string>{"defaultPagingCycle rf128",
                                                                "defaultPagingCycle rf32"},
                            {"modificationPeriodCoeff n4", "modificationPeriodCoeff n2"}}) {
        const size_t at = sib.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        sib.replace(at, from.size(), to);
    }
    std::ofstream(dir + "/sib23.asn") << sib;
    std::string keys = norvex_test::enb_min_keys;
    const std::string shipped = NORVEX_SOURCE_DIR "/config/sib23.asn";
    const size_t at = keys.find(shipped);
    ASSERT_NE(at, std::string::npos);
    keys.replace(at, shipped.size(), dir + "/sib23.asn");
    const int port = norvex_test::reserve_port();
    std::ofstream(dir + "/enb.cfg") << "{log_options: 'all.level=warn', log_filename: '" << dir
                                    << "/enb.log', rf_driver: {name: 'dummy'}, com_addr: "
                                       "'127.0.0.1:"
                                    << port << "'," << keys << "}\n";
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
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    const std::string client = run("/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/sib_set_client.py " +
                                   std::to_string(port) + " " + dir + "/air.pcap 2>&1");
    int st = 0;
    bool ended = false, recorded = false;
    for (int i = 0; i < 3000 && !ended && !recorded; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid)
            ended = true;
        else if (access((dir + "/air.pcap").c_str(), F_OK) == 0 && !holds_file(pid, "air.pcap"))
            recorded = true;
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
    EXPECT_EQ(client.rfind("OK", 0), 0u) << client << norvex_test::read_file(dir + "/err");
    ASSERT_TRUE(recorded) << norvex_test::read_file(dir + "/out")
                          << norvex_test::read_file(dir + "/err");

    const std::string text =
            run("tshark -r " + dir +
                "/air.pcap -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\","
                "\"0\",\"\"' -T fields -E occurrence=f -e mac-lte.sfn -e mac-lte.subframe"
                " -e mac-lte.rnti -e lte-rrc.systemInfoValueTag -e lte-rrc.systemInfoModification"
                " -e lte-rrc.referenceSignalPower -e lte-rrc.eab_ParamModification_r11"
                " -e lte-rrc.eab_BarringBitmap_r11 2>/dev/null");
    std::vector<Row> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string x;
        while (std::getline(ls, x, '\t'))
            f.push_back(x);
        f.resize(8);
        if (f[0].empty() || f[2].empty())
            continue;
        rows.push_back({atoi(f[0].c_str()), atoi(f[1].c_str()), atoi(f[2].c_str()),
                        f[3].empty() ? -1 : atoi(f[3].c_str()), !f[4].empty(),
                        f[5].empty() ? -1000 : atoi(f[5].c_str()), !f[6].empty(), !f[7].empty(),
                        0});
    }
    // A long capture of a fast program can pass an SFN wrap: frames are
    // counted on in capture order.
    for (size_t i = 0, base = 0; i < rows.size(); i++) {
        if (i > 0 && rows[i].sfn < rows[i - 1].sfn - 512)
            base += 1024;
        rows[i].frame = (int)base + rows[i].sfn;
    }
    // Downlink subframes the cell skipped to catch up with the radio on a
    // loaded host: never on air, so each can take one SIB1 or paging
    // message from the capture.
    const long skipped = norvex_test::logged_total(norvex_test::read_file(dir + "/enb.log"),
                                                   "skipped to catch up with the uplink: ");
    // SIB1: the tag goes from 0 to 1 once, at a frame that is a multiple of
    // 64. Where the capture has a hole, the change lies at the one boundary
    // between the last SIB1 with the old tag and the first with the new,
    // and every SIB1 missing between them (one each even frame) is one the
    // cell skipped.
    int prev_frame = -1, change_sfn = -1, change_frame = -1, n_sib1 = 0;
    for (const Row &r : rows) {
        if (r.rnti != 0xFFFF || r.tag < 0)
            continue;
        n_sib1++;
        if (r.tag == 1 && change_sfn < 0) {
            change_frame = r.frame - r.frame % 64;
            change_sfn = change_frame % 1024;
            if (prev_frame >= 0) {
                EXPECT_LT(prev_frame, change_frame)
                        << "old tag at or after the boundary, first new tag at SFN " << r.sfn;
                EXPECT_GE(prev_frame, change_frame - 64)
                        << "more than one boundary between the old tag at frame " << prev_frame
                        << " and the new at " << r.frame;
                EXPECT_LE((r.frame - prev_frame) / 2 - 1, skipped)
                        << "SIB1s missing between frames " << prev_frame << " and " << r.frame
                        << ", " << skipped << " subframes skipped";
            }
        }
        EXPECT_EQ(r.tag, change_sfn >= 0 ? 1 : 0) << "SFN " << r.sfn;
        prev_frame = r.frame;
    }
    ASSERT_GT(n_sib1, 20) << text.substr(0, 2000);
    ASSERT_GE(change_sfn, 0) << "no change in the capture of frames " << rows.front().sfn << ".."
                             << rows.back().sfn << "\n"
                             << text.substr(0, 3000);
    // Paging: systemInfoModification only in the 64 frames before the change,
    // and at every paging frame there (nB oneT: every frame) but those the
    // cell skipped to catch up with the radio on a loaded host (each skipped
    // subframe, counted from the log, can take one).
    int n_mod = 0, n_eab = 0;
    for (const Row &r : rows) {
        if (r.rnti != 0xFFFE)
            continue;
        const int rel = r.frame - (change_frame - 64);
        // Outside the announcement only the EAB notice of SIB14 pages.
        EXPECT_TRUE(r.mod ? rel >= 0 && rel < 64 : r.eab)
                << "P-RNTI at SFN " << r.sfn << " change " << change_sfn;
        n_mod += r.mod;
        n_eab += r.eab;
    }
    EXPECT_GT(n_mod, 0);
    EXPECT_GE(n_mod + skipped, 64) << skipped << " subframes skipped\n" << text.substr(0, 2000);
    // SIB14 went on air with its notice in paging (one default paging
    // cycle: 32 frames).
    int n_sib14 = 0;
    for (const Row &r : rows)
        n_sib14 += r.sib14;
    EXPECT_GT(n_sib14, 0);
    // The notice lasts a paging cycle of the cell's own TTIs, so subframes
    // skipped to catch up with the radio shorten it on air as they shorten
    // the announcement above.
    EXPECT_GE(n_eab + skipped, 16) << n_eab << " EAB notices, " << skipped << " subframes skipped\n"
                                   << text.substr(0, 2000);
    EXPECT_LE(n_eab, 34);
    // SIB2: the new reference-signal power from the change on only.
    bool after_seen = false;
    for (const Row &r : rows) {
        if (r.rs_pow == -1000)
            continue;
        const bool after = r.frame >= change_frame;
        EXPECT_EQ(r.rs_pow == -5, after) << "SFN " << r.sfn << " change " << change_sfn;
        after_seen |= after;
    }
    EXPECT_TRUE(after_seen);
}

} // namespace
