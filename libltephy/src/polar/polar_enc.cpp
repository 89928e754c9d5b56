// NR polar code construction, interleavers and encoder (TS 38.212 5.3.1,
// 5.4.1).
#include "kernels_ref.h"
#include "polar_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/polar.h"

#include <string.h>

namespace
{

// Rows of the triangular interleaver for E up to POLAR_E_TRI_MAX.
constexpr int TRI_ROWS_MAX = 128;

// Clears one whole sub-block of 2^sh bytes (fixed-size stores).
void
clear_subblock(uint8_t *row, int sh)
{
    switch (sh) {
    case 0:
        row[0] = 0;
        break;
    case 1:
        memset(row, 0, 2);
        break;
    case 2:
        memset(row, 0, 4);
        break;
    case 3:
        memset(row, 0, 8);
        break;
    case 4:
        memset(row, 0, 16);
        break;
    default:
        memset(row, 0, 32);
        break;
    }
}

void
pc_insert(int32_t *pc_pos, int *count, int32_t p)
{
    TVK_ASSERT(*count < POLAR_N_PC_MAX);
    int i = *count;
    while (i > 0 && pc_pos[i - 1] > p) {
        pc_pos[i] = pc_pos[i - 1];
        i--;
    }
    pc_pos[i] = p;
    (*count)++;
}

} // namespace

void
build_select_table(uint8_t *sel, int32_t *pc_pos, uint8_t *mark, int n, int k, int n_pc,
                   int n_pc_wm, int e)
{
    TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    TVK_ASSERT(k >= 1 && e >= 1);
    TVK_ASSERT(n_pc >= 0 && n_pc <= POLAR_N_PC_MAX && n_pc_wm >= 0 && n_pc_wm <= n_pc);
    const int len = 1 << n, sh = n - 5, blk = len >> 5;
    const uint8_t *p = polar_subblock_pattern();

    // Rate-matching pre-freezing (TS 38.212 5.4.1.1, 5.3.1.2): 1 = usable.
    // Positions J(m) for m in [m0, m1) are whole or partial sub-blocks.
    memset(mark, 1, (size_t)len);
    const bool frozen = e < len;
    if (frozen) {
        const bool shorten = 16 * k > 7 * e;
        const int m0 = shorten ? e : 0, m1 = shorten ? len : len - e;
        for (int m = m0; m < m1;) {
            const int b = m >> sh, lo = m - (b << sh),
                      hi = m1 - (b << sh) < blk ? m1 - (b << sh) : blk;
            uint8_t *row = mark + (p[b] << sh);
            if (lo == 0 && hi == blk)
                clear_subblock(row, sh);
            else
                memset(row + lo, 0, (size_t)(hi - lo));
            m = (b << sh) + hi;
        }
        if (!shorten) {
            const int t =
                    4 * e >= 3 * len ? (3 * len - 2 * e + 3) / 4 : (9 * len - 4 * e + 15) / 16;
            memset(mark, 0, (size_t)t);
        }
    }

    // The want most reliable usable positions are those of rank at least
    // that of q[first_accepted], which starts at len - want and moves down
    // past each frozen position met above it.
    const uint16_t *q = polar_reliability_seq(n);
    TVK_ASSERT(q != nullptr);
    const uint16_t *rank = polar_rank10();
    const int want = k + n_pc;
    // More bits than rate matching leaves positions for: no code exists.
    int first_accepted = len - want;
    TVK_ASSERT(first_accepted >= 0);
    if (frozen) {
        int deficit = 0;
        const __m128i thr = _mm_set1_epi16((int16_t)(rank[q[first_accepted]] - 1));
        for (int i = 0; i < len; i += 8) {
            const __m128i hi = _mm_cmpgt_epi16(_mm_loadu_si128((const __m128i *)(rank + i)), thr);
            const __m128i fz = _mm_cvtepi8_epi16(_mm_cmpeq_epi8(
                    _mm_loadl_epi64((const __m128i *)(mark + i)), _mm_setzero_si128()));
            deficit += __builtin_popcount((unsigned)_mm_movemask_epi8(_mm_and_si128(hi, fz)));
        }
        deficit >>= 1;
        while (deficit > 0) {
            first_accepted--;
            TVK_ASSERT(first_accepted >= 0);
            deficit -= mark[q[first_accepted]];
        }
    }
    const __m128i thr = _mm_set1_epi16((int16_t)(rank[q[first_accepted]] - 1));
    for (int i = 0; i < len; i += 16) {
        const __m128i a = _mm_cmpgt_epi16(_mm_loadu_si128((const __m128i *)(rank + i)), thr);
        const __m128i b = _mm_cmpgt_epi16(_mm_loadu_si128((const __m128i *)(rank + i + 8)), thr);
        const __m128i fz =
                _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(mark + i)), _mm_setzero_si128());
        _mm_storeu_si128((__m128i *)(sel + i), _mm_andnot_si128(fz, _mm_packs_epi16(a, b)));
    }
    // The parity checks that are not at a minimum-weight row: the least
    // reliable accepted positions.
    int npc = 0;
    for (int i = first_accepted; npc < n_pc - n_pc_wm; i++)
        if (mark[q[i]])
            pc_insert(pc_pos, &npc, q[i]);

    if (n_pc_wm > 0) {
        TVK_ASSERT(n_pc_wm == 1);
        // Minimum row weight among the K most reliable accepted positions.
        int w = 10, cnt = 0;
        for (int i = len - 1; i >= 0 && cnt < k; i--) {
            const int pos = q[i];
            if (sel[pos] != 0xff)
                continue;
            cnt++;
            if (polar_row_weight(pos) < w)
                w = polar_row_weight(pos);
        }
        int j = -1;
        for (int i = len - 1; i >= 0; i--) {
            const int pos = q[i];
            if (sel[pos] == 0xff && polar_row_weight(pos) == w) {
                j = pos;
                break;
            }
        }
        TVK_ASSERT(j >= 0 && sel[j] == 0xff);
        pc_insert(pc_pos, &npc, j);
    }
}

