// Radio bearers: creation with each placement, SDUs through PDCP, RLC and a
// MAC both ways, the bearer list and receive routing.
#include "rb_harness.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace rb_test;

namespace
{

// One row of the loop test. rat goes both to the Pair and to params(), so the MAC, RLC and PDCP
// settings of a row agree. A drop_every of 0 means a lossless run, for which the test demands
// exact delivery; other values are handed to pr.run() and relax the delivery check.
struct LoopCase {
    int rat;
    int type;
    int rlc_mode;
    int drop_every;
};

class RbLoop : public ::testing::TestWithParam<LoopCase>
{
};

TEST_P(RbLoop, SdusBothWaysIntact)
{
    const LoopCase c = GetParam();
    Pair pr(c.rat);
    Upper up_enb, up_ue;
    int id = c.type == RB_TYPE_SRB ? 1 : 3;
    int lcid = c.type == RB_TYPE_SRB ? 1 : 4;
    RbParams pe = params(c.rat, c.type, id, lcid, 3, &up_enb, c.rlc_mode);
    RbParams pu = params(c.rat, c.type, id, lcid, 3, &up_ue, c.rlc_mode);
    Rb *be = rb_alloc(&pr.enb, &pe);
    Rb *bu = rb_alloc(&pr.ue, &pu);
    ASSERT_TRUE(be && bu);
    EXPECT_EQ(rbs_find_rb(&pr.enb, c.type, id), be);
    EXPECT_TRUE(rbs_find_pdcp(&pr.ue, c.type, id));

    std::vector<Bytes> dl, ul;
    for (int i = 0; i < 20; i++) {
        // The remainder is taken after the product, so the sizes jump about: 20 bytes at i = 0,
        // 1766 at i = 18, then 63 at i = 19 (1843 % 1800 = 43). Small and large SDUs thus follow
        // each other in one queue. The uplink seeds start at 1000, so an SDU delivered on the
        // wrong side cannot pass for one of the other direction by its seed.
        dl.push_back(pattern(i, 20 + i * 97 % 1800));
        ul.push_back(pattern(1000 + i, 30 + i * 53 % 900));
        ASSERT_EQ(rb_send_sdu(be, packet(dl.back()), false, 100 + i), 1);
        ASSERT_EQ(rb_send_sdu(bu, packet(ul.back()), false, 200 + i), 1);
    }
    EXPECT_TRUE(rb_has_data(be, false));
    // Per-channel masks count from the top bit: lc_index 0 is bit 31, lc_index 1 is bit 30. The
    // bit must already be up before run(), as a result of the sends alone.
    EXPECT_NE(pr.enb.lc_has_data & (1u << (31 - be->lc_index)), 0u);
    pr.run(400, c.drop_every);
    // The branch depends on drop_every alone, not on the RLC mode, so the AM rows with 5 and 3
    // take the looser check as well.
    if (c.drop_every) {
        // Lossy UM: what arrives is intact and in order.
        ASSERT_LE(up_ue.sdus.size(), dl.size());
        // k only moves forward through dl. Lost SDUs are stepped over, but one that arrives after
        // a later one is not found again. If dl[0], dl[2], dl[1] came up, k would go 0, 2 and then
        // 20, and the assertion below would fail.
        size_t k = 0;
        for (const Bytes &s : up_ue.sdus) {
            while (k < dl.size() && dl[k] != s)
                k++;
            ASSERT_LT(k, dl.size());
        }
        EXPECT_GT(up_ue.sdus.size(), 0u);
    } else {
        EXPECT_EQ(up_ue.sdus, dl);
        EXPECT_EQ(up_enb.sdus, ul);
    }
    // This holds for the lossy rows too: dropped PDUs must not leave the sender with data pending
    // or its mask bit stuck.
    EXPECT_FALSE(rb_has_data(be, false));
    EXPECT_EQ(pr.enb.lc_has_data, 0u);
    if (c.type == RB_TYPE_SRB && c.rlc_mode == RLC_AM) {
        // Every SDU acknowledged, by its identifier.
        ASSERT_EQ(up_enb.acks.size(), 20u);
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(up_enb.acks[(size_t)i], 100 + i);
    }
    // The received byte counter is compared with plain SDU sizes, so PDCP and RLC headers must not
    // be counted in it. The sum covers all SDUs sent, hence the restriction to lossless rows.
    if (!c.drop_every && c.type == RB_TYPE_DRB) {
        int64_t dl_bytes = 0;
        for (const Bytes &b : dl)
            dl_bytes += (int64_t)b.size();
        EXPECT_EQ(rb_get_rx_bytes(bu), dl_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Bearers, RbLoop,
                         ::testing::Values(LoopCase{MAC_RAT_LTE, RB_TYPE_SRB, RLC_AM, 0},
                                           LoopCase{MAC_RAT_LTE, RB_TYPE_DRB, RLC_AM, 0},
                                           LoopCase{MAC_RAT_LTE, RB_TYPE_DRB, RLC_AM, 5},
                                           LoopCase{MAC_RAT_LTE, RB_TYPE_DRB, RLC_UM, 7},
                                           LoopCase{MAC_RAT_NR, RB_TYPE_SRB, RLC_AM, 0},
                                           LoopCase{MAC_RAT_NR, RB_TYPE_DRB, RLC_AM, 0},
                                           LoopCase{MAC_RAT_NR, RB_TYPE_DRB, RLC_AM, 3},
                                           LoopCase{MAC_RAT_NR, RB_TYPE_DRB, RLC_UM, 0}));

// A bearer set without a work queue delivers inline; that is not a
// re-establishment: a PDCP SN missing from the received sequence (the
// sender discarded it) must not hold the later SDUs back.
TEST(Rb, InlineDeliveryIsNotReestablishment)
{
    Pair pr(RLC_RAT_LTE);
    Upper up_ue;
    RbParams pu = params(RLC_RAT_LTE, RB_TYPE_DRB, 3, 4, 3, &up_ue);
    Rb *bu = rb_alloc(&pr.ue, &pu);
    ASSERT_TRUE(bu);
    // RLC AM data PDUs 0, 1, 2, each one whole SDU: PDCP data PDUs (12-bit
    // SN) 0, 2, 3.
    const int pdcp_sn[3] = {0, 2, 3};
    std::vector<Bytes> sent;
    // The RLC sequence numbers run on without a gap, so RLC has nothing to wait for. The only hole
    // is PDCP SN 1, which leaves PDCP alone responsible for any delay.
    for (int rlc_sn = 0; rlc_sn < 3; rlc_sn++) {
        const Bytes sdu = pattern(rlc_sn, 40);
        // Two headers of two bytes each: RLC first, then PDCP. Both have the top bit set for a
        // data PDU and carry the SN in the low bits. The second PDU starts 80 01 80 02, followed
        // by its 40 bytes of SDU.
        Bytes pdu = {(uint8_t)(0x80 | (rlc_sn >> 8)), (uint8_t)rlc_sn,
                     (uint8_t)(0x80 | (pdcp_sn[rlc_sn] >> 8)), (uint8_t)pdcp_sn[rlc_sn]};
        pdu.insert(pdu.end(), sdu.begin(), sdu.end());
        int act = 0;
        rbs_rx_pdu(&pr.ue, 4, pdu.data(), (int)pdu.size(), &act);
        // Each PDU is a batch of its own. The timer wheel is not advanced in this test, so SDUs
        // held back for a reordering timer would still be missing at the final comparison.
        rbs_rx_batch_end(&pr.ue);
        sent.push_back(sdu);
    }
    EXPECT_EQ(up_ue.sdus, sent);
}

TEST(Rb, NoPdcpSrb2QueuesItself)
{
    Pair pr(MAC_RAT_LTE);
    Upper up_enb, up_ue;
    RbParams pe = params(MAC_RAT_LTE, RB_TYPE_SRB, 2, 2, 3, &up_enb);
    pe.pdcp_placement = RB_PDCP_NONE;
    // The copy is made after the placement is set, so both ends run without PDCP. Only the
    // receiver of the delivered SDUs has to be changed.
    RbParams pu = pe;
    pu.deliver_opaque = &up_ue;
    Rb *be = rb_alloc(&pr.enb, &pe);
    Rb *bu = rb_alloc(&pr.ue, &pu);
    ASSERT_TRUE(be && bu);
    EXPECT_TRUE(be->no_pdcp);
    EXPECT_EQ(be->pdcp.entity, nullptr);
    EXPECT_EQ(be->rlc.params.max_sdu_size, 8188); // no PDCP header nor MAC-I
    EXPECT_FALSE(rb_has_data(be, false));
    Bytes a = pattern(1, 100), b = pattern(2, 3000);
    ASSERT_EQ(rb_send_sdu(be, packet(a), false, 7), 1);
    uint32_t bit = 1u << (31 - be->lc_index);
    EXPECT_NE(pr.enb.lc_has_data & bit, 0u); // first SDU raises the flag
    ASSERT_EQ(rb_send_sdu(be, packet(b), false, 8), 1);
    EXPECT_EQ(be->pdcp.no_entity.tx_count, 2);
    // With no PDCP entity the bearer keeps its own queue and counts it in SDUs and in bytes: 100 +
    // 3000 = 3100.
    EXPECT_EQ(be->pdcp.no_entity.tx_byte_count, 3100);
    int n = 0;
    // RLC learns how much is waiting through this callback, with the bearer itself as the opaque
    // argument. It has to agree with the counters above, both in its return value and in the SDU
    // count stored through n.
    EXPECT_EQ(be->rlc.params.ops.queued_bytes(be, &n), 3100);
    EXPECT_EQ(n, 2);
    pr.run(200);
    EXPECT_EQ(pr.enb.lc_has_data & bit, 0u); // drained
    EXPECT_EQ(be->pdcp.no_entity.tx_count, 0);
    ASSERT_EQ(up_ue.sdus.size(), 2u);
    EXPECT_EQ(up_ue.sdus[0], a);
    EXPECT_EQ(up_ue.sdus[1], b);
    EXPECT_EQ(up_ue.batches, 2); // signalling: each passed up at once
    // Without PDCP the identifiers given to rb_send_sdu() still have to come back as
    // acknowledgements, in sending order.
    EXPECT_EQ(up_enb.acks, (std::vector<int>{7, 8}));
    EXPECT_EQ(rb_get_tx_bytes(be), 3100);
    EXPECT_EQ(rb_get_rx_bytes(bu), 3100);
    // Release with SDUs still queued: freed, counters back to 0.
    ASSERT_EQ(rb_send_sdu(be, packet(a), false, 9), 1);
    rb_free(be, true);
    EXPECT_EQ(rbs_find_rb(&pr.enb, RB_TYPE_SRB, 2), nullptr);
}

TEST(Rb, UeSecondaryLegWithoutPdcpBatchesDelivery)
{
    Pair pr(MAC_RAT_NR);
    Upper up_enb, up_ue;
    RbParams pe = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up_enb);
    RbParams pu = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up_ue);
    pe.pdcp_placement = RB_PDCP_NONE;
    pe.mr_dc_split.type = RB_SPLIT_SECONDARY;
    pu.pdcp_placement = RB_PDCP_NONE;
    pu.mr_dc_split.type = RB_SPLIT_SECONDARY;
    // The base station side of this test is another UE-side set, as the
    // placement is only allowed there.
    Rbs &other = pr.enb;
    // This must come before rb_alloc() on the set, because the placement is checked while the
    // bearer is created. On a base station set a DRB without PDCP trips an assertion, as the death
    // test shows.
    other.is_ue = 1;
    Rb *bu = rb_alloc(&pr.ue, &pu);
    Rb *be = rb_alloc(&other, &pe);
    ASSERT_TRUE(be && bu);
    // No PDCP header or MAC-I is added to the 9000 bytes; with a PDCP entity the limit grows by
    // both, as in the RlcMaxSduSize rows.
    EXPECT_EQ(be->rlc.params.max_sdu_size, 9000);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(rb_send_sdu(be, packet(pattern(i, 500)), false, i), 1);
    // A single pump has to carry all five SDUs, 2500 bytes before headers. Spread over several
    // pumps they would come up in more than one batch.
    pr.pump_once(&other, &pr.ue);
    // Passed up once per MAC PDU batch, not per SDU.
    ASSERT_EQ(up_ue.sdus.size(), 5u);
    EXPECT_EQ(up_ue.batches, 1);
}

TEST(Rb, SplitBearerLegsShareOnePdcpEntity)
{
    Pair pr(MAC_RAT_NR);
    // The extra sets are locals that the test sets up and frees itself. They borrow the pair's
    // event sinks.
    Rbs scg{};
    pr.init_set(&scg, MAC_RAT_NR, 0, 0, 0, &pr.ev_enb);
    Upper up_enb, up_ue, up_ue2;
    RbParams pm = params(MAC_RAT_NR, RB_TYPE_DRB, 2, 4, 5, &up_enb);
    pm.mr_dc_split.type = RB_SPLIT_MCG;
    Rb *mcg = rb_alloc(&pr.enb, &pm);
    ASSERT_TRUE(mcg);
    // The secondary leg gets this pointer explicitly because it lives in another set, where a
    // lookup by type and identifier would not find the entity.
    PdcpEntity *e = mcg->pdcp.entity->entity;
    RbParams ps = pm;
    ps.pdcp_placement = RB_PDCP_SHARED;
    ps.mr_dc_split.type = RB_SPLIT_SECONDARY;
    ps.mr_dc_split.pdcp = e;
    ps.mr_dc_split.threshold = 0;
    ps.mr_dc_split.ratio = 0.5f;
    Rb *sec = rb_alloc(&scg, &ps);
    ASSERT_TRUE(sec);
    EXPECT_EQ(sec->pdcp.entity->entity, e);
    EXPECT_EQ(e->paths.count, 2);
    EXPECT_EQ(e->paths.secondary.opaque, sec);
    EXPECT_EQ(e->split.active, 1);
    EXPECT_EQ(rbs_find_pdcp(&scg, RB_TYPE_DRB, 2), nullptr); // not its set's entity

    // UE side: one entity, the SCG leg joins through a UE-side secondary.
    RbParams pu = params(MAC_RAT_NR, RB_TYPE_DRB, 2, 4, 5, &up_ue);
    Rb *bu = rb_alloc(&pr.ue, &pu);
    ASSERT_TRUE(bu);
    Rbs ue_scg{};
    pr.init_set(&ue_scg, MAC_RAT_NR, 1, 0, 0, &pr.ev_ue);
    RbParams pu2 = pu;
    pu2.deliver_opaque = &up_ue2;
    pu2.pdcp_placement = RB_PDCP_SHARED;
    pu2.mr_dc_split.type = RB_SPLIT_SECONDARY;
    pu2.mr_dc_split.pdcp = bu->pdcp.entity->entity;
    Rb *bu2 = rb_alloc(&ue_scg, &pu2);
    ASSERT_TRUE(bu2);

    std::vector<Bytes> dl;
    for (int i = 0; i < 40; i++) {
        dl.push_back(pattern(i, 200));
        ASSERT_EQ(rb_send_sdu(mcg, packet(dl.back()), false, i), 1);
    }
    int via_mcg = 0, via_scg = 0;
    // The loop is written out because two pairs of sets have to advance together. Each tick moves
    // downlink on both legs, then the return direction on both, and only then advances the shared
    // timer wheel.
    for (int t = 0; t < 300; t++) {
        via_mcg += pr.pump_once(&pr.enb, &pr.ue);
        via_scg += pr.pump_once(&scg, &ue_scg);
        pr.pump_once(&pr.ue, &pr.enb);
        pr.pump_once(&ue_scg, &scg);
        lte_timer_wheel_run(&pr.wheel, pr.wheel.tick + 1);
    }
    EXPECT_GT(via_mcg, 0);
    EXPECT_GT(via_scg, 0);
    EXPECT_EQ(up_ue.sdus, dl); // one PDCP entity reorders both legs
    // The secondary leg was created with its own deliver_opaque, but joining the entity that way
    // must not redirect delivery: SDUs from both legs go to the receiver of the primary leg.
    EXPECT_TRUE(up_ue2.sdus.empty());

    // Releasing the secondary leg without the entity leaves it to the MCG leg.
    rb_free(sec, false);
    EXPECT_EQ(e->paths.count, 1);
    EXPECT_EQ(e->paths.secondary.opaque, nullptr);
    EXPECT_EQ(rbs_find_pdcp(&scg, RB_TYPE_DRB, 2), nullptr);
    // The entity must keep working after the split is undone: this SDU can only travel over the
    // MCG leg, since the secondary path is gone.
    ASSERT_EQ(rb_send_sdu(mcg, packet(pattern(99, 50)), false, 99), 1);
    pr.run(50);
    EXPECT_EQ(up_ue.sdus.back(), pattern(99, 50));
    // The UE's secondary leg is released without its entity, which belongs to the bearer in pr.ue
    // and is still in use there.
    rb_free(bu2, false);
    rbs_free(&scg);
    rbs_free(&ue_scg);
}

TEST(Rb, SharedPlacementTakesTheSetsEntity)
{
    Pair pr(MAC_RAT_NR);
    Upper up, up2;
    RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, 4, 6, 5, &up);
    Rb *a = rb_alloc(&pr.ue, &p);
    ASSERT_TRUE(a);
    PdcpEntity *e = a->pdcp.entity->entity;
    // The UE's primary leg, moved to a new logical channel: joins the entity
    // and takes its callbacks.
    rb_free(a, false);
    // The entity outlives its last leg when the bearer is freed with false: the set still lists it
    // by type and identifier, although no bearer refers to it.
    ASSERT_TRUE(rbs_find_pdcp(&pr.ue, RB_TYPE_DRB, 4));
    RbParams p2 = p;
    p2.lcid = 7;
    // No entity pointer is supplied here, unlike in the split test. The set finds its own one by
    // type and identifier, which is why these stay DRB 4 while the logical channel goes from 6 to
    // 7.
    p2.pdcp_placement = RB_PDCP_SHARED;
    p2.mr_dc_split.type = RB_SPLIT_PRIMARY;
    p2.deliver_opaque = &up2;
    Rb *b = rb_alloc(&pr.ue, &p2);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pdcp.entity->entity, e);
    // The callbacks must move to the new leg, since the entity was created with the first bearer,
    // which has been freed by now.
    EXPECT_EQ(pdcp_get_config(e)->cb_opaque, b);
    EXPECT_EQ(pdcp_get_config(e)->deliver_opaque, &up2);
}

