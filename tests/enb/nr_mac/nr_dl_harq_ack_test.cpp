// DL HARQ-ACK feedback of NR UEs on an in-process standalone cell: the bits
// of one UL slot go to the processes of the UE's HARQ-ACK frame of that
// slot in frame order (transport blocks swapped by the process's flag);
// an ACK frees the block and connects a UE in set-up, a NACK moves the
// redundancy version along 0, 2, 3, 1 (not a bit that was not decoded), a
// NACK at the transmission limit gives the block up and makes a UE in
// set-up fail; the frame is released after. A block with the SCell
// Activation/Deactivation command puts its bitmap in force when
// acknowledged and has the command sent again when given up.
#include "enb/nr_mac/nr_dl_harq_ack.h"

#include "../nr_cell/nr_cell_fixture.h"

#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/cutils.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

constexpr int64_t kSlot = 7;

class NrDlHarqAck : public NrCellEnb
{
  protected:
    void start(int state)
    {
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
              nr_cell_test::nr_cell_keys +
              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
        ASSERT_NE(enb, nullptr);
        ue = nr_ue_alloc1(cell(), -1, nullptr, 0, 0);
        ASSERT_NE(ue, nullptr);
        enb_set_ue_state(&ue->c, state);
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    // Process @p h of the PCell sent with @p n_cw blocks of 100 and 200
    // bytes, retransmission @p n_retx, reported in the frame of kSlot.
    NrDlDataTransfer *sent(int h, int n_cw, int n_retx = 0)
    {
        NrDlDataTransfer *dt = &ue->serv_cells[0]->dl_harq[h];
        dt->state = DL_DT_WAIT_ACK;
        dt->n_cw = (uint8_t)n_cw;
        for (int q = 0; q < n_cw; q++) {
            dt->cw[q].tb_len = 100 * (q + 1);
            dt->cw[q].tb = static_cast<uint8_t *>(tvk_ref_alloc(100 * (q + 1)));
            dt->cw[q].n_retx = n_retx;
            dt->cw[q].rv_idx = 0;
        }
        NrAnSlotFrame *f = nr_ue_ansf_of_slot(ue, kSlot);
        NrAnOccasion *o = &f->occ[f->pdcch_mon_count++];
        for (int8_t &x : o->dl_harq)
            x = -1;
        o->n_pdsch = 1;
        o->dl_harq[0] = (int8_t)h;
        return dt;
    }
    int apply(std::vector<uint8_t> bits)
    {
        return nr_ue_apply_dl_harq_ack(ue, kSlot, bits.data(), (int)bits.size());
    }
    bool frame_entered()
    {
        return nr_ue_get_ansf(ue, (int)(kSlot % ue->ue_an_alloc_idx_count)) != nullptr;
    }
    NrUeCtx *ue = nullptr;
};

TEST_F(NrDlHarqAck, AckNackDtxOfOneBlock)
{
    struct Case {
        const char *name;
        uint8_t bit;
        int n_retx;
        uint32_t state;
        int rv;
        int fail;
    };
    const Case cases[] = {
            {"ack", 1, 0, DL_DT_FREE, 0, 0},
            {"nack", 0, 0, DL_DT_WAIT_RETX, 2, 0},
            {"nack of rv 2", 0, 1, DL_DT_WAIT_RETX, 3, 0},
            {"not decoded", 2, 0, DL_DT_WAIT_RETX, 0, 0},
            // dl_max_harq_tx 5: the fifth transmission is the last.
            {"nack at the limit", 0, 4, DL_DT_FREE, 0, 1},
    };
    start(UE_STATE_CONNECTED);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        NrDlDataTransfer *dt = sent(0, 1, k.n_retx);
        if (k.n_retx == 1)
            dt->cw[0].rv_idx = 2;
        const int64_t fail0 = cell()->dl_harq_fail;
        EXPECT_EQ(apply({k.bit}), 0);
        EXPECT_EQ(dt->state, k.state);
        if (k.state == DL_DT_WAIT_RETX) {
            EXPECT_EQ(dt->cw[0].rv_idx, k.rv);
        }
        EXPECT_EQ(cell()->dl_harq_fail - fail0, k.fail);
        EXPECT_FALSE(frame_entered());
        // Clean up a block left for retransmission.
        tvk_ref_clear(reinterpret_cast<void **>(&dt->cw[0].tb));
        dt->cw[0].tb_len = 0;
        dt->state = DL_DT_FREE;
    }
    EXPECT_EQ(cell()->dl_harq_ack, 1);
    EXPECT_EQ(cell()->dl_harq_ack_bytes, 100);
    EXPECT_EQ(cell()->dl_harq_nack, 4);
}

