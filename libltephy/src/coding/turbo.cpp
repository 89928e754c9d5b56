// LTE turbo encoders (TS 36.212 5.1.3.2).
//
// Constituent encoder state = 4 r1 + 2 r2 + r3, r1 the most recent register:
// feedback a = u ^ r2 ^ r3, parity z = a ^ r1 ^ r3, next state (a, r1, r2);
// feedback 1 + D^2 + D^3, feed-forward 1 + D + D^3.
#include "libltephy/turbo.h"

#include "kernels_ref.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/bits.h"
#include "razovi/dec_filter.h"
#include "simd/isa.h"

#include <immintrin.h>
#include <string.h>

namespace
{

constexpr int VEC_LEN = 16;

struct LteTurboTables {
    uint16_t *perm[LTE_TURBO_NB_SIZES];      ///< QPP permutation per size, heap
    LteTurboWindows win[LTE_TURBO_NB_SIZES]; ///< window tables (one heap block each), L = 0 if none
    uint64_t step_par[8][256]; ///< parity bits of one input byte, first in lowest byte
    uint8_t step_end[8][256];  ///< end state after one input byte
};

LteTurboTables turbo_tables;

inline unsigned
enc_step(unsigned st, unsigned u, unsigned *z)
{
    const unsigned r1 = st >> 2, r2 = (st >> 1) & 1, r3 = st & 1;
    const unsigned a = u ^ r2 ^ r3;
    *z = a ^ r1 ^ r3;
    return (a << 2) | (r1 << 1) | r2;
}

inline int
k_of(int k_idx)
{
    TVK_ASSERT(k_idx >= 0 && k_idx < LTE_TURBO_NB_SIZES);
    return lte_turbo_k[k_idx];
}

// The twelve tail bits of TS 36.212 5.1.3.2.2 from the end states of the two
// encoders; the registers are bytes so that bit-sliced states work alike.
inline void
put_tails(uint8_t *d0, uint8_t *d1, uint8_t *d2, int k, uint8_t r1, uint8_t r2, uint8_t r3,
          uint8_t q1, uint8_t q2, uint8_t q3)
{
    d0[k] = r2 ^ r3;     // x_K
    d1[k] = r1 ^ r3;     // z_K
    d2[k] = r1 ^ r2;     // x_K+1
    d0[k + 1] = r2;      // z_K+1
    d1[k + 1] = r1;      // x_K+2
    d2[k + 1] = r1;      // z_K+2
    d0[k + 2] = q2 ^ q3; // x'_K
    d1[k + 2] = q1 ^ q3; // z'_K
    d2[k + 2] = q1 ^ q2; // x'_K+1
    d0[k + 3] = q2;      // z'_K+1
    d1[k + 3] = q1;      // x'_K+2
    d2[k + 3] = q1;      // z'_K+2
}

// The QPP keeps every window at the same in-window offset: Pi(k + l L) mod L
// = Pi(k) mod L because L divides K.
void
windows_build(LteTurboWindows *w, const uint16_t *pi, int k)
{
    const int l = k / VEC_LEN;
    uint8_t *mem = static_cast<uint8_t *>(
            tvk_malloc(2 * sizeof(uint16_t) * (size_t)l + 2 * (size_t)VEC_LEN * (size_t)l));
    TVK_ASSERT(mem != nullptr);
    uint16_t *s = reinterpret_cast<uint16_t *>(mem), *s_inv = s + l;
    uint8_t *lane = mem + 4 * (size_t)l, *lane_inv = lane + (size_t)VEC_LEN * l;
    for (int x = 0; x < l; x++) {
        s[x] = (uint16_t)(pi[x] % l);
        s_inv[s[x]] = (uint16_t)x;
    }
    for (int x = 0; x < l; x++)
        for (int ln = 0; ln < VEC_LEN; ln++) {
            const int v = pi[x + ln * l];
            TVK_ASSERT(v % l == s[x]);
            lane[VEC_LEN * x + ln] = (uint8_t)(v / l);
            lane_inv[VEC_LEN * s[x] + v / l] = (uint8_t)ln;
        }
    w->L = l;
    w->s = s;
    w->s_inv = s_inv;
    w->lane = lane;
    w->lane_inv = lane_inv;
}

// End state of a lane started in state s, from its bit-sliced registers.
inline unsigned
lane_end(uint8_t r1, uint8_t r2, uint8_t r3, unsigned s)
{
    return ((r1 >> s) & 1u) << 2 | ((r2 >> s) & 1u) << 1 | ((r3 >> s) & 1u);
}

// One block of K >= 1024 bits: the block is cut into 16 windows of L = K/16
// positions that run side by side in the byte lanes of a vector. Each lane
// byte is bit-sliced over the 8 possible start states (bit s follows the
// path started in state s), so the windows need not wait for each other:
// once all have run, lane 0 starts in state 0, each lane's end state for its
// true start state starts the next lane, and the parity bit of that path is
// kept.
void
enc_windows(uint8_t *d0, uint8_t *d1, uint8_t *d2, const uint8_t *src, int k_idx)
{
    const int k = k_of(k_idx);
    const LteTurboWindows *w = &turbo_tables.win[k_idx];
    TVK_ASSERT(w->L > 0);
    const int l_len = w->L;
    // 18 KB at K = 6144: callers may be any thread, with or without a
    // scratch arena.
    alignas(16) uint8_t scratch[3 * 6144];
    TVK_ASSERT(k <= 6144);
    uint8_t *x = scratch, *z1 = x + k, *z2 = z1 + k;
    lte_unpack_bits(d0, src, k / 8);
    // Lanes: x[16 k + l] = d0[l L + k].
    copy_interleave(x, 16, d0, l_len, 16, l_len);
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < k; i += 16) {
        __m128i *p = reinterpret_cast<__m128i *>(x + i);
        _mm_storeu_si128(p, _mm_sub_epi8(zero, _mm_loadu_si128(p))); // 0 / 0xFF
    }
    __m128i r1 = _mm_set1_epi8((char)0xF0), r2 = _mm_set1_epi8((char)0xCC),
            r3 = _mm_set1_epi8((char)0xAA);
    __m128i q1 = r1, q2 = r2, q3 = r3;
    for (int j = 0; j < l_len; j++) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + 16 * j));
        const __m128i a = _mm_xor_si128(u, _mm_xor_si128(r2, r3));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(z1 + 16 * j),
                         _mm_xor_si128(a, _mm_xor_si128(r1, r3)));
        r3 = r2;
        r2 = r1;
        r1 = a;
        // The interleaved input of every lane lies at the same in-window
        // offset s(j), in lane lane(j, l).
        const __m128i v = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + 16 * w->s[j])),
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(w->lane + 16 * j)));
        const __m128i a2 = _mm_xor_si128(v, _mm_xor_si128(q2, q3));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(z2 + 16 * j),
                         _mm_xor_si128(a2, _mm_xor_si128(q1, q3)));
        q3 = q2;
        q2 = q1;
        q1 = a2;
    }
    alignas(16) uint8_t e[6][16], m1[16], m2[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(e[0]), r1);
    _mm_store_si128(reinterpret_cast<__m128i *>(e[1]), r2);
    _mm_store_si128(reinterpret_cast<__m128i *>(e[2]), r3);
    _mm_store_si128(reinterpret_cast<__m128i *>(e[3]), q1);
    _mm_store_si128(reinterpret_cast<__m128i *>(e[4]), q2);
    _mm_store_si128(reinterpret_cast<__m128i *>(e[5]), q3);
    unsigned s1 = 0, s2 = 0;
    for (int l = 0; l < 16; l++) {
        m1[l] = (uint8_t)(1u << s1);
        m2[l] = (uint8_t)(1u << s2);
        s1 = lane_end(e[0][l], e[1][l], e[2][l], s1);
        s2 = lane_end(e[3][l], e[4][l], e[5][l], s2);
    }
    // Keep the bit of each lane's true path, as 0/1.
    const __m128i mm1 = _mm_load_si128(reinterpret_cast<const __m128i *>(m1));
    const __m128i mm2 = _mm_load_si128(reinterpret_cast<const __m128i *>(m2));
    const __m128i one = _mm_set1_epi8(1);
    for (int i = 0; i < k; i += 16) {
        __m128i *p1 = reinterpret_cast<__m128i *>(z1 + i), *p2 = reinterpret_cast<__m128i *>(z2 + i);
        const __m128i b1 = _mm_and_si128(_mm_loadu_si128(p1), mm1);
        const __m128i b2 = _mm_and_si128(_mm_loadu_si128(p2), mm2);
        _mm_storeu_si128(p1, _mm_and_si128(_mm_cmpeq_epi8(b1, mm1), one));
        _mm_storeu_si128(p2, _mm_and_si128(_mm_cmpeq_epi8(b2, mm2), one));
    }
    // Back to natural order: d[l L + k] = z[16 k + l].
    copy_interleave(d1, l_len, z1, 16, l_len, 16);
    copy_interleave(d2, l_len, z2, 16, l_len, 16);
    put_tails(d0, d1, d2, k, (uint8_t)(s1 >> 2), (uint8_t)((s1 >> 1) & 1), (uint8_t)(s1 & 1),
              (uint8_t)(s2 >> 2), (uint8_t)((s2 >> 1) & 1), (uint8_t)(s2 & 1));
}

} // namespace

