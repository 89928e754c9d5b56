// NR cell start and end: the SSB lists and precoding, and the base station
// built in-process with NR cells on the dummy radio (engine step and phases,
// carrier values, TDD arrays, the RF port's TDD pattern, capacity sums, the
// PLMN copy), then ended (the leak sanitizer checks that nothing is left).
#include "enb/nr_cell/nr_cell.h"

#include "../lte_cell/child_exit.h"
#include "nr_cell_fixture.h"
#include "test_util.h"

#include "common/json_parse.h"
#include "enb/engine/engine.h"
#include "enb/engine/rf_port_params.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "libcutils/alloc.h"
#include "libcutils/job.h"
#include "libltephy/nr_enc.h"
#include "libltephy/nr_ul_rx.h"
#include "radio/driver/trx_driver.h"
#include "radio/trx.h"
#include "razovi/fcsim.h"

#include <gtest/gtest.h>
#include <math.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct CellDeleter {
    void operator()(NrCell *c) const
    {
        tvk_free(c->ssb_precoding);
        tvk_free(c);
    }
};

std::unique_ptr<NrCell, CellDeleter>
bare_cell(int L, uint64_t bitmap, int n_ant)
{
    auto *c = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    c->ssb_l = (uint8_t)L;
    c->ssb_bitmap = bitmap;
    c->n_antenna_dl = (uint8_t)n_ant;
    return std::unique_ptr<NrCell, CellDeleter>(c);
}

TEST(NrCellSsb, ListsFollowTheBitmap)
{
    struct {
        int L;
        uint64_t bitmap;
        std::vector<int> positions;
    } cases[] = {
            {8, 0x01, {0}},
            {8, 0x85, {0, 2, 7}},
            {4, 0x0f, {0, 1, 2, 3}},
            {64, (UINT64_C(1) << 63) | (UINT64_C(1) << 9), {9, 63}},
            // No SSB: one entry, position 0.
            {8, 0, {0}},
    };
    for (const auto &c : cases) {
        auto cell = bare_cell(c.L, c.bitmap, 1);
        nr_cell_build_ssb_lists(cell.get());
        ASSERT_EQ(cell->nz_ssb_index_count, (int)c.positions.size());
        for (size_t r = 0; r < c.positions.size(); r++) {
            EXPECT_EQ(cell->ssb_index_list[r], c.positions[r]);
            if (c.bitmap) {
                EXPECT_EQ(cell->ssb_index_rank[c.positions[r]], r);
            }
        }
        // Unset positions map to rank 0.
        for (int i = 0; i < c.L; i++)
            if (!((c.bitmap >> i) & 1)) {
                EXPECT_EQ(cell->ssb_index_rank[i], 0);
            }
    }
}

class NrCellPrecoding : public testing::Test
{
  protected:
    void TearDown() override
    {
        json_free(root);
        json_parse_ctx_free(ctx);
    }
    const JSONValue *parse(const std::string &members)
    {
        ctx = json_parse_ctx_new(1);
        root = json_parse(ctx, ("{" + members + "}").c_str(), "t.cfg", 1, 1);
        EXPECT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        return root;
    }
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
};

TEST_F(NrCellPrecoding, DefaultIsOneOnEveryAntenna)
{
    auto cell = bare_cell(8, 0x03, 4);
    nr_cell_build_ssb_lists(cell.get());
    nr_cell_build_ssb_precoding(cell.get(), parse(""));
    for (int i = 0; i < 2 * 4; i++) {
        EXPECT_EQ(cell->ssb_precoding[2 * i], 1.0f);
        EXPECT_EQ(cell->ssb_precoding[2 * i + 1], 0.0f);
    }
    EXPECT_EQ(cell->ssb_power_offset, 0.0f);
}

