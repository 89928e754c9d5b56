// Runs the real launcher against stand-in builds that record how they were
// started.
#include "libcutils/cpu.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
extern char **environ;

namespace
{

struct RunResult {
    int status;
    std::string err;
};

class Launcher : public ::testing::Test
{
  protected:
    fs::path dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/norvex-launcher-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::copy_file(NORVEX_BIN_DIR "/norvex", dir / "norvex");
        fs::permissions(dir / "norvex", fs::perms::owner_all);
        // The launcher is linked against the wrapper library found beside it.
        fs::copy_file(NORVEX_BIN_DIR "/libc_wrapper.so", dir / "libc_wrapper.so");
        for (const char *variant : {"avx2", "sse4_1"})
            write_stand_in(dir / (std::string("norvex-") + variant), variant);
    }

    void TearDown() override
    {
        fs::remove_all(dir);
    }

    void write_stand_in(const fs::path &p, const std::string &variant)
    {
        std::ofstream f(p);
        f << "#!/bin/sh\n"
          << "{ echo \"" << variant << "\"; echo \"$0\"; for a in \"$@\"; do echo \"$a\"; done; }"
          << " > \"" << (dir / "ran").string() << "\"\n"
          << "exit 7\n";
        f.close();
        fs::permissions(p, fs::perms::owner_all);
    }

    // Starts the launcher with the given argument vector from directory cwd.
    RunResult run(const std::vector<std::string> &args, const fs::path &cwd, const char *path_env)
    {
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            if (chdir(cwd.c_str()) != 0)
                _exit(99);
            setenv("PATH", path_env, 1);
            std::vector<char *> argv;
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            // execvp resolves a bare name through PATH, as a shell would.
            execvp(argv[0], argv.data());
            _exit(98);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        std::ifstream e(dir / "stderr");
        std::stringstream ss;
        ss << e.rdbuf();
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ss.str()};
    }

    std::vector<std::string> ran()
    {
        std::ifstream f(dir / "ran");
        std::vector<std::string> lines;
        std::string l;
        while (std::getline(f, l))
            lines.push_back(l);
        return lines;
    }

    static std::string expected_variant()
    {
        uint32_t f = tvk_get_cpu_flags();
        return (f & TVK_CPU_AVX2_BUILD_MASK) == TVK_CPU_AVX2_BUILD_MASK ? "avx2" : "sse4_1";
    }
};

TEST_F(Launcher, ExecutesTheBuildForThisProcessorWithTheSameArguments)
{
    RunResult r = run({"./norvex", "-d", "conf file.cfg", ""}, dir, "/usr/bin:/bin");
    EXPECT_EQ(r.status, 7) << r.err; // the stand-in's own status: same process
    auto lines = ran();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], expected_variant());
    EXPECT_EQ(lines[1], "./norvex-" + expected_variant());
    EXPECT_EQ(lines[2], "-d");
    EXPECT_EQ(lines[3], "conf file.cfg");
    EXPECT_EQ(lines[4], "");
}

TEST_F(Launcher, StartedThroughPathFindsTheBuildBesideItself)
{
    fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    std::string path = dir.string() + ":/usr/bin:/bin";
    RunResult r = run({"norvex", "x.cfg"}, elsewhere, path.c_str());
    EXPECT_EQ(r.status, 7) << r.err;
    auto lines = ran();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], expected_variant());
    EXPECT_EQ(lines[1], (fs::canonical(dir) / ("norvex-" + expected_variant())).string());
    EXPECT_EQ(lines[2], "x.cfg");
}

TEST_F(Launcher, MissingBuildFailsWithOnePerrorLine)
{
    fs::remove(dir / ("norvex-" + expected_variant()));
    RunResult r = run({"./norvex", "x.cfg"}, dir, "/usr/bin:/bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "./norvex-" + expected_variant() + ": No such file or directory\n");
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST_F(Launcher, NonExecutableBuildFails)
{
    fs::permissions(dir / ("norvex-" + expected_variant()), fs::perms::owner_read);
    RunResult r = run({"./norvex"}, dir, "/usr/bin:/bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "./norvex-" + expected_variant() + ": Permission denied\n");
}

} // namespace
