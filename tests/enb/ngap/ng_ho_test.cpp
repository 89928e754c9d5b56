// NG handover of an LTE UE of the ng-eNB through the test AMF, which relays
// the Handover Required back to the same base station: the two cells are
// in different 5GC tracking areas and no Xn path exists. Handover Required
// (target identity, container with the UE's HandoverPreparationInformation
// and history), Handover Request at the target with the PDU session, its
// acknowledge, the Handover Command with the Uplink RAN Status Transfer and
// the RRC command to the UE, the Downlink RAN Status Transfer, and Handover
// Notify when the UE arrives; then the refusals: a late command, the
// preparation failure, cancel causes, eps-to-5gs at an ng-eNB, a request
// whose sessions all fail, and a home eNB neighbour.
#include "ng_test_amf.h"

#include "../lte_rrc/rrc_ho_cells.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1/s1ap.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ng_ho.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/crypto_kdf.h"
#include "l2/pdcp.h"

using namespace ng_test;
using rrc_test::Bytes;

namespace
{

const Bytes kKey = {0x3c, 0x14, 0x9a, 0x01, 0x72, 0xee, 0x55, 0x10, 0x2b, 0x66, 0x81,
                    0x90, 0x4d, 0x0f, 0xa7, 0x31, 0x18, 0xc2, 0x5e, 0x73, 0x09, 0xbb,
                    0x44, 0x2a, 0x6d, 0x80, 0x1f, 0xe4, 0x35, 0x97, 0xc8, 0x02};
const Bytes kNh = {0x61, 0x7a, 0x03, 0x9e, 0x11, 0x42, 0xd8, 0x05, 0x7c, 0x33, 0x90,
                   0x48, 0xaf, 0x5e, 0x01, 0x22, 0x9b, 0x6d, 0xe4, 0x70, 0x15, 0x2a,
                   0xc3, 0x87, 0x4f, 0xb2, 0x19, 0x66, 0x0d, 0xfa, 0x38, 0x5c};
constexpr int kNcc = 2;
constexpr uint64_t kAmfId = 0x0100000123ull, kTargetAmfId = 0x0100000456ull;
constexpr int kTargetPci = 2, kTargetEarfcn = 3100;
constexpr uint32_t kTargetTac = kTac + 1;

template <typename T>
auto *
hop(T *p)
{
    p->nonCriticalExtension_present = 1;
    return &p->nonCriticalExtension;
}

Bytes
cap_info(int tid)
{
    const Bytes cap = rrc_test::encode_text(
            asn1_type_lte_rrc_UE_EUTRA_Capability,
            "{ accessStratumRelease rel15, ue-Category 4, pdcp-Parameters { supportedROHC-Profiles "
            "{ profile0x0001-r15 FALSE, profile0x0002-r15 FALSE, profile0x0003-r15 FALSE, "
            "profile0x0004-r15 FALSE, profile0x0006-r15 FALSE, profile0x0101-r15 FALSE, "
            "profile0x0102-r15 FALSE, profile0x0103-r15 FALSE, profile0x0104-r15 FALSE } }, "
            "phyLayerParameters { ue-TxAntennaSelectionSupported FALSE, "
            "ue-SpecificRefSigsSupported FALSE }, rf-Parameters { supportedBandListEUTRA { { "
            "bandEUTRA 7, halfDuplex FALSE } } }, measParameters { bandListEUTRA { { "
            "interFreqBandList { { interFreqNeedForGaps FALSE } } } } }, interRAT-Parameters { } "
            "}");
    // pdcp-ParametersNR-r15 at the end of the extension chain: the UE runs
    // NR PDCP on LTE (a UE on the 5G core).
    void *v = nullptr;
    EXPECT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_UE_EUTRA_Capability, cap.data(), cap.size(),
                               nullptr),
              0);
    auto *ue = static_cast<LteRrc_UE_EUTRA_Capability *>(v);
    hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(
            ue))))))))))))))))))))))))->pdcp_ParametersNR_r15_present = 1;
    uint8_t *b = nullptr;
    const int64_t n = asn1_uper_encode(&b, asn1_type_lte_rrc_UE_EUTRA_Capability, ue);
    EXPECT_GT(n, 0);
    const Bytes cap_nr(b, b + (n > 0 ? n : 0));
    asn1_free(b);
    asn1_free_value(asn1_type_lte_rrc_UE_EUTRA_Capability, v);
    return rrc_test::encode_text(
            asn1_type_lte_rrc_UL_DCCH_Message,
            "{ message c1: ueCapabilityInformation: { rrc-TransactionIdentifier " +
                    std::to_string(tid) +
                    ", criticalExtensions c1: ueCapabilityInformation-r8: { "
                    "ue-CapabilityRAT-ContainerList { { rat-Type eutra, "
                    "ueCapabilityRAT-Container '" +
                    rrc_test::hex(cap_nr) + "'H } } } } }");
}

