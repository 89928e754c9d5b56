// Once-only set-up shared by the coding benchmarks: the coding tables and the
// calling thread's stack allocator.
#pragma once

#include "libcutils/stack.h"
#include "libltephy/phy_lib.h"

inline void
coding_bench_init()
{
    if (!dsu_stack_state())
        dsu_stack_init();
    static bool done = false;
    if (!done) {
        phy_lib_init();
        done = true;
    }
}
