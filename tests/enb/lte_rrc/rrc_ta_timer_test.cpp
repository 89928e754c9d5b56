// The timing-advance transmit timer of an NB-IoT UE: the command leaves one
// NPDCCH search-space period before the UE's time-alignment timer would run
// out (at the earliest half-way), and its expiry marks the command due.
#include "../nb_cell/nb_rrc_fixture.h"

#include "enb/lte_rrc/rrc_ho.h"

#include <gtest/gtest.h>

namespace
{

using namespace nb_rrc_test;
using NbTaTimer = nb_rrc_test::NbRrcT<s1_test::S1TestMme>;

TEST_F(NbTaTimer, DelayFollowsTheNpdcchPeriod)
{
    NbUeCtx *ue = msg3_ue();
    ASSERT_NE(ue, nullptr);
    const int was = nb->time_alignment_tx_timer;
    struct Case {
        int t, uss_period, want;
    } cases[] = {
            {1280, 64, 1280 + 1 - 64}, // T + 1 - period
            {500, 8, 500 + 1 - 8},
            {500, 512, 500 / 2 + 1}, // never before half the timer
            {750, 0, 750},           // no search space yet: one subframe
            {0, 64, -1},             // no timer configured
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t * 10000 + c.uss_period);
        nb->time_alignment_tx_timer = c.t;
        ue->uss_period = c.uss_period;
        lte_timer_stop(&ue->c.ta_timer);
        ue->c.ta_due = 0;
        ue_restart_ta_tx_timer(&ue->c);
        if (c.want < 0) {
            EXPECT_FALSE(lte_timer_is_active(&ue->c.ta_timer));
            continue;
        }
        ASSERT_TRUE(lte_timer_is_active(&ue->c.ta_timer));
        EXPECT_EQ(ue->c.ta_timer.expiry - enb->wheel.tick, c.want);
        advance(c.want - 2);
        EXPECT_EQ(ue->c.ta_due, 0);
        advance(3);
        EXPECT_EQ(ue->c.ta_due, 1) << "the command is due";
    }
    nb->time_alignment_tx_timer = was;
}

} // namespace
