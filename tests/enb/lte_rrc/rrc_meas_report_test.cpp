// MeasurementReport handling of a connected LTE UE: measId resolution, the
// serving A1/A2 gap switch (decisions recomputed from the TS 36.331 5.5.4
// entering conditions in dB), and the SCell candidate changes.
#include "enb/lte_rrc/rrc_meas.h"

#include "com_fixture.h"
#include "rrc_ue_harness.h"
#include "ws_test_client.h"

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_cell/erab.h"
#include "common/json.h"
#include "common/json_parse.h"
#include "libcutils/alloc.h"

#include <string.h>
#include <tuple>

using namespace rrc_test;

namespace
{

constexpr int DB0 = 15;

struct RrcMeasReport : RrcUeHarness {
    LteMeasDesc *desc = nullptr;
    LteNcell *nc = nullptr;
    LteScellEntry scell = {};
    LteUeCtx *ue = nullptr;

    void SetUp() override
    {
        RrcUeHarness::SetUp();
        for (LteCell *c : cells)
            init_list_head(&c->cell_common.ncell_list);
        desc = static_cast<LteMeasDesc *>(tvk_mallocz(sizeof(LteMeasDesc)));
        desc->a1 = {1, 0, 60, 3, 4}; // A1: -80 dBm, hysteresis 1.5 dB
        desc->a2 = {1, 0, 50, 3, 4}; // A2: -90 dBm
        desc->rsrp_filter_coeff = 4;
        desc->rsrq_filter_coeff = 4;
        desc->s_measure = LTE_MEAS_ABSENT;
        cells[0]->meas.desc = desc;
        cells[0]->meas.meas_gap_period = 40;
        nc = static_cast<LteNcell *>(tvk_mallocz(sizeof(LteNcell)));
        nc->type = NCELL_TYPE_EUTRA;
        nc->dl_earfcn = 2900;
        nc->n_id_cell = 30;
        nc->individual_offset = DB0;
        nc->allowed_meas_bandwidth = 2;
        nc->neigh_cell_config = 1;
        nc->tac_5gc = -1;
        list_add_tail(&nc->link, &cells[0]->cell_common.ncell_list);
        ue = connected_ue();
        UeEutraCaps *k = &ue->c.eutra_caps;
        k->as_release = RRC_REL_10;
        k->bands = static_cast<UeBandCaps *>(tvk_mallocz(2 * sizeof(UeBandCaps)));
        k->bands[0].band = 7;
        k->bands[1].band = 8; // cell 2 (EARFCN 3450)
        k->band_count = 2;
        ue->c.feature[0].configured = 2; // the cell allows measurement gaps
    }

    void TearDown() override
    {
        free_all_ues();
        if (fixed) {
            list_del(&target.link);
            cells[0]->meas.meas_config = nullptr;
            asn1_free_value(asn1_type_lte_rrc_MeasConfig, fixed);
        }
        list_del(&nc->link);
        tvk_free(nc);
        cells[0]->meas.desc = nullptr;
        cells[0]->cell_common.scells = nullptr;
        cells[0]->cell_common.scell_count = 0;
        tvk_free(desc);
        RrcUeHarness::TearDown();
    }

    /// The UE holds the configuration built for it now.
    void install()
    {
        ue_meas_config_free(ue->meas_config);
        ue->meas_config = ue_meas_config_new();
        ASSERT_EQ(enb_build_meas_config(cells[0], ue, ue->meas_config), 1);
    }

    static std::string report_text(int meas_id, int rsrp, int rsrq, const std::string &neigh = "",
                                   int meas_id_v1250 = 0)
    {
        std::string s = "{ message c1: measurementReport: { criticalExtensions c1: "
                        "measurementReport-r8: { measResults { measId " +
                        std::to_string(meas_id) + ", measResultPCell { rsrpResult " +
                        std::to_string(rsrp) + ", rsrqResult " + std::to_string(rsrq) + " }";
        if (!neigh.empty())
            s += ", measResultNeighCells measResultListEUTRA: { " + neigh + " }";
        if (meas_id_v1250)
            s += ", measId-v1250 " + std::to_string(meas_id_v1250);
        return s + " } } } }";
    }

