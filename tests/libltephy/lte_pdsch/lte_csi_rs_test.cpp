// CSI reference signals of the downlink modulator: zero-power and
// non-zero-power resources against TS 36.211 6.10.5 (sequence, OCC, ports
// per antenna, REs per PRB) and the refusals.
#include "../lte_dl/lte_dl_ref.h"

#include "libcutils/cutils.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

namespace
{
using dl_ref::Cx;

class LteCsiRsTest : public ::testing::Test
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

struct Cell : dl_ref::ModCell {
    // REs of one PRB taken from symbol 2 on beyond the CRS of 2 ports.
    std::set<std::pair<int, int>> taken_in_prb(int prb) const
    {
        std::set<std::pair<int, int>> r;
        int v = cfg.n_id_cell % 6;
        int per_slot = cfg.cyclic_prefix == LTE_CP_EXTENDED ? 6 : 7;
        for (int l = 2; l < 2 * per_slot; l++)
            for (int k = 0; k < 12; k++) {
                int ls = l % per_slot;
                bool crs = (ls == 0 || ls == per_slot - 3) && (k % 6 == v || k % 6 == (v + 3) % 6);
                if (!crs && taken(l, 12 * prb + k))
                    r.insert({l, k});
            }
        return r;
    }
};

LteDlSubframeDesc
desc(int sf)
{
    LteDlSubframeDesc d{};
    d.frame = 2;
    d.subframe = (uint8_t)sf;
    d.n_symb_cch = 2;
    return d;
}
} // namespace

// Bitmap 0x8000 with normal CP: configuration 0 (k' = 9, l' = 5, slot 0):
// symbols 5 and 6, sub-carriers 9 and 3 of every RB, zeroed and marked.
TEST_F(LteCsiRsTest, ZeroPowerConfigurationZero)
{
    Cell c;
    c.cfg.n_rb_dl = 15;
    c.cfg.n_antenna_pbch = 2;
    ASSERT_TRUE(c.open(2));
    LteDlSubframeDesc d = desc(1);
    d.zp_csi_rs = 0x8000;
    lte_dl_mod_subframe(c.mod.get(), &d);
    std::set<std::pair<int, int>> want = {{5, 9}, {6, 9}, {5, 3}, {6, 3}};
    for (int prb = 0; prb < 15; prb++)
        EXPECT_EQ(c.taken_in_prb(prb), want) << prb;
}

// Every zero-power bit of a TDD cell takes four REs per PRB.
TEST_F(LteCsiRsTest, ZeroPowerEveryBitFourRePerPrb)
{
    for (int ext = 0; ext < 2; ext++) {
        Cell c;
        c.cfg.n_rb_dl = 6;
        c.cfg.n_antenna_pbch = 2;
        c.cfg.frame_structure = LTE_FS_TYPE_2;
        c.cfg.uldl_config = 5;
        c.cfg.cyclic_prefix = ext;
        ASSERT_TRUE(c.open(2));
        int bits = ext ? 14 : 16;
        for (int b = 0; b < bits; b++) {
            LteDlSubframeDesc d = desc(4);
            d.zp_csi_rs = (uint16_t)(0x8000 >> b);
            lte_dl_mod_subframe(c.mod.get(), &d);
            auto t = c.taken_in_prb(3);
            EXPECT_EQ(t.size(), 4u) << "ext " << ext << " bit " << b;
        }
    }
}

