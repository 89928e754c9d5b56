// RRC connection establishment played by a UE: RRCConnectionRequest on
// SRB0, RRCConnectionSetup or RRCConnectionReject, the setup completion on
// SRB1 and the choice of the MME.
#include "rrc_ue_harness.h"

#include "enb/lte_mac/drx.h"
#include "network/cn_select.h"

using namespace rrc_test;

namespace
{

// The recorder works through this one global because the hook's parameters have no room for a test
// object. The cn pointer is borrowed from the stack and compared by address, while the NAS bytes
// are an own copy.
struct InitialUe {
    int calls = 0;
    CnNode *cn = nullptr;
    Bytes nas;
};
InitialUe g_init;

// Stands in for the step towards the core network. The bytes are copied during the call, so the
// checks do not depend on how long the caller's buffer lives.
int
record_initial_ue(LteUeCtx *, CnNode *cn, const uint8_t *nas, int len)
{
    g_init.calls++;
    g_init.cn = cn;
    g_init.nas.assign(nas, nas + len);
    return 0;
}

// Builds the completion as ASN.1 value text. The extra string is spliced in straight after
// selectedPLMN-Identity, so it must begin with its own comma and hold members that come before
// dedicatedInfoNAS. The PLMN counts from 1. The NAS hex string is eight bytes, which the MME test
// compares one by one.
std::string
setup_complete_text(int tid, int plmn, const std::string &extra = "")
{
    return "{ message c1: rrcConnectionSetupComplete: { rrc-TransactionIdentifier " +
           std::to_string(tid) +
           ", criticalExtensions c1: rrcConnectionSetupComplete-r8: { selectedPLMN-Identity " +
           std::to_string(plmn) + extra + ", dedicatedInfoNAS '0741720BF600F110'H } } }";
}

// Adds the initial UE message hook to the harness, so a test can see which core node was chosen
// and which NAS PDU it would get.
struct RrcConn : RrcUeHarness {
    void SetUp() override
    {
        RrcUeHarness::SetUp();
        // The record is global and outlives a test, so a count left by an earlier test would spoil
        // the checks on calls.
        g_init = InitialUe();
        enb_rrc_set_initial_ue_message_fn(record_initial_ue);
    }
    void TearDown() override
    {
        // The hook is global as well and is taken out before the harness goes down, so nothing is
        // recorded during teardown or by tests of another fixture.
        enb_rrc_set_initial_ue_message_fn(nullptr);
        RrcUeHarness::TearDown();
    }
};

} // namespace

// Follows a good request through the whole answer: UE state, stored identity, transaction slot,
// SRB1, the message on SRB0 and the counters.
TEST_F(RrcConn, RequestGetsSetupWithSrb1AndContentionResolutionIdentity)
{
    LteUeCtx *ue = msg3_ue();
    const Bytes req = encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(3, true, 0x5A, 0xC0FFEE01));
    // The request fills 48 bits exactly: 4 choice bits, 8 bits of MMEC, 32 of M-TMSI, 3 of cause
    // and 1 spare. That is why the SDU can serve as the 6-byte identity without cutting or
    // padding.
    ASSERT_EQ(req.size(), 6u);
    capture_log();
    send_ccch(ue, req);
    EXPECT_EQ(ue->c.state, UE_STATE_CONN_SETUP);
    // The identity is the 6 bytes of the SDU, sent with the answer.
    EXPECT_EQ(Bytes(ue->c.rbs.ue_cri, ue->c.rbs.ue_cri + 6), req);
    // The SRB0 queue has not been read yet at this point, so the identity is still waiting to go
    // out.
    EXPECT_EQ(ue->c.rbs.uecri_pending, 1);
    EXPECT_EQ(ue->s_tmsi_present, 1);
    EXPECT_EQ(ue->mmec, 0x5A);
    EXPECT_EQ(ue->m_tmsi, 0xC0FFEE01u);
    EXPECT_EQ(ue->est_cause, 3);
    // Slot 0 waits for the completion; SRB1 exists.
    EXPECT_EQ(ue->c.rrc_trans[0].kind, RRC_TRANS_SETUP);
    EXPECT_NE(rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1), nullptr);
    const auto dl = read_srb0(ue);
    ASSERT_EQ(dl.size(), 1u);
    const std::string t = decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0]);
    EXPECT_NE(t.find("rrcConnectionSetup"), std::string::npos) << t;
    // The identifier in the message is the index of the slot checked above. The UE echoes it in
    // the completion, which is how the answer finds its slot.
    EXPECT_NE(t.find("rrc-TransactionIdentifier 0"), std::string::npos) << t;
    EXPECT_NE(t.find("srb-Identity 1"), std::string::npos) << t;
    EXPECT_EQ(counter(CEV_RRC_CONNECTION_REQUEST), 1u);
    EXPECT_EQ(counter(CEV_RRC_CONNECTION_SETUP), 1u);
    ASSERT_EQ(rec.ccch.size(), 1u);
    // The message is seen at two places, the record of sent CCCH messages and the SRB0 queue, and
    // both must hold the same bytes.
    EXPECT_EQ(rec.ccch[0], dl[0]);
}

