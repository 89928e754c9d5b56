// UCI decoding: code words of an independent encoder (numpy polar coder of
// TS 38.212 6.3.1, repetition, simplex and Reed-Muller codes of TS 38.212
// 5.3.3 written here from the standard's tables) decode back; segmentation,
// CRC and filler edge cases; the DTX thresholds from their formulas; error
// counting.
#include "libltephy/nr_uci_dec.h"

#include "../../support/test_util.h"

#include "libcutils/stack.h"
#include "libltephy/crc.h"
#include "libltephy/polar.h"
#include "libltephy/rm.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr const char *PYTHON = "/usr/bin/python3";

class NrUciDecTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        lte_crc_init();
        polar_init();
        if (!dsu_stack_state())
            dsu_stack_init();
        rm_ = rm_decode_init();
    }
    static void TearDownTestSuite()
    {
        rm_decode_end(rm_);
        rm_ = nullptr;
    }
    NrUciDec dec(int polar = POLAR_DECODE_SC) const
    {
        NrUciDec d;
        d.rm = rm_;
        for (int i = 0; i < NR_UCI_DTX_THR_COUNT; i++)
            d.dtx_thr[i] = nr_uci_dtx_thr_default[i];
        d.polar_decoder = polar;
        return d;
    }
    static RmDecodeTable *rm_;
};
RmDecodeTable *NrUciDecTest::rm_ = nullptr;

std::vector<int8_t>
to_soft(const std::vector<uint8_t> &cw, int mag)
{
    std::vector<int8_t> s(cw.size());
    for (size_t i = 0; i < cw.size(); i++)
        s[i] = (int8_t)(cw[i] ? mag : -mag);
    return s;
}

std::vector<uint8_t>
random_bits(int n, std::mt19937 &rng)
{
    std::vector<uint8_t> b((size_t)n);
    for (auto &x : b)
        x = (uint8_t)(rng() & 1);
    return b;
}

// Polar code words of the numpy reference, one per {A, E, payload}.
bool
reference_encode(const std::vector<std::pair<int, int>> &ae,
                 const std::vector<std::vector<uint8_t>> &payload,
                 std::vector<std::vector<uint8_t>> &out, std::string &why)
{
    const std::string q = norvex_test::data_path("3gpp/nr_polar_reliability_q1024.txt");
    if (q.empty()) {
        why = norvex_test::data_missing("3gpp/nr_polar_reliability_q1024.txt");
        return false;
    }
    if (access(PYTHON, X_OK) != 0 ||
        system((std::string(PYTHON) + " -c 'import numpy' 2>/dev/null").c_str()) != 0) {
        why = "/usr/bin/python3 with numpy not available";
        return false;
    }
    std::string input;
    for (size_t i = 0; i < ae.size(); i++) {
        input += std::to_string(ae[i].first) + " " + std::to_string(ae[i].second) + " ";
        for (uint8_t b : payload[i])
            input += (char)('0' + b);
        input += "\n";
    }
    const std::string in_path = "uci_ref_in_" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream f(in_path);
        f << input;
    }
    int st = 0;
    const std::string res = norvex_test::run_command(
            std::string(PYTHON) + " " + NORVEX_SOURCE_DIR + "/tests/libltephy/nr_dec/uci_ref.py " +
                    q.substr(0, q.rfind('/')) + " < " + in_path,
            &st);
    unlink(in_path.c_str());
    if (st != 0) {
        why = "python reference failed";
        return false;
    }
    std::istringstream ss(res);
    std::string line;
    out.clear();
    while (std::getline(ss, line)) {
        std::vector<uint8_t> cw;
        for (char ch : line)
            cw.push_back((uint8_t)(ch - '0'));
        out.push_back(cw);
    }
    if (out.size() != ae.size()) {
        why = "python reference output too short";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Polar path
// ---------------------------------------------------------------------------

// K and E with the segmentation the reference chooses: K = 360, E = 1088 two
// segments of 180; K = 359 one; K = 1013 always two; K = 19 CRC-6 with three
// parity bits (one at minimum weight for large E); K = 20 CRC-11; odd K
// segmented (a filler bit); the largest K.
const std::vector<std::pair<int, int>> k_polar_cases = {
        {12, 40},    {12, 300},   {19, 30},     {19, 260},    {20, 40},     {20, 260},
        {31, 64},    {100, 200},  {359, 800},   {359, 2000},  {360, 1088},  {360, 1087},
        {361, 1200}, {500, 1100}, {1013, 1100}, {1013, 3000}, {1705, 3500}, {1706, 4000},
};

TEST_F(NrUciDecTest, PolarCodeWordsOfTheReferenceDecodeBack)
{
    std::mt19937 rng(77);
    std::vector<std::vector<uint8_t>> pay, ref;
    for (auto &ae : k_polar_cases)
        pay.push_back(random_bits(ae.first, rng));
    std::string why;
    if (!reference_encode(k_polar_cases, pay, ref, why))
        NORVEX_SKIP(why);
    for (int mode : {POLAR_DECODE_SC, POLAR_DECODE_CA_SCL, POLAR_DECODE_ADAPTIVE}) {
        const NrUciDec d = dec(mode);
        for (size_t i = 0; i < k_polar_cases.size(); i++) {
            const int k = k_polar_cases[i].first, e = k_polar_cases[i].second;
            ASSERT_EQ((int)ref[i].size(), e);
            std::vector<int8_t> soft = to_soft(ref[i], 20);
            // A few weak wrong decisions the code must absorb.
            for (int j = 0; j < e; j += 97)
                soft[(size_t)j] = (int8_t)(soft[(size_t)j] > 0 ? -2 : 2);
            std::vector<uint8_t> out((size_t)k + 4, 0xAA);
            decode_uci_polar(&d, out.data(), k, soft.data(), e, 1, 0);
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + k), pay[i])
                    << "K=" << k << " E=" << e << " mode " << mode;
            // Exactly K bytes are written: the filler bit never reaches the output.
            for (size_t j = (size_t)k; j < out.size(); j++)
                EXPECT_EQ(out[j], 0xAA) << "K=" << k;
        }
    }
}