// Non-zero power (TS 36.211 6.10.5.1/.2): r(m') with c_init = 2^10 (7 (n_s + 1)
// + l + 1)(2 N_ID^CSI + 1) + 2 N_ID^CSI + 1, m' = m + floor((110 - N_RB)/2);
// port 15 + 2j on antenna 2j, port 16 + 2j with the cover [1, -1].
TEST_F(LteCsiRsTest, NonZeroPowerEightPortsValues)
{
    Cell c;
    c.cfg.n_rb_dl = 25;
    c.cfg.n_antenna_pbch = 2;
    ASSERT_TRUE(c.open(8));
    LteCsiRsEntry r{};
    r.ports = 8;
    r.config = 2; // k' = 9, l' = 2, slot 1: symbols 9 and 10
    r.n_id_csi = 321;
    r.gain = 1.25f;
    LteDlSubframeDesc d = desc(3);
    d.n_csi_rs = 1;
    d.csi_rs = &r;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double a = lte_dl_mod_get_amplitude(c.mod.get()) * 1.25 / std::sqrt(2.0);
    const int offs[4] = {0, -6, -1, -7};
    std::set<std::pair<int, int>> want;
    for (int i = 0; i < 2; i++) {
        int l = 9 + i, ns = 7, ls = 2 + i;
        uint32_t c_init = 1024u * (7 * (ns + 1) + ls + 1) * (2 * 321 + 1) + 2 * 321 + 1;
        auto cs = dl_ref::gold(c_init, 440);
        for (int j = 0; j < 4; j++)
            for (int m = 0; m < 25; m++) {
                int k = 12 * m + 9 + offs[j];
                int mp = m + (110 - 25) / 2;
                Cx v(a * (1 - 2 * cs[2 * mp]), a * (1 - 2 * cs[2 * mp + 1]));
                for (int t = 0; t < 8; t++) {
                    Cx want_t = 0;
                    if (t == 2 * j)
                        want_t = v;
                    else if (t == 2 * j + 1)
                        want_t = i ? -v : v;
                    ASSERT_LT(std::abs(c.at(t, l, k) - want_t), 1e-5)
                            << "l " << l << " j " << j << " m " << m << " ant " << t;
                }
                if (m == 4)
                    want.insert({l, 9 + offs[j]});
            }
    }
    EXPECT_EQ(c.taken_in_prb(4), want);
}

// REs per PRB of every valid (configuration, ports) pair of an FDD and a TDD
// cell: 2 for one or two ports, 4 for four, 8 for eight.
TEST_F(LteCsiRsTest, NonZeroPowerRePerPrbEveryConfiguration)
{
    for (int tdd = 0; tdd < 2; tdd++)
        for (int ext = 0; ext < 2; ext++) {
            Cell c;
            c.cfg.n_rb_dl = 6;
            c.cfg.n_antenna_pbch = 1;
            c.cfg.frame_structure = tdd;
            c.cfg.uldl_config = 5;
            c.cfg.cyclic_prefix = ext;
            ASSERT_TRUE(c.open(8));
            int n_cfg = ext ? (tdd ? 28 : 16) : (tdd ? 32 : 20);
            LteDlSubframeDesc base = desc(4);
            lte_dl_mod_subframe(c.mod.get(), &base);
            auto before = c.taken_in_prb(2);
            for (int cfg = 0; cfg < n_cfg; cfg++)
                for (int ports : {1, 2, 4, 8}) {
                    LteCsiRsEntry r{};
                    r.ports = (uint8_t)ports;
                    r.config = (uint8_t)cfg;
                    r.gain = 1.0f;
                    int max = 2;
                    if (!ext)
                        max = (cfg <= 4 || (cfg >= 20 && cfg <= 22))   ? 8
                              : (cfg <= 9 || (cfg >= 23 && cfg <= 25)) ? 4
                                                                       : 2;
                    else
                        max = (cfg <= 3 || cfg == 16 || cfg == 17)     ? 8
                              : (cfg <= 7 || (cfg >= 18 && cfg <= 21)) ? 4
                                                                       : 2;
                    if (ports > max)
                        continue;
                    LteDlSubframeDesc d = desc(4);
                    d.n_csi_rs = 1;
                    d.csi_rs = &r;
                    lte_dl_mod_subframe(c.mod.get(), &d);
                    auto t = c.taken_in_prb(2);
                    for (auto &x : before)
                        t.erase(x);
                    EXPECT_EQ((int)t.size(), ports == 1 ? 2 : ports)
                            << "tdd " << tdd << " ext " << ext << " cfg " << cfg << " ports "
                            << ports;
                }
        }
}

TEST_F(LteCsiRsTest, RefusedResourcesStopTheProcess)
{
    Cell c;
    c.cfg.n_rb_dl = 25;
    ASSERT_TRUE(c.open(4));
    LteCsiRsEntry r{};
    r.ports = 8;
    r.config = 0;
    LteDlSubframeDesc d = desc(1);
    d.n_csi_rs = 1;
    d.csi_rs = &r;
    EXPECT_DEATH(lte_dl_mod_subframe(c.mod.get(), &d), "csi_rs_ports <= s->n_antenna_dl");
    r.ports = 2;
    r.config = 25; // TDD-only configuration in an FDD cell
    EXPECT_DEATH(lte_dl_mod_subframe(c.mod.get(), &d), "cd->config < location_count");
    r.ports = 4;
    r.config = 12;
    EXPECT_DEATH(lte_dl_mod_subframe(c.mod.get(), &d), "csi_rs_ports <= max_rs_ports");
}

