// An NB-IoT carrier in-band of an LTE cell on a split 7.2 RF port, in the
// real program, with the loopback driver emulating the radio unit and a UE
// behind it. The radio unit keeps its own time at a quarter of real time and
// times the port with its start-of-frame messages: a preamble needs eight
// symbol groups over 12.8 ms without a skipped slot, which a sanitized
// program on the system's clock does not keep up with on a loaded host. The
// UE sends an NPRACH preamble in every occasion of the
// carrier's NPRACH resource, numbering its symbol groups from the occasion's
// timing; the program asks the radio unit for each group ahead of its air
// time, detects the preamble and answers it with a random-access response.
// Checked against independent truth: the requests' times and sub-carriers
// against the TS 36.211 10.1.6 formulas for the resource of SIB2-NB, and the
// detected start sub-carrier and timing advance against what the UE sent.
#include "test_program.h"
#include "test_util.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

// Between two looks at the log being written.
constexpr useconds_t POLL_US = 50000;

// Calls @p f(message, length) for each record of a pcap file (the eCPRI
// message after the 14-byte Ethernet header).
template <typename F>
void
pcap_each(const std::string &path, F f)
{
    const std::string d = norvex_test::read_file(path);
    size_t off = 24;
    while (off + 16 <= d.size()) {
        uint32_t incl;
        memcpy(&incl, d.data() + off + 8, 4);
        if (off + 16 + incl > d.size())
            break;
        if (incl > 14)
            f(reinterpret_cast<const uint8_t *>(d.data()) + off + 30, incl - 14);
        off += 16 + incl;
    }
}

// The integer of a "key": "ms<N>" or "n<N>" enumeration of the configuration.
int
enum_value(const std::string &text, const std::string &key, const std::string &prefix)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\"" + key + "\": \"" + prefix + "([0-9]+)\"")))
        return -1;
    return std::stoi(m[1]);
}

} // namespace

