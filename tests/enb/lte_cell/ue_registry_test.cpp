// UE registry: RNTI allocator, identifiers, lookups, allocation and freeing,
// states and their counters, timers, table printers; and a random run of
// allocations, state changes and frees against a model written here.
#include "test_util.h"
#include "ue_fixture.h"

#include "common/json_parse.h"
#include "common/task_sched.h"
#include "enb/nb_cell/nb_ue.h"
#include "enb/nr_rrc/nr_ue.h"

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdarg.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using norvex_test::UeRegistryFixture;

namespace
{

/* ---- RNTI allocator ---- */

struct RntiCase {
    const char *name;
    int start;
    int last;             // last RNTI handed out
    int free_lo, free_hi; // only these RNTIs are free (inclusive); lo > hi: all free
    // Results of two calls in a row. The first call marks its RNTI used, so the second shows where
    // the search goes on; -1 means that nothing in the range is free.
    int expect_first;
    int expect_second;
};

class RntiAllocTest : public ::testing::TestWithParam<RntiCase>
{
};

TEST_P(RntiAllocTest, NextFit)
{
    const RntiCase &c = GetParam();
    auto ra = std::make_unique<RntiAllocator>();
    memset(ra.get(), 0, sizeof(*ra));
    if (c.free_lo <= c.free_hi) {
        for (int r = c.start; r <= RNTI_UE_MAX; r++)
            if (r < c.free_lo || r > c.free_hi)
                rnti_mark_used(ra.get(), r);
    }
    // Placed by hand to choose where the search begins. In case "behind" last is 1000, so the
    // search runs from 1001 to 65523, wraps to 61 and finds 500. The second call starts at 501,
    // goes round once, meets 500 again as used and gives -1.
    ra->last = c.last;
    EXPECT_EQ(rnti_alloc(ra.get(), c.start, RNTI_UE_MAX), c.expect_first);
    EXPECT_EQ(rnti_alloc(ra.get(), c.start, RNTI_UE_MAX), c.expect_second);
}

INSTANTIATE_TEST_SUITE_P(Cases, RntiAllocTest,
                         ::testing::Values(
                                 // Only the top RNTI free after 65522: it is handed out, then none.
                                 RntiCase{"top", RNTI_UE_MIN, 65522, 65523, 65523, 65523, -1},
                                 // After the top RNTI the search restarts at the range start.
                                 RntiCase{"wrap", RNTI_UE_MIN, 65523, 1, 0, 61, 62},
                                 RntiCase{"wrap_br", RNTI_UE_MIN_BR, 65523, 1, 0, 2401, 2402},
                                 // A zeroed allocator (last 0, below the range) starts at 61.
                                 RntiCase{"fresh", RNTI_UE_MIN, 0, 1, 0, 61, 62},
                                 // A single free RNTI before the last one is found by wrapping,
                                 // and the search stops after one full turn.
                                 RntiCase{"behind", RNTI_UE_MIN, 1000, 500, 500, 500, -1}),
                         [](const ::testing::TestParamInfo<RntiCase> &i) {
                             // The case name becomes part of the test name, so it must be unique
                             // and hold just letters, digits and underscores, as GoogleTest
                             // requires.
                             return std::string(i.param.name);
                         });

TEST(RntiAlloc, BitOrderAndFree)
{
    auto ra = std::make_unique<RntiAllocator>();
    memset(ra.get(), 0, sizeof(*ra));
    // 61 / 8 gives byte 7 and 61 % 8 gives 5, so the bit to expect is 0x80 >> 5 = 0x04.
    rnti_mark_used(ra.get(), 61);
    // One bit per RNTI, most significant bit first: 61 = byte 7, bit 2 from the top.
    EXPECT_EQ(ra->table[7], 0x04);
    EXPECT_TRUE(rnti_is_used(ra.get(), 61));
    rnti_free(ra.get(), 61);
    EXPECT_EQ(ra->table[7], 0x00);
    // Freeing an RNTI that is not in use is a caller error caught by an assertion. The death test
    // runs in a child process, so the allocator here is not affected.
    EXPECT_DEATH(rnti_free(ra.get(), 61), "get_bit\\(ra->table, rnti\\) != 0");
}

/* ---- Allocation, lookups, freeing ---- */

TEST_F(UeRegistryFixture, NewUeIsDisconnectedAndRegistered)
{
    capture_log();
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->c.type, UE_TYPE_LTE);
    EXPECT_EQ(ue->c.state, UE_STATE_DISCONNECTED);
    EXPECT_EQ(ue->c.rnti, RNTI_UE_MIN);
    EXPECT_EQ(ue->c.enb_ue_id, 0);
    EXPECT_EQ(ue->c.max_drb_count, 8);
    EXPECT_EQ(cc()->stats.ue_state[UE_STATE_DISCONNECTED], 1);
    EXPECT_EQ(cc()->ue_ctx_count, 1);
    EXPECT_EQ(cell_find_ue_by_rnti(cc(), RNTI_UE_MIN), &ue->c);
    // RNTIs come from one allocator for the whole base station, but each cell has its own lookup
    // map, so the other cell must not find this UE.
    EXPECT_EQ(cell_find_ue_by_rnti(cc(1), RNTI_UE_MIN), nullptr);
    EXPECT_EQ(enb_find_ue(enb, 0), &ue->c);
    EXPECT_EQ(logged("Allocating new UE"), 1);

    // TS 36.213 9.1.1: Y_-1 = n_RNTI, A = 39827, D = 65537.
    uint64_t y = RNTI_UE_MIN;
    for (int k = 0; k < 10; k++) {
        // Each value feeds the next one. With RNTI 61, 61 x 39827 = 2429447, and modulo 65537 that
        // is 4578, the expected y_k[0]; 4578 x 39827 modulo 65537 then gives 4072 for y_k[1].
        y = y * 39827 % 65537;
        EXPECT_EQ(ue->y_k[k], y) << "k=" << k;
    }
    // Primary serving cell: index 0, active, on the cell.
    ASSERT_EQ(ue->c.serv_cell_count, 1);
    EXPECT_EQ(ue->c.serv_cells[0]->serv_cell_index, 0);
    EXPECT_EQ(ue->c.serv_cells[0]->active, 1);
    EXPECT_EQ(ue->c.serv_cells[0]->cell, cells[0]);
    EXPECT_EQ(ue->serv_cell_idx_mask, 1u);

    // A state change to the same state changes nothing.
    enb_set_ue_state(&ue->c, UE_STATE_DISCONNECTED);
    EXPECT_EQ(cc()->stats.ue_state[UE_STATE_DISCONNECTED], 1);

    capture_log();
    ue_free(ue);
    EXPECT_EQ(logged("Freeing UE"), 1);
    // Freeing has to undo every registration checked above: the context and state counts, both
    // lookups and the allocator bit. A bit left set would take the RNTI out of use for good.
    EXPECT_EQ(cc()->ue_ctx_count, 0);
    EXPECT_EQ(cc()->stats.ue_state[UE_STATE_DISCONNECTED], 0);
    EXPECT_EQ(cell_find_ue_by_rnti(cc(), RNTI_UE_MIN), nullptr);
    EXPECT_EQ(enb_find_ue(enb, 0), nullptr);
    EXPECT_FALSE(rnti_is_used(&enb->rnti, RNTI_UE_MIN));
}

TEST_F(UeRegistryFixture, BandwidthReducedCellStartsAt2401)
{
    // Set before ue_alloc(), which chooses the start of the RNTI range from the cell at that
    // moment: 2401 here instead of 61.
    cells[1]->br_enabled = 1;
    LteUeCtx *ue = ue_alloc(cells[1], -1);
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->c.rnti, RNTI_UE_MIN_BR);
}