TEST_F(NrCellPrecoding, BeamsSpreadOverTheTotalWidth)
{
    // Four SSBs over 120 degrees: -45, -15, 15 and 45 degrees; antennas in
    // groups of 2, each group g (first antenna index) at phase g x theta.
    auto cell = bare_cell(8, 0x0f, 4);
    nr_cell_build_ssb_lists(cell.get());
    nr_cell_build_ssb_precoding(
            cell.get(),
            parse("ssb_precoding: {total_width: 120, beam_width_idx: 2}, ssb_power_offset: -3"));
    const double deg[4] = {-45, -15, 15, 45};
    for (int r = 0; r < 4; r++) {
        const double theta = deg[r] * M_PI / 180;
        EXPECT_NEAR(nr_ssb_beam_angle(120, r, 4), theta, 1e-6);
        for (int a = 0; a < 4; a++) {
            const int g = a / 2 * 2;
            EXPECT_NEAR(cell->ssb_precoding[2 * (r * 4 + a)], cos(g * theta), 1e-6) << r << a;
            EXPECT_NEAR(cell->ssb_precoding[2 * (r * 4 + a) + 1], sin(g * theta), 1e-6) << r << a;
        }
    }
    EXPECT_FLOAT_EQ(cell->ssb_power_offset, -3);
    // One SSB points at broadside; the default width is 180 degrees.
    EXPECT_EQ(nr_ssb_beam_angle(180, 0, 1), 0.0f);
    EXPECT_NEAR(nr_ssb_beam_angle(180, 0, 2), -M_PI / 4, 1e-6);
}

TEST_F(NrCellPrecoding, MatrixForm)
{
    auto cell = bare_cell(8, 0x12, 2);
    nr_cell_build_ssb_lists(cell.get());
    nr_cell_build_ssb_precoding(cell.get(), parse("ssb_precoding: [[1, 0.5], [0, -1]]"));
    const float want[8] = {1, 0, 0.5f, 0, 0, 0, -1, 0};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(cell->ssb_precoding[i], want[i]) << i;
    // A matrix of the wrong size ends the start (status 10).
    auto bad = bare_cell(8, 0x12, 2);
    nr_cell_build_ssb_lists(bad.get());
    json_free(root);
    json_parse_ctx_free(ctx);
    const JSONValue *v = parse("ssb_precoding: [[1, 0.5]]");
    const enb_test::Exit e =
            enb_test::run_child([&] { nr_cell_build_ssb_precoding(bad.get(), v); });
    EXPECT_EQ(e.status, 10);
    EXPECT_NE(e.err.find("expecting a matrix of 2x2 real or complex elements"), std::string::npos)
            << e.err;
}

/* ---- The owner of the demodulator ---- */

TEST(NrCellSlotOwner, EveryRecordReachesTheEngineQueueAndListsAreFreed)
{
    auto *enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
    lte_deadline_queue_init(&enb->queue);
    auto *cell = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    cell->cell_common.type = CELL_TYPE_NR;
    cell->cell_common.enb = enb;
    cell->tick = 8;
    cell->tick_step = 4;
    for (int k = 0; k < 3; k++) {
        NrDemodEvent ev = {};
        ev.kind = NR_DEMOD_EV_SLOT;
        ev.slot.frame = 1023;
        ev.slot.slot = (uint8_t)(18 + k);
        ev.slot.slot_flag = k == 1 ? NR_SLOT_SKIPPED : NR_SLOT_NORMAL;
        nr_ul_slot_start(cell, &ev);
    }
    // One event per slot, due at the cell's tick, which steps by 8 >> mu.
    EXPECT_EQ(nr_cell_get_tick(cell), 20);
    int n = 0;
    for (ListHead *pos = enb->queue.posted.next; pos != &enb->queue.posted; pos = pos->next, n++) {
        const EnbEvent *e = container_of(list_entry(pos, DeadlineItem, link), EnbEvent, item);
        EXPECT_EQ(e->kind, ENB_EVENT_NR);
        EXPECT_EQ(e->cell, cell);
        EXPECT_EQ(e->payload.rx.sub_kind, NR_DEMOD_EV_SLOT);
        EXPECT_EQ(e->payload.rx.sfn, 1023);
        EXPECT_EQ(e->payload.rx.sf, 18 + n);
        EXPECT_EQ(e->payload.rx.count, n == 1 ? NR_SLOT_SKIPPED : NR_SLOT_NORMAL);
        EXPECT_EQ(e->item.deadline, 8 + 4 * n);
    }
    EXPECT_EQ(n, 3);
    // Result lists become events too; the queue's end discards them, which
    // frees them (the leak check sees the rest).
    const int kinds[4] = {NR_DEMOD_EV_PUSCH, NR_DEMOD_EV_PUCCH, NR_DEMOD_EV_SRS, NR_DEMOD_EV_PRACH};
    const size_t sizes[4] = {sizeof(NrPuschDesc), sizeof(NrPucchRx), sizeof(NrSrsRx),
                             sizeof(NrPrachOccasion)};
    for (int k = 0; k < 4; k++) {
        NrDemodEvent ev = {};
        ev.kind = kinds[k];
        ev.list.list = tvk_mallocz(sizes[k]);
        ev.list.count = 1;
        nr_ul_slot_start(cell, &ev);
    }
    n = 0;
    for (ListHead *pos = enb->queue.posted.next; pos != &enb->queue.posted; pos = pos->next)
        n++;
    EXPECT_EQ(n, 7);
    // The engine records the slot position of each event it handles.
    nr_cell_slot_event(cell, 7, 3, 0);
    EXPECT_EQ(cell->rx_frame, 7);
    EXPECT_EQ(cell->rx_slot, 3);
    EXPECT_EQ(cell->slot_events, 1);
    lte_deadline_queue_end(&enb->queue);
    tvk_free(cell);
    tvk_free(enb);
}

