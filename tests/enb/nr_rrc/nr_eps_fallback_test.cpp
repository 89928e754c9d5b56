// NR UEs leaving for E-UTRA through the AMF played by the test, in a
// standalone cell (PCI 500) whose neighbour list holds E-UTRA cells of
// band 7: on EARFCN 3350 PCI 7 a macro eNB cell and the EPS fallback
// target, PCI 9 a home eNB cell, PCI 10 no handover target; on 3400 PCI 8
// a long-macro one and the emergency fallback target. The Handover Required of type
// fivegs-to-eps (its target eNB, EPS TAI and S1AP container), the Handover
// Command delivered as MobilityFromNRCommand with the E-UTRA
// HandoverCommand inside, the EPS fallback of an IMS voice flow (5QI 1 with
// `trigger_eps_fallback`) by handover or by redirection, the emergency
// fallback and the operator's command are checked, and the choice between
// handover and redirection (measured carriers, the UE's E-UTRA bands, the
// AMF's RedirectionVoiceFallback); tshark reads the NGAP PDUs (with the
// S1AP container) and the RRC messages, and the NGAP PDUs are written out
// for Erlang's asn1 (ngap_erlang.py). Last, the other end: an LTE cell with
// the test MME takes an NR UE by the S1 Handover Request of type
// fivegs-to-eps with the preparation information the NR side builds.
#include "../lte_rrc/rrc_ho_cells.h"
#include "../s1ap/attach_fixture.h"
#include "nr_dcch_fixture.h"

#include "api/com.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/s1ap.h"
#include "common/json_parse.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ng_ho.h"
#include "enb/nr_rrc/nr_fallback.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/crypto_kdf.h"
#include "l2/rlc.h"
#include "libltephy/phy_lib.h"

#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