// A CSI-RS-aware transmit-diversity entry leaves out the symbols where the
// CSI-RS would break its SFBC pairs (one CSI-RS RE in a PRB: odd count), and
// maps the others.
TEST_F(LteCsiRsTest, TransmitDiversitySkipsUnpairedSymbols)
{
    Cell c;
    c.cfg.n_rb_dl = 15;
    c.cfg.n_antenna_pbch = 2;
    ASSERT_TRUE(c.open(2));
    LteCsiRsEntry r{};
    r.ports = 1;
    r.config = 0; // symbols 5 and 6, sub-carrier 9
    r.gain = 1.0f;
    RbRange rg = {4, 3};
    LtePdschEntry e{};
    e.rb_alloc[0] = RbAlloc{&rg, 1, 3};
    e.n_codeword = 1;
    e.n_layer = 1;
    e.tx_mode = 1;
    e.rnti = 0x99;
    e.gain = 1.0f;
    e.csi_rs_aware = 1;
    void *tb = tvk_ref_allocz(64);
    e.cw[0].tb_len = 32; // 256 bits, a size of TS 36.213 Table 7.1.7.2.1-1
    e.cw[0].tb_buf = tb;
    e.cw[0].mod = 1;
    LteDlSubframeDesc d = desc(1);
    d.n_csi_rs = 1;
    d.csi_rs = &r;
    d.n_pdsch = 1;
    d.pdsch = &e;
    lte_dl_mod_subframe(c.mod.get(), &d);
    for (int l = 2; l < 14; l++) {
        int nz = 0;
        for (int k = 48; k < 84; k++)
            nz += std::abs(c.at(0, l, k)) > 0;
        int ls = l % 7;
        bool crs = ls == 0 || ls == 4;
        if (l == 5 || l == 6)
            EXPECT_EQ(nz, 3) << l; // the CSI-RS RE of each PRB only
        else
            EXPECT_EQ(nz, crs ? 30 : 36) << l; // antenna 0 leaves port 1 CRS REs empty
    }
    tvk_ref_release(tb);
}

