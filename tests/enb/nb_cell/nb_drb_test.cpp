// NB-IoT data radio bearers. End to end: an NB-IoT UE played at the RLC
// level (its SRB1bis without PDCP, SRB1 with PDCP and integrity) connects
// with user-plane CIoT optimisation, the test MME sets up its context with
// one QCI 9 E-RAB, the security mode command and the capability transfer
// follow, RRCConnectionReconfiguration-NB carries the DRB and the NAS PDU,
// its completion answers the Initial Context Setup with our GTP-U endpoint,
// and user data crosses both ways between the UE's DRB and a test S-GW on
// loopback (TS 36.331 5.3.3 to 5.3.5, TS 36.413 8.3.1, TS 29.281).
// Also: the DRB-ToAddMod-NB of drb_init_nb (template fallback, ROHC and
// RLC UM rules, two HARQ processes), the DRB allowance and the test UE's
// bearer.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "nb_rrc_fixture.h"

#include "../s1ap/attach_fixture.h"

#include "common/cevent_ids.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "network/gtpu.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using namespace nb_rrc_test;
using attach_test::DrbUpper;

// The UE's first NAS message and the MME's answer (opaque to the base
// station).
const Bytes kAttachRequest = {0x07, 0x41, 0x71, 0x08, 0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76,
                              0x98, 0x02, 0xE0, 0x60, 0x00, 0x04, 0x02, 0x01, 0xD0, 0x11};
// The tests look for these 16 bytes as hex text inside dedicatedInfoNASList-r13, so they have to
// come through the base station unchanged.
const Bytes kAttachAccept = {0x27, 0x1A, 0x2B, 0x3C, 0x4D, 0x01, 0x9E, 0x55,
                             0x13, 0xC4, 0x80, 0x2F, 0x61, 0x07, 0xAA, 0x3B};
// The base station has to echo this identifier in its answers; the tests compare mme_ue_id() of
// the context set-up's response and failure with it.
constexpr uint32_t kMmeId = 0x2345;

// A UE capability (Release 13, category NB1) in text form.
std::string
ue_capability_text(bool multiple_drb, const char *rohc)
{
    // Optional parts are added with their own leading comma, so leaving one out still gives valid
    // text. A null rohc means no pdcp-Parameters-r13. Multi-tone support is in every result, which
    // is why Rel14CapabilityContainer masks NB_CAP_MULTI_TONE out before comparing flags.
    return std::string("{ accessStratumRelease-r13 rel13") +
           (multiple_drb ? ", multipleDRB-r13 supported" : "") +
           (rohc ? std::string(", pdcp-Parameters-r13 ") + rohc : std::string()) +
           ", phyLayerParameters-r13 { multiTone-r13 supported }, rf-Parameters-r13 { "
           "supportedBandList-r13 { { band-r13 7 } } } }";
}

// rrc-TransactionIdentifier of a message's text, -1 when absent.
int
tid_of(const std::string &t)
{
    // The search string is 26 characters long with its trailing space, so t[i + 26] is the first
    // digit of the value. One digit is enough because RRC transaction identifiers run from 0 to 3.
    // The first match in the text is taken.
    const size_t i = t.find("rrc-TransactionIdentifier ");
    return i == std::string::npos ? -1 : t[i + 26] - '0';
}

// Plays the UE against a real base-station context, between the test MME and S-GW of the attach
// fixture. The UE's bearers live in the inherited ue_rbs; nb_pump moves RLC PDUs between that set
// and the context's own. SRB1bis messages land in bis_up, SRB1 messages in the inherited ue_up and
// user data in drb_up. A test calls setup_ue first, then alternates ue_send with ue_texts, and
// takes S1AP PDUs in order with next().
struct NbDrb : NbRrcT<attach_test::Attach> {
    DrbUpper bis_up; ///< what the UE's SRB1bis hands up
    DrbUpper drb_up; ///< what the UE's DRB hands up
    Bytes init_pdu;  ///< the last Initial UE Message

    // Looks the context up by address in the cell's UE list, so nb_pump can stop touching its
    // bearers once the context has left that list, for example after a release.
    bool nb_alive(const NbUeCtx *ue)
    {
        UECommon *u;
        list_for_each_entry(u, &nb->cell_common.ue_list, link)
        {
            if (u == &ue->c)
                return true;
        }
        return false;
    }

    /// Carries the RLC PDUs both ways for @p ms milliseconds.
    void nb_pump(NbUeCtx *ue, int ms = 5)
    {
        // One pass stands for one millisecond. The check is repeated before each pass because the
        // queue and timers run at the end of the previous one may have removed the context.
        for (int t = 0; t < ms && nb_alive(ue); t++) {
            // The base station's PDUs go to the UE first and the UE's go back second, so an RLC
            // status or an answer the UE has ready can return within the same pass.
            pump_once(&ue->c.rbs, &ue_rbs);
            pump_once(&ue_rbs, &ue->c.rbs);
            lte_deadline_queue_wait(&enb->queue, 0, nullptr);
            // Time moves only as far as the test pushes it here: the TTI counter goes up by one
            // per pass and the timer wheel is then run from it. Without this step no timer driven
            // by the wheel would expire during a pump.
            enb->tti++;
            lte_timer_wheel_run(&enb->wheel, enb->tti + 1);
        }
    }

    /// Runs the network and the radio until @p done (bounded by 5 s).
    bool nb_run(NbUeCtx *ue, const std::function<bool()> &done)
    {
        // The radio is driven from inside the predicate. Each evaluation carries one pass of PDUs
        // and then tests done, so a packet that comes in from a socket between two evaluations is
        // taken over the radio by the next one.
        return run([&] {
            nb_pump(ue, 1);
            return done();
        });
    }

    /// The UE's SRB1 (PDCP, as the default configuration) and SRB1bis
    /// (logical channel 3, RLC AM, no PDCP), made from RRCConnectionSetup-NB.
    void ue_create_srbs()
    {
        ue_create_srb1();
        RbParams p;
        // Fields not assigned below have to read as zero rather than as stack contents, since
        // rb_alloc is given the whole structure.
        memset(&p, 0, sizeof p);
        p.type = RB_TYPE_SRB;
        // SRB1bis is filed under SRB identity 2 in the bearer set, although its logical channel is
        // 3. Hence ue_send(ue, 2, ...) sends on SRB1bis and ue_send(ue, 1, ...) on SRB1.
        p.identity = 2;
        p.lcid = 3;
        p.priority = 2;
        p.sr_id = RB_SR_ID_NONE;
        p.pbr.mode = RB_PBR_INFINITY;
        // Messages on SRB1bis are handed to RLC as they are, without a PDCP header or integrity
        // code, so it can carry the messages sent before security starts.
        p.pdcp_placement = RB_PDCP_NONE;
        RlcConfig &r = p.rlc;
        r.rat = RLC_RAT_LTE;
        r.mode = RLC_AM;
        // Both directions use 10-bit sequence numbers and 11-bit length indicators. The base
        // station's RLC entity has to use the same sizes, or each end would misread the other's
        // PDU headers.
        r.tx_sn_bits = r.rx_sn_bits = 10;
        r.tx_li_bits = r.rx_li_bits = 11;
        r.t_poll_retransmit = 25000;
        r.max_retx_threshold = 4;
        p.deliver = DrbUpper::deliver;
        // A sink separate from SRB1's lets ue_texts collect what came on each of the two bearers.
        p.deliver_opaque = &bis_up;
        ASSERT_NE(rb_alloc(&ue_rbs, &p), nullptr);
    }