namespace
{

using namespace nr_dcch_test;

const Bytes kKey(32, 0x3c);
const Bytes kNasSec = {0x5b, 0x21}; // NASSecurityParametersFromNGRAN
constexpr int64_t kAmfUeId = 0x4321;
constexpr int kEarfcn = 3350, kEmergencyEarfcn = 3400;
constexpr uint32_t kMacroCell = 0x1234567, kLongCell = 0x2345678;

// A 5QI 1 template that sends the UE to EPS for the call.
std::string
voice_template()
{
    std::string t = nr_cell_test::nr_test_drb9;
    t.replace(t.find("qci: 9"), 6, "qci: 1, trigger_eps_fallback: true");
    return t;
}

std::string
eutra_ncell(int pci, uint32_t cell_id, int tac, const std::string &extra, int earfcn = kEarfcn)
{
    return "{rat: 'eutra', n_id_cell: " + std::to_string(pci) +
           ", dl_earfcn: " + std::to_string(earfcn) +
           ", allowed_meas_bandwidth: 50, antenna_port_1: false, cell_id: " +
           std::to_string(cell_id) + ", tac: " + std::to_string(tac) + extra + "}";
}

template <typename T> struct Decoded {
    T *v = nullptr;
    const ASN1Type *type;
    Decoded(const ASN1Type *t, const uint8_t *b, size_t n, bool aper) : type(t)
    {
        void *p = nullptr;
        const int64_t r = aper ? asn1_aper_decode(&p, t, b, n, nullptr)
                               : asn1_uper_decode(&p, t, b, n, nullptr);
        if (r >= 0)
            v = static_cast<T *>(p);
        else if (p)
            asn1_free_value(t, p);
    }
    ~Decoded()
    {
        if (v)
            asn1_free_value(type, v);
    }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
};

class NrEps : public NrRrcDcch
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
    void SetUp() override
    {
        if (const char *d = getenv("NORVEX_NGAP_SENT"); d && *d)
            dump.open(d, std::ios::app);
        NrRrcDcch::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        enb_ng_ho_install(&ng);
        saved_enb_log = enb->log;
        enb->log = mlog.log;
        lte_log_set_level(mlog.log, LOG_LAYER_NGAP, LOG_LEVEL_DEBUG);
    }
    void TearDown() override
    {
        if (enb && saved_enb_log)
            enb->log = saved_enb_log;
        NrRrcDcch::TearDown();
    }
    std::string cells_config() const override
    {
        std::string keys = nr_cell_test::nr_cell_keys;
        keys.replace(keys.find("drb_config: ["), 13, "drb_config: [" + voice_template() + ", ");
        return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys +
               ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}], ncell_list: [" +
               eutra_ncell(7, kMacroCell, 33, ", eps_fallback_target: true") + ", " +
               eutra_ncell(8, kLongCell, 34,
                           ", type: 'long_macro', emergency_fallback_target: true",
                           kEmergencyEarfcn) +
               ", " + eutra_ncell(9, 0x3456789, 35, ", type: 'home'") + ", " +
               eutra_ncell(10, 0x4567890, 36, ", handover_target: false") + "]}";
    }
    void record(const char *dir, const Bytes &b)
    {
        if (dump.is_open())
            dump << dir << " " << hexs(b) << "\n";
    }
    NgPdu take()
    {
        NgPdu p = next();
        record("ul", p.bytes);
        return p;
    }
    // @p keep: the PDU goes to the independent checks (not a PDU made
    // undecodable on purpose).
    void amf_send(const AmfPdu &p, bool keep = true)
    {
        const Bytes b = p.encode();
        ASSERT_FALSE(b.empty());
        if (keep)
            record("dl", b);
        const int fd = sctp_get_fd(amf_side->eps.back());
        ASSERT_GE(sctp_sendmsg_retry(fd, htonl(SCTP_PPID_NGAP), 1, b.data(), (int)b.size(), 5), 0);
    }
    // Nothing more reached the AMF within a few loop rounds.
    bool amf_quiet()
    {
        const size_t before = amf_side->owner.messages.size();
        run([] { return false; }, 100);
        return amf_side->owner.messages.size() == before;
    }
    bool srb_has_data(NrUeCtx *u)
    {
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        const uint32_t bit = rb && rb->lc_index < 32 ? 1u << (31 - rb->lc_index) : 0;
        return (u->c.rbs.lc_has_data & bit) != 0;
    }
    // The one DL-DCCH message queued on SRB1 (headers and MAC-I stripped).
    Bytes srb_msg(NrUeCtx *u)
    {
        EXPECT_TRUE(run([&] { return srb_has_data(u); })) << "nothing on SRB1";
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        std::vector<Bytes> v;
        uint8_t buf[10000];
        while (rb && srb_has_data(u)) {
            int nd = 0, poll = 0;
            const int n = rlc_get_pdu(rb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
            if (n <= 8)
                break;
            v.emplace_back(buf + 4, buf + n - 4);
        }
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? Bytes() : v[0];
    }
    // Session 1: QFI 1 of 5QI 9 (E-RAB 5) and, with @p voice, QFI 2 of 5QI
    // 1 (GBR, E-RAB 6).
    static Bytes transfer(bool voice)
    {
        auto *t = static_cast<Ngap_PDUSessionResourceSetupRequestTransfer *>(
                asn1_new_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer));
        auto *ies = reinterpret_cast<ApIeList *>(&t->protocolIEs);
        auto *ambr = static_cast<Ngap_PDUSessionAggregateMaximumBitRate *>(
                ngap_add_ie(ies, 130, asn1_type_ngap_PDUSessionAggregateMaximumBitRate, 0));
        asn1_bigint_set_u64(&ambr->pDUSessionAggregateMaximumBitRateDL, 20000000);
        asn1_bigint_set_u64(&ambr->pDUSessionAggregateMaximumBitRateUL, 10000000);
        auto *ul = static_cast<Ngap_UPTransportLayerInformation *>(
                ngap_add_ie(ies, 139, asn1_type_ngap_UPTransportLayerInformation, 0));
        ul->choice = 0;
        const uint8_t a[4] = {127, 0, 0, 79};
        asn1_set_bit_string_bytes(&ul->u.gTPTunnel.transportLayerAddress, a, 32);
        asn1_set_octet_string_int(&ul->u.gTPTunnel.gTP_TEID, 4, 0x01020306);
        *static_cast<uint32_t *>(ngap_add_ie(ies, 134, asn1_type_ngap_PDUSessionType, 0)) = 0;
        auto *si = static_cast<Ngap_SecurityIndication *>(
                ngap_add_ie(ies, 138, asn1_type_ngap_SecurityIndication, 1));
        si->integrityProtectionIndication = 2;       // not-needed
        si->confidentialityProtectionIndication = 1; // preferred
        auto *fl = static_cast<Ngap_QosFlowSetupRequestList *>(
                ngap_add_ie(ies, 136, asn1_type_ngap_QosFlowSetupRequestList, 0));
        for (int q = 1; q <= (voice ? 2 : 1); q++) {
            auto *f = ng_test::grow(fl);
            f->qosFlowIdentifier = q;
            auto &p = f->qosFlowLevelQosParameters;
            p.qosCharacteristics.choice = 0;
            p.qosCharacteristics.u.nonDynamic5QI.fiveQI = q == 1 ? 9 : 1;
            p.allocationAndRetentionPriority.priorityLevelARP = q == 1 ? 9 : 2;
            f->e_RAB_ID_present = 1;
            f->e_RAB_ID = 4 + q;
            if (q == 2) {
                p.gBR_QosInformation_present = 1;
                asn1_bigint_set_u64(&p.gBR_QosInformation.maximumFlowBitRateDL, 128000);
                asn1_bigint_set_u64(&p.gBR_QosInformation.maximumFlowBitRateUL, 128000);
                asn1_bigint_set_u64(&p.gBR_QosInformation.guaranteedFlowBitRateDL, 64000);
                asn1_bigint_set_u64(&p.gBR_QosInformation.guaranteedFlowBitRateUL, 64000);
            }
        }
        uint8_t *buf = nullptr;
        const int64_t n =
                asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
        Bytes b(buf, buf + (n > 0 ? n : 0));
        asn1_free(buf);
        asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
        return b;
    }
    AmfPdu initial_context_setup(NrUeCtx *u, bool voice, bool emergency)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, 14, asn1_type_ngap_InitialContextSetupRequest, 0);
        p.ids(kAmfUeId, u->c.enb_ue_id);
        ngap_set_guami(p.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &ng_test::kGuami);
        auto *an = p.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 0);
        const CnSnssai sn = {1, 0, 0};
        ngap_set_s_nssai(&ng_test::grow(an)->s_NSSAI, &sn);
        auto *a = p.add<Ngap_UEAggregateMaximumBitRate>(
                110, asn1_type_ngap_UEAggregateMaximumBitRate, 1);
        asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateDL, 100000000);
        asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateUL, 50000000);
        auto *l = p.add<Ngap_PDUSessionResourceSetupListCxtReq>(
                71, asn1_type_ngap_PDUSessionResourceSetupListCxtReq, 0);
        auto *it = ng_test::grow(l);
        it->pDUSessionID = 1;
        ngap_set_s_nssai(&it->s_NSSAI, &sn);
        const Bytes tr = transfer(voice);
        asn1_set_octet_string_bytes(&it->pDUSessionResourceSetupRequestTransfer, tr.data(),
                                    tr.size());
        auto *sec =
                p.add<Ngap_UESecurityCapabilities>(119, asn1_type_ngap_UESecurityCapabilities, 0);
        const uint8_t none[2] = {0x00, 0x00};
        asn1_set_bit_string_bytes(&sec->nRencryptionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->nRintegrityProtectionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAencryptionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAintegrityProtectionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(94, asn1_type_ngap_SecurityKey, 0),
                                  kKey.data(), 256);
        if (emergency)
            p.add<Ngap_EmergencyFallbackIndicator>(24, asn1_type_ngap_EmergencyFallbackIndicator,
                                                   1)
                    ->emergencyFallbackRequestIndicator = 0; // emergency-fallback-requested
        if (redirection_voice >= 0)
            *p.add<uint32_t>(146, asn1_type_ngap_RedirectionVoiceFallback, 1) =
                    (uint32_t)redirection_voice;
        return p;
    }
    // A connected UE with its E-UTRA capability, security active and
    // session 1 (with @p voice the IMS voice flow too); @p rsp the Initial
    // Context Setup Response.
    NrUeCtx *ue_with_session(uint64_t random, bool voice, Bytes *rsp,
                             const std::function<void(NrUeCtx *)> &before_complete = {},
                             bool emergency = false)
    {
        NrUeCtx *u = setup_ue("randomValue: " + bits(random, 39));
        if (!u)
            return nullptr;
        ul(u, setup_complete(1, ""));
        EXPECT_EQ(take().code(), 15);
        enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
        const Bytes cap = uper(
                asn1_type_lte_rrc_UE_EUTRA_Capability,
                "{ accessStratumRelease rel15, ue-Category 4, pdcp-Parameters { "
                "supportedROHC-Profiles { profile0x0001-r15 FALSE, profile0x0002-r15 FALSE, "
                "profile0x0003-r15 FALSE, profile0x0004-r15 FALSE, profile0x0006-r15 FALSE, "
                "profile0x0101-r15 FALSE, profile0x0102-r15 FALSE, profile0x0103-r15 FALSE, "
                "profile0x0104-r15 FALSE } }, phyLayerParameters { "
                "ue-TxAntennaSelectionSupported FALSE, ue-SpecificRefSigsSupported FALSE }, "
                "rf-Parameters { supportedBandListEUTRA { { bandEUTRA 7, halfDuplex FALSE } } }, "
                "measParameters { bandListEUTRA { { interFreqBandList { { "
                "interFreqNeedForGaps FALSE } } } } }, interRAT-Parameters { } }");
        caps_hex = hexs(cap);
        void *cl = nullptr;
        const std::string text =
                "{ { rat-Type eutra, ue-CapabilityRAT-Container '" + caps_hex + "'H } }";
        EXPECT_GE(asn1_gser_decode(&cl, asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList,
                                   text.c_str(), text.size(), nullptr),
                  0);
        if (cl) {
            nr_ue_store_capability_containers(
                    u, static_cast<NrRrc_UE_CapabilityRAT_ContainerList *>(cl));
            asn1_free_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, cl);
        }
        u->cap_complete = 1;
        amf_send(initial_context_setup(u, voice, emergency));
        const Bytes sm = srb_msg(u);
        Decoded<NrRrc_DL_DCCH_Message> s(asn1_type_nr_rrc_DL_DCCH_Message, sm.data(), sm.size(),
                                         false);
        EXPECT_TRUE(s.v && s.v->message.u.c1.choice == 4) << "SecurityModeCommand";
        if (!s.v || s.v->message.u.c1.choice != 4)
            return nullptr;
        const Bytes cmp = uper(
                asn1_type_nr_rrc_UL_DCCH_Message,
                "{ message c1: securityModeComplete: { rrc-TransactionIdentifier " +
                        std::to_string(
                                s.v->message.u.c1.u.securityModeCommand.rrc_TransactionIdentifier) +
                        ", criticalExtensions securityModeComplete: { } } }");
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        PacketBuf *p = pdcp_packet_new(cmp.data(), (int)cmp.size());
        rb->pdcp.entity->entity->rx_deliv = 2;
        p->data[-2] = 0;
        p->data[-1] = 1;
        memset(p->data + cmp.size(), 0, 4);
        rb->deliver(rb->deliver_opaque, p);
        const Bytes rm = srb_msg(u);
        Decoded<NrRrc_DL_DCCH_Message> r(asn1_type_nr_rrc_DL_DCCH_Message, rm.data(), rm.size(),
                                         false);
        EXPECT_TRUE(r.v && r.v->message.u.c1.choice == 0) << "RRCReconfiguration";
        if (!r.v || r.v->message.u.c1.choice != 0)
            return nullptr;
        if (before_complete)
            before_complete(u);
        ul(u,
           uper(asn1_type_nr_rrc_UL_DCCH_Message,
                "{ message c1: rrcReconfigurationComplete: { rrc-TransactionIdentifier " +
                        std::to_string(
                                r.v->message.u.c1.u.rrcReconfiguration.rrc_TransactionIdentifier) +
                        ", criticalExtensions rrcReconfigurationComplete: { } } }"));
        NgPdu ics = take();
        EXPECT_EQ(ics.code(), 14);
        EXPECT_EQ(ics.kind(), 1);
        *rsp = ics.bytes;
        EXPECT_TRUE(u->security_active);
        return u;
    }
    void dissect(const char *proto, const Bytes &b, const std::vector<std::string> &want)
    {
        if (access("/usr/bin/tshark", X_OK) != 0) {
            tshark_missing = true;
            return;
        }
        nr_rrc_pcap::expect_in_order(nr_rrc_pcap::tshark_view(proto, b.data(), b.size()), want);
    }
    // The AMF's Handover Command towards EPS: the E-UTRA HandoverCommand
    // of the target (an RRCConnectionReconfiguration with mobility control
    // towards PCI 7 on 3350) in the S1AP container.
    AmfPdu handover_command(NrUeCtx *s, int type, bool nas, bool good_container)
    {
        AmfPdu hc(AP_SUCCESSFUL_OUTCOME, 12, asn1_type_ngap_HandoverCommand, 0);
        hc.ids(kAmfUeId, s->c.enb_ue_id);
        *hc.add<uint32_t>(29, asn1_type_ngap_HandoverType, 0) = (uint32_t)type;
        if (nas)
            asn1_set_octet_string_bytes(
                    hc.add<ASN1OctetString>(39, asn1_type_ngap_NASSecurityParametersFromNGRAN, 0),
                    kNasSec.data(), kNasSec.size());
        const Bytes t2s = good_container ? target_container() : Bytes{0xff, 0xff, 0xff};
        asn1_set_octet_string_bytes(
                hc.add<ASN1OctetString>(106, asn1_type_ngap_TargetToSource_TransparentContainer, 0),
                t2s.data(), t2s.size());
        return hc;
    }
    Bytes target_container()
    {
        lte_msg = uper(asn1_type_lte_rrc_DL_DCCH_Message,
                       "{ message c1: rrcConnectionReconfiguration: { rrc-TransactionIdentifier "
                       "1, criticalExtensions c1: rrcConnectionReconfiguration-r8: { "
                       "mobilityControlInfo { targetPhysCellId 7, carrierFreq { dl-CarrierFreq "
                       "3350 }, t304 ms1000, newUE-Identity '0000000100100011'B, "
                       "radioResourceConfigCommon { prach-Config { rootSequenceIndex 22 }, "
                       "pusch-ConfigCommon { pusch-ConfigBasic { n-SB 1, hoppingMode "
                       "interSubFrame, pusch-HoppingOffset 0, enable64QAM FALSE }, "
                       "ul-ReferenceSignalsPUSCH { groupHoppingEnabled FALSE, "
                       "groupAssignmentPUSCH 0, sequenceHoppingEnabled FALSE, cyclicShift 0 } }, "
                       "ul-CyclicPrefixLength len1 } } } } }");
        const Bytes cmd = uper(asn1_type_lte_rrc_HandoverCommand,
                               "{ criticalExtensions c1: handoverCommand-r8: { "
                               "handoverCommandMessage '" +
                                       hexs(lte_msg) + "'H } }");
        S1ap_TargeteNB_ToSourceeNB_TransparentContainer c;
        memset(&c, 0, sizeof(c));
        asn1_set_octet_string_bytes(&c.rRC_Container, cmd.data(), cmd.size());
        uint8_t *buf = nullptr;
        const int64_t n = asn1_aper_encode(
                &buf, asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer, &c);
        Bytes b(buf, buf + (n > 0 ? n : 0));
        asn1_free(buf);
        asn1_free_contents(asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer, &c);
        return b;
    }
    void release_command(NrUeCtx *u, int cause)
    {
        AmfPdu rel(AP_INITIATING_MESSAGE, 41, asn1_type_ngap_UEContextReleaseCommand, 0);
        auto *rids = rel.add<Ngap_UE_NGAP_IDs>(114, asn1_type_ngap_UE_NGAP_IDs, 0);
        rids->choice = 0;
        asn1_bigint_set_u64(&rids->u.uE_NGAP_ID_pair.aMF_UE_NGAP_ID, (uint64_t)kAmfUeId);
        rids->u.uE_NGAP_ID_pair.rAN_UE_NGAP_ID = (uint32_t)u->c.enb_ue_id;
        auto *rc = rel.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
        rc->choice = 0;
        rc->u.radioNetwork = (uint32_t)cause;
        amf_send(rel);
    }

    // A MeasurementReport of @p u listing E-UTRA PCI 7 on the carrier
    // @p earfcn, against a measurement configuration with that carrier
    // (measId 1) put in place of the UE's for the report.
    void measure_eutra(NrUeCtx *u, int earfcn)
    {
        void *mc = nullptr;
        const std::string conf =
                "{ measObjectToAddModList { { measObjectId 1, measObject measObjectEUTRA: { "
                "carrierFreq " +
                std::to_string(earfcn) +
                ", allowedMeasBandwidth mbw50, eutra-PresenceAntennaPort1 FALSE, "
                "widebandRSRQ-Meas FALSE } } }, reportConfigToAddModList { { reportConfigId 1, "
                "reportConfig reportConfigInterRAT: { reportType eventTriggered: { eventId "
                "eventB1: { b1-ThresholdEUTRA rsrp: 40, reportOnLeave FALSE, hysteresis 2, "
                "timeToTrigger ms40 }, rsType ssb, reportInterval ms480, reportAmount r1, "
                "reportQuantity { rsrp TRUE, rsrq FALSE, sinr FALSE }, maxReportCells 4 } } } "
                "}, measIdToAddModList { { measId 1, measObjectId 1, reportConfigId 1 } } }";
        ASSERT_GE(asn1_gser_decode(&mc, asn1_type_nr_rrc_MeasConfig, conf.c_str(), conf.size(),
                                   nullptr),
                  0);
        void *mr = nullptr;
        const std::string rep =
                "{ criticalExtensions measurementReport: { measResults { measId 1, "
                "measResultServingMOList { { servCellId 0, measResultServingCell { physCellId "
                "500, measResult { cellResults { resultsSSB-Cell { rsrp 60 } } } } } }, "
                "measResultNeighCells measResultListEUTRA: { { eutra-PhysCellId 7, measResult { "
                "rsrp 50 } } } } } }";
        ASSERT_GE(asn1_gser_decode(&mr, asn1_type_nr_rrc_MeasurementReport, rep.c_str(), rep.size(),
                                   nullptr),
                  0);
        void *saved_cell = cell->meas.meas_config;
        NrUeMeasConfig *saved_ue = u->meas_config;
        cell->meas.meas_config = mc;
        u->meas_config = nullptr;
        enb_nr_handle_meas_report(u, static_cast<NrRrc_MeasurementReport *>(mr));
        cell->meas.meas_config = saved_cell;
        u->meas_config = saved_ue;
        asn1_free_value(asn1_type_nr_rrc_MeasConfig, mc);
        asn1_free_value(asn1_type_nr_rrc_MeasurementReport, mr);
    }

    int redirection_voice = 0; // RedirectionVoiceFallback of the ICS: possible; -1 absent
    std::ofstream dump;
    LogCtx *saved_enb_log = nullptr;
    bool tshark_missing = false;
    std::string caps_hex;
    Bytes lte_msg;
};

