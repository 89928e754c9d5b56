// PUCCH occupancy grid and resource pools of NR cells: the allocator on a
// bare cell record (band-edge order, hopping pairs, cyclic-shift and cover
// multiplexing, hop codes, two-symbol starts, periods), rnd_diff_tab, the
// SRS shortening; the automatic dimensioning and the capacity lines; and
// whole cells checked by an independent grid checker in python.
#include "enb/nr_cell/nr_pucch_grid.h"

#include "nr_cell_fixture.h"
#include "test_util.h"

#include "common/rnd.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

// A bare FDD cell at 30 kHz with one UL BWP of 51 RBs and 4 PUCCH RBs.
class PucchGrid : public testing::Test
{
  protected:
    void SetUp() override
    {
        cell = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
        cell->ul_mu = cell->mu = 1;
        cell->n_rb_ul = cell->n_rb_dl = 51;
        cell->n_id_cell = 1;
        bwp.rb_count = 51;
        bwp.pucch.n_rb_max = 4;
        cell->ul_bwp = &bwp;
        cell->ul_bwp_count = 1;
        NrPucchCellCfg *c = &cell->pucch;
        c->region_len = 14;
        c->short_f1 = 1;
        c->f1 = {0, 14, 0, 3, 2, 6, 0};
        c->long_format = 3;
        c->f3.start_symb = 0;
        c->f3.n_symb = 14;
        c->long_n_prb = 1;
    }
    void TearDown() override
    {
        nr_cell_pucch_free(cell);
        free(cell);
    }
    int alloc(NrPucchRsc *r, int format, int period = 1, int n_prb = 1, int place = 0)
    {
        return nr_pucch_rsc_alloc(cell, &bwp, r, period, format, nullptr, n_prb, place);
    }
    NrCell *cell = nullptr;
    NrUlBwp bwp = {};
};

// Without hopping the candidates alternate between the band edges, each RB
// from the edge twice: RBs 0, 50, 1, 49; then the region is full.
TEST_F(PucchGrid, CandidatesAlternateBandEdges)
{
    nr_pucch_grid_init(cell);
    const int want[4] = {0, 50, 1, 49};
    for (int k = 0; k < 4; k++) {
        NrPucchRsc r;
        ASSERT_EQ(alloc(&r, 3), 0) << k;
        EXPECT_EQ(r.prb[0], want[k]);
        EXPECT_EQ(r.prb[1], want[k]);
        EXPECT_EQ(r.hopping, 0);
        EXPECT_EQ(r.start_symb, 0);
        EXPECT_EQ(r.n_symb, 14);
    }
    NrPucchRsc r;
    EXPECT_EQ(alloc(&r, 3), -1);
}

// With hopping: the pairs (0, 50), (50, 0), (1, 49), (49, 1).
TEST_F(PucchGrid, HoppingPairs)
{
    cell->pucch.f3.freq_hopping = 1;
    nr_pucch_grid_init(cell);
    const int want[4][2] = {{0, 50}, {50, 0}, {1, 49}, {49, 1}};
    for (auto &w : want) {
        NrPucchRsc r;
        ASSERT_EQ(alloc(&r, 3), 0);
        EXPECT_EQ(r.hopping, 1);
        EXPECT_EQ(r.prb[0], w[0]);
        EXPECT_EQ(r.prb[1], w[1]);
    }
    NrPucchRsc r;
    EXPECT_EQ(alloc(&r, 3), -1);
    // One edge only: the lower edge takes RBs 0 and 1 only and is full.
    cell->pucch.f3.freq_hopping = 0;
    nr_pucch_grid_init(cell);
    ASSERT_EQ(alloc(&r, 3, 1, 1, NR_PUCCH_PLACE_UPPER), 0);
    EXPECT_EQ(r.prb[0], 50);
    ASSERT_EQ(alloc(&r, 3, 1, 1, NR_PUCCH_PLACE_UPPER), 0);
    EXPECT_EQ(r.prb[0], 49);
    EXPECT_EQ(alloc(&r, 3, 1, 1, NR_PUCCH_PLACE_UPPER), -1);
}

