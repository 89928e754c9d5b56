// Event counters: the table, positions per entity type, copies and JSON.
#include "common/cevent.h"

#include "common/json_parse.h"
#include "common/json_write.h"
#include "libcutils/alloc.h"

#include "test_util.h"

#include <gtest/gtest.h>
#include <set>
#include <stdio.h>
#include <string>
#include <unistd.h>

namespace
{

TEST(CEvent, EventsPerEntityType)
{
    const int want[CEVENT_TYPE_COUNT] = {282, 716, 159, 461, 60, 29};
    for (int t = 0; t < CEVENT_TYPE_COUNT; t++)
        EXPECT_EQ(cevent_type_count(t), want[t]) << t;
    EXPECT_EQ(cevent_type_count(6), 0);
}

TEST(CEvent, PositionsFollowTableOrder)
{
    CEventCounters c{};
    ASSERT_EQ(cevent_init(&c, CEVENT_TYPE_ENB), 0);
    std::set<std::string> names;
    for (int t = 0; t < CEVENT_TYPE_COUNT; t++) {
        int last = -1;
        for (int pos = 0; pos < cevent_type_count(t); pos++) {
            const int ev = cevent_type_event(t, pos);
            ASSERT_GT(ev, last);
            EXPECT_EQ(cevent_table[ev].index[t], pos);
            EXPECT_TRUE(cevent_table[ev].types & CEVENT_MASK(t));
            last = ev;
        }
        EXPECT_EQ(cevent_type_event(t, cevent_type_count(t)), -1);
    }
    for (int ev = 0; ev < CEV_COUNT; ev++) {
        EXPECT_TRUE(names.insert(cevent_table[ev].name).second) << cevent_table[ev].name;
        EXPECT_EQ(cevent_find(cevent_table[ev].name), ev);
        EXPECT_EQ(cevent_table[ev].index[6], -1);
    }
    EXPECT_EQ(cevent_find("no_such_event"), -1);
    cevent_free(&c);
}

TEST(CEvent, TableRows)
{
    CEventCounters c{};
    ASSERT_EQ(cevent_init(&c, CEVENT_TYPE_ENB_CELL), 0);
    struct {
        int ev;
        const char *name;
        int kind;
        unsigned types;
    } rows[] = {
            {CEV_PRACH, "prach", CEVENT_KIND_MSG, 0x5},
            {CEV_DCI_BWP_SWITCH, "dci_bwp_switch", CEVENT_KIND_MSG, 0x1},
            {12, "dcch_asn1_decode_error", CEVENT_KIND_ERROR, 0x4},
            {CEV_S1_PAGING_DROPS, "s1_paging_drops", CEVENT_KIND_ERROR, 0x2},
            {268, "s1_asn1_decode_error", CEVENT_KIND_ERROR, 0xA},
            {826, "m2_asn1_decode_error", CEVENT_KIND_ERROR, 0x22},
            {CEV_LCS_ASN1_DECODE_ERROR, "lcs_asn1_decode_error", CEVENT_KIND_MSG, 0x8},
            {CEV_LPPA_ASN1_DECODE_ERROR, "lppa_asn1_decode_error", CEVENT_KIND_MSG, 0x2},
            {CEV_5GS_NAS_SYNTAX_ERROR, "5gs_nas_syntax_error", CEVENT_KIND_ERROR, 0x9},
            {1146, "lpp_error", CEVENT_KIND_MSG, 0x9},
    };
    for (const auto &r : rows) {
        EXPECT_STREQ(cevent_table[r.ev].name, r.name);
        EXPECT_EQ(cevent_table[r.ev].kind, r.kind) << r.name;
        EXPECT_EQ(cevent_table[r.ev].types, r.types) << r.name;
    }
    cevent_free(&c);
}

TEST(CEvent, OnlyTheEntityTypesEventsCount)
{
    CEventCounters enb{}, cell{};
    ASSERT_EQ(cevent_init(&enb, CEVENT_TYPE_ENB), 0);
    ASSERT_EQ(cevent_init(&cell, CEVENT_TYPE_ENB_CELL), 0);
    EXPECT_EQ(enb.count, 716u);
    EXPECT_EQ(cell.count, 159u);
    for (int i = 0; i < 3; i++) {
        cevent_inc(&enb, CEV_PRACH); // a cell event only
        cevent_inc(&cell, CEV_PRACH);
        cevent_inc(&enb, CEV_S1_PAGING_DROPS);
    }
    cevent_inc(&cell, CEV_S1_PAGING_DROPS);
    EXPECT_EQ(cevent_get(&enb, CEV_PRACH), 0u);
    EXPECT_EQ(cevent_get(&cell, CEV_PRACH), 3u);
    EXPECT_EQ(cevent_get(&enb, CEV_S1_PAGING_DROPS), 3u);
    EXPECT_EQ(cevent_get(&cell, CEV_S1_PAGING_DROPS), 0u);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < enb.count; i++)
        sum += enb.counters[i];
    EXPECT_EQ(sum, 3u);
    cevent_free(&enb);
    cevent_free(&cell);
    EXPECT_EQ(enb.counters, nullptr);
}