// The Handover Required towards E-UTRA of a UE with session 1 (QFI 1 on
// E-RAB 5): fivegs-to-eps with handover-desirable-for-radio-reason, the
// target eNB of the neighbour's cell identity (macro: its upper 20 bits,
// long macro: 21) with its EPS TAI, the session, and the S1AP container
// with the E-UTRA HandoverPreparationInformation (the UE's E-UTRA
// capability), E-RAB 5 with forwarding proposed and the session's security
// indication, the target ECGI and the serving NR cell as history; tshark
// reads the NGAP PDU and the S1AP container in it. A home eNB neighbour is
// refused (-3, a log line, nothing sent).
TEST_F(NrEps, HandoverRequiredTowardsEutra)
{
    enb->ho_timers.ng_t_reloc_prep = 50;
    const struct {
        const char *name;
        int pci;
        int earfcn;
        uint32_t enb_id;
        int bits;
        uint32_t cell_id;
        int tac;
    } cases[] = {{"macro", 7, kEarfcn, kMacroCell >> 8, 20, kMacroCell, 33},
                 {"long macro", 8, kEmergencyEarfcn, kLongCell >> 7, 21, kLongCell, 34}};
    uint64_t r = 700;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Bytes rsp;
        NrUeCtx *s = ue_with_session(r++, false, &rsp);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(nr_start_handover_to_eutra(s, k.pci, k.earfcn, 0), 0);
        EXPECT_EQ(s->ho_state, HO_SOURCE_ONGOING);
        EXPECT_EQ(s->ho_type, HO_TYPE_NG);
        EXPECT_TRUE(s->ho_inter_system);
        EXPECT_TRUE(s->reloc_timer.active) << "T_RELOC_PREP";
        NgPdu req = take();
        ASSERT_EQ(req.code(), 12);
        ASSERT_EQ(req.kind(), 0);
        const auto *ht = req.ie<uint32_t>(29, asn1_type_ngap_HandoverType);
        ASSERT_NE(ht, nullptr);
        EXPECT_EQ(*ht, 1u) << "fivegs-to-eps";
        EXPECT_EQ(req.cause(), std::make_pair(0, 16));
        const auto *tid = req.ie<Ngap_TargetID>(105, asn1_type_ngap_TargetID);
        ASSERT_NE(tid, nullptr);
        ASSERT_EQ(tid->choice, 1u) << "targeteNB-ID";
        const Ngap_GlobalNgENB_ID &g = tid->u.targeteNB_ID.globalENB_ID;
        ASSERT_EQ(g.ngENB_ID.choice, k.bits == 20 ? 0u : 2u);
        const ASN1BitString &id =
                k.bits == 20 ? g.ngENB_ID.u.macroNgENB_ID : g.ngENB_ID.u.longMacroNgENB_ID;
        EXPECT_EQ(id.len, (uint64_t)k.bits);
        EXPECT_EQ(asn1_bit_string_to_int(&id), k.enb_id);
        const auto &tac = tid->u.targeteNB_ID.selected_EPS_TAI.ePS_TAC;
        ASSERT_EQ(tac.len, 2u);
        EXPECT_EQ(Bytes(tac.buf, tac.buf + 2), Bytes({0, (uint8_t)k.tac}));
        EXPECT_EQ(req.ie<uint32_t>(22, asn1_type_ngap_DirectForwardingPathAvailability), nullptr)
                << "no direct path out of 5GS";
        const auto *sl = req.ie<Ngap_PDUSessionResourceListHORqd>(
                61, asn1_type_ngap_PDUSessionResourceListHORqd);
        ASSERT_TRUE(sl && sl->count == 1);
        EXPECT_EQ(sl->elems[0].pDUSessionID, 1u);
        const auto *s2t =
                req.ie<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer);
        ASSERT_NE(s2t, nullptr);
        Decoded<S1ap_SourceeNB_ToTargeteNB_TransparentContainer> c(
                asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, s2t->buf, s2t->len,
                true);
        ASSERT_NE(c.v, nullptr) << "an S1AP SourceeNB-ToTargeteNB container";
        EXPECT_EQ(asn1_bit_string_to_int(&c.v->targetCell_ID.cell_ID), k.cell_id);
        ASSERT_TRUE(c.v->e_RABInformationList_present);
        ASSERT_EQ(c.v->e_RABInformationList.count, 1u);
        const auto *ei = static_cast<const S1ap_E_RABInformationListItem *>(
                s1ap_get_ie_at(reinterpret_cast<const ApIeList *>(&c.v->e_RABInformationList), 78,
                               asn1_type_s1ap_E_RABInformationListItem, 0));
        ASSERT_NE(ei, nullptr);
        EXPECT_EQ(ei->e_RAB_ID, 5);
        EXPECT_TRUE(ei->dL_Forwarding_present);
        ASSERT_TRUE(ei->iE_Extensions_present);
        const auto *si = static_cast<const S1ap_SecurityIndication *>(
                s1ap_find_ie(reinterpret_cast<const ApIeList *>(&ei->iE_Extensions), 332,
                             asn1_type_s1ap_SecurityIndication));
        ASSERT_NE(si, nullptr);
        EXPECT_EQ(si->integrityProtectionIndication, 2u) << "not-needed, as the session has it";
        EXPECT_FALSE(c.v->iE_Extensions_present) << "no voice fallback flag";
        ASSERT_EQ(c.v->uE_HistoryInformation.count, 1u);
        const S1ap_LastVisitedCell_Item &h = c.v->uE_HistoryInformation.elems[0];
        ASSERT_EQ(h.choice, 3u) << "nG-RAN-Cell";
        Decoded<Ngap_LastVisitedNGRANCellInformation> ni(
                asn1_type_ngap_LastVisitedNGRANCellInformation, h.u.nG_RAN_Cell.buf,
                h.u.nG_RAN_Cell.len, true);
        ASSERT_NE(ni.v, nullptr);
        EXPECT_EQ(asn1_bit_string_to_int(&ni.v->globalCellID.u.nR_CGI.nRCellIdentity),
                  cell->nr_cell_identity);
        EXPECT_TRUE(ni.v->timeUEStayedInCellEnhancedGranularity_present);
        Decoded<LteRrc_HandoverPreparationInformation> hpi(
                asn1_type_lte_rrc_HandoverPreparationInformation, c.v->rRC_Container.buf,
                c.v->rRC_Container.len, false);
        ASSERT_NE(hpi.v, nullptr);
        const auto &r8 = hpi.v->criticalExtensions.u.c1.u.handoverPreparationInformation_r8;
        EXPECT_FALSE(r8.as_Config_present) << "an E-UTRA source only";
        ASSERT_EQ(r8.ue_RadioAccessCapabilityInfo.count, 1u);
        EXPECT_EQ(r8.ue_RadioAccessCapabilityInfo.elems[0].rat_Type, 0u) << "eutra";
        const ASN1OctetString &ec =
                r8.ue_RadioAccessCapabilityInfo.elems[0].ueCapabilityRAT_Container;
        EXPECT_EQ(hexs(Bytes(ec.buf, ec.buf + ec.len)), caps_hex);
        dissect("ngap", req.bytes,
                {"HandoverRequired",
                 "HandoverType: fivegs-to-eps (1)",
                 "handover-desirable-for-radio-reason",
                 "targeteNB-ID",
                 k.bits == 20 ? "macroNgENB-ID" : "longMacroNgENB-ID",
                 "ePS-TAC",
                 "PDUSessionResourceListHORqd",
                 "pDUSessionID: 1",
                 "SourceeNB-ToTargeteNB-TransparentContainer",
                 "rRC-Container",
                 "HandoverPreparationInformation",
                 "ue-RadioAccessCapabilityInfo",
                 "rat-Type: eutra",
                 "e-RABInformationList",
                 "e-RAB-ID: 5",
                 "dL-Forwarding",
                 "SecurityIndication",
                 "not-needed",
                 "targetCell-ID",
                 "uE-HistoryInformation",
                 "nG-RAN-Cell"});
        // A second start during the handover does nothing.
        EXPECT_EQ(nr_start_handover_to_eutra(s, 7, kEarfcn, 0), -1);
        EXPECT_TRUE(amf_quiet());
        enb_handover_cancel_nr(s, HO_CANCEL_OTHER);
        EXPECT_EQ(take().code(), 10) << "Handover Cancel";
    }

    // Refusals: no handover target, an unknown neighbour, a home eNB, no
    // established bearer.
    Bytes rsp;
    NrUeCtx *s = ue_with_session(r++, false, &rsp);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(nr_start_handover_to_eutra(s, 10, kEarfcn, 0), -1);
    EXPECT_EQ(nr_start_handover_to_eutra(s, 7, kEarfcn + 1, 0), -1);
    EXPECT_EQ(nr_start_handover_to_eutra(s, 11, kEarfcn, 0), -1);
    mlog.clear();
    EXPECT_EQ(nr_start_handover_to_eutra(s, 9, kEarfcn, 0), -3);
    EXPECT_TRUE(mlog.has("no eNB identity for home eNB neighbour 3456789"));
    EXPECT_EQ(s->ho_state, HO_NONE);
    NrUeCtx *bare = setup_ue("randomValue: " + bits(r++, 39));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(nr_start_handover_to_eutra(bare, 7, kEarfcn, 0), -1);
    EXPECT_TRUE(amf_quiet());
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDU was not dissected");
}

