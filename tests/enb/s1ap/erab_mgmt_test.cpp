// E-RAB Setup, Modify and Release between the test MME and the base station:
// the answers, their lists and causes (TS 36.413 8.2, 9.1.3), requests
// queued behind a running bearer procedure and answered in order on their
// own streams, and aborts.
#include "enb/s1ap/erab_mgmt.h"

#include "s1_test_mme.h"

#include "common/asn1/ngap.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/s1ap/cn_bearer_proc.h"

#include <map>
#include <string>
#include <vector>

using namespace s1_test;
using rrc_test::Bytes;

namespace
{

// S1AP procedure codes, IE identities and CauseRadioNetwork values written
// out from TS 36.413 (9.3.6, 9.3.7 and the CauseRadioNetwork enumeration).
constexpr int kCodeErabSetup = 5, kCodeErabModify = 6, kCodeErabRelease = 7,
              kCodeErrorIndication = 15;
constexpr int kIeSetupListRes = 28, kIeFailedSetupList = 29, kIeModifyListRes = 31,
              kIeFailedModifyList = 32, kIeFailedReleaseList = 34, kIeReleaseListRes = 69;
constexpr int kRnUnspecified = 0, kRnFailureInRadioInterface = 26, kRnInvalidQos = 27,
              kRnInteraction = 29, kRnUnknownErabId = 30, kRnMultipleInstances = 31;

// Unlike the template of a pure admission test, this one fills the RLC, PDCP and logical channel
// settings too, since a setup admitted here goes on to build a DRB and a reconfiguration.
const LteDrbConfig
drb_template(int qci)
{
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

/// One E-RAB item to set up.
struct SetupItem {
    // With the defaults, {5} asks for E-RAB 5 with QCI 9 and ARP priority 9, {6, 8} for E-RAB 6
    // with QCI 8.
    int id;
    int qci = 9;
    int arp = 9;
};

struct ErabMgmt : S1TestMme {
    // Templates exist for QCI 9, 8 and 7, so a setup with another value, such as 3, is refused as
    // an unsupported QCI.
    LteDrbConfig tmpl[3] = {drb_template(9), drb_template(8), drb_template(7)};

    void SetUp() override
    {
        S1TestMme::SetUp();
        // A skip in the base set-up returns from that function alone, so it has to be checked
        // again here before the cells are touched.
        if (IsSkipped())
            return;
        for (LteCell *c : cells) {
            c->drb_config = tmpl;
            c->drb_config_count = 3;
        }
    }
    void TearDown() override
    {
        // After a skipped set-up there may be no event loop and no cells, hence this test and the
        // null check below. UEs are freed while the cells still have their templates.
        if (loop)
            free_all_ues();
        for (LteCell *c : cells) {
            if (c) {
                c->drb_config = nullptr;
                c->drb_config_count = 0;
            }
        }
        S1TestMme::TearDown();
    }

    // Never adds GBR information, so a GBR QCI such as 1 sent through this helper is an invalid
    // QoS combination.
    static void set_qos(S1ap_E_RABLevelQoSParameters *q, int qci, int arp)
    {
        q->qCI = (uint32_t)qci;
        q->allocationRetentionPriority.priorityLevel = (uint32_t)arp;
        q->allocationRetentionPriority.pre_emptionCapability = 1;
        q->allocationRetentionPriority.pre_emptionVulnerability = 1;
    }

    static MmePdu setup_request(LteUeCtx *ue, const std::vector<SetupItem> &items)
    {
        MmePdu p(AP_INITIATING_MESSAGE, kCodeErabSetup, asn1_type_s1ap_E_RABSetupRequest, 0);
        p.ids(ue->mme_ue_id, ue->c.enb_ue_id);
        // The generated list type is accessed as the generic ApIeList so that s1ap_add_ie() can
        // append to it; this depends on both having the same layout.
        auto *list = reinterpret_cast<ApIeList *>(p.add<S1ap_E_RABToBeSetupListBearerSUReq>(
                16, asn1_type_s1ap_E_RABToBeSetupListBearerSUReq, 0));
        for (const SetupItem &i : items) {
            auto *it = static_cast<S1ap_E_RABToBeSetupItemBearerSUReq *>(
                    s1ap_add_ie(list, 17, asn1_type_s1ap_E_RABToBeSetupItemBearerSUReq, 0));
            it->e_RAB_ID = i.id;
            set_qos(&it->e_RABlevelQoSParameters, i.qci, i.arp);
            const uint8_t addr[4] = {127, 0, 0, 9};
            asn1_set_bit_string_bytes(&it->transportLayerAddress, addr, 32);
            // The TEID is derived from the identity, 0x1005 for E-RAB 5, so a test can tell that
            // each E-RAB kept the endpoint of its own item.
            asn1_set_octet_string_int(&it->gTP_TEID, 4, 0x1000u + (uint32_t)i.id);
            const uint8_t nas[3] = {0x27, 0x01, (uint8_t)i.id};
            asn1_set_octet_string_bytes(&it->nAS_PDU, nas, 3);
        }
        return p;
    }

    // Builds a release command with one item per identity. Unknown identities are allowed, because
    // the failed list of the answer is tested with them.
    static MmePdu release_command(LteUeCtx *ue, const std::vector<int> &ids)
    {
        MmePdu p(AP_INITIATING_MESSAGE, kCodeErabRelease, asn1_type_s1ap_E_RABReleaseCommand, 0);
        p.ids(ue->mme_ue_id, ue->c.enb_ue_id);
        auto *list = reinterpret_cast<ApIeList *>(
                p.add<S1ap_E_RABList>(33, asn1_type_s1ap_E_RABList, 1));
        for (int id : ids) {
            auto *it = static_cast<S1ap_E_RABItem *>(
                    s1ap_add_ie(list, 35, asn1_type_s1ap_E_RABItem, 1));
            it->e_RAB_ID = id;
            it->cause.choice = 2; // nas
            it->cause.u.nas = 0;  // normal-release
        }
        return p;
    }

    /// E-RAB identities of an answer's item list @p list_id (of E-RABItem
    /// entries when @p with_cause) with their causes {group, value}.
    static std::map<int, std::pair<int, int>> items(const Pdu &p, int list_id, bool with_cause)
    {
        // The map has one entry per identity: repeated items collapse and the last one wins, so
        // its size is not the length of the list. An answer without the list gives an empty map.
        std::map<int, std::pair<int, int>> out;
        for (uint64_t i = 0; p.ies() && i < p.ies()->count; i++) {
            const ApIe &ie = p.ies()->elems[i];
            if ((int)ie.id != list_id)
                continue;
            const auto *l = static_cast<const ApIeList *>(ie.value.value);
            // The outer loop walks the IEs of the message, this one the items inside the matching
            // list.
            for (uint64_t k = 0; l && k < l->count; k++) {
                const void *v = l->elems[k].value.value;
                if (with_cause) {
                    const auto *it = static_cast<const S1ap_E_RABItem *>(v);
                    // The value is read through the radioNetwork member whichever group was
                    // chosen, which relies on the cause values sharing the same storage in the
                    // union. A transport cause therefore comes out as {1, value}.
                    out[it->e_RAB_ID] = {(int)it->cause.choice, (int)it->cause.u.radioNetwork};
                } else {
                    // Every answered item begins with its e-RAB-ID.
                    out[*static_cast<const int32_t *>(v)] = {-1, -1};
                }
            }
        }
        return out;
    }

    /// What the end of the reconfiguration does for the running procedure.
    void reconfiguration_done(LteUeCtx *ue)
    {
        // Stands in for the UE completing the reconfiguration. Only MME requests get an answer
        // here; releases started by the base station were already reported when they began, so for
        // them just the queue moves on.
        if (ue->cn_bearer_proc_type == CN_BEARER_PROC_ERAB_SETUP)
            enb_send_s1ap_erab_setup_response(&ue->c);
        else if (ue->cn_bearer_proc_type == CN_BEARER_PROC_ERAB_RELEASE)
            enb_send_s1ap_erab_release_response(&ue->c);
        // This must follow the answer: it may start the next queued procedure, whose messages
        // belong after those of the one that has just ended.
        enb_ue_run_pending_cn_procs(&ue->c);
    }

    /// A UE with E-RABs @p ids of QCI 9 set up.
    LteUeCtx *ue_with_erabs(uint32_t mme_id, const std::vector<SetupItem> &ids)
    {
        LteUeCtx *ue = attach_known(mme_id);
        // Without items no setup is sent, and the UE is returned as attached.
        if (ids.empty())
            return ue;
        // The checks are EXPECT and not ASSERT because a fatal assertion cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(mme_send(setup_request(ue, ids), false));
        EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
        reconfiguration_done(ue);
        // The setup answer is consumed here, so the caller's first next() returns the answer to
        // its own request.
        Pdu r = next();
        EXPECT_EQ(r.code(), kCodeErabSetup);
        EXPECT_EQ(items(r, kIeSetupListRes, false).size(), ids.size());
        return ue;
    }
};

} // namespace

TEST_F(ErabMgmt, SetupAnsweredAfterTheReconfigurationWithTheTunnels)
{
    LteUeCtx *ue = attach_known(21);
    // Three items with two outcomes: 5 and 6 have templates and start a reconfiguration, 7 is
    // refused at admission. The refusal is not sent early but waits to share the one answer with
    // the others.
    ASSERT_TRUE(mme_send(setup_request(ue, {{5}, {6, 8}, {7, 3}}), false, 2));
    // Admitted bearers wait for the reconfiguration; QCI 3 has no template.
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
    EXPECT_EQ(pending(), 0u);
    reconfiguration_done(ue);
    Pdu r = next();
    ASSERT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(r.code(), kCodeErabSetup);
    EXPECT_EQ(r.stream, 2);
    EXPECT_EQ(r.mme_ue_id(), 21);
    EXPECT_EQ(r.enb_ue_id(), ue->c.enb_ue_id);
    // Pairs of IE identity and criticality in message order: the two UE identities, then the setup
    // list, then the failed list.
    const std::vector<std::pair<int, int>> want = {{0, 1}, {8, 1}, {28, 1}, {29, 1}};
    EXPECT_EQ(r.ie_list(), want);
    const auto ok = items(r, kIeSetupListRes, false);
    EXPECT_EQ(ok.size(), 2u);
    EXPECT_TRUE(ok.count(5) && ok.count(6));
    EXPECT_EQ(items(r, kIeFailedSetupList, true),
              (std::map<int, std::pair<int, int>>{{7, {0, 37}}}));
    // Each admitted E-RAB has a local tunnel whose TEID the answer gives.
    const auto *l = r.ie<ApIeList>(kIeSetupListRes, asn1_type_s1ap_E_RABSetupListBearerSURes);
    ASSERT_NE(l, nullptr);
    // Both tunnel ends are checked: the answer must carry the TEID of the local tunnel, while
    // s1u_peer must still hold the one from the request, 0x1000 plus the identity.
    for (uint64_t i = 0; i < l->count; i++) {
        const auto *it =
                static_cast<const S1ap_E_RABSetupItemBearerSURes *>(l->elems[i].value.value);
        Erab *e = ue_find_erab_by_id(&ue->c, it->e_RAB_ID);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->tunnel[0], nullptr);
        ASSERT_EQ(it->gTP_TEID.len, 4u);
        EXPECT_EQ(get_octet_string(&it->gTP_TEID), static_cast<GtpuTunnel *>(e->tunnel[0])->teid);
        EXPECT_EQ(it->transportLayerAddress.len, 32u);
        EXPECT_EQ(e->s1u_peer.teid, 0x1000u + (uint32_t)e->erab_id);
    }
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 7), nullptr); // failed, no DRB: freed
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
}

