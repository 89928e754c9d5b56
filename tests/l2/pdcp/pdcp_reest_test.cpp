// Re-establishment, data recovery, state moves, SN STATUS TRANSFER values and
// handover data forwarding.
#include "pdcp_harness.h"

#include "libcutils/alloc.h"

using namespace pdcp_test;

namespace
{

// Checks which SDUs an entity sends again, and under which numbers, after its link is
// re-established, recovered or moved to another entity. The tests bring an entity into a known mix
// of acknowledged, sent and queued SDUs, usually by limiting drain or turning its acknowledgements
// off, then trigger the change and compare the next PDUs byte by byte. DRBs here carry no MAC-I
// and no ciphering, so SN and payload can be read straight from a PDU. The transfer tests also
// feed status reports from one entity to another, where the order of steps matters.
uint32_t
sn12(const Bytes &pdu)
{
    // Masks the upper four header bits: 0x80 0x03 gives SN 3.
    return ((uint32_t)(pdu[0] & 0x0f) << 8) | pdu[1];
}

struct ReestCase {
    const char *name;
    int rat;
    // Passed to both re-establishment calls; 1 restarts the numbering at 0.
    int reset;
    std::vector<uint32_t> sns; ///< SNs of the PDUs after re-establishment
};

class PdcpReestAm : public ::testing::TestWithParam<ReestCase>
{
};

TEST_P(PdcpReestAm, UnacknowledgedGoFirst)
{
    const ReestCase &k = GetParam();
    Wheel wh;
    Sink sink;
    PdcpConfig c = make_config(k.rat, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    attach(c, sink);
    Entity e(c);
    std::vector<uintptr_t> handles;
    for (int i = 0; i < 4; i++)
        pdcp_tx_sdu(e, packet(Bytes{(uint8_t)i}), -1, 0, i);
    // Built by hand instead of with drain, because the test needs the handles to acknowledge just
    // one PDU.
    for (int i = 0; i < 4; i++) {
        uint8_t *d;
        uintptr_t h;
        ASSERT_GT(pdcp_build_pdu(e, &d, &h, 1), 0);
        handles.push_back(h);
    }
    pdcp_ack_pdu(e, handles[0]); // SN 0 delivered; 1..3 are not
    // Still queued at re-establishment, so it has to follow the three unacknowledged SDUs.
    pdcp_tx_sdu(e, packet(Bytes{4}), -1, 0, 4);
    pdcp_reestablish_rx(e, k.reset, 0);
    pdcp_reestablish_tx(e, k.reset, 0);
    auto pdus = drain(e);
    ASSERT_EQ(pdus.size(), k.sns.size());
    for (size_t i = 0; i < pdus.size(); i++) {
        EXPECT_EQ(sn12(pdus[i]), k.sns[i]) << i;
        // SDU 0 was acknowledged and must not return, so the PDU at index i carries payload i + 1,
        // whatever its SN.
        EXPECT_EQ(pdus[i][2], (uint8_t)(i + 1)) << "the SDUs keep their order";
    }
}

// Five SDUs less the acknowledged one leave four PDUs: SNs 1 to 4 when the numbering is kept, 0 to
// 3 when it restarts.
INSTANTIATE_TEST_SUITE_P(Cases, PdcpReestAm,
                         ::testing::Values(ReestCase{"lte_keep", PDCP_RAT_LTE, 0, {1, 2, 3, 4}},
                                           ReestCase{"lte_reset", PDCP_RAT_LTE, 1, {0, 1, 2, 3}},
                                           ReestCase{"nr_keep", PDCP_RAT_NR, 0, {1, 2, 3, 4}},
                                           ReestCase{"nr_reset", PDCP_RAT_NR, 1, {0, 1, 2, 3}}),
                         [](const ::testing::TestParamInfo<ReestCase> &p) {
                             return std::string(p.param.name);
                         });

/// First octet of the ROHC packet in a PDU of 12-bit SN without ciphering.
uint8_t
rohc_type(const Bytes &pdu)
{
    return pdu[2];
}

TEST(PdcpReest, LteUmKeepsRohcOnlyWithFlag)
{
    for (int keep : {0, 1}) {
        Wheel wh;
        Sink txs, rxs;
        PdcpConfig ct = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_UM, 12, 0, &wh.w);
        PdcpConfig cr = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_UM, 12, 1, &wh.w);
        for (PdcpConfig *c : {&ct, &cr}) {
            c->rohc = 1;
            c->max_cid = 15;
            c->profile0x0002 = 1;
        }
        attach(ct, txs);
        attach(cr, rxs);
        Entity tx(ct), rx(cr);
        for (int i = 0; i < 10; i++)
            pdcp_tx_sdu(tx, packet(ipv4_udp(i)), -1, 0, i);
        auto pdus = drain(tx);
        EXPECT_EQ(rohc_type(pdus[0]) & 0xfe, 0xfc); // IR
        // By the tenth packet the compressor has left IR, so an IR after re-establishment shows
        // that its context was reset.
        EXPECT_NE(rohc_type(pdus.back()) & 0xfe, 0xfc);
        for (auto &p : pdus)
            deliver_pdu(rx, p);
        int flags = keep ? PDCP_REEST_KEEP_ROHC_LTE_UM : 0;
        pdcp_reestablish_rx(rx, 0, flags);
        pdcp_reestablish_tx(tx, 0, flags);
        pdcp_tx_sdu(tx, packet(ipv4_udp(10)), -1, 0, 10);
        pdus = drain(tx);
        ASSERT_EQ(pdus.size(), 1u);
        // The SN restarts at 0 whether or not the ROHC context is kept.
        EXPECT_EQ(sn12(pdus[0]), 0u);
        EXPECT_EQ((rohc_type(pdus[0]) & 0xfe) == 0xfc, keep == 0) << "keep " << keep;
        deliver_pdu(rx, pdus[0]);
        ASSERT_EQ(rxs.sdus.size(), 11u);
        // Both ends got the same flags, so the decompressor can rebuild the packet in either case.
        EXPECT_EQ(rxs.sdus.back(), ipv4_udp(10));
    }
}

