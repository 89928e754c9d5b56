// Random access, configured grant and small data of the shipped standalone
// NR configuration in the real program: the PRACH lines of the log header
// for every PRACH configuration, and the refusals (text and exit status) of
// broken variants in dry-run mode; and in-process, the PRACH values that
// reach the demodulator and the RF port.
#include "nr_cell_fixture.h"
#include "nr_pdcch_program.h"

#include "libltephy/nr_dec.h"

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;
using nr_pdcch_test::Case;
using nr_pdcch_test::cell_keys;
using nr_pdcch_test::Edits;
using nr_pdcch_test::NrPdcchProgram;

// A dedicated DL/UL BWP pair over the whole carrier, the UL one with its
// own PRACH resources @p prach.
Edits
dedicated_bwp(const std::string &prach)
{
    return cell_keys("dl_bwp: [{dl_bwp_rb_start: 0, dl_bwp_l_crb: 106, dl_bwp_access:"
                     " 'normal_only', pdcch: {" +
                     nr_pdcch_test::bwp_ss +
                     "}, pdsch: {}}], ul_bwp: [{ul_bwp_rb_start: 0, ul_bwp_l_crb: 106,"
                     " prach: " +
                     prach + ", pucch: {}, pusch: {}}],");
}

class NrPrachProgram : public NrPdcchProgram
{
  protected:
    std::string at(const std::string &s) const
    {
        const size_t p = text.find(s);
        EXPECT_NE(p, std::string::npos) << s;
        int n = 1;
        for (size_t i = 0; i < p && i < text.size(); i++)
            n += text[i] == '\n';
        return "gnb.cfg:" + std::to_string(n) + ": ";
    }
};

TEST_F(NrPrachProgram, PrachLinesOfEveryConfiguration)
{
    // The shipped cell: one PRACH configuration, 139-long sequences with
    // N_CS 69 (TS 38.211 Table 6.3.3.1-7, configuration 15): two preambles
    // per root, 32 roots.
    nr_pdcch_test::Result r = run({}, "shipped", "-n -M quit");
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t g = r.log.find("# GBR limits:");
    const size_t p0 = r.log.find("# PRACH: cfg_id=0 n_root_seqs=32\n");
    const size_t s = r.log.find("# SSB: id=0");
    EXPECT_NE(p0, std::string::npos) << r.log;
    EXPECT_LT(g, p0);
    EXPECT_LT(p0, s);
    EXPECT_EQ(r.log.find("# PRACH: cfg_id=1"), std::string::npos) << r.log;
    // A dedicated BWP with another root sequence and zero correlation zone
    // 10 (N_CS 19: seven preambles per root, 10 roots) adds configuration 1.
    nr_pdcch_test::Result d =
            run(dedicated_bwp("{root_sequence_index: 20, zero_correlation_zone_config: 10}"),
                "partial", "-n -M quit");
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.log.find("# PRACH: cfg_id=0 n_root_seqs=32\n# PRACH: cfg_id=1 n_root_seqs=10\n"),
              std::string::npos)
            << d.log;
}

