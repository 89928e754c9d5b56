// Further configuration formats: values, exact error texts at the right
// line, untouched outputs on failure and the fatal forms' exit status.
#include "common/json_field_extra.h"

#include "json_test_util.h"

#include "common/json_field.h"

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <string.h>

using namespace json_test;

namespace
{

class JsonFieldExtra : public testing::Test
{
  protected:
    void SetUp() override
    {
        ctx.reset(json_parse_ctx_new(1));
        ctx->warnings = 0;
        // One member per line: line n+1 holds the n-th member.
        root.reset(json_parse(
                ctx.get(),
                "{\n"
                "bits10: '1010 1010 11',\n"                                 // 2
                "bits3: '101',\n"                                           // 3
                "bits4a: '1000',\n"                                         // 4
                "bits4b: ' 0 0 0 1 ',\n"                                    // 5
                "num: 42,\n"                                                // 6
                "bad2: '1021',\n"                                           // 7
                "v4: '127.0.0.1:2152',\n"                                   // 8
                "v6: '[::1]:36412',\n"                                      // 9
                "bigport: '10.0.0.1:70000',\n"                              // 10
                "algs: [2, 1],\n"                                           // 11
                "algdup: [2, 2],\n"                                         // 12
                "alg0: [0],\n"                                              // 13
                "algs1: [1, 'x'],\n"                                        // 14
                "empty: [],\n"                                              // 15
                "d3: [1, 2.5, -3],\n"                                       // 16
                "d2: [1,\n 2],\n"                                           // 17, 18
                "dbad: [1,\n 'a', 3],\n"                                    // 19, 20
                "s: 'text',\n"                                              // 21
                "r12: [1, 2],\n"                                            // 22
                "r4: [1, 2, 3, 4],\n"                                       // 23
                "r7: 7,\n"                                                  // 24
                "rbig: [1,\n 11],\n"                                        // 25, 26
                "rfrac: [1.5],\n"                                           // 27
                "w16: [1000, -2, 3],\n"                                     // 28
                "b2: [true, 0],\n"                                          // 29
                "bbad: [1,\n 2],\n"                                         // 30, 31
                "ilist: [1, 2, 3],\n"                                       // 32
                "ilbad: [1,\n 2.5],\n"                                      // 33, 34
                "half: 0.5,\n"                                              // 35
                "m22: [[1, 2*I], [3, 4]],\n"                                // 36
                "m21: [[1, 2]],\n"                                          // 37
                "mrow: [[1, 2],\n [3]],\n"                                  // 38, 39
                "melem: [[1, 2],\n [3,\n 'z']],\n"                          // 40, 41, 42
                "pos: {latitude: 90, longitude: -180},\n"                   // 43
                "poslat: {\nlatitude: 90.5, longitude: 0},\n"               // 44, 45
                "poslon: {\nlatitude: 0, longitude: 180.5},\n"              // 46, 47
                "posalt: {\nlatitude: 0, longitude: 0, altitude: 20001},\n" // 48, 49
                "posnone: {\nlongitude: 0},\n"                              // 50, 51
                "hex: '0aFF10',\n"                                          // 52
                "hexodd: 'abc',\n"                                          // 53
                "hexbad: 'zz',\n"                                           // 54
                "hexempty: '',\n"                                           // 55
                "si10M: '10 M',\n"                                          // 56
                "si5k: '5k',\n"                                             // 57
                "si15G: '1.5G',\n"                                          // 58
                "si29: 2.9,\n"                                              // 59
                "sineg: -1,\n"                                              // 60
                "siempty: '',\n"                                            // 61
                "sitrail: '10 ',\n"                                         // 62
                "simax: '9223372036854775807',\n"                           // 63
                "siover: '9223372036854775808',\n"                          // 64
                "siTok: '9223372T',\n"                                      // 65
                "siTover: '9223373T',\n"                                    // 66
                "siGover: '18446744073709552G',\n"                          // 67
                "sinum: 1e19,\n"                                            // 68
                "siK: 'K',\n"                                               // 69
                "six: '5x',\n"                                              // 70
                "siTT: '5TT',\n"                                            // 71
                "plmn5: '00101',\n"                                         // 72
                "plmn4: '0010',\n"                                          // 73
                "plmnnum: 310410,\n"                                        // 74
                "bits64: '1 "
                "000000000000000000000000000000000000000000000000000000000000001',\n" // 75
                "}",
                "cell.cfg", 1, 1));
        ASSERT_TRUE(root) << error_of(ctx.get());
    }
    std::string err()
    {
        return error_of(ctx.get());
    }
    JSONValue *m(const char *name)
    {
        return json_object_get(root.get(), name);
    }
    Ctx ctx;
    Value root;
};

TEST_F(JsonFieldExtra, BitStrings)
{
    JSONValue *r = root.get();
    uint8_t b[2] = {0x55, 0x55};
    ASSERT_EQ(json_get_bit_string(r, "bits10", b, 10), 0);
    EXPECT_EQ(b[0], 0xAA);
    EXPECT_EQ(b[1], 0xC0);
    uint8_t k[2] = {0x55, 0x55};
    EXPECT_EQ(json_get_bit_string(r, "bits3", k, 10), -1);
    EXPECT_EQ(err(), "cell.cfg:3: expecting a string of 10 bits");
    EXPECT_EQ(k[0], 0x55);                                 // untouched
    EXPECT_EQ(json_get_bit_string(r, "bits10", k, 9), -1); // one bit too many
    EXPECT_EQ(err(), "cell.cfg:2: expecting a string of 9 bits");
    EXPECT_EQ(json_get_bit_string(r, "bad2", k, 4), -1);
    EXPECT_EQ(err(), "cell.cfg:7: expecting a string of 4 bits");
    EXPECT_EQ(json_get_bit_string(r, "num", k, 4), -1);
    EXPECT_EQ(err(), "cell.cfg:6: field 'num': must be a string");
    EXPECT_EQ(json_get_bit_string(r, "nope", k, 4), -1);
    EXPECT_EQ(err(), "cell.cfg:2: expecting 'nope' field");

    uint64_t v = 99;
    ASSERT_EQ(json_get_bit_string_u64(r, "bits4a", 4, &v), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(json_get_bit_string_u64(r, "bits4b", 4, &v), 0);
    EXPECT_EQ(v, 8u);
    ASSERT_EQ(json_get_bit_string_u64(r, "bits64", 64, &v), 0);
    EXPECT_EQ(v, 0x8000000000000001ULL);
    EXPECT_EQ(json_get_bit_string_u64(r, "bits3", 4, &v), -1);
    EXPECT_EQ(v, 0x8000000000000001ULL);
    EXPECT_EQ(json_get_bit_string_u64_fatal(r, "bits4b", 4), 8u);

    uint8_t out[3];
    EXPECT_EQ(lte_parse_bit_string(out, 17, "11111111 00000000 1\t "), 17);
    EXPECT_EQ(out[0], 0xff);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x80);
    EXPECT_EQ(lte_parse_bit_string(out, 0, "  "), 0);
    EXPECT_EQ(lte_parse_bit_string(out, 2, "1x"), -1);
    EXPECT_EQ(lte_parse_bit_string(out, 2, "1"), -1);
}

TEST_F(JsonFieldExtra, Addresses)
{
    JSONValue *r = root.get();
    sockaddr_storage a;
    ASSERT_EQ(json_get_ip_port(r, "v4", &a, 1), 0);
    EXPECT_EQ(a.ss_family, AF_INET);
    EXPECT_EQ(lte_sockaddr_get_port(&a), 2152);
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&a)->sin_addr.s_addr, htonl(0x7f000001));
    ASSERT_EQ(json_get_ip_port_value(m("v6"), &a, 1), 0);
    EXPECT_EQ(a.ss_family, AF_INET6);
    EXPECT_EQ(lte_sockaddr_get_port(&a), 36412);
    sockaddr_storage keep = a;
    EXPECT_EQ(json_get_ip_port(r, "bigport", &a, 1), -1);
    EXPECT_EQ(err(), "cell.cfg:10: expecting IP address or host name and an optional port");
    EXPECT_EQ(json_get_ip_port(r, "num", &a, 1), -1);
    EXPECT_EQ(err(), "cell.cfg:6: expecting IP address or host name and an optional port");
    EXPECT_EQ(memcmp(&a, &keep, sizeof(a)), 0);
    EXPECT_EQ(json_get_ip_port(r, "nope", &a, 1), -1);
    EXPECT_EQ(err(), "cell.cfg:2: expecting 'nope' field");
}

