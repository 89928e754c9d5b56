// Unrolled resampler kernels: two outputs per group with 4-lane
// single-precision vectors, each complex input sample read as a pair of
// lanes against a coefficient slot that holds the real coefficient twice.
// The same 128-bit code runs in both processor builds, so both give
// identical outputs.
#include "resamp/resampler_int.h"
#include "simd/cf32.h"

#include "libcutils/alloc.h"

#include <array>

namespace
{

constexpr int NB_TAPS = 5;
constexpr int TAP_COUNTS[NB_TAPS] = {8, 10, 16, 24, 32};

struct ResamplerKernelEntry {
    int32_t down; ///< 0: any ratio
    int32_t up;
    int32_t taps[NB_TAPS];
    ResamplerKernelFn *kernels[NB_TAPS];
    ResamplerKernel2Fn *kernels2[NB_TAPS];
};

// Group bookkeeping of one ratio (the same rules as the grouped layout).
template <int M, int L> struct Groups {
    static constexpr int G = (L & 1) ? L : L / 2;
    int d[G] = {};
    int off[G] = {}; // window start of each group from the cycle's start
    int adv = 0;     // cycle advance
    int e = 0;       // window offset of the cycle's last output
    constexpr Groups()
    {
        int F = 0, w = 0;
        for (int g = 0; g < G; g++) {
            int gv = M + F;
            d[g] = gv < L ? 0 : (gv < 2 * L ? 1 : 2);
            off[g] = w;
            w += (M + gv) / L;
            F = (M + gv) % L;
        }
        adv = w;
        e = ((2 * G - 1) * M) / L;
    }
};

// Sum over slot pairs [P0, P1] of x[2p .. 2p+1] * c[2p .. 2p+1] in four
// lanes: (re, im) of even slots and of odd slots.
template <int P0, int P1>
inline __m128
dot_pairs(const float *x, const float *c)
{
    __m128 acc = _mm_setzero_ps();
    for (int p = P0; p <= P1; p++)
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(x + 4 * p), _mm_load_ps(c + 4 * p)));
    return acc;
}

// [y1, y2] from the two four-lane sums.
inline __m128
pack2(__m128 a1, __m128 a2)
{
    __m128 s1 = _mm_add_ps(a1, _mm_movehl_ps(a1, a1));
    __m128 s2 = _mm_add_ps(a2, _mm_movehl_ps(a2, a2));
    return _mm_movelh_ps(s1, s2);
}

// One group, all T + 2 slots of the second window (any d).
template <int T>
inline __m128
group_any(const float *x, const float *cb)
{
    __m128 a1 = dot_pairs<0, T / 2 - 1>(x, cb);
    __m128 a2 = dot_pairs<0, T / 2>(x, cb + 2 * T);
    return pack2(a1, a2);
}

// One group with d known: only the slots that can be non-zero.
template <int T, int D>
inline __m128
group_fixed(const float *x, const float *cb)
{
    __m128 a1 = dot_pairs<0, T / 2 - 1>(x, cb);
    if constexpr ((D & 1) == 0) {
        __m128 a2 = dot_pairs<D / 2, (D + T - 1) / 2>(x, cb + 2 * T);
        return pack2(a1, a2);
    } else {
        // The window ends half-way into its last slot pair: read that pair's
        // one sample alone, never the sample after the window.
        constexpr int last = (D + T - 1) / 2;
        __m128 a2 = dot_pairs<D / 2, last - 1>(x, cb + 2 * T);
        __m128 xl = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(x + 4 * last));
        a2 = _mm_add_ps(a2, _mm_mul_ps(xl, _mm_load_ps(cb + 2 * T + 4 * last)));
        return pack2(a1, a2);
    }
}

constexpr int
slots_floats(int T)
{
    return 4 * T + 4;
}

