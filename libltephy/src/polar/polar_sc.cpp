// Polar CRC verdict and successive-cancellation decoding of one code word.
#include "kernels_ref.h"
#include "polar_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/crc.h"
#include "libltephy/polar.h"

#include <string.h>

using namespace polar_detail;

int32_t
polar_check_crc(const uint8_t *bits, int k, int crc_type)
{
    switch (crc_type) {
    case POLAR_CRC_DCI: {
        if (k < 24)
            return -1;
        const uint32_t rem = lte_crc24c(bits, k - 24, LTE_CRC24C_INIT_ONES);
        // The received parity: 24 bits from bit k - 24 (three whole bytes
        // when aligned, else inside the four bytes that hold them).
        const int start = k - 24, byte = start >> 3, sh = start & 7;
        const uint8_t *p = bits + byte;
        uint32_t rx;
        if (sh == 0)
            rx = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
        else
            rx = (((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]) >>
                  (8 - sh)) &
                 0xFFFFFF;
        const uint32_t x = rem ^ rx;
        return (x >> 16) ? -1 : (int32_t)x;
    }
    case POLAR_CRC_UCI6:
        return lte_crc6(bits, k) ? -1 : 0;
    case POLAR_CRC_UCI11:
        return lte_crc11(bits, k) ? -1 : 0;
    default:
        return lte_crc24c(bits, k, 0) ? -1 : 0;
    }
}

int32_t
polar_detail::collect_and_check(uint8_t *out, int k, uint8_t *bits, int len, const uint8_t *sel,
                                int i_il, int crc_type, uint8_t *tmp)
{
    int j = 0, i = 0;
    // Eight positions per step while the 8-byte store stays inside tmp.
    for (; i + 8 <= len && j + 8 <= len; i += 8) {
        const __m128i z =
                _mm_cmpeq_epi8(_mm_loadl_epi64((const __m128i *)(sel + i)), _mm_setzero_si128());
        const unsigned m = ~(unsigned)_mm_movemask_epi8(z) & 0xFF;
        const __m128i v = _mm_shuffle_epi8(_mm_loadl_epi64((const __m128i *)(bits + i)),
                                           _mm_loadl_epi64((const __m128i *)compact_table.idx[m]));
        _mm_storel_epi64((__m128i *)(tmp + j), v);
        j += __builtin_popcount(m);
    }
    for (; i < len; i++)
        if (sel[i])
            tmp[j++] = bits[i];
    TVK_ASSERT(j == k);
    const uint8_t *src = tmp;
    if (i_il) {
        polar_deinterleave_bits(bits, tmp, k);
        src = bits;
    }
    lte_pack_bits(out, src, k);
    return polar_check_crc(out, k, crc_type);
}

namespace
{

// The decoder keeps no decided bits: each node leaves its code word (the
// partial sums, 0 or -1 by position), the root's is the whole code word x,
// and the bits are u = x G_N (G_N is its own inverse).
struct ScCtx {
    int16_t *lvl;       // node values, level a at len - 2^(a+1)
    int16_t *ps;        // code words of the decided nodes by position, 0 or -1
    const uint64_t *fm; // bit i % 64 of word i / 64: position i is not frozen
    int len;
};

inline int16_t *
level_at(const ScCtx &c, int a)
{
    return c.lvl + c.len - (2 << a);
}

inline void
fill_ps(int16_t *ps, int16_t x, int s)
{
#if defined(__AVX2__)
    if (s >= 16) {
        const __m256i v = _mm256_set1_epi16(x);
        for (int k = 0; k < s; k += 16)
            _mm256_storeu_si256((__m256i *)(ps + k), v);
        return;
    }
#endif
    const __m128i v = _mm_set1_epi16(x);
    if (s >= 8) {
        for (int k = 0; k < s; k += 8)
            _mm_storeu_si128((__m128i *)(ps + k), v);
        return;
    }
    store_lanes(ps, v, s);
}

// Lane mask (two bits per value) of the first s < 8 values.
inline unsigned
lane_bits(int s)
{
    return (1u << (2 * s)) - 1;
}

// Whether any of the s node values is 0.
inline bool
has_zero(const int16_t *v, int s)
{
#if defined(__AVX2__)
    if (s >= 16) {
        __m256i z = _mm256_setzero_si256();
        for (int k = 0; k < s; k += 16)
            z = _mm256_or_si256(z, _mm256_cmpeq_epi16(_mm256_loadu_si256((const __m256i *)(v + k)),
                                                      _mm256_setzero_si256()));
        return !_mm256_testz_si256(z, z);
    }
#endif
    if (s >= 8) {
        __m128i z = _mm_setzero_si128();
        for (int k = 0; k < s; k += 8)
            z = _mm_or_si128(z, _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)(v + k)),
                                                _mm_setzero_si128()));
        return !_mm_testz_si128(z, z);
    }
    const __m128i z = _mm_cmpeq_epi16(load_lanes(v, s), _mm_setzero_si128());
    return ((unsigned)_mm_movemask_epi8(z) & lane_bits(s)) != 0;
}

