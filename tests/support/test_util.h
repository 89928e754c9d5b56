// Helpers shared by the unit tests.
#pragma once

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>
#include <string>
#include <vector>

namespace norvex_test
{

/// Path of a file under the shared reference data, or "" when it is missing
/// (the caller then skips its check).
inline std::string
shared_path(const std::string &rel)
{
    std::string p = std::string(NORVEX_SHARED_DIR) + "/" + rel;
    std::ifstream f(p);
    return f.good() ? p : std::string();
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

/// Skips the current test when a shared reference file is missing.
#define NORVEX_REQUIRE_SHARED(var, rel)              \
    std::string var = norvex_test::shared_path(rel); \
    if (var.empty())                                 \
    GTEST_SKIP() << "reference data " << (rel) << " not present"
