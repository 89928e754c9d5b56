// Downlink of LTE-M UEs: the PRB searches of the BR PDSCH over its
// repetitions and the free test of an MPDCCH PRB range over a window.
#include "mac_cell_fixture.h"
#include "sched_fixture.h"

#include "common/pcap.h"
#include "common/timer.h"
#include "enb/engine/subframe.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/mbms_cfg.h"
#include "enb/lte_mac/br_sched.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/ul_prep.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/ue_caps.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"
#include "libltephy/lte_dci.h"
#include "enb/lte_mac/br_dl.h"
#include "enb/lte_mac/br_si.h"
#include "libcutils/cutils.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct BrDlCell : MacCell {
    explicit BrDlCell(int n_rb = 25, bool tdd = false, const char *sf_type = nullptr)
        : MacCell(n_rb, -1, 1, tdd, sf_type, tdd ? 10 : 0)
    {
        cell->br.enabled = 1;
        cell->br.forced_pdsch_nb = -1;
        set_cur(100);
        for (int k = 0; k < LTE_DL_RB_RING; k++)
            dl_sf_rb_mask_build(cell, cell->da.rb_ring, k, 1);
        std::memcpy(cell->da.rb_map, cell->da.rb_ring[100 % LTE_DL_RB_RING], 16);
    }
    void set_cur(int sf)
    {
        cell->rb_params.cur_sf = sf;
        cell->rb_params.cur_sf_idx = sf % 10;
    }
    int nb_first(int nb) const { return cell->rb_map.bw.nb_first_prb[nb]; }
    void use(int sf, int first, int count)
    {
        uint64_t *m = sf == cell->rb_params.cur_sf ? cell->da.rb_map
                                                    : cell->da.rb_ring[sf % LTE_DL_RB_RING];
        for (int k = first; k < first + count; k++)
            m[k >> 6] |= uint64_t(1) << (k & 63);
    }
    static bool used(const uint64_t *m, int k) { return (m[k >> 6] >> (k & 63)) & 1; }
    static std::vector<int> used_list(const uint64_t *m, int n_rb)
    {
        std::vector<int> v;
        for (int k = 0; k < n_rb; k++)
            if (used(m, k))
                v.push_back(k);
        return v;
    }
};

// TS 36.213 7.1.6.3 RIV within a narrowband of 6 PRBs.
int
riv_6(int start, int len)
{
    if (len - 1 <= 3)
        return 6 * (len - 1) + start;
    return 6 * (6 - len + 1) + (6 - 1 - start);
}

std::vector<int>
seq(int a, int n)
{
    std::vector<int> v;
    for (int k = 0; k < n; k++)
        v.push_back(a + k);
    return v;
}

} // namespace

// Narrowbands of TS 36.211 6.2.7: 25 RBs (odd) leave the middle RB 12 out.
TEST(BrPdschMask, CentralNarrowbandsFromTheFirstSyncSubframe)
{
    BrDlCell bc(25);
    LteCell *c = bc.cell;
    ASSERT_EQ(c->rb_map.bw.n_nb, 4);
    ASSERT_EQ(bc.nb_first(1), 6);
    ASSERT_EQ(bc.nb_first(2), 13);
    uint64_t m[2];
    // Subframes 102, 103 (FDD: no sync) - only what the maps hold.
    bc.use(102, 0, 2);
    bc.use(103, 20, 1);
    br_pdsch_mask(c, m, 2, nullptr, 102);
    EXPECT_EQ(BrDlCell::used_list(m, 25), (std::vector<int>{0, 1, 20}));
    // 102..105: subframe 104 carries paging, so RBs 6..18 (13 on an odd band).
    br_pdsch_mask(c, m, 4, nullptr, 102);
    std::vector<int> want{0, 1};
    for (int k = 6; k <= 18; k++)
        want.push_back(k);
    want.push_back(20);
    EXPECT_EQ(BrDlCell::used_list(m, 25), want);
    // A br_only cell keeps the centre.
    c->br.br_only = 1;
    br_pdsch_mask(c, m, 4, nullptr, 102);
    EXPECT_EQ(BrDlCell::used_list(m, 25), (std::vector<int>{0, 1, 20}));
}

TEST(BrPdschMask, RepetitionsFollowTheValidSubframesEvenBand)
{
    BrDlCell bc(50);
    LteCell *c = bc.cell;
    LteSfPattern pat{};
    pat.enabled = 1;
    for (int k = 0; k < 40; k++)
        pat.valid[k] = (k % 10 == 1 || k % 10 == 3);
    lte_sf_pattern_init(&pat);
    bc.use(102, 40, 1); // skipped: not valid
    bc.use(103, 41, 1);
    bc.use(111, 42, 1);
    bc.use(113, 43, 1); // beyond two repetitions
    uint64_t m[2];
    br_pdsch_mask(c, m, 2, &pat, 102);
    EXPECT_EQ(BrDlCell::used_list(m, 50), (std::vector<int>{41, 42}));
    // TDD: subframe 1 carries the PSS; 50 RBs: 12 RBs from narrowband 3.
    BrDlCell td(50, true, "DSUUDDSUUD");
    td.cell->br.br_only = 0;
    br_pdsch_mask(td.cell, m, 1, nullptr, 101);
    EXPECT_EQ(BrDlCell::used_list(m, 50), seq(td.nb_first(3), 12));
    br_pdsch_mask(td.cell, m, 1, nullptr, 104);
    EXPECT_TRUE(BrDlCell::used_list(m, 50).empty());
}

