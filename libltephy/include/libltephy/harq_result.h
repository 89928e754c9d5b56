/// Decode statistics of a HARQ reception, shared by the LTE turbo and the NR
/// LDPC receive chains: the half-iterations (turbo) or iterations (LDPC)
/// spent per code block.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Iteration statistics over a set of code blocks. The average is
/// total / count.
typedef struct LteHarqResult {
    int32_t min_its;   ///< fewest iterations of any counted code block
    int32_t max_its;   ///< most iterations of any counted code block
    int32_t total_its; ///< sum over the counted code blocks
    int32_t count;     ///< code blocks counted
} LteHarqResult;

/// Sets all four fields to 0.
void lte_harq_result_clear(LteHarqResult *r);

/// Merges @p src into @p dst: nothing happens when src counts no block; an
/// empty dst takes src's minimum and maximum, otherwise dst keeps the smaller
/// minimum and the larger maximum; totals and counts are added.
void lte_harq_result_merge(LteHarqResult *dst, const LteHarqResult *src);

/// Counts one code block that took @p its iterations.
void lte_harq_result_add(LteHarqResult *r, int its);

#ifdef __cplusplus
}
#endif
