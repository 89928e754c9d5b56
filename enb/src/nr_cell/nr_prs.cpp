// Positioning reference signal sets, LTE CRS rate matching of a carrier
// shared with an LTE cell (with the MBSFN subframe masks and the per-slot
// CRS RE pattern) and UL Tx switching of an NR cell.
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_pdsch_cfg.h"
#include "libcutils/alloc.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Turns JSON objects into checked cell settings for positioning, LTE CRS avoidance and UL Tx
// switching, and builds the CRS masks from them. A bad value ends in one of two ways: the fatal
// readers stop at once, while parse_prs_set prints the error and hands -1 up through
// nr_cell_parse_prs. The CRS path goes from JSON or a partner LTE cell into NrLteCrsConfig, is
// condensed by nr_lte_crs_fill into an NrLteCrs, and is expanded to resource elements by
// nr_lte_crs_re_map. Carrier size, numerology, TDD pattern and antenna counts are read from the
// cell, so they have to be set before the parsers run. PRS sets own heap arrays that
// nr_cell_pdsch_free releases.
constexpr int16_t prs_periods[17] = {4,  5,   8,   10,  16,   20,   32,   40,   64,
                                     80, 160, 320, 640, 1280, 2560, 5120, 10240};
constexpr int16_t prs_time_gaps[6] = {1, 2, 4, 8, 16, 32};
constexpr int16_t prs_repetitions[7] = {1, 2, 4, 6, 8, 16, 32};
constexpr int16_t prs_muting_reps[4] = {1, 2, 4, 8};
constexpr int16_t prs_combs[4] = {2, 4, 6, 12};
constexpr int16_t prs_n_symbs[4] = {2, 4, 6, 12};
constexpr int16_t lte_bws[6] = {6, 15, 25, 50, 75, 100};
constexpr int16_t crs_ports[3] = {1, 2, 4};
constexpr int16_t switch_periods[3] = {35, 140, 210};

// Being noreturn, it lets callers use the tested pointer straight after the null check.
[[noreturn]] void
prs_oom(void)
{
    config_error_exit("NR cell: out of memory");
}

// A bit string of '0' and '1' characters (first character most
// significant). @return its length, -1 for another character or a string
// longer than 32 bits, -2 when @p v is not a string.
int
bit_string_value(const JSONValue *v, uint32_t *out)
{
    // The output is written only on success, so a caller must test the result before using the
    // value. For example "0110" gives 6 with length 4, and an empty string gives 0 with length 0,
    // which callers have to reject by length.
    const char *s = json_get_string(v);
    if (!s)
        return -2;
    uint32_t x = 0;
    int n = 0;
    for (; s[n]; n++) {
        // The length test fires on a 33rd character, before another shift could push the first bit
        // out of the 32-bit value.
        if ((s[n] != '0' && s[n] != '1') || n >= 32)
            return -1;
        x = (x << 1) | (uint32_t)(s[n] - '0');
    }
    *out = x;
    return n;
}

