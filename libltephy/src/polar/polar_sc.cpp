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

namespace
{

// For each 8-bit mask, the byte shuffle that moves the bytes whose mask bit
// is set to the front, in order.
struct CompactTable {
    uint8_t idx[256][8];
    constexpr CompactTable() : idx()
    {
        for (int m = 0; m < 256; m++) {
            int j = 0;
            for (int b = 0; b < 8; b++)
                if (m & (1 << b))
                    idx[m][j++] = (uint8_t)b;
            for (; j < 8; j++)
                idx[m][j] = 0x80;
        }
    }
};
constexpr CompactTable compact;

} // namespace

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
                                           _mm_loadl_epi64((const __m128i *)compact.idx[m]));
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

struct ScCtx {
    int16_t *lvl;  // node values, level i at len - 2^(i+1)
    int16_t *ps;   // partial sums by position, 0 or -1
    uint8_t *bits; // decided u bits by position
    const uint8_t *sel;
    const uint16_t *cnt; // cnt[i]: non-frozen positions below i
    int len;
};

inline int16_t *
level_at(const ScCtx &c, int i)
{
    return c.lvl + c.len - (2 << i);
}

inline int16_t
decide(const ScCtx &c, int16_t v, int pos)
{
    const int b = (v < 0) & (c.sel[pos] != 0);
    c.bits[pos] = (uint8_t)b;
    return (int16_t)-b;
}

// Nodes whose whole subtree the recursion would decide in a known way:
//  - all frozen: every bit and partial sum 0;
//  - all free, no value 0: the min-sum recursion then never meets a zero
//    (f keeps the sign product, g adds magnitudes of agreeing signs), so the
//    code word is the hard decision of the node values and the bits its
//    polar transform;
//  - free only at the last position: every g on the way adds (the frozen
//    left halves sum to 0), so that bit decides on the sum of the values.
// Anything else, and an all-free node holding a 0, goes down the tree.
bool
sc_special(const ScCtx &c, const int16_t *v, int a, int e)
{
    const int s = 1 << a;
    const size_t su = (size_t)1 << a;
    const int nz = c.cnt[e + s] - c.cnt[e];
    if (nz == 0) {
        memset(c.bits + e, 0, su);
        memset(c.ps + e, 0, sizeof(int16_t) * su);
        return true;
    }
    if (nz == s) {
        int k = 0;
        __m128i z = _mm_setzero_si128();
        for (; k + 8 <= s; k += 8)
            z = _mm_or_si128(z, _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)(v + k)),
                                                _mm_setzero_si128()));
        if (!_mm_testz_si128(z, z))
            return false;
        for (; k < s; k++)
            if (v[k] == 0)
                return false;
        for (k = 0; k + 8 <= s; k += 8) {
            const __m128i m = _mm_srai_epi16(_mm_loadu_si128((const __m128i *)(v + k)), 15);
            _mm_storeu_si128((__m128i *)(c.ps + e + k), m);
            _mm_storel_epi64((__m128i *)(c.bits + e + k),
                             _mm_and_si128(_mm_packs_epi16(m, m), _mm_set1_epi8(1)));
        }
        for (; k < s; k++) {
            c.ps[e + k] = (int16_t)(v[k] >> 15);
            c.bits[e + k] = (uint8_t)(v[k] < 0);
        }
        if (a <= 3) {
            // The transform of at most eight 0/1 bytes inside one word.
            uint64_t x = 0;
            memcpy(&x, c.bits + e, su);
            x ^= (x >> 8) & 0x00FF00FF00FF00FFull;
            x ^= (x >> 16) & 0x0000FFFF0000FFFFull;
            if (a == 3)
                x ^= (x >> 32);
            memcpy(c.bits + e, &x, su);
        } else {
            polar_transform(c.bits + e, a);
        }
        return true;
    }
    if (nz == 1 && c.sel[e + s - 1]) {
        int sum = 0;
        for (int k = 0; k < s; k++)
            sum += v[k];
        const int b = sum < 0;
        memset(c.bits + e, 0, su);
        c.bits[e + s - 1] = (uint8_t)b;
        for (int k = 0; k < s; k++)
            c.ps[e + k] = (int16_t)-b;
        return true;
    }
    return false;
}

