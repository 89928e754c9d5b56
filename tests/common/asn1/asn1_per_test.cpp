// PER bit stream, encoder and decoder: X.691 building blocks, error texts and
// randomised round trips over every generated type in both variants.
#include "common/asn1_per.h"

#include "asn1_random.h"

#include "common/asn1.h"
#include "common/asn1/lpp.h"
#include "common/asn1/lppa.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/m2ap.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1/nrppa.h"
#include "common/asn1/s1ap.h"
#include "common/asn1/test.h"
#include "common/asn1/x2ap.h"
#include "common/asn1/xnap.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace
{

std::vector<uint8_t>
flushed(PerWriter *w)
{
    EXPECT_EQ(per_flush(w), 0);
    std::vector<uint8_t> v(w->out.data, w->out.data + w->out.len);
    asn1_free(w->out.data);
    return v;
}

int
copy_zero(PerWriter *w, uint64_t, uint64_t count, const void *)
{
    for (uint64_t i = 0; i < count; i++) {
        if (per_write_bits(w, 8, 0x55))
            return -1;
    }
    return 0;
}

TEST(PerBits, WriterBasics)
{
    PerWriter w;
    per_writer_init(&w, 0);
    per_write_bits(&w, 5, 0x15);
    EXPECT_EQ(flushed(&w), std::vector<uint8_t>{0xA8});

    per_writer_init(&w, 0);
    per_write_bits(&w, 3, 5);
    per_write_bits(&w, 32, 0xDEADBEEF);
    per_write_bits(&w, 1, 1);
    EXPECT_EQ(flushed(&w), (std::vector<uint8_t>{0xBB, 0xD5, 0xB7, 0xDD, 0xF0}));

    // APER: range 255 aligns, range 254 does not
    per_writer_init(&w, 1);
    per_write_bits(&w, 1, 1);
    per_write_constrained(&w, 0, 254, 3);
    EXPECT_EQ(per_writer_bits(&w), 9u);
    per_write_constrained(&w, 0, 255, 3);
    EXPECT_EQ(per_writer_bits(&w), 24u);
    asn1_free(w.out.data);

    // APER, range above 65535: octet count, alignment, octets
    per_writer_init(&w, 1);
    per_write_constrained(&w, 0, 16777215, 70000);
    EXPECT_EQ(flushed(&w), (std::vector<uint8_t>{0x80, 0x01, 0x11, 0x70}));
    per_writer_init(&w, 0);
    per_write_constrained(&w, 0, 7, 5);
    EXPECT_EQ(flushed(&w), std::vector<uint8_t>{0xA0});

    per_writer_init(&w, 0);
    EXPECT_EQ(per_write_constrained(&w, -5, 5, 6), -1);
    EXPECT_STREQ(w.error.message, "integer outside range (6 -5-5)");
    EXPECT_EQ(per_write_length(&w, 16384), -1);
    asn1_free(w.out.data);
}

struct FragCase {
    uint64_t n;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> headers; // offset, bytes
    size_t total;
};

TEST(PerBits, Fragmentation)
{
    const FragCase cases[] = {
            {16384, {{0, {0xC1}}, {16385, {0x00}}}, 16386},
            {65536 + 5, {{0, {0xC4}}, {65537, {0x05}}}, 65543},
            {100000, {{0, {0xC4}}, {65537, {0xC2}}, {98306, {0x86, 0xA0}}}, 100004},
    };
    for (const FragCase &c : cases) {
        PerWriter w;
        per_writer_init(&w, 1);
        ASSERT_EQ(per_write_fragmented(&w, copy_zero, nullptr, c.n), 0);
        std::vector<uint8_t> out = flushed(&w);
        ASSERT_EQ(out.size(), c.total) << c.n;
        for (auto &h : c.headers)
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + h.first,
                                           out.begin() + h.first + h.second.size()),
                      h.second)
                    << c.n << " at " << h.first;
    }
}

