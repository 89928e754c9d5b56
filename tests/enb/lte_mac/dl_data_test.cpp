// DL data of LTE UEs: link efficiency and outer loop, bytes needed, TA
// command values, the MAC PDU of a new block (decoded here per TS 36.321
// 6.1.2/6.1.3), the PDSCH entry and DCI fields (TS 36.212 5.3.3.1, TS 36.213
// 7.1.6), HARQ-ACK timing against TS 36.213 Table 10.1.3.1-1, the scheduling
// steps of one UE with their reason codes, and the HARQ resets.
#include "enb/lte_mac/dl_data.h"

#include "../../l2/mac/mac_harness.h"
#include "sched_fixture.h"
#include "test_util.h"

#include "common/hook/hook_host.h"
#include "enb/engine/subframe.h"
#include "enb/engine/tti.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/ul_prep.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libltephy/lte_tbs.h"

#include <cmath>
#include <complex>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

// A scheduler cell with real bearer sets, a subframe node and a PHY log.
struct DlCell : SchedCell {
    TimerWheel wheel{};
    mac_test::LogCapture log{LOG_LEVEL_DEBUG};
    LteDlSfNode *node = nullptr;

    explicit DlCell(int n_rb = 25, int n_ant = 1) : SchedCell(n_rb)
    {
        lte_timer_wheel_init(&wheel, 256, 0);
        cell->dl_mod_cfg.n_antenna_pbch = n_ant;
        cell->rb_params.cfi = 2;
        cell->n_symb_cch = 2;
        cell->p_a = 4;
        cell->pdcch_power = 1.0f;
        cell->cqi_adapt_retx = 0.3f;
        cell->cqi_adapt_prod = 0.3f * 0.1f;
        cell->cqi_adapt_amp = 2.0f;
        cell->mac.dl_max_harq_tx = 4;
        cell->tti.dl_tti = 100;
        cell->rb_params.cur_sf_idx = 0;
        for (int i = 0; i < 20; i++)
            cell->ueo.pdsch_mcs[i] = -1;
        for (ListHead &l : cell->uci_lists)
            init_list_head(&l);
        lte_log_set_level(log.ctx, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
        cell->cell_common.log = log.ctx;
        new_node();
    }
    ~DlCell()
    {
        for (LteUeCtx *ue : ues) {
            ue_harq_reset(ue, 1);
            ue_uci_items_clear(ue->c.serv_cells[0]);
            rbs_free(&ue->c.rbs);
        }
        if (node)
            lte_dl_sf_node_free(node);
        tvk_free(cell->tti.dci);
        cell->tti.dci = nullptr;
        lte_timer_wheel_end(&wheel);
    }
    void new_node()
    {
        if (node)
            lte_dl_sf_node_free(node);
        node = static_cast<LteDlSfNode *>(tvk_mallocz(sizeof(LteDlSfNode)));
        cell->tti.node = node;
        cell->tti.dci_count = 0;
        memset(cell->da.cce_map, 0, sizeof cell->da.cce_map);
        cell->da.used_cce = 0;
        cell->da.rb_map[0] = cell->dl_rb_mask[0];
        cell->da.rb_map[1] = cell->dl_rb_mask[1];
    }
    /// Moves to TTI @p tti with a fresh subframe.
    void at(int tti)
    {
        cell->tti.dl_tti = tti;
        cell->rb_params.cur_sf_idx = tti % 10;
        new_node();
    }
    LteUeCtx *dl_ue(int cqi = 10)
    {
        LteUeCtx *ue = add_ue();
        RbsInit in{};
        in.log = log.ctx;
        in.clock = &wheel;
        rbs_init(&ue->c.rbs, &in);
        UeServCell *s = ue->c.serv_cells[0];
        s->forced_cqi = cqi;
        s->forced_pmi = -1;
        sc_dl_init(s);
        s->n_dl_harq_process = 8;
        s->pmi = -1;
        s->olla_enable = 1;
        s->slice_idx = -1;
        for (float &o : s->olla_cqi_offset)
            o = NAN;
        ue->ue_category = 4;
        for (int32_t &r : ue->res.n3_pucch)
            r = -1;
        return ue;
    }
};

using Bytes = std::vector<uint8_t>;

Bytes
tb_bytes(const DlTbRecord &tb)
{
    const uint8_t *d = static_cast<const uint8_t *>(tvk_ref_data(tb.buf));
    return Bytes(d, d + tb.len);
}

// LTE DL-SCH subPDUs (LCID, payload) read per TS 36.321 6.1.2: fixed-size
// control elements of LCID 27 (1 byte), 28 (6), 29 (1), padding 31.
std::vector<std::pair<int, Bytes>>
decode_lte_dl(const Bytes &pdu)
{
    struct H {
        int lcid, len;
    };
    std::vector<H> hs;
    size_t p = 0;
    for (;;) {
        const int b = pdu.at(p++);
        const int lcid = b & 31;
        const bool e = b & 32;
        int len = -1;
        if (lcid == 27 || lcid == 29)
            len = 1;
        else if (lcid == 28)
            len = 6;
        else if (lcid == 31)
            len = 0;
        else if (e) {
            const int f = pdu.at(p) >> 7;
            len = f ? ((pdu[p] & 0x7F) << 8) | pdu[p + 1] : pdu[p] & 0x7F;
            p += f ? 2 : 1;
        }
        hs.push_back({lcid, len});
        if (!e)
            break;
    }
    std::vector<std::pair<int, Bytes>> out;
    for (auto &h : hs) {
        if (h.len < 0)
            h.len = (int)(pdu.size() - p);
        if (h.lcid == 31 && &h == &hs.back())
            h.len = (int)(pdu.size() - p);
        out.emplace_back(h.lcid,
                         Bytes(pdu.begin() + (long)p, pdu.begin() + (long)(p + (size_t)h.len)));
        p += (size_t)h.len;
    }
    return out;
}

} // namespace

/* ---- Link efficiency and outer loop ---- */

