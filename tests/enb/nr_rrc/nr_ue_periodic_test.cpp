// Periodic resources of NR UEs on cells built in process: many UEs placed
// without collisions (the PUCCH grid, the SR and CSI occasions of
// TS 38.213 9.2.4 and TS 38.214 5.2.1.4, the SRS occupancy) against an
// independent python checker; the placement order with the cell's rotating
// gap and DRX offsets; a full grid with its failure line and counter and
// nothing leaked; the per-slot CSI query; the search-space offsets.
#include "enb/nr_rrc/nr_ue_periodic.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "test_util.h"

#include "common/cevent.h"
#include "common/log.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_srs.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

const std::string sa = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]";

// Two periodic SRS resources of 1 symbol in the UL slot of the DDDSU
// pattern, every 10 slots, in two sets.
const std::string srs_keys =
        ", srs: {srs_symbols: [0, 0, 0, 0, 2], srs_resource: [{srs_resource_id: 1,"
        " resource_type: 'periodic', period: 10, b_srs: 1, b_hop: 1, c_srs: 13}, {srs_resource_id: "
        "2,"
        " resource_type: 'periodic', period: 10, b_srs: 1, b_hop: 1, c_srs: 13}], srs_resource_set:"
        " [{srs_resource_id_list: [1]}, {srs_resource_set_id: 1, srs_resource_id_list: [2],"
        " usage: 'antenna_switching'}]}";

// Periodic reports of @p periods on the automatic CSI-RS.
std::string
csi_keys(std::initializer_list<int> periods)
{
    std::string r;
    for (int p : periods)
        r += (r.empty() ? "" : ", ") + std::string("{report_config_type: 'periodic', period: ") +
             std::to_string(p) + "}";
    return ", csi_rs: {resource_auto: {nzp_csi_rs_period: 20}, csi_report_config: [" + r + "]}";
}

// A standalone TDD cell at 30 kHz (DDDSU) with SR period @p sr, @p extra
// keys and the PUCCH keys replaced by @p pucch when given.
std::string
cell_text(int sr, const std::string &extra, const std::string &pucch = "")
{
    std::string k = nr_cell_keys;
    const std::string from = "sr_period: 0";
    k.replace(k.find(from), from.size(), "sr_period: " + std::to_string(sr));
    if (!pucch.empty()) {
        const std::string p0 = NR_TEST_PUCCH;
        k.replace(k.find(p0), p0.size(), pucch);
    }
    return "{cell_id: 1, rf_port: 0, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k +
           sa + extra + "}";
}

class NrPeriodic : public NrCellEnb
{
  protected:
    void TearDown() override
    {
        for (NrUeCtx *u : ues)
            nr_ue_free(u);
        ues.clear();
        restore_log();
        NrCellEnb::TearDown();
    }
    NrCell *c()
    {
        return nr_cell(0);
    }
    // A new UE with its periodic resources; null (and the UE freed) when
    // they do not fit.
    NrUeCtx *add_ue()
    {
        NrUeCtx *u = nr_ue_alloc1(c(), -1, nullptr, 0, 0);
        if (!u)
            return nullptr;
        if (nr_ue_allocate_periodic_csi(u) < 0) {
            nr_ue_free(u);
            return nullptr;
        }
        ues.push_back(u);
        return u;
    }
    static NrUeUlBwp *ub(NrUeCtx *u)
    {
        return &u->serv_cells[0]->pucch_ul->ul_bwps[0];
    }
    static NrUePucchRsc *sr(NrUeCtx *u)
    {
        return static_cast<NrUePucchRsc *>(ub(u)->sr_rsc);
    }
    static std::vector<NrUeCsiReport *> reports(NrUeCtx *u)
    {
        std::vector<NrUeCsiReport *> v;
        NrUeCsiReport *r;
        list_for_each_entry(r, &u->serv_cells[0]->csi_reports, link)
        {
            v.push_back(r);
        }
        return v;
    }
    // Whether the UL schedule entry of slot index @p i of @p u has @p kind.
    static bool marked(NrUeCtx *u, int i, int kind)
    {
        NrUeUlCarrier *ul = u->serv_cells[0]->pucch_ul;
        const int s = ul->cell->ul_sched_slots_size;
        if (!ul->sched_index || ul->sched_index[i % s] < 0)
            return false;
        const NrUeUlSched &e = ul->sched[ul->sched_index[i % s]];
        return kind == NR_PERIODIC_SR ? e.sr : kind == NR_PERIODIC_CSI ? e.csi : e.srs;
    }