TEST_F(UeRegistryFixture, GivenRntiIsMarkedAndReservedRntiStaysMarked)
{
    // ue_free() leaves the mark of the RNTI that equals test_mode_rnti, so automatic allocation
    // cannot hand that number to another UE. The ordinary RNTI 0x2000 is released in the same run
    // for comparison.
    cc()->test_mode_rnti = 0x1234;
    LteUeCtx *a = ue_alloc(cells[0], 0x1234);
    LteUeCtx *b = ue_alloc(cells[0], 0x2000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(rnti_is_used(&enb->rnti, 0x1234));
    EXPECT_TRUE(rnti_is_used(&enb->rnti, 0x2000));
    ue_free(a);
    ue_free(b);
    EXPECT_TRUE(rnti_is_used(&enb->rnti, 0x1234));
    EXPECT_FALSE(rnti_is_used(&enb->rnti, 0x2000));
}

TEST_F(UeRegistryFixture, ContextLimitAndRntiExhaustion)
{
    cc()->ue_ctx_count_max = 1;
    capture_log();
    ASSERT_NE(ue_alloc(cells[0], -1), nullptr);
    capture_log();
    EXPECT_EQ(ue_alloc(cells[0], -1), nullptr);
    EXPECT_TRUE(log_lines().empty()); // the context limit is silent
    // The refused allocation must not leave the count raised, or the cell would slowly fill with
    // contexts that do not exist.
    EXPECT_EQ(cc()->ue_ctx_count, 1);

    for (int r = RNTI_UE_MIN; r <= RNTI_UE_MAX; r++)
        if (!rnti_is_used(&enb->rnti, r))
            rnti_mark_used(&enb->rnti, r);
    capture_log();
    // Uses the second cell, whose context limit is still 1000, so the lack of RNTIs is the one
    // thing that can refuse the UE.
    EXPECT_EQ(ue_alloc(cells[1], -1), nullptr);
    EXPECT_EQ(logged("not enough RNTI"), 1);
    EXPECT_EQ(cc(1)->ue_ctx_count, 0);
    // Undoes the marks made above except for RNTI_UE_MIN, which the live UE of the first cell
    // still holds. TearDown() frees that UE, and freeing its RNTI here as well would trip the
    // allocator's assertion.
    for (int r = RNTI_UE_MIN; r <= RNTI_UE_MAX; r++)
        if (r != RNTI_UE_MIN)
            rnti_free(&enb->rnti, r);
}

TEST_F(UeRegistryFixture, IdentifierWrapsAndSkipsIdsInUse)
{
    enb->next_ue_id = 1;
    LteUeCtx *one = ue_alloc(cells[0], -1);
    // Starts two identifiers before the 24-bit wrap. The four allocations take 0xFFFFFE and
    // 0xFFFFFF, wrap to 0, then skip 1, which the first UE holds, and take 2. That leaves
    // next_ue_id at 3.
    enb->next_ue_id = 0xFFFFFE;
    std::vector<int> ids;
    for (int i = 0; i < 4; i++)
        ids.push_back(ue_alloc(cells[i & 1], -1)->c.enb_ue_id);
    EXPECT_EQ(one->c.enb_ue_id, 1);
    EXPECT_EQ(ids, (std::vector<int>{0xFFFFFE, 0xFFFFFF, 0, 2}));
    EXPECT_EQ(enb->next_ue_id, 3u);
    // A UE being released still holds its identifier.
    one->c.released = 1;
    EXPECT_EQ(enb_find_ue(enb, 1), nullptr);
    // The third argument admits UEs marked released, which enb_find_ue() hides.
    EXPECT_EQ(enb_find_ue_by_id(enb, 1, true, false), &one->c);
    // The search meets 1, held by the released UE, then 2, also in use, and settles on 3. Reusing
    // 1 would give two contexts in the map the same key.
    enb->next_ue_id = 1;
    EXPECT_EQ(ue_alloc(cells[0], -1)->c.enb_ue_id, 3);
}

TEST_F(UeRegistryFixture, ChangeUeIdLeavesOtherUnreachable)
{
    LteUeCtx *a = ue_alloc(cells[0], -1);
    LteUeCtx *b = ue_alloc(cells[1], -1);
    const int id_b = b->c.enb_ue_id;
    capture_log();
    ue_change_ue_id(&a->c, &b->c);
    EXPECT_EQ(logged("Changing UE_ID to 0x1"), 1);
    EXPECT_EQ(a->c.enb_ue_id, id_b);
    // The first UE takes over the second one's identifier, 1, and its own old identifier, 0, no
    // longer leads anywhere. The second UE can then not be found by identifier, but it stays in
    // its cell's ue_list, which is how the fixture frees it.
    EXPECT_EQ(enb_find_ue(enb, id_b), &a->c);
    EXPECT_EQ(enb_find_ue(enb, 0), nullptr);
    EXPECT_EQ(a->c.rbs.init.log_id, (uint32_t)id_b);
}

TEST_F(UeRegistryFixture, FindByCoreNetworkType)
{
    LteUeCtx *epc = ue_alloc(cells[0], -1);
    LteUeCtx *ngc = ue_alloc(cells[0], -1);
    // This flag alone moves the UE from the MME lookup to the CN_TYPE_AMF_NG_ENB one. A lookup for
    // the wrong core network gives null even though the identifier exists.
    ngc->c.cn_5gc = 1;
    EXPECT_EQ(enb_find_lte_ue_by_cn_type(enb, epc->c.enb_ue_id, CN_TYPE_MME), &epc->c);
    EXPECT_EQ(enb_find_lte_ue_by_cn_type(enb, epc->c.enb_ue_id, CN_TYPE_AMF_NG_ENB), nullptr);
    EXPECT_EQ(enb_find_lte_ue_by_cn_type(enb, ngc->c.enb_ue_id, CN_TYPE_AMF_NG_ENB), &ngc->c);
    EXPECT_EQ(enb_find_lte_ue_by_cn_type(enb, ngc->c.enb_ue_id, CN_TYPE_MME), nullptr);
    EXPECT_EQ(enb_find_lte_ue_by_cn_type(enb, epc->c.enb_ue_id, CN_TYPE_AMF), nullptr);
    ngc->c.cn_5gc = 0;
}

TEST_F(UeRegistryFixture, ScellIndexExcludedIndexIsNeverHandedOut)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    // Index 0 is the primary cell's; 1 and 2 excluded: 3 is the lowest free.
    EXPECT_EQ(ue_alloc_scell_idx(ue, 0x6), 3);
    // Bits 0 and 3 are set; the excluded indices 1 and 2 are not recorded as taken. In the next
    // call the excluded 0xF6 covers 1, 2 and 4 to 7, and together with 0x9 this makes 0xFF, so no
    // index below 8 remains.
    EXPECT_EQ(ue->serv_cell_idx_mask, 0x9u);
    // Indices 1..7 all excluded or taken: none for an LTE UE without the
    // 32-cell capability; with it (category 5 or above) index 8.
    EXPECT_EQ(ue_alloc_scell_idx(ue, 0xF6), -1);
    ue->scell_32_cap = 1;
    ue->ue_category = 4;
    EXPECT_EQ(ue_alloc_scell_idx(ue, 0xF6), -1);
    ue->ue_category = 5;
    EXPECT_EQ(ue_alloc_scell_idx(ue, 0xF6), 8);
}

TEST_F(UeRegistryFixture, ReservedServingCellIndices)
{
    // Must be set before ue_alloc(), which blocks the indices below it: a start of 3 gives the
    // mask 0x7 (0, 1 and 2), and the first SCell index handed out is 3.
    cc()->forced_scells_index_start = 3;
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    EXPECT_EQ(ue->serv_cell_idx_mask, 0x7u);
    EXPECT_EQ(ue_alloc_scell_idx(ue, 0), 3);
}

/* ---- States, counters, GBR totals ---- */

