// Receive side: COUNT derivation, reordering with t-Reordering, out-of-order
// delivery, SN gap reports, LTE window handling, integrity failures.
#include "pdcp_harness.h"

using namespace pdcp_test;

namespace
{

Bytes
nr12(uint32_t sn, uint8_t tag)
{
    return Bytes{(uint8_t)(0x80 | (sn >> 8)), (uint8_t)sn, tag};
}

std::vector<uint32_t>
stored_counts(PdcpEntity *e)
{
    std::vector<uint32_t> v;
    for (ListHead *l = e->rx_packets.next; l != &e->rx_packets; l = l->next)
        v.push_back(pdcp_pkt_of_link(l)->count);
    return v;
}

TEST(PdcpRxNr, CountFromWindowAndReordering)
{
    Wheel wh;
    Sink sink;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 1, &wh.w);
    attach(c, sink);
    Entity e(c);
    e->rx_deliv = e->rx_next = 4094;
    deliver_pdu(e, nr12(1, 1));
    EXPECT_EQ(stored_counts(e), (std::vector<uint32_t>{4097}));
    EXPECT_EQ(e->rx_next, 4098u);
    EXPECT_TRUE(lte_timer_is_active(&e->t_reordering));
    EXPECT_EQ(e->rx_reord, 4098u);
    EXPECT_TRUE(sink.sdus.empty());
    // The gap fills: 4094, 4095 (SN 4094, 4095) then 4096 releases 4097 too.
    deliver_pdu(e, nr12(4094, 2));
    deliver_pdu(e, nr12(4095, 3));
    deliver_pdu(e, nr12(0, 4));
    ASSERT_EQ(sink.sdus.size(), 4u);
    EXPECT_EQ(sink.sdus[3], Bytes{1});
    EXPECT_EQ(e->rx_deliv, 4098u);
    EXPECT_FALSE(lte_timer_is_active(&e->t_reordering));
    // A duplicate and a late PDU are dropped.
    LogCapture lc;
    e->config.log = lc.log;
    deliver_pdu(e, nr12(5, 5));
    deliver_pdu(e, nr12(5, 5));
    deliver_pdu(e, nr12(4095, 6));
    EXPECT_NE(lc.text().find("duplicate SDU SN=5"), std::string::npos);
    EXPECT_NE(lc.text().find("discarded SDU SN=4095"), std::string::npos);
    e->config.log = nullptr;
    EXPECT_EQ(sink.sdus.size(), 4u);
}

TEST(PdcpRxNr, TReorderingExpiry)
{
    Wheel wh;
    Sink sink;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_UM, 12, 1, &wh.w);
    c.t_reordering = 20;
    attach(c, sink);
    Entity e(c);
    e->rx_deliv = e->rx_next = 5;
    deliver_pdu(e, nr12(7, 7));
    deliver_pdu(e, nr12(8, 8));
    EXPECT_EQ(e->rx_reord, 8u);
    e->rx_reord = 9; // as if started when RX_NEXT was 9
    deliver_pdu(e, nr12(10, 10));
    EXPECT_EQ(e->rx_next, 11u);
    wh.advance(25);
    ASSERT_EQ(sink.sdus.size(), 2u);
    EXPECT_EQ(sink.sdus[0], Bytes{7});
    EXPECT_EQ(sink.sdus[1], Bytes{8});
    EXPECT_EQ(e->rx_deliv, 9u);
    EXPECT_EQ(e->rx_reord, 11u);
    EXPECT_TRUE(lte_timer_is_active(&e->t_reordering));
    wh.advance(25);
    ASSERT_EQ(sink.sdus.size(), 3u);
    EXPECT_EQ(e->rx_deliv, 11u);
    EXPECT_FALSE(lte_timer_is_active(&e->t_reordering));
}