TEST_F(RrcConn, EstablishmentCauseTables)
{
    // EPC: 0..6 kept, spare1 as mo-Data; 5GC: 0..5 kept, spares as notAvailable (10).
    const int epc[8] = {0, 1, 2, 3, 4, 5, 6, 4};
    for (int c = 0; c < 8; c++) {
        LteUeCtx *ue = msg3_ue();
        send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(c)));
        EXPECT_EQ(ue->est_cause, epc[c]) << c;
        EXPECT_EQ(ue->s_tmsi_present, 0);
    }
    // A cell with a 5GC PLMN entry and a set-up NG association.
    PlmnIdentity id{};
    // The three bytes are PLMN 001 01 in the usual BCD form. The first byte is zero, so the copy
    // needs a fixed length; a string copy would stop at once.
    memcpy(id.plmn, "\x00\xf1\x10", 3);
    PlmnInfo info{};
    info.ids = &id;
    info.id_count = 1;
    info.tac = 7;
    CellCommon *cc = &cells[0]->cell_common;
    // The cell now points at locals of this test. The pointer must be cleared before the test
    // returns.
    cc->plmn_5gc = &info;
    cc->plmn_5gc_count = 1;
    // Without a set-up NG association: refused.
    {
        // The PLMN entry lets the 5GC identity through, so the refusal comes from the absent AMF
        // and is counted as a setup failure, not as an invalid choice.
        LteUeCtx *ue = msg3_ue();
        capture_log();
        send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_5gc_text(4)));
        EXPECT_EQ(logged("RRC connection request: NG setup not done"), 1);
        EXPECT_EQ(counter(CEV_RRC_CONNECTION_REJECT_SETUP), 1u);
        const auto dl = read_srb0(ue);
        ASSERT_EQ(dl.size(), 1u);
        EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0]).find("rrcConnectionReject"),
                  std::string::npos);
    }
    CnNode *amf = add_cn(CN_TYPE_AMF_NG_ENB, 0, 0);
    amf->served.plmn_support = static_cast<CnPlmnSupport *>(tvk_mallocz(sizeof(CnPlmnSupport)));
    // The AMF must support the PLMN that the cell broadcasts, here the same three bytes.
    memcpy(amf->served.plmn_support[0].plmn, "\x00\xf1\x10", 3);
    amf->served.plmn_support_count = 1;
    // Causes 6 and 7 are the spares here, so both must end as 10, while 0 to 5 pass unchanged.
    const int fivegc[8] = {0, 1, 2, 3, 4, 5, 10, 10};
    for (int c = 0; c < 8; c++) {
        LteUeCtx *ue = msg3_ue();
        send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_5gc_text(c)));
        EXPECT_EQ(ue->c.cn_5gc, 1);
        EXPECT_EQ(ue->est_cause_5gc, fivegc[c]) << c;
        EXPECT_EQ(ue->c.state, UE_STATE_CONN_SETUP);
    }
    // 5G-S-TMSI part 1 (40 bits): 5G-TMSI in the low 32, AMF pointer in bits
    // 32..37, the two low bits of the AMF set in bits 38..39.
    const uint64_t part1 = (2ull << 38) | (0x2Bull << 32) | 0x12345678ull;
    LteUeCtx *ue = msg3_ue();
    send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message,
                              conn_request_5gc_text(4, true, part1)));
    EXPECT_EQ(ue->s_tmsi_5g_present, 1);
    EXPECT_EQ(ue->tmsi_5g, 0x12345678u);
    EXPECT_EQ(ue->amf_pointer, 0x2B);
    // Two bits of the ten-bit set are known at this stage. The other eight can come with the setup
    // completion.
    EXPECT_EQ(ue->amf_set_id, 2);
    // The UEs go first, while the PLMN entry they were accepted with is still in place. After that
    // the cell drops its pointer to the locals.
    free_all_ues();
    cc->plmn_5gc = nullptr;
    cc->plmn_5gc_count = 0;
}