TEST_F(ErabMgmt, DuplicateIdentityKeepsTheEstablishedErab)
{
    LteUeCtx *ue = ue_with_erabs(22, {{5}});
    Erab *established = ue_find_erab_by_id(&ue->c, 5);
    ASSERT_NE(established, nullptr);
    // E-RAB 5 is asked for again with QCI 8. That item must fail without touching the bearer in
    // use, while the new E-RAB 6 in the same request is set up.
    ASSERT_TRUE(mme_send(setup_request(ue, {{5, 8}, {6}}), false));
    reconfiguration_done(ue);
    Pdu r = next();
    EXPECT_EQ(items(r, kIeSetupListRes, false).size(), 1u);
    EXPECT_EQ(items(r, kIeSetupListRes, false).count(6), 1u);
    EXPECT_EQ(items(r, kIeFailedSetupList, true),
              (std::map<int, std::pair<int, int>>{{5, {0, kRnMultipleInstances}}}));
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 5), established);
    EXPECT_EQ(established->qci, 9);
    // Admission marks the established E-RAB as a duplicate; once the answer is sent the mark must
    // be gone, or the bearer would look busy to later procedures.
    EXPECT_EQ(established->proc_state, ERAB_STATE_IDLE);
    EXPECT_EQ(ue->c.erab_count, 2);
}

