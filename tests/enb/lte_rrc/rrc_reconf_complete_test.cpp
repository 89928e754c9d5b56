// RRCConnectionReconfigurationComplete between the RRC-level test UE and the
// test MME: one core-network answer per completion and then the next queued
// procedure, nothing answered for a measurement-gap reconfiguration, SPS
// switched, UE information asked for, unknown transactions ignored. Also
// the S1AP Paging of the test MME queued as a paging record.
#include "../s1ap/s1_test_mme.h"

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/common_pdsch.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_reconf_complete.h"
#include "enb/s1ap/cn_bearer_proc.h"

#include <string>
#include <vector>

using namespace s1_test;
using rrc_test::Bytes;

namespace
{

// S1AP procedure codes and IE identities (TS 36.413 9.3.6, 9.3.7).
constexpr int kErabSetup = 5, kPaging = 10, kIeSetupListRes = 28;

// Runs the handler for RRCConnectionReconfigurationComplete against a test MME and checks the S1AP
// answers, the DL-DCCH messages that follow and the UE state left behind. Bearer tests have the
// MME start an E-RAB setup, read the transaction identifier back out of the recorded
// reconfiguration and hand it to complete(). The other completions allocate a transaction slot by
// hand, set its reason and options, and complete that slot. The identifier ties the two halves
// together: a complete whose identifier matches no open slot has no effect. The paging test goes
// the other way and follows an S1AP message down into the cell's paging lists.
LteDrbConfig
drb_template(int qci)
{
    // Zero-filled, so a field not set below stays 0, including the RLC mode. Several of the values
    // are positions in RRC enumerations rather than quantities: discard timer 7 stands for
    // infinity.
    LteDrbConfig d = {};
    d.qci = (uint8_t)qci;
    d.discard_timer_present = 1;
    d.discard_timer = 7;
    d.logical_channel_group_present = 1;
    d.logical_channel_group = 3;
    d.t_poll_retransmit = 8;
    d.poll_pdu = 7;
    d.poll_byte = 14;
    d.max_retx_threshold = 7;
    d.t_reordering = 7;
    d.priority = 11;
    d.prioritised_bit_rate = 7;
    d.bucket_size_duration = 5;
    return d;
}

// Puts a bearer template into the cells so that an E-RAB setup from the MME can create a DRB and
// send a reconfiguration.
struct ReconfComplete : S1TestMme {
    // The cells hold a bare pointer to this array, so it has to live as long as they may look at
    // it; TearDown clears the pointers. Its QCI 9 matches the QCI that setup_request() asks for.
    LteDrbConfig tmpl[1] = {drb_template(9)};

    void SetUp() override
    {
        S1TestMme::SetUp();
        // The base fixture may have skipped the test. Returning here keeps the lines below from
        // using cells and an eNB that may not have been set up.
        if (IsSkipped())
            return;
        for (LteCell *c : cells) {
            c->drb_config = tmpl;
            c->drb_config_count = 1;
        }
        // The local S1-U address the answers carry.
        enb->gtp_addr = net_cfg.gtp_addr;
    }
    void TearDown() override
    {
        // The loop can be null when SetUp skipped. UEs are freed first, while the templates and
        // the base fixture's objects are still in place.
        if (loop)
            free_all_ues();
        // The array is a member of this fixture and goes away with it, so no cell may keep the
        // pointer or the count.
        for (LteCell *c : cells) {
            c->drb_config = nullptr;
            c->drb_config_count = 0;
        }
        S1TestMme::TearDown();
    }

