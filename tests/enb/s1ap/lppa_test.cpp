// LPPa through the S1AP LPPa transports of the test MME (acting for an
// E-SMLC) and the RRC-level test UE: E-CID measurements onDemand and
// periodic with the UE's reports, failure indication, termination, the
// refusals, OTDOA information, the counters and the decoding failures.
#include "pos_test_util.h"
#include "s1_test_mme.h"

#include "common/cevent.h"
#include "common/lte_util.h"

#include <cmath>

using namespace s1_test;
using namespace pos_test;
using rrc_test::Bytes;

namespace
{

constexpr uint32_t kMmeUeId = 77;
constexpr uint32_t kRouting = 5;
constexpr int kDlUeLppa = 44, kUlUeLppa = 45, kDlNonUeLppa = 46, kUlNonUeLppa = 47;

struct Lppa : S1TestMme {
    EcidCell ec;
    LteUeCtx *ue = nullptr;

    void SetUp() override
    {
        S1TestMme::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        lte_log_set_level(enb->log, LOG_LAYER_LPPA, LOG_LEVEL_DEBUG);
        ec.set(cells[0], kPlmn);
    }
    void TearDown() override
    {
        if (loop)
            free_all_ues();
        ec.unset();
        for (LteCell *c : cells)
            c->prs_bandwidth = 0;
        S1TestMme::TearDown();
    }

    LteUeCtx *known_ue()
    {
        LteUeCtx *u = attach_known(kMmeUeId);
        EcidCell::caps(u);
        rec = rrc_test::DlRecord();
        return u;
    }

    // The MME's Downlink (non) UE Associated LPPa Transport with @p lppa.
    bool send_lppa(LteUeCtx *u, const Bytes &lppa, bool answer = false)
    {
        MmePdu p(AP_INITIATING_MESSAGE, u ? kDlUeLppa : kDlNonUeLppa,
                 u ? asn1_type_s1ap_DownlinkUEAssociatedLPPaTransport
                   : asn1_type_s1ap_DownlinkNonUEAssociatedLPPaTransport,
                 1);
        if (u)
            p.ids(kMmeUeId, u->c.enb_ue_id);
        s1ap_add_routing_id(p.ies(), kRouting, 0);
        s1ap_add_lppa_pdu(p.ies(), lppa.data(), (int)lppa.size(), 0);
        if (PosAnswer(false, lppa).pdu) {
            pos_record("lppa", "dl", lppa);
            pos_record("s1ap", "dl", p.encode());
        }
        return mme_send(p, answer, u ? 1 : 0);
    }

    // The LPPa PDU of the next uplink transport of @p code.
    Bytes next_lppa(int code)
    {
        Pdu p = next();
        pos_record("s1ap", "ul", p.bytes);
        EXPECT_EQ(p.code(), code);
        if (p.code() != code)
            return {};
        const auto *r = p.ie<uint32_t>(148, asn1_type_s1ap_Routing_ID);
        EXPECT_NE(r, nullptr);
        if (r) {
            EXPECT_EQ(*r, kRouting);
        }
        if (code == kUlUeLppa) {
            EXPECT_EQ(p.mme_ue_id(), (int64_t)kMmeUeId);
            EXPECT_GE(p.stream, 1);
        } else {
            EXPECT_EQ(p.stream, 0);
        }
        const auto *o = p.ie<ASN1OctetString>(147, asn1_type_s1ap_LPPa_PDU);
        const Bytes b = o ? Bytes(o->buf, o->buf + o->len) : Bytes();
        pos_record("lppa", "ul", b);
        return b;
    }

