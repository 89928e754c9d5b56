// Bit and octet string helpers, values in the log and as JSON values, and
// messages decoded from configuration values (inline JSON, files, data URLs,
// PER).
#include "common/asn1_utils.h"

#include "common/asn1/test.h"
#include "common/asn1_per.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::string
bytes(const uint8_t *p, uint64_t n)
{
    return std::string(reinterpret_cast<const char *>(p), (size_t)n);
}

TEST(Asn1Strings, SettersAndGetters)
{
    ASN1BitString b = {};
    ASSERT_EQ(set_bit_string(&b, 5, 0x13), 0);
    EXPECT_EQ(b.len, 5u);
    EXPECT_EQ(b.buf[0], 0x98);
    EXPECT_EQ(get_bit_string(&b), 0x13u);
    asn1_free(b.buf);
    ASSERT_EQ(set_bit_string(&b, 0, 0), 0);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(get_bit_string(&b), 0u);
    asn1_free(b.buf);
    ASSERT_EQ(asn1_set_bit_string_int(&b, 36, 0xABCDEF123ull), 0);
    EXPECT_EQ(bytes(b.buf, 5), bytes((const uint8_t *)"\xAB\xCD\xEF\x12\x30", 5));
    EXPECT_EQ(asn1_bit_string_to_int(&b), 0xABCDEF123ull);
    asn1_free(b.buf);
    ASSERT_EQ(asn1_set_bit_string_int(&b, 64, UINT64_MAX), 0);
    EXPECT_EQ(asn1_bit_string_to_int(&b), UINT64_MAX);
    asn1_free(b.buf);
    // bit 0 of v first: 0b0011 over 6 bits gives the bits 110000
    ASSERT_EQ(asn1_set_bit_string_int_rev(&b, 6, 3), 0);
    EXPECT_EQ(b.buf[0], 0xC0);
    EXPECT_EQ(asn1_bit_string_to_int(&b), 0x30u);
    asn1_free(b.buf);
    const uint8_t src[] = {0xFF, 0xFF};
    ASSERT_EQ(asn1_set_bit_string_bytes(&b, src, 12), 0);
    EXPECT_EQ(b.len, 12u);
    EXPECT_EQ(b.buf[1], 0xF0); // bits beyond the length are cleared
    asn1_free(b.buf);

    ASN1OctetString o = {};
    ASSERT_EQ(set_octet_string(&o, 3, 258), 0);
    EXPECT_EQ(bytes(o.buf, o.len), bytes((const uint8_t *)"\x00\x01\x02", 3));
    EXPECT_EQ(get_octet_string(&o), 258u);
    asn1_free(o.buf);
    ASSERT_EQ(asn1_set_octet_string_int(&o, 8, 0x0102030405060708ull), 0);
    EXPECT_EQ(o.len, 8u);
    EXPECT_EQ(o.buf[7], 8);
    asn1_free(o.buf);
    ASSERT_EQ(asn1_set_octet_string_bytes(&o, src, 2), 0);
    EXPECT_EQ(o.len, 2u);
    EXPECT_EQ(get_octet_string(&o), 0xFFFFu);
    asn1_free(o.buf);
    o = {};
    EXPECT_EQ(get_octet_string(&o), 0u);
}

TEST(Asn1StringsDeathTest, Limits)
{
    ASN1BitString b = {};
    EXPECT_DEATH(set_bit_string(&b, 33, 0), "n <= 32");
    uint8_t five[5] = {};
    ASN1BitString b40 = {five, 40};
    EXPECT_DEATH(get_bit_string(&b40), "str->len <= 32");
    ASN1OctetString o = {};
    EXPECT_DEATH(set_octet_string(&o, 5, 0), "l <= 4");
    ASN1OctetString o5 = {five, 5};
    EXPECT_DEATH(get_octet_string(&o5), "str->len <= 4");
}

Test_Rec *
new_rec(uint32_t a)
{
    Test_Rec *r = static_cast<Test_Rec *>(asn1_new_value(asn1_type_test_Rec));
    r->a = a;
    r->b = 1;
    set_bit_string(&r->c, 8, 0xFF);
    return r;
}