// ps[k] = hard decision of v[k] as a partial sum (-1 for negative values);
// returns the number of negative values.
inline int
store_signs(int16_t *ps, const int16_t *v, int s)
{
    int neg = 0;
#if defined(__AVX2__)
    if (s >= 16) {
        for (int k = 0; k < s; k += 16) {
            const __m256i m = _mm256_srai_epi16(_mm256_loadu_si256((const __m256i *)(v + k)), 15);
            _mm256_storeu_si256((__m256i *)(ps + k), m);
            neg += __builtin_popcount((unsigned)_mm256_movemask_epi8(m));
        }
        return neg >> 1;
    }
#endif
    if (s >= 8) {
        for (int k = 0; k < s; k += 8) {
            const __m128i m = _mm_srai_epi16(_mm_loadu_si128((const __m128i *)(v + k)), 15);
            _mm_storeu_si128((__m128i *)(ps + k), m);
            neg += __builtin_popcount((unsigned)_mm_movemask_epi8(m));
        }
        return neg >> 1;
    }
    const __m128i m = _mm_srai_epi16(load_lanes(v, s), 15);
    store_lanes(ps, m, s);
    return __builtin_popcount((unsigned)_mm_movemask_epi8(m) & lane_bits(s)) >> 1;
}

// Sum of the s node values. Every partial sum of node values is at most N
// times the channel limit in magnitude, so 16-bit lanes are exact.
inline int
sum_values(const int16_t *v, int s)
{
    __m128i acc;
#if defined(__AVX2__)
    if (s >= 16) {
        __m256i a = _mm256_setzero_si256();
        for (int k = 0; k < s; k += 16)
            a = _mm256_add_epi16(a, _mm256_loadu_si256((const __m256i *)(v + k)));
        acc = _mm_add_epi16(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    } else
#endif
            if (s >= 8) {
        acc = _mm_setzero_si128();
        for (int k = 0; k < s; k += 8)
            acc = _mm_add_epi16(acc, _mm_loadu_si128((const __m128i *)(v + k)));
    } else {
        acc = load_lanes(v, s);
    }
    acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 8));
    acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 4));
    acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 2));
    return (int16_t)_mm_cvtsi128_si32(acc);
}

