// norvex: starts the build of the base station that fits this processor.
//
// The AVX2 build needs AVX, PCLMULQDQ, FMA, AVX2 and F16C; every other
// processor gets the SSE4.1 build. Both lie beside the launcher, under its
// own name with a suffix. Nothing but the command line passes to the build.
#include "launcher.h"

#include "libcutils/cpu.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Feature mask with bit 31 set once read, so that 0 means "not read".
static uint32_t launcher_cpu_flags;

static uint32_t
launcher_get_cpu_flags(void)
{
    if (launcher_cpu_flags == 0)
        launcher_cpu_flags = tvk_get_cpu_flags() | 0x80000000u;
    return launcher_cpu_flags;
}

size_t
launcher_target_path(char *out, size_t size, const char *argv0, const char *self_exe,
                     uint32_t cpu_flags)
{
    // Started through PATH, argument 0 names no directory: look beside the
    // launcher's own executable rather than in the current directory.
    const char *base = strchr(argv0, '/') || !self_exe ? argv0 : self_exe;
    const char *suffix =
            (cpu_flags & TVK_CPU_AVX2_BUILD_MASK) == TVK_CPU_AVX2_BUILD_MASK ? "-avx2" : "-sse4_1";
    if (size == 0)
        return 0;
    // Bounded copy and append: a path too long for the buffer is cut.
    size_t n = strnlen(base, size - 1);
    memcpy(out, base, n);
    out[n] = '\0';
    size_t s = strlen(suffix);
    if (s > size - 1 - n)
        s = size - 1 - n;
    memcpy(out + n, suffix, s);
    out[n + s] = '\0';
    return n + s;
}

int
main(int argc, char **argv)
{
    static char target[1024];
    char self[1024];
    const char *self_exe = nullptr;

    (void)argc;
    if (!argv[0])
        return 1;
    if (!strchr(argv[0], '/')) {
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n > 0) {
            self[n] = '\0';
            self_exe = self;
        }
    }
    launcher_target_path(target, sizeof(target), argv[0], self_exe, launcher_get_cpu_flags());
    argv[0] = target;
    execv(target, argv);
    // Only reached when the build could not be executed.
    perror(target);
    return 1;
}