    // Encodes the text as UL-DCCH-Message-NB and sends it on the given SRB of the UE. The ASSERT
    // macros leave just this helper when they fail, so the calling test carries on and fails at
    // its next check. With unciphered set, PDCP is asked not to cipher this one message; the tests
    // use that for SecurityModeComplete.
    void ue_send(NbUeCtx *ue, int srb, const std::string &text, bool unciphered = false)
    {
        const Bytes m = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB, text);
        ASSERT_FALSE(m.empty()) << text;
        Rb *rb = rbs_find_rb(&ue_rbs, RB_TYPE_SRB, srb);
        ASSERT_NE(rb, nullptr);
        ASSERT_EQ(rb_send_sdu(rb, pdcp_packet_new(m.data(), (int)m.size()), unciphered, -1), 1);
        // The message has to have crossed before this returns, because callers look at the base
        // station's state straight afterwards, as with security_active after SecurityModeComplete.
        nb_pump(ue, 3);
    }

    /// The DL-DCCH messages the UE received on SRB1bis and SRB1, as text.
    std::vector<std::string> ue_texts(NbUeCtx *ue, std::vector<Bytes> *raw = nullptr)
    {
        // Five passes give answers still queued in the base station time to arrive before the
        // sinks are read.
        nb_pump(ue);
        std::vector<std::string> out;
        // The result is grouped by bearer, SRB1bis first and SRB1 second. Order of arrival is kept
        // within one bearer but not between the two.
        for (std::vector<Bytes> *v : {&bis_up.sdus, &ue_up.sdus}) {
            for (const Bytes &b : *v) {
                out.push_back(flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message_NB, b)));
                // Encodings are appended and raw is not emptied here, so a caller that reuses its
                // vector has to clear it first to keep raw and the returned texts aligned.
                if (raw)
                    raw->push_back(b);
            }
            // Emptying the sinks means that each call returns just what came since the last one. A
            // message not collected at one step would turn up in the count of the next.
            v->clear();
        }
        ue_up.pdus.clear();
        return out;
    }

    /// The UE side of the DRBs of the last reconfiguration (TS 36.331
    /// 5.3.10.3 for NB-IoT: RLC AM with 10-bit SNs, PDCP with 7-bit SNs,
    /// TS 36.323 6.2.3). @return the DRBs added
    int ue_apply_drbs(const Bytes &reconf)
    {
        void *v = nullptr;
        // The decoder allocates the value it stores in v. A message that does not decode gives -1,
        // which is distinct from 0 for a reconfiguration that adds no DRB.
        if (asn1_uper_decode(&v, asn1_type_lte_rrc_DL_DCCH_Message_NB, reconf.data(),
                             reconf.size(), nullptr) < 0)
            return -1;
        auto *m = static_cast<LteRrc_DL_DCCH_Message_NB *>(v);
        // The unions are read without testing their choice fields, so reconf has to be an
        // rrcConnectionReconfiguration-r13 already. The caller makes sure of this by checking the
        // decoded text first.
        const auto &r = m->message.u.c1.u.rrcConnectionReconfiguration_r13.criticalExtensions.u.c1
                                .u.rrcConnectionReconfiguration_r13;
        int added = 0;
        if (r.radioResourceConfigDedicated_r13_present &&
            r.radioResourceConfigDedicated_r13.drb_ToAddModList_r13_present) {
            const auto &l = r.radioResourceConfigDedicated_r13.drb_ToAddModList_r13;
            for (uint64_t i = 0; i < l.count; i++) {
                const LteRrc_DRB_ToAddMod_NB_r13 &d = l.elems[i];
                RbParams p;
                memset(&p, 0, sizeof p);
                p.type = RB_TYPE_DRB;
                // The identities, logical channel and priority are taken from the message. The RLC
                // and PDCP settings below are fixed instead, so a template with other sequence
                // number sizes would need them changed here as well.
                p.identity = (uint8_t)d.drb_Identity_r13;
                p.eps_bearer_id = (uint8_t)d.eps_BearerIdentity_r13;
                p.lcid = (uint8_t)d.logicalChannelIdentity_r13;
                p.priority = (uint8_t)d.logicalChannelConfig_r13.priority_r13;
                p.sr_id = RB_SR_ID_NONE;
                p.pbr.mode = RB_PBR_INFINITY;
                p.rlc.rat = RLC_RAT_LTE;
                p.rlc.mode = RLC_AM;
                p.rlc.tx_sn_bits = p.rlc.rx_sn_bits = 10;
                p.rlc.tx_li_bits = p.rlc.rx_li_bits = 11;
                p.rlc.t_poll_retransmit = 25000;
                p.rlc.max_retx_threshold = 4;
                p.pdcp_placement = RB_PDCP_OWN;
                p.pdcp.rat = PDCP_RAT_LTE;
                p.pdcp.mode = PDCP_MODE_DRB_RLC_AM;
                // The two ends need opposite roles, because PDCP ciphering takes the direction of
                // transfer as an input. The bearer identity is another input, so it has to be the
                // DRB's own on both sides.
                p.pdcp.is_ue = 1;
                p.pdcp.rb_id = p.identity;
                p.pdcp.tx_sn_bits = p.pdcp.rx_sn_bits = 7;
                p.pdcp.t_reordering = -1;
                // This is 1048576, the same size that TemplatesAndTheirErrors expects for a
                // template whose configuration does not set one.
                p.pdcp.tx_fifo_size = 1 << 20;
                p.deliver = DrbUpper::deliver;
                p.deliver_opaque = &drb_up;
                // Choice 0 is the acknowledged mode form, the one the parameters above describe. A
                // DRB of another form is not created and not counted, so the caller sees the
                // difference in the returned number.
                if (d.rlc_Config_r13.choice == 0 && rb_alloc(&ue_rbs, &p))
                    added++;
            }
        }
        // The references r, l and d point into this value, so it can be freed only after the loop
        // has finished with them.
        asn1_free_value(asn1_type_lte_rrc_DL_DCCH_Message_NB, m);
        return added;
    }

    /// Initial Context Setup Request for @p ue, then the security mode and
    /// capability exchanges. @return the texts the UE received after its
    /// capability message (the reconfiguration), @p raw their encodings
    std::vector<std::string> ics_to_reconfiguration(NbUeCtx *ue, std::vector<Bytes> *raw)
    {
        // Each step here needs the answer to the one before. When an expected message is missing
        // the function records a failure and returns an empty list, and the caller's check for one
        // message then ends the test.
        EXPECT_TRUE(mme_send_bytes(
                initial_context_setup(&ue->l, kMmeId, kAttachAccept).encode(), false));
        auto texts = ue_texts(ue);
        // Exactly one message is accepted, because nothing else may be sent to the UE between the
        // context set-up request and the security mode command.
        if (texts.size() != 1 || texts[0].find("securityModeCommand-r13") == std::string::npos) {
            ADD_FAILURE() << "no security mode command";
            return {};
        }
        // Cipher 0 and integrity algorithm 2 are assumed rather than read from the command, so
        // this helper depends on the configured algorithm preference. UserDataBothWaysToTheSgw
        // shows how to read the cipher from the message.
        rbs_set_security(&ue_rbs, 0, 2, attach_test::kKey.data());
        // Sent after the keys are set, since it is integrity protected, but unciphered, because
        // ciphering applies to the messages that follow it.
        ue_send(ue, 1,
                "{ message c1: securityModeComplete-r13: { rrc-TransactionIdentifier " +
                        std::to_string(tid_of(texts[0])) +
                        ", criticalExtensions securityModeComplete-r8: { } } }",
                true);
        // The enquiry has to come first, but further messages after it are tolerated here: a UE
        // information request may follow when that feature is on.
        texts = ue_texts(ue);
        if (texts.empty() || texts[0].find("ueCapabilityEnquiry-r13") == std::string::npos) {
            ADD_FAILURE() << "no capability enquiry";
            return {};
        }
        // The capability names no multiple DRB support and no ROHC profile, so the allowance stays
        // as the connection set-up left it and the DRB gets no header compression.
        ue_send(ue, 1,
                "{ message c1: ueCapabilityInformation-r13: { rrc-TransactionIdentifier " +
                        std::to_string(tid_of(texts[0])) +
                        ", criticalExtensions ueCapabilityInformation-r13: { ue-Capability-r13 " +
                        ue_capability_text(false, nullptr) +
                        ", ue-RadioPagingInfo-r13 { ue-Category-NB-r13 nb1 } } } }");
        return ue_texts(ue, raw);
    }

    /// A UE through RRCConnectionSetup-NB, its bearers on both sides and its
    /// completion (with up-CIoT-EPS-Optimisation-r13 when @p up) taken to
    /// the Initial UE Message.
    NbUeCtx *setup_ue(bool up, const std::string &ext = "")
    {
        NbUeCtx *ue = msg3_ue();
        // The cause mo-Data given here is followed through to S1AP: the tshark row of the Initial
        // UE Message shows it as 4.
        send_msg3(ue, 0,
                  encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                              conn_request_nb_text("randomValue: '0123456789'H", "mo-Data",
                                                   false, false)));
        EXPECT_EQ(ccch(ue).size(), 1u);
        // Bearers of an earlier UE have to go first, because the new SRBs take the same identities
        // in ue_rbs.
        if (ue_set_ready) {
            rbs_free(&ue_rbs);
            ue_set_ready = false;
        }
        // The completion below travels on SRB1bis, so the UE's end of that bearer has to exist
        // before it is sent.
        ue_create_srbs();
        // The ext text is placed after the last field of the completion and so has to begin with a
        // comma. When up is false the CIoT field is left out altogether rather than sent as false.
        ue_send(ue, 2,
                "{ message c1: rrcConnectionSetupComplete-r13: { rrc-TransactionIdentifier 0, "
                "criticalExtensions rrcConnectionSetupComplete-r13: { selectedPLMN-Identity-r13 "
                "1, dedicatedInfoNAS-r13 '" +
                        rrc_test::hex(kAttachRequest) + "'H" +
                        (up ? ", up-CIoT-EPS-Optimisation-r13 true" : "") + ext + " } } }");
        // Taking the Initial UE Message off the queue here lets a test's first next() return what
        // its own steps caused.
        s1_test::Pdu init = next();
        EXPECT_EQ(init.code(), attach_test::kInitialUeMessage);
        EXPECT_EQ(init.nas(), kAttachRequest);
        init_pdu = init.bytes;
        return ue;
    }
};