void
lte_turbo_init(void)
{
    lte_turbo_end();
    for (int i = 0; i < LTE_TURBO_NB_SIZES; i++) {
        const uint32_t k = lte_turbo_k[i], f1 = lte_turbo_f1[i], f2 = lte_turbo_f2[i];
        uint16_t *p = static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t) * k));
        TVK_ASSERT(p != nullptr);
        // Pi(i) = (f1 + f2 i) i mod K, with g = f1 + f2 i kept reduced.
        uint32_t g = f1;
        for (uint32_t j = 0; j < k; j++) {
            p[j] = (uint16_t)(((g % k) * j) % k);
            g = (g + f2) % k;
        }
        turbo_tables.perm[i] = p;
        if (k % VEC_LEN == 0)
            windows_build(&turbo_tables.win[i], p, (int)k);
    }
    for (unsigned s = 0; s < 8; s++)
        for (unsigned b = 0; b < 256; b++) {
            unsigned st = s;
            uint64_t par = 0;
            for (int i = 0; i < 8; i++) {
                unsigned z;
                st = enc_step(st, (b >> (7 - i)) & 1, &z);
                par |= (uint64_t)z << (8 * i);
            }
            turbo_tables.step_par[s][b] = par;
            turbo_tables.step_end[s][b] = (uint8_t)st;
        }
}

