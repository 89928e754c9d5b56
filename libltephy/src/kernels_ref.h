/// Scalar references of the physical layer's vector kernels: the plain
/// definitions the kernels are tested against, bit for bit or within the
/// bound their tests give. Private to the library, its tests and benchmarks.
#pragma once

#include "libltephy/bits.h"
#include "libltephy/chan_interp.h"
#include "libltephy/conv.h"
#include "libltephy/ldpc_dec.h"
#include "libltephy/lte_dl_common.h"
#include "libltephy/mimo_dec.h"
#include "libltephy/nr_pusch_rx.h"
#include "libltephy/polar.h"
#include "libltephy/rx_combine.h"
#include "libltephy/turbo_dec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- bits.h ---- */

/// Scalar references of the vector routines above (tests).
void lte_unpack_bits_ref(uint8_t *dst, const uint8_t *src, int n);
void lte_unpack_bits_mask_ref(uint8_t *dst, const uint8_t *src, int n);
void lte_bit_transpose_ref(uint8_t *dst, const uint8_t *src, int stride, int n, int nstreams);
void lte_pack_bits_ref(uint8_t *dst, const uint8_t *src, int n);
int lte_count_bit_errors_ref(const int8_t *soft, const uint8_t *ref, int n);
int lte_count_bit_errors_nonzero_ref(const int8_t *soft, const uint8_t *ref, int n);
void llr_clamp_ref(int8_t *dst, const int8_t *src, int n, int lo, int hi);
void llr_add_sat_ref(int8_t *dst, const int8_t *src, int n);
void llr_sub_sat_ref(int8_t *dst, const int8_t *src, int n);
void lte_bit_slice_extract_ref(uint8_t *dst, const uint8_t *src, int len, int plane);
void llr_negate_by_bits_ref(int8_t *dst, const int8_t *src, const uint8_t *bits, int n);

/* ---- chan_interp.h ---- */

/// Scalar definitions of the two interpolators (tests).
void chan_freq_interp_ref(CFloat *dst, const CFloat *pilots, int first, int w, int n, int total,
                          int hold_left, int hold_right);
void chan_freq_interp_edge_decim_ref(CFloat *dst, const CFloat *pilots, int first, int dx, int n,
                                     int total, int hold_left, int hold_right, int decim_fact);

/* ---- conv.h ---- */

/// Scalar reference of lte_viterbi_acs() (tests).
void lte_viterbi_acs_ref(int8_t *metrics, uint8_t *decisions, const int8_t *groups, int nsteps);

/* ---- ldpc_dec.h ---- */

/// Scalar reference of every kernel, one lane at a time (tests). Arguments
/// that a kind does not use may be null.
void ldpc_row_ref(int kind, int variant, int d, int8_t *post, const int8_t *chan, int8_t *msg,
                  const uint8_t *cols, const uint16_t *shifts, int z, uint64_t *mask);

/* ---- lte_dl_common.h ---- */

/// Scalar definitions of cmat_apply() and cmat_apply_acc() (tests).
void cmat_apply_ref(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, int n, int rows,
                    int cols, const CFloat *m, int m_stride);
void cmat_apply_acc_ref(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, int n,
                        int rows, int cols, const CFloat *m, int m_stride);

/* ---- mimo_dec.h ---- */

void mimo_hermitian_inverse_ref(CVec *out, const CVec *in, int n);
void mimo_mmse_equalize_ref(CFloat *x, float *w, int out_stride, int L, int n_rx, const CFloat *H,
                            int h_stride, float weight_scale, float noise, float h_scale,
                            const CFloat *y, int y_stride, int count);
void mimo_mmse_equalize_pair_ref(CFloat *x, float *w, int out_stride, int L, int n_rx,
                                 const CFloat *H, int h_stride, float weight_scale, float noise,
                                 float h_scale, const CFloat *y, int y_stride, int count);
void mimo_compute_sinr_ref(float *sinr, const CFloat *H, int stride, int n_rx, int n_tx, int count,
                           float noise);
void mimo_compute_sinr_1tx_ref(float *sinr, const CFloat *H, int stride, int n_rx, int count,
                               float noise);
