// QoS rules and QoS flow descriptions: the octets of TS 24.501 9.11.4.13 and
// 9.11.4.12 written out by hand, the change encoders, the description
// parser, the JSON errors, and tshark's nas-5gs reading our rules and
// descriptions in a PDU SESSION ESTABLISHMENT ACCEPT.
#include "nas/nas_qos_rule.h"

#include "nas_ie_print_util.h"

#include "common/json.h"
#include "common/json_parse.h"
#include "libcutils/alloc.h"
#include "nas/nas_tft.h"

using namespace trace_test;

namespace
{

// Owns the parsed rules: the destructor frees the list even when an ASSERT leaves the test early.
// Do not copy it, since both copies would free the same nodes.
struct Rules {
    ListHead list;
    Rules() { init_list_head(&list); }
    ~Rules() { nas_qos_rule_list_free(&list); }
};

// The same ownership for flow descriptions, including nodes a test adds by hand.
struct Descs {
    ListHead list;
    Descs() { init_list_head(&list); }
    ~Descs() { nas_qos_flow_desc_list_free(&list); }
};

// Parses the text and hands the value to f. The result is f's own, or -2 when the text is not
// valid JSON, which keeps that case apart from a parser's -1.
template <class F>
int
with_json(const std::string &text, F f, std::string *err = nullptr)
{
    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *v = json_parse_string(ctx, text.c_str());
    EXPECT_NE(v, nullptr) << text;
    int r = v ? f(v) : -2;
    if (err) {
        // Read after f has run, so that f's message is included, and copied because the context is
        // freed below.
        const char *e = json_parse_ctx_get_error(ctx);
        *err = e ? e : "";
    }
    json_free(v);
    json_parse_ctx_free(ctx);
    return r;
}

// Returns the content as hex and frees the buffer, so the next build starts from an empty one.
std::string
octets(DBuf &b)
{
    std::string s = to_hex(b.buf, (size_t)b.len);
    dbuf_free(&b);
    return s;
}

const char *RULES =
        "{\"qos_rules\": [{\"id\": 2, \"qfi\": 5, \"filters\": [{\"direction\": \"both\", \"id\": 1, "
        "\"precedence\": 7, \"components\": [{\"match_all\": true}]}]}, {\"id\": 3, \"qfi\": 6, "
        "\"filters\": [{\"direction\": \"ul\", \"id\": 2, \"precedence\": 9, \"components\": "
        "[{\"remote_port\": 5060}]}]}]}";

// Layout of a rule: identifier, two-octet length, then an octet with the operation in the top
// three bits, the DQR bit 0x10 and the filter count.
TEST(QosRule, SingleRulesAgainstHandWrittenOctets)
{
    DBuf b = {};
    // Without a filter list the builder writes a default rule: 0x31 is create, DQR and one filter,
    // 0x3f a bidirectional filter 15 with match-all, 0xff the lowest precedence.
    nas_build_qos_rule(&b, 1, 9, NAS_QOS_RULE_CREATE, nullptr, 0, 0);
    EXPECT_EQ(octets(b), "010006313f0101ff09");
    // Deletion is operation 2, so 0x40, and has neither filters, precedence nor QFI.
    nas_build_qos_rule(&b, 3, 0, NAS_QOS_RULE_DELETE, nullptr, 0, 0);
    EXPECT_EQ(octets(b), "03000140");
    Rules r;
    ASSERT_EQ(with_json(RULES, [&](JSONValue *v) { return json_parse_qos_rules(&r.list, v); }), 0);
    NasQosRule *two = nas_qos_rule_find(&r.list, 2);
    ASSERT_NE(two, nullptr);
    // The JSON gives the precedence on the filter; the parser carries it over to the rule.
    EXPECT_EQ(two->precedence, 7);
    // create, one filter: identifier octet 0x31, contents length 1, match-all
    nas_build_qos_rule(&b, 2, 5, NAS_QOS_RULE_CREATE, &two->filters, 0, 0);
    EXPECT_EQ(octets(b), "020006" "21" "310101" "07" "05");
    // The argument set to 1 adds 0x40 to the QFI octet: 0x45 for QFI 5.
    nas_build_qos_rule(&b, 2, 5, NAS_QOS_RULE_CREATE, &two->filters, 1, 0);
    EXPECT_EQ(octets(b), "020006" "21" "310101" "07" "45");
    NasQosRule *three = nas_qos_rule_find(&r.list, 3);
    // Replacing filters is operation 4, so 0x81 with one filter. 0x22 is uplink filter 2, and 0x50
    // 0x13c4 is remote port 5060. The precedence follows, but no QFI.
    nas_build_qos_rule(&b, 3, 6, NAS_QOS_RULE_REPLACE_FILTERS, &three->filters, 0, 0);
    EXPECT_EQ(octets(b), "030007" "81" "2203" "5013c4" "09");
}

TEST(QosRule, ChangeEncoding)
{
    Rules a, b;
    ASSERT_EQ(with_json(RULES, [&](JSONValue *v) { return json_parse_qos_rules(&a.list, v); }), 0);
    ASSERT_EQ(with_json(RULES, [&](JSONValue *v) { return json_parse_qos_rules(&b.list, v); }), 0);
    DBuf out = {};
    // Equal lists succeed with 1 and write nothing.
    ASSERT_EQ(nas_qos_rules_build_delta(&out, &a.list, &b.list, 0, 0), 1);
    EXPECT_EQ(octets(out), "");
    // only the first filter's precedence changes: "modify without packet filters"
    NasPacketFilter *f = list_first_entry(&nas_qos_rule_find(&b.list, 2)->filters, NasPacketFilter, link);
    // Set on the filter only; the rule's own field still holds 7, yet the encoder writes 8.
    f->precedence = 8;
    ASSERT_EQ(nas_qos_rules_build_delta(&out, &a.list, &b.list, 0, 0), 1);
    EXPECT_EQ(octets(out), "020003" "c0" "08" "05");
    // rule 3 gone, and it is not a default rule: deleted
    NasQosRule *three = nas_qos_rule_find(&b.list, 3);
    // The filters go first, then the rule is unlinked and freed, so that the list never points to
    // freed memory.
    nas_packet_filter_list_free(&three->filters);
    list_del(&three->link);
    tvk_free(three);
    ASSERT_EQ(nas_qos_rules_build_delta(&out, &a.list, &b.list, 0, 0), 1);
    EXPECT_EQ(octets(out), "020003c00805" "03000140");
    // a default rule moving to another QoS flow cannot be expressed
    nas_qos_rule_find(&a.list, 2)->is_default = 1;
    nas_qos_rule_find(&b.list, 2)->qfi = 7;
    // A result of 0 means the change was refused, and the buffer is left without memory to free.
    EXPECT_EQ(nas_qos_rules_build_delta(&out, &a.list, &b.list, 0, 0), 0);
    EXPECT_EQ(out.buf, nullptr);
    // a new rule is created, with identifier 0 under segregation
    Rules none;
    ASSERT_EQ(nas_qos_rules_build_delta(&out, &none.list, &a.list, 1, 0), 1);
    EXPECT_EQ(octets(out), "000006" "21" "310101" "07" "45" "000008" "21" "2203" "5013c4" "09" "46");
}

TEST(QosRule, JsonErrors)
{
    struct Case {
        const char *json, *error;
    } cases[] = {
            {"{\"qos_rules\": []}", "must contain at least one qos rule"},
            {"{\"qos_rules\": [{\"qfi\": 1}]}", "id not present or not in range 0-255"},
            {"{\"qos_rules\": [{\"id\": 1, \"qfi\": 64}]}", "qfi not present or not in range 0-63"},
            {"{\"qos_flow\": []}", "must contain at least one qos flow description"},
            {"{\"qos_flow\": [{\"qfi\": 1}]}", "5qi"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        std::string err;
        Rules r;
        Descs d;
        int ret = with_json(
                c.json,
                [&](JSONValue *v) {
                    // The key in the text selects the parser, so the other list stays empty in
                    // either case.
                    return strstr(c.json, "qos_rules") ? json_parse_qos_rules(&r.list, v)
                                                       : json_parse_qos_flow_list(&d.list, v);
                },
                &err);
        EXPECT_EQ(ret, -1);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        // A refused input must leave no partly read entries in the list.
        EXPECT_TRUE(list_empty(&r.list));
        EXPECT_TRUE(list_empty(&d.list));
    }
}

TEST(QosFlowDesc, BuildParseAndChanges)
{
    NasQosFlowDesc d = {};
    d.qfi = 1;
    d.qos.qci = 1;
    d.qos.gbr_present = 1;
    d.qos.gbr_ul = 1000000;  // 1000 x 1 kbit/s
    d.qos.gbr_dl = 2000000;
    d.qos.mbr_ul = 64000000; // 64000 x 1 kbit/s: the first exact unit
    d.qos.mbr_dl = 64000;
    d.avg_window_present = 1;
    d.avg_window = 2000;
    d.ebi = 5;
    DBuf b = {};
    // 0x47 is the E bit plus seven parameters. Each rate is a unit octet and 16 bits: unit 1 with
    // 0x03e8 is 1000 x 1 kbps, and 0xfa00 is 64000. The EPS bearer identity sits in the upper four
    // bits, so 5 becomes 0x50.
    nas_build_qos_flow_desc(&b, 1, &d, 0xFE);
    EXPECT_EQ(octets(b), "01" "20" "47" "010101" "020301" "03e8" "030301" "07d0" "040301" "fa00"
                         "050301" "0040" "060207d0" "070150");
    nas_build_qos_flow_desc(&b, 2, &d, 0);
    EXPECT_EQ(octets(b), "014000");

    // QFI 5 created without parameters: 5QI 5, no GBR
    Descs l;
    // 0x40 sets E with a parameter count of 0; the 5QI then comes out equal to the QFI.
    std::vector<uint8_t> v = from_hex("052040");
    ASSERT_EQ(nas_qos_flow_descs_parse(&l.list, nullptr, v.data(), (int)v.size(), 0, 1, 0), 0);
    ASSERT_EQ(list_count(&l.list), 1u);
    NasQosFlowDesc *p = list_first_entry(&l.list, NasQosFlowDesc, link);
    EXPECT_EQ(p->qos.qci, 5);
    EXPECT_EQ(p->qos.gbr_present, 0);
    // what we build, we read back
    nas_build_qos_flow_desc(&b, 1, &d, 0xFE);
    std::vector<uint8_t> full(b.buf, b.buf + b.len);
    dbuf_free(&b);
    Descs m;
    ASSERT_EQ(nas_qos_flow_descs_parse(&m.list, nullptr, full.data(), (int)full.size(), 0, 1, 0), 0);
    p = list_first_entry(&m.list, NasQosFlowDesc, link);
    EXPECT_EQ(p->qos.gbr_ul, d.qos.gbr_ul);
    EXPECT_EQ(p->qos.mbr_ul, d.qos.mbr_ul);
    EXPECT_EQ(p->qos.mbr_dl, d.qos.mbr_dl);
    EXPECT_EQ(p->avg_window, 2000);
    EXPECT_EQ(p->ebi, 5);
    // refusals: a rate without the others, a parameter twice, a short octet string
    for (const char *bad : {"01204102030103e8", "012042010101010101", "01204201", "0020" "41010101"}) {
        Descs q;
        std::vector<uint8_t> w = from_hex(bad);
        EXPECT_EQ(nas_qos_flow_descs_parse(&q.list, nullptr, w.data(), (int)w.size(), 0, 1, 0), -1)
                << bad;
    }
    // modification in place, then deletion
    std::vector<uint8_t> mod = from_hex("01" "60" "01" "060203e8");
    ASSERT_EQ(nas_qos_flow_descs_parse(&m.list, nullptr, mod.data(), (int)mod.size(), 1, 1, 0), 0);
    EXPECT_EQ(list_first_entry(&m.list, NasQosFlowDesc, link)->avg_window, 1000);
    std::vector<uint8_t> del = from_hex("014000");
    ASSERT_EQ(nas_qos_flow_descs_parse(&m.list, nullptr, del.data(), (int)del.size(), 1, 1, 0), 0);
    EXPECT_TRUE(list_empty(&m.list));

    // change encoding: a new GFBR, a deletion, a creation; the request form
    // allows a single creation with QFI 0
    Descs olds, news;
    NasQosFlowDesc *o1 = tvk_new<NasQosFlowDesc>();
    *o1 = d;
    // Linked only after the copy from d, which would otherwise overwrite the list pointers in o1.
    list_add_tail(&o1->link, &olds.list);
    NasQosFlowDesc *o2 = tvk_new<NasQosFlowDesc>();
    o2->qfi = 2;
    o2->qos.qci = 9;
    list_add_tail(&o2->link, &olds.list);
    NasQosFlowDesc *n1 = tvk_new<NasQosFlowDesc>();
    *n1 = d;
    n1->qos.gbr_dl = 4000000;
    list_add_tail(&n1->link, &news.list);
    NasQosFlowDesc *n3 = tvk_new<NasQosFlowDesc>();
    n3->qfi = 3;
    n3->qos.qci = 8;
    list_add_tail(&n3->link, &news.list);
    DBuf out = {};
    // Only the changed rate is sent for QFI 1: 0x0fa0 is 4000 x 1 kbps. The deletion of QFI 2
    // (024000) and the creation of QFI 3 follow.
    ASSERT_EQ(nas_qos_flow_descs_build_delta(&out, &olds.list, &news.list, 0), 1);
    EXPECT_EQ(octets(out), "01" "60" "41" "030301" "0fa0" "024000" "03" "20" "41" "010108");
    ASSERT_EQ(nas_qos_flow_descs_build_delta(&out, &olds.list, &news.list, 1), 1);
    EXPECT_EQ(octets(out), "0160410303010fa0024000" "00" "20" "41" "010108");
    NasQosFlowDesc *n4 = tvk_new<NasQosFlowDesc>();
    n4->qfi = 4;
    n4->qos.qci = 7;
    list_add_tail(&n4->link, &news.list);
    // Two creations would both carry QFI 0 in the request form and could not be told apart, so the
    // encoder refuses and leaves no buffer.
    EXPECT_EQ(nas_qos_flow_descs_build_delta(&out, &olds.list, &news.list, 1), 0);
    EXPECT_EQ(out.buf, nullptr);
}

// tshark's nas-5gs on a PDU SESSION ESTABLISHMENT ACCEPT carrying our rules
// and descriptions.
TEST(QosRule, TsharkReadsRulesAndDescriptions)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    Rules r;
    ASSERT_EQ(with_json(RULES, [&](JSONValue *v) { return json_parse_qos_rules(&r.list, v); }), 0);
    DBuf rules = {}, descs = {};
    Rules none;
    // Against an empty old list both rules come out as creations.
    ASSERT_EQ(nas_qos_rules_build_delta(&rules, &none.list, &r.list, 0, 0), 1);
    NasQosFlowDesc d = {};
    d.qfi = 5;
    d.qos.qci = 1;
    d.qos.gbr_present = 1;
    d.qos.gbr_ul = d.qos.gbr_dl = d.qos.mbr_ul = d.qos.mbr_dl = 1000000;
    dbuf_init(&descs, 32);
    nas_build_qos_flow_desc(&descs, 1, &d, 0xFE);
    // The message header, then the rules with a two-octet length, high octet first.
    std::vector<uint8_t> m = {0x2E, 0x01, 0x01, 0xC2, 0x11, (uint8_t)(rules.len >> 8), (uint8_t)rules.len};
    m.insert(m.end(), rules.buf, rules.buf + rules.len);
    m.insert(m.end(), {0x06, 0x06, 0x01, 0x03, 0x06, 0x01, 0x03}); // session AMBR
    // An optional element, so its identifier 0x79 precedes the two-octet length.
    m.insert(m.end(), {0x79, (uint8_t)(descs.len >> 8), (uint8_t)descs.len});
    m.insert(m.end(), descs.buf, descs.buf + descs.len);
    dbuf_free(&rules);
    dbuf_free(&descs);
    PduPcap pcap;
    pcap.add("nas-5gs", m);
    std::vector<std::vector<std::string>> rows = pcap.fields_all(
            {"nas_5gs.sm.qos_rule_id", "nas_5gs.sm.pkt_flt_id", "nas_5gs.sm.qos_rule_precedence",
             "nas_5gs.sm.qfi", "nas_5gs.sm.5qi", "nas_5gs.sm.gfbr_ul", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "2,3");
    EXPECT_EQ(rows[0][1], "1,2");
    EXPECT_EQ(rows[0][2], "7,9");
    // Only the QFIs of the two rules are fixed here; the field may also list that of the flow
    // description.
    EXPECT_EQ(rows[0][3].substr(0, 3), "5,6");
    EXPECT_EQ(rows[0][4], "1");
    // tshark shows the 16-bit value without its unit: 1000000 bit/s is 1000 x 1 kbps.
    EXPECT_EQ(rows[0][5], "1000");
    EXPECT_TRUE(rows[0][6].empty());
    // our trace of the same PDU prints the values tshark reads
    std::string t = print_nas_pdu(m, NAS_DIR_DL);
    EXPECT_EQ(values_after(t, "QoS rule identifier = "), rows[0][0]) << t;
    EXPECT_EQ(values_after(t, "Packet filter identifier = "), rows[0][1]) << t;
    EXPECT_EQ(values_after(t, "QoS rule precedence = "), rows[0][2]) << t;
    EXPECT_EQ(values_after(t, "QFI = "), rows[0][3]) << t;
    EXPECT_EQ(values_after(t, "5QI = "), rows[0][4]) << t;
    EXPECT_EQ(values_after(t, "GFBR uplink = "), rows[0][5]) << t;
    // "Invalid" would mean that a printer gave up, and "Data =" that it fell back to raw octets.
    // The message carries no PCO, whose normal output contains "Data =" too.
    EXPECT_EQ(t.find("Invalid"), std::string::npos) << t;
    EXPECT_EQ(t.find("Data ="), std::string::npos) << t;
}

} // namespace
