// Uplink of bandwidth-reduced (LTE-M) UEs: the admission test and the grant
// on the MPDCCH (DCI 6-0A in a narrowband, PUSCH after the MPDCCH with its
// repetitions), the half-duplex map they mark, and the reception of the
// PUSCH and PUCCH repetitions.
#include "../../libltephy/l1/lte_dci_unpack.h"
#include "ul_fixture.h"
#include "test_util.h"
#include "ul_prep_fixture.h"

#include "enb/lte_mac/br_sched.h"
#include "enb/lte_mac/dl_ctrl_enc.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/ue_caps.h"
#include "libltephy/lte_dci.h"
#include "libltephy/lte_dl_common.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace
{

// RIV of a PRB range inside a narrowband of 6 PRBs (TS 36.213 8.1.1 and
// 7.1.6.3 with N = 6).
int
riv6(int start, int len)
{
    return len - 1 <= 3 ? 6 * (len - 1) + start : 6 * (6 - len + 1) + (6 - 1 - start);
}

// First PRB of narrowband i of an N-PRB uplink (TS 36.211 5.2.4).
int
nb_first(int n_rb, int i)
{
    const int n_nb = n_rb / 6;
    const int f = 6 * i + n_rb / 2 - 6 * n_nb / 2;
    return (n_rb % 2) && i >= n_nb / 2 ? f + 1 : f;
}

// A 25-PRB FDD cell with one CE level: common MPDCCH on narrowband 3 (off the central RBs) with
// r_max 2 (2 repetitions) and a period of 4 subframes, PUSCH repetitions
// from CE mode A row {1, 2, 4, 8}.
struct BrUlCell : UlCell {
    explicit BrUlCell(int pusch_rep_idx = 2) : UlCell(25)
    {
        lte_dl_bw_params_init(&cell->dl_bw, 25);
        LteCellBr *b = &cell->br;
        b->enabled = 1;
        b->n_ce_levels = 1;
        b->forced_mpdcch_nb = b->forced_pdsch_nb = b->forced_pusch_nb = -1;
        b->pusch_rep_row = 0;
        LteBrCeLevel *ce = &b->ce[0];
        ce->ra_mpdcch_nb = 3;
        ce->ra_mpdcch_rmax = 1;
        ce->mpdcch_css_n_rep_abs = 1;
        ce->ra_css_period = 4;
        ce->mpdcch_css_ra_al = 24;
        ce->mpdcch_al = 8;
        ce->mpdcch_n_rb = 6;
        ce->pusch_n_rep = pusch_rep_idx;
        lte_get_dci_size_br_common(&b->dci_6_1a_size, &b->dci_6_2_size, 25, 0);
        cell->ueo.pusch_mcs[0] = -1;
    }
    ~BrUlCell() { br_dl_groups_free(cell); }

    LteUeCtx *add_br_ue(int need = 200)
    {
        LteUeCtx *ue = add_ul_ue(20.0f);
        ue->br = 1;
        ue->br_ce_level = 0;
        ue->c.log = enb->log;
        ue->sched.ul_req_value = need;
        ue_refresh_ul_need(ue);
        for (int i = 0; i < 128; i++)
            ue->br_hd_tti[i] = -1;
        return ue;
    }
    /// The MPDCCH candidates with a DCI in the cell's PRB sets.
    std::vector<BrDlGroupAlloc *> dcis() const
    {
        std::vector<BrDlGroupAlloc *> v;
        const ListHead *h = &cell->rb_params.br_dl_groups;
        for (ListHead *g = h->next; g != h; g = g->next) {
            BrDlGroup *grp = reinterpret_cast<BrDlGroup *>(g);
            for (ListHead *a = grp->allocs.next; a != &grp->allocs; a = a->next) {
                BrDlGroupAlloc *x = reinterpret_cast<BrDlGroupAlloc *>(a);
                if (x->has_dci)
                    v.push_back(x);
            }
        }
        return v;
    }
    bool ul_used(int tti, int rb) const
    {
        const uint64_t *m = cell->ul_sf[tti % LTE_UL_SF_RING].rb_map;
        return (m[rb >> 6] >> (rb & 63)) & 1;
    }
    /// A new TTI for the MPDCCH: the DL PRB sets of the last one are freed.
    void next(int tti)
    {
        br_dl_groups_free(cell);
        set_tti(tti);
        for (int w = 0; w < LTE_RB_MAP_WORDS; w++) {
            cell->da.rb_map[w] = cell->dl_rb_mask[w];
            for (auto &row : cell->da.rb_ring)
                row[w] = cell->dl_rb_mask[w];
        }
    }
};

TEST(BrUl, CommonSpaceGrantOnTheMpdcchWithRepetitions)
{
    BrUlCell t;
    LteUeCtx *ue = t.add_br_ue();
    UeServCell *sc = t.sc(ue);
    // TTI 101 is inside the period that starts at 100 (only 100 starts it:
    // 2 repetitions, start step 2).
    t.next(101);
    EXPECT_EQ(ul_sched_check(t.cell, sc, 105, 0), SCHED_R_SS);
    EXPECT_EQ(ul_schedule_ues(t.cell, sc, 4, 50), SCHED_R_SS);
    t.next(100);
    ASSERT_EQ(ul_sched_check(t.cell, sc, 104, 0), SCHED_OK);
    ASSERT_EQ(ul_schedule_ues(t.cell, sc, 4, 50), SCHED_OK);

    // MPDCCH in 100 and 101, PUSCH from 101 + 4 over 4 repetitions.
    const UlDataTransfer *p = nullptr;
    for (int h = 0; h < 8; h++)
        if (sc->ul_harq[h].state == UL_DT_WAIT_RX)
            p = &sc->ul_harq[h];
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rx_tti, 105);
    EXPECT_EQ(p->n_sf, 4);
    EXPECT_GE(p->n_rb, 1);
    EXPECT_LE(p->n_rb, 6);
    EXPECT_GT(p->tb_len, 0);
    EXPECT_LE(p->mcs, 15);
    int nb = -1;
    for (int i = 0; i < 4; i++)
        if (p->rb_start >= nb_first(25, i) && p->rb_start + p->n_rb <= nb_first(25, i) + 6)
            nb = i;
    ASSERT_GE(nb, 0) << "PUSCH PRBs " << p->rb_start << "+" << p->n_rb << " outside a narrowband";
    for (int tti = 105; tti <= 108; tti++)
        EXPECT_TRUE(t.ul_used(tti, p->rb_start)) << tti;
    EXPECT_FALSE(t.ul_used(109, p->rb_start));

    // The DCI 6-0A on the common MPDCCH of the CE level (narrowband 3).
    const auto d = t.dcis();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]->group->nb, 3);
    EXPECT_EQ(d[0]->rep_total, 2);
    EXPECT_EQ(d[0]->rnti, ue->c.rnti);
    EXPECT_EQ(d[0]->dci_size, t.cell->br.dci_6_1a_size);
    const LteDciParams &q = d[0]->dci;
    EXPECT_EQ(q.format, LTE_DCI_FORMAT_6_0A);
    EXPECT_EQ(q.rb_assign, (uint32_t)((nb << 5) | riv6(p->rb_start - nb_first(25, nb), p->n_rb)));
    EXPECT_EQ(q.repetitions, 2u); // 4 of {1, 2, 4, 8}
    EXPECT_EQ(q.ul_harq_id, (uint32_t)(p - sc->ul_harq));
    EXPECT_EQ(q.ul_mcs[0], p->mcs);
    EXPECT_EQ(q.ul_ndi[0], p->ndi);
    EXPECT_EQ(q.ul_rv, 0u);
    // On air: the payload read back with the TS 36.212 5.3.3.1.10 field
    // list (an unpacker independent of the packer) carries these fields,
    // and it fits the common 6-1A size.
    const dci_ref::Ctx ctx = dci_ref::make_ctx(25, 25, 1);
    uint8_t buf[16] = {};
    lte_dci_encode(buf, &q, d[0]->dci_size, &ctx.dl, &ctx.ul, 1);
    EXPECT_LE((int)dci_ref::list_bits(dci_ref::field_list(q, ctx)), d[0]->dci_size);
    LteDciParams got;
    ASSERT_TRUE(dci_ref::unpack(&got, buf, q, ctx));
    EXPECT_EQ(got.rb_assign, q.rb_assign);
    EXPECT_EQ(got.ul_mcs[0], q.ul_mcs[0]);
    EXPECT_EQ(got.repetitions, 2u);
    EXPECT_EQ(got.ul_harq_id, q.ul_harq_id);
    EXPECT_EQ(got.ul_ndi[0], q.ul_ndi[0]);
    EXPECT_EQ(got.ul_rv, 0u);
    EXPECT_EQ(got.dci_sf_rep, q.dci_sf_rep);
}

