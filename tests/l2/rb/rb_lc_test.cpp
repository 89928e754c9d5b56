// Token buckets, logical-channel views and identity allocation of a bearer set.
#include "rb_harness.h"

using namespace rb_test;

namespace
{

TEST(RbBucket, RefillCapsAtCapacityAndElapsedCap)
{
    TimerWheel w{};
    lte_timer_wheel_init(&w, 16, 1000);
    RbBucket b{};
    rb_bucket_set(&b, &w, 1000, 50);
    EXPECT_EQ(b.capacity, 50000);
    EXPECT_EQ(b.elapsed_max, 0x3fffffff / 1000);
    rb_bucket_refill(&b, 1000 + 10000); // idle 10 s
    EXPECT_EQ(b.level, 50000);
    // A 9000-byte packet with level 1 goes; the next waits until the level
    // is back at 0.
    b.level = 1;
    b.last = w.tick;
    EXPECT_EQ(rb_bucket_admit(&b, 9000), 1);
    EXPECT_EQ(b.level, -8999);
    EXPECT_EQ(rb_bucket_admit(&b, 10), 0);
    w.tick += 8;
    EXPECT_EQ(rb_bucket_admit(&b, 10), 0); // -999
    w.tick += 1;
    EXPECT_EQ(rb_bucket_admit(&b, 10), 1); // 1
    // Charges saturate.
    b.level = RB_BUCKET_LEVEL_MIN + 5;
    rb_bucket_charge(&b, 1000);
    EXPECT_EQ(b.level, RB_BUCKET_LEVEL_MIN);
    // Rate 0: elapsed cap 0x3fffffff, never refills.
    rb_bucket_set(&b, &w, 0, 100);
    EXPECT_EQ(b.elapsed_max, 0x3fffffff);
    rb_bucket_charge(&b, 1);
    w.tick += 100000;
    EXPECT_EQ(rb_bucket_admit(&b, 1), 0);
    // Time going backwards changes nothing.
    rb_bucket_set(&b, &w, 10, 100);
    rb_bucket_refill(&b, w.tick - 50);
    EXPECT_EQ(b.level, 0);
    EXPECT_EQ(b.last, w.tick);
    lte_timer_wheel_end(&w);
}

TEST(RbBucket, AmbrStartsClosedOnTheBaseStationSide)
{
    Pair pr(MAC_RAT_LTE);
    EXPECT_EQ(pr.enb.dl_ambr.rate, 0);
    EXPECT_EQ(pr.enb.dl_ambr.elapsed_max, 0x3fffffff);
    EXPECT_EQ(rb_bucket_admit(&pr.enb.dl_ambr, 100), 1);
    lte_timer_wheel_run(&pr.wheel, 1000);
    EXPECT_EQ(rb_bucket_admit(&pr.enb.dl_ambr, 100), 0); // stays negative
    rbs_set_dl_ambr(&pr.enb, 100, 10);
    EXPECT_EQ(pr.enb.dl_ambr.capacity, 1000);
    EXPECT_EQ(pr.enb.dl_ambr.level, 0);
    EXPECT_EQ(rb_bucket_admit(&pr.enb.dl_ambr, 100), 1);
}

TEST(RbBucket, UplinkAccountingChargesGroupOrAmbr)
{
    Pair pr(MAC_RAT_NR);
    rbs_set_ul_ambr(&pr.enb, 0, 0);
    Upper up_enb, up_ue;
    RbParams g = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up_enb);
    g.lcg = 2;
    g.mbr = RbBitrates{1, 100, 40, 20};
    RbParams n = params(MAC_RAT_NR, RB_TYPE_DRB, 2, 5, 6, &up_enb);
    n.lcg = 3;
    ASSERT_TRUE(rb_alloc(&pr.enb, &g) && rb_alloc(&pr.enb, &n));
    RbParams gu = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up_ue);
    RbParams nu = params(MAC_RAT_NR, RB_TYPE_DRB, 2, 5, 6, &up_ue);
    Rb *u1 = rb_alloc(&pr.ue, &gu), *u2 = rb_alloc(&pr.ue, &nu);
    ASSERT_TRUE(u1 && u2);
    pr.enb.lcg[2].ul_credit = 250;
    ASSERT_EQ(rb_send_sdu(u1, packet(pattern(1, 300)), false, 0), 1);
    ASSERT_EQ(rb_send_sdu(u2, packet(pattern(2, 200)), false, 0), 1);
    pr.pump_once(&pr.ue, &pr.enb);
    ASSERT_EQ(up_enb.sdus.size(), 2u);
    // The PDCP PDU (SN and header) reaches the account, as RLC delivers it.
    EXPECT_EQ(pr.enb.lcg[2].gbr.level, -302);
    EXPECT_EQ(pr.enb.lcg[2].ul_credit, 0);
    EXPECT_EQ(pr.enb.ul_ambr.level, -202);
}