    // Builds an E-RAB setup request for one bearer. The E-RAB identity is repeated in the TEID and
    // in the last NAS byte, so requests for different bearers differ throughout: identity 5 gives
    // TEID 0x2005 and NAS bytes 27 01 05.
    static MmePdu setup_request(LteUeCtx *ue, int erab_id)
    {
        MmePdu p(AP_INITIATING_MESSAGE, kErabSetup, asn1_type_s1ap_E_RABSetupRequest, 0);
        p.ids(ue->mme_ue_id, ue->c.enb_ue_id);
        // The list is filled through the generic IE list type, because each E-RAB item is itself
        // wrapped as an IE with its own identity.
        auto *list = reinterpret_cast<ApIeList *>(p.add<S1ap_E_RABToBeSetupListBearerSUReq>(
                16, asn1_type_s1ap_E_RABToBeSetupListBearerSUReq, 0));
        auto *it = static_cast<S1ap_E_RABToBeSetupItemBearerSUReq *>(
                s1ap_add_ie(list, 17, asn1_type_s1ap_E_RABToBeSetupItemBearerSUReq, 0));
        it->e_RAB_ID = erab_id;
        it->e_RABlevelQoSParameters.qCI = 9;
        it->e_RABlevelQoSParameters.allocationRetentionPriority.priorityLevel = 9;
        const uint8_t addr[4] = {127, 0, 0, 9};
        // The length is given in bits: 32 is one IPv4 address.
        asn1_set_bit_string_bytes(&it->transportLayerAddress, addr, 32);
        asn1_set_octet_string_int(&it->gTP_TEID, 4, 0x2000u + (uint32_t)erab_id);
        const uint8_t nas[3] = {0x27, 0x01, (uint8_t)erab_id};
        asn1_set_octet_string_bytes(&it->nAS_PDU, nas, 3);
        return p;
    }

    /// The rrc-TransactionIdentifier of the last reconfiguration sent, -1
    /// when the last DL-DCCH message is none.
    int last_reconf_id()
    {
        if (rec.dcch.empty())
            return -1;
        const std::string t =
                rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch.back());
        // Both strings have to be found, because other DL-DCCH messages carry a transaction
        // identifier as well. Without the message name, a UE information request could pass for a
        // reconfiguration.
        const size_t k = t.find("rrcConnectionReconfiguration");
        const size_t i = t.find("rrc-TransactionIdentifier ");
        if (k == std::string::npos || i == std::string::npos)
            return -1;
        // The search string is 26 characters long with its trailing space, so i + 26 is the first
        // digit. One digit is enough because the identifier runs from 0 to 3.
        return t[i + 26] - '0';
    }

    /// The UE's complete for transaction @p id, with the v1020/v1130 tail
    /// @p ext ("" none), handed to the completion as the dispatcher does.
    void complete(LteUeCtx *ue, int id, const std::string &ext = "")
    {
        std::string text = "{ rrc-TransactionIdentifier " + std::to_string(id) +
                           ", criticalExtensions rrcConnectionReconfigurationComplete-r8: { ";
        // The two wrapping levels step over the r8 and v8a0 extensions, so ext is written as the
        // content of the v1020 part. A v1130 field needs one more nonCriticalExtension inside ext,
        // as the SPS test passes it.
        if (!ext.empty())
            text += "nonCriticalExtension { nonCriticalExtension { " + ext + " } }";
        text += " } }";
        const Bytes b = rrc_test::encode_text(asn1_type_lte_rrc_RRCConnectionReconfigurationComplete,
                                              text);
        // A fatal assertion in a helper returns from the helper alone. The calling test goes on,
        // and its own checks then run without a completion having been delivered.
        ASSERT_FALSE(b.empty()) << text;
        void *v = nullptr;
        // The text is encoded and decoded again so that the handler gets a structure produced by
        // the UPER decoder, with presence flags set as they would be from the air.
        ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_RRCConnectionReconfigurationComplete,
                                   b.data(), b.size(), nullptr),
                  0);
        enb_recv_rrc_connection_reconfiguration_complete(
                &ue->c, static_cast<LteRrc_RRCConnectionReconfigurationComplete *>(v), nullptr);
        // The decoded message belongs to this helper and is gone once complete() returns, so tests
        // check UE state, not the message.
        asn1_free_value(asn1_type_lte_rrc_RRCConnectionReconfigurationComplete, v);
    }

    /// A reconfiguration slot of @p reason, as the builder leaves it.
    UeRrcTransaction *slot(LteUeCtx *ue, int reason)
    {
        // EXPECT is used with a null check because GoogleTest's ASSERT macros return without a
        // value and can't be used in a function that returns a pointer. Callers assert on the
        // result themselves.
        UeRrcTransaction *t = ue_rrc_transaction_alloc(&ue->c, RRC_TRANS_RECONFIGURATION);
        EXPECT_NE(t, nullptr);
        if (t)
            t->reason = reason;
        return t;
    }
};

