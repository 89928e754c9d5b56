#include "libcutils/cpu.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>

namespace
{

struct CpuidCase {
    const char *name;
    TvkCpuid id;
    uint32_t expect;
};

constexpr uint32_t OSXSAVE = 1u << 27, AVX = 1u << 28, FMA = 1u << 12, F16C = 1u << 29;
constexpr uint32_t PCLMUL = 1u << 1, AES = 1u << 25;
constexpr uint32_t SSE_EDX = (1u << 25) | (1u << 26);
constexpr uint32_t SSE_ECX = (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20);
constexpr uint32_t AVX2_EBX = 1u << 5, BMI2_EBX = 1u << 8;
constexpr uint32_t AVX512_EBX = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
constexpr uint32_t FULL_ECX = SSE_ECX | AES | PCLMUL | OSXSAVE | AVX | FMA | F16C;

const CpuidCase cases[] = {
        {"NoStandardLeaves", {0, FULL_ECX, SSE_EDX, AVX2_EBX, 0, 0, 0xE7}, 0},
        {"SseOnly", {1, SSE_ECX, SSE_EDX, 0, 0, 0, 0}, 0x3F},
        {"Nehalem", {11, SSE_ECX, SSE_EDX, 0, 0x80000008u, 1u << 8, 0}, 0x3F | 0x100000},
        {"Haswell",
         {13, FULL_ECX, SSE_EDX, AVX2_EBX | BMI2_EBX, 0x80000008u, 1u << 8, 0x7},
         0x1FFF | 0x100000},
        // CPUID announces AVX but the operating system saves no YMM state.
        {"AvxWithoutOsSupport", {13, FULL_ECX, SSE_EDX, AVX2_EBX, 0, 0, 0x3}, 0x3F | 0x40 | 0x100},
        // Without OSXSAVE the XCR0 word must not be believed.
        {"AvxWithoutOsxsave",
         {13, FULL_ECX & ~OSXSAVE, SSE_EDX, AVX2_EBX, 0, 0, 0x7},
         0x3F | 0x40 | 0x100},
        // Leaf 7 lies above the highest standard leaf: AVX2 and BMI2 unknown.
        {"Leaf7Absent",
         {6, FULL_ECX, SSE_EDX, AVX2_EBX | BMI2_EBX, 0, 0, 0x7},
         0x3F | 0x40 | 0xB80},
        {"Avx512", {13, FULL_ECX, SSE_EDX, AVX2_EBX | AVX512_EBX, 0, 0, 0xE7}, 0x2FFF},
        {"Avx512StateOff", {13, FULL_ECX, SSE_EDX, AVX2_EBX | AVX512_EBX, 0, 0, 0x7}, 0x0FFF},
        {"InvariantTscLeafAbsent", {1, 0, 0, 0, 0x80000006u, 1u << 8, 0}, 0},
};

class CpuFlags : public ::testing::TestWithParam<CpuidCase>
{
};

TEST_P(CpuFlags, DecodesCpuidWords)
{
    const CpuidCase &c = GetParam();
    EXPECT_EQ(tvk_cpu_flags_from_cpuid(&c.id), c.expect)
            << std::hex << tvk_cpu_flags_from_cpuid(&c.id);
}

INSTANTIATE_TEST_SUITE_P(Cases, CpuFlags, ::testing::ValuesIn(cases),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

// The kernel reports the same features in /proc/cpuinfo, with the same rules
// about the operating system's register state.
TEST(CpuFlagsHost, MatchesProcCpuinfo)
{
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(f, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream ss(line.substr(line.find(':') + 1));
            std::string w;
            while (ss >> w)
                flags.insert(w);
            break;
        }
    }
    if (flags.empty())
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    const struct {
        const char *name;
        uint32_t bit;
    } map[] = {
            {"sse", TVK_CPU_SSE},     {"sse2", TVK_CPU_SSE2},     {"pni", TVK_CPU_SSE3},
            {"ssse3", TVK_CPU_SSSE3}, {"sse4_1", TVK_CPU_SSE4_1}, {"sse4_2", TVK_CPU_SSE4_2},
            {"aes", TVK_CPU_AES},     {"avx", TVK_CPU_AVX},       {"pclmulqdq", TVK_CPU_PCLMULQDQ},
            {"fma", TVK_CPU_FMA},     {"avx2", TVK_CPU_AVX2},     {"f16c", TVK_CPU_F16C},
            {"bmi2", TVK_CPU_BMI2},   {"constant_tsc", 0},
    };
    uint32_t mask = tvk_get_cpu_flags();
    for (const auto &m : map) {
        if (m.bit == 0)
            continue;
        EXPECT_EQ((mask & m.bit) != 0, flags.count(m.name) != 0) << m.name;
    }
    EXPECT_EQ((mask & TVK_CPU_INVARIANT_TSC) != 0, flags.count("nonstop_tsc") != 0);
}

} // namespace
