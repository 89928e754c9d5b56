// TDD pattern of NR cells: the 20 ms slot arrays against an independent
// symbol-level walk of TS 38.213 11.1 (tests/enb/data/nr_tdd_ref.py), the
// range and period checks with their exit statuses, the N_TA offset, and
// the RF port's DL and UL symbol intervals.
#include "../lte_cell/child_exit.h"
#include "test_util.h"

#include "common/json_parse.h"
#include "enb/nr_cell/nr_cell.h"

#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using enb_test::Exit;
using enb_test::run_child;
using namespace norvex_test;

namespace
{

constexpr const char *PYTHON = "/usr/bin/python3";

class NrTddTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        json_free(root);
        json_parse_ctx_free(ctx);
    }
    const JSONValue *parse(const std::string &members)
    {
        json_free(root);
        json_parse_ctx_free(ctx);
        ctx = json_parse_ctx_new(1);
        const std::string doc = "{" + members + "}";
        root = json_parse(ctx, doc.c_str(), "t.cfg", 1, 1);
        EXPECT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        return root;
    }
    // A fresh cell of numerology @p mu.
    NrCell *cell_of(int mu, bool tdd = true, bool fr2 = false)
    {
        cell = std::make_unique<NrCell>();
        memset(cell.get(), 0, sizeof(NrCell));
        cell->mu = cell->ul_mu = (uint8_t)mu;
        cell->is_tdd = tdd;
        cell->fr2 = fr2;
        return cell.get();
    }
    int run(int mu, const std::string &members, int sample_rate = 30720000, bool tdd = true,
            bool fr2 = false)
    {
        cell_of(mu, tdd, fr2);
        return nr_cell_parse_tdd(cell.get(), parse(members), sample_rate);
    }
    Exit run_exit(int mu, const std::string &members)
    {
        cell_of(mu);
        const JSONValue *v = parse(members);
        return run_child([&] { nr_cell_parse_tdd(cell.get(), v, 30720000); });
    }
    // The python reference: lines "dl: ..." and "ul: ...".
    static bool reference(const std::string &input, std::vector<std::vector<int>> *rows)
    {
        if (access(PYTHON, X_OK) != 0)
            return false;
        const std::string script = data_path("nr_tdd_ref.py");
        if (script.empty())
            return false;
        char tmp[] = "/tmp/nr_tdd_refXXXXXX";
        const int fd = mkstemp(tmp);
        if (fd < 0)
            return false;
        EXPECT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
        close(fd);
        int st = 0;
        const std::string out = run_command(std::string(PYTHON) + " " + script + " < " + tmp, &st);
        unlink(tmp);
        EXPECT_EQ(st, 0) << out;
        std::istringstream is(out);
        std::string line;
        while (std::getline(is, line)) {
            std::istringstream ls(line);
            std::string tag;
            ls >> tag;
            std::vector<int> r;
            int v;
            while (ls >> v)
                r.push_back(v);
            rows->push_back(r);
        }
        return true;
    }
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    std::unique_ptr<NrCell> cell;
};

std::string
pattern(const char *period, int dl_slots, int dl_symbols, int ul_slots, int ul_symbols)
{
    return std::string("{period: '") + period + "', dl_slots: " + std::to_string(dl_slots) +
           ", dl_symbols: " + std::to_string(dl_symbols) +
           ", ul_slots: " + std::to_string(ul_slots) +
           ", ul_symbols: " + std::to_string(ul_symbols) + "}";
}

struct TddCase {
    const char *name;
    int mu;
    const char *ref_scs; ///< "" for the default
    const char *p1[5];
    const char *p2[5]; ///< p2[0] null: one pattern
    int period_slots;  ///< expected DL period at mu
};

std::string
pat_of(const char *const p[5])
{
    return pattern(p[0], atoi(p[1]), atoi(p[2]), atoi(p[3]), atoi(p[4]));
}

class NrTddArrayTest : public NrTddTest, public testing::WithParamInterface<TddCase>
{
};