int
transaction_id(const std::string &t)
{
    const size_t i = t.find("rrc-TransactionIdentifier ");
    return i == std::string::npos ? -1 : t[i + 26] - '0';
}

// A PDUSessionResourceSetupRequestTransfer: UPF 127.0.0.1, 5QI 9 on QFI 1.
Bytes
session_transfer()
{
    auto *t = static_cast<Ngap_PDUSessionResourceSetupRequestTransfer *>(
            asn1_new_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer));
    auto *ies = reinterpret_cast<ApIeList *>(&t->protocolIEs);
    auto *ambr = static_cast<Ngap_PDUSessionAggregateMaximumBitRate *>(
            ngap_add_ie(ies, 130, asn1_type_ngap_PDUSessionAggregateMaximumBitRate, 0));
    asn1_bigint_set_u64(&ambr->pDUSessionAggregateMaximumBitRateDL, 50000000);
    asn1_bigint_set_u64(&ambr->pDUSessionAggregateMaximumBitRateUL, 50000000);
    auto *ul = static_cast<Ngap_UPTransportLayerInformation *>(
            ngap_add_ie(ies, 139, asn1_type_ngap_UPTransportLayerInformation, 0));
    ul->choice = 0;
    const uint8_t a[4] = {127, 0, 0, 1};
    asn1_set_bit_string_bytes(&ul->u.gTPTunnel.transportLayerAddress, a, 32);
    asn1_set_octet_string_int(&ul->u.gTPTunnel.gTP_TEID, 4, 0x0B0C0D0E);
    *static_cast<uint32_t *>(ngap_add_ie(ies, 134, asn1_type_ngap_PDUSessionType, 0)) = 0;
    auto *fl = static_cast<Ngap_QosFlowSetupRequestList *>(
            ngap_add_ie(ies, 136, asn1_type_ngap_QosFlowSetupRequestList, 0));
    auto *f = grow(fl);
    f->qosFlowIdentifier = 1;
    f->qosFlowLevelQosParameters.qosCharacteristics.choice = 0;
    f->qosFlowLevelQosParameters.qosCharacteristics.u.nonDynamic5QI.fiveQI = 9;
    f->qosFlowLevelQosParameters.allocationAndRetentionPriority.priorityLevelARP = 9;
    uint8_t *buf = nullptr;
    const int64_t n = asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
    Bytes b(buf, buf + (n > 0 ? n : 0));
    asn1_free(buf);
    asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
    return b;
}

void
add_security_caps(AmfPdu &p)
{
    auto *sec = p.add<Ngap_UESecurityCapabilities>(119, asn1_type_ngap_UESecurityCapabilities, 0);
    const uint8_t ea[2] = {0xE0, 0x00}, ia[2] = {0xC0, 0x00};
    asn1_set_bit_string_bytes(&sec->nRencryptionAlgorithms, ea, 16);
    asn1_set_bit_string_bytes(&sec->nRintegrityProtectionAlgorithms, ia, 16);
    asn1_set_bit_string_bytes(&sec->eUTRAencryptionAlgorithms, ea, 16);
    asn1_set_bit_string_bytes(&sec->eUTRAintegrityProtectionAlgorithms, ia, 16);
}