// Format 1 with 3 cyclic shifts and 2 covers: six resources on one PRB
// pair, shifts 0, 4, 8, 0, 4, 8 and covers 0, 0, 0, 1, 1, 1; the seventh
// moves to the next candidate with its shift advanced by the candidate.
TEST_F(PucchGrid, Format1Multiplexing)
{
    cell->pucch.f1.freq_hopping = 1;
    nr_pucch_grid_init(cell);
    for (int m = 0; m < 6; m++) {
        NrPucchRsc r;
        ASSERT_EQ(alloc(&r, 1), 0);
        EXPECT_EQ(r.prb[0], 0);
        EXPECT_EQ(r.prb[1], 50);
        EXPECT_EQ(r.mux_idx, m);
        EXPECT_EQ(r.initial_cs, (m % 3) * 4) << m;
        EXPECT_EQ(r.occ_idx, m / 3) << m;
    }
    NrPucchRsc r;
    ASSERT_EQ(alloc(&r, 1), 0);
    EXPECT_EQ(r.prb[0], 50);
    EXPECT_EQ(r.prb[1], 0);
    EXPECT_EQ(r.mux_idx, 0);
    EXPECT_EQ(r.initial_cs, 1);
    // The hop codes of the first PRB: 14 symbols, first and second hop.
    const NrPucchGridEntry *e = nr_pucch_grid_entry(cell, 0, 0);
    EXPECT_EQ(e->hop_code[0], 14);
    EXPECT_EQ(e->mux_mask[0], 0x3f);
    EXPECT_EQ(nr_pucch_grid_entry(cell, 0, 50)->hop_code[7], 14 + 0x10);
    EXPECT_EQ(nr_pucch_hop_code(4, 14, 0, 0), 14 + 0x40 + 0x20);
}

// A format-1 resource of another length never shares a PRB start symbol.
TEST_F(PucchGrid, OtherLengthMovesOn)
{
    nr_pucch_grid_init(cell);
    NrPucchRsc a, b;
    ASSERT_EQ(alloc(&a, 1), 0);
    EXPECT_EQ(a.prb[0], 0);
    cell->pucch.f1.n_symb = 12;
    ASSERT_EQ(alloc(&b, 1), 0);
    EXPECT_EQ(b.prb[0], 50);
    EXPECT_EQ(b.mux_idx, 0);
}

// Two-symbol format 0 from symbol 10 starts at 10 and 12 only; one-symbol
// format 0 takes the lowest free symbol.
TEST_F(PucchGrid, Format0Starts)
{
    NrPucchCellCfg *c = &cell->pucch;
    c->short_f1 = 0;
    c->f02_min_start = 10;
    c->f0 = {0, 2, 0, 0};
    c->region_len = 4;
    bwp.pucch.n_rb_max = 1;
    nr_pucch_grid_init(cell);
    NrPucchRsc r;
    ASSERT_EQ(alloc(&r, 0), 0);
    EXPECT_EQ(r.start_symb, 10);
    ASSERT_EQ(alloc(&r, 0), 0);
    EXPECT_EQ(r.start_symb, 12);
    EXPECT_EQ(alloc(&r, 0), -1);
    EXPECT_EQ(alloc(&r, 2), -1); // not the cell's long format
    c->f0.n_symb = 1;
    c->f02_min_start = 9;
    c->f0.initial_cs = 5;
    nr_pucch_grid_init(cell);
    for (int s = 9; s < 14; s++) {
        ASSERT_EQ(alloc(&r, 0), 0);
        EXPECT_EQ(r.start_symb, s);
        EXPECT_EQ(r.initial_cs, 5);
    }
}

// A period of 5 slots in a grid of 20 takes the same offset in its four
// repetitions, with the excluded offsets skipped; a period of 3 breaks the
// grid's invariant.
TEST_F(PucchGrid, PeriodsAndRepetitions)
{
    nr_pucch_grid_init(cell);
    ASSERT_EQ(cell->pucch_alloc_period, 40);
    NrPucchRsc r;
    const uint8_t excl[5] = {1, 1, 0, 0, 0};
    ASSERT_EQ(nr_pucch_rsc_alloc(cell, &bwp, &r, 5, 3, excl, 1, 0), 0);
    EXPECT_EQ(r.slot_offset, 2);
    EXPECT_EQ(r.period, 5);
    for (int t = 0; t < 40; t++)
        EXPECT_EQ(nr_pucch_grid_entry(cell, t, 0)->used, t % 5 == 2 ? 0x3fff : 0) << t;
    // The next one of that period takes the next free offset.
    ASSERT_EQ(nr_pucch_rsc_alloc(cell, &bwp, &r, 5, 3, excl, 1, 0), 0);
    EXPECT_EQ(r.prb[0], 0);
    EXPECT_EQ(r.slot_offset, 3);
    EXPECT_DEATH(nr_pucch_rsc_alloc(cell, &bwp, &r, 3, 3, nullptr, 1, 0),
                 "s->pucch_alloc_period % period\\) == 0");
}