TEST(PdcpRxNr, OutOfOrderDeliveryAndGapFill)
{
    Wheel wh;
    Sink sink;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 1, &wh.w);
    c.out_of_order_delivery = 1;
    attach(c, sink);
    Entity e(c);
    deliver_pdu(e, nr12(1, 1));
    EXPECT_EQ(sink.sdus.size(), 1u);
    EXPECT_EQ(e->rx_deliv, 0u);
    deliver_pdu(e, nr12(1, 1)); // the marker makes it a duplicate
    EXPECT_EQ(sink.sdus.size(), 1u);
    deliver_pdu(e, nr12(0, 0));
    EXPECT_EQ(sink.sdus.size(), 2u);
    EXPECT_EQ(e->rx_deliv, 2u);
    EXPECT_TRUE(list_empty(&e->rx_packets));
}

TEST(PdcpRxNr, SnGapReportReleasesStoredRun)
{
    Wheel wh;
    Sink sink;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 1, &wh.w);
    c.sn_gap_report = 1;
    attach(c, sink);
    Entity e(c);
    e->rx_deliv = e->rx_next = 5;
    deliver_pdu(e, nr12(6, 6));
    deliver_pdu(e, nr12(7, 7));
    deliver_pdu(e, nr12(10, 10));
    // FDC 5 and bitmap bit 4 (COUNT 9): 5 is released with 6 and 7.
    deliver_pdu(e, Bytes{0x40, 0, 0, 0, 5, 0x10});
    ASSERT_EQ(sink.sdus.size(), 2u);
    EXPECT_EQ(e->rx_deliv, 8u);
    EXPECT_EQ(stored_counts(e), (std::vector<uint32_t>{9, 10}));
    // A report entirely below RX_DELIV is ignored; a report for 8 releases the rest.
    deliver_pdu(e, Bytes{0x40, 0, 0, 0, 2});
    deliver_pdu(e, Bytes{0x40, 0, 0, 0, 8});
    EXPECT_EQ(sink.sdus.size(), 3u);
    EXPECT_EQ(e->rx_deliv, 11u);
    // Without sn_gap_report the control PDU is dropped.
    e->config.sn_gap_report = 0;
    deliver_pdu(e, Bytes{0x40, 0, 0, 0, 11});
    EXPECT_EQ(e->rx_deliv, 11u);
}

TEST(PdcpRxLte, AmWindow)
{
    Wheel wh;
    Sink sink;
    LogCapture lc;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 12, 1, &wh.w);
    c.log = lc.log;
    attach(c, sink);
    Entity e(c);
    e->last_submitted_sn = 100;
    e->next_rx_sn = 101;
    deliver_pdu(e, nr12(90, 1));
    EXPECT_TRUE(sink.sdus.empty());
    EXPECT_NE(lc.text().find("discarded SDU SN=90"), std::string::npos);
    deliver_pdu(e, nr12(2000, 2));
    ASSERT_EQ(sink.sdus.size(), 1u);
    EXPECT_EQ(e->last_submitted_sn, 2000u);
    EXPECT_EQ(e->next_rx_sn, 2001u);
}

TEST(PdcpRxLte, AmReestablishmentPdusHeldUntilInOrder)
{
    Wheel wh;
    Sink sink;
    PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 12, 1, &wh.w);
    attach(c, sink);
    Entity e(c);
    deliver_pdu(e, nr12(0, 0));
    deliver_pdu(e, nr12(2, 2), 1);
    deliver_pdu(e, nr12(3, 3), 1);
    deliver_pdu(e, nr12(3, 3), 1); // duplicate
    EXPECT_EQ(sink.sdus.size(), 1u);
    deliver_pdu(e, nr12(1, 1), 1);
    ASSERT_EQ(sink.sdus.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(sink.sdus[i], Bytes{(uint8_t)i});
    EXPECT_EQ(e->last_submitted_sn, 3u);
    // A normal PDU after a gap flushes what is stored below it.
    deliver_pdu(e, nr12(6, 6), 1);
    deliver_pdu(e, nr12(8, 8));
    ASSERT_EQ(sink.sdus.size(), 6u);
    EXPECT_EQ(sink.sdus[4], Bytes{6});
    EXPECT_EQ(e->last_submitted_sn, 8u);
}

