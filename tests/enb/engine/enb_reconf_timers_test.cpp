// The two SCell timers of a connected LTE UE: the SCell timer that enables
// the SCells of the activation bitmap 26 TTIs after it was applied, and the
// SCell reconfiguration timer that waits for a pending SCell change, or
// deactivates the active SCells before the SCell release goes out. The
// releases are read back by tshark's lte_rrc dissector.
#include "../lte_rrc/rrc_ue_harness.h"

#include "enb/lte_rrc/rrc_ca.h"

namespace
{

using namespace rrc_test;

struct ScellTimers : RrcUeHarness {
    LteUeCtx *ue = nullptr;
    UeServCell *sc = nullptr;

    // A connected UE of cell 0 with cell 1 as its SCell (ServCellIndex 1,
    // idle), which is no candidate any more: an SCell reconfiguration
    // releases it.
    void SetUp() override
    {
        RrcUeHarness::SetUp();
        ue = connected_ue();
        sc = ue_scell_new(ue, cells[1], 1);
        ASSERT_NE(sc, nullptr);
        ASSERT_EQ(sc->serv_cell_index, 1);
        ASSERT_EQ(sc->active, 0);
        ue->scell_cand_count = 0;
    }

    // The SCellIndex-r10 values tshark reads in the releases sent so far.
    std::vector<std::string> released()
    {
        std::vector<std::string> out;
        const auto rows = tshark(rec.dcch, std::vector<int>(rec.dcch.size(), RRC_HOOK_DL_DCCH),
                                 {"lte-rrc.SCellIndex_r10", "_ws.malformed"});
        for (const std::string &r : rows) {
            EXPECT_EQ(r.back(), '|') << "malformed: " << r;
            out.push_back(r.substr(0, r.find('|')));
        }
        return out;
    }
    bool have_tshark()
    {
        return !run("command -v tshark").empty();
    }
};

// ue_scells_set_active() is what the MAC calls once the UE acknowledged an
// Activation/Deactivation MAC CE: 26 TTIs later the SCell is enabled, with
// its scheduling element, and a debug line.
TEST_F(ScellTimers, ScellEnabledAfter26Ttis)
{
    lte_log_set_level(enb->log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
    capture_log();
    ue_scells_set_active(ue, 1u << sc->serv_cell_index);
    ASSERT_TRUE(lte_timer_is_active(&ue->scell_act_timer));
    EXPECT_EQ(ue->scell_act_timer.expiry, enb->tti + 26);
    advance(25);
    EXPECT_EQ(sc->active, 0);
    EXPECT_LT(sc->sched_elem_idx, 0);
    EXPECT_EQ(logged("enabling scell 1"), 0);
    advance(1);
    EXPECT_EQ(sc->active, 1);
    EXPECT_GE(sc->sched_elem_idx, 0);
    EXPECT_EQ(logged("enabling scell 1"), 1);
    // The line is a debug one: with the MAC layer at info, a second
    // enabling writes nothing.
    ue_scells_set_active(ue, 0);
    EXPECT_EQ(sc->active, 2);
    EXPECT_LT(sc->sched_elem_idx, 0);
    advance(26);
    EXPECT_EQ(sc->active, 0); // back to idle
    lte_log_set_level(enb->log, LOG_LAYER_MAC, LOG_LEVEL_INFO);
    ue_scells_set_active(ue, 1u << sc->serv_cell_index);
    advance(26);
    EXPECT_EQ(sc->active, 1);
    EXPECT_EQ(logged("enabling scell 1"), 1);
    // No SCell change pending: nothing goes to the UE.
    EXPECT_TRUE(rec.dcch.empty());
}

// SCell timer with an SCell reconfiguration pending: the release goes when
// the bitmap is empty, never while an SCell is still in it.
TEST_F(ScellTimers, ScellTimerSendsThePendingReleaseOnceTheBitmapIsEmpty)
{
    ue->scell_reconf_pending = 1;
    ue->scell_act_mask = 1u << sc->serv_cell_index;
    lte_timer_start(&ue->scell_act_timer, enb->tti + 1);
    advance(1);
    EXPECT_EQ(sc->active, 1);
    EXPECT_TRUE(rec.dcch.empty());
    EXPECT_EQ(ue->c.serv_cell_count, 2);
    ue_scells_set_active(ue, 0);
    advance(26);
    EXPECT_EQ(ue->scell_reconf_pending, 0);
    ASSERT_EQ(rec.dcch.size(), 1u);
    EXPECT_EQ(ue->c.serv_cell_count, 1);
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not available";
    EXPECT_EQ(released(), std::vector<std::string>{"1"});
}

// The SCell reconfiguration timer: re-armed for 50 ms while a change is
// pending; with an active SCell the deactivation comes first and the
// release follows from the SCell timer; without one the release goes at
// once.
TEST_F(ScellTimers, ReconfigurationTimer)
{
    // Pending: re-armed 50 ms on, nothing else.
    ue->scell_reconf_pending = 1;
    sc->active = 1;
    ue->scell_act_mask = 1u << sc->serv_cell_index;
    lte_timer_start(&ue->scell_reconf_timer, enb->tti + 1);
    advance(1);
    ASSERT_TRUE(lte_timer_is_active(&ue->scell_reconf_timer));
    EXPECT_EQ(ue->scell_reconf_timer.expiry, enb->tti + 50);
    EXPECT_EQ(sc->active, 1);
    EXPECT_EQ(ue->sched.scell_ce_pending, 0);
    EXPECT_TRUE(rec.dcch.empty());
    // Still pending at the next expiry: once more.
    advance(50);
    EXPECT_EQ(ue->scell_reconf_timer.expiry, enb->tti + 50);
    lte_timer_stop(&ue->scell_reconf_timer);

    // Not pending, the SCell active: marked pending, deactivated (bitmap
    // emptied, the SCell disabling, the MAC CE asked for), nothing sent.
    ue->scell_reconf_pending = 0;
    lte_timer_start(&ue->scell_reconf_timer, enb->tti + 1);
    advance(1);
    EXPECT_FALSE(lte_timer_is_active(&ue->scell_reconf_timer));
    EXPECT_EQ(ue->scell_reconf_pending, 1);
    EXPECT_EQ(ue->scell_act_mask, 0u);
    EXPECT_EQ(sc->active, 2);
    EXPECT_EQ(ue->sched.scell_ce_pending, 1);
    EXPECT_GE(ue->c.serv_cells[0]->sched_elem_idx, 0);
    EXPECT_TRUE(rec.dcch.empty());
    // The SCell timer finds the bitmap empty: the release (reason 10).
    advance(25);
    EXPECT_TRUE(rec.dcch.empty());
    ASSERT_TRUE(lte_timer_is_active(&ue->scell_act_timer));
    advance(1);
    // The SCell went idle and left with the message.
    ASSERT_EQ(rec.dcch.size(), 1u);
    EXPECT_EQ(ue->scell_reconf_pending, 0);
    EXPECT_EQ(ue->c.serv_cell_count, 1);
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not available";
    EXPECT_EQ(released(), std::vector<std::string>{"1"});
}

TEST_F(ScellTimers, ReconfigurationTimerWithoutActiveScellReleasesAtOnce)
{
    lte_timer_start(&ue->scell_reconf_timer, enb->tti + 1);
    advance(1);
    ASSERT_EQ(rec.dcch.size(), 1u);
    EXPECT_EQ(ue->scell_reconf_pending, 0);
    EXPECT_EQ(ue->c.serv_cell_count, 1);
    EXPECT_EQ(ue->sched.scell_ce_pending, 0);
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not available";
    EXPECT_EQ(released(), std::vector<std::string>{"1"});
}

// Neither timer does anything for a disconnected UE.
TEST_F(ScellTimers, NothingForADisconnectedUe)
{
    struct Case {
        const char *name;
        Timer *timer;
        uint8_t pending;
    } cases[] = {
            {"SCell timer, bitmap set", &ue->scell_act_timer, 0},
            {"SCell timer, release pending", &ue->scell_act_timer, 1},
            {"reconfiguration timer, not pending", &ue->scell_reconf_timer, 0},
            {"reconfiguration timer, pending", &ue->scell_reconf_timer, 1},
    };
    const auto state = ue->c.state;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ue->c.state = UE_STATE_DISCONNECTED;
        ue->scell_reconf_pending = c.pending;
        ue->scell_act_mask =
                c.pending && c.timer == &ue->scell_act_timer ? 0 : 1u << sc->serv_cell_index;
        sc->active = c.timer == &ue->scell_reconf_timer ? 1 : 0;
        lte_timer_start(c.timer, enb->tti + 1);
        advance(1);
        ue->c.state = state;
        // (An SCell release would have freed the SCell.)
        ASSERT_EQ(ue->c.serv_cell_count, 2);
        EXPECT_TRUE(rec.dcch.empty());
        EXPECT_FALSE(lte_timer_is_active(&ue->scell_reconf_timer));
        EXPECT_FALSE(lte_timer_is_active(&ue->scell_act_timer));
        EXPECT_EQ(sc->active, c.timer == &ue->scell_reconf_timer ? 1 : 0);
        EXPECT_EQ(ue->scell_reconf_pending, c.pending);
        EXPECT_EQ(ue->sched.scell_ce_pending, 0);
    }
    sc->active = 0;
    ue->scell_reconf_pending = 0;
}

} // namespace
