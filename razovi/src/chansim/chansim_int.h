/// Kernels of the time-domain channel simulator, each with its scalar
/// reference (tests). Every kernel performs, per sample, the same IEEE
/// operations in the same order as its reference, so results are
/// bit-identical in both processor builds and against the references.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

/// out[i] = (...((out[i] + (h[0][i] x[0][i]) g) + (h[1][i] x[1][i]) g) ...)
/// over n_tx terms: one receive antenna's sum over the transmit antennas.
void chan_sim_mac(CFloat *out, int32_t n, const CFloat *const h[], const CFloat *const x[],
                  int32_t n_tx, float g);
void chan_sim_mac_ref(CFloat *out, int32_t n, const CFloat *const h[], const CFloat *const x[],
                      int32_t n_tx, float g);

/// dst[i] = (...((w[0] c[0][i]) + w[1] c[1][i]) ...) over m >= 1 real weights:
/// one link's correlated coefficients from independent processes.
void chan_sim_combine(CFloat *dst, int32_t n, const CFloat *const c[], const float *w, int32_t m);
void chan_sim_combine_ref(CFloat *dst, int32_t n, const CFloat *const c[], const float *w,
                          int32_t m);

/// The 2 x 2 Rayleigh pass in one sweep: link (r, t) takes process row
/// k = 2 t + r, correlated by row k of the 4 x 4 factor @p corr (null: the
/// identity), and out[r] gets chan_sim_mac() of its two links. Same results as
/// chan_sim_combine() then chan_sim_mac().
void chan_sim_mac_2x2(CFloat *out0, CFloat *out1, const CFloat *const c[4], const float *corr,
                      const CFloat *x0, const CFloat *x1, int32_t n, float g);
void chan_sim_mac_2x2_ref(CFloat *out0, CFloat *out1, const CFloat *const c[4], const float *corr,
                          const CFloat *x0, const CFloat *x1, int32_t n, float g);

/// chan_sim_mac() for every receive antenna in one sweep, n_tx <= 4: out[r]
/// (from offset off) gets the links h[r n_tx + t], t = 0 .. n_tx - 1. Each
/// input is loaded and prepared once for all antennas; the results equal
/// chan_sim_mac() per antenna.
void chan_sim_mac_rows(CFloat *const out[], int32_t off, int32_t n_rx, const CFloat *const h[],
                       const CFloat *const x[], int32_t n_tx, int32_t n, float g);