TEST(DlData, LinkEfficiencyAndOuterLoop)
{
    DlCell t;
    LteUeCtx *ue = t.dl_ue(7);
    UeServCell *sc = t.sc(ue);
    // Halfway between CQI 6 and 7 of TS 36.213 Table 7.2.3-1:
    // (1.1758 + 1.4766) / 2.
    sc->olla_cqi_offset[7] = -0.5f;
    EXPECT_NEAR(sc_dl_link_efficiency(sc), 1.3262, 1e-4);
    // Table ends and the 256QAM table.
    sc->olla_cqi_offset[7] = NAN;
    sc->olla_offset = -9;
    EXPECT_FLOAT_EQ(sc_dl_link_efficiency(sc), 0.2f);
    sc->olla_offset = 20;
    EXPECT_FLOAT_EQ(sc_dl_link_efficiency(sc), 5.5547f);
    sc->cqi_table = 1;
    sc->olla_offset = 0;
    EXPECT_FLOAT_EQ(sc_dl_link_efficiency(sc), 2.7305f);
    // The 1024QAM table, CQI 14: 10 x 853 / 1024 (Table 7.2.3-4).
    sc->cqi_table = 2;
    sc->olla_offset = 7;
    EXPECT_NEAR(sc_dl_link_efficiency(sc), 8.3301, 1e-4);
    sc->cqi_table = 0;

    // Seven NACKs from 0: -2.1 clamped to -2; further NACKs stay there.
    sc->olla_offset = 0;
    float expect = 0;
    for (int i = 0; i < 8; i++) {
        sc_olla_update(sc, 1);
        expect = std::max(-2.0f, expect - 0.3f);
        EXPECT_NEAR(sc->olla_offset, expect, 1e-5) << i;
    }
    EXPECT_NEAR(sc->olla_offset, -2.0f, 1e-6);
    // The per-CQI offset of CQI 7 took the loop's value at its first use and
    // then moved with it.
    EXPECT_NEAR(sc->olla_cqi_offset[7], -2.0f, 1e-6);
    for (int i = 0; i < 100; i++)
        sc_olla_update(sc, 0);
    EXPECT_NEAR(sc->olla_offset, 1.0f, 1e-3);
    // Disabled loop: nothing moves.
    sc->olla_enable = 0;
    sc_olla_update(sc, 1);
    EXPECT_NEAR(sc->olla_offset, 1.0f, 1e-3);
}

TEST(DlData, BytesNeededAndTaCommand)
{
    struct {
        int buf, n_cw, ta, act;
        uint32_t bitmap;
        int want;
    } rows[] = {
            {3, 1, 0, 0, 0, 4},       {1, 1, 0, 0, 0, 4},     {0, 1, 0, 0, 0, 0},
            {100, 2, 0, 0, 0, 104},   {10, 1, 1, 0, 0, 12},   {10, 1, 0, 1, 0x1F, 12},
            {10, 1, 0, 1, 0x100, 15}, {3, 2, 1, 1, 0x1E, 12},
    };
    for (auto &r : rows)
        EXPECT_EQ(dl_bytes_needed(r.buf, r.n_cw, r.ta, r.act, r.bitmap), r.want) << r.buf;

    // Command = q + 31 with q the rounded mean of the truncated sum.
    EXPECT_EQ(dl_ta_command_value(-2.5f, 2), 30);
    EXPECT_EQ(dl_ta_command_value(0, 0), 31);
    EXPECT_EQ(dl_ta_command_value(100, 1), 63);
    EXPECT_EQ(dl_ta_command_value(3, 2), 33);
    EXPECT_EQ(dl_ta_command_value(-100, 1), 0);
}

/* ---- MAC PDU ---- */

TEST(DlData, MacPduControlElements)
{
    DlCell t;
    LteUeCtx *ue = t.dl_ue();
    ue->c.ta_due = 1;
    ue->ta_accum.sum = 3;
    ue->ta_accum.count = 2;
    ue->sched.scell_ce_pending = 1;
    ue->scell_act_mask = 0x7; // PCell bit and SCells 1, 2
    DlTbRecord tb{};
    tb.len = 20;
    tb.ndi = 1;
    ue_build_dl_mac_pdu(t.cell, ue, &tb);
    EXPECT_EQ(tb.ndi, 0);
    EXPECT_EQ(tb.n_tx, 0);
    EXPECT_EQ(tb.scell_act_sent, 1);
    EXPECT_EQ(tb.scell_act_bits, 0x6);
    EXPECT_EQ(ue->c.ta_due, 0);
    EXPECT_EQ(ue->ta_accum.count, 0);
    EXPECT_EQ(ue->sched.scell_ce_pending, 0);
    auto subs = decode_lte_dl(tb_bytes(tb));
    bool ta = false, act = false;
    for (auto &[lcid, pl] : subs) {
        if (lcid == 29) {
            ta = true;
            ASSERT_EQ(pl.size(), 1u);
            EXPECT_EQ(pl[0] & 0x3F, 33); // TAG 0, command 33
        } else if (lcid == 27) {
            act = true;
            ASSERT_EQ(pl.size(), 1u);
            EXPECT_EQ(pl[0], 0x06);
        } else {
            EXPECT_EQ(lcid, 31);
        }
    }
    EXPECT_TRUE(ta);
    EXPECT_TRUE(act);
    tvk_ref_clear(reinterpret_cast<void **>(&tb.buf));

    // No room: a one-byte block holds no element; the activation stays
    // pending, the TA command is spent.
    ue->c.ta_due = 1;
    ue->sched.scell_ce_pending = 1;
    DlTbRecord small{};
    small.len = 1;
    ue_build_dl_mac_pdu(t.cell, ue, &small);
    EXPECT_EQ(ue->sched.scell_ce_pending, 1);
    EXPECT_EQ(small.scell_act_sent, 0);
    tvk_ref_clear(reinterpret_cast<void **>(&small.buf));
}

/* ---- PDSCH and DCI ---- */

TEST(DlData, DciMcsOfRetransmissions)
{
    // A retransmission keeps its MCS only when its TBS on the current RB
    // count is the same; otherwise the reserved MCS of its modulation.
    DlTbRecord tb{};
    tb.n_layer = 1;
    tb.n_tx = 0;
    tb.mcs = 12;
    tb.len = 1;
    EXPECT_EQ(pdsch_dci_mcs(&tb, 10, 0, 0), 12); // new block
    tb.n_tx = 1;
    // 64QAM table, MCS 12 is 16QAM at I_TBS 11 (TS 36.213 Table 7.1.7.1-1).
    tb.len = get_transport_block_size(10, 11);
    EXPECT_EQ(pdsch_dci_mcs(&tb, 10, 0, 0), 12);
    EXPECT_EQ(pdsch_dci_mcs(&tb, 12, 0, 0), 30);
    // Special subframe with DwPTS > 6 symbols: 3/4 of 10 RBs = 7.
    tb.len = get_transport_block_size(7, 11);
    EXPECT_EQ(pdsch_dci_mcs(&tb, 10, 1, 0), 12);
    EXPECT_EQ(pdsch_dci_mcs(&tb, 10, 2, 0), 30);
    struct {
        int mcs, cfg, want;
    } rows[] = {{5, 0, 29}, {12, 0, 30}, {20, 0, 31}, {2, 1, 28},
                {8, 1, 29}, {15, 1, 30}, {25, 1, 31}};
    for (auto &r : rows) {
        tb.mcs = (uint8_t)r.mcs;
        tb.len = 3;
        EXPECT_EQ(pdsch_dci_mcs(&tb, 10, 0, r.cfg), r.want) << r.mcs;
    }
}

