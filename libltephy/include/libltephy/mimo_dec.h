/// Batched MIMO detection: Hermitian matrix inversion, linear MMSE
/// equalisation of 3 to 8 layers and link-quality metrics (post-MMSE SINR,
/// EESM, precoded received power).
///
/// The work runs on V problems at once, one per vector lane: V = 4 in the
/// SSE4.1 build and 8 in the AVX2 build (mimo_cvec_lanes()). A `CVec` holds V
/// complex single-precision values in split form: first the V real parts,
/// then the V imaginary parts, aligned to the vector width
/// (mimo_cvec_bytes() / 2). Its layout depends on the build, so it is opaque
/// here; a batched matrix is an n x n row-major array of `CVec`, element
/// (i, j) at position i*n + j, lane j of every element forming the j-th
/// matrix of the batch.
///
/// Complex arrays outside `CVec` form are interleaved (real, imaginary) and
/// need no alignment; strides count elements (complex values for complex
/// arrays, floats for float arrays).
///
/// No function keeps state: any thread may call them at once on disjoint
/// outputs. The threads that run them use the floating-point control word
/// PHY_LIB_MXCSR (flush-to-zero, denormals-are-zero). Scratch comes from the
/// calling thread's stack allocator where stated.
///
/// Each kernel has a scalar version with the same arguments and the same
/// arithmetic, one problem at a time, kept with the library's tests
/// (src/kernels_ref.h).
#pragma once

#include "razovi/cfloat.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Largest number of antennas (receive or transmit) of mimo_compute_sinr().
enum {
    MAX_ANT = 8,
};

/// V complex values in split form; opaque (its size depends on the build).
typedef struct CVec CVec;

/// V: the number of lanes of a `CVec` in this build (4 or 8).
int mimo_cvec_lanes(void);
/// Size of one `CVec` in bytes (8 * V); arrays of them are aligned to the
/// vector width, half of it (4 * V).
size_t mimo_cvec_bytes(void);

/// Inverts V Hermitian positive-definite n x n matrices at once.
/// @param[out] out n*n `CVec`: the full inverse, both triangles
/// @param[in] in n*n `CVec`: the full Hermitian matrix, both triangles; the
///   imaginary parts of its diagonal are not read. Not modified; must not
///   overlap @p out.
/// @param[in] n 1 to 8; any other value stops the process (assertion).
/// No pivoting and no numerical test: a lane whose matrix is singular or
/// holds a NaN gives infinities or NaNs in that lane only.
void mimo_hermitian_inverse(CVec *out, const CVec *in, int n);

/// Joint linear MMSE detection of @p L layers on @p n_rx receive antennas, one
/// channel matrix per resource element (RE). With e = @p h_scale,
/// sigma2 = noise / e^2 and G = H^H H + sigma2 I, layer l of an RE gets the
/// (biased) MMSE estimate x_l = (1/e) [G^-1 H^H y]_l and the demapper weight
/// w_l = c / (2 sigma2 Re[G^-1]_ll), which is (c/2)(1 + SINR_l).
/// @param[out] x L rows of @p count complex values, row l at element l*out_stride
/// @param[out] w L rows of @p count floats, row l at float l*out_stride
/// @param[in] out_stride row stride of @p x (complex values) and @p w (floats)
/// @param[in] L layers, 3 to 8; any other value stops the process (assertion)
/// @param[in] n_rx receive antennas, 1 to 8
/// @param[in] H n_rx*L rows of @p count values: row r*L + l (antenna r, layer
///   l) at element (r*L + l)*h_stride
/// @param[in] h_stride row stride of @p H, complex values
/// @param[in] weight_scale numerator c of the weights
/// @param[in] noise noise variance of the received samples (> 0)
/// @param[in] h_scale amplitude scale e of the channel values (true channel e*H)
/// @param[in] y n_rx rows of @p count received values, row r at element r*y_stride
/// @param[in] y_stride row stride of @p y, complex values
/// @param[in] count REs (>= 0); nothing beyond entry count - 1 of a row is
///   read or written
/// Allocates nothing.
void mimo_mmse_equalize(CFloat *x, float *w, int out_stride, int L, int n_rx, const CFloat *H,
                        int h_stride, float weight_scale, float noise, float h_scale,
                        const CFloat *y, int y_stride, int count);

/// As mimo_mmse_equalize(), with one channel matrix per pair of adjacent REs:
/// @p H rows hold @p count pair values, the @p y, @p x and @p w rows 2*count
/// RE values (pair i covers REs 2i and 2i + 1). The filter and the weights
/// of a pair are computed once and serve both of its REs. Takes three blocks
/// of the calling thread's stack allocator per call (Gram matrix, inverse,
/// channel) and releases them before returning.
void mimo_mmse_equalize_pair(CFloat *x, float *w, int out_stride, int L, int n_rx, const CFloat *H,
                             int h_stride, float weight_scale, float noise, float h_scale,
                             const CFloat *y, int y_stride, int count);

/// Post-MMSE SINR (linear) of each of @p n_tx layers per RE.
/// @param[out] sinr n_tx rows of @p count floats, row t at float t*stride
/// @param[in] H n_rx*n_tx rows, row r*n_tx + t at element (r*n_tx + t)*stride
/// @param[in] stride row stride of @p H (complex values) and @p sinr (floats)
/// @param[in] n_rx receive antennas (at most MAX_ANT unless n_tx is 1)
/// @param[in] n_tx layers; 1 passes on to mimo_compute_sinr_1tx(), else at
///   most MAX_ANT (assertion)
/// @param[in] count REs (>= 0)
/// @param[in] noise noise variance, added unchanged to the Gram diagonal
/// Takes five blocks of the calling thread's stack allocator (n_tx >= 2).
void mimo_compute_sinr(float *sinr, const CFloat *H, int stride, int n_rx, int n_tx, int count,
                       float noise);

/// SINR of a single layer after maximum-ratio combining over @p n_rx antennas:
/// sum_r |H_r|^2 / (noise + 1e-8). Arguments as mimo_compute_sinr() with
/// n_tx = 1; any n_rx >= 1. Allocates nothing.
void mimo_compute_sinr_1tx(float *sinr, const CFloat *H, int stride, int n_rx, int count,
                           float noise);

/// Effective SINR of a set of linear SINRs by exponential effective SINR
/// mapping: -beta * ln(mean(exp(-s / beta))), the exponential being a fast
/// approximation. Terms below the smallest normal float (s above about
/// 87.3 * beta) add nothing under flush-to-zero, so a set made only of them
/// gives +inf.
/// @param[in] sinr n_layers rows of @p count floats, row l at float l*stride
/// @param[in] n_layers, count at least 1 each (an empty set gives NaN)
/// @param[in] beta calibration factor (> 0)
/// @return the effective SINR, linear
float mimo_compute_eesm(const float *sinr, int stride, int n_layers, int count, float beta);

/// Received power of a channel seen through a precoder, summed over receive
/// antennas, layers and REs: sum |H W|^2.
/// @param[in] H n_rx*n_ports rows, row r*n_ports + p at element (r*n_ports + p)*stride
/// @param[in] W n_ports x n_layers coefficients, port-major (p*n_layers + l),
///   the same for every RE
/// @return the summed power (0 for count 0)
/// Takes three blocks of the calling thread's stack allocator.
float mimo_compute_precoded_power(const CFloat *H, int stride, int n_rx, int n_ports, int count,
                                  const CFloat *W, int n_layers);

#ifdef __cplusplus
}
#endif