TEST_F(JsonFieldExtra, AlgorithmList)
{
    uint8_t out[3] = {};
    EXPECT_EQ(json_get_algorithm_list(root.get(), out, 3, "algs"), 2);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(json_get_algorithm_list(root.get(), out, 3, "empty"), 0);
}

TEST_F(JsonFieldExtra, DoubleArrays)
{
    JSONValue *r = root.get();
    double d[3] = {9, 9, 9};
    ASSERT_EQ(json_get_double_array(r, "d3", d, 3), 0);
    EXPECT_EQ(d[1], 2.5);
    EXPECT_EQ(d[2], -3);
    ASSERT_EQ(json_get_double_array(r, "half", d, 3), 0);
    EXPECT_EQ(d[0], 0.5);
    EXPECT_EQ(d[2], 0.5);
    EXPECT_EQ(json_get_double_array(r, "d2", d, 3), -1);
    EXPECT_EQ(err(), "cell.cfg:17: expecting 3 value(s)");
    EXPECT_EQ(json_get_double_array(r, "dbad", d, 3), -1);
    EXPECT_EQ(err(), "cell.cfg:20: number expected");
    EXPECT_EQ(json_get_double_array(r, "s", d, 3), -1);
    EXPECT_EQ(err(), "cell.cfg:21: field 's': must be a real number");
    EXPECT_EQ(d[0], 0.5); // untouched
}

