// Console command registry and execution: tokens, chains, built-in commands.
#include "api/mon.h"

#include "common/log.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct Capture {
    std::string out;
    std::vector<std::string> calls;
};

void
capture_hook(void *opaque, const char *format, va_list ap)
{
    char buf[8192];
    vsnprintf(buf, sizeof(buf), format, ap);
    static_cast<Capture *>(opaque)->out += buf;
}

Capture *
cap_of(MonCtx *ctx)
{
    return static_cast<Capture *>(ctx->output_opaque);
}

// Records the command word and arguments: "name|arg1|arg2".
int
record(MonCtx *ctx, int argc, char **argv)
{
    std::string s = "rec";
    for (int i = 0; i < argc; i++)
        s += std::string("|") + argv[i];
    cap_of(ctx)->calls.push_back(s);
    return 0;
}

int
handler_a(MonCtx *ctx, int, char **)
{
    cap_of(ctx)->calls.push_back("A");
    return 0;
}

int
handler_b(MonCtx *ctx, int, char **)
{
    cap_of(ctx)->calls.push_back("B");
    return 0;
}

int
handler_c(MonCtx *ctx, int, char **)
{
    cap_of(ctx)->calls.push_back("C");
    return 0;
}

int
handler_opaque(MonCtx *ctx, int, char **)
{
    cap_of(ctx)->calls.push_back(static_cast<const char *>(mon_get_opaque(ctx)));
    return 0;
}

pthread_mutex_t test_mutex = PTHREAD_MUTEX_INITIALIZER;

int
handler_locked(MonCtx *ctx, int, char **)
{
    const int busy = pthread_mutex_trylock(&test_mutex) == EBUSY;
    if (!busy)
        pthread_mutex_unlock(&test_mutex);
    cap_of(ctx)->calls.push_back(busy ? "locked" : "unlocked");
    return 0;
}

const MonCmd rows[] = {
        {"echo", "[args...]", "Print the arguments", record, nullptr},
        {"a", "", "Command a", handler_a, nullptr},
        {"b", "", "Command b", handler_b, "Long help of b."},
        {"!hidden", "x", "Hidden command", handler_c, nullptr},
        {"Zeta", "", "Upper-case name", handler_a, nullptr},
        {"help", "[cmd]", "Show help", mon_help, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
};

class MonTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ctx = mon_create(rows, 0, "(test) ", nullptr);
        ASSERT_NE(ctx, nullptr);
        mon_set_output_hook(ctx, capture_hook, &cap);
    }
    void TearDown() override
    {
        mon_destroy(ctx);
    }
    MonCtx *ctx = nullptr;
    Capture cap;
};

struct ExecCase {
    const char *name;
    std::string line;
    std::vector<std::string> calls;
    std::string out;
};

class MonExecTest : public MonTest, public ::testing::WithParamInterface<ExecCase>
{
};

TEST_P(MonExecTest, RunsLine)
{
    const ExecCase &c = GetParam();
    mon_exec(ctx, c.line.c_str());
    EXPECT_EQ(cap.calls, c.calls);
    EXPECT_EQ(cap.out, c.out);
    EXPECT_EQ(ctx->current, nullptr);
}

std::string
many_tokens(int n)
{
    std::string s = "echo";
    for (int i = 1; i < n; i++)
        s += " t";
    return s;
}

std::vector<std::string>
many_calls(int n)
{
    std::string s = "rec|echo";
    for (int i = 1; i < n; i++)
        s += "|t";
    return {s};
}

const ExecCase exec_cases[] = {
        {"two_commands", "a; b", {"A", "B"}, ""},
        {"unknown_first_drops_rest", "nope; a", {}, "Unknown command: nope\n"},
        {"unknown_second", "a;nope;b", {"A"}, "Unknown command: nope\n"},
        {"empty_commands_skipped", ";; a ;;", {"A"}, ""},
        {"blanks", " \t\v\f\recho\tx  y\n", {"rec|echo|x|y"}, ""},
        {"double_quoted_blank", "echo \"a b\" c", {"rec|echo|a b|c"}, ""},
        {"single_quoted", "echo 'x y;z'", {"rec|echo|x y;z"}, ""},
        {"escapes", "echo \"1\\n2\\r3\\t4\\\"5\\'6\"", {"rec|echo|1\n2\r3\t4\"5'6"}, ""},
        {"quote_ends_token", "echo \"ab\"cd", {"rec|echo|ab|cd"}, ""},
        {"quotes_inside_plain_token", "echo a\"b\\c", {"rec|echo|a\"b\\c"}, ""},
        {"unterminated_quote", "echo \"abc; a", {}, "Syntax error\n"},
        {"bad_escape", "echo 'a\\qb'", {}, "Syntax error\n"},
        {"syntax_error_after_first", "a; echo 'x", {"A"}, "Syntax error\n"},
        {"hidden_with_bang", "!hidden", {"C"}, ""},
        {"hidden_without_bang", "hidden 1", {"C"}, ""},
        {"bang_on_visible", "!a", {"A"}, ""},
        {"case_sensitive", "A", {}, "Unknown command: A\n"},
        {"tokens_128", many_tokens(128), many_calls(128), ""},
        {"tokens_129", many_tokens(129), {}, "Syntax error\n"},
        {"token_4095",
         "echo " + std::string(4095, 'x'),
         {"rec|echo|" + std::string(4095, 'x')},
         ""},
        {"token_4096", "echo " + std::string(4096, 'x'), {}, "Syntax error\n"},
        {"quoted_token_4096", "echo '" + std::string(4096, 'x') + "'", {}, "Syntax error\n"},
};

