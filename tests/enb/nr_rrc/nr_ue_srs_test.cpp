// SRS resources of NR UEs on cells built in process: the explicit sets and
// resources of a UE, their places in the cell's SRS occupancy (distinct comb
// offsets at one occasion, a UE too many failing), the open cyclic shifts,
// a gap over every occasion, the automatic sets without a capability
// record, the release, and the default SRS of carrier switching.
#include "enb/nr_rrc/nr_ue_srs.h"

#include "../nr_cell/nr_cell_fixture.h"

#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

// A standalone TDD cell at 30 kHz (DDDSU) with the SRS keys @p srs.
std::string
cell_text(const std::string &srs)
{
    return "{cell_id: 1, rf_port: 0, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
           nr_cell_keys + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}], srs: {" + srs +
           "}}";
}

// One periodic wideband resource (one frequency position) of period 5 in
// the one SRS symbol of the UL slot: one occasion per period.
const std::string one_position = "srs_symbols: [0, 0, 0, 0, 1], srs_resource: [{srs_resource_id: 0,"
                                 " resource_type: 'periodic', period: 5, b_srs: 0, c_srs: 13%s}],"
                                 " srs_resource_set: [{srs_resource_id_list: [0]}]";

std::string
fmt(const std::string &t, const std::string &arg)
{
    std::string s = t;
    s.replace(s.find("%s"), 2, arg);
    return s;
}

class NrSrs : public NrCellEnb
{
  protected:
    void TearDown() override
    {
        for (NrUeCtx *u : ues)
            nr_ue_free(u);
        NrCellEnb::TearDown();
    }
    NrUeCtx *new_ue()
    {
        NrUeCtx *u = nr_ue_alloc1(nr_cell(0), -1, nullptr, 0, 0);
        if (u)
            ues.push_back(u);
        return u;
    }
    static NrUeUlBwp *ub(NrUeCtx *u)
    {
        return &u->serv_cells[0]->ul.ul_bwps[0];
    }
    static NrUeSrsResource *res(NrUeCtx *u)
    {
        return static_cast<NrUeSrsResource *>(ub(u)->srs_resources);
    }
    static NrUeSrsResourceSet *sets(NrUeCtx *u)
    {
        return static_cast<NrUeSrsResourceSet *>(ub(u)->srs_sets);
    }
    std::vector<NrUeCtx *> ues;
};

// A UE without known capabilities gets exactly the cell's explicit sets and
// resources; a template used by two sets becomes one resource.
TEST_F(NrSrs, ExplicitSetsAndSharedResource)
{
    build(cell_text("srs_symbols: [0, 0, 0, 0, 2], srs_resource: [{srs_resource_id: 3,"
                    " resource_type: 'periodic', period: 10}, {srs_resource_id: 5,"
                    " resource_type: 'periodic', period: 10}], srs_resource_set:"
                    " [{srs_resource_id_list: [3, 5]}, {srs_resource_set_id: 4,"
                    " srs_resource_id_list: [5], usage: 'antenna_switching'}]"));
    NrUeCtx *u = new_ue();
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(nr_ue_allocate_srs(u, u->serv_cells[0]), 0);
    NrUeUlBwp *b = ub(u);
    EXPECT_EQ(b->srs_auto, 0);
    ASSERT_EQ(b->ue_srs_resource_set_count, 2);
    ASSERT_EQ(b->ue_srs_resource_count, 2);
    EXPECT_EQ(sets(u)[0].set_id, 0);
    EXPECT_EQ(sets(u)[0].n_rsc, 2);
    EXPECT_EQ(sets(u)[1].set_id, 4);
    ASSERT_EQ(sets(u)[1].n_rsc, 1);
    EXPECT_EQ(sets(u)[1].rsc[0], sets(u)[0].rsc[1]);
    EXPECT_EQ(nr_ue_srs_rsc_cfg(b, &res(u)[1])->id, 5);
    for (int i = 0; i < 2; i++) {
        EXPECT_GE(res(u)[i].srs_bitmap_index, 0);
        EXPECT_LT(res(u)[i].slot_offset, 10);
        EXPECT_EQ(res(u)[i].slot_offset % 5, 4); // the UL slot
    }
    // Both resources are placed apart in the occupancy.
    EXPECT_NE(res(u)[0].srs_bitmap_index, res(u)[1].srs_bitmap_index);
    EXPECT_EQ(u->serv_cells[0]->ul.srs_gen, 1);
}

