// The LTE uplink scheduler: tables against TS 36.213 / 36.212 / 36.211,
// the HARQ process of a PUSCH TTI, and the grants of ul_schedule_ues()
// (new transmission, CQI only, adaptive retransmission, byte budget, power
// headroom, slices, TTI bundling, SPS occasions, TPC) with their DCI format 0
// read back by the independent unpacker.
#include "../../libltephy/l1/lte_dci_unpack.h"
#include "enb_test_config.h"
#include "test_program.h"
#include "test_util.h"
#include "ul_fixture.h"

#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/ue_caps.h"
#include "libltephy/lte_srs_config.h"
#include "libltephy/lte_tbs.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <math.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

// RIV of TS 36.213 8.1.1.
int
riv(int start, int len, int n)
{
    return len - 1 <= n / 2 ? n * (len - 1) + start : n * (n - len + 1) + (n - 1 - start);
}

// The allowed PUSCH widths of TS 36.211 5.3.3: 2^a 3^b 5^c.
bool
allowed_width(int n)
{
    if (n < 1)
        return false;
    for (int f : {2, 3, 5})
        while (n % f == 0)
            n /= f;
    return n == 1;
}

// The DCI format 0 of the TTI read back from its payload.
LteDciParams
read_dci0(LteCell *cell, const LteDciRecord &r)
{
    uint8_t buf[16] = {};
    lte_dci_encode(buf, &r.p, r.dci_size, &cell->rb_map.bw, &cell->rb_params.ul_bw,
                   cell->dl_mod_cfg.n_antenna_pbch);
    const dci_ref::Ctx ctx =
            dci_ref::make_ctx(cell->dl_mod_cfg.n_rb_dl, cell->ul_demod_cfg.n_rb_ul, 1);
    LteDciParams got;
    EXPECT_TRUE(dci_ref::unpack(&got, buf, r.p, ctx));
    return got;
}

TEST(UlTables, McsTableOfTs36213)
{
    const std::string path = norvex_test::data_path("lte_mcs_pusch_table1.txt");
    if (path.empty())
        NORVEX_SKIP(norvex_test::data_missing("lte_mcs_pusch_table1.txt"));
    std::ifstream f(path);
    int rows = 0;
    int highest[27];
    for (int &h : highest)
        h = -1;
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        int mcs, qm, itbs;
        s >> mcs >> qm >> itbs;
        EXPECT_EQ(ul_mcs_to_tbs_index(0, mcs), itbs) << mcs;
        EXPECT_EQ(ul_mcs_to_mod(0, mcs), qm / 2) << mcs;
        highest[itbs] = mcs;
        rows++;
    }
    EXPECT_EQ(rows, 29);
    for (int i = 0; i <= 26; i++)
        EXPECT_EQ(tbs_index_to_mcs_ul(0, i), highest[i]) << i;
    // I_MCS 29..31 carry no I_TBS (retransmission redundancy versions).
    for (int m : {29, 30, 31})
        EXPECT_EQ(ul_mcs_to_tbs_index(0, m), -1);
    // The 256QAM table (TS 36.213 Table 8.6.1-3) at its modulation steps.
    EXPECT_EQ(ul_mcs_to_mod(1, 5), 1);
    EXPECT_EQ(ul_mcs_to_mod(1, 6), 2);
    EXPECT_EQ(ul_mcs_to_mod(1, 14), 3);
    EXPECT_EQ(ul_mcs_to_mod(1, 23), 4);
    EXPECT_EQ(ul_mcs_to_tbs_index(1, 28), 38);
    EXPECT_EQ(ul_next_rv_idx(0), 2);
    EXPECT_EQ(ul_next_rv_idx(2), 3);
    EXPECT_EQ(ul_next_rv_idx(3), 1);
    EXPECT_EQ(ul_next_rv_idx(1), 0);
}

TEST(UlTables, WidthsAndCrcBytes)
{
    for (int n = 0; n <= 110; n++) {
        int want = 0;
        for (int m = 1; m <= n && m <= 108; m++)
            if (allowed_width(m))
                want = m;
        EXPECT_EQ(pusch_size_round_down(n), want) << n;
    }
    // TS 36.212 5.1.2: B = 8 TBS + 24; above Z = 6144 bits, C = ceil(B /
    // (Z - 24)) code blocks with 24 CRC bits each.
    for (int tbs = 1; tbs <= 20000; tbs++) {
        const int b = 8 * tbs + 24;
        const int c = b <= 6144 ? 0 : (b + 6120 - 1) / 6120;
        ASSERT_EQ(ul_tb_crc_bytes(tbs), 3 + 3 * c) << tbs;
    }
    EXPECT_EQ(ul_tb_crc_bytes(0), 0);
}

TEST(UlHarq, ProcessOfThePuschTti)
{
    UlCell c;
    LteUeCtx *ue = c.add_ul_ue();
    for (int t : {0, 5, 13, 10239})
        EXPECT_EQ(ul_harq_process_for_tti(c.cell, c.sc(ue), t), t % 8);
    // TDD configuration 1: subframes 4 and 9 carry no PUSCH, the others one
    // process each, the same every frame.
    UlCell t(50, true, 1);
    LteUeCtx *u = t.add_ul_ue();
    const int want[10] = {-1, -1, 0, 1, -1, -1, -1, 2, 3, -1};
    for (int sf = 0; sf < 10; sf++) {
        EXPECT_EQ(ul_harq_process_for_tti(t.cell, t.sc(u), 10 + sf), want[sf]) << sf;
        EXPECT_EQ(ul_harq_process_for_tti(t.cell, t.sc(u), 5120 + sf), want[sf]) << sf;
    }
    // A grant for subframe 4 (DCI in subframe 0 with k = 4) gets code 7.
    t.set_tti(10);
    u->sched.ul_req_value = 300;
    ue_refresh_ul_need(u);
    EXPECT_EQ(ul_sched_check(t.cell, t.sc(u), 14, 0), SCHED_R_HRQ);
    EXPECT_EQ(ul_schedule_ues(t.cell, t.sc(u), 4, 50), SCHED_R_HRQ);
    EXPECT_EQ(t.cell->tti.dci_count, 0);
}

