// S-NSSAI, QoS-parameter and GPRS timer helpers.
#include "nas/nas_util.h"

#include "trace_test_util.h"

#include "common/json_parse.h"
#include "libcutils/alloc.h"

#include <map>
#include <string.h>

using namespace trace_test;

namespace
{

TEST(GprsTimer, Vectors)
{
    EXPECT_EQ(nas_gprs_timer3_encode(62), 0x7F);
    EXPECT_EQ(nas_gprs_timer3_encode(63), 0x82);
    EXPECT_EQ(nas_gprs_timer3_encode(1861), 0x03);
    EXPECT_EQ(nas_gprs_timer3_encode(-1), 0xE0);
    EXPECT_EQ(nas_gprs_timer3_decode(0x21), 3600);
    EXPECT_EQ(nas_gprs_timer3_decode(0xE5), -1);
    EXPECT_EQ(nas_gprs_timer3_decode(0x121), 3600); // beyond an octet: hours
    EXPECT_EQ(nas_gprs_timer_encode(11161), -1);
    EXPECT_EQ(nas_gprs_timer_decode(0x45), 1800);
    EXPECT_EQ(nas_gprs_timer_encode(-5), 0xE0);
    // between 31 x 10 hours and one 320-hour unit: 310 hours, not 0
    EXPECT_EQ(nas_gprs_timer3_encode(1116001), 0x5F);
    EXPECT_EQ(nas_gprs_timer3_encode(1151999), 0x5F);
    EXPECT_EQ(nas_gprs_timer3_encode(1152000), 0xC1);
}

// The codes of TS 24.008 10.5.7.3 (GPRS timer) and 10.5.7.4a (GPRS timer 3)
// computed by python around every unit boundary, and the value of every octet.
TEST(GprsTimer, AgainstPythonAroundUnitBoundaries)
{
    int st = 0;
    run_command("test -x /usr/bin/python3", &st);
    if (st != 0)
        NORVEX_SKIP("/usr/bin/python3 not found");
    const char *script = R"PY(
# TS 24.008 10.5.7.3: unit bits 8-6: 0 = 2 s, 1 = 1 min, 2 = decihours, 7 = deactivated,
# other values are read as 1 minute. 10.5.7.4a: 0 = 10 min, 1 = 1 h, 2 = 10 h, 3 = 2 s,
# 4 = 30 s, 5 = 1 min, 6 = 320 h, 7 = deactivated. The encoder takes the finest unit whose
# 31 steps reach the value and truncates; a value below one step of the coarsest unit takes
# the largest code of the unit before it.
T1 = [(0, 2), (1, 60), (2, 360)]
T3 = [(3, 2), (4, 30), (5, 60), (0, 600), (1, 3600), (2, 36000), (6, 1152000)]
def enc(units, s):
    if s < 0:
        return 0xE0
    prev = None
    for code, u in units:
        if s <= 31 * u:
            if s // u == 0 and s > 0 and prev is not None:
                return prev[0] << 5 | 31
            return code << 5 | s // u
        prev = (code, u)
    return -1
def dec(table, v, other):
    unit, value = v >> 5, v & 31
    if unit == 7:
        return -1
    return value * dict(table).get(unit, other)
pts = set()
for units in (T1, T3):
    for _, u in units:
        for b in (31 * u, u):
            for d in (-2, -1, 0, 1, 2):
                pts.add(b + d)
pts.update([-1, 0, 1])
for s in sorted(pts):
    print("e1", s, enc(T1, s))
    print("e3", s, enc(T3, s))
for v in range(256):
    print("d1", v, dec(T1, v, 60))
    print("d3", v, dec(T3, v, None))
)PY";
    std::string path = ::testing::TempDir() + "gprs_timer_" + std::to_string(getpid()) + ".py";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script, f);
    fclose(f);
    std::string out = run_command("/usr/bin/python3 '" + path + "'", &st);
    unlink(path.c_str());
    ASSERT_EQ(st, 0) << out;
    int checked = 0;
    for (const std::string &line : lines_of(out)) {
        std::vector<std::string> f3 = split(line);
        ASSERT_EQ(f3.size(), 3u) << line;
        const int arg = atoi(f3[1].c_str()), want = atoi(f3[2].c_str());
        int got;
        if (f3[0] == "e1")
            got = nas_gprs_timer_encode(arg);
        else if (f3[0] == "e3")
            got = nas_gprs_timer3_encode(arg);
        else if (f3[0] == "d1")
            got = nas_gprs_timer_decode(arg);
        else
            got = nas_gprs_timer3_decode(arg);
        EXPECT_EQ(got, want) << line;
        checked++;
    }
    EXPECT_GT(checked, 600);
}

