// Start options of the NR cells: the defaults and stored values of a cell
// built in-process, the boosted test-mode PDSCH against its rule written out
// here, the common PUCCH rows of TS 38.213 Table 9.2.1-1, and the real
// program (dry run) on variants of the shipped standalone configuration,
// each with its exit status and error text.
#include "enb/nr_cell/nr_start_opts.h"

#include "nr_cell_fixture.h"
#include "test_program.h"
#include "test_util.h"

#include "common/asn1.h"
#include "enb/lte_cell/cell_keys.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::nr_test_drb9;
using nr_cell_test::NrCellEnb;

// The leading comma lets this be appended to a key list that ends without one. StartOptionDefaults
// appends it and expects sa to be 1; StartOptionValues leaves plmn_list out and expects 0.
const std::string sa_plmn = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]";

/* ---- in-process ---- */

TEST_F(NrCellEnb, StartOptionDefaults)
{
    // Keys tested below are left out of this text on purpose: adding one here would turn its check
    // from a default into a stored value.
    build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + nr_cell_keys +
          sa_plmn + "}");
    NrCell *c = nr_cell(0);
    const CellCommon *cm = &c->cell_common;
    EXPECT_EQ(c->sa, 1);
    EXPECT_EQ(c->inactivity_timer, 10000);
    EXPECT_EQ(cm->cell_barred, 0);
    EXPECT_EQ(c->intra_freq_reselection, 1);
    EXPECT_EQ(c->q_rx_lev_min, -70);
    EXPECT_EQ(c->delta_rx_lev_min, 0);
    EXPECT_EQ(c->q_qual_min, 0);
    EXPECT_EQ(c->sib1_repetition_period, 2);
    EXPECT_EQ(c->sib_enable, 1);
    EXPECT_EQ(c->pws_max_segment_len, 32);
    EXPECT_EQ(c->pws_si_periodicity, 1); // 16 frames
    EXPECT_EQ(c->mbs.enabled, 0);
    EXPECT_EQ(c->direct_to_cell, 0);
    // The whole array is checked, not just the entry of the configured band, so unused entries
    // must hold the same defaults.
    for (int b = 0; b < NR_CELL_MAX_BANDS; b++) {
        EXPECT_EQ(c->p_max[b], -127) << b;
        EXPECT_EQ(c->additional_spectrum_emission[b], 255) << b;
    }
    EXPECT_EQ(c->high_speed_meas_flag, 0);
    EXPECT_EQ(cm->ue_count_max, 500);
    // The context limit is three times the UE limit: 3 x 500 = 1500 here, and 3 x 10 = 30 in
    // StartOptionValues, where only ue_count_max is given.
    EXPECT_EQ(cm->ue_ctx_count_max, 1500);
    EXPECT_EQ(cm->erab_count_max, 1500);
    EXPECT_EQ(c->tm_pdsch.enabled, 0);
    EXPECT_EQ(c->test_mode.type, NR_TEST_MODE_NONE);
    EXPECT_EQ(c->test_mode.rnti, -1);
    EXPECT_EQ(cm->test_mode_rnti, -1);
    EXPECT_EQ(c->pdsch_harq_ack_codebook, 0);
    EXPECT_EQ(c->pdsch_harq_ack_max, INT32_MAX);
    EXPECT_EQ(c->sr_period, 0);
    EXPECT_EQ(c->sr_offset, -1);
    EXPECT_EQ(c->simultaneous_sr_csi, 0);
    EXPECT_EQ(c->sul_config.type, 0);
    EXPECT_EQ(cm->rar_backoff_index, -1);
    // Stored as the index in the RRC list 50, 100, 150, 200, 500, 1000, 2000, 10000 ms, not as
    // milliseconds. Hence 1000 gives 5, 10000 gives 7 in StartOptionValues, and 300, which is not
    // in the list, is refused in RefusedValues.
    EXPECT_EQ(c->t304, 5); // 1000 ms
    EXPECT_EQ(c->rrc_redirect_count, 0);
    EXPECT_EQ(cm->ignore_ue_as_release, 0);
    EXPECT_FLOAT_EQ(c->gbr_ul_ratio, 0.8f);
    EXPECT_FLOAT_EQ(c->gbr_dl_ratio, 0.8f);
    EXPECT_FLOAT_EQ(cm->gbr_init_ul_bits_per_re, 2);
    EXPECT_FLOAT_EQ(cm->gbr_init_dl_bits_per_re, 2);
    EXPECT_EQ(c->alternate_retx_scheme, 0);
    EXPECT_EQ(c->reconf_sync_cfra, 0);
    EXPECT_EQ(c->ho_cfra, 0);
    for (int i = 0; i < 3; i++) {
        // t-PollRetransmit 45 ms, pollPDU/pollByte infinity, maxRetx 8,
        // t-Reassembly 35 ms, t-StatusProhibit 0 ms.
        EXPECT_EQ(rrc_nr_t_poll_retransmit[c->srb_config[i].t_poll_retransmit], 45);
        // The SRB fields hold table indexes, so the checks read the value back through the RRC
        // table. That keeps them independent of the order of the table; an entry of 0 in the two
        // poll tables stands for infinity.
        EXPECT_EQ(rrc_nr_poll_pdu[c->srb_config[i].poll_pdu], 0);
        EXPECT_EQ(rrc_nr_poll_byte_kb[c->srb_config[i].poll_byte], 0);
        EXPECT_EQ(rrc_max_retx[c->srb_config[i].max_retx_threshold], 8);
        EXPECT_EQ(rrc_nr_t_reassembly[c->srb_config[i].t_reassembly], 35);
        EXPECT_EQ(rrc_t_status_prohibit[c->srb_config[i].t_status_prohibit], 0);
    }
    EXPECT_EQ(c->explicit_srb_config, 0);
    ASSERT_EQ(c->drb_config_count, 1);
    EXPECT_EQ(c->drb_config[0].qi, 9);
    EXPECT_EQ(c->unsupported_5qi_fallback, 1);
    EXPECT_EQ(cm->scell_count, 0);
    EXPECT_EQ(cm->forced_scells_index_start, 0);
    // Common PUCCH row 0 (first symbol 12) fits the 2 UL symbols of the
    // special slot and the UL slot.
    EXPECT_EQ(c->ul_bwp0_pucch_common_index, 0);
    // Row 0 starts at symbol 12 of a 14-symbol slot, which leaves 14 - 12 = 2 symbols.
    EXPECT_EQ(c->common_pucch_len, 2);
    EXPECT_EQ(c->nr_dc_scg_count, 0);
    EXPECT_EQ(c->eps_fallback_target, nullptr);
    EXPECT_EQ(c->eps_fallback_preferred_method, 1);
    EXPECT_EQ(c->emergency_fallback_preferred_method, 2);
    EXPECT_EQ(c->forced_ue_nr_cap, nullptr);
    EXPECT_EQ(c->rrc_release_cell_reselection_priorities, nullptr);
}

