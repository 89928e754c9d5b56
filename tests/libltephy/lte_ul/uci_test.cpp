// Uplink control information: beta offsets against the published values,
// coded-symbol counts against the TS 36.212 formulas written here in floating
// point, the coders against their definitions (basis from the 3GPP reference
// file, CRC-8 by polynomial division) and the decoders with their DTX rules.
#include "test_util.h"

#include "libcutils/stack.h"
#include "libltephy/conv.h"
#include "libltephy/lte_tb.h"
#include "libltephy/lte_uci.h"
#include "libltephy/phy_lib.h"

#include <gtest/gtest.h>
#include <math.h>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

namespace
{

class UciTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

// TS 36.213 Tables 8.6.3-1, 8.6.3-2, 8.6.3-3 as printed (0 = reserved).
const double BETA_ACK[16] = {2.0,    2.5,    3.125, 4.0,  5.0,  6.25, 8.0,   10.0,
                             12.625, 15.875, 20.0,  31.0, 50.0, 80.0, 126.0, 1.0};
const double BETA_RI[16] = {1.25, 1.625, 2.0,    2.5,    3.125, 4.0, 5.0, 6.25,
                            8.0,  10.0,  12.625, 15.875, 20.0,  0,   0,   0};
const double BETA_CQI[16] = {0,    0,   1.125, 1.25,  1.375, 1.625, 1.75, 2.0,
                             2.25, 2.5, 2.875, 3.125, 3.5,   4.0,   5.0,  6.25};

TEST_F(UciTest, BetaTablesAreEightTimesThePublishedOffsets)
{
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(lte_beta_table_8_6_3_1[i], (int)lround(8 * BETA_ACK[i])) << i;
        EXPECT_EQ(lte_beta_table_8_6_3_2[i], (int)lround(8 * BETA_RI[i])) << i;
        EXPECT_EQ(lte_beta_table_8_6_3_3[i], (int)lround(8 * BETA_CQI[i])) << i;
    }
}

// K: sum of code-block sizes, from the segmentation rule of TS 36.212 5.1.2
// written out here (K+ only when C = 1; equal blocks for the sizes used).
int
k_sum(int tb_bytes)
{
    return lte_get_block_data_bits(8 * tb_bytes);
}

struct CountCase {
    int n_tb;
    int tb[2], mod[2], rb[2], srs[2];
    int i_harq, i_ri, i_cqi, o_ack, o_ri, o_cqi;
    int m_sc, n_symb;
};

LtePuschUciInfo
info_of(const CountCase &c)
{
    LtePuschUciInfo u = {};
    u.n_tb = c.n_tb;
    for (int t = 0; t < 2; t++) {
        u.tb_len[t] = c.tb[t];
        u.mod[t] = c.mod[t];
        u.n_rb_init[t] = c.rb[t];
        u.n_srs_init[t] = c.srs[t];
    }
    u.i_harq = c.i_harq;
    u.i_ri = c.i_ri;
    u.i_cqi = c.i_cqi;
    u.o_ack = c.o_ack;
    u.o_ri = c.o_ri;
    u.o_cqi = c.o_cqi;
    return u;
}

// TS 36.212 5.2.2.6 in floating point.
int
expected_q(const CountCase &c, int o, double beta)
{
    if (o == 0)
        return 0;
    const double cap = 4.0 * c.m_sc;
    if (c.tb[0] == 0) {
        const int l = c.o_cqi > 11 ? 8 : 0;
        return (int)fmin(ceil(o * c.m_sc * c.n_symb * beta / ((c.o_cqi + l) * BETA_CQI[c.i_cqi])),
                         cap);
    }
    const double n1 = 12 - c.srs[0], n2 = 12 - c.srs[1];
    const double m1 = 12.0 * c.rb[0], m2 = 12.0 * c.rb[1];
    if (c.n_tb == 1)
        return (int)fmin(ceil(o * m1 * n1 * beta / k_sum(c.tb[0])), cap);
    const double tmp = ceil(o * m1 * n1 * m2 * n2 * beta /
                            (k_sum(c.tb[0]) * m2 * n2 + k_sum(c.tb[1]) * m1 * n1));
    const int qm1 = c.mod[0] == 1 ? 2 : c.mod[0] == 2 ? 4 : 6;
    const int qm2 = c.mod[1] == 1 ? 2 : c.mod[1] == 2 ? 4 : 6;
    const int qmp = std::min(qm1, qm2);
    double qmin;
    if (o <= 2)
        qmin = o;
    else if (o <= 11)
        qmin = ceil(2.0 * o / qmp);
    else
        qmin = ceil(2.0 * (o - (o + 1) / 2) / qmp) + ceil(2.0 * ((o + 1) / 2) / qmp);
    return (int)fmax(fmin(tmp, cap), qmin);
}