TEST_F(ReconfComplete, ErabSetupAnsweredOnceThenTheQueuedRequestRuns)
{
    LteUeCtx *ue = attach_known(31);
    ue->security_active = 1;
    // The last argument is the stream the request is sent on. The two requests use 2 and 3, so the
    // stream of each answer shows which request it belongs to.
    ASSERT_TRUE(mme_send(setup_request(ue, 5), false, 2));
    ASSERT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
    const int first = last_reconf_id();
    // The identifier is read before the second request goes out, since last_reconf_id() looks at
    // the newest message alone.
    ASSERT_GE(first, 0);
    // A second request during the first waits in the queue, unanswered.
    ASSERT_TRUE(mme_send(setup_request(ue, 6), false, 3));
    EXPECT_EQ(pending(), 0u);

    complete(ue, first);
    ASSERT_TRUE(wait_rx(1));
    Pdu r = next();
    EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(r.code(), kErabSetup);
    // The answer returns on the stream of its own request, even though a request on stream 3
    // arrived in between.
    EXPECT_EQ(r.stream, 2);
    EXPECT_NE(r.ie<ApIeList>(kIeSetupListRes, asn1_type_s1ap_E_RABSetupListBearerSURes), nullptr);
    // The queued request started: its own reconfiguration, not yet answered.
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
    const int second = last_reconf_id();
    ASSERT_GE(second, 0);
    EXPECT_EQ(pending(), 0u);
    // The same complete again names no slot: ignored.
    complete(ue, first == second ? (first + 1) % 4 : first);
    EXPECT_EQ(pending(), 0u);

    complete(ue, second);
    ASSERT_TRUE(wait_rx(1));
    Pdu r2 = next();
    EXPECT_EQ(r2.code(), kErabSetup);
    EXPECT_EQ(r2.stream, 3);
    // With the queue empty, the second completion leaves no procedure behind.
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_NE(ue_find_erab_by_id(&ue->c, 5), nullptr);
    EXPECT_NE(ue_find_erab_by_id(&ue->c, 6), nullptr);
}

TEST_F(ReconfComplete, InitialContextSetupAnsweredWithTheTunnels)
{
    LteUeCtx *ue = attach_known(34);
    ue->security_active = 1;
    // A full E-RAB setup comes first, so that the UE owns a bearer with a real GTP-U tunnel whose
    // TEID the later answer can be compared with.
    ASSERT_TRUE(mme_send(setup_request(ue, 5), false));
    complete(ue, last_reconf_id());
    ASSERT_TRUE(wait_rx(1));
    // Takes the E-RAB setup response off the receive queue, so that the next message read is the
    // answer to the context setup.
    next();
    // The initial context set-up waits for the first reconfiguration.
    ue->cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
    UeRrcTransaction *t = slot(ue, RRC_RECONF_INITIAL);
    ASSERT_NE(t, nullptr);
    complete(ue, t->id);
    ASSERT_TRUE(wait_rx(1));
    Pdu r = next();
    EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    // Procedure code 9 is InitialContextSetup in S1AP, and IE 51 below is its list of E-RABs that
    // were set up.
    EXPECT_EQ(r.code(), 9);
    EXPECT_EQ(r.mme_ue_id(), 34);
    const auto *l = r.ie<ApIeList>(51, asn1_type_s1ap_E_RABSetupListCtxtSURes);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 1u);
    const auto *it = static_cast<const S1ap_E_RABSetupItemCtxtSURes *>(l->elems[0].value.value);
    EXPECT_EQ(it->e_RAB_ID, 5u);
    EXPECT_EQ(it->transportLayerAddress.len, 32u);
    const Erab *e = ue_find_erab_by_id(&ue->c, 5);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->tunnel[0], nullptr);
    EXPECT_NE(static_cast<const GtpuTunnel *>(e->tunnel[0])->teid, 0u);
    // The TEID in the answer has to be the one of the eNB's own tunnel, because the core network
    // addresses its downlink packets to it.
    EXPECT_EQ(get_octet_string(&it->gTP_TEID), static_cast<const GtpuTunnel *>(e->tunnel[0])->teid);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    // Exactly one answer.
    EXPECT_FALSE(run([&] { return pending() > 0; }, 100));
}

