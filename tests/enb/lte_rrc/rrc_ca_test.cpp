// Band-combination fitting of carrier aggregation: which candidates a UE's
// combinations allow, with which uplink, and the score that picks the best
// alternative; checked against a table worked out by hand.
#include "enb/lte_rrc/rrc_ca.h"

#include "rrc_ue_harness.h"

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace
{

// One band of a combination: band, DL CC count (CA class), MIMO per CC, UL CCs.
struct BandEntry {
    int band;
    int n_dl;
    int mimo;
    int n_ul;
};

struct Combos {
    std::vector<std::vector<BandCombDl>> dl;
    std::vector<std::vector<BandCombUl>> ul;
    std::vector<std::vector<BandCombBand>> bands;
    std::vector<BandComb> combs;

    void add(std::vector<BandEntry> entries)
    {
        std::vector<BandCombBand> bs;
        for (const BandEntry &s : entries) {
            BandCombDl d = {};
            d.n_cc_dl = (uint8_t)s.n_dl;
            for (int k = 0; k < 12; k++)
                d.mimo[k] = (uint8_t)s.mimo;
            BandCombUl u = {};
            u.n_cc_ul = (uint8_t)s.n_ul;
            u.mimo_ul = 1;
            dl.push_back({d});
            ul.push_back({u});
            BandCombBand b = {};
            b.band = (uint16_t)s.band;
            b.dl = dl.back().data();
            b.n_dl = 1;
            b.ul = s.n_ul ? ul.back().data() : nullptr;
            b.n_ul = s.n_ul ? 1 : 0;
            bs.push_back(b);
        }
        bands.push_back(bs);
    }
    const BandComb *get()
    {
        combs.clear();
        for (auto &b : bands) {
            BandComb c = {};
            c.bands = b.data();
            c.count = (int32_t)b.size();
            combs.push_back(c);
        }
        return combs.data();
    }
};

struct RrcCa : ::testing::Test {
    std::vector<LteCell *> cells;

    void TearDown() override
    {
        for (LteCell *c : cells)
            tvk_free(c);
    }
    const CellCommon *cell(int band, int n_rb = 50)
    {
        LteCell *c = tvk_new<LteCell>();
        c->cell_common.type = CELL_TYPE_LTE;
        c->cell_common.band = (uint16_t)band;
        c->dl_mod_cfg.n_rb_dl = n_rb;
        c->ul_demod_cfg.n_rb_ul = n_rb;
        cells.push_back(c);
        return &c->cell_common;
    }
    static ScellBandReq req(const CellCommon *c, int layers = 2)
    {
        ScellBandReq r = {};
        r.cell = c;
        r.ul_active = 1;
        r.dl_layers = (uint8_t)layers;
        r.ul_layers = 1;
        r.check = 3;
        return r;
    }
    static ScellBandCand cand(const CellCommon *c, int ul = 1, int layers = 2)
    {
        ScellBandCand x = {};
        x.cell = c;
        x.ul_wanted = (uint8_t)ul;
        x.dl_layers = (uint8_t)layers;
        x.dl_layers_4l = (uint8_t)layers;
        return x;
    }
};

TEST_F(RrcCa, OneCcInThePcellBandTakesTheInterBandCandidate)
{
    Combos k;
    k.add({{7, 1, 2, 1}});
    k.add({{7, 1, 2, 1}, {3, 1, 2, 0}});
    ScellBandReq r[] = {req(cell(7))};
    ScellBandCand c[] = {cand(cell(7)), cand(cell(3))};
    ScellScore s;
    EXPECT_EQ(ue_find_scell_list_1(nullptr, r, 1, k.get(), 2, c, 2, &s, nullptr), 2);
    EXPECT_FALSE(c[0].selected);
    EXPECT_TRUE(c[1].selected);
    EXPECT_FALSE(c[1].ul_used); // band 3 has no UL entry
    EXPECT_EQ(s.dl, 2 * 50 + 2 * 50);
    EXPECT_EQ(s.ul, 50);
}

TEST_F(RrcCa, ClassCDownlinkWithClassAUplink)
{
    Combos k;
    k.add({{7, 2, 2, 1}});
    ScellBandReq r[] = {req(cell(7))};
    ScellBandCand c[] = {cand(cell(7), 1)};
    EXPECT_EQ(ue_find_scell_list_1(nullptr, r, 1, k.get(), 1, c, 1, nullptr, nullptr), 1);
    EXPECT_TRUE(c[0].selected);
    EXPECT_FALSE(c[0].ul_used); // the one UL CC is the PCell's
}

TEST_F(RrcCa, OneCcLeftGoesToTheFirstCandidate)
{
    Combos k;
    k.add({{7, 1, 2, 1}, {3, 1, 2, 1}});
    ScellBandReq r[] = {req(cell(7))};
    ScellBandCand c[] = {cand(cell(3)), cand(cell(3))};
    EXPECT_EQ(ue_find_scell_list_1(nullptr, r, 1, k.get(), 1, c, 2, nullptr, nullptr), 1);
    EXPECT_TRUE(c[0].selected);
    EXPECT_TRUE(c[0].ul_used);
    EXPECT_FALSE(c[1].selected);
}

// Scores worked out by hand: DL = sum of min(layers, CC MIMO) x RBs.
TEST_F(RrcCa, BestScoreWinsAndLayersFollowTheChosenCc)
{
    struct Case {
        std::vector<std::vector<BandEntry>> combos;
        int pcell_layers, cand_layers;
        int64_t dl, ul;
        int cand_mimo;
    } cases[] = {
            // 2x2 PCell + 2-layer candidate on a 2-layer CC: 2*50 + 2*25.
            {{{{7, 1, 2, 1}, {3, 1, 2, 1}}}, 2, 2, 150, 75, 2},
            // The 4-layer combination wins over the 2-layer one: 2*50 + 4*25.
            {{{{7, 1, 2, 1}, {3, 1, 2, 1}}, {{7, 1, 2, 1}, {3, 1, 4, 0}}}, 2, 4, 200, 50, 4},
            // A 1-layer PCell CC caps the PCell: 1*50 + 2*25.
            {{{{7, 1, 1, 1}, {3, 1, 2, 0}}}, 2, 2, 100, 50, 2},
    };
    for (const Case &t : cases) {
        Combos k;
        for (auto &c : t.combos)
            k.add(c);
        ScellBandReq r[] = {req(cell(7, 50), t.pcell_layers)};
        r[0].check = 0; // no layer check on the PCell: it takes CC 0
        ScellBandCand c[] = {cand(cell(3, 25), 1, t.cand_layers)};
        ScellScore s;
        ASSERT_GT(ue_find_scell_list_1(nullptr, r, 1, k.get(), (int)t.combos.size(), c, 1, &s,
                                       nullptr),
                  0);
        EXPECT_EQ(s.dl, t.dl);
        EXPECT_EQ(s.ul, t.ul);
        EXPECT_EQ(c[0].res_dl_mimo, t.cand_mimo);
    }
}

TEST_F(RrcCa, RequiredCellThatDoesNotFitFailsTheAlternative)
{
    Combos k;
    k.add({{3, 1, 2, 1}});
    ScellBandReq r[] = {req(cell(7))};
    ScellBandCand c[] = {cand(cell(3))};
    EXPECT_EQ(ue_find_scell_list_1(nullptr, r, 1, k.get(), 1, c, 1, nullptr, nullptr), 0);
    EXPECT_FALSE(c[0].selected);
    // The layer check: a 4-layer requirement on a 2-layer CC does not fit.
    Combos k2;
    k2.add({{7, 1, 2, 1}});
    ScellBandReq r4[] = {req(cell(7), 4)};
    EXPECT_EQ(ue_find_scell_list_1(nullptr, r4, 1, k2.get(), 1, nullptr, 0, nullptr, nullptr), 0);
}

TEST_F(RrcCa, CombinationBeyondTheCcTablesIsSkipped)
{
    Combos k;
    k.add({{7, 1, 2, 1}, {3, 1, 2, 1}});
    k.add({{7, 1, 2, 1}, {3, 1, 2, 1}});
    k.dl[1][0].n_cc_dl = 13; // more than a band entry holds: the UE's input
    ScellBandReq r[] = {req(cell(7))};
    ScellBandCand c[] = {cand(cell(3))};
    EXPECT_EQ(ue_find_scell_list_1(nullptr, r, 1, k.get(), 2, c, 1, nullptr, nullptr), 1);
    EXPECT_TRUE(c[0].selected);
}

TEST_F(RrcCa, ExistenceCheckStopsAtTheFirstFit)
{
    Combos k;
    k.add({{3, 1, 2, 1}});
    k.add({{7, 1, 2, 1}});
    k.add({{7, 1, 4, 1}});
    ScellBandReq r[] = {req(cell(7))};
    ScellSearchOpt opt = {};
    opt.check_existence_only = 1;
    EXPECT_EQ(ue_find_scell_list_1(nullptr, r, 1, k.get(), 3, nullptr, 0, nullptr, &opt), 1);
    EXPECT_EQ(r[0].res_dl_mimo, 2);
}

TEST_F(RrcCa, ScoreOrder)
{
    const ScellScore a = {100, 10, 0}, b = {100, 5, 3}, c = {100, 10, 0};
    EXPECT_TRUE(scell_score_better(&a, &b));
    EXPECT_FALSE(scell_score_better(&b, &a));
    EXPECT_FALSE(scell_score_better(&a, &c)); // equal is not better
}

} // namespace

