// PUCCH configuration of an NR cell: the cell's short and long PUCCH formats
// with their symbols, PRBs and code rates (BWP #0's `pucch`), and the PUCCH
// settings of every UL BWP (hopping, the common resource, the PUCCH region
// and the sizes of the HARQ-ACK resource pools, or the automatic mode).
#include "enb/nr_cell/nr_pucch_cfg.h"

#include "common/json_field.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"

#include <initializer_list>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Settings store an index into this table, not the rate itself. max_code_rate() maps the JSON
// strings to the same positions, so an entry added or moved here must be added or moved there too.
const float nr_pucch_max_code_rates[NR_PUCCH_MAX_CODE_RATE_COUNT] = {0.08f, 0.15f, 0.25f, 0.35f,
                                                                     0.45f, 0.6f,  0.8f};

namespace
{

// Largest number of UL symbols in a slot (14 for FDD).
int
max_ul_symbols(const NrCell *cell)
{
    // A result of l means that only the last l symbols of a slot can carry PUCCH, so callers take
    // 14 - l as the first usable symbol.
    return cell->is_tdd ? cell->tdd.ul_symbs_max : 14;
}

// Returns the position in nr_pucch_max_code_rates: "0.25" gives 2, the index of 0.25f. When the
// key is absent the default index applies.
int
max_code_rate(const JSONValue *o)
{
    return json_get_enum_opt_fatal(o, "max_code_rate", NR_PUCCH_MAX_CODE_RATE_DEFAULT, "0.08", 0,
                                   "0.15", 1, "0.25", 2, "0.35", 3, "0.45", 4, "0.6", 5, "0.8", 6,
                                   nullptr);
}

// 2^a x 3^b x 5^c.
bool
is_235_smooth(int n)
{
    // Zero must be turned away before the loop: 0 % 2 is 0 and 0 / 2 stays 0, so the division
    // below would never end.
    if (n < 1)
        return false;
    // Strips each factor completely and accepts n if nothing is left over: 12 goes to 3 and then 1
    // and passes, while 14 stops at 7 and fails.
    for (int f : {2, 3, 5})
        while (n % f == 0)
            n /= f;
    return n == 1;
}

// Frequency hopping of a format that may have a single symbol.
int
hopping_key(const JSONValue *o, int n_symb)
{
    const int hop = json_get_bool_opt_fatal(o, "freq_hopping", n_symb == 2);
    // The default is off for one symbol, so this error can only come from a key the user wrote,
    // and the key looked up for the message therefore exists.
    if (hop && n_symb == 1)
        json_error_fatal(json_object_get(o, "freq_hopping"),
                         "cannot enable intra slot frequency hopping with a single symbol");
    return hop;
}

// Start and length of formats 1, 3 and 4 within [m, e).
void
start_len_keys(NrPucchCellCfg *c, const JSONValue *o, int m, int e, int format, uint8_t *start,
               uint8_t *n_symb)
{
    // These formats last at least 4 symbols. With fewer available, the range for start_symb below
    // would be empty.
    if (e - m < 4)
        json_error_fatal(o, "PUCCH format %d needs 4 UL symbols, only %d available", format, e - m);
    // Stopping at e - 4 keeps room for the minimum length. With m = 0, e = 14 and a start of 2,
    // n_symb may be 4 to 12 and defaults to 12, which fills the window.
    const int s = json_get_int_range_opt_fatal(o, "start_symb", m, e - 4, m);
    *start = (uint8_t)s;
    *n_symb = (uint8_t)json_get_int_range_opt_fatal(o, "n_symb", 4, e - s, e - s);
    // The region is counted back from the slot end at symbol 14, not from e: a start at symbol 4
    // needs a region of 10. It only grows, so it ends up covering the earliest start of the
    // formats parsed.
    if (14 - s > c->region_len)
        c->region_len = (uint8_t)(14 - s);
}

// Keeps the larger of the present region and len, so the short and long formats can report their
// needs in either order.
void
raise_region(NrPucchCellCfg *c, int len)
{
    if (len > c->region_len)
        c->region_len = (uint8_t)len;
}

// Exactly one of two or three objects.
const JSONValue *
one_of(const JSONValue *o, const char *const *names, int n, const char *msg)
{
    // Returns the member object itself, which lets callers find out which name matched by
    // comparing pointers with json_object_get(). None or several present is fatal with msg.
    const JSONValue *found = nullptr;
    int count = 0;
    for (int i = 0; i < n; i++) {
        JSONValue *v;
        if (json_get_object_opt(o, names[i], nullptr, &v) < 0)
            json_fatal(o);
        if (v) {
            found = v;
            count++;
        }
    }
    if (count != 1)
        json_error_fatal(o, "%s", msg);
    return found;
}

// Reports the message against the JSON value and ends the process with status 1.
[[noreturn]] void
error_exit1(const JSONValue *v, const char *msg)
{
    json_error_print(v, "%s", msg);
    exit(1);
}

// Fills either f0 or f1 and records the choice in short_f1, which parse_long_format() and the
// grid's format_params() read later. f02_min_start must already be set, since format 0 derives its
// length limit and region from it.
void
parse_short_format(NrCell *cell, NrPucchCellCfg *c, const JSONValue *o, int m, int e)
{
    static const char *const names[2] = {"pucch0", "pucch1"};
    const JSONValue *f = one_of(o, names, 2, "either pucch0 or pucch1 must be defined");
    (void)cell;
    if (f == json_object_get(o, "pucch0")) {
        c->short_f1 = 0;
        c->f0.initial_cs = (uint8_t)json_get_int_range_fatal(f, "initial_cyclic_shift", 0, 11);
        // Format 0 has at most 2 symbols, and fewer if the window is short: with e = 14 and a
        // minimum start of 13 the limit is 1. It cannot reach 0, because the minimum start is at
        // most e - 1.
        const int lim = e - c->f02_min_start < 2 ? e - c->f02_min_start : 2;
        c->f0.n_symb = (uint8_t)json_get_int_range_fatal(f, "n_symb", 1, lim);
        c->f0.freq_hopping = (uint8_t)hopping_key(f, c->f0.n_symb);
        c->f0.sr_threshold = (float)json_get_double_opt_fatal(f, "sr_detect_threshold",
                                                              c->f0.n_symb == 1 ? 1.1 : -0.6);
        raise_region(c, 14 - c->f02_min_start);
    } else {
        c->short_f1 = 1;
        start_len_keys(c, f, m, e, 1, &c->f1.start_symb, &c->f1.n_symb);
        c->f1.freq_hopping = (uint8_t)json_get_bool_opt_fatal(f, "freq_hopping", 1);
        c->f1.n_cs = (uint8_t)json_get_int_range_fatal(f, "n_cs", 2, 4);
        // Every other symbol of format 1 is a reference signal, and hopping halves what one code
        // can span. 14 symbols allow 3 codes with hopping and 7 without; the 4-symbol minimum
        // still allows 1.
        const int occ_max = c->f1.freq_hopping ? c->f1.n_symb / 4 : c->f1.n_symb / 2;
        c->f1.n_occ = (uint8_t)json_get_int_range_fatal(f, "n_occ", 1, occ_max);
        // Each combination of code and cyclic shift takes one bit of the grid's 16-bit mux_mask,
        // so 4 x 4 just fits and 5 x 4 is refused.
        if (c->f1.n_occ * c->f1.n_cs > 16)
            json_error_fatal(json_object_get(f, "n_occ"), "n_occ * n_cs must be <= 16");
        c->f1.n_rsc_per_prb = (uint8_t)(c->f1.n_occ * c->f1.n_cs);
        // The default falls by 0.5 for each further symbol: -2.9 for 4 symbols, -7.9 for 14.
        c->f1.sr_threshold = (float)json_get_double_opt_fatal(f, "sr_detect_threshold",
                                                              (14 - c->f1.n_symb) * 0.5 - 10.9 + 3);
    }
}

// Must run after parse_short_format(), because the check on simultaneous_harq_ack_csi at the end
// depends on short_f1. Format 2 takes its region from f02_min_start; formats 3 and 4 take it from
// their own start.
void
parse_long_format(NrPucchCellCfg *c, const JSONValue *o, int m, int e)
{
    static const char *const names[3] = {"pucch2", "pucch3", "pucch4"};
    const JSONValue *f = one_of(o, names, 3, "either pucch2, pucch3 or pucch4 must be defined");
    if (f == json_object_get(o, "pucch2")) {
        c->long_format = 2;
        c->f2.n_symb = (uint8_t)json_get_int_range_fatal(f, "n_symb", 1, 2);
        c->f2.freq_hopping = (uint8_t)hopping_key(f, c->f2.n_symb);
        c->long_n_prb = (uint8_t)json_get_int_range_fatal(f, "n_prb", 1, 16);
        c->long_n_prb_csi = (uint8_t)json_get_int_range_opt_fatal(f, "n_prb_csi", 0, 16, 0);
        c->f2.max_code_rate = (uint8_t)max_code_rate(f);
        raise_region(c, 14 - c->f02_min_start);
    } else if (f == json_object_get(o, "pucch3")) {
        c->long_format = 3;
        c->f3.bpsk = (uint8_t)json_get_bool_fatal(f, "bpsk");
        c->f3.add_dmrs = (uint8_t)json_get_bool_fatal(f, "additional_dmrs");
        c->f3.freq_hopping = (uint8_t)json_get_bool_fatal(f, "freq_hopping");
        start_len_keys(c, f, m, e, 3, &c->f3.start_symb, &c->f3.n_symb);
        const int n = json_get_int_range_fatal(f, "n_prb", 1, 16);
        // Format 3 is DFT-precoded, and the transform size may only have the prime factors 2, 3
        // and 5. 7, 11, 13 and 14 PRBs are therefore refused within 1 to 16.
        if (!is_235_smooth(n))
            json_error_fatal(json_object_get(f, "n_prb"), "invalid number of PRBs");
        c->long_n_prb = (uint8_t)n;
        const int nc = json_get_int_range_opt_fatal(f, "n_prb_csi", 0, 16, 0);
        // 0 is the default and is let through here, since is_235_smooth() would reject it.
        if (nc != 0 && !is_235_smooth(nc))
            json_error_fatal(json_object_get(f, "n_prb_csi"), "invalid number of PRBs");
        c->long_n_prb_csi = (uint8_t)nc;
        c->f3.max_code_rate = (uint8_t)max_code_rate(f);
    } else {
        c->long_format = 4;
        c->f4.bpsk = (uint8_t)json_get_bool_fatal(f, "bpsk");
        c->f4.add_dmrs = (uint8_t)json_get_bool_fatal(f, "additional_dmrs");
        c->f4.freq_hopping = (uint8_t)json_get_bool_fatal(f, "freq_hopping");
        start_len_keys(c, f, m, e, 4, &c->f4.start_symb, &c->f4.n_symb);
        c->f4.occ_len = (uint8_t)json_get_enum_fatal(f, "occ_len", "2", 2, "4", 4, nullptr);
        // Format 4 always occupies one PRB, so neither count is read from the JSON.
        c->long_n_prb = c->long_n_prb_csi = 1;
        c->f4.max_code_rate = (uint8_t)max_code_rate(f);
    }
    c->simultaneous_harq_ack_csi =
            (uint8_t)json_get_bool_opt_fatal(f, "simultaneous_harq_ack_csi", c->long_format != 2);
    // The default is on for formats 3 and 4, so this can fire without the key being present.
    // pucch0 with pucch3, for example, needs an explicit false. The message then points at the
    // format object, as there is no key to point at.
    if (c->simultaneous_harq_ack_csi && (c->long_format == 2 || !c->short_f1)) {
        const JSONValue *v = json_object_get(f, "simultaneous_harq_ack_csi");
        error_exit1(v ? v : f, "simultaneous_harq_ack_csi is not supported when PUCCH formats 0 "
                               "or 2 are enabled");
    }
}

} // namespace

