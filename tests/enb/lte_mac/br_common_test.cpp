// LTE-M common channels: the BR PRACH configuration, BR preambles making BR
// UEs (CE level, repetition window, RA-RNTI of TS 36.321 5.1.4), the BR
// random-access response on its CE level's MPDCCH (DCI 6-1A) and the BR
// common PDSCH, and the CE mode A Msg3 grant of TS 36.213 Table 6.2-A.
#include "../lte_cell/br_sib_text.h"
#include "../lte_cell/lte_cell_fixture.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/log.h"
#include "common/pcap.h"
#include "common/rnd.h"
#include "common/timer.h"
#include "enb/engine/engine.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/br_dl.h"
#include "enb/lte_mac/br_sched.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/br_si.h"
#include "enb/lte_mac/common_pdsch.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/rb_alloc.h"
#include "libcutils/alloc.h"
#include "libcutils/hash_map.h"
#include "libltephy/lte_mod.h"
#include "libltephy/lte_prach.h"
#include "libltephy/lte_tbs.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using enb_test::LteCellTest;
using enb_test::Sib2Br;

bool
has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// Fields of a CE mode A random-access response grant (TS 36.213 Table
// 6.2-A), most significant first: Msg3 PUSCH narrowband (w bits), PUSCH
// resource allocation (4), repetitions (2), MCS (3), TPC (3), CSI request
// (1), UL delay (1), Msg3/4 MPDCCH narrowband (2), zero padding (4 - w).
struct CeGrant {
    int nb, ra, rep, mcs, tpc, csi, delay, mpdcch_nb, pad;
};

CeGrant
parse_ce_grant(uint32_t g, int w)
{
    int pos = 20;
    auto take = [&](int bits) {
        pos -= bits;
        return (int)((g >> pos) & ((1u << bits) - 1));
    };
    CeGrant c;
    c.nb = take(w);
    c.ra = take(4);
    c.rep = take(2);
    c.mcs = take(3);
    c.tpc = take(3);
    c.csi = take(1);
    c.delay = take(1);
    c.mpdcch_nb = take(2);
    c.pad = 4 - w > 0 ? take(4 - w) : 0;
    return c;
}

class BrCommonTest : public LteCellTest
{
  protected:
    EnbCtx *enb = nullptr;
    LteCell *c = nullptr;
    LteDlSfNode *node = nullptr;
    char log_path[40] = "/tmp/br_common_XXXXXX";
    std::vector<std::string> files;

    std::string write_tmp(const std::string &text)
    {
        char path[] = "/tmp/brcom_XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
        files.push_back(path);
        return path;
    }