TEST_F(NrPrachProgram, RefusedVariants)
{
    const std::string two_step =
            "two_steps_prach: {shared_ro: {cb_preambles_per_ssb_per_sro: 4},"
            " msga_rsrp_threshold: -100, msgb_response_window: 20,"
            " msga_pusch: {mcs: 4, time_domain_offset: 5, l_crb: 4}},";
    const std::vector<Case> cases = {
            {"Shipped", {}, 0, ""},
            {"CbHalfTwelve",
             {{"ssb_per_prach_occasion: \"1\",", "ssb_per_prach_occasion: \"1/2\","},
              {"cb_preambles_per_ssb: 8,", "cb_preambles_per_ssb: 12,"}},
             0, ""},
            {"TwoStep", cell_keys(two_step), 0, ""},
            {"PartialOtherRoot", dedicated_bwp("{root_sequence_index: 2}"), 0, ""},
            {"RarWindow",
             {{"ra_response_window: 10, /* slots */", "ra_response_window: 40, /* slots */"}},
             1, at("ra_response_window: 10,") + "ra_response_window is more than 10ms\n"},
            {"LRa",
             {{"msg1_fdm: 1,", "msg1_fdm: 1, l_ra: \"1151\","}},
             1, at("msg1_fdm: 1,") + "incompatible msg1_subcarrier_spacing and l_ra\n"},
            {"NoUlSymbols",
             {{"ul_slots: 1,", "ul_slots: 0,"}},
             1, at("prach_config_index: 159,") +
                        "there must be at least one PRACH in non-DL symbols\n"},
            {"CbFourRange",
             {{"ssb_per_prach_occasion: \"1\",", "ssb_per_prach_occasion: \"4\","},
              {"cb_preambles_per_ssb: 8,", "cb_preambles_per_ssb: 17,"}},
             10, at("cb_preambles_per_ssb: 8,") + "field 'cb_preambles_per_ssb': range is [1:16]"},
            {"RootRange",
             {{"root_sequence_index: 1,", "root_sequence_index: 138,"}},
             10, at("root_sequence_index: 1,") + "field 'root_sequence_index': range is [0:137]"},
            {"PartialEqualsMain", dedicated_bwp("{}"), 1,
             "At least one parameter should be different from main PRACH configuration\n"},
            {"TwoStepSeparate", cell_keys("two_steps_prach: {separate_ro: {}},"), 1,
             "separate_ro is not yet supported for 2-steps RACH\n"},
            {"PdcchOrderSsb",
             cell_keys("pdcch_order_prach: {preamble_type: 'cf_given', ssb_index: 2},"), 1,
             "ssb_index must correspond to a transmitted SSB\n"},
            {"NoFeaturePriorities",
             {{"feature_priorities: { sdt: 1 },", "feature_prio_unused: { sdt: 1 },"}},
             10, "feature_priorities object is expected when a prach_feature_preambles_list is "
                 "present in the cell"},
            {"SdtWithoutPartition",
             {{"feature_combination: [\"sdt\"]", "feature_combination: [\"redcap\"]"},
              {"feature_priorities: { sdt: 1 },", "feature_priorities: { redcap: 1 },"}},
             10, "At least one element of prach_feature_preambles in one BWP should have the sdt "
                 "feature when sdt is configured\n"},
            {"CgPeriod",
             {{"periodicity: 10,", "periodicity: 8,"}},
             10, at("periodicity: 10,") +
                         "In TDD, Configured Grant period must be a multiple of the TDD period\n"},
            {"CgRbStart",
             {{"l_crb: 6,\n        periodicity: 10,", "l_crb: 6, rb_start: 3,\n        periodicity: 10,"}},
             10, "rb_start is too low, Coonfigured Grants will overlap with PUCCH\n"},
            {"CgSdtPorts",
             {{"dmrs_ports_bitmap: \"1100\",", "dmrs_ports_bitmap: \"1111\","}},
             10, at("dmrs_ports_bitmap: \"1100\",") +
                         "No more than 3 (4) CG-SDT PUSCH can be multiplexed, please reduce "
                         "dmrs_ports_bmp\n"},
            {"SsbSubset",
             {{"ssb_per_cg_pusch: \"1\",", "ssb_per_cg_pusch: \"1\", ssb_subset_bitmap: \"01000000\","}},
             10, "ssb_subset_bitmap should be a subset of ssb_pos_bitmap\n"},
            {"SessionTimer",
             {{"t319a: 1000,", "t319a: 1000, session_inactivity_timer: 801,"}},
             10, at("t319a: 1000,") + "field 'session_inactivity_timer': range is [10:800]"},
            {"Sul",
             cell_keys("sul: {cell_id: 2, channels: {pusch: 'sul_only', srs: 'normal_only'}},"),
             10, "SRS should be configured on UL (normal, SUL or both) that can be used for "
                 "PUSCH\n"},
    };
    run_cases(cases);
}

TEST_F(NrCellEnb, RandomAccessReachesDemodulatorAndPort)
{
    build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + nr_cell_keys + "}");
    NrCell *c = nr_cell(0);
    ASSERT_EQ(c->prach_config_count, 1);
    EXPECT_EQ(nr_demod_get_prach_root_seq_count(c->demod, 0), 32);
    // The RF port's receive stream carries the PRACH format (B4), its
    // numerology and its sequence length (139).
    const RfPort *port = c->cell_common.rf_port;
    EXPECT_EQ(port->has_prach, 1);
    EXPECT_EQ(port->prach_format[0], 13);
    EXPECT_EQ(port->prach_format[1], 1);
    EXPECT_EQ(port->prach_format[2], 1);
    // 64 - 8 contention-based preambles are contention-free.
    EXPECT_EQ(c->ra_cf_preamble_count, 56);
    EXPECT_EQ(c->prach.cf_table.first, 8);
    EXPECT_EQ(c->prach.cf_table.count, 56);
    EXPECT_EQ(c->ul_bwp[0].cg_config.enabled, 0);
    EXPECT_EQ(c->rrc_inactive.present, 0);
}

} // namespace
