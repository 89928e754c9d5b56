// UL-DCCH reception of NR UEs and the DL-DCCH sender, in an in-process
// standalone cell whose base station talks over the user-space SCTP stack to
// an AMF played by the test (a gNB association). A UE is brought through
// msg3 and RRCSetup by the setup path; its UL-DCCH PDUs are handed to the
// SRB1 up-call the setup installed, as PDCP SDUs (the RLC and PDCP receive
// path below it is left out). Checked: RRCSetupComplete gives an NGAP
// Initial UE Message that tshark's ngap dissector reads with the NAS PDU,
// the establishment cause, the NR CGI and TAI of the cell and the completed
// 5G-S-TMSI; completions without core network release the UE; UL segments
// are reassembled (16 of them) and a gap drops the message; a DL
// reconfiguration of 6 segments is not sent, one of 5 is; messages during a
// release are ignored; ULInformationTransfer gives Uplink NAS Transport.
#include "nr_dcch_fixture.h"

#include <gtest/gtest.h>

namespace
{

using namespace nr_dcch_test;

Bytes
segment(int n, const Bytes &part, bool last)
{
    return uper(asn1_type_nr_rrc_UL_DCCH_Message,
                "{ message messageClassExtension: c2: ulDedicatedMessageSegment-r16: { "
                "criticalExtensions ulDedicatedMessageSegment-r16: { segmentNumber-r16 " +
                        std::to_string(n) + ", rrc-MessageSegmentContainer-r16 '" + hexs(part) +
                        "'H, rrc-MessageSegmentType-r16 " +
                        (last ? "lastSegment" : "notLastSegment") + " } } }");
}

// RRCSetupComplete of UEs with and without ng-5G-S-TMSI-Part1: the AMF
// gets an Initial UE Message on the UE's RAN UE NGAP ID with the NAS PDU,
// mo-Signalling, the NR CGI and TAI of the cell in PLMN 001 01, and the
// 5G-S-TMSI completed by the part 2 (upper 9 set bits) or replaced by the
// whole value; tshark's ngap dissector reads the same.
TEST_F(NrRrcDcch, SetupCompleteGivesInitialUeMessage)
{
    const uint64_t part1 = (1ull << 38) | (0x2dull << 32) | 0x89abcdefu;
    struct Case {
        std::string identity;
        std::string tmsi_value;
        bool s_tmsi;
        int set_id, pointer;
        uint32_t tmsi;
    } cases[] = {
            {"randomValue: " + bits(0x123456789ull, 39), "", false, 0, 0, 0},
            {"ng-5G-S-TMSI-Part1: " + bits(part1, 39), "ng-5G-S-TMSI-Part2: " + bits(0x1a5, 9),
             true, 0x1a5 << 1 | 1, 0x2d, 0x89abcdefu},
            {"ng-5G-S-TMSI-Part1: " + bits(part1, 39),
             "ng-5G-S-TMSI: " + bits((0x3c1ull << 38) | (5ull << 32) | 0x01020304u, 48), true,
             0x3c1, 5, 0x01020304u},
    };
    const bool tshark = access("/usr/bin/tshark", X_OK) == 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.identity + " " + k.tmsi_value);
        NrUeCtx *u = setup_ue(k.identity);
        ASSERT_NE(u, nullptr);
        const uint32_t before = count(CEV_NR_RRC_SETUP_COMPLETE);
        ul(u, setup_complete(1, k.tmsi_value));
        EXPECT_EQ(count(CEV_NR_RRC_SETUP_COMPLETE), before + 1);
        EXPECT_EQ(u->c.rrc_trans[0].kind, RRC_TRANS_NONE);
        EXPECT_EQ(u->amf_node, node());
        NgPdu p = next();
        ASSERT_EQ(p.code(), 15);
        EXPECT_EQ(p.ran_ue_id(), u->c.enb_ue_id);
        EXPECT_EQ(p.nas(), kNas);
        const auto *cause = p.ie<uint32_t>(90, asn1_type_ngap_RRCEstablishmentCause);
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(*cause, 3u); // mo-Signalling
        const auto *uli =
                p.ie<Ngap_UserLocationInformation>(121, asn1_type_ngap_UserLocationInformation);
        ASSERT_NE(uli, nullptr);
        ASSERT_EQ(uli->choice, 1u);
        const Ngap_UserLocationInformationNR &nr = uli->u.userLocationInformationNR;
        EXPECT_EQ(asn1_bit_string_to_int(&nr.nR_CGI.nRCellIdentity), cell->nr_cell_identity);
        EXPECT_EQ(nr.nR_CGI.nRCellIdentity.len, 36u);
        ASSERT_EQ(nr.tAI.tAC.len, 3u);
        EXPECT_EQ(Bytes(nr.tAI.tAC.buf, nr.tAI.tAC.buf + 3), (Bytes{0, 0, 1}));
        EXPECT_EQ(Bytes(nr.tAI.pLMNIdentity.buf, nr.tAI.pLMNIdentity.buf + 3),
                  (Bytes{0x00, 0xF1, 0x10}));
        const auto *t = p.ie<Ngap_FiveG_S_TMSI>(26, asn1_type_ngap_FiveG_S_TMSI);
        ASSERT_EQ(t != nullptr, k.s_tmsi);
        if (t) {
            EXPECT_EQ(asn1_bit_string_to_int(&t->aMFSetID), (uint64_t)k.set_id);
            EXPECT_EQ(asn1_bit_string_to_int(&t->aMFPointer), (uint64_t)k.pointer);
            EXPECT_EQ(Bytes(t->fiveG_TMSI.buf, t->fiveG_TMSI.buf + 4),
                      (Bytes{(uint8_t)(k.tmsi >> 24), (uint8_t)(k.tmsi >> 16),
                             (uint8_t)(k.tmsi >> 8), (uint8_t)k.tmsi}));
        }
        if (tshark) {
            const std::string out =
                    nr_rrc_pcap::tshark_view("ngap", p.bytes.data(), p.bytes.size());
            nr_rrc_pcap::expect_in_order(out, {"InitialUEMessage", "NAS-PDU",
                                               "Registration request", "userLocationInformationNR",
                                               "nRCellIdentity: 0x", "tAC: 1 (0x000001)",
                                               "RRCEstablishmentCause: mo-Signalling"});
            char cid[32];
            snprintf(cid, sizeof(cid), "nRCellIdentity: 0x%010llx",
                     (unsigned long long)cell->nr_cell_identity);
            EXPECT_NE(out.find(cid), std::string::npos) << out;
            EXPECT_EQ(out.find("FiveG-S-TMSI") != std::string::npos, k.s_tmsi) << out;
            if (k.s_tmsi) {
                char tm[64];
                snprintf(tm, sizeof(tm), "fiveG-TMSI: %u (0x%08x)", k.tmsi, k.tmsi);
                EXPECT_NE(out.find(tm), std::string::npos) << out;
                const size_t set = out.find("aMFSetID: ");
                ASSERT_NE(set, std::string::npos) << out;
                EXPECT_NE(out.find("decimal value " + std::to_string(k.set_id) + "]", set),
                          std::string::npos)
                        << out;
            }
        }
    }
    if (!tshark)
        NORVEX_SKIP("tshark not found: the Initial UE Messages were not dissected");
}