// One PRS resource set; -1 after printing an error of this reader.
int
parse_prs_set(NrCell *cell, NrPrsSet *s, const JSONValue *o)
{
    s->azimuth = (float)json_get_double_range_opt_fatal(o, "azimuth", 0, 359, 0);
    s->elevation = (float)json_get_double_range_opt_fatal(o, "elevation", 0, 180, 0);
    const JSONValue *pv = json_get_field_fatal(o, "period");
    int period;
    if (json_get_int_value(pv, &period) < 0)
        json_fatal(pv);
    int idx = -1;
    // The table holds periods for mu 0 and is scaled by the numerology, so the accepted values are
    // in slots of this cell. With mu 1, a period of 20 matches 10 << 1 and gives index 3, while a
    // period of 4 is refused.
    for (int i = 0; i < 17; i++)
        if (period == prs_periods[i] << cell->mu)
            idx = i;
    if (idx < 0) {
        json_error_print(pv, "invalid period");
        return -1;
    }
    s->period = period;
    s->period_idx = (uint8_t)idx;
    // The offset must fall inside one period, which is why the period is validated first.
    s->offset = json_get_int_range_fatal(o, "offset", 0, period - 1);
    s->time_gap = (uint8_t)prs_time_gaps[json_get_enum_int_fatal(o, "time_gap", prs_time_gaps, 6)];
    s->repetition_idx =
            (uint8_t)json_get_enum_int_fatal(o, "repetition_factor", prs_repetitions, 7);
    s->repetition = (uint8_t)prs_repetitions[s->repetition_idx];
    const JSONValue *m1 = json_object_get(o, "prs_muting_option1");
    if (m1) {
        // Both negative results, wrong type and bad character or length, are reported with the
        // same message here.
        const int n = bit_string_value(m1, &s->muting1);
        if (n < 0) {
            json_error_print(m1, "invalid bit string");
            return -1;
        }
        if (n != 2 && n != 4 && n != 6 && n != 8 && n != 16 && n != 32) {
            json_error_print(m1, "invalid bitmap length");
            return -1;
        }
        s->muting1_len = (uint8_t)n;
        // The bit repetition factor is read only together with option 1, so without that bitmap
        // the field keeps its initial value.
        s->muting_bit_repetition = (uint8_t)prs_muting_reps[json_get_enum_int_fatal(
                o, "muting_bit_repetition_factor", prs_muting_reps, 4)];
    }
    const JSONValue *m2 = json_object_get(o, "prs_muting_option2");
    if (m2) {
        const int n = bit_string_value(m2, &s->muting2);
        if (n < 0) {
            json_error_print(m2, "invalid bit string");
            return -1;
        }
        // Option 2 has one bit per repetition, so this check depends on repetition having been
        // read above. With a repetition factor of 4, "1011" is accepted and "10" is not.
        if (n != s->repetition) {
            json_error_print(m2,
                             "prs_muting_option2 length must be equal to the repetition_factor");
            return -1;
        }
        s->muting2_len = (uint8_t)n;
    }
    // The value -1 means "not given" and selects the widest multiple of 4 that fits the carrier:
    // 106 RBs give 104. On a carrier below 24 RBs that default fails the next check, and the error
    // is then attached to the whole object since there is no l_crb field to point at.
    int l_crb = json_get_int_range_opt_fatal(o, "l_crb", -1, 272, -1);
    const JSONValue *lv = json_object_get(o, "l_crb");
    if (l_crb < 0)
        l_crb = cell->n_rb_dl & ~3;
    if ((l_crb & 3) || l_crb < 24 || l_crb > 272) {
        json_error_print(lv ? lv : o,
                         "l_crb must be a multiple of 4 and such as 24 <= l_crb <= 272");
        return -1;
    }
    // This must come before rb_start is read, because n_rb_dl - l_crb is its upper limit and must
    // not be negative. With 106 RBs and l_crb 104, rb_start may be 0 to 2.
    if (l_crb > cell->n_rb_dl) {
        json_error_print(lv ? lv : o, "l_crb must not exceed the carrier (%d RBs)", cell->n_rb_dl);
        return -1;
    }
    s->l_crb = (uint16_t)l_crb;
    s->rb_start =
            (uint16_t)json_get_int_range_opt_fatal(o, "rb_start", 0, cell->n_rb_dl - l_crb, 0);
    s->comb_idx = (uint8_t)json_get_enum_int_fatal(o, "comb_size", prs_combs, 4);
    s->comb = (uint8_t)prs_combs[s->comb_idx];
    s->n_symb_idx = (uint8_t)json_get_enum_int_fatal(o, "n_symb", prs_n_symbs, 4);
    s->n_symb = (uint8_t)prs_n_symbs[s->n_symb_idx];
    // The remainder test also refuses fewer symbols than the comb size: 2 symbols with comb 4
    // leave 2, whereas 12 symbols with comb 4 pass.
    if (s->n_symb % s->comb) {
        json_error_print(json_object_get(o, "n_symb"), "n_symb must be a multiple of comb_size");
        return -1;
    }
    // A dB value becomes a linear amplitude factor, hence the division by 20: 20 dB gives 10, and
    // the default 0 dB gives 1.
    s->power = (float)pow(10.0, json_get_double_opt_fatal(o, "power_prs", 0) / 20.0);
    const int n_ant = cell->n_antenna_dl;
    // Weights are stored as interleaved real and imaginary floats, two per DL antenna. The array
    // belongs to the set and is released by nr_cell_pdsch_free.
    s->precoding = static_cast<float *>(tvk_mallocz(sizeof(float) * 2 * (size_t)n_ant));
    if (!s->precoding)
        prs_oom();
    // Without a precoding matrix the set is sent from the first antenna alone with weight 1; the
    // other entries rely on the zeroed allocation.
    s->precoding[0] = 1.0f;
    const JSONValue *pm = json_object_get(o, "precoding_matrix");
    if (pm) {
        JSONComplex w[NR_MAX_DL_ANT];
        const JSONValue *first = json_array_get(pm, 0);
        // The type of the first element selects the form: nested arrays are read as an n_ant by 1
        // matrix, anything else as a flat list of n_ant complex values. Both fill w in antenna
        // order.
        const int r = first && json_get_type(first) == JSON_TYPE_ARRAY
                              ? json_get_complex_matrix(pm, w, n_ant, 1, n_ant)
                              : json_get_complex_array(pm, w, 1, n_ant);
        if (r < 0)
            json_fatal(pm);
        for (int a = 0; a < n_ant; a++) {
            s->precoding[2 * a] = w[a].re;
            s->precoding[2 * a + 1] = w[a].im;
        }
    }
    JSONValue *rl = json_get_array_fatal(o, "prs_resource");
    s->n_res = json_get_array_len_range_fatal(rl, 1, NR_MAX_PRS_RESOURCES);
    s->res = static_cast<NrPrsResource *>(tvk_mallocz(sizeof(NrPrsResource) * (size_t)s->n_res));
    if (!s->res)
        prs_oom();
    for (int i = 0; i < s->n_res; i++) {
        const JSONValue *r = json_array_get(rl, i);
        NrPrsResource *x = &s->res[i];
        // The physical cell identity is the default sequence identity, so n_id_cell must already
        // be set.
        x->sequence_id =
                (uint16_t)json_get_int_range_opt_fatal(r, "sequence_id", 0, 4095, cell->n_id_cell);
        // These limits use the comb and symbol count parsed above. With comb 4 the RE offset is 0
        // to 3, and with 12 symbols the start symbol is 0 to 2, which keeps the resource inside
        // the 14-symbol slot.
        x->re_offset = (uint8_t)json_get_int_range_fatal(r, "re_offset", 0, s->comb - 1);
        x->slot_offset = (uint16_t)json_get_int_range_fatal(r, "slot_offset", 0, period - 1);
        x->start_symb = (uint8_t)json_get_int_range_fatal(r, "start_symb", 0, 14 - s->n_symb);
    }
    return 0;
}

