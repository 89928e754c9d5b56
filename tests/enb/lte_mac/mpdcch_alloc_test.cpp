// MPDCCH PRB sets and candidates of bandwidth-reduced UEs.
#include "mac_cell_fixture.h"

#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/pdcch_alloc.h"

#include <gtest/gtest.h>

namespace
{

struct BrCell : MacCell {
    BrCell() : MacCell(25)
    {
        cell->rb_params.cur_sf = 100;
    }
    ~BrCell()
    {
        br_dl_groups_free(cell);
    }
    uint64_t (*ring())[LTE_RB_MAP_WORDS]
    {
        return cell->da.rb_ring;
    }
    bool used(int rb, const uint64_t *m) const
    {
        return (m[rb >> 6] >> (rb & 63)) & 1;
    }
};

} // namespace

TEST(Mpdcch, PrbSetSharedOrRefused)
{
    BrCell bc;
    LteCell *c = bc.cell;
    int first = c->rb_map.bw.nb_first_prb[0];
    BrDlGroup *g = br_dl_group_get(c, bc.ring(), 0, 0, 4, 2, 1, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->first_prb, first);
    EXPECT_EQ(g->n_ecce, 16);
    // RBs marked in the current map and in the next valid subframe.
    for (int rb = first; rb < first + 4; rb++) {
        EXPECT_TRUE(bc.used(rb, c->da.rb_map));
        EXPECT_TRUE(bc.used(rb, c->da.rb_ring[101 % 128]));
        EXPECT_FALSE(bc.used(rb, c->da.rb_ring[102 % 128]));
    }
    EXPECT_EQ(br_dl_group_get(c, bc.ring(), 0, 0, 4, 2, 1, 0), g);       // shared
    EXPECT_EQ(br_dl_group_get(c, bc.ring(), 0, 0, 2, 2, 1, 0), nullptr); // other size
    EXPECT_EQ(br_dl_group_get(c, bc.ring(), 0, 0, 4, 2, 1, 1), nullptr); // other type
    // More repetitions: the missing subframe is reserved.
    EXPECT_EQ(br_dl_group_get(c, bc.ring(), 0, 0, 4, 3, 1, 0), g);
    EXPECT_TRUE(bc.used(first, c->da.rb_ring[102 % 128]));
    // A new set over used RBs: refused.
    c->da.rb_map[0] |= uint64_t(1) << c->rb_map.bw.nb_first_prb[3];
    EXPECT_EQ(br_dl_group_get(c, bc.ring(), 3, 0, 2, 1, 1, 0), nullptr);
    // Subframe 0: the central RBs (9..15) carry PBCH and synchronisation
    // signals, so a set of narrowband 1 (RBs 6..11) reaching them is refused.
    EXPECT_EQ(br_dl_group_get(c, bc.ring(), 1, 2, 4, 1, 1, 0), nullptr);
    EXPECT_NE(br_dl_group_get(c, bc.ring(), 1, 0, 2, 1, 1, 0), nullptr);
}

TEST(Mpdcch, CommonSearchSpaceCandidates)
{
    BrCell bc;
    LteCell *c = bc.cell;
    MpdcchCss css{0, 8, 0, 0, 1};
    BrDlGroupAlloc *a = mpdcch_alloc_css(c, bc.ring(), &css);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->first_ecce, 0);
    EXPECT_EQ(a->index, -1);
    a = mpdcch_alloc_css(c, bc.ring(), &css);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->first_ecce, 8);
    a = mpdcch_alloc_css(c, bc.ring(), &css); // setting 1: the 2-PRB set at offset 4
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->group->n_prb, 2);
    EXPECT_EQ(a->group->first_prb, c->rb_map.bw.nb_first_prb[0] + 4);
    EXPECT_EQ(mpdcch_alloc_css(c, bc.ring(), &css), nullptr);
    css.al = 12;
    EXPECT_EQ(mpdcch_alloc_css(c, bc.ring(), &css), nullptr);
}

TEST(Mpdcch, UeSpecificCandidates)
{
    BrCell bc;
    LteCell *c = bc.cell;
    uint32_t y_k[10] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    MpdcchUe ue{y_k, UE_STATE_CONNECTED, 1, 0, 0, 4, 0, 0, 1, -1, nullptr};
    // 4 PRBs, repetitions above 1: one candidate per level. AL 4 of 16
    // ECCEs: P = 4, M = 1 -> start 4 x ((7 + 0) mod 4) = 12.
    BrDlGroupAlloc *a = mpdcch_alloc_ue(c, bc.ring(), &ue, 4, 0, 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->first_ecce, 12);
    EXPECT_EQ(a->pmi, 0);
    EXPECT_EQ(mpdcch_alloc_ue(c, bc.ring(), &ue, 4, 0, 0, 0),
              nullptr); // its one candidate is taken
    // Force: AL 16 from ECCE 0 - overlaps the AL 4 candidate, refused.
    EXPECT_EQ(mpdcch_alloc_ue(c, bc.ring(), &ue, 4, 0, 0, 1), nullptr);
    // Waiting for Msg3: the CE level's common space.
    MpdcchCss css{3, 24, 0, 0, 0};
    MpdcchUe msg3 = ue;
    msg3.state = UE_STATE_RECV_MSG3;
    msg3.css = &css;
    a = mpdcch_alloc_ue(c, bc.ring(), &msg3, 4, 0, 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->n_ecce, 24);
    EXPECT_EQ(a->group->n_prb, 6);
}