TEST(BrPdschNbAlloc, OrderOfNarrowbands)
{
    BrDlCell bc(50);
    LteCell *c = bc.cell;
    uint64_t m[2];
    MacCell::mark_from(m, 50);
    int nb = -1;
    // Bottom up: narrowband 0, offset 0; top down: the last one, top PRBs.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 3, -1, 0, 0), 0);
    EXPECT_EQ(nb, 0);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 3, -1, 1, 0), 3);
    EXPECT_EQ(nb, 7);
    // The preferred narrowband wins, and the forced one before it.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 2, 5, 0, 0), 0);
    EXPECT_EQ(nb, 5);
    c->br.forced_pdsch_nb = 2;
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 2, 5, 0, 0), 0);
    EXPECT_EQ(nb, 2);
    // A full forced narrowband falls back to the preferred one.
    for (int k = 0; k < 6; k++)
        m[0] |= uint64_t(1) << (bc.nb_first(2) + k);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 2, 5, 0, 0), 0);
    EXPECT_EQ(nb, 5);
    c->br.forced_pdsch_nb = -1;
    // Partly used narrowband 0: the free run after the used RBs.
    MacCell::mark_from(m, 50);
    m[0] |= 0x6; // RBs 1, 2: offsets 0 and 1 of narrowband 0
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 4, -1, 0, 0), 2);
    EXPECT_EQ(nb, 0);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, -1, 0, 0), 0);
    EXPECT_EQ(nb, 1);
    // Nothing free: -7.
    m[0] = ~uint64_t(0);
    m[1] = ~uint64_t(0);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 1, -1, 0, 0), ALLOC_CRB_BR_FAILURE);
}

TEST(BrPdschNbAlloc, LargeAllocationsLeaveTheCentreLast)
{
    // 50 RBs: narrowbands 3 (RBs 19..24) and 4 (25..30) hold the centre.
    BrDlCell bc(50);
    LteCell *c = bc.cell;
    uint64_t m[2];
    MacCell::mark_from(m, 50);
    // Every narrowband but 3 and 4 is full.
    for (int nb = 0; nb < 8; nb++)
        if (nb != 3 && nb != 4)
            for (int k = 0; k < 6; k++)
                m[0] |= uint64_t(1) << (bc.nb_first(nb) + k);
    int nb = -1;
    // 5 RBs top down would reach narrowband 4 first: it is searched away
    // from the centre (upwards), offset 1.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, -1, 1, 0), 1);
    EXPECT_EQ(nb, 4);
    // Bottom up: narrowband 3 from its low side.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, -1, 0, 0), 0);
    EXPECT_EQ(nb, 3);
    // With narrowband 7 free again, 5 RBs go there before the centre even
    // bottom up; 4 RBs still take narrowband 3.
    for (int k = 0; k < 6; k++)
        m[0] &= ~(uint64_t(1) << (bc.nb_first(7) + k));
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, -1, 0, 0), 0);
    EXPECT_EQ(nb, 7);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 4, -1, 0, 0), 0);
    EXPECT_EQ(nb, 3);
}

TEST(BrPdschNbAlloc, WideWindowEdges)
{
    BrDlCell bc(50);
    LteCell *c = bc.cell;
    uint64_t m[2];
    MacCell::mark_from(m, 50);
    const int f = bc.nb_first(2); // 13
    // Narrowband 2 has only its lowest 4 RBs free; RBs below it are free.
    for (int k = 4; k < 6; k++)
        m[0] |= uint64_t(1) << (f + k);
    int nb = -1;
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, 2, 0, 1), -2);
    EXPECT_EQ(nb, 2);
    // Without the wide window it goes to another narrowband.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 5, 2, 0, 0), 0);
    EXPECT_EQ(nb, 0);
    // Inside positions first, even with the wide window.
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 4, 2, 0, 1), 0);
    EXPECT_EQ(nb, 2);
    // Upper edge: low RBs used, [8 - 4, 8) free.
    MacCell::mark_from(m, 50);
    for (int k = -2; k < 4; k++)
        m[0] |= uint64_t(1) << (f + k);
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 4, 2, 0, 1), 4);
    EXPECT_EQ(nb, 2);
    // Narrowband 0 starts at RB 1: its lower edge is outside the band, its
    // upper edge holds the used RB 6; 6 RBs go to narrowband 1.
    ASSERT_EQ(bc.nb_first(0), 1);
    MacCell::mark_from(m, 50);
    m[0] |= uint64_t(1) << 6;
    EXPECT_EQ(br_pdsch_nb_alloc(c, m, &nb, 6, 0, 0, 1), 0);
    EXPECT_EQ(nb, 1);
}

TEST(BrPdschNbCheck, PreferredThenFirstFree)
{
    BrDlCell bc(25);
    LteCell *c = bc.cell;
    uint64_t m[2];
    MacCell::mark_from(m, 25);
    int nb = -1;
    EXPECT_EQ(br_pdsch_nb_check(c, m, &nb, 2, 3, 3), 2);
    EXPECT_EQ(nb, 3);
    m[0] |= uint64_t(1) << (bc.nb_first(3) + 3);
    m[0] |= uint64_t(1) << (bc.nb_first(0) + 2);
    EXPECT_EQ(br_pdsch_nb_check(c, m, &nb, 2, 3, 3), 2);
    EXPECT_EQ(nb, 1);
    for (int k = 0; k < 4; k++)
        m[0] |= uint64_t(1) << (bc.nb_first(k) + 4);
    EXPECT_EQ(br_pdsch_nb_check(c, m, &nb, 4, 1, 3), ALLOC_CRB_BR_FAILURE);
}

