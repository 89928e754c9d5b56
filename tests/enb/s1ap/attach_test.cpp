// The first LTE attach with user data, end to end: the RRC-level test UE
// (real MAC-I and ciphering), the test MME over SCTP and a test S-GW UDP
// socket on loopback. RRCConnectionSetupComplete, Initial UE Message,
// Initial Context Setup with one QCI 9 E-RAB, SecurityModeCommand and its
// complete, the capability transfer, the first RRCConnectionReconfiguration
// (SRB2, the DRB of the cell's template, the NAS PDU) and its complete, the
// Initial Context Setup Response with our GTP-U endpoint; a G-PDU of the
// S-GW reaches the UE's DRB, an uplink SDU of the UE reaches the S-GW with
// its TEID and the TOS of the QCI's DSCP (read with IP_RECVTOS); then E-RAB
// Setup, E-RAB Release and UE Context Release (TS 36.413 8.2, 8.3; TS 36.331
// 5.3.3 to 5.3.5; TS 29.281 for the G-PDU). tshark reads one capture of the
// S1AP and GTP-U PDUs: the response's TEID and address, the G-PDUs' TEIDs.
#include "attach_fixture.h"

using namespace attach_test;

TEST_F(Attach, FirstAttachWithUserData)
{
    // EMM Attach request + PDN connectivity request as the UE's first NAS
    // message (its contents are opaque to the base station).
    const Bytes attach_req = {0x07, 0x41, 0x71, 0x08, 0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76,
                              0x98, 0x02, 0xE0, 0x60, 0x00, 0x04, 0x02, 0x01, 0xD0, 0x11};
    // The MME's answer, integrity protected and ciphered (TS 24.301 9.1).
    const Bytes attach_accept = {0x27, 0x1A, 0x2B, 0x3C, 0x4D, 0x01, 0x9E, 0x55,
                                 0x13, 0xC4, 0x80, 0x2F, 0x61, 0x07, 0xAA, 0x3B};
    constexpr uint32_t kMmeId = 0x1234;

    // ---- RRCConnectionSetupComplete → Initial UE Message ----
    LteUeCtx *ue = attach(attach_req);
    Pdu init = next();
    ASSERT_EQ(init.code(), kInitialUeMessage);
    EXPECT_EQ(init.enb_ue_id(), ue->c.enb_ue_id);
    EXPECT_EQ(init.nas(), attach_req);

    // ---- Initial Context Setup Request → SecurityModeCommand ----
    rec = rrc_test::DlRecord();
    const Bytes ics = initial_context_setup(ue, kMmeId, attach_accept).encode();
    ASSERT_TRUE(mme_send_bytes(ics, false));
    EXPECT_EQ(pending(), 0u) << "no failure";
    EXPECT_EQ(ue->mme_ue_id, kMmeId);
    EXPECT_EQ(ue->ambr_dl, 100000000u);
    auto texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_NE(texts[0].find("securityModeCommand"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("integrityProtAlgorithm eia2"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("cipheringAlgorithm eea2"), std::string::npos) << texts[0];
    const int smc_tid = transaction_id(texts[0]);

    // The UE keys itself from K_eNB and checks the command's MAC-I; with
    // python and openssl also against 128-EIA2 computed independently.
    ASSERT_EQ(ue_up.pdus.size(), 1u);
    rbs_set_security(&ue_rbs, 2, 2, kKey.data());
    {
        Rb *usrb1 = rbs_find_rb(&ue_rbs, RB_TYPE_SRB, 1);
        ASSERT_NE(usrb1, nullptr);
        Bytes pdu = ue_up.pdus[0];
        EXPECT_EQ(pdcp_srb_integrity_check(usrb1->pdcp.entity->entity, pdu.data(),
                                           (int)pdu.size() - 4),
                  1);
        if (rrc_test::have_python()) {
            const Bytes k = rrc_test::py_kdf(kKey, 0x15, {{0x04}, {0x02}}); // K_RRCint, EIA2
            ASSERT_EQ(k.size(), 32u);
            const Bytes krrc(k.begin() + 16, k.end());
            const size_t n = pdu.size();
            const uint32_t mac = (uint32_t)pdu[n - 4] << 24 | (uint32_t)pdu[n - 3] << 16 |
                                 (uint32_t)pdu[n - 2] << 8 | pdu[n - 1];
            // The first PDU of SRB1 downlink: COUNT 0, BEARER 0, DIRECTION 1.
            EXPECT_EQ(mac, rrc_test::eia2(krrc, 0, 0, 1, Bytes(pdu.begin(), pdu.end() - 4)));
        }
    }
    ue_up.pdus.clear();

    // ---- SecurityModeComplete (MAC-I, not ciphered) → UECapabilityEnquiry ----
    ue_send_dcch(ue,
                 rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                       "{ message c1: securityModeComplete: { "
                                       "rrc-TransactionIdentifier " +
                                               std::to_string(smc_tid) +
                                               ", criticalExtensions securityModeComplete-r8: "
                                               "{} } }"),
                 true);
    EXPECT_EQ(ue->security_active, 1);
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_NE(texts[0].find("ueCapabilityEnquiry"), std::string::npos) << texts[0];

    // ---- UECapabilityInformation → RRCConnectionReconfiguration (reason 1) ----
    const size_t before_caps = received();
    ue_send_dcch(ue, cap_info(transaction_id(texts[0])));
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    const std::string &rc = texts[0];
    ASSERT_NE(rc.find("rrcConnectionReconfiguration"), std::string::npos) << rc;
    EXPECT_NE(rc.find("srb-ToAddModList { { srb-Identity 2"), std::string::npos) << rc;
    EXPECT_NE(rc.find("drb-ToAddModList { { eps-BearerIdentity 5, drb-Identity 1"),
              std::string::npos)
            << rc;
    EXPECT_NE(rc.find("logicalChannelIdentity 3"), std::string::npos) << rc;
    EXPECT_NE(rc.find("dedicatedInfoNASList { '" + rrc_test::hex(attach_accept) + "'H }"),
              std::string::npos)
            << rc;
    // The template's values, by their TS 36.331 enumeration indices.
    for (const char *v :
         {"discardTimer infinity", "t-PollRetransmit ms45", "pollPDU pInfinity",
          "pollByte kBinfinity", "maxRetxThreshold t32", "t-Reordering ms35", "priority 11",
          "prioritisedBitRate infinity", "bucketSizeDuration ms1000", "logicalChannelGroup 3"})
        EXPECT_NE(rc.find(v, rc.find("drb-ToAddModList")), std::string::npos) << v;
    const int reconf_tid = transaction_id(rc);
    // The capability indication goes up; the context setup is answered
    // only after the reconfiguration completes (the next PDU below).
    ASSERT_TRUE(run([&] { return received() > before_caps; }));
    EXPECT_EQ(next().code(), kUeCapabilityInfoIndication);
    EXPECT_EQ(pending(), 0u);

    // ---- The UE takes the DRB and completes → Initial Context Setup Response ----
    ASSERT_EQ(ue_apply_drbs(&ue_drb_up), 1);
    complete(ue, reconf_tid);
    Pdu resp = next();
    ASSERT_EQ(resp.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(resp.code(), kInitialContextSetup);
    EXPECT_EQ(resp.mme_ue_id(), kMmeId);
    EXPECT_EQ(resp.enb_ue_id(), ue->c.enb_ue_id);
    const auto *l =
            resp.ie<ApIeList>(kIeErabSetupListCtxtSURes, asn1_type_s1ap_E_RABSetupListCtxtSURes);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 1u);
    const auto *it = static_cast<const S1ap_E_RABSetupItemCtxtSURes *>(l->elems[0].value.value);
    EXPECT_EQ(it->e_RAB_ID, 5);
    ASSERT_EQ(it->transportLayerAddress.len, 32u);
    EXPECT_EQ(memcmp(it->transportLayerAddress.buf, "\x7F\x00\x00\x01", 4), 0);
    ASSERT_EQ(it->gTP_TEID.len, 4u);
    const uint32_t enb_teid = (uint32_t)it->gTP_TEID.buf[0] << 24 |
                              (uint32_t)it->gTP_TEID.buf[1] << 16 |
                              (uint32_t)it->gTP_TEID.buf[2] << 8 | it->gTP_TEID.buf[3];
    EXPECT_NE(enb_teid, 0u);
    Erab *e = ue_find_erab_by_id(&ue->c, 5);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->tunnel[0], nullptr);
    EXPECT_EQ(static_cast<GtpuTunnel *>(e->tunnel[0])->teid, enb_teid);
    EXPECT_EQ(e->s1u_peer.teid, kSgwTeid);
    EXPECT_EQ(e->tos, kDscp * 4);

    // ---- Downlink: a G-PDU of the S-GW reaches the UE's DRB ----
    const Bytes dl = ip_packet(0x11, 300);
    const Bytes dl_gpdu = gpdu(enb_teid, dl);
    sgw.send_to(enb->gtp_addr, dl_gpdu);
    ASSERT_TRUE(run_radio(ue, [&] { return !ue_drb_up.sdus.empty(); }))
            << "the G-PDU did not reach the UE's DRB";
    ASSERT_EQ(ue_drb_up.sdus.size(), 1u);
    EXPECT_EQ(ue_drb_up.sdus[0], dl);

    // ---- Uplink: an SDU of the UE reaches the S-GW with its TEID and TOS ----
    const Bytes ul = ip_packet(0x5A, 200);
    Rb *udrb = rbs_find_rb(&ue_rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(udrb, nullptr);
    ASSERT_EQ(rb_send_sdu(udrb, pdcp_packet_new(ul.data(), (int)ul.size()), false, -1), 1);
    Bytes got;
    int tos = -1;
    ASSERT_TRUE(run_radio(ue, [&] { return sgw.recv(&got, &tos); }))
            << "no uplink G-PDU at the S-GW";
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got[0] & 0xE0, 0x20); // version 1
    EXPECT_EQ(got[1], 0xFF);        // G-PDU
    EXPECT_EQ((uint32_t)got[4] << 24 | (uint32_t)got[5] << 16 | (uint32_t)got[6] << 8 | got[7],
              kSgwTeid);
    const size_t off = (got[0] & 0x07) ? 12 : 8;
    ASSERT_GE(got.size(), off);
    EXPECT_EQ(Bytes(got.begin() + (long)off, got.end()), ul);
    EXPECT_EQ(tos, kDscp * 4);
    const Bytes ul_gpdu = got;

    // ---- E-RAB Setup: answered after the reconfiguration completes ----
    const Bytes nas2 = {0x27, 0x5E, 0x6F, 0x70, 0x81, 0x02, 0xD1, 0x8B, 0x44, 0x0F};
    ASSERT_TRUE(mme_send(erab_setup(ue, 6, kSgwTeid2, nas2), false));
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("drb-ToAddModList { { eps-BearerIdentity 6, drb-Identity 2"),
              std::string::npos)
            << texts[0];
    EXPECT_NE(texts[0].find("dedicatedInfoNASList { '" + rrc_test::hex(nas2) + "'H }"),
              std::string::npos)
            << texts[0];
    EXPECT_EQ(pending(), 0u) << "answered before the reconfiguration completed";
    DrbUpper drb2_up;
    ASSERT_EQ(ue_apply_drbs(&drb2_up), 1);
    complete(ue, transaction_id(texts[0]));
    Pdu sr = next();
    ASSERT_EQ(sr.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(sr.code(), kErabSetup);
    const auto *sl =
            sr.ie<ApIeList>(kIeSetupListBearerSURes, asn1_type_s1ap_E_RABSetupListBearerSURes);
    ASSERT_NE(sl, nullptr);
    ASSERT_EQ(sl->count, 1u);
    const auto *si = static_cast<const S1ap_E_RABSetupItemBearerSURes *>(sl->elems[0].value.value);
    EXPECT_EQ(si->e_RAB_ID, 6);
    ASSERT_EQ(si->gTP_TEID.len, 4u);
    const uint32_t teid2 = (uint32_t)si->gTP_TEID.buf[0] << 24 |
                           (uint32_t)si->gTP_TEID.buf[1] << 16 |
                           (uint32_t)si->gTP_TEID.buf[2] << 8 | si->gTP_TEID.buf[3];
    EXPECT_NE(teid2, 0u);
    EXPECT_NE(teid2, enb_teid);

    // ---- E-RAB Release of the second bearer ----
    ASSERT_TRUE(mme_send(erab_release(ue, 6), false));
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_NE(texts[0].find("rrcConnectionReconfiguration"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("drb-ToReleaseList { 2 }"), std::string::npos) << texts[0];
    complete(ue, transaction_id(texts[0]));
    Pdu rr = next();
    ASSERT_EQ(rr.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(rr.code(), kErabRelease);
    const auto *rl = rr.ie<ApIeList>(kIeReleaseListBearerRelComp,
                                     asn1_type_s1ap_E_RABReleaseListBearerRelComp);
    ASSERT_NE(rl, nullptr);
    ASSERT_EQ(rl->count, 1u);
    EXPECT_EQ(*static_cast<const int32_t *>(rl->elems[0].value.value), 6);
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 6), nullptr);
    EXPECT_NE(ue_find_erab_by_id(&ue->c, 5), nullptr);

    // ---- UE Context Release ----
    MmePdu rel(AP_INITIATING_MESSAGE, kUeContextRelease, asn1_type_s1ap_UEContextReleaseCommand, 0);
    auto *ids = rel.add<S1ap_UE_S1AP_IDs>(99, asn1_type_s1ap_UE_S1AP_IDs, 0);
    ids->choice = 0;
    ids->u.uE_S1AP_ID_pair.mME_UE_S1AP_ID = kMmeId;
    ids->u.uE_S1AP_ID_pair.eNB_UE_S1AP_ID = (uint32_t)ue->c.enb_ue_id;
    auto *cause = rel.add<S1ap_Cause>(2, asn1_type_s1ap_Cause, 1);
    cause->choice = 2; // nas
    cause->u.nas = 0;  // normal-release
    ASSERT_TRUE(mme_send(rel, true));
    Pdu rc2 = next();
    EXPECT_EQ(rc2.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(rc2.code(), kUeContextRelease);
    EXPECT_EQ(rc2.mme_ue_id(), kMmeId);
    bool released = false;
    for (const std::string &t : ue_texts(ue))
        released |= t.find("rrcConnectionRelease") != std::string::npos;
    EXPECT_TRUE(released);
    EXPECT_TRUE(!alive(ue) || ue_is_being_removed(&ue->c));

    // ---- One capture of the S1AP and GTP-U PDUs, read by tshark ----
    char teid_hex[16], gtp_dl[32], gtp_ul[32];
    snprintf(teid_hex, sizeof teid_hex, "%08x", enb_teid);
    snprintf(gtp_dl, sizeof gtp_dl, "|0xff|0x%08x|", enb_teid);
    snprintf(gtp_ul, sizeof gtp_ul, "|0xff|0x%08x|", kSgwTeid);
    const auto rows =
            tshark_capture({{"s1ap", init.bytes},
                            {"s1ap", ics},
                            {"s1ap", resp.bytes},
                            {"gtp", dl_gpdu},
                            {"gtp", ul_gpdu}},
                           {"s1ap.procedureCode", "s1ap.gTP_TEID", "s1ap.transportLayerAddressIPv4",
                            "gtp.message", "gtp.teid", "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the capture was not checked";
    // Every DL-DCCH message of the attach decodes in tshark's lte_rrc.
    const auto rrc_rows = rrc_test::RrcUeHarness::tshark(
            rec.dcch, std::vector<int>(rec.dcch.size(), RRC_HOOK_DL_DCCH), {"_ws.malformed"});
    EXPECT_EQ(rrc_rows.size(), rec.dcch.size());
    for (const std::string &r : rrc_rows)
        EXPECT_TRUE(r.empty()) << "malformed DL-DCCH: " << r;
    ASSERT_EQ(rows.size(), 5u);
    for (const std::string &r : rows)
        EXPECT_EQ(r.back(), '|') << "malformed: " << r; // _ws.malformed empty
    // The response: procedure 9, our TEID and IPv4 address.
    EXPECT_EQ(rows[2].rfind("9|", 0), 0u) << rows[2];
    EXPECT_NE(rows[2].find(std::string("|") + teid_hex + "|127.0.0.1|"), std::string::npos)
            << rows[2];
    // The G-PDUs (message type 255) on that TEID downlink, on the S-GW's uplink.
    EXPECT_NE(rows[3].find(gtp_dl), std::string::npos) << rows[3];
    EXPECT_NE(rows[4].find(gtp_ul), std::string::npos) << rows[4];
}

// Once the first reconfiguration has given the UE SRB2, a Downlink NAS
// Transport's DLInformationTransfer goes on SRB2, not on SRB1 (TS 36.331
// 5.6.1.2: SRB2 when it is configured).
TEST_F(Attach, DownlinkNasTransportGoesOnSrb2OnceConfigured)
{
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(0x2222, &teid);
    ASSERT_NE(ue, nullptr);
    Rb *srb1 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    Rb *srb2 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 2);
    ASSERT_NE(srb1, nullptr);
    ASSERT_NE(srb2, nullptr);
    ue_read_dcch(ue);
    const uint32_t bit1 = 1u << (31 - srb1->lc_index), bit2 = 1u << (31 - srb2->lc_index);
    ASSERT_EQ(ue->c.rbs.lc_has_data & (bit1 | bit2), 0u);
    MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl.ids(0x2222, ue->c.enb_ue_id).nas({0x27, 0x0A, 0x0B, 0x0C, 0x0D, 0x05, 0x07, 0x62});
    ASSERT_TRUE(mme_send(dl, false));
    EXPECT_NE(ue->c.rbs.lc_has_data & bit2, 0u);
    EXPECT_EQ(ue->c.rbs.lc_has_data & bit1, 0u);
}