// One occasion per period, two comb offsets, one frequency position: two
// UEs share the slot with different combs, the third fails and keeps no
// SRS; freeing gives the occupancy back.
TEST_F(NrSrs, CombOffsetsThenFailure)
{
    build(cell_text(fmt(one_position, "")));
    const NrSrsAllocator &a = nr_cell(0)->ul_bwp[0].srs.alloc;
    ASSERT_EQ(a.n_freq_pos, 1);
    ASSERT_EQ(a.comb_size, 2);
    ASSERT_EQ(a.n_pos, 1);
    NrUeCtx *u1 = new_ue(), *u2 = new_ue(), *u3 = new_ue();
    ASSERT_TRUE(u1 && u2 && u3);
    ASSERT_EQ(nr_ue_allocate_srs(u1, u1->serv_cells[0]), 0);
    ASSERT_EQ(nr_ue_allocate_srs(u2, u2->serv_cells[0]), 0);
    EXPECT_EQ(res(u1)[0].slot_offset, res(u2)[0].slot_offset);
    EXPECT_NE(res(u1)[0].comb_offset, res(u2)[0].comb_offset);
    EXPECT_EQ(nr_ue_allocate_srs(u3, u3->serv_cells[0]), -1);
    EXPECT_EQ(ub(u3)->ue_srs_resource_count, 0);
    EXPECT_EQ(ub(u3)->srs_resources, nullptr);
    EXPECT_EQ(u3->serv_cells[0]->ul.srs_gen, 1);
    EXPECT_EQ(a.occupancy[0] + a.occupancy[1], 2);
    nr_ue_remove_srs_sched(u1->serv_cells[0]);
    nr_ue_free_srs(u1->serv_cells[0]);
    EXPECT_EQ(a.occupancy[0] + a.occupancy[1], 1);
    ASSERT_EQ(nr_ue_allocate_srs(u3, u3->serv_cells[0]), 0);
}

// A gap that covers every SRS occasion leaves no place.
TEST_F(NrSrs, GapOverEveryOccasion)
{
    build(cell_text(fmt(one_position, "")));
    NrUeCtx *u = new_ue();
    ASSERT_NE(u, nullptr);
    u->meas_gap[0].offset = 3;
    u->meas_gap[0].period = 5;
    u->meas_gap[0].length = 1; // slots 3 and 4 with the guard slot
    EXPECT_EQ(nr_ue_allocate_srs(u, u->serv_cells[0]), -1);
    u->meas_gap[0].offset = 0;
    EXPECT_EQ(nr_ue_allocate_srs(u, u->serv_cells[0]), 0);
}

// An open cyclic shift is drawn below 8 for comb 2, 12 for comb 4, halved
// with 4 ports; a fixed one is kept.
struct ShiftCase {
    const char *name;
    std::string keys;
    int below;
    int fixed; ///< -1 open
};

class NrSrsShift : public NrSrs, public testing::WithParamInterface<ShiftCase>
{
};

