// PHICH of the LTE MAC: the PHICH timing and resource of each PUSCH against
// TS 36.213 9.1.2 recomputed here, the indicator and the fate of the UL HARQ
// process for each booked input, the non-adaptive retransmission timing
// against TS 36.213 Table 8-2, the per-TTI pass, and UEs released by their
// PHICH freed only after the walks of the TTI.
#include "../lte_cell/ue_fixture.h"
#include "test_util.h"
#include "ul_fixture.h"

#include "enb/lte_mac/dl_ctrl_enc.h"

#include <fstream>
#include <gtest/gtest.h>
#include <math.h>
#include <sstream>

namespace
{

// Rows "configuration v0 .. v9" of a TDD table of the test data.
bool
load_tdd_table(const char *name, int t[7][10])
{
    const std::string path = norvex_test::data_path(name);
    if (path.empty())
        return false;
    std::ifstream f(path);
    int rows = 0;
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        int cfg;
        s >> cfg;
        for (int k = 0; k < 10; k++)
            s >> t[cfg][k];
        rows++;
    }
    return rows == 7;
}

// UL subframes of each TDD configuration (TS 36.211 Table 4.2-2).
const char *const k_sf_type[7] = {"DSUUUDSUUU", "DSUUDDSUUD", "DSUDDDSUDD", "DSUUUDDDDD",
                                  "DSUUDDDDDD", "DSUDDDDDDD", "DSUUUDSUUD"};

UlDataTransfer *
waiting_process(UeServCell *sc, int h, int rx_tti, int rb_start, int n_rb, int tb_len)
{
    UlDataTransfer *p = &sc->ul_harq[h];
    memset(p, 0, sizeof(*p));
    p->state = UL_DT_WAIT_RX;
    p->rx_tti = rx_tti;
    p->rb_start = rb_start;
    p->n_rb = n_rb;
    p->n_sf = 1;
    p->tb_len = tb_len;
    p->mcs = 10;
    p->first_tx = 1;
    return p;
}

TEST(Phich, TimingAndIndexFollowKPhich)
{
    int kphich[7][10];
    if (!load_tdd_table("lte_tdd_k_phich.txt", kphich))
        NORVEX_SKIP(norvex_test::data_missing("lte_tdd_k_phich.txt"));
    // FDD: n + 4.
    {
        UlCell c;
        LteUeCtx *ue = c.add_ul_ue();
        UeServCell *sc = c.sc(ue);
        for (int n : {0, 7, 10236, 10239}) {
            UlDataTransfer *p = waiting_process(sc, n % 8, n, 3, 2, 40);
            ue_add_phich_to_sched(sc, p, UL_HI_ACK);
            const int t = (n + 4) % 10240;
            UePhichSlot *s = &sc->phich_sched[t % 16];
            EXPECT_EQ(s->proc[0], p) << n;
            EXPECT_EQ(p->state, UL_DT_WAIT_ACK);
            EXPECT_FALSE(list_empty(&c.cell->phich_sched_list_per_sf[t % 16]));
            ue_sc_ul_harq_end(sc);
        }
    }
    for (int cfg = 0; cfg < 7; cfg++) {
        UlCell c(50, true, cfg);
        LteUeCtx *ue = c.add_ul_ue();
        UeServCell *sc = c.sc(ue);
        for (int sf = 0; sf < 10; sf++) {
            if (k_sf_type[cfg][sf] != 'U')
                continue;
            const int n = 10230 + sf; // crosses the SFN wrap
            UlDataTransfer *p = waiting_process(sc, 0, n, 0, 1, 10);
            ue_add_phich_to_sched(sc, p, UL_HI_ACK);
            const int k = kphich[cfg][sf];
            const int t = (n + k) % 10240;
            // TS 36.213 9.1.2: I_PHICH = 1 only for configuration 0 with
            // PUSCH in subframe 4 or 9.
            const int i = cfg == 0 && (sf == 4 || sf == 9) ? 1 : 0;
            EXPECT_EQ(sc->phich_sched[t % 16].proc[i], p) << cfg << " " << sf;
            EXPECT_EQ(sc->phich_sched[t % 16].proc[1 - i], nullptr) << cfg << " " << sf;
            ue_sc_ul_harq_end(sc);
        }
    }
}