void
add_ambr(AmfPdu &p)
{
    auto *ambr = p.add<Ngap_UEAggregateMaximumBitRate>(110, asn1_type_ngap_UEAggregateMaximumBitRate, 1);
    asn1_bigint_set_u64(&ambr->uEAggregateMaximumBitRateDL, 100000000);
    asn1_bigint_set_u64(&ambr->uEAggregateMaximumBitRateUL, 50000000);
}

void
add_allowed(AmfPdu &p)
{
    auto *an = p.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 0);
    const CnSnssai s = {1, 0, 0};
    ngap_set_s_nssai(&grow(an)->s_NSSAI, &s);
}

struct NgHandover : NgTestAmf {
    LteNcell ncell{};
    ho_test::CellSibs sibs[2];

    void SetUp() override
    {
        NgTestAmf::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        handover_timers_default(&enb->ho_timers);
        enb_ng_ho_install(&ng);
        const int dl[2] = {3350, kTargetEarfcn};
        for (int i = 0; i < 2; i++) {
            ho_test::band7(cells[i], dl[i]);
            sibs[i].install(cells[i], 200 + 10 * i);
            ASSERT_FALSE(HasFatalFailure());
        }
        // Cell 1 is in another 5GC tracking area: no intra-eNB path.
        plmn_5gc[1].tac = (int32_t)kTargetTac;
        ncell.type = NCELL_TYPE_EUTRA;
        ncell.n_id_cell = kTargetPci;
        ncell.dl_earfcn = kTargetEarfcn;
        memcpy(ncell.plmn, kPlmn, 3);
        memset(ncell.tac_plmn, 0xff, 3);
        memset(ncell.tac_5gc_plmn, 0xff, 3);
        ncell.tac_5gc = (int32_t)kTargetTac;
        ncell.csg_id = -1;
        ncell.enb_type = 1; // macro
        ncell.cell_id = cells[1]->cell_common.cell_identity;
        ncell.handover_target = 1;
        list_add_tail(&ncell.link, &cells[0]->cell_common.ncell_list);
    }
    void TearDown() override
    {
        if (ncell.link.next)
            list_del(&ncell.link);
        if (loop)
            free_all_ues();
        for (auto &c : sibs)
            c.remove();
        NgTestAmf::TearDown();
    }

