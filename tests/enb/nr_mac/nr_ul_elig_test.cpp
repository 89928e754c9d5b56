// UL eligibility of a UE on a TDD cell (DDDSU at 30 kHz) built in process:
// the outcome codes for a table of UE and slot situations, the flush of the
// UL HARQ processes with their PUSCH marks and references, the PUSCH
// parameters of grants with and without dedicated configuration, and the
// UE's DRX-Config, which tshark (nr-rrc) decodes inside a CellGroupConfig.
#include "enb/nr_mac/nr_ul_elig.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_mac/nr_ul_alloc.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

// The fixture's cell with DRX: on-duration 10 ms, inactivity 100 ms, long
// cycle 40 ms, short cycle 8 ms for 2 cycles.
const std::string cell_text =
        "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + nr_cell_keys +
        ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}],"
        " mac_config: {msg3_max_harq_tx: 5, ul_max_harq_tx: 5, dl_max_harq_tx: 5,"
        " ul_max_consecutive_retx: 30, dl_max_consecutive_retx: 30, periodic_bsr_timer: 20,"
        " retx_bsr_timer: 320, periodic_phr_timer: 500, prohibit_phr_timer: 200,"
        " phr_tx_power_factor_change: 'dB3', sr_prohibit_timer: 0, sr_trans_max: 64,"
        " drx_config: {drx_on_duration_timer_ms: 10, drx_inactivity_timer: 100,"
        " drx_harq_rtt_dl: 28, drx_retransmission_timer_dl: 8, drx_retransmission_timer_ul: 16,"
        " long_drx_cycle: 40, short_drx_cycle: 8, drx_short_cycle_timer: 2}}}";

// Builds the cell and picks one DCI slot with the k2 of its PUSCH for the tests to share; the
// PUSCH slot, called target in them, is slot + k2. The fixture object is new for each test, so the
// search runs again each time.
class NrUlElig : public NrCellEnb
{
  protected:
    void SetUp() override
    {
        build(cell_text);
        cell = nr_cell(0);
        // A DCI slot with a PUSCH target at least two slots ahead.
        const int n20 = 20 << cell->mu;
        // The search covers 20 ms, 40 slots at 30 kHz, and stops at the first match because slot
        // is then no longer negative. A k2 of at least 2 leaves a slot between DCI and PUSCH, so
        // the gap at target - 1 in OutcomeCodes does not cover the DCI slot as well.
        for (int s = 0; s < n20 && slot < 0; s++)
            if (cell->harq.slot[s].n_pusch > 0 && cell->harq.slot[s].pusch_k2[0] >= 2) {
                slot = 40 * n20 + s; // away from slot 0, for the windows below
                k2 = cell->harq.slot[s].pusch_k2[0];
            }
        ASSERT_GE(slot, 0);
        // nr_ul_can_sched_ue is given k2 but no slot, so the DCI slot has to reach it through the
        // cell.
        cell->cur_slot = slot;
    }
    // A failed allocation is reported with EXPECT, because ASSERT works only in functions
    // returning void. The callers therefore check for null themselves, and they release the UE
    // with nr_ue_free.
    NrUeCtx *connected_ue()
    {
        NrUeCtx *u = nr_ue_alloc1(cell, -1, nullptr, 0, 0);
        EXPECT_NE(u, nullptr);
        if (u)
            enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
        return u;
    }
    NrCell *cell = nullptr;
    // Stays -1 when no slot fits, which SetUp turns into a failure.
    int64_t slot = -1;
    int k2 = 0;
};

