// LTE transport-block encoding: TS 36.212 5.1.1 to 5.1.4 for turbo-coded
// transport channels.
#include "libltephy/lte_tb.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/bits.h"
#include "libltephy/crc.h"
#include "libltephy/turbo.h"
#include "libltephy/turbo_rm.h"

#include <string.h>

namespace
{

constexpr int MAX_CB = 6144; // Z
constexpr int CB_CRC = 24;   // L of the code-block CRC
constexpr int GROUP = 8;     // code blocks encoded at once, bit-sliced

// Index of the smallest size K+ with C K+ >= B', from the closed forms of
// the four stretches of Table 5.1.3-3 (steps of 8, 16, 32 and 64 bits).
int
k_plus_index(int bp, int c)
{
    if (40 * c >= bp)
        return 0;
    if (512 * c >= bp)
        return (bp - 32 * c - 1) / (8 * c);
    if (1024 * c >= bp)
        return 59 + (bp - 496 * c - 1) / (16 * c);
    if (2048 * c >= bp)
        return 91 + (bp - 992 * c - 1) / (32 * c);
    if (6144 * c >= bp)
        return 123 + (bp - 1984 * c - 1) / (64 * c);
    return -1;
}

void
put_crc24(uint8_t *p, uint32_t crc)
{
    p[0] = (uint8_t)(crc >> 16);
    p[1] = (uint8_t)(crc >> 8);
    p[2] = (uint8_t)crc;
}

inline int
block_e(const LteRmState *s, int i)
{
    return s->e_short + (i > s->last_short ? s->nl_qm : 0);
}

} // namespace

void
lte_block_segment(LteBlockSeg *seg, int a)
{
    TVK_ASSERT(a >= 0);
    const int b = a + 24;
    // TS 36.212 5.1.2: a block that fits Z is not segmented and carries no
    // code-block CRC.
    const int c = b <= MAX_CB ? 1 : (b + (MAX_CB - CB_CRC) - 1) / (MAX_CB - CB_CRC);
    const int bp = c == 1 ? b : b + CB_CRC * c;
    const int k_idx = k_plus_index(bp, c);
    TVK_ASSERT(k_idx >= 0);
    const int kp = lte_turbo_k[k_idx];
    int km = 0, cm = 0;
    if (c > 1 && k_idx > 0) {
        km = lte_turbo_k[k_idx - 1];
        cm = (c * kp - bp) / (kp - km);
    }
    seg->b = b;
    seg->c = c;
    seg->b_prime = bp;
    seg->k_plus = kp;
    seg->k_minus = km;
    seg->c_minus = cm;
    seg->f = cm * km + (c - cm) * kp - bp;
    seg->k_idx = k_idx;
}

int
lte_get_block_data_bits(int a)
{
    LteBlockSeg seg;
    lte_block_segment(&seg, a);
    return seg.c_minus * seg.k_minus + (seg.c - seg.c_minus) * seg.k_plus;
}