    std::vector<std::string> ue_texts(LteUeCtx *ue)
    {
        std::vector<std::string> out;
        for (const Bytes &b : ue_read_dcch(ue))
            out.push_back(rrc_test::flat(rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b)));
        return out;
    }
    void complete(LteUeCtx *ue, int tid)
    {
        ue_send_dcch(ue, rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                               "{ message c1: rrcConnectionReconfigurationComplete: "
                                               "{ rrc-TransactionIdentifier " +
                                                       std::to_string(tid) +
                                                       ", criticalExtensions "
                                                       "rrcConnectionReconfigurationComplete-r8: { "
                                                       "} } }"));
    }

    /// A 5GC UE in cell 0 with PDU session 1 (QFI 1 on a DRB), through the
    /// Initial Context Setup, security, the capabilities and the first
    /// reconfiguration.
    LteUeCtx *bring_up(bool session = true)
    {
        const Bytes reg_req = {0x7E, 0x00, 0x41, 0x79, 0x00, 0x0B, 0xF2, 0x00, 0xF1,
                               0x10, 0x80, 0xF0, 0x45, 0x12, 0x34, 0x56, 0x78};
        LteUeCtx *ue = attach_known(kAmfId, reg_req);
        AmfPdu p(AP_INITIATING_MESSAGE, 14, asn1_type_ngap_InitialContextSetupRequest, 0);
        p.ids((int64_t)kAmfId, ue->c.enb_ue_id);
        ngap_set_guami(p.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &kGuami);
        add_allowed(p);
        add_ambr(p);
        if (session) {
            auto *l = p.add<Ngap_PDUSessionResourceSetupListCxtReq>(
                    71, asn1_type_ngap_PDUSessionResourceSetupListCxtReq, 0);
            auto *it = grow(l);
            it->pDUSessionID = 1;
            const CnSnssai s = {1, 0, 0};
            ngap_set_s_nssai(&it->s_NSSAI, &s);
            const Bytes tr = session_transfer();
            asn1_set_octet_string_bytes(&it->pDUSessionResourceSetupRequestTransfer, tr.data(),
                                        tr.size());
        }
        add_security_caps(p);
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(94, asn1_type_ngap_SecurityKey, 0),
                                  kKey.data(), 256);
        p.nas({0x7E, 0x02, 0x11, 0x22, 0x33, 0x44, 0x01, 0x7E, 0x00, 0x42});
        EXPECT_TRUE(amf_send(p, false));
        auto texts = ue_texts(ue);
        if (texts.size() != 1)
            return nullptr;
        rbs_set_security(&ue_rbs, 2, 2, kKey.data());
        ue_send_dcch(ue, rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                               "{ message c1: securityModeComplete: { "
                                               "rrc-TransactionIdentifier " +
                                                       std::to_string(transaction_id(texts[0])) +
                                                       ", criticalExtensions "
                                                       "securityModeComplete-r8: {} } }"),
                     true);
        texts = ue_texts(ue);
        if (texts.size() != 1)
            return nullptr;
        ue->c.eutra_caps.pdcp_nr_present = 1;
        ue_send_dcch(ue, cap_info(transaction_id(texts[0])));
        texts = ue_texts(ue);
        EXPECT_EQ(next().code(), 44); // UE Radio Capability Info Indication
        if (texts.size() != 1)
            return nullptr;
        complete(ue, transaction_id(texts[0]));
        NgPdu r = next();
        EXPECT_EQ(r.code(), 14);
        EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
        return ue;
    }

    LteUeCtx *target()
    {
        CellCommon *cc = &cells[1]->cell_common;
        return list_empty(&cc->ue_list) ? nullptr
                                        : lte_ue(list_first_entry(&cc->ue_list, UECommon, link));
    }

    /// A SourceNGRANNode-ToTargetNGRANNode-TransparentContainer towards the
    /// cell @p cell_id with the HandoverPreparationInformation of @p ue.
    Bytes source_container(LteUeCtx *ue, uint32_t cell_id)
    {
        uint8_t *hpi = nullptr;
        const int len = set_as_config(ue, &hpi, cell_id);
        EXPECT_GT(len, 0);
        Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer c;
        memset(&c, 0, sizeof(c));
        asn1_set_octet_string_bytes(&c.rRCContainer, hpi, (uint64_t)(len > 0 ? len : 0));
        tvk_free(hpi);
        c.targetCell_ID.choice = 1;
        ap_set_plmn(&c.targetCell_ID.u.eUTRA_CGI.pLMNIdentity, kPlmn);
        asn1_set_bit_string_int(&c.targetCell_ID.u.eUTRA_CGI.eUTRACellIdentity, 28, cell_id);
        add_last_visited_cell_nr(&c.uEHistoryInformation, ue);
        uint8_t *buf = nullptr;
        const int64_t n = asn1_aper_encode(
                &buf, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer, &c);
        Bytes b(buf, buf + (n > 0 ? n : 0));
        asn1_free(buf);
        asn1_free_contents(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer, &c);
        return b;
    }

    /// The AMF's Handover Request with @p s2t, session 1 of slice @p sst.
    AmfPdu handover_request(const Bytes &s2t, int type = 0, int sst = 1, bool with_sc = true,
                            bool zero_ambr = false)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, 13, asn1_type_ngap_HandoverRequest, 0);
        p.ids((int64_t)kTargetAmfId, -1);
        *p.add<uint32_t>(29, asn1_type_ngap_HandoverType, 0) = (uint32_t)type;
        auto *c = p.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
        c->choice = 0;
        c->u.radioNetwork = 16;
        if (zero_ambr) {
            auto *a = p.add<Ngap_UEAggregateMaximumBitRate>(110, asn1_type_ngap_UEAggregateMaximumBitRate, 1);
            asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateDL, 0);
            asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateUL, 0);
        } else {
            add_ambr(p);
        }
        add_security_caps(p);
        if (with_sc) {
            auto *sc = p.add<Ngap_SecurityContext>(93, asn1_type_ngap_SecurityContext, 0);
            sc->nextHopChainingCount = kNcc;
            asn1_set_bit_string_bytes(&sc->nextHopNH, kNh.data(), 256);
        }
        auto *l = p.add<Ngap_PDUSessionResourceSetupListHOReq>(
                73, asn1_type_ngap_PDUSessionResourceSetupListHOReq, 0);
        auto *it = grow(l);
        it->pDUSessionID = 1;
        const CnSnssai s = {(uint8_t)sst, 0, 0};
        ngap_set_s_nssai(&it->s_NSSAI, &s);
        const Bytes tr = session_transfer();
        asn1_set_octet_string_bytes(&it->handoverRequestTransfer, tr.data(), tr.size());
        add_allowed(p);
        asn1_set_octet_string_bytes(
                p.add<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer, 0),
                s2t.data(), s2t.size());
        ngap_set_guami(p.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &kGuami);
        return p;
    }
    AmfPdu handover_command(LteUeCtx *src, const ASN1OctetString *t2s)
    {
        AmfPdu p(AP_SUCCESSFUL_OUTCOME, 12, asn1_type_ngap_HandoverCommand, 0);
        p.ids((int64_t)kAmfId, src->c.enb_ue_id);
        *p.add<uint32_t>(29, asn1_type_ngap_HandoverType, 0) = 0;
        if (t2s)
            asn1_set_octet_string_bytes(
                    p.add<ASN1OctetString>(106, asn1_type_ngap_TargetToSource_TransparentContainer, 0),
                    t2s->buf, t2s->len);
        return p;
    }
};

} // namespace