TEST(BrNbRangeFreeWindow, RepetitionsSyncAndMbsfn)
{
    BrDlCell bc(25);
    LteCell *c = bc.cell;
    bc.set_cur(101);
    std::memcpy(c->da.rb_map, c->da.rb_ring[101 % LTE_DL_RB_RING], 16);
    // Narrowband 1 (RBs 6..11) holds central RBs 9..11: free in 101..104,
    // refused once subframe 105 (PSS/SSS) is in the window.
    EXPECT_TRUE(br_nb_range_free_window(c, c->da.rb_ring, 1, 0, 6, 0, 3, nullptr));
    EXPECT_FALSE(br_nb_range_free_window(c, c->da.rb_ring, 1, 0, 6, 0, 4, nullptr));
    // Its low RBs 6..8 stay outside the central RBs.
    EXPECT_TRUE(br_nb_range_free_window(c, c->da.rb_ring, 1, 0, 3, 0, 9, nullptr));
    // A used RB in a later repetition, or in the current map.
    bc.use(103, 0, 1);
    EXPECT_FALSE(br_nb_range_free_window(c, c->da.rb_ring, 0, 0, 2, 0, 2, nullptr));
    EXPECT_TRUE(br_nb_range_free_window(c, c->da.rb_ring, 0, 0, 2, 0, 1, nullptr));
    EXPECT_FALSE(br_nb_range_free_window(c, c->da.rb_ring, 0, 0, 2, 2, 2, nullptr));
    EXPECT_TRUE(br_nb_range_free_window(c, c->da.rb_ring, 0, 0, 2, 3, 3, nullptr));
    bc.use(101, 20, 1);
    EXPECT_FALSE(br_nb_range_free_window(c, c->da.rb_ring, 3, 0, 6, 0, 0, nullptr));
    // An MBSFN subframe of the window is not looked at.
    MbmsCellConfig mb{};
    mb.map[10 * ((103 / 10) % 32) + 3] = 1;
    c->mbms = &mb;
    EXPECT_TRUE(br_nb_range_free_window(c, c->da.rb_ring, 0, 0, 2, 0, 2, nullptr));
    c->mbms = nullptr;
    // 15 RBs: only the PBCH RBs of subframe 0 count.
    BrDlCell small(15);
    small.cell->br.br_only = 1;
    small.set_cur(105);
    std::memcpy(small.cell->da.rb_map, small.cell->da.rb_ring[105 % LTE_DL_RB_RING], 16);
    EXPECT_TRUE(br_nb_range_free_window(small.cell, small.cell->da.rb_ring, 0, 0, 6, 0, 4,
                                        nullptr));
    EXPECT_FALSE(br_nb_range_free_window(small.cell, small.cell->da.rb_ring, 0, 0, 6, 0, 5,
                                         nullptr));
}

/* ---- BR PDSCH of a UE ---- */

namespace
{

// A 25-RB FDD cell with one CE level (common search space: AL 24 on
// narrowband 0, no repetitions) and one connected BR UE with DL data forced.
struct BrUeCell : SchedCell {
    TimerWheel wheel{};
    LteDlSfNode *node = nullptr;
    LteUeCtx *ue = nullptr;

    BrUeCell() : SchedCell(25)
    {
        lte_timer_wheel_init(&wheel, 256, 0);
        cell->br_enabled = 1;
        cell_rb_masks_init(cell); // with the narrowband RE averages
        LteCellBr &b = cell->br;
        b.enabled = 1;
        b.n_ce_levels = 1;
        b.forced_mpdcch_nb = b.forced_pdsch_nb = b.forced_pusch_nb = -1;
        b.pdsch_rep_row = 0;
        LteBrCeLevel &ce = b.ce[0];
        ce.ra_mpdcch_nb = 0;
        ce.mpdcch_css_ra_al = 24;
        ce.mpdcch_al = 24;
        ce.mpdcch_n_rb = 6;
        lte_get_dci_size_br_common(&b.dci_6_1a_size, &b.dci_6_2_size, 25, 0);
        cell->n_symb_cch = 2;
        cell->rb_params.cfi = 2;
        cell->p_a = 4;
        cell->ueo.force_dl_schedule = 1;
        for (int8_t &m : cell->ueo.pdsch_mcs)
            m = -1;
        for (ListHead &l : cell->uci_lists)
            init_list_head(&l);
        init_list_head(&cell->rb_params.br_dl_groups);
        ue = add_ue();
        ue->br = 1;
        RbsInit in{};
        in.clock = &wheel;
        rbs_init(&ue->c.rbs, &in);
        UeServCell *s = sc(ue);
        s->forced_cqi = 10;
        s->forced_pmi = -1;
        sc_dl_init(s);
        s->n_dl_harq_process = 8;
        s->slice_idx = -1;
        s->wb_cqi = 10;
        at(101);
    }
    ~BrUeCell()
    {
        br_dl_groups_free(cell);
        if (ue->br_pdsch_pending)
            list_del_init(&ue->br_pdsch_link);
        ue_harq_reset(ue, 1);
        ue_uci_items_clear(sc(ue));
        rbs_free(&ue->c.rbs);
        if (node)
            lte_dl_sf_node_free(node);
        tvk_free(cell->tti.dci);
        cell->tti.dci = nullptr;
        // The HARQ-ACK position ring the scheduler services make on first use.
        tvk_free(cell->br_an_ring);
        cell->br_an_ring = nullptr;
        lte_timer_wheel_end(&wheel);
    }
    void at(int tti)
    {
        if (node)
            lte_dl_sf_node_free(node);
        node = static_cast<LteDlSfNode *>(tvk_mallocz(sizeof(LteDlSfNode)));
        cell->tti.node = node;
        cell->tti.dl_tti = tti;
        cell->rb_params.cur_sf = tti;
        cell->rb_params.cur_sf_idx = tti % 10;
        std::memcpy(cell->da.rb_map, cell->da.rb_ring[tti % LTE_DL_RB_RING], 16);
        for (int k = 1; k < 40; k++)
            dl_sf_rb_mask_build(cell, cell->da.rb_ring, tti + k, 0);
    }
    /// The DCI of the UE's MPDCCH candidate of the current subframe.
    const BrDlGroupAlloc *mpdcch() const
    {
        for (ListHead *g = cell->rb_params.br_dl_groups.next; g != &cell->rb_params.br_dl_groups;
             g = g->next) {
            const BrDlGroup *grp = reinterpret_cast<const BrDlGroup *>(g);
            for (ListHead *a = grp->allocs.next; a != &grp->allocs; a = a->next)
                if (reinterpret_cast<const BrDlGroupAlloc *>(a)->has_dci)
                    return reinterpret_cast<const BrDlGroupAlloc *>(a);
        }
        return nullptr;
    }
};

} // namespace

