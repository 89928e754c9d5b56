// The build of the base-station program that a program check runs. The
// checks are built once; ctest runs them once per program variant built and
// names it in NORVEX_TEST_ISA ("sse4_1" when unset).
#pragma once

#include <stdlib.h>
#include <string>

namespace norvex_test
{

inline std::string
program_isa()
{
    const char *v = getenv("NORVEX_TEST_ISA");
    return v && *v ? v : "sse4_1";
}

/// build/bin/<stem>-<variant>.
inline std::string
program_path(const std::string &stem = "norvex")
{
    return std::string(NORVEX_BIN_DIR) + "/" + stem + "-" + program_isa();
}

} // namespace norvex_test