// The Handover Command of the handover towards E-UTRA: a command without
// NASSecurityParametersFromNGRAN, of type intra5gs, or whose container is
// no S1AP TargeteNB-ToSourceeNB container is answered with an Error
// Indication and cancels the handover; a good one goes to the UE as
// MobilityFromNRCommand (targetRAT-Type eutra, the E-UTRA DL-DCCH message
// of the target's HandoverCommand, the NAS security parameters, the voice
// fallback indication for a UE that supports it) read by tshark with its
// inner RRCConnectionReconfiguration; T_RELOC_OVERALL runs, and the AMF's
// UE Context Release (successful handover) ends the source.
TEST_F(NrEps, HandoverCommandToEutra)
{
    enb->ho_timers.ng_t_reloc_overall = 700;
    const struct {
        const char *name;
        int type;
        bool nas;
        bool container;
        std::pair<int, int> cause; // of the Error Indication (protocol)
    } bad[] = {{"no NAS security parameters", 1, false, true, {3, 0}},
               {"intra5gs", 0, true, true, {3, 6}},
               {"container", 1, true, false, {3, 0}}};
    uint64_t r = 720;
    for (const auto &k : bad) {
        SCOPED_TRACE(k.name);
        Bytes rsp;
        NrUeCtx *s = ue_with_session(r++, false, &rsp);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(nr_start_handover_to_eutra(s, 7, kEarfcn, 0), 0);
        ASSERT_EQ(take().code(), 12);
        amf_send(handover_command(s, k.type, k.nas, k.container), k.container);
        NgPdu ei = take();
        ASSERT_EQ(ei.code(), 9) << "Error Indication";
        if (k.nas) {
            EXPECT_EQ(ei.cause(), k.cause);
        }
        NgPdu cancel = take();
        EXPECT_EQ(cancel.code(), 10) << "Handover Cancel";
        EXPECT_EQ(s->ho_state, HO_NONE);
        EXPECT_FALSE(srb_has_data(s)) << "nothing to the UE";
    }

    Bytes rsp;
    NrUeCtx *s = ue_with_session(r++, false, &rsp);
    ASSERT_NE(s, nullptr);
    s->voice_fallback = 1;
    s->caps.voice_fallback_eps = 1;
    ASSERT_EQ(nr_start_handover_to_eutra(s, 7, kEarfcn, 0), 0);
    ASSERT_EQ(take().code(), 12);
    amf_send(handover_command(s, 1, true, true));
    const Bytes m = srb_msg(s);
    Decoded<NrRrc_DL_DCCH_Message> d(asn1_type_nr_rrc_DL_DCCH_Message, m.data(), m.size(), false);
    ASSERT_NE(d.v, nullptr);
    ASSERT_EQ(d.v->message.u.c1.choice, 8u) << "mobilityFromNRCommand";
    const auto &ies =
            d.v->message.u.c1.u.mobilityFromNRCommand.criticalExtensions.u.mobilityFromNRCommand;
    EXPECT_EQ(ies.targetRAT_Type, 0u) << "eutra";
    EXPECT_EQ(Bytes(ies.targetRAT_MessageContainer.buf,
                    ies.targetRAT_MessageContainer.buf + ies.targetRAT_MessageContainer.len),
              lte_msg);
    ASSERT_TRUE(ies.nas_SecurityParamFromNR_present);
    EXPECT_EQ(Bytes(ies.nas_SecurityParamFromNR.buf,
                    ies.nas_SecurityParamFromNR.buf + ies.nas_SecurityParamFromNR.len),
              kNasSec);
    EXPECT_TRUE(ies.nonCriticalExtension.voiceFallbackIndication_r16_present);
    dissect("nr-rrc.dl.dcch", m,
            {"mobilityFromNRCommand", "targetRAT-Type: eutra", "targetRAT-MessageContainer",
             "rrcConnectionReconfiguration", "mobilityControlInfo", "targetPhysCellId: 7",
             "dl-CarrierFreq: 3350", "nas-SecurityParamFromNR: 5b21",
             "voiceFallbackIndication-r16: true"});
    EXPECT_EQ(s->ho_phase, HO_PHASE_EXECUTION);
    EXPECT_TRUE(s->reloc_timer.active);
    EXPECT_EQ(s->reloc_timer.expiry, enb->wheel.tick + 700) << "T_RELOC_OVERALL of NG";
    release_command(s, 11); // successful-handover
    NgPdu cpl = take();
    EXPECT_EQ(cpl.code(), 41);
    EXPECT_EQ(cpl.kind(), 1) << "UE Context Release Complete";
    EXPECT_EQ(s->ho_state, HO_NONE);
    EXPECT_TRUE(ue_is_being_removed(&s->c));
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// EPS fallback of an IMS voice call: the Initial Context Setup of session
// 1 with the 5QI 1 flow of a `trigger_eps_fallback` template answers that
// flow as failed with ims-voice-eps-fallback-or-rat-fallback-triggered
// (36) and marks the UE; then the fallback starts with the cell's method:
// handover (Handover Required fivegs-to-eps, time-critical-handover,
// IMSvoiceEPSfallbackfrom5G in the container, E-RAB 5 only; a Handover
// Preparation Failure turns it into the redirection) or redirection (UE
// Context Release Request with cause redirection (41), then the RRCRelease
// that redirects the UE to EARFCN 3350 of the EPC with the voice fallback
// indication, read by tshark). The emergency fallback the Initial Context
// Setup asks for (EmergencyFallbackIndicator) redirects the UE to the
// emergency target's carrier once the setup is answered.
TEST_F(NrEps, FallbackAfterInitialContextSetup)
{
    const struct {
        const char *name;
        int method;
        bool voice;     // the IMS voice flow
        bool emergency; // the AMF asked for emergency fallback
    } cases[] = {{"EPS fallback by handover", 1, true, false},
                 {"EPS fallback by redirection", 2, true, false},
                 {"emergency fallback", 2, false, true}};
    uint64_t r = 740;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        cell->eps_fallback_preferred_method = k.method;
        Bytes rsp;
        NrUeCtx *u = ue_with_session(
                r++, k.voice, &rsp,
                [&](NrUeCtx *x) {
                    x->caps.voice_fallback_eps = 1;
                    if (k.method == 1)
                        measure_eutra(x, kEarfcn); // the UE reported the target's carrier
                },
                k.emergency);
        EXPECT_TRUE(u->redir_voice_fb) << "RedirectionVoiceFallback possible";
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->eps_fb_pending != 0, k.voice);
        if (k.voice) {
            const NgPdu ics(rsp);
            const auto *ok = ics.ie<Ngap_PDUSessionResourceSetupListCxtRes>(
                    72, asn1_type_ngap_PDUSessionResourceSetupListCxtRes);
            ASSERT_TRUE(ok && ok->count == 1);
            const ASN1OctetString &o = ok->elems[0].pDUSessionResourceSetupResponseTransfer;
            Decoded<Ngap_PDUSessionResourceSetupResponseTransfer> t(
                    asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, o.buf, o.len, true);
            ASSERT_NE(t.v, nullptr);
            ASSERT_TRUE(t.v->qosFlowFailedToSetupList_present);
            ASSERT_EQ(t.v->qosFlowFailedToSetupList.count, 1u);
            EXPECT_EQ(t.v->qosFlowFailedToSetupList.elems[0].qosFlowIdentifier, 2);
            EXPECT_EQ(t.v->qosFlowFailedToSetupList.elems[0].cause.choice, 0u);
            EXPECT_EQ(t.v->qosFlowFailedToSetupList.elems[0].cause.u.radioNetwork, 36u);
            dissect("ngap", rsp,
                    {"InitialContextSetupResponse", "qosFlowFailedToSetupList",
                     "qosFlowIdentifier: 2", "ims-voice-eps-fallback-or-rat-fallback-triggered"});
        }
        if (k.method == 1) {
            NgPdu req = take();
            ASSERT_EQ(req.code(), 12);
            EXPECT_EQ(req.cause(), std::make_pair(0, 17)) << "time-critical-handover";
            const auto *s2t = req.ie<ASN1OctetString>(
                    101, asn1_type_ngap_SourceToTarget_TransparentContainer);
            ASSERT_NE(s2t, nullptr);
            Decoded<S1ap_SourceeNB_ToTargeteNB_TransparentContainer> c(
                    asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, s2t->buf, s2t->len,
                    true);
            ASSERT_NE(c.v, nullptr);
            EXPECT_EQ(asn1_bit_string_to_int(&c.v->targetCell_ID.cell_ID), kMacroCell);
            EXPECT_EQ(c.v->e_RABInformationList.count, 1u) << "the failed voice flow is not";
            ASSERT_TRUE(c.v->iE_Extensions_present);
            EXPECT_NE(s1ap_find_ie(reinterpret_cast<const ApIeList *>(&c.v->iE_Extensions), 296,
                                   asn1_type_s1ap_IMSvoiceEPSfallbackfrom5G),
                      nullptr);
            dissect("ngap", req.bytes,
                    {"HandoverRequired", "fivegs-to-eps", "time-critical-handover",
                     "SourceeNB-ToTargeteNB-TransparentContainer", "IMSvoiceEPSfallbackfrom5G"});
            // The target refuses: the fallback goes on by redirection.
            AmfPdu f(AP_UNSUCCESSFUL_OUTCOME, 12, asn1_type_ngap_HandoverPreparationFailure, 0);
            f.ids(kAmfUeId, u->c.enb_ue_id);
            auto *cause = f.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
            cause->choice = 0;
            cause->u.radioNetwork = 13;
            amf_send(f);
        }
        NgPdu rr = take();
        ASSERT_EQ(rr.code(), 42) << "UE Context Release Request";
        EXPECT_EQ(rr.cause(), std::make_pair(0, 41));
        dissect("ngap", rr.bytes, {"UEContextReleaseRequest", "redirection"});
        release_command(u, 41);
        const Bytes m = srb_msg(u);
        Decoded<NrRrc_DL_DCCH_Message> d(asn1_type_nr_rrc_DL_DCCH_Message, m.data(), m.size(),
                                         false);
        ASSERT_NE(d.v, nullptr);
        ASSERT_EQ(d.v->message.u.c1.choice, 2u) << "rrcRelease";
        const auto &rel = d.v->message.u.c1.u.rrcRelease.criticalExtensions.u.rrcRelease;
        ASSERT_TRUE(rel.redirectedCarrierInfo_present);
        ASSERT_EQ(rel.redirectedCarrierInfo.choice, 1u) << "eutra";
        const int earfcn = k.emergency ? kEmergencyEarfcn : kEarfcn;
        EXPECT_EQ(rel.redirectedCarrierInfo.u.eutra.eutraFrequency, (uint32_t)earfcn);
        EXPECT_TRUE(rel.redirectedCarrierInfo.u.eutra.cnType_present);
        EXPECT_EQ(rel.redirectedCarrierInfo.u.eutra.cnType, 0u) << "epc";
        const bool vf =
                rel.nonCriticalExtension.nonCriticalExtension.voiceFallbackIndication_r16_present !=
                0;
        EXPECT_EQ(vf, k.voice);
        std::vector<std::string> want = {"rrcRelease", "redirectedCarrierInfo: eutra",
                                         "eutraFrequency: " + std::to_string(earfcn),
                                         "cnType: epc"};
        if (k.voice)
            want.push_back("voiceFallbackIndication-r16: true");
        dissect("nr-rrc.dl.dcch", m, want);
        EXPECT_EQ(take().code(), 41) << "UE Context Release Complete";
    }
    // Without RedirectionVoiceFallback the AMF does not expect the fallback:
    // the voice flow is set up on NR and the UE stays.
    redirection_voice = -1;
    Bytes rsp;
    NrUeCtx *u = ue_with_session(r++, true, &rsp);
    ASSERT_NE(u, nullptr);
    EXPECT_FALSE(u->redir_voice_fb);
    EXPECT_FALSE(u->eps_fb_pending);
    const NgPdu ics(rsp);
    const auto *ok = ics.ie<Ngap_PDUSessionResourceSetupListCxtRes>(
            72, asn1_type_ngap_PDUSessionResourceSetupListCxtRes);
    ASSERT_TRUE(ok && ok->count == 1);
    const ASN1OctetString &o = ok->elems[0].pDUSessionResourceSetupResponseTransfer;
    Decoded<Ngap_PDUSessionResourceSetupResponseTransfer> t(
            asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, o.buf, o.len, true);
    ASSERT_NE(t.v, nullptr);
    EXPECT_FALSE(t.v->qosFlowFailedToSetupList_present) << "both flows set up";
    EXPECT_TRUE(amf_quiet());
    redirection_voice = 0;
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// The remote API's "handover" of an NR UE with type "ng" and a DL EARFCN:
// the handover towards that E-UTRA neighbour starts; a PCI beyond 503 is a
// bad field, a neighbour that is no handover target cannot be used.
TEST_F(NrEps, OperatorCommandTowardsEutra)
{
    Bytes rsp;
    NrUeCtx *s = ue_with_session(760, false, &rsp);
    ASSERT_NE(s, nullptr);
    const std::string id = std::to_string(s->c.enb_ue_id);
    JSONParseContext *pctx = json_parse_ctx_new(1);
    auto call = [&](const std::string &json) {
        ComRequest q{};
        q.msg = json_parse_string(pctx, json.c_str());
        q.reply = json_new_object();
        q.opaque = enb;
        q.state = COM_STATE_MAIN;
        com_msg_handover(&q, COM_CALL_MAIN);
        std::string err = q.error_text ? q.error_text : (q.pending & 0x4) ? "bad field" : "";
        tvk_free(q.error_text);
        json_free(q.msg);
        json_free(q.reply);
        return err;
    };
    EXPECT_NE(call("{\"ran_ue_id\": " + id +
                   ", \"type\": \"ng\", \"pci\": 504, \"dl_earfcn\": 3350}"),
              "");
    EXPECT_EQ(
            call("{\"ran_ue_id\": " + id + ", \"type\": \"ng\", \"pci\": 10, \"dl_earfcn\": 3350}"),
            "Handover could not be started");
    EXPECT_EQ(s->ho_state, HO_NONE);
    EXPECT_EQ(
            call("{\"ran_ue_id\": " + id + ", \"type\": \"ng\", \"pci\": 8, \"dl_earfcn\": 3400}"),
            "");
    EXPECT_EQ(s->ho_state, HO_SOURCE_ONGOING);
    EXPECT_TRUE(s->ho_inter_system);
    NgPdu req = take();
    ASSERT_EQ(req.code(), 12);
    const auto *tid = req.ie<Ngap_TargetID>(105, asn1_type_ngap_TargetID);
    ASSERT_TRUE(tid && tid->choice == 1);
    EXPECT_EQ(
            asn1_bit_string_to_int(&tid->u.targeteNB_ID.globalENB_ID.ngENB_ID.u.longMacroNgENB_ID),
            kLongCell >> 7);
    json_parse_ctx_free(pctx);
}