TEST(BrPdsch, NewBlockMpdcchAndTransmission)
{
    BrUeCell t;
    LteCell *c = t.cell;
    ASSERT_EQ(pdsch_alloc_br(c, t.sc(t.ue)), SCHED_OK);
    const DlDataTransfer &p = t.sc(t.ue)->dl_harq[0];
    EXPECT_EQ(p.state, DL_DT_WAIT_TX);
    // MPDCCH in 101, PDSCH two valid subframes later (103), HARQ-ACK 4 later.
    EXPECT_EQ(p.ack_tti, 103);
    EXPECT_EQ(p.ack_time, 107);
    EXPECT_EQ(p.rep_total, 1);
    ASSERT_GT(p.n_rb, 0);
    ASSERT_LE(p.n_rb, 6);
    EXPECT_GT(p.tb[0].len, 0);
    EXPECT_LE(p.tb[0].len, 125); // 1000 bits of a category M1 UE
    EXPECT_LE(p.tb[0].mcs, 15);
    const BrDlGroupAlloc *a = t.mpdcch();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rnti, t.ue->c.rnti);
    EXPECT_EQ(a->dci.format, LTE_DCI_FORMAT_6_1A);
    EXPECT_EQ(a->dci_size, c->br.dci_6_1a_size);
    EXPECT_EQ(a->dci.rb_assign,
              (uint32_t)(p.narrowband * 32 + riv_6(p.prb_offset, p.n_rb)));
    EXPECT_EQ(a->dci.mcs[0], p.tb[0].mcs);
    // The PRBs are taken in the PDSCH subframe only.
    const int first = c->rb_map.bw.nb_first_prb[p.narrowband] + p.prb_offset;
    EXPECT_TRUE(BrDlCell::used(c->da.rb_ring[103 % LTE_DL_RB_RING], first));
    EXPECT_FALSE(BrDlCell::used(c->da.rb_ring[104 % LTE_DL_RB_RING], first));
    // Waiting for its subframe: the UE is not scheduled again.
    EXPECT_EQ(pdsch_alloc_br(c, t.sc(t.ue)), SCHED_R_REP);
    // 102: nothing due; 103: the PDSCH goes out and the process waits for
    // its HARQ-ACK.
    t.at(102);
    enb_schedule_pdsch_br(c);
    EXPECT_EQ(t.node->desc.n_pdsch, 0);
    t.at(103);
    enb_schedule_pdsch_br(c);
    ASSERT_EQ(t.node->desc.n_pdsch, 1);
    const LtePdschEntry &e = t.node->desc.pdsch[0];
    EXPECT_EQ(e.br, 1);
    EXPECT_EQ(e.rnti, t.ue->c.rnti);
    EXPECT_EQ(e.rb_alloc[0].ranges[0].start, first);
    EXPECT_EQ(e.rb_alloc[0].n_prb, p.n_rb);
    EXPECT_EQ(e.cw[0].tb_len, p.tb[0].len);
    EXPECT_EQ(e.start_symb, 2);
    EXPECT_EQ(p.state, DL_DT_WAIT_ACK);
    EXPECT_EQ(p.ack_tti, 107);
    EXPECT_EQ(t.ue->br_pdsch_pending, 0);
}

// Through the cell scheduler: the BR UE takes its own DL path (MPDCCH and
// a narrowband PDSCH), the other UE the DL data hook.
TEST(BrPdsch, SchedulerLoopDispatchesTheBrUe)
{
    BrUeCell t;
    LteCell *c = t.cell;
    LteUeCtx *other = t.add_ue();
    static std::vector<UeServCell *> hooked;
    hooked.clear();
    SchedDlUeFn *const saved = mac_sched_dl_ue_fn;
    mac_sched_dl_ue_fn = [](LteCell *, UeServCell *sc, SchedTtiRecord *) -> int {
        hooked.push_back(sc);
        return SCHED_R_DAT;
    };
    SchedCandidate list[2] = {{t.sc(t.ue), 1, 1.0f}, {t.sc(other), 2, 1.0f}};
    SchedTtiRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.dl_allowed = 1;
    rec.dl_list = list;
    rec.dl_count = 2;
    rec.dl_rb_cap = 25;
    rec.ul_tti = 105;
    c->da.n_cce = 20;
    mac_scheduler_schedule(c, &rec);
    mac_sched_dl_ue_fn = saved;
    ASSERT_EQ(hooked.size(), 1u);
    EXPECT_EQ(hooked[0], t.sc(other));
    EXPECT_EQ(c->sched.dl_sched_count, 1);
    EXPECT_EQ(rec.dl_fail[SCHED_R_DAT], 1);
    const DlDataTransfer &p = t.sc(t.ue)->dl_harq[0];
    EXPECT_EQ(p.state, DL_DT_WAIT_TX);
    EXPECT_EQ(p.ack_tti, 103);
    const BrDlGroupAlloc *a = t.mpdcch();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rnti, t.ue->c.rnti);
    EXPECT_EQ(a->dci.format, LTE_DCI_FORMAT_6_1A);
    EXPECT_EQ(t.ue->sched.dl_cand, 0);
}

TEST(BrPdsch, RepetitionsStepTheRedundancyVersion)
{
    BrUeCell t;
    t.cell->br.ce[0].pdsch_n_rep = 2; // row {1, 2, 4, 8}: 4 repetitions
    ASSERT_EQ(pdsch_alloc_br(t.cell, t.sc(t.ue)), SCHED_OK);
    const DlDataTransfer &p = t.sc(t.ue)->dl_harq[0];
    EXPECT_EQ(p.rep_total, 4);
    EXPECT_EQ(p.ack_time, 110); // PDSCH 103..106, HARQ-ACK 4 after the last
    std::vector<int> rv;
    for (int tti = 103; tti <= 106; tti++) {
        t.at(tti);
        enb_schedule_pdsch_br(t.cell);
        ASSERT_EQ(t.node->desc.n_pdsch, 1) << tti;
        rv.push_back(t.node->desc.pdsch[0].cw[0].rv);
    }
    EXPECT_EQ(rv, (std::vector<int>{0, 2, 3, 1}));
    EXPECT_EQ(p.state, DL_DT_WAIT_ACK);
}

// Subframes the cell skipped to catch up with the radio: a repetition due
// in one of them goes out in the next subframe processed, not never.
TEST(BrPdsch, LateRepetitionIsSentNotLost)
{
    BrUeCell t;
    ASSERT_EQ(pdsch_alloc_br(t.cell, t.sc(t.ue)), SCHED_OK);
    const DlDataTransfer &p = t.sc(t.ue)->dl_harq[0];
    ASSERT_EQ(p.ack_tti, 103);
    t.at(105); // 102..104 skipped
    enb_schedule_pdsch_br(t.cell);
    EXPECT_EQ(t.node->desc.n_pdsch, 1);
    EXPECT_EQ(p.state, DL_DT_WAIT_ACK);
    EXPECT_EQ(t.ue->br_pdsch_pending, 0);
}

