// NR LDPC segmentation, lifting sizes and encoder: the base graphs against
// the raw 3GPP tables, segmentation from TS 38.212 5.2.2 as written, and
// every code word checked against H computed from the raw tables.
#include "libltephy/ldpc.h"

#include "test_util.h"

#include "libltephy/phy_lib.h"

#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <vector>

namespace
{

struct RawEntry {
    int row, col, v[8];
};

std::vector<RawEntry>
read_graph(const std::string &path)
{
    std::istringstream in(norvex_test::read_file(path));
    std::vector<RawEntry> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        RawEntry e{};
        ls >> e.row >> e.col;
        for (int &v : e.v)
            ls >> v;
        out.push_back(e);
    }
    return out;
}

const char *const GRAPH_FILES[2] = {"3gpp/nr_ldpc_bg1.txt", "3gpp/nr_ldpc_bg2.txt"};

class LdpcTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

TEST_F(LdpcTest, BaseGraphsEqualReferenceTables)
{
    for (int bg = 0; bg < 2; bg++) {
        NORVEX_REQUIRE_DATA(path, GRAPH_FILES[bg]);
        const std::vector<RawEntry> raw = read_graph(path);
        const LdpcBaseGraph *g = ldpc_get_base_graph(bg);
        ASSERT_EQ(g->n_entries, (int)raw.size());
        EXPECT_EQ(g->n_rows, bg ? 42 : 46);
        EXPECT_EQ(g->n_cols, bg ? 52 : 68);
        const int kb = g->n_cols - g->n_rows;
        std::vector<int> deg(g->n_rows), info(g->n_rows);
        for (int e = 0; e < g->n_entries; e++) {
            ASSERT_EQ(g->entries[e][0], raw[e].col) << e;
            deg[raw[e].row]++;
            info[raw[e].row] += raw[e].col < kb;
            for (int s = 0; s < 8; s++) {
                const int a = ldpc_lifting_base(s);
                const uint16_t h = g->entries[e][1 + s];
                ASSERT_EQ((h & 15) + a * (h >> 4), raw[e].v[s]) << "entry " << e << " set " << s;
            }
        }
        for (int r = 0; r < g->n_rows; r++) {
            EXPECT_EQ(g->row_degree[r], deg[r]) << r;
            EXPECT_EQ(g->info_degree[r], info[r]) << r;
        }
    }
    // First BG1 entry and its shifts for set 1.
    const LdpcBaseGraph *g1 = ldpc_get_base_graph(0);
    const uint16_t words[9] = {0, 2000, 1633, 227, 502, 372, 424, 0, 144};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(g1->entries[0][i], words[i]);
    const int set1[8] = {1, 1, 7, 19, 19, 19, 115, 307};
    for (int j = 0; j < 8; j++)
        EXPECT_EQ(ldpc_shift(1633, 1, j), set1[j]) << j;
}

TEST_F(LdpcTest, LiftingTable)
{
    for (int n = 1; n <= 384; n++) {
        int best = 1000;
        for (int s = 0; s < 8; s++)
            for (int j = 0; j <= ldpc_lifting_sets[s][1]; j++) {
                const int z = ldpc_lifting_sets[s][0] << j;
                if (z >= n)
                    best = std::min(best, z);
            }
        const int e = ldpc_lifting_table[n];
        ASSERT_EQ(ldpc_lifting_sets[e & 7][0] << (e >> 3), best) << n;
    }
    static const struct {
        int n, ils, j;
    } cases[] = {{1, 0, 0},   {2, 0, 0},   {3, 1, 0},   {17, 4, 1},
                 {100, 6, 3}, {257, 4, 5}, {353, 1, 7}, {384, 1, 7}};
    for (const auto &c : cases) {
        EXPECT_EQ(ldpc_lifting_table[c.n] & 7, c.ils) << c.n;
        EXPECT_EQ(ldpc_lifting_table[c.n] >> 3, c.j) << c.n;
    }
}

// TS 38.212 7.2.1 / 5.2.2 in bits, as written.
struct RefSeg {
    bool ok;
    int crc16, c, kp, zc, k;
};

