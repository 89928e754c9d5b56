// NR cells of the running program on air: through the loopback radio, the
// NR cell of port 1 synchronises on what the NR cell of port 0 transmits
// (its SS/PBCH blocks and PBCH), on that cell's PCI and SSB index, with
// every PBCH of the followed SSB decoded (remote API, python3-websockets);
// and the program stops cleanly afterwards.
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

// One NR FDD cell at 15 kHz (band n7, 52 RBs) on port @p port.
std::string
nr_cell(int id, int port, int pci, const char *bitmap, const std::string &extra)
{
    return R"(    {
      cell_id: )" +
           std::to_string(id) + ", rf_port: " + std::to_string(port) +
           ", n_id_cell: " + std::to_string(pci) +
           R"(,
      band: 7, dl_nr_arfcn: 536000, subcarrier_spacing: 15, n_rb_dl: 52,
      n_antenna_dl: 1, n_antenna_ul: 1,
      ssb_pos_bitmap: ")" +
           bitmap + R"(", ssb_period: 20,
      dmrs_type_a_pos: 2, n_timing_advance_offset: "0",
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
      )" + extra +
           "\n    },\n";
}

struct PairRun {
    int status = -1;
    int api = -1;
    std::string out;
    std::string log; // the program's log file
};

struct PairOptions {
    int delay = 0;                          // samples from port 0's output to port 1's input
    std::string port0;                      // keys of RF port 0 (the donor's)
    std::string log_options;                // appended to the configuration's log options
    std::string script_args;                // further arguments of nr_dl_sync_com.py
    std::string dl_sync = "ssb_period: 20"; // the synchronising cell's dl_sync keys
    std::string realtime = "0.25";          // the loopback radio's pace
};

// The donor (PCI 367, SSB index 1 of four) on port 0, the synchronising
// cell on port 1, which receives what port 0 sends @p delay samples later.
PairRun
run_pair(const PairOptions &o)
{
    const int delay = o.delay;
    PairRun r;
    char d[] = "/tmp/norvex_nrssb_XXXXXX";
    if (!mkdtemp(d))
        return r;
    const std::string dir = d;
    std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-default.cfg");
    auto replace = [&](const std::string &a, const std::string &b) {
        const size_t at = text.find(a);
        EXPECT_NE(at, std::string::npos) << a;
        if (at != std::string::npos)
            text.replace(at, a.size(), b);
    };
    replace("name: \"dummy\",", "name: \"loopback\", port_map: [-1, 0], realtime: " + o.realtime +
                                        ", delay: " + std::to_string(delay) + ",");
    replace("tx_gain: 90.0,", "rf_ports: [{" + o.port0 + "}, {}], tx_gain: 90.0,");
    if (!o.log_options.empty())
        replace("all.level=warn,all.max_size=32",
                "all.level=warn,all.max_size=32," + o.log_options);
    replace("/tmp/enb.log", dir + "/enb.log");
    const size_t a = text.find("  cell_list: [");
    const size_t b = text.find("  cell_default:");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos);
    if (a == std::string::npos || b == std::string::npos)
        return r;
    text.replace(a, b - a,
                 "  cell_list: [],\n  gnb_id_bits: 22,\n  gnb_id: 0x12345,\n  nr_cell_list: [\n" +
                         nr_cell(2, 0, 367, "0100", "") +
                         nr_cell(3, 1, 21, "1000", "dl_sync: { " + o.dl_sync + " },") + "  ],\n\n");
    std::ofstream(dir + "/enb.cfg") << text;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string program = norvex_test::program_path();
    const int com_port = norvex_test::reserve_port();
    const std::string com = "COM_ADDR=127.0.0.1:" + std::to_string(com_port);
    const std::string cfg = dir + "/enb.cfg";
    const char *argv[] = {
            program.c_str(),   "-D",        com.c_str(), "-D", "GTP_ADDR=127.0.1.1:0", "-D",
            "SCTP_UDP_PORT=0", cfg.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid > 0) {
        const std::string cmd = "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/nr_dl_sync_com.py " +
                                std::to_string(com_port) + " 3 367 1 " + o.script_args + " >> " +
                                dir + "/out.txt 2>&1";
        r.api = system(cmd.c_str());
        kill(pid, SIGINT);
        r.status = norvex_test::wait_exit(pid, 60000);
    }
    r.out = norvex_test::read_file(dir + "/out.txt");
    r.log = norvex_test::read_file(dir + "/enb.log");
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    return r;
}

TEST(NrSsbProgram, CellOfAnotherPortLocksOnTheSsbAndPbchOnAir)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    for (int delay : {0, 1000}) {
        SCOPED_TRACE(delay);
        PairOptions o;
        o.delay = delay;
        // A loaded host (the sanitizer build on two busy cores) makes the
        // donor skip DL slots it finds late and slows the search: the radio
        // runs at a tenth of real time, and the search may take a minute of
        // the radio's time before it gives up.
        o.realtime = "0.1";
        o.dl_sync = "ssb_period: 20, sync_timeout: 60";
        const PairRun r = run_pair(o);
        EXPECT_EQ(r.api, 0) << r.out;
        EXPECT_NE(r.out.find(", pci=367\n"), std::string::npos) << r.out;
        // Stopped by SIGINT, in time.
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.out;
    }
}

