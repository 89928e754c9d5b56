// Decoding of NR uplink control information: repetition, simplex,
// Reed-Muller and segmented CRC-aided polar codes, with the DTX decision of
// the small codes.
#include "libltephy/nr_uci_dec.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/nr_enc.h"
#include "libltephy/polar.h"
#include "libltephy/rm.h"

#include <math.h>
#include <string.h>

// Turns the soft bits of one control message into payload bits, choosing the code by payload size
// k: a plain sum for 1 bit, simplex for 2, Reed-Muller up to 11 and polar from 12 up. For the
// small codes the decoder's metric is weighed against the energy of the soft bits, scaled by
// thresholds such as these, to decide whether anything was sent; polar payloads rely on the
// decoder's result instead. A rejected payload has each bit set to 2, so callers must expect that
// value.
const float nr_uci_dtx_thr_default[NR_UCI_DTX_THR_COUNT] = {2.3f, 2.7f,  2.9f,  3.2f, 4.4f,
                                                            5.4f, 2.07f, 2.11f, 2.54f};

// Scores the four words (b0, b1, b0 xor b1), a positive soft value speaking for a 1, and keeps the
// best. Sums of 5, -3, -4 score 2, -12, 4 and 6, so the output is 1, 1. The scores add up to zero,
// so the result is never negative; a tie keeps the smaller word.
int
simplex2_decode(uint8_t *out, int a0, int a1, int a2)
{
    int best = 0, best_v = 0;
    for (int v = 0; v < 4; v++) {
        const int b0 = v >> 1, b1 = v & 1, b2 = b0 ^ b1;
        const int corr = (b0 ? a0 : -a0) + (b1 ? a1 : -a1) + (b2 ? a2 : -a2);
        if (v == 0 || corr > best) {
            best = corr;
            best_v = v;
        }
    }
    out[0] = (uint8_t)(best_v >> 1);
    out[1] = (uint8_t)(best_v & 1);
    return best;
}

bool
uci_dtx_test(const NrUciDec *d, int metric, int k, const int8_t *soft, int e, int stride)
{
    TVK_ASSERT(k >= 1 && k <= 11);
    const float *T = d->dtx_thr;
    int64_t norm2 = 0;
    int len;
    // The energy must cover the positions that for_code_bits visits, or metric and threshold would
    // not be comparable.
    if (stride != 1 && k <= 2 && stride > 0) {
        for (int pos = 0; pos < e; pos += stride) {
            norm2 += (int)soft[pos] * soft[pos];
            if (pos + 1 < e)
                norm2 += (int)soft[pos + 1] * soft[pos + 1];
        }
        len = 2 * (e / stride);
    } else {
        for (int i = 0; i < e; i++)
            norm2 += (int)soft[i] * soft[i];
        len = e;
    }
    float t;
    // Up to five soft bits the threshold is zero, so only a metric of 0 counts as nothing sent.
    // Twelve soft bits of 10 with k = 1 and T[0] = 2.3 give sqrt(1200) * 2.3, rounded to 80, which
    // a metric of 120 exceeds.
    if (len <= 5)
        t = 0.0f;
    else if (k == 1 && len <= 10)
        t = T[6];
    else if (k >= 2 && len <= 16)
        t = T[7] + (float)(len - 6) / 10.0f * (T[8] - T[7]);
    else if (k <= 4)
        t = T[k - 1];
    else
        t = T[3] + (float)(k - 4) / 7.0f * (T[4] - T[3]);
    const long thr = lrintf(sqrtf((float)norm2) * t);
    const long m = metric < 0 ? -(long)metric : metric;
    return m <= thr;
}

// Code soft-bit positions of a one- or two-bit payload: every soft bit with
// stride 1 (or less), else the pair at each multiple of the stride.
template <typename F>
static void
for_code_bits(const int8_t *soft, int e, int stride, F &&f)
{
    if (stride <= 1) {
        for (int i = 0; i < e; i++)
            f(i, soft[i]);
        return;
    }
    int n = 0;
    for (int pos = 0; pos < e; pos += stride) {
        // n counts code bits, not positions, so the simplex caller's n % 3 stays in step across
        // the gaps.
        f(n++, soft[pos]);
        if (pos + 1 < e)
            f(n++, soft[pos + 1]);
    }
}