// Four positions from their four node values, unrolled.
void
sc_leaf4(const ScCtx &c, const int16_t *v, int e)
{
    if (sc_special(c, v, 2, e))
        return;
    int16_t l1a = f_scalar(v[0], v[2]), l1b = f_scalar(v[1], v[3]);
    const int16_t u0 = decide(c, f_scalar(l1a, l1b), e);
    const int16_t u1 = decide(c, g_scalar(l1a, l1b, u0), e + 1);
    const int16_t x0 = (int16_t)(u0 ^ u1), x1 = u1;
    l1a = g_scalar(v[0], v[2], x0);
    l1b = g_scalar(v[1], v[3], x1);
    const int16_t u2 = decide(c, f_scalar(l1a, l1b), e + 2);
    const int16_t u3 = decide(c, g_scalar(l1a, l1b, u2), e + 3);
    const int16_t x2 = (int16_t)(u2 ^ u3), x3 = u3;
    c.ps[e] = (int16_t)(x0 ^ x2);
    c.ps[e + 1] = (int16_t)(x1 ^ x3);
    c.ps[e + 2] = x2;
    c.ps[e + 3] = x3;
}

void
sc_node(const ScCtx &c, const int16_t *v, int a, int e)
{
    if (sc_special(c, v, a, e))
        return;
    if (a == 3) {
        int16_t l2[4];
        for (int k = 0; k < 4; k++)
            l2[k] = f_scalar(v[k], v[k + 4]);
        sc_leaf4(c, l2, e);
        for (int k = 0; k < 4; k++)
            l2[k] = g_scalar(v[k], v[k + 4], c.ps[e + k]);
        sc_leaf4(c, l2, e + 4);
        for (int k = 0; k < 4; k++)
            c.ps[e + k] = (int16_t)(c.ps[e + k] ^ c.ps[e + 4 + k]);
        return;
    }
    const int half = 1 << (a - 1);
    int16_t *child = level_at(c, a - 1);
    // An all-frozen child needs no values: its bits and partial sums are 0,
    // which also leaves the node's partial sums as the other child's.
    if (c.cnt[e + half] == c.cnt[e]) {
        memset(c.bits + e, 0, (size_t)half);
        memset(c.ps + e, 0, sizeof(int16_t) * (size_t)half);
    } else {
        f_level(child, v, half);
        sc_node(c, child, a - 1, e);
    }
    if (c.cnt[e + 2 * half] == c.cnt[e + half]) {
        memset(c.bits + e + half, 0, (size_t)half);
        memset(c.ps + e + half, 0, sizeof(int16_t) * (size_t)half);
        return;
    }
    g_level(child, v, c.ps + e, half);
    sc_node(c, child, a - 1, e + half);
    xor_level(c.ps + e, c.ps + e + half, half);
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
    DsuStackGuard gc(sizeof(int16_t) * len), gl(sizeof(int16_t) * len), gp(sizeof(int16_t) * len),
            gb((size_t)len), gt((size_t)len);
    DsuStackGuard gn(sizeof(uint16_t) * (len + 8));
    int16_t *chan = gc.as<int16_t>();
    uint16_t *cnt = gn.as<uint16_t>();
    // Running counts eight at a time: the byte-wise prefix sum of eight 0/1
    // bytes is one multiplication (the selection bytes are 0, 1 or 0xff).
    cnt[0] = 0;
    uint16_t base = 0;
    for (int i = 0; i < len; i += 8) {
        uint64_t x;
        memcpy(&x, sel + i, 8);
        x = (x | (x >> 1)) & 0x0101010101010101ull;
        const uint64_t pre = x * 0x0101010101010101ull;
        const __m128i v = _mm_add_epi16(_mm_cvtepu8_epi16(_mm_cvtsi64_si128((long long)pre)),
                                        _mm_set1_epi16((short)base));
        _mm_storeu_si128((__m128i *)(cnt + i + 1), v);
        base = (uint16_t)(base + (pre >> 56));
    }
    ScCtx c = {gl.as<int16_t>(), gp.as<int16_t>(), gb.as<uint8_t>(), sel, cnt, len};

    chan_load(chan, values, len, n);
    sc_node(c, chan, n, 0);
    clear_pc(sel, pc_pos, n_pc);
    return collect_and_check(out, k, c.bits, len, sel, i_il, crc_type, gt.as<uint8_t>());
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