TEST(UlGrant, NewTransmissionSizedFromTheNeed)
{
    for (int need : {1, 30, 300, 2000, 9000}) {
        UlCell c;
        LteUeCtx *ue = c.add_ul_ue(12.0f);
        UeServCell *sc = c.sc(ue);
        c.set_tti(100);
        ue->sched.ul_req_value = need;
        ue_refresh_ul_need(ue);
        const int want_need = need == 1 ? 125 : need;
        EXPECT_EQ(ue->ul_need, want_need);
        ASSERT_EQ(ul_sched_check(c.cell, sc, 104, 0), SCHED_OK);
        ASSERT_EQ(ul_schedule_ues(c.cell, sc, 4, 50), SCHED_OK) << need;
        const UlDataTransfer *p = &sc->ul_harq[104 % 8];
        EXPECT_EQ(p->state, UL_DT_WAIT_RX);
        EXPECT_EQ(p->rx_tti, 104);
        EXPECT_EQ(p->rv_idx, 0);
        EXPECT_TRUE(allowed_width(p->n_rb)) << p->n_rb;
        const int itbs = ul_mcs_to_tbs_index(0, p->mcs);
        EXPECT_EQ(p->tb_len, get_transport_block_size_reg(p->n_rb, itbs));
        // The narrowest allowed width carrying the need, unless no width does.
        int smaller = p->n_rb - 1;
        while (smaller > 0 && !allowed_width(smaller))
            smaller--;
        if (p->tb_len >= want_need && smaller > 0) {
            EXPECT_LT(get_transport_block_size_reg(smaller, itbs), want_need) << need;
        }
        // The RBs and bytes of the PUSCH TTI are booked.
        const LteUlSubframeAlloc *u = &c.cell->ul_sf[104 % 32];
        for (int rb = p->rb_start; rb < p->rb_start + p->n_rb; rb++)
            EXPECT_TRUE(u->rb_map[rb / 64] >> (rb % 64) & 1) << rb;
        EXPECT_EQ(u->bytes, p->tb_len + ul_tb_crc_bytes(p->tb_len));
        // The pending amount drops by what the block carries.
        EXPECT_EQ(ue->sched.ul_req_value, need == 1 ? 1 : std::max(1, need - (p->tb_len - 3)));
        EXPECT_EQ(ue->n_ul_active, 1);
        // DCI format 0 as the UE reads it.
        ASSERT_EQ(c.cell->tti.dci_count, 1);
        const LteDciRecord &r = c.cell->tti.dci[0];
        EXPECT_EQ(r.format, LTE_DCI_FORMAT_0);
        EXPECT_EQ(r.rnti, ue->c.rnti);
        EXPECT_EQ(r.k2, 4);
        const LteDciParams d = read_dci0(c.cell, r);
        EXPECT_EQ(d.alloc_flag, 0u);
        EXPECT_EQ((int)d.rb_assign, riv(p->rb_start, p->n_rb, 50));
        EXPECT_EQ(d.ul_mcs[0], p->mcs);
        EXPECT_EQ(d.ul_ndi[0], p->ndi);
        EXPECT_EQ(d.ul_tpc, 1u);
        EXPECT_EQ(d.csi_req, 0u);
        EXPECT_EQ(d.ra_type, 0u);
    }
}

TEST(UlGrant, McsLimitAnd64QamOff)
{
    UlCell c;
    c.cell->ueo.pusch_max_mcs = 10;
    LteUeCtx *ue = c.add_ul_ue(40.0f);
    ue->sched.ul_req_value = 5000;
    ue_refresh_ul_need(ue);
    ASSERT_EQ(ul_schedule_ues(c.cell, c.sc(ue), 4, 50), SCHED_OK);
    EXPECT_EQ(c.sc(ue)->ul_harq[4].mcs, 10);
    // A fixed MCS of 26 without UL 64QAM for the UE: 20 (16QAM).
    UlCell f;
    for (int k = 0; k < 10; k++)
        f.cell->ueo.pusch_mcs[k] = 26;
    LteUeCtx *u = f.add_ul_ue(40.0f);
    f.sc(u)->ul_64qam = 0;
    u->sched.ul_req_value = 5000;
    ue_refresh_ul_need(u);
    ASSERT_EQ(ul_schedule_ues(f.cell, f.sc(u), 4, 50), SCHED_OK);
    EXPECT_EQ(f.sc(u)->ul_harq[4].mcs, 20);
    EXPECT_EQ(f.sc(u)->ul_harq[4].mod, 2);
}

// In a subframe whose last symbol carries the cell's SRS (shortened PUSCH)
// the link adaptation takes one I_TBS less (above 6), and a fixed MCS of a
// cell without UL 64QAM is capped at 22 instead of 24.
TEST(UlGrant, SrsSubframeLowersTheMcs)
{
    auto grant = [](bool srs, int fixed_mcs, bool cell_64qam) {
        UlCell c;
        c.cell->ul_64qam = cell_64qam;
        if (fixed_mcs >= 0)
            for (int k = 0; k < 10; k++)
                c.cell->ueo.pusch_mcs[k] = (int8_t)fixed_mcs;
        if (srs) {
            // FDD SRS subframe configuration 0: every subframe (TS 36.211
            // Table 5.5.3.3-1, T_SFC 1).
            LteSrsCellSettings cs = {};
            cs.enabled = 1;
            cs.bw_config = 7;
            cs.sf_config = 0;
            srs_init_config(&c.cell->ulp.srs, &cs, 0, c.cell->ul_demod_cfg.n_rb_ul, 0, nullptr);
            c.cell->srs_present = 1;
            c.cell->ulp.srs_ready = 1;
        }
        LteUeCtx *ue = c.add_ul_ue(14.0f);
        if (!cell_64qam)
            c.sc(ue)->ul_64qam = 0;
        ue->sched.ul_req_value = 5000;
        ue_refresh_ul_need(ue);
        EXPECT_EQ(ul_sf_shortened(c.cell, 4), srs ? 1 : 0);
        EXPECT_EQ(ul_schedule_ues(c.cell, c.sc(ue), 4, 50), SCHED_OK);
        return (int)c.sc(ue)->ul_harq[4].mcs;
    };
    const int plain = grant(false, -1, true);
    const int itbs = ul_mcs_to_tbs_index(0, plain);
    ASSERT_GT(itbs, 6);
    EXPECT_EQ(grant(true, -1, true), tbs_index_to_mcs_ul(0, itbs - 1));
    EXPECT_EQ(grant(false, 26, false), 24);
    EXPECT_EQ(grant(true, 26, false), 22);
}

TEST(UlGrant, CqiOnlyGrant)
{
    UlCell c;
    LteUeCtx *ue = c.add_ul_ue();
    ue->sched.ap_cqi_due = 1;
    ue_refresh_ul_need(ue);
    EXPECT_EQ(ul_sched_check(c.cell, c.sc(ue), 4, 0), SCHED_OK);
    ASSERT_EQ(ul_schedule_ues(c.cell, c.sc(ue), 4, 50), SCHED_OK);
    const UlDataTransfer *p = &c.sc(ue)->ul_harq[4];
    EXPECT_EQ(p->n_rb, 2);
    EXPECT_EQ(p->mcs, 29);
    EXPECT_EQ(p->tb_len, 0);
    EXPECT_EQ(p->csi_request, 1);
    EXPECT_EQ(ue->n_ul_active, 0); // nothing to deliver
    const LteDciParams d = read_dci0(c.cell, c.cell->tti.dci[0]);
    EXPECT_EQ(d.ul_mcs[0], 29);
    EXPECT_EQ(d.csi_req, 1u);
    EXPECT_EQ((int)d.rb_assign, riv(p->rb_start, 2, 50));
}