/* ---- The base station with NR cells ---- */

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

TEST_F(NrCellEnb, TddCellAt30kHz)
{
    build("{cell_id: 5, subcarrier_spacing: 30, ssb_pos_bitmap: '10100000', label: 'x', " +
          nr_cell_keys + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
    ASSERT_EQ(enb->nr_cell_count, 1);
    // mu 1: the engine steps by 4 eighths; phases 0 and 4 expect the cell.
    EXPECT_EQ(enb->step, 4);
    EXPECT_EQ(enb->nr_max_mu, 1);
    EXPECT_EQ(enb->phase_events[0], 1);
    EXPECT_EQ(enb->phase_events[4], 1);
    EXPECT_EQ(enb->phase_events[2], 0);
    EXPECT_EQ(enb->phase_nr_count[0], 1);
    EXPECT_EQ(enb->phase_nr_count[4], 1);
    // The standalone cell pages on the default 128-frame cycle (index 2).
    EXPECT_EQ(enb->nr_paging_cycle_min, 2);
    NrCell *c = nr_cell(0);
    EXPECT_EQ(enb->phase_nr_cells[4][0], c);
    const CellCommon *cm = &c->cell_common;
    EXPECT_EQ(cm->type, CELL_TYPE_NR);
    EXPECT_EQ(cm->cell_id, 5);
    EXPECT_STREQ(cm->label, "x");
    EXPECT_EQ(c->tick_step, 4);
    EXPECT_EQ(c->tick, enb->tick);
    EXPECT_EQ(c->is_tdd, 1);
    EXPECT_EQ(c->mu, 1);
    EXPECT_EQ(c->ul_mu, 1);
    EXPECT_EQ(c->slots_per_frame, 20);
    EXPECT_EQ(c->dl_slots_per_cycle, 20480);
    EXPECT_EQ(c->ssb_width, 20);
    EXPECT_EQ(c->ssb_period, 4); // 20 ms in 5 ms units
    EXPECT_EQ(c->nz_ssb_index_count, 2);
    EXPECT_EQ(c->ssb_index_list[1], 2);
    EXPECT_EQ(c->dl_prb_words, (106 + 64) / 64);
    EXPECT_EQ(c->sa, 1);
    ASSERT_EQ(c->plmn_count, 1);
    EXPECT_NE(c->plmn_list, cfg->nr_cells[0].plmn_list); // own copy
    // NR cell identity: 14 bits of cell identity below a 22-bit... here 28-bit gNB id.
    EXPECT_EQ(c->nr_cell_identity, (UINT64_C(0xabcde) << 8) | 5);
    // The single cell sits at the port's centre.
    EXPECT_EQ(c->dl_offset, 0);
    EXPECT_EQ(c->dl_port_freq, c->dl_freq);
    ASSERT_NE(c->mod, nullptr);
    ASSERT_NE(c->demod, nullptr);
    // TDD arrays: DDDSU.
    for (int s = 0; s < 40; s++) {
        const int k = s % 5;
        EXPECT_EQ(c->tdd.dl_symbs[s], k < 3 ? 14 : k == 3 ? 10 : 0) << s;
        EXPECT_EQ(c->tdd.ul_symbs[s], k == 4 ? 14 : k == 3 ? 2 : 0) << s;
    }
    // The port's symbol intervals: 42 + 10 DL symbols from 0, 2 + 14 UL
    // symbols up to the end of the 70-symbol period.
    const RfPort *port = cm->rf_port;
    EXPECT_EQ(port->is_tdd, 1);
    EXPECT_EQ(port->tdd[0].period, 70);
    EXPECT_EQ(port->tdd[0].count, 1);
    EXPECT_EQ(port->tdd[0].start[0], 0);
    EXPECT_EQ(port->tdd[0].len[0], 52);
    EXPECT_EQ(port->tdd[1].count, 1);
    EXPECT_EQ(port->tdd[1].start[0], 54);
    EXPECT_EQ(port->tdd[1].len[0], 16);
    // N_TA offset of 25600 Tc at the port's rate.
    EXPECT_EQ(port->ta_offset, (int)((25600LL * (port->sample_rate / 1920000) + 512) >> 10));
    // Capacity: RBs x antennas x 108 << mu, above the floors.
    EXPECT_GE(enb->dl_capacity, (uint32_t)(106 * 2 * 108 << 1));
}

TEST_F(NrCellEnb, FddCellAt15kHzKeepsTheStep)
{
    build("{cell_id: 1, band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 15,"
          " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
          " ssb_period: 10, n_id_cell: 3, dmrs_type_a_pos: 3, " NR_TEST_PUCCH
          "pusch: {p0_nominal_with_grant: -84, "
          "msg3_delta_power: 0}, " +
          nr_cell_test::nr_test_pdcch +
          ", " NR_TEST_PRACH ","
          " cipher_algo_pref: [], integ_algo_pref: [], sr_period: 10, drb_config: []}");
    EXPECT_EQ(enb->step, 8);
    EXPECT_EQ(enb->phase_events[0], 1);
    NrCell *c = nr_cell(0);
    EXPECT_EQ(c->is_tdd, 0);
    EXPECT_EQ(c->sa, 0);
    EXPECT_EQ(c->dmrs_type_a_pos, 1);
    EXPECT_EQ(c->tdd.dl_symbs_max, 14);
    EXPECT_EQ(c->tdd.ul_symbs[19], 14);
    EXPECT_EQ(c->cell_common.rf_port->is_tdd, 0);
}

// `channel_dl` of an NR cell: a fading simulator on the carrier's
// sub-carriers, one block per slot of the cell's numerology, from its DL
// antennas into its RX antenna count, handed to the modulator.
TEST_F(NrCellEnb, CellChannelSimulatorGoesToTheModulator)
{
    build("{cell_id: 5, subcarrier_spacing: 30, ssb_pos_bitmap: '10100000', " + nr_cell_keys +
          ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}],"
          " channel_dl: {type: 'epa', freq_doppler: 10}}");
    NrCell *c = nr_cell(0);
    ASSERT_NE(c->fcsim, nullptr);
    EXPECT_EQ(c->fcsim->n_sc, 12 * 106);
    EXPECT_FLOAT_EQ(c->fcsim->scs, 30000.0f);
    EXPECT_EQ(c->fcsim->symbols_per_block, 14);
    EXPECT_FLOAT_EQ(c->fcsim->symbol_duration, 0.0005f / 14);
    EXPECT_EQ(c->fcsim->n_tx, 2);
    EXPECT_EQ(c->fcsim->n_rx, 1);
    ASSERT_NE(c->mod->fcsim, nullptr);
    EXPECT_EQ(c->mod->fcsim->opaque, c->fcsim);
    EXPECT_NE(c->mod->fcsim->update, nullptr);
}