// N_group of TS 36.211 6.9 with normal cyclic prefix.
int
n_group(double ng, int n_rb)
{
    return (int)ceil(ng * n_rb / 8.0);
}

struct GroupCase {
    int n_rb;
    double ng;
    int rb_start;
    int cs;
    int tdd_cfg; ///< -1 FDD
    int sf;      ///< PUSCH subframe (TDD)
};

TEST(Phich, GroupAndSequenceOfTs36213)
{
    const GroupCase cases[] = {
            {25, 1.0 / 6, 0, 0, -1, 0}, {25, 1.0 / 6, 7, 3, -1, 0}, {50, 0.5, 13, 1, -1, 0},
            {50, 1, 49, 7, -1, 0},      {100, 2, 77, 5, -1, 0},     {6, 1, 5, 2, -1, 0},
            {50, 1, 17, 2, 0, 4},       {50, 1, 17, 2, 0, 3},       {25, 0.5, 9, 0, 0, 9},
            {100, 1, 40, 6, 1, 3},
    };
    for (const GroupCase &g : cases) {
        UlCell c(g.n_rb, g.tdd_cfg >= 0, g.tdd_cfg < 0 ? 0 : g.tdd_cfg);
        c.cell->phich_groups = (uint8_t)n_group(g.ng, g.n_rb);
        LteUeCtx *ue = c.add_ul_ue();
        UeServCell *sc = c.sc(ue);
        const int n = 20 + (g.tdd_cfg >= 0 ? g.sf : 0);
        UlDataTransfer *p = waiting_process(sc, 1, n, g.rb_start, 1, 10);
        p->cyclic_shift = (uint8_t)g.cs;
        ue_add_phich_to_sched(sc, p, UL_HI_ACK);
        int t = -1;
        for (int d = 1; d < 16 && t < 0; d++)
            if (!list_empty(&c.cell->phich_sched_list_per_sf[(n + d) % 16]))
                t = n + d;
        ASSERT_GT(t, 0);
        c.set_tti(t);
        cell_tx_phich(c.cell);
        ASSERT_EQ(c.node->desc.n_phich, 1);
        const LtePhichEntry &e = c.node->desc.phich[0];
        const int N = n_group(g.ng, g.n_rb);
        const int i_phich = g.tdd_cfg == 0 && (g.sf == 4 || g.sf == 9) ? 1 : 0;
        EXPECT_EQ(e.n_phich_group, (g.rb_start + g.cs) % N + i_phich * N)
                << g.n_rb << " " << g.rb_start;
        EXPECT_EQ(e.n_phich_seq, (g.rb_start / N + g.cs) % 8) << g.n_rb << " " << g.rb_start;
        EXPECT_EQ(e.hi, 1);
        EXPECT_FLOAT_EQ(e.gain, c.cell->phich_power);
        EXPECT_EQ(p->state, UL_DT_WAIT_RETX); // ACK with data left
    }
}

TEST(Phich, FailedPuschFddNackAtFourRetransmissionAtEightWithRv2)
{
    UlCell c;
    LteUeCtx *ue = c.add_ul_ue();
    UeServCell *sc = c.sc(ue);
    const int n = 100;
    UlDataTransfer *p = waiting_process(sc, n % 8, n, 10, 5, 300);
    p->n_retx = 1;
    ue_add_phich_to_sched(sc, p, UL_HI_RETX);
    c.set_tti(n + 4);
    const int bytes0 = c.cell->ul_sf[(n + 8) % 32].bytes;
    cell_tx_phich(c.cell);
    ASSERT_EQ(c.node->desc.n_phich, 1);
    EXPECT_EQ(c.node->desc.phich[0].hi, 0);
    EXPECT_EQ(p->state, UL_DT_WAIT_RX);
    EXPECT_EQ(p->rx_tti, n + 8);
    EXPECT_EQ(p->rv_idx, 2);
    EXPECT_EQ(p->pdcch_grant, 0);
    // The PRBs of the retransmission are taken at n + 8 and its bytes with
    // 3 CRC bytes booked (300 + 3 <= 768: one code block, no more CRC).
    for (int rb = 10; rb < 15; rb++)
        EXPECT_TRUE(c.cell->ul_sf[(n + 8) % 32].rb_map[0] >> rb & 1) << rb;
    EXPECT_EQ(c.cell->ul_sf[(n + 8) % 32].bytes - bytes0, 303);
    EXPECT_EQ(c.logged("retx=1 harq=4"), 1);
    EXPECT_EQ(c.logged("group="), 1);
    // The next failure moves the rv on: 2 -> 3.
    ue_add_phich_to_sched(sc, p, UL_HI_RETX);
    c.set_tti(n + 12);
    cell_tx_phich(c.cell);
    EXPECT_EQ(p->rv_idx, 3);
    EXPECT_EQ(p->rx_tti, n + 16);
}

