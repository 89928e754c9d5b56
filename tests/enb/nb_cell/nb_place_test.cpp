// In-band placement and the NPDSCH transport-block helper, checked against
// tables computed outside the code: a python recomputation of the channel
// raster and of the CRS sequence information, and the published NPDSCH TBS
// table.
#include "../lte_cell/lte_cell_fixture.h"
#include "test_util.h"

#include "enb/lte_cell/cell_br_narrowband.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/nb_cell/nb_rrc.h"
#include "libcutils/alloc.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>
#include <string>
#include <sys/stat.h>

namespace
{

TEST(NbPlace, InBandPrbAndCrsSequenceInfo)
{
    const char *py = "/usr/bin/python3";
    struct stat st;
    if (stat(py, &st) != 0)
        GTEST_SKIP() << "no " << py;
    const std::string cmd =
            std::string(py) + " " NORVEX_SOURCE_DIR "/tests/enb/nb_cell/data/nb_inband_prbs.py";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int n_rb, prb, crs, count = 0;
    long long off;
    while (fscanf(f, "%d %lld %d %d", &n_rb, &off, &prb, &crs) == 4) {
        int got_prb = -1, got_crs = -1, m = 0;
        // The configured offset is from the NB-IoT carrier centre, 7.5 kHz
        // above the subcarrier grid.
        ASSERT_EQ(nb_inband_dl_place(n_rb, off - 7500, &got_prb, &got_crs, &m), 0)
                << n_rb << " " << off;
        EXPECT_EQ(got_prb, prb) << n_rb << " " << off;
        EXPECT_EQ(got_crs, crs) << n_rb << " " << off;
        count++;
    }
    EXPECT_EQ(pclose(f), 0);
    // 2 + 4 + 8 + 14 + 18 anchor positions of 3, 5, 10, 15 and 20 MHz cells.
    EXPECT_EQ(count, 46);
}

TEST(NbPlace, MisalignedAndOutside)
{
    int prb, crs, m;
    // 50 PRBs: 1 kHz off the grid, and a subcarrier that is not a PRB centre.
    EXPECT_EQ(nb_inband_dl_place(50, -3697500 - 7500 + 1000, &prb, &crs, &m), -1);
    EXPECT_EQ(nb_inband_dl_place(50, -3697500 - 7500 + 15000, &prb, &crs, &m), -1);
    // +97500 Hz centre on a 50-PRB cell: PRB 25, the first above DC.
    EXPECT_EQ(nb_inband_dl_place(50, 97500 - 7500, &prb, &crs, &m), 0);
    EXPECT_EQ(prb, 25);
    // m = 0 on an odd cell (carrier centre 7.5 kHz above DC): refused.
    EXPECT_EQ(nb_inband_dl_place(25, 0, &prb, &crs, &m), -1);
    EXPECT_EQ(m, 0);
    // Beyond the band edge of a 15-PRB cell.
    EXPECT_EQ(nb_inband_dl_place(15, 8 * 180000 - 7500 + 7500, &prb, &crs, &m), -2);
    EXPECT_EQ(prb, 15);
    // UL: PRB i of an N-PRB cell has its centre (12 (i - N/2) + 6) x 15 kHz
    // from the centre when N is even, 12 (i - (N - 1) / 2) x 15 kHz when odd.
    for (int n : {15, 25, 50, 75, 100})
        for (int i = 0; i < n; i++) {
            const long long d =
                    n % 2 ? 12LL * (i - (n - 1) / 2) * 15000 : (12LL * (i - n / 2) + 6) * 15000;
            ASSERT_EQ(nb_inband_ul_place(n, d, &prb, &m), 0) << n << " " << i;
            EXPECT_EQ(prb, i);
        }
    EXPECT_EQ(nb_inband_ul_place(50, 15000, &prb, &m), -1);
}

// The smallest I_SF whose NPDSCH TBS exceeds 55 bits (the random-access
// response floor) for every I_TBS, from TS 36.213 Table 16.4.1.5.1-1.
TEST(NbPlace, NpdschISfMin)
{
    std::ifstream f(NORVEX_SHARED_DIR "/3gpp/nbiot_tbs_npdsch.txt");
    if (!f)
        GTEST_SKIP() << "no nbiot_tbs_npdsch.txt";
    std::string line;
    int rows = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        int i_tbs, tbs[8];
        is >> i_tbs;
        for (int &t : tbs)
            is >> t;
        for (int bits : {0, 55, 100, 1000}) {
            int want = -1;
            for (int s = 0; s < 8 && want < 0; s++)
                if (tbs[s] > bits)
                    want = s;
            EXPECT_EQ(nb_npdsch_i_sf_min(i_tbs, bits), want) << i_tbs << " " << bits;
        }
        rows++;
    }
    EXPECT_EQ(rows, 14);
    EXPECT_EQ(nb_npdsch_i_sf_min(0, 55), 2); // 56 bits in 3 subframes
    EXPECT_EQ(nb_npdsch_i_sf_min(14, 55), -1);
}