TEST(NbS72Program, NprachPreambleFromTheRadioUnitAnsweredByARar)
{
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built: " + program);
    std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-nbiot.cfg");
    ASSERT_FALSE(text.empty());

    // The NPRACH resource of SIB2-NB: period, start time, prefix (format
    // 0: 66.7 us, format 1: 266.7 us), repetitions, sub-carrier offset and
    // count.
    const int period = enum_value(text, "nprach-Periodicity-r13", "ms");
    const int start = enum_value(text, "nprach-StartTime-r13", "ms");
    const int n_rep = enum_value(text, "numRepetitionsPerPreambleAttempt-r13", "n");
    const int sc_off = enum_value(text, "nprach-SubcarrierOffset-r13", "n");
    const int n_sc = enum_value(text, "nprach-NumSubcarriers-r13", "n");
    ASSERT_GT(period, 0);
    ASSERT_GE(start, 0);
    ASSERT_GT(n_rep, 0);
    ASSERT_EQ(n_sc, 12);
    ASSERT_GE(sc_off, 0);
    const bool fmt1 = text.find("\"nprach-CP-Length-r13\": \"us266dot7\"") != std::string::npos;
    ASSERT_TRUE(fmt1 || text.find("\"nprach-CP-Length-r13\": \"us66dot7\"") != std::string::npos);
    // Prefix and group length in samples at 1.92 MHz (TS 36.211 Table
    // 10.1.6.1-1: T_CP 2048 Ts or 8192 Ts, five symbols of 8192 Ts).
    const int cp = fmt1 ? 512 : 128, group_len = cp + 5 * 512;

    // The carrier (in-band, NB_MODE 0): UL PRB ul_prb of the LTE cell's
    // n_rb_dl. The LTE uplink sub-carrier k of N_RB x 12 lies at
    // (k - 6 N_RB + 1/2) x 15 kHz from the centre (TS 36.211 5.6), so the
    // PRB's centre, which is the NB-IoT carrier's (10.1.6.2: the 48 NPRACH
    // sub-carriers n at (n - 24 + 1/2) x 3.75 kHz), at (12 ul_prb + 6 -
    // 6 N_RB) x 15 kHz.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(ul_prb: ([0-9]+), /\*)")));
    const int ul_prb = std::stoi(m[1]);
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(n_rb_dl: ([0-9]+),)")));
    const int n_rb = std::stoi(m[1]);
    const int carrier_hz = (12 * ul_prb + 6 - 6 * n_rb) * 15000;
    ASSERT_EQ(carrier_hz % 3750, 0);
    // The request of a group points at the centre of the resource's first
    // sub-carrier, in half 3.75 kHz spacings from the port's centre.
    const int want_freq = 2 * (carrier_hz / 3750 + sc_off - 24) + 1;

    // The UE: start sub-carrier n_init, in the contention-based range.
    const int n_init = 3;
    char d[] = "/tmp/norvex_nb_s72_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    auto replace = [&](const std::string &a, const std::string &b) {
        const size_t at = text.find(a);
        ASSERT_NE(at, std::string::npos) << a;
        text.replace(at, a.size(), b);
    };
    replace("name: \"dummy\",",
            "name: \"loopback\", oran_ru: 1, oran_sof: 1, realtime: 0.25, max_pdu_size: 9000, "
            "oran_ud_comp_hdr: 0x91, "
            "oran_nprach_cell: 1, oran_nprach_init: " +
                    std::to_string(n_init) + ", oran_nprach_offset: " + std::to_string(carrier_hz) +
                    ", oran_nprach_period: " + std::to_string(period) + ", oran_nprach_start: " +
                    std::to_string(start) + ", oran_nprach_format: " + (fmt1 ? "1" : "0") +
                    ", oran_nprach_count: 100000, oran_capture: \"" + dir +
                    "/ul.pcap\", oran_capture_cplane: 1, oran_capture_count: 100000,");
    replace("tx_gain: 90.0,",
            "rf_ports: [{s72: {sof_enabled: true, ud_comp_hdr: 0x91}}], tx_gain: 90.0,");
    replace("log_options: \"all.level=warn,all.max_size=32\"",
            "log_options: \"all.level=warn,phy.level=info,mac.level=info\"");
    replace("/tmp/enb.log", dir + "/enb.log");
    // The NPRACH of the anchor carrier only: the radio unit's UE answers
    // every 3.75 kHz request.
    replace("          nprach_support: true,", "          nprach_support: false,");
    std::ofstream(dir + "/enb.cfg") << text;

    std::vector<std::string> args = {
            program,           "-D",     "COM_ADDR=127.0.0.1:0", "-D", "GTP_ADDR=127.0.1.1:0", "-D",
            "SCTP_UDP_PORT=0", "enb.cfg"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    // A detection and its response; a sanitized program on a loaded host
    // may take a second or so before it keeps up with the radio unit.
    const std::string rar = "RAR: rapid=" + std::to_string(n_init);
    int st = 0;
    bool ended = false;
    std::string log;
    norvex_test::wait_until(
            [&] {
                usleep(POLL_US); // each look reads the whole log
                if (waitpid(pid, &st, WNOHANG) == pid)
                    ended = true;
                log = norvex_test::read_file(dir + "/enb.log");
                return ended || log.find(rar) != std::string::npos;
            },
            120000);
    ASSERT_FALSE(ended) << "stopped by itself: " << norvex_test::read_file(dir + "/err");
    EXPECT_TRUE(norvex_test::interrupt_program(pid, &st)) << "no end after SIGINT";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    log = norvex_test::read_file(dir + "/enb.log");

    // Every detection is the UE's preamble, without timing advance (the UE
    // has no delay), and one is answered.
    const std::regex det(R"(NPRACH: n_init=(\d+) ta=(-?\d+) )");
    int n_det = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), det); it != std::sregex_iterator();
         ++it, n_det++) {
        EXPECT_EQ(std::stoi((*it)[1]), n_init) << it->str();
        EXPECT_EQ(std::stoi((*it)[2]), 0) << it->str();
    }
    EXPECT_GE(n_det, 1) << log.substr(0, 4000);
    // The response goes out on the NB-IoT carrier (cell 0x02).
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[MAC\] DL +- 02 )" + rar + "\n")))
            << log.substr(0, 4000);

    // Every NB-IoT request (type 3 at 3.75 kHz) asks for a group of an
    // occasion: its first symbol one prefix after the group's start, i
    // group lengths after the occasion's (start ms after a frame with n_f
    // mod (period / 10) = 0, TS 36.211 10.1.6.1), i below 4 repetitions;
    // five symbols, twelve sub-carriers at the resource's place.
    int n_req = 0, bad = 0;
    std::map<int, int> groups;
    pcap_each(dir + "/ul.pcap", [&](const uint8_t *msg, uint32_t len) {
        if (len < 32 || msg[1] != 2 || (msg[8] >> 7) != 0 || msg[13] != 3 || (msg[16] & 15) != 13)
            return;
        n_req++;
        const int frame = msg[9], sf = msg[10] >> 4, toff = (msg[14] << 8) | msg[15];
        int freq = (msg[28] << 16) | (msg[29] << 8) | msg[30];
        if (freq & 0x800000)
            freq -= 0x1000000;
        // 1.92 MHz samples since frame 0 (of 256).
        const int64_t t = (int64_t)(frame * 10 + sf) * 1920 + toff / 16;
        const int64_t wrap = 256 * 19200;
        const int64_t rel = ((t - start * 1920) % wrap + wrap) % wrap % ((int64_t)period * 1920);
        const int64_t group = (rel - cp) / group_len;
        const bool ok = toff % 16 == 0 && rel >= cp && (rel - cp) % group_len == 0 &&
                        group < 4 * n_rep && freq == want_freq && msg[23] == 1 &&
                        (msg[25] & 15) == 5;
        groups[(int)group]++;
        if (!ok && bad++ < 5)
            ADD_FAILURE() << "request frame " << frame << " subframe " << sf << " time offset "
                          << toff << " (" << rel << " samples into the period) frequency offset "
                          << freq << " (want " << want_freq << ") PRBs " << (int)msg[23]
                          << " symbols " << (msg[25] & 15);
    });
    EXPECT_EQ(bad, 0);
    // At least one whole occasion asked for.
    EXPECT_GE(n_req, 4 * n_rep) << n_req;
    for (int g = 0; g < 4 * n_rep; g++)
        EXPECT_GE(groups[g], 1) << "group " << g;
    if (!HasFailure()) {
        const std::string rm = "rm -rf " + dir;
        EXPECT_EQ(system(rm.c_str()), 0);
    } else {
        ADD_FAILURE() << "the run is kept in " << dir;
    }
}
