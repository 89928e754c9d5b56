// A cell of the running program that synchronises on a donor: the remote
// API's "dl_sync" message and event (python3-websockets, on the dummy radio
// where no donor answers), the refusal of a cell without reserved MBSFN
// subframes, and, through the loopback radio at the radio's pace, a cell on
// port 1 that locks on the cell of port 0 and measures the delay put between
// them.
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

// The shipped default configuration with @p cell_keys added to its cell.
std::string
config_with(const std::string &dir, const std::string &cell_keys)
{
    std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-default.cfg");
    const std::string anchor = "root_sequence_index: 204,";
    const size_t at = text.find(anchor);
    EXPECT_NE(at, std::string::npos);
    text.insert(at + anchor.size(), cell_keys);
    const std::string path = dir + "/enb.cfg";
    std::ofstream(path) << text;
    return path;
}

pid_t
spawn(const std::string &dir, const std::string &config, int com_port)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string program = norvex_test::program_path();
    const std::string com = "COM_ADDR=127.0.0.1:" + std::to_string(com_port);
    const char *argv[] = {program.c_str(), "-N", "-D", com.c_str(), "-D", "GTP_ADDR=127.0.1.1:0",
                          "-D", "SCTP_UDP_PORT=0", config.c_str(), nullptr};
    pid_t pid = -1;
    const int rc =
            posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

const std::string reserved =
        " mbms: { synchronization_area_id: 1, service_area_id_list: [1],"
        " sib13_periodicity: 32, notification_config: { notification_repetition_coeff: 2,"
        " notification_offset: 0, notification_sf_index: 1 },"
        " reserved_mbms_subframes: { sf_alloc: [{ radio_frame_allocation_period: 4,"
        " radio_frame_allocation_offset: 3, subframe_allocation: '000001' }], n_symb_cch: 2 } },";

TEST(DlSyncProgram, RemoteApiMessageAndEvents)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    char d[] = "/tmp/norvex_dlsync_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    const std::string config =
            config_with(dir, reserved + " dl_sync: { sync_timeout: 1, pci_blacklist: [5] },");
    const int port = norvex_test::reserve_port();
    const pid_t pid = spawn(dir, config, port);
    ASSERT_GT(pid, 0);
    const std::string cmd =
            "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/dl_sync_com.py " + std::to_string(port);
    EXPECT_EQ(system(cmd.c_str()), 0) << norvex_test::read_file(dir + "/out.txt");
    const int status = norvex_test::wait_exit(pid, 60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string out = norvex_test::read_file(dir + "/out.txt");
    EXPECT_NE(out.find("DL sync timeout"), std::string::npos) << out;
    EXPECT_NE(out.find("DL sync restart command"), std::string::npos) << out;
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(DlSyncProgram, NeedsReservedMbsfnSubframes)
{
    char d[] = "/tmp/norvex_dlsync_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    const std::string config = config_with(dir, " dl_sync: {},");
    const pid_t pid = spawn(dir, config, norvex_test::reserve_port());
    ASSERT_GT(pid, 0);
    const int status = norvex_test::wait_exit(pid, 60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string out = norvex_test::read_file(dir + "/out.txt");
    EXPECT_NE(out.find("reserved_mbms_subframes must be set for DL sync\n"), std::string::npos)
            << out;
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// Two cells on two ports of the loopback radio: port 1 receives what port 0
// sends, @p delay samples later; the cell of port 1 synchronises on it.
// @return the drift of the first lock, -1 without lock
long
donor_lock_drift(int delay, std::string *out_text)
{
    char d[] = "/tmp/norvex_dlsync_XXXXXX";
    if (!mkdtemp(d))
        return -1;
    const std::string dir = d;
    std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-default.cfg");
    auto replace = [&](const std::string &a, const std::string &b) {
        const size_t at = text.find(a);
        EXPECT_NE(at, std::string::npos) << a;
        if (at != std::string::npos)
            text.replace(at, a.size(), b);
    };
    replace("name: \"dummy\",", "name: \"loopback\", port_map: [-1, 0], realtime: 0.25, delay: " +
                                         std::to_string(delay) + ",");
    replace("tx_gain: 90.0,", "rf_ports: [{}, {}], tx_gain: 90.0,");
    replace("n_id_cell: 1,", "n_id_cell: 211,");
    replace("n_rb_dl: 50,", "n_rb_dl: 25,");
    replace("root_sequence_index: 204,\n    },",
            "root_sequence_index: 204,\n    },\n    { dl_earfcn: 3350, n_id_cell: 7, cell_id: 2,"
            " tac: 1, root_sequence_index: 204, rf_port: 1, dl_sync: { sync_timeout: 20 }," +
                    reserved + " },");
    std::ofstream(dir + "/enb.cfg") << text;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string program = norvex_test::program_path();
    const std::string com = "COM_ADDR=127.0.0.1:" + std::to_string(norvex_test::reserve_port());
    const std::string cfg = dir + "/enb.cfg";
    const char *argv[] = {program.c_str(), "-D", com.c_str(), "-D", "GTP_ADDR=127.0.1.1:0",
                          "-D", "SCTP_UDP_PORT=0", cfg.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    long drift = -1;
    for (int i = 0; pid > 0 && i < 600 && drift < 0; i++) {
        usleep(50000);
        const std::string out = norvex_test::read_file(dir + "/out.txt");
        const size_t at = out.find("DL resync: drift=");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            drift = atol(out.c_str() + at + 17);
        *out_text = out;
    }
    if (pid > 0) {
        kill(pid, SIGINT);
        if (norvex_test::wait_exit(pid, 30000) < 0)
            ADD_FAILURE() << "the program did not stop";
    }
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    return drift;
}

TEST(DlSyncProgram, LocksOnTheCellOfAnotherPortAndMeasuresTheDelay)
{
    std::string out0, out1;
    const long d0 = donor_lock_drift(0, &out0);
    ASSERT_GE(d0, 0) << out0;
    EXPECT_NE(out0.find("DL sync found @"), std::string::npos) << out0;
    EXPECT_NE(out0.find(", pci=211\n"), std::string::npos) << out0;
    const long d1 = donor_lock_drift(400, &out1);
    ASSERT_GE(d1, 0) << out1;
    // 400 samples later on the air, 400 samples more drift (modulo the
    // frame of 76800 samples at 7.68 MHz), to the receiver's timing
    // precision.
    long diff = ((d1 - d0) % 76800 + 76800) % 76800;
    EXPECT_NEAR(diff, 400, 8) << d0 << " " << d1;
}

} // namespace
