// Signal helpers: frequency shifter, sums and power statistics in four
// single-precision lanes, integer and bit-string services.
#include "razovi/sigutil.h"

#include "sig/phasor.h"
#include "simd/cf32.h"

#include <string.h>

namespace
{

using namespace simd::cf;

// The four rotator phasors of a group as vectors of this build.
struct Ph4 {
    CWide v[4 / CWide::W];
};

inline Ph4
ph4_load(const float *ph)
{
    Ph4 p;
    for (int k = 0; k < 4 / CWide::W; k++)
        p.v[k] = CWide::load(ph + 2 * CWide::W * k);
    return p;
}

// Shifts vectors [0, nv) of one block, sharing the phasor updates.
inline void
shift_block(CFloat *const dst[], const CFloat *const src[], int nv, int32_t n,
            const rzv_sig::Phasors &st)
{
    Ph4 ph = ph4_load(st.ph);
    CWide adv = CWide::splat(st.adv_c, st.adv_s);
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        for (int v = 0; v < nv; v++) {
            const float *s = &src[v][k].re;
            float *d = &dst[v][k].re;
            for (int j = 0; j < 4 / CWide::W; j++)
                CWide::store(d + 2 * CWide::W * j,
                             CWide::cmul(CWide::load(s + 2 * CWide::W * j), ph.v[j]));
        }
        for (int j = 0; j < 4 / CWide::W; j++)
            ph.v[j] = CWide::cmul(ph.v[j], adv);
    }
    if (k < n) {
        float cur[8];
        for (int j = 0; j < 4 / CWide::W; j++)
            CWide::store(cur + 2 * CWide::W * j, ph.v[j]);
        for (int v = 0; v < nv; v++)
            for (int32_t t = k; t < n; t++)
                C1::store(&dst[v][t].re,
                          C1::cmul(C1::load(&src[v][t].re), C1::load(cur + 2 * (t - k))));
    }
}

inline float
lanes_sum(__m128 v)
{
    float l[4];
    _mm_storeu_ps(l, v);
    return (l[0] + l[2]) + (l[1] + l[3]);
}

// Up to four samples, zero-padded: real parts and imaginary parts in lanes.
inline void
load4_split(const CFloat *x, int32_t cnt, __m128 &re, __m128 &im)
{
    __m128 a, b;
    if (cnt == 4) {
        a = _mm_loadu_ps(&x->re);
        b = _mm_loadu_ps(&x[2].re);
    } else {
        float t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(t, x, (size_t)cnt * sizeof(CFloat));
        a = _mm_loadu_ps(t);
        b = _mm_loadu_ps(t + 4);
    }
    re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

} // namespace

void
freq_shift_multi(CFloat *const dst[], const CFloat *const src[], int32_t n, int32_t n_vectors,
                 float phase_step, float phase0)
{
    if (n <= 0 || n_vectors <= 0)
        return;
    rzv_sig::Phasors st = rzv_sig::phasors_start(phase_step, phase0);
    int32_t v = 0;
    for (; v + 4 <= n_vectors; v += 4)
        shift_block(dst + v, src + v, 4, n, st);
    if (v + 2 <= n_vectors) {
        shift_block(dst + v, src + v, 2, n, st);
        v += 2;
    }
    if (v < n_vectors)
        shift_block(dst + v, src + v, 1, n, st);
}

void
freq_shift(CFloat *dst, const CFloat *src, int32_t n, float phase_step, float phase0)
{
    freq_shift_multi(&dst, &src, n, 1, phase_step, phase0);
}

float
vec_energy(const CFloat *x, int32_t n)
{
    __m128 acc = _mm_setzero_ps();
    int32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        __m128 v = _mm_loadu_ps(&x[i].re);
        acc = _mm_add_ps(acc, _mm_mul_ps(v, v));
    }
    if (i < n) {
        __m128 v = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(&x[i].re));
        acc = _mm_add_ps(acc, _mm_mul_ps(v, v));
    }
    return lanes_sum(acc);
}