namespace
{

// A process with block @p t (and @p t2 when >= 0) set, ready for pdsch_tx.
DlDataTransfer *
ready(UeServCell *sc, int h, int n_rb, int t, int t2 = -1, int mcs = 10)
{
    DlDataTransfer *p = &sc->dl_harq[h];
    for (int b : {t, t2}) {
        if (b < 0)
            continue;
        p->tb[b].len = 50;
        p->tb[b].mcs = (uint8_t)mcs;
        p->tb[b].n_layer = 1;
        p->tb[b].buf = static_cast<uint8_t *>(tvk_ref_allocz(53));
    }
    p->n_rb = (uint8_t)n_rb;
    return p;
}

LteDlRbAlloc
type2(int start, int len)
{
    LteDlRbAlloc a{};
    a.type = 2;
    a.start = (uint8_t)start;
    a.length = (uint8_t)len;
    return a;
}

} // namespace

// The TPC field of a DL assignment without an ACK/NACK resource indicator:
// 0 dB with the closed loop off; with it on, the PUCCH command from the
// UE's PUCCH SNR and EPRE (d = EPRE max - EPRE; d >= 0: 0.2 (target - SNR);
// d >= 2: +3 dB, >= 0.5: +1 dB, <= -0.5: -1 dB), the step applied to both
// estimates.
TEST(DlData, PdschTpcFromPucchPower)
{
    struct Case {
        bool dpc;
        float snr, epre, epre_max;
        uint32_t tpc;
        float step;
    };
    const Case table[] = {
            {false, 0, -90, -60, 1, 0}, // loop off: 0 dB, estimates untouched
            {true, 0, -90, -60, 3, 3},  // d = 0.2 x (15 - 0) = 3
            {true, 10, -90, -60, 2, 1}, // d = 1
            {true, 14, -90, -60, 1, 0}, // d = 0.2
            {true, 20, -90, -60, 0, -1}, // d = -1
            {true, 0, -55, -60, 0, -1}, // EPRE above its maximum: d = -5
            {true, 0, -59.8f, -60, 1, 0}, // d = -0.2
    };
    for (const Case &c : table) {
        DlCell t;
        t.cell->dpc = c.dpc;
        t.cell->dpc_pucch_snr_target = 15;
        t.cell->dpc_pucch_epre_max = c.epre_max;
        LteUeCtx *ue = t.dl_ue();
        ue->ulp.pucch_snr = c.snr;
        ue->ulp.pucch_epre = c.epre;
        UeServCell *sc = t.sc(ue);
        ready(sc, 1, 4, 0);
        const LteDlRbAlloc a = type2(3, 4);
        pdsch_tx(sc, ue, 1, 8, 2, DCI_FMT_1A, 1, &a, 27, 0);
        ASSERT_EQ(t.cell->tti.dci_count, 1);
        EXPECT_EQ(t.cell->tti.dci[0].p.tpc, c.tpc) << c.snr << " " << c.epre;
        EXPECT_FLOAT_EQ(ue->ulp.pucch_snr, c.snr + c.step);
        EXPECT_FLOAT_EQ(ue->ulp.pucch_epre, c.epre + c.step);
    }
}

TEST(DlData, PdschDci1aProcess12AndLog)
{
    DlCell t;
    LteUeCtx *ue = t.dl_ue();
    ue->fdd_ack_delay = 8;
    UeServCell *sc = t.sc(ue);
    sc->n_dl_harq_process = 16;
    ready(sc, 12, 4, 0);
    const LteDlRbAlloc a = type2(3, 4);
    pdsch_tx(sc, ue, 12, 8, 2, DCI_FMT_1A, 1, &a, 27, 0);
    ASSERT_EQ(t.cell->tti.dci_count, 1);
    const LteDciRecord &d = t.cell->tti.dci[0];
    EXPECT_EQ(d.format, LTE_DCI_FORMAT_1A);
    EXPECT_EQ(d.p.alloc_flag, 1u); // bit 3 of process 12
    EXPECT_EQ(d.p.harq_id, 4u);
    EXPECT_EQ(d.p.harq_extra_bits, 0u);
    EXPECT_EQ(d.p.rb_assign, (uint32_t)(25 * 3 + 3)); // RIV: N (L - 1) + S
    EXPECT_EQ(d.p.tpc, 1u);
    EXPECT_EQ(d.cce_index, 8);
    EXPECT_EQ(sc->dl_harq[12].state, DL_DT_WAIT_ACK);
    EXPECT_EQ(sc->dl_harq[12].ack_tti, 108);
    EXPECT_EQ(sc->dl_harq[12].tb[0].n_tx, 1);
    ASSERT_EQ(t.node->desc.n_pdsch, 1);
    const LtePdschEntry &e = t.node->desc.pdsch[0];
    EXPECT_EQ(e.rnti, ue->c.rnti);
    EXPECT_EQ(e.n_codeword, 1);
    EXPECT_EQ(e.rb_alloc[0].n_ranges, 1);
    EXPECT_EQ(e.rb_alloc[0].ranges[0].start, 3);
    EXPECT_EQ(e.rb_alloc[0].ranges[0].len, 4);
    EXPECT_EQ(e.cw[0].tb_len, 50);
    const std::string text = t.log.text();
    EXPECT_NE(text.find("harq=12 k1=8 prb=3:4 tx=port0 CW0: tb_len=50 mod=4 rv_idx=0 cr=0.00 "
                        "retx=0"),
              std::string::npos)
            << text;
}

