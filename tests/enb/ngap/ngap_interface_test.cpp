// NGAP interface management of the ng-eNB against the test AMF (TS 38.413
// 8.7): NG Setup Request contents and the failure back-off with
// TimeToWait, the gate before setup, AMF Configuration Update and the AMF
// region set, AMF Status Indication, NG Reset with a partial list, Overload
// Start/Stop with S-NSSAI lists, Error Indication in both directions; the
// gNB association's NG Setup and its answers to the warning requests.
#include "../nr_cell/nr_rrc_pcap.h"
#include "ng_test_amf.h"
#include "test_util.h"

using namespace ng_test;
using rrc_test::Bytes;

namespace
{

// Exercises NG interface management by sending AMF messages to a base station and checking its
// answers, its log and the state it keeps for the AMF. A fixture fills the ng configuration in
// before_start, ahead of the association, and setup_on_start tells whether the NG Setup is
// completed before the test body runs; where it is not, the test finds the setup request as the
// first message and answers it if it needs to. Tests build an AmfPdu, pass it to amf_send, then
// read the answer with next() or expect pending() to be zero. Host callbacks are plain functions,
// so they record what they saw in static members.
struct NgInterface : NgTestAmf {
    std::vector<std::vector<NgAmfRegion>> region_calls; ///< previous sets handed over
    int kind = 1;

    static void regions_cb(void *opaque, const NgAmfRegion *prev, int n)
    {
        // The opaque of the host is the base station: the test finds itself
        // through the static pointer.
        (void)opaque;
        // The entries are copied, so they stay readable after the callback returns. A call with n
        // = 0 still adds an empty vector, which lets the tests count calls as well as compare
        // sets.
        self->region_calls.emplace_back(prev, prev + n);
    }
    static inline NgInterface *self = nullptr;
    void before_start() override
    {
        // This has to be set before the association starts, because the setup already triggers a
        // region callback, which dereferences self.
        self = this;
        ng.enb_id_kind = kind;
        ng.ops.amf_regions_changed = regions_cb;
    }

    // Differs from kGuami in the region alone, so whatever changes in the node's state comes from
    // the region.
    static AmfPdu config_update(uint8_t region)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, 0, asn1_type_ngap_AMFConfigurationUpdate, 0);
        auto *g = p.add<Ngap_ServedGUAMIList>(96, asn1_type_ngap_ServedGUAMIList, 1);
        CnGuami x = kGuami;
        x.region_id = region;
        ngap_set_guami(&grow(g)->gUAMI, &x);
        return p;
    }
};

// Leaves the association waiting for the AMF's verdict, with the setup request already sent.
struct NgBeforeSetup : NgInterface {
    bool setup_on_start() override { return false; }
};

struct NgHomeEnb : NgInterface {
    bool setup_on_start() override { return false; }
    void before_start() override
    {
        // The kind must be chosen before the base method runs, as that is what copies it into
        // ng.enb_id_kind.
        kind = 3;
        ng.enb_id = 0x1234567;
        NgInterface::before_start();
    }
};

} // namespace

TEST_F(NgHomeEnb, HomeEnbIsAnnouncedAsMacroNgEnb)
{
    // Counts the setup request as already read, so that next() and pending() look at what comes
    // after it.
    seen = 1;
    const std::string &m = amf_side->owner.messages[0];
    NgPdu req(Bytes(m.begin(), m.end()));
    ASSERT_EQ(req.code(), 21);
    // 0 is reject in the Criticality enumeration.
    EXPECT_EQ(req.criticality(), 0);
    const auto *g = req.ie<Ngap_GlobalRANNodeID>(27, asn1_type_ngap_GlobalRANNodeID);
    ASSERT_NE(g, nullptr);
    // The identity is a union, so the choice has to be asserted before a member is read.
    ASSERT_EQ(g->u.globalNgENB_ID.ngENB_ID.choice, 0u); // macroNgENB-ID
    EXPECT_EQ(g->u.globalNgENB_ID.ngENB_ID.u.macroNgENB_ID.len, 20u);
    // The low 20 bits of the configured identity are announced: 0x1234567 & 0xFFFFF = 0x34567.
    EXPECT_EQ(get_bit_string(&g->u.globalNgENB_ID.ngENB_ID.u.macroNgENB_ID), 0x34567u);
    const auto *name = req.ie<ASN1OctetString>(82, asn1_type_ngap_RANNodeName);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name->buf, name->buf + name->len), "ng-enb-test");
}