    // The cell's pools and the UEs' resources for the checker.
    std::string dump()
    {
        NrCell *cell = c();
        std::string s = "cell " + std::to_string(cell->mu) + " " +
                        std::to_string(cell->pucch_alloc_period) + " " +
                        std::to_string(cell->simultaneous_sr_csi) + "\nul";
        for (int t = 0; t < (20 << cell->ul_mu); t++)
            s += " " + std::to_string(cell->tdd.ul_symbs[t]);
        s += "\npflag";
        for (int t = 0; t < cell->pucch_alloc_period; t++)
            s += " " + std::to_string(cell->pucch_slot_flag[t]);
        s += "\n";
        auto rsc = [&](int owner, const NrPucchRsc &r) {
            const int v[] = {owner,
                             r.format,
                             r.period,
                             r.slot_offset,
                             r.hopping,
                             r.prb[0],
                             r.hopping ? r.prb[1] : r.prb[0],
                             r.start_symb,
                             r.n_symb,
                             r.n_prb,
                             r.mux_idx,
                             r.initial_cs};
            s += "prsc";
            for (int x : v)
                s += " " + std::to_string(x);
            s += "\n";
        };
        for (int b = 0; b < cell->ul_bwp_count; b++)
            for (int i = 0; i < cell->pucch_pool[b].n_rsc; i++)
                if (cell->pucch_pool[b].rsc[i].allocated)
                    rsc(-1, cell->pucch_pool[b].rsc[i]);
        const int n2 = 20 << cell->mu;
        for (size_t k = 0; k < ues.size(); k++) {
            NrUeCtx *u = ues[k];
            const std::string id = std::to_string(k);
            NrUePucchRsc *r;
            list_for_each_entry(r, &ub(u)->pucch_rsc_list, link)
            {
                rsc((int)k, r->rsc);
            }
            if (sr(u))
                s += "sr " + id + " " + std::to_string(sr(u)->rsc.period) + " " +
                     std::to_string(sr(u)->rsc.slot_offset) + "\n";
            for (NrUeCsiReport *cr : reports(u))
                if (cr->rsc)
                    s += "csi " + id + " " + std::to_string(cr->crc->period) + " " +
                         std::to_string(cr->rsc->rsc.slot_offset) + "\n";
            nr_ue_set_periodic_csi_enabled(u, 1);
            for (int n = 0; n < n2; n++) {
                if (marked(u, n, NR_PERIODIC_SR))
                    s += "srmark " + id + " " + std::to_string(n) + "\n";
                NrUeCsiReport *out[NR_UE_MAX_PERIODIC_CSI];
                if (nr_ue_get_periodic_csi_reports(u->serv_cells[0], n, out) > 0)
                    s += "csiq " + id + " " + std::to_string(n) + "\n";
            }
            NrUeUlBwp *b = ub(u);
            const NrSrsAllocator &a = b->ul_bwp->srs.alloc;
            auto *res = static_cast<NrUeSrsResource *>(b->srs_resources);
            for (int i = 0; i < b->ue_srs_resource_count; i++) {
                const NrSrsResourceCfg *t = nr_ue_srs_rsc_cfg(b, &res[i]);
                s += "srs " + id + " " + std::to_string(res[i].slot_offset) + " " +
                     std::to_string(t->period) + " " + std::to_string(res[i].start_symb) + " " +
                     std::to_string(a.n_symb) + " " + std::to_string(a.comb_size) + " " +
                     std::to_string(res[i].comb_offset) + " " + std::to_string(res[i].freq_pos) +
                     " " + std::to_string(a.rb_groups) + "\n";
            }
        }
        return s;
    }
    std::string check(const std::string &d)
    {
        const std::string in = "/tmp/nr_periodic_" + std::to_string(getpid()) + ".txt";
        std::ofstream(in) << d;
        int st = 0;
        const std::string out = norvex_test::run_command(
                "/usr/bin/python3 " + std::string(NORVEX_SOURCE_DIR) +
                        "/tests/enb/nr_rrc/nr_periodic_check.py " + in + " 2>&1",
                &st);
        unlink(in.c_str());
        return st == 0 ? out.substr(0, 2) : out;
    }