TEST(CEvent, CopyIntoEmptyTakesTypeAndSize)
{
    CEventCounters src{}, dst{};
    ASSERT_EQ(cevent_init(&src, CEVENT_TYPE_ENB_CELL), 0);
    cevent_inc(&src, CEV_RRC_PAGING);
    cevent_copy(&dst, &src);
    EXPECT_EQ(dst.ev_type, (uint32_t)CEVENT_TYPE_ENB_CELL);
    EXPECT_EQ(dst.count, 159u);
    EXPECT_EQ(cevent_get(&dst, CEV_RRC_PAGING), 1u);
    cevent_inc(&src, CEV_RRC_PAGING);
    cevent_copy(&dst, &src);
    EXPECT_EQ(cevent_get(&dst, CEV_RRC_PAGING), 2u);
    cevent_add(&dst, &src);
    EXPECT_EQ(cevent_get(&dst, CEV_RRC_PAGING), 4u);
    CEventCounters enb{};
    ASSERT_EQ(cevent_init(&enb, CEVENT_TYPE_ENB), 0);
    EXPECT_DEATH(cevent_copy(&enb, &src), "dst->ev_type == src->ev_type");
    cevent_free(&enb);
    cevent_free(&src);
    cevent_free(&dst);
}

TEST(CEvent, JsonForm)
{
    CEventCounters c{};
    ASSERT_EQ(cevent_init(&c, CEVENT_TYPE_ENB), 0);
    for (int i = 0; i < 5; i++)
        cevent_inc(&c, CEV_X2_ASN1_DECODE_ERROR);
    cevent_inc(&c, CEV_S1_PAGING_DROPS);
    cevent_inc(&c, CEV_NG_AMF_CONFIGURATION_UPDATE);
    for (int i = 0; i < 7; i++)
        cevent_inc(&c, CEV_S1_HANDOVER_REQUIRED);
    JSONValue *obj = json_new_object();
    json_object_set(obj, "message", json_new_string("stats"));
    cevent_to_json(obj, &c);
    char *text = json_to_string(obj, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "{\"message\":\"stats\",\"counters\":{\"messages\":{\"s1_handover_required\":7,"
                 "\"ng_amf_configuration_update\":1},\"errors\":{\"s1_paging_drops\":1,"
                 "\"x2_asn1_decode_error\":5}}}");

    // Read back by our own reader...
    JSONParseContext *pc = json_parse_ctx_new(0);
    JSONValue *back = json_parse_string(pc, text);
    ASSERT_NE(back, nullptr);
    JSONValue *errs = json_object_get(json_object_get(back, "counters"), "errors");
    int v = 0;
    ASSERT_EQ(json_get_int_value(json_object_get(errs, "x2_asn1_decode_error"), &v), 0);
    EXPECT_EQ(v, 5);
    json_free(back);
    json_parse_ctx_free(pc);

    // ... and by Python's.
    char path[] = "/tmp/cevent_json_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    fputs(text, f);
    fclose(f);
    const std::string cmd =
            std::string("/usr/bin/python3 -c \"import json,sys; d=json.load(open('") + path +
            "'))['counters']; sys.exit(0 if d=={'messages':{'s1_handover_"
            "required':7,'ng_amf_configuration_update':1},'errors':{'s1_"
            "paging_drops':1,'x2_asn1_decode_error':5}} else 1)\"";
    const bool have_python = access("/usr/bin/python3", X_OK) == 0;
    if (have_python) {
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    unlink(path);
    tvk_free(text);

    // No counter: both objects empty.
    CEventCounters z{};
    ASSERT_EQ(cevent_init(&z, CEVENT_TYPE_ENB_CELL), 0);
    JSONValue *o2 = json_new_object();
    cevent_to_json(o2, &z);
    text = json_to_string(o2, nullptr);
    EXPECT_STREQ(text, "{\"counters\":{\"messages\":{},\"errors\":{}}}");
    tvk_free(text);
    json_free(o2);
    cevent_free(&z);
    json_free(obj);
    cevent_free(&c);
    if (!have_python)
        NORVEX_SKIP("/usr/bin/python3 not found: the JSON text was not read back by Python's json");
}

} // namespace
