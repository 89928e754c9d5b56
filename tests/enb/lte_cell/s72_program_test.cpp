// An LTE cell on a split 7.2 RF port in the real program, with the loopback
// driver emulating the radio unit: it keeps the downlink U-plane PRBs,
// answers each uplink C-plane request with them as uplink U-plane, and, with
// start-of-frame messages enabled, sends one per subframe on its own clock
// (a quarter of real time). The port is timed by those messages or by the
// system clock; the uplink slot completions drive the engine's TTIs; what
// the radio unit received is captured. Checked against independent truth:
// numpy finds the cell's primary synchronisation signal (Zadoff-Chu, TS
// 36.211) in the decompressed downlink PRBs, tshark's eCPRI and O-RAN
// dissectors read the sections; the program stops cleanly on SIGINT.
// A random-access preamble that the radio unit sends (its sub-carriers made
// from the TS 36.211 formulas, the root and cyclic shift from its tables) is
// detected and answered; the console's `t s72` lines count the fronthaul.
#include "../console/enb_pty.h"
#include "enb_test_config.h"
#include "test_program.h"
#include "test_util.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <numeric>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdint.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

constexpr int CAPTURE_PACKETS = 2000;
// Between two looks at a capture being written.
constexpr useconds_t POLL_US = 50000;

// Complete records of a pcap file being written.
int
pcap_records(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t off = 24;
    int n = 0;
    while (off + 16 <= d.size()) {
        uint32_t incl;
        memcpy(&incl, d.data() + off + 8, 4);
        if (off + 16 + incl > d.size())
            break;
        off += 16 + incl;
        n++;
    }
    return n;
}

// Records of a pcap file being written whose eCPRI message satisfies @p pred
// (the message after the 14-byte Ethernet header, and its length).
template <typename Pred>
int
pcap_count(const std::string &path, Pred pred)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::string d(f ? (size_t)f.tellg() : 0, '\0');
    f.seekg(0);
    f.read(d.data(), (std::streamsize)d.size());
    d.resize((size_t)f.gcount());
    size_t off = 24;
    int n = 0;
    while (off + 16 <= d.size()) {
        uint32_t incl;
        memcpy(&incl, d.data() + off + 8, 4);
        if (off + 16 + incl > d.size())
            break;
        if (incl > 14 && pred(reinterpret_cast<const uint8_t *>(d.data()) + off + 30, incl - 14))
            n++;
        off += 16 + incl;
    }
    return n;
}

// The program on @p dir/enb.cfg, its output in @p dir/out and @p dir/err.
pid_t
spawn_program(const std::string &program, const std::string &dir,
              const std::vector<std::string> &args = {})
{
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(const_cast<char *>("enb.cfg"));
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
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Second column of the line of a "<key> <value>" table whose key is @p key.
int
table_value(const std::string &path, int key)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        int k, v;
        if (in >> k >> v && k == key)
            return v;
    }
    return -1;
}

struct Case {
    const char *name;
    const char *driver;  // loopback members of the radio unit
    const char *sof;     // the port's sof_enabled
};

