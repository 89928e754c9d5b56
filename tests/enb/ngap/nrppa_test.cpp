// NRPPa through the NGAP NRPPa transports of the test AMF (acting for an
// LMF) for an LTE UE on the 5G core: E-CID onDemand with the UE's reports,
// OTDOA information of the LTE cells, the refused TRP information and
// measurement preconfiguration, and the "nrppa_*" counters.
#include "../s1ap/pos_test_util.h"
#include "ng_test_amf.h"

#include "common/cevent.h"

using namespace ng_test;
using namespace pos_test;
using rrc_test::Bytes;

namespace
{

constexpr uint64_t kAmfUeId = 0x123456;
const Bytes kRouting = {0x01, 0x02};
constexpr int kDlNonUeNrppa = 5, kDlUeNrppa = 8, kUlNonUeNrppa = 47, kUlUeNrppa = 50;

struct Nrppa : NgTestAmf {
    EcidCell ec;

    void SetUp() override
    {
        NgTestAmf::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        lte_log_set_level(enb->log, LOG_LAYER_NRPPA, LOG_LEVEL_DEBUG);
        ec.set(cells[0], kPlmn);
    }
    void TearDown() override
    {
        if (loop)
            free_all_ues();
        ec.unset();
        for (LteCell *c : cells)
            c->prs_bandwidth = 0;
        NgTestAmf::TearDown();
    }

    bool send_nrppa(LteUeCtx *u, const Bytes &nrppa, bool answer = false)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, u ? kDlUeNrppa : kDlNonUeNrppa,
                 u ? asn1_type_ngap_DownlinkUEAssociatedNRPPaTransport
                   : asn1_type_ngap_DownlinkNonUEAssociatedNRPPaTransport,
                 1);
        if (u)
            p.ids((int64_t)kAmfUeId, u->c.enb_ue_id);
        ngap_add_routing_id(p.ies(), kRouting.data(), (int)kRouting.size(), 0);
        ngap_add_nrppa_pdu(p.ies(), nrppa.data(), (int)nrppa.size(), 0);
        pos_record("nrppa", "dl", nrppa);
        pos_record("ngap", "dl", p.encode());
        return amf_send(p, answer, u ? 1 : 0);
    }

    Bytes next_nrppa(int code)
    {
        NgPdu p = next();
        pos_record("ngap", "ul", p.bytes);
        EXPECT_EQ(p.code(), code);
        if (p.code() != code)
            return {};
        const auto *r = p.ie<ASN1OctetString>(89, asn1_type_ngap_RoutingID);
        EXPECT_NE(r, nullptr);
        if (r) {
            EXPECT_EQ(Bytes(r->buf, r->buf + r->len), kRouting);
        }
        EXPECT_EQ(p.stream == 0, code == kUlNonUeNrppa);
        const auto *o = p.ie<ASN1OctetString>(46, asn1_type_ngap_NRPPa_PDU);
        const Bytes b = o ? Bytes(o->buf, o->buf + o->len) : Bytes();
        pos_record("nrppa", "ul", b);
        return b;
    }

    uint32_t counter_of(const char *name)
    {
        return cevent_get(&enb_counters, cevent_find(name));
    }
};

} // namespace