TEST(PerBits, ReaderErrors)
{
    const uint8_t one[] = {0xE0};
    PerReader r;
    per_reader_init(&r, one, 1, 0);
    int64_t v;
    EXPECT_EQ(per_read_constrained(&r, 0, 5, &v), -1);
    EXPECT_STREQ(r.error.message, "overflow in constrained whole number");

    per_reader_init(&r, one, 1, 0);
    uint32_t b;
    EXPECT_EQ(per_read_bits(&r, 3, &b), 0);
    EXPECT_EQ(per_read_bits(&r, 16, &b), -1);
    EXPECT_STREQ(r.error.message, "reading after end of stream");
    EXPECT_EQ(r.error.bit_pos, 3u);

    const uint8_t nc[] = {0x02, 0x00, 0x05};
    per_reader_init(&r, nc, 3, 1);
    EXPECT_EQ(per_read_semi_constrained(&r, 0, &v), -1);
    EXPECT_STREQ(r.error.message, "integer encoding not canonical");

    const uint8_t frag[] = {0xC5};
    per_reader_init(&r, frag, 1, 1);
    EXPECT_EQ(per_read_fragmented(&r, nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(r.error.message, "invalid number of fragments");

    const uint8_t neg[] = {0x01, 0xFE};
    per_reader_init(&r, neg, 2, 0);
    ASSERT_EQ(per_read_unconstrained(&r, &v), 0);
    EXPECT_EQ(v, -2);
}

// ---------------------------------------------------------------- encoder cases

std::vector<uint8_t>
enc(const ASN1Type *t, const void *v, int aligned, ASN1Error *err = nullptr)
{
    uint8_t *out;
    int64_t n = asn1_per_encode(&out, t, v, err, aligned);
    if (n < 0)
        return {};
    std::vector<uint8_t> r(out, out + n);
    asn1_free(out);
    return r;
}

TEST(PerEncode, SmallCases)
{
    uint32_t five = 5;
    EXPECT_EQ(enc(asn1_type_test_Small, &five, 0), std::vector<uint8_t>{0xA0});
    Test_Empty e = {};
    EXPECT_EQ(enc(asn1_type_test_Empty, &e, 1), std::vector<uint8_t>{0x00});
    // only an extension addition present
    Test_Rec *r = static_cast<Test_Rec *>(asn1_new_value(asn1_type_test_Rec));
    r->b = 1;
    r->c.buf = static_cast<uint8_t *>(asn1_malloc(1));
    r->c.buf[0] = 0xFF;
    r->c.len = 8;
    r->h_present = 1;
    r->h = 3;
    // ext bit 1, presence bits of b c d n 0000, a 000, list count 000, slot count
    // 0 000010 (3 slots), bitmap 001, then the group {h} as an open type of 2
    // octets: presence bit 1, h = extension item 0 (1 0000000)
    EXPECT_EQ(enc(asn1_type_test_Rec, r, 0),
              (std::vector<uint8_t>{0x80, 0x00, 0x88, 0x16, 0x00, 0x00}));
    ASN1Error err;
    r->list.count = 5;
    EXPECT_TRUE(enc(asn1_type_test_Rec, r, 0, &err).empty());
    EXPECT_STREQ(err.message, "integer outside range (5 0-4)");
    EXPECT_STREQ(err.path, "list");
    r->list.count = 0;
    asn1_free_value(asn1_type_test_Rec, r);

    Test_Alt a = {};
    a.choice = 9;
    EXPECT_TRUE(enc(asn1_type_test_Alt, &a, 1, &err).empty());
    EXPECT_STREQ(err.message, "choice value 9 out of range");
}

// S ::= SEQUENCE { a INTEGER (0..7), ...,
//     [[ b INTEGER (0..15) DEFAULT 3, c BOOLEAN OPTIONAL, d INTEGER (0..3) ]] }
// by hand: a DEFAULT member of an extension group has a presence bit in the
// group's open type, like an OPTIONAL one; its presence is its flag. The
// expected octets are Erlang's (OTP 25, erlc -bper / -buper; an absent b
// given as asn1_DEFAULT). An absent b reads back absent (flag 0), where
// Erlang fills in 3: the descriptor of an addition holds no default.
struct GroupDefaultValue {
    uint32_t a;
    uint32_t b_present, b;
    uint32_t c_present, c;
    uint32_t d_present, d;
};

constexpr int64_t
comp_flags(uint32_t off, uint32_t pres, uint32_t bits)
{
    return (int64_t)(off | pres << ASN1_C_PRESENCE_SHIFT | bits);
}

const ASN1Word gd_int7[] = {
        {.v = ((int64_t)ASN1_INTEGER << 27) | ASN1_F_LB | ASN1_F_UB}, {.v = 0}, {.v = 7}};
const ASN1Word gd_int15[] = {
        {.v = ((int64_t)ASN1_INTEGER << 27) | ASN1_F_LB | ASN1_F_UB}, {.v = 0}, {.v = 15}};
const ASN1Word gd_int3[] = {
        {.v = ((int64_t)ASN1_INTEGER << 27) | ASN1_F_LB | ASN1_F_UB}, {.v = 0}, {.v = 3}};
const ASN1Word gd_bool[] = {{.v = (int64_t)ASN1_BOOLEAN << 27}};
const ASN1Word group_default_t[] = {
        {.v = ((int64_t)ASN1_SEQUENCE << 27) | ASN1_F_EXT},
        {.v = 4},
        {.v = sizeof(GroupDefaultValue)},
        {.v = comp_flags(offsetof(GroupDefaultValue, a), ASN1_C_MANDATORY, 0)},
        {.p = gd_int7},
        {.v = 0},
        {.p = "a"},
        {.v = comp_flags(offsetof(GroupDefaultValue, b), ASN1_C_DEFAULT,
                         ASN1_C_EXT | ASN1_C_GROUP_FIRST)},
        {.p = gd_int15},
        {.v = offsetof(GroupDefaultValue, b_present)},
        {.p = "b"},
        {.v = comp_flags(offsetof(GroupDefaultValue, c), ASN1_C_OPTIONAL, ASN1_C_EXT)},
        {.p = gd_bool},
        {.v = offsetof(GroupDefaultValue, c_present)},
        {.p = "c"},
        {.v = comp_flags(offsetof(GroupDefaultValue, d), ASN1_C_MANDATORY,
                         ASN1_C_EXT | ASN1_C_GROUP_LAST)},
        {.p = gd_int3},
        {.v = offsetof(GroupDefaultValue, d_present)},
        {.p = "d"}};

TEST(PerEncode, DefaultMemberOfExtensionGroup)
{
    struct Case {
        GroupDefaultValue v;
        const char *aper, *uper;
    };
    const Case cases[] = {
            // b = 9 present, c absent
            {{5, 1, 9, 0, 0, 1, 2}, "D01001A6", "D0101A60"},
            // b absent (its default), c TRUE
            {{5, 0, 0, 1, 1, 1, 1}, "D0100168", "D0101680"},
            // b absent, c FALSE
            {{2, 0, 0, 1, 0, 1, 3}, "A0100158", "A0101580"},
    };
    for (const Case &c : cases) {
        for (int aligned : {1, 0}) {
            const char *hex = aligned ? c.aper : c.uper;
            SCOPED_TRACE(hex);
            std::vector<uint8_t> want;
            for (size_t i = 0; hex[i]; i += 2)
                want.push_back((uint8_t)std::stoi(std::string(hex + i, 2), nullptr, 16));
            EXPECT_EQ(enc(group_default_t, &c.v, aligned), want);
            void *out = nullptr;
            ASN1Error err;
            auto *decode = aligned ? asn1_aper_decode : asn1_uper_decode;
            int64_t n = decode(&out, group_default_t, want.data(), want.size(), &err);
            ASSERT_EQ(n, (int64_t)want.size()) << err.message;
            const auto *d = static_cast<const GroupDefaultValue *>(out);
            EXPECT_EQ(d->a, c.v.a);
            EXPECT_EQ(d->b_present, c.v.b_present);
            EXPECT_EQ(d->b, c.v.b);
            EXPECT_EQ(d->c_present, c.v.c_present);
            EXPECT_EQ(d->c, c.v.c);
            EXPECT_EQ(d->d_present, 1u);
            EXPECT_EQ(d->d, c.v.d);
            EXPECT_EQ(asn1_compare_value(group_default_t, out, &c.v), 0);
            asn1_free_value(group_default_t, out);
        }
    }
}

// A long chain of later-release extensions (each the last component of the
// one before): it reads back equal, and a fault deep in it is reported with
// the whole chain on the path.
TEST(PerEncode, ExtensionChain)
{
    const ASN1Type *t = asn1_type_lte_rrc_UE_EUTRA_Capability;
    auto *cap = static_cast<LteRrc_UE_EUTRA_Capability *>(asn1_new_value(t));
    asn1_test::Filler fl;
    fl.rng.seed(7);
    fl.opt_depth = 200;
    fl.always = "nonCriticalExtension";
    fl.fill(t, cap);
    ASSERT_TRUE(cap->nonCriticalExtension_present);
    LteRrc_UE_EUTRA_Capability_v1020_IEs *v1020 =
            &cap->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
    ASSERT_TRUE(cap->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension_present);
    ASSERT_TRUE(v1020->nonCriticalExtension_present);
    std::vector<uint8_t> e = enc(t, cap, 0);
    ASSERT_GT(e.size(), 100u);
    void *back;
    ASSERT_EQ(asn1_uper_decode(&back, t, e.data(), e.size(), nullptr), (int64_t)e.size());
    EXPECT_EQ(asn1_compare_value(t, cap, back), 0);
    asn1_free_value(t, back);

    asn1_free(v1020->featureGroupIndRel10_r10.buf);
    v1020->featureGroupIndRel10_r10.buf = static_cast<uint8_t *>(asn1_mallocz(1));
    v1020->featureGroupIndRel10_r10.len = 5; // SIZE (32)
    v1020->featureGroupIndRel10_r10_present = 1;
    ASN1Error err;
    EXPECT_TRUE(enc(t, cap, 0, &err).empty());
    EXPECT_STREQ(err.message, "integer outside range (5 32-32)");
    EXPECT_STREQ(err.path, "nonCriticalExtension.nonCriticalExtension.nonCriticalExtension."
                           "featureGroupIndRel10-r10");
    asn1_free_value(t, cap);
}

// BIT STRINGs defined with named bits: trailing 0 bits are not sent, and a
// value shorter than the lower size bound grows to it (X.691 16.2, 16.3).
TEST(PerEncode, NamedBits)
{
    auto bits = [](const char *text) {
        ASN1BitString s = {};
        s.len = strlen(text);
        s.buf = static_cast<uint8_t *>(asn1_mallocz(s.len / 8 + 1));
        for (uint64_t i = 0; i < s.len; i++)
            s.buf[i / 8] |= (uint8_t)((text[i] == '1') << (7 - i % 8));
        return s;
    };
    auto text = [](const ASN1BitString *s) {
        std::string r;
        for (uint64_t i = 0; i < s->len; i++)
            r += (s->buf[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
        return r;
    };
    struct Case {
        const ASN1Type *t;
        const char *value;
        int aligned;
        std::vector<uint8_t> octets; // empty: the encoding fails
        const char *back;            // value decoded from the octets
    } cases[] = {
            {asn1_type_test_Opts, "0100", 0, {0x02, 0x40}, "01"},
            {asn1_type_test_Opts, "0100", 1, {0x02, 0x40}, "01"},
            {asn1_type_test_Opts, "0000", 0, {0x00}, ""},
            {asn1_type_test_Opts, "", 1, {0x00}, ""},
            // SIZE (2..8): 3 bits of length - 2, then the bits
            {asn1_type_test_Caps, "10000000", 0, {0x10}, "10"},
            {asn1_type_test_Caps, "10000000", 1, {0x00, 0x80}, "10"},
            {asn1_type_test_Caps, "1", 0, {0x10}, "10"},
            {asn1_type_test_Caps, "", 0, {0x00}, "00"},
            {asn1_type_test_Caps, "000001000", 0, {0x80, 0x80}, "000001"},
            {asn1_type_test_Caps, "000000001", 0, {}, nullptr},
            // Opts (SIZE (2..4)): the constraint of a reference keeps the named bits
            {asn1_type_test_Narrow, "1001000", 0, {0xA4}, "1001"},
            // SIZE (16, ...): in the root once the trailing zeros are gone
            {asn1_type_test_CapsExt, "011", 0, {0x30, 0x00, 0x00}, "0110000000000000"},
            {asn1_type_test_CapsExt,
             "01100000000000000000",
             1,
             {0x30, 0x00, 0x00},
             "0110000000000000"},
            {asn1_type_test_CapsExt,
             "00000000000000001",
             0,
             {0x88, 0x80, 0x00, 0x40},
             "00000000000000001"},
            // a plain BIT STRING keeps its trailing zeros
            {asn1_type_test_Bits, "10000000", 0, {0x80}, "10000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(asn1_get_type_name(c.t)) + " '" + c.value + "'B aligned " +
                     std::to_string(c.aligned));
        ASN1BitString v = bits(c.value);
        ASN1Error err;
        std::vector<uint8_t> got = enc(c.t, &v, c.aligned, &err);
        asn1_free(v.buf);
        EXPECT_EQ(got, c.octets);
        if (c.octets.empty()) {
            EXPECT_STREQ(err.message, "integer outside range (9 2-8)");
            continue;
        }
        void *back;
        ASSERT_EQ(asn1_per_decode(&back, c.t, got.data(), got.size(), &err, c.aligned),
                  (int64_t)got.size());
        EXPECT_EQ(text(static_cast<ASN1BitString *>(back)), c.back);
        asn1_free_value(c.t, back);
    }
}

struct SetCase {
    const char *name;
    const ASN1Type *const *types;
    const uint32_t *count;
};

class PerRoundTrip : public ::testing::TestWithParam<SetCase>
{
};

TEST_P(PerRoundTrip, EveryType)
{
    asn1_test::Filler fl;
    fl.rng.seed(12345);
    int failures = 0;
    for (uint32_t i = 0; i < *GetParam().count; i++) {
        const ASN1Type *t = GetParam().types[i];
        for (int seed = 0; seed < 3; seed++) {
            void *v = asn1_new_value(t);
            ASSERT_NE(v, nullptr);
            fl.fill(t, v);
            for (int aligned = 0; aligned < 2; aligned++) {
                ASN1Error err;
                uint8_t *out;
                int64_t n = asn1_per_encode(&out, t, v, &err, aligned);
                if (n < 0) {
                    if (failures++ < 5)
                        ADD_FAILURE() << asn1_get_type_name(t) << " encode: " << err.path << ": "
                                      << err.message;
                    continue;
                }
                void *back;
                int64_t used = asn1_per_decode(&back, t, out, (size_t)n, &err, aligned);
                // a value with an empty encoding is sent as one zero octet
                if (used == 0 && n == 1 && out[0] == 0)
                    used = 1;
                if (used != n) {
                    if (failures++ < 5)
                        ADD_FAILURE() << asn1_get_type_name(t) << " decode (" << aligned
                                      << "): " << err.path << ": " << err.message << " at "
                                      << err.bit_pos << " used " << used << " of " << n;
                } else {
                    if (asn1_compare_value(t, v, back) != 0 && failures++ < 5)
                        ADD_FAILURE()
                                << asn1_get_type_name(t) << ": value differs (" << aligned << ")";
                    uint8_t *again;
                    int64_t m = asn1_per_encode(&again, t, back, nullptr, aligned);
                    if ((m != n || memcmp(out, again, (size_t)n)) && failures++ < 5)
                        ADD_FAILURE() << asn1_get_type_name(t) << ": re-encoding differs";
                    if (m >= 0)
                        asn1_free(again);
                    asn1_free_value(t, back);
                }
                // every truncation fails cleanly
                if (n > 1) {
                    void *cut;
                    asn1_per_decode(&cut, t, out, (size_t)(n / 2), nullptr, aligned);
                    if (cut)
                        asn1_free_value(t, cut);
                }
                asn1_free(out);
            }
            asn1_free_value(t, v);
        }
    }
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
        Sets, PerRoundTrip,
        ::testing::Values(SetCase{"lte_rrc", asn1_types_lte_rrc, &asn1_types_lte_rrc_count},
                          SetCase{"lpp", asn1_types_lpp, &asn1_types_lpp_count},
                          SetCase{"s1ap", asn1_types_s1ap, &asn1_types_s1ap_count},
                          SetCase{"x2ap", asn1_types_x2ap, &asn1_types_x2ap_count},
                          SetCase{"m2ap", asn1_types_m2ap, &asn1_types_m2ap_count},
                          SetCase{"lppa", asn1_types_lppa, &asn1_types_lppa_count},
                          SetCase{"nr_rrc", asn1_types_nr_rrc, &asn1_types_nr_rrc_count},
                          SetCase{"ngap", asn1_types_ngap, &asn1_types_ngap_count},
                          SetCase{"xnap", asn1_types_xnap, &asn1_types_xnap_count},
                          SetCase{"nrppa", asn1_types_nrppa, &asn1_types_nrppa_count},
                          SetCase{"test", asn1_types_test, &asn1_types_test_count}),
        [](const ::testing::TestParamInfo<SetCase> &i) { return std::string(i.param.name); });

} // namespace

namespace
{

// Hostile input: mutated encodings of random values and random octets must
// decode or fail cleanly (the sanitizer build checks memory safety).
TEST(PerDecode, MutatedInputs)
{
    struct Target {
        const ASN1Type *t;
        int aligned;
    } targets[] = {{asn1_type_s1ap_S1AP_PDU, 1},          {asn1_type_ngap_NGAP_PDU, 1},
                   {asn1_type_x2ap_X2AP_PDU, 1},          {asn1_type_xnap_XnAP_PDU, 1},
                   {asn1_type_nr_rrc_UL_DCCH_Message, 0}, {asn1_type_lte_rrc_DL_DCCH_Message, 0},
                   {asn1_type_lpp_LPP_Message, 0}};
    asn1_test::Filler fl;
    fl.rng.seed(99);
    std::mt19937_64 rng(7);
    int decoded = 0;
    for (const Target &tg : targets) {
        for (int k = 0; k < 20; k++) {
            void *v = asn1_new_value(tg.t);
            fl.fill(tg.t, v);
            uint8_t *out;
            int64_t n = asn1_per_encode(&out, tg.t, v, nullptr, tg.aligned);
            asn1_free_value(tg.t, v);
            ASSERT_GT(n, 0);
            std::vector<uint8_t> buf(out, out + n);
            asn1_free(out);
            for (int m = 0; m < 12; m++) {
                std::vector<uint8_t> bad = buf;
                int flips = 1 + (int)(rng() % 4);
                for (int f = 0; f < flips; f++)
                    bad[rng() % bad.size()] ^= (uint8_t)(1u << (rng() % 8));
                if (m % 5 == 0)
                    bad.resize(rng() % (bad.size() + 1));
                void *back = nullptr;
                ASN1Error err;
                int64_t used =
                        asn1_per_decode(&back, tg.t, bad.data(), bad.size(), &err, tg.aligned);
                if (used >= 0) {
                    decoded++;
                    ASSERT_NE(back, nullptr);
                    asn1_free_value(tg.t, back);
                } else {
                    EXPECT_EQ(back, nullptr);
                    EXPECT_NE(err.message[0], 0) << asn1_get_type_name(tg.t);
                }
            }
        }
    }
    EXPECT_GT(decoded, 0);
}

// Octet blocks at every bit offset: SEQUENCE { a BIT STRING (SIZE (0..7)),
// b OCTET STRING } in UPER puts b's octets 3 + |a| + 8 or 16 bits in; the
// expected octets are built bit by bit from X.691 (3-bit count, bits, length
// determinant, octets, padding).
TEST(PerRoundTrip, OctetsOffTheBoundary)
{
    const ASN1Word bits_t[] = {
            {.v = ((int64_t)ASN1_BIT_STRING << 27) | ASN1_F_LB | ASN1_F_UB}, {.v = 0}, {.v = 7}};
    const ASN1Word octets_t[] = {{.v = ((int64_t)ASN1_OCTET_STRING << 27) | ASN1_F_LB}, {.v = 0}};
    const ASN1Word seq_t[] = {{.v = (int64_t)ASN1_SEQUENCE << 27},
                              {.v = 2},
                              {.v = 32},
                              {.v = 0},
                              {.p = bits_t},
                              {.v = 0},
                              {.p = "a"},
                              {.v = 16},
                              {.p = octets_t},
                              {.v = 0},
                              {.p = "b"}};
    struct Value {
        ASN1BitString a;
        ASN1OctetString b;
    };
    std::mt19937_64 rng(3);
    for (uint32_t nbits = 0; nbits <= 7; nbits++) {
        for (uint32_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 127u, 128u, 1000u}) {
            SCOPED_TRACE(std::to_string(nbits) + " bits, " + std::to_string(len) + " octets");
            std::vector<uint8_t> abuf(1, (uint8_t)(rng() << (8 - nbits)));
            if (!nbits)
                abuf[0] = 0;
            std::vector<uint8_t> bbuf(len);
            for (uint8_t &o : bbuf)
                o = (uint8_t)rng();
            Value v = {{abuf.data(), nbits}, {bbuf.data(), len}};
            std::vector<int> want;
            auto put = [&](uint32_t n, uint32_t x) {
                for (uint32_t i = n; i-- > 0;)
                    want.push_back((int)(x >> i & 1));
            };
            put(3, nbits);
            for (uint32_t i = 0; i < nbits; i++)
                want.push_back(abuf[0] >> (7 - i) & 1);
            if (len < 128)
                put(8, len);
            else
                put(16, 0x8000 | len);
            for (uint8_t o : bbuf)
                put(8, o);
            while (want.size() % 8)
                want.push_back(0);
            std::vector<uint8_t> octets(want.size() / 8);
            for (size_t i = 0; i < want.size(); i++)
                octets[i / 8] |= (uint8_t)(want[i] << (7 - i % 8));
            uint8_t *out;
            int64_t n = asn1_uper_encode(&out, seq_t, &v);
            ASSERT_EQ(n, (int64_t)octets.size());
            EXPECT_EQ(std::vector<uint8_t>(out, out + n), octets);
            asn1_free(out);
            void *back;
            ASSERT_EQ(asn1_uper_decode(&back, seq_t, octets.data(), octets.size(), nullptr), n);
            const Value *got = static_cast<const Value *>(back);
            EXPECT_EQ(got->a.len, nbits);
            ASSERT_EQ(got->b.len, len);
            EXPECT_TRUE(len == 0 || memcmp(got->b.buf, bbuf.data(), len) == 0);
            asn1_free_value(seq_t, back);
            // one octet short: the read fails at the end of the input
            if (len) {
                ASN1Error err;
                EXPECT_EQ(asn1_uper_decode(&back, seq_t, octets.data(), octets.size() - 1, &err),
                          -1);
                EXPECT_STREQ(err.message, "reading after end of stream");
            }
        }
    }
}

TEST(PerDecode, Errors)
{
    void *v;
    ASN1Error err;
    // a fragment header promising 64K octets in a one-octet input
    const uint8_t frag[] = {0xC4};
    EXPECT_EQ(asn1_aper_decode(&v, asn1_type_test_Text, frag, 1, &err), -1);
    EXPECT_STREQ(err.message, "reading after end of stream");
    EXPECT_EQ(v, nullptr);
    // empty input: a NULL decodes, a BOOLEAN does not
    const ASN1Word null_type[] = {{.v = (int64_t)ASN1_NULL << 27}};
    EXPECT_EQ(asn1_uper_decode(&v, null_type, frag, 0, &err), 0);
    asn1_free_value(null_type, v);
    EXPECT_EQ(asn1_uper_decode(&v, asn1_type_test_Flag, frag, 0, &err), -1);
    EXPECT_STREQ(err.message, "reading after end of stream");
    // an open type whose octets end before its value: the position counts
    // from the start of the open type's octets (extension alternative "text"
    // with one octet announcing a 5-octet string)
    const uint8_t short_open[] = {0x80, 0x01, 0x05};
    EXPECT_EQ(asn1_uper_decode(&v, asn1_type_test_Alt, short_open, 3, &err), -1);
    EXPECT_STREQ(err.message, "reading after end of stream");
    EXPECT_STREQ(err.path, "text");
    EXPECT_EQ(err.bit_pos, 8u);
    // an unknown CHOICE extension is kept and cannot be re-encoded
    uint8_t *out;
    const uint8_t ext_alt[] = {0x84, 0x01, 0x00};
    ASSERT_EQ(asn1_uper_decode(&v, asn1_type_test_Alt, ext_alt, 3, &err), 3);
    EXPECT_EQ(static_cast<Test_Alt *>(v)->choice, 7u);
    EXPECT_EQ(asn1_uper_encode2(&out, asn1_type_test_Alt, v, &err), -1);
    EXPECT_STREQ(err.message, "choice value 7 out of range");
    asn1_free_value(asn1_type_test_Alt, v);
}

} // namespace