void
polar_interleave_bits(uint8_t *dst, const uint8_t *src, int k)
{
    const uint8_t *pi = polar_il_positions_of(k);
    for (int j = 0; j < k; j++)
        dst[j] = src[pi[j]];
}

void
polar_deinterleave_bits(uint8_t *dst, const uint8_t *src, int k)
{
    const uint8_t *pi = polar_il_positions_of(k);
    for (int j = 0; j < k; j++)
        dst[pi[j]] = src[j];
}

void
polar_transform_ref(uint8_t *u, int n)
{
    const int len = 1 << n;
    for (int s = 1; s < len; s <<= 1)
        for (int b = 0; b < len; b += 2 * s)
            for (int i = b; i < b + s; i++)
                u[i] ^= u[i + s];
}

void
polar_transform(uint8_t *u, int n)
{
    const int len = 1 << n;
    if (len < 16) {
        polar_transform_ref(u, n);
        return;
    }
    // Spans 1..8 inside each group of 16 bytes: the upper half of every
    // 2s-byte block is shifted onto the lower half (values are 0 or 1).
    for (int i = 0; i < len; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(u + i));
        v = _mm_xor_si128(v, _mm_srli_epi16(v, 8));
        v = _mm_xor_si128(v, _mm_and_si128(_mm_srli_epi32(v, 16), _mm_set1_epi32(0xFFFF)));
        v = _mm_xor_si128(v, _mm_and_si128(_mm_srli_epi64(v, 32), _mm_set1_epi64x(0xFFFFFFFF)));
        v = _mm_xor_si128(v, _mm_srli_si128(v, 8));
        _mm_storeu_si128((__m128i *)(u + i), v);
    }
    for (int s = 16; s < len; s <<= 1)
        for (int b = 0; b < len; b += 2 * s)
            for (int i = b; i < b + s; i += 16) {
                const __m128i x = _mm_loadu_si128((const __m128i *)(u + i));
                const __m128i y = _mm_loadu_si128((const __m128i *)(u + i + s));
                _mm_storeu_si128((__m128i *)(u + i), _mm_xor_si128(x, y));
            }
}