TEST_F(NgBeforeSetup, OnlySetupOutcomesPassBeforeSetup)
{
    seen = 1;
    capture_log();
    // The second argument is true where the test goes on to read an answer and false where none is
    // expected; the third is the SCTP stream.
    ASSERT_TRUE(amf_send(config_update(0x81), false, 0));
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(logged("Unexpected message before setup"), 1);
    ASSERT_TRUE(amf_send(setup_response(), false, 0));
    EXPECT_TRUE(node()->setup_done);
    ASSERT_EQ(node()->served.guami_count, 1);
    EXPECT_EQ(node()->served.guamis[0].set_id, kGuami.set_id);
    EXPECT_EQ(node()->relative_capacity, 255);
    ASSERT_EQ(node()->served.plmn_support_count, 1);
    EXPECT_EQ(node()->served.plmn_support[0].snssai.count, 1);
    // One call in all: the update dropped before the setup announced nothing, and the setup
    // response found no earlier regions, hence the empty set.
    ASSERT_EQ(region_calls.size(), 1u);
    EXPECT_TRUE(region_calls[0].empty());
}

// NG Setup Failure with TimeToWait: the retry waits at least that long; a
// shorter TimeToWait leaves the drawn delay D·3/4 + r mod D/2 (D = 4000 ms).
struct TtwCase {
    // The encoded enumeration value of TimeToWait, not a number of seconds: 3 stands for 10 s, 0
    // for 1 s.
    uint32_t ttw;
    // Inclusive bounds of the expected retry delay in milliseconds.
    int32_t lo, hi;
};
struct NgSetupFailure : NgBeforeSetup, testing::WithParamInterface<TtwCase> {};

TEST_P(NgSetupFailure, RetryDelayFollowsTimeToWait)
{
    seen = 1;
    AmfPdu f(AP_UNSUCCESSFUL_OUTCOME, 21, asn1_type_ngap_NGSetupFailure, 0);
    auto *c = f.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
    c->choice = 4;   // misc
    c->u.misc = 4;   // unspecified
    *f.add<uint32_t>(107, asn1_type_ngap_TimeToWait, 1) = GetParam().ttw;
    ASSERT_TRUE(amf_send(f, false, 0));
    EXPECT_FALSE(node()->setup_done);
    // The refusal also takes the SCTP association out of the connected state; the next setup is
    // tried after retry_delay.
    EXPECT_NE(node()->sctp.state, SCTP_STATE_CONNECTED);
    EXPECT_GE(node()->sctp.retry_delay, GetParam().lo);
    EXPECT_LE(node()->sctp.retry_delay, GetParam().hi);
}

// The drawn delay is 3000 + r mod 2000, so 3000 to 4999. 10 s lies above that range and fixes the
// delay at exactly 10000; 1 s lies below it and changes nothing.
INSTANTIATE_TEST_SUITE_P(TimeToWait, NgSetupFailure,
                         testing::Values(TtwCase{3, 10000, 10000}, // v10s
                                         TtwCase{0, 3000, 4999})); // v1s

TEST_F(NgInterface, AmfConfigurationUpdateAnnouncesChangedRegions)
{
    // This first call came from the setup that the fixture completed before the test body.
    ASSERT_EQ(region_calls.size(), 1u);
    ASSERT_TRUE(amf_send(config_update(0x81), true, 0));
    NgPdu ack = next();
    EXPECT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.stream, 0);
    ASSERT_EQ(region_calls.size(), 2u);
    ASSERT_EQ(region_calls[1].size(), 1u);
    // The callback receives the old set, while ng.regions already holds the new one; a host that
    // needs the difference compares the two.
    EXPECT_EQ(region_calls[1][0].region_id, 0x80); // the set before
    ASSERT_EQ(ng.region_count, 1);
    EXPECT_EQ(ng.regions[0].region_id, 0x81);
    // The same region set again: acknowledged, nothing announced.
    ASSERT_TRUE(amf_send(config_update(0x81), true, 0));
    EXPECT_EQ(next().code(), 0);
    EXPECT_EQ(region_calls.size(), 2u);
}

