// Parameters of one NR cell entry: carriers, numerology, SS/PBCH burst,
// bandwidth, PRACH search, and the error table with its texts, the
// " (NR Cell #%d)" suffix and the exit statuses.
#include "../lte_cell/child_exit.h"

#include "common/band.h"
#include "common/json_parse.h"
#include "common/lte_util.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "libltephy/lte_prach.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

using enb_test::Exit;
using enb_test::run_child;

namespace
{

// Band n78, 3489.42 MHz, 30 kHz, 40 MHz, one SSB of eight.
const std::map<std::string, std::string> base = {
        {"cell_id", "1"},
        {"cipher_algo_pref", "[]"},
        {"integ_algo_pref", "[2, 1]"},
        {"n_antenna_dl", "2"},
        {"n_antenna_ul", "1"},
        {"band", "78"},
        {"dl_nr_arfcn", "632628"},
        {"subcarrier_spacing", "30"},
        {"ssb_pos_bitmap", "'10000000'"},
        {"ssb_period", "20"},
        {"n_rb_dl", "106"},
        {"n_id_cell", "500"},
        {"plmn_list", "[{plmn: '00101', reserved: false, tac: 100}]"},
        {"prach", "{prach_config_index: 0}"},
};

const std::string fr2_prach = "{prach_config_index: 0, msg1_subcarrier_spacing: 120}";

// The entry with @p changes applied; an empty value removes the key.
std::string
cell_text(const std::map<std::string, std::string> &changes)
{
    std::map<std::string, std::string> m = base;
    for (const auto &[k, v] : changes) {
        if (v.empty())
            m.erase(k);
        else
            m[k] = v;
    }
    std::string s = "{";
    for (const auto &[k, v] : m)
        s += (s.size() > 1 ? ", " : "") + k + ": " + v;
    return s + "}";
}

class NrCellParamsTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        memset(&cfg, 0, sizeof(cfg));
        cfg.nr_cell_id_mask = (1u << (36 - 22)) - 1;
        memset(&p, 0, sizeof(p));
    }
    void TearDown() override
    {
        nr_cell_params_free(&p);
        json_free(root);
        json_parse_ctx_free(ctx);
    }
    JSONValue *parse(const std::string &text)
    {
        json_free(root);
        json_parse_ctx_free(ctx);
        ctx = json_parse_ctx_new(1);
        root = json_parse(ctx, text.c_str(), "gnb.cfg", 1, 1);
        EXPECT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        return root;
    }
    const NrCellParams &load(const std::map<std::string, std::string> &changes = {})
    {
        nr_cell_params_free(&p);
        nr_parse_cell_params(&p, &cfg, parse(cell_text(changes)));
        return p;
    }
    Exit load_exit(const std::map<std::string, std::string> &changes)
    {
        JSONValue *v = parse(cell_text(changes));
        return run_child([&] {
            NrCellParams q;
            nr_parse_cell_params(&q, &cfg, v);
            nr_cell_params_free(&q);
        });
    }
    EnbConfig cfg;
    NrCellParams p;
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
};

