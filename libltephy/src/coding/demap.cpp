// Max-log soft demappers and the QAM error measure.
//
// Each family member computes its LLRs as floats, a block of symbols at a
// time, and one vector routine rounds and saturates them to 8 bits. The float
// arithmetic is the same for every symbol whatever n, so results never depend
// on where a block ends.
#include "libltephy/demap.h"

#include "libcutils/assert.h"

#include <immintrin.h>
#include <math.h>

const uint8_t soft_demap_bits_per_symbol[6] = {1, 2, 4, 6, 8, 10};

namespace
{

constexpr int BLOCK = 64; // symbols per float block

// Rounds to nearest (ties to even, MXCSR) and saturates to -128..127. The
// value is first saturated in float, so that huge or infinite inputs keep
// their sign; NaN gives 0.
void
float_to_llr(int8_t *out, const float *v, int n)
{
    const __m128 lo = _mm_set1_ps(-128.0f), hi = _mm_set1_ps(127.0f);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i q[4];
        for (int j = 0; j < 4; j++) {
            __m128 x = _mm_loadu_ps(v + i + 4 * j);
            const __m128 ok = _mm_cmpord_ps(x, x);
            x = _mm_and_ps(_mm_min_ps(_mm_max_ps(x, lo), hi), ok);
            q[j] = _mm_cvtps_epi32(x);
        }
        const __m128i a = _mm_packs_epi32(q[0], q[1]), b = _mm_packs_epi32(q[2], q[3]);
        _mm_storeu_si128((__m128i *)(out + i), _mm_packs_epi16(a, b));
    }
    for (; i < n; i++) {
        float x = v[i];
        if (x != x)
            x = 0.0f;
        x = x < -128.0f ? -128.0f : x > 127.0f ? 127.0f : x;
        out[i] = (int8_t)_mm_cvtss_si32(_mm_set_ss(x));
    }
}

// The fold thresholds of each square QAM: 2^j / sqrt(N).
struct QamConst {
    float slope;
    int levels;
    float t[4];
};

constexpr QamConst QAM16 = {1.264911f, 1, {0.6324555f}};
constexpr QamConst QAM64 = {0.6172134f, 2, {0.6172134f, 0.3086067f}};
constexpr QamConst QAM256 = {0.306786f, 3, {0.613572f, 0.306786f, 0.153393f}};
constexpr QamConst QAM1024 = {
        0.1531679162f, 4, {0.6126717f, 0.30633584f, 0.15316792f, 0.07658396f}};

// Square QAM: -c re, -c im, then per fold level the real then the imaginary
// value. c is the per-symbol factor (weight or scale times the slope).
template <typename CFn>
void
demap_qam(int8_t *out, const CFloat *sym, int n, const QamConst &q, CFn c_of)
{
    const int qm = 2 + 2 * q.levels;
    float buf[BLOCK * 10];
    for (int k0 = 0; k0 < n; k0 += BLOCK) {
        const int nb = n - k0 < BLOCK ? n - k0 : BLOCK;
        for (int k = 0; k < nb; k++) {
            const float c = c_of(k0 + k);
            float re = sym[k0 + k].re, im = sym[k0 + k].im;
            float *o = buf + qm * k;
            o[0] = -c * re;
            o[1] = -c * im;
            for (int l = 0; l < q.levels; l++) {
                re = fabsf(re) - q.t[l];
                im = fabsf(im) - q.t[l];
                o[2 + 2 * l] = c * re;
                o[3 + 2 * l] = c * im;
            }
        }
        float_to_llr(out + qm * k0, buf, qm * nb);
    }
}

template <typename CFn>
void
demap_pi2bpsk(int8_t *out, const CFloat *sym, int n, int parity, CFn c_of)
{
    float buf[BLOCK];
    for (int k0 = 0; k0 < n; k0 += BLOCK) {
        const int nb = n - k0 < BLOCK ? n - k0 : BLOCK;
        for (int k = 0; k < nb; k++) {
            const CFloat s = sym[k0 + k];
            const float c = c_of(k0 + k);
            buf[k] = ((k0 + k + parity) & 1) ? c * (s.im - s.re) : c * (s.re + s.im);
        }
        float_to_llr(out + k0, buf, nb);
    }
}

template <typename CFn>
void
demap_qpsk(int8_t *out, const CFloat *sym, int n, CFn c_of)
{
    float buf[2 * BLOCK];
    for (int k0 = 0; k0 < n; k0 += BLOCK) {
        const int nb = n - k0 < BLOCK ? n - k0 : BLOCK;
        for (int k = 0; k < nb; k++) {
            const float c = c_of(k0 + k);
            buf[2 * k] = c * sym[k0 + k].re;
            buf[2 * k + 1] = c * sym[k0 + k].im;
        }
        float_to_llr(out + 2 * k0, buf, 2 * nb);
    }
}

} // namespace

