// Transmit side and entity set-up: FIFO limits, numbering and COUNT wrap,
// security flags, status reports, discard timer, data hooks.
#include "pdcp_harness.h"

#include "libcutils/alloc.h"

#include <string>

using namespace pdcp_test;

namespace
{

TEST(PdcpInit, WidthsThresholdsAndPeriods)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 18, 0, &wh.w);
    c.discard_timer = 12;
    c.rohc = 1;
    c.max_cid = 16;
    c.profile0x0002 = 1;
    Entity e(c);
    EXPECT_EQ(e->tx_h_len, 3);
    EXPECT_EQ(e->tx_count_thres, 0xFFFF0000u);
    EXPECT_EQ(e->discard_period, 10);
    EXPECT_EQ(e->comp->cfg.large_cid, 1);
    EXPECT_EQ(e->decomp->cfg.large_cid, 1);
    pdcp_set_split(e, 0, 0.25f);
    EXPECT_EQ(e->split.active, 1);
    EXPECT_EQ(e->split.primary_weight, 2500);
    EXPECT_EQ(e->split.secondary_weight, 7500);
    pdcp_set_split(e, 0, 1.0f);
    EXPECT_EQ(e->split.active, 0);
    EXPECT_EQ(e->split.balance, 1);

    c.discard_timer = 100;
    c.rohc = 0;
    Entity e2(c);
    EXPECT_EQ(e2->discard_period, 50);

    PdcpConfig l = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    Entity e3(l);
    EXPECT_EQ(e3->last_submitted_sn, 4095u);
    EXPECT_EQ(e3->tx_count_thres, 0xFFFFFFFFu >> 12);
    EXPECT_EQ(e3->rx_window, 2048u);
}

TEST(PdcpInitDeath, RefusesWidthsTheBearerLayerNeverPasses)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_SRB, 12, 0, &wh.w);
    EXPECT_DEATH(pdcp_init(&c), "s->config.rat == PDCP_RAT_LTE && s->config.tx_sn_bits == 5");
    PdcpConfig m = make_config(PDCP_RAT_NR, PDCP_MODE_MRB, 12, 0, &wh.w);
    m.kpi.update_stats = [](void *, const PdcpKpiRecord *) {};
    EXPECT_DEATH(pdcp_init(&m), "s->config.kpi.update_stats == NULL");
}

struct FifoCase {
    int mode;
    int expect_queued;    ///< SDUs queued after the 1500-byte one
    int expect_first_tag; ///< tag of the FIFO head
};

class PdcpFifo : public ::testing::TestWithParam<FifoCase>
{
};

