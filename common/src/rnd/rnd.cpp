// SFMT-19937 generator and ziggurat normal samples.
//
// The state is 156 blocks of 128 bits, block i made of words 4i (least
// significant) to 4i + 3. Each regeneration replaces block i by
//   A(w[i]) ^ B(w[i + 122]) ^ C(w[i - 2]) ^ D(w[i - 1])
// (indices of later blocks wrapping to the new values), with
//   A(w) = w ^ (w << 8)            whole 128-bit shift by one byte,
//   B(w) = (w >> 11 per 32-bit lane) & mask,
//   C(w) = w >> 8                   whole 128-bit shift by one byte,
//   D(w) = w << 18 per 32-bit lane.
#include "common/rnd.h"

#include "libcutils/alloc.h"

#include <bit>
#include <emmintrin.h>
#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <type_traits>
#include <unistd.h>

namespace
{

constexpr int kBlocks = RND_STATE_WORDS / 4;
constexpr int kPos1 = 122;
constexpr int kSl1 = 18;
constexpr int kSr1 = 11;
constexpr uint32_t kMask[4] = {0xdfffffefu, 0xddfecb7fu, 0xbffaffffu, 0xbffffff6u};
constexpr uint32_t kParity[4] = {0x00000001u, 0, 0, 0x13c9e684u};

static_assert(offsetof(RndState, state) % 16 == 0);

void
period_certification(uint32_t *s)
{
    uint32_t inner = 0;
    for (int i = 0; i < 4; i++)
        inner ^= s[i] & kParity[i];
    for (int sh = 16; sh > 0; sh >>= 1)
        inner ^= inner >> sh;
    if (inner & 1)
        return;
    // Flip the lowest parity bit: bit 0 of word 0 with these parameters.
    for (int i = 0; i < 4; i++) {
        for (uint32_t bit = 1; bit; bit <<= 1) {
            if (kParity[i] & bit) {
                s[i] ^= bit;
                return;
            }
        }
    }
}

void
seed_recurrence(uint32_t *s, int from)
{
    for (int i = from; i < RND_STATE_WORDS; i++)
        s[i] = 1812433253u * (s[i - 1] ^ (s[i - 1] >> 30)) + (uint32_t)i;
}

RndState *
rnd_alloc()
{
    auto *r = static_cast<RndState *>(tvk_malloc(sizeof(RndState)));
    return r;
}

// One block of the recursion, scalar: 128-bit values as four words.
struct W128 {
    uint32_t u[4];
};

inline W128
load(const uint32_t *s, int block)
{
    W128 w;
    memcpy(w.u, s + 4 * block, 16);
    return w;
}

inline void
shift128(const W128 &in, W128 &left, W128 &right)
{
    uint64_t hi = ((uint64_t)in.u[3] << 32) | in.u[2];
    uint64_t lo = ((uint64_t)in.u[1] << 32) | in.u[0];
    uint64_t lhi = (hi << 8) | (lo >> 56), llo = lo << 8;
    uint64_t rhi = hi >> 8, rlo = (lo >> 8) | (hi << 56);
    left.u[0] = (uint32_t)llo;
    left.u[1] = (uint32_t)(llo >> 32);
    left.u[2] = (uint32_t)lhi;
    left.u[3] = (uint32_t)(lhi >> 32);
    right.u[0] = (uint32_t)rlo;
    right.u[1] = (uint32_t)(rlo >> 32);
    right.u[2] = (uint32_t)rhi;
    right.u[3] = (uint32_t)(rhi >> 32);
}

inline void
recursion_ref(uint32_t *s, int i, int j, int c, int d)
{
    W128 a = load(s, i), b = load(s, j), wc = load(s, c), wd = load(s, d);
    W128 al, ar, cl, cr;
    shift128(a, al, ar);
    shift128(wc, cl, cr);
    for (int k = 0; k < 4; k++)
        s[4 * i + k] =
                a.u[k] ^ al.u[k] ^ ((b.u[k] >> kSr1) & kMask[k]) ^ cr.u[k] ^ (wd.u[k] << kSl1);
}

inline __m128i
recursion(__m128i a, __m128i b, __m128i c, __m128i d, __m128i mask)
{
    __m128i x = _mm_xor_si128(a, _mm_slli_si128(a, 1));
    __m128i y = _mm_and_si128(_mm_srli_epi32(b, kSr1), mask);
    __m128i z = _mm_xor_si128(_mm_srli_si128(c, 1), _mm_slli_epi32(d, kSl1));
    return _mm_xor_si128(_mm_xor_si128(x, y), z);
}

// Ziggurat of 512 boxes for the standard normal density.
constexpr double kR = 3.85303800732; // start of the tail
constexpr double kV = 0.00245678443; // area of each box
constexpr float kRf = (float)kR;

struct Ziggurat {
    float w[512];   // x_i / 2^22
    int32_t k[512]; // floor(2^22 x_(i-1) / x_i), x_(-1) = 0
    float f[512];   // e^(-x_(i-1)^2 / 2)
};

Ziggurat
ziggurat_build()
{
    double x[512];
    x[510] = kR;
    x[511] = kV / exp(-kR * kR / 2);
    for (int i = 510; i >= 1; i--)
        x[i - 1] = sqrt(-2 * log(kV / x[i] + exp(-x[i] * x[i] / 2)));
    Ziggurat z;
    const double scale = 4194304.0; // 2^22
    for (int i = 0; i < 512; i++) {
        double prev = i ? x[i - 1] : 0.0;
        z.w[i] = (float)(x[i] / scale);
        z.k[i] = (int32_t)floor(scale * prev / x[i]);
        z.f[i] = (float)exp(-prev * prev / 2);
    }
    return z;
}

const Ziggurat &
ziggurat()
{
    static const Ziggurat z = ziggurat_build();
    return z;
}

// 24 bits of a word as a uniform value in [0, 1).
inline float
uniform24(uint32_t u)
{
    return (float)((u >> 8) ^ 0x800000u) * (1.0f / 16777216.0f);
}

} // namespace