// A process that waits for its PUSCH blocks grants whose repetitions meet
// its own; a retransmission keeps its PRBs and moves to the next rv.
TEST(BrUl, RepetitionConflictsAndRetransmission)
{
    BrUlCell t(3); // 8 repetitions
    LteUeCtx *ue = t.add_br_ue();
    UeServCell *sc = t.sc(ue);
    t.next(100);
    ASSERT_EQ(ul_schedule_ues(t.cell, sc, 4, 50), SCHED_OK); // 105..112
    UlDataTransfer *p = nullptr;
    for (int h = 0; h < 8; h++)
        if (sc->ul_harq[h].state == UL_DT_WAIT_RX)
            p = &sc->ul_harq[h];
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->n_sf, 8);
    // Next period: PUSCH 109..116 meets 105..112.
    t.next(104);
    EXPECT_EQ(ul_sched_check(t.cell, sc, 108, 0), SCHED_R_REP);
    // Once received, a failed block waits for its retransmission.
    const int rb = p->rb_start, n = p->n_rb, ndi = p->ndi, tbs = p->tb_len;
    p->state = UL_DT_WAIT_RETX;
    t.next(120);
    EXPECT_EQ(ul_sched_check(t.cell, sc, 124, 0), SCHED_OK);
    ASSERT_EQ(ul_schedule_ues(t.cell, sc, 4, 50), SCHED_OK);
    EXPECT_EQ(p->state, UL_DT_WAIT_RX);
    EXPECT_EQ(p->rx_tti, 125);
    EXPECT_EQ(p->rb_start, rb);
    EXPECT_EQ(p->n_rb, n);
    EXPECT_EQ(p->tb_len, tbs);
    EXPECT_EQ(p->rv_idx, 2);
    const auto d = t.dcis();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]->dci.ul_rv, 2u);
    EXPECT_EQ(d[0]->dci.ul_ndi[0], (uint32_t)ndi);
    // Taken PRBs: the retransmission's range is refused and it waits.
    p->state = UL_DT_WAIT_RETX;
    t.next(140);
    for (int k = 0; k < 8; k++) {
        uint64_t *m = t.cell->ul_sf[(145 + k) % LTE_UL_SF_RING].rb_map;
        for (int r = 0; r < 25; r++)
            m[r >> 6] |= uint64_t(1) << (r & 63);
    }
    EXPECT_EQ(ul_schedule_ues(t.cell, sc, 4, 50), SCHED_R_HRQ);
    EXPECT_EQ(p->state, UL_DT_WAIT_RETX);
}

