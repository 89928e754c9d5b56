// JSON values: constructors, containers, accessors, merging, linked copies,
// used bookkeeping and errors against values.
#include "json_test_util.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

using namespace json_test;

namespace
{

TEST(JsonValue, IntegerAccessors)
{
    struct Case {
        double d;
        bool is_int, is_uint, is_int64;
    } cases[] = {
            {3, true, true, true},
            {3.5, false, false, false},
            {3000000000.0, false, true, true},
            {-1, true, false, true},
            {4294967295.0, false, true, true},
            {4294967296.0, false, false, true},
            {-2147483648.0, true, false, true},
            {9223372036854775808.0, false, false, false},
            {-9223372036854775808.0, false, false, true},
            {NAN, false, false, false},
            {INFINITY, false, false, false},
            {1e300, false, false, false},
    };
    for (const Case &c : cases) {
        Value v(json_new_number(c.d));
        int i = 7;
        uint32_t u = 7;
        int64_t l = 7;
        EXPECT_EQ(json_get_int_value(v.get(), &i) == 0, c.is_int) << c.d;
        EXPECT_EQ(json_get_uint_value(v.get(), &u) == 0, c.is_uint) << c.d;
        EXPECT_EQ(json_get_int64_value(v.get(), &l) == 0, c.is_int64) << c.d;
        if (c.is_int)
            EXPECT_EQ(i, (int)c.d);
        else
            EXPECT_EQ(i, 7); // untouched on failure
    }
    Value s(json_new_string("3"));
    int i;
    EXPECT_EQ(json_get_int_value(s.get(), &i), -1);
}

TEST(JsonValue, ComplexAndBoolAccessors)
{
    Value two(json_new_number(2));
    JSONComplex c;
    ASSERT_EQ(json_get_complex_value(two.get(), &c), 0);
    EXPECT_EQ(c.re, 2.0f);
    EXPECT_EQ(c.im, 0.0f);
    Value b(json_new_bool(1));
    int x = 0;
    EXPECT_EQ(json_get_complex_value(b.get(), &c), -1);
    EXPECT_EQ(json_get_bool_value(b.get(), &x), 0);
    EXPECT_EQ(x, 1);
    double d;
    EXPECT_EQ(json_get_double_value(b.get(), &d), -1);
}

TEST(JsonValue, Constructors)
{
    uint8_t bytes[] = {0x00, 0xab, 0x7f};
    Value h(json_new_hex_string(bytes, 3));
    EXPECT_STREQ(json_get_string(h.get()), "00ab7f");
    Value p(json_new_string_printf("%s-%d", "x", 42));
    EXPECT_STREQ(json_get_string(p.get()), "x-42");
    EXPECT_EQ(p->u.string.len, 4);
    std::string big(300, 'q');
    Value pb(json_new_string_printf("%s", big.c_str()));
    EXPECT_EQ(json_get_string(pb.get()), big);
    Value r(json_new_number_rounded(2.0 / 3.0, 3));
    EXPECT_EQ(r->u.number, 0.667);
    Value n(json_new_string_len("a\0b", 3));
    EXPECT_EQ(n->u.string.len, 3);
    EXPECT_EQ(memcmp(n->u.string.str, "a\0b", 4), 0);
    int arr[] = {1, 2, 3, 4};
    Value m(json_new_array_map(
            arr, sizeof(int), 4,
            [](const void *e, void *) -> JSONValue * {
                int k = *static_cast<const int *>(e);
                return k % 2 ? json_new_int(k * 10) : nullptr;
            },
            nullptr));
    EXPECT_EQ(strict(m.get()), "[10,30]");
}

TEST(JsonValue, ContainerGrowthAndRemove)
{
    Value o(json_new_object());
    json_object_set(o.get(), "a", json_new_int(1));
    EXPECT_EQ(o->u.object.capacity, 4);
    for (const char *k : {"b", "c", "d", "e"})
        json_object_set(o.get(), k, json_new_int(0));
    EXPECT_EQ(o->u.object.capacity, 6);
    EXPECT_EQ(json_object_remove(o.get(), "c"), 1);
    EXPECT_EQ(json_object_remove(o.get(), "zz"), 0);
    EXPECT_EQ(strict(o.get()), "{\"a\":1,\"b\":0,\"d\":0,\"e\":0}");
    // Setting an existing name replaces it in place.
    json_object_set(o.get(), "b", json_new_string("x"));
    EXPECT_EQ(strict(o.get()), "{\"a\":1,\"b\":\"x\",\"d\":0,\"e\":0}");
    EXPECT_EQ(json_object_size(o.get()), 4);
    EXPECT_EQ(json_array_length(o.get()), -1);

    Value a(json_new_array());
    json_array_push(a.get(), json_new_int(1));
    json_array_set(a.get(), 1, json_new_int(2));
    json_array_set(a.get(), 0, json_new_int(5));
    EXPECT_EQ(strict(a.get()), "[5,2]");
    EXPECT_EQ(json_array_get(a.get(), 2), nullptr);
    EXPECT_EQ(json_array_get(a.get(), -1), nullptr);
    const char *name = "junk";
    EXPECT_EQ(json_object_get_at(a.get(), 0, &name), nullptr);
    EXPECT_EQ(name, nullptr);
}

TEST(JsonValueDeath, TypeAssertions)
{
    Value a(json_new_array());
    Value o(json_new_object());
    EXPECT_DEATH(json_object_set(a.get(), "x", json_new_null()), "p->type == JSON_TYPE_OBJECT");
    EXPECT_DEATH(json_array_push(o.get(), json_new_null()), "p->type == JSON_TYPE_ARRAY");
    EXPECT_DEATH(json_array_set(a.get(), 1, json_new_null()), "idx");
}

TEST(JsonValue, TruthAndEquality)
{
    Value nan(json_new_number(NAN)), zero(json_new_number(0)), es(json_new_string("")),
            cz(json_new_complex(0, 0)), ci(json_new_complex(0, NAN)), o(json_new_object()),
            n(json_new_null());
    EXPECT_TRUE(json_is_true(nan.get()));
    EXPECT_FALSE(json_is_true(zero.get()));
    EXPECT_FALSE(json_is_true(es.get()));
    EXPECT_FALSE(json_is_true(cz.get()));
    EXPECT_TRUE(json_is_true(ci.get()));
    EXPECT_TRUE(json_is_true(o.get()));
    EXPECT_FALSE(json_is_true(n.get()));
    Value o2(json_new_object()), n2(json_new_null());
    EXPECT_FALSE(json_equal(o.get(), o2.get()));
    EXPECT_TRUE(json_equal(o.get(), o.get()));
    EXPECT_TRUE(json_equal(n.get(), n2.get()));
    Value s1(json_new_string_len("a\0b", 3)), s2(json_new_string_len("a\0c", 3));
    EXPECT_FALSE(json_equal(s1.get(), s2.get()));
}

TEST(JsonValue, MergeInto)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value dst(json_parse_string(ctx.get(), "{b: [9], c: 3}"));
    Value src(json_parse_string(ctx.get(), "{a: 1, b: [1, 2]}"));
    ASSERT_TRUE(dst && src);
    EXPECT_EQ(json_merge_into(dst.get(), src.get(), 1, 0), dst.get());
    EXPECT_EQ(relaxed(dst.get()), "{b:[1,2],c:3,a:1}");

