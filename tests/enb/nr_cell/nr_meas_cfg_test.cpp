// Measurement configuration of an NR cell: the compact trigger description
// with its stored values, the MeasConfig value completed with the cell's SSB
// carrier (dissected by tshark inside an RRCReconfiguration), the refusals,
// and the measurement gap patterns against a python model written from
// TS 38.133 Table 9.1.2-1.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "nr_cell_fixture.h"
#include "nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "enb/nr_cell/nr_meas_cfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

using nr_cell_test::NrCellEnb;

void
no_leak_check()
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
}

std::string
cell30(const std::string &extra)
{
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
           nr_cell_test::nr_cell_keys + (extra.empty() ? "" : ", " + extra) + "}";
}

// An FDD cell of band n3 at 15 kHz.
std::string
cell15(const std::string &extra)
{
    return "{cell_id: 1, band: 3, dl_nr_arfcn: 368500, subcarrier_spacing: 15,"
           " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
           " ssb_period: 10, n_id_cell: 3, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
           "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}, " +
           nr_cell_test::nr_test_pdcch +
           ", " NR_TEST_PRACH ", cipher_algo_pref: [],"
           " integ_algo_pref: [], sr_period: 5, drb_config: [], " +
           extra + "}";
}

TEST_F(NrCellEnb, MeasDescA3Only)
{
    build(cell30("meas_config_desc: {a3_report_type: 'rsrp', a3_offset: 3, a3_hysteresis: 2,"
                 " a3_time_to_trigger: 640}"));
    const NrMeasDesc *d = &nr_cell(0)->meas.desc;
    EXPECT_EQ(d->ho_intra.present, 1);
    EXPECT_EQ(d->ho_intra.event_type, NR_MEAS_EVENT_A3);
    EXPECT_EQ(d->ho_intra.threshold, 3);
    EXPECT_EQ(d->ho_intra.hysteresis, 2);
    EXPECT_EQ(d->ho_intra.time_to_trigger, 11); // 640 ms
    EXPECT_EQ(nr_meas_trigger_equal(&d->ho_intra, &d->ho_inter), 1);
    EXPECT_EQ(d->ho_equal, 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(d->ssb_filter_coeff[i], 4) << i;
    EXPECT_EQ(d->s_measure_threshold, NR_S_MEASURE_NONE);
    EXPECT_EQ(nr_cell(0)->meas.gap.pattern_id, -1);
    EXPECT_EQ(nr_cell(0)->meas.gap.allow_pos_gap, 1);
}

TEST_F(NrCellEnb, MeasDescTriggers)
{
    build(cell30(
            "meas_config_desc: {a1_report_type: 'rsrq', a1_rsrq: -20, a1_hysteresis: 1,"
            " a1_time_to_trigger: 40, a2_report_type: 'sinr', a2_sinr: 0, a2_hysteresis: 0,"
            " a2_time_to_trigger: 0, mr_dc_release: {a2_report_type: 'rsrp', a2_rsrp: -120,"
            " a2_hysteresis: 3, a2_time_to_trigger: 5120},"
            " nr_handover_intra: {a5_threshold1_rsrq: -20, a5_threshold2_rsrp: -110, hysteresis: 4,"
            " time_to_trigger: 100}, nr_handover_d1: {distance_threshold_from_ref1: 1,"
            " distance_threshold_from_ref2: 2, hysteresis: 0, time_to_trigger: 0},"
            " ssb_rsrp_filter_coeff: 19, s_measure: {type: 'ssb', threshold: -100},"
            " scell_config: {a4_report_type: 'rsrp', a4_rsrp: -100, a4_hysteresis: 0,"
            " a4_time_to_trigger: 0, a2_report_type: 'rsrp', a2_rsrp: -130, a2_hysteresis: 0,"
            " a2_time_to_trigger: 0, a6_report_type: 'rsrq', a6_offset: -30, a6_hysteresis: 30,"
            " a6_time_to_trigger: 160, gaps_required: false},"
            " nr_cell_redirect: {a4_threshold_sinr: 81, hysteresis: 0, time_to_trigger: 0},"
            " eutra_cell_redirect: {b1_threshold_rsrp: -43, hysteresis: 1, time_to_trigger: 64},"
            " eutra_handover: {b2_threshold1_rsrp: -156, b2_threshold2_sinr: -46, hysteresis: 2,"
            " time_to_trigger: 80}, eutra_rsrq_filter_coeff: 0,"
            " nr_dc_setup: {a4_report_type: 'rsrp', a4_rsrp: -90, a4_hysteresis: 1,"
            " a4_time_to_trigger: 0},"
            " nr_periodical: {report_interval: 'min30', report_amount: 'infinity',"
            " report_quantity_rsrp: true, report_quantity_rsrq: false, report_quantity_sinr: true,"
            " max_report_cells: 8, measure_neighbor_cells: true}},"
            " meas_gap_config: {pattern_id: 12, use_gap_fr: true, allow_pos_gap: false}"));
    const NrCell *c = nr_cell(0);
    const NrMeasDesc *d = &c->meas.desc;
    EXPECT_EQ(d->a1.quantity, NR_MEAS_QTY_RSRQ);
    EXPECT_EQ(d->a1.threshold, 67);
    EXPECT_EQ(d->a1.time_to_trigger, 1);
    EXPECT_EQ(d->a2.threshold, 46);
    EXPECT_EQ(d->mr_dc_release_present, 1);
    EXPECT_EQ(d->mr_dc_release_a2.threshold, 36);
    EXPECT_EQ(d->mr_dc_release_a2.time_to_trigger, 15);
    // A5: RSRQ -20 and RSRP -110 stored as 67 and 46.
    EXPECT_EQ(d->ho_intra.event_type, NR_MEAS_EVENT_A5);
    EXPECT_EQ(d->ho_intra.quantity, NR_MEAS_QTY_RSRQ);
    EXPECT_EQ(d->ho_intra.threshold, 67);
    EXPECT_EQ(d->ho_intra.quantity2, NR_MEAS_QTY_RSRP);
    EXPECT_EQ(d->ho_intra.threshold2, 46);
    EXPECT_EQ(d->ho_inter.present, 0);
    EXPECT_EQ(d->ho_equal, 0);
    EXPECT_EQ(d->d1.present, 0); // terrestrial cell
    EXPECT_EQ(d->ssb_filter_coeff[0], 14);
    EXPECT_EQ(d->s_measure_type, 1);
    EXPECT_EQ(d->s_measure_threshold, 56);
    EXPECT_EQ(d->scell_present, 1);
    EXPECT_EQ(d->scell_a4.threshold, 56);
    EXPECT_EQ(d->scell_a2.threshold, 26);
    EXPECT_EQ(d->scell_a6.event_type, NR_MEAS_EVENT_A6);
    EXPECT_EQ(d->scell_a6.threshold, -30);
    EXPECT_EQ(d->scell_a6.hysteresis, 30);
    EXPECT_EQ(d->gaps_required, 0);
    EXPECT_EQ(d->redirect_intra.event_type, NR_MEAS_EVENT_A4);
    EXPECT_EQ(d->redirect_intra.threshold, 127);
    EXPECT_EQ(d->redirect_equal, 1);
    EXPECT_EQ(d->eutra_redirect.b2, 0);
    EXPECT_EQ(d->eutra_redirect.threshold, 97);
    EXPECT_EQ(d->eutra_handover.b2, 1);
    EXPECT_EQ(d->eutra_handover.threshold, 0);
    EXPECT_EQ(d->eutra_handover.threshold2, 0);
    EXPECT_EQ(d->eutra_handover.sinr, 1);
    EXPECT_EQ(d->eutra_filter_coeff[1], 0);
    EXPECT_EQ(d->eutra_filter_coeff[0], 4);
    EXPECT_EQ(d->nr_dc_setup_present, 1);
    EXPECT_EQ(d->nr_dc_setup_a4.threshold, 66);
    EXPECT_EQ(d->nr_periodical.report_interval, 13);
    EXPECT_EQ(d->nr_periodical.report_amount, 7);
    EXPECT_EQ(d->nr_periodical.measure_neighbor_cells, 1);
    EXPECT_EQ(d->eutra_periodical.present, 0);
    // Gap pattern 12 at 30 kHz: 5.5 ms every 20 ms.
    EXPECT_EQ(c->meas.gap.pattern_id, 12);
    EXPECT_EQ(c->meas.gap.mgl_slots, 11);
    EXPECT_EQ(c->meas.gap.mgrp_slots, 40);
    EXPECT_EQ(c->meas.gap.use_gap_fr, 1);
    EXPECT_EQ(c->meas.gap.allow_pos_gap, 0);
}

TEST_F(NrCellEnb, MeasHandoverIntraAloneAndGapAt15kHz)
{
    build(cell15("meas_config_desc: {nr_handover_intra: {a3_report_type: 'sinr', a3_offset: -3,"
                 " hysteresis: 0, time_to_trigger: 0}}, meas_gap_config: {pattern_id: 11}"));
    const NrCell *c = nr_cell(0);
    EXPECT_EQ(c->meas.desc.ho_intra.present, 1);
    EXPECT_EQ(c->meas.desc.ho_inter.present, 0);
    EXPECT_EQ(c->meas.desc.ho_equal, 0);
    EXPECT_EQ(c->meas.gap.mgl_slots, 3);
    EXPECT_EQ(c->meas.gap.mgrp_slots, 160);
}

struct Refusal {
    const char *name;
    std::string cell;
    std::string err;
};

TEST_F(NrCellEnb, MeasRefusals)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const Refusal cases[] = {
            {"Pattern12At15kHz", cell15("meas_gap_config: {pattern_id: 12}"),
             "invalid gap_pattern_id for SCS 15kHz"},
            {"Pattern24", cell30("meas_gap_config: {pattern_id: 24}"), "pattern_id"},
            {"GapInMeasConfig", cell30("meas_config: {content: {'measGapConfig': {}}}"),
             "meas_config object cannot contain a gap configuration"},
            {"A5Missing1",
             cell30("meas_config_desc: {nr_handover: {a5_threshold2_rsrp: -110, hysteresis: 0,"
                    " time_to_trigger: 0}}"),
             "missing a5_threshold1_rsrp, a5_threshold1_rsrq or a5_threshold1_sinr object"},
            {"A5Missing2",
             cell30("meas_config_desc: {nr_handover: {a5_threshold1_rsrp: -110, hysteresis: 0,"
                    " time_to_trigger: 0}}"),
             "missing a5_threshold2_rsrp, a5_threshold2_rsrq or a5_threshold2_sinr object"},
            {"B2Missing2",
             cell30("meas_config_desc: {eutra_handover: {b2_threshold1_rsrp: -110, hysteresis: 0,"
                    " time_to_trigger: 0}}"),
             "missing b2_threshold2_rsrp, b2_threshold2_rsrq or b2_threshold2_sinr object"},
            {"Ttt",
             cell30("meas_config_desc: {a3_report_type: 'rsrp', a3_offset: 3,"
                    " a3_hysteresis: 2, a3_time_to_trigger: 641}"),
             "a3_time_to_trigger"},
            {"SMeasure", cell30("meas_config_desc: {s_measure: {type: 'ssb', threshold: -28}}"),
             "threshold"},
            {"Filter", cell30("meas_config_desc: {ssb_sinr_filter_coeff: 10}"),
             "ssb_sinr_filter_coeff"},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT((no_leak_check(), build(r.cell)), testing::ExitedWithCode(10),
                    testing::HasSubstr(r.err));
    }
}