TEST(DlData, PdschTwoCodewordsAndSwap)
{
    DlCell t(50, 2);
    LteUeCtx *ue = t.dl_ue();
    UeServCell *sc = t.sc(ue);
    sc->n_dl_harq_process = 8;
    sc->tm = 4;
    sc->pmi = 1;

    // Two blocks, block 0 at MCS 0 with rv 1: sent with rv 0.
    DlDataTransfer *p = ready(sc, 0, 4, 0, 1, 0);
    p->tb[0].rv_idx = 1;
    p->tb[1].rv_idx = 1;
    p->tb[1].mcs = 7;
    p->tb[0].n_tx = p->tb[1].n_tx = 1;
    p->tb[0].len = get_transport_block_size(4, 0);
    p->tb[1].len = get_transport_block_size(4, 7);
    LteDlRbAlloc a{};
    a.type = 0;
    a.rbg_bitmap = 1u << (t.cell->rb_map.n_rbg - 1); // RBG 0
    pdsch_tx(sc, ue, 0, 0, 2, DCI_FMT_2, 2, &a, 40, 0);
    const LteDciRecord &d = t.cell->tti.dci[0];
    EXPECT_EQ(d.p.rv[0], 0u);
    EXPECT_EQ(d.p.rv[1], 1u);
    EXPECT_EQ(d.p.mcs[0], 0u);
    EXPECT_EQ(d.p.mcs[1], 7u);
    EXPECT_EQ(d.p.precoding, 1u); // two blocks: the PMI
    EXPECT_EQ(d.p.alloc_flag, 0u);
    EXPECT_EQ(d.p.rb_assign, a.rbg_bitmap);
    EXPECT_EQ(t.node->desc.pdsch[0].n_codeword, 2);
    EXPECT_EQ(t.node->desc.pdsch[0].tx_mode, 3);

    // Only block 1 pending: it rides on codeword 0, " tb_swap=1".
    t.at(101);
    DlDataTransfer *q = ready(sc, 1, 4, 1);
    q->tb[1].n_tx = 1;
    q->tb[1].len = get_transport_block_size(4, 9);
    q->tb[1].mcs = 9;
    pdsch_tx(sc, ue, 1, 4, 2, DCI_FMT_2, 1, &a, 40, 0);
    EXPECT_EQ(q->cw_to_tb[0], 1);
    const LteDciRecord &d2 = t.cell->tti.dci[t.cell->tti.dci_count - 1];
    EXPECT_EQ(d2.p.mcs[0], 9u);
    EXPECT_EQ(d2.p.precoding, 2u); // one block of one layer: PMI + 1
    const std::string text = t.log.text();
    EXPECT_NE(text.find("harq=1 k1=4 prb=0:3 tx=mimo nl=1 tb_swap=1 CW0:"), std::string::npos)
            << text;
}

TEST(DlData, DciType1Packing)
{
    // TS 36.213 7.1.6.2: subset (ceil(log2 P) bits), shift (1 bit), bitmap.
    DlCell t(50); // P = 3, type-1 width 17 - 2 - 1 = 14
    ASSERT_EQ(t.cell->rb_map.rbg_size, 3);
    const int w = t.cell->rb_map.type1_width;
    ASSERT_EQ(w, 14);
    LteUeCtx *ue = t.dl_ue();
    UeServCell *sc = t.sc(ue);
    sc->n_dl_harq_process = 8;
    ready(sc, 0, 2, 0);
    LteDlRbAlloc a{};
    a.type = 1;
    a.subset = 2;
    a.shift = 1;
    a.type1_bitmap = 0x3;
    pdsch_tx(sc, ue, 0, 0, 2, DCI_FMT_1, 1, &a, 40, 0);
    const LteDciRecord &d = t.cell->tti.dci[0];
    EXPECT_EQ(d.p.alloc_flag, 1u);
    EXPECT_EQ(d.p.rb_assign, (2u << 15) | (1u << 14) | 0x3u);
}

namespace
{

int
hook_modify(TvkHookCtx *, TvkHookPoint *pt)
{
    // Point 2 (LTE MAC PDU): a copy whose first byte is replaced.
    if (pt->id == TVK_HOOK_LTE_MAC_PDU && pt->copy(pt, pt->data_len) == 0)
        pt->data[0] = 0x5A;
    return 0;
}

} // namespace

TEST(DlData, HookModifiesThePdu)
{
    DlCell t;
    TvkHookCtx *ctx = tvk_hook_ctx_new(nullptr);
    ASSERT_NE(ctx, nullptr);
    ctx->modify = hook_modify;
    t.enb->data_hook = ctx;
    LteUeCtx *ue = t.dl_ue();
    DlTbRecord tb{};
    tb.len = 12;
    ue_build_dl_mac_pdu(t.cell, ue, &tb);
    EXPECT_EQ(tb_bytes(tb)[0], 0x5A);
    tvk_ref_clear(reinterpret_cast<void **>(&tb.buf));
    t.enb->data_hook = nullptr;
    tvk_hook_ctx_free(ctx);
}