    /// An LTE-M cell of 50 RBs; @p prach_rep the preamble repetitions of
    /// its CE level (SIB2-BR), @p br extra `br_ue` members.
    LteCell *build(const std::string &prach_rep = "n1", const std::string &br = "",
                   const std::string &cell_keys = "", const Sib2Br &o = Sib2Br())
    {
        std::string sib2br = enb_test::br_sib2_text(o);
        const std::string from = "numRepetitionPerPreambleAttempt-r13 n1";
        const size_t p = sib2br.find(from);
        EXPECT_NE(p, std::string::npos);
        if (p != std::string::npos)
            sib2br.replace(p, from.size(), "numRepetitionPerPreambleAttempt-r13 " + prach_rep);
        const std::string keys =
                "si_window_length: 40, si_value_tag: 5, intra_freq_reselection: true,"
                " q_rx_lev_min: -70, sib_sched_list: [{ filename: '" +
                write_tmp(enb_test::br_cell_si_text(o.paging_rmax)) +
                "', si_periodicity: 16 }], drb_config: [" + enb_test::drb_qci9 +
                "], pusch_msg3_mcs: 4, br_ue: { " + enb_test::br_ue_members(write_tmp(sib2br)) +
                (br.empty() ? "" : ", " + br) + " }" + (cell_keys.empty() ? "" : ", " + cell_keys);
        c = make(keys);
        if (!c)
            return nullptr;
        enb = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
        enb->log = lte_log_new(0);
        lte_log_set_level(enb->log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
        lte_log_set_level(enb->log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
        const int fd = mkstemp(log_path);
        close(fd);
        lte_log_open_file(enb->log, log_path);
        lte_timer_wheel_init(&enb->wheel, 1024, 0);
        enb->ue_id_map = lte_hash_map_new(6);
        enb->erab_map = lte_hash_map_new(6);
        enb->rnd = rnd_init(7);
        c->cell_common.enb = enb;
        c->cell_common.log = enb->log;
        return c;
    }

    /// Starts TTI @p t as the per-subframe processing would.
    void start(int t)
    {
        t %= 10240;
        c->clk.sfn = t / 10;
        c->clk.sf = t % 10;
        c->tti.dl_tti = t;
        c->rb_params.cur_sf = t;
        c->rb_params.cur_sf_idx = t % 10;
        c->da.rb_map[0] = c->da.rb_ring[t % LTE_DL_RB_RING][0];
        c->da.rb_map[1] = c->da.rb_ring[t % LTE_DL_RB_RING][1];
        lte_dl_sf_node_free(node);
        node = static_cast<LteDlSfNode *>(tvk_mallocz(sizeof(LteDlSfNode)));
        c->tti.node = node;
        c->tti.dci_count = 0;
    }

    /// A preamble on PRACH configuration @p cfg_id at (sfn, sf).
    void preamble(int sfn, int sf, int cfg_id, int index, int ta = 12, int f_id = 0)
    {
        PrachResult r;
        memset(&r, 0, sizeof r);
        r.config_index = (uint8_t)cfg_id;
        r.freq_index = (uint8_t)f_id;
        r.n_det = 1;
        r.det[0].preamble = (uint8_t)index;
        r.det[0].ta = (int16_t)ta;
        r.det[0].peak_to_mean = 20;
        enb_prach_process(c, sfn, sf, &r, 1);
    }

    int list_len(ListHead *h) const
    {
        int n = 0;
        for (ListHead *p = h->next; p != h; p = p->next)
            n++;
        return n;
    }

    std::string log_text() const
    {
        fflush(enb->log->file);
        std::ifstream f(log_path);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    /// The MPDCCH candidates that carry a DCI for @p rnti.
    std::vector<BrDlGroupAlloc *> mpdcch_for(uint16_t rnti)
    {
        std::vector<BrDlGroupAlloc *> out;
        ListHead *gh = &c->rb_params.br_dl_groups;
        for (ListHead *p = gh->next; p != gh; p = p->next) {
            BrDlGroup *g = list_entry(p, BrDlGroup, link);
            for (ListHead *e = g->allocs.next; e != &g->allocs; e = e->next) {
                BrDlGroupAlloc *a = list_entry(e, BrDlGroupAlloc, link);
                if (a->has_dci && a->rnti == rnti)
                    out.push_back(a);
            }
        }
        return out;
    }

    void TearDown() override
    {
        lte_dl_sf_node_free(node);
        if (c) {
            CellCommon *cm = &c->cell_common;
            while (!list_empty(&cm->ue_list)) {
                UECommon *ue = list_first_entry(&cm->ue_list, UECommon, link);
                ue->counted = 0;
                ue_free(lte_ue(ue));
            }
            tvk_free(c->tti.dci);
            c->tti.dci = nullptr;
            cm->enb = nullptr;
            cm->log = nullptr;
        }
        LteCellTest::TearDown();
        if (enb) {
            lte_hash_map_free(enb->ue_id_map);
            lte_hash_map_free(enb->erab_map);
            lte_timer_wheel_end(&enb->wheel);
            lte_log_free(enb->log);
            rnd_end(enb->rnd);
            unlink(log_path);
            free(enb);
        }
        for (const std::string &f : files)
            unlink(f.c_str());
    }
};

TEST_F(BrCommonTest, BrPrachIsOneMorePrachConfiguration)
{
    ASSERT_NE(build(), nullptr);
    ASSERT_EQ(c->br_prach_cfg_id, 1);
    ASSERT_EQ(c->ul_demod_cfg.prach_common_count, 2);
    const LtePrachEntry &e = c->ul_demod_cfg.prach[1];
    EXPECT_EQ(e.root_sequence_index, 100); // br_root_sequence_index
    EXPECT_EQ(e.prach_config_index, c->prach_config_index);
    // SIB2-BR's prach-FreqOffset-r13 (10) is kept and the UEs are told the
    // root sequence the cell listens to.
    EXPECT_EQ(e.freq_offset, 10);
    const auto &rr2 = c->br.sib2->radioResourceConfigCommon;
    EXPECT_EQ(rr2.prach_Config.rootSequenceIndex, 100u);
    EXPECT_EQ(rr2.prach_ConfigCommon_v1310.prach_ParametersListCE_r13.elems[0].prach_FreqOffset_r13,
              10u);
}

TEST_F(BrCommonTest, BrPrachOffsetKeyAndPucchWarning)
{
    // -1 takes the normal PRACH offset; an offset inside the PUCCH region
    // warns (the cell keeps it).
    testing::internal::CaptureStderr();
    ASSERT_NE(build("n1", "br_prach_freq_offset: 0"), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->ul_demod_cfg.prach[1].freq_offset, 0);
    EXPECT_TRUE(has(err, "Warning: collision between PUCCH and PRACH ressources for Cat-M UEs is "
                         "possible.\nFor better performance, update BR PRACH frequency offset (0)"))
            << err;
}

TEST_F(BrCommonTest, BrPreambleMakesABrUe)
{
    ASSERT_NE(build(), nullptr);
    // Preamble 53 lies in CE level 0 (52..55); PRACH configuration 4 is
    // subframe 4 of every frame.
    preamble(101, 4, 1, 53, 12, 0);
    ASSERT_EQ(list_len(&c->br_ra_list), 1);
    EXPECT_TRUE(list_empty(&c->ra_list));
    LteUeCtx *ue = list_first_entry(&c->br_ra_list, LteUeCtx, ra_link);
    EXPECT_EQ(ue->br, 1);
    EXPECT_EQ(ue->br_ce_level, 0);
    EXPECT_EQ(ue->c.state, UE_STATE_RA);
    EXPECT_EQ(ue->ra_rapid, 53);
    // TS 36.321 5.1.4 for BL/CE UEs: 1 + t_id + 10 f_id + 60 (SFN mod 40).
    EXPECT_EQ(ue->ra_rnti, 1 + 4 + 60 * (101 % 40));
    // The level's window: 80 subframes after the preamble's subframe + 2.
    EXPECT_EQ(ue->ra_deadline, (1014 + 2 + 80) % 10240);

    // A preamble outside the levels' ranges is ignored; a normal preamble
    // still makes a normal UE.
    preamble(102, 4, 1, 10);
    EXPECT_EQ(list_len(&c->br_ra_list), 1);
    preamble(102, 4, 0, 10);
    ASSERT_EQ(list_len(&c->ra_list), 1);
    EXPECT_EQ(list_first_entry(&c->ra_list, LteUeCtx, ra_link)->br, 0);
}

TEST_F(BrCommonTest, RepeatedPreambleCountsOncePerWindow)
{
    // Four repetitions per attempt: occasions n = 4k .. 4k + 3 form a window
    // (two occasions per 20 subframes: subframes 4 and 14).
    ASSERT_NE(build("n4"), nullptr);
    const int frames[4] = {200, 201, 202, 203}; // occasions 200..203
    for (int f : frames)
        preamble(f, 4, 1, 54, 7, 1);
    ASSERT_EQ(list_len(&c->br_ra_list), 1);
    LteUeCtx *ue = list_first_entry(&c->br_ra_list, LteUeCtx, ra_link);
    EXPECT_EQ(ue->ra_rnti, 1 + 4 + 10 * 1 + 60 * (200 % 40)); // the window's first subframe
    EXPECT_EQ(ue->ra_tti, 2034);                              // its last PRACH subframe
    const std::string log = log_text();
    EXPECT_TRUE(has(log, "sequence_index=54 ta=7 prb=0:6 snr=20.0")) << log;
    EXPECT_TRUE(has(log, " cfg_id=1 rep=3")) << log;
    // The next window takes the same preamble again.
    preamble(204, 4, 1, 54, 7, 1);
    EXPECT_EQ(list_len(&c->br_ra_list), 2);
}

TEST_F(BrCommonTest, BrRarOnMpdcchAndBrPdsch)
{
    ASSERT_NE(build(), nullptr);
    preamble(101, 4, 1, 53, 1300, 0);
    LteUeCtx *ue = list_first_entry(&c->br_ra_list, LteUeCtx, ra_link);
    const int ra_rnti = ue->ra_rnti;
    // The level's common search space: run subframes until the response
    // goes out.
    int t = 1015, sent_at = -1;
    for (; t < 1015 + 40 && sent_at < 0; t++) {
        start(t);
        send_rar_br(c);
        if (ue->c.state == UE_STATE_RECV_MSG3)
            sent_at = t;
    }
    ASSERT_GE(sent_at, 0);
    EXPECT_TRUE(list_empty(&c->br_ra_list));
    EXPECT_TRUE(br_mpdcch_start_ok_at(c, sent_at, c->br.ce[0].ra_css_period,
                                      c->br.ce[0].mpdcch_css_n_rep_abs,
                                      c->br.ce[0].ra_mpdcch_rmax));
    // The DCI 6-1A on the level's MPDCCH narrowband.
    auto cand = mpdcch_for((uint16_t)ra_rnti);
    ASSERT_EQ(cand.size(), 1u);
    const BrDlGroupAlloc *a = cand[0];
    EXPECT_EQ(a->group->nb, c->br.ce[0].ra_mpdcch_nb);
    EXPECT_EQ(a->n_ecce, c->br.ce[0].mpdcch_css_ra_al);
    EXPECT_EQ(a->dci.format, LTE_DCI_FORMAT_6_1A);
    EXPECT_EQ(a->dci_size, c->br.dci_6_1a_size);
    const int nb = (int)(a->dci.rb_assign >> 5);
    const int riv = (int)(a->dci.rb_assign & 31);
    // The RA-RNTI is busy until the response's last repetition.
    EXPECT_EQ(c->br_ra_rnti_busy[ra_rnti >> 6] >> (ra_rnti & 63) & 1, 1u);

    // The PDSCH two valid subframes after the MPDCCH.
    int pd_t = -1;
    for (int u = sent_at; u < sent_at + 10 && pd_t < 0; u++) {
        start(u);
        br_common_pdsch_tx(c, &c->br.common_q[1]);
        if (node->desc.n_pdsch)
            pd_t = u;
    }
    ASSERT_EQ(pd_t, sent_at + 2);
    const LtePdschEntry &e = node->desc.pdsch[0];
    EXPECT_EQ(e.rnti, ra_rnti);
    EXPECT_EQ(e.cw[0].mod, LTE_MOD_QPSK);
    // The PRBs are those the DCI names: narrowband, then RIV within it.
    const int first = e.rb_alloc[0].ranges[0].start;
    const int n_prb = e.rb_alloc[0].n_prb;
    EXPECT_EQ(first, c->dl_bw.nb_first_prb[nb] + (riv % 6));
    EXPECT_EQ(lte_riv_encode(first - c->dl_bw.nb_first_prb[nb], n_prb, 6), riv);
    EXPECT_EQ(e.cw[0].tb_len, get_transport_block_size(n_prb, a->dci.mcs[0]));
    // The MAC PDU: one RAR, TA clamped to 1282, the temporary C-RNTI and a
    // CE mode A grant.
    const uint8_t *tb = static_cast<const uint8_t *>(tvk_ref_data(e.cw[0].tb_buf));
    EXPECT_EQ(tb[0], 0x40 | 53);
    const int ta = (tb[1] & 0x7F) << 4 | tb[2] >> 4;
    EXPECT_EQ(ta, 1282);
    const uint32_t grant = (uint32_t)(tb[2] & 15) << 16 | tb[3] << 8 | tb[4];
    EXPECT_EQ((tb[5] << 8 | tb[6]), ue->c.rnti);
    const CeGrant g = parse_ce_grant(grant, c->rb_params.ul_bw.nb_index_bits);
    EXPECT_EQ(g.mcs, c->br.ce[0].pusch_msg3_mcs);
    EXPECT_EQ(g.rep, c->br.ce[0].msg3_pusch_n_rep);
    EXPECT_EQ(g.pad, 0);
    EXPECT_LT(g.nb, c->rb_params.ul_bw.n_nb);
    EXPECT_TRUE(has(log_text(), "harq=ra prb=")) << log_text();
    // After the last repetition the RA-RNTI is free again.
    EXPECT_EQ(c->br_ra_rnti_busy[ra_rnti >> 6] >> (ra_rnti & 63) & 1, 0u);
}

TEST_F(BrCommonTest, RefusedBrRarIsReleasedAndTheUeWaits)
{
    // Two PDSCH repetitions: the second subframe has no free PRB, so the
    // response fits the first subframe's room but no narrowband of both.
    ASSERT_NE(build("n1", "br_pdsch_n_rep: 2"), nullptr);
    preamble(101, 4, 1, 53);
    LteUeCtx *ue = list_first_entry(&c->br_ra_list, LteUeCtx, ra_link);
    start(1015);
    c->da.rb_ring[1018 % LTE_DL_RB_RING][0] = ~UINT64_C(0);
    c->da.rb_ring[1018 % LTE_DL_RB_RING][1] = ~UINT64_C(0);
    send_rar_br(c);
    ASSERT_EQ(c->br_rar_refused, 1);
    EXPECT_EQ(ue->c.state, UE_STATE_RA);
    EXPECT_EQ(list_len(&c->br_ra_list), 1);
    EXPECT_TRUE(list_empty(&c->br.common_q[1]));
    EXPECT_TRUE(mpdcch_for((uint16_t)ue->ra_rnti).empty());
    EXPECT_EQ(c->br_ra_rnti_busy[ue->ra_rnti >> 6] >> (ue->ra_rnti & 63) & 1, 0u);
    EXPECT_TRUE(has(log_text(), "no room on the BR PDSCH")) << log_text();
    // With room again the next start answers it within its window.
    c->da.rb_ring[1018 % LTE_DL_RB_RING][0] = c->dl_rb_mask[0];
    c->da.rb_ring[1018 % LTE_DL_RB_RING][1] = c->dl_rb_mask[1];
    start(1016);
    send_rar_br(c);
    EXPECT_EQ(ue->c.state, UE_STATE_RECV_MSG3);
    EXPECT_EQ(list_len(&c->br.common_q[1]), 1);
    EXPECT_EQ(c->br_rar_refused, 1);
}

TEST_F(BrCommonTest, BrRarWindowExpiryFreesTheUe)
{
    ASSERT_NE(build(), nullptr);
    preamble(101, 4, 1, 53);
    ASSERT_EQ(list_len(&c->br_ra_list), 1);
    // Never any room: at the end of the level's window the UE is released.
    for (int k = 0; k < LTE_DL_RB_RING; k++)
        c->da.rb_ring[k][0] = c->da.rb_ring[k][1] = ~UINT64_C(0);
    for (int t = 1015; t < 1014 + 2 + 80; t++) {
        start(t);
        send_rar_br(c);
    }
    EXPECT_EQ(list_len(&c->br_ra_list), 1);
    start(1014 + 2 + 80);
    send_rar_br(c);
    EXPECT_TRUE(list_empty(&c->br_ra_list));
    EXPECT_TRUE(list_empty(&c->cell_common.ue_list));
}

// A UE that picks the second of two CE levels, in a cell whose SIB2-BR
// carries the CE mode B maxima: its preamble makes a BR UE of that level,
// answered on the level's own MPDCCH narrowband with the CE mode A Msg3
// grant of the level (TS 36.213 Table 6.2-A: levels 0 and 1 are CE mode A).
// Once connected, with ce-ModeB in its setup completion and its dedicated
// resources, it leaves the common search space for its own and takes CE
// mode B: the CE mode B PDSCH and PUSCH repetition tables (TS 36.213 Tables
// 7.1.11-2 and 8-2c, row r192: 1, 4, 8, 16, ...) and DCI 6-0B/6-1B.
TEST_F(BrCommonTest, CeModeBUeThroughRandomAccess)
{
    Sib2Br o;
    o.levels = 2;
    o.mode_b_max = "r192";
    auto level = [](int pdsch, int pusch) {
        return "{ br_rar_coderate: 0.2, br_pusch_msg3_mcs: 3, br_mpdcch_al: 8, br_mpdcch_n_rb: 6,"
               " br_mpdcch_tm_type: 'distributed', br_mpdcch_n_rep_max: 1,"
               " br_mpdcch_start_sf: 1, br_mpdcch_n_rep: 1, br_initial_cqi: 5,"
               " br_mpdcch_css_n_rep: 1, br_mpdcch_css_ra_al: 16, br_pdsch_n_rep: " +
               std::to_string(pdsch) + ", br_pusch_n_rep: " + std::to_string(pusch) +
               ", br_msg3_pusch_n_rep: 2 }";
    };
    ASSERT_NE(build("n1",
                    "br_coverage_levels: [" + level(1, 1) + ", " + level(2, 4) +
                            "], br_mpdcch_paging_n_rep: 1",
                    "", o),
              nullptr);
    ASSERT_EQ(c->br.n_ce_levels, 2);
    // Preambles 56..59 are the second level's.
    preamble(101, 4, 1, 57, 20, 0);
    ASSERT_EQ(list_len(&c->br_ra_list), 1);
    LteUeCtx *ue = list_first_entry(&c->br_ra_list, LteUeCtx, ra_link);
    EXPECT_EQ(ue->br_ce_level, 1);
    const int ra_rnti = ue->ra_rnti;
    int t = 1015, sent_at = -1;
    for (; t < 1015 + 80 && sent_at < 0; t++) {
        start(t);
        send_rar_br(c);
        if (ue->c.state == UE_STATE_RECV_MSG3)
            sent_at = t;
    }
    ASSERT_GE(sent_at, 0);
    auto cand = mpdcch_for((uint16_t)ra_rnti);
    ASSERT_EQ(cand.size(), 1u);
    EXPECT_EQ(cand[0]->group->nb, c->br.ce[1].ra_mpdcch_nb);
    EXPECT_NE(c->br.ce[1].ra_mpdcch_nb, c->br.ce[0].ra_mpdcch_nb);
    EXPECT_EQ(cand[0]->dci.format, LTE_DCI_FORMAT_6_1A);
    int pd_t = -1;
    for (int u = sent_at; u < sent_at + 10 && pd_t < 0; u++) {
        start(u);
        br_common_pdsch_tx(c, &c->br.common_q[1]);
        if (node->desc.n_pdsch)
            pd_t = u;
    }
    ASSERT_GE(pd_t, 0);
    const LtePdschEntry &e = node->desc.pdsch[0];
    const uint8_t *tb = static_cast<const uint8_t *>(tvk_ref_data(e.cw[0].tb_buf));
    EXPECT_EQ(tb[0], 0x40 | 57);
    const uint32_t grant = (uint32_t)(tb[2] & 15) << 16 | tb[3] << 8 | tb[4];
    const CeGrant g = parse_ce_grant(grant, c->rb_params.ul_bw.nb_index_bits);
    EXPECT_EQ(g.mcs, 3);
    EXPECT_EQ(g.rep, c->br.ce[1].msg3_pusch_n_rep);
    EXPECT_EQ(g.pad, 0);
    // While it is in random access: the common search space, CE mode A.
    BrUeSearchSpace ss;
    ASSERT_EQ(br_ue_search_space(c, ue, &ss), 0);
    EXPECT_EQ(ss.common, 1);
    BrPuschRep pr;
    br_pusch_rep_choice(c, ue, 1, &pr);
    EXPECT_EQ(pr.mode_b, 0);

    // Connected: the setup completion told ce-ModeB, the RRC allocated its
    // dedicated resources.
    ue->ce_mode_b = 1;
    ASSERT_EQ(ue_allocate_resources(ue), 0);
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    EXPECT_EQ(ue->br_cfg.mpdcch, 1);
    ASSERT_EQ(br_ue_search_space(c, ue, &ss), 0);
    EXPECT_EQ(ss.common, 0);
    EXPECT_EQ(ss.nb, ue->res.br_nb);
    EXPECT_EQ(br_ue_ce_mode_b(c, ue), 1);
    br_pusch_rep_choice(c, ue, 0, &pr);
    EXPECT_EQ(pr.mode_b, 1);
    EXPECT_EQ(pr.count, 8); // field 2 of the r192 row
    start(2000);
    BrDlTiming dt;
    br_dl_timing(c, ue, &dt);
    EXPECT_EQ(dt.common, 0);
    EXPECT_EQ(dt.mode_b, 1);
    EXPECT_EQ(dt.reps, 4); // field 1 of the r192 row
    // CE mode B PUCCH repetitions (4, 8, 16, 32 by the level's index 0).
    EXPECT_EQ(br_ue_pucch_rep_count(c, ue, 0), 4);
    // The UE of the first level stays in CE mode A.
    ue->br_ce_level = 0;
    EXPECT_EQ(br_ue_ce_mode_b(c, ue), 0);
    ue->br_ce_level = 1;
    // Counted as a user of the cell since its resources: freed as such.
    ue_free(ue);
    EXPECT_EQ(c->cell_common.ue_count, 0);
}

TEST_F(BrCommonTest, CeModeAMsg3Grant)
{
    ASSERT_NE(build(), nullptr);
    start(1000);
    Msg3Grant g = {};
    g.dl_sf = 1003;
    g.br = 1;
    g.ce_level = 0;
    const int grant = msg3_grant_alloc(c, &g);
    ASSERT_GE(grant, 0);
    const CeGrant p = parse_ce_grant((uint32_t)grant, c->rb_params.ul_bw.nb_index_bits);
    EXPECT_EQ(p.nb, g.nb);
    EXPECT_EQ(p.mcs, c->br.ce[0].pusch_msg3_mcs);
    EXPECT_EQ(p.rep, c->br.ce[0].msg3_pusch_n_rep);
    EXPECT_EQ(p.delay, 0);
    EXPECT_EQ(p.mpdcch_nb, 0);
    // RIV within the narrowband (TS 36.213 8.1.6 over 6 PRBs).
    EXPECT_EQ(p.ra, lte_riv_encode(g.rb_start - c->rb_params.ul_bw.nb_first_prb[g.nb], g.n_rb, 6));
    EXPECT_EQ(g.ul_sf, 1009); // 6 subframes after the response, every UL subframe valid
    EXPECT_EQ(g.harq_id, 0);
    EXPECT_GE(g.n_rb, 1);
    EXPECT_LE(g.n_rb, 3);
    EXPECT_GT(g.tbs, 8);
    // The PRBs are taken in the UL map of the subframe.
    const LteUlSubframeAlloc &rec = c->ul_sf[1009 % LTE_UL_SF_RING];
    for (int r = g.rb_start; r < g.rb_start + g.n_rb; r++)
        EXPECT_EQ(rec.rb_map[r >> 6] >> (r & 63) & 1, 1u) << r;
}

// A response whose last PDSCH subframe leaves Msg3 repetitions past the
// prepared UL maps (TTI + 35): the grant is made; the repetitions inside the
// maps are booked at once, each later one when its map is prepared. Run with
// the last Msg3 repetition value of PUSCH repetition row @p row (8, or 32
// with SIB2-BR's largest CE mode A maximum).
class BrMsg3Repetitions : public BrCommonTest
{
  protected:
    void run(int row, int want_n);
};

void
BrMsg3Repetitions::run(int row, int want_n)
{
    ASSERT_NE(build(), nullptr);
    c->br.pusch_rep_row = row;
    c->br.ce[0].msg3_pusch_n_rep = 3;
    const int n = br_msg3_rep_value(c->br.pusch_rep_row, 3);
    ASSERT_EQ(n, want_n);
    start(1000);
    for (int k = 4; k <= LTE_UL_MAP_AHEAD; k++)
        ul_sf_rb_mask_build(c, 1000 + k);
    Msg3Grant g = {};
    g.dl_sf = 1026; // Msg3 from 1032, every UL subframe valid
    g.br = 1;
    g.ce_level = 0;
    ASSERT_GE(msg3_grant_alloc(c, &g), 0);
    ASSERT_EQ(g.ul_sf, 1032);
    ASSERT_EQ(g.n_rep, n);
    auto taken = [&](int sf) {
        const LteUlSubframeAlloc &rec = c->ul_sf[sf % LTE_UL_SF_RING];
        for (int r = g.rb_start; r < g.rb_start + g.n_rb; r++)
            if (!((rec.rb_map[r >> 6] >> (r & 63)) & 1))
                return false;
        return true;
    };
    for (int sf = 1032; sf <= 1035; sf++)
        EXPECT_TRUE(taken(sf)) << sf;
    // The maps of 1036.. are prepared in the following subframes.
    for (int t = 1001; t <= 1000 + n - 4; t++) {
        start(t);
        ul_sf_rb_mask_build(c, t + LTE_UL_MAP_AHEAD);
        EXPECT_FALSE(taken(t + LTE_UL_MAP_AHEAD)) << t;
        msg3_br_mark_ahead(c);
        EXPECT_TRUE(taken(t + LTE_UL_MAP_AHEAD)) << t;
    }
    // All booked: the next prepared map stays free.
    start(1001 + n - 4);
    ul_sf_rb_mask_build(c, 1032 + n);
    msg3_br_mark_ahead(c);
    EXPECT_FALSE(taken(1032 + n));
    EXPECT_EQ(c->br_msg3_overlap, 0);
    for (const Msg3BrPending &q : c->br_msg3_pending)
        EXPECT_EQ(q.n_left, 0);
}

TEST_F(BrMsg3Repetitions, BeyondThePreparedUlMaps)
{
    run(0, 8);
}
TEST_F(BrMsg3Repetitions, ThirtyTwoBeyondThePreparedUlMaps)
{
    run(2, 32);
}

TEST_F(BrCommonTest, BrPagingOnItsNarrowbandMpdcchAndPdsch)
{
    ASSERT_NE(build(), nullptr);
    PagingUeIdentity id;
    memset(&id, 0, sizeof id);
    id.type = PAGING_ID_S_TMSI;
    id.u.s_tmsi.mmec = 0x1A;
    id.u.s_tmsi.m_tmsi = 0xC0FFEE42;
    PagingRecord *r = cell_add_paging_record(c, 77, &id, 0, PAGING_KIND_BR, nullptr, 7, 0, 255, 0);
    ASSERT_NE(r, nullptr);
    const int t = (10 * r->br_po_frame + r->br_po_sf + 1280) % 10240;
    // Not yet at the occasion: nothing.
    start((t + 10230) % 10240);
    enb_paging_br(c);
    EXPECT_TRUE(list_empty(&c->br.common_q[1]));
    start(t);
    enb_paging_br(c);
    ASSERT_EQ(list_len(&c->br.common_q[1]), 1);
    EXPECT_EQ(c->paging_events, 1);
    auto cand = mpdcch_for(LTE_P_RNTI);
    ASSERT_EQ(cand.size(), 1u);
    const BrDlGroupAlloc *a = cand[0];
    EXPECT_EQ(a->dci.format, LTE_DCI_FORMAT_6_2);
    EXPECT_EQ(a->dci.alloc_flag, 1u);
    EXPECT_EQ(a->dci_size, c->br.dci_6_2_size);
    EXPECT_EQ(a->n_ecce, 24);
    // S-TMSI record: 9 + 44 bits, 7 bytes: the 7-byte BR paging block (index
    // 1 of 5, 7, 9, ...) on all 6 PRBs of the narrowband the DCI names.
    EXPECT_EQ(a->dci.mcs[0], 1);
    int pd_t = -1;
    for (int u = t; u < t + 10 && pd_t < 0; u++) {
        start(u);
        br_common_pdsch_tx(c, &c->br.common_q[1]);
        if (node->desc.n_pdsch)
            pd_t = u;
    }
    ASSERT_EQ(pd_t, t + 2);
    const LtePdschEntry &e = node->desc.pdsch[0];
    EXPECT_EQ(e.rnti, LTE_P_RNTI);
    EXPECT_EQ(e.cw[0].tb_len, 7);
    EXPECT_EQ(e.rb_alloc[0].n_prb, 6);
    EXPECT_EQ(e.rb_alloc[0].ranges[0].start, c->dl_bw.nb_first_prb[a->dci.rb_assign]);
    // The block decodes as a Paging message with the record's S-TMSI.
    const uint8_t *tb = static_cast<const uint8_t *>(tvk_ref_data(e.cw[0].tb_buf));
    void *v = nullptr;
    ASSERT_GE(asn1_uper_decode(&v, asn1_type_lte_rrc_PCCH_Message, tb, (size_t)e.cw[0].tb_len,
                               nullptr),
              0);
    auto *m = static_cast<LteRrc_PCCH_Message *>(v);
    const auto &pg = m->message.u.c1.u.paging;
    ASSERT_TRUE(pg.pagingRecordList_present);
    ASSERT_EQ(pg.pagingRecordList.count, 1u);
    EXPECT_EQ(pg.pagingRecordList.elems[0].ue_Identity.choice, 0u);
    asn1_free_value(asn1_type_lte_rrc_PCCH_Message, v);
    EXPECT_TRUE(has(log_text(), "harq=paging prb=")) << log_text();
}

// The narrowbands of SIB1-BR and the BR SI messages are taken in a DL map
// as soon as it is prepared (127 subframes ahead): exactly the narrowbands
// that the SI step queues for that subframe two subframes before.
TEST_F(BrCommonTest, BrSiNarrowbandsTakenWhenTheMapIsPrepared)
{
    ASSERT_NE(build(), nullptr);
    int with_si = 0;
    for (int t = 1000; t < 1400; t++) {
        uint64_t *m = c->da.rb_ring[t % LTE_DL_RB_RING];
        dl_sf_rb_mask_build(c, c->da.rb_ring, t, 1);
        uint64_t want[LTE_RB_MAP_WORDS] = {m[0], m[1]};
        br_si_reserve(c, t);
        const uint64_t got[LTE_RB_MAP_WORDS] = {m[0], m[1]};
        start(t - 2);
        enb_add_sibs_br(c);
        int n = 0;
        for (ListHead *p = c->br.common_q[0].next; p != &c->br.common_q[0]; p = p->next) {
            const BrCommonTx *e = list_entry(p, BrCommonTx, link);
            ASSERT_EQ(e->next_tti, t);
            const int f = c->dl_bw.nb_first_prb[e->nb];
            for (int r = f; r < f + 6; r++)
                want[r >> 6] |= UINT64_C(1) << (r & 63);
            n++;
        }
        with_si += n > 0;
        EXPECT_EQ(got[0], want[0]) << t;
        EXPECT_EQ(got[1], want[1]) << t;
        br_common_queue_free(c);
    }
    EXPECT_GT(with_si, 20);
}

// A BR paging block whose 192 repetitions run past the 128 prepared DL maps
// is queued: each later repetition takes its PRBs when its map is prepared,
// before it is sent; one that finds them taken ends the block there.
class BrLongRepetitions : public BrCommonTest
{
  protected:
    void run(bool blocked)
    {
        ASSERT_NE(build(), nullptr);
        c->br.pdsch_paging_n_rep = 192;
        PagingUeIdentity id;
        memset(&id, 0, sizeof id);
        id.type = PAGING_ID_S_TMSI;
        id.u.s_tmsi.m_tmsi = 0x11223344;
        PagingRecord *r =
                cell_add_paging_record(c, 77, &id, 0, PAGING_KIND_BR, nullptr, 7, 0, 255, 0);
        ASSERT_NE(r, nullptr);
        const int t = (10 * r->br_po_frame + r->br_po_sf + 1280) % 10240;
        for (int k = 0; k < LTE_DL_RB_RING; k++)
            dl_sf_rb_mask_build(c, c->da.rb_ring, (t + k) % 10240, 1);
        start(t);
        enb_paging_br(c);
        ListHead *q = &c->br.common_q[1];
        ASSERT_EQ(list_len(q), 1);
        int sent = 0;
        for (int u = t + 1; u < t + 1000 && !list_empty(q); u++) {
            const int ahead = (u + LTE_DL_RB_RING - 1) % 10240;
            dl_sf_rb_mask_build(c, c->da.rb_ring, ahead, 1);
            if (blocked && u == t + 10)
                for (uint64_t &w : c->da.rb_ring[ahead % LTE_DL_RB_RING])
                    w = ~UINT64_C(0);
            // The map of this subframe as the schedulers see it.
            uint64_t map[LTE_RB_MAP_WORDS];
            memcpy(map, c->da.rb_ring[u % LTE_DL_RB_RING], sizeof map);
            start(u);
            br_common_pdsch_tx(c, q);
            if (!node->desc.n_pdsch)
                continue;
            const LtePdschEntry &e = node->desc.pdsch[0];
            const int first = e.rb_alloc[0].ranges[0].start;
            for (int b = first; b < first + 6; b++)
                EXPECT_EQ((map[b >> 6] >> (b & 63)) & 1, 1u) << "subframe " << u << " PRB " << b;
            sent++;
        }
        if (!blocked) {
            EXPECT_EQ(sent, 192);
            EXPECT_EQ(c->br_common_cut, 0);
        } else {
            EXPECT_GT(sent, 100);
            EXPECT_LT(sent, 192);
            EXPECT_EQ(c->br_common_cut, 1);
        }
        EXPECT_TRUE(list_empty(q));
    }
};

TEST_F(BrLongRepetitions, AllSentBeyondThePreparedMaps)
{
    run(false);
}
TEST_F(BrLongRepetitions, TakenPrbsEndTheBlock)
{
    run(true);
}

// A BR paging record with a wake-up signal waits in the list of its WUS
// start frame. 34 subframes before that start the WUS is planned: its 2^m
// valid subframes end the time offset before the paging occasion (TS 36.304
// 7.4), each goes into the descriptor's WUS list with its valid-subframe
// index, the occasion and the WUS PRBs of the paging narrowband; the record
// then waits for its occasion and is paged there.
TEST_F(BrCommonTest, MwusAnnouncesTheBrPagingOccasion)
{
    ASSERT_NE(build("n1", "wus_config: { time_offset: '40', max_num_rep: 2 }"), nullptr);
    ASSERT_EQ(c->br.wus_time_offset_ms, 40);
    PagingUeIdentity id;
    memset(&id, 0, sizeof id);
    id.type = PAGING_ID_S_TMSI;
    id.u.s_tmsi.mmec = 0x21;
    id.u.s_tmsi.m_tmsi = 0x01020304;
    PagingRecord *r = cell_add_paging_record(c, 77, &id, 0, PAGING_KIND_BR, nullptr, 7, 1, 255, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->wus_pending, 1);
    // Paged again while it waits: the same record.
    EXPECT_EQ(cell_add_paging_record(c, 77, &id, 0, PAGING_KIND_BR, nullptr, 7, 1, 255, 0), r);
    // The occasion in the second paging cycle (T = 128 frames), and the WUS
    // window recomputed: the 2 valid BL/CE DL subframes that end 40
    // subframes before it.
    const int po = (10 * r->br_po_frame + r->br_po_sf + 1280) % 10240;
    const LteSfPattern *pat = c->br.dl_sf.present ? &c->br.dl_sf.pat : nullptr;
    std::vector<int> wus_sf;
    for (int t = po - 40 - 1; (int)wus_sf.size() < 2; t--)
        if (lte_sf_is_valid(pat, t))
            wus_sf.insert(wus_sf.begin(), t);
    EXPECT_EQ(10 * r->wus_frame + r->wus_sf, wus_sf[0] % 1280);
    bool in_wus_list = false;
    for (ListHead *p = c->paging_lists[r->wus_frame % 32].next;
         p != &c->paging_lists[r->wus_frame % 32]; p = p->next)
        in_wus_list = in_wus_list || p == &r->link;
    EXPECT_TRUE(in_wus_list);

    const int pnb = r->br_nb;
    const int nb = c->dl_bw.nb_usable[(c->dl_mod_cfg.n_id_cell + pnb) % c->dl_bw.n_nb_usable];
    std::vector<std::pair<int, LteWusEntry>> sent;
    for (int t = wus_sf[0] - 40; t <= po; t++) {
        start(t);
        enb_mwus_br(c);
        for (int i = 0; i < node->desc.n_wus; i++)
            sent.push_back({t, node->desc.wus[i]});
        if (t == po) {
            // Planned: the record waits in its paging frame's list and is
            // paged at its occasion.
            EXPECT_EQ(r->wus_pending, 0);
            enb_paging_br(c);
            EXPECT_EQ(c->paging_events, 1);
        }
    }
    ASSERT_EQ(sent.size(), 2u);
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(sent[k].first, wus_sf[k]);
        const LteWusEntry &e = sent[k].second;
        EXPECT_EQ(e.rep_index, k);
        EXPECT_EQ(e.po_frame, po / 10);
        EXPECT_EQ(e.po_subframe, po % 10);
        EXPECT_EQ(e.group, 0);
        EXPECT_EQ(e.phase_ramp, 0);
        EXPECT_EQ(e.first_prb, c->dl_bw.nb_first_prb[nb] + c->cell_common.wus.freq_location);
    }
    // The WUS PRBs were taken in the DL maps of its subframes.
    const std::string text = log_text();
    char line[64];
    snprintf(line, sizeof line, "paging occasion=%d.%d duration=2 g=0", po / 10, po % 10);
    EXPECT_TRUE(has(text, line)) << text;
    snprintf(line, sizeof line, "paging occasion=%d.%d g=0 n_rep=1", po / 10, po % 10);
    EXPECT_TRUE(has(text, line)) << text;
    EXPECT_FALSE(has(text, "MWUS fully overidden"));
}

// A WUS whose PRBs are taken in every subframe of its window is not sent:
// "MWUS fully overidden (...)" is logged, counted, and the record keeps
// waiting for its WUS in the next paging cycle.
TEST_F(BrCommonTest, MwusWithoutRoomKeepsTheRecordWaiting)
{
    ASSERT_NE(build("n1", "wus_config: { time_offset: '40', max_num_rep: 2 }"), nullptr);
    PagingUeIdentity id;
    memset(&id, 0, sizeof id);
    id.type = PAGING_ID_S_TMSI;
    id.u.s_tmsi.m_tmsi = 0x0A0B0C0D;
    PagingRecord *r = cell_add_paging_record(c, 5, &id, 0, PAGING_KIND_BR, nullptr, 7, 1, 255, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->wus_pending, 1);
    const int ws = (10 * r->wus_frame + r->wus_sf + 1280) % 10240;
    start(ws - 34);
    for (int t = ws; t < ws + 20; t++)
        for (int w = 0; w < LTE_RB_MAP_WORDS; w++)
            c->da.rb_ring[t % LTE_DL_RB_RING][w] = ~UINT64_C(0);
    enb_mwus_br(c);
    EXPECT_EQ(c->br_mwus_overridden, 1);
    EXPECT_EQ(r->wus_pending, 1);
    EXPECT_TRUE(has(log_text(), "MWUS fully overidden (SI messages, other MWUS transmission or "
                                "data transmission)"));
    for (const LteBrMwus &w : c->br_mwus)
        EXPECT_FALSE(w.used);
}

// A paging narrowband without records while a system-information change is
// announced: with br_paging_direct_indication its MPDCCH carries a direct
// indication (DCI 6-2 with the flag 0, bit 0 systemInfoModification and
// bit 1 etws) and no Paging message; without it a Paging message of the
// indications alone goes on the BR PDSCH.
class BrPagingIndication : public BrCommonTest
{
  protected:
    void run(bool direct)
    {
        ASSERT_NE(build("n1", direct ? "br_paging_direct_indication: true" : ""), nullptr);
        ASSERT_EQ(c->br.paging_direct_indication, direct ? 1 : 0);
        c->bcch.mod_announced = 1;
        c->pws_active = 1;
        // The first BR paging occasion that is a valid BL/CE DL subframe.
        bool found = false;
        for (int t = 2000; t < 2400 && !found; t++) {
            start(t);
            enb_paging_br(c);
            found = !mpdcch_for(LTE_P_RNTI).empty();
        }
        ASSERT_TRUE(found);
        auto cand = mpdcch_for(LTE_P_RNTI);
        ASSERT_EQ(cand.size(), 1u);
        const BrDlGroupAlloc *a = cand[0];
        EXPECT_EQ(a->dci.format, LTE_DCI_FORMAT_6_2);
        EXPECT_EQ(a->dci_size, c->br.dci_6_2_size);
        if (direct) {
            EXPECT_EQ(a->dci.alloc_flag, 0u);
            EXPECT_EQ(a->dci.rb_assign, 3u);
            EXPECT_EQ(c->br_direct_ind, 1);
            EXPECT_TRUE(list_empty(&c->br.common_q[1]));
            EXPECT_EQ(c->paging_events, 0);
        } else {
            EXPECT_EQ(a->dci.alloc_flag, 1u);
            EXPECT_EQ(list_len(&c->br.common_q[1]), 1);
            EXPECT_EQ(c->paging_events, 1);
            EXPECT_EQ(c->br_direct_ind, 0);
        }
    }
};

TEST_F(BrPagingIndication, DirectIndicationWithoutRecords)
{
    run(true);
}
TEST_F(BrPagingIndication, PagingOfIndicationsAloneWithoutDirectIndication)
{
    run(false);
}

// The response as a UE reads it: tshark decodes the captured RAR with the
// CE mode A framing (RAPID, timing advance, temporary C-RNTI and the CE
// mode A UL grant of TS 36.213 Table 6.2-A).
TEST_F(BrCommonTest, BrRarDecodedByTshark)
{
    if (system("command -v tshark > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark missing";
    ASSERT_NE(build(), nullptr);
    char path[] = "/tmp/brrar_XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    PcapParams pp = {path, LTE_PCAP_LINKTYPE_MAC_LTE, 0, 0, 4096};
    enb->pcap.writer = lte_pcap_open(&pp);
    ASSERT_NE(enb->pcap.writer, nullptr);
    preamble(101, 4, 1, 53, 300, 0);
    LteUeCtx *ue = list_first_entry(&c->br_ra_list, LteUeCtx, ra_link);
    const uint16_t tc_rnti = ue->c.rnti;
    start(1015);
    send_rar_br(c);
    ASSERT_EQ(ue->c.state, UE_STATE_RECV_MSG3);
    const uint32_t grant = (uint32_t)ue->ra_ul_grant;
    for (int t = 1016; t < 1020; t++) {
        start(t);
        br_common_pdsch_tx(c, &c->br.common_q[1]);
    }
    lte_pcap_close(enb->pcap.writer);
    enb->pcap.writer = nullptr;
    std::string out;
    {
        FILE *p = popen(
                (std::string("tshark -r ") + path +
                 " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
                 " -V 2>&1")
                        .c_str(),
                "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    const CeGrant g = parse_ce_grant(grant, c->rb_params.ul_bw.nb_index_bits);
    EXPECT_TRUE(has(out, "RAPID: 53")) << out;
    EXPECT_TRUE(has(out, "Timing Advance: 300")) << out;
    EXPECT_TRUE(has(out, "Temporary C-RNTI: " + std::to_string(tc_rnti))) << out;
    EXPECT_TRUE(has(out, "= Msg3 PUSCH narrowband index: " + std::to_string(g.nb))) << out;
    EXPECT_TRUE(has(out, "= Msg3 PUSCH Resource allocation: " + std::to_string(g.ra))) << out;
    EXPECT_TRUE(has(out, "= Number of Repetitions for Msg3 PUSCH: ")) << out;
    EXPECT_TRUE(has(out, "(" + std::to_string(g.rep) + ")\n            .... .") ||
                has(out, "(" + std::to_string(g.rep) + ")"))
            << out;
    EXPECT_TRUE(has(out, "= MCS: " + std::to_string(g.mcs) + "\n")) << out;
    EXPECT_TRUE(has(out, "= TPC: ") && has(out, "(" + std::to_string(g.tpc) + ")")) << out;
    EXPECT_TRUE(has(out, "= CSI request: " + std::to_string(g.csi))) << out;
    EXPECT_TRUE(has(out, "= UL delay: " + std::to_string(g.delay))) << out;
    EXPECT_TRUE(has(out, "= Padding: 0x00")) << out;
    // Our own reading agrees with what was asked: CE level 0's Msg3 MCS.
    EXPECT_EQ(g.mcs, c->br.ce[0].pusch_msg3_mcs);
}

} // namespace

// The same in a TDD cell (UL/DL configuration 1, special subframe
// configuration 7: DwPTS of 10 symbols, which carries the MPDCCH): the WUS
// of 4 subframes takes the downlink and special subframes of the
// configuration (TS 36.211 Table 4.2-2) that end the time offset before the
// paging occasion, never an uplink one.
TEST_F(BrCommonTest, MwusInTddTakesDownlinkSubframesBeforeTheOccasion)
{
    enb_test::Sib2Br o;
    o.start_sf = "tdd-r13: v1";
    o.paging_rmax = "r16";
    ASSERT_NE(build("n1", "wus_config: { time_offset: '40', max_num_rep: 4 }",
                    "dl_earfcn: 38000, uldl_config: 1, sp_config: 7", o),
              nullptr);
    ASSERT_TRUE(c->is_tdd);
    PagingUeIdentity id;
    memset(&id, 0, sizeof id);
    id.type = PAGING_ID_S_TMSI;
    id.u.s_tmsi.m_tmsi = 0x01020304;
    PagingRecord *r = cell_add_paging_record(c, 77, &id, 0, PAGING_KIND_BR, nullptr, 7, 1, 255, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->wus_pending, 1);
    const char *kind = "DSUUDDSUUD"; // configuration 1
    const int po = (10 * r->br_po_frame + r->br_po_sf + 1280) % 10240;
    std::vector<int> want;
    for (int t = po - 40 - 1; want.size() < 4; t--)
        if (kind[t % 10] != 'U')
            want.insert(want.begin(), t);
    EXPECT_EQ(10 * r->wus_frame + r->wus_sf, want[0] % 1280);
    std::vector<int> sent;
    for (int t = want[0] - 40; t <= po; t++) {
        start(t);
        enb_mwus_br(c);
        for (int i = 0; i < node->desc.n_wus; i++) {
            EXPECT_EQ(node->desc.wus[i].rep_index, (int)sent.size());
            EXPECT_EQ(node->desc.wus[i].po_frame, po / 10);
            EXPECT_EQ(node->desc.wus[i].po_subframe, po % 10);
            sent.push_back(t);
        }
        if (t == po) {
            EXPECT_EQ(r->wus_pending, 0);
            enb_paging_br(c);
            EXPECT_EQ(c->paging_events, 1);
        }
    }
    EXPECT_EQ(sent, want);
    EXPECT_FALSE(has(log_text(), "MWUS fully overidden"));
}