TEST(S72Program, DownlinkOnTheWireAndUplinkSlotsDriveTheEngine)
{
    const Case cases[] = {
            {"start-of-frame messages", "oran_sof: 1, realtime: 0.25,", "true"},
            {"system clock", "", "false"},
    };
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built: " + program);
    const std::string python = "/usr/bin/python3";
    const std::string script = std::string(NORVEX_SOURCE_DIR) + "/tests/enb/lte_cell/s72_pss_check.py";
    const std::string tshark = norvex_test::find_program("tshark");
    bool numpy_missing = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char d[] = "/tmp/norvex_s72_prog_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        const std::string dir = d;
        std::ofstream(dir + "/enb.cfg")
                << "{log_options: 'all.level=warn,phy.level=info', log_filename: '" << dir
                << "/enb.log', rf_driver: {name: 'loopback', oran_ru: 1, " << c.driver
                << " max_pdu_size: 9000, oran_ud_comp_hdr: 0x91, oran_capture: '" << dir
                << "/dl.pcap', oran_capture_count: " << 4 * CAPTURE_PACKETS
                << "}, rf_ports: [{s72: {sof_enabled: " << c.sof
                << ", ud_comp_hdr: 0x91}}]," << norvex_test::enb_min_keys << "}\n";
        const char *argv[] = {program.c_str(), "enb.cfg", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr,
                                   const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(rc, 0);
        // Downlink packets exist only once uplink slots have completed
        // TTIs: wait for the whole capture and a few tens of uplink requests
        // (bounded by the real clock). A loaded host sends fewer uplink
        // requests in a given number of packets (the requests of slots it is
        // late for are skipped; once 10 in 2000 packets): the capture may
        // then hold up to four times as many packets.
        auto ul_cplane = [](const uint8_t *m, uint32_t len) {
            return len >= 14 && m[1] == 2 && (m[8] >> 7) == 0 && m[13] == 1;
        };
        int st = 0;
        bool ended = false;
        norvex_test::wait_until(
                [&] {
                    usleep(POLL_US); // each look reads the whole capture
                    if (waitpid(pid, &st, WNOHANG) == pid)
                        ended = true;
                    return ended || (pcap_records(dir + "/dl.pcap") >= CAPTURE_PACKETS &&
                                     (pcap_count(dir + "/dl.pcap", ul_cplane) > 20 ||
                                      pcap_records(dir + "/dl.pcap") >= 4 * CAPTURE_PACKETS));
                },
                120000);
        ASSERT_FALSE(ended) << "stopped by itself: " << norvex_test::read_file(dir + "/err");
        EXPECT_GE(pcap_records(dir + "/dl.pcap"), CAPTURE_PACKETS);
        EXPECT_TRUE(norvex_test::interrupt_program(pid, &st)) << "no end after SIGINT";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_EQ(norvex_test::read_file(dir + "/err").find("Could not"), std::string::npos);
        const std::string log = norvex_test::read_file(dir + "/enb.log");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, std::regex("Engine stopped: ([0-9]+) TTIs")))
                << log.substr(0, 2000);
        // About 17 packets per subframe: the capture took more than 100 TTIs.
        EXPECT_GE(std::stoi(m[1]), 100);

        // numpy: the synchronisation signal of PCI 1 (N_ID2 1) in every
        // subframe 0 and 5 captured, not that of another N_ID2.
        int py = 0;
        const std::string pss = norvex_test::run_command(
                python + " " + script + " " + dir + "/dl.pcap 1 50 2>&1", &py);
        if (WIFEXITED(py) && WEXITSTATUS(py) == 77) {
            numpy_missing = true;
        } else {
            EXPECT_TRUE(WIFEXITED(py) && WEXITSTATUS(py) == 0) << pss;
            EXPECT_NE(pss.find("pss "), std::string::npos) << pss;
        }

        // tshark: every downlink C-plane and U-plane section covers the
        // carrier's 50 PRBs; uplink requests and start-of-frame messages
        // are there too.
        if (!tshark.empty()) {
            const auto lines = norvex_test::lines_of(norvex_test::run_command(
                    tshark + " -r " + dir +
                    "/dl.pcap -o oran_fh_cus.oran.iq_bitwidth_down:9 -o "
                    "'oran_fh_cus.oran.ud_comp_down:Block Floating Point Compression' -T fields "
                    "-E separator=';' -e ecpri.type -e oran_fh_cus.data_direction "
                    "-e oran_fh_cus.sectionType -e oran_fh_cus.numPrbc -e oran_fh_cus.numPrbu "
                    "2>/dev/null"));
            std::map<std::string, int> seen;
            for (const std::string &l : lines)
                seen[l]++;
            EXPECT_GT(seen["0x00;1;;;50"], 1000) << "downlink U-plane";
            // One message of each per slot or subframe: a loaded host runs
            // fewer of them in the captured time, so these only ask for a
            // few tens.
            EXPECT_GT(seen["0x02;1;1;50;"], 20) << "downlink C-plane";
            EXPECT_GT(seen["0x02;0;1;50;"], 20) << "uplink C-plane";
            EXPECT_GT(seen["0x40;;;;"], 20) << "start of frame";
            int other = 0;
            for (auto &kv : seen)
                if (kv.first.rfind("0x00;", 0) == 0 && kv.first != "0x00;1;;;50")
                    other += kv.second;
            EXPECT_EQ(other, 0) << "U-plane sections other than the whole carrier";
        }
        const std::string rm = "rm -rf " + dir;
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    if (tshark.empty())
        NORVEX_SKIP("tshark not found: the sections were not decoded by tshark");
    if (numpy_missing)
        NORVEX_SKIP("numpy missing: the synchronisation signal was not checked");
}

