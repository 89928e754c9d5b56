// GBR admission on real UE contexts (limits, exclusive cells, ARP
// pre-emption), test-UE creation and the test-mode DL filler.
#include "../lte_cell/ue_fixture.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/pdu_session.h"
#include "libcutils/alloc.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "l2/pdcp.h"
#include "libltephy/lte_l1.h"

#include <gtest/gtest.h>

namespace
{

LteDrbConfig
drb_template()
{
    LteDrbConfig d = {};
    d.qci = 9;
    d.rlc_mode = 0;
    d.discard_timer_present = 1;
    d.discard_timer = 7;
    d.t_poll_retransmit = 8;
    d.poll_pdu = 7;
    d.poll_byte = 14;
    d.max_retx_threshold = 7;
    d.t_reordering = 7;
    d.priority = 11;
    d.prioritised_bit_rate = 7;
    d.bucket_size_duration = 5;
    d.logical_channel_group_present = 1;
    d.logical_channel_group = 3;
    return d;
}

struct GbrFixture : norvex_test::UeRegistryFixture {
    void SetUp() override
    {
        norvex_test::UeRegistryFixture::SetUp();
        // DL efficiency 2 bits/RE: a load of rate / 2; UL 1 bit/RE: rate.
        cc()->gbr_dl_limit = 1000;
        cc()->gbr_ul_limit = 1000;
    }
    LteUeCtx *connected_ue()
    {
        LteUeCtx *ue = ue_alloc(cells[0], -1);
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        return ue;
    }
    Erab *bearer(LteUeCtx *ue, int id, int arp, int64_t dl, int64_t ul, int cap = 0, int vuln = 1)
    {
        Erab *e = enb_erab_alloc(&ue->c, id);
        e->gbr = 1;
        e->arp_priority = (uint8_t)arp;
        e->preempt_cap = (uint8_t)cap;
        e->preempt_vuln = (uint8_t)vuln;
        e->dl_gbr = dl;
        e->ul_gbr = ul;
        return e;
    }
};

TEST_F(GbrFixture, NonGbrAndExactFit)
{
    LteUeCtx *ue = connected_ue();
    Erab *e = bearer(ue, 5, 9, 800, 0);
    e->gbr = 0;
    EXPECT_EQ(ue_gbr_alloc(&ue->c, e), 0);
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 0);
    EXPECT_EQ(ue->c.gbr_ul_bitrate, 0);
    EXPECT_EQ(e->counted, 0);
    // A load equal to the limit is admitted.
    Erab *f = bearer(ue, 6, 9, 2000, 1000);
    EXPECT_EQ(ue_gbr_alloc(&ue->c, f), 0);
    EXPECT_EQ(f->counted, 1);
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 2000);
    EXPECT_EQ(cc()->gbr_dl_used, 1000);
    EXPECT_EQ(cc()->gbr_ul_used, 1000);
    // One more bit per second does not fit, and cannot pre-empt.
    capture_log();
    Erab *g = bearer(ue, 7, 9, 2, 0);
    EXPECT_EQ(ue_gbr_alloc(&ue->c, g), -1);
    EXPECT_EQ(logged("GBR congested (dl_alloc=1001 dl_limit=1000 ul_alloc=1000 ul_limit=1000)"), 1);
    // With admission off it is taken anyway.
    cells[0]->ueo.ignore_gbr_congestion = 1;
    EXPECT_EQ(ue_gbr_alloc(&ue->c, g), 0);
    free_all_ues();
}

