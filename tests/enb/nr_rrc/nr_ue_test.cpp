// NR UE contexts on cells built in process: the C-RNTI ranges, the cell's
// context limit, DL HARQ counts by the cell's setting, the BWP states of
// normal and RedCap UEs, the PDCCH hashing tables against a closed form
// computed by python, the scheduling classes, the SCell order, slice
// indexes, power headroom entries, the timers and the release paths.
#include "enb/nr_rrc/nr_ue.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "test_util.h"

#include "common/log.h"
#include "common/timer.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/s1ap/pdu_session.h"
#include "libcutils/alloc.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <math.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

const std::string sa = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]";
const std::string ss = "css: {n_candidates: [0, 0, 1, 0, 0]}, uss: {n_candidates: [0, 2, 1, 0, 0]}";

// A standalone TDD cell at 30 kHz on RF port @p cell_id - 1 with @p extra
// keys; @p edits replace texts of the shared test keys.
std::string
cell_text(const std::string &extra, int cell_id = 1,
          const std::vector<std::pair<std::string, std::string>> &edits = {})
{
    std::string k = nr_cell_keys;
    for (const auto &[from, to] : edits)
        k.replace(k.find(from), from.size(), to);
    return "{cell_id: " + std::to_string(cell_id) + ", rf_port: " + std::to_string(cell_id - 1) +
           ", subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k + sa + extra + "}";
}

// Two cells, each on its own RF port.
std::string
two_cells()
{
    return cell_text("") + ", " + cell_text("", 2) + "], rf_ports: [{}, {}";
}

// Two RedCap-only BWP pairs (ids 1 and 2) beside the carrier-wide BWP #0,
// which is too wide for RedCap UEs; the RedCap initial BWP is #1.
std::string
redcap_bwps(const std::string &redcap_keys = "")
{
    auto dl = [](int start, int len) {
        return "{dl_bwp_rb_start: " + std::to_string(start) +
               ", dl_bwp_l_crb: " + std::to_string(len) +
               ", dl_bwp_access: 'redcap_only', pdcch: {" + ss + "}, pdsch: {}}";
    };
    auto ul = [](int start, int len, const std::string &more) {
        return "{ul_bwp_rb_start: " + std::to_string(start) +
               ", ul_bwp_l_crb: " + std::to_string(len) +
               ", ul_bwp_access: 'redcap_only', pucch: {}, pusch: {}" + more + "}";
    };
    return ", dl_bwp: [" + dl(0, 51) + ", " + dl(0, 40) + "], ul_bwp: [" +
           ul(0, 51, ", prach: {root_sequence_index: 10}") + ", " + ul(0, 40, "") +
           "], redcap_ue: {initial_dl_bwp_id: 1, initial_ul_bwp_id: 1" + redcap_keys + "}";
}

const std::string two_step = ", two_steps_prach: {shared_ro: {cb_preambles_per_ssb_per_sro: 4},"
                             " msga_rsrp_threshold: -100, msgb_response_window: 20,"
                             " msga_pusch: {mcs: 4, time_domain_offset: 5, l_crb: 4}}";

class NrUe : public NrCellEnb
{
  protected:
    void TearDown() override
    {
        restore_log();
        NrCellEnb::TearDown();
    }
    NrCell *c()
    {
        return nr_cell(0);
    }
    CellCommon *cm()
    {
        return &c()->cell_common;
    }
    NrUeCtx *alloc(int rnti = -1, int ul_bwp_idx = 0, NrCell *cell = nullptr)
    {
        return nr_ue_alloc1(cell ? cell : c(), rnti, nullptr, 0, ul_bwp_idx);
    }
    int used_rntis() const
    {
        int n = 0;
        for (int r = 0; r < 0x10000; r++)
            n += rnti_is_used(&enb->rnti, r);
        return n;
    }