TEST(Snssai, DecodeLengths)
{
    struct Case {
        std::vector<uint8_t> v;
        int ok;
        LteSnssai s;
        int mapped_present;
        LteSnssai mapped;
    };
    const Case cases[] = {
            {{0x01}, 1, {1, 0, 0}, 0, {}},
            {{0x01, 0x02}, 1, {1, 0, 0}, 1, {2, 0, 0}},
            {{0x01, 0x12, 0x34, 0x56}, 1, {1, 1, 0x123456}, 0, {}},
            {{0x01, 0xFF, 0xFF, 0xFF}, 1, {1, 1, 0xFFFFFF}, 0, {}},
            {{0x01, 0x12, 0x34, 0x56, 0x03}, 1, {1, 1, 0x123456}, 1, {3, 0, 0}},
            // 8 octets: an SD of 0xFFFFFF is no SD, the mapped one stays
            {{0x01, 0xFF, 0xFF, 0xFF, 0x04, 0xFF, 0xFF, 0xFF}, 1, {1, 0, 0}, 1, {4, 1, 0xFFFFFF}},
            {{0x01, 0x00, 0x00, 0x07, 0x04, 0x00, 0x00, 0x09}, 1, {1, 1, 7}, 1, {4, 1, 9}},
            {{0x01, 0x02, 0x03}, 0, {}, 0, {}},
            {{}, 0, {}, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(to_hex(c.v.data(), c.v.size()));
        LteSnssai s = {}, m = {};
        int mp = -1;
        ASSERT_EQ(nas_snssai_decode(&s, &mp, &m, (int)c.v.size(), c.v.data()), c.ok);
        if (!c.ok)
            continue;
        EXPECT_TRUE(lte_snssai_equal(&s, &c.s));
        EXPECT_EQ(mp, c.mapped_present);
        if (c.mapped_present) {
            EXPECT_TRUE(lte_snssai_equal(&m, &c.mapped));
        }
        EXPECT_EQ(nas_snssai_decode(&s, nullptr, nullptr, (int)c.v.size(), c.v.data()), 1);
    }
}

TEST(Snssai, NssaiAndOctetString)
{
    // two entries: SST 1 / SST 2 with SD 0x000102 and a mapped SST
    const uint8_t v[] = {0x01, 0x01, 0x05, 0x02, 0x00, 0x01, 0x02, 0x09};
    ASN1OctetString os = {const_cast<uint8_t *>(v), sizeof(v)};
    LteSnssaiList l;
    ASSERT_EQ(nas_nssai_decode(&l, &os), 0);
    ASSERT_EQ(l.count, 2);
    EXPECT_EQ(l.items[0].sst, 1);
    EXPECT_EQ(l.items[0].sd_present, 0);
    EXPECT_EQ(l.items[1].sst, 2);
    EXPECT_EQ(l.items[1].sd, 0x000102u);
    lte_snssai_list_free(&l);
    const uint8_t past[] = {0x01, 0x01, 0x04, 0x02, 0x00};
    os = {const_cast<uint8_t *>(past), sizeof(past)};
    EXPECT_EQ(nas_nssai_decode(&l, &os), -1);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.items, nullptr);
    const uint8_t bad_len[] = {0x03, 0x01, 0x02, 0x03};
    os = {const_cast<uint8_t *>(bad_len), sizeof(bad_len)};
    EXPECT_EQ(nas_nssai_decode(&l, &os), -1);
    os = {nullptr, 0};
    EXPECT_EQ(nas_nssai_decode(&l, &os), 0);
    EXPECT_EQ(l.count, 0);

    LteSnssai s = {3, 1, 0xABCDEF};
    ASN1OctetString out = {};
    ASSERT_EQ(nas_snssai_to_octet_string(&s, &out), 0);
    EXPECT_EQ(to_hex(out.buf, out.len), "03abcdef");
    asn1_free(out.buf);
    s.sd_present = 0;
    out = {};
    ASSERT_EQ(nas_snssai_to_octet_string(&s, &out), 0);
    EXPECT_EQ(to_hex(out.buf, out.len), "03");
    asn1_free(out.buf);
}

