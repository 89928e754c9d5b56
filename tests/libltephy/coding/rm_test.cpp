// Reed-Muller codes: the tables against the 3GPP reference files, encoders
// from the definition, and the decoder against exhaustive maximum likelihood.
#include "libltephy/rm.h"

#include "test_util.h"

#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

namespace
{

using TablePtr = std::unique_ptr<RmDecodeTable, void (*)(RmDecodeTable *)>;

TablePtr
make_table()
{
    return TablePtr(rm_decode_init(), rm_decode_end);
}

std::vector<std::vector<int>>
read_rows(const std::string &path)
{
    std::istringstream in(norvex_test::read_file(path));
    std::vector<std::vector<int>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        std::vector<int> r;
        int v;
        ls >> v; // row index
        while (ls >> v)
            r.push_back(v);
        rows.push_back(r);
    }
    return rows;
}

TEST(Rm, BasisEqualsReferenceFiles)
{
    NORVEX_REQUIRE_DATA(f32, "3gpp/rm_32_O_basis.txt");
    NORVEX_REQUIRE_DATA(f20, "3gpp/rm_20_A_basis.txt");
    const auto r32 = read_rows(f32), r20 = read_rows(f20);
    ASSERT_EQ(r32.size(), 32u);
    ASSERT_EQ(r20.size(), 20u);
    for (int i = 0; i < 32; i++) {
        for (int n = 0; n < 11; n++)
            EXPECT_EQ(rm_basis[i][n], r32[i][n]) << i << "," << n;
        for (int n = 11; n < 13; n++)
            EXPECT_EQ(rm_basis[i][n], i < 20 ? r20[i][n] : 0) << i << "," << n;
    }
}

TEST(Rm, PermutationCountsInColumnsOneToFive)
{
    for (int k = 0; k < 32; k++) {
        EXPECT_EQ(rm_basis[rm_perm[k]][0], 1);
        for (int n = 1; n <= 5; n++)
            EXPECT_EQ(rm_basis[rm_perm[k]][n], (k >> (n - 1)) & 1) << k;
    }
}

TEST(Rm, EncodersFollowTheBasis)
{
    std::mt19937 rng(1);
    for (int o = 0; o <= 13; o++) {
        std::vector<uint8_t> info(13);
        for (int n = 0; n < o; n++)
            info[n] = rng() & 1;
        uint8_t b32[32], b24[24], b20[20];
        rm_32_encode(b32, info.data(), o);
        rm_24_encode(b24, info.data(), o);
        rm_20_encode(b20, info.data(), o);
        for (int i = 0; i < 32; i++) {
            int want = 0;
            for (int n = 0; n < o; n++)
                want ^= info[n] & rm_basis[i][n];
            EXPECT_EQ(b32[i], want);
            if (i < 24) {
                EXPECT_EQ(b24[i], want);
            }
            if (i < 20) {
                EXPECT_EQ(b20[i], want);
            }
        }
    }
    const uint8_t zero[11] = {}, first[11] = {1};
    uint8_t b[32];
    rm_32_encode(b, zero, 11);
    for (uint8_t x : b)
        EXPECT_EQ(x, 0);
    rm_32_encode(b, first, 11);
    for (uint8_t x : b)
        EXPECT_EQ(x, 1);

    const uint8_t info[5] = {1, 0, 1, 1, 0};
    uint8_t code[32];
    rm_32_encode(code, info, 5);
    for (int e : {0, 20, 32, 48, 100}) {
        std::vector<uint8_t> out(e + 1, 0xEE);
        rm_32_encode_rep(out.data(), e, info, 5);
        for (int k = 0; k < e; k++)
            ASSERT_EQ(out[k], code[k % 32]) << e << " " << k;
        EXPECT_EQ(out[e], 0xEE);
    }
}

TEST(Rm, WalshHadamardTransform)
{
    std::mt19937 rng(2);
    int16_t in[32], out[32];
    for (auto &v : in)
        v = (int16_t)((int)(rng() % 256) - 128);
    rm_fht32(out, in);
    for (int g = 0; g < 32; g++) {
        int want = 0;
        for (int k = 0; k < 32; k++)
            want += (__builtin_popcount(k & g) & 1) ? -in[k] : in[k];
        EXPECT_EQ(out[g], want) << g;
    }
}

// Correlation of the soft values with the code word of info (n positions).
int
correlation(const std::vector<uint8_t> &info, int o, const int8_t *soft, int n)
{
    uint8_t c[32];
    rm_32_encode(c, info.data(), o);
    int s = 0;
    for (int k = 0; k < n; k++)
        s += c[k] ? soft[k] : -soft[k];
    return s;
}

struct MlCase {
    int o, n;
};

class RmMlTest : public ::testing::TestWithParam<MlCase>
{
};

