// Start-up helpers: option parsing, radio modes and the appliance model.
#include "enb/startup.h"

#include "common/json_parse.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Checks the start-up helpers: the command-line parser, the appliance-model lookup and its cache,
// the stop-signal handler and the crash report. Args builds the vector that parse() hands to
// enb_parse_options(): it stores the strings first and takes their data pointers only when no more
// will be added, since growth of the vector could move them, and the closing null pointer is not
// counted by argc(). The helpers keep process-wide state, so parse() resets getopt and enb_dry_run
// before each run, and the signal test puts the default actions back.
struct Args {
    std::vector<std::string> s;
    std::vector<char *> v;
    explicit Args(std::initializer_list<const char *> a)
    {
        s.emplace_back("norvex");
        for (const char *x : a)
            s.emplace_back(x);
        for (auto &x : s)
            v.push_back(x.data());
        v.push_back(nullptr);
    }
    int argc() const
    {
        return (int)s.size();
    }
};

EnbOptions
parse(Args &a, JSONParseContext *ctx)
{
    EnbOptions o;
    enb_dry_run = 0;
    optind = 0; // full re-initialisation of GNU getopt
    testing::internal::CaptureStdout();
    enb_parse_options(ctx, a.argc(), a.v.data(), &o);
    testing::internal::GetCapturedStdout();
    return o;
}

TEST(EnbStartup, RadioModesAndOptions)
{
    JSONParseContext *ctx = json_parse_ctx_new(1);
    // The last radio option wins: "-d -n" ends in ENB_RADIO_DUMMY_RT and "-n -d" in
    // ENB_RADIO_DUMMY, while -d asks for the dry run in either place. Of two -M options the last
    // is kept, and options may follow the file name.
    struct Case {
        std::initializer_list<const char *> args;
        int mode, dry;
        const char *file, *cmd;
    } cases[] = {
            {{"a.cfg"}, ENB_RADIO_CONFIGURED, 0, "a.cfg", nullptr},
            {{"-d", "-n", "a.cfg"}, ENB_RADIO_DUMMY_RT, 1, "a.cfg", nullptr},
            {{"-n", "-d", "a.cfg"}, ENB_RADIO_DUMMY, 1, "a.cfg", nullptr},
            {{"-N", "a.cfg"}, ENB_RADIO_DUMMY, 0, "a.cfg", nullptr},
            {{"a.cfg", "-n", "-M", "x", "-M", "stats"}, ENB_RADIO_DUMMY_RT, 0, "a.cfg", "stats"},
            {{"-m", "libc", "-", "-D", "A=2"}, ENB_RADIO_CONFIGURED, 0, "-", nullptr},
    };
    for (const Case &c : cases) {
        Args a(c.args);
        EnbOptions o = parse(a, ctx);
        EXPECT_EQ(o.radio_mode, c.mode);
        EXPECT_EQ(enb_dry_run, c.dry);
        EXPECT_STREQ(o.conf_file, c.file);
        if (c.cmd)
            EXPECT_STREQ(o.monitor_cmd, c.cmd);
        else
            EXPECT_EQ(o.monitor_cmd, nullptr);
    }
    // The "-D A=2" of the last case was stored in the context, which is therefore freed only after
    // this lookup.
    EXPECT_NE(json_parse_ctx_find_define(ctx, "A"), nullptr);
    json_parse_ctx_free(ctx);
    enb_dry_run = 0;
}

TEST(EnbStartup, HwModelLookup)
{
    // A model text is a known code, alone or followed by a dash and exactly ten digits, with an
    // optional line feed at the end. Nine or eleven digits, a lower-case letter or a trailing
    // space give the code "?".
    struct Case {
        const char *text;
        const char *code;
    } cases[] = {
            {"NVG-0123456789\n", "NVG"}, {"NVG", "NVG"}, {"NVH\n", "NVH"},
            {"NVG-012345678\n", "?"},    {"NVg", "?"},   {"NVG ", "?"},
            {"NVG-01234567890", "?"},    {"", "?"},      {"XYZ", "?"},
            {"NVGX-9999999999", "NVGX"}, {"NV", "?"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(lte_hw_model_lookup(c.text)->code, c.code) << c.text;
    EXPECT_EQ(lte_hw_model_lookup("NVG")->hw_class, 7);
    EXPECT_EQ(lte_hw_model_lookup("?")->hw_class, 0);
}

TEST(EnbStartup, HwModelIsCached)
{
    if (access("/etc/.tervalink-product/hostname", F_OK) == 0)
        GTEST_SKIP() << "an appliance-model file is present";
    setenv("HOSTNAME", "NVH", 1);
    const LteHwModel *m = lte_get_hw_model();
    EXPECT_STREQ(m->code, "NVH");
    // The first result is kept for the life of the process, so the new HOSTNAME must not change
    // the pointer. For the same reason no earlier test in this process may call
    // lte_get_hw_model().
    setenv("HOSTNAME", "NVA", 1);
    EXPECT_EQ(lte_get_hw_model(), m);
}

TEST(EnbStartup, StopSignalSetsFlag)
{
    enb_stop_requested = 0;
    enb_install_stop_signals();
    raise(SIGTERM);
    EXPECT_EQ(enb_stop_requested, 1);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    enb_stop_requested = 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CRASH_REPORT_BUILT 0
#else
#define CRASH_REPORT_BUILT 1
#endif

// A fault writes the signal, the faulting address and a backtrace, and the
// process still ends by the signal (exit status and core dump as without the
// report); a signal sent by another process likewise.
TEST(EnbStartup, CrashReportThenDefaultAction)
{
    if (!CRASH_REPORT_BUILT)
        GTEST_SKIP() << "sanitizer build: the sanitizer reports crashes";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
            {
                enb_install_crash_report();
                *(volatile int *)(uintptr_t)0x10 = 1;
            },
            testing::KilledBySignal(SIGSEGV),
            "fatal signal SIGSEGV at address 0x10, thread 0x[0-9a-f]+; backtrace:\n.+");
    // A raised signal carries no faulting address, so this pattern leaves that part of the report
    // open.
    EXPECT_EXIT(
            {
                enb_install_crash_report();
                raise(SIGBUS);
            },
            testing::KilledBySignal(SIGBUS), "fatal signal SIGBUS .*backtrace:");
}

} // namespace