TEST_F(GbrFixture, PreemptsLowestPriorityFirst)
{
    LteUeCtx *a = connected_ue();
    Erab *e9 = bearer(a, 5, 9, 600, 0);
    Erab *e12 = bearer(a, 6, 12, 600, 0);
    ASSERT_EQ(ue_gbr_alloc(&a->c, e9), 0);
    ASSERT_EQ(ue_gbr_alloc(&a->c, e12), 0);
    EXPECT_EQ(cc()->gbr_dl_used, 600);

    LteUeCtx *b = connected_ue();
    // Level 9 cannot pre-empt level 9 (nor 12 alone is enough here).
    Erab *n9 = bearer(b, 5, 9, 1600, 0, 1);
    EXPECT_EQ(ue_gbr_alloc(&b->c, n9), -1);
    EXPECT_EQ(e9->proc_state, ERAB_STATE_IDLE);
    EXPECT_EQ(e12->proc_state, ERAB_STATE_IDLE);
    // Level 5 needing 300 RE/s: only the level-12 bearer goes.
    Erab *n5 = bearer(b, 6, 5, 1200, 0, 1);
    EXPECT_EQ(ue_gbr_alloc(&b->c, n5), 0);
    EXPECT_EQ(e12->proc_state, ERAB_STATE_PREEMPTED);
    EXPECT_EQ(e9->proc_state, ERAB_STATE_IDLE);
    EXPECT_EQ(n5->counted, 1);
    free_all_ues();
}

// The GBR QoS flows of a 5GC UE are candidates as E-RABs are: with flows of
// ARP levels 9 and 12 in place, a new level-5 bearer takes the level-12 flow
// first (its session then has flows to notify), the level-9 one only when
// that is not enough; a flow that is not vulnerable stays.
TEST_F(GbrFixture, PreemptsQosFlowsOf5gcUes)
{
    LteUeCtx *a = connected_ue();
    a->c.cn_5gc = 1;
    PduSession *s = enb_pdu_session_alloc(&a->c, 3);
    ASSERT_NE(s, nullptr);
    s->state = PDU_SESSION_STATE_SETUP;
    auto flow = [&](int qfi, int arp, uint64_t dl, int vuln) {
        QosFlow *f = tvk_new<QosFlow>();
        f->qfi = (uint8_t)qfi;
        f->gbr = 1;
        f->arp_priority = (uint8_t)arp;
        f->preempt_vuln = (uint8_t)vuln;
        f->gfbr_dl = dl;
        list_add_tail(&f->link, &s->flow_list);
        EXPECT_EQ(enb_qos_flow_gbr_alloc(&a->c, f), 0);
        f->state = QOS_FLOW_STATE_ADMITTED;
        return f;
    };
    QosFlow *f9 = flow(1, 9, 600, 1);
    QosFlow *f12 = flow(2, 12, 600, 1);
    QosFlow *f14 = flow(4, 14, 200, 0);
    EXPECT_EQ(cc()->gbr_dl_used, 700);

    LteUeCtx *b = connected_ue();
    // Needs 300 RE/s more than the limit allows: the level-12 flow goes.
    Erab *n5 = bearer(b, 6, 5, 1200, 0, 1);
    EXPECT_EQ(ue_gbr_alloc(&b->c, n5), 0);
    EXPECT_EQ(f12->state, QOS_FLOW_STATE_PREEMPTED);
    EXPECT_EQ(f9->state, QOS_FLOW_STATE_ADMITTED);
    EXPECT_EQ(f14->state, QOS_FLOW_STATE_ADMITTED);
    EXPECT_EQ(s->state, PDU_SESSION_STATE_NOTIFY_FLOWS);
    // A level-9 flow cannot be pre-empted by a level-9 bearer, nor by
    // anything while the pre-empted one is still on its way out.
    Erab *n9 = bearer(b, 7, 9, 2000, 0, 1);
    EXPECT_EQ(ue_gbr_alloc(&b->c, n9), -1);
    EXPECT_EQ(f9->state, QOS_FLOW_STATE_ADMITTED);
    free_all_ues();
}