TEST_F(ErabMgmt, ModifyAnsweredAtOnce)
{
    LteUeCtx *ue = ue_with_erabs(23, {{5}, {6}});
    MmePdu p(AP_INITIATING_MESSAGE, kCodeErabModify, asn1_type_s1ap_E_RABModifyRequest, 0);
    p.ids(23, ue->c.enb_ue_id);
    auto *list = reinterpret_cast<ApIeList *>(p.add<S1ap_E_RABToBeModifiedListBearerModReq>(
            30, asn1_type_s1ap_E_RABToBeModifiedListBearerModReq, 0));
    struct Mod {
        // In order: a QCI change, an ARP change that is acceptable, an unknown identity, and a GBR
        // QCI without its rates.
        int id, qci, arp;
    } mods[] = {{5, 8, 9}, {6, 9, 2}, {9, 9, 9}, {5, 1, 9}};
    for (const Mod &m : mods) {
        auto *it = static_cast<S1ap_E_RABToBeModifiedItemBearerModReq *>(
                s1ap_add_ie(list, 36, asn1_type_s1ap_E_RABToBeModifiedItemBearerModReq, 0));
        it->e_RAB_ID = m.id;
        set_qos(&it->e_RABLevelQoSParameters, m.qci, m.arp);
    }
    ASSERT_TRUE(mme_send(p, true));
    Pdu r = next();
    ASSERT_EQ(r.code(), kCodeErabModify);
    ASSERT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    // Only E-RAB 6 succeeds, since it keeps QCI 9 and changes just the ARP priority.
    EXPECT_EQ(items(r, kIeModifyListRes, false).size(), 1u);
    EXPECT_EQ(items(r, kIeModifyListRes, false).count(6), 1u);
    // QCI 9 to 8: cause value 0; unknown id; QCI 1 needs GBR information.
    EXPECT_EQ(items(r, kIeFailedModifyList, true),
              (std::map<int, std::pair<int, int>>{{5, {0, kRnInvalidQos}},
                                                  {9, {0, kRnUnknownErabId}}}));
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 6)->arp_priority, 2);
    // Both items for E-RAB 5 failed, so its original QCI must have survived them.
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 5)->qci, 9);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);

    // The QCI change alone.
    MmePdu q(AP_INITIATING_MESSAGE, kCodeErabModify, asn1_type_s1ap_E_RABModifyRequest, 0);
    // E-RAB 5 failed twice above, but items() keeps one cause per identity and shows 27 from the
    // later item. The QCI change is sent again by itself to make its own cause, 0, visible.
    q.ids(23, ue->c.enb_ue_id);
    auto *ql = reinterpret_cast<ApIeList *>(q.add<S1ap_E_RABToBeModifiedListBearerModReq>(
            30, asn1_type_s1ap_E_RABToBeModifiedListBearerModReq, 0));
    auto *it = static_cast<S1ap_E_RABToBeModifiedItemBearerModReq *>(
            s1ap_add_ie(ql, 36, asn1_type_s1ap_E_RABToBeModifiedItemBearerModReq, 0));
    it->e_RAB_ID = 5;
    set_qos(&it->e_RABLevelQoSParameters, 8, 9);
    ASSERT_TRUE(mme_send(q, true));
    EXPECT_EQ(items(next(), kIeFailedModifyList, true),
              (std::map<int, std::pair<int, int>>{{5, {0, kRnUnspecified}}}));
}

TEST_F(ErabMgmt, ModifyHandlesAtMost256Items)
{
    LteUeCtx *ue = ue_with_erabs(24, {{5}});
    // The PDU is built by hand and given straight to the handler, because S1AP bounds an E-RAB
    // list at 256 items and an encoded message could not carry 300.
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, kCodeErabModify,
                                      asn1_type_s1ap_E_RABModifyRequest, 0);
    ApIeList *ies = s1ap_pdu_ies(pdu);
    s1ap_add_mme_ue_s1ap_id(ies, 24, 0);
    s1ap_add_enb_ue_s1ap_id(ies, (uint32_t)ue->c.enb_ue_id, 0);
    auto *list = static_cast<ApIeList *>(
            s1ap_add_ie(ies, 30, asn1_type_s1ap_E_RABToBeModifiedListBearerModReq, 0));
    for (int i = 0; i < 300; i++) {
        auto *it = static_cast<S1ap_E_RABToBeModifiedItemBearerModReq *>(
                s1ap_add_ie(list, 36, asn1_type_s1ap_E_RABToBeModifiedItemBearerModReq, 0));
        // Gives identities 6 to 14 over and over, avoiding the existing 5, so each handled item
        // ends up in the failed list.
        it->e_RAB_ID = 6 + i % 9; // unknown ids
        set_qos(&it->e_RABLevelQoSParameters, 9, 9);
    }
    EXPECT_EQ(enb_recv_s1ap_erab_modify_request(enb, node(), pdu, 1), 0);
    // The handler does not take over the PDU; the caller still has to free it.
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    Pdu r = next();
    ASSERT_EQ(r.code(), kCodeErabModify);
    const auto *fl = r.ie<ApIeList>(kIeFailedModifyList, asn1_type_s1ap_E_RABList);
    ASSERT_NE(fl, nullptr);
    // The raw list is counted here because items() would merge the repeated identities into nine
    // entries. The 44 items beyond 256 are dropped without failing the call.
    EXPECT_EQ(fl->count, 256u);
}