TEST_F(NrDlHarqAck, FirstAckConnectsUeInSetup)
{
    start(UE_STATE_CONN_SETUP);
    sent(0, 1);
    EXPECT_EQ(apply({1}), 0);
    EXPECT_EQ(ue->c.state, UE_STATE_CONNECTED);
}

TEST_F(NrDlHarqAck, GivenUpDuringSetupFails)
{
    start(UE_STATE_CONN_SETUP);
    NrDlDataTransfer *dt = sent(0, 1, 4);
    EXPECT_EQ(apply({0}), -1);
    EXPECT_EQ(dt->state, DL_DT_FREE);
    EXPECT_EQ(ue->c.state, UE_STATE_CONN_SETUP);
}

TEST_F(NrDlHarqAck, SwappedBlocksAndFrameOrder)
{
    start(UE_STATE_CONNECTED);
    // Occasion 0: process 2 with two blocks, swapped; occasion 1: process 5.
    NrDlDataTransfer *a = sent(2, 2);
    a->swap_tb = 1;
    NrDlDataTransfer *b = sent(5, 1);
    // Bits: second block of process 2 ACK, its first NACK, process 5 ACK.
    EXPECT_EQ(apply({1, 0, 1}), 0);
    EXPECT_EQ(a->state, DL_DT_WAIT_RETX);
    EXPECT_EQ(a->cw[1].tb_len, 0);
    EXPECT_EQ(a->cw[0].tb_len, 100);
    EXPECT_EQ(a->cw[0].rv_idx, 2);
    EXPECT_EQ(b->state, DL_DT_FREE);
    EXPECT_EQ(cell()->dl_harq_ack_bytes, 200 + 100);
    tvk_ref_clear(reinterpret_cast<void **>(&a->cw[0].tb));
    a->cw[0].tb_len = 0;
}

TEST_F(NrDlHarqAck, MissingBitsCountAsNotDecoded)
{
    start(UE_STATE_CONNECTED);
    NrDlDataTransfer *a = sent(1, 1);
    NrDlDataTransfer *b = sent(3, 1);
    EXPECT_EQ(nr_ue_ansf_ack_bits(ue, kSlot), 2);
    EXPECT_EQ(apply({1}), 0);
    EXPECT_EQ(a->state, DL_DT_FREE);
    EXPECT_EQ(b->state, DL_DT_WAIT_RETX);
    EXPECT_EQ(b->cw[0].rv_idx, 0);
    tvk_ref_clear(reinterpret_cast<void **>(&b->cw[0].tb));
    b->cw[0].tb_len = 0;
}

// The block that carried the SCell Activation/Deactivation MAC CE: its
// acknowledgement puts the bitmap in force; given up, the command is due
// again (with the bitmap wanted now) unless a newer one already is; a
// block to retransmit keeps its mark.
TEST_F(NrDlHarqAck, ScellCommandOfTheBlock)
{
    struct Case {
        const char *name;
        uint8_t bit;
        int n_retx;
        bool newer_due;
        uint32_t applied;
        int due;
    };
    const Case cases[] = {
            {"acknowledged", 1, 0, false, 0x6, 0},
            {"given up", 0, 4, false, 0, 1},
            {"given up behind a newer command", 0, 4, true, 0, 0},
            {"to retransmit", 0, 0, false, 0, 0},
    };
    start(UE_STATE_CONNECTED);
    NrUeServCell *pc = ue->serv_cells[0];
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ue->scell_applied_mask = 0;
        ue->scell_activation_pending = 0;
        ue->scell_activation_mask = 0x6;
        pc->dl_scell_ad_pending = k.newer_due;
        NrDlDataTransfer *dt = sent(0, 1, k.n_retx);
        dt->ack_info[0].scell_ce = 1;
        dt->ack_info[0].scell_ce_bmp = 0x6;
        EXPECT_EQ(apply({k.bit}), 0);
        EXPECT_EQ(ue->scell_applied_mask, k.applied);
        EXPECT_EQ(ue->scell_activation_pending, k.due);
        if (dt->state == DL_DT_WAIT_RETX) {
            EXPECT_EQ(dt->ack_info[0].scell_ce, 1);
            tvk_ref_clear(reinterpret_cast<void **>(&dt->cw[0].tb));
            dt->cw[0].tb_len = 0;
            dt->ack_info[0] = {};
            dt->state = DL_DT_FREE;
        }
    }
    pc->dl_scell_ad_pending = 0;
}

} // namespace