// One row of the size test. rat picks the cell and its RLC, while pdcp_rat is separate so that an
// LTE cell can carry NR PDCP. The expected value is written as a sum: largest SDU, PDCP header,
// MAC-I.
struct SduSizeCase {
    int rat, nb_iot, type, pdcp_rat, sn, maci, placement, split, expect;
};

class RbSduSize : public ::testing::TestWithParam<SduSizeCase>
{
};

TEST_P(RbSduSize, RlcMaxSduSize)
{
    const SduSizeCase c = GetParam();
    Pair pr(c.rat, c.nb_iot);
    Upper up;
    RbParams p = params(c.pdcp_rat, c.type, c.type == RB_TYPE_SRB ? 1 : 1, 4, 5, &up);
    // params() was given the PDCP's RAT, so the RLC configuration is replaced by one that matches
    // the cell.
    p.rlc = rlc_config(c.rat == MAC_RAT_NR ? RLC_RAT_NR : RLC_RAT_LTE, RLC_AM);
    p.pdcp.tx_sn_bits = p.pdcp.rx_sn_bits = (uint8_t)c.sn;
    p.pdcp.maci_present = (uint8_t)c.maci;
    Rb *rb = rb_alloc(&pr.enb, &p);
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->rlc.params.max_sdu_size, c.expect);
}

