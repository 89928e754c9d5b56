// PRB range lists: builders, merge, configuration parser and printer.
#include "libltephy/rb_alloc.h"

#include "common/json.h"
#include "common/json_parse.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace
{
using Ranges = std::vector<std::pair<int, int>>;

Ranges
ranges_of(const RbAlloc &l)
{
    Ranges r;
    for (int i = 0; i < l.n_ranges; i++)
        r.emplace_back(l.ranges[i].start, l.ranges[i].len);
    return r;
}

struct List {
    RbAlloc l{};
    ~List()
    {
        tvk_free(l.ranges);
    }
};

struct Json {
    JSONParseContext *ctx = json_parse_ctx_new(1);
    JSONValue *v = nullptr;
    explicit Json(const char *text)
    {
        v = json_parse(ctx, text, "prb.cfg", 1, 0);
    }
    ~Json()
    {
        json_free(v);
        json_parse_ctx_free(ctx);
    }
};
} // namespace

TEST(RbAlloc, OneRange)
{
    List a;
    ASSERT_NE(lte_prb_range_init(&a.l, 7, 5), nullptr);
    EXPECT_EQ(ranges_of(a.l), (Ranges{{7, 5}}));
    EXPECT_EQ(a.l.n_prb, 5);
}

TEST(RbAlloc, AddPrbGrowsAndJoins)
{
    List a;
    int cap = 0;
    // 0..9 then every other PRB from 20: one range then 40 single ranges.
    for (int p = 0; p < 10; p++)
        ASSERT_EQ(rb_alloc_add_prb(&a.l, &cap, p), 0);
    for (int p = 20; p < 100; p += 2)
        ASSERT_EQ(rb_alloc_add_prb(&a.l, &cap, p), 0);
    ASSERT_EQ(a.l.n_ranges, 41);
    EXPECT_GE(cap, 41);
    EXPECT_EQ(a.l.n_prb, 50);
    EXPECT_EQ(a.l.ranges[0].start, 0);
    EXPECT_EQ(a.l.ranges[0].len, 10);
    EXPECT_EQ(a.l.ranges[40].start, 98);
    EXPECT_EQ(a.l.ranges[40].len, 1);
}

TEST(RbAlloc, FromRbgBitmap)
{
    struct Case {
        int p, count, base, low, high;
        uint32_t bitmap;
        Ranges want;
        int n_prb;
    };
    const Case cases[] = {
            // N_RB 25, P 2: 13 RBGs, all set: one range clipped at 25.
            {2, 13, 0, 0, 25, 0x1fff, {{0, 25}}, 25},
            // N_RB 50, P 3: RBG 0, 2..3, 16 (last, 2 PRBs).
            {3,
             17,
             0,
             0,
             50,
             (1u << 16) | (1u << 14) | (1u << 13) | 1u,
             {{0, 3}, {6, 6}, {48, 2}},
             11},
            // Base and low bound: RBGs 0 and 1 of size 4 from PRB 10, low 12.
            {4, 4, 10, 12, 100, 0xc, {{12, 6}}, 6},
            {4, 4, 0, 0, 16, 0, {}, 0},
    };
    for (const Case &c : cases) {
        List a;
        ASSERT_EQ(rb_alloc_from_rbg_bitmap(&a.l, c.p, c.count, c.base, c.low, c.high, c.bitmap), 0);
        EXPECT_EQ(ranges_of(a.l), c.want) << std::hex << c.bitmap;
        EXPECT_EQ(a.l.n_prb, c.n_prb);
    }
}

TEST(RbAlloc, FromPrbMap)
{
    const uint8_t map[12] = {1, 1, 0, 0, 3, 0, 1, 1, 1, 0, 0, 1};
    List a;
    ASSERT_EQ(rb_alloc_from_prb_map(&a.l, map, 12, 5), 0);
    EXPECT_EQ(ranges_of(a.l), (Ranges{{5, 2}, {9, 1}, {11, 3}, {16, 1}}));
    EXPECT_EQ(a.l.n_prb, 7);
    List b;
    const uint8_t none[3] = {0, 0, 0};
    ASSERT_EQ(rb_alloc_from_prb_map(&b.l, none, 3, 0), 0);
    EXPECT_EQ(b.l.n_ranges, 0);
    EXPECT_EQ(b.l.ranges, nullptr);
}

