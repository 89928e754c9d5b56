// Suspend, reset, re-establishment and resume of bearers, and moving bearers
// into another bearer set: a base-station set against a UE set with
// ciphering and integrity on, SDUs checked end to end across each step.
#include "rb_harness.h"

using namespace rb_test;

namespace
{

void
set_keys(Pair &pr, int alg)
{
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(i * 7 + alg);
    rbs_set_security(&pr.enb, alg, alg, key);
    rbs_set_security(&pr.ue, alg, alg, key);
}

bool
bit_set(uint32_t map, const Rb *rb)
{
    return rb->lc_index < 32 && (map & (1u << (31 - rb->lc_index)));
}

struct SecCase {
    int rat;
    int alg; // ciphering and integrity algorithm
};

class RbReestLoop : public ::testing::TestWithParam<SecCase>
{
};

// SRB1 and an AM DRB (integrity-protected on NR) both ways; the DRBs are
// reset and re-established in the middle of the traffic on both sides.
// Every DRB SDU arrives once, intact and in order; SRB1 is left alone.
TEST_P(RbReestLoop, SdusSurviveReestablishment)
{
    const SecCase c = GetParam();
    Pair pr(c.rat);
    Upper se_up, de_up, su_up, du_up;
    RbParams ps = params(c.rat, RB_TYPE_SRB, 1, 1, 1, &se_up);
    RbParams pd = params(c.rat, RB_TYPE_DRB, 1, c.rat == MAC_RAT_NR ? 4 : 3, 5, &de_up);
    pd.pdcp.maci_present = c.rat == MAC_RAT_NR;
    pd.pdcp.status_report_required = 1;
    Rb *se = rb_alloc(&pr.enb, &ps);
    Rb *de = rb_alloc(&pr.enb, &pd);
    ps.deliver_opaque = &su_up;
    pd.deliver_opaque = &du_up;
    Rb *su = rb_alloc(&pr.ue, &ps);
    Rb *du = rb_alloc(&pr.ue, &pd);
    ASSERT_TRUE(se && de && su && du);
    set_keys(pr, c.alg);
    ASSERT_TRUE(pdcp_get_config(de->pdcp.entity->entity) && de->pdcp.entity->entity->cipher);

    std::vector<Bytes> dl, ul, sig;
    auto send = [&](int from, int n) {
        for (int i = from; i < from + n; i++) {
            dl.push_back(pattern(i, 40 + i * 131 % 1400));
            ul.push_back(pattern(5000 + i, 30 + i * 71 % 900));
            ASSERT_EQ(rb_send_sdu(de, packet(dl.back()), false, 0), 1);
            ASSERT_EQ(rb_send_sdu(du, packet(ul.back()), false, 0), 1);
            if (i % 4 == 0) {
                sig.push_back(pattern(9000 + i, 60));
                ASSERT_EQ(rb_send_sdu(se, packet(sig.back()), false, i), 1);
            }
        }
    };
    send(0, 30);
    pr.run(3, 4); // part of the traffic in flight, some PDUs lost

    for (Rbs *r : {&pr.enb, &pr.ue})
        rbs_reestablish(r, false, RB_STATE_SUSPENDED | RB_STATE_RX_DROP, 0);
    // Reset: no RLC, not scheduled, nothing received.
    EXPECT_EQ(de->rlc.entity, nullptr);
    EXPECT_EQ(de->state, RB_STATE_SUSPENDED | RB_STATE_RX_DROP);
    EXPECT_FALSE(bit_set(pr.enb.lc_has_data | pr.enb.lc_status, de));
    EXPECT_FALSE(rb_has_data(de, false));
    EXPECT_TRUE(se->rlc.entity); // SRB1 untouched
    uint8_t junk[8] = {0x80, 0, 1, 2, 3, 4, 5, 6};
    int act = 0;
    EXPECT_EQ(rbs_rx_pdu(&pr.ue, du->lcid, junk, sizeof(junk), &act), 0);
    send(30, 10); // queued while reset

    for (Rbs *r : {&pr.enb, &pr.ue}) {
        rbs_reestablish_some(r, true, 0, false, 0);
        rbs_resume(r);
    }
    EXPECT_TRUE(de->rlc.entity);
    EXPECT_EQ(de->state, 0);
    EXPECT_TRUE(bit_set(pr.enb.lc_has_data, de));
    pr.run(600);
    EXPECT_EQ(du_up.sdus, dl);
    EXPECT_EQ(de_up.sdus, ul);
    EXPECT_EQ(su_up.sdus, sig);
    EXPECT_EQ(pr.ev_enb.integrity + pr.ev_ue.integrity, 0);
}

INSTANTIATE_TEST_SUITE_P(Bearers, RbReestLoop,
                         ::testing::Values(SecCase{MAC_RAT_LTE, 1}, SecCase{MAC_RAT_LTE, 2},
                                           SecCase{MAC_RAT_LTE, 3}, SecCase{MAC_RAT_NR, 1},
                                           SecCase{MAC_RAT_NR, 2}, SecCase{MAC_RAT_NR, 3}));

// LTE UM: SDUs held behind a lost PDU are delivered by the re-establishment
// itself, before the PDCP receive side is reset; the new RLC entity starts
// from SN 0 on both sides.
TEST(RbReest, LteDeliversCompleteSdusThenStartsAtZero)
{
    Pair pr(MAC_RAT_LTE);
    Upper up_enb, up_ue;
    RbParams pe = params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 3, 5, &up_enb, RLC_UM);
    RbParams pu = params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 3, 5, &up_ue, RLC_UM);
    Rb *be = rb_alloc(&pr.enb, &pe);
    Rb *bu = rb_alloc(&pr.ue, &pu);
    ASSERT_TRUE(be && bu);
    std::vector<Bytes> s;
    for (int i = 0; i < 3; i++) {
        s.push_back(pattern(i, 100));
        ASSERT_EQ(rb_send_sdu(be, packet(s.back()), false, 0), 1);
    }
    uint8_t buf[300];
    int nd, poll, act;
    for (int i = 0; i < 3; i++) {
        // One SDU per PDU: RLC and PDCP headers of 2 bytes each.
        int n = rlc_get_pdu(be->rlc.entity, buf, 104, &nd, &poll);
        ASSERT_EQ(n, 104);
        ASSERT_GT(n, 0);
        if (i > 0) // the first PDU is lost
            rbs_rx_pdu(&pr.ue, 3, buf, n, &act);
    }
    rbs_rx_batch_end(&pr.ue);
    EXPECT_TRUE(up_ue.sdus.empty()); // waiting for SN 0
    rb_reestablish(bu, true, 0, 0);
    ASSERT_EQ(up_ue.sdus.size(), 2u);
    EXPECT_EQ(up_ue.sdus[0], s[1]);
    EXPECT_EQ(up_ue.sdus[1], s[2]);
    rb_reestablish(be, true, 0, 0);
    Bytes next = pattern(7, 90);
    ASSERT_EQ(rb_send_sdu(be, packet(next), false, 0), 1);
    int n = rlc_get_pdu(be->rlc.entity, buf, 150, &nd, &poll);
    ASSERT_GT(n, 2);
    EXPECT_EQ(buf[0] & 3, 0); // RLC SN 0 (10-bit SN, high bits)
    EXPECT_EQ(buf[1], 0);
    rbs_rx_pdu(&pr.ue, 3, buf, n, &act);
    rbs_rx_batch_end(&pr.ue);
    ASSERT_EQ(up_ue.sdus.size(), 3u);
    EXPECT_EQ(up_ue.sdus[2], next);
}