RndState *
rnd_init(uint32_t seed)
{
    if (seed == 0) {
        uint8_t bytes[256];
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        ssize_t n = read(fd, bytes, sizeof(bytes));
        close(fd);
        if (n != (ssize_t)sizeof(bytes))
            return nullptr;
        return rnd_init_bytes(bytes, sizeof(bytes));
    }
    RndState *r = rnd_alloc();
    if (!r)
        return nullptr;
    r->state[0] = seed;
    seed_recurrence(r->state, 1);
    r->index = RND_STATE_WORDS;
    period_certification(r->state);
    return r;
}

RndState *
rnd_init_bytes(const uint8_t *bytes, size_t len)
{
    RndState *r = rnd_alloc();
    if (!r)
        return nullptr;
    if (len > 4 * RND_STATE_WORDS)
        len = 4 * RND_STATE_WORDS;
    int n = 0;
    for (size_t i = 0; i + 4 <= len; i += 4)
        r->state[n++] = (uint32_t)bytes[i] << 24 | (uint32_t)bytes[i + 1] << 16 |
                        (uint32_t)bytes[i + 2] << 8 | bytes[i + 3];
    if (len % 4) {
        uint32_t w = 0;
        for (size_t j = 0; j < len % 4; j++)
            w |= (uint32_t)bytes[len - len % 4 + j] << (24 - 8 * j);
        r->state[n++] = w;
    }
    if (n == 0)
        r->state[n++] = 0;
    seed_recurrence(r->state, n);
    r->index = RND_STATE_WORDS;
    period_certification(r->state);
    return r;
}

void
rnd_end(RndState *rnd)
{
    tvk_free(rnd);
}