TEST_F(ErabMgmt, ReleaseOfUnknownIdsAnsweredAtOnce)
{
    LteUeCtx *ue = ue_with_erabs(25, {{5}});
    // With no known E-RAB in the command there is nothing to reconfigure, so the answer comes
    // straight away, on the stream of the request.
    ASSERT_TRUE(mme_send(release_command(ue, {8, 9}), true, 3));
    Pdu r = next();
    ASSERT_EQ(r.code(), kCodeErabRelease);
    EXPECT_EQ(r.stream, 3);
    EXPECT_EQ(items(r, kIeFailedReleaseList, true),
              (std::map<int, std::pair<int, int>>{{8, {0, kRnUnknownErabId}},
                                                  {9, {0, kRnUnknownErabId}}}));
    EXPECT_TRUE(items(r, kIeReleaseListRes, false).empty());
    // UserLocationInformation closes the answer.
    EXPECT_EQ(r.ie_list().back().first, 189);
    EXPECT_EQ(ue->c.erab_count, 1);
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 8), nullptr);

    // A known one is released after the reconfiguration, its DRB with it.
    ASSERT_NE(ue_find_erab_by_id(&ue->c, 5)->drb, nullptr);
    // Each set bit is a DRB identity in use, so the count must fall by exactly one, whichever
    // identity E-RAB 5 was given.
    const int drbs = __builtin_popcount(ue->c.rbs.drb_mask);
    // One known identity is enough to start a reconfiguration, and the failure of 9 is then held
    // back until the common answer.
    ASSERT_TRUE(mme_send(release_command(ue, {5, 9}), false));
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_RELEASE);
    reconfiguration_done(ue);
    Pdu r2 = next();
    EXPECT_EQ(items(r2, kIeReleaseListRes, false).count(5), 1u);
    EXPECT_EQ(items(r2, kIeFailedReleaseList, true),
              (std::map<int, std::pair<int, int>>{{9, {0, kRnUnknownErabId}}}));
    EXPECT_EQ(ue->c.erab_count, 0);
    EXPECT_EQ(__builtin_popcount(ue->c.rbs.drb_mask), drbs - 1);
}

TEST_F(ErabMgmt, ZeroAmbrRefusedWithDiagnostics)
{
    LteUeCtx *ue = attach_known(26);
    MmePdu p = setup_request(ue, {{5}});
    // The E-RAB item itself is valid; the zero aggregate rates are the sole reason for refusing
    // the request.
    auto *ambr =
            p.add<S1ap_UEAggregateMaximumBitrate>(66, asn1_type_s1ap_UEAggregateMaximumBitrate, 0);
    asn1_bigint_set_u64(&ambr->uEaggregateMaximumBitRateDL, 0);
    asn1_bigint_set_u64(&ambr->uEaggregateMaximumBitRateUL, 0);
    ASSERT_TRUE(mme_send(p, true));
    Pdu r = next();
    ASSERT_EQ(r.code(), kCodeErrorIndication);
    EXPECT_EQ(r.cause(), std::make_pair(3, 4)); // protocol / semantic-error
    const auto *d = r.ie<S1ap_CriticalityDiagnostics>(58, asn1_type_s1ap_CriticalityDiagnostics);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->iEsCriticalityDiagnostics_present);
    ASSERT_EQ(d->iEsCriticalityDiagnostics.count, 1u);
    EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].iE_ID, 66u);
    EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].typeOfError, 0u); // not-understood
    // The refusal comes before any item takes effect, so no E-RAB may remain.
    EXPECT_EQ(ue->c.erab_count, 0);
}

TEST_F(ErabMgmt, UnknownUeAnsweredWithErrorIndication)
{
    LteUeCtx *ue = attach_known(27);
    MmePdu q(AP_INITIATING_MESSAGE, kCodeErabSetup, asn1_type_s1ap_E_RABSetupRequest, 0);
    // The MME identity is right and the base station identity is off by 100, so the cause must
    // name the latter.
    q.ids(27, ue->c.enb_ue_id + 100);
    ASSERT_TRUE(mme_send(q, true));
    Pdu r = next();
    ASSERT_EQ(r.code(), kCodeErrorIndication);
    EXPECT_EQ(r.cause(), std::make_pair(0, 14)); // unknown-enb-ue-s1ap-id
    EXPECT_EQ(ue->c.erab_count, 0);
}