// The radio unit sends a preamble in the first PRACH requests it gets: the
// uplink C-plane of each PRACH occasion leaves before its air time, the
// preamble is found with its index and no timing advance, and the cell
// answers it with a random-access response for that index. The radio unit
// keeps its own time (a quarter of real time) and times the port with
// start-of-frame messages: on the system clock a sanitized program on two
// loaded processors skipped most slots for whole runs (the system clock
// itself is checked by the first check).
TEST(S72Program, PrachPreambleFromTheRadioUnitAnsweredByARar)
{
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built: " + program);
    NORVEX_REQUIRE_DATA(roots, "3gpp/lte_prach_root_839.txt");
    NORVEX_REQUIRE_DATA(ncs_table, "3gpp/lte_prach_ncs.txt");
    // The cell: root_sequence_index 204 (enb_min_keys); the shipped SIB2:
    // zeroCorrelationZoneConfig 12, unrestricted set.
    const std::string sib =
            norvex_test::read_file(std::string(NORVEX_SOURCE_DIR) + "/config/sib23.asn");
    std::smatch zm;
    ASSERT_TRUE(std::regex_search(sib, zm, std::regex("zeroCorrelationZoneConfig ([0-9]+)")));
    ASSERT_NE(sib.find("highSpeedFlag FALSE"), std::string::npos);
    const int u = table_value(roots, 204);
    const int n_cs = table_value(ncs_table, std::stoi(zm[1]));
    ASSERT_GT(u, 0);
    ASSERT_GT(n_cs, 0);
    // Preamble 5 of the cell: the fifth cyclic shift of its first root
    // (TS 36.211 5.7.2: C_v = v N_CS while 839 / N_CS shifts fit a root).
    const int v = 5;
    ASSERT_LT(v, 839 / n_cs);

    char d[] = "/tmp/norvex_s72_prach_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    std::ofstream(dir + "/enb.cfg")
            << "{log_options: 'all.level=warn,phy.level=info,mac.level=debug', log_filename: '"
            << dir << "/enb.log', rf_driver: {name: 'loopback', oran_ru: 1, oran_sof: 1,"
            << " realtime: 0.25, max_pdu_size: 9000, oran_ud_comp_hdr: 0x91, oran_prach_root: " << u
            << ", oran_prach_shift: " << v * n_cs << ", oran_prach_count: 300, oran_capture: '" << dir
            << "/ul.pcap', oran_capture_count: 40000},"
            << " rf_ports: [{s72: {sof_enabled: true, ud_comp_hdr: 0x91}}],"
            << norvex_test::enb_min_keys << "}\n";
    const pid_t pid = spawn_program(program, dir);
    ASSERT_GT(pid, 0);
    // Fifty PRACH requests (uplink C-plane, section type 3), one per frame,
    // went out (the capture holds about two seconds of the fronthaul, fewer
    // requests where a loaded host skips slots), and a response: the first
    // three hundred requests
    // are answered with the preamble (the first ones may come while the
    // start still skips slots, and a sanitized build on a loaded host may
    // read the answers of its first second or so too late), whose detection
    // and response follow within a few subframes.
    auto prach_request = [](const uint8_t *m, uint32_t len) {
        return len >= 32 && m[1] == 2 && (m[8] >> 7) == 0 && m[13] == 3;
    };
    int st = 0;
    bool ended = false;
    norvex_test::wait_until(
            [&] {
                usleep(POLL_US); // each look reads the whole capture
                if (waitpid(pid, &st, WNOHANG) == pid)
                    ended = true;
                return ended || (pcap_count(dir + "/ul.pcap", prach_request) >= 50 &&
                                 norvex_test::read_file(dir + "/enb.log").find("RAR: rapid=") !=
                                         std::string::npos);
            },
            120000);
    ASSERT_FALSE(ended) << "stopped by itself: " << norvex_test::read_file(dir + "/err");
    EXPECT_GE(pcap_count(dir + "/ul.pcap", prach_request), 50);
    EXPECT_TRUE(norvex_test::interrupt_program(pid, &st)) << "no end after SIGINT";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const std::string log = norvex_test::read_file(dir + "/enb.log");
    // Every detection is the preamble sent, and the first is answered.
    const std::regex det(R"(PRACH: sequence_index=(\d+) ta=(\d+) )");
    int n_det = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), det); it != std::sregex_iterator();
         ++it, n_det++) {
        EXPECT_EQ(std::stoi((*it)[1]), v) << it->str();
        EXPECT_EQ(std::stoi((*it)[2]), 0) << it->str();
    }
    EXPECT_GE(n_det, 1) << log.substr(0, 3000);

    // Every PRACH request asks for a PRACH occasion of the cell's
    // configuration (TS 36.211 Table 5.7.1-2 for its prach-ConfigIndex),
    // format 0 after its prefix (T_CP = 3168 Ts, Table 5.7.1-1), on the
    // sub-carriers of its PRBs: with k0 = 12 n_PRB_RA - 6 N_RB_UL, preamble
    // element 0 lies phi + K (k0 + 1/2) PRACH sub-carriers from the centre
    // (5.7.3: phi = 7, K = 12), the section starting phi below it; the
    // frequency offset counts half sub-carriers.
    std::smatch cm;
    ASSERT_TRUE(std::regex_search(
            log, cm,
            std::regex(R"(n_rb_ul=(\d+) .*prach_config_index=(\d+) prach_freq_offset=(\d+))")));
    const int n_rb = std::stoi(cm[1]), cfg_index = std::stoi(cm[2]), n_prb = std::stoi(cm[3]);
    NORVEX_REQUIRE_DATA(fs1, "3gpp/lte-more/lte_prach_fs1_configurations.txt");
    int sfn_rule = -1, sf_mask = 0;
    {
        std::ifstream f(fs1);
        std::string l;
        while (std::getline(f, l)) {
            std::istringstream in(l);
            int idx, fmt, rule, mask;
            if (l[0] != '#' && in >> idx >> fmt >> rule >> mask && idx == cfg_index) {
                ASSERT_EQ(fmt, 0);
                sfn_rule = rule;
                sf_mask = mask;
            }
        }
    }
    ASSERT_GT(sf_mask, 0) << "configuration " << cfg_index;
    const int k0 = 12 * n_prb - 6 * n_rb;
    const int want_freq = 2 * (12 * k0 + 6);
    int n_req = 0, bad = 0;
    pcap_count(dir + "/ul.pcap", [&](const uint8_t *m, uint32_t len) {
        if (!prach_request(m, len))
            return false;
        n_req++;
        const int sf = m[10] >> 4;
        int freq = (m[28] << 16) | (m[29] << 8) | m[30];
        if (freq & 0x800000)
            freq -= 0x1000000;
        const bool ok = ((sf_mask >> sf) & 1) && (sfn_rule != 1 || (m[9] & 1) == 0) &&
                        ((m[14] << 8) | m[15]) == 3168 && ((m[17] << 8) | m[18]) == 0 &&
                        freq == want_freq;
        if (!ok && bad++ < 5)
            ADD_FAILURE() << "request frame " << (int)m[9] << " subframe " << sf << " time offset "
                          << ((m[14] << 8) | m[15]) << " frequency offset " << freq << " (want "
                          << want_freq << ")";
        return ok;
    });
    EXPECT_GE(n_req, 50);
    EXPECT_EQ(bad, 0);
    EXPECT_LE(n_det, 300);
    EXPECT_NE(log.find("RAR: rapid=" + std::to_string(v)), std::string::npos)
            << log.substr(0, 3000);
    const std::string rm = "rm -rf " + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}