    // Lines of the base station's log from now on, in a file of the test.
    void capture_log()
    {
        restore_log();
        log_path = "/tmp/norvex_nr_ue_" + std::to_string(getpid()) + ".log";
        log = lte_log_new(0);
        ASSERT_NE(log, nullptr);
        ASSERT_EQ(lte_log_open_file(log, log_path.c_str()), 0);
        lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
        lte_log_set_level(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
        saved_log = enb->log;
        enb->log = log;
        for (int i = 0; i < 2 && i < cell_count(); i++) {
            saved_cell_log[i] = nr_cell(i)->cell_common.log;
            nr_cell(i)->cell_common.log = log;
        }
        switch_ue_logs(saved_log, log);
    }
    // The UEs keep the log they were made with.
    void switch_ue_logs(LogCtx *from, LogCtx *to)
    {
        for (int i = 0; i < cell_count(); i++) {
            ListHead *h = &nr_cell(i)->cell_common.ue_list;
            for (ListHead *p = h->next; p != h; p = p->next) {
                UECommon *u = list_entry(p, UECommon, link);
                if (u->log == from)
                    u->log = to;
            }
        }
    }
    void restore_log()
    {
        if (!log)
            return;
        enb->log = saved_log;
        switch_ue_logs(log, saved_log);
        for (int i = 0; i < 2 && i < cell_count(); i++)
            nr_cell(i)->cell_common.log = saved_cell_log[i];
        lte_log_free(log);
        log = nullptr;
        unlink(log_path.c_str());
    }
    // Lines logged since capture_log() that end with @p text.
    int logged(const std::string &text)
    {
        fflush(log->file);
        std::ifstream f(log_path);
        int n = 0;
        for (std::string line; std::getline(f, line);)
            if (line.size() >= text.size() &&
                line.compare(line.size() - text.size(), text.size(), text) == 0)
                n++;
        return n;
    }
    int cell_count()
    {
        int n = 0;
        for (ListHead *p = enb->nr_cell_list.next; p != &enb->nr_cell_list; p = p->next)
            n++;
        return n;
    }

    LogCtx *log = nullptr;
    LogCtx *saved_log = nullptr;
    LogCtx *saved_cell_log[2] = {};
    std::string log_path;
};

/* ---- C-RNTIs ---- */

TEST_F(NrUe, RntiRangeNextFitAndWrap)
{
    build(cell_text(""));
    ASSERT_EQ(c()->two_step.n_msga, 0);
    struct Case {
        const char *name;
        int last;                  ///< the allocator's last RNTI
        std::vector<int> occupied; ///< marked used beforehand
        int want;
    } cases[] = {
            {"FirstOfRange", 0, {}, NR_RNTI_MIN},
            {"LteRangeLastIsBelow", 100, {}, NR_RNTI_MIN},
            {"NextFit", 0x8000, {0x8001}, 0x8002},
            {"WrapAfterLast", NR_RNTI_MAX, {}, NR_RNTI_MIN},
            {"WrapOverTheTop", 0xFFF1, {0xFFF2}, NR_RNTI_MIN},
            {"AboveTheRange", 0xFFF5, {NR_RNTI_MIN}, NR_RNTI_MIN + 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (int r : k.occupied)
            rnti_mark_used(&enb->rnti, r);
        enb->rnti.last = k.last;
        NrUeCtx *ue = alloc();
        ASSERT_NE(ue, nullptr);
        EXPECT_EQ(ue->c.rnti, k.want);
        EXPECT_EQ(cell_find_ue_by_rnti(cm(), k.want), &ue->c);
        nr_ue_free(ue);
        EXPECT_FALSE(rnti_is_used(&enb->rnti, k.want));
        for (int r : k.occupied)
            rnti_free(&enb->rnti, r);
    }
}

TEST_F(NrUe, RntiRangeOfAMsgaCellAndExhaustion)
{
    build(cell_text(two_step));
    ASSERT_GT(c()->two_step.n_msga, 0);
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->c.rnti, NR_RNTI_MIN_MSGA);
    nr_ue_free(ue);

    // Every C-RNTI of the msgA range is taken: RNTIs below it are not
    // handed out, no UE is made and nothing stays allocated.
    for (int r = NR_RNTI_MIN_MSGA; r <= NR_RNTI_MAX; r++)
        rnti_mark_used(&enb->rnti, r);
    const int used = used_rntis();
    capture_log();
    EXPECT_EQ(alloc(), nullptr);
    EXPECT_EQ(logged("not enough RNTI"), 1);
    EXPECT_EQ(used_rntis(), used);
    EXPECT_EQ(cm()->ue_ctx_count, 0);
    EXPECT_EQ(cm()->stats.ue_state[UE_STATE_DISCONNECTED], 0);
    EXPECT_EQ(c()->sched_elem_count, 0);
    // A given RNTI is only marked.
    ue = alloc(0x5000);
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->c.rnti, 0x5000);
    nr_ue_free(ue);
    for (int r = NR_RNTI_MIN_MSGA; r <= NR_RNTI_MAX; r++)
        rnti_free(&enb->rnti, r);
}

TEST_F(NrUe, CellFullRefusesTheNextUeWithNothingAllocated)
{
    build(cell_text(""));
    cm()->ue_ctx_count_max = 2;
    NrUeCtx *a = alloc(), *b = alloc();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const int used = used_rntis();
    const int64_t next_id = enb->next_ue_id;
    capture_log();
    EXPECT_EQ(alloc(), nullptr);
    EXPECT_EQ(alloc(0x7000), nullptr);
    EXPECT_EQ(logged("not enough RNTI"), 0);
    EXPECT_EQ(used_rntis(), used);
    EXPECT_EQ(enb->next_ue_id, next_id);
    EXPECT_EQ(cm()->ue_ctx_count, 2);
    EXPECT_EQ(c()->sched_elem_count, 2);
    nr_ue_free(a);
    nr_ue_free(b);
    EXPECT_EQ(used_rntis(), used - 2);
}

/* ---- A new UE ---- */

TEST_F(NrUe, NewUeStateAndPcell)
{
    build(cell_text(""));
    capture_log();
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(logged("Allocating new UE"), 1);
    EXPECT_EQ(ue->c.type, UE_TYPE_NR);
    EXPECT_EQ(ue->c.state, UE_STATE_DISCONNECTED);
    EXPECT_EQ(ue->c.max_drb_count, UE_MAX_DRB_NR);
    EXPECT_EQ(ue->cell, c());
    EXPECT_EQ(ue->nr_capable, 1);
    EXPECT_EQ(ue->caps_first, 7);
    EXPECT_EQ(ue->redcap_type, 0);
    EXPECT_EQ(ue->dl_cap_limit.max_prb, 275);
    EXPECT_EQ(ue->ul_cap_limit.max_rate, 0x7fffffff);
    EXPECT_EQ(ue->inactivity_timer, 10000);
    EXPECT_EQ(ue->c.rbs.rat, MAC_RAT_NR);
    EXPECT_EQ(ue->ue_an_alloc_idx_count, 64);
    for (int i = 0; i < ue->ue_an_alloc_idx_count; i++)
        ASSERT_EQ(ue->ue_an_alloc_idx[i], -1) << i;
    ASSERT_EQ(ue->n_serv_cells, 1);
    NrUeServCell *p = ue->serv_cells[0];
    EXPECT_EQ(p->serv_cell_index, 0);
    EXPECT_EQ(ue->scell_idx_alloc_bmp, 1u);
    EXPECT_EQ(p->state, 1);
    EXPECT_EQ(p->band, 78);
    // The UL of the PCell carries every channel; one UL BWP, the preamble's.
    EXPECT_EQ(p->ul.enabled, 1);
    EXPECT_EQ(p->pucch_ul, &p->ul);
    EXPECT_EQ(p->pusch_ul, &p->ul);
    EXPECT_EQ(p->ul.has_pusch, 1);
    EXPECT_EQ(p->ul.has_pucch, 1);
    EXPECT_EQ(p->ul.cell, c());
    ASSERT_EQ(p->ul.ul_bwp_count, 1);
    EXPECT_EQ(p->ul.cur_ul_bwp, &p->ul.ul_bwps[0]);
    EXPECT_EQ(p->ul.cur_ul_bwp->ul_bwp, &c()->ul_bwp[0]);
    EXPECT_EQ(p->ul.cur_ul_bwp->carrier, &p->ul);
    EXPECT_EQ(p->sul.enabled, 0);
    EXPECT_EQ(p->ul.max_ul_power, 23);
    // CSI state: the cell's initial CQI (5), rank 1: 0.877 bits per RE of
    // CQI table 1 (TS 38.214 Table 5.2.2.1-2) on one layer.
    EXPECT_EQ(p->cqi, 5);
    EXPECT_EQ(p->rank, 1);
    EXPECT_FLOAT_EQ(p->dl_eff, 0.877f);
    EXPECT_TRUE(isnan(p->cqi_offset_by_cqi[7]));
    EXPECT_EQ(p->dl_eff_avg_valid, 0);
    EXPECT_EQ(p->dl_slice_index, -1);
    // Its scheduled element.
    ASSERT_EQ(c()->sched_elem_count, 1);
    ASSERT_EQ(p->sched_elem_index, 0);
    const NrSchedElem &e = c()->sched_elems[0];
    EXPECT_EQ(e.kind, NR_SCHED_ELEM_UE);
    EXPECT_EQ(e.owner, p);
    EXPECT_EQ(e.rbs, &ue->c.rbs);
    EXPECT_EQ(e.dl_average, ue->dl_rate);
    EXPECT_FLOAT_EQ(e.dl_efficiency, 0.877f);
    EXPECT_EQ(e.dl_state, 0);
    EXPECT_EQ(e.ul_state, 0);
    nr_ue_free(ue);
}

