// RLC acknowledged mode: STATUS reception, polling, retransmission, the
// maximum-retransmission up-call and acknowledgement processing.
#include "rlc_harness.h"

#include "common/deadline_queue.h"

using namespace rlc_test;

namespace
{

// Plays the peer of an entity by feeding it STATUS PDUs built byte by byte, then reads the outcome
// from the PDUs that the next grants yield, the releases recorded by the upper layer and the
// reported buffer size. The tests send first, since an acknowledgement has to name SNs already
// transmitted. Simulated time stands still until a test calls advance. The last two tests turn to
// the receiver and to when it owes a STATUS.
typedef std::vector<uint8_t> Bytes;

// NR STATUS, 12-bit SNs: ACK_SN and NACK entries {sn, so_start, so_end, range}
// (so_start < 0: no SO fields; range 0: no NACK_range).
Bytes
nr_status(uint32_t ack, std::vector<std::array<int, 4>> nacks)
{
    // ACK_SN must stay below 4096: the upper four bits of the first byte are D/C and CPT and have
    // to be zero. The third byte carries E1, set when at least one NACK follows.
    Bytes b = {(uint8_t)(ack >> 8), (uint8_t)ack, (uint8_t)(nacks.empty() ? 0 : 0x80)};
    for (size_t i = 0; i < nacks.size(); i++) {
        auto [sn, s0, s1, r] = nacks[i];
        // 0x08 announces another entry, 0x04 an SO pair, 0x02 a range byte. A lone {5, 1000, 1100,
        // 0} becomes 00 54, then 03 e8 04 4c.
        uint8_t f = (i + 1 < nacks.size() ? 0x08 : 0) | (s0 >= 0 ? 0x04 : 0) | (r ? 0x02 : 0);
        b.push_back((uint8_t)(sn >> 4));
        b.push_back((uint8_t)((sn & 0xf) << 4 | f));
        if (s0 >= 0) {
            b.push_back((uint8_t)(s0 >> 8));
            b.push_back((uint8_t)s0);
            b.push_back((uint8_t)(s1 >> 8));
            b.push_back((uint8_t)s1);
        }
        if (r)
            b.push_back((uint8_t)r);
    }
    return b;
}

int
nr_sn(const Bytes &p)
{
    return (p[0] & 0xf) << 8 | p[1];
}

TEST(RlcAm, MaxRetxUpCallOnceAtThreshold)
{
    One a(RLC_RAT_NR, RLC_AM, 12, 0, [](RlcConfig *c) { c->max_retx_threshold = 4; });
    a.up.push(100);
    ASSERT_EQ(a.get(200).size(), 102u);
    for (int i = 1; i <= 7; i++) {
        EXPECT_EQ(a.rx(nr_status(1, {{0, -1, 0, 0}})), 0);
        Bytes p = a.get(200);
        ASSERT_EQ(p.size(), 102u) << i;
        // The first NACK starts the retransmission count at 0 and each later one adds 1, so the
        // fifth reaches the threshold of 4. Further ones must not repeat the up-call.
        EXPECT_EQ(a.up.max_retx, i >= 5 ? 1 : 0) << "retransmission " << i;
    }
}

TEST(RlcAm, StatusAckBeyondTxNextDropped)
{
    One a(RLC_RAT_NR, RLC_AM, 12, 0);
    a.up.push(100);
    a.up.push(100);
    a.get(102);
    a.get(102);
    int st;
    const int before = rlc_get_buffer_size(a.e, true, &st);
    // TX_Next is 2 after two SDUs, so ACK_SN 3 is out of range. The NACK of SN 0 would be valid
    // alone, but must not be acted upon either.
    EXPECT_EQ(a.rx(nr_status(3, {{0, -1, 0, 0}})), 0);
    EXPECT_TRUE(a.up.logged("2:RLC Status PDU dropped\n"));
    EXPECT_EQ(rlc_get_buffer_size(a.e, true, &st), before);
    EXPECT_TRUE(a.up.released.empty());
    EXPECT_TRUE(a.get(200).empty());
}

TEST(RlcAm, InvalidStatusListsDropped)
{
    One a(RLC_RAT_NR, RLC_AM, 12, 0);
    for (int i = 0; i < 4; i++)
        a.up.push(10);
    for (int i = 0; i < 4; i++)
        a.get(12);
    const std::vector<Bytes> bad = {
            nr_status(4, {{2, -1, 0, 0}, {1, -1, 0, 0}}), // out of order
            {0x00, 0x04, 0x80, 0x00},                     // truncated entry
            {0x10, 0x04, 0x00},                           // CPT != 000
            {0x00, 0x04, 0x80, 0x00, 0x12, 0x00},         // NACK_range 0
            nr_status(4, {{3000, -1, 0, 0}}),             // outside the window
    };
    for (auto &b : bad) {
        a.up.log.clear();
        EXPECT_EQ(a.rx(b), 0);
        EXPECT_TRUE(a.up.logged("RLC Status PDU dropped\n"));
    }
    EXPECT_TRUE(a.up.released.empty());
    // a valid one acknowledges everything
    a.rx(nr_status(4, {}));
    EXPECT_EQ(a.up.released.size(), 4u);
}

TEST(RlcAm, SoStartBeyondSduRetransmitsWholeSn)
{
    One a(RLC_RAT_NR, RLC_AM, 12, 0);
    for (int i = 0; i < 6; i++)
        a.up.push(50);
    for (int i = 0; i < 6; i++)
        a.get(52);
    // ACK_SN 6 covers SNs 0 to 5 except the NACKed one, so five SDUs are released at once. Offset
    // 1000 lies past the 50-byte SDU, and SN 5 comes back complete, without an SO field.
    a.rx(nr_status(6, {{5, 1000, 1100, 0}}));
    EXPECT_EQ(a.up.released.size(), 5u);
    Bytes p = a.get(200);
    ASSERT_EQ(p.size(), 52u);
    EXPECT_EQ(nr_sn(p), 5);
    EXPECT_EQ((p[0] >> 4) & 3, 0); // SI = 00: whole
    a.rx(nr_status(6, {}));
    EXPECT_EQ(a.up.released.size(), 6u);
}

TEST(RlcAm, NackedSegmentRetransmitted)
{
    One a(RLC_RAT_NR, RLC_AM, 12, 0);
    a.up.push(300);
    a.get(400);
    a.rx(nr_status(1, {{0, 100, 149, 0}}));
    int st;
    // SO end is inclusive, so 100 to 149 is 50 bytes. The second size adds the headers: 2 bytes
    // with the SN and 2 for the SO a middle segment needs.
    EXPECT_EQ(rlc_get_buffer_size(a.e, false, &st), 50);
    EXPECT_EQ(rlc_get_buffer_size(a.e, true, &st), 50 + 2 + 2);
    Bytes p = a.get(400);
    ASSERT_EQ(p.size(), 4u + 50);
    EXPECT_EQ((p[0] >> 4) & 3, 3); // middle segment
    EXPECT_EQ(p[2] << 8 | p[3], 100);
    const Bytes sdu = sdu_bytes(0, 300);
    EXPECT_EQ(Bytes(p.begin() + 4, p.end()), Bytes(sdu.begin() + 100, sdu.begin() + 150));
}

TEST(RlcAm, SduBeingSegmentedIsNotAcknowledgedEarly)
{
    One a(RLC_RAT_NR, RLC_AM, 12, 0);
    a.up.push(1000);
    Bytes p0 = a.get(400); // SN 0, bytes 0..397
    ASSERT_EQ(p0.size(), 400u);
    // ACK_SN = TX_Next while the SDU is still being segmented: SN 0 stays
    a.rx(nr_status(1, {}));
    EXPECT_TRUE(a.up.released.empty());
    // a NACK of the whole SN covers only what was sent
    a.rx(nr_status(1, {{0, -1, 0, 0}}));
    int st;
    // 398 bytes await retransmission and 602 have never been sent. The next grant could hold more,
    // but yields just the retransmission, which goes ahead of new data.
    EXPECT_EQ(rlc_get_buffer_size(a.e, false, &st), 398 + 602);
    Bytes r = a.get(1000);
    EXPECT_EQ(r, p0);
    // a NACK starting beyond what was sent is ignored
    a.rx(nr_status(1, {{0, 500, 0xffff, 0}}));
    EXPECT_EQ(rlc_get_buffer_size(a.e, false, &st), 602);
    Bytes p1 = a.get(1000); // the rest
    ASSERT_EQ(p1.size(), 4u + 602);
    EXPECT_EQ(p1[2] << 8 | p1[3], 398);
    a.rx(nr_status(1, {}));
    EXPECT_EQ(a.up.released, (std::vector<int>{0}));
}

TEST(RlcAm, WindowFullStallsWithPoll)
{
    One a(RLC_RAT_NR, RLC_AM, 12, 0, [](RlcConfig *c) {
        // With both poll counters off and SDUs still queued, a full window is the remaining reason
        // to poll. A 12-bit SN allows 2048 outstanding PDUs, so the poll comes on the last of
        // them, i = 2047.
        c->poll_pdu = 0;
        c->poll_byte = 0;
    });
    for (int i = 0; i < 2100; i++)
        a.up.push(10);
    int poll = 0;
    for (int i = 0; i < 2048; i++) {
        Bytes p = a.get(12, &poll);
        ASSERT_EQ(p.size(), 12u);
        ASSERT_EQ(poll, i == 2047 ? 1 : 0) << i;
    }
    EXPECT_TRUE(a.get(12).empty());
    int st;
    // 52 SDUs still wait in the upper layer, yet the entity reports nothing to send, as no SN is
    // free until an ACK moves the window.
    EXPECT_EQ(rlc_get_buffer_size(a.e, false, &st), 0);
    EXPECT_FALSE(rlc_has_data(a.e, &st));
    a.rx(nr_status(100, {}));
    EXPECT_EQ(a.up.released.size(), 100u);
    EXPECT_EQ(a.get(12).size(), 12u);
}

TEST(RlcAm, PollRetransmitResendsLastSn)
{
    One a(RLC_RAT_NR, RLC_AM, 12, 0);
    a.up.push(100);
    int poll;
    Bytes p0 = a.get(200, &poll);
    EXPECT_EQ(poll, 1);
    int st;
    EXPECT_FALSE(rlc_has_data(a.e, &st));
    a.advance(45);
    EXPECT_TRUE(rlc_has_data(a.e, &st));
    EXPECT_EQ(rlc_get_buffer_size(a.e, true, &st), 102);
    Bytes p1 = a.get(200, &poll);
    EXPECT_EQ(p1, p0);
    EXPECT_EQ(poll, 1);
    // again, into a grant that only holds its tail
    a.advance(45);
    // A 50-byte grant less the 4-byte header leaves 46 bytes, so the segment covers 54 to 99.
    Bytes p2 = a.get(50, &poll);
    ASSERT_EQ(p2.size(), 50u);
    EXPECT_EQ((p2[0] >> 4) & 3, 2);          // last segment
    EXPECT_EQ(p2[2] << 8 | p2[3], 100 - 46); // it ends with the last byte
    EXPECT_EQ(p2[0] & 0x40, 0x40);
    // acknowledged: nothing more
    a.rx(nr_status(1, {}));
    a.advance(45);
    EXPECT_TRUE(a.get(200).empty());
}

TEST(RlcAm, LtePollRetransmitAndAckInOrder)
{
    One a(RLC_RAT_LTE, RLC_AM, 10, 11);
    a.up.push(30);
    a.up.push(30);
    int poll;
    // Header and SDU take 32 of 34 bytes. Starting the next SDU would cost a 2-byte LI and leave
    // no room for data, so each SDU gets its own PDU.
    a.get(34, &poll); // SN 0
    a.get(34, &poll); // SN 1, polled
    EXPECT_EQ(poll, 1);
    a.advance(45);
    Bytes p = a.get(20, &poll); // resegment of SN 1
    EXPECT_EQ(poll, 1);
    // In an LTE AMD header 0x40 is RF, the resegment flag, not the poll bit it is in NR.
    EXPECT_EQ(p[0] & 0x40, 0x40);
    EXPECT_EQ(p[1], 1);
    // STATUS ACK_SN = 2 with NACK 0: SDU 1 is released, SN 1 kept until in order
    Bytes st = {0x00, 0x0a, 0x00, 0x00}; // ACK_SN 2, E1 = 1, NACK_SN 0
    EXPECT_EQ(a.rx(st), 0);
    EXPECT_EQ(a.up.released, (std::vector<int>{1}));
    EXPECT_FALSE(a.get(100).empty()); // SN 0 again
    Bytes ack = {0x00, 0x08};         // ACK_SN 2
    a.rx(ack);
    EXPECT_EQ(a.up.released, (std::vector<int>{1, 0}));
    EXPECT_EQ(rlc_is_busy(a.e), 0);
}

TEST(RlcAm, AckProcessingOnWorkQueueYields)
{
    LteDeadlineQueue q;
    lte_deadline_queue_init(&q);
    {
        // The inner scope ends the entity before the queue its config points to.
        One a(RLC_RAT_NR, RLC_AM, 12, 0, nullptr);
        // Set after creation because tweak is a plain function pointer, which a lambda capturing q
        // can't convert to.
        rlc_get_config(a.e)->work_queue = &q;
        for (int i = 0; i < 1000; i++)
            a.up.push(10);
        for (int i = 0; i < 1000; i++)
            a.get(12);
        a.rx(nr_status(1000, {}));
        EXPECT_TRUE(a.up.released.empty()); // queued only
        a.up.raise_on_release = &q.wake;    // every release asks the step to yield
        int steps = 0;
        // The step limit turns a stalled queue into a failed check instead of an endless loop.
        // More than 100 steps for 1000 SDUs means fewer than 10 releases per step on average.
        while (a.up.released.size() < 1000 && steps < 5000) {
            lte_deadline_queue_wait(&q, 0, nullptr);
            steps++;
        }
        EXPECT_EQ(a.up.released.size(), 1000u);
        EXPECT_GT(steps, 100);
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ(a.up.released[(size_t)i], i);
    }
    lte_deadline_queue_end(&q);
}

TEST(RlcAm, EndFlushesOrDropsQueuedAcks)
{
    for (bool flush : {false, true}) {
        LteDeadlineQueue q;
        lte_deadline_queue_init(&q);
        Upper up;
        TimerWheel wheel;
        lte_timer_wheel_init(&wheel, 1024, 0);
        RlcConfig c = make_config(RLC_RAT_NR, RLC_AM, 12, 0, &up, &wheel);
        c.work_queue = &q;
        RlcEntity *e = rlc_init(&c);
        for (int i = 0; i < 10; i++)
            up.push(10);
        std::vector<uint8_t> buf(100);
        int nd, poll;
        for (int i = 0; i < 10; i++)
            rlc_get_pdu(e, buf.data(), 12, &nd, &poll);
        Bytes st = nr_status(10, {});
        rlc_rx_pdu(e, st.data(), (int)st.size());
        EXPECT_TRUE(up.released.empty());
        // Both outcomes are settled before rlc_end returns: flushing releases all ten SDUs,
        // dropping releases none.
        rlc_end(e, flush);
        EXPECT_EQ(up.released.size(), flush ? 10u : 0u);
        // the detached work item does nothing when the queue runs it
        lte_deadline_queue_wait(&q, 0, nullptr);
        lte_deadline_queue_end(&q);
        lte_timer_wheel_end(&wheel);
    }
}

TEST(RlcAm, PolledDuplicateTriggersStatus)
{
    One tx(RLC_RAT_LTE, RLC_AM, 10, 11);
    One rx(RLC_RAT_LTE, RLC_AM, 10, 11);
    tx.up.push(20);
    Bytes p = tx.get(100);
    EXPECT_EQ(rx.rx(p), 1);
    int st;
    rx.get(100); // the STATUS the poll asked for
    rlc_has_data(rx.e, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(rx.rx(p), 0); // duplicate with the poll bit
    rlc_has_data(rx.e, &st);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(rx.up.delivered.size(), 1u);
}

TEST(RlcAm, StatusProhibit)
{
    One rx(RLC_RAT_NR, RLC_AM, 12, 0, [](RlcConfig *c) { c->t_status_prohibit = 10; });
    One tx(RLC_RAT_NR, RLC_AM, 12, 0);
    tx.up.push(20);
    tx.up.push(20);
    Bytes p0 = tx.get(22);
    // The second SDU is still queued, so the sender sets no poll itself; the bit is set by hand.
    p0[0] |= 0x40;
    Bytes p1 = tx.get(22);
    rx.rx(p0);
    // This 3-byte STATUS starts the 10 ms prohibit timer. The poll in p1 stays pending and is
    // answered after 11 ms with ACK_SN 2.
    EXPECT_EQ(rx.get(10).size(), 3u);
    rx.rx(p1); // polled: triggered, but prohibited
    int st;
    EXPECT_FALSE(rlc_has_data(rx.e, &st));
    EXPECT_TRUE(rx.get(10).empty());
    rx.advance(11);
    EXPECT_TRUE(rlc_has_data(rx.e, &st));
    EXPECT_EQ(st, 1);
    EXPECT_EQ(rx.get(10), (Bytes{0x00, 0x02, 0x00}));
}

} // namespace
