// Cell services on UE contexts, on cells built in process: the UL BWP state
// a UE is scheduled on through its life cycle, the release of UE PUCCH
// resources back into the cell's grid (against the grid as it was before
// the allocation) and the BWP inactivity timer start.
#include "enb/nr_cell/nr_ue_svc.h"

#include "nr_cell_fixture.h"

#include "common/timer.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

const std::string sa = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]";
const std::string ss = "css: {n_candidates: [0, 0, 1, 0, 0]}, uss: {n_candidates: [0, 2, 1, 0, 0]}";

// A standalone TDD cell at 30 kHz with @p extra keys; @p pucch replaces the
// PUCCH object of the shared test keys when given.
std::string
cell_text(const std::string &extra, const std::string &pucch = "")
{
    std::string k = nr_cell_keys;
    if (!pucch.empty()) {
        const std::string from = NR_TEST_PUCCH;
        k.replace(k.find(from), from.size(), pucch + ", ");
    }
    return "{cell_id: 1, rf_port: 0, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k +
           sa + extra + "}";
}

// A dedicated BWP pair (id 1) beside BWP #0.
const std::string ded_bwp = ", dl_bwp: [{dl_bwp_rb_start: 0, dl_bwp_l_crb: 51, pdcch: {" + ss +
                            "}, pdsch: {}}], ul_bwp: [{ul_bwp_rb_start: 0, ul_bwp_l_crb: 51,"
                            " pucch: {}, pusch: {}}]";

class NrUeSvc : public NrCellEnb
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
    std::vector<NrPucchGridEntry> grid()
    {
        NrCell *cell = c();
        const NrPucchGridEntry *g = cell->pucch_grid;
        return {g, g + (size_t)cell->pucch_alloc_period * cell->n_rb_ul};
    }
    static bool same(const std::vector<NrPucchGridEntry> &a, const std::vector<NrPucchGridEntry> &b)
    {
        return a.size() == b.size() &&
               memcmp(a.data(), b.data(), a.size() * sizeof(NrPucchGridEntry)) == 0;
    }
    // A UE PUCCH resource of @p format placed in BWP #0 and linked in @p b.
    NrUePucchRsc *place(NrUeUlBwp *b, int id, int format, int period, int n_prb = 1)
    {
        auto *r = static_cast<NrUePucchRsc *>(tvk_mallocz(sizeof(NrUePucchRsc)));
        r->id = (uint8_t)id;
        if (nr_pucch_rsc_alloc(c(), &c()->ul_bwp[0], &r->rsc, period, format, nullptr, n_prb,
                               NR_PUCCH_PLACE_BOTH) < 0) {
            tvk_free(r);
            return nullptr;
        }
        list_add_tail(&r->link, &b->pucch_rsc_list);
        b->pucch_rsc_ids[id >> 6] |= UINT64_C(1) << (id & 63);
        return r;
    }
};

/* ---- UL BWP state ---- */

TEST_F(NrUeSvc, UlBwpStateFollowsTheLifeCycle)
{
    build(cell_text(ded_bwp));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeServCell *sc = ue->serv_cells[0];
    ASSERT_GE(sc->ul.ul_bwp_count, 2);
    ASSERT_GE(sc->dl_bwp_count, 2);
    NrUeUlBwp *first = &sc->ul.ul_bwps[0];
    NrUeUlBwp *active = &sc->ul.ul_bwps[1];
    sc->ul.cur_ul_bwp = active;
    // A DL BWP without UE-specific search spaces has no dedicated part.
    NrDlBwp bare = *sc->dl_bwps[1].dl_bwp;
    bare.n_uss = 0;
    NrUeDlBwp bare_ue = sc->dl_bwps[1];
    bare_ue.dl_bwp = &bare;
    ASSERT_GT(sc->dl_bwps[1].dl_bwp->n_uss, 0);

    struct Case {
        const char *name;
        int state;
        bool dedicated;
        NrUeUlBwp *want;
    } cases[] = {
            {"Msg3", UE_STATE_RECV_MSG3, true, first},
            {"Msg3NoDedicated", UE_STATE_RECV_MSG3, false, first},
            {"ContentionResolution", UE_STATE_SEND_UECRI, true, first},
            {"Setup", UE_STATE_CONN_SETUP, true, first},
            {"Connected", UE_STATE_CONNECTED, true, active},
            {"ConnectedNoDedicated", UE_STATE_CONNECTED, false, first},
            {"Stopped", UE_STATE_STOPPED, true, active},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ue->c.state = k.state;
        sc->cur_dl_bwp = k.dedicated ? &sc->dl_bwps[1] : &bare_ue;
        EXPECT_EQ(nr_ue_get_ul_bwp_state(sc, ue), k.want);
    }
    sc->cur_dl_bwp = &sc->dl_bwps[0];
    ue->c.state = UE_STATE_DISCONNECTED; // as counted in the cell's statistics
}