// MBSFN configurations of the `lte_crs` object.
void
parse_mbsfn_list(NrLteCrsConfig *c, const JSONValue *o)
{
    const JSONValue *l = json_object_get(o, "mbsfn_subframe_config_list");
    if (!l)
        return;
    if (json_get_type(l) != JSON_TYPE_ARRAY)
        json_error_fatal(l, "array expected");
    c->n_mbsfn = json_get_array_len_range_fatal(l, 1, NR_MAX_LTE_MBSFN);
    for (int i = 0; i < c->n_mbsfn; i++) {
        const JSONValue *e = json_array_get(l, i);
        NrLteMbsfnConfig *m = &c->mbsfn[i];
        // Only the exponent is kept, 0 to 5, so periods run from 1 to 32 frames and each divides
        // the 32-frame mask table.
        m->period_exp = (uint8_t)json_get_pow2_fatal(e, "radio_frame_allocation_period", 0, 5);
        m->offset = (uint8_t)json_get_int_range_fatal(e, "radio_frame_allocation_offset", 0, 7);
        const JSONValue *a1 = json_get_field_fatal(e, "subframe_allocation1");
        const int n1 = bit_string_value(a1, &m->alloc1);
        if (n1 < 0)
            json_error_fatal(a1, "invalid bit string");
        // A 6-bit string describes one frame and a 24-bit string four consecutive frames. The long
        // form needs a period of at least 4 frames, otherwise one allocation would run into its
        // next occurrence.
        if (n1 != 6 && !(n1 == 24 && m->period_exp >= 2))
            json_error_fatal(a1, "invalid bit string length");
        m->four_frames = n1 == 24;
        const JSONValue *a2 = json_object_get(e, "subframe_allocation2");
        if (a2) {
            uint32_t v;
            const int n2 = bit_string_value(a2, &v);
            if (n2 < 0)
                json_error_fatal(a2, "invalid bit string");
            // The extension adds two bits per allocated frame, so its length follows the form
            // chosen by subframe_allocation1.
            if (n2 != (m->four_frames ? 8 : 2))
                json_error_fatal(a2, "invalid bit string length");
            m->has_alloc2 = 1;
            m->alloc2 = (uint8_t)v;
        }
    }
}

