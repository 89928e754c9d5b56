// PRB codecs (uncompressed 16-bit and block floating point), vectorised for
// the processor build. Bit-identical to the scalar references: same
// exponent, same clamping in floats, round to nearest even.
#include "libcutils/assert.h"
#include "radio/oran.h"
#include "simd/f32.h"

#include <string.h>

using namespace simd::f32;

namespace
{

/// Floats per vector, and vectors per PRB (24 floats).
constexpr int W = LANES;
constexpr int NV = 24 / W;

} // namespace

namespace
{

typedef unsigned __int128 u128;

// Puts k straight into the exponent field over a zero mantissa: k = 3 gives 130 << 23, which reads
// as 8.0. k must stay within -126..127; the callers here use -15..15.
inline float
pow2f(int k)
{
    uint32_t bits = (uint32_t)(k + 127) << 23;
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// Eight B-bit fields make B bytes.
template <int B>
inline void
pack8(uint8_t *o, const int32_t *q)
{
    // With B = 16 the eight fields fill 128 bits, hence the wide accumulator. The mask strips the
    // sign extension, so a negative value does not spill into its neighbours.
    u128 acc = 0;
    for (int i = 0; i < 8; i++)
        acc = (acc << B) | (u128)((uint32_t)q[i] & ((1u << B) - 1));
    for (int k = 0; k < B; k++)
        o[k] = (uint8_t)(acc >> (8 * (B - 1 - k)));
}

template <int B>
inline void
unpack8(int32_t *q, const uint8_t *in)
{
    u128 acc = 0;
    for (int k = 0; k < B; k++)
        acc = (acc << 8) | in[k];
    for (int i = 0; i < 8; i++) {
        uint32_t f = (uint32_t)(acc >> (B * (7 - i))) & ((1u << B) - 1);
        // Moves the field's top bit to bit 31 and shifts back arithmetically, which extends the
        // sign: with B = 9, 0x1FF becomes -1.
        q[i] = (int32_t)(f << (32 - B)) >> (32 - B);
    }
}

// Scales, clamps and rounds the 24 values of one PRB.
inline void
quantize24(int32_t *q, const float *v, float scale, int b)
{
    Vf s = vf_set1(scale);
    Vf lo = vf_set1(-(float)(1 << (b - 1)));
    // The float limit is one above the largest code; the integer minimum after rounding makes the
    // exact cut. For b = 8, 127.6 rounds to 128 and is stored as 127.
    Vf hi = vf_set1((float)(1 << (b - 1)));
    Vi hii = vi_set1((1 << (b - 1)) - 1);
    for (int k = 0; k < NV; k++) {
        Vf x = vf_min(vf_max(vf_mul(vf_loadu(v + k * W), s), lo), hi);
        vi_storeu(q + k * W, vi_min(vf_to_vi(x), hii));
    }
}

inline float
max_abs24(const float *v)
{
    Vf m = vf_abs(vf_loadu(v));
    for (int k = 1; k < NV; k++)
        m = vf_max(m, vf_abs(vf_loadu(v + k * W)));
    return vf_hmax(m);
}

// Picks e so that m * 2^(15 - e) lies in [2^(b-2), 2^(b-1)), the best fit for a signed b-bit
// field. For m = 0.5 and b = 9, e = -1 + 17 - 9 = 7 and the peak scales to 128. A zero peak gives
// 0; a peak too large for e = 15 is saturated by quantize24().
inline int
exponent(float m, int b)
{
    uint32_t bits;
    memcpy(&bits, &m, 4);
    int e = (int)((bits >> 23) & 0xFF) - 127 + 17 - b;
    return e < 0 ? 0 : (e > 15 ? 15 : e);
}

template <int B>
int
compress_bfp(uint8_t *o, const float *v, int n_prb)
{
    alignas(32) int32_t q[24];
    for (int p = 0; p < n_prb; p++, v += 24) {
        // One exponent serves all 24 values and goes out in the byte before them, so a PRB takes 3
        // * B + 1 bytes: 28 for B = 9.
        int e = exponent(max_abs24(v), B);
        quantize24(q, v, pow2f(15 - e), B);
        *o++ = (uint8_t)e;
        pack8<B>(o, q);
        pack8<B>(o + B, q + 8);
        pack8<B>(o + 2 * B, q + 16);
        o += 3 * B;
    }
    return n_prb * (3 * B + 1);
}

template <int B>
int
decompress_bfp(float *v, const uint8_t *in, int n_prb)
{
    alignas(32) int32_t q[24];
    for (int p = 0; p < n_prb; p++, v += 24) {
        // 2^(e - 15) is the exact inverse of the scale compress_bfp() applied.
        Vf s = vf_set1(pow2f((in[0] & 0xF) - 15));
        in++;
        unpack8<B>(q, in);
        unpack8<B>(q + 8, in + B);
        unpack8<B>(q + 16, in + 2 * B);
        in += 3 * B;
        for (int k = 0; k < NV; k++)
            vf_storeu(v + k * W, vf_mul(vi_to_vf(vi_loadu(q + k * W)), s));
    }
    return n_prb * (3 * B + 1);
}

int
compress_raw(uint8_t *o, const float *v, int n_prb)
{
    alignas(32) int32_t q[24];
    for (int p = 0; p < n_prb; p++, v += 24) {
        quantize24(q, v, 32767.0f, 16);
        for (int i = 0; i < 24; i++) {
            *o++ = (uint8_t)((uint32_t)q[i] >> 8);
            *o++ = (uint8_t)q[i];
        }
    }
    return n_prb * 48;
}

int
decompress_raw(float *v, const uint8_t *in, int n_prb)
{
    alignas(32) int32_t q[24];
    // 32767 * 32769 = 2^30 - 1, so this factor equals 1 / 32767 to within one part in 2^30.
    Vf s = vf_set1(32769.0f / 1073741824.0f);
    for (int p = 0; p < n_prb; p++, v += 24) {
        for (int i = 0; i < 24; i++, in += 2)
            q[i] = (int16_t)((in[0] << 8) | in[1]);
        for (int k = 0; k < NV; k++)
            vf_storeu(v + k * W, vf_mul(vi_to_vf(vi_loadu(q + k * W)), s));
    }
    return n_prb * 48;
}

typedef int CompressFn(uint8_t *o, const float *v, int n_prb);
typedef int DecompressFn(float *v, const uint8_t *in, int n_prb);

// Indexed directly by field width. Entry 0 is null and is not reached, because width_of() maps 0
// to 16.
template <int... B> struct Tables {
    static constexpr CompressFn *comp[] = {nullptr, compress_bfp<B>...};
    static constexpr DecompressFn *decomp[] = {nullptr, decompress_bfp<B>...};
};
using BfpTables = Tables<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16>;

int
width_of(int ud_comp_hdr)
{
    int w = (ud_comp_hdr >> 4) & 0xF;
    return w == 0 ? 16 : w;
}

} // namespace

int
oran_compress_prbs(uint8_t *out, const CFloat *samples, int first_sc, int n_prb, int ud_comp_hdr)
{
    int method = ud_comp_hdr & 0xF;
    TVK_ASSERT(method == 0 || method == 1);
    // Null samples stand for silence: zero bytes decode to zero values in both formats.
    if (!samples) {
        int n = oran_prb_size(ud_comp_hdr) * n_prb;
        memset(out, 0, (size_t)n);
        return n;
    }
    const float *v = &samples[first_sc].re;
    if (method == 0)
        return compress_raw(out, v, n_prb);
    return BfpTables::comp[width_of(ud_comp_hdr)](out, v, n_prb);
}

int
oran_decompress_prbs(CFloat *samples, const uint8_t *in, int n_prb, int ud_comp_hdr)
{
    int method = ud_comp_hdr & 0xF;
    TVK_ASSERT(method == 0 || method == 1);
    if (method == 0)
        return decompress_raw(&samples[0].re, in, n_prb);
    return BfpTables::decomp[width_of(ud_comp_hdr)](&samples[0].re, in, n_prb);
}
