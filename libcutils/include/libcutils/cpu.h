/// Processor features.
///
/// The feature mask tells which instruction sets may be used: the launcher
/// picks the program build from it, the physical layer refuses a processor
/// that is too old and the ciphering code uses AES instructions when present.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Bits of the processor feature mask.
enum {
    TVK_CPU_SSE = 0x1,
    TVK_CPU_SSE2 = 0x2,
    TVK_CPU_SSE3 = 0x4,
    TVK_CPU_SSSE3 = 0x8,
    TVK_CPU_SSE4_1 = 0x10,
    TVK_CPU_SSE4_2 = 0x20,
    TVK_CPU_AES = 0x40,
    TVK_CPU_AVX = 0x80,       ///< with YMM state saved by the operating system
    TVK_CPU_PCLMULQDQ = 0x100,
    TVK_CPU_FMA = 0x200,      ///< only with AVX
    TVK_CPU_AVX2 = 0x400,     ///< only with AVX
    TVK_CPU_F16C = 0x800,     ///< only with AVX
    TVK_CPU_BMI2 = 0x1000,
    TVK_CPU_AVX512 = 0x2000,  ///< F, DQ, CD, BW and VL with ZMM state saved
    TVK_CPU_INVARIANT_TSC = 0x100000,
};

/// Features the AVX2 build of the program needs: AVX, PCLMULQDQ, FMA, AVX2, F16C.
#define TVK_CPU_AVX2_BUILD_MASK 0xF80u

/// The raw CPUID and XGETBV words the feature mask is made from.
typedef struct TvkCpuid {
    uint32_t max_leaf;     ///< leaf 0 EAX: highest standard leaf
    uint32_t leaf1_ecx;    ///< leaf 1 ECX
    uint32_t leaf1_edx;    ///< leaf 1 EDX
    uint32_t leaf7_ebx;    ///< leaf 7 sub-leaf 0 EBX
    uint32_t max_ext_leaf; ///< leaf 0x80000000 EAX: highest extended leaf
    uint32_t ext7_edx;     ///< leaf 0x80000007 EDX
    uint64_t xcr0;         ///< XCR0, as XGETBV reads it
} TvkCpuid;

/// Decodes CPUID words into the feature mask. Words of leaves above the
/// highest leaf, and XCR0 without OSXSAVE, are ignored.
uint32_t tvk_cpu_flags_from_cpuid(const TvkCpuid *id);

/// Reads this processor's CPUID words.
/// @param[out] id filled with the words tvk_cpu_flags_from_cpuid() uses
void tvk_cpuid_read(TvkCpuid *id);

/// The feature mask of this processor. Callers cache it. Any thread.
uint32_t tvk_get_cpu_flags(void);

#ifdef __cplusplus
}
#endif