// The target identity of a Handover Required: the eNB identity is the
// upper bits of the neighbour's 28-bit cell identity by its eNB type; a
// home eNB has no ng-eNB form.
TEST(NgHandoverId, TargetNgEnbIdFromTheCellIdentity)
{
    struct Case {
        int type;
        int choice;
        int bits;
        uint32_t id;
    } cases[] = {
            {1, 0, 20, 0x1A2D0F1u >> 8}, // macro
            {0, 1, 18, 0x1A2D0F1u >> 10}, // short macro
            {2, 2, 21, 0x1A2D0F1u >> 7}, // long macro
    };
    for (const Case &c : cases) {
        LteNcell n{};
        n.enb_type = c.type;
        n.cell_id = 0x1A2D0F1;
        Ngap_GlobalNgENB_ID g = {};
        ASSERT_EQ(ngap_set_target_ng_enb_id(&g, kPlmn, &n), 0) << c.type;
        EXPECT_EQ(g.ngENB_ID.choice, (uint32_t)c.choice);
        const ASN1BitString &b = g.ngENB_ID.u.macroNgENB_ID; // same layout in every alternative
        EXPECT_EQ(b.len, (uint64_t)c.bits);
        EXPECT_EQ(asn1_bit_string_to_int(&b), (uint64_t)c.id);
        asn1_free_contents(asn1_type_ngap_GlobalNgENB_ID, &g);
    }
    LteNcell home{};
    home.enb_type = 3;
    home.cell_id = 0x1A2D0F1;
    Ngap_GlobalNgENB_ID g = {};
    EXPECT_EQ(ngap_set_target_ng_enb_id(&g, kPlmn, &home), -1);
    asn1_free_contents(asn1_type_ngap_GlobalNgENB_ID, &g);
}