TEST_F(UeRegistryFixture, StatesMoveCountersAndGbrTotals)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    ue->c.gbr_ul_need = 100;
    ue->c.gbr_dl_need = 300;
    // A UE in random access does not yet add its GBR needs to the cell totals. They are added on
    // entering the connected state, and taken off on leaving for disconnected.
    enb_set_ue_state(&ue->c, UE_STATE_RA);
    EXPECT_EQ(cc()->stats.ue_state[UE_STATE_RA], 1);
    EXPECT_EQ(cc()->stats.ue_state[UE_STATE_DISCONNECTED], 0);
    EXPECT_EQ(cc()->gbr_ul_used, 0);

    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    EXPECT_EQ(cc()->gbr_ul_used, 100);
    EXPECT_EQ(cc()->gbr_dl_used, 300);

    capture_log();
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    EXPECT_EQ(logged("set UE to stopped state"), 1);
    EXPECT_EQ(cc()->gbr_ul_used, 100); // still connected: no double count

    // Makes the UE look admitted, with the flag on the context and the cell's count in step.
    // Disconnecting must clear the flag and lower ue_count together, or a later disconnect could
    // subtract the same UE again.
    ue->c.counted = 1;
    cc()->ue_count = 1;
    capture_log();
    enb_set_ue_state(&ue->c, UE_STATE_DISCONNECTED);
    EXPECT_EQ(logged("set UE to disconnected state"), 1);
    EXPECT_EQ(cc()->gbr_ul_used, 0);
    EXPECT_EQ(cc()->gbr_dl_used, 0);
    EXPECT_EQ(cc()->ue_count, 0);
    EXPECT_EQ(ue->c.counted, 0);

    // Stopped straight from disconnected: no "stopped" line.
    capture_log();
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    EXPECT_TRUE(log_lines().empty());
    int total = 0;
    // Whatever path the UE took, it sits in exactly one state, so the per-state counters of a cell
    // with one context add up to 1.
    for (int s = 0; s < UE_STATE_COUNT; s++)
        total += cc()->stats.ue_state[s];
    EXPECT_EQ(total, 1);

    // The inactive state is reserved for NR contexts. The assertion ends a child process, so this
    // UE stays disconnected for the teardown.
    EXPECT_DEATH(enb_set_ue_state(&ue->c, UE_STATE_INACTIVE), "r->type == UE_TYPE_NR");
}

TEST_F(UeRegistryFixture, CapacityCheckCountsTheLimitHit)
{
    cc()->ue_count_max = 2;
    cc()->erab_count_max = 3;
    cc()->ue_count = 1;
    // A limit counts as hit once the count equals it: 2 bearers against a maximum of 3 pass, 3 do
    // not.
    cc()->drb_count = 2;
    EXPECT_EQ(cell_check_ue_capacity(cc()), 0);
    cc()->drb_count = 3;
    EXPECT_EQ(cell_check_ue_capacity(cc()), 1);
    EXPECT_EQ(cevent_get(&cc()->counters, CEV_DRB_COUNT_MAX_REACHED), 1u);
    // Both limits are now reached, 2 UEs of 2 and 3 bearers of 3, yet just the UE counter rises.
    // The UE limit is tested first and ends the check, so one refusal is counted once.
    cc()->ue_count = 2;
    EXPECT_EQ(cell_check_ue_capacity(cc()), 1);
    EXPECT_EQ(cevent_get(&cc()->counters, CEV_UE_COUNT_MAX_REACHED), 1u);
    EXPECT_EQ(cevent_get(&cc()->counters, CEV_DRB_COUNT_MAX_REACHED), 1u);
    // These counts were set by hand with no contexts behind them, so they are put back before the
    // cell is ended.
    cc()->ue_count = 0;
    cc()->drb_count = 0;
}

TEST_F(UeRegistryFixture, CellEndRequiresAnEmptyRegistry)
{
    ue_alloc(cells[0], -1);
    // Dies in a child process while a context is still counted as disconnected. In this process
    // the UE lives on, and TearDown() frees it before it ends the cell.
    EXPECT_DEATH(cell_common_end(cc()), "ue_state\\[i\\] == 0");
}

/* ---- Timers ---- */

TEST_F(UeRegistryFixture, TimersStopDisconnectAndRemove)
{
    LteUeCtx *a = ue_alloc(cells[0], -1);
    LteUeCtx *b = ue_alloc(cells[0], -1);
    enb_set_ue_state(&a->c, UE_STATE_CONNECTED);
    enb_set_ue_state(&b->c, UE_STATE_CONNECTED);
    a->c.stop_pending = 1;
    // Timer values are absolute wheel ticks, not delays. The stop timer is due at 5, the
    // disconnect timer at 7 and the removal timer at 9, so the runs to 6, 8 and 10 each let one of
    // them fire.
    lte_timer_start(&a->c.stop_timer, 5);
    lte_timer_start(&b->disconnect_timer, 7);
    lte_timer_start(&b->c.removal_timer, 9);
    lte_timer_wheel_run(&enb->wheel, 6);
    EXPECT_EQ(a->c.state, UE_STATE_STOPPED);
    EXPECT_EQ(a->c.stop_pending, 0);
    EXPECT_EQ(b->c.state, UE_STATE_CONNECTED);
    lte_timer_wheel_run(&enb->wheel, 8);
    EXPECT_EQ(b->c.state, UE_STATE_DISCONNECTED);
    lte_timer_wheel_run(&enb->wheel, 10);
    EXPECT_EQ(cc()->ue_ctx_count, 1); // b is gone
    // The second UE's context has been freed by its timer, so its pointer must not be used any
    // more. The check goes by its RNTI instead, 62, the second number handed out.
    EXPECT_EQ(cell_find_ue_by_rnti(cc(), RNTI_UE_MIN + 1), nullptr);

    // A freed UE's timers never fire: an armed timer of a freed context
    // would be reached here (ASan).
    lte_timer_start(&a->c.ta_timer, 20);
    lte_timer_start(&a->periodic_timer, 20);
    ue_free(a);
    lte_timer_wheel_run(&enb->wheel, 30);
    EXPECT_EQ(cc()->ue_ctx_count, 0);
}

TEST_F(UeRegistryFixture, ScellActivationTimer)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    int idx = ue_alloc_scell_idx(ue, 0);
    UeServCell *sc = ue_scell_new(ue, cells[1], idx);
    ASSERT_NE(sc, nullptr);
    // The index is 1, since the primary cell holds 0, so the mask is 0x2. The timer handler
    // compares this mask with each SCell's state: 0 is idle, 1 active and 2 being disabled.
    ue->scell_act_mask = 1u << idx;
    // Nothing for a disconnected UE.
    lte_timer_start(&ue->scell_act_timer, 1);
    lte_timer_wheel_run(&enb->wheel, 2);
    EXPECT_EQ(sc->active, 0);
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    capture_log();
    // Each start uses a later tick than the last run, because expiries are absolute and the wheel
    // has already reached tick 2.
    lte_timer_start(&ue->scell_act_timer, 3);
    lte_timer_wheel_run(&enb->wheel, 4);
    EXPECT_EQ(sc->active, 1);
    EXPECT_EQ(logged("enabling scell 1"), 1);
    // Enabled once: a second expiry neither logs nor adds it again.
    lte_timer_start(&ue->scell_act_timer, 5);
    lte_timer_wheel_run(&enb->wheel, 6);
    EXPECT_EQ(logged("enabling scell 1"), 1);
    // A disabling SCell out of the bitmap goes back to idle.
    ue->scell_act_mask = 0;
    sc->active = 2;
    lte_timer_start(&ue->scell_act_timer, 7);
    lte_timer_wheel_run(&enb->wheel, 8);
    EXPECT_EQ(sc->active, 0);
    // The primary cell stays active although its bit is not in the mask either; the handler must
    // leave it alone.
    EXPECT_EQ(ue->c.serv_cells[0]->active, 1);
    ue_scell_free(ue, sc);
    EXPECT_EQ(ue->c.serv_cell_count, 1);
    EXPECT_EQ(ue->serv_cell_idx_mask, 1u);
    enb_set_ue_state(&ue->c, UE_STATE_DISCONNECTED);
}

/* ---- Log helpers ---- */