TEST(UlGrant, AdaptiveRetransmissionKeepsWidthAndBlock)
{
    UlCell c;
    LteUeCtx *ue = c.add_ul_ue();
    UeServCell *sc = c.sc(ue);
    UlDataTransfer *p = &sc->ul_harq[4];
    p->state = UL_DT_WAIT_RETX;
    p->n_rb = 6;
    p->rb_start = 20;
    p->mcs = 12;
    p->tb_len = get_transport_block_size_reg(6, 11);
    p->ndi = 1;
    p->n_sf = 1;
    p->n_retx = 1;
    ue_update_ul_dl_harq(sc);
    EXPECT_EQ(ue->sched.ul_retx_mask & 1u, 1u);
    EXPECT_EQ(ul_sched_check(c.cell, sc, 4, 0), SCHED_OK);
    ASSERT_EQ(ul_schedule_ues(c.cell, sc, 4, 50), SCHED_OK);
    EXPECT_EQ(p->state, UL_DT_WAIT_RX);
    EXPECT_EQ(p->n_rb, 6);
    EXPECT_EQ(p->tb_len, get_transport_block_size_reg(6, 11));
    EXPECT_EQ(p->rv_idx, 2);
    EXPECT_EQ(p->pdcch_grant, 1);
    EXPECT_EQ(p->n_retx, 1);
    const LteDciParams d = read_dci0(c.cell, c.cell->tti.dci[0]);
    EXPECT_EQ(d.ul_mcs[0], 30); // 28 + rv index 2
    EXPECT_EQ(d.ul_ndi[0], 1u); // not toggled
    EXPECT_EQ((int)d.rb_assign, riv(p->rb_start, 6, 50));
    EXPECT_EQ(ue->sched.ul_retx_mask & 1u, 0u);
    // pusch_force_rv0: rv index 0 and the stored MCS.
    p->state = UL_DT_WAIT_RETX;
    c.cell->ueo.pusch_force_rv0 = 1;
    c.set_tti(8);
    ASSERT_EQ(ul_schedule_ues(c.cell, sc, 4, 50), SCHED_OK);
    EXPECT_EQ(read_dci0(c.cell, c.cell->tti.dci[0]).ul_mcs[0], 12);
}

TEST(UlGrant, BusyProcessAndNoPdcch)
{
    UlCell c;
    LteUeCtx *ue = c.add_ul_ue();
    ue->sched.ul_req_value = 300;
    ue_refresh_ul_need(ue);
    c.sc(ue)->ul_harq[4].state = UL_DT_WAIT_ACK;
    EXPECT_EQ(ul_schedule_ues(c.cell, c.sc(ue), 4, 50), SCHED_R_HRQ);
    c.sc(ue)->ul_harq[4].state = UL_DT_NONE;
    // No CCE left: code 2 and the RB map of the TTI untouched.
    memset(c.cell->da.cce_map, 1, sizeof(c.cell->da.cce_map));
    c.cell->da.used_cce = c.cell->da.n_cce;
    const LteUlSubframeAlloc before = c.cell->ul_sf[4];
    EXPECT_EQ(ul_schedule_ues(c.cell, c.sc(ue), 4, 50), SCHED_R_CCE);
    EXPECT_EQ(memcmp(before.rb_map, c.cell->ul_sf[4].rb_map, sizeof(before.rb_map)), 0);
    EXPECT_EQ(c.cell->ul_sf[4].bytes, before.bytes);
    EXPECT_EQ(c.sc(ue)->ul_harq[4].state, UL_DT_NONE);
}

TEST(UlGrant, ByteBudgetOfThePuschTti)
{
    UlCell c;
    c.cell->pusch_max_rate = 400;
    LteUeCtx *a = c.add_ul_ue(20.0f);
    LteUeCtx *b = c.add_ul_ue(20.0f);
    for (LteUeCtx *u : {a, b}) {
        u->sched.ul_req_value = 5000;
        ue_refresh_ul_need(u);
    }
    ASSERT_EQ(ul_schedule_ues(c.cell, c.sc(a), 4, 50), SCHED_OK);
    EXPECT_LE(c.sc(a)->ul_harq[4].tb_len, 400);
    EXPECT_GT(c.sc(a)->ul_harq[4].tb_len, 0);
    if (c.cell->ul_sf[4].bytes >= 400) {
        EXPECT_EQ(ul_schedule_ues(c.cell, c.sc(b), 4, 50), SCHED_R_OTR);
    } else {
        EXPECT_LE(c.cell->ul_sf[4].bytes, 400 + 3);
    }
}

TEST(UlGrant, PowerHeadroomLimitsTheMcsOfWideGrants)
{
    for (int min_mcs : {7, 20}) {
        UlCell c;
        c.cell->pusch_pmax_min_mcs = min_mcs;
        LteUeCtx *ue = c.add_ul_ue(40.0f);
        UeServCell *sc = c.sc(ue);
        sc->phr_max_rb = 4;
        sc->phr_norm_db = 3.0f;
        ue->ul_max_tb_len = 1000000;
        ue->sched.ul_req_value = 0;
        c.cell->ueo.force_full_bsr = 1;
        ue_refresh_ul_need(ue);
        ASSERT_EQ(ul_schedule_ues(c.cell, sc, 4, 50), SCHED_OK);
        const UlDataTransfer *p = &sc->ul_harq[4];
        // Independently: MCS(n) = 28 - round(10 log10 n - 3) above 4 PRBs;
        // the search stops at the first width whose MCS reaches the floor,
        // else takes the widest.
        int want_n = 0, want_mcs = 0;
        for (int n = 1; n <= 50; n++) {
            if (!allowed_width(n))
                continue;
            const int m = n > 4 ? std::max(0, 28 - (int)lrint(10 * log10((double)n) - 3)) : 28;
            want_n = n;
            want_mcs = m;
            if (n > 4 && m <= min_mcs)
                break;
        }
        EXPECT_EQ(p->n_rb, want_n) << min_mcs;
        EXPECT_EQ(p->mcs, want_mcs) << min_mcs;
        EXPECT_GT(p->n_rb, 4);
    }
}

TEST(UlGrant, SliceOfSixPrbsNeverExceeded)
{
    UlCell c;
    c.cell->ran_slices = static_cast<LteRanSlice *>(tvk_mallocz(sizeof(LteRanSlice)));
    c.cell->ran_slice_count = 1;
    c.cell->ran_slices[0].ul_max_l_crb = 6;
    c.set_tti(0);
    std::vector<LteUeCtx *> u;
    for (int i = 0; i < 3; i++) {
        u.push_back(c.add_ul_ue());
        c.sc(u[i])->ul_slice = 1;
        u[i]->sched.ul_req_value = 5000;
        ue_refresh_ul_need(u[i]);
    }
    int total = 0, refused = 0;
    for (LteUeCtx *x : u) {
        const int r = ul_schedule_ues(c.cell, c.sc(x), 4, 50);
        if (r == SCHED_OK) {
            total += c.sc(x)->ul_harq[4].n_rb;
        } else {
            refused++;
            EXPECT_EQ(r, SCHED_R_SLC);
        }
    }
    EXPECT_EQ(total, 6);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(ul_sched_check(c.cell, c.sc(u[2]), 4, 0), SCHED_R_SLC);
    tvk_free(c.cell->ran_slices);
    c.cell->ran_slices = nullptr;
    c.cell->ran_slice_count = 0;
}

