// Big integers, REAL content octets, UTF-8, object identifiers and the
// runtime's byte buffer.
#include "common/asn1.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string>
#include <vector>

namespace
{

struct RealCase {
    double v;
    std::vector<uint8_t> octets;
};

class Asn1Real : public ::testing::TestWithParam<RealCase>
{
};

TEST_P(Asn1Real, EncodesAndDecodes)
{
    uint8_t buf[16];
    int n = asn1_real_encode(buf, GetParam().v);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), GetParam().octets);
    double back;
    ASSERT_EQ(asn1_real_decode(buf, (size_t)n, &back), 0);
    if (isnan(GetParam().v)) {
        EXPECT_TRUE(isnan(back));
    } else {
        EXPECT_EQ(back, GetParam().v);
        EXPECT_EQ(signbit(back), signbit(GetParam().v));
    }
}

INSTANTIATE_TEST_SUITE_P(
        Vectors, Asn1Real,
        ::testing::Values(RealCase{1.0, {0x80, 0x00, 0x01}}, RealCase{0.5, {0x80, 0xFF, 0x01}},
                          RealCase{-3.0, {0xC0, 0x00, 0x03}}, RealCase{0.0, {}},
                          RealCase{-0.0, {0x43}}, RealCase{INFINITY, {0x40}},
                          RealCase{-INFINITY, {0x41}}, RealCase{NAN, {0x42}},
                          RealCase{4.9406564584124654e-324, {0x81, 0xFB, 0xCE, 0x01}},
                          RealCase{1e300,
                                   {0x81, 0x03, 0xB2, 0x05, 0xF9, 0x0F, 0x22, 0x00, 0x1D, 0x67}}));

TEST(Asn1RealDecode, OtherForms)
{
    double v;
    const uint8_t dec[] = {0x03, '1', '.', '5', 'E', '3'};
    ASSERT_EQ(asn1_real_decode(dec, sizeof dec, &v), 0);
    EXPECT_EQ(v, 1500.0);
    // base 16, exponent 1, mantissa 3: 3 * 16
    const uint8_t b16[] = {0xA0, 0x01, 0x03};
    ASSERT_EQ(asn1_real_decode(b16, sizeof b16, &v), 0);
    EXPECT_EQ(v, 48.0);
    const uint8_t bad_special[] = {0x44};
    EXPECT_EQ(asn1_real_decode(bad_special, 1, &v), -1);
    const uint8_t bad_base[] = {0xB0, 0x00, 0x01};
    EXPECT_EQ(asn1_real_decode(bad_base, 3, &v), -1);
    const uint8_t short_exp[] = {0x81, 0x01};
    EXPECT_EQ(asn1_real_decode(short_exp, 2, &v), -1);
    EXPECT_EQ(asn1_real_decode(dec, 0, &v), 0);
    EXPECT_EQ(v, 0.0);
}

std::string
to_dec(const ASN1BigInt *x)
{
    char *block;
    char *s = asn1_bigint_to_decimal(x, &block, nullptr);
    std::string r = s ? s : "(null)";
    asn1_free(block);
    return r;
}

TEST(Asn1BigInt, DecimalAndConversions)
{
    ASN1BigInt x;
    asn1_bigint_init(&x);
    const char *t = "123456789012345678901x";
    ASSERT_EQ(asn1_bigint_from_decimal(&x, &t), 0);
    EXPECT_STREQ(t, "x");
    EXPECT_EQ(x.count, 3u);
    EXPECT_EQ(to_dec(&x), "123456789012345678901");
    int64_t i64;
    EXPECT_EQ(asn1_bigint_get_i64(&x, &i64), -1);
    EXPECT_EQ(i64, INT64_MAX);

    t = "9223372036854775808"; // 2^63
    ASSERT_EQ(asn1_bigint_from_decimal(&x, &t), 0);
    EXPECT_EQ(asn1_bigint_get_i64(&x, &i64), -1);
    EXPECT_EQ(i64, INT64_MAX);
    uint64_t u64;
    EXPECT_EQ(asn1_bigint_get_u64(&x, &u64), 0);
    EXPECT_EQ(u64, 1ull << 63);
    x.sign = 1;
    EXPECT_EQ(asn1_bigint_get_i64(&x, &i64), 0);
    EXPECT_EQ(i64, INT64_MIN);
    EXPECT_EQ(asn1_bigint_get_u64(&x, &u64), -1);
    EXPECT_EQ(u64, 0u);
    int32_t i32;
    EXPECT_EQ(asn1_bigint_get_i32(&x, &i32), -1);
    EXPECT_EQ(i32, INT32_MIN);

    t = "-0";
    ASSERT_EQ(asn1_bigint_from_decimal(&x, &t), 0);
    EXPECT_EQ(x.count, 0u);
    EXPECT_EQ(x.sign, 0u);
    EXPECT_EQ(to_dec(&x), "0");
    ASSERT_EQ(asn1_bigint_set_i64(&x, -1000000000000ll), 0);
    EXPECT_EQ(to_dec(&x), "-1000000000000");
    EXPECT_EQ(asn1_bigint_compare_int(&x, -5), -1);
    EXPECT_EQ(asn1_bigint_bit_length(&x), 40u);
    asn1_bigint_free(&x);
}