TEST(Asn1Log, Value)
{
    LogCtx *log = lte_log_new(0);
    ASSERT_NE(log, nullptr);
    log->capture = 1;
    Test_Rec *r = new_rec(3);
    ASN1GserOptions o = {};
    o.level = 3;
    asn1_log_value(log, asn1_type_test_Rec, r, &o);
    std::string got((const char *)log->capture_buf.data, log->capture_buf.len);
    EXPECT_EQ(got, "      {\n        a 3,\n        list {\n        }\n      }\n\n");
    log->capture_buf.len = 0;
    uint32_t five = 5;
    asn1_log_value(log, asn1_type_test_Small, &five, nullptr);
    got.assign((const char *)log->capture_buf.data, log->capture_buf.len);
    EXPECT_EQ(got, " 5\n\n");
    log->capture_buf.len = 0;
    uint32_t bad = 9; // an ENUMERATED index beyond the items cannot be printed
    asn1_log_value(log, asn1_type_test_Colour, &bad, &o);
    got.assign((const char *)log->capture_buf.data, log->capture_buf.len);
    EXPECT_EQ(got, "asn1_gser_encode error\n");
    asn1_free_value(asn1_type_test_Rec, r);
    lte_log_free(log);
}

TEST(Asn1Json, ValueToJson)
{
    Test_Rec *r = new_rec(6);
    r->h_present = 1;
    r->h = 3;
    JSONValue *j = asn1_value_to_json(asn1_type_test_Rec, r);
    ASSERT_NE(j, nullptr);
    ASSERT_EQ(json_get_type(j), JSON_TYPE_OBJECT);
    EXPECT_EQ(json_object_size(j), 3);
    int a;
    EXPECT_EQ(json_get_int_value(json_object_get(j, "a"), &a), 0);
    EXPECT_EQ(a, 6);
    EXPECT_STREQ(json_get_string(json_object_get(j, "h")), "violet");
    EXPECT_EQ(json_array_length(json_object_get(j, "list")), 0);
    EXPECT_EQ(json_get_ctx(j), nullptr);
    json_free(j);
    uint32_t bad = 9;
    EXPECT_EQ(asn1_value_to_json(asn1_type_test_Colour, &bad), nullptr);
    asn1_free_value(asn1_type_test_Rec, r);
}

// Configuration texts read from a temporary folder, so that file names are
// resolved against it.
class Asn1Message : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/asn1msgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ctx = json_parse_ctx_new(1);
    }
    void TearDown() override
    {
        json_free(root);
        json_parse_ctx_free(ctx);
        for (const std::string &f : files)
            unlink(f.c_str());
        rmdir(dir.c_str());
    }
    void write(const std::string &name, const std::string &data)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        files.push_back(path);
    }
    // Parses the configuration {msg: <text>} and decodes its member "msg".
    int decode(const std::string &text, void **out, int rewrite = 0)
    {
        write("enb.cfg", "{ msg: " + text + " }");
        json_free(root);
        root = json_read_file(ctx, (dir + "/enb.cfg").c_str());
        EXPECT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        if (!root)
            return -99;
        return asn1_decode_message_json(json_object_get(root, "msg"), asn1_type_test_Rec, out,
                                        rewrite);
    }
    std::string error()
    {
        const char *e = json_parse_ctx_get_error(ctx);
        return e ? e : "";
    }
    std::string dir;
    std::vector<std::string> files;
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
};