// A UE in the middle of a bearer procedure keeps its flow until that
// procedure ends: the release waits as a deferred entry naming session x 256
// + QFI, and the bearer is admitted.
TEST_F(GbrFixture, QosFlowOfABusyUeIsReleasedLater)
{
    LteUeCtx *a = connected_ue();
    a->c.cn_5gc = 1;
    PduSession *s = enb_pdu_session_alloc(&a->c, 2);
    ASSERT_NE(s, nullptr);
    s->state = PDU_SESSION_STATE_SETUP;
    QosFlow *f = tvk_new<QosFlow>();
    f->qfi = 5;
    f->gbr = 1;
    f->arp_priority = 12;
    f->preempt_vuln = 1;
    f->gfbr_dl = 1600;
    list_add_tail(&f->link, &s->flow_list);
    ASSERT_EQ(enb_qos_flow_gbr_alloc(&a->c, f), 0);
    f->state = QOS_FLOW_STATE_ADMITTED;
    ue_set_cn_bearer_proc(&a->c, CN_BEARER_PROC_PDU_SESSION_MODIFY);
    LteUeCtx *b = connected_ue();
    Erab *n5 = bearer(b, 6, 5, 1200, 0, 1);
    EXPECT_EQ(ue_gbr_alloc(&b->c, n5), 0);
    EXPECT_EQ(f->state, QOS_FLOW_STATE_ADMITTED);
    EXPECT_EQ(s->state, PDU_SESSION_STATE_SETUP);
    const CnProcQueueEntry *q = ue_find_pending_cn_proc(&a->c, CN_PROC_KIND_RELEASE_LISTED);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->id_count, 1);
    EXPECT_EQ(q->ids[0], 2 * 256 + 5);
    ue_set_cn_bearer_proc(&a->c, 0);
    free_all_ues();
}

TEST_F(GbrFixture, PreemptsBothWhenOneIsNotEnough)
{
    LteUeCtx *a = connected_ue();
    Erab *e9 = bearer(a, 5, 9, 600, 0);
    Erab *e12 = bearer(a, 6, 12, 600, 0);
    ASSERT_EQ(ue_gbr_alloc(&a->c, e9), 0);
    ASSERT_EQ(ue_gbr_alloc(&a->c, e12), 0);
    LteUeCtx *b = connected_ue();
    Erab *n5 = bearer(b, 5, 5, 1800, 0, 1); // 900 RE/s: 600 must go
    EXPECT_EQ(ue_gbr_alloc(&b->c, n5), 0);
    EXPECT_EQ(e12->proc_state, ERAB_STATE_PREEMPTED);
    EXPECT_EQ(e9->proc_state, ERAB_STATE_PREEMPTED);
    // A non-vulnerable bearer is never a candidate.
    LteUeCtx *c = connected_ue();
    Erab *safe = bearer(c, 5, 15, 100, 0, 0, 0);
    cells[0]->ueo.ignore_gbr_congestion = 1;
    ASSERT_EQ(ue_gbr_alloc(&c->c, safe), 0);
    cells[0]->ueo.ignore_gbr_congestion = 0;
    Erab *n1 = bearer(b, 7, 1, 1000, 0, 1);
    EXPECT_EQ(ue_gbr_alloc(&b->c, n1), -1);
    EXPECT_EQ(safe->proc_state, ERAB_STATE_IDLE);
    free_all_ues();
}

TEST_F(GbrFixture, ExclusiveCellCountsAsFull)
{
    cells[0]->ueo.gbr_congested = 1;
    LteUeCtx *a = connected_ue();
    Erab *first = bearer(a, 5, 10, 200, 0);
    EXPECT_EQ(ue_gbr_alloc(&a->c, first), 0);
    Erab *second = bearer(a, 6, 10, 2, 0);
    EXPECT_EQ(ue_gbr_alloc(&a->c, second), -1);
    // One that may pre-empt gets in by releasing the bearer in place.
    Erab *strong = bearer(a, 7, 2, 2, 0, 1);
    EXPECT_EQ(ue_gbr_alloc(&a->c, strong), 0);
    EXPECT_EQ(first->proc_state, ERAB_STATE_PREEMPTED);
    EXPECT_EQ(second->proc_state, ERAB_STATE_IDLE);
    free_all_ues();
}

TEST_F(GbrFixture, NbIotUeRefused)
{
    LteUeCtx *ue = connected_ue();
    Erab *e = bearer(ue, 5, 9, 10, 0);
    ue->c.type = UE_TYPE_NBIOT;
    EXPECT_EQ(ue_gbr_alloc(&ue->c, e), -1);
    ue->c.type = UE_TYPE_LTE;
    free_all_ues();
}