// A minimal FDD cell of identifier @p id on RF port id / 2, for the cells
// another cell names.
std::string
other(int id)
{
    // Identifiers 3, 5 and 6 give RF ports 1, 2 and 3 by integer division, which keeps these cells
    // off port 0 and apart from each other. Two identifiers such as 2 and 3 would share a port.
    // The physical identity 10 + id also differs from the 3 used by the cell under test.
    return "{cell_id: " + std::to_string(id) + ", rf_port: " + std::to_string(id / 2) +
           ", band: 3, dl_nr_arfcn: 368500, subcarrier_spacing: 15,"
           " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
           " ssb_period: 10, n_id_cell: " +
           std::to_string(10 + id) +
           ", dmrs_type_a_pos: 2, " NR_TEST_PUCCH
           "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}, " +
           nr_cell_test::nr_test_pdcch +
           ", " NR_TEST_PRACH ","
           " cipher_algo_pref: [], integ_algo_pref: [], sr_period: 5, drb_config: []}";
}

// Gives a non-default value to many of the options checked in StartOptionDefaults. The text passed
// to build closes a cell list it did not open and ends inside an open rf_ports list, because the
// fixture puts its own text around it; the brackets must stay unbalanced in just this way. The
// four rf_ports entries serve port 0 of the first cell and ports 1 to 3 of the cells from other().
TEST_F(NrCellEnb, StartOptionValues)
{
    // An FDD cell on band n3, which has a SUL counterpart.
    build("{cell_id: 2, band: 3, dl_nr_arfcn: 368500, subcarrier_spacing: 15,"
          " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
          " ssb_period: 10, n_id_cell: 3, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
          "pusch: {p0_nominal_with_grant: -84, "
          "msg3_delta_power: 0}, " +
          nr_cell_test::nr_test_pdcch +
          ", " NR_TEST_PRACH ","
          " cipher_algo_pref: [], integ_algo_pref: [], sr_period: 5, serve_as_sul: true,"
          " p_max: [-127], additional_spectrum_emission: -1, high_speed_config:"
          " {high_speed_meas_flag: true}, ue_count_max: 10, drb_count_max: 7,"
          " test_mode: {type: 'load', ue_count: 10, random_data: true},"
          " tm_pdsch: {rb_start: 0, l_crb: 25, mcs: 10, boosted_ratio: 0.5, boosted_power: 3,"
          " deboosted_mcs: 5}, pdsch_harq_ack_codebook: 'semi_static', pdsch_harq_ack_max: 2,"
          " scell_list: [{cell_id: 3}], scells_activation: 'mac_ce',"
          " forced_scells_index_start: 4, rar_backoff_index: 3, t304: 10000,"
          " gbr_ul_ratio: 0.5, alternate_retx_scheme: true, explicit_srb_config: true,"
          " srb_config: [{id: 3, pollPDU: 8}], nr_dc_scg_cell_list: [{cell_id: 5}, {cell_id: 6}],"
          " ncell_list: [{rat: 'eutra', n_id_cell: 1, dl_earfcn: 3350, allowed_meas_bandwidth: 100,"
          " antenna_port_1: false, cell_id: 0x1a2d001, tac: 1, eps_fallback_target: true},"
          " {rat: 'eutra', n_id_cell: 2, dl_earfcn: 3350, allowed_meas_bandwidth: 50,"
          " antenna_port_1: true, cell_id: 0x1a2d002, tac: 1, emergency_fallback_target: true}],"
          " drb_config: [" +
          nr_test_drb9 +
          "]},"
          // The SCell and the NR-DC candidates the cell names.
          + other(3) + "," + other(5) + "," + other(6) + "], rf_ports: [{}, {}, {}, {}");
    NrCell *c = nr_cell(0);
    const CellCommon *cm = &c->cell_common;
    EXPECT_EQ(c->sa, 0);
    EXPECT_EQ(cm->cell_barred, 1); // without SIB1: barred unless told otherwise
    EXPECT_EQ(c->intra_freq_reselection, 1);
    EXPECT_EQ(c->p_max[0], -127);
    // The configured -1 is stored as 255, the same value an absent key gives.
    EXPECT_EQ(c->additional_spectrum_emission[0], 255);
    EXPECT_EQ(c->high_speed_meas_flag, 1);
    EXPECT_EQ(cm->ue_count_max, 10);
    EXPECT_EQ(cm->ue_ctx_count_max, 30);
    // drb_count_max sets this limit directly, so it does not follow from the 10 UEs.
    EXPECT_EQ(cm->erab_count_max, 7);
    EXPECT_EQ(c->test_mode.type, NR_TEST_MODE_LOAD);
    EXPECT_EQ(c->test_mode.ue_count, 10);
    // The configuration names no direction for the load test, so both are expected to be on.
    EXPECT_EQ(c->test_mode.dl, 1);
    EXPECT_EQ(c->test_mode.ul, 1);
    EXPECT_EQ(cm->random_data, 1);
    EXPECT_EQ(c->pdsch_harq_ack_codebook, 1);
    // The value 2 is needed next to the semi-static codebook and scell_list: the CaWithOneAck case
    // has the same pair without it and is refused.
    EXPECT_EQ(c->pdsch_harq_ack_max, 2);
    EXPECT_EQ(c->sr_period, 5);
    EXPECT_EQ(c->sul_config.type, NR_SUL_SERVE);
    EXPECT_EQ(c->sul_config.band, 80); // n80 carries the SUL of band 3
    EXPECT_EQ(c->sul_config.p_max, -127);
    EXPECT_EQ(cm->scell_count, 1);
    EXPECT_EQ(cm->scells_activation, 0);
    EXPECT_EQ(cm->forced_scells_index_start, 4);
    EXPECT_EQ(cm->rar_backoff_index, 3);
    EXPECT_EQ(c->t304, 7);
    EXPECT_FLOAT_EQ(c->gbr_ul_ratio, 0.5f);
    EXPECT_EQ(c->alternate_retx_scheme, 1);
    EXPECT_EQ(c->explicit_srb_config, 1);
    // SRB identifiers start at 1, so id 3 is entry 2 of the array. Entry 0 is checked next to show
    // that an override for one SRB leaves the default of another alone.
    EXPECT_EQ(rrc_nr_poll_pdu[c->srb_config[2].poll_pdu], 8);
    EXPECT_EQ(rrc_nr_poll_pdu[c->srb_config[0].poll_pdu], 0);
    ASSERT_EQ(c->nr_dc_scg_count, 2);
    // The second element is checked because it shows both that the list was read past its first
    // entry and that its order was kept.
    EXPECT_EQ(c->nr_dc_scg_cell_ids[1], 6);
    // The targets are picked by their flags, not by position. The two neighbours share frequency
    // and tac, so n_id_cell tells which one the pointer refers to. The assertion must come first,
    // as the next line dereferences the pointer.
    ASSERT_NE(c->eps_fallback_target, nullptr);
    EXPECT_EQ(c->eps_fallback_target->n_id_cell, 1);
    ASSERT_NE(c->emergency_fallback_target, nullptr);
    EXPECT_EQ(c->emergency_fallback_target->n_id_cell, 2);
    // The neighbour entry has no such key, so -1 marks it as absent.
    EXPECT_EQ(c->emergency_fallback_target->csg_id, -1);
    // The FDD cell fits every common PUCCH row: none is checked without SIB1.
    EXPECT_EQ(c->common_pucch_len, 0);

    // tm_pdsch: RBG size 2 for 25 RBs; RBGs 1, 3, 5, 7, 9 and 11 boosted,
    // the deboosted amplitude keeps the power of 25 RBs at amplitude 1.
    const NrTmPdsch &t = c->tm_pdsch;
    EXPECT_EQ(t.enabled, 1);
    EXPECT_EQ(t.boosted, 1);
    EXPECT_EQ(t.deboosted_mcs, 5);
    // Must be an assertion: the loop below reads six ranges, and fewer would make it compare
    // entries that were not filled.
    ASSERT_EQ(t.boosted_rbs.n_ranges, 6);
    for (int i = 0; i < 6; i++) {
        // With two RBs per RBG, RBG k starts at RB 2k. The boosted RBGs 1, 3, 5 and so on
        // therefore start at RBs 2, 6, 10 up to 22. They cover 6 x 2 = 12 RBs and leave 25 - 12 =
        // 13, the last RBG holding a single RB.
        EXPECT_EQ(t.boosted_rbs.ranges[i].start, 2 + 4 * i) << i;
        EXPECT_EQ(t.boosted_rbs.ranges[i].len, 2) << i;
    }
    EXPECT_EQ(t.boosted_rbs.n_prb, 12);
    EXPECT_EQ(t.deboosted_rbs.n_prb, 13);
    // Decibels of power become an amplitude through a divisor of 20. For 3 dB this is about
    // 1.4125, or 1.995 in power, so the 12 boosted RBs use about 23.94 of the 25 units. The
    // remaining 1.06 is shared by 13 RBs, a deboosted amplitude near 0.285.
    const double a = pow(10.0, 3 / 20.0);
    EXPECT_NEAR(t.boosted_amp, a, 1e-6);
    EXPECT_NEAR(12 * t.boosted_amp * t.boosted_amp + 13 * t.deboosted_amp * t.deboosted_amp, 25,
                1e-4);
}