// Bit @p i (from the first) of a @p n-bit string stored first bit most
// significant.
inline bool
bit_at(uint32_t v, int n, int i)
{
    // For a 6-bit string, i = 0 shifts by 5 and so reads the first character; i must stay below n.
    return (v >> (n - 1 - i)) & 1;
}

} // namespace

/* ---- LTE CRS ---- */

void
nr_lte_crs_mbsfn_map(uint16_t out[32], const NrLteMbsfnConfig *list, int count)
{
    // Subframes of the bits of a one-frame allocation and of the extension
    // (FDD).
    static const int sf1[6] = {1, 2, 3, 6, 7, 8};
    // The list positions map string bits to subframe numbers: a one-frame string "100000" marks
    // subframe 1, giving the mask 0x0002.
    static const int sf2[2] = {4, 9};
    // Entries are accumulated with OR below, so overlapping configurations merge, and an empty
    // list leaves every frame without MBSFN subframes.
    memset(out, 0, sizeof(uint16_t) * 32);
    for (int c = 0; c < count; c++) {
        const NrLteMbsfnConfig *m = &list[c];
        const int period = 1 << m->period_exp;
        const int n_frames = m->four_frames ? 4 : 1;
        for (int sfn = 0; sfn < 32; sfn++) {
            // Frame k of the allocation when SFN - k satisfies
            // SFN mod period = offset (SFN counted modulo 1024, a multiple
            // of every period).
            for (int k = 0; k < n_frames; k++) {
                // Adding 1024 keeps the dividend positive without changing the remainder. With
                // period 4, offset 1 and four frames, SFN 0 matches at k = 3 because 1021 mod 4 is
                // 1, so it takes the fourth group of six bits.
                const int f = (sfn - k + 1024) % period;
                if (f != m->offset)
                    continue;
                for (int b = 0; b < 6; b++)
                    if (bit_at(m->alloc1, 6 * n_frames, 6 * k + b))
                        out[sfn] |= (uint16_t)(1u << sf1[b]);
                if (m->has_alloc2)
                    for (int b = 0; b < 2; b++)
                        if (bit_at(m->alloc2, 2 * n_frames, 2 * k + b))
                            out[sfn] |= (uint16_t)(1u << sf2[b]);
            }
        }
    }
}