TEST(PdcpReest, SrbDropsQueuesAndResets)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_SRB, 12, 0, &wh.w);
    Entity e(c);
    for (int i = 0; i < 3; i++)
        pdcp_tx_sdu(e, packet(Bytes{(uint8_t)i}), -1, 0, i);
    // Leaves two SDUs sent but unacknowledged and one queued, so both lists have something to
    // drop.
    drain(e, false, 2);
    pdcp_reestablish_tx(e, 0, 0);
    EXPECT_EQ(e->tx_fifo.count, 0);
    EXPECT_EQ(e->sent.count, 0);
    EXPECT_EQ(e->tx_next, 0u);
    int32_t n;
    EXPECT_EQ(pdcp_get_queued_bytes(e, &n), 0);
}

TEST(PdcpReest, DataRecoveryResendsWithStatusReportFirst)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 18, 0, &wh.w);
    c.status_report_required = 1;
    Entity e(c);
    pdcp_set_secondary_path(e, nullptr, nullptr);
    for (int i = 0; i < 3; i++)
        pdcp_tx_sdu(e, packet(Bytes{(uint8_t)i}), -1, 0, i);
    // Nothing is acknowledged, so all three SDUs stay in the sent list for recovery.
    drain(e, false);
    EXPECT_EQ(e->sent.count, 3);
    pdcp_reestablish_or_recover_am_drb(e, 1);
    auto pdus = drain(e);
    ASSERT_EQ(pdus.size(), 4u);
    // The report comes first: a type octet, then the 32-bit first missing COUNT, 0 as nothing was
    // received.
    EXPECT_EQ(pdus[0], (Bytes{0x00, 0, 0, 0, 0}));
    // An 18-bit SN makes a three-byte header, so the fourth byte is the payload.
    EXPECT_EQ(pdus[1], (Bytes{0x80, 0, 0, 0}));
    EXPECT_EQ(pdus[3], (Bytes{0x80, 0, 2, 2}));
    // Other modes ignore it.
    PdcpConfig u = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_UM, 18, 0, &wh.w);
    Entity eu(u);
    pdcp_tx_sdu(eu, packet(Bytes{1}), -1, 0, 0);
    drain(eu, false);
    pdcp_reestablish_or_recover_am_drb(eu, 1);
    // The SDU already sent is not queued again.
    EXPECT_EQ(eu->tx_fifo.count, 0);
}