// Repetitions sent late after skipped subframes: when the last one goes out
// after the uplink subframe of its HARQ-ACK was already prepared for
// reception, that HARQ-ACK can never be read and the block counts as not
// acknowledged (DTX: retransmission with the same rv) instead of waiting
// for ever; one whose HARQ-ACK subframe is still ahead waits for it.
TEST(BrPdsch, LateLastRepetitionAfterItsHarqAckSubframe)
{
    for (const int ul_prepared : {109, 110}) {
        SCOPED_TRACE(ul_prepared);
        BrUeCell t;
        t.cell->mac.dl_max_harq_tx = 4;
        t.cell->br.ce[0].pdsch_n_rep = 2; // 4 repetitions
        ASSERT_EQ(pdsch_alloc_br(t.cell, t.sc(t.ue)), SCHED_OK);
        const DlDataTransfer &p = t.sc(t.ue)->dl_harq[0];
        ASSERT_EQ(p.ack_time, 110);
        const int sent_at[4] = {103, 104, 111, 112}; // 105..110 skipped
        for (int i = 0; i < 4; i++) {
            t.at(sent_at[i]);
            t.cell->clk.ul_prep_valid = 1;
            t.cell->clk.ul_prep_tti = i < 2 ? sent_at[i] - 2 : ul_prepared;
            enb_schedule_pdsch_br(t.cell);
            ASSERT_EQ(t.node->desc.n_pdsch, 1) << i;
            if (i < 3) {
                ASSERT_EQ(p.state, DL_DT_WAIT_TX) << i;
            }
        }
        if (ul_prepared < 110) {
            EXPECT_EQ(p.state, DL_DT_WAIT_ACK);
            EXPECT_EQ(p.ack_tti, 110);
        } else {
            EXPECT_EQ(p.state, DL_DT_WAIT_RETX);
            EXPECT_EQ(p.tb[0].rv_idx, 1); // the last repetition's; DTX keeps it
            EXPECT_NE(t.ue->sched.dl_retx_mask & 1u, 0u);
        }
        EXPECT_EQ(t.ue->br_pdsch_pending, 0);
    }
}

// In a subframe where a queued common block (here paging) and a UE's BR
// PDSCH are both due, the common block goes first, then the UE's: the
// order of the BR step of the subframe.
TEST(BrPdsch, CommonBlocksBeforeTheUesBrPdsch)
{
    BrUeCell t;
    ASSERT_EQ(pdsch_alloc_br(t.cell, t.sc(t.ue)), SCHED_OK);
    const DlDataTransfer &p = t.sc(t.ue)->dl_harq[0];
    ASSERT_EQ(p.ack_tti, 103);
    ListHead *q = &t.cell->br.common_q[1];
    if (!q->next)
        init_list_head(q);
    if (!t.cell->br.common_q[0].next)
        init_list_head(&t.cell->br.common_q[0]);
    auto *e = static_cast<BrCommonTx *>(tvk_mallocz(sizeof(BrCommonTx)));
    ASSERT_NE(e, nullptr);
    e->next_tti = 103;
    e->total = 1;
    e->nb = 2;
    e->n_prb = 6;
    e->start_symb = 2;
    e->rnti_kind = -2;
    e->len = 17;
    e->marked = 1;
    e->last_marked = 103;
    e->blk = tvk_ref_allocz(17);
    ASSERT_NE(e->blk, nullptr);
    list_add_tail(&e->link, q);
    t.at(103);
    enb_br_common_channels(t.cell);
    ASSERT_EQ(t.node->desc.n_pdsch, 2);
    EXPECT_EQ(t.node->desc.pdsch[0].rnti, LTE_P_RNTI);
    EXPECT_EQ(t.node->desc.pdsch[1].rnti, t.ue->c.rnti);
    EXPECT_EQ(p.state, DL_DT_WAIT_ACK);
    EXPECT_TRUE(list_empty(q)); // its one repetition sent
}

TEST(BrPdsch, RefusalReasons)
{
    {
        // A fixed allocation of 0 RBs with a fixed MCS and no CCCH SDU: "rb".
        BrUeCell t;
        const int idx20 = 103 % 10 + 10 * ((103 / 10) % 2);
        t.cell->ueo.pdsch_mcs[idx20] = 5;
        t.cell->ueo.pdsch_fixed_rb_mask[idx20] = 1;
        t.cell->ueo.pdsch_fixed_l_crb[idx20] = 0;
        EXPECT_EQ(pdsch_alloc_br(t.cell, t.sc(t.ue)), SCHED_R_RB);
    }
    {
        // TDD configuration 1: the block's HARQ-ACK subframe (k of TS 36.213
        // Table 10.1.3.1-1 after its PDSCH) already expects a PUSCH.
        BrUeCell t;
        t.cell->is_tdd = 1;
        t.cell->uldl_config = 1;
        const char *pat = "DSUUDDSUUD";
        for (int k = 0; k < 10; k++)
            t.cell->sf_type[k] = (uint8_t)(pat[k] == 'U' ? 1 : pat[k] == 'S' ? 2 : 0);
        BrDlTiming tm;
        br_dl_timing(t.cell, t.ue, &tm);
        ASSERT_EQ(tm.ack_tti, (tm.end + dl_tdd_ack_k(1, tm.end % 10)) % 10240);
        UlDataTransfer &u = t.sc(t.ue)->ul_harq[0];
        u.state = UL_DT_WAIT_RX;
        u.n_sf = 1;
        u.rx_tti = tm.ack_tti;
        EXPECT_EQ(pdsch_alloc_br(t.cell, t.sc(t.ue)), SCHED_R_OTR);
        u.state = UL_DT_NONE;
    }
    {
        // Nothing to send.
        BrUeCell t;
        t.cell->ueo.force_dl_schedule = 0;
        EXPECT_EQ(pdsch_alloc_br(t.cell, t.sc(t.ue)), SCHED_R_DAT);
    }
    {
        // Half duplex: the PDSCH subframe is an uplink one in the UE's map.
        BrUeCell t;
        t.ue->hdfdd_type = HDFDD_TYPE_B;
        hdfdd_reset(t.ue, 101);
        hdfdd_mark_ul(t.ue, t.cell, 103, 1, 0);
        EXPECT_EQ(pdsch_alloc_br(t.cell, t.sc(t.ue)), SCHED_R_HD);
    }
    {
        // The slice has no DL RB in the PDSCH subframe.
        BrUeCell t;
        LteRanSlice slice{};
        for (uint8_t &m : slice.dl_max_rb)
            m = 6;
        slice.dl_max_rb[103 % LTE_CELL_RAN_SLICE_DL] = 0;
        t.cell->ran_slices = &slice;
        t.cell->ran_slice_count = 1;
        t.sc(t.ue)->slice_idx = 0;
        EXPECT_EQ(pdsch_alloc_br(t.cell, t.sc(t.ue)), SCHED_R_SLC);
        t.cell->ran_slices = nullptr;
        t.cell->ran_slice_count = 0;
    }
    {
        // Every narrowband taken in the PDSCH subframe: "rb", no MPDCCH kept.
        BrUeCell t;
        MacCell::mark_from(t.cell->da.rb_ring[103 % LTE_DL_RB_RING], 0);
        EXPECT_EQ(pdsch_alloc_br(t.cell, t.sc(t.ue)), SCHED_R_RB);
        EXPECT_EQ(t.mpdcch(), nullptr);
    }
}

