// PUCCH configuration of NR cells: the cell-level formats (short and long
// format, symbols, cyclic shifts and cover codes, PRBs, code rates, power
// control, UL Tx switching gap) and the per-BWP settings (common resource,
// PUCCH region, HARQ-ACK pools, automatic mode), read on a bare cell record;
// then the readers inside cells built in process and in the real program.
#include "enb/nr_cell/nr_pucch_cfg.h"

#include "nr_cell_fixture.h"
#include "nr_pdcch_program.h"
#include "test_util.h"

#include "common/json_parse.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_pdsch_cfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <math.h>
#include <memory>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;
using nr_pdcch_test::Case;
using nr_pdcch_test::Edits;
using nr_pdcch_test::NrPdcchProgram;

// A bare cell record: FDD, 30 kHz, 106 UL RBs, a standalone cell, with an
// initial and a dedicated UL BWP.
class PucchReader : public testing::Test
{
  protected:
    // calloc leaves each setting not named here at zero. ue_count_max is the upper limit that the
    // automatic mode applies to ue_count, and ul_mu and the RB counts enter its default. The cell
    // must exist before set_ul_symbols writes into it.
    void SetUp() override
    {
        ctx = json_parse_ctx_new(1);
        cell = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
        cell->ul_mu = 1;
        cell->n_rb_ul = 106;
        cell->n_id_cell = 500;
        cell->sa = 1;
        cell->ul_bwp0_pucch_common_index = -1;
        cell->cell_common.ue_count_max = 500;
        set_ul_symbols(14);
        bwps[0].index = 0;
        bwps[0].rb_count = 106;
        bwps[1].index = 1;
        bwps[1].bwp_id = 1;
        bwps[1].rb_count = 51;
        // The cell only borrows the fixture's array. TearDown therefore frees the cell record
        // alone, and the tests may change bwps directly between two parses.
        cell->ul_bwp = bwps;
        cell->ul_bwp_count = 2;
    }
    void TearDown() override
    {
        // The parsed values are released first, while the context they were parsed with still
        // exists.
        for (JSONValue *v : vals)
            json_free(v);
        json_parse_ctx_free(ctx);
        free(cell);
    }
    // A TDD cell whose longest UL slot has @p n symbols (14: FDD).
    void set_ul_symbols(int n)
    {
        // Any length below 14 makes the cell TDD. memset writes n into each byte of the per-slot
        // table, so all slots have the same UL length and the maximum set above agrees with them.
        cell->is_tdd = n < 14;
        cell->tdd.ul_symbs_max = (uint8_t)n;
        memset(cell->tdd.ul_symbs, n, sizeof(cell->tdd.ul_symbs));
    }
    // Parses one object under the file name t.cfg, which the expected error texts start with. The
    // value is kept in vals and freed by TearDown, so callers must not free it. A syntax error
    // fails the test and puts the parser's message in the output.
    JSONValue *parse(const std::string &t)
    {
        JSONValue *v = json_parse(ctx, t.c_str(), "t.cfg", 1, 1);
        EXPECT_NE(v, nullptr) << json_parse_ctx_get_error(ctx);
        vals.push_back(v);
        return v;
    }
    // Parses into the fixture's one cell and returns a reference to its PUCCH record, not a copy.
    // Each further call changes what earlier references show, so a test has to finish its checks
    // on one result before it parses the next.
    const NrPucchCellCfg &cell_pucch(const std::string &t)
    {
        nr_cell_parse_pucch(cell, parse(t));
        return cell->pucch;
    }
    JSONParseContext *ctx = nullptr;
    std::vector<JSONValue *> vals;
    NrCell *cell = nullptr;
    NrUlBwp bwps[2] = {};
};

// Pieces shared by the tests. f3 must end with its closing brace, because Refusals cuts off the
// last character to add another key.
const std::string p0 = "p0_nominal: -96, ";
const std::string f2 = "pucch2: {n_symb: 2, n_prb: 2}";
const std::string f3 = "pucch3: {bpsk: false, additional_dmrs: true, freq_hopping: true, n_prb: 1}";

// Joins p0, a short and a long format into one object. more is appended as it is, so it has to
// bring its own leading comma.
std::string
obj(const std::string &short_fmt, const std::string &long_fmt, const std::string &more = "")
{
    return "{" + p0 + short_fmt + ", " + long_fmt + more + "}";
}

/* ---- Cell-level formats ---- */