TEST_F(NbDrb, UserDataBothWaysToTheSgw)
{
    // The UE announces an RLF report: asked for once security is on.
    enb->automatic_ue_info_request = 1;
    // The three nested extensions lead down to the level that holds the Release 16 field.
    NbUeCtx *ue = setup_ue(true, ", nonCriticalExtension { nonCriticalExtension { "
                                 "nonCriticalExtension { rlf-InfoAvailable-r16 true } } }");
    ASSERT_NE(ue, nullptr);
    // The allowance is settled by the connection set-up completion alone, before any capability is
    // known: user-plane optimisation gives one DRB.
    EXPECT_EQ(ue->drb_allowance, 1);
    // The value 2 records that an RLF report is waiting to be asked for. It stays set until
    // security is active and goes to 0 once the request has been sent, as checked further down.
    EXPECT_EQ(ue->ue_info_flags, 2);

    // ---- Initial Context Setup Request → SecurityModeCommand ----
    ASSERT_TRUE(mme_send_bytes(initial_context_setup(&ue->l, kMmeId, kAttachAccept).encode(),
                               false));
    // The MME must hear nothing yet. A refused request would show here as an Initial Context Setup
    // Failure already queued.
    EXPECT_EQ(pending(), 0u) << "no failure";
    auto texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_NE(texts[0].find("securityModeCommand-r13"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("integrityProtAlgorithm eia2"), std::string::npos) << texts[0];
    // The cipher depends on the configuration, so it is read from the command: eea2 gives 2, eea1
    // gives 1 and anything else is taken as null ciphering, 0. Integrity is fixed at 2, as the
    // check above requires eia2.
    const int cipher = texts[0].find("cipheringAlgorithm eea2") != std::string::npos ? 2
                       : texts[0].find("cipheringAlgorithm eea1") != std::string::npos ? 1
                                                                                          : 0;
    // The keys go in between the command and its answer, because the answer is the first message
    // the UE sends that needs them and what comes back after it is protected too.
    rbs_set_security(&ue_rbs, cipher, 2, attach_test::kKey.data());

    // ---- SecurityModeComplete (integrity only) → UECapabilityEnquiry-NB ----
    ue_send(ue, 1,
            "{ message c1: securityModeComplete-r13: { rrc-TransactionIdentifier " +
                    std::to_string(tid_of(texts[0])) +
                    ", criticalExtensions securityModeComplete-r8: { } } }",
            true);
    EXPECT_EQ(ue->l.security_active, 1);
    texts = ue_texts(ue);
    // Completion of security sets off two messages, and their order matters below: the transaction
    // identifier echoed in the capability answer is read from texts[0].
    ASSERT_EQ(texts.size(), 2u);
    ASSERT_NE(texts[0].find("ueCapabilityEnquiry-r13"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("ueInformationRequest-r16"), std::string::npos) << texts[1];
    EXPECT_NE(texts[1].find("rlf-ReportReq-r16 TRUE"), std::string::npos) << texts[1];
    EXPECT_EQ(ue->ue_info_flags, 0);

    // ---- UECapabilityInformation-NB → RRCConnectionReconfiguration-NB ----
    const size_t before_caps = received();
    ue_send(ue, 1,
            "{ message c1: ueCapabilityInformation-r13: { rrc-TransactionIdentifier " +
                    std::to_string(tid_of(texts[0])) +
                    ", criticalExtensions ueCapabilityInformation-r13: { ue-Capability-r13 " +
                    ue_capability_text(false, nullptr) +
                    ", ue-RadioPagingInfo-r13 { ue-Category-NB-r13 nb1 } } } }");
    std::vector<Bytes> raw;
    texts = ue_texts(ue, &raw);
    ASSERT_EQ(texts.size(), 1u);
    // This is a reference into texts, so it is valid just until texts is assigned again for the
    // release further down.
    const std::string &rc = texts[0];
    ASSERT_NE(rc.find("rrcConnectionReconfiguration-r13"), std::string::npos) << rc;
    EXPECT_NE(rc.find("dedicatedInfoNASList-r13 { '" + rrc_test::hex(kAttachAccept) + "'H }"),
              std::string::npos)
            << rc;
    // The QCI 9 template of the shipped configuration, by its TS 36.331
    // enumeration indices; logical channel 4 (3 is SRB1bis).
    for (const char *v : {"eps-BearerIdentity-r13 5", "drb-Identity-r13 1", "discardTimer-r13 infinity",
                          "headerCompression-r13 notUsed", "t-PollRetransmit-r13 ms25000",
                          "maxRetxThreshold-r13 t4", "logicalChannelIdentity-r13 4",
                          "priority-r13 11"})
        EXPECT_NE(rc.find(v, rc.find("drb-ToAddModList-r13")), std::string::npos) << v << rc;
    // The completion has to repeat this identifier, but it is sent much later, after the DRB has
    // been created on the UE side.
    const int reconf_tid = tid_of(rc);
    // The capability goes up; the context set-up is answered only after the
    // reconfiguration completes.
    ASSERT_TRUE(run([&] { return received() > before_caps; }));
    Bytes ind_pdu, container;
    {
        // The inner scope ends the life of ind, so its bytes and the capability container are
        // copied out for the tshark checks further on.
        s1_test::Pdu ind = next();
        ind_pdu = ind.bytes;
        ASSERT_EQ(ind.code(), attach_test::kUeCapabilityInfoIndication);
        // 74 is the S1AP identifier of the UE Radio Capability IE.
        const auto *cap = ind.ie<ASN1OctetString>(74, asn1_type_s1ap_UERadioCapability);
        ASSERT_NE(cap, nullptr);
        container.assign(cap->buf, cap->buf + cap->len);
        // A fresh context that has never met this UE is given the container alone. This shows that
        // what the MME stores is enough to restore the capability when it sends it back later.
        NbUeCtx *peer = nb_ue_alloc(nb, -1, 0);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(nb_ue_set_radio_capability(peer, cap->buf, (int)cap->len), 0);
        EXPECT_TRUE(peer->caps_known) << "the container decodes as an NB-IoT capability";
        enb_nbue_free(peer);
    }
    // The run is expected to reach its bound of 200 without a new PDU. An answer at this point
    // would tell the MME that the E-RAB is up before the UE has confirmed it.
    EXPECT_FALSE(run([&] { return received() > seen; }, 200));
    Erab *e = ue_find_erab_by_id(&ue->c, 5);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->drb, nullptr);
    // Logical channel 3 belongs to SRB1bis, so DRB 1 starts at 4, and DRB 2 would take 5.
    EXPECT_EQ(e->drb->lcid, 4);
    if (have_tshark()) {
        const std::string tree = tshark_tree(raw, "lte_rrc.dl_dcch.nb");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_EQ(tree.find("Expert Info"), std::string::npos) << tree;
        EXPECT_NE(tree.find("drb-ToAddModList-r13"), std::string::npos) << tree;
        EXPECT_NE(tree.find("logicalChannelIdentity-r13: 4"), std::string::npos) << tree;
    }

    // ---- The UE takes the DRB and completes → Initial Context Setup Response ----
    ASSERT_EQ(ue_apply_drbs(raw[0]), 1);
    // The UE's DRB already exists at this point, so downlink data that the base station forwards
    // right after the completion finds a bearer to land on.
    ue_send(ue, 1,
            "{ message c1: rrcConnectionReconfigurationComplete-r13: { rrc-TransactionIdentifier " +
                    std::to_string(reconf_tid) +
                    ", criticalExtensions rrcConnectionReconfigurationComplete-r13: { } } }");
    s1_test::Pdu resp = next();
    ASSERT_EQ(resp.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(resp.code(), attach_test::kInitialContextSetup);
    EXPECT_EQ(resp.mme_ue_id(), kMmeId);
    const auto *l = resp.ie<ApIeList>(attach_test::kIeErabSetupListCtxtSURes,
                                      asn1_type_s1ap_E_RABSetupListCtxtSURes);
    ASSERT_NE(l, nullptr);
    // The request held one E-RAB, so one item is expected; a failed E-RAB would be reported in
    // another list.
    ASSERT_EQ(l->count, 1u);
    const auto *it = static_cast<const S1ap_E_RABSetupItemCtxtSURes *>(l->elems[0].value.value);
    EXPECT_EQ(it->e_RAB_ID, 5);
    ASSERT_EQ(it->gTP_TEID.len, 4u);
    // The TEID is in network byte order, so bytes 00 00 01 02 give 0x102, or 258. The casts come
    // before the shifts because a uint8_t is promoted to int, and a first byte of 0x80 or more
    // shifted by 24 would not fit there.
    const uint32_t enb_teid = (uint32_t)it->gTP_TEID.buf[0] << 24 |
                              (uint32_t)it->gTP_TEID.buf[1] << 16 |
                              (uint32_t)it->gTP_TEID.buf[2] << 8 | it->gTP_TEID.buf[3];
    ASSERT_NE(e->tunnel[0], nullptr);
    // The TEID told to the MME has to be the one the tunnel listens on, otherwise the S-GW's
    // packets would match no bearer.
    EXPECT_EQ(static_cast<GtpuTunnel *>(e->tunnel[0])->teid, enb_teid);
    // tshark reads the S1AP PDUs (the establishment cause mo-Data of the
    // Initial UE Message, the TEID of the response) and the capability
    // container with its NB-IoT dissector (S1AP alone cannot tell the
    // container of an NB-IoT UE from an LTE one).
    const auto rows = attach_test::tshark_capture(
            {{"s1ap", init_pdu}, {"s1ap", resp.bytes}},
            {"s1ap.procedureCode", "s1ap.RRC_Establishment_Cause", "s1ap.gTP_TEID",
             "_ws.malformed"});
    // No rows means that tshark gave no output, as when it is not installed, and the checks are
    // skipped.
    if (!rows.empty()) {
        ASSERT_EQ(rows.size(), 2u);
        // The columns follow the field list above: procedure code 12 (Initial UE Message), cause 4
        // (mo-Data), no TEID and no malformed mark.
        EXPECT_EQ(rows[0], "12|4||") << rows[0];
        char teid[16];
        // Eight digits with leading zeros match tshark's way of printing the four bytes, so a
        // small TEID such as 0x102 becomes 00000102.
        snprintf(teid, sizeof teid, "%08x", enb_teid);
        EXPECT_EQ(rows[1], std::string("9||") + teid + "|") << rows[1];
        const std::string tree = tshark_tree({container}, "lte-rrc.ue_radio_access_cap_info.nb");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("accessStratumRelease-r13: rel13"), std::string::npos) << tree;
    }

    // ---- Downlink: a G-PDU of the S-GW reaches the UE's DRB ----
    const Bytes dl = attach_test::ip_packet(0x21, 300);
    // The packet has to cross a real UDP socket and then the radio, which is why nb_run, which
    // serves both, is used to wait for it.
    sgw.send_to(enb->gtp_addr, attach_test::gpdu(enb_teid, dl));
    ASSERT_TRUE(nb_run(ue, [&] { return !drb_up.sdus.empty(); }))
            << "the G-PDU did not reach the UE's DRB";
    // Exactly one SDU is accepted, so a packet delivered twice would be noticed as well as one
    // that is lost.
    ASSERT_EQ(drb_up.sdus.size(), 1u);
    EXPECT_EQ(drb_up.sdus[0], dl);

    // ---- Uplink: an SDU of the UE's DRB reaches the S-GW with its TEID ----
    const Bytes ul = attach_test::ip_packet(0x6B, 200);
    Rb *udrb = rbs_find_rb(&ue_rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(udrb, nullptr);
    // Here ciphering is left on, so the transfer also shows that both ends agree on the key and
    // the DRB's cipher inputs.
    ASSERT_EQ(rb_send_sdu(udrb, pdcp_packet_new(ul.data(), (int)ul.size()), false, -1), 1);
    Bytes got;
    int tos = -1;
    ASSERT_TRUE(nb_run(ue, [&] { return sgw.recv(&got, &tos); })) << "no uplink G-PDU";
    // Eight bytes are the mandatory GTP-U header; flags, message type and TEID can be read once
    // they are present.
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got[1], 0xFF); // G-PDU
    EXPECT_EQ((uint32_t)got[4] << 24 | (uint32_t)got[5] << 16 | (uint32_t)got[6] << 8 | got[7],
              attach_test::kSgwTeid);
    // The low three flag bits announce optional header fields, and any one of them adds the same
    // four bytes. A first byte of 0x30 gives 8 and 0x32 gives 12. The calculation takes it that no
    // extension headers follow.
    const size_t off = (got[0] & 0x07) ? 12 : 8;
    ASSERT_GE(got.size(), off);
    EXPECT_EQ(Bytes(got.begin() + (long)off, got.end()), ul);

    // ---- E-RAB Release: the DRB goes in drb-ToReleaseList-r13, then the answer ----
    ASSERT_TRUE(mme_send(erab_release(&ue->l, 5), false));
    // The procedure stays open until the UE has confirmed the reconfiguration, and this field is
    // what marks it as running.
    EXPECT_EQ(ue->l.cn_bearer_proc_type, CN_BEARER_PROC_ERAB_RELEASE);
    // ue_texts appends to raw, and the first reconfiguration is still in it.
    raw.clear();
    texts = ue_texts(ue, &raw);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("drb-ToReleaseList-r13 { 1 }"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[0].find("drb-ToAddModList-r13"), std::string::npos) << texts[0];
    EXPECT_EQ(pending(), 0u) << "answered before the reconfiguration completed";
    if (have_tshark()) {
        const std::string tree = tshark_tree(raw, "lte_rrc.dl_dcch.nb");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("drb-ToReleaseList-r13"), std::string::npos) << tree;
    }
    // The identifier comes from the release reconfiguration itself and not from reconf_tid, which
    // belonged to the earlier exchange.
    ue_send(ue, 1,
            "{ message c1: rrcConnectionReconfigurationComplete-r13: { rrc-TransactionIdentifier " +
                    std::to_string(tid_of(texts[0])) +
                    ", criticalExtensions rrcConnectionReconfigurationComplete-r13: { } } }");
    s1_test::Pdu rel = next();
    ASSERT_EQ(rel.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(rel.code(), attach_test::kErabRelease);
    EXPECT_NE(rel.ie<ApIeList>(attach_test::kIeReleaseListBearerRelComp,
                               asn1_type_s1ap_E_RABReleaseListBearerRelComp),
              nullptr);
    // By the time the MME has its answer, both the E-RAB and the radio bearer are gone from the
    // base station's context.
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 5), nullptr);
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 1), nullptr);
}