TEST_F(NrUciDecTest, OneFailingSegmentSetsAllBitsToTwo)
{
    std::mt19937 rng(5);
    const std::vector<std::pair<int, int>> ae = {{361, 1200}, {400, 1100}};
    std::vector<std::vector<uint8_t>> pay, ref;
    for (auto &x : ae)
        pay.push_back(random_bits(x.first, rng));
    std::string why;
    if (!reference_encode(ae, pay, ref, why))
        NORVEX_SKIP(why);
    const NrUciDec d = dec();
    for (size_t i = 0; i < ae.size(); i++) {
        const int k = ae[i].first, e = ae[i].second;
        for (int bad = 0; bad < 2; bad++) {
            std::vector<int8_t> soft = to_soft(ref[i], 20);
            // Reverse the soft bits of one segment: it decodes to another
            // code word whose CRC fails.
            for (int j = bad * (e / 2); j < (bad + 1) * (e / 2); j++)
                soft[(size_t)j] = (int8_t)(j % 3 == 0 ? -soft[(size_t)j] : soft[(size_t)j]);
            std::vector<uint8_t> out((size_t)k);
            decode_uci_polar(&d, out.data(), k, soft.data(), e, 1, 1);
            EXPECT_EQ(std::count(out.begin(), out.end(), 2), k) << "K=" << k << " segment " << bad;
        }
    }
}

TEST_F(NrUciDecTest, PolarCrcFailureOnNoiseGivesTwos)
{
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> u(-30, 30);
    const NrUciDec d = dec();
    int fails = 0;
    for (int t = 0; t < 20; t++) {
        std::vector<int8_t> soft(200);
        for (auto &v : soft)
            v = (int8_t)u(rng);
        uint8_t out[40];
        decode_uci_polar(&d, out, 40, soft.data(), 200, 1, 0);
        fails += std::count(out, out + 40, 2) == 40;
    }
    // CRC-11 lets about 1 in 2048 random words through.
    EXPECT_GE(fails, 19);
}

// ---------------------------------------------------------------------------
// Small codes
// ---------------------------------------------------------------------------

// RM (32, O) basis of TS 38.212 Table 5.3.3.3-1 from the shared data.
bool
load_rm_basis(int (&m)[32][11], std::string &why)
{
    const std::string p = norvex_test::data_path("3gpp/rm_32_O_basis.txt");
    if (p.empty()) {
        why = norvex_test::data_missing("3gpp/rm_32_O_basis.txt");
        return false;
    }
    std::ifstream f(p);
    std::string line;
    int rows = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ss(line);
        int i;
        ss >> i;
        for (int n = 0; n < 11; n++)
            ss >> m[i][n];
        rows++;
    }
    return rows == 32;
}