TEST_F(Asn1Message, InlineContent)
{
    void *v;
    ASSERT_EQ(decode("{ content: { a: 5, list: [1, 2], f: true, h: \"blue\" } }", &v), 0)
            << error();
    Test_Rec *r = static_cast<Test_Rec *>(v);
    EXPECT_EQ(r->a, 5u);
    EXPECT_EQ(r->list.count, 2u);
    EXPECT_EQ(r->h_present, 1u);
    EXPECT_EQ(r->h, 2u);
    asn1_free_value(asn1_type_test_Rec, r);
    JSONValue *msg = json_object_get(root, "msg");
    EXPECT_TRUE(json_object_get(msg, "content")->flags & JSON_FLAG_UNSORTED);

    EXPECT_EQ(decode("{ content: { a: 5 }, filename: \"x.asn\" }", &v), -1);
    EXPECT_EQ(v, nullptr);
    EXPECT_NE(error().find("enb.cfg:1: content and filename are exclusive"), std::string::npos)
            << error();
    EXPECT_EQ(decode("{ content_type: \"text/plain\" }", &v), -1);
    EXPECT_NE(error().find("missing ASN.1 content or filename"), std::string::npos) << error();
    EXPECT_EQ(decode("{ content: { a: 5, list: [], b: \"pink\" } }", &v), -1);
    EXPECT_NE(error().find("error decoding ASN.1 JER: enumerated 'pink' not found"),
              std::string::npos)
            << error();
    // decoded, but outside the constraints
    EXPECT_EQ(decode("{ content: { a: 5, list: [], d: \"\" } }", &v), -2);
    EXPECT_EQ(v, nullptr);
    EXPECT_NE(error().find("ASN.1 error d: char string length (0) not in range 1 .. 16"),
              std::string::npos)
            << error();
}

TEST_F(Asn1Message, Files)
{
    void *v;
    // value notation: any file name without a JSON extension
    write("rec.asn", "{\n  a 2,\n  list { 7 }\n}\n");
    ASSERT_EQ(decode("{ filename: \"rec.asn\" }", &v), 0) << error();
    EXPECT_EQ(static_cast<Test_Rec *>(v)->a, 2u);
    asn1_free_value(asn1_type_test_Rec, v);
    // JSON by extension
    write("rec.json", "{\"a\": 4, \"list\": []}");
    ASSERT_EQ(decode("\"rec.json\"", &v), 0) << error();
    EXPECT_EQ(static_cast<Test_Rec *>(v)->a, 4u);
    asn1_free_value(asn1_type_test_Rec, v);
    // errors with the line of the text
    write("bad.asn", "{\n  a 2,\n  list { x }\n}\n");
    EXPECT_EQ(decode("{ filename: \"bad.asn\" }", &v), -1);
    EXPECT_NE(error().find("enb.cfg:1: error decoding ASN.1 GSER message at line 3: expecting "
                           "integer value"),
              std::string::npos)
            << error();
    write("bad.jer", "{\"a\": 4,\n \"list\": [],\n \"q\": 1}");
    EXPECT_EQ(decode("{ filename: \"bad.jer\" }", &v), -1);
    EXPECT_NE(error().find("error decoding ASN.1 JER message at line 3: sequence/set component "
                           "'q' not found"),
              std::string::npos)
            << error();
    EXPECT_EQ(decode("{ filename: \"missing.asn\" }", &v), -1);
    EXPECT_NE(error().find("can't open"), std::string::npos) << error();
    // content_type overrides the extension
    write("rec.bin", "{ a 1, list {} }");
    EXPECT_EQ(decode("{ filename: \"rec.bin\", content_type: \"image/png\" }", &v), -1);
    EXPECT_NE(error().find("image/png format not supported"), std::string::npos) << error();
    EXPECT_EQ(decode("{ filename: \"rec.bin\", content_type: 3 }", &v), -1);

    // unaligned PER from a file
    Test_Rec *r = new_rec(7);
    uint8_t *enc;
    int64_t n = asn1_uper_encode(&enc, asn1_type_test_Rec, r);
    ASSERT_GT(n, 0);
    write("rec.per", bytes(enc, (uint64_t)n));
    asn1_free(enc);
    ASSERT_EQ(decode("{ filename: \"rec.per\", content_type: \"application/octet-stream\" }", &v),
              0)
            << error();
    EXPECT_EQ(asn1_compare_value(asn1_type_test_Rec, r, v), 0);
    asn1_free_value(asn1_type_test_Rec, v);
    write("short.per", bytes(enc ? (const uint8_t *)"\x80" : nullptr, 1));
    EXPECT_EQ(decode("{ filename: \"short.per\", content_type: \"application/octet-stream\" }", &v),
              -1);
    EXPECT_NE(error().find("error decoding ASN.1 PER message at bit "), std::string::npos)
            << error();
    EXPECT_NE(error().find("reading after end of stream"), std::string::npos) << error();

    // a PER value that decodes but breaks a constraint: PrintableString
    // characters coded as themselves are not checked by the decoder
    r->d_present = 1;
    r->d.buf = static_cast<uint8_t *>(asn1_malloc(2));
    r->d.buf[0] = 'a';
    r->d.buf[1] = '\t';
    r->d.len = 2;
    n = asn1_uper_encode(&enc, asn1_type_test_Rec, r);
    ASSERT_GT(n, 0);
    write("bad.per", bytes(enc, (uint64_t)n));
    asn1_free(enc);
    asn1_free_value(asn1_type_test_Rec, r);
    EXPECT_EQ(decode("{ filename: \"bad.per\", content_type: \"application/octet-stream\" }", &v),
              -2);
    EXPECT_EQ(v, nullptr);
    EXPECT_NE(error().find("ASN.1 error d: character at position 1 is not allowed"),
              std::string::npos)
            << error();
}