// A home eNB neighbour: nothing is sent, -3 with a log line. A UE whose
// PDU sessions the HandoverPreparationInformation cannot describe yet:
// nothing is sent either and the handover state is cleared.
TEST_F(NgHandover, RequiredNotSentWithoutTargetIdentityOrContainer)
{
    LteUeCtx *src = bring_up();
    ASSERT_NE(src, nullptr);
    capture_log();
    const size_t before = received();
    ncell.enb_type = 3;
    EXPECT_EQ(enb_start_handover(src, HO_TYPE_NG, kTargetPci, kTargetEarfcn), HO_START_NO_PATH);
    EXPECT_EQ(src->ho_state, HO_NONE);
    run([] { return false; }, 100);
    EXPECT_EQ(received(), before);
}

// A UE on the 5G core with a PDU session: the Handover Required carries
// its HandoverPreparationInformation, whose DRB (NR PDCP, no EPS bearer)
// is described in the NR RadioBearerConfig with the session and its flow.
TEST_F(NgHandover, RequiredCarriesQosFlowDrbs)
{
    LteUeCtx *src = bring_up();
    ASSERT_NE(src, nullptr);
    const size_t before = received();
    ncell.enb_type = 1;
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_NG, kTargetPci, kTargetEarfcn), HO_START_OK);
    EXPECT_EQ(src->ho_state, HO_SOURCE_ONGOING);
    ASSERT_TRUE(run([&] { return received() > before; }, 2000));
    NgPdu req = next();
    ASSERT_EQ(req.code(), 12);
    const auto *tc = req.ie<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer);
    ASSERT_NE(tc, nullptr);
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                               tc->buf, (size_t)tc->len, nullptr),
              0);
    auto *sc = static_cast<Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer *>(v);
    void *hv = nullptr;
    ASSERT_GT(asn1_uper_decode(&hv, asn1_type_lte_rrc_HandoverPreparationInformation,
                               sc->rRCContainer.buf, (size_t)sc->rRCContainer.len, nullptr),
              0);
    auto *hpi = static_cast<LteRrc_HandoverPreparationInformation *>(hv);
    const auto &as = hpi->criticalExtensions.u.c1.u.handoverPreparationInformation_r8.as_Config;
    const auto &rr = as.sourceRadioResourceConfig;
    ASSERT_TRUE(rr.drb_ToAddModList_present || rr.drb_ToAddModList_r15_present);
    const auto *lte = rr.drb_ToAddModList_present ? rr.drb_ToAddModList.elems
                                                  : rr.drb_ToAddModList_r15.elems;
    EXPECT_FALSE(lte[0].eps_BearerIdentity_present);
    EXPECT_FALSE(lte[0].pdcp_Config_present);
    ASSERT_TRUE(as.as_ConfigNR_r15_present);
    ASSERT_TRUE(as.as_ConfigNR_r15.sourceRB_ConfigNR_r15_present);
    void *rv = nullptr;
    const auto &o = as.as_ConfigNR_r15.sourceRB_ConfigNR_r15;
    ASSERT_GT(asn1_uper_decode(&rv, asn1_type_nr_rrc_RadioBearerConfig, o.buf, (size_t)o.len, nullptr),
              0);
    auto *rbc = static_cast<NrRrc_RadioBearerConfig *>(rv);
    ASSERT_EQ(rbc->drb_ToAddModList.count, 1u);
    const NrRrc_DRB_ToAddMod &d = rbc->drb_ToAddModList.elems[0];
    EXPECT_EQ(d.drb_Identity, lte[0].drb_Identity);
    ASSERT_EQ(d.cnAssociation.choice, 1u);
    EXPECT_EQ(d.cnAssociation.u.sdap_Config.pdu_Session, 1u);
    ASSERT_EQ(d.cnAssociation.u.sdap_Config.mappedQoS_FlowsToAdd.count, 1u);
    EXPECT_TRUE(d.pdcp_Config_present);
    EXPECT_TRUE(rbc->securityConfig_present);
    EXPECT_EQ(rbc->securityConfig.securityAlgorithmConfig.cipheringAlgorithm, src->cipher_algo);
    asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rv);
    asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hv);
    asn1_free_value(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer, v);
}

