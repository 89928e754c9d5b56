#pragma once

#include <stddef.h>
#include <stdint.h>

/// Builds the path of the program build to execute: argument 0 (or, when it
/// names no directory and @p self_exe is known, the launcher's own path) with
/// "-avx2" or "-sse4_1" appended, cut to @p size - 1 characters.
/// @return the length written
size_t launcher_target_path(char *out, size_t size, const char *argv0, const char *self_exe,
                            uint32_t cpu_flags);