TEST_F(JsonFieldExtra, IntegerArrays)
{
    uint8_t b[6];
    ASSERT_EQ(json_get_int8_array_repeat(m("r12"), 0, 10, b, 6), 0);
    EXPECT_EQ(std::string(b, b + 6), std::string("\1\2\1\2\1\2", 6));
    EXPECT_EQ(json_get_int8_array_repeat(m("r4"), 0, 10, b, 6), -1);
    EXPECT_EQ(err(), "cell.cfg:23: the array length must divide 6");
    EXPECT_EQ(json_get_int8_array_repeat(m("empty"), 0, 10, b, 6), -1);
    EXPECT_EQ(err(), "cell.cfg:15: the array length must divide 6");
    ASSERT_EQ(json_get_int8_array_repeat(m("r7"), 0, 10, b, 6), 0);
    EXPECT_EQ(std::string(b, b + 6), std::string(6, '\7'));
    EXPECT_EQ(json_get_int8_array_repeat(m("r7"), 0, 5, b, 6), -1);
    EXPECT_EQ(err(), "cell.cfg:24: range is [0:5]");
    EXPECT_EQ(json_get_int8_array_repeat(m("half"), 0, 5, b, 6), -1);
    EXPECT_EQ(err(), "cell.cfg:35: must be an integer");
    EXPECT_EQ(json_get_int8_array_repeat(m("rbig"), 0, 10, b, 6), -1);
    EXPECT_EQ(err(), "cell.cfg:26: array element 1: range is [0:10]");
    EXPECT_EQ(std::string(b, b + 6), std::string(6, '\7')); // untouched
    EXPECT_EQ(json_get_int8_array_repeat(m("rfrac"), 0, 10, b, 6), -1);
    EXPECT_EQ(err(), "cell.cfg:27: array element 0: must be an integer");

    EXPECT_EQ(json_get_int8_array(m("r12"), 0, 10, b, 6), -1);
    EXPECT_EQ(err(), "cell.cfg:22: expecting 6 value(s)");
    EXPECT_EQ(json_get_int8_array(m("r7"), 0, 10, b, 6), -1);
    EXPECT_EQ(err(), "cell.cfg:24: array expected");
    ASSERT_EQ(json_get_int8_array(m("r12"), 0, 10, b, 2), 0);
    ASSERT_EQ(json_get_int8_array_or_scalar(m("r7"), 0, 10, b, 4), 0);
    EXPECT_EQ(b[3], 7);
    EXPECT_EQ(json_get_int8_array_or_scalar(m("r12"), 0, 10, b, 4), -1);
    EXPECT_EQ(err(), "cell.cfg:22: expecting 4 value(s)");

    uint16_t w[6];
    ASSERT_EQ(json_get_int16_array(m("w16"), -2, 1000, w, 3), 0);
    EXPECT_EQ(w[0], 1000);
    EXPECT_EQ(w[1], 0xfffe); // truncated to the width
    ASSERT_EQ(json_get_int16_array_repeat(m("w16"), -2, 1000, w, 6), 0);
    EXPECT_EQ(w[3], 1000);
    EXPECT_EQ(w[5], 3);
    uint8_t n8[3];
    ASSERT_EQ(json_get_int_array_value(m("w16"), -2, 1000, n8, 3, 1, 0, 0), 0);
    EXPECT_EQ(n8[0], 1000 & 0xff);
}