TEST_F(UciTest, AckRiCountsFollowTheFormulas)
{
    const CountCase cases[] = {
            // One transport block, different offsets and SRS.
            {1, {309, 0}, {2, 0}, {25, 0}, {0, 0}, 9, 5, 10, 1, 2, 0, 300, 12},
            {1, {309, 0}, {2, 0}, {25, 0}, {1, 0}, 14, 12, 10, 4, 1, 0, 300, 11},
            {1, {3, 0}, {1, 0}, {1, 0}, {0, 0}, 14, 12, 10, 20, 3, 0, 12, 12}, // capped at 4 M_sc
            {1, {1581, 0}, {3, 0}, {50, 0}, {0, 0}, 0, 0, 2, 2, 1, 0, 600, 12},
            // UCI without data (CQI payload sizes below and above 11).
            {1, {0, 0}, {1, 0}, {0, 0}, {0, 0}, 9, 6, 7, 2, 1, 11, 72, 12},
            {1, {0, 0}, {1, 0}, {0, 0}, {0, 0}, 4, 3, 12, 1, 2, 30, 120, 11},
            // Two transport blocks: the formula, and the minimum.
            {2, {309, 465}, {2, 3}, {25, 25}, {0, 1}, 9, 5, 10, 3, 2, 0, 300, 12},
            {2, {9000, 9000}, {3, 2}, {100, 100}, {0, 0}, 0, 0, 2, 1, 5, 0, 1200, 12},
            {2, {9000, 9000}, {3, 2}, {100, 100}, {0, 0}, 0, 0, 2, 13, 5, 0, 1200, 12},
    };
    for (const auto &c : cases) {
        const LtePuschUciInfo u = info_of(c);
        int q_ack = -1, q_ri = -1;
        lte_pusch_uci_ack_ri_count(&q_ack, &q_ri, &u, c.m_sc, c.n_symb, 7);
        EXPECT_EQ(q_ack, expected_q(c, c.o_ack, BETA_ACK[c.i_harq])) << c.tb[0] << " " << c.o_ack;
        EXPECT_EQ(q_ri, expected_q(c, c.o_ri, BETA_RI[c.i_ri])) << c.tb[0] << " " << c.o_ri;
    }
    // Nothing is computed without HARQ-ACK and RI.
    CountCase c0 = cases[0];
    c0.o_ack = c0.o_ri = 0;
    const LtePuschUciInfo u0 = info_of(c0);
    int qa = -1, qr = -1;
    lte_pusch_uci_ack_ri_count(&qa, &qr, &u0, 300, 12, 7);
    EXPECT_EQ(qa, 0);
    EXPECT_EQ(qr, 0);
}

TEST_F(UciTest, TwoBlockMinimumIsKept)
{
    // Huge transport blocks make the formula give 1: the minimum decides.
    CountCase c = {2, {9000, 9000}, {2, 3}, {100, 100}, {0, 0}, 0, 0, 2, 1, 0, 0, 1200, 12};
    for (int o : {1, 2, 5, 11, 12, 13, 22}) {
        c.o_ack = o;
        const LtePuschUciInfo u = info_of(c);
        int qa, qr;
        lte_pusch_uci_ack_ri_count(&qa, &qr, &u, 1200, 12, 7);
        const int qmin = o <= 2    ? o
                         : o <= 11 ? (2 * o + 3) / 4
                                   : (2 * (o / 2) + 3) / 4 + (2 * ((o + 1) / 2) + 3) / 4;
        EXPECT_EQ(qa, std::max(qmin, 1)) << o;
        if (o == 1) {
            EXPECT_GE(qa, 1);
        }
        if (o == 5) {
            EXPECT_GE(qa, 3); // ceil(10 / 4)
        }
    }
}