// Breaks one precondition per case and expects the same outcome: one log line, one count, a reject
// with the default wait time, and a context that lives 60 ms more.
TEST_F(RrcConn, EveryRefusalHasItsLineCounterAndReject)
{
    struct Case {
        const char *name;
        std::string line;
        int counter;
    };
    // The counter also selects which precondition is broken in the loop below, so two cases must
    // not share one.
    const std::vector<Case> cases = {
            {"no 5GC entry", "RRC connection request: Invalid choice", CEV_RRC_CONNECTION_REJECT_CHOICE},
            {"S1 not set up", "RRC connection request: S1 setup not done", CEV_RRC_CONNECTION_REJECT_SETUP},
            {"capacity", "RRC connection request: maximum number of UEs or bearers reached in the cell",
             CEV_RRC_CONNECTION_REJECT_RESOURCE},
            {"resources", "RRC connection request: ue_allocate_resources() fail",
             CEV_RRC_CONNECTION_REJECT_ALLOCATION},
    };
    CellCommon *cc = &cells[0]->cell_common;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Bytes req = encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(4));
        // The cell has no 5GC PLMN entry in this test, so the request form alone is enough to
        // cause the refusal.
        if (k.counter == CEV_RRC_CONNECTION_REJECT_CHOICE)
            req = encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_5gc_text(4));
        if (k.counter == CEV_RRC_CONNECTION_REJECT_SETUP)
            mme->setup_done = 0;
        if (k.counter == CEV_RRC_CONNECTION_REJECT_RESOURCE)
            cc->ue_count_max = 0;
        if (k.counter == CEV_RRC_CONNECTION_REJECT_ALLOCATION)
            cells[0]->n1_pucch_sr_count = 0; // no SR resource left
        // The context is created with the fault already in place and must still come into being.
        // The limits therefore have to take effect in the handling of the request, not at random
        // access.
        LteUeCtx *ue = msg3_ue();
        // The RNTI is kept apart because the context is freed during the case, and the pointer
        // must not be used after that.
        const int rnti = ue->c.rnti;
        const uint32_t before = counter(k.counter);
        capture_log();
        send_ccch(ue, req);
        EXPECT_EQ(logged(k.line), 1);
        EXPECT_EQ(counter(k.counter), before + 1);
        const auto dl = read_srb0(ue);
        ASSERT_EQ(dl.size(), 1u);
        const std::string t = decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0]);
        EXPECT_NE(t.find("rrcConnectionReject"), std::string::npos) << t;
        EXPECT_NE(t.find("waitTime 5"), std::string::npos) << t;
        // A repeated request within 60 ms still finds the context; then it goes.
        advance(59);
        EXPECT_TRUE(exists(rnti));
        // 59 + 1 makes 60 ms, so the two checks pin the removal to that very tick.
        advance(1);
        EXPECT_FALSE(exists(rnti));
        // All three settings are put back whichever one was changed, so the next case fails for
        // its own reason alone.
        mme->setup_done = 1;
        cc->ue_count_max = 1000;
        cells[0]->n1_pucch_sr_count = 4;
    }
}

