/// Small numeric and bit-level services of the signal-processing library:
/// frequency shift by a phase rotator, energy, correlation and power
/// statistics of complex vectors, gcd and lcm, bit and byte string copies,
/// and the bit width of a sample format. No heap, no state: any thread on
/// distinct data.
///
/// Bit strings are numbered from the most significant bit of their first
/// byte: bit offset o is bit 7 - (o mod 8) of byte o / 8.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Accumulator of vec_power_stats(); a zeroed record starts a measurement.
typedef struct PowerStats {
    double power_sum;    ///< sum of |x|^2 of every sample seen (full scale 1.0)
    float max_power;     ///< largest |x|^2
    float max_amplitude; ///< largest absolute value of a real or imaginary part
    int64_t sat_count;   ///< real and imaginary parts with absolute value above 1.0
    int64_t n_samples;   ///< samples seen
} PowerStats;

/// Sample formats of the decimation filters.
enum {
    SAMPLE_FORMAT_NONE = 0, ///< no sample (0 bits)
    SAMPLE_FORMAT_32 = 1,   ///< one 32-bit sample
    SAMPLE_FORMAT_CF32 = 2, ///< one complex float sample (64 bits)
};

/// dst[k] = src[k] e^(i (phase0 + k phase_step)), k = 0 .. n - 1, by a phase
/// rotator in single precision (never renormalised). dst may equal src.
/// @param phase_step, phase0 radians
void freq_shift(CFloat *dst, const CFloat *src, int32_t n, float phase_step, float phase0);

/// freq_shift() of n_vectors pairs dst[v] <- src[v]; every vector gets exactly
/// the same factors. dst[v] may equal src[v].
void freq_shift_multi(CFloat *const dst[], const CFloat *const src[], int32_t n, int32_t n_vectors,
                      float phase_step, float phase0);

/// Sum of re^2 + im^2 over n samples (four single-precision lanes).
float vec_energy(const CFloat *x, int32_t n);

/// Sum of a[k] conj(b[k]) over n samples (four single-precision lanes).
CFloat vec_cdot(const CFloat *a, const CFloat *b, int32_t n);

/// acc[k] = (re^2 + im^2) of x[k], plus acc[k].
void vec_acc_power(float *acc, const CFloat *x, int32_t n);

/// Folds n samples into @p stats (sum, peaks, saturated parts, count).
void vec_power_stats(PowerStats *stats, const CFloat *x, int32_t n);

/// Greatest common divisor by Euclid's algorithm (truncating remainder):
/// gcd(a, 0) = a, gcd(0, b) = b.
int32_t gcd(int32_t a, int32_t b);

/// a * b / gcd(a, b) with the product formed in 64 bits; 0 when a or b is 0.
int32_t lcm(int32_t a, int32_t b);

/// Copies n_bits bits from src at bit offset src_bit to dst at bit offset
/// dst_bit; the other bits of dst are unchanged. Reads and writes only the
/// bytes that hold bits of the two ranges. dst and src must not overlap.
void bit_copy(uint8_t *dst, const uint8_t *src, uint64_t dst_bit, uint64_t src_bit,
              uint64_t n_bits);

/// Sets bits 0 .. n_bits - 1 of buf to one; the other bits of the last byte
/// are unchanged.
void bit_set_ones(uint8_t *buf, uint64_t n_bits);

/// dst[k] = a[k] ^ b[k] for k < len; dst may equal a or b.
void xor_bytes(uint8_t *dst, const uint8_t *a, const uint8_t *b, uint32_t len);

/// Bits of one sample of a format: 0, 32, 64 for SAMPLE_FORMAT_NONE, _32,
/// _CF32; 0 for any other code.
int sample_format_bits(int format);

#ifdef __cplusplus
}
#endif
