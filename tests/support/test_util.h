// Helpers shared by the unit tests.
#pragma once

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>
#include <vector>

namespace norvex_test
{

/// True when NORVEX_TEST_STRICT is set (and not "0"): a check that cannot run
/// for a missing tool or file then fails instead of skipping.
inline bool
strict_mode()
{
    const char *s = getenv("NORVEX_TEST_STRICT");
    return s && *s && strcmp(s, "0") != 0;
}

/// Removes the working folder of a program check; a check that failed keeps
/// it (the program's log and configuration) and says where.
inline void
remove_run_dir(const std::string &dir)
{
    if (::testing::Test::HasFailure()) {
        printf("The files of this run stay in %s\n", dir.c_str());
        return;
    }
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

/// The shared reference data beside the source tree: NORVEX_SHARED_DIR from
/// the environment when set, else the folder the build was configured with.
inline std::string
shared_dir()
{
    const char *e = getenv("NORVEX_SHARED_DIR");
    return e && *e ? std::string(e) : std::string(NORVEX_SHARED_DIR);
}

/// Path of a reference data file, or "" when it is missing (the caller then
/// skips its check): the module's own copy under its tests/<module>/data
/// folder first, then, for the published 3GPP tables, the copies the PHY and
/// layer-2 tests keep (the TBS and key-derivation tables the cell tests also
/// read), then the shared
/// reference data beside the source tree.
inline std::string
data_path(const std::string &rel)
{
    std::vector<std::string> dirs;
#ifdef NORVEX_TEST_DATA_DIR
    dirs.push_back(NORVEX_TEST_DATA_DIR);
#endif
#ifdef NORVEX_SOURCE_DIR
    // Only the published tables: the layer-2 data also holds ASN.1 modules
    // cut to what its own checks need.
    if (rel.rfind("3gpp/", 0) == 0) {
        dirs.push_back(std::string(NORVEX_SOURCE_DIR) + "/tests/libltephy/data");
        dirs.push_back(std::string(NORVEX_SOURCE_DIR) + "/tests/l2/data");
    }
#endif
    for (const std::string &d : dirs) {
        std::string p = d + "/" + rel;
        std::ifstream f(p);
        if (f.good())
            return p;
    }
    std::string p = shared_dir() + "/" + rel;
    std::ifstream f(p);
    return f.good() ? p : std::string();
}

/// Why data_path(@p rel) found nothing.
inline std::string
data_missing(const std::string &rel)
{
    std::string where;
#ifdef NORVEX_TEST_DATA_DIR
    where = std::string(NORVEX_TEST_DATA_DIR) + " nor in ";
#endif
#ifdef NORVEX_SOURCE_DIR
    where += "the tree's PHY and layer-2 test data nor in ";
#endif
    return "reference data " + rel + " not present in " + where + shared_dir();
}

/// The same as data_path(): kept for the callers that name the shared data.
inline std::string
shared_path(const std::string &rel)
{
    return data_path(rel);
}

/// Path of an executable: @p name itself when it holds a '/', else the first
/// match on PATH; "" when there is none.
inline std::string
find_program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string d = dirs.substr(at, end - at);
        std::string p = (d.empty() ? std::string(".") : d) + "/" + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
        at = end + 1;
    }
    return std::string();
}

inline std::string
read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/// Standard output of a shell command. @p status, when given, gets the
/// command's wait status (pclose), or -1 when it could not be started.
inline std::string
run_command(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
        char buf[65536];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, k);
    }
    const int st = p ? pclose(p) : -1;
    if (status)
        *status = st;
    return out;
}

/// The CPUs of the process's affinity mask, in ascending order: tests take
/// their CPUs from here, never assume CPU 0 (a restricted cpuset or taskset
/// may leave it out).
inline std::vector<int>
allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(getpid(), sizeof(set), &set) != 0)
        return cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    return cpus;
}

/// Polls @p cond every millisecond until it holds or @p timeout_ms have
/// passed: a bounded wait on an event that has no notification of its own.
/// @return whether @p cond held.
template <typename F>
inline bool
wait_until(F cond, int timeout_ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// The lines of @p text, without their line ends (a last line without one
/// counts too).
inline std::vector<std::string>
lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

} // namespace norvex_test

/// Leaves the current test because a tool or file it needs is missing:
/// skipped with @p reason, or failed with it when NORVEX_TEST_STRICT is set.
/// @p reason is anything that streams ("tshark not found: " << path). Like
/// GTEST_SKIP(), only in a function returning void.
#define NORVEX_SKIP(reason)                                                              \
    do {                                                                                 \
        ::std::ostringstream norvex_skip_why_;                                           \
        norvex_skip_why_ << reason;                                                      \
        if (::norvex_test::strict_mode())                                                \
            GTEST_FAIL() << "not run, NORVEX_TEST_STRICT is set: " << norvex_skip_why_.str(); \
        else                                                                             \
            GTEST_SKIP() << norvex_skip_why_.str();                                      \
    } while (0)

/// Declares @p var, the path of the reference data file @p rel (data_path()),
/// and leaves the test through NORVEX_SKIP when it is missing.
#define NORVEX_REQUIRE_DATA(var, rel)                                          \
    std::string var = norvex_test::data_path(rel);                             \
    if (var.empty())                                                           \
        NORVEX_SKIP(::norvex_test::data_missing(rel))

/// The same as NORVEX_REQUIRE_DATA.
#define NORVEX_REQUIRE_SHARED(var, rel) NORVEX_REQUIRE_DATA(var, rel)