TEST(RbReest, NrSetKeepsSrb0Srb1Srb3)
{
    Pair pr(MAC_RAT_NR);
    Upper up;
    struct Want {
        int type, id, lcid;
        bool reset;
    } want[] = {
            {RB_TYPE_SRB, 0, 0, false}, {RB_TYPE_SRB, 1, 1, false}, {RB_TYPE_SRB, 2, 2, true},
            {RB_TYPE_SRB, 3, 3, false}, {RB_TYPE_DRB, 1, 4, true},  {RB_TYPE_DRB, 2, 5, true},
    };
    std::vector<Rb *> rbs;
    for (const Want &w : want) {
        RbParams p = params(MAC_RAT_NR, w.type, w.id, w.lcid, 3, &up);
        rbs.push_back(rb_alloc(&pr.enb, &p));
        ASSERT_TRUE(rbs.back());
    }
    rbs_reestablish(&pr.enb, false, 3, 0);
    for (size_t i = 0; i < rbs.size(); i++) {
        EXPECT_EQ(rbs[i]->rlc.entity == nullptr, want[i].reset) << i;
        EXPECT_EQ(rbs[i]->state, want[i].reset ? 3 : 0) << i;
    }
    // Re-establishing a bearer without logical channel does nothing; the
    // others get an entity again, SRB1 excepted on request.
    RlcEntity *srb0 = rbs[0]->rlc.entity, *srb1 = rbs[1]->rlc.entity;
    rbs_reestablish_some(&pr.enb, true, 0, false, 0);
    EXPECT_EQ(rbs[0]->rlc.entity, srb0);
    EXPECT_EQ(rbs[1]->rlc.entity, srb1);
    for (size_t i = 2; i < rbs.size(); i++)
        EXPECT_TRUE(rbs[i]->rlc.entity) << i;
    // Marked only: a new entity numbers from RLC SN 0 again.
    auto next_sn = [&](Rb *rb) {
        EXPECT_EQ(rb_send_sdu(rb, packet(pattern(1, 50)), false, 0), 1);
        uint8_t buf[100];
        int nd, poll;
        int n = rlc_get_pdu(rb->rlc.entity, buf, sizeof(buf), &nd, &poll);
        return n < 2 ? -1 : (buf[0] & 0xf) << 8 | buf[1];
    };
    EXPECT_EQ(next_sn(rbs[4]), 0);
    EXPECT_EQ(next_sn(rbs[5]), 0);
    rbs[4]->mark_reest = 1;
    rbs_reestablish_some(&pr.enb, false, 0, true, 0);
    EXPECT_EQ(next_sn(rbs[4]), 0);
    EXPECT_EQ(next_sn(rbs[5]), 1);
    // Re-created entities start suspended while the bearer is.
    rbs[5]->mark_resume = 1;
    rbs_resume_marked(&pr.enb);
    EXPECT_EQ(rbs[5]->state, 0);
    EXPECT_EQ(rbs[4]->state, 3);
}