// NPRACH attempt length: N repetitions of 84, 96 or 288 units of 1/15 ms
// (TS 36.211 10.1.6.1, preamble formats 0, 1 and 2), plus one 40 ms gap
// when the attempt is long enough to need it (TS 36.211 10.1.6.1).
TEST(NbPlace, NprachTiming)
{
    struct Case {
        int format, n_rep, duration, rar_start, gap_period;
    } cases[] = {
            {0, 128, 757, 797, 84 * 64}, {0, 64, 359, 399, 0},
            {0, 32, 180, 183, 0},        {0, 1, 6, 9, 0},
            {1, 128, 860, 900, 96 * 64}, {1, 2, 13, 16, 0},
            {2, 32, 655, 695, 288 * 16}, {2, 16, 308, 348, 0},
            {2, 8, 154, 157, 0},
    };
    for (const Case &c : cases) {
        NbNprachLevel r = {};
        NbCeLevel l = {};
        r.nprach_format = (uint8_t)c.format;
        r.n_rep = (uint8_t)c.n_rep;
        nb_nprach_update_timing(&l, &r);
        EXPECT_EQ(l.nprach_duration, c.duration) << c.format << " " << c.n_rep;
        EXPECT_EQ(l.rar_window_start, c.rar_start) << c.format << " " << c.n_rep;
        EXPECT_EQ(l.nprach_gap_period, c.gap_period) << c.format << " " << c.n_rep;
    }
}

} // namespace

namespace
{

bool
bit(const uint64_t *m, int k)
{
    return (m[k >> 6] >> (k & 63)) & 1;
}

// The base cell stops scheduling the PRBs of an in-band non-anchor carrier
// while its NRS is on: the NB-reserved masks, the prepared DL and UL maps,
// and the maps rebuilt later; the NRS itself starts 8 subframes later.
class NbReservedPrbs : public enb_test::LteCellTest
{
};

TEST_F(NbReservedPrbs, NonAnchorNrsSwitchReservesBaseCellPrbs)
{
    ASSERT_NE(make(enb_test::si_keys()), nullptr);
    cell->rb_params.cur_sf = 1000;
    NbCell *nac = static_cast<NbCell *>(tvk_mallocz(sizeof(NbCell)));
    ASSERT_NE(nac, nullptr);
    nac->is_nac = 1;
    nac->operation_mode = LTE_NB_OP_MODE_SAME_PCI;
    nac->base_cell = cell;
    nac->n_prb_dl = 14;
    nac->n_prb_ul = 25;
    nac->sf_count = 5000;
    // Free in the base cell's own maps.
    dl_sf_rb_mask_build(cell, cell->da.rb_ring, 1007, 1);
    ASSERT_FALSE(bit(cell->da.rb_ring[1007 % LTE_DL_RB_RING], 14));
    ul_sf_rb_mask_build(cell, 1040);
    ASSERT_FALSE(bit(cell->ul_sf[1040 % LTE_UL_SF_RING].rb_map, 25));

    nb_nac_nrs_switch(nac, 1);
    EXPECT_EQ(nac->nrs_state, 1);
    EXPECT_EQ(nac->nrs_on_sf, 5008);
    EXPECT_TRUE(bit(cell->nb_dl_rsvd, 14));
    EXPECT_TRUE(bit(cell->nb_ul_rsvd, 25));
    // Maps already prepared: DL from 8 subframes ahead, UL from 12 to 35.
    EXPECT_FALSE(bit(cell->da.rb_ring[(1000 + 7) % LTE_DL_RB_RING], 14));
    for (int k = 8; k < LTE_DL_RB_RING; k++)
        EXPECT_TRUE(bit(cell->da.rb_ring[(1000 + k) % LTE_DL_RB_RING], 14)) << k;
    for (int k = 12; k <= 35; k++)
        EXPECT_TRUE(bit(cell->ul_sf[(1000 + k) % LTE_UL_SF_RING].rb_map, 25)) << k;
    // Maps built afterwards keep the PRBs out too.
    dl_sf_rb_mask_build(cell, cell->da.rb_ring, 1007, 1);
    EXPECT_TRUE(bit(cell->da.rb_ring[1007 % LTE_DL_RB_RING], 14));
    ul_sf_rb_mask_build(cell, 1040);
    EXPECT_TRUE(bit(cell->ul_sf[1040 % LTE_UL_SF_RING].rb_map, 25));
    // A second switch-on does nothing.
    nb_nac_nrs_switch(nac, 1);
    EXPECT_EQ(nac->nrs_on_sf, 5008);

    nac->sf_count = 5007;
    nb_nac_nrs_step(nac);
    EXPECT_EQ(nac->nrs_state, 1);
    nac->sf_count = 5008;
    nb_nac_nrs_step(nac);
    EXPECT_EQ(nac->nrs_state, 2);

    nb_nac_nrs_switch(nac, 0);
    EXPECT_EQ(nac->nrs_state, 0);
    EXPECT_FALSE(bit(cell->nb_dl_rsvd, 14));
    EXPECT_FALSE(bit(cell->nb_ul_rsvd, 25));
    dl_sf_rb_mask_build(cell, cell->da.rb_ring, 1007, 1);
    EXPECT_FALSE(bit(cell->da.rb_ring[1007 % LTE_DL_RB_RING], 14));
    ul_sf_rb_mask_build(cell, 1040);
    EXPECT_FALSE(bit(cell->ul_sf[1040 % LTE_UL_SF_RING].rb_map, 25));

    // Out of band, the base cell is not touched.
    nac->operation_mode = LTE_NB_OP_MODE_GUARDBAND;
    nb_nac_nrs_switch(nac, 1);
    EXPECT_EQ(nac->nrs_state, 2);
    EXPECT_FALSE(bit(cell->nb_dl_rsvd, 14));
    EXPECT_FALSE(bit(cell->nb_ul_rsvd, 25));
    tvk_free(nac);
}

} // namespace