TEST_P(NrTddArrayTest, SlotArraysMatchTheSymbolWalk)
{
    const TddCase &c = GetParam();
    std::string cfg = "tdd_ul_dl_config: {";
    int ref_mu = c.mu;
    if (*c.ref_scs) {
        cfg += std::string("ref_subcarrier_spacing: ") + c.ref_scs + ", ";
        ref_mu = atoi(c.ref_scs) == 15   ? 0
                 : atoi(c.ref_scs) == 30 ? 1
                 : atoi(c.ref_scs) == 60 ? 2
                                         : 3;
    }
    cfg += "pattern1: " + pat_of(c.p1);
    std::string in = "tdd " + std::to_string(c.mu) + " " + std::to_string(c.mu) + " " +
                     std::to_string(ref_mu);
    for (int i = 0; i < 5; i++)
        in += std::string(" ") + c.p1[i];
    if (c.p2[0]) {
        cfg += ", pattern2: " + pat_of(c.p2);
        for (int i = 0; i < 5; i++)
            in += std::string(" ") + c.p2[i];
    }
    cfg += "}";
    run(c.mu, cfg);
    std::vector<std::vector<int>> ref;
    if (!reference(in + "\n", &ref))
        NORVEX_SKIP("/usr/bin/python3 or nr_tdd_ref.py missing");
    ASSERT_EQ(ref.size(), 2u);
    const int n = 20 << c.mu;
    ASSERT_EQ((int)ref[0].size(), n);
    const NrCellTdd &t = cell->tdd;
    EXPECT_EQ(t.ref_mu, ref_mu);
    EXPECT_EQ(t.dl_period, c.period_slots);
    EXPECT_EQ(t.ul_period, c.period_slots);
    int dl_max = 0, ul_max = 0;
    for (int s = 0; s < n; s++) {
        EXPECT_EQ(t.dl_symbs[s], ref[0][(size_t)s]) << "DL slot " << s;
        EXPECT_EQ(t.ul_symbs[s], ref[1][(size_t)s]) << "UL slot " << s;
        dl_max = std::max(dl_max, ref[0][(size_t)s]);
        ul_max = std::max(ul_max, ref[1][(size_t)s]);
    }
    EXPECT_EQ(t.dl_symbs_max, dl_max);
    EXPECT_EQ(t.ul_symbs_max, ul_max);
}

const TddCase tdd_cases[] = {
        // DDDSU at 30 kHz: 5 slots.
        {"Dddsu30", 1, "", {"2.5", "3", "10", "1", "2"}, {nullptr}, 5},
        // 3 ms + 2 ms at 15 kHz reference on a 30 kHz cell.
        {"TwoPatterns", 1, "15", {"3", "1", "2", "1", "3"}, {"2", "1", "0", "0", "1"}, 10},
        {"DdsuuAt15", 0, "", {"5", "3", "6", "1", "4"}, {nullptr}, 5},
        {"Period0p625At120", 3, "", {"0.625", "2", "4", "2", "2"}, {nullptr}, 5},
        {"Ref30On60", 2, "30", {"1", "1", "0", "0", "10"}, {"1", "0", "13", "1", "0"}, 8},
        {"LongPeriod10ms", 1, "", {"10", "7", "6", "11", "4"}, {nullptr}, 20},
};

INSTANTIATE_TEST_SUITE_P(Tdd, NrTddArrayTest, testing::ValuesIn(tdd_cases),
                         [](const testing::TestParamInfo<TddCase> &i) { return i.param.name; });

TEST_F(NrTddTest, TddConfigFormAtTheCellNumerology)
{
    run(1, "tdd_config: " + pattern("2.5", 3, 10, 1, 2));
    EXPECT_EQ(cell->tdd.ref_mu, 1);
    EXPECT_EQ(cell->tdd.dl_period, 5);
    EXPECT_EQ(cell->tdd.has_p2, 0);
    const uint8_t dl[5] = {14, 14, 14, 10, 0}, ul[5] = {0, 0, 0, 2, 14};
    for (int s = 0; s < 40; s++) {
        EXPECT_EQ(cell->tdd.dl_symbs[s], dl[s % 5]);
        EXPECT_EQ(cell->tdd.ul_symbs[s], ul[s % 5]);
    }
    // tdd_config is taken before tdd_ul_dl_config.
    run(1, "tdd_config: " + pattern("5", 7, 6, 2, 4) +
                   ", tdd_ul_dl_config: {pattern1: " + pattern("2.5", 3, 10, 1, 2) + "}");
    EXPECT_EQ(cell->tdd.dl_period, 10);
}