// Half duplex (type B): the grant marks the MPDCCH subframes downlink and
// the repetitions uplink, with guards; a downlink mark in the PUSCH
// subframes refuses, and so does a measurement gap.
TEST(BrUl, HalfDuplexMapAndMeasurementGap)
{
    BrUlCell t;
    LteUeCtx *ue = t.add_br_ue();
    ue->hdfdd_type = HDFDD_TYPE_B;
    UeServCell *sc = t.sc(ue);
    t.next(100);
    ASSERT_EQ(ul_schedule_ues(t.cell, sc, 4, 50), SCHED_OK);
    std::string map;
    for (int tti = 99; tti <= 109; tti++)
        map += (char)('0' + hdfdd_map_get(ue, tti));
    // 99 guard, 100-101 DL, 102 guard, 104 guard, 105-108 UL repetitions, 109 guard.
    EXPECT_EQ(map, "64460522225");
    EXPECT_FALSE(hdfdd_dl_allowed(ue, 106));
    EXPECT_FALSE(hdfdd_ul_allowed(ue, 101));

    // Next period (PUSCH 109..112): no MPDCCH for the UE in the guard
    // before its uplink, even in the common search space.
    t.next(104);
    EXPECT_EQ(hdfdd_dl_allowed(ue, 104), false);
    EXPECT_EQ(ul_sched_check(t.cell, sc, 108, 0), SCHED_R_SS);
    // Another UE: a downlink mark at 110 refuses.
    LteUeCtx *ue2 = t.add_br_ue();
    ue2->hdfdd_type = HDFDD_TYPE_B;
    hdfdd_mark_dl(ue2, t.cell, 110, 1);
    EXPECT_EQ(ul_sched_check(t.cell, t.sc(ue2), 108, 0), SCHED_R_HD);
    // Full duplex: the map is not read.
    ue2->hdfdd_type = HDFDD_TYPE_NONE;
    EXPECT_EQ(ul_sched_check(t.cell, t.sc(ue2), 108, 0), SCHED_OK);
    // A gap of period 40 from 110 meets the repetitions 109..112.
    ue2->sched.gap_period[0] = 40;
    ue2->sched.gap_offset[0] = 110 % 40;
    EXPECT_EQ(ul_sched_check(t.cell, t.sc(ue2), 108, 0), SCHED_R_GAP);
    // From 113 it does not.
    ue2->sched.gap_offset[0] = 113 % 40;
    EXPECT_EQ(ul_sched_check(t.cell, t.sc(ue2), 108, 0), SCHED_OK);
}

// Periodic occasions in the half-duplex map: the reset reserves the SR
// occasions of the 117 TTIs from 3 ahead, each with its PUCCH repetitions
// (2 here), and guards around them; an occasion that meets a downlink mark
// is left to the downlink.
TEST(BrUl, HalfDuplexMapReservesPeriodicOccasions)
{
    BrUlCell t;
    t.cell->br.ce[0].pucch_fmt1_n_rep = 1; // 2 repetitions
    LteUeCtx *ue = t.add_br_ue();
    ue->hdfdd_type = HDFDD_TYPE_B;
    ue->res.sr_period = 10;
    ue->res.sr_offset = 3;
    ue->res.n1_pucch_sr = 5;
    hdfdd_reset(ue, 100);
    std::string map;
    for (int tti = 100; tti < 116; tti++)
        map += (char)('0' + hdfdd_map_get(ue, tti));
    EXPECT_EQ(map, "0053350000005335");
    // The last occasion reserved is 213 (100 + 119), 223 is not.
    EXPECT_EQ(hdfdd_map_get(ue, 213), HDFDD_MAP_UL_CTRL);
    EXPECT_EQ(hdfdd_map_get(ue, 223), HDFDD_MAP_FREE);
    // A downlink mark first: the occasion stays downlink.
    hdfdd_mark_dl(ue, t.cell, 224, 1);
    hdfdd_mark_periodic(t.cell, ue, 223);
    EXPECT_EQ(hdfdd_map_get(ue, 223), HDFDD_MAP_GUARD_DL);
    EXPECT_EQ(hdfdd_map_get(ue, 224), HDFDD_MAP_DL);
    // The uplink checks read the reservation.
    EXPECT_TRUE(hdfdd_ul_allowed(ue, 103));
    EXPECT_FALSE(hdfdd_dl_allowed(ue, 104));
    EXPECT_TRUE(hdfdd_dl_allowed(ue, 107));
    // A BR UE whose half-duplex type is A (its category came after its
    // band's type) keeps the fixed pattern: no stop.
    ue->hdfdd_type = HDFDD_TYPE_A;
    EXPECT_TRUE(hdfdd_ul_allowed(ue, 104));  // 104 mod 8 = 0: uplink half
    EXPECT_FALSE(hdfdd_dl_allowed(ue, 104));
    EXPECT_TRUE(hdfdd_dl_allowed(ue, 108)); // 108 mod 8 = 4: downlink half
}