TEST_F(NrCellParamsTest, TddCellOfBand78)
{
    const NrCellParams &c = load({{"label", "'cell A'"},
                                  {"cell_gain", "-3"},
                                  {"ss_pbch_block_power", "-20"},
                                  {"power_pss", "6"}});
    EXPECT_EQ(c.cell_id, 1);
    EXPECT_EQ(c.band_count, 1);
    EXPECT_EQ(c.bands[0], 78);
    // F = 3000 MHz + 15 kHz x (N - 600000) (TS 38.104 5.4.2.1).
    EXPECT_EQ(c.dl_freq, INT64_C(3000000000) + INT64_C(15000) * (632628 - 600000));
    EXPECT_EQ(c.ul_freq, c.dl_freq);
    EXPECT_EQ(c.ul_nr_arfcn, 632628);
    EXPECT_EQ(c.mu, 1);
    EXPECT_EQ(c.ssb_mu, 1);
    EXPECT_EQ(c.ssb_case_c, 1); // n78 default
    EXPECT_EQ(c.ssb_l, 8);      // above 3 GHz, 30 kHz SSB
    EXPECT_EQ(c.ssb_bitmap, 1u);
    EXPECT_EQ(c.ssb_period, 2);
    EXPECT_EQ(c.ssb_offset, 0);
    EXPECT_EQ(c.n_rb_dl, 106);
    EXPECT_EQ(c.n_rb_ul, 106);
    EXPECT_EQ(c.dl_bw_mhz, 40); // TS 38.101-1 Table 5.3.2-1: 106 RB at 30 kHz
    EXPECT_EQ(c.ul_bw_mhz, 40);
    EXPECT_EQ(c.n_id_cell, 500);
    EXPECT_EQ(c.fr2, 0);
    EXPECT_EQ(c.prach_config_index, 0);
    EXPECT_EQ(c.msg1_scs, NR_MSG1_SCS_OWN); // format 0
    EXPECT_EQ(c.plmn_count, 1);
    char buf[16];
    EXPECT_STREQ(lte_plmn_to_str(buf, c.plmn_list[0].ids[0].plmn), "00101");
    EXPECT_STREQ(c.label, "cell A");
    EXPECT_FLOAT_EQ(c.cell_gain, -3);
    EXPECT_EQ(c.ss_pbch_block_power, -20);
    EXPECT_NEAR(c.power_pss, 1.99526, 1e-4);
    EXPECT_EQ(c.rx_to_tx_latency, 0);
    EXPECT_EQ(c.common.rf_port, 0);
}

TEST_F(NrCellParamsTest, FddDlOnlyAndBandwidthForms)
{
    // n1: UL by default 190 MHz below the DL carrier.
    const NrCellParams &f = load({{"band", "1"},
                                  {"dl_nr_arfcn", "428000"},
                                  {"subcarrier_spacing", "15"},
                                  {"ssb_pos_bitmap", "'1000'"},
                                  {"n_rb_dl", "52"},
                                  {"n_rb_ul", "25"}});
    EXPECT_EQ(f.dl_freq, INT64_C(2140000000));
    EXPECT_EQ(f.ul_freq, INT64_C(1950000000));
    EXPECT_EQ(f.ul_nr_arfcn, 390000);
    EXPECT_EQ(f.ssb_l, 4);
    EXPECT_EQ(f.dl_bw_mhz, 10);
    EXPECT_EQ(f.ul_bw_mhz, 5);
    // A DL-only band: no UL carrier, the placeholder UL frequency.
    const NrCellParams &d = load({{"band", "75"},
                                  {"dl_nr_arfcn", "295000"},
                                  {"subcarrier_spacing", "15"},
                                  {"ssb_pos_bitmap", "'0100'"},
                                  {"n_rb_dl", "52"}});
    EXPECT_EQ(d.ul_nr_arfcn, 0);
    EXPECT_EQ(d.ul_freq, INT64_C(2450000000));
    EXPECT_EQ(d.ssb_bitmap, 2u);
    // `bandwidth` 3 at 15 kHz: 15 RBs (TS 38.101-1 Table 5.3.2-1).
    const NrCellParams &b = load({{"band", "1"},
                                  {"dl_nr_arfcn", "428000"},
                                  {"subcarrier_spacing", "15"},
                                  {"ssb_pos_bitmap", "'1000'"},
                                  {"n_rb_dl", ""},
                                  {"bandwidth", "3"}});
    EXPECT_EQ(b.n_rb_dl, 15);
    EXPECT_EQ(b.dl_bw_mhz, 3);
    // 100 MHz at 30 kHz: 273 RBs.
    EXPECT_EQ(load({{"n_rb_dl", ""}, {"bandwidth", "100"}}).n_rb_dl, 273);
}

