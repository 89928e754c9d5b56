// Downlink of LTE-M UEs: the PRB searches of the BR PDSCH over its
// repetitions and the free test of an MPDCCH PRB range over a window.
#include "mac_cell_fixture.h"

#include "enb/lte_cell/mbms_cfg.h"
#include "enb/lte_mac/br_dl.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

struct BrDlCell : MacCell {
    explicit BrDlCell(int n_rb = 25, bool tdd = false, const char *sf_type = nullptr)
        : MacCell(n_rb, -1, 1, tdd, sf_type, tdd ? 10 : 0)
    {
        cell->br.enabled = 1;
        cell->br.forced_pdsch_nb = -1;
        set_cur(100);
        for (int k = 0; k < LTE_DL_RB_RING; k++)
            dl_sf_rb_mask_build(cell, cell->da.rb_ring, k, 1);
        std::memcpy(cell->da.rb_map, cell->da.rb_ring[100 % LTE_DL_RB_RING], 16);
    }
    void set_cur(int sf)
    {
        cell->rb_params.cur_sf = sf;
        cell->rb_params.cur_sf_idx = sf % 10;
    }
    int nb_first(int nb) const { return cell->rb_map.bw.nb_first_prb[nb]; }
    void use(int sf, int first, int count)
    {
        uint64_t *m = sf == cell->rb_params.cur_sf ? cell->da.rb_map
                                                    : cell->da.rb_ring[sf % LTE_DL_RB_RING];
        for (int k = first; k < first + count; k++)
            m[k >> 6] |= uint64_t(1) << (k & 63);
    }
    static bool used(const uint64_t *m, int k) { return (m[k >> 6] >> (k & 63)) & 1; }
    static std::vector<int> used_list(const uint64_t *m, int n_rb)
    {
        std::vector<int> v;
        for (int k = 0; k < n_rb; k++)
            if (used(m, k))
                v.push_back(k);
        return v;
    }
};

std::vector<int>
seq(int a, int n)
{
    std::vector<int> v;
    for (int k = 0; k < n; k++)
        v.push_back(a + k);
    return v;
}

} // namespace

// Narrowbands of TS 36.211 6.2.7: 25 RBs (odd) leave the middle RB 12 out.
TEST(BrPdschMask, CentralNarrowbandsFromTheFirstSyncSubframe)
{
    BrDlCell bc(25);
    LteCell *c = bc.cell;
    ASSERT_EQ(c->rb_map.bw.n_nb, 4);
    ASSERT_EQ(bc.nb_first(1), 6);
    ASSERT_EQ(bc.nb_first(2), 13);
    uint64_t m[2];
    // Subframes 102, 103 (FDD: no sync) - only what the maps hold.
    bc.use(102, 0, 2);
    bc.use(103, 20, 1);
    br_pdsch_mask(c, m, 2, nullptr, 102);
    EXPECT_EQ(BrDlCell::used_list(m, 25), (std::vector<int>{0, 1, 20}));
    // 102..105: subframe 104 carries paging, so RBs 6..18 (13 on an odd band).
    br_pdsch_mask(c, m, 4, nullptr, 102);
    std::vector<int> want{0, 1};
    for (int k = 6; k <= 18; k++)
        want.push_back(k);
    want.push_back(20);
    EXPECT_EQ(BrDlCell::used_list(m, 25), want);
    // A br_only cell keeps the centre.
    c->br.br_only = 1;
    br_pdsch_mask(c, m, 4, nullptr, 102);
    EXPECT_EQ(BrDlCell::used_list(m, 25), (std::vector<int>{0, 1, 20}));
}

TEST(BrPdschMask, RepetitionsFollowTheValidSubframesEvenBand)
{
    BrDlCell bc(50);
    LteCell *c = bc.cell;
    LteSfPattern pat{};
    pat.enabled = 1;
    for (int k = 0; k < 40; k++)
        pat.valid[k] = (k % 10 == 1 || k % 10 == 3);
    lte_sf_pattern_init(&pat);
    bc.use(102, 40, 1); // skipped: not valid
    bc.use(103, 41, 1);
    bc.use(111, 42, 1);
    bc.use(113, 43, 1); // beyond two repetitions
    uint64_t m[2];
    br_pdsch_mask(c, m, 2, &pat, 102);
    EXPECT_EQ(BrDlCell::used_list(m, 50), (std::vector<int>{41, 42}));
    // TDD: subframe 1 carries the PSS; 50 RBs: 12 RBs from narrowband 3.
    BrDlCell td(50, true, "DSUUDDSUUD");
    td.cell->br.br_only = 0;
    br_pdsch_mask(td.cell, m, 1, nullptr, 101);
    EXPECT_EQ(BrDlCell::used_list(m, 50), seq(td.nb_first(3), 12));
    br_pdsch_mask(td.cell, m, 1, nullptr, 104);
    EXPECT_TRUE(BrDlCell::used_list(m, 50).empty());
}