// The redirection of a UE to an E-UTRA neighbour: blind, a release with
// cause redirection towards a neighbour that allows it; otherwise the
// handover, towards a handover target only; no neighbour, nothing.
TEST_F(NrEps, RedirectToCarrier)
{
    Bytes rsp;
    NrUeCtx *s = ue_with_session(780, false, &rsp);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(enb_nr_redirect_to_arfcn(s, 11, kEarfcn, 1), -1);
    EXPECT_EQ(enb_nr_redirect_to_arfcn(s, 10, kEarfcn, 0), -1) << "no handover target";
    EXPECT_TRUE(amf_quiet());
    ASSERT_EQ(enb_nr_redirect_to_arfcn(s, 7, kEarfcn, 0), 0);
    NgPdu req = take();
    EXPECT_EQ(req.code(), 12);
    EXPECT_EQ(req.cause(), std::make_pair(0, 16));
    enb_handover_cancel_nr(s, HO_CANCEL_OTHER);
    EXPECT_EQ(take().code(), 10);
    ASSERT_EQ(enb_nr_redirect_to_arfcn(s, 10, kEarfcn, 1), 0);
    NgPdu rr = take();
    EXPECT_EQ(rr.code(), 42);
    EXPECT_EQ(rr.cause(), std::make_pair(0, 41));
    ASSERT_NE(s->release_redirect, nullptr);
    const auto *ri = static_cast<const NrRrc_RedirectedCarrierInfo *>(s->release_redirect);
    EXPECT_EQ(ri->choice, 1u);
    EXPECT_EQ(ri->u.eutra.eutraFrequency, (uint32_t)kEarfcn);
    EXPECT_FALSE(s->release_redirect_voice);
}