// rnd_diff_tab: n = count gives a permutation; fewer give distinct values
// in range; more than count breaks its precondition.
TEST(RndDiffTab, DistinctDraws)
{
    RndState *rnd = rnd_init(7);
    ASSERT_NE(rnd, nullptr);
    std::vector<int> v(40);
    rnd_diff_tab(v.data(), 40, 100, 40, rnd);
    std::vector<int> s = v;
    std::sort(s.begin(), s.end());
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(s[i], 100 + i);
    EXPECT_NE(v, s); // drawn, not in order
    for (int round = 0; round < 50; round++) {
        rnd_diff_tab(v.data(), 5, 3, 8, rnd);
        s.assign(v.begin(), v.begin() + 5);
        std::sort(s.begin(), s.end());
        EXPECT_EQ(std::unique(s.begin(), s.end()), s.end());
        EXPECT_GE(s.front(), 3);
        EXPECT_LE(s.back(), 10);
    }
    EXPECT_DEATH(rnd_diff_tab(v.data(), 9, 0, 8, rnd), "n <= count");
    rnd_end(rnd);
}

// SRS on the last two symbols of every slot: a 14-symbol format 1 from
// symbol 0 is shortened to 12, and the SRS symbols are taken in the grid;
// from symbol 10 the start stops.
TEST_F(PucchGrid, ShortenedBeforeSrs)
{
    memset(cell->srs.symbols, 2, sizeof(cell->srs.symbols));
    cell->pucch.auto_n_symb_134 = 1;
    cell->pucch.long_format = 2;
    nr_pucch_grid_init(cell);
    EXPECT_EQ(cell->pucch.f1.n_symb, 12);
    EXPECT_EQ(cell->pucch_srs_max, 2);
    EXPECT_EQ(nr_pucch_grid_entry(cell, 7, 20)->used, 0x3000);
    cell->pucch.f1.start_symb = 10;
    cell->pucch.f1.n_symb = 4;
    cell->cell_common.cell_id = 3;
    EXPECT_EXIT(nr_pucch_grid_init(cell), testing::ExitedWithCode(1),
                "Cell 0x3: Not enough symbols for PUCCH Format 1 after taking into account SRS, "
                "set a start_symb smaller than 8 \\(10\\)");
}

/* ---- Automatic dimensioning ---- */

class PucchAuto : public PucchGrid
{
  protected:
    void SetUp() override
    {
        PucchGrid::SetUp();
        cell->pucch = {};
        cell->pucch.auto_mode = 1;
        cell->pucch.auto_n_symb_134 = 1;
        bwp.rb_count = 106;
        cell->n_rb_ul = 106;
        bwp.pucch.auto_cfg = {0, NR_PUCCH_AUTO_FORMATS, 1, 100};
        cell->pdcch_per_slot_max = 8;
        cell->sr_period = 40;
        report.periodic = 1;
        report.period = 80;
        report.quantity = NR_CSI_RQ_CRI_RI_PMI_CQI;
        report.ri_bits = 1;
        report.pmi_bits = 4;
    }
    void TearDown() override
    {
        cell->csi.report = nullptr; // not owned
        PucchGrid::TearDown();
    }
    void tdd(int ul_symbs)
    {
        cell->is_tdd = 1;
        cell->tdd.dl_period = cell->tdd.ul_period = 5;
        for (int s = 0; s < 40; s++) {
            cell->tdd.ul_symbs[s] = s % 5 == 4 ? (uint8_t)ul_symbs : 0;
            cell->tdd.dl_symbs[s] = s % 5 == 4 ? 0 : 14;
        }
        cell->tdd.ul_symbs_max = (uint8_t)ul_symbs;
        cell->pdsch.min_dl_symbs = 3;
    }
    NrCsiReport report = {};
};