class QosConfig : public testing::Test
{
  protected:
    const JSONValue *parse(const char *text)
    {
        ctx = json_parse_ctx_new(1);
        root = json_parse(ctx, text, "qos.cfg", 1, 1);
        EXPECT_NE(root, nullptr);
        return root;
    }
    std::string err()
    {
        const char *e = json_parse_ctx_get_error(ctx);
        return e ? e : "";
    }
    void TearDown() override
    {
        json_free(root);
        json_parse_ctx_free(ctx);
    }
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
};

TEST_F(QosConfig, GbrRulesAndPresence)
{
    parse("{\n"
          "a: {qci: 1},\n"
          "b: {qci: 9},\n"
          "c: {'5qi': 86},\n"
          "d: {qci: 86},\n"
          "e: {'5qi': 2, gbr: {maximum_bitrate_dl: 1000, maximum_bitrate_ul: 2000,\n"
          "    guaranteed_bitrate_dl: 300, guaranteed_bitrate_ul: 4000000000000}},\n"
          "f: {},\n"
          "g: {qci: 3, gbr: {maximum_bitrate_dl: 1}},\n"
          "h: {qci: 0},\n"
          "}");
    NasQosParams q = {};
    int present = -1;
    EXPECT_EQ(json_parse_qos_params(&q, &present, json_object_get(root, "a"), 0), -1);
    EXPECT_EQ(err(), "qos.cfg:2: no GBR configuration defined for QCI1");
    EXPECT_EQ(json_parse_qos_params(&q, nullptr, json_object_get(root, "b"), 0), 0);
    EXPECT_EQ(q.qci, 9);
    EXPECT_EQ(q.gbr_present, 0);
    EXPECT_EQ(json_parse_qos_params(&q, nullptr, json_object_get(root, "c"), 1), -1);
    EXPECT_EQ(err(), "qos.cfg:4: no GBR configuration defined for 5QI86");
    EXPECT_EQ(json_parse_qos_params(&q, nullptr, json_object_get(root, "d"), 0), 0);
    EXPECT_EQ(json_parse_qos_params(&q, &present, json_object_get(root, "e"), 1), 0);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(q.qci, 2);
    EXPECT_EQ(q.gbr_present, 1);
    EXPECT_EQ(q.mbr_dl, 1000);
    EXPECT_EQ(q.mbr_ul, 2000);
    EXPECT_EQ(q.gbr_dl, 300);
    EXPECT_EQ(q.gbr_ul, 4000000000000LL);
    // absent identifier: fine with a presence flag, an error without one
    q.qci = 77;
    EXPECT_EQ(json_parse_qos_params(&q, &present, json_object_get(root, "f"), 0), 0);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(q.qci, 77);
    EXPECT_EQ(json_parse_qos_params(&q, nullptr, json_object_get(root, "f"), 1), -1);
    EXPECT_EQ(err(), "qos.cfg:8: expecting '5qi' field");
    EXPECT_EQ(json_parse_qos_params(&q, nullptr, json_object_get(root, "g"), 0), -1);
    EXPECT_EQ(err(), "qos.cfg:9: expecting 'maximum_bitrate_ul' field");
    EXPECT_EQ(json_parse_qos_params(&q, nullptr, json_object_get(root, "h"), 0), -1);
    EXPECT_EQ(err(), "qos.cfg:10: field 'qci': range is [1:255]");
}

TEST(QosGbr, Table)
{
    std::map<int, int> gbr = {{1, 1},  {4, 1},  {5, 0},  {9, 0},  {64, 0}, {65, 1}, {67, 1},
                              {68, 0}, {71, 1}, {76, 1}, {77, 0}, {82, 1}, {85, 1}, {255, 0}};
    for (auto [v, g] : gbr) {
        EXPECT_EQ(nas_qci_is_gbr((uint8_t)v, 0), g) << v;
        EXPECT_EQ(nas_qci_is_gbr((uint8_t)v, 1), g) << v;
    }
    for (int v = 86; v <= 91; v++) {
        EXPECT_EQ(nas_qci_is_gbr((uint8_t)v, 1), v <= 90) << v;
        EXPECT_EQ(nas_qci_is_gbr((uint8_t)v, 0), 0) << v;
    }
}

} // namespace
