// RRC procedures of an attached UE with user data, played end to end.
//
// Reestablishment: the RRC-level test UE (real MAC-I and ciphering), the test MME
// over SCTP and the test S-GW socket. The UE loses its radio link, comes
// back with its shortMAC-I (128-EIA2 through OpenSSL's CMAC, TS 36.331
// 5.3.7.4, TS 33.401 B.2), both sides re-key with K_eNB* (TS 33.401 A.5,
// computed with python's hmac), the new context takes over the old one's
// E-RAB and tunnel, the first reconfiguration resumes the bearers, and data
// flows again on the same TEIDs; the MME sees nothing of it.
#include "../s1ap/attach_fixture.h"

#include "enb/lte_rrc/rrc_reconf.h"

using namespace attach_test;

namespace
{

// VarShortMAC-Input in unaligned PER: cellIdentity (28 bits), physCellId
// (9 bits), c-RNTI (16 bits), padded to 7 octets (TS 36.331 7.1).
Bytes
short_mac_input(uint32_t cell, int pci, int crnti)
{
    uint64_t v = ((uint64_t)cell << 25) | ((uint64_t)pci << 16) | (uint64_t)crnti;
    v <<= 3;
    Bytes b(7);
    for (int i = 0; i < 7; i++)
        b[(size_t)i] = (uint8_t)(v >> (48 - 8 * i));
    return b;
}

// The shortMAC-I a UE computes with K_RRCint of @p k_enb (EIA2): COUNT,
// BEARER and DIRECTION all ones (TS 33.401 B.2 for the short MAC-I).
uint16_t
short_mac(const Bytes &k_enb, uint32_t cell_id, int pci, int crnti)
{
    const Bytes k = rrc_test::py_kdf(k_enb, 0x15, {{0x04}, {0x02}});
    if (k.size() != 32)
        return 0;
    const Bytes krrc(k.begin() + 16, k.end());
    return (uint16_t)rrc_test::eia2(krrc, 0xFFFFFFFFu, 31, 1, short_mac_input(cell_id, pci, crnti));
}

std::string
request_text(int crnti, int pci, uint16_t smac)
{
    char t[400];
    snprintf(t, sizeof t,
             "{ message c1: rrcConnectionReestablishmentRequest: { criticalExtensions "
             "rrcConnectionReestablishmentRequest-r8: { ue-Identity { c-RNTI '%04X'H, physCellId "
             "%d, shortMAC-I '%04X'H }, reestablishmentCause otherFailure, spare '00'B } } }",
             crnti, pci, smac);
    return t;
}

} // namespace