// Gives about an eighth of the BWP, always even so that both edges get the same share: 51 RBs give
// 59 / 16 = 3, hence 6, and 106 give 14. Below 8 RBs the result is 2, which can exceed the BWP, so
// nr_bwp_parse_pucch() limits it.
int
nr_pucch_default_n_rb_max(int n_rb)
{
    return n_rb < 8 ? 2 : ((n_rb + 8) / 16) * 2;
}

// Returns the symbols to keep clear of PUCCH. It is 0 when switching is off, when period_location
// is zero or when the symbol lookup returns a negative value.
int
nr_pucch_ul_tx_switch_gap(const NrCell *cell)
{
    const NrUlTxSwitch *s = &cell->ul_tx_switch;
    if (!s->enabled || !s->period_location)
        return 0;
    const int g = nr_ul_tx_switch_symbols(cell->ul_mu, s->max_period_idx);
    return g < 0 ? 0 : g;
}

// Works out the usable symbol window first, then lets the two format parsers fill their settings
// and raise region_len, and finally derives the per-PRB capacities from the result.
// nr_bwp_parse_pucch() reads auto_mode, so this has to run before it.
void
nr_cell_parse_pucch(NrCell *cell, const JSONValue *o)
{
    NrPucchCellCfg *c = &cell->pucch;
    // Clearing matters beyond tidiness: region_len must start at 0 for the later maximum, and in
    // automatic mode the untouched zero symbol counts make the grid's format_params() refuse every
    // format.
    memset(c, 0, sizeof(*c));
    int p0;
    if (nr_json_get_p0(o, "p0_nominal", 24, &p0) < 0)
        json_fatal(o);
    c->p0_nominal = (int16_t)p0;
    c->dpc_p_max = -15;
    c->dpc_epre_max = NAN;
    // The presence of dpc_snr_target is what turns dpc on. Without it the other two dpc keys are
    // not read and the values set above stay.
    if (json_object_get(o, "dpc_snr_target")) {
        c->dpc = 1;
        c->dpc_snr_target = (float)json_get_double_range_fatal(o, "dpc_snr_target", -10, 40);
        c->dpc_p_max = (float)json_get_double_opt_fatal(o, "dpc_p_max", -15);
        c->dpc_epre_max = (float)json_get_double_opt_fatal(o, "dpc_epre_max", NAN);
    }
    const int l = max_ul_symbols(cell);
    const int g = nr_pucch_ul_tx_switch_gap(cell);
    c->ul_tx_switch_gap = (uint8_t)g;
    JSONValue *ra;
    if (json_get_object_opt(o, "resource_auto", nullptr, &ra) < 0)
        json_fatal(o);
    // Automatic mode takes the whole UL length as the region and returns before any format is
    // parsed.
    if (ra) {
        c->auto_mode = 1;
        c->region_len = (uint8_t)l;
        c->auto_n_symb_134 = 1;
        return;
    }
    // The window [m, e) starts after both the non-UL symbols and the gap, and also leaves the gap
    // free at the end. With l = 14 and g = 2 it is [2, 12); with l = 4 and g = 0 it is [10, 14).
    const int m = 14 - l > g ? 14 - l : g;
    const int e = 14 - g;
    if (m > e - 1)
        json_error_fatal(o,
                         "no UL symbol left for PUCCH (max UL length %d, UL Tx switching gap "
                         "%d)",
                         l, g);
    c->f02_min_start =
            (uint8_t)json_get_int_range_opt_fatal(o, "pucch02_min_start_symb", m, e - 1, m);
    c->auto_n_symb_134 = (uint8_t)json_get_bool_opt_fatal(o, "pucch134_auto_n_symb", 1);
    parse_short_format(cell, c, o, m, e);
    parse_long_format(c, o, m, e);
    c->dmrs_tf_precoding = (uint8_t)json_get_bool_opt_fatal(o, "dmrs_tf_precoding", 0);
    // Multiplexing per PRB, over the final region.
    c->short_rsc_per_prb =
            (uint8_t)(c->short_f1 ? c->f1.n_rsc_per_prb : c->region_len / c->f0.n_symb);
    // Format 2 stacks resources in time, so a region of 14 with 2 symbols holds 7. Format 3 has
    // the PRB to itself, and format 4 shares it between occ_len users.
    c->long_mux_per_prb = (uint8_t)(c->long_format == 2   ? c->region_len / c->f2.n_symb
                                    : c->long_format == 3 ? 1
                                                          : c->f4.occ_len);
}