/* ---- PUCCH resources ---- */

// Each format the cell has, on one slot period and on a longer one: the
// grid after the free is the grid before the allocation, the bit and the
// link are gone.
TEST_F(NrUeSvc, PucchRscFreeRestoresTheGrid)
{
    struct Case {
        const char *name;
        std::string pucch;
        int format;
        int n_prb;
    } cases[] = {
            {"F0", "", 0, 1},
            {"F2", "", 2, 1},
            {"F1",
             "pucch: {p0_nominal: -96, pucch1: {n_cs: 3, n_occ: 2},"
             " pucch3: {bpsk: false, additional_dmrs: false, freq_hopping: true, n_prb: 2}}",
             1, 1},
            {"F3Hopping2Prb",
             "pucch: {p0_nominal: -96, pucch1: {n_cs: 3, n_occ: 2},"
             " pucch3: {bpsk: false, additional_dmrs: false, freq_hopping: true,"
             " n_prb: 2}}",
             3, 2},
            {"F4",
             "pucch: {p0_nominal: -96, pucch1: {n_cs: 2, n_occ: 1, freq_hopping: false},"
             " pucch4: {bpsk: false, additional_dmrs: false, freq_hopping: false,"
             " occ_len: '4'}}",
             4, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        build(cell_text("", k.pucch));
        NrUeCtx *ue = alloc();
        ASSERT_NE(ue, nullptr);
        NrUeUlBwp *b = &ue->serv_cells[0]->ul.ul_bwps[0];
        const int periods[] = {1, c()->pucch_alloc_period};
        for (int period : periods) {
            SCOPED_TRACE(period);
            const auto before = grid();
            const uint64_t ids[2] = {b->pucch_rsc_ids[0], b->pucch_rsc_ids[1]};
            NrUePucchRsc *r = place(b, 70, k.format, period, k.n_prb);
            ASSERT_NE(r, nullptr);
            ASSERT_FALSE(same(before, grid()));
            nr_pucch_rsc_free(c(), b, r);
            EXPECT_TRUE(same(before, grid()));
            EXPECT_EQ(b->pucch_rsc_ids[0], ids[0]);
            EXPECT_EQ(b->pucch_rsc_ids[1], ids[1]);
            EXPECT_TRUE(list_empty(&b->pucch_rsc_list));
        }
        TearDown();
        ctx = nullptr;
        root = nullptr;
        cfg = nullptr;
        rf = {};
        trx = nullptr;
        enb = nullptr;
    }
}

// Two format-1 resources multiplexed on the same symbols (beside the
// cell's HARQ-ACK pool there): freeing the first clears only its index and
// keeps the symbols and the hop code; freeing the second too gives the grid
// back.
TEST_F(NrUeSvc, PucchRscFreeKeepsMultiplexedNeighbour)
{
    build(cell_text("", "pucch: {p0_nominal: -96, pucch1: {n_cs: 3, n_occ: 2},"
                        " pucch3: {bpsk: false, additional_dmrs: false, freq_hopping: true,"
                        " n_prb: 2}}"));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeUlBwp *b = &ue->serv_cells[0]->ul.ul_bwps[0];
    const int period = c()->pucch_alloc_period;
    ASSERT_EQ(b->pucch_rsc_ids[1] & 6u, 0u);
    const auto before = grid();
    const uint64_t ids = b->pucch_rsc_ids[1];
    NrUePucchRsc *r1 = place(b, 65, 1, period);
    ASSERT_NE(r1, nullptr);
    NrUePucchRsc *r2 = place(b, 66, 1, period);
    ASSERT_NE(r2, nullptr);
    ASSERT_EQ(r1->rsc.slot_offset, r2->rsc.slot_offset);
    ASSERT_EQ(r1->rsc.prb[0], r2->rsc.prb[0]);
    ASSERT_NE(r1->rsc.mux_idx, r2->rsc.mux_idx);
    const auto both = grid();
    const int t = r2->rsc.slot_offset, prb = r2->rsc.prb[0], s = r2->rsc.start_symb;
    const NrPucchGridEntry *e = nr_pucch_grid_entry(c(), t, prb);
    const uint16_t used = e->used;
    const uint8_t code = e->hop_code[s];
    const uint16_t mux = e->mux_mask[s];
    const int r1_mux = r1->rsc.mux_idx;
    ASSERT_EQ(mux >> r1->rsc.mux_idx & mux >> r2->rsc.mux_idx & 1, 1);

    nr_pucch_rsc_free(c(), b, r1);
    EXPECT_EQ(e->mux_mask[s], mux & ~(1u << r1_mux));
    EXPECT_EQ(e->used, used);
    EXPECT_EQ(e->hop_code[s], code);
    EXPECT_EQ(b->pucch_rsc_ids[1], ids | UINT64_C(1) << 2);
    EXPECT_FALSE(same(before, grid()));
    EXPECT_FALSE(same(both, grid()));

    nr_pucch_rsc_free(c(), b, r2);
    EXPECT_TRUE(same(before, grid()));
    EXPECT_EQ(b->pucch_rsc_ids[1], ids);
    EXPECT_TRUE(list_empty(&b->pucch_rsc_list));
}

// A resource without a grid place (never placed or already released) only
// leaves its list and bitmap.
TEST_F(NrUeSvc, PucchRscFreeWithoutPlace)
{
    build(cell_text(""));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeUlBwp *b = &ue->serv_cells[0]->ul.ul_bwps[0];
    const auto before = grid();
    auto *r = static_cast<NrUePucchRsc *>(tvk_mallocz(sizeof(NrUePucchRsc)));
    r->id = 127;
    r->rsc.period = 1;
    list_add_tail(&r->link, &b->pucch_rsc_list);
    const uint64_t ids = b->pucch_rsc_ids[1];
    ASSERT_EQ(ids >> 63, 0u);
    b->pucch_rsc_ids[1] |= UINT64_C(1) << 63;
    nr_pucch_rsc_free(c(), b, r);
    EXPECT_TRUE(same(before, grid()));
    EXPECT_EQ(b->pucch_rsc_ids[1], ids);
    EXPECT_TRUE(list_empty(&b->pucch_rsc_list));
}

/* ---- BWP inactivity timer ---- */

TEST_F(NrUeSvc, BwpInactivityTimerStart)
{
    build(cell_text(", bwp_inactivity_timer: 80" + ded_bwp));
    ASSERT_EQ(c()->bwp_inactivity_timer, 12);
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    Timer *t = &ue->bwp_inactivity_timer;

    // Not connected: nothing.
    ue->c.state = UE_STATE_CONN_SETUP;
    EXPECT_EQ(nr_ue_start_bwp_inactivity_timer(ue), 0);
    EXPECT_FALSE(lte_timer_is_active(t));

    ue->c.state = UE_STATE_CONNECTED;
    EXPECT_EQ(nr_ue_start_bwp_inactivity_timer(ue), 1);
    ASSERT_TRUE(lte_timer_is_active(t));
    EXPECT_EQ(t->wheel, &enb->wheel);
    EXPECT_EQ(t->expiry, enb->wheel.tick + 80);
    // A restart a few ticks later moves the expiry.
    enb->wheel.tick += 5;
    EXPECT_EQ(nr_ue_start_bwp_inactivity_timer(ue), 1);
    EXPECT_EQ(t->expiry, enb->wheel.tick + 80);
    lte_timer_stop(t);
    enb->wheel.tick -= 5;

    // A cell without the timer.
    c()->bwp_inactivity_timer = 255;
    EXPECT_EQ(nr_ue_start_bwp_inactivity_timer(ue), 0);
    EXPECT_FALSE(lte_timer_is_active(t));

    // A UE freed while its timer runs leaves nothing on the wheel.
    c()->bwp_inactivity_timer = 12;
    ASSERT_EQ(nr_ue_start_bwp_inactivity_timer(ue), 1);
    ue->c.state = UE_STATE_DISCONNECTED; // as counted in the cell's statistics
    nr_ue_free(ue);
    lte_timer_wheel_run(&enb->wheel, enb->wheel.tick + 200);
}

} // namespace