// One polar segment of kp payload bits from e soft bits into @p bits
// (packed, CRC included). @return the decoder's result, negative on failure
static int
decode_segment(const NrUciDec *d, uint8_t *bits, int kp, const int8_t *soft, int e)
{
    const int crc_len = kp <= 19 ? 6 : 11;
    int n_pc = 0, n_pc_wm = 0;
    if (crc_len == 6) {
        n_pc = 3;
        n_pc_wm = e - (kp + 6) + 3 > 192 ? 1 : 0;
    }
    return polar_decode(bits, kp + crc_len, soft, e, 10, 0, n_pc, n_pc_wm, 1,
                        crc_len == 6 ? POLAR_CRC_UCI6 : POLAR_CRC_UCI11, d->polar_decoder);
}

static void
decode_polar(const NrUciDec *d, uint8_t *out, int k, const int8_t *soft, int e)
{
    TVK_ASSERT(k >= 12 && k <= 1706 && "A >= 12 && A <= 1706");
    const int n_seg = (k >= 360 && e >= 1088) || k >= 1013 ? 2 : 1;
    const int kp = n_seg == 2 ? (k + 1) / 2 : k;
    const int ep = n_seg == 2 ? e / 2 : e;
    // An odd k split in two leaves one padding bit at the head of the first segment: k = 1013
    // gives kp = 507 and filler = 1.
    const int filler = n_seg * kp - k;
    uint8_t *bits = static_cast<uint8_t *>(dsu_stack_malloc((size_t)(k + 18 + 7) / 8));
    TVK_ASSERT(bits);
    int data_pos = 0;
    bool failed = false;
    for (int r = 0; r < n_seg; r++) {
        // A failed segment is still unpacked so that data_pos reaches k; the whole payload is then
        // overwritten, even if the other segment decoded.
        if (decode_segment(d, bits, kp, soft + (size_t)r * ep, ep) < 0)
            failed = true;
        for (int i = r == 0 ? filler : 0; i < kp; i++)
            out[data_pos++] = (uint8_t)((bits[i >> 3] >> (7 - (i & 7))) & 1);
    }
    dsu_stack_free(bits);
    TVK_ASSERT(data_pos == k && "data_pos == A");
    if (failed)
        memset(out, 2, (size_t)k);
}

void
decode_uci_polar(const NrUciDec *d, uint8_t *out, int k, const int8_t *soft, int e, int stride,
                 int dtx_detect)
{
    TVK_ASSERT(k >= 1 && k <= NR_UCI_MAX_BITS);
    if (e < 0)
        e = 0;
    if (k == 1) {
        int sum = 0;
        for_code_bits(soft, e, stride, [&](int, int8_t v) { sum += v; });
        // Without soft bits both sum and threshold are 0, so detection yields 2; with detection
        // off the same input decodes as 1.
        if (dtx_detect && uci_dtx_test(d, sum, 1, soft, e, stride))
            out[0] = 2;
        else
            out[0] = sum >= 0 ? 1 : 0;
        return;
    }
    if (k == 2) {
        int acc[3] = {0, 0, 0};
        for_code_bits(soft, e, stride, [&](int n, int8_t v) { acc[n % 3] += v; });
        const int metric = simplex2_decode(out, acc[0], acc[1], acc[2]);
        if (dtx_detect && uci_dtx_test(d, metric, 2, soft, e, stride))
            out[0] = out[1] = 2;
        return;
    }
    if (k <= 11) {
        const int metric = rm_decode(d->rm, out, k, soft, e, 1);
        if (dtx_detect && uci_dtx_test(d, metric, k, soft, e, stride))
            memset(out, 2, (size_t)k);
        return;
    }
    decode_polar(d, out, k, soft, e);
}

int
nr_uci_count_errors(const int8_t *soft, int e, const uint8_t *bits, int k)
{
    return nr_uci_count_errors_qm(soft, e, bits, k, 0);
}

int
nr_uci_count_errors_qm(const int8_t *soft, int e, const uint8_t *bits, int k, int qm)
{
    if (e <= 0 || k < 1)
        return 0;
    uint8_t *code = static_cast<uint8_t *>(dsu_stack_malloc((size_t)e));
    TVK_ASSERT(code);
    nr_encode_uci_polar(code, e, bits, k, k <= 2 ? qm : 0);
    const int n = lte_count_bit_errors(soft, code, e);
    dsu_stack_free(code);
    return n;
}
