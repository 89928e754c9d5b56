// NR neighbours of an EPC LTE UE: MeasObjectNR-r15 objects after the E-UTRA
// ones, the B1/B2 report configurations of the NR redirection and handover
// with their measIds (read back with tshark), and the B1/B2 reports that
// release the UE towards an NR carrier (entering conditions recomputed from
// TS 36.331 5.5.4.7/5.5.4.8 in dB).
#include "enb/lte_rrc/rrc_meas.h"

#include "rrc_ue_harness.h"

#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_ecid.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/nr_cell/nr_ncell.h"
#include "libcutils/alloc.h"

#include <sstream>
#include <string.h>

using namespace rrc_test;

namespace
{

constexpr int SSB_A = 632628; // n78, 3489.42 MHz
constexpr int SSB_B = 640000; // n78, 3600 MHz

// NR-ARFCN to Hz (TS 38.104 5.4.2.1, the ranges up to 100 GHz).
double
nr_arfcn_hz(int n)
{
    if (n < 600000)
        return 5e3 * n;
    if (n < 2016667)
        return 3000e6 + 15e3 * (n - 600000);
    return 24250.08e6 + 60e3 * (n - 2016667);
}

struct RrcMeasNr : RrcUeHarness {
    LteMeasDesc *desc = nullptr;
    std::vector<NrNcell *> nr;
    LteUeCtx *ue = nullptr;

    void SetUp() override
    {
        RrcUeHarness::SetUp();
        for (LteCell *c : cells) {
            init_list_head(&c->cell_common.ncell_list);
            c->bw_index = 2;
            c->csi.n_antenna_dl = 2;
        }
        desc = static_cast<LteMeasDesc *>(tvk_mallocz(sizeof(LteMeasDesc)));
        desc->a1 = {1, 0, 60, 2, 4};
        desc->a2 = {1, 0, 50, 2, 4};
        desc->rsrp_filter_coeff = 4;
        desc->rsrq_filter_coeff = 4;
        desc->nr_rsrp_filter_coeff = 6;
        desc->nr_rsrq_filter_coeff = 4;
        desc->nr_sinr_filter_coeff = 2;
        desc->s_measure = LTE_MEAS_ABSENT;
        // Redirection B1 at -110 dBm, handover B2: serving below -100 dBm,
        // NR above -105 dBm; hysteresis 1 dB.
        desc->nr_redirect = {1, 0, 0, 0, 0, 46, 2, 4, 0};
        desc->nr_handover = {1, 1, 0, 40, 0, 51, 2, 4, 0};
        cells[0]->meas.desc = desc;
        cells[0]->meas.meas_gap_period = 40;
        ue = connected_ue();
        UeEutraCaps *k = &ue->c.eutra_caps;
        k->as_release = RRC_REL_10;
        k->bands = static_cast<UeBandCaps *>(tvk_mallocz(sizeof(UeBandCaps)));
        k->bands[0].band = 7;
        k->band_count = 1;
        k->sa_nr_r15 = 1;
        k->event_b2_r15 = 1;
        k->sa_bands = static_cast<uint16_t *>(tvk_mallocz(sizeof(uint16_t)));
        k->sa_bands[0] = 78;
        k->sa_band_count = 1;
        ue->cap_complete = 1;
        ue->c.feature[0].configured = 2;
    }

    void TearDown() override
    {
        free_all_ues();
        for (NrNcell *n : nr) {
            list_del(&n->link);
            tvk_free(n);
        }
        cells[0]->meas.desc = nullptr;
        tvk_free(desc);
        RrcUeHarness::TearDown();
    }

    NrNcell *add_nr(int ssb, int pci, int band = 78, int mu = 1, int offset = 0)
    {
        auto *n = static_cast<NrNcell *>(tvk_mallocz(sizeof(NrNcell)));
        n->type = NCELL_TYPE_NR;
        n->ssb_nr_arfcn = ssb;
        n->n_id_cell = (uint16_t)pci;
        n->bands[0] = (uint16_t)band;
        n->band_count = 1;
        n->ssb_mu = (uint8_t)mu;
        n->smtc = {1, 2, (uint8_t)offset, 0}; // sf20
        n->tac = NR_NCELL_TAC_CELL;
        memset(n->plmn, 0xff, 3);
        list_add_tail(&n->link, &cells[0]->cell_common.ncell_list);
        nr.push_back(n);
        return n;
    }