struct RetxCase {
    const char *name;
    int input;
    int tb_len;
    void (*setup)(UlCell &c, UeServCell *sc, int n);
    int hi;
    int state;
    const char *log;
    int result;
};

TEST(Phich, IndicatorAndProcessForEachInput)
{
    const RetxCase cases[] = {
            {"ack", UL_HI_ACK, 0, nullptr, 1, UL_DT_NONE, nullptr, 0},
            {"ack, data kept", UL_HI_ACK, 50, nullptr, 1, UL_DT_WAIT_RETX, nullptr, 0},
            {"nack, no retx", UL_HI_NACK_NO_RETX, 50, nullptr, 0, UL_DT_WAIT_RETX, nullptr, 0},
            {"nack, given up", UL_HI_NACK_NO_RETX, 0, nullptr, 0, UL_DT_NONE, nullptr, 0},
            {"end UE", UL_HI_ACK_END_UE, 50, nullptr, 1, UL_DT_NONE, nullptr, -1},
            {"gap over n + 4", UL_HI_RETX, 50,
             [](UlCell &c, UeServCell *sc, int n) {
                 SchedElem *e = &c.cell->sched_elem[sc->sched_elem_idx];
                 e->gap[0] = {6, 40, (int16_t)((n + 2) % 40)};
             },
             1, UL_DT_WAIT_RETX, "implicit ACK in measurement gap", 0},
            {"collision at n + 8", UL_HI_RETX, 50,
             [](UlCell &c, UeServCell *, int n) {
                 c.cell->ul_sf[(n + 8) % 32].rb_map[0] |= 1u << 12;
             },
             1, UL_DT_WAIT_RETX, "adaptive retransmission to avoid collision", 0},
            {"forced adaptive", UL_HI_RETX, 50,
             [](UlCell &c, UeServCell *, int) { c.cell->ueo.force_adaptive_retransmission = 1; }, 1,
             UL_DT_WAIT_RETX, nullptr, 0},
            {"restart rv", UL_HI_RETX, 50,
             [](UlCell &, UeServCell *sc, int) { sc->ul_harq[4].restart_rv = 1; }, 1,
             UL_DT_WAIT_RETX, nullptr, 0},
            {"SPS occasion at n + 8", UL_HI_RETX, 50,
             [](UlCell &c, UeServCell *sc, int n) {
                 SchedElem *e = &c.cell->sched_elem[sc->sched_elem_idx];
                 e->ul_sps_interval = 20;
                 e->ul_sps_offset = (int16_t)((n + 8) % 20);
             },
             1, UL_DT_WAIT_RETX, "Stop retransmission due to SPS scheduling", 0},
            {"test mode without retx", UL_HI_RETX, 50,
             [](UlCell &c, UeServCell *sc, int) {
                 c.cell->test_mode_type = 1;
                 sc->ue->sched.test_ue = 1;
             },
             1, UL_DT_NONE, nullptr, 0},
            {"fixed forced allocation", UL_HI_RETX, 50,
             [](UlCell &c, UeServCell *, int n) {
                 c.cell->ul_sf[(n + 8) % 32].rb_map[0] |= 1u << 12;
                 c.cell->ueo.pusch_fixed_rb_forced = 1;
                 c.cell->ueo.pusch_fixed_rb_mask[(n + 8) % 10] = 1;
             },
             0, UL_DT_WAIT_RX, "retx=0 harq=4", 0},
    };
    for (const RetxCase &k : cases) {
        UlCell c;
        LteUeCtx *ue = c.add_ul_ue();
        UeServCell *sc = c.sc(ue);
        const int n = 204;
        UlDataTransfer *p = waiting_process(sc, n % 8, n, 10, 5, k.tb_len);
        c.set_tti(n + 4);
        if (k.setup)
            k.setup(c, sc, n);
        ue_add_phich_to_sched(sc, p, k.input);
        const int r = tx_phich1(sc, p, 0);
        EXPECT_EQ(r, k.result) << k.name;
        ASSERT_EQ(c.node->desc.n_phich, 1) << k.name;
        EXPECT_EQ(c.node->desc.phich[0].hi, k.hi) << k.name;
        EXPECT_EQ(p->state, k.state) << k.name;
        if (k.log) {
            EXPECT_EQ(c.logged(k.log), 1) << k.name;
        }
        // The recount follows the process.
        EXPECT_EQ(sc->n_ul_active, p->state != UL_DT_NONE && p->tb_len > 0 ? 1 : 0) << k.name;
        EXPECT_EQ(ue->n_ul_active, sc->n_ul_active) << k.name;
        EXPECT_EQ((ue->sched.ul_retx_mask & 1) != 0, p->state == UL_DT_WAIT_RETX) << k.name;
        ue_sc_ul_harq_end(sc);
    }
}

