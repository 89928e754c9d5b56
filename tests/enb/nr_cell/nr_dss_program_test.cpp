// DSS: an NR FDD cell at 15 kHz on the carrier of an LTE cell of the same
// RF port takes that cell's CRS pattern ("auto") in the running program's
// start; a forced LTE cell identifier that names no LTE cell leaves it
// without a partner.
#include "test_program.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// The NR cell on the LTE cell's carrier (band 7, 2680 MHz, 52 RBs).
const char *nr_cell = R"(  gnb_id_bits: 22,
  nr_cell_list: [
    {
      cell_id: 0x02,
      rf_port: 0,
      n_id_cell: 300,
      band: 7,
      dl_nr_arfcn: 536000,
      subcarrier_spacing: 15,
      n_rb_dl: 52,
      n_antenna_dl: 1,
      n_antenna_ul: 1,
      ssb_pos_bitmap: "1000",
      ssb_period: 20,
      dmrs_type_a_pos: 2,
      lte_crs: "auto",
      n_timing_advance_offset: "0",
      pdcch: { search_space0_index: 0, css: { n_candidates: [0, 0, 1, 0, 0] },
               uss: { n_candidates: [0, 2, 1, 0, 0] }, rar_al_index: 2, si_al_index: 2, al_index: 1 },
      pdsch: { mapping_type: "typeA", rar_mcs: 2, si_mcs: 6 },
      pucch: { p0_nominal: -96, pucch0: { initial_cyclic_shift: 0, n_symb: 1 }, pucch2: { n_symb: 1, n_prb: 1 } },
      pusch: { p0_nominal_with_grant: -84, msg3_delta_power: 0 },
      root_sequence_index: 1,
      prach: { prach_config_index: 16, msg1_subcarrier_spacing: 15, msg1_fdm: 1, msg1_frequency_start: -1,
               zero_correlation_zone_config: 15, preamble_received_target_power: -110, preamble_trans_max: 7,
               power_ramping_step: 4, ra_response_window: 10, restricted_set_config: "unrestricted_set",
               ra_contention_resolution_timer: 64, ssb_per_prach_occasion: "1", cb_preambles_per_ssb: 8 },
      cipher_algo_pref: [], integ_algo_pref: [2, 1], sr_period: 0,
      inactivity_timer: 10000,
      drb_config: [ { qci: 9, pdcp_config: { discardTimer: 0, pdcp_SN_SizeUL: 18, pdcp_SN_SizeDL: 18,
        statusReportRequired: true, outOfOrderDelivery: false },
        rlc_config: { ul_am: { sn_FieldLength: 18, t_PollRetransmit: 45, pollPDU: 64, pollByte: 500, maxRetxThreshold: 32 },
                      dl_am: { sn_FieldLength: 18, t_Reassembly: 35, t_StatusProhibit: 10 } },
        logical_channel_config: { priority: 13, prioritisedBitRate: 8, bucketSizeDuration: 100, logicalChannelGroup: 3 } } ],
      mac_config: { msg3_max_harq_tx: 5, ul_max_harq_tx: 5, dl_max_harq_tx: 5, ul_max_consecutive_retx: 30,
        dl_max_consecutive_retx: 30, periodic_bsr_timer: 20, retx_bsr_timer: 320, periodic_phr_timer: 500,
        prohibit_phr_timer: 200, phr_tx_power_factor_change: "dB3" },
    },
  ],

)";

// Starts the real program in dry-run mode on a patched copy of the default configuration and
// judges it by exit status and printed text. dry_run() splices the NR cell, with a case's extra
// lines, in front of the LTE cell list, runs the program on that file in a fresh temporary
// directory and returns a DryRun. The cases share only the constant cell text, so their order does
// not matter.
struct DryRun {
    // Exit code of the program, or -1 when it ended in another way, such as by a signal.
    int status;
    std::string out;
};

// @p extra is empty or holds whole lines of the NR cell object, each with its comma and newline.
// The checks are EXPECT ones because ASSERT needs a function that returns void.
DryRun
dry_run(const std::string &extra)
{
    char d[] = "/tmp/norvex_nrdss_XXXXXX";
    EXPECT_NE(mkdtemp(d), nullptr);
    std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-default.cfg");
    std::string nr = nr_cell;
    const size_t at = nr.find("      lte_crs:");
    // The searched text includes the indentation, so the insertion point is a line start and the
    // extra key gets its own line above lte_crs.
    nr.insert(at, extra);
    const size_t cl = text.find("  cell_list: [");
    EXPECT_NE(cl, std::string::npos);
    text.insert(cl, nr);
    // The replaced path is 12 characters long. With the log in the run's own directory, the rm
    // below removes it too; a configuration without that path stays as it is.
    const size_t lf = text.find("/tmp/enb.log");
    if (lf != std::string::npos)
        text.replace(lf, 12, std::string(d) + "/enb.log");
    const std::string cfg = std::string(d) + "/dss.cfg";
    FILE *f = fopen(cfg.c_str(), "w");
    fputs(text.c_str(), f);
    // Closing flushes the text, which the program started below has to read in full.
    fclose(f);
    int st = 0;
    DryRun r;
    r.out = norvex_test::run_command(norvex_test::program_path() + " -d " + cfg + " 2>&1", &st);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    EXPECT_EQ(system((std::string("rm -rf ") + d).c_str()), 0);
    return r;
}

TEST(NrDssProgram, AutoCrsFindsTheLteCell)
{
    struct Case {
        const char *name;
        std::string extra;
        int status;
        const char *text;
    };
    // A forced identifier must not fall back to the carrier match: with 5 the start has to end
    // with code 10 and the message, although the case without the key succeeds on the same
    // carrier.
    const std::vector<Case> cases = {
            {"SameCarrier", "", 0, "Dry run mode successful"},
            {"ForcedId", "      forced_dss_cell_id: 1,\n", 0, "Dry run mode successful"},
            {"ForcedUnknownId", "      forced_dss_cell_id: 5,\n", 10,
             "no corresponding DSS LTE cell"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DryRun r = dry_run(c.extra);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
}

} // namespace
