/// Mixed-radix FFT of single-precision complex vectors.
///
/// Lengths: every even n = 2^a * 3^b * 5^c * 7^d. A plan is built once per
/// length and direction, then run as often as needed from any number of
/// threads at once on distinct buffers, and freed with fft2_end().
///
/// Forward: X[k] = sum_t x[t] e^(-2 pi i k t / n); inverse: the same with
/// e^(+2 pi i k t / n). Neither direction scales.
///
/// Three ways to run a plan:
///  - fft2_exec(): self-sorting, out of place, natural order in and out
///    (plans built with FFT2_SELF_SORTING);
///  - fft2_exec_dit(): in place, input in digit-reversed order (placed by
///    fft2_permute()), output in natural order;
///  - fft2_exec_dif(): in place, input in natural order, output bin i at
///    position perm[i] of the plan's permutation table.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Flags of fft2_init().
enum {
    FFT2_INVERSE = 1,       ///< the plan's own direction is the inverse transform
    FFT2_SELF_SORTING = 2,  ///< reversed stage order, run with fft2_exec()
    FFT2_PERM32 = 8,        ///< 32-bit permutation entries (set by itself for n >= 65536)
    FFT2_HALF_BW_FS = 0x10, ///< centred frequency order; only with FFT2_SELF_SORTING
};

/// Most stages a plan can hold (no admissible n below 2^31 needs 20).
#define FFT2_MAX_STAGES 64

typedef struct Fft2Plan Fft2Plan;

/// Stage kernel: all radix-r butterflies of one stage of one run.
/// @param plan, radix passed by every run, read by no codelet
/// @param out in-place codelets: the data (read and written); self-sorting
///        codelets: the destination (interleaved re, im floats)
/// @param a in-place codelets: number of blocks m; self-sorting ones: L
/// @param b in-place codelets: butterflies per block L; self-sorting ones: m
/// @param twiddles the stage's twiddle entries, 16-byte aligned
/// @param in self-sorting codelets: the source; null for in-place ones
/// @param stride self-sorting codelets: n / r, in samples; 0 for in-place ones
typedef void Fft2CodeletFn(const Fft2Plan *plan, float *out, int32_t a, int32_t b, int32_t radix,
                           const float *twiddles, const float *in, int32_t stride);

/// An FFT plan. Immutable between fft2_init() and fft2_end().
struct Fft2Plan {
    /// n entries W^k = (cos, sin)(2 pi k / n); only alive inside fft2_init() (null after)
    CFloat *twiddle_table;
    /// twiddle entries of every stage, 8 floats (32 bytes) each:
    /// [re0, re0, re1, re1, -im0, im0, -im1, im1] for the two vector lanes
    /// (the AVX2 build stores some runs as four-lane entries of the same
    /// size, and the middle stages with m = 4 or 8 as wide entries of twice
    /// the size, which its codelets read whole)
    float *stage_twiddles;
    uint16_t *perm16;               ///< digit-reversal table (in-place plans without FFT2_PERM32)
    uint32_t *perm32;               ///< digit-reversal table (in-place plans with FFT2_PERM32)
    int32_t n;                      ///< transform length, samples
    int32_t inverse;                ///< 1 when the plan's own direction is the inverse
    int32_t self_sorting;           ///< 1 with FFT2_SELF_SORTING
    int32_t radix[FFT2_MAX_STAGES]; ///< r_k
    int32_t nb_blocks[FFT2_MAX_STAGES];     ///< m_k = n / (L_k r_k)
    int32_t fft_per_block[FFT2_MAX_STAGES]; ///< L_k = r_0 ... r_(k-1)
    int32_t stride[FFT2_MAX_STAGES];        ///< n / r_k, self-sorting plans only (samples)
    const float *twiddles[FFT2_MAX_STAGES]; ///< start of stage k's entries in stage_twiddles
    Fft2CodeletFn *dit_codelet[2][FFT2_MAX_STAGES]; ///< [direction][stage], in-place plans
    Fft2CodeletFn *dif_codelet[2][FFT2_MAX_STAGES]; ///< [direction][stage], DIF or self-sorting
    int32_t n_stages;                               ///< K
};

/// Builds a plan.
/// @param[in] n transform length
/// @param[in] flags FFT2_* bits
/// @return the plan, owned by the caller (free with fft2_end()); null when n
///         is not a positive even 2^a 3^b 5^c 7^d or memory is exhausted.
///         FFT2_HALF_BW_FS without FFT2_SELF_SORTING, or with an odd L of the
///         last stage or an odd m of stage 0, is a programming error (assertion).
Fft2Plan *fft2_init(int32_t n, int flags);

/// Frees a plan and its tables. @param[in] plan not null
void fft2_end(Fft2Plan *plan);

/// Self-sorting run (FFT2_SELF_SORTING plans).
/// @param[out] dst n samples, natural order
/// @param[in,out] src n samples, natural order; distinct from dst. Only read
///        with tmp; without tmp it is scratch when the plan has 3 or more stages.
/// @param tmp null, or n samples of scratch
/// @param dir 0 runs the plan's own direction, 1 the opposite one
void fft2_exec(const Fft2Plan *plan, CFloat *dst, CFloat *src, CFloat *tmp, int dir);

/// In-place decimation-in-time run: data in digit-reversed order in, natural
/// order out. In-place plans only. @param dir as fft2_exec()
void fft2_exec_dit(const Fft2Plan *plan, CFloat *data, int dir);

/// In-place decimation-in-frequency run: natural order in, bin i at position
/// perm[i] out. In-place plans only. @param dir as fft2_exec()
void fft2_exec_dif(const Fft2Plan *plan, CFloat *data, int dir);

/// dst[perm[i]] = src[i] for every i; dst and src distinct. In-place plans only.
void fft2_permute(const Fft2Plan *plan, CFloat *dst, const CFloat *src);

/// The plan's permutation tables; null when absent (self-sorting plans have none).
const uint16_t *fft2_get_perm16(const Fft2Plan *plan);
const uint32_t *fft2_get_perm32(const Fft2Plan *plan);

#ifdef __cplusplus
}
#endif