// Builds the compact pattern used per slot from the configuration. The configured flag is copied
// into present, so it has to be set before this call, and bw_idx must be a valid index into the
// LTE bandwidth table.
void
nr_lte_crs_fill(NrLteCrs *out, const NrLteCrsConfig *cfg)
{
    memset(out, 0, sizeof(*out));
    out->present = cfg->configured;
    out->n_rb = (uint8_t)lte_bws[cfg->bw_idx];
    out->n_ports = cfg->n_ports;
    out->v_shift = cfg->v_shift;
    out->center_sc = cfg->carrier_freq_dl;
    nr_lte_crs_mbsfn_map(out->mbsfn, cfg->mbsfn, cfg->n_mbsfn);
}

// Marks with 1 the resource elements taken by LTE CRS in one subframe. The map needs room for 14
// rows of n_sc bytes, one row per symbol, and is cleared even when there is no pattern, so callers
// can always read it.
void
nr_lte_crs_re_map(uint8_t *map, int n_sc, const NrLteCrs *crs, int sfn, int subframe,
                  int mbsfn_control_only)
{
    memset(map, 0, (size_t)14 * (size_t)n_sc);
    if (!crs->present)
        return;
    const bool mbsfn = (crs->mbsfn[sfn & 31] >> subframe) & 1;
    // For an MBSFN subframe the caller chooses between an empty map and one with the CRS of the
    // control symbols only.
    if (mbsfn && !mbsfn_control_only)
        return;
    // The center is an NR subcarrier index and the LTE carrier spreads half its width to each
    // side. For 50 LTE RBs centered on 636, half is 300 and lo is 336.
    const int half = 6 * crs->n_rb;
    const int lo = crs->center_sc - half;
    for (int l = 0; l < 14; l++) {
        // Ports 0/1 in symbols 0 and 4 of each LTE slot, ports 2/3 in
        // symbol 1; an MBSFN subframe keeps only its first two symbols.
        const int ls = l % 7;
        const bool p01 = ls == 0 || ls == 4;
        const bool p23 = ls == 1 && crs->n_ports == 4;
        if (!p01 && !p23)
            continue;
        if (mbsfn && l > 1)
            continue;
        // Offsets v: port 0 has 0 in symbol 0 and 3 in symbol 4, port 1
        // the reverse; ports 2/3 take 0 and 3 between them.
        const int step = crs->n_ports == 1 ? 6 : 3;
        // One port repeats every 6 subcarriers and moves by 3 in symbol 4. With more ports,
        // offsets 0 and 3 are both occupied, so a step of 3 covers them together. With v_shift 4,
        // one port starts at 4 in symbol 0 and at 1 in symbol 4.
        const int v = crs->n_ports == 1 && ls == 4 ? 3 : 0;
        const int first = (v + crs->v_shift) % step;
        uint8_t *row = map + (size_t)l * (size_t)n_sc;
        for (int k = first; k < 12 * crs->n_rb; k += step) {
            // LTE subcarrier k lies below the DC for k < 6 N_RB, above it
            // otherwise (the DC subcarrier itself carries nothing).
            const int sc = lo + k + (k >= half ? 1 : 0);
            // The LTE carrier may reach past the NR one, so positions outside the row are dropped
            // instead of written.
            if (sc >= 0 && sc < n_sc)
                row[sc] = 1;
        }
    }
}

