#include "libcutils/cpu.h"

#include <cpuid.h>

uint32_t
tvk_cpu_flags_from_cpuid(const TvkCpuid *id)
{
    uint32_t f = 0;
    if (id->max_leaf < 1)
        return (id->max_ext_leaf >= 0x80000007u && (id->ext7_edx & (1u << 8)))
                       ? TVK_CPU_INVARIANT_TSC
                       : 0;

    const uint32_t ecx = id->leaf1_ecx, edx = id->leaf1_edx;
    // Without OSXSAVE, XGETBV cannot be used and no extended state counts as enabled.
    const uint64_t xcr0 = (ecx & (1u << 27)) ? id->xcr0 : 0;
    const uint32_t ebx7 = id->max_leaf >= 7 ? id->leaf7_ebx : 0;

    if (edx & (1u << 25))
        f |= TVK_CPU_SSE;
    if (edx & (1u << 26))
        f |= TVK_CPU_SSE2;
    if (ecx & (1u << 0))
        f |= TVK_CPU_SSE3;
    if (ecx & (1u << 9))
        f |= TVK_CPU_SSSE3;
    if (ecx & (1u << 19))
        f |= TVK_CPU_SSE4_1;
    if (ecx & (1u << 20))
        f |= TVK_CPU_SSE4_2;
    if (ecx & (1u << 25))
        f |= TVK_CPU_AES;
    if (ecx & (1u << 1))
        f |= TVK_CPU_PCLMULQDQ;

    // AVX and everything on top of it need the XMM and YMM state saved.
    if ((ecx & (1u << 28)) && (xcr0 & 0x6) == 0x6) {
        f |= TVK_CPU_AVX;
        if (ecx & (1u << 12))
            f |= TVK_CPU_FMA;
        if (ebx7 & (1u << 5))
            f |= TVK_CPU_AVX2;
        if (ecx & (1u << 29))
            f |= TVK_CPU_F16C;
    }
    if (ebx7 & (1u << 8))
        f |= TVK_CPU_BMI2;

    const uint32_t avx512_bits = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
    if ((ebx7 & avx512_bits) == avx512_bits && (xcr0 & 0xE6) == 0xE6)
        f |= TVK_CPU_AVX512;

    if (id->max_ext_leaf >= 0x80000007u && (id->ext7_edx & (1u << 8)))
        f |= TVK_CPU_INVARIANT_TSC;
    return f;
}

void
tvk_cpuid_read(TvkCpuid *id)
{
    unsigned a, b, c, d;
    *id = TvkCpuid{};
    __cpuid(0, a, b, c, d);
    id->max_leaf = a;
    if (id->max_leaf >= 1) {
        __cpuid(1, a, b, c, d);
        id->leaf1_ecx = c;
        id->leaf1_edx = d;
        if (c & (1u << 27)) {
            unsigned lo, hi;
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            id->xcr0 = ((uint64_t)hi << 32) | lo;
        }
    }
    if (id->max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        id->leaf7_ebx = b;
    }
    __cpuid(0x80000000u, a, b, c, d);
    id->max_ext_leaf = a;
    if (id->max_ext_leaf >= 0x80000007u) {
        __cpuid(0x80000007u, a, b, c, d);
        id->ext7_edx = d;
    }
}

uint32_t
tvk_get_cpu_flags(void)
{
    TvkCpuid id;
    tvk_cpuid_read(&id);
    return tvk_cpu_flags_from_cpuid(&id);
}