namespace
{

// Narrowbands of an LTE-M base cell under an in-band carrier: common
// channels keep theirs, any other is withdrawn from the LTE-M UEs.
class BrNarrowbands : public enb_test::LteCellTest
{
};

TEST_F(BrNarrowbands, CommonChannelsRefuseOthersAreWithdrawn)
{
    // First PRBs (TS 36.211 6.2.7): odd bandwidths skip the centre PRB.
    EXPECT_EQ(lte_cell_br_narrowband_first_prb(15, 0), 1);
    EXPECT_EQ(lte_cell_br_narrowband_first_prb(15, 1), 8);
    EXPECT_EQ(lte_cell_br_narrowband_first_prb(25, 1), 6);
    EXPECT_EQ(lte_cell_br_narrowband_first_prb(25, 2), 13);
    EXPECT_EQ(lte_cell_br_narrowband_first_prb(50, 7), 43);
    EXPECT_EQ(lte_cell_br_narrowband_first_prb(50, 8), -1);

    ASSERT_NE(make(enb_test::si_keys()), nullptr);
    ASSERT_EQ(cell->dl_mod_cfg.n_rb_dl, 50); // 8 narrowbands, SIB1-BR over 2
    ASSERT_NE(cell->bcch.sib2, nullptr);
    cell->dl_mod_cfg.n_id_cell = 3; // SIB1-BR on narrowbands 3 and 7
    auto &pcch = cell->bcch.sib2->radioResourceConfigCommon;
    pcch.pcch_Config_v1310_present = 1;
    pcch.pcch_Config_v1310.paging_narrowBands_r13 = 2; // paging on 0 and 1
    SchedSib si[1] = {};
    si[0].si_narrowband = 6;
    const int saved_n = cell->bcch_br.n_sched_sibs;
    SchedSib *saved = cell->bcch_br.sched_sibs;
    cell->bcch_br.n_sched_sibs = 1;
    cell->bcch_br.sched_sibs = si;
    cell->res.br_nb_unusable = 0;
    struct {
        int nb, rc;
        const char *text;
    } cases[] = {
            {0, 1, "paging narrow band"},
            {1, 1, "paging narrow band"},
            {3, 2, "SIB1 BR narrow band"},
            {7, 2, "SIB1 BR narrow band"},
            {6, 3, "SI BR narrow band"},
            {4, 0, ""},
            {8, 0, ""},
    };
    for (const auto &c : cases) {
        char buf[64] = "x: ";
        EXPECT_EQ(lte_cell_br_narrowband_check(cell, c.nb, buf, sizeof(buf)), c.rc) << c.nb;
        EXPECT_EQ(std::string(buf), std::string("x: ") + c.text) << c.nb;
    }
    EXPECT_EQ(cell->res.br_nb_unusable, 1u << 4);
    cell->bcch_br.n_sched_sibs = saved_n;
    cell->bcch_br.sched_sibs = saved;
    pcch.pcch_Config_v1310_present = 0;
}

} // namespace