    void install()
    {
        ue_meas_config_free(ue->meas_config);
        ue->meas_config = ue_meas_config_new();
        ASSERT_EQ(enb_build_meas_config(cells[0], ue, ue->meas_config), 1);
    }

    int meas_id_of(int purpose)
    {
        const int rc = ue->meas_config->report_config_id[purpose];
        for (int id = 1; rc && id <= 64; id++) {
            MeasIdPair p;
            if (meas_config_find_meas_id(&ue->meas_config->mc, id, &p) &&
                p.report_config_id == rc)
                return id;
        }
        return 0;
    }

    static std::string report_text(int meas_id, int rsrp, const std::string &nr_cells)
    {
        return "{ message c1: measurementReport: { criticalExtensions c1: "
               "measurementReport-r8: { measResults { measId " +
               std::to_string(meas_id) + ", measResultPCell { rsrpResult " +
               std::to_string(rsrp) +
               ", rsrqResult 20 }, measResultNeighCells measResultNeighCellListNR-r15: { " +
               nr_cells + " } } } } }";
    }

    static std::string nr_cell(int pci, int rsrp)
    {
        return "{ pci-r15 " + std::to_string(pci) + ", measResultCell-r15 { rsrpResult-r15 " +
               std::to_string(rsrp) + " } }";
    }

    void report(const std::string &text)
    {
        const Bytes pdu = encode_text(asn1_type_lte_rrc_UL_DCCH_Message, text);
        ASSERT_FALSE(pdu.empty()) << text;
        void *v = nullptr;
        ASSERT_GE(asn1_uper_decode(&v, asn1_type_lte_rrc_UL_DCCH_Message, pdu.data(), pdu.size(),
                                   nullptr),
                  0);
        auto *m = static_cast<LteRrc_UL_DCCH_Message *>(v);
        enb_recv_measurement_report(ue, &m->message.u.c1.u.measurementReport);
        asn1_free_value(asn1_type_lte_rrc_UL_DCCH_Message, v);
    }

    static Bytes reconf_pdu(const LteRrc_MeasConfig *mc)
    {
        LteRrc_DL_DCCH_Message msg;
        memset(&msg, 0, sizeof(msg));
        msg.message.u.c1.choice = 4;
        auto *r8 = &msg.message.u.c1.u.rrcConnectionReconfiguration.criticalExtensions.u.c1.u
                            .rrcConnectionReconfiguration_r8;
        r8->measConfig_present = 1;
        EXPECT_EQ(asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &r8->measConfig, mc), 0);
        uint8_t *out = nullptr;
        ASN1Error err{};
        const int64_t n = asn1_uper_encode2(&out, asn1_type_lte_rrc_DL_DCCH_Message, &msg, &err);
        asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
        EXPECT_GT(n, 0) << err.message;
        Bytes b(out, out + (n > 0 ? n : 0));
        asn1_free(out);
        return b;
    }
};

std::vector<std::string>
split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        out.push_back(item);
    if (!s.empty() && s.back() == sep)
        out.push_back("");
    return out;
}