// Format 1: the OCC range follows TS 38.211 Table 6.3.2.4.1-1 (floor of
// the symbols per hop / 2), the resources per PRB are n_occ x n_cs, and
// the SR threshold follows the symbol count.
TEST_F(PucchReader, Format1CyclicShiftsAndCoverCodes)
{
    // With no start_symb the format covers all 14 symbols. Three cover codes times four cyclic
    // shifts give the 12 resources per PRB expected below, both for format 1 and for the short
    // format in general.
    const NrPucchCellCfg &c =
            cell_pucch(obj("pucch1: {n_cs: 4, n_occ: 3}", f3, ", dmrs_tf_precoding: true"));
    EXPECT_EQ(c.short_f1, 1);
    EXPECT_EQ(c.f1.start_symb, 0);
    EXPECT_EQ(c.f1.n_symb, 14);
    EXPECT_EQ(c.f1.freq_hopping, 1);
    EXPECT_EQ(c.f1.n_rsc_per_prb, 12);
    EXPECT_EQ(c.short_rsc_per_prb, 12);
    EXPECT_NEAR(c.f1.sr_threshold, -7.9, 1e-5);
    EXPECT_EQ(c.region_len, 14);
    EXPECT_EQ(c.long_format, 3);
    EXPECT_EQ(c.long_mux_per_prb, 1);
    EXPECT_EQ(c.simultaneous_harq_ack_csi, 1); // format 3 default
    EXPECT_EQ(c.dmrs_tf_precoding, 1);
    EXPECT_EQ(c.f3.add_dmrs, 1);
    EXPECT_EQ(c.f3.max_code_rate, NR_PUCCH_MAX_CODE_RATE_DEFAULT);

    // Four symbols at the slot end.
    const NrPucchCellCfg &d = cell_pucch(obj("pucch1: {start_symb: 10, n_cs: 2, n_occ: 1}", f3));
    // A start at symbol 10 leaves 14 - 10 = 4 symbols. That is two per hop, and floor(2 / 2) = 1
    // is the only cover code count possible, hence n_occ 1.
    EXPECT_EQ(d.f1.n_symb, 4);
    EXPECT_NEAR(d.f1.sr_threshold, -2.9, 1e-5);

    // N_SF per hop of 14 symbols: 7 symbols, floor(7 / 2) = 3; without
    // hopping floor(14 / 2) = 7.
    for (int n_occ = 1; n_occ <= 7; n_occ++)
        for (int hop = 0; hop <= 1; hop++) {
            // With two cyclic shifts the product stays at 14 or less even for seven cover codes,
            // so the limit of 16 on n_occ * n_cs cannot interfere with the range under test.
            const int n_cs = 2;
            const std::string t =
                    obj("pucch1: {n_cs: 2, freq_hopping: " + std::string(hop ? "true" : "false") +
                                ", n_occ: " + std::to_string(n_occ) + "}",
                        f3);
            const int max = hop ? 3 : 7;
            // Counts up to the limit must parse, and the first one above it must be refused: 4
            // with hopping. Without hopping the loop ends at the limit of 7. Higher counts are
            // passed over.
            if (n_occ <= max) {
                EXPECT_EQ(cell_pucch(t).f1.n_rsc_per_prb, n_occ * n_cs) << t;
            } else if (n_occ == max + 1) {
                // The object is parsed outside the death test, so the statement that has to exit
                // is the reader alone. EXPECT_EXIT runs it in a child process, which keeps the
                // exit and any change to the cell away from the test itself.
                JSONValue *v = parse(t);
                EXPECT_EXIT(nr_cell_parse_pucch(cell, v), testing::ExitedWithCode(10),
                            testing::HasSubstr("range is [1:" + std::to_string(max) + "]"))
                        << t;
            }
        }
    // Five cover codes are within the range of 7 without hopping, so only the product 5 * 4 = 20
    // can cause the refusal.
    JSONValue *v = parse(obj("pucch1: {n_cs: 4, n_occ: 5, freq_hopping: false}", f3));
    EXPECT_EXIT(nr_cell_parse_pucch(cell, v), testing::ExitedWithCode(10),
                testing::HasSubstr("t.cfg:1: n_occ * n_cs must be <= 16"));
}