template <int T>
int
kernel_any(Resampler *r, CFloat **cur, const CFloat *x, int avail, int32_t *phase)
{
    const float *coefs = r->coefs;
    const uint8_t *adv = r->group_adv;
    const int G = r->group_count;
    int w = 0, g = *phase;
    float *out = &(*cur)->re;
    while (avail - w >= T + 2) {
        _mm_storeu_ps(out, group_any<T>(&x[w].re, coefs + (size_t)g * slots_floats(T)));
        out += 4;
        w += adv[g];
        if (++g == G)
            g = 0;
    }
    *cur = reinterpret_cast<CFloat *>(out);
    *phase = g;
    return w;
}

template <int T>
int
kernel2_any(Resampler *r, int *count, CFloat *out0, CFloat *out1, const CFloat *x0,
            const CFloat *x1, int avail, int32_t *phase)
{
    const float *coefs = r->coefs;
    const uint8_t *adv = r->group_adv;
    const int G = r->group_count;
    int w = 0, g = *phase, k = *count;
    while (avail - w >= T + 2) {
        const float *cb = coefs + (size_t)g * slots_floats(T);
        __m128 a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps();
        __m128 b1 = _mm_setzero_ps(), b2 = _mm_setzero_ps();
        const float *p0 = &x0[w].re, *p1 = &x1[w].re;
        for (int p = 0; p <= T / 2; p++) {
            __m128 xa = _mm_loadu_ps(p0 + 4 * p), xb = _mm_loadu_ps(p1 + 4 * p);
            if (p < T / 2) {
                __m128 c = _mm_load_ps(cb + 4 * p);
                a1 = _mm_add_ps(a1, _mm_mul_ps(xa, c));
                b1 = _mm_add_ps(b1, _mm_mul_ps(xb, c));
            }
            __m128 c2 = _mm_load_ps(cb + 2 * T + 4 * p);
            a2 = _mm_add_ps(a2, _mm_mul_ps(xa, c2));
            b2 = _mm_add_ps(b2, _mm_mul_ps(xb, c2));
        }
        _mm_storeu_ps(&out0[k].re, pack2(a1, a2));
        _mm_storeu_ps(&out1[k].re, pack2(b1, b2));
        k += 2;
        w += adv[g];
        if (++g == G)
            g = 0;
    }
    *count = k;
    *phase = g;
    return w;
}

template <int M, int L, int T, int... Gs>
inline void
cycle(const float *x, const float *coefs, float *out, std::integer_sequence<int, Gs...>)
{
    constexpr Groups<M, L> gr;
    ((_mm_storeu_ps(out + 4 * Gs,
                    group_fixed<T, gr.d[Gs]>(x + 2 * gr.off[Gs], coefs + Gs * slots_floats(T)))),
     ...);
}

// Fixed-ratio kernel: whole cycles from group 0. After a skip that stopped
// inside a cycle it first finishes that cycle group by group, so the outputs
// keep following the scalar formula.
template <int M, int L, int T>
int
kernel_fixed(Resampler *r, CFloat **cur, const CFloat *x, int avail, int32_t *phase)
{
    constexpr Groups<M, L> gr;
    constexpr int G = Groups<M, L>::G;
    const float *coefs = r->coefs;
    int w = 0, g = *phase;
    float *out = &(*cur)->re;
    while (g != 0 && avail - w >= T + 2) {
        _mm_storeu_ps(out, group_any<T>(&x[w].re, coefs + (size_t)g * slots_floats(T)));
        out += 4;
        w += r->group_adv[g];
        if (++g == G)
            g = 0;
    }
    if (g == 0) {
        while (avail - w >= T + gr.e) {
            cycle<M, L, T>(&x[w].re, coefs, out, std::make_integer_sequence<int, G>{});
            out += 4 * G;
            w += gr.adv;
        }
    }
    *cur = reinterpret_cast<CFloat *>(out);
    *phase = g;
    return w;
}

