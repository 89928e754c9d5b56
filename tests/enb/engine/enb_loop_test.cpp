// The main driver run as the real program: RF port and radio-driver failures
// with their texts and exit statuses, the RF port summary lines, and the
// three ways of ending a running base station.
#include "test_program.h"
#include "enb_test_config.h"
#include "test_util.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves the declaration of environ to the program. run() copies it, so that a test can add
// a variable for the child without changing its own environment.
extern char **environ;

namespace
{

const std::string program = norvex_test::program_path();

// What is left of a finished program. The status is the exit status, or the negated signal number
// if a signal ended it: a program killed after the time limit gives -9. It stays -1 when the
// program could not be started.
struct Result {
    int status = -1;
    std::string out, err;
};

const std::string head =
        "{log_options: 'all.level=warn', log_filename: 'enb.log', gtp_addr: '127.0.1.1:0', gtp_socket_size: 65536, enb_id: 1,"
        " tx_gain: 90, rx_gain: 60, mme_list: [{mme_addr: '127.0.1.100'}],"
        " sctp_usrsctp: {udp_port: 0},\n"
        " cell_default: {n_antenna_dl: 1, n_rb_dl: 50, cyclic_prefix: 'normal', "
        "cipher_algo_pref: [], integ_algo_pref: [], pdsch_dedicated: {}, n_id_cell: 1, "
        "root_sequence_index: 1, tac: 1, dl_earfcn: 3350, plmn_list: ['00101'],"
        NORVEX_TEST_CELL_SI_KEYS "},\n";
const std::string dummy = "rf_driver: {name: 'dummy'}, ";
// Names a driver that fails on request: TRX_REFUSE_MODE in the child's environment selects the
// step at which it refuses.
const std::string refuse = "rf_driver: {name: 'refuse', path: '../tests'}, ";

// Gives each test a temporary directory of its own, in which run() writes the configuration,
// starts the program and collects its output and log. A test may call run() several times; the
// files of the earlier call are then overwritten.
class EnbLoop : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char d[] = "/tmp/norvex_enbloop_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Writes enb.cfg (the common keys on lines 1 and 2, @p lines from line
    // 3) and runs the program with @p args in the temporary directory. With
    // @p sig, that signal is blocked at start and sent at once: the program
    // takes it when it unblocks it, once running.
    Result run(const std::string &lines, const std::vector<std::string> &args,
               const std::string &env = "", int sig = 0)
    {
        std::string h = head;
        const std::string warn = "all.level=warn";
        // The text searched for must stay in head: if it were missing, find() would return npos
        // and replace() would throw.
        h.replace(h.find(warn), warn.size(), log_options);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the program reads it.
        std::ofstream(dir + "/enb.cfg") << h << lines << "\n}\n";
        std::vector<std::string> full{program};
        full.insert(full.end(), args.begin(), args.end());
        full.push_back("enb.cfg");
        // argv holds pointers into the strings of full, so full must not change from here on. The
        // same holds for envs and envp below, which is why the extra variable is added before the
        // pointers are taken.
        std::vector<char *> argv;
        for (auto &a : full)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> envs;
        for (char **e = environ; *e; e++)
            envs.push_back(*e);
        if (!env.empty())
            envs.push_back(env);
        std::vector<char *> envp;
        for (auto &e : envs)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // With /dev/null as input the program can't read from the terminal of whoever runs the
        // tests.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Output goes to files rather than pipes, so the program can't block on a full pipe while
        // nobody reads. O_TRUNC removes the text of an earlier run in the same directory.
        posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        // A signal that arrives before the program has installed its handler would end it at once.
        // Blocked from the start, it stays pending until the program unblocks it, so the kill()
        // below needs no waiting time.
        if (sig) {
            sigset_t m;
            sigemptyset(&m);
            sigaddset(&m, sig);
            posix_spawnattr_setsigmask(&at, &m);
            posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK);
        }
        char cwd[4096];
        EXPECT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        // The child inherits the working directory, so the test changes to the temporary one just
        // for the spawn. That is what makes the relative names enb.cfg and enb.log land there.
        EXPECT_EQ(chdir(dir.c_str()), 0);
        pid_t pid;
        const int rc = posix_spawn(&pid, program.c_str(), &fa, &at, argv.data(), envp.data());
        // Comes before the result of the spawn is looked at, so the old directory is restored on
        // failure too.
        EXPECT_EQ(chdir(cwd), 0);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        Result r;
        // posix_spawn returns the error number instead of setting errno. Without a child there is
        // nothing to wait for, and the default status of -1 is returned.
        if (rc != 0) {
            ADD_FAILURE() << "spawn failed: " << rc;
            return r;
        }
        if (sig)
            kill(pid, sig);
        int st = 0;
        // Polls every 10 ms and gives up after about 30 seconds, so a program that hangs makes one
        // test fail instead of stopping the whole run.
        for (int waited = 0;; waited += 10) {
            if (waitpid(pid, &st, WNOHANG) == pid)
                break;
            if (waited > 30000) {
                kill(pid, SIGKILL);
                // This wait may block, since SIGKILL can't be caught; it collects the child so
                // that no zombie remains.
                waitpid(pid, &st, 0);
                ADD_FAILURE() << "program did not end";
                break;
            }
            usleep(10000);
        }
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        r.out = norvex_test::read_file(dir + "/out");
        r.err = norvex_test::read_file(dir + "/err");
        return r;
    }
    std::string dir;
    // Takes the place of the log options in head on each run; a test that needs more logging sets
    // it before calling run().
    std::string log_options = "all.level=warn";
};