// A reject forced by the procedure filter must carry the configured wait times and
// deprioritisation in its extensions.
TEST_F(RrcConn, RejectExtensions)
{
    LteCellUeOptions &o = cells[0]->ueo;
    o.rrc_procedure_filter.reject_mask = RRC_PROC_CONNECTION_REQUEST;
    // 16 and 1800 are the largest values the two ASN.1 fields can hold, so the upper ends of both
    // ranges are covered.
    o.rrc_cnx_reject_wait_time = 16;
    o.rrc_cnx_reject_ext_wait_time = 1800;
    // The two options count differently. Type 2 comes out as e-utra, the second name of its
    // enumeration, and timer 3 as min30, the fourth name of its own, which makes the timer an
    // index from 0.
    o.rrc_cnx_reject_deprio_type = 2;
    o.rrc_cnx_reject_deprio_timer = 3;
    LteUeCtx *ue = msg3_ue();
    capture_log();
    send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(4)));
    EXPECT_EQ(logged("Connection request rejected due to procedure filter"), 1);
    const auto dl = read_srb0(ue);
    ASSERT_EQ(dl.size(), 1u);
    const std::string t = decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0]);
    EXPECT_NE(t.find("waitTime 16"), std::string::npos) << t;
    EXPECT_NE(t.find("extendedWaitTime-r10 1800"), std::string::npos) << t;
    EXPECT_NE(t.find("deprioritisationType-r11 e-utra"), std::string::npos) << t;
    EXPECT_NE(t.find("deprioritisationTimer-r11 min30"), std::string::npos) << t;
}

TEST_F(RrcConn, FilterIgnoreWithTtlServesTheThirdRequest)
{
    RrcProcFilter &f = cells[0]->ueo.rrc_procedure_filter;
    f.ignore_mask = RRC_PROC_CONNECTION_REQUEST;
    // The count belongs to the cell's filter and not to a UE, so requests from different UEs use
    // it up. With 2, rounds 0 and 1 are ignored and round 2 is served.
    f.ttl[0] = 2;
    for (int i = 0; i < 3; i++) {
        LteUeCtx *ue = msg3_ue();
        capture_log();
        send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(4)));
        const auto dl = read_srb0(ue);
        if (i < 2) {
            EXPECT_EQ(logged("Connection request ignored due to procedure filter"), 1);
            EXPECT_TRUE(dl.empty());
            // An ignored request leaves the UE where it was, still waiting for Msg3, with neither
            // a setup nor a reject queued.
            EXPECT_EQ(ue->c.state, UE_STATE_RECV_MSG3);
        } else {
            ASSERT_EQ(dl.size(), 1u);
            EXPECT_EQ(ue->c.state, UE_STATE_CONN_SETUP);
        }
    }
    // The filter clears its own bit once the count is used up, so later requests are served
    // without a change of configuration.
    EXPECT_EQ(f.ignore_mask, 0);
    EXPECT_EQ(f.reject_mask, 0);
}

TEST_F(RrcConn, DummyContentionResolutionIdentityStillSetsUp)
{
    cells[0]->ueo.dummy_ue_contention_resolution_id = 1;
    LteUeCtx *ue = msg3_ue();
    const Bytes req = encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(4));
    send_ccch(ue, req);
    EXPECT_EQ(ue->c.state, UE_STATE_CONN_SETUP);
    // Just the identity is altered. A real UE compares it with the Msg3 it sent and would take the
    // mismatch as lost contention, yet the eNB side carries on as usual.
    EXPECT_NE(Bytes(ue->c.rbs.ue_cri, ue->c.rbs.ue_cri + 6), req);
    EXPECT_EQ(read_srb0(ue).size(), 1u);
}