// The emergency fallback a UE Context Modification asks for, in a cell
// whose emergency method is handover: the response, then the Handover
// Required towards the emergency target (PCI 8, long macro) with the
// IMSvoiceEPSfallbackfrom5G and EmergencyIndicator flags; the target's
// refusal turns it into a redirection to that target's carrier.
TEST_F(NrEps, EmergencyFallbackOnContextModification)
{
    cell->emergency_fallback_preferred_method = NR_FALLBACK_HANDOVER;
    Bytes rsp;
    NrUeCtx *u = ue_with_session(790, false, &rsp);
    ASSERT_NE(u, nullptr);
    measure_eutra(u, kEmergencyEarfcn);
    AmfPdu m(AP_INITIATING_MESSAGE, 40, asn1_type_ngap_UEContextModificationRequest, 0);
    m.ids(kAmfUeId, u->c.enb_ue_id);
    m.add<Ngap_EmergencyFallbackIndicator>(24, asn1_type_ngap_EmergencyFallbackIndicator, 1)
            ->emergencyFallbackRequestIndicator = 0;
    amf_send(m);
    NgPdu mr = take();
    ASSERT_EQ(mr.code(), 40);
    EXPECT_EQ(mr.kind(), 1) << "UE Context Modification Response";
    NgPdu req = take();
    ASSERT_EQ(req.code(), 12);
    EXPECT_EQ(req.cause(), std::make_pair(0, 17)) << "time-critical-handover";
    const auto *s2t =
            req.ie<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer);
    ASSERT_NE(s2t, nullptr);
    Decoded<S1ap_SourceeNB_ToTargeteNB_TransparentContainer> c(
            asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, s2t->buf, s2t->len, true);
    ASSERT_NE(c.v, nullptr);
    EXPECT_EQ(asn1_bit_string_to_int(&c.v->targetCell_ID.cell_ID), kLongCell);
    const auto *ext = reinterpret_cast<const ApIeList *>(&c.v->iE_Extensions);
    EXPECT_NE(s1ap_find_ie(ext, 296, asn1_type_s1ap_IMSvoiceEPSfallbackfrom5G), nullptr);
    EXPECT_NE(s1ap_find_ie(ext, 326, asn1_type_s1ap_EmergencyIndicator), nullptr);
    dissect("ngap", req.bytes,
            {"HandoverRequired", "fivegs-to-eps", "longMacroNgENB-ID",
             "SourceeNB-ToTargeteNB-TransparentContainer", "IMSvoiceEPSfallbackfrom5G",
             "EmergencyIndicator"});
    AmfPdu f(AP_UNSUCCESSFUL_OUTCOME, 12, asn1_type_ngap_HandoverPreparationFailure, 0);
    f.ids(kAmfUeId, u->c.enb_ue_id);
    auto *cause = f.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
    cause->choice = 0;
    cause->u.radioNetwork = 13;
    amf_send(f);
    NgPdu rr = take();
    ASSERT_EQ(rr.code(), 42) << "UE Context Release Request";
    EXPECT_EQ(rr.cause(), std::make_pair(0, 41));
    ASSERT_NE(u->release_redirect, nullptr);
    EXPECT_EQ(static_cast<const NrRrc_RedirectedCarrierInfo *>(u->release_redirect)
                      ->u.eutra.eutraFrequency,
              (uint32_t)kEmergencyEarfcn);
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDU was not dissected");
}

