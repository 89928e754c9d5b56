// UL-DCCH dispatch played by a UE on SRB1: unsupported messages, the silent
// UE assistance information, uplink NAS transfer before the core network
// holds a context, segmented uplink messages, the RSTD indication and the
// SCG failure procedure filter.
#include "rrc_ue_harness.h"

#include "enb/lte_rrc/rrc_release.h"

using namespace rrc_test;

namespace
{

const char kInvalid[] = "DCCH: invalid/unsupported message";
const char kNoS1[] = "No S1AP connection; ignore UL Information Transfer message";

std::string
ul_info_text(const std::string &nas_hex, bool cdma = false)
{
    return std::string("{ message c1: ulInformationTransfer: { criticalExtensions c1: "
                       "ulInformationTransfer-r8: { dedicatedInfoType ") +
           (cdma ? "dedicatedInfoCDMA2000-1XRTT: '" : "dedicatedInfoNAS: '") + nas_hex +
           "'H } } }";
}

Bytes
segment(int n, const Bytes &part, bool last)
{
    return encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                       "{ message messageClassExtension: c2: ulDedicatedMessageSegment-r16: { "
                       "criticalExtensions ulDedicatedMessageSegment-r16: { segmentNumber-r16 " +
                               std::to_string(n) + ", rrc-MessageSegmentContainer-r16 '" +
                               hex(part) + "'H, rrc-MessageSegmentType-r16 " +
                               (last ? "lastSegment" : "notLastSegment") + " } } }");
}

struct RrcUlDcch : RrcUeHarness {
    LteUeCtx *ue = nullptr;
    void SetUp() override
    {
        RrcUeHarness::SetUp();
        ue = connected_ue();
    }
    void send(const std::string &text)
    {
        ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message, text));
    }
};

} // namespace

TEST_F(RrcUlDcch, UnsupportedMessagesAreCountedAndLogged)
{
    const char *const texts[] = {
            // c1 csfbParametersRequestCDMA2000, counterCheckResponse
            "{ message c1: csfbParametersRequestCDMA2000: { criticalExtensions "
            "csfbParametersRequestCDMA2000-r8: {} } }",
            "{ message c1: counterCheckResponse: { rrc-TransactionIdentifier 1, criticalExtensions "
            "counterCheckResponse-r8: { drb-CountInfoList {} } } }",
            // c2 inDeviceCoexIndication-r11, messageClassExtensionFuture-r11
            "{ message messageClassExtension: c2: inDeviceCoexIndication-r11: { criticalExtensions "
            "criticalExtensionsFuture: {} } }",
            "{ message messageClassExtension: messageClassExtensionFuture-r11: {} }",
    };
    uint32_t n = 0;
    for (const char *t : texts) {
        capture_log();
        send(t);
        EXPECT_EQ(logged(kInvalid), 1) << t;
        EXPECT_EQ(counter(CEV_DCCH_UNKNOWN_MESSAGE), ++n) << t;
    }
    // UE assistance information: accepted without a line or that counter.
    capture_log();
    send("{ message messageClassExtension: c2: ueAssistanceInformation-r11: { criticalExtensions "
         "c1: ueAssistanceInformation-r11: {} } }");
    EXPECT_EQ(logged(kInvalid), 0);
    // The only log record is the message's own trace.
    int records = 0;
    for (const std::string &l : log_lines())
        if (l.size() > 12 && l[2] == ':' && l[5] == ':') {
            records++;
            EXPECT_NE(l.find("DCCH: UE assistance information"), std::string::npos) << l;
        }
    EXPECT_EQ(records, 1);
    EXPECT_EQ(counter(CEV_DCCH_UNKNOWN_MESSAGE), n);
}

TEST_F(RrcUlDcch, UlInformationTransferNeedsTheCoreNetworkContext)
{
    capture_log();
    send(ul_info_text("0102"));
    EXPECT_EQ(logged(kNoS1), 1);
    EXPECT_EQ(counter(CEV_RRC_UL_INFORMATION_TRANSFER), 1u);
    // With a context: the inactivity timer is re-armed; CDMA2000 is dropped
    // silently.
    ue->cn_ctx = 1;
    ue->inactivity_timer_ms = 5000;
    lte_timer_stop(&ue->c.inactivity_timer);
    capture_log();
    send(ul_info_text("0102", true));
    EXPECT_EQ(logged(kNoS1), 0);
    EXPECT_FALSE(lte_timer_is_active(&ue->c.inactivity_timer));
    send(ul_info_text("0102"));
    EXPECT_EQ(logged(kNoS1), 0);
    EXPECT_TRUE(lte_timer_is_active(&ue->c.inactivity_timer));
}

