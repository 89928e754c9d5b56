/// Stage kernels of the FFT: eight families of radix-2/3/4/5/7/8 codelets.
#pragma once

#include "razovi/fft2.h"

#include <array>

/// Codelet families.
enum Fft2Family {
    FFT2_FAM_INPLACE_FIRST = 0, ///< stage 0 of in-place plans (both runs)
    FFT2_FAM_DIT = 1,           ///< stages 1 .. K-1 of the DIT run
    FFT2_FAM_DIF = 2,           ///< stages 1 .. K-1 of the DIF run
    FFT2_FAM_SS_FIRST = 3,      ///< stage 0 of self-sorting plans
    FFT2_FAM_SS_FIRST_HBW = 4,  ///< the same, centred frequency order
    FFT2_FAM_SS_MIDDLE = 5,     ///< stages 1 .. K-2 of self-sorting plans
    FFT2_FAM_SS_LAST = 6,       ///< stage K-1 of self-sorting plans
    FFT2_FAM_SS_LAST_HBW = 7,   ///< the same, centred frequency order
    FFT2_NB_FAMILIES = 8,
};

/// One family: entry c the forward codelet of radix code c, entry c + 7 the
/// inverse one (codes 1..7: radix 8, 4, 2, 3, 5, 7, 16); null where absent.
using Fft2CodeletTable = std::array<Fft2CodeletFn *, 16>;

/// Twiddle entries of four lanes: in the AVX2 build the self-sorting last
/// stage keeps, for each group of four butterflies j .. j + 3 (j a multiple
/// of 4, all below L), per p the 8 floats A of the four lanes followed by
/// their 8 floats B; a middle stage with m = 2 keeps, for each pair of
/// butterfly groups i, i + 1 (i even), per p the A halves of both entries
/// followed by their B halves. That is the same bytes as the two-lane
/// entries they replace, read by whole 256-bit loads. Butterflies beyond the
/// last full group keep the two-lane form. Other stages and the SSE4.1
/// build use the two-lane form only.
#ifdef __AVX2__
constexpr bool FFT2_QUAD_TWIDDLES = true;
#else
constexpr bool FFT2_QUAD_TWIDDLES = false;
#endif

/// Wide middle-stage entries: in the AVX2 build a self-sorting middle stage
/// with m = 4 or 8 (one or two 256-bit vectors per butterfly group) keeps,
/// per group i and p, the entry's A half twice (8 floats) followed by its B
/// half twice (8 floats): 64 bytes, twice the two-lane entry, read as whole
/// 256-bit operands of the twiddle products where the two-lane entry takes
/// two broadcasts per use (at m = 4, 15% fewer instructions in the stage).
/// Its run is twice as long. Larger m keeps the two-lane entries (no fewer
/// instructions there: the entries are read once per group).
constexpr bool FFT2_WIDE_MID_TWIDDLES = FFT2_QUAD_TWIDDLES;
constexpr bool
fft2_wide_mid(int64_t m)
{
    return FFT2_WIDE_MID_TWIDDLES && (m == 4 || m == 8);
}

/// Self-sorting plans with seven or more factors 2 end on a radix-16 stage
/// (fft2_init), except the powers of two above FFT2_RADIX16_POW2_MAX, where
/// the radix-8 plans measured faster: above 1024 in the AVX2 build, above
/// 2048 in the SSE4.1 build.
/// In the AVX2 build also only where the bits 2 left beside the radix-16
/// stage, b = a - 4, are a multiple of 3 (one radix-16 stage): measured
/// slower or no faster at 256, 512, 1536 and 6144 (b = 4, 5, 5, 7), and 8%
/// slower at 12288 (b = 8, three radix-16 stages).
/// In the SSE4.1 build only below FFT2_RADIX16_N_LIMIT: 11% slower at 24576.
#ifdef __AVX2__
constexpr int32_t FFT2_RADIX16_POW2_MAX = 1024;
constexpr bool FFT2_RADIX16_ANY_REST = false;
constexpr int32_t FFT2_RADIX16_N_LIMIT = INT32_MAX;
#else
constexpr int32_t FFT2_RADIX16_POW2_MAX = 2048;
constexpr bool FFT2_RADIX16_ANY_REST = true;
constexpr int32_t FFT2_RADIX16_N_LIMIT = 16384;
#endif

/// Radix codes, and the radix of each (code 0: none). Code 7, radix 16,
/// has the entries 7 (forward) and 14 (inverse) and exists in the
/// self-sorting families only.
constexpr int FFT2_NB_CODES = 8;
constexpr int FFT2_RADIX_OF_CODE[FFT2_NB_CODES] = {0, 8, 4, 2, 3, 5, 7, 16};

/// The vector codelets of this build.
extern const Fft2CodeletTable fft2_codelets[FFT2_NB_FAMILIES];
/// Scalar references performing the same operations sample by sample (tests).
extern const Fft2CodeletTable fft2_codelets_ref[FFT2_NB_FAMILIES];

/// Fills the plan's codelet pointers from @p tables (fft2_codelets or
/// fft2_codelets_ref) for its stage list, flags and kind.
void fft2_plan_set_codelets(Fft2Plan *plan, const Fft2CodeletTable *tables, bool half_bw_fs);