// DCI fields and transmission scheme by format (TS 36.212 5.3.3.1, TS 36.213
// 7.1): one block of one or two layers, or two blocks.
TEST(DlData, DciFieldsByFormat)
{
    struct Row {
        int fmt, tm, ant, pmi, blocks, layers;
        int scheme, precoding, ports_scid_layers;
        const char *what;
    } rows[] = {
            {DCI_FMT_1, 1, 1, -1, 1, 1, 0, 0, 0, "format 1, one port"},
            {DCI_FMT_1, 2, 2, -1, 1, 1, 1, 0, 0, "format 1, transmit diversity"},
            {DCI_FMT_1, 7, 2, -1, 1, 1, 5, 0, 0, "format 1, port 5 in mode 7"},
            {DCI_FMT_1B, 6, 2, 3, 1, 1, 3, 3, 0, "1B: the PMI"},
            {DCI_FMT_1B, 6, 2, -1, 1, 1, 3, 0, 0, "1B without PMI: 0"},
            {DCI_FMT_1D, 5, 2, 2, 1, 1, 4, 2, 0, "1D: multi-user"},
            {DCI_FMT_2, 4, 2, -1, 1, 1, 1, 0, 0, "2: one layer, no PMI: diversity"},
            {DCI_FMT_2, 4, 2, 1, 1, 2, 3, 1 + 1 + 17, 0, "2: one block, two layers"},
            {DCI_FMT_2, 4, 4, 5, 2, 4, 3, 5 + 34, 0, "2: two blocks, four layers"},
            {DCI_FMT_2A, 3, 2, -1, 1, 1, 1, 0, 0, "2A: one layer: diversity"},
            {DCI_FMT_2A, 3, 2, -1, 1, 2, 2, 1, 0, "2A: one block, two layers"},
            {DCI_FMT_2A, 3, 4, -1, 2, 3, 2, 1, 0, "2A: two blocks, four antennas"},
            {DCI_FMT_2C, 9, 2, 0, 1, 1, 7, 0, 0, "2C: one layer, port 7, scid 0"},
            {DCI_FMT_2C, 9, 2, 0, 2, 2, 7, 0, 0, "2C: two layers"},
            // TS 36.212 Table 5.3.3.1.5C-1, two codewords: 3 layers is value 2.
            {DCI_FMT_2C, 9, 4, 0, 2, 3, 7, 0, 2, "2C: three layers"},
            {DCI_FMT_2C, 9, 4, 0, 1, 3, 7, 0, 5, "2C: one codeword, three layers"},
    };
    for (const Row &r : rows) {
        DlCell t(50, r.ant);
        LteUeCtx *ue = t.dl_ue();
        UeServCell *sc = t.sc(ue);
        sc->tm = (int8_t)r.tm;
        sc->pmi = (int16_t)r.pmi;
        DlDataTransfer *p = ready(sc, 0, 3, 0, r.blocks == 2 ? 1 : -1);
        if (r.blocks == 2) {
            p->tb[0].n_layer = (uint8_t)(r.layers / 2);
            p->tb[1].n_layer = (uint8_t)(r.layers - r.layers / 2);
        } else {
            p->tb[0].n_layer = (uint8_t)r.layers;
        }
        const LteDlRbAlloc a = r.fmt == DCI_FMT_1B || r.fmt == DCI_FMT_1D ? type2(0, 3) : [&] {
            LteDlRbAlloc x{};
            x.rbg_bitmap = 1u << (t.cell->rb_map.n_rbg - 1);
            return x;
        }();
        pdsch_tx(sc, ue, 0, 0, 2, r.fmt, r.blocks, &a, 40, 0);
        SCOPED_TRACE(r.what);
        ASSERT_EQ(t.cell->tti.dci_count, 1);
        const LteDciRecord &d = t.cell->tti.dci[0];
        const LtePdschEntry &e = t.node->desc.pdsch[0];
        EXPECT_EQ(e.tx_mode, r.scheme);
        EXPECT_EQ(d.p.precoding, (uint32_t)r.precoding);
        if (r.fmt == DCI_FMT_2C) {
            EXPECT_EQ(d.p.ports_scid_layers, (uint32_t)r.ports_scid_layers);
        }
        if (r.scheme == 5 || r.scheme == 7) {
            EXPECT_NE(e.weights, nullptr);
        }
        if (r.blocks == 1 && r.fmt >= DCI_FMT_2) {
            // The unused block: MCS 0 with rv 1.
            EXPECT_EQ(d.p.mcs[1], 0u);
            EXPECT_EQ(d.p.rv[1], 1u);
        }
    }
}

TEST(DlData, CarrierIndicatorAndTestModelSplit)
{
    DlCell t(25);
    LteUeCtx *ue = t.dl_ue();
    UeServCell *sc = t.sc(ue);
    sc->cross_carrier = 1;
    sc->serv_cell_index = 3;
    // Boosted PRBs 0..4 in every subframe, 3 dB, deboosted QPSK.
    LteCellTestModel &tm = t.cell->test_model;
    tm.enabled = 1;
    tm.sf_count = 20;
    for (auto &b : tm.boosted)
        b[0] = 0x1F;
    tm.boosted_amp = std::pow(10.0f, 3.0f / 20.0f);
    tm.deboosted_constellation = 1;
    ready(sc, 0, 25, 0);
    const LteDlRbAlloc a = type2(0, 25);
    pdsch_tx(sc, ue, 0, 0, 2, DCI_FMT_1A, 1, &a, 27, 0);
    const LteDciRecord &d = t.cell->tti.dci[0];
    EXPECT_EQ(d.p.cif_present, 1u);
    EXPECT_EQ(d.p.cif, 3u);
    ASSERT_EQ(t.node->desc.n_pdsch, 2);
    const LtePdschEntry &b = t.node->desc.pdsch[0], &o = t.node->desc.pdsch[1];
    EXPECT_EQ(b.rb_alloc[0].n_prb, 5);
    EXPECT_EQ(o.rb_alloc[0].n_prb, 20);
    EXPECT_EQ(o.rnti, ue->c.rnti + 1);
    EXPECT_EQ(o.cw[0].mod, 1);
    EXPECT_NE(o.cw[0].tb_buf, b.cw[0].tb_buf);
    const double bb = std::pow(10.0, 3.0 / 20.0);
    EXPECT_NEAR(b.gain, bb, 1e-4);
    EXPECT_NEAR(o.gain, std::sqrt((25 - bb * bb * 5) / 20.0), 1e-4);
}

/* ---- HARQ-ACK timing ---- */

TEST(DlData, TddAckDelayAgainstAssociationSets)
{
    // TS 36.213 Table 10.1.3.1-1: DL association sets K per UL subframe.
    const std::vector<std::vector<std::vector<int>>> K = {
            {{}, {}, {6}, {}, {4}, {}, {}, {6}, {}, {4}},
            {{}, {}, {7, 6}, {4}, {}, {}, {}, {7, 6}, {4}, {}},
            {{}, {}, {8, 7, 4, 6}, {}, {}, {}, {}, {8, 7, 4, 6}, {}, {}},
            {{}, {}, {7, 6, 11}, {6, 5}, {5, 4}, {}, {}, {}, {}, {}},
            {{}, {}, {12, 8, 7, 11}, {6, 5, 4, 7}, {}, {}, {}, {}, {}, {}},
            {{}, {}, {13, 12, 9, 8, 7, 5, 4, 11, 6}, {}, {}, {}, {}, {}, {}, {}},
            {{}, {}, {7}, {7}, {5}, {}, {}, {7}, {7}, {}},
    };
    // UL/DL configurations (TS 36.211 Table 4.2-2).
    const char *cfg[7] = {"DSUUUDSUUU", "DSUUDDSUUD", "DSUDDDSUDD", "DSUUUDDDDD",
                          "DSUUDDDDDD", "DSUDDDDDDD", "DSUUUDSUUD"};
    for (int c = 0; c < 7; c++)
        for (int n = 0; n < 10; n++)
            for (int k : K[c][n]) {
                const int dl = ((n - k) % 10 + 10) % 10;
                ASSERT_NE(cfg[c][dl], 'U');
                EXPECT_EQ(dl_tdd_ack_k(c, dl), k) << "cfg " << c << " ul " << n;
            }
}