TEST(RbLcg, GroupsPrioritiesAndGbr)
{
    Pair pr(MAC_RAT_LTE);
    Upper up;
    RbParams s1 = params(MAC_RAT_LTE, RB_TYPE_SRB, 1, 1, 1, &up);
    s1.lcg = 0;
    RbParams d1 = params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 3, 9, &up);
    d1.lcg = 2;
    d1.mbr = RbBitrates{1, 200, 50, 30};
    RbParams d2 = params(MAC_RAT_LTE, RB_TYPE_DRB, 2, 4, 7, &up);
    d2.lcg = 2;
    d2.mbr = RbBitrates{1, 300, 70, 20};
    RbParams d3 = params(MAC_RAT_LTE, RB_TYPE_DRB, 3, 5, 8, &up);
    d3.lcg = 3;
    d3.activity_mask = 2;
    RbParams d4 = params(MAC_RAT_LTE, RB_TYPE_DRB, 4, 0, 2, &up); // no channel
    d4.lcg = 1;
    for (RbParams *p : {&s1, &d1, &d2, &d3, &d4})
        ASSERT_TRUE(rb_alloc(&pr.enb, p));
    EXPECT_EQ(pr.enb.lcg_count, 4);
    const RbLcg *l = pr.enb.lcg;
    EXPECT_EQ(l[2].gbr_active, 1);
    EXPECT_EQ(l[2].gbr_only, 1);
    EXPECT_EQ(l[2].gbr.rate, 120);
    EXPECT_EQ(l[2].gbr.capacity, 120 * 20);
    EXPECT_EQ(l[2].priority, 7);
    EXPECT_EQ(l[3].gbr_active, 0); // no MBR bucket
    EXPECT_EQ(l[3].active, 0);     // downlink-only activity
    EXPECT_EQ(l[2].active, 1);
    EXPECT_EQ(l[1].priority, RB_LCG_PRIO_NONE);
    std::vector<int> order;
    for (const RbLcg *g = pr.enb.lcg_list; g; g = g->next)
        order.push_back(g->index);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3})); // group 1 has no channel
    // A non-GBR bearer joining group 2 ends "GBR only".
    RbParams d5 = params(MAC_RAT_LTE, RB_TYPE_DRB, 5, 6, 10, &up);
    d5.lcg = 2;
    Rb *b5 = rb_alloc(&pr.enb, &d5);
    ASSERT_TRUE(b5);
    EXPECT_EQ(l[2].gbr_only, 0);
    EXPECT_EQ(l[2].gbr_active, 1);
    // Bit-rate change rebuilds the views.
    RbBitrates br{1, 100, 30, 10};
    rb_set_bitrates(b5, &br);
    EXPECT_EQ(l[2].gbr_only, 1);
    EXPECT_EQ(l[2].gbr.rate, 150);
    EXPECT_EQ(l[2].gbr.capacity, 1500);
    // UE side: no GBR accounting.
    Upper upu;
    ASSERT_TRUE(rb_alloc(&pr.ue, &d1));
    EXPECT_EQ(pr.ue.lcg[2].gbr_active, 0);
}

TEST(RbLcg, ChannelBitmaps)
{
    Pair pr(MAC_RAT_NR);
    Upper up;
    RbParams s1 = params(MAC_RAT_NR, RB_TYPE_SRB, 1, 1, 1, &up);
    s1.activity_mask = 0;
    RbParams d1 = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up);
    d1.activity_mask = 2; // downlink
    RbParams d2 = params(MAC_RAT_NR, RB_TYPE_DRB, 2, 5, 6, &up);
    d2.activity_mask = 1; // uplink
    d2.mbr = RbBitrates{1, 10, 10, 10};
    Rb *a = rb_alloc(&pr.enb, &s1);
    Rb *b = rb_alloc(&pr.enb, &d1);
    Rb *c = rb_alloc(&pr.enb, &d2);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pr.enb.lc_ambr_exempt, 0x80000000u | 0x20000000u);
    EXPECT_EQ(pr.enb.lc_activity, 0x40000000u);
    // Has-data bit follows the bearer when the list is renumbered.
    ASSERT_EQ(rb_send_sdu(c, packet(pattern(1, 10)), false, 0), 1);
    EXPECT_EQ(pr.enb.lc_has_data, 0x20000000u);
    RbParams s0 = params(MAC_RAT_NR, RB_TYPE_SRB, 2, 2, 0, &up);
    ASSERT_TRUE(rb_alloc(&pr.enb, &s0));
    EXPECT_EQ(c->lc_index, 3);
    EXPECT_EQ(pr.enb.lc_has_data, 0x10000000u);
    EXPECT_EQ(pr.enb.lc_priority[3], 6);
    rb_free(a, true);
    EXPECT_EQ(c->lc_index, 2);
    EXPECT_EQ(pr.enb.lc_has_data, 0x20000000u);
    // UE side: uplink is the transmit direction.
    ASSERT_TRUE(rb_alloc(&pr.ue, &d2));
    EXPECT_EQ(pr.ue.lc_activity, 0x80000000u);
}

