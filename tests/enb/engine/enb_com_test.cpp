// The built program driven from outside: its remote API through
// python3-websockets, and its console on a pseudo terminal.
#include "../console/enb_pty.h"
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

const std::string config = NORVEX_SOURCE_DIR "/config/enb-default.cfg";

std::string
slurp(const std::string &path)
{
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(EnbConsoleCmds, RemoteApiCmdParamsAndQuit)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    char d[] = "/tmp/norvex_enbcom_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string out = std::string(d) + "/out.txt";
    const int port = norvex_test::reserve_port();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string program = norvex_test::program_path();
    const std::string com = "COM_ADDR=127.0.0.1:" + std::to_string(port);
    const char *argv[] = {program.c_str(),        "-N",           "-D",   com.c_str(), "-D",
                          "GTP_ADDR=127.0.1.1:0", "-D", "SCTP_UDP_PORT=0", config.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    const std::string cmd =
            "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/enb_com_cmds.py " + std::to_string(port);
    EXPECT_EQ(system(cmd.c_str()), 0) << slurp(out);
    const int status = norvex_test::wait_exit(pid, 30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << slurp(out);
    EXPECT_EQ(system((std::string("rm -rf ") + d).c_str()), 0);
}

TEST(EnbConsoleCmds, TerminalSession)
{
    norvex_test::EnbPty p;
    ASSERT_TRUE(
            p.start({"-N", "-D", "COM_ADDR=127.0.0.1:0", "-D", "GTP_ADDR=127.0.1.1:0", "-D", "SCTP_UDP_PORT=0", config}));
    ASSERT_TRUE(p.expect("(enb) ")) << p.out;
    const std::string both = p.command("cell; ue");
    EXPECT_NE(both.find("Cell    RAT BAND      TAC dl_arfcn  pci prach_seq dl_gain ul_dis plmn\n"
                        "0x001   LTE    7   0x0001     3350    1       204     0.0      N 00101\n"
                        " RAN_UE_ID      CN_UE_ID  Cell   RNTI\n"),
              std::string::npos)
            << both;
    EXPECT_EQ(p.command("cell_gain 1 0.5"), "The relative gain must be in [-200;0] range\n");
    EXPECT_EQ(p.command("cell_gain 1x -3"),
              "Syntax: cell_gain cell_id gain\nSet the DL gain. The gain is in dB and must be <= "
              "0.\n");
    EXPECT_EQ(p.command("cell_ul_disable 0x1 5"), "");
    EXPECT_NE(p.command("cell").find("    0.0      Y 00101\n"), std::string::npos);
    EXPECT_EQ(p.command("cell ntn").find("0x001   LTE    7  N/A\n") != std::string::npos, true);
    EXPECT_EQ(p.command("erab"), "");
    EXPECT_EQ(p.command("mem").find("GTP RX burst size  :     ") != std::string::npos, true);
    p.type("quit");
    const int status = p.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1_text.h"
#include "common/json.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"

namespace
{

int
int_member(JSONValue *o, const char *name)
{
    int v = -1;
    EXPECT_EQ(json_get_int_value(json_object_get(o, name), &v), 0) << name;
    return v;
}

TEST(EnbMeasReport, NothingBuiltWithoutListenerAndBodyFilled)
{
    const char results_text[] = "{ measId 3, measResultPCell { rsrpResult 50, rsrqResult 20 } }";
    void *results = nullptr;
    ASSERT_GT(asn1_gser_decode(&results, asn1_type_lte_rrc_MeasResults, results_text,
                               sizeof(results_text) - 1, nullptr),
              0);
    UECommon ue{};
    ue.type = UE_TYPE_LTE;
    ue.enb_ue_id = 17;
    ue.rnti = 0x4601;
    EnbCtx enb{};
    enb.ue_meas_report_event = -1;
    EXPECT_EQ(enb_meas_report_event(&enb, &ue, 1, nullptr, results), 0);
    EXPECT_EQ(enb_meas_report_new(&ue, 1, nullptr, nullptr), nullptr);

    void *rec = enb_meas_report_new(&ue, 2, nullptr, results);
    ASSERT_NE(rec, nullptr);
    asn1_free_value(asn1_type_lte_rrc_MeasResults, results);
    ComRequest req{};
    req.reply = json_new_object();
    req.opaque = rec;
    enb_meas_report_event_fill(&req, COM_CALL_MAIN);
    enb_meas_report_event_fill(&req, COM_CALL_REPLY); // filled once
    JSONValue *o = req.reply;
    EXPECT_EQ(int_member(o, "ran_ue_id"), 17);
    EXPECT_EQ(json_object_get(o, "cn_ue_id"), nullptr);
    EXPECT_EQ(int_member(o, "cell_id"), 2);
    EXPECT_EQ(int_member(o, "c_rnti"), 0x4601);
    EXPECT_EQ(json_object_get(o, "meas_config"), nullptr);
    const char *text = json_get_string(json_object_get(o, "meas_results"));
    ASSERT_NE(text, nullptr);
    const std::string t = text;
    EXPECT_FALSE(t.empty());
    EXPECT_NE(t.back(), '\n');
    // The text reads back as the reported value.
    void *back = nullptr;
    ASSERT_GT(asn1_gser_decode(&back, asn1_type_lte_rrc_MeasResults, t.c_str(), t.size(), nullptr),
              0);
    char *again = nullptr;
    ASSERT_GT(asn1_gser_encode_default(&again, asn1_type_lte_rrc_MeasResults, back), 0);
    EXPECT_EQ(std::string(again).substr(0, t.size()), t);
    asn1_free(again);
    asn1_free_value(asn1_type_lte_rrc_MeasResults, back);
    enb_meas_report_event_fill(&req, COM_CALL_RELEASE);
    EXPECT_EQ(req.opaque, nullptr);
    json_free(req.reply);
}

} // namespace