// Completions the gNB cannot give a core network release the UE (its
// removal armed, "No CN connection found"): a PLMN index beyond the cell's
// single PLMN, a UE that began a 5G-S-TMSI without its rest. A completion
// without its RRC transaction, and any message while a release runs, are
// ignored. Nothing reaches the AMF: the next PDU is the one of a UE that
// completes normally.
TEST_F(NrRrcDcch, UnservedCompletionsReleaseAndIgnoredOnes)
{
    const std::string part1 = "ng-5G-S-TMSI-Part1: " + bits(0x12345678ull, 39);
    const std::string random = "randomValue: " + bits(7, 39);
    struct Case {
        std::string identity;
        int plmn;
        const char *prep; ///< "trans": no transaction, "release": removal armed
        bool released;
    } cases[] = {
            {random, 2, "", true},       {random, 5, "", true},         {part1, 1, "", true},
            {random, 1, "trans", false}, {random, 1, "release", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.identity + " " + std::to_string(k.plmn) + " " + k.prep);
        NrUeCtx *u = setup_ue(k.identity);
        ASSERT_NE(u, nullptr);
        if (!strcmp(k.prep, "trans"))
            u->c.rrc_trans[0].kind = RRC_TRANS_NONE;
        if (!strcmp(k.prep, "release"))
            ue_schedule_free(&u->c, 1000);
        const uint32_t counted = count(CEV_NR_RRC_SETUP_COMPLETE);
        mlog.clear();
        ul(u, setup_complete(k.plmn, ""));
        EXPECT_EQ(u->amf_node, nullptr);
        EXPECT_EQ(mlog.has("No CN connection found\n"), k.released);
        if (k.released) {
            EXPECT_TRUE(ue_is_being_removed(&u->c));
        }
        EXPECT_EQ(mlog.has("Ignore UL message during connection release procedure\n"),
                  !strcmp(k.prep, "release"));
        // A message during a release is not even counted.
        EXPECT_EQ(count(CEV_NR_RRC_SETUP_COMPLETE), counted + (strcmp(k.prep, "release") ? 1 : 0));
        if (!strcmp(k.prep, "release")) {
            EXPECT_EQ(u->c.rrc_trans[0].kind, RRC_TRANS_SETUP);
        }
    }
    NrUeCtx *ok = setup_ue("randomValue: " + bits(9, 39));
    ul(ok, setup_complete(1, ""));
    NgPdu p = next();
    EXPECT_EQ(p.code(), 15);
    EXPECT_EQ(p.ran_ue_id(), ok->c.enb_ue_id);
}