// Single parity check node (only its first position frozen): when no value
// is 0, min-sum SC gives the hard decisions, with the least reliable one
// flipped when their parity is odd (Wagner decoding), provided that least
// magnitude is held by one value only; ties and zeros go down the tree.
bool
spc_node(const ScCtx &c, const int16_t *v, int s, int e)
{
    if (has_zero(v, s))
        return false;
    int16_t *ps = c.ps + e;
    if (!(store_signs(ps, v, s) & 1))
        return true;
    int idx, ties;
    if (s < 8) {
        // Absent lanes at the largest unsigned value.
        const __m128i pad = _mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7),
                                            _mm_set1_epi16((int16_t)(s - 1)));
        const __m128i a = _mm_or_si128(_mm_abs_epi16(load_lanes(v, s)), pad);
        const __m128i mp = _mm_minpos_epu16(a);
        idx = _mm_extract_epi16(mp, 1);
        const __m128i eq = _mm_cmpeq_epi16(a, _mm_set1_epi16((int16_t)_mm_extract_epi16(mp, 0)));
        ties = __builtin_popcount((unsigned)_mm_movemask_epi8(eq) & lane_bits(s)) >> 1;
    } else {
        __m128i mn = _mm_set1_epi16(-1);
        for (int k = 0; k < s; k += 8)
            mn = _mm_min_epu16(mn, _mm_abs_epi16(_mm_loadu_si128((const __m128i *)(v + k))));
        const __m128i m = _mm_set1_epi16((int16_t)_mm_extract_epi16(_mm_minpos_epu16(mn), 0));
        idx = -1;
        ties = 0;
        for (int k = 0; k < s; k += 8) {
            const __m128i a = _mm_abs_epi16(_mm_loadu_si128((const __m128i *)(v + k)));
            const unsigned eq = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi16(a, m));
            if (eq && idx < 0)
                idx = k + (__builtin_ctz(eq) >> 1);
            ties += __builtin_popcount(eq) >> 1;
        }
    }
    if (ties != 1)
        return false;
    ps[idx] = (int16_t)~ps[idx];
    return true;
}

inline void
copy_level(int16_t *dst, const int16_t *src, int len)
{
    memcpy(dst, src, sizeof(int16_t) * (size_t)len);
}

// One node of 2^A positions starting at e, from its values v (the size is a
// template argument so that every loop and load has a fixed length). Nodes
// whose decisions are known without the recursion are decided directly,
// with the results the recursion gives:
//  - all frozen: the code word is 0;
//  - all free, no value 0: the min-sum recursion then never meets a zero
//    (f keeps the sign product, g adds magnitudes of agreeing signs), so the
//    code word is the hard decision of the values (one position: always);
//  - free only at the last position: every g on the way adds (the frozen
//    left halves sum to 0), so that bit decides on the sum of the values;
//  - frozen only at the first position: see spc_node().
// Anything else goes down the tree.
enum NodeShape {
    SHAPE_FROZEN, // all positions frozen
    SHAPE_FREE,   // none frozen
    SHAPE_REP,    // only the last position free
    SHAPE_SPC,    // only the first position frozen
    SHAPE_OTHER,
};

// Shape of the node of S positions at e, and whether its left and right
// halves hold a free position.
template <int S>
inline NodeShape
node_shape(const uint64_t *fm, int e, bool *left_free, bool *right_free)
{
    if constexpr (S <= 64) {
        constexpr uint64_t all = S == 64 ? ~0ull : (1ull << (S % 64)) - 1;
        constexpr uint64_t lo = S == 1 ? 1 : all >> (S / 2);
        const uint64_t b = (fm[e >> 6] >> (e & 63)) & all;
        *left_free = (b & lo) != 0;
        *right_free = (b & ~lo) != 0;
        if (b == 0)
            return SHAPE_FROZEN;
        if (b == all)
            return SHAPE_FREE;
        if (b == 1ull << (S - 1))
            return SHAPE_REP;
        if (b == (all & ~1ull))
            return SHAPE_SPC;
        return SHAPE_OTHER;
    } else {
        constexpr int w = S / 64;
        const uint64_t *f = fm + (e >> 6);
        uint64_t l_or = 0, r_or = 0, l_and = ~0ull, r_and = ~0ull;
        for (int i = 0; i < w / 2; i++) {
            l_or |= f[i];
            l_and &= f[i];
            r_or |= f[w / 2 + i];
            r_and &= f[w / 2 + i];
        }
        *left_free = l_or != 0;
        *right_free = r_or != 0;
        if (!(l_or | r_or))
            return SHAPE_FROZEN;
        if ((l_and & r_and) == ~0ull)
            return SHAPE_FREE;
        uint64_t rest_or = l_or, rest_and = r_and;
        for (int i = 0; i < w - 1; i++)
            rest_or |= f[i];
        for (int i = 1; i < w / 2; i++)
            rest_and &= f[i];
        if (rest_or == 0 && f[w - 1] == 1ull << 63)
            return SHAPE_REP;
        if (f[0] == ~1ull && rest_and == ~0ull)
            return SHAPE_SPC;
        return SHAPE_OTHER;
    }
}

