// Physical-layer library start-up: processor check, MXCSR and table builds.
#include "libltephy/phy_lib.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cpu.h"
#include "libltephy/conv.h"
#include "libltephy/crc.h"
#include "libltephy/ldpc.h"
#include "libltephy/pn.h"
#include "libltephy/polar.h"
#include "libltephy/turbo.h"
#include "libltephy/vrb.h"

#include <stdio.h>
#include <stdlib.h>
#include <xmmintrin.h>

namespace
{

#if defined(__AVX2__)
constexpr uint32_t BUILD_MASK = PHY_LIB_CPU_MASK_AVX2;
constexpr const char *BUILD_ARCH = "Haswell";
#else
constexpr uint32_t BUILD_MASK = PHY_LIB_CPU_MASK_SSE4_1;
constexpr const char *BUILD_ARCH = "Nehalem";
#endif

uint32_t cpu_word;

constexpr int CONV_K_MIN = 17, CONV_K_MAX = 80;
uint16_t *conv_deint[CONV_K_MAX - CONV_K_MIN + 1];

// Inter-column permutation of the convolutional sub-block interleaver,
// TS 36.212 Table 5.1.4-2.
constexpr uint8_t CONV_PERM[32] = {1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31,
                                   0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30};

uint16_t *
sub_block_deinterleave_conv_init_table(int k)
{
    const int rows = (k + 31) >> 5, nd = 32 * rows - k;
    uint16_t *t = static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t) * (size_t)k));
    TVK_ASSERT(t != nullptr);
    int src_idx = 0;
    for (int c : CONV_PERM)
        for (int r = 0; r < rows; r++) {
            const int f = c + 32 * r - nd;
            if (f >= 0)
                t[f] = (uint16_t)src_idx++;
        }
    TVK_ASSERT(src_idx == k);
    return t;
}

} // namespace

uint32_t
phy_lib_cpu_flags(void)
{
    if (cpu_word == 0)
        cpu_word = tvk_get_cpu_flags() | PHY_LIB_CPU_DETECTED;
    return cpu_word;
}

void
phy_lib_set_cpu_flags(uint32_t word)
{
    cpu_word = word;
}

uint32_t
phy_lib_cpu_required(void)
{
    return BUILD_MASK;
}

void
phy_lib_init(void)
{
    if ((phy_lib_cpu_flags() & BUILD_MASK) != BUILD_MASK) {
        fprintf(stderr,
                "Your CPU is too old to run this program. At least a processor with the Intel %s "
                "microarchitecture is recommended to run it.\n",
                BUILD_ARCH);
        exit(1);
    }
    _mm_setcsr(PHY_LIB_MXCSR);

    lte_pn_init_tables();
    lte_crc_init();
    lte_turbo_init();
    lte_viterbi_init();
    for (int k = CONV_K_MIN; k <= CONV_K_MAX; k++) {
        // A second call must not leak the tables of the first.
        tvk_free(conv_deint[k - CONV_K_MIN]);
        conv_deint[k - CONV_K_MIN] = sub_block_deinterleave_conv_init_table(k);
    }
    ldpc_lifting_table_init();
    polar_init();
}

void
phy_lib_end(void)
{
    for (uint16_t *&t : conv_deint) {
        tvk_free(t);
        t = nullptr;
    }
    lte_turbo_end();
    polar_end();
    vrb_end();
}

const uint16_t *
lte_conv_deinterleave_table(int k)
{
    if (k < CONV_K_MIN || k > CONV_K_MAX)
        return nullptr;
    return conv_deint[k - CONV_K_MIN];
}