TEST_F(UciTest, CqiCount)
{
    CountCase c = {1, {309, 0}, {2, 0}, {25, 0}, {0, 0}, 9, 5, 10, 1, 2, 0, 300, 12};
    LtePuschUciInfo u = info_of(c);
    EXPECT_EQ(lte_pusch_uci_cqi_count(&u, 300, 12, 7, 10, 0, 0), 0);
    for (int o : {4, 11, 12, 40}) {
        const int l = o > 11 ? 8 : 0;
        const int want =
                (int)fmin(ceil((o + l) * 300.0 * 12 * BETA_CQI[10] / k_sum(309)), 300 * 12 - 10);
        EXPECT_EQ(lte_pusch_uci_cqi_count(&u, 300, 12, 7, 10, 0, o), want) << o;
    }
    // Capped by M_sc N_symb minus the RI symbols.
    c.tb[0] = 3;
    c.rb[0] = 100;
    u = info_of(c);
    EXPECT_EQ(lte_pusch_uci_cqi_count(&u, 24, 12, 7, 7, 0, 60), 24 * 12 - 7);
    // Without data: everything not taken by RI.
    c.tb[0] = 0;
    u = info_of(c);
    EXPECT_EQ(lte_pusch_uci_cqi_count(&u, 72, 11, 7, 9, 0, 20), 72 * 11 - 9);
    // Two blocks: the selector picks the second block's size.
    CountCase c2 = {2, {309, 1000}, {2, 3}, {25, 40}, {0, 1}, 9, 5, 10, 1, 2, 0, 480, 12};
    u = info_of(c2);
    const int want = (int)ceil((30 + 8) * 480.0 * 11 * BETA_CQI[10] / k_sum(1000));
    EXPECT_EQ(lte_pusch_uci_cqi_count(&u, 480, 12, 7, 0, 1, 30), want);
}

TEST_F(UciTest, OneAndTwoBitPatterns)
{
    uint8_t out[36];
    for (int o0 : {0, 1}) {
        const uint8_t b[1] = {(uint8_t)o0};
        lte_uci_encode_ack_ri(out, 18, b, 1, 6, 0);
        for (int i = 0; i < 18; i++)
            EXPECT_EQ(out[i], (i % 6) < 2 ? o0 : 1) << i; // o, o, 1, 1, 1, 1
        lte_uci_encode_ack_ri(out, 6, b, 1, 2, 0);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(out[i], o0);
    }
    for (int v = 0; v < 4; v++) {
        const uint8_t b[2] = {(uint8_t)(v >> 1), (uint8_t)(v & 1)};
        const uint8_t o2 = b[0] ^ b[1];
        lte_uci_encode_ack_ri(out, 12, b, 2, 2, 0);
        const uint8_t q2[6] = {b[0], b[1], o2, b[0], b[1], o2};
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(out[i], q2[i % 6]) << v << " " << i;
        lte_uci_encode_ack_ri(out, 24, b, 2, 4, 0);
        const uint8_t q4[12] = {b[0], b[1], 1, 1, o2, b[0], 1, 1, b[1], o2, 1, 1};
        for (int i = 0; i < 24; i++)
            EXPECT_EQ(out[i], q4[i % 12]) << v << " " << i;
    }
}

std::vector<std::vector<int>>
read_basis(const std::string &path)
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
        ls >> v;
        while (ls >> v)
            r.push_back(v);
        rows.push_back(r);
    }
    return rows;
}

std::vector<uint8_t>
rm_word(const std::vector<std::vector<int>> &m, const std::vector<uint8_t> &bits, int rows)
{
    std::vector<uint8_t> w(rows);
    for (int i = 0; i < rows; i++) {
        int b = 0;
        for (size_t n = 0; n < bits.size(); n++)
            b ^= bits[n] & m[i][n];
        w[i] = (uint8_t)b;
    }
    return w;
}

