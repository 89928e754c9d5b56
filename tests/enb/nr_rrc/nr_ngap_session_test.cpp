// PDU sessions of NR UEs set up and released by the AMF, in the in-process
// standalone cell of the DCCH tests whose base station talks over the
// user-space SCTP stack to an AMF played by the test. Checked: an Initial
// Context Setup listing a session (5QI 9) runs security (NIA0: no MAC-I to
// model) and then gives the RRCReconfiguration whose DRB carries the
// session's SDAP configuration and QFI, with the DRB's RLC bearer in the
// master cell group; its completion answers the AMF with the session and its
// GTP-U DL tunnel. A PDU Session Resource Setup adds a second session the
// same way, a session whose 5QI has no template (and no 5QI 9 fallback) is
// answered as failed with not-supported-5QI-value, and a Release Command
// takes a session's DRB away before its answer. tshark reads every PDU
// without malformed marks.
#include "nr_dcch_fixture.h"

#include "l2/rlc.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using namespace nr_dcch_test;

const Bytes kKey(32, 0x5a);
// A 5GMM status (cause 111, protocol error), readable by tshark.
const Bytes kDlNas = {0x7E, 0x00, 0x64, 0x6F};
constexpr int64_t kAmfUeId = 0x2345;
constexpr uint32_t kUpfTeid = 0x01020304;
// The UPF's address: 127.0.0.77, port 2152.
constexpr uint8_t kUpfHost = 77;

// A decoded DL-DCCH message.
struct DlDcch {
    NrRrc_DL_DCCH_Message *m = nullptr;
    explicit DlDcch(const Bytes &b)
    {
        void *v = nullptr;
        if (asn1_uper_decode(&v, asn1_type_nr_rrc_DL_DCCH_Message, b.data(), b.size(), nullptr) >=
            0)
            m = static_cast<NrRrc_DL_DCCH_Message *>(v);
    }
    ~DlDcch()
    {
        if (m)
            asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, m);
    }
    DlDcch(const DlDcch &) = delete;
    DlDcch &operator=(const DlDcch &) = delete;
    int c1() const
    {
        return m && m->message.choice == 0 ? (int)m->message.u.c1.choice : -1;
    }
    const NrRrc_RRCReconfiguration &reconf() const
    {
        return m->message.u.c1.u.rrcReconfiguration;
    }
};

// One session item of a test request: its id, the 5QI and QFI of its flow.
struct Session {
    int id;
    int five_qi;
    int qfi;
};