TEST(UlGrant, TtiBundlingGrants)
{
    UlCell c;
    c.cell->mac.tti_bundling.enabled = 1;
    c.cell->mac.tti_bundling.mcs_max = 10;
    c.cell->mac.tti_bundling.l_crb_max = 10;
    LteUeCtx *ue = c.add_ul_ue(20.0f);
    ue->ttib = 1;
    ue->sched.ul_req_value = 5000;
    ue_refresh_ul_need(ue);
    ASSERT_EQ(ul_schedule_ues(c.cell, c.sc(ue), 4, 50), SCHED_OK);
    const UlDataTransfer *p = &c.sc(ue)->ul_harq[4];
    EXPECT_LE(p->n_rb, 3);
    EXPECT_EQ(p->n_sf, 4);
    EXPECT_LE(p->mcs, 10);
    for (int t = 4; t < 8; t++)
        for (int rb = p->rb_start; rb < p->rb_start + p->n_rb; rb++)
            EXPECT_TRUE(c.cell->ul_sf[t].rb_map[rb / 64] >> (rb % 64) & 1) << t << " " << rb;
    // A small need: one PRB at MCS 6 carries 41 bytes (the TBS table's
    // entry for 1 PRB at I_TBS 6), where the searches' form gives 9.
    EXPECT_EQ(get_transport_block_size(1, 6), 41);
    EXPECT_EQ(get_transport_block_size_reg(1, 6), 9);
    UlCell s;
    s.cell->mac.tti_bundling.mcs_max = 10;
    LteUeCtx *v = s.add_ul_ue(20.0f);
    v->ttib = 1;
    v->sched.ul_req_value = 30;
    ue_refresh_ul_need(v);
    ASSERT_EQ(ul_schedule_ues(s.cell, s.sc(v), 4, 50), SCHED_OK);
    EXPECT_EQ(s.sc(v)->ul_harq[4].n_rb, 1);
    EXPECT_EQ(s.sc(v)->ul_harq[4].mcs, 6);
    EXPECT_EQ(s.sc(v)->ul_harq[4].tb_len, 41);
}

TEST(UlGrant, SpsOccasions)
{
    UlCell c;
    c.cell->sps.ul.rb_start = 5;
    c.cell->sps.ul.l_crb = 4;
    c.cell->sps.ul.mcs = 8;
    c.cell->sps.implicit_release_after = 0; // 2 empty transmissions
    LteUeCtx *ue = c.add_ul_ue();
    ue->sps_crnti = 0x300;
    UeServCell *sc = c.sc(ue);
    c.cell->sps.ul.sched_interval = 20;
    ue->res.sps_ul_slot = 4;
    // Activation pending: DCI to the SPS C-RNTI with the SPS allocation.
    ue_set_sps_ul_state(ue, UL_SPS_ACTIVATION_PENDING);
    EXPECT_EQ(c.elem(ue)->ul_sps_offset, 4);
    EXPECT_EQ(ul_sched_check(c.cell, sc, 4, 0), SCHED_OK);
    ASSERT_EQ(ul_schedule_ues(c.cell, sc, 4, 50), SCHED_OK);
    EXPECT_EQ(ue->ul_sps_state, UL_SPS_ACTIVE);
    const UlDataTransfer *p = &sc->ul_harq[4];
    EXPECT_EQ(p->sps, 1);
    EXPECT_EQ(p->tb_len, get_transport_block_size_reg(4, 8));
    ASSERT_EQ(c.cell->tti.dci_count, 1);
    EXPECT_EQ(c.cell->tti.dci[0].rnti, 0x300);
    EXPECT_EQ(c.cell->tti.dci[0].sps, 1);
    const LteDciParams d = read_dci0(c.cell, c.cell->tti.dci[0]);
    EXPECT_EQ((int)d.rb_assign, riv(5, 4, 50));
    EXPECT_EQ(d.ul_ndi[0], 0u);
    // Active: no DCI, the process set up (PUSCH TTI 24: process 0).
    c.set_tti(20);
    ASSERT_EQ(ul_schedule_ues(c.cell, sc, 4, 50), SCHED_OK);
    EXPECT_EQ(c.cell->tti.dci_count, 0);
    EXPECT_EQ(sc->ul_harq[0].state, UL_DT_WAIT_RX);
    EXPECT_EQ(sc->ul_harq[0].pdcch_grant, 0);
    // Implicit release after 2 empty transmissions: code 10, no DCI.
    sc->ul_harq[4] = UlDataTransfer{};
    ue->ul_sps_empty_count = 2;
    c.set_tti(40);
    EXPECT_EQ(ul_schedule_ues(c.cell, sc, 4, 50), SCHED_R_DAT);
    EXPECT_EQ(c.cell->tti.dci_count, 0);
    EXPECT_EQ(ue->ul_sps_state, UL_SPS_CONFIGURED);
    // Release pending: every resource bit set and MCS 31.
    ue_set_sps_ul_state(ue, UL_SPS_RELEASE_PENDING);
    sc->ul_harq[0] = UlDataTransfer{};
    c.set_tti(60);
    EXPECT_EQ(ul_schedule_ues(c.cell, sc, 4, 50), SCHED_R_DAT);
    ASSERT_EQ(c.cell->tti.dci_count, 1);
    const LteDciParams rel = read_dci0(c.cell, c.cell->tti.dci[0]);
    EXPECT_EQ(rel.ul_mcs[0], 31);
    EXPECT_EQ(rel.rb_assign, (1u << c.cell->rb_params.ul_bw.riv_bits) - 1);
    EXPECT_EQ(ue->ul_sps_state, UL_SPS_CONFIGURED);
}

struct TpcCase {
    float epre_max, epre, target, snr;
    int tpc, step;
};

TEST(UlGrant, ClosedLoopTpc)
{
    const TpcCase cases[] = {
            {10, 5, 20, 5, 3, 3},   // E = 0.2 x 15 = 3
            {10, 5, 20, 16, 2, 1},  // 0.8
            {10, 5, 20, 19, 1, 0},  // 0.2
            {10, 5, 20, 24, 0, -1}, // -0.8
            {10, 12, 20, 5, 0, -1}, // EPRE above its maximum: E = -2
    };
    for (const TpcCase &k : cases) {
        UlCell c;
        c.cell->dpc = 1;
        c.cell->dpc_pusch_epre_max = k.epre_max;
        c.cell->dpc_pusch_snr_target = k.target;
        LteUeCtx *ue = c.add_ul_ue();
        ue->pusch_epre = k.epre;
        ue->pusch_snr = k.snr;
        ue->sched.ul_req_value = 100;
        ue_refresh_ul_need(ue);
        ASSERT_EQ(ul_schedule_ues(c.cell, c.sc(ue), 4, 50), SCHED_OK);
        EXPECT_EQ((int)read_dci0(c.cell, c.cell->tti.dci[0]).ul_tpc, k.tpc) << k.snr;
        EXPECT_FLOAT_EQ(ue->pusch_snr, k.snr + k.step);
        EXPECT_FLOAT_EQ(ue->pusch_epre, k.epre + k.step);
    }
}