// BWP #0 must be parsed before the others, which copy its automatic settings. Depending on the
// cell's mode, either the automatic settings or the explicit pool sizes are filled, and the other
// group stays zero.
void
nr_bwp_parse_pucch(NrCell *cell, NrUlBwp *b, const JSONValue *o)
{
    NrBwpPucch *p = &b->pucch;
    memset(p, 0, sizeof(*p));
    p->group_hopping = (uint8_t)json_get_enum_opt_fatal(o, "pucch_group_hopping", 0, "neither", 0,
                                                        "enable", 1, "disable", 2, nullptr);
    p->hopping_id = (int16_t)json_get_int_range_opt_fatal(o, "hopping_id", -1, 1023, -1);
    p->multi_csi = (uint8_t)json_get_bool_opt_fatal(o, "multi_csi", 0);
    p->common_rsc = 255;
    if (b->index == 0) {
        const int r = json_get_int_range_opt_fatal(o, "pucch_resource_common", -1, 15, -1);
        // With the default of -1, common_rsc stays 255 and the cell's index is not written.
        // nr_pucch_common_rsc_alloc() falls back to row 0 for an index outside 0 to 15.
        if (r >= 0) {
            p->common_rsc = (uint8_t)r;
            cell->ul_bwp0_pucch_common_index = (int8_t)r;
        }
        if (cell->sa) {
            const int n = json_get_int_range_opt_fatal(o, "pucch_resource_common_count", 2, 16, 2);
            if (n % 2)
                json_error_fatal(json_object_get(o, "pucch_resource_common_count"),
                                 "must be a multiple of 2");
            p->common_an_rsc_count = (uint8_t)n;
        }
    }
    if (cell->pucch.auto_mode) {
        NrPucchAuto *a = &p->auto_cfg;
        // Estimates the UE count from slots per millisecond times RBs: at ul_mu 1 with 51 RBs, 2 x
        // 0.18 x 51 = 18.36 rounds to 18.
        const int u = (int)rint((double)(1 << cell->ul_mu) * 0.18 * b->rb_count);
        if (b->index == 0) {
            a->formats = NR_PUCCH_AUTO_FORMATS;
            a->robustness = 1;
            a->freq_hopping = 0;
            a->ue_count = u;
        } else {
            *a = cell->ul_bwp[0].pucch.auto_cfg;
            // A later BWP inherits BWP #0's count, and its own estimate can only lower it: 18
            // inherited with an estimate of 9 gives 9.
            if (u < a->ue_count)
                a->ue_count = u;
        }
        JSONValue *ra;
        if (json_get_object_opt(o, "resource_auto", nullptr, &ra) < 0)
            json_fatal(o);
        if (ra) {
            // The limit is held at 1 or more and the default is moved into 1 to lim, so the range
            // handed to the parser is never empty and always contains its default.
            const int lim = cell->cell_common.ue_count_max > 1 ? cell->cell_common.ue_count_max : 1;
            int def = a->ue_count < 1 ? 1 : a->ue_count;
            if (def > lim)
                def = lim;
            a->ue_count = json_get_int_range_opt_fatal(ra, "ue_count", 1, lim, def);
            // The other BWPs keep the hopping, formats and robustness copied from BWP #0; only
            // ue_count can differ between them.
            if (b->index == 0) {
                a->freq_hopping = (uint8_t)json_get_bool_opt_fatal(ra, "freq_hopping", 0);
                a->formats = (uint8_t)json_get_enum_opt_fatal(
                        ra, "formats", NR_PUCCH_AUTO_FORMATS, "automatic", 0, "format_0_and_2", 1,
                        "format_1_and_3", 2, "format_1_and_4", 3, nullptr);
                a->robustness = (uint8_t)json_get_enum_opt_fatal(ra, "robustness", 1, "low", 0,
                                                                 "medium", 1, "high", 2, nullptr);
            }
        }
        // The pool sizes and n_rb_max stay 0 here, so nr_cell_pucch_setup() builds no HARQ-ACK
        // resources from them.
        return;
    }
    // A BWP narrower than the default region takes all its RBs.
    int def = nr_pucch_default_n_rb_max(b->rb_count);
    if (def > b->rb_count)
        def = b->rb_count;
    // This bounds how many PRB positions nr_pucch_rsc_alloc() tries, counted over both edges
    // together.
    p->n_rb_max = (uint16_t)json_get_int_range_opt_fatal(o, "n_rb_max", 1, b->rb_count, def);
    p->short_pucch_an_rsc_count =
            json_get_int_range_opt_fatal(o, "short_pucch_an_rsc_count", 1, 1024, 8);
    p->long_pucch_an_rsc_count =
            json_get_int_range_opt_fatal(o, "long_pucch_an_rsc_count", 0, 1024, 4);
    // A UE can be given no more than 8 resources of each kind, nor more than the pool holds. A
    // short pool of 5 allows 1 to 5 and defaults to 5, so the sum below is at most 16.
    const int su = p->short_pucch_an_rsc_count < 8 ? p->short_pucch_an_rsc_count : 8;
    const int lu = p->long_pucch_an_rsc_count < 8 ? p->long_pucch_an_rsc_count : 8;
    p->ue_short_pucch_an_rsc_count =
            (uint8_t)json_get_int_range_opt_fatal(o, "ue_short_pucch_an_rsc_count", 1, su, su);
    p->ue_long_pucch_an_rsc_count =
            (uint8_t)json_get_int_range_opt_fatal(o, "ue_long_pucch_an_rsc_count", 0, lu, lu);
    p->ue_pucch_an_rsc_count =
            (uint8_t)(p->ue_short_pucch_an_rsc_count + p->ue_long_pucch_an_rsc_count);
}