TEST_F(PucchReader, Format0AndFormat2)
{
    // A minimum start of 10 leaves a region of 14 - 10 = 4 symbols, and a two-symbol format 0 fits
    // into it 4 / 2 = 2 times.
    const NrPucchCellCfg &c = cell_pucch(obj("pucch0: {initial_cyclic_shift: 3, n_symb: 2}", f2,
                                             ", pucch02_min_start_symb: 10"));
    EXPECT_EQ(c.short_f1, 0);
    EXPECT_EQ(c.f0.initial_cs, 3);
    EXPECT_EQ(c.f0.freq_hopping, 1); // two symbols
    EXPECT_NEAR(c.f0.sr_threshold, -0.6, 1e-5);
    EXPECT_EQ(c.f02_min_start, 10);
    EXPECT_EQ(c.region_len, 4);
    EXPECT_EQ(c.short_rsc_per_prb, 2); // region / symbols
    EXPECT_EQ(c.long_format, 2);
    EXPECT_EQ(c.long_n_prb, 2);
    EXPECT_EQ(c.long_n_prb_csi, 0);
    EXPECT_EQ(c.long_mux_per_prb, 2);
    EXPECT_EQ(c.f2.freq_hopping, 1);
    // Nothing is given for this key, so the default depends on the format: off here with format 2,
    // on in the format 3 test above.
    EXPECT_EQ(c.simultaneous_harq_ack_csi, 0);
    EXPECT_EQ(c.auto_n_symb_134, 1);

    // Without a minimum start the region is the whole slot, and one-symbol resources fit into it
    // 14 times. Hopping goes off by default, since a single symbol cannot be split.
    const NrPucchCellCfg &d = cell_pucch(obj("pucch0: {initial_cyclic_shift: 0, n_symb: 1}",
                                             "pucch2: {n_symb: 1, n_prb: 16, n_prb_csi: 4}",
                                             ", pucch134_auto_n_symb: false"));
    EXPECT_EQ(d.f0.freq_hopping, 0);
    EXPECT_NEAR(d.f0.sr_threshold, 1.1, 1e-5);
    EXPECT_EQ(d.region_len, 14);
    EXPECT_EQ(d.short_rsc_per_prb, 14);
    EXPECT_EQ(d.long_n_prb_csi, 4);
    EXPECT_EQ(d.auto_n_symb_134, 0);
}

TEST_F(PucchReader, Format4)
{
    // The cover code length of 4 is also the number of resources sharing a PRB. The PRB counts are
    // 1 although no key gives them, and the code rate is stored as an index, 6 for '0.8'.
    const NrPucchCellCfg &c = cell_pucch(
            obj("pucch1: {n_cs: 2, n_occ: 1}",
                "pucch4: {bpsk: true, additional_dmrs: false, freq_hopping: false, occ_len: '4',"
                " start_symb: 2, n_symb: 10, max_code_rate: '0.8', simultaneous_harq_ack_csi: "
                "false}"));
    EXPECT_EQ(c.long_format, 4);
    EXPECT_EQ(c.f4.occ_len, 4);
    EXPECT_EQ(c.f4.bpsk, 1);
    EXPECT_EQ(c.f4.start_symb, 2);
    EXPECT_EQ(c.f4.n_symb, 10);
    EXPECT_EQ(c.f4.max_code_rate, 6);
    EXPECT_EQ(c.long_n_prb, 1);
    EXPECT_EQ(c.long_n_prb_csi, 1);
    EXPECT_EQ(c.long_mux_per_prb, 4);
    EXPECT_EQ(c.simultaneous_harq_ack_csi, 0);
}

// PUCCH-MaxCodeRate of TS 38.331: zeroDot08 .. zeroDot80 are 0..6.
TEST_F(PucchReader, MaxCodeRateValues)
{
    // The order matters: the position in this list is both the stored index and the position in
    // nr_pucch_max_code_rates, and the loop checks the two against each name.
    const char *const names[] = {"0.08", "0.15", "0.25", "0.35", "0.45", "0.6", "0.8"};
    for (int i = 0; i < 7; i++) {
        const NrPucchCellCfg &c = cell_pucch(obj("pucch0: {initial_cyclic_shift: 0, n_symb: 1}",
                                                 "pucch2: {n_symb: 1, n_prb: 1, max_code_rate: '" +
                                                         std::string(names[i]) + "'}"));
        EXPECT_EQ(c.f2.max_code_rate, i) << names[i];
        EXPECT_FLOAT_EQ(nr_pucch_max_code_rates[i], strtof(names[i], nullptr));
    }
    // 0.3 lies between two listed rates; it must be refused and not rounded to a neighbour.
    JSONValue *v = parse(obj("pucch0: {initial_cyclic_shift: 0, n_symb: 1}",
                             "pucch2: {n_symb: 1, n_prb: 1, max_code_rate: '0.3'}"));
    EXPECT_EXIT(nr_cell_parse_pucch(cell, v), testing::ExitedWithCode(10),
                testing::HasSubstr("expected values are:"));
}