namespace
{

/// The cell as TDD UL/DL configuration @p cfg (TS 36.211 Table 4.2-2) with a
/// DwPTS of @p dwpts symbols.
void
make_tdd(LteCell *c, int cfg, int dwpts)
{
    static const char *const k_pat[7] = {"DSUUUDSUUU", "DSUUDDSUUD", "DSUDDDSUDD", "DSUUUDDDDD",
                                         "DSUUDDDDDD", "DSUDDDDDDD", "DSUUUDSUUD"};
    c->is_tdd = 1;
    c->uldl_config = cfg;
    c->dwpts_len = dwpts;
    for (int k = 0; k < 10; k++)
        c->sf_type[k] = (uint8_t)(k_pat[cfg][k] == 'U' ? 1 : k_pat[cfg][k] == 'S' ? 2 : 0);
}

/// TS 36.213 Table 10.1.3.1-1 as the shared 3GPP data gives it:
/// set[cfg][n] = {k_0, ..., k_M-1}. Empty when the file is missing.
std::vector<std::vector<std::vector<int>>>
read_assoc_sets()
{
    std::ifstream f("../shared/3gpp/lte-more/lte_tdd_dl_association_set.txt");
    if (!f)
        f.open(std::string(NORVEX_SOURCE_DIR) + "/../shared/3gpp/lte-more/lte_tdd_dl_association_set.txt");
    std::vector<std::vector<std::vector<int>>> sets;
    if (!f)
        return sets;
    sets.assign(7, std::vector<std::vector<int>>(10));
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        int cfg, n, m;
        in >> cfg >> n >> m;
        for (int i = 0; i < m; i++) {
            int k;
            in >> k;
            sets[cfg][n].push_back(k);
        }
    }
    return sets;
}

} // namespace

// TDD: the HARQ-ACK resource of a BR PDSCH adds, for every valid DL subframe
// before the PDSCH's in the downlink association set of its HARQ-ACK
// subframe, the ECCEs of a 6-PRB common set (4 per PRB, 2 in a special
// subframe whose DwPTS has 9 or 10 symbols). Sets from the 3GPP table.
TEST(BrPdschTdd, AnResourceAddsTheEarlierSubframesOfTheWindow)
{
    const auto sets = read_assoc_sets();
    if (sets.empty())
        GTEST_SKIP() << "3GPP association-set data missing";
    struct Case {
        int cfg, dwpts;
        int invalid; ///< a subframe index left out of the valid map, -1 none
    };
    for (const Case cs : {Case{1, 11, -1}, Case{2, 9, -1}, Case{4, 11, 8}, Case{5, 9, 4}}) {
        BrUeCell t;
        LteCell *c = t.cell;
        make_tdd(c, cs.cfg, cs.dwpts);
        LteSfPattern pat{};
        if (cs.invalid >= 0) {
            pat.enabled = 1;
            for (int k = 0; k < 40; k++)
                pat.valid[k] = k % 10 != cs.invalid && c->sf_type[k % 10] != 1;
            lte_sf_pattern_init(&pat);
            c->br.dl_sf.present = 1;
            c->br.dl_sf.pat = pat;
        }
        BrDlGroupAlloc a{};
        a.first_ecce = 3;
        for (int n = 0; n < 10; n++) {
            const std::vector<int> &K = sets[cs.cfg][n];
            for (size_t m = 0; m < K.size(); m++) {
                const int e = 200 + n - K[m]; // the PDSCH end in window slot m
                int want = 3;
                for (size_t i = 0; i < m; i++) {
                    const int sf = ((n - K[i]) % 10 + 10) % 10;
                    if (sf == cs.invalid)
                        continue;
                    const bool special = c->sf_type[sf] == 2;
                    want += 6 * (special && cs.dwpts <= 10 ? 2 : 4);
                }
                EXPECT_EQ(br_pucch_an_resource(c, t.ue, &a, e), want)
                        << "cfg " << cs.cfg << " n " << n << " m " << m;
            }
        }
        c->br.dl_sf.present = 0;
    }
}

// A TDD special subframe without data symbols (DwPTS of 3) sends no BR
// PDSCH: the repetition is counted, nothing goes on air; a long DwPTS
// carries it.
TEST(BrPdschTdd, SpecialSubframeWithoutDataSymbolsSendsNothing)
{
    for (const int dwpts : {3, 11}) {
        BrUeCell t;
        ASSERT_EQ(pdsch_alloc_br(t.cell, t.sc(t.ue)), SCHED_OK);
        const DlDataTransfer &p = t.sc(t.ue)->dl_harq[0];
        ASSERT_EQ(p.ack_tti, 103);
        // Subframe 3 made the special subframe of a TDD pattern.
        t.cell->is_tdd = 1;
        t.cell->dwpts_len = dwpts;
        t.cell->sf_type[3] = 2;
        t.at(103);
        enb_schedule_pdsch_br(t.cell);
        EXPECT_EQ(t.node->desc.n_pdsch, dwpts > 3 ? 1 : 0) << dwpts;
        EXPECT_EQ(p.state, DL_DT_WAIT_ACK) << dwpts;
        EXPECT_EQ(t.ue->br_pdsch_pending, 0);
        t.cell->is_tdd = 0;
        t.cell->sf_type[3] = 0;
    }
}

