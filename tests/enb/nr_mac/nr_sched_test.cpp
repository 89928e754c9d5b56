// The per-slot NR scheduler on a TDD cell built in process with real UE
// contexts: the limits of a slot (attempt budget, UE cap, RB caps), the
// candidate order under the three metrics, the attempt budget that only
// eligible candidates spend, the outcome counters with their labels, a cell
// without UEs, and the engine's scheduler pass that reaches the NR cells.
//
// The per-UE attempts are the real eligibility test and UL scheduler: the
// UEs are put in states that the test knows the answer for (a measurement
// gap, RRC inactive, every UL HARQ process in flight, a request without
// size while a PUSCH is under way).
#include "enb/nr_mac/nr_sched.h"

#include "../nr_cell/nr_cell_fixture.h"

#include "enb/engine/subframe.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/nr_rrc/nr_link_eff.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

const std::string cell_text = "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
                              nr_cell_keys +
                              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}";

class NrSched : public NrCellEnb
{
  protected:
    void SetUp() override
    {
        build(cell_text);
        cell = nr_cell(0);
    }
    void TearDown() override
    {
        for (NrUeCtx *u : ues) {
            NrUeServCell *sc = u->serv_cells[0];
            for (int i = 0; i < sc->n_ul_harq_process; i++)
                sc->ul_harq[i].state = UL_DT_NONE;
            nr_ue_free(u);
        }
        NrCellEnb::TearDown();
    }
    // A connected UE whose element has DL state @p dl and UL state @p ul.
    NrUeCtx *ue(int dl, int ul)
    {
        NrUeCtx *u = nr_ue_alloc1(cell, -1, nullptr, 0, 0);
        EXPECT_NE(u, nullptr);
        enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
        ues.push_back(u);
        NrSchedElem *e = elem(u);
        e->dl_state = (uint8_t)dl;
        e->ul_state = (uint8_t)ul;
        return u;
    }
    NrSchedElem *elem(NrUeCtx *u)
    {
        return &cell->sched_elems[u->serv_cells[0]->sched_elem_index];
    }
    // The DL and UL averages of @p u set to @p avg, current.
    static void set_avg(RateAvg *a, double avg)
    {
        a->avg = avg;
        a->last = rate_avg_now(&a->clock);
    }
    // One DL slot of the cell: its slot start, the scheduler, the end of
    // its DL preparation.
    void slot(bool schedule = true)
    {
        RfPort *port = cell->cell_common.rf_port;
        const int uspf = 10 << cell->ul_mu;
        const int ul = 5 * uspf + done;
        nr_cell_slot_event(cell, (ul / uspf) % 1024, ul % uspf, (int64_t)(done + 1) * 23040);
        nr_cell_slot_start(cell);
        if (schedule)
            nr_mac_scheduler(cell);
        nr_prepare_dl_tx(cell);
        EnbDlPortList *h = port->dl_list;
        ASSERT_NE(h, nullptr);
        port->dl_list = nullptr;
        nr_dl_port_desc_free(&h->nr);
        tvk_free(h);
        done++;
    }
    // Slot starts without scheduling until the next slot (the one the
    // next call of slot() runs) sends PUSCH grants.
    void to_pusch_slot()
    {
        for (int k = 0; k < 40; k++) {
            const int64_t next = (cell->cur_slot + 1) % nr_cell_dl_wrap(cell);
            const NrSlotTiming &t = cell->harq.slot[next % (20 << cell->mu)];
            if (done > 0 && t.n_pusch > 0 && t.pusch_k2[0] > 0)
                return;
            slot(false);
        }
        FAIL() << "no slot with a PUSCH target";
    }
    std::vector<NrUeCtx *> ues;
    NrCell *cell = nullptr;
    int done = 0;
};