// Handover or redirection of a fallback towards an E-UTRA neighbour, by
// the carrier the UE reaches it on (its E-UTRA bands: those of the
// capability container, or of its NR capability when it lists some), the
// carriers it reported measurements of, the method and, for voice, the
// AMF's RedirectionVoiceFallback. The neighbour is the macro cell PCI 7,
// on 3350 (band 7: 2680 MHz, which is 41490 in band 41, TS 36.101) or on 41490 with band 7
// as additional band.
TEST_F(NrEps, HandoverOrRedirection)
{
    enum Want {
        HO,
        REDIRECT,
        NOTHING
    };
    const struct {
        const char *name;
        int mode;
        bool voice;
        int redirection_ie; // RedirectionVoiceFallback: -1 absent, 0 possible, 1 not-possible
        int measured;       // the carrier of the UE's E-UTRA report, 0 none
        int earfcn;         // the neighbour's DL EARFCN
        int extra_band;     // its additional band, 0 none
        int nr_cap_band;    // the E-UTRA band of the UE's NR capability, 0 none
        Want want;
        int redirect_earfcn;
    } cases[] = {
            {"measured: handover", 1, true, 0, kEarfcn, kEarfcn, 0, 0, HO, 0},
            {"another carrier measured: redirection", 1, true, 0, kEmergencyEarfcn, kEarfcn, 0, 0,
             REDIRECT, kEarfcn},
            {"redirection only although measured", 2, false, -1, kEarfcn, kEarfcn, 0, 0, REDIRECT,
             kEarfcn},
            {"voice, redirection not possible", 2, true, 1, 0, kEarfcn, 0, 0, NOTHING, 0},
            {"voice, no RedirectionVoiceFallback", 1, true, -1, 0, kEarfcn, 0, 0, NOTHING, 0},
            {"voice redirection possible", 2, true, 0, 0, kEarfcn, 0, 0, REDIRECT, kEarfcn},
            {"reached in its additional band: handover", 1, false, -1, 0, 41490, 7, 0, HO, 0},
            {"redirection to the additional band's carrier", 2, false, -1, 0, 41490, 7, 0, REDIRECT,
             kEarfcn},
            {"no band of the UE", 1, false, -1, 0, kEarfcn, 0, 20, NOTHING, 0},
            {"the NR capability's bands first", 2, false, -1, 0, kEarfcn, 41, 41, REDIRECT, 41490},
    };
    uint64_t r = 800;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        redirection_voice = k.redirection_ie;
        Bytes rsp;
        NrUeCtx *u = ue_with_session(r++, false, &rsp);
        ASSERT_NE(u, nullptr);
        const LteNcell *n7 = nr_ue_find_eutra_ncell(u, 7, kEarfcn);
        ASSERT_NE(n7, nullptr);
        LteNcell n = *n7;
        n.dl_earfcn = k.earfcn;
        n.multi_band_count = k.extra_band ? 1 : 0;
        n.multi_band[0] = (uint16_t)k.extra_band;
        if (k.nr_cap_band) {
            tvk_free(u->caps.eutra_bands);
            u->caps.eutra_bands = static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t)));
            u->caps.eutra_bands[0] = (uint16_t)k.nr_cap_band;
            u->caps.eutra_band_count = 1;
            u->caps.eutra_present = 1;
        }
        if (k.measured)
            measure_eutra(u, k.measured);
        u->voice_fallback = k.voice;
        const int rc = enb_nr_fallback_to_cell(u, &n, k.mode, k.voice);
        EXPECT_EQ(rc, k.want == NOTHING ? -1 : 0);
        if (k.want == NOTHING) {
            EXPECT_TRUE(amf_quiet());
            EXPECT_EQ(u->release_redirect, nullptr);
            continue;
        }
        NgPdu p = take();
        if (k.want == HO) {
            ASSERT_EQ(p.code(), 12) << "Handover Required";
            EXPECT_EQ(p.cause(), std::make_pair(0, k.voice ? 17 : 16));
            const auto *s2t =
                    p.ie<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer);
            ASSERT_NE(s2t, nullptr);
            Decoded<S1ap_SourceeNB_ToTargeteNB_TransparentContainer> c(
                    asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, s2t->buf, s2t->len,
                    true);
            ASSERT_NE(c.v, nullptr);
            EXPECT_EQ(c.v->iE_Extensions_present != 0, k.voice) << "IMSvoiceEPSfallbackfrom5G";
            enb_handover_cancel_nr(u, HO_CANCEL_OTHER);
            EXPECT_EQ(take().code(), 10);
            continue;
        }
        ASSERT_EQ(p.code(), 42) << "UE Context Release Request";
        EXPECT_EQ(p.cause(), std::make_pair(0, 41));
        ASSERT_NE(u->release_redirect, nullptr);
        const auto *ri = static_cast<const NrRrc_RedirectedCarrierInfo *>(u->release_redirect);
        ASSERT_EQ(ri->choice, 1u);
        EXPECT_EQ(ri->u.eutra.eutraFrequency, (uint32_t)k.redirect_earfcn);
    }
    redirection_voice = 0;
}

} // namespace

namespace
{

using namespace attach_test;

// S1AP procedure codes and IE identities (TS 36.413 9.3.6, 9.3.7).
constexpr int kS1HoResourceAllocation = 1, kS1HoNotification = 2, kS1IeTargetToSource = 123;
constexpr uint32_t kS1MmeId = 0x3456;
constexpr int kS1TargetPci = 2, kS1TargetEarfcn = 3100;
const Bytes kS1Nh(32, 0x5d);
constexpr int kS1Ncc = 2;

// The LTE cell of a base station as the target of an NR UE's handover
// from the 5G core: the test MME's Handover Request of type
// fivegs-to-eps carries the E-UTRA HandoverPreparationInformation that the
// NR side builds for the UE (set_as_config_nr_eutra()), in the
// SourceeNB-ToTargeteNB container an NR source sends.
struct NrEpsS1Target : Attach {
    ho_test::CellSibs sibs[2];
    void SetUp() override
    {
        Attach::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        handover_timers_default(&enb->ho_timers);
        const int dl[2] = {3350, kS1TargetEarfcn};
        for (int i = 0; i < 2; i++) {
            ho_test::band7(cells[i], dl[i]);
            sibs[i].install(cells[i], 200 + 10 * i);
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    void TearDown() override
    {
        if (loop)
            free_all_ues();
        for (auto &c : sibs)
            c.remove();
        Attach::TearDown();
    }
    LteUeCtx *target()
    {
        CellCommon *cc = &cells[1]->cell_common;
        return list_empty(&cc->ue_list) ? nullptr
                                        : lte_ue(list_first_entry(&cc->ue_list, UECommon, link));
    }
    // The container of an NR source: the UE's preparation information, the
    // target cell, the serving NR cell as history.
    Bytes source_container(const Bytes &hpi)
    {
        auto *c = static_cast<S1ap_SourceeNB_ToTargeteNB_TransparentContainer *>(
                asn1_new_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer));
        asn1_set_octet_string_bytes(&c->rRC_Container, hpi.data(), hpi.size());
        const uint8_t plmn[3] = {0x00, 0xf1, 0x10}; // 001 01 (TS 36.413 9.2.3.8)
        asn1_set_octet_string_bytes(&c->targetCell_ID.pLMNidentity, plmn, 3);
        const uint32_t id = cells[1]->cell_common.cell_identity;
        const uint8_t idb[4] = {(uint8_t)(id >> 20), (uint8_t)(id >> 12), (uint8_t)(id >> 4),
                                (uint8_t)(id << 4)};
        asn1_set_bit_string_bytes(&c->targetCell_ID.cell_ID, idb, 28);
        auto *h = ng_test::grow(&c->uE_HistoryInformation);
        h->choice = 3; // nG-RAN-Cell: LastVisitedNGRANCellInformation
        const Bytes lv = {0x00, 0x00, 0xf1, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x0a};
        asn1_set_octet_string_bytes(&h->u.nG_RAN_Cell, lv.data(), lv.size());
        uint8_t *b = nullptr;
        const int64_t n =
                asn1_aper_encode(&b, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, c);
        Bytes out(b, b + (n > 0 ? n : 0));
        asn1_free(b);
        asn1_free_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, c);
        return out;
    }
    MmePdu handover_request(const Bytes &container)
    {
        MmePdu p(AP_INITIATING_MESSAGE, kS1HoResourceAllocation, asn1_type_s1ap_HandoverRequest, 0);
        p.ids(kS1MmeId, -1);
        p.enumerated(1, asn1_type_s1ap_HandoverType, 6, 0); // fivegs-to-eps
        auto *cause = p.add<S1ap_Cause>(2, asn1_type_s1ap_Cause, 1);
        cause->choice = 0;
        cause->u.radioNetwork = 17; // time-critical-handover
        auto *a =
                p.add<S1ap_UEAggregateMaximumBitrate>(66, asn1_type_s1ap_UEAggregateMaximumBitrate);
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateDL, 100000000);
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateUL, 50000000);
        auto *l = p.add<ApIeList>(53, asn1_type_s1ap_E_RABToBeSetupListHOReq);
        auto *it = static_cast<S1ap_E_RABToBeSetupItemHOReq *>(
                s1ap_add_ie(l, 27, asn1_type_s1ap_E_RABToBeSetupItemHOReq, 0));
        it->e_RAB_ID = 5;
        it->e_RABlevelQosParameters.qCI = 9;
        it->e_RABlevelQosParameters.allocationRetentionPriority.priorityLevel = 9;
        set_sgw(&it->transportLayerAddress, &it->gTP_TEID, kSgwTeid);
        asn1_set_octet_string_bytes(
                p.add<ASN1OctetString>(104, asn1_type_s1ap_Source_ToTarget_TransparentContainer),
                container.data(), container.size());
        auto *s = p.add<S1ap_UESecurityCapabilities>(107, asn1_type_s1ap_UESecurityCapabilities);
        const uint8_t eea[2] = {0xE0, 0x00}, eia[2] = {0xC0, 0x00};
        asn1_set_bit_string_bytes(&s->encryptionAlgorithms, eea, 16);
        asn1_set_bit_string_bytes(&s->integrityProtectionAlgorithms, eia, 16);
        auto *sc = p.add<S1ap_SecurityContext>(40, asn1_type_s1ap_SecurityContext);
        sc->nextHopChainingCount = kS1Ncc;
        asn1_set_bit_string_bytes(&sc->nextHopParameter, kS1Nh.data(), 256);
        return p;
    }
};