TEST_F(Attach, ReestablishmentKeepsTheBearerAndItsTunnel)
{
    if (!rrc_test::have_python())
        NORVEX_SKIP("/usr/bin/python3 with hmac, or openssl, not available");
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(0x4321, &teid);
    ASSERT_NE(ue, nullptr);
    const int old_id = ue->c.enb_ue_id, old_rnti = ue->c.rnti;
    CellCommon *cc = &cells[0]->cell_common;
    const uint32_t visited = cc->cell_identity;

    // ---- RRCConnectionReestablishmentRequest on SRB0 of a new context ----
    LteUeCtx *n = msg3_ue();
    const uint16_t smac = short_mac(kKey, cc->cell_identity, 1, old_rnti);
    send_ccch(n, rrc_test::encode_text(asn1_type_lte_rrc_UL_CCCH_Message,
                                       request_text(old_rnti, 1, smac)));
    const auto dl = read_srb0(n);
    ASSERT_EQ(dl.size(), 1u);
    const std::string reest =
            rrc_test::flat(rrc_test::decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0]));
    ASSERT_NE(reest.find("rrcConnectionReestablishment:"), std::string::npos) << reest;
    // K_eNB* for PCI 1 and EARFCN-DL 3350, as the UE derives it.
    const Bytes kstar = rrc_test::py_kdf(kKey, 0x13, {{0x00, 0x01}, {0x0D, 0x16}});
    ASSERT_EQ(kstar.size(), 32u);
    EXPECT_EQ(Bytes(n->k_enb, n->k_enb + 32), kstar);
    enb_set_ue_state(&n->c, UE_STATE_CONNECTED);

    // ---- The UE re-establishes its bearers under K_eNB* and completes ----
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar.data());
    rbs_resume(&ue_rbs);
    rec = rrc_test::DlRecord();
    ue_send_dcch(n, rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                          "{ message c1: rrcConnectionReestablishmentComplete: { "
                                          "rrc-TransactionIdentifier 0, criticalExtensions "
                                          "rrcConnectionReestablishmentComplete-r8: {} } }"));
    // The new context is the old one towards the core network.
    EXPECT_EQ(n->c.enb_ue_id, old_id);
    EXPECT_EQ(n->mme_ue_id, 0x4321u);
    EXPECT_EQ(n->cap_complete, 1);
    Erab *e = ue_find_erab_by_id(&n->c, 5);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->drb, nullptr);
    ASSERT_NE(e->tunnel[0], nullptr);
    EXPECT_EQ(static_cast<GtpuTunnel *>(e->tunnel[0])->teid, teid);
    // Its history names the cell the UE left.
    ASSERT_NE(n->ue_history, nullptr);
    const auto *h = static_cast<const S1ap_UE_HistoryInformation *>(n->ue_history);
    ASSERT_EQ(h->count, 1u);
    EXPECT_EQ(h->elems[0].choice, 0);
    const ASN1BitString &id = h->elems[0].u.e_UTRAN_Cell.global_Cell_ID.cell_ID;
    ASSERT_EQ(id.len, 28u);
    EXPECT_EQ((uint32_t)id.buf[0] << 20 | (uint32_t)id.buf[1] << 12 | (uint32_t)id.buf[2] << 4 |
                      (uint32_t)id.buf[3] >> 4,
              visited);

    // ---- The first reconfiguration (reason 2): the DRB continues ----
    auto texts = ue_texts(n);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_NE(texts[0].find("rrcConnectionReconfiguration"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("radioResourceConfigDedicated"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[0].find("drb-ToAddModList"), std::string::npos) << texts[0];
    EXPECT_EQ(n->c.rrc_trans[transaction_id(texts[0])].reason, RRC_RECONF_REESTABLISHMENT);
    complete(n, transaction_id(texts[0]));
    EXPECT_EQ(n->c.rrc_trans[transaction_id(texts[0])].kind, RRC_TRANS_NONE);
    advance(1);
    EXPECT_FALSE(exists(old_rnti)) << "the old context is gone";

    // ---- Data on the same tunnels, through the moved DRB ----
    const Bytes dlp = ip_packet(0x21, 240);
    sgw.send_to(enb->gtp_addr, gpdu(teid, dlp));
    ASSERT_TRUE(run_radio(n, [&] { return !ue_drb_up.sdus.empty(); }))
            << "the G-PDU did not reach the UE's DRB";
    EXPECT_EQ(ue_drb_up.sdus.back(), dlp);
    const Bytes ulp = ip_packet(0x3C, 180);
    Rb *udrb = rbs_find_rb(&ue_rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(udrb, nullptr);
    ASSERT_EQ(rb_send_sdu(udrb, pdcp_packet_new(ulp.data(), (int)ulp.size()), false, -1), 1);
    Bytes got;
    int tos = -1;
    ASSERT_TRUE(run_radio(n, [&] { return sgw.recv(&got, &tos); }))
            << "no uplink G-PDU at the S-GW";
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ((uint32_t)got[4] << 24 | (uint32_t)got[5] << 16 | (uint32_t)got[6] << 8 | got[7],
              kSgwTeid);
    const size_t off = (got[0] & 0x07) ? 12 : 8;
    EXPECT_EQ(Bytes(got.begin() + (long)off, got.end()), ulp);
    // No S1AP signalling: the MME keeps its context as it was.
    EXPECT_EQ(pending(), 0u);

    // tshark's lte_rrc reads the reestablishment and the reconfiguration.
    const auto rows = rrc_test::RrcUeHarness::tshark(
            {dl[0], rec.dcch.back()}, {RRC_HOOK_DL_CCCH, RRC_HOOK_DL_DCCH},
            {"lte-rrc.nextHopChainingCount", "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the PDUs were not dissected";
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], std::to_string(n->ncc) + "|") << "nextHopChainingCount, not malformed";
    EXPECT_EQ(rows[1].back(), '|') << rows[1];
}

TEST_F(Attach, RefusedReestablishmentReleasesTheOldContextThroughTheMme)
{
    if (!rrc_test::have_python())
        NORVEX_SKIP("/usr/bin/python3 with hmac, or openssl, not available");
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(0x4322, &teid);
    ASSERT_NE(ue, nullptr);
    const int old_rnti = ue->c.rnti;
    // The old context's PLMN is none of this cell's.
    memcpy(ue->plmn, "\x00\xf1\x20", 3);
    LteUeCtx *n = msg3_ue();
    send_ccch(n, rrc_test::encode_text(
                         asn1_type_lte_rrc_UL_CCCH_Message,
                         request_text(old_rnti, 1,
                                      short_mac(kKey, cells[0]->cell_common.cell_identity, 1,
                                                old_rnti))));
    ASSERT_EQ(read_srb0(n).size(), 1u);
    enb_set_ue_state(&n->c, UE_STATE_CONNECTED);
    const Bytes kstar = rrc_test::py_kdf(kKey, 0x13, {{0x00, 0x01}, {0x0D, 0x16}});
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar.data());
    rbs_resume(&ue_rbs);
    capture_log();
    ue_send_dcch(n, rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                          "{ message c1: rrcConnectionReestablishmentComplete: { "
                                          "rrc-TransactionIdentifier 0, criticalExtensions "
                                          "rrcConnectionReestablishmentComplete-r8: {} } }"));
    EXPECT_EQ(logged("RRC connection reestablishment complete: source and target cells do not "
                     "belong to the same PLMN"),
              1);
    // The new connection is released at once; the old one through the MME
    // with failure-in-radio-interface-procedure.
    const auto texts = ue_texts(n);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("rrcConnectionRelease"), std::string::npos) << texts[0];
    Pdu p = next();
    EXPECT_EQ(p.code(), 18);
    EXPECT_EQ(p.mme_ue_id(), 0x4322);
    EXPECT_EQ(p.cause(), std::make_pair(0, 26));
    EXPECT_TRUE(lte_timer_is_active(&ue->c.release_timer));
}