// Requests that arrive while a bearer procedure runs wait, then run in
// order; each answer goes on the stream its request came on.
TEST_F(ErabMgmt, DeferredRequestsRunInOrderOnTheirStreams)
{
    LteUeCtx *ue = ue_with_erabs(28, {{5}});
    ASSERT_TRUE(mme_send(release_command(ue, {5}), false, 1));
    ASSERT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_RELEASE);
    // Neither request may be handled yet. The release of unknown E-RAB 9 would normally be
    // answered at once, and answering it now would overtake the setup queued before it.
    ASSERT_TRUE(mme_send(setup_request(ue, {{6}}), false, 2));
    ASSERT_TRUE(mme_send(release_command(ue, {9}), false, 3));
    EXPECT_EQ(pending(), 0u);
    EXPECT_NE(ue_find_pending_cn_proc(&ue->c, CN_PROC_KIND_S1AP), nullptr);

    // The release ends: its answer, then the setup starts (a reconfiguration).
    reconfiguration_done(ue);
    Pdu a = next();
    EXPECT_EQ(a.code(), kCodeErabRelease);
    EXPECT_EQ(a.stream, 1);
    // The setup needs its own reconfiguration, so the queue stops here and the release on stream 3
    // keeps waiting.
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
    EXPECT_EQ(pending(), 0u);
    // The setup ends: its answer, then the release of an unknown id is
    // answered at once and the queue is empty.
    reconfiguration_done(ue);
    // One call yields two answers: the setup's, and then that of the queued release, which needs
    // no reconfiguration and so ends as soon as it starts.
    Pdu b = next();
    EXPECT_EQ(b.code(), kCodeErabSetup);
    EXPECT_EQ(b.stream, 2);
    EXPECT_EQ(items(b, kIeSetupListRes, false).count(6), 1u);
    Pdu c = next();
    EXPECT_EQ(c.code(), kCodeErabRelease);
    EXPECT_EQ(c.stream, 3);
    EXPECT_EQ(items(c, kIeFailedReleaseList, true),
              (std::map<int, std::pair<int, int>>{{9, {0, kRnUnknownErabId}}}));
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(ue_find_pending_cn_proc(&ue->c, CN_PROC_KIND_S1AP), nullptr);
}

TEST_F(ErabMgmt, AbortAnswersTheRunningAndQueuedRequests)
{
    LteUeCtx *ue = attach_known(29);
    ASSERT_TRUE(mme_send(setup_request(ue, {{5}}), false, 1));
    // This second setup is queued behind the first, so E-RABs 6 and 7 are not admitted when the
    // abort arrives.
    ASSERT_TRUE(mme_send(setup_request(ue, {{6}, {7}}), false, 2));
    // The abort owes the MME one answer per request, each on its own stream. The running setup
    // reports a radio interface failure, the queued one an interaction with another procedure.
    ue_abort_cn_bearer_procs(&ue->c, 1, 1);
    Pdu a = next();
    EXPECT_EQ(a.code(), kCodeErabSetup);
    EXPECT_EQ(a.stream, 1);
    EXPECT_EQ(items(a, kIeFailedSetupList, true),
              (std::map<int, std::pair<int, int>>{{5, {0, kRnFailureInRadioInterface}}}));
    Pdu b = next();
    EXPECT_EQ(b.code(), kCodeErabSetup);
    EXPECT_EQ(b.stream, 2);
    EXPECT_EQ(items(b, kIeFailedSetupList, true),
              (std::map<int, std::pair<int, int>>{{6, {0, kRnInteraction}},
                                                  {7, {0, kRnInteraction}}}));
    EXPECT_EQ(ue_find_pending_cn_proc(&ue->c, CN_PROC_KIND_S1AP), nullptr);
    // The failed E-RAB stays only while it holds the DRB the reconfiguration built.
    const Erab *e = ue_find_erab_by_id(&ue->c, 5);
    EXPECT_TRUE(e == nullptr || e->drb != nullptr);
    // E-RAB 6 never got past the queue, so answering for it must not leave a record behind.
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 6), nullptr);
}

TEST_F(ErabMgmt, ReleaseIndicationOfBearersTheBaseStationDrops)
{
    LteUeCtx *ue = ue_with_erabs(30, {{5}, {6}, {7}});
    // The state decides the cause reported: pre-empted gives the radio cause 39, released gives
    // the transport cause 0. E-RAB 6 is left idle and must not be listed.
    ue_find_erab_by_id(&ue->c, 5)->proc_state = ERAB_STATE_PREEMPTED;
    ue_find_erab_by_id(&ue->c, 7)->proc_state = ERAB_STATE_RELEASED;
    enb_send_s1ap_erab_release_indication(&ue->c);
    Pdu r = next();
    ASSERT_EQ(r.kind(), AP_INITIATING_MESSAGE);
    EXPECT_EQ(r.code(), 8);
    const std::vector<std::pair<int, int>> want = {{0, 0}, {8, 0}, {110, 1}, {189, 1}};
    EXPECT_EQ(r.ie_list(), want);
    // release-due-to-pre-emption; transport / transport-resource-unavailable.
    EXPECT_EQ(items(r, 110, true), (std::map<int, std::pair<int, int>>{{5, {0, 39}}, {7, {1, 0}}}));
    // Sending the indication also frees the listed E-RABs, which is why a second call finds
    // nothing to report.
    EXPECT_EQ(ue->c.erab_count, 1);
    EXPECT_NE(ue_find_erab_by_id(&ue->c, 6), nullptr);
    // Nothing marked: nothing sent.
    enb_send_s1ap_erab_release_indication(&ue->c);
    EXPECT_EQ(pending(), 0u);
}

