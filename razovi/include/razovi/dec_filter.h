/// Decimation chains: lower the sample rate of one stream of complex
/// single-precision samples by an integer factor 2^a 3^b, in stages of 3 and
/// of 2, each a 16-tap Kaiser-windowed sinc resampler. Input arrives in blocks
/// of any size; every block of final output goes to a callback. No lock: one
/// thread at a time uses a chain.
///
/// Also here: copy_interleave(), a byte-matrix transpose.
#pragma once

#include "razovi/cfloat.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DecFilter DecFilter;

/// Receives final output: @p count samples at @p samples (length = count
/// times the output unit, 1 here). Called from dec_filter_process().
typedef void DecFilterOutputFn(void *opaque, const void *samples, int length, int count);

/// Builds a chain for the factor @p n (>= 1, of the form 2^a 3^b).
/// @param cutoff cutoff of the final stage of 2, as a fraction of that stage's
///        input rate (used only for even n); the other stages use 0.142
/// @return the chain, or null when n has a prime factor above 3 or memory is
///         exhausted. n < 1 is a programming error (assertion "n == 1").
DecFilter *dec_filter_init(int n, DecFilterOutputFn *callback, void *opaque, float cutoff);

/// Pushes @p n samples through the chain; the callback runs zero or more
/// times. Samples 16-byte aligned take the fast path (no copy).
void dec_filter_process(DecFilter *f, const CFloat *samples, int n);

/// Releases the chain (not null).
void dec_filter_end(DecFilter *f);

/// Delay of a chain built with these parameters, in input samples, measured
/// at the half-height point of its step response: -21 n when no output
/// reaches one half, INT32_MIN when the chain or its buffer cannot be made.
int dec_filter_measure_delay(int n, float cutoff);

/// Byte-matrix transpose: dst[r * dst_stride + c] = src[c * src_stride + r]
/// for r < len, c < n (n rows of len bytes into len rows of n bytes).
void copy_interleave(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int n,
                     int len);

#ifdef __cplusplus
}
#endif