TEST_P(PdcpFifo, FullQueue)
{
    const FifoCase &k = GetParam();
    Wheel wh;
    LogCapture lc;
    PdcpConfig c = make_config(PDCP_RAT_NR, k.mode, 12, 0, &wh.w);
    c.tx_fifo_size = 10000;
    c.log = lc.log;
    Entity e(c);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(pdcp_tx_sdu(e, packet(Bytes(1500, (uint8_t)i)), -1, 0, i), 1);
    EXPECT_EQ(e->tx_fifo.bytes, 9000);
    int r = pdcp_tx_sdu(e, packet(Bytes(1500, 0xee)), -1, 0, 99);
    EXPECT_EQ(r, k.mode == PDCP_MODE_MRB ? 1 : 0);
    EXPECT_EQ(e->tx_fifo.count, k.expect_queued);
    EXPECT_EQ(pdcp_pkt_of_link(e->tx_fifo.list.next)->tag, k.expect_first_tag);
    if (k.mode == PDCP_MODE_MRB)
        EXPECT_NE(lc.text().find("dropped oldest packet (TX FIFO full 1500/9000)"),
                  std::string::npos);
    else
        EXPECT_NE(lc.text().find("dropped packet (TX FIFO full 1500/9000)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, PdcpFifo,
                         ::testing::Values(FifoCase{PDCP_MODE_DRB_RLC_AM, 6, 0},
                                           FifoCase{PDCP_MODE_MRB, 6, 1}));

TEST(PdcpTx, SduLimitAndQueuedBytes)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    c.status_report_required = 1;
    Entity e(c);
    EXPECT_EQ(pdcp_tx_sdu(e, packet(Bytes(8188, 1)), -1, 0, 0), 1);
    EXPECT_EQ(pdcp_tx_sdu(e, packet(Bytes(8189, 1)), -1, 0, 0), 0);
    int32_t n;
    EXPECT_EQ(pdcp_get_queued_bytes(e, &n), 8188 + 2);
    EXPECT_EQ(n, 1);
    // Data recovery makes a status report pending: it goes first.
    pdcp_reestablish_or_recover_am_drb(e, 1);
    EXPECT_EQ(pdcp_get_queued_bytes(e, &n), 8188 + 2 + 16);
    uint8_t *d;
    uintptr_t h;
    int len = pdcp_build_pdu(e, &d, &h, 1);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(d[0], 0x00); // D/C 0, type 0, FMS 0
    EXPECT_EQ(d[1], 0x00);
    len = pdcp_build_pdu(e, &d, &h, 1);
    EXPECT_EQ(len, 8190);
    EXPECT_EQ(d[0], 0x80);
    EXPECT_EQ(pdcp_ack_handle_tag(h), 0);
}

TEST(PdcpTx, SrbSduQueuedBeforeSecurityGoesOutPlain)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_SRB, 5, 0, &wh.w);
    Entity e(c);
    Keys keys(2, 2);
    Bytes sdu = {1, 2, 3, 4, 5};
    pdcp_tx_sdu(e, packet(sdu), -1, 0, 7);
    pdcp_set_security(e, keys.cipher, keys.integrity);
    pdcp_tx_sdu(e, packet(sdu), -1, 0, 8);
    auto pdus = drain(e);
    ASSERT_EQ(pdus.size(), 2u);
    EXPECT_EQ(pdus[0], (Bytes{0x00, 1, 2, 3, 4, 5, 0, 0, 0, 0}));
    EXPECT_EQ(pdus[1].size(), 10u);
    EXPECT_EQ(pdus[1][0], 0x01);
    EXPECT_NE(Bytes(pdus[1].begin() + 1, pdus[1].end()), Bytes({1, 2, 3, 4, 5, 0, 0, 0, 0}));
}

TEST(PdcpTx, SnWrapRaisesHfnAndCountWrapOnce)
{
    Wheel wh;
    Sink sink;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_UM, 12, 0, &wh.w);
    attach(c, sink);
    Entity e(c);
    e->next_tx_sn = 4095;
    for (int i = 0; i < 2; i++)
        pdcp_tx_sdu(e, packet(Bytes(10, 0)), -1, 0, i);
    auto pdus = drain(e);
    ASSERT_EQ(pdus.size(), 2u);
    EXPECT_EQ(pdus[0][0], 0x8f);
    EXPECT_EQ(pdus[0][1], 0xff);
    EXPECT_EQ(pdus[1][0], 0x80);
    EXPECT_EQ(pdus[1][1], 0x00);
    EXPECT_EQ(e->tx_hfn, 1u);
    EXPECT_EQ(sink.count_wraps, 0);

    // NR: TX_NEXT reaching the threshold warns once.
    PdcpConfig n = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    attach(n, sink);
    Entity en(n);
    en->tx_next = en->tx_count_thres - 2;
    for (int i = 0; i < 4; i++)
        pdcp_tx_sdu(en, packet(Bytes(10, 0)), -1, 0, i);
    drain(en);
    EXPECT_EQ(sink.count_wraps, 1);
}

TEST(PdcpTx, LteStatusReportBitmap)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 12, 1, &wh.w);
    c.status_report_required = 1;
    Sink sink;
    attach(c, sink);
    Entity e(c);
    for (int sn = 0; sn <= 9; sn++)
        deliver_pdu(e, Bytes{(uint8_t)(0x80 | (sn >> 8)), (uint8_t)sn, 0xaa});
    EXPECT_EQ(e->last_submitted_sn, 9u);
    // SDUs from RLC re-establishment are held until the gap fills.
    deliver_pdu(e, Bytes{0x80, 12, 0xbb}, 1);
    deliver_pdu(e, Bytes{0x80, 13, 0xcc}, 1);
    EXPECT_EQ(sink.sdus.size(), 10u);
    pdcp_reestablish_or_recover_am_drb(e, 1);
    auto pdus = drain(e);
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0], (Bytes{0x00, 0x0a, 0x60}));
}