TEST_F(NrUe, ForcedCsiValuesAndScellIndexBase)
{
    build(cell_text(", forced_scells_index_start: 4"));
    c()->ue_opts.forced_cqi = 9;
    c()->ue_opts.forced_ri = 4;
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    // Indices below the base are kept for the SCells' fixed numbering.
    EXPECT_EQ(ue->scell_idx_alloc_bmp, 0xfu);
    EXPECT_EQ(nr_ue_alloc_scell_idx(ue, 0), 4);
    const NrUeServCell *p = ue->serv_cells[0];
    EXPECT_EQ(p->cqi, 9);
    EXPECT_EQ(p->rank, 4);
    // Rank 4 on a cell of 2 DL antennas: 2 layers of 2.4063 (CQI 9).
    EXPECT_FLOAT_EQ(p->dl_eff, 2 * 2.4063f);
    nr_ue_free(ue);
}

TEST_F(NrUe, DlHarqCountByCellSetting)
{
    build(cell_text("", 1, {{"si_mcs: 2}", "si_mcs: 2, n_harq_process: 8}"}}));
    // The configured count reaches the UE: 8.
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->serv_cells[0]->n_dl_harq_process, 8);
    nr_ue_free(ue);
    // Every index of {2, 4, 6, 8, 10, 12, 16, 32}: the UE reports no
    // capability, so it takes 16 processes at most.
    const int want[8] = {2, 4, 6, 8, 10, 12, 16, 16};
    for (int idx = 0; idx < 8; idx++) {
        SCOPED_TRACE(idx);
        c()->pdsch.n_harq_idx = (uint8_t)idx;
        c()->pusch.n_harq_process = 32;
        ue = alloc();
        ASSERT_NE(ue, nullptr);
        const NrUeServCell *p = ue->serv_cells[0];
        EXPECT_EQ(p->n_dl_harq_process, want[idx]);
        for (int i = 0; i < p->n_dl_harq_process; i++) {
            EXPECT_EQ(p->dl_harq[i].harq_id, i);
            EXPECT_NE(p->dl_harq[i].ant_buf, nullptr);
        }
        EXPECT_EQ(p->dl_harq[p->n_dl_harq_process].ant_buf, nullptr);
        // 16 UL processes, each with its own soft buffer, also when the
        // cell allows 32.
        EXPECT_EQ(p->n_ul_harq_process, 16);
        for (int i = 0; i < 16; i++)
            ASSERT_NE(p->ul_harq[i].harq_buf, nullptr) << i;
        EXPECT_NE(p->ul_harq[0].harq_buf, p->ul_harq[1].harq_buf);
        nr_ue_free(ue);
    }
}

/* ---- BWP states ---- */

TEST_F(NrUe, NormalUeInACellWithRedcapOnlyBwps)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    build(cell_text(redcap_bwps()));
    ASSERT_EQ(c()->dl_bwp_count, 3);
    ASSERT_EQ(c()->dl_bwp[1].access, NR_BWP_ACCESS_REDCAP);
    ASSERT_EQ(c()->dl_bwp[2].access, NR_BWP_ACCESS_REDCAP);
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeServCell *p = ue->serv_cells[0];
    EXPECT_EQ(ue->redcap_type, 0);
    ASSERT_EQ(p->dl_bwp_count, 1);
    EXPECT_EQ(p->cur_dl_bwp, &p->dl_bwps[0]);
    EXPECT_EQ(p->cur_dl_bwp->dl_bwp, &c()->dl_bwp[0]);
    ASSERT_EQ(p->ul.ul_bwp_count, 1);
    EXPECT_EQ(p->ul.cur_ul_bwp->ul_bwp, &c()->ul_bwp[0]);
    EXPECT_EQ(nr_sc_get_dl_bwp(p, 0), &p->dl_bwps[0]);
    EXPECT_EQ(nr_sc_get_ul_bwp(&p->ul, 0), &p->ul.ul_bwps[0]);
    EXPECT_DEATH(nr_sc_get_dl_bwp(p, 1), "DL BWP idx 1 not suitable for normal UE");
    EXPECT_DEATH(nr_sc_get_ul_bwp(&p->ul, 2), "UL BWP idx 2 not suitable for normal UE");
    nr_ue_free(ue);
}

