// Tail-biting convolutional code of TS 36.212 5.1.3.1, its rate matching
// (5.1.4.2) and the decoder driver.
#include "libltephy/conv.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/bits.h"
#include "libltephy/phy_lib.h"

#include <string.h>

namespace
{

// Generators 133, 171, 165 (octal), bit-reversed so that bit j taps c(k - j):
// the octal constants of TS 36.212 list the tap of c(k) first.
constexpr unsigned
reverse7(unsigned g)
{
    unsigned r = 0;
    for (int j = 0; j < 7; j++)
        r |= ((g >> j) & 1) << (6 - j);
    return r;
}
constexpr unsigned CONV_G[3] = {reverse7(0133), reverse7(0171), reverse7(0165)};

constexpr uint8_t CONV_PERM[32] = {1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31,
                                   0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30};

inline int
payload_bit(const uint8_t *p, int i)
{
    return (p[i >> 3] >> (7 - (i & 7))) & 1;
}

// Position within the interleaved stream of stream bit i, for every i.
void
conv_deinterleave_map(uint16_t *t, int k)
{
    const uint16_t *pre = lte_conv_deinterleave_table(k);
    if (pre) {
        memcpy(t, pre, sizeof(uint16_t) * (size_t)k);
        return;
    }
    const int rows = (k + 31) >> 5, nd = 32 * rows - k;
    int idx = 0;
    for (int c : CONV_PERM)
        for (int r = 0; r < rows; r++) {
            const int f = c + 32 * r - nd;
            if (f >= 0)
                t[f] = (uint16_t)idx++;
        }
}

} // namespace

void
lte_conv_enc(uint8_t *d0, uint8_t *d1, uint8_t *d2, const uint8_t *payload, int k)
{
    const int n_bits = k;
    TVK_ASSERT(n_bits >= 6);
    // Window: bit j = c(k - j); it starts with the last six payload bits
    // (tail-biting).
    unsigned win = 0;
    for (int j = k - 6; j < k; j++)
        win = (win << 1) | (unsigned)payload_bit(payload, j);
    uint8_t *d[3] = {d0, d1, d2};
    for (int i = 0; i < k; i++) {
        win = ((win << 1) | (unsigned)payload_bit(payload, i)) & 0x7F;
        for (int g = 0; g < 3; g++)
            d[g][i] = (uint8_t)(__builtin_popcount(win & CONV_G[g]) & 1);
    }
}

void
lte_subblock_interleave_conv(uint8_t *dst, const uint8_t *stream, int k)
{
    const int rows = (k + 31) >> 5, nd = 32 * rows - k;
    int idx = 0;
    for (int c : CONV_PERM)
        for (int r = 0; r < rows; r++) {
            const int f = c + 32 * r - nd;
            if (f >= 0)
                dst[idx++] = stream[f];
        }
}

void
lte_conv_encode_rm(uint8_t *dst, int e, const uint8_t *payload, int k)
{
    if (e <= 0)
        return;
    uint8_t *scratch = static_cast<uint8_t *>(tvk_malloc((size_t)(6 * k)));
    TVK_ASSERT(scratch != nullptr);
    uint8_t *d = scratch, *w = scratch + 3 * k;
    lte_conv_enc(d, d + k, d + 2 * k, payload, k);
    for (int g = 0; g < 3; g++)
        lte_subblock_interleave_conv(w + g * k, d + g * k, k);
    for (int t = 0; t < e; t += 3 * k) {
        const int n = e - t < 3 * k ? e - t : 3 * k;
        memcpy(dst + t, w, (size_t)n);
    }
    tvk_free(scratch);
}

void
lte_conv_decode_rm(uint8_t *out, int k, const int8_t *soft, int e)
{
    TVK_ASSERT(k >= 6);
    const int n3 = 3 * k;
    // The 16-bit map first, so that it is aligned; then the soft buffers.
    uint16_t *map = static_cast<uint16_t *>(
            tvk_malloc(sizeof(uint16_t) * (size_t)k + (size_t)(n3 + 4 * k)));
    TVK_ASSERT(map != nullptr);
    int8_t *buf = reinterpret_cast<int8_t *>(map + k);
    int8_t *groups = buf + n3;
    const int first = e < n3 ? (e > 0 ? e : 0) : n3;
    memcpy(buf, soft, (size_t)first);
    memset(buf + first, 0, (size_t)(n3 - first));
    if (e > n3)
        llr_add_circ(buf, n3, 0, soft + n3, e - n3);
    // The branch metrics cover -7..7 only: clamp whatever the length.
    llr_clamp(buf, buf, n3, -7, 7);

    conv_deinterleave_map(map, k);
    for (int i = 0; i < k; i++) {
        const int j = map[i];
        int8_t *g = groups + 4 * i;
        g[0] = buf[j];
        g[1] = buf[k + j];
        g[2] = buf[2 * k + j];
        g[3] = g[2];
    }
    lte_viterbi_decode(out, groups, k);
    tvk_free(map);
}