TEST_F(NrTddTest, FddCellHasFullSlots)
{
    EXPECT_EQ(run(1, "", 30720000, false), 400);
    for (int s = 0; s < 40; s++) {
        EXPECT_EQ(cell->tdd.dl_symbs[s], 14);
        EXPECT_EQ(cell->tdd.ul_symbs[s], 14);
    }
    EXPECT_EQ(cell->tdd.dl_symbs_max, 14);
    EXPECT_EQ(cell->tdd.ul_symbs_max, 14);
}

TEST_F(NrTddTest, TimingAdvanceOffset)
{
    struct {
        const char *key; ///< "" for the default
        int rate;
        bool fr2;
        int n;
    } cases[] = {
            {"", 30720000, false, 25600},        {"'25600'", 30720000, false, 25600},
            {"'0'", 61440000, false, 0},         {"'39936'", 61440000, false, 39936},
            {"'39936'", 23040000, false, 39936}, {"'0'", 122880000, true, 13792},
            {"", 245760000, true, 13792},        {"'25600'", 3840000, false, 25600},
    };
    std::string in;
    for (const auto &c : cases)
        in += "ta " + std::to_string(c.n) + " " + std::to_string(c.rate) + "\n";
    std::vector<std::vector<int>> ref;
    if (!reference(in, &ref))
        NORVEX_SKIP("/usr/bin/python3 or nr_tdd_ref.py missing");
    ASSERT_EQ(ref.size(), std::size(cases));
    for (const auto &r : ref)
        ASSERT_EQ(r.size(), 1u);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        const std::string m = *c.key ? std::string("n_timing_advance_offset: ") + c.key : "";
        EXPECT_EQ(run(c.fr2 ? 3 : 1, m, c.rate, false, c.fr2), ref[i][0]) << i;
        EXPECT_EQ(cell->tdd.n_ta_offset, c.n) << i;
        EXPECT_EQ(cell->tdd.n_ta_samples, ref[i][0]) << i;
    }
    // 30.72 MHz with "25600": 400 samples.
    EXPECT_EQ(run(1, "n_timing_advance_offset: '25600'", 30720000, false), 400);
}

struct ExitCase {
    const char *name;
    int mu;
    std::string members;
    int status;
    const char *text;
};

TEST_F(NrTddTest, RefusedPatterns)
{
    const ExitCase cases[] = {
            {"UlSlotsAboveBound", 1,
             "tdd_ul_dl_config: {pattern1: " + pattern("2.5", 3, 10, 2, 2) + "}", 10, "t.cfg:1: "},
            {"Period0p625At15", 0,
             "tdd_ul_dl_config: {pattern1: " + pattern("0.625", 0, 6, 0, 2) + "}", 10,
             "invalid TDD period"},
            {"ThreeMsAlone", 0, "tdd_ul_dl_config: {pattern1: " + pattern("3", 1, 0, 1, 0) + "}", 1,
             "the TDD period must divide 20 ms\n"},
            {"NoUlSymbols", 1, "tdd_ul_dl_config: {pattern1: " + pattern("2.5", 4, 0, 0, 0) + "}",
             1, "TDD patterns must at least contain 6 DL symbols and 2 UL symbols\n"},
            {"TwoDlSymbolsPer10ms", 0,
             "tdd_ul_dl_config: {pattern1: " + pattern("10", 0, 2, 9, 0) + "}", 1,
             "TDD patterns must at least contain 6 DL symbols and 2 UL symbols\n"},
            {"RefAboveCell", 1,
             "tdd_ul_dl_config: {ref_subcarrier_spacing: 60, pattern1: " +
                     pattern("2.5", 3, 10, 1, 2) + "}",
             10, "ref_subcarrier_spacing"},
            {"PatternMissing", 1, "tdd_ul_dl_config: {}", 10, "pattern1"},
            {"NoTddKey", 1, "", 10, "tdd_ul_dl_config"},
            {"DlSymbolsRange", 1,
             "tdd_ul_dl_config: {pattern1: " + pattern("2.5", 3, 14, 1, 2) + "}", 10, "dl_symbols"},
    };
    for (const ExitCase &c : cases) {
        const Exit e = run_exit(c.mu, c.members);
        EXPECT_EQ(e.status, c.status) << c.name << ": " << e.err;
        EXPECT_NE(e.err.find(c.text), std::string::npos) << c.name << ": " << e.err;
    }
    // The bound itself passes: at most 5 - 3 - 1 = 1 UL slot.
    run(1, "tdd_ul_dl_config: {pattern1: " + pattern("2.5", 3, 10, 1, 2) + "}");
    EXPECT_EQ(cell->tdd.p1.n_ul_slots, 1);
}