TEST(DlData, AckBookingFddAndTdd)
{
    DlCell t;
    LteUeCtx *ue = t.dl_ue();
    UeServCell *sc = t.sc(ue);
    int dai = -1;
    EXPECT_EQ(pdsch_schedule_ack_nack(sc, ue, 3, &dai), 4);
    EXPECT_EQ(dai, 0);
    EXPECT_EQ(sc->dl_harq[3].ack_tti, 104);
    EXPECT_EQ(ue->ack_ring[104 % UE_ACK_RING].sc_mask, 1);
    EXPECT_EQ(sc->ack_slot[104 % UE_ACK_RING].count, 1);
    EXPECT_EQ(sc->ack_slot[104 % UE_ACK_RING].proc[0], 3);

    // TDD configuration 2, bundling: subframes 4, 5, 6, 8 of a frame all
    // report in subframe 2 of the next; the DAI counts them.
    t.cell->is_tdd = 1;
    t.cell->uldl_config = 2;
    int want_dai = 0;
    for (int sf : {4, 5, 6, 8}) {
        t.cell->tti.dl_tti = 200 + sf;
        const int k = pdsch_schedule_ack_nack(sc, ue, sf, &dai);
        EXPECT_EQ(200 + sf + k, 212);
        EXPECT_EQ(dai, want_dai++);
    }
    EXPECT_EQ(sc->ack_slot[212 % UE_ACK_RING].count, 4);
}

/* ---- Scheduling of one UE ---- */

TEST(DlData, ScheduleNewTransmissionAndReasons)
{
    DlCell t;
    LteUeCtx *ue = t.dl_ue(12);
    UeServCell *sc = t.sc(ue);
    SchedTtiRecord rec{};
    rec.dl_rb_cap = 25;

    // Nothing to send.
    EXPECT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_R_DAT);

    // A TA command is data: a new block with the TA element.
    ue->c.ta_due = 1;
    const uint64_t before[2] = {t.cell->da.rb_map[0], t.cell->da.rb_map[1]};
    ASSERT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_OK);
    const DlDataTransfer *p = &sc->dl_harq[0];
    EXPECT_EQ(p->state, DL_DT_WAIT_ACK);
    EXPECT_GE(p->tb[0].len, 2);
    EXPECT_EQ(p->tb[0].n_tx, 1);
    EXPECT_EQ(rb_count_free(before[0], before[1]) -
                      rb_count_free(t.cell->da.rb_map[0], t.cell->da.rb_map[1]),
              p->n_rb);
    ASSERT_EQ(t.cell->tti.dci_count, 1);
    EXPECT_EQ(t.node->desc.n_pdsch, 1);
    EXPECT_EQ(sc->mcs_stat.count, 1);
    bool ta = false;
    for (auto &[lcid, pl] : decode_lte_dl(tb_bytes(p->tb[0])))
        ta |= lcid == 29;
    EXPECT_TRUE(ta);

    // Every process busy: code 7.
    for (int h = 1; h < 8; h++)
        sc->dl_harq[h].state = DL_DT_WAIT_ACK;
    ue->c.ta_due = 1;
    EXPECT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_R_HRQ);
    for (int h = 1; h < 8; h++)
        sc->dl_harq[h].state = DL_DT_FREE;

    // No CCE left: code 2, nothing committed.
    t.at(101);
    memset(t.cell->da.cce_map, 1, sizeof t.cell->da.cce_map);
    t.cell->da.used_cce = t.cell->da.n_cce;
    EXPECT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_R_CCE);
    EXPECT_EQ(t.node->desc.n_pdsch, 0);
    EXPECT_EQ(rb_count_free(t.cell->da.rb_map[0], t.cell->da.rb_map[1]), 25);

    // No RB left: code 8.
    t.at(102);
    t.cell->da.rb_map[0] = ~0ull;
    EXPECT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_R_RB);
}

TEST(DlData, ScheduleSliceAndAckResource)
{
    DlCell t;
    LteUeCtx *ue = t.dl_ue();
    UeServCell *sc = t.sc(ue);
    SchedTtiRecord rec{};
    LteRanSlice slice{};
    t.cell->ran_slices = &slice;
    t.cell->ran_slice_count = 1;
    sc->slice_idx = 0;
    ue->c.ta_due = 1;
    EXPECT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_R_SLC);
    slice.dl_max_rb[100 % 128] = 3;
    ASSERT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_OK);
    EXPECT_LE(sc->dl_harq[0].n_rb, 3);
    t.cell->ran_slices = nullptr;
    t.cell->ran_slice_count = 0;
    sc->slice_idx = -1;

    // Format 3 feedback: the first free configured resource gives an_index,
    // carried in the TPC field; with every resource taken, code 3 and the
    // PDCCH given back.
    t.at(110);
    ue->dl_ack_mode = DL_ACK_MODE_PUCCH3;
    ue->res.n3_pucch[0] = 5;
    ue->res.n3_pucch[1] = 6;
    ue->c.ta_due = 1;
    ASSERT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_OK);
    EXPECT_EQ(ue->ack_ring[114 % UE_ACK_RING].an_index, 1);
    EXPECT_EQ(t.cell->tti.dci[t.cell->tti.dci_count - 1].p.tpc, 0u);

    LteUeCtx *ue2 = t.dl_ue();
    ue2->dl_ack_mode = DL_ACK_MODE_PUCCH3;
    ue2->res.n3_pucch[0] = 5;
    ue2->c.ta_due = 1;
    const int cce_before = t.cell->da.used_cce;
    EXPECT_EQ(dl_schedule_ue(t.cell, t.sc(ue2), &rec), SCHED_R_AN);
    EXPECT_EQ(t.cell->da.used_cce, cce_before);
}