TEST_F(NrCellParamsTest, SsbBitmapOffsetAndGroups)
{
    // `ssb_offset` 15 with a 20 ms period: offset 3.
    EXPECT_EQ(load({{"ssb_offset", "15"}}).ssb_offset, 3);
    EXPECT_EQ(load({{"ssb_pos_bitmap", "'10100001'"}}).ssb_bitmap, 0x85u);
    // n257, 120 kHz: L = 64; one group of two positions.
    const NrCellParams &g = load({{"band", "257"},
                                  {"dl_nr_arfcn", "2079165"},
                                  {"subcarrier_spacing", "120"},
                                  {"prach", fr2_prach},
                                  {"n_rb_dl", "66"},
                                  {"ssb_pos_bitmap", "{group_presence: '10000000',"
                                                     " in_one_group: '11000000'}"}});
    EXPECT_EQ(g.fr2, 1);
    EXPECT_EQ(g.ssb_l, 64);
    EXPECT_EQ(g.ssb_mu, 3);
    EXPECT_EQ(g.ssb_bitmap, 3u);
    EXPECT_EQ(g.dl_bw_mhz, 100);
    // Two groups: positions 8k + j.
    EXPECT_EQ(load({{"band", "257"},
                    {"dl_nr_arfcn", "2079165"},
                    {"subcarrier_spacing", "120"},
                    {"prach", fr2_prach},
                    {"n_rb_dl", "66"},
                    {"ssb_subcarrier_spacing", "240"},
                    {"ssb_pos_bitmap", "{group_presence: '01000001', in_one_group: '10000001'}"}})
                      .ssb_bitmap,
              (UINT64_C(1) << 8) | (UINT64_C(1) << 15) | (UINT64_C(1) << 56) | (UINT64_C(1) << 63));
    // L below 64: the bitmap is `in_one_group`.
    EXPECT_EQ(load({{"ssb_pos_bitmap", "{in_one_group: '01100000'}"}}).ssb_bitmap, 6u);
    // An empty bitmap is allowed only with `no_ssb_allowed` and no PLMN list.
    const NrCellParams &e =
            load({{"ssb_pos_bitmap", "'00000000'"}, {"no_ssb_allowed", "true"}, {"plmn_list", ""}});
    EXPECT_EQ(e.ssb_bitmap, 0u);
    EXPECT_EQ(e.plmn_count, 0);
}

TEST_F(NrCellParamsTest, PrachSearchAndMsg1Spacing)
{
    // The cell's own `prach` lacks the index; the first UL BWP has no
    // `prach`; the second one has it.
    const NrCellParams &c = load({{"prach", "{msg1_subcarrier_spacing: 30}"},
                                  {"ul_bwp", "[{}, {prach: {prach_config_index: 2}}]"}});
    EXPECT_EQ(c.prach_config_index, 2);
    // A short preamble format reads `msg1_subcarrier_spacing` as numerology.
    int short_idx = -1;
    for (int i = 0; i < 263 && short_idx < 0; i++) {
        const NrPrachConfigRow *r = nr_get_prach_config_row(NR_PRACH_TABLE_FR1_UNPAIRED, i);
        if (r && r->format >= PRACH_FMT_A1)
            short_idx = i;
    }
    ASSERT_GE(short_idx, 0);
    const std::string pr = "{prach_config_index: " + std::to_string(short_idx);
    EXPECT_EQ(load({{"prach", pr + ", msg1_subcarrier_spacing: 30}"}}).msg1_scs, 1);
    EXPECT_EQ(load({{"prach", pr + ", msg1_subcarrier_spacing: 15}"}}).msg1_scs, 0);
    // FR1 TDD cells reach index 262.
    EXPECT_EQ(load({{"prach", "{prach_config_index: 262, msg1_subcarrier_spacing: 30}"}})
                      .prach_config_index,
              262);
    const Exit e = load_exit({{"prach", pr + "}"}});
    EXPECT_EQ(e.status, 10) << e.err;
    EXPECT_NE(e.err.find("msg1_subcarrier_spacing"), std::string::npos) << e.err;
}