void
lte_turbo_end(void)
{
    for (uint16_t *&p : turbo_tables.perm) {
        tvk_free(p);
        p = nullptr;
    }
    for (LteTurboWindows &w : turbo_tables.win) {
        tvk_free(const_cast<uint16_t *>(w.s));
        w = LteTurboWindows{};
    }
}

const LteTurboWindows *
lte_turbo_get_windows(int k_idx)
{
    if (k_idx < 0 || k_idx >= LTE_TURBO_NB_SIZES || turbo_tables.win[k_idx].L == 0)
        return nullptr;
    return &turbo_tables.win[k_idx];
}

int
lte_turbo_get_k_idx(int k)
{
    int lo = 0, hi = LTE_TURBO_NB_SIZES - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (lte_turbo_k[mid] == k)
            return mid;
        if (lte_turbo_k[mid] < k)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

const uint16_t *
lte_turbo_get_perm(int k_idx)
{
    if (k_idx < 0 || k_idx >= LTE_TURBO_NB_SIZES)
        return nullptr;
    return turbo_tables.perm[k_idx];
}

void
lte_turbo_enc_par(uint8_t *d0, uint8_t *d1, uint8_t *d2, const uint8_t *src, int k_idx)
{
    if (k_of(k_idx) >= 1024) {
        enc_windows(d0, d1, d2, src, k_idx);
        return;
    }
    lte_turbo_enc_par_ref(d0, d1, d2, src, k_idx);
}

// Byte-table encoder: eight input bits per table step.
void
lte_turbo_enc_par_ref(uint8_t *d0, uint8_t *d1, uint8_t *d2, const uint8_t *src, int k_idx)
{
    const int k = k_of(k_idx);
    const uint16_t *pi = turbo_tables.perm[k_idx];
    TVK_ASSERT(pi != nullptr);
    lte_unpack_bits(d0, src, k / 8);

    unsigned s1 = 0, s2 = 0;
    for (int i = 0; i < k / 8; i++) {
        const uint8_t b = src[i];
        memcpy(d1 + 8 * i, &turbo_tables.step_par[s1][b], 8);
        s1 = turbo_tables.step_end[s1][b];

        const uint16_t *p = pi + 8 * i;
        const unsigned b2 = (unsigned)(d0[p[0]] << 7) | (d0[p[1]] << 6) | (d0[p[2]] << 5) |
                            (d0[p[3]] << 4) | (d0[p[4]] << 3) | (d0[p[5]] << 2) | (d0[p[6]] << 1) |
                            d0[p[7]];
        memcpy(d2 + 8 * i, &turbo_tables.step_par[s2][b2], 8);
        s2 = turbo_tables.step_end[s2][b2];
    }
    put_tails(d0, d1, d2, k, (uint8_t)(s1 >> 2), (uint8_t)((s1 >> 1) & 1), (uint8_t)(s1 & 1),
              (uint8_t)(s2 >> 2), (uint8_t)((s2 >> 1) & 1), (uint8_t)(s2 & 1));
}

void
lte_multi_turbo_enc(uint8_t *d0, uint8_t *d1, uint8_t *d2, const uint8_t *src, int stride,
                    int k_idx, int count)
{
    if (count == 1) {
        lte_turbo_enc_par(d0, d1, d2, src, k_idx);
        return;
    }
    const int k = k_of(k_idx);
    TVK_ASSERT((k % VEC_LEN) == 0);
    const uint16_t *pi = turbo_tables.perm[k_idx];
    TVK_ASSERT(pi != nullptr);
    // Bit b of every byte is code block b; both encoders then run on all
    // blocks at once with bitwise register bytes.
    lte_bit_transpose(d0, src, stride, k / 8, count);
    uint8_t r1 = 0, r2 = 0, r3 = 0, q1 = 0, q2 = 0, q3 = 0;
    for (int i = 0; i < k; i++) {
        const uint8_t a = d0[i] ^ r2 ^ r3;
        d1[i] = a ^ r1 ^ r3;
        r3 = r2;
        r2 = r1;
        r1 = a;
        const uint8_t a2 = d0[pi[i]] ^ q2 ^ q3;
        d2[i] = a2 ^ q1 ^ q3;
        q3 = q2;
        q2 = q1;
        q1 = a2;
    }
    put_tails(d0, d1, d2, k, r1, r2, r3, q1, q2, q3);
}