TEST_P(RmMlTest, DecoderIsMaximumLikelihood)
{
    const MlCase p = GetParam();
    TablePtr t = make_table();
    ASSERT_NE(t, nullptr);
    std::mt19937 rng(p.o * 100 + p.n);
    for (int trial = 0; trial < 30; trial++) {
        std::vector<int8_t> soft(p.n);
        for (auto &s : soft)
            s = (int8_t)((int)(rng() % 15) - 7);
        std::vector<uint8_t> out(p.o);
        rm_decode32(t.get(), out.data(), p.o, soft.data(), p.n);
        int best = -1 << 30;
        for (int v = 0; v < (1 << p.o); v++) {
            std::vector<uint8_t> info(p.o);
            for (int b = 0; b < p.o; b++)
                info[b] = (v >> b) & 1;
            best = std::max(best, correlation(info, p.o, soft.data(), p.n));
        }
        EXPECT_EQ(correlation(out, p.o, soft.data(), p.n), best) << "O " << p.o << " n " << p.n;
    }
}

INSTANTIATE_TEST_SUITE_P(All, RmMlTest,
                         ::testing::Values(MlCase{1, 32}, MlCase{2, 32}, MlCase{3, 32},
                                           MlCase{4, 20}, MlCase{5, 32}, MlCase{6, 32},
                                           MlCase{7, 32}, MlCase{8, 20}, MlCase{9, 24},
                                           MlCase{10, 32}, MlCase{11, 32}, MlCase{11, 20},
                                           MlCase{13, 20}));

TEST(Rm, CleanCodeWordsDecode)
{
    TablePtr t = make_table();
    std::mt19937 rng(3);
    for (int o = 1; o <= 13; o++)
        for (int n : {32, 24, 20}) {
            if (o > 11 && n != 20)
                continue;
            for (int trial = 0; trial < 10; trial++) {
                std::vector<uint8_t> info(o), out(o);
                for (auto &b : info)
                    b = rng() & 1;
                uint8_t c[32];
                rm_32_encode(c, info.data(), o);
                int8_t soft[32];
                for (int k = 0; k < 32; k++)
                    soft[k] = (int8_t)(c[k] ? 5 : -5);
                rm_decode32(t.get(), out.data(), o, soft, n);
                ASSERT_EQ(out, info) << "O " << o << " n " << n;
            }
        }
    // No information at all: o_0 = 1, the rest 0.
    const int8_t zero[32] = {};
    std::vector<uint8_t> out(13, 9);
    rm_decode32(t.get(), out.data(), 13, zero, 32);
    EXPECT_EQ(out[0], 1);
    for (int i = 1; i < 13; i++)
        EXPECT_EQ(out[i], 0);
    rm_decode32(t.get(), out.data(), 4, zero, 32);
    EXPECT_EQ(out[0], 1);
}

TEST(Rm, RepetitionFoldingAndMetric)
{
    TablePtr t = make_table();
    const uint8_t info[11] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1};
    uint8_t c[48];
    rm_32_encode_rep(c, 48, info, 11);
    // Positions 32..47 fold onto 0..15; 100 + 100 saturates at 127 before
    // the clamp to 7.
    int8_t soft[48];
    for (int k = 0; k < 48; k++)
        soft[k] = (int8_t)(c[k] ? 100 : -100);
    std::vector<uint8_t> out(11);
    rm_decode_rep(t.get(), out.data(), 11, soft, 48);
    EXPECT_EQ(out, std::vector<uint8_t>(info, info + 11));
    // A folded position that disagrees is outvoted only before the clamp.
    soft[3] = (int8_t)-soft[3];
    soft[35] = (int8_t)(soft[35] > 0 ? 127 : -128);
    rm_decode_rep(t.get(), out.data(), 11, soft, 48);
    EXPECT_EQ(out, std::vector<uint8_t>(info, info + 11));

    int8_t clean[32];
    for (int k = 0; k < 32; k++)
        clean[k] = (int8_t)(c[k] ? 5 : -5);
    EXPECT_EQ(rm_decode(t.get(), out.data(), 11, clean, 32, 1), 160);
    EXPECT_EQ(rm_decode(t.get(), out.data(), 11, clean, 32, 0), 0);
    EXPECT_EQ(rm_decode(t.get(), out.data(), 11, clean, 0, 1), 0);
    // Over 64 positions the metric sums unsaturated repetitions.
    int8_t twice[64];
    for (int k = 0; k < 64; k++)
        twice[k] = (int8_t)(c[k % 32] ? 100 : -100);
    EXPECT_EQ(rm_decode(t.get(), out.data(), 11, twice, 64, 1), 6400);
    EXPECT_EQ(out, std::vector<uint8_t>(info, info + 11));
}

} // namespace