// Code soft bits of TS 38.212 5.3.3.1 / 5.3.3.2 for Qm, with the placeholders
// as the PUSCH receiver leaves them (repetition placeholder = previous bit,
// placeholder x = 1).
std::vector<uint8_t>
small_code(const std::vector<uint8_t> &a, int qm, int e)
{
    std::vector<uint8_t> pat;
    if (a.size() == 1) {
        pat.push_back(a[0]);
        if (qm >= 2)
            pat.push_back(a[0]);
        for (int i = 2; i < qm; i++)
            pat.push_back(1);
    } else {
        const uint8_t c[3] = {a[0], a[1], (uint8_t)(a[0] ^ a[1])};
        if (qm <= 1) {
            pat = {c[0], c[1], c[2]};
        } else if (qm == 2) {
            pat = {c[0], c[1], c[2], c[0], c[1], c[2]};
        } else {
            const uint8_t lead[3][2] = {{c[0], c[1]}, {c[2], c[0]}, {c[1], c[2]}};
            for (auto &ld : lead) {
                pat.push_back(ld[0]);
                pat.push_back(ld[1]);
                for (int i = 2; i < qm; i++)
                    pat.push_back(1);
            }
        }
    }
    std::vector<uint8_t> out((size_t)e);
    for (int i = 0; i < e; i++)
        out[(size_t)i] = pat[(size_t)i % pat.size()];
    return out;
}

TEST_F(NrUciDecTest, SmallCodesDecodeBack)
{
    int basis[32][11];
    std::string why;
    if (!load_rm_basis(basis, why))
        NORVEX_SKIP(why);
    const NrUciDec d = dec();
    std::mt19937 rng(3);
    // K = 1 and 2 with every modulation order (stride Qm), E a multiple of Qm.
    for (int k : {1, 2})
        for (int qm : {1, 2, 4, 6, 8})
            for (int v = 0; v < (1 << k); v++) {
                std::vector<uint8_t> a((size_t)k);
                for (int i = 0; i < k; i++)
                    a[(size_t)i] = (uint8_t)((v >> (k - 1 - i)) & 1);
                const int e = qm * 12;
                std::vector<int8_t> soft = to_soft(small_code(a, qm, e), 9);
                uint8_t out[2] = {7, 7};
                decode_uci_polar(&d, out, k, soft.data(), e, qm, 1);
                EXPECT_EQ(std::vector<uint8_t>(out, out + k), a) << "K=" << k << " Qm=" << qm;
            }
    // K = 3..11: (32, K) code repeated or truncated to E.
    for (int k = 3; k <= 11; k++)
        for (int e : {18, 32, 80}) {
            std::vector<uint8_t> a = random_bits(k, rng);
            std::vector<uint8_t> cw((size_t)e);
            for (int i = 0; i < e; i++) {
                int b = 0;
                for (int n = 0; n < k; n++)
                    b ^= a[(size_t)n] & basis[i % 32][n];
                cw[(size_t)i] = (uint8_t)b;
            }
            std::vector<int8_t> soft = to_soft(cw, 5);
            std::vector<uint8_t> out((size_t)k);
            // A clean code word has |metric| / |s| = sqrt(E): with 18 soft
            // bits that is below the threshold of 10 and 11 bits, so DTX
            // detection runs on the longer ones only.
            decode_uci_polar(&d, out.data(), k, soft.data(), e, 1, e >= 32);
            EXPECT_EQ(out, a) << "K=" << k << " E=" << e;
            EXPECT_EQ(nr_uci_count_errors(soft.data(), e, a.data(), k), 0);
            soft[1] = (int8_t)-soft[1];
            soft[(size_t)e - 1] = (int8_t)-soft[(size_t)e - 1];
            EXPECT_EQ(nr_uci_count_errors(soft.data(), e, a.data(), k), 2) << "K=" << k;
        }
}

TEST_F(NrUciDecTest, SmallCodeEdgeCases)
{
    const NrUciDec d = dec();
    const int8_t zero[16] = {};
    uint8_t out[2];
    // K = 1 without information: 1 without DTX detection; DTX with it at E <= 5.
    for (int e : {1, 5, 6, 10}) {
        decode_uci_polar(&d, out, 1, zero, e, 1, 0);
        EXPECT_EQ(out[0], 1) << e;
        decode_uci_polar(&d, out, 1, zero, e, 1, 1);
        EXPECT_EQ(out[0], 2) << e; // metric 0 is DTX whatever the threshold
    }
    // K = 2 with equal correlations of 00 and 01: 00 wins.
    uint8_t b[2];
    EXPECT_EQ(simplex2_decode(b, -10, 5, -5), 10);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(simplex2_decode(b, 0, 0, 0), 0);
    EXPECT_EQ(b[0] + b[1], 0);
    // 10 and 11 tied above the others: 10.
    EXPECT_EQ(simplex2_decode(b, 6, 1, 1), 6);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 0);
    // Through decode_uci_polar with stride 1: soft bit i adds to sum i mod 3.
    const int8_t s6[6] = {-5, 2, -3, -5, 3, -2};
    decode_uci_polar(&d, out, 2, s6, 6, 1, 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
}

