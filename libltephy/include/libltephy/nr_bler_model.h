/// Link-level block-error model of the NR LDPC link: a calibrated table of
/// the SNR a decoder needs per modulation, code rate and code-block size
/// class, the probability that a transport block fails at an effective SNR,
/// and the prediction of that probability for a PUSCH seen through a
/// simulated channel.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    NR_BLER_MODEL_ROWS = 36,
    NR_BLER_MODEL_CLASSES = 4,
};

/// One row: the SNR the decoder needs is Gaussian with mean mu and spread
/// sigma (linear) for each code-block size class; 0 where a class does not
/// apply.
typedef struct NrBlerModelRow {
    uint8_t qm;
    float rate;
    float beta; ///< EESM factor
    float sigma[NR_BLER_MODEL_CLASSES];
    float mu[NR_BLER_MODEL_CLASSES];
} NrBlerModelRow;

/// Rows 0-8 QPSK, 9-14 16QAM, 15-23 64QAM, 24-30 256QAM, 31-35 1024QAM.
extern const NrBlerModelRow nr_bler_model_table[NR_BLER_MODEL_ROWS];

/// Row of a transport block of @p tb_bytes bytes.
/// @param[out] l code-block size class 0..3
/// @param[out] c code blocks
/// @param[in] bg2 1: LDPC base graph 2
/// @param[in] mod modulation code 0..5 (0 pi/2-BPSK, then Qm / 2)
/// @param[in] tx_count earlier transmissions of the block
/// @param[in] n_re resource elements of the transmission
int nr_bler_model_row(int *l, int *c, int tb_bytes, int bg2, int mod, int tx_count, int n_re);

/// Block-error probability at the linear effective SNR @p snr: one code
/// block fails with p = (1 - erf((snr - mu) / (sigma sqrt 2))) / 2; c blocks
/// with 1 - (1 - p)^c.
float nr_bler_model(int row, int l, int c, float snr);

/// Resamples @p count vectors of @p m values to @p n <= m values ("dst_len
/// <= src_len"): out[k] = in[floor(k m / n)], the index stepped in units of
/// 1/256.
void h_subsample(CFloat *out, int out_stride, int n, const CFloat *in, int in_stride, int m,
                 int count);

#ifdef __cplusplus
}
#endif