// Reads an MBS broadcast with two sessions and two MRBs. In each pair one entry leaves out what
// the other states, so stated values and fallbacks are checked side by side.
TEST_F(NrCellEnb, MbsBroadcast)
{
    build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + nr_cell_keys +
          sa_plmn +
          ", mbs: {broadcast: {mcch: {repetition_period: 8, mcs: 5, al_index: 2},"
          " mtch: {sessions: [{tmgi: {plmn: '00101', service_id: 0x123456},"
          " nid: {nid_value: '00000000ab'}, mcs: 7}, {tmgi: {plmn: '001010', service_id: 2}}],"
          " default_mcs: 4, default_al_index: 1}, sib20: {si_periodicity: 16},"
          " mrb: [{\"5qi\": 7, pdcp_config: {pdcp_SN_SizeDL: 12, t_Reordering: 40},"
          " rlc_config: {sn_FieldLength: 6, t_Reassembly: 50}}, {\"5qi\": 200,"
          " pdcp_config: {pdcp_SN_SizeDL: 18, headerCompression: {maxCID: 16,"
          " profile0x0001: true, profile0x0002: false}}, rlc_config: {sn_FieldLength: 12},"
          " \"5qi_qos\": {priority_level: 9}, tx_fifo_size: 4096}]}}}");
    const NrMbsBroadcast &b = nr_cell(0)->mbs;
    EXPECT_EQ(b.enabled, 1);
    // The periods are stored as positions in lists of powers of two. The repetition list starts at
    // 1 frame, so 8 = 2^3 is entry 3.
    EXPECT_EQ(b.mcch_repetition_period, 3); // 8 frames
    EXPECT_EQ(b.mcch_repetition_offset, 0);
    EXPECT_EQ(b.mcch_window_start_slot, 1);
    EXPECT_EQ(b.mcch_window_duration, 8);     // 1 slot with one transmitted SSB
    // The configuration gives no modification period. This list starts at 2 frames, one step later
    // than the repetition list, so 128 = 2^7 is entry 6 and not 7.
    EXPECT_EQ(b.mcch_modification_period, 6); // 128 frames
    EXPECT_EQ(b.mcch_mcs, 5);
    EXPECT_EQ(b.mcch_al_index, 2);
    EXPECT_EQ(b.mtch_ssb_mapping_window, 0); // 10 ms
    EXPECT_EQ(b.mtch_max_l_crb, 106);
    ASSERT_EQ(b.session_count, 2);
    EXPECT_EQ(b.sessions[0].service_id, 0x123456u);
    EXPECT_EQ(b.sessions[0].nid_present, 1);
    // nid_value has ten hexadecimal digits, that is 40 bits. The mask compares those 40 bits and
    // leaves the upper bits of the field unchecked.
    EXPECT_EQ(b.sessions[0].nid & 0xffffffffffull, 0xabull);
    EXPECT_EQ(b.sessions[0].mcs, 7);
    EXPECT_EQ(b.sessions[0].al_index, 1); // the MTCH default
    // Session 1 states no MCS, so it takes default_mcs 4, while session 0 above keeps its own 7.
    EXPECT_EQ(b.sessions[1].mcs, 4);
    EXPECT_EQ(b.sessions[1].nid_present, 0);
    EXPECT_EQ(b.sib20_si_periodicity, 1);
    ASSERT_EQ(b.mrb_count, 2);
    EXPECT_EQ(b.mrb[0].qi, 7);
    EXPECT_EQ(b.mrb[0].pdcp_sn_12, 1);
    // The first MRB has no headerCompression key. The second has one with maxCID 16, which turns
    // rohc on further down.
    EXPECT_EQ(b.mrb[0].rohc, 0);
    EXPECT_EQ(b.mrb[0].t_reordering_present, 1);
    EXPECT_EQ(rrc_nr_mrb_t_reordering[b.mrb[0].t_reordering], 40);
    EXPECT_EQ(b.mrb[0].rlc_sn_6, 1);
    EXPECT_EQ(rrc_nr_t_reassembly[b.mrb[0].t_reassembly], 50);
    EXPECT_EQ(b.mrb[0].qos.priority_level, 70); // TS 23.501: 5QI 7
    // The first MRB gives no FIFO size and gets 10 x 1024 x 1024 bytes; the second states 4096.
    EXPECT_EQ(b.mrb[0].tx_fifo_size, 10485760);
    EXPECT_EQ(b.mrb[1].pdcp_sn_12, 0);
    EXPECT_EQ(b.mrb[1].rohc, 1);
    EXPECT_EQ(b.mrb[1].max_cid, 16);
    // The timer is left out for the second MRB, so the presence flag has to be 0; its index is not
    // looked at.
    EXPECT_EQ(b.mrb[1].t_reassembly_present, 0);
    // 5QI 200 has no standardised characteristics, so the priority comes from the 5qi_qos block of
    // the configuration. 5QI 7 above needs no such block.
    EXPECT_EQ(b.mrb[1].qos.priority_level, 9);
    EXPECT_EQ(b.mrb[1].tx_fifo_size, 4096);
}