// Format 3 takes PRB counts of the form 2^a x 3^b x 5^c (TS 38.211
// 6.3.2.6.3): checked against a search of that form.
TEST_F(PucchReader, Format3PrbCounts)
{
    for (int n = 1; n <= 16; n++) {
        // a, b and c run over the powers themselves (1, 2, 4, 8, 16 and 1, 3, 9 and 1, 5), not
        // over the exponents. Up to 16 only 7, 11, 13 and 14 cannot be written as such a product.
        bool smooth = false;
        for (int a = 1; a <= 16; a *= 2)
            for (int b = 1; a * b <= 16; b *= 3)
                for (int c = 1; a * b * c <= 16; c *= 5)
                    smooth |= a * b * c == n;
        for (const char *key : {"n_prb", "n_prb_csi"}) {
            // The second round puts the count into n_prb_csi and adds n_prb: 1, so the object
            // still has its main PRB count and any refusal comes from the CSI one.
            const std::string t =
                    obj("pucch1: {n_cs: 2, n_occ: 1}",
                        "pucch3: {bpsk: false, additional_dmrs: false, freq_hopping: false, " +
                                std::string(key) + ": " + std::to_string(n) +
                                (std::string(key) == "n_prb" ? "" : ", n_prb: 1") + "}");
            if (smooth) {
                const NrPucchCellCfg &c = cell_pucch(t);
                EXPECT_EQ(std::string(key) == "n_prb" ? c.long_n_prb : c.long_n_prb_csi, n);
            } else if (n == 7) {
                JSONValue *v = parse(t);
                EXPECT_EXIT(nr_cell_parse_pucch(cell, v), testing::ExitedWithCode(10),
                            testing::HasSubstr("invalid number of PRBs"))
                        << key << " " << n;
            }
        }
    }
    // Without the key the CSI count reads 0, which differs from format 4, where it is 1.
    EXPECT_EQ(cell_pucch(obj("pucch1: {n_cs: 2, n_occ: 1}", f3)).long_n_prb_csi, 0);
}

TEST_F(PucchReader, Refusals)
{
    const std::string f0 = "pucch0: {initial_cyclic_shift: 0, n_symb: 1}";
    const std::string f1 = "pucch1: {n_cs: 2, n_occ: 1}";
    // status is the exit code. Most refusals end with 10, but the simultaneous HARQ-ACK and CSI
    // conflict ends with 1, so the code has to be listed for each case.
    struct {
        std::string obj;
        int status;
        const char *text;
    } const cases[] = {
            {obj(f0 + ", " + f1, f2), 10, "either pucch0 or pucch1 must be defined"},
            {"{" + p0 + f2 + "}", 10, "either pucch0 or pucch1 must be defined"},
            {"{" + p0 + f0 + "}", 10, "either pucch2, pucch3 or pucch4 must be defined"},
            {obj(f0, f2 + ", " + f3), 10, "either pucch2, pucch3 or pucch4 must be defined"},
            {obj("pucch0: {initial_cyclic_shift: 0, n_symb: 1, freq_hopping: true}", f2), 10,
             "cannot enable intra slot frequency hopping with a single symbol"},
            {obj(f0, "pucch2: {n_symb: 1, n_prb: 1, freq_hopping: true}"), 10,
             "cannot enable intra slot frequency hopping with a single symbol"},

            {obj("pucch1: {n_cs: 5, n_occ: 1}", f2), 10, "range is [2:4]"},

            // HARQ-ACK and CSI together need formats 1 and 3 or 4.
            {obj(f1, "pucch2: {n_symb: 1, n_prb: 1, simultaneous_harq_ack_csi: true}"), 1,
             "simultaneous_harq_ack_csi is not supported when PUCCH formats 0 or 2 are enabled"},
            {obj(f0, f3), 1,
             "simultaneous_harq_ack_csi is not supported when PUCCH formats 0 or 2 are enabled"},
            {"{p0_nominal: -97, " + f0 + ", " + f2 + "}", 10, "value must be even"},
            {"{" + f0 + ", " + f2 + "}", 10, "p0_nominal"},

            {obj(f0, "pucch4: {bpsk: false, additional_dmrs: false, freq_hopping: false, "
                     "occ_len: '3'}"),
             10, "expected values are:"},
    };
    // Each refusal runs in a child process, so the cell in this process stays as SetUp left it for
    // the accepted configurations checked after the loop.
    for (const auto &c : cases) {
        JSONValue *v = parse(c.obj);
        EXPECT_EXIT(nr_cell_parse_pucch(cell, v), testing::ExitedWithCode(c.status),
                    testing::HasSubstr(c.text))
                << c.obj;
    }
    // Formats 1 and 3 with HARQ-ACK and CSI together are accepted.
    EXPECT_EQ(cell_pucch(obj(f1, f3)).simultaneous_harq_ack_csi, 1);
    // substr drops the closing brace of f3 so that one more key can be added. The explicit false
    // is what makes formats 0 and 3 acceptable together: format 3 turns the option on by default,
    // and the same pair is refused in the table above.
    EXPECT_EQ(cell_pucch(obj(f0, f3.substr(0, f3.size() - 1) + ", simultaneous_harq_ack_csi: "
                                                               "false}"))
                      .simultaneous_harq_ack_csi,
              0);
}

