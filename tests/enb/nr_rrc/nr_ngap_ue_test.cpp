// NGAP UE-associated signalling of NR UEs with the RRC procedures it
// drives, in the in-process standalone cell of the DCCH tests whose base
// station talks over the user-space SCTP stack to an AMF played by the test.
// Checked: Downlink NAS Transport reaches the UE's SRB1 as a
// DLInformationTransfer with the NAS PDU (and stores the AMF UE NGAP ID);
// one for an unknown RAN UE id gives an Error Indication; Initial Context
// Setup gives a SecurityModeCommand with the chosen algorithms, integrity-
// protected and not ciphered, whose MAC-I matches an independent NIA2 over
// K_RRCint derived from the given K_gNB (nr_nia2.py, TS 33.501 A.8); the
// SecurityModeComplete (with a MAC-I from the same model) leads to the
// capability enquiry, or with capabilities known to the RRCReconfiguration
// whose completion answers the AMF; a bad MAC-I releases through the AMF;
// UE Context Release Command gives RRCRelease on SRB1 and a release
// complete without recommended cells. tshark reads every PDU without
// malformed marks.
#include "nr_dcch_fixture.h"

#include "enb/nr_rrc/nr_rrc_release.h"
#include "enb/nr_rrc/nr_rrc_security.h"
#include "l2/rlc.h"

#include <gtest/gtest.h>

namespace
{

using namespace nr_dcch_test;

const Bytes kKey = {0x2f, 0x31, 0x46, 0x8a, 0x10, 0x55, 0x9e, 0x03, 0x7c, 0xd2, 0x41,
                    0x68, 0xa0, 0x1b, 0x93, 0xee, 0x05, 0x77, 0x3c, 0xc1, 0x8d, 0x22,
                    0x64, 0xf9, 0x0a, 0xb3, 0x5e, 0x16, 0x49, 0xd7, 0x80, 0x2b};
// A 5GMM status (cause 111, protocol error), readable by tshark.
const Bytes kDlNas = {0x7E, 0x00, 0x64, 0x6F};
constexpr int64_t kAmfUeId = 0x1234567;

// NIA2 of the model: the 4-byte MAC-I, or empty when python3 with the
// cryptography package is missing.
Bytes
model_mac(const Bytes &key, uint32_t count, int direction, const Bytes &msg)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        return {};
    int st = 0;
    const std::string out = norvex_test::run_command(
            "/usr/bin/python3 " NORVEX_SOURCE_DIR "/tests/enb/nr_rrc/nr_nia2.py " + hexs(key) +
                    " " + std::to_string(count) + " 0 " + std::to_string(direction) + " " +
                    hexs(msg) + " 2>&1",
            &st);
    if (st != 0 || out.size() < 8)
        return {};
    Bytes mac;
    for (int i = 0; i < 4; i++)
        mac.push_back((uint8_t)std::stoi(out.substr((size_t)(2 * i), 2), nullptr, 16));
    return mac;
}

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
};