TEST_F(NbDrb, ControlPlaneUeContextSetupFailsAfterItsNas)
{
    // A UE without user-plane CIoT optimisation: the E-RAB cannot have a
    // DRB, the attach accept still reaches the UE in the reconfiguration,
    // and the context set-up fails with cause 41 once it completes.
    NbUeCtx *ue = setup_ue(false);
    ASSERT_NE(ue, nullptr);
    std::vector<Bytes> raw;
    const std::vector<std::string> texts = ics_to_reconfiguration(ue, &raw);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("dedicatedInfoNASList-r13 { '" + rrc_test::hex(kAttachAccept) + "'H }"),
              std::string::npos)
            << texts[0];
    // An E-RAB refused by the allowance leaves no trace in the DRB list, while the NAS PDU that
    // came with it is still delivered.
    EXPECT_EQ(texts[0].find("drb-ToAddModList-r13"), std::string::npos) << texts[0];
    ASSERT_TRUE(run([&] { return received() > seen; }));
    // The capability indication is queued ahead of the outcome and has to be taken here, so that
    // the next call to next() returns the failure.
    EXPECT_EQ(next().code(), attach_test::kUeCapabilityInfoIndication);
    ue_send(ue, 1,
            "{ message c1: rrcConnectionReconfigurationComplete-r13: { rrc-TransactionIdentifier " +
                    std::to_string(tid_of(texts[0])) +
                    ", criticalExtensions rrcConnectionReconfigurationComplete-r13: { } } }");
    s1_test::Pdu f = next();
    ASSERT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
    ASSERT_EQ(f.code(), attach_test::kInitialContextSetup);
    // The pair is the cause group and the value in it; group 0 is radioNetwork.
    EXPECT_EQ(f.cause(), std::make_pair(0, 41));
    EXPECT_EQ(f.mme_ue_id(), kMmeId);
}