TEST_F(PucchReader, PowerControl)
{
    // Without dpc_snr_target the power control is off, and the EPRE limit is NaN to mean not set.
    // NaN compares unequal to everything, so isnan is needed here.
    const NrPucchCellCfg &c = cell_pucch(obj("pucch1: {n_cs: 2, n_occ: 1}", f3));
    EXPECT_EQ(c.p0_nominal, -96);
    EXPECT_EQ(c.dpc, 0);
    EXPECT_TRUE(isnan(c.dpc_epre_max));
    // Giving the SNR target alone switches power control on. dpc_p_max is left out, so -15 is its
    // default. These checks come after those on c, which refers to the same record.
    const NrPucchCellCfg &d = cell_pucch("{" + p0 +
                                         "dpc_snr_target: 12.5, dpc_epre_max: -20, "
                                         "pucch1: {n_cs: 2, n_occ: 1}, " +
                                         f3 + "}");
    EXPECT_EQ(d.dpc, 1);
    EXPECT_FLOAT_EQ(d.dpc_snr_target, 12.5f);
    EXPECT_FLOAT_EQ(d.dpc_p_max, -15.0f);
    EXPECT_FLOAT_EQ(d.dpc_epre_max, -20.0f);
}

// TDD: the formats start no earlier than 14 - longest UL slot; the UL Tx
// switching gap G keeps the last G symbols free and is also the earliest
// start (M = max(14 - L, G), E = 14 - G).
TEST_F(PucchReader, TddAndUlTxSwitchingGap)
{
    // Ten UL symbols put the earliest start at 14 - 10 = 4, and the region, the format 1 length
    // and the minimum start for formats 0 and 2 all follow from that.
    set_ul_symbols(10);
    const NrPucchCellCfg &c = cell_pucch(obj("pucch1: {n_cs: 2, n_occ: 1}", f3));
    EXPECT_EQ(c.f1.start_symb, 4);
    EXPECT_EQ(c.f1.n_symb, 10);
    EXPECT_EQ(c.region_len, 10);
    EXPECT_EQ(c.f02_min_start, 4);
    // Symbol 3 is just before the allowed range. The upper end of 10 comes from the four symbols
    // format 1 needs: 14 - 4 = 10.
    JSONValue *v = parse(obj("pucch1: {n_cs: 2, n_occ: 1, start_symb: 3}", f3));
    EXPECT_EXIT(nr_cell_parse_pucch(cell, v), testing::ExitedWithCode(10),
                testing::HasSubstr("range is [4:10]"));

    // Gaps in symbols: the switching periods 35, 140 and 210 us over the
    // symbol length 1/(14 x 2^mu) ms, rounded up.
    set_ul_symbols(14);
    // The gap applies only when switching is enabled and the period is located on this carrier, so
    // both are set, and the last check below clears just the second.
    cell->ul_tx_switch.enabled = 1;
    cell->ul_tx_switch.period_location = 1;
    const int period_us[3] = {35, 140, 210};
    for (int mu = 0; mu <= 1; mu++)
        for (int idx = 0; idx < 3; idx++) {
            cell->ul_mu = (uint8_t)mu;
            cell->ul_tx_switch.max_period_idx = (uint8_t)idx;
            // For 35, 140 and 210 us this gives 1, 2 and 3 symbols at mu 0, and 1, 4 and 6 at mu
            // 1; for example 140 * 14 * 2 / 1000 = 3.92, rounded up to 4. The small subtraction
            // keeps a floating-point error from lifting a whole number to the next one.
            const int g = (int)ceil(period_us[idx] * 14.0 * (1 << mu) / 1000.0 - 1e-9);
            EXPECT_EQ(nr_pucch_ul_tx_switch_gap(cell), g) << mu << " " << idx;
            // The gap is taken from both ends of the slot. Only 210 us at mu 1 leaves too little,
            // 14 - 2 * 6 = 2 symbols, and the reader must then refuse format 1 outright.
            if (14 - 2 * g < 4) {
                JSONValue *w = parse(obj("pucch1: {n_cs: 2, n_occ: 1}", f3));
                EXPECT_EXIT(nr_cell_parse_pucch(cell, w), testing::ExitedWithCode(10),
                            testing::HasSubstr("PUCCH format 1 needs 4 UL symbols"));
                continue;
            }
            const NrPucchCellCfg &d = cell_pucch(obj("pucch1: {n_cs: 2, n_occ: 1}", f3));
            EXPECT_EQ(d.ul_tx_switch_gap, g);
            EXPECT_EQ(d.f1.start_symb, g);
            EXPECT_EQ(d.f1.n_symb, 14 - 2 * g);
            // Format 3 is checked by its end, because the gap has to stay free after it: a gap of
            // 4 means that its last symbol is 9.
            EXPECT_EQ(d.f3.start_symb + d.f3.n_symb, 14 - g);
        }
    // Not on this carrier: no gap.
    cell->ul_tx_switch.period_location = 0;
    EXPECT_EQ(nr_pucch_ul_tx_switch_gap(cell), 0);
}

