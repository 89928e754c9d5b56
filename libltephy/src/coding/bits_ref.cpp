// Scalar references of the bit and soft-bit kernels.
#include "kernels_ref.h"

#include "libcutils/assert.h"
#include "libltephy/bits.h"

static inline int8_t
sat8(int v)
{
    return (int8_t)(v > 127 ? 127 : v < -128 ? -128 : v);
}

void
lte_unpack_bits_ref(uint8_t *dst, const uint8_t *src, int n)
{
    for (int k = 0; k < n; k++)
        for (int b = 0; b < 8; b++)
            dst[8 * k + b] = (src[k] >> (7 - b)) & 1;
}

void
lte_unpack_bits_mask_ref(uint8_t *dst, const uint8_t *src, int n)
{
    for (int k = 0; k < n; k++)
        for (int b = 0; b < 8; b++)
            dst[8 * k + b] = ((src[k] >> (7 - b)) & 1) ? 0xFF : 0;
}

void
lte_bit_transpose_ref(uint8_t *dst, const uint8_t *src, int stride, int n, int nstreams)
{
    TVK_ASSERT(nstreams >= 1 && nstreams <= 8);
    for (int k = 0; k < n; k++)
        for (int b = 0; b < 8; b++) {
            unsigned v = 0;
            for (int s = 0; s < nstreams; s++)
                v |= ((src[(long)s * stride + k] >> (7 - b)) & 1u) << s;
            dst[8 * k + b] = (uint8_t)v;
        }
}

void
lte_pack_bits_ref(uint8_t *dst, const uint8_t *src, int n)
{
    for (int k = 0; k * 8 < n; k++) {
        unsigned v = 0;
        for (int b = 0; b < 8 && 8 * k + b < n; b++)
            v |= (src[8 * k + b] != 0 ? 1u : 0u) << (7 - b);
        dst[k] = (uint8_t)v;
    }
}

int
lte_count_bit_errors_ref(const int8_t *soft, const uint8_t *ref, int n)
{
    int e = 0;
    for (int i = 0; i < n; i++)
        e += (soft[i] >= 0) != (ref[i] != 0);
    return e;
}

int
lte_count_bit_errors_nonzero_ref(const int8_t *soft, const uint8_t *ref, int n)
{
    int e = 0;
    for (int i = 0; i < n; i++)
        e += soft[i] != 0 && (soft[i] >= 0) != (ref[i] != 0);
    return e;
}

void
llr_clamp_ref(int8_t *dst, const int8_t *src, int n, int lo, int hi)
{
    for (int i = 0; i < n; i++) {
        int v = src[i] < lo ? lo : src[i];
        dst[i] = sat8(v > hi ? hi : v);
    }
}

void
llr_add_sat_ref(int8_t *dst, const int8_t *src, int n)
{
    for (int i = 0; i < n; i++)
        dst[i] = sat8(dst[i] + src[i]);
}

void
llr_sub_sat_ref(int8_t *dst, const int8_t *src, int n)
{
    for (int i = 0; i < n; i++)
        dst[i] = sat8(dst[i] - src[i]);
}

void
llr_negate_by_bits_ref(int8_t *dst, const int8_t *src, const uint8_t *bits, int n)
{
    for (int i = 0; i < n; i++)
        dst[i] = bits[i] ? (int8_t)(uint8_t)(0u - (uint8_t)src[i]) : src[i];
}

void
lte_bit_slice_extract_ref(uint8_t *dst, const uint8_t *src, int len, int plane)
{
    for (int i = 0; i < len; i++)
        dst[i] = (src[i] >> plane) & 1;
}