// Threshold t of the DTX test, written from its definition.
double
expected_t(int k, int len)
{
    const double T[9] = {2.3, 2.7, 2.9, 3.2, 4.4, 5.4, 2.07, 2.11, 2.54};
    if (len <= 5)
        return 0;
    if (k == 1 && len <= 10)
        return T[6];
    if (k >= 2 && len <= 16)
        return T[7] + (len - 6) / 10.0 * (T[8] - T[7]);
    if (k <= 4)
        return T[k - 1];
    return T[3] + (k - 4) / 7.0 * (T[4] - T[3]);
}

TEST_F(NrUciDecTest, DtxThresholdFollowsItsTable)
{
    const NrUciDec d = dec();
    EXPECT_NEAR(expected_t(7, 40), 3.2 + 3.0 / 7.0 * 1.2, 1e-9);
    EXPECT_NEAR(expected_t(7, 40), 3.714, 1e-3);
    struct Case {
        int k, e, stride;
    };
    const Case cases[] = {{1, 4, 1},  {1, 8, 1},  {1, 20, 1},  {1, 24, 4}, {2, 6, 1},
                          {2, 16, 1}, {2, 17, 1}, {2, 24, 6},  {3, 40, 1}, {4, 40, 1},
                          {5, 40, 1}, {7, 40, 1}, {11, 64, 1}, {2, 40, 2}};
    for (const Case &c : cases) {
        std::vector<int8_t> s((size_t)c.e);
        for (int i = 0; i < c.e; i++)
            s[(size_t)i] = (int8_t)(3 + (i % 4));
        double n2 = 0;
        int len;
        if (c.stride != 1 && c.k <= 2) {
            for (int p = 0; p < c.e; p += c.stride)
                n2 += s[(size_t)p] * s[(size_t)p] + s[(size_t)p + 1] * s[(size_t)p + 1];
            len = 2 * (c.e / c.stride);
        } else {
            for (int8_t v : s)
                n2 += v * v;
            len = c.e;
        }
        const long thr = std::lround(std::sqrt(n2) * expected_t(c.k, len));
        EXPECT_TRUE(uci_dtx_test(&d, (int)thr, c.k, s.data(), c.e, c.stride)) << c.k << "/" << c.e;
        EXPECT_TRUE(uci_dtx_test(&d, -(int)thr, c.k, s.data(), c.e, c.stride)) << c.k << "/" << c.e;
        EXPECT_FALSE(uci_dtx_test(&d, (int)thr + 1, c.k, s.data(), c.e, c.stride))
                << c.k << "/" << c.e;
    }
}

TEST_F(NrUciDecTest, DtxOnNoiseAndDetectionOnSignal)
{
    const NrUciDec d = dec();
    std::mt19937 rng(11);
    std::normal_distribution<double> nd(0, 6);
    int dtx_noise = 0, dtx_signal = 0;
    const int trials = 200;
    for (int t = 0; t < trials; t++) {
        std::vector<int8_t> s(40);
        for (auto &v : s)
            v = (int8_t)std::lround(nd(rng));
        uint8_t out[7];
        decode_uci_polar(&d, out, 7, s.data(), 40, 1, 1);
        dtx_noise += out[0] == 2;
        // The all-zero payload's code word is all zeros: the same noise on
        // strong negative soft bits.
        for (auto &v : s)
            v = (int8_t)std::max(-127, (int)v - 20);
        decode_uci_polar(&d, out, 7, s.data(), 40, 1, 1);
        dtx_signal += out[0] == 2;
    }
    EXPECT_GE(dtx_noise, trials * 9 / 10);
    EXPECT_LE(dtx_signal, trials / 100);
}

TEST_F(NrUciDecTest, CountErrorsOnPolarCodeWords)
{
    std::mt19937 rng(21);
    const std::vector<std::pair<int, int>> ae = {{20, 100}, {400, 1200}};
    std::vector<std::vector<uint8_t>> pay, ref;
    for (auto &x : ae)
        pay.push_back(random_bits(x.first, rng));
    std::string why;
    if (!reference_encode(ae, pay, ref, why))
        NORVEX_SKIP(why);
    for (size_t i = 0; i < ae.size(); i++) {
        std::vector<int8_t> soft = to_soft(ref[i], 10);
        EXPECT_EQ(nr_uci_count_errors(soft.data(), ae[i].second, pay[i].data(), ae[i].first), 0);
        for (int j = 0; j < 5; j++)
            soft[(size_t)(j * 17)] = (int8_t)-soft[(size_t)(j * 17)];
        EXPECT_EQ(nr_uci_count_errors(soft.data(), ae[i].second, pay[i].data(), ae[i].first), 5);
    }
    EXPECT_EQ(nr_uci_count_errors(nullptr, 0, pay[0].data(), 20), 0);
}

} // namespace