TEST(PdcpState, CopyStateMovesEverything)
{
    Wheel wh;
    Sink txs, rxs, txs2, rxs2;
    for (int rat : {PDCP_RAT_LTE, PDCP_RAT_NR}) {
        PdcpConfig ct = make_config(rat, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
        PdcpConfig cr = make_config(rat, PDCP_MODE_DRB_RLC_AM, 12, 1, &wh.w);
        for (PdcpConfig *c : {&ct, &cr}) {
            c->rohc = 1;
            c->max_cid = 15;
            c->profile0x0002 = 1;
            c->status_report_required = 1;
        }
        attach(ct, txs);
        attach(cr, rxs);
        Entity src(ct), peer(cr);
        // Only entities created from here on use txs2; src keeps the callbacks it was created
        // with.
        attach(ct, txs2);
        Entity dst(ct);
        for (int i = 0; i < 5; i++)
            pdcp_tx_sdu(src, packet(ipv4_udp(i)), -1, 0, i);
        auto pdus = drain(src, false, 3); // 3 sent unacknowledged, 2 queued
        for (auto &p : pdus)
            deliver_pdu(peer, p);
        pdcp_copy_state1(dst, src, 1, 1);
        EXPECT_EQ(src->tx_fifo.count, 0);
        EXPECT_EQ(src->comp, nullptr);
        // The three sent SDUs join the two queued ones, all waiting to be sent by dst.
        EXPECT_EQ(dst->tx_fifo.count, 5);
        EXPECT_EQ(dst->status_report_pending, 0);
        // The peer's report acknowledges the three it got.
        pdcp_reestablish_or_recover_am_drb(peer, 1);
        auto report = drain(peer);
        ASSERT_EQ(report.size(), 1u);
        pdcp_rx_pdu(dst, packet(report[0]), 0);
        // The peer's report removes COUNTs 0 to 2 before they are sent again, which leaves 3 and
        // 4.
        EXPECT_EQ(dst->tx_fifo.count, 2);
        pdus = drain(dst);
        ASSERT_EQ(pdus.size(), 2u);
        EXPECT_EQ(sn12(pdus[0]), 3u);
        for (auto &p : pdus)
            deliver_pdu(peer, p);
        ASSERT_EQ(rxs.sdus.size(), 5u);
        EXPECT_EQ(rxs.sdus[4], ipv4_udp(4)) << "the moved compressor keeps its contexts";
        // The sinks are shared by both passes, and the next one counts from zero again.
        rxs.sdus.clear();
    }
}

TEST(PdcpState, TakeAndPutWithoutMovingRohc)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_UM, 12, 0, &wh.w);
    c.rohc = 1;
    c.max_cid = 3;
    c.profile0x0004 = 1;
    Entity a(c), b(c);
    pdcp_tx_sdu(a, packet(Bytes{1, 2}), -1, 0, 0);
    // Remembered to show that b keeps its own compressor when the state arrives without ROHC.
    RohcComp *own = b->comp;
    PdcpState *st = pdcp_take_state(a, 0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->queued.count, 1);
    pdcp_put_state(st, b, 0);
    EXPECT_EQ(b->comp, own);
    EXPECT_EQ(b->tx_fifo.count, 1);
    EXPECT_EQ(a->tx_fifo.count, 0);
}

TEST(PdcpStatus, LteNeverReceivedReportsUlCountZero)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    Entity e(c);
    PdcpSnStatus st{};
    pdcp_get_status(e, &st);
    // With nothing received, the first missing COUNT is 0 and there is no bitmap to free.
    EXPECT_EQ(st.ul_count, 0u);
    EXPECT_EQ(st.dl_count, 0u);
    EXPECT_EQ(st.bitmap_len, 0);
    EXPECT_EQ(st.bitmap, nullptr);
}

