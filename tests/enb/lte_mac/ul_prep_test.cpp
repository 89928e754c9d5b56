// Uplink reception preparation: the TDD association sets against the
// published table, measurement gaps, SR and CSI occasions, the PUCCH format
// choice (SR, format 1a/1b, 2/2a/2b with and without SR, format 3 up to 22
// bits), SRS in UpPTS, PUSCH taking the UCI, the work-list slots of five
// TTIs, and serving cells leaving the cell's UCI lists when freed.
#include "ul_prep_fixture.h"

#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_sched.h"
#include "test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

using namespace norvex_test;

// TS 36.213 Table 10.1.3.1-1, as published, against the table in the code.
TEST(UlPrepTables, TddDownlinkAssociationSets)
{
    NORVEX_REQUIRE_DATA(path, "lte_tdd_dl_association_set.txt");
    std::ifstream f(path);
    int rows = 0;
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        int cfg, sf, m;
        in >> cfg >> sf >> m;
        int k[9] = {};
        ASSERT_EQ(tdd_dl_association_set(cfg, sf, k), m) << cfg << " " << sf;
        for (int i = 0; i < m; i++) {
            int want;
            in >> want;
            EXPECT_EQ(k[i], want) << cfg << " " << sf << " i=" << i;
            EXPECT_EQ(tdd_window_index(cfg, sf, (sf - want + 20) % 10), i);
        }
        rows++;
    }
    EXPECT_EQ(rows, 70);
}

struct UlPrep : UlPrepFixture {};

// A gap of period 40 and offset 10 covers TTIs 10..16 of each period.
TEST_F(UlPrep, MeasurementGapWindow)
{
    LteUeCtx *u = ue();
    u->sched.gap_period[0] = 40;
    u->sched.gap_offset[0] = 10;
    const struct {
        int tti, in;
    } cases[] = {{9, 0}, {10, 1}, {16, 1}, {17, 0}, {50, 1}, {56, 1}, {57, 0}, {10239, 0}};
    for (auto c : cases)
        EXPECT_EQ(ue_in_meas_gap(u, c.tti), c.in) << c.tti;
}

// HARQ-ACK expected in a gap is an implicit ACK; a PUSCH expected there gets
// its PHICH booked for a retransmission; nothing is received.
TEST_F(UlPrep, GapImplicitAckAndLostPusch)
{
    LteUeCtx *u = ue();
    UeServCell *sc = u->c.serv_cells[0];
    u->sched.gap_period[0] = 40;
    u->sched.gap_offset[0] = 0;
    DlDataTransfer *p = book(sc, 0, 806); // offset 6 of the gap
    sc->n_ul_harq_process = 8;
    UlDataTransfer *h = &sc->ul_harq[2];
    h->state = UL_DT_WAIT_RX;
    h->rx_tti = 806;
    h->tb_len = 50;
    UeUciItem *it = &sc->res.uci[806 % UCI_PATTERN_LEN];
    it->pusch = h;
    uci_item_relink(it, 806 % UCI_PATTERN_LEN);
    capture_log();
    LteUlSubframeData *d = prepare(806);
    EXPECT_EQ(d->n_pucch + d->n_pusch + d->n_srs, 0);
    EXPECT_EQ(p->state, DL_DT_FREE);
    EXPECT_EQ(h->state, UL_DT_WAIT_ACK);
    EXPECT_EQ(h->hi_input, UL_HI_RETX);
    EXPECT_EQ(logged("PDSCH: implicit ack in measurement gap"), 1);
    // Offset 7 is outside: the block is asked for.
    book(sc, 1, 807);
    d = prepare(807);
    EXPECT_EQ(d->n_pucch, 1);
}

struct FormatCase {
    const char *name;
    bool ack;
    int n_cw;
    bool sr;
    bool csi;
    bool simult;
    int kind;
    int n_res1;
    int n_ack_bits;
    int n_cqi_bits;
};