TEST_F(JsonFieldExtra, BoolArrayAndIntList)
{
    uint8_t b[4] = {9, 9, 9, 9};
    ASSERT_EQ(json_get_bool_array_repeat(m("b2"), b, 4), 0);
    EXPECT_EQ(std::string(b, b + 4), std::string("\1\0\1\0", 4));
    ASSERT_EQ(json_get_bool_array_repeat(m("r7"), b, 4), -1);
    EXPECT_EQ(err(), "cell.cfg:24: boolean expected");
    ASSERT_EQ(json_get_bool_array_repeat(m("bbad"), b, 4), -1);
    EXPECT_EQ(err(), "cell.cfg:31: array element 1: must be a boolean");
    ASSERT_EQ(json_get_bool_array_repeat(m("empty"), b, 4), -1);
    EXPECT_EQ(err(), "cell.cfg:15: the array length must divide 4");
    ASSERT_EQ(json_get_bool_array_repeat(m("d3"), b, 4), -1);
    EXPECT_EQ(err(), "cell.cfg:16: the array length must divide 4");
    EXPECT_EQ(std::string(b, b + 4), std::string("\1\0\1\0", 4));
    JSONValue *t = json_new_bool(1);
    ASSERT_EQ(json_get_bool_array_repeat(t, b, 4), 0);
    EXPECT_EQ(std::string(b, b + 4), std::string(4, '\1'));
    json_free(t);

    int *l = NULL;
    ASSERT_EQ(json_get_int_list(root.get(), "ilist", &l), 3);
    EXPECT_EQ(l[2], 3);
    tvk_free(l);
    ASSERT_EQ(json_get_int_list(root.get(), "r7", &l), 1);
    EXPECT_EQ(l[0], 7);
    tvk_free(l);
    l = NULL;
    EXPECT_EQ(json_get_int_list(root.get(), "empty", &l), 0);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(json_get_int_list(root.get(), "s", &l), -1);
    EXPECT_EQ(err(), "cell.cfg:21: Must be an integer or an array of integers");
    EXPECT_EQ(json_get_int_list(root.get(), "ilbad", &l), -1);
    EXPECT_EQ(err(), "cell.cfg:34: Must be an integer");
    EXPECT_EQ(json_get_int_list(root.get(), "half", &l), -1);
    EXPECT_EQ(err(), "cell.cfg:35: Must be an integer");
}