// A MeasConfig value whose NR object names no SSB carrier takes the cell's;
// inside an RRCReconfiguration it dissects cleanly.
TEST_F(NrCellEnb, MeasConfigValueTakesTheCellCarrier)
{
    build(cell30("meas_config: {content: {'measObjectToAddModList': [{'measObjectId': 1,"
                 " 'measObject': {'measObjectNR': {'referenceSignalConfig': {},"
                 " 'quantityConfigIndex': 1, 'offsetMO': {}}}}, {'measObjectId': 2,"
                 " 'measObject': {'measObjectNR': {'ssbFrequency': 640000,"
                 " 'referenceSignalConfig': {}, 'quantityConfigIndex': 1, 'offsetMO': {}}}}]}},"
                 " meas_config_desc: {a3_report_type: 'rsrp'}"));
    const NrCell *c = nr_cell(0);
    const auto *mc = static_cast<const NrRrc_MeasConfig *>(c->meas.meas_config);
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(c->meas.desc.ho_intra.present, 0); // the description is not read
    const NrRrc_MeasObjectNR &o1 = mc->measObjectToAddModList.elems[0].measObject.u.measObjectNR;
    const NrRrc_MeasObjectNR &o2 = mc->measObjectToAddModList.elems[1].measObject.u.measObjectNR;
    EXPECT_EQ(o1.ssbFrequency, (uint32_t)c->ssb_nr_arfcn);
    EXPECT_EQ(o1.freqBandIndicatorNR, 78u);
    EXPECT_EQ(o2.ssbFrequency, 640000u);
    EXPECT_EQ(o2.smtc1_present, 0u);

    auto *m =
            static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    ASSERT_NE(m, nullptr);
    m->message.choice = 0;
    m->message.u.c1.choice = 0;
    NrRrc_RRCReconfiguration *r = &m->message.u.c1.u.rrcReconfiguration;
    r->rrc_TransactionIdentifier = 1;
    r->criticalExtensions.choice = 0;
    r->criticalExtensions.u.rrcReconfiguration.measConfig_present = 1;
    ASSERT_EQ(asn1_copy_value(asn1_type_nr_rrc_MeasConfig,
                              &r->criticalExtensions.u.rrcReconfiguration.measConfig, mc),
              0);
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, m);
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, m);
    ASSERT_GT(len, 0);
    if (access("/usr/bin/tshark", X_OK) != 0) {
        asn1_free(buf);
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::string v = nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", buf, (size_t)len);
    asn1_free(buf);
    nr_rrc_pcap::expect_in_order(v, {"rrcReconfiguration", "measObjectId: 1",
                                     "ssbFrequency: " + std::to_string(c->ssb_nr_arfcn),
                                     "ssbSubcarrierSpacing: kHz30", "smtc1", "sf20: 0",
                                     "duration: sf1", "freqBandIndicatorNR: 78", "measObjectId: 2",
                                     "ssbFrequency: 640000"});
}

