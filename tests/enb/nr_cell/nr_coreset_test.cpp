// SSB placement, CORESET#0 and search space #0, CORESETs, search spaces and
// the collision grid of NR cells: values checked against the TS 38.104 /
// TS 38.211 / TS 38.213 arithmetic written here or in the python model of a
// UE's initial access, and the refusals through the real program.
#include "nr_cell_fixture.h"
#include "nr_pdcch_program.h"
#include "test_program.h"
#include "test_util.h"

#include "common/band.h"
#include "libcutils/alloc.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::nr_test_drb9;
using nr_cell_test::NrCellEnb;

// Standalone cell keys without the carrier.
const std::string sa_common =
        "n_antenna_dl: 1, n_antenna_ul: 1, n_id_cell: 17,"
        " cipher_algo_pref: [], integ_algo_pref: [2, 1], sr_period: 0,"
        " inactivity_timer: 10000, cell_barred: false, intra_freq_reselection: true,"
        " q_rx_lev_min: -70, si_window_length: 20, plmn_list: [{plmn: '00101', reserved: false, tac: 1}],"
        " drb_config: [" +
        nr_test_drb9 + "]";

// The common search space starts where the occasion of search space #0
// puts CORESET#0 (symbol 1 or 2 for the FR1 rows 10 to 15).
std::string
pdcch(int ss0, const std::string &extra = "")
{
    // Even rows from 10 up give symbol 1 and odd ones symbol 2: row 10 yields 1 + 0 = 1, row 11
    // yields 1 + 1 = 2. Rows below 10 yield 0, which for the rows with two occasions per slot is
    // the first of them. The start symbol has to match a CORESET#0 record, since a common search
    // space placed at another symbol is refused with "could not find CoReSet #0 starting at
    // symbol".
    const int start = ss0 >= 10 ? 1 + (ss0 & 1) : 0;
    // The five candidate counts stand for aggregation levels 1, 2, 4, 8 and 16, and the al_index
    // keys are positions in that list. Here RAR and SI use index 2, level 4, where the common
    // space has its one candidate, and al_index 1 is level 2, where the UE space has two. Changing
    // a count to 0 without moving the index that points at it makes the cell refuse its
    // configuration. The extra keys go inside the pdcch object, so they have to start with a
    // comma.
    return "pdcch: {search_space0_index: " + std::to_string(ss0) +
           ", css: {n_candidates: [0, 0, 1, 0, 0], start_symb: " + std::to_string(start) +
           "}, uss: {n_candidates: [0, 2, 1, 0, 0]},"
           " rar_al_index: 2, si_al_index: 2, al_index: 1" +
           extra + "}, " + nr_cell_test::nr_test_pdsch;
}

/* ---- SSB RB range and the synchronisation raster ---- */

TEST(NrSsbGrid, RbRangeAndKssb)
{
    struct {
        // Centre frequency of the SSB and low edge of the carrier, both in Hz. The edge is not 0
        // in two of the rows, which checks that the result depends on the difference of the two
        // and not on the absolute frequency.
        int64_t f, low;
        // RB width of the carrier grid in Hz, subcarrier spacing of the SSB, SSB width in its own
        // RBs, and the step in Hz in which the leftover offset is counted.
        int rbw, scs, n_ssb, unit;
        // Expected first carrier RB touched by the SSB, number of RBs touched, and offset inside
        // the first RB. Row one: the half width is 120 x 30 kHz = 3.6 MHz, so the low edge lies at
        // 180 kHz. That is RB 0 with 180 / 15 = 12 steps left, and the top at 7.38 MHz is 20.5 RBs
        // up, which rounds to 21 RBs.
        int first, count, k;
    } cases[] = {
            // 30 kHz carrier: the SSB low edge half an RB into RB 0.
            {3600000 + 180000, 0, 360000, 30000, 20, 15000, 0, 21, 12},
            // Aligned on RB 5: 20 RBs, k_SSB 0.
            {5 * 360000 + 3600000, 0, 360000, 30000, 20, 15000, 5, 20, 0},
            // 15 kHz SSB on a 30 kHz grid 1 subcarrier in: k 1.
            {1800000 + 15000, 0, 360000, 15000, 20, 15000, 0, 11, 1},
            // FR2, 120 kHz: k in 120 kHz units.
            {100 + 20 * 1440000 / 2 + 3 * 120000, 100, 1440000, 120000, 20, 120000, 0, 21, 3},
            // 12-RB SSB of a 3 MHz channel.
            {1000 + 72 * 15000 + 2 * 180000, 1000, 180000, 15000, 12, 15000, 2, 12, 0},
    };
    for (const auto &c : cases) {
        // The outputs start at -1, a value none of the rows expects, so a result that is not
        // written shows up as a mismatch instead of passing as RB 0 or offset 0.
        int first = -1, count = -1, k = -1;
        nr_get_ssb_rb_range(c.f, c.low, c.rbw, c.scs, c.n_ssb, c.unit, &first, &count, &k);
        EXPECT_EQ(first, c.first) << c.f;
        EXPECT_EQ(count, c.count) << c.f;
        EXPECT_EQ(k, c.k) << c.f;
    }
}

// TS 38.104 Table 5.4.3.1-1 written out: SS_REF of a GSCN.
int64_t
raster_freq(int g)
{
    // In this range three raster points share each 1.2 MHz step, at 50, 150 and 250 kHz above it.
    // For g = 7, n = 5 / 3 + 1 = 2 and m = 2 x 2 + 1 = 5, so the point is 2.4 MHz + 250 kHz = 2.65
    // MHz.
    if (g >= 2 && g <= 7498) {
        const int n = (g - 2) / 3 + 1, m = 2 * ((g - 2) % 3) + 1;
        // The cast comes before the product because n reaches 2499, and 2499 x 1200000 is about
        // 3.0e9, more than a 32-bit int holds.
        return (int64_t)n * 1200000 + m * 50000;
    }
    // From 3 GHz on the points are evenly spaced by 1.44 MHz, so g = 7832 is 333 steps up, at
    // 3479.52 MHz. The offset alone grows past 32 bits at the top of the range, hence the 64-bit
    // operand.
    if (g >= 7499 && g <= 22255)
        return 3000000000LL + (int64_t)(g - 7499) * 1440000;
    if (g >= 22256 && g <= 26639)
        return 24250080000LL + (int64_t)(g - 22256) * 17280000;
    // Zero means that the number is not on the raster. The search loop below skips such numbers,
    // and a failed search with want at -1 also ends up here.
    return 0;
}

// The automatic SSB is the lowest raster point (of the band's M below 3 GHz,
// on the band's GSCN step) whose SSB starts at or above RB max(o, 0).
TEST(NrSsbGrid, AutomaticSearchIsTheLowestRasterPoint)
{
    // Input of one search. It is local to the test and unrelated to the Carrier that parameterises
    // the initial access tests further down.
    struct Carrier {
        // Band number, numerology of the carrier, numerology of the SSB (spacing 15 kHz shifted
        // left by it) and carrier width in RBs.
        int band, mu, ssb_mu, n_rb;
        int64_t f;
        // Lowest carrier RB at which the SSB may start, as a later CORESET#0 row with RBs below
        // the SSB would need.
        int offset;
    } cases[] = {
            // 100 kHz channel raster: M by F mod 15 kHz (10, 5 and 0 kHz).
            {1, 0, 0, 52, 2140000000, 0},
            {1, 0, 0, 52, 2140100000, 2},
            {1, 0, 0, 106, 2145000000, 16},
            {41, 1, 1, 273, 2593050000, 0},  // 15 kHz raster: M = 3, GSCN step 3
            {78, 1, 1, 106, 3489420000, 12}, // 1.44 MHz raster
            {79, 1, 1, 273, 4700010000, 0},  // GSCN step 16
            {257, 3, 3, 66, 28000080000, 8}, // 17.28 MHz raster
    };
    for (const auto &c : cases) {
        // The cell is zeroed and then given just the carrier description below, so the search runs
        // without a parsed configuration or a started program.
        NrCell cell = {};
        cell.bands[0] = (uint16_t)c.band;
        cell.band_count = 1;
        cell.mu = (uint8_t)c.mu;
        cell.ssb_mu = (uint8_t)c.ssb_mu;
        cell.n_rb_dl = (uint16_t)c.n_rb;
        cell.dl_freq = c.f;
        cell.fr2 = c.f > 17300000000LL;
        cell.ssb_width = 20;
        cell.dl_bw_mhz = (uint16_t)nr_get_bw_mhz(c.n_rb, c.mu, cell.fr2);
        // RB width of the carrier and half the SSB width in Hz: 20 RBs are 240 subcarriers, so 120
        // of them lie on either side of the centre. At 30 kHz this gives 360 kHz and 3.6 MHz.
        const int64_t rbw = 180000 << c.mu, h = 120 * (15000 << c.ssb_mu);
        const int64_t low = c.f - c.n_rb * rbw / 2;
        // Lowest centre frequency that keeps the SSB at or above the wanted RB. For the n78 row
        // the carrier starts at 3489.42 - 19.08 = 3470.34 MHz. Adding 3.6 MHz of half width and 12
        // RBs (4.32 MHz) gives 3478.26 MHz, and the first 1.44 MHz point from there is GSCN 7832
        // at 3479.52 MHz.
        const int64_t t0 = low + h + (int64_t)c.offset * rbw;
        NrBand b = {};
        ASSERT_EQ(nr_band_get_info(&b, c.band), 0);
        // -1 leaves the points unfiltered, which is the case for carriers from 3 GHz up, where the
        // raster has no M.
        int m = -1;
        // SSB and carrier subcarriers line up only if the two frequencies leave the same remainder
        // modulo 15 kHz. 1.2 MHz is a multiple of 15 kHz, so the remainder comes from M x 50 kHz
        // alone: M = 1 leaves 5 kHz, 3 leaves 0 and 5 leaves 10. A carrier at 2140 MHz leaves 10
        // kHz and so needs M = 5.
        if (c.f < 3000000000LL && (b.raster == NR_RASTER_100 || b.raster == NR_RASTER_100_ENHANCED))
            m = c.f % 15000 == 5000 ? 1 : c.f % 15000 == 10000 ? 5 : 3;
        else if (c.f < 3000000000LL)
            m = 3;
        // Allowed GSCNs of a band are multiples of its step, which is why the loop starts at the
        // step and advances by it. With step 3 each candidate below 3 GHz has M = 3, so for n41
        // the step and the M filter agree.
        const int step = nr_get_gscn_step(c.band, c.ssb_mu, c.mu, c.n_rb);
        int want = -1;
        // The scan goes upwards and ends at the first point that passes both filters, so want is
        // the lowest one. 26639 is the last GSCN of the raster.
        for (int g = step; g < 26640 && want < 0; g += step) {
            const int64_t fg = raster_freq(g);
            // Drops numbers off the raster and points whose SSB would start below the requested
            // RB. In the first row the limit is 2137.12 MHz, and the first M = 5 point above it is
            // 1781 x 1.2 MHz + 250 kHz = 2137.45 MHz, GSCN 5344.
            if (!fg || fg < t0)
                continue;
            // The M filter is limited to the GSCN range below 3 GHz because the expression has no
            // meaning for the evenly spaced points above it.
            if (m > 0 && g <= 7498 && 2 * ((g - 2) % 3) + 1 != m)
                continue;
            want = g;
        }
        int64_t f = 0;
        // The function under test returns the GSCN and writes the matching frequency through the
        // pointer; both are compared with the brute force result.
        const int got = nr_get_auto_ssb_freq(&cell, &f, c.offset);
        // The loop checked just the lower limit, so the upper edge is checked here: centre plus
        // half width must not pass the end of the carrier. Higher points would stick out even
        // further, so there is no other candidate to try. If the loop found nothing, the frequency
        // is 0, the condition is false and want stays -1.
        if (raster_freq(want) + h > low + c.n_rb * rbw)
            want = -1; // the lowest point does not fit: the search fails
        EXPECT_EQ(got, want) << c.band << " " << c.f;
        // The frequency has a meaning only when a GSCN was found, so a failed search is compared
        // by its return value alone.
        if (got > 0) {
            EXPECT_EQ(f, raster_freq(got));
        }
    }
}