    /// The UE confirms every reconfiguration it was sent.
    void complete_all()
    {
        ue_read_dcch(ue);
        for (int t = 0; t < 4; t++) {
            if (ue->c.rrc_trans[t].kind != RRC_TRANS_RECONFIGURATION)
                continue;
            ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                         "{ message c1: rrcConnectionReconfigurationComplete: { "
                                         "rrc-TransactionIdentifier " +
                                                 std::to_string(t) +
                                                 ", criticalExtensions "
                                                 "rrcConnectionReconfigurationComplete-r8: { } } }"));
        }
    }

    /// The PCell's fixed configuration @p text (a MeasConfig in value
    /// notation), also held by the UE; PCI 2 on 3450 (cell 2, made full so
    /// that the intra-eNB handover towards it fails and is counted) becomes a
    /// handover target, PCI 30 on 3450 a neighbour that is not.
    void use_fixed_config(const std::string &text)
    {
        ASN1Error err{};
        ASSERT_GE(asn1_gser_decode(&fixed, asn1_type_lte_rrc_MeasConfig, text.c_str(), text.size(),
                                   &err),
                  0)
                << err.message;
        cells[0]->meas.meas_config = fixed;
        cells[0]->ueo.ho_from_meas = 1;
        ue->security_active = 1;
        ue_meas_config_free(ue->meas_config);
        ue->meas_config = ue_meas_config_new();
        ASSERT_EQ(asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &ue->meas_config->mc, fixed), 0);
        ASSERT_NE(enb_erab_alloc(&ue->c, 5), nullptr); // an active bearer
        nc->dl_earfcn = 3450;
        target.type = NCELL_TYPE_EUTRA;
        target.dl_earfcn = 3450;
        target.n_id_cell = 2;
        target.handover_target = 1;
        target.csg_id = -1;
        target.tac_5gc = -1;
        target.tac = cells[0]->cell_common.tac;
        memset(target.plmn, 0xff, 3);
        list_add_tail(&target.link, &cells[0]->cell_common.ncell_list);
        cells[1]->cell_common.ue_count_max = 0;
    }
    void *fixed = nullptr;
    LteNcell target = {};

    /// Hands a report to the base station the way the UL-DCCH dispatcher does.
    void report(const std::string &text)
    {
        const Bytes pdu = encode_text(asn1_type_lte_rrc_UL_DCCH_Message, text);
        ASSERT_FALSE(pdu.empty());
        void *v = nullptr;
        ASSERT_GE(asn1_uper_decode(&v, asn1_type_lte_rrc_UL_DCCH_Message, pdu.data(), pdu.size(),
                                   nullptr),
                  0);
        auto *m = static_cast<LteRrc_UL_DCCH_Message *>(v);
        enb_recv_measurement_report(ue, &m->message.u.c1.u.measurementReport);
        asn1_free_value(asn1_type_lte_rrc_UL_DCCH_Message, v);
    }
};

// The entering conditions of TS 36.331 5.5.4.2 (A1: Ms - Hys > Thresh) and
// 5.5.4.3 (A2: Ms + Hys < Thresh) in dB, with a threshold index T at
// T - 140 dBm and the hysteresis IE in 0.5 dB steps. A reported RSRP index
// n only says that the UE measured within [n - 141, n - 140) dBm (TS 36.133
// 9.1.4); a report is taken when some value of that range meets the
// condition. The range is walked in 1/64 dB steps, finer than every edge.
bool
entering_possible(bool a1, int ms_idx, int hys_ie, int thr_idx)
{
    const double hys = hys_ie * 0.5, thr = thr_idx - 140.0;
    for (int k = 0; k < 64; k++) {
        const double ms = ms_idx - 141.0 + k / 64.0;
        if (a1 ? ms - hys > thr : ms + hys < thr)
            return true;
    }
    return false;
}