// Each case gets a UE of its own, which its set function brings into one situation before the
// eligibility check runs for slot + k2 + k2_delta. Apart from that situation the UE is eligible,
// as the first case shows, so the outcome can be put down to it.
TEST_F(NrUlElig, OutcomeCodes)
{
    const int64_t target = slot + k2; // same numerology in UL and DL
    ASSERT_EQ(cell->ul_mu, cell->mu);
    ASSERT_EQ(nr_cell_slot_dl_symbols(cell, target), 0) << "the target is an UL slot";
    using Set = std::function<void(NrUeCtx *, NrUeServCell *)>;
    // Gives the UE a DRX cycle whose on-duration starts at the given slot modulo the 80 slots of
    // the cycle. The on-duration of 10 ms is 20 slots, so an offset of target puts the PUSCH at
    // position 0, inside it, and target + 30 puts it at position 50, outside.
    auto drx = [this](int64_t offset) {
        return [this, offset](NrUeCtx *u, NrUeServCell *) {
            u->drx_cycle = 80; // 40 ms
            u->drx_offset = (uint16_t)(offset % 80);
            // The filled structure is thrown away. The call is made for what it leaves in the UE,
            // such as drx_in_use and the short-cycle fields, which DrxConfigInACellGroupConfig
            // checks.
            NrRrc_DRX_Config d;
            ASSERT_EQ(nr_ue_fill_drx_config(&d, u, cell), 1);
        };
    };
    // Marks the target slot as taken by a PUSCH of process 0. The repetition count alone decides
    // between the two codes: 2 is expected to give NR_SCHED_REP and 1 to give NR_SCHED_OTR.
    auto pusch_at_target = [target](int n_rep) {
        return [target, n_rep](NrUeCtx *, NrUeServCell *sc) {
            ASSERT_NE(sc->ul.cell, nullptr);
            sc->ul_harq[0].n_rep = (uint8_t)n_rep;
            nr_ue_mark_ul_sched(&sc->ul, target, &sc->ul_harq[0], NR_UL_SCHED_PUSCH);
        };
    };
    struct Case {
        const char *name;
        Set set;
        // Added to the k2 of the slot. A 1 moves the PUSCH to the slot after the target, which the
        // assertion below the table confirms to be a DL slot.
        int k2_delta;
        int want;
    } cases[] = {
            {"Eligible", [](NrUeCtx *, NrUeServCell *) {}, 0, NR_SCHED_OK},
            {"RrcInactive",
             [](NrUeCtx *u, NrUeServCell *) { enb_set_ue_state(&u->c, UE_STATE_INACTIVE); }, 0,
             NR_SCHED_SS},
            {"GapNow",
             [this](NrUeCtx *u, NrUeServCell *) {
                 // A gap of one slot, placed at the DCI slot modulo 40, so it is the reception of
                 // the grant that it hits and not the PUSCH.
                 u->meas_gap[0] = {(int16_t)(slot % 40), 40, 1, 0};
             },
             0, NR_SCHED_GAP},
            // A gap that ends with the slot before the PUSCH.
            {"GapEndsBeforeTarget",
             [target](NrUeCtx *u, NrUeServCell *) {
                 // The gap touches neither the DCI slot nor the PUSCH slot, yet the grant is
                 // refused, whereas one starting right after the target is accepted. The second
                 // entry of meas_gap is used here, so a check of the first alone would fail.
                 u->meas_gap[1] = {(int16_t)((target - 1) % 40), 40, 1, 0};
             },
             0, NR_SCHED_GAP},
            {"GapAfterTarget",
             [target](NrUeCtx *u, NrUeServCell *) {
                 u->meas_gap[0] = {(int16_t)((target + 1) % 40), 40, 1, 0};
             },
             0, NR_SCHED_OK},
            {"SrWhilePuschUnderWay",
             [](NrUeCtx *u, NrUeServCell *) {
                 // A request state of 1 with a PUSCH already active is expected to give
                 // NR_SCHED_DAT, not a second grant.
                 u->ul_req_state = 1;
                 u->n_ul_active = 1;
             },
             0, NR_SCHED_DAT},
            {"K2IntoADlSlot", [](NrUeCtx *, NrUeServCell *) {}, 1, NR_SCHED_RB},
            {"RepetitionInTheTarget", pusch_at_target(2), 0, NR_SCHED_REP},
            {"PuschAlreadyInTheTarget", pusch_at_target(1), 0, NR_SCHED_OTR},
            {"DrxOnDuration", drx(target), 0, NR_SCHED_OK},
            {"DrxInactive", drx(target + 30), 0, NR_SCHED_DRX},
            {"DrxInactivityTimerRunning",
             [&](NrUeCtx *u, NrUeServCell *sc) {
                 // Starts from the setting that alone gives NR_SCHED_DRX, so that only the running
                 // timer can explain the different outcome.
                 drx(target + 30)(u, sc);
                 u->drx_active_seen = 1;
                 // Ten slots are 5 ms, well within the inactivity timer of 100 ms. The DCI slot
                 // lies at 1600 or later at this numerology, so the difference stays positive.
                 u->drx_last_active = slot - 10;
             },
             0, NR_SCHED_OK},
            {"DrxSrPending",
             [&](NrUeCtx *u, NrUeServCell *sc) {
                 // Again the setting that gives NR_SCHED_DRX, now lifted by the pending SR.
                 drx(target + 30)(u, sc);
                 u->sr_received = 1;
             },
             0, NR_SCHED_OK},
    };
    ASSERT_EQ(nr_cell_slot_dl_symbols(cell, target + 1), 14) << "the slot after is a DL slot";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NrUeCtx *u = connected_ue();
        ASSERT_NE(u, nullptr);
        NrUeServCell *sc = u->serv_cells[0];
        c.set(u, sc);
        EXPECT_EQ(nr_ul_can_sched_ue(cell, cell, sc, k2 + c.k2_delta), c.want);
        // The count was raised by hand with no process behind it, and pusch_at_target left a mark
        // on the carrier. Both are undone before the UE is freed, so the next case finds the
        // target slot unmarked.
        u->n_ul_active = 0;
        nr_ue_free_ul_carrier_sched(&sc->ul);
        nr_ue_free(u);
    }
}