TEST(NrCoreset0, TableChoice)
{
    // {fr2, ssb mu, pdcch mu, 40 MHz minimum, reduced} -> table
    EXPECT_EQ(nr_coreset0_table_select(0, 0, 0, 0, 0), 0); // 13-1
    EXPECT_EQ(nr_coreset0_table_select(0, 0, 1, 0, 0), 1); // 13-2
    EXPECT_EQ(nr_coreset0_table_select(0, 1, 0, 0, 0), 2); // 13-3
    EXPECT_EQ(nr_coreset0_table_select(0, 1, 1, 0, 0), 3); // 13-4
    // The same spacings as in the two lines above, but with the 40 MHz minimum set: the choice
    // moves from 13-3 and 13-4 to 13-5 and 13-6. Table numbers count from 0, so table 13-n has
    // number n - 1.
    EXPECT_EQ(nr_coreset0_table_select(0, 1, 0, 1, 0), 4); // 13-5
    EXPECT_EQ(nr_coreset0_table_select(0, 1, 1, 1, 0), 5); // 13-6
    EXPECT_EQ(nr_coreset0_table_select(1, 3, 2, 0, 0), 6); // 13-7
    EXPECT_EQ(nr_coreset0_table_select(1, 3, 3, 0, 0), 7); // 13-8
    EXPECT_EQ(nr_coreset0_table_select(1, 4, 2, 0, 0), 8); // 13-9
    EXPECT_EQ(nr_coreset0_table_select(1, 4, 3, 0, 0), 9); // 13-10
    // The reduced-bandwidth argument selects an eleventh table, number 10, for the same spacings
    // that give number 0 without it.
    EXPECT_EQ(nr_coreset0_table_select(0, 0, 0, 0, 1), 10);
    // A 15 kHz SSB with a 60 kHz PDCCH has no table in FR1, and the choice reports this with -1
    // instead of a fallback table.
    EXPECT_EQ(nr_coreset0_table_select(0, 0, 2, 0, 0), -1);
    // The reduced-bandwidth table: 12, 15 and 20 RBs, rows 12..15 empty.
    const NrCoreset0Row *r = nr_coreset0_table(10);
    // Expected RB counts of rows 0 to 11. Rows 2 to 9 share 15 RBs, so the count alone does not
    // tell them apart.
    const int rbs[12] = {12, 12, 15, 15, 15, 15, 15, 15, 15, 15, 20, 20};
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(r[i].mux_pattern, 1) << i;
        EXPECT_EQ(r[i].n_rb, rbs[i]) << i;
        // The flag is set in rows 6 to 9 alone. It changes how CORESET#0 is laid out:
        // ReducedBandwidthCoreset0 below lands on row 6 and expects a CORESET without
        // interleaving.
        EXPECT_EQ(r[i].flag, i >= 6 && i <= 9) << i;
    }
    // Multiplexing pattern 0 marks an empty row. Configuring such a row, for example
    // coreset0_index 12 on the 3 MHz cell, is refused as an invalid index.
    for (int i = 12; i < 16; i++)
        EXPECT_EQ(r[i].mux_pattern, 0) << i;
}

