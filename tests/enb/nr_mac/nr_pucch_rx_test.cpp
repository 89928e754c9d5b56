// PUCCH UCI of NR UEs on an in-process standalone cell (format 0 short
// resources, TS 38.213 9.2): the plan of a slot with HARQ-ACK on the
// common resource the frame holds, an SR occasion alone or multiplexed in
// the cyclic shift (Table 9.2.5-1 order: the SR bit follows the HARQ-ACK
// bit), the reception records made from it, and the decoded records handed
// back as a kind-8 result list: an ACK frees the DL process and connects
// the UE in set-up, a bit not decoded leaves it for retransmission, an SR
// above the format-0 threshold sets the UL request, one at the threshold
// does not, and sr_ignore_count swallows the first.
#include "enb/nr_mac/nr_pucch_rx.h"

#include "../nr_cell/nr_cell_fixture.h"

#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_mac/nr_ul_req.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libltephy/nr_ul_rx.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

constexpr int64_t kSlot = 9; // the UL slot of the DDDSU pattern

class NrPucchUci : public NrCellEnb
{
  protected:
    void TearDown() override
    {
        if (ub)
            ub->sr_rsc = nullptr;
        NrCellEnb::TearDown();
    }
    void start(int state)
    {
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
              nr_cell_test::nr_cell_keys +
              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
        ASSERT_NE(enb, nullptr);
        ue = nr_ue_alloc1(cell(), -1, nullptr, 0, 0);
        ASSERT_NE(ue, nullptr);
        enb_set_ue_state(&ue->c, state);
        car = &ue->serv_cells[0]->ul;
        ub = car->cur_ul_bwp;
        ASSERT_NE(ub, nullptr);
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    // DL process 0 sent, acknowledged on common resource 0 in kSlot.
    NrDlDataTransfer *pdsch()
    {
        NrDlDataTransfer *dt = &ue->serv_cells[0]->dl_harq[0];
        dt->state = DL_DT_WAIT_ACK;
        dt->n_cw = 1;
        dt->cw[0].tb_len = 50;
        dt->cw[0].tb = static_cast<uint8_t *>(tvk_ref_alloc(50));
        NrAnSlotFrame *f = nr_ue_ansf_of_slot(ue, kSlot);
        NrAnOccasion *o = &f->occ[f->pdcch_mon_count++];
        for (int8_t &x : o->dl_harq)
            x = -1;
        o->n_pdsch = 1;
        o->dl_harq[0] = 0;
        f->pucch_pool = NR_AN_POOL_COMMON;
        f->pucch_rsc = (int16_t)cell()->pucch_pool[0].common_start;
        nr_ue_mark_ul_sched(car, kSlot, nullptr, NR_UL_SCHED_PUCCH);
        return dt;
    }
    // An SR resource every 10 slots at kSlot, on the symbols of @p like.
    void sr_occasion(const NrPucchRsc &like)
    {
        sr.rsc = like;
        sr.rsc.period = 10;
        sr.rsc.slot_offset = (int32_t)(kSlot % 10);
        sr.rsc.initial_cs = 3;
        ub->sr_rsc = &sr;
        NrUeUlSched *e = nr_ue_mark_ul_sched(car, kSlot, nullptr, NR_UL_SCHED_PUCCH);
        e->sr = 1;
    }
    const NrPucchRsc &common0()
    {
        const NrPucchPool *p = &cell()->pucch_pool[0];
        return p->rsc[p->common_start];
    }
    // The plan of kSlot as reception records.
    std::vector<NrPucchRx> records(NrSlotPucch *sp)
    {
        memset(sp, 0, sizeof(*sp));
        sp->slot = kSlot;
        sp->n_plan = nr_ul_get_pucch_uci(sp->plan, &sp->n_csi_reports, sp->csi_reports, ub, kSlot);
        std::vector<NrPucchRx> v((size_t)sp->n_plan);
        for (int k = 0; k < sp->n_plan; k++)
            nr_pucch_rx_fill(cell(), ue, ub, sp, k, &v[(size_t)k]);
        return v;
    }
    void deliver(std::vector<NrPucchRx> v)
    {
        EnbRxPayload p = {};
        p.sub_kind = NR_DEMOD_EV_PUCCH;
        p.count = (int32_t)v.size();
        p.ptr = tvk_memdup(v.data(), sizeof(NrPucchRx) * v.size());
        nr_handle_rx_event(cell(), &p, 0);
    }
    NrUeCtx *ue = nullptr;
    NrUeUlCarrier *car = nullptr;
    NrUeUlBwp *ub = nullptr;
    NrUePucchRsc sr = {};
};

TEST_F(NrPucchUci, HarqAckOnCommonResource)
{
    start(UE_STATE_CONN_SETUP);
    NrDlDataTransfer *dt = pdsch();
    NrSlotPucch sp;
    std::vector<NrPucchRx> v = records(&sp);
    ASSERT_EQ(sp.n_plan, 1);
    EXPECT_EQ(sp.plan[0].rsc, &common0());
    EXPECT_EQ(sp.plan[0].n_ack_bits, 1);
    EXPECT_EQ(sp.plan[0].n_bits, 1);
    EXPECT_EQ(v[0].format, common0().format);
    EXPECT_EQ(v[0].start_prb[0], common0().prb[0]);
    EXPECT_EQ(v[0].n_data_bits, 1);
    EXPECT_EQ(v[0].dtx_detect, 1);
    v[0].bits[0] = 1;
    v[0].snr_db = 15;
    deliver(v);
    EXPECT_EQ(dt->state, DL_DT_FREE);
    EXPECT_EQ(ue->c.state, UE_STATE_CONNECTED);
    EXPECT_EQ(cell()->dl_harq_ack, 1);
}

TEST_F(NrPucchUci, NotDecodedLeavesRetransmission)
{
    start(UE_STATE_CONNECTED);
    NrDlDataTransfer *dt = pdsch();
    NrSlotPucch sp;
    std::vector<NrPucchRx> v = records(&sp);
    ASSERT_EQ(v.size(), 1u);
    v[0].bits[0] = 2;
    deliver(v);
    EXPECT_EQ(dt->state, DL_DT_WAIT_RETX);
    EXPECT_EQ(dt->cw[0].rv_idx, 0);
    tvk_ref_clear(reinterpret_cast<void **>(&dt->cw[0].tb));
    dt->cw[0].tb_len = 0;
}

TEST_F(NrPucchUci, SrInCyclicShiftOfHarqAck)
{
    start(UE_STATE_CONNECTED);
    NrDlDataTransfer *dt = pdsch();
    ASSERT_EQ(common0().format, 0);
    sr_occasion(common0());
    NrSlotPucch sp;
    std::vector<NrPucchRx> v = records(&sp);
    ASSERT_EQ(sp.n_plan, 1);
    EXPECT_EQ(sp.plan[0].sr_in_cs, 1);
    EXPECT_EQ(sp.plan[0].n_bits, 2);
    EXPECT_EQ(v[0].sr_flag, 1);
    ASSERT_EQ(v[0].n_data_bits, 2);
    // HARQ-ACK bit then SR bit.
    v[0].bits[0] = 1;
    v[0].bits[1] = 1;
    deliver(v);
    EXPECT_EQ(dt->state, DL_DT_FREE);
    EXPECT_EQ(ue->ul_req_state, NR_UL_REQ_SR);
    EXPECT_EQ(ue->ul_prio, NR_UL_PRIO_SR);
}

TEST_F(NrPucchUci, SrAloneByThreshold)
{
    start(UE_STATE_CONNECTED);
    sr_occasion(common0());
    const float thr = cell()->pucch.f0.sr_threshold;
    struct Case {
        const char *name;
        float snr;
        int ignore;
        int req;
    };
    const Case cases[] = {
            {"above", thr + 0.5f, 0, NR_UL_REQ_SR},
            {"at the threshold", thr, 0, 0},
            {"ignored once", thr + 3, 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        nr_ue_set_ul_sched_state(ue, 0, NR_UL_PRIO_NONE);
        cell()->ue_opts.sr_ignore_count = k.ignore;
        NrSlotPucch sp;
        std::vector<NrPucchRx> v = records(&sp);
        ASSERT_EQ(sp.n_plan, 1);
        EXPECT_EQ(sp.plan[0].sr, 1);
        EXPECT_EQ(sp.plan[0].n_ack_bits, 0);
        EXPECT_EQ(v[0].dtx_detect, 0);
        v[0].snr_db = k.snr;
        deliver(v);
        EXPECT_EQ(ue->ul_req_state, k.req);
        EXPECT_EQ(cell()->ue_opts.sr_ignore_count, 0);
    }
}

TEST_F(NrPucchUci, NothingDueNoPlan)
{
    start(UE_STATE_CONNECTED);
    NrUciPlan out[NR_UCI_PLAN_MAX];
    EXPECT_EQ(nr_ul_get_pucch_uci(out, nullptr, nullptr, ub, kSlot), 0);
    // A record whose UE is gone is only freed.
    NrSlotPucch sp;
    pdsch();
    std::vector<NrPucchRx> v = records(&sp);
    ASSERT_EQ(v.size(), 1u);
    static_cast<NrUciReq *>(v[0].owner_ref)->enb_ue_id ^= 1;
    deliver(v);
    EXPECT_EQ(ue->serv_cells[0]->dl_harq[0].state, DL_DT_WAIT_ACK);
    NrDlDataTransfer *dt = &ue->serv_cells[0]->dl_harq[0];
    tvk_ref_clear(reinterpret_cast<void **>(&dt->cw[0].tb));
    dt->cw[0].tb_len = 0;
    dt->state = DL_DT_FREE;
}

} // namespace