namespace
{

// Moves the 32 sub-blocks of B bytes: output sub-block i is input sub-block
// P(i) (interleave), or the reverse.
template <size_t B>
void
subblock_move(uint8_t *dst, const uint8_t *src, bool inverse)
{
    const uint8_t *p = polar_subblock_pattern();
    for (size_t i = 0; i < 32; i++) {
        if (inverse)
            memcpy(dst + p[i] * B, src + i * B, B);
        else
            memcpy(dst + i * B, src + p[i] * B, B);
    }
}

void
subblock_apply(uint8_t *dst, const uint8_t *src, int n, bool inverse)
{
    switch (n) {
    case 5:
        subblock_move<1>(dst, src, inverse);
        break;
    case 6:
        subblock_move<2>(dst, src, inverse);
        break;
    case 7:
        subblock_move<4>(dst, src, inverse);
        break;
    case 8:
        subblock_move<8>(dst, src, inverse);
        break;
    case 9:
        subblock_move<16>(dst, src, inverse);
        break;
    case 10:
        subblock_move<32>(dst, src, inverse);
        break;
    default:
        TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    }
}

} // namespace

void
polar_subblock_interleave(uint8_t *dst, const uint8_t *src, int n)
{
    subblock_apply(dst, src, n, false);
}

void
polar_subblock_deinterleave(uint8_t *dst, const uint8_t *src, int n)
{
    subblock_apply(dst, src, n, true);
}

void
polar_tri_interleave(uint8_t *dst, const uint8_t *src, int e)
{
    const int t = polar_tri_size(e);
    int o = 0;
    for (int j = 0; j < t; j++) {
        int idx = j;
        for (int i = 0; i < t - j && idx < e; i++) {
            dst[o++] = src[idx];
            idx += t - i;
        }
    }
}