float mimo_compute_eesm_ref(const float *sinr, int stride, int n_layers, int count, float beta);
float mimo_compute_precoded_power_ref(const CFloat *H, int stride, int n_rx, int n_ports, int count,
                                      const CFloat *W, int n_layers);

/* ---- nr_pusch_rx.h ---- */

/// Scalar definition of mmse_1layer_combine() (tests).
void mmse_1layer_combine_ref(CFloat *x, const CFloat *y, int y_stride, const CFloat *h,
                             int h_stride, int count, int n_rx, float noise);

/* ---- polar.h ---- */

/// Scalar twin of polar_transform() (tests).
void polar_transform_ref(uint8_t *u, int n);

/// Scalar twin of polar_sc_decode() with identical results (tests).
int32_t polar_sc_decode_ref(uint8_t *out, int k, const int8_t *values, int n, uint8_t *sel,
                            const int32_t *pc_pos, int n_pc, int i_il, int crc_type);

/// Per-path twin of polar_scl_decode() (path slots copied on splits), with
/// the same results (tests).
int32_t polar_scl_decode_ref(uint8_t *out, int k, const int8_t *values, int n, uint8_t *sel,
                             const int32_t *pc_pos, int n_pc, int i_il, int crc_type);

/// Scalar twin of polar_sc_decode_x16() with identical results (tests).
void polar_sc_decode_x16_ref(int8_t *partial_sums, uint8_t *bits, const int8_t *values, int n,
                             const uint8_t *sel, int8_t *scratch);

/* ---- rx_combine.h ---- */

// Scalar definitions.
int extract_data_re_ref(CFloat *dst, int dst_stride, const CFloat *src, int src_stride,
                        const uint8_t *mask, int count, int n_streams);
int extract_data_re_f32_ref(float *dst, int dst_stride, const float *src, int src_stride,
                            const uint8_t *mask, int count, int n_streams);
void mrc_combine_ref(CFloat *dst, float *gain, const CFloat *y, int y_stride, const CFloat *h,
                     int h_stride, int count, int n_rx);
void mmse_detect_2layer_ref(CFloat *dst, float *gain, int layer_stride, int offset, const CFloat *y,
                            int y_stride, float gain_scale, float noise_var, float chan_scale,
                            const CFloat *h, int h_stride, int count, int n_rx, int mode);
void chan_apply_precoding_ref(CFloat *dst, int dst_stride, const CFloat *h, int h_stride,
                              const CFloat *w, int w_row_stride, int count, int n_rx, int n_ports,
                              int n_layers);
void soft_demap_weighted_ref(int8_t *dst, const CFloat *sym, const float *weights, int count,
                             int mod, int parity);
void layer_interleave_ref(CFloat *dst, const CFloat *src, int stride, int count, int n_layers);
void layer_interleave_f32_ref(float *dst, const float *src, int stride, int count, int n_layers);
int decode_cells_tx_div_ref(CFloat *dst, float *gain, const CFloat *y, int y_stride,
                            const CFloat *h, int h_stride, const uint8_t *mask, int n, int n_ports,
                            int fstd_phase, int n_rx);

/* ---- turbo.h ---- */

/// The byte-table encoder of every K, which lte_turbo_enc_par() uses below
/// K = 1024 and replaces with sixteen windows from there.
void lte_turbo_enc_par_ref(uint8_t *d0, uint8_t *d1, uint8_t *d2, const uint8_t *src, int k_idx);

/* ---- turbo_dec.h ---- */

/// The same algorithm written plainly in scalar code on natural-order
/// arrays, with the same saturation, normalisation and window training:
/// bit-identical results, many times slower. For tests.
int lte_turbo_dec_par_ref(uint8_t *dst, int *nb_half_its, const int8_t *sys, const int8_t *par1,
                          const int8_t *par2, int k_idx, int crc_sel, int max_half_its);

/// Scalar reference of lte_turbo_constituent().
void lte_turbo_constituent_ref(int8_t *app, const int8_t *la, const int8_t *lp,
                               const int8_t *beta_end, int k_idx);

#ifdef __cplusplus
}
#endif