// The NG handover of a UE on the 5G core with its PDU session, the test AMF
// relaying to the same base station: Handover Required, Handover Request
// with the source's container, Acknowledge with the target's command, the
// Handover Command that reaches the UE as a reconfiguration with
// mobilityControlInfo, the QoS-flow DRB in its NR RadioBearerConfig and the
// intra5GC security configuration.
TEST_F(NgHandover, RelayedThroughTheAmfReachesTheUe)
{
    LteUeCtx *src = bring_up();
    ASSERT_NE(src, nullptr);
    capture_log();
    const size_t before = received();
    ncell.enb_type = 1;
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_NG, kTargetPci, kTargetEarfcn), HO_START_OK);
    ASSERT_TRUE(run([&] { return received() > before; }, 2000));
    NgPdu req = next();
    ASSERT_EQ(req.code(), 12);
    const auto *tc = req.ie<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer);
    ASSERT_NE(tc, nullptr);
    const Bytes s2t(tc->buf, tc->buf + tc->len);
    ASSERT_TRUE(amf_send(handover_request(s2t), true));
    NgPdu ack = next();
    if (ack.kind() != AP_SUCCESSFUL_OUTCOME)
        for (const std::string &l : log_lines())
            ADD_FAILURE() << l;
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME)
            << "refused: " << ack.cause().first << "/" << ack.cause().second;
    ASSERT_EQ(ack.code(), 13);
    LteUeCtx *tgt = target();
    ASSERT_NE(tgt, nullptr);
    EXPECT_EQ(tgt->ho_state, HO_TARGET_WAITING);
    const auto *t2s = ack.ie<ASN1OctetString>(106, asn1_type_ngap_TargetToSource_TransparentContainer);
    ASSERT_NE(t2s, nullptr);
    ASSERT_TRUE(amf_send(handover_command(src, t2s), false));
    std::vector<std::string> texts;
    ASSERT_TRUE(run([&] {
        for (auto &t : ue_texts(src))
            texts.push_back(t);
        return !texts.empty();
    }, 2000));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("mobilityControlInfo"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("intra5GC"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("nr-RadioBearerConfig1-r15"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[0].find("securityConfigHO "), std::string::npos) << texts[0];
    EXPECT_EQ(src->ho_phase, HO_PHASE_EXECUTION);
}

// The refusals at the source: a Handover Command without a handover in
// preparation gets an Error Indication (message-not-compatible-with-
// receiver-state) and nothing reaches the UE; an unexpected preparation
// failure is logged; the cancel causes by reason.
TEST_F(NgHandover, SourceRefusalsAndCancelCauses)
{
    LteUeCtx *src = bring_up();
    ASSERT_NE(src, nullptr);
    capture_log();
    // (its state is checked before its content: no container needed)
    ASSERT_TRUE(amf_send(handover_command(src, nullptr), true));
    NgPdu ei = next();
    EXPECT_EQ(ei.code(), 9);
    EXPECT_EQ(ei.cause(), std::make_pair(3, 3));
    EXPECT_TRUE(ue_texts(src).empty());
    EXPECT_EQ(logged("invalid handover command"), 1);
    AmfPdu f(AP_UNSUCCESSFUL_OUTCOME, 12, asn1_type_ngap_HandoverPreparationFailure, 0);
    f.ids((int64_t)kAmfId, src->c.enb_ue_id);
    auto *c = f.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
    c->choice = 0;
    c->u.radioNetwork = 13;
    ASSERT_TRUE(amf_send(f, false));
    EXPECT_EQ(logged("unexpected handover preparation failure (no handover required or "
                     "T_RELOC_PREP expired)"),
              1);
    // Not a handover target: the status transfer is ignored.
    AmfPdu dst(AP_INITIATING_MESSAGE, 7, asn1_type_ngap_DownlinkRANStatusTransfer, 1);
    dst.ids((int64_t)kAmfId, src->c.enb_ue_id);
    auto *stc = dst.add<Ngap_RANStatusTransfer_TransparentContainer>(
            84, asn1_type_ngap_RANStatusTransfer_TransparentContainer, 0);
    grow(&stc->dRBsSubjectToStatusTransferList)->dRB_ID = 1;
    ASSERT_TRUE(amf_send(dst, false));
    EXPECT_EQ(logged("UE not prepared for NG handover; ignore downlink ran status transfer"), 1);
    // tngrelocprep-expiry for reason 1, tngrelocoverall-expiry for 2, else unspecified.
    const std::pair<int, int> want[4] = {{0, 0}, {0, 10}, {0, 9}, {0, 0}};
    for (int reason = 0; reason < 4; reason++) {
        ASSERT_EQ(enb_send_ngap_handover_cancel(src, reason), 0);
        NgPdu p = next();
        EXPECT_EQ(p.code(), 10);
        EXPECT_EQ(p.cause(), want[reason]) << reason;
    }
}

// The target's refusals, each answered with Handover Failure and no
// context left: eps-to-5gs at an ng-eNB (ho-target-not-allowed), a cell of
// another node (unknown-targetID), a UE-AMBR of 0 (semantic-error), no
// SecurityContext (missing IE), every session of an unserved slice
// (slice-not-supported).
TEST_F(NgHandover, TargetRefusalsAnswerHandoverFailure)
{
    LteUeCtx *ue = bring_up(false);
    ASSERT_NE(ue, nullptr);
    const Bytes good = source_container(ue, cells[1]->cell_common.cell_identity);
    const Bytes other = source_container(ue, 0x2222221);
    struct Case {
        const char *what;
        AmfPdu pdu;
        std::pair<int, int> cause;
    };
    std::vector<Case> cases;
    cases.push_back({"eps-to-5gs", handover_request(good, 2), {0, 8}});
    cases.push_back({"other node", handover_request(other), {0, 12}});
    cases.push_back({"AMBR 0", handover_request(good, 0, 1, true, true), {3, 4}});
    cases.push_back({"no security context", handover_request(good, 0, 1, false), {3, 1}});
    cases.push_back({"slice", handover_request(good, 0, 7), {0, (int)NGAP_RN_SLICE_NOT_SUPPORTED}});
    for (Case &c : cases) {
        ASSERT_TRUE(amf_send(c.pdu, true)) << c.what;
        NgPdu f = next();
        EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME) << c.what;
        EXPECT_EQ(f.code(), 13) << c.what;
        EXPECT_EQ(f.amf_ue_id(), (int64_t)kTargetAmfId) << c.what;
        EXPECT_EQ(f.cause(), c.cause) << c.what;
        EXPECT_EQ(target(), nullptr) << c.what;
    }
}