TEST_F(JsonFieldExtra, ComplexMatrices)
{
    JSONComplex c[6];
    memset(c, 0, sizeof(c));
    ASSERT_EQ(json_get_complex_matrix(m("m22"), c, 3, 2, 2), 0);
    EXPECT_EQ(c[0].re, 1);
    EXPECT_EQ(c[0].im, 0);
    EXPECT_EQ(c[1].re, 0);
    EXPECT_EQ(c[1].im, 2);
    EXPECT_EQ(c[2].re, 0); // row stride 3 leaves the gap alone
    EXPECT_EQ(c[3].re, 3);
    EXPECT_EQ(c[4].re, 4);
    JSONComplex keep[6];
    memcpy(keep, c, sizeof(c));
    EXPECT_EQ(json_get_complex_matrix(m("m21"), c, 2, 2, 2), -1);
    EXPECT_EQ(err(), "cell.cfg:37: expecting a matrix of 2x2 real or complex elements");
    EXPECT_EQ(json_get_complex_matrix(m("mrow"), c, 2, 2, 2), -1);
    EXPECT_EQ(err(), "cell.cfg:39: expecting array of 2 real or complex elements");
    EXPECT_EQ(json_get_complex_matrix(m("melem"), c, 2, 2, 2), -1);
    EXPECT_EQ(err(), "cell.cfg:42: real or complex number expected");
    EXPECT_EQ(memcmp(keep, c, sizeof(c)), 0); // nothing written
    EXPECT_EQ(json_get_complex_matrix(m("s"), c, 2, 2, 2), -1);
    EXPECT_EQ(err(), "cell.cfg:21: expecting a matrix of 2x2 real or complex elements");

    ASSERT_EQ(json_get_complex_array(m("d3"), c, 2, 3), 0);
    EXPECT_EQ(c[2].re, 2.5f);
    EXPECT_EQ(c[4].re, -3.0f);
    EXPECT_EQ(json_get_complex_array(m("d3"), c, 1, 2), -1);
    EXPECT_EQ(err(), "cell.cfg:16: expecting array of 2 real or complex elements");
}

TEST_F(JsonFieldExtra, Positions)
{
    LteGeoPosition p = {1, 1, 1};
    ASSERT_EQ(json_get_position(m("pos"), &p), 0);
    EXPECT_DOUBLE_EQ(p.latitude, M_PI / 2);
    EXPECT_DOUBLE_EQ(p.longitude, -M_PI);
    EXPECT_EQ(p.altitude, 0);
    LteGeoPosition keep = p;
    testing::internal::CaptureStderr();
    EXPECT_EQ(json_get_position(m("poslat"), &p), -1);
    EXPECT_EQ(err(), "cell.cfg:45: Latitude out of range [-90;90] : 90.5");
    EXPECT_EQ(json_get_position(m("poslon"), &p), -1);
    EXPECT_EQ(err(), "cell.cfg:47: Longitude out of range [-180;180] : 180.5");
    EXPECT_EQ(json_get_position(m("posalt"), &p), -1);
    EXPECT_EQ(err(), "cell.cfg:49: Altitude out of range [-1000;20000] : 20001");
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("cell.cfg:45: Latitude out of range [-90;90] : 90.5\n"),
              std::string::npos);
    EXPECT_EQ(memcmp(&p, &keep, sizeof(p)), 0);

    Value o(json_new_object());
    LteGeoPosition q = {0.5, -1.25, 123.5};
    JSONValue *last = json_set_position(o.get(), &q, 1);
    EXPECT_EQ(last, json_object_get(o.get(), "altitude"));
    last = json_set_position(o.get(), &q, 0);
    EXPECT_EQ(last, json_object_get(o.get(), "longitude"));
    LteGeoPosition back;
    ASSERT_EQ(json_get_position(o.get(), &back), 0);
    EXPECT_NEAR(back.latitude, q.latitude, 1e-15);
    EXPECT_NEAR(back.longitude, q.longitude, 1e-15);
    EXPECT_EQ(back.altitude, q.altitude);
}