    Value x(json_new_string("x")), one(json_new_number(1));
    EXPECT_EQ(json_merge_into(x.get(), one.get(), 0, 0), x.get());
    Value r(json_merge_into(x.get(), one.get(), 1, 0));
    ASSERT_NE(r.get(), x.get());
    EXPECT_EQ(strict(r.get()), "1");
}

TEST(JsonValue, LinkedDefaultsAndUnused)
{
    Ctx ctx(json_parse_ctx_new(1));
    ctx->warnings = 0;
    Value defaults(json_parse_string(ctx.get(), "{p: 1, q: 2, r: {s: 3}}"));
    Value cell(json_parse_string(ctx.get(), "{p: 5}"));
    json_merge_linked(cell.get(), defaults.get());
    EXPECT_EQ(relaxed(cell.get()), "{p:5,q:2,r:{s:3}}");
    int v;
    ASSERT_EQ(json_get_int_value(json_object_get(cell.get(), "p"), &v), 0);
    EXPECT_EQ(v, 5);
    ASSERT_EQ(json_get_int_value(json_object_get(cell.get(), "q"), &v), 0);
    EXPECT_EQ(v, 2);
    JSONValue *r = json_object_get(cell.get(), "r");
    json_object_get(r, "s");
    EXPECT_TRUE(json_object_get(defaults.get(), "p")->flags & JSON_FLAG_USED);
    // Reading through the linked copies marked the defaults: nothing unused.
    json_clear_used(defaults.get());
    json_object_get(cell.get(), "p");
    json_object_get(cell.get(), "q");
    json_object_get(r, "s");
    json_object_get(cell.get(), "r");
    EXPECT_EQ(json_check_unused(defaults.get(), 0), 0);
    // The cell itself reports nothing: its members are used or linked.
    EXPECT_EQ(json_check_unused(cell.get(), 0), 0);

    // Setting a member on a linked copy sets it in the origin too.
    JSONValue *link = json_object_set(r, "x", json_new_int(7));
    EXPECT_TRUE(link->flags & JSON_FLAG_LINKED);
    JSONValue *orig_r = json_object_get(defaults.get(), "r");
    EXPECT_EQ(link->origin, json_object_get(orig_r, "x"));
    EXPECT_EQ(relaxed(orig_r), "{s:3,x:7}");
    EXPECT_EQ(relaxed(r), "{s:3,x:7}");

    // Detached from the defaults, the cell outlives them.
    json_clear_origins(cell.get());
    defaults.reset();
    EXPECT_EQ(relaxed(cell.get()), "{p:5,q:2,r:{s:3,x:7}}");
}

