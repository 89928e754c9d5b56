// Positioning reference signal, wake-up signal and the pass selection of the
// downlink modulator against TS 36.211 6.10.4 and 6.11B written here.
#include "../lte_dl/lte_dl_ref.h"

#include "libcutils/cutils.h"

#include <gtest/gtest.h>

namespace
{
using dl_ref::Cx;

class LteDlRsTest : public ::testing::Test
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
} // namespace

// TS 36.211 6.10.4: normal CP, two PBCH ports: l = 3, 5, 6 (slot 0) and
// 1, 2, 3, 5, 6 (slot 1); k = 6 (m + N_RB_DL - N_RB_PRS) + (6 - l + v_shift) mod 6;
// r(m') from the CRS Gold sequence of the slot and symbol, m' = m + 110 - N_RB_PRS.
TEST_F(LteDlRsTest, PrsPlacedAsTheStandard)
{
    Cell c;
    c.cfg.n_rb_dl = 25;
    c.cfg.n_antenna_pbch = 2;
    c.cfg.n_id_cell = 41;
    c.cfg.prs_bandwidth = 15;
    c.cfg.prs_gain = 1.5f;
    c.cfg.prs_weights[0] = CFloat{1, 0};
    c.cfg.prs_weights[1] = CFloat{0, -1};
    ASSERT_TRUE(c.open(2));
    LteDlSubframeDesc d{};
    d.frame = 7;
    d.subframe = 2;
    d.n_symb_cch = 2;
    d.prs = 1;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double a = lte_dl_mod_get_amplitude(c.mod.get()) * 1.5 / std::sqrt(2.0);
    const int syms[8] = {3, 5, 6, 8, 9, 10, 12, 13};
    const int n_id = 41, v = n_id % 6;
    int checked = 0;
    for (int l : syms) {
        int ns = 2 * 2 + l / 7, ls = l % 7;
        uint32_t c_init = 1024u * (7 * (ns + 1) + ls + 1) * (2 * n_id + 1) + 2 * n_id + 1;
        auto cs = dl_ref::gold(c_init, 440);
        for (int m = 0; m < 30; m++) {
            int k = 6 * (m + 25 - 15) + (6 - ls + v) % 6;
            int mp = m + 110 - 15;
            Cx r(a * (1 - 2 * cs[2 * mp]), a * (1 - 2 * cs[2 * mp + 1]));
            ASSERT_LT(std::abs(c.at(0, l, k) - r), 1e-5) << l << " " << m;
            ASSERT_LT(std::abs(c.at(1, l, k) - r * Cx(0, -1)), 1e-5) << l << " " << m;
            ASSERT_TRUE(c.taken(l, k));
            checked++;
        }
        // Outside the PRS bandwidth nothing is written in that symbol.
        for (int k = 0; k < 6 * (25 - 15); k++)
            ASSERT_EQ(std::abs(c.at(0, l, k)), 0.0) << l << " " << k;
    }
    EXPECT_EQ(checked, 8 * 30);
}

// TS 36.211 6.11B: w(m) = theta(m) z(m mod 131), z the Zadoff-Chu sequence of
// root (N_ID mod 126) + 3; theta from c(2m), c(2m + 1) with c_init of the
// paging occasion and group, 264 bits per repetition; mapped frequency first
// over symbols 3..13 of two PRBs, with the phase ramp e^(j 2pi c / 66).
TEST_F(LteDlRsTest, WakeUpSignalAsTheStandardAndMarked)
{
    Cell c;
    c.cfg.n_rb_dl = 15;
    c.cfg.n_id_cell = 300;
    ASSERT_TRUE(c.open(1));
    LteWusEntry w{};
    w.rep_index = 3;
    w.po_frame = 1000;
    w.po_subframe = 9;
    w.phase_ramp = 4;
    w.group = 1;
    w.first_prb = 6;
    LteDlSubframeDesc d{};
    d.frame = 999;
    d.subframe = 4;
    d.n_symb_cch = 2;
    d.n_wus = 1;
    d.wus = &w;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double a = lte_dl_mod_get_amplitude(c.mod.get());
    const int n_id = 300, u = n_id % 126 + 3;
    uint32_t c_init = (n_id + 1) * (((10 * 1000 + 9) % 2048) + 1) * 512u + n_id + (1u << 29);
    auto cs = dl_ref::gold(c_init, 264 * 4);
    const int v_shift = n_id % 6;
    int m = 0, ramp = 0, written = 0;
    for (int l = 3; l < 14; l++)
        for (int k = 0; k < 12; k++, m++) {
            int n = m % 131;
            Cx z = std::polar(1.0, -M_PI * u * n * (n + 1) / 131.0);
            int b0 = cs[264 * 3 + 2 * m], b1 = cs[264 * 3 + 2 * m + 1];
            Cx th = b0 ? (b1 ? Cx(0, -1) : Cx(0, 1)) : (b1 ? Cx(-1, 0) : Cx(1, 0));
            Cx want = th * z * std::polar(1.0, 2 * M_PI * ramp / 66.0) * a;
            ramp = (ramp + 7 * 4) % 66;
            // One CRS port: port 0 REs in symbols 4, 7, 11.
            int ls = l % 7;
            bool crs = (ls == 0 && k % 6 == v_shift) || (ls == 4 && k % 6 == (v_shift + 3) % 6);
            for (int q = 0; q < 2; q++) {
                int kk = 12 * (6 + q) + k;
                ASSERT_TRUE(c.taken(l, kk)) << l << " " << k;
                if (crs)
                    continue;
                ASSERT_LT(std::abs(c.at(0, l, kk) - want), 1e-4) << l << " " << k << " " << q;
                written++;
            }
        }
    EXPECT_EQ(written, 2 * (132 - 6)); // port-0 CRS: 2 REs in symbols 4, 7, 11
}

// An entry both bandwidth-reduced and CSI-RS-aware is mapped in the last pass.
TEST_F(LteDlRsTest, BandwidthReducedCsiRsAwareEntryIsMapped)
{
    Cell c;
    c.cfg.n_rb_dl = 25;
    ASSERT_TRUE(c.open(1));
    RbRange r = {4, 2};
    LtePdschEntry e{};
    e.rb_alloc[0] = RbAlloc{&r, 1, 2};
    e.n_codeword = 1;
    e.n_layer = 1;
    e.tx_mode = 0;
    e.rnti = 0x1234;
    e.gain = 1.0f;
    e.br = 1;
    e.csi_rs_aware = 1;
    void *tb = tvk_ref_allocz(16);
    e.cw[0].tb_len = 7;
    e.cw[0].tb_buf = tb;
    e.cw[0].mod = 1;
    LteDlSubframeDesc d{};
    d.frame = 1;
    d.subframe = 1;
    d.n_symb_cch = 2;
    d.n_pdsch = 1;
    d.pdsch = &e;
    auto non_zero = [&] {
        int nz = 0;
        for (int l = 2; l < 14; l++)
            for (int k = 48; k < 72; k++)
                nz += std::abs(c.at(0, l, k)) > 0;
        return nz;
    };
    lte_dl_mod_subframe(c.mod.get(), &d);
    EXPECT_EQ(non_zero(), 24 * 12); // data on every RE the CRS leaves
    d.n_pdsch = 0;
    lte_dl_mod_subframe(c.mod.get(), &d);
    EXPECT_EQ(non_zero(), 3 * 2 * 2); // CRS alone: symbols 4, 7, 11
    tvk_ref_release(tb);
}
