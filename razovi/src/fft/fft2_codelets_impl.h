/// FFT codelets, written once on the vector types of simd.h. Included by the
/// source that instantiates them for this build's vectors and by the one that
/// instantiates the scalar reference, which performs the same IEEE operations
/// per sample and so gives identical bits.
#pragma once

#include "fft/fft2_codelets.h"
#include "simd/cf32.h"

#include <stddef.h>
#include <stdint.h>
#include <type_traits>

namespace rzv_fft
{

using simd::cf::RefTiers;
using simd::cf::SimdTiers;

// ---------------------------------------------------------------------------
// Butterflies, in place on x[0 .. R-1]. Written for the forward direction;
// INV exchanges every -i and +i (V::mj).
// ---------------------------------------------------------------------------
// Always inlined: an out-of-line butterfly would take its rows through
// memory, where the callers keep them in registers.
template <int R, bool INV, class V>
[[gnu::always_inline]] inline void
bfly(V *x)
{
    if constexpr (R == 2) {
        V y0 = V::add(x[0], x[1]);
        V y1 = V::sub(x[0], x[1]);
        x[0] = y0;
        x[1] = y1;
    } else if constexpr (R == 3) {
        V s = V::add(x[1], x[2]);
        V y0 = V::add(x[0], s);
#if RZV_FFT_FMA
        // The factors go into fused multiply-adds (AVX2 build).
        V c = V::fnmadd_k(s, 0.5f, x[0]);
        V d = V::sub(x[1], x[2]);
        x[0] = y0;
        x[1] = V::template fmadd_mj<INV>(c, d, 0.8660254f);
        x[2] = V::template fnmadd_mj<INV>(c, d, 0.8660254f);
#else
        V c = V::sub(x[0], V::mulk(s, 0.5f));
        V d = V::mulk(V::sub(x[1], x[2]), 0.8660254f);
        x[0] = y0;
        x[1] = V::template add_mj<INV>(c, d);
        x[2] = V::template sub_mj<INV>(c, d);
#endif
    } else if constexpr (R == 4) {
        V a = V::add(x[0], x[2]);
        V b = V::add(x[1], x[3]);
        V c = V::sub(x[0], x[2]);
        V d = V::sub(x[1], x[3]);
        x[0] = V::add(a, b);
        x[2] = V::sub(a, b);
        x[1] = V::template add_mj<INV>(c, d);
        x[3] = V::template sub_mj<INV>(c, d);
    } else if constexpr (R == 5) {
        V s1 = V::add(x[1], x[4]);
        V s2 = V::add(x[2], x[3]);
        V d1 = V::sub(x[1], x[4]);
        V d2 = V::sub(x[2], x[3]);
        V y0 = V::add(V::add(x[0], s1), s2);
        V c1 = V::sub(V::add(x[0], V::mulk(s1, 0.309017f)), V::mulk(s2, 0.809017f));
        V c2 = V::add(V::sub(x[0], V::mulk(s1, 0.809017f)), V::mulk(s2, 0.309017f));
        V e1 = V::add(V::mulk(d1, 0.95105654f), V::mulk(d2, 0.58778524f));
        V e2 = V::sub(V::mulk(d1, 0.58778524f), V::mulk(d2, 0.95105654f));
        x[0] = y0;
        x[1] = V::template add_mj<INV>(c1, e1);
        x[4] = V::template sub_mj<INV>(c1, e1);
        x[2] = V::template add_mj<INV>(c2, e2);
        x[3] = V::template sub_mj<INV>(c2, e2);
    } else if constexpr (R == 7) {
        constexpr float C1 = 0.6234898f, C2 = 0.22252093f, C3 = 0.90096885f;
        constexpr float S1 = 0.7818315f, S2 = 0.9749279f, S3 = 0.43388373f;
        V s1 = V::add(x[1], x[6]), d1 = V::sub(x[1], x[6]);
        V s2 = V::add(x[2], x[5]), d2 = V::sub(x[2], x[5]);
        V s3 = V::add(x[3], x[4]), d3 = V::sub(x[3], x[4]);
        V x0 = x[0];
        V y0 = V::add(V::add(V::add(x0, s1), s2), s3);
        V c1 = V::sub(V::sub(V::add(x0, V::mulk(s1, C1)), V::mulk(s2, C2)), V::mulk(s3, C3));
        V e1 = V::add(V::add(V::mulk(d1, S1), V::mulk(d2, S2)), V::mulk(d3, S3));
        V c2 = V::add(V::sub(V::sub(x0, V::mulk(s1, C2)), V::mulk(s2, C3)), V::mulk(s3, C1));
        V e2 = V::sub(V::sub(V::mulk(d1, S2), V::mulk(d2, S3)), V::mulk(d3, S1));
        V c3 = V::sub(V::add(V::sub(x0, V::mulk(s1, C3)), V::mulk(s2, C1)), V::mulk(s3, C2));
        V e3 = V::add(V::sub(V::mulk(d1, S3), V::mulk(d2, S1)), V::mulk(d3, S2));
        x[0] = y0;
        x[1] = V::template add_mj<INV>(c1, e1);
        x[6] = V::template sub_mj<INV>(c1, e1);
        x[2] = V::template add_mj<INV>(c2, e2);
        x[5] = V::template sub_mj<INV>(c2, e2);
        x[3] = V::template add_mj<INV>(c3, e3);
        x[4] = V::template sub_mj<INV>(c3, e3);
    } else if constexpr (R == 16) {
        // 4 x 4: radix 4 on x[n2 + 4 n1] for each n2, the products by
        // e^(-2 pi i n2 k1 / 16), then radix 4 across n2 for each k1, which
        // gives output k1 + 4 k2.
        constexpr float K = 0.70710677f;
        constexpr float C = 0.9238795f, S = 0.38268343f; // cos, sin of pi / 8
        V a[4][4];
        for (int n2 = 0; n2 < 4; n2++) {
            V u[4] = {x[n2], x[n2 + 4], x[n2 + 8], x[n2 + 12]};
            bfly<4, INV>(u);
            for (int k1 = 0; k1 < 4; k1++)
                a[n2][k1] = u[k1];
        }
        // e^(-i t) z = z cos t - i z sin t (INV: the conjugate factor).
        auto rot = [](V z, float c, float s) {
#if RZV_FFT_FMA
            return V::template fmadd_mj<INV>(V::mulk(z, c), z, s);
#else
            return V::template add_mj<INV>(V::mulk(z, c), V::mulk(z, s));
#endif
        };
        a[1][1] = rot(a[1][1], C, S);                                 // pi / 8
        a[1][2] = V::mulk(V::template add_mj<INV>(a[1][2], a[1][2]), K); // pi / 4
        a[1][3] = rot(a[1][3], S, C);                                 // 3 pi / 8
        a[2][1] = V::mulk(V::template add_mj<INV>(a[2][1], a[2][1]), K); // pi / 4
        a[2][2] = V::template mj<INV>(a[2][2]);                       // pi / 2
        a[2][3] = V::mulk(V::template sub_mj<INV>(a[2][3], a[2][3]), -K); // 3 pi / 4
        a[3][1] = rot(a[3][1], S, C);                                 // 3 pi / 8
        a[3][2] = V::mulk(V::template sub_mj<INV>(a[3][2], a[3][2]), -K); // 3 pi / 4
        a[3][3] = rot(a[3][3], -C, -S);                               // 9 pi / 8
        for (int k1 = 0; k1 < 4; k1++) {
            V u[4] = {a[0][k1], a[1][k1], a[2][k1], a[3][k1]};
            bfly<4, INV>(u);
            for (int k2 = 0; k2 < 4; k2++)
                x[k1 + 4 * k2] = u[k2];
        }
    } else if constexpr (R == 8) {
        constexpr float K = 0.70710677f;
        V a[4], b[4];
        for (int q = 0; q < 4; q++) {
            a[q] = V::add(x[q], x[q + 4]);
            b[q] = V::sub(x[q], x[q + 4]);
        }
        // Even outputs: radix 4 on the sums.
        V a02 = V::add(a[0], a[2]), a13 = V::add(a[1], a[3]);
        V c0 = V::sub(a[0], a[2]), d0 = V::sub(a[1], a[3]);
        x[0] = V::add(a02, a13);
        x[4] = V::sub(a02, a13);
        x[2] = V::template add_mj<INV>(c0, d0);
        x[6] = V::template sub_mj<INV>(c0, d0);
        // Odd outputs: radix 4 on the differences rotated by e^(-i q pi/4):
        // e^(-i pi/4) x = (x - i x) / sqrt 2, -i, and e^(-3 i pi/4) x =
        // -i e^(-i pi/4) x. The factors -i are folded into the adds below.
#if RZV_FFT_FMA
        // With fused multiply-adds (AVX2 build): the two rotated terms
        // share their factor, t1 + (-i u3) = K ((b1 - b3) - i (b1 + b3))
        // and t1 - (-i u3) = K ((b1 + b3) - i (b1 - b3)), which goes into
        // the last adds: three operations fewer.
        {
            V e = V::sub(b[1], b[3]), f = V::add(b[1], b[3]);
            V g = V::template add_mj<INV>(e, f);
            V h = V::template add_mj<INV>(f, e);
            V p02 = V::template add_mj<INV>(b[0], b[2]);
            V c1 = V::template sub_mj<INV>(b[0], b[2]);
            x[1] = V::fmadd_k(g, K, p02);
            x[5] = V::fnmadd_k(g, K, p02);
            x[3] = V::template fmadd_mj<INV>(c1, h, K);
            x[7] = V::template fnmadd_mj<INV>(c1, h, K);
        }
#else
        V t1 = V::mulk(V::template add_mj<INV>(b[1], b[1]), K);
        V u3 = V::mulk(V::template add_mj<INV>(b[3], b[3]), K);
        V p02 = V::template add_mj<INV>(b[0], b[2]); // b0 + (-i b2)
        V c1 = V::template sub_mj<INV>(b[0], b[2]);
        V p13 = V::template add_mj<INV>(t1, u3); // t1 + (-i u3)
        V d1 = V::template sub_mj<INV>(t1, u3);
        x[1] = V::add(p02, p13);
        x[5] = V::sub(p02, p13);
        x[3] = V::template add_mj<INV>(c1, d1);
        x[7] = V::template sub_mj<INV>(c1, d1);
#endif
    }
}

// The loop bodies handed to tiers() are inlined into the codelet: out of
// line, the compiler must assume that every store through the data pointers
// may change the captured pointers and counts, and reloads them after each.
#define RZV_INLINE __attribute__((always_inline))

// Shortest run of samples whose wide-vector grid tiers_aligned() moves:
// shorter runs lose more to the two pairs it adds than they gain (measured
// in the AVX2 build on middle stages of 16 to 64 samples per group: 3072
// about 6% slower with 16); the first stages of the OFDM lengths (128 to
// 1024 samples) take it.
#ifndef RZV_FFT_ALIGN_SHIFT_MIN
#define RZV_FFT_ALIGN_SHIFT_MIN 128
#endif
constexpr ptrdiff_t ALIGN_SHIFT_MIN = RZV_FFT_ALIGN_SHIFT_MIN;

// Runs f(V{}, begin, end) over [0, n) with the widest vector first, then a
// pair of samples, then single samples.
template <class T, class F>
[[gnu::always_inline]] inline void
tiers(ptrdiff_t n, F &&f)
{
    using VW = typename T::Wide;
    using VP = typename T::Pair;
    using VO = typename T::One;
    ptrdiff_t i = n / VW::W * VW::W;
    if (i > 0)
        f(VW{}, (ptrdiff_t)0, i);
    if constexpr (VW::W > VP::W) {
        ptrdiff_t e = i + (n - i) / VP::W * VP::W;
        if (e > i)
            f(VP{}, i, e);
        i = e;
    }
    if constexpr (VP::W > VO::W) {
        if (i < n)
            f(VO{}, i, n);
    }
}

// tiers() over [0, n), with the wide vectors' grid moved by one pair of
// samples when that makes the wide accesses to base 32-byte aligned: a
// buffer 16 bytes off that boundary (the 16-byte alignment of the C
// library's heap) would otherwise split every other wide access across two
// cache lines. The pairs at both ends take the pair path. Only where the
// samples of one wide vector sit side by side in memory and every wide
// access to base is a multiple of four samples from base + 2 (n and the
// strides multiples of 4); each sample goes through the same operations
// whatever its vector, so the results do not change.
template <class T, class F>
[[gnu::always_inline]] inline void
tiers_aligned(ptrdiff_t n, const float *base, F &&f)
{
    using VW = typename T::Wide;
    using VP = typename T::Pair;
    if constexpr (VW::W == 4 && VP::W == 2) {
        if (n >= ALIGN_SHIFT_MIN && (n & 3) == 0 && ((uintptr_t)base & 31) == 16) {
            f(VP{}, (ptrdiff_t)0, (ptrdiff_t)2);
            f(VW{}, (ptrdiff_t)2, n - 2);
            f(VP{}, n - 2, n);
            return;
        }
    }
    tiers<T>(n, f);
}

constexpr ptrdiff_t ENTRY = 8; // floats per twiddle entry

#ifdef __AVX2__
// Rows j .. j + 3 of a radix-8 stage run first (8 samples each, one after
// another from p): lane l of x[q] is sample q of row l. The rows are 16
// chunks of two samples, chunk k = 4 row + c; after the in-lane unpacks each
// vector holds the chunks k (low half) and k + 8 (high half) for one k in
// 0 .. 7. Every chunk is stored by a whole 256-bit store of its vector,
// which also writes the vector's other half over a neighbouring chunk: the
// high halves go first, stored one chunk early (chunks 15 down to 8, the
// low halves landing on 14 down to 7), then the low halves 0 .. 6 (their
// high halves landing on 1 .. 7, each overwritten by the next store), and
// chunk 7 last by a 128-bit store. So no upper half is extracted (an
// operation of the vector pipes per chunk, where the stores have room to
// spare), and the rows end up as the plain stores would leave them.
[[gnu::always_inline]] inline void
store_rows8_overlapping(float *p, const simd::cf::C4 *x)
{
    __m256 v[8];
    for (int g = 0; g < 2; g++) {
        __m256d a = _mm256_castps_pd(x[4 * g].v), b = _mm256_castps_pd(x[4 * g + 1].v);
        __m256d c = _mm256_castps_pd(x[4 * g + 2].v), d = _mm256_castps_pd(x[4 * g + 3].v);
        v[2 * g] = _mm256_castpd_ps(_mm256_unpacklo_pd(a, b));     // chunks 2g, 2g + 8
        v[2 * g + 1] = _mm256_castpd_ps(_mm256_unpacklo_pd(c, d)); // 2g + 1, 2g + 9
        v[4 + 2 * g] = _mm256_castpd_ps(_mm256_unpackhi_pd(a, b)); // 4 + 2g, 12 + 2g
        v[5 + 2 * g] = _mm256_castpd_ps(_mm256_unpackhi_pd(c, d)); // 5 + 2g, 13 + 2g
    }
    for (int k = 7; k >= 0; k--)
        _mm256_storeu_ps(p + 4 * (k + 7), v[k]);
    for (int k = 0; k < 7; k++)
        _mm256_storeu_ps(p + 4 * k, v[k]);
    _mm_storeu_ps(p + 28, _mm256_castps256_ps128(v[7]));
}
#endif

// The value in a register: one load per input, where the compiler would
// otherwise fold the load into each of its two uses (the sum and the
// difference of the butterfly's first layer) and load it twice.
template <class V>
[[gnu::always_inline]] inline V
pin(V x)
{
    if constexpr (!std::is_same_v<V, simd::cf::S1>)
        asm("" : "+x"(x.v));
    return x;
}

// Twiddle p (1 .. R - 1) of the lanes starting at butterfly j of a
// self-sorting last stage of L butterflies; ps = (R - 1) ENTRY. Four-lane
// groups (FFT2_QUAD_TWIDDLES) are read whole by the 256-bit vector and lane
// by lane by the scalar reference.
template <class V>
inline typename V::Tw
last_tw(const float *tw, ptrdiff_t ps, int p, ptrdiff_t j, ptrdiff_t L)
{
    if constexpr (FFT2_QUAD_TWIDDLES) {
        const float *g = tw + (j >> 2) * 2 * ps + (p - 1) * 2 * ENTRY;
        if constexpr (V::W == 4) {
            return V::tw_quad(g);
        } else if constexpr (std::is_same_v<V, simd::cf::S1>) {
            if (j < (L & ~(ptrdiff_t)3)) {
                ptrdiff_t l = j & 3;
                return typename V::Tw{g[2 * l], g[ENTRY + 2 * l], g[ENTRY + 2 * l + 1]};
            }
        }
    }
    return V::tw_pair(tw + (j >> 1) * ps + (p - 1) * ENTRY, ps, j);
}

// Twiddle p of butterfly group i of a self-sorting middle stage, the same
// in every lane; ps = (R - 1) ENTRY. m = 2 stages hold pairs of groups in
// four-lane form (FFT2_QUAD_TWIDDLES), which only the scalar reference reads
// here; WIDE: the stage holds wide entries (fft2_wide_mid), read whole by the
// 256-bit vector (the loads fold into the products) and by halves or floats
// by the others.
template <class V, bool WIDE>
inline typename V::Tw
mid_tw(const float *tw, ptrdiff_t ps, int p, ptrdiff_t i, ptrdiff_t m, ptrdiff_t L)
{
    if constexpr (WIDE) {
        const float *g = tw + i * 2 * ps + (p - 1) * 2 * ENTRY;
        if constexpr (V::W == 4)
            return V::tw_quad(g);
        else if constexpr (std::is_same_v<V, simd::cf::S1>)
            return typename V::Tw{g[0], g[ENTRY], g[ENTRY + 1]};
        else
            return typename V::Tw{_mm_load_ps(g), _mm_load_ps(g + ENTRY)};
    }
    if constexpr (FFT2_QUAD_TWIDDLES && std::is_same_v<V, simd::cf::S1>) {
        if (m == 2 && i < (L & ~(ptrdiff_t)1)) {
            const float *g = tw + (i & ~(ptrdiff_t)1) * ps + (p - 1) * 2 * ENTRY;
            ptrdiff_t h = 4 * (i & 1);
            return typename V::Tw{g[h], g[ENTRY + h], g[ENTRY + h + 1]};
        }
    }
    return V::tw_bcast(tw + i * ps + (p - 1) * ENTRY);
}

// ---------------------------------------------------------------------------
// Families. All share the codelet signature; the unused arguments are there
// for the one pointer type.
// ---------------------------------------------------------------------------

// Stage 0 of in-place plans (L = 1): block b holds data[b r .. b r + r - 1].
// Two lanes are two blocks, so rows are transposed on the way in and out.
template <int R, bool INV, bool HBW, class T> struct InplaceFirst {
    static void run(const Fft2Plan *, float *data, int32_t m, int32_t, int32_t, const float *,
                    const float *, int32_t)
    {
        static_assert(R % 2 == 0);
        tiers<T>(m, [=](auto tag, ptrdiff_t b0, ptrdiff_t b1) RZV_INLINE {
            using V = decltype(tag);
            for (ptrdiff_t b = b0; b < b1; b += V::W) {
                float *p = data + 2 * b * R;
                V x[R];
                for (int q = 0; q < R; q += 2)
                    V::load_rows(p + 2 * q, 2 * R, x[q], x[q + 1]);
                bfly<R, INV>(x);
                for (int q = 0; q < R; q += 2)
                    V::store_rows(p + 2 * q, 2 * R, x[q], x[q + 1]);
            }
        });
    }
};

// Stages 1 .. K-1 of the DIT run: inputs q >= 1 multiplied first.
template <int R, bool INV, bool HBW, class T> struct Dit {
    static void run(const Fft2Plan *, float *data, int32_t m, int32_t L, int32_t, const float *tw,
                    const float *, int32_t)
    {
        constexpr ptrdiff_t ps = (R - 1) * ENTRY;
        for (ptrdiff_t blk = 0; blk < m; blk++) {
            float *base = data + 2 * blk * (ptrdiff_t)L * R;
            tiers<T>(L, [=](auto tag, ptrdiff_t j0, ptrdiff_t j1) RZV_INLINE {
                using V = decltype(tag);
                for (ptrdiff_t j = j0; j < j1; j += V::W) {
                    const float *e = tw + (j >> 1) * ps;
                    V x[R];
                    x[0] = V::load(base + 2 * j);
                    for (int q = 1; q < R; q++)
                        x[q] = V::template twmul<INV>(V::load(base + 2 * (j + q * (ptrdiff_t)L)),
                                                      V::tw_pair(e + (q - 1) * ENTRY, ps, j));
                    bfly<R, INV>(x);
                    for (int p = 0; p < R; p++)
                        V::store(base + 2 * (j + p * (ptrdiff_t)L), x[p]);
                }
            });
        }
    }
};

// Stages 1 .. K-1 of the DIF run: outputs p >= 1 multiplied after.
template <int R, bool INV, bool HBW, class T> struct Dif {
    static void run(const Fft2Plan *, float *data, int32_t m, int32_t L, int32_t, const float *tw,
                    const float *, int32_t)
    {
        constexpr ptrdiff_t ps = (R - 1) * ENTRY;
        for (ptrdiff_t blk = 0; blk < m; blk++) {
            float *base = data + 2 * blk * (ptrdiff_t)L * R;
            tiers<T>(L, [=](auto tag, ptrdiff_t j0, ptrdiff_t j1) RZV_INLINE {
                using V = decltype(tag);
                for (ptrdiff_t j = j0; j < j1; j += V::W) {
                    const float *e = tw + (j >> 1) * ps;
                    V x[R];
                    for (int q = 0; q < R; q++)
                        x[q] = V::load(base + 2 * (j + q * (ptrdiff_t)L));
                    bfly<R, INV>(x);
                    V::store(base + 2 * j, x[0]);
                    for (int p = 1; p < R; p++)
                        V::store(base + 2 * (j + p * (ptrdiff_t)L),
                                 V::template twmul<INV>(x[p],
                                                        V::tw_pair(e + (p - 1) * ENTRY, ps, j)));
                }
            });
        }
    }
};

// Stage 0 of self-sorting plans (L = 1): out[p m + t] from in[t + q m]; works
// in place. HBW: the odd outputs are negated (inverse, centred order).
template <int R, bool INV, bool HBW, class T> struct SsFirst {
    static void run(const Fft2Plan *, float *out, int32_t, int32_t m, int32_t, const float *,
                    const float *in, int32_t)
    {
        // The stage-0 lengths of the power-of-two OFDM sizes as constants of
        // the loops: 8% fewer instructions (AVX2 build).
        if (m == 256)
            body(out, 256, in);
        else if (m == 512)
            body(out, 512, in);
        else
            body(out, m, in);
    }
    // stride = m here (L = 1).
    [[gnu::always_inline]] static inline void body(float *out, ptrdiff_t m, const float *in)
    {
        const ptrdiff_t stride = m;
        tiers_aligned<T>(m, out, [=](auto tag, ptrdiff_t t0, ptrdiff_t t1) RZV_INLINE {
            using V = decltype(tag);
            for (ptrdiff_t t = t0; t < t1; t += V::W) {
                V x[R];
                for (int q = 0; q < R; q++)
                    x[q] = pin(V::load(in + 2 * (t + q * (ptrdiff_t)stride)));
                bfly<R, INV>(x);
                for (int p = 0; p < R; p++) {
                    V y = x[p];
                    if constexpr (HBW)
                        y = V::neg_odd(y, t);
                    V::store(out + 2 * (p * (ptrdiff_t)m + t), y);
                }
            }
        });
    }
};

// Middle stages of self-sorting plans: one entry set per i, both lanes alike.
template <int R, bool INV, bool HBW, class T> struct SsMiddle {
    static void run(const Fft2Plan *, float *__restrict out, int32_t L, int32_t m, int32_t,
                    const float *__restrict tw, const float *__restrict in, int32_t stride)
    {
        // The common m as constants of the loops: 7-11% fewer address and
        // loop instructions per stage in the AVX2 build; m = 4 and 8 of that
        // build read wide entries.
        switch (m) {
        case 4:
            return body<fft2_wide_mid(4)>(out, L, 4, tw, in, stride);
        case 8:
            return body<fft2_wide_mid(8)>(out, L, 8, tw, in, stride);
        case 16:
            return body<fft2_wide_mid(16)>(out, L, 16, tw, in, stride);
        case 32:
            return body<fft2_wide_mid(32)>(out, L, 32, tw, in, stride);
        case 64:
            return body<fft2_wide_mid(64)>(out, L, 64, tw, in, stride);
        default:
            return body<false>(out, L, m, tw, in, stride);
        }
    }

    template <bool WIDE>
    [[gnu::always_inline]] static inline void body(float *__restrict out, ptrdiff_t L, ptrdiff_t m,
                                                   const float *__restrict tw,
                                                   const float *__restrict in, ptrdiff_t stride)
    {
        ptrdiff_t i = 0;
        if constexpr (T::Wide::W == 4) {
            // m = 2 leaves half of a wide vector idle: take two butterfly
            // groups i, i + 1 at once; their inputs are contiguous, their
            // entry sets follow each other (lanes 2-3 from the next set).
            if (m == 2) {
                using V = typename T::Wide;
                constexpr ptrdiff_t ps = (R - 1) * ENTRY;
                for (; i + 2 <= L; i += 2) {
                    const float *e = tw + i * ps;
                    const float *src = in + 4 * i;
                    float *dst = out + 4 * i * R;
                    V x[R];
                    for (int q = 0; q < R; q++)
                        x[q] = pin(V::load(src + 2 * q * (ptrdiff_t)stride));
                    bfly<R, INV>(x);
                    for (int p = 1; p < R; p++)
                        x[p] = V::template twmul<INV>(x[p], V::tw_quad(e + (p - 1) * 2 * ENTRY));
                    // Outputs p and p + 1 of a group are neighbours: one
                    // 256-bit store per group and pair of outputs.
                    int p = 0;
                    for (; p + 1 < R; p += 2)
                        V::store_halves2(dst + 4 * p, dst + 4 * (R + p), x[p], x[p + 1]);
                    if (p < R)
                        V::store_halves(dst + 4 * p, dst + 4 * (R + p), x[p]);
                }
            }
        }
        // The split of t into vector widths is the same for every i: loop
        // over i inside each width.
        const ptrdiff_t i0 = i;
        tiers_aligned<T>(m, out, [=](auto tag, ptrdiff_t t0, ptrdiff_t t1) RZV_INLINE {
            using V = decltype(tag);
            if (t1 - t0 == V::W) {
                // One vector per group: each twiddle is read where it is
                // used rather than kept (and spilled) across a loop of one.
                for (ptrdiff_t ii = i0; ii < L; ii++) {
                    const float *src = in + 2 * (ii * m + t0);
                    float *dst = out + 2 * (ii * R * m + t0);
                    V x[R];
                    for (int q = 0; q < R; q++)
                        x[q] = pin(V::load(src + 2 * q * (ptrdiff_t)stride));
                    bfly<R, INV>(x);
                    V::store(dst, x[0]);
                    for (int p = 1; p < R; p++)
                        V::store(dst + 2 * p * (ptrdiff_t)m,
                                 V::template twmul<INV>(
                                         x[p], mid_tw<V, WIDE>(tw, (R - 1) * ENTRY, p, ii, m, L)));
                }
                return;
            }
            if (t1 - t0 == 2 * V::W) {
                // Two vectors per group: the same, the column loop unrolled.
                for (ptrdiff_t ii = i0; ii < L; ii++) {
                    for (ptrdiff_t h = 0; h < 2; h++) {
                        ptrdiff_t t = t0 + h * V::W;
                        const float *src = in + 2 * (ii * m + t);
                        float *dst = out + 2 * (ii * R * m + t);
                        V x[R];
                        for (int q = 0; q < R; q++)
                            x[q] = pin(V::load(src + 2 * q * (ptrdiff_t)stride));
                        bfly<R, INV>(x);
                        V::store(dst, x[0]);
                        for (int p = 1; p < R; p++)
                            V::store(dst + 2 * p * (ptrdiff_t)m,
                                     V::template twmul<INV>(
                                             x[p],
                                             mid_tw<V, WIDE>(tw, (R - 1) * ENTRY, p, ii, m, L)));
                    }
                }
                return;
            }
            for (ptrdiff_t ii = i0; ii < L; ii++) {
                const float *src = in + 2 * ii * m;
                float *dst = out + 2 * ii * R * m;
                typename V::Tw w[R];
                for (int p = 1; p < R; p++)
                    w[p] = mid_tw<V, WIDE>(tw, (R - 1) * ENTRY, p, ii, m, L);
                for (ptrdiff_t t = t0; t < t1; t += V::W) {
                    V x[R];
                    for (int q = 0; q < R; q++)
                        x[q] = pin(V::load(src + 2 * (t + q * (ptrdiff_t)stride)));
                    bfly<R, INV>(x);
                    V::store(dst + 2 * t, x[0]);
                    for (int p = 1; p < R; p++)
                        V::store(dst + 2 * (p * (ptrdiff_t)m + t),
                                 V::template twmul<INV>(x[p], w[p]));
                }
            }
        });
    }
};

// The stage run first in self-sorting plans (m = 1): out[j r + p] from
// in[j + q stride]; lanes are butterflies j, j + 1, each with its own twiddle;
// rows of r outputs are transposed on the way out. HBW: the odd inputs are
// negated (forward, centred order).
template <int R, bool INV, bool HBW, class T> struct SsLast {
    static void run(const Fft2Plan *, float *__restrict out, int32_t L, int32_t, int32_t,
                    const float *__restrict tw, const float *__restrict in, int32_t stride)
    {
        static_assert(R % 2 == 0);
        constexpr ptrdiff_t ps = (R - 1) * ENTRY;
        tiers<T>(L, [=](auto tag, ptrdiff_t j0, ptrdiff_t j1) RZV_INLINE {
            using V = decltype(tag);
            for (ptrdiff_t j = j0; j < j1; j += V::W) {
                V x[R];
                for (int q = 0; q < R; q++) {
                    x[q] = V::load(in + 2 * (j + q * (ptrdiff_t)stride));
                    if constexpr (HBW)
                        x[q] = V::neg_odd(x[q], j);
                }
                bfly<R, INV>(x);
                if constexpr (FFT2_QUAD_TWIDDLES && V::W == 4) {
                    // The group's entries, p = 1 .. R - 1, one after another.
                    const float *g = tw + (j >> 2) * 2 * ps;
                    for (int p = 1; p < R; p++, g += 2 * ENTRY)
                        x[p] = V::template twmul<INV>(x[p], V::tw_quad(g));
                } else {
                    for (int p = 1; p < R; p++)
                        x[p] = V::template twmul<INV>(x[p], last_tw<V>(tw, ps, p, j, L));
                }
                if constexpr (V::W == 4 && R == 8) {
                    // (Radix 16 and 4 stored so measured slower: the
                    // sixteen vectors of radix 16 spill, and 256 points,
                    // whose stage run first has radix 4, lost 1-5%.)
                    store_rows8_overlapping(out + 2 * j * R, x);
                } else if constexpr (V::W == 4 && R >= 8) {
                    for (int p = 0; p < R; p += 4)
                        V::store_rows4_halves(out + 2 * (j * R + p), 2 * R, x[p], x[p + 1],
                                              x[p + 2], x[p + 3]);
                } else if constexpr (V::W == 4 && R >= 4) {
                    for (int p = 0; p < R; p += 4)
                        V::store_rows4(out + 2 * (j * R + p), 2 * R, x[p], x[p + 1], x[p + 2],
                                       x[p + 3]);
                } else {
                    for (int p = 0; p < R; p += 2)
                        V::store_rows(out + 2 * (j * R + p), 2 * R, x[p], x[p + 1]);
                }
            }
        });
    }
};

constexpr int
code_of(int r)
{
    for (int c = 1; c < FFT2_NB_CODES; c++)
        if (FFT2_RADIX_OF_CODE[c] == r)
            return c;
    return 0;
}

// A family table; HF / HI select the centred-order member for the forward /
// inverse entries.
template <template <int, bool, bool, class> class F, class T, bool HF, bool HI, int... Rs>
constexpr Fft2CodeletTable
make_table()
{
    Fft2CodeletTable t{};
    ((t[code_of(Rs)] = &F<Rs, false, HF, T>::run, t[code_of(Rs) + 7] = &F<Rs, true, HI, T>::run),
     ...);
    return t;
}

template <class T>
constexpr Fft2CodeletTable
inplace_first_table()
{
    Fft2CodeletTable t = make_table<InplaceFirst, T, false, false, 8, 4, 2>();
    t[code_of(2) + 7] = t[code_of(2)]; // radix 2 is its own inverse
    return t;
}

template <class T>
constexpr std::array<Fft2CodeletTable, FFT2_NB_FAMILIES>
all_tables()
{
    return {
            inplace_first_table<T>(),
            make_table<Dit, T, false, false, 8, 4, 3, 5, 7>(),
            make_table<Dif, T, false, false, 8, 4, 3, 5, 7>(),
            make_table<SsFirst, T, false, false, 16, 8, 4, 3, 5, 7>(),
            make_table<SsFirst, T, false, true, 16, 8, 4, 3, 5, 7>(),
            make_table<SsMiddle, T, false, false, 16, 8, 4, 3, 5, 7>(),
            make_table<SsLast, T, false, false, 16, 8, 4, 2>(),
            make_table<SsLast, T, true, false, 16, 8, 4, 2>(),
    };
}

} // namespace rzv_fft