// One node of 2^A positions starting at e, from its values v (the size is a
// template argument so that every loop and load has a fixed length). Nodes
// whose decisions are known without the recursion are decided directly,
// with the results the recursion gives:
//  - all frozen: the code word is 0;
//  - all free, no value 0: the min-sum recursion then never meets a zero
//    (f keeps the sign product, g adds magnitudes of agreeing signs), so the
//    code word is the hard decision of the values (one position: always);
//  - free only at the last position: every g on the way adds (the frozen
//    left halves sum to 0), so that bit decides on the sum of the values;
//  - frozen only at the first position: see spc_node().
// Anything else goes down the tree.
template <int A>
void
sc_node(const ScCtx &c, const int16_t *v, int e)
{
    constexpr int s = 1 << A;
    bool left_free, right_free;
    switch (node_shape<s>(c.fm, e, &left_free, &right_free)) {
    case SHAPE_FROZEN:
        fill_ps(c.ps + e, 0, s);
        return;
    case SHAPE_FREE:
        if (A == 0 || !has_zero(v, s)) {
            store_signs(c.ps + e, v, s);
            return;
        }
        break;
    case SHAPE_REP:
        fill_ps(c.ps + e, (int16_t) - (sum_values(v, s) < 0), s);
        return;
    case SHAPE_SPC:
        if (spc_node(c, v, s, e))
            return;
        break;
    default:
        break;
    }
    if constexpr (A > 0) {
        constexpr int half = s >> 1;
        int16_t *child = level_at(c, A - 1);
        if (!left_free) {
            // An all-frozen left child: code word 0, and the right child's
            // values are plain sums; the node's code word is the right
            // child's twice.
            add_level(child, v, half);
            sc_node<A - 1>(c, child, e + half);
            copy_level(c.ps + e, c.ps + e + half, half);
            return;
        }
        f_level(child, v, half);
        sc_node<A - 1>(c, child, e);
        if (!right_free) {
            // An all-frozen right child leaves the left child's code word.
            fill_ps(c.ps + e + half, 0, half);
            return;
        }
        g_level(child, v, c.ps + e, half);
        sc_node<A - 1>(c, child, e + half);
        xor_level(c.ps + e, c.ps + e + half, half);
    }
}

void
sc_root(const ScCtx &c, const int16_t *v, int n)
{
    switch (n) {
    case 5:
        sc_node<5>(c, v, 0);
        break;
    case 6:
        sc_node<6>(c, v, 0);
        break;
    case 7:
        sc_node<7>(c, v, 0);
        break;
    case 8:
        sc_node<8>(c, v, 0);
        break;
    case 9:
        sc_node<9>(c, v, 0);
        break;
    default:
        sc_node<10>(c, v, 0);
        break;
    }
}

