// The personnel record of ITU-T X.691 Annex A.1 in aligned and unaligned PER,
// byte for byte, and a constrained variant checked against Erlang's asn1
// (OTP 25, erlc -bper / -buper on tests/tools/asn1gen/data/X691-PersonnelRecord.asn).
#include "common/asn1.h"
#include "common/asn1/x691.h"
#include "common/asn1_per.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

std::vector<uint8_t>
from_hex(const char *h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        v.push_back((uint8_t)std::stoi(std::string(h + i, 2), nullptr, 16));
    return v;
}

void
set_text(ASN1OctetString *s, const char *t)
{
    s->len = strlen(t);
    s->buf = static_cast<uint8_t *>(asn1_malloc(s->len));
    memcpy(s->buf, t, s->len);
}

template <typename N>
void
set_name(N *n, const char *g, const char *i, const char *f)
{
    set_text(&n->givenName, g);
    set_text(&n->initial, i);
    set_text(&n->familyName, f);
}

// Fills either record form (the plain and the constrained one share field
// names); the employee number is set by the caller.
template <typename R, typename C>
void
fill_record(R *r)
{
    set_name(&r->name, "John", "P", "Smith");
    set_text(&r->title, "Director");
    set_text(&r->dateOfHire, "19710917");
    set_name(&r->nameOfSpouse, "Mary", "T", "Smith");
    r->children.elems = static_cast<C *>(asn1_mallocz(2 * sizeof(C)));
    r->children.count = r->children.capacity = 2;
    set_name(&r->children.elems[0].name, "Ralph", "T", "Smith");
    set_text(&r->children.elems[0].dateOfBirth, "19571111");
    set_name(&r->children.elems[1].name, "Susan", "B", "Jones");
    set_text(&r->children.elems[1].dateOfBirth, "19590717");
}

struct Case {
    const char *name;
    bool constrained;
    int aligned;
    const char *hex;
};

class X691 : public ::testing::TestWithParam<Case>
{
};

TEST_P(X691, PersonnelRecord)
{
    const Case &c = GetParam();
    const ASN1Type *t =
            c.constrained ? asn1_type_x691_PersonnelRecordC : asn1_type_x691_PersonnelRecord;
    void *v = asn1_new_value(t);
    if (c.constrained) {
        auto *r = static_cast<X691_PersonnelRecordC *>(v);
        fill_record<X691_PersonnelRecordC, X691_ChildInformationC>(r);
        r->number = 51;
    } else {
        auto *r = static_cast<X691_PersonnelRecord *>(v);
        fill_record<X691_PersonnelRecord, X691_ChildInformation>(r);
        ASSERT_EQ(asn1_bigint_set_u32(&r->number, 51), 0);
    }
    uint8_t *out;
    ASN1Error err;
    int64_t n = asn1_per_encode(&out, t, v, &err, c.aligned);
    ASSERT_GT(n, 0) << err.path << ": " << err.message;
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), from_hex(c.hex));
    void *back;
    EXPECT_EQ(asn1_per_decode(&back, t, out, (size_t)n, &err, c.aligned), n) << err.message;
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(asn1_compare_value(t, v, back), 0);
    asn1_free_value(t, back);
    asn1_free(out);
    asn1_free_value(t, v);
}

INSTANTIATE_TEST_SUITE_P(
        AnnexA, X691,
        ::testing::Values(
                Case{"A1_aligned", false, 1,
                     "80044A6F686E015005536D6974680133084469726563746F72083139373130393137044D6172"
                     "79015405536D697468020552616C7068015405536D69746808313935373131313105537573616"
                     "E"
                     "0142054A6F6E6573083139353930373137"},
                Case{"A1_unaligned", false, 0,
                     "824ADFA3700D005A7B74F4D0026611134F2CB8FA6FE410C5CB762C1CB16E09370F2F20350169"
                     "EDD3D340102D2C3B386801A80B4F6E9E9A0218B96ADD8B162C4169F5E787700C20595BF765E6"
                     "10C5CB572C1BB16E"},
                Case{"constrained_aligned", true, 1,
                     "864A6F686E5010536D6974680033084469726563746F72197109170C4D6172795410536D6974"
                     "681052616C70685410536D6974681957111110537573616E42104A6F6E657319590717"},
                Case{"constrained_unaligned", true, 0,
                     "865D51D2888A5125F1806611134F2CB8FA6FE432E2122E19CE5BA2A2294497C6226E4F5C6A88"
                     "A5125F18CAB888888A6173948621755305C32B20E2E0"}),
        [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
