// Runs the base-station program with the remote API on a free loopback
// port and drives it with python3-websockets.
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Starts the real base-station program as a child process on a generated configuration, lets a
// Python script talk to its remote API over loopback, and then checks what the program left
// behind. The one test writes the password and configuration files into a fresh temporary
// directory, spawns the program, polls with can_connect() until the port answers, runs the script
// and waits for the child to exit. The captured output and the log are read only after that exit,
// when no more text can follow.
extern char **environ;

#include "enb_test_config.h"

namespace
{

const std::string program = norvex_test::program_path();

// A refused connection is the usual answer while the program is still starting, so a failure is a
// plain result here and not a test error.
bool
can_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

TEST(NorvexCom, RemoteApiEndToEnd)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    char d[] = "/tmp/norvex_com_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    const int port = norvex_test::reserve_port();
    std::ofstream(dir + "/pass") << "letmein\nignored\n";
    std::ofstream(dir + "/com.cfg")
            << "{log_options: 'all.level=warn,prod.level=debug', log_filename: '" << dir
            << "/enb.log',\n rf_driver: {name: 'dummy'},\n com_addr: '127.0.0.1:" << port
            << "',\n com_auth: {passfile: '" << dir << "/pass'},\n"
            << " sim_events: [{event: 'log_set', log: 'from sim_events', layer: 'PROD', level: "
               "'error'}],\n"
            << norvex_test::enb_min_keys << "}\n";
    const std::string out = dir + "/out.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error joins the output file, so the text searches below cover both streams. The
    // actions run in the order they were added, so descriptor 1 must be opened before it is copied
    // to 2.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string cfg = dir + "/com.cfg";
    const char *argv[] = {program.c_str(), "-n", "-M", "com", cfg.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    // 100 tries 50 ms apart give the program about 5 s to start listening. On a timeout the script
    // still runs, and its exit status is what fails the test.
    for (int i = 0; i < 100 && !can_connect(port); i++)
        usleep(50000);
    const std::string cmd = "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/com_e2e.py " +
                            std::to_string(port) + " letmein " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    // "quit" sent through the "monitor" message ends the program (within
    // 60 s: its stop may wait long for a processor on a loaded host).
    int status = 0;
    for (int i = 0; i < 1200; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        // On the last round the child is killed and reaped with a blocking wait, so that no
        // process outlives the test.
        if (i == 1199) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not quit";
        }
        usleep(50000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Address: ws://127.0.0.1:" + std::to_string(port)), std::string::npos)
            << text;
    EXPECT_EQ(text.find("letmein"), std::string::npos);
    std::ifstream lf(dir + "/enb.log");
    std::string log((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("letmein"), std::string::npos);
    // A line feed inside a logged message must show up as the four characters \x0a, so that one
    // message cannot look like two log lines.
    EXPECT_NE(log.find("remote\\x0aforged line"), std::string::npos);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

} // namespace
