// HARQ-ACK slot frames of NR UEs on cells built in process: the frame count
// bound, reuse of released frames, the common HARQ-ACK resources of a UL
// slot, the PDCCH occasions of a frame with their numerology conversion,
// and the UEs' random shares of the BWP's short and long pools.
#include "enb/nr_mac/nr_ansf.h"

#include "../nr_cell/nr_cell_fixture.h"

#include "common/rnd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_pucch_grid.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

// A standalone TDD cell at 30 kHz; @p pucch_more: further keys of the
// initial UL BWP's PUCCH object.
std::string
cell_text(const std::string &pucch_more = "")
{
    std::string k = nr_cell_keys;
    const std::string from = "pucch2: {n_symb: 1, n_prb: 1}";
    k.replace(k.find(from), from.size(), from + pucch_more);
    return "{cell_id: 1, rf_port: 0, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}";
}

class NrAnsf : public NrCellEnb
{
  protected:
    NrCell *c()
    {
        return nr_cell(0);
    }
    NrUeCtx *alloc()
    {
        NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, 0, 0);
        EXPECT_NE(ue, nullptr);
        return ue;
    }
    // Gives @p ue an index table of @p n positions, all empty.
    static void set_positions(NrUeCtx *ue, int n)
    {
        tvk_free(ue->ue_an_alloc_idx);
        ue->ue_an_alloc_idx = static_cast<int8_t *>(tvk_malloc((size_t)n));
        memset(ue->ue_an_alloc_idx, 0xff, (size_t)n);
        ue->ue_an_alloc_idx_count = (uint16_t)n;
    }
};

/* ---- Frames ---- */

TEST_F(NrAnsf, FrameCountBoundedByPositionsAndRing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    build(cell_text());
    NrUeCtx *ue = alloc();
    // 40 positions: every position gets its own frame, a second pass finds
    // them again and the array never outgrows the table.
    set_positions(ue, 40);
    std::vector<long> first; // frame indexes: the array moves as it grows
    for (int64_t s = 0; s < 40; s++) {
        first.push_back(nr_ue_ansf_of_slot(ue, s) - ue->ansf);
        ASSERT_EQ(ue->ue_an_alloc_count, s + 1);
    }
    for (int64_t s = 40; s < 120; s++)
        EXPECT_EQ(nr_ue_ansf_of_slot(ue, s) - ue->ansf, first[(size_t)(s % 40)]) << s;
    EXPECT_EQ(ue->ue_an_alloc_count, 40);

    // 200 positions: 96 frames pending at most; the 97th is a broken
    // invariant, unless one was released before.
    set_positions(ue, 200);
    for (int i = 0; i < ue->ue_an_alloc_count; i++)
        ue->ansf[i].in_use = 0;
    for (int p = 0; p < NR_ANSF_MAX_FRAMES; p++)
        nr_ue_find_or_create_ansf(ue, p);
    EXPECT_EQ(ue->ue_an_alloc_count, NR_ANSF_MAX_FRAMES);
    EXPECT_DEATH(nr_ue_find_or_create_ansf(ue, 150),
                 "ue_an_alloc_count < min_int\\(r->ue_an_alloc_idx_count, "
                 "NR_UL_ALLOC_SLOT_COUNT \\+ 32\\)");
    nr_ue_release_ansf(ue, 7);
    EXPECT_EQ(nr_ue_get_ansf(ue, 7), nullptr);
    EXPECT_EQ(nr_ue_find_or_create_ansf(ue, 150) - ue->ansf, 7);
    EXPECT_EQ(ue->ue_an_alloc_count, NR_ANSF_MAX_FRAMES);
}

// A released frame taken for another slot carries nothing of its old slot.
TEST_F(NrAnsf, ReusedFrameStartsEmpty)
{
    build(cell_text());
    NrUeCtx *ue = alloc();
    NrAnSlotFrame *f = nr_ue_ansf_of_slot(ue, 9);
    NrAnOccasion *o = nr_ue_ansf_add_pdcch_mo(1, 4, ue, 9);
    ASSERT_NE(o, nullptr);
    o->n_pdsch = 1;
    o->dl_harq[0] = 3;
    f->closed = 1;
    f->pucch_rsc = 2;
    f->pucch_rsc_long = 9;
    f->n_long_words = 2;
    nr_ue_release_ansf(ue, 9);
    NrAnSlotFrame *g = nr_ue_ansf_of_slot(ue, 10);
    ASSERT_EQ(g, f);
    EXPECT_EQ(g->in_use, 1);
    EXPECT_EQ(g->closed, 0);
    EXPECT_EQ(g->pdcch_mon_count, 0);
    EXPECT_EQ(g->pucch_rsc, -1);
    EXPECT_EQ(g->pucch_rsc_long, -1);
    EXPECT_EQ(g->n_long_words, 0);
    EXPECT_EQ(nr_ue_get_ansf(ue, 9), nullptr);
    // A fresh occasion has no HARQ process in any serving cell.
    o = nr_ue_ansf_add_pdcch_mo(1, 4, ue, 10);
    ASSERT_NE(o, nullptr);
    for (int i = 0; i < NR_UE_SERV_CELL_IDX; i++)
        EXPECT_EQ(o->dl_harq[i], -1) << i;
}