RefSeg
ref_segment(int a_bytes, int bg)
{
    RefSeg s{};
    const int a = 8 * a_bytes;
    s.crc16 = a <= 3824;
    const int b = a + (s.crc16 ? 16 : 24);
    const int kcb = bg ? 3840 : 8448;
    int bp = b;
    s.c = 1;
    if (b > kcb) {
        s.c = (b + kcb - 24 - 1) / (kcb - 24);
        bp = b + 24 * s.c;
    }
    s.ok = bp % (8 * s.c) == 0;
    s.kp = bp / s.c;
    int kb = 22;
    if (bg)
        kb = b > 640 ? 10 : b > 560 ? 9 : b > 192 ? 8 : 6;
    s.zc = 1000;
    for (int set = 0; set < 8; set++)
        for (int j = 0; j <= ldpc_lifting_sets[set][1]; j++) {
            const int z = ldpc_lifting_sets[set][0] << j;
            if (kb * z >= s.kp)
                s.zc = std::min(s.zc, z);
        }
    s.k = (bg ? 10 : 22) * s.zc;
    return s;
}

TEST_F(LdpcTest, SegmentationMatchesStandard)
{
    int checked = 0;
    for (int bg = 0; bg < 2; bg++)
        for (int a = 0; a <= 160000; a += (a < 5000 ? 1 : 13)) {
            const RefSeg r = ref_segment(a, bg);
            if (!r.ok)
                continue;
            NrTbBlockInfo info;
            nr_tb_get_block_info(&info, a, bg);
            ASSERT_EQ(info.tb_crc16, r.crc16) << a;
            ASSERT_EQ(info.C, r.c) << a;
            ASSERT_EQ(8 * info.cb_bytes, r.kp) << a;
            ASSERT_EQ(ldpc_lifting_sets[info.ils][0] << info.j, r.zc) << a << " bg " << bg;
            ASSERT_EQ(info.K, r.k) << a;
            checked++;
        }
    EXPECT_GT(checked, 3000);
}

TEST_F(LdpcTest, SegmentationExamples)
{
    NrTbBlockInfo i;
    nr_tb_get_block_info(&i, 478, 0);
    EXPECT_EQ(i.tb_crc16, 1);
    EXPECT_EQ(i.B, 480);
    nr_tb_get_block_info(&i, 479, 0);
    EXPECT_EQ(i.tb_crc16, 0);
    EXPECT_EQ(i.B, 482);
    nr_tb_get_block_info(&i, 1053, 0);
    EXPECT_EQ(i.C, 1);
    EXPECT_EQ(i.cb_bytes, 1056);
    EXPECT_EQ(i.ils, 1);
    EXPECT_EQ(i.j, 7);
    EXPECT_EQ(i.K, 8448);
    nr_tb_get_block_info(&i, 1, 1);
    EXPECT_EQ(i.B, 3);
    EXPECT_EQ(i.ils, 0);
    EXPECT_EQ(i.j, 1);
    EXPECT_EQ(i.K, 40);
    // BG2 Kb by B: 81 bytes -> 10, 80 -> 9, 71 -> 9, 70 -> 8, 25 -> 8, 24 -> 6.
    static const struct {
        int b, kb;
    } kbs[] = {{81, 10}, {80, 9}, {71, 9}, {70, 8}, {25, 8}, {24, 6}};
    for (const auto &c : kbs) {
        nr_tb_get_block_info(&i, c.b - 2, 1);
        const int zc = ldpc_lifting_sets[i.ils][0] << i.j;
        EXPECT_GE(c.kb * zc, 8 * i.cb_bytes) << c.b;
        const RefSeg r = ref_segment(c.b - 2, 1);
        EXPECT_EQ(zc, r.zc) << c.b;
    }
    EXPECT_DEATH(nr_tb_get_block_info(&i, 1060, 0), "b1 % \\(8 \\* C\\)");
}