class NrNgapSession : public NrRrcDcch
{
  protected:
    void amf_send(const AmfPdu &p)
    {
        const Bytes b = p.encode();
        ASSERT_FALSE(b.empty());
        const int fd = sctp_get_fd(amf_side->eps.back());
        ASSERT_GE(sctp_sendmsg_retry(fd, htonl(SCTP_PPID_NGAP), 1, b.data(), (int)b.size(), 5), 0);
    }
    NrUeCtx *attached_ue(uint64_t random)
    {
        NrUeCtx *u = setup_ue("randomValue: " + bits(random, 39));
        if (!u)
            return nullptr;
        ul(u, setup_complete(1, ""));
        EXPECT_EQ(next().code(), 15);
        enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
        return u;
    }
    bool srb_has_data(NrUeCtx *u, int srb = 1)
    {
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, srb);
        const uint32_t bit = rb && rb->lc_index < 32 ? 1u << (31 - rb->lc_index) : 0;
        return (u->c.rbs.lc_has_data & bit) != 0;
    }
    // The one DL-DCCH message queued on SRB @p srb (RLC and PDCP headers and
    // the MAC-I stripped).
    Bytes srb_msg(NrUeCtx *u, int srb = 1)
    {
        EXPECT_TRUE(run([&] { return srb_has_data(u, srb); })) << "nothing on SRB" << srb;
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, srb);
        std::vector<Bytes> v;
        uint8_t buf[10000];
        while (rb && srb_has_data(u, srb)) {
            int nd = 0, poll = 0;
            const int n = rlc_get_pdu(rb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
            if (n <= 8)
                break;
            v.emplace_back(buf + 4, buf + n - 4);
        }
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? Bytes() : v[0];
    }
    // The UE's SecurityModeComplete on SRB1 (PDCP SN 1, NIA0: a MAC-I of
    // zeros).
    void security_mode_complete(NrUeCtx *u, uint32_t transaction)
    {
        const Bytes msg = uper(asn1_type_nr_rrc_UL_DCCH_Message,
                               "{ message c1: securityModeComplete: { rrc-TransactionIdentifier " +
                                       std::to_string(transaction) +
                                       ", criticalExtensions securityModeComplete: { } } }");
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        ASSERT_NE(rb, nullptr);
        ASSERT_NE(rb->pdcp.entity, nullptr);
        PacketBuf *p = pdcp_packet_new(msg.data(), (int)msg.size());
        ASSERT_NE(p, nullptr);
        rb->pdcp.entity->entity->rx_deliv = 2;
        p->data[-2] = 0;
        p->data[-1] = 1;
        memset(p->data + msg.size(), 0, 4);
        rb->deliver(rb->deliver_opaque, p);
    }
    void reconfiguration_complete(NrUeCtx *u, uint32_t transaction)
    {
        ul(u, uper(asn1_type_nr_rrc_UL_DCCH_Message,
                   "{ message c1: rrcReconfigurationComplete: { rrc-TransactionIdentifier " +
                           std::to_string(transaction) +
                           ", criticalExtensions rrcReconfigurationComplete: { } } }"));
    }
    Bytes transfer(const Session &s) const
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
        const uint8_t a[4] = {127, 0, 0, kUpfHost};
        asn1_set_bit_string_bytes(&ul->u.gTPTunnel.transportLayerAddress, a, 32);
        asn1_set_octet_string_int(&ul->u.gTPTunnel.gTP_TEID, 4, kUpfTeid + (uint32_t)s.id);
        *static_cast<uint32_t *>(ngap_add_ie(ies, 134, asn1_type_ngap_PDUSessionType, 0)) = 0;
        auto *fl = static_cast<Ngap_QosFlowSetupRequestList *>(
                ngap_add_ie(ies, 136, asn1_type_ngap_QosFlowSetupRequestList, 0));
        auto *f = ng_test::grow(fl);
        f->qosFlowIdentifier = (uint32_t)s.qfi;
        f->qosFlowLevelQosParameters.qosCharacteristics.choice = 0;
        f->qosFlowLevelQosParameters.qosCharacteristics.u.nonDynamic5QI.fiveQI =
                (uint32_t)s.five_qi;
        f->qosFlowLevelQosParameters.allocationAndRetentionPriority.priorityLevelARP = 9;
        uint8_t *buf = nullptr;
        const int64_t n =
                asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
        Bytes b(buf, buf + (n > 0 ? n : 0));
        asn1_free(buf);
        asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
        return b;
    }
    void add_ambr(AmfPdu &p)
    {
        auto *a = p.add<Ngap_UEAggregateMaximumBitRate>(
                110, asn1_type_ngap_UEAggregateMaximumBitRate, 1);
        asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateDL, 100000000);
        asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateUL, 50000000);
    }
    AmfPdu initial_context_setup(NrUeCtx *u, const Session &s)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, 14, asn1_type_ngap_InitialContextSetupRequest, 0);
        p.ids(kAmfUeId, u->c.enb_ue_id);
        ngap_set_guami(p.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &ng_test::kGuami);
        auto *an = p.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 0);
        const CnSnssai sn = {1, 0, 0};
        ngap_set_s_nssai(&ng_test::grow(an)->s_NSSAI, &sn);
        add_ambr(p);
        auto *l = p.add<Ngap_PDUSessionResourceSetupListCxtReq>(
                71, asn1_type_ngap_PDUSessionResourceSetupListCxtReq, 0);
        auto *it = ng_test::grow(l);
        it->pDUSessionID = (uint32_t)s.id;
        ngap_set_s_nssai(&it->s_NSSAI, &sn);
        const Bytes tr = transfer(s);
        asn1_set_octet_string_bytes(&it->pDUSessionResourceSetupRequestTransfer, tr.data(),
                                    tr.size());
        auto *sec =
                p.add<Ngap_UESecurityCapabilities>(119, asn1_type_ngap_UESecurityCapabilities, 0);
        const uint8_t none[2] = {0x00, 0x00}; // NEA0 and NIA0 only
        asn1_set_bit_string_bytes(&sec->nRencryptionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->nRintegrityProtectionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAencryptionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAintegrityProtectionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(94, asn1_type_ngap_SecurityKey, 0),
                                  kKey.data(), 256);
        p.nas(kDlNas);
        return p;
    }
    AmfPdu session_setup(NrUeCtx *u, const std::vector<Session> &list)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, 29, asn1_type_ngap_PDUSessionResourceSetupRequest, 0);
        p.ids(kAmfUeId, u->c.enb_ue_id);
        auto *l = p.add<Ngap_PDUSessionResourceSetupListSUReq>(
                74, asn1_type_ngap_PDUSessionResourceSetupListSUReq, 0);
        const CnSnssai sn = {1, 0, 0};
        for (const Session &s : list) {
            auto *it = ng_test::grow(l);
            it->pDUSessionID = (uint32_t)s.id;
            ngap_set_s_nssai(&it->s_NSSAI, &sn);
            const Bytes tr = transfer(s);
            asn1_set_octet_string_bytes(&it->pDUSessionResourceSetupRequestTransfer, tr.data(),
                                        tr.size());
        }
        p.nas(kDlNas);
        return p;
    }
    // The UE through the Initial Context Setup of session @p s: the
    // SecurityModeCommand answered, then the RRCReconfiguration returned.
    Bytes through_security(NrUeCtx *u, const Session &s)
    {
        u->cap_complete = 1; // no capability enquiry in between
        amf_send(initial_context_setup(u, s));
        DlDcch smc(srb_msg(u));
        EXPECT_EQ(smc.c1(), 4); // securityModeCommand
        if (smc.c1() != 4)
            return {};
        security_mode_complete(u,
                               smc.m->message.u.c1.u.securityModeCommand.rrc_TransactionIdentifier);
        EXPECT_EQ(u->security_active, 1);
        return srb_msg(u);
    }
    // The DRB of session @p s in @p d: SDAP of the session with its QFI, and
    // its RLC bearer in the master cell group. @return its identity, or -1
    int check_drb(const DlDcch &d, const Session &s)
    {
        const auto &ies = d.reconf().criticalExtensions.u.rrcReconfiguration;
        EXPECT_TRUE(ies.radioBearerConfig_present);
        const auto &l = ies.radioBearerConfig.drb_ToAddModList;
        int drb = -1;
        for (uint64_t i = 0; i < l.count; i++) {
            const auto &e = l.elems[i];
            if (e.cnAssociation.choice != 1 ||
                e.cnAssociation.u.sdap_Config.pdu_Session != (uint32_t)s.id)
                continue;
            const auto &m = e.cnAssociation.u.sdap_Config.mappedQoS_FlowsToAdd;
            EXPECT_EQ(m.count, 1u);
            if (m.count) {
                EXPECT_EQ(m.elems[0], (uint32_t)s.qfi);
            }
            drb = (int)e.drb_Identity;
        }
        EXPECT_GE(drb, 1) << "no DRB of session " << s.id;
        EXPECT_TRUE(ies.nonCriticalExtension.masterCellGroup_present);
        const auto &mcg = ies.nonCriticalExtension.masterCellGroup;
        void *v = nullptr;
        EXPECT_GE(asn1_uper_decode(&v, asn1_type_nr_rrc_CellGroupConfig, mcg.buf, mcg.len, nullptr),
                  0);
        bool rlc = false;
        if (auto *cg = static_cast<NrRrc_CellGroupConfig *>(v)) {
            for (uint64_t i = 0; i < cg->rlc_BearerToAddModList.count; i++) {
                const auto &b = cg->rlc_BearerToAddModList.elems[i];
                rlc |= b.servedRadioBearer_present && b.servedRadioBearer.choice == 1 &&
                       (int)b.servedRadioBearer.u.drb_Identity == drb;
            }
            asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
        }
        EXPECT_TRUE(rlc) << "no RLC bearer of DRB " << drb;
        return drb;
    }
    // The DL tunnel of a PDUSessionResourceSetupResponseTransfer: its TEID
    // (0 when none), with the QFIs it carries.
    uint32_t dl_teid(const ASN1OctetString &o, std::vector<int> *qfis)
    {
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, o.buf,
                             o.len, nullptr) <= 0 ||
            !v)
            return 0;
        auto *t = static_cast<Ngap_PDUSessionResourceSetupResponseTransfer *>(v);
        const auto &q = t->dLQosFlowPerTNLInformation;
        uint32_t teid = 0;
        if (q.uPTransportLayerInformation.choice == 0) {
            const ASN1OctetString &te = q.uPTransportLayerInformation.u.gTPTunnel.gTP_TEID;
            for (uint64_t i = 0; i < te.len; i++)
                teid = teid << 8 | te.buf[i];
        }
        for (uint64_t i = 0; i < q.associatedQosFlowList.count; i++)
            qfis->push_back((int)q.associatedQosFlowList.elems[i].qosFlowIdentifier);
        asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, t);
        return teid;
    }
    // The cause of a PDUSessionResourceSetupUnsuccessfulTransfer.
    int unsuccessful_cause(const ASN1OctetString &o)
    {
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceSetupUnsuccessfulTransfer, o.buf,
                             o.len, nullptr) <= 0 ||
            !v)
            return -1;
        auto *t = static_cast<Ngap_PDUSessionResourceSetupUnsuccessfulTransfer *>(v);
        const int c = t->cause.choice == 0 ? (int)t->cause.u.radioNetwork : -1;
        asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupUnsuccessfulTransfer, t);
        return c;
    }
    // The UE with session 1 (5QI 9, QFI 1) set up by its Initial Context
    // Setup, the response taken.
    NrUeCtx *ue_with_session(uint64_t random, uint32_t *dl = nullptr)
    {
        NrUeCtx *u = attached_ue(random);
        if (!u)
            return nullptr;
        const Bytes m = through_security(u, {1, 9, 1});
        DlDcch d(m);
        EXPECT_EQ(d.c1(), 0);
        if (d.c1() != 0)
            return nullptr;
        reconfiguration_complete(u, d.reconf().rrc_TransactionIdentifier);
        NgPdu rsp = next();
        EXPECT_EQ(rsp.code(), 14);
        EXPECT_EQ(rsp.kind(), 1);
        const auto *ok = rsp.ie<Ngap_PDUSessionResourceSetupListCxtRes>(
                72, asn1_type_ngap_PDUSessionResourceSetupListCxtRes);
        std::vector<int> qfis;
        if (dl && ok && ok->count)
            *dl = dl_teid(ok->elems[0].pDUSessionResourceSetupResponseTransfer, &qfis);
        return u;
    }
    void dissect(const NgPdu &p, const std::vector<std::string> &want)
    {
        if (access("/usr/bin/tshark", X_OK) != 0) {
            tshark_missing = true;
            return;
        }
        nr_rrc_pcap::expect_in_order(
                nr_rrc_pcap::tshark_view("ngap", p.bytes.data(), p.bytes.size()), want);
    }
    void dissect_rrc(const Bytes &msg, const std::vector<std::string> &want)
    {
        if (access("/usr/bin/tshark", X_OK) != 0) {
            tshark_missing = true;
            return;
        }
        nr_rrc_pcap::expect_in_order(
                nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", msg.data(), msg.size()), want);
    }
    bool tshark_missing = false;
};

