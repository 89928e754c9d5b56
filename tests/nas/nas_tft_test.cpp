// Packet filters and TFTs: the JSON form and its errors, the TFT octets of
// TS 24.008 10.5.6.12 written out by hand, the difference encoder's
// operations, the parser, the classifier over IPv4, IPv6 and Ethernet frames
// (packets built byte by byte here and by python's struct), and tshark reading our TFTs.
#include "nas/nas_tft.h"

#include "nas_ie_print_util.h"

#include "common/json.h"
#include "common/json_parse.h"
#include "common/json_write.h"

#include <arpa/inet.h>
#include "libcutils/alloc.h"

using namespace trace_test;

namespace
{

// Exercises the packet filter code by filling a filter list from JSON, encoding it into TFT
// octets, parsing those octets back and matching packets against the list. The small helpers at
// the top own the lists and buffers and turn results into strings or vectors, so the tests compare
// plain values. Encoding is compared with octets worked out by hand, parsing by encoding the
// result again, and classification by the precedence that the matcher returns, where 256 stands
// for no match. The last two tests take their expected answers from outside programs, tshark and a
// Python script, and are skipped when the program is not installed.
std::string
hex_of(const std::vector<uint8_t> &v)
{
    return to_hex(v.data(), v.size());
}

// Owns a filter list for the length of a scope. The head is initialised first because the
// destructor walks it even when a test never fills it or leaves early through an ASSERT. Pass it
// by reference: a copied head would link to the same filters, and both destructors would free
// them.
struct Filters {
    ListHead list;
    Filters() { init_list_head(&list); }
    ~Filters() { nas_packet_filter_list_free(&list); }
};

// Reads "filters" from JSON text. @return the reader's result; *err the
// recorded error text
int
from_json(Filters &f, const std::string &text, std::string *err = nullptr)
{
    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *v = json_parse_string(ctx, text.c_str());
    // EXPECT is used because ASSERT can only return from a void function. The separate -2 keeps
    // malformed test JSON from passing for the reader's own rejection, which the tests expect as
    // -1.
    EXPECT_NE(v, nullptr) << text;
    if (!v) {
        json_parse_ctx_free(ctx);
        return -2;
    }
    int r = nf_api_filters_from_json(&f.list, v);
    if (err) {
        // The reader leaves its message in the parse context, so the text is copied into the
        // string before the context is freed below. A missing message becomes an empty string.
        const char *e = json_parse_ctx_get_error(ctx);
        *err = e ? e : "";
    }
    json_free(v);
    json_parse_ctx_free(ctx);
    return r;
}

std::vector<uint8_t>
tft(const ListHead *list)
{
    // Builds the complete TFT, operation octet included, and returns a copy so the DBuf can be
    // freed here. The encoder reports success as 1, unlike the JSON reader, whose success value is
    // 0.
    DBuf b = {};
    EXPECT_EQ(nas_tft_build(&b, list), 1);
    std::vector<uint8_t> v(b.buf, b.buf + b.len);
    dbuf_free(&b);
    return v;
}

std::string
filter_json(int id, int prec, const std::string &dir, const std::string &comps)
{
    // The direction and components are pasted in unescaped, which lets a test pass invalid values.
    // For several components the caller closes and reopens the braces itself, as in {"a": 1},
    // {"b": 2}. An empty string gives an empty array.
    return "{\"direction\": \"" + dir + "\", \"id\": " + std::to_string(id) +
           ", \"precedence\": " + std::to_string(prec) + ", \"components\": [" + comps + "]}";
}

TEST(Tft, JsonErrors)
{
    // A valid component shared by the cases that break some other rule, so that the rejection can
    // only come from the identifier, precedence or direction under test.
    const std::string port = "{\"remote_port\": 80}";
    struct Case {
        std::string filters;
        const char *error;
    } cases[] = {
            {filter_json(15, 1, "ul", port), "id"},
            {filter_json(1, 255, "ul", port), "precedence"},
            {filter_json(1, 80, "ul", port), "a precedence of 80 is reserved for derived QoS rules"},
            {filter_json(1, 5, "ul", port) + "," + filter_json(2, 5, "dl", port), "Duplicate precedence"},
            {filter_json(1, 5, "up", port), "expected values are: \"dl\", \"ul\", \"both\""},
            {filter_json(1, 5, "ul", ""), "At least one filter component must be present"},
            {filter_json(1, 5, "ul", "{\"port\": 1}"), "component type not found\nAvailable ones are: match_all ipv4_remote_addr"},
            {filter_json(1, 5, "ul", "{\"match_all\": 3}"), ""},
            {filter_json(1, 5, "ul", "{\"ipv4_remote_addr\": \"10.0.0\"}"), "IPv4 address expected"},
            {filter_json(1, 5, "ul", "{\"source_mac_addr_range\": [\"001122334455\"]}"), "Array of 2 elements expected"},
            {filter_json(1, 5, "ul", "{\"source_mac_addr_range\": [\"001122334455\", \"0011223344\"]}"), "Must be a 12 digits hex string"},
            {filter_json(1, 5, "ul", "{\"ipv6_remote_addr_prefix\": \"2001:db8::\", \"prefix_len\": 0}"), "range is [1:128]"},
            {filter_json(1, 5, "ul", "{\"type_of_service\": 5}"), "mask"},
    };
    // Each case must fail with -1 and also name its cause. Only a fragment of the message is
    // searched for, so the surrounding wording can change without breaking the test.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filters);
        Filters f;
        std::string err;
        EXPECT_EQ(from_json(f, "{\"filters\": [" + c.filters + "]}", &err), -1);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    // sixteen filters do not fit a TFT
    std::string many;
    // Identifiers stay within 0 to 14 and the precedences 10 to 25 are distinct and clear of the
    // reserved 80, so the count is what gets reported. The sixteenth filter has to reuse
    // identifier 0, as 15 is itself refused.
    for (int i = 0; i < 16; i++)
        many += (i ? "," : "") + filter_json(i % 15, 10 + i, "ul", port);
    Filters f;
    std::string err;
    EXPECT_EQ(from_json(f, "{\"filters\": [" + many + "]}", &err), -1);
    EXPECT_NE(err.find("Too many filters or filter components"), std::string::npos) << err;
    Filters none;
    EXPECT_EQ(from_json(none, "{\"filters\": []}", &err), -1);
    EXPECT_NE(err.find("must contain at least one filter"), std::string::npos) << err;
}

// The octets of a TFT written out from TS 24.008 10.5.6.12 by hand.
TEST(Tft, BuildAgainstHandWrittenOctets)
{
    Filters empty;
    // 0x20 is operation 1 (create) in the top three bits with a filter count of 0 in the low four,
    // so an empty list still encodes as one octet.
    EXPECT_EQ(hex_of(tft(&empty.list)), "20");
    Filters f;
    ASSERT_EQ(from_json(f, "{\"filters\": [" +
                                   filter_json(1, 10, "both",
                                               "{\"ipv4_remote_addr\": \"10.1.0.0\", \"mask\": "
                                               "\"255.255.0.0\"}, {\"remote_port\": 80}") +
                                   "," +
                                   filter_json(2, 11, "dl",
                                               "{\"proto_id\": 17}, {\"local_port_range\": [1000, "
                                               "2000]}, {\"destination_mac_addr_range\": "
                                               "[\"0a0b0c0d0e0f\", \"0a0b0c0d0eff\"]}") +
                                   "]}"),
              0);
    // 0x22 is create with two filters. In 0x31 the high nibble is the direction (3, both) and the
    // low one the identifier; precedence and length follow. The first length is 12: 9 octets for
    // address and mask, 3 for the port. The second is 14: 2 for the protocol, 5 for the port range
    // and 7 for the MAC address. The MAC range goes out as type 0x81 with its lower address alone.
    EXPECT_EQ(hex_of(tft(&f.list)), "22"
                                    "31" "0a" "0c" "10" "0a010000" "ffff0000" "50" "0050"
                                    "12" "0b" "0e" "30" "11" "41" "03e8" "07d0" "81" "0a0b0c0d0e0f");
    // back to JSON and in again: the same octets
    JSONValue *o = json_new_object();
    nf_api_filters_to_json(o, &f.list);
    // The writer returns an allocated string, so it is copied and then released with tvk_free. The
    // exporter puts the filters under a "filters" member, which is why the text can go straight
    // back into from_json.
    char *t = json_to_string(o, nullptr);
    std::string text = t;
    tvk_free(t);
    json_free(o);
    // The upper MAC address is absent from the octets, so comparing encodings below could not
    // reveal its loss. Only the JSON text shows that the list still holds both ends.
    EXPECT_NE(text.find("\"destination_mac_addr_range\":[\"0a0b0c0d0e0f\",\"0a0b0c0d0eff\"]"),
              std::string::npos)
            << text;
    Filters g;
    ASSERT_EQ(from_json(g, text), 0) << text;
    EXPECT_EQ(tft(&g.list), tft(&f.list));
}


// Serves both as the encoder's answer and as the expected row. A ret of 1 means the change fits
// one operation, and 0 means it does not. Code and count are the operation and its number of
// filters, and octets is the hex of what was written.
struct Delta {
    int ret, code, count;
    std::string octets;
};

Delta
delta(const Filters &o, const Filters &n, int is_5gs, int mac_range = 0)
{
    Delta d = {};
    DBuf b = {};
    // Preset to -1, which no operation or count can be, so an output the encoder never wrote is
    // not mistaken for a real 0 as in the identical case.
    d.code = d.count = -1;
    d.ret = nas_tft_build_delta(&b, &o.list, &n.list, &d.code, &d.count, is_5gs, mac_range);
    d.octets = to_hex(b.buf, (size_t)b.len);
    dbuf_free(&b);
    return d;
}

/// The trace text of a TFT value.
std::string
tft_text(const std::vector<uint8_t> &v)
{
    // The capture is detached while the log still exists, and its text is taken before either goes
    // away. The length passed on is that of the whole TFT value, starting at the operation octet.
    LogCtx *log = lte_log_new(0);
    LogCapture out;
    out.attach(log);
    nas_print_tft_to_log(log, 0, v.data(), (int)v.size());
    std::string t = out.text();
    out.detach(log);
    lte_log_free(log);
    return t;
}

TEST(Tft, DeltaOperations)
{
    const std::string p80 = "{\"remote_port\": 80}", p81 = "{\"remote_port\": 81}";
    // Joins filter objects with commas and wraps them in the document that from_json expects.
    auto list = [](const std::vector<std::string> &fs) {
        std::string t;
        for (const std::string &x : fs)
            t += (t.empty() ? "" : ",") + x;
        return "{\"filters\": [" + t + "]}";
    };
    Filters a, same, less, other, changed, more;
    ASSERT_EQ(from_json(a, list({filter_json(1, 10, "ul", p80), filter_json(2, 11, "dl", p80)})), 0);
    ASSERT_EQ(from_json(same, list({filter_json(1, 10, "ul", p80), filter_json(2, 11, "dl", p80)})), 0);
    ASSERT_EQ(from_json(less, list({filter_json(1, 10, "ul", p80)})), 0);
    ASSERT_EQ(from_json(other, list({filter_json(1, 10, "ul", p80), filter_json(3, 12, "dl", p80)})), 0);
    ASSERT_EQ(from_json(changed, list({filter_json(1, 10, "ul", p81), filter_json(2, 11, "dl", p80)})), 0);
    ASSERT_EQ(from_json(more, list({filter_json(1, 10, "ul", p80), filter_json(2, 11, "dl", p80),
                                     filter_json(4, 13, "both", p81)})),
              0);
    // The rows hold references, so the lists above must outlive the table. In EPS form the first
    // octet is operation times 32 plus count: a102 is operation 5 with one filter, identifier 2;
    // 81 is operation 4 and 61 is operation 3. Deleting one filter and adding another needs two
    // operations in EPS, hence ret 0. In 5GS form that octet is left out, and the operation and
    // count come back only through the output arguments.
    struct Case {
        const char *name;
        const Filters &o, &n;
        int is_5gs;
        Delta want;
    } cases[] = {
            {"identical", a, same, 0, {1, 0, 0, ""}},
            {"delete one", a, less, 0, {1, 5, 1, "a102"}},
            {"delete one, 5GS", a, less, 1, {1, 5, 1, "02"}},
            {"delete and add, EPS", a, other, 0, {0, -1, -1, ""}},
            {"delete and add, 5GS", a, other, 1, {1, 4, 1, "13" "03" "50" "0050"}},
            {"component changed", a, changed, 0, {1, 4, 1, "81" "21" "0a" "03" "5000" "51"}},
            {"add one", a, more, 0, {1, 3, 1, "61" "34" "0d" "03" "5000" "51"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Delta d = delta(c.o, c.n, c.is_5gs);
        EXPECT_EQ(d.ret, c.want.ret);
        // When no single operation fits, the code, count and octets mean nothing and are not
        // compared.
        if (!c.want.ret)
            continue;
        EXPECT_EQ(d.code, c.want.code);
        EXPECT_EQ(d.count, c.want.count);
        EXPECT_EQ(d.octets, c.want.octets);
        // The printer needs the leading operation octet, which the 5GS form lacks, and an
        // unchanged list has produced no octets to print.
        if (c.is_5gs || d.octets.empty())
            continue;
        // the TFT prints back with its operation and filter identifiers
        std::string t = tft_text(from_hex(d.octets));
        EXPECT_NE(t.find("TFT operation code = " + std::to_string(d.code) + " ("), std::string::npos)
                << t;
        EXPECT_NE(t.find("Packet filter identifier = "), std::string::npos) << t;
        EXPECT_EQ(t.find("Invalid"), std::string::npos) << t;
    }
    // An existing buffer keeps its octets when the encoder fails.
    DBuf b = {};
    // One octet is placed in the buffer first, so a length still at 1 after the failed call shows
    // that no partial output stays behind. The call also shows that null code and count pointers
    // are accepted.
    dbuf_put_u8(&b, 0x77);
    EXPECT_EQ(nas_tft_build_delta(&b, &a.list, &other.list, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(b.len, 1);
    dbuf_free(&b);
    // 5GS: an IPv6 address with its mask goes out as address and prefix
    // length; MAC ranges stay ranges only when asked.
    Filters v6o, v6n;
    // The old list is empty, so the whole new list is encoded. Mask ffff:ffff:: becomes prefix
    // length 0x20, that is 32. With ranges the length is 0x1f: 18 octets for the IPv6 part plus 13
    // for type 0x89 and two addresses. Without them it is 0x19: 18 plus 7 for type 0x82 and the
    // lower address.
    ASSERT_EQ(from_json(v6n, list({filter_json(1, 10, "ul",
                                               "{\"ipv6_remote_addr\": \"2001:db8::\", \"mask\": "
                                               "\"ffff:ffff::\"}, {\"source_mac_addr_range\": "
                                               "[\"000000000001\", \"000000000009\"]}")})),
              0);
    Delta d = delta(v6o, v6n, 1, 1);
    EXPECT_EQ(d.octets, "21" "1f" "21" "20010db8000000000000000000000000" "20" "89"
                        "000000000001" "000000000009");
    d = delta(v6o, v6n, 1, 0);
    EXPECT_EQ(d.octets, "21" "19" "21" "20010db8000000000000000000000000" "20" "82" "000000000001");
}

TEST(Tft, ParseRoundTripAndErrors)
{
    Filters f;
    // The values sit on edges: prefix 33 ends one bit into an octet, 1048575 fills the 20 bits of
    // a flow label and 4294967295 fills the 32 bits of an SPI.
    ASSERT_EQ(from_json(f, "{\"filters\": [" +
                                   filter_json(1, 10, "both",
                                               "{\"ipv6_remote_addr_prefix\": \"2001:db8::\", "
                                               "\"prefix_len\": 33}, {\"flow_label\": 1048575}") +
                                   "," + filter_json(2, 20, "ul", "{\"security_parameter_index\": 4294967295}") +
                                   "]}"),
              0);
    std::vector<uint8_t> t = tft(&f.list);
    Filters p;
    // The last argument is a tag that the parser stores in the filters it creates, checked below.
    // Encoding the parsed list again then compares every field that the TFT carries.
    ASSERT_EQ(nas_tft_parse(&p.list, t.data(), (int)t.size(), 0, 0, 0x5A), 0);
    EXPECT_EQ(tft(&p.list), t);
    NasPacketFilter *one = nas_packet_filter_find(&p.list, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->tag, 0x5A);
    EXPECT_EQ(one->precedence, 10);
    auto *c = list_first_entry(&one->components, NasPacketFilterComponent, link);
    // The parser expands the prefix length into a full mask: 33 bits are four octets of ff and
    // then 0x80. The first component is the address because components keep their order.
    EXPECT_EQ(to_hex(c->prefix_mask, 16), "ffffffff800000000000000000000000");

    // modify: add 3, replace 1, delete 2
    const std::vector<uint8_t> add = from_hex("61" "23" "07" "05" "30" "06" "40" "0016");
    ASSERT_EQ(nas_tft_parse(&p.list, add.data(), (int)add.size(), 1, 0, 0), 0);
    EXPECT_NE(nas_packet_filter_find(&p.list, 3), nullptr);
    EXPECT_EQ(nas_tft_parse(&p.list, add.data(), (int)add.size(), 1, 0, 0), -1); // 3 already there
    EXPECT_TRUE(list_empty(&p.list));                                             // and the list is gone

    // With is_5gs set, a successful parse returns the number of octets consumed, so trailing ffff
    // still gives 5. In EPS form success is 0. The modify flag applies the operation to the list
    // passed in, which is empty here, so a delete finds nothing.
    struct Case {
        const char *octets;
        int modify, is_5gs, ret;
    } cases[] = {
            {"21" "11" "01" "12" "21" "20010db8000000000000000000000000" "00", 0, 0, 0}, // prefix 0
            {"21" "11" "01" "12" "21" "20010db8000000000000000000000000" "81", 0, 0, -1}, // 129
            {"20", 0, 0, -1},                  // no filter
            {"41" "11" "01" "02" "3006", 0, 0, -1}, // not "create"
            {"21" "01" "01" "02" "3006", 0, 0, -1}, // direction 0
            {"21" "11" "01" "03" "3006", 0, 0, -1}, // length past the end
            {"21" "11" "01" "02" "9906", 0, 0, -1}, // unknown type
            {"22" "11" "01" "02" "3006" "11" "02" "02" "3011", 0, 0, -1}, // id twice
            {"21" "11" "02" "3006", 0, 1, 5},      // 5GS: no precedence, octets consumed
            {"21" "11" "02" "3006" "ffff", 0, 1, 5},
            {"a1" "07", 1, 0, -1},                 // delete a filter not there
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.octets);
        Filters q;
        std::vector<uint8_t> v = from_hex(k.octets);
        EXPECT_EQ(nas_tft_parse(&q.list, v.data(), (int)v.size(), k.modify, k.is_5gs, 0), k.ret);
        if (std::string(k.octets).size() > 70 && k.ret == 0) {
            auto *pc = list_first_entry(&list_first_entry(&q.list, NasPacketFilter, link)->components,
                                        NasPacketFilterComponent, link);
            EXPECT_EQ(to_hex(pc->prefix_mask, 16), std::string(32, '0'));
        }
    }
}

// Packets built byte by byte.
std::vector<uint8_t>
ipv4(int proto, const char *src, const char *dst, int sport, int dport, int tos = 0, int l4 = 8)
{
    // A header without options, 20 octets, then l4 octets of payload. Only the low octet of the
    // total length is set, so a packet must stay under 256 octets. The checksum is left at 0.
    std::vector<uint8_t> p(20 + (size_t)l4, 0);
    p[0] = 0x45;
    p[1] = (uint8_t)tos;
    p[3] = (uint8_t)p.size();
    p[8] = 64;
    p[9] = (uint8_t)proto;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    // A payload under 4 octets gets no ports, because writing them would run past the vector. The
    // test uses this to make a UDP packet that is cut before its destination port.
    if (l4 >= 4) {
        p[20] = (uint8_t)(sport >> 8);
        p[21] = (uint8_t)sport;
        p[22] = (uint8_t)(dport >> 8);
        p[23] = (uint8_t)dport;
    }
    return p;
}

std::vector<uint8_t>
ipv6(int nh, const char *src, const char *dst, int sport, int dport, uint32_t flow = 0, int tc = 0)
{
    std::vector<uint8_t> p(48, 0);
    // The traffic class straddles the first two octets, and the flow label takes the next 20 bits.
    // Flow 74565 is 0x12345, so 1 lands in the low nibble of octet 1, then 0x23 and 0x45.
    p[0] = (uint8_t)(0x60 | tc >> 4);
    p[1] = (uint8_t)((tc & 15) << 4 | (flow >> 16 & 15));
    p[2] = (uint8_t)(flow >> 8);
    p[3] = (uint8_t)flow;
    p[5] = 8;
    p[6] = (uint8_t)nh;
    inet_pton(AF_INET6, src, &p[8]);
    inet_pton(AF_INET6, dst, &p[24]);
    p[40] = (uint8_t)(sport >> 8);
    p[41] = (uint8_t)sport;
    p[42] = (uint8_t)(dport >> 8);
    p[43] = (uint8_t)dport;
    return p;
}

// An Ethernet frame: addresses, VLAN tags (TPID, TCI), payload, FCS, padded
// to the 64-octet minimum.
std::vector<uint8_t>
frame(const std::vector<std::pair<int, int>> &tags, int ethertype, const std::vector<uint8_t> &payload)
{
    // The destination address comes first and ends in 01; the source ends in 02. Tags follow in
    // the order given, outermost first.
    std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
    for (auto [tpid, tci] : tags)
        for (int v : {tpid >> 8, tpid & 255, tci >> 8, tci & 255})
            f.push_back((uint8_t)v);
    f.push_back((uint8_t)(ethertype >> 8));
    f.push_back((uint8_t)ethertype);
    f.insert(f.end(), payload.begin(), payload.end());
    // Padding stops at 60 because the four FCS octets bring the frame to 64, the least the
    // classifier accepts. The FCS is a fixed pattern, not a computed checksum.
    while (f.size() < 60)
        f.push_back(0);
    f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
    return f;
}

TEST(Tft, ClassifierIpAndEthernet)
{
    Filters f;
    // The matcher returns the precedence of the filter that matched, so each filter has its own
    // value to identify it. Several conditions in one filter must all hold: TCP to port 53 fails
    // filter 1 on its protocol.
    ASSERT_EQ(from_json(f,
                        "{\"filters\": [" +
                                filter_json(1, 10, "ul", "{\"remote_port\": 53}, {\"proto_id\": 17}") + "," +
                                filter_json(2, 20, "dl", "{\"ipv4_remote_addr\": \"198.51.100.0\", \"mask\": \"255.255.255.0\"}") + "," +
                                filter_json(3, 30, "both", "{\"ipv6_local_addr_prefix\": \"2001:db8:1::\", \"prefix_len\": 48}, {\"local_port_range\": [5000, 5100]}") + "," +
                                filter_json(4, 40, "ul", "{\"type_of_service\": 184, \"mask\": 252}") + "," +
                                filter_json(5, 50, "both", "{\"flow_label\": 74565}") + "," +
                                filter_json(6, 60, "ul", "{\"security_parameter_index\": 305419896}") + "," +
                                filter_json(7, 70, "ul", "{\"802.1q_ctag_vid\": 100}, {\"802.1q_stag_pcp_dei\": 5}") + "," +
                                filter_json(8, 90, "dl", "{\"destination_mac_addr\": \"020000000001\"}") + "," +
                                filter_json(9, 254, "both", "{\"match_all\": true}") + "]}"),
              0);
    NasPacketFilter *dl_only = nas_packet_filter_find(&f.list, 2);
    dl_only->reflective_qos = 1;
    std::vector<uint8_t> esp = ipv4(50, "10.0.0.1", "10.0.0.2", 0x1234, 0x5678);
    std::vector<uint8_t> ah = ipv4(51, "10.0.0.1", "10.0.0.2", 0, 0, 0, 8);
    // The SPI of an AH header starts 4 octets in, at offset 24 here, while ESP has it at the very
    // start, where the builder writes its ports. Both packets carry 0x12345678, which is 305419896
    // in filter 6.
    ah[24] = 0x12, ah[25] = 0x34, ah[26] = 0x56, ah[27] = 0x78;
    // The dl flag decides which end is remote: the source going down, the destination going up.
    // Filter 9 counts only when match_all is set, yet malformed packets return 256 even then, so
    // headers are validated first. TOS 0xb9 under mask 0xfc is 0xb8, or 184. S-tag TCI 0x5007 has
    // 5 in its top four bits, which satisfies the PCP and DEI condition of filter 7.
    struct Case {
        const char *name;
        std::vector<uint8_t> pkt;
        int is_ip, dl, match_all, want;
    } cases[] = {
            {"UDP to port 53 up", ipv4(17, "10.0.0.1", "192.0.2.53", 4000, 53), 1, 0, 0, 10},
            {"UDP to port 53 without ports", ipv4(17, "10.0.0.1", "192.0.2.53", 4000, 53, 0, 2), 1, 0, 0, 256},
            {"TCP to port 53", ipv4(6, "10.0.0.1", "192.0.2.53", 4000, 53), 1, 0, 0, 256},
            {"ICMP never matches a port", ipv4(1, "10.0.0.1", "192.0.2.53", 4000, 53), 1, 0, 0, 256},
            {"down from 198.51.100.7", ipv4(6, "198.51.100.7", "10.0.0.1", 1, 2), 1, 1, 0, 20},
            {"up to 198.51.100.7", ipv4(6, "10.0.0.1", "198.51.100.7", 1, 2), 1, 0, 0, 256},
            {"v6 local prefix, up, source port", ipv6(17, "2001:db8:1:5::1", "2001:db8:9::1", 5050, 9), 1, 0, 0, 30},
            {"v6 local prefix, down, destination port", ipv6(17, "2001:db8:9::1", "2001:db8:1:5::1", 9, 5100), 1, 1, 0, 30},
            {"v6 port outside the range", ipv6(17, "2001:db8:1:5::1", "2001:db8:9::1", 5101, 9), 1, 0, 0, 256},
            {"TOS 0xb8 under mask 0xfc", ipv4(6, "10.0.0.1", "10.0.0.2", 1, 2, 0xb9), 1, 0, 0, 40},
            {"flow label", ipv6(59, "::1", "::2", 0, 0, 74565), 1, 1, 0, 50},
            {"ESP SPI", esp, 1, 0, 0, 60},
            {"AH SPI", ah, 1, 0, 0, 60},
            {"match-all only with the flag", ipv4(6, "10.0.0.1", "10.0.0.2", 1, 2), 1, 0, 1, 254},
            {"bad IP version", std::vector<uint8_t>(40, 0x50), 1, 0, 1, 256},
            {"short IPv4 header", std::vector<uint8_t>{0x46, 0, 0, 0}, 1, 0, 1, 256},
            {"frame: tags walked", frame({{0x88A8, 0x5000 | 7}, {0x8100, 100}}, 0x0800, ipv4(1, "10.0.0.1", "10.0.0.2", 0, 0)), 0, 0, 0, 70},
            {"frame: UDP 53 behind a tag", frame({{0x8100, 5}}, 0x0800, ipv4(17, "10.0.0.1", "10.0.0.2", 1, 53)), 0, 0, 0, 10},
            {"frame: destination MAC", frame({}, 0x88B5, {}), 0, 1, 0, 90},
            {"frame under 64 octets", std::vector<uint8_t>(63, 0), 0, 0, 1, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that is neither 0 nor 1, so the 1 expected for filter 2 has to be
        // written by the matcher from the flag set above.
        uint8_t rq = 0xEE;
        EXPECT_EQ(nas_tft_match(&f.list, c.pkt.data(), (int)c.pkt.size(), c.is_ip, c.dl, c.match_all, &rq),
                  c.want);
        if (c.want == 20) {
            EXPECT_EQ(rq, 1);
        }
    }
}

// tshark's TFT dissector (gsm_a) on our TFT carried in an ESM MODIFY EPS
// BEARER CONTEXT REQUEST: operation, identifiers, precedences, ports.
TEST(Tft, TsharkReadsOurTft)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    Filters f;
    ASSERT_EQ(from_json(f, "{\"filters\": [" +
                                   filter_json(1, 10, "both", "{\"remote_port_range\": [1000, 2000]}") + "," +
                                   filter_json(5, 33, "ul", "{\"local_port\": 5060}, {\"proto_id\": 17}") +
                                   "]}"),
              0);
    std::vector<uint8_t> t = tft(&f.list);
    // 0x52 holds bearer identity 5 and discriminator 2, followed by the transaction identity, the
    // message type, the TFT's identifier 0x36 and its length. The length is a single octet, so the
    // TFT must stay under 256 octets.
    std::vector<uint8_t> msg = {0x52, 0x01, 0xC9, 0x36, (uint8_t)t.size()};
    msg.insert(msg.end(), t.begin(), t.end());
    PduPcap pcap;
    pcap.add("nas-eps_plain", msg);
    // One packet gives one row, with columns in the order requested here. A field that occurs
    // several times is joined with commas, hence "1,5" for the two identifiers.
    std::vector<std::vector<std::string>> rows = pcap.fields_all(
            {"gsm_a.gm.sm.tft.op_code", "gsm_a.gm.sm.tft.pkt_flt_id",
             "gsm_a.gm.sm.tft.packet_evaluation_precedence", "gsm_a.gm.sm.tft.port_low",
             "gsm_a.gm.sm.tft.port_high", "gsm_a.gm.sm.tft.port", "_ws.malformed", "_ws.expert.severity"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_EQ(rows[0][1], "1,5");
    EXPECT_EQ(rows[0][2], "0x0a,0x21"); // precedences 10 and 33
    EXPECT_EQ(rows[0][3], "1000");
    EXPECT_EQ(rows[0][4], "2000");
    EXPECT_EQ(rows[0][5], "5060");
    EXPECT_TRUE(rows[0][6].empty());
    // our trace of the same message prints the filters back
    std::string text = print_nas_pdu(msg, NAS_DIR_DL);
    EXPECT_NE(text.find("TFT operation code = 1 (create new TFT)\n"), std::string::npos) << text;
    // The identifiers in our own trace are compared directly with tshark's column, so the two
    // decoders must agree on both values and order.
    EXPECT_EQ(values_after(text, "Packet filter identifier = "), rows[0][1]) << text;
    EXPECT_EQ(values_after(text, "Packet filter evaluation precedence = "), "10,33") << text;
    EXPECT_NE(text.find("Remote port range = [1000;2000]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Single local port = 5060\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Protocol identifier/Next header = 17\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Invalid"), std::string::npos) << text;
}

} // namespace

namespace
{

// The classifier against packets built by python's struct, with the
// expected filter computed in the script from the filter semantics
// (data/tft_packets.py): the same filter list, read from the script's JSON.
TEST(Tft, ClassifierAgainstPythonPackets)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 not found");
    int st = 0;
    std::string out = run_command("/usr/bin/python3 " + data_path("tft_packets.py"), &st);
    ASSERT_EQ(st, 0) << out;
    std::vector<std::string> lines = lines_of(out);
    // Guards against a script that exits with 0 after printing too little, which would otherwise
    // leave few cases to compare.
    ASSERT_GT(lines.size(), 300u);
    ASSERT_EQ(lines[0].compare(0, 8, "filters "), 0);
    Filters f;
    std::string err;
    // The first line is the word "filters", a space and then the JSON document, so the 8
    // characters of the prefix are dropped.
    ASSERT_EQ(from_json(f, lines[0].substr(8), &err), 0) << err;
    int compared = 0, matched = 0;
    for (size_t i = 1; i < lines.size(); i++) {
        // Word 1 names the case, 2 is the IP flag, 3 the downlink flag, 4 the expected precedence
        // or 256, and 5 the packet in hex. Match-all is off for every packet, and the null last
        // argument shows that the reflective QoS output is optional.
        std::vector<std::string> w = split(lines[i]);
        ASSERT_EQ(w.size(), 6u) << lines[i];
        std::vector<uint8_t> pkt = from_hex(w[5]);
        const int want = atoi(w[4].c_str());
        SCOPED_TRACE(w[1]);
        EXPECT_EQ(nas_tft_match(&f.list, pkt.data(), (int)pkt.size(), atoi(w[2].c_str()),
                                atoi(w[3].c_str()), 0, nullptr),
                  want);
        compared++;
        matched += want != 256;
    }
    EXPECT_GE(compared, 320);
    EXPECT_GE(matched, 100); // the cases reach most filters, not only "no match"
}

} // namespace