TEST_F(NgInterface, StatusIndicationRemovesTheGuami)
{
    AmfPdu p(AP_INITIATING_MESSAGE, 1, asn1_type_ngap_AMFStatusIndication, 1);
    auto *l = p.add<Ngap_UnavailableGUAMIList>(120, asn1_type_ngap_UnavailableGUAMIList, 0);
    ngap_set_guami(&grow(l)->gUAMI, &kGuami);
    ASSERT_TRUE(amf_send(p, false, 0));
    // kGuami is the one GUAMI the setup response brought, so removing it takes the count from 1 to
    // 0.
    EXPECT_EQ(node()->served.guami_count, 0);
    EXPECT_EQ(pending(), 0u);
    // Without the list: Error Indication naming the missing IE 120.
    AmfPdu bad(AP_INITIATING_MESSAGE, 1, asn1_type_ngap_AMFStatusIndication, 1);
    ASSERT_TRUE(amf_send(bad, true, 0));
    NgPdu e = next();
    ASSERT_EQ(e.code(), 9);
    EXPECT_EQ(e.cause(), std::make_pair(3, 1)); // protocol / abstract-syntax-error-reject
    const auto *d = e.ie<Ngap_CriticalityDiagnostics>(19, asn1_type_ngap_CriticalityDiagnostics);
    ASSERT_NE(d, nullptr);
    // The diagnostics repeat the procedure code of the offending message, 1 for AMF Status
    // Indication, while the message carrying them has code 9.
    EXPECT_EQ(d->procedureCode, 1u);
    ASSERT_TRUE(d->iEsCriticalityDiagnostics_present);
    EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].iE_ID, 120u);
    EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].typeOfError, 1u); // missing
}

TEST_F(NgInterface, PartialResetNamingAnUnknownUeIsEchoed)
{
    AmfPdu p(AP_INITIATING_MESSAGE, 20, asn1_type_ngap_NGReset, 0);
    auto *c = p.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
    c->choice = 4;
    c->u.misc = 3; // om-intervention
    auto *rt = p.add<Ngap_ResetType>(88, asn1_type_ngap_ResetType, 0);
    // Choice 1 is the partial reset, which lists single UE connections; choice 0 would reset the
    // whole interface.
    rt->choice = 1;
    auto *it = grow(&rt->u.partOfNG_Interface);
    it->rAN_UE_NGAP_ID_present = 1;
    it->rAN_UE_NGAP_ID = 0x777;
    it->aMF_UE_NGAP_ID_present = 1;
    // The AMF UE NGAP ID ranges up to 2^40 - 1, too wide for the 32-bit field that serves the RAN
    // side, so it is set through the big-integer helper.
    asn1_bigint_set_u64(&it->aMF_UE_NGAP_ID, 0x55);
    ASSERT_TRUE(amf_send(p, true, 0));
    NgPdu ack = next();
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(ack.code(), 20);
    const auto *l = ack.ie<Ngap_UE_associatedLogicalNG_connectionList>(
            111, asn1_type_ngap_UE_associatedLogicalNG_connectionList);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 1u);
    // The identity comes back although no such UE exists: the acknowledgement repeats the
    // requested connections, known or not.
    EXPECT_EQ(l->elems[0].rAN_UE_NGAP_ID, 0x777u);
}

