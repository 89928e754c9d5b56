// Per-subframe DL masks: PRS occasions with muting, DL SPS slots, marks over
// several valid subframes.
#include "mac_cell_fixture.h"

#include "enb/lte_mac/rb_alloc.h"

#include <gtest/gtest.h>

TEST(DlMask, PrsOccasionsAndMuting)
{
    LteRbCellParams p{};
    p.prs_n = 2;
    p.prs_period = 160;
    p.prs_offset = 10;
    struct Case {
        int sf, muting_bits;
        uint16_t muting;
        int expect;
    };
    const Case cases[] = {
            {10, 0, 0, 1},       {11, 0, 0, 1},          {12, 0, 0, 0}, {9, 0, 0, 0},
            {170, 0, 0, 1},      {10240 - 150, 0, 0, 1}, // (s - D) mod 10240 = 10080: 10080 mod 160
                                                         // = 0
            {10, 2, 0x8000, 1},  {170, 2, 0x8000, 0},    // occasion 1 muted (bit 14 clear)
            {330, 2, 0x8000, 1},
    };
    for (const Case &c : cases) {
        p.prs_muting_bits = c.muting_bits;
        p.prs_muting = c.muting;
        EXPECT_EQ(prs_subframe_check(&p, c.sf), c.expect) << c.sf;
    }
}

TEST(DlMask, BuildResetPrsSpsAndMarks)
{
    MacCell mc(25);
    LteCell *c = mc.cell;
    LteRbCellParams &p = c->rb_params;
    p.prs_n = 1;
    p.prs_period = 20;
    p.prs_offset = 0;
    p.prs_mask[0] = 0xF0;
    p.sps_interval[0] = 20;
    p.sps_slots[0] = 40;
    p.sps_used[0][25] = 1; // second slot of position 5
    p.sps_rb_start[0] = 20;
    p.sps_rb_len[0] = 3;
    auto *ring = c->da.rb_ring;
    ring[40][0] = 0xFFFF;
    dl_sf_rb_mask_build(c, ring, 40, 1); // PRS subframe, no SPS (slot 0 free)
    EXPECT_EQ(ring[40][0], c->dl_rb_mask[0] | 0xF0);
    dl_sf_rb_mask_build(c, ring, 45, 1); // SPS at slot 25
    EXPECT_EQ(ring[45][0], c->dl_rb_mask[0] | (uint64_t(7) << 20));
    dl_sf_rb_mask_build(c, ring, 41, 0); // no reset: keeps what was there
    EXPECT_EQ(ring[41][0], c->dl_rb_mask[0]);
    // Marks: from the current subframe advanced by one, three subframes.
    p.cur_sf = 10238;
    dl_rb_mark_subframes(c, 2, 2, 3, nullptr, 1);
    for (int sf : {10239, 0, 1})
        EXPECT_EQ(ring[sf % 128][0] & 0xC, 0xCu) << sf;
    EXPECT_EQ(ring[2][0] & 0xC, 0u);
    EXPECT_EQ(ring[10238 % 128][0] & 0xC, 0u);
}

// TS 36.211 Table 6.10.4.3-1.
TEST(DlMask, PrsConfigurationIndex)
{
    struct Case {
        int i, period, offset;
    };
    const Case cases[] = {{0, 160, 0},     {159, 160, 159},    {160, 320, 0}, {1119, 640, 639},
                          {1120, 1280, 0}, {2399, 1280, 1279}, {2400, 5, 0},  {2414, 10, 9},
                          {2434, 20, 19},  {2474, 40, 39},     {2554, 80, 79}};
    for (const Case &c : cases) {
        int t = -1, d = -1;
        ASSERT_EQ(lte_prs_period_offset(c.i, &t, &d), 0) << c.i;
        EXPECT_EQ(t, c.period) << c.i;
        EXPECT_EQ(d, c.offset) << c.i;
    }
    int t, d;
    EXPECT_EQ(lte_prs_period_offset(2555, &t, &d), -1);
    EXPECT_EQ(lte_prs_period_offset(-1, &t, &d), -1);
}
