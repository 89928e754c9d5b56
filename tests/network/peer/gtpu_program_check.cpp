// The real program on the default configuration, its GTP-U address moved to
// a loopback address of its own: it answers an Echo Request sent to its
// gtp_addr and sends an Error Indication for a G-PDU to an unknown TEID.
#include "../gtpu_test_util.h"

#include <fcntl.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

using namespace gtpu_test;

namespace
{

TEST(GtpuProgram, AnswersEchoAndUnknownTeid)
{
    const std::string program = NORVEX_BIN_DIR "/" NORVEX_TEST_PROGRAM;
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built: " << program);
    // An address of 127/8 no other run is likely to use.
    std::random_device rd;
    const unsigned a = 1 + rd() % 250, b = rd() % 256, c = 2 + rd() % 250;
    const std::string ip =
            "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    const std::string log = "/tmp/norvex_gtpu_prog_" + std::to_string(getpid()) + ".log";
    const std::string cfg = NORVEX_SOURCE_DIR "/config/enb-default.cfg";
    std::vector<std::string> args = {
            program,           "-D", "GTP_ADDR=" + ip, "-D", "COM_ADDR=127.0.0.1:0", "-D",
            "SCTP_UDP_PORT=0", "-D", "MME_ADDR=" + ip, cfg};
    std::vector<char *> argv;
    for (auto &s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    Peer peer(AF_INET);
    const auto to = addr4(ip.c_str(), 2152);
    // The program needs a moment to start: the Echo Request is repeated
    // until the answer comes (or the program ends).
    std::vector<uint8_t> echo;
    int status = 0;
    bool exited = false;
    norvex_test::wait_until(
            [&] {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    exited = true;
                    return true;
                }
                peer.send_to(to, {0x32, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0x00, 0x07, 0, 0});
                echo = peer.recv(nullptr, 100);
                return !echo.empty();
            },
            30000);
    ASSERT_FALSE(exited) << norvex_test::read_file(log);
    EXPECT_EQ(echo,
              (std::vector<uint8_t>{0x32, 0x02, 0x00, 0x06, 0, 0, 0, 0, 0x00, 0x07, 0, 0, 14, 0}));
    peer.send_to(to, {0x30, 0xff, 0x00, 0x02, 0x00, 0x00, 0x12, 0x34, 0x45, 0x00});
    // Echo Requests repeated while the program was starting may still be
    // answered: their Echo Responses come before the Error Indication.
    auto ei = peer.recv();
    while (ei.size() == 14 && ei[1] == 0x02)
        ei = peer.recv();
    ASSERT_EQ(ei.size(), 28u);
    EXPECT_EQ(ei[1], 26);
    EXPECT_EQ(std::vector<uint8_t>(ei.begin() + 16, ei.end()),
              (std::vector<uint8_t>{16, 0x00, 0x00, 0x12, 0x34, 133, 0x00, 0x04, 127, (uint8_t)a,
                                    (uint8_t)b, (uint8_t)c}));
    // tshark's view of the two answers.
    if (exists("/usr/bin/tshark")) {
        const std::string pcap = "/tmp/norvex_gtpu_prog_" + std::to_string(getpid()) + ".pcap";
        write_pcap(pcap, {echo, ei});
        const std::string out = run("/usr/bin/tshark -n -r " + pcap +
                                    " -d udp.port==2152,gtp -T fields -E separator=';'"
                                    " -e gtp.message -e gtp.seq_number -e gtp.recovery"
                                    " -e gtp.teid_data -e gtp.gsn_ipv4 -e gtp.ext_hdr.udp_port"
                                    " 2>/dev/null");
        unlink(pcap.c_str());
        EXPECT_EQ(out, "0x02;0x0007;0;;;\n0x1a;0x0000;;0x00001234;" + ip + ";" +
                               std::to_string(peer.port()) + "\n");
    }
    kill(pid, SIGTERM);
    ASSERT_TRUE(
            norvex_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000));
    EXPECT_TRUE(WIFEXITED(status)) << norvex_test::read_file(log);
    unlink(log.c_str());
}

} // namespace