TEST_F(NrUe, PreambleInTheRedcapInitialBwpMakesARedcapUe)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    build(cell_text(redcap_bwps()));
    NrUeCtx *ue = alloc(-1, 1);
    ASSERT_NE(ue, nullptr);
    NrUeServCell *p = ue->serv_cells[0];
    EXPECT_EQ(ue->redcap_type, NR_RA_REDCAP);
    EXPECT_EQ(ue->c.max_drb_count, 8);
    EXPECT_EQ(ue->dl_cap_limit.max_prb, 275);
    // Its BWPs: the RedCap initial BWP first, then the other RedCap one;
    // the carrier-wide BWP #0 is not for RedCap UEs.
    ASSERT_EQ(p->dl_bwp_count, 2);
    EXPECT_EQ(p->dl_bwps[0].dl_bwp, &c()->dl_bwp[1]);
    EXPECT_EQ(p->dl_bwps[1].dl_bwp, &c()->dl_bwp[2]);
    EXPECT_EQ(p->dl_bwps[1].index, 1);
    EXPECT_EQ(p->cur_dl_bwp, &p->dl_bwps[0]);
    ASSERT_EQ(p->ul.ul_bwp_count, 2);
    EXPECT_EQ(p->ul.cur_ul_bwp->ul_bwp, &c()->ul_bwp[1]);
    EXPECT_EQ(nr_sc_get_ul_bwp(&p->ul, 2), &p->ul.ul_bwps[1]);
    EXPECT_DEATH(nr_sc_get_dl_bwp(p, 0), "DL BWP idx 0 not suitable for RedCap UE");
    nr_ue_free(ue);
}

TEST_F(NrUe, EredcapUeOfACellWithoutRedcapAdmission)
{
    build(cell_text(redcap_bwps(", allow: false, eredcap_ue: {}")));
    ASSERT_EQ(c()->redcap.allow, 0);
    NrUeCtx *ue = alloc(-1, 1);
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->redcap_type, NR_RA_EREDCAP);
    // The eRedCap peak-rate limits at 30 kHz.
    EXPECT_EQ(ue->dl_cap_limit.max_prb, 12);
    EXPECT_EQ(ue->dl_cap_limit.max_rate, 639);
    EXPECT_EQ(ue->ul_cap_limit.max_prb, 12);
    EXPECT_EQ(ue->ul_cap_limit.max_rate, 684);
    EXPECT_NE(ue->c.rbs.init.mac_flags & MAC_FLAG_EREDCAP, 0);
    EXPECT_EQ(ue->c.rbs.init.mac_flags & MAC_FLAG_REDCAP, 0);
    nr_ue_free(ue);
}

// A TDD cell at 30 kHz with an FDD cell of band n3 at 15 kHz as its SUL:
// PUSCH and SRS on both carriers, PUCCH on the SUL.
TEST_F(NrUe, SulCarrierOfAUe)
{
    const std::string fdd =
            "{cell_id: 2, rf_port: 1, band: 3, dl_nr_arfcn: 368500, subcarrier_spacing: 15,"
            " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
            " ssb_period: 10, n_id_cell: 12, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
            "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}, " +
            nr_cell_test::nr_test_pdcch +
            ", " NR_TEST_PRACH ","
            " cipher_algo_pref: [], integ_algo_pref: [], sr_period: 5, serve_as_sul: true,"
            " drb_config: [" +
            nr_cell_test::nr_test_drb9 + "]}";
    const std::string tdd10 = "tdd_ul_dl_config: {pattern1: {period: 5, dl_slots: 7,"
                              " dl_symbols: 6, ul_slots: 2, ul_symbols: 4}}";
    const std::string dddsu = "tdd_ul_dl_config: {pattern1: {period: 2.5, dl_slots: 3,"
                              " dl_symbols: 10, ul_slots: 1, ul_symbols: 2}}";
    build(cell_text(", sul: {cell_id: 2, channels: {pusch: 'both', pucch: 'sul_only',"
                    " srs: 'both'}, pusch_switch_snr_threshold: 3}",
                    1, {{dddsu, tdd10}}) +
          ", " + fdd + "], rf_ports: [{}, {}");
    NrCell *sul = nr_cell(1);
    ASSERT_EQ(c()->links.sul_cell, sul);
    for (int on_sul = 0; on_sul < 2; on_sul++) {
        SCOPED_TRACE(on_sul);
        NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, on_sul, 0);
        ASSERT_NE(ue, nullptr);
        NrUeServCell *p = ue->serv_cells[0];
        EXPECT_EQ(ue->ul_on_sul, on_sul);
        EXPECT_EQ(p->ul.has_pusch, 1);
        EXPECT_EQ(p->ul.has_pucch, 0);
        EXPECT_EQ(p->ul.has_srs, 1);
        EXPECT_EQ(p->sul.enabled, 1);
        EXPECT_EQ(p->sul.cell, sul);
        EXPECT_EQ(p->sul.has_pusch, 1);
        EXPECT_EQ(p->sul.has_pucch, 1);
        EXPECT_EQ(p->sul.has_srs, 1);
        EXPECT_EQ(p->pucch_ul, &p->sul);
        EXPECT_EQ(p->pusch_ul, &p->ul);
        // PUCCH at 15 kHz below the cell's 30 kHz.
        EXPECT_EQ(p->sul_pucch_lower_mu, 1);
        ASSERT_EQ(p->sul.ul_bwp_count, 1);
        EXPECT_EQ(p->sul.cur_ul_bwp->ul_bwp, &sul->ul_bwp[0]);
        // A dedicated preamble goes back to the table of the cell the
        // access came through.
        NrCell *held = on_sul ? sul : c();
        RaPreambleTable *t = &held->prach.cf_table;
        ASSERT_GT(t->count, 0);
        t->nr_ue[0] = ue;
        ue->ra_cf_preamble = t->first;
        nr_ue_free(ue);
        EXPECT_EQ(t->nr_ue[0], nullptr);
        t->nr_ue[0] = nullptr;
    }
}