// The header takes 1 byte for a 5-bit SN, 2 for 12 bits and 3 for 18 bits; a MAC-I adds 4. The
// base follows the PDCP's RAT rather than the cell's: the LTE row with NR PDCP and an 18-bit SN
// gives 9000 + 3 = 9003. The NB-IoT row starts from 1600.
INSTANTIATE_TEST_SUITE_P(
        Bearers, RbSduSize,
        ::testing::Values(
                SduSizeCase{MAC_RAT_NR, 0, RB_TYPE_SRB, PDCP_RAT_NR, 12, 1, 0, 0, 9000 + 2 + 4},
                SduSizeCase{MAC_RAT_LTE, 0, RB_TYPE_SRB, PDCP_RAT_LTE, 5, 1, 0, 0, 8188 + 1 + 4},
                SduSizeCase{MAC_RAT_LTE, 0, RB_TYPE_DRB, PDCP_RAT_LTE, 12, 0, 0, 0, 8188 + 2},
                SduSizeCase{MAC_RAT_LTE, 0, RB_TYPE_DRB, PDCP_RAT_NR, 18, 0, 0, 0, 9000 + 3},
                SduSizeCase{MAC_RAT_LTE, 0, RB_TYPE_DRB, PDCP_RAT_NR, 12, 1, 0, 0, 9000 + 2 + 4},
                SduSizeCase{MAC_RAT_LTE, 1, RB_TYPE_SRB, PDCP_RAT_LTE, 5, 1, 0, 0, 1600 + 1 + 4}));

