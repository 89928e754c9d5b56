/// Building blocks of the fading-process generator: a cascade of biquad IIR
/// sections on complex samples (the Doppler filter), and cascaded
/// integrator-comb (CIC) interpolators in 64-bit integer arithmetic with a
/// chain that pulls its source on demand. No lock: one thread at a time.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IIR_FILTER_MAX_SECTIONS 16
#define CIC_CHAIN_MAX_STAGES    4
#define CIC_CHAIN_MAX_CHANNELS  64

/// A cascade of direct-form-II biquads (b0 = 1), real and imaginary parts alike.
typedef struct IirFilter {
    int32_t n_sections;                       ///< 1 .. IIR_FILTER_MAX_SECTIONS
    float gain;                               ///< input gain
    float coefs[IIR_FILTER_MAX_SECTIONS][4];  ///< per section b1, b2, a1, a2
    CFloat state[IIR_FILTER_MAX_SECTIONS][2]; ///< per section w1, w2
} IirFilter;

/// @param coefs 4 per section: b1, b2, a1, a2
/// @return the filter (free with iir_filter_free()), or null when the section
///         count is outside 1 .. 16 or memory is exhausted
IirFilter *iir_filter_new(const float *coefs, int n_sections, float gain);
/// Filters n samples; out may equal in.
void iir_filter_process(IirFilter *f, CFloat *out, const CFloat *in, int n);
void iir_filter_free(IirFilter *f);

/// One CIC interpolator stage over C complex channels.
typedef struct CicInterp {
    int32_t channels;  ///< C
    int32_t parts;     ///< 2C real values per sample instant
    int32_t order;     ///< N
    int32_t factor;    ///< R
    int32_t shift;     ///< l = round((N - 1) log2 R)
    float scale;       ///< gain 2^l / R^(N - 1)
    int64_t *comb;     ///< N x 2C comb memories
    int64_t *integ;    ///< N x 2C integrators
    int32_t countdown; ///< outputs still due from the last input sample
} CicInterp;

/// @return the stage, or null when R, N or C is below 1, the shift l is
///         outside 1 .. 32, or memory is exhausted
CicInterp *cic_interp_new(int factor, int order, int channels, float gain);
/// Produces up to n_out outputs per channel from up to n_in inputs.
/// @param[out] in_used inputs taken
/// @return outputs produced (n_out unless the inputs ran out)
int cic_interp_run(CicInterp *c, CFloat *const out[], int n_out, const CFloat *const in[], int n_in,
                   int *in_used);
/// cic_interp_run() without the outputs: the integrators jump over each run
/// of outputs in closed form (binomial sums), so the cost goes with the
/// inputs taken, not with n_out. The state afterwards is the one
/// cic_interp_run() leaves.
int cic_interp_skip(CicInterp *c, int n_out, const CFloat *const in[], int n_in, int *in_used);
void cic_interp_free(CicInterp *c);

/// The chain's source: writes up to max samples per channel into rows and
/// returns how many (at least 1 on success, <= 0 on failure).
typedef int CicSourceFn(void *opaque, CFloat *const rows[], int max);

typedef struct CicChain CicChain;

/// A chain of h stages of order N; the last stage has gain last_gain, the
/// others 1. source_block: most samples the source gives per call.
/// @return the chain, or null on h outside 1 .. 4, a factor, N or C below 1,
///         C above CIC_CHAIN_MAX_CHANNELS,
///         a stage that cannot be made, or exhausted memory
CicChain *cic_chain_new(int h, const int *factors, int order, CicSourceFn *source, void *opaque,
                        int source_block, float last_gain, int channels);
/// Writes n samples per channel to out rows, pulling the source as needed.
/// @return n, or -1 when the source fails
int cic_chain_pull(CicChain *ch, CFloat *const out[], int n);
/// Advances the chain by n outputs without writing them (the last stage
/// skips, see cic_interp_skip()); the chain is then where n outputs of
/// cic_chain_pull() would have left it.
/// @return n, or -1 when the source fails
int64_t cic_chain_skip(CicChain *ch, int64_t n);
void cic_chain_free(CicChain *ch);

#ifdef __cplusplus
}
#endif