TEST_F(RrcUlDcch, SegmentsAreReassembledInOrder)
{
    // The whole message: a ULInformationTransfer, which logs its warning
    // once when it arrives (no core-network context).
    const Bytes whole = encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                    ul_info_text("0741720BF600F1100102030405060708"));
    ASSERT_GE(whole.size(), 6u);
    const size_t a = whole.size() / 3, b = 2 * whole.size() / 3;
    const Bytes p0(whole.begin(), whole.begin() + (long)a);
    const Bytes p1(whole.begin() + (long)a, whole.begin() + (long)b);
    const Bytes p2(whole.begin() + (long)b, whole.end());

    // 0, 1, 2: one message.
    capture_log();
    ue_send_dcch(ue, segment(0, p0, false));
    ue_send_dcch(ue, segment(1, p1, false));
    EXPECT_EQ(logged(kNoS1), 0);
    EXPECT_NE(ue->ul_seg, nullptr);
    ue_send_dcch(ue, segment(2, p2, true));
    EXPECT_EQ(logged(kNoS1), 1);
    EXPECT_EQ(ue->ul_seg, nullptr);

    // 0 then 2 (1 missing): dropped; a later 1 and 2 still complete it.
    capture_log();
    ue_send_dcch(ue, segment(0, p0, false));
    ue_send_dcch(ue, segment(2, p2, true));
    EXPECT_EQ(logged(kNoS1), 0);
    ue_send_dcch(ue, segment(1, p1, false));
    ue_send_dcch(ue, segment(2, p2, true));
    EXPECT_EQ(logged(kNoS1), 1);

    // A new 0 discards what was buffered: the stale first part (garbage)
    // is not used.
    capture_log();
    ue_send_dcch(ue, segment(0, Bytes{0xFF, 0xFF, 0xFF}, false));
    ue_send_dcch(ue, segment(1, Bytes{0xFF}, false));
    ue_send_dcch(ue, segment(0, p0, false));
    ue_send_dcch(ue, segment(1, p1, false));
    ue_send_dcch(ue, segment(2, p2, true));
    EXPECT_EQ(logged(kNoS1), 1);
    EXPECT_EQ(logged("DCCH: ASN1 decode error"), 0);

    // A segment out of nowhere (no buffer) is dropped silently.
    capture_log();
    ue_send_dcch(ue, segment(1, p1, true));
    EXPECT_EQ(logged(kNoS1), 0);
    EXPECT_EQ(ue->ul_seg, nullptr);

    // A reassembled message that is a segment itself is refused.
    const Bytes inner = segment(0, p0, true);
    const uint32_t before = counter(CEV_DCCH_UNKNOWN_MESSAGE);
    capture_log();
    ue_send_dcch(ue, segment(0, inner, true));
    EXPECT_EQ(logged(kInvalid), 1);
    EXPECT_EQ(logged(kNoS1), 0);
    EXPECT_EQ(counter(CEV_DCCH_UNKNOWN_MESSAGE), before + 1);
    EXPECT_EQ(ue->ul_seg, nullptr);

    // A buffer still held when the UE is freed goes with it (ASan checks).
    ue_send_dcch(ue, segment(0, p0, false));
    EXPECT_NE(ue->ul_seg, nullptr);
}

TEST_F(RrcUlDcch, RstdIndicationSwitchesThePositioningGap)
{
    const std::string start =
            "{ message c1: interFreqRSTDMeasurementIndication-r10: { criticalExtensions c1: "
            "interFreqRSTDMeasurementIndication-r10: { rstd-InterFreqIndication-r10 start: { "
            "rstd-InterFreqInfoList-r10 { { carrierFreq-r10 1300, measPRS-Offset-r10 17 } } } } } }";
    const std::string stop =
            "{ message c1: interFreqRSTDMeasurementIndication-r10: { criticalExtensions c1: "
            "interFreqRSTDMeasurementIndication-r10: { rstd-InterFreqIndication-r10 stop: NULL } } }";
    ue->c.feature[1].configured = 1;
    cells[0]->meas.allow_pos_meas_gap = 0;
    send(start);
    EXPECT_EQ(ue->c.feature[1].current, 0);
    cells[0]->meas.allow_pos_meas_gap = 1;
    send(start);
    EXPECT_EQ(ue->sched.gap_period[1], 40);
    EXPECT_EQ(ue->sched.gap_offset[1], 17);
    EXPECT_EQ(ue->c.feature[1].current, 2);
    // Stop: the option leaves the active state.
    send(stop);
    EXPECT_NE(ue->c.feature[1].current, 2);
}

