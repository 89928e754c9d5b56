/// Bit packing and soft-bit helpers shared by every coding chain.
///
/// Packed bits: bit i of a string is bit 7 - (i mod 8) of byte i / 8. One bit
/// per byte: each byte is 0 or 1 (0x00 or 0xFF in the mask variant). Soft
/// bits: signed 8-bit values, positive for bit 1, negative for bit 0, 0 for no
/// information; the hard decision is 1 for a value >= 0. Sums saturate at
/// -128 and +127. Counts of 0 or less do nothing (and count 0).
///
/// Pure functions over caller-owned memory, callable from any thread. Where a
/// routine allows it in place, dst may equal src; other overlaps are not
/// allowed. Each routine has a scalar twin with identical results, kept
/// with the library's tests (src/kernels_ref.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// dst[8k + b] = bit 7 - b of src[k], as 0 or 1, for k < n.
/// @param[out] dst 8 n bytes
/// @param[in] src n packed bytes
void lte_unpack_bits(uint8_t *dst, const uint8_t *src, int n);
/// As lte_unpack_bits() with 0x00 or 0xFF per bit.
void lte_unpack_bits_mask(uint8_t *dst, const uint8_t *src, int n);
/// Bit-slices up to eight streams: dst[8k + b] = sum over s < nstreams of
/// (bit 7 - b of src[s * stride + k]) << s, for k < n.
/// @param[out] dst 8 n bytes
/// @param[in] src first stream; stream s starts at src + s * stride
/// @param[in] stride distance between streams in bytes
/// @param[in] n bytes per stream
/// @param[in] nstreams 1..8; anything else aborts the process
void lte_bit_transpose(uint8_t *dst, const uint8_t *src, int stride, int n, int nstreams);
/// Packs n one-bit bytes, the first into the most significant bit; a non-zero
/// byte counts as 1. The unused low bits of a last partial byte are 0.
/// @param[out] dst (n + 7) / 8 bytes; may equal src
void lte_pack_bits(uint8_t *dst, const uint8_t *src, int n);

/// @return the number of i < n with (soft[i] >= 0) != ref[i] (ref is 0 or 1)
int lte_count_bit_errors(const int8_t *soft, const uint8_t *ref, int n);
/// As lte_count_bit_errors(), counting only positions where soft[i] != 0.
int lte_count_bit_errors_nonzero(const int8_t *soft, const uint8_t *ref, int n);

/// dst[i] = min(hi, max(lo, src[i])); in place allowed. With lo > hi every
/// result is hi.
void llr_clamp(int8_t *dst, const int8_t *src, int n, int lo, int hi);
/// dst[i] = saturate(dst[i] + src[i]); dst may equal src.
void llr_add_sat(int8_t *dst, const int8_t *src, int n);
/// dst[i] = saturate(dst[i] - src[i]); dst may equal src.
void llr_sub_sat(int8_t *dst, const int8_t *src, int n);
/// dst[i] = -src[i] where bits[i] is 1, src[i] where it is 0 (wrapping: -128
/// stays -128); in place allowed.
void llr_negate_by_bits(int8_t *dst, const int8_t *src, const uint8_t *bits, int n);

/// Saturating addition of src[0..n-1] into the circular buffer
/// buf[(pos + t) mod len]; n may exceed len (the buffer is swept again).
/// @param[in] pos start position, reduced modulo len
/// Nothing happens when len <= 0.
void llr_add_circ(int8_t *buf, int len, int pos, const int8_t *src, int n);
/// dst[t] = buf[(pos + t) mod len] for t < n. Nothing happens when len <= 0.
void circ_buf_read(uint8_t *dst, const uint8_t *buf, int pos, int len, int n);
/// buf[(pos + t) mod len] = src[t] for t < n (later values win when n > len).
/// Nothing happens when len <= 0.
void circ_buf_write(uint8_t *buf, int pos, int len, const uint8_t *src, int n);

/// Bit plane @p plane of bit-sliced bytes: dst[i] = (src[i] >> plane) & 1
/// for i < len; plane is 0..7.
void lte_bit_slice_extract(uint8_t *dst, const uint8_t *src, int len, int plane);

#ifdef __cplusplus
}
#endif