TEST_F(ReconfComplete, MeasurementGapAnswersNothingAndKeepsTheQueue)
{
    LteUeCtx *ue = attach_known(32);
    ue->security_active = 1;
    // This setup is left without a completion on purpose. Its procedure stays active while a
    // second, unrelated slot is completed.
    ASSERT_TRUE(mme_send(setup_request(ue, 5), false));
    ASSERT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
    ue->c.feature[0].current = 1; // the regular gap, switching off
    UeRrcTransaction *t = slot(ue, RRC_RECONF_MEAS_GAP);
    ASSERT_NE(t, nullptr);
    complete(ue, t->id);
    // The pointer can still be read after the completion, because slots are reset in place in the
    // UE's transaction array.
    EXPECT_EQ(t->kind, RRC_TRANS_NONE);
    EXPECT_EQ(ue->c.feature[0].current, 0);
    // No answer, the E-RAB setup still runs.
    EXPECT_FALSE(run([&] { return pending() > 0; }, 200));
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
}

TEST_F(ReconfComplete, SpsSwitchesAndUeInformation)
{
    LteUeCtx *ue = attach_known(33);
    ue->security_active = 1;
    enb->automatic_ue_info_request = 1;
    UeRrcTransaction *t = slot(ue, RRC_RECONF_MEAS_GAP);
    ASSERT_NE(t, nullptr);
    // Both directions are marked for release, while the scheduler state is set and checked for the
    // downlink.
    t->options.sps_release = SPS_OPT_DL | SPS_OPT_UL;
    ue->sched.dl_sps_state = SPS_STATE_CONFIGURED;
    // Cleared so that the count of one below covers just what this completion sends.
    rec.dcch.clear();
    complete(ue, t->id, "nonCriticalExtension { connEstFailInfoAvailable-r11 true }");
    EXPECT_EQ(ue->sched.dl_sps_state, SPS_STATE_NONE);
    // The connection-establishment-failure report is asked for at once.
    ASSERT_EQ(rec.dcch.size(), 1u);
    const std::string req =
            rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch.back());
    EXPECT_NE(req.find("ueInformationRequest-r9"), std::string::npos) << req;
    EXPECT_NE(req.find("connEstFailReportReq-r11 true"), std::string::npos) << req;
    // The UE announced a connection failure report and no logged measurements, so the request must
    // not ask for the latter.
    EXPECT_EQ(req.find("logMeasReportReq-r10"), std::string::npos) << req;

    // Without AS security the availability is kept for later.
    ue->security_active = 0;
    t = slot(ue, RRC_RECONF_MEAS_GAP);
    ASSERT_NE(t, nullptr);
    // Drops the earlier request, so that an empty record proves nothing was sent this time.
    rec.dcch.clear();
    complete(ue, t->id, "rlf-InfoAvailable-r10 true");
    EXPECT_TRUE(rec.dcch.empty());
    // Bit 0x02 remembers the announced radio link failure report, which can't be requested while
    // security is off.
    EXPECT_EQ(ue->ue_info_avail & 0x02, 0x02);
}