TEST(Rb, ListOrderedByPriorityEqualAfter)
{
    Pair pr(MAC_RAT_NR);
    Upper up;
    // Lower values come first and equal ones keep their creation order. The two bearers with 1
    // lead (rbs[1], rbs[4]), then the 3 (rbs[3]), then the two with 5 (rbs[0], rbs[2]).
    int prio[] = {5, 1, 5, 3, 1};
    Rb *rbs[5];
    for (int i = 0; i < 5; i++) {
        RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, i + 1, 4 + i, prio[i], &up);
        rbs[i] = rb_alloc(&pr.enb, &p);
        ASSERT_TRUE(rbs[i]);
    }
    std::vector<Rb *> order;
    for (Rb *rb = pr.enb.rb_list; rb; rb = rb->next)
        order.push_back(rb);
    EXPECT_EQ(order, (std::vector<Rb *>{rbs[1], rbs[4], rbs[3], rbs[0], rbs[2]}));
    // lc_index is the position in the list, not the creation order: rbs[0] was created first but
    // ends with index 3. A mask bit computed from an index is therefore only good until the list
    // changes.
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(order[i]->lc_index, i);
    EXPECT_EQ(rbs_count_drbs(&pr.enb), 5);
}

TEST(Rb, SchedulingPriorityFromQosLevel)
{
    Pair pr(MAC_RAT_NR);
    Upper up;
    RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 9, &up);
    p.qos_priority_level = 20;
    Rb *e = rb_alloc(&pr.enb, &p);
    Rb *u = rb_alloc(&pr.ue, &p);
    ASSERT_TRUE(e && u);
    // Both ends get the same parameters. The base station derives its scheduling priority from the
    // QoS level 20, while the UE keeps the logical channel priority 9.
    EXPECT_EQ(e->sched_priority, 23);
    EXPECT_EQ(u->sched_priority, 9);
    EXPECT_EQ(pr.enb.lc_priority[e->lc_index], 23);
}

