// UE-specific reference signals of the PDSCH (ports 7..14) where the plain
// normal-CP subframe is not the case: distributed VRBs whose slots use
// different PRBs, TDD special subframes, the extended cyclic prefix and
// eight layers. The
// positions, sequence indices and covers come from TS 36.211 6.10.3.1/6.10.3.2
// as written here; the data REs are read back around them (TS 36.211 6.3.5,
// 6.4) and compared with the transport-block encoder's coded bits, then
// decoded after white Gaussian noise.
#include "lte_pdsch_ref.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace
{
using dl_ref::Cx;
using namespace pdsch_ref;

class LteUeRsTest : public ::testing::Test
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

// Distributed VRBs put a PRB pair's slots on different PRBs (TS 36.211
// 6.2.3.2): the UE-RS of each slot goes with the data of that slot, on the
// PRBs of that slot (TS 36.211 6.10.3: "only on the physical resource blocks
// upon which the corresponding PDSCH is mapped"), and a receiver finds the
// data around them.
TEST_F(LteUeRsTest, PerSlotListsCarryTheirOwnReferenceSignals)
{
    Cell c;
    c.cfg.n_rb_dl = 25;
    c.cfg.n_id_cell = 11;
    ASSERT_TRUE(c.open(1));
    RbRange r0 = {2, 3}, r1 = {14, 3};
    Tb tb(32, 7); // 256 bits, a size of TS 36.213 Table 7.1.7.2.1-1
    CFloat w = {1, 0};
    LtePdschEntry e{};
    e.rb_alloc[0] = RbAlloc{&r0, 1, 3};
    e.rb_alloc[1] = RbAlloc{&r1, 1, 3};
    e.rb_per_slot = 1;
    e.n_codeword = 1;
    e.n_layer = 1;
    e.tx_mode = 7;
    e.port_index = 0;
    e.rnti = 0x2345;
    e.gain = 1.0f;
    e.weights = &w;
    e.weights_stride = 1;
    e.cw[0] = LtePdschCodeword{tb.len, tb.buf, 0, LTE_MOD_QPSK};
    LteDlSubframeDesc d{};
    d.frame = 6;
    d.subframe = 4;
    d.n_symb_cch = 2;
    d.n_pdsch = 1;
    d.pdsch = &e;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double g = lte_dl_mod_get_amplitude(c.mod.get());
    auto cs = uers_seq(4, 11, 0, false);
    const int first[2] = {2, 14};
    std::set<std::pair<int, int>> rs; // (l, absolute sub-carrier)
    for (int slot = 0; slot < 2; slot++)
        for (int prb = first[slot]; prb < first[slot] + 3; prb++)
            for (const RsRe &x : uers_res(0, slot, false, -1)) {
                int k = 12 * prb + x.k;
                int cov = ((x.m + prb) & 1) ? COVER[0][3 - x.lp] : COVER[0][x.lp];
                Cx want = qpsk(cs, 3 * x.lp * 110 + 3 * prb + x.m) * (double)cov * g;
                EXPECT_LT(std::abs(c.at(0, x.l, k) - want), 1e-5)
                        << "slot " << slot << " prb " << prb << " l " << x.l;
                EXPECT_TRUE(c.taken(x.l, k));
                rs.insert({x.l, k});
            }
    // No RS of slot 1 on the PRBs of slot 0, nor the reverse.
    for (int l : {5, 6, 12, 13})
        for (int prb : {2, 3, 4, 14, 15, 16})
            for (int k : {1, 6, 11})
                if (!rs.count({l, 12 * prb + k})) {
                    EXPECT_FALSE(c.taken(l, 12 * prb + k)) << l << " " << prb;
                }
    // The data of each slot on its own PRBs, around the CRS of port 0 and the RS.
    const int v = 11 % 6;
    std::vector<Cx> sym;
    for (int l = 2; l < 14; l++) {
        int slot = l / 7, ls = l % 7;
        for (int k = 12 * first[slot]; k < 12 * (first[slot] + 3); k++) {
            bool crs = (ls == 0 && k % 6 == v) || (ls == 4 && k % 6 == (v + 3) % 6);
            if (crs || rs.count({l, k}))
                continue;
            sym.push_back(c.at(0, l, k) / g);
        }
    }
    EXPECT_EQ(qpsk_errors(sym, 0x2345u * 16384u + 4 * 512u + 11, tb), 0);
    EXPECT_TRUE(decodes_in_noise(sym, 0.35, 1, 0x2345u * 16384u + 4 * 512u + 11, tb, 2));
}

// TDD special subframes (TS 36.211 6.10.3.2): the RS of port 7 sits where
// the special subframe configuration puts it, with its sequence index and
// cover, and nothing is placed at or after the end of the DwPTS
// (configuration 9 with normal CP ends after 6 symbols, configuration 7 with
// extended CP after 5).
TEST_F(LteUeRsTest, SpecialSubframesFollowTheConfiguration)
{
    struct Case {
        bool ext;
        int cfg;
    };
    const Case cases[] = {{false, 1}, {false, 2}, {false, 3}, {false, 4}, {false, 6},
                          {false, 7}, {false, 8}, {false, 9}, {true, 1},  {true, 2},
                          {true, 3},  {true, 5},  {true, 6},  {true, 7}};
    for (const Case &cs : cases) {
        SCOPED_TRACE(std::string(cs.ext ? "extended" : "normal") + " CP, configuration " +
                     std::to_string(cs.cfg));
        Cell c;
        c.cfg.n_rb_dl = 25;
        c.cfg.n_id_cell = 3;
        c.cfg.frame_structure = LTE_FS_TYPE_2;
        c.cfg.uldl_config = 1;
        c.cfg.special_sf_config = cs.cfg;
        c.cfg.cyclic_prefix = cs.ext ? LTE_CP_EXTENDED : LTE_CP_NORMAL;
        ASSERT_TRUE(c.open(1));
        const int n_dl = cs.ext ? DWPTS_EXT[cs.cfg] : DWPTS_NORMAL[cs.cfg];
        const int per_slot = cs.ext ? 6 : 7;
        RbRange r = {3, 3};
        Tb tb(2, 1);
        CFloat w = {1, 0};
        LtePdschEntry e{};
        e.rb_alloc[0] = RbAlloc{&r, 1, 3};
        e.n_codeword = 1;
        e.n_layer = 1;
        e.tx_mode = 7;
        e.rnti = 0x51;
        e.gain = 1.0f;
        e.weights = &w;
        e.weights_stride = 1;
        e.cw[0] = LtePdschCodeword{tb.len, tb.buf, 0, LTE_MOD_QPSK};
        LteDlSubframeDesc d{};
        d.frame = 2;
        d.subframe = 1;
        d.n_symb_cch = 2;
        d.n_pdsch = 1;
        d.pdsch = &e;
        lte_dl_mod_subframe(c.mod.get(), &d);
        const double g = lte_dl_mod_get_amplitude(c.mod.get());
        auto seq = uers_seq(1, 3, 0, cs.ext);
        std::set<std::pair<int, int>> want;
        // Extended CP configuration 7 has no UE-RS in TS 36.211; only the
        // DwPTS bound is checked there.
        const bool defined = !(cs.ext && cs.cfg == 7);
        for (int slot = 0; slot < 2 && defined; slot++)
            for (int prb = 3; prb < 6; prb++)
                for (const RsRe &x : uers_res(0, slot, cs.ext, cs.cfg)) {
                    if (x.l >= n_dl)
                        continue;
                    int k = 12 * prb + x.k;
                    Cx want_v = cs.ext ? qpsk(seq, 4 * x.lp * 110 + 4 * prb + x.m)
                                       : qpsk(seq, 3 * x.lp * 110 + 3 * prb + x.m);
                    EXPECT_LT(std::abs(c.at(0, x.l, k) - want_v * g), 1e-5) << x.l << " " << k;
                    want.insert({x.l, k});
                }
        // Every mark in the PRBs beyond the control region and the CRS of
        // port 0 is an RS RE; nothing at or after the DwPTS's end.
        const int v = 3 % 6;
        std::set<std::pair<int, int>> got;
        for (int l = 2; l < 2 * per_slot; l++)
            for (int k = 36; k < 72; k++) {
                int ls = l % per_slot;
                bool crs = l < n_dl && ((ls == 0 && k % 6 == v) ||
                                        (ls == per_slot - 3 && k % 6 == (v + 3) % 6));
                if (c.taken(l, k) && !crs)
                    got.insert({l, k});
            }
        if (defined) {
            EXPECT_EQ(got, want);
        }
        for (auto &x : got)
            EXPECT_LT(x.first, n_dl) << "marked after the DwPTS: " << x.first << " " << x.second;
    }
}

// Extended CP, two layers on ports 7 and 8 (TS 36.211 6.10.3.2): RS at
// symbols 4, 5, 10, 11, sub-carriers 3 m' + 1 (slot 0) and 3 m' + 2
// (slot 1), r(4 l' N_RB^max + 4 n_PRB + m'); port 7 carries r itself, port 8
// r times a cover that flips with m' and with l' (its orthogonal pair). The
// two codewords are read back around the CRS and the RS.
TEST_F(LteUeRsTest, ExtendedCyclicPrefixTwoLayers)
{
    Cell c;
    c.cfg.n_rb_dl = 15;
    c.cfg.n_id_cell = 20;
    c.cfg.cyclic_prefix = LTE_CP_EXTENDED;
    ASSERT_TRUE(c.open(2));
    RbRange r = {4, 4};
    Tb tb0(40, 3), tb1(40, 4);
    std::vector<CFloat> w = {{1, 0}, {0, 0}, {0, 0}, {1, 0}}; // identity, 2 x 2
    LtePdschEntry e{};
    e.rb_alloc[0] = RbAlloc{&r, 1, 4};
    e.n_codeword = 2;
    e.n_layer = 2;
    e.tx_mode = 7;
    e.rnti = 0x777;
    e.gain = 0.9f;
    e.n_scid = 1;
    e.weights = w.data();
    e.weights_stride = 2;
    e.cw[0] = LtePdschCodeword{tb0.len, tb0.buf, 0, LTE_MOD_QPSK};
    e.cw[1] = LtePdschCodeword{tb1.len, tb1.buf, 0, LTE_MOD_QPSK};
    LteDlSubframeDesc d{};
    d.frame = 8;
    d.subframe = 3;
    d.n_symb_cch = 2;
    d.n_pdsch = 1;
    d.pdsch = &e;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double g = 0.9 * lte_dl_mod_get_amplitude(c.mod.get());
    auto seq = uers_seq(3, 20, 1, true);
    std::set<std::pair<int, int>> rs;
    std::set<int> port8_sign;
    for (int slot = 0; slot < 2; slot++)
        for (int prb = 4; prb < 8; prb++)
            for (const RsRe &x : uers_res(0, slot, true, -1)) {
                int k = 12 * prb + x.k;
                Cx r7 = qpsk(seq, 4 * x.lp * 110 + 4 * prb + x.m) * g;
                EXPECT_LT(std::abs(c.at(0, x.l, k) - r7), 1e-5) << x.l << " " << k;
                // Port 8 on antenna 1: +-r, the sign times (-1)^(m' + l')
                // the same on every RE.
                Cx q = c.at(1, x.l, k) / r7;
                EXPECT_LT(std::abs(std::abs(q.real()) - 1.0), 1e-5);
                EXPECT_LT(std::abs(q.imag()), 1e-5);
                int s = q.real() > 0 ? 1 : -1;
                port8_sign.insert(((x.m + x.lp) & 1) ? -s : s);
                EXPECT_TRUE(c.taken(x.l, k));
                rs.insert({x.l, k});
            }
    EXPECT_EQ(port8_sign.size(), 1u);
    // Data: layer t on antenna t, around the CRS of port 0 (symbols 0 and 3
    // of each slot) and the RS.
    const int v = 20 % 6;
    std::vector<Cx> sym[2];
    for (int l = 2; l < 12; l++)
        for (int k = 48; k < 96; k++) {
            int ls = l % 6;
            bool crs = (ls == 0 && k % 6 == v) || (ls == 3 && k % 6 == (v + 3) % 6);
            if (crs || rs.count({l, k}))
                continue;
            for (int t = 0; t < 2; t++)
                sym[t].push_back(c.at(t, l, k) / g);
        }
    ASSERT_EQ(sym[0].size(), (size_t)(4 * (10 * 12 - 4 * 4) - 3 * 2 * 4));
    EXPECT_EQ(qpsk_errors(sym[0], 0x777u * 16384u + 3 * 512u + 20, tb0), 0);
    EXPECT_EQ(qpsk_errors(sym[1], 0x777u * 16384u + 8192u + 3 * 512u + 20, tb1), 0);
    EXPECT_TRUE(decodes_in_noise(sym[0], 0.35, 2, 0x777u * 16384u + 3 * 512u + 20, tb0, 2));
    EXPECT_TRUE(decodes_in_noise(sym[1], 0.35, 3, 0x777u * 16384u + 8192u + 3 * 512u + 20, tb1, 2));
}

// Eight layers on ports 7..14 (TS 36.211 6.10.3.2, normal CP): ports 7, 8,
// 11, 13 on sub-carriers 1, 6, 11 and ports 9, 10, 12, 14 on 0, 5, 10 of
// symbols 5, 6, 12, 13, each with its cover of Table 6.10.3.2-1 (read from
// the shared 3GPP data; reversed when m' + n_PRB is odd) at sqrt(2) times
// the data amplitude; the two codewords on layers 0-3 and 4-7 (TS 36.211
// Table 6.3.3.2-1) read back around both CDM groups.
TEST_F(LteUeRsTest, EightLayersOnPorts7To14)
{
    NORVEX_REQUIRE_DATA(path, "3gpp/lte-more/unverified/lte_uers_orthogonal_covers.txt");
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr) << path;
    int cover[8][4];
    int rows = 0;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        int p, w[4];
        if (line[0] == '#' || sscanf(line, "%d %d %d %d %d", &p, &w[0], &w[1], &w[2], &w[3]) != 5)
            continue;
        ASSERT_TRUE(p >= 7 && p <= 14);
        memcpy(cover[p - 7], w, sizeof(w));
        rows++;
    }
    fclose(f);
    ASSERT_EQ(rows, 8);

    Cell c;
    c.cfg.n_rb_dl = 15;
    c.cfg.n_id_cell = 2;
    ASSERT_TRUE(c.open(8));
    RbRange r = {4, 2};
    Tb tb0(40, 5), tb1(40, 6);
    std::vector<CFloat> w(64, CFloat{0, 0});
    for (int a = 0; a < 8; a++)
        w[a * 8 + a] = CFloat{1, 0};
    LtePdschEntry e{};
    e.rb_alloc[0] = RbAlloc{&r, 1, 2};
    e.n_codeword = 2;
    e.n_layer = 8;
    e.tx_mode = 7;
    e.rnti = 0x3c3;
    e.gain = 1.0f;
    e.weights = w.data();
    e.weights_stride = 8;
    e.cw[0] = LtePdschCodeword{tb0.len, tb0.buf, 0, LTE_MOD_QPSK};
    e.cw[1] = LtePdschCodeword{tb1.len, tb1.buf, 0, LTE_MOD_QPSK};
    LteDlSubframeDesc d{};
    d.frame = 1;
    d.subframe = 2;
    d.n_symb_cch = 2;
    d.n_pdsch = 1;
    d.pdsch = &e;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double g = lte_dl_mod_get_amplitude(c.mod.get());
    auto seq = uers_seq(2, 2, 0, false);
    std::set<std::pair<int, int>> rs;
    for (int p = 0; p < 8; p++)
        for (int slot = 0; slot < 2; slot++)
            for (int prb = 4; prb < 6; prb++)
                for (const RsRe &x : uers_res(p, slot, false, -1)) {
                    int k = 12 * prb + x.k;
                    int cov = ((x.m + prb) & 1) ? cover[p][3 - x.lp] : cover[p][x.lp];
                    Cx want = qpsk(seq, 3 * x.lp * 110 + 3 * prb + x.m) * (double)cov * g *
                              std::sqrt(2.0);
                    EXPECT_LT(std::abs(c.at(p, x.l, k) - want), 1e-5)
                            << "port " << 7 + p << " l " << x.l << " k " << k;
                    rs.insert({x.l, k});
                }
    EXPECT_EQ(rs.size(), 2u * 4 * 6);
    const int v = 2 % 6;
    std::vector<Cx> sym[2];
    for (int l = 2; l < 14; l++) {
        int ls = l % 7;
        for (int k = 48; k < 72; k++) {
            bool crs = (ls == 0 && k % 6 == v) || (ls == 4 && k % 6 == (v + 3) % 6);
            if (crs || rs.count({l, k}))
                continue;
            for (int t = 0; t < 8; t++)
                sym[t / 4].push_back(c.at(t, l, k) / g); // d_q(4 i + t mod 4)
        }
    }
    EXPECT_EQ(qpsk_errors(sym[0], 0x3c3u * 16384u + 2 * 512u + 2, tb0), 0);
    EXPECT_EQ(qpsk_errors(sym[1], 0x3c3u * 16384u + 8192u + 2 * 512u + 2, tb1), 0);
    EXPECT_TRUE(decodes_in_noise(sym[0], 0.35, 4, 0x3c3u * 16384u + 2 * 512u + 2, tb0, 8));
    EXPECT_TRUE(decodes_in_noise(sym[1], 0.35, 5, 0x3c3u * 16384u + 8192u + 2 * 512u + 2, tb1, 8));
}