// With resource_auto the explicit format keys may be missing. The region still follows the longest
// UL slot, and long_format 0 shows that no long format was chosen at this level.
TEST_F(PucchReader, AutomaticModeSkipsTheFormats)
{
    set_ul_symbols(12);
    const NrPucchCellCfg &c = cell_pucch("{" + p0 + "resource_auto: {}}");
    EXPECT_EQ(c.auto_mode, 1);
    EXPECT_EQ(c.region_len, 12);
    EXPECT_EQ(c.long_format, 0);
}

/* ---- BWP settings ---- */

TEST_F(PucchReader, BwpRegionAndPools)
{
    // The cell's formats are read first because the BWP result depends on the mode they set: after
    // resource_auto, n_rb_max comes out as 0 instead of the default tested here.
    cell_pucch(obj("pucch1: {n_cs: 2, n_occ: 1}", f3));
    // n_rb_max default: 2 below 8 RBs, else ((RBs + 8) / 16) x 2.
    const int rbs[][2] = {{51, 6}, {7, 2}, {273, 34}, {8, 2}, {24, 4}, {106, 14}};
    for (const auto &r : rbs) {
        bwps[0].rb_count = (uint16_t)r[0];
        nr_bwp_parse_pucch(cell, &bwps[0], parse("{}"));
        EXPECT_EQ(bwps[0].pucch.n_rb_max, r[1]) << r[0];
        EXPECT_EQ(nr_pucch_default_n_rb_max(r[0]), r[1]);
    }
    // p refers to bwps[0] itself and so shows the result of each later parse into it. The loop
    // ended on 106 RBs, so the BWP has its full width again, as the n_rb_max of 106 further down
    // requires.
    const NrBwpPucch &p = bwps[0].pucch;
    EXPECT_EQ(p.group_hopping, 0);
    EXPECT_EQ(p.hopping_id, -1);
    // 255 means that no common resource is chosen; the cell's own index uses -1 for the same.
    EXPECT_EQ(p.common_rsc, 255);
    EXPECT_EQ(p.common_an_rsc_count, 2);
    EXPECT_EQ(p.short_pucch_an_rsc_count, 8);
    EXPECT_EQ(p.long_pucch_an_rsc_count, 4);
    EXPECT_EQ(p.ue_short_pucch_an_rsc_count, 8);
    EXPECT_EQ(p.ue_long_pucch_an_rsc_count, 4);
    // The total per UE is the sum of its two pools, 8 + 4.
    EXPECT_EQ(p.ue_pucch_an_rsc_count, 12);

    // The UE pools default to the cell pools, at most 8.
    const int counts[][2] = {{4, 4}, {20, 8}, {8, 8}, {1, 1}};
    // The first number is the cell's short pool and the second the UE default expected from it.
    // The long pool is one smaller, so {1, 1} also covers an empty long pool and {20, 8} caps both
    // pools.
    for (const auto &k : counts) {
        nr_bwp_parse_pucch(cell, &bwps[0],
                           parse("{short_pucch_an_rsc_count: " + std::to_string(k[0]) +
                                 ", long_pucch_an_rsc_count: " + std::to_string(k[0] - 1) + "}"));
        EXPECT_EQ(p.ue_short_pucch_an_rsc_count, k[1]) << k[0];
        EXPECT_EQ(p.ue_long_pucch_an_rsc_count, k[0] - 1 < 8 ? k[0] - 1 : 8) << k[0];
    }
    nr_bwp_parse_pucch(cell, &bwps[0],
                       parse("{pucch_group_hopping: 'disable', hopping_id: 1023, multi_csi: true,"
                             " pucch_resource_common: 11, pucch_resource_common_count: 16,"
                             " n_rb_max: 106, ue_short_pucch_an_rsc_count: 3}"));
    // 'disable' is stored as 2, apart from the 0 that stands for the key being left out.
    EXPECT_EQ(p.group_hopping, 2);
    EXPECT_EQ(p.hopping_id, 1023);
    EXPECT_EQ(p.multi_csi, 1);
    EXPECT_EQ(p.common_rsc, 11);
    // Parsing the initial BWP also writes the chosen index into the cell record, so the result is
    // not confined to the BWP.
    EXPECT_EQ(cell->ul_bwp0_pucch_common_index, 11);
    EXPECT_EQ(p.common_an_rsc_count, 16);
    EXPECT_EQ(p.n_rb_max, 106);
    EXPECT_EQ(p.ue_short_pucch_an_rsc_count, 3);

    // A dedicated BWP has no common resources.
    nr_bwp_parse_pucch(cell, &bwps[1], parse("{}"));
    EXPECT_EQ(bwps[1].pucch.common_rsc, 255);
    EXPECT_EQ(bwps[1].pucch.common_an_rsc_count, 0);
    EXPECT_EQ(bwps[1].pucch.n_rb_max, 6);
    // Nor does the initial BWP of a cell without SIB1.
    cell->sa = 0;
    // Bare cells are standalone in SetUp, so clearing sa just before this parse is the only
    // difference from the first one, where the count was 2.
    nr_bwp_parse_pucch(cell, &bwps[0], parse("{}"));
    EXPECT_EQ(p.common_an_rsc_count, 0);
}