// The limits of a slot against their definitions: the budget 3P/2 above
// 39 / 3, else 20; the UE cap 3P/8, at least 1; the RB cap of n expected
// UEs (n over the latency window, between 1 and the UE cap), at least 6,
// lowered to 2^a 3^b 5^c with transform precoding.
TEST(NrSchedLimits, BudgetCapsAndRbCaps)
{
    EXPECT_EQ(nr_sched_attempt_budget(13), 20);
    EXPECT_EQ(nr_sched_ue_cap(13), 4);
    EXPECT_EQ(nr_sched_attempt_budget(14), 21);
    EXPECT_EQ(nr_sched_ue_cap(14), 5);
    EXPECT_EQ(nr_sched_attempt_budget(40), 60);
    EXPECT_EQ(nr_sched_ue_cap(2), 1);
    struct Case {
        int n_rb, expected, latency, mu, ue_cap, tp, cap;
    } cases[] = {
            {4, 1, 1, 0, 4, 0, 6},       // 4 RBs for one UE: raised to 6
            {106, 0, 50, 1, 4, 0, 106},  // nobody expected: the whole band
            {100, 3, 1, 0, 4, 0, 34},    // ceil(100 / 3)
            {100, 3, 1, 0, 4, 1, 32},    // 34 -> 2^5
            {100, 9, 1, 0, 4, 0, 25},    // nine UEs, four at most
            {100, 200, 50, 1, 8, 0, 50}, // 200 over 100 slots: two UEs
            {273, 7, 1, 0, 8, 1, 36},    // ceil(273 / 7) = 39 -> 2^2 x 3^2
            {20, 19, 1, 0, 19, 0, 6},    // one RB each: 6
    };
    for (const Case &c : cases)
        EXPECT_EQ(nr_sched_rb_cap(c.n_rb, c.expected, c.latency, c.mu, c.ue_cap, c.tp), c.cap)
                << c.n_rb << " RBs, " << c.expected << " UEs, tp " << c.tp;
}

// The DL list under pf (efficiency / average), rr (1 / average) and mt
// (efficiency): a more urgent class comes before every metric; a
// half-duplex UE with equal DL and UL classes is one entry with the UL
// metric.
TEST_F(NrSched, CandidateOrderByMetric)
{
    struct U {
        float eff;
        double avg;
    } u[] = {{4, 100}, {1, 10}, {2, 1000}, {3, 25}};
    std::vector<NrUeCtx *> v;
    for (const U &x : u) {
        NrUeCtx *p = ue(3, 0); // class 1
        elem(p)->dl_efficiency = x.eff;
        set_avg(p->dl_rate, x.avg);
        v.push_back(p);
    }
    NrUeCtx *urgent = ue(2, 0); // class 0
    elem(urgent)->dl_efficiency = 0.1f;
    set_avg(urgent->dl_rate, 1e6);
    NrUeCtx *hd = ue(3, 3);
    elem(hd)->half_duplex = 1;
    elem(hd)->dl_efficiency = 5;
    elem(hd)->ul_efficiency = 2;
    set_avg(hd->dl_rate, 10);
    set_avg(hd->ul_rate, 40);

    const int room = nr_sched_list_room(cell);
    ASSERT_EQ(room, 6);
    std::vector<NrSchedListEntry> buf(4 * (size_t)room);
    struct Want {
        int metric;
        std::vector<int> order; // indexes into u
    } wants[] = {{NR_SCHED_METRIC_PF, {3, 1, 0, 2}},
                 {NR_SCHED_METRIC_RR, {1, 3, 0, 2}},
                 {NR_SCHED_METRIC_MT, {0, 3, 2, 1}}};
    for (const Want &w : wants) {
        SCOPED_TRACE(w.metric);
        enb->sched_metric = w.metric;
        for (size_t i = 0; i < v.size(); i++)
            set_avg(v[i]->dl_rate, u[i].avg);
        NrSchedLists l = {buf.data(),
                          buf.data() + room,
                          buf.data() + 2 * room,
                          buf.data() + 3 * room,
                          0,
                          0,
                          0,
                          room};
        nr_build_ue_sched_list(cell, &l, 1, 1);
        ASSERT_EQ(l.n_dl, 5);
        EXPECT_EQ(l.dl[0].ue, urgent->serv_cells[0]);
        EXPECT_EQ(l.dl[0].prio_class, 256);
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(l.dl[k + 1].ue, v[(size_t)w.order[(size_t)k]]->serv_cells[0]) << k;
            EXPECT_EQ(l.dl[k + 1].prio_class, 257);
        }
        ASSERT_EQ(l.n_hd, 1);
        EXPECT_EQ(l.hd[0].ue, hd->serv_cells[0]);
        EXPECT_EQ(l.hd[0].prio_class, 257);
        const float ul_metric = w.metric == NR_SCHED_METRIC_PF   ? 2.0f / 40
                                : w.metric == NR_SCHED_METRIC_RR ? 1.0f / 40
                                                                 : 2.0f;
        EXPECT_NEAR(l.hd[0].metric, ul_metric, 1e-3 * ul_metric);
        EXPECT_EQ(l.n_ul, 0); // no UL class for the others
    }
}