TEST_F(NbDrb, AllowanceOfOneDrbFailsTheSecondBearer)
{
    // up-CIoT-EPS-Optimisation-r13 without multipleDRB: one DRB; the second
    // E-RAB of the same context set-up fails with cause 41.
    NbUeCtx *ue = setup_ue(true);
    ASSERT_NE(ue, nullptr);
    ASSERT_EQ(ue->drb_allowance, 1);
    // The procedure type and the E-RABs are set by hand in place of an S1AP request, which lets
    // the test look at the choice of bearers without an MME exchange.
    ue->l.cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
    Erab *e[2];
    // The E-RABs get identities 5 and 6. The first uses up the single allowed DRB, and the second
    // finds none left.
    for (int i = 0; i < 2; i++) {
        e[i] = enb_erab_alloc(&ue->c, 5 + i);
        ASSERT_NE(e[i], nullptr);
        e[i]->proc_state = ERAB_STATE_SETUP;
        e[i]->qci = 9;
    }
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    // Security has not been started in this test, so the reconfiguration goes out on SRB1bis and
    // is read from there.
    const std::vector<Bytes> out = srb1bis(ue);
    ASSERT_FALSE(out.empty());
    const std::string t = dl_dcch_text(out.back());
    EXPECT_NE(t.find("drb-ToAddModList-r13 { { eps-BearerIdentity-r13 5, drb-Identity-r13 1"),
              std::string::npos)
            << t;
    EXPECT_EQ(t.find("eps-BearerIdentity-r13 6"), std::string::npos) << t;
    EXPECT_NE(e[0]->drb, nullptr);
    // The refusal is recorded on the E-RAB itself with its cause, so the answer to the MME can be
    // built from these fields later.
    EXPECT_EQ(e[1]->proc_state, ERAB_STATE_FAILED);
    EXPECT_EQ(e[1]->release_cause, 41);
    EXPECT_EQ(e[1]->drb, nullptr);
}