TEST(PdcpStatus, TransferBetweenEntities)
{
    for (int rat : {PDCP_RAT_LTE, PDCP_RAT_NR}) {
        Wheel wh;
        Sink s1, s2, ue;
        // Source and target base stations, and the UE.
        PdcpConfig cs = make_config(rat, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
        cs.status_report_required = 1;
        PdcpConfig cu = make_config(rat, PDCP_MODE_DRB_RLC_AM, 12, 1, &wh.w);
        cu.status_report_required = 1;
        attach(cs, s1);
        Entity src(cs);
        attach(cs, s2);
        Entity dst(cs);
        attach(cu, ue);
        Entity u(cu);
        // Uplink: the source got COUNTs 0..2 and 4; 3 is missing.
        for (int i = 0; i < 5; i++)
            pdcp_tx_sdu(u, packet(Bytes{(uint8_t)(0x10 + i)}), -1, 0, i);
        auto ul = drain(u, false);
        for (int i : {0, 1, 2})
            deliver_pdu(src, ul[i]);
        // In LTE, a PDU that does not come from a lower-layer re-establishment would be delivered
        // across the gap. The 1 keeps COUNT 4 waiting, so that 3 is still reported as missing.
        deliver_pdu(src, ul[4], rat == PDCP_RAT_LTE ? 1 : 0);
        // Downlink: the source numbered 7 SDUs.
        for (int i = 0; i < 7; i++)
            pdcp_tx_sdu(src, packet(Bytes{(uint8_t)i}), -1, 0, i);
        drain(src);
        PdcpSnStatus st{};
        pdcp_get_status(src, &st);
        EXPECT_EQ(st.dl_count, 7u);
        // The first missing COUNT. The bitmap starts at the one after it, so its top bit stands
        // for COUNT 4.
        EXPECT_EQ(st.ul_count, 3u);
        ASSERT_EQ(st.bitmap_len, 8);
        EXPECT_EQ(st.bitmap[0], 0x80); // COUNT 4
        // Forwarded uplink SDU 4 reaches the target first.
        pdcp_forward_rx_packet(dst, packet(Bytes{0x14}), 4);
        pdcp_set_status(dst, &st);
        // The caller frees the bitmap. The report checked below is built after this, so it cannot
        // depend on this block.
        tvk_free(st.bitmap);
        // The target's first PDU is the status report from the transferred bitmap.
        auto rep = drain(dst);
        ASSERT_EQ(rep.size(), 1u);
        // LTE puts the first missing SN, 3, into the 12 bits after the type, while NR uses a
        // 32-bit COUNT. The bitmap octet is the same.
        if (rat == PDCP_RAT_LTE)
            EXPECT_EQ(rep[0], (Bytes{0x00, 0x03, 0x80}));
        else
            EXPECT_EQ(rep[0], (Bytes{0x00, 0, 0, 0, 3, 0x80}));
        // The UE retransmits only COUNT 3 after its report is applied.
        pdcp_reestablish_or_recover_am_drb(u, 1);
        // Taken out here so that the next drain returns data PDUs only.
        drain(u, false, 1); // the UE's own status report
        // Acknowledges COUNTs 0 to 2 through the first missing COUNT and 4 through the bitmap.
        pdcp_rx_pdu(u, packet(rep[0]), 0);
        auto again = drain(u, false);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(sn12(again[0]), 3u);
        deliver_pdu(dst, again[0]);
        // COUNT 3 closes the gap and releases the forwarded SDU 4 behind it. COUNTs 0 to 2 do not
        // show up here, as the source had received them.
        ASSERT_EQ(s2.sdus.size(), 2u);
        EXPECT_EQ(s2.sdus[0], Bytes{0x13});
        EXPECT_EQ(s2.sdus[1], Bytes{0x14});
        // Downlink numbering continues at 7.
        pdcp_tx_sdu(dst, packet(Bytes{7}), -1, 0, 7);
        auto dl = drain(dst);
        ASSERT_EQ(dl.size(), 1u);
        EXPECT_EQ(sn12(dl[0]), 7u);
    }
}

TEST(PdcpStatus, NrForwardedSduGetsCountFromTransferredState)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    Entity e(c);
    // Forwarded before any state is known, so only its SN, 5, can be kept for now.
    pdcp_forward_rx_packet(e, packet(Bytes{5}), 5);
    PdcpSnStatus st{};
    // 4100 is 4096 + 4, so SN 5 lies just ahead in the same cycle and becomes COUNT 4096 + 5 =
    // 4101.
    st.ul_count = 4100;
    st.dl_count = 9;
    st.rx_sn_bits = st.tx_sn_bits = 12;
    pdcp_set_status(e, &st);
    EXPECT_EQ(e->rx_deliv, 4100u);
    ASSERT_FALSE(list_empty(&e->rx_packets));
    EXPECT_EQ(pdcp_pkt_of_link(e->rx_packets.next)->count, 4101u);
    EXPECT_EQ(e->tx_next, 9u);
    // Oversize forwarded SDUs are dropped.
    pdcp_forward_rx_packet(e, packet(Bytes(9001, 0)), 6);
    // The 9001 bytes exceed the NR limit of 9000 from make_config, so the list still holds just
    // the first SDU.
    EXPECT_EQ(list_count(&e->rx_packets), 1u);
    pdcp_flush_forwarded(e);
    EXPECT_TRUE(list_empty(&e->rx_packets));
}