/* ---- PDCCH hashing ---- */

TEST_F(NrUe, YpTablesAgainstTheClosedForm)
{
    const std::string py = norvex_test::find_program("/usr/bin/python3");
    if (py.empty())
        NORVEX_SKIP("skipped: /usr/bin/python3 not found");
    build(cell_text(""));
    const int n_slots = 10 << c()->mu;
    for (int rnti : {(int)NR_RNTI_MIN, 0x9d2c, (int)NR_RNTI_MAX}) {
        SCOPED_TRACE(rnti);
        NrUeCtx *ue = alloc(rnti);
        ASSERT_NE(ue, nullptr);
        // TS 38.213 10.1: Y(p, n) = (A_p Y(p, n - 1)) mod D, Y(p, -1) = n_RNTI,
        // that is A_p^(n + 1) n_RNTI mod D.
        int st = 0;
        const std::string out = norvex_test::run_command(
                py + " -c 'import sys; r=" + std::to_string(rnti) + "; D=65537\n" +
                        "for A in (39827, 39829, 39839):\n" +
                        " print(\" \".join(str(pow(A, n + 1, D) * r % D) for n in range(" +
                        std::to_string(n_slots) + ")))'",
                &st);
        ASSERT_EQ(st, 0);
        std::istringstream in(out);
        for (int p = 0; p < 3; p++)
            for (int n = 0; n < n_slots; n++) {
                long v = -1;
                in >> v;
                ASSERT_EQ(ue->serv_cells[0]->y_p[p][n], v) << "p=" << p << " n=" << n;
            }
        nr_ue_free(ue);
    }
}

/* ---- Scheduling classes ---- */