TEST_F(NrCellEnb, WithoutChannelDlNoCellSimulator)
{
    build("{cell_id: 5, subcarrier_spacing: 30, ssb_pos_bitmap: '10100000', " + nr_cell_keys +
          ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
    EXPECT_EQ(nr_cell(0)->fcsim, nullptr);
    EXPECT_EQ(nr_cell(0)->mod->fcsim, nullptr);
}

TEST_F(NrCellEnb, StepFollowsTheFinestNumerology)
{
    // A 60 kHz FR2 cell on port 0 lowers the step to 2; a 15 kHz cell on
    // port 1 after it leaves it there.
    build("{cell_id: 1, rf_port: 0, band: 257, dl_nr_arfcn: 2079165, subcarrier_spacing: 60,"
          " ssb_subcarrier_spacing: 120, n_rb_dl: 66, n_antenna_dl: 1, n_antenna_ul: 1,"
          " ssb_pos_bitmap: {group_presence: '10000000', in_one_group: '10000000'},"
          " ssb_period: 20, n_id_cell: 1, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
          "pusch: {p0_nominal_with_grant: -84, "
          "msg3_delta_power: 0}, " +
          nr_cell_test::nr_test_pdcch +
          ","
          " root_sequence_index: 1, prach: {prach_config_index: 0, msg1_subcarrier_spacing: 60, " NR_TEST_PRACH_KEYS "},"
          " cipher_algo_pref: [], integ_algo_pref: [], sr_period: 0, drb_config: [],"
          " tdd_ul_dl_config: {pattern1: {period: 1.25, dl_slots: 3, dl_symbols: 0, ul_slots: 1,"
          " ul_symbols: 0}}},"
          " {cell_id: 2, rf_port: 1, band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 15,"
          " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
          " ssb_period: 10, n_id_cell: 3, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
          "pusch: {p0_nominal_with_grant: -84, "
          "msg3_delta_power: 0}, " +
          nr_cell_test::nr_test_pdcch +
          ", " NR_TEST_PRACH ","
          " cipher_algo_pref: [], integ_algo_pref: [], sr_period: 1, drb_config: []}],"
          " rf_ports: [{}, {}");
    ASSERT_EQ(enb->nr_cell_count, 2);
    EXPECT_EQ(enb->step, 2);
    EXPECT_EQ(enb->nr_max_mu, 2);
    EXPECT_EQ(nr_cell(0)->fr2, 1);
    EXPECT_EQ(nr_cell(0)->tick_step, 2);
    EXPECT_EQ(nr_cell(1)->tick_step, 8);
    // Phases 0, 2, 4, 6 expect the 60 kHz cell; phase 0 both cells.
    EXPECT_EQ(enb->phase_events[0], 2);
    for (int ph : {2, 4, 6})
        EXPECT_EQ(enb->phase_events[ph], 1) << ph;
    for (int ph : {1, 3, 5, 7})
        EXPECT_EQ(enb->phase_events[ph], 0) << ph;
    EXPECT_EQ(enb->phase_nr_count[0], 2);
    // FR2: N_TA offset 13792 whatever the key.
    EXPECT_EQ(nr_cell(0)->tdd.n_ta_offset, 13792);
    // UE capability enquiries ask for the NR bands of the cells, ascending,
    // and for no E-UTRA band.
    ASSERT_EQ(enb->requested_band_count, 2);
    EXPECT_EQ(enb->requested_bands[0].type, 1);
    EXPECT_EQ(enb->requested_bands[0].band, 1);
    EXPECT_EQ(enb->requested_bands[1].type, 1);
    EXPECT_EQ(enb->requested_bands[1].band, 257);
    EXPECT_EQ(enb->requested_nr_present, 1);
    EXPECT_EQ(enb->requested_eutra_present, 0);
}

// Joint detection of co-scheduled PUSCHs: off by default, on with the
// initial BWP's `pusch` key, and a value that is no boolean ends the start.
TEST_F(NrCellEnb, MuMimoEnableDefaultsOff)
{
    build("{cell_id: 5, subcarrier_spacing: 30, ssb_pos_bitmap: '10100000', " + nr_cell_keys +
          ", pusch: {irc: false}}");
    EXPECT_EQ(nr_cell(0)->mu_mimo_enable, 0);
}

TEST_F(NrCellEnb, MuMimoEnableSet)
{
    build("{cell_id: 5, subcarrier_spacing: 30, ssb_pos_bitmap: '10100000', " + nr_cell_keys +
          ", pusch: {mu_mimo_enable: true}}");
    EXPECT_EQ(nr_cell(0)->mu_mimo_enable, 1);
    EXPECT_NE(nr_cell(0)->demod, nullptr);
}

TEST_F(NrCellEnb, MuMimoEnableBadValueIsRefused)
{
    for (const char *bad : {"pusch: {mu_mimo_enable: 'yes'}", "pusch: {mu_mimo_enable: 2}",
                            "pusch: true"}) {
        const enb_test::Exit e = enb_test::run_child([&] {
            build(std::string("{cell_id: 5, subcarrier_spacing: 30, ssb_pos_bitmap: '10100000', ") +
                  nr_cell_keys + ", " + bad + "}");
        });
        EXPECT_NE(e.status, 0) << bad;
        EXPECT_NE(e.err.find(std::string(bad).find("mu_mimo") != std::string::npos
                                     ? "field 'mu_mimo_enable': must be a boolean"
                                     : "field 'pusch': must be an object"),
                  std::string::npos)
                << bad << ": " << e.err;
    }
}

} // namespace