TEST_F(UeRegistryFixture, UeLogLevelsAndColumns)
{
    // A value with three hex digits shows that the UE column is padded to four, as 0abc.
    enb->next_ue_id = 0xabc;
    LteUeCtx *ue = ue_alloc(cells[1], -1);
    lte_log_set_level(enb->log, LOG_LAYER_MAC, LOG_LEVEL_INFO);
    capture_log();
    ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, nullptr, "hidden\n");
    EXPECT_TRUE(log_lines().empty());
    // A result of 0 tells the caller that the level filters the line out, so nothing should be
    // written after it.
    EXPECT_EQ(ue_log_start(enb->log, 5, LOG_LAYER_MAC, LOG_LEVEL_DEBUG), 0);

    // The prefix columns: UE id and cell of the written lines.
    capture_log();
    ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "rrc %d\n", 7);
    // The cell column depends on the call: the RRC line shows the UE's own cell, 02, this one
    // shows the cell passed in, 01, and a null cell prints a dash.
    ue_mac_log(&ue->c, LOG_LEVEL_INFO, cc(0), "mac\n");
    ue_mac_log(&ue->c, LOG_LEVEL_INFO, nullptr, "mac2\n");
    std::string rrc, mac, mac2;
    for (const std::string &line : log_lines()) {
        if (line.find("rrc 7") != std::string::npos)
            rrc = line;
        // The leading space and the end of the line keep the two MAC messages apart: " mac" does
        // not match a line ending in " mac2".
        if (line.ends_with(" mac"))
            mac = line;
        if (line.ends_with(" mac2"))
            mac2 = line;
    }
    EXPECT_NE(rrc.find("[RRC] -  0abc 02 rrc 7"), std::string::npos) << rrc;
    EXPECT_NE(mac.find("[MAC] -  0abc 01 mac"), std::string::npos) << mac;
    EXPECT_NE(mac2.find("[MAC] -  0abc  - mac2"), std::string::npos) << mac2;
}

/* ---- Table printers ---- */

struct Printed {
    std::string text;
};

void
print_to(void *opaque, const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // One call can add at most 511 characters; anything longer would be cut without a sign, so a
    // longer header needs a larger buffer.
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    static_cast<Printed *>(opaque)->text += buf;
}

TEST(UeTable, HeaderEveryTenthAndFilters)
{
    Printed out;
    UeTable t{print_to, &out, -1, -1, -1, 0, 0};
    UeTableRow row{10, 10, 1000, 1000};
    // Eleven rows with no filter set (-1): the header comes before the first row and again before
    // the eleventh, so it is expected exactly twice.
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(enb_ue_table_header(&t, 1, &row), 1);
    // Builds the expected header from the parts that depend on the mode. Two separate counts per
    // direction need wider columns, and so more dashes, than a single percentage.
    auto header = [](const char *dash, const char *dl, const char *ul) {
        return std::string("               ----DL--------") + dash +
               "------ ----UL---------------" + dash + "----------------------------\n" +
               "UE_ID  CL RNTI C cqi ri  mcs " + dl + " brate C  snr puc1  nl  mcs " + ul +
               " brate     #its phr  pl   ta\n";
    };
    const std::string h_count = header("---------", "retx txok", "retx rxok");
    EXPECT_EQ(out.text, h_count + h_count);

    Printed out2;
    // Filters for cell 2, a CQI of at least 5 and a rate of at least 2000, in ratio mode. A row
    // passes each limit if either direction reaches it: CQI 4 and 6 pass, rates 100 and 1999 do
    // not, rates 2000 and 0 do.
    UeTable r{print_to, &out2, 2, 5, 2000, 1, 0};
    EXPECT_EQ(enb_ue_table_header(&r, 1, &row), 0); // another cell
    UeTableRow low{4, 3, 5000, 5000};
    EXPECT_EQ(enb_ue_table_header(&r, 2, &low), 0); // both CQI values below
    UeTableRow slow{9, 9, 100, 1999};
    EXPECT_EQ(enb_ue_table_header(&r, 2, &slow), 0); // both rates below
    UeTableRow ok{4, 6, 100, 1999};
    EXPECT_EQ(enb_ue_table_header(&r, 2, &ok), 0); // rates still below
    UeTableRow ok2{4, 6, 2000, 0};
    EXPECT_EQ(enb_ue_table_header(&r, 2, &ok2), 1);
    // Rejected rows print nothing and do not use up the header, which appears once, with the first
    // accepted row.
    EXPECT_EQ(out2.text, header("----", "retx", "retx"));
}

TEST(UeTable, Values)
{
    struct Case {
        uint8_t ratio;
        int retx, ok;
        int64_t brate;
        // In ratio mode 1 retransmission and 3 good blocks give 1 / (1 + 3) = 25%, and no blocks
        // at all print a dash instead of dividing by zero. A negative rate also prints a dash.
        // Rates below 1000 stay plain, while 1234567 is shortened to 1.23M.
        const char *text;
    } cases[] = {
            {1, 1, 3, -1, "  25%     -"},
            {1, 0, 0, 0, "    -     0"},
            {0, 12, 345, 1234567, "   12  345 1.23M"},
            {0, 0, 0, 999, "    0    0   999"},
    };
    for (const Case &c : cases) {
        Printed out;
        UeTable t{print_to, &out, -1, -1, -1, c.ratio, 0};
        enb_ue_table_value(&t, c.retx, c.ok, c.brate);
        EXPECT_EQ(out.text, c.text);
    }
}

TEST(NtpTime, EpochOffsetAndFraction)
{
    // NTP era 0 starts 2208988800 s before the Unix epoch (RFC 5905).
    EXPECT_EQ(enb_get_ntp_time(0), UINT64_C(2208988800) << 32);
    // 1500 ms is one whole second in the upper 32 bits plus half a second in the lower ones: 0.5 x
    // 2^32 = 2147483648.
    EXPECT_EQ(enb_get_ntp_time(1500), (UINT64_C(2208988801) << 32) + UINT64_C(2147483648));
    // One millisecond is 2^32 / 1000 = 4294967.296, and the fraction is cut off, not rounded up.
    EXPECT_EQ(enb_get_ntp_time(1), (UINT64_C(2208988800) << 32) + UINT64_C(4294967));
}

/* ---- Random run against a model ---- */

// The registry as the rules state it, kept with plain containers.
struct RegistryModel {
    std::vector<bool> used = std::vector<bool>(65536);
    int last = 0;
    uint32_t next_id = 0;
    std::set<int> ids;

    // Next-fit search over the inclusive range, starting after the last RNTI handed out. A failed
    // search leaves last unchanged, so the next attempt starts at the same place.
    int alloc_rnti(int start, int end)
    {
        const int n = end - start + 1;
        // If last lies outside the range, or is its top, the search begins at start: with the
        // range 61 to 65523 and last 65523, first is 61.
        const int first = (last >= start && last < end) ? last + 1 : start;
        for (int i = 0; i < n; i++) {
            // The modulo wraps inside the range. With last 65520, first is 65521 and n is 65463; i
            // = 3 gives (65460 + 3) % 65463 = 0, so after 65521, 65522 and 65523 comes 61.
            const int r = start + (first - start + i) % n;
            if (!used[r]) {
                used[r] = true;
                last = r;
                return r;
            }
        }
        return -1;
    }
    int alloc_id()
    {
        // Moves on past identifiers still in use, wrapping at 24 bits. The loop ends because the
        // run holds far fewer identifiers than there are numbers.
        while (ids.count((int)next_id))
            next_id = (next_id + 1) % (1u << 24);
        const int id = (int)next_id;
        next_id = (next_id + 1) % (1u << 24);
        ids.insert(id);
        return id;
    }
};

// One live context with the values the model expects for it. They are kept here and not read back
// from the context, so that a wrong change inside the registry shows up as a difference.
struct ModelUe {
    LteUeCtx *ue;
    int cell;
    int rnti;
    int id;
    int state;
};