TEST(JsonValue, CheckUnusedReportsInOrder)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v(json_parse(ctx.get(), "{a: 1,\n b: {c: 2}}", "cell.cfg", 1, 1));
    ASSERT_TRUE(v);
    testing::internal::CaptureStderr();
    EXPECT_EQ(json_check_unused(v.get(), 0), 3);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Warning: cell.cfg:1: unused property 'a'\n"
                   "Warning: cell.cfg:2: unused property 'b'\n"
                   "Warning: cell.cfg:2: unused property 'c'\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(json_check_unused(v.get(), 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: cell.cfg:1: unused property 'a'\n");
    json_object_get(v.get(), "a");
    json_mark_used(json_object_get(v.get(), "b"));
    ctx->warnings = 0;
    EXPECT_EQ(json_check_unused(v.get(), 0), 0);
}

TEST(JsonValue, ReplaceThroughLink)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value defaults(json_parse_string(ctx.get(), "{p: 1}"));
    Value cell(json_parse_string(ctx.get(), "{}"));
    json_merge_linked(cell.get(), defaults.get());
    JSONValue *p = json_object_get(cell.get(), "p");
    json_clear_used(defaults.get());
    json_replace(p, json_new_string("new"));
    EXPECT_EQ(relaxed(cell.get()), "{p:\"new\"}");
    JSONValue *dp = json_object_get(defaults.get(), "p");
    EXPECT_STREQ(json_get_string(dp), "new");
    EXPECT_TRUE(p->flags & JSON_FLAG_LINKED);
    EXPECT_EQ(p->origin, dp);
}

TEST(JsonValue, HiddenGoesToOrigin)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value defaults(json_parse_string(ctx.get(), "{p: 1}"));
    Value cell(json_parse_string(ctx.get(), "{}"));
    json_merge_linked(cell.get(), defaults.get());
    json_object_mark_hidden(cell.get(), "p");
    EXPECT_TRUE(defaults->u.object.members[0].value->flags & JSON_FLAG_HIDDEN);
    EXPECT_FALSE(cell->u.object.members[0].value->flags & JSON_FLAG_HIDDEN);
}