TEST_F(NrTddTest, PortIntervalsMergedAndEmptyRemoved)
{
    // Pattern 1 is all DL (2 slots at 30 kHz), pattern 2 has 4 DL symbols,
    // then UL: the DL intervals touch and merge, and pattern 1 has no UL
    // interval. Period 4 slots = 56 symbols.
    run(1, "tdd_ul_dl_config: {pattern1: " + pattern("1", 2, 0, 0, 0) +
                   ", pattern2: " + pattern("1", 0, 4, 1, 2) + "}");
    RfPortTddConfig out[2];
    rf_port_get_tdd_config_nr(out, cell.get(), 0);
    EXPECT_EQ(out[0].period, 56);
    EXPECT_EQ(out[0].count, 1);
    EXPECT_EQ(out[0].start[0], 0);
    EXPECT_EQ(out[0].len[0], 32);
    EXPECT_EQ(out[1].period, 56);
    EXPECT_EQ(out[1].count, 1);
    EXPECT_EQ(out[1].start[0], 40);
    EXPECT_EQ(out[1].len[0], 16);
    // One subframe later (28 symbols back): pattern 1's DL starts at 28 and
    // its end wraps onto pattern 2's DL at 0.
    rf_port_get_tdd_config_nr(out, cell.get(), 1);
    EXPECT_EQ(out[0].count, 1);
    EXPECT_EQ(out[0].start[0], 28);
    EXPECT_EQ(out[0].len[0], 32);
    EXPECT_EQ(out[1].start[0], 12);
    // Negative offsets move forward.
    rf_port_get_tdd_config_nr(out, cell.get(), -3);
    EXPECT_EQ(out[1].start[0], (40 + 84) % 56);

    // DDDSU with a 15 kHz reference on a 30 kHz cell: lengths double.
    run(1, "tdd_ul_dl_config: {ref_subcarrier_spacing: 15, pattern1: " + pattern("5", 3, 6, 1, 4) +
                   "}");
    rf_port_get_tdd_config_nr(out, cell.get(), 0);
    EXPECT_EQ(out[0].period, 140);
    ASSERT_EQ(out[0].count, 1);
    EXPECT_EQ(out[0].len[0], (3 * 14 + 6) * 2);
    ASSERT_EQ(out[1].count, 1);
    EXPECT_EQ(out[1].len[0], (14 + 4) * 2);
    EXPECT_EQ(out[1].start[0], 140 - 36);
    // Two separate bursts stay two.
    run(1, "tdd_ul_dl_config: {pattern1: " + pattern("1", 1, 0, 0, 2) +
                   ", pattern2: " + pattern("1", 1, 0, 0, 2) + "}");
    rf_port_get_tdd_config_nr(out, cell.get(), 0);
    EXPECT_EQ(out[0].count, 2);
    EXPECT_EQ(out[0].start[1], 28);
    EXPECT_EQ(out[1].count, 2);
    EXPECT_EQ(out[1].start[0], 26);
    EXPECT_EQ(out[1].start[1], 54);
}

} // namespace
