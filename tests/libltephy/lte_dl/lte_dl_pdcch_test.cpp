// PDCCH: a receiver written here from TS 36.211 6.8 and TS 36.212 5.3.3
// (REG order, cyclic shift, quadruplet de-interleaving, descrambling, blind
// decoding with the Viterbi decoder and the RNTI-masked CRC) recovers every
// DCI the modulator placed, at aggregation levels 1, 2, 4 and 8.
#include "lte_pdcch_rx.h"

#include "libltephy/conv.h"

#include <gtest/gtest.h>
#include <random>
#include <set>

namespace
{

using dl_ref::Cx;

struct PdcchCase {
    const char *name;
    int n_rb, ports, n_id, cfi, sf, ng;
    bool ext;
};

class LteDlPdcch : public ::testing::TestWithParam<PdcchCase>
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

struct Dci {
    int cce, log2_aggr, bits;
    uint16_t rnti;
    std::vector<uint8_t> payload;
};

TEST_P(LteDlPdcch, ReceiverRecoversEveryDci)
{
    const PdcchCase &p = GetParam();
    auto pool = dl_ref::make_pool(1);
    LteOutputConfig oc = dl_ref::out_config(dl_ref::rate_mult_for(p.n_rb), p.ports, pool.get());
    dl_ref::OutPtr out(lte_output_create_async(&oc));
    ASSERT_NE(out, nullptr);
    LteDlModConfig cfg;
    lte_dl_mod_config_init(&cfg);
    cfg.n_rb_dl = p.n_rb;
    cfg.n_antenna_pbch = p.ports;
    cfg.n_id_cell = (uint16_t)p.n_id;
    cfg.phich_resource = p.ng;
    cfg.cyclic_prefix = p.ext;
    dl_ref::ModPtr m(lte_dl_mod_init(out.get(), &cfg));
    ASSERT_NE(m, nullptr);
    int n_cce = 0;
    lte_dl_mod_get_n_cce(m.get(), &n_cce, p.cfi, p.sf);
    ASSERT_GE(n_cce, 4);

    // DCIs of every aggregation level, packed from CCE 0 on with a gap now
    // and then, until the space is used up.
    std::mt19937 rng(p.n_id * 7 + p.cfi);
    const int sizes[5] = {27, 31, 43, 57, 70};
    std::vector<Dci> dcis;
    int cce = 0, turn = 0;
    while (true) {
        int lv = 3 - (turn % 4);
        int L = 1 << lv;
        int at = (cce + L - 1) / L * L;
        if (turn % 5 == 4)
            at += L; // an empty candidate
        if (at + L > n_cce) {
            if (L == 1)
                break;
            turn++;
            continue;
        }
        cce = at;
        Dci d;
        d.cce = cce;
        d.log2_aggr = lv;
        // At level 1 the payload and CRC must fit 72 coded bits.
        d.bits = lv == 0 ? 27 + 4 * (turn % 2) : sizes[turn % 5];
        d.rnti = (uint16_t)(0x1000 + 37 * turn);
        d.payload.resize((d.bits + 7) / 8);
        for (auto &b : d.payload)
            b = (uint8_t)rng();
        dcis.push_back(d);
        cce += L;
        turn++;
    }
    ASSERT_GE(dcis.size(), 2u);
    std::set<int> levels;
    std::vector<LtePdcchEntry> entries;
    for (Dci &d : dcis) {
        levels.insert(d.log2_aggr);
        entries.push_back(LtePdcchEntry{(uint16_t)d.cce, (uint8_t)d.log2_aggr, d.rnti,
                                        (uint16_t)d.bits, d.payload.data(), 1.0f});
    }
    if (n_cce >= 15) {
        EXPECT_EQ(levels.size(), 4u);
    }
    LteDlSubframeDesc desc{};
    desc.frame = 11;
    desc.subframe = (uint8_t)p.sf;
    desc.n_symb_cch = (uint8_t)p.cfi;
    desc.n_pdcch = (int)entries.size();
    desc.pdcch = entries.data();
    lte_dl_mod_subframe(m.get(), &desc);

    // Receiver.
    const dl_ref::PdcchRx rx(m.get(),
                             dl_ref::PdcchRxParams{p.n_rb, p.ports, p.n_id, p.cfi, p.sf, p.ext});
    const int mq = rx.mq;
    ASSERT_GT(mq, 0);
    EXPECT_EQ(n_cce, mq / 9);
    auto try_decode = [&](int at, int lv, int bits, uint16_t rnti, std::vector<uint8_t> *pl) {
        return rx.decode(at, lv, bits, rnti, pl);
    };
    for (const Dci &d : dcis) {
        std::vector<uint8_t> pl;
        int found = 0;
        for (int lv = 0; lv < 4; lv++)
            for (int at = 0; at + (1 << lv) <= n_cce; at += 1 << lv)
                if (try_decode(at, lv, d.bits, d.rnti, &pl) && at == d.cce && lv == d.log2_aggr) {
                    found++;
                    std::vector<uint8_t> want = d.payload;
                    if (d.bits % 8)
                        want.back() &= (uint8_t)(0xFF << (8 - d.bits % 8));
                    EXPECT_EQ(pl, want) << d.cce;
                }
        EXPECT_EQ(found, 1) << "DCI at CCE " << d.cce << " level " << (1 << d.log2_aggr);
    }
    // The PDCCH REGs are all those of the control region left by PCFICH and PHICH.
    int pdcch_regs = 0;
    for (int l = 0; l < p.cfi; l++) {
        const uint8_t *rm = lte_dl_mod_get_reg_map(m.get(), l);
        int n = (int)dl_ref::regs_of_symbol(l, p.n_rb, p.ports, p.ext).size();
        for (int i = 0; i < n; i++)
            pdcch_regs += rm[i] == REG_TYPE_PDCCH;
    }
    EXPECT_EQ(pdcch_regs, mq);
}

INSTANTIATE_TEST_SUITE_P(Cases, LteDlPdcch,
                         ::testing::Values(PdcchCase{"p1_rb25_cfi3", 25, 1, 10, 3, 1, 2, false},
                                           PdcchCase{"p2_rb50_cfi2", 50, 2, 301, 2, 4, 2, false},
                                           PdcchCase{"p4_rb100_cfi3", 100, 4, 17, 3, 9, 3, false},
                                           PdcchCase{"p2_rb15_cfi3_ext", 15, 2, 5, 3, 2, 0, true},
                                           PdcchCase{"p1_rb6_cfi4", 6, 1, 63, 4, 3, 0, false},
                                           PdcchCase{"p2_rb110_cfi1", 110, 2, 499, 1, 6, 1, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(LteDlEncodeDci, CrcMaskedWithTheRnti)
{
    phy_lib_init();
    // Decoding the E coded bits gives the payload and CRC16 XOR RNTI.
    uint8_t payload[4] = {0xA5, 0x0F, 0x3C, 0x80};
    for (int e : {72, 144, 288, 576}) {
        std::vector<uint8_t> bits(e);
        lte_dl_encode_dci(bits.data(), e, 25, payload, 0xBEEF);
        std::vector<int8_t> soft(e);
        for (int i = 0; i < e; i++)
            soft[i] = bits[i] ? 7 : -7;
        uint8_t dec[6];
        lte_conv_decode_rm(dec, 41, soft.data(), e);
        std::vector<int> a;
        for (int i = 0; i < 25; i++)
            a.push_back((dec[i / 8] >> (7 - i % 8)) & 1);
        uint32_t crc = 0;
        for (int i = 25; i < 41; i++)
            crc = (crc << 1) | ((dec[i / 8] >> (7 - i % 8)) & 1);
        EXPECT_EQ(crc ^ 0xBEEF, dl_ref::crc16(a)) << e;
        EXPECT_EQ(dec[0], 0xA5);
        EXPECT_EQ(dec[1], 0x0F);
        EXPECT_EQ(dec[2], 0x3C);
        EXPECT_EQ(dec[3] & 0x80, 0x80);
    }
    phy_lib_end();
}

} // namespace