CFloat
vec_cdot(const CFloat *a, const CFloat *b, int32_t n)
{
    __m128 sr = _mm_setzero_ps(), si = _mm_setzero_ps();
    for (int32_t i = 0; i < n; i += 4) {
        int32_t cnt = n - i < 4 ? n - i : 4;
        __m128 ar, ai, br, bi;
        load4_split(a + i, cnt, ar, ai);
        load4_split(b + i, cnt, br, bi);
        sr = _mm_add_ps(sr, _mm_add_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi)));
        si = _mm_add_ps(si, _mm_sub_ps(_mm_mul_ps(ai, br), _mm_mul_ps(ar, bi)));
    }
    return CFloat{lanes_sum(sr), lanes_sum(si)};
}

void
vec_acc_power(float *acc, const CFloat *x, int32_t n)
{
    int32_t i = 0;
#ifdef __AVX2__
    for (; i + 8 <= n; i += 8) {
        __m256 a = _mm256_loadu_ps(&x[i].re), b = _mm256_loadu_ps(&x[i + 4].re);
        __m256 re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        __m256 im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        __m256 p = _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im));
        // Lanes hold samples 0 1 4 5 | 2 3 6 7: back to natural order.
        p = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(p), _MM_SHUFFLE(3, 1, 2, 0)));
        _mm256_storeu_ps(acc + i, _mm256_add_ps(p, _mm256_loadu_ps(acc + i)));
    }
#endif
    for (; i + 4 <= n; i += 4) {
        __m128 re, im;
        load4_split(x + i, 4, re, im);
        __m128 p = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
        _mm_storeu_ps(acc + i, _mm_add_ps(p, _mm_loadu_ps(acc + i)));
    }
    for (; i < n; i++)
        acc[i] = (x[i].re * x[i].re + x[i].im * x[i].im) + acc[i];
}

void
vec_power_stats(PowerStats *stats, const CFloat *x, int32_t n)
{
    __m128 sum = _mm_setzero_ps(), mx = _mm_setzero_ps(), amp = _mm_setzero_ps();
    __m128i cnt = _mm_setzero_si128();
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 one = _mm_set1_ps(1.0f);
    for (int32_t i = 0; i < n; i += 4) {
        int32_t c = n - i < 4 ? n - i : 4;
        __m128 re, im;
        load4_split(x + i, c, re, im);
        __m128 p = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
        sum = _mm_add_ps(sum, p);
        mx = _mm_max_ps(p, mx);
        __m128 ar = _mm_and_ps(re, abs_mask), ai = _mm_and_ps(im, abs_mask);
        amp = _mm_max_ps(ar, amp);
        amp = _mm_max_ps(ai, amp);
        cnt = _mm_sub_epi32(cnt, _mm_castps_si128(_mm_cmpgt_ps(ar, one)));
        cnt = _mm_sub_epi32(cnt, _mm_castps_si128(_mm_cmpgt_ps(ai, one)));
    }
    float m[4], a[4];
    int32_t c[4];
    _mm_storeu_ps(m, mx);
    _mm_storeu_ps(a, amp);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(c), cnt);
    float bm = m[0], ba = a[0];
    for (int l = 1; l < 4; l++) {
        bm = m[l] > bm ? m[l] : bm;
        ba = a[l] > ba ? a[l] : ba;
    }
    stats->power_sum += (double)lanes_sum(sum);
    stats->max_power = bm > stats->max_power ? bm : stats->max_power;
    stats->max_amplitude = ba > stats->max_amplitude ? ba : stats->max_amplitude;
    stats->sat_count += (int64_t)c[0] + c[1] + c[2] + c[3];
    stats->n_samples += n;
}

int32_t
gcd(int32_t a, int32_t b)
{
    while (b != 0) {
        // x % -1 is 0, and INT32_MIN % -1 would trap.
        int32_t r = b == -1 ? 0 : a % b;
        a = b;
        b = r;
    }
    return a;
}

int32_t
lcm(int32_t a, int32_t b)
{
    if (a == 0 || b == 0)
        return 0;
    return (int32_t)((int64_t)a * b / gcd(a, b));
}