TEST_F(Attach, DeliveryOfAReportedNasPduIsIndicatedToTheMme)
{
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(0x4323, &teid);
    ASSERT_NE(ue, nullptr);
    // Downlink NAS Transport asking for the delivery acknowledgement
    // (DLNASPDUDeliveryAckRequest, id 249, TS 36.413 9.1.7.2).
    const Bytes nas = {0x27, 0x33, 0x44, 0x55, 0x66, 0x01, 0x07, 0x62};
    MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl.ids(0x4323, ue->c.enb_ue_id).nas(nas);
    *dl.add<uint32_t>(249, asn1_type_s1ap_DLNASPDUDeliveryAckRequest, 1) = 0; // requested
    // The UE's SRB2, as the first reconfiguration added it (default RLC
    // and logical channel configuration, TS 36.331 9.2.1.2).
    LteRrc_SRB_ToAddMod srb;
    memset(&srb, 0, sizeof(srb));
    srb.srb_Identity = 2;
    srb.rlc_Config_present = 1;
    srb.rlc_Config.choice = 1;
    srb.logicalChannelConfig_present = 1;
    srb.logicalChannelConfig.choice = 1;
    RbParams rp{};
    ASSERT_EQ(fill_rbp_from_srb_add(&rp, &srb, nullptr, 0, nullptr), 0);
    rp.deliver = rrc_test::UeUpper::deliver;
    rp.deliver_opaque = &ue_up;
    ASSERT_NE(rb_alloc(&ue_rbs, &rp), nullptr);
    ASSERT_TRUE(mme_send(dl, false));
    // The UE gets it in a DLInformationTransfer on SRB2; once its RLC
    // acknowledged the PDU the MME hears of the delivery.
    bool got_nas = false;
    ASSERT_TRUE(run_radio(ue, [&] {
        for (const Bytes &b : ue_up.sdus)
            got_nas |= rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b)
                               .find("dlInformationTransfer") != std::string::npos;
        ue_up.sdus.clear();
        return got_nas && pending() > 0;
    })) << "no NAS Delivery Indication";
    Pdu p = next();
    EXPECT_EQ(p.code(), 57);
    EXPECT_EQ(p.mme_ue_id(), 0x4323);
    EXPECT_EQ(p.enb_ue_id(), ue->c.enb_ue_id);
}