    // The base station's log from now on, in a file of the test.
    void capture_log()
    {
        log_path = "/tmp/norvex_nr_periodic_" + std::to_string(getpid()) + ".log";
        log = lte_log_new(0);
        ASSERT_NE(log, nullptr);
        ASSERT_EQ(lte_log_open_file(log, log_path.c_str()), 0);
        lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
        saved_log = enb->log;
        saved_cell_log = c()->cell_common.log;
        enb->log = log;
        c()->cell_common.log = log;
    }
    void restore_log()
    {
        if (!log)
            return;
        enb->log = saved_log;
        c()->cell_common.log = saved_cell_log;
        lte_log_free(log);
        log = nullptr;
        unlink(log_path.c_str());
    }
    int logged(const std::string &text)
    {
        fflush(log->file);
        std::ifstream f(log_path);
        int n = 0;
        for (std::string line; std::getline(f, line);)
            n += line.size() >= text.size() &&
                 line.compare(line.size() - text.size(), text.size(), text) == 0;
        return n;
    }

    std::vector<NrUeCtx *> ues;
    LogCtx *log = nullptr, *saved_log = nullptr, *saved_cell_log = nullptr;
    std::string log_path;
};

/* ---- Many UEs ---- */

struct ManyCase {
    const char *name;
    int sr_period;
    std::string extra;
    int n_ue;
};

class NrPeriodicMany : public NrPeriodic, public testing::WithParamInterface<ManyCase>
{
};

// Every UE gets its resources; the checker finds no collision and the SR
// and CSI occasions of two frames are those of the standards' rules.
TEST_P(NrPeriodicMany, NoCollisionsAndStandardOccasions)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    const ManyCase &mc = GetParam();
    build(cell_text(mc.sr_period, mc.extra));
    for (int i = 0; i < mc.n_ue; i++)
        ASSERT_NE(add_ue(), nullptr) << "UE " << i;
    EXPECT_EQ(c()->ded_res_ue_count, mc.n_ue);
    const std::string d = dump();
    EXPECT_EQ(check(d), "ok") << d;
}

INSTANTIATE_TEST_SUITE_P(
        Cells, NrPeriodicMany,
        testing::Values(ManyCase{"sr10_csi20", 10, csi_keys({20}), 8},
                        ManyCase{"sr10_csi20_40_srs", 10, csi_keys({20, 40}) + srs_keys, 6},
                        ManyCase{"sr20_simultaneous", 20,
                                 ", simultaneous_sr_csi: true" + csi_keys({10}), 6}),
        [](const testing::TestParamInfo<ManyCase> &i) { return std::string(i.param.name); });

/* ---- Order and rotation ---- */

// The DRX settings of a cell: on-duration 10 ms every 40 ms.
const std::string drx_mac =
        ", mac_config: {msg3_max_harq_tx: 5, ul_max_harq_tx: 5, dl_max_harq_tx: 5,"
        " ul_max_consecutive_retx: 30, dl_max_consecutive_retx: 30, periodic_bsr_timer: 20,"
        " retx_bsr_timer: 320, periodic_phr_timer: 500, prohibit_phr_timer: 200,"
        " phr_tx_power_factor_change: 'dB3', sr_prohibit_timer: 0, sr_trans_max: 64,"
        " drx_config: {drx_on_duration_timer_ms: 10, drx_inactivity_timer: 10,"
        " drx_harq_rtt_dl: 56, drx_harq_rtt_ul: 56, drx_retransmission_timer_dl: 8,"
        " drx_retransmission_timer_ul: 8, long_drx_cycle: 40}}";