TEST_F(RrcUlDcch, ScgFailureProcedureFilter)
{
    const std::string scg =
            "{ message messageClassExtension: c2: scgFailureInformationNR-r15: { criticalExtensions "
            "c1: scgFailureInformationNR-r15: { failureReportSCG-NR-r15 { failureType-r15 "
            "t310-Expiry } } } }";
    RrcProcFilter &f = cells[0]->ueo.rrc_procedure_filter;
    f.ignore_mask = RRC_PROC_SCG_FAILURE_INFO;
    rec = DlRecord();
    send(scg);
    EXPECT_TRUE(rec.dcch.empty());
    EXPECT_FALSE(lte_timer_is_active(&ue->c.removal_timer));
    // Reject side: the UE is released (locally: no core-network context).
    f.ignore_mask = 0;
    f.reject_mask = RRC_PROC_SCG_FAILURE_INFO;
    ue_send_dcch_up(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message, scg));
    ASSERT_EQ(rec.dcch.size(), 1u);
    EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]).find("rrcConnectionRelease"),
              std::string::npos);
    EXPECT_TRUE(lte_timer_is_active(&ue->c.removal_timer));
}

TEST_F(RrcUlDcch, MutatedPdusAreHandledSafely)
{
    // Valid messages of the dispatcher's paths, then bit flips and cuts of
    // them fed to the entry as they are (the libFuzzer driver does the same
    // at length); transactions of each kind stay open.
    const std::vector<Bytes> seeds = {
            encode_text(asn1_type_lte_rrc_UL_DCCH_Message, ul_info_text("0102")),
            segment(0, Bytes{0x48, 0x00}, false),
            segment(1, Bytes{0x10}, true),
            encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                        "{ message c1: securityModeFailure: { rrc-TransactionIdentifier 0, "
                        "criticalExtensions securityModeFailure-r8: {} } }"),
            encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                        "{ message messageClassExtension: c2: scgFailureInformationNR-r15: { "
                        "criticalExtensions c1: scgFailureInformationNR-r15: { } } }"),
    };
    // NORVEX_UL_DCCH_SEEDS=<dir> writes them as the fuzz driver's inputs
    // (each SDU behind its one-byte length).
    if (const char *dir = getenv("NORVEX_UL_DCCH_SEEDS"); dir && *dir) {
        for (size_t i = 0; i < seeds.size(); i++) {
            FILE *f = fopen((std::string(dir) + "/seed" + std::to_string(i)).c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fputc((int)seeds[i].size(), f);
            fwrite(seeds[i].data(), 1, seeds[i].size(), f);
            fclose(f);
        }
    }
    uint32_t x = 12345;
    auto rnd = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int i = 0; i < 3000; i++) {
        Bytes b = seeds[rnd() % seeds.size()];
        const int flips = 1 + (int)(rnd() % 4);
        for (int k = 0; k < flips && !b.empty(); k++)
            b[rnd() % b.size()] ^= (uint8_t)(1u << (rnd() % 8));
        if (rnd() % 4 == 0 && b.size() > 1)
            b.resize(1 + rnd() % (b.size() - 1));
        ue->c.rrc_trans[1].kind = RRC_TRANS_UE_CAP_ENQUIRY;
        ue->c.rrc_trans[2].kind = RRC_TRANS_SECURITY_MODE;
        // An exact heap copy: a read beyond the PDU shows under ASan.
        std::vector<uint8_t> *copy = new std::vector<uint8_t>(b);
        enb_recv_ul_dcch(&ue->c, copy->data(), (int)copy->size());
        delete copy;
        lte_timer_stop(&ue->c.removal_timer);
        lte_timer_stop(&ue->c.release_timer);
    }
    for (UeRrcTransaction &t : ue->c.rrc_trans)
        t.kind = RRC_TRANS_NONE;
}