struct LcidCase {
    int rat, nb_iot, ext;
    std::vector<int> used;
    int expect;
};

class RbLcid : public ::testing::TestWithParam<LcidCase>
{
};

TEST_P(RbLcid, Allocation)
{
    const LcidCase &c = GetParam();
    Pair pr(c.rat, c.nb_iot, c.ext ? RBS_MAC_FLAG_EXT_LCID : 0);
    Upper up;
    int id = 1;
    for (int lcid : c.used) {
        RbParams p = params(c.rat, RB_TYPE_DRB, id++, lcid, 5, &up, RLC_UM);
        ASSERT_TRUE(rb_alloc(&pr.enb, &p));
    }
    EXPECT_EQ(rbs_alloc_lcid(&pr.enb), c.expect);
}

static std::vector<int>
range(int a, int b)
{
    std::vector<int> v;
    for (int i = a; i <= b; i++)
        v.push_back(i);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Bearers, RbLcid,
                         ::testing::Values(LcidCase{MAC_RAT_NR, 0, 0, {4, 5, 7}, 6},
                                           LcidCase{MAC_RAT_NR, 0, 0, {}, 4},
                                           LcidCase{MAC_RAT_NR, 0, 0, range(4, 31), -1},
                                           LcidCase{MAC_RAT_LTE, 0, 0, {}, 3},
                                           LcidCase{MAC_RAT_LTE, 0, 1, range(3, 10), 32},
                                           LcidCase{MAC_RAT_LTE, 0, 0, range(3, 10), -1},
                                           LcidCase{MAC_RAT_LTE, 0, 1, range(3, 10), 32},
                                           LcidCase{MAC_RAT_LTE, 1, 0, {}, 4}));

TEST(RbIds, MrbLcidAndDrbIdentities)
{
    Pair pr(MAC_RAT_NR);
    Upper up;
    EXPECT_EQ(mrb_alloc_lcid(&pr.enb), 1);
    RbParams s = params(MAC_RAT_NR, RB_TYPE_SRB, 1, 1, 1, &up);
    ASSERT_TRUE(rb_alloc(&pr.enb, &s));
    EXPECT_EQ(mrb_alloc_lcid(&pr.enb), 2);
    EXPECT_EQ(rbs_alloc_drb_id(&pr.enb), 1);
    Rb *d[2];
    for (int i = 0; i < 2; i++) {
        RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, i + 1, 4 + i, 5, &up);
        d[i] = rb_alloc(&pr.enb, &p);
        ASSERT_TRUE(d[i]);
    }
    EXPECT_EQ(pr.enb.drb_mask, 0xC0000000u);
    EXPECT_EQ(rbs_alloc_drb_id(&pr.enb), 3);
    RbParams p32 = params(MAC_RAT_NR, RB_TYPE_DRB, 32, 9, 5, &up);
    ASSERT_TRUE(rb_alloc(&pr.ue, &p32));
    RbParams p3 = params(MAC_RAT_NR, RB_TYPE_DRB, 3, 10, 5, &up);
    ASSERT_TRUE(rb_alloc(&pr.ue, &p3));
    EXPECT_EQ(pr.ue.drb_mask, 0x20000001u);
    EXPECT_EQ(rbs_alloc_drb_id2(&pr.enb, &pr.ue), 4);
    EXPECT_EQ(rbs_drb_ids_available(&pr.enb, 30), 1);
    EXPECT_EQ(rbs_drb_ids_available(&pr.enb, 31), 0);
    EXPECT_EQ(rbs_drb_ids_available2(&pr.enb, &pr.ue, 28), 1);
    EXPECT_EQ(rbs_drb_ids_available2(&pr.enb, &pr.ue, 29), 0);
    EXPECT_EQ(rbs_drb_ids_available2(&pr.enb, &pr.ue, 0), 1);
    // A released DRB keeps its bit until the mask is recomputed.
    rb_free(d[0], true);
    EXPECT_EQ(rbs_alloc_drb_id(&pr.enb), 3);
    rbs_update_drb_mask(&pr.enb);
    EXPECT_EQ(pr.enb.drb_mask, 0x40000000u);
    EXPECT_EQ(rbs_alloc_drb_id(&pr.enb), 1);
    Pair lte(MAC_RAT_LTE);
    EXPECT_DEATH(mrb_alloc_lcid(&lte.enb), "r->rat == MAC_RAT_NR");
}

} // namespace