TEST(PdcpRxLte, SrbShortPduAndIntegrityFailure)
{
    Wheel wh;
    Sink txs, rxs;
    LogCapture lc;
    PdcpConfig ct = make_config(PDCP_RAT_LTE, PDCP_MODE_SRB, 5, 0, &wh.w);
    PdcpConfig cr = make_config(PDCP_RAT_LTE, PDCP_MODE_SRB, 5, 1, &wh.w);
    cr.log = lc.log;
    attach(ct, txs);
    attach(cr, rxs);
    Entity tx(ct), rx(cr);
    Keys keys(1, 1);
    pdcp_set_security(tx, keys.cipher, keys.integrity);
    pdcp_set_security(rx, keys.cipher, keys.integrity);
    deliver_pdu(rx, Bytes{0, 1, 2, 3});
    EXPECT_TRUE(rxs.sdus.empty());
    EXPECT_EQ(rx->next_rx_sn, 0u);
    for (int i = 0; i < 3; i++)
        pdcp_tx_sdu(tx, packet(Bytes{(uint8_t)i, 9, 9}), -1, 0, i);
    auto pdus = drain(tx);
    ASSERT_EQ(pdus.size(), 3u);
    deliver_pdu(rx, pdus[0]);
    Bytes bad = pdus[1];
    bad.back() ^= 1;
    deliver_pdu(rx, bad);
    EXPECT_EQ(rxs.integrity_failures, 1);
    EXPECT_NE(lc.text().find("Integrity check error (SN=1)"), std::string::npos);
    EXPECT_EQ(rx->next_rx_sn, 1u); // state unchanged by the failure
    deliver_pdu(rx, pdus[1]);
    deliver_pdu(rx, pdus[2]);
    EXPECT_EQ(rxs.sdus.size(), 3u);
    // A lost SRB PDU is logged and counted.
    pdcp_tx_sdu(tx, packet(Bytes{3}), -1, 0, 3);
    pdcp_tx_sdu(tx, packet(Bytes{4}), -1, 0, 4);
    pdus = drain(tx);
    deliver_pdu(rx, pdus[1]);
    EXPECT_EQ(rx->lost_packets, 1u);
    EXPECT_NE(lc.text().find("lost packet(s) SN=4 expecting=3 missing=1"), std::string::npos);
    EXPECT_EQ(rxs.sdus.size(), 4u);
}

TEST(PdcpRx, SecurityActiveGatesDeciphering)
{
    // One rule for every bearer: received data is deciphered only while
    // security_active is set.
    Wheel wh;
    for (int mode : {PDCP_MODE_DRB_RLC_AM, PDCP_MODE_DRB_RLC_UM}) {
        for (int rat : {PDCP_RAT_LTE, PDCP_RAT_NR}) {
            Sink sink;
            PdcpConfig c = make_config(rat, mode, 12, 1, &wh.w);
            attach(c, sink);
            Entity e(c);
            Keys keys(2, -1);
            pdcp_set_security(e, keys.cipher, nullptr);
            pdcp_set_security_active(e, 0);
            deliver_pdu(e, nr12(0, 0x42));
            ASSERT_EQ(sink.sdus.size(), 1u);
            EXPECT_EQ(sink.sdus[0], Bytes{0x42}) << "rat " << rat << " mode " << mode;
            pdcp_set_security_active(e, 1);
            deliver_pdu(e, nr12(1, 0x42));
            ASSERT_EQ(sink.sdus.size(), 2u);
            EXPECT_NE(sink.sdus[1], Bytes{0x42});
        }
    }
}

TEST(PdcpRxNr, EndDeliversStoredSdus)
{
    Wheel wh;
    Sink sink;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 18, 1, &wh.w);
    attach(c, sink);
    PdcpEntity *e = pdcp_init(&c);
    deliver_pdu(e, Bytes{0x80, 0, 2, 2});
    deliver_pdu(e, Bytes{0x80, 0, 4, 4});
    EXPECT_TRUE(sink.sdus.empty());
    pdcp_release(e);
    EXPECT_EQ(sink.sdus, (std::vector<Bytes>{{2}, {4}}));
}

} // namespace