TEST(RbReest, SuspendOnlyKeepsTheEntity)
{
    Pair pr(MAC_RAT_NR);
    Upper up_enb, up_ue;
    RbParams pe = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up_enb);
    RbParams pu = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up_ue);
    Rb *be = rb_alloc(&pr.enb, &pe);
    Rb *bu = rb_alloc(&pr.ue, &pu);
    ASSERT_TRUE(be && bu);
    RlcEntity *rlc = be->rlc.entity;
    rb_reset(be, true);
    EXPECT_EQ(be->rlc.entity, rlc);
    EXPECT_EQ(be->state, 3);
    Bytes sdu = pattern(1, 300);
    ASSERT_EQ(rb_send_sdu(be, packet(sdu), false, 0), 1);
    EXPECT_FALSE(bit_set(pr.enb.lc_has_data, be)); // not scheduled
    pr.run(20);
    EXPECT_TRUE(up_ue.sdus.empty());
    rb_resume(be);
    EXPECT_EQ(be->state, 0);
    EXPECT_TRUE(bit_set(pr.enb.lc_has_data, be));
    pr.run(50);
    ASSERT_EQ(up_ue.sdus.size(), 1u);
    EXPECT_EQ(up_ue.sdus[0], sdu);
}

struct MoveCase {
    int rat;
    bool target_keys; // the target set has its keys before the move
};

class RbMove : public ::testing::TestWithParam<MoveCase>
{
};

