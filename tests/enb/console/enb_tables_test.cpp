// The base station's console and remote-API tables as the running program
// shows them: "help" on a terminal, "help" of the remote API read by
// python3-websockets, both against the tables typed here; the commands of
// parts not built yet answer "not available".
#include "enb_pty.h"
#include "test_ports.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

const std::string config = NORVEX_SOURCE_DIR "/config/enb-default.cfg";

struct ConsoleRow {
    const char *name, *args, *help;
    bool built; ///< its handler exists in this version
};

// The base station's console table, in its order.
const ConsoleRow console_rows[] = {
        {"help", "[cmd]", "show available commands", true},
        {"t", "[type] [params] [period]", "activate status display", true},
        {"cell", "[phy]", "list available cells", true},
        {"cell_gain", "cell_id gain", "set the cell DL gain", true},
        {"cell_ul_disable", "cell flag", "disable uplink for a given cell", true},
        {"noise_level", "level [channel]", "Set the noise level", true},
        {"snr", "level [channel]", "Set the SNR", true},
        {"cevent", "error|msg|<event>|help [error|msg]", "display event counters", true},
        {"ue", "", "show connected UEs", true},
        {"handover", "RAN_UE_ID pci [arfcn]", "start a handover", true},
        {"pcap", "[-w file] [-b] [-p] [-l data_len] [-d ms]", "start recording pcap data to a file",
         true},
        {"pcap_stop", "", "stop recording pcap data", true},
        {"!cnconnect", "", "(re)connect to the various configured Core Networks", true},
        {"s1", "", "show the S1 connection status", true},
        {"s1connect", "[server_addr]", "(re)connect to the MME", true},
        {"s1disconnect", "[server_addr]", "disconnect from the MME", true},
        {"x2", "", "list X2 connections", true},
        {"x2connect", "peer_addr", "start an X2 connection", true},
        {"x2disconnect", "peer_addr", "stop an X2 connection", true},
        {"m2", "", "show the M2 connection status", true},
        {"m2connect", "[server_addr]", "start a M2 connection", true},
        {"m2disconnect", "", "stop a M2 connection", true},
        {"hwcaps", "", "show host CPU capabilities", true},
        {"mbms", "", "show the MBMS status", true},
        {"erab", "[-a]", "show the EPS radio bearers", true},
        {"rrc_ue_info_req", "eNB_UE_ID req_mask", "send RRC UE Information Request", true},
        {"rrc_cnx_release", "RAN_UE_ID [redirect type]", "force RRC connection release", true},
        {"rlc_drop_rate", "RAN_UE_ID rb_id rate [is_srb]",
         "define a rate percentage of uplink RLC PDUs dropped", true},
        {"pdcch_order_prach", "RAN_UE_ID", "Trigger a PDCCH order PRACH for a given UE", true},
        {"qos_flow", "[-a]", "show the 5GS QoS flows", false},
        {"!bearer_cg_change", "RAN_UE_ID (erab_id | pdu_session_id qos_flow_id)",
         "When the UE is able to operate in MR-DC, switch between MCG<->SCG radio bearer", true},
        {"ng", "", "show the NG connection status", true},
        {"ngconnect", "[server_addr]", "(re)connect to the AMF", true},
        {"ngdisconnect", "[server_addr]", "disconnect from the AMF", true},
        {"xn", "", "list Xn connections", true},
        {"xnconnect", "peer_addr", "start an Xn connection", true},
        {"xndisconnect", "peer_addr", "stop an Xn connection", true},
        {"mbs_session_info", "", "show MBS info", true},
        {"time", "", "get UTC and eNB/gNB internal time", true},
        {"quit", "", "Stop eNB/gNB", true},
        {"!mem", "", "Memory statistics", true},
        {"!smp",
         "aff [default|prach|drbs [cpu_list]]\naff [dl|ul|phy [port index [cpu_list]]]\nthread "
         "[prach|drbs [nb threads]]\nthread [dl|ul|phy [port index [nb threads]]]\n",
         "Core/thread management", true},
};