// Flushing: the receptions lose their processes, a process with data waits
// for a new grant, one without becomes free, its PUSCH mark is released;
// with the clear flag every process is free.
TEST_F(NrUlElig, HarqFlush)
{
    // Processes 0, 1, 3 and 5 are set up by hand to cover a reception with data, a waiting
    // retransmission, a reception without data and a process outside the flushed range.
    NrUeCtx *u = connected_ue();
    ASSERT_NE(u, nullptr);
    NrUeServCell *sc = u->serv_cells[0];
    ASSERT_NE(sc->ul.cell, nullptr);
    const int64_t target = slot + k2;
    NrUlDataTransfer *d = sc->ul_harq;
    d[0].state = UL_DT_WAIT_RX;
    d[0].tb_len = 100;
    d[0].n_rep = 1;
    d[0].rx_slot = (int32_t)target;
    d[0].serv_ul = sc->ul.cur_ul_bwp;
    nr_ue_mark_ul_sched(&sc->ul, target, &d[0], NR_UL_SCHED_PUSCH);
    d[1].state = UL_DT_WAIT_RETX;
    d[1].tb_len = 50;
    d[3].state = UL_DT_WAIT_RX;
    d[3].tb_len = 0;
    d[3].rx_slot = (int32_t)target + 5;
    d[5].state = UL_DT_WAIT_RX; // beyond the count
    d[5].tb_len = 10;
    // Counts the receptions among processes 0 to 3, which are 0 and 3. Process 1 only waits for a
    // grant, and process 5 is left out because the first flush does not reach it. The flush has to
    // bring both counters down to 0.
    sc->n_ul_active = 2;
    u->n_ul_active = 2;
    sc->ul_harq_in_use = 4;
    // Lives on the stack while linked into the carrier's list, so the flush has to unlink it as
    // well as clear its pointer; the list is checked to be empty afterwards.
    NrUlHarqRef ref = {};
    ref.dt = &d[0];
    list_add_tail(&ref.link, &sc->ul_harq_refs);
    // Shows that the mark of process 0 really blocks the slot; without this the result of 1 after
    // the flush would prove nothing.
    ASSERT_EQ(nr_ul_sched_entries_allow(&sc->ul, slot + k2), 0);

    nr_ul_harq_flush(sc, 0, 4);
    EXPECT_EQ(d[0].state, (uint32_t)UL_DT_WAIT_RETX);
    EXPECT_EQ(d[1].state, (uint32_t)UL_DT_WAIT_RETX);
    EXPECT_EQ(d[3].state, (uint32_t)UL_DT_NONE);
    EXPECT_EQ(d[5].state, (uint32_t)UL_DT_WAIT_RX);
    EXPECT_EQ(ref.dt, nullptr);
    EXPECT_TRUE(list_empty(&sc->ul_harq_refs));
    EXPECT_EQ(sc->n_ul_active, 0);
    EXPECT_EQ(u->n_ul_active, 0);
    EXPECT_EQ(nr_ul_sched_entries_allow(&sc->ul, slot + k2), 1);

    // Now the range is the full process count and the clear flag is set, so process 0 loses the
    // data that the first flush had kept for a retransmission.
    nr_ul_harq_flush(sc, 1, sc->n_ul_harq_process);
    for (int i = 0; i < sc->n_ul_harq_process; i++) {
        EXPECT_EQ(d[i].state, (uint32_t)UL_DT_NONE) << i;
        EXPECT_EQ(d[i].tb_len, 0) << i;
    }
    nr_ue_free(u);
}

