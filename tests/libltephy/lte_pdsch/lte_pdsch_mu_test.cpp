// The two multi-user PDSCH schemes read back by a receiver written from
// TS 36.211: scheme 4 (codebook precoding on the CRS ports, TS 36.211
// 6.3.4.2.1 with Table 6.3.4.2.3-1, at -3 dB when the power offset flag is
// 0) and scheme 6 (UE-specific RS, two UEs on ports 7 and 8 of the same
// PRBs, each added into the grid with its own weights); noise-free every
// coded bit, then the transport blocks after white Gaussian noise.
#include "lte_pdsch_ref.h"

#include <gtest/gtest.h>

namespace
{
using dl_ref::Cx;
using namespace pdsch_ref;

class LtePdschMuTest : public ::testing::Test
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

LtePdschEntry
entry(RbRange *r, int tx_mode, const Tb &tb, uint16_t rnti)
{
    LtePdschEntry e{};
    e.rb_alloc[0] = RbAlloc{r, 1, r->len};
    e.n_codeword = 1;
    e.n_layer = 1;
    e.tx_mode = tx_mode;
    e.rnti = rnti;
    e.n_pmi = 1;
    e.gain = 1.0f;
    e.cw[0] = LtePdschCodeword{tb.len, tb.buf, 0, LTE_MOD_QPSK};
    return e;
}
} // namespace

// Scheme 4 on two CRS ports, PMI 2: y = W x with W = [1, j]^T / sqrt(2)
// (sqrt(2) times, the codebook convention), the power offset flag 0 halving
// the power; CRS symbols carry rho_B / rho_A = 5/4 more power (TS 36.213
// Table 5.2-1, P_B 0, two ports).
TEST_F(LtePdschMuTest, CodebookSchemeDecodes)
{
    Cell c;
    c.cfg.n_rb_dl = 15;
    c.cfg.n_antenna_pbch = 2;
    c.cfg.n_id_cell = 9;
    ASSERT_TRUE(c.open(2));
    RbRange r = {6, 4};
    Tb tb(40, 11);
    LtePdschEntry e = entry(&r, 4, tb, 0x0abc);
    e.pmi[0] = 2;
    LteDlSubframeDesc d{};
    d.frame = 1;
    d.subframe = 3;
    d.n_symb_cch = 2;
    d.n_pdsch = 1;
    d.pdsch = &e;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double g = lte_dl_mod_get_amplitude(c.mod.get()) / std::sqrt(2.0);
    const int v = 9 % 6;
    std::vector<Cx> sym;
    for (int l = 2; l < 14; l++) {
        int ls = l % 7;
        bool crs_sym = ls == 0 || ls == 4;
        double a = crs_sym ? g * std::sqrt(1.25) : g;
        for (int k = 72; k < 120; k++) {
            if (crs_sym && k % 3 == v % 3) // ports 0 and 1: every third sub-carrier
                continue;
            Cx y0 = c.at(0, l, k) / a, y1 = c.at(1, l, k) / a;
            EXPECT_LT(std::abs(y1 - Cx(0, 1) * y0), 1e-5) << l << " " << k;
            EXPECT_NEAR(std::abs(y0), 1.0, 1e-5);
            sym.push_back(y0);
        }
    }
    EXPECT_EQ(qpsk_errors(sym, 0x0abcu * 16384u + 3 * 512u + 9, tb), 0);
    EXPECT_TRUE(decodes_in_noise(sym, 0.35, 1, 0x0abcu * 16384u + 3 * 512u + 9, tb, 2));
}

// Scheme 6: UE A on port 7 with weights (1, 0), UE B on port 8 with (0, 1),
// same PRBs: each antenna carries one UE's RS (its own cover) and data, and
// the data of both go around the RS REs of ports 7/8.
TEST_F(LtePdschMuTest, UeSpecificRsSchemeTwoUesAdd)
{
    Cell c;
    c.cfg.n_rb_dl = 15;
    c.cfg.n_id_cell = 14;
    ASSERT_TRUE(c.open(2));
    RbRange r = {3, 3};
    Tb ta(32, 21), tb(32, 22);
    CFloat wa[2] = {{1, 0}, {0, 0}}, wb[2] = {{0, 0}, {1, 0}};
    LtePdschEntry list[2] = {entry(&r, 6, ta, 0x101), entry(&r, 6, tb, 0x202)};
    list[0].weights = wa;
    list[0].weights_stride = 1;
    list[0].port_index = 0;
    list[1].weights = wb;
    list[1].weights_stride = 1;
    list[1].port_index = 1;
    LteDlSubframeDesc d{};
    d.frame = 4;
    d.subframe = 8;
    d.n_symb_cch = 2;
    d.n_pdsch = 2;
    d.pdsch = list;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double g = lte_dl_mod_get_amplitude(c.mod.get());
    auto seq = uers_seq(8, 14, 0, false);
    std::set<std::pair<int, int>> rs;
    for (int p = 0; p < 2; p++)
        for (int slot = 0; slot < 2; slot++)
            for (int prb = 3; prb < 6; prb++)
                for (const RsRe &x : uers_res(p, slot, false, -1)) {
                    int k = 12 * prb + x.k;
                    int cov = ((x.m + prb) & 1) ? COVER[p][3 - x.lp] : COVER[p][x.lp];
                    Cx want = qpsk(seq, 3 * x.lp * 110 + 3 * prb + x.m) * (double)cov * g;
                    EXPECT_LT(std::abs(c.at(p, x.l, k) - want), 1e-5)
                            << "port " << 7 + p << " l " << x.l << " k " << k;
                    rs.insert({x.l, k});
                }
    const int v = 14 % 6;
    std::vector<Cx> sym[2];
    for (int l = 2; l < 14; l++)
        for (int k = 36; k < 72; k++) {
            int ls = l % 7;
            bool crs = (ls == 0 && k % 6 == v) || (ls == 4 && k % 6 == (v + 3) % 6);
            if (crs || rs.count({l, k}))
                continue;
            for (int t = 0; t < 2; t++)
                sym[t].push_back(c.at(t, l, k) / g);
        }
    EXPECT_EQ(qpsk_errors(sym[0], 0x101u * 16384u + 8 * 512u + 14, ta), 0);
    EXPECT_EQ(qpsk_errors(sym[1], 0x202u * 16384u + 8 * 512u + 14, tb), 0);
    EXPECT_TRUE(decodes_in_noise(sym[0], 0.35, 2, 0x101u * 16384u + 8 * 512u + 14, ta, 2));
    EXPECT_TRUE(decodes_in_noise(sym[1], 0.35, 3, 0x202u * 16384u + 8 * 512u + 14, tb, 2));
}
