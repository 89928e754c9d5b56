/// Statistics of the process heap written to a chosen stream (the console
/// and the remote API collect them this way).
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Writes the process heap's statistics to @p f (nothing with the C
/// library's allocator).
void tvk_alloc_fprint_stats(FILE *f);

#ifdef __cplusplus
}
#endif