template <int M, int L>
constexpr ResamplerKernelEntry
fixed_entry()
{
    return ResamplerKernelEntry{
            M,
            L,
            {8, 10, 16, 24, 32},
            {kernel_fixed<M, L, 8>, kernel_fixed<M, L, 10>, kernel_fixed<M, L, 16>,
             kernel_fixed<M, L, 24>, kernel_fixed<M, L, 32>},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
}

constexpr ResamplerKernelEntry KERNEL_TABLE[10] = {
        fixed_entry<1, 1>(),
        fixed_entry<1, 2>(),
        fixed_entry<1, 4>(),
        fixed_entry<2, 1>(),
        fixed_entry<5, 6>(),
        fixed_entry<3, 2>(),
        fixed_entry<3, 4>(),
        fixed_entry<15, 14>(),
        fixed_entry<7, 6>(),
        ResamplerKernelEntry{
                0,
                0,
                {8, 10, 16, 24, 32},
                {kernel_any<8>, kernel_any<10>, kernel_any<16>, kernel_any<24>, kernel_any<32>},
                {kernel2_any<8>, kernel2_any<10>, kernel2_any<16>, kernel2_any<24>,
                 kernel2_any<32>},
        },
};

const ResamplerKernelEntry *
find_entry(int M, int L)
{
    for (const ResamplerKernelEntry &e : KERNEL_TABLE)
        if (e.down == 0 || (e.down == M && e.up == L))
            return &e;
    return nullptr;
}

int
group_skip(Resampler *r, int n)
{
    int64_t total = (int64_t)r->held + (n > 0 ? n : 0);
    int count = 0, g = r->phase;
    while (total >= r->taps + 2) {
        total -= r->group_adv[g];
        if (++g == r->group_count)
            g = 0;
        count += 2;
    }
    r->phase = g;
    r->held = (int32_t)total;
    for (int c = 0; c < r->channels; c++)
        for (int i = 0; i < r->held; i++)
            r->history[c][i] = CFloat{0.0f, 0.0f};
    return count;
}

} // namespace

int
resampler_kernels_select(Resampler *r, const float *proto)
{
    const int M = r->down, L = r->up, T = r->taps;
    const ResamplerKernelEntry *e = find_entry(M, L);
    int t = 0;
    while (t < NB_TAPS && e->taps[t] != T)
        t++;
    if (t == NB_TAPS)
        return 0;
    const int G = (L & 1) ? L : L / 2;
    r->coefs = tvk_new_array<float>((size_t)G * slots_floats(T));
    r->group_adv = tvk_new_array<uint8_t>((size_t)G);
    if (!r->coefs || !r->group_adv)
        return -1;
    int F = 0;
    for (int g = 0; g < G; g++) {
        float *cb = r->coefs + (size_t)g * slots_floats(T);
        int gv = M + F;
        int d = gv < L ? 0 : (gv < 2 * L ? 1 : 2);
        int p2 = gv - d * L;
        for (int q = 0; q < T; q++) {
            float c1 = proto[(L - 1 - F) + (size_t)q * L];
            float c2 = proto[(L - 1 - p2) + (size_t)q * L];
            cb[2 * q] = cb[2 * q + 1] = c1;
            cb[2 * (T + d + q)] = cb[2 * (T + d + q) + 1] = c2;
        }
        r->group_adv[g] = (uint8_t)((M + gv) / L);
        F = (M + gv) % L;
    }
    r->group_count = G;
    r->kernel = e->kernels[t];
    r->kernel2 = r->channels == 2 ? e->kernels2[t] : nullptr;
    r->skip = group_skip;
    r->phase = 0;
    return 1;
}

int
resampler_group_requirement(const Resampler *r)
{
    if (!r->group_adv)
        return 0;
    const int M = r->down, L = r->up, G = r->group_count;
    int req = r->taps + 2;
    const ResamplerKernelEntry *e = find_entry(M, L);
    if (e->down != 0) {
        int cyc = r->taps + ((2 * G - 1) * M) / L;
        req = cyc > req ? cyc : req;
    }
    return req;
}