TEST(BrPdschNbAlloc, OrderOfNarrowbands)
{
    BrDlCell bc(50);
    LteCell *c = bc.cell;
    uint64_t m[2];
    MacCell::mark_from(m, 50);
    int nb = -1;
    // Bottom up: narrowband 0, offset 0; top down: the last one, top PRBs.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 3, -1, 0, 0), 0);
    EXPECT_EQ(nb, 0);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 3, -1, 1, 0), 3);
    EXPECT_EQ(nb, 7);
    // The preferred narrowband wins, and the forced one before it.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 2, 5, 0, 0), 0);
    EXPECT_EQ(nb, 5);
    c->br.forced_pdsch_nb = 2;
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 2, 5, 0, 0), 0);
    EXPECT_EQ(nb, 2);
    // A full forced narrowband falls back to the preferred one.
    for (int k = 0; k < 6; k++)
        m[0] |= uint64_t(1) << (bc.nb_first(2) + k);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 2, 5, 0, 0), 0);
    EXPECT_EQ(nb, 5);
    c->br.forced_pdsch_nb = -1;
    // Partly used narrowband 0: the free run after the used RBs.
    MacCell::mark_from(m, 50);
    m[0] |= 0x6; // RBs 1, 2: offsets 0 and 1 of narrowband 0
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 4, -1, 0, 0), 2);
    EXPECT_EQ(nb, 0);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, -1, 0, 0), 0);
    EXPECT_EQ(nb, 1);
    // Nothing free: -7.
    m[0] = ~uint64_t(0);
    m[1] = ~uint64_t(0);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 1, -1, 0, 0), ALLOC_CRB_BR_FAILURE);
}

TEST(BrPdschNbAlloc, LargeAllocationsLeaveTheCentreLast)
{
    // 50 RBs: narrowbands 3 (RBs 19..24) and 4 (25..30) hold the centre.
    BrDlCell bc(50);
    LteCell *c = bc.cell;
    uint64_t m[2];
    MacCell::mark_from(m, 50);
    // Every narrowband but 3 and 4 is full.
    for (int nb = 0; nb < 8; nb++)
        if (nb != 3 && nb != 4)
            for (int k = 0; k < 6; k++)
                m[0] |= uint64_t(1) << (bc.nb_first(nb) + k);
    int nb = -1;
    // 5 RBs top down would reach narrowband 4 first: it is searched away
    // from the centre (upwards), offset 1.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, -1, 1, 0), 1);
    EXPECT_EQ(nb, 4);
    // Bottom up: narrowband 3 from its low side.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, -1, 0, 0), 0);
    EXPECT_EQ(nb, 3);
    // With narrowband 7 free again, 5 RBs go there before the centre even
    // bottom up; 4 RBs still take narrowband 3.
    for (int k = 0; k < 6; k++)
        m[0] &= ~(uint64_t(1) << (bc.nb_first(7) + k));
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, -1, 0, 0), 0);
    EXPECT_EQ(nb, 7);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 4, -1, 0, 0), 0);
    EXPECT_EQ(nb, 3);
}

TEST(BrPdschNbAlloc, WideWindowEdges)
{
    BrDlCell bc(50);
    LteCell *c = bc.cell;
    uint64_t m[2];
    MacCell::mark_from(m, 50);
    const int f = bc.nb_first(2); // 13
    // Narrowband 2 has only its lowest 4 RBs free; RBs below it are free.
    for (int k = 4; k < 6; k++)
        m[0] |= uint64_t(1) << (f + k);
    int nb = -1;
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, 2, 0, 1), -2);
    EXPECT_EQ(nb, 2);
    // Without the wide window it goes to another narrowband.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, 2, 0, 0), 0);
    EXPECT_EQ(nb, 0);
    // Inside positions first, even with the wide window.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 4, 2, 0, 1), 0);
    EXPECT_EQ(nb, 2);
    // Upper edge: low RBs used, [8 - 4, 8) free.
    MacCell::mark_from(m, 50);
    for (int k = -2; k < 4; k++)
        m[0] |= uint64_t(1) << (f + k);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 4, 2, 0, 1), 4);
    EXPECT_EQ(nb, 2);
    // Narrowband 0 starts at RB 1: its lower edge is outside the band, its
    // upper edge holds the used RB 6; 6 RBs go to narrowband 1.
    ASSERT_EQ(bc.nb_first(0), 1);
    MacCell::mark_from(m, 50);
    m[0] |= uint64_t(1) << 6;
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 6, 0, 0, 1), 0);
    EXPECT_EQ(nb, 1);
}

