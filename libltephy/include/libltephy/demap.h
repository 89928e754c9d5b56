/// Max-log soft demappers for the modulations of TS 36.211 7.1 / TS 38.211
/// 5.1, and the error measure of square QAM.
///
/// Output: Q_m signed 8-bit LLRs per symbol in the bit order of the mapping,
/// positive for bit 1, each the float value rounded to the nearest integer
/// (ties to even, the rounding mode set by phy_lib_init()) and saturated to
/// -128..127. Pure functions, callable from any thread.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Modulation codes of the demapper families.
enum {
    SOFT_DEMAP_PI2BPSK = 0,
    SOFT_DEMAP_QPSK = 1,
    SOFT_DEMAP_16QAM = 2,
    SOFT_DEMAP_64QAM = 3,
    SOFT_DEMAP_256QAM = 4,
    SOFT_DEMAP_1024QAM = 5,
};

/// Bits per symbol of the modulation codes 0..5: 1, 2, 4, 6, 8, 10.
extern const uint8_t soft_demap_bits_per_symbol[6];

/// Weighted family: w[k] multiplies every LLR of symbol k.

/// pi/2-BPSK: scale w_k (re + im) when k + parity is even, scale w_k (im - re)
/// when it is odd.
void soft_demap_pi2bpsk(int8_t *out, const CFloat *sym, const float *w, int n, int parity,
                        float scale);
/// QPSK: scale w_k re, scale w_k im.
void soft_demap_qpsk(int8_t *out, const CFloat *sym, const float *w, int n, float scale);
/// 16QAM, c = 1.264911 w_k: -c re, -c im, c (|re| - 0.6324555), c (|im| - 0.6324555).
void soft_demap_16qam(int8_t *out, const CFloat *sym, const float *w, int n);
/// 64QAM, c = 0.6172134 w_k: the sign bits, then one fold level per pair.
void soft_demap_64qam(int8_t *out, const CFloat *sym, const float *w, int n);
/// 256QAM, c = 0.306786 w_k.
void soft_demap_256qam(int8_t *out, const CFloat *sym, const float *w, int n);
/// 1024QAM, c = 0.1531679162 w_k; even LLRs from the real part, odd from the
/// imaginary part (soft_demap_1024qam_axis()).
void soft_demap_1024qam(int8_t *out, const CFloat *sym, const float *w, int n);
/// The five LLRs of one 1024QAM component x with factor c, written to
/// out[0], out[2], ..., out[8].
void soft_demap_1024qam_axis(int8_t *out, float x, float c);

/// One-scale family: one factor for the whole call.

/// pi/2-BPSK with the factor 2.82842712474619 scale.
void soft_demap_pi2bpsk_scale(int8_t *out, const CFloat *sym, int n, int parity, float scale);
/// QPSK: 2.828427 scale re, 2.828427 scale im.
void soft_demap_qpsk_scale(int8_t *out, const CFloat *sym, int n, float scale);
void soft_demap_16qam_scale(int8_t *out, const CFloat *sym, int n, float s);
void soft_demap_64qam_scale(int8_t *out, const CFloat *sym, int n, float s);
void soft_demap_256qam_scale(int8_t *out, const CFloat *sym, int n, float s);

/// Sum over the n symbols of the squared distance to the nearest point of the
/// normalised square constellation of @p order (1 QPSK, 2 16QAM, 3 64QAM,
/// 4 256QAM, 5 1024QAM). A total, not a mean; 0 when n <= 0. An order
/// outside 1..5 aborts the process.
float qam_evm(const CFloat *sym, int n, int order);
/// Each symbol's squared distance, as qam_evm() measures it, into out[k].
void qam_evm_values(float *out, const CFloat *sym, int n, int order);

#ifdef __cplusplus
}
#endif