TEST_F(NrCellParamsTest, Fr2StartsAtExactly17p3GHz)
{
    // A custom TDD band around 17.3 GHz on the 15 kHz raster: ARFCN
    // 1553333 is 17299.995 MHz (FR1), 1553334 is 17300.010 MHz (FR2).
    NrBand b = {};
    b.band = 1000;
    b.dl_min = b.ul_min = 172000;
    b.dl_max = b.ul_max = 174000;
    b.raster = NR_RASTER_15;
    b.ssb_scs_mask = 0xff;
    ASSERT_EQ(nr_band_set_custom(&b), 0);
    const NrCellParams &lo = load({{"band", "1000"}, {"dl_nr_arfcn", "1553333"}});
    EXPECT_EQ(lo.dl_freq, INT64_C(17299995000));
    EXPECT_EQ(lo.fr2, 0);
    const Exit e = load_exit({{"band", "1000"}, {"dl_nr_arfcn", "1553334"}});
    EXPECT_EQ(e.status, 10);
    EXPECT_NE(e.err.find("invalid SCS for FR2 (NR Cell #1)"), std::string::npos) << e.err;
    const NrCellParams &hi = load({{"band", "1000"},
                                   {"dl_nr_arfcn", "1553334"},
                                   {"subcarrier_spacing", "120"},
                                   {"n_rb_dl", "66"},
                                   {"prach", fr2_prach},
                                   {"ssb_pos_bitmap", "{group_presence: '10000000',"
                                                      " in_one_group: '10000000'}"}});
    EXPECT_EQ(hi.fr2, 1);
    lte_band_custom_free();
}

TEST_F(NrCellParamsTest, UlOffTheRasterWarnsAndGoesOn)
{
    // n1 has a 100 kHz raster; 1950.005 MHz is not on it.
    JSONValue *v = parse(cell_text({{"band", "1"},
                                    {"dl_nr_arfcn", "428000"},
                                    {"ul_nr_arfcn", "390001"},
                                    {"subcarrier_spacing", "15"},
                                    {"ssb_pos_bitmap", "'1000'"},
                                    {"n_rb_dl", "52"}}));
    const Exit e = run_child([&] {
        NrCellParams q;
        nr_parse_cell_params(&q, &cfg, v);
        nr_cell_params_free(&q);
    });
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.err.find("Warning: gnb.cfg:1: the UL frequency must be a multiple of 100 kHz"
                         " (NR Cell #1)"),
              std::string::npos)
            << e.err;
}

struct ErrorCase {
    const char *name;
    std::map<std::string, std::string> changes;
    int status;
    const char *text; ///< with the suffix when the status is 10
};

class NrCellParamsErrorTest : public NrCellParamsTest, public testing::WithParamInterface<ErrorCase>
{
};

TEST_P(NrCellParamsErrorTest, EndsWithItsText)
{
    const ErrorCase &c = GetParam();
    const Exit e = load_exit(c.changes);
    EXPECT_EQ(e.status, c.status) << e.err;
    EXPECT_NE(e.err.find(c.text), std::string::npos) << e.err;
    if (c.status == 10) {
        EXPECT_EQ(e.err.rfind("gnb.cfg:1: ", 0), 0u) << e.err;
    }
}