TEST_F(Attach, ReestablishmentDuringAnErabSetupAnswersItWithFailure)
{
    if (!rrc_test::have_python())
        NORVEX_SKIP("/usr/bin/python3 with hmac, or openssl, not available");
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(0x4324, &teid);
    ASSERT_NE(ue, nullptr);
    const int old_rnti = ue->c.rnti;
    // An E-RAB Setup whose reconfiguration the UE never completes.
    ASSERT_TRUE(mme_send(erab_setup(ue, 6, kSgwTeid2, {0x27, 0x01, 0x02}), false));
    ASSERT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
    ASSERT_EQ(ue_texts(ue).size(), 1u);
    EXPECT_EQ(pending(), 0u);

    // Radio link failure: the UE comes back through a reestablishment.
    LteUeCtx *n = msg3_ue();
    send_ccch(n, rrc_test::encode_text(
                         asn1_type_lte_rrc_UL_CCCH_Message,
                         request_text(old_rnti, 1,
                                      short_mac(kKey, cells[0]->cell_common.cell_identity, 1,
                                                old_rnti))));
    ASSERT_EQ(read_srb0(n).size(), 1u);
    enb_set_ue_state(&n->c, UE_STATE_CONNECTED);
    const Bytes kstar = rrc_test::py_kdf(kKey, 0x13, {{0x00, 0x01}, {0x0D, 0x16}});
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar.data());
    rbs_resume(&ue_rbs);
    ue_send_dcch(n, rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                          "{ message c1: rrcConnectionReestablishmentComplete: { "
                                          "rrc-TransactionIdentifier 0, criticalExtensions "
                                          "rrcConnectionReestablishmentComplete-r8: {} } }"));
    // The pending E-RAB is answered as failed with
    // failure-in-radio-interface-procedure; the procedure is over.
    Pdu r = next();
    ASSERT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(r.code(), kErabSetup);
    EXPECT_EQ(r.mme_ue_id(), 0x4324);
    const auto *fl = r.ie<ApIeList>(29, asn1_type_s1ap_E_RABList);
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(fl->count, 1u);
    const auto *it = static_cast<const S1ap_E_RABItem *>(fl->elems[0].value.value);
    EXPECT_EQ(it->e_RAB_ID, 6);
    EXPECT_EQ(it->cause.choice, 0u);
    EXPECT_EQ(it->cause.u.radioNetwork, 26u);
    EXPECT_EQ(n->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    // The bearer the UE never took is gone with its E-RAB.
    EXPECT_EQ(ue_find_erab_by_id(&n->c, 6), nullptr);
    EXPECT_EQ(rbs_find_rb(&n->c.rbs, RB_TYPE_DRB, 2), nullptr);
    EXPECT_EQ(cells[0]->cell_common.drb_count, 1);
    EXPECT_NE(ue_find_erab_by_id(&n->c, 5), nullptr);
    // The reconfiguration that resumes the bearers follows.
    const auto texts = ue_texts(n);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("rrcConnectionReconfiguration"), std::string::npos) << texts[0];
}

TEST_F(Attach, ErabSetupWhoseReconfigurationCannotBeSplitIsAnsweredAsFailed)
{
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(0x4325, &teid);
    ASSERT_NE(ue, nullptr);
    // Segments of 8 bytes at most: the E-RAB setup reconfiguration would
    // need more than five of them.
    ue->c.eutra_caps.dl_ded_msg_seg_r16 = 1;
    enb->rrc_dl_ded_msg_seg_size = 8;
    capture_log();
    ASSERT_TRUE(mme_send(erab_setup(ue, 6, kSgwTeid2, Bytes(40, 0x27)), false));
    int split_lines = 0;
    for (const std::string &l : log_lines())
        split_lines += l.find("cannot split DL DCCH message in ") != std::string::npos &&
                       l.find(" segments") != std::string::npos;
    EXPECT_EQ(split_lines, 1);
    EXPECT_EQ(logged("RRC reconfiguration (reason 5) not sent: bearers not configured"), 1);
    // Nothing reached the UE; the slot is free again.
    EXPECT_TRUE(ue_texts(ue).empty());
    for (const UeRrcTransaction &t : ue->c.rrc_trans)
        EXPECT_EQ(t.kind, RRC_TRANS_NONE);
    // The MME hears at once that the E-RAB could not be set up.
    Pdu r = next();
    ASSERT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(r.code(), kErabSetup);
    const auto *fl = r.ie<ApIeList>(29, asn1_type_s1ap_E_RABList);
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(fl->count, 1u);
    EXPECT_EQ(static_cast<const S1ap_E_RABItem *>(fl->elems[0].value.value)->e_RAB_ID, 6);
    EXPECT_EQ(r.ie<ApIeList>(28, asn1_type_s1ap_E_RABSetupListBearerSURes), nullptr);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 6), nullptr);
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 2), nullptr);
    enb->rrc_dl_ded_msg_seg_size = 0;
}