// Ineligible candidates (a measurement gap) cost no attempt of the budget;
// eligible ones that the UL scheduler refuses (every UL HARQ process in
// flight) spend it: 5 + B attempts of 35 candidates.
TEST_F(NrSched, AttemptBudgetIsSpentByEligibleCandidates)
{
    const int budget = nr_sched_attempt_budget(cell->pdcch_per_slot_max);
    ASSERT_LT(budget + 5, 35);
    for (int i = 0; i < 35; i++) {
        NrUeCtx *u = ue(0, 3);
        NrUeServCell *sc = u->serv_cells[0];
        if (i < 5) {
            elem(u)->ul_state = 2;         // class 0: tried first
            u->meas_gap[0] = {0, 1, 1, 0}; // always in the gap
        } else {
            for (int h = 0; h < sc->n_ul_harq_process; h++)
                sc->ul_harq[h].state = UL_DT_WAIT_RX;
        }
    }
    to_pusch_slot();
    slot();
    const NrSchedIterStats &it = cell->sched.last;
    ASSERT_TRUE(it.ul_target);
    EXPECT_EQ(it.ul_attempts, 5 + budget);
    EXPECT_EQ(it.ul_outcome[NR_SCHED_GAP], 5);
    EXPECT_EQ(it.ul_outcome[NR_SCHED_HRQ], budget);
    EXPECT_EQ(it.ul_sched, 0);
    EXPECT_EQ(it.dl_attempts, 0);
}

// One refusal of each kind in one slot: each counted under its code, with
// the statistics label of that code, in the iteration and in the cell's
// scheduler statistics.
TEST_F(NrSched, OutcomesCountedPerLabel)
{
    struct Case {
        const char *label;
        int code;
        void (*set)(NrUeCtx *);
    } cases[] = {
            {"gap", NR_SCHED_GAP,
             [](NrUeCtx *u) {
                 u->meas_gap[1] = {0, 1, 1, 0};
             }},
            {"ss", NR_SCHED_SS, [](NrUeCtx *u) { enb_set_ue_state(&u->c, UE_STATE_INACTIVE); }},
            {"dat", NR_SCHED_DAT,
             [](NrUeCtx *u) {
                 u->ul_req_state = 1;
                 u->n_ul_active = 1;
                 u->serv_cells[0]->n_ul_active = 1;
             }},
            {"hrq", NR_SCHED_HRQ,
             [](NrUeCtx *u) {
                 NrUeServCell *sc = u->serv_cells[0];
                 for (int h = 0; h < sc->n_ul_harq_process; h++)
                     sc->ul_harq[h].state = UL_DT_WAIT_RX;
             }},
    };
    for (const Case &c : cases) {
        NrUeCtx *u = ue(0, 3);
        c.set(u);
        // A state change recomputes the classes: the element stays a UL
        // candidate.
        elem(u)->dl_state = 0;
        elem(u)->ul_state = 3;
    }
    to_pusch_slot();
    CellStatsBlock *b = cell_stats_block(&cell->cell_common);
    ASSERT_NE(b, nullptr);
    cell_stats_reset(&cell->cell_common, &b->log);
    slot();
    const NrSchedIterStats &it = cell->sched.last;
    EXPECT_EQ(it.ul_attempts, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_STREQ(nr_sched_outcome_label[c.code], c.label);
        EXPECT_EQ(it.ul_outcome[c.code], 1);
        EXPECT_EQ(b->log.reason_ul[c.code].sum, 1);
    }
    int total = 0;
    for (int r = 0; r < NR_SCHED_REASONS; r++)
        total += it.ul_outcome[r];
    EXPECT_EQ(total, 4);
    EXPECT_EQ(b->log.iter_ul.sum, 4);
    for (NrUeCtx *u : ues) {
        u->n_ul_active = 0;
        u->serv_cells[0]->n_ul_active = 0;
    }
}

