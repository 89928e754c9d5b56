// Helpers shared by the unit tests.
#pragma once

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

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

} // namespace norvex_test

/// Skips the current test when a shared reference file is missing.
#define NORVEX_REQUIRE_SHARED(var, rel)              \
    std::string var = norvex_test::shared_path(rel); \
    if (var.empty())                                 \
    GTEST_SKIP() << "reference data " << (rel) << " not present"