/* ---- Common resources ---- */

// Four common resources (r = 0..3): parity 0 takes 0 then 2, parity 1 takes
// 1 then 3 (PRI = r / 2); a UE gets one PDSCH per slot on them; preparing
// the ring entry again frees them.
TEST_F(NrAnsf, CommonResourcesOfASlot)
{
    build(cell_text(", pucch_resource_common_count: 4"));
    NrCell *cell = c();
    const NrPucchPool *pool = &cell->pucch_pool[0];
    ASSERT_EQ(cell->ul_bwp[0].pucch.common_an_rsc_count, 4);
    const int64_t slot = 104;
    nr_cell_ul_slot_map_init(cell, slot);
    std::vector<NrUeCtx *> ues;
    for (int i = 0; i < 6; i++)
        ues.push_back(alloc());
    struct Case {
        int ue, parity, pri, r; ///< r: common resource, -1 refused
    } cases[] = {
            {0, 0, 0, 0}, {1, 0, 1, 2}, {2, 0, -1, -1}, {2, 1, 0, 1}, {3, 1, 1, 3}, {4, 1, -1, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ue);
        int rsc = -7;
        const int pri = nr_ue_pick_pucch_an_rsc(cell, pool, ues[k.ue], slot, k.parity, &rsc);
        EXPECT_EQ(pri, k.pri);
        NrAnSlotFrame *f = nr_ue_ansf_of_slot(ues[k.ue], slot);
        if (k.r >= 0) {
            EXPECT_EQ(rsc, pool->common_start + k.r);
            EXPECT_EQ(f->pucch_rsc, pool->common_start + k.r);
            EXPECT_EQ(f->pucch_pool, NR_AN_POOL_COMMON);
            EXPECT_EQ(f->pri, k.pri);
        } else {
            EXPECT_EQ(f->pucch_rsc, -1);
        }
    }
    EXPECT_EQ(nr_ul_alloc_slot(cell, slot)->an_common.n_free, 0);
    // Another slot is untouched by this one.
    nr_cell_ul_slot_map_init(cell, slot + 1);
    EXPECT_EQ(nr_ue_pick_pucch_an_rsc(cell, pool, ues[4], slot + 1, 0, nullptr), 0);

    // UE 0 got a PDSCH towards the slot: a second one is refused even with
    // resources free again.
    NrAnOccasion *o = nr_ue_ansf_add_pdcch_mo(cell->mu, 100, ues[0], slot);
    ASSERT_NE(o, nullptr);
    o->n_pdsch++;
    nr_cell_ul_slot_map_init(cell, slot);
    EXPECT_EQ(nr_ul_alloc_slot(cell, slot)->an_common.n_free, 4);
    EXPECT_EQ(nr_ue_pick_pucch_an_rsc(cell, pool, ues[0], slot, 0, nullptr), -1);
    EXPECT_EQ(nr_ue_pick_pucch_an_rsc(cell, pool, ues[5], slot, 0, nullptr), 0);
}

/* ---- PDCCH occasions ---- */

TEST_F(NrAnsf, TwelveOccasionsPerSlotAtMost)
{
    build(cell_text());
    NrUeCtx *ue = alloc();
    const int mu = c()->mu;
    std::vector<NrAnOccasion *> occ;
    for (int k = 0; k < NR_ANSF_MAX_OCCASIONS; k++) {
        occ.push_back(nr_ue_ansf_add_pdcch_mo(mu, 200 + k, ue, 220));
        ASSERT_NE(occ.back(), nullptr) << k;
    }
    EXPECT_EQ(nr_ue_ansf_add_pdcch_mo(mu, 200 + NR_ANSF_MAX_OCCASIONS, ue, 220), nullptr);
    // A known occasion is still found, in a full frame too.
    EXPECT_EQ(nr_ue_ansf_add_pdcch_mo(mu, 205, ue, 220), occ[5]);
    EXPECT_EQ(nr_ue_ansf_of_slot(ue, 220)->pdcch_mon_count, NR_ANSF_MAX_OCCASIONS);
    // Another UL slot has its own frame.
    EXPECT_NE(nr_ue_ansf_add_pdcch_mo(mu, 212, ue, 221), nullptr);
}

