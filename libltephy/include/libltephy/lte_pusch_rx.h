/// Kernels of the LTE PUSCH receiver that other uplink receivers share (the
/// NR and NB-IoT demodulators): regularised maximum-ratio combining, soft
/// demapping with the PUSCH sign and clamp, and the channel deinterleaver
/// read-out of TS 36.212 5.2.2.8.
///
/// The PUSCH job itself (lte_ul_demod_pusch1) runs inside the uplink
/// demodulator. Pure functions: no state, any thread.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// One-layer combining over @p n_rx antennas with a regulariser:
/// dst[k] = sum_a conj(h_a[k]) y_a[k] / (sum_a |h_a[k]|^2 + reg).
/// Antenna a of @p y starts at y + a y_stride, of @p h at h + a h_stride.
void ul_mrc_combine(CFloat *dst, const CFloat *y, int y_stride, const CFloat *h, int h_stride,
                    int count, int n_rx, float reg);

/// Soft demapping of @p n symbols of modulation @p mod (0 pi/2-BPSK, 1 QPSK,
/// 2 16QAM, 3 64QAM, 4 256QAM; another code aborts) with the soft-bit scale
/// @p scale, so that a positive soft bit stands for bit 1; clamped to
/// [-28, 28].
/// @return soft bits written (n times the bits per symbol)
int ul_soft_demap(int8_t *dst, const CFloat *sym, int n, int mod, float scale);

/// Reads a column-major matrix of @p n_rows x @p n_cols elements of @p b
/// bytes (column j, row i at in + (j n_rows + i) b) row by row, skipping
/// the positions marked in @p skip, a row-major byte map of the last
/// @p skip_rows rows (null or 0 rows: nothing skipped).
/// @return elements copied to @p out
int pusch_deinterleave(int8_t *out, const int8_t *in, int n_rows, int n_cols, int b,
                       const uint8_t *skip, int skip_rows);

#ifdef __cplusplus
}
#endif
