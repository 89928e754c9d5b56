// The vector codelets of this build.
#include "fft/fft2_codelets_impl.h"

namespace
{
constexpr std::array<Fft2CodeletTable, FFT2_NB_FAMILIES> TABLES =
        rzv_fft::all_tables<simd::cf::SimdTiers>();
} // namespace

const Fft2CodeletTable fft2_codelets[FFT2_NB_FAMILIES] = {
        TABLES[0], TABLES[1], TABLES[2], TABLES[3], TABLES[4], TABLES[5], TABLES[6], TABLES[7],
};