// PUSCH parameters (TS 38.214 6.1.4.1 MCS tables, 6.2.2 DMRS CDM groups
// without data: 2 with transform precoding or more than 2 symbols of a
// fallback grant, or more than two layers).
TEST_F(NrUlElig, PuschParams)
{
    // The inputs come first, then the expected results. A want_add_pos of -1 means that the
    // additional DMRS position has to equal the one configured in the BWP. Without dedicated
    // configuration msg3_tp selects transform precoding and mcs_table is ignored; with it, tp and
    // the configured tables count.
    struct Case {
        const char *name;
        int dedicated, tp, msg3_tp, mcs_table, mcs_table_tp, n_layer, ports, n_symb;
        int want_tp, want_table, want_cdm, want_layers, want_add_pos;
    } cases[] = {
            {"FallbackShort", 0, 0, 0, 1, 0, 0, 1, 2, 0, NR_MCS_TABLE_64QAM, 1, 1, 2},
            {"FallbackLong", 0, 0, 0, 1, 0, 0, 1, 12, 0, NR_MCS_TABLE_64QAM, 2, 1, 2},
            {"FallbackTp", 0, 0, 1, 0, 0, 0, 1, 2, 1, NR_MCS_TABLE_TP_64QAM, 2, 1, 2},
            {"Dedicated256", 1, 0, 1, 1, 0, 0, 1, 12, 0, NR_MCS_TABLE_256QAM, 1, 1, -1},
            {"DedicatedTpLowSe", 1, 1, 0, 0, 2, 0, 1, 12, 1, NR_MCS_TABLE_TP_64QAM_LOW_SE, 2, 1,
             -1},
            {"FixedRank2", 1, 0, 0, 0, 0, 2, 2, 12, 0, NR_MCS_TABLE_64QAM, 1, 2, -1},
            {"FixedRankAboveThePorts", 1, 0, 0, 0, 0, 4, 2, 12, 0, NR_MCS_TABLE_64QAM, 1, 1, -1},
    };
    NrUeCtx *u = connected_ue();
    ASSERT_NE(u, nullptr);
    const NrUeUlCarrier *ul = &u->serv_cells[0]->ul;
    // The same row serves the whole table. FallbackShort and FallbackLong differ only in the
    // n_symb argument, 2 against 12, and that moves the CDM groups without data from 1 to 2.
    NrPuschTdra row = {0, (uint8_t)k2, 0, 12};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so the settings of one case reach neither the cell's own BWP nor the next case.
        NrUlBwp bwp = cell->ul_bwp[0];
        bwp.tf_precoding = (uint8_t)c.tp;
        bwp.msg3_tf_precoding = (uint8_t)c.msg3_tp;
        bwp.mcs_table = (uint8_t)c.mcs_table;
        bwp.mcs_table_tp = (uint8_t)c.mcs_table_tp;
        // 0 fixes no rank and is expected to give one layer. A fixed rank of 2 on 2 ports is used
        // as it is, while 4 on 2 ports falls back to one layer.
        bwp.n_layer = (uint8_t)c.n_layer;
        bwp.tx_config = 0;
        bwp.cb_srs_ports = (uint8_t)c.ports;
        bwp.tpmi = 0;
        NrPuschParams p;
        nr_ul_get_pusch_params(&p, c.dedicated, ul, &bwp, &row, c.n_symb, slot + k2);
        EXPECT_EQ(p.tf_precoding, c.want_tp);
        EXPECT_EQ(p.mcs_table, c.want_table);
        EXPECT_EQ(p.n_cdm_no_data, c.want_cdm);
        EXPECT_EQ(p.n_layer, c.want_layers);
        EXPECT_EQ(p.sri, 1);
        for (int i = 0; i < c.want_layers; i++)
            EXPECT_EQ(p.ports[i], i);
        if (c.want_add_pos >= 0)
            EXPECT_EQ(p.dmrs_add_pos, c.want_add_pos);
        else
            EXPECT_EQ(p.dmrs_add_pos, bwp.dmrs[0].add_pos);
    }
    nr_ue_free(u);
}