void
polar_tri_deinterleave(uint8_t *dst, const uint8_t *src, int e)
{
    const int t = polar_tri_size(e);
    if (e <= 0)
        return;
    if (t > TRI_ROWS_MAX) {
        int o = 0;
        for (int j = 0; j < t; j++) {
            int idx = j;
            for (int i = 0; i < t - j && idx < e; i++) {
                dst[idx] = src[o++];
                idx += t - i;
            }
        }
        return;
    }
    // Row by row: row i holds the linear indices from start_i = i t - i (i -
    // 1) / 2, and its cell j is element i of column j, which starts at col[j]
    // of the column-wise input. Rows 0..r-1 are full, row r holds c cells.
    int r = 0, start = 0;
    while (start + (t - r) <= e && r < t) {
        start += t - r;
        r++;
    }
    const int c = e - start;
    uint16_t col[TRI_ROWS_MAX + 1];
    col[0] = 0;
    for (int j = 0; j < t; j++)
        col[j + 1] = (uint16_t)(col[j] + (r < t - j ? r : t - j) + (j < c));
    start = 0;
    int i = 0;
    // Eight full rows at a time: the columns present in all eight give
    // 8 x 8 blocks (eight consecutive bytes of eight columns), transposed.
    for (; i + 8 <= r; i += 8) {
        int st[8];
        st[0] = start;
        for (int q = 1; q < 8; q++)
            st[q] = st[q - 1] + (t - i - q + 1);
        const int w_all = t - i - 7;
        int j = 0;
        for (; j + 8 <= w_all; j += 8) {
            __m128i x[8];
            for (int q = 0; q < 8; q++)
                x[q] = _mm_loadl_epi64((const __m128i *)(src + col[j + q] + i));
            const __m128i a0 = _mm_unpacklo_epi8(x[0], x[1]), a1 = _mm_unpacklo_epi8(x[2], x[3]);
            const __m128i a2 = _mm_unpacklo_epi8(x[4], x[5]), a3 = _mm_unpacklo_epi8(x[6], x[7]);
            const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
            const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
            const __m128i rows[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                                     _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
            for (int q = 0; q < 4; q++) {
                _mm_storel_epi64((__m128i *)(dst + st[2 * q] + j), rows[q]);
                _mm_storel_epi64((__m128i *)(dst + st[2 * q + 1] + j),
                                 _mm_unpackhi_epi64(rows[q], rows[q]));
            }
        }
        for (int q = 0; q < 8; q++) {
            uint8_t *d = dst + st[q];
            const uint8_t *s = src + i + q;
            const int w = t - i - q;
            for (int jj = j; jj < w; jj++)
                d[jj] = s[col[jj]];
        }
        start = st[7] + (t - i - 7);
    }
    for (; i < r; i++) {
        uint8_t *d = dst + start;
        const uint8_t *s = src + i;
        const int w = t - i;
        for (int j = 0; j < w; j++)
            d[j] = s[col[j]];
        start += w;
    }
    for (int j = 0; j < c; j++)
        dst[start + j] = src[col[j] + r];
}

void
polar_rate_matching_enc(uint8_t *out, int e, const uint8_t *in, int k, int n_max, int i_il,
                        int n_pc, int n_pc_wm, int i_bil)
{
    TVK_ASSERT(k >= 1 && e >= 1);
    const int n = polar_get_n(k, e, n_max);
    TVK_ASSERT(n <= POLAR_N_LOG_MAX);
    const int len = 1 << n;
    TVK_ASSERT(k <= len);
    if (i_il)
        TVK_ASSERT(k <= POLAR_K_IL_MAX);

    DsuStackGuard g0((size_t)len), g1((size_t)len), g2((size_t)len);
    uint8_t *a = g0.as<uint8_t>(), *b = g1.as<uint8_t>(), *sel = g2.as<uint8_t>();

    // Payload one bit per byte (whole bytes unpacked; len is a multiple of 8).
    lte_unpack_bits(a, in, (k + 7) / 8);
    uint8_t *payload = a, *work = b;
    if (i_il) {
        polar_interleave_bits(b, a, k);
        payload = b;
        work = a;
    }

    int32_t pc_pos[POLAR_N_PC_MAX];
    build_select_table(sel, pc_pos, work, n, k, n_pc, n_pc_wm, e);

    // u: payload bits at the information positions in ascending order.
    uint8_t *u = work;
    for (int i = 0; i < n_pc; i++)
        sel[pc_pos[i]] = 0;
    for (int i = 0, j = 0; i < len; i++)
        u[i] = sel[i] ? payload[j++] : 0;
    // Parity checks (TS 38.212 5.3.1.2) from u with every check still 0.
    uint8_t pc_val[POLAR_N_PC_MAX];
    for (int i = 0; i < n_pc; i++) {
        uint8_t x = 0;
        for (int p = pc_pos[i] - 5; p >= 0; p -= 5)
            x ^= u[p];
        pc_val[i] = x;
    }
    for (int i = 0; i < n_pc; i++)
        u[pc_pos[i]] = pc_val[i];

    polar_transform(u, n);
    uint8_t *y = payload;
    polar_subblock_interleave(y, u, n);

    DsuStackGuard gt(i_bil ? (size_t)e : 0);
    uint8_t *dst = i_bil ? gt.as<uint8_t>() : out;
    if (e >= len) {
        for (int o = 0; o < e; o += len)
            memcpy(dst + o, y, (size_t)(e - o < len ? e - o : len));
    } else if (16 * k > 7 * e) {
        memcpy(dst, y, (size_t)e);
    } else {
        memcpy(dst, y + len - e, (size_t)e);
    }
    if (i_bil)
        polar_tri_interleave(out, dst, e);
}