// The summary line for the common cell. In band 7, EARFCN 3350 gives 2620 + 0.1 * (3350 - 2750) =
// 2680 MHz, and the uplink lies 120 MHz lower at 2560 MHz. 50 resource blocks go with a rate of
// 15.36 MHz.
const std::string rf0 = "RF0: sample_rate=15.360 MHz dl_freq=2680.000 MHz ul_freq=2560.000 MHz "
                        "(band 7) dl_ant=1 ul_ant=1\n";

// Each case starts the program with one thing wrong and compares the exit status and the complete
// error output. Problems reported with a position in the configuration end with status 10, the
// others in this table with status 1.
TEST_F(EnbLoop, RfPortAndDriverFailures)
{
    // The message about a missing driver contains the full path, so the directory of the program
    // is needed to build it.
    const std::string bin = norvex_test::program_dir();
    struct Case {
        // Some numbers in the cases follow from the common cell. Its carrier at 2680 MHz less
        // rf_dl_freq of 100 and 200 gives the two LO frequencies 2580 and 2480 MHz. Its 50
        // resource blocks of 180 kHz make the 9000000 Hz that a rate of 1.92 MHz falls short of.
        // With no UDC port defined, the highest index is 0 - 1, hence the range [0:-1].
        std::string name, lines, env;
        // The driver cases leave this list empty, because -d would load the dummy driver and the
        // failing one would never be reached.
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
            {"port without cells",
             dummy + "cell_list: [{cell_id: 1}], rf_ports: [{}, {}]",
             "",
             {"-d"},
             1,
             "RF port 1 has no cell defined\n"},
            {"in-band NB-IoT alone on a port",
             dummy + "cell_list: [{cell_id: 1}], nb_cell_list: [{cell_id: 2, rf_port: 1, "
                     "n_antenna_dl: 1, n_antenna_ul: 1, tac: 2, plmn_list: ['00101'],"
                     " cipher_algo_pref: [], integ_algo_pref: [], operation_mode: 'same_pci',"
                     " base_cell_id: 1, dl_prb: 4}]",
             "",
             {"-d"},
             1,
             "No cell found for RF port 1\n"},
            {"mixed split 7.2",
             dummy + "cell_list: [{cell_id: 1}, {cell_id: 2, rf_port: 1}], rf_ports: [{s72: {}}, "
                     "{}]",
             "",
             {"-d"},
             1,
             "All ports must use the same s72 mode\n"},
            {"gains",
             dummy + "cell_list: [{cell_id: 1}], rx_gain: [1, 2, 3]",
             "",
             {"-d"},
             10,
             "enb.cfg:3: expecting 1 value(s)\n"},
            {"LO mismatch",
             dummy + "cell_list: [{cell_id: 1}, {cell_id: 2, rf_port: 1}],\n"
                     " udc_ports: [{cmd: '/bin/true', args: ''}],\n"
                     " rf_ports: [{udc_port: 0, rf_dl_freq: 100}, {udc_port: 0, rf_dl_freq: 200}]",
             "",
             {"-d"},
             10,
             "enb.cfg:4: UDC port LO frequency mismatch: 2580000000/2480000000\n"},
            {"UDC index",
             dummy + "cell_list: [{cell_id: 1}], rf_ports: [{udc_port: 0}]",
             "",
             {"-d"},
             10,
             "enb.cfg:3: field 'udc_port': range is [0:-1]\n"},
            {"sample_rate_num",
             dummy + "cell_list: [{cell_id: 1}], rf_ports: [{sample_rate_num: 7}]",
             "",
             {"-d"},
             1,
             "invalid sample_rate_num: 7 (must only have 2, 3 or 5 as prime factors)\n"},
            {"sample rate too low",
             dummy + "cell_list: [{cell_id: 1}], rf_ports: [{sample_rate: 1.92}]",
             "",
             {"-d"},
             1,
             "sample rate must be at least 9000000 Hz\n"},
            {"driver not found",
             "rf_driver: {name: 'nonexistent'}, cell_list: [{cell_id: 1}]",
             "",
             {},
             1,
             "Could not find '" + bin + "/trx_nonexistent.so'\nCould not initialize RF driver\n"},
            {"driver init",
             refuse + "cell_list: [{cell_id: 1}]",
             "TRX_REFUSE_MODE=init",
             {},
             1,
             "Could not initialize RF driver\n"},
            {"driver rate",
             refuse + "cell_list: [{cell_id: 1}]",
             "TRX_REFUSE_MODE=rate",
             {},
             1,
             "Unsupported bandwidth: 9000000. Try to use manual sample rate configuration.\n"},
            {"driver params",
             refuse + "cell_list: [{cell_id: 1}]",
             "TRX_REFUSE_MODE=params",
             {},
             1,
             "Could not set RF driver start params\n"},
            {"driver start",
             refuse + "cell_list: [{cell_id: 1}]",
             "TRX_REFUSE_MODE=start",
             {},
             1,
             "Could not start RF driver\n"},
    };
    for (const Case &c : cases) {
        Result r = run(c.lines, c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.name;
        // The error text is compared as a whole, so an additional message fails the case just as a
        // missing one does.
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST_F(EnbLoop, DryRunStopsBeforeTheDriverStarts)
{
    // A driver that would refuse to start is never started in a dry run (-d
    // loads "dummy" in its place anyway), and the summary line comes first.
    Result r = run(refuse + "cell_list: [{cell_id: 1}]", {"-d"}, "TRX_REFUSE_MODE=start");
    EXPECT_EQ(r.status, 0) << r.err;
    // rf0 already ends with a line break, so the second one stands for an empty line between the
    // summary and the success message.
    EXPECT_NE(r.out.find(rf0 + "\nDry run mode successful\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// Covers two of the ways to end, with a configuration whose driver doesn't exist: a run can get as
// far as ending normally just because -n replaces that driver.
TEST_F(EnbLoop, EndsThroughTheConsoleAndSigint)
{
    // -n forces the dummy driver whatever rf_driver names.
    const std::string cfg = "rf_driver: {name: 'nonexistent'}, cell_list: [{cell_id: 1}]";
    // -M hands the console a command at start, so this run ends by itself without input.
    Result r = run(cfg, {"-n", "-M", "quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(rf0), std::string::npos) << r.out;
    const std::string log = norvex_test::read_file(dir + "/enb.log");
    EXPECT_NE(log.find("# SMP C="), std::string::npos);
    EXPECT_NE(log.find(" PRACH=1 DRBs=1 RF0="), std::string::npos) << log.substr(0, 2000);
    // The configuration in the log header (zlib, base64) shows the forced
    // driver: "dummy" with realtime 1.
    const size_t at = log.find("# CFG=");
    ASSERT_NE(at, std::string::npos);
    // Cuts out the rest of the line after "# CFG=", which is 6 characters long: it starts at at +
    // 6 and its length is the distance to the line break less those 6.
    const std::string b64 = log.substr(at + 6, log.find('\n', at) - at - 6);
    // Passed to python through a file, which avoids quoting problems and the length limit of a
    // command line.
    std::ofstream(dir + "/cfg.b64") << b64;
    const std::string cfg_text =
            norvex_test::run_command("/usr/bin/python3 -c \"import base64,zlib,sys; "
                                     "sys.stdout.write(zlib.decompress(base64.b64decode(open('" +
                                     dir + "/cfg.b64').read())).decode())\"");
    EXPECT_NE(cfg_text.find("realtime"), std::string::npos) << cfg_text.substr(0, 400);
    EXPECT_NE(cfg_text.find("dummy"), std::string::npos);

    // No command is given this time, so the program would go on running; the signal sent by run()
    // has to end it. An exit status of 0 shows that it was handled, as death by SIGINT would give
    // -2.
    r = run(cfg, {"-n"}, "", SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// -M queues its command as a "cmd" event: it runs on the task scheduler
// like a simulation event (logged as one), its text on the console.
TEST_F(EnbLoop, MonitorCommandRunsAsAnEvent)
{
    // The event is logged at debug level in the "prod" layer, so the common warn level would leave
    // no trace of it.
    log_options = "all.level=warn,prod.level=debug";
    // The semicolon separates two commands in one string: the first leaves text to look for, the
    // second ends the program.
    Result r = run(dummy + "cell_list: [{cell_id: 1}]", {"-n", "-M", "help quit; quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = norvex_test::read_file(dir + "/enb.log");
    const size_t ev = log.find("SIM-Event: cmd");
    ASSERT_NE(ev, std::string::npos) << log.substr(0, 3000);
    // The search starts at the event's own entry, so an earlier mention of the command in the log,
    // for example in its header, doesn't count.
    EXPECT_NE(log.find("help quit; quit", ev), std::string::npos) << log.substr(ev, 500);
    // The console's help text of the command, printed by the event.
    EXPECT_NE(r.out.find("Syntax: quit \nStop eNB/gNB\n"), std::string::npos) << r.out;
}

// The client is started in the background before the program, because run() doesn't return until
// the program has ended. If the client never gets through, nobody sends the quit message and the
// time limit of run() fails the test.
TEST_F(EnbLoop, EndsThroughTheRemoteApi)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    // The client waits for the program's remote API and asks it to quit.
    const std::string script = dir + "/quit.py";
    // The script tries to connect up to 300 times, 50 ms apart, which leaves about 15 seconds for
    // the server to come up. It waits for the server's first message before it sends its own.
    // Errors after that are ignored, since the program may close the connection while it quits.
    std::ofstream(script)
            << "import asyncio, json, sys, websockets\n"
               "async def main():\n"
               "    for i in range(300):\n"
               "        try:\n"
               "            ws = await websockets.connect('ws://127.0.0.1:' + sys.argv[1])\n"
               "            break\n"
               "        except OSError:\n"
               "            await asyncio.sleep(0.05)\n"
               "    await asyncio.wait_for(ws.recv(), 10)\n"
               "    await ws.send(json.dumps({'message': 'quit', 'message_id': 1}))\n"
               "    try:\n"
               "        await asyncio.wait_for(ws.recv(), 10)\n"
               "    except Exception:\n"
               "        pass\n"
               "asyncio.run(main())\n";
    // A free port for the server.
    int port = 0;
    {
        // Binding to port 0 lets the system choose a free port. The socket is closed when python
        // exits, so the number is available again for the program.
        std::string out = norvex_test::run_command(
                "/usr/bin/python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); "
                "print(s.getsockname()[1])\"");
        port = atoi(out.c_str());
    }
    // atoi gives 0 for empty or unusable output, so a failed python call is noticed here.
    ASSERT_GT(port, 0);
    const std::string client = "/usr/bin/python3 " + script + " " + std::to_string(port) + " &";
    // Because of the trailing "&", system() returns at once, and its result says that the shell
    // started, not that the client succeeded.
    ASSERT_EQ(system(client.c_str()), 0);
    Result r = run("rf_driver: {name: 'dummy'}, com_addr: '127.0.0.1:" + std::to_string(port) +
                           "', cell_list: [{cell_id: 1}]",
                   {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(rf0), std::string::npos) << r.out;
}

} // namespace

namespace
{

// The "RF%d:" lines of the real program against centres, spans and
// sub-band offsets a python script computes from TS 36.101.
TEST(EnbLoopPython, RfPortLines)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 not available");
    char d[] = "/tmp/norvex_rflines_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string data = NORVEX_SOURCE_DIR "/tests/enb/data";
    int st = 0;
    const std::string out =
            norvex_test::run_command("/usr/bin/python3 " + data + "/rf_port_lines.py " + program +
                                             " " + data + "/ts36101_bands.txt " + d,
                                     &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "OK\n");
    // The checks above are EXPECT and not ASSERT, so the directory is removed even when the script
    // reports a difference.
    ASSERT_EQ(system((std::string("rm -rf ") + d).c_str()), 0);
}

} // namespace