void
rnd_regenerate(RndState *rnd)
{
    __m128i *s = reinterpret_cast<__m128i *>(rnd->state);
    const __m128i mask = _mm_set_epi32((int)kMask[3], (int)kMask[2], (int)kMask[1], (int)kMask[0]);
    __m128i r1 = _mm_load_si128(&s[kBlocks - 2]);
    __m128i r2 = _mm_load_si128(&s[kBlocks - 1]);
    int i = 0;
    for (; i < kBlocks - kPos1; i++) {
        __m128i r = recursion(_mm_load_si128(&s[i]), _mm_load_si128(&s[i + kPos1]), r1, r2, mask);
        _mm_store_si128(&s[i], r);
        r1 = r2;
        r2 = r;
    }
    for (; i < kBlocks; i++) {
        __m128i r = recursion(_mm_load_si128(&s[i]), _mm_load_si128(&s[i + kPos1 - kBlocks]), r1,
                              r2, mask);
        _mm_store_si128(&s[i], r);
        r1 = r2;
        r2 = r;
    }
}

void
rnd_regenerate_ref(RndState *rnd)
{
    uint32_t *s = rnd->state;
    for (int i = 0; i < kBlocks; i++) {
        int j = (i + kPos1) % kBlocks;
        int c = (i + kBlocks - 2) % kBlocks;
        int d = (i + kBlocks - 1) % kBlocks;
        recursion_ref(s, i, j, c, d);
    }
}

void
rnd_fill_u32(RndState *rnd, void *buffer, size_t byte_count)
{
    uint8_t *p = static_cast<uint8_t *>(buffer);
    size_t i = 0;
    for (; i + 4 <= byte_count; i += 4) {
        uint32_t v = rnd_next_u32(rnd);
        p[i] = (uint8_t)(v >> 24);
        p[i + 1] = (uint8_t)(v >> 16);
        p[i + 2] = (uint8_t)(v >> 8);
        p[i + 3] = (uint8_t)v;
    }
    if (i < byte_count) {
        uint32_t v = rnd_next_u32(rnd);
        for (int sh = 24; i < byte_count; i++, sh -= 8)
            p[i] = (uint8_t)(v >> sh);
    }
}

float
fast_expf(float x)
{
    float n = rintf(x * 1.442695f);
    float r = x - n * 0.6931472f;
    float p = 1.0f +
              r * (1.0f + r * (0.5f + r * (0.16666667f + r * (0.041666668f + r * 0.008333334f))));
    uint32_t bits = std::bit_cast<uint32_t>(p) + ((uint32_t)(int32_t)n << 23);
    return std::bit_cast<float>(bits);
}

void
rnd_fill_gaussian(RndState *rnd, float *out, size_t n)
{
    const Ziggurat &z = ziggurat();
    for (size_t o = 0; o < n; o++) {
        uint32_t u = rnd_next_u32(rnd);
        for (;;) {
            const int i = (int)((u >> 22) & 0x1ff);
            const int32_t m = (int32_t)(u & 0x3fffff);
            const bool neg = (u >> 31) != 0;
            float x = (float)m * z.w[i];
            if (neg)
                x = -x;
            if (m < z.k[i]) {
                out[o] = x;
                break;
            }
            float y;
            if (i == 511) {
                float u1 = uniform24(rnd_next_u32(rnd));
                double t = kR - log(1.0 - (double)u1) / kR;
                float u2 = uniform24(rnd_next_u32(rnd));
                y = u2 * fast_expf(-kRf * ((float)t - kRf / 2));
                x = neg ? -(float)t : (float)t;
            } else {
                float uu = uniform24(rnd_next_u32(rnd));
                y = uu * (z.f[i] - z.f[i + 1]) + z.f[i + 1];
            }
            if (y < fast_expf(-x * x / 2)) {
                out[o] = x;
                break;
            }
            u = rnd_next_u32(rnd);
        }
    }
}