TEST(RbAlloc, MergeJoinsTouchingRanges)
{
    List a;
    a.l.ranges = static_cast<RbRange *>(tvk_malloc(5 * sizeof(RbRange)));
    const RbRange in[5] = {{0, 2}, {2, 3}, {5, 1}, {8, 2}, {10, 4}};
    for (int i = 0; i < 5; i++)
        a.l.ranges[i] = in[i];
    a.l.n_ranges = 5;
    a.l.n_prb = 12;
    rb_alloc_merge(&a.l);
    EXPECT_EQ(ranges_of(a.l), (Ranges{{0, 6}, {8, 6}}));
    EXPECT_EQ(a.l.n_prb, 12);
}

TEST(RbAlloc, Printer)
{
    List a;
    a.l.ranges = static_cast<RbRange *>(tvk_malloc(3 * sizeof(RbRange)));
    a.l.ranges[0] = {0, 6};
    a.l.ranges[1] = {10, 1};
    a.l.ranges[2] = {20, 12};
    a.l.n_ranges = 2;
    char buf[64];
    EXPECT_STREQ(lte_get_prb_str(buf, sizeof(buf), &a.l), "0:6,10");
    a.l.n_ranges = 3;
    lte_get_prb_str2(buf, sizeof(buf), &a.l, 100);
    EXPECT_STREQ(buf, "100:6,110,120:12");
    char small[6];
    lte_get_prb_str2(small, sizeof(small), &a.l, 0);
    EXPECT_STREQ(small, "0:6,1");
    char one[1];
    lte_get_prb_str2(one, 1, &a.l, 0);
    EXPECT_STREQ(one, "");
    a.l.n_ranges = 0;
    EXPECT_STREQ(lte_get_prb_str(buf, sizeof(buf), &a.l), "");
    EXPECT_DEATH(lte_get_prb_str2(buf, 0, &a.l, 0), "buf_size >= 1");
}

TEST(RbAllocParse, ValidLists)
{
    struct Case {
        const char *text;
        int n_max;
        Ranges want;
        int n_prb;
    };
    const Case cases[] = {
            {"[{start: 0, len: 3}, {start: 3, end: 5}]", 10, {{0, 5}}, 5},
            {"[{start: 2, end: 4}, {start: 6, len: 4}]", 10, {{2, 2}, {6, 4}}, 6},
            {"[{start: 0, len: 1}, {start: 1, len: 1}, {start: 2, len: 1}, {start: 9, len: 1}]",
             10,
             {{0, 3}, {9, 1}},
             4},
            {"[{start: 0, len: 100, end: 3}]", 100, {{0, 100}}, 100},
    };
    for (const Case &c : cases) {
        Json j(c.text);
        ASSERT_NE(j.v, nullptr) << c.text;
        List a;
        ASSERT_EQ(parse_prb_list(j.v, &a.l, c.n_max), 0) << c.text;
        EXPECT_EQ(ranges_of(a.l), c.want) << c.text;
        EXPECT_EQ(a.l.n_prb, c.n_prb) << c.text;
    }
}

TEST(RbAllocParse, Errors)
{
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
            {"[]", "prb.cfg:1: The PRB list must contain at least one element"},
            {"{start: 0, len: 2}", "prb.cfg:1: The PRB list must contain at least one element"},
            {"3", "prb.cfg:1: The PRB list must contain at least one element"},
            {"[{start: 0, len: 2},\n {start: 4}]", "prb.cfg:2: 'len' or 'end' property expected"},
    };
    for (const Case &c : cases) {
        Json j(c.text);
        ASSERT_NE(j.v, nullptr) << c.text;
        List a;
        EXPECT_EQ(parse_prb_list(j.v, &a.l, 10), -1) << c.text;
        ASSERT_NE(json_get_error(j.v), nullptr);
        EXPECT_STREQ(json_get_error(j.v), c.error);
    }
}

// Bad integers are the configuration reader's fatal errors (exit status 10).
TEST(RbAllocParseDeathTest, BadIntegersExit)
{
    const char *cases[] = {
            "[{start: 0, len: 4}, {start: 3, len: 1}]", // starts before the previous end
            "[{start: 10, len: 1}]",                    // start beyond n_max - 1
            "[{start: 2, len: 9}]",                     // len beyond n_max - start
            "[{start: 2, end: 2}]",                     // end not after start
            "[{start: 2, end: 11}]",                    // end beyond n_max
            "[{len: 2}]",                               // start missing
    };
    for (const char *t : cases) {
        EXPECT_EXIT(
                {
                    Json j(t);
                    RbAlloc l{};
                    parse_prb_list(j.v, &l, 10);
                },
                testing::ExitedWithCode(10), "prb.cfg:1:")
                << t;
    }
}