// An NR cell (15 kHz, 52 RBs, PCI 367, SSB index 1 every 20 ms) alone on a
// split 7.2 port: its SS/PBCH block reaches the radio unit in the downlink
// U-plane, where numpy finds its PSS at the sub-carrier and symbol the
// standards give (s72_pss_check.py nr).
TEST(S72Program, NrCellSsbInTheRadioUnitCapture)
{
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built: " + program);
    char d[] = "/tmp/norvex_s72_nr_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-default.cfg");
    auto replace = [&](const std::string &a, const std::string &b) {
        const size_t at = text.find(a);
        ASSERT_NE(at, std::string::npos) << a;
        text.replace(at, a.size(), b);
    };
    replace("name: \"dummy\",", "name: \"loopback\", oran_ru: 1, max_pdu_size: 9000, "
                                "oran_ud_comp_hdr: 0x91, oran_capture: \"" +
                                        dir + "/dl.pcap\", oran_capture_count: " +
                                        std::to_string(CAPTURE_PACKETS + 1000) + ",");
    replace("tx_gain: 90.0,",
            "rf_ports: [{s72: {sof_enabled: false, ud_comp_hdr: 0x91}}], tx_gain: 90.0,");
    replace("/tmp/enb.log", dir + "/enb.log");
    const size_t a = text.find("  cell_list: [");
    const size_t b = text.find("  cell_default:");
    ASSERT_TRUE(a != std::string::npos && b != std::string::npos);
    text.replace(a, b - a, R"(  cell_list: [], gnb_id_bits: 22, gnb_id: 0x12345,
  nr_cell_list: [{
      cell_id: 2, rf_port: 0, n_id_cell: 367, band: 7, dl_nr_arfcn: 536000,
      subcarrier_spacing: 15, n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,
      ssb_pos_bitmap: "0100", ssb_period: 20, dmrs_type_a_pos: 2, n_timing_advance_offset: "0",
      pdcch: { search_space0_index: 0, css: { n_candidates: [0, 0, 1, 0, 0] },
               uss: { n_candidates: [0, 2, 1, 0, 0] }, rar_al_index: 2, si_al_index: 2, al_index: 1 },
      pdsch: { mapping_type: "typeA", rar_mcs: 2, si_mcs: 6 },
      pucch: { p0_nominal: -96, pucch0: { initial_cyclic_shift: 0, n_symb: 1 }, pucch2: { n_symb: 1, n_prb: 1 } },
      pusch: { p0_nominal_with_grant: -84, msg3_delta_power: 0 },
      root_sequence_index: 1,
      prach: { prach_config_index: 16, msg1_subcarrier_spacing: 15, msg1_fdm: 1, msg1_frequency_start: -1,
               zero_correlation_zone_config: 15, preamble_received_target_power: -110, preamble_trans_max: 7,
               power_ramping_step: 4, ra_response_window: 10, restricted_set_config: "unrestricted_set",
               ra_contention_resolution_timer: 64, ssb_per_prach_occasion: "1", cb_preambles_per_ssb: 8 },
      cipher_algo_pref: [], integ_algo_pref: [2, 1], sr_period: 0, inactivity_timer: 10000,
      drb_config: [],
      mac_config: { msg3_max_harq_tx: 5, ul_max_harq_tx: 5, dl_max_harq_tx: 5, ul_max_consecutive_retx: 30,
        dl_max_consecutive_retx: 30, periodic_bsr_timer: 20, retx_bsr_timer: 320, periodic_phr_timer: 500,
        prohibit_phr_timer: 200, phr_tx_power_factor_change: "dB3" },
  }],
)");
    std::ofstream(dir + "/enb.cfg") << text;
    const pid_t pid = spawn_program(
            program, dir,
            {"-D", "GTP_ADDR=127.0.1.1:0", "-D", "SCTP_UDP_PORT=0", "-D", "COM_ADDR=127.0.0.1:0"});
    ASSERT_GT(pid, 0);
    // The downlink of the NR slots: wait for the capture (a few tens of
    // SSB periods), bounded by the real clock.
    int st = 0;
    bool ended = false;
    norvex_test::wait_until(
            [&] {
                usleep(POLL_US); // each look reads the whole capture
                if (waitpid(pid, &st, WNOHANG) == pid)
                    ended = true;
                return ended || pcap_records(dir + "/dl.pcap") >= CAPTURE_PACKETS + 1000;
            },
            120000);
    ASSERT_FALSE(ended) << "stopped by itself: " << norvex_test::read_file(dir + "/err")
                        << norvex_test::read_file(dir + "/out");
    EXPECT_TRUE(norvex_test::interrupt_program(pid, &st)) << "no end after SIGINT";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const std::string log = norvex_test::read_file(dir + "/enb.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(# SSB: id=0 arfcn=(\d+) mu=0 )")))
            << log.substr(0, 3000);
    int py = 0;
    const std::string out = norvex_test::run_command(
            "/usr/bin/python3 " NORVEX_SOURCE_DIR "/tests/enb/lte_cell/s72_pss_check.py nr " + dir +
                    "/dl.pcap 367 52 536000 " + m[1].str() + " 1 2>&1",
            &py);
    const std::string rm = "rm -rf " + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
    if (WIFEXITED(py) && WEXITSTATUS(py) == 77)
        NORVEX_SKIP("numpy missing: the SSB was not checked");
    EXPECT_TRUE(WIFEXITED(py) && WEXITSTATUS(py) == 0) << out;
    EXPECT_NE(out.find("nr_pss "), std::string::npos) << out;
}

} // namespace