TEST_F(RrcMeasReport, A2ThenA1SwitchGapsByTheEnteringConditions)
{
    install();
    ASSERT_EQ(ue->meas_a1a2_state, MEAS_A1A2_A2);
    ASSERT_EQ(ue->meas_config->report_config_id[MEAS_PURPOSE_A1A2], 1);
    // A2 (threshold 50, hysteresis 3): rsrp 49 + 1 <= 50 accepted, 50 + 1 not.
    for (int rsrp : {51, 50, 49}) {
        const int before = (int)rec.dcch.size();
        report(report_text(1, rsrp, 20));
        const bool acc = entering_possible(false, rsrp, 3, 50);
        EXPECT_EQ(ue->meas_a1a2_state, acc ? MEAS_A1A2_A1 : MEAS_A1A2_A2) << rsrp;
        EXPECT_EQ((int)rec.dcch.size() - before, acc ? 1 : 0) << rsrp;
        if (acc)
            break;
    }
    ASSERT_EQ(ue->meas_a1a2_state, MEAS_A1A2_A1);
    EXPECT_EQ(ue->c.feature[0].current, 2); // gaps wanted
    // The UE confirms: it now holds the A1 configuration.
    complete_all();
    ASSERT_NE(ue->meas_config, nullptr);
    const auto *rc = meas_config_find_report_config(&ue->meas_config->mc, 1);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->reportConfig.u.reportConfigEUTRA.triggerType.u.event.eventId.choice, 0u);
    // A1 (threshold 60, hysteresis 3): strict, 2*61 - 3 = 119 is not above 120.
    for (int rsrp : {61, 62, 63}) {
        const int before = (int)rec.dcch.size();
        report(report_text(1, rsrp, 20));
        const bool acc = entering_possible(true, rsrp, 3, 60);
        EXPECT_EQ(ue->meas_a1a2_state, acc ? MEAS_A1A2_A2 : MEAS_A1A2_A1) << rsrp;
        EXPECT_EQ((int)rec.dcch.size() - before, acc ? 1 : 0) << rsrp;
        if (acc)
            break;
    }
    EXPECT_EQ(ue->meas_a1a2_state, MEAS_A1A2_A2);
    EXPECT_EQ(ue->c.feature[0].current, 1); // gaps being switched off
}

TEST_F(RrcMeasReport, A1WhileA2ArmedIsIgnored)
{
    ue->meas_a1a2_state = MEAS_A1A2_A1;
    install(); // the UE holds the A1 configuration
    ue->meas_a1a2_state = MEAS_A1A2_A2;
    report(report_text(1, 97, 30));
    EXPECT_EQ(ue->meas_a1a2_state, MEAS_A1A2_A2);
    EXPECT_TRUE(rec.dcch.empty());
}

// Every hysteresis from 0 to 2.5 dB around each threshold: the gap switch
// follows the recomputed entering condition, and a refused report neither
// changes the state nor sends anything.
struct RrcMeasA1A2Grid : RrcMeasReport, ::testing::WithParamInterface<std::tuple<bool, int, int>> {
};

TEST_P(RrcMeasA1A2Grid, DecisionFollowsTheEnteringCondition)
{
    const auto [a1, delta, hys] = GetParam();
    const int thr = a1 ? 60 : 50;
    (a1 ? desc->a1 : desc->a2).hysteresis = hys;
    if (a1)
        ue->meas_a1a2_state = MEAS_A1A2_A1; // the UE holds the A1 configuration
    install();
    ASSERT_EQ(ue->meas_a1a2_state, a1 ? MEAS_A1A2_A1 : MEAS_A1A2_A2);
    const int rsrp = thr + delta;
    report(report_text(1, rsrp, 20));
    const bool acc = entering_possible(a1, rsrp, hys, thr);
    const int armed = a1 ? MEAS_A1A2_A1 : MEAS_A1A2_A2;
    EXPECT_EQ(ue->meas_a1a2_state, acc ? (a1 ? MEAS_A1A2_A2 : MEAS_A1A2_A1) : armed);
    EXPECT_EQ(rec.dcch.size(), acc ? 1u : 0u);
    if (acc) {
        EXPECT_EQ(ue->c.feature[0].current, a1 ? 1 : 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Hysteresis, RrcMeasA1A2Grid,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(-4, 5),
                                            ::testing::Range(0, 6)));

TEST_F(RrcMeasReport, UnknownMeasIdAndV1250)
{
    install();
    // measId 5 is not configured: nothing happens.
    report(report_text(5, 10, 20));
    EXPECT_EQ(ue->meas_a1a2_state, MEAS_A1A2_A2);
    EXPECT_TRUE(rec.dcch.empty());
    // measId-v1250 wins over measId: 40 is unknown, so the A2 on 1 is not taken.
    report(report_text(1, 10, 20, "", 40));
    EXPECT_EQ(ue->meas_a1a2_state, MEAS_A1A2_A2);
    EXPECT_TRUE(rec.dcch.empty());
    // Without a configuration, nothing at all.
    ue_meas_config_free(ue->meas_config);
    ue->meas_config = nullptr;
    const auto n = rec.dcch.size();
    report(report_text(1, 97, 20));
    EXPECT_EQ(rec.dcch.size(), n);
}

TEST_F(RrcMeasReport, ThroughTheUlDcchDispatcher)
{
    install();
    ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message, report_text(1, 40, 20)));
    EXPECT_EQ(ue->meas_a1a2_state, MEAS_A1A2_A1);
}