// The search space and its period: the CE level's common one until a
// dedicated MPDCCH is configured; the timing-advance timer leaves one
// period early.
TEST(BrUl, SearchSpaceAndPeriod)
{
    BrUlCell t;
    LteUeCtx *ue = t.add_br_ue();
    EXPECT_EQ(br_get_r_max(t.cell, ue), 1);
    EXPECT_EQ(br_ue_mpdcch_period(t.cell, ue), 4);
    // Dedicated: r_max 2^3, G 2.5 (FDD index 3) -> 20 subframes.
    ue->br_cfg.mpdcch = 1;
    ue->br_cfg.num_rep = 3;
    ue->br_cfg.start_sf = 3;
    EXPECT_EQ(br_get_r_max(t.cell, ue), 3);
    EXPECT_EQ(br_ue_mpdcch_period(t.cell, ue), 20);
    // In TDD the G list is 1, 2, 4, 5, 8, 10, 20: index 3 is 5.
    t.cell->is_tdd = 1;
    EXPECT_EQ(br_ue_mpdcch_period(t.cell, ue), 40);
    t.cell->is_tdd = 0;
    // The same UE in a cell without CE levels is not granted (nor stopped).
    t.cell->br.n_ce_levels = 0;
    EXPECT_EQ(ul_sched_check(t.cell, t.sc(ue), 104, 0), SCHED_R_UTS);
    EXPECT_EQ(ul_schedule_ues(t.cell, t.sc(ue), 4, 50), SCHED_R_UTS);
    t.cell->br.n_ce_levels = 1;
    // Random access again: the common space.
    ue->c.state = UE_STATE_RECV_MSG3;
    EXPECT_EQ(br_get_r_max(t.cell, ue), 1);
    EXPECT_EQ(br_ue_mpdcch_period(t.cell, ue), 4);
}

/* ---- CE mode B and the Release 14 features ---- */

// A cell of two CE levels whose SIB2-BR carries the CE mode B PUSCH
// maximum (r192), and a connected UE of the deeper level with its own
// MPDCCH (r_max 1, G 1: every subframe starts one) on narrowband 3.
struct BrModeBCell : BrUlCell {
    LteRrc_SystemInformationBlockType2 sib2{};
    BrModeBCell() : BrUlCell(2)
    {
        LteCellBr *b = &cell->br;
        b->n_ce_levels = 2;
        b->ce[1] = b->ce[0];
        auto &rr = sib2.radioResourceConfigCommon;
        rr.pusch_ConfigCommon_v1310_present = 1;
        rr.pusch_ConfigCommon_v1310.pusch_maxNumRepetitionCEmodeB_r13_present = 1;
        rr.pusch_ConfigCommon_v1310.pusch_maxNumRepetitionCEmodeB_r13 = 0; // r192
        b->sib2 = &sib2;
    }
    ~BrModeBCell() { cell->br.sib2 = nullptr; }
    LteUeCtx *add_dedicated_ue(int level, int need = 200)
    {
        LteUeCtx *ue = add_br_ue(need);
        ue->br_ce_level = (uint8_t)level;
        ue->br_cfg.mpdcch = 1;
        ue->br_cfg.num_rep = 0;
        ue->br_cfg.start_sf = 0;
        ue->res.br_nb = 3;
        return ue;
    }
    UlDataTransfer *granted(UeServCell *sc)
    {
        for (int h = 0; h < 8; h++)
            if (sc->ul_harq[h].state == UL_DT_WAIT_RX)
                return &sc->ul_harq[h];
        return nullptr;
    }
};