TEST(DlData, RetransmissionRules)
{
    DlCell t(50, 2);
    LteUeCtx *ue = t.dl_ue();
    UeServCell *sc = t.sc(ue);
    sc->tm = 4;
    sc->ri = 1;
    sc->pmi = 0;
    sc->n_dl_harq_process = 8;
    SchedTtiRecord rec{};

    // Two blocks pending, rank dropped to 1: only the first block goes.
    DlDataTransfer *p = ready(sc, 2, 6, 0, 1);
    p->tb[0].n_tx = p->tb[1].n_tx = 1;
    p->state = DL_DT_WAIT_RETX;
    p->sf = 0;
    ASSERT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_OK);
    EXPECT_EQ(p->state, DL_DT_WAIT_ACK);
    EXPECT_EQ(p->n_codeword, 1);
    EXPECT_EQ(p->cw_to_tb[0], 0);
    EXPECT_EQ(p->tb[0].n_tx, 2);
    EXPECT_EQ(p->tb[1].n_tx, 1);
    EXPECT_EQ(p->n_rb, 6);
    // A block of 50 bytes is no TBS of MCS 10 on 6 RBs: the reserved MCS of
    // 16QAM.
    const LteDciRecord &d = t.cell->tti.dci[t.cell->tti.dci_count - 1];
    EXPECT_EQ(d.p.mcs[0], 30u);

    // TDD: a block first sent in a special subframe waits for one.
    t.cell->is_tdd = 1;
    t.cell->uldl_config = 1;
    const char *pat = "DSUUDDSUUD";
    for (int k = 0; k < 10; k++)
        t.cell->sf_type[k] = (uint8_t)(pat[k] == 'U' ? 1 : pat[k] == 'S' ? 2 : 0);
    DlDataTransfer *q = ready(sc, 3, 4, 0);
    q->tb[0].n_tx = 1;
    q->state = DL_DT_WAIT_RETX;
    q->sf = 1; // special
    p->state = DL_DT_WAIT_ACK;
    t.at(204); // normal DL subframe
    EXPECT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_R_DAT);
    EXPECT_EQ(q->state, DL_DT_WAIT_RETX);
    t.at(206); // special subframe
    t.cell->dwpts_len = 10;
    ASSERT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_OK);
    EXPECT_EQ(q->state, DL_DT_WAIT_ACK);
}

TEST(DlData, FixedMcsFromCqiFallsBackToAutomatic)
{
    DlCell t;
    LteUeCtx *ue = t.dl_ue(9);
    UeServCell *sc = t.sc(ue);
    SchedTtiRecord rec{};
    for (int i = 0; i < 20; i++)
        t.cell->ueo.pdsch_mcs[i] = 100;
    for (int i = 0; i < 16; i++)
        t.cell->ueo.pdsch_mcs_from_cqi[i] = -1;
    t.cell->ueo.force_dl_schedule = 1;
    ASSERT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_OK);
    const int auto_mcs = sc->dl_harq[0].tb[0].mcs;
    // A fixed MCS of 4 for CQI 9.
    t.at(101);
    t.cell->ueo.pdsch_mcs_from_cqi[9] = 4;
    ASSERT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_OK);
    EXPECT_EQ(sc->dl_harq[1].tb[0].mcs, 4);
    EXPECT_NE(auto_mcs, 4);
}

/* ---- Resets ---- */

TEST(DlData, HarqResets)
{
    DlCell t;
    LteUeCtx *ue = t.dl_ue();
    UeServCell *sc = t.sc(ue);
    sc->n_dl_harq_process = 8;
    DlDataTransfer *a = ready(sc, 0, 2, 0);
    a->state = DL_DT_WAIT_ACK;
    a->tb[0].scell_act_sent = 1;
    DlDataTransfer *b = &sc->dl_harq[1];
    b->state = DL_DT_WAIT_ACK; // holds no block
    sc->ul_harq[0].state = UL_DT_WAIT_ACK;
    sc->ul_harq[0].tb_len = 10;
    sc->ul_harq[1].state = UL_DT_WAIT_RX;

    sc_harq_reset(sc, 0);
    EXPECT_EQ(a->state, DL_DT_WAIT_RETX);
    EXPECT_EQ(b->state, DL_DT_FREE);
    EXPECT_EQ(sc->ul_harq[0].state, UL_DT_WAIT_RETX);
    EXPECT_EQ(sc->ul_harq[1].state, UL_DT_NONE);
    EXPECT_TRUE(ue->sched.dl_retx_mask & 1);

    int dai;
    pdsch_schedule_ack_nack(sc, ue, 0, &dai);
    ue_harq_reset(ue, 1);
    EXPECT_EQ(a->state, DL_DT_FREE);
    EXPECT_EQ(a->tb[0].len, 0);
    EXPECT_EQ(a->tb[0].buf, nullptr);
    EXPECT_EQ(ue->sched.scell_ce_pending, 1);
    EXPECT_EQ(sc->ul_harq[0].state, UL_DT_NONE);
    EXPECT_EQ(sc->ul_harq[0].tb_len, 0);
    EXPECT_EQ(ue->ack_ring[104 % UE_ACK_RING].sc_mask, 0);
    EXPECT_EQ(sc->ack_slot[104 % UE_ACK_RING].count, 0);
    EXPECT_FALSE(ue->sched.dl_retx_mask & 1);
}

/* ---- Test UE feedback ---- */

TEST(DlData, TestUeFeedbackStates)
{
    for (int err : {-1, 0}) {
        DlCell t;
        LteUeCtx *ue = t.dl_ue();
        UeServCell *sc = t.sc(ue);
        ue->sched.test_ue = 1;
        t.cell->test_mode_type = 2;
        t.cell->test_dl_error = err;
        t.cell->ueo.force_dl_schedule = 1;
        SchedTtiRecord rec{};
        ASSERT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_OK);
        // Four TTIs later the feedback is due.
        int tx = 1;
        for (int tti = 101; tti <= 130; tti++) {
            t.at(tti);
            if (dl_schedule_ue(t.cell, sc, &rec) == SCHED_OK)
                tx++;
        }
        if (err == 0) {
            // ACK every time: a new block every TTI, never a retransmission.
            EXPECT_EQ(tx, 31);
            EXPECT_EQ(sc->dl_retx_count, 0);
        } else {
            // DTX: retransmissions up to dl_max_harq_tx, then dropped.
            EXPECT_GT(sc->dl_retx_count, 0);
            EXPECT_EQ(sc->dl_harq[0].tb[0].rv_idx, 0); // DTX keeps the rv
        }
    }
}

/* ---- Precoding ---- */