// Without a gap the DRX offsets of consecutive UEs move on by one slot.
TEST_F(NrPeriodic, DrxOffsetRotation)
{
    build(cell_text(10, csi_keys({20}) + drx_mac));
    ASSERT_TRUE(c()->drx.enabled);
    std::vector<int> off;
    for (int i = 0; i < 4; i++) {
        NrUeCtx *u = add_ue();
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->drx_cycle, 80);
        EXPECT_EQ(u->meas_gap[0].offset, -1);
        off.push_back(u->drx_offset);
    }
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(off[i], off[i - 1] + 1);
}

// With a gap pattern and DRX: the gap search starts at the cell's rotation
// and tries every 7th slot until no periodic NZP CSI-RS falls into the gap
// (re-derived here from the cell's resources); the next UE starts 7 slots
// after the previous offset. The later steps keep to the order: the DRX
// on-duration keeps out of the gap, the CSI report and the search spaces
// lie in the on-duration.
TEST_F(NrPeriodic, OrderAndRotatingOffsets)
{
    build(cell_text(10, ", meas_gap_config: {pattern_id: 0}" + csi_keys({20}) + drx_mac));
    NrCell *cell = c();
    ASSERT_EQ(cell->meas.gap.mgrp_slots, 80);
    ASSERT_EQ(cell->meas.gap.mgl_slots, 12);
    auto nzp_in_gap = [&](int off) {
        for (int i = 0; i < cell->csi.n_nzp; i++) {
            const NrNzpCsiRs &z = cell->csi.nzp[i];
            if (!z.periodic)
                continue;
            for (int t = z.offset % z.period; t < 80; t += z.period)
                if (((t - off) % 80 + 80) % 80 < 12)
                    return true;
        }
        return false;
    };
    auto expected_gap = [&](int start) {
        int o = start;
        while (nzp_in_gap(o))
            o = (o + 7) % 80;
        return o;
    };
    NrUeCtx *a = add_ue();
    NrUeCtx *b = add_ue();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->meas_gap[0].period, 80);
    EXPECT_EQ(a->meas_gap[0].length, 12);
    EXPECT_EQ(a->meas_gap[0].offset, expected_gap(0));
    EXPECT_EQ(b->meas_gap[0].offset, expected_gap((a->meas_gap[0].offset + 7) % 80));
    EXPECT_EQ(cell->meas_gap_rot, (b->meas_gap[0].offset + 7) % 80);
    EXPECT_GT(b->drx_offset, a->drx_offset);
    const int on = cell->drx.on_duration_slots;
    for (NrUeCtx *u : {a, b}) {
        for (int j = 0; j < on; j++)
            EXPECT_FALSE(nr_ue_in_meas_gap(u, 0, u->drx_offset + j)) << j;
        for (NrUeCsiReport *r : reports(u)) {
            ASSERT_NE(r->rsc, nullptr);
            const int p = std::min<int>(r->crc->period, u->drx_cycle);
            EXPECT_LT(((r->rsc->rsc.slot_offset - u->drx_offset) % p + p) % p, on);
        }
        const NrUeDlBwp &db = u->serv_cells[0]->dl_bwps[0];
        for (int k = 0; k < db.dl_bwp->n_uss; k++)
            EXPECT_LT(db.ss_offset[k], std::max<int>(db.dl_bwp->uss[k].slot_period, 1));
    }
}

/* ---- Failure and release ---- */