TEST_F(NrUe, SchedulingClasses)
{
    build(cell_text(""));
    using Set = std::function<void(NrUeCtx *, NrUeServCell *, NrCell *)>;
    auto state = [](int s) {
        return [s](NrUeCtx *u, NrUeServCell *, NrCell *) { enb_set_ue_state(&u->c, s); };
    };
    auto all = [](std::vector<Set> v) {
        return [v](NrUeCtx *u, NrUeServCell *p, NrCell *cl) {
            for (const Set &f : v)
                f(u, p, cl);
        };
    };
    const Set connected = state(UE_STATE_CONNECTED);
    struct Case {
        const char *name;
        Set set;
        int dl, ul;
    } cases
            [] =
                    {
                            {"NewContext", [](NrUeCtx *, NrUeServCell *, NrCell *) {}, 0, 0},
                            {"Connected", connected, 1, 0},
                            {"ConnectedWithData",
                             all({connected, [](NrUeCtx *u, NrUeServCell *,
                                                NrCell *) { u->ul_buffer_total = 300; }}),
                             1, 1},
                            {"UlNeedOfTheCell",
                             all({connected,
                                  [](NrUeCtx *, NrUeServCell *p, NrCell *) { p->ul_need = 1; }}),
                             1, 1},
                            {"SrWithoutUlInFlight",
                             all({connected, [](NrUeCtx *u, NrUeServCell *,
                                                NrCell *) { u->ul_req_state = 1; }}),
                             1, 1},
                            {"SrWithUlInFlight",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *, NrCell *) {
                                      u->ul_req_state = 1;
                                      u->n_ul_active = 1;
                                  }}),
                             1, 0},
                            {"UlRequest",
                             all({connected, [](NrUeCtx *u, NrUeServCell *,
                                                NrCell *) { u->ul_req_state = 5; }}),
                             1, 1},
                            {"ForcedDl",
                             all({connected,
                                  [](NrUeCtx *, NrUeServCell *, NrCell *cl) {
                                      cl->ue_opts.force_dl_schedule = 1;
                                  }}),
                             3, 0},
                            {"ForcedFullBsr",
                             all({connected, [](NrUeCtx *, NrUeServCell *,
                                                NrCell *cl) { cl->ue_opts.force_full_bsr = 1; }}),
                             1, 3},
                            {"FullGrantInPuschTestMode",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *, NrCell *cl) {
                                      u->full_grant = 1;
                                      cl->test_mode.type = NR_TEST_MODE_PUSCH;
                                  }}),
                             1, 3},
                            {"FullGrantOutsideTestMode",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *, NrCell *) { u->full_grant = 1; }}),
                             1, 0},
                            {"DlHoldKeepsPcellUl",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *, NrCell *) {
                                      u->dl_hold = 1;
                                      u->ul_buffer_total = 1;
                                  }}),
                             0, 1},
                            {"DlFirst",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *, NrCell *) {
                                      u->dl_first = 1;
                                      u->ul_buffer_total = 1;
                                  }}),
                             2, 0},
                            {"DlCePending",
                             all({connected, [](NrUeCtx *u, NrUeServCell *,
                                                NrCell *) { u->dl_ce_pending = 1; }}),
                             2, 0},
                            {"ImmediateDl",
                             all({connected, [](NrUeCtx *, NrUeServCell *p,
                                                NrCell *) { p->immediate_dl = 1; }}),
                             2, 0},
                            {"UlHarqModeB",
                             all({connected, [](NrUeCtx *, NrUeServCell *p,
                                                NrCell *) { p->ul_harq_mode_b_count = 1; }}),
                             2, 0},
                            {"DlRetransmission",
                             all({connected, [](NrUeCtx *, NrUeServCell *p,
                                                NrCell *) { p->dl_harq_retx_count = 1; }}),
                             1, 2},
                            {"FollowsPcellBwpSwitch",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *p, NrCell *) {
                                      p->follows_pcell_bwp_switch = 1;
                                      u->ul_buffer_total = 1;
                                  }}),
                             0, 0},
                            {"SwitchingToADlTarget",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *p, NrCell *) {
                                      p->bwp_switch_state = 3;
                                      p->bwp_switch_dl_target = 1;
                                      u->ul_buffer_total = 1;
                                  }}),
                             2, 0},
                            {"SwitchingToAUlTarget",
                             all({connected,
                                  [](NrUeCtx *, NrUeServCell *p, NrCell *) {
                                      p->bwp_switch_state = 3;
                                      p->bwp_switch_ul_target = 1;
                                  }}),
                             0, 2},
                            {"SwitchingWithoutTarget",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *p, NrCell *) {
                                      p->bwp_switch_state = 3;
                                      u->ul_buffer_total = 1;
                                  }}),
                             1, 1},
                            {"SwitchRequested",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *p, NrCell *) {
                                      p->bwp_switch_state = 1;
                                      u->ul_buffer_total = 1;
                                  }}),
                             0, 0},
                            {"SwitchPending",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *p, NrCell *) {
                                      p->bwp_switch_state = 4;
                                      u->ul_buffer_total = 1;
                                  }}),
                             0, 0},
                            {"DlSuspended",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *, NrCell *) {
                                      u->dl_suspend_state = 2;
                                      u->ul_buffer_total = 1;
                                  }}),
                             0, 0},
                            {"SecondSwitchFlag",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *p, NrCell *) {
                                      p->second_switch_flag = 1;
                                      u->ul_buffer_total = 1;
                                  }}),
                             1, 0},
                            {"UlSwitchedOff",
                             all({connected,
                                  [](NrUeCtx *u, NrUeServCell *p, NrCell *) {
                                      p->ul_off = 1;
                                      u->ul_buffer_total = 1;
                                  }}),
                             1, 0},
                            {"WaitingForMsg3",
                             all({state(UE_STATE_RECV_MSG3),
                                  [](NrUeCtx *u, NrUeServCell *, NrCell *) {
                                      u->ul_buffer_total = 1;
                                  }}),
                             0, 0},
                            {"ContentionResolution", state(UE_STATE_SEND_UECRI), 4, 0},
                            {"ContentionResolutionWithUl",
                             all({state(UE_STATE_SEND_UECRI),
                                  [](NrUeCtx *, NrUeServCell *p, NrCell *) {
                                      p->ul_harq_in_use = 1;
                                  }}),
                             0, 0},
                            {"ConnectionSetup", state(UE_STATE_CONN_SETUP), 5, 0},
                            {"Reestablishment",
                             all({state(UE_STATE_CONN_SETUP),
                                  [](NrUeCtx *u, NrUeServCell *, NrCell *cl) {
                                      u->reest_old_cell = cl;
                                  }}),
                             1, 0},
                            {"Stopped", state(UE_STATE_STOPPED), 0, 0},
                            {"InactiveWithoutCgSdt",
                             all({state(UE_STATE_INACTIVE),
                                  [](NrUeCtx *u, NrUeServCell *, NrCell *) {
                                      u->ul_buffer_total = 1;
                                  }}),
                             0, 0},
                            {"InactiveWithCgSdt",
                             all({state(UE_STATE_INACTIVE),
                                  [](NrUeCtx *u, NrUeServCell *, NrCell *) {
                                      u->inactive_cg_sdt = 1;
                                      u->ul_buffer_total = 1;
                                  }}),
                             0, 1},
                    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        NrUeCtx *ue = alloc();
        ASSERT_NE(ue, nullptr);
        NrUeServCell *p = ue->serv_cells[0];
        k.set(ue, p, c());
        nr_ue_update_sched_elem(p);
        const NrSchedElem &e = c()->sched_elems[p->sched_elem_index];
        EXPECT_EQ(e.dl_state, k.dl);
        EXPECT_EQ(e.ul_state, k.ul);
        c()->ue_opts.force_dl_schedule = c()->ue_opts.force_full_bsr = 0;
        c()->test_mode.type = NR_TEST_MODE_NONE;
        ue->n_ul_active = 0;
        nr_ue_free(ue);
    }
}

TEST_F(NrUe, StateChangesRefreshTheClasses)
{
    build(cell_text(""));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    const NrSchedElem *e = &c()->sched_elems[ue->serv_cells[0]->sched_elem_index];
    enb_set_ue_state(&ue->c, UE_STATE_CONN_SETUP);
    EXPECT_EQ(e->dl_state, 5);
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    EXPECT_EQ(e->dl_state, 1);
    // The disconnection timer takes the UE out of scheduling.
    lte_timer_start(&ue->disconnect_timer, enb->wheel.tick + 3);
    lte_timer_wheel_run(&enb->wheel, enb->wheel.tick + 4);
    EXPECT_EQ(ue->c.state, UE_STATE_DISCONNECTED);
    EXPECT_EQ(e->dl_state, 0);
    nr_ue_free(ue);
}

/* ---- Serving cells ---- */

