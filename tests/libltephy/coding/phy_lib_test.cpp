// Start-up of the physical-layer library: processor check, floating-point
// control and the tables it builds.
#include "libltephy/phy_lib.h"

#include "libcutils/cpu.h"
#include "libltephy/crc.h"

#include <gtest/gtest.h>
#include <thread>
#include <xmmintrin.h>

namespace
{

const char TOO_OLD[] = "Your CPU is too old to run this program. At least a processor with "
                       "the Intel .* microarchitecture is recommended to run it.";

// Restores the feature word and MXCSR that a test changed.
class PhyLibTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        saved_csr_ = _mm_getcsr();
    }
    void TearDown() override
    {
        phy_lib_set_cpu_flags(0);
        _mm_setcsr(saved_csr_);
    }
    unsigned saved_csr_ = 0;
};

using PhyLibDeathTest = PhyLibTest;

float
tiny_product()
{
    volatile float a = 1e-30f, b = 1e-10f; // 1e-40 is a denormal
    return a * b;
}

TEST_F(PhyLibTest, BuildsTablesAndSetsFloatingPointControl)
{
    phy_lib_set_cpu_flags(0);
    phy_lib_init();
    EXPECT_NE(phy_lib_cpu_flags() & PHY_LIB_CPU_DETECTED, 0u);
    EXPECT_EQ(_mm_getcsr(), PHY_LIB_MXCSR);
    EXPECT_EQ(tiny_product(), 0.0f);
    float in_thread = 1.0f;
    std::thread t([&] { in_thread = tiny_product(); });
    t.join();
    EXPECT_EQ(in_thread, 0.0f);

    const uint8_t msg[] = "123456789";
    EXPECT_EQ(lte_crc24a(msg, 9), 0xCDE703u);

    for (int k = 17; k <= 80; k++) {
        const uint16_t *t16 = lte_conv_deinterleave_table(k);
        ASSERT_NE(t16, nullptr) << k;
        std::vector<bool> seen(k);
        for (int i = 0; i < k; i++) {
            ASSERT_LT(t16[i], k);
            ASSERT_FALSE(seen[t16[i]]) << "K " << k << " not a permutation";
            seen[t16[i]] = true;
        }
    }
    // K = 17: one row, 15 dummies; column 17 holds bit 2 and comes first.
    const uint16_t *t17 = lte_conv_deinterleave_table(17);
    EXPECT_EQ(t17[2], 0);
    EXPECT_EQ(t17[0], 7);
    EXPECT_EQ(t17[16], 8);
    EXPECT_EQ(lte_conv_deinterleave_table(16), nullptr);
    EXPECT_EQ(lte_conv_deinterleave_table(81), nullptr);

    phy_lib_init(); // a second call rebuilds without leaking
    phy_lib_end();
    EXPECT_EQ(lte_conv_deinterleave_table(40), nullptr);
}

// A de-interleave table read against a literal interleaver: interleave the
// positions 0..K-1 as TS 36.212 5.1.4.2.1 writes them (dummies first, rows of
// 32, columns permuted) and check entry i gives the place of bit i.
TEST_F(PhyLibTest, DeinterleaveTablesInvertTheSubBlockInterleaver)
{
    static const int perm[32] = {1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31,
                                 0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30};
    phy_lib_init();
    for (int k = 17; k <= 80; k++) {
        const int rows = (k + 31) / 32, nd = rows * 32 - k;
        std::vector<int> y(rows * 32, -1), v;
        for (int i = 0; i < k; i++)
            y[nd + i] = i;
        for (int c = 0; c < 32; c++)
            for (int r = 0; r < rows; r++)
                if (y[r * 32 + perm[c]] >= 0)
                    v.push_back(y[r * 32 + perm[c]]);
        const uint16_t *t = lte_conv_deinterleave_table(k);
        for (int j = 0; j < k; j++)
            ASSERT_EQ(t[v[j]], j) << "K " << k;
    }
    phy_lib_end();
}

TEST_F(PhyLibDeathTest, RefusesProcessorWithoutEveryRequiredFeature)
{
    const uint32_t need = phy_lib_cpu_required();
    // SSE2 and SSE4.1 without SSSE3 (and the same for the AVX2 build).
    phy_lib_set_cpu_flags(PHY_LIB_CPU_DETECTED | (need & ~TVK_CPU_SSSE3));
    EXPECT_EXIT(phy_lib_init(), ::testing::ExitedWithCode(1), TOO_OLD);
    for (uint32_t bit = 1; bit; bit <<= 1)
        if (need & bit) {
            phy_lib_set_cpu_flags(PHY_LIB_CPU_DETECTED | (need & ~bit));
            EXPECT_EXIT(phy_lib_init(), ::testing::ExitedWithCode(1), TOO_OLD) << bit;
        }
    // A cached word with no feature is not detected again.
    phy_lib_set_cpu_flags(PHY_LIB_CPU_DETECTED);
    EXPECT_EXIT(phy_lib_init(), ::testing::ExitedWithCode(1), TOO_OLD);
    EXPECT_EQ(phy_lib_cpu_flags(), PHY_LIB_CPU_DETECTED);
}

TEST(PhyLib, RequiredMaskNamesTheBuild)
{
#if defined(__AVX2__)
    EXPECT_EQ(phy_lib_cpu_required(), 0x79Au);
#else
    EXPECT_EQ(phy_lib_cpu_required(), 0x1Au);
#endif
}

} // namespace