// The number after @p key in @p text, or -1.
int
number_after(const std::string &text, const std::string &key)
{
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

// The LTE target accepts the preparation information of an NR UE (its
// E-UTRA capability only, no AS configuration): Handover Request
// Acknowledge with the TargeteNB-ToSourceeNB container, whose E-UTRA
// HandoverCommand holds the target cell's RRCConnectionReconfiguration
// with mobility control (PCI 2 on 3100, the UE's new C-RNTI) and the
// inter-RAT security configuration with the NAS parameters; tshark reads
// the request with its NR-built HPI and the reconfiguration. The UE then
// completes on the LTE cell with K_eNB* of the MME's next hop (TS 33.401
// A.5) and the MME sees Handover Notify.
TEST_F(NrEpsS1Target, LteCellTakesTheNrUe)
{
    // The NR UE's preparation information, built by the NR side from the
    // capability containers the UE gave.
    const Bytes info = cap_info(0, true);
    void *ul = nullptr;
    ASSERT_GT(asn1_uper_decode(&ul, asn1_type_lte_rrc_UL_DCCH_Message, info.data(), info.size(),
                               nullptr),
              0);
    const auto &ci = static_cast<LteRrc_UL_DCCH_Message *>(ul)
                             ->message.u.c1.u.ueCapabilityInformation.criticalExtensions.u.c1.u
                             .ueCapabilityInformation_r8.ue_CapabilityRAT_ContainerList;
    ASSERT_EQ(ci.count, 1u);
    const Bytes eutra_cap(ci.elems[0].ueCapabilityRAT_Container.buf,
                          ci.elems[0].ueCapabilityRAT_Container.buf +
                                  ci.elems[0].ueCapabilityRAT_Container.len);
    asn1_free_value(asn1_type_lte_rrc_UL_DCCH_Message, ul);
    void *cl = nullptr;
    const std::string text =
            "{ { rat-Type eutra, ue-CapabilityRAT-Container '" + hexs(eutra_cap) + "'H } }";
    ASSERT_GE(asn1_gser_decode(&cl, asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, text.c_str(),
                               text.size(), nullptr),
              0);
    // Only the UE's capability containers go into it: a bare NR UE record
    // holding them stands for the NR side's context.
    auto *nu = static_cast<NrUeCtx *>(tvk_mallocz(sizeof(NrUeCtx)));
    nu->cap_containers = cl;
    uint8_t *hb = nullptr;
    const int hn = set_as_config_nr_eutra(nu, &hb);
    asn1_free_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, cl);
    tvk_free(nu);
    ASSERT_GT(hn, 0);
    const Bytes hpi(hb, hb + hn);
    asn1_free(hb);

    // ---- Handover Request of type fivegs-to-eps ----
    std::vector<std::pair<std::string, Bytes>> capture;
    const MmePdu req = handover_request(source_container(hpi));
    capture.emplace_back("s1ap", req.encode());
    ASSERT_TRUE(mme_send(req, true));
    Pdu ack = next();
    capture.emplace_back("s1ap", ack.bytes);
    if (const auto *fc = ack.ie<S1ap_Cause>(2, asn1_type_s1ap_Cause))
        ADD_FAILURE() << "Handover Failure, cause " << fc->choice << "/" << fc->u.radioNetwork;
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME) << "Handover Request Acknowledge";
    ASSERT_EQ(ack.code(), kS1HoResourceAllocation);
    LteUeCtx *tgt = target();
    ASSERT_NE(tgt, nullptr);
    EXPECT_EQ(tgt->ho_state, HO_TARGET_WAITING);
    EXPECT_TRUE(tgt->ho_from_5gs);
    const auto *t2s = ack.ie<ASN1OctetString>(kS1IeTargetToSource,
                                              asn1_type_s1ap_Target_ToSource_TransparentContainer);
    ASSERT_NE(t2s, nullptr);
    void *tc = nullptr;
    ASSERT_GT(asn1_aper_decode(&tc, asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer,
                               t2s->buf, t2s->len, nullptr),
              0);
    const ASN1OctetString &rc =
            static_cast<S1ap_TargeteNB_ToSourceeNB_TransparentContainer *>(tc)->rRC_Container;
    void *hc = nullptr;
    ASSERT_GE(asn1_uper_decode(&hc, asn1_type_lte_rrc_HandoverCommand, rc.buf, rc.len, nullptr), 0);
    asn1_free_value(asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer, tc);
    const ASN1OctetString &m =
            static_cast<LteRrc_HandoverCommand *>(hc)
                    ->criticalExtensions.u.c1.u.handoverCommand_r8.handoverCommandMessage;
    const Bytes lte_msg(m.buf, m.buf + m.len);
    asn1_free_value(asn1_type_lte_rrc_HandoverCommand, hc);
    const std::string cmd =
            rrc_test::flat(rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, lte_msg));
    EXPECT_NE(cmd.find("mobilityControlInfo { targetPhysCellId 2"), std::string::npos) << cmd;
    char id[64];
    snprintf(id, sizeof id, "newUE-Identity '%04X'H", tgt->c.rnti);
    EXPECT_NE(cmd.find(id), std::string::npos) << cmd;
    // TS 36.331 SecurityConfigHO-v1530: the UE maps its 5G security
    // context; no intra-LTE security configuration.
    EXPECT_NE(cmd.find("handoverType-v1530 fivegc-ToEPC: { securityAlgorithmConfig-r15 { "
                       "cipheringAlgorithm eea"),
              std::string::npos)
            << cmd;
    EXPECT_NE(cmd.find("nextHopChainingCount-r15 2"), std::string::npos) << cmd;
    EXPECT_EQ(cmd.find("intraLTE"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("fullConfig-r9 true"), std::string::npos) << cmd;
    capture.emplace_back("lte_rrc.dl_dcch", lte_msg);

    // ---- The UE arrives in the LTE cell ----
    const int eea = number_after(cmd, "cipheringAlgorithm eea");
    const int eia = number_after(cmd, "integrityProtAlgorithm eia");
    ASSERT_GE(eea, 0) << cmd;
    ASSERT_GE(eia, 0) << cmd;
    uint8_t kstar[32];
    derive_kenb_star(kstar, kS1Nh.data(), kS1TargetPci, kS1TargetEarfcn);
    if (rrc_test::have_python()) {
        const Bytes k =
                rrc_test::py_kdf(kS1Nh, 0x13,
                                 {{0x00, (uint8_t)kS1TargetPci},
                                  {(uint8_t)(kS1TargetEarfcn >> 8), (uint8_t)kS1TargetEarfcn}});
        EXPECT_EQ(Bytes(kstar, kstar + 32), k) << "K_eNB* (TS 33.401 A.5)";
    }
    ue_create_srb1();
    rbs_set_security(&ue_rbs, eea, eia, kstar);
    complete(tgt, transaction_id(cmd));
    EXPECT_EQ(tgt->ho_state, HO_NONE);
    Pdu notify = next();
    capture.emplace_back("s1ap", notify.bytes);
    ASSERT_EQ(notify.code(), kS1HoNotification) << "Handover Notify";
    EXPECT_EQ(notify.mme_ue_id(), (int64_t)kS1MmeId);
    EXPECT_EQ(notify.enb_ue_id(), (int64_t)tgt->c.enb_ue_id);

    // ---- tshark reads the request (with the HPI), the acknowledge, the
    // reconfiguration and the notify ----
    const auto rows =
            tshark_capture(capture, {"s1ap.procedureCode", "s1ap.HandoverType", "lte-rrc.rat_Type",
                                     "lte-rrc.targetPhysCellId", "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the PDUs were not dissected";
    ASSERT_EQ(rows.size(), capture.size());
    for (const std::string &r : rows)
        EXPECT_EQ(r.substr(r.rfind('|') + 1), "") << "malformed: " << r;
    EXPECT_EQ(rows[0].substr(0, 4), "1|6|") << rows[0] << " (fivegs-to-eps, the HPI's eutra)";
    EXPECT_NE(rows[0].find("|0|"), std::string::npos) << rows[0] << " rat-Type eutra";
    EXPECT_NE(rows[2].find("|2|"), std::string::npos) << rows[2] << " targetPhysCellId";
    EXPECT_EQ(rows[3].substr(0, 2), "2|") << rows[3];
}

} // namespace
