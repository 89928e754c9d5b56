// EPDCCH sets of the downlink modulator: a receiver written from TS 36.211
// 6.8A (EREG numbering of a PRB pair, ECCE-to-EREG mapping, scrambling,
// QPSK) and TS 36.212 5.3.3 (Viterbi decoding, RNTI-masked CRC) recovers the
// DCI of a distributed and of a localized set.
#include "../lte_dl/lte_dl_ref.h"

#include "libltephy/conv.h"

#include <gtest/gtest.h>

namespace
{
using dl_ref::Cx;

class LteEpdcchTest : public ::testing::TestWithParam<int>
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

using Cell = dl_ref::ModCell;

// TS 36.211 6.8A.1, normal CP: the REs of a PRB pair are numbered 0..15
// cyclically, frequency first then time, leaving out the REs of the
// demodulation reference signals of ports 107..110.
int
ereg_of(int l, int k)
{
    int n = 0;
    for (int ll = 0; ll < 14; ll++)
        for (int kk = 0; kk < 12; kk++) {
            bool dmrs =
                    (ll == 5 || ll == 6 || ll == 12 || ll == 13) && (kk % 5 == 0 || kk % 5 == 1);
            if (dmrs) {
                if (ll == l && kk == k)
                    return -1;
                continue;
            }
            if (ll == l && kk == k)
                return n % 16;
            n++;
        }
    return -1;
}
} // namespace

TEST_P(LteEpdcchTest, ReceiverDecodesTheDci)
{
    const bool distributed = GetParam() == 1;
    Cell c;
    c.cfg.n_rb_dl = 25;
    c.cfg.n_id_cell = 5;
    ASSERT_TRUE(c.open(1));
    uint8_t payload[4] = {0xA5, 0x3C, 0x96, 0x40}; // 26 bits
    LteEpdcchEntry ep{};
    ep.first_ecce = distributed ? 1 : 2;
    ep.aggr = 2;
    ep.rnti = 0x5a21;
    ep.payload_bits = 26;
    ep.payload = payload;
    ep.gain = 0.9f;
    ep.weights[0] = CFloat{1, 0};
    LteEpdcchSet set{};
    set.n_epdcch = 1;
    set.epdcch = &ep;
    set.n_prb = 2;
    set.prb[0] = 3;
    set.prb[1] = 9;
    set.distributed = distributed;
    set.start_symb = 2;
    set.n_id_epdcch = 77;
    set.dmrs_gain = 1.0f;
    set.dist_weights[0][0] = CFloat{1, 0};
    set.dist_weights[1][0] = CFloat{1, 0};
    LteDlSubframeDesc d{};
    d.frame = 4;
    d.subframe = 2;
    d.n_symb_cch = 2;
    d.n_epdcch_set = 1;
    d.epdcch_set = &set;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const LteDlMod *m = c.mod.get();
    const double g = 0.9 * lte_dl_mod_get_amplitude(m);
    const uint8_t *res = lte_dl_mod_get_reserved(m);
    const int n_sc = lte_dl_mod_get_n_sc(m);

    // 14 symbols: 4 EREGs per ECCE, 4 ECCEs per PRB pair (TS 36.211 6.8A.1).
    std::vector<uint16_t> owned(2, 0);
    for (int n = ep.first_ecce; n < ep.first_ecce + ep.aggr; n++)
        for (int j = 0; j < 4; j++) {
            if (distributed)
                owned[(n + j * 1) % 2] |= (uint16_t)(1u << (n / 2 + 4 * j));
            else
                owned[n / 4] |= (uint16_t)(1u << (n % 4 + 4 * j));
        }
    std::vector<int8_t> soft;
    const int v = 5 % 6;
    for (int l = 2; l < 14; l++)
        for (int q = 0; q < 2; q++)
            for (int k = 0; k < 12; k++) {
                int e = ereg_of(l, k);
                if (e < 0 || !(owned[q] & (1u << e)))
                    continue;
                int kk = 12 * set.prb[q] + k;
                int ls = l % 7;
                bool crs = (ls == 0 && k % 6 == v) || (ls == 4 && k % 6 == (v + 3) % 6);
                // TS 36.211 6.8A.5: the EPDCCH is mapped around the CRS.
                if (crs)
                    continue;
                EXPECT_TRUE(res[l * n_sc + kk]) << "EPDCCH RE not marked " << l << " " << k;
                Cx y = dl_ref::grid_at(m, 0, l, kk) / (g / std::sqrt(2.0));
                EXPECT_NEAR(std::abs(y), std::sqrt(2.0), 1e-4);
                soft.push_back(y.real() < 0 ? 7 : -7);
                soft.push_back(y.imag() < 0 ? 7 : -7);
            }
    // E = 2 x the REs of the owned EREGs from the start symbol on.
    ASSERT_GT(soft.size(), 2u * 26);
    auto cs = dl_ref::gold(2u * 512u + 77, (int)soft.size());
    for (size_t i = 0; i < soft.size(); i++)
        if (cs[i])
            soft[i] = (int8_t)-soft[i];
    uint8_t dec[6];
    lte_conv_decode_rm(dec, 26 + 16, soft.data(), (int)soft.size());
    std::vector<int> a;
    for (int i = 0; i < 26; i++)
        a.push_back((dec[i / 8] >> (7 - i % 8)) & 1);
    uint32_t crc = 0;
    for (int i = 0; i < 16; i++)
        crc = (crc << 1) | ((dec[(26 + i) / 8] >> (7 - (26 + i) % 8)) & 1);
    EXPECT_EQ(crc ^ 0x5a21u, dl_ref::crc16(a));
    for (int i = 0; i < 26; i++)
        EXPECT_EQ(a[i], (payload[i / 8] >> (7 - i % 8)) & 1) << i;
    // Demodulation reference signals on the PRBs carrying the EPDCCH (every
    // PRB of a distributed set) are marked.
    for (int l : {5, 6, 12, 13})
        for (int q = 0; q < 2; q++)
            if (distributed || owned[q]) {
                EXPECT_TRUE(res[l * n_sc + 12 * set.prb[q] + 1] ||
                            res[l * n_sc + 12 * set.prb[q]]);
            }
}

INSTANTIATE_TEST_SUITE_P(Sets, LteEpdcchTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param ? "distributed" : "localized");
                         });