const ErrorCase param_errors[] = {
        {"DlAntennas", {{"n_antenna_dl", "3"}}, 10, "invalid number of DL antennas (NR Cell #1)"},
        {"UlAntennas", {{"n_antenna_ul", "6"}}, 10, "invalid number of UL antennas (NR Cell #1)"},
        {"UnknownBand", {{"band", "999"}}, 10, "invalid frequency band (NR Cell #1)"},
        {"UlOnlyBand", {{"band", "84"}}, 10, "invalid frequency band (NR Cell #1)"},
        {"TnAndNtn",
         {{"band", "[1, 256]"}, {"dl_nr_arfcn", "428000"}},
         10,
         "not all bands are TN or NTN (NR Cell #1)"},
        // n50 (unpaired) holds the n75 carrier.
        {"DlOnlyThenOrdinary",
         {{"band", "[75, 50]"}, {"dl_nr_arfcn", "295000"}, {"subcarrier_spacing", "15"}},
         10,
         "not all bands are DL only (NR Cell #1)"},
        {"DlArfcnOutsideBand", {{"dl_nr_arfcn", "610000"}}, 10, "invalid dl_nr_arfcn (NR Cell #1)"},
        {"DlOffRaster",
         {{"band", "1"}, {"dl_nr_arfcn", "428001"}, {"subcarrier_spacing", "15"}},
         10,
         "the DL frequency must be a multiple of 100 kHz (NR Cell #1)"},
        {"ScsFr1", {{"subcarrier_spacing", "60"}}, 10, "invalid SCS for FR1 (NR Cell #1)"},
        {"Bandwidth50At120InFr1",
         {{"subcarrier_spacing", "120"}, {"bandwidth", "50"}},
         10,
         "invalid SCS for FR1 (NR Cell #1)"},
        {"SsbScsFr1",
         {{"ssb_subcarrier_spacing", "120"}},
         10,
         "invalid SSB SCS for FR1 (NR Cell #1)"},
        {"ScsFr2",
         {{"band", "257"}, {"dl_nr_arfcn", "2079165"}},
         10,
         "invalid SCS for FR2 (NR Cell #1)"},
        {"SsbScsFr2",
         {{"band", "257"},
          {"dl_nr_arfcn", "2079165"},
          {"subcarrier_spacing", "120"},
          {"prach", fr2_prach},
          {"ssb_subcarrier_spacing", "60"}},
         10,
         "invalid SSB SCS for FR2 (NR Cell #1)"},
        {"BandwidthNotAt120",
         {{"band", "257"},
          {"dl_nr_arfcn", "2079165"},
          {"subcarrier_spacing", "120"},
          {"prach", fr2_prach},
          {"n_rb_dl", ""},
          {"bandwidth", "3"},
          {"ssb_pos_bitmap", "{group_presence: '10000000', in_one_group: '10000000'}"}},
         10,
         "invalid bandwidth (NR Cell #1)"},
        {"UlArfcnOutsideBand",
         {{"band", "1"},
          {"dl_nr_arfcn", "428000"},
          {"ul_nr_arfcn", "428000"},
          {"subcarrier_spacing", "15"}},
         10,
         "invalid ul_nr_arfcn (NR Cell #1)"},
        {"EmptyBitmap",
         {{"ssb_pos_bitmap", "'00000000'"}},
         10,
         "must have at least one SSB (NR Cell #1)"},
        {"EmptyBitmapWithPlmn",
         {{"ssb_pos_bitmap", "'00000000'"}, {"no_ssb_allowed", "true"}},
         10,
         "must have at least one SSB if plmn_list is present (NR Cell #1)"},
        {"BitmapLength", {{"ssb_pos_bitmap", "'1000'"}}, 10, "(NR Cell #1)"},
        {"OffsetNotMultipleOf5",
         {{"ssb_offset", "12"}},
         10,
         "must be a multiple of 5 ms (NR Cell #1)"},
        {"OffsetBeyondPeriod", {{"ssb_offset", "20"}}, 10, "(NR Cell #1)"},
        {"InvalidBandwidth",
         {{"n_rb_dl", ""}, {"bandwidth", "7"}},
         10,
         "invalid bandwidth (NR Cell #1)"},
        {"BandwidthOutsideBand",
         {{"dl_nr_arfcn", "620100"}, {"n_rb_dl", "273"}},
         10,
         "cell bandwidth does not fit in band definition (NR Cell #1)"},
        {"PciRange", {{"n_id_cell", "1008"}}, 10, "(NR Cell #1)"},
        {"PlmnError",
         {{"plmn_list", "[{reserved: false, tac: 1}]"}},
         10,
         "expected at least one PLMN (NR Cell #1)"},
        {"LatencyRange", {{"rx_to_tx_latency", "9"}}, 10, "(NR Cell #1)"},
        {"CellGainRange", {{"cell_gain", "1"}}, 10, "(NR Cell #1)"},
        {"CellIdAboveMask", {{"cell_id", "16384"}}, 10, "cell_id"},
        {"PrachIndexRange", {{"prach", "{prach_config_index: 263}"}}, 10, "(NR Cell #1)"},
        {"NoPrach",
         {{"prach", "{msg1_subcarrier_spacing: 30}"}},
         1,
         "at least one complete PRACH configuration must be present\n"},
        {"ManualPowerNeedsBlockPower",
         {{"manual_ref_signal_power", "true"}},
         10,
         "ss_pbch_block_power"},
};

INSTANTIATE_TEST_SUITE_P(NrParams, NrCellParamsErrorTest, testing::ValuesIn(param_errors),
                         [](const testing::TestParamInfo<ErrorCase> &i) { return i.param.name; });

} // namespace