TEST(Phich, NoPhichOutsideMsg3AndConnectedStates)
{
    UlCell c;
    LteUeCtx *ue = c.add_ul_ue();
    UeServCell *sc = c.sc(ue);
    ue->c.state = UE_STATE_STOPPED;
    UlDataTransfer *p = waiting_process(sc, 0, 8, 0, 1, 10);
    ue_add_phich_to_sched(sc, p, UL_HI_ACK);
    c.set_tti(12);
    cell_tx_phich(c.cell);
    EXPECT_EQ(c.node->desc.n_phich, 0);
    EXPECT_EQ(p->state, UL_DT_WAIT_ACK);
    EXPECT_TRUE(list_empty(&c.cell->phich_sched_list_per_sf[12 % 16]));
}

TEST(Phich, TddNonAdaptiveRetransmissionTiming)
{
    int kphich[7][10], k82[7][10];
    if (!load_tdd_table("lte_tdd_k_phich.txt", kphich) ||
        !load_tdd_table("lte_tdd_pusch_k.txt", k82))
        NORVEX_SKIP(norvex_test::data_missing("lte_tdd_k_phich.txt / lte_tdd_pusch_k.txt"));
    for (int cfg = 0; cfg < 7; cfg++)
        for (int sf = 0; sf < 10; sf++) {
            const int kp = kphich[cfg][sf];
            int want = 0;
            if (kp) {
                // The PHICH in subframe i = n + k_PHICH schedules the PUSCH
                // at i + k (Table 8-2); in configuration 0 at i + 7 for
                // I_PHICH = 1 and for a PHICH in subframe 1 or 6 (36.213 8.0).
                const int i = (sf + kp) % 10;
                const bool i1 = cfg == 0 && (sf == 4 || sf == 9);
                const int k = cfg == 0 && (i1 || i == 1 || i == 6) ? 7 : k82[cfg][i];
                want = kp + k;
            }
            EXPECT_EQ(ul_tdd_retx_delay(cfg, sf, 0), want) << cfg << " " << sf;
        }
    // With a retransmission on the same process: the process of the PUSCH
    // and of its retransmission are the same.
    for (int cfg = 0; cfg < 7; cfg++) {
        UlCell c(50, true, cfg);
        LteUeCtx *ue = c.add_ul_ue();
        for (int t = 0; t < 400; t++) {
            const int d = ul_tdd_retx_delay(cfg, t % 10, 0);
            if (!d)
                continue;
            const int h = ul_harq_process_for_tti(c.cell, c.sc(ue), t);
            ASSERT_GE(h, 0);
            EXPECT_EQ(ul_harq_process_for_tti(c.cell, c.sc(ue), t + d), h) << cfg << " " << t;
        }
    }
    // The bundling table as typed (TS 36.213 8.0, TTI bundling).
    EXPECT_EQ(ul_tdd_retx_delay(0, 2, 1), 17);
    EXPECT_EQ(ul_tdd_retx_delay(1, 8, 1), 14);
    EXPECT_EQ(ul_tdd_retx_delay(6, 7, 1), 17);
}