TEST_F(RrcConn, CcchErrorsDropTheContext)
{
    // Undecodable: the count, the line, removal at the next timer run.
    LteUeCtx *ue = msg3_ue();
    int rnti = ue->c.rnti;
    capture_log();
    // A resume request (messageClassExtension) needs more than 48 bits.
    const Bytes bad = {0x80, 0, 0, 0, 0, 0};
    send_ccch(ue, bad);
    EXPECT_EQ(logged("CCCH: ASN1 decode error"), 1);
    EXPECT_EQ(counter(CEV_CCCH_ASN1_DECODE_ERROR), 1u);
    // Removal is deferred to the timer run, so the context may still be read here but not after
    // the advance below.
    EXPECT_TRUE(read_srb0(ue).empty());
    advance(1);
    EXPECT_FALSE(exists(rnti));
    // Shorter than the identity: dropped with a line, no stop.
    ue = msg3_ue();
    rnti = ue->c.rnti;
    capture_log();
    // Two bytes cannot supply the 6-byte contention resolution identity, so the length has to be
    // checked before the identity is copied.
    send_ccch(ue, Bytes{0x50, 0x12});
    EXPECT_EQ(logged("CCCH: SDU of 2 bytes too short"), 1);
    advance(1);
    EXPECT_FALSE(exists(rnti));
    // Not waiting for Msg3: ignored without decoding.
    ue = msg3_ue();
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    capture_log();
    // The same bytes gave a decode error above. The missing log line now shows that the state is
    // checked before the decoder runs.
    send_ccch(ue, bad);
    EXPECT_EQ(logged("CCCH: ASN1 decode error"), 0);
    EXPECT_EQ(ue->c.state, UE_STATE_CONNECTED);
}

// Plays the completion with two possible MMEs and checks the choice, the NAS PDU handed over, the
// freed transaction slot and the start of timing advance upkeep.
TEST_F(RrcConn, SetupCompleteChoosesTheMmeAndSendsTheNasPdu)
{
    // Two MMEs: the registered one (group 0x8002, code 0x02) wins.
    CnNode *mme2 = add_cn(CN_TYPE_MME, 0x02, 0x8002);
    cells[0]->mac.time_alignment_tx_timer = 500;
    LteUeCtx *ue = msg3_ue();
    send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(3)));
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED); // Msg4 acknowledged
    ue_create_srb1();
    // The timer is stopped by hand, so finding it active further down proves that the completion
    // started it.
    lte_timer_stop(&ue->c.ta_timer);
    capture_log();
    ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                 setup_complete_text(0, 1,
                                                     ", registeredMME { mmegi '8002'H, mmec '02'H }")));
    EXPECT_EQ(g_init.calls, 1);
    EXPECT_EQ(g_init.cn, mme2);
    // These are the eight bytes of dedicatedInfoNAS, without any of the RRC wrapping around them.
    EXPECT_EQ(g_init.nas, (Bytes{0x07, 0x41, 0x72, 0x0B, 0xF6, 0x00, 0xF1, 0x10}));
    EXPECT_EQ(ue->cn_node, mme2);
    EXPECT_EQ(ue->reason_after_security, 1);
    EXPECT_EQ(ue->reg_mmegi, 0x8002);
    // The slot is freed by the first completion. That is what makes a repeat with the same
    // identifier go unanswered below.
    EXPECT_EQ(ue->c.rrc_trans[0].kind, RRC_TRANS_NONE);
    EXPECT_EQ(counter(CEV_RRC_CONNECTION_SETUP_COMPLETE), 1u);
    // The timing advance is kept up from the completion on (half the
    // time-alignment timer at the latest).
    EXPECT_TRUE(lte_timer_is_active(&ue->c.ta_timer));
    EXPECT_LE(ue->c.ta_timer.expiry, enb->wheel.tick + 500);
    cells[0]->mac.time_alignment_tx_timer = 0;
    // A second completion finds no slot and is dropped.
    ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message, setup_complete_text(0, 1)));
    EXPECT_EQ(g_init.calls, 1);
}