INSTANTIATE_TEST_SUITE_P(Lines, MonExecTest, ::testing::ValuesIn(exec_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(MonTest, ChainRunsHeadThenNewestFirst)
{
    MonCmd second = {"a", nullptr, "second a", handler_b, nullptr};
    MonCmd third = {"!a", nullptr, nullptr, handler_c, nullptr};
    ASSERT_NE(mon_cmd_add1(ctx, &second), nullptr);
    ASSERT_NE(mon_cmd_add1(ctx, &third), nullptr);
    mon_exec(ctx, "a");
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"A", "C", "B"}));
    cap.out.clear();
    mon_exec(ctx, "help a");
    EXPECT_EQ(cap.out, "Syntax: a \nCommand a\nsecond a\n");
}

TEST_F(MonTest, HelpListsSortedVisibleCommandsWithChainHelp)
{
    mon_cmd_add_copy(ctx, "b", nullptr, "more about b", handler_a, nullptr, nullptr, nullptr);
    mon_cmd_add_copy(ctx, "b", nullptr, nullptr, handler_a, nullptr, nullptr, nullptr);
    mon_exec(ctx, "help");
    const std::pair<const char *, const char *> heads[] = {
            {"a", "Command a"},    {"b", "Command b"},          {"echo", "Print the arguments"},
            {"help", "Show help"}, {"version", "Show version"}, {"Zeta", "Upper-case name"},
    };
    std::string want;
    char line[128];
    for (const auto &h : heads) {
        snprintf(line, sizeof(line), "%-16s %s\n", h.first, h.second);
        want += line;
        if (!strcmp(h.first, "b"))
            want += std::string(17, ' ') + "more about b\n";
    }
    EXPECT_EQ(cap.out, want);
    EXPECT_EQ(cap.out.find("hidden"), std::string::npos);
    // The handlers still run after the heads were sorted.
    cap.calls.clear();
    mon_exec(ctx, "b; !hidden");
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"B", "A", "A", "C"}));
}

TEST_F(MonTest, SyntaxMessages)
{
    mon_exec(ctx, "help b");
    EXPECT_EQ(cap.out, "Syntax: b \nLong help of b.\n");
    cap.out.clear();
    mon_exec(ctx, "help !hidden; help hidden");
    EXPECT_EQ(cap.out, "Syntax: hidden x\nHidden command\nSyntax: hidden x\nHidden command\n");
    cap.out.clear();
    mon_exec(ctx, "help nothing");
    EXPECT_EQ(cap.out, "Unknown command: nothing\n");
}

TEST_F(MonTest, OpaqueOfOwnEntryOrConsole)
{
    static char console_opaque[] = "console";
    static char own_opaque[] = "own";
    mon_set_opaque(ctx, console_opaque);
    mon_cmd_add_copy(ctx, "op", nullptr, nullptr, handler_opaque, nullptr, own_opaque, nullptr);
    MonCmd plain = {"op", nullptr, nullptr, handler_opaque, nullptr};
    mon_cmd_add1(ctx, &plain);
    mon_exec(ctx, "op");
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"own", "console"}));
    EXPECT_EQ(mon_get_opaque(ctx), console_opaque);
}

TEST_F(MonTest, HandlerRunsUnderItsMutex)
{
    mon_cmd_add_copy(ctx, "lk", nullptr, nullptr, handler_locked, nullptr, nullptr, &test_mutex);
    MonCmd plain = {"lk", nullptr, nullptr, handler_locked, nullptr};
    mon_cmd_add1(ctx, &plain);
    mon_exec(ctx, "lk");
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"locked", "unlocked"}));
}