TEST_F(RrcMeasReport, ScellA4AddsTheCandidateOnce)
{
    // Cell 2 (EARFCN 3450, PCI 2) is a "measurement" SCell of the PCell.
    scell.cell_id = 2;
    scell.rrc_configuration = 1;
    scell.individual_offset = DB0;
    scell.scheduling_cell_id = -1;
    cells[0]->cell_common.scells = &scell;
    cells[0]->cell_common.scell_count = 1;
    desc->scell_a4_present = 1;
    desc->scell_a4 = {1, 0, 40, 0, 0};
    desc->scell_a2 = {1, 0, 30, 0, 0};
    install();
    const int a4 = ue->meas_config->report_config_id[MEAS_PURPOSE_SCELL_A4];
    ASSERT_GT(a4, 0);
    // Find the measId of the SCell A4 link.
    int meas_id = 0;
    for (int id = 1; id <= 32 && !meas_id; id++) {
        MeasIdPair p;
        if (meas_config_find_meas_id(&ue->meas_config->mc, id, &p) && p.report_config_id == a4)
            meas_id = id;
    }
    ASSERT_GT(meas_id, 0);
    ue->scell_cand_count = 0;
    report(report_text(meas_id, 40, 20, "{ physCellId 9, measResult { rsrpResult 50 } }, "
                                        "{ physCellId 2, measResult { rsrpResult 45 } }"));
    ASSERT_EQ(ue->scell_cand_count, 1);
    EXPECT_EQ(ue->scell_cand[0], 0);
    EXPECT_TRUE(lte_timer_is_active(&ue->scell_reconf_timer));
    lte_timer_stop(&ue->scell_reconf_timer);
    report(report_text(meas_id, 40, 20, "{ physCellId 2, measResult { rsrpResult 45 } }"));
    EXPECT_EQ(ue->scell_cand_count, 1);
    EXPECT_FALSE(lte_timer_is_active(&ue->scell_reconf_timer));
}

TEST_F(RrcMeasReport, ScellA2RemovesTheCandidateOfItsObject)
{
    scell.cell_id = 2;
    scell.rrc_configuration = 1;
    scell.individual_offset = DB0;
    scell.scheduling_cell_id = -1;
    cells[0]->cell_common.scells = &scell;
    cells[0]->cell_common.scell_count = 1;
    desc->scell_a4_present = 1;
    desc->scell_a4 = {1, 0, 40, 0, 0};
    desc->scell_a2 = {1, 0, 30, 0, 0};
    ue_update_scell_candidates(ue);
    install();
    ASSERT_EQ(ue->scell_cand_count, 1);
    const int a2 = ue->meas_config->report_config_id[MEAS_PURPOSE_SCELL_A2];
    int meas_id = 0;
    for (int id = 1; id <= 32 && !meas_id; id++) {
        MeasIdPair p;
        if (meas_config_find_meas_id(&ue->meas_config->mc, id, &p) && p.report_config_id == a2)
            meas_id = id;
    }
    ASSERT_GT(meas_id, 0);
    report(report_text(meas_id, 20, 10));
    EXPECT_EQ(ue->scell_cand_count, 0);
    EXPECT_TRUE(lte_timer_is_active(&ue->scell_reconf_timer));
}