TEST(DlData, PrecodingWeights)
{
    using C = std::complex<double>;
    CFloat w[64];
    // 2 ports, 1 layer (TS 36.211 Table 6.3.4.2.3-1): [1, j] / sqrt 2.
    pdsch_precoding_matrix(w, 2, 1, 2, 2);
    EXPECT_NEAR(w[1].im, 1 / std::sqrt(2.0), 1e-6);
    // 4 ports: W_n = I - 2 u u^H / u^H u (TS 36.211 Table 6.3.4.2.3-2),
    // u_12 = [1 -1 -1 1], two layers: columns {1, 2} / sqrt 2.
    const C u[4] = {1, -1, -1, 1};
    pdsch_precoding_matrix(w, 4, 2, 4, 12);
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 4; i++) {
            C x = (i == c ? 1.0 : 0.0) - 2.0 * u[i] * std::conj(u[c]) / 4.0;
            x /= std::sqrt(2.0);
            EXPECT_NEAR(w[i * 2 + c].re, x.real(), 1e-6) << i << c;
            EXPECT_NEAR(w[i * 2 + c].im, x.imag(), 1e-6) << i << c;
        }
    // 8 ports, one layer (TS 36.213 Table 7.2.4-1): i1 = 2, i2 = 2 gives
    // W_{4,2} = [v_4; phi_2 v_4] / sqrt 8 with phi_2 = e^{j pi} = -1.
    pdsch_precoding_matrix(w, 8, 1, 8, 3);
    for (int k = 0; k < 4; k++) {
        const C v = std::polar(1.0, 2 * M_PI * 4 * k / 32) / std::sqrt(8.0);
        const C v2 = -v;
        EXPECT_NEAR(w[k].re, v.real(), 1e-6);
        EXPECT_NEAR(w[k + 4].re, v2.real(), 1e-6);
        EXPECT_NEAR(w[k + 4].im, v2.imag(), 1e-6);
    }
    // Every codebook entry has orthogonal unit-norm columns scaled by 1/sqrt(layers).
    for (int ports : {2, 4, 8})
        for (int layers = 1; layers <= (ports == 2 ? 2 : ports == 4 ? 4 : 8); layers++)
            for (int pmi = 0; pmi < 16; pmi++) {
                pdsch_precoding_matrix(w, ports, layers, ports, pmi);
                for (int a = 0; a < layers; a++)
                    for (int b = 0; b < layers; b++) {
                        C s = 0;
                        for (int i = 0; i < ports; i++)
                            s += std::conj(C(w[i * layers + a].re, w[i * layers + a].im)) *
                                 C(w[i * layers + b].re, w[i * layers + b].im);
                        EXPECT_NEAR(std::abs(s), a == b ? 1.0 / layers : 0.0, 1e-5)
                                << ports << " " << layers << " " << pmi;
                    }
            }
}

/* ---- tshark on the recorded PDUs ---- */

namespace
{

std::string
run_cmd(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace

// Three blocks of one UE recorded by pdsch_tx: a TA command with padding, an
// SCell activation element, a contention resolution identity; tshark's
// MAC-LTE dissector reads them back.
TEST(DlData, TsharkDecodesTheRecordedBlocks)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        NORVEX_SKIP("tshark is not installed");
    DlCell t;
    char path[] = "/tmp/dl_data_pcap_XXXXXX";
    close(mkstemp(path));
    PcapParams pp = {path, LTE_PCAP_LINKTYPE_MAC_LTE, 0, 0, 4096};
    t.enb->pcap.writer = lte_pcap_open(&pp);
    ASSERT_NE(t.enb->pcap.writer, nullptr);
    LteUeCtx *ue = t.dl_ue(12);
    UeServCell *sc = t.sc(ue);
    SchedTtiRecord rec{};

    ue->c.ta_due = 1;
    ue->ta_accum.sum = -2.5f;
    ue->ta_accum.count = 2;
    ASSERT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_OK);
    t.at(101);
    ue->sched.scell_ce_pending = 1;
    ue->scell_act_mask = 0x5;
    ASSERT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_OK);
    t.at(102);
    const uint8_t id[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    rbs_set_ue_cri(&ue->c.rbs, id);
    ue->c.ta_due = 1;
    ASSERT_EQ(dl_schedule_ue(t.cell, sc, &rec), SCHED_OK);
    lte_pcap_close(t.enb->pcap.writer);
    t.enb->pcap.writer = nullptr;

    const std::string out = run_cmd(
            "tshark -r " + std::string(path) +
            " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
            " -V 2>&1");
    unlink(path);
    if (out.find("MAC-LTE") == std::string::npos)
        NORVEX_SKIP("tshark did not decode MAC-LTE: " << out.substr(0, 300));
    auto frame = [&](int k) {
        const size_t a = out.find("Frame " + std::to_string(k) + ":");
        const size_t b = out.find("Frame " + std::to_string(k + 1) + ":");
        return a == std::string::npos ? std::string() : out.substr(a, b - a);
    };
    const std::string f1 = frame(1), f2 = frame(2), f3 = frame(3);
    for (const std::string *f : {&f1, &f2, &f3}) {
        EXPECT_NE(f->find("[RNTI Type: C-RNTI (3)]"), std::string::npos) << *f;
        EXPECT_NE(f->find("[RNTI: 100]"), std::string::npos) << *f;
        EXPECT_NE(f->find("LCID: Padding (0x1f)"), std::string::npos) << *f;
    }
    // TA: -2.5 over two estimates is command 30.
    EXPECT_NE(f1.find("LCID: Timing Advance (0x1d)"), std::string::npos) << f1;
    EXPECT_NE(f1.find("Timing Advance Command: 30"), std::string::npos) << f1;
    EXPECT_NE(f1.find("[HARQ Id: 0]"), std::string::npos) << f1;
    EXPECT_NE(f1.find("[Subframe: 0]"), std::string::npos) << f1;
    // Activation of the SCell of index 2 only.
    EXPECT_NE(f2.find("LCID: Activation/Deactivation (0x1b)"), std::string::npos) << f2;
    EXPECT_NE(f2.find("SCell Index 2 Status: Activated"), std::string::npos) << f2;
    EXPECT_NE(f2.find("SCell Index 1 Status: Deactivated"), std::string::npos) << f2;
    EXPECT_NE(f2.find("[HARQ Id: 1]"), std::string::npos) << f2;
    // Contention resolution first, then the TA command without estimates (31).
    EXPECT_NE(f3.find("LCID: UE Contention Resolution Identity (0x1c)"), std::string::npos) << f3;
    EXPECT_NE(f3.find("UE Contention Resolution Identity: 112233445566"), std::string::npos) << f3;
    EXPECT_NE(f3.find("Timing Advance Command: 31"), std::string::npos) << f3;
    EXPECT_LT(f3.find("(0x1c)"), f3.find("(0x1d)"));
    const DlDataTransfer &p = sc->dl_harq[2];
    char phy[200];
    snprintf(phy, sizeof phy,
             "DCI_Format=1A Res_Alloc=2 Aggr_Level=%d MCS=%d RV=0 Res_Block_len=%d"
             " HARQ_id=2 NDI=%d)",
             1 << t.cell->tti.dci[0].log2_aggr, p.tb[0].mcs, p.n_rb, p.tb[0].ndi);
    EXPECT_NE(f3.find(phy), std::string::npos) << phy << "\n" << f3;
}
