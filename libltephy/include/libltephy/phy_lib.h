/// Start-up and shut-down of the physical-layer library: processor check,
/// floating-point control and the process-wide read-only tables.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Feature mask the SSE4.1 build requires: SSE2, SSSE3, SSE4.1.
#define PHY_LIB_CPU_MASK_SSE4_1 0x1Au
/// Feature mask the AVX2 build requires: SSE2, SSSE3, SSE4.1, AVX, PCLMULQDQ, FMA, AVX2.
#define PHY_LIB_CPU_MASK_AVX2 0x79Au
/// Set in the cached feature word once detection has run.
#define PHY_LIB_CPU_DETECTED 0x80000000u
/// Floating-point control of the threads running the physical layer: all
/// exceptions masked, denormals read as zero and flushed to zero, rounding to
/// nearest.
#define PHY_LIB_MXCSR 0x9FC0u

/// Checks the processor, sets the calling thread's floating-point control
/// (inherited by threads it creates later) and builds every table of the
/// physical layer. Called once by the main program on the main thread, before
/// any other thread uses the physical layer.
///
/// On a processor without every feature of this build it prints
/// "Your CPU is too old to run this program. At least a processor with the
/// Intel <name> microarchitecture is recommended to run it." on standard error
/// (Nehalem for the SSE4.1 build, Haswell for the AVX2 build) and ends the
/// process with exit status 1.
void phy_lib_init(void);

/// Frees what phy_lib_init() allocated. No coding routine may run afterwards
/// until phy_lib_init() runs again. Main thread only.
void phy_lib_end(void);

/// The cached processor feature word: 0 before detection, else the feature
/// mask of tvk_get_cpu_flags() with PHY_LIB_CPU_DETECTED set. Detects on
/// first use.
uint32_t phy_lib_cpu_flags(void);

/// Replaces the cached feature word (0 forces a new detection). For tests
/// that check the refusal of a processor; main thread only.
void phy_lib_set_cpu_flags(uint32_t word);

/// Feature mask this build requires.
uint32_t phy_lib_cpu_required(void);

/// De-interleaving table of the convolutional-code sub-block interleaver
/// (TS 36.212 5.1.4.2.1) for a stream of @p k bits: entry i is the position of
/// the stream's bit i within the interleaved stream (dummy bits removed).
/// @return the k entries, or null when k is outside 17..80 or the tables are
/// not built
const uint16_t *lte_conv_deinterleave_table(int k);

#ifdef __cplusplus
}
#endif