struct Visit {
    std::vector<int64_t> sns;
    int done = 0;
};

// The opaque points to a heap block that holds the Visit pointer, hence the double dereference.
// The Visit itself stays on the test's stack.
void
visit_cb(void *opaque, PacketBuf *, int64_t sn, int, int)
{
    static_cast<Visit *>(*static_cast<void **>(opaque))->sns.push_back(sn);
}

void
visit_done(void *opaque)
{
    static_cast<Visit *>(*static_cast<void **>(opaque))->done++;
}

TEST(PdcpForward, IterationOrder)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    Entity e(c);
    for (int i = 0; i < 4; i++)
        pdcp_tx_sdu(e, packet(Bytes{(uint8_t)i}), -1, 0, i);
    drain(e, false, 2);
    // This SDU brings its own SN, 33, unlike the two queued before it.
    pdcp_tx_sdu(e, packet(Bytes{9}), 33, 0, 9);
    Visit v;
    // The opaque is a program-allocator block that the iteration frees.
    auto *op = static_cast<void **>(tvk_malloc(sizeof(void *)));
    *op = &v;
    pdcp_foreach_tx_packet(e, visit_cb, visit_done, op, 1);
    // Sent SDUs come first with their SNs, then the queued ones in order, where -1 marks an SDU
    // without a number.
    EXPECT_EQ(v.sns, (std::vector<int64_t>{0, 1, -1, -1, 33}));
    EXPECT_EQ(v.done, 1);

    Visit r;
    // The first block is gone after the iteration, so a new one is needed.
    op = static_cast<void **>(tvk_malloc(sizeof(void *)));
    *op = &r;
    pdcp_forward_rx_packet(e, packet(Bytes{1}), 7);
    pdcp_forward_rx_packet(e, packet(Bytes{1}), 3);
    pdcp_forward_rx_packet(e, packet(Bytes{1}), 3);
    pdcp_foreach_rx_packet(e, visit_cb, visit_done, op);
    // The list is sorted by SN, not by arrival, and the second SDU with SN 3 is dropped.
    EXPECT_EQ(r.sns, (std::vector<int64_t>{3, 7}));
    EXPECT_EQ(r.done, 1);
}

TEST(PdcpForward, SdusMovedBackForRetransmissionKeepTheirNumbers)
{
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    Entity e(c);
    for (int i = 0; i < 4; i++)
        pdcp_tx_sdu(e, packet(Bytes{(uint8_t)i}), -1, 0, i);
    drain(e, false, 3); // numbered 0, 1, 2, none acknowledged
    // Allocates a new block per call, since the iteration frees it, and can be repeated because
    // visiting leaves the queues unchanged.
    auto visit = [&]() {
        Visit v;
        auto *op = static_cast<void **>(tvk_malloc(sizeof(void *)));
        *op = &v;
        pdcp_foreach_tx_packet(e, visit_cb, visit_done, op, 1);
        EXPECT_EQ(v.done, 1);
        return v.sns;
    };
    const std::vector<int64_t> want = {0, 1, 2, -1};
    EXPECT_EQ(visit(), want);
    // Re-establishment: the unacknowledged SDUs wait for retransmission,
    // numbered; the one never sent still has no number.
    pdcp_reestablish_tx(e, 0, 0);
    EXPECT_EQ(visit(), want);
    // One retransmitted, the others still waiting: the same order.
    drain(e, false, 1);
    // SDU 0 is back among the sent ones while 1 and 2 still wait, so the order holds across three
    // separate queues.
    EXPECT_EQ(visit(), want);
}

} // namespace