// FDD, 100 UEs, 8 PDCCHs per slot: Q = 6, S = 6 (6 per UE); with a HARQ
// payload of 3 bits or more, L = 2 (2 per UE). One UE: Q = 1, S = 2.
TEST_F(PucchAuto, PoolSizes)
{
    cell->csi.report = &report;
    cell->csi.n_report = 1;
    nr_cell_pucch_auto(cell);
    const NrBwpPucch &p = bwp.pucch;
    EXPECT_EQ(p.short_pucch_an_rsc_count, 6);
    EXPECT_EQ(p.ue_short_pucch_an_rsc_count, 6);
    EXPECT_EQ(p.long_pucch_an_rsc_count, 2);
    EXPECT_EQ(p.ue_long_pucch_an_rsc_count, 2);
    // 14 symbols, "medium": format 1 (3 shifts x 2 covers) and format 3.
    EXPECT_EQ(cell->pucch.short_f1, 1);
    EXPECT_EQ(cell->pucch.f1.n_rsc_per_prb, 6);
    EXPECT_EQ(cell->pucch.region_len, 14);
    EXPECT_GE(cell->pucch.long_format, 3);
    EXPECT_GT(p.n_rb_max, 0);

    bwp.pucch.auto_cfg.ue_count = 1;
    nr_cell_pucch_auto(cell);
    EXPECT_EQ(bwp.pucch.short_pucch_an_rsc_count, 2);
    EXPECT_EQ(bwp.pucch.ue_short_pucch_an_rsc_count, 2);
}

// TDD with 10 UL symbols at most: formats 0 and 2. "high" robustness with
// 3 symbols: formats 0 and 2 on one symbol.
TEST_F(PucchAuto, ShortSlotsTakeFormats0And2)
{
    tdd(10);
    nr_cell_pucch_auto(cell);
    EXPECT_EQ(cell->pucch.short_f1, 0);
    EXPECT_EQ(cell->pucch.long_format, 2);
    EXPECT_EQ(cell->pucch.f02_min_start, 4);
    EXPECT_EQ(cell->pucch.region_len, 10);
    EXPECT_EQ(cell->pucch.short_rsc_per_prb, 10);

    tdd(3);
    bwp.pucch.auto_cfg.robustness = 2;
    nr_cell_pucch_auto(cell);
    EXPECT_EQ(cell->pucch.short_f1, 0);
    EXPECT_EQ(cell->pucch.long_format, 2);
    EXPECT_EQ(cell->pucch.f0.n_symb, 1);
    EXPECT_EQ(cell->pucch.f2.n_symb, 1);
    EXPECT_EQ(cell->pucch.f2.max_code_rate, 1);
}

// With hopping every BWP gets the sum rounded up to even; without, its
// own need plus half of the others'.
TEST(PucchRegionSpread, BwpShares)
{
    const int need[3] = {6, 4, 4};
    int out[3];
    nr_pucch_region_spread(need, 3, 1, out);
    EXPECT_EQ(out[0], 14);
    EXPECT_EQ(out[1], 14);
    EXPECT_EQ(out[2], 14);
    nr_pucch_region_spread(need, 3, 0, out);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[1], 9);
    const int odd[2] = {3, 4};
    nr_pucch_region_spread(odd, 2, 1, out);
    EXPECT_EQ(out[0], 8);
}

// Format 4 that cannot carry the CSI report stops the start.
TEST_F(PucchAuto, Format4TooSmall)
{
    bwp.pucch.auto_cfg.formats = NR_PUCCH_AUTO_FORMAT_1_AND_4;
    report.pmi_bits = 200;
    cell->csi.report = &report;
    cell->csi.n_report = 1;
    EXPECT_EXIT(nr_cell_pucch_auto(cell), testing::ExitedWithCode(1),
                "PUCCH format 4 can not be allocated with current parameters and estimated CSI "
                "report size 205, HARQ A/N report size 1");
}