// SCell addition through the reconfiguration of a connected UE.
namespace
{

using namespace rrc_test;

struct RrcScellAdd : RrcUeHarness {
    LteScellEntry entry = {};
    LteUeCtx *ue = nullptr;
    Combos k;
    std::vector<BandEntry> comb = {{7, 1, 2, 1}, {8, 1, 2, 1}};

    void SetUp() override
    {
        RrcUeHarness::SetUp();
        for (LteCell *c : cells) {
            init_list_head(&c->cell_common.ncell_list);
            c->csi.n_antenna_dl = 1;
            c->n_symb_cch = 2;
        }
        cells[1]->cell_common.ul_earfcn = 21450;
        cells[0]->cell_common.ul_earfcn = 21350;
        entry.cell_id = 2;
        entry.ul_allowed = 1;
        entry.scheduling_cell_id = -1;
        entry.individual_offset = 15;
        cells[0]->cell_common.scells = &entry;
        cells[0]->cell_common.scell_count = 1;
        cells[0]->ack_nack_feedback_mode_ca = 2; // channel selection
        cells[0]->n1_pucch_an_cs_count = 8;
        ue = connected_ue();
        UeEutraCaps *caps = &ue->c.eutra_caps;
        caps->as_release = RRC_REL_10;
        const int nb = (int)comb.size();
        caps->bands = static_cast<UeBandCaps *>(tvk_mallocz(nb * sizeof(UeBandCaps)));
        for (int i = 0; i < nb; i++)
            caps->bands[i].band = (uint16_t)comb[i].band;
        caps->band_count = nb;
        cells[0]->cell_common.band = 7;
        cells[1]->cell_common.band = 8;
        k.add(comb);
        // The capability decoder owns its combinations: hand it a deep copy.
        caps->band_combs = ue_caps_band_comb_dup(k.get(), 1);
        caps->band_comb_count = 1;
    }
    void TearDown() override
    {
        free_all_ues();
        cells[0]->cell_common.scells = nullptr;
        cells[0]->cell_common.scell_count = 0;
        RrcUeHarness::TearDown();
    }
    void reconf_scells()
    {
        ue_update_scell_candidates(ue);
        ue->scell_reconf_pending = 1;
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_SCELL);
    }
};