// Ten new E-RABs on a UE with eight free DRB identities: without an
// intra-cell handover every item fails and the connection is released.
TEST_F(ErabMgmt, DrbIdentitiesExhaustedReleaseTheUe)
{
    LteUeCtx *ue = attach_known(31);
    ue->cn_ctx = 1;
    // The real mask is kept so it can be put back at the end, since the value below claims
    // identities for which this UE has no DRBs.
    const uint32_t mask = ue->c.rbs.drb_mask;
    ue->c.rbs.drb_mask = 0xFFFFFF00u; // identities 1..24 in use
    std::vector<SetupItem> ten;
    // Ten E-RABs, identities 5 to 14, two more than the free DRB identities.
    for (int id = 5; id < 15; id++)
        ten.push_back({id});
    capture_log();
    ASSERT_TRUE(mme_send(setup_request(ue, ten), true, 2));
    Pdu r = next();
    ASSERT_EQ(r.code(), kCodeErabSetup);
    EXPECT_EQ(r.stream, 2);
    const auto failed = items(r, kIeFailedSetupList, true);
    // The request is refused as a whole: eight of the ten would have found a DRB identity, yet all
    // ten are reported as failed.
    EXPECT_EQ(failed.size(), 10u);
    for (const auto &f : failed)
        EXPECT_EQ(f.second, std::make_pair(0, kRnInteraction)) << f.first;
    EXPECT_TRUE(items(r, kIeSetupListRes, false).empty());
    EXPECT_EQ(logged("no more unused DRB id left, trigger an intra cell HO or release connection"),
              1);
    // UE Context Release Request, radioNetwork / release-due-to-eutran-generated-reason.
    Pdu rel = next();
    EXPECT_EQ(rel.code(), 18);
    EXPECT_EQ(rel.cause(), std::make_pair(0, 3));
    EXPECT_EQ(ue->c.erab_count, 0);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);

    // Eight fit.
    LteUeCtx *other = attach_known(32);
    other->c.rbs.drb_mask = 0xFFFFFF00u;
    // The first eight, E-RABs 5 to 12, use up exactly the free identities, which marks the
    // boundary between success and refusal.
    std::vector<SetupItem> eight(ten.begin(), ten.begin() + 8);
    ASSERT_TRUE(mme_send(setup_request(other, eight), false));
    EXPECT_EQ(other->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
    other->c.rbs.drb_mask = mask;
    ue->c.rbs.drb_mask = mask;
}

// Releases the base station decides while a procedure runs wait in the
// queue: a listed release (two identities joined in one entry, one of them
// gone already) and a whole-bearer release, each told to the MME in turn.
TEST_F(ErabMgmt, QueuedBaseStationReleasesRunInTurn)
{
    LteUeCtx *ue = ue_with_erabs(33, {{5}, {6}, {7}});
    ASSERT_TRUE(mme_send(setup_request(ue, {{8}}), false));
    ASSERT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
    // Both identities are deferred separately but end up in one queue entry, as the count of 2
    // below shows. No E-RAB 12 exists; that is accepted here and sorted out when the entry runs.
    ASSERT_EQ(ue_defer_bearer_release(&ue->c, 5), 0);
    ASSERT_EQ(ue_defer_bearer_release(&ue->c, 12), 0);
    CnProcQueueEntry *listed = ue_find_pending_cn_proc(&ue->c, CN_PROC_KIND_RELEASE_LISTED);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->id_count, 2);
    CnProcQueueEntry *whole = ue_add_pending_cn_proc(&ue->c, CN_PROC_KIND_RELEASE_WHOLE);
    ASSERT_NE(whole, nullptr);
    // The new entry does not know its bearer yet; the identity must be filled in before the queue
    // reaches it.
    whole->id = 7;

    // The setup ends: its answer, then the listed release starts.
    reconfiguration_done(ue);
    EXPECT_EQ(next().code(), kCodeErabSetup);
    Pdu a = next();
    EXPECT_EQ(a.code(), 8);
    // Only E-RAB 5 is reported. The missing E-RAB 12 is passed over without an error or an entry
    // in the list.
    EXPECT_EQ(items(a, 110, true), (std::map<int, std::pair<int, int>>{{5, {0, 39}}}));
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_RELEASE_LISTED);
    // The E-RAB is freed as soon as the indication is sent, although the procedure runs on until
    // the reconfiguration ends.
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 5), nullptr);
    // It ends: the whole-bearer release of E-RAB 7.
    reconfiguration_done(ue);
    Pdu b = next();
    EXPECT_EQ(b.code(), 8);
    // A whole-bearer release reports transport cause 0, where the listed release above gave the
    // pre-emption cause.
    EXPECT_EQ(items(b, 110, true), (std::map<int, std::pair<int, int>>{{7, {1, 0}}}));
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_RELEASE_WHOLE);
    // The MME already has its indication, so ending this procedure sends nothing more and leaves
    // the queue empty.
    reconfiguration_done(ue);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(ue->c.erab_count, 2); // 6 and 8
    EXPECT_EQ(pending(), 0u);
}