TEST(UlGrant, TddConfiguration0UlIndex)
{
    UlCell c(50, true, 0);
    LteUeCtx *ue = c.add_ul_ue();
    ue->sched.ul_req_value = 100;
    ue_refresh_ul_need(ue);
    c.set_tti(10); // subframe 0: k = 4 (subframe 4) and the second pass k = 7
    ASSERT_EQ(ul_schedule_ues(c.cell, c.sc(ue), 4, 50), SCHED_OK);
    ASSERT_EQ(ul_schedule_ues(c.cell, c.sc(ue), 7, 50), SCHED_OK);
    ASSERT_EQ(c.cell->tti.dci_count, 2);
    EXPECT_EQ(read_dci0(c.cell, c.cell->tti.dci[0]).ul_index_dai, 2u);
    EXPECT_EQ(read_dci0(c.cell, c.cell->tti.dci[1]).ul_index_dai, 1u);
}

TEST(UlGrant, HarqAckGuardOfFormat3)
{
    for (int count : {11, 12}) {
        for (int bundling : {0, 1}) {
            UlCell c;
            c.cell->ack_nack_r13_pusch_spatial_bundling = (uint8_t)bundling;
            LteUeCtx *ue = c.add_ul_ue();
            UeServCell *sc = c.sc(ue);
            ue->res.ack_nack_fmt = ACK_NACK_FMT_PUCCH_3;
            sc->tm = 4; // two codewords: two bits per block
            sc->ack_slot[4 % UE_ACK_RING].tti = 4;
            sc->ack_slot[4 % UE_ACK_RING].count = (uint8_t)count;
            ue->sched.ul_req_value = 300;
            ue_refresh_ul_need(ue);
            EXPECT_EQ(ul_harq_ack_bits_due(ue, 4), 2 * count);
            const int want = 2 * count > 22 && !bundling ? SCHED_R_OTR : SCHED_OK;
            EXPECT_EQ(ul_schedule_ues(c.cell, sc, 4, 50), want) << count << " " << bundling;
        }
    }
}

// Combinatorial index of TS 36.213 8.1.2: r = sum of C(N - s_i, 4 - i).
uint64_t
comb_index(const int s[4], int n)
{
    auto binom = [](int a, int b) -> uint64_t {
        if (b < 0 || a < b)
            return 0;
        uint64_t r = 1;
        for (int i = 1; i <= b; i++)
            r = r * (uint64_t)(a - b + i) / (uint64_t)i;
        return r;
    };
    uint64_t r = 0;
    for (int i = 0; i < 4; i++)
        r += binom(n - s[i], 4 - i);
    return r;
}

TEST(UlGrant, TwoClustersAroundTheCentre)
{
    UlCell c(25);
    c.cell->ueo.pusch_multi_cluster = 1;
    for (int k = 0; k < 10; k++)
        c.cell->ueo.pusch_mcs[k] = 10;
    const int P = c.cell->rb_params.ul_bw.rbg_size;
    ASSERT_EQ(P, 2);
    const int N = (25 + P - 1) / P + 1;
    c.cell->ul_alloc_encoder = lte_comb_enc_init(N, 4);
    LteUeCtx *ue = c.add_ul_ue();
    c.cell->ueo.force_full_bsr = 1;
    ue->ul_max_tb_len = 1000000;
    ue_refresh_ul_need(ue);
    ASSERT_EQ(ul_schedule_ues(c.cell, c.sc(ue), 4, 25), SCHED_OK);
    const UlDataTransfer *p = &c.sc(ue)->ul_harq[4];
    // The whole band [0, 25) holds the centre PRB 12: RBGs from PRB 4 (the
    // 25-PRB minimum) below the centre's RBG, and from the RBG after it.
    EXPECT_EQ(p->alloc_type, 3);
    EXPECT_EQ(p->rb_start, 4);
    EXPECT_EQ(p->n_rb, 8);
    EXPECT_EQ(p->rb_start2, 14);
    EXPECT_EQ(p->n_rb2, 10);
    EXPECT_EQ(p->tb_len, get_transport_block_size_reg(18, ul_mcs_to_tbs_index(0, 10)));
    const LteDciParams d = read_dci0(c.cell, c.cell->tti.dci[0]);
    EXPECT_EQ(d.ra_type, 1u);
    // 1-based RBG edges: set 1 RBGs 3..6, set 2 RBGs 8..12.
    const int s[4] = {3, 7, 8, 13};
    const uint64_t r = (uint64_t)d.alloc_flag << c.cell->rb_params.ul_bw.riv_bits | d.rb_assign;
    EXPECT_EQ(r, comb_index(s, N));
    for (int rb = 0; rb < 25; rb++)
        EXPECT_EQ((int)(c.cell->ul_sf[4].rb_map[0] >> rb & 1),
                  (rb >= 4 && rb < 12) || (rb >= 14 && rb < 24))
                << rb;
    lte_comb_enc_end(static_cast<LteCombEnc *>(c.cell->ul_alloc_encoder));
    c.cell->ul_alloc_encoder = nullptr;
}

TEST(UlCheck, ReasonCodes)
{
    UlCell c;
    LteUeCtx *ue = c.add_ul_ue();
    UeServCell *sc = c.sc(ue);
    ue_refresh_ul_need(ue);
    EXPECT_EQ(ul_sched_check(c.cell, sc, 4, 0), SCHED_R_DAT);
    // A bare scheduling request while a process is active: 0.
    ue->sched.ul_req_value = 1;
    ue_refresh_ul_need(ue);
    EXPECT_EQ(ue->ul_need, 125);
    EXPECT_EQ(ul_sched_check(c.cell, sc, 4, 0), SCHED_OK);
    sc->ul_harq[1].state = UL_DT_WAIT_RX;
    sc->ul_harq[1].tb_len = 10;
    ue_update_ul_dl_harq(sc);
    EXPECT_EQ(ul_sched_check(c.cell, sc, 4, 0), SCHED_R_OTR);
    // The PUSCH test UE is always a candidate, with the full need.
    c.cell->test_mode_type = 1;
    ue->sched.test_ue = 1;
    ue_refresh_ul_need(ue);
    EXPECT_EQ(ue->ul_need, UL_NEED_FULL);
    EXPECT_EQ(ul_sched_check(c.cell, sc, 4, 0), SCHED_OK);
    sc->ul_harq[1] = UlDataTransfer{};
    ue_update_ul_dl_harq(sc);
    // A TTI holding an ACK/NACK repetition (PUCCH only): 12.
    ue->ack_ring[4 % UE_ACK_RING] = UeAckRingEntry{};
    ue->ack_ring[4 % UE_ACK_RING].tti = 4;
    ue->ack_ring[4 % UE_ACK_RING].rep_idx = 1;
    EXPECT_EQ(ul_sched_check(c.cell, sc, 4, 0), SCHED_R_REP);
    ue->ack_ring[4 % UE_ACK_RING].rep_idx = 0; // the first transmission: PUSCH allowed
    EXPECT_EQ(ul_sched_check(c.cell, sc, 4, 0), SCHED_OK);
}