TEST_F(Nrppa, EcidOnDemandForLteUe)
{
    LteUeCtx *ue = attach_known(kAmfUeId);
    EcidCell::caps(ue);
    PosMsg m(true, AP_INITIATING_MESSAGE, POS_PROC_ECID_INITIATION, 21,
             asn1_type_nrppa_E_CIDMeasurementInitiationRequest);
    *m.add<int32_t>(POS_IE_SERVER_MEAS_ID, asn1_type_nrppa_UE_Measurement_ID) = 200;
    m.u32(POS_IE_REPORT_CHARACTERISTICS, asn1_type_nrppa_ReportCharacteristics, 0);
    m.items(POS_IE_MEASUREMENT_QUANTITIES, asn1_type_nrppa_MeasurementQuantities,
            POS_IE_MEASUREMENT_QUANTITIES_ITEM, asn1_type_nrppa_MeasurementQuantities_Item,
            {ECID_MEAS_CELL_ID, ECID_MEAS_RSRP});
    ASSERT_TRUE(send_nrppa(ue, m.encode()));
    EXPECT_EQ(counter_of("nrppa_ecid_measurement_initiation_request"), 1u);
    ASSERT_NE(ue->ecid_ctx, nullptr);
    std::vector<Bytes> dl = ue_read_dcch(ue);
    ASSERT_EQ(dl.size(), 1u);
    const EcidIds ids = ecid_ids(dl[0]);
    ASSERT_GT(ids.neighbour, 0);
    ue_send_dcch(ue, reconf_complete(dcch_tid(dl[0])));
    ue_send_dcch(ue, neighbour_report(ids.neighbour, 30, 44, 21));
    ASSERT_TRUE(wait_rx());
    PosAnswer a(true, next_nrppa(kUlUeNrppa));
    ASSERT_NE(a.pdu, nullptr);
    EXPECT_EQ(a.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(a.tid(), 21);
    EXPECT_EQ(a.ie_ids(), std::vector<int>({2, 6, 7}));
    EXPECT_EQ(*a.ie<int32_t>(2, asn1_type_nrppa_UE_Measurement_ID), 200);
    const auto *res =
            a.ie<Nrppa_E_CID_MeasurementResult>(7, asn1_type_nrppa_E_CID_MeasurementResult);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->servingCell_ID.nG_RANcell.choice, 0u); // E-UTRA cell identity
    EXPECT_EQ(res->servingCell_ID.nG_RANcell.u.eUTRA_CellID.len, 28u);
    EXPECT_EQ(res->servingCellTAC.len, 3u);
    ASSERT_EQ(res->measuredResults.count, 2u); // serving and neighbour RSRP
    const auto &n = res->measuredResults.elems[1];
    EXPECT_EQ(n.choice, 3u);
    EXPECT_EQ(n.u.resultRSRP_EUTRA.elems[0].pCI_EUTRA, 30);
    EXPECT_EQ(n.u.resultRSRP_EUTRA.elems[0].valueRSRP_EUTRA, 44);
    EXPECT_TRUE(n.u.resultRSRP_EUTRA.elems[0].cGI_EUTRA_present);

    // Measurement preconfiguration: always refused.
    PosMsg pre(true, AP_INITIATING_MESSAGE, NRPPA_PROC_MEAS_PRECONFIGURATION, 22,
               asn1_type_nrppa_MeasurementPreconfigurationRequired);
    ASSERT_TRUE(send_nrppa(ue, pre.encode(), true));
    PosAnswer r(true, next_nrppa(kUlUeNrppa));
    EXPECT_EQ(r.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(r.code(), NRPPA_PROC_MEAS_PRECONFIGURATION);
    EXPECT_EQ(r.cause(asn1_type_nrppa_Cause), std::make_pair(0, 1));
    EXPECT_EQ(counter_of("nrppa_measurement_preconfiguration_required"), 1u);
}

TEST_F(Nrppa, OtdoaAndTrpInformation)
{
    PosMsg o(true, AP_INITIATING_MESSAGE, POS_PROC_OTDOA_INFORMATION, 30,
             asn1_type_nrppa_OTDOAInformationRequest);
    o.items(POS_IE_OTDOA_INFORMATION_TYPE_GROUP, asn1_type_nrppa_OTDOA_Information_Type,
            POS_IE_OTDOA_INFORMATION_TYPE_ITEM, asn1_type_nrppa_OTDOA_Information_Type_Item,
            {0, 1, 2, 16});
    ASSERT_TRUE(send_nrppa(nullptr, o.encode(), true));
    PosAnswer f(true, next_nrppa(kUlNonUeNrppa));
    EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(f.cause(asn1_type_nrppa_Cause), std::make_pair(0, 1));

    cells[0]->prs_bandwidth = 50;
    ASSERT_TRUE(send_nrppa(nullptr, o.encode(), true));
    PosAnswer r(true, next_nrppa(kUlNonUeNrppa));
    EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    const auto *oc = r.ie<Nrppa_OTDOACells>(8, asn1_type_nrppa_OTDOACells);
    ASSERT_NE(oc, nullptr);
    ASSERT_EQ(oc->count, 1u);
    const auto &info = oc->elems[0].oTDOACellInfo;
    ASSERT_EQ(info.count, 4u);
    EXPECT_EQ(info.elems[0].u.pCI_EUTRA, cells[0]->dl_mod_cfg.n_id_cell);
    EXPECT_EQ(info.elems[1].u.cGI_EUTRA.eUTRAcellIdentifier.len, 28u);
    EXPECT_EQ(info.elems[2].u.tAC.len, 3u);
    EXPECT_EQ(info.elems[3].choice, 17u); // dL-Bandwidth-EUTRA
    EXPECT_EQ(counter_of("nrppa_otdoa_information_exchange"), 2u);

    // TRP information: no NR cell with a TRP configuration here.
    PosMsg t(true, AP_INITIATING_MESSAGE, NRPPA_PROC_TRP_INFORMATION, 31,
             asn1_type_nrppa_TRPInformationRequest);
    ASSERT_TRUE(send_nrppa(nullptr, t.encode(), true));
    PosAnswer tf(true, next_nrppa(kUlNonUeNrppa));
    EXPECT_EQ(tf.code(), NRPPA_PROC_TRP_INFORMATION);
    EXPECT_EQ(tf.cause(asn1_type_nrppa_Cause), std::make_pair(1, 1));
    EXPECT_EQ(diag_item<Nrppa_CriticalityDiagnostics>(tf, asn1_type_nrppa_CriticalityDiagnostics),
              std::make_pair(29, 1));
    EXPECT_EQ(counter_of("nrppa_trp_information_exchange"), 1u);
}