// Literal SC recursion down to single positions, in 32-bit arithmetic.
void
sc_node_ref(int32_t *lvl, int len, const int32_t *v, int a, int e, int32_t *ps, uint8_t *bits,
            const uint8_t *sel)
{
    if (a == 0) {
        const int b = v[0] < 0 && sel[e] != 0;
        bits[e] = (uint8_t)b;
        ps[e] = -b;
        return;
    }
    const int half = 1 << (a - 1);
    int32_t *child = lvl + len - (2 << (a - 1));
    for (int k = 0; k < half; k++) {
        const int32_t x = v[k], y = v[k + half];
        const int32_t m = (x < 0 ? -x : x) < (y < 0 ? -y : y) ? (x < 0 ? -x : x) : (y < 0 ? -y : y);
        child[k] = ((x < 0) != (y < 0)) ? -m : m;
    }
    sc_node_ref(lvl, len, child, a - 1, e, ps, bits, sel);
    for (int k = 0; k < half; k++)
        child[k] = ps[e + k] ? v[k + half] - v[k] : v[k + half] + v[k];
    sc_node_ref(lvl, len, child, a - 1, e + half, ps, bits, sel);
    for (int k = 0; k < half; k++)
        ps[e + k] ^= ps[e + half + k];
}

} // namespace

int32_t
polar_sc_decode(uint8_t *out, int k, const int8_t *values, int n, uint8_t *sel,
                const int32_t *pc_pos, int n_pc, int i_il, int crc_type)
{
    TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    const int len = 1 << n;
    const size_t lenz = (size_t)len;
    // One block: channel values, node values, code word, bits, collected
    // bits, free-position mask.
    DsuStackGuard g(sizeof(int16_t) * 3 * lenz + 2 * lenz + sizeof(uint64_t) * (lenz / 64 + 1));
    int16_t *chan = g.as<int16_t>(), *lvl = chan + len, *ps = lvl + len;
    uint8_t *bits = reinterpret_cast<uint8_t *>(ps + len), *tmp = bits + len;
    uint64_t *fm = reinterpret_cast<uint64_t *>(tmp + len);
    for (int i = 0; i < len; i += 16) {
        const __m128i z =
                _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(sel + i)), _mm_setzero_si128());
        const uint64_t m = (uint64_t)(~(unsigned)_mm_movemask_epi8(z) & 0xFFFF);
        if ((i & 63) == 0)
            fm[i >> 6] = m;
        else
            fm[i >> 6] |= m << (i & 63);
    }
    const ScCtx c = {lvl, ps, fm, len};

    chan_load(chan, values, len, n);
    sc_root(c, chan, n);
    // u = x G_N from the code word (0 or -1 by position).
    const __m128i one = _mm_set1_epi8(1);
    for (int i = 0; i < len; i += 16)
        _mm_storeu_si128(
                (__m128i *)(bits + i),
                _mm_and_si128(_mm_packs_epi16(_mm_loadu_si128((const __m128i *)(ps + i)),
                                              _mm_loadu_si128((const __m128i *)(ps + i + 8))),
                              one));
    polar_transform(bits, n);
    clear_pc(sel, pc_pos, n_pc);
    return collect_and_check(out, k, bits, len, sel, i_il, crc_type, tmp);
}

int32_t
polar_sc_decode_ref(uint8_t *out, int k, const int8_t *values, int n, uint8_t *sel,
                    const int32_t *pc_pos, int n_pc, int i_il, int crc_type)
{
    TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    const int len = 1 << n, lim = chan_limit(n);
    DsuStackGuard gc(sizeof(int32_t) * len), gl(sizeof(int32_t) * len), gp(sizeof(int32_t) * len),
            gb((size_t)len), gt((size_t)len);
    int32_t *chan = gc.as<int32_t>(), *ps = gp.as<int32_t>();
    uint8_t *bits = gb.as<uint8_t>();
    for (int i = 0; i < len; i++) {
        const int v = -values[i];
        chan[i] = v > lim ? lim : v < -lim ? -lim : v;
    }
    sc_node_ref(gl.as<int32_t>(), len, chan, n, 0, ps, bits, sel);
    clear_pc(sel, pc_pos, n_pc);
    return collect_and_check(out, k, bits, len, sel, i_il, crc_type, gt.as<uint8_t>());
}