// The remote-API messages of the base station, in registration order:
// name, parameters as "name:type" (JSON types number 0, string 1, bool 2,
// object 4, array 5).
struct ComRow {
    const char *name;
    const char *params;
};
const ComRow com_rows[] = {
        {"ue_get", ""},
        {"erab_get", ""},
        {"cell_gain", "cell_id:0 gain:0"},
        {"cell_ul_disable", "cell_id:0 disabled:2"},
        {"handover", ""},
        {"rrc_cnx_reconf", "enb_ue_id:0"},
        {"rrc_cnx_release", ""},
        {"rrc_ue_info_req", "enb_ue_id:0 req_mask:0"},
        {"rrc_logged_meas_config", "ran_ue_id:0"},
        {"rrc_ue_cap_enquiry", ""},
        {"rlc_drop_rate", "ran_ue_id:0 rb_id:0 srb:2 percentage:0"},
        {"!cmd", "cmd:1"},
        {"s1", ""},
        {"s1connect", ""},
        {"s1disconnect", ""},
        {"s1add", "mme_addr:1"},
        {"s1delete", "addr:1"},
        {"s1_reset", "addr:1 all:2"},
        {"s1_enb_config_upd", "addr:1"},
        {"x2", ""},
        {"x2connect", "addr:1"},
        {"x2disconnect", "addr:1"},
        {"m2", ""},
        {"m2connect", ""},
        {"m2disconnect", ""},
        {"sib14", "cell_id:0 enabled:2"},
        {"page_ue", "type:1 cell_id:5"},
        {"noise_level", "noise_level:0"},
        {"snr", "snr:0"},
        {"ncell_list_add", "cell_id:0 ncell:4"},
        {"ncell_list_del", "cell_id:0 n_id_cell:0"},
        {"sib_set", "cells:4"},
        {"scells_act_deact", "enb_ue_id:0"},
        {"pdcch_order_prach", "enb_ue_id:0"},
        {"!ntn_sv_file_update", "cell_id:0 sv_filename:1"},
        {"ntn_satellite_update", "cell_id:0"},
        {"ntn_stats", "cell_id:0"},
        {"!enb_pws_restart", "enb:4 cell_id_list:5 tai_list:5 addr:1"},
        {"!enb_pws_failure", "enb:4 cell_id_list:5 addr:1"},
        {"!kpi_get", ""},
        {"quit", ""},
        {"mr_dc_scg_release", "ran_ue_id:0"},
        {"nr_pscell_change", "cell_id:0"},
        {"!en_dc_split_dl_ratio_change", "enb_ue_id:0 drb_id:0 secondary_path_dl_ratio:0"},
        {"mr_dc_split_dl_ratio_change", "ran_ue_id:0 drb_id:0 secondary_path_dl_ratio:0"},
        {"ng", ""},
        {"ngconnect", ""},
        {"ngdisconnect", ""},
        {"ngadd", "amf_addr:1"},
        {"ngdelete", "addr:1"},
        {"qos_flow_get", ""},
        {"xn", ""},
        {"xnconnect", "addr:1"},
        {"xndisconnect", "addr:1"},
        {"dci_bwp_switch", "enb_ue_id:0"},
        {"force_pusch_rb_alloc", ""},
        {"!gnb_pws_restart", "gnb:4 nr_cell_id_list:5 tai_list:5 addr:1"},
        {"!gnb_pws_failure", "gnb:4 nr_cell_id_list:5 addr:1"},
        {"mbs_session_info", ""},
};

std::string
row_line(const char *name, const char *help)
{
    char buf[256];
    snprintf(buf, sizeof(buf), "%-16s %s\n", name, help);
    return buf;
}