// CE mode B: DCI 6-0B in the UE's own search space (narrowband and the
// 3-bit allocation of TS 36.213 8.1.3, the CE mode B repetition table, a
// 1-bit HARQ process, QPSK), read back with the TS 36.212 5.3.3.1.10 field
// list at the 6-0B/6-1B size; the same UE in the common search space, or
// without the capability, gets 6-0A.
TEST(BrUl, CeModeBGrantIsDci60B)
{
    BrModeBCell t;
    LteUeCtx *ue = t.add_dedicated_ue(1, 2000);
    ue->c.eutra_caps.ce_mode_b_r13 = 1;
    ASSERT_EQ(br_ue_ce_mode_b(t.cell, ue), 1);
    UeServCell *sc = t.sc(ue);
    // The DCI tells two HARQ processes: with both busy, a free third one
    // is not taken.
    t.next(100);
    sc->ul_harq[0].state = sc->ul_harq[1].state = UL_DT_WAIT_RX;
    sc->ul_harq[0].rx_tti = sc->ul_harq[1].rx_tti = 130;
    ASSERT_EQ(sc->ul_harq[2].state, UL_DT_NONE);
    EXPECT_EQ(ul_sched_check(t.cell, sc, 104, 0), SCHED_R_HRQ);
    EXPECT_EQ(ul_schedule_ues(t.cell, sc, 4, 50), SCHED_R_HRQ);
    sc->ul_harq[0].state = sc->ul_harq[1].state = UL_DT_NONE;
    t.next(100);
    ASSERT_EQ(ul_schedule_ues(t.cell, sc, 4, 50), SCHED_OK);
    const UlDataTransfer *p = t.granted(sc);
    ASSERT_NE(p, nullptr);
    EXPECT_LT(p - sc->ul_harq, 2);
    // r192 row {1, 4, 8, ...} at the level's field 2: 8 repetitions from 104.
    EXPECT_EQ(p->rx_tti, 104);
    EXPECT_EQ(p->n_sf, 8);
    EXPECT_LE(p->n_rb, 2);
    EXPECT_LE(p->mcs, 10);
    EXPECT_EQ(p->mod, 1);
    const int nb = (p->rb_start - nb_first(25, 0)) / 6;
    const int off = p->rb_start - nb_first(25, nb);
    ASSERT_TRUE(p->n_rb == 1 || off == 0 || off == 2) << off;
    const auto d = t.dcis();
    ASSERT_EQ(d.size(), 1u);
    const LteDciParams &q = d[0]->dci;
    EXPECT_EQ(q.format, LTE_DCI_FORMAT_6_0B);
    int size = 0;
    lte_get_dci_size_br_ue_mode_b(&size, 25, 25);
    EXPECT_EQ(d[0]->dci_size, size);
    const uint32_t alloc = p->n_rb == 1 ? (uint32_t)off : 6u + (uint32_t)off / 2;
    EXPECT_EQ(q.rb_assign, ((uint32_t)nb << 3) | alloc);
    const dci_ref::Ctx ctx = dci_ref::make_ctx(25, 25, 1);
    uint8_t buf[16] = {};
    lte_dci_encode(buf, &q, d[0]->dci_size, &ctx.dl, &ctx.ul, 1);
    LteDciParams got;
    ASSERT_TRUE(dci_ref::unpack(&got, buf, q, ctx));
    EXPECT_EQ(got.rb_assign, q.rb_assign);
    EXPECT_EQ(got.repetitions, 2u);
    EXPECT_EQ(got.ul_mcs[0], (uint32_t)p->mcs);
    EXPECT_EQ(got.ul_harq_id, (uint32_t)(p - sc->ul_harq));
    EXPECT_EQ(got.ul_ndi[0], (uint32_t)p->ndi);
    EXPECT_EQ(dci_ref::read_bits(buf, 0, 1), 0u); // 6-0B flag

    // Back in random access (common search space): CE mode A, DCI 6-0A.
    LteUeCtx *ra = t.add_dedicated_ue(1);
    ra->c.eutra_caps.ce_mode_b_r13 = 1;
    ra->c.state = UE_STATE_RECV_MSG3;
    t.next(200);
    ASSERT_EQ(ul_schedule_ues(t.cell, t.sc(ra), 4, 50), SCHED_OK);
    ASSERT_EQ(t.dcis().size(), 1u);
    EXPECT_EQ(t.dcis()[0]->dci.format, LTE_DCI_FORMAT_6_0A);
    // Without the capability, or at the first level, or in a cell without
    // the CE mode B maximum: CE mode A.
    LteUeCtx *a = t.add_dedicated_ue(1);
    EXPECT_EQ(br_ue_ce_mode_b(t.cell, a), 0);
    a->ce_mode_b = 1; // from the setup completion
    EXPECT_EQ(br_ue_ce_mode_b(t.cell, a), 1);
    a->br_ce_level = 0;
    EXPECT_EQ(br_ue_ce_mode_b(t.cell, a), 0);
    a->br_ce_level = 1;
    t.sib2.radioResourceConfigCommon.pusch_ConfigCommon_v1310
            .pusch_maxNumRepetitionCEmodeB_r13_present = 0;
    EXPECT_EQ(br_ue_ce_mode_b(t.cell, a), 0);
}

// A CE mode B UE has two processes: when the subframes of its repetitions
// are lost (skipped under load), the lost-PUSCH sweep frees the processes
// whose next repetition is overdue and the UE is granted again.
TEST(BrUl, CeModeBProcessesFreedAfterLostRepetitions)
{
    BrModeBCell t;
    LteUeCtx *ue = t.add_dedicated_ue(1, 2000);
    ue->c.eutra_caps.ce_mode_b_r13 = 1;
    UeServCell *sc = t.sc(ue);
    int tti = 100;
    // One grant each 8 subframes (8 repetitions each).
    for (int g = 0; g < 2; g++) {
        t.next(tti + 8 * g);
        ASSERT_EQ(ul_schedule_ues(t.cell, sc, 4, 50), SCHED_OK) << g;
    }
    // Both busy: the UE waits.
    t.next(116);
    EXPECT_NE(ul_schedule_ues(t.cell, sc, 4, 50), SCHED_OK);
    // Process 0 got two repetitions, process 1 none; then the subframes
    // were lost.
    UlDataTransfer *p0 = &sc->ul_harq[0], *p1 = &sc->ul_harq[1];
    ASSERT_EQ(p0->state, UL_DT_WAIT_RX);
    ASSERT_EQ(p1->state, UL_DT_WAIT_RX);
    p0->rep_count = 2;
    p0->rx_tti = p0->rx_tti + 2;
    // Not yet overdue: kept.
    t.next(p0->rx_tti + 5);
    ul_harq_expire_lost(t.cell, sc, p0);
    ul_harq_expire_lost(t.cell, sc, p1);
    EXPECT_EQ(p0->state, UL_DT_WAIT_RX);
    // Long overdue: both lost without a PHICH, so both wait for an
    // adaptive retransmission, and the UE is granted again.
    tti = p0->rx_tti + 40;
    t.next(tti);
    ul_harq_expire_lost(t.cell, sc, p0);
    ul_harq_expire_lost(t.cell, sc, p1);
    EXPECT_EQ(p0->state, UL_DT_WAIT_RETX);
    EXPECT_EQ(p1->state, UL_DT_WAIT_RETX);
    EXPECT_EQ(ul_sched_check(t.cell, sc, tti + 4, 0), SCHED_OK);
    EXPECT_EQ(ul_schedule_ues(t.cell, sc, 4, 50), SCHED_OK);
    EXPECT_EQ(p0->state, UL_DT_WAIT_RX);
    EXPECT_EQ(p0->n_retx, 1);
}