TEST_F(RrcMeasReport, A6ReplacesTheCandidateOfTheReportedObject)
{
    // The UE's candidate is cell 2; cell 1 is its A6 alternative, itself an
    // entry of the SCell list.
    LteScellEntry e[2] = {};
    int32_t alt = 1;
    e[0].cell_id = 2;
    e[0].scheduling_cell_id = -1;
    e[0].individual_offset = DB0;
    e[0].a6 = &alt;
    e[0].a6_count = 1;
    e[1].cell_id = 1;
    e[1].scheduling_cell_id = -1;
    e[1].individual_offset = DB0;
    e[1].rrc_configuration = 2; // api_only: no measurement object of its own
    cells[0]->cell_common.scells = e;
    cells[0]->cell_common.scell_count = 2;
    desc->scell_a6 = {1, 0, 4, 0, 0, 5, 2, 4, 0}; // A6 offset 2 dB
    ue->scell_cand_count = 1;
    ue->scell_cand[0] = 0;
    install();
    const int a6 = ue->meas_config->report_config_id[MEAS_PURPOSE_A6];
    ASSERT_GT(a6, 0);
    const int obj = ue->scell_cand_meas_obj[0];
    ASSERT_GT(obj, 0) << "the candidate records the A6 object";
    int meas_id = 0;
    for (int id = 1; id <= 32 && !meas_id; id++) {
        MeasIdPair p;
        if (meas_config_find_meas_id(&ue->meas_config->mc, id, &p) && p.report_config_id == a6 &&
            p.meas_object_id == obj)
            meas_id = id;
    }
    ASSERT_GT(meas_id, 0);
    // A neighbour that is no A6 alternative changes nothing.
    report(report_text(meas_id, 40, 20, "{ physCellId 9, measResult { rsrpResult 50 } }"));
    EXPECT_EQ(ue->scell_cand[0], 0);
    EXPECT_FALSE(lte_timer_is_active(&ue->scell_reconf_timer));
    // Cell 1 (PCI 1) takes the candidate's place and the timer runs.
    report(report_text(meas_id, 40, 20, "{ physCellId 9, measResult { rsrpResult 50 } }, "
                                        "{ physCellId 1, measResult { rsrpResult 48 } }"));
    EXPECT_EQ(ue->scell_cand_count, 1);
    EXPECT_EQ(ue->scell_cand[0], 1);
    EXPECT_TRUE(lte_timer_is_active(&ue->scell_reconf_timer));
    lte_timer_stop(&ue->scell_reconf_timer);
    ue->scell_cand_count = 0;
    cells[0]->cell_common.scells = nullptr;
    cells[0]->cell_common.scell_count = 0;
}

TEST_F(RrcMeasReport, RedirectionWithoutTargetChangesNothing)
{
    LteMeasEvent e = {};
    e.present = 1;
    e.event = 3; // A4
    e.threshold1 = 50;
    desc->redirect_inter = e;
    install();
    const int rc = ue->meas_config->report_config_id[MEAS_PURPOSE_REDIRECT_INTER];
    ASSERT_GT(rc, 0);
    int meas_id = 0;
    for (int id = 1; id <= 32 && !meas_id; id++) {
        MeasIdPair p;
        if (meas_config_find_meas_id(&ue->meas_config->mc, id, &p) && p.report_config_id == rc)
            meas_id = id;
    }
    ASSERT_GT(meas_id, 0);
    report(report_text(meas_id, 20, 10, "{ physCellId 30, measResult { rsrpResult 60 } }"));
    EXPECT_EQ(ue->rel.redirect, nullptr);
    EXPECT_FALSE(lte_timer_is_active(&ue->c.release_timer));
    EXPECT_TRUE(rec.dcch.empty());
    // With the target mark the UE is released towards the neighbour's carrier;
    // a neighbour without RSRP result is passed over.
    nc->cell_redirect_target = 1;
    report(report_text(meas_id, 20, 10, "{ physCellId 30, measResult { } }"));
    EXPECT_EQ(ue->rel.redirect, nullptr);
    report(report_text(meas_id, 20, 10, "{ physCellId 30, measResult { rsrpResult 60 } }"));
    ASSERT_NE(ue->rel.redirect, nullptr);
    EXPECT_EQ(ue->rel.redirect->choice, 0u); // eutra
    EXPECT_EQ(ue->rel.redirect->u.eutra, 2900u);
}