TEST_F(PucchReader, BwpRefusals)
{
    cell_pucch(obj("pucch1: {n_cs: 2, n_occ: 1}", f3));
    // The two UE pool cases show how the limit is formed: the smaller of 8 and the cell's pool. A
    // pool of 20 still allows only 8, and a pool of 2 allows 2. The short pool must have at least
    // one resource, while the long one may be empty.
    struct {
        const char *obj;
        const char *text;
    } const cases[] = {
            // The error names the line of the count itself.
            {"{hopping_id: 5,\n multi_csi: false,\n pucch_resource_common_count: 3}",
             "t.cfg:3: must be a multiple of 2"},

            {"{pucch_resource_common: 16}", "range is [-1:15]"},

            {"{short_pucch_an_rsc_count: 20, ue_short_pucch_an_rsc_count: 9}", "range is [1:8]"},
            {"{long_pucch_an_rsc_count: 2, ue_long_pucch_an_rsc_count: 3}", "range is [0:2]"},

    };
    for (const auto &c : cases) {
        JSONValue *v = parse(c.obj);
        EXPECT_EXIT(nr_bwp_parse_pucch(cell, &bwps[0], v), testing::ExitedWithCode(10),
                    testing::HasSubstr(c.text))
                << c.obj;
    }
}

// Automatic mode: U = rint(2^mu x 0.18 x RBs) UEs per BWP; a dedicated BWP
// takes the initial BWP's choices and at most its UE count.
TEST_F(PucchReader, BwpAutomaticMode)
{
    // The mode is chosen at cell level, and each BWP is then read with the cell already in that
    // mode. The initial BWP has to be parsed before the dedicated one, which takes its defaults
    // from it.
    cell_pucch("{" + p0 + "resource_auto: {}}");
    nr_bwp_parse_pucch(cell, &bwps[0], parse("{}"));
    const NrPucchAuto &a = bwps[0].pucch.auto_cfg;
    // The factor 2 is 2^mu for 30 kHz; 2 * 0.18 * 106 = 38.16 rounds to 38.
    EXPECT_EQ(a.ue_count, (int)rint(2 * 0.18 * 106)); // 38
    EXPECT_EQ(a.formats, NR_PUCCH_AUTO_FORMATS);
    EXPECT_EQ(a.robustness, 1);
    EXPECT_EQ(a.freq_hopping, 0);
    EXPECT_EQ(bwps[0].pucch.n_rb_max, 0); // sized by the pools
    // These settings replace the defaults in bwps[0], seen through the reference a, and are the
    // ones the dedicated BWP must take over below.
    nr_bwp_parse_pucch(cell, &bwps[0],
                       parse("{resource_auto: {ue_count: 30, formats: 'format_1_and_4',"
                             " robustness: 'high', freq_hopping: true}}"));
    EXPECT_EQ(a.ue_count, 30);
    EXPECT_EQ(a.formats, NR_PUCCH_AUTO_FORMAT_1_AND_4);
    EXPECT_EQ(a.robustness, 2);
    EXPECT_EQ(a.freq_hopping, 1);
    // 51 RBs: rint(18.36) = 18 below 30.
    nr_bwp_parse_pucch(cell, &bwps[1], parse("{}"));
    const NrPucchAuto &b = bwps[1].pucch.auto_cfg;
    EXPECT_EQ(b.ue_count, 18);
    EXPECT_EQ(b.formats, NR_PUCCH_AUTO_FORMAT_1_AND_4);
    EXPECT_EQ(b.robustness, 2);
    EXPECT_EQ(b.freq_hopping, 1);
    // An explicit count is not held to the 30 of the initial BWP; only the default is.
    nr_bwp_parse_pucch(cell, &bwps[1], parse("{resource_auto: {ue_count: 200}}"));
    EXPECT_EQ(b.ue_count, 200);
    // The upper limit of 500 is the ue_count_max set in SetUp, so 501 is the first count refused.
    JSONValue *v = parse("{resource_auto: {ue_count: 501}}");
    EXPECT_EXIT(nr_bwp_parse_pucch(cell, &bwps[1], v), testing::ExitedWithCode(10),
                testing::HasSubstr("range is [1:500]"));
}