// Each step does one random operation on both the registry and the model, then compares the
// counts. Half of the draws allocate, a quarter free and a quarter change a state, so the 63 free
// RNTIs fill up and refusals occur.
TEST_F(UeRegistryFixture, RandomRunMatchesModel)
{
    RegistryModel m;
    // Keep 63 RNTIs free near the top so that wrap and exhaustion both happen,
    // and start the identifiers just before their wrap.
    const int free_lo = RNTI_UE_MAX - 62;
    for (int r = RNTI_UE_MIN; r < free_lo; r++) {
        rnti_mark_used(&enb->rnti, r);
        m.used[r] = true;
    }
    // Starts at 65513: ten allocations reach the top, 65523, and the next one wraps to the first
    // free RNTI, 65461.
    enb->rnti.last = m.last = RNTI_UE_MAX - 10;
    enb->next_ue_id = m.next_id = 0xFFFFF0;
    lte_log_set_level(enb->log, LOG_LAYER_MAC, LOG_LEVEL_ERROR);

    // A fixed seed with plain modulo draws repeats the same sequence on every run, so a failing
    // step number can be reproduced.
    std::mt19937 rng(20261214);
    std::vector<ModelUe> live;
    int exhausted = 0, wrapped_ids = 0, wrapped_rntis = 0;
    for (int step = 0; step < 4000; step++) {
        const int op = (int)(rng() % 8);
        if (op < 4) {
            const int cell = (int)(rng() % 2);
            const int want = m.alloc_rnti(RNTI_UE_MIN, RNTI_UE_MAX);
            LteUeCtx *ue = ue_alloc(cells[cell], -1);
            if (want < 0) {
                ASSERT_EQ(ue, nullptr) << "step " << step;
                exhausted++;
                continue;
            }
            ASSERT_NE(ue, nullptr) << "step " << step;
            // The model takes an identifier just for a successful allocation. If a refused
            // ue_alloc() used one up, the identifiers would differ from the next success on.
            const int id = m.alloc_id();
            ASSERT_EQ(ue->c.rnti, want) << "step " << step;
            ASSERT_EQ(ue->c.enb_ue_id, id) << "step " << step;
            // The identifiers began at 0xFFFFF0, so one below 0x10 can only come after the wrap.
            // In the same way an RNTI below 65513 shows that the RNTI search has wrapped.
            wrapped_ids += id < 0x10;
            wrapped_rntis += want < RNTI_UE_MAX - 10;
            live.push_back({ue, cell, want, id, UE_STATE_DISCONNECTED});
        } else if (op < 6 && !live.empty()) {
            const size_t i = rng() % live.size();
            ue_free(live[i].ue);
            m.used[live[i].rnti] = false;
            m.ids.erase(live[i].id);
            live.erase(live.begin() + (long)i);
        } else if (!live.empty()) {
            ModelUe &u = live[rng() % live.size()];
            // The draw can repeat the current state, which must change no counter. The values 0 to
            // 6 have to leave out UE_STATE_INACTIVE, which asserts for an LTE UE.
            const int s = (int)(rng() % 7);
            enb_set_ue_state(&u.ue->c, s);
            u.state = s;
        }
        // Per-state and context counts, and both lookups, for every cell.
        for (int c = 0; c < 2; c++) {
            int count[UE_STATE_COUNT] = {};
            int n = 0;
            for (const ModelUe &u : live)
                if (u.cell == c) {
                    count[u.state]++;
                    n++;
                }
            ASSERT_EQ(cc(c)->ue_ctx_count, n) << "step " << step;
            for (int s = 0; s < UE_STATE_COUNT; s++)
                ASSERT_EQ(cc(c)->stats.ue_state[s], count[s]) << "step " << step << " state " << s;
        }
        // Scanning all 65463 RNTIs is slow, so the lookups and the allocator bits are compared
        // once in 50 steps.
        if (step % 50 == 0) {
            for (const ModelUe &u : live) {
                ASSERT_EQ(cell_find_ue_by_rnti(cc(u.cell), u.rnti), &u.ue->c);
                ASSERT_EQ(cell_find_ue_by_rnti(cc(1 - u.cell), u.rnti), nullptr);
                ASSERT_EQ(enb_find_ue(enb, u.id), &u.ue->c);
            }
            for (int r = RNTI_UE_MIN; r <= RNTI_UE_MAX; r++)
                ASSERT_EQ(rnti_is_used(&enb->rnti, r), (bool)m.used[r]) << r;
        }
    }
    // These guard the test itself: with another seed or mix of operations the run might pass
    // without having reached exhaustion or either wrap.
    EXPECT_GT(exhausted, 0);
    EXPECT_GT(wrapped_ids, 0);
    EXPECT_GT(wrapped_rntis, 0);
    for (ModelUe &u : live)
        ue_free(u.ue);
    for (int r = free_lo; r <= RNTI_UE_MAX; r++)
        EXPECT_FALSE(rnti_is_used(&enb->rnti, r));
    // Also shows that the run has not released an RNTI it did not own, since rnti_free() asserts
    // on one already free.
    for (int r = RNTI_UE_MIN; r < free_lo; r++)
        rnti_free(&enb->rnti, r);
}

/* ---- Serving-cell DCI sizes ---- */

struct DciSizeCase {
    int n_rb;
    int tdd;
    int size; // DCI format 0/1A payload bits
};

TEST_F(UeRegistryFixture, ServingCellDci0And1aSizes)
{
    // DCI format 1A sizes per bandwidth (TS 36.212 5.3.3.1.3 with the
    // padding rules of 5.3.3.1.2 and 5.3.3.1.3), FDD and TDD.
    const DciSizeCase cases[] = {
            {6, 0, 21}, {15, 0, 22}, {25, 0, 25}, {50, 0, 27}, {75, 0, 27}, {100, 0, 28},
            {6, 1, 23}, {15, 1, 25}, {25, 1, 27}, {50, 1, 29}, {75, 1, 30}, {100, 1, 31},
    };
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    // With 25 resource blocks there are 25 x 26 / 2 = 325 allocations, which need 9 bits. The
    // other FDD fields of format 1A add 15, and 24 is a size the standard avoids by padding, so 25
    // results.
    EXPECT_EQ(ue->c.serv_cells[0]->dci_size_0_1a, 25);
    for (const DciSizeCase &c : cases) {
        // The size is worked out when the SCell is created, so the bandwidths and the duplex mode
        // are set first. Both directions are needed because formats 0 and 1A share one size. Index
        // 1 is free again for the next case after ue_scell_free().
        cells[1]->dl_mod_cfg.n_rb_dl = c.n_rb;
        cells[1]->ul_demod_cfg.n_rb_ul = c.n_rb;
        cells[1]->is_tdd = c.tdd;
        UeServCell *sc = ue_scell_new(ue, cells[1], 1);
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->dci_size_0_1a, c.size) << c.n_rb << (c.tdd ? " TDD" : " FDD");
        ue_scell_free(ue, sc);
    }
}

/* ---- Options, contention resolution, confirmations ---- */

TEST_F(UeRegistryFixture, FeatureFlag)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    LteUeCtx *peer = ue_alloc(cells[1], -1);
    EXPECT_EQ(ue->c.feature[0].configured, -1);
    // Setting a flag that is not configured succeeds but has no effect, so a result of 0 does not
    // prove that the value was taken.
    EXPECT_EQ(ue_set_feature_flag(&ue->c, 1, 2), 0);
    EXPECT_EQ(ue->c.feature[1].current, 0); // not configured
    ue->c.feature[1].configured = 4;
    ue->c.mrdc_peer = &peer->c;
    EXPECT_EQ(ue_set_feature_flag(&ue->c, 1, 2), 0);
    EXPECT_EQ(ue->c.feature[1].current, 2);
    // The value is passed on to the partner, although nothing was configured on the partner's
    // side.
    EXPECT_EQ(peer->c.feature[1].current, 2);

    ue->c.feature[0].configured = 0;
    // A pending RRC transaction refuses the switch of feature 0 to 1 and leaves the old value in
    // place. Setting the transaction's kind to free below lifts that refusal, and a partner marked
    // released then causes the same one.
    UeRrcTransaction *t = ue_rrc_transaction_alloc(&ue->c, UE_RRC_TRANS_RECONF);
    EXPECT_EQ(ue_set_feature_flag(&ue->c, 0, 1), -1);
    EXPECT_EQ(ue->c.feature[0].current, 0);
    EXPECT_EQ(ue_set_feature_flag(&ue->c, 0, 2), 0); // only enabling is vetoed
    EXPECT_EQ(ue->c.feature[0].current, 2);
    t->kind = UE_RRC_TRANS_FREE;
    peer->c.released = 1;
    EXPECT_EQ(ue_set_feature_flag(&ue->c, 0, 1), -1);
    peer->c.released = 0;
    EXPECT_EQ(ue_set_feature_flag(&ue->c, 0, 1), 0);
    EXPECT_EQ(ue->c.feature[0].current, 1);
    EXPECT_EQ(ue_set_feature_flag(&ue->c, 0, 0), 0);
    EXPECT_EQ(ue->c.feature[0].current, 0);
    // The link was set by hand on one side, so it is taken back by hand before the contexts are
    // freed.
    ue->c.mrdc_peer = nullptr;
}