TEST_F(NgInterface, OverloadStartWithSlicesAndStop)
{
    AmfPdu p(AP_INITIATING_MESSAGE, 22, asn1_type_ngap_OverloadStart, 1);
    auto *o = p.add<Ngap_OverloadResponse>(2, asn1_type_ngap_OverloadResponse, 0);
    o->choice = 0;
    o->u.overloadAction = 1; // reject-rrc-cr-signalling
    *p.add<uint32_t>(9, asn1_type_ngap_TrafficLoadReductionIndication, 1) = 40;
    auto *l = p.add<Ngap_OverloadStartNSSAIList>(49, asn1_type_ngap_OverloadStartNSSAIList, 1);
    auto *it = grow(l);
    const CnSnssai s1 = {1, 0, 0}, s2 = {2, 1, 0x010203};
    // Two calls of grow on the same list append two entries, which become items 0 and 1 of the
    // stored slice list.
    ngap_set_s_nssai(&grow(&it->sliceOverloadList)->s_NSSAI, &s1);
    ngap_set_s_nssai(&grow(&it->sliceOverloadList)->s_NSSAI, &s2);
    // The slice entry gets a reduction of its own but no overload response, so its stored action
    // is expected to stay 0.
    it->sliceTrafficLoadReductionIndication_present = 1;
    it->sliceTrafficLoadReductionIndication = 25;
    ASSERT_TRUE(amf_send(p, false, 0));
    const CnServed *sv = &node()->served;
    // The stored action is the encoded value plus one, here 1 + 1 = 2, which leaves 0 free to mean
    // no overload. A percentage is stored as a fraction: 40 becomes 0.40.
    EXPECT_EQ(sv->overload_action, 2);
    EXPECT_FLOAT_EQ(sv->overload_reduction, 0.40f);
    ASSERT_EQ(sv->overload_slice_count, 1);
    ASSERT_EQ(sv->overload_slices[0].snssai.count, 2);
    EXPECT_EQ(sv->overload_slices[0].snssai.item[1].sd, 0x010203u);
    EXPECT_FLOAT_EQ(sv->overload_slices[0].reduction, 0.25f);
    EXPECT_EQ(sv->overload_slices[0].action, 0);
    AmfPdu stop(AP_INITIATING_MESSAGE, 23, asn1_type_ngap_OverloadStop, 1);
    ASSERT_TRUE(amf_send(stop, false, 0));
    // The stop clears the general action and the slice entries together, though it names neither.
    EXPECT_EQ(node()->served.overload_action, 0);
    EXPECT_EQ(node()->served.overload_slice_count, 0);
}

TEST_F(NgInterface, ErrorIndicationBothWays)
{
    // Received: accepted and ignored.
    AmfPdu ei(AP_INITIATING_MESSAGE, 9, asn1_type_ngap_ErrorIndication, 1);
    auto *c = ei.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
    c->choice = 3;
    c->u.protocol = 5;
    // An Error Indication must not be answered with another one, or two peers could keep replying
    // to each other.
    ASSERT_TRUE(amf_send(ei, false, 2));
    EXPECT_EQ(pending(), 0u);
    // Undecodable bytes: Error Indication with transfer-syntax-error on the same stream.
    ASSERT_TRUE(amf_send_bytes({0x00, 0xFF, 0x40, 0x01}, true, 2));
    NgPdu e = next();
    ASSERT_EQ(e.code(), 9);
    EXPECT_EQ(e.stream, 2);
    EXPECT_EQ(e.cause(), std::make_pair(3, 0));
    // Nothing could be decoded, so there is no procedure or IE for the diagnostics to name.
    EXPECT_EQ(e.ie<Ngap_CriticalityDiagnostics>(19, asn1_type_ngap_CriticalityDiagnostics), nullptr);
}

