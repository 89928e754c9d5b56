/// The per-sample passes of the PAPR clipper, with their scalar references
/// (tests). The references use the scalar forms of the same approximate
/// reciprocal and reciprocal-square-root instructions, so they give the same
/// bits on the same processor.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

/// Clips samples whose magnitude exceeds threshold to it, keeping the phase.
void papr_clip_peaks(CFloat *x, int n, float threshold);
void papr_clip_peaks_ref(CFloat *x, int n, float threshold);

/// dst[k] * inv_n, its error from src[k] limited to the allowance (0 for masked bins).
void papr_clip_limit(CFloat *dst, const CFloat *src, const uint8_t *mask, const float *allowance,
                     int n, float inv_n);
void papr_clip_limit_ref(CFloat *dst, const CFloat *src, const uint8_t *mask,
                         const float *allowance, int n, float inv_n);