// The embedded TS 38.213 clause 13 tables equal the published ones.
TEST(NrCoreset0, TablesMatchThePublishedOnes)
{
    // The position in this array is the table number passed to nr_coreset0_table, so the order has
    // to stay that of the tables, 13-1 first.
    const char *files[10] = {
            "nr_coreset0_13-1_ssb15_pdcch15.txt",       "nr_coreset0_13-2_ssb15_pdcch30.txt",
            "nr_coreset0_13-3_ssb30_pdcch15.txt",       "nr_coreset0_13-4_ssb30_pdcch30.txt",
            "nr_coreset0_13-5_ssb30_pdcch15_40mhz.txt", "nr_coreset0_13-6_ssb30_pdcch30_40mhz.txt",
            "nr_coreset0_13-7_ssb120_pdcch60.txt",      "nr_coreset0_13-8_ssb120_pdcch120.txt",
            "nr_coreset0_13-9_ssb240_pdcch60.txt",      "nr_coreset0_13-10_ssb240_pdcch120.txt"};
    for (int t = 0; t < 10; t++) {
        const std::string rel = std::string("3gpp/nr/") + files[t];
        const std::string p = norvex_test::data_path(rel);
        if (p.empty())
            NORVEX_SKIP(norvex_test::data_missing(rel));
        std::ifstream f(p);
        std::string line;
        int rows = 0;
        while (std::getline(f, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream s(line);
            // The columns are read as text because an empty row holds "-" instead of a number. In
            // the other rows the six columns are all required: std::stoi throws on an empty
            // string, so a truncated row fails the test.
            std::string idx, pat, rb, sy, o0, o1;
            s >> idx >> pat >> rb >> sy >> o0 >> o1;
            // The row is addressed by the index written in the file, not by the line count, so the
            // order of lines in the file does not matter.
            const NrCoreset0Row &r = nr_coreset0_table(t)[std::stoi(idx)];
            // For an empty row just the pattern is checked, as the remaining columns carry no
            // values.
            if (pat == "-") {
                EXPECT_EQ(r.mux_pattern, 0) << files[t] << " " << idx;
            } else {
                EXPECT_EQ(r.mux_pattern, std::stoi(pat)) << files[t] << " " << idx;
                EXPECT_EQ(r.n_rb, std::stoi(rb)) << files[t] << " " << idx;
                EXPECT_EQ(r.n_symb, std::stoi(sy)) << files[t] << " " << idx;
                EXPECT_EQ(r.offset, std::stoi(o0)) << files[t] << " " << idx;
                EXPECT_EQ(r.offset_kssb, std::stoi(o1)) << files[t] << " " << idx;
            }
            rows++;
        }
        // The comparisons above run for rows present in the file, so the count is needed to keep a
        // short or empty file from passing.
        EXPECT_EQ(rows, 16) << files[t];
    }
}

/* ---- Cells built in process ---- */

TEST_F(NrCellEnb, Fr1At30kHz20MHzPrefers48RbsOneSymbol)
{
    // 51 RBs leave little room around a 48-RB CORESET#0, yet the automatic choice is still
    // expected to find an SSB position that allows it. No CORESET keys are given, so the row, the
    // common CORESET and its duration are derived by the cell.
    build("{cell_id: 1, band: 78, dl_nr_arfcn: 632628, subcarrier_spacing: 30, n_rb_dl: 51,"
          " ssb_pos_bitmap: '10000000', ssb_period: 20, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
          "pusch: "
          "{p0_nominal_with_grant: -84, msg3_delta_power: 0},"
          " " NR_TEST_PRACH ", " +
          pdcch(0) + ", " + sa_common +
          ", tdd_ul_dl_config: {pattern1: {period: 2.5, dl_slots: 3, dl_symbols: 10, ul_slots: 1,"
          " ul_symbols: 2}}}");
    NrCell *c = nr_cell(0);
    EXPECT_EQ(c->coreset0_table, 3); // Table 13-4
    EXPECT_EQ(c->coreset0_def.n_rb, 48);
    EXPECT_EQ(c->coreset0_def.n_symb, 1);
    EXPECT_EQ(c->coreset0_prb_count, 48);
    // CORESET#0 record (interleaved, L 6, R 2, n_shift = PCI) and the common
    // CORESET on its RBs, automatic duration 1 for 48 RBs.
    ASSERT_GE(c->coreset_count, 2);
    // Record 0 is CORESET#0 itself. Its CCE count follows from its size: 48 RBs x 1 symbol are 48
    // REGs, and 6 REGs make a CCE, so 8. The shift of 17 is the n_id_cell of the shared keys, not
    // a configured shift_index.
    const NrCoreset &c0 = c->coresets[0];
    EXPECT_EQ(c0.id, 0);
    EXPECT_EQ(c0.interleaved, 1);
    EXPECT_EQ(c0.shift_index, 17);
    EXPECT_EQ(c0.n_cce, 8);
    const NrCoreset &cc = c->coresets[1];
    EXPECT_EQ(cc.common, 1);
    EXPECT_EQ(cc.duration, 1);
    // A configured CORESET is allocated in groups of 6 RBs on a 6-RB grid, while CORESET#0 starts
    // wherever its offset from the SSB puts it. The common CORESET therefore has to be rounded to
    // that grid and still stay within the 48 RBs, which the two checks below confirm.
    EXPECT_EQ(cc.ranges[0].start % 6, 0);
    EXPECT_GE(cc.ranges[0].start, c->coreset0_prb_start);
    EXPECT_LE(cc.ranges[0].start + cc.ranges[0].len, c->coreset0_prb_start + 48);
    // The threshold is the first symbol after the CORESETs. Both are one symbol long from symbol 0
    // here, giving 1; it becomes 2 in the tests with a 2-symbol CORESET or with a second CORESET#0
    // occasion.
    EXPECT_EQ(c->pdcch_symb_threshold, 1);
    // One BWP over the carrier, all UEs (20 MHz), the cell SSB.
    ASSERT_EQ(c->dl_bwp_count, 1);
    EXPECT_EQ(c->dl_bwp[0].rb_count, 51);
    EXPECT_EQ(c->dl_bwp[0].access, NR_BWP_ACCESS_ALL);
    EXPECT_EQ(c->dl_bwp[0].ssb_idx, 0);
    EXPECT_EQ(c->ssb_list_count, 1);
}

TEST_F(NrCellEnb, DurationAndUeSearchSpaceDefaults)
{
    // 24-RB dedicated CORESET of automatic duration (2 symbols), the UE search
    // space on it by default; the common search space on CORESET#0.
    build("{cell_id: 1, band: 78, dl_nr_arfcn: 632628, subcarrier_spacing: 30, n_rb_dl: 106,"
          " ssb_pos_bitmap: '10000000', ssb_period: 20, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
          "pusch: "
          "{p0_nominal_with_grant: -84, msg3_delta_power: 0},"
          " " NR_TEST_PRACH ", " +
          pdcch(0, ", dedicated_coreset: {rb_start: 54, l_crb: 24}") + ", " + sa_common +
          ", tdd_ul_dl_config: {pattern1: {period: 2.5, dl_slots: 3, dl_symbols: 10, ul_slots: 1,"
          " ul_symbols: 2}}}");
    NrCell *c = nr_cell(0);
    const NrDlBwp &b = c->dl_bwp[0];
    // With a dedicated CORESET and no common one in the configuration, the BWP has no common
    // CORESET, shown by -1, and the common search space falls back to CORESET#0 by its id.
    EXPECT_EQ(b.common_coreset_idx, -1);
    EXPECT_EQ(b.css[0].coreset_id, 0);
    ASSERT_EQ(b.n_uss, 1);
    // The search space stores the position of its CORESET in the cell's array, which differs from
    // the CORESET id. Position and id may not be mixed up: CORESET#0 can take more than one
    // position with the same id.
    const NrCoreset &d = c->coresets[b.uss[0].coreset_idx];
    EXPECT_EQ(d.id, 1);
    EXPECT_EQ(d.common, 0);
    // 24 RBs with one symbol would hold 4 CCEs. Two symbols give 24 x 2 / 6 = 8, the same capacity
    // as 48 RBs with one symbol.
    EXPECT_EQ(d.duration, 2);
    EXPECT_EQ(d.ranges[0].start, 54);
    EXPECT_EQ(d.n_cce, 8);
    EXPECT_EQ(d.interleaved, 0);
    // Non-interleaved: bundles of 6 REGs (3 RBs x 2 symbols) in frequency order.
    for (int j = 0; j < d.n_reg_bundle; j++)
        EXPECT_EQ(d.reg_bundle_prb[j], 54 + 3 * j);
    EXPECT_EQ(c->pdcch_symb_threshold, 2);
    // Without dl_search_space and rar_search_space keys, downlink scheduling uses the first
    // UE-specific space and the RAR uses the first common one.
    EXPECT_EQ(b.dl_ss_id, b.uss[0].id);
    EXPECT_EQ(b.rar_ss_id, b.css[0].id);
    // The largest PDCCH count: 8 CCEs at aggregation level 2.
    EXPECT_EQ(c->pdcch_per_slot_max, 4);
}

// REG-bundle mappings against the TS 38.211 7.3.2.2 interleaver in python
// (the first CORESET has 150 bundles of one RB).
TEST_F(NrCellEnb, RegBundlesMatchTheInterleaver)
{
    // The expected mapping is computed by a separate python model, so an error in the C++
    // interleaver is not repeated in its own check. Without the interpreter the test is skipped.
    const std::string py = "/usr/bin/python3";
    if (access(py.c_str(), X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    // The three dedicated CORESETs vary the bundle shape. 150 RBs x 3 symbols in bundles of 3 REGs
    // give 150 bundles; 48 RBs x 2 symbols in bundles of 2 give 48, spread over two ranges with a
    // gap; 36 RBs x 1 symbol in bundles of 6 give 6. The bundle count has to divide by the
    // interleaver size: 150 / 6 = 25, 48 / 3 = 16 and 6 / 2 = 3.
    build("{cell_id: 1, band: 78, dl_nr_arfcn: 632628, subcarrier_spacing: 30, n_rb_dl: 273,"
          " ssb_pos_bitmap: '10000000', ssb_period: 20, dmrs_type_a_pos: 3, " NR_TEST_PUCCH
          "pusch: "
          "{p0_nominal_with_grant: -84, msg3_delta_power: 0},"
          " " NR_TEST_PRACH ", " +
          pdcch(0, ", dedicated_coreset: [{rb_start: 60, l_crb: 150, duration: 3, interleaved: "
                   "true, reg_bundle_size: 3, interleaver_size: 6, shift_index: 100},"
                   " {rb_list: [{start: 144, len: 12}, {start: 180, len: 36}], duration: 2,"
                   " interleaved: true, reg_bundle_size: 2, interleaver_size: 3},"
                   " {rb_start: 228, l_crb: 36, duration: 1, interleaved: true,"
                   " reg_bundle_size: 6, interleaver_size: 2, shift_index: 5}]") +
          ", " + sa_common +
          ", tdd_ul_dl_config: {pattern1: {period: 2.5, dl_slots: 3, dl_symbols: 10, ul_slots: 1,"
          " ul_symbols: 2}}}");
    NrCell *c = nr_cell(0);
    // The CORESETs are written as a python list of tuples: RB ranges, duration, interleaving flag,
    // bundle size, interleaver size, shift and last the bundle positions of the cell. Python
    // accepts the comma after the last tuple, so the loop needs no special case for it.
    std::string cases;
    for (int i = 0; i < c->coreset_count; i++) {
        const NrCoreset &cs = c->coresets[i];
        std::string r, m;
        for (int k = 0; k < cs.n_ranges; k++)
            r += (k ? "," : "") + std::string("(") + std::to_string(cs.ranges[k].start) + "," +
                 std::to_string(cs.ranges[k].len) + ")";
        for (int j = 0; j < cs.n_reg_bundle; j++)
            m += (j ? "," : "") + std::to_string(cs.reg_bundle_prb[j]);
        cases += "([" + r + "]," + std::to_string(cs.duration) + "," +
                 std::to_string(cs.interleaved) + "," + std::to_string(cs.reg_bundle_size) + "," +
                 std::to_string(cs.interleaver_size) + "," + std::to_string(cs.shift_index) + ",[" +
                 m + "]),\n";
    }
    // Checked before the script runs, because the script sees just the CORESETs that the loop
    // wrote and could not notice a missing one.
    ASSERT_EQ(c->coreset_count, 4); // CORESET#0 and the three dedicated ones
    const std::string script =
            std::string(NORVEX_SOURCE_DIR) + "/tests/enb/nr_cell/nr_reg_bundle.py";
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's input.
    const std::string in = "/tmp/nrbwp_reg_" + std::to_string(getpid()) + ".txt";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. With a
    // named stream still open, the script could read an incomplete file.
    std::ofstream(in) << "[" << cases << "]\n";
    int st = 0;
    const std::string out = norvex_test::run_command(py + " " + script + " " + in, &st);
    // The input is removed before the results are checked, so a failed expectation leaves no file
    // behind. The message carries the script's output instead.
    unlink(in.c_str());
    EXPECT_EQ(st, 0) << out;
    // A zero status alone is not enough: the exact text shows that the script reached its end and
    // printed nothing else.
    EXPECT_EQ(out, "ok\n") << out;
}

/* ---- A UE's initial access over a matrix of carriers ---- */

struct Carrier {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char *name;
    std::string keys; ///< band, frequency, spacings, RBs, bitmap, TDD
    // Search space #0 row. It is passed to pdcch(), which also derives the start symbol of the
    // common search space from it, so row 10 gives a CSS at symbol 1.
    int ss0;
};

// Adds the carrier parameter to the cell fixture. WithParamInterface is used because NrCellEnb
// already brings the testing::Test base, and TestWithParam would bring a second one.
class NrInitialAccess : public NrCellEnb, public testing::WithParamInterface<Carrier>
{
};

// 2.5 ms at 30 kHz are 5 slots: three downlink, one special with 10 downlink and 2 uplink symbols,
// one uplink. The string starts with a comma because it is appended to a carrier's other keys.
const char *tdd30 = ", tdd_ul_dl_config: {pattern1: {period: 2.5, dl_slots: 3, dl_symbols: 10,"
                    " ul_slots: 1, ul_symbols: 2}}";
// The same five-slot shape at 15 kHz, where a slot lasts 1 ms and the period is therefore 5 ms.
const char *tdd15 = ", tdd_ul_dl_config: {pattern1: {period: 5, dl_slots: 3, dl_symbols: 10,"
                    " ul_slots: 1, ul_symbols: 2}}";
// The same five-slot shape at 120 kHz: 5 x 0.125 ms = 0.625 ms.
const char *tdd120 = ", tdd_ul_dl_config: {pattern1: {period: 0.625, dl_slots: 3,"
                     " dl_symbols: 10, ul_slots: 1, ul_symbols: 2}}";
// In FR2 the bitmap is split in two: the first group is present and holds SSBs 0 and 1, so two
// SSBs are sent.
const char *fr2_bitmap = "ssb_pos_bitmap: {group_presence: '10000000', in_one_group: '11000000'}";

// The cell is built from the carrier's keys, and what it derived is written as JSON: SSB position,
// CORESET#0 and the occasions of search space #0. The python model repeats the steps of a UE on
// that data together with the published tables and answers "ok" if it arrives at the same place.
// The interpreter and the table directory are both needed, otherwise the test is skipped.
TEST_P(NrInitialAccess, UeFindsCoreset0AndItsOccasions)
{
    const std::string py = "/usr/bin/python3";
    if (access(py.c_str(), X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    const std::string tab = norvex_test::data_path("3gpp/nr/nr_ss0_13-11_fr1.txt");
    if (tab.empty())
        NORVEX_SKIP(norvex_test::data_missing("3gpp/nr/nr_ss0_13-11_fr1.txt"));
    // One file is looked up to find out whether the data is there; the script gets its directory
    // and can open the other tables from it.
    const std::string data = tab.substr(0, tab.rfind('/'));
    const Carrier &p = GetParam();
    // The FR2 carrier takes its own PRACH keys with a 120 kHz preamble spacing. The choice is made
    // on the text of the keys, so a new FR2 band has to be added to this condition.
    const std::string prach = p.keys.find("band: 257") != std::string::npos
                                      ? "root_sequence_index: 1, prach: {prach_config_index: 0, "
                                        "msg1_subcarrier_spacing: 120, " NR_TEST_PRACH_KEYS "}"
                                      : "" NR_TEST_PRACH "";
    build("{cell_id: 1, ssb_period: 20, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
          "pusch: {p0_nominal_with_grant: -84, "
          "msg3_delta_power: 0}, " +
          p.keys + ", " + prach + ", " + pdcch(p.ss0) + ", " + sa_common + "}");
    NrCell *c = nr_cell(0);
    NrBand b = {};
    nr_band_get_info(&b, c->bands[0]);
    std::string slots, symbs, idx;
    for (int n = 0; n < c->nz_ssb_index_count; n++) {
        // The slot and symbol arrays are indexed by SSB index, not by position in the list of sent
        // SSBs. Bitmap '1010' gives the list 0, 2, so the second entry reads element 2. The index
        // is quoted because JSON object keys have to be strings.
        const int i = c->ssb_index_list[n];
        slots += (n ? ", " : "") + std::string("\"") + std::to_string(i) +
                 "\": " + std::to_string(c->ss0_slot[i]);
        symbs += (n ? ", " : "") + std::string("\"") + std::to_string(i) +
                 "\": " + std::to_string(c->ss0_symb[i]);
        idx += (n ? ", " : "") + std::to_string(i);
    }
    // The object mixes what a UE is told, such as the SSB frequency, k_SSB and the two indices of
    // the MIB, with the cell's own results to compare. The key names are the interface to the
    // script and have to change in both places together.
    const std::string json =
            "{\"dl_freq\": " + std::to_string(c->dl_freq) +
            ", \"n_rb\": " + std::to_string(c->n_rb_dl) + ", \"mu\": " + std::to_string(c->mu) +
            ", \"ssb_mu\": " + std::to_string(c->ssb_mu) + ", \"fr2\": " + std::to_string(c->fr2) +
            ", \"min_bw_40\": " + std::to_string((b.flags & NR_BAND_FLAG_MIN_BW_40) ? 1 : 0) +
            ", \"n_ssb_rb\": " + std::to_string(c->ssb_width) +
            ", \"ssb_freq\": " + std::to_string(c->ssb_freq) +
            ", \"gscn\": " + std::to_string(c->ssb_gscn) +
            ", \"k_ssb\": " + std::to_string(c->k_ssb) +
            ", \"coreset0_index\": " + std::to_string(c->coreset0_idx) +
            ", \"ss0_index\": " + std::to_string(c->search_space0_index) + ", \"ssb_indices\": [" +
            idx + "], \"coreset0_prb\": " + std::to_string(c->coreset0_prb_start) +
            ", \"coreset0_n_rb\": " + std::to_string(c->coreset0_prb_count) +
            ", \"coreset0_n_symb\": " + std::to_string(c->coreset0_def.n_symb) +
            ", \"ss0_slots\": {" + slots + "}, \"ss0_symbs\": {" + symbs + "}, \"ssb_prb\": [" +
            std::to_string(c->ssb_prb_start) + ", " + std::to_string(c->ssb_prb_count) + "]}";
    const std::string in = "/tmp/nrbwp_ia_" + std::to_string(getpid()) + ".json";
    std::ofstream(in) << json;
    const std::string script =
            std::string(NORVEX_SOURCE_DIR) + "/tests/enb/nr_cell/nr_initial_access.py";
    int st = 0;
    const std::string out =
            norvex_test::run_command(py + " " + script + " " + data + " " + in, &st);
    unlink(in.c_str());
    // The JSON is part of the message, so a failing carrier can be replayed with the script after
    // its input file has been deleted.
    EXPECT_EQ(st, 0) << p.name << ": " << out << json;
    EXPECT_EQ(out, "ok\n") << p.name << ": " << json;
}

// The rows span channel widths from 5 to 200 MHz, equal and mixed SSB and PDCCH spacings, and FR1
// and FR2, so that different CORESET#0 tables are reached. They also vary the search space #0 row:
// 0, 1, 4, 8, 9 and 10. Several bitmaps send more than one SSB, which checks the occasions beyond
// the first.
INSTANTIATE_TEST_SUITE_P(Carriers, NrInitialAccess,
                         testing::Values(
                                 // FR1 FDD, 15 kHz.
                                 Carrier{"n1_5MHz",
                                         "band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 15,"
                                         " n_rb_dl: 25, ssb_pos_bitmap: '1000'",
                                         0},
                                 Carrier{"n1_10MHz",
                                         "band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 15,"
                                         " n_rb_dl: 52, ssb_pos_bitmap: '1100'",
                                         1},
                                 Carrier{"n1_15MHz",
                                         "band: 1, dl_nr_arfcn: 427980, subcarrier_spacing: 15,"
                                         " n_rb_dl: 79, ssb_pos_bitmap: '1111'",
                                         8},
                                 Carrier{"n1_20MHz",
                                         "band: 1, dl_nr_arfcn: 428020, subcarrier_spacing: 15,"
                                         " n_rb_dl: 106, ssb_pos_bitmap: '1010'",
                                         10},
                                 // FR1 FDD, 30 kHz PDCCH with a 15 kHz SSB, and 30/30.
                                 Carrier{"n1_20MHz_30k",
                                         "band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 30,"
                                         " ssb_subcarrier_spacing: 15, n_rb_dl: 51,"
                                         " ssb_pos_bitmap: '1000'",
                                         4},
                                 Carrier{"n66_40MHz_30k",
                                         "band: 66, dl_nr_arfcn: 431000, subcarrier_spacing: 30,"
                                         " n_rb_dl: 106, ssb_pos_bitmap: '1100'",
                                         9},
                                 // FR1 TDD, 30 kHz, 20 to 100 MHz.
                                 Carrier{"n78_20MHz",
                                         std::string("band: 78, dl_nr_arfcn: 632628,"
                                                     " subcarrier_spacing: 30, n_rb_dl: 51,"
                                                     " ssb_pos_bitmap: '10000000'") +
                                                 tdd30,
                                         0},
                                 Carrier{"n78_40MHz",
                                         std::string("band: 78, dl_nr_arfcn: 640000,"
                                                     " subcarrier_spacing: 30, n_rb_dl: 106,"
                                                     " ssb_pos_bitmap: '11000000'") +
                                                 tdd30,
                                         4},
                                 Carrier{"n78_100MHz",
                                         std::string("band: 78, dl_nr_arfcn: 650000,"
                                                     " subcarrier_spacing: 30, n_rb_dl: 273,"
                                                     " ssb_pos_bitmap: '10100000'") +
                                                 tdd30,
                                         10},
                                 Carrier{"n79_100MHz",
                                         std::string("band: 79, dl_nr_arfcn: 720000,"
                                                     " subcarrier_spacing: 30, n_rb_dl: 273,"
                                                     " ssb_pos_bitmap: '10000000'") +
                                                 tdd30,
                                         0},
                                 // Below 3 GHz on the 15 kHz channel raster, and n77.
                                 Carrier{"n41_100MHz",
                                         std::string("band: 41, dl_nr_arfcn: 518598,"
                                                     " subcarrier_spacing: 30, n_rb_dl: 273,"
                                                     " ssb_pos_bitmap: '11110000'") +
                                                 tdd30,
                                         1},
                                 Carrier{"n77_60MHz",
                                         std::string("band: 77, dl_nr_arfcn: 660000,"
                                                     " subcarrier_spacing: 30, n_rb_dl: 162,"
                                                     " ssb_pos_bitmap: '10000000'") +
                                                 tdd30,
                                         4},
                                 // FR1 TDD, 15 kHz.
                                 Carrier{"n41_10MHz",
                                         std::string("band: 41, dl_nr_arfcn: 518598,"
                                                     " subcarrier_spacing: 15, n_rb_dl: 52,"
                                                     " ssb_subcarrier_spacing: 15,"
                                                     " ssb_pos_bitmap: '1000'") +
                                                 tdd15,
                                         0},
                                 Carrier{"n78_15k_20MHz",
                                         std::string("band: 78, dl_nr_arfcn: 632628,"
                                                     " subcarrier_spacing: 15, n_rb_dl: 106,"
                                                     " ssb_subcarrier_spacing: 30,"
                                                     " ssb_pos_bitmap: '10000000'") +
                                                 tdd15,
                                         0},
                                 // FR2, 120 kHz.
                                 Carrier{"n257_100MHz_ss0",
                                         std::string("band: 257, dl_nr_arfcn: 2079165,"
                                                     " subcarrier_spacing: 120, n_rb_dl: 66, ") +
                                                 fr2_bitmap + tdd120,
                                         0},
                                 Carrier{"n257_200MHz",
                                         std::string("band: 257, dl_nr_arfcn: 2079165,"
                                                     " subcarrier_spacing: 120, n_rb_dl: 132, ") +
                                                 fr2_bitmap + tdd120,
                                         4}),
                         [](const testing::TestParamInfo<Carrier> &i) {
                             // Names the instance after the carrier, so one can be run by a filter
                             // on, for example, n78_20MHz instead of a running number.
                             return std::string(i.param.name);
                         });

} // namespace

namespace
{

using nr_pdcch_test::Case;
using nr_pdcch_test::Edits;
using nr_pdcch_test::NrPdcchProgram;
using nr_pdcch_test::pdcch_keys;

// Joins two edit lists so that a case can build on a shared carrier move. The left list is taken
// by value, so the shared constants stay unchanged, and its edits come before those of the right
// one.
Edits
operator+(Edits a, const Edits &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The shipped cell moved to an FDD carrier of band n1 at 15 kHz (Table 13-1).
const Edits n1_fdd = {{"band: 78,", "band: 1,"},
                      {"dl_nr_arfcn: 632628,", "dl_nr_arfcn: 428000,"},
                      {"subcarrier_spacing: 30,", "subcarrier_spacing: 15,"},
                      {"n_rb_dl: 106,", "n_rb_dl: 52,"},
                      {"tdd_ul_dl_config: {", "unused_tdd: {"},
                      {"ssb_pos_bitmap: \"10000000\",", "ssb_pos_bitmap: \"1000\","}};

// ... and to band n257 at 120 kHz (Table 13-8).
const Edits n257 = {{"band: 78,", "band: 257,"},
                    {"dl_nr_arfcn: 632628,", "dl_nr_arfcn: 2079165,"},
                    {"subcarrier_spacing: 30,", "subcarrier_spacing: 120,"},
                    {"n_rb_dl: 106,", "n_rb_dl: 66,"},
                    {"ssb_pos_bitmap: \"10000000\",",
                     "ssb_pos_bitmap: {group_presence: '10000000', in_one_group: '10000000'},"},
                    {"prach_config_index: 159,\n        msg1_subcarrier_spacing: 30,",
                     "prach_config_index: 0,\n        msg1_subcarrier_spacing: 120,"},
                    // Grants whose periods do not fit the 120 kHz TDD period.
                    {"\n      configured_grant: {\n", "\n      configured_grant_unused: {\n"},
                    {"      rrc_inactive: {\n", "      rrc_inactive_unused: {\n"},
                    // DDDSU over 0.625 ms: over 2.5 ms the 120 kHz slots of the first DL
                    // slots have no PUCCH slot within 15 slots (k1 <= 15).
                    {"period: 2.5,", "period: 0.625,"}};

std::string
interleaved(int bundle, int interleaver)
{
    // 24 RBs x 2 symbols are 48 REGs. A bundle size of 6 gives 8 bundles, which an interleaver of
    // 2 divides into 4 columns but an interleaver of 6 does not divide. A bundle size of 3 does
    // not cover whole RBs over 2 symbols. The text ends with a comma because it is inserted before
    // other keys.
    return "dedicated_coreset: {rb_start: 54, l_crb: 24, duration: 2, interleaved: true,"
           " reg_bundle_size: " +
           std::to_string(bundle) + ", interleaver_size: " + std::to_string(interleaver) + "},";
}

// ... and to a 3 MHz channel of band n8 (the reduced-bandwidth table).
const Edits n8_3mhz = {{"band: 78,", "band: 8,"},
                       {"dl_nr_arfcn: 632628,", "dl_nr_arfcn: 189000,"},
                       {"subcarrier_spacing: 30,", "subcarrier_spacing: 15,"},
                       {"n_rb_dl: 106,", "bandwidth: 3,"},
                       {"tdd_ul_dl_config: {", "unused_tdd: {"},
                       {"ssb_pos_bitmap: \"10000000\",", "ssb_pos_bitmap: \"1000\","},
                       // A long preamble format fits the 3.84 MHz stream.
                       {"prach_config_index: 159,\n        msg1_subcarrier_spacing: 30,",
                        "prach_config_index: 16,\n        /* format 0 */"}};

TEST_F(NrPdcchProgram, Coreset0AndSearchSpaces)
{
    // These two strings are search texts: an edit finds them in the shipped configuration and
    // replaces them. They have to stay identical to the lines there, spaces included.
    const std::string css = "css: { n_candidates: [0, 0, 1, 0, 0] }";
    const std::string uss = "uss: { n_candidates: [0, 2, 1, 0, 0], dci_0_1_and_1_1: true }";
    // Each case holds a name, the edits, the expected exit status and a text expected in the
    // output. Status 0 with a text is a warning that does not stop the cell, as with
    // CandidateBudget. Some numbers sit just off a limit: GSCN 8481 is one above 16 x 530 = 8480.
    // NR-ARFCN 631969 lies 659 x 15 kHz = 9885 kHz below the carrier centre, which leaves 15 kHz
    // modulo the 30 kHz SSB spacing.
    const std::vector<Case> cases = {
            {"Shipped", {}, 0, ""},
            {"Fdd15kHz", n1_fdd, 0, ""},
            {"Fr2", n257, 0, ""},
            // 15 RBs: 3 symbols by default reach the SSB at symbol 2, 2 do not.
            // (the PDSCH from symbol 3 needs its DMRS at symbol 3).
            {"ThreeMhz", n8_3mhz + Edits{{"dmrs_type_a_pos: 2,", "dmrs_type_a_pos: 3,"}}, 1,
             "collision between SSB and PDCCH"},
            {"ThreeMhzDmrsAt2", n8_3mhz, 10,
             "PDSCH mapping typeA cannot start at symbol 3, after its first DMRS symbol "
             "(dmrs_type_a_pos 2)"},
            {"ThreeMhzTwoSymbols",
             n8_3mhz + Edits{{"search_space0_index: 0,",
                              "search_space0_index: 0, n_rb_coreset0: 15, n_symb_coreset0: 2,"}},
             0, ""},
            {"ThreeMhzEmptyRow",
             n8_3mhz + Edits{{"search_space0_index: 0,",
                              "search_space0_index: 0, coreset0_index: 12,"}},
             10, "invalid coreset index"},
            {"EmptyRow",
             n1_fdd + Edits{{"search_space0_index: 0,",
                             "search_space0_index: 0, coreset0_index: 15,"}},
             10, "invalid coreset index"},
            {"MuxPattern3",
             n257 + Edits{{"search_space0_index: 0,",
                           "search_space0_index: 0, coreset0_index: 4,"}},
             1, "invalid coreset #0 index: only mux pattern 1 is supported"},
            {"TwoOccasionsWithTwoSymbols",
             {{"search_space0_index: 0,", "search_space0_index: 1, coreset0_index: 13,"}},
             10,
             "search_space0_index with two occasions per slot is incompatible with CoReSet0 "
             "length larger than 1"},
            // A given row places the automatic SSB at its own RB offset.
            {"Coreset0IndexWithAutomaticSsb",
             {{"search_space0_index: 0,", "search_space0_index: 0, coreset0_index: 12,"}},
             0,
             ""},
            {"TwoOccasionsWithOneSymbol",
             {{"search_space0_index: 0,", "search_space0_index: 1,"}},
             0,
             ""},
            {"OccasionInUplinkSlot",
             {{"search_space0_index: 0,", "search_space0_index: 2,"}},
             10,
             "search_space0_index is incompatible with TDD pattern"},
            {"ERedcapFr2", n257 + nr_pdcch_test::cell_keys("redcap_ue: {eredcap_ue: {}},"), 10,
             "eRedCap only supports FR1 cells with a subcarrier spacing of 15kHz or 30kHz"},
            {"InvalidSs0Row", n257 + Edits{{"search_space0_index: 0,", "search_space0_index: 14,"}},
             10, "invalid value for search_space0_index"},
            {"Candidates7",
             {{css, "css: { n_candidates: [8, 4, 2, 1, 7] }"}},
             10,
             "value 7 is not allowed"},
            {"CandidateCount",
             {{css, "css: { n_candidates: [1, 2, 3] }"}},
             10,
             "expecting 5 elements"},
            {"CandidateBudget",
             {{css, "css: { n_candidates: [8, 8, 8, 8, 8] }"}},
             0,
             "warning: cell 0x1 BWP 0: too many PDCCH candidates in cell (46 > 36)"},
            {"CommonSlotPeriod",
             {{css, "css: { n_candidates: [0, 0, 1, 0, 0], slot_period: 2 }"}},
             10,
             "slot_periodicity > 1 is supported only for UE specific search space"},
            {"UnknownCoreset",
             {{uss, "uss: { n_candidates: [0, 2, 1, 0, 0], coreset_id: 5 }"}},
             1,
             "could not find CoReSet #5"},
            {"Coreset0AtSymbol1",
             {{css, "css: { n_candidates: [0, 0, 1, 0, 0], start_symb: 1 }"}},
             1,
             "could not find CoReSet #0 starting at symbol 1 for BWP 0"},
            {"Bundle3Duration2", pdcch_keys(interleaved(3, 2)), 10, "invalid reg_bundle_size"},
            {"Bundle2Duration2", pdcch_keys(interleaved(2, 2)), 0, ""},
            {"Bundle6Duration2", pdcch_keys(interleaved(6, 2)), 0, ""},
            {"InterleaverSize", pdcch_keys(interleaved(6, 6)), 10, "invalid interleaver_size"},
            {"LcrbNotMultipleOf6", pdcch_keys("dedicated_coreset: {rb_start: 54, l_crb: 20},"), 10,
             "PDCCH l_crb must be a multiple of 6"},
            {"RbListLength", pdcch_keys("dedicated_coreset: {rb_list: [{start: 60, len: 8}]},"), 10,
             "PDCCH RB range lengths must be multiple of 6"},
            {"CommonOutsideCoreset0", pdcch_keys("common_coreset: {rb_start: 60, l_crb: 6},"), 10,
             "common CoReSets must be included in CoReSet #0"},
            {"CommonInsideCoreset0", pdcch_keys("common_coreset: {rb_start: 6, l_crb: 12},"), 0,
             ""},
            {"DuplicateId",
             pdcch_keys("dedicated_coreset: [{coreset_id: 2, rb_start: 54, l_crb: 12},"
                        " {coreset_id: 2, rb_start: 72, l_crb: 12}],"),
             10, "duplicate CoReSet ID 2"},
            {"RarSearchSpace", pdcch_keys("rar_search_space: 9,"), 1,
             "cell 0x1 BWP 0: RAR search space #9 not found"},
            {"PagingSearchSpace", pdcch_keys("paging_search_space: 9,"), 1,
             "cell 0x1 BWP 0: paging search space #9 not found"},
            {"PagingOnSearchSpace0", pdcch_keys("paging_search_space: 0,"), 0, ""},
            {"SiAlIndex",
             {{"si_al_index: 2,", "si_al_index: 3,"}},
             1,
             "cell 0x1 BWP 0: must have at least one candidate for si_al_index in the search "
             "space"},
            {"AlIndexTooLarge",
             {{"        al_index: 1,", "        al_index: 4,"}},
             10,
             "al_index too large relative to the PDCCH size"},
            {"UnknownDlSearchSpace", pdcch_keys("dl_search_space: 30,"), 10,
             "unknown dl_search_space"},
            {"SsbUnderCoreset",
             Edits{{"dmrs_type_a_pos: 2,", "dmrs_type_a_pos: 3,"}} +
                     pdcch_keys("dedicated_coreset: {rb_start: 12, l_crb: 24, duration: 3},"),
             1, "collision between SSB and PDCCH"},
            {"SsbOutsideChannel", nr_pdcch_test::cell_keys("ssb_nr_arfcn: 620000,"), 1,
             "The SSB must be fully inside the channel bandwidth: modify dl_nr_arfcn or use "
             "ssb_nr_arfcn or gscn to manually set the ssb position. (current SSB ARFCN = "
             "620000)"},
            {"GscnStep",
             {{"band: 78,", "band: 79,"},
              {"dl_nr_arfcn: 632628,", "dl_nr_arfcn: 720000,"},
              {"t304: 1000,", "t304: 1000, gscn: 8481,"}},
             1,
             "With the selected band and SSB SCS, the GSCN must be a multiple of 16"},
            {"SsbSpacingOfTheBand",
             {{"subcarrier_spacing: 30,", "subcarrier_spacing: 30, ssb_subcarrier_spacing: 15,"}},
             1,
             "SSB subcarrier spacing of 15 kHz is not supported for band 78"},
            {"GscnOffRaster", nr_pdcch_test::cell_keys("gscn: 40000,"), 1, "invalid GSCN value"},
            {"Gscn", nr_pdcch_test::cell_keys("gscn: 7832,"), 0, ""},
            {"SsbOffGrid", nr_pdcch_test::cell_keys("ssb_nr_arfcn: 631969,"), 1,
             "SSB frequency - center frequency must be a multiple of the SSB SCS (current "
             "modulo = 15000)"},
    };
    run_cases(cases);
}

// CORESET#0 rows that do not fit beside the SSB, and the search-space keys
// of the common search-space check. The SSB of NR-ARFCN 631596 starts at the
// carrier's first subcarrier (RB 0, k_SSB 0), that of 633660 ends at its
// last one (RBs 86..105).
TEST_F(NrPdcchProgram, Coreset0PlacementAndSearchSpaceKeys)
{
    // Both SSBs are 1032 steps of 15 kHz, or 15.48 MHz, from the centre 632628. Half the carrier
    // is 53 x 360 kHz = 19.08 MHz and half the SSB is 3.6 MHz, and their difference is exactly
    // that distance, so the SSB touches the edge without leaving the carrier.
    const Edits low_ssb = nr_pdcch_test::cell_keys("ssb_nr_arfcn: 631596,");
    const Edits high_ssb = nr_pdcch_test::cell_keys("ssb_nr_arfcn: 633660,");
    // Inserts further CORESET#0 keys behind the search space #0 row. The given text has to end
    // with a comma, since other keys follow it.
    auto ss0 = [](const std::string &k) -> Edits {
        return {{"search_space0_index: 0,", "search_space0_index: 0, " + k}};
    };
    // The UE search space refers to CORESET 1 although this BWP declares no CORESET of its own.
    // The case CoresetOfAnotherBwp uses it to show that an id from another BWP is not accepted.
    const std::string dedicated_uss =
            "{dl_bwp_rb_start: 0, dl_bwp_l_crb: 106, pdcch: {css: {n_candidates: [0, 0, 1, 0, 0]},"
            " uss: {n_candidates: [0, 2, 1, 0, 0], coreset_id: 1}}, pdsch: {}}";
    // @p n dedicated BWPs of 4 common and 10 UE-specific search spaces each,
    // after the two of BWP #0: search space ids run out at the 40th.
    auto many_ss = [](int n) {
        // Each BWP adds 4 + 10 = 14 search spaces. Two of them make 2 + 28 = 30, which fits, and
        // three make 2 + 42 = 44, which passes the limit. The split into 4 and 10 is repeated in
        // each BWP, so the total is what differs between the two cases.
        std::string css, uss, dl, ul;
        for (int i = 0; i < 4; i++)
            css += (i ? ", " : "") + std::string("{n_candidates: [0, 0, 1, 0, 0]}");
        for (int i = 0; i < 10; i++)
            uss += (i ? ", " : "") + std::string("{n_candidates: [0, 1, 0, 0, 0]}");
        for (int b = 0; b < n; b++) {
            dl += (b ? ", " : "") +
                  std::string("{dl_bwp_rb_start: 0, dl_bwp_l_crb: 106, pdcch: {css: [") + css +
                  "], uss: [" + uss + "]}, pdsch: {}}";
            // A matching uplink BWP is added for each downlink one, so the two lists have equal
            // length and the search space count is what decides the outcome.
            ul += (b ? ", " : "") +
                  std::string("{ul_bwp_rb_start: 0, ul_bwp_l_crb: 106, pucch: {}, pusch: {}}");
        }
        return "dl_bwp: [" + dl + "], ul_bwp: [" + ul + "],";
    };
    // The placement cases follow from the two SSBs. With the SSB at RB 0, row 1 would start
    // CORESET#0 at RB -1. With it at RB 86, row 10 starts at 74 and would end at 74 + 48 = 122,
    // beyond 106 RBs. In the PEI cases index 4 means level 2^4 = 16, for which the common space
    // has no candidate; it is refused only when the paging early indication is configured.
    const std::vector<Case> cases = {
            {"LowSsb", low_ssb, 0, ""},
            // Row 1: 24 RBs from one RB below the SSB.
            {"Coreset0Below", low_ssb + ss0("coreset0_index: 1,"), 1,
             "coreset0 position is below the carrier bandwidth: increase dl_earfcn, increase the "
             "GSCN or reduce offset_rbs of coreset0"},
            // Row 10: 48 RBs from RB 86 - 12.
            {"Coreset0Above", high_ssb + ss0("coreset0_index: 10,"), 1,
             "coreset0 position is above the carrier bandwidth (prb=74:48)"},
            {"NoRowBesideTheSsb", low_ssb + ss0("n_rb_coreset0: 48, n_symb_coreset0: 1,"), 1,
             "Could not find a SSB frequency compatible with the channel bandwidth and the CoReSet "
             "#0 parameters: modify dl_nr_arfcn or the CoReSet #0 parameters, or use ssb_nr_arfcn "
             "or gscn to manually set the SSB frequency."},
            {"NoRowOfThatOffset",
             ss0("n_rb_coreset0: 48, n_symb_coreset0: 1, offset_rbs_coreset0: 13,"), 1,
             "invalid coreset #0 parameters: modify n_rb_coreset0, n_symb_coreset0 or "
             "offset_rbs_coreset0 or specify coreset0_index"},
            {"RowOffset", ss0("n_rb_coreset0: 48, n_symb_coreset0: 1, offset_rbs_coreset0: 14,"), 0,
             ""},
            // Table 13-4 has no 96-RB row.
            {"NoRowOfThatSize", ss0("n_rb_coreset0: 96, n_symb_coreset0: 1,"), 1,
             "invalid coreset #0 parameters: modify n_rb_coreset0 and/or n_symb_coreset0 or "
             "specify coreset0_index"},
            {"NoCandidateForAlIndex",
             {{"        al_index: 1,", "        al_index: 0,"}},
             10,
             "must have at least one candidate for al_index in the search space"},
            {"UnknownUlSearchSpace", pdcch_keys("ul_search_space: 30,"), 10,
             "unknown ul_search_space"},
            {"OtherSiSearchSpace", pdcch_keys("other_si_search_space: 9,"), 1,
             "cell 0x1 BWP 0: other_si search space #9 not found"},
            {"ThirtyIds", nr_pdcch_test::cell_keys(many_ss(2)), 0, ""},
            {"TooManySearchSpaces", nr_pdcch_test::cell_keys(many_ss(3)), 10,
             "too many search spaces"},
            // A cell without SIB1 has no CORESET#0.
            {"DedicatedWithoutCommon",
             Edits{{"plmn_list: [", "unused_plmn_list: ["}} +
                     pdcch_keys("dedicated_coreset: {rb_start: 54, l_crb: 24},"),
             10, "a common CoReSet must be defined\n"},
            // Paging early indication on the paging search space: level 4
            // has a candidate, level 16 none.
            {"PeiLevel4", nr_pdcch_test::cell_keys("paging: {pei_frame_offset: 0},"), 0, ""},
            {"PeiLevel16",
             nr_pdcch_test::cell_keys("paging: {pei_frame_offset: 0},") +
                     pdcch_keys("pei_al_index: 4,"),
             1, "cell 0x1 BWP 0: no PDCCH candidate defined for PEI AL 16"},
            {"PeiLevel16WithoutPei", pdcch_keys("pei_al_index: 4,"), 0, ""},
            {"CoresetOfAnotherBwp",
             nr_pdcch_test::cell_keys("dl_bwp: [" + dedicated_uss +
                                      "], ul_bwp: [{ul_bwp_rb_start: 0, ul_bwp_l_crb: 106,"
                                      " pucch: {}, pusch: {}}],"),
             10, "corresponding CoReSet must be in the same BWP"},
    };
    run_cases(cases);
}

} // namespace

namespace
{

// At 30 kHz the 2.5 ms are slots 0 to 4: downlink in 0 to 2, 10 downlink symbols in slot 3, uplink
// in slot 4. The slot numbers in the grid and SIB1 tests below rest on this pattern.
const char *tdd_dddsu = ", tdd_ul_dl_config: {pattern1: {period: 2.5, dl_slots: 3,"
                        " dl_symbols: 10, ul_slots: 1, ul_symbols: 2}}";

// SSB 3's occasion of search space #0 falls in the special slot (slot 3,
// 10 DL symbols): SIB1 takes the first row of the default table A that fits
// in them, in slot 3 of every frame.
TEST_F(NrCellEnb, Sib1RowOfAPartialSlot)
{
    const std::string rel = "3gpp/nr/nr_pdsch_tdra_default_a_normal_cp.txt";
    const std::string path = norvex_test::data_path(rel);
    if (path.empty())
        NORVEX_SKIP(norvex_test::data_missing(rel));
    // Zero is also the value the cell stores for a slot without a row of its own, so rows count
    // from 1.
    int want = 0;
    {
        std::ifstream f(path);
        std::string line;
        while (!want && std::getline(f, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream s(line);
            int row, pos, k0, st, len;
            std::string type;
            s >> row >> pos >> type >> k0 >> st >> len;
            // Takes the first row for the configured dmrs_type_a_pos of 2 that ends within the 10
            // downlink symbols. Start 2 with length 9 ends at 11 and is passed over; start 2 with
            // length 7 ends at 9 and fits. The outer loop stops as soon as a row is found.
            if (pos == 2 && st + len <= 10)
                want = row;
        }
    }
    build("{cell_id: 1, band: 78, dl_nr_arfcn: 632628, subcarrier_spacing: 30, n_rb_dl: 106,"
          " ssb_pos_bitmap: '10010000', ssb_period: 20, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
          "pusch: "
          "{p0_nominal_with_grant: -84, msg3_delta_power: 0},"
          " " NR_TEST_PRACH ", " +
          pdcch(0) + ", " + sa_common + tdd_dddsu + "}");
    NrCell *c = nr_cell(0);
    EXPECT_EQ(c->ss0_slot[0], 0);
    // Row 0 of search space #0 gives each SSB its own slot, so SSB 3 has its occasion in slot 3.
    // SSBs 1 and 2 are not sent, but they do not move it forward, as the slot depends on the index
    // and not on the rank among the sent SSBs.
    EXPECT_EQ(c->ss0_slot[3], 3);
    // 40 slots are two frames of 20 slots at 30 kHz. Slot 0 holds the occasion of SSB 0 and is
    // still expected to be 0: a full downlink slot needs no special row, so the partial slot is
    // the one place with a value.
    for (int s = 0; s < 40; s++)
        EXPECT_EQ(c->sib1_tdra_row[s], s % 20 == 3 ? want : 0) << s;
}

// The collision grid holds the uplink symbols, the SSB and the CORESETs.
TEST_F(NrCellEnb, CollisionGridMarks)
{
    build("{cell_id: 1, band: 78, dl_nr_arfcn: 632628, subcarrier_spacing: 30, n_rb_dl: 106,"
          " ssb_pos_bitmap: '10000000', ssb_period: 20, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
          "pusch: "
          "{p0_nominal_with_grant: -84, msg3_delta_power: 0},"
          " " NR_TEST_PRACH ", " +
          pdcch(0) + ", " + sa_common + tdd_dddsu + "}");
    NrCell *c = nr_cell(0);
    NrReGrid g;
    // The call sizes and allocates the grid, and the test releases it at the end with tvk_free.
    // The first flag is 0, so the DMRS in the grid are those of the cell's allocation and not
    // those of the separate BWPs.
    nr_cell_build_re_grid(c, &g, 0, 0);
    ASSERT_NE(g.re, nullptr);
    // 20 ms at 30 kHz, one SSB period.
    EXPECT_EQ(g.n_slots, 40);
    EXPECT_EQ(g.n_sc, 106 * 12);
    // The grid is stored slot by slot, then symbol by symbol, then by subcarrier. The lambda reads
    // the first subcarrier of an RB: slot 3, symbol 10, RB 0 is element (3 x 14 + 10) x 1272 =
    // 66144. The cast makes the product 64 bits wide on 64-bit platforms.
    auto at = [&](int slot, int symb, int rb) {
        return g.re[((size_t)slot * 14 + symb) * g.n_sc + rb * 12];
    };
    // SSB 0 (case C): symbols 2..5 of slot 0 over its RBs, every 20 ms.
    for (int l = 2; l < 6; l++) {
        EXPECT_EQ(at(0, l, c->ssb_prb_start), NR_RE_SSB);
        EXPECT_EQ(at(0, l, c->ssb_prb_start + c->ssb_prb_count - 1), NR_RE_SSB);
        // Beside the SSB and in slot 20, the PDSCH DMRS of the slot's allocation
        // (first DMRS symbol 2).
        const int beside = l == 2 ? NR_RE_PDSCH_DMRS : NR_RE_EMPTY;
        // The first RB above the SSB shows that the mark ends at its last RB. The next DMRS
        // symbols after 2 are 7 and 11, so symbols 3 to 5 are empty there.
        EXPECT_EQ(at(0, l, c->ssb_prb_start + c->ssb_prb_count), beside);
        // Slot 20 is 10 ms later, half an SSB period, so the same elements have to be free of the
        // SSB.
        EXPECT_EQ(at(20, l, c->ssb_prb_start), beside); // 20 ms period, 40 slots span
    }
    // CORESET#0 (symbol 0) in every slot with DL symbols; none in slot 4.
    EXPECT_EQ(at(1, 0, c->coreset0_prb_start), NR_RE_PDCCH);
    // The 48th RB of CORESET#0, in the special slot: its 10 downlink symbols include symbol 0, so
    // the PDCCH is marked there as in a full slot.
    EXPECT_EQ(at(3, 0, c->coreset0_prb_start + 47), NR_RE_PDCCH);
    // CORESET#0 is one symbol long, so the mark must not reach symbol 1.
    EXPECT_EQ(at(1, 1, c->coreset0_prb_start), NR_RE_EMPTY);
    EXPECT_EQ(at(4, 0, c->coreset0_prb_start), NR_RE_UPLINK);
    // Special slot: 10 DL symbols (the last one a DMRS symbol of its
    // 8-symbol PDSCH), then uplink.
    EXPECT_EQ(at(3, 8, 0), NR_RE_EMPTY);
    // The PDSCH of this slot takes symbols 2 to 9, and its last DMRS falls on the last of them.
    EXPECT_EQ(at(3, 9, 0), NR_RE_PDSCH_DMRS);
    EXPECT_EQ(at(3, 10, 0), NR_RE_UPLINK);
    EXPECT_STREQ(nr_re_kind_name(NR_RE_ZP_CSI_RS), "ZP CSI-RS");
    // PDSCH DMRS of mapping type A, 2 additional positions (TS 38.211 Table
    // 7.4.1.1.2-3): l0, 7, 11 for 14 symbols; l0, 6, 9 for 10; none in the
    // RBs of the SSB in its slot.
    nr_re_grid_mark_pdsch_dmrs(c, &g, 0, 2, 12, 0);
    // The two numbers after the slot are start and length. Mapping type A counts the duration from
    // the start of the slot, so 2 + 12 gives the 14-symbol positions and 2 + 8 the 10-symbol ones.
    nr_re_grid_mark_pdsch_dmrs(c, &g, 3, 2, 8, 0);
    for (int l : {2, 7, 11}) {
        EXPECT_EQ(at(0, l, 0), NR_RE_PDSCH_DMRS) << l;
        EXPECT_EQ(at(0, l, 105), NR_RE_PDSCH_DMRS) << l;
        // The SSB lies in symbols 2 to 5, but its RBs stay clear of DMRS at symbols 7 and 11 too,
        // because the PDSCH gives up these RBs for the whole slot.
        EXPECT_NE(at(0, l, c->ssb_prb_start), NR_RE_PDSCH_DMRS) << l;
    }
    for (int l : {2, 6, 9})
        EXPECT_EQ(at(3, l, c->ssb_prb_start), NR_RE_PDSCH_DMRS) << l;
    EXPECT_EQ(at(0, 3, 0), NR_RE_EMPTY);
    // Symbol 7 would be a DMRS position of a 14-symbol slot. That it is empty shows that the
    // shorter duration was used for slot 3.
    EXPECT_EQ(at(3, 7, 0), NR_RE_EMPTY);
    tvk_free(g.re);
}

} // namespace

namespace
{

// A 3 MHz channel: 12-RB SSB, the reduced-bandwidth table, 15 RBs of the
// flagged group (not interleaved), REG bundles laid out over 24 RBs.
TEST_F(NrCellEnb, ReducedBandwidthCoreset0)
{
    // Two CORESET#0 symbols are requested because the default of three would reach symbol 2, where
    // the SSB starts. The carrier width is given in MHz instead of RBs.
    build("{cell_id: 1, band: 8, dl_nr_arfcn: 189000, subcarrier_spacing: 15, bandwidth: 3,"
          " ssb_pos_bitmap: '1000', ssb_period: 20, dmrs_type_a_pos: 2, " NR_TEST_PUCCH "pusch: "
          "{p0_nominal_with_grant: -84, msg3_delta_power: 0},"
          " root_sequence_index: 1, prach: {prach_config_index: 0, " NR_TEST_PRACH_KEYS "}, " +
          pdcch(0, ", n_rb_coreset0: 15, n_symb_coreset0: 2") + ", " + sa_common + "}");
    NrCell *c = nr_cell(0);
    EXPECT_EQ(c->ssb_width, 12);
    EXPECT_EQ(c->coreset0_table, 10);
    EXPECT_EQ(c->coreset0_idx, 6);
    EXPECT_EQ(c->coreset0_def.flag, 1);
    // SSB low edge 120 kHz above the carrier's: RB 0, k_SSB 8, 13 RBs.
    EXPECT_EQ(c->ssb_prb_start, 0);
    // 120 kHz are 8 subcarriers of 15 kHz. The 12 RBs of the SSB are 2160 kHz wide, so it ends at
    // 2280 kHz, which is 12.67 RBs of 180 kHz and therefore touches 13.
    EXPECT_EQ(c->k_ssb, 8);
    EXPECT_EQ(c->ssb_prb_count, 13);
    const NrCoreset &c0 = c->coresets[0];
    EXPECT_EQ(c0.id, 0);
    EXPECT_EQ(c0.n_rb, 15);
    EXPECT_EQ(c0.reduced_bw, 1);
    EXPECT_EQ(c0.interleaved, 0);
    // The bundles are counted over 24 RBs: 24 x 2 symbols / 6 REGs = 8 bundles of 3 RBs, starting
    // at 0, 3 and so on to 21. CORESET#0 itself has just 15 RBs, so the last three start beyond
    // it.
    ASSERT_EQ(c0.n_reg_bundle, 8);
    for (int j = 0; j < 8; j++)
        EXPECT_EQ(c0.reg_bundle_prb[j], 3 * j);
    // Counted over the real 15 RBs: 15 x 2 / 6 = 5 CCEs, held by the bundles at RBs 0 to 14. The
    // CCE count and the bundle count differ here and cannot stand in for each other.
    EXPECT_EQ(c0.n_cce, 5);
}

} // namespace

namespace
{

// Search space #0 with two occasions per slot: two CORESET#0 records, the
// second from symbol 1 (the CORESET#0 length); a search space on CORESET
// id 0 takes the record of its start symbol.
TEST_F(NrCellEnb, TwoCoreset0Occasions)
{
    // The common search space gives no start symbol and the UE space asks for symbol 1, both on
    // CORESET id 0, so the two have to end up on different records. Two SSBs are sent so that both
    // occasions of slot 0 are in use.
    build("{cell_id: 1, band: 78, dl_nr_arfcn: 632628, subcarrier_spacing: 30, n_rb_dl: 106,"
          " ssb_pos_bitmap: '11000000', ssb_period: 20, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
          "pusch: "
          "{p0_nominal_with_grant: -84, msg3_delta_power: 0},"
          " " NR_TEST_PRACH ", pdcch: {search_space0_index: 1,"
          " css: {n_candidates: [0, 0, 1, 0, 0]},"
          " uss: {n_candidates: [0, 2, 1, 0, 0], coreset_id: 0, start_symb: 1},"
          " rar_al_index: 2, si_al_index: 2, al_index: 1}, " +
          nr_cell_test::nr_test_pdsch + ", " + sa_common + tdd_dddsu + "}");
    NrCell *c = nr_cell(0);
    ASSERT_GE(c->coreset_count, 2);
    EXPECT_EQ(c->coresets[0].id, 0);
    EXPECT_EQ(c->coresets[0].start_symb, 0);
    // The id repeats on purpose: the records differ by their start symbol, so a lookup by id alone
    // would return the first one for either search space.
    EXPECT_EQ(c->coresets[1].id, 0);
    EXPECT_EQ(c->coresets[1].start_symb, 1);
    EXPECT_EQ(c->dl_bwp[0].uss[0].coreset_idx, 1);
    // The second record starts at symbol 1 and is one symbol long, so the first symbol clear of
    // the PDCCH is 2.
    EXPECT_EQ(c->pdcch_symb_threshold, 2);
    // Occasions: SSB 0 and 1 in slot 0 (M = 1/2), symbols 0 and 1.
    EXPECT_EQ(c->ss0_slot[1], 0);
    EXPECT_EQ(c->ss0_symb[0], 0);
    EXPECT_EQ(c->ss0_symb[1], 1);
}

} // namespace

namespace
{

// With the BWP flag the grid also holds each slot's PDSCH DMRS as every DL
// BWP configures it: double-symbol DMRS with one additional position over
// the RBs of BWP #1 only (TS 38.211 Table 7.4.1.1.2-4, 14 symbols: l0 and
// 10, two symbols each).
TEST_F(NrCellEnb, CollisionGridWithBwpDmrs)
{
    // BWP #1 covers RBs 54 to 104 and has a different DMRS configuration from BWP #0, which spans
    // the carrier. RB 53 and RB 105 are thus in BWP #0 alone.
    build("{cell_id: 1, band: 78, dl_nr_arfcn: 632628, subcarrier_spacing: 30, n_rb_dl: 106,"
          " ssb_pos_bitmap: '10000000', ssb_period: 20, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
          "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}, " NR_TEST_PRACH ", " +
          pdcch(0) + ", " + sa_common + tdd_dddsu +
          ", dl_bwp: [{dl_bwp_rb_start: 54, dl_bwp_l_crb: 51, pdcch: {" + nr_pdcch_test::bwp_ss +
          "}, pdsch: {dmrs_add_pos: 1, dmrs_max_len: 2}}],"
          " ul_bwp: [{ul_bwp_rb_start: 54, ul_bwp_l_crb: 51, pucch: {}, pusch: {}}]}");
    NrCell *c = nr_cell(0);
    ASSERT_EQ(c->dl_bwp_count, 2);
    // Checked first because the positions expected below hold for double-symbol DMRS alone.
    ASSERT_EQ(c->dl_bwp[1].pdsch.dmrs[0].max_len, 2);
    auto at = [](const NrReGrid &g, int slot, int symb, int rb) {
        return g.re[((size_t)slot * 14 + symb) * g.n_sc + rb * 12];
    };
    NrReGrid plain, full;
    nr_cell_build_re_grid(c, &plain, 0, 0);
    // The second grid differs from the first by the BWP flag alone, so a difference between them
    // comes from the DMRS of the BWPs.
    nr_cell_build_re_grid(c, &full, 1, 0);
    // Slot 1 (a full DL slot without SSB).
    for (int l : {3, 10, 11}) {
        // The plain grid knows the cell's positions 2, 7 and 11. Of the three symbols tested, 11
        // is the one that is already marked without the flag.
        EXPECT_EQ(at(plain, 1, l, 60), l == 11 ? NR_RE_PDSCH_DMRS : NR_RE_EMPTY) << l;
        // The full grid holds the union of both BWPs: 2, 7 and 11 from BWP #0, and the pairs 2, 3
        // and 10, 11 from BWP #1. RB 104, tested next, is the last RB of BWP #1.
        EXPECT_EQ(at(full, 1, l, 60), NR_RE_PDSCH_DMRS) << l;
        EXPECT_EQ(at(full, 1, l, 104), NR_RE_PDSCH_DMRS) << l;
        // Outside BWP #1 only BWP #0's (the cell's) positions 2, 7, 11.
        EXPECT_EQ(at(full, 1, l, 53), l == 11 ? NR_RE_PDSCH_DMRS : NR_RE_EMPTY) << l;
    }
    EXPECT_EQ(at(full, 1, 2, 60), NR_RE_PDSCH_DMRS);
    EXPECT_EQ(at(full, 1, 7, 60), NR_RE_PDSCH_DMRS); // BWP #0 spans the carrier
    // Each build allocated its own array, so both have to be released.
    tvk_free(plain.re);
    tvk_free(full.re);
}

} // namespace
