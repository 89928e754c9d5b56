// The base station built in-process with the NR cells of a configuration
// text, on the dummy radio: the NR cell tests' fixture and the NR
// benchmarks build their cells with it.
#pragma once

#include "common/json_parse.h"
#include "enb/engine/engine.h"
#include "enb/engine/rf_port_params.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/job.h"
#include "radio/driver/trx_driver.h"
#include "radio/trx.h"

#include <stdio.h>
#include <string>

namespace nr_cell_test
{

// A DRB template of 5QI 9, with which every cell may start.
inline const std::string nr_test_drb9 =
        "{qci: 9, pdcp_config: {discardTimer: 0, pdcp_SN_SizeUL: 18, pdcp_SN_SizeDL: 18,"
        " statusReportRequired: true, outOfOrderDelivery: false},"
        " rlc_config: {ul_am: {sn_FieldLength: 18, t_PollRetransmit: 45, pollPDU: 64,"
        " pollByte: 500, maxRetxThreshold: 32}, dl_am: {sn_FieldLength: 18, t_Reassembly: 35,"
        " t_StatusProhibit: 10}}, logical_channel_config: {priority: 13,"
        " prioritisedBitRate: 8, bucketSizeDuration: 100, logicalChannelGroup: 3}}";

// The PDCCH of the initial BWP: search spaces on the automatic CORESET#0
// (standalone cells) and on a common CORESET over the first RBs; and its
// PDSCH (mapping type A after the PDCCH).
inline const std::string nr_test_pdsch = "pdsch: {mapping_type: 'typeA', rar_mcs: 2, si_mcs: 2}";
inline const std::string nr_test_pdcch =
        "pdcch: {search_space0_index: 0, css: {n_candidates: [0, 0, 1, 0, 0]},"
        " uss: {n_candidates: [0, 2, 1, 0, 0]}, rar_al_index: 2, si_al_index: 2, al_index: 1}, " +
        nr_test_pdsch;

// The PUCCH of the initial UL BWP: format 0 and format 2 on one symbol,
// which every TDD pattern with an UL symbol holds.
#define NR_TEST_PUCCH                                                        \
    "pucch: {p0_nominal: -96, pucch0: {initial_cyclic_shift: 0, n_symb: 1}," \
    " pucch2: {n_symb: 1, n_prb: 1}}, "

// The keys of a complete PRACH configuration besides its index (root
// sequence 1 goes beside it in the same object).
#define NR_TEST_PRACH_KEYS                                                                 \
    "msg1_fdm: 1, msg1_frequency_start: -1, zero_correlation_zone_config: 15,"             \
    " preamble_received_target_power: -110, preamble_trans_max: 7, power_ramping_step: 4," \
    " ra_response_window: 10, restricted_set_config: 'unrestricted_set',"                  \
    " ra_contention_resolution_timer: 64, ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 8"

// Format B4 in the UL slot of every frame of a DDDSU pattern at 30 kHz.
#define NR_TEST_PRACH                                                                    \
    "root_sequence_index: 1, prach: {prach_config_index: 159, msg1_subcarrier_spacing: " \
    "30, " NR_TEST_PRACH_KEYS "}"

inline const std::string nr_cell_keys =
        "n_antenna_dl: 2, n_antenna_ul: 1, band: 78, dl_nr_arfcn: 632628, n_rb_dl: 106,"
        " ssb_period: 20, n_id_cell: 500, dmrs_type_a_pos: 2, " NR_TEST_PRACH ","
        " " NR_TEST_PUCCH "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0},"
        " " +
        nr_test_pdcch +
        ","
        " cipher_algo_pref: [], integ_algo_pref: [2, 1], sr_period: 0,"
        " inactivity_timer: 10000, cell_barred: false, intra_freq_reselection: true,"
        " q_rx_lev_min: -70, si_window_length: 20, drb_config: [" +
        nr_test_drb9 +
        "],"
        " tdd_ul_dl_config: {pattern1: {period: 2.5, dl_slots: 3, dl_symbols: 10, ul_slots: 1,"
        " ul_symbols: 2}}";

// MAC settings of a test cell.
inline const std::string nr_test_mac_config =
        "{msg3_max_harq_tx: 5, ul_max_harq_tx: 5, dl_max_harq_tx: 5, ul_max_consecutive_retx: 30,"
        " dl_max_consecutive_retx: 30, periodic_bsr_timer: 20, retx_bsr_timer: 320,"
        " periodic_phr_timer: 500, prohibit_phr_timer: 200, phr_tx_power_factor_change: 'dB3',"
        " sr_prohibit_timer: 0, sr_trans_max: 64}";

// The base station of a configuration text and what it is built from.
struct NrTestEnb {
    // @p cells: the NR cell objects; @p extra: more base-station keys, each
    // followed by a comma. @return empty, or what failed
    std::string build_enb(const std::string &cells, const std::string &extra = "")
    {
        ctx = json_parse_ctx_new(1);
        root = json_parse(ctx,
                          ("{gtp_addr: '10.0.0.1', amf_list: [{amf_addr: '10.0.0.2'}],"
                           " gnb_id_bits: 28, gnb_id: 0xabcde, tx_gain: 1, rx_gain: 2, " +
                           extra + " rf_driver: {name: 'dummy'}, cell_list: [], nr_cell_list: [" +
                           cells + "]}")
                                  .c_str(),
                          "t.cfg", 1, 1);
        if (!root)
            return json_parse_ctx_get_error(ctx);
        const std::string err = add_default_mac_config();
        if (!err.empty())
            return err;
        cfg = enb_parse_config(root);
        enb_rf_ports_place(&rf, cfg);
        enb_rf_ports_params_init(&rf, cfg);
        enb_rf_ports_read_gains(&rf, cfg);
        TrxLoadRequest req = {};
        const std::string prog = std::string(NORVEX_BIN_DIR) + "/prog";
        req.prog_path = prog.c_str();
        req.name = "dummy";
        req.rf_driver = json_object_get(root, "rf_driver");
        trx = trx_driver_load(&req);
        if (!trx)
            return "the dummy radio driver does not load";
        fflush(stdout);
        enb_rf_ports_radio_setup(&rf, cfg, trx, 1);
        for (int p = 0; p < cfg->rf_port_count; p++) {
            DsuThreadPoolParams pp = {};
            pp.nb_threads = 1;
            snprintf(pp.name, sizeof(pp.name), "DL#%02d", p);
            cfg->rf_ports[p].dl_pool = dsu_thread_pool_new(&pp);
            snprintf(pp.name, sizeof(pp.name), "UL#%02d", p);
            cfg->rf_ports[p].ul_pool = dsu_thread_pool_new(&pp);
        }
        cfg->prog_path = "/tmp/norvex-nrcell";
        enb = lte_enb_init(trx, &rf.params, cfg);
        return enb ? "" : "the base station does not start";
    }
    void end_enb()
    {
        lte_enb_end(enb);
        enb = nullptr;
        if (trx)
            trx_driver_end(trx);
        trx = nullptr;
        trx_params_free(&rf.params);
        enb_rf_ports_work_free(&rf);
        if (cfg)
            for (int p = 0; p < cfg->rf_port_count; p++) {
                dsu_thread_pool_free(cfg->rf_ports[p].dl_pool);
                dsu_thread_pool_free(cfg->rf_ports[p].ul_pool);
            }
        enb_config_free(cfg);
        cfg = nullptr;
        json_free(root);
        root = nullptr;
        json_parse_ctx_free(ctx);
        ctx = nullptr;
    }
    // Every test cell without its own `mac_config` gets the test one.
    std::string add_default_mac_config()
    {
        JSONValue *list = json_object_get(root, "nr_cell_list");
        for (int i = 0; list && i < json_array_length(list); i++) {
            JSONValue *c = json_array_get(list, i);
            if (json_get_type(c) != JSON_TYPE_OBJECT || json_object_get(c, "mac_config"))
                continue;
            JSONValue *m = json_parse(ctx, nr_test_mac_config.c_str(), "mac.cfg", 1, 1);
            if (!m)
                return json_parse_ctx_get_error(ctx);
            json_object_set(c, "mac_config", m);
        }
        return "";
    }
    NrCell *nr_cell(int i)
    {
        ListHead *pos = enb->nr_cell_list.next;
        for (int k = 0; k < i; k++)
            pos = pos->next;
        return list_entry(pos, NrCell, cell_common.kind_link);
    }
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    EnbRfSetup rf = {};
    TrxDriverState *trx = nullptr;
    EnbCtx *enb = nullptr;
};

} // namespace nr_cell_test