// A small BWP for many UEs: the region warning; a region too small for
// the AN pools and a CSI report: the capacity warning in the log text and
// on standard error.
TEST_F(PucchAuto, Warnings)
{
    bwp.rb_count = 5;
    cell->n_rb_ul = 5;
    cell->cell_common.cell_id = 2;
    testing::internal::CaptureStderr();
    nr_cell_pucch_auto(cell);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr("Warning: cell 0x2, BWP 0: PUCCH control region may "
                                        "occupy a large fraction of the BWP ("));
    EXPECT_EQ(bwp.pucch.n_rb_max, 3);

    cell->csi.report = &report;
    cell->csi.n_report = 1;
    bwp.pucch.n_rb_max = 1;
    bwp.pucch.short_pucch_an_rsc_count = 8;
    bwp.pucch.long_pucch_an_rsc_count = 4;
    cell->pucch.short_rsc_per_prb = 3;
    cell->pucch.long_mux_per_prb = 1;
    cell->pucch.long_n_prb = 2;
    cell->pucch.long_n_prb_csi = 1;
    cell->pucch.region_len = 14;
    char buf[1024];
    testing::internal::CaptureStderr();
    nr_pucch_capacity_text(cell, buf, sizeof(buf));
    err = testing::internal::GetCapturedStderr();
    // RB_an = ceil(8192 / 3) + ceil(1024 x 2 x 4) = 2731 + 8192.
    EXPECT_THAT(std::string(buf), testing::HasSubstr("# PUCCH capacity: CSI allocation might "
                                                     "fail: RB_an+csi=11.667\n"));
    EXPECT_EQ(err, "Warning, PUCCH CSI allocation might fail; change PUCCH formats, lower "
                   "long_pucch_an_rsc_count or increase pucch.n_rb_max\n");
    // No room at all: 0 UEs rather than a negative count.
    EXPECT_THAT(std::string(buf), testing::HasSubstr("# PUCCH capacity: ~0 UEs (RB_PUCCH=1 "));
}

/* ---- Whole cells ---- */

std::string
grid_dump(NrCell *c, const std::vector<int> &rsv = {})
{
    char *d = nr_pucch_grid_dump(c);
    std::string s = d;
    tvk_free(d);
    for (int r : rsv)
        s += "rsv " + std::to_string(r) + "\n";
    return s;
}

std::string
check_grid(const std::string &dump, const std::string &table)
{
    const std::string in = "/tmp/nrpucch_grid_" + std::to_string(getpid()) + ".txt";
    std::ofstream(in) << dump;
    int st = 0;
    const std::string out = norvex_test::run_command(
            "/usr/bin/python3 " + std::string(NORVEX_SOURCE_DIR) +
                    "/tests/enb/nr_cell/nr_pucch_grid_check.py " + in + " " + table + " 2>&1",
            &st);
    unlink(in.c_str());
    return st == 0 ? out.substr(0, 2) : out;
}

const std::string cell_head =
        "{cell_id: 1, band: 78, dl_nr_arfcn: 632628, subcarrier_spacing: 30,"
        " ssb_pos_bitmap: '10000000', ssb_period: 20, n_id_cell: 500,"
        " dmrs_type_a_pos: 2, n_antenna_dl: 1, n_antenna_ul: 1, " NR_TEST_PRACH ","
        " pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}, "
        " cipher_algo_pref: [], integ_algo_pref: [2, 1], sr_period: 40,"
        " inactivity_timer: 10000, cell_barred: false, si_window_length: 20,"
        " intra_freq_reselection: true, q_rx_lev_min: -70,"
        " tdd_ul_dl_config: {pattern1: {period: 2.5, dl_slots: 3,"
        " dl_symbols: 10, ul_slots: 1, ul_symbols: 2}},"
        " plmn_list: [{plmn: '00101', tac: 1, reserved: false}],"
        " drb_config: [" +
        nr_cell_test::nr_test_drb9 + "], " + nr_cell_test::nr_test_pdcch;

struct GridCase {
    const char *name;
    std::string keys;
    int row;
};

class PucchGridCell : public NrCellEnb, public testing::WithParamInterface<GridCase>
{
};

