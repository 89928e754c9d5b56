// Descriptor readers on the generated tables: names, value sizes, record
// layouts, contained types and open-type resolution.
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

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace
{

const ASN1Component *
find_comp(const ASN1Type *t, const char *name)
{
    const ASN1Component *c = asn1_seq_components(t);
    for (uint32_t i = 0; i < asn1_seq_count(t); i++) {
        if (std::string(static_cast<const char *>(c[i].name.p)) == name)
            return &c[i];
    }
    return nullptr;
}

TEST(Asn1Type, Names)
{
    EXPECT_STREQ(asn1_get_type_name(asn1_type_s1ap_S1AP_PDU), "S1AP-PDU");
    EXPECT_STREQ(asn1_get_type_name(asn1_type_nr_rrc_UL_CCCH_Message), "UL-CCCH-Message");
    EXPECT_STREQ(asn1_get_type_name(asn1_type_lte_rrc_BCCH_BCH_Message), "BCCH-BCH-Message");
    // A named alias keeps its own name.
    EXPECT_STREQ(asn1_get_type_name(asn1_type_test_Range), "Range");
    // An unnamed reference to a named SEQUENCE gives the kind name.
    const ASN1Word tagged[] = {{.v = (int64_t)ASN1_TAGGED << 27}, {.p = asn1_type_test_Rec}};
    EXPECT_STREQ(asn1_get_type_name(tagged), "SEQUENCE");
    const ASN1Word printable[] = {{.v = ((int64_t)ASN1_CHAR_STRING << 27) | ASN1_F_LB},
                                  {.v = ASN1_PRINTABLE_STRING},
                                  {.v = 0},
                                  {.v = 1},
                                  {.v = 32},
                                  {.v = 122}};
    EXPECT_STREQ(asn1_get_type_name(printable), "PrintableString");
    const ASN1Word odd_string[] = {{.v = (int64_t)ASN1_CHAR_STRING << 27}, {.v = 11}};
    EXPECT_STREQ(asn1_get_type_name(odd_string), "?");
    const ASN1Word any[] = {{.v = (int64_t)ASN1_ANY << 27}};
    EXPECT_STREQ(asn1_get_type_name(any), "?");
    const ASN1Word bad[] = {{.v = (int32_t)(18u << 27)}};
    EXPECT_STREQ(asn1_get_type_name(bad), "?");
    EXPECT_EQ(asn1_value_size(bad), -1);
}

TEST(Asn1Type, RecordSizesMatchDescriptors)
{
    EXPECT_EQ(asn1_value_size(asn1_type_test_Rec), (int64_t)sizeof(Test_Rec));
    EXPECT_EQ(asn1_value_size(asn1_type_test_Alt), (int64_t)sizeof(Test_Alt));
    EXPECT_EQ(asn1_value_size(asn1_type_test_UsesParam), (int64_t)sizeof(Test_UsesParam));
    EXPECT_EQ(asn1_value_size(asn1_type_test_Huge), 24);
    EXPECT_EQ(asn1_value_size(asn1_type_test_Wide), 4);
    EXPECT_EQ(asn1_value_size(asn1_type_test_Empty), 1);
    EXPECT_EQ(asn1_value_size(asn1_type_test_Nulls), 1);
    EXPECT_EQ(asn1_value_size(asn1_type_s1ap_S1AP_PDU), (int64_t)sizeof(S1ap_S1AP_PDU));
    EXPECT_EQ(asn1_value_size(asn1_type_nr_rrc_CellGroupConfig),
              (int64_t)sizeof(NrRrc_CellGroupConfig));
    // A CHOICE without extension marker has no extension-count word.
    const ASN1Component *sr2 = find_comp(asn1_type_test_UsesParam, "sr2");
    ASSERT_NE(sr2, nullptr);
    const ASN1Type *t = static_cast<const ASN1Type *>(sr2->type.p);
    EXPECT_FALSE(asn1_type_flags(t) & ASN1_F_EXT);
    EXPECT_EQ(t[2].v, (int64_t)sizeof(Test_SetupRelease_Small));
    EXPECT_EQ(t[4].v, 4); // value offset
    EXPECT_EQ(offsetof(Test_SetupRelease_Small, u), 4u);
    // Extensible CHOICE: value size after the extension count.
    EXPECT_EQ(asn1_type_test_Alt[1].v, 3);
    EXPECT_EQ(asn1_type_test_Alt[2].v, 1);
    EXPECT_EQ(asn1_type_test_Alt[3].v, (int64_t)sizeof(Test_Alt));
}

// Every descriptor reachable from the exported types is self-consistent:
// components and alternatives lie inside the value, bounds are ordered.
struct Walker {
    std::set<const ASN1Type *> seen;
    int errors = 0;

    void fail(const ASN1Type *t, const char *what)
    {
        if (errors++ < 10)
            ADD_FAILURE() << asn1_get_type_name(t) << ": " << what;
    }

    void walk(const ASN1Type *t)
    {
        if (!t || !seen.insert(t).second)
            return;
        int64_t size = asn1_value_size(t);
        if (size <= 0)
            fail(t, "no size");
        asn1_get_type_name(t);
        uint32_t f = asn1_type_flags(t);
        switch (asn1_type_kind(t)) {
        case ASN1_SEQUENCE:
        case ASN1_SET: {
            const ASN1Component *c = asn1_seq_components(t);
            for (uint32_t i = 0; i < asn1_seq_count(t); i++) {
                const ASN1Type *ct = static_cast<const ASN1Type *>(c[i].type.p);
                uint32_t fl = (uint32_t)c[i].flags.v;
                uint32_t off = fl & ASN1_C_OFFSET_MASK;
                uint32_t pres = (fl >> ASN1_C_PRESENCE_SHIFT) & 3;
                int64_t csize = asn1_value_size(ct);
                bool null = asn1_type_kind(ct) == ASN1_NULL;
                if (!null && off + csize > size)
                    fail(t, "component outside the record");
                if ((pres == ASN1_C_OPTIONAL || (fl & ASN1_C_EXT)) &&
                    (c[i].aux.v < 0 || c[i].aux.v + 4 > size || c[i].aux.v % 4))
                    fail(t, "bad presence flag offset");
                if ((fl & (ASN1_C_GROUP_FIRST | ASN1_C_GROUP_LAST)) && !(fl & ASN1_C_EXT))
                    fail(t, "group bit on a root component");
                walk(ct);
            }
            break;
        }
        case ASN1_CHOICE: {
            uint32_t ext = (f & ASN1_F_EXT) ? 1 : 0;
            int64_t n = t[1].v + (ext ? t[2].v : 0);
            int64_t voff = t[4 + ext].v;
            for (int64_t i = 0; i < n; i++) {
                const ASN1Type *at = static_cast<const ASN1Type *>(t[5 + ext + 2 * i].p);
                if (voff + asn1_value_size(at) > size)
                    fail(t, "alternative outside the record");
                walk(at);
            }
            break;
        }
        case ASN1_SEQUENCE_OF:
        case ASN1_SET_OF: {
            if (!(f & ASN1_F_UB) || !(f & ASN1_F_CAPACITY) || !(f & ASN1_F_LB))
                fail(t, "SEQUENCE OF without bounds or capacity");
            if ((uint32_t)t[1].v > (uint32_t)t[2].v)
                fail(t, "bounds out of order");
            const ASN1Type *et = static_cast<const ASN1Type *>(t[4].p);
            if (t[3].v != asn1_value_size(et))
                fail(t, "element size");
            walk(et);
            break;
        }
        case ASN1_INTEGER:
            if (!(f & ASN1_F_BIG) && (!(f & ASN1_F_LB) || !(f & ASN1_F_UB)))
                fail(t, "INTEGER without bounds");
            break;
        case ASN1_TAGGED:
            walk(static_cast<const ASN1Type *>(t[1].p));
            break;
        case ASN1_BIT_STRING:
        case ASN1_OCTET_STRING:
            walk(asn1_get_contained_type(t));
            break;
        case ASN1_CHAR_STRING:
            if (t[1].v <= 5 && t[2 + 1 + ((f & ASN1_F_UB) ? 1 : 0)].v < 1)
                fail(t, "known-multiplier string without alphabet");
            break;
        default:
            break;
        }
    }
};

struct SetCase {
    const char *name;
    const ASN1Type *const *types;
    const uint32_t *count;
};

class Asn1Tables : public ::testing::TestWithParam<SetCase>
{
};

TEST_P(Asn1Tables, DescriptorsAreConsistent)
{
    Walker w;
    for (uint32_t i = 0; i < *GetParam().count; i++)
        w.walk(GetParam().types[i]);
    EXPECT_EQ(w.errors, 0);
    EXPECT_GT(w.seen.size(), (size_t)*GetParam().count / 2);
}

INSTANTIATE_TEST_SUITE_P(
        Sets, Asn1Tables,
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

TEST(Asn1Type, ContainedTypesFollowCycles)
{
    const ASN1Component *inner = find_comp(asn1_type_test_Holder, "inner");
    const ASN1Component *holder = find_comp(asn1_type_test_Outer, "holder");
    ASSERT_TRUE(inner && holder);
    EXPECT_EQ(asn1_get_contained_type(static_cast<const ASN1Type *>(inner->type.p)),
              asn1_type_test_Outer);
    EXPECT_EQ(asn1_get_contained_type(static_cast<const ASN1Type *>(holder->type.p)),
              asn1_type_test_Holder);
    EXPECT_EQ(asn1_get_contained_type(asn1_type_test_Octets), nullptr);
    EXPECT_EQ(asn1_get_contained_type(asn1_type_test_Rec), nullptr);
}

TEST(Asn1Type, ExtensionGroupsAndDefaults)
{
    const ASN1Component *c = asn1_seq_components(asn1_type_test_Rec);
    ASSERT_EQ(asn1_seq_count(asn1_type_test_Rec), 10u);
    auto flags = [&](int i) { return (uint32_t)c[i].flags.v; };
    // a b c d n list | e f (group) g | h (group of one)
    EXPECT_EQ((flags(1) >> ASN1_C_PRESENCE_SHIFT) & 3, ASN1_C_DEFAULT);
    EXPECT_EQ(c[1].aux.v, 1); // green
    EXPECT_EQ(flags(6) & (ASN1_C_EXT | ASN1_C_GROUP_FIRST | ASN1_C_GROUP_LAST),
              ASN1_C_EXT | ASN1_C_GROUP_FIRST);
    EXPECT_EQ(flags(7) & (ASN1_C_EXT | ASN1_C_GROUP_FIRST | ASN1_C_GROUP_LAST),
              ASN1_C_EXT | ASN1_C_GROUP_LAST);
    EXPECT_EQ(flags(8) & (ASN1_C_EXT | ASN1_C_GROUP_FIRST | ASN1_C_GROUP_LAST), ASN1_C_EXT);
    EXPECT_EQ(flags(9) & (ASN1_C_GROUP_FIRST | ASN1_C_GROUP_LAST),
              ASN1_C_GROUP_FIRST | ASN1_C_GROUP_LAST);
    // the mandatory member of a group has a presence flag
    EXPECT_EQ(c[7].aux.v, (int64_t)offsetof(Test_Rec, f_present));
    // the big INTEGER has pointer bounds
    const ASN1Type *g = static_cast<const ASN1Type *>(c[8].type.p);
    while (asn1_type_kind(g) == ASN1_TAGGED)
        g = static_cast<const ASN1Type *>(g[1].p);
    ASSERT_TRUE(asn1_type_flags(g) & ASN1_F_BIG);
    const ASN1BigInt *ub = static_cast<const ASN1BigInt *>(g[2].p);
    uint64_t v;
    EXPECT_EQ(asn1_bigint_get_u64(ub, &v), 0);
    EXPECT_EQ(v, UINT64_MAX);
    // the extensible ENUMERATED counts root and extension items
    EXPECT_EQ(asn1_type_test_Colour[1].v, 3);
    EXPECT_EQ(asn1_type_test_Colour[2].v, 1);
    EXPECT_STREQ(static_cast<const char *>(asn1_type_test_Colour[6].p), "violet");
}

// Resolves the open type of a Field-like record {id, criticality, value}.
const ASN1Type *
resolve_field(const ASN1Type *field_type, uint32_t id)
{
    uint8_t rec[64] = {};
    memcpy(rec, &id, 4);
    ASN1SeqChain node = {nullptr, field_type, rec};
    const ASN1Component *c = asn1_seq_components(field_type);
    return asn1_get_open_type(&node, static_cast<const ASN1Type *>(c[2].type.p));
}

TEST(Asn1Type, OpenTypeResolution)
{
    const ASN1Type *list =
            static_cast<const ASN1Type *>(asn1_seq_components(asn1_type_test_Message)[0].type.p);
    const ASN1Type *field = static_cast<const ASN1Type *>(list[4].p);
    EXPECT_EQ(resolve_field(field, 1), asn1_type_test_Small);
    EXPECT_EQ(resolve_field(field, 2), asn1_type_test_Name);
    EXPECT_EQ(resolve_field(field, 3), asn1_type_test_Rec);
    EXPECT_EQ(resolve_field(field, 4), nullptr);
    // two objects with the same key: ambiguous
    list = static_cast<const ASN1Type *>(asn1_seq_components(asn1_type_test_DupMessage)[0].type.p);
    EXPECT_EQ(resolve_field(static_cast<const ASN1Type *>(list[4].p), 1), nullptr);
    // no chain: the key cannot be found
    EXPECT_EQ(asn1_get_open_type(
                      nullptr, static_cast<const ASN1Type *>(asn1_seq_components(field)[2].type.p)),
              nullptr);
}

TEST(Asn1Type, S1apProcedures)
{
    // InitialContextSetup (9) has all three messages; ErrorIndication (15)
    // has no unsuccessful outcome.
    EXPECT_EQ(resolve_field(asn1_type_s1ap_InitiatingMessage, 9),
              asn1_type_s1ap_InitialContextSetupRequest);
    EXPECT_EQ(resolve_field(asn1_type_s1ap_UnsuccessfulOutcome, 9),
              asn1_type_s1ap_InitialContextSetupFailure);
    EXPECT_EQ(resolve_field(asn1_type_s1ap_InitiatingMessage, 15), asn1_type_s1ap_ErrorIndication);
    EXPECT_EQ(resolve_field(asn1_type_s1ap_UnsuccessfulOutcome, 15), nullptr);
    EXPECT_EQ(resolve_field(asn1_type_s1ap_SuccessfulOutcome, 15), nullptr);
    EXPECT_EQ(resolve_field(asn1_type_ngap_InitiatingMessage, 15), asn1_type_ngap_InitialUEMessage);
}

} // namespace