TEST(PdcpTx, NrStatusReportWithoutGapHasNoBitmap)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 18, 1, &wh.w);
    c.status_report_required = 1;
    Sink sink;
    attach(c, sink);
    Entity e(c);
    deliver_pdu(e, Bytes{0x80, 0, 0, 1});
    pdcp_reestablish_or_recover_am_drb(e, 1);
    EXPECT_EQ(drain(e), (std::vector<Bytes>{{0x00, 0, 0, 0, 1}}));
    deliver_pdu(e, Bytes{0x80, 0, 3, 1});
    deliver_pdu(e, Bytes{0x80, 0, 5, 1});
    pdcp_reestablish_or_recover_am_drb(e, 1);
    // FMC 1; bit p stands for COUNT 2 + p: COUNTs 3 and 5 are bits 1 and 3.
    EXPECT_EQ(drain(e), (std::vector<Bytes>{{0x00, 0, 0, 0, 1, 0x50}}));
}

TEST(PdcpTx, ReceivedStatusReportRemovesAcknowledged)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    Entity e(c);
    for (int i = 0; i < 5; i++)
        pdcp_tx_sdu(e, packet(Bytes(10, (uint8_t)i)), -1, 0, i);
    auto pdus = drain(e, false);
    ASSERT_EQ(pdus.size(), 5u);
    pdcp_reestablish_or_recover_am_drb(e, 1); // SN 0..4 to retransmission
    EXPECT_EQ(e->retx_packets.count, 5);
    // FMS 0 (the head), bitmap with only its first bit: SN 1 was received.
    pdcp_rx_pdu(e, packet(Bytes{0x00, 0x00, 0x80}), 0);
    EXPECT_EQ(e->retx_packets.count, 4);
    EXPECT_EQ(e->tx_fifo.count, 4);
    std::vector<uint32_t> left;
    for (ListHead *l = e->retx_packets.list.next; l != &e->retx_packets.list; l = l->next)
        left.push_back(pdcp_pkt_of_link(l)->sn);
    EXPECT_EQ(left, (std::vector<uint32_t>{0, 2, 3, 4}));
    // FMS 3: everything below goes.
    pdcp_rx_pdu(e, packet(Bytes{0x00, 0x03}), 0);
    EXPECT_EQ(e->retx_packets.count, 2);
    auto again = drain(e);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0][1], 3);
    EXPECT_EQ(again[1][1], 4);
}

TEST(PdcpTx, DiscardTimer)
{
    Wheel wh;
    LogCapture lc;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_UM, 12, 0, &wh.w);
    c.discard_timer = 100;
    c.log = lc.log;
    Sink sink;
    attach(c, sink);
    Entity e(c);
    pdcp_tx_sdu(e, packet(Bytes(10, 1)), -1, 0, 0);
    EXPECT_EQ(sink.has_data, 1);
    uint8_t *d;
    uintptr_t h;
    ASSERT_GT(pdcp_build_pdu(e, &d, &h, 1), 0); // built: never discarded
    wh.advance(30);
    pdcp_tx_sdu(e, packet(Bytes(10, 2)), -1, 0, 1);
    pdcp_tx_sdu(e, packet(Bytes(10, 3)), -1, 0, 2);
    wh.advance(60);
    pdcp_tx_sdu(e, packet(Bytes(10, 4)), -1, 0, 3);
    wh.advance(61); // the check at tick 150 finds the two queued at 30 too old
    EXPECT_EQ(e->tx_fifo.count, 1);
    EXPECT_EQ(e->sent.count, 1);
    wh.advance(100);
    EXPECT_EQ(e->tx_fifo.count, 0);
    EXPECT_EQ(sink.has_data, 0);
    EXPECT_FALSE(lte_timer_is_active(&e->discard_timer));
    EXPECT_NE(lc.text().find("discarded packet (timer)"), std::string::npos);
    pdcp_ack_pdu(e, h);
    EXPECT_EQ(e->sent.count, 0);
}

/* ---- Data hooks ---- */

struct HookState {
    TvkHookCtx ctx{};
    int grow_to = 0; ///< modify: replace the PDU by one of this length
    int modify_calls = 0;
    int observe_calls = 0;
    std::vector<int> observed_ids;
};

