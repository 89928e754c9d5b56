/// Channel-estimate interpolation in frequency: spreads least-squares
/// estimates measured on pilot subcarriers over every subcarrier of a symbol
/// (full grid) or over every group of decim_fact subcarriers (decimated grid).
/// Real and imaginary parts are interpolated independently.
///
/// Pilot k belongs to output subcarrier first + k w. When an edge is not
/// held, the pilot one spacing before the block (pilots[-1]) or after it
/// (pilots[n]) is read as well, so a caller that splits a symbol into blocks
/// points into the full pilot array.
///
/// Pure functions: no state, no allocation, any thread.
#pragma once

#include "razovi/cfloat.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Full-grid interpolation.
/// @param[out] dst total values
/// @param[in] pilots n estimates (and pilots[-1] / pilots[n] without holds)
/// @param[in] first output position of pilot 0
/// @param[in] w pilot spacing 1..6 (asserted)
/// @param[in] n pilot count (>= 1)
/// @param[in] total outputs; the caller keeps first + (n - 1) w <= total
/// @param[in] hold_left non-zero: positions before the first pilot take
///            pilots[0]; else the line from pilots[-1] (needs first <= w)
/// @param[in] hold_right non-zero: positions after the last pilot take
///            pilots[n - 1]; else the line towards pilots[n] (at most w - 1 positions)
void chan_freq_interp(CFloat *dst, const CFloat *pilots, int first, int w, int n, int total,
                      int hold_left, int hold_right);

/// chan_freq_interp() with both edges held.
void chan_est_interp_fwd(CFloat *dst, const CFloat *pilots, int first, int w, int n, int total);

/// Decimated-grid interpolation: output j stands for the full-grid subcarriers
/// j decim_fact .. j decim_fact + decim_fact - 1.
/// @param[in] dx pilot spacing on the full grid; must be a multiple of
///            @p decim_fact (asserts "(dx % decim_fact) == 0")
/// @param[in] total number of decimated outputs
/// With decim_fact = 2 and dx = 4 or 6 the interval weights are the fixed
/// ones (dx 4: 1/8, 5/8 | 3/8, 7/8; dx 6: 1/6, 1/2, 5/6 | 1/4, 7/12, 11/12
/// for an even | odd first pilot); otherwise (j decim_fact + c) / dx with
/// c = (decim_fact - 1) / 2 + first mod decim_fact.
void chan_freq_interp_edge_decim(CFloat *dst, const CFloat *pilots, int first, int dx, int n,
                                 int total, int hold_left, int hold_right, int decim_fact);

#ifdef __cplusplus
}
#endif