// Derives the configuration from a partner LTE cell, taking both carriers to share the same
// center: 52 NR RBs give subcarrier 312. The configured flag is left to the caller.
int
nr_lte_crs_from_partner(NrLteCrsConfig *cfg, int nr_n_rb, const NrLteCrsPartner *lte)
{
    int bw = -1, ports = -1;
    for (int i = 0; i < 6; i++)
        if (lte_bws[i] == lte->n_rb)
            bw = i;
    for (int i = 0; i < 3; i++)
        if (crs_ports[i] == lte->n_ports)
            ports = i;
    // Everything is checked before the first write, so a refused partner leaves cfg unchanged. The
    // MBSFN limit also bounds the copy into the fixed array below.
    if (bw < 0 || ports < 0 || lte->n_mbsfn > NR_MAX_LTE_MBSFN)
        return -1;
    cfg->carrier_freq_dl = (uint16_t)(nr_n_rb * 6);
    cfg->bw_idx = (uint8_t)bw;
    cfg->n_ports = (uint8_t)lte->n_ports;
    cfg->v_shift = (uint8_t)(lte->pci % 6);
    cfg->n_mbsfn = lte->n_mbsfn;
    for (int i = 0; i < lte->n_mbsfn; i++)
        cfg->mbsfn[i] = lte->mbsfn[i];
    return 0;
}

void
nr_cell_parse_lte_crs(NrCell *cell, const JSONValue *v)
{
    if (!v || json_get_type(v) == JSON_TYPE_NULL)
        return;
    // The map pairs LTE and NR symbols and subcarriers one to one, which requires the same 15 kHz
    // spacing.
    if (cell->mu != 0)
        json_error_fatal(v, "LTE CRS can only be defined for SCS = 15 kHz");
    NrLteCrsConfig *c = &cell->lte_crs;
    memset(c, 0, sizeof(*c));
    if (json_get_type(v) == JSON_TYPE_STRING) {
        if (strcmp(json_get_string(v), "auto") != 0)
            json_error_fatal(v, "\"auto\" value expected");
        // The DSS partner LTE cell gives the pattern; a cell without one
        // cannot use "auto".
        const NrLteCrsPartner *p = cell->dss_lte;
        if (!p)
            json_error_fatal(v, "no corresponding DSS LTE cell");
        if (nr_lte_crs_from_partner(c, cell->n_rb_dl, p) < 0)
            json_error_fatal(v, "the DSS LTE cell has no CRS pattern an NR cell can follow");
    } else {
        if (json_get_type(v) != JSON_TYPE_OBJECT)
            json_error_fatal(v, "expecting an object");
        c->carrier_freq_dl = (uint16_t)json_get_int_range_fatal(v, "carrier_freq_dl", 0, 16383);
        c->bw_idx = (uint8_t)json_get_enum_int_fatal(v, "carrier_bandwidth_dl", lte_bws, 6);
        c->n_ports =
                (uint8_t)crs_ports[json_get_enum_int_fatal(v, "nr_of_crs_ports", crs_ports, 3)];
        c->v_shift = (uint8_t)json_get_int_range_fatal(v, "v_shift", 0, 5);
        parse_mbsfn_list(c, v);
    }
    // Set before the fill call, which copies this flag; in the other order the pattern would be
    // marked absent.
    c->configured = 1;
    nr_lte_crs_fill(&c->pattern, c);
}

/* ---- PRS ---- */

int
nr_cell_parse_prs(NrCell *cell, const JSONValue *v)
{
    if (!v || json_get_type(v) == JSON_TYPE_NULL)
        return 0;
    if (json_get_type(v) != JSON_TYPE_OBJECT)
        json_error_fatal(v, "expecting an object");
    JSONValue *l = json_get_array_fatal(v, "prs_resource_set");
    const int n = json_get_array_len_range_fatal(l, 0, NR_MAX_PRS_SETS);
    if (n == 0)
        return 0;
    cell->prs_sets = static_cast<NrPrsSet *>(tvk_mallocz(sizeof(NrPrsSet) * (size_t)n));
    if (!cell->prs_sets)
        prs_oom();
    for (int i = 0; i < n; i++) {
        // The count is raised before parsing, so that nr_cell_pdsch_free also reaches the arrays
        // of a set that fails halfway.
        cell->prs_set_count = i + 1;
        if (parse_prs_set(cell, &cell->prs_sets[i], json_array_get(l, i)) < 0)
            return -1;
    }
    return 0;
}