TEST(Rb, ReceiveRoutingDropsUnknownAndResetChannels)
{
    Pair pr(MAC_RAT_LTE);
    Upper up_enb, up_ue;
    RbParams p = params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 3, 5, &up_enb);
    p.activity_mask = 1; // uplink counts as activity
    Rb *be = rb_alloc(&pr.enb, &p);
    RbParams pu = params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 3, 5, &up_ue);
    Rb *bu = rb_alloc(&pr.ue, &pu);
    ASSERT_TRUE(be && bu);
    ASSERT_EQ(rb_send_sdu(bu, packet(pattern(1, 100)), false, 0), 1);
    uint8_t buf[300];
    int nd, poll;
    // The PDU is taken straight from RLC, without a MAC, so that the same bytes can be offered to
    // the receiver several times.
    int n = rlc_get_pdu(bu->rlc.entity, buf, sizeof(buf), &nd, &poll);
    ASSERT_GT(n, 0);
    int act = 0;
    EXPECT_EQ(rbs_rx_pdu(&pr.enb, 9, buf, n, &act), 0); // no bearer
    be->state |= RB_STATE_RX_DROP;
    EXPECT_EQ(rbs_rx_pdu(&pr.enb, 3, buf, n, &act), 0);
    EXPECT_EQ(act, 0);
    be->state &= (uint8_t)~RB_STATE_RX_DROP;
    // The same PDU is accepted now because the two refused attempts stopped before RLC. Had either
    // reached it, this would be a duplicate and the SDU count below would not come out as 1 from
    // this call.
    EXPECT_EQ(rbs_rx_pdu(&pr.enb, 3, buf, n, &act), 1);
    EXPECT_EQ(act, 1);
    rbs_rx_batch_end(&pr.enb);
    ASSERT_EQ(up_enb.sdus.size(), 1u);
    EXPECT_EQ(up_enb.sdus[0], pattern(1, 100));
    // Routing must follow the change at once: the old channel 3 no longer leads to the bearer.
    rb_change_lcid(be, 5);
    EXPECT_EQ(rbs_rx_pdu(&pr.enb, 3, buf, n, &act), 0);
}