TEST_F(JsonFieldExtra, HexStrings)
{
    JSONValue *r = root.get();
    uint8_t *d = NULL;
    int n = -1;
    ASSERT_EQ(json_get_hex_string(r, "hex", &d, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(d[0], 0x0a);
    EXPECT_EQ(d[1], 0xff);
    EXPECT_EQ(d[2], 0x10);
    tvk_free(d);
    EXPECT_EQ(json_get_hex_string(r, "hexodd", &d, &n), -1);
    EXPECT_EQ(err(), "cell.cfg:53: field 'hexodd': must be a hex string");
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(json_get_hex_string(r, "hexbad", &d, &n), -1);
    EXPECT_EQ(err(), "cell.cfg:54: field 'hexbad': must be a hex string");
    EXPECT_EQ(json_get_hex_string(r, "num", &d, &n), -1);
    EXPECT_EQ(err(), "cell.cfg:6: field 'num': must be a hex string");
    ASSERT_EQ(json_get_hex_string(r, "hexempty", &d, &n), 0);
    EXPECT_EQ(n, 0);
    tvk_free(d);

    uint8_t b[3] = {1, 1, 1};
    ASSERT_EQ(json_get_hex_bytes(r, "hex", b, 3), 0);
    EXPECT_EQ(b[1], 0xff);
    EXPECT_EQ(json_get_hex_bytes(r, "hex", b, 2), -1);
    EXPECT_EQ(err(), "cell.cfg:52: field 'hex': must be a 4 digits hex string");
    EXPECT_EQ(json_get_hex_bytes(r, "hexbad", b, 1), -1);
    EXPECT_EQ(err(), "cell.cfg:54: field 'hexbad': must be a 2 digits hex string");
    EXPECT_EQ(b[1], 0xff);
}

struct SiCase {
    const char *name;
    int ok;
    uint64_t value;
    int line;
};

class JsonSi : public JsonFieldExtra, public testing::WithParamInterface<SiCase>
{
};

TEST_P(JsonSi, Sizes)
{
    const SiCase &c = GetParam();
    uint64_t v = 12345;
    ASSERT_EQ(json_get_si_uint64(root.get(), c.name, &v), c.ok ? 0 : -1) << c.name;
    if (c.ok) {
        EXPECT_EQ(v, c.value) << c.name;
    } else {
        EXPECT_EQ(v, 12345u);
        EXPECT_EQ(err(), "cell.cfg:" + std::to_string(c.line) + ": field '" + c.name +
                                 "': must be a positive integer or a string representing a "
                                 "positive integer with its SI prefix (k, M, G, T)");
    }
}

INSTANTIATE_TEST_SUITE_P(
        Texts, JsonSi,
        testing::Values(SiCase{"si10M", 1, 10000000, 0}, SiCase{"si5k", 1, 5000, 0},
                        SiCase{"si15G", 0, 0, 58}, SiCase{"si29", 1, 2, 0},
                        SiCase{"sineg", 0, 0, 60}, SiCase{"siempty", 1, 0, 0},
                        SiCase{"sitrail", 0, 0, 62}, SiCase{"simax", 1, 9223372036854775807ULL, 0},
                        SiCase{"siover", 0, 0, 64}, SiCase{"siTok", 1, 9223372000000000000ULL, 0},
                        SiCase{"siTover", 0, 0, 66}, SiCase{"siGover", 0, 0, 67},
                        SiCase{"sinum", 0, 0, 68}, SiCase{"siK", 0, 0, 69}, SiCase{"six", 0, 0, 70},
                        SiCase{"siTT", 0, 0, 71}, SiCase{"s", 0, 0, 21}, SiCase{"b2", 0, 0, 29}));

TEST_F(JsonFieldExtra, SiOptionalAndPlmn)
{
    JSONValue *r = root.get();
    uint64_t v = 0;
    ASSERT_EQ(json_get_si_uint64_opt(r, "absent", 77, &v), 0);
    EXPECT_EQ(v, 77u);
    ASSERT_EQ(json_get_si_uint64_opt(r, "si5k", 77, &v), 0);
    EXPECT_EQ(v, 5000u);
    EXPECT_EQ(json_get_si_uint64(r, "absent", &v), -1);
    EXPECT_EQ(err(), "cell.cfg:2: expecting 'absent' field");

    uint8_t p[3] = {7, 7, 7};
    ASSERT_EQ(json_get_plmn(r, "plmn5", p), 0);
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[1], 0x10);
    EXPECT_EQ(p[2], 0x1f);
    EXPECT_EQ(json_get_plmn(r, "plmn4", p), -1);
    EXPECT_EQ(err(), "cell.cfg:73: invalid PLMN");
    EXPECT_EQ(json_get_plmn(r, "plmnnum", p), -1);
    EXPECT_EQ(err(), "cell.cfg:74: invalid PLMN");
    EXPECT_EQ(p[2], 0x1f);
}

TEST(JsonStats, Summary)
{
    LteStatsAcc s = {1, 4, 10, 30, 4};
    Value o(json_new_stats(&s));
    EXPECT_EQ(strict(o.get()), "{\"min\":1,\"max\":4,\"avg\":2.5,\"sd\":1.118}");
    LteStatsAcc e = {0, 0, 0, 0, 0};
    Value o2(json_new_stats(&e));
    EXPECT_EQ(strict(o2.get()), "{}");
    // Rounding noise that makes the variance slightly negative gives 0.
    LteStatsAcc c = {0.1, 0.1, 0.3, 0.03, 3};
    Value o3(json_new_stats(&c));
    EXPECT_EQ(strict(o3.get()), "{\"min\":0.1,\"max\":0.1,\"avg\":0.1,\"sd\":0}");
}

using JsonFieldExtraDeath = JsonFieldExtra;

TEST_F(JsonFieldExtraDeath, FatalFormsExit10)
{
    JSONValue *r = root.get();
    uint8_t out[4];
    EXPECT_EXIT(json_get_algorithm_list(r, out, 3, "algdup"), testing::ExitedWithCode(10),
                "^cell.cfg:12: duplicate algorithm identifier\n$");
    EXPECT_EXIT(json_get_algorithm_list(r, out, 3, "alg0"), testing::ExitedWithCode(10),
                "^cell.cfg:13: valid algorithm identifiers are between 1 and 3\n$");
    EXPECT_EXIT(json_get_algorithm_list(r, out, 3, "algs1"), testing::ExitedWithCode(10),
                "^cell.cfg:14: algorithm identifier expected\n$");
    EXPECT_EXIT(json_get_algorithm_list(r, out, 1, "algs"), testing::ExitedWithCode(10),
                "^cell.cfg:11: valid algorithm identifiers are between 1 and 1\n$");
    EXPECT_EXIT(json_get_algorithm_list(r, out, 3, "s"), testing::ExitedWithCode(10),
                "^cell.cfg:2: field 's': must be an array\n$");
    EXPECT_EXIT(json_get_bit_string_fatal(r, "bits3", out, 10), testing::ExitedWithCode(10),
                "^cell.cfg:3: expecting a string of 10 bits\n$");
    EXPECT_EXIT(json_get_bit_string_u64_fatal(r, "num", 4), testing::ExitedWithCode(10),
                "^cell.cfg:6: field 'num': must be a string\n$");
    sockaddr_storage a;
    EXPECT_EXIT(json_get_ip_port_fatal(r, "bigport", &a, 0), testing::ExitedWithCode(10),
                "^cell.cfg:10: expecting IP address or host name and an optional port\n$");
    EXPECT_EXIT(json_get_ip_port_value_fatal(m("num"), &a, 0), testing::ExitedWithCode(10),
                "^cell.cfg:6: expecting IP address or host name and an optional port\n$");
    double d[3];
    EXPECT_EXIT(json_get_double_array_fatal(r, "d2", d, 3), testing::ExitedWithCode(10),
                "^cell.cfg:17: expecting 3 value\\(s\\)\n$");
    JSONComplex c[4];
    EXPECT_EXIT(json_get_complex_matrix_fatal(m("melem"), c, 2, 2, 2), testing::ExitedWithCode(10),
                "^cell.cfg:42: real or complex number expected\n$");
    uint8_t p[3];
    EXPECT_EXIT(json_get_plmn_fatal(r, "plmn4", p), testing::ExitedWithCode(10),
                "^cell.cfg:73: invalid PLMN\n$");
    LteGeoPosition pos;
    EXPECT_EXIT(json_get_position(m("posnone"), &pos), testing::ExitedWithCode(10),
                "^cell.cfg:51: expecting 'latitude' field\n$");
}

} // namespace