    static Bytes ecid_request(int tid, int server_id, int report_char, int periodicity,
                              const std::vector<uint32_t> &quantities)
    {
        PosMsg m(false, AP_INITIATING_MESSAGE, POS_PROC_ECID_INITIATION, tid,
                 asn1_type_lppa_E_CIDMeasurementInitiationRequest);
        if (server_id > 0)
            *m.add<int32_t>(POS_IE_SERVER_MEAS_ID, asn1_type_lppa_Measurement_ID) = server_id;
        if (report_char >= 0)
            m.u32(POS_IE_REPORT_CHARACTERISTICS, asn1_type_lppa_ReportCharacteristics,
                  (uint32_t)report_char);
        if (periodicity >= 0)
            m.u32(POS_IE_MEASUREMENT_PERIODICITY, asn1_type_lppa_MeasurementPeriodicity,
                  (uint32_t)periodicity);
        if (!quantities.empty())
            m.items(POS_IE_MEASUREMENT_QUANTITIES, asn1_type_lppa_MeasurementQuantities,
                    POS_IE_MEASUREMENT_QUANTITIES_ITEM, asn1_type_lppa_MeasurementQuantities_Item,
                    quantities);
        return m.encode();
    }

    static Bytes termination(int tid, int server_id, int ran_id)
    {
        PosMsg m(false, AP_INITIATING_MESSAGE, POS_PROC_ECID_TERMINATION, tid,
                 asn1_type_lppa_E_CIDMeasurementTerminationCommand);
        if (server_id > 0)
            *m.add<int32_t>(POS_IE_SERVER_MEAS_ID, asn1_type_lppa_Measurement_ID) = server_id;
        if (ran_id > 0)
            *m.add<int32_t>(POS_IE_RAN_MEAS_ID, asn1_type_lppa_Measurement_ID) = ran_id;
        return m.encode();
    }

    static Bytes otdoa_request(int tid, const std::vector<uint32_t> &types)
    {
        PosMsg m(false, AP_INITIATING_MESSAGE, POS_PROC_OTDOA_INFORMATION, tid,
                 asn1_type_lppa_OTDOAInformationRequest);
        if (!types.empty())
            m.items(POS_IE_OTDOA_INFORMATION_TYPE_GROUP, asn1_type_lppa_OTDOA_Information_Type,
                    POS_IE_OTDOA_INFORMATION_TYPE_ITEM, asn1_type_lppa_OTDOA_Information_Type_Item,
                    types, 0);
        return m.encode();
    }

    uint32_t lppa_counter(const char *name)
    {
        return cevent_get(&enb_counters, cevent_find(name));
    }

    // The UE receives one reconfiguration: its E-CID measIds; it confirms.
    EcidIds ue_reconf(LteUeCtx *u, bool confirm = true)
    {
        std::vector<Bytes> dl = ue_read_dcch(u);
        EXPECT_EQ(dl.size(), 1u);
        if (dl.size() != 1)
            return {};
        EcidIds ids = ecid_ids(dl[0]);
        if (confirm)
            ue_send_dcch(u, reconf_complete(dcch_tid(dl[0])));
        return ids;
    }
};

} // namespace

TEST(EcidCtx, PeriodicityTableAndIdCycle)
{
    const int want[13] = {120,   240,   480,    640,    1024,    2048,   5120,
                          10240, 60000, 360000, 720000, 1800000, 3600000};
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(ecid_periodicity_ms(i), want[i]) << i;
    EXPECT_EQ(ecid_periodicity_ms(13), 3600000);
    EXPECT_EQ(ecid_periodicity_ms(-1), 3600000);
}

// The report values recomputed from TS 36.133 Table 10.3.3-1, at the steps.
TEST(EcidCtx, TimingAdvanceMapping)
{
    for (int64_t t : {0, 1, 2, 3, 4095, 4096, 4097, 4103, 4104, 20000, 49231, 49232, 60000})
        EXPECT_EQ(ecid_ta_map(t), ta_report_reference(t)) << t;
    // UE Rx-Tx time difference (TS 36.133 9.1.9.3): 2 Ts steps up to 2048.
    EXPECT_EQ(ecid_ue_rxtx_ts(100), 200);
    EXPECT_EQ(ecid_ue_rxtx_ts(2048), 4096);
    EXPECT_EQ(ecid_ue_rxtx_ts(2049), 4104);
}