namespace
{

// Up to 57 bits at bit offset pos, right-aligned; reads only the bytes that
// hold them.
inline uint64_t
get_bits(const uint8_t *p, uint64_t pos, unsigned k)
{
    const uint8_t *b = p + (pos >> 3);
    unsigned sh = (unsigned)(pos & 7);
    unsigned nbytes = (sh + k + 7) / 8;
    uint64_t w = 0;
    for (unsigned i = 0; i < nbytes; i++)
        w |= (uint64_t)b[i] << (56 - 8 * i);
    return (w << sh) >> (64 - k);
}

// Writes the k low bits of v at bit offset pos, keeping the other bits.
inline void
put_bits(uint8_t *p, uint64_t pos, unsigned k, uint64_t v)
{
    uint8_t *b = p + (pos >> 3);
    unsigned sh = (unsigned)(pos & 7);
    unsigned nbytes = (sh + k + 7) / 8;
    uint64_t mask = (~0ULL >> (64 - k)) << (64 - sh - k);
    uint64_t val = (v << (64 - sh - k)) & mask;
    for (unsigned i = 0; i < nbytes; i++) {
        uint8_t m = (uint8_t)(mask >> (56 - 8 * i));
        b[i] = (uint8_t)((b[i] & ~m) | (uint8_t)(val >> (56 - 8 * i)));
    }
}

} // namespace

void
bit_copy(uint8_t *dst, const uint8_t *src, uint64_t dst_bit, uint64_t src_bit, uint64_t n_bits)
{
    if (n_bits == 0)
        return;
    if ((dst_bit & 7) == (src_bit & 7)) {
        unsigned pos = (unsigned)(dst_bit & 7);
        uint8_t *d = dst + (dst_bit >> 3);
        const uint8_t *s = src + (src_bit >> 3);
        if (pos != 0) {
            unsigned k = 8 - pos;
            uint8_t m = (uint8_t)(0xFFu >> pos);
            if (n_bits < k)
                m = (uint8_t)(m & (0xFFu << (k - n_bits)));
            *d = (uint8_t)((*d & ~m) | (*s & m));
            if (n_bits <= k)
                return;
            n_bits -= k;
            d++;
            s++;
        }
        memcpy(d, s, n_bits >> 3);
        unsigned tail = (unsigned)(n_bits & 7);
        if (tail) {
            uint8_t m = (uint8_t)(0xFFu << (8 - tail));
            d[n_bits >> 3] = (uint8_t)((d[n_bits >> 3] & ~m) | (s[n_bits >> 3] & m));
        }
        return;
    }
    // Different bit phases: through big-endian words of up to 56 bits.
    uint64_t done = 0;
    while (done < n_bits) {
        unsigned k = n_bits - done < 56 ? (unsigned)(n_bits - done) : 56;
        put_bits(dst, dst_bit + done, k, get_bits(src, src_bit + done, k));
        done += k;
    }
}

void
bit_set_ones(uint8_t *buf, uint64_t n_bits)
{
    memset(buf, 0xFF, n_bits >> 3);
    unsigned tail = (unsigned)(n_bits & 7);
    if (tail)
        buf[n_bits >> 3] |= (uint8_t)(0xFFu << (8 - tail));
}

void
xor_bytes(uint8_t *dst, const uint8_t *a, const uint8_t *b, uint32_t len)
{
    uint32_t i = 0;
    for (; i + 32 <= len; i += 32) {
        uint64_t x[4], y[4];
        memcpy(x, a + i, 32);
        memcpy(y, b + i, 32);
        for (int k = 0; k < 4; k++)
            x[k] ^= y[k];
        memcpy(dst + i, x, 32);
    }
    for (; i < len; i++)
        dst[i] = a[i] ^ b[i];
}

int
sample_format_bits(int format)
{
    switch (format) {
    case SAMPLE_FORMAT_32:
        return 32;
    case SAMPLE_FORMAT_CF32:
        return 64;
    default:
        return 0;
    }
}