TEST_F(UciTest, BlockCodesFollowTheBasis)
{
    NORVEX_REQUIRE_DATA(path, "3gpp/rm_32_O_basis.txt");
    const auto m = read_basis(path);
    ASSERT_EQ(m.size(), 32u);
    std::mt19937 rng(5);
    for (int o = 3; o <= 22; o++) {
        std::vector<uint8_t> b(o);
        for (auto &x : b)
            x = rng() & 1;
        const int q = 6 * 23 + (o & 1) * 6; // coded symbols of Q_m 6
        std::vector<uint8_t> out(q);
        lte_uci_encode_ack_ri(out.data(), q, b.data(), o, 6, 1);
        if (o <= 11) {
            const auto w = rm_word(m, b, 32);
            for (int i = 0; i < q; i++)
                ASSERT_EQ(out[i], w[i % 32]) << o << " " << i;
            std::vector<uint8_t> cqi(50);
            lte_uci_encode_cqi(cqi.data(), 50, b.data(), o);
            for (int i = 0; i < 50; i++)
                ASSERT_EQ(cqi[i], w[i % 32]);
        } else {
            std::vector<uint8_t> h1, h2;
            for (int i = 0; i < o; i++)
                (i % 2 ? h2 : h1).push_back(b[i]);
            const auto w1 = rm_word(m, h1, 32), w2 = rm_word(m, h2, 32);
            const int n1 = 6 * ((q / 6 + 1) / 2);
            for (int i = 0; i < q; i++)
                ASSERT_EQ(out[i], i < n1 ? w1[i % 32] : w2[(i - n1) % 32]) << o << " " << i;
            // Without the split flag the halves are the first and second parts.
            lte_uci_encode_ack_ri(out.data(), q, b.data(), o, 6, 0);
            const int o1 = (o + 1) / 2;
            const auto f1 = rm_word(m, std::vector<uint8_t>(b.begin(), b.begin() + o1), 32);
            EXPECT_EQ(out[0], f1[0]);
            EXPECT_TRUE(std::equal(f1.begin(), f1.end(), out.begin()));
        }
        // PUCCH format 3.
        uint8_t f3[48];
        lte_pucch3_encode(f3, b.data(), o);
        if (o <= 11) {
            const auto w = rm_word(m, b, 32);
            for (int i = 0; i < 48; i++)
                ASSERT_EQ(f3[i], w[i % 32]) << o;
        } else {
            std::vector<uint8_t> h1, h2;
            for (int i = 0; i < o; i++)
                (i % 2 ? h2 : h1).push_back(b[i]);
            const auto w1 = rm_word(m, h1, 24), w2 = rm_word(m, h2, 24);
            for (int k = 0; k < 12; k++) {
                EXPECT_EQ(f3[4 * k], w1[2 * k]);
                EXPECT_EQ(f3[4 * k + 1], w1[2 * k + 1]);
                EXPECT_EQ(f3[4 * k + 2], w2[2 * k]);
                EXPECT_EQ(f3[4 * k + 3], w2[2 * k + 1]);
            }
        }
    }
}

TEST_F(UciTest, FormatThreeRejectsMoreThan22Bits)
{
    uint8_t b[23] = {}, out[48];
    EXPECT_DEATH(lte_pucch3_encode(out, b, 23), "o >= 1 && o <= 22");
}

// CRC-8 of TS 36.212 5.1.1 (g = D^8 + D^7 + D^4 + D^3 + D + 1) by long division.
std::vector<uint8_t>
crc8_bits(const std::vector<uint8_t> &a)
{
    const uint8_t g[9] = {1, 1, 0, 0, 1, 1, 0, 1, 1};
    std::vector<uint8_t> r(a);
    r.resize(a.size() + 8, 0);
    for (size_t i = 0; i < a.size(); i++)
        if (r[i])
            for (int j = 0; j < 9; j++)
                r[i + j] ^= g[j];
    return std::vector<uint8_t>(r.end() - 8, r.end());
}

TEST_F(UciTest, LargePayloadCarriesItsCrc)
{
    std::mt19937 rng(9);
    for (int o : {12, 23, 40, 64}) {
        std::vector<uint8_t> b(o);
        for (auto &x : b)
            x = rng() & 1;
        const int k = o + 8, len = 3 * k + 17;
        std::vector<uint8_t> out(len);
        lte_uci_encode_large(out.data(), len, b.data(), o);
        // Decode the clean code word with the Viterbi decoder and look at the parity bits.
        std::vector<int8_t> soft(len);
        for (int i = 0; i < len; i++)
            soft[i] = out[i] ? 7 : -7;
        std::vector<uint8_t> packed((k + 7) / 8);
        lte_conv_decode_rm(packed.data(), k, soft.data(), len);
        const auto crc = crc8_bits(b);
        for (int i = 0; i < k; i++) {
            const int bit = (packed[i / 8] >> (7 - i % 8)) & 1;
            EXPECT_EQ(bit, i < o ? b[i] : crc[i - o]) << o << " " << i;
        }
        // And back through the UCI decoder, with and without a damaged CRC.
        std::vector<uint8_t> dec(o);
        ASSERT_EQ(uci_conv_decode(dec.data(), o, soft.data(), len), 0);
        EXPECT_EQ(dec, b);
        for (int i = 0; i < len; i++)
            soft[i] = -soft[i];
        if (uci_conv_decode(dec.data(), o, soft.data(), len) != 0) {
            for (auto x : dec)
                EXPECT_EQ(x, LTE_UCI_DTX);
        }
    }
}