TEST_F(NrUe, ScellsSortedAndReleasedWithTheirElements)
{
    build(two_cells());
    NrCell *c2 = nr_cell(1);
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeCtx *other = alloc();
    ASSERT_NE(other, nullptr);
    // SCells of indexes 5, 2 and 9 on the second cell.
    for (int idx : {5, 2, 9}) {
        ue->scell_idx_alloc_bmp |= 1u << idx;
        NrUeServCell *sc = nr_ue_scell_new(ue, c2, idx, 0, nullptr);
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->ul.enabled, 0);
        EXPECT_EQ(sc->pusch_ul, nullptr);
        sc->table_pos = ue->n_serv_cells;
        ue->serv_cells[ue->n_serv_cells++] = sc;
        nr_sched_elem_add(sc);
    }
    EXPECT_EQ(c2->sched_elem_count, 3);
    nr_ue_sort_scells(ue);
    const int want[4] = {0, 2, 5, 9};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ue->serv_cells[i]->serv_cell_index, want[i]) << i;
        EXPECT_EQ(ue->serv_cells[i]->table_pos, i);
    }
    // The sort key comes first.
    ue->serv_cells[3]->sort_key = -1;
    nr_ue_sort_scells(ue);
    EXPECT_EQ(ue->serv_cells[1]->serv_cell_index, 9);
    EXPECT_EQ(ue->serv_cells[2]->serv_cell_index, 2);
    EXPECT_EQ(ue->serv_cells[0]->serv_cell_index, 0);

    // Deleting an element moves the last one into its place.
    NrUeServCell *first = static_cast<NrUeServCell *>(c2->sched_elems[0].owner);
    NrUeServCell *last = static_cast<NrUeServCell *>(c2->sched_elems[2].owner);
    nr_sched_elem_del(first);
    EXPECT_EQ(first->sched_elem_index, -1);
    EXPECT_EQ(last->sched_elem_index, 0);
    EXPECT_EQ(c2->sched_elems[0].owner, last);
    EXPECT_EQ(c2->sched_elem_count, 2);
    nr_sched_elem_del(first);
    EXPECT_EQ(c2->sched_elem_count, 2);

    nr_ue_free(ue);
    EXPECT_EQ(c2->sched_elem_count, 0);
    EXPECT_EQ(c()->sched_elem_count, 1);
    EXPECT_EQ(c()->sched_elems[0].owner, other->serv_cells[0]);
    EXPECT_EQ(other->serv_cells[0]->sched_elem_index, 0);
    EXPECT_EQ(cm()->ue_ctx_count, 1);
    nr_ue_free(other);
    EXPECT_EQ(cm()->ue_ctx_count, 0);
    EXPECT_EQ(c()->sched_elem_count, 0);
}

TEST_F(NrUe, SliceIndexIsTheSmallestOfTheSessions)
{
    build(cell_text(", ran_slicing: [{sst: 1}, {sst: 2}, {sst: 3}, {sst: 4}]"));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeServCell *p = ue->serv_cells[0];
    EXPECT_EQ(p->dl_slice_index, -1);
    std::vector<PduSession *> sessions;
    for (int sst : {4, 2, 7}) {
        PduSession *s = tvk_new<PduSession>();
        ASSERT_NE(s, nullptr);
        s->type = CN_BEARER_AMF;
        s->snssai.sst = (uint8_t)sst;
        list_add_tail(&s->link, &ue->c.erab_list);
        sessions.push_back(s);
    }
    nr_ue_update_slice_indexes(ue);
    EXPECT_EQ(p->dl_slice_index, 1);
    EXPECT_EQ(p->ul.slice_index, 1);
    EXPECT_EQ(p->sul.slice_index, -1);
    // Only a slice the cell does not list: none.
    list_del_init(&sessions[1]->link);
    list_del_init(&sessions[0]->link);
    nr_ue_update_slice_index(p);
    EXPECT_EQ(p->dl_slice_index, -1);
    for (PduSession *s : sessions) {
        if (s->link.next)
            list_del_init(&s->link);
        tvk_free(s);
    }
    nr_ue_free(ue);
}

/* ---- Small helpers ---- */

