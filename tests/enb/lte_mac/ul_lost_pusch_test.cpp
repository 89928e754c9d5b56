// UL HARQ processes whose PUSCH was lost with its subframe: freed once the
// PUSCH lies outside the window in which a result can still come back.
#include "ul_fixture.h"

#include <gtest/gtest.h>

namespace
{

struct LostCase {
    int state;     ///< UL_DT_* of the process
    int rx_offset; ///< PUSCH TTI minus the current DL TTI
    bool freed;
};

TEST(UlLostPusch, OverdueProcessesAreFreedOthersKept)
{
    // The current TTI is near the wrap of the TTI counter, so that the
    // window is checked across it.
    const int now = 10235;
    const LostCase cases[] = {
            {UL_DT_WAIT_RX, 4, false},      // granted, PUSCH ahead
            {UL_DT_WAIT_RX, 0, false},      // PUSCH now
            {UL_DT_WAIT_RX, -4, false},     // its result may still come
            {UL_DT_WAIT_RX, -13, false},    // its work list may still be in use
            {UL_DT_WAIT_RX, -14, true},     // overdue
            {UL_DT_WAIT_RX, -400, true},    // long overdue
            {UL_DT_WAIT_RX, 3000, true},    // long overdue, seen across the wrap
            {UL_DT_WAIT_ACK, -400, false},  // received: its PHICH resolves it
            {UL_DT_WAIT_RETX, -400, false}, // waits for the scheduler
            {UL_DT_NONE, -400, false},
    };
    for (const LostCase &c : cases) {
        UlCell t;
        t.set_tti(now);
        LteUeCtx *ue = t.add_ul_ue();
        ue->c.log = t.enb->log;
        UeServCell *sc = t.sc(ue);
        UlDataTransfer *p = &sc->ul_harq[3];
        p->state = c.state;
        p->tb_len = 100;
        p->rx_tti = (now + c.rx_offset + 10240) % 10240;
        ue_update_ul_dl_harq(sc);
        const int active = ue->n_ul_active;
        ul_harq_expire_lost(t.cell, sc, p);
        SCOPED_TRACE(testing::Message() << "state " << c.state << " offset " << c.rx_offset);
        EXPECT_EQ(p->state, c.freed ? UL_DT_NONE : c.state);
        EXPECT_EQ(ue->n_ul_active, c.freed ? active - (c.state != UL_DT_NONE) : active);
        EXPECT_EQ(t.logged("never received, process freed"), c.freed ? 1 : 0);
    }
}

} // namespace
