// Internals shared by the NR cell sources.
#pragma once

#include "enb/nr_cell/nr_cell.h"
#include "libltephy/nr_ul_rx.h"

#include <numeric>
#include <stdint.h>

/// Least common multiple of two periods; a period of 0 or less counts as
/// absent (the other is returned).
static inline int64_t
nr_lcm64(int64_t a, int64_t b)
{
    if (a <= 0)
        return b;
    if (b <= 0)
        return a;
    return a / std::gcd(a, b) * b;
}

/// Hands the results of a drained slot to their owners and frees the lists.
void nr_cell_handle_drain(NrCell *cell, NrDemodDrain *d);