class NrNgapUe : public NrRrcDcch
{
  protected:
    void amf_send(const AmfPdu &p, uint16_t stream = 1)
    {
        const Bytes b = p.encode();
        ASSERT_FALSE(b.empty());
        const int fd = sctp_get_fd(amf_side->eps.back());
        ASSERT_GE(sctp_sendmsg_retry(fd, htonl(SCTP_PPID_NGAP), stream, b.data(), (int)b.size(), 5),
                  0);
    }
    // A UE past RRCSetupComplete, connected, its Initial UE Message taken.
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
    bool srb1_has_data(NrUeCtx *u)
    {
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        const uint32_t bit = rb && rb->lc_index < 32 ? 1u << (31 - rb->lc_index) : 0;
        return (u->c.rbs.lc_has_data & bit) != 0;
    }
    // The PDCP PDUs queued on SRB1 (each RLC AMD PDU of a whole SDU has a
    // 2-byte header with a 12-bit SN).
    std::vector<Bytes> srb1_pdus(NrUeCtx *u)
    {
        std::vector<Bytes> out;
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        uint8_t buf[10000];
        while (rb && srb1_has_data(u)) {
            int nd = 0, poll = 0;
            const int n = rlc_get_pdu(rb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
            if (n <= 8)
                break;
            EXPECT_EQ(buf[0] & 0xb0, 0x80) << "AMD PDU of a whole SDU";
            out.emplace_back(buf + 2, buf + n);
        }
        return out;
    }
    // The one DL-DCCH message of SRB1 once the base station has handled what
    // the AMF sent (PDCP header and MAC-I stripped); its PDCP PDU in *pdcp.
    Bytes srb1_msg(NrUeCtx *u, Bytes *pdcp = nullptr)
    {
        EXPECT_TRUE(run([&] { return srb1_has_data(u); })) << "nothing on SRB1";
        std::vector<Bytes> v = srb1_pdus(u);
        EXPECT_EQ(v.size(), 1u);
        if (v.empty() || v[0].size() < 7)
            return {};
        if (pdcp)
            *pdcp = v[0];
        return Bytes(v[0].begin() + 2, v[0].end() - 4);
    }
    // A UL-DCCH PDU of SRB1 with PDCP SN @p sn and a MAC-I of the model
    // (@p bad_mac: flipped), to the bearer's up-call.
    void ul_protected(NrUeCtx *u, const Bytes &msg, int sn, bool bad_mac, const Bytes &mac)
    {
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        ASSERT_NE(rb, nullptr);
        PacketBuf *p = pdcp_packet_new(msg.data(), (int)msg.size());
        ASSERT_NE(p, nullptr);
        // As PDCP leaves its state once it has delivered SN @p sn (the
        // receive path below the up-call is left out).
        ASSERT_NE(rb->pdcp.entity, nullptr);
        rb->pdcp.entity->entity->rx_deliv = (uint32_t)sn + 1;
        p->data[-2] = (uint8_t)((sn >> 8) & 0x0f);
        p->data[-1] = (uint8_t)sn;
        memcpy(p->data + msg.size(), mac.data(), 4);
        if (bad_mac)
            p->data[msg.size()] ^= 0x01;
        rb->deliver(rb->deliver_opaque, p);
    }
    AmfPdu dl_nas(int64_t ran, const Bytes &nas, int64_t amf = kAmfUeId)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, 4, asn1_type_ngap_DownlinkNASTransport, 1);
        p.ids(amf, ran).nas(nas);
        return p;
    }
    AmfPdu initial_context_setup(NrUeCtx *u, uint16_t nea, uint16_t nia, const Bytes &nas)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, 14, asn1_type_ngap_InitialContextSetupRequest, 0);
        p.ids(kAmfUeId, u->c.enb_ue_id);
        ngap_set_guami(p.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &ng_test::kGuami);
        auto *an = p.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 0);
        const CnSnssai s = {1, 0, 0};
        ngap_set_s_nssai(&ng_test::grow(an)->s_NSSAI, &s);
        auto *sec =
                p.add<Ngap_UESecurityCapabilities>(119, asn1_type_ngap_UESecurityCapabilities, 0);
        const uint8_t ea[2] = {(uint8_t)(nea >> 8), (uint8_t)nea};
        const uint8_t ia[2] = {(uint8_t)(nia >> 8), (uint8_t)nia};
        const uint8_t e[2] = {0xE0, 0x00};
        asn1_set_bit_string_bytes(&sec->nRencryptionAlgorithms, ea, 16);
        asn1_set_bit_string_bytes(&sec->nRintegrityProtectionAlgorithms, ia, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAencryptionAlgorithms, e, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAintegrityProtectionAlgorithms, e, 16);
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(94, asn1_type_ngap_SecurityKey, 0),
                                  kKey.data(), 256);
        if (!nas.empty())
            p.nas(nas);
        return p;
    }
    // Every NGAP PDU checked by tshark's dissector (no malformed marks).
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

