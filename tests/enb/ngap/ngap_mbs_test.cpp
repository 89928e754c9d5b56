// NGAP MBS broadcast sessions (TS 38.413 8.19): the test AMF sends
// Broadcast Session Setup, Modification and Release Requests on the gNB
// association and reads the answers (tshark's ngap dissector reads them
// too): responses, failures with their encoded failure transfer and Cause,
// Error Indications for missing IEs, and the refusal on an ng-eNB
// association. The base station's own session handling answers the
// failures that need no NR cell (a QFI listed twice, an area no cell
// serves); a stand-in host operation answers the successful cases.
#include "../nr_cell/nr_rrc_pcap.h"
#include "ng_test_amf.h"
#include "test_util.h"

#include "enb/nr_mac/nr_mbs.h"

using namespace ng_test;
using rrc_test::Bytes;

namespace
{

// IE @p id holding OCTET STRING @p data (the aligned PER contents of the
// open type: length and octets).
void
add_octets(AmfPdu &p, int id, const Bytes &data)
{
    ApIeList *l = p.ies();
    asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                     l->count + 1, 1);
    ApIe *ie = &l->elems[l->count++];
    memset(ie, 0, sizeof(*ie));
    ie->id = (uint32_t)id;
    Bytes raw;
    if (data.size() < 128) {
        raw.push_back((uint8_t)data.size());
    } else {
        raw.push_back((uint8_t)(0x80 | data.size() >> 8));
        raw.push_back((uint8_t)data.size());
    }
    raw.insert(raw.end(), data.begin(), data.end());
    auto *v = static_cast<uint8_t *>(asn1_malloc(raw.size()));
    memcpy(v, raw.data(), raw.size());
    ie->value.value = v;
    ie->value.len = raw.size();
}

// An MBSSessionSetupOrModRequestTransfer with a location-independent
// multicast transport and flows of the QFIs given (5QI 7), APER encoded.
Bytes
transfer(const std::vector<int> &qfis, bool with_tnl = true)
{
    auto *tr = static_cast<Ngap_MBSSessionSetupOrModRequestTransfer *>(
            asn1_new_value(asn1_type_ngap_MBSSessionSetupOrModRequestTransfer));
    ApIeList *l = reinterpret_cast<ApIeList *>(&tr->protocolIEs);
    if (with_tnl) {
        auto *tnl = static_cast<Ngap_MBS_SessionTNLInfo5GC *>(
                ngap_add_ie(l, 352, asn1_type_ngap_MBS_SessionTNLInfo5GC, 0));
        tnl->choice = 0;
        asn1_set_bit_string_int(&tnl->u.locationindependent.iP_MulticastAddress, 32, 0xE0010203);
        asn1_set_bit_string_int(&tnl->u.locationindependent.iP_SourceAddress, 32, 0x0A000001);
        const uint8_t teid[4] = {0, 0, 0x12, 0x34};
        asn1_set_octet_string_bytes(&tnl->u.locationindependent.gTP_TEID, teid, 4);
    }
    auto *fl = static_cast<Ngap_MBS_QoSFlowsToBeSetupList *>(
            ngap_add_ie(l, 297, asn1_type_ngap_MBS_QoSFlowsToBeSetupList, 0));
    for (int q : qfis) {
        Ngap_MBS_QoSFlowsToBeSetupItem *it = grow(fl);
        it->mBSqosFlowIdentifier = q;
        it->mBSqosFlowLevelQosParameters.qosCharacteristics.choice = 0;
        it->mBSqosFlowLevelQosParameters.qosCharacteristics.u.nonDynamic5QI.fiveQI = 7;
        it->mBSqosFlowLevelQosParameters.allocationAndRetentionPriority.priorityLevelARP = 1;
    }
    uint8_t *out = nullptr;
    const int64_t n =
            asn1_aper_encode(&out, asn1_type_ngap_MBSSessionSetupOrModRequestTransfer, tr);
    Bytes b(out, out + (n > 0 ? n : 0));
    asn1_free(out);
    asn1_free_value(asn1_type_ngap_MBSSessionSetupOrModRequestTransfer, tr);
    return b;
}

struct Parts {
    bool id = true, snssai = true, area = true;
    Bytes tr = transfer({5});
};