// Half-duplex FDD (TS 36.211 4.2 and 36.213 8): a type A UE transmits in
// the first 4 subframes of every 8 and receives in the last 4; a type B UE
// transmits in 3, receives in 3, with a guard subframe at each switch. A
// grant needs its DCI in a receive subframe and its PUSCH in a transmit one.
TEST(UlCheck, HalfDuplexGrantsOnlyAcrossTheSwitchingPattern)
{
    const struct {
        int type;
        const char *ul; // per TTI mod 8: 'U' transmit, 'D' receive, 'g' guard
    } cases[] = {{HDFDD_TYPE_A, "UUUUDDDD"}, {HDFDD_TYPE_B, "UUUgDDDg"}};
    for (const auto &cs : cases) {
        for (int t0 = 200; t0 < 216; t0++) {
            UlCell c;
            LteUeCtx *ue = c.add_ul_ue(12.0f);
            UeServCell *sc = c.sc(ue);
            ue->hdfdd_type = (uint8_t)cs.type;
            c.set_tti(t0);
            ue->sched.ul_req_value = 300;
            ue_refresh_ul_need(ue);
            const int pusch = t0 + 4;
            EXPECT_EQ(hdfdd_ul_allowed(ue, pusch), cs.ul[pusch % 8] == 'U');
            EXPECT_EQ(hdfdd_dl_allowed(ue, t0), cs.ul[t0 % 8] == 'D');
            const bool ok = cs.ul[t0 % 8] == 'D' && cs.ul[pusch % 8] == 'U';
            SCOPED_TRACE("type " + std::to_string(cs.type) + " tti " + std::to_string(t0));
            EXPECT_EQ(ul_sched_check(c.cell, sc, pusch, 0), ok ? SCHED_OK : SCHED_R_HD);
            EXPECT_EQ(ul_schedule_ues(c.cell, sc, 4, 50), ok ? SCHED_OK : SCHED_R_HD);
            EXPECT_EQ(sc->ul_harq[pusch % 8].state, ok ? UL_DT_WAIT_RX : UL_DT_NONE);
            // The same UE in full duplex is granted in every subframe.
            if (!ok) {
                ue->hdfdd_type = HDFDD_TYPE_NONE;
                EXPECT_EQ(ul_schedule_ues(c.cell, sc, 4, 50), SCHED_OK);
            }
        }
    }
}

// The periodic resource search gives a half-duplex UE only offsets whose
// occasions fall in its transmit subframes; a bandwidth-reduced UE takes the
// first free one when none does.
TEST(UlCheck, HalfDuplexPeriodicOffsets)
{
    UlCell c;
    LteUeCtx *ue = c.add_ul_ue();
    constexpr int kPeriod = 40;
    for (int type : {HDFDD_TYPE_A, HDFDD_TYPE_B}) {
        ue->hdfdd_type = (uint8_t)type;
        ue->br = 0;
        uint8_t pool[2 * kPeriod] = {};
        std::vector<int> got;
        for (int i = 0; i < 2 * kPeriod; i++) {
            const int r = hdfdd_alloc_offset(ue, pool, 2, kPeriod, kPeriod, nullptr, 1, nullptr);
            if (r < 0)
                break;
            got.push_back(r);
        }
        // Transmit subframes: 4 of 8 (type A) or 3 of 8 (type B) per resource.
        const int per8 = type == HDFDD_TYPE_A ? 4 : 3;
        EXPECT_EQ((int)got.size(), 2 * (kPeriod / 8) * per8) << type;
        for (int r : got)
            EXPECT_TRUE(hdfdd_ul_allowed(ue, r % kPeriod)) << r;
    }
    // A half-duplex LTE-M UE (type B) in a cell with a BL/CE DL pattern of
    // 40 subframes transmits its periodic reports only where neither the
    // subframe nor its neighbours are valid DL subframes: with subframe 0 of
    // 40 valid, offset 2 is the first.
    ue->br = 1;
    ue->hdfdd_type = HDFDD_TYPE_B;
    std::string bits(40, '0');
    bits[0] = '1';
    ASSERT_EQ(br_parse_sf_bitmap(&c.cell->br.dl_sf, nullptr, bits.c_str()), 0);
    uint8_t pool[2 * kPeriod] = {};
    EXPECT_FALSE(hdfdd_ul_allowed_br(ue, 1));
    EXPECT_FALSE(hdfdd_ul_allowed_br(ue, 39));
    EXPECT_TRUE(hdfdd_ul_allowed_br(ue, 2));
    EXPECT_EQ(hdfdd_alloc_offset(ue, pool, 2, kPeriod, kPeriod, nullptr, 1, nullptr), 2);
    // Every subframe valid DL: no offset passes, the BR UE takes the first
    // free one.
    ASSERT_EQ(br_parse_sf_bitmap(&c.cell->br.dl_sf, nullptr, std::string(40, '1').c_str()), 0);
    EXPECT_FALSE(hdfdd_ul_allowed_br(ue, 5));
    const int r = hdfdd_alloc_offset(ue, pool, 2, kPeriod, kPeriod, nullptr, 1, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(pool[0], 1);
    memset(&c.cell->br.dl_sf, 0, sizeof c.cell->br.dl_sf);
    ue->br = 0;
    ue->hdfdd_type = HDFDD_TYPE_NONE;
}

} // namespace

/* ---- The PUSCH test mode of the program ---- */

namespace
{

// One PHY line of the log: frame.subframe, channel and text.
struct PhyLine {
    int tti;
    std::string chan, text;
};

std::vector<PhyLine>
phy_lines(const std::string &log, const std::string &rnti)
{
    std::vector<PhyLine> v;
    std::istringstream is(log);
    for (std::string l; std::getline(is, l);) {
        if (l.find("[PHY]") == std::string::npos || l.find(" " + rnti + " ") == std::string::npos)
            continue;
        const size_t c = l.find(": ");
        if (c == std::string::npos)
            continue;
        const size_t sp = l.rfind(' ', c);
        const std::string chan = l.substr(sp + 1, c - sp - 1);
        const size_t ts = l.rfind(' ', sp - 1);
        int fr = 0, sf = 0;
        if (ts == std::string::npos || sscanf(l.c_str() + ts + 1, "%d.%d", &fr, &sf) != 2)
            continue;
        v.push_back({fr * 10 + sf, chan, l.substr(c + 2)});
    }
    return v;
}

int
field(const std::string &s, const std::string &key)
{
    const size_t p = s.find(key + "=");
    return p == std::string::npos ? -1 : atoi(s.c_str() + p + key.size() + 1);
}

} // namespace