void
soft_demap_pi2bpsk(int8_t *out, const CFloat *sym, const float *w, int n, int parity, float scale)
{
    demap_pi2bpsk(out, sym, n, parity, [&](int k) { return scale * w[k]; });
}

void
soft_demap_qpsk(int8_t *out, const CFloat *sym, const float *w, int n, float scale)
{
    demap_qpsk(out, sym, n, [&](int k) { return scale * w[k]; });
}

void
soft_demap_16qam(int8_t *out, const CFloat *sym, const float *w, int n)
{
    demap_qam(out, sym, n, QAM16, [&](int k) { return QAM16.slope * w[k]; });
}

void
soft_demap_64qam(int8_t *out, const CFloat *sym, const float *w, int n)
{
    demap_qam(out, sym, n, QAM64, [&](int k) { return QAM64.slope * w[k]; });
}

void
soft_demap_256qam(int8_t *out, const CFloat *sym, const float *w, int n)
{
    demap_qam(out, sym, n, QAM256, [&](int k) { return QAM256.slope * w[k]; });
}

void
soft_demap_1024qam(int8_t *out, const CFloat *sym, const float *w, int n)
{
    demap_qam(out, sym, n, QAM1024, [&](int k) { return QAM1024.slope * w[k]; });
}

void
soft_demap_1024qam_axis(int8_t *out, float x, float c)
{
    float v[5];
    v[0] = -c * x;
    for (int l = 0; l < 4; l++) {
        x = fabsf(x) - QAM1024.t[l];
        v[l + 1] = c * x;
    }
    int8_t r[5];
    float_to_llr(r, v, 5);
    for (int l = 0; l < 5; l++)
        out[2 * l] = r[l];
}

void
soft_demap_pi2bpsk_scale(int8_t *out, const CFloat *sym, int n, int parity, float scale)
{
    const float c = (float)(2.82842712474619 * (double)scale);
    demap_pi2bpsk(out, sym, n, parity, [c](int) { return c; });
}

void
soft_demap_qpsk_scale(int8_t *out, const CFloat *sym, int n, float scale)
{
    const float c = 2.828427f * scale;
    demap_qpsk(out, sym, n, [c](int) { return c; });
}

void
soft_demap_16qam_scale(int8_t *out, const CFloat *sym, int n, float s)
{
    const float c = QAM16.slope * s;
    demap_qam(out, sym, n, QAM16, [c](int) { return c; });
}

void
soft_demap_64qam_scale(int8_t *out, const CFloat *sym, int n, float s)
{
    const float c = QAM64.slope * s;
    demap_qam(out, sym, n, QAM64, [c](int) { return c; });
}

void
soft_demap_256qam_scale(int8_t *out, const CFloat *sym, int n, float s)
{
    const float c = QAM256.slope * s;
    demap_qam(out, sym, n, QAM256, [c](int) { return c; });
}

namespace
{

// sqrt(N) of QPSK .. 1024QAM.
constexpr float QAM_SQRT_N[6] = {0.0f, 1.4142135f, 3.1622777f, 6.4807405f, 13.038404f, 26.115129f};

inline float
axis_error(float v, float e, float lo, float hi)
{
    const float u = v * e + 0.5f;
    float m = (float)_mm_cvtss_si32(_mm_set_ss(u > hi ? hi : u < lo ? lo : u));
    m = m < lo ? lo : m > hi ? hi : m;
    return u - m;
}

} // namespace

float
qam_evm(const CFloat *sym, int n, int order)
{
    TVK_ASSERT(order >= 1 && order <= 5);
    if (n <= 0)
        return 0.0f;
    const float e = 0.5f * QAM_SQRT_N[order];
    const float hi = (float)(1 << (order - 1)), lo = 1.0f - hi;
    float sum = 0.0f;
    for (int k = 0; k < n; k++) {
        const float er = axis_error(sym[k].re, e, lo, hi), ei = axis_error(sym[k].im, e, lo, hi);
        sum += er * er + ei * ei;
    }
    return sum / (e * e);
}

void
qam_evm_values(float *out, const CFloat *sym, int n, int order)
{
    TVK_ASSERT(order >= 1 && order <= 5);
    const float e = 0.5f * QAM_SQRT_N[order];
    const float hi = (float)(1 << (order - 1)), lo = 1.0f - hi;
    const float inv = 1.0f / (e * e);
    for (int k = 0; k < n; k++) {
        const float er = axis_error(sym[k].re, e, lo, hi), ei = axis_error(sym[k].im, e, lo, hi);
        out[k] = (er * er + ei * ei) * inv;
    }
}