TEST_F(LdpcTest, CoreShiftOfSetSixReducesPerLiftingSize)
{
    const LdpcBaseGraph *g = ldpc_get_base_graph(0);
    // p0 = rot(lambda sum, -105): stored as 103 = 208 - 105.
    const int16_t h = g->core_inv[6 * 32 + 0 * 8 + 0 * 2];
    EXPECT_EQ(ldpc_shift((uint16_t)h, 6, 2), 51);
    EXPECT_EQ(ldpc_shift((uint16_t)h, 6, 3), 103);
    EXPECT_EQ(ldpc_shift((uint16_t)h, 6, 4), 103);
}

TEST_F(LdpcTest, XorRotated)
{
    std::vector<uint8_t> src(7), acc(7, 0);
    for (int i = 0; i < 7; i++)
        src[i] = (uint8_t)(i + 1);
    ldpc_xor_rotated(acc.data(), src.data(), 7, 6);
    EXPECT_EQ(acc, (std::vector<uint8_t>{7, 1, 2, 3, 4, 5, 6}));
    ldpc_xor_rotated(acc.data(), src.data(), 7, 0);
    EXPECT_EQ(acc, (std::vector<uint8_t>{7 ^ 1, 1 ^ 2, 2 ^ 3, 3 ^ 4, 4 ^ 5, 5 ^ 6, 6 ^ 7}));
}

// Every lifting size of both graphs: eight bit-sliced code blocks encoded in
// full satisfy every check row of H built from the raw table, and shorter
// parity prefixes agree with the full code word.
TEST_F(LdpcTest, CodeWordsSatisfyEveryCheck)
{
    std::mt19937 rng(23);
    for (int bg = 0; bg < 2; bg++) {
        NORVEX_REQUIRE_DATA(path, GRAPH_FILES[bg]);
        const std::vector<RawEntry> raw = read_graph(path);
        const LdpcBaseGraph *g = ldpc_get_base_graph(bg);
        const int kb = g->n_cols - g->n_rows;
        for (int ils = 0; ils < 8; ils++)
            for (int j = 0; j <= ldpc_lifting_sets[ils][1]; j++) {
                const int zc = ldpc_lifting_sets[ils][0] << j, k = kb * zc;
                std::vector<uint8_t> cw(g->n_cols * zc, 0);
                const int kp = k - (int)(rng() % (zc + 1)); // filler bits stay 0
                for (int i = 0; i < kp; i++)
                    cw[i] = (uint8_t)rng();
                std::vector<uint8_t> part = cw;
                ldpc_encode(cw.data(), bg, ils, j, g->n_rows);
                for (int r = 0; r < g->n_rows; r++) {
                    std::vector<uint8_t> chk(zc, 0);
                    for (const RawEntry &e : raw)
                        if (e.row == r) {
                            const int p = e.v[ils] % zc;
                            for (int i = 0; i < zc; i++)
                                chk[i] ^= cw[e.col * zc + (i + p) % zc];
                        }
                    for (int i = 0; i < zc; i++)
                        ASSERT_EQ(chk[i], 0) << "BG" << bg + 1 << " Zc " << zc << " row " << r;
                }
                const int n_par = 4 + (int)(rng() % (g->n_rows - 3));
                std::fill(part.begin() + k, part.end(), 0xA5);
                ldpc_encode(part.data(), bg, ils, j, n_par);
                ASSERT_TRUE(std::equal(part.begin(), part.begin() + k + n_par * zc, cw.begin()))
                        << "prefix of " << n_par << " blocks, Zc " << zc;
                for (size_t i = k + n_par * zc; i < part.size(); i++)
                    ASSERT_EQ(part[i], 0xA5) << "wrote beyond n_par";
                // Code block 0 alone gives the same parity as in the group.
                std::vector<uint8_t> one(cw.size(), 0);
                for (int i = 0; i < k; i++)
                    one[i] = cw[i] & 1;
                ldpc_encode(one.data(), bg, ils, j, g->n_rows);
                for (size_t i = 0; i < cw.size(); i++)
                    ASSERT_EQ(one[i], cw[i] & 1);
            }
    }
    std::vector<uint8_t> zero(68 * 384, 0);
    ldpc_encode(zero.data(), 0, 1, 7, 46);
    for (uint8_t b : zero)
        ASSERT_EQ(b, 0);
}

} // namespace
