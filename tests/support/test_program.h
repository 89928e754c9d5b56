// The build of the base-station program that a program check runs. The
// checks are built once; ctest runs them once per program variant built and
// names it in NORVEX_TEST_ISA ("sse4_1" when unset). NORVEX_TEST_BIN_DIR,
// when set, is the folder of that program when another build made it (the
// sanitized checks running the release programs); otherwise it is this
// build's bin folder.
#pragma once

#include "test_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace norvex_test
{

inline std::string
program_isa()
{
    const char *v = getenv("NORVEX_TEST_ISA");
    return v && *v ? v : "sse4_1";
}

/// The folder of the program under test (and of its radio drivers and
/// console history).
inline std::string
program_dir()
{
    const char *v = getenv("NORVEX_TEST_BIN_DIR");
    return v && *v ? v : NORVEX_BIN_DIR;
}

/// <program folder>/<stem>-<variant>.
inline std::string
program_path(const std::string &stem = "norvex")
{
    return program_dir() + "/" + stem + "-" + program_isa();
}

/// Waits (bounded by @p timeout_s) until process @p pid catches signal
/// @p sig, read from the "SigCgt" mask of /proc/<pid>/status. The program
/// installs its stop handlers late in its start-up; a stop signal sent before
/// then ends it by the signal's default action instead of a clean stop.
inline bool
wait_signal_caught(pid_t pid, int sig, double timeout_s = 60.0)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    for (double waited = 0; waited < timeout_s; waited += 0.02) {
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            return false;
        char line[256];
        unsigned long long mask = 0;
        bool found = false;
        while (fgets(line, sizeof line, f))
            if (!strncmp(line, "SigCgt:", 7)) {
                found = sscanf(line + 7, "%llx", &mask) == 1;
                break;
            }
        fclose(f);
        if (!found)
            return false;
        if (mask & (1ULL << (sig - 1)))
            return true;
        usleep(20000);
    }
    return false;
}

/// Every thread's stack of process @p pid, as gdb prints them (for the
/// failure message of a program that does not end); "" when gdb is missing.
inline std::string
thread_stacks(pid_t pid)
{
    if (access("/usr/bin/gdb", X_OK) != 0)
        return "";
    return run_command("/usr/bin/gdb -p " + std::to_string(pid) +
                       " -batch -nx -ex 'thread apply all bt' 2>&1");
}

} // namespace norvex_test
