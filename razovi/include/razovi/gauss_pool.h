/// Fast standard normal values in bulk by Wallace's method: a pool of 1024
/// normal values is renewed from the previous one by random orthogonal
/// rotations of value pairs with a chi-square rescaling; every 10000 rounds a
/// fresh pool comes from the ziggurat generator. One pool per thread.
#pragma once

#include "common/rnd.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GAUSS_POOL_LEN 1024

typedef struct GaussPool {
    RndState *rng;                    ///< the pool's own generator
    float buffers[2][GAUSS_POOL_LEN]; ///< the current pool and the next one
    int32_t current;                  ///< buffer being read, 0 or 1
    int32_t read_pos;                 ///< next value handed out
    int32_t size;                     ///< values handed out per pool (1023)
    int32_t rounds;                   ///< pools made by rotation since the last fresh pool
    float energy;                     ///< sum of squares of the current pool
    float chi_offset;                 ///< sqrt(2047)
} GaussPool;

/// A new pool; seed 0 seeds its generator from the system's entropy.
/// @return the pool (free with gauss_pool_free()), or null when memory or the
///         random device fails
GaussPool *gauss_pool_new(int seed);

/// Writes n standard normal values times scale to out, making pools as needed.
void gauss_pool_read_scaled(GaussPool *pool, float *out, int n, float scale);

/// Frees the pool; null is accepted.
void gauss_pool_free(GaussPool *pool);

#ifdef __cplusplus
}
#endif
