// The downlink channel simulator of an RF port in the running program,
// through the loopback radio: the port's two DL channels carry the cell's
// first antenna unchanged (the reference) and, on a second path, delayed,
// frequency-shifted and with noise. numpy measures, in three IQ dumps of
// what the port hands to the radio (remote API, python3-websockets), the
// delay, the shift and the noise as configured, after a "noise_level"
// message and after a "config_set" of the second path, against the
// commands.
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

// Runs the program on the shipped configuration with the loopback radio,
// the cell on 15 RBs with two DL antennas (3.84 MHz: light enough for a
// loaded two-core host, with a sounding configuration that fits them),
// RF port 0 given @p port_keys and the cell's UL antenna key replaced by
// @p cell_keys; then the measuring script with @p args. @return what the
// script printed ("" on a failure, reported).
std::string
run_measured(const std::string &port_keys, const std::string &cell_keys, const std::string &args)
{
    char d[] = "/tmp/norvex_chansim_prog_XXXXXX";
    if (!mkdtemp(d)) {
        ADD_FAILURE() << "mkdtemp";
        return "";
    }
    const std::string dir = d;
    std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-default.cfg");
    bool ok = true;
    auto replace = [&](const std::string &a, const std::string &b) {
        const size_t at = text.find(a);
        EXPECT_NE(at, std::string::npos) << a;
        if (at == std::string::npos)
            ok = false;
        else
            text.replace(at, a.size(), b);
    };
    replace("name: \"dummy\",", "name: \"loopback\", realtime: 0.1,");
    replace("tx_gain: 90.0,", "rf_ports: [{ " + port_keys + " }],\n  tx_gain: 90.0,");
    replace("n_antenna_dl: 1,", "n_antenna_dl: 2,");
    replace("n_antenna_ul: 1,", cell_keys);
    replace("n_rb_dl: 50,", "n_rb_dl: 15,");
    replace("srs_hopping_bandwidth: 0,", "srs_hopping_bandwidth: 0, srs_bandwidth_config: 7,");
    replace("/tmp/enb.log", dir + "/enb.log");
    std::ofstream(dir + "/enb.cfg") << text;
    std::string m;
    if (ok) {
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
        const int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr,
                                        const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(spawned, 0) << program;
        if (spawned == 0) {
            const std::string cmd =
                    "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/chansim_program.py " +
                    std::to_string(com_port) + " " + dir + " " + args + " > " + dir + "/m.txt 2>&1";
            const int api = system(cmd.c_str());
            kill(pid, SIGINT);
            const int status = norvex_test::wait_exit(pid, 60000);
            const std::string out = norvex_test::read_file(dir + "/out.txt");
            m = norvex_test::read_file(dir + "/m.txt");
            EXPECT_EQ(api, 0) << m << "\n" << out;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
            printf("measured: %s", m.c_str());
            if (api != 0)
                m.clear();
        }
    }
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    return m;
}

} // namespace

TEST(ChanSimProgram, PortSimulatorMeasuredOnTheRadioSide)
{
    if (system("/usr/bin/python3 -c 'import websockets, numpy' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets or numpy not available");
    const int delay_ns = 3000, shift_hz = 300, duration_ms = 60;
    // The second path as `config_set` moves it.
    const int delay2_ns = 5000, shift2_hz = -200;
    // Output 0: input 0 as it is; output 1: input 0 on a second path.
    // Noise on output 1 only.
    const std::string m = run_measured(
            "tx_gain_offset: -10, channel_dl: { paths: ["
            "{ type: 'constant', delay: 0, gain: 0, channel_matrix: [[1, 0], [0, 0]] },"
            "{ type: 'constant', delay: " +
                    std::to_string(delay_ns) +
                    ", gain: 0, freq_shift: " + std::to_string(shift_hz) +
                    ", channel_matrix: [[0, 0], [1, 0]] }], noise_level: [-300, -40] }",
            "n_antenna_ul: 1,",
            std::to_string(duration_ms) + " " + std::to_string(delay2_ns) + " " +
                    std::to_string(shift2_hz));
    ASSERT_FALSE(m.empty());
    std::istringstream in(m);
    double rate = 0, fa_hz = 0, fb_hz = 0, fc_hz = 0, na = 0, nb = 0, nc = 0, cfg0 = 0, cfg1 = 0;
    int da = -1, db = -1, dc = -1;
    in >> rate >> da >> fa_hz >> na >> db >> fb_hz >> nb >> dc >> fc_hz >> nc >> cfg0 >> cfg1;
    ASSERT_FALSE(in.fail()) << m;
    ASSERT_GT(rate, 0);
    // The path delay in whole samples of the port's rate.
    const int delay = (int)std::lround(delay_ns * 1e-9 * rate);
    EXPECT_EQ(da, delay) << m;
    EXPECT_EQ(db, delay) << m;
    EXPECT_NEAR(fa_hz, shift_hz, 1.0) << m;
    EXPECT_NEAR(fb_hz, shift_hz, 1.0) << m;
    // Noise relative to the reference-signal level: the level plus the
    // port's gain offset (-10 dB), less the share of the 15-RB carrier (180
    // sub-carriers of 15 kHz) in the port's band.
    const double offset = -10 - 10 * std::log10(180 * 15000.0 / rate);
    EXPECT_NEAR(na, -40 + offset, 0.5) << m;
    EXPECT_NEAR(nb, -30 + offset, 0.5) << m;
    EXPECT_NEAR(nb - na, 10.0, 0.3) << m;
    // After `config_set`: the second path moved and shifted anew, the noise
    // as it was.
    EXPECT_EQ(dc, (int)std::lround(delay2_ns * 1e-9 * rate)) << m;
    EXPECT_NE(dc, delay) << m;
    EXPECT_NEAR(fc_hz, shift2_hz, 1.0) << m;
    EXPECT_NEAR(nc, nb, 0.3) << m;
    // The port's levels as `config_get` reports them: channel 1 changed.
    EXPECT_EQ(cfg0, -300.0) << m;
    EXPECT_EQ(cfg1, -30.0) << m;
}

// The cell's own simulator (`channel_dl` of the cell) in the running
// program: its second receive antenna takes the first DL antenna on a
// constant path of 10 samples' delay at 3.84 MHz (2604 ns) turning at
// 250 Hz; the port (without a simulator of its own) hands both to the
// radio, where numpy finds that delay and that shift between them.
TEST(ChanSimProgram, CellSimulatorMeasuredOnTheRadioSide)
{
    if (system("/usr/bin/python3 -c 'import websockets, numpy' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets or numpy not available");
    const std::string m = run_measured(
            "",
            "n_antenna_ul: 2, channel_dl: { paths: ["
            "{ type: 'constant', delay: 0, gain: 0, channel_matrix: [[1, 0], [0, 0]] },"
            "{ type: 'constant', delay: 2604, gain: 0, freq_shift: 250,"
            " channel_matrix: [[0, 0], [1, 0]] }] },",
            "60 cell");
    ASSERT_FALSE(m.empty());
    std::istringstream in(m);
    double rate = 0, f_hz = 0;
    int delay = -1;
    in >> rate >> delay >> f_hz;
    ASSERT_FALSE(in.fail()) << m;
    EXPECT_EQ(rate, 3840000.0) << m;
    EXPECT_EQ(delay, 10) << m;
    EXPECT_NEAR(f_hz, 250.0, 1.0) << m;
}