// Round 1 names a valid PLMN but takes the MME away; round 2 keeps the MME and names PLMN 2. Both
// must end in a release without any initial UE message.
TEST_F(RrcConn, SetupCompleteWithoutCoreOrWithABadPlmnReleases)
{
    for (int plmn : {1, 2}) {
        // The MME has to be up while the request is handled, or the UE would be rejected there and
        // never reach the completion.
        mme->setup_done = 1;
        LteUeCtx *ue = msg3_ue();
        send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(3)));
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        // The UE side of the radio bearers is shared by the rounds. The one left from the previous
        // round is freed before a new SRB1 is made, or its old sequence state would meet a new eNB
        // context.
        if (ue_set_ready) {
            rbs_free(&ue_rbs);
            ue_set_ready = false;
        }
        ue_create_srb1();
        // Emptied just before the completion, so the count of one DCCH message below covers the
        // release alone.
        rec = DlRecord();
        mme->setup_done = plmn == 1 ? 0 : 1; // gone after the request
        capture_log();
        ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                     setup_complete_text(0, plmn)));
        // The bad PLMN is refused on another path, so this line must not appear in round 2.
        EXPECT_EQ(logged("No CN connection found"), plmn == 1 ? 1 : 0);
        EXPECT_EQ(g_init.calls, 0);
        // The RRCConnectionRelease goes out on SRB1.
        ASSERT_EQ(rec.dcch.size(), 1u);
        EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]).find("rrcConnectionRelease"),
                  std::string::npos);
        // Reads the release through the UE's own SRB1, which shows that it really passes the lower
        // layers and arrives unchanged.
        const auto got = ue_read_dcch(ue);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], rec.dcch[0]);
    }
}

TEST_F(RrcConn, RemovalDropsUplinkMessages)
{
    LteUeCtx *ue = msg3_ue();
    send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(3)));
    ue_create_srb1();
    // A scheduled removal is enough to block uplink handling, even though the context exists for
    // 100 ms more.
    ue_schedule_free(&ue->c, 100);
    capture_log();
    ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message, setup_complete_text(0, 1)));
    EXPECT_EQ(logged("Ignore UL message during connection release procedure"), 1);
    EXPECT_EQ(g_init.calls, 0);
    // The message was dropped before it was matched with a transaction, so the slot still waits
    // for the completion.
    EXPECT_EQ(ue->c.rrc_trans[0].kind, RRC_TRANS_SETUP);
    // An undecodable UL-DCCH PDU is counted and the connection stays.
    lte_timer_stop(&ue->c.removal_timer);
    capture_log();
    // 0x20 is 0 0100 000 in binary: the c1 branch, then choice 4, the setup completion. The three
    // bits left cover the transaction identifier and one choice bit, and the rest of the message
    // is missing.
    ue_send_dcch(ue, Bytes{0x20}); // a setup completion cut after its type
    EXPECT_EQ(logged("DCCH: ASN1 decode error"), 1);
    EXPECT_EQ(counter(CEV_DCCH_ASN1_DECODE_ERROR), 1u);
}