// The 6-0B allocation field and its PRB search: one PRB at any offset, two
// at offsets 0 and 2 only.
TEST(BrUl, CeModeBAllocationField)
{
    const struct {
        int off, n, field;
    } rows[] = {{0, 1, 0}, {3, 1, 3}, {5, 1, 5}, {0, 2, 6}, {2, 2, 7},
                {1, 2, -1}, {4, 2, -1}, {0, 3, -1}, {6, 1, -1}};
    for (const auto &r : rows)
        EXPECT_EQ(br_pusch_mode_b_field(r.off, r.n), r.field) << r.off << "+" << r.n;
    BrUlCell t;
    uint64_t m[2] = {};
    // Narrowband 0 of 25 PRBs starts at PRB 0; PRBs 0 and 3 taken: two PRBs
    // go to offset... none of {0,1} or {2,3}: narrowband 1.
    m[0] = (1u << 0) | (1u << 3);
    int nb = -1;
    EXPECT_EQ(br_pusch_nb_alloc_mode_b(t.cell, m, &nb, 2, 0, -1), 0);
    EXPECT_EQ(nb, 1);
    EXPECT_EQ(br_pusch_nb_alloc_mode_b(t.cell, m, &nb, 1, 0, -1), 1);
    EXPECT_EQ(nb, 0);
    EXPECT_EQ(br_pusch_nb_alloc_mode_b(t.cell, m, &nb, 2, 0, 0), ALLOC_CRB_BR_FAILURE);
    EXPECT_EQ(br_pusch_nb_alloc_mode_b(t.cell, m, &nb, 3, 0, -1), ALLOC_CRB_BR_FAILURE);
}

// TBS in bytes from TS 36.213 Table 7.1.7.2.1-1 (the 3GPP data file).
int
tbs_bytes_3gpp(const std::string &path, int itbs, int n_prb)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        int i;
        is >> i;
        if (i != itbs)
            continue;
        int v = 0;
        for (int k = 0; k < n_prb; k++)
            is >> v;
        return v / 8;
    }
    return -1;
}

// Release 14 features: ue_br_feature_flags takes a feature only when the UE
// (release 14 or later) has it and the cell offers it (what the RRC
// configures); the enhanced repetition
// table goes with 6-0A's 3-bit field, and the modulation override keeps the
// efficiency QPSK carries; the larger transport blocks use the BR MCS table
// (I_TBS from TS 36.213), MCS 0 while a reconfiguration is pending.
TEST(BrUl, Release14Features)
{
    BrModeBCell t;
    LteUeCtx *ue = t.add_dedicated_ue(0, 5000);
    UeEutraCaps *caps = &ue->c.eutra_caps;
    LteCellBr *b = &t.cell->br;
    BrFeatureFlags ff;
    const struct {
        int rel, cap, key, want;
    } rows[] = {{6, 1, 1, 1}, {5, 1, 1, 0}, {6, 0, 1, 0}, {6, 1, 0, 0}, {9, 1, 1, 1}};
    for (const auto &r : rows) {
        caps->as_release = (int8_t)r.rel;
        caps->ce_pusch_nb_max_tbs_r14 = caps->ce_pdsch_pusch_enh_r14 =
                caps->ce_harq_ack_bundling_r14 = (uint8_t)r.cap;
        t.cell->ce_options =
                r.key ? CE_OPT_PUSCH_NB_MAX_TBS | CE_OPT_PDSCH_PUSCH_ENH | CE_OPT_HARQ_ACK_BUNDLING
                      : 0;
        EXPECT_EQ(ue_br_feature_flags(&ff, ue, t.cell) != 0, r.want != 0) << r.rel;
        EXPECT_EQ(ff.br_pusch_nb_max_tbs, r.want);
        EXPECT_EQ(ff.br_pdsch_pusch_enhancement, r.want);
        EXPECT_EQ(ff.br_harq_ack_bundling, r.want);
        EXPECT_EQ(ff.br_pdsch_ten_processes, 0);
    }
    ue->br = 0;
    EXPECT_EQ(ue_br_feature_flags(&ff, ue, t.cell), 0);
    ue->br = 1;

    // Enhanced table: field 4 of {1, 2, 4, 8, 12, 16, 24, 32} is 12; with
    // the QPSK setting the modulation override is set and the MCS's
    // efficiency stays at most 1.86 bits per resource element.
    t.cell->ce_options = CE_OPT_PDSCH_PUSCH_ENH;
    b->ce[0].pusch_n_rep_enh = 4;
    b->ce[0].pusch_force_qpsk = 1;
    t.cell->ueo.pusch_mcs[4] = 15;
    t.next(100);
    ASSERT_EQ(ul_schedule_ues(t.cell, t.sc(ue), 4, 50), SCHED_OK);
    const UlDataTransfer *p = t.granted(t.sc(ue));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->n_sf, 12);
    auto d = t.dcis();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]->dci.format, LTE_DCI_FORMAT_6_0A);
    EXPECT_EQ(d[0]->dci.ext, 1u);
    EXPECT_EQ(d[0]->dci.repetitions, 4u);
    EXPECT_EQ(d[0]->dci.ext_bit, 1u);
    EXPECT_LE(ul_mcs_efficiency(UL_MCS_TABLE_NORMAL, p->mcs), 1.86f);
    EXPECT_GT(ul_mcs_efficiency(UL_MCS_TABLE_NORMAL, p->mcs + 1), 1.86f);
    int size = 0;
    // The cell offers the enhancement only (no HARQ-ACK bundling): the
    // common size of 6-0A and 6-1A without the bundling fields.
    lte_get_dci_size_br_ue(&size, 25, 25, 0, 1, 1, 0, 1, 0, 0);
    EXPECT_EQ(d[0]->dci_size, size);
    const dci_ref::Ctx ctx = dci_ref::make_ctx(25, 25, 1);
    EXPECT_LE(dci_ref::list_bits(dci_ref::field_list(d[0]->dci, ctx)), size);
    NORVEX_REQUIRE_DATA(path, "3gpp/lte_tbs_1layer_itbs0-26.txt");

    // BR MCS table (MCS 12: I_TBS 18, TS 36.213 Table 8.6.1-1 capped for
    // ce-PUSCH-NB-MaxTBS) for a UE with the larger blocks only.
    LteUeCtx *big = t.add_dedicated_ue(0, 5000);
    big->c.eutra_caps.as_release = 6;
    big->c.eutra_caps.ce_pusch_nb_max_tbs_r14 = 1;
    t.cell->ce_options = CE_OPT_PUSCH_NB_MAX_TBS;
    b->ce[0].pusch_force_qpsk = 0;
    t.cell->ueo.pusch_mcs[4] = 12;
    t.next(200);
    ASSERT_EQ(ul_schedule_ues(t.cell, t.sc(big), 4, 50), SCHED_OK);
    p = t.granted(t.sc(big));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->mcs, 12);
    EXPECT_EQ(p->tb_len, tbs_bytes_3gpp(path, 18, p->n_rb)) << p->n_rb;
    // Reconfiguration pending: MCS 0 (I_TBS 0 in either table).
    LteUeCtx *rc = t.add_dedicated_ue(0, 5000);
    rc->c.eutra_caps.as_release = 6;
    rc->c.eutra_caps.ce_pusch_nb_max_tbs_r14 = 1;
    rc->reconf_pending = 1;
    t.next(300);
    ASSERT_EQ(ul_schedule_ues(t.cell, t.sc(rc), 4, 50), SCHED_OK);
    p = t.granted(t.sc(rc));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->mcs, 0);
    EXPECT_EQ(p->tb_len, tbs_bytes_3gpp(path, 0, p->n_rb));
}

