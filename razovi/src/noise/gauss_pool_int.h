/// Internals of the noise pool: one round's rotations, on the vectors of
/// this build, with its scalar reference (tests). Both give the same bits.
#pragma once

#include <stdint.h>

/// Parameters of one round's rotations.
typedef struct GaussRotation {
    int32_t a, b;   ///< first source index in each half, 0 .. 511
    int32_t d, e;   ///< odd source strides of the two halves
    float c, s;     ///< cosine and sine of the angle, times the rescaling
    uint32_t swaps; ///< bit j + 8 (k mod 4): rotation 64 j + k swaps its halves
} GaussRotation;

/// Rotation i = 64 j + k (j 0 .. 7, k 0 .. 63) takes x = src[(a + i d) mod
/// 512] and y = src[512 + (b + i e) mod 512] and writes c x + s y to dst[q]
/// and c y - s x to dst[512 + q], q = 8 k + j, the two positions exchanged
/// when its swap bit is set. dst and src are 1024 values and do not overlap.
void gauss_pool_rotate(float *dst, const float *src, const GaussRotation *r);
void gauss_pool_rotate_ref(float *dst, const float *src, const GaussRotation *r);