TEST_F(MonTest, VersionAndPrompt)
{
    mon_set_version(ctx, "Base Station version test");
    mon_exec(ctx, "version");
    EXPECT_EQ(cap.out, "Base Station version test\n");
    mon_set_prompt(ctx, std::string(100, 'p').c_str());
    EXPECT_EQ(std::string(ctx->prompt), std::string(80, 'p'));
}

TEST_F(MonTest, PrintfWritesStdoutAndHook)
{
    fflush(stdout);
    char path[] = "/tmp/mon_stdout_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const int saved = dup(1);
    dup2(fd, 1);
    mon_printf(ctx, "%s=%d\n", "x", 42);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    char buf[64] = {};
    ASSERT_EQ(pread(fd, buf, sizeof(buf) - 1, 0), 5);
    close(fd);
    unlink(path);
    EXPECT_STREQ(buf, "x=42\n");
    EXPECT_EQ(cap.out, "x=42\n");
}

TEST_F(MonTest, NoTerminalMeansNoInput)
{
    EXPECT_EQ(ctx->fd, -1);
    EXPECT_EQ(ctx->editor, nullptr);
    PollSet *set = lte_pollset_new(nullptr);
    mon_attach_pollset(ctx, set);
    EXPECT_EQ(ctx->poll_entry, nullptr);
    mon_feed(ctx, "a\n");
    mon_prompt(ctx);
    EXPECT_TRUE(cap.calls.empty());
    lte_pollset_free(set);
}

TEST(MonRegistryDeathTest, RowWithoutNameOrHandler)
{
    MonCtx *ctx = mon_create(nullptr, 0, "", nullptr);
    MonCmd no_name = {nullptr, nullptr, nullptr, handler_a, nullptr};
    MonCmd no_func = {"x", nullptr, nullptr, nullptr, nullptr};
    EXPECT_DEATH(mon_cmd_add1(ctx, &no_name), "cp->cmd_name");
    EXPECT_DEATH(mon_cmd_add1(ctx, &no_func), "cp->cmd_func");
    mon_destroy(ctx);
}

TEST(MonHistoryPath, Names)
{
    struct {
        const char *name, *want;
    } cases[] = {
            {"norvex", ".norvex_history"},
            {"build/bin/norvex-sse4_1", "build/bin/.norvex-sse4_1_history"},
            {"/usr/bin/x", "/usr/bin/.x_history"},
            {"dir/", "dir/._history"},
    };
    for (const auto &c : cases) {
        char *p = mon_history_path(c.name);
        EXPECT_STREQ(p, c.want) << c.name;
        tvk_free(p);
    }
}

/* ---- The log command ---- */

int
log_ext(MonCtx *ctx, int argc, char **)
{
    cap_of(ctx)->calls.push_back("ext" + std::to_string(argc) +
                                 static_cast<const char *>(mon_get_opaque(ctx)));
    return 0;
}

TEST(MonLog, CommandChangesAndShowsTheLog)
{
    LogCtx *log = lte_log_new(0);
    ASSERT_NE(log, nullptr);
    lte_log_use_layer(log, LOG_LAYER_PHY);
    MonCtx *ctx = mon_create(nullptr, 0, "", nullptr);
    Capture cap;
    mon_set_output_hook(ctx, capture_hook, &cap);
    static char ext_opaque[] = "!";
    ASSERT_EQ(mon_set_log(ctx, log, log_ext, ext_opaque), 0);

    mon_exec(ctx, "log phy.level=debug");
    EXPECT_EQ(log->level[LOG_LAYER_PHY], LOG_LEVEL_DEBUG);
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"ext2!"}));

    // A layer the program does not use is refused on the console.
    mon_exec(ctx, "log mac.level=debug");
    EXPECT_NE(log->level[LOG_LAYER_MAC], LOG_LEVEL_DEBUG);

    cap.out.clear();
    mon_exec(ctx, "log");
    EXPECT_NE(cap.out.find("PHY"), std::string::npos) << cap.out;

    cap.out.clear();
    mon_exec(ctx, "log a b");
    EXPECT_EQ(cap.out.rfind("Syntax: log options\nChange the log options. Same syntax as in the "
                            "configuration file. If no option is given, show the current log "
                            "status.\n",
                            0),
              0u)
            << cap.out;

    cap.out.clear();
    mon_cmd_print_syntax(ctx, "log");
    EXPECT_EQ(cap.out, "Syntax: log options\nChange the log options. Same syntax as in the "
                       "configuration file. If no option is given, show the current log "
                       "status.\n");
    mon_destroy(ctx);
    // The console's handler slots are free again.
    for (const auto &h : log->writer->handlers)
        EXPECT_EQ(h.cb, nullptr);
    lte_log_free(log);
}

} // namespace