TEST(Phich, TddConfiguration0SubframeFourGoesToSubframeZeroWithIPhich1)
{
    UlCell c(50, true, 0);
    c.cell->phich_groups = 5;
    LteUeCtx *ue = c.add_ul_ue();
    UeServCell *sc = c.sc(ue);
    const int n = 304; // subframe 4
    UlDataTransfer *p = waiting_process(sc, 2, n, 12, 4, 100);
    ue_add_phich_to_sched(sc, p, UL_HI_RETX);
    c.set_tti(n + 6);
    EXPECT_EQ(c.cell->tti.dl_tti % 10, 0);
    cell_tx_phich(c.cell);
    ASSERT_EQ(c.node->desc.n_phich, 1);
    EXPECT_EQ(c.node->desc.phich[0].n_phich_group, 12 % 5 + 5);
    // Non-adaptive retransmission 13 subframes later (subframe 7).
    EXPECT_EQ(p->rx_tti, n + 13);
    EXPECT_EQ(c.node->desc.phich[0].hi, 0);
}

TEST(Phich, FillerCoversEveryFreeHalf)
{
    int mi[7][10];
    if (!load_tdd_table("lte_phich_mi_tdd.txt", mi))
        NORVEX_SKIP(norvex_test::data_missing("lte_phich_mi_tdd.txt"));
    for (int cfg = -1; cfg < 7; cfg++) {
        UlCell c(25, cfg >= 0, cfg < 0 ? 0 : cfg);
        c.cell->phich_groups = 2;
        LteUeCtx *ue = c.add_ul_ue();
        UeServCell *sc = c.sc(ue);
        for (int sf = 0; sf < 10; sf++) {
            const int m = cfg < 0 ? 1 : mi[cfg][sf];
            if (m < 0)
                continue;
            c.set_tti(1000 + sf);
            // One PHICH of a PUSCH on group 1, sequence below N_SF.
            UlDataTransfer *p = waiting_process(sc, 0, 0, 1, 1, 0);
            p->state = UL_DT_WAIT_ACK;
            p->hi_input = UL_HI_ACK;
            const int booked = m > 0 ? 1 : 0;
            if (booked)
                tx_phich1(sc, p, 0);
            const int added = phich_fill_free(c.cell, c.node, 0);
            EXPECT_EQ(added, 2 * 2 * m - booked) << cfg << " " << sf;
            EXPECT_EQ(c.node->desc.n_phich, 2 * 2 * m) << cfg << " " << sf;
        }
    }
}

TEST(Phich, ExternalHarqAckReportOfTheTestUe)
{
    UlCell c;
    c.cell->test_mode_type = 1;
    c.cell->test_pusch_retx = 1;
    c.cell->test_pusch_external_harq_ack = 1;
    LteUeCtx *ue = c.add_ul_ue();
    ue->sched.test_ue = 1;
    UeServCell *sc = c.sc(ue);
    UlDataTransfer *p = waiting_process(sc, 0, 16, 3, 2, 0);
    ue_add_phich_to_sched(sc, p, UL_HI_ACK);
    c.set_tti(20);
    cell_tx_phich(c.cell);
    EXPECT_EQ(c.cell->test_pusch_harq_report, 1u | 2u);
    p = waiting_process(sc, 0, 24, 3, 2, 0);
    ue_add_phich_to_sched(sc, p, UL_HI_NACK_NO_RETX);
    c.set_tti(28);
    cell_tx_phich(c.cell);
    EXPECT_EQ(c.cell->test_pusch_harq_report, 1u);
}

/* ---- UEs released by their PHICH ---- */

using PhichFree = norvex_test::UeRegistryFixture;

