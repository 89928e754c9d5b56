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
    const int len = 1 << n, blk = len >> 5;
    const uint8_t *p = polar_subblock_pattern();

    // Rate-matching pre-freezing (TS 38.212 5.4.1.1, 5.3.1.2): 1 = usable.
    memset(mark, 1, (size_t)len);
    if (e < len) {
        if (16 * k > 7 * e) {
            for (int m = e; m < len; m++)
                mark[p[m / blk] * blk + m % blk] = 0;
        } else {
            for (int m = 0; m < len - e; m++)
                mark[p[m / blk] * blk + m % blk] = 0;
            const int t =
                    4 * e >= 3 * len ? (3 * len - 2 * e + 3) / 4 : (9 * len - 4 * e + 15) / 16;
            memset(mark, 0, (size_t)t);
        }
    }

    memset(sel, 0, (size_t)len);
    const uint16_t *q = polar_reliability_seq(n);
    TVK_ASSERT(q != nullptr);
    const int want = k + n_pc;
    int accepted = 0, npc = 0;
    for (int i = len - 1; i >= 0 && accepted < want; i--) {
        const int pos = q[i];
        if (!mark[pos])
            continue;
        sel[pos] = 0xff;
        if (++accepted > k + n_pc_wm)
            pc_insert(pc_pos, &npc, pos);
    }
    // More bits than rate matching leaves positions for: no code exists.
    TVK_ASSERT(accepted == want);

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
    TVK_ASSERT(k >= 0 && k <= POLAR_K_IL_MAX);
    int bucket;
    const uint8_t *pat = polar_il_scan_pattern(k, &bucket);
    const int off = bucket - k;
    int o = 0;
    for (int i = 0; i < bucket; i++) {
        const int pos = pat[i] - off;
        if (pos >= 0)
            dst[o++] = src[pos];
    }
}

void
polar_deinterleave_bits(uint8_t *dst, const uint8_t *src, int k)
{
    TVK_ASSERT(k >= 0 && k <= POLAR_K_IL_MAX);
    int bucket;
    const uint8_t *pat = polar_il_scan_pattern(k, &bucket);
    const int off = bucket - k;
    int o = 0;
    for (int i = 0; i < bucket; i++) {
        const int pos = pat[i] - off;
        if (pos >= 0)
            dst[pos] = src[o++];
    }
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

void
polar_subblock_interleave(uint8_t *dst, const uint8_t *src, int n)
{
    TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    const uint8_t *p = polar_subblock_pattern();
    const size_t blk = (size_t)1 << (n - 5);
    for (int i = 0; i < 32; i++)
        memcpy(dst + i * blk, src + p[i] * blk, blk);
}

void
polar_subblock_deinterleave(uint8_t *dst, const uint8_t *src, int n)
{
    TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    const uint8_t *p = polar_subblock_pattern();
    const size_t blk = (size_t)1 << (n - 5);
    for (int i = 0; i < 32; i++)
        memcpy(dst + p[i] * blk, src + i * blk, blk);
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
    int o = 0;
    for (int j = 0; j < t; j++) {
        int idx = j;
        for (int i = 0; i < t - j && idx < e; i++) {
            dst[idx] = src[o++];
            idx += t - i;
        }
    }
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