TEST_P(NrSrsShift, Range)
{
    const ShiftCase &k = GetParam();
    build(cell_text("srs_symbols: [0, 0, 0, 0, 2], srs_resource: [{srs_resource_id: 0" + k.keys +
                    "}], srs_resource_set: [{srs_resource_id_list: [0]}]"));
    std::set<int> seen;
    for (int i = 0; i < 40; i++) {
        NrUeCtx *u = new_ue();
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(nr_ue_allocate_srs(u, u->serv_cells[0]), 0);
        ASSERT_EQ(ub(u)->ue_srs_resource_count, 1);
        seen.insert(res(u)[0].cyclic_shift);
        EXPECT_EQ(res(u)[0].srs_bitmap_index, -1); // aperiodic: no occupancy
    }
    EXPECT_LT(*seen.rbegin(), k.below);
    if (k.fixed >= 0) {
        EXPECT_EQ(seen, std::set<int>{k.fixed});
    } else {
        EXPECT_GT(seen.size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Cases, NrSrsShift,
        testing::Values(ShiftCase{"comb2", "", 8, -1},
                        ShiftCase{"comb4", ", transmission_comb: 4", 12, -1},
                        ShiftCase{"comb4_4ports", ", transmission_comb: 4, n_ports: 4", 6, -1},
                        ShiftCase{"comb2_4ports", ", n_ports: 4", 4, -1},
                        ShiftCase{"fixed", ", cyclic_shift: 5", 8, 5}),
        [](const testing::TestParamInfo<ShiftCase> &i) { return std::string(i.param.name); });

// The frequency position of an aperiodic resource drawn by the base
// station is a freqDomainPosition n_RRC in steps of 4 RBs: read back with
// TS 38.211 6.4.1.4.3 (n_b = floor(4 n_RRC / m_SRS,b) mod N_b, RB offset
// sum of m_SRS,b x n_b) it names every 12-RB position of C_SRS 13 at
// B_SRS 2 (Table 6.4.1.4.3-1 row 13: m = 48, 24, 12 with N = 1, 2, 2).
TEST_F(NrSrs, AperiodicPositionInFourRbSteps)
{
    build(cell_text("srs_symbols: [0, 0, 0, 0, 2], srs_resource: [{srs_resource_id: 0,"
                    " resource_type: 'aperiodic', period: 5, c_srs: 13, b_srs: 2, b_hop: 3}],"
                    " srs_resource_set: [{srs_resource_id_list: [0]}]"));
    const int m[3] = {48, 24, 12}, n[3] = {1, 2, 2};
    std::set<int> offsets;
    for (int i = 0; i < 40; i++) {
        NrUeCtx *u = new_ue();
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(nr_ue_allocate_srs(u, u->serv_cells[0]), 0);
        ASSERT_EQ(ub(u)->ue_srs_resource_count, 1);
        const int n_rrc = res(u)[0].freq_pos;
        ASSERT_LE(n_rrc, 67); // freqDomainPosition INTEGER (0..67)
        // Aligned on the 12-RB grid of B_SRS 2.
        EXPECT_EQ(4 * n_rrc % m[2], 0) << n_rrc;
        int rb = 0;
        for (int b = 0; b <= 2; b++)
            rb += m[b] * ((4 * n_rrc / m[b]) % n[b]);
        offsets.insert(rb);
    }
    EXPECT_EQ(offsets, (std::set<int>{0, 12, 24, 36}));
}

// The automatic sets of a UE without a capability record: one codebook
// resource of one port, no antenna-switching resource; the count checks of
// the builder hold.
TEST_F(NrSrs, AutoSetsWithoutCapabilities)
{
    build(cell_text(
            "resource_auto: {codebook: {resource_type: 'periodic', period: 10},"
            " antenna_switching: {resource_type: 'periodic', period: 10, allow_xTyR: false}}"));
    NrUeCtx *u = new_ue();
    ASSERT_NE(u, nullptr);
    NrUeUlBwp *b = ub(u);
    nr_ue_init_srs_bwp_auto(u, &u->serv_cells[0]->ul, b);
    EXPECT_EQ(b->srs_auto, 1);
    ASSERT_EQ(b->ue_srs_resource_set_count, 1);
    ASSERT_EQ(b->ue_srs_resource_count, 1);
    EXPECT_EQ(sets(u)[0].usage, NR_SRS_USAGE_CODEBOOK);
    EXPECT_EQ(res(u)[0].ports, 0);
    EXPECT_EQ(b->srs_ports, 1);
    EXPECT_EQ(b->srs_max_layers, 1);
    nr_ue_free_srs_bwp(b);
    EXPECT_EQ(b->ue_srs_resource_count, 0);
    // The placement itself builds the explicit lists, which an automatic
    // BWP does not have: no SRS until the capabilities are known.
    ASSERT_EQ(nr_ue_allocate_srs(u, u->serv_cells[0]), 0);
    EXPECT_EQ(b->ue_srs_resource_count, 0);
}

// The default SRS of carrier switching: one aperiodic codebook resource of
// the default bandwidth in one set with trigger 1 and slot offset 7.
TEST_F(NrSrs, DefaultCarrierSwitch)
{
    build(cell_text(fmt(one_position, "")));
    NrCell *cell = nr_cell(0);
    NrUlBwp *bwp = &cell->ul_bwp[0];
    nr_srs_default_carrier_switch(cell, bwp);
    const NrBwpSrs &s = bwp->srs;
    ASSERT_EQ(s.n_res, 1);
    ASSERT_EQ(s.n_sets, 1);
    EXPECT_EQ(s.res[0].res_type, NR_SRS_APERIODIC);
    EXPECT_EQ(s.res[0].c_srs, nr_srs_default_c_srs(bwp->rb_count));
    EXPECT_EQ(s.sets[0].usage, NR_SRS_USAGE_CODEBOOK);
    EXPECT_EQ(s.sets[0].ap_trigger, 1);
    EXPECT_EQ(s.sets[0].slot_offset, 7);
    EXPECT_EQ(s.sets[0].alpha_given, 0);
    NrUeCtx *u = new_ue();
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(nr_ue_allocate_srs(u, u->serv_cells[0]), 0);
    ASSERT_EQ(ub(u)->ue_srs_resource_set_count, 1);
    EXPECT_EQ(sets(u)[0].ap_trigger, 1);
    EXPECT_EQ(sets(u)[0].slot_offset, 7);
}

} // namespace