/* ---- UL Tx switching ---- */

void
nr_cell_parse_ul_tx_switch(NrCell *cell, const JSONValue *obj)
{
    JSONValue *o;
    if (json_get_object_opt(obj, "uplink_tx_switch", nullptr, &o) < 0)
        json_fatal(obj);
    if (!o)
        return;
    NrUlTxSwitch *s = &cell->ul_tx_switch;
    memset(s, 0, sizeof(*s));
    s->role = (uint8_t)json_get_enum_fatal(o, "role", "carrier1", 0, "carrier2", 1, nullptr);
    // By default carrier1 carries the switching period and carrier2 does not; an explicit value
    // overrides this for either role.
    s->period_location = (uint8_t)json_get_bool_opt_fatal(o, "period_location", s->role == 0);
    if (s->role == 1) {
        if (cell->n_antenna_ul < 2)
            json_error_fatal(o, "carrier2 should have more than 1 UL port");
        // The slot mask spans 20 << ul_mu slots, that is 20 ms: 20 slots at 15 kHz and 40 at 30
        // kHz.
        const int n = 20 << cell->ul_mu;
        const JSONValue *cs = json_object_get(o, "carrier2_slots");
        if (cs) {
            if (json_get_bool_array_repeat(cs, s->carrier2_slot, n) < 0)
                json_error_fatal(cs,
                                 "carrier2 expects a carrier2_slots array with a size "
                                 "dividing %d",
                                 n);
        } else if (!cell->is_tdd) {
            json_error_fatal(o, "carrier2_slots should be present for FDD cells");
        } else {
            // A TDD cell without a list uses the slots that have the largest UL symbol count. The
            // test against zero keeps a pattern without UL symbols from selecting every slot.
            for (int i = 0; i < n; i++)
                s->carrier2_slot[i] = cell->tdd.ul_symbs[i] == cell->tdd.ul_symbs_max &&
                                      cell->tdd.ul_symbs_max > 0;
        }
        s->activation = (uint8_t)json_get_enum_opt_fatal(o, "activation", 0, "immediate", 0,
                                                         "ul_quality", 1, "api", 2, nullptr);
        s->ri2_cqi_threshold =
                (uint8_t)json_get_int_range_opt_fatal(o, "ul_quality_ri2_cqi_threshold", 1, 15, 5);
    }
    if (s->period_location) {
        // Besides refusing high spacings, this keeps ul_mu within the three-entry default table,
        // which gives 210, 140 and 35 for ul_mu 0, 1 and 2.
        if (cell->ul_mu >= 3)
            json_error_fatal(o, "Cells with SCS > 60kHz cannot support UL TX switch period");
        static const int16_t def[3] = {210, 140, 35};
        s->max_period_idx = (uint8_t)json_get_enum_int_opt_fatal(
                o, "max_allowed_period", switch_periods, 3, def[cell->ul_mu]);
    }
    s->enabled = 1;
}

void
nr_cell_pdsch_free(NrCell *cell)
{
    // The arrays inside each set go first, since they are reached through prs_sets, which is freed
    // right after. Resetting the count with the pointer keeps later loops from visiting released
    // sets.
    for (int i = 0; i < cell->prs_set_count; i++) {
        tvk_free(cell->prs_sets[i].precoding);
        tvk_free(cell->prs_sets[i].res);
    }
    tvk_free(cell->prs_sets);
    cell->prs_sets = nullptr;
    cell->prs_set_count = 0;
    for (int i = 0; i < cell->dl_bwp_count; i++)
        nr_pdsch_bwp_free(&cell->dl_bwp[i].pdsch);
    tvk_free(cell->pdsch.tci);
    cell->pdsch.tci = nullptr;
    tvk_free(cell->cell_rate_match_pattern);
    cell->cell_rate_match_pattern = nullptr;
    cell->cell_rate_match_count = 0;
}