// The bearers of a UE context move into a new context's set: SRB1 stays,
// SRB2 and the DRBs carry on from the new set with its keys, signalling SDUs
// and acknowledgements reach the new owner, and the old set can go.
TEST_P(RbMove, BearersCarryOnFromTheNewSet)
{
    const MoveCase c = GetParam();
    Pair pr(c.rat);
    Upper old_owner, new_owner, drb_up, ue_srb, ue_drb;
    const int dl = c.rat == MAC_RAT_NR ? 4 : 3;
    RbParams s1 = params(c.rat, RB_TYPE_SRB, 1, 1, 1, &old_owner);
    RbParams s2 = params(c.rat, RB_TYPE_SRB, 2, 2, 3, &old_owner);
    RbParams d1 = params(c.rat, RB_TYPE_DRB, 1, dl, 5, &drb_up);
    RbParams d2 = params(c.rat, RB_TYPE_DRB, 2, dl + 1, 6, &drb_up);
    Rbs *src = new Rbs{};
    pr.init_set(src, c.rat, 0, 0, 0, &pr.ev_enb);
    RbParams s0 = params(c.rat, RB_TYPE_SRB, 0, 0, 0, &old_owner);
    Rb *b_s0 = rb_alloc(src, &s0);
    Rb *b_s1 = rb_alloc(src, &s1);
    Rb *b_s2 = rb_alloc(src, &s2);
    Rb *b_d1 = rb_alloc(src, &d1);
    Rb *b_d2 = rb_alloc(src, &d2);
    for (RbParams *p : {&s1, &s2})
        p->deliver_opaque = &ue_srb;
    for (RbParams *p : {&d1, &d2})
        p->deliver_opaque = &ue_drb;
    Rb *u_s2 = rb_alloc(&pr.ue, &s2);
    Rb *u_d1 = rb_alloc(&pr.ue, &d1);
    ASSERT_TRUE(b_s0 && b_s1 && b_s2 && b_d1 && b_d2 && rb_alloc(&pr.ue, &s1) && u_s2 && u_d1 &&
                rb_alloc(&pr.ue, &d2));
    uint8_t key[32] = {4, 5, 6};
    rbs_set_security(src, 2, 2, key);
    rbs_set_security(&pr.ue, 2, 2, key);
    Rbs &dst = pr.enb; // the new context's set
    if (c.target_keys)
        rbs_set_security(&dst, 2, 2, key);
    rbs_set_log_id(src, 77);
    EXPECT_EQ(pdcp_get_config(b_d1->pdcp.entity->entity)->ue_id, 77u);

    rbs_move_rbs(&dst, src, &new_owner, 0);
    EXPECT_EQ(src->rb_list, b_s0); // SRB0 and SRB1 stay
    EXPECT_EQ(b_s0->next, b_s1);
    EXPECT_EQ(b_s1->next, nullptr);
    EXPECT_EQ(rbs_find_rb(&dst, RB_TYPE_SRB, 2), b_s2);
    EXPECT_EQ(rbs_find_rb(&dst, RB_TYPE_DRB, 1), b_d1);
    EXPECT_EQ(b_d2->rbs, &dst);
    EXPECT_TRUE(rbs_find_pdcp(&dst, RB_TYPE_DRB, 2));
    EXPECT_EQ(rbs_find_pdcp(src, RB_TYPE_DRB, 2), nullptr);
    EXPECT_TRUE(rbs_find_pdcp(src, RB_TYPE_SRB, 1));
    EXPECT_EQ(pdcp_get_config(b_s2->pdcp.entity->entity)->deliver_opaque, &new_owner);
    EXPECT_EQ(b_s1->lc_index, 1);
    EXPECT_EQ(dst.drb_mask, 0xC0000000u);
    PdcpEntity *e = b_d1->pdcp.entity->entity;
    if (c.target_keys) {
        EXPECT_EQ(e->cipher, dst.sec.up_cipher);
        EXPECT_EQ(e->security_active, 1u);
    } else {
        // The source's keys go with the source set.
        EXPECT_EQ(e->cipher, nullptr);
        EXPECT_EQ(e->security_active, 0u);
    }
    rbs_free(src);
    delete src;
    if (!c.target_keys)
        rbs_set_security(&dst, 2, 2, key);
    EXPECT_EQ(e->cipher, dst.sec.up_cipher);

    // The UE side re-establishes the same bearers.
    rbs_reestablish_some(&pr.ue, true, 0, false, 0);
    std::vector<Bytes> down, up, sig;
    for (int i = 0; i < 12; i++) {
        down.push_back(pattern(i, 500));
        up.push_back(pattern(100 + i, 300));
        ASSERT_EQ(rb_send_sdu(b_d1, packet(down.back()), false, i), 1);
        ASSERT_EQ(rb_send_sdu(u_d1, packet(up.back()), false, i), 1);
    }
    sig.push_back(pattern(50, 80));
    ASSERT_EQ(rb_send_sdu(b_s2, packet(sig[0]), false, 31), 1);
    pr.run(300);
    EXPECT_EQ(ue_drb.sdus, down);
    EXPECT_EQ(drb_up.sdus, up);
    EXPECT_EQ(ue_srb.sdus, sig);
    EXPECT_EQ(new_owner.acks, std::vector<int>{31});
    EXPECT_TRUE(old_owner.acks.empty());
    ASSERT_EQ(rb_send_sdu(u_s2, packet(sig[0]), false, 0), 1);
    pr.run(50);
    EXPECT_EQ(new_owner.sdus, sig);
}

INSTANTIATE_TEST_SUITE_P(Bearers, RbMove,
                         ::testing::Values(MoveCase{MAC_RAT_LTE, true},
                                           MoveCase{MAC_RAT_LTE, false}, MoveCase{MAC_RAT_NR, true},
                                           MoveCase{MAC_RAT_NR, false}));

// An NB-IoT target keeps SRB1bis (SRB2) with the source too.
TEST(RbMoveNbIot, Srb1bisStays)
{
    Pair pr(MAC_RAT_LTE, 1);
    Upper up;
    Rbs src{};
    pr.init_set(&src, MAC_RAT_LTE, 0, 1, 0, &pr.ev_enb);
    RbParams s1 = params(MAC_RAT_LTE, RB_TYPE_SRB, 1, 1, 1, &up);
    RbParams s2 = params(MAC_RAT_LTE, RB_TYPE_SRB, 2, 3, 1, &up);
    RbParams d1 = params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 4, 5, &up);
    Rb *b_s1 = rb_alloc(&src, &s1);
    Rb *b_s2 = rb_alloc(&src, &s2);
    Rb *b_d1 = rb_alloc(&src, &d1);
    ASSERT_TRUE(b_s1 && b_s2 && b_d1);
    EXPECT_EQ(b_d1->rlc.params.max_sdu_size, 1600 + 2);
    rbs_move_rbs(&pr.enb, &src, &up, 0);
    EXPECT_EQ(b_s2->rbs, &src);
    EXPECT_EQ(b_d1->rbs, &pr.enb);
    EXPECT_EQ(pr.enb.rb_list, b_d1);
    rbs_free(&src);
}

} // namespace