TEST(BrPdschNbCheck, PreferredThenFirstFree)
{
    BrDlCell bc(25);
    LteCell *c = bc.cell;
    uint64_t m[2];
    MacCell::mark_from(m, 25);
    int nb = -1;
    EXPECT_EQ(br_pdsch_nb_check(c, m, &nb, 2, 3, 3), 2);
    EXPECT_EQ(nb, 3);
    m[0] |= uint64_t(1) << (bc.nb_first(3) + 3);
    m[0] |= uint64_t(1) << (bc.nb_first(0) + 2);
    EXPECT_EQ(br_pdsch_nb_check(c, m, &nb, 2, 3, 3), 2);
    EXPECT_EQ(nb, 1);
    for (int k = 0; k < 4; k++)
        m[0] |= uint64_t(1) << (bc.nb_first(k) + 4);
    EXPECT_EQ(br_pdsch_nb_check(c, m, &nb, 4, 1, 3), ALLOC_CRB_BR_FAILURE);
}

TEST(BrNbRangeFreeWindow, RepetitionsSyncAndMbsfn)
{
    BrDlCell bc(25);
    LteCell *c = bc.cell;
    bc.set_cur(101);
    std::memcpy(c->da.rb_map, c->da.rb_ring[101 % LTE_DL_RB_RING], 16);
    // Narrowband 1 (RBs 6..11) holds central RBs 9..11: free in 101..104,
    // refused once subframe 105 (PSS/SSS) is in the window.
    EXPECT_TRUE(br_nb_range_free_window(c, c->da.rb_ring, 1, 0, 6, 0, 3, nullptr));
    EXPECT_FALSE(br_nb_range_free_window(c, c->da.rb_ring, 1, 0, 6, 0, 4, nullptr));
    // Its low RBs 6..8 stay outside the central RBs.
    EXPECT_TRUE(br_nb_range_free_window(c, c->da.rb_ring, 1, 0, 3, 0, 9, nullptr));
    // A used RB in a later repetition, or in the current map.
    bc.use(103, 0, 1);
    EXPECT_FALSE(br_nb_range_free_window(c, c->da.rb_ring, 0, 0, 2, 0, 2, nullptr));
    EXPECT_TRUE(br_nb_range_free_window(c, c->da.rb_ring, 0, 0, 2, 0, 1, nullptr));
    EXPECT_FALSE(br_nb_range_free_window(c, c->da.rb_ring, 0, 0, 2, 2, 2, nullptr));
    EXPECT_TRUE(br_nb_range_free_window(c, c->da.rb_ring, 0, 0, 2, 3, 3, nullptr));
    bc.use(101, 20, 1);
    EXPECT_FALSE(br_nb_range_free_window(c, c->da.rb_ring, 3, 0, 6, 0, 0, nullptr));
    // An MBSFN subframe of the window is not looked at.
    MbmsCellConfig mb{};
    mb.map[10 * ((103 / 10) % 32) + 3] = 1;
    c->mbms = &mb;
    EXPECT_TRUE(br_nb_range_free_window(c, c->da.rb_ring, 0, 0, 2, 0, 2, nullptr));
    c->mbms = nullptr;
    // 15 RBs: only the PBCH RBs of subframe 0 count.
    BrDlCell small(15);
    small.cell->br.br_only = 1;
    small.set_cur(105);
    std::memcpy(small.cell->da.rb_map, small.cell->da.rb_ring[105 % LTE_DL_RB_RING], 16);
    EXPECT_TRUE(br_nb_range_free_window(small.cell, small.cell->da.rb_ring, 0, 0, 6, 0, 4,
                                        nullptr));
    EXPECT_FALSE(br_nb_range_free_window(small.cell, small.cell->da.rb_ring, 0, 0, 6, 0, 5,
                                         nullptr));
}
