// The noise pool's rotations on the vectors of this build: the eight
// rotations j = 0 .. 7 of one k write eight consecutive outputs in each half,
// so they go as one vector (AVX2) or two (SSE4.1), their sources gathered,
// and the swap of halves is a blend by one of four masks per round.
#include "gauss_pool_int.h"

#include <immintrin.h>

#if !defined(__SSE4_1__) && !defined(__AVX2__)
#error "razovi SIMD kernels need -msse4.1 or -mavx2"
#endif

namespace
{

// Lanes of 32-bit all-ones where the swap bits of group m (k mod 4) are set.
inline void
swap_masks(uint32_t swaps, int m, int32_t lanes[8])
{
    for (int j = 0; j < 8; j++)
        lanes[j] = ((swaps >> (j + 8 * m)) & 1) ? -1 : 0;
}

} // namespace

void
gauss_pool_rotate(float *dst, const float *src, const GaussRotation *r)
{
    alignas(32) int32_t masks[4][8];
    int32_t a_off[8], b_off[8];
    for (int m = 0; m < 4; m++)
        swap_masks(r->swaps, m, masks[m]);
    for (int j = 0; j < 8; j++) {
        a_off[j] = (64 * j * r->d) & 511;
        b_off[j] = (64 * j * r->e) & 511;
    }
#ifdef __AVX2__
    const __m256 c = _mm256_set1_ps(r->c), s = _mm256_set1_ps(r->s);
    const __m256i ao = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a_off));
    const __m256i bo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b_off));
    const __m256i wrap = _mm256_set1_epi32(511);
    for (int k = 0; k < 64; k++) {
        __m256i ia =
                _mm256_and_si256(_mm256_add_epi32(ao, _mm256_set1_epi32(r->a + k * r->d)), wrap);
        __m256i ib =
                _mm256_and_si256(_mm256_add_epi32(bo, _mm256_set1_epi32(r->b + k * r->e)), wrap);
        __m256 x = _mm256_i32gather_ps(src, ia, 4), y = _mm256_i32gather_ps(src + 512, ib, 4);
        __m256 o1 = _mm256_add_ps(_mm256_mul_ps(c, x), _mm256_mul_ps(s, y));
        __m256 o2 = _mm256_sub_ps(_mm256_mul_ps(c, y), _mm256_mul_ps(s, x));
        __m256 m = _mm256_load_ps(reinterpret_cast<const float *>(masks[k & 3]));
        _mm256_storeu_ps(dst + 8 * k, _mm256_blendv_ps(o1, o2, m));
        _mm256_storeu_ps(dst + 512 + 8 * k, _mm256_blendv_ps(o2, o1, m));
    }
#else
    const __m128 c = _mm_set1_ps(r->c), s = _mm_set1_ps(r->s);
    for (int k = 0; k < 64; k++) {
        const int a_k = r->a + k * r->d, b_k = r->b + k * r->e;
        for (int h = 0; h < 8; h += 4) {
            __m128 x =
                    _mm_setr_ps(src[(a_k + a_off[h]) & 511], src[(a_k + a_off[h + 1]) & 511],
                                src[(a_k + a_off[h + 2]) & 511], src[(a_k + a_off[h + 3]) & 511]);
            __m128 y = _mm_setr_ps(src[512 + ((b_k + b_off[h]) & 511)],
                                   src[512 + ((b_k + b_off[h + 1]) & 511)],
                                   src[512 + ((b_k + b_off[h + 2]) & 511)],
                                   src[512 + ((b_k + b_off[h + 3]) & 511)]);
            __m128 o1 = _mm_add_ps(_mm_mul_ps(c, x), _mm_mul_ps(s, y));
            __m128 o2 = _mm_sub_ps(_mm_mul_ps(c, y), _mm_mul_ps(s, x));
            __m128 m = _mm_load_ps(reinterpret_cast<const float *>(masks[k & 3] + h));
            _mm_storeu_ps(dst + 8 * k + h, _mm_blendv_ps(o1, o2, m));
            _mm_storeu_ps(dst + 512 + 8 * k + h, _mm_blendv_ps(o2, o1, m));
        }
    }
#endif // __AVX2__
}