// The captured BR PDSCH as a UE reads it: tshark decodes the MAC-LTE
// record (CE mode A framing) with the block's RNTI, HARQ process, NDI, RV,
// MCS and RB count, and the MAC PDU we built.
TEST(BrPdsch, CapturedBlockDecodedByTshark)
{
    if (system("command -v tshark > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark missing";
    BrUeCell t;
    LteCell *c = t.cell;
    EnbCtx *enb = c->cell_common.enb;
    ASSERT_NE(enb, nullptr);
    char path[] = "/tmp/brpdsch_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    PcapParams pp = {path, LTE_PCAP_LINKTYPE_MAC_LTE, 0, 0, 4096};
    enb->pcap.writer = lte_pcap_open(&pp);
    ASSERT_NE(enb->pcap.writer, nullptr);
    t.ue->c.ta_due = 1; // a Timing Advance Command element in the PDU
    ASSERT_EQ(pdsch_alloc_br(c, t.sc(t.ue)), SCHED_OK);
    lte_pcap_close(enb->pcap.writer);
    enb->pcap.writer = nullptr;
    const DlDataTransfer &p = t.sc(t.ue)->dl_harq[0];
    std::string out;
    {
        FILE *f = popen((std::string("tshark -r ") + path +
                         " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
                         " -V 2>&1")
                                .c_str(),
                        "r");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    unlink(path);
    auto has = [&out](const std::string &x) { return out.find(x) != std::string::npos; };
    EXPECT_TRUE(has("[RNTI: " + std::to_string(t.ue->c.rnti) + "]")) << out;
    EXPECT_TRUE(has("[RNTI Type: C-RNTI (3)]")) << out;
    EXPECT_TRUE(has("[System Frame Number: 10]")) << out; // PDSCH in 103
    EXPECT_TRUE(has("[Subframe: 3]")) << out;
    EXPECT_TRUE(has("[DCI format: 6-1A (14)]")) << out;
    EXPECT_TRUE(has("[HARQ Id: 0]")) << out;
    EXPECT_TRUE(has("[NDI: " + std::to_string(p.tb[0].ndi) + "]")) << out;
    EXPECT_TRUE(has("[RV Index: 0]")) << out;
    EXPECT_TRUE(has("[MCS Index: " + std::to_string(p.tb[0].mcs) + "]")) << out;
    EXPECT_TRUE(has("[RB Length: " + std::to_string(p.n_rb) + "]")) << out;
    EXPECT_TRUE(has("[Length of frame: " + std::to_string(p.tb[0].len) + "]")) << out;
    // The PDU: the timing advance element, then padding to the block's end.
    EXPECT_TRUE(has("LCID: Timing Advance (0x1d)")) << out;
    EXPECT_TRUE(has("[Padding length: " + std::to_string(p.tb[0].len - 3) + "]")) << out;
    EXPECT_FALSE(has("Malformed")) << out;
    EXPECT_FALSE(has("Expert Info (Error")) << out;
}

// Multi-block sequences of a UE with HARQ-ACK bundling and a HARQ-ACK
// delay range, one block per subframe from 101: every HARQ-ACK delay is one
// the DCI's field can carry (TS 36.213: range 1 {4, 5, 7, ..., 17}, range 2
// 4..11), the field decodes to it, the HARQ-ACK comes at least 4 subframes
// after the PDSCH, and the blocks of a bundle share it, numbered by the DAI.
TEST(BrPdschSeq, DelaysBundlesAndTheirDciFields)
{
    struct Case {
        int range;
        bool bundling;
    };
    for (const Case cs : {Case{1, true}, Case{2, true}, Case{1, false}, Case{2, false}}) {
        BrUeCell t;
        LteCell *c = t.cell;
        LteUeCtx *ue = t.ue;
        // The UE-specific search space, with options both sides enable.
        ue->br_cfg.mpdcch = 1;
        ue->br_cfg.n_prb = 6;
        ue->br_cfg.tx_type = 1;
        ue->c.eutra_caps.as_release = RRC_REL_14;
        ue->c.eutra_caps.ce_harq_ack_bundling_r14 = cs.bundling;
        ue->c.eutra_caps.ce_sched_enh_r14 = 1;
        c->br.harq_ack_bundling = cs.bundling;
        c->ce_options = cs.bundling ? (uint32_t)CE_OPT_HARQ_ACK_BUNDLING : 0u;
        c->br.scheduling_enhancement = cs.range;
        BrDlTiming tm;
        br_dl_timing(c, ue, &tm);
        ASSERT_EQ(tm.common, 0);
        ASSERT_EQ(tm.bundling, cs.bundling ? 1 : 0);
        ASSERT_EQ(tm.delay_range, cs.range);
        std::vector<int> acks, blocks;
        int n_bundled = 0;
        for (int tti = 101; tti < 101 + 12; tti++) {
            t.at(tti);
            enb_schedule_pdsch_br(c);
            const int r = pdsch_alloc_br(c, t.sc(ue));
            if (r != SCHED_OK)
                continue;
            const BrDlGroupAlloc *a = nullptr;
            for (ListHead *g = c->rb_params.br_dl_groups.next; g != &c->rb_params.br_dl_groups;
                 g = g->next) {
                const BrDlGroup *grp = reinterpret_cast<const BrDlGroup *>(g);
                for (ListHead *x = grp->allocs.next; x != &grp->allocs; x = x->next) {
                    const auto *al = reinterpret_cast<const BrDlGroupAlloc *>(x);
                    if (al->has_dci && al->rep_left == al->rep_total)
                        a = al;
                }
            }
            ASSERT_NE(a, nullptr) << tti;
            const DlDataTransfer &p = t.sc(ue)->dl_harq[a->dci.harq_id];
            const int E = tti + 2, k = p.ack_delay;
            blocks.push_back(tti);
            ASSERT_TRUE(a->dci.opt3_present);
            const int f = (int)a->dci.opt3;
            if (cs.range == 1) {
                EXPECT_TRUE(k == 4 || (k % 2 == 1 && k >= 5 && k <= 17)) << k;
                EXPECT_EQ(f == 0 ? 4 : 2 * f + 3, k);
            } else {
                EXPECT_TRUE(k >= 4 && k <= 11) << k;
                EXPECT_EQ(f + 4, k);
            }
            EXPECT_EQ(p.ack_time, (E + k) % 10240);
            EXPECT_GE(p.ack_time - E, 4);
            acks.push_back(p.ack_time);
            EXPECT_EQ(a->dci.bundling_present, cs.bundling ? 1u : 0u);
            if (a->dci.bundling_flag) {
                n_bundled++;
                // The DAI is the block's place among those of its HARQ-ACK.
                int before = 0;
                for (size_t i = 0; i + 1 < acks.size(); i++)
                    before += acks[i] == p.ack_time;
                EXPECT_EQ((int)a->dci.dai, before % 4);
            }
            // The subframe's MPDCCH sets end with it (sent).
            br_dl_groups_free(c);
        }
        // Several blocks in a row, not one block per HARQ-ACK round trip.
        EXPECT_GE(blocks.size(), 4u) << cs.range;
        EXPECT_EQ(blocks[1], blocks[0] + 1) << cs.range;
        if (cs.bundling) {
            EXPECT_GE(n_bundled, 2) << cs.range;
        }
        // The HARQ-ACKs of the sequence fall after its last PDSCH.
        if (cs.range == 2 && !cs.bundling) {
            EXPECT_GT(acks[0], blocks[3] + 2);
        }
    }
}

// CE mode B PDSCH repetitions (TS 36.213 Table 7.1.11-2), lowered to what
// the cell's 128-subframe DL maps hold with their MPDCCH and HARQ-ACK.
TEST(BrPdschModeB, RepetitionTable)
{
    struct Case {
        int max_idx, field, cap, reps, field_used;
    };
    for (const Case cs : {Case{0, 0, 2048, 1, 0}, Case{0, 7, 2048, 192, 7}, Case{3, 2, 2048, 64, 2},
                          Case{4, 0, 2048, 8, 0}, Case{7, 7, 2048, 2048, 7}, Case{6, 5, 2048, 768, 5},
                          Case{7, 7, 32, 16, 1}, Case{1, 6, 32, 32, 3}}) {
        int f = cs.field;
        EXPECT_EQ(br_pdsch_reps_mode_b(cs.max_idx, &f, cs.cap), cs.reps) << cs.max_idx << cs.field;
        EXPECT_EQ(f, cs.field_used);
    }
}

// A CE mode B UE (deepest CE level, capability, the cell's CE mode B
// maxima in SIB2-BR) gets DCI 6-1B: 4 or 6 PRBs from the narrowband's first,
// its repetitions, one of two HARQ processes, QPSK; the DCI of the CE mode B
// size.
TEST(BrPdschModeB, Dci61bOnFourOrSixPrbs)
{
    BrUeCell t;
    LteCell *c = t.cell;
    LteCellBr &b = c->br;
    b.n_ce_levels = 2;
    b.ce[1] = b.ce[0];
    b.ce[1].pdsch_n_rep = 1;
    LteRrc_SystemInformationBlockType2 sib2{};
    LteRrc_RadioResourceConfigCommonSIB &rr = sib2.radioResourceConfigCommon;
    rr.pusch_ConfigCommon_v1310_present = 1;
    rr.pusch_ConfigCommon_v1310.pusch_maxNumRepetitionCEmodeB_r13_present = 1;
    rr.pdsch_ConfigCommon_v1310_present = 1;
    rr.pdsch_ConfigCommon_v1310.pdsch_maxNumRepetitionCEmodeB_r13_present = 1;
    rr.pdsch_ConfigCommon_v1310.pdsch_maxNumRepetitionCEmodeB_r13 = 1; // r256: {4, 8, ...}
    b.sib2 = &sib2;
    LteUeCtx *ue = t.ue;
    ue->br_ce_level = 1;
    ue->c.eutra_caps.ce_mode_b_r13 = 1;
    ue->br_cfg.mpdcch = 1;
    ue->br_cfg.n_prb = 6;
    ue->br_cfg.tx_type = 1;
    ASSERT_TRUE(br_ue_ce_mode_b(c, ue));
    const int r = pdsch_alloc_br(c, t.sc(ue));
    b.sib2 = nullptr;
    ASSERT_EQ(r, SCHED_OK);
    const BrDlGroupAlloc *a = t.mpdcch();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->dci.format, LTE_DCI_FORMAT_6_1B);
    int size = 0;
    lte_get_dci_size_br_ue_mode_b(&size, 25, c->ul_demod_cfg.n_rb_ul);
    EXPECT_EQ(a->dci_size, size);
    const DlDataTransfer &p = t.sc(ue)->dl_harq[a->dci.harq_id];
    EXPECT_LT(a->dci.harq_id, 2u);
    EXPECT_EQ(p.state, DL_DT_WAIT_TX);
    EXPECT_TRUE(p.n_rb == 4 || p.n_rb == 6) << (int)p.n_rb;
    EXPECT_EQ(p.prb_offset, 0);
    EXPECT_EQ(a->dci.rb_assign, (uint32_t)(p.narrowband * 2 + (p.n_rb == 6)));
    EXPECT_EQ(p.rep_total, 8); // field 1 of r256
    EXPECT_EQ(a->dci.repetitions, 1u);
    EXPECT_LE(p.tb[0].mcs, 9); // QPSK
    EXPECT_EQ(a->dci.mcs[0], p.tb[0].mcs);
    // The DCI packs at its size (the packer stops the process otherwise).
    uint8_t buf[8] = {};
    lte_dci_encode(buf, &a->dci, a->dci_size, &c->rb_map.bw, nullptr, 1);
}