// The CSI-RS configuration tables checked through the REs the modulator
// marks, by the structure TS 36.211 6.10.5.2 gives them rather than by a
// second copy of the tables. Per frame structure and cyclic prefix, and per
// group of configurations (those of both frame structures: 0-19 with normal
// CP, 0-15 with extended CP; the TDD-only ones after them): the resources of
// one port count are pairwise disjoint; all two-port resources together
// cover exactly the REs the four-port ones cover (40 per PRB pair with
// normal CP, 32 with extended CP, 24 for the TDD-only group), the
// eight-port ones a subset. Besides: a resource of fewer ports is a subset
// of the same configuration with more ports; one or two ports take one
// sub-carrier in two symbols (ports 15/16 in time CDM); no RE lies in the
// control region, on the CRS of ports 0/1 or on the UE-specific RS of ports
// 7..14; zero-power bit b (most significant first) is the b-th four-port
// configuration in increasing order. A mistyped row breaks one of these.
// (The TDD-only group of normal CP shares its second symbol, symbol 10, with
// the first group; the check keeps the groups apart.)
TEST_F(LteCsiRsTest, ConfigurationTablesKeepTheStandardsStructure)
{
    using ReSet = std::set<std::pair<int, int>>;
    for (int tdd = 0; tdd < 2; tdd++)
        for (int ext = 0; ext < 2; ext++) {
            SCOPED_TRACE(std::string(tdd ? "TDD" : "FDD") + (ext ? " extended CP" : " normal CP"));
            Cell c;
            c.cfg.n_rb_dl = 6;
            c.cfg.n_antenna_pbch = 1;
            c.cfg.frame_structure = tdd;
            c.cfg.uldl_config = 5;
            c.cfg.cyclic_prefix = ext;
            ASSERT_TRUE(c.open(8));
            const int n_cfg = ext ? (tdd ? 28 : 16) : (tdd ? 32 : 20);
            LteDlSubframeDesc base = desc(4);
            lte_dl_mod_subframe(c.mod.get(), &base);
            const auto before = c.taken_in_prb(2);
            auto marked = [&](LteDlSubframeDesc &d) {
                lte_dl_mod_subframe(c.mod.get(), &d);
                auto t = c.taken_in_prb(2);
                for (auto &x : before)
                    t.erase(x);
                return t;
            };
            // Most ports of a configuration: the grouping of the tables' rows
            // (normal CP: 8 for 0-4 and 20-22, 4 for 5-9 and 23-25; extended
            // CP: 8 for 0-3 and 16-17, 4 for 4-7 and 18-21; else 2).
            auto max_ports = [&](int cfg) {
                if (!ext)
                    return (cfg <= 4 || (cfg >= 20 && cfg <= 22))   ? 8
                           : (cfg <= 9 || (cfg >= 23 && cfg <= 25)) ? 4
                                                                    : 2;
                return (cfg <= 3 || cfg == 16 || cfg == 17)     ? 8
                       : (cfg <= 7 || (cfg >= 18 && cfg <= 21)) ? 4
                                                                : 2;
            };
            const int first_tdd_only = ext ? 16 : 20;
            std::map<int, std::vector<ReSet>> by_ports[2]; // group, ports -> resources
            std::vector<ReSet> four_port;
            std::vector<int> four_port_cfgs;
            for (int cfg = 0; cfg < n_cfg; cfg++) {
                ReSet prev;
                for (int ports : {1, 2, 4, 8}) {
                    if (ports > max_ports(cfg))
                        continue;
                    LteCsiRsEntry r{};
                    r.ports = (uint8_t)ports;
                    r.config = (uint8_t)cfg;
                    r.gain = 1.0f;
                    LteDlSubframeDesc d = desc(4);
                    d.n_csi_rs = 1;
                    d.csi_rs = &r;
                    ReSet s = marked(d);
                    for (auto &x : prev)
                        EXPECT_TRUE(s.count(x)) << "cfg " << cfg << " ports " << ports;
                    if (ports == 2) {
                        ASSERT_EQ(s.size(), 2u) << cfg;
                        EXPECT_EQ(s.begin()->second, s.rbegin()->second) << cfg;
                    }
                    for (auto &x : s) {
                        int per_slot = ext ? 6 : 7, ls = x.first % per_slot;
                        EXPECT_GE(x.first, 3) << cfg;
                        EXPECT_TRUE(ls != 0 && ls != per_slot - 3) << "CRS symbol, cfg " << cfg;
                        int k = x.second;
                        bool uers = ext ? ((x.first == 4 || x.first == 5) && k % 3 == 1) ||
                                                    ((x.first == 10 || x.first == 11) && k % 3 == 2)
                                        : (ls == 5 || ls == 6) && (k % 5 == 0 || k % 5 == 1);
                        EXPECT_FALSE(uers) << "UE-RS RE, cfg " << cfg << " l " << x.first;
                    }
                    if (ports >= 2)
                        by_ports[cfg >= first_tdd_only][ports].push_back(s);
                    if (ports == 4) {
                        four_port_cfgs.push_back(cfg);
                        four_port.push_back(s);
                    }
                    prev = s;
                }
            }
            for (int grp = 0; grp < (tdd ? 2 : 1); grp++) {
                ReSet all[9];
                for (auto &[ports, list] : by_ports[grp]) {
                    size_t total = 0;
                    for (auto &s : list) {
                        all[ports].insert(s.begin(), s.end());
                        total += s.size();
                    }
                    EXPECT_EQ(all[ports].size(), total)
                            << ports << "-port resources overlap, group " << grp;
                }
                size_t want = grp ? 24u : (ext ? 32u : 40u);
                EXPECT_EQ(all[2].size(), want) << "group " << grp;
                EXPECT_EQ(all[4], all[2]) << "group " << grp;
                for (auto &x : all[8])
                    EXPECT_TRUE(all[2].count(x)) << "group " << grp;
            }
            // Zero power: bit b is the b-th four-port configuration.
            ASSERT_EQ(four_port_cfgs.size(), ext ? (tdd ? 14u : 8u) : (tdd ? 16u : 10u));
            for (size_t b = 0; b < four_port_cfgs.size(); b++) {
                LteDlSubframeDesc d = desc(4);
                d.zp_csi_rs = (uint16_t)(0x8000u >> b);
                EXPECT_EQ(marked(d), four_port[b]) << "bit " << b;
            }
        }
}
