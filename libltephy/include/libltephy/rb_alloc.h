/// PRB range lists, shared by the LTE physical layer, the LTE and NR
/// schedulers and the PRB allocation rules.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// One range of consecutive PRBs.
typedef struct RbRange {
    uint16_t start; ///< first PRB
    uint16_t len;   ///< PRB count
} RbRange;

/// A list of PRB ranges, in ascending PRB order after any builder.
typedef struct RbAlloc {
    RbRange *ranges;   ///< owned array (tvk_malloc); the owner frees it with tvk_free()
    uint16_t n_ranges; ///< number of ranges
    uint16_t n_prb;    ///< total PRB count (sum of len)
} RbAlloc;

#ifdef __cplusplus
}
#endif