void
ready_cell(LteCell *cell, int tti)
{
    for (ListHead &h : cell->phich_sched_list_per_sf)
        init_list_head(&h);
    for (ListHead &h : cell->uci_lists)
        init_list_head(&h);
    cell->tti.dl_tti = tti;
    cell->tti.node = nullptr;
    cell->phich_groups = 2;
}

TEST_F(PhichFree, Msg3NeverArrivesAckThenFreed)
{
    LteCell *cell = cells[0];
    ready_cell(cell, 0);
    LteUeCtx *ue = ue_alloc(cell, 0x46);
    ASSERT_NE(ue, nullptr);
    enb_set_ue_state(&ue->c, UE_STATE_RECV_MSG3);
    UeServCell *sc = ue->c.serv_cells[0];
    // Msg3 at TTI 6; after maxHARQ-Msg3Tx failed receptions the block is
    // given up for good: ACK, and the temporary context goes.
    UlDataTransfer *p = waiting_process(sc, 6, 6, 4, 2, 7);
    ue_add_phich_to_sched(sc, p, UL_HI_ACK_END_UE);
    LteDlSfNode *node = static_cast<LteDlSfNode *>(tvk_mallocz(sizeof(LteDlSfNode)));
    cell->tti.dl_tti = 10;
    cell->tti.node = node;
    capture_log();
    cell_tx_phich(cell);
    ASSERT_EQ(node->desc.n_phich, 1);
    EXPECT_EQ(node->desc.phich[0].hi, 1);
    EXPECT_EQ(ue->free_deferred, 1);
    EXPECT_EQ(cell_find_ue_by_rnti(cc(), 0x46), &ue->c); // still there during the walks
    enb_ue_free_deferred_run(enb);
    EXPECT_EQ(logged("Freeing UE"), 1);
    EXPECT_EQ(cell_find_ue_by_rnti(cc(), 0x46), nullptr);
    cell->tti.node = nullptr;
    lte_dl_sf_node_free(node);
}

TEST_F(PhichFree, UeOnTwoServingCellsFreedAfterTheWalk)
{
    for (int order = 0; order < 2; order++) {
        for (LteCell *cell : cells)
            ready_cell(cell, 0);
        LteUeCtx *ue = ue_alloc(cells[0], 0x50 + order);
        ASSERT_NE(ue, nullptr);
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        UeServCell *pc = ue->c.serv_cells[0];
        const int idx = ue_alloc_scell_idx(ue, 0);
        UeServCell *scell = ue_scell_new(ue, cells[1], idx);
        ASSERT_NE(scell, nullptr);
        scell->active = 1;
        ue_add_sched_elem(scell);
        // Both serving cells have a PHICH in TTI 14; the primary one ends
        // the UE. Another PHICH of the secondary cell waits for TTI 15.
        UlDataTransfer *a = waiting_process(pc, 2, 10, 0, 1, 20);
        UlDataTransfer *b = waiting_process(scell, 2, 10, 5, 1, 20);
        UlDataTransfer *b2 = waiting_process(scell, 3, 11, 5, 1, 20);
        ue_add_phich_to_sched(pc, a, UL_HI_ACK_END_UE);
        ue_add_phich_to_sched(scell, b, UL_HI_ACK);
        ue_add_phich_to_sched(scell, b2, UL_HI_ACK);
        for (LteCell *cell : cells)
            cell->tti.dl_tti = 14;
        capture_log();
        // The pass of either cell may come first.
        cell_tx_phich(cells[order]);
        cell_tx_phich(cells[1 - order]);
        EXPECT_EQ(ue->free_deferred, 1);
        EXPECT_EQ(logged("Freeing UE"), 0);
        enb_ue_free_deferred_run(enb);
        EXPECT_EQ(logged("Freeing UE"), 1);
        // The secondary cell's list of TTI 15 lost the freed UE's entry.
        EXPECT_TRUE(list_empty(&cells[1]->phich_sched_list_per_sf[15]));
        for (LteCell *cell : cells)
            cell->tti.dl_tti = 15;
        cell_tx_phich(cells[1]);
    }
}

} // namespace