// UEs are added until the PUCCH region is full: the failing UE logs "could
// not allocate PUCCH SR" and counts once; freeing every UE gives back the
// grid, the SRS occupancy and the UL schedule lists byte for byte.
TEST_F(NrPeriodic, FullGridFailsAndLeaksNothing)
{
    build(cell_text(10, csi_keys({20}) + srs_keys,
                    "pucch: {p0_nominal: -96, pucch0: {initial_cyclic_shift: 0, n_symb: 1},"
                    " pucch2: {n_symb: 1, n_prb: 1}, n_rb_max: 4}, "));
    NrCell *cell = c();
    const size_t grid_len =
            sizeof(NrPucchGridEntry) * (size_t)cell->pucch_alloc_period * cell->n_rb_ul;
    const std::vector<uint8_t> grid0((uint8_t *)cell->pucch_grid,
                                     (uint8_t *)cell->pucch_grid + grid_len);
    const NrSrsAllocator &a = cell->ul_bwp[0].srs.alloc;
    ASSERT_NE(a.occupancy, nullptr);
    const std::vector<uint8_t> occ0(a.occupancy, a.occupancy + a.n_srs);
    const uint32_t fail0 =
            cevent_get(&cell->cell_common.counters, CEV_UE_RESOURCES_ALLOCATION_FAILURE);
    capture_log();
    int placed = 0;
    while (add_ue())
        placed++;
    EXPECT_GT(placed, 0);
    EXPECT_EQ(cevent_get(&cell->cell_common.counters, CEV_UE_RESOURCES_ALLOCATION_FAILURE),
              fail0 + 1);
    EXPECT_EQ(logged("could not allocate PUCCH SR") + logged("could not allocate SRS") +
                      logged("could not allocate CSI"),
              1);
    EXPECT_EQ(cell->ded_res_ue_count, placed);
    for (NrUeCtx *u : ues)
        nr_ue_free(u);
    ues.clear();
    EXPECT_EQ(cell->ded_res_ue_count, 0);
    EXPECT_TRUE(std::vector<uint8_t>((uint8_t *)cell->pucch_grid,
                                     (uint8_t *)cell->pucch_grid + grid_len) == grid0);
    EXPECT_TRUE(std::vector<uint8_t>(a.occupancy, a.occupancy + a.n_srs) == occ0);
    for (int i = 0; i < cell->ul_sched_slots_size; i++)
        EXPECT_TRUE(list_empty(&cell->ul_sched_lists[i])) << i;
}

// After nr_ue_scell_free_pucch() no UL schedule entry carries a periodic
// mark and the PUCCH list is empty; placing again gives the same grid use.
TEST_F(NrPeriodic, FreePucchClearsMarks)
{
    build(cell_text(10, csi_keys({20, 40}) + srs_keys));
    NrUeCtx *u = add_ue();
    ASSERT_NE(u, nullptr);
    const int s = c()->ul_sched_slots_size;
    int marks = 0;
    for (int i = 0; i < s; i++)
        for (int k : {NR_PERIODIC_SR, NR_PERIODIC_CSI, NR_PERIODIC_SRS})
            marks += marked(u, i, k);
    EXPECT_GT(marks, 0);
    nr_ue_scell_free_pucch(u);
    for (int i = 0; i < s; i++)
        for (int k : {NR_PERIODIC_SR, NR_PERIODIC_CSI, NR_PERIODIC_SRS})
            EXPECT_FALSE(marked(u, i, k)) << i << " " << k;
    EXPECT_TRUE(list_empty(&ub(u)->pucch_rsc_list));
    EXPECT_EQ(ub(u)->ue_srs_resource_count, 0);
    for (NrUeCsiReport *r : reports(u))
        EXPECT_EQ(r->rsc, nullptr);
}

/* ---- Per-slot query ---- */