// The history keeps 16 cells: the oldest goes when the current one is
// added, each an E-UTRAN cell read back by the S1AP decoder.
TEST_F(NgHandover, HistoryKeepsSixteenCells)
{
    LteUeCtx *src = bring_up(false);
    ASSERT_NE(src, nullptr);
    Ngap_UEHistoryInformation h = {};
    for (int i = 0; i < 17; i++)
        ASSERT_EQ(add_last_visited_cell_nr(&h, src), 0);
    ASSERT_EQ(h.count, 16u);
    for (uint64_t i = 0; i < h.count; i++) {
        ASSERT_EQ(h.elems[i].lastVisitedCellInformation.choice, 1u);
        const ASN1OctetString &eu = h.elems[i].lastVisitedCellInformation.u.eUTRANCell;
        void *lv = nullptr;
        ASSERT_GT(asn1_aper_decode(&lv, asn1_type_s1ap_LastVisitedEUTRANCellInformation, eu.buf,
                                   eu.len, nullptr),
                  0);
        auto *e = static_cast<S1ap_LastVisitedEUTRANCellInformation *>(lv);
        EXPECT_EQ(asn1_bit_string_to_int(&e->global_Cell_ID.cell_ID),
                  (uint64_t)cells[0]->cell_common.cell_identity);
        EXPECT_EQ(e->cellType.cell_Size, 2u); // medium
        asn1_free_value(asn1_type_s1ap_LastVisitedEUTRANCellInformation, lv);
    }
    asn1_free_contents(asn1_type_ngap_UEHistoryInformation, &h);
}