// The boosted RBGs by the rule: with g = (rb_start mod P) + l_crb,
// n = min(floor((g - P) / P / 2) + 1, floor(l_crb x ratio / P)), RBG
// floor(g / P) - 1 and the odd RBGs below 2n - 2.
TEST(NrTmPdsch, BoostedRbgs)
{
    // Expected RBG lists worked out by hand from the rule above. For {0, 25, 2, 0.5}, g is 25 and
    // n = min(floor(23 / 2 / 2) + 1, floor(12.5 / 2)) = min(6, 6) = 6, which gives RBG 12 - 1 = 11
    // and the odd ones below 10. With ratio 0.2 the second term falls to floor(5 / 2) = 2, leaving
    // RBG 11 and RBG 1.
    struct Case {
        int rb_start, l_crb, P;
        double ratio;
        std::vector<int> rbgs;
    } const cases[] = {
            {0, 25, 2, 0.5, {1, 3, 5, 7, 9, 11}},
            {0, 25, 2, 0.2, {1, 11}},
            {1, 24, 2, 0.5, {1, 3, 5, 7, 9, 11}},
            {0, 106, 8, 0.5, {1, 3, 5, 7, 9, 12}},
            {0, 3, 2, 0.5, {}}, // n = 0: nothing to boost
    };
    for (const Case &c : cases) {
        uint32_t bm = 0;
        const int n = nr_tm_pdsch_boosted_rbgs(&bm, c.rb_start, c.l_crb, c.P, c.ratio);
        // Number of RBGs the allocation touches, rounded up and counted from the start of its
        // first RBG: (0 + 25 + 1) / 2 = 13 and (0 + 106 + 7) / 8 = 14.
        const int count = (c.rb_start % c.P + c.l_crb + c.P - 1) / c.P;
        std::vector<int> got;
        // RBG 0 is the most significant of the count bits and the last RBG is bit 0. With 13 RBGs,
        // RBG 11 is therefore bit 13 - 1 - 11 = 1. Walking i upwards gives the list in rising
        // order, as the expected lists are written.
        for (int i = 0; i < count; i++)
            if (bm >> (count - 1 - i) & 1)
                got.push_back(i);
        EXPECT_EQ(got, c.rbgs) << c.rb_start << "+" << c.l_crb;
        // The return value is checked apart from the bitmap, so the two have to agree, also when
        // nothing is boosted.
        EXPECT_EQ(n, (int)c.rbgs.size());
    }
}

