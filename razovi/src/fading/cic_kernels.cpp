// CIC interpolator stage on the 64-bit integer vectors of this build: the
// (re, im) parts of one channel (SSE4.1) or two (AVX2) per vector. Between
// two input samples the integrators of order 4 stay in registers for the
// whole run of outputs; inputs (one in R outputs) go part by part.
#include "fading_int.h"
#include "simd/cf32.h"

namespace
{

using namespace simd::cf;

// The shift limit l = round((N - 1) log2 R) <= 32 with R >= 2 bounds N.
constexpr int CIC_MAX_ORDER = 34;

// One input sample: comb sections, then integrator 0, of every part. The
// rounding is the processor's conversion under the default rounding mode,
// which is what llrintf() does on x86-64 (out-of-range values included),
// without the library call.
void
take_input(CicInterp *c, const CFloat *const in[], int idx)
{
    const int N = c->order, P = c->parts;
    for (int p = 0; p < P; p++) {
        const CFloat &v = in[p >> 1][idx];
        int64_t x = _mm_cvtss_si64(_mm_set_ss((p & 1) ? v.im : v.re));
        int64_t *z = c->comb + p;
        if (N == 4) {
            int64_t y0 = x - z[0], y1 = y0 - z[P], y2 = y1 - z[2 * P], y3 = y2 - z[3 * P];
            z[0] = x;
            z[P] = y0;
            z[2 * (size_t)P] = y1;
            z[3 * (size_t)P] = y2;
            x = y3;
        } else {
            for (int j = 0; j < N; j++) {
                int64_t y = x - z[(size_t)j * P];
                z[(size_t)j * P] = x;
                x = y;
            }
        }
        c->integ[p] += x;
    }
}

// k outputs of the channels whose parts start at p, order 4.
template <class Q>
void
run_order4(CicInterp *c, int p, float *const rows[], int k)
{
    const size_t P = (size_t)c->parts;
    int64_t *s = c->integ + p;
    const Q s0 = Q::load(s);
    Q s1 = Q::load(s + P), s2 = Q::load(s + 2 * P), s3 = Q::load(s + 3 * P);
    const __m128i l = _mm_cvtsi32_si128(c->shift);
    const __m128 scale = _mm_set1_ps(c->scale);
    const auto scale2 = Q::splat2(c->scale);
    int i = 0;
    // Two outputs at a time: one conversion and whole-vector stores.
    for (; i + 2 <= k; i += 2) {
        s1 = Q::add(s1, s0);
        s2 = Q::add(s2, s1);
        const Q a = Q::add(s3, s2);
        s1 = Q::add(s1, s0);
        s2 = Q::add(s2, s1);
        s3 = Q::add(a, s2);
        Q::store_pair(rows, i, Q::to_float2(a, s3, l, scale2));
    }
    if (i < k) {
        s1 = Q::add(s1, s0);
        s2 = Q::add(s2, s1);
        s3 = Q::add(s3, s2);
        Q::store_sample(rows, i, Q::to_float(s3, l, scale));
    }
    Q::store(s + P, s1);
    Q::store(s + 2 * P, s2);
    Q::store(s + 3 * P, s3);
}

// The same for any order, the integrators in memory.
template <class Q>
void
run_order_n(CicInterp *c, int p, float *const rows[], int k)
{
    const size_t P = (size_t)c->parts;
    const int N = c->order;
    int64_t *s = c->integ + p;
    const __m128i l = _mm_cvtsi32_si128(c->shift);
    const __m128 scale = _mm_set1_ps(c->scale);
    for (int i = 0; i < k; i++) {
        Q prev = Q::load(s);
        for (int j = 1; j < N; j++) {
            prev = Q::add(Q::load(s + j * P), prev);
            Q::store(s + j * P, prev);
        }
        Q::store_sample(rows, i, Q::to_float(prev, l, scale));
    }
}

template <class Q>
inline void
run_group(CicInterp *c, CFloat *const out[], int ch, int off, int k)
{
    float *rows[Q::CHANNELS];
    for (int j = 0; j < Q::CHANNELS; j++)
        rows[j] = &out[ch + j][off].re;
    if (c->order == 4)
        run_order4<Q>(c, 2 * ch, rows, k);
    else
        run_order_n<Q>(c, 2 * ch, rows, k);
}

} // namespace

int
cic_interp_run(CicInterp *c, CFloat *const out[], int n_out, const CFloat *const in[], int n_in,
               int *in_used)
{
    const int C = c->channels;
    int produced = 0, used = 0;
    while (produced < n_out) {
        if (c->countdown == 0) {
            if (used == n_in)
                break;
            take_input(c, in, used++);
            c->countdown = c->factor;
        }
        const int k = c->countdown < n_out - produced ? c->countdown : n_out - produced;
        int ch = 0;
        for (; ch + QWide::CHANNELS <= C; ch += QWide::CHANNELS)
            run_group<QWide>(c, out, ch, produced, k);
        for (; ch < C; ch++)
            run_group<Q2>(c, out, ch, produced, k);
        c->countdown -= k;
        produced += k;
    }
    *in_used = used;
    return produced;
}

int
cic_interp_skip(CicInterp *c, int n_out, const CFloat *const in[], int n_in, int *in_used)
{
    const int N = c->order, P = c->parts;
    int produced = 0, used = 0;
    while (produced < n_out) {
        if (c->countdown == 0) {
            if (used == n_in)
                break;
            take_input(c, in, used++);
            c->countdown = c->factor;
        }
        const int k = c->countdown < n_out - produced ? c->countdown : n_out - produced;
        // After k steps s_j = sum over m <= j of C(k - 1 + j - m, j - m) s_m.
        // C(k - 1 + m, m) <= R^m stays below 2^33 (the shift limit bounds
        // R^(N-1)); the sums wrap modulo 2^64 like k single additions.
        uint64_t binom[CIC_MAX_ORDER];
        binom[0] = 1;
        for (int m = 1; m < N; m++)
            binom[m] = (uint64_t)((unsigned __int128)binom[m - 1] * (uint64_t)(k - 1 + m) /
                                  (unsigned)m);
        for (int p = 0; p < P; p++) {
            int64_t *s = c->integ + p;
            for (int j = N - 1; j >= 1; j--) {
                uint64_t acc = 0;
                for (int m = 0; m <= j; m++)
                    acc += binom[j - m] * (uint64_t)s[(size_t)m * P];
                s[(size_t)j * P] = (int64_t)acc;
            }
        }
        c->countdown -= k;
        produced += k;
    }
    *in_used = used;
    return produced;
}