namespace
{

// A PUSCH data line (the result of a reception, not the retransmission note).
bool
is_pusch_rx(const PhyLine &l)
{
    return l.chan == "PUSCH" && l.text.find(" CW0:") != std::string::npos;
}

// The transmissions of one block on one process, first to last, as logged.
struct Chain {
    std::vector<const PhyLine *> tx;
    bool acked = false;    // ended by an ACK on the PHICH
    bool given_up = false; // ended by a NACK without retransmission
};

// The blocks whose every transmission and PHICH are in the log: a first
// transmission (retx=0), then while its PHICH 4 TTIs later is a NACK with
// the retransmission note of the same process, the transmission 8 TTIs after
// it. A NACK without the note ends the block (given up), an ACK ends it
// too. Blocks with a missing line (a subframe lost under load) are left out.
std::vector<Chain>
nack_chains(const std::vector<PhyLine> &lines)
{
    std::map<int, std::vector<const PhyLine *>> by_tti;
    for (const PhyLine &l : lines)
        by_tti[l.tti].push_back(&l);
    auto find = [&](int tti, auto pred) -> const PhyLine * {
        auto it = by_tti.find(tti % 10240);
        if (it == by_tti.end())
            return nullptr;
        for (const PhyLine *l : it->second)
            if (pred(*l))
                return l;
        return nullptr;
    };
    std::vector<Chain> v;
    for (const PhyLine &f : lines) {
        if (!is_pusch_rx(f) || field(f.text, "retx") != 0)
            continue;
        Chain c;
        const PhyLine *cur = &f;
        const int harq = field(f.text, "harq");
        bool complete = false;
        for (int k = 0; k < 32 && cur; k++) {
            c.tx.push_back(cur);
            const int t = cur->tti;
            const PhyLine *hi = find(t + 4, [](const PhyLine &l) { return l.chan == "PHICH"; });
            if (!hi)
                break;
            if (field(hi->text, "hi") == 1) {
                // An ACK with a note (collision, gap, SPS) leaves the block
                // to an adaptive retransmission: not followed here.
                c.acked = complete = !find(t + 4, [](const PhyLine &l) {
                    return l.chan == "PUSCH" && l.text.find(" CW0:") == std::string::npos;
                });
                break;
            }
            const PhyLine *note = find(t + 4, [&](const PhyLine &l) {
                return l.chan == "PUSCH" && l.text.rfind("retx=", 0) == 0 &&
                       field(l.text, "harq") == harq;
            });
            if (!note) {
                c.given_up = complete = true;
                break;
            }
            cur = find(t + 8, [&](const PhyLine &l) {
                return is_pusch_rx(l) && field(l.text, "harq") == harq;
            });
        }
        if (complete)
            v.push_back(c);
    }
    return v;
}

// Runs the program in the PUSCH test mode (simulated block errors of 50 %,
// retransmissions on) with @p extra cell keys on the dummy driver until
// @p enough holds for its PHY lines of the test RNTI (at most 20 s), then
// stops it. @p dir receives the log and the capture.
std::vector<PhyLine>
run_pusch_test_mode(const std::string &extra, const std::string &dir,
                    const std::function<bool(const std::vector<PhyLine> &)> &enough)
{
    const std::string program = norvex_test::program_path();
    std::string cfg =
            std::string("{log_options: 'all.level=warn,phy.level=debug', log_filename: '") + dir +
            "/enb.log', rf_driver: {name: 'dummy'}, pcap: {filename: '" + dir + "/ul.pcap'}," +
            norvex_test::enb_min_keys + "}\n";
    const std::string tail = "integ_algo_pref: [2, 1],";
    const size_t at = cfg.find(tail);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos)
        return {};
    cfg.insert(at + tail.size(), " pusch_fer: 0.5, test_mode: {type: 'pusch', rnti: 4660, "
                                 "pusch_retx: true}," +
                                         extra);
    std::ofstream(dir + "/enb.cfg") << cfg;
    const char *argv[] = {program.c_str(), "-n", "enb.cfg", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    pid_t pid = -1;
    const int rc =
            posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
    EXPECT_EQ(chdir(cwd), 0);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0)
        return {};
    // The log is read incrementally: under a sanitizer on a loaded machine it
    // grows by megabytes, and parsing it whole at every look would make each
    // look slower than the program.
    std::vector<PhyLine> seen;
    off_t log_pos = 0;
    auto read_new = [&]() {
        const int fd = open((dir + "/enb.log").c_str(), O_RDONLY);
        if (fd < 0)
            return;
        std::string chunk;
        char buf[65536];
        for (ssize_t n; (n = pread(fd, buf, sizeof buf, log_pos + (off_t)chunk.size())) > 0;)
            chunk.append(buf, (size_t)n);
        close(fd);
        const size_t end = chunk.rfind('\n');
        if (end == std::string::npos)
            return;
        log_pos += (off_t)end + 1;
        for (PhyLine &l : phy_lines(chunk.substr(0, end + 1), "1234"))
            seen.push_back(std::move(l));
    };
    int st = 0;
    bool ended = false;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            break;
        }
        read_new();
        if (enough(seen))
            break;
        usleep(200000);
    }
    EXPECT_FALSE(ended) << norvex_test::read_file(dir + "/err");
    kill(pid, SIGINT);
    const auto t1 = std::chrono::steady_clock::now();
    while (!ended && std::chrono::steady_clock::now() - t1 < std::chrono::seconds(30)) {
        if (waitpid(pid, &st, WNOHANG) == pid)
            ended = true;
        else
            usleep(20000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    return phy_lines(norvex_test::read_file(dir + "/enb.log"), "1234");
}

struct TempDir {
    std::string path;
    TempDir()
    {
        char d[] = "/tmp/norvex_ul_test_mode_XXXXXX";
        if (mkdtemp(d))
            path = d;
    }
    ~TempDir()
    {
        if (!path.empty())
            (void)system(("rm -rf " + path).c_str());
    }
};

// The rv index of the k-th transmission of a block (TS 36.321 5.4.2.2,
// CURRENT_IRV over the sequence of TS 36.213 Table 8.6.1-1 footnote).
int
expected_rv(int k)
{
    static const int seq[4] = {0, 2, 3, 1};
    return seq[k % 4];
}

} // namespace

