// Builds LTE cells from configuration text in-process: one base station
// with one band-7 10 MHz cell whose system-information keys and extra keys the
// test chooses. Paths that end the program run in a forked child.
#pragma once

#include "child_exit.h"

#include "common/json_parse.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/lte_cell.h"

#include <gtest/gtest.h>
#include <string>

namespace enb_test
{

/// A SystemInformation message in value notation, as a data: URL member.
inline std::string
si_data(const std::string &sibs)
{
    return "filename: \"data:text/plain,{ message c1: systemInformation: { criticalExtensions "
           "systemInformation-r8: { sib-TypeAndInfo { " +
           sibs + " } } } }\"";
}

/// The SIB3 of the shipped default SI message.
inline const std::string sib3_text =
        "sib3: { cellReselectionInfoCommon { q-Hyst dB4 }, cellReselectionServingFreqInfo {"
        " threshServingLow 2, cellReselectionPriority 6 }, intraFreqCellReselectionInfo {"
        " q-RxLevMin -70, presenceAntennaPort1 FALSE, neighCellConfig '01'B,"
        " t-ReselectionEUTRA 1 } }";

/// A QCI 9 AM bearer template.
inline const std::string drb_qci9 =
        "{ qci: 9, rlc_config: { ul_am: { t_PollRetransmit: 80, pollPDU: 64, pollByte: 125,"
        " maxRetxThreshold: 32 }, dl_am: { t_Reordering: 80, t_StatusProhibit: 60 } },"
        " pdcp_config: { discardTimer: 0, statusReportRequired: true },"
        " logical_channel_config: { priority: 11, prioritisedBitRate: 8,"
        " bucketSizeDuration: 300, logicalChannelGroup: 3 } }";

/// The physical-layer keys every test cell needs (the TDD ACK/NACK mode
/// is read by TDD cells only).
inline const std::string phy_keys =
        "phich_duration: 'normal', phich_resource: '1', pusch_dedicated: {"
        " beta_offset_ack_index: 9, beta_offset_ri_index: 6, beta_offset_cqi_index: 6 },"
        " pucch_dedicated: { tdd_ack_nack_feedback_mode: 'bundling' },"
        " pusch_msg3_mcs: 0, si_coderate: 0.2, si_pdcch_format: 2, n_symb_cch: 0,"
        " sr_period: 20, prach_freq_offset: -1, srs_dedicated: { srs_period: 80,"
        " srs_bandwidth: 1, srs_hopping_bandwidth: 0, srs_bandwidth_config: 7 },"
        " inactivity_timer: 10000, initial_cqi: 3, forced_cqi: 15,"
        " mac_config: { ul_max_harq_tx: 5, dl_max_harq_tx: 5 }, ";

/// The default system-information keys of a test cell.
inline std::string
si_keys(const std::string &sched_list = "[{ filename: 'sib23.asn', si_periodicity: 16 }]")
{
    return "si_window_length: 40, si_value_tag: 5, intra_freq_reselection: true,"
           " q_rx_lev_min: -70, sib_sched_list: " +
           sched_list + ", drb_config: [" + drb_qci9 + "]";
}

class LteCellTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        lte_cell_end(cell);
        enb_config_free(cfg);
        json_free(root);
        json_parse_ctx_free(ctx);
    }
    /// Parses the base station: @p cell_keys are the whole cell entry's
    /// members, @p root_keys extra root members.
    void parse(const std::string &cell_keys, const std::string &root_keys = "")
    {
        json_free(root);
        json_parse_ctx_free(ctx);
        ctx = json_parse_ctx_new(1);
        const std::string text =
                "{ gtp_addr: '127.0.1.1', enb_id: 0x1A2D0, " + root_keys +
                " cell_list: [{ cell_id: 1, dl_earfcn: 3350, n_id_cell: 1, tac: 1,"
                " root_sequence_index: 204, n_antenna_dl: 1, n_rb_dl: 50,"
                " cyclic_prefix: 'normal', plmn_list: ['00101'], cipher_algo_pref: [],"
                " integ_algo_pref: [2, 1], pdsch_dedicated: {}, " +
                phy_keys + cell_keys + " }] }";
        // Relative SI file names resolve against the shipped configuration.
        root = json_parse(ctx, text.c_str(), NORVEX_SOURCE_DIR "/config/test.cfg", 1, 1);
        ASSERT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
    }
    /// The cell of @p cell_keys (an MME entry unless @p root_keys has one).
    LteCell *make(const std::string &cell_keys,
                  const std::string &root_keys = "mme_list: [{ mme_addr: '127.0.1.100' }],")
    {
        parse(cell_keys, root_keys);
        if (!root)
            return nullptr;
        cfg = enb_parse_config(root);
        cell = lte_cell_init(nullptr, cfg, &cfg->cells[0]);
        return cell;
    }
    /// How the creation of that cell ends, in a child.
    Exit make_exit(const std::string &cell_keys,
                   const std::string &root_keys = "mme_list: [{ mme_addr: '127.0.1.100' }],")
    {
        parse(cell_keys, root_keys);
        return run_child([this] {
            EnbConfig *c = enb_parse_config(root);
            lte_cell_init(nullptr, c, &c->cells[0]);
        });
    }
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    LteCell *cell = nullptr;
};

/// SIB1 of a cell.
inline LteRrc_SystemInformationBlockType1 *
sib1_of(LteCell *c)
{
    return &c->bcch.msg->message.u.c1.u.systemInformationBlockType1;
}

} // namespace enb_test