/* ---- In cells ---- */

TEST_F(NrCellEnb, PucchOfTheUlBwps)
{
    // The cell gets a dedicated DL BWP and a UL BWP of the same 51 RBs, each with its own channel
    // settings.
    const std::string dl = ", dl_bwp: [{dl_bwp_rb_start: 0, dl_bwp_l_crb: 51, pdcch: {" +
                           nr_pdcch_test::bwp_ss + "}, pdsch: {}}]";
    const std::string ul = ", ul_bwp: [{ul_bwp_rb_start: 0, ul_bwp_l_crb: 51,"
                           " pucch: {hopping_id: 7, short_pucch_an_rsc_count: 4}, pusch: {}}]";
    build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + nr_cell_keys + dl +
          ul + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
    NrCell *c = nr_cell(0);
    // This has to be an ASSERT, as the checks below index the second UL BWP.
    ASSERT_EQ(c->ul_bwp_count, 2);
    // The fixture's formats: 0 and 2 on one symbol.
    EXPECT_EQ(c->pucch.short_f1, 0);
    EXPECT_EQ(c->pucch.long_format, 2);
    EXPECT_EQ(c->pucch.p0_nominal, -96);
    // The defaults follow each BWP's own width, 14 for the initial one and 6 for 51 RBs, and the
    // pool of 4 given for the dedicated BWP also becomes its UE default.
    EXPECT_EQ(c->ul_bwp[0].pucch.n_rb_max, 14);
    EXPECT_EQ(c->ul_bwp[0].pucch.common_an_rsc_count, 2);
    EXPECT_EQ(c->ul_bwp[1].pucch.n_rb_max, 6);
    EXPECT_EQ(c->ul_bwp[1].pucch.hopping_id, 7);
    EXPECT_EQ(c->ul_bwp[1].pucch.ue_short_pucch_an_rsc_count, 4);
}

} // namespace

/* ---- The real program on variants of the shipped configuration ---- */

TEST_F(NrPdcchProgram, PucchKeys)
{
    // These must match the text of the shipped configuration exactly, spaces and trailing comma
    // included, because the cases use them as the text to be replaced.
    const std::string pucch0 = "pucch0: { initial_cyclic_shift: 0, n_symb: 1 },";
    const std::string pucch2 = "pucch2: { n_symb: 1, n_prb: 1 },";
    // Each case has a name, pairs of text to find and its replacement, the expected exit status
    // and a part of the expected message. "Shipped" changes nothing and shows that the
    // configuration starts as it is, so a refusal in another case comes from its edit. The last
    // case adds a dedicated UL BWP without pucch, showing that the key is required there as well
    // as in the cell.
    const std::vector<Case> cases = {
            {"Shipped", {}, 0, ""},
            {"NoPucch",
             {{"      pucch: {\n", "      pucch_x: {\n"}},
             10,
             "expecting 'pucch' field"},
            {"Format1And3",
             {{pucch0, "pucch1: { n_cs: 3, n_occ: 3 },"},
              {pucch2, "pucch3: { bpsk: false, additional_dmrs: false, freq_hopping: true, "
                       "n_prb: 2 },"}},
             0,
             ""},
            {"Simultaneous",
             {{pucch2, "pucch2: { n_symb: 1, n_prb: 1, simultaneous_harq_ack_csi: true },"}},
             1,
             "simultaneous_harq_ack_csi is not supported when PUCCH formats 0 or 2 are enabled"},
            {"CommonCountOdd",
             {{"p0_nominal: -96,", "p0_nominal: -96,\n pucch_resource_common_count: 5,"}},
             10,
             "must be a multiple of 2"},
            {"DedicatedWithoutPucch",
             {{"t304: 1000,", "t304: 1000, dl_bwp: [{dl_bwp_rb_start: 0, dl_bwp_l_crb: 51,"
                              " pdcch: {" +
                                      nr_pdcch_test::bwp_ss +
                                      "}, pdsch: {}}], ul_bwp: [{ul_bwp_rb_start: 0,"
                                      " ul_bwp_l_crb: 51, pusch: {}}],"}},
             10,
             "expecting 'pucch' field"},
    };
    run_cases(cases);
}