TEST_F(RrcMeasNr, NrObjectsFollowTheEutraOnesWithTheirReportsAndMeasIds)
{
    add_nr(SSB_A, 5);
    add_nr(SSB_A, 6, 78, 1, 5); // same carrier: one object
    add_nr(SSB_B, 7, 41);       // a band the UE does not support
    add_nr(SSB_B, 8, 78, 4);    // SSB at 240 kHz
    install();
    const LteRrc_MeasConfig *mc = &ue->meas_config->mc;
    ASSERT_EQ(mc->measObjectToAddModList.count, 2u);
    const LteRrc_MeasObjectToAddMod *o = &mc->measObjectToAddModList.elems[1];
    EXPECT_EQ(o->measObjectId, 2u);
    ASSERT_EQ(o->measObject.choice, 5u); // measObjectNR-r15
    const LteRrc_MeasObjectNR_r15 *x = &o->measObject.u.measObjectNR_r15;
    EXPECT_EQ(x->carrierFreq_r15, (uint32_t)SSB_A);
    EXPECT_EQ(x->rs_ConfigSSB_r15.subcarrierSpacingSSB_r15, 1u); // kHz30
    EXPECT_EQ(x->bandNR_r15.u.setup, 78u);
    EXPECT_EQ(x->quantityConfigSet_r15, 1u);
    // The A2 (gaps for the NR carrier), then redirection and handover.
    const uint8_t *ids = ue->meas_config->report_config_id;
    EXPECT_EQ(ids[MEAS_PURPOSE_A1A2], 1);
    EXPECT_EQ(ids[MEAS_PURPOSE_NR_REDIRECT], 2);
    EXPECT_EQ(ids[MEAS_PURPOSE_NR_HO], 3);
    // Without an E-RAB the handover measId is not made but its number is
    // used: measIds 1 (A2 on the PCell) and 2 (redirection on NR).
    MeasIdPair p;
    ASSERT_TRUE(meas_config_find_meas_id(mc, 2, &p));
    EXPECT_EQ(p.meas_object_id, 2);
    EXPECT_EQ(p.report_config_id, 2);
    EXPECT_FALSE(meas_config_find_meas_id(mc, 3, &p));
    ASSERT_TRUE(mc->quantityConfig.quantityConfigNRList_r15_present);
    EXPECT_EQ(mc->quantityConfig.quantityConfigNRList_r15.elems[0]
                      .measQuantityCellNR_r15.filterCoeff_RSRP_r15,
              6u);

    if (run("command -v tshark").empty())
        NORVEX_SKIP("tshark is not installed");
    const auto rows = tshark({reconf_pdu(mc)}, {RRC_HOOK_DL_DCCH},
                             {"lte-rrc.carrierFreq_r15", "lte-rrc.subcarrierSpacingSSB_r15",
                              "lte-rrc.nr_RSRP_r15", "lte-rrc.threshold_RSRP",
                              "lte-rrc.filterCoeff_RSRP_r15", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 1u);
    auto cols = split(rows[0], '|');
    cols.resize(6);
    EXPECT_EQ(cols[0], std::to_string(SSB_A));
    EXPECT_EQ(cols[1], "1");
    EXPECT_EQ(cols[2], "46,51"); // B1 threshold, B2 NR threshold
    EXPECT_EQ(cols[3], "50,40"); // A2, B2 E-UTRA threshold
    EXPECT_EQ(cols[4], "6");
    EXPECT_EQ(cols[5], "") << "malformed";
}

// A positioning measurement that asks for NR neighbours: one NR object per
// carrier of the NR neighbours in a band the UE supports stand-alone, a
// periodical strongest-cells reportConfigInterRAT on each, measurement gaps,
// and the reports of those measIds stored as inter-RAT results once per
// expected measurement.
TEST_F(RrcMeasNr, EcidNrItemMeasuresTheNrNeighboursAndStoresTheirReports)
{
    desc->nr_redirect.present = 0;
    desc->nr_handover.present = 0;
    add_nr(SSB_A, 5);
    add_nr(SSB_A, 6);     // same carrier: one object
    add_nr(SSB_B, 7, 41); // not a stand-alone band of the UE
    EcidCtx *c = ecid_ctx_new(ue->c.enb, ue, 1, 0);
    ASSERT_NE(c, nullptr);
    ue->ecid_ctx = c;
    c->meas_quantities_bmp = 1u << ECID_MEAS_RSRP | 1u << ECID_MEAS_RSRQ;
    c->periodicity = 2; // ms480
    c->periodic = 1;
    // Without the inter-RAT request nothing of NR is measured.
    install();
    EXPECT_EQ(ue->meas_config->mc.measObjectToAddModList.count, 1u);
    EXPECT_EQ(ue->c.feature[0].current, 0);

    // With it, and the Rx-Tx item beside it so that one report does not
    // complete the measurement: reportConfigIds 1 (Rx-Tx) and 2 (NR), measIds
    // 1 (Rx-Tx on the PCell carrier) and 2 (NR on its object).
    c->inter_rat_req = 1;
    c->meas_quantities_bmp |= 1u << ECID_MEAS_TA1;
    install();
    const LteRrc_MeasConfig *mc = &ue->meas_config->mc;
    ASSERT_EQ(mc->measObjectToAddModList.count, 2u);
    EXPECT_EQ(mc->measObjectToAddModList.elems[1].measObject.choice, 5u); // measObjectNR-r15
    EXPECT_EQ(ue->c.feature[0].current, 2) << "measurement gaps switched on";
    EXPECT_EQ(c->gaps, 1);
    ASSERT_EQ(c->reg_count, 2);
    MeasIdPair p;
    ASSERT_TRUE(meas_config_find_meas_id(mc, 2, &p));
    EXPECT_EQ(p.meas_object_id, 2);
    EXPECT_EQ(p.report_config_id, 2);

    // The report of that measId is stored once per expected measurement.
    c->state = ECID_STATE_RUNNING;
    enb_init_expected_ecid_rrc_reconf(ue);
    ASSERT_EQ(c->exp_count, 2);
    report(report_text(2, 40, nr_cell(5, 60)));
    ASSERT_EQ(c->inter_rat_count, 1);
    EXPECT_EQ(c->inter_rat[0].pci, 5);
    EXPECT_EQ(c->inter_rat[0].carrier, SSB_A);
    EXPECT_EQ(c->inter_rat[0].rsrp, 60);
    EXPECT_EQ(c->exp_count, 1);
    report(report_text(2, 40, nr_cell(6, 61)));
    EXPECT_EQ(c->inter_rat_count, 1);

    if (run("command -v tshark").empty()) {
        NORVEX_SKIP("tshark is not installed");
    }
    const auto rows =
            tshark({reconf_pdu(mc)}, {RRC_HOOK_DL_DCCH},
                   {"lte-rrc.carrierFreq_r15", "lte-rrc.triggerType", "lte-rrc.purpose",
                    "lte-rrc.maxReportCells", "lte-rrc.reportInterval", "lte-rrc.reportAmount",
                    "lte-rrc.ss_rsrp", "lte-rrc.ss_rsrq", "lte-rrc.ss_sinr", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 1u);
    // Both periodical (1) for the strongest cells (0), 1 and 8 cells, ms480
    // (2), infinity (7); the NR one with SS-RSRP and SS-RSRQ.
    EXPECT_EQ(rows[0], std::to_string(SSB_A) + "|1,1|0,0|1,8|2,2|7,7|1|1|0|");
}

TEST_F(RrcMeasNr, NrPeriodicalAsksForGapsInsteadOfTheA2)
{
    add_nr(SSB_A, 5);
    desc->nr_periodical = {1, 1, 1, 0, 4, 2, 7}; // rsrp+rsrq, 4 cells, ms480, infinity
    install();
    const uint8_t *ids = ue->meas_config->report_config_id;
    EXPECT_EQ(ids[MEAS_PURPOSE_A1A2], 0) << "gaps stay on: no A1/A2";
    EXPECT_EQ(ids[MEAS_PURPOSE_NR_PERIODICAL], 1);
    EXPECT_EQ(ids[MEAS_PURPOSE_NR_REDIRECT], 2);
    EXPECT_EQ(ids[MEAS_PURPOSE_NR_HO], 3);
    EXPECT_EQ(ue->c.feature[0].current, 2) << "measurement gaps switched on";
    const LteRrc_MeasConfig *mc = &ue->meas_config->mc;
    const LteRrc_ReportConfigToAddMod *rc = meas_config_find_report_config(mc, 1);
    ASSERT_NE(rc, nullptr);
    ASSERT_EQ(rc->reportConfig.choice, 1u);
    const LteRrc_ReportConfigInterRAT *x = &rc->reportConfig.u.reportConfigInterRAT;
    EXPECT_EQ(x->triggerType.choice, 1u); // periodical
    EXPECT_EQ(x->maxReportCells, 4u);
    EXPECT_EQ(x->reportInterval, 2u);
    EXPECT_EQ(x->reportAmount, 7u);
    EXPECT_EQ(x->reportQuantityCellNR_r15.ss_sinr, 0u);
    // measIds: NR periodical (1) then the redirection (2) on the NR object.
    for (int id : {1, 2}) {
        MeasIdPair p;
        ASSERT_TRUE(meas_config_find_meas_id(mc, id, &p));
        EXPECT_EQ(p.meas_object_id, 2);
        EXPECT_EQ(p.report_config_id, id);
    }
    if (run("command -v tshark").empty())
        NORVEX_SKIP("tshark is not installed");
    const auto rows = tshark({reconf_pdu(mc)}, {RRC_HOOK_DL_DCCH},
                             {"lte-rrc.reportConfigId", "lte-rrc.maxReportCells", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "1,2,3,1,2|4,8,8|");
}

TEST_F(RrcMeasNr, ObjectsOnlyForUesThatMayGoToNr)
{
    add_nr(SSB_A, 5);
    struct Case {
        const char *what;
        void (*set)(LteUeCtx *);
        bool nr_object;
        bool ho_config;
    } cases[] = {
            {"as configured", [](LteUeCtx *) {}, true, true},
            {"no eventB2-r15", [](LteUeCtx *u) { u->c.eutra_caps.event_b2_r15 = 0; }, true, false},
            {"no sa-NR-r15", [](LteUeCtx *u) { u->c.eutra_caps.sa_nr_r15 = 0; }, false, false},
            {"NR restricted in 5GS", [](LteUeCtx *u) { u->nr_restricted_5gs = 1; }, false, false},
            {"capabilities not complete", [](LteUeCtx *u) { u->cap_complete = 0; }, false, false},
            {"5G-core UE", [](LteUeCtx *u) { u->c.cn_5gc = 1; }, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ue->c.eutra_caps.event_b2_r15 = 1;
        ue->c.eutra_caps.sa_nr_r15 = 1;
        ue->nr_restricted_5gs = 0;
        ue->cap_complete = 1;
        ue->c.cn_5gc = 0;
        c.set(ue);
        install();
        const LteRrc_MeasConfig *mc = &ue->meas_config->mc;
        const bool has_nr = mc->measObjectToAddModList.count == 2;
        EXPECT_EQ(has_nr, c.nr_object);
        EXPECT_EQ(ue->meas_config->report_config_id[MEAS_PURPOSE_NR_HO] != 0, c.ho_config);
        EXPECT_EQ(mc->quantityConfig.quantityConfigNRList_r15_present != 0, c.nr_object);
    }
    ue->c.cn_5gc = 0;
}

// B1 entering condition in dB: Mn + Ofn - Hys > Thresh, the NR RSRP index n
// standing for n - 156 dBm like the threshold (TS 38.133 10.1.6).
bool
b1_enters(int mn_idx, int ofn_db, int hys_ie, int thr_idx)
{
    return (mn_idx - 156.0) + ofn_db - hys_ie * 0.5 > thr_idx - 156.0;
}

TEST_F(RrcMeasNr, B1RedirectsToTheFirstEnteringTarget)
{
    NrNcell *a = add_nr(SSB_A, 5);
    NrNcell *b = add_nr(SSB_A, 6);
    b->cell_redirect_target = 1;
    install();
    const int meas_id = meas_id_of(MEAS_PURPOSE_NR_REDIRECT);
    ASSERT_GT(meas_id, 0);
    // Threshold 46 with 1 dB hysteresis: index 47 is on the edge, 48 enters.
    for (int mn : {46, 47, 48}) {
        SCOPED_TRACE(mn);
        ue_release_redirect_free(&ue->c);
        report(report_text(meas_id, 30, nr_cell(6, mn)));
        EXPECT_EQ(ue->rel.redirect != nullptr, b1_enters(mn, 0, 2, 46));
    }
    // PCI 5 enters first but is no redirection target: PCI 6 is taken.
    ue_release_redirect_free(&ue->c);
    report(report_text(meas_id, 30, nr_cell(5, 60) + ", " + nr_cell(6, 50)));
    ASSERT_NE(ue->rel.redirect, nullptr);
    EXPECT_EQ(ue->rel.redirect->choice, 7u); // nr-r15
    EXPECT_EQ(ue->rel.redirect->u.nr_r15.carrierFreq_r15, (uint32_t)SSB_A);
    EXPECT_EQ(ue->rel.redirect->u.nr_r15.subcarrierSpacingSSB_r15, 1u);
    (void)a;
}

TEST_F(RrcMeasNr, ImsVoiceDecidesByTheCarrierRange)
{
    NrNcell *a = add_nr(SSB_A, 5);
    a->cell_redirect_target = 1;
    install();
    const int meas_id = meas_id_of(MEAS_PURPOSE_NR_REDIRECT);
    ASSERT_GT(meas_id, 0);
    ASSERT_LT(nr_arfcn_hz(SSB_A), 17.3e9); // an FR1 carrier
    Erab *e = enb_erab_alloc(&ue->c, 6);
    ASSERT_NE(e, nullptr);
    e->ims_dedicated = 1;
    struct Case {
        int allowed;   // 0 auto, 1 yes, 2 no
        int ims_caps;  // bit 0 FR1, bit 1 FR2
        bool redirect;
    } cases[] = {{0, 2, false}, {0, 1, true}, {1, 0, true}, {2, 3, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.allowed * 10 + c.ims_caps);
        desc->nr_redirect.allowed_with_ims = (uint8_t)c.allowed;
        ue->c.eutra_caps.ims_voice_over_nr = (uint8_t)c.ims_caps;
        ue_release_redirect_free(&ue->c);
        EXPECT_EQ(ue_nr_redirect_or_handover(ue, SSB_A, 5, 1), 0);
        EXPECT_EQ(ue->rel.redirect != nullptr, c.redirect);
    }
    // Not a neighbour: -1; the UE without standalone NR is dealt with (0).
    desc->nr_redirect.allowed_with_ims = 1;
    EXPECT_EQ(ue_nr_redirect_or_handover(ue, SSB_B, 5, 1), -1);
    ue->c.eutra_caps.sa_nr_r15 = 0;
    ue_release_redirect_free(&ue->c);
    EXPECT_EQ(ue_nr_redirect_or_handover(ue, SSB_A, 5, 1), 0);
    EXPECT_EQ(ue->rel.redirect, nullptr);
}

TEST_F(RrcMeasNr, B2NeedsTheServingCellBelowThreshold1)
{
    // The redirection as a B2: serving under -100 dBm, NR above -105 dBm.
    desc->nr_redirect = desc->nr_handover;
    NrNcell *a = add_nr(SSB_A, 5);
    a->cell_redirect_target = 1;
    install();
    const int meas_id = meas_id_of(MEAS_PURPOSE_NR_REDIRECT);
    ASSERT_GT(meas_id, 0);
    // TS 36.331 5.5.4.8 in dB: Mp + Hys < Thresh1 and Mn + Ofn - Hys > Thresh2
    // (RSRP index n standing for n - 140 dBm like the threshold).
    struct Case {
        int ms, mn;
    } cases[] = {{45, 60}, {38, 60}, {38, 52}, {38, 53}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms * 1000 + c.mn);
        const bool serving = (c.ms - 140.0) + 2 * 0.5 < 40 - 140.0;
        const bool nr_ok = b1_enters(c.mn, 0, 2, 51);
        ue_release_redirect_free(&ue->c);
        report(report_text(meas_id, c.ms, nr_cell(5, c.mn)));
        EXPECT_EQ(ue->rel.redirect != nullptr, serving && nr_ok);
    }
}

TEST_F(RrcMeasNr, HandoverReportTriesTheNextNeighbourWithoutHandoverTarget)
{
    add_nr(SSB_A, 5);
    add_nr(SSB_A, 6)->handover_target = 1;
    desc->nr_handover = desc->nr_redirect; // B1 at -110 dBm
    ASSERT_NE(enb_erab_alloc(&ue->c, 5), nullptr);
    install();
    const int meas_id = meas_id_of(MEAS_PURPOSE_NR_HO);
    cells[0]->ueo.ho_from_meas = 1;
    ue->security_active = 1;
    // The handover measId exists once the UE has SRB2 and an E-RAB; the
    // report is resolved through its configuration either way.
    const int rc = ue->meas_config->report_config_id[MEAS_PURPOSE_NR_HO];
    ASSERT_GT(rc, 0);
    int id = meas_id;
    if (!id) {
        // No SRB2 in this fixture: the handover link is added by hand.
        auto &l = ue->meas_config->mc.measIdToAddModList;
        ASSERT_LT(l.count, l.capacity);
        id = 31;
        l.elems[l.count].measId = (uint32_t)id;
        l.elems[l.count].measObjectId = 2;
        l.elems[l.count].reportConfigId = (uint32_t)rc;
        l.count++;
        if (ue->meas_config->mc.measIdToAddModList_v1310_present)
            ue->meas_config->mc.measIdToAddModList_v1310.count = l.count;
    }
    // PCI 5 enters but has no handover_target: PCI 6, the only handover
    // target, is asked for through S1 towards the 5G core.
    report(report_text(id, 30, nr_cell(5, 60) + ", " + nr_cell(6, 55)));
    EXPECT_EQ(ue->ho_state, HO_SOURCE_ONGOING);
    EXPECT_EQ(ue->ho_type, HO_TYPE_S1);
    EXPECT_EQ(ue->ho_nr_target, 1);
    EXPECT_EQ(ue->rel.redirect, nullptr);
    // Without ho_from_meas nothing is tried.
    ue->ho_state = HO_NONE;
    ue->ho_nr_target = 0;
    lte_timer_stop(&ue->ho_timer);
    cells[0]->ueo.ho_from_meas = 0;
    report(report_text(id, 30, nr_cell(5, 60) + ", " + nr_cell(6, 55)));
    EXPECT_EQ(ue->ho_state, HO_NONE);
    EXPECT_EQ(ue->ho_nr_target, 0);
}

} // namespace