TEST(Rb, MaxBitRateRefusesOnEntry)
{
    Pair pr(MAC_RAT_NR);
    Upper up;
    RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up);
    p.mbr = RbBitrates{1, 10, 5, 100};
    Rb *rb = rb_alloc(&pr.enb, &p);
    ASSERT_TRUE(rb);
    // Level 0 at creation: one packet goes, the next waits for the refill.
    EXPECT_EQ(rb_send_sdu(rb, packet(pattern(1, 500)), false, 0), 1);
    // Entry depends on the level, not on the size of the new packet. The first 500 bytes take the
    // level from 0 to -500, so this one is refused. The refused packet must not be charged: 50
    // ticks bring 500 bytes, just enough to return to 0 and admit the third.
    EXPECT_EQ(rb_send_sdu(rb, packet(pattern(2, 500)), false, 0), 0);
    lte_timer_wheel_run(&pr.wheel, pr.wheel.tick + 50); // +500 bytes: level 0
    EXPECT_EQ(rb_send_sdu(rb, packet(pattern(3, 500)), false, 0), 1);
    EXPECT_NE(pr.enb.lc_ambr_exempt & (1u << (31 - rb->lc_index)), 0u);
}

TEST(Rb, MaxRetransmissionsReachTheSet)
{
    Pair pr(MAC_RAT_LTE);
    Upper up;
    RbParams p = params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 3, 5, &up);
    Rb *rb = rb_alloc(&pr.enb, &p);
    ASSERT_TRUE(rb);
    ASSERT_EQ(rb_send_sdu(rb, packet(pattern(1, 100)), false, 0), 1);
    uint8_t buf[300];
    // Each PDU is fetched and thrown away, so no acknowledgement can arrive. The ticks let the RLC
    // timers expire and trigger retransmissions until the limit is reported; the bound of 1000
    // keeps a missing report from hanging the test.
    for (int t = 0; t < 1000 && !pr.ev_enb.max_retx; t++) {
        int nd, poll;
        rlc_get_pdu(rb->rlc.entity, buf, sizeof(buf), &nd, &poll); // lost
        lte_timer_wheel_run(&pr.wheel, pr.wheel.tick + 1);
    }
    EXPECT_EQ(pr.ev_enb.max_retx, 1);
}

using RbDeath = ::testing::Test;

TEST(RbDeath, PlacementRulesAreAsserted)
{
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork. The sets are built inside each death statement, so the parent is left without
    // half-built bearers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Upper up;
    EXPECT_DEATH(
            {
                Pair pr(MAC_RAT_NR);
                RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up);
                p.pdcp_placement = RB_PDCP_NONE;
                rb_alloc(&pr.enb, &p);
            },
            "rbp->type == RB_TYPE_SRB");
    // A shared placement needs an entity to join. Here the set is empty and no pointer is given,
    // so the lookup yields nothing.
    EXPECT_DEATH(
            {
                Pair pr(MAC_RAT_NR);
                RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up);
                p.pdcp_placement = RB_PDCP_SHARED;
                rb_alloc(&pr.enb, &p);
            },
            "rb->pdcp.entity");
    EXPECT_DEATH(
            {
                Pair pr(MAC_RAT_NR);
                RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up);
                Rb *rb = rb_alloc(&pr.enb, &p);
                rb_change_lcid(rb, 0);
            },
            "new_lcid > 0");
    EXPECT_DEATH(
            {
                Pair pr(MAC_RAT_NR);
                RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up);
                Rb *rb = rb_alloc(&pr.enb, &p);
                rb_queue_mbs_packet(rb, packet(pattern(1, 10)), 0);
            },
            "rb->type == RB_TYPE_MRB");
}

} // namespace