// TransportInformation (id 185) in a modify item moves the uplink endpoint
// and keeps the QoS; an address of another length fails the item with
// transport / unspecified.
TEST_F(ErabMgmt, ModifyMovesTheUplinkEndpoint)
{
    LteUeCtx *ue = ue_with_erabs(34, {{5}, {6}});
    MmePdu p(AP_INITIATING_MESSAGE, kCodeErabModify, asn1_type_s1ap_E_RABModifyRequest, 0);
    p.ids(34, ue->c.enb_ue_id);
    auto *list = reinterpret_cast<ApIeList *>(p.add<S1ap_E_RABToBeModifiedListBearerModReq>(
            30, asn1_type_s1ap_E_RABToBeModifiedListBearerModReq, 0));
    // Both items are alike except for the address length: 32 bits for E-RAB 5, which is accepted,
    // and 24 bits for E-RAB 6, which is not.
    for (int id : {5, 6}) {
        auto *it = static_cast<S1ap_E_RABToBeModifiedItemBearerModReq *>(
                s1ap_add_ie(list, 36, asn1_type_s1ap_E_RABToBeModifiedItemBearerModReq, 0));
        it->e_RAB_ID = id;
        set_qos(&it->e_RABLevelQoSParameters, 8, 1); // ignored beside a new endpoint
        // The transport information travels as an extension of the item, so the presence flag of
        // the extension list must be set as well.
        auto *ti = static_cast<S1ap_TransportInformation *>(
                s1ap_add_ie(reinterpret_cast<ApIeList *>(&it->iE_Extensions), 185,
                            asn1_type_s1ap_TransportInformation, 0));
        it->iE_Extensions_present = 1;
        const uint8_t addr[4] = {10, 1, 2, 3};
        asn1_set_bit_string_bytes(&ti->transportLayerAddress, addr, id == 5 ? 32 : 24);
        asn1_set_octet_string_int(&ti->uL_GTP_TEID, 4, 0xABCD);
    }
    // Moving an endpoint must replace its key in the map. The count is taken now so that an old
    // key left behind would show as one too many.
    const size_t keys = enb->erab_map->hash_count;
    ASSERT_TRUE(mme_send(p, true));
    Pdu r = next();
    ASSERT_EQ(r.code(), kCodeErabModify);
    EXPECT_EQ(items(r, kIeModifyListRes, false).count(5), 1u);
    EXPECT_EQ(items(r, kIeFailedModifyList, true),
              (std::map<int, std::pair<int, int>>{{6, {1, 1}}}));
    const Erab *e = ue_find_erab_by_id(&ue->c, 5);
    EXPECT_EQ(e->s1u_peer.teid, 0xABCDu);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in *>(&e->s1u_peer.addr)->sin_addr.s_addr,
              htonl(0x0A010203));
    // The item also asked for QCI 8 and ARP priority 1; the values from the setup must remain.
    EXPECT_EQ(e->qci, 9);
    EXPECT_EQ(e->arp_priority, 9);
    EXPECT_EQ(enb->erab_map->hash_count, keys);
    // Finding the E-RAB by its new endpoint proves that it was filed again under the changed key.
    // The key is the whole s1u_peer structure, so the bytes an IPv4 address leaves unused count as
    // well.
    EXPECT_EQ(lte_hash_map_find(enb->erab_map, &e->s1u_peer, sizeof(e->s1u_peer)), &e->key_node);
}

namespace
{

/// A UE history entry of the NR-cell type (LastVisitedNGRANCellInformation,
/// aligned PER) naming NR cell @p cell_id of PLMN 00101.
void
add_nr_history_cell(S1ap_UE_HistoryInformation *h, uint64_t cell_id)
{
    Ngap_LastVisitedNGRANCellInformation info = {};
    info.globalCellID.choice = 0; // nR-CGI
    ap_set_plmn(&info.globalCellID.u.nR_CGI.pLMNIdentity, kPlmn);
    // The identity has 36 bits and a bit string starts at the top bit, so it is shifted left by 4
    // to fill five bytes: 0x123456789 becomes 0x1234567890, stored as 12 34 56 78 90.
    const uint64_t v = cell_id << 4;
    const uint8_t id[5] = {(uint8_t)(v >> 32), (uint8_t)(v >> 24), (uint8_t)(v >> 16),
                           (uint8_t)(v >> 8), (uint8_t)v};
    asn1_set_bit_string_bytes(&info.globalCellID.u.nR_CGI.nRCellIdentity, id, 36);
    info.cellType.cellSize = 2; // small
    info.timeUEStayedInCell = 30;
    uint8_t *enc = nullptr;
    // The S1AP history item carries the NG-RAN cell as an opaque octet string, so the NGAP
    // structure has to be encoded separately first.
    const int64_t n = asn1_aper_encode(&enc, asn1_type_ngap_LastVisitedNGRANCellInformation, &info);
    ASSERT_GT(n, 0);
    asn1_seq_of_grow(reinterpret_cast<void **>(&h->elems), sizeof(*h->elems), &h->capacity,
                     h->count + 1, 1);
    // The pointer is taken after growing the array, since growing may move the elements.
    S1ap_LastVisitedCell_Item *it = &h->elems[h->count++];
    *it = {};
    it->choice = 3; // nG-RAN-Cell
    asn1_set_octet_string_bytes(&it->u.nG_RAN_Cell, enc, (uint64_t)n);
    // The item has its own copy of the bytes by now, so both the encoding and the source structure
    // can be released.
    asn1_free(enc);
    asn1_free_contents(asn1_type_ngap_LastVisitedNGRANCellInformation, &info);
}

} // namespace