// TS 38.213 Table 9.2.1-1: first symbol of each row.
TEST(NrPucchCommon, FirstSymbols)
{
    // The resources end with the slot, so the first symbol is 14 minus the PUCCH length: lengths
    // 2, 4, 10 and 14 give 12, 10, 4 and 0.
    const int first[16] = {12, 12, 12, 10, 10, 10, 10, 4, 4, 4, 4, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(nr_pucch_common_first_symbol(i), first[i]) << i;
    // The table has 16 rows, so 16 is the first index past its end and must give -1 and not a
    // symbol.
    EXPECT_EQ(nr_pucch_common_first_symbol(16), -1);
}

/* ---- the real program ---- */

const std::string shipped = std::string(NORVEX_SOURCE_DIR) + "/config/gnb-sa.cfg";

// Outcome of one program run. A status of -1 means that there was no normal exit, which matches
// none of the expected statuses 0, 1 and 10.
struct Result {
    int status = -1;
    std::string out, err;
};

using Edits = std::vector<std::pair<std::string, std::string>>;

// Gives each test a temporary folder and the text of the shipped configuration. run() edits a copy
// of that text, starts the program on it in the folder and collects exit status and output. The
// member text stays unedited, so line_of() and at() can work out the line numbers of expected
// messages at any time, and several run() calls may go on at once.
class NrStartProgram : public testing::Test
{
  protected:
    void SetUp() override
    {
        // A writable array is needed, since mkdtemp replaces the six X characters in place.
        char d[] = "/tmp/norvex_nrstart_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        text = norvex_test::read_file(shipped);
        ASSERT_FALSE(text.empty()) << shipped;
    }
    void TearDown() override
    {
        // Removes the folders of the individual cases too, as run() creates them inside dir.
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    // One-based line of the first occurrence of s in the unedited text: with two newlines before
    // it the result is 3. If s is missing, the test is marked as failed and the size bound keeps
    // the loop inside the text.
    int line_of(const std::string &s) const
    {
        const size_t p = text.find(s);
        EXPECT_NE(p, std::string::npos) << s;
        int n = 1;
        for (size_t i = 0; i < p && i < text.size(); i++)
            n += text[i] == '\n';
        return n;
    }
    // Builds the position prefix of an error message. The line number comes from the unedited
    // text, so it fits the edited file only while no edit adds or removes a line break before that
    // place. Edits in the case tables therefore stay on one line.
    std::string at(const std::string &s) const
    {
        return "gnb.cfg:" + std::to_string(line_of(s)) + ": ";
    }
    /// Runs the program on the edited configuration in @p sub (a folder of
    /// the test's own, created when missing).
    Result run(const Edits &edits, const std::string &sub = "")
    {
        const std::string d = sub.empty() ? dir : dir + "/" + sub;
        // The result is not looked at, so a folder that already exists is simply used again.
        if (!sub.empty())
            mkdir(d.c_str(), 0700);
        std::string t = text;
        // Edits apply in order, each to the first occurrence in the text as left by the earlier
        // ones. A search text must therefore be specific enough that its first match is the
        // intended key. One that is not found fails the test but does not stop the run.
        for (const auto &e : edits) {
            const size_t p = t.find(e.first);
            EXPECT_NE(p, std::string::npos) << e.first;
            if (p != std::string::npos)
                t.replace(p, e.first.size(), e.second);
        }
        // The shipped file must contain exactly this line. The log moves into the run's own folder
        // because runs in parallel would otherwise share one file in /tmp.
        const std::string log = "log_filename: \"/tmp/gnb.log\"";
        t.replace(t.find(log), log.size(), "log_filename: \"" + d + "/gnb.log\"");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the program reads it.
        std::ofstream(d + "/gnb.cfg") << t;
        // Changing into the folder makes relative names resolve there, and passing the bare name
        // gnb.cfg gives messages the prefix that at() builds. Port 0 lets the system choose free
        // ports, so parallel runs do not collide on them.
        const std::string cmd = "cd " + d + " && " + norvex_test::program_path() +
                                " -d -D COM_ADDR=127.0.0.1:0 -D GTP_ADDR=127.0.1.1:0 -D "
                                "SCTP_UDP_PORT=0 gnb.cfg >out 2>err </dev/null";
        Result r;
        const int st = system(cmd.c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = norvex_test::read_file(d + "/out");
        r.err = norvex_test::read_file(d + "/err");
        return r;
    }
    // The run() calls of several threads read both at the same time, so they must not change
    // between SetUp and TearDown.
    std::string dir, text;
};

// One run of the program and what it must give. The name also becomes the folder of the run, so it
// has to be unique within its table and usable as a file name.
struct Case {
    const char *name;
    Edits edits;
    int status;
    std::string err; ///< expected in the error output; "" for a success
};

// Runs the cases first and checks them afterwards on the calling thread, so failures are reported
// in table order whichever program ends first.
void
run_cases(const std::vector<Case> &cases,
          const std::function<Result(const Edits &, const std::string &)> &run)
{
    // Three programs at a time, each in its own folder.
    std::vector<Result> results(cases.size());
    // Ten cases, for example, run as groups of 3, 3, 3 and 1. The results vector has its full size
    // beforehand, so each thread writes its own element and nothing is moved meanwhile.
    for (size_t first = 0; first < cases.size(); first += 3) {
        std::vector<std::thread> th;
        for (size_t i = first; i < cases.size() && i < first + 3; i++)
            th.emplace_back([&, i] { results[i] = run(cases[i].edits, cases[i].name); });
        // Waiting here bounds the number of programs and keeps the captured references valid until
        // the threads are done.
        for (std::thread &t : th)
            t.join();
    }
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        const Result &r = results[i];
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err << r.out;
        // An exit status of 0 is not enough. The dry run must also report success, and a key that
        // was accepted but not read by anything would show up as an unused property.
        if (c.status == 0) {
            EXPECT_NE(r.out.find("Dry run mode successful"), std::string::npos)
                    << c.name << ": " << r.out;
            EXPECT_EQ(r.err.find("unused property"), std::string::npos) << c.name << ": " << r.err;
        } else {
            // A substring match, so a case can pin the full message with its line or just the part
            // that matters.
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        }
    }
}

// A complete MBS broadcast, the base of the MBS cases.
const std::string mbs_ok =
        "mbs: {broadcast: {mcch: {repetition_period: 8, mcs: 5, al_index: 2},"
        " mtch: {sessions: [{tmgi: {plmn: '00101', service_id: 1}, nid: {nid_value: '0000000001'},"
        " mcs: 7}], default_mcs: 4, default_al_index: 1}, sib20: {si_periodicity: 16},"
        " mrb: [{\"5qi\": 7, pdcp_config: {pdcp_SN_SizeDL: 12, headerCompression: null,"
        " t_Reordering: 40}, rlc_config: {sn_FieldLength: 6, t_Reassembly: 50}}]}},";

// Has no trailing comma, unlike mbs_ok, so it can stand alone in a list or be followed by a second
// entry.
const std::string eutra_ncell =
        "{rat: 'eutra', n_id_cell: 1, dl_earfcn: 3350, allowed_meas_bandwidth: 100,"
        " antenna_port_1: false, cell_id: 0x1a2d001, tac: 1, eps_fallback_target: true}";

TEST_F(NrStartProgram, AcceptedValues)
{
    // Puts the new keys in place of the t304 key, which falls back to its default of the same 1000
    // ms. The keys land on the line where t304 stood.
    auto add = [](const std::string &keys) -> Edits { return {{"t304: 1000,", keys}}; };
    // The cases replace values in the shipped file or add optional keys. CaWithTwoAcks is here
    // although it exits with 1: getting as far as the search for the secondary cell shows that its
    // options were accepted.
    const std::vector<Case> cases = {
            {"Shipped", {}, 0, ""},
            {"PMaxNone", {{"p_max: 23,", "p_max: -127,"}}, 0, ""},
            // Without an SR period the SR keys of mac_config are not read.
            {"SrPeriod0",
             {{"sr_period: 40,", "sr_period: 0,"},
              {"sr_prohibit_timer: 0,", ""},
              {"sr_trans_max: 64,", ""}},
             0,
             ""},
            {"T304Max", {{"t304: 1000,", "t304: 10000,"}}, 0, ""},
            // The options are read; the SCell must then exist among the cells.
            {"CaWithTwoAcks",
             add("pdsch_harq_ack_codebook: 'semi_static', pdsch_harq_ack_max: 2,"
                 " scell_list: [{cell_id: 2}], scells_activation: 'mac_ce',"),
             1, "Could not find secondary cell ID 0x2\n"},
            {"Mbs", add(mbs_ok), 0, ""},
            {"MbsModificationPeriod",
             add(std::string(mbs_ok).replace(mbs_ok.find("mcs: 5"), 6,
                                             "mcs: 5, modification_period: 8192")),
             0, ""},
            {"Ncell", add("ncell_list: [" + eutra_ncell + "],"), 0, ""},
            {"Asn1Values",
             add("rrc_redirect: [{content: {nr: {carrierFreq: 632628,"
                 " ssbSubcarrierSpacing: 'kHz30'}}}], rrc_release_cell_reselection_priorities:"
                 " {content: {freqPriorityListNR: [{carrierFreq: 632628,"
                 " cellReselectionPriority: 5}]}}, forced_ue_nr_cap: {content:"
                 " {accessStratumRelease: 'rel15', 'pdcp-Parameters': {'supportedROHC-Profiles':"
                 " {profile0x0000: false, profile0x0001: false, profile0x0002: false,"
                 " profile0x0003: false, profile0x0004: false, profile0x0006: false,"
                 " profile0x0101: false, profile0x0102: false, profile0x0103: false,"
                 " profile0x0104: false}, 'maxNumberROHC-ContextSessions': 'cs2'},"
                 " 'phy-Parameters': {}, 'rf-Parameters': {supportedBandListNR: [{bandNR: "
                 "78}]}}},"),
             0, ""},
            {"SrbV1610Reassembly",
             {{"t_Reassembly: 35 }", "t_Reassembly: 1650, t_StatusProhibit: 2400 }"}},
             0,
             ""},
    };
    // run() is a member of the fixture, so the lambda binds it to this test's folder and text.
    run_cases(cases, [this](const Edits &e, const std::string &sub) { return run(e, sub); });
}

TEST_F(NrStartProgram, DrbConfigFile)
{
    // The template list moved to a file beside the configuration.
    const size_t b = text.find("drb_config: [");
    ASSERT_NE(b, std::string::npos);
    const size_t open = text.find('[', b);
    int depth = 0;
    size_t close = open;
    // Finds the bracket that closes the list by counting depth, so lists nested in the templates
    // do not end it early. Brackets in comments or strings are counted as well and must be
    // balanced in the shipped file.
    for (; close < text.size(); close++) {
        depth += text[close] == '[' ? 1 : text[close] == ']' ? -1 : 0;
        if (depth == 0)
            break;
    }
    // Both brackets are included, so the new file holds a complete array and the file name can
    // replace it as a whole.
    const std::string list = text.substr(open, close - open + 1);
    // Written to dir itself, because run() without a folder name starts the program there and the
    // relative name is looked up from that place.
    std::ofstream(dir + "/drb_nr.cfg") << list;
    // The file is read and every template in it counts as used.
    Result r = run({{list, "\"drb_nr.cfg\""}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Dry run mode successful"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("unused property"), std::string::npos) << r.err;
    // Uses the same folder again and overwrites the earlier configuration and output, which is
    // fine as the first result has been checked by now.
    r = run({{list, "\"missing.cfg\""}});
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("missing.cfg"), std::string::npos) << r.err;
}

TEST_F(NrStartProgram, RefusedValues)
{
    auto add = [](const std::string &keys) -> Edits { return {{"t304: 1000,", keys}}; };
    // Position prefix for keys inserted through add(), which take over the line of t304.
    const std::string t304 = at("t304: 1000,");
    // Changes one spot of the complete broadcast so that a case breaks a single rule. The text to
    // replace must occur in mbs_ok, and its first occurrence is the one changed.
    auto mbs_with = [&](const std::string &from, const std::string &to) {
        std::string m = mbs_ok;
        m.replace(m.find(from), from.size(), to);
        return add(m);
    };
    // An FDD cell on the satellite band n256.
    auto satellite_band = [] {
        // The keys have to change together. ARFCN 437000 is 437000 x 5 kHz = 2185 MHz, in the n256
        // downlink, and below 3 GHz the SSB bitmap has 4 bits instead of 8. Renaming the TDD block
        // hides it from the cell without having to cut out its whole text.
        return Edits{{"band: 78,", "band: 256,"},
                     {"dl_nr_arfcn: 632628,", "dl_nr_arfcn: 437000,"},
                     {"subcarrier_spacing: 30,", "subcarrier_spacing: 15,"},
                     {"n_rb_dl: 106,", "n_rb_dl: 25,"},
                     {"tdd_ul_dl_config: {", "unused_tdd: {"},
                     {"ssb_pos_bitmap: \"10000000\",", "ssb_pos_bitmap: \"1000\","}};
    };
    // Several cases sit right at a limit. In MbsWindow a period of 1 frame is 20 slots at 30 kHz,
    // less than the window of 40. PMaxLow is one below the lowest value, -30. In TmPdschPower, 4
    // dB is a power factor of about 2.51, so 12 boosted RBs would take 30.1 of the 25 units, while
    // the 3 dB of StartOptionValues still fits. TwoEpsFallbackTargets changes n_id_cell in its
    // copy so that the two neighbours differ and just the repeated flag is refused.
    const std::vector<Case> cases = {
            {"InactivityMissing",
             {{"inactivity_timer: 10000,", ""}},
             10,
             "expecting 'inactivity_timer' field"},
            {"CellBarredText",
             {{"cell_barred: false,", "cell_barred: \"maybe\","}},
             10,
             at("cell_barred") + "field 'cell_barred': unexpected value"},
            {"NtnOnTerrestrial", add("ntn: {},"), 10,
             t304 + "'ntn' configuration parameter set in a non NTN cell"},
            {"DirectToCellOnTdd", add("ntn: {direct_to_cell: {}},"), 10,
             t304 + "Direct-To-Cell is supported only on non-NTN FDD bands"},
            {"NtnBandWithoutNtn", satellite_band(), 10,
             "Expected 'ntn' configuration parameter in a NTN cell"},
            {"DirectToCellOnSatelliteBand",
             [&] {
                 Edits e = satellite_band();
                 // The replacement repeats t304, unlike add(), and stays on the same line, so the
                 // t304 prefix still gives the position of the ntn key.
                 e.emplace_back("t304: 1000,", "t304: 1000, ntn: {direct_to_cell: {}},");
                 return e;
             }(),
             10, t304 + "Direct-To-Cell is supported only on non-NTN FDD bands"},
            {"MbsWindow",
             mbs_with("repetition_period: 8", "repetition_period: 1, window_duration: 40"), 10,
             t304 + "window_duration 40 slots cannot be larger than repetition_period 20 slots"},
            {"MbsModificationPeriod",
             mbs_with("repetition_period: 8", "repetition_period: 128, modification_period: 64"),
             10, t304 + "modification_period 64 is smaller than repetition_period 128"},
            {"MbsDuplicate5qi",
             mbs_with("mrb: [{", "mrb: [{\"5qi\": 7, pdcp_config: {pdcp_SN_SizeDL: 12},"
                                 " rlc_config: {sn_FieldLength: 6}}, {"),
             10, t304 + "duplicate 5QI definition"},
            {"PMaxLow",
             {{"p_max: 23,", "p_max: -31,"}},
             10,
             at("p_max: 23,") + "field 'p_max': range is [-30:33] or -127"},
            {"PMaxArray",
             {{"p_max: 23,", "p_max: [23, 23],"}},
             10,
             at("p_max: 23,") + "p_max array should have the same size as band array"},
            {"TmPdschPower",
             add("tm_pdsch: {rb_start: 0, l_crb: 25, mcs: 3, boosted_ratio: 0.5,"
                 " deboosted_mcs: 1, boosted_power: 4},"),
             10, t304 + "boosted_power 4 dB leaves no power for the 13 deboosted RBs"},
            {"SrPeriodTdd",
             {{"sr_period: 40,", "sr_period: 8,"}},
             1,
             "SR period must be a multiple of the TDD period or 1\n"},
            {"ServeAsSul", add("serve_as_sul: true,"), 1,
             "Band 78 is not suitable for SUL operation\n"},
            {"T304", {{"t304: 1000,", "t304: 300,"}}, 10, t304 + "invalid t304 value"},
            {"RrcRedirect", add("rrc_redirect: [{nr: 1}],"), 10, t304},
            {"ReconfSyncCfra",
             // The small-data partition takes every preamble after the
             // contention-based ones.
             [&] {
                 Edits e = add("reconf_sync_cfra: true,");
                 // There are 64 preambles, so 56 for this partition leaves 64 - 56 = 8 for
                 // contention-based access and none for the CFRA option added above.
                 e.push_back({"preambles_per_ssb: 8 }", "preambles_per_ssb: 56 }"});
                 return e;
             }(),
             10, t304 + "No contention-free preamble available for ReconfigurationWithSync CFRA"},
            {"SrbV1610",
             {{"t_PollRetransmit: 45, maxRetxThreshold: 8",
               "t_PollRetransmit: 4, maxRetxThreshold: 8"}},
             10,
             at("t_PollRetransmit: 45, maxRetxThreshold: 8") +
                     "do not use v1610 extension for t_PollRetransmit field"},
            {"DrbNotArray",
             {{"drb_config: [", "drb_config: {}, unused_list: ["}},
             10,
             at("drb_config: [") + "Array of DRB configuration expected"},
            {"DrbNo5qi9", {{"qci: 9,", "qci: 8,"}}, 10, "At least 5QI = 9 must be defined"},
            {"CaWithOneAck",
             add("pdsch_harq_ack_codebook: 'semi_static', scell_list: [{cell_id: 2}],"), 10,
             t304 + "Carrier aggregation cannot be setup if pdsch_an_max is 1 (or semistatic "
                    "codebook is configured)"},
            {"NcellEutraMandatory",
             add("ncell_list: [{rat: 'eutra', n_id_cell: 1, cell_id: 1, tac: 1}],"), 10,
             "expecting 'dl_earfcn' field"},
            {"TwoEpsFallbackTargets",
             add("ncell_list: [" + eutra_ncell + ", " +
                 std::string(eutra_ncell)
                         .replace(eutra_ncell.find("n_id_cell: 1"), 12, "n_id_cell: 2") +
                 "],"),
             10, t304 + "only a single neighbour cell should be defined as eps_fallback_target"},
            {"ForcedUeCap", add("forced_ue_nr_cap: {bogus: 1},"), 10, t304},
            // Only 1 UL symbol: the common PUCCH of row 0 starts at symbol 12.
            {"CommonPucch",
             {{"ul_slots: 1,", "ul_slots: 0,"}, {"ul_symbols: 2,", "ul_symbols: 1,"}},
             1,
             at("prach_config_index: 159,") + "there must be at least one PRACH in non-DL "
                                              "symbols\n"},
    };
    run_cases(cases, [this](const Edits &e, const std::string &sub) { return run(e, sub); });
}

} // namespace
