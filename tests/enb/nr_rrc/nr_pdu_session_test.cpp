// PDU sessions and QoS flows of NR UEs: the flow records by QFI (a QFI of
// 64 or above kept in the list only), the UE's flow count and the cell's
// DRB count kept in step, the GBR totals given back, the clean-up after a
// bearer procedure that marked what to keep, and the release of a UE with
// sessions (the sanitizer build catches what would leak).
#include "nr_reconf_fixture.h"

#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_rrc_reconf.h"

#include <gtest/gtest.h>

namespace
{

using nr_reconf_test::NrBearerTest;

class NrPduSession : public NrBearerTest
{
};

TEST_F(NrPduSession, FlowsByQfiAndCounts)
{
    build(nr_reconf_test::cell());
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = setup_ue();
    ASSERT_NE(u, nullptr);
    PduSession *s = session(u, 5, {9, 7});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, CN_BEARER_AMF);
    EXPECT_EQ(s->ue, &u->c);
    QosFlow *hi = enb_qos_flow_alloc(s, 64);
    ASSERT_NE(hi, nullptr);
    EXPECT_EQ(u->drb_count, 3);
    // The list holds all three in creation order; the table the two below 64.
    std::vector<int> qfis;
    QosFlow *f;
    list_for_each_entry(f, &s->flow_list, link) qfis.push_back(f->qfi);
    EXPECT_EQ(qfis, (std::vector<int>{1, 2, 64}));
    EXPECT_EQ(enb_pdu_session_find_qos_flow(&u->c, 5, 2), s->flows[2]);
    EXPECT_EQ(enb_pdu_session_find_qos_flow(&u->c, 5, 2)->session, s);
    EXPECT_EQ(enb_pdu_session_find_qos_flow(&u->c, 5, 64), nullptr);
    EXPECT_EQ(enb_pdu_session_find_qos_flow(&u->c, 6, 1), nullptr);
    EXPECT_EQ(nr_cn_bearer_id(s, s->flows[2]), (5 << 8) | 2);
    for (const QosFlow *g : s->flows)
        EXPECT_TRUE(g == nullptr || g->qfi < 64);

    // GBR totals: two admitted GBR flows, freed one by one, back to 0.
    u->c.gbr_ul_bitrate = 3000 + 5000;
    u->c.gbr_dl_bitrate = 4000 + 6000;
    s->flows[1]->gbr = s->flows[2]->gbr = 1;
    s->flows[1]->gbr_counted = s->flows[2]->gbr_counted = 1;
    s->flows[1]->gfbr_ul = 3000;
    s->flows[1]->gfbr_dl = 4000;
    s->flows[2]->gfbr_ul = 5000;
    s->flows[2]->gfbr_dl = 6000;
    enb_qos_flow_free(s, s->flows[1]);
    EXPECT_EQ(u->c.gbr_ul_bitrate, 5000);
    EXPECT_EQ(u->c.gbr_dl_bitrate, 6000);
    EXPECT_EQ(u->drb_count, 2);
    enb_pdu_session_free(s, 1);
    EXPECT_EQ(u->c.gbr_ul_bitrate, 0);
    EXPECT_EQ(u->c.gbr_dl_bitrate, 0);
    EXPECT_EQ(u->drb_count, 0);
    EXPECT_TRUE(list_empty(&u->c.erab_list));
}

// A detached session on a list of its own.
TEST_F(NrPduSession, DetachedSession)
{
    ListHead l;
    init_list_head(&l);
    PduSession *s = enb_pdu_session_new(3, &l);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, CN_BEARER_AMF);
    EXPECT_EQ(s->id, 3);
    EXPECT_EQ(s->ue, nullptr);
    EXPECT_TRUE(list_empty(&s->flow_list));
    EXPECT_EQ(l.next, &s->link);
    QosFlow *f = enb_qos_flow_alloc(s, 4);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(s->flows[4], f);
    enb_pdu_session_free(s, 1);
    EXPECT_TRUE(list_empty(&l));
}