TEST_F(Asn1Message, DataUrlAndRewrite)
{
    void *v;
    // value notation in a data URL; the node becomes an inline object
    ASSERT_EQ(decode("\"data:text/plain,{ a 1, list { 3 } }\"", &v, 1), 0) << error();
    EXPECT_EQ(static_cast<Test_Rec *>(v)->list.count, 1u);
    asn1_free_value(asn1_type_test_Rec, v);
    JSONValue *msg = json_object_get(root, "msg");
    ASSERT_EQ(json_get_type(msg), JSON_TYPE_OBJECT);
    char *text = json_to_string_used_sorted(root, nullptr);
    EXPECT_STREQ(text, "{msg:{content:{a:1,list:[3]}}}");
    tvk_free(text);

    // PER in a base64 data URL; the file reference is hidden after rewriting
    Test_Rec *r = new_rec(4);
    uint8_t *enc;
    int64_t n = asn1_uper_encode(&enc, asn1_type_test_Rec, r);
    ASSERT_GT(n, 0);
    char *b64 = tvk_base64_encode(enc, (size_t)n);
    asn1_free(enc);
    std::string url = std::string("data:application/octet-stream;base64,") + b64;
    tvk_free(b64);
    ASSERT_EQ(decode("{ filename: \"" + url + "\" }", &v, 1), 0) << error();
    EXPECT_EQ(asn1_compare_value(asn1_type_test_Rec, r, v), 0);
    asn1_free_value(asn1_type_test_Rec, v);
    asn1_free_value(asn1_type_test_Rec, r);
    text = json_to_string_used_sorted(root, nullptr);
    EXPECT_NE(strstr(text, "{msg:{content:{a:4,list:[]}"), nullptr) << text;
    EXPECT_EQ(strstr(text, "filename"), nullptr) << text;
    tvk_free(text);
    // the inline form decodes to the same value
    msg = json_object_get(root, "msg");
    json_object_remove(msg, "filename");
    ASSERT_EQ(asn1_decode_message_json(msg, asn1_type_test_Rec, &v, 0), 0) << error();
    EXPECT_EQ(static_cast<Test_Rec *>(v)->a, 4u);
    asn1_free_value(asn1_type_test_Rec, v);
}

TEST(Asn1BuilderDeathTest, Check)
{
    Test_Rec *r = new_rec(1);
    asn1_builder_check(asn1_type_test_Rec, r, "test message");
    r->a = 9;
    EXPECT_DEATH(asn1_builder_check(asn1_type_test_Rec, r, "test message"),
                 "test message: ASN.1 error a: integer range is 0 .. 7");
#ifdef NDEBUG
    ASN1_BUILDER_CHECK(asn1_type_test_Rec, r, "compiled out");
#else
    EXPECT_DEATH(ASN1_BUILDER_CHECK(asn1_type_test_Rec, r, "debug"), "debug: ASN.1 error a");
#endif
    asn1_free_value(asn1_type_test_Rec, r);
}

} // namespace