namespace
{

// The gNB association of a base station with NR cells only: two stand-alone
// NR cells, one of them non-terrestrial, with a 22-bit gNB identity.
struct NgGnb : NgTestAmf {
    // The configuration keeps pointers into these two arrays, so they are members of the fixture
    // and not locals of before_start.
    NgTaEntry nr_tas[2] = {};
    NgapNrCell nr[2] = {};
    bool gnb_only() override
    {
        return true;
    }
    // The setup request is itself under test here, so the test body sends the response.
    bool setup_on_start() override
    {
        return false;
    }
    void before_start() override
    {
        memcpy(ng.gnb_plmn, kPlmn, 3);
        // The identity has its 22nd bit set, so sending fewer bits would change the value that the
        // test reads back.
        ng.gnb_id = 0x2ABCDE;
        ng.gnb_id_bits = 22;
        ng.gnb_name = "gnb-test";
        ng.nr_default_paging_drx = 2; // v128
        for (int i = 0; i < 2; i++) {
            // The cells differ in tracking area and identity: cell 0 has 0x000101 and 0x123456789,
            // cell 1 has 0x000102 and 0x12345678A.
            nr_tas[i].tac = 0x000101 + (uint32_t)i;
            memcpy(nr_tas[i].plmns[0], kPlmn, 3);
            nr_tas[i].plmn_count = 1;
            nr_tas[i].snssai.count = 1;
            // SST 1 with slice differentiator 0x000102; the middle 1 marks the differentiator as
            // present.
            nr_tas[i].snssai.item[0] = {1, 1, 0x000102};
            nr[i].cell_id = 0x123456789ull + (uint64_t)i;
            nr[i].tas = &nr_tas[i];
            nr[i].ta_count = 1;
            // With -1 no RAT information is sent, so one cell shows the extension missing and the
            // other shows it present.
            nr[i].rat = i == 1 ? 5 : -1; // nR-OTHERSAT
        }
        ng.nr_cells = nr;
        ng.nr_cell_count = 2;
    }
};

} // namespace

TEST_F(NgGnb, SetupAnnouncesTheGnbAndItsNrCells)
{
    seen = 1;
    ASSERT_EQ(node()->type, CN_TYPE_AMF);
    const std::string &m = amf_side->owner.messages[0];
    NgPdu req(Bytes(m.begin(), m.end()));
    ASSERT_EQ(req.code(), 21);
    std::vector<int> ids;
    for (auto &pr : req.ie_list())
        ids.push_back(pr.first);
    // Comparing whole vectors checks the order of the IEs too, and that no further IE is sent.
    EXPECT_EQ(ids, (std::vector<int>{27, 82, 102, 21}));
    const auto *g = req.ie<Ngap_GlobalRANNodeID>(27, asn1_type_ngap_GlobalRANNodeID);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->choice, 0u); // globalGNB-ID
    ASSERT_EQ(g->u.globalGNB_ID.gNB_ID.u.gNB_ID.len, 22u);
    EXPECT_EQ(asn1_bit_string_to_int(&g->u.globalGNB_ID.gNB_ID.u.gNB_ID), 0x2ABCDEu);
    const auto *name = req.ie<ASN1OctetString>(82, asn1_type_ngap_RANNodeName);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name->buf, name->buf + name->len), "gnb-test");
    const auto *sup = req.ie<Ngap_SupportedTAList>(102, asn1_type_ngap_SupportedTAList);
    ASSERT_NE(sup, nullptr);
    ASSERT_EQ(sup->count, 2u);
    EXPECT_EQ(get_octet_string(&sup->elems[1].tAC), 0x000102u);
    EXPECT_FALSE(sup->elems[0].iE_Extensions_present);
    ASSERT_TRUE(sup->elems[1].iE_Extensions_present);
    // ngap_find_ie works on the generic IE list, so the typed extension container is viewed as
    // one; this relies on both having the same layout.
    const auto *rat = static_cast<const uint32_t *>(
            ngap_find_ie(reinterpret_cast<const ApIeList *>(&sup->elems[1].iE_Extensions), 179,
                         asn1_type_ngap_RAT_Information));
    ASSERT_NE(rat, nullptr);
    EXPECT_EQ(*rat, 5u);
    const auto &sl = sup->elems[0].broadcastPLMNList.elems[0].tAISliceSupportList;
    ASSERT_EQ(sl.count, 1u);
    ASSERT_TRUE(sl.elems[0].s_NSSAI.sD_present);
    EXPECT_EQ(get_octet_string(&sl.elems[0].s_NSSAI.sD), 0x000102u);
    const auto *drx = req.ie<uint32_t>(21, asn1_type_ngap_PagingDRX);
    ASSERT_NE(drx, nullptr);
    EXPECT_EQ(*drx, 2u);

    // Set up; without the base station's NR warning hook nothing answers a
    // warning request for the NR cells.
    ASSERT_TRUE(amf_send(setup_response(), false, 0));
    ASSERT_TRUE(node()->setup_done);
    AmfPdu w(AP_INITIATING_MESSAGE, 51, asn1_type_ngap_WriteReplaceWarningRequest, 0);
    asn1_set_bit_string_int(w.add<ASN1BitString>(35, asn1_type_ngap_MessageIdentifier, 0), 16,
                            0x1112);
    asn1_set_bit_string_int(w.add<ASN1BitString>(95, asn1_type_ngap_SerialNumber, 0), 16, 0x3000);
    *w.add<uint32_t>(87, asn1_type_ngap_RepetitionPeriod, 0) = 10;
    *w.add<uint32_t>(47, asn1_type_ngap_NumberOfBroadcastsRequested, 0) = 1;
    ASSERT_TRUE(amf_send(w, false, 0));
    // The condition never holds, so the loop runs for the full time; an answer sent late would
    // then show up in pending().
    run([] { return false; }, 100);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(logged("warning request for the NR cells not handled"), 1);
}