TEST_F(UeRegistryFixture, DummyContentionResolutionIdentity)
{
    enb->rnd = rnd_init(7);
    // A second generator with the same seed predicts what the base station will draw. This works
    // as long as ue_alloc() takes no random number of its own.
    RndState *ref = rnd_init(7);
    ASSERT_NE(enb->rnd, nullptr);
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    const uint8_t id[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    memcpy(ue->c.rbs.ue_cri, id, 6);
    capture_log();
    ue_set_dummy_uecri(&ue->c);
    uint32_t v;
    // Zero is drawn again, since XOR with zero would leave the identity unchanged and the UE could
    // take it for its own.
    do
        v = rnd_next_u32(ref);
    while (v == 0);
    // Six bytes are covered by four random ones, the last two being used twice. With v =
    // 0x01020304 the identity 11 22 33 44 55 66 becomes 10 20 30 40 56 62.
    const uint8_t want[6] = {(uint8_t)(0x11 ^ (v >> 24)), (uint8_t)(0x22 ^ (v >> 16)),
                             (uint8_t)(0x33 ^ (v >> 8)),  (uint8_t)(0x44 ^ v),
                             (uint8_t)(0x55 ^ (v >> 8)),  (uint8_t)(0x66 ^ v)};
    EXPECT_EQ(memcmp(ue->c.rbs.ue_cri, want, 6), 0);
    EXPECT_EQ(logged("Set dummy UECRI MAC CE"), 1);
    rnd_end(ref);
    rnd_end(enb->rnd);
    enb->rnd = nullptr;
}

TEST_F(UeRegistryFixture, ReleaseDeliveredStartsRemoval)
{
    LteUeCtx *a = ue_alloc(cells[0], -1);
    LteUeCtx *b = ue_alloc(cells[0], -1);
    // Both clocks are put at 40, so that a timer armed from either is due at the same tick.
    enb->tti = 40;
    lte_timer_wheel_run(&enb->wheel, 40);
    b->c.removal_held = 1;
    // Status 2 starts nothing; status 1 arms the removal timer.
    ue_rrc_tx_cnf_cb(&a->c, 2);
    EXPECT_FALSE(lte_timer_is_active(&a->c.removal_timer));
    ue_rrc_tx_cnf_cb(&a->c, 1);
    ue_rrc_tx_cnf_cb(&b->c, 1);
    // While removal is held, the confirmation is just noted in removal_due, so this UE outlives
    // the run to tick 41 that frees the other one.
    EXPECT_EQ(b->c.removal_due, 1);
    lte_timer_wheel_run(&enb->wheel, 41);
    EXPECT_EQ(cc()->ue_ctx_count, 1);
    EXPECT_EQ(cell_find_ue_by_rnti(cc(), b->c.rnti), &b->c);
}

TEST_F(UeRegistryFixture, CellHelpers)
{
    LteDrbConfig drb[2] = {};
    drb[0].qci = 9;
    drb[1].qci = 1;
    cells[0]->drb_config = drb;
    cells[0]->drb_config_count = 2;
    EXPECT_EQ(cell_find_qci_drb_config(cells[0], 1), &drb[1]);
    EXPECT_EQ(cell_find_qci_drb_config(cells[0], 5), nullptr);
    // The cell points at arrays on this function's stack, so the pointers and counts are cleared
    // before the function returns and TearDown() ends the cell. The same goes for the PLMN list
    // below.
    cells[0]->drb_config = nullptr;
    cells[0]->drb_config_count = 0;

    PlmnEntry plmns[2] = {{{0x00, 0xF1, 0x10}, 0, 0, 0, 0}, {{0x13, 0x00, 0x14}, 0, 0, 0, 0}};
    cc()->plmn_list = plmns;
    cc()->plmn_count = 2;
    // The two identities differ in the last byte alone, so a comparison of fewer than three bytes
    // would fail here.
    const uint8_t p1[3] = {0x13, 0x00, 0x14}, p2[3] = {0x13, 0x00, 0x15};
    EXPECT_EQ(cell_serves_plmn(p1, cc()), 1);
    EXPECT_EQ(cell_serves_plmn(p2, cc()), 0);
    cc()->plmn_list = nullptr;
    cc()->plmn_count = 0;

    enb->tti = 1234;
    EXPECT_EQ(cell_get_time_ms(cc()), 1234);
}

// The bucket of a key k in a map of 2^bits buckets: the top bits of the
// 32-bit product (k + 1) x 0x9E370001.
uint32_t
expected_bucket(uint32_t k, int bits)
{
    // The product wraps at 32 bits on purpose. For key 61 and 6 bits, 62 x 0x9E370001 leaves
    // 1364328510, and shifting right by 26 gives bucket 20. The shift needs bits to be at least 1,
    // because a 32-bit shift is undefined.
    return (uint32_t)((k + 1u) * 0x9E370001u) >> (32 - bits);
}

bool
in_bucket(const LteHashMap *map, uint32_t b, const LteHashEntry *e)
{
    // Compares node addresses, not keys, so it proves that this very context hangs in the
    // predicted bucket.
    for (const LteHashEntry *p = map->buckets[b]; p; p = p->next)
        if (p == e)
            return true;
    return false;
}

TEST_F(UeRegistryFixture, LookupsUseTheMultiplicativeHash)
{
    std::mt19937 rng(54);
    std::vector<LteUeCtx *> ues;
    // Enough UEs for the maps to grow past their first 2^6 buckets.
    for (int i = 0; i < 200; i++) {
        // Spans 61 to 60060. A number drawn twice is skipped, so slightly fewer than 200 contexts
        // may result.
        const int rnti = RNTI_UE_MIN + (int)(rng() % 60000);
        if (rnti_is_used(&enb->rnti, rnti))
            continue;
        enb->next_ue_id = rng() & 0xFFFFFF;
        LteUeCtx *ue = ue_alloc(cells[i & 1], rnti);
        ASSERT_NE(ue, nullptr);
        ues.push_back(ue);
    }
    EXPECT_GT(enb->ue_id_map->bits, 6);
    for (LteUeCtx *ue : ues) {
        // The bit count is read from the map at this point because it changes as the map grows.
        // Nodes added before a growth must have moved to their new bucket.
        const LteHashMap *rm = ue->c.cell_common->rnti_map;
        EXPECT_TRUE(in_bucket(rm, expected_bucket(ue->c.rnti, rm->bits), &ue->c.rnti_node));
        EXPECT_TRUE(in_bucket(enb->ue_id_map,
                              expected_bucket((uint32_t)ue->c.enb_ue_id, enb->ue_id_map->bits),
                              &ue->c.id_node));
        EXPECT_EQ(cell_find_ue_by_rnti(ue->c.cell_common, ue->c.rnti), &ue->c);
        EXPECT_EQ(enb_find_ue(enb, ue->c.enb_ue_id), &ue->c);
    }
}

TEST_F(UeRegistryFixture, OtherUeKindsThroughTheCommonPath)
{
    // An NR context allocated the way the NR side does: a zero-filled
    // NrUeCtx, its kind set, then the common allocation.
    UECommon *nr = &tvk_new<NrUeCtx>()->c;
    // The kind must be set before ue_alloc_common(), which derives values such as the bearer limit
    // from it: 29 here, 8 for an LTE UE and 0 for NB-IoT. It also has to match the structure
    // really allocated, since the context is later freed by its kind.
    nr->type = UE_TYPE_NR;
    // The common allocation is given an RNTI that the caller has already marked, while freeing the
    // context releases it, as the end of this test checks.
    rnti_mark_used(&enb->rnti, 0x4601);
    ue_alloc_common(nr, enb, cc(1), 0x4601);
    EXPECT_EQ(nr->state, UE_STATE_DISCONNECTED);
    EXPECT_EQ(nr->max_drb_count, 29);
    EXPECT_EQ(cell_find_ue_by_rnti(cc(1), 0x4601), nr);

    // The inactive state is an NR state; a disconnect from it is not logged.
    enb_set_ue_state(nr, UE_STATE_INACTIVE);
    EXPECT_EQ(cc(1)->stats.ue_state[UE_STATE_INACTIVE], 1);
    capture_log();
    enb_set_ue_state(nr, UE_STATE_DISCONNECTED);
    EXPECT_EQ(logged("set UE to disconnected state"), 0);

    // NR sub-state 2 hides the UE from the default lookup.
    nr->nr_sub_state = 2;
    // The fourth argument of enb_find_ue_by_id() admits this sub-state, as the third one admits
    // released UEs.
    EXPECT_EQ(enb_find_ue(enb, nr->enb_ue_id), nullptr);
    EXPECT_EQ(enb_find_ue_by_id(enb, nr->enb_ue_id, false, true), nr);
    nr->nr_sub_state = 0;

    // MR-DC partners.
    LteUeCtx *lte = ue_alloc(cells[0], -1);
    lte->c.mrdc_peer = nr;
    nr->mrdc_peer = &lte->c;
    EXPECT_EQ(ue_get_mrdc_peer(&lte->c), nr);
    EXPECT_EQ(ue_get_nr_peer(&lte->c), nullptr);
    EXPECT_EQ(ue_get_mrdc_peer(nr), nullptr); // the NR side is not the master
    // The LTE side gets its partner without this flag; the NR side gets one just when it is the
    // master.
    nr->mrdc_master = 1;
    EXPECT_EQ(ue_get_mrdc_peer(nr), &lte->c);
    lte->c.mrdc_peer = nullptr;
    nr->mrdc_peer = nullptr;

    // An NB-IoT context is a whole NbUeCtx: its removal frees it as one.
    UECommon *nb = &tvk_new<NbUeCtx>()->c;
    nb->type = UE_TYPE_NBIOT;
    rnti_mark_used(&enb->rnti, 0x4602);
    ue_alloc_common(nb, enb, cc(0), 0x4602);
    EXPECT_EQ(nb->max_drb_count, 0);
    // An NB-IoT UE counts as an LTE one for the MME lookup, an NR UE does not.
    EXPECT_EQ(enb_find_lte_ue_by_cn_type(enb, nb->enb_ue_id, CN_TYPE_MME), nb);
    EXPECT_EQ(enb_find_lte_ue_by_cn_type(enb, nr->enb_ue_id, CN_TYPE_MME), nullptr);

    // Their removal timers free them through the common path.
    lte_timer_start(&nr->removal_timer, 1);
    lte_timer_start(&nb->removal_timer, 1);
    lte_timer_wheel_run(&enb->wheel, 2);
    // Both timers have freed their contexts, so nr and nb must not be used from here on. The one
    // context left on the first cell is the LTE UE.
    EXPECT_EQ(cc(1)->ue_ctx_count, 0);
    EXPECT_EQ(cc(0)->ue_ctx_count, 1);
    EXPECT_FALSE(rnti_is_used(&enb->rnti, 0x4601));
    EXPECT_FALSE(rnti_is_used(&enb->rnti, 0x4602));
}

TEST_F(UeRegistryFixture, SupportedBands)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    EXPECT_EQ(ue_supports_band(&ue->c, 7), 0);
    // Comes from tvk_mallocz() because freeing the UE also frees this list; a stack array as in
    // the CellHelpers test would not do.
    ue->c.eutra_caps.bands = static_cast<UeBandCaps *>(tvk_mallocz(3 * sizeof(UeBandCaps)));
    ue->c.eutra_caps.bands[0].band = 3;
    ue->c.eutra_caps.bands[1].band = 7;
    ue->c.eutra_caps.bands[2].band = 66;
    ue->c.eutra_caps.band_count = 3;
    EXPECT_EQ(ue_supports_band(&ue->c, 7), 1);
    EXPECT_EQ(ue_supports_band(&ue->c, 66), 1);
    EXPECT_EQ(ue_supports_band(&ue->c, 20), 0);
    // The list goes with the UE (ASan: nothing leaks).
}