AmfPdu
setup_request(const Parts &o)
{
    AmfPdu p(AP_INITIATING_MESSAGE, 68, asn1_type_ngap_BroadcastSessionSetupRequest, 0);
    if (o.id)
        ngap_add_mbs_session_id(p.ies(), 0x123456, kPlmn, nullptr, 0);
    if (o.snssai) {
        const CnSnssai s = {1, 0, 0};
        ngap_set_s_nssai(p.add<Ngap_S_NSSAI>(148, asn1_type_ngap_S_NSSAI, 0), &s);
    }
    if (o.area) {
        auto *a = p.add<Ngap_MBS_ServiceArea>(298, asn1_type_ngap_MBS_ServiceArea, 0);
        a->choice = 0;
        a->u.locationindependent.mBS_ServiceAreaTAIList_present = 1;
        Ngap_TAI *t = grow(&a->u.locationindependent.mBS_ServiceAreaTAIList);
        ap_set_plmn(&t->pLMNIdentity, kPlmn);
        const uint8_t tac[3] = {0, 1, 1};
        asn1_set_octet_string_bytes(&t->tAC, tac, 3);
    }
    if (!o.tr.empty())
        add_octets(p, 315, o.tr);
    return p;
}

AmfPdu
id_only(int code, const ASN1Type *type)
{
    AmfPdu p(AP_INITIATING_MESSAGE, code, type, 0);
    ngap_add_mbs_session_id(p.ies(), 0x123456, kPlmn, nullptr, 0);
    return p;
}

// tshark's ngap fields of one PDU, '|' between them; empty without tshark.
std::string
tshark_ngap(const Bytes &pdu, const std::string &fields)
{
    if (norvex_test::run_command("command -v tshark", nullptr).empty())
        return {};
    char dir[] = "/tmp/norvex_ngmbs_XXXXXX";
    if (!mkdtemp(dir))
        return {};
    const std::string pcap = std::string(dir) + "/ngap.pcap";
    nr_rrc_pcap::write_pcap(pcap, "ngap", pdu.data(), pdu.size());
    std::string out = norvex_test::run_command(
            "tshark -r '" + pcap + "' -T fields -E separator='|' -E occurrence=a " + fields +
                    " 2>/dev/null",
            nullptr);
    EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The gNB association of a base station whose MBS host operation is the
// base station's own (real) or a stand-in that accepts every request.
struct NgMbs : NgTestAmf {
    static inline bool accept = false;
    static inline std::vector<int> ops;
    NgTaEntry nr_ta = {};
    NgapNrCell nr = {};
    bool gnb_only() override
    {
        return true;
    }
    static int op(void *opaque, CnNode *node, int o, const Ngap_MBS_SessionID *id,
                  const Ngap_S_NSSAI *snssai, const Ngap_MBS_ServiceArea *area,
                  const Ngap_MBSSessionSetupOrModRequestTransfer *tr, uint32_t cause[2])
    {
        ops.push_back(o);
        if (!accept)
            return nr_mbs_ngap(opaque, node, o, id, snssai, area, tr, cause);
        return 0;
    }
    void before_start() override
    {
        accept = false;
        ops.clear();
        memcpy(ng.gnb_plmn, kPlmn, 3);
        ng.gnb_id = 0x2ABCDE;
        ng.gnb_id_bits = 22;
        nr_ta.tac = kTac;
        memcpy(nr_ta.plmns[0], kPlmn, 3);
        nr_ta.plmn_count = 1;
        nr_ta.snssai.count = 1;
        nr_ta.snssai.item[0].sst = 1;
        nr.cell_id = 0x123456789ull;
        nr.tas = &nr_ta;
        nr.ta_count = 1;
        nr.rat = -1;
        ng.nr_cells = &nr;
        ng.nr_cell_count = 1;
        ng.ops.mbs_broadcast = op;
        ng.opaque = enb;
    }
    /// The answer to @p p: its kind, code and IE ids.
    NgPdu ask(const AmfPdu &p)
    {
        EXPECT_TRUE(amf_send(p, true, 1));
        return next();
    }
};

std::vector<int>
ids(const NgPdu &p)
{
    std::vector<int> v;
    for (auto &e : p.ie_list())
        v.push_back(e.first);
    return v;
}

} // namespace

TEST_F(NgMbs, SetupModificationAndReleaseAreAnswered)
{
    accept = true;
    struct Case {
        const char *name;
        AmfPdu pdu;
        int code;
    };
    Case cases[] = {
            {"setup", setup_request({}), 68},
            {"modification", id_only(66, asn1_type_ngap_BroadcastSessionModificationRequest), 66},
            {"release", id_only(67, asn1_type_ngap_BroadcastSessionReleaseRequest), 67},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        NgPdu a = ask(c.pdu);
        EXPECT_EQ(a.kind(), 1); // successfulOutcome
        EXPECT_EQ(a.code(), c.code);
        EXPECT_EQ(a.stream, 0);
        EXPECT_EQ(ids(a), std::vector<int>{299});
        const std::string t = tshark_ngap(a.bytes, "-e ngap.procedureCode -e _ws.malformed");
        if (!t.empty()) {
            EXPECT_EQ(t, std::to_string(c.code) + "|");
        }
    }
    EXPECT_EQ(ops, (std::vector<int>{0, 1, 2}));
    if (norvex_test::run_command("command -v tshark", nullptr).empty())
        NORVEX_SKIP("tshark is not installed: the answers were not dissected");
}