// onDemand: the reconfiguration adds the neighbour and Rx-Tx items (one
// report each); the answer comes once both arrived, then the measurement
// is removed.
TEST_F(Lppa, OnDemandInitiationAnsweredWithResults)
{
    ue = known_ue();
    ue->ra_ta = 20;
    const uint32_t before = lppa_counter("lppa_ecid_measurement_initiation_request");
    ASSERT_TRUE(send_lppa(ue, ecid_request(3, 9, 0, -1,
                                           {ECID_MEAS_CELL_ID, ECID_MEAS_TA1, ECID_MEAS_TA2,
                                            ECID_MEAS_RSRP, ECID_MEAS_RSRQ})));
    EXPECT_EQ(lppa_counter("lppa_ecid_measurement_initiation_request"), before + 1);
    ASSERT_NE(ue->ecid_ctx, nullptr);
    const int ran_id = ue->ecid_ctx->ran_meas_id;
    const EcidIds ids = ue_reconf(ue);
    ASSERT_GT(ids.neighbour, 0);
    ASSERT_GT(ids.rxtx, 0);
    EXPECT_EQ(ids.amount, 0);          // r1
    EXPECT_EQ(ids.interval, 0);        // ms120, the onDemand periodicity index
    EXPECT_EQ(ids.trigger, 0);         // rsrp
    EXPECT_EQ(ids.report_quantity, 1); // both
    EXPECT_EQ(ue->ecid_ctx->state, ECID_STATE_RUNNING);
    EXPECT_EQ(ue->ecid_ctx->exp_count, 2);
    // The neighbour frequency is not served: the measurement keeps the gaps.
    EXPECT_TRUE(ue->ecid_ctx->gaps);
    EXPECT_EQ(ue_set_feature_flag(&ue->c, 0, 1), -1);

    // A report of another measId is no E-CID report.
    ue_send_dcch(ue, neighbour_report(31, 30, 40, 20));
    EXPECT_EQ(ue->ecid_ctx->exp_count, 2);
    ue_send_dcch(ue, rxtx_report(ids.rxtx, 100));
    EXPECT_EQ(received(), seen);
    ue_send_dcch(ue, neighbour_report(ids.neighbour, 30, 40, 20));
    ASSERT_TRUE(wait_rx());
    PosAnswer a(false, next_lppa(kUlUeLppa));
    ASSERT_NE(a.pdu, nullptr);
    EXPECT_EQ(a.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(a.code(), POS_PROC_ECID_INITIATION);
    EXPECT_EQ(a.tid(), 3);
    EXPECT_EQ(a.ie_ids(), std::vector<int>({2, 6, 7}));
    EXPECT_EQ(*a.ie<int32_t>(2, asn1_type_lppa_Measurement_ID), 9);
    EXPECT_EQ(*a.ie<int32_t>(6, asn1_type_lppa_Measurement_ID), ran_id);
    const auto *res = a.ie<Lppa_E_CID_MeasurementResult>(7, asn1_type_lppa_E_CID_MeasurementResult);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(
            Bytes(res->servingCellTAC.buf, res->servingCellTAC.buf + res->servingCellTAC.len),
            Bytes({(uint8_t)(cells[0]->cell_common.tac >> 8), (uint8_t)cells[0]->cell_common.tac}));
    EXPECT_FALSE(res->e_UTRANAccessPointPosition_present);
    ASSERT_TRUE(res->measuredResults_present);
    const auto &m = res->measuredResults;
    // TA1, TA2, serving RSRP and RSRQ, neighbour RSRP and RSRQ.
    ASSERT_EQ(m.count, 6u);
    EXPECT_EQ(m.elems[0].choice, 1u);
    // UE Rx-Tx 100 → 200 Ts; no eNB estimate averaged: 0.
    EXPECT_EQ((int)m.elems[0].u.valueTimingAdvanceType1, ta_report_reference(200));
    EXPECT_EQ(m.elems[1].choice, 2u);
    EXPECT_EQ((int)m.elems[1].u.valueTimingAdvanceType2, ta_report_reference(16 * 20));
    EXPECT_EQ(m.elems[2].choice, 3u);
    EXPECT_EQ(m.elems[2].u.resultRSRP.elems[0].valueRSRP, 50);
    EXPECT_EQ(m.elems[2].u.resultRSRP.elems[0].pCI, cells[0]->dl_mod_cfg.n_id_cell);
    EXPECT_EQ(m.elems[3].choice, 4u);
    EXPECT_EQ(m.elems[3].u.resultRSRQ.elems[0].valueRSRQ, 25);
    EXPECT_EQ(m.elems[4].choice, 3u);
    const Lppa_ResultRSRP_Item &n = m.elems[4].u.resultRSRP.elems[0];
    EXPECT_EQ(n.pCI, 30);
    EXPECT_EQ(n.eARFCN, 2900);
    EXPECT_EQ(n.valueRSRP, 40);
    ASSERT_TRUE(n.eCGI_present); // from the neighbour list
    EXPECT_EQ(n.eCGI.eUTRANcellIdentifier.len, 28u);
    EXPECT_EQ(n.eCGI.eUTRANcellIdentifier.buf[0], 0x1A);
    EXPECT_EQ(m.elems[5].u.resultRSRQ.elems[0].valueRSRQ, 20);
    EXPECT_EQ(lppa_counter("lppa_ecid_measurement_initiation_response"), 0u); // received only

    // The measurement ends: a reconfiguration removes its measIds.
    const EcidIds rm = ue_reconf(ue);
    EXPECT_EQ(rm.removed, 2);
    EXPECT_EQ(rm.rxtx, -1);
    EXPECT_EQ(ue->ecid_ctx, nullptr);
    EXPECT_EQ(ue_set_feature_flag(&ue->c, 0, 1), 0);
}

// Periodic: the answer carries the two ids at once; reports follow; a
// termination of another transaction is ignored without answer, the right
// one stops the measurement.
TEST_F(Lppa, PeriodicReportsAndTermination)
{
    ue = known_ue();
    const int64_t t0 = enb->wheel.tick;
    ASSERT_TRUE(send_lppa(ue, ecid_request(4, 11, 1, 2, {ECID_MEAS_RSRQ}), true));
    PosAnswer a(false, next_lppa(kUlUeLppa));
    EXPECT_EQ(a.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(a.ie_ids(), std::vector<int>({2, 6}));
    ASSERT_NE(ue->ecid_ctx, nullptr);
    const int ran_id = ue->ecid_ctx->ran_meas_id;
    const EcidIds ids = ue_reconf(ue);
    EXPECT_EQ(ids.rxtx, -1); // no timing advance asked
    ASSERT_GT(ids.neighbour, 0);
    EXPECT_EQ(ids.trigger, 1);         // rsrq alone
    EXPECT_EQ(ids.report_quantity, 0); // same as trigger
    EXPECT_EQ(ids.interval, 2);        // ms480
    EXPECT_EQ(ids.amount, 7);          // infinity
    // The report timer runs at periodicity + 1000 ms.
    EXPECT_EQ(ue->ecid_ctx->report_timer.expiry, t0 + 1480);

    for (int k = 0; k < 2; k++) {
        ue_send_dcch(ue, neighbour_report(ids.neighbour, 30, 40 + k, 20 + k));
        ASSERT_TRUE(wait_rx());
        PosAnswer r(false, next_lppa(kUlUeLppa));
        EXPECT_EQ(r.kind(), AP_INITIATING_MESSAGE);
        EXPECT_EQ(r.code(), POS_PROC_ECID_REPORT);
        EXPECT_EQ(r.ie_ids(), std::vector<int>({2, 6, 7}));
        const auto *res =
                r.ie<Lppa_E_CID_MeasurementResult>(7, asn1_type_lppa_E_CID_MeasurementResult);
        ASSERT_NE(res, nullptr);
        ASSERT_EQ(res->measuredResults.count, 2u); // serving and neighbour RSRQ
        EXPECT_EQ(res->measuredResults.elems[1].u.resultRSRQ.elems[0].valueRSRQ, 20 + k);
        EXPECT_EQ(ue->ecid_ctx->exp_count, 1);
    }

    const size_t before = received();
    ASSERT_TRUE(send_lppa(ue, termination(5, 11, ran_id)));
    EXPECT_TRUE(ue_read_dcch(ue).empty());
    EXPECT_NE(ue->ecid_ctx, nullptr);
    ASSERT_TRUE(send_lppa(ue, termination(4, 11, ran_id)));
    EXPECT_EQ(received(), before);
    EXPECT_EQ(ue_reconf(ue).removed, 1);
    EXPECT_EQ(ue->ecid_ctx, nullptr);
}

TEST_F(Lppa, PeriodicWithoutPeriodicityNamesIe4)
{
    ue = known_ue();
    ASSERT_TRUE(send_lppa(ue, ecid_request(6, 12, 1, -1, {ECID_MEAS_RSRP}), true));
    PosAnswer a(false, next_lppa(kUlUeLppa));
    EXPECT_EQ(a.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(a.code(), POS_PROC_ECID_INITIATION);
    EXPECT_EQ(a.ie_ids(), std::vector<int>({2, 0, 1}));
    EXPECT_EQ(a.cause(asn1_type_lppa_Cause), std::make_pair(1, 1)); // abstract-syntax-error-reject
    EXPECT_EQ(diag_item<Lppa_CriticalityDiagnostics>(a, asn1_type_lppa_CriticalityDiagnostics),
              std::make_pair(4, 1)); // IE 4 missing
    EXPECT_EQ(ue->ecid_ctx, nullptr);
    // Without the server's measurement id: an Error Indication.
    ASSERT_TRUE(send_lppa(ue, ecid_request(7, 0, 0, -1, {ECID_MEAS_RSRP}), true));
    PosAnswer e(false, next_lppa(kUlUeLppa));
    EXPECT_EQ(e.code(), POS_PROC_ERROR_INDICATION);
    EXPECT_EQ(diag_item<Lppa_CriticalityDiagnostics>(e, asn1_type_lppa_CriticalityDiagnostics),
              std::make_pair(2, 1));
}

TEST_F(Lppa, CellWithoutMeasurementDescriptionKeepsRunningMeasurement)
{
    ue = known_ue();
    ASSERT_TRUE(send_lppa(ue, ecid_request(1, 3, 1, 4, {ECID_MEAS_RSRP}), true));
    next_lppa(kUlUeLppa);
    ue_reconf(ue);
    EcidCtx *running = ue->ecid_ctx;
    ASSERT_NE(running, nullptr);
    cells[0]->meas.desc = nullptr;
    ASSERT_TRUE(send_lppa(ue, ecid_request(2, 4, 0, -1, {ECID_MEAS_RSRP}), true));
    PosAnswer a(false, next_lppa(kUlUeLppa));
    EXPECT_EQ(a.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(a.cause(asn1_type_lppa_Cause), std::make_pair(0, 1)); // requested-item-not-supported
    EXPECT_EQ(*a.ie<int32_t>(2, asn1_type_lppa_Measurement_ID), 4);
    EXPECT_EQ(ue->ecid_ctx, running);
    EXPECT_EQ(running->state, ECID_STATE_RUNNING);
    cells[0]->meas.desc = &ec.desc;
}

// Nothing reported by the deadline (onDemand: 120 + 1000 ms): a failure
// indication, then the measurement stops.
TEST_F(Lppa, ReportTimerWithoutResultsSendsFailureIndication)
{
    ue = known_ue();
    const int64_t t0 = enb->wheel.tick;
    ASSERT_TRUE(send_lppa(ue, ecid_request(2, 8, 0, -1, {ECID_MEAS_RSRP})));
    ue_reconf(ue);
    ASSERT_NE(ue->ecid_ctx, nullptr);
    const int64_t due = ue->ecid_ctx->report_timer.expiry;
    EXPECT_EQ(due, t0 + 1120);
    advance((int)(due - enb->wheel.tick) + 1);
    ASSERT_TRUE(wait_rx());
    PosAnswer a(false, next_lppa(kUlUeLppa));
    EXPECT_EQ(a.code(), POS_PROC_ECID_FAILURE_INDICATION);
    EXPECT_EQ(a.ie_ids(), std::vector<int>({2, 6, 0}));
    EXPECT_EQ(a.cause(asn1_type_lppa_Cause), std::make_pair(0, 2));
    EXPECT_EQ(ue_reconf(ue).removed, 1);
    EXPECT_EQ(ue->ecid_ctx, nullptr);
}

// A second initiation replaces the context; the sixteenth measurement of
// the base station gets id 1 again; a pending measurement configuration
// delays the start until the UE confirms it.
TEST_F(Lppa, ReplacementIdCycleAndPendingConfiguration)
{
    ue = known_ue();
    enb->ecid_meas_counter = 14;
    ASSERT_TRUE(send_lppa(ue, ecid_request(1, 3, 0, -1, {ECID_MEAS_RSRP})));
    ASSERT_NE(ue->ecid_ctx, nullptr);
    EXPECT_EQ(ue->ecid_ctx->ran_meas_id, 15);
    // Not yet confirmed: the next request waits for the confirmation.
    std::vector<Bytes> dl = ue_read_dcch(ue);
    ASSERT_EQ(dl.size(), 1u);
    ASSERT_TRUE(send_lppa(ue, ecid_request(2, 4, 0, -1, {ECID_MEAS_RSRQ})));
    ASSERT_NE(ue->ecid_ctx, nullptr);
    EXPECT_EQ(ue->ecid_ctx->ran_meas_id, 1);
    EXPECT_EQ(ue->ecid_ctx->server_meas_id, 4);
    EXPECT_EQ(ue->ecid_ctx->state, ECID_STATE_IDLE);
    EXPECT_TRUE(ue_read_dcch(ue).empty());
    ue_send_dcch(ue, reconf_complete(dcch_tid(dl[0])));
    EXPECT_EQ(ue->ecid_ctx->state, ECID_STATE_RUNNING);
    const EcidIds ids = ue_reconf(ue);
    EXPECT_TRUE(ids.measconfig);
    EXPECT_EQ(ids.trigger, 1); // the second request's RSRQ
}

TEST_F(Lppa, OtdoaInformation)
{
    // Without PRS cells: requested-item-not-supported naming IE 9.
    ASSERT_TRUE(send_lppa(nullptr, otdoa_request(9, {0, 21}), true));
    PosAnswer f(false, next_lppa(kUlNonUeLppa));
    EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(f.code(), POS_PROC_OTDOA_INFORMATION);
    EXPECT_EQ(f.tid(), 9);
    EXPECT_EQ(f.cause(asn1_type_lppa_Cause), std::make_pair(0, 1));
    EXPECT_EQ(diag_item<Lppa_CriticalityDiagnostics>(f, asn1_type_lppa_CriticalityDiagnostics),
              std::make_pair(9, 0));
    // Without the information type group: IE 9 missing.
    ASSERT_TRUE(send_lppa(nullptr, otdoa_request(10, {}), true));
    PosAnswer g(false, next_lppa(kUlNonUeLppa));
    EXPECT_EQ(g.cause(asn1_type_lppa_Cause), std::make_pair(1, 1));
    EXPECT_EQ(diag_item<Lppa_CriticalityDiagnostics>(g, asn1_type_lppa_CriticalityDiagnostics),
              std::make_pair(9, 1));

    // Cell 1 with PRS: one cell item with the asked elements in order.
    LteCell *c = cells[1];
    c->prs_bandwidth = 25;
    c->prs_config_index = 170;
    c->prs_subframes = 4;
    c->prs_muting = 0xA;
    c->prs_muting_len = 4;
    c->cell_common.ap_position = {0.7853981633974483, -0.5, 120.0}; // 45 N, 28.6 W
    ASSERT_TRUE(send_lppa(nullptr, otdoa_request(11, {0, 1, 2, 3, 4, 5, 7, 10, 11, 12, 14, 21, 13}),
                          true));
    PosAnswer r(false, next_lppa(kUlNonUeLppa));
    EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    const auto *cells_ie = r.ie<Lppa_OTDOACells>(8, asn1_type_lppa_OTDOACells);
    ASSERT_NE(cells_ie, nullptr);
    ASSERT_EQ(cells_ie->count, 1u);
    const auto &info = cells_ie->elems[0].oTDOACellInfo;
    // tpid (13) gives nothing.
    ASSERT_EQ(info.count, 12u);
    const std::vector<uint32_t> choices = {0, 1, 2, 3, 4, 5, 7, 10, 11, 12, 14, 22};
    for (size_t i = 0; i < choices.size(); i++)
        EXPECT_EQ(info.elems[i].choice, choices[i]) << i;
    EXPECT_EQ(info.elems[0].u.pCI, c->dl_mod_cfg.n_id_cell);
    EXPECT_EQ(info.elems[3].u.eARFCN, c->cell_common.dl_earfcn);
    EXPECT_EQ(info.elems[4].u.pRS_Bandwidth, 2u); // bw25
    EXPECT_EQ(info.elems[5].u.pRS_ConfigurationIndex, 170);
    EXPECT_EQ(info.elems[6].u.numberOfDlFrames, 2u); // sf4
    const auto &pos = info.elems[7].u.e_UTRANAccessPointPosition;
    int north, up;
    uint32_t lat, alt;
    int32_t lon;
    lte_pos_to_ellipsoid_point(&north, &up, &lat, &lon, &alt, &c->cell_common.ap_position);
    EXPECT_EQ(pos.latitudeSign, 0u);
    EXPECT_EQ(pos.latitude, lat);
    EXPECT_EQ(pos.longitude, lon);
    EXPECT_EQ(pos.altitude, 120u);
    EXPECT_EQ(pos.confidence, 100u);
    // 45 degrees: 2^23 / 2 (TS 23.032 6.1).
    EXPECT_EQ(lat, 1u << 22);
    EXPECT_EQ(info.elems[8].u.pRSMutingConfiguration.choice, 1u); // four
    EXPECT_EQ(info.elems[8].u.pRSMutingConfiguration.u.four.buf[0], 0xA0);
    EXPECT_EQ(info.elems[11].u.dL_Bandwidth, (uint32_t)c->bw_index);
}

TEST_F(Lppa, UnsupportedAndUndecodablePdus)
{
    capture_log();
    ue = known_ue();
    // An outcome from the server: counted, logged, dropped.
    PosMsg so(false, AP_SUCCESSFUL_OUTCOME, POS_PROC_OTDOA_INFORMATION, 1,
              asn1_type_lppa_OTDOAInformationResponse);
    ASSERT_TRUE(send_lppa(nullptr, so.encode()));
    EXPECT_EQ(logged("LPPa unsupported message type"), 1);
    EXPECT_EQ(lppa_counter("lppa_otdoa_information_response"), 1u);
    // UTDOA information (code 7): not handled.
    PosMsg ut(false, AP_INITIATING_MESSAGE, 7, 2, asn1_type_lppa_UTDOAInformationRequest);
    ASSERT_TRUE(send_lppa(nullptr, ut.encode()));
    EXPECT_EQ(logged("LPPa initiatingMessage: unsupported procedure code=7"), 1);
    EXPECT_EQ(lppa_counter("lppa_utdoa_information_request"), 1u);
    // An Error Indication is dropped silently; a UE procedure without a UE too.
    PosMsg ei(false, AP_INITIATING_MESSAGE, 0, 3, asn1_type_lppa_ErrorIndication);
    ASSERT_TRUE(send_lppa(nullptr, ei.encode()));
    ASSERT_TRUE(send_lppa(nullptr, ecid_request(1, 3, 0, -1, {ECID_MEAS_RSRP})));
    EXPECT_EQ(lppa_counter("lppa_error_indication"), 1u);
    // Termination without a measurement: message-not-compatible.
    ASSERT_TRUE(send_lppa(ue, termination(2, 3, 1), true));
    PosAnswer t(false, next_lppa(kUlUeLppa));
    EXPECT_EQ(t.code(), POS_PROC_ERROR_INDICATION);
    EXPECT_EQ(t.cause(asn1_type_lppa_Cause), std::make_pair(1, 3));
    // Truncated: a decode error, counted and logged; the decoder keeps no
    // partial value, so nothing answers.
    Bytes cut = ecid_request(6, 3, 0, -1, {ECID_MEAS_RSRP});
    cut.resize(cut.size() - 3);
    const size_t before = received();
    ASSERT_TRUE(send_lppa(ue, cut));
    EXPECT_EQ(lppa_counter("lppa_asn1_decode_error"), 1u);
    bool decode_logged = false;
    for (const std::string &l : log_lines())
        decode_logged |= l.find("ASN1 decode error at ") != std::string::npos;
    EXPECT_TRUE(decode_logged);
    EXPECT_EQ(received(), before);
    EXPECT_EQ(ue->ecid_ctx, nullptr);
}

// A rebuilt measurement configuration (handover command, re-establishment):
// a running measurement clears its results and waits for the expected
// reports again; a stopping one is freed.
TEST_F(Lppa, RebuiltConfigurationResetsOrFrees)
{
    ue = known_ue();
    ASSERT_TRUE(send_lppa(ue, ecid_request(1, 3, 1, 0, {ECID_MEAS_RSRP, ECID_MEAS_TA1}), true));
    next_lppa(kUlUeLppa);
    const EcidIds ids = ue_reconf(ue);
    ASSERT_GT(ids.rxtx, 0);
    ue_send_dcch(ue, rxtx_report(ids.rxtx, 7));
    EcidCtx *c = ue->ecid_ctx;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->exp_count, 1);
    EXPECT_EQ(c->rx_tx_time_diff, 7);
    ASSERT_NE(ue->meas_config, nullptr);
    auto rebuild = [&] {
        LteRrc_MeasConfig msg;
        memset(&msg, 0, sizeof(msg));
        UeMeasConfig *out = nullptr;
        enb_build_meas_config_reset(ue, &msg, &out, &ue->meas_config->mc);
        asn1_free_contents(asn1_type_lte_rrc_MeasConfig, &msg);
        ue_meas_config_free(out);
    };
    rebuild();
    ASSERT_EQ(ue->ecid_ctx, c);
    EXPECT_EQ(c->state, ECID_STATE_IDLE);
    EXPECT_EQ(c->rx_tx_time_diff, -1);
    EXPECT_EQ(c->mr, nullptr);
    EXPECT_EQ(c->reg_count, 2);
    EXPECT_EQ(c->exp_count, 2);
    EXPECT_TRUE(c->report_timer.active);
    c->state = ECID_STATE_STOPPING;
    rebuild();
    EXPECT_EQ(ue->ecid_ctx, nullptr);
}

// The MME ends the UE's context: its positioning measurement ends with it,
// without a report.
TEST_F(Lppa, UeContextReleaseEndsTheMeasurement)
{
    ue = known_ue();
    ASSERT_TRUE(send_lppa(ue, ecid_request(1, 3, 1, 0, {ECID_MEAS_RSRP}), true));
    next_lppa(kUlUeLppa);
    ue_reconf(ue);
    ASSERT_NE(ue->ecid_ctx, nullptr);
    MmePdu rel(AP_INITIATING_MESSAGE, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
    auto *ids = rel.add<S1ap_UE_S1AP_IDs>(99, asn1_type_s1ap_UE_S1AP_IDs, 0);
    ids->choice = 0;
    ids->u.uE_S1AP_ID_pair.mME_UE_S1AP_ID = kMmeUeId;
    ids->u.uE_S1AP_ID_pair.eNB_UE_S1AP_ID = (uint32_t)ue->c.enb_ue_id;
    auto *cause = rel.add<S1ap_Cause>(2, asn1_type_s1ap_Cause, 1);
    cause->choice = 2; // nas
    cause->u.nas = 0;  // normal-release
    ASSERT_TRUE(mme_send(rel, true));
    EXPECT_EQ(next().code(), 23); // UE Context Release Complete
    ASSERT_TRUE(alive(ue));
    EXPECT_EQ(ue->ecid_ctx, nullptr);
    EXPECT_EQ(pending(), 0u);
}