// Every resource of whole cells against the grid checker: format 0/2 with
// an SRS set, format 1/3 with hopping, format 1/4, and the automatic mode;
// each with its common resources of Table 9.2.1-1.
TEST_P(PucchGridCell, ResourcesAreDisjoint)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    NORVEX_REQUIRE_DATA(table, "3gpp/nr/nr_pucch_resource_sets_common.txt");
    const GridCase &gc = GetParam();
    build(cell_head + ", n_rb_dl: 106, " + gc.keys + "}");
    NrCell *c = nr_cell(0);
    EXPECT_EQ(c->ul_bwp0_pucch_common_index, gc.row);
    EXPECT_GT(c->pucch_pool[0].n_rsc, 0);
    const std::string dump = grid_dump(c);
    EXPECT_EQ(check_grid(dump, table), "ok") << dump;
    if (c->ul_bwp_count == 2) {
        // The BWP-switch resource: at the lower edge of the initial BWP
        // (both start at RB 0, the dedicated one ends first), shared by
        // the dedicated BWP without a place of its own.
        ASSERT_EQ(c->pucch_switch_bwp, 0);
        EXPECT_EQ(c->pucch_switch_place, NR_PUCCH_PLACE_LOWER);
        const NrPucchPool &p0 = c->pucch_pool[0], &p1 = c->pucch_pool[1];
        ASSERT_GE(p0.switch_idx, 0);
        ASSERT_GE(p1.switch_idx, 0);
        EXPECT_EQ(p0.rsc[p0.switch_idx].allocated, 1);
        EXPECT_EQ(p1.rsc[p1.switch_idx].allocated, 0);
        EXPECT_EQ(p1.rsc[p1.switch_idx].prb[0], p0.rsc[p0.switch_idx].prb[0]);
        EXPECT_LT(p0.rsc[p0.switch_idx].prb[0], 51);
        EXPECT_EQ(p1.common_start, p1.n_rsc - 1); // no common resource in BWP #1
    }
    // The checker sees a resource placed twice, one on a reserved PRB and
    // a common resource off its table row.
    const size_t s = dump.find("rsc 0 0 short");
    ASSERT_NE(s, std::string::npos);
    const std::string line = dump.substr(s, dump.find('\n', s) + 1 - s);
    EXPECT_NE(check_grid(dump + line, table), "ok");
    const int prb0 = c->pucch_pool[0].rsc[0].prb[0];
    EXPECT_NE(check_grid(grid_dump(c, {prb0}), table), "ok");
    NrPucchRsc &cr = c->pucch_pool[0].rsc[c->pucch_pool[0].common_start];
    cr.initial_cs = (uint8_t)(cr.initial_cs + 1);
    EXPECT_NE(check_grid(grid_dump(c), table), "ok");
    cr.initial_cs = (uint8_t)(cr.initial_cs - 1);
}

INSTANTIATE_TEST_SUITE_P(
        Cells, PucchGridCell,
        testing::Values(
                GridCase{"f0f2_srs",
                         NR_TEST_PUCCH "srs: {resource_auto: {codebook: {resource_type: "
                                       "'periodic', period: 20, n_ports: 1}}}",
                         0},
                GridCase{"f1f3_hop",
                         "pucch: {p0_nominal: -96, pucch_resource_common: 11,"
                         " pucch_resource_common_count: 16, short_pucch_an_rsc_count: 20,"
                         " long_pucch_an_rsc_count: 6, n_rb_max: 24, pucch1: {n_cs: 3, n_occ: "
                         "2}, pucch3: {bpsk: false, additional_dmrs: false, freq_hopping: true,"
                         " n_prb: 2}}",
                         11},
                GridCase{"f1f4_rows",
                         "pucch: {p0_nominal: -96, pucch_resource_common: 3,"
                         " pucch_resource_common_count: 8, short_pucch_an_rsc_count: 12,"
                         " long_pucch_an_rsc_count: 8, n_rb_max: 20,"
                         " pucch1: {n_cs: 2, n_occ: 1, freq_hopping: false},"
                         " pucch4: {bpsk: false, additional_dmrs: false, freq_hopping: false,"
                         " occ_len: '4'}}",
                         3},
                GridCase{"two_bwps_switch",
                         NR_TEST_PUCCH "dl_bwp: [{dl_bwp_rb_start: 0, dl_bwp_l_crb: 51,"
                                       " pdcch: {css: {n_candidates: [0, 0, 1, 0, 0]},"
                                       " uss: {n_candidates: [0, 2, 1, 0, 0]}}, pdsch: {}}],"
                                       " ul_bwp: [{ul_bwp_rb_start: 0, ul_bwp_l_crb: 51,"
                                       " pucch: {n_rb_max: 8}, pusch: {}}]",
                         0},
                GridCase{"auto",
                         "pucch: {p0_nominal: -96, pucch_resource_common: 15,"
                         " resource_auto: {ue_count: 60, freq_hopping: true}},"
                         " csi_rs: {resource_auto: {nzp_csi_rs_period: 20},"
                         " csi_report_config: [{report_config_type: 'periodic', period: 20}]}",
                         15}),
        [](const testing::TestParamInfo<GridCase> &i) { return std::string(i.param.name); });