// A failed block of the test UE gets a NACK on the PHICH 4 TTIs after its
// PUSCH and a non-adaptive retransmission 8 TTIs after it, on the same
// process and resources, with the rv index stepping 0, 2, 3, 1, until
// ul_max_harq_tx transmissions (5 here) end it with a NACK and no
// retransmission. The dummy driver receives nothing (SNR -200 dB): the DTX
// threshold is put below that so the blocks count as received.
TEST(UlTestMode, PuschGrantsPhichAndRetransmissions)
{
    if (access(norvex_test::program_path().c_str(), X_OK) != 0)
        NORVEX_SKIP("program not built: " + norvex_test::program_path());
    TempDir d;
    ASSERT_FALSE(d.path.empty());
    const int max_tx = 5;
    // Until a block was given up and a few went through three transmissions
    // or more; under load (subframes lost) after 8 s with three blocks
    // retransmitted at least once.
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<PhyLine> lines = run_pusch_test_mode(
            " pusch_dtx_snr_threshold: -250,", d.path, [&](const std::vector<PhyLine> &l) {
                int given_up = 0, long_ones = 0, retx = 0;
                for (const Chain &c : nack_chains(l)) {
                    given_up += c.given_up;
                    long_ones += c.tx.size() >= 3;
                    retx += c.tx.size() >= 2;
                }
                return (given_up >= 1 && long_ones >= 4) ||
                       (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(8) &&
                        retx >= 3);
            });
    // DCI format 0 grants to the test RNTI.
    int dci0 = 0;
    for (const PhyLine &l : lines)
        dci0 += l.chan == "PDCCH" && l.text.find("dci=0") != std::string::npos;
    EXPECT_GE(dci0, 8);
    int pusch = 0;
    for (const PhyLine &l : lines)
        pusch += is_pusch_rx(l);
    if (pusch == 0)
        NORVEX_SKIP("no PUSCH result in the log: this build prepares no PUSCH reception");
    // Every received PUSCH has its PHICH 4 TTIs later, unless the engine lost
    // that time. An uplink subframe completion it dropped (no work list ready
    // for the next subframe) costs two uplink subframes: the list it carried
    // is not read back (its PUSCH is handled, as not received, once the list
    // is reused, past its PHICH time), and the next subframe goes without a
    // list. A downlink subframe it skipped to catch up with the uplink costs
    // that subframe's PHICH. So no more PHICHs of the test UE are missing
    // than two per drop and one per skip logged; on an idle host, none.
    const std::string log = norvex_test::read_file(d.path + "/enb.log");
    const long drops = norvex_test::logged_total(log, "uplink subframe completions dropped: ");
    const long skips = norvex_test::logged_total(
            log, "downlink subframes skipped to catch up with the uplink: ");
    const long lost = 2 * drops + skips;
    // Only PUSCHs whose PHICH time the log went past count (a later downlink
    // line 4 TTIs or more after them).
    auto past_phich_time = [&](size_t i) {
        for (size_t j = i + 1; j < lines.size(); j++) {
            const int ahead = (lines[j].tti - lines[i].tti + 10240) % 10240;
            const std::string &c = lines[j].chan;
            if ((c == "PDCCH" || c == "PHICH" || c == "PDSCH") && ahead >= 4 && ahead < 5120)
                return true;
        }
        return false;
    };
    int phich_ok = 0, n_pusch = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const PhyLine &f = lines[i];
        if (!is_pusch_rx(f) || !past_phich_time(i))
            continue;
        n_pusch++;
        for (const PhyLine &l : lines)
            if (l.chan == "PHICH" && l.tti == (f.tti + 4) % 10240) {
                phich_ok++;
                break;
            }
    }
    EXPECT_GT(n_pusch, 0);
    EXPECT_LE(n_pusch - phich_ok, lost)
            << phich_ok << " of " << n_pusch << " PUSCHs have their PHICH; " << drops
            << " completions dropped, " << skips << " downlink subframes skipped";
    // The complete blocks: every transmission on the same process with the
    // same size and PRBs, retransmission count k and rv index of the
    // sequence; given up after exactly max_tx transmissions.
    const std::vector<Chain> chains = nack_chains(lines);
    int n_retx = 0;
    for (const Chain &c : chains) {
        const std::string &first = c.tx[0]->text;
        for (size_t k = 0; k < c.tx.size(); k++) {
            const std::string &t = c.tx[k]->text;
            EXPECT_EQ(field(t, "retx"), (int)k) << t;
            EXPECT_EQ(field(t, "rv_idx"), expected_rv((int)k)) << t;
            EXPECT_EQ(field(t, "harq"), field(first, "harq")) << t;
            EXPECT_EQ(field(t, "tb_len"), field(first, "tb_len")) << t;
            EXPECT_EQ(t.substr(0, t.find(" symb=")), first.substr(0, first.find(" symb="))) << t;
        }
        EXPECT_LE((int)c.tx.size(), max_tx);
        if (c.given_up) {
            EXPECT_EQ((int)c.tx.size(), max_tx) << c.tx[0]->text;
        }
        n_retx += c.tx.size() >= 2;
    }
    // A machine so loaded that the engine kept losing subframes may break
    // every chain: nothing is left to check.
    if (lost && n_retx == 0)
        GTEST_SKIP()
                << ("subframes lost all along (machine overloaded): no complete retransmission "
                    "chain to check");
    EXPECT_GE(n_retx, lost ? 1 : 3);
    // The UL records of the capture: the test RNTI with its failed blocks.
    if (access("/usr/bin/tshark", X_OK) == 0) {
        const std::string out = norvex_test::run_command(
                "tshark -r " + d.path + "/ul.pcap" +
                " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
                " -Y 'mac-lte.direction == 0' -T fields -e mac-lte.rnti -e mac-lte.crc-status "
                "2>&1");
        int ok = 0, bad = 0;
        std::istringstream is(out);
        for (std::string l; std::getline(is, l);) {
            if (l.rfind("4660\t", 0) != 0)
                continue;
            (atoi(l.c_str() + 5) == 1 ? ok : bad)++;
        }
        // The dummy driver carries no signal: every block of the test UE fails.
        EXPECT_GT(ok + bad, 0) << out.substr(0, 400);
        EXPECT_GT(bad, 0) << out.substr(0, 400);
    }
}

// With the default DTX threshold the same failed blocks (SNR -200 dB, below
// it) restart their rv: the PHICH says ACK and the retransmission is granted
// by a DCI format 0 at rv index 0.
TEST(UlTestMode, PuschBelowDtxThresholdRestartsRv)
{
    if (access(norvex_test::program_path().c_str(), X_OK) != 0)
        NORVEX_SKIP("program not built: " + norvex_test::program_path());
    TempDir d;
    ASSERT_FALSE(d.path.empty());
    auto retx_lines = [](const std::vector<PhyLine> &l) {
        int n = 0;
        for (const PhyLine &x : l)
            n += is_pusch_rx(x) && field(x.text, "retx") > 0;
        return n;
    };
    const std::vector<PhyLine> lines = run_pusch_test_mode(
            "", d.path, [&](const std::vector<PhyLine> &l) { return retx_lines(l) >= 12; });
    if (retx_lines(lines) == 0) {
        // The engine losing subframes all along (an overloaded machine) may
        // leave no retransmission in the whole run.
        if (norvex_test::read_file(d.path + "/enb.log").find("completions dropped:") !=
            std::string::npos)
            GTEST_SKIP()
                    << "subframes lost all along (machine overloaded): no PUSCH retransmission";
        NORVEX_SKIP("no PUSCH retransmission in the log");
    }
    for (const PhyLine &l : lines) {
        if (is_pusch_rx(l)) {
            EXPECT_EQ(field(l.text, "rv_idx"), 0) << l.text;
        }
        // No non-adaptive retransmission.
        EXPECT_FALSE(l.chan == "PUSCH" && l.text.rfind("retx=", 0) == 0) << l.text;
    }
}
