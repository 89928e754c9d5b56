/// Fading processes of Rayleigh paths: white complex Gaussian noise shaped by
/// a Doppler filter running at a fixed fraction (0.2) of its own rate, then
/// interpolated to the sample rate by a polyphase resampler and a chain of
/// CIC interpolators. The realised maximum Doppler is 0.2 f_s / M for the
/// integer total interpolation M chosen from the normalised Doppler.
#pragma once

#include "common/rnd.h"
#include "razovi/cfloat.h"
#include "razovi/ltechannels.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Interpolation plan of a generator.
typedef struct FadingFactors {
    int32_t up2;        ///< resampler interpolation (1: no resampler)
    int32_t cic_factor; ///< total CIC interpolation S (1: no chain)
    int32_t n_cic;      ///< CIC stages (0 .. 3)
    int32_t cic[3];     ///< per-stage factor
    int32_t taps;       ///< Gaussian spectrum: prototype taps
    float gain_k;       ///< classical spectrum: Doppler filter input gain
    float b;            ///< Gaussian spectrum: normalised half-width after scaling
} FadingFactors;

typedef struct FadingGen FadingGen;

/// The interpolation plan for a path type, normalised Doppler h = f_d / f_s
/// and path gain g. @return 0, or -1 for a type without fading
int fading_gen_factors(int type, float h, float g, FadingFactors *f);

/// A generator for n_links links, warmed up (its first up2 * S outputs
/// discarded). Each link's process has power g^2: the power gain of the
/// resampler and the CIC stages over the Doppler spectrum (their pass-band
/// droop) is undone at the end of the chain. The white noise comes from @p rng (the owner's
/// generator, which must outlive the generator).
/// @return the generator, or null on a type without fading, n_links < 1 or
///         a filter, resampler, chain or buffer that cannot be made
FadingGen *fading_gen_new(RndState *rng, int type, float h, float g, int n_links);

/// fading_gen_new() with the links' processes mixed by a lower-triangular
/// factor: link k gets sum over j <= k of mix[k n_links + j] times
/// independent process j. A generator with a CIC chain mixes before the chain,
/// at its low source rate, so the mixing costs next to nothing per output;
/// one without a chain ignores @p mix (fading_gen_is_mixed() tells) and its
/// caller mixes the outputs.
/// @param mix n_links x n_links real factor, copied; null: no mixing
/// @return as fading_gen_new()
FadingGen *fading_gen_new_mixed(RndState *rng, int type, float h, float g, int n_links,
                                const float *mix);

/// @return true when the generator applies the mixing factor it was given
bool fading_gen_is_mixed(const FadingGen *gen);

/// Writes the next n (<= 1024) fading samples of every link to out[link].
/// @return n, or -1 on a bad n
int fading_gen_read(FadingGen *gen, CFloat *const out[], int n);

/// Frees the generator; null is accepted.
void fading_gen_free(FadingGen *gen);

#ifdef __cplusplus
}
#endif
