// LTE users of a cell: a UE is counted in the cell's `ue_count` once it holds
// dedicated resources (its connection request accepted), the cell's UE limit
// refuses the next request, and the count goes back when the user leaves.
#include "rrc_ue_harness.h"

#include "common/cevent_ids.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ue_res.h"

using namespace rrc_test;

namespace
{

struct UeCount : RrcUeHarness {
    bool got(LteUeCtx *ue, const char *what)
    {
        const auto dl = read_srb0(ue);
        if (dl.size() != 1)
            return false;
        return decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0]).find(what) != std::string::npos;
    }
};

} // namespace

// A cell for one user, left in the two ways a user leaves: disconnected
// (then freed), or freed at once.
TEST_F(UeCount, LteUsersAreCountedAndTheLimitRefusesTheNext)
{
    CellCommon *cc = &cells[0]->cell_common;
    const int max = cc->ue_count_max;
    cc->ue_count_max = 1;
    const Bytes req = encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(3));
    for (bool disconnect : {true, false}) {
        SCOPED_TRACE(disconnect ? "disconnected" : "freed");
        ASSERT_EQ(cc->ue_count, 0);
        LteUeCtx *ue = msg3_ue();
        EXPECT_FALSE(ue->c.counted) << "a context waiting for Msg3 is no user";
        send_ccch(ue, req);
        EXPECT_TRUE(got(ue, "rrcConnectionSetup"));
        EXPECT_TRUE(ue->c.counted);
        EXPECT_EQ(cc->ue_count, 1);
        // Resources released and allocated again: still one user.
        ue_free_resources(ue);
        ASSERT_EQ(ue_allocate_resources(ue), 0);
        EXPECT_EQ(cc->ue_count, 1);

        // The next request finds the cell full.
        LteUeCtx *u2 = msg3_ue();
        const int rnti2 = u2->c.rnti;
        const uint32_t before = counter(CEV_RRC_CONNECTION_REJECT_RESOURCE);
        capture_log();
        send_ccch(u2, req);
        EXPECT_EQ(logged("RRC connection request: maximum number of UEs or bearers reached in "
                         "the cell"),
                  1);
        EXPECT_EQ(counter(CEV_RRC_CONNECTION_REJECT_RESOURCE), before + 1);
        EXPECT_TRUE(got(u2, "rrcConnectionReject"));
        EXPECT_FALSE(u2->c.counted);
        advance(60);
        EXPECT_FALSE(exists(rnti2));
        EXPECT_EQ(cc->ue_count, 1);

        if (disconnect) {
            enb_set_ue_state(&ue->c, UE_STATE_DISCONNECTED);
            EXPECT_FALSE(ue->c.counted);
            EXPECT_EQ(cc->ue_count, 0);
        }
        ue_free(ue);
        EXPECT_EQ(cc->ue_count, 0);
    }
    // Room again: the next user is admitted.
    LteUeCtx *ue = connected_ue();
    EXPECT_TRUE(ue->c.counted);
    EXPECT_EQ(cc->ue_count, 1);
    free_all_ues();
    EXPECT_EQ(cc->ue_count, 0);
    cc->ue_count_max = max;
}