// A Rel-13 reestablishment while an E-RAB set-up waits for the UE: the new
// context takes the old one's E-RABs and procedure, and the MME gets the
// set-up's answer at once with the E-RAB failed
// (failure-in-radio-interface-procedure), its DRB gone.
TEST_F(NbDrb, ReestablishmentAnswersTheRunningErabSetup)
{
    NbUeCtx *ue = setup_ue(true);
    ASSERT_NE(ue, nullptr);
    // These fields make the context look as if a core network connection already existed with MME
    // identifier 77, so that the answer checked below can be addressed without a full attach.
    ue->l.mme_ue_id = 77;
    ue->l.mme_ue_id_known = 1;
    ue->l.cn_ctx = 1;
    ue->l.cn_bearer_proc_type = CN_BEARER_PROC_ERAB_SETUP;
    Erab *e = enb_erab_alloc(&ue->c, 6);
    ASSERT_NE(e, nullptr);
    e->proc_state = ERAB_STATE_SETUP;
    e->qci = 9;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_CN_BEARERS);
    ASSERT_NE(e->drb, nullptr) << "the reconfiguration adds its DRB";
    // Counted after the DRB has been added, so that drbs - 1 at the end proves that exactly this
    // one was taken off the cell's total.
    const int drbs = nb->cell_common.drb_count;

    NbUeCtx *n = msg3_ue();
    ASSERT_NE(n, nullptr);
    // The old cell and C-RNTI say which context the UE had before. They are filled in directly, as
    // a reestablishment request would otherwise have provided them.
    n->l.old_cell = &nb->cell_common;
    n->l.old_crnti = ue->c.rnti;
    enb_send_rrc_connection_reestablishment_nb(n, 0, nullptr);
    ASSERT_EQ(ccch(n).size(), 1u);
    // Read before the completion is handed in, because that step moves the old context's state to
    // the new one. From there on the test looks at n and no longer at ue.
    const int old_id = ue->c.enb_ue_id;
    const Bytes cmp = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB,
                                  "{ message c1: rrcConnectionReestablishmentComplete-r13: { "
                                  "rrc-TransactionIdentifier 0, criticalExtensions "
                                  "rrcConnectionReestablishmentComplete-r13: { } } }");
    // The completion is passed straight to the RRC handler, since the UE's bearers in ue_rbs
    // belong to the old connection and are not rebuilt here.
    nb_recv_ul_dcch(n, cmp.data(), (int)cmp.size());
    s1_test::Pdu r = next();
    // The outcome is still a successful one even though its only E-RAB failed: the failure is
    // carried in the list of E-RABs that could not be set up.
    ASSERT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(r.code(), attach_test::kErabSetup);
    EXPECT_EQ(r.mme_ue_id(), 77);
    EXPECT_EQ(r.enb_ue_id(), old_id);
    // IE 29 is that failed list, and each of its entries is wrapped in an item IE with identifier
    // 35.
    const auto *fl = r.ie<ApIeList>(29, asn1_type_s1ap_E_RABList);
    ASSERT_NE(fl, nullptr) << "failed-to-setup list";
    ASSERT_EQ(fl->count, 1u);
    const auto *it =
            static_cast<const S1ap_E_RABItem *>(s1ap_find_ie(fl, 35, asn1_type_s1ap_E_RABItem));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->e_RAB_ID, 6);
    EXPECT_EQ(it->cause.choice, 0u);          // radioNetwork
    EXPECT_EQ(it->cause.u.radioNetwork, 26u); // failure-in-radio-interface-procedure
    if (have_tshark()) {
        const std::string tree = tshark_tree({r.bytes}, "s1ap");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("failure-in-radio-interface-procedure"), std::string::npos) << tree;
    }
    // The MME knows the UE by this number, so the new context has to take it over for later S1AP
    // messages to find the UE.
    EXPECT_EQ(n->c.enb_ue_id, old_id);
    EXPECT_EQ(n->l.cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(ue_find_erab_by_id(&n->c, 6), nullptr);
    EXPECT_EQ(rbs_find_rb(&n->c.rbs, RB_TYPE_DRB, 1), nullptr);
    EXPECT_EQ(nb->cell_common.drb_count, drbs - 1);
    // The allowance was granted in the old connection's set-up completion. The new context never
    // received one, so the value has to be carried over.
    EXPECT_EQ(n->drb_allowance, 1);
}

TEST_F(NbDrb, ControlPlaneUeGetsNoDrb)
{
    // Without up-CIoT-EPS-Optimisation-r13 the allowance is 0: the E-RAB
    // fails with cause 41 and its NAS PDU still reaches the UE.
    NbUeCtx *ue = setup_ue(false);
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->drb_allowance, 0);
    ue->l.cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
    Erab *e = enb_erab_alloc(&ue->c, 5);
    ASSERT_NE(e, nullptr);
    e->proc_state = ERAB_STATE_SETUP;
    e->qci = 9;
    // The E-RAB keeps a pointer and a length rather than its own copy, so the PDU is placed on the
    // heap with the program's allocator instead of pointing at the constant.
    e->nas_pdu = static_cast<uint8_t *>(tvk_malloc(kAttachAccept.size()));
    memcpy(e->nas_pdu, kAttachAccept.data(), kAttachAccept.size());
    e->nas_pdu_len = (int32_t)kAttachAccept.size();
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    const std::vector<Bytes> out = srb1bis(ue);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(dl_dcch_text(out.back()).find("drb-ToAddModList-r13"), std::string::npos);
    EXPECT_EQ(e->proc_state, ERAB_STATE_FAILED);
    EXPECT_EQ(e->release_cause, 41);
    EXPECT_EQ(e->drb, nullptr);
}

// Rows of drb_init_nb: the template chosen and the UE's capabilities at work.
TEST_F(NbDrb, DrbToAddModFollowsTemplateAndUe)
{
    // These three checks protect the first row below: it shows the fallback to QCI 9 just as long
    // as the shipped configuration has no template for QCI 5.
    ASSERT_NE(nb_cell_find_drb_config(nb, 9), nullptr);
    ASSERT_NE(nb_cell_find_drb_config(nb, 7), nullptr);
    EXPECT_EQ(nb_cell_find_drb_config(nb, 5), nullptr);
    // A ROHC template with both profiles, an RLC UM form and SR prohibit.
    DrbConfigNb t = *nb_cell_find_drb_config(nb, 9);
    t.qci = 8;
    t.rohc = 1;
    // The context identifier limit is cut to what the UE can hold, counting from 0: 2 sessions
    // give maxCID 1 and 8 sessions give 7, both below this 15.
    t.max_cid = 15;
    t.profile_0002 = t.profile_0004 = 1;
    t.um_r15 = 1;
    t.lc_sr_prohibit = 1;
    // This is an enumeration index and not a time. The steps are 5 ms here, so index 12 gives the
    // ms60 expected in the last row.
    t.t_reordering = 12;
    // The cell's templates are copied with the new one added, and the cell is pointed at the copy.
    // The vector has to stay alive and unchanged for as long as the cell uses its data.
    std::vector<DrbConfigNb> all(nb->drb_configs, nb->drb_configs + nb->drb_config_count);
    all.push_back(t);
    // The original array and its count are kept to be put back at the end, because the cell must
    // not be left with a pointer into a local vector.
    DrbConfigNb *saved = nb->drb_configs;
    const int saved_n = nb->drb_config_count;
    nb->drb_configs = all.data();
    nb->drb_config_count = (int32_t)all.size();

    NbUeCtx *ue = nb_ue_alloc(nb, -1, 0);
    ASSERT_NE(ue, nullptr);
    struct Row {
        const char *name;
        int qci;
        uint32_t caps;
        int rohc_sessions;
        int two_harq;
        std::vector<std::string> present, absent;
    };
    // Except for the first row, all of them use the QCI 8 template made above, so the differences
    // come from the UE alone. That template asks for RLC UM and both profiles; without the
    // matching capability bits the DRB falls back to RLC AM, a profile becomes FALSE, or header
    // compression is dropped when no profile is left.
    const Row rows[] = {
            {"QCI 5 takes the QCI 9 template", 5, 0, 0, 0,
             {"priority-r13 11", "headerCompression-r13 notUsed", "rlc-Config-r13 am"},
             {"rlc-Config-v1430"}},
            {"only profile 0x0004 is supported", 8, NB_CAP_ROHC_0004, 2, 0,
             {"maxCID-r13 1", "profile0x0002 FALSE", "profile0x0004 TRUE"},
             {}},
            {"no profile supported: no ROHC", 8, 0, 16, 0,
             {"headerCompression-r13 notUsed"},
             {}},
            {"RLC UM when the UE supports it", 8, NB_CAP_RLC_UM | NB_CAP_ROHC_0002, 8, 0,
             {"um-Bi-Directional-r15", "maxCID-r13 7", "profile0x0002 TRUE"},
             {"rlc-Config-r13 am"}},
            {"two HARQ processes add t-Reordering", 8, 0, 0, 1,
             {"rlc-Config-v1430 { t-Reordering-r14 ms60 }"},
             {}},
    };
    for (const Row &r : rows) {
        ue->cap_flags = r.caps;
        ue->rohc_max_sessions = r.rohc_sessions;
        ue->two_harq = (uint8_t)r.two_harq;
        LteRrc_DRB_ToAddMod_NB_r13 d;
        // The arguments 5, 2 and 6 come back in the text as logical channel, DRB and EPS bearer
        // identity. They all differ, so a mix-up between them would show.
        const DrbConfigNb *used = drb_init_nb(nb, &d, 5, 2, 6, r.qci, ue);
        ASSERT_NE(used, nullptr) << r.name;
        EXPECT_EQ(used->qci, r.qci == 5 ? 9 : r.qci) << r.name;
        uint8_t *out = nullptr;
        ASN1Error err{};
        // Encoding and decoding again checks that the structure is valid for UPER, including its
        // optional fields, before the text is searched.
        const int64_t n = asn1_uper_encode2(&out, asn1_type_lte_rrc_DRB_ToAddMod_NB_r13, &d, &err);
        ASSERT_GT(n, 0) << r.name << ": " << err.message;
        const Bytes enc(out, out + n);
        asn1_free(out);
        const std::string txt = flat(decode_text(asn1_type_lte_rrc_DRB_ToAddMod_NB_r13, enc));
        EXPECT_NE(txt.find("eps-BearerIdentity-r13 6, drb-Identity-r13 2"), std::string::npos)
                << r.name << txt;
        EXPECT_NE(txt.find("logicalChannelIdentity-r13 5"), std::string::npos) << r.name << txt;
        for (const std::string &p : r.present)
            EXPECT_NE(txt.find(p), std::string::npos) << r.name << ": " << p << "\n" << txt;
        for (const std::string &p : r.absent)
            EXPECT_EQ(txt.find(p), std::string::npos) << r.name << ": " << p << "\n" << txt;
        // The structure itself is on the stack, so just what it points to is freed.
        asn1_free_contents(asn1_type_lte_rrc_DRB_ToAddMod_NB_r13, &d);
    }
    enb_nbue_free(ue);
    nb->drb_configs = saved;
    nb->drb_config_count = saved_n;
}