// Downlink NAS Transport: the NAS PDU goes to the UE in a DLInformationTransfer
// on SRB1, and the UE takes the AMF UE NGAP ID (its NG context is known now:
// its UL NAS goes to the AMF). For a RAN UE id nobody has: Error Indication
// with unknown-local-UE-NGAP-ID and the AMF UE id of the message.
TEST_F(NrNgapUe, DownlinkNasTransportGivesDlInformationTransfer)
{
    NrUeCtx *u = attached_ue(21);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->amf_ue_id_known, 0);
    amf_send(dl_nas(u->c.enb_ue_id, kDlNas));
    const Bytes msg = srb1_msg(u);
    DlDcch d(msg);
    ASSERT_EQ(d.c1(), 5); // dlInformationTransfer
    const auto &ies =
            d.m->message.u.c1.u.dlInformationTransfer.criticalExtensions.u.dlInformationTransfer;
    ASSERT_TRUE(ies.dedicatedNAS_Message_present);
    EXPECT_EQ(Bytes(ies.dedicatedNAS_Message.buf,
                    ies.dedicatedNAS_Message.buf + ies.dedicatedNAS_Message.len),
              kDlNas);
    dissect_rrc(msg, {"dlInformationTransfer", "dedicatedNAS-Message"});
    EXPECT_EQ(u->amf_ue_id_known, 1);
    EXPECT_EQ((int64_t)u->amf_ue_id, kAmfUeId);
    EXPECT_EQ(u->ng_context, 1);

    amf_send(dl_nas(0xABCDE, kDlNas));
    NgPdu e = next();
    ASSERT_EQ(e.code(), 9); // Error Indication
    EXPECT_EQ(e.cause(), std::make_pair(0, (int)NGAP_RN_UNKNOWN_LOCAL_UE_NGAP_ID));
    EXPECT_EQ(e.amf_ue_id(), kAmfUeId);
    dissect(e, {"ErrorIndication", "unknown-local-UE-NGAP-ID"});
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// Initial Context Setup with NIA2 and NEA0 allowed: SecurityModeCommand on
// SRB1 (nea0, nia2, the security-mode transaction), its MAC-I the NIA2 of
// the model over the PDCP PDU with K_RRCint of the given K_gNB. The
// SecurityModeComplete with the model's UL MAC-I then leads, without
// capabilities, to a UECapabilityEnquiry for nr; with capabilities known, to
// the RRCReconfiguration with the NAS PDU, whose completion gives the Initial
// Context Setup Response. A MAC-I that does not verify makes the base
// station ask the AMF to release the UE (failure-in-radio-interface-procedure).
TEST_F(NrNgapUe, InitialContextSetupActivatesSecurity)
{
    enum Next {
        CAP_ENQUIRY,
        RECONFIGURATION,
        BAD_MAC
    };
    const bool have_model = !model_mac(kKey, 0, 1, {0}).empty();
    for (Next k : {CAP_ENQUIRY, RECONFIGURATION, BAD_MAC}) {
        SCOPED_TRACE(k);
        NrUeCtx *u = attached_ue(30 + (uint64_t)k);
        ASSERT_NE(u, nullptr);
        u->cap_complete = k == RECONFIGURATION;
        amf_send(initial_context_setup(u, 0x0000, 0x4000, kDlNas)); // NIA2 only
        Bytes pdcp;
        const Bytes msg = srb1_msg(u, &pdcp);
        DlDcch d(msg);
        ASSERT_EQ(d.c1(), 4); // securityModeCommand
        const auto &smc = d.m->message.u.c1.u.securityModeCommand;
        ASSERT_EQ(u->c.rrc_trans[smc.rrc_TransactionIdentifier].kind, RRC_TRANS_SECURITY_MODE);
        const auto &a = smc.criticalExtensions.u.securityModeCommand.securityConfigSMC
                                .securityAlgorithmConfig;
        EXPECT_EQ(a.cipheringAlgorithm, 0u);
        ASSERT_TRUE(a.integrityProtAlgorithm_present);
        EXPECT_EQ(a.integrityProtAlgorithm, 2u);
        EXPECT_EQ(Bytes(u->k_gnb, u->k_gnb + 32), kKey);
        dissect_rrc(msg, {"securityModeCommand", "cipheringAlgorithm: nea0",
                          "integrityProtAlgorithm: nia2"});
        // Not ciphered: the message is in the clear; the MAC-I is NIA2's.
        const uint32_t sn = (uint32_t)((pdcp[0] & 0x0f) << 8 | pdcp[1]);
        if (have_model) {
            EXPECT_EQ(Bytes(pdcp.end() - 4, pdcp.end()),
                      model_mac(kKey, sn, 1, Bytes(pdcp.begin(), pdcp.end() - 4)));
        }

        // The UE's answer on SRB1 (its second UL PDU: SN 1).
        const Bytes smcc = uper(asn1_type_nr_rrc_UL_DCCH_Message,
                                "{ message c1: securityModeComplete: { rrc-TransactionIdentifier " +
                                        std::to_string(smc.rrc_TransactionIdentifier) +
                                        ", criticalExtensions securityModeComplete: { } } }");
        Bytes ul_pdcp = {0x00, 0x01};
        ul_pdcp.insert(ul_pdcp.end(), smcc.begin(), smcc.end());
        Bytes mac = have_model ? model_mac(kKey, 1, 0, ul_pdcp) : Bytes(4, 0);
        if (!have_model) {
            // Without the model the MAC-I comes from the base station's own
            // integrity context, checked above against nothing.
            if (k != BAD_MAC)
                continue;
        }
        ul_protected(u, smcc, 1, k == BAD_MAC, mac);
        // The security-mode transaction is over (its slot may serve the next
        // procedure).
        EXPECT_NE(u->c.rrc_trans[smc.rrc_TransactionIdentifier].kind, RRC_TRANS_SECURITY_MODE);
        EXPECT_EQ(mlog.has("integrity check failed"), k == BAD_MAC);
        if (k == BAD_MAC) {
            EXPECT_EQ(u->security_active, 0);
            NgPdu rq = next();
            ASSERT_EQ(rq.code(), 42); // UE Context Release Request
            EXPECT_EQ(rq.cause(), std::make_pair(0, 24));
            EXPECT_EQ(rq.amf_ue_id(), kAmfUeId);
            dissect(rq, {"UEContextReleaseRequest", "failure-in-radio-interface-procedure"});
            continue;
        }
        EXPECT_EQ(u->security_active, 1);
        const Bytes m2 = srb1_msg(u);
        DlDcch d2(m2);
        if (k == CAP_ENQUIRY) {
            ASSERT_EQ(d2.c1(), 6); // ueCapabilityEnquiry
            const auto &l = d2.m->message.u.c1.u.ueCapabilityEnquiry.criticalExtensions.u
                                    .ueCapabilityEnquiry.ue_CapabilityRAT_RequestList;
            ASSERT_EQ(l.count, 1u);
            EXPECT_EQ(l.elems[0].rat_Type, 0u); // nr
            dissect_rrc(m2, {"ueCapabilityEnquiry", "rat-Type: nr"});
            continue;
        }
        ASSERT_EQ(d2.c1(), 0); // rrcReconfiguration
        const auto &rr = d2.m->message.u.c1.u.rrcReconfiguration;
        const auto &ext = rr.criticalExtensions.u.rrcReconfiguration.nonCriticalExtension;
        ASSERT_TRUE(ext.dedicatedNAS_MessageList_present);
        ASSERT_EQ(ext.dedicatedNAS_MessageList.count, 1u);
        const ASN1OctetString &n = ext.dedicatedNAS_MessageList.elems[0];
        EXPECT_EQ(Bytes(n.buf, n.buf + n.len), kDlNas);
        ul(u, uper(asn1_type_nr_rrc_UL_DCCH_Message,
                   "{ message c1: rrcReconfigurationComplete: { rrc-TransactionIdentifier " +
                           std::to_string(rr.rrc_TransactionIdentifier) +
                           ", criticalExtensions rrcReconfigurationComplete: { } } }"));
        NgPdu rsp = next();
        ASSERT_EQ(rsp.code(), 14);
        EXPECT_EQ(rsp.kind(), 1); // successful outcome
        EXPECT_EQ(rsp.amf_ue_id(), kAmfUeId);
        EXPECT_EQ(rsp.ran_ue_id(), u->c.enb_ue_id);
        dissect(rsp, {"InitialContextSetupResponse"});
    }
    if (!have_model)
        NORVEX_SKIP("python3 with the cryptography package not found: no NIA2 model");
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// Initial Context Setup of a UE whose security capabilities meet none of the
// cell's integrity algorithms (NIA3 only, NIA0 forbidden): Initial Context
// Setup Failure with encryption-and-or-integrity-protection-algorithms-not-
// supported, nothing on SRB1.
TEST_F(NrNgapUe, InitialContextSetupWithoutCommonAlgorithmFails)
{
    NrUeCtx *u = attached_ue(40);
    ASSERT_NE(u, nullptr);
    u->c.cell_common->integ_algo_null_allowed = 0;
    amf_send(initial_context_setup(u, 0x0000, 0x2000, {})); // NIA3 only
    NgPdu f = next();
    ASSERT_EQ(f.code(), 14);
    EXPECT_EQ(f.kind(), 2); // unsuccessful outcome
    EXPECT_EQ(f.cause(), std::make_pair(0, (int)NGAP_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED));
    EXPECT_TRUE(mlog.has("NEA0 or NIA0 usage forbidden\n"));
    EXPECT_FALSE(srb1_has_data(u));
    dissect(f, {"InitialContextSetupFailure", "encryption-and-or-integrity-protection"});
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// UE Context Release Command, by the id pair and by the AMF UE id alone:
// RRCRelease on SRB1 (with the cell's reselection priorities absent), the
// UE's removal armed, and UE Context Release Complete with both ids and the
// NR location but no recommended cells.
TEST_F(NrNgapUe, UeContextReleaseCommandReleasesTheUe)
{
    for (bool pair : {true, false}) {
        SCOPED_TRACE(pair);
        NrUeCtx *u = attached_ue(pair ? 50 : 51);
        ASSERT_NE(u, nullptr);
        const int64_t amf = kAmfUeId + (pair ? 0 : 1);
        amf_send(dl_nas(u->c.enb_ue_id, kDlNas, amf));
        ASSERT_FALSE(srb1_msg(u).empty());
        AmfPdu p(AP_INITIATING_MESSAGE, 41, asn1_type_ngap_UEContextReleaseCommand, 0);
        auto *ids = p.add<Ngap_UE_NGAP_IDs>(114, asn1_type_ngap_UE_NGAP_IDs, 0);
        if (pair) {
            ids->choice = 0;
            asn1_bigint_set_u64(&ids->u.uE_NGAP_ID_pair.aMF_UE_NGAP_ID, (uint64_t)amf);
            ids->u.uE_NGAP_ID_pair.rAN_UE_NGAP_ID = (uint32_t)u->c.enb_ue_id;
        } else {
            ids->choice = 1;
            asn1_bigint_set_u64(&ids->u.aMF_UE_NGAP_ID, (uint64_t)amf);
        }
        auto *cause = p.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
        cause->choice = 1; // transport
        cause->u.transport = 1;
        amf_send(p);
        NgPdu cpl = next();
        ASSERT_EQ(cpl.code(), 41);
        EXPECT_EQ(cpl.kind(), 1);
        EXPECT_EQ(cpl.amf_ue_id(), amf);
        EXPECT_EQ(cpl.ran_ue_id(), u->c.enb_ue_id);
        EXPECT_EQ(cpl.ie<Ngap_InfoOnRecommendedCellsAndRANNodesForPaging>(
                          32, asn1_type_ngap_InfoOnRecommendedCellsAndRANNodesForPaging),
                  nullptr);
        const auto *uli =
                cpl.ie<Ngap_UserLocationInformation>(121, asn1_type_ngap_UserLocationInformation);
        ASSERT_NE(uli, nullptr);
        EXPECT_EQ(uli->choice, 1u); // NR
        dissect(cpl, {"UEContextReleaseComplete", "userLocationInformationNR"});
        const Bytes msg = srb1_msg(u);
        DlDcch d(msg);
        ASSERT_EQ(d.c1(), 2); // rrcRelease
        EXPECT_FALSE(d.m->message.u.c1.u.rrcRelease.criticalExtensions.u.rrcRelease
                             .suspendConfig_present);
        dissect_rrc(msg, {"rrcRelease"});
        EXPECT_TRUE(ue_is_being_removed(&u->c));
    }
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// The operator's release: a redirect type beyond the cell's (empty) table
// still releases the UE (no AMF context: locally, RRCRelease on SRB1) and
// reports "Unknown redirect type 3"; a suspension asked for reports that
// the UE cannot be made RRC-inactive.
TEST_F(NrNgapUe, OperatorReleaseReportsItsErrors)
{
    struct Case {
        int redirect_type;
        int suspend;
        const char *err;
    } cases[] = {{3, 0, "Unknown redirect type 3"},
                 {-1, 1, "UE cannot be sent in RRC Inactive mode"},
                 {-1, 0, ""}};
    int i = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.err);
        NrUeCtx *u = attached_ue(60 + (uint64_t)i++);
        ASSERT_NE(u, nullptr);
        char err[96] = "";
        EXPECT_EQ(enb_nr_release_ue(u, nullptr, nullptr, k.redirect_type, 0, k.suspend, err,
                                    sizeof(err)),
                  *k.err ? -1 : 0);
        EXPECT_STREQ(err, k.err);
        EXPECT_TRUE(ue_is_being_removed(&u->c));
        DlDcch d(srb1_msg(u));
        EXPECT_EQ(d.c1(), 2); // rrcRelease
    }
}

} // namespace