TEST_F(UeRegistryFixture, FreedUeLeavesNoPartnerPointer)
{
    LteUeCtx *a = ue_alloc(cells[0], -1);
    LteUeCtx *b = ue_alloc(cells[1], -1);
    a->c.mrdc_peer = &b->c;
    b->c.mrdc_peer = &a->c;
    b->c.mrdc_master = 1;
    // Freeing one partner must clear the other's pointer, or the second UE would keep the address
    // of freed memory and follow it on its next partner lookup or its own removal.
    ue_free(a);
    EXPECT_EQ(b->c.mrdc_peer, nullptr);
    EXPECT_EQ(ue_get_nr_peer(&b->c), nullptr);
}

/* ---- A capability request pending when the UE goes ---- */

int64_t
mono_ms()
{
    timespec ts;
    // The monotonic clock is not moved by changes to the system time, so the scheduler does not
    // see time run backwards. For 12 s and 345678901 ns the result is 12345.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A remote-API server whose scheduler runs on its own thread, the base
// station's main thread for the handlers below.
struct ApiServer {
    LteTaskScheduler sched{};
    ComServer *com = nullptr;
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    // Written by the test thread and read by the scheduler thread, hence atomic.
    std::atomic<bool> stop{false};
    std::thread main;

    // Creates the server without starting it, so that handlers can be registered before run() lets
    // clients in. After a failure the destructor still cleans up what was made.
    bool start()
    {
        ctx = json_parse_ctx_new(0);
        // Port 0 lets the system choose a free port, which the test asks for with com_get_port(),
        // so parallel runs do not collide.
        cfg = json_parse_string(ctx, "{ com_addr: \"127.0.0.1:0\" }");
        if (!cfg || lte_task_sched_init(&sched, mono_ms()) < 0)
            return false;
        com = com_init("ENB", cfg, nullptr, &sched);
        return com != nullptr;
    }
    void run()
    {
        com_start(com);
        main = std::thread([this] {
            int64_t last = -1;
            while (!stop) {
                const int64_t t = mono_ms();
                // The thread wakes about every 200 microseconds but runs the scheduler at most
                // once per millisecond value.
                if (t != last) {
                    lte_task_sched_run(&sched, t);
                    last = t;
                }
                usleep(200);
            }
        });
    }
    // The loop is stopped and joined first, so no handler can run while the server and the
    // scheduler are taken down; destroying a thread that is still joinable would also end the
    // program. Without a server, after a failed start, the middle part is skipped.
    ~ApiServer()
    {
        stop = true;
        if (main.joinable())
            main.join();
        if (com) {
            com_stop(com);
            lte_task_sched_stop(&sched);
            com_free(com);
            lte_task_sched_end(&sched);
        }
        json_free(cfg);
        json_parse_ctx_free(ctx);
    }
};

// Global because the handlers receive no pointer to the fixture. Once the server runs, the
// scheduler thread uses it and the test thread waits for it to become null.
LteUeCtx *g_caps_ue;

void
caps_handler(ComRequest *req, int)
{
    if (!g_caps_ue) {
        com_msg_set_error(req, "no UE");
        return;
    }
    // The request is parked in the UE and marked as asynchronous, so returning from here does not
    // answer it. The answer comes when the UE goes.
    g_caps_ue->c.caps_request = req;
    com_info_async_start1(req, 0);
}

void
drop_handler(ComRequest *, int)
{
    // Freeing comes before the null store: the test thread takes null to mean that the registry is
    // no longer being changed, and may then go on to its teardown.
    ue_free(g_caps_ue);
    __atomic_store_n(&g_caps_ue, nullptr, __ATOMIC_RELEASE); // the test thread polls it
}

TEST_F(UeRegistryFixture, PendingCapabilityRequestAnsweredAtRemoval)
{
    if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("python3-websockets not available");
    g_caps_ue = ue_alloc(cells[0], -1);
    ASSERT_NE(g_caps_ue, nullptr);
    // A local object, so its destructor joins the scheduler thread before TearDown() touches the
    // cells, also when an assertion leaves the test early.
    ApiServer srv;
    ASSERT_TRUE(srv.start());
    // COM_CALL_MAIN has both handlers run on the scheduler thread, one after the other, so neither
    // needs a lock around the registry.
    com_msg_add(srv.com, "caps", caps_handler, nullptr, COM_CALL_MAIN, nullptr);
    com_msg_add(srv.com, "drop", drop_handler, nullptr, COM_CALL_MAIN, nullptr);
    srv.run();
    const int port = com_get_port(srv.com);
    ASSERT_GT(port, 0);

    // An independent client (python3-websockets): the capability request
    // stays open until the UE is removed, then answers with the error.
    const std::string script =
            "import asyncio, json, sys, websockets\n"
            "async def main():\n"
            "    async with websockets.connect('ws://127.0.0.1:" +
            std::to_string(port) +
            "') as ws:\n"
            "        json.loads(await asyncio.wait_for(ws.recv(), 10))\n"
            "        await ws.send(json.dumps({'message': 'caps', 'message_id': 1}))\n"
            "        await ws.send(json.dumps({'message': 'drop', 'message_id': 2}))\n"
            "        got = {}\n"
            "        while len(got) < 2:\n"
            "            r = json.loads(await asyncio.wait_for(ws.recv(), 10))\n"
            "            got[r.get('message_id')] = r\n"
            "        err = got[1].get('error')\n"
            "        if err != 'UE capability information not received before UE removal' or "
            "'error' in got[2]:\n"
            "            print('FAIL', got)\n"
            "            sys.exit(1)\n"
            "asyncio.run(main())\n";
    char path[] = "/tmp/ue_caps_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, script.data(), script.size()), (ssize_t)script.size());
    close(fd);
    // The script files the two answers by message_id, since their order is not fixed. It exits
    // with 1 on a wrong answer, and a timeout also ends it with a nonzero status.
    const int st = system(("/usr/bin/python3 " + std::string(path)).c_str());
    unlink(path);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The client's exit does not show that the handler thread has finished. Reading null with
    // acquire order makes the completed ue_free() visible here before the teardown walks the UE
    // lists.
    EXPECT_TRUE(norvex_test::wait_until(
            [] { return __atomic_load_n(&g_caps_ue, __ATOMIC_ACQUIRE) == nullptr; }, 5000));
}

TEST_F(UeRegistryFixture, TimingAdvanceEmptyBsrAndPeriodicTimers)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    capture_log();
    lte_timer_start(&ue->c.ta_timer, 3);
    lte_timer_start(&ue->c.empty_bsr_timer, 3);
    // This timer's expiry has no effect checked here; it is included to show that its callback
    // runs without harm.
    lte_timer_start(&ue->c.nop_timer[0], 3);
    lte_timer_wheel_run(&enb->wheel, 4);
    EXPECT_EQ(ue->c.ta_due, 1);
    EXPECT_EQ(logged("empty BSR grant stop"), 1);

    // The periodic update re-arms itself one period later while the period
    // is set, and stops when it is 0.
    ue->update_period = 20;
    lte_timer_start(&ue->periodic_timer, 10);
    lte_timer_wheel_run(&enb->wheel, 11);
    ASSERT_TRUE(lte_timer_is_active(&ue->periodic_timer));
    // The next expiry counts from the one that fired, 10 + 20 = 30, not from tick 11 that the
    // wheel was run to, so the period does not drift.
    EXPECT_EQ(ue->periodic_timer.expiry, 30);
    // The timer is still armed for 30: it fires once more, sees a period of 0 and stays off.
    ue->update_period = 0;
    lte_timer_wheel_run(&enb->wheel, 31);
    EXPECT_FALSE(lte_timer_is_active(&ue->periodic_timer));

    lte_timer_start(&ue->sched_refresh_timer, 40);
    lte_timer_wheel_run(&enb->wheel, 41);
    EXPECT_EQ(ue->sched_refresh, 1);
}

} // namespace