// A test UE whose PDCP COUNT nears its wrap is replaced by a fresh one. With
// the cell's fixed test RNTI the replacement comes once the old UE has given
// it back (it used to find the RNTI taken and stop the process); however many
// bearers report, there is one replacement.
TEST_F(GbrFixture, TestUeRenewedWithItsFixedRnti)
{
    LteDrbConfig tmpl[] = {drb_template()};
    cells[0]->drb_config = tmpl;
    cells[0]->drb_config_count = 1;
    cells[0]->test_mode_type = 2;
    cells[0]->test_mode_ue_category = 4;
    cc()->test_mode_rnti = 0x4321;
    cell_create_test_ue(cells[0]);
    UECommon *old_ue = cell_find_ue_by_rnti(cc(), 0x4321);
    ASSERT_NE(old_ue, nullptr);
    const int old_id = old_ue->enb_ue_id;
    Rb *drb = rbs_find_rb(&old_ue->rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(drb, nullptr);
    auto n_ues = [&] {
        int n = 0;
        for (ListHead *p = cc()->ue_list.next; p != &cc()->ue_list; p = p->next)
            n++;
        return n;
    };
    capture_log();
    ue_pdcp_count_wrap_cb(old_ue, drb, &old_ue->rbs);
    ue_pdcp_count_wrap_cb(old_ue, drb, &old_ue->rbs);
    EXPECT_EQ(logged("PDCP count almost wrapping, create a new test UE"), 1);
    EXPECT_EQ(n_ues(), 1);
    lte_timer_wheel_run(&old_ue->enb->wheel, old_ue->enb->wheel.tick + 2);
    UECommon *fresh = cell_find_ue_by_rnti(cc(), 0x4321);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh->enb_ue_id, old_id);
    EXPECT_EQ(lte_ue(fresh)->sched.test_ue, 1);
    EXPECT_EQ(fresh->state, UE_STATE_CONNECTED);
    EXPECT_EQ(n_ues(), 1);
    free_all_ues();
    cells[0]->drb_config = nullptr;
    cells[0]->drb_config_count = 0;
}

TEST_F(GbrFixture, TestUeKeepsItsDrbFilled)
{
    LteDrbConfig tmpl[] = {drb_template()};
    cells[0]->drb_config = tmpl;
    cells[0]->drb_config_count = 1;
    cells[0]->test_mode_type = 2;
    cells[0]->test_mode_ue_category = 4;
    cc()->test_mode_rnti = 0x4321;
    cells[0]->mac.time_alignment_tx_timer = 500;
    cell_create_test_ue(cells[0]);
    UECommon *u = cell_find_ue_by_rnti(cc(), 0x4321);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->state, UE_STATE_CONNECTED);
    // The capabilities of category 4, and the timing-advance timer armed.
    EXPECT_EQ(u->eutra_caps.cat_ie.slot[LTE_UE_CAT_SLOT_CATEGORY], 4);
    ASSERT_NE(u->ta_timer.wheel, nullptr);
    EXPECT_TRUE(u->ta_timer.active);
    EXPECT_EQ(u->ta_timer.expiry, u->enb->wheel.tick + 500);
    EXPECT_EQ(lte_ue(u)->sched.test_ue, 1);
    EXPECT_EQ(cells[0]->sched.test_traffic, 1);
    EXPECT_EQ(cells[0]->sched_elem[u->serv_cells[0]->sched_elem_idx].ul_class, SCHED_UL_FORCED);
    Rb *rb = rbs_find_rb(&u->rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->params.lcid, 3);
    auto queued = [&] {
        if (rb->pdcp.entity && rb->pdcp.entity->entity)
        {
        int32_t n = 0;
        return pdcp_get_queued_bytes(rb->pdcp.entity->entity, &n);
    }
        return rb->pdcp.no_entity.tx_byte_count;
    };
    cell_fill_test_ue_dl_data(cells[0]);
    const int64_t q = queued();
    EXPECT_GE(q, 256000);
    EXPECT_LT(q, 256000 + 1500 * 2);
    // Already full: nothing more.
    cell_fill_test_ue_dl_data(cells[0]);
    EXPECT_EQ(queued(), q);
    free_all_ues();
    cells[0]->drb_config = nullptr;
    cells[0]->drb_config_count = 0;
}

} // namespace