// After a bearer procedure: the unmarked session goes with its DRBs, the
// kept one keeps its kept flow and loses the other with its DRB; the DRB
// counts of the cell follow and the marks are cleared.
TEST_F(NrPduSession, DropUnkeptBearers)
{
    build(nr_reconf_test::cell());
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = setup_ue();
    ASSERT_NE(u, nullptr);
    CellCommon *cm = u->c.cell_common;
    PduSession *kept = session(u, 1, {9, 9});
    PduSession *gone = session(u, 2, {9});
    u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
    auto *t = ue_rrc_transaction_alloc(&u->c, RRC_TRANS_RECONFIGURATION);
    ASSERT_NE(t, nullptr);
    enb_send_rrc_reconfiguration_nr(u, t, RRC_RECONF_CN_BEARERS);
    ASSERT_NE(kept->flows[1]->drb, nullptr);
    ASSERT_NE(kept->flows[2]->drb, nullptr);
    ASSERT_NE(gone->flows[1]->drb, nullptr);
    EXPECT_EQ(cm->drb_count, 3);
    EXPECT_EQ(rbs_count_drbs(&u->c.rbs), 3);
    const int dropped_id = kept->flows[2]->drb->identity;
    kept->flows[2]->state = QOS_FLOW_STATE_FAILED;
    gone->state = PDU_SESSION_STATE_FAILED;
    enb_nr_drop_unkept_bearers(u);
    EXPECT_EQ(enb_pdu_session_find(&u->c, 2), nullptr);
    ASSERT_EQ(enb_pdu_session_find(&u->c, 1), kept);
    EXPECT_EQ(kept->state, PDU_SESSION_STATE_NEW);
    ASSERT_NE(kept->flows[1], nullptr);
    EXPECT_EQ(kept->flows[1]->state, QOS_FLOW_STATE_ADMITTED);
    EXPECT_EQ(kept->flows[2], nullptr);
    EXPECT_EQ(rbs_find_rb(&u->c.rbs, RB_TYPE_DRB, dropped_id), nullptr);
    EXPECT_EQ(rbs_count_drbs(&u->c.rbs), 1);
    EXPECT_EQ(cm->drb_count, 1);
    EXPECT_EQ(u->drb_count, 1);
    EXPECT_EQ(enb_check_at_least_one_drb(&u->c), 1);

    // The flow's bearer released alone; then no DRB is left.
    enb_qos_flow_release_endpoints(kept->flows[1]);
    EXPECT_EQ(kept->flows[1]->drb, nullptr);
    EXPECT_EQ(cm->drb_count, 0);
    EXPECT_EQ(rbs_count_drbs(&u->c.rbs), 0);
    EXPECT_EQ(enb_check_at_least_one_drb(&u->c), 0);
}

// A UE freed with its sessions, flows, DRBs and a pending NAS PDU: the
// cell's DRB count goes back and nothing leaks.
TEST_F(NrPduSession, UeFreedWithSessions)
{
    build(nr_reconf_test::cell());
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = setup_ue();
    ASSERT_NE(u, nullptr);
    session(u, 1, {9, 7});
    u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
    auto *t = ue_rrc_transaction_alloc(&u->c, RRC_TRANS_RECONFIGURATION);
    ASSERT_NE(t, nullptr);
    enb_send_rrc_reconfiguration_nr(u, t, RRC_RECONF_CN_BEARERS);
    EXPECT_EQ(u->c.cell_common->drb_count, 2);
    u->ng_pending_nas = static_cast<uint8_t *>(tvk_malloc(3));
    u->ng_pending_nas_len = 3;
    CellCommon *cm = u->c.cell_common;
    nr_ue_free(u);
    ues.clear();
    EXPECT_EQ(cm->drb_count, 0);
}

} // namespace
