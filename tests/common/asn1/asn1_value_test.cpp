// Value life cycle on generated types: new, free, clear, copy, compare,
// SEQUENCE OF growth and DEFAULT components.
#include "common/asn1.h"
#include "common/asn1/s1ap.h"
#include "common/asn1/test.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

namespace
{

uint8_t *
bytes(const char *s, size_t n)
{
    uint8_t *p = static_cast<uint8_t *>(asn1_malloc(n));
    memcpy(p, s, n);
    return p;
}

// A Rec with every kind of owned memory.
Test_Rec *
make_rec()
{
    Test_Rec *r = static_cast<Test_Rec *>(asn1_new_value(asn1_type_test_Rec));
    r->a = 5;
    r->b = 2;
    r->c.buf = bytes("\xf0", 1);
    r->c.len = 4;
    r->d_present = 1;
    r->d.buf = bytes("name", 4);
    r->d.len = 4;
    EXPECT_EQ(asn1_seq_of_grow(reinterpret_cast<void **>(&r->list.elems), sizeof(uint32_t),
                               &r->list.capacity, 3, 1),
              0);
    r->list.count = 3;
    r->list.elems[0] = 1;
    r->list.elems[2] = 7;
    r->g_present = 1;
    const char *dec = "123456789012345678901";
    EXPECT_EQ(asn1_bigint_from_decimal(&r->g, &dec), 0);
    r->e_present = 1;
    r->e = 999;
    r->f_present = 1;
    r->f = 1;
    return r;
}

TEST(Asn1Value, CopyCompareFree)
{
    Test_Rec *r = make_rec();
    Test_Rec *c = static_cast<Test_Rec *>(asn1_dup_value(asn1_type_test_Rec, r));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(asn1_compare_value(asn1_type_test_Rec, r, c), 0);
    EXPECT_NE(c->d.buf, r->d.buf);
    EXPECT_EQ(c->list.capacity, 3u);
    c->list.elems[2] = 8;
    EXPECT_LT(asn1_compare_value(asn1_type_test_Rec, r, c), 0);
    c->list.elems[2] = 7;
    c->g.sign = 1;
    EXPECT_GT(asn1_compare_value(asn1_type_test_Rec, r, c), 0);
    c->g.sign = 0;
    // absent sorts before present; absent contents are not looked at
    c->d_present = 0;
    EXPECT_GT(asn1_compare_value(asn1_type_test_Rec, r, c), 0);
    r->d_present = 0;
    EXPECT_EQ(asn1_compare_value(asn1_type_test_Rec, r, c), 0);
    r->d_present = 1;
    c->d_present = 1;
    asn1_free_value(asn1_type_test_Rec, c);

    asn1_clear_value(asn1_type_test_Rec, r);
    Test_Rec zero = {};
    EXPECT_EQ(memcmp(r, &zero, sizeof zero), 0);
    asn1_free_value(asn1_type_test_Rec, r);
}

TEST(Asn1Value, ChoiceWithUnknownExtension)
{
    Test_Alt a = {};
    a.choice = 9; // beyond the descriptor's alternatives
    Test_Alt b = {};
    ASSERT_EQ(asn1_copy_value(asn1_type_test_Alt, &b, &a), 0);
    EXPECT_EQ(b.choice, 9u);
    EXPECT_EQ(asn1_compare_value(asn1_type_test_Alt, &a, &b), 0);
    asn1_free_contents(asn1_type_test_Alt, &b);

    Test_Alt *x = static_cast<Test_Alt *>(asn1_new_value(asn1_type_test_Alt));
    x->choice = 3;
    x->u.text.buf = bytes("h\xc3\xa9", 3);
    x->u.text.len = 3;
    Test_Alt *y = static_cast<Test_Alt *>(asn1_dup_value(asn1_type_test_Alt, x));
    EXPECT_EQ(asn1_compare_value(asn1_type_test_Alt, x, y), 0);
    asn1_clear_value(asn1_type_test_Alt, y);
    y->choice = 1;
    EXPECT_GT(asn1_compare_value(asn1_type_test_Alt, x, y), 0);
    asn1_free_value(asn1_type_test_Alt, x);
    asn1_free_value(asn1_type_test_Alt, y);
}

TEST(Asn1Value, SeqOfGrow)
{
    void *p = nullptr;
    uint64_t cap = 0;
    ASSERT_EQ(asn1_seq_of_grow(&p, 8, &cap, 1, 1), 0);
    EXPECT_EQ(cap, 4u);
    cap = 10;
    p = asn1_realloc(p, 80);
    ASSERT_EQ(asn1_seq_of_grow(&p, 8, &cap, 11, 1), 0);
    EXPECT_EQ(cap, 15u);
    EXPECT_EQ(static_cast<uint64_t *>(p)[14], 0u);
    // Within the capacity nothing moves: the array keeps its place and size.
    static_cast<uint64_t *>(p)[3] = 42;
    void *const before = p;
    for (uint64_t n = 1; n <= 15; n++)
        ASSERT_EQ(asn1_seq_of_grow(&p, 8, &cap, n, 1), 0);
    EXPECT_EQ(p, before);
    EXPECT_EQ(cap, 15u);
    EXPECT_EQ(static_cast<uint64_t *>(p)[3], 42u);
    // Appending one at a time grows geometrically: 15, 22, 33, 49, 73, 109.
    int grows = 0;
    for (uint64_t n = 16; n <= 100; n++) {
        const uint64_t c = cap;
        ASSERT_EQ(asn1_seq_of_grow(&p, 8, &cap, n, 1), 0);
        grows += cap != c;
    }
    EXPECT_EQ(grows, 5);
    EXPECT_EQ(cap, 109u);
    EXPECT_EQ(static_cast<uint64_t *>(p)[3], 42u);
    EXPECT_EQ(static_cast<uint64_t *>(p)[108], 0u);
    uint64_t huge = 0;
    EXPECT_EQ(asn1_seq_of_grow(&p, 1u << 20, &huge, UINT64_MAX / 2, 0), -1);
    asn1_free(p);
}

TEST(Asn1Value, Defaults)
{
    const ASN1Component *c = asn1_seq_components(asn1_type_test_Rec);
    Test_Rec *r = static_cast<Test_Rec *>(asn1_new_value(asn1_type_test_Rec));
    EXPECT_EQ(asn1_default_needs_copy(asn1_type_test_Colour), nullptr);
    EXPECT_EQ(asn1_default_needs_copy(static_cast<const ASN1Type *>(c[2].type.p)),
              static_cast<const ASN1Type *>(c[2].type.p));
    uint8_t seen[10] = {};
    ASSERT_EQ(asn1_apply_defaults(c, 10, r, seen), 0);
    EXPECT_EQ(r->b, 1u);
    ASSERT_EQ(r->c.len, 8u);
    EXPECT_EQ(r->c.buf[0], 0xff);
    EXPECT_FALSE(asn1_differs_from_default(r, &c[1]));
    EXPECT_FALSE(asn1_differs_from_default(r, &c[2]));
    r->b = 2;
    r->c.buf[0] = 0xfe;
    EXPECT_TRUE(asn1_differs_from_default(r, &c[1]));
    EXPECT_TRUE(asn1_differs_from_default(r, &c[2]));
    // setting the default again frees the old string
    ASSERT_EQ(asn1_set_default(r, &c[2]), 0);
    EXPECT_FALSE(asn1_differs_from_default(r, &c[2]));
    asn1_free_value(asn1_type_test_Rec, r);
}

TEST(Asn1Value, OpenTypesAndSeqOfRecords)
{
    Test_Message *m = static_cast<Test_Message *>(asn1_new_value(asn1_type_test_Message));
    ASSERT_EQ(asn1_seq_of_grow(reinterpret_cast<void **>(&m->ies.elems), sizeof(Test_Field_MoreIEs),
                               &m->ies.capacity, 2, 1),
              0);
    m->ies.count = 2;
    m->ies.elems[0].id = 3;
    m->ies.elems[0].value.type = asn1_type_test_Rec;
    m->ies.elems[0].value.value = make_rec();
    m->ies.elems[1].id = 77;
    m->ies.elems[1].value.value = bytes("\x01\x02", 2);
    m->ies.elems[1].value.len = 2;
    Test_Message *c = static_cast<Test_Message *>(asn1_dup_value(asn1_type_test_Message, m));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(asn1_compare_value(asn1_type_test_Message, m, c), 0);
    static_cast<uint8_t *>(c->ies.elems[1].value.value)[1] = 3;
    EXPECT_LT(asn1_compare_value(asn1_type_test_Message, m, c), 0);
    asn1_free_value(asn1_type_test_Message, c);
    asn1_free_value(asn1_type_test_Message, m);
}

TEST(Asn1Value, S1apPdu)
{
    S1ap_S1AP_PDU *pdu = static_cast<S1ap_S1AP_PDU *>(asn1_new_value(asn1_type_s1ap_S1AP_PDU));
    ASSERT_NE(pdu, nullptr);
    pdu->choice = 0;
    S1ap_InitiatingMessage *im = &pdu->u.initiatingMessage;
    im->procedureCode = 15;
    im->criticality = 1;
    im->value.type = asn1_type_s1ap_ErrorIndication;
    S1ap_ErrorIndication *ei =
            static_cast<S1ap_ErrorIndication *>(asn1_new_value(asn1_type_s1ap_ErrorIndication));
    im->value.value = ei;
    ASSERT_EQ(asn1_seq_of_grow(reinterpret_cast<void **>(&ei->protocolIEs.elems),
                               sizeof(ei->protocolIEs.elems[0]), &ei->protocolIEs.capacity, 1, 1),
              0);
    ei->protocolIEs.count = 1;
    ei->protocolIEs.elems[0].id = 0; // MME-UE-S1AP-ID
    ei->protocolIEs.elems[0].value.type = asn1_type_s1ap_MME_UE_S1AP_ID;
    uint32_t *id = static_cast<uint32_t *>(asn1_new_value(asn1_type_s1ap_MME_UE_S1AP_ID));
    *id = 4000000000u;
    ei->protocolIEs.elems[0].value.value = id;
    void *copy = asn1_dup_value(asn1_type_s1ap_S1AP_PDU, pdu);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(asn1_compare_value(asn1_type_s1ap_S1AP_PDU, pdu, copy), 0);
    *id = 1; // unsigned order: 1 < 4000000000
    EXPECT_LT(asn1_compare_value(asn1_type_s1ap_S1AP_PDU, pdu, copy), 0);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, copy);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
}

TEST(Asn1Value, RealOrderAndStrings)
{
    const double order[] = {-INFINITY, -5.0, -1e-300, -0.0, 0.0, 1e-300, 2.0, INFINITY, NAN};
    for (size_t i = 0; i + 1 < sizeof order / sizeof order[0]; i++)
        EXPECT_LT(asn1_compare_value(asn1_type_test_Real, &order[i], &order[i + 1]), 0) << i;
    double n1 = NAN, n2 = -NAN;
    EXPECT_EQ(asn1_compare_value(asn1_type_test_Real, &n1, &n2), 0);
    ASN1BitString a = {bytes("\xa0", 1), 3}, b = {bytes("\xa0\x00", 2), 9};
    EXPECT_LT(asn1_compare_value(asn1_type_test_Bits, &a, &b), 0);
    asn1_free(a.buf);
    asn1_free(b.buf);
}

} // namespace