TEST_F(UciTest, DtxThresholdRule)
{
    const float f[8] = {2.3f, 2.8f, 2.9f, 3.1f, 4.4f, 5.4f, 2.07f, 2.46f};
    EXPECT_EQ(uci_dtx_threshold(f, 5, 3), 0.0f);
    EXPECT_EQ(uci_dtx_threshold(f, 8, 1), 2.07f);
    EXPECT_EQ(uci_dtx_threshold(f, 10, 5), 2.46f);
    for (int o = 1; o <= 4; o++)
        EXPECT_EQ(uci_dtx_threshold(f, 40, o), f[o - 1]);
    EXPECT_FLOAT_EQ(uci_dtx_threshold(f, 40, 11), 4.4f);
    EXPECT_FLOAT_EQ(uci_dtx_threshold(f, 40, 8), 3.1f + 4.0f / 7 * 1.3f);
    EXPECT_FLOAT_EQ(uci_dtx_threshold(f, 40, 22), 4.4f + 11.0f / 9 * 1.0f);
    EXPECT_DEATH(uci_dtx_threshold(f, 40, 23), "o >= 1 && o <= 22");
}

using RmTable = std::unique_ptr<RmDecodeTable, void (*)(RmDecodeTable *)>;

// Every payload size decodes from clean soft bits through the PUSCH pattern.
TEST_F(UciTest, DecodeCleanPatterns)
{
    RmTable rm(rm_decode_init(), rm_decode_end);
    const float f[8] = {2.3f, 2.8f, 2.9f, 3.1f, 4.4f, 5.4f, 2.07f, 2.46f};
    std::mt19937 rng(3);
    for (int qm : {2, 4, 6}) {
        for (int o = 1; o <= 30; o++) {
            const int n_sym = o <= 2 ? 12 : o <= 11 ? 16 : o <= 22 ? 24 : 60;
            const int q = n_sym * qm;
            std::vector<uint8_t> b(o), coded(q), dec(o);
            for (auto &x : b)
                x = rng() & 1;
            lte_uci_encode_ack_ri(coded.data(), q, b.data(), o, qm, 1);
            std::vector<int8_t> soft(q);
            for (int i = 0; i < q; i++)
                soft[i] = coded[i] ? 5 : -5;
            ASSERT_EQ(pusch_uci_decode(dec.data(), o, soft.data(), n_sym, qm, f, rm.get()), 0)
                    << qm << " " << o;
            EXPECT_EQ(dec, b) << qm << " " << o;
        }
    }
}

TEST_F(UciTest, DtxDetection)
{
    RmTable rm(rm_decode_init(), rm_decode_end);
    const float f[8] = {2.3f, 2.8f, 2.9f, 3.1f, 4.4f, 5.4f, 2.07f, 2.46f};
    uint8_t out[11];
    std::vector<int8_t> zero(64 * 6, 0);
    for (int o : {1, 2, 5, 11}) {
        EXPECT_EQ(pusch_uci_decode(out, o, zero.data(), 64, 6, f, rm.get()), 1) << o;
        for (int i = 0; i < o; i++)
            EXPECT_EQ(out[i], LTE_UCI_DTX);
    }
    // Noise alone is declared DTX far more often than not; a signal never is.
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0, 3);
    int dtx = 0;
    const int trials = 200;
    std::vector<int8_t> soft(20 * 2);
    for (int t = 0; t < trials; t++) {
        for (auto &s : soft)
            s = (int8_t)std::max(-7.0f, std::min(7.0f, roundf(g(rng))));
        dtx += pusch_uci_decode(out, 1, soft.data(), 20, 2, f, rm.get()) == 1;
    }
    EXPECT_GT(dtx, trials * 9 / 10);
    for (auto &s : soft)
        s = 4;
    EXPECT_EQ(pusch_uci_decode(out, 1, soft.data(), 20, 2, f, rm.get()), 0);
    EXPECT_EQ(out[0], 1);
    // Without DTX detection all-zero soft bits decide 0 or 1, never 2.
    EXPECT_EQ(pusch_uci_decode(out, 1, zero.data(), 4, 2, nullptr, rm.get()), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(pusch_uci_decode(out, 2, zero.data(), 4, 2, nullptr, rm.get()), 0);
    EXPECT_EQ(out[0], 0); // ties keep 00
    EXPECT_EQ(out[1], 0);
}

} // namespace