// Reserved UL PRBs are kept out of the PUCCH pools: a PRB the first short
// HARQ-ACK resource takes without a reservation is avoided once reserved,
// and the whole cell still passes the grid checker with it reserved.
TEST_F(NrCellEnb, ReservedUlPrbsAreLeftFree)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    NORVEX_REQUIRE_DATA(table, "3gpp/nr/nr_pucch_resource_sets_common.txt");
    const std::string keys =
            "pucch: {p0_nominal: -96, pucch_resource_common: 11,"
            " pucch_resource_common_count: 16, short_pucch_an_rsc_count: 20,"
            " long_pucch_an_rsc_count: 6, n_rb_max: 24, pucch1: {n_cs: 3, n_occ: 2},"
            " pucch3: {bpsk: false, additional_dmrs: false, freq_hopping: true, n_prb: 2}}";
    build(cell_head + ", n_rb_dl: 106, " + keys + "}");
    const NrPucchPool &p = nr_cell(0)->pucch_pool[0];
    ASSERT_GT(p.common_start, 0);
    // A PRB of a dedicated resource that no common resource uses.
    int prb = -1;
    for (int i = 0; i < p.common_start && prb < 0; i++) {
        const int cand = p.rsc[i].prb[0];
        bool common = false;
        for (int k = p.common_start; k < p.n_rsc; k++)
            common = common || p.rsc[k].prb[0] == cand || p.rsc[k].prb[1] == cand;
        if (!common)
            prb = cand;
    }
    ASSERT_GE(prb, 0) << grid_dump(nr_cell(0));
    // A second base station from the same fixture.
    TearDown();
    ctx = nullptr;
    root = nullptr;
    cfg = nullptr;
    rf = {};
    trx = nullptr;
    enb = nullptr;
    build(cell_head + ", n_rb_dl: 106, reserved_ul_prbs: [" + std::to_string(prb) + "], " + keys +
          "}");
    NrCell *c = nr_cell(0);
    ASSERT_EQ(c->svc.n_reserved_ul_prbs, 1);
    const NrPucchPool &q = c->pucch_pool[0];
    for (int i = 0; i < q.common_start; i++)
        for (int h = 0; h < 2; h++)
            EXPECT_NE(q.rsc[i].prb[h], prb) << "resource " << i;
    EXPECT_EQ(check_grid(grid_dump(c, {prb}), table), "ok");
}

// The shipped configuration: the capacity lines of the log header.
TEST_F(NrCellEnb, CapacityLines)
{
    build(cell_head + ", n_rb_dl: 106, " NR_TEST_PUCCH
                      "srs: {resource_auto: {codebook: {resource_type: 'periodic', period: 20,"
                      " n_ports: 1}}},"
                      " csi_rs: {resource_auto: {nzp_csi_rs_period: 20},"
                      " csi_report_config: [{report_config_type: 'periodic', period: 40}]}}");
    NrCell *c = nr_cell(0);
    char buf[1024];
    nr_pucch_capacity_text(c, buf, sizeof(buf));
    // n = 40 slots, b = 8 PUCCH slots, 14 format-0 resources per PRB (one
    // symbol of 14), format 2 on 1 PRB; pools of 8 and 4; SR every 40
    // slots; one report every 40 slots on 1 PRB:
    // RB_an = ceil(8192 / 14) + ceil(4096 / 14) = 586 + 293 = 879,
    // RB_sr = ceil(40960 / (40 x 14 x 8)) = 10, RB_csi = ceil(40960 x 8 /
    // (8 x 14 x 320)) = 10, UEs = (1024 x 14 - 879) / 20 = 672 -> 670.
    EXPECT_EQ(std::string(buf),
              "# PUCCH capacity: ~670 UEs (RB_PUCCH=14 RB_an=0.858 RB_sr/UE=0.010 "
              "RB_csi/UE=0.010)\n"
              "# SRS capacity: ~350 UEs (N_SRS=352 N_SRS/UE=1)\n"
              "# Scheduling capacity: ~5.6 PDCCH/slot ~1.6 AN/slot\n");
}

} // namespace
