// The console on a pseudo-terminal: raw mode, line editing keys, history
// across runs, completion, Ctrl-C, hang-up and restoring the terminal.
#include "api/mon.h"
#include "common/pollset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace
{

int quit_flag;

int
cmd_echo(MonCtx *ctx, int argc, char **argv)
{
    mon_printf(ctx, "ARGS");
    for (int i = 0; i < argc; i++)
        mon_printf(ctx, "[%s]", argv[i]);
    mon_printf(ctx, "\n");
    return 0;
}

int
cmd_quit(MonCtx *, int, char **)
{
    quit_flag = 1;
    return 0;
}

// A status display: input suspended until a key ends it.
int
cmd_display(MonCtx *ctx, int, char **)
{
    mon_printf(ctx, "DISPLAY ON\n");
    mon_set_input_suspended(ctx, 1);
    return 0;
}

void
display_stop(MonCtx *ctx)
{
    mon_printf(ctx, "DISPLAY OFF\n");
    mon_set_input_suspended(ctx, 0);
}

void
line_hook(MonCtx *ctx, const char *line)
{
    mon_printf(ctx, "HOOK[%s]\n", line);
}

const MonCmd rows[] = {
        {"echo", "", "Print the arguments", cmd_echo, nullptr},
        {"stats", "", "", cmd_echo, nullptr},
        {"status", "", "", cmd_echo, nullptr},
        {"quit", "", "Quit", cmd_quit, nullptr},
        {"display", "", "", cmd_display, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The child's whole life: a console on its terminal until "quit" or hang-up.
[[noreturn]] void
child_main(const std::string &history)
{
    // A hang-up must be seen as the end of input, not end the test child.
    signal(SIGHUP, SIG_IGN);
    MonCtx *ctx = mon_create(rows, 1, "(t) ", history.c_str());
    if (!ctx || !ctx->editor)
        _exit(3);
    mon_set_line_hook(ctx, line_hook);
    mon_set_display_stop_cb(ctx, display_stop);
    PollSet *set = lte_pollset_new(nullptr);
    mon_attach_pollset(ctx, set);
    mon_prompt(ctx);
    int stop = 0;
    while (!quit_flag && ctx->fd >= 0) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        poll(&p, 1, 100);
        lte_pollset_poll_nowait(set, &stop);
    }
    const int hung_up = ctx->fd < 0;
    mon_destroy(ctx);
    lte_pollset_free(set);
    struct termios t;
    if (!hung_up && tcgetattr(STDIN_FILENO, &t) == 0)
        printf("BYE ICANON=%d ECHO=%d\n", !!(t.c_lflag & ICANON), !!(t.c_lflag & ECHO));
    fflush(stdout);
    _exit(hung_up ? 4 : 0);
}

class PtyConsole : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mon_tty_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        history = dir + "/prog";
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            close(master);
        unlink((dir + "/.prog_history").c_str());
        rmdir(dir.c_str());
    }
    void start()
    {
        out.clear();
        seen = 0;
        fflush(stdout);
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0)
            child_main(history);
        ASSERT_TRUE(expect("(t) "));
    }
    void send(const std::string &keys)
    {
        ASSERT_EQ(write(master, keys.data(), keys.size()), (ssize_t)keys.size());
    }
    // Reads until @p text appears after what earlier calls consumed.
    bool expect(const std::string &text, int timeout_ms = 5000)
    {
        for (int waited = 0;; waited += 10) {
            const size_t at = out.find(text, seen);
            if (at != std::string::npos) {
                seen = at + text.size();
                return true;
            }
            if (waited >= timeout_ms)
                return false;
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[4096];
                const ssize_t n = read(master, buf, sizeof(buf));
                if (n <= 0)
                    return out.find(text, seen) != std::string::npos;
                out.append(buf, (size_t)n);
            }
        }
    }
    int wait_exit()
    {
        int status = 0;
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            // Keep the terminal drained (the read fails at once once the
            // child has closed it).
            expect("\x01never", 10);
            usleep(10000);
        }
        return -1;
    }
    std::string dir, history, out;
    size_t seen = 0;
    pid_t pid = -1;
    int master = -1;
};

const std::string UP = "\033[A", DOWN = "\033[B", LEFT = "\033[D";