TEST(EnbTables, ConsoleHelpOnATerminal)
{
    norvex_test::EnbPty p;
    ASSERT_TRUE(
            p.start({"-N", "-D", "COM_ADDR=127.0.0.1:0", "-D", "GTP_ADDR=127.0.1.1:0", "-D", "SCTP_UDP_PORT=0", config}));
    ASSERT_TRUE(p.expect("(enb) ")) << p.out;
    const std::string help = p.command("help");
    // Every visible row of the table with its help text; hidden ones absent.
    std::vector<std::string> names;
    for (const ConsoleRow &r : console_rows) {
        if (r.name[0] == '!') {
            EXPECT_EQ(help.find(std::string(r.name + 1) + " "), std::string::npos) << r.name;
            continue;
        }
        EXPECT_NE(help.find(row_line(r.name, r.help)), std::string::npos) << r.name << "\n" << help;
        names.push_back(r.name);
    }
    // Listed in name order, one line per command.
    std::istringstream in(help);
    std::string line, prev;
    while (std::getline(in, line)) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.empty())
            continue;
        EXPECT_LT(strcasecmp(prev.c_str(), name.c_str()), 0) << prev << " / " << name;
        prev = name;
    }
    // The syntax of each row: arguments, then the help (or the long help).
    for (const ConsoleRow &r : console_rows) {
        const char *bare = r.name[0] == '!' ? r.name + 1 : r.name;
        const std::string text = p.command(std::string("help ") + bare);
        EXPECT_EQ(text.rfind(std::string("Syntax: ") + bare + " " + r.args + "\n", 0), 0u) << text;
    }
    EXPECT_EQ(p.command("help noise_level"),
              "Syntax: noise_level level [channel]\nSet the noise level (relative to the CRS "
              "level) when the channel simulator is enabled\n");
    EXPECT_EQ(p.command("help snr"),
              "Syntax: snr level [channel]\nSet the SNR (relative to the CRS level) when the "
              "channel simulator is enabled (deprecated, use noise_level instead)\n");
    // The log display ends with the state of the base station's dumps.
    const std::string log = p.command("log");
    EXPECT_NE(log.find("BCCH dump:   off\nMIB dump:    off\nSignal dump: off\n"), std::string::npos)
            << log;
    // Parts not built yet answer clearly.
    for (const ConsoleRow &r : console_rows) {
        if (r.built)
            continue;
        const char *bare = r.name[0] == '!' ? r.name + 1 : r.name;
        EXPECT_EQ(p.command(bare), std::string(bare) + ": not available\n") << bare;
    }
    // A UE information request for a UE that does not exist.
    EXPECT_EQ(p.command("rrc_ue_info_req 0x7 0x1f"), "UE context not found\n");
    p.type("quit");
    const int status = p.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::string