namespace
{

// The gNB association with the base station's NR warning hook played by the
// test (the NR cells' broadcast has its own tests): the answers name the NR
// cells by their NR CGI, the LTE hook is never asked.
struct NgGnbWarning : NgGnb {
    // The kill argument of each hook call, in order; static because the hooks are lambdas without
    // captures. It outlives a single test, so before_start clears it.
    static inline std::vector<int> calls;
    // The cells a cancel request is to report as stopped, bit i standing for entry i of
    // ng.nr_cells.
    static inline uint64_t cancel_mask = 0;
    bool setup_on_start() override
    {
        return true;
    }
    void before_start() override
    {
        NgGnb::before_start();
        calls.clear();
        ng.ops.nr_warning = [](void *, int kill, const Ngap_NGAP_PDU *) -> uint64_t {
            calls.push_back(kill);
            // For a write-replace the hook returns 1, yet the response lists both cells, so that
            // value is not read as a cell mask; for a cancel it is.
            return kill ? cancel_mask : 1;
        };
        ng.ops.warning = [](void *, int, const Ngap_NGAP_PDU *) -> uint64_t {
            ADD_FAILURE() << "LTE warning hook asked on the gNB association";
            return 0;
        };
    }
    static AmfPdu request(int code)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, code,
                 code == 51 ? asn1_type_ngap_WriteReplaceWarningRequest
                            : asn1_type_ngap_PWSCancelRequest,
                 0);
        set_bit_string(p.add<ASN1BitString>(35, asn1_type_ngap_MessageIdentifier, 0), 16, 0x1112);
        set_bit_string(p.add<ASN1BitString>(95, asn1_type_ngap_SerialNumber, 0), 16, 0x4002);
        // A cancel request carries just the two identifying IEs; the repetition period and the
        // number of broadcasts belong to the write-replace.
        if (code == 51) {
            *p.add<uint32_t>(87, asn1_type_ngap_RepetitionPeriod, 0) = 10;
            *p.add<uint32_t>(47, asn1_type_ngap_NumberOfBroadcastsRequested, 0) = 1;
        }
        return p;
    }
    /// The 36-bit cell identities of an NR CGI list, with the gNB's PLMN
    /// checked.
    template <typename L> static std::vector<uint64_t> nr_cells_of(const L &l)
    {
        // A template because the broadcast and cancelled lists have different item types, which
        // share the nR_CGI member. The checks are EXPECT_ ones, as a fatal assertion cannot be
        // used in a function that returns a value.
        std::vector<uint64_t> v;
        for (uint64_t i = 0; i < l.count; i++) {
            uint8_t plmn[3];
            ap_get_plmn(plmn, &l.elems[i].nR_CGI.pLMNIdentity);
            EXPECT_EQ(memcmp(plmn, kPlmn, 3), 0);
            EXPECT_EQ(l.elems[i].nR_CGI.nRCellIdentity.len, 36u);
            v.push_back(asn1_bit_string_to_int(&l.elems[i].nR_CGI.nRCellIdentity));
        }
        return v;
    }
};

} // namespace