namespace
{

TEST(BandComb, DeepCopy)
{
    // An empty list gives null, not an empty allocation.
    EXPECT_EQ(ue_caps_band_comb_dup(nullptr, 0), nullptr);
    BandCombUl ul[2] = {};
    for (int i = 0; i < 2; i++)
        ul[i].n_cc_ul = ul[i].mimo_ul = (uint8_t)(i + 1);
    BandCombDl dl[1] = {};
    dl[0].n_cc_dl = 2;
    dl[0].mimo[0] = 4;
    dl[0].mimo[1] = 2;
    BandCombBand bands[2] = {};
    bands[0].band = 3;
    bands[0].ul = ul;
    bands[0].n_ul = 2;
    bands[1].band = 7;
    // Both bands share one downlink array, and the second list entry below points into the first
    // entry's band array. The copy must give each user its own arrays, because they are freed one
    // by one at the end.
    for (BandCombBand &b : bands) {
        b.dl = dl;
        b.n_dl = 1;
    }
    BandComb list[2] = {};
    list[0].bands = bands;
    list[0].count = 2;
    list[1].bands = &bands[1];
    list[1].count = 1;
    BandComb *copy = ue_caps_band_comb_dup(list, 2);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy[0].count, 2);
    ASSERT_EQ(copy[1].count, 1);
    EXPECT_NE(copy[0].bands, bands);
    EXPECT_EQ(copy[0].bands[0].band, 3);
    EXPECT_NE(copy[0].bands[0].ul, ul);
    EXPECT_EQ(copy[0].bands[0].n_ul, 2);
    EXPECT_EQ(copy[0].bands[0].ul[1].mimo_ul, 2);
    EXPECT_NE(copy[0].bands[0].dl, dl);
    EXPECT_EQ(copy[0].bands[0].dl[0].mimo[0], 4);
    // A band without uplink carriers keeps a null pointer in the copy.
    EXPECT_EQ(copy[0].bands[1].ul, nullptr);
    EXPECT_EQ(copy[1].bands[0].band, 7);
    // Changing the source leaves the copy alone.
    dl[0].mimo[0] = 1;
    EXPECT_EQ(copy[1].bands[0].dl[0].mimo[0], 4);
    // Frees from the inside out, as the band array holds the pointers to the carrier arrays. If
    // the copy still shared any array, it would be freed twice here.
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < copy[i].count; j++) {
            tvk_free(copy[i].bands[j].ul);
            tvk_free(copy[i].bands[j].dl);
        }
        tvk_free(copy[i].bands);
    }
    tvk_free(copy);
}

} // namespace

namespace
{

// A UE released while the TTI's result lists are walked stays reachable
// until the walks end; then every queued UE is freed once, and a UE freed
// directly meanwhile leaves the queue.
TEST_F(UeRegistryFixture, DeferredFreeWaitsForTheEndOfTheWalks)
{
    LteUeCtx *a = ue_alloc(cells[0], 0x100);
    LteUeCtx *b = ue_alloc(cells[0], 0x101);
    LteUeCtx *c = ue_alloc(cells[0], 0x102);
    ASSERT_TRUE(a && b && c);
    ue_free_deferred(a);
    ue_free_deferred(a); // twice: queued once
    ue_free_deferred(b);
    EXPECT_EQ(cell_find_ue_by_rnti(cc(), 0x100), &a->c);
    EXPECT_EQ(a->free_deferred, 1);
    EXPECT_EQ(cc()->ue_ctx_count, 3);
    ue_free(b); // freed directly while queued (cell end): leaves the queue
    capture_log();
    enb_ue_free_deferred_run(enb);
    // One line is expected: the first UE was queued twice but is freed once, the second has
    // already left the queue, and the third was not queued.
    EXPECT_EQ(logged("Freeing UE"), 1);
    EXPECT_EQ(cell_find_ue_by_rnti(cc(), 0x100), nullptr);
    EXPECT_EQ(cell_find_ue_by_rnti(cc(), 0x102), &c->c);
    EXPECT_EQ(cc()->ue_ctx_count, 1);
    enb_ue_free_deferred_run(enb); // nothing left
    EXPECT_EQ(cc()->ue_ctx_count, 1);
    ue_free(c);
}

} // namespace