// A cell without UEs builds no list, adds no statistics sample and leaves
// its DL ring as the slot start prepared it.
TEST_F(NrSched, CellWithoutUesCostsNothing)
{
    CellStatsBlock *b = cell_stats_block(&cell->cell_common);
    ASSERT_NE(b, nullptr);
    cell_stats_reset(&cell->cell_common, &b->log);
    for (int k = 0; k < 40; k++) {
        slot(false);
        const NrDlAllocRing before = cell->dl_ring;
        const int64_t slots = cell->sched.slots;
        nr_mac_scheduler(cell);
        EXPECT_EQ(cell->sched.slots, slots + 1);
        EXPECT_EQ(memcmp(&before, &cell->dl_ring, sizeof(before)), 0);
    }
    EXPECT_EQ(cell->sched.iterations, 0);
    EXPECT_EQ(b->log.iter_dl.count, 0);
    EXPECT_EQ(b->log.iter_ul.count, 0);
}

// The engine's scheduler pass of a phase runs the scheduler of the NR
// cells of that phase, once each.
TEST_F(NrSched, EnginePassSchedulesTheNrCellsOfThePhase)
{
    int phase = -1;
    for (int p = 0; p < ENB_PHASES && phase < 0; p++)
        for (int i = 0; i < enb->phase_nr_count[p]; i++)
            if (enb->phase_nr_cells[p][i] == cell)
                phase = p;
    ASSERT_GE(phase, 0);
    slot(false);
    for (int p = 0; p < ENB_PHASES; p++) {
        const int64_t before = cell->sched.slots;
        enb_sched_pass(enb, p);
        int listed = 0;
        for (int i = 0; i < enb->phase_nr_count[p]; i++)
            listed += enb->phase_nr_cells[p][i] == cell;
        EXPECT_EQ(cell->sched.slots, before + listed) << "phase " << p;
    }
}

// The GBR load of an NR UE in its cell, UL and DL: the resource elements
// per second of its GBR bit rate at the PCell's efficiency (bit rate /
// bits per RE), counted in the cell's totals while the UE is connected and
// taken out when it leaves that state.
TEST_F(NrSched, GbrLoadOfNrUeFollowsItsEfficiency)
{
    NrUeCtx *u = ue(0, 0);
    ASSERT_NE(u, nullptr);
    NrUeServCell *sc = u->serv_cells[0];
    CellCommon *cc = &cell->cell_common;
    const int64_t ul0 = cc->gbr_ul_used, dl0 = cc->gbr_dl_used;
    u->c.gbr_ul_bitrate = 3000000;
    u->c.gbr_dl_bitrate = 8000000;
    // Powers of two: the 12-bit reciprocal is exact.
    sc->pusch_ul->ul_eff = 2.0f;
    sc->dl_eff = 2.0f; // the last value, not smoothed yet
    sc->dl_eff_avg_valid = 0;
    ue_update_ul_gbr_load(&u->c);
    ue_update_dl_gbr_load(&u->c);
    EXPECT_EQ(u->c.gbr_ul_need, 1500000);
    EXPECT_EQ(u->c.gbr_dl_need, 4000000);
    EXPECT_EQ(cc->gbr_ul_used - ul0, 1500000);
    EXPECT_EQ(cc->gbr_dl_used - dl0, 4000000);
    // A better link needs fewer: the smoothed DL value once there is one.
    sc->pusch_ul->ul_eff = 4.0f;
    sc->dl_eff_avg = 4.0f;
    sc->dl_eff_avg_valid = 1;
    ue_update_ul_gbr_load(&u->c);
    ue_update_dl_gbr_load(&u->c);
    EXPECT_EQ(cc->gbr_ul_used - ul0, 750000);
    EXPECT_EQ(cc->gbr_dl_used - dl0, 2000000);
    // A CSI report moves the DL efficiency, and the load with it: within
    // the 12-bit precision of the reciprocal.
    sc->cqi = 9;
    sc->rank = 1;
    nr_ue_update_dl_link_efficiency(sc);
    ASSERT_GT(sc->dl_eff_avg, 0.0f);
    const double exact = 8000000.0 / sc->dl_eff_avg;
    EXPECT_NEAR(u->c.gbr_dl_need, exact, exact / 2048 + 1);
    EXPECT_EQ(cc->gbr_dl_used - dl0, u->c.gbr_dl_need);
    enb_set_ue_state(&u->c, UE_STATE_DISCONNECTED);
    EXPECT_EQ(cc->gbr_ul_used, ul0);
    EXPECT_EQ(cc->gbr_dl_used, dl0);
}

} // namespace