int
hook_modify(TvkHookCtx *ctx, TvkHookPoint *pt)
{
    auto *h = reinterpret_cast<HookState *>(ctx);
    h->modify_calls++;
    if (h->grow_to && (pt->id == TVK_HOOK_LTE_PDCP_PDU || pt->id == TVK_HOOK_NR_PDCP_PDU)) {
        if (pt->copy(pt, h->grow_to) != 0) {
            // Beyond the maximum: a faulty plug-in writes the length anyway.
            auto *big = static_cast<uint8_t *>(tvk_mallocz((size_t)h->grow_to));
            pt->data = big;
            pt->data_len = h->grow_to;
        }
    }
    return 0;
}

int
hook_observe(TvkHookCtx *ctx, TvkHookPoint *pt)
{
    auto *h = reinterpret_cast<HookState *>(ctx);
    h->observe_calls++;
    h->observed_ids.push_back(pt->id);
    EXPECT_EQ(pt->max_len, -1);
    return 0;
}

TEST(PdcpHook, OversizeResultIsDroppedAndCounted)
{
    Wheel wh;
    HookState hs;
    static_assert(offsetof(HookState, ctx) == 0);
    hs.ctx.modify = hook_modify;
    hs.ctx.observe = hook_observe;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_UM, 12, 0, &wh.w);
    c.sdu_max_len = 100;
    c.hook = &hs.ctx;
    Entity e(c);
    // A replacement within the limit is taken.
    hs.grow_to = 50;
    pdcp_tx_sdu(e, packet(Bytes(10, 1)), -1, 0, 0);
    auto pdus = drain(e);
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].size(), 50u);
    // Beyond the limit (100 + 2 header octets): dropped, counted, next SDU goes on.
    hs.grow_to = 103;
    pdcp_tx_sdu(e, packet(Bytes(10, 2)), -1, 0, 1);
    EXPECT_TRUE(drain(e).empty());
    EXPECT_EQ(e->hook_drops, 1u);
    hs.grow_to = 0;
    pdcp_tx_sdu(e, packet(Bytes(10, 3)), -1, 0, 2);
    pdus = drain(e);
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].size(), 12u);
    EXPECT_EQ(pdus[0][2], 3);
    EXPECT_EQ(e->tx_fifo.count, 0);

    // Receive side: the PDU and the SDU are shown read-only.
    PdcpConfig r = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_UM, 12, 1, &wh.w);
    r.hook = &hs.ctx;
    Sink sink;
    attach(r, sink);
    Entity er(r);
    deliver_pdu(er, Bytes{0x80, 0x00, 9, 9});
    EXPECT_EQ(hs.observed_ids, (std::vector<int>{TVK_HOOK_NR_PDCP_PDU, TVK_HOOK_NR_PDCP_SDU}));
    EXPECT_EQ(sink.sdus.size(), 1u);
}

TEST(PdcpHook, OversizeStatusReportIsDropped)
{
    Wheel wh;
    HookState hs;
    hs.ctx.modify = hook_modify;
    hs.grow_to = 200;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    c.sdu_max_len = 100;
    c.status_report_required = 1;
    c.hook = &hs.ctx;
    Entity e(c);
    pdcp_reestablish_or_recover_am_drb(e, 1);
    uint8_t *d;
    uintptr_t h;
    EXPECT_EQ(pdcp_build_pdu(e, &d, &h, 1), 0);
    EXPECT_EQ(e->hook_drops, 1u);
    EXPECT_EQ(e->status_report_pending, 0);
}

} // namespace