// The console's `t s72` display of the running program: a header, then one
// line per split 7.2 port and period. What the receive stream counted is
// checked against what the port read (each packet from the radio unit holds
// one U-plane or one start-of-frame message), and PRACH sections arrive.
TEST(S72Console, FronthaulLinesOfTheStatusDisplay)
{
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built: " + program);
    char d[] = "/tmp/norvex_s72_cons_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    // The radio unit keeps its own time (a quarter of real time) and times
    // the port with start-of-frame messages: on the system clock a sanitized
    // program on two loaded processors reads the radio unit's packets (one
    // per read) more slowly than its slots produce them, and once the
    // backlog passes 1280 slots (half the 256 frames a U-plane header can
    // name) every answer, read that late, is counted as early. On the radio
    // unit's time the port's slots follow what it reads, so no backlog can
    // grow that far. The system clock stays checked by the first split 7.2
    // check above.
    std::ofstream(dir + "/enb.cfg")
            << "{log_options: 'all.level=warn', log_filename: '" << dir
            << "/enb.log', rf_driver: {name: 'loopback', oran_ru: 1, oran_sof: 1,"
            << " realtime: 0.25, max_pdu_size: 9000, oran_ud_comp_hdr: 0x91},"
            << " rf_ports: [{s72: {sof_enabled: true, ud_comp_hdr: 0x91}}],"
            << norvex_test::enb_min_keys << "}\n";
    norvex_test::EnbPty p;
    ASSERT_TRUE(p.start({dir + "/enb.cfg"}));
    ASSERT_TRUE(p.expect("(enb) ", 60000)) << p.out;

    const std::string header =
            " RF       tx       rx    sof  rderr  uplane   type1  type3  early   "
            "late  refused  nosymb  missing  nocp  ticks  skip";
    const std::regex line(R"( +(\d+)((?: +\d+){15}))");
    // Runs the display until @p enough says so of the lines read (bounded:
    // 100 s).
    auto display_until = [&](const std::string &cmd, auto enough,
                             std::vector<std::vector<long>> *rows, std::string *all) {
        p.type(cmd);
        ASSERT_TRUE(p.expect("Press [return] to stop the trace")) << p.out;
        const size_t from = p.seen;
        for (int i = 0; i < 2000 && !enough(*rows); i++) {
            p.read_for(50);
            rows->clear();
            std::string text;
            for (char c : p.out.substr(from))
                if (c != '\r')
                    text += c;
            *all = text;
            for (const std::string &l : norvex_test::lines_of(text)) {
                std::smatch m;
                if (!std::regex_match(l, m, line))
                    continue;
                std::vector<long> r{std::stol(m[1])};
                std::istringstream in(m[2]);
                long x;
                while (in >> x)
                    r.push_back(x);
                rows->push_back(r);
            }
        }
        p.type("");
        ASSERT_TRUE(p.expect("(enb) ")) << p.out;
    };
    auto display = [&](const std::string &cmd, size_t n, std::vector<std::vector<long>> *rows,
                       std::string *all) {
        display_until(
                cmd, [n](const std::vector<std::vector<long>> &r) { return r.size() >= n; }, rows,
                all);
    };
    std::vector<std::vector<long>> rows;
    std::string all;
    // The start-up (first memory touches, a sanitized build on a loaded
    // host) may keep the port behind its slots for a while, its uplink
    // arriving late until the backlog is read: the lines below are taken
    // once a period has all its ticks (50 slots of the radio unit in 0.2 s)
    // and nothing late.
    display_until(
            "t s72 0.2",
            [](const std::vector<std::vector<long>> &r) {
                return !r.empty() && r.back().size() == 16 && r.back()[14] >= 45 &&
                       r.back()[9] == 0;
            },
            &rows, &all);
    ASSERT_TRUE(!rows.empty() && rows.back()[14] >= 45 && rows.back()[9] == 0) << all;
    rows.clear();
    // Twelve lines at least, and until one has answered PRACH sections: on
    // a loaded host the port can fall behind again for seconds, every
    // uplink packet late and none of its PRACH sections taken.
    display_until(
            "t s72 0.2",
            [](const std::vector<std::vector<long>> &r) {
                long answered = 0;
                for (const auto &x : r)
                    if (x.size() == 16)
                        answered += x[7];
                return r.size() >= 12 && answered > 0;
            },
            &rows, &all);
    ASSERT_GE(rows.size(), 12u) << all;
    // The header again after ten lines.
    size_t headers = 0;
    for (size_t at = all.find(header + "\n"); at != std::string::npos;
         at = all.find(header + "\n", at + 1))
        headers++;
    EXPECT_GE(headers, 2u) << all;
    // The periods follow one another: over all of them the packets read
    // are the U-plane and start-of-frame messages taken (the read thread
    // may stand between the two counts at the first start and the last
    // line, one packet per read).
    long type3 = 0, ticks = 0, rx = 0, msgs = 0, early = 0;
    for (const auto &r : rows) {
        ASSERT_EQ(r.size(), 16u);
        EXPECT_EQ(r[0], 0) << "port 0";
        EXPECT_EQ(r[10], 0) << "refused";
        EXPECT_EQ(r[4], 0) << "read errors";
        rx += r[2];
        msgs += r[5] + r[3];
        type3 += r[7];
        early += r[8];
        ticks += r[14];
    }
    EXPECT_LE(labs(rx - msgs), 2) << all;
    EXPECT_GT(rx, 0);
    EXPECT_GT(ticks, 0);
    EXPECT_GT(type3, 0) << "PRACH sections answered\n" << all;
    // The radio unit answers only the slots the port asked for, which lie
    // within its slot ring: nothing can come early.
    EXPECT_EQ(early, 0) << all;

    // Filtered on the port's cell.
    rows.clear();
    display("t s72 cell=1 0.2", 2, &rows, &all);
    EXPECT_GE(rows.size(), 2u) << all;

    p.type("quit");
    const int st = p.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << p.out;
    const std::string rm = "rm -rf " + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}