TEST(Asn1BigInt, Arithmetic)
{
    ASN1BigInt a, b;
    asn1_bigint_init(&a);
    asn1_bigint_init(&b);
    ASSERT_EQ(asn1_bigint_set_u64(&a, UINT64_MAX), 0);
    ASSERT_EQ(asn1_bigint_set_u32(&b, 1), 0);
    ASSERT_EQ(asn1_bigint_add(&a, &a, &b, 0), 0); // 2^64
    EXPECT_EQ(to_dec(&a), "18446744073709551616");
    ASSERT_EQ(asn1_bigint_add(&a, &b, &a, 1), 0); // 1 - 2^64
    EXPECT_EQ(to_dec(&a), "-18446744073709551615");
    ASSERT_EQ(asn1_bigint_add(&a, &a, &a, 1), 0); // x - x
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.sign, 0u);
    ASSERT_EQ(asn1_bigint_set_u32(&a, 1000), 0);
    EXPECT_EQ(asn1_bigint_div_small(&a, 7), 6u);
    EXPECT_EQ(to_dec(&a), "142");
    EXPECT_GT(asn1_bigint_compare(&a, &b), 0);

    // two's complement round trip of -129: pattern ...ff7f, 8 bits
    ASN1BigInt scratch;
    asn1_bigint_init(&scratch);
    ASSERT_EQ(asn1_bigint_set_i64(&a, -129), 0);
    uint32_t bits;
    const ASN1BigInt *p = asn1_bigint_to_twos(&scratch, &a, &bits);
    ASSERT_EQ(p, &scratch);
    EXPECT_EQ(bits, 8u);
    EXPECT_EQ(p->limbs[0], 0xFFFFFF7Fu);
    ASSERT_EQ(asn1_bigint_copy(&b, p), 0);
    asn1_bigint_from_twos(&b);
    EXPECT_EQ(asn1_bigint_compare(&a, &b), 0);
    ASSERT_EQ(asn1_bigint_set_u32(&a, 0x80000000u), 0);
    EXPECT_EQ(asn1_bigint_to_twos(&scratch, &a, &bits), &a);
    EXPECT_EQ(bits, 32u);
    asn1_bigint_free(&scratch);
    asn1_bigint_free(&a);
    asn1_bigint_free(&b);
}

TEST(Asn1Utf8, DecodeAndEncode)
{
    const uint8_t *next;
    const uint8_t overlong[] = {0xC0, 0x80};
    EXPECT_EQ(asn1_utf8_decode(overlong, 2, &next), -1);
    const uint8_t surrogate[] = {0xED, 0xA0, 0x80};
    EXPECT_EQ(asn1_utf8_decode(surrogate, 3, &next), 0xD800);
    EXPECT_EQ(next, surrogate + 3);
    const uint8_t cont[] = {0x80};
    EXPECT_EQ(asn1_utf8_decode(cont, 1, &next), -1);
    const uint8_t trunc[] = {0xE2, 0x82};
    EXPECT_EQ(asn1_utf8_decode(trunc, 2, &next), -1);
    const uint8_t high[] = {0xF4, 0x90, 0x80, 0x80};
    EXPECT_EQ(asn1_utf8_decode(high, 4, &next), -1);
    for (uint32_t c : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0x10FFFFu}) {
        uint8_t buf[4];
        int n = asn1_utf8_encode(buf, c);
        EXPECT_EQ(asn1_utf8_decode(buf, (size_t)n, &next), (int32_t)c);
        EXPECT_EQ(next, buf + n);
    }
}

TEST(Asn1Oid, FromText)
{
    ASN1OctetString o;
    std::string t = "1.40.1";
    EXPECT_EQ(asn1_oid_from_text(&o, t.data(), t.size(), 0), -1);
    t = "0.0";
    ASSERT_EQ(asn1_oid_from_text(&o, t.data(), t.size(), 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(o.buf, o.buf + o.len), std::vector<uint8_t>{0x00});
    asn1_free(o.buf);
    t = " 1 . 2 .840. 113549 ";
    ASSERT_EQ(asn1_oid_from_text(&o, t.data(), t.size(), 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(o.buf, o.buf + o.len),
              (std::vector<uint8_t>{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}));
    asn1_free(o.buf);
    t = "3.1";
    EXPECT_EQ(asn1_oid_from_text(&o, t.data(), t.size(), 0), -1);
    t = "1..2";
    EXPECT_EQ(asn1_oid_from_text(&o, t.data(), t.size(), 0), -1);
    t = "128";
    ASSERT_EQ(asn1_oid_from_text(&o, t.data(), t.size(), 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(o.buf, o.buf + o.len), (std::vector<uint8_t>{0x81, 0x00}));
    asn1_free(o.buf);
}

TEST(Asn1Buffer, GrowsAndFormats)
{
    ASN1Buffer b;
    asn1_buffer_init(&b);
    asn1_buffer_puts(&b, "abc");
    EXPECT_EQ(b.capacity, 16u);
    std::string big(1000, 'x');
    asn1_buffer_printf(&b, "%s-%d", big.c_str(), 42);
    EXPECT_EQ(b.len, 3u + 1000 + 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), b.len), "abc" + big + "-42");
    EXPECT_EQ(b.error, 0u);
    b.error = 1;
    asn1_buffer_puts(&b, "dropped");
    EXPECT_EQ(b.len, 1006u);
    asn1_free(b.data);
}

} // namespace
