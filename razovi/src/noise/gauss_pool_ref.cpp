// Scalar reference of the noise pool's rotations (tests): one rotation at a
// time in index order, compiled without auto-vectorisation.
#include "gauss_pool_int.h"

void
gauss_pool_rotate_ref(float *dst, const float *src, const GaussRotation *r)
{
    for (int i = 0; i < 512; i++) {
        const int j = i >> 6, k = i & 63, q = 8 * k + j;
        const float x = src[(r->a + i * r->d) & 511], y = src[512 + ((r->b + i * r->e) & 511)];
        const float o1 = r->c * x + r->s * y, o2 = r->c * y - r->s * x;
        const bool swap = (r->swaps >> (j + 8 * (k & 3))) & 1;
        dst[swap ? 512 + q : q] = o1;
        dst[swap ? q : 512 + q] = o2;
    }
}