// The PUCCH format of one FDD UE by what is due (CSI: a 4-bit wideband CQI).
TEST_F(UlPrep, FormatChoice)
{
    const FormatCase cases[] = {
            {"sr", false, 1, true, false, false, PUCCH_KIND_F1, 1, 0, 0},
            {"1a", true, 1, false, false, false, PUCCH_KIND_F1, 1, 0, 0},
            {"1b + sr", true, 2, true, false, false, PUCCH_KIND_F1, 2, 0, 0},
            {"csi", false, 1, false, true, false, PUCCH_KIND_F2, 0, 0, 4},
            {"csi + sr", false, 1, true, true, false, PUCCH_KIND_F2_SR, 1, 0, 4},
            {"2a", true, 1, false, true, true, PUCCH_KIND_F2, 0, 1, 4},
            {"2b", true, 2, false, true, true, PUCCH_KIND_F2, 0, 2, 4},
            {"csi dropped", true, 1, false, true, false, PUCCH_KIND_F1, 1, 0, 0},
    };
    int t = 2000;
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.name);
        t += 10;
        cells[0]->csi.simultaneous_ack_nack_and_cqi = c.simult;
        LteUeCtx *u = ue(UE_STATE_CONNECTED, c.n_cw == 2 ? 3 : 1);
        UeServCell *sc = u->c.serv_cells[0];
        u->res.sr_period = 5;
        u->res.sr_offset = 0;
        u->res.n1_pucch_sr = 3;
        sc->res.n2_pucch = 17;
        if (c.sr)
            ue_sc_set_uci_occasions(sc, 0, 5, UCI_KIND_SR, 1);
        if (c.csi) {
            sc->res.cqi_period = 10;
            sc->res.cqi_offset = 0;
            ue_sc_set_uci_occasions(sc, 0, 10, UCI_KIND_CQI, 1);
        }
        if (c.ack)
            book(sc, 0, t, c.n_cw, 4);
        LteUlSubframeData *d = prepare(t);
        ASSERT_EQ(d->n_pucch, 1);
        const LteUlPucchEntry *e = &d->pucch[0];
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->n_res1, c.n_res1);
        EXPECT_EQ(e->rnti, u->c.rnti);
        if (c.kind == PUCCH_KIND_F2 || c.kind == PUCCH_KIND_F2_SR) {
            EXPECT_EQ(e->n_pucch23, 17);
            EXPECT_EQ(e->n_ack_bits, c.n_ack_bits);
            EXPECT_EQ(e->n_cqi_bits, c.n_cqi_bits);
        }
        if (c.ack && c.kind == PUCCH_KIND_F1) {
            EXPECT_EQ(e->n_pucch1[0], 4 + 10);
            EXPECT_EQ(e->res1_kind[0], c.n_cw);
        }
        if (c.sr) {
            // The SR resource comes last; with HARQ-ACK it carries the same bits.
            EXPECT_EQ(e->n_pucch1[e->n_res1 - 1], 3);
            EXPECT_EQ(e->res1_kind[e->n_res1 - 1], c.ack ? c.n_cw : 0);
        }
        finish();
        ue_free(u);
    }
}