// Initial Context Setup with session 1 (5QI 9, QFI 1): after security the
// RRCReconfiguration carries the NAS PDU, SRB2 and the session's DRB (SDAP
// of PDU session 1 mapping QFI 1, its RLC bearer in the master cell group);
// its completion gives the Initial Context Setup Response listing session 1
// with a GTP-U DL tunnel for QFI 1, and nothing failed.
TEST_F(NrNgapSession, InitialContextSetupSetsUpTheSession)
{
    NrUeCtx *u = attached_ue(70);
    ASSERT_NE(u, nullptr);
    const Session s = {1, 9, 1};
    const Bytes m = through_security(u, s);
    DlDcch d(m);
    ASSERT_EQ(d.c1(), 0); // rrcReconfiguration
    const int drb = check_drb(d, s);
    const auto &ies = d.reconf().criticalExtensions.u.rrcReconfiguration;
    EXPECT_TRUE(ies.nonCriticalExtension.dedicatedNAS_MessageList_present);
    EXPECT_EQ(ies.radioBearerConfig.srb_ToAddModList.count, 1u); // SRB2
    dissect_rrc(m, {"rrcReconfiguration", "srb-ToAddModList", "drb-ToAddModList", "sdap-Config",
                    "pdu-Session: 1", "mappedQoS-FlowsToAdd", "masterCellGroup",
                    "rlc-BearerToAddModList", "drb-Identity: " + std::to_string(drb)});
    ASSERT_NE(rbs_find_rb(&u->c.rbs, RB_TYPE_DRB, drb), nullptr);

    reconfiguration_complete(u, d.reconf().rrc_TransactionIdentifier);
    NgPdu rsp = next();
    ASSERT_EQ(rsp.code(), 14);
    EXPECT_EQ(rsp.kind(), 1); // successful outcome
    const auto *ok = rsp.ie<Ngap_PDUSessionResourceSetupListCxtRes>(
            72, asn1_type_ngap_PDUSessionResourceSetupListCxtRes);
    ASSERT_NE(ok, nullptr);
    ASSERT_EQ(ok->count, 1u);
    EXPECT_EQ(ok->elems[0].pDUSessionID, 1u);
    std::vector<int> qfis;
    EXPECT_NE(dl_teid(ok->elems[0].pDUSessionResourceSetupResponseTransfer, &qfis), 0u);
    EXPECT_EQ(qfis, std::vector<int>{1});
    EXPECT_EQ(rsp.ie<Ngap_PDUSessionResourceFailedToSetupListCxtRes>(
                      55, asn1_type_ngap_PDUSessionResourceFailedToSetupListCxtRes),
              nullptr);
    dissect(rsp, {"InitialContextSetupResponse", "PDUSessionResourceSetupListCxtRes",
                  "pDUSessionID: 1", "gTP-TEID", "associatedQosFlowList"});
    EXPECT_EQ(u->cn_bearer_proc_type, 0);
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// Initial Context Setup whose only session has a 5QI without template (and
// no 5QI 9 fallback): Initial Context Setup Failure with radio-resources-
// not-available listing the session, no security activation, and the UE
// keeps no session.
TEST_F(NrNgapSession, InitialContextSetupWithoutUsableSessionFails)
{
    NrUeCtx *u = attached_ue(75);
    ASSERT_NE(u, nullptr);
    cell->unsupported_5qi_fallback = 0;
    amf_send(initial_context_setup(u, {1, 7, 1}));
    NgPdu f = next();
    ASSERT_EQ(f.code(), 14);
    EXPECT_EQ(f.kind(), 2); // unsuccessful outcome
    EXPECT_EQ(f.cause(), std::make_pair(0, (int)NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE));
    const auto *l = f.ie<Ngap_PDUSessionResourceFailedToSetupListCxtFail>(
            132, asn1_type_ngap_PDUSessionResourceFailedToSetupListCxtFail);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 1u);
    EXPECT_EQ(l->elems[0].pDUSessionID, 1u);
    dissect(f, {"InitialContextSetupFailure", "PDUSessionResourceFailedToSetupListCxtFail",
                "radio-resources-not-available"});
    EXPECT_FALSE(srb_has_data(u));
    EXPECT_EQ(enb_pdu_session_find(&u->c, 1), nullptr);
    EXPECT_EQ(u->drb_count, 0);
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// PDU Session Resource Setup after the Initial Context Setup: session 2
// (5QI 9, QFI 5) gets its DRB in an RRCReconfiguration with the NAS PDU and
// is answered with its DL tunnel once the reconfiguration completes; a
// session whose 5QI has no template fails with not-supported-5QI-value,
// alone (answered at once, the NAS PDU sent in a DLInformationTransfer) or
// next to one set up. With the 5QI 9 fallback of the cell the same 5QI is
// set up on the 5QI 9 template.
TEST_F(NrNgapSession, PduSessionSetupAddsASession)
{
    struct Case {
        const char *name;
        std::vector<Session> list;
        bool fallback;
        std::vector<int> set_up, failed;
    } cases[] = {
            {"second session", {{2, 9, 5}}, false, {2}, {}},
            {"no template", {{3, 7, 1}}, false, {}, {3}},
            {"one of two", {{4, 7, 1}, {5, 9, 2}}, false, {5}, {4}},
            {"fallback", {{6, 7, 3}}, true, {6}, {}},
    };
    uint64_t r = 80;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        NrUeCtx *u = ue_with_session(r++);
        ASSERT_NE(u, nullptr);
        cell->unsupported_5qi_fallback = k.fallback;
        amf_send(session_setup(u, k.list));
        // A NAS PDU alone goes on SRB2, which the UE has by now.
        const Bytes m = srb_msg(u, k.set_up.empty() ? 2 : 1);
        DlDcch d(m);
        if (k.set_up.empty()) {
            EXPECT_EQ(d.c1(), 5); // dlInformationTransfer with the NAS PDU
            dissect_rrc(m, {"dlInformationTransfer", "dedicatedNAS-Message"});
        } else {
            ASSERT_EQ(d.c1(), 0);
            for (const Session &s : k.list)
                if (std::find(k.set_up.begin(), k.set_up.end(), s.id) != k.set_up.end())
                    check_drb(d, s);
            EXPECT_EQ(d.reconf()
                              .criticalExtensions.u.rrcReconfiguration.radioBearerConfig
                              .drb_ToAddModList.count,
                      k.set_up.size());
            dissect_rrc(m, {"rrcReconfiguration", "drb-ToAddModList", "sdap-Config",
                            "pdu-Session: " + std::to_string(k.set_up[0]),
                            "dedicatedNAS-MessageList"});
            reconfiguration_complete(u, d.reconf().rrc_TransactionIdentifier);
        }
        NgPdu rsp = next();
        ASSERT_EQ(rsp.code(), 29);
        EXPECT_EQ(rsp.kind(), 1);
        std::vector<int> ok_ids, failed_ids;
        if (const auto *ok = rsp.ie<Ngap_PDUSessionResourceSetupListSURes>(
                    75, asn1_type_ngap_PDUSessionResourceSetupListSURes))
            for (uint64_t i = 0; i < ok->count; i++) {
                ok_ids.push_back((int)ok->elems[i].pDUSessionID);
                std::vector<int> qfis;
                EXPECT_NE(dl_teid(ok->elems[i].pDUSessionResourceSetupResponseTransfer, &qfis), 0u);
                EXPECT_EQ(qfis.size(), 1u);
            }
        if (const auto *f = rsp.ie<Ngap_PDUSessionResourceFailedToSetupListSURes>(
                    58, asn1_type_ngap_PDUSessionResourceFailedToSetupListSURes))
            for (uint64_t i = 0; i < f->count; i++) {
                failed_ids.push_back((int)f->elems[i].pDUSessionID);
                EXPECT_EQ(
                        unsuccessful_cause(f->elems[i].pDUSessionResourceSetupUnsuccessfulTransfer),
                        (int)NGAP_RN_NOT_SUPPORTED_5QI_VALUE);
            }
        EXPECT_EQ(ok_ids, k.set_up);
        EXPECT_EQ(failed_ids, k.failed);
        dissect(rsp, {"PDUSessionResourceSetupResponse"});
        // What the UE keeps: session 1 and those set up.
        int sessions = 0;
        PduSession *s;
        list_for_each_entry(s, &u->c.erab_list, link) sessions += s->type == CN_BEARER_AMF;
        EXPECT_EQ(sessions, 1 + (int)k.set_up.size());
        EXPECT_EQ(u->cn_bearer_proc_type, 0);
    }
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// PDU Session Resource Release Command of session 1: an RRCReconfiguration
// releasing its DRB, then the Release Response listing it; the DRB and the
// session are gone.
TEST_F(NrNgapSession, ReleaseCommandReleasesTheDrb)
{
    NrUeCtx *u = ue_with_session(90);
    ASSERT_NE(u, nullptr);
    const PduSession *s1 = enb_pdu_session_find(&u->c, 1);
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s1->flows[1], nullptr);
    ASSERT_NE(s1->flows[1]->drb, nullptr);
    const int drb = s1->flows[1]->drb->identity;
    AmfPdu p(AP_INITIATING_MESSAGE, 28, asn1_type_ngap_PDUSessionResourceReleaseCommand, 0);
    p.ids(kAmfUeId, u->c.enb_ue_id);
    auto *l = p.add<Ngap_PDUSessionResourceToReleaseListRelCmd>(
            79, asn1_type_ngap_PDUSessionResourceToReleaseListRelCmd, 0);
    auto *it = ng_test::grow(l);
    it->pDUSessionID = 1;
    Ngap_PDUSessionResourceReleaseCommandTransfer t = {};
    t.cause.choice = 2; // nas
    uint8_t *buf = nullptr;
    const int64_t n =
            asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceReleaseCommandTransfer, &t);
    ASSERT_GT(n, 0);
    asn1_set_octet_string_bytes(&it->pDUSessionResourceReleaseCommandTransfer, buf, (size_t)n);
    asn1_free(buf);
    amf_send(p);
    const Bytes m = srb_msg(u);
    DlDcch d(m);
    ASSERT_EQ(d.c1(), 0);
    const auto &rel =
            d.reconf().criticalExtensions.u.rrcReconfiguration.radioBearerConfig.drb_ToReleaseList;
    ASSERT_EQ(rel.count, 1u);
    EXPECT_EQ((int)rel.elems[0], drb);
    dissect_rrc(m, {"rrcReconfiguration", "drb-ToReleaseList"});
    reconfiguration_complete(u, d.reconf().rrc_TransactionIdentifier);
    NgPdu rsp = next();
    ASSERT_EQ(rsp.code(), 28);
    EXPECT_EQ(rsp.kind(), 1);
    const auto *rl = rsp.ie<Ngap_PDUSessionResourceReleasedListRelRes>(
            70, asn1_type_ngap_PDUSessionResourceReleasedListRelRes);
    ASSERT_NE(rl, nullptr);
    ASSERT_EQ(rl->count, 1u);
    EXPECT_EQ(rl->elems[0].pDUSessionID, 1u);
    dissect(rsp, {"PDUSessionResourceReleaseResponse", "pDUSessionID: 1"});
    EXPECT_EQ(enb_pdu_session_find(&u->c, 1), nullptr);
    EXPECT_EQ(rbs_find_rb(&u->c.rbs, RB_TYPE_DRB, drb), nullptr);
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// The UL user plane of the session's default DRB: an SDU with its SDAP
// header (QFI 1) reaches the UPF as a G-PDU to the session's UL TEID with
// the payload alone and a UL PDU session container of QFI 1; an SDAP
// control PDU on the same DRB never reaches it.
TEST_F(NrNgapSession, UplinkSduReachesTheUpf)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(GTP_U_PORT);
    a.sin_addr.s_addr = htonl(0x7f000000u | kUpfHost);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
        close(fd);
        GTEST_SKIP() << "127.0.0.77:2152 is taken";
    }
    NrUeCtx *u = ue_with_session(95);
    ASSERT_NE(u, nullptr);
    const PduSession *s1 = enb_pdu_session_find(&u->c, 1);
    ASSERT_NE(s1, nullptr);
    Rb *drb = s1->flows[1] ? s1->flows[1]->drb : nullptr;
    ASSERT_NE(drb, nullptr);
    ASSERT_NE(drb->deliver, nullptr);
    const Bytes payload = {0x45, 0x00, 0x00, 0x14, 0xde, 0xad, 0xbe, 0xef};
    const Bytes control = {0x01}; // D/C clear
    Bytes data = {0x81};          // D/C set, QFI 1
    data.insert(data.end(), payload.begin(), payload.end());
    drb->deliver(drb->deliver_opaque, pdcp_packet_new(control.data(), (int)control.size()));
    drb->deliver(drb->deliver_opaque, pdcp_packet_new(data.data(), (int)data.size()));
    std::vector<Bytes> got;
    uint8_t buf[2048];
    run(
            [&] {
                const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0)
                    got.emplace_back(buf, buf + n);
                return got.size() >= 2;
            },
            500);
    close(fd);
    ASSERT_EQ(got.size(), 1u) << "one G-PDU, the control PDU dropped";
    const Bytes &g = got[0];
    // GTP-U (TS 29.281 5.1): version 1, PT, E; G-PDU; the TEID; then the
    // PDU session container (TS 38.415 5.5.2.2: UL PDU SESSION INFORMATION).
    ASSERT_GE(g.size(), 16u);
    EXPECT_EQ(g[0] & 0xe4, 0x24);
    EXPECT_EQ(g[1], 0xff);
    EXPECT_EQ((uint32_t)g[4] << 24 | g[5] << 16 | g[6] << 8 | g[7], kUpfTeid + 1);
    ASSERT_EQ(g[11], 0x85);
    const size_t ext = 4u * g[12];
    ASSERT_GE(g.size(), 12 + ext);
    EXPECT_EQ(g[13] >> 4, 1) << "UL PDU session information";
    EXPECT_EQ(g[14] & 0x3f, 1) << "QFI";
    EXPECT_EQ(g[12 + ext - 1], 0) << "no further extension";
    EXPECT_EQ(Bytes(g.begin() + 12 + (long)ext, g.end()), payload);
}