// A UE that came by IMS voice EPS fallback goes back to NR at the first
// procedure end after its last IMS dedicated bearer is gone: towards the NR
// neighbour the first NR entry of its history names, with the radio-network
// cause interrat-redirection (28) and a release redirected to that NR
// carrier (TS 36.331 RedirectedCarrierInfo nr-r15).
TEST_F(ErabMgmt, EpsFallbackUeReturnsToNrOnceItsVoiceBearerIsGone)
{
    constexpr uint64_t kNrCell = 0x123456789ull, kOtherNrCell = 0x0AAAAAAAAull;
    auto *n = static_cast<NrNcell *>(calloc(1, sizeof(NrNcell)));
    n->type = NCELL_TYPE_NR;
    memcpy(n->plmn, kPlmn, 3);
    n->nr_cell_id = kNrCell;
    n->tac = NR_NCELL_TAC_CELL;
    n->ssb_nr_arfcn = 632628;
    n->ssb_mu = 1; // 30 kHz
    n->gnb_id_bits = 24;
    n->cell_id = -1;
    ListHead *ncells = &cells[0]->cell_common.ncell_list;
    // The neighbour list may still be all zeros, and adding to it before it is initialised would
    // follow a null pointer.
    if (!ncells->next)
        init_list_head(ncells);
    list_add_tail(&n->link, ncells);

    struct Case {
        int method;          // eps_fallback_fast_return_preferred_method
        bool first_is_other; // the first NR entry of the history is no neighbour
        bool returns;
    };
    // Methods 2 and 1 return to NR, and method 0 disables the return. The last row uses method 2
    // but puts an unknown NR cell first in the history; the known neighbour behind it is not
    // tried, so the UE stays.
    const Case cases[] = {{2, false, true}, {1, false, true}, {0, false, false}, {2, true, false}};
    uint32_t mme_id = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method << " other " << c.first_is_other);
        cells[0]->ueo.eps_fallback_fast_return_preferred_method = c.method;
        LteUeCtx *ue = ue_with_erabs(mme_id, {{5}, {6}});
        // The history is attached to the UE below and is not freed by this test.
        auto *h = static_cast<S1ap_UE_HistoryInformation *>(
                asn1_mallocz(sizeof(S1ap_UE_HistoryInformation)));
        if (c.first_is_other)
            add_nr_history_cell(h, kOtherNrCell);
        add_nr_history_cell(h, kNrCell);
        ue->ue_history = h;
        // The fallback itself is not played through; the state and the IMS mark on E-RAB 6 are set
        // by hand as it would have left them.
        ue->ims_eps_fallback = EPS_FB_VOICE_SET_UP;
        // A handover-capable UE is first offered the handover.
        ue->c.eutra_caps.sa_nr_r15 = c.method == 1;
        ue_find_erab_by_id(&ue->c, 6)->ims_dedicated = 1;

        // The IMS bearer is still there after releasing the other one.
        ASSERT_TRUE(mme_send(release_command(ue, {5}), false));
        reconfiguration_done(ue);
        EXPECT_EQ(next().code(), kCodeErabRelease);
        // A procedure has ended, but E-RAB 6 still carries the voice, so the return must not begin
        // yet.
        EXPECT_EQ(ue->ims_eps_fallback, EPS_FB_VOICE_SET_UP);
        EXPECT_EQ(pending(), 0u);

        // Its release ends the last procedure: the return starts.
        ASSERT_TRUE(mme_send(release_command(ue, {6}), false));
        reconfiguration_done(ue);
        // The release answer comes first because the return is started from the end of the
        // procedure, after that answer has been sent.
        EXPECT_EQ(next().code(), kCodeErabRelease);
        if (!c.returns) {
            EXPECT_EQ(ue->ims_eps_fallback, EPS_FB_VOICE_SET_UP);
            EXPECT_EQ(pending(), 0u);
            free_all_ues();
            // Everything received so far is marked as seen, so messages caused by freeing the UE
            // are not mistaken for answers in the next case.
            seen = received();
            mme_id++;
            continue;
        }
        EXPECT_EQ(ue->ims_eps_fallback, EPS_FB_RETURNING);
        // The target carrier is the SSB frequency of the neighbour entry made above, found through
        // the cell identity in the history.
        EXPECT_EQ(ue->eps_fb_return_arfcn, 632628);
        // A handover-capable UE is handed over through S1 towards the 5G
        // core; the MME refuses the preparation here, so both methods end in
        // the release with redirection, asked of the MME.
        if (c.method == 1) {
            // Method 1 tries the handover first, so Handover Required precedes the release
            // request. The refusal sent below is what makes the UE fall back to redirection.
            Pdu hr = next();
            ASSERT_EQ(hr.code(), 0); // Handover Required
            const auto *ht = hr.ie<uint32_t>(1, asn1_type_s1ap_HandoverType);
            ASSERT_NE(ht, nullptr);
            EXPECT_EQ(*ht, 5u); // eps-to-5gs
            MmePdu f(AP_UNSUCCESSFUL_OUTCOME, 0, asn1_type_s1ap_HandoverPreparationFailure, 0);
            f.ids(mme_id, ue->c.enb_ue_id);
            auto *fc = f.add<S1ap_Cause>(2, asn1_type_s1ap_Cause, 1);
            fc->choice = 0;
            fc->u.radioNetwork = 12; // no-radio-resources-available-in-target-cell
            ASSERT_TRUE(mme_send(f, true));
        }
        Pdu req = next();
        ASSERT_EQ(req.code(), 18);
        EXPECT_EQ(req.cause(), std::make_pair(0, 28));
        // The base station only requests the release. The UE is let go, with the redirection, once
        // the MME sends this command.
        MmePdu rel(AP_INITIATING_MESSAGE, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
        auto *ids = rel.add<S1ap_UE_S1AP_IDs>(99, asn1_type_s1ap_UE_S1AP_IDs, 0);
        ids->choice = 0;
        ids->u.uE_S1AP_ID_pair.mME_UE_S1AP_ID = mme_id;
        ids->u.uE_S1AP_ID_pair.eNB_UE_S1AP_ID = (uint32_t)ue->c.enb_ue_id;
        auto *cause = rel.add<S1ap_Cause>(2, asn1_type_s1ap_Cause, 1);
        cause->choice = 0;
        cause->u.radioNetwork = 28;
        ASSERT_TRUE(mme_send(rel, true));
        EXPECT_EQ(next().code(), 23);
        bool redirected = false;
        // Other messages, such as the earlier reconfigurations, may be waiting on the channel too,
        // so anything but the connection release is skipped.
        for (const Bytes &b : ue_read_dcch(ue)) {
            const std::string t = rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b);
            if (t.find("rrcConnectionRelease") == std::string::npos)
                continue;
            // The carrier and spacing must match the neighbour entry: 632628 from ssb_nr_arfcn and
            // 30 kHz from ssb_mu 1.
            redirected = t.find("nr-r15: {") != std::string::npos &&
                         t.find("carrierFreq-r15 632628") != std::string::npos &&
                         t.find("subcarrierSpacingSSB-r15 kHz30") != std::string::npos;
            EXPECT_TRUE(redirected) << t;
        }
        // Checked again after the loop because the check inside does not run at all if no release
        // message was sent.
        EXPECT_TRUE(redirected);
        free_all_ues();
        seen = received();
        mme_id++;
    }
    // The entry is unlinked before it is freed, and before the fixture's tear-down, so the cell's
    // list is not left pointing at freed memory.
    list_del(&n->link);
    free(n);
    cells[0]->ueo.eps_fallback_fast_return_preferred_method = 0;
}