TEST_F(RrcScellAdd, FittingCandidateBecomesServCellIndex1)
{
    reconf_scells();
    ASSERT_EQ(ue->c.serv_cell_count, 2);
    EXPECT_EQ(ue->c.serv_cells[1]->cell, cells[1]);
    EXPECT_EQ(ue->c.serv_cells[1]->serv_cell_index, 1);
    EXPECT_EQ(ue->scell_ca[1].ul, 1);
    ASSERT_EQ(rec.dcch.size(), 1u);
    if (run("command -v tshark").empty())
        NORVEX_SKIP("tshark is not installed");
    const auto rows = tshark(rec.dcch, {RRC_HOOK_DL_DCCH},
                             {"lte-rrc.sCellIndex_r10", "lte-rrc.physCellId_r10",
                              "lte-rrc.dl_CarrierFreq_r10", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "1|2|3450|");
}

TEST_F(RrcScellAdd, MissingPucchFormat3ResourcesStopTheAddition)
{
    cells[0]->ack_nack_feedback_mode_ca = 3; // pucch3
    cells[0]->n3_pucch_an_count = 0;
    capture_log();
    reconf_scells();
    EXPECT_EQ(ue->c.serv_cell_count, 1);
    EXPECT_TRUE(logged("no PUCCH 3 resource for adding SCell 1"));
    EXPECT_EQ(ue->serv_cell_idx_mask & 2u, 0u); // the index went back
}

TEST_F(RrcScellAdd, TddConfig2PcellWithFddScellNeedsFormat3)
{
    cells[0]->is_tdd = 1;
    cells[0]->uldl_config = 2;
    capture_log();
    reconf_scells();
    EXPECT_EQ(ue->c.serv_cell_count, 1);
    EXPECT_TRUE(logged("no PUCCH 3 resource for adding SCell 1"));
}

TEST_F(RrcScellAdd, CrossCarrierNeedsAKnownSchedulingCell)
{
    ue->c.eutra_caps.cross_carrier_sched_r10 = 1;
    entry.cross_carrier_scheduling = 1;
    entry.scheduling_cell_id = 7; // not a serving cell
    reconf_scells();
    ASSERT_EQ(ue->c.serv_cell_count, 2);
    EXPECT_EQ(ue->scell_ca[1].sched_cell_id, -1);
    EXPECT_EQ(ue->c.serv_cells[1]->cross_carrier, 0);
}

TEST_F(RrcScellAdd, CrossCarrierFromThePcell)
{
    ue->c.eutra_caps.cross_carrier_sched_r10 = 1;
    entry.cross_carrier_scheduling = 1;
    entry.scheduling_cell_id = 1; // the PCell
    reconf_scells();
    ASSERT_EQ(ue->c.serv_cell_count, 2);
    EXPECT_EQ(ue->scell_ca[1].sched_cell_id, 1);
    EXPECT_EQ(ue->scell_ca[1].sched_cell_idx, 0);
    EXPECT_EQ(ue->scell_ca[0].sched_other, 1);
    EXPECT_EQ(ue->c.serv_cells[1]->cross_carrier, 1);
    EXPECT_EQ(ue->scell_ca[1].pdsch_start, 2);
    if (run("command -v tshark").empty()) {
        ue_scell_free(ue, ue->c.serv_cells[1]);
        NORVEX_SKIP("tshark is not installed");
    }
    // The SCell is told: scheduled by ServCellIndex 0 from symbol 2; the
    // PCell's DCI carries the carrier indicator.
    const auto rows =
            tshark(rec.dcch, {RRC_HOOK_DL_DCCH},
                   {"lte-rrc.schedulingCellInfo_r10", "lte-rrc.schedulingCellId_r10",
                    "lte-rrc.pdsch_Start_r10", "lte-rrc.cif_Presence_r10", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "1|0|2|1|");
    // Freeing the SCell drops the PCell's mark and returns the index.
    ue_scell_free(ue, ue->c.serv_cells[1]);
    EXPECT_EQ(ue->scell_ca[0].sched_other, 0);
    EXPECT_EQ(ue->serv_cell_idx_mask & 2u, 0u);
}

// The UE's capability claims more CCs in a band than a band entry holds:
// the combination is skipped with a warning, the UE keeps its PCell alone.
TEST_F(RrcScellAdd, CombinationBeyondTheCcTablesIsSkippedWithAWarning)
{
    ue->c.eutra_caps.band_combs[0].bands[1].dl[0].n_cc_dl = 13;
    capture_log();
    reconf_scells();
    EXPECT_EQ(ue->c.serv_cell_count, 1);
    EXPECT_EQ(logged("band combination 0 does not fit the CC tables: skipped"), 1);
}

// Cross-carrier scheduling is signalled with a 3-bit carrier indicator:
// an SCell past ServCellIndex 7 cannot be scheduled from another cell.
TEST_F(RrcScellAdd, CrossCarrierRefusedAboveServCellIndex7)
{
    ue->c.eutra_caps.cross_carrier_sched_r10 = 1;
    ue->scell_32_cap = 1;
    ue->ue_category = 5;
    entry.cross_carrier_scheduling = 1;
    entry.scheduling_cell_id = 1;    // the PCell
    ue->serv_cell_idx_mask |= 0xFEu; // indices 1-7 taken
    reconf_scells();
    ASSERT_EQ(ue->c.serv_cell_count, 2);
    ASSERT_EQ(ue->c.serv_cells[1]->serv_cell_index, 8);
    EXPECT_EQ(ue->scell_ca[8].sched_cell_id, -1);
    EXPECT_EQ(ue->scell_ca[8].sched_cell_idx, -1);
    EXPECT_EQ(ue->c.serv_cells[1]->cross_carrier, 0);
    EXPECT_EQ(ue->scell_ca[0].sched_other, 0);
    ASSERT_EQ(rec.dcch.size(), 1u);
    if (run("command -v tshark").empty())
        NORVEX_SKIP("tshark is not installed");
    const auto rows = tshark(rec.dcch, {RRC_HOOK_DL_DCCH},
                             {"lte-rrc.sCellIndex_r13", "lte-rrc.schedulingCellInfo_r10",
                              "lte-rrc.cif_Presence_r10", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "8|0|0|"); // own, without carrier indicator
}

// A PCell on TDD UL/DL configuration 5 with three carriers: every carrier
// acknowledges M = 9 downlink subframes in UL subframe 2 (TS 36.213 Table
// 10.1.3.1-1), and PUCCH format 3 carries at most 20 HARQ-ACK bits.
struct RrcScellAddPucch3 : RrcScellAdd {
    LteCell *third = nullptr;
    RaPreambleTable pt = {};
    LteCell *all[3] = {};
    LteScellEntry entries[2] = {};

    RrcScellAddPucch3()
    {
        comb = {{7, 1, 2, 1}, {8, 1, 2, 0}, {3, 1, 2, 0}};
    }
    void SetUp() override
    {
        RrcScellAdd::SetUp();
        third = make_cell(3, &pt);
        third->cell_common.dl_earfcn = 1575;
        third->cell_common.ul_earfcn = 19575;
        third->cell_common.band = 3;
        third->dl_mod_cfg.n_id_cell = 3;
        third->csi.n_antenna_dl = 1;
        third->n_symb_cch = 2;
        init_list_head(&third->cell_common.ncell_list);
        for (ListHead &h : third->uci_lists)
            init_list_head(&h);
        all[0] = cells[0];
        all[1] = cells[1];
        all[2] = third;
        enb->lte_cells = all;
        enb->lte_cell_count = 3;
        entries[0] = entry;
        entries[1] = entry;
        entries[1].cell_id = 3;
        entries[0].ul_allowed = entries[1].ul_allowed = 0;
        cells[0]->cell_common.scells = entries;
        cells[0]->cell_common.scell_count = 2;
        for (LteCell *c : all) {
            c->is_tdd = 1;
            c->uldl_config = 5;
        }
        cells[0]->ack_nack_feedback_mode_ca = 3; // pucch3
        cells[0]->n3_pucch_an_count = 4;
    }
    void TearDown() override
    {
        free_all_ues();
        enb->lte_cells = cells;
        enb->lte_cell_count = 2;
        cell_common_end(&third->cell_common);
        RrcScellAdd::TearDown();
    }
};

TEST_F(RrcScellAddPucch3, OverflowKeepsTheScellsAddedSoFar)
{
    // Independent count: 9 bits per carrier in UL subframe 2.
    static constexpr int m_sf2_cfg5 = 9;
    capture_log();
    reconf_scells();
    ASSERT_EQ(ue->c.serv_cell_count, 2);
    EXPECT_EQ(ue->c.serv_cells[1]->cell, cells[1]);
    EXPECT_EQ(ue->serv_cell_idx_mask & 4u, 0u); // index 2 went back
    char line[96];
    snprintf(line, sizeof(line),
             "PUCCH format 3 will overflow (%d bits on sf %d) when adding SCell %d", 3 * m_sf2_cfg5,
             2, 2);
    EXPECT_EQ(logged(line), 1);
    EXPECT_FALSE(logged("no PUCCH 3 resource for adding SCell 2"));
}

TEST_F(RrcScellAddPucch3, DaiCodebookSizeSkipsTheBitCount)
{
    cells[0]->ack_nack_r13_cbs_determination = 1; // dai
    capture_log();
    reconf_scells();
    EXPECT_EQ(ue->c.serv_cell_count, 3);
    EXPECT_EQ(logged("PUCCH format 3 will overflow (27 bits on sf 2) when adding SCell 2"), 0);
}

TEST_F(RrcScellAdd, DirectActivationOnlyWithTheCapability)
{
    reconf_scells();
    ASSERT_EQ(ue->c.serv_cell_count, 2);
    cells[0]->cell_common.scells_activation = 1; // direct
    ue->sched.scell_ce_pending = 0;
    ue_scells_activate_all(ue);
    EXPECT_EQ(ue->sched.scell_ce_pending, 1); // MAC CE path
    EXPECT_EQ(ue->scell_act_mask, 2u);
    ue->sched.scell_ce_pending = 0;
    ue->c.eutra_caps.direct_scell_act_r15 = 1;
    ue_scells_activate_all(ue);
    EXPECT_EQ(ue->sched.scell_ce_pending, 0);
    EXPECT_EQ(ue->scell_act_applied, 2u);
    EXPECT_TRUE(lte_timer_is_active(&ue->scell_act_timer));
}

} // namespace