namespace
{

TEST(RbSecurity, KeysInstalledAndLoopCiphered)
{
    Pair pr(MAC_RAT_LTE);
    Upper up_enb, up_ue;
    RbParams ps = params(MAC_RAT_LTE, RB_TYPE_SRB, 1, 1, 1, &up_enb);
    RbParams pd = params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 3, 5, &up_enb);
    Rb *se = rb_alloc(&pr.enb, &ps);
    Rb *de = rb_alloc(&pr.enb, &pd);
    ps.deliver_opaque = pd.deliver_opaque = &up_ue;
    Rb *su = rb_alloc(&pr.ue, &ps);
    Rb *du = rb_alloc(&pr.ue, &pd);
    ASSERT_TRUE(se && de && su && du);
    // Without a key nothing is installed.
    rbs_set_security(&pr.enb, 2, 2, nullptr);
    EXPECT_EQ(pr.enb.sec.rrc_cipher, nullptr);
    EXPECT_EQ(de->pdcp.entity->entity->cipher, nullptr);
    EXPECT_EQ(de->pdcp.entity->entity->security_active, 0u);
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(i * 11 + 3);
    rbs_set_security(&pr.enb, 2, 2, key);
    rbs_set_security(&pr.ue, 2, 2, key);
    // The bearers point at the contexts owned by the set instead of holding copies. SRBs use the
    // RRC pair and DRBs the user-plane cipher.
    EXPECT_EQ(se->pdcp.entity->entity->cipher, pr.enb.sec.rrc_cipher);
    EXPECT_EQ(se->pdcp.entity->entity->integrity, pr.enb.sec.rrc_integrity);
    EXPECT_EQ(de->pdcp.entity->entity->cipher, pr.enb.sec.up_cipher);
    // The DRB PDU is the SDU under EEA2 with the K_UPenc of the key, both
    // computed with OpenSSL: K_UPenc = the last 16 bytes of HMAC-SHA-256(key,
    // FC 0x15 || 0x05 (UP-enc) || 00 01 || 0x02 (EEA2) || 00 01) (TS 33.401
    // A.7), AES-128-CTR from COUNT 0 || BEARER 0, DIRECTION 1 || zeros.
    const uint8_t s[7] = {0x15, 0x05, 0x00, 0x01, 0x02, 0x00, 0x01};
    uint8_t kdf[32];
    unsigned int kdf_len = 0;
    ASSERT_NE(HMAC(EVP_sha256(), key, 32, s, sizeof(s), kdf, &kdf_len), nullptr);
    ASSERT_EQ(kdf_len, 32u);
    Bytes sdu = pattern(5, 100);
    ASSERT_EQ(rb_send_sdu(de, packet(sdu), false, 0), 1);
    uint8_t *pdu = nullptr;
    uintptr_t ack = 0;
    // PDCP is asked directly, bypassing RLC, to see the ciphered bytes. The length is the 2-byte
    // header for a 12-bit SN plus 100 bytes of SDU, with no MAC-I on this DRB.
    int n = pdcp_build_pdu(de->pdcp.entity->entity, &pdu, &ack, 1);
    ASSERT_EQ(n, 102);
    Bytes expect(100);
    // Bytes 0 to 3 are the COUNT; byte 4 works out as 0x04, with bearer 0 in the top five bits and
    // the downlink direction bit below them. DRB 1 is thus ciphered with bearer value 0. The
    // header stays in clear, so the comparison starts at pdu + 2.
    const uint8_t iv[16] = {0, 0, 0, 0, (uint8_t)(0 << 3 | 1 << 2)};
    EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
    int outl = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(aes, EVP_aes_128_ctr(), nullptr, kdf + 16, iv), 1);
    ASSERT_EQ(EVP_EncryptUpdate(aes, expect.data(), &outl, sdu.data(), (int)sdu.size()), 1);
    EVP_CIPHER_CTX_free(aes);
    ASSERT_EQ(outl, 100);
    EXPECT_EQ(Bytes(pdu + 2, pdu + 102), expect);
    pdcp_ack_pdu(de->pdcp.entity->entity, ack);
    // Both ways through the chain with security on.
    std::vector<Bytes> dl, ul;
    // Downlink uses the SRB and uplink the DRB. The PDU built by hand above used up a COUNT only
    // on the downlink DRB, so neither of these streams starts with a gap.
    for (int i = 0; i < 6; i++) {
        dl.push_back(pattern(i, 300));
        ul.push_back(pattern(50 + i, 200));
        ASSERT_EQ(rb_send_sdu(se, packet(dl.back()), false, i), 1);
        ASSERT_EQ(rb_send_sdu(du, packet(ul.back()), false, i), 1);
    }
    pr.run(200);
    EXPECT_EQ(up_ue.sdus, dl);
    EXPECT_EQ(up_enb.sdus, ul);
    // A bearer added later gets the contexts at creation.
    RbParams p2 = params(MAC_RAT_LTE, RB_TYPE_DRB, 2, 4, 5, &up_enb);
    Rb *d2 = rb_alloc(&pr.enb, &p2);
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->pdcp.entity->entity->cipher, pr.enb.sec.up_cipher);
    // Integrity only: no ciphering contexts.
    rbs_set_security(&pr.enb, 0, 2, key);
    EXPECT_EQ(pr.enb.sec.rrc_cipher, nullptr);
    EXPECT_NE(pr.enb.sec.rrc_integrity, nullptr);
}

} // namespace