// Runs the exchange through real MAC PDUs in both directions and takes the downlink one apart by
// hand.
TEST_F(RrcConn, Msg3FromTheMacParserAndTheAnswerInTheMacPdu)
{
    // Msg3 as the PUSCH path hands it to the MAC parser: one CCCH subPDU
    // (LCID 0, last subheader without length) holding the 6-byte SDU.
    LteUeCtx *ue = msg3_ue();
    const Bytes req = encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(4));
    // With the E bit clear, the subheader is the last one and the SDU simply runs to the end of
    // the PDU, so no length byte follows.
    Bytes pdu = {0x00};
    pdu.insert(pdu.end(), req.begin(), req.end());
    MacRxPdu rx;
    memset(&rx, 0, sizeof(rx));
    rx.data = pdu.data();
    rx.len = (int)pdu.size();
    rx.log_cell = 1;
    // The memset leaves zeros, which would read as reported buffer sizes. -1 cannot be a size and
    // stands for no report.
    for (int32_t &b : rx.lcg_buffer_size)
        b = -1;
    mac_parse_pdu(&ue->c.rbs, &rx);
    EXPECT_EQ(ue->c.state, UE_STATE_CONN_SETUP);
    ASSERT_EQ(rec.ccch.size(), 1u);
    // The DL MAC PDU: the UE Contention Resolution Identity element (LCID
    // 28) with the Msg3 SDU's 6 bytes, then the setup on LCID 0.
    const int need = rbs_ccch_next_size(&ue->c.rbs);
    // The size asked for must also cover the identity and the subheaders, so it has to exceed the
    // bare message.
    ASSERT_GT(need, (int)rec.ccch[0].size());
    // The four spare bytes leave room for padding behind the setup message, and the 0xee fill
    // keeps unwritten bytes from passing as zeros.
    Bytes dl((size_t)need + 4, 0xee);
    MacDlPduReq r{};
    // Zero would be a usable value for both fields, so -1 is needed to leave them out of the PDU.
    r.ta_command = -1;
    r.koffset = -1;
    r.log_cell = 1;
    mac_build_dl_pdu(&ue->c.rbs, dl.data(), (int)dl.size(), &r);
    // R/F2/E/LCID subheaders: 0x3C (E, 28), then LCID 0 with a length, then padding.
    EXPECT_EQ(dl[0] & 0x1f, 28);
    EXPECT_EQ(dl[0] & 0x20, 0x20);
    // The identity element has a fixed size, so its subheader is one byte and the next one starts
    // at offset 1.
    size_t pos = 1;
    EXPECT_EQ(dl[pos] & 0x1f, 0);
    // The E bit here tells whether a further subheader follows, which must be skipped before the
    // payloads begin.
    const bool more = dl[pos] & 0x20;
    pos++;
    size_t len = dl[pos] & 0x7f;
    // The top bit tells a 15-bit length from a 7-bit one. The bytes 0x81 0x2C, for example, give
    // (1 << 8) | 0x2C = 300, and pos moves on by one more byte.
    if (dl[pos] & 0x80) {
        len = ((size_t)(dl[pos] & 0x7f) << 8) | dl[pos + 1];
        pos++;
    }
    pos++;
    if (more)
        pos++; // padding subheader
    EXPECT_EQ(len, rec.ccch[0].size());
    // Payloads follow in the order of their subheaders: six bytes of identity, then the message.
    // The size is asserted first so the two range copies stay inside the buffer.
    ASSERT_GE(dl.size(), pos + 6 + len);
    EXPECT_EQ(Bytes(dl.begin() + (long)pos, dl.begin() + (long)pos + 6), req);
    EXPECT_EQ(Bytes(dl.begin() + (long)pos + 6, dl.begin() + (long)(pos + 6 + len)), rec.ccch[0]);
}