TEST_F(ReconfComplete, GeneralPathAppliesTheRecordedChanges)
{
    LteUeCtx *ue = attach_known(35);
    ue->security_active = 1;
    // Reason NONE has no special handling of its own here, so the effects checked below come from
    // the options recorded in the slot.
    UeRrcTransaction *t = slot(ue, RRC_RECONF_NONE);
    ASSERT_NE(t, nullptr);
    t->options.ce_changed = 1;
    t->options.ce_options = CE_OPT_PUSCH_NB_MAX_TBS | CE_OPT_PDSCH_TEN_PROC;
    t->options.rai_activated = 1;
    t->options.dl_qam_changed = 1;
    t->options.dl_qam_level = 1;
    t->options.an_cqi[0] = t->options.an_cqi[1] = 1;
    // Set by hand as if a physical configuration were waiting; the completion has to clear it.
    ue->reconf_apply_phys = 1;
    complete(ue, t->id);
    EXPECT_EQ(ue->dl_max_tbs, 373);
    // The ten-process option raises the downlink HARQ process count of the primary cell to 10.
    EXPECT_EQ(ue->c.serv_cells[0]->n_dl_harq_process, 10);
    EXPECT_EQ(ue->rai_activated, 1);
    EXPECT_EQ(ue->rai_release, 1) << "an empty buffer report may now release the UE";
    EXPECT_EQ(ue->ded_sc[0].dl_qam_level, 1);
    EXPECT_EQ(ue->ded_sc[0].simultaneous_an_cqi, 1);
    EXPECT_EQ(ue->reconf_apply_phys, 0);
    EXPECT_EQ(t->kind, RRC_TRANS_NONE);
}

TEST_F(ReconfComplete, PagingOfTheMmeQueuesARecord)
{
    s1.ops.page = enb_s1ap_page;
    s1.opaque = enb;
    // The same tracking area code is set in the cell and in the S1AP view of it. Both have to
    // agree with the TAC 1 in the paging message for the cell to be paged.
    cells[0]->cell_common.tac = 1;
    s1_cells[0].tac = 1;
    MmePdu p(AP_INITIATING_MESSAGE, kPaging, asn1_type_s1ap_Paging, 1);
    // UEIdentityIndexValue 1000 (10 bits), S-TMSI {MMEC 0x01, M-TMSI}, CN
    // domain ps, TAI list {00101, TAC 1}.
    asn1_set_bit_string_int(p.add<ASN1BitString>(80, asn1_type_s1ap_UEIdentityIndexValue, 0), 10,
                            1000);
    auto *id = p.add<S1ap_UEPagingID>(43, asn1_type_s1ap_UEPagingID, 0);
    id->choice = 0;
    asn1_set_octet_string_int(&id->u.s_TMSI.mMEC, 1, 0x01);
    asn1_set_octet_string_int(&id->u.s_TMSI.m_TMSI, 4, 0x0badf00d);
    *p.add<uint32_t>(109, asn1_type_s1ap_CNDomain, 1) = 0;
    auto *tais = reinterpret_cast<ApIeList *>(p.add<S1ap_TAIList>(46, asn1_type_s1ap_TAIList, 0));
    auto *tai = static_cast<S1ap_TAIItem *>(s1ap_add_ie(tais, 47, asn1_type_s1ap_TAIItem, 1));
    ASSERT_EQ(ap_set_plmn(&tai->tAI.pLMNidentity, kPlmn), 0);
    asn1_set_octet_string_int(&tai->tAI.tAC, 2, 1);
    ASSERT_TRUE(mme_send(p, false));
    // T = 128 frames (the cell's default), nB = T: frame 1000 mod 128 = 104, list 8.
    const ListHead *h = &cells[0]->paging_lists[8];
    // The null check catches a list head that was never initialised, and the second check catches
    // an empty list, whose head points to itself.
    ASSERT_NE(h->next, nullptr);
    ASSERT_NE(h->next, h);
    const PagingRecord *r = container_of(h->next, PagingRecord, link);
    EXPECT_EQ(r->ue_id, 1000);
    EXPECT_EQ(r->pf, 104);
    EXPECT_EQ(r->identity.type, PAGING_ID_S_TMSI);
    EXPECT_EQ(r->identity.u.s_tmsi.m_tmsi, 0x0badf00du);
    // Frees the queued record, so r must not be used after this.
    cell_paging_records_free(cells[0]);
}

} // namespace