TEST_F(NrUe, PowerHeadroomEntries)
{
    build(two_cells());
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeServCell *p = ue->serv_cells[0];
    ue->scell_idx_alloc_bmp |= 2;
    NrUeServCell *s = nr_ue_scell_new(ue, nr_cell(1), 1, 1, nullptr);
    ASSERT_NE(s, nullptr);
    ue->serv_cells[ue->n_serv_cells++] = s;
    struct Case {
        const char *name;
        NrUeServCell *sc, *rx;
        int type, ph, pcmax;
        int ret;
        bool applied;
        int want_type;
    } cases[] = {
            {"NoPh", p, p, 2, NR_PHR_ABSENT, 30, -1, false, 0},
            {"NoPcmaxIsType1", s, p, 3, 12, NR_PHR_ABSENT, 0, true, 1},
            {"OwnReport", p, p, 2, 20, 40, 0, true, 2},
            {"AnotherCellsReport", s, p, 1, 20, 40, 0, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        p->ul.phr_valid = s->ul.phr_valid = 0;
        EXPECT_EQ(nr_ue_handle_phr(ue, k.sc, k.rx, k.type, k.ph, k.pcmax), k.ret);
        const NrUeUlCarrier &ul = k.sc->ul;
        EXPECT_EQ(ul.phr_valid, k.applied ? 1 : 0);
        if (k.applied) {
            EXPECT_EQ(ul.phr_type, k.want_type);
            EXPECT_EQ(ul.phr_ph, k.ph);
            EXPECT_EQ(ul.phr_pcmax, k.pcmax);
        }
    }
    nr_ue_free(ue);
}

TEST_F(NrUe, FiveGSTmsiPacking)
{
    // 48 bits: AMF set ID, AMF pointer, 5G-TMSI (TS 23.003 2.11).
    EXPECT_EQ(nr_5g_s_tmsi_pack(0x3ff, 0x3f, 0xffffffffu), UINT64_C(0xffffffffffff));
    EXPECT_EQ(nr_5g_s_tmsi_pack(1, 0, 0), UINT64_C(1) << 38);
    EXPECT_EQ(nr_5g_s_tmsi_pack(0, 1, 0), UINT64_C(1) << 32);
    EXPECT_EQ(nr_5g_s_tmsi_pack(0x155, 0x2a, 0x12345678u), UINT64_C(0x556a12345678));
}

TEST_F(NrUe, UlTxSwitchingDeactivation)
{
    build(two_cells());
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    // A single serving cell has no switching pair: nothing happens.
    ue->serv_cells[0]->ul.ul_tx_switch.activated = 1;
    nr_ue_ul_tx_switch_deactivate(ue);
    EXPECT_EQ(ue->serv_cells[0]->ul.ul_tx_switch.activated, 1);
    ue->scell_idx_alloc_bmp |= 2;
    NrUeServCell *s = nr_ue_scell_new(ue, nr_cell(1), 1, 1, nullptr);
    ASSERT_NE(s, nullptr);
    ue->serv_cells[ue->n_serv_cells++] = s;
    s->ul.ul_tx_switch.activated = 1;
    s->ul.ul_tx_switch.slot_flags = static_cast<uint8_t *>(tvk_mallocz(40));
    capture_log();
    nr_ue_ul_tx_switch_deactivate(ue);
    EXPECT_EQ(logged("deactivating UL Tx Switching"), 1);
    EXPECT_EQ(ue->serv_cells[0]->ul.ul_tx_switch.activated, 0);
    EXPECT_EQ(s->ul.ul_tx_switch.activated, 0);
    EXPECT_EQ(s->ul.ul_tx_switch.slot_flags, nullptr);
    nr_ue_ul_tx_switch_deactivate(ue);
    EXPECT_EQ(logged("deactivating UL Tx Switching"), 1);
    nr_ue_free(ue);
}

/* ---- Release paths ---- */

TEST_F(NrUe, RemovalTimerFreesTheUe)
{
    build(cell_text(""));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    const int rnti = ue->c.rnti, id = ue->c.enb_ue_id;
    ue->scell_idx_alloc_bmp |= 2;
    NrUeServCell *s = nr_ue_scell_new(ue, c(), 1, 1, nullptr);
    ASSERT_NE(s, nullptr);
    ue->serv_cells[ue->n_serv_cells++] = s;
    nr_sched_elem_add(s);
    capture_log();
    lte_timer_start(&ue->c.removal_timer, enb->wheel.tick);
    lte_timer_wheel_run(&enb->wheel, enb->wheel.tick + 1);
    EXPECT_EQ(logged("Freeing UE"), 1);
    EXPECT_EQ(cm()->ue_ctx_count, 0);
    EXPECT_EQ(c()->sched_elem_count, 0);
    EXPECT_EQ(cell_find_ue_by_rnti(cm(), rnti), nullptr);
    EXPECT_EQ(enb_find_ue(enb, id), nullptr);
    EXPECT_FALSE(rnti_is_used(&enb->rnti, rnti));
}

TEST_F(NrUe, UlScheduleEntriesLeaveTheCellWithTheUe)
{
    build(cell_text(""));
    NrUeCtx *ue = alloc(), *other = alloc();
    ASSERT_NE(ue, nullptr);
    ASSERT_NE(other, nullptr);
    NrUeUlCarrier *ul = &ue->serv_cells[0]->ul;
    const int64_t slot = 9;
    nr_ue_mark_ul_sched(ul, slot, &ue->serv_cells[0]->ul_harq[0], NR_UL_SCHED_PUSCH);
    nr_ue_mark_ul_sched(ul, slot + 20, nullptr, NR_UL_SCHED_PUCCH);
    NrUeUlSched *kept =
            nr_ue_mark_ul_sched(&other->serv_cells[0]->ul, slot, nullptr, NR_UL_SCHED_SRS);
    ListHead *h = nr_ul_sched_list(c(), slot);
    EXPECT_EQ(list_count(h), 2);
    nr_ue_free(ue);
    // Only the other UE's entry is left in the slot's list.
    ASSERT_EQ(list_count(h), 1);
    EXPECT_EQ(h->next, &kept->link);
    EXPECT_TRUE(list_empty(nr_ul_sched_list(c(), slot + 20)));
    nr_ue_free(other);
    EXPECT_TRUE(list_empty(h));
}

TEST_F(NrUe, SupersededContextAndWaitingListsGoWithTheUe)
{
    build(cell_text(""));
    NrUeCtx *ue = alloc(), *old = alloc();
    ASSERT_NE(ue, nullptr);
    ASSERT_NE(old, nullptr);
    // The old context points back at the new one; dropping it frees it once.
    ue->old_ue = old;
    old->old_ue = ue;
    nr_ue_drop_old_ctx(ue);
    EXPECT_EQ(ue->old_ue, nullptr);
    EXPECT_EQ(cm()->ue_ctx_count, 1);
    // A context that names itself stays.
    ue->old_ue = ue;
    nr_ue_drop_old_ctx(ue);
    EXPECT_EQ(cm()->ue_ctx_count, 1);

    // A UE freed while it waits for its response leaves the list, and a
    // dedicated preamble it holds goes back to the cell.
    ListHead wait;
    init_list_head(&wait);
    list_add_tail(&ue->ra_link, &wait);
    RaPreambleTable *t = &c()->prach.cf_table;
    ASSERT_GT(t->count, 0);
    t->nr_ue[1] = ue;
    ue->ra_cf_preamble = (uint8_t)(t->first + 1);
    nr_ue_free(ue);
    EXPECT_TRUE(list_empty(&wait));
    EXPECT_EQ(t->nr_ue[1], nullptr);
    EXPECT_EQ(cm()->ue_ctx_count, 0);
}

TEST_F(NrUe, CellEndFreesItsUes)
{
    build(cell_text(""));
    for (int i = 0; i < 3; i++)
        ASSERT_NE(alloc(), nullptr);
    // A reception still awaited does not hold the cell's end.
    NrUeCtx *ue = nr_ue(list_first_entry(&cm()->ue_list, UECommon, link));
    ue->serv_cells[0]->n_ul_active = 1;
    ue->n_ul_active = 1;
    EXPECT_EQ(cm()->ue_ctx_count, 3);
    // lte_enb_end() in TearDown ends the cell with its UEs (the sanitizer
    // checks that nothing is left).
}

} // namespace