/* ---- Reception of the repetitions ---- */

using norvex_test::UlPrepFixture;

struct BrRx : UlPrepFixture {
    void SetUp() override
    {
        UlPrepFixture::SetUp();
        LteCellBr *b = &cells[0]->br;
        b->enabled = 1;
        b->n_ce_levels = 1;
        b->ce[0].pucch_fmt1_n_rep = 2; // 4 repetitions
        b->ce[0].pucch_fmt2_n_rep = 1;
    }
    LteUeCtx *br_ue()
    {
        LteUeCtx *u = ue();
        u->br = 1;
        u->br_ce_level = 0;
        return u;
    }
    static const LtePuschRx *pusch(const LteUlSubframeData *sd, int i)
    {
        return reinterpret_cast<const LtePuschRx *>(sd->pusch[i]);
    }
};

// Four PUSCH repetitions on the valid uplink subframes (subframe 2 of each
// frame is not one): each received with the next rv of 0, 2, 3, 1, the soft
// buffer restarted only by the first, the last one decoded.
TEST_F(BrRx, PuschRepetitionsFollowTheValidSubframes)
{
    LteCell *cell = cells[0];
    LteBrSfBitmap *ul = &cell->br.ul_sf;
    ASSERT_EQ(br_parse_sf_bitmap(ul, nullptr, "1101111111"), 0);
    LteUeCtx *u = br_ue();
    UeServCell *sc = u->c.serv_cells[0];
    sc->n_ul_harq_process = 8;
    UlDataTransfer *p = &sc->ul_harq[3];
    p->state = UL_DT_WAIT_RX;
    p->rx_tti = 200;
    p->n_sf = 4;
    p->rep_count = 0;
    p->rb_start = 6;
    p->n_rb = 2;
    p->total_rb = 2;
    p->tb_len = 40;
    p->mod = 1;
    p->first_tx = 1;
    const int ttis[4] = {200, 201, 203, 204};
    for (int k : ttis)
        ue_resolve_scells_pusch_uci(sc, p, k, 1);
    const int rvs[4] = {0, 2, 3, 1};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const LteUlSubframeData *w = prepare(ttis[i]);
        ASSERT_EQ(w->n_pusch, 1);
        const LtePuschRx *rx = pusch(w, 0);
        EXPECT_EQ(rx->rep, i);
        EXPECT_EQ(rx->not_last, i < 3);
        EXPECT_EQ(rx->e.cw[0].rv, rvs[i]);
        EXPECT_EQ(rx->e.cw[0].new_tx, i == 0);
        EXPECT_EQ(p->rx_tti, i < 3 ? ttis[i + 1] : 204);
        EXPECT_EQ(p->rep_count, i + 1);
        // The result handler decodes only the last repetition: its CRC
        // failure (no PHICH for these UEs) leaves the process waiting for
        // an adaptive retransmission.
        cell_pusch_results(cell, &sd);
        finish();
        EXPECT_EQ(p->state, i < 3 ? UL_DT_WAIT_RX : UL_DT_WAIT_RETX) << p->state;
    }
    // Subframe 202 received nothing.
    EXPECT_EQ(prepare(202)->n_pusch, 0);
}