// The SNR of every tracked burst, from the PHY log lines of the donor
// synchronisation ("snr=%0.1fdB ..."). A burst of no signal at all (-200 dB:
// the donor's samples stopped at the program's end) is no measurement.
std::vector<double>
burst_snrs(const std::string &log)
{
    std::vector<double> v;
    for (size_t p = log.find("snr="); p != std::string::npos; p = log.find("snr=", p + 4)) {
        double x = 0;
        if (sscanf(log.c_str() + p, "snr=%lfdB", &x) == 1 && x > -199)
            v.push_back(x);
    }
    return v;
}

// 10 log10 of the mean linear SNR.
double
mean_db(const std::vector<double> &v)
{
    double s = 0;
    for (double x : v)
        s += std::pow(10.0, x / 10);
    return v.empty() ? -999 : 10 * std::log10(s / (double)v.size());
}

double
median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -999 : v[v.size() / 2];
}

// The donor's SSB through the DL channel simulator of its port (white
// noise at a set SNR per resource element, then also Rayleigh fading of the
// EPA model): the synchronising cell locks, decodes the PBCH and its
// tracking SNR follows the injected one. With white noise the median over
// every burst of a few seconds stands, so that a burst the loaded host made
// the donor skip does not count; under fading, whose mean channel power is
// 1, the mean of the linear SNRs (a 70 Hz Doppler gives many independent
// fades in the run).
TEST(NrSsbProgram, TrackingSnrFollowsTheInjectedNoise)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    struct Case {
        const char *channel;
        double snr;
        double tol;
        bool fading;
    } cases[] = {{"type: \"awgn\"", 10, 1.0, false},
                 {"type: \"epa\", freq_doppler: 70", 16, 0.5, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.channel) + " " + std::to_string(k.snr));
        PairOptions o;
        o.port0 = "channel_dl: {" + std::string(k.channel) + ", snr: [" + std::to_string(k.snr) +
                  "]}";
        o.log_options = "phy.level=debug";
        // A loaded host may make the donor skip runs of its DL slots (the
        // receiver then sees no signal at all, and no PBCH): not a loss for
        // this check, whose object is the SNR of the bursts received. A run
        // that got too few bursts is run again, at most three times.
        // The sanitized program on two loaded processors does not keep up
        // with the radio at a tenth of real time: its transmissions come to
        // trail what it receives by over a tenth of a second of the radio's
        // time, so the donor's slots are written after the other port has
        // read their time, which then hears nothing and ends its search
        // ("DL sync timeout", five seconds of the radio's time; the same
        // with white noise alone). At a twentieth it keeps up; the
        // tracking lasts 0.8 s of the program's own time (about 40 bursts),
        // whatever the wall clock.
        o.script_args = "0 0.8 100000 radio";
        o.realtime = "0.05";
        o.dl_sync = "ssb_period: 20, snr_seq: 100000";
        PairRun r;
        std::vector<double> v;
        for (int attempt = 0; attempt < 3 && v.size() < 30; attempt++) {
            r = run_pair(o);
            v = burst_snrs(r.log);
        }
        EXPECT_EQ(r.api, 0) << r.out;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.out;
        std::string seq; // the bursts in order, for a failure's message
        for (double x : v)
            seq += std::to_string((int)lround(x)) + " ";
        ASSERT_GE(v.size(), 30u) << r.out << "\nbursts: " << seq;
        const double m = k.fading ? mean_db(v) : median(v);
        if (k.fading) {
            // Each burst sees one draw of the faded channel: over the SSB's
            // 3.6 MHz an EPA channel is nearly flat, so a burst's power gain
            // is close to exponential with mean 1, and the mean of n bursts
            // has a relative spread of 1/sqrt(n) (0.16 for 41 bursts). The
            // bounds are 3.3 spreads (one run in 2000 outside by chance),
            // with the estimator's tolerance added.
            const double sd = 1.0 / std::sqrt((double)v.size());
            const double lo = k.snr + 10 * std::log10(std::max(0.05, 1 - 3.3 * sd)) - k.tol;
            const double hi = k.snr + 10 * std::log10(1 + 3.3 * sd) + k.tol;
            EXPECT_GE(m, lo) << v.size() << " bursts: " << seq;
            EXPECT_LE(m, hi) << v.size() << " bursts: " << seq;
        } else {
            EXPECT_NEAR(m, k.snr, k.tol) << v.size() << " bursts: " << seq;
        }
        printf("channel %s snr %.1f: %zu bursts, measured %.2f dB\n", k.channel, k.snr, v.size(),
               m);
    }
}

} // namespace