// Gap lengths and periods in slots for every pattern and numerology,
// against the table of TS 38.133 written out in python (MGL and MGRP in ms).
TEST(NrMeasGap, PatternsAgainstPythonModel)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is missing";
    std::string ours;
    for (int mu = 0; mu < 4; mu++)
        for (int id = 0; id < NR_MEAS_GAP_PATTERNS; id++) {
            int32_t mgl = 0, mgrp = 0;
            if (nr_meas_gap_slots(id, mu, &mgl, &mgrp) < 0)
                ours += std::to_string(mu) + " " + std::to_string(id) + " -\n";
            else
                ours += std::to_string(mu) + " " + std::to_string(id) + " " + std::to_string(mgl) +
                        " " + std::to_string(mgrp) + "\n";
        }
    int st = 0;
    const std::string model = norvex_test::run_command(
            "/usr/bin/python3 -c '\n"
            "mgl = [6, 6, 3, 3, 6, 6, 4, 4, 4, 4, 3, 3, 5.5, 5.5, 5.5, 5.5, 3.5, 3.5, 3.5, 3.5,"
            " 1.5, 1.5, 1.5, 1.5]\n"
            "mgrp = [40, 80, 40, 80, 20, 160, 20, 40, 80, 160, 20, 160, 20, 40, 80, 160, 20, 40,"
            " 80, 160, 20, 40, 80, 160]\n"
            "for mu in range(4):\n"
            "    for i in range(24):\n"
            "        l, p = mgl[i] * 2 ** mu, mgrp[i] * 2 ** mu\n"
            "        print(mu, i, \"%d %d\" % (l, p) if l == int(l) else \"-\")\n'",
            &st);
    EXPECT_EQ(ours, model);
}

} // namespace