TEST(JsonValue, ErrorsWithFileLineAndContext)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v(json_parse(ctx.get(), "\n\n{\n\n\n\n\n\n\n\n\n x: 1}", "cell.cfg", 1, 1));
    ASSERT_TRUE(v);
    JSONValue *x = json_object_get(v.get(), "x");
    json_error(x, "bad %s", "thing");
    EXPECT_EQ(error_of(ctx.get()), "cell.cfg:12: bad thing");
    json_set_error_context(x, "LTE Cell #%d", 1);
    EXPECT_STREQ(json_get_error(x), "cell.cfg:12: bad thing (LTE Cell #1)");
    json_error_append(x, ", more");
    EXPECT_STREQ(json_get_error(x), "cell.cfg:12: bad thing, more (LTE Cell #1)");
    json_clear_error_context(x);
    EXPECT_STREQ(json_get_error(x), "cell.cfg:12: bad thing, more");
    json_parse_ctx_error(ctx.get(), "plain %d", 3);
    EXPECT_STREQ(json_get_error(x), "Error: plain 3");
    Value code(json_new_int(1));
    code->ctx = ctx.get();
    json_error(code.get(), "no file");
    EXPECT_STREQ(json_get_error(code.get()), "Error: no file");
    EXPECT_EQ(json_get_error(nullptr), nullptr);
}

TEST(JsonValueDeath, FatalExitsWithStatus10)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v(json_parse(ctx.get(), "{x: 1}", "a.cfg", 1, 1));
    EXPECT_EXIT(json_error_fatal(json_object_get(v.get(), "x"), "boom"),
                testing::ExitedWithCode(10), "a.cfg:1: boom");
    json_parse_ctx_error(ctx.get(), "cannot %s", "go");
    EXPECT_EXIT(json_parse_ctx_fatal(ctx.get()), testing::ExitedWithCode(10), "Error: cannot go");
}

TEST(JsonValue, DataUrlsAndFiles)
{
    Ctx ctx(json_parse_ctx_new(1));
    struct Case {
        const char *text;
        int len;
        const char *data;
        const char *type;
    } cases[] = {
            {"data:;base64,aGVsbG8=", 5, "hello", "text/plain"},
            {"data:application/json,{\"a\":1}", 7, "{\"a\":1}", "application/json"},
            {"data:,abc", 3, "abc", "text/plain"},
            {"data:text", -1, nullptr, nullptr},
            {"data:x;charset=y,abc", -1, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        Value v(json_new_string(c.text));
        v->ctx = ctx.get();
        uint8_t *data = nullptr;
        char *type = nullptr;
        int n = json_get_data_mime(v.get(), &data, &type);
        ASSERT_EQ(n, c.len) << c.text;
        if (n < 0) {
            EXPECT_EQ(error_of(ctx.get()), "Error: invalid syntax for data: URI");
            continue;
        }
        EXPECT_EQ(std::string((char *)data, n), c.data);
        EXPECT_EQ(data[n], 0);
        EXPECT_STREQ(type, c.type);
        tvk_free(data);
        tvk_free(type);
    }
    // A file path relative to the value's file, typed by its extension.
    char dir[] = "/tmp/json_data_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string f = std::string(dir) + "/msg.json";
    FILE *fp = fopen(f.c_str(), "w");
    fputs("{}", fp);
    fclose(fp);
    std::string cfg = std::string(dir) + "/enb.cfg";
    Value v(json_parse(ctx.get(), "{m: 'msg.json', n: 'nope.gser', k: 1}", cfg.c_str(), 1, 1));
    uint8_t *data = nullptr;
    char *type = nullptr;
    EXPECT_EQ(json_get_data_mime(json_object_get(v.get(), "m"), &data, &type), 2);
    EXPECT_STREQ(type, "application/json");
    tvk_free(data);
    tvk_free(type);
    EXPECT_EQ(json_get_data_mime(json_object_get(v.get(), "n"), &data, nullptr), -1);
    EXPECT_EQ(error_of(ctx.get()),
              cfg + ":1: can't open " + dir + "/nope.gser: No such file or directory");
    EXPECT_EQ(json_get_data_mime(json_object_get(v.get(), "k"), &data, nullptr), -1);
    char *dirpart = json_get_dir(v.get());
    EXPECT_EQ(std::string(dirpart), std::string(dir) + "/");
    tvk_free(dirpart);
    unlink(f.c_str());
    rmdir(dir);

    Value local(json_parse(ctx.get(), "{a: 'x/y'}", "enb.cfg", 1, 1));
    char *d = json_get_dir(local.get());
    EXPECT_STREQ(d, "./");
    tvk_free(d);
    char *path = json_resolve_path(json_object_get(local.get(), "a"));
    EXPECT_STREQ(path, "x/y");
    tvk_free(path);
}

} // namespace