// An RRCSetupComplete cut into 16 UL segments (numbers 0..15) is put back
// together and handled like the whole message; a message whose segments
// skip a number (0, 1, 3, last) is never reassembled, and a segment 0
// starts anew.
TEST_F(NrRrcDcch, UlSegmentsReassembledAndGapDropped)
{
    const Bytes whole = setup_complete(1, "");
    ASSERT_GE(whole.size(), 16u);
    auto piece = [&](int i, int n) {
        const size_t a = whole.size() * (size_t)i / (size_t)n,
                     b = whole.size() * (size_t)(i + 1) / (size_t)n;
        return Bytes(whole.begin() + (long)a, whole.begin() + (long)b);
    };
    // A gap: segments 0, 1 then 3 (marked last) of a 4-piece split.
    NrUeCtx *gap = setup_ue("randomValue: " + bits(11, 39));
    for (int i : {0, 1, 3})
        ul(gap, segment(i, piece(i, 4), i == 3));
    EXPECT_EQ(gap->amf_node, nullptr);
    EXPECT_EQ(gap->c.rrc_trans[0].kind, RRC_TRANS_SETUP);
    // 16 segments, with a stray piece before that segment 0 discards.
    NrUeCtx *u = setup_ue("randomValue: " + bits(12, 39));
    ul(u, segment(0, {0xde, 0xad}, false));
    const uint32_t segs = count(CEV_NR_RRC_UL_DEDICATED_MESSAGE_SEGMENT);
    for (int i = 0; i < 16; i++)
        ul(u, segment(i, piece(i, 16), i == 15));
    EXPECT_EQ(count(CEV_NR_RRC_UL_DEDICATED_MESSAGE_SEGMENT), segs + 16);
    EXPECT_EQ(u->ul_seg, nullptr);
    EXPECT_EQ(u->amf_node, node());
    NgPdu p = next();
    ASSERT_EQ(p.code(), 15);
    EXPECT_EQ(p.ran_ue_id(), u->c.enb_ue_id);
    EXPECT_EQ(p.nas(), kNas);
}