// Three periodic reports of period 20 on one shared resource: all due in
// the same slot, in id order; an RSRP report goes last; without multi-CSI
// the query sends the first only; disabled reports are never due.
TEST_F(NrPeriodic, CsiQueryOverPeriod)
{
    const std::string pucch = "pucch: {p0_nominal: -96, pucch0: {initial_cyclic_shift: 0,"
                              " n_symb: 1}, pucch2: {n_symb: 1, n_prb: 1}, multi_csi: true}, ";
    build(cell_text(10, csi_keys({20, 20, 20}), pucch));
    NrUeCtx *u = add_ue();
    ASSERT_NE(u, nullptr);
    NrUeServCell *pc = u->serv_cells[0];
    const std::vector<NrUeCsiReport *> rs = reports(u);
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0]->rsc, rs[1]->rsc);
    EXPECT_EQ(rs[0]->rsc, rs[2]->rsc);
    const int off = rs[0]->rsc->rsc.slot_offset;
    for (int n = 0; n < 40; n++)
        EXPECT_EQ(nr_ue_get_periodic_csi_reports(pc, n, nullptr), 0) << "disabled, slot " << n;
    nr_ue_set_periodic_csi_enabled(u, 1);
    NrUeCsiReport *out[NR_UE_MAX_PERIODIC_CSI];
    for (int n = 0; n < 40; n++) {
        const int due = n % 20 == off;
        EXPECT_EQ(nr_ue_get_periodic_csi_reports(pc, n, nullptr), due) << n;
        EXPECT_EQ(nr_ue_get_periodic_csi_reports(pc, n, out), due ? 3 : 0) << n;
    }
    nr_ue_get_periodic_csi_reports(pc, off, out);
    EXPECT_EQ(out[0]->id, 0);
    EXPECT_EQ(out[1]->id, 1);
    EXPECT_EQ(out[2]->id, 2);
    // Report 0 as an SSB-RSRP report sorts last.
    NrCsiReport *crc0 = const_cast<NrCsiReport *>(rs[0]->crc);
    const uint8_t q0 = crc0->quantity;
    crc0->quantity = NR_CSI_RQ_SSB_INDEX_RSRP;
    nr_ue_get_periodic_csi_reports(pc, off, out);
    EXPECT_EQ(out[0]->id, 1);
    EXPECT_EQ(out[2]->id, 0);
    crc0->quantity = q0;
    // Without multi-CSI only the first report is sent.
    NrUlBwp *cb = &c()->ul_bwp[0];
    cb->pucch.multi_csi = 0;
    EXPECT_EQ(nr_ue_get_periodic_csi_reports(pc, off, out), 1);
    EXPECT_EQ(out[0]->id, 0);
    cb->pucch.multi_csi = 1;
    nr_ue_set_periodic_csi_enabled(u, 0);
    EXPECT_EQ(nr_ue_get_periodic_csi_reports(pc, off, nullptr), 0);
}

// Two reports of period 20 without a shared resource never share a slot
// offset, and neither lands on the SR slot.
TEST_F(NrPeriodic, CsiOffsetsDistinctAndOffSr)
{
    build(cell_text(10, csi_keys({20, 20})));
    for (int i = 0; i < 4; i++) {
        NrUeCtx *u = add_ue();
        ASSERT_NE(u, nullptr);
        const std::vector<NrUeCsiReport *> rs = reports(u);
        ASSERT_EQ(rs.size(), 2u);
        const int o0 = rs[0]->rsc->rsc.slot_offset, o1 = rs[1]->rsc->rsc.slot_offset;
        EXPECT_NE(o0, o1);
        ASSERT_NE(sr(u), nullptr);
        EXPECT_NE(o0 % 10, sr(u)->rsc.slot_offset);
        EXPECT_NE(o1 % 10, sr(u)->rsc.slot_offset);
    }
}

/* ---- Search spaces ---- */

// A UE-specific search space of period 1 keeps offset 0; with a period of
// 20 slots every offset drawn lies in the period, and the draws of several
// UEs are not all equal.
TEST_F(NrPeriodic, SearchSpaceOffsets)
{
    build(cell_text(10, csi_keys({20})));
    NrCell *cell = c();
    NrDlBwp *bwp = &cell->dl_bwp[0];
    ASSERT_GE(bwp->n_uss, 1);
    NrUeCtx *u = add_ue();
    ASSERT_NE(u, nullptr);
    if (bwp->uss[0].slot_period <= 1) {
        EXPECT_EQ(u->serv_cells[0]->dl_bwps[0].ss_offset[0], 0);
    }
    const int16_t p0 = bwp->uss[0].slot_period, d0 = bwp->uss[0].slot_duration;
    bwp->uss[0].slot_period = 20;
    bwp->uss[0].slot_duration = 2;
    std::vector<int> seen;
    for (int i = 0; i < 8; i++) {
        nr_ue_place_search_spaces(u, u->serv_cells[0]);
        const int o = u->serv_cells[0]->dl_bwps[0].ss_offset[0];
        EXPECT_LT(o, 20);
        seen.push_back(o);
    }
    EXPECT_NE(*std::min_element(seen.begin(), seen.end()),
              *std::max_element(seen.begin(), seen.end()));
    bwp->uss[0].slot_period = p0;
    bwp->uss[0].slot_duration = d0;
}

} // namespace