TEST_F(NrAnsf, OccasionSlotInTheHighestDlNumerology)
{
    struct Case {
        int from, slot, to, want;
    } cases[] = {
            {0, 3, 1, 6}, {0, 3, 0, 3}, {1, 6, 0, 3}, {1, 7, 0, 3}, {2, 9, 0, 2}, {0, 5, 3, 40},
    };
    for (const Case &k : cases)
        EXPECT_EQ(nr_ansf_convert_slot(k.from, k.slot, k.to), k.want)
                << k.from << " " << k.slot << " " << k.to;

    // The frame's reference is the PCell's SCell-list maximum: an occasion
    // at slot 3 of a 15 kHz PDCCH cell is slot 6 beside a 30 kHz SCell.
    build(cell_text());
    NrCell *cell = c();
    ASSERT_EQ(cell->mu, 1);
    NrUeCtx *ue = alloc();
    EXPECT_EQ(nr_ue_ansf_ref_mu(ue), 1);
    EXPECT_EQ(nr_ue_ansf_add_pdcch_mo(0, 3, ue, 30)->slot, 6);
    EXPECT_EQ(nr_ue_ansf_add_pdcch_mo(1, 6, ue, 30), nr_ue_ansf_add_pdcch_mo(0, 3, ue, 30));
    cell->links.dl_mu_max = 2;
    EXPECT_EQ(nr_ue_ansf_ref_mu(ue), 2);
    EXPECT_EQ(nr_ue_ansf_add_pdcch_mo(0, 3, ue, 31)->slot, 12);
    cell->links.dl_mu_max = 1;
}

/* ---- Pool shares ---- */

// The draw of one subset as the base station's generator makes it: each
// pick the (r mod remaining)-th position not yet drawn.
std::vector<int>
twin_draw(RndState *r, int n, int first, int count)
{
    std::vector<bool> drawn((size_t)count);
    std::vector<int> out;
    for (int o = 0; o < n; o++) {
        int idx = (int)(rnd_next_u32(r) % (uint32_t)(count - o));
        int p = 0;
        for (;; p++)
            if (!drawn[(size_t)p] && idx-- == 0)
                break;
        drawn[(size_t)p] = true;
        out.push_back(first + p);
    }
    return out;
}

TEST_F(NrAnsf, RandomDistinctShortSubsetsAndLongPoolInOrder)
{
    build(cell_text(", short_pucch_an_rsc_count: 16, ue_short_pucch_an_rsc_count: 8"));
    NrCell *cell = c();
    const NrPucchPool *pool = &cell->pucch_pool[0];
    ASSERT_EQ(pool->long_start, 16);
    std::vector<std::vector<int>> sets;
    for (int u = 0; u < 2; u++) {
        NrUeCtx *ue = alloc();
        NrUeUlBwp *b = &ue->serv_cells[0]->ul.ul_bwps[0];
        RndState twin = *enb->rnd;
        nr_pucch_an_alloc_ue_init(ue->serv_cells[0]);
        const std::vector<int> want = twin_draw(&twin, 8, 0, 16);
        std::vector<int> got(b->short_an_rsc, b->short_an_rsc + 8);
        EXPECT_EQ(got, want);
        EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), 8u);
        for (int v : got) {
            EXPECT_GE(v, 0);
            EXPECT_LT(v, 16);
        }
        // The long pool of 4 with 4 per UE: the whole pool in order, and the
        // unused entries stay empty.
        for (int k = 0; k < 8; k++)
            EXPECT_EQ(b->long_an_rsc[k], k < 4 ? 16 + k : -1) << k;
        sets.push_back(got);
    }
    EXPECT_NE(sets[0], sets[1]);
}

TEST_F(NrAnsf, WholePoolsFixedLastResourceAndReservedIds)
{
    build(cell_text());
    NrCell *cell = c();
    ASSERT_EQ(cell->ul_bwp[0].pucch.short_pucch_an_rsc_count, 8);
    for (int u = 0; u < 2; u++) {
        NrUeCtx *ue = alloc();
        const NrUeUlBwp *b = &ue->serv_cells[0]->ul.ul_bwps[0];
        for (int k = 0; k < 8; k++)
            EXPECT_EQ(b->short_an_rsc[k], k) << k;
        // 8 short and 4 long: ids 0..11 taken, the next resource gets 12.
        EXPECT_EQ(b->pucch_rsc_ids[0], UINT64_C(0xfff));
        EXPECT_EQ(b->pucch_rsc_ids[1], UINT64_C(0));
        EXPECT_EQ(__builtin_ctzll(~b->pucch_rsc_ids[0]), 12);
    }
    cell->ul_bwp[0].pucch.fixed_last_short_an_rsc = 5;
    for (int u = 0; u < 2; u++) {
        NrUeCtx *ue = alloc();
        const NrUeUlBwp *b = &ue->serv_cells[0]->ul.ul_bwps[0];
        EXPECT_EQ(b->short_an_rsc[7], 5);
        EXPECT_EQ(b->short_an_rsc[6], 6);
    }
}

} // namespace