TEST_F(NbDrb, TestUeOfDownlinkTestModesHasItsDrb)
{
    // The flag decides whether the test UE gets a bearer; the second half of the test clears it
    // and expects none.
    nb->test_dl = 1;
    NbUeCtx *t = nb_test_ue_alloc(nb);
    ASSERT_NE(t, nullptr);
    Rb *rb = rbs_find_rb(&t->c.rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->lcid, 4);
    EXPECT_EQ(rb->eps_bearer_id, 5);
    // Priority tells the templates apart: QCI 9 has priority 11 in the other tests.
    EXPECT_EQ(rb->priority, 10) << "the QCI 7 template";
    enb_nbue_free(t);
    nb->test_dl = 0;
    NbUeCtx *u = nb_test_ue_alloc(nb);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(rbs_find_rb(&u->c.rbs, RB_TYPE_DRB, 1), nullptr);
    enb_nbue_free(u);
}

} // namespace

namespace
{

// The RRC keys of a carrier's object and what the messages make of them.
TEST_F(NbDrb, RrcKeysOfTheCarrier)
{
    JSONParseContext *pc = json_parse_ctx_new(1);
    JSONValue *v = json_parse_string(
            pc, "{ rrc_cnx_reject_extWaitTime: 30, rrc_cnx_release_extWaitTime: 0, "
                "rrc_cnx_release_extWaitTime_CPdata: 120, dummy_ue_contention_resolution_id: "
                "false, rrc_procedure_filter: { early_data_request: \"reject\" }, "
                "rrc_redirect: [ { r13: { content: { \"carrierFreq-r13\": 3510 } }, v1430: { "
                "content: { \"redirectedCarrierOffsetDedicated-r14\": \"dB6\", "
                "\"t322-r14\": \"min10\" } } }, { content: { \"carrierFreq-r13\": 3530 } } ] }");
    ASSERT_NE(v, nullptr) << json_parse_ctx_get_error(pc);
    // Writes the settings into the fixture's cell, so the release later in this test works with
    // these values.
    nb_rrc_config_read(nb, v);
    EXPECT_EQ(nb->rrc_cnx_reject_ext_wait_time, 30);
    EXPECT_EQ(nb->rrc_cnx_release_ext_wait_time, 0);
    EXPECT_EQ(nb->rrc_cnx_release_ext_wait_time_cpdata, 120);
    EXPECT_EQ(nb->rrc_procedure_filter.reject_mask, 4) << "bit 4: early data request";
    ASSERT_EQ(nb->rrc_redirect_count, 2);
    // The first target is written as an r13 and v1430 pair, the second as a plain content object,
    // so the v1430 pointer must be null for the second.
    ASSERT_NE(nb->rrc_redirect[0].carrier_v1430, nullptr);
    EXPECT_EQ(nb->rrc_redirect[1].carrier_v1430, nullptr);
    EXPECT_EQ(static_cast<LteRrc_CarrierFreq_NB_r13 *>(nb->rrc_redirect[1].carrier)->carrierFreq_r13,
              3530u);

    // A released UE with SRB1bis and a core-network context gets the
    // CP-data wait time and the first redirection target with its v1430 part.
    NbUeCtx *ue = setup_ue(false);
    ASSERT_NE(ue, nullptr);
    // Set by hand, as no context set-up has run: the release needs a core network context for the
    // CP-data wait time to apply.
    ue->l.cn_ctx = 1;
    ue->l.rel.reason = 1;
    // The list holds two targets, so 0 and 1 are valid and 2 is the first index out of range.
    ASSERT_EQ(nb_ue_release_with_redirect(ue, nullptr, 2), -1) << "index outside the list";
    ASSERT_EQ(nb_ue_release_with_redirect(ue, nullptr, 0), 0);
    enb_send_rrc_connection_release_nb(ue);
    const std::vector<Bytes> out = srb1bis(ue);
    ASSERT_FALSE(out.empty());
    const std::string t = dl_dcch_text(out.back());
    EXPECT_NE(t.find("rrcConnectionRelease-r13"), std::string::npos) << t;
    // 120 comes from the CP-data key. The general release wait time was set to 0 above, so the two
    // cannot be confused.
    EXPECT_NE(t.find("extendedWaitTime-CPdata-r14 120"), std::string::npos) << t;
    EXPECT_NE(t.find("releaseCause-r13 other"), std::string::npos) << t;
    EXPECT_NE(t.find("carrierFreq-r13 3510"), std::string::npos) << t;
    EXPECT_NE(t.find("redirectedCarrierOffsetDedicated-r14 dB6, t322-r14 min10"),
              std::string::npos)
            << t;
    if (have_tshark()) {
        const std::string tree = tshark_tree({out.back()}, "lte_rrc.dl_dcch.nb");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
    }
    json_free(v);
    json_parse_ctx_free(pc);
}

} // namespace