// DL segmentation of a UE that supports it, at 10-byte pieces: an
// RRCReconfiguration of 41..50 bytes goes in 5 dlDedicatedMessageSegment
// messages (each counted), one of 51..60 bytes would need 6 and is not sent
// at all ("cannot split DL DCCH message in 6 segments"); a message of at
// most 14 bytes goes whole.
TEST_F(NrRrcDcch, DlSegmentationAtMostFiveSegments)
{
    NrUeCtx *u = setup_ue("randomValue: " + bits(13, 39));
    u->caps.dl_ded_msg_seg = 1;
    enb->rrc_dl_ded_msg_seg_size = 10;
    struct Case {
        size_t late;  ///< bytes of lateNonCriticalExtension
        int segments; ///< -1 not sent
    } cases[] = {{2, 0}, {40, 5}, {52, 6}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.late);
        const std::string text =
                "{ message c1: rrcReconfiguration: { rrc-TransactionIdentifier 1, "
                "criticalExtensions rrcReconfiguration: { lateNonCriticalExtension '" +
                hexs(Bytes(k.late, 0x5a)) + "'H } } }";
        void *v = nullptr;
        ASSERT_GE(asn1_gser_decode(&v, asn1_type_nr_rrc_DL_DCCH_Message, text.c_str(), text.size(),
                                   nullptr),
                  0);
        const Bytes enc = uper(asn1_type_nr_rrc_DL_DCCH_Message, text);
        const int want = enc.size() <= 14 ? 0 : (int)((enc.size() + 9) / 10);
        ASSERT_EQ(want, k.segments) << enc.size();
        const uint32_t segs = count(CEV_NR_RRC_DL_DEDICATED_MESSAGE_SEGMENT);
        const uint32_t reconfs = count(CEV_NR_RRC_RECONFIGURATION);
        enb_send_dcch_message_nr(u, static_cast<NrRrc_DL_DCCH_Message *>(v), 0, 0, 0);
        asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, v);
        EXPECT_EQ(count(CEV_NR_RRC_RECONFIGURATION), reconfs + 1);
        EXPECT_EQ(count(CEV_NR_RRC_DL_DEDICATED_MESSAGE_SEGMENT),
                  segs + (k.segments <= 5 ? (uint32_t)k.segments : 0u));
        EXPECT_EQ(mlog.has("cannot split DL DCCH message in 6 segments\n"), k.segments == 6);
    }
}

// ULInformationTransfer: with an NG context its NAS PDU goes to the AMF in
// an Uplink NAS Transport with the AMF and RAN UE NGAP IDs and the NR
// location; without one it is dropped.
TEST_F(NrRrcDcch, UlInformationTransferGivesUplinkNasTransport)
{
    NrUeCtx *u = setup_ue("randomValue: " + bits(14, 39));
    ul(u, setup_complete(1, ""));
    ASSERT_EQ(next().code(), 15);
    const Bytes nas = {0x7E, 0x00, 0x43, 0x01, 0x02};
    const Bytes uit = uper(asn1_type_nr_rrc_UL_DCCH_Message,
                           "{ message c1: ulInformationTransfer: { criticalExtensions "
                           "ulInformationTransfer: { dedicatedNAS-Message '" +
                                   hexs(nas) + "'H } } }");
    mlog.clear();
    ul(u, uit); // no NG context yet: dropped
    EXPECT_TRUE(mlog.has("No NGAP connection; ignore UL Information Transfer message\n"));
    u->ng_context = 1;
    u->amf_ue_id = 0x123456789ull;
    u->amf_ue_id_known = 1;
    ul(u, uit);
    NgPdu p = next();
    ASSERT_EQ(p.code(), 46);
    EXPECT_EQ(p.amf_ue_id(), 0x123456789ll);
    EXPECT_EQ(p.ran_ue_id(), u->c.enb_ue_id);
    EXPECT_EQ(p.nas(), nas);
    const auto *uli =
            p.ie<Ngap_UserLocationInformation>(121, asn1_type_ngap_UserLocationInformation);
    ASSERT_NE(uli, nullptr);
    EXPECT_EQ(uli->choice, 1u);
}

} // namespace