// Refusals of the base station: Broadcast Session Setup Failure (and
// Modification Failure) with the cause in the failure transfer and in
// Cause, which tshark decodes from both.
TEST_F(NgMbs, FailuresCarryTheirCause)
{
    struct Case {
        const char *name;
        AmfPdu pdu;
        int code, transfer_ie, cause;
    };
    Parts dup;
    dup.tr = transfer({5, 5});
    Case cases[] = {
            // No NR cell serves the area.
            {"area", setup_request({}), 68, 314, 54},
            {"QFI 5 twice", setup_request(dup), 68, 314, 29},
            {"unknown session", id_only(66, asn1_type_ngap_BroadcastSessionModificationRequest), 66,
             348, 53},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        NgPdu a = ask(c.pdu);
        EXPECT_EQ(a.kind(), 2); // unsuccessfulOutcome
        EXPECT_EQ(a.code(), c.code);
        EXPECT_EQ(ids(a), (std::vector<int>{299, c.transfer_ie, 15}));
        EXPECT_EQ(a.cause(), std::make_pair(0, c.cause));
        const std::string t =
                tshark_ngap(a.bytes, "-e ngap.procedureCode -e ngap.radioNetwork -e _ws.malformed");
        if (!t.empty()) {
            EXPECT_EQ(t, std::to_string(c.code) + "|" + std::to_string(c.cause) + "," +
                                 std::to_string(c.cause) + "|");
        }
    }
    EXPECT_EQ(nr_mbs_session_first(enb), nullptr);
    if (norvex_test::run_command("command -v tshark", nullptr).empty())
        NORVEX_SKIP("tshark is not installed: the failures were not dissected");
}

TEST_F(NgMbs, MissingIesGiveAnErrorIndication)
{
    struct Case {
        const char *name;
        AmfPdu pdu;
        int ie, cause_group, cause, type_of_error;
    };
    Parts no_snssai, no_tr, bad_tr;
    no_snssai.snssai = false;
    no_tr.tr.clear();
    bad_tr.tr = {0xff, 0xff, 0xff};
    Case cases[] = {
            {"S-NSSAI", setup_request(no_snssai), 148, 3, 1, 1},
            {"transfer", setup_request(no_tr), 315, 3, 1, 1},
            {"undecodable transfer", setup_request(bad_tr), 315, 3, 0, 0},
            {"release without id",
             AmfPdu(AP_INITIATING_MESSAGE, 67, asn1_type_ngap_BroadcastSessionReleaseRequest, 0),
             299, 3, 1, 1},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        malformed_contents = c.ie == 315 && c.type_of_error == 0;
        NgPdu e = ask(c.pdu);
        malformed_contents = false;
        EXPECT_EQ(e.code(), 9);
        EXPECT_EQ(e.stream, 0);
        EXPECT_EQ(e.cause(), std::make_pair(c.cause_group, c.cause));
        const auto *d =
                e.ie<Ngap_CriticalityDiagnostics>(19, asn1_type_ngap_CriticalityDiagnostics);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->iEsCriticalityDiagnostics_present);
        EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].iE_ID, (uint32_t)c.ie);
        EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].typeOfError, (uint32_t)c.type_of_error);
    }
    EXPECT_TRUE(ops.empty());
    EXPECT_EQ(logged("ignoring broadcast session setup request"), 3);
    EXPECT_EQ(logged("MBSSessionSetupRequestTransfer: ASN.1 decoding error"), 1);
}

// An ng-eNB association refuses broadcast sessions.
TEST_F(NgTestAmf, BroadcastSessionRefusedOnNgEnb)
{
    ASSERT_TRUE(amf_send(setup_request({}), true, 1));
    NgPdu e = next();
    EXPECT_EQ(e.code(), 9);
    EXPECT_EQ(e.cause(), std::make_pair(3, 3)); // message-not-compatible-with-receiver-state
    const auto *d = e.ie<Ngap_CriticalityDiagnostics>(19, asn1_type_ngap_CriticalityDiagnostics);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->procedureCode, 68u);
}