TEST_F(PtyConsole, EditingKeys)
{
    start();
    send("echo hello world\r");
    EXPECT_TRUE(expect("HOOK[echo hello world]\r\nARGS[echo][hello][world]\r\n(t) ")) << out;
    // Ctrl-A, Ctrl-E and the arrows.
    send("cho abc\x01"
         "e\x05" +
         LEFT + LEFT + "X\r");
    EXPECT_TRUE(expect("ARGS[echo][aXbc]")) << out;
    // Ctrl-U, Ctrl-W, backspace.
    send("garbage\x15"
         "echo one two\x17three\x7f\x08"
         "ee\r");
    EXPECT_TRUE(expect("ARGS[echo][one][three]")) << out;
    // Ctrl-K, the Delete key in both forms and Ctrl-D.
    send("echo abcdef" + LEFT + LEFT + LEFT + "\x0b\r");
    EXPECT_TRUE(expect("ARGS[echo][abc]")) << out;
    send("xyecho q\x01\033[3~\x9b"
         "3~\r");
    EXPECT_TRUE(expect("ARGS[echo][q]")) << out;
    send("echo qr" + LEFT + "\x04\r");
    EXPECT_TRUE(expect("ARGS[echo][q]")) << out;
    // Quoted arguments and a chain of commands.
    send("echo 'a b';echo \"c\\td\"\r");
    EXPECT_TRUE(expect("ARGS[echo][a b]\r\nARGS[echo][c\td]")) << out;
    send("nothing; echo x\r");
    EXPECT_TRUE(expect("Unknown command: nothing\r\n(t) ")) << out;
    send("quit\r");
    EXPECT_TRUE(expect("BYE ICANON=1 ECHO=1")) << out;
    const int status = wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(PtyConsole, KeyEndsASuspendedDisplay)
{
    start();
    send("display\r");
    EXPECT_TRUE(expect("DISPLAY ON\r\n")) << out;
    // The key that ends the display is not typed into the next line.
    send("\r");
    EXPECT_TRUE(expect("DISPLAY OFF\r\n(t) ")) << out;
    send("echo after\r");
    EXPECT_TRUE(expect("ARGS[echo][after]\r\n(t) ")) << out;
    send("quit\r");
    EXPECT_TRUE(expect("BYE")) << out;
    const int status = wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(PtyConsole, HistoryAcrossRuns)
{
    start();
    send("echo first\r");
    ASSERT_TRUE(expect("ARGS[echo][first]"));
    send("echo second\r");
    ASSERT_TRUE(expect("ARGS[echo][second]"));
    send(UP + UP + "\r"); // "echo first" again
    ASSERT_TRUE(expect("ARGS[echo][first]"));
    send(UP + DOWN + DOWN + "echo third\r"); // Down past the newest empties the line
    ASSERT_TRUE(expect("ARGS[echo][third]"));
    send("quit\r");
    ASSERT_TRUE(expect("BYE"));
    ASSERT_EQ(wait_exit() >> 8, 0);

    FILE *f = fopen((dir + "/.prog_history").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256] = {};
    fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    EXPECT_STREQ(buf, "echo second\necho first\necho third\nquit\n");

    start();
    send(UP + UP + "\r");
    EXPECT_TRUE(expect("ARGS[echo][third]")) << out;
    send("quit\r");
    EXPECT_TRUE(expect("BYE"));
}

TEST_F(PtyConsole, Completion)
{
    start();
    send("ec\t");
    EXPECT_TRUE(expect("echo ")) << out;
    send("done\r");
    EXPECT_TRUE(expect("ARGS[echo][done]")) << out;
    send("stat\t");
    char listing[64];
    snprintf(listing, sizeof(listing), "\r\n%-10s%-10s\r\n(t) stat", "s", "us");
    EXPECT_TRUE(expect(listing)) << out;
    send("us\r");
    EXPECT_TRUE(expect("ARGS[status]")) << out;
    send("quit\r");
    EXPECT_TRUE(expect("BYE"));
}

TEST_F(PtyConsole, CtrlCStillStopsTheProgram)
{
    start();
    send("\x03");
    const int status = wait_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

TEST_F(PtyConsole, HangUpEndsInputWithoutSpinning)
{
    start();
    close(master);
    master = -1;
    int status = -1;
    for (int i = 0; i < 500 && pid > 0; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            pid = -1;
        else
            usleep(10000);
    }
    ASSERT_EQ(pid, -1) << "the console did not see the hang-up";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
}

TEST(MonNoTerminal, PipeOrNullInputIsNotTaken)
{
    for (const char *what : {"null", "pipe"}) {
        fflush(stdout);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fds[2];
            if (!strcmp(what, "null")) {
                const int fd = open("/dev/null", O_RDONLY);
                dup2(fd, STDIN_FILENO);
            } else if (pipe(fds) == 0) {
                dup2(fds[0], STDIN_FILENO);
                close(fds[1]); // at end of file at once
            }
            MonCtx *ctx = mon_create(rows, 1, "(t) ", nullptr);
            if (!ctx)
                _exit(1);
            PollSet *set = lte_pollset_new(nullptr);
            mon_attach_pollset(ctx, set);
            mon_prompt(ctx);
            int stop = 0;
            const int polled = lte_pollset_poll_nowait(set, &stop);
            const int ok = ctx->fd == -1 && !ctx->editor && !ctx->poll_entry && polled == 0;
            mon_exec(ctx, "quit");
            mon_destroy(ctx);
            lte_pollset_free(set);
            _exit(ok && quit_flag ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << " " << status;
    }
}

} // namespace
