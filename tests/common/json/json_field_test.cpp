// Typed configuration fields: values, defaults, error texts against the
// right line, used marks and the fatal forms' exit status.
#include "common/json_field.h"

#include "json_test_util.h"

#include <math.h>
#include <string.h>

using namespace json_test;

namespace
{

class JsonField : public testing::Test
{
  protected:
    void SetUp() override
    {
        ctx.reset(json_parse_ctx_new(1));
        ctx->warnings = 0;
        // One member per line: line n+1 holds the n-th member.
        root.reset(json_parse(ctx.get(),
                              "{\n"
                              "i: 5,\n"                  // 2
                              "f: 4.5,\n"                // 3
                              "big: 3000000000,\n"       // 4
                              "neg: -1,\n"               // 5
                              "b1: true,\n"              // 6
                              "b0: 0,\n"                 // 7
                              "b2: 2,\n"                 // 8
                              "s: 'text',\n"             // 9
                              "o: {x: 1},\n"             // 10
                              "a: [1, 2, 40],\n"         // 11
                              "e15: 30,\n"               // 12
                              "es: '30',\n"              // 13
                              "e45: 45,\n"               // 14
                              "p4: 4,\n"                 // 15
                              "p3: 3,\n"                 // 16
                              "db: 20,\n"                // 17
                              "dbm: -6,\n"               // 18
                              "half: 0.5,\n"             // 19
                              "i64: 0x1fffffffffffff,\n" // 20
                              "}",
                              "cell.cfg", 1, 1));
        ASSERT_TRUE(root) << error_of(ctx.get());
    }
    std::string err()
    {
        return error_of(ctx.get());
    }
    Ctx ctx;
    Value root;
};

TEST_F(JsonField, Integers)
{
    JSONValue *r = root.get();
    int v = -7;
    EXPECT_EQ(json_get_int_range(r, "i", 0, 4, &v), -1);
    EXPECT_EQ(err(), "cell.cfg:2: field 'i': range is [0:4]");
    EXPECT_EQ(v, -7);
    EXPECT_EQ(json_get_int_range(r, "f", 0, 10, &v), -1);
    EXPECT_EQ(err(), "cell.cfg:3: field 'f': must be an integer");
    EXPECT_EQ(json_get_int_range(r, "i", 0, 5, &v), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(json_get_int(r, "nope", &v), -1);
    EXPECT_EQ(err(), "cell.cfg:2: expecting 'nope' field"); // the object's own line
    EXPECT_EQ(json_get_int_range_opt(r, "nope", 0, 4, 99, &v), 0);
    EXPECT_EQ(v, 99); // the default is not checked
    EXPECT_EQ(json_get_int_range_opt(r, "i", 0, 4, 1, &v), -1);
    EXPECT_EQ(json_get_int(r, "big", &v), -1);
    uint32_t u = 0;
    EXPECT_EQ(json_get_uint(r, "big", &u), 0);
    EXPECT_EQ(u, 3000000000u);
    EXPECT_EQ(json_get_uint(r, "neg", &u), -1);
    EXPECT_EQ(err(), "cell.cfg:5: field 'neg': must be an integer");
    EXPECT_EQ(json_get_uint_opt(r, "nope", 7, &u), 0);
    EXPECT_EQ(u, 7u);
    int64_t l = 0;
    EXPECT_EQ(json_get_int64_range(r, "i64", 0, 9007199254740991LL, &l), 0);
    EXPECT_EQ(l, 9007199254740991LL);
    EXPECT_EQ(json_get_int64_range(r, "i64", 0, 10, &l), -1);
    EXPECT_EQ(err(), "cell.cfg:20: field 'i64': range is [0:10]");
    EXPECT_EQ(json_get_int_range_value(json_object_get(r, "f"), 0, 9, &v), -1);
    EXPECT_EQ(err(), "cell.cfg:3: must be an integer");
    EXPECT_EQ(json_get_int_range_value(json_object_get(r, "i"), 6, 9, &v), -1);
    EXPECT_EQ(err(), "cell.cfg:2: range is [6:9]");
    // Optional readers on something that is not an object.
    EXPECT_EQ(json_get_int_range_opt(json_object_get(r, "s"), "x", 0, 1, 0, &v), -1);
    EXPECT_EQ(err(), "cell.cfg:9: expecting an object");
}

TEST_F(JsonField, BooleansStringsReals)
{
    JSONValue *r = root.get();
    int b = -1;
    EXPECT_EQ(json_get_bool(r, "b1", &b), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(json_get_bool(r, "b0", &b), 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(json_get_bool(r, "b2", &b), -1);
    EXPECT_EQ(err(), "cell.cfg:8: field 'b2': must be a boolean");
    EXPECT_EQ(json_get_bool_opt(r, "nope", 1, &b), 0);
    EXPECT_EQ(b, 1);
    const char *s = nullptr;
    EXPECT_EQ(json_get_string_field(r, "s", &s), 0);
    EXPECT_STREQ(s, "text");
    EXPECT_EQ(json_get_string_field(r, "i", &s), -1);
    EXPECT_EQ(err(), "cell.cfg:2: field 'i': must be a string");
    EXPECT_STREQ(json_get_string_opt(r, "i", "dflt"), "dflt");
    EXPECT_STREQ(json_get_string_opt(r, "nope", "dflt"), "dflt");
    double d = 0;
    EXPECT_EQ(json_get_double(r, "f", &d), 0);
    EXPECT_EQ(d, 4.5);
    EXPECT_EQ(json_get_double(r, "s", &d), -1);
    EXPECT_EQ(err(), "cell.cfg:9: field 's': must be a real number");
    EXPECT_EQ(json_get_double_range(r, "f", 0, 1.5, &d), -1);
    EXPECT_EQ(err(), "cell.cfg:3: field 'f': range is [0:1.5]");
    EXPECT_EQ(json_get_double_range_opt(r, "nope", 0, 1, 7.5, &d), 0);
    EXPECT_EQ(d, 7.5);
    EXPECT_DOUBLE_EQ(json_get_db_opt_fatal(r, "db", 0), 10);
    EXPECT_NEAR(json_get_db_opt_fatal(r, "dbm", 0), 0.501, 1e-3);
    EXPECT_DOUBLE_EQ(json_get_db_opt_fatal(r, "nope", 0), 1);
    JSONValue *o = nullptr;
    EXPECT_EQ(json_get_object_opt(r, "o", nullptr, &o), 0);
    EXPECT_EQ(relaxed(o), "{x:1}");
    EXPECT_EQ(json_get_object_opt(r, "s", nullptr, &o), -1);
    EXPECT_EQ(err(), "cell.cfg:9: field 's': must be an object");
    EXPECT_EQ(json_object_get_checked(json_object_get(r, "i"), "x", &o), -1);
    EXPECT_EQ(o, nullptr);
}

TEST_F(JsonField, Arrays)
{
    JSONValue *r = root.get();
    JSONValue *a = nullptr;
    EXPECT_EQ(json_get_array(r, "a", &a), 0);
    EXPECT_EQ(json_get_array(r, "s", &a), -1);
    EXPECT_EQ(err(), "cell.cfg:2: field 's': must be an array"); // against the object
    EXPECT_EQ(json_get_array_opt(r, "nope", &a), 0);
    EXPECT_EQ(a, nullptr);
    JSONValue *arr = json_object_get(r, "a");
    int n = 0;
    EXPECT_EQ(json_get_array_len_range(arr, 1, 3, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(json_get_array_len_range(arr, 4, 5, &n), -1);
    EXPECT_EQ(err(), "cell.cfg:11: array length range is [4:5]");
    EXPECT_EQ(json_get_array_len_range(json_object_get(r, "s"), 4, 5, &n), -1);
    EXPECT_EQ(err(), "cell.cfg:9: array expected");
    int v;
    EXPECT_EQ(json_get_array_int_range(arr, 2, 0, 10, &v), -1);
    EXPECT_EQ(err(), "cell.cfg:11: array element 2: range is [0:10]");
    EXPECT_EQ(json_get_array_int_range(arr, 3, 0, 10, &v), -1);
    EXPECT_EQ(err(), "cell.cfg:11: index 3 out of range");
    EXPECT_EQ(json_get_array_bool(arr, 0, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(json_get_array_bool(arr, 1, &v), -1);
    EXPECT_EQ(err(), "cell.cfg:11: array element 1: must be a boolean");
    std::vector<int> seen;
    auto cb = [](JSONValue *e, int idx, void *op) -> int {
        auto *s = static_cast<std::vector<int> *>(op);
        int x;
        json_get_int_value(e, &x);
        s->push_back(idx * 100 + x);
        return 0;
    };
    EXPECT_EQ(json_foreach_field(r, "a", cb, &seen), 3);
    EXPECT_EQ(seen, (std::vector<int>{1, 102, 240}));
    seen.clear();
    EXPECT_EQ(json_foreach_field(r, "i", cb, &seen), 1);
    EXPECT_EQ(seen, (std::vector<int>{5}));
    EXPECT_EQ(json_foreach_field(r, "nope", cb, &seen), 0);
    EXPECT_EQ(err(), "cell.cfg:2: expecting 'nope' field");
    EXPECT_EQ(json_foreach_field(
                      r, "a", [](JSONValue *, int idx, void *) { return idx == 1 ? -1 : 0; },
                      nullptr),
              -1);
}

TEST_F(JsonField, Enumerations)
{
    JSONValue *r = root.get();
    int v = 0;
    EXPECT_EQ(json_get_enum(r, &v, "e15", "15", 1, "30", 2, nullptr), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(json_get_enum(r, &v, "es", "15", 1, "30", 2, nullptr), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(json_get_enum(r, &v, "e45", "15", 1, "30", 2, nullptr), -1);
    EXPECT_EQ(err(), "cell.cfg:14: expected values are: \"15\", \"30\"");
    EXPECT_EQ(json_get_enum(r, &v, "half", "0.5", 7, nullptr), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(json_get_enum_opt(r, &v, "nope", 42, "a", 1, nullptr), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(json_get_enum_value(json_object_get(r, "o"), &v, "a", 1, "b", 2, "c", 3, nullptr),
              -1);
    EXPECT_EQ(err(), "cell.cfg:10: expected values are: \"a\", \"b\", \"c\"");

    static const int16_t table[] = {10, 20, 40};
    EXPECT_EQ(json_get_enum_int(r, "a", table, 3, &v), -1); // an array is no integer
    EXPECT_EQ(err(), "cell.cfg:11: field 'a': must be an integer");
    static const int16_t pows[] = {1, 2, 4, 8};
    EXPECT_EQ(json_get_enum_int(r, "p3", pows, 4, &v), -1);
    EXPECT_EQ(err(), "cell.cfg:16: field 'p3': expected values are: 1 2 4 8");
    EXPECT_EQ(json_get_enum_int(r, "p4", pows, 4, &v), 0);
    EXPECT_EQ(v, 2); // the index
    EXPECT_EQ(json_get_enum_int(r, "p4", pows, 0, &v), -1);
    EXPECT_EQ(err(), "cell.cfg:15: field 'p4': expected values are:");
    EXPECT_EQ(json_get_enum_int_opt(r, "nope", table, 3, 40, &v), 0);
    EXPECT_EQ(v, 2);
    static const uint32_t t32[] = {3000000000u, 5};
    EXPECT_EQ(json_get_enum_int32(r, "big", t32, 2, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(json_get_pow2_fatal(r, "p4", 0, 2), 2);
}

// A member's value without marking it.
JSONValue *
peek(JSONValue *obj, const char *name)
{
    for (int i = 0; i < obj->u.object.count; i++)
        if (strcmp(obj->u.object.members[i].name, name) == 0)
            return obj->u.object.members[i].value;
    return nullptr;
}

TEST_F(JsonField, ReadsMarkMembersUsed)
{
    JSONValue *r = root.get();
    int v;
    json_get_int_range(r, "f", 0, 1, &v); // fails, but was read
    json_get_string_opt(r, "s", "");
    json_get_int_range_opt(r, "nope", 0, 1, 0, &v);
    for (const char *n : {"f", "s"})
        EXPECT_TRUE(peek(r, n)->flags & JSON_FLAG_USED) << n;
    EXPECT_FALSE(peek(r, "i")->flags & JSON_FLAG_USED);
    // Everything else is reported: 19 members less the 2 read, plus x in o.
    EXPECT_EQ(json_check_unused(r, 0), 19 - 2 + 1);
}

using JsonFieldDeath = JsonField;

TEST_F(JsonFieldDeath, FatalFormsExit10)
{
    JSONValue *r = root.get();
    EXPECT_EXIT(json_get_int_range_fatal(r, "i", 0, 4), testing::ExitedWithCode(10),
                "cell.cfg:2: field 'i': range is \\[0:4\\]");
    EXPECT_EXIT(json_get_string_fatal(r, "nope"), testing::ExitedWithCode(10),
                "cell.cfg:2: expecting 'nope' field");
    EXPECT_EXIT(json_get_pow2_fatal(r, "p3", 0, 2), testing::ExitedWithCode(10),
                "cell.cfg:16: expected values are: 1, 2, 4");
    EXPECT_EXIT(json_get_enum_fatal(r, "e45", "15", 1, "30", 2, nullptr),
                testing::ExitedWithCode(10), "expected values are: \"15\", \"30\"");
    json_set_error_context(r, "LTE Cell #%d", 1);
    EXPECT_EXIT(json_get_bool_fatal(r, "b2"), testing::ExitedWithCode(10),
                "cell.cfg:8: field 'b2': must be a boolean \\(LTE Cell #1\\)");
    static const int16_t t[] = {1, 2};
    EXPECT_DEATH(json_get_enum_int_opt_fatal(r, "nope", t, 2, 3), "default value not in the table");
    EXPECT_EQ(json_get_int_range_opt_fatal(r, "nope", 0, 4, 9), 9);
}

} // namespace