read_file(const std::string &path)
{
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(EnbTables, RemoteApiHelpAndAnswers)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    char d[] = "/tmp/norvex_tables_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    const int port = norvex_test::reserve_port();
    const std::string out = dir + "/out.txt";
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
    const int rc =
            posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    // The table for the script: name, parameters, the answer once they are
    // all given.
    std::ostringstream t;
    t << "[";
    for (const ComRow &r : com_rows) {
        const std::string name = r.name[0] == '!' ? r.name + 1 : r.name;
        std::string answer = "\"" + name + ": not available\"";
        if (name == "noise_level" || name == "snr")
            answer = "\"channel simulator not enabled\"";
        if (name == "cmd" || name == "sib_set" || name == "mbs_session_info")
            answer = "null";
        if (name == "sib14")
            answer = "\"expecting 'si_periodicity' field\"";
        if (name == "ue_get" || name == "erab_get" || name == "qos_flow_get")
            answer = "null";
        if (name == "kpi_get")
            answer = "\"KPIs not activated\"";
        if (name == "rrc_ue_info_req")
            answer = "\"UE context not found\"";
        if (name == "rrc_cnx_release" || name == "rrc_ue_cap_enquiry" || name == "handover")
            answer = "\"expecting 'enb_ue_id' field\"";
        if (name == "rrc_logged_meas_config" || name == "rlc_drop_rate" ||
            name == "scells_act_deact" || name == "pdcch_order_prach" ||
            name == "mr_dc_scg_release" || name == "en_dc_split_dl_ratio_change" ||
            name == "mr_dc_split_dl_ratio_change")
            answer = "\"UE context not found\"";
        if (name == "cell_gain")
            answer = "\"field 'gain': range is [-200:0]\"";
        if (name == "cell_ul_disable")
            answer = "null";
        if (name == "ntn_stats" || name == "ntn_satellite_update" ||
            name == "ntn_sv_file_update")
            answer = "\"Cell is neither in a NTN band, nor in Direct-To-Cell operation\"";
        if (name == "page_ue")
            answer = "\"expected values are: \\\"normal\\\", \\\"cat0\\\", \\\"ce\\\", "
                     "\\\"nb-iot\\\", \\\"nr\\\"\"";
        if (name == "ncell_list_add")
            answer = "\"expecting 'n_id_cell' field\"";
        if (name == "ncell_list_del")
            answer = "\"Unknown neighbour cell EARFCN 3350 PCI 1\"";
        if (name == "nr_pscell_change")
            answer = "\"expecting 'enb_ue_id' field\"";
        // The association messages: the address "x" is no association's.
        if (name == "rrc_cnx_reconf")
            answer = "\"UE context not found\"";
        if (name == "s1" || name == "s1connect" || name == "s1disconnect" || name == "x2" ||
            name == "m2disconnect" || name == "ng" || name == "ngconnect" ||
            name == "ngdisconnect" || name == "xn")
            answer = "null";
        if (name == "s1add" || name == "ngadd")
            answer = "\"expecting IP address or host name and an optional port\"";
        if (name == "s1delete")
            answer = "\"no S1 connection is defined for this address\"";
        if (name == "ngdelete")
            answer = "\"no NG connection is defined for this address\"";
        if (name == "s1_reset" || name == "s1_enb_config_upd")
            answer = "\"unknown S1 server address\"";
        if (name == "x2connect" || name == "x2disconnect")
            answer = "\"invalid X peer address\"";
        if (name == "xnconnect" || name == "xndisconnect")
            answer = "\"no NG connection setup\"";
        if (name == "m2")
            answer = "\"No M2 connection\"";
        if (name == "m2connect")
            answer = "\"no MBMS Service Area configured\"";
        if (name == "enb_pws_restart" || name == "enb_pws_failure" || name == "gnb_pws_restart" ||
            name == "gnb_pws_failure")
            answer = "\"Ignoring " + name + "\\n\"";
        t << (&r == com_rows ? "" : ",") << "[\"" << r.name << "\", [";
        std::istringstream ps(r.params);
        std::string param;
        bool first = true;
        while (ps >> param) {
            const size_t colon = param.find(':');
            t << (first ? "" : ",") << "[\"" << param.substr(0, colon) << "\", "
              << param.substr(colon + 1) << "]";
            first = false;
        }
        t << "], " << answer << "]";
    }
    t << "]";
    const std::string table = dir + "/table.json";
    std::ofstream(table) << t.str();
    // config_set: a port without simulator ignores channel_dl, a port beyond
    // the last is not read, an unknown cell ends the request, and a cell's
    // options go to the cell.
    const std::string probes = dir + "/probes.json";
    std::ofstream(probes) << "[[{\"message\": \"config_set\", \"rf_ports\": [{\"channel_dl\":"
                             " {\"noise_level\": [-10]}}]}, \"\"],"
                             " [{\"message\": \"config_set\", \"rf_ports\": [{}, {}]}, \"\"],"
                             " [{\"message\": \"config_set\", \"cells\": {\"9\": {}}},"
                             " \"Unknown cell id 9\"],"
                             " [{\"message\": \"config_set\", \"cells\": {\"1\":"
                             " {\"forced_cqi\": 99}}}, \"forced_cqi\"],"
                             " [{\"message\": \"config_set\", \"cells\": {\"1\":"
                             " {\"forced_cqi\": 9}}}, \"\"]]";
    const std::string cmd = "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/com_tables.py " +
                            std::to_string(port) + " " + table + " " + probes;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd << "\n" << read_file(out);
    // The client saw the connection close after "quit"; the program's stop
    // may still wait long for a processor on a loaded host (60 s).
    int status = 0;
    for (int i = 0; i < 1200; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (i == 1199) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not quit";
        }
        usleep(50000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

} // namespace
