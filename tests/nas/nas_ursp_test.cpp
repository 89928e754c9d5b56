// URSP rules: the configuration form with its errors, the octets of TS
// 24.526 5.2.1 written out by hand, and tshark's nas-5gs reading our rules
// in a MANAGE UE POLICY COMMAND.
#include "nas/nas_ursp.h"

#include "nas_ie_print_util.h"

#include "common/asn1.h"
#include "common/json.h"
#include "common/json_parse.h"

using namespace trace_test;

namespace
{

struct Parsed {
    ListHead rules;
    int ret;
    std::string err;
    explicit Parsed(const std::string &text)
    {
        init_list_head(&rules);
        JSONParseContext *ctx = json_parse_ctx_new(0);
        JSONValue *v = json_parse_string(ctx, text.c_str());
        EXPECT_NE(v, nullptr) << text;
        ret = v ? json_parse_ursp_rules(&rules, v) : -2;
        const char *e = json_parse_ctx_get_error(ctx);
        err = e ? e : "";
        json_free(v);
        json_parse_ctx_free(ctx);
    }
    ~Parsed()
    {
        while (!list_empty(&rules))
            nas_ursp_rule_free(list_entry(rules.next, UrspRule, link));
    }
    std::string octets() const
    {
        uint8_t *o = nullptr;
        int n = ue_policy_build_ursp_rules(&o, &rules);
        EXPECT_GE(n, 0);
        std::string s = to_hex(o, n > 0 ? (size_t)n : 0);
        asn1_free(o);
        return s;
    }
};

std::string
rule(const std::string &tds, const std::string &routes, int prec = 1)
{
    return "{\"ursp_rules\": [{\"precedence\": " + std::to_string(prec) +
           ", \"traffic_descriptor_components\": [" + tds + "], \"route_list\": [" + routes + "]}]}";
}

std::string
route(const std::string &comps, int prec = 1)
{
    return "{\"precedence\": " + std::to_string(prec) + ", \"components\": [" + comps + "]}";
}

TEST(Ursp, EncodingsAgainstHandWrittenOctets)
{
    struct Case {
        const char *name;
        std::string json, octets;
    } cases[] = {
            {"match-all, SSC mode 1", rule("{\"match_all\": true}", route("{\"ssc_mode\": 1}")),
             "000d" "01" "0001" "01" "0007" "0005" "01" "0002" "0101"},
            {"match_all wins over dnn", rule("{\"match_all\": true, \"dnn\": \"x\"}", route("{\"ssc_mode\": 1}")),
             "000d01000101000700050100020101"},
            {"S-NSSAI without SD, DNN, session type",
             rule("{\"dnn\": \"ims\"}", route("{\"snssai\": {\"sst\": 1}}, {\"dnn\": \"internet\"}, {\"pdu_session_type\": \"ipv4v6\"}")),
             "0020" "01" "0006" "88" "04" "03696d73" "0015" "0013" "01" "0010" "020101" "04" "09" "08696e7465726e6574" "0803"},
            {"IP 3 tuple: IPv4 alone gets the full mask, and a port",
             rule("{\"ip_3_tuple\": [{\"ipv4_remote_addr\": \"192.0.2.1\"}, {\"remote_port\": 443}]}",
                  route("{\"preferred_access_type\": \"non-3gpp\"}, {\"multi_access_preference\": true}")),
             "0019" "01" "000c" "52" "09" "c0000201" "ffffffff" "01bb" "0008" "0006" "01" "0003" "1002" "11"},
            {"connection capabilities and a MAC range",
             rule("{\"connection_capabilities\": [\"ims\", \"internet\"]}, {\"destination_mac_addr_range\": [\"000000000001\", \"0000000000ff\"]}",
                  route("{\"ssc_mode\": 1}")),
             "001d" "01" "0011" "90" "02" "0108" "a1" "000000000001" "0000000000ff" "0007" "0005" "01" "0002" "0101"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.json);
        ASSERT_EQ(p.ret, 0) << p.err;
        EXPECT_EQ(p.octets(), c.octets);
    }
    Parsed empty("{\"ursp_rules\": [{\"precedence\": 1, \"traffic_descriptor_components\": [{\"match_all\": true}], \"route_list\": [" + route("{\"ssc_mode\": 1}") + "]}]}");
    while (!list_empty(&empty.rules))
        nas_ursp_rule_free(list_entry(empty.rules.next, UrspRule, link));
    EXPECT_EQ(empty.octets(), "");
}

TEST(Ursp, ConfigurationErrors)
{
    struct Case {
        std::string json;
        const char *error;
    } cases[] = {
            {"{\"ursp_rules\": []}", "must contain at least one URSP rule"},
            {rule("", route("{\"ssc_mode\": 1}")), "At least one traffic descriptor component must be present"},
            {rule("{\"match_all\": true}", ""), "At least one route selection descriptor component must be present"},
            {rule("{\"match_all\": true}", route("")), "At least one route selection descriptor component must be present"},
            {rule("{\"match_all\": true}", route("{\"ssc_mode\": 2}")), "range"},
            {rule("{\"port\": 1}", route("{\"ssc_mode\": 1}")), "component type not found\nAvailable ones are: match_all os_id_os_app_id"},
            {rule("{\"match_all\": true}", route("{\"qos\": 1}")), "Available ones are: ssc_mode snssai dnn pdu_session_type preferred_access_type multi_access_preference\n"},
            {rule("{\"ip_3_tuple\": [{\"remote_port\": 1}, {\"remote_port_range\": [2, 3]}]}", route("{\"ssc_mode\": 1}")),
             "remote_port and remote_port_range cannot be present at the same time"},
            {rule("{\"ip_3_tuple\": [{\"ipv4_remote_addr\": \"10.0.0.1\"}, {\"ipv6_remote_addr_prefix\": \"::1\"}]}", route("{\"ssc_mode\": 1}")),
             "ipv4_remote_addr and ipv6_remote_addr_prefix cannot be present at the same time"},
            {rule("{\"ip_3_tuple\": [{}]}", route("{\"ssc_mode\": 1}")), "at least one parameter should be present"},
            {rule("{\"destination_mac_addr_range\": [\"000000000001\"]}", route("{\"ssc_mode\": 1}")), "array of 2 elements expected"},
            {rule("{\"connection_capabilities\": []}", route("{\"ssc_mode\": 1}")), "array expected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        Parsed p(c.json);
        EXPECT_EQ(p.ret, -1);
        EXPECT_NE(p.err.find(c.error), std::string::npos) << p.err;
        EXPECT_TRUE(list_empty(&p.rules));
    }
    // a DNN over 255 octets is refused by the encoder, not cut
    std::string longdnn;
    for (int i = 0; i < 5; i++)
        longdnn += (i ? "." : "") + std::string(60, 'a');
    Parsed p(rule("{\"match_all\": true}", route("{\"dnn\": \"" + longdnn + "\"}")));
    ASSERT_EQ(p.ret, 0);
    uint8_t *o = nullptr;
    EXPECT_EQ(ue_policy_build_ursp_rules(&o, &p.rules), -1);
    EXPECT_EQ(o, nullptr);
}

// tshark's nas-5gs reads our rules inside a MANAGE UE POLICY COMMAND carried
// by a DL NAS TRANSPORT.
TEST(Ursp, TsharkReadsOurRules)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    Parsed p(rule("{\"ipv4_remote_addr\": \"198.51.100.0\", \"mask\": \"255.255.255.0\"}, {\"proto_id\": 17}",
                  route("{\"ssc_mode\": 1}, {\"dnn\": \"internet\"}", 7), 9));
    ASSERT_EQ(p.ret, 0) << p.err;
    std::vector<uint8_t> ursp = from_hex(p.octets());
    // UE policy part: length, type 1 (URSP), contents
    std::vector<uint8_t> part = {(uint8_t)((ursp.size() + 1) >> 8), (uint8_t)(ursp.size() + 1), 0x01};
    part.insert(part.end(), ursp.begin(), ursp.end());
    // instruction: length, UPSC, UE policy section contents
    std::vector<uint8_t> instr = {(uint8_t)((part.size() + 2) >> 8), (uint8_t)(part.size() + 2), 0x00, 0x01};
    instr.insert(instr.end(), part.begin(), part.end());
    // sublist: length, PLMN 001/01, instructions
    std::vector<uint8_t> sub = {(uint8_t)((instr.size() + 3) >> 8), (uint8_t)(instr.size() + 3), 0x00, 0xF1, 0x10};
    sub.insert(sub.end(), instr.begin(), instr.end());
    std::vector<uint8_t> m = {0x05, 0x01, (uint8_t)(sub.size() >> 8), (uint8_t)sub.size()};
    m.insert(m.end(), sub.begin(), sub.end());
    // carried in a DL NAS TRANSPORT as a UE policy container (type 5)
    std::vector<uint8_t> dl = {0x7E, 0x00, 0x68, 0x05, (uint8_t)(m.size() >> 8), (uint8_t)m.size()};
    dl.insert(dl.end(), m.begin(), m.end());
    PduPcap pcap;
    pcap.add("nas-5gs", dl);
    std::vector<std::vector<std::string>> rows = pcap.fields_all(
            {"nas_5gs.ursp.rule_prec", "nas_5gs.ursp.traff_desc.ipv4", "nas_5gs.ursp.traff_desc.ipv4_mask",
             "nas_5gs.ursp.r_sel_des_prec", "nas_5gs.ursp.r_sel_desc_comp_type", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "9");
    EXPECT_EQ(rows[0][1], "198.51.100.0");
    EXPECT_EQ(rows[0][2], "0xffffff00"); // 255.255.255.0
    EXPECT_EQ(rows[0][3], "7");
    EXPECT_EQ(rows[0][4], "1,4");
    EXPECT_TRUE(rows[0][5].empty());
    // our trace of the same PDU prints the rules back
    std::string t = print_nas_pdu(dl, NAS_DIR_DL);
    EXPECT_EQ(values_after(t, "Precedence value of URSP rule: "), rows[0][0]) << t;
    EXPECT_EQ(values_after(t, "IPv4 remote address = "), rows[0][1]) << t;
    EXPECT_NE(t.find("IPv4 remote address = 198.51.100.0 mask 255.255.255.0\n"), std::string::npos);
    EXPECT_NE(t.find("Protocol identifier/Next header = 17\n"), std::string::npos) << t;
    EXPECT_EQ(values_after(t, "Precedence value of route selection descriptor: "), rows[0][3]);
    EXPECT_NE(t.find("SSC mode = 1 (1)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("DNN = \"internet\"\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("error"), std::string::npos) << t;
}

} // namespace