// The DL user plane: a G-PDU to the session's DL TEID (DL PDU session
// container, QFI 1) reaches the UE on the session's DRB as a PDCP SDU of
// the payload alone (no DL SDAP header configured, NEA0).
TEST_F(NrNgapSession, DownlinkGpduReachesTheDrb)
{
    uint32_t teid = 0;
    NrUeCtx *u = ue_with_session(97, &teid);
    ASSERT_NE(u, nullptr);
    ASSERT_NE(teid, 0u);
    sockaddr_storage gtp = {};
    socklen_t glen = sizeof(gtp);
    ASSERT_NE(real_net->gtp, nullptr);
    ASSERT_EQ(getsockname(real_net->gtp->fd, reinterpret_cast<sockaddr *>(&gtp), &glen), 0);
    const PduSession *s1 = enb_pdu_session_find(&u->c, 1);
    ASSERT_NE(s1, nullptr);
    Rb *drb = s1->flows[1] ? s1->flows[1]->drb : nullptr;
    ASSERT_NE(drb, nullptr);
    const Bytes payload = {0x45, 0x00, 0x00, 0x14, 0x01, 0x02, 0x03, 0x04, 0x05};
    // GTP-U with E: sequence 0, N-PDU 0, next 0x85; the container (length
    // 1: DL PDU SESSION INFORMATION, QFI 1, no further extension).
    Bytes g = {0x34,
               0xff,
               0,
               0,
               (uint8_t)(teid >> 24),
               (uint8_t)(teid >> 16),
               (uint8_t)(teid >> 8),
               (uint8_t)teid,
               0,
               0,
               0,
               0x85,
               0x01,
               0x00,
               0x01,
               0x00};
    g.insert(g.end(), payload.begin(), payload.end());
    const uint16_t len = (uint16_t)(g.size() - 8);
    g[2] = (uint8_t)(len >> 8);
    g[3] = (uint8_t)len;
    const int fd = socket(gtp.ss_family, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sendto(fd, g.data(), g.size(), 0, reinterpret_cast<sockaddr *>(&gtp), glen),
              (ssize_t)g.size());
    close(fd);
    const uint32_t bit = drb->lc_index < 32 ? 1u << (31 - drb->lc_index) : 0;
    ASSERT_TRUE(run([&] { return (u->c.rbs.lc_has_data & bit) != 0; }, 2000))
            << "nothing on the DRB";
    uint8_t buf[2048];
    int nd = 0, poll = 0;
    const int n = rlc_get_pdu(drb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
    // RLC AMD header and PDCP data header of 18-bit SNs, 3 bytes each.
    ASSERT_EQ(n, 6 + (int)payload.size());
    EXPECT_EQ(Bytes(buf + 6, buf + n), payload);
}

} // namespace