namespace
{

// The Rel-14 capability container and the extensions it chains.
TEST_F(NbDrb, Rel14CapabilityContainer)
{
    // The Rel-14 part is encoded on its own because the outer message carries it as an octet
    // string, which is not opened when that message is decoded.
    const Bytes ext = encode_text(
            asn1_type_lte_rrc_UE_Capability_NB_Ext_r14_IEs,
            "{ ue-Category-NB-r14 nb2, mac-Parameters-r14 { dataInactMon-r14 supported, "
            "rai-Support-r14 supported }, phyLayerParameters-v1430 { twoHARQ-Processes-r14 "
            "supported }, rf-Parameters-v1430 { powerClassNB-14dBm-r14 supported }, "
            "nonCriticalExtension { phyLayerParameters-v1440 { interferenceRandomisation-r14 "
            "supported } } }");
    ASSERT_FALSE(ext.empty());
    struct Row {
        const char *name;
        std::string container;
        uint32_t flags;
        int category, power_class;
    } rows[] = {
            {"Rel-14 items", rrc_test::hex(ext),
             NB_CAP_DATA_INACT_MON | NB_CAP_RAI | NB_CAP_TWO_HARQ | NB_CAP_INTERF_RND, 2, 14},
            {"a container that does not decode adds nothing", "FF", 0, 1, 23},
    };
    // The second row shows that a bad container does not spoil the rest: the capability still
    // counts as known, with category 1 and a power class of 23.
    for (const Row &r : rows) {
        const Bytes m = encode_text(
                asn1_type_lte_rrc_UL_DCCH_Message_NB,
                "{ message c1: ueCapabilityInformation-r13: { rrc-TransactionIdentifier 0, "
                "criticalExtensions ueCapabilityInformation-r13: { ue-Capability-r13 " +
                        ue_capability_text(false, nullptr) +
                        ", ue-RadioPagingInfo-r13 { }, nonCriticalExtension { "
                        "ue-Capability-ContainerExt-r14 '" +
                        r.container + "'H } } } }");
        ASSERT_FALSE(m.empty()) << r.name;
        void *v = nullptr;
        ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_UL_DCCH_Message_NB, m.data(), m.size(),
                                   nullptr),
                  0);
        auto *msg = static_cast<LteRrc_UL_DCCH_Message_NB *>(v);
        // A new context for each row keeps flags set by one container from showing up in the next.
        NbUeCtx *ue = nb_ue_alloc(nb, -1, 0);
        ASSERT_NE(ue, nullptr);
        nb_ue_parse_capability(ue, &msg->message.u.c1.u.ueCapabilityInformation_r13);
        EXPECT_TRUE(ue->caps_known) << r.name;
        // Multi-tone comes from the Release 13 part, which is the same in both rows, so it is
        // removed to compare what the container alone contributed.
        EXPECT_EQ(ue->cap_flags & ~(uint32_t)NB_CAP_MULTI_TONE, r.flags) << r.name;
        EXPECT_EQ(ue->ue_category, r.category) << r.name;
        EXPECT_EQ(ue->power_class, r.power_class) << r.name;
        enb_nbue_free(ue);
        asn1_free_value(asn1_type_lte_rrc_UL_DCCH_Message_NB, msg);
    }
}

} // namespace

namespace
{

// One `drb_config` element as the configuration gives it.
std::string
drb_entry(int qci, const std::string &dl_am_extra, const std::string &hc = "null")
{
    // The caller can vary the QCI, add fields to dl_am and choose the header compression. Text in
    // dl_am_extra has to start with a comma, because it follows another field.
    return "{ qci: " + std::to_string(qci) +
           ", rlc_config: { ul_am: { t_PollRetransmit: 1000, maxRetxThreshold: 8 }, dl_am: { "
           "enableStatusReportSN_Gap: true" +
           dl_am_extra +
           " } }, enb_dl_am: { t_PollRetransmit: 500, maxRetxThreshold: 6 }, enb_ul_am: { }, "
           "pdcp_config: { discardTimer: 10240, headerCompression: " +
           hc + " }, logical_channel_config: { priority: 5 } }";
}

TEST(NbDrbConfig, TemplatesAndTheirErrors)
{
    JSONParseContext *pc = json_parse_ctx_new(1);
    int32_t n = 0;
    DrbConfigNb *t = nullptr;
    // No t_Reordering: the carrier's default, here 2200 ms (index 32).
    JSONValue *a = json_parse_string(pc, drb_entry(9, "").c_str());
    ASSERT_NE(a, nullptr);
    // The parser appends to the array and updates both n and t. The array may move when it grows,
    // so entries are read through t again after each call.
    nb_drb_config_parse(&n, &t, a, 32, 0);
    ASSERT_EQ(n, 1);
    // Index 32 is past the base field's last value, 31. The base field therefore holds 31, the
    // extension flag is set and the extension index starts again at 0.
    EXPECT_EQ(t[0].t_reordering, 31);
    EXPECT_EQ(t[0].t_reordering_ext, 1);
    EXPECT_EQ(t[0].t_reordering_ext_idx, 0);
    EXPECT_EQ(t[0].enb_t_reordering, 2200) << "the base-station side takes the same value";
    EXPECT_EQ(t[0].t_poll_retransmit, 2) << "1000 ms";
    EXPECT_EQ(t[0].max_retx_threshold, 5) << "8";
    EXPECT_EQ(t[0].discard_timer, 1) << "10240 ms";
    EXPECT_EQ(t[0].status_report_sn_gap, 1);
    EXPECT_EQ(t[0].rohc, 0);
    // The entry gives no buffer size, so this is the default.
    EXPECT_EQ(t[0].tx_fifo_size, 1048576);
    JSONValue *b = json_parse_string(
            pc, drb_entry(7, ", t_Reordering: 110",
                          "{ maxCID: 3, profile0x0002: false, profile0x0004: true }")
                        .c_str());
    ASSERT_NE(b, nullptr);
    // The carrier default is now 12, but the entry's own 110 ms takes precedence and gives index
    // 21.
    nb_drb_config_parse(&n, &t, b, 12, 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(t[1].t_reordering, 21) << "ms110";
    EXPECT_EQ(t[1].t_reordering_ext, 0);
    EXPECT_EQ(t[1].rohc, 1);
    EXPECT_EQ(t[1].max_cid, 3);
    EXPECT_EQ(t[1].profile_0004, 1);
    // Not part of the entry's text: this is the default refresh period when header compression is
    // on.
    EXPECT_EQ(t[1].ir_period, 25);

    // Refusals end the program with the configuration status.
    struct Bad {
        // The first text repeats QCI 9, which is already in the array; the second asks for 1700
        // ms, which is not one of the permitted values.
        std::string text;
        const char *message;
    } bad[] = {
            {drb_entry(9, ""), "duplicate QCI definition"},
            {drb_entry(8, ", t_Reordering: 1700"), "invalid value"},
    };
    // A fresh child process: the SCTP stack threads of earlier tests would
    // be leak reports of a forked one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In this style the child process runs the test again from its start up to the EXPECT_EXIT, so
    // there too the array already holds QCI 9 and 7 when the faulty entry is parsed. The parent's
    // n and t are not changed.
    for (const Bad &x : bad) {
        JSONValue *v = json_parse_string(pc, x.text.c_str());
        ASSERT_NE(v, nullptr);
        // The child ends in the middle of the parse: what it held is no leak.
        EXPECT_EXIT(
                {
#if defined(__SANITIZE_ADDRESS__)
                    __lsan_disable();
#endif
                    nb_drb_config_parse(&n, &t, v, 12, 0);
                },
                testing::ExitedWithCode(10), x.message);
        // The parent did not run the parse and so still owns v.
        json_free(v);
    }
    tvk_free(t);
    json_free(a);
    json_free(b);
    json_parse_ctx_free(pc);
}

} // namespace