// The DRX-Config of a UE whose DRX offset is 7 slots at 30 kHz: start
// offset 3 ms and drx-SlotOffset 16/32 ms in the long cycle of 40 ms, with
// the cell's timers, as tshark decodes it in a CellGroupConfig; without
// DRX nothing is filled.
TEST_F(NrUlElig, DrxConfigInACellGroupConfig)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        NORVEX_SKIP("tshark not found");
    ASSERT_EQ(cell->mu, 1);
    NrUeCtx *u = connected_ue();
    ASSERT_NE(u, nullptr);
    // Not initialised, so the zero checks below hold only if the function clears the structure
    // even when it returns 0.
    NrRrc_DRX_Config none;
    EXPECT_EQ(nr_ue_fill_drx_config(&none, u, cell), 0); // no DRX offset placed
    EXPECT_EQ(u->drx_in_use, 0);
    EXPECT_EQ(none.shortDRX_present, 0u);
    EXPECT_EQ(none.drx_InactivityTimer, 0u);

    u->drx_cycle = 80;
    // Seven slots of 0.5 ms are 3.5 ms: 3 whole milliseconds, and 0.5 ms left as 16/32. The short
    // cycle of 16 slots keeps 7 mod 16 = 7.
    u->drx_offset = 7;
    auto *cg =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    cg->cellGroupId = 0;
    cg->mac_CellGroupConfig_present = 1;
    NrRrc_MAC_CellGroupConfig &mc = cg->mac_CellGroupConfig;
    mc.drx_Config.choice = 1; // setup
    // The return value, 1 when filled and 0 without DRX, doubles as the presence flag of the
    // optional field.
    mc.drx_Config_present = (uint32_t)nr_ue_fill_drx_config(&mc.drx_Config.u.setup, u, cell);
    EXPECT_EQ(mc.drx_Config_present, 1u);
    EXPECT_EQ(u->drx_in_use, 1);
    EXPECT_EQ(u->drx_short_period, 16); // 8 ms
    EXPECT_EQ(u->drx_short_offset, 7);
    mc.phr_Config_present = 0;
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    // Checked before encoding, so that a value out of range is reported with its path in the
    // structure.
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_CellGroupConfig, cg, &err), 1)
            << err.path << ": " << err.message;
    uint8_t *cg_buf = nullptr;
    const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
    // The encoded bytes are in a buffer of their own, so the value can go before the length is
    // asserted and is not leaked when that fails.
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    ASSERT_GT(cg_len, 0);
    auto *msg =
            static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    // Alternative 0 at each level selects c1, then rrcReconfiguration, then its first critical
    // extension; the references taken below rely on these choices.
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    auto &reconf = msg->message.u.c1.u.rrcReconfiguration;
    reconf.rrc_TransactionIdentifier = 1;
    reconf.criticalExtensions.choice = 0;
    auto &ies = reconf.criticalExtensions.u.rrcReconfiguration;
    ies.secondaryCellGroup_present = 1;
    // The field is an octet string holding an already encoded CellGroupConfig, which is why that
    // was encoded first. The bytes are copied so that the message has its own buffer, and cg_buf
    // is freed separately.
    ies.secondaryCellGroup.buf = static_cast<uint8_t *>(asn1_mallocz((size_t)cg_len));
    memcpy(ies.secondaryCellGroup.buf, cg_buf, (size_t)cg_len);
    ies.secondaryCellGroup.len = (uint64_t)cg_len;
    asn1_free(cg_buf);
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, msg);
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    ASSERT_GT(len, 0);
    const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", buf, (size_t)len);
    asn1_free(buf);
    // The strings have to appear in this order. ms40: 3 is the long cycle with its start offset,
    // and the slot offset of 16 supplies the remaining half millisecond.
    nr_rrc_pcap::expect_in_order(
            out, {"drx-Config: setup", "milliSeconds: ms10", "drx-InactivityTimer: ms100",
                  "drx-HARQ-RTT-TimerDL: 28", "drx-RetransmissionTimerDL: sl8",
                  "drx-RetransmissionTimerUL: sl16", "ms40: 3", "drx-ShortCycle: ms8",
                  "drx-ShortCycleTimer: 2", "drx-SlotOffset: 0.5 ms (16)"});
    nr_ue_free(u);
}

} // namespace
