// The scalar reference codelets (tests). Compiled without auto-vectorisation
// (see the module's CMakeLists): the compiler's vectoriser may fuse their
// multiplies and adds, which would break bit equality with the vector ones.
#include "fft/fft2_codelets_impl.h"

namespace
{
constexpr std::array<Fft2CodeletTable, FFT2_NB_FAMILIES> TABLES =
        rzv_fft::all_tables<simd::cf::RefTiers>();
} // namespace

const Fft2CodeletTable fft2_codelets_ref[FFT2_NB_FAMILIES] = {
        TABLES[0], TABLES[1], TABLES[2], TABLES[3], TABLES[4], TABLES[5], TABLES[6], TABLES[7],
};
