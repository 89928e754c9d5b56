// The allocators' tables of a cell made from a configuration: the cell
// set-up's bandwidth parameters, PRACH masks, PUSCH hopping and PRS
// occasions reach them.
#include "../lte_cell/lte_cell_fixture.h"

#include "enb/lte_mac/rb_alloc.h"

#include <gtest/gtest.h>

#include <cstring>

class CellMasks : public enb_test::LteCellTest
{
};

TEST_F(CellMasks, CellSetUpReachesTheAllocators)
{
    ASSERT_NE(make(enb_test::si_keys() + ", prs: { prs_bandwidth: 25, prs_period: 320,"
                                         " prs_offset: 7, numdl_frames: 2,"
                                         " prs_muting_info: '1010' }"),
              nullptr);
    const LteRbCellParams &p = cell->rb_params;
    EXPECT_EQ(cell->rb_map.n_rb, cell->dl_mod_cfg.n_rb_dl);
    EXPECT_EQ(cell->rb_map.rbg_size, cell->dl_bw.rbg_size);
    EXPECT_EQ(p.prs_period, 320);
    EXPECT_EQ(p.prs_offset, 7);
    EXPECT_EQ(p.prs_n, 2);
    EXPECT_EQ(p.prs_muting_bits, 4);
    EXPECT_EQ(p.prs_muting, 0xA000);
    EXPECT_EQ(p.prs_mask[0], cell->prs_rb_mask[0]);
    EXPECT_EQ(prs_subframe_check(&p, 7), 1);  // occasion 0, bit 15 set
    EXPECT_EQ(prs_subframe_check(&p, 327), 0); // occasion 1 muted
    EXPECT_EQ(std::memcmp(p.prach_mask, cell->prach_rb_mask, sizeof(p.prach_mask)), 0);
    EXPECT_EQ(p.pusch.n_rb_ul, cell->pusch_rb_alloc.n_rb_ul);
    EXPECT_EQ(p.pusch.n_rb_ho, cell->pusch_rb_alloc.n_rb_ho);
    // The DL ring starts from the base mask.
    EXPECT_EQ(cell->da.rb_ring[5][0], cell->dl_rb_mask[0]);
    EXPECT_EQ(cell->da.rb_ring[5][1], cell->dl_rb_mask[1]);
}