// A client registered to "ue_measurement_report" gets every report before
// any handling: one whose measId is not configured (handling stops at once)
// and one that releases the UE towards another carrier, the latter with the
// UE's configuration as it was when the report came.
TEST_F(RrcMeasReport, ApiEventComesBeforeAnyHandling)
{
    norvex_test::ComFixture f;
    ASSERT_TRUE(f.start());
    enb->com = f.com;
    enb->ue_meas_report_event = com_event_register(f.com, "ue_measurement_report");
    ASSERT_GE(enb->ue_meas_report_event, 0);
    f.run();
    norvex_test::WsClient c;
    ASSERT_TRUE(c.open(com_get_port(f.com)));
    std::string r = c.message();
    EXPECT_NE(r.find("\"message\":\"ready\""), std::string::npos) << r;
    ASSERT_TRUE(
            c.frame(1, true, "{\"message\":\"register\",\"register\":\"ue_measurement_report\"}"));
    r = c.message();
    EXPECT_EQ(r.find("\"error\""), std::string::npos) << r;

    LteMeasEvent e = {};
    e.present = 1;
    e.event = 3; // A4
    e.threshold1 = 50;
    desc->redirect_inter = e;
    nc->cell_redirect_target = 1;
    install();
    ue->c.cn_5gc = 0;
    ue->mme_ue_id = 4000000001u;
    ue->mme_ue_id_known = 1;
    const int rc = ue->meas_config->report_config_id[MEAS_PURPOSE_REDIRECT_INTER];
    ASSERT_GT(rc, 0);
    int meas_id = 0;
    for (int id = 1; id <= 32 && !meas_id; id++) {
        MeasIdPair p;
        if (meas_config_find_meas_id(&ue->meas_config->mc, id, &p) && p.report_config_id == rc)
            meas_id = id;
    }
    ASSERT_GT(meas_id, 0);
    char *cfg_text = nullptr;
    ASSERT_GE(
            asn1_gser_encode_default(&cfg_text, asn1_type_lte_rrc_MeasConfig, &ue->meas_config->mc),
            0);
    std::string config(cfg_text);
    asn1_free(cfg_text);
    while (!config.empty() && config.back() == '\n')
        config.pop_back();

    // Checks one event against the UE and the reported measId.
    auto check = [&](const std::string &msg, int want_meas_id) {
        JSONParseContext *pc = json_parse_ctx_new(0);
        JSONValue *v = json_parse_string(pc, msg.c_str());
        ASSERT_NE(v, nullptr) << msg;
        EXPECT_STREQ(json_get_string(json_object_get(v, "message")), "ue_measurement_report");
        int64_t n = -1;
        ASSERT_EQ(json_get_int64_value(json_object_get(v, "ran_ue_id"), &n), 0) << msg;
        EXPECT_EQ(n, (int64_t)ue->c.enb_ue_id);
        ASSERT_EQ(json_get_int64_value(json_object_get(v, "cn_ue_id"), &n), 0) << msg;
        EXPECT_EQ(n, 4000000001ll);
        ASSERT_EQ(json_get_int64_value(json_object_get(v, "cell_id"), &n), 0) << msg;
        EXPECT_EQ(n, (int64_t)cells[0]->cell_common.cell_id);
        ASSERT_EQ(json_get_int64_value(json_object_get(v, "c_rnti"), &n), 0) << msg;
        EXPECT_EQ(n, (int64_t)ue->c.rnti);
        const char *mc = json_get_string(json_object_get(v, "meas_config"));
        ASSERT_NE(mc, nullptr) << msg;
        EXPECT_EQ(std::string(mc), config);
        const char *mr = json_get_string(json_object_get(v, "meas_results"));
        ASSERT_NE(mr, nullptr) << msg;
        void *res = nullptr;
        ASN1Error err{};
        ASSERT_GE(asn1_gser_decode(&res, asn1_type_lte_rrc_MeasResults, mr, strlen(mr), &err), 0)
                << err.message;
        EXPECT_EQ((int)static_cast<LteRrc_MeasResults *>(res)->measId, want_meas_id);
        asn1_free_value(asn1_type_lte_rrc_MeasResults, res);
        json_free(v);
        json_parse_ctx_free(pc);
    };

    const int unknown = meas_id == 32 ? 31 : 32;
    report(report_text(unknown, 20, 10));
    EXPECT_EQ(ue->rel.redirect, nullptr);
    check(c.message(), unknown);

    report(report_text(meas_id, 20, 10, "{ physCellId 30, measResult { rsrpResult 60 } }"));
    ASSERT_NE(ue->rel.redirect, nullptr); // the handling ended the connection
    check(c.message(), meas_id);

    enb->ue_meas_report_event = -1;
    enb->com = nullptr;
}