TEST_F(RrcConn, FiveGcCompletionChoosesTheAmfOrReleases)
{
    PlmnIdentity id{};
    memcpy(id.plmn, "\x00\xf1\x10", 3);
    PlmnInfo info{};
    info.ids = &id;
    info.id_count = 1;
    info.tac = 7;
    CellCommon *cc = &cells[0]->cell_common;
    cc->plmn_5gc = &info;
    cc->plmn_5gc_count = 1;
    CnNode *amf = add_cn(CN_TYPE_AMF_NG_ENB, 0, 0);
    amf->served.plmn_support = static_cast<CnPlmnSupport *>(tvk_mallocz(sizeof(CnPlmnSupport)));
    memcpy(amf->served.plmn_support[0].plmn, "\x00\xf1\x10", 3);
    amf->served.plmn_support_count = 1;
    amf->served.guamis = static_cast<CnGuami *>(tvk_mallocz(sizeof(CnGuami)));
    memcpy(amf->served.guamis[0].plmn, "\x00\xf1\x10", 3);
    amf->served.guamis[0].region_id = 1;
    // The set is rebuilt as (0xA9 << 2) | 2 = 0x2A6, from eight bits in the completion and two in
    // the request.
    amf->served.guamis[0].set_id = 0x2A6; // 10 bits: part 2 0xA9, part-1 bits 2
    amf->served.guamis[0].pointer = 0x2B;
    amf->served.guami_count = 1;

    struct Case {
        const char *name;
        bool part1;
        std::string ext;  // v1530 members
        int plmn;
        bool released;
        // Compared just for cases that are not released.
        int set_id;
    };
    // ng-5G-S-TMSI-Part1: set bits 2 (low), pointer 0x2B, 5G-TMSI 0x12345678.
    const uint64_t part1 = (2ull << 38) | (0x2Bull << 32) | 0x12345678ull;
    // Eight nested extensions lead from the r8 completion down to the v1530 members, and the
    // closing string has eight braces to match. Levels in between stay empty.
    const std::string chain = ", nonCriticalExtension { nonCriticalExtension { nonCriticalExtension"
                              " { nonCriticalExtension { nonCriticalExtension { nonCriticalExtension"
                              " { nonCriticalExtension { nonCriticalExtension { ";
    const std::string close = " } } } } } } } }";
    // The first case finds the AMF by its full identity and the last one by PLMN support alone.
    // The other two must release: one because eight set bits never arrive, one because PLMN 2
    // exceeds a list of one entry.
    const std::vector<Case> cases = {
            {"part 2 completes the set", true, "ng-5G-S-TMSI-Bits-r15 ng-5G-S-TMSI-Part2-r15: 'A9'H", 1,
             false, 0x2A6},
            {"bits missing", true, "", 1, true, 2},
            {"PLMN beyond the list", false, "", 2, true, 0},
            {"by PLMN", false, "", 1, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LteUeCtx *ue = msg3_ue();
        send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message,
                                  conn_request_5gc_text(3, k.part1, part1)));
        ASSERT_EQ(ue->c.state, UE_STATE_CONN_SETUP);
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        if (ue_set_ready) {
            rbs_free(&ue_rbs);
            ue_set_ready = false;
        }
        ue_create_srb1(true); // NR PDCP on the SRBs of a 5GC UE
        // Cleared for each case because the checks expect an absolute count of 0 or 1.
        g_init = InitialUe();
        const std::string ext = k.ext.empty() ? "" : chain + k.ext + close;
        const std::string text =
                "{ message c1: rrcConnectionSetupComplete: { rrc-TransactionIdentifier 0,"
                " criticalExtensions c1: rrcConnectionSetupComplete-r8: { selectedPLMN-Identity " +
                std::to_string(k.plmn) + ", dedicatedInfoNAS '7E004179'H" + ext + " } } }";
        rec = DlRecord();
        ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message, text));
        EXPECT_EQ(g_init.calls, k.released ? 0 : 1);
        EXPECT_EQ(rec.dcch.size(), k.released ? 1u : 0u);
        if (!k.released) {
            EXPECT_EQ(g_init.cn, amf);
            EXPECT_EQ(ue->amf_set_id, k.set_id);
            // The tracking area code comes from the PLMN entry that the completion selected.
            EXPECT_EQ(ue->tac_5gc, 7);
            // NR PDCP on the SRBs: the PDU is the SDU plus 6 (2-byte header, MAC-I).
            const Bytes nas(40, 0x44);
            rec = DlRecord();
            ASSERT_EQ(enb_send_dl_information_transfer(&ue->c, nas.data(), 40, 0), 0);
            ASSERT_EQ(rec.dcch.size(), 1u);
            Rb *rb = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
            uint8_t buf[1000];
            int nd = 0, poll = 0;
            // The 2 is the RLC header. The 6 tells NR PDCP from LTE PDCP, whose one-byte SRB
            // header would add 5. The buffer of 1000 bytes is large enough for the PDU to come out
            // in one piece.
            EXPECT_EQ(rlc_get_pdu(rb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll),
                      (int)(2 + rec.dcch[0].size() + 6));
        }
    }
    // Same order as in the cause test: UEs first, then the cell's pointer to this test's locals.
    free_all_ues();
    cc->plmn_5gc = nullptr;
    cc->plmn_5gc_count = 0;
}
