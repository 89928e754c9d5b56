// PUSCH receive front end: vector kernels, compiled once per build (SSE4.1,
// or AVX2 with its VEX encoding), and their scalar definitions.
#include "kernels_ref.h"

#include "libltephy/nr_pusch_rx.h"

#if !defined(__SSE4_1__) && !defined(__AVX2__)
#error "the PUSCH kernels need -msse4.1 or -mavx2"
#endif

#include <immintrin.h>

void
mmse_1layer_combine_ref(CFloat *x, const CFloat *y, int y_stride, const CFloat *h, int h_stride,
                        int count, int n_rx, float noise)
{
    for (int k = 0; k < count; k++) {
        float re = 0, im = 0, p = 0;
        for (int r = 0; r < n_rx; r++) {
            const CFloat hv = h[(size_t)r * h_stride + k], yv = y[(size_t)r * y_stride + k];
            re += hv.re * yv.re + hv.im * yv.im;
            im += hv.re * yv.im - hv.im * yv.re;
            p += hv.re * hv.re + hv.im * hv.im;
        }
        const float d = p + noise;
        x[k] = CFloat{re / d, im / d};
    }
}

#if defined(__AVX2__)
typedef __m256 V;
constexpr int RE_PER_V = 4;
static inline V
ld(const CFloat *p)
{
    return _mm256_loadu_ps(&p->re);
}
static inline void
st(CFloat *p, V v)
{
    _mm256_storeu_ps(&p->re, v);
}
static inline V
dup_re(V v)
{
    return _mm256_moveldup_ps(v);
}
static inline V
dup_im(V v)
{
    return _mm256_movehdup_ps(v);
}
static inline V
swap_ri(V v)
{
    return _mm256_permute_ps(v, 0xB1);
}
static inline V
vset1(float f)
{
    return _mm256_set1_ps(f);
}
static inline V
vzero()
{
    return _mm256_setzero_ps();
}
static inline V
vadd(V a, V b)
{
    return _mm256_add_ps(a, b);
}
static inline V
vmul(V a, V b)
{
    return _mm256_mul_ps(a, b);
}
static inline V
vdiv(V a, V b)
{
    return _mm256_div_ps(a, b);
}
static inline V
alt_sign()
{
    return _mm256_setr_ps(1, -1, 1, -1, 1, -1, 1, -1);
}
#else
typedef __m128 V;
constexpr int RE_PER_V = 2;
static inline V
ld(const CFloat *p)
{
    return _mm_loadu_ps(&p->re);
}
static inline void
st(CFloat *p, V v)
{
    _mm_storeu_ps(&p->re, v);
}
static inline V
dup_re(V v)
{
    return _mm_moveldup_ps(v);
}
static inline V
dup_im(V v)
{
    return _mm_movehdup_ps(v);
}
static inline V
swap_ri(V v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
}
static inline V
vset1(float f)
{
    return _mm_set1_ps(f);
}
static inline V
vzero()
{
    return _mm_setzero_ps();
}
static inline V
vadd(V a, V b)
{
    return _mm_add_ps(a, b);
}
static inline V
vmul(V a, V b)
{
    return _mm_mul_ps(a, b);
}
static inline V
vdiv(V a, V b)
{
    return _mm_div_ps(a, b);
}
static inline V
alt_sign()
{
    return _mm_setr_ps(1, -1, 1, -1);
}
#endif // __AVX2__

void
mmse_1layer_combine(CFloat *x, const CFloat *y, int y_stride, const CFloat *h, int h_stride,
                    int count, int n_rx, float noise)
{
    const V sign = alt_sign(), nv = vset1(noise);
    int k = 0;
    for (; k + RE_PER_V <= count; k += RE_PER_V) {
        // conj(h) y = (hr yr + hi yi) + j (hr yi - hi yr), lanes (re, im).
        V num = vzero(), pw = vzero();
        for (int r = 0; r < n_rx; r++) {
            const V hv = ld(h + (size_t)r * h_stride + k), yv = ld(y + (size_t)r * y_stride + k);
            const V hr = dup_re(hv), hi = dup_im(hv);
            num = vadd(num, vadd(vmul(hr, yv), vmul(hi, vmul(swap_ri(yv), sign))));
            pw = vadd(pw, vadd(vmul(hr, hr), vmul(hi, hi)));
        }
        st(x + k, vdiv(num, vadd(pw, nv)));
    }
    if (k < count)
        mmse_1layer_combine_ref(x + k, y + k, y_stride, h + k, h_stride, count - k, n_rx, noise);
}
