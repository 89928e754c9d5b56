// Wallace's method for bulk normal values (C. S. Wallace, "Fast pseudorandom
// generators for normal and exponential variates", ACM TOMS 22, 1996).
#include "razovi/gauss_pool.h"

#include "gauss_pool_int.h"

#include "libcutils/alloc.h"
#include "razovi/vec.h"

#include <math.h>

namespace
{

void
fresh_pool(GaussPool *p)
{
    float *b = p->buffers[p->current];
    rnd_fill_gaussian(p->rng, b, GAUSS_POOL_LEN);
    double e = 0;
    for (int i = 0; i < GAUSS_POOL_LEN; i++)
        e += (double)b[i] * b[i];
    p->energy = (float)e;
}

void
new_round(GaussPool *p)
{
    if (++p->rounds > 9999) {
        fresh_pool(p);
        p->rounds = 0;
        return;
    }
    uint32_t r1 = rnd_next_u32(p->rng), r2 = rnd_next_u32(p->rng);
    uint32_t r3 = rnd_next_u32(p->rng), r4 = rnd_next_u32(p->rng);
    const int d = (r1 & 1) ? 5 : 3, e = (r1 & 2) ? 11 : 7;
    const float *src = p->buffers[p->current];
    float *dst = p->buffers[p->current ^ 1];
    float f = src[GAUSS_POOL_LEN - 1] + p->chi_offset;
    float g = sqrtf(0.5f * f * f / p->energy);
    float u = (float)(r4 >> 8) * (1.0f / 16777216.0f);
    float t = (r1 & 4) ? 0.268f + 0.30900002f * u : 1.733f + 1.9990001f * u;
    if (r1 & 8)
        t = -t;
    float den = 1.0f + t * t;
    float s = 2.0f * t / den * g, c = (1.0f - t * t) / den * g;
    // Outputs 8 k .. 8 k + 7 (read one after the other) come from rotations
    // i = k, k + 64, ...: their sources a + i d lie in eight different groups
    // of eight. (Reading the sources through the same index exchange as the
    // outputs sends each group of eight to one group of eight, round after
    // round, and neighbours stay correlated for a pool's lifetime.) 32 unused
    // random bits (r1 above bit 3, r4 below bit 8) choose per rotation which
    // output goes to which half: with fixed halves the sums of the two halves
    // would only rotate into each other, and the pool's mean would keep the
    // spread of its first fill until the next fresh pool.
    GaussRotation rot;
    rot.a = (int32_t)(r2 & 511);
    rot.b = (int32_t)(r3 & 511);
    rot.d = d;
    rot.e = e;
    rot.c = c;
    rot.s = s;
    rot.swaps = (r1 >> 4) | (r4 << 28);
    gauss_pool_rotate(dst, src, &rot);
    p->energy = 0.5f * f * f;
    p->current ^= 1;
}

} // namespace

GaussPool *
gauss_pool_new(int seed)
{
    GaussPool *p = tvk_new<GaussPool>();
    if (!p)
        return nullptr;
    p->rng = rnd_init((uint32_t)seed);
    if (!p->rng) {
        tvk_free(p);
        return nullptr;
    }
    p->size = GAUSS_POOL_LEN - 1;
    p->chi_offset = 45.243786f;
    p->current = 0;
    p->rounds = 0;
    fresh_pool(p);
    p->read_pos = p->size; // the first read makes a round
    return p;
}

void
gauss_pool_read_scaled(GaussPool *p, float *out, int n, float scale)
{
    int done = 0;
    while (done < n) {
        if (p->read_pos >= p->size) {
            new_round(p);
            p->read_pos = 0;
        }
        int k = p->size - p->read_pos;
        if (k > n - done)
            k = n - done;
        vec_scale(out + done, k, p->buffers[p->current] + p->read_pos, scale);
        p->read_pos += k;
        done += k;
    }
}

void
gauss_pool_free(GaussPool *p)
{
    if (!p)
        return;
    rnd_end(p->rng);
    tvk_free(p);
}