TEST_F(RrcMeasReport, FixedConfigA3SearchesPastUnusableNeighbours)
{
    // A fixed configuration: an A3 event on carrier 3450 (cell 2's).
    use_fixed_config(
            "{ measObjectToAddModList { { measObjectId 1, measObject measObjectEUTRA: { "
            "carrierFreq 3450, allowedMeasBandwidth mbw25, presenceAntennaPort1 FALSE, "
            "neighCellConfig '01'B } } }, reportConfigToAddModList { { reportConfigId 1, "
            "reportConfig reportConfigEUTRA: { triggerType event: { eventId eventA3: { a3-Offset "
            "2, "
            "reportOnLeave FALSE }, hysteresis 2, timeToTrigger ms40 }, triggerQuantity rsrp, "
            "reportQuantity both, maxReportCells 4, reportInterval ms480, reportAmount r1 } } }, "
            "measIdToAddModList { { measId 1, measObjectId 1, reportConfigId 1 } } }");
    // PCI 99 is unknown and PCI 30 no handover target: the search goes on to
    // PCI 2.
    const std::string neigh = "{ physCellId 99, measResult { rsrpResult 60 } }, "
                              "{ physCellId 30, measResult { rsrpResult 58 } }, "
                              "{ physCellId 2, measResult { rsrpResult 55 } }";
    report(report_text(1, 40, 20, neigh));
    EXPECT_EQ(counter(CEV_HANDOVER_INTRA_ENB_FAILURE), 1u);
    // Without ho_from_meas nothing is started.
    cells[0]->ueo.ho_from_meas = 0;
    report(report_text(1, 40, 20, neigh));
    EXPECT_EQ(counter(CEV_HANDOVER_INTRA_ENB_FAILURE), 1u);
    // Before AS security neither.
    cells[0]->ueo.ho_from_meas = 1;
    ue->security_active = 0;
    report(report_text(1, 40, 20, neigh));
    EXPECT_EQ(counter(CEV_HANDOVER_INTRA_ENB_FAILURE), 1u);
}

// Periodical reports of a fixed configuration: with reportStrongestCells a
// neighbour is a handover candidate when it is at least as strong as the
// PCell; reportCGI reports never start a handover; and a periodical report
// ends its handling (no serving A1/A2 or SCell rule afterwards).
struct PeriodicalCase {
    const char *purpose;
    int pcell_rsrp;
    int neigh_rsrp;
    bool handover;
};

struct RrcMeasPeriodicalFixed : RrcMeasReport, ::testing::WithParamInterface<PeriodicalCase> {
};

TEST_P(RrcMeasPeriodicalFixed, StrongestCellsAtLeastAsStrongAsThePcell)
{
    const PeriodicalCase &k = GetParam();
    use_fixed_config(std::string("{ measObjectToAddModList { { measObjectId 1, measObject "
                                 "measObjectEUTRA: { carrierFreq 3450, allowedMeasBandwidth "
                                 "mbw25, presenceAntennaPort1 FALSE, neighCellConfig '01'B } } }, "
                                 "reportConfigToAddModList { { reportConfigId 1, reportConfig "
                                 "reportConfigEUTRA: { triggerType periodical: { purpose ") +
                     k.purpose +
                     " }, triggerQuantity rsrp, reportQuantity both, maxReportCells 4, "
                     "reportInterval ms480, reportAmount r1 } } }, measIdToAddModList { { "
                     "measId 1, measObjectId 1, reportConfigId 1 } } }");
    report(report_text(1, k.pcell_rsrp, 20,
                       "{ physCellId 2, measResult { rsrpResult " + std::to_string(k.neigh_rsrp) +
                               " } }"));
    EXPECT_EQ(counter(CEV_HANDOVER_INTRA_ENB_FAILURE), k.handover ? 1u : 0u);
    // A report without neighbours does nothing at all.
    report(report_text(1, k.pcell_rsrp, 20));
    EXPECT_EQ(counter(CEV_HANDOVER_INTRA_ENB_FAILURE), k.handover ? 1u : 0u);
    EXPECT_TRUE(rec.dcch.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RrcMeasPeriodicalFixed,
                         ::testing::Values(PeriodicalCase{"reportStrongestCells", 50, 49, false},
                                           PeriodicalCase{"reportStrongestCells", 50, 50, true},
                                           PeriodicalCase{"reportStrongestCells", 50, 70, true},
                                           PeriodicalCase{"reportCGI", 50, 70, false}));

} // namespace