// Format 3 (TDD configuration 2, M = 4, one codeword): 20 HARQ-ACK bits and
// the SR bit fit in 22, a 4-bit CQI report then does not and is dropped
// (spatial bundling saves nothing here); with 16 HARQ-ACK bits it rides
// along.
TEST_F(UlPrep, Format3PayloadLimit)
{
    make_tdd(0, 2);
    make_tdd(1, 2);
    cells[0]->csi.simultaneous_ack_nack_and_cqi_format3 = 1;
    for (int n_cells : {5, 4}) {
        SCOPED_TRACE(n_cells);
        LteUeCtx *u = ue();
        u->res.ack_nack_fmt = ACK_NACK_FMT_PUCCH_3;
        u->dl_multi_bit_ack = 1;
        for (int i = 0; i < 4; i++)
            u->res.n3_pucch[i] = i;
        u->res.sr_period = 10;
        u->res.sr_offset = 2;
        u->res.n1_pucch_sr = 3;
        UeServCell *pc = u->c.serv_cells[0];
        ue_sc_set_uci_occasions(pc, 2, 10, UCI_KIND_SR, 1);
        pc->res.cqi_period = 10;
        pc->res.cqi_offset = 2;
        ue_sc_set_uci_occasions(pc, 2, 10, UCI_KIND_CQI, 1);
        const int t = 3002;
        std::vector<UeServCell *> scs = {pc};
        for (int i = 1; i < n_cells; i++)
            scs.push_back(add_scell(u, 1));
        // DL subframes 4, 5, 6, 8 at window positions 8 - k: 0, 1, 2, 4.
        const int dl_sf[4] = {4, 5, 6, 8}, pos[4] = {0, 1, 2, 4};
        for (UeServCell *sc : scs) {
            for (int h = 0; h < 4; h++)
                book(sc, h, t, 1, h, dl_sf[h]);
            DlAckSlot *sl = &sc->ack_slot[t % UE_ACK_RING];
            memset(sl->proc, 0, sizeof(sl->proc));
            for (int h = 0; h < 4; h++)
                sl->proc[pos[h]] = (uint8_t)h;
        }
        u->ack_ring[t % UE_ACK_RING].an_index = 3;
        LteUlSubframeData *d = prepare(t);
        ASSERT_EQ(d->n_pucch, 1);
        const LteUlPucchEntry *e = &d->pucch[0];
        const PucchState *st = &cells[0]->ulp.pucch_st[t % UL_PREP_SLOTS][0];
        EXPECT_EQ(e->kind, PUCCH_KIND_F3);
        EXPECT_EQ(e->n_pucch23, 100 + 2);
        EXPECT_EQ(e->n_ack_bits, 4 * n_cells);
        EXPECT_EQ(st->sr, 1);
        EXPECT_EQ(st->csi, n_cells == 4 ? 1 : 0);
        EXPECT_EQ(e->n_cqi_bits, n_cells == 5 ? 21 : 16 + 1 + 4);
        // All acknowledged, the SR bit set.
        uint8_t bits[22] = {};
        for (int i = 0; i <= 4 * n_cells; i++)
            bits[i] = 1;
        memcpy(d->pucch[0].bits, bits, sizeof(bits));
        finish();
        for (UeServCell *sc : scs)
            for (int h = 0; h < 4; h++)
                EXPECT_EQ(sc->dl_harq[h].state, DL_DT_FREE);
        EXPECT_EQ(u->drx.sr_received, 1);
        ue_free(u);
    }
}

