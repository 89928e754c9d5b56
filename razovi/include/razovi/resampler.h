/// Polyphase FIR resampler of complex baseband streams by a rational factor
/// L/M (up by L, down by M), for one or more channels that share one phase.
///
/// The resampler keeps its own per-channel history, so a stream may be pushed
/// through it in pieces of any size: the output does not depend on the cut.
/// Counted from creation, output k is
///   y[k] = sum_r x[floor(k M / L) + r] * proto[(L - 1 - (k M mod L)) + r L]
/// (r = 0 .. T-1), where x counts the zeros of RESAMPLER_ZERO_HISTORY first.
/// No lock: one thread at a time creates, uses and frees a resampler.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Resampler Resampler;

/// Samples of history per channel.
#define RESAMPLER_HISTORY_LEN 1024

/// Creation flags.
enum {
    RESAMPLER_FORCE_SCALAR = 1, ///< never use the unrolled kernels
    RESAMPLER_ZERO_HISTORY = 2, ///< start with T + 1 held zeros: output starts with the input
};

/// Prototype types of resampler_init().
enum {
    RESAMPLER_FILTER_RRC = 1,  ///< root-raised cosine
    RESAMPLER_FILTER_SINC = 2, ///< Kaiser-windowed sinc
};

/// Designs a prototype of taps * up coefficients and creates the resampler.
/// @param type RESAMPLER_FILTER_*
/// @param taps taps per phase T
/// @param down M, @param up L (reduced by the caller)
/// @param flags RESAMPLER_* creation flags
/// @param channels number of parallel streams (>= 1)
/// @param cutoff fraction of the input sample rate
/// @param rolloff read for RESAMPLER_FILTER_RRC only
/// @param beta Kaiser parameter (kaiser_beta())
/// @param gain linear amplitude gain
/// @return the resampler (free with resampler_end()), or null on bad
///         parameters (see resampler_new()), an unknown type, a failed design
///         or exhausted memory
Resampler *resampler_init(int type, int taps, int down, int up, int flags, int channels,
                          float cutoff, float rolloff, float beta, float gain);

/// Creates a resampler from a prototype of taps * up floats (copied).
/// @return the resampler, or null when channels < 1, taps, down or up < 1,
///         memory is exhausted, or a batch would need more input than the
///         RESAMPLER_HISTORY_LEN samples of history (it could never produce output)
Resampler *resampler_new(const float *proto, int taps, int down, int up, int flags, int channels);

/// Consumes in[c][in_offset .. in_offset + n - 1] of every channel and writes
/// the outputs it completes from out[c][0] on. Each output array needs room
/// for the outputs of n inputs plus one batch (or one group or cycle of the
/// unrolled kernels), 16-byte aligned. @return outputs written per channel
/// (0 for n <= 0)
int resampler_process(Resampler *r, CFloat *const out[], const CFloat *const in[], int in_offset,
                      int n);

/// Advances past n input samples without reading them: returns the outputs
/// the held samples and n more would have given, and leaves zeros as history.
int resampler_out_count(Resampler *r, int n);

/// Frees the resampler (not null).
void resampler_end(Resampler *r);

#ifdef __cplusplus
}
#endif