void
lte_turbo_encode_rm(LteRmState *s, const uint8_t *src, int stride, int k_idx, int r, int count)
{
    TVK_ASSERT(k_idx >= 0 && k_idx < LTE_TURBO_NB_SIZES);
    TVK_ASSERT(count >= 1 && count <= GROUP);
    const int k = lte_turbo_k[k_idx];
    const int rows = lte_turbo_rm_rows(k), kpi = 32 * rows, nd = kpi - (k + 4);
    const int kw = 3 * kpi;

    // Three streams of K_Pi bytes (the third with one spare byte) and w.
    const int e_max = block_e(s, r + count - 1);
    uint8_t *mem = static_cast<uint8_t *>(
            tvk_malloc((size_t)(3 * (kpi + 1) + kw + (count > 1 ? e_max : 0))));
    TVK_ASSERT(mem != nullptr);
    uint8_t *y0 = mem, *y1 = y0 + kpi + 1, *y2 = y1 + kpi + 1, *w = y2 + kpi + 1;
    lte_multi_turbo_enc(y0 + nd, y1 + nd, y2 + nd, src, stride, k_idx, count);
    memset(y0, 0x80, (size_t)nd);
    memset(y1, 0x80, (size_t)nd);
    memset(y2, 0x80, (size_t)nd);
    // Reading the third stream one element later, with element 0 repeated at
    // its end, is the +1 offset of its permutation (TS 36.212 5.1.4.1.1).
    y2[kpi] = y2[0];
    lte_subblock_interleave(w, y0, rows);
    lte_subblock_interleave_pair(w + kpi, y1, y2 + 1, rows);

    int ncb = kw;
    if (s->n_ir != 0 && s->n_ir / s->c < kw)
        ncb = s->n_ir / s->c;
    const int k0 = lte_turbo_rm_k0(rows, ncb, s->rv_idx);

    if (count == 1) {
        const int e = block_e(s, r);
        lte_turbo_rm_select(s->dst + s->dst_index, e, w, rows, k0, nd, ncb);
        s->dst_index += e;
    } else {
        // All blocks share K, N_cb and k0: each block's selection is a prefix
        // of the longest one.
        uint8_t *sel = w + kw;
        lte_turbo_rm_select(sel, e_max, w, rows, k0, nd, ncb);
        for (int b = 0; b < count; b++) {
            const int e = block_e(s, r + b);
            lte_bit_slice_extract(s->dst + s->dst_index, sel, e, b);
            s->dst_index += e;
        }
    }
    tvk_free(mem);
}

void
lte_transport_block_encode(uint8_t *dst, uint8_t *src, const LteTbEncodeParams *p)
{
    TVK_ASSERT((p->src_bits & 7) == 0);
    TVK_ASSERT(p->src_bits >= 0 && p->dst_bits >= 0 && p->nl_qm > 0);
    TVK_ASSERT(p->rv_idx >= 0 && p->rv_idx <= 3);
    const int a = p->src_bits;
    put_crc24(src + a / 8, lte_crc24a(src, a / 8));

    LteBlockSeg seg;
    lte_block_segment(&seg, a);
    const int F = seg.f, C1 = seg.c_minus;
    TVK_ASSERT(F == 0 && C1 == 0);

    LteRmState st;
    LteRmState *s = &st;
    s->dst = dst;
    s->dst_index = 0;
    s->rv_idx = p->rv_idx;
    s->n_ir = p->n_ir;
    s->nl_qm = p->nl_qm;
    s->g_prime = p->dst_bits / p->nl_qm;
    s->c = seg.c;
    s->last_short = seg.c - s->g_prime % seg.c - 1;
    s->e_short = p->nl_qm * (s->g_prime / seg.c);

    if (seg.c == 1) {
        lte_turbo_encode_rm(s, src, 0, seg.k_idx, 0, 1);
    } else {
        const int k = seg.k_plus, nbytes = k / 8 - 3;
        const int slot = (k / 8 + 38) & ~31;
        const int nslots = seg.c < GROUP ? seg.c : GROUP;
        uint8_t *work = static_cast<uint8_t *>(tvk_malloc((size_t)(nslots * slot)));
        TVK_ASSERT(work != nullptr);
        int src_index = 0;
        for (int r = 0; r < seg.c; r += GROUP) {
            const int count = seg.c - r < GROUP ? seg.c - r : GROUP;
            for (int b = 0; b < count; b++) {
                uint8_t *blk = work + b * slot;
                memcpy(blk, src + src_index, (size_t)nbytes);
                src_index += nbytes;
                put_crc24(blk + nbytes, lte_crc24b(blk, nbytes));
            }
            lte_turbo_encode_rm(s, work, slot, seg.k_idx, r, count);
        }
        const int B = seg.b;
        TVK_ASSERT((src_index * 8) == B);
        tvk_free(work);
    }
    TVK_ASSERT(s->dst_index == p->dst_bits);
}
