// Decode statistics shared by the LTE and NR receive chains.
#include "libltephy/harq_result.h"

void
lte_harq_result_clear(LteHarqResult *r)
{
    r->min_its = 0;
    r->max_its = 0;
    r->total_its = 0;
    r->count = 0;
}

void
lte_harq_result_merge(LteHarqResult *dst, const LteHarqResult *src)
{
    if (src->count == 0)
        return;
    if (dst->count == 0) {
        dst->min_its = src->min_its;
        dst->max_its = src->max_its;
    } else {
        if (src->min_its < dst->min_its)
            dst->min_its = src->min_its;
        if (src->max_its > dst->max_its)
            dst->max_its = src->max_its;
    }
    dst->total_its += src->total_its;
    dst->count += src->count;
}

void
lte_harq_result_add(LteHarqResult *r, int its)
{
    const LteHarqResult one = {its, its, its, 1};
    lte_harq_result_merge(r, &one);
}
