// SS/PBCH block placement on the carrier, CORESET#0 and search space #0 of
// a standalone cell, the CORESETs and search spaces of each DL BWP, the
// common search-space checks and the resource-element collision grid.
#include "nr_cell_priv.h"

#include "common/band.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/nr_seq.h"
#include "libltephy/rb_alloc.h"

#include <stdio.h>
#include <string.h>

namespace
{

// CORESET#0 tables: {multiplexing pattern (0 empty), RBs, symbols, RB
// offset for k_SSB = 0, RB offset for k_SSB > 0, flag}.
constexpr NrCoreset0Row coreset0_tables[11][16] = {
        // TS 38.213 Table 13-1
        {{1, 24, 2, 0, 0, 0},
         {1, 24, 2, 2, 2, 0},
         {1, 24, 2, 4, 4, 0},
         {1, 24, 3, 0, 0, 0},
         {1, 24, 3, 2, 2, 0},
         {1, 24, 3, 4, 4, 0},
         {1, 48, 1, 12, 12, 0},
         {1, 48, 1, 16, 16, 0},
         {1, 48, 2, 12, 12, 0},
         {1, 48, 2, 16, 16, 0},
         {1, 48, 3, 12, 12, 0},
         {1, 48, 3, 16, 16, 0},
         {1, 96, 1, 38, 38, 0},
         {1, 96, 2, 38, 38, 0},
         {1, 96, 3, 38, 38, 0},
         {0, 0, 0, 0, 0, 0}},
        // TS 38.213 Table 13-2
        {{1, 24, 2, 5, 5, 0},
         {1, 24, 2, 6, 6, 0},
         {1, 24, 2, 7, 7, 0},
         {1, 24, 2, 8, 8, 0},
         {1, 24, 3, 5, 5, 0},
         {1, 24, 3, 6, 6, 0},
         {1, 24, 3, 7, 7, 0},
         {1, 24, 3, 8, 8, 0},
         {1, 48, 1, 18, 18, 0},
         {1, 48, 1, 20, 20, 0},
         {1, 48, 2, 18, 18, 0},
         {1, 48, 2, 20, 20, 0},
         {1, 48, 3, 18, 18, 0},
         {1, 48, 3, 20, 20, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0}},
        // TS 38.213 Table 13-3
        {{1, 48, 1, 2, 2, 0},
         {1, 48, 1, 6, 6, 0},
         {1, 48, 2, 2, 2, 0},
         {1, 48, 2, 6, 6, 0},
         {1, 48, 3, 2, 2, 0},
         {1, 48, 3, 6, 6, 0},
         {1, 96, 1, 28, 28, 0},
         {1, 96, 2, 28, 28, 0},
         {1, 96, 3, 28, 28, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0}},
        // TS 38.213 Table 13-4
        {{1, 24, 2, 0, 0, 0},
         {1, 24, 2, 1, 1, 0},
         {1, 24, 2, 2, 2, 0},
         {1, 24, 2, 3, 3, 0},
         {1, 24, 2, 4, 4, 0},
         {1, 24, 3, 0, 0, 0},
         {1, 24, 3, 1, 1, 0},
         {1, 24, 3, 2, 2, 0},
         {1, 24, 3, 3, 3, 0},
         {1, 24, 3, 4, 4, 0},
         {1, 48, 1, 12, 12, 0},
         {1, 48, 1, 14, 14, 0},
         {1, 48, 1, 16, 16, 0},
         {1, 48, 2, 12, 12, 0},
         {1, 48, 2, 14, 14, 0},
         {1, 48, 2, 16, 16, 0}},
        // TS 38.213 Table 13-5
        {{1, 48, 1, 4, 4, 0},
         {1, 48, 2, 4, 4, 0},
         {1, 48, 3, 4, 4, 0},
         {1, 96, 1, 0, 0, 0},
         {1, 96, 1, 56, 56, 0},
         {1, 96, 2, 0, 0, 0},
         {1, 96, 2, 56, 56, 0},
         {1, 96, 3, 0, 0, 0},
         {1, 96, 3, 56, 56, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0}},
        // TS 38.213 Table 13-6
        {{1, 24, 2, 0, 0, 0},
         {1, 24, 2, 4, 4, 0},
         {1, 24, 3, 0, 0, 0},
         {1, 24, 3, 4, 4, 0},
         {1, 48, 1, 0, 0, 0},
         {1, 48, 1, 28, 28, 0},
         {1, 48, 2, 0, 0, 0},
         {1, 48, 2, 28, 28, 0},
         {1, 48, 3, 0, 0, 0},
         {1, 48, 3, 28, 28, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0}},
        // TS 38.213 Table 13-7
        {{1, 48, 1, 0, 0, 0},
         {1, 48, 1, 8, 8, 0},
         {1, 48, 2, 0, 0, 0},
         {1, 48, 2, 8, 8, 0},
         {1, 48, 3, 0, 0, 0},
         {1, 48, 3, 8, 8, 0},
         {1, 96, 1, 28, 28, 0},
         {1, 96, 2, 28, 28, 0},
         {2, 48, 1, -41, -42, 0},
         {2, 48, 1, 49, 49, 0},
         {2, 96, 1, -41, -42, 0},
         {2, 96, 1, 97, 97, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0}},
        // TS 38.213 Table 13-8
        {{1, 24, 2, 0, 0, 0},
         {1, 24, 2, 4, 4, 0},
         {1, 48, 1, 14, 14, 0},
         {1, 48, 2, 14, 14, 0},
         {3, 24, 2, -20, -21, 0},
         {3, 24, 2, 24, 24, 0},
         {3, 48, 2, -20, -21, 0},
         {3, 48, 2, 48, 48, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0}},
        // TS 38.213 Table 13-9
        {{1, 96, 1, 0, 0, 0},
         {1, 96, 1, 16, 16, 0},
         {1, 96, 2, 0, 0, 0},
         {1, 96, 2, 16, 16, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0}},
        // TS 38.213 Table 13-10
        {{1, 48, 1, 0, 0, 0},
         {1, 48, 1, 8, 8, 0},
         {1, 48, 2, 0, 0, 0},
         {1, 48, 2, 8, 8, 0},
         {2, 24, 1, -41, -42, 0},
         {2, 24, 1, 25, 25, 0},
         {2, 48, 1, -41, -42, 0},
         {2, 48, 1, 49, 49, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0}},
        // Reduced-bandwidth carriers (3 MHz channels, SSB at 921.45 MHz): rows of
        // 12, 15 and 20 RBs; the flag separates two groups of 15-RB rows.
        {{1, 12, 2, 0, 0, 0},
         {1, 12, 3, 0, 0, 0},
         {1, 15, 2, 0, 0, 0},
         {1, 15, 2, 2, 2, 0},
         {1, 15, 3, 0, 0, 0},
         {1, 15, 3, 2, 2, 0},
         {1, 15, 2, 0, 0, 1},
         {1, 15, 2, 2, 2, 1},
         {1, 15, 3, 0, 0, 1},
         {1, 15, 3, 2, 2, 1},
         {1, 20, 2, 0, 0, 0},
         {1, 20, 3, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0}},
};

// TS 38.213 Tables 13-11 (FR1) and 13-12 (FR2): {valid, 2 O, sets per slot,
// 2 M, first symbol for even i, for odd i (-1: the CORESET#0 length)}.
constexpr NrSs0Row ss0_fr1[16] = {
        {1, 0, 1, 2, {0, 0}},  {1, 0, 2, 1, {0, -1}},  {1, 4, 1, 2, {0, 0}},
        {1, 4, 2, 1, {0, -1}}, {1, 10, 1, 2, {0, 0}},  {1, 10, 2, 1, {0, -1}},
        {1, 14, 1, 2, {0, 0}}, {1, 14, 2, 1, {0, -1}}, {1, 0, 1, 4, {0, 0}},
        {1, 10, 1, 4, {0, 0}}, {1, 0, 1, 2, {1, 1}},   {1, 0, 1, 2, {2, 2}},
        {1, 4, 1, 2, {1, 1}},  {1, 4, 1, 2, {2, 2}},   {1, 10, 1, 2, {1, 1}},
        {1, 10, 1, 2, {2, 2}},
};
// The last two rows are invalid, and nr_ss0_row turns them into null. The offset column is doubled
// so that 2.5 ms fits an integer: a stored 5 at 120 kHz gives (5 << 3) / 2 = 20 slots.
constexpr NrSs0Row ss0_fr2[16] = {
        {1, 0, 1, 2, {0, 0}},  {1, 0, 2, 1, {0, 7}},  {1, 5, 1, 2, {0, 0}},
        {1, 5, 2, 1, {0, 7}},  {1, 10, 1, 2, {0, 0}}, {1, 10, 2, 1, {0, 7}},
        {1, 0, 2, 1, {0, -1}}, {1, 5, 2, 1, {0, -1}}, {1, 10, 2, 1, {0, -1}},
        {1, 15, 1, 2, {0, 0}}, {1, 15, 2, 1, {0, 7}}, {1, 15, 2, 1, {0, -1}},
        {1, 0, 1, 4, {0, 0}},  {1, 10, 1, 4, {0, 0}}, {0, 0, 0, 0, {0, 0}},
        {0, 0, 0, 0, {0, 0}},
};

// TS 38.214 Table 5.1.2.1.1-2 (normal CP), {S, L} of rows 1..16 for
// dmrs-TypeA-Position 2 and 3.
constexpr uint8_t tdra_a[2][16][2] = {
        {{2, 12},
         {2, 10},
         {2, 9},
         {2, 7},
         {2, 5},
         {9, 4},
         {4, 4},
         {5, 7},
         {5, 2},
         {9, 2},
         {12, 2},
         {1, 13},
         {1, 6},
         {2, 4},
         {4, 7},
         {8, 4}},
        {{3, 11},
         {3, 9},
         {3, 8},
         {3, 6},
         {3, 4},
         {10, 4},
         {6, 4},
         {5, 7},
         {5, 2},
         {9, 2},
         {12, 2},
         {1, 13},
         {1, 6},
         {2, 4},
         {4, 7},
         {8, 4}},
};

// PDCCH candidates of search space #0 (TS 38.213 Table 10.1-1) by
// aggregation level 1, 2, 4, 8, 16.
constexpr uint8_t ss0_candidates[5] = {0, 0, 4, 2, 1};

// Search spaces keep both the index into this list and the period itself. The length 15 is
// repeated in the lookup in ss_parse and must follow a change here.
constexpr int16_t slot_periods[15] = {1, 2, 4, 5, 8, 10, 16, 20, 40, 80, 160, 320, 640, 1280, 2560};

// C++ division truncates toward zero, so a negative value is already rounded up: -7 / 3 gives -2,
// while 7 / 3 needs the added b - 1 to reach 3.
int64_t
div_ceil64(int64_t a, int64_t b)
{
    // b > 0
    return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

// The negative branch moves away from zero: -7 over 3 becomes -((7 + 2) / 3) = -3. Plain division
// would give -2 and place an SSB that starts below the carrier edge one RB too high.
int64_t
div_floor64(int64_t a, int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Width of one RB of the cell in Hz, 12 subcarriers of 15 kHz << mu: 360000 at mu 1.
int
rb_width(const NrCell *cell)
{
    return 180000 << cell->mu;
}

// Spacing of the SSB in Hz. It may differ from the cell's own spacing, so widths of the SSB must
// use this value and not that of the cell.
int
ssb_scs(const NrCell *cell)
{
    return 15000 << cell->ssb_mu;
}

// Half the SSB width, Hz.
int64_t
ssb_half_width(const NrCell *cell)
{
    return (int64_t)cell->ssb_width * ssb_scs(cell) * 12 / 2;
}

// SSB fully inside the channel.
bool
ssb_inside_channel(const NrCell *cell, int64_t f)
{
    // Both edges may touch the channel edges exactly. The channel here means the n_rb_dl RBs of
    // the carrier, without any guard band.
    const int64_t c = nr_cell_carrier_low(cell), h = ssb_half_width(cell);
    return f - h >= c && f + h <= c + (int64_t)cell->n_rb_dl * rb_width(cell);
}

// Unit of k_SSB: 15 kHz in FR1, the PDCCH (cell) spacing in FR2.
int
k_ssb_unit(const NrCell *cell)
{
    return cell->fr2 ? 15000 << cell->mu : 15000;
}

// Fills in the cell's own parameters for nr_get_ssb_rb_range. The frequency is passed separately
// because coreset0_choose tries candidates that are not stored in the cell yet.
void
ssb_rb_range(const NrCell *cell, int64_t f, int *first, int *count, int *k)
{
    nr_get_ssb_rb_range(f, nr_cell_carrier_low(cell), rb_width(cell), ssb_scs(cell),
                        cell->ssb_width, k_ssb_unit(cell), first, count, k);
}

// RB offset of a CORESET#0 row for a k_SSB.
int
row_offset(const NrCoreset0Row *r, int k_ssb)
{
    return k_ssb > 0 ? r->offset_kssb : r->offset;
}

// One wanted CORESET#0 shape. coreset0_choose lists these in order of preference and compares them
// with the table rows; the flag takes part in the comparison just for reduced-bandwidth cells.
struct Pref {
    int n_rb, n_symb, flag;
};

} // namespace

// The index runs from 0 to 10 in the order of the tables above, as returned by
// nr_coreset0_table_select. Other values, including its -1, give null.
const NrCoreset0Row *
nr_coreset0_table(int table)
{
    return table >= 0 && table < 11 ? coreset0_tables[table] : nullptr;
}

// Chooses the table from the SSB and PDCCH spacings. FR2 is tested first, then reduced bandwidth,
// then bands with a 40 MHz minimum, so an earlier case hides the later ones. A pair of spacings
// without a table gives -1, which the caller must check before using the result as an index.
int
nr_coreset0_table_select(int fr2, int ssb_mu, int mu, int min_bw_40, int reduced_bw)
{
    if (fr2) {
        if (ssb_mu == 3 && mu == 2)
            return 6;
        if (ssb_mu == 3 && mu == 3)
            return 7;
        if (ssb_mu == 4 && mu == 2)
            return 8;
        if (ssb_mu == 4 && mu == 3)
            return 9;
        return -1;
    }
    if (reduced_bw)
        return ssb_mu == 0 && mu == 0 ? 10 : -1;
    if (min_bw_40) {
        if (ssb_mu == 1 && mu == 0)
            return 4;
        if (ssb_mu == 1 && mu == 1)
            return 5;
        return -1;
    }
    if (ssb_mu > 1 || mu > 1)
        return -1;
    // The four remaining FR1 pairs lie in table order: 15/15 kHz gives 0, SSB 15 with PDCCH 30
    // gives 1, SSB 30 with PDCCH 15 gives 2, and 30/30 gives 3.
    return ssb_mu * 2 + mu;
}

// Null stands for an index outside 0 to 15 as well as for an invalid row, so callers need a single
// test.
const NrSs0Row *
nr_ss0_row(int fr2, int index)
{
    if (index < 0 || index > 15)
        return nullptr;
    const NrSs0Row *r = fr2 ? &ss0_fr2[index] : &ss0_fr1[index];
    return r->valid ? r : nullptr;
}

// Finds the cell RBs that the SSB touches, even in part, and the distance from the start of the
// first RB to SSB subcarrier 0 in units of k_unit. Example with 360 kHz RBs and 20 SSB RBs at 30
// kHz: if the SSB starts 1.5 MHz above the carrier edge, the first RB is 4 and k is 60 kHz / 15
// kHz = 4. The end at 8.7 MHz rounds up to RB 25, so 21 RBs are touched.
void
nr_get_ssb_rb_range(int64_t ssb_freq, int64_t carrier_low, int rb_width, int ssb_scs, int n_ssb_rb,
                    int k_unit, int *first_rb, int *n_rb, int *k_ssb)
{
    const int64_t h = (int64_t)n_ssb_rb * ssb_scs * 12 / 2;
    const int64_t lo = ssb_freq - h - carrier_low; // SSB subcarrier 0
    const int64_t hi = ssb_freq + h - carrier_low; // one past the last subcarrier
    const int64_t first = div_floor64(lo, rb_width);
    const int64_t last = div_ceil64(hi, rb_width);
    *first_rb = (int)first;
    *n_rb = (int)(last - first);
    *k_ssb = (int)((lo - first * rb_width) / k_unit);
}

// Lowest edge of the carrier in Hz: the centre minus half of the carrier width, where 90000 << mu
// is half an RB. A 51 RB carrier at mu 1 starts 9.18 MHz below its centre.
int64_t
nr_cell_carrier_low(const NrCell *cell)
{
    return cell->dl_freq - (int64_t)cell->n_rb_dl * (90000 << cell->mu);
}

// Reads a manually chosen SSB position. A GSCN wins over an ARFCN, and a GSCN of 0 counts as not
// given. The return value 0 means that neither was set and the caller has to search by itself.
// With an ARFCN the GSCN output stays 0.
int64_t
nr_parse_ssb_freq(const JSONValue *obj, NrCell *cell, int *gscn_out, const char *prefix)
{
    *gscn_out = 0;
    const int gscn = json_get_int_range_opt_fatal(obj, "gscn", 0, 65535, 0);
    const int band = cell->bands[0];
    int64_t f = 0;
    if (gscn) {
        // The step depends on the band and both spacings. nr_get_auto_ssb_freq rounds to the same
        // step, so manual and automatic positions obey one rule.
        const int step = nr_get_gscn_step(band, cell->ssb_mu, cell->mu, cell->n_rb_dl);
        if (gscn % step)
            config_error_exit("With the selected band and SSB SCS, the %sGSCN must be a "
                              "multiple of %d",
                              prefix, step);
        f = nr_gscn_to_freq(gscn);
        if (!f)
            config_error_exit("invalid %sGSCN value", prefix);
        *gscn_out = gscn;
    } else {
        const int arfcn = json_get_int_range_opt_fatal(obj, "ssb_nr_arfcn", 0, 3279165, -1);
        if (arfcn < 0)
            return 0;
        f = nr_arfcn_to_freq(arfcn);
    }
    // The same containment test as for the automatic search, but here a failure ends the process
    // because the position was requested explicitly.
    if (!ssb_inside_channel(cell, f))
        config_error_exit("The SSB must be fully inside the channel bandwidth: modify "
                          "dl_nr_arfcn or use ssb_nr_arfcn or %sgscn to manually set the ssb "
                          "position. (current SSB ARFCN = %d)",
                          prefix, nr_freq_to_arfcn(f));
    return f;
}

// Returns the GSCN of the lowest raster point at which the SSB starts at least offset_rb RBs above
// the carrier edge, or -1 when there is none inside the channel. The frequency output is written
// on success only, so a caller can keep its old value after a failure.
int
nr_get_auto_ssb_freq(const NrCell *cell, int64_t *freq, int offset_rb)
{
    const int64_t f_c = cell->dl_freq;
    // Lowest allowed SSB centre. A negative offset places CORESET#0 above the SSB start, so it
    // asks for no room below and is treated as 0.
    const int64_t t0 = nr_cell_carrier_low(cell) + ssb_half_width(cell) +
                       (int64_t)(offset_rb > 0 ? offset_rb : 0) * rb_width(cell);
    int64_t gscn;
    if (f_c > INT64_C(24249999999)) {
        // Raster above 24.25 GHz: points every 17.28 MHz. Rounding up keeps the SSB from starting
        // below the wanted edge.
        gscn = 22256 + div_ceil64(t0 - INT64_C(24250080000), 17280000);
    } else if (f_c > INT64_C(2999999999)) {
        // Raster from 3 GHz: points every 1.44 MHz. A lowest centre of 3619.2 MHz is exactly 430
        // steps up and gives GSCN 7929; 100 kHz more already gives 7930.
        gscn = 7499 + div_ceil64(t0 - INT64_C(3000000000), 1440000);
    } else {
        NrBand b;
        int m = 3;
        if (nr_band_get_info(&b, cell->bands[0]) == 0 &&
            (b.raster == NR_RASTER_100 || b.raster == NR_RASTER_100_ENHANCED)) {
            // Below 3 GHz the raster has three points, M = 1, 3 or 5 times 50 kHz, around a
            // multiple of 1.2 MHz. Modulo 15 kHz they leave 5000, 0 and 10000 Hz. Taking the M
            // with the carrier's own remainder makes the distance between SSB and carrier centre a
            // multiple of 15 kHz.
            const int r = (int)(f_c % 15000);
            m = r == 5000 ? 1 : r == 10000 ? 5 : 3;
        }
        const int64_t t = t0 - m * 50000;
        // Maps M = 1, 3, 5 to -1, 0, +1, the place of the point within its group of three GSCN
        // values.
        const int u = (m - 3) / 2;
        // For a 3 MHz channel the raster groups are 600 kHz apart, shifted by 300 kHz, and
        // numbered from their own base.
        if (cell->dl_bw_mhz == 3)
            gscn = 26638 + u + 3 * div_ceil64(t - 300000, 600000);
        else
            gscn = u + 3 * div_ceil64(t, 1200000);
    }
    const int step = nr_get_gscn_step(cell->bands[0], cell->ssb_mu, cell->mu, cell->n_rb_dl);
    // Rounds up to a GSCN the band allows. Moving upward preserves the room below the SSB but can
    // push it out at the top, so the containment test has to come after this.
    gscn = div_ceil64(gscn, step) * step;
    if (gscn < 0 || gscn > 65535)
        return -1;
    const int64_t f = nr_gscn_to_freq((int)gscn);
    if (!f || !ssb_inside_channel(cell, f))
        return -1;
    *freq = f;
    return (int)gscn;
}

namespace
{

// Shared exit for two cases: coreset0_choose found matching rows but no fitting position, or the
// final automatic placement failed.
[[noreturn]] void
ssb_search_failed(void)
{
    config_error_exit("Could not find a SSB frequency compatible with the channel bandwidth "
                      "and the CoReSet #0 parameters: modify dl_nr_arfcn or the CoReSet #0 "
                      "parameters, or use ssb_nr_arfcn or gscn to manually set the SSB "
                      "frequency.");
}

// CORESET#0 row of a standalone cell. @p f, @p gscn: the SSB (0: automatic,
// then found here for the chosen row).
int
coreset0_choose(NrCell *cell, const JSONValue *pdcch, const NrCoreset0Row *tab, int reduced,
                int64_t *f, int *gscn)
{
    // An explicit index is checked for an empty row and nothing more. The SSB is not searched on
    // this path, and the fit in the carrier is tested later by nr_cell_ssb_coreset0_init.
    const JSONValue *v = json_object_get(pdcch, "coreset0_index");
    if (v && json_get_type(v) != JSON_TYPE_NULL) {
        const int idx = json_get_int_range_value_fatal(v, 0, 15);
        if (!tab[idx].mux_pattern)
            json_error_fatal(v, "invalid coreset index");
        return idx;
    }
    Pref prefs[3];
    int n_pref = 0;
    const int has_rb = json_object_get(pdcch, "n_rb_coreset0") != nullptr;
    const int has_symb = json_object_get(pdcch, "n_symb_coreset0") != nullptr;
    // Giving one of the two size keys makes both mandatory, since the getters below fail on a
    // missing key. The pair then becomes the sole preference, with no fallback to other sizes.
    if (has_rb || has_symb) {
        const int n_rb = json_get_int_range_fatal(pdcch, "n_rb_coreset0", 12, 96);
        const int n_symb = json_get_int_range_fatal(pdcch, "n_symb_coreset0", 1, 3);
        prefs[n_pref++] = {n_rb, n_symb, 0};
        if (cell->dl_bw_mhz == 3 && n_rb == 15)
            prefs[0].flag = 1;
    } else if (cell->dl_bw_mhz == 3) {
        // In a 3 MHz channel the shape depends on the SSB position. In automatic mode the
        // frequency is still 0 here, so the 15 RB flagged shape is taken.
        if (*f == 920730000)
            prefs[n_pref++] = {12, 3, 0};
        else
            prefs[n_pref++] = {15, 3, 1};
    } else if (reduced) {
        prefs[n_pref++] = {20, 3, 0};
    } else {
        // Shapes go from widest to narrowest, and 96 RBs are tried just when the table has such
        // rows. A 106 RB carrier with a table lacking them tries 48 RBs by 1 symbol, then 24 by 2.
        bool has96 = false;
        for (int i = 0; i < 16; i++)
            has96 |= tab[i].mux_pattern && tab[i].n_rb == 96;
        if (cell->n_rb_dl > 99 && has96)
            prefs[n_pref++] = {96, 1, 0};
        if (cell->n_rb_dl > 49)
            prefs[n_pref++] = {48, 1, 0};
        prefs[n_pref++] = {24, 2, 0};
    }
    // A given offset is compared with the column for k_SSB = 0 and with the first preferred shape.
    // The first matching row is returned without a placement test; the caller checks the position
    // afterwards.
    const JSONValue *ov = json_object_get(pdcch, "offset_rbs_coreset0");
    if (ov && json_get_type(ov) != JSON_TYPE_NULL) {
        const int off = json_get_int_range_value_fatal(ov, -42, 97);
        for (int i = 0; i < 16; i++) {
            const NrCoreset0Row *r = &tab[i];
            if (r->mux_pattern && r->n_rb == prefs[0].n_rb && r->n_symb == prefs[0].n_symb &&
                r->offset == off && (!reduced || r->flag == prefs[0].flag))
                return i;
        }
        config_error_exit("invalid coreset #0 parameters: modify n_rb_coreset0, "
                          "n_symb_coreset0 or offset_rbs_coreset0 or specify coreset0_index");
    }
    // Separates the two failures at the end: no row of a wanted shape in the table, or rows that
    // exist but leave no valid position.
    bool tried_ssb = false;
    // The outer loop runs over the shapes, so a wider CORESET wins over a lower table index.
    // Within one shape the first row that fits is taken.
    for (int p = 0; p < n_pref; p++) {
        for (int i = 0; i < 16; i++) {
            const NrCoreset0Row *r = &tab[i];
            if (!r->mux_pattern || r->n_rb != prefs[p].n_rb || r->n_symb != prefs[p].n_symb ||
                (reduced && r->flag != prefs[p].flag))
                continue;
            // Works on copies so that a rejected row leaves the caller's SSB untouched and the
            // next row starts its own search.
            int64_t ff = *f;
            int g = *gscn;
            tried_ssb = true;
            if (!ff) {
                // The row's offset is passed as room below the SSB, because CORESET#0 starts that
                // many RBs under the first SSB RB. Without it the lowest SSB position would often
                // push the CORESET below the carrier.
                g = nr_get_auto_ssb_freq(cell, &ff, r->offset);
                if (g < 0)
                    continue;
            }
            int first, count, k;
            ssb_rb_range(cell, ff, &first, &count, &k);
            // With the first SSB RB at 5 and an offset of 2, CORESET#0 starts at RB 3; 24 RBs then
            // end at RB 27, which must not exceed the carrier size.
            const int start = first - row_offset(r, k);
            if (start < 0 || start + r->n_rb > cell->n_rb_dl)
                continue;
            *f = ff;
            *gscn = g;
            return i;
        }
    }
    if (tried_ssb)
        ssb_search_failed();
    config_error_exit("invalid coreset #0 parameters: modify n_rb_coreset0 and/or "
                      "n_symb_coreset0 or specify coreset0_index");
}

// Search space #0 and, in a TDD cell, its fit in the slots of its occasions.
void
search_space0_init(NrCell *cell, const JSONValue *pdcch)
{
    // The key is mandatory. The function relies on coreset0_def being stored already, because the
    // symbol count of the chosen row decides which indices are valid.
    const JSONValue *v = json_get_field_fatal(pdcch, "search_space0_index");
    const int idx = json_get_int_range_value_fatal(v, 0, 15);
    const NrSs0Row *r = nr_ss0_row(cell->fr2, idx);
    if (!r)
        json_error_fatal(v, "invalid value for search_space0_index");
    const int len = cell->coreset0_def.n_symb;
    // With two occasions per slot, the second starts right after the first in rows marked -1, so
    // longer CORESETs are refused for these indices.
    if (r->n_per_slot == 2 && len > 1)
        json_error_fatal(v, "search_space0_index with two occasions per slot is incompatible "
                            "with CoReSet0 length larger than 1");
    cell->search_space0_index = (int8_t)idx;
    const int spf = cell->slots_per_frame;
    const int n_dl_slots = 20 << cell->mu;
    for (int n = 0; n < cell->nz_ssb_index_count; n++) {
        const int i = cell->ssb_index_list[n];
        // Both terms are halved because the table stores O and M doubled. With O = 2 ms (stored
        // 4), mu = 1, M = 1/2 (stored 1) and SSB index 3: (4 << 1) / 2 + 3 / 2 = 4 + 1, so slot 5.
        // The remainder keeps the result inside one frame.
        const int slot = ((r->o2 << cell->mu) / 2 + (i * r->m2) / 2) % spf;
        const int fs = r->first_symb[i & 1] < 0 ? len : r->first_symb[i & 1];
        cell->ss0_slot[i] = (uint8_t)slot;
        cell->ss0_symb[i] = (uint8_t)fs;
        if (!cell->is_tdd)
            continue;
        // The TDD pattern is looked up over 20 ms, so the occasion is examined in both frames.
        // Slots with 14 downlink symbols need no special allocation and keep their previous entry.
        for (int s = slot; s < n_dl_slots; s += spf) {
            const int dl = cell->tdd.dl_symbs[s];
            if (dl >= 14)
                continue;
            // Looks for the first default PDSCH row that ends within the downlink symbols,
            // provided the CORESET fits too. With 10 downlink symbols and DMRS position index 0,
            // rows 1 to 3 end at symbols 14, 12 and 11, so row 4 (2 + 7 = 9) is chosen. Rows are
            // numbered from 1, which lets 0 mean that none fits.
            int row = 0;
            if (fs + len <= dl)
                for (int k = 0; k < 16 && !row; k++) {
                    const uint8_t *a = tdra_a[cell->dmrs_type_a_pos][k];
                    if (a[0] + a[1] <= dl)
                        row = k + 1;
                }
            if (!row)
                json_error_fatal(v, "search_space0_index is incompatible with TDD pattern");
            cell->sib1_tdra_row[s] = (uint8_t)row;
        }
    }
}

} // namespace

// Settles the SSB frequency and, for a standalone cell, CORESET#0, which depend on each other. A
// manual SSB is read first, then the CORESET#0 row is chosen, which may fix an automatic SSB on
// the way. If the frequency is still open it is searched last, and the derived positions are
// stored. It must run before nr_bwp_parse_pdcch, which reads the CORESET#0 fields set here.
void
nr_cell_ssb_coreset0_init(NrCell *cell, const JSONValue *obj)
{
    const JSONValue *pdcch = json_get_object_fatal(obj, "pdcch");
    // Both markers are reset first so that a non-standalone cell ends up with -1 in them.
    cell->coreset0_table = -1;
    cell->search_space0_index = -1;
    NrBand band;
    const int have_band = nr_band_get_info(&band, cell->bands[0]) == 0;
    if (cell->sa && have_band && !(band.ssb_scs_mask & (1 << cell->ssb_mu)))
        config_error_exit("SSB subcarrier spacing of %d kHz is not supported for band %d",
                          15 << cell->ssb_mu, cell->bands[0]);
    int gscn = 0;
    int64_t f = nr_parse_ssb_freq(obj, cell, &gscn, "");

    if (cell->sa) {
        // Either the channel width or this exact SSB frequency selects the reduced-bandwidth
        // table. In automatic mode f is 0, so the width alone decides.
        const int reduced = cell->dl_bw_mhz == 3 || f == 921450000;
        const int t = nr_coreset0_table_select(cell->fr2, cell->ssb_mu, cell->mu,
                                               have_band && (band.flags & NR_BAND_FLAG_MIN_BW_40),
                                               reduced);
        if (t < 0)
            config_error_exit("no CoReSet #0 table for an SSB subcarrier spacing of %d kHz and "
                              "a PDCCH subcarrier spacing of %d kHz",
                              15 << cell->ssb_mu, 15 << cell->mu);
        const NrCoreset0Row *tab = nr_coreset0_table(t);
        const int idx = coreset0_choose(cell, pdcch, tab, reduced, &f, &gscn);
        // Rows with pattern 2 or 3 can be reached through an explicit index in FR2, and the slot
        // formula of search_space0_init covers pattern 1 alone.
        if (tab[idx].mux_pattern != 1)
            config_error_exit("invalid coreset #0 index: only mux pattern 1 is supported");
        // These fields must be set before search_space0_init, which takes the CORESET length from
        // coreset0_def.
        cell->coreset0_table = (int8_t)t;
        cell->coreset0_idx = (uint8_t)idx;
        cell->coreset0_def = tab[idx];
        cell->coreset0_configured = 1;
        search_space0_init(cell, pdcch);
    }

    // SSB placement.
    if (!f) {
        gscn = nr_get_auto_ssb_freq(cell, &f,
                                    cell->coreset0_configured ? cell->coreset0_def.offset : 0);
        if (gscn < 0)
            ssb_search_failed();
    }
    int first, count, k;
    ssb_rb_range(cell, f, &first, &count, &k);
    cell->ssb_freq = f;
    cell->ssb_gscn = gscn;
    cell->ssb_nr_arfcn = nr_freq_to_arfcn(f);
    cell->ssb_prb_start = first;
    cell->ssb_prb_count = count;
    // Without standalone operation the stored value is the highest one, 15 or 31, whatever the
    // real shift is. In the SSB these values say that there is no CORESET#0. The local k keeps the
    // measured shift.
    cell->k_ssb = cell->sa ? k : cell->fr2 ? 15 : 31;
    if (cell->coreset0_configured) {
        // Repeats the fit test of coreset0_choose because rows taken by index or by offset, or
        // with a manual SSB, have not been through it.
        const int start = first - row_offset(&cell->coreset0_def, k);
        if (start < 0)
            config_error_exit("coreset0 position is below the carrier bandwidth: increase "
                              "dl_earfcn, increase the GSCN or reduce offset_rbs of coreset0");
        if (start + cell->coreset0_def.n_rb > cell->n_rb_dl)
            config_error_exit("coreset0 position is above the carrier bandwidth (prb=%d:%d)", start,
                              cell->coreset0_def.n_rb);
        cell->coreset0_prb_start = start;
        cell->coreset0_prb_count = cell->coreset0_def.n_rb;
    }
    // The remainder of a negative number is negative in C++, so the spacing is added before the
    // second remainder. A distance of -20 kHz at 15 kHz spacing gives -5, then 10 kHz, which is
    // the value reported.
    const int64_t d = f - cell->dl_port_freq;
    const int mod = (int)(((d % ssb_scs(cell)) + ssb_scs(cell)) % ssb_scs(cell));
    if (mod)
        config_error_exit("SSB frequency - center frequency must be a multiple of the SSB SCS "
                          "(current modulo = %d)",
                          mod);
    // The cell's own SSB becomes entry 0 of the list that nr_cell_build_re_grid walks. The entry
    // is a copy, so later changes to the cell fields do not reach it.
    NrSsbEntry *e = &cell->ssb_list[0];
    memset(e, 0, sizeof(*e));
    e->nr_arfcn = cell->ssb_nr_arfcn;
    e->freq = f;
    e->prb_start = first;
    e->prb_count = count;
    e->k_ssb = cell->k_ssb;
    e->k_ssb_max = cell->fr2 ? 15 : 31;
    e->offset = 0;
    cell->ssb_list_count = 1;
}

/* ---- CORESETs ---- */

void
nr_coreset_final_init(NrCoreset *c)
{
    // The bundle size counts REGs, one RB by one symbol each, and a CCE has 6 of them. Size 6 with
    // 2 symbols gives 1 bundle per CCE and 3 RBs per bundle. Both divisions must come out even,
    // which coreset_parse ensures by its checks on size and duration.
    const int l = c->reg_bundle_size;
    c->n_bundle_per_cce = (uint8_t)(6 / l);
    c->n_prb_per_reg_bundle = (uint8_t)(l / c->duration);
    const int per = c->n_prb_per_reg_bundle;
    // The mapping of a reduced-bandwidth CORESET#0 is computed over 24 RBs although fewer exist,
    // so some bundles can lie beyond its real range. The CCE count further down uses the real
    // width.
    const int total = c->reduced_bw ? 24 : c->n_rb;
    const int n_bundle = total / per;
    TVK_ASSERT(n_bundle <= NR_CORESET_MAX_BUNDLES);
    // Bundles in frequency order across the ranges; a reduced-bandwidth
    // CORESET#0 is laid out over 24 RBs from its first RB.
    int first_prb[NR_CORESET_MAX_BUNDLES];
    int n = 0;
    if (c->reduced_bw) {
        for (; n < n_bundle; n++)
            first_prb[n] = c->ranges[0].start + n * per;
    } else {
        for (int r = 0; r < c->n_ranges; r++) {
            const int l_crb = c->ranges[r].len;
            // The ranges are cut separately, so a bundle cannot span a gap between two of them. A
            // length that is not a multiple of the bundle width would break the count checked
            // after the loop.
            TVK_ASSERT((l_crb % c->n_prb_per_reg_bundle) == 0);
            for (int p = 0; p < l_crb; p += per)
                first_prb[n++] = c->ranges[r].start + p;
        }
    }
    TVK_ASSERT(n == n_bundle);
    int perm[NR_CORESET_MAX_BUNDLES];
    // The permutation gives, for bundle j in PDCCH order, its index in frequency order. The loop
    // below turns that into a first RB, so users of reg_bundle_prb need not know about
    // interleaving.
    nr_build_pdcch_reg_bundle(perm, n_bundle, c->interleaved, l, c->interleaver_size,
                              c->shift_index, 0, n_bundle, 0);
    c->n_reg_bundle = (int16_t)n_bundle;
    for (int j = 0; j < n_bundle; j++)
        c->reg_bundle_prb[j] = (int16_t)first_prb[perm[j]];
    // The ranges need not be sorted, so the highest end is searched rather than taken from the
    // last one.
    int e = 0;
    for (int r = 0; r < c->n_ranges; r++)
        if (c->ranges[r].start + c->ranges[r].len > e)
            e = c->ranges[r].start + c->ranges[r].len;
    c->end_rb = (int16_t)e;
    // 48 RBs by 1 symbol and 24 RBs by 2 symbols both give 8 CCEs. An incomplete CCE is dropped:
    // 15 RBs by 3 symbols give 7.
    c->n_cce = (int16_t)(c->n_rb * c->duration / 6);
    c->pdcch_count = 0;
}

namespace
{

// Hands out the next record, zeroed. The array is allocated once at its maximum size, so pointers
// and indices to earlier records stay valid as more are added. The cell owns the array.
NrCoreset *
coreset_new(NrCell *cell)
{
    if (!cell->coresets) {
        cell->coresets = static_cast<NrCoreset *>(tvk_mallocz(sizeof(NrCoreset) * NR_MAX_CORESET));
        if (!cell->coresets)
            config_error_exit("NR cell: out of memory");
    }
    if (cell->coreset_count >= NR_MAX_CORESET)
        config_error_exit("Too many CoReSets");
    NrCoreset *c = &cell->coresets[cell->coreset_count++];
    memset(c, 0, sizeof(*c));
    return c;
}

// Searches the whole cell, since configured ids are unique across its BWPs. Id 0 can have several
// records, so ss_parse looks those up by BWP and start symbol instead.
int
coreset_find(const NrCell *cell, int id)
{
    for (int i = 0; i < cell->coreset_count; i++)
        if (cell->coresets[i].id == id)
            return i;
    return -1;
}

// Tells whether CORESET#0 can serve as the default for this BWP's common search spaces and carry
// its paging on search space #0.
bool
bwp_holds_coreset0(const NrCell *cell, const NrDlBwp *bwp)
{
    return cell->coreset0_configured && !bwp->coreset0_not_included;
}

// CORESET#0 records of a BWP, one per occasion of search space #0 in a slot.
void
add_coreset0(NrCell *cell, const NrDlBwp *bwp)
{
    // The row cannot be null here: search_space0_init accepted the index, and the caller adds
    // these records for a cell with CORESET#0 configured.
    const NrSs0Row *r = nr_ss0_row(cell->fr2, cell->search_space0_index);
    const int len = cell->coreset0_def.n_symb;
    for (int o = 0; o < r->n_per_slot; o++) {
        NrCoreset *c = coreset_new(cell);
        c->id = 0;
        c->bwp_id = bwp->bwp_id;
        // A start of -1 means right after the first CORESET. Two occasions per slot require a
        // length of 1, so the records then start at symbols 0 and 1.
        c->start_symb = (uint8_t)(r->first_symb[o] < 0 ? len : r->first_symb[o]);
        c->n_ranges = 1;
        c->ranges[0] = {(int16_t)cell->coreset0_prb_start, (int16_t)cell->coreset0_def.n_rb};
        c->n_rb = cell->coreset0_def.n_rb;
        c->duration = (uint8_t)len;
        c->common = 1;
        // The flag separates rows of the reduced-bandwidth table that are alike in size and
        // offset. Flagged rows are mapped without interleaving, the others with it.
        const bool flagged = cell->coreset0_table == 10 && cell->coreset0_def.flag;
        c->interleaved = !flagged;
        // Rows of 15 and 20 RBs are not multiples of 6, so nr_coreset_final_init lays them out
        // over 24 RBs. The 12 RB rows need no such treatment.
        c->reduced_bw = c->n_rb == 15 || c->n_rb == 20;
        // CORESET#0 has no configuration of its own for these values: bundles of 6 REGs,
        // interleaver size 2 and a shift equal to the cell identity are fixed by the standard.
        c->reg_bundle_size = 6;
        c->interleaver_size = 2;
        c->shift_index = (int16_t)cell->n_id_cell;
        c->precoder_granularity = 0;
        c->dmrs_scid = cell->n_id_cell;
        nr_coreset_final_init(c);
    }
}

// One CORESET object. @p in_coreset0: the CORESET must lie inside CORESET#0.
int
coreset_parse(NrCell *cell, NrDlBwp *bwp, const JSONValue *o, int common, bool in_coreset0)
{
    // Id: configured or the next free one.
    int id;
    const JSONValue *idv = json_object_get(o, "coreset_id");
    if (idv && json_get_type(idv) != JSON_TYPE_NULL) {
        // Id 0 is excluded because it is reserved for the records made by add_coreset0.
        id = json_get_int_range_value_fatal(idv, 1, NR_MAX_CORESET_ID);
        if (coreset_find(cell, id) >= 0)
            json_error_fatal(idv, "duplicate CoReSet ID %d", id);
    } else {
        // Takes the smallest free id. The loop ends because the number of records is bounded, and
        // the limit is tested afterwards.
        id = 1;
        while (coreset_find(cell, id) >= 0)
            id++;
        if (id > NR_MAX_CORESET_ID)
            json_error_fatal(o, "too many CoReSets");
    }
    const int bs = bwp->rb_start, be = bwp->rb_start + bwp->rb_count;
    int lo = bs, hi = be;
    // Narrows the allowed span to the part shared by the BWP and CORESET#0. The span is in carrier
    // RBs, as are the stored ranges.
    if (in_coreset0) {
        const int c0s = cell->coreset0_prb_start, c0e = c0s + cell->coreset0_prb_count;
        lo = bs > c0s ? bs : c0s;
        hi = be < c0e ? be : c0e;
    }
    NrCoresetRange ranges[NR_CORESET_MAX_RANGES];
    int n_ranges = 0, n_rb = 0;
    const JSONValue *rl = json_object_get(o, "rb_list");
    if (rl && json_get_type(rl) != JSON_TYPE_NULL) {
        // The parsed list owns a heap array, so the paths below free it before they report an
        // error and also after the ranges have been copied.
        RbAlloc list = {};
        if (parse_prb_list(rl, &list, bwp->rb_count) < 0) {
            tvk_free(list.ranges);
            const char *e = json_get_error(rl);
            config_error_exit("%s", e ? e : "invalid rb_list");
        }
        if (list.n_ranges > NR_CORESET_MAX_RANGES) {
            tvk_free(list.ranges);
            json_error_fatal(rl, "too many RB ranges");
        }
        for (int i = 0; i < list.n_ranges; i++) {
            const int s = list.ranges[i].start + bs, l = list.ranges[i].len;
            // The list is relative to the BWP, but PDCCH resources come in groups of 6 RBs aligned
            // to the carrier. The sum must be a multiple of 6: a BWP starting at RB 2 needs a
            // relative start of 4, 10 and so on.
            if (s % 6) {
                tvk_free(list.ranges);
                json_error_fatal(rl, "PDCCH rb_start + BWP rb_start must be a multiple of 6");
            }
            if (l % 6) {
                tvk_free(list.ranges);
                json_error_fatal(rl, "PDCCH RB range lengths must be multiple of 6");
            }
            if (in_coreset0 && (s < lo || s + l > hi)) {
                tvk_free(list.ranges);
                json_error_fatal(rl, "common CoReSets must be included in CoReSet #0");
            }
            ranges[n_ranges++] = {(int16_t)s, (int16_t)l};
            n_rb += l;
        }
        tvk_free(list.ranges);
    } else {
        // Rounds the lower limit up to the next group of 6: 10 becomes 12, and 12 stays.
        const int auto_start = (lo + 5) / 6 * 6;
        int start;
        const JSONValue *sv = json_object_get(o, "rb_start");
        int rb_start = -1;
        // An explicit -1 has the same effect as leaving the key out, and so does null.
        if (sv && json_get_type(sv) != JSON_TYPE_NULL)
            rb_start = json_get_int_range_value_fatal(sv, -1, bwp->rb_count - 1);
        if (rb_start >= 0) {
            start = rb_start + bs;
            if (start % 6)
                json_error_fatal(sv, "PDCCH rb_start + BWP rb_start must be a multiple of 6");
            if (in_coreset0 && (start < lo || start >= hi))
                json_error_fatal(sv, "common CoReSets must be included in CoReSet #0");
        } else {
            start = auto_start;
        }
        // Measured from the start to the upper limit, which is the end of CORESET#0 when the
        // CORESET must lie inside it. Fewer than 6 RBs cannot hold one group.
        const int avail = hi - start;
        if (avail < 6)
            json_error_fatal(o, "not enough RBs for PDCCH coreset");
        const JSONValue *lv = json_object_get(o, "l_crb");
        int l_crb = -1;
        if (lv && json_get_type(lv) != JSON_TYPE_NULL) {
            // The range check uses the BWP end, so a length that leaves CORESET#0 while staying in
            // the BWP gets its own message below.
            l_crb = json_get_int_range_value_fatal(lv, -1, be - start);
            if (l_crb == 0 || (l_crb > 0 && l_crb % 6))
                json_error_fatal(lv, "PDCCH l_crb must be a multiple of 6");
            if (in_coreset0 && l_crb > avail)
                json_error_fatal(lv, "common CoReSets must be included in CoReSet #0");
        }
        // The default takes as many full groups of 6 as fit: 51 available RBs give 48.
        if (l_crb < 0)
            l_crb = avail / 6 * 6;
        ranges[0] = {(int16_t)start, (int16_t)l_crb};
        n_ranges = 1;
        n_rb = l_crb;
    }
    NrCoreset *c = coreset_new(cell);
    c->id = (uint8_t)id;
    c->bwp_id = bwp->bwp_id;
    c->n_ranges = (uint8_t)n_ranges;
    memcpy(c->ranges, ranges, sizeof(ranges[0]) * (size_t)n_ranges);
    c->n_rb = (int16_t)n_rb;
    // The CORESET must end before the first type A DMRS symbol, so 3 symbols are possible with
    // position index 1 and 2 symbols with index 0.
    const int max_dur = cell->dmrs_type_a_pos + 2;
    int dur = json_get_int_range_opt_fatal(o, "duration", 0, max_dur, 0);
    // Duration 0 means automatic. Below 48 RBs a second symbol makes up for the small width: 24
    // RBs by 2 symbols reach the 8 CCEs of 48 RBs by 1.
    if (dur == 0)
        dur = n_rb < 48 ? 2 : 1;
    c->duration = (uint8_t)dur;
    c->common = (uint8_t)common;
    c->interleaved = (uint8_t)json_get_bool_opt_fatal(o, "interleaved", 0);
    if (c->interleaved) {
        const JSONValue *bv = json_get_field_fatal(o, "reg_bundle_size");
        const int l = json_get_int_range_value_fatal(bv, 2, 6);
        // Bundles of 6 fit any duration. Size 2 needs at most 2 symbols and size 3 exactly 3, so
        // that a bundle covers a whole number of RBs.
        if (!(l == 6 || (l == 2 && dur <= 2) || (l == 3 && dur == 3)))
            json_error_fatal(bv, "invalid reg_bundle_size");
        const JSONValue *iv = json_get_field_fatal(o, "interleaver_size");
        const int r = json_get_int_range_value_fatal(iv, 2, 6);
        // The interleaver writes bundles into a matrix with r rows that must be filled completely.
        // 48 RBs by 1 symbol with bundles of 6 pass with r = 2 (48 % 12 is 0) and fail with r = 3
        // (48 % 18 is 12).
        if ((r != 2 && r != 3 && r != 6) || (n_rb * dur) % (r * l))
            json_error_fatal(iv, "invalid interleaver_size");
        c->reg_bundle_size = (uint8_t)l;
        c->interleaver_size = (uint8_t)r;
    } else {
        c->reg_bundle_size = 6;
        c->interleaver_size = 2;
    }
    const int sh = json_get_int_range_opt_fatal(o, "shift_index", -1, 274, -1);
    // Without a configured shift the cell identity is used, as for CORESET#0.
    c->shift_index = (int16_t)(sh < 0 ? cell->n_id_cell : sh);
    c->precoder_granularity = (uint8_t)json_get_enum_opt_fatal(
            o, "precoder_granularity", 0, "sameAsREG_bundle", 0, "allContiguousRBs", 1, nullptr);
    // Left at -1 when not configured, unlike the shift index, which is resolved on the spot.
    c->dmrs_scid = json_get_int_range_opt_fatal(o, "dmrs_scid", -1, 65535, -1);
    JSONValue *tv;
    if (json_get_array_opt(o, "tci_states_pdcch", &tv) < 0)
        json_fatal(o);
    if (tv) {
        const int n = json_get_array_len_range_fatal(tv, 1, NR_MAX_TCI_PDCCH);
        for (int i = 0; i < n; i++)
            c->tci[i] = (uint8_t)json_get_array_int_range_fatal(tv, i, 0, 127);
        c->n_tci = (uint8_t)n;
    }
    // Must come last, since it derives the bundle map from the ranges, duration, bundle size,
    // interleaver and shift stored above. The index is returned because BWPs and search spaces
    // refer to records by position.
    nr_coreset_final_init(c);
    return (int)(c - cell->coresets);
}

/* ---- Search spaces ---- */

// Reads "n_candidates" style arrays.
void
read_candidates(const JSONValue *v, uint8_t *out, int n, const int *max, bool no7)
{
    // The length must match exactly. Shorter arrays are not padded, as a missing level could not
    // be told from one set to 0.
    if (json_get_type(v) != JSON_TYPE_ARRAY || json_array_length(v) != n)
        json_error_fatal(v, "expecting %d elements", n);
    for (int i = 0; i < n; i++) {
        const int x = json_get_array_int_range_fatal(v, i, 0, max[i]);
        // The configured counts are 0 to 6 and 8; the standard has no code for 7.
        if (no7 && x == 7)
            json_error_fatal(json_array_get(v, i), "value 7 is not allowed");
        out[i] = (uint8_t)x;
    }
}

// Search-space record @p idx of the list: @p ref is BWP #0's record at the
// same position (null in BWP #0 or when it has none).
void
ss_parse(NrCell *cell, NrDlBwp *bwp, NrSearchSpace *ss, const JSONValue *o, bool css_list,
         const NrSearchSpace *ref, int def_coreset)
{
    memset(ss, 0, sizeof(*ss));
    const JSONValue *idv = json_object_get(o, "search_space_id");
    int id;
    if (idv && json_get_type(idv) != JSON_TYPE_NULL) {
        id = json_get_int_range_value_fatal(idv, 1, NR_MAX_SEARCH_SPACE - 1);
        // The ids in use are kept as bits of one cell-wide mask, so an id cannot be repeated in
        // another BWP. Bit 0 is not tested here because search space #0 has no record in these
        // lists.
        if ((cell->ss_id_used >> id) & 1)
            json_error_fatal(idv, "duplicate search space ID %d", id);
    } else {
        id = 1;
        while (id < NR_MAX_SEARCH_SPACE && ((cell->ss_id_used >> id) & 1))
            id++;
        if (id >= NR_MAX_SEARCH_SPACE)
            json_error_fatal(o, "too many search spaces");
    }
    cell->ss_id_used |= UINT64_C(1) << id;
    ss->id = (uint8_t)id;
    // An entry of the common list is common whatever its keys say. In the other list the css key
    // decides, with the BWP #0 record at the same position as default.
    ss->common = css_list ? 1 : (uint8_t)json_get_bool_opt_fatal(o, "css", ref ? ref->common : 0);
    const JSONValue *nc = json_object_get(o, "n_candidates");
    static const int max5[5] = {8, 8, 8, 8, 8};
    // Counts come from the object, else from BWP #0. With neither, the last branch calls the
    // mandatory getter so that the missing key is reported as an error.
    if (nc && json_get_type(nc) != JSON_TYPE_NULL)
        read_candidates(nc, ss->n_candidates, 5, max5, true);
    else if (ref)
        memcpy(ss->n_candidates, ref->n_candidates, 5);
    else
        json_get_field_fatal(o, "n_candidates");
    const JSONValue *pc = json_object_get(o, "pei_n_candidates");
    static const int max3[3] = {4, 2, 1};
    if (pc && json_get_type(pc) != JSON_TYPE_NULL) {
        read_candidates(pc, ss->pei_n_candidates, 3, max3, false);
    } else {
        // Default counts for aggregation levels 4, 8 and 16. This array starts at level 4, which
        // is why pei_al_index is stored reduced by 2.
        ss->pei_n_candidates[0] = 4;
        ss->pei_n_candidates[1] = 2;
        ss->pei_n_candidates[2] = 1;
    }
    ss->start_symb =
            (uint8_t)json_get_int_range_opt_fatal(o, "start_symb", 0, 3, ref ? ref->start_symb : 0);
    ss->force_cce0 = (uint8_t)json_get_bool_opt_fatal(o, "force_cce0", ref ? ref->force_cce0 : 0);
    // The default is passed as a period, whereas the result is used as an index into slot_periods.
    const int pidx = json_get_enum_int_opt_fatal(o, "slot_period", slot_periods, 15,
                                                 ref ? slot_periods[ref->slot_period_idx] : 1);
    ss->slot_period_idx = (uint8_t)pidx;
    ss->slot_period = slot_periods[pidx];
    if (ss->common && ss->slot_period > 1)
        json_error_fatal(json_object_get(o, "slot_period"),
                         "slot_periodicity > 1 is supported only for UE specific search space");
    // The duration must stay below the period. An inherited value that no longer fits is replaced
    // by 1: a duration of 4 from BWP #0 is dropped when this period is 2.
    ss->slot_duration =
            (int16_t)(ss->slot_period > 1 ? json_get_int_range_opt_fatal(
                                                    o, "slot_duration", 1, ss->slot_period - 1,
                                                    ref && ref->slot_duration < ss->slot_period
                                                            ? ref->slot_duration
                                                            : 1)
                                          : 1);
    ss->dci_0_1_and_1_1 =
            ss->common ? 0
                       : (uint8_t)json_get_bool_opt_fatal(o, "dci_0_1_and_1_1",
                                                          ref ? ref->dci_0_1_and_1_1 : 1);
    // CORESET.
    const JSONValue *cv = json_object_get(o, "coreset_id");
    int cid = def_coreset;
    if (cv && json_get_type(cv) != JSON_TYPE_NULL)
        cid = json_get_int_range_value_fatal(cv, 0, NR_MAX_CORESET_ID);
    // A negative id means that the caller had no default: no CORESET#0, common or dedicated
    // CORESET applies to this list.
    if (cid < 0)
        config_error_exit("could not find CoReSet #%d", cid);
    int ci = -1;
    // CORESET#0 has one record per BWP and occasion, so the start symbol picks the record. It has
    // to equal one of the start symbols that add_coreset0 stored.
    if (cid == 0) {
        for (int i = 0; i < cell->coreset_count; i++)
            if (cell->coresets[i].id == 0 && cell->coresets[i].bwp_id == bwp->bwp_id &&
                cell->coresets[i].start_symb == ss->start_symb)
                ci = i;
        if (ci < 0)
            config_error_exit("could not find CoReSet #%d starting at symbol %d for BWP %d", 0,
                              ss->start_symb, bwp->bwp_id);
    } else {
        ci = coreset_find(cell, cid);
        if (ci < 0)
            config_error_exit("could not find CoReSet #%d", cid);
        if (cell->coresets[ci].bwp_id != bwp->bwp_id)
            json_error_fatal(cv ? cv : o, "corresponding CoReSet must be in the same BWP");
        // The start symbol is a search space setting, but it is copied into the CORESET because
        // the collision grid works from CORESET records.
        cell->coresets[ci].start_symb = ss->start_symb;
    }
    ss->coreset_id = (uint8_t)cid;
    ss->coreset_idx = (int8_t)ci;
    const NrCoreset *c = &cell->coresets[ci];
    // Keeps the highest end symbol reached by a search space in the cell. The grid skips PDCCH in
    // slots with fewer downlink symbols than this.
    if (c->start_symb + c->duration > cell->pdcch_symb_threshold)
        cell->pdcch_symb_threshold = (uint8_t)(c->start_symb + c->duration);
}

// A search-space list key: an object or an array of @p min .. @p max.
int
ss_list(const JSONValue *pdcch, const char *key, int min, int max, const JSONValue **items)
{
    // A lone object counts as a list of one, so the limits apply to arrays. The output needs room
    // for max pointers, and these point into the JSON tree without owning it.
    const JSONValue *v = json_get_field_fatal(pdcch, key);
    if (json_get_type(v) == JSON_TYPE_OBJECT) {
        items[0] = v;
        return 1;
    }
    const int n = json_get_array_len_range_fatal(v, min, max);
    for (int i = 0; i < n; i++)
        items[i] = json_array_get(v, i);
    return n;
}

// Searches both lists of the BWP and gives null for an unknown id. Search space #0 is in neither
// list, so id 0 gives null too and callers treat it separately.
NrSearchSpace *
bwp_find_ss(NrDlBwp *bwp, int id)
{
    for (int i = 0; i < bwp->n_css; i++)
        if (bwp->css[i].id == id)
            return &bwp->css[i];
    for (int i = 0; i < bwp->n_uss; i++)
        if (bwp->uss[i].id == id)
            return &bwp->uss[i];
    return nullptr;
}

// Thin wrapper for the keys that name a search space by id; whether that id exists is checked
// later by nr_cell_check_common_ss.
int
ss_id_opt(const JSONValue *o, const char *key, int min, int max, int def)
{
    return json_get_int_range_opt_fatal(o, key, min, max, def);
}

} // namespace

// Builds the CORESETs first, then the search spaces that refer to them, then the roles and
// aggregation levels that refer to the search spaces. BWP #0 must be parsed before the others: it
// resets the PDCCH symbol threshold, sets cell-wide options and serves as the source of defaults.
void
nr_bwp_parse_pdcch(NrCell *cell, NrDlBwp *bwp, const JSONValue *pdcch)
{
    const bool bwp0 = bwp->bwp_id == 0;
    const NrDlBwp *b0 = bwp0 ? nullptr : &cell->dl_bwp[0];
    // Comes before the search spaces because ss_parse resolves CORESET id 0 by looking for these
    // records.
    if (cell->sa && cell->coreset0_configured)
        add_coreset0(cell, bwp);
    if (bwp0) {
        cell->pdcch_symb_threshold =
                (uint8_t)(cell->coreset0_configured ? cell->coreset0_def.n_symb : 0);
    }
    // Common and dedicated CORESETs.
    const JSONValue *cc = json_object_get(pdcch, "common_coreset");
    const JSONValue *dc = json_object_get(pdcch, "dedicated_coreset");
    if (cc && json_get_type(cc) == JSON_TYPE_NULL)
        cc = nullptr;
    if (dc && json_get_type(dc) == JSON_TYPE_NULL)
        dc = nullptr;
    // Dedicated CORESETs alone are accepted when CORESET#0 can play the common role. A RedCap BWP
    // that does not contain CORESET#0 therefore needs its own common one.
    if (dc && !cc) {
        if (!cell->coreset0_configured)
            json_error_fatal(pdcch, "a common CoReSet must be defined");
        if (bwp->access == NR_BWP_ACCESS_REDCAP && bwp->coreset0_not_included)
            json_error_fatal(pdcch, "a common CoReSet must be defined if CoReSet #0 is not "
                                    "fully contained in the BWP");
    }
    // Short form: with neither object given, the CORESET keys are read from the pdcch object
    // itself and describe one common CORESET.
    if (!dc && !cc)
        cc = pdcch;
    const bool redcap_initial =
            cell->redcap.configured && bwp->bwp_id == cell->redcap.initial_dl_bwp;
    // The limit to CORESET#0 applies to the initial BWPs, the normal one and that of RedCap, as
    // long as the BWP contains CORESET#0.
    const bool in_c0 =
            cell->coreset0_configured && !bwp->coreset0_not_included && (bwp0 || redcap_initial);
    bwp->common_coreset_idx = -1;
    if (cc)
        bwp->common_coreset_idx = (int8_t)coreset_parse(cell, bwp, cc, 1, in_c0);
    int first_ded = -1;
    if (dc) {
        const JSONValue *items[3];
        int n = 1;
        if (json_get_type(dc) == JSON_TYPE_OBJECT) {
            items[0] = dc;
        } else {
            n = json_get_array_len_range_fatal(dc, 0, 3);
            for (int i = 0; i < n; i++)
                items[i] = json_array_get(dc, i);
        }
        for (int i = 0; i < n; i++) {
            const int idx = coreset_parse(cell, bwp, items[i], 0, false);
            // Remembers the first dedicated CORESET as the default for UE-specific search spaces;
            // an empty array leaves -1.
            if (first_ded < 0)
                first_ded = idx;
        }
    }
    const int common_id =
            bwp->common_coreset_idx >= 0 ? cell->coresets[bwp->common_coreset_idx].id : -1;
    // Common search spaces default to CORESET#0 where the BWP holds it and to the common CORESET
    // elsewhere. The other list prefers the first dedicated CORESET and falls back to the common
    // one.
    const int css_def = cell->sa && bwp_holds_coreset0(cell, bwp) ? 0 : common_id;
    const int uss_def = first_ded >= 0 ? cell->coresets[first_ded].id : common_id;

    // Search spaces.
    const JSONValue *items[NR_MAX_BWP_USS];
    // The same pointer array serves both lists, so it must have room for the longer one. After the
    // second call it holds the uss entries, which the DCI options below rely on.
    bwp->n_css = (uint8_t)ss_list(pdcch, "css", 1, NR_MAX_BWP_CSS, items);
    for (int i = 0; i < bwp->n_css; i++)
        ss_parse(cell, bwp, &bwp->css[i], items[i], true,
                 b0 && i < b0->n_css ? &b0->css[i] : nullptr, css_def);
    bwp->n_uss = (uint8_t)ss_list(pdcch, "uss", 0, NR_MAX_BWP_USS, items);
    for (int i = 0; i < bwp->n_uss; i++)
        ss_parse(cell, bwp, &bwp->uss[i], items[i], false,
                 b0 && i < b0->n_uss ? &b0->uss[i] : nullptr, uss_def);

    // Roles of the search spaces.
    const int first_css = bwp->css[0].id;
    // Roles without a key fall back to the first common search space. The id range starts at 1
    // here, while paging also accepts 0 for search space #0.
    bwp->rar_ss_id = (int8_t)ss_id_opt(pdcch, "rar_search_space", 1, 39, first_css);
    bwp->other_si_ss_id = (int8_t)ss_id_opt(pdcch, "other_si_search_space", 1, 39, first_css);
    bwp->paging_ss_id = (int8_t)ss_id_opt(pdcch, "paging_search_space", 0, 39, first_css);
    // Search space #0 cannot be used in a BWP without CORESET#0. The value -2 marks that paging is
    // absent there, so the check of its aggregation level is skipped.
    if (bwp->paging_ss_id == 0 && !bwp_holds_coreset0(cell, bwp))
        bwp->paging_ss_id = -2;
    // The defaults form a chain: MTCH follows MCCH, and MCCH follows the other-SI search space.
    bwp->mcch_ss_id = (int8_t)ss_id_opt(pdcch, "mcch_search_space", 1, 39, bwp->other_si_ss_id);
    bwp->mtch_ss_id = (int8_t)ss_id_opt(pdcch, "mtch_search_space", 1, 39, bwp->mcch_ss_id);
    if (bwp0) {
        const JSONValue *src = pdcch;
        // The force flags may also be given in the first uss entry. That is looked at when the
        // pdcch object has neither of the two keys.
        if (!json_object_get(pdcch, "force_dci_0_0") && !json_object_get(pdcch, "force_dci_1_0") &&
            bwp->n_uss > 0)
            src = items[0];
        cell->force_dci_0_0 = (uint8_t)json_get_bool_opt_fatal(src, "force_dci_0_0", 0);
        cell->force_dci_1_0 = (uint8_t)json_get_bool_opt_fatal(src, "force_dci_1_0", 0);
        bwp->rar_al_index = (uint8_t)json_get_int_range_fatal(pdcch, "rar_al_index", 0, 4);
        bwp->al_index = (uint8_t)json_get_int_range_fatal(pdcch, "al_index", 0, 4);
    } else {
        bwp->rar_al_index = (uint8_t)json_get_int_range_opt_fatal(pdcch, "rar_al_index", 0, 4,
                                                                  b0->rar_al_index);
        bwp->al_index =
                (uint8_t)json_get_int_range_opt_fatal(pdcch, "al_index", 0, 4, b0->al_index);
    }
    bwp->precoding_from_csi = (uint8_t)json_get_bool_opt_fatal(pdcch, "precoding_from_csi", 0);
    if (bwp0 && cell->sa) {
        // Stored before the paging level is parsed below, since it decides whether levels 1 and 2
        // are allowed there.
        cell->paging_alt_n_candidates =
                (uint8_t)json_get_bool_opt_fatal(pdcch, "paging_alt_n_candidates", 1);
        bwp->si_al_index = (uint8_t)json_get_int_range_fatal(pdcch, "si_al_index", 2, 4);
    } else if (b0) {
        bwp->si_al_index =
                (uint8_t)json_get_int_range_opt_fatal(pdcch, "si_al_index", 2, 4, b0->si_al_index);
    } else {
        bwp->si_al_index = 2;
    }
    bwp->paging_alt_n_candidates = cell->paging_alt_n_candidates;
    bwp->paging_al_index = (uint8_t)json_get_int_range_opt_fatal(
            pdcch, "paging_al_index", cell->paging_alt_n_candidates ? 0 : 2, 4, 2);
    // Given as an index from 2 to 4 and stored as 0 to 2, the position in the three-entry PEI
    // candidate array.
    bwp->pei_al_index = (uint8_t)(json_get_int_range_opt_fatal(pdcch, "pei_al_index", 2, 4, 2) - 2);

    // UE DCI search spaces.
    bwp->fallback_uss_id = -1;
    bwp->has_dci_1_1 = 0;
    int first_uss = -1;
    // Entries marked common are passed over. The loop notes the first UE-specific search space
    // and, separately, the first one without DCI formats 0_1 and 1_1, which the forced fallback
    // formats use.
    for (int i = 0; i < bwp->n_uss; i++) {
        if (bwp->uss[i].common)
            continue;
        if (first_uss < 0)
            first_uss = bwp->uss[i].id;
        if (bwp->uss[i].dci_0_1_and_1_1)
            bwp->has_dci_1_1 = 1;
        else if (bwp->fallback_uss_id < 0)
            bwp->fallback_uss_id = (int8_t)bwp->uss[i].id;
    }
    // First pass for downlink, second for uplink. An explicit id wins, then the fallback search
    // space if the fallback format is forced, then the first UE-specific one. The result may stay
    // -1, and nr_cell_check_common_ss then puts the RAR search space there.
    for (int dir = 0; dir < 2; dir++) {
        const char *key = dir ? "ul_search_space" : "dl_search_space";
        const int force = dir ? cell->force_dci_0_0 : cell->force_dci_1_0;
        int id = -1;
        const JSONValue *v = json_object_get(pdcch, key);
        if (v && json_get_type(v) != JSON_TYPE_NULL) {
            id = json_get_int_range_value_fatal(v, 0, 39);
            if (!bwp_find_ss(bwp, id))
                json_error_fatal(v, dir ? "unknown ul_search_space" : "unknown dl_search_space");
        } else if (force && bwp->fallback_uss_id >= 0) {
            id = bwp->fallback_uss_id;
        } else {
            id = first_uss;
        }
        if (dir)
            bwp->ul_ss_id = (int8_t)id;
        else
            bwp->dl_ss_id = (int8_t)id;
        const NrSearchSpace *ss = id >= 0 ? bwp_find_ss(bwp, id) : nullptr;
        // Common search spaces are left out, so this level test applies to UE-specific ones.
        if (!ss || ss->common)
            continue;
        const NrCoreset *c = &cell->coresets[ss->coreset_idx];
        const JSONValue *at = json_object_get(pdcch, "al_index");
        if (!at)
            at = pdcch;
        // An aggregation index a needs 2^a CCEs: a CORESET of 24 RBs by 2 symbols has 8, so index
        // 3 passes and index 4 is refused.
        if (c->n_cce < (1 << bwp->al_index))
            json_error_fatal(at, "al_index too large relative to the PDCCH size");
        if (!ss->n_candidates[bwp->al_index])
            json_error_fatal(at, "must have at least one candidate for al_index in the search "
                                 "space");
    }
}

/* ---- Common search-space check ---- */

namespace
{

// Aggregation index @p al of search space @p ss (null: search space #0).
void
check_al(const NrCell *cell, const NrDlBwp *bwp, const NrSearchSpace *ss, int al, const char *name)
{
    const NrCoreset *c = nullptr;
    const uint8_t *cand = ss0_candidates;
    if (ss) {
        c = &cell->coresets[ss->coreset_idx];
        cand = ss->n_candidates;
    } else {
        // Search space #0 has no record, so its size comes from the first CORESET#0 record and its
        // candidates from the fixed table. That table has none at levels 1 and 2, which makes
        // index 0 or 1 fail here.
        for (int i = 0; i < cell->coreset_count && !c; i++)
            if (cell->coresets[i].id == 0)
                c = &cell->coresets[i];
        if (!c)
            return;
    }
    const int id = cell->cell_common.cell_id;
    if (c->n_cce < (1 << al))
        config_error_exit("cell 0x%x BWP %d: %s too large relative to the PDCCH size", id,
                          bwp->bwp_id, name);
    if (!cand[al])
        config_error_exit("cell 0x%x BWP %d: must have at least one candidate for %s in the "
                          "search space",
                          id, bwp->bwp_id, name);
}

// Treats a search space that exists but is not common like a missing one, so the callers need one
// null test.
const NrSearchSpace *
find_common(NrDlBwp *bwp, int id)
{
    const NrSearchSpace *ss = bwp_find_ss(bwp, id);
    return ss && ss->common ? ss : nullptr;
}

} // namespace

// Cross-checks the roles once the DL BWPs are parsed, because ids may refer to entries that were
// read later. It also completes the data: open DL and UL search spaces are set to the RAR one, and
// the largest number of PDCCHs per slot is computed.
void
nr_cell_check_common_ss(NrCell *cell)
{
    // Limit of monitored PDCCH candidates per slot for 15, 30, 60 and 120 kHz. Going over it
    // prints a warning and does not stop the start.
    static const int budget[4] = {44, 36, 22, 20};
    const int cid = cell->cell_common.cell_id;
    int paging_zero = -1; // initial BWPs: -1 none seen, 0 non-zero, 1 zero
    cell->pdcch_per_slot_max = 0;
    // Paging early indication: `pei_frame_offset` of the `paging` object
    // (-1 = none).
    bool pei = false;
    if (cell->params && cell->params->obj) {
        const JSONValue *pg = json_object_get(cell->params->obj, "paging");
        const JSONValue *po = pg ? json_object_get(pg, "pei_frame_offset") : nullptr;
        pei = po && json_get_int_range_value_fatal(po, -1, 16) >= 0;
    }
    for (int b = 0; b < cell->dl_bwp_count; b++) {
        NrDlBwp *bwp = &cell->dl_bwp[b];
        int n = 0;
        for (int i = 0; i < bwp->n_css; i++)
            for (int a = 0; a < 5; a++)
                n += bwp->css[i].n_candidates[a];
        for (int i = 0; i < bwp->n_uss; i++)
            for (int a = 0; a < 5; a++)
                n += (bwp->uss[i].common ? 1 : 2) * bwp->uss[i].n_candidates[a];
        const int lim = budget[cell->mu < 4 ? cell->mu : 3];
        if (n > lim)
            fprintf(stderr,
                    "warning: cell 0x%x BWP %d: too many PDCCH candidates in cell (%d > %d)\n", cid,
                    bwp->bwp_id, n, lim);
        const NrSearchSpace *rar = find_common(bwp, bwp->rar_ss_id);
        if (!rar)
            config_error_exit("cell 0x%x BWP %d: RAR search space #%d not found", cid, bwp->bwp_id,
                              bwp->rar_ss_id);
        check_al(cell, bwp, rar, bwp->rar_al_index, "rar_al_index");
        const bool initial = bwp->bwp_id == 0 || (cell->redcap.configured &&
                                                  bwp->bwp_id == cell->redcap.initial_dl_bwp);
        if (cell->sa && initial) {
            const NrSearchSpace *si = find_common(bwp, bwp->other_si_ss_id);
            if (!si)
                config_error_exit("cell 0x%x BWP %d: other_si search space #%d not found", cid,
                                  bwp->bwp_id, bwp->other_si_ss_id);
            check_al(cell, bwp, si, bwp->si_al_index, "si_al_index");
            // The value -2 counts as zero too. The initial BWPs have to agree, and the first one
            // seen sets the rule for the next.
            const int zero = bwp->paging_ss_id <= 0;
            if (paging_zero >= 0 && paging_zero != zero)
                config_error_exit("cell 0x%x BWP %d: paging search space of the initial BWPs "
                                  "must be all zero or all non zero",
                                  cid, bwp->bwp_id);
            paging_zero = zero;
            if (bwp->paging_ss_id > 0) {
                const NrSearchSpace *pg = find_common(bwp, bwp->paging_ss_id);
                if (!pg)
                    config_error_exit("cell 0x%x BWP %d: paging search space #%d not found", cid,
                                      bwp->bwp_id, bwp->paging_ss_id);
                check_al(cell, bwp, pg, bwp->paging_al_index, "paging_al_index");
            } else if (bwp->paging_ss_id == 0) {
                check_al(cell, bwp, nullptr, bwp->paging_al_index, "paging_al_index");
            }
            // The paging early indication goes on the paging search space
            // at its own aggregation level (search space #0 has candidates
            // at levels 4, 8 and 16).
            if (pei && bwp->paging_ss_id > 0) {
                const NrSearchSpace *pg = find_common(bwp, bwp->paging_ss_id);
                // Undoes the shift by 2 made when the index was stored, giving an index into the
                // five-entry candidate array. The search space lookup cannot fail, as it was
                // checked just above.
                const int level = bwp->pei_al_index + 2;
                if (!pg->n_candidates[level])
                    config_error_exit("cell 0x%x BWP %d: no PDCCH candidate defined for PEI AL %d",
                                      cid, bwp->bwp_id, 1 << level);
            }
            if (b == 0 && cell->mbs.enabled) {
                if (!find_common(bwp, bwp->mcch_ss_id))
                    config_error_exit("cell 0x%x BWP %d: MCCH search space #%d not found", cid,
                                      bwp->bwp_id, bwp->mcch_ss_id);
                if (!find_common(bwp, bwp->mtch_ss_id))
                    config_error_exit("cell 0x%x BWP %d: MTCH search space #%d not found", cid,
                                      bwp->bwp_id, bwp->mtch_ss_id);
            }
        }
        // Reached for a BWP without UE-specific search spaces. The RAR search space is a valid
        // replacement because it was verified at the start of this loop.
        if (bwp->dl_ss_id < 0)
            bwp->dl_ss_id = bwp->rar_ss_id;
        if (bwp->ul_ss_id < 0)
            bwp->ul_ss_id = bwp->rar_ss_id;
        const NrSearchSpace *dl = bwp_find_ss(bwp, bwp->dl_ss_id);
        if (dl) {
            // Upper bound set by the CCEs: 8 CCEs at aggregation index 2 hold 8 >> 2 = 2 PDCCHs.
            // The maximum over the BWPs is kept.
            const int k = cell->coresets[dl->coreset_idx].n_cce >> bwp->al_index;
            if (k > cell->pdcch_per_slot_max)
                cell->pdcch_per_slot_max = k;
        }
    }
}

/* ---- Collision grid ---- */

const char *
nr_re_kind_name(int kind)
{
    // The order must follow the NR_RE_ constants, as the kind is used directly as index.
    static const char *const names[7] = {"Empty",      "Uplink",     "SSB",      "PDCCH",
                                         "PDSCH-DMRS", "NZP CSI-RS", "ZP CSI-RS"};
    return kind >= 0 && kind < 7 ? names[kind] : "?";
}

// Marks n_sc subcarriers of one symbol. Marking the same kind again is accepted, so overlapping
// CORESETs pass, while a different kind ends the process with both names. Subcarriers outside the
// carrier are skipped, but slot and symbol are not checked and must be in range.
void
nr_re_grid_mark(NrReGrid *g, int slot, int symb, int sc, int n_sc, int kind)
{
    // Layout is slot, then symbol, then subcarrier, with 14 symbols per slot.
    uint8_t *row = g->re + ((size_t)slot * 14 + (size_t)symb) * (size_t)g->n_sc;
    for (int k = sc; k < sc + n_sc; k++) {
        if (k < 0 || k >= g->n_sc)
            continue;
        if (row[k] != NR_RE_EMPTY && row[k] != kind)
            config_error_exit("collision between %s and %s", nr_re_kind_name(row[k]),
                              nr_re_kind_name(kind));
        row[k] = (uint8_t)kind;
    }
}

namespace
{

// DMRS symbols of one PDSCH allocation over RBs [rb0, rb0 + n_rb), each
// position @p len symbols long; an RB column that holds SSB in this slot
// carries no PDSCH.
void
mark_pdsch_dmrs(const NrCell *cell, NrReGrid *g, int slot, int start_symb, int n_symb,
                int mapping_type_b, int add_pos, int len, int rb0, int n_rb)
{
    int symbs[4];
    // Returns the number of DMRS positions and fills in their first symbols, counted within the
    // slot.
    const int n = nr_get_dmrs_pos(symbs, start_symb, n_symb, mapping_type_b, cell->dmrs_type_a_pos,
                                  add_pos, len, 0, 0, 0);
    for (int rb = rb0; rb < rb0 + n_rb && rb < cell->n_rb_dl; rb++) {
        bool ssb = false;
        // Testing the first subcarrier is enough because the SSB is marked in full RBs. This needs
        // the SSB to be in the grid already, so DMRS marking has to come after it.
        for (int l = 0; l < 14 && !ssb; l++)
            ssb = g->re[((size_t)slot * 14 + (size_t)l) * (size_t)g->n_sc + (size_t)rb * 12] ==
                  NR_RE_SSB;
        if (ssb)
            continue;
        for (int k = 0; k < n; k++)
            for (int j = 0; j < len && symbs[k] + j < 14; j++)
                nr_re_grid_mark(g, slot, symbs[k] + j, rb * 12, 12, NR_RE_PDSCH_DMRS);
    }
}

} // namespace

void
nr_re_grid_mark_pdsch_dmrs(const NrCell *cell, NrReGrid *g, int slot, int start_symb, int n_symb,
                           int mapping_type_b)
{
    // Uses two additional positions and single-symbol DMRS over the whole carrier, the assumption
    // made before a BWP's own settings apply.
    mark_pdsch_dmrs(cell, g, slot, start_symb, n_symb, mapping_type_b, 2, 1, 0, cell->n_rb_dl);
}

namespace
{

} // namespace

// Draws the periodic signals of the cell into one grid so that nr_re_grid_mark can detect
// overlaps. The marking order decides which name comes first in a message, and DMRS must follow
// the SSB. The buffer is allocated here and left to the caller in the grid object.
void
nr_cell_build_re_grid(NrCell *cell, NrReGrid *g, int with_bwp_dmrs, int period)
{
    const int slots20 = 20 << cell->mu;
    const int ssb_period = (cell->ssb_period * 5) << cell->mu; // slots
    // The grid has to cover a full cycle of TDD pattern, SSB and the optional extra period. At mu
    // 1, 20 ms are 40 slots; an SSB period of 8 units of 5 ms is 80 slots, and an extra period of
    // 32 slots makes the span 160.
    int64_t span = nr_lcm64(slots20, ssb_period > 0 ? ssb_period : slots20);
    if (period > 0)
        span = nr_lcm64(span, period);
    g->n_slots = (int32_t)span;
    g->n_sc = cell->n_rb_dl * 12;
    g->re = static_cast<uint8_t *>(tvk_mallocz((size_t)span * 14 * (size_t)g->n_sc));
    if (!g->re)
        config_error_exit("NR cell: out of memory");

    // 1. Uplink symbols of TDD slots.
    if (cell->is_tdd)
        for (int s = 0; s < span; s++) {
            // Symbols after the last downlink one are marked as uplink, including any guard
            // symbols, so a downlink signal reaching into them is reported as a collision.
            const int dl = cell->tdd.dl_symbs[s % slots20];
            for (int l = dl; l < 14; l++)
                nr_re_grid_mark(g, s, l, 0, g->n_sc, NR_RE_UPLINK);
        }

    // 2. Every transmitted SSB of every SSB entry, every SSB period.
    int first[NR_MAX_SSB];
    // The start symbols are in SSB numerology and count from the start of the half frame.
    nr_get_ss_pbch_pos(first, cell->ssb_mu, cell->ssb_l, cell->ssb_case_c);
    const int d_mu = cell->ssb_mu - cell->mu;
    const int start_slot = (cell->ssb_offset * 5) << cell->mu;
    for (int e = 0; e < cell->ssb_list_count; e++) {
        const NrSsbEntry *ent = &cell->ssb_list[e];
        for (int n = 0; n < cell->nz_ssb_index_count; n++) {
            const int i = cell->ssb_index_list[n];
            // Cell symbols covered by the 4 SSB symbols (half-frame count).
            int s0, s1;
            if (d_mu >= 0) {
                // A denser SSB spacing means shorter SSB symbols, so the end rounds up to cover a
                // cell symbol used in part. With d_mu = 1 and first symbol 2, the SSB covers cell
                // symbols 1 and 2.
                s0 = first[i] >> d_mu;
                s1 = (first[i] + 4 + (1 << d_mu) - 1) >> d_mu;
            } else {
                // A wider cell spacing stretches the SSB: with d_mu = -1, first symbol 2 becomes
                // cell symbols 4 to 11.
                s0 = first[i] << -d_mu;
                s1 = (first[i] + 4) << -d_mu;
            }
            for (int64_t t = start_slot; t<span; t += ssb_period> 0 ? ssb_period : span)
                for (int l = s0; l < s1; l++) {
                    // The symbol number runs across slots, so the slot is derived from it. The
                    // test below drops a part that would lie past the end of the grid.
                    const int slot = (int)(t + l / 14);
                    if (slot < span)
                        nr_re_grid_mark(g, slot, l % 14, ent->prb_start * 12, ent->prb_count * 12,
                                        NR_RE_SSB);
                }
        }
    }

    // 3. Every CORESET in every slot whose DL symbols reach the PDCCH
    // symbol threshold.
    for (int s = 0; s < span; s++) {
        const int dl = cell->is_tdd ? cell->tdd.dl_symbs[s % slots20] : 14;
        // The separate test for 0 matters when the threshold is itself 0; without it an uplink
        // slot would pass and its CORESET marks would collide.
        if (dl < cell->pdcch_symb_threshold || dl == 0)
            continue;
        for (int c = 0; c < cell->coreset_count; c++) {
            const NrCoreset *cs = &cell->coresets[c];
            for (int l = cs->start_symb; l < cs->start_symb + cs->duration && l < 14; l++)
                for (int r = 0; r < cs->n_ranges; r++)
                    nr_re_grid_mark(g, s, l, cs->ranges[r].start * 12, cs->ranges[r].len * 12,
                                    NR_RE_PDCCH);
        }
    }

    // 4. The DMRS of the PDSCH allocation of every slot that has one.
    for (int s = 0; s < span; s++) {
        // The slot timing repeats after 20 ms. Slots without an allocation, or with an index
        // outside the list, are skipped.
        const NrSlotTiming *t = &cell->harq.slot[s % slots20];
        if (t->pdsch_tdra == NR_TDRA_NONE || t->pdsch_tdra >= cell->harq.n_pdsch_tdra)
            continue;
        const NrPdschTdra *a = &cell->harq.pdsch_tdra[t->pdsch_tdra];
        nr_re_grid_mark_pdsch_dmrs(cell, g, s, a->start_symb, a->n_symb, a->mapping_type);
        if (!with_bwp_dmrs)
            continue;
        // Each DL BWP's own DMRS settings of the allocation's mapping type
        // (double-symbol DMRS takes both symbols of each position).
        for (int b = 0; b < cell->dl_bwp_count; b++) {
            const NrDlBwp *bwp = &cell->dl_bwp[b];
            // The allocation's mapping type selects which of the BWP's two DMRS sets applies.
            // These marks may repeat those of the default pattern, which is no collision because
            // the kind is the same.
            const NrPdschDmrs *d = &bwp->pdsch.dmrs[a->mapping_type ? 1 : 0];
            if (!d->present)
                continue;
            mark_pdsch_dmrs(cell, g, s, a->start_symb, a->n_symb, a->mapping_type, d->add_pos,
                            d->max_len, bwp->rb_start, bwp->rb_count);
        }
    }
}
