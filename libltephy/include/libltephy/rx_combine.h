/// Receive combining and detection kernels, per resource element (RE):
/// extraction of data REs by a reservation mask, maximum-ratio combining,
/// two-layer MMSE detection, the effective channel of precoded layers,
/// weighted soft demapping, layer interleaving and the LTE transmit-diversity
/// receiver (TS 36.211 6.3.4.3).
///
/// Multi-antenna and multi-layer data are separate streams of equal length at
/// a fixed element stride (stream s starts at element s x stride). Channel
/// arrays of P ports and R antennas hold stream r P + p for port p at
/// antenna r. Every operation is a pure function of its arguments; any thread
/// may call them. Each kernel has a scalar definition kept with the
/// library's tests (src/kernels_ref.h).
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Copies the data REs (mask byte 0) of @p n_streams streams; the mask bytes
/// are 0 (data) or 1 (reserved) and are read in pairs.
/// @return the number of REs copied into each output stream
int extract_data_re(CFloat *dst, int dst_stride, const CFloat *src, int src_stride,
                    const uint8_t *mask, int count, int n_streams);
/// extract_data_re() on 32-bit real values.
int extract_data_re_f32(float *dst, int dst_stride, const float *src, int src_stride,
                        const uint8_t *mask, int count, int n_streams);

/// One-layer maximum-ratio combining over @p n_rx antennas: dst[i] =
/// sum conj(h_r) y_r x rcp(sum |h_r|^2), gain[i] = sum |h_r|^2, rcp being the
/// processor's approximate reciprocal (about 12 bits).
void mrc_combine(CFloat *dst, float *gain, const CFloat *y, int y_stride, const CFloat *h,
                 int h_stride, int count, int n_rx);

/// Two-layer MMSE detection (mode 2; any other mode aborts the process):
/// (H^H H + noise_var I)^-1 H^H y per RE, layer-0 channel of antenna r at
/// stream 2r of @p h, layer 1 at stream 2r + 1, both times chan_scale. Layer
/// l results go to dst/gain[l layer_stride + offset + i]; the gains are
/// (gain_scale / (2 noise_var)) over the diagonal of the regularised inverse.
/// @param[in] n_rx 1..8 (asserted)
void mmse_detect_2layer(CFloat *dst, float *gain, int layer_stride, int offset, const CFloat *y,
                        int y_stride, float gain_scale, float noise_var, float chan_scale,
                        const CFloat *h, int h_stride, int count, int n_rx, int mode);

/// Effective channel of precoded layers: dst[(r L + l) dst_stride + k] =
/// sum over p of h[(r P + p) h_stride + k] w[p w_row_stride + l].
/// @param[in] n_ports P, 1..8 (asserted); n_layers L, 1..8 (asserted)
void chan_apply_precoding(CFloat *dst, int dst_stride, const CFloat *h, int h_stride,
                          const CFloat *w, int w_row_stride, int count, int n_rx, int n_ports,
                          int n_layers);

/// Weighted soft demapping of @p count symbols (codes 0 pi/2-BPSK .. 5
/// 1024QAM; another code aborts the process), then every soft bit clamped
/// to [-28, 28]. A positive soft bit stands for bit 1.
/// @param[in] parity pi/2-BPSK: selects the rotation of the first symbol
void soft_demap_weighted(int8_t *dst, const CFloat *sym, const float *weights, int count, int mod,
                         int parity);

/// dst[i n_layers + l] = src[l stride + i] for i < count, l < n_layers
/// (1..4; any other count aborts the process).
void layer_interleave(CFloat *dst, const CFloat *src, int stride, int count, int n_layers);
/// layer_interleave() on 32-bit real values.
void layer_interleave_f32(float *dst, const float *src, int stride, int count, int n_layers);

/// LTE transmit-diversity receiver over one block of at most 12 REs of one
/// OFDM symbol (asserts "n <= N_SC_RB"): extracts the data REs by @p mask,
/// then 1 port: MRC; 2 ports: SFBC pair decoding; 4 ports: SFBC with FSTD
/// (port pair (0, 2) or (1, 3) per RE pair by @p fstd_phase).
/// @param[in] n_rx 1..16
/// @return the number of data REs demodulated
int decode_cells_tx_div(CFloat *dst, float *gain, const CFloat *y, int y_stride, const CFloat *h,
                        int h_stride, const uint8_t *mask, int n, int n_ports, int fstd_phase,
                        int n_rx);

#ifdef __cplusplus
}
#endif
