// Polar encoder and interleavers: against an independent python encoder and
// rate matcher written from TS 38.212 5.3.1 and 5.4.1, and the inverse pairs.
#include "kernels_ref.h"
#include "polar_test_util.h"
#include "test_util.h"

#include "libltephy/crc.h"
#include "libltephy/polar.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <stdio.h>
#include <unistd.h>

namespace
{

using polar_test::Params;

// Runs the two init calls once, before the first test of the suite. No test keeps state for
// another: each seeds its own generator with a constant, so a failing draw comes back on the next
// run.
class PolarEnc : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        lte_crc_init();
        polar_init();
    }
};

constexpr const char *PYTHON = "/usr/bin/python3";

// Checks that the interpreter is executable, then lets it import numpy. A failed import makes
// Python exit non-zero, so system() returns 0 only if both are there.
bool
python_has_numpy()
{
    if (access(PYTHON, X_OK) != 0)
        return false;
    return system((std::string(PYTHON) + " -c 'import numpy' 2>/dev/null").c_str()) == 0;
}

TEST_F(PolarEnc, MatchesIndependentEncoder)
{
    NORVEX_REQUIRE_DATA(q, "3gpp/nr_polar_reliability_q1024.txt");
    if (!python_has_numpy())
        NORVEX_SKIP("/usr/bin/python3 with numpy not available");

    std::vector<Params> cases = polar_test::channel_params();
    // Beyond the channel cases these reach the ends of the ranges: a single bit, a very long
    // triangle, the full 164-entry input interleaver and a shifted one. The last has K = 22 and E
    // = 128, which gives N = 128 = E, so nothing is punctured, shortened or repeated.
    cases.push_back({"k1", 1, 100, 10, 0, 0, 0, 0, POLAR_CRC_PBCH});
    cases.push_back({"tri_large", 500, 9000, 10, 0, 0, 0, 1, POLAR_CRC_UCI11});
    cases.push_back({"il_k164", 164, 500, 9, 1, 0, 0, 0, POLAR_CRC_DCI});
    cases.push_back({"il_k33", 33, 200, 9, 1, 0, 0, 1, POLAR_CRC_DCI});
    cases.push_back({"pc_e_eq_n", 22, 128, 10, 0, 3, 0, 0, POLAR_CRC_UCI6});

    std::mt19937 rng(2024);
    std::string input;
    std::vector<std::vector<uint8_t>> coded;
    std::vector<std::string> names;
    for (const Params &p : cases)
        for (int rep = 0; rep < 4; rep++) {
            // K is rounded up to whole bytes: K = 33 draws 5 bytes, but only 33 bits go to the
            // script. The 7 spare bits stay random, so a codeword that depended on them would not
            // match.
            std::vector<uint8_t> blk((p.k + 7) / 8);
            for (auto &b : blk)
                b = (uint8_t)rng();
            std::string bits;
            for (int i = 0; i < p.k; i++)
                bits += (char)('0' + polar_test::bit_at(blk.data(), i));
            char head[128];
            // One line per block: seven numbers, then the K bits as characters. The CRC type is
            // not sent, so the script takes the K bits as they stand.
            snprintf(head, sizeof(head), "%d %d %d %d %d %d %d ", p.k, p.e, p.n_max, p.i_il, p.n_pc,
                     p.n_pc_wm, p.i_bil);
            input += head + bits + "\n";
            coded.push_back(polar_test::encode(p, blk));
            names.push_back(p.name);
        }

    // The process id keeps test processes that run at the same time in one directory from
    // overwriting each other's input.
    const std::string in_path = "polar_ref_in_" + std::to_string(getpid()) + ".txt";
    {
        // The file must be closed before the script starts, or buffered lines could still be
        // missing when it reads.
        FILE *f = fopen(in_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(input.data(), 1, input.size(), f);
        fclose(f);
    }
    // The script gets the directory of the reliability table as its argument. Its input is
    // redirected from a file because popen() in "r" mode only carries the output back.
    const std::string cmd = std::string(PYTHON) + " " + NORVEX_SOURCE_DIR +
                            "/tests/libltephy/polar/polar_ref.py " + q.substr(0, q.rfind('/')) +
                            " < " + in_path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t got;
    // Read to the end before pclose(), which waits for the script; a script still writing into a
    // full pipe could not finish normally.
    while ((got = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, got);
    const int rc = pclose(p);
    // Removed before the check of rc, because a failing ASSERT leaves the test at once and the
    // file would stay behind.
    unlink(in_path.c_str());
    ASSERT_EQ(rc, 0) << "python reference failed";

    std::istringstream ss(out);
    std::string line;
    for (size_t c = 0; c < coded.size(); c++) {
        ASSERT_TRUE(std::getline(ss, line)) << "reference output too short";
        // Equal lengths are needed before the bit loop, which indexes both sides with the same i.
        ASSERT_EQ(line.size(), coded[c].size()) << names[c];
        // Differences are counted so that a bad codeword gives one message, not one for each bit.
        int diff = 0;
        for (size_t i = 0; i < line.size(); i++)
            diff += (line[i] - '0') != coded[c][i];
        EXPECT_EQ(diff, 0) << names[c] << " case " << c;
    }
}

TEST_F(PolarEnc, TransformMatchesReference)
{
    std::mt19937 rng(7);
    for (int n = 0; n <= 10; n++) {
        std::vector<uint8_t> a(1 << n), b;
        for (auto &x : a)
            x = rng() & 1;
        // Both transforms work in place, so the reference needs its own copy of the input.
        b = a;
        polar_transform(a.data(), n);
        polar_transform_ref(b.data(), n);
        ASSERT_EQ(a, b) << n;
        // G_N is its own inverse over GF(2).
        polar_transform(a.data(), n);
        polar_transform_ref(b.data(), n);
        ASSERT_EQ(a, b) << n;
    }
    // A single 1 at u[i] gives row i of G_N: x[j] = 1 where j is a subset of i.
    std::vector<uint8_t> u(64, 0);
    // 37 is 100101 in binary, so exactly the eight indices 0, 1, 4, 5, 32, 33, 36 and 37 must
    // become 1.
    u[37] = 1;
    polar_transform(u.data(), 6);
    for (int j = 0; j < 64; j++)
        EXPECT_EQ(u[j], (j & 37) == j ? 1 : 0) << j;
}

TEST_F(PolarEnc, InputInterleaverFollowsPattern)
{
    const uint8_t *pmax = polar_il_pattern_max();
    // The pattern for K bits comes from the longest one: keep the entries not below POLAR_K_IL_MAX
    // - K, in their order, and subtract that offset. With a maximum of 164, K = 2 keeps 162 and
    // 163, which become 0 and 1.
    for (int k = 1; k <= POLAR_K_IL_MAX; k++) {
        std::vector<int> pi;
        for (int m = 0; m < POLAR_K_IL_MAX; m++)
            if (pmax[m] >= POLAR_K_IL_MAX - k)
                pi.push_back(pmax[m] - (POLAR_K_IL_MAX - k));
        ASSERT_EQ((int)pi.size(), k);
        std::vector<uint8_t> src(k), dst(k), back(k);
        // Each byte holds its own index, which fits since K stays below 256. After interleaving,
        // dst[i] therefore names the source position it was taken from.
        for (int i = 0; i < k; i++)
            src[i] = (uint8_t)i;
        polar_interleave_bits(dst.data(), src.data(), k);
        for (int i = 0; i < k; i++)
            ASSERT_EQ(dst[i], pi[i]) << "k=" << k << " i=" << i;
        polar_deinterleave_bits(back.data(), dst.data(), k);
        ASSERT_EQ(back, src) << k;
    }
}

TEST_F(PolarEnc, SubblockAndTriangularInversePairs)
{
    std::mt19937 rng(3);
    for (int n = 5; n <= 10; n++) {
        std::vector<uint8_t> a(1 << n), b(1 << n), c(1 << n);
        // The bytes count modulo 256, so from n = 9 on the expected index below is cut to 8 bits
        // too.
        std::iota(a.begin(), a.end(), 0);
        polar_subblock_interleave(b.data(), a.data(), n);
        polar_subblock_deinterleave(c.data(), b.data(), n);
        ASSERT_EQ(a, c) << n;
        // The pattern moves 32 blocks of N / 32 bytes and keeps the order inside a block. For N =
        // 128 a block has 4 bytes, and output 9 comes from pattern[2] * 4 + 1. Below n = 5 the
        // block size would be 0.
        const int blk = (1 << n) / 32;
        for (int m = 0; m < (1 << n); m++)
            ASSERT_EQ(b[m], (uint8_t)(polar_subblock_pattern()[m / blk] * blk + m % blk));
    }
    // 3 and 8256 fill their triangles completely (T = 2 and T = 128); 2, 7 and 8300 leave cells
    // empty.
    for (int e : {1, 2, 3, 7, 100, 864, 8256, 8300}) {
        std::vector<uint8_t> a(e), b(e), c(e);
        for (auto &x : a)
            x = (uint8_t)rng();
        polar_tri_interleave(b.data(), a.data(), e);
        polar_tri_deinterleave(c.data(), b.data(), e);
        ASSERT_EQ(a, c) << e;
    }
    // E = 6 fills a triangle of T = 3: rows {0,1,2}, {3,4}, {5}; read by
    // columns: 0 3 5, 1 4, 2.
    const uint8_t in[6] = {0, 1, 2, 3, 4, 5}, want[6] = {0, 3, 5, 1, 4, 2};
    uint8_t got[6];
    polar_tri_interleave(got, in, 6);
    EXPECT_EQ(0, memcmp(got, want, 6));
}

// The coarse-to-fine paths of the triangular de-interleaver (8 x 8 blocks,
// leftover cells, a last partial row, lengths beyond the size table) against
// the column walk of TS 38.212 5.4.1.3 written out here, for every length
// up to 2100 and around the table's end.
TEST_F(PolarEnc, TriangularDeinterleaverMatchesColumnWalk)
{
    std::mt19937 rng(17);
    std::vector<int> lengths;
    for (int e = 1; e <= 2100; e++)
        lengths.push_back(e);
    for (int e = 8180; e <= 8300; e++)
        lengths.push_back(e);
    for (int e : lengths) {
        // The two fills differ, so a cell that neither side writes still shows up as a mismatch.
        std::vector<uint8_t> in(e), got(e, 0xEE), want(e, 0xDD);
        for (auto &x : in)
            x = (uint8_t)rng();
        // T is the smallest triangle side with at least E cells: E = 7 needs T = 4, since T = 3
        // has only 6.
        int t = 1;
        while (t * (t + 1) / 2 < e)
            t++;
        int o = 0;
        for (int j = 0; j < t; j++)
            for (int i = 0; i < t - j; i++) {
                // Row i starts after the i rows above it, which hold T, T - 1, ... cells. For T =
                // 4, row 2 starts at 7, so column 1 is cell 8.
                const int idx = j + i * t - i * (i - 1) / 2;
                // Empty cells are skipped without using up input. For E = 7 the input bytes go to
                // cells 0, 4, 1, 5, 2, 6, 3.
                if (idx < e)
                    want[idx] = in[o++];
            }
        ASSERT_EQ(o, e);
        polar_tri_deinterleave(got.data(), in.data(), e);
        ASSERT_EQ(got, want) << "E " << e;
    }
}

// The selection table and parity-check positions against the literal walk
// of the reliability sequence (TS 38.212 5.3.1.2 with the pre-freezing of
// 5.4.1.1), for every N, shortening, puncturing and repetition, with and
// without parity checks.
TEST_F(PolarEnc, SelectTableMatchesLiteralWalk)
{
    std::mt19937 rng(29);
    const uint8_t *pat = polar_subblock_pattern();
    int built = 0;
    for (int n = 5; n <= 10; n++) {
        const int len = 1 << n, blk = len / 32;
        const uint16_t *q = polar_reliability_seq(n);
        for (int rep = 0; rep < 400; rep++) {
            // E runs from 1 to 2N, so the draws cover puncturing or shortening below N and
            // repetition above it.
            const int e = 1 + (int)(rng() % (2 * len));
            const int k = 1 + (int)(rng() % len);
            const int n_pc = rep % 3 == 0 ? 3 : 0;
            const int n_pc_wm = n_pc && rep % 2 ? 1 : 0;
            // mark is 1 where a position may carry a bit and 0 where rate matching freezes it
            // beforehand.
            std::vector<uint8_t> mark(len, 1);
            if (e < len) {
                // This is K / E > 7 / 16 in integers; equality, as with K = 7 and E = 16, means
                // puncturing. Shortening drops the last N - E interleaved positions, puncturing
                // the first.
                const bool shorten = 16 * k > 7 * e;
                for (int m = shorten ? e : 0; m < (shorten ? len : len - e); m++)
                    mark[pat[m / blk] * blk + m % blk] = 0;
                if (!shorten) {
                    // Puncturing also freezes the lowest indices, and the added 3 and 15 round the
                    // divisions up. N = 128 with E = 97 gives 47.5, so 48; E = 81 takes the other
                    // branch and gives 51.75, so 52.
                    const int t = 4 * e >= 3 * len ? (3 * len - 2 * e + 3) / 4
                                                   : (9 * len - 4 * e + 15) / 16;
                    for (int i = 0; i < t; i++)
                        mark[i] = 0;
                }
            }
            int usable = 0;
            for (uint8_t m : mark)
                usable += m;
            // Such a draw has too few positions left for K plus parity bits, so there is no table
            // to compare.
            if (k + n_pc > usable)
                continue;
            std::vector<uint8_t> sel(len, 0);
            std::vector<int32_t> pcs;
            int accepted = 0;
            for (int i = len - 1; i >= 0 && accepted < k + n_pc; i--)
                if (mark[q[i]]) {
                    sel[q[i]] = 0xff;
                    // The walk starts at the most reliable end, so the last n_pc - n_pc_wm
                    // accepted positions are the least reliable and become parity checks. Without
                    // parity checks the count never exceeds K.
                    if (++accepted > k + n_pc_wm)
                        pcs.push_back(q[i]);
                }
            if (n_pc_wm) {
                // The remaining parity check goes to the lowest row weight among the K most
                // reliable selected positions; on a tie the most reliable one wins.
                int w = 10, cnt = 0;
                for (int i = len - 1; i >= 0 && cnt < k; i--)
                    if (sel[q[i]]) {
                        cnt++;
                        w = std::min(w, polar_row_weight(q[i]));
                    }
                for (int i = len - 1; i >= 0; i--)
                    if (sel[q[i]] && polar_row_weight(q[i]) == w) {
                        pcs.push_back(q[i]);
                        break;
                    }
            }
            // The walk finds the positions by reliability, but build_select_table() has to return
            // them in ascending order.
            std::sort(pcs.begin(), pcs.end());
            // 0x55 is a value of neither table, so an entry left unwritten fails the comparison.
            std::vector<uint8_t> got(len, 0x55), got_mark(len, 0x55);
            int32_t pc[3] = {-1, -1, -1};
            build_select_table(got.data(), pc, got_mark.data(), n, k, n_pc, n_pc_wm, e);
            ASSERT_EQ(got, sel) << "n " << n << " K " << k << " E " << e << " pc " << n_pc;
            ASSERT_EQ(got_mark, mark) << "n " << n << " K " << k << " E " << e;
            ASSERT_EQ(std::vector<int32_t>(pc, pc + n_pc), pcs) << "n " << n << " K " << k;
            built++;
        }
    }
    // Guards against a test that passes by skipping: of the 2400 draws more than 1000 must have
    // been compared.
    EXPECT_GT(built, 1000);
}

TEST_F(PolarEnc, PbchRepeatsMotherCode)
{
    std::mt19937 rng(5);
    // PBCH: N = 512 and repetition, bits 512..863 repeat bits 0..351.
    const Params pbch = polar_test::channel_params()[0];
    // Relies on the PBCH case being the first entry of channel_params(); the loop reads 864 coded
    // bits.
    const auto cw = polar_test::encode(pbch, polar_test::make_block(pbch, rng));
    for (int i = 512; i < 864; i++)
        ASSERT_EQ(cw[i], cw[i - 512]) << i;
}

} // namespace