// Write-Replace Warning Response with cellIDBroadcastNR of every NR cell;
// PWS Cancel Response with cellIDCancelledNR of the cells the hook stopped
// (numberOfBroadcasts 0), without the list when none did; tshark's NGAP
// dissector reads the answers the same way.
TEST_F(NgGnbWarning, AnswersListTheNrCells)
{
    ASSERT_TRUE(amf_send(request(51), true, 1));
    NgPdu r = next();
    ASSERT_EQ(r.kind(), 1);
    EXPECT_EQ(r.code(), 51);
    // The request went out on stream 1, but the answer is expected on stream 0.
    EXPECT_EQ(r.stream, 0);
    EXPECT_EQ(get_bit_string(r.ie<ASN1BitString>(35, asn1_type_ngap_MessageIdentifier)), 0x1112u);
    EXPECT_EQ(get_bit_string(r.ie<ASN1BitString>(95, asn1_type_ngap_SerialNumber)), 0x4002u);
    const auto *done =
            r.ie<Ngap_BroadcastCompletedAreaList>(13, asn1_type_ngap_BroadcastCompletedAreaList);
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(done->choice, 3u); // cellIDBroadcastNR
    EXPECT_EQ(nr_cells_of(done->u.cellIDBroadcastNR),
              (std::vector<uint64_t>{0x123456789ull, 0x12345678Aull}));
    EXPECT_EQ(calls, std::vector<int>{0});
    if (access("/usr/bin/tshark", X_OK) == 0)
        nr_rrc_pcap::expect_in_order(
                nr_rrc_pcap::tshark_view("ngap", r.bytes.data(), r.bytes.size()),
                {"WriteReplaceWarningResponse", "cellIDBroadcastNR", "nRCellIdentity: 0x0123456789",
                 "nRCellIdentity: 0x012345678a"});

    // Binary 10: bit 0 is clear and bit 1 set, so the second cell alone, 0x12345678A, must be
    // listed as cancelled.
    cancel_mask = 2;
    ASSERT_TRUE(amf_send(request(32), true, 1));
    NgPdu c1 = next();
    EXPECT_EQ(c1.code(), 32);
    EXPECT_EQ(c1.stream, 0);
    const auto *gone =
            c1.ie<Ngap_BroadcastCancelledAreaList>(12, asn1_type_ngap_BroadcastCancelledAreaList);
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(gone->choice, 3u); // cellIDCancelledNR
    EXPECT_EQ(nr_cells_of(gone->u.cellIDCancelledNR), std::vector<uint64_t>{0x12345678Aull});
    ASSERT_EQ(gone->u.cellIDCancelledNR.count, 1u);
    EXPECT_EQ(gone->u.cellIDCancelledNR.elems[0].numberOfBroadcasts, 0u);
    if (access("/usr/bin/tshark", X_OK) == 0)
        nr_rrc_pcap::expect_in_order(
                nr_rrc_pcap::tshark_view("ngap", c1.bytes.data(), c1.bytes.size()),
                {"PWSCancelResponse", "cellIDCancelledNR", "nRCellIdentity: 0x012345678a",
                 "numberOfBroadcasts: 0"});

    // With no bit set the response is still sent, but the area list is left out instead of being
    // sent empty.
    cancel_mask = 0;
    ASSERT_TRUE(amf_send(request(32), true, 1));
    NgPdu c2 = next();
    EXPECT_EQ(c2.code(), 32);
    EXPECT_EQ(c2.ie<Ngap_BroadcastCancelledAreaList>(12, asn1_type_ngap_BroadcastCancelledAreaList),
              nullptr);
    // One entry per request: a write-replace (0), then two cancels (1).
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(logged("warning request for the NR cells not handled"), 0);
    // The skip comes last, so that the checks which do not need tshark have already run.
    if (access("/usr/bin/tshark", X_OK) != 0)
        NORVEX_SKIP("tshark is not installed: the answers were not dissected");
}