namespace
{

void
secondary_has_data(void *opaque, int flag)
{
    static_cast<Sink *>(opaque)->secondary_has_data = flag;
}

TEST(PdcpSplit, PathsShareTheFifoByWeight)
{
    Wheel wh;
    Sink sink;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    attach(c, sink);
    Entity e(c);
    pdcp_inc_paths(e);
    pdcp_set_secondary_path(e, secondary_has_data, &sink);
    pdcp_set_split(e, 0, 0.25f);
    for (int i = 0; i < 8; i++)
        pdcp_tx_sdu(e, packet(Bytes(100, (uint8_t)i)), -1, 0, i);
    EXPECT_EQ(sink.has_data, 1);
    EXPECT_EQ(sink.secondary_has_data, 1);
    // Each path builds while its turn lasts; SNs are shared in build order.
    std::vector<int> path_of_sn;
    for (int k = 0; k < 8; k++) {
        uint8_t *d;
        uintptr_t h;
        int primary = sink.has_data ? 1 : 0;
        ASSERT_GT(pdcp_build_pdu(e, &d, &h, primary), 0);
        EXPECT_EQ(d[1], k);
        path_of_sn.push_back(primary);
        pdcp_ack_pdu(e, h);
    }
    int on_primary = 0;
    for (int p : path_of_sn)
        on_primary += p;
    EXPECT_EQ(on_primary, 6) << "3 of 4 PDUs go on the primary path";
    EXPECT_EQ(sink.has_data, 0);
    EXPECT_EQ(sink.secondary_has_data, 0);
    pdcp_dec_paths(e);
}

TEST(PdcpLog, PduPrinterTexts)
{
    Wheel wh;
    LogCapture lc;
    lte_log_set_level(lc.log, LOG_LAYER_PDCP, LOG_LEVEL_INFO);
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    c.log = lc.log;
    c.sdap_header = 1;
    c.status_report_required = 1;
    Entity e(c);
    e->tx_next = 3;
    pdcp_tx_sdu(e, packet(Bytes{0xc5, 1}), -1, 0, 0);
    pdcp_reestablish_or_recover_am_drb(e, 1);
    drain(e);
    PdcpConfig s = make_config(PDCP_RAT_LTE, PDCP_MODE_SRB, 5, 0, &wh.w);
    s.log = lc.log;
    Entity es(s);
    pdcp_tx_sdu(es, packet(Bytes{1}), -1, 0, 0);
    drain(es);
    std::string t = lc.text();
    EXPECT_NE(t.find("DRB5 D/C=0 PDU type=0 (status report) FMC=0 bitmap_size=0"),
              std::string::npos)
            << t;
    EXPECT_NE(t.find("DRB5 D/C=1 SN=3 RDI=1 RQI=1 QFI=5"), std::string::npos) << t;
    EXPECT_NE(t.find("SRB1 SN=0"), std::string::npos) << t;
    EXPECT_NE(t.find("Data recovery"), std::string::npos) << t;
}

struct KpiLog {
    std::vector<PdcpKpiRecord> recs;
    int64_t now = 0;
};

int64_t
kpi_time(void *opaque)
{
    return static_cast<KpiLog *>(opaque)->now;
}

void
kpi_stats(void *opaque, const PdcpKpiRecord *r)
{
    static_cast<KpiLog *>(opaque)->recs.push_back(*r);
}

TEST(PdcpKpi, BurstsAreReported)
{
    Wheel wh;
    KpiLog k;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_UM, 12, 0, &wh.w);
    c.kpi.time = kpi_time;
    c.kpi.update_stats = kpi_stats;
    c.kpi.time_opaque = c.kpi.stats_opaque = &k;
    Entity e(c);
    for (int i = 0; i < 3; i++)
        pdcp_tx_sdu(e, packet(Bytes(100, 0)), -1, 0, i);
    k.now = 10;
    drain(e);
    ASSERT_EQ(k.recs.size(), 1u);
    EXPECT_EQ(k.recs[0].kind, 0); // waiting time of the burst's first SDU
    pdcp_kpi_tx(e, 2, 204, 0);
    k.now = 20;
    pdcp_kpi_tx(e, 1, 102, 1);
    ASSERT_EQ(k.recs.size(), 2u);
    EXPECT_EQ(k.recs[1].kind, 1);
    EXPECT_EQ(k.recs[1].time, 10);
    EXPECT_EQ(k.recs[1].volume, 300 - 102); // burst minus the last time unit

    // Receive: a burst longer than 1000 units is reported with its bytes.
    PdcpConfig r = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_UM, 12, 1, &wh.w);
    r.kpi = c.kpi;
    Sink sink;
    attach(r, sink);
    Entity er(r);
    k.now = 100;
    pdcp_kpi_rx(er, 1, 1, 0);
    deliver_pdu(er, Bytes{0x80, 0, 1, 2, 3});
    k.now = 1200;
    pdcp_kpi_rx(er, 0, 1, 0);
    ASSERT_EQ(k.recs.size(), 3u);
    EXPECT_EQ(k.recs[2].kind, 2);
    EXPECT_EQ(k.recs[2].time, 1100);
    EXPECT_EQ(k.recs[2].volume, 3);
}

} // namespace