// Eight repetitions whose fourth subframe is never prepared (an uplink TTI
// the engine skipped under load): the run cannot be completed and ends at
// the next repetition subframe as a lost PUSCH, an adaptive retransmission
// with one more transmission counted; nothing more of it is received. The
// last allowed transmission lost drops the block instead.
TEST_F(BrRx, RepetitionRunWithASkippedSubframeEndsAsLost)
{
    LteCell *cell = cells[0];
    cell->mac.ul_max_harq_tx = 4;
    LteUeCtx *u = br_ue();
    UeServCell *sc = u->c.serv_cells[0];
    sc->n_ul_harq_process = 8;
    for (const int n_retx : {0, 3}) {
        SCOPED_TRACE(n_retx);
        const int t0 = 300 + 20 * n_retx;
        UlDataTransfer *p = &sc->ul_harq[1];
        *p = UlDataTransfer{};
        p->state = UL_DT_WAIT_RX;
        p->rx_tti = t0;
        p->n_sf = 8;
        p->n_retx = n_retx;
        p->rb_start = 6;
        p->n_rb = 2;
        p->total_rb = 2;
        p->tb_len = 40;
        p->mod = 1;
        p->first_tx = n_retx == 0;
        for (int k = 0; k < 8; k++)
            ue_resolve_scells_pusch_uci(sc, p, t0 + k, 1);
        for (int k = 0; k < 3; k++) {
            ASSERT_EQ(prepare(t0 + k)->n_pusch, 1) << k;
            cell_pusch_results(cell, &sd);
            finish();
            ASSERT_EQ(p->state, UL_DT_WAIT_RX);
        }
        // t0 + 3 skipped.
        EXPECT_EQ(p->rx_tti, t0 + 3);
        for (int k = 4; k < 8; k++) {
            EXPECT_EQ(prepare(t0 + k)->n_pusch, 0) << k;
            finish();
        }
        if (n_retx == 0) {
            EXPECT_EQ(p->state, UL_DT_WAIT_RETX);
            EXPECT_EQ(p->n_retx, 1);
            EXPECT_EQ(p->first_tx, 0);
            EXPECT_EQ(p->tb_len, 40);
        } else {
            EXPECT_EQ(p->state, UL_DT_NONE);
            EXPECT_EQ(p->tb_len, 0);
        }
        EXPECT_EQ(p->rep_count, 0);
    }
}

// A HARQ-ACK of a BR UE repeats on the PUCCH over 4 subframes: its
// feedback on the first, the same resource on the next three; the SR
// occasion during them is not sent (the HARQ-ACK ranks first).
TEST_F(BrRx, PucchHarqAckRepetitions)
{
    LteCell *cell = cells[0];
    LteUeCtx *u = br_ue();
    UeServCell *sc = u->c.serv_cells[0];
    // The BR format 1 region starts above the other UEs' resources.
    cell->br.an_start = 200;
    book(sc, 2, 300, 1, 5);
    for (int t = 300; t <= 304; t++) {
        SCOPED_TRACE(t);
        const LteUlSubframeData *w = prepare(t);
        if (t == 304) {
            EXPECT_EQ(w->n_pucch, 0);
            break;
        }
        ASSERT_EQ(w->n_pucch, 1);
        const LteUlPucchEntry *e = &w->pucch[0];
        EXPECT_EQ(e->kind, PUCCH_KIND_F1);
        ASSERT_EQ(e->n_res1, 1);
        // The UE's n_PUCCH: ECCE + offset (biased by 2, the process's 5)
        // + SIB2-BR's n1PUCCH-AN (start + 2).
        EXPECT_EQ(e->n_pucch1[0], 5 - 2 + (200 + 2));
        EXPECT_EQ(e->res1_kind[0], 1);
        if (t == 300)
            f1(&sd.pucch[0], 0, 1);
    }
    // The ACK of the first subframe was applied.
    EXPECT_EQ(sc->dl_harq[2].state, DL_DT_FREE);
}

// Bundled BR PDSCH (HARQ-ACK bundling of TS 36.213 7.3 for BL/CE UEs): up
// to four blocks share one HARQ-ACK, the AND of their results, sent once on
// the resource of the bundle's first block. One PUCCH entry of one resource
// answers them all: ACK frees every block, NACK keeps every block for its
// retransmission with the next redundancy version, nothing detected (DTX)
// keeps them with the same one.
TEST_F(BrRx, BundledHarqAckAnswersEveryBlock)
{
    struct Case {
        int detected, bit, state, rv;
    };
    for (const Case cs : {Case{0, 1, DL_DT_FREE, 0}, Case{0, 0, DL_DT_WAIT_RETX, 2},
                          Case{-1, 0, DL_DT_WAIT_RETX, 0}}) {
        SCOPED_TRACE(cs.detected * 10 + cs.bit);
        LteCell *cell = cells[0];
        LteUeCtx *u = br_ue();
        UeServCell *sc = u->c.serv_cells[0];
        cell->br.an_start = 200;
        // Each case its own UE, well after the last one's repetitions.
        const int t = 400 + 40 * cs.bit + 80 * (cs.detected < 0);
        const int procs[3] = {1, 2, 4};
        for (int k = 0; k < 3; k++)
            book(sc, procs[k], t, 1, 6 + k);
        const LteUlSubframeData *w = prepare(t);
        ASSERT_EQ(w->n_pucch, 1);
        const LteUlPucchEntry *e = &w->pucch[0];
        EXPECT_EQ(e->kind, PUCCH_KIND_F1);
        ASSERT_EQ(e->n_res1, 1);
        // The first block's resource: ECCE 6 - 2 + the region's start + 2.
        EXPECT_EQ(e->n_pucch1[0], 6 - 2 + (200 + 2));
        f1(&sd.pucch[0], cs.detected, cs.bit);
        finish();
        for (int h : procs) {
            EXPECT_EQ(sc->dl_harq[h].state, cs.state) << h;
            if (cs.state != DL_DT_FREE) {
                EXPECT_EQ(sc->dl_harq[h].tb[0].rv_idx, cs.rv) << h;
            }
        }
    }
}

} // namespace