namespace
{

struct PlaceCase {
    int rat, type, split, rlc_mode;
};

class RbPlacement : public ::testing::TestWithParam<PlaceCase>
{
};

// Each kind of bearer in each cell-group placement carries SDUs through
// PDCP, RLC and the MAC: both ways, or downlink only for a multicast bearer
// (numbered by the caller).
TEST_P(RbPlacement, CarriesSdus)
{
    const PlaceCase c = GetParam();
    Pair pr(c.rat);
    Upper up_enb, up_ue;
    const bool mrb = c.type == RB_TYPE_MRB;
    // Channel per kind: 1 for an SRB or a multicast bearer, 4 for an NR DRB and 3 for an LTE DRB.
    const int lcid = c.type == RB_TYPE_SRB ? 1 : mrb ? 1 : c.rat == MAC_RAT_NR ? 4 : 3;
    RbParams pe = params(c.rat, c.type, 1, lcid, 3, &up_enb, c.rlc_mode);
    RbParams pu = params(c.rat, c.type, 1, lcid, 3, &up_ue, c.rlc_mode);
    pe.mr_dc_split.type = pu.mr_dc_split.type = (uint8_t)c.split;
    if (mrb) {
        pe.pdcp.rx_sn_bits = 0; // one direction
        pu.pdcp.tx_sn_bits = 0;
    }
    Rb *be = rb_alloc(&pr.enb, &pe);
    Rb *bu = rb_alloc(&pr.ue, &pu);
    ASSERT_TRUE(be && bu);
    EXPECT_EQ(be->split_type, c.split);
    EXPECT_EQ(rbs_find_pdcp(&pr.enb, c.type, 1), be->pdcp.entity);
    std::vector<Bytes> dl, ul;
    for (int i = 0; i < 8; i++) {
        dl.push_back(pattern(i, 50 + 150 * i));
        if (mrb) {
            // The caller supplies the numbers 100 to 107, so reception has to start correctly at a
            // value other than 0.
            ASSERT_EQ(rb_queue_mbs_packet(be, packet(dl.back()), (uint32_t)(100 + i)), 1);
            continue;
        }
        ul.push_back(pattern(40 + i, 30 + 90 * i));
        ASSERT_EQ(rb_send_sdu(be, packet(dl.back()), false, i), 1);
        ASSERT_EQ(rb_send_sdu(bu, packet(ul.back()), false, i), 1);
    }
    pr.run(200);
    EXPECT_EQ(up_ue.sdus, dl);
    // For a multicast bearer ul is empty, so this checks that nothing came up on the base station
    // side.
    EXPECT_EQ(up_enb.sdus, ul);
    if (mrb) { // no integrity-failure or COUNT forwards on a multicast bearer
        EXPECT_EQ(pdcp_get_config(be->pdcp.entity->entity)->on_count_wrap, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Bearers, RbPlacement,
        ::testing::Values(PlaceCase{MAC_RAT_LTE, RB_TYPE_SRB, RB_SPLIT_MCG, RLC_AM},
                          PlaceCase{MAC_RAT_NR, RB_TYPE_SRB, RB_SPLIT_SCG, RLC_AM},
                          PlaceCase{MAC_RAT_LTE, RB_TYPE_DRB, RB_SPLIT_MCG, RLC_UM},
                          PlaceCase{MAC_RAT_NR, RB_TYPE_DRB, RB_SPLIT_SCG, RLC_AM},
                          PlaceCase{MAC_RAT_NR, RB_TYPE_DRB, RB_SPLIT_NONE, RLC_UM},
                          PlaceCase{MAC_RAT_NR, RB_TYPE_MRB, RB_SPLIT_NONE, RLC_UM},
                          PlaceCase{MAC_RAT_NR, RB_TYPE_MRB, RB_SPLIT_SCG, RLC_UM}));

} // namespace
