// Log files named by remote requests and by the console: they stay in the
// log's directory, a failed open keeps the current file, the writer thread
// takes a new file between messages, and a failed reopen on cut does not end
// the process.
#include "common/log.h"

#include <fstream>
#include <gtest/gtest.h>
#include <limits.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string
slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct TmpDir {
    std::string dir;
    TmpDir()
    {
        char t[] = "/tmp/norvex_logpath_XXXXXX";
        char real[PATH_MAX];
        dir = mkdtemp(t) && realpath(t, real) ? real : "";
    }
    ~TmpDir()
    {
        if (!dir.empty())
            (void)!system(("rm -rf " + dir).c_str());
    }
};

void
log_line(LogCtx *ctx, const char *text)
{
    lte_log_start(ctx, LOG_LAYER_MAC, 1);
    lte_log_printf(ctx, "%s\n", text);
    lte_log_stop(ctx);
}

TEST(LogRemotePath, InsideTheLogDirectory)
{
    TmpDir t;
    ASSERT_FALSE(t.dir.empty());
    const std::string d = t.dir;
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/tmp", (d + "/out").c_str()), 0);
    ASSERT_EQ(symlink((d + "/sub").c_str(), (d + "/in").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", (d + "/file.lnk").c_str()), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
    LogCtx *ctx = lte_log_new(0);
    EXPECT_EQ(lte_log_path_inside(ctx, (d + "/a.log").c_str()), 0) << "no log file yet";
    ASSERT_EQ(lte_log_open(ctx, "norvex", (d + "/enb.log").c_str()), 0);
    ASSERT_NE(ctx->dir, nullptr);
    EXPECT_EQ(std::string(ctx->dir), d);
    const struct {
        std::string path;
        int inside;
    } files[] = {
            {d + "/a.log", 1},
            {d + "/enb.log", 1},
            {d + "/sub/b.log", 1},
            {d + "/in/c.log", 1}, // a link that stays inside
            {d + "/./sub/../d.log", 1},
            {d + "/.", 0},
            {d + "/..", 0},
            {d + "/", 0},
            {d + "/sub", 0},      // a directory
            {d + "/fifo", 0},     // not a regular file
            {d + "/file.lnk", 0}, // a link, wherever it points
            {d + "/../x.log", 0},
            {d + "/out/x.log", 0}, // through a link to outside
            {d + "/missing/x.log", 0},
            {d + "/" + std::string(256, 'n'), 0},
            {"/tmp/x.log", 0},
            {"", 0},
    };
    for (const auto &f : files)
        EXPECT_EQ(lte_log_path_inside(ctx, f.path.c_str()), f.inside) << f.path;
    EXPECT_EQ(lte_log_dir_inside(ctx, d.c_str()), 1);
    EXPECT_EQ(lte_log_dir_inside(ctx, (d + "/sub").c_str()), 1);
    EXPECT_EQ(lte_log_dir_inside(ctx, (d + "/in").c_str()), 1);
    EXPECT_EQ(lte_log_dir_inside(ctx, (d + "/out").c_str()), 0);
    EXPECT_EQ(lte_log_dir_inside(ctx, (d + "_other").c_str()), 0) << "a prefix is not a parent";
    EXPECT_EQ(lte_log_dir_inside(ctx, "/"), 0);
    lte_log_free(ctx);
}

TEST(LogRemotePath, FailedSwitchKeepsTheFileWhileTheWriterRuns)
{
    TmpDir t;
    ASSERT_FALSE(t.dir.empty());
    const std::string d = t.dir, first = d + "/enb.log", second = d + "/second.log";
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/tmp/norvex_logpath_target", (d + "/link.log").c_str()), 0);
    LogCtx *ctx = lte_log_new(1);
    ASSERT_EQ(lte_log_open(ctx, "norvex", first.c_str()), 0);
    lte_log_begin(ctx);
    log_line(ctx, "one");
    const struct {
        std::string path;
        int err;
    } bad[] = {
            {d, EISDIR},
            {d + "/" + std::string(300, 'x'), ENAMETOOLONG},
            {d + "/missing/x.log", ENOENT},
            {d + "/fifo", EINVAL},
            {d + "/link.log", ELOOP},
    };
    for (const auto &b : bad)
        EXPECT_EQ(lte_log_switch_file(ctx, b.path.c_str()), b.err) << b.path;
    EXPECT_NE(access("/tmp/norvex_logpath_target", F_OK), 0) << "nothing through the link";
    log_line(ctx, "two");
    EXPECT_EQ(lte_log_switch_file(ctx, second.c_str()), 0);
    log_line(ctx, "three");
    lte_log_free(ctx);
    const std::string a = slurp(first), b = slurp(second);
    EXPECT_NE(a.find("one"), std::string::npos) << a;
    EXPECT_NE(a.find("two"), std::string::npos) << a;
    EXPECT_EQ(a.find("three"), std::string::npos) << a;
    EXPECT_EQ(b.rfind("# norvex version", 0), 0u) << "the header goes with the log: " << b;
    EXPECT_NE(b.find("three"), std::string::npos) << b;
}

TEST(LogRemotePath, ConsoleFilesStayInTheLogDirectory)
{
    TmpDir t;
    ASSERT_FALSE(t.dir.empty());
    const std::string d = t.dir;
    ASSERT_EQ(mkdir((d + "/old").c_str(), 0755), 0);
    LogCtx *ctx = lte_log_new(0);
    ASSERT_EQ(lte_log_open(ctx, "norvex", (d + "/enb.log").c_str()), 0);
    testing::internal::CaptureStderr();
    // The console (strict): outside names and directories are refused.
    EXPECT_EQ(lte_log_parse_options(ctx, "file.save=/tmp/norvex_logpath_saved.log", 0), -1);
    EXPECT_EQ(lte_log_parse_options(ctx, ("file.save=" + d + "/old").c_str(), 0), -1);
    EXPECT_EQ(lte_log_parse_options(ctx, "file.save=../escape.log", 0), -1);
    EXPECT_EQ(lte_log_parse_options(ctx, "file.path=/tmp", 0), 0);
    EXPECT_EQ(ctx->rotate_path, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Bad log save name '/tmp/norvex_logpath_saved.log'"), std::string::npos)
            << err;
    EXPECT_NE(err.find("Unknown log path '/tmp'"), std::string::npos) << err;
    EXPECT_NE(access("/tmp/norvex_logpath_saved.log", F_OK), 0);
    // A bare name is saved in the log's directory.
    log_line(ctx, "saved line");
    EXPECT_EQ(lte_log_parse_options(ctx, "file.save=kept.log", 0), 0);
    EXPECT_NE(slurp(d + "/kept.log").find("saved line"), std::string::npos);
    EXPECT_EQ(lte_log_parse_options(ctx, ("file.path=" + d + "/old").c_str(), 0), 0);
    ASSERT_NE(ctx->rotate_path, nullptr);
    EXPECT_EQ(std::string(ctx->rotate_path), d + "/old");
    // The configuration (lenient) names any directory.
    EXPECT_EQ(lte_log_parse_options(ctx, "file.path=/tmp", 1), 0);
    ASSERT_NE(ctx->rotate_path, nullptr);
    EXPECT_EQ(std::string(ctx->rotate_path), "/tmp");
    lte_log_free(ctx);
}

TEST(LogRemotePath, CutWhenTheFileCannotBeReopened)
{
    TmpDir t;
    ASSERT_FALSE(t.dir.empty());
    const std::string sub = t.dir + "/gone";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    LogCtx *ctx = lte_log_new(0);
    ASSERT_EQ(lte_log_open(ctx, "norvex", (sub + "/enb.log").c_str()), 0);
    ASSERT_EQ(system(("rm -rf " + sub).c_str()), 0);
    testing::internal::CaptureStderr();
    lte_log_cut(ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not open log file '" + sub + "/enb.log'"), std::string::npos) << err;
    EXPECT_EQ(ctx->file, nullptr);
    log_line(ctx, "into no file"); // goes nowhere, ends nothing
    EXPECT_EQ(lte_log_switch_file(ctx, (t.dir + "/back.log").c_str()), 0);
    log_line(ctx, "back");
    lte_log_flush(ctx);
    EXPECT_NE(slurp(t.dir + "/back.log").find("back"), std::string::npos);
    lte_log_free(ctx);
}

} // namespace