// An SR occasion in the TTI of an expected PUSCH makes no PUCCH entry; the
// PUSCH builder gets the HARQ-ACK of the slot.
TEST_F(UlPrep, SrWithPuschMakesNoPucch)
{
    static int calls, calls_ack;
    calls = calls_ack = 0;
    RxPuschPrepareFn *const saved = rx_pusch_prepare_fn;
    rx_pusch_prepare_fn = [](LteCell *, LteUlSubframeData *, UeServCell *, UlDataTransfer *,
                             int, int ack, int, int) {
        calls++;
        calls_ack += ack;
    };
    LteUeCtx *u = ue();
    UeServCell *sc = u->c.serv_cells[0];
    u->res.sr_period = 10;
    u->res.sr_offset = 4;
    u->res.n1_pucch_sr = 3;
    ue_sc_set_uci_occasions(sc, 4, 10, UCI_KIND_SR, 1);
    sc->n_ul_harq_process = 8;
    UlDataTransfer *h = &sc->ul_harq[0];
    h->state = UL_DT_WAIT_RX;
    h->rx_tti = 1004;
    UeUciItem *it = &sc->res.uci[1004 % UCI_PATTERN_LEN];
    it->pusch = h;
    uci_item_relink(it, 1004 % UCI_PATTERN_LEN);
    book(sc, 0, 1004);
    LteUlSubframeData *d = prepare(1004);
    EXPECT_EQ(d->n_pucch, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(calls_ack, 1);
    // The item keeps its SR occasion, loses the TTI's HARQ process.
    EXPECT_EQ(it->pusch, nullptr);
    EXPECT_NE(it->link.next, nullptr);
    rx_pusch_prepare_fn = saved;
}

// A TDD special subframe receives only SRS: one entry per UpPTS SRS symbol
// whose occasion matches.
TEST_F(UlPrep, SrsInUpPts)
{
    make_tdd(0, 1);
    LteCell *cell = cells[0];
    cell->srs_present = 1;
    cell->srs_bandwidth_config = 2;
    cell->srs_subframe_config = 1;
    cell->srs_period = 5;
    cell->uppts_len = 2;
    cell->ul_demod_cfg.n_rb_ul = 25;
    LteUeCtx *u = ue();
    UeServCell *sc = u->c.serv_cells[0];
    sc->res.srs_slot = 0;
    sc->res.srs_offset = 1;
    sc->res.srs_comb = 1;
    ue_sc_set_uci_occasions(sc, 1, 5, UCI_KIND_SRS, 1);
    u->res.sr_period = 5;
    u->res.sr_offset = 1;
    u->res.n1_pucch_sr = 3;
    ue_sc_set_uci_occasions(sc, 1, 5, UCI_KIND_SR, 1);
    // Subframe 1 is special: t = 11, n = 2 symbols; symbol i matches when
    // (t + i - 1) mod 5 = 1, that is i = 1 only.
    LteUlSubframeData *d = prepare(11);
    EXPECT_EQ(d->n_pucch, 0);
    ASSERT_EQ(d->n_srs, 1);
    EXPECT_EQ(d->srs[0].comb, 1);
    EXPECT_EQ(d->srs[0].symb_from_end, 0);
}

// An SRS occasion of a normal uplink subframe: the entry's result finds its
// serving cell, whose UL SNR it updates as an SRS measurement (lowered by
// p_srs_offset + 3 dB); a result of a UE freed meanwhile, or of a list that
// never came back, is dropped.
TEST_F(UlPrep, SrsResultUpdatesTheUlSnr)
{
    LteCell *cell = cells[0];
    cell->srs_present = 1;
    cell->srs_bandwidth_config = 2;
    cell->srs_subframe_config = 0; // every subframe
    cell->srs_period = 5;
    cell->ul_demod_cfg.n_rb_ul = 25;
    LteUeCtx *u = ue();
    UeServCell *sc = u->c.serv_cells[0];
    sc->res.srs_slot = 0;
    sc->res.srs_offset = 2;
    ue_sc_set_uci_occasions(sc, 2, 5, UCI_KIND_SRS, 1);
    sc->ul_snr = 0;
    LteUlSubframeData *d = prepare(12);
    ASSERT_EQ(d->n_srs, 1);
    EXPECT_GT(d->srs[0].n_rb, 0);
    d->srs[0].snr = 13.0f;
    finish();
    EXPECT_NEAR(sc->ul_snr_raw, 13.0f, 1e-4);
    // Not received: no update.
    d = prepare(17);
    ASSERT_EQ(d->n_srs, 1);
    d->srs[0].snr = 25.0f;
    finish(0);
    EXPECT_NEAR(sc->ul_snr_raw, 13.0f, 1e-4);
    // The UE is gone before its result: passed over.
    d = prepare(22);
    ASSERT_EQ(d->n_srs, 1);
    d->srs[0].snr = 25.0f;
    ue_free(u);
    finish();
}

// Periodic sub-band CQI (TS 36.213 7.2.2): with K = subband_cqi_k the
// wideband report comes every H = J K + 1 CQI periods (J bandwidth parts of
// Table 7.2.2-2: 2 for 11..26 PRBs, 3 for 27..63, 4 for 64..110), the
// periods between carry sub-band reports of L + 4 bits (L + 7 for two
// codewords), L = ceil(log2(ceil(N_RB / (k J)))) with k = 4, 6, 8 PRBs; the
// RI comes every M_RI H periods.
TEST_F(UlPrep, PeriodicSubbandCqi)
{
    struct Case {
        int n_rb, k, tm, rank, tti;
        int subband, bits;
    };
    // Period 5, offset 2.
    const Case cases[] = {
            {50, 1, 1, 1, 2, 0, 4},   // H = 4: the wideband report
            {50, 1, 1, 1, 7, 1, 6},   // L = 2 (ceil(50 / 18) = 3 parts of a BP)
            {50, 1, 1, 1, 17, 1, 6},
            {50, 1, 1, 1, 22, 0, 4},  // the next cycle of 20
            {15, 1, 1, 1, 7, 1, 5},   // L = 1 (ceil(15 / 8) = 2)
            {100, 2, 1, 1, 27, 1, 6}, // H = 9: 45-TTI cycle, L = 2 (ceil(100 / 32) = 4)
            {100, 2, 1, 1, 47, 0, 4},
            {50, 1, 4, 2, 7, 1, 9},   // two codewords: L + 7
            {50, 0, 1, 1, 7, 0, 4},   // no sub-band reporting
    };
    for (const Case &c : cases) {
        LteUeCtx *u = ue(UE_STATE_CONNECTED, c.tm);
        UeServCell *sc = u->c.serv_cells[0];
        sc->active = 1;
        sc->ri = (uint8_t)c.rank;
        sc->res.cqi_period = 5;
        sc->res.cqi_offset = 2;
        cells[0]->csi.subband_cqi_k = c.k;
        cells[0]->csi.n_antenna_dl = c.tm == 4 ? 2 : 1;
        cells[0]->csi.m_ri = 0;
        cells[0]->dl_mod_cfg.n_rb_dl = c.n_rb;
        int n_cqi = 0, n_ri = 0, sb = 0, cell_idx = -1;
        EXPECT_EQ(ue_get_periodic_csi(u, c.tti, 0, &n_cqi, &n_ri, &sb, &cell_idx), 1);
        EXPECT_EQ(sb, c.subband) << c.n_rb << " " << c.tti;
        EXPECT_EQ(n_cqi, c.bits) << c.n_rb << " " << c.tti;
        ue_free(u);
    }
    // RI every M_RI H periods: M_RI 2, H 4 -> 40.
    LteUeCtx *u = ue();
    UeServCell *sc = u->c.serv_cells[0];
    sc->active = 1;
    sc->res.cqi_period = 5;
    sc->res.cqi_offset = 2;
    cells[0]->csi.subband_cqi_k = 1;
    cells[0]->csi.n_antenna_dl = 2;
    cells[0]->csi.m_ri = 2;
    cells[0]->dl_mod_cfg.n_rb_dl = 50;
    int n_cqi = 0, n_ri = 0, sb = 0, cell_idx = -1;
    ue_get_periodic_csi(u, 42, 0, &n_cqi, &n_ri, &sb, &cell_idx);
    EXPECT_EQ(n_ri, 1);
    ue_get_periodic_csi(u, 22, 0, &n_cqi, &n_ri, &sb, &cell_idx);
    EXPECT_EQ(n_ri, 0);
    EXPECT_EQ(sb, 0);
    cells[0]->csi.subband_cqi_k = 0;
    cells[0]->csi.m_ri = 0;
}

// The PUCCH state records are kept per TTI mod 5: five prepared TTIs each
// come back to their own UE.
TEST_F(UlPrep, FiveWorkListsInFlight)
{
    LteUeCtx *u[5];
    LteUlSubframeData lists[5] = {};
    for (int i = 0; i < 5; i++) {
        u[i] = ue();
        book(u[i]->c.serv_cells[0], 0, 400 + i);
        rx_pucch_pusch_prepare(cells[0], 400 + i, &lists[i]);
        ASSERT_EQ(lists[i].n_pucch, 1);
        EXPECT_EQ(lists[i].pucch[0].rnti, u[i]->c.rnti);
    }
    for (int i = 0; i < 5; i++) {
        f1(&lists[i].pucch[0], 0, i & 1, i & 1);
        rx_pucch_results(cells[0], 400 + i, &lists[i], 1);
        lte_ul_work_list_clear(&lists[i]);
        EXPECT_EQ(u[i]->c.serv_cells[0]->dl_harq[0].state,
                  (i & 1) ? DL_DT_FREE : DL_DT_WAIT_RETX);
    }
}

// A UE leaving: its UCI items leave the cell's lists (walked under ASan).
TEST_F(UlPrep, FreedServingCellLeavesTheLists)
{
    LteUeCtx *u = ue();
    UeServCell *scell = add_scell(u, 0);
    book(scell, 0, 604);
    UeUciItem *it = &scell->res.uci[604 % UCI_PATTERN_LEN];
    it->sc = scell;
    it->harq_ack = 1;
    uci_item_relink(it, 604 % UCI_PATTERN_LEN);
    ue_free(u);
    for (const ListHead &h : cells[0]->uci_lists)
        EXPECT_TRUE(list_empty(&h));
    LteUlSubframeData *d = prepare(604);
    EXPECT_EQ(d->n_pucch, 0);
}

// Items of UEs in other states produce no reception.
TEST_F(UlPrep, OnlyMsg3SetupAndConnectedUes)
{
    const struct {
        int state, entries;
    } cases[] = {{UE_STATE_RA, 0},         {UE_STATE_RECV_MSG3, 1},  {UE_STATE_SEND_UECRI, 0},
                 {UE_STATE_CONN_SETUP, 1}, {UE_STATE_CONNECTED, 1}, {UE_STATE_STOPPED, 0}};
    int t = 5000;
    for (auto c : cases) {
        LteUeCtx *u = ue(c.state);
        book(u->c.serv_cells[0], 0, ++t);
        LteUlSubframeData *d = prepare(t);
        EXPECT_EQ(d->n_pucch, c.entries) << c.state;
        finish();
        ue_free(u);
    }
}

// ACK/NACK repetition (TS 36.213 10.1.2.1, N_ANRep = 2): the HARQ-ACK of a
// block goes first on n_CCE + N1 and is applied; in the next subframe the UE
// repeats it on its n1PUCCH-AN-Rep resource, which is received (PUCCH only,
// with the SR resource when an SR occasion falls there) and applies nothing.
TEST_F(UlPrep, AckNackRepetitionResource)
{
    LteUeCtx *u = ue();
    UeServCell *sc = u->c.serv_cells[0];
    u->an_rep_factor = 2;
    u->an_rep_res = 33;
    DlDataTransfer *p = book(sc, 0, 1004, 1, 5);
    // The repetition copy of the feedback slot, as the DL commit books it.
    UeAckRingEntry *base = &u->ack_ring[1004 % UE_ACK_RING];
    base->tti = 1004;
    UeAckRingEntry *r = &u->ack_ring[1005 % UE_ACK_RING];
    *r = *base;
    r->tti = 1005;
    r->rep_idx = 1;
    ue_ack_rx_register(sc, 1005);
    LteUlSubframeData *d = prepare(1004);
    ASSERT_EQ(d->n_pucch, 1);
    EXPECT_EQ(d->pucch[0].n_res1, 1);
    EXPECT_EQ(d->pucch[0].n_pucch1[0], 5 + 10);
    f1(&d->pucch[0], 0, 1);
    finish();
    EXPECT_EQ(p->state, DL_DT_FREE);
    // The repetition, with an SR occasion in the same subframe.
    u->res.sr_period = 5;
    u->res.sr_offset = 0;
    u->res.n1_pucch_sr = 3;
    ue_sc_set_uci_occasions(sc, 0, 5, UCI_KIND_SR, 1);
    d = prepare(1005);
    ASSERT_EQ(d->n_pucch, 1);
    LteUlPucchEntry *e = &d->pucch[0];
    EXPECT_EQ(e->kind, PUCCH_KIND_F1);
    ASSERT_EQ(e->n_res1, 2);
    EXPECT_EQ(e->n_pucch1[0], 33);
    EXPECT_EQ(e->n_pucch1[1], 3);
    // A NACK found on it changes nothing; the block was released already.
    p->state = DL_DT_FREE;
    f1(e, 0, 0);
    finish();
    EXPECT_EQ(p->state, DL_DT_FREE);
    EXPECT_EQ(sc->ulp.dl_nack, 0);
}

// HARQ-ACK on the PUSCH: the PUSCH of an uplink TTI with blocks waiting for
// their HARQ-ACK carries it (no PUCCH entry); the bit count follows TS 36.213
// 7.3 / 10.1 (FDD: one or two bits per block by the serving cell's
// transmission mode, in serving-cell order; TDD bundling: one bit per
// codeword with N_bundled = ((V_DAI - 1) mod 4) + 1); the bits the
// demodulator writes release the acknowledged blocks and keep the others for
// retransmission (NACK: rv 0 -> 2; DTX: rv kept).
struct PuschAckCase {
    const char *name;
    int tdd_cfg;        // -1 FDD
    int tm_p, tm_s;     // transmission modes; tm_s 0: no secondary cell
    int n_p, n_s;       // blocks of the primary / secondary cell in the window
    int n_bits;         // HARQ-ACK bits of the PUSCH entry
    int bundling;       // N_bundled (TDD), else 0
    uint8_t bits[4];    // what the demodulator reads (2 = DTX)
    int p_state, s_state;       // DL states after: primary cell's blocks, secondary's
    int p_rv1;                  // rv index of the primary's last block's last codeword
};

struct UlPrepPuschAck : UlPrepFixture, ::testing::WithParamInterface<PuschAckCase> {
    RxPuschPrepareFn *saved_fn = nullptr;
    UlRxOps saved_ops = {};
    void SetUp() override
    {
        UlPrepFixture::SetUp();
        saved_fn = rx_pusch_prepare_fn;
        saved_ops = ul_rx_ops;
        rx_pusch_prepare_fn = [](LteCell *cell, LteUlSubframeData *list, UeServCell *s,
                                 UlDataTransfer *p, int t, int ack, int n_cqi, int n_ri) {
            rx_pusch_prepare(cell, list, s, p, t, ack, n_cqi, n_ri);
        };
        ul_rx_ops.pusch_ack_bits = ue_pusch_ack_bits;
        ul_rx_ops.apply_pusch_harq_ack = ue_apply_pusch_harq_ack;
        for (LteCell *c : cells) {
            c->mac.ul_max_harq_tx = 4;
            c->pusch_dtx_snr_threshold = -8.0f;
        }
    }
    void TearDown() override
    {
        UlPrepFixture::TearDown();
        rx_pusch_prepare_fn = saved_fn;
        ul_rx_ops = saved_ops;
    }
};

TEST_P(UlPrepPuschAck, BlocksReleasedByTheBitsOnThePusch)
{
    const PuschAckCase &c = GetParam();
    // TDD: configuration 1, UL subframe 2 (K = {7, 6}: DL subframes 5, 6).
    const int t = c.tdd_cfg >= 0 ? 1002 : 1004;
    if (c.tdd_cfg >= 0) {
        make_tdd(0, c.tdd_cfg);
        make_tdd(1, c.tdd_cfg);
    }
    LteUeCtx *u = ue(UE_STATE_CONNECTED, c.tm_p);
    UeServCell *sc = u->c.serv_cells[0];
    UeServCell *ss = c.tm_s ? add_scell(u, 1, c.tm_s) : nullptr;
    sc->active = 1;
    std::vector<DlDataTransfer *> pp, ps;
    const int ncw_p = c.tm_p == 4 ? 2 : 1, ncw_s = c.tm_s == 4 ? 2 : 1;
    for (int i = 0; i < c.n_p; i++)
        pp.push_back(book(sc, i, t, ncw_p, 0, c.tdd_cfg >= 0 ? 5 + i : -1));
    for (int i = 0; i < c.n_s; i++)
        ps.push_back(book(ss, i, t, ncw_s, 0, c.tdd_cfg >= 0 ? 5 + i : -1));
    // The UE's PUSCH of the TTI (a block that fails: its PHICH is booked).
    sc->n_ul_harq_process = 8;
    UlDataTransfer *h = &sc->ul_harq[3];
    h->state = UL_DT_WAIT_RX;
    h->rx_tti = t;
    h->tb_len = 41;
    h->n_rb = 1;
    h->mod = 1;
    h->first_tx = 1;
    ue_resolve_scells_pusch_uci(sc, h, t, 1);
    LteUlSubframeData *d = prepare(t);
    EXPECT_EQ(d->n_pucch, 0);
    ASSERT_EQ(d->n_pusch, 1);
    LteUlPuschEntry *e = d->pusch[0];
    ASSERT_EQ(e->n_ack_bits, c.n_bits);
    EXPECT_EQ(e->ack_bundling, c.bundling);
    ASSERT_NE(e->ack, nullptr);
    for (int i = 0; i < c.n_bits; i++) {
        EXPECT_EQ(e->ack[i], LTE_UCI_DTX) << "nothing received yet";
        e->ack[i] = c.bits[i];
    }
    e->snr = 10;
    cell_pusch_results(cells[0], d);
    for (DlDataTransfer *p : pp)
        EXPECT_EQ(p->state, c.p_state);
    for (DlDataTransfer *p : ps)
        EXPECT_EQ(p->state, c.s_state);
    if (c.p_state == DL_DT_WAIT_RETX) {
        const DlDataTransfer *p = pp.back();
        EXPECT_EQ(p->tb[p->n_codeword - 1].rv_idx, c.p_rv1);
    }
    // The slot is released: nothing waits there any more.
    EXPECT_EQ(ue_pusch_ack_bits(u, sc, t, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, UlPrepPuschAck,
        ::testing::Values(
                // FDD, TM 1: one bit, ACK.
                PuschAckCase{"fdd_ack", -1, 1, 0, 1, 0, 1, 0, {1}, DL_DT_FREE, 0, 0},
                // FDD, TM 4: two bits, ACK then NACK: codeword 1 stays, rv 2.
                PuschAckCase{"fdd_tm4_ack_nack", -1, 4, 0, 1, 0, 2, 0, {1, 0}, DL_DT_WAIT_RETX,
                             0, 2},
                // Nothing decoded: DTX keeps the block and its rv.
                PuschAckCase{"fdd_dtx", -1, 1, 0, 1, 0, 1, 0, {2}, DL_DT_WAIT_RETX, 0, 0},
                // Two cells, TM 4 + TM 1: 2 + 1 bits in serving-cell order.
                PuschAckCase{"fdd_2cells", -1, 4, 1, 1, 1, 3, 0, {1, 1, 0}, DL_DT_FREE,
                             DL_DT_WAIT_RETX, 0},
                PuschAckCase{"fdd_2cells_nack_p", -1, 4, 1, 1, 1, 3, 0, {1, 0, 1},
                             DL_DT_WAIT_RETX, DL_DT_FREE, 2},
                // TDD bundling, two blocks in the window: one bit, N_bundled 2.
                PuschAckCase{"tdd_bundling_ack", 1, 1, 0, 2, 0, 1, 2, {1}, DL_DT_FREE, 0, 0},
                PuschAckCase{"tdd_bundling_nack", 1, 1, 0, 2, 0, 1, 2, {0}, DL_DT_WAIT_RETX, 0,
                             2},
                // TDD bundling with two codewords: one bit each.
                PuschAckCase{"tdd_bundling_tm4", 1, 4, 0, 1, 0, 2, 1, {1, 1}, DL_DT_FREE, 0,
                             0}),
        [](const ::testing::TestParamInfo<PuschAckCase> &i) { return std::string(i.param.name); });
