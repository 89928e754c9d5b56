// MAC, DRX, paging and UE assistance settings of an NR cell.
#include "enb/nr_cell/nr_mac_cfg.h"

#include "common/json_field.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"

#include <stdio.h>
#include <string.h>

// Parses the MAC, DRX, paging and UE assistance parts of a cell's JSON configuration and derives
// slot-based timings from them. Most parsers return -1 with a JSON error recorded, and the
// nr_cell_ wrappers turn that into a fatal configuration error. Enumerated settings are matched
// against value tables and kept as table positions, so table order is part of the stored result.
// Cell numerology, SR period, TDD pattern, SSB list and first DL BWP are read here, so they must
// be filled in beforehand. Paging is resolved in two stages, parameters first and then monitoring
// slots, and the last two paging functions map a UE identity onto that result.
const int16_t nr_drx_on_duration_ms_values[24] = {1,   2,   3,   4,   5,   6,   8,   10,
                                                  20,  30,  40,  50,  60,  80,  100, 200,
                                                  300, 400, 500, 600, 800, 1000, 1200, 1600};
const int16_t nr_drx_inactivity_values[23] = {0,  1,  2,   3,   4,   5,   6,    8,
                                              10, 20, 30,  40,  50,  60,  80,   100,
                                              200, 300, 500, 750, 1280, 1920, 2560};
const int16_t nr_drx_retx_values[17] = {0,  1,  2,  4,  6,   8,   16,  24, 33,
                                        40, 64, 80, 96, 112, 128, 160, 320};
const int16_t nr_drx_long_cycle_values[20] = {10,  20,  32,  40,   60,   64,   70,
                                              80,  128, 160, 256,  320,  512,  640,
                                              1024, 1280, 2048, 2560, 5120, 10240};
const int16_t nr_drx_short_cycle_values[23] = {2,  3,  4,  5,  6,   7,   8,   10,  14,  16,  20, 30,
                                               32, 35, 40, 64, 80, 128, 160, 256, 320, 512, 640};
// Continues sr_prohibit_values past 128. A match here is stored as a position in this table plus
// base position 8, so the two tables must not share a value.
const int16_t nr_sr_prohibit_ext_values[9] = {192, 256, 320, 384, 448, 512, 576, 640, 1082};

namespace
{

constexpr int16_t periodic_bsr_values[16] = {1,   5,   10,  16,  20,   32,   40,   64,
                                             80,  128, 160, 320, 640, 1280, 2560, 0};
constexpr int16_t retx_bsr_values[11] = {10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240};
constexpr int16_t lc_sr_delay_values[8] = {0, 20, 40, 64, 128, 512, 1024, 2560};
constexpr int16_t periodic_phr_values[8] = {10, 20, 50, 100, 200, 500, 1000, 0};
constexpr int16_t prohibit_phr_values[8] = {0, 10, 20, 50, 100, 200, 500, 1000};
constexpr int16_t sr_prohibit_values[9] = {0, 1, 2, 4, 8, 16, 32, 64, 128};
constexpr int16_t sr_trans_max_values[5] = {4, 8, 16, 32, 64};
// Zero sits last in this table, so the default of 0 requested by the parser is stored as position
// 7, not as 0. data_inactivity_values works the same way and gives 16.
constexpr int16_t ta_dedicated_values[8] = {500, 750, 1280, 1920, 2560, 5120, 10240, 0};
constexpr int16_t data_inactivity_values[17] = {1,  2,  3,  5,   7,   10,  15,  20, 40,
                                                50, 60, 80, 100, 120, 150, 180, 0};
// This list and the three after it hold consecutive powers of two, so a position doubles as a
// logarithm. The paging code shifts by it directly; the cycle list starts at 32, hence the 5 added
// there. Inserting a value that breaks the doubling would corrupt those shifts.
constexpr int16_t paging_cycle_values[4] = {32, 64, 128, 256};
constexpr int16_t n_frac_values[5] = {1, 2, 4, 8, 16};
constexpr int16_t ns_values[3] = {1, 2, 4};
constexpr int16_t pow2_8_values[4] = {1, 2, 4, 8};

#define ARRAY_LEN(a) ((int)(sizeof(a) / sizeof((a)[0])))

// `drx_config` of @p d for numerology @p mu.
int
parse_drx(NrDrxCfg *drx, const JSONValue *d, int mu)
{
    // Clearing first gives the optional short cycle fields their "absent" state. On a later error
    // the structure is left partly filled, so callers must not use it after -1.
    memset(drx, 0, sizeof(*drx));
    drx->enabled = 1;
    int v, idx;
    // Must stay non-zero because it is used as a divisor, which requires mu to be at most 5. With
    // mu = 1 it is 16: a value of 16 means one slot, while 24 is refused. With mu = 0 a slot is 32
    // units, beyond the accepted range, so a non-zero value is refused.
    const int slot_32 = 32 >> mu; // a slot in 1/32 ms
    if (json_get_int_range_opt(d, "drx_on_duration_timer_sub_ms", 0, 31, 0, &v) < 0)
        return -1;
    if (v && v % slot_32) {
        json_error(json_object_get(d, "drx_on_duration_timer_sub_ms"),
                   "DRX on_duration_timer should be a multiple of the DL slot duration");
        return -1;
    }
    drx->on_duration_sub_ms = (uint8_t)v;
    // -1 marks that the sub-millisecond form is in use. A non-zero sub-millisecond value takes
    // priority and the millisecond key is then not read; with zero or no such value the
    // millisecond key becomes mandatory.
    drx->on_duration_ms = -1;
    if (v) {
        drx->on_duration_slots = v / slot_32;
    } else {
        if (json_get_enum_int(d, "drx_on_duration_timer_ms", nr_drx_on_duration_ms_values,
                              ARRAY_LEN(nr_drx_on_duration_ms_values), &idx) < 0)
            return -1;
        drx->on_duration_ms = (int8_t)idx;
        // Milliseconds become slots by shifting with the numerology: 10 ms at mu = 1 gives 20
        // slots.
        drx->on_duration_slots = nr_drx_on_duration_ms_values[idx] << mu;
    }
    if (json_get_enum_int(d, "drx_inactivity_timer", nr_drx_inactivity_values,
                          ARRAY_LEN(nr_drx_inactivity_values), &idx) < 0)
        return -1;
    drx->inactivity_timer = (uint8_t)idx;
    drx->inactivity_ms = nr_drx_inactivity_values[idx];
    static const char *const rtt_keys[2] = {"drx_harq_rtt_dl", "drx_harq_rtt_ul"};
    for (int k = 0; k < 2; k++) {
        // RTT is configured in symbols, 14 to a slot, and kept both ways. The default and upper
        // limit of 56 gives 4 slots; 42 gives 3, and 40 is refused. k = 0 fills the downlink pair
        // and k = 1 the uplink pair.
        if (json_get_int_range_opt(d, rtt_keys[k], 0, 56, 56, &v) < 0)
            return -1;
        if (v % 14) {
            json_error(json_object_get(d, rtt_keys[k]),
                       "DRX HARQ RTT should be a multiple of the DL slot duration");
            return -1;
        }
        (k ? drx->harq_rtt_ul_symb : drx->harq_rtt_dl_symb) = (uint8_t)v;
        (k ? drx->harq_rtt_ul_slots : drx->harq_rtt_dl_slots) = (uint8_t)(v / 14);
    }
    if (json_get_enum_int(d, "drx_retransmission_timer_dl", nr_drx_retx_values,
                          ARRAY_LEN(nr_drx_retx_values), &idx) < 0)
        return -1;
    drx->retx_timer_dl = (uint8_t)idx;
    // The retransmission table is already in slots, so unlike the on-duration and cycle values it
    // is not shifted by mu.
    drx->retx_dl_slots = nr_drx_retx_values[idx];
    if (json_get_enum_int(d, "drx_retransmission_timer_ul", nr_drx_retx_values,
                          ARRAY_LEN(nr_drx_retx_values), &idx) < 0)
        return -1;
    drx->retx_timer_ul = (uint8_t)idx;
    drx->retx_ul_slots = nr_drx_retx_values[idx];
    if (json_get_enum_int(d, "long_drx_cycle", nr_drx_long_cycle_values,
                          ARRAY_LEN(nr_drx_long_cycle_values), &idx) < 0)
        return -1;
    drx->long_cycle = (uint8_t)idx;
    const int long_ms = nr_drx_long_cycle_values[idx];
    drx->long_cycle_slots = long_ms << mu;
    // The accepted start offset depends on the long cycle, so the cycle has to be parsed first. -1
    // is the default and lies outside the real offsets, which start at 0. The slot offset picks a
    // slot inside one millisecond: at mu = 1 it can be 0 or 1.
    if (json_get_int_range_opt(d, "forced_drx_start_offset", -1, long_ms, -1,
                               &drx->forced_start_offset) < 0 ||
        json_get_int_range_opt(d, "forced_drx_slot_offset", 0, (1 << mu) - 1, 0,
                               &drx->forced_slot_offset) < 0)
        return -1;
    // Asking for a short cycle makes its timer mandatory as well. Both values are read before the
    // present flag is set, so the flag implies a valid cycle and a timer from 1 to 16.
    if (json_object_get(d, "short_drx_cycle")) {
        if (json_get_enum_int(d, "short_drx_cycle", nr_drx_short_cycle_values,
                              ARRAY_LEN(nr_drx_short_cycle_values), &idx) < 0 ||
            json_get_int_range(d, "drx_short_cycle_timer", 1, 16, &v) < 0)
            return -1;
        drx->short_cycle_present = 1;
        drx->short_cycle = (uint8_t)idx;
        drx->short_cycle_slots = nr_drx_short_cycle_values[idx] << mu;
        drx->short_cycle_timer = (uint8_t)v;
    }
    if (json_get_bool_opt(d, "false_sr_detection_during_drx_heuristic", 1, &v) < 0)
        return -1;
    drx->false_sr_heuristic = (uint8_t)v;
    // Every UE group starts with a copy of the common timers. This has to follow the parsing
    // above, since later changes to the common fields do not reach the copies.
    for (int g = 0; g < NR_DRX_UE_GROUPS; g++) {
        NrDrxTimers *t = &drx->groups[g];
        t->on_duration_sub_ms = drx->on_duration_sub_ms;
        t->on_duration_ms = drx->on_duration_ms;
        t->on_duration_slots = drx->on_duration_slots;
        t->inactivity_timer = drx->inactivity_timer;
        t->retx_timer_dl = drx->retx_timer_dl;
    }
    drx->alloc_cursor = 0;
    return 0;
}

// Stores the position of the value in the table rather than the value itself. The result is
// narrowed to 8 bits, so a table must not exceed 256 entries. The output is left untouched on
// failure.
int
enum_idx(const JSONValue *o, const char *name, const int16_t *t, int n, uint8_t *out)
{
    int idx;
    if (json_get_enum_int(o, name, t, n, &idx) < 0)
        return -1;
    *out = (uint8_t)idx;
    return 0;
}

// The default is given as a table value, not as a position, and must therefore appear in the
// table. For example, a default of 0 with lc_sr_delay_values is stored as position 0.
int
enum_idx_opt(const JSONValue *o, const char *name, const int16_t *t, int n, int16_t def,
             uint8_t *out)
{
    int idx;
    if (json_get_enum_int_opt(o, name, t, n, def, &idx) < 0)
        return -1;
    *out = (uint8_t)idx;
    return 0;
}

// PDCCH monitoring occasion @p t of a paging occasion: its slot from the
// paging frame start.
int
po_occasion_slot(const NrCell *cell, const NrPagingCfg *p, int t)
{
    // Without TDD an occasion number is simply a slot number. The test for an empty slot list also
    // protects the divisions below from a zero divisor.
    if (!cell->is_tdd || p->n_pdcch_slots == 0)
        return t;
    // Occasions count only the PDCCH-capable slots, repeating each DL period. With a period of 10
    // and capable slots 0, 1, 2 and 7, occasion 5 lies in the second period (5 / 4 = 1) at entry
    // 1, giving slot 11.
    return cell->tdd.dl_period * (t / p->n_pdcch_slots) + p->pdcch_slots[t % p->n_pdcch_slots];
}

} // namespace

// Fills both structures from mac_config. SR keys are looked at only when has_sr is set; otherwise
// the SR fields remain zero and the extension reads NR_SR_PROHIBIT_NONE. A return of -1 can leave
// either structure partly written, so the values count only on 0.
int
nr_parse_mac_config(NrMacCfg *m, NrDrxCfg *drx, const JSONValue *mac, int mu, int has_sr)
{
    memset(m, 0, sizeof(*m));
    int v;
    static const char *const harq_keys[3] = {"msg3_max_harq_tx", "ul_max_harq_tx",
                                             "dl_max_harq_tx"};
    uint8_t *harq_out[3] = {&m->msg3_max_harq_tx, &m->ul_max_harq_tx, &m->dl_max_harq_tx};
    // The three limits are narrowed to 8 bits, which is why the range stops at 255. Names and
    // destinations are paired by position and must be kept in step.
    for (int i = 0; i < 3; i++) {
        if (json_get_int_range(mac, harq_keys[i], 1, 255, &v) < 0)
            return -1;
        *harq_out[i] = (uint8_t)v;
    }
    if (json_get_int_range(mac, "ul_max_consecutive_retx", 1, INT32_MAX,
                           &m->ul_max_consecutive_retx) < 0 ||
        json_get_int_range(mac, "dl_max_consecutive_retx", 1, INT32_MAX,
                           &m->dl_max_consecutive_retx) < 0)
        return -1;
    if (enum_idx(mac, "periodic_bsr_timer", periodic_bsr_values, ARRAY_LEN(periodic_bsr_values),
                 &m->periodic_bsr_timer) < 0 ||
        enum_idx(mac, "retx_bsr_timer", retx_bsr_values, ARRAY_LEN(retx_bsr_values),
                 &m->retx_bsr_timer) < 0 ||
        enum_idx_opt(mac, "logical_channel_sr_delay_timer", lc_sr_delay_values,
                     ARRAY_LEN(lc_sr_delay_values), 0, &m->lc_sr_delay_timer) < 0 ||
        enum_idx(mac, "periodic_phr_timer", periodic_phr_values, ARRAY_LEN(periodic_phr_values),
                 &m->periodic_phr_timer) < 0 ||
        enum_idx(mac, "prohibit_phr_timer", prohibit_phr_values, ARRAY_LEN(prohibit_phr_values),
                 &m->prohibit_phr_timer) < 0)
        return -1;
    if (json_get_enum(mac, &v, "phr_tx_power_factor_change", "dB1", 0, "dB3", 1, "dB6", 2,
                      "infinity", 3, nullptr) < 0)
        return -1;
    m->phr_power_factor_change = (uint8_t)v;
    m->sr_prohibit_timer_ext = NR_SR_PROHIBIT_NONE;
    if (has_sr) {
        // Read as a plain integer because the value may belong to either of two tables. The base
        // table is tried first, then the extension: 64 is stored as position 7 with no extension,
        // while 256 is stored as base 8 with extension position 1.
        if (json_get_int(mac, "sr_prohibit_timer", &v) < 0)
            return -1;
        int found = 0;
        for (int i = 0; i < ARRAY_LEN(sr_prohibit_values) && !found; i++)
            if (sr_prohibit_values[i] == v) {
                m->sr_prohibit_timer = (uint8_t)i;
                found = 1;
            }
        for (int i = 0; i < ARRAY_LEN(nr_sr_prohibit_ext_values) && !found; i++)
            if (nr_sr_prohibit_ext_values[i] == v) {
                m->sr_prohibit_timer = 8; // 128 ms with the extension
                m->sr_prohibit_timer_ext = (uint8_t)i;
                found = 1;
            }
        if (!found) {
            json_error(json_object_get(mac, "sr_prohibit_timer"),
                       "invalid sr_prohibit_timer value %d", v);
            return -1;
        }
        if (enum_idx(mac, "sr_trans_max", sr_trans_max_values, ARRAY_LEN(sr_trans_max_values),
                     &m->sr_trans_max) < 0)
            return -1;
    }
    if (json_get_int_range_opt(mac, "time_alignment_tx_timer", 0, 10240, 500,
                               &m->time_alignment_tx_timer) < 0 ||
        enum_idx_opt(mac, "time_alignment_timer_dedicated", ta_dedicated_values,
                     ARRAY_LEN(ta_dedicated_values), 0, &m->time_alignment_timer_dedicated) < 0 ||
        enum_idx_opt(mac, "data_inactivity_timer", data_inactivity_values,
                     ARRAY_LEN(data_inactivity_values), 0, &m->data_inactivity_timer) < 0)
        return -1;
    if (json_get_bool_opt(mac, "enhanced_skip_uplink_tx_dynamic_enabled", 0, &v) < 0)
        return -1;
    m->enhanced_skip_ul_dynamic = (uint8_t)v;
    if (json_get_bool_opt(mac, "enhanced_skip_uplink_tx_configured_enabled", 1, &v) < 0)
        return -1;
    m->enhanced_skip_ul_configured = (uint8_t)v;

    // Cleared even when no drx_config follows, so an absent or null object leaves DRX with enabled
    // at 0. parse_drx sets the flag when the object exists.
    memset(drx, 0, sizeof(*drx));
    JSONValue *d = json_object_get(mac, "drx_config");
    if (d && json_get_type(d) != JSON_TYPE_NULL) {
        if (json_get_type(d) != JSON_TYPE_OBJECT) {
            json_error(d, "expecting an object");
            return -1;
        }
        if (parse_drx(drx, d, mu) < 0)
            return -1;
    }
    return 0;
}

void
nr_cell_parse_mac_config(NrCell *cell, const JSONValue *obj)
{
    // The numerology and SR period are taken from the cell, so both must be settled before this
    // call. A positive SR period is what makes the SR keys mandatory.
    const JSONValue *mac = json_get_object_fatal(obj, "mac_config");
    if (nr_parse_mac_config(&cell->mac, &cell->drx, mac, cell->mu, cell->sr_period > 0) < 0)
        json_fatal(mac);
}

/* ---- Paging ---- */

namespace
{

// Reads the paging object into logarithms and flags; slot positions are worked out later by
// paging_occasions. It also writes the paging search space into the cell's first DL BWP, so it
// changes more than p.
int
parse_paging(NrCell *cell, NrPagingCfg *p, const JSONValue *pg)
{
    memset(p, 0, sizeof(*p));
    int idx, v;
    // 1. Cycle, paging frames and their offset.
    if (json_get_enum_int_opt(pg, "cycle", paging_cycle_values, ARRAY_LEN(paging_cycle_values),
                              128, &idx) < 0)
        return -1;
    p->log2_t = (uint8_t)(5 + idx);
    if (json_get_enum_int_opt(pg, "n_frac", n_frac_values, ARRAY_LEN(n_frac_values), 1, &idx) < 0)
        return -1;
    const int log2_frac = idx;
    // N is the number of paging frames per cycle, T divided by n_frac. A cycle of 128 with n_frac
    // 4 gives 7 - 2 = 5, so 32 paging frames spaced 4 frames apart. The offset must stay below
    // that spacing, here 0 to 3.
    p->log2_n = (uint8_t)(p->log2_t - log2_frac);
    if (json_get_int_range_opt(pg, "pf_offset", 0, (1 << log2_frac) - 1, 0, &v) < 0)
        return -1;
    p->pf_offset = (uint8_t)v;
    // When the TDD period is longer than a frame, odd and even frames have different slot
    // patterns. Paging frames must then be at least two frames apart with an even offset, so that
    // they start on a period boundary and the same slot list fits them.
    if (cell->is_tdd && cell->tdd.dl_period > cell->slots_per_frame &&
        (log2_frac == 0 || (p->pf_offset & 1))) {
        // The text keeps its run of 31 spaces.
        json_error(pg, "Paging frames should be aligned on the TDD UL/DL period of 20 ms.%*sSet "
                       "n_frac to at least 2 and pf_offset to an even value",
                   31, "");
        return -1;
    }

    // 2. Search space, occasions per frame, first monitoring occasions.
    NrDlBwp *bwp0 = cell->dl_bwp_count > 0 ? &cell->dl_bwp[0] : nullptr;
    if (json_object_get(pg, "pdcch_search_space")) {
        if (json_get_int_range(pg, "pdcch_search_space", 0, 39, &v) < 0)
            return -1;
        if (bwp0)
            bwp0->paging_ss_id = (int8_t)v;
    }
    // Evaluated after the optional override above, because the override may move paging onto or
    // away from search space zero. The flag then restricts ns and first_pdcch_mo_of_po and selects
    // the slot calculation.
    p->on_ss0 = bwp0 && bwp0->paging_ss_id == 0;
    if (json_get_enum_int_opt(pg, "ns", ns_values, ARRAY_LEN(ns_values), 1, &idx) < 0)
        return -1;
    // Positions 0 and 1 mean one or two occasions per paging frame. Four is refused because the
    // search space zero calculation splits a frame into halves at most.
    if (p->on_ss0 && idx > 1) {
        json_error(json_object_get(pg, "ns"), "Incompatible with paging on search space zero");
        return -1;
    }
    p->log2_ns = (uint8_t)idx;
    const int ns = 1 << p->log2_ns;
    JSONValue *fm = json_object_get(pg, "first_pdcch_mo_of_po");
    if (fm && json_get_type(fm) != JSON_TYPE_NULL) {
        if (p->on_ss0) {
            json_error(fm, "Incompatible with paging on search space zero");
            return -1;
        }
        if (json_get_type(fm) != JSON_TYPE_ARRAY || json_array_length(fm) != ns) {
            json_error(fm, "Expected an array of %d elements", ns);
            return -1;
        }
        // The limit scales with the paging frame spacing and the numerology, starting from 140
        // symbols in a 10 ms frame at mu = 0. With n_frac 2 and mu = 1 it is 140 x 4 - 1 = 559.
        // This bounds the number only; whether the resulting slot fits is checked in
        // paging_occasions.
        const int max = (140 << (log2_frac + cell->mu)) - 1;
        for (int i = 0; i < ns; i++)
            if (json_get_array_int_range(fm, i, 0, max, &p->first_mo[i]) < 0)
                return -1;
        p->first_mo_given = 1;
    }

    // 3. Paging early indication. The subgroup and POs-per-PEI counts
    // default to 1: 0 is not a value of either list.
    if (json_get_int_range_opt(pg, "pei_frame_offset", -1, 16, -1, &v) < 0)
        return -1;
    p->pei_frame_offset = (int8_t)v;
    // A negative offset means no early indication, and the related fields keep the zeros from the
    // initial clear. Offset 0 is a valid setting, so the test must include it.
    if (v >= 0) {
        if (enum_idx_opt(pg, "pei_n_subgroups", pow2_8_values, 4, 1, &p->pei_subgroups) < 0)
            return -1;
        if (enum_idx_opt(pg, "n_po_per_pei", pow2_8_values, 4, 1, &p->pei_po_per_pei) < 0)
            return -1;
        // The stored count is a logarithm, so it is expanded before comparison: one indication
        // cannot cover more paging occasions than a paging frame contains.
        if ((1 << p->pei_po_per_pei) > ns) {
            json_error(json_object_get(pg, "n_po_per_pei"), "must not exceed ns (%d)", ns);
            return -1;
        }
        // One bit per subgroup and paging occasion, with a floor of 12. Adding logarithms
        // multiplies the counts: 4 subgroups and 4 occasions give 16 bits, while 8 subgroups and 1
        // occasion give 8, raised to 12.
        const int bits = 1 << (p->pei_subgroups + p->pei_po_per_pei);
        p->pei_bits = (uint8_t)(bits > 12 ? bits : 12);
    }
    return 0;
}

} // namespace

// Monitoring slots of every paging occasion; @p where gets the errors.
static int
paging_occasions(NrCell *cell, NrPagingCfg *p, const JSONValue *where)
{
    const int ns = 1 << p->log2_ns;
    const int S = cell->nz_ssb_index_count;
    // TDD: the PDCCH-capable slots of the DL period and their ranks.
    memset(p->pdcch_slot_rank, 255, sizeof(p->pdcch_slot_rank));
    p->n_pdcch_slots = 0;
    if (cell->is_tdd) {
        // Collects, in ascending order, the slots with enough DL symbols to carry PDCCH. The rank
        // table is the reverse mapping, with 255 left for slots that do not qualify. This must
        // precede po_occasion_slot, which reads the list.
        for (int s = 0; s < cell->tdd.dl_period && s < 320; s++)
            if (cell->tdd.dl_symbs[s] >= cell->pdcch_symb_threshold) {
                p->pdcch_slot_rank[s] = p->n_pdcch_slots;
                p->pdcch_slots[p->n_pdcch_slots++] = (uint8_t)s;
            }
    }
    const int slots20 = 20 << cell->mu;
    if (!p->on_ss0) {
        int prev_end = -1;
        for (int i = 0; i < ns; i++) {
            // Without explicit starts the paging occasions follow one another, each taking one
            // monitoring occasion per transmitted SSB. With 4 SSBs, PO 1 starts at occasion 4.
            const int t0 = p->first_mo_given ? p->first_mo[i] : i * S;
            int first = -1, last = -1;
            for (int k = 0; k < S; k++) {
                const int slot = po_occasion_slot(cell, p, t0 + k);
                if (k == 0)
                    first = slot;
                last = slot;
                // The slot may lie beyond the stored pattern, so it is folded into 20 ms before
                // the lookup. Too few symbols for PDSCH gives a warning only, and the slot still
                // counts in the first and last positions.
                if (cell->tdd.dl_symbs[slot % slots20] < cell->pdsch.min_dl_symbs)
                    printf("warning: paging occurence %d of paging occasion %d will be skipped as "
                           "it happens on slot number %d, which does not have enough DL "
                           "symbols\n",
                           k, i, slot);
            }
            // Compares slots, not occasion numbers, and also only warns. Starting in the same slot
            // where the previous PO ended already counts as an overlap.
            if (i > 0 && first <= prev_end)
                printf("warning: PO %d overlaps with previous PO\n", i);
            p->po_first_slot[i] = first;
            p->po_last_slot[i] = last;
            prev_end = last;
        }
    } else {
        const NrSs0Row *row = nr_ss0_row(cell->fr2, cell->search_space0_index);
        if (!row) {
            json_error(where, "paging on search space zero needs search_space0_index");
            return -1;
        }
        // The occasions repeat per frame, or per half frame when there are two. With 20 slots per
        // frame and ns = 2, C is 10 and the second PO falls 10 slots after the first.
        int C = cell->slots_per_frame;
        if (ns > 1)
            C /= 2;
        // The row keeps O doubled so that half values stay integers, and the halving comes after
        // the shift to avoid losing them. A stored 5 at mu = 1 gives 10 / 2 = 5 slots.
        const int o = (row->o2 << cell->mu) / 2; // O x 2^mu
        const int first_ssb = cell->ssb_index_list[0];
        const int last_ssb = cell->ssb_index_list[cell->nz_ssb_index_count - 1];
        for (int i = 0; i < ns; i++) {
            // M x index with M stored as 2M (1 for M = 1/2).
            p->po_first_slot[i] = (o + (row->m2 * first_ssb) / 2) % C + i * C;
            // The extra 1 covers the second of the two consecutive slots monitored for an SSB.
            // With o = 4, a stored M of 2 and last SSB index 3, the occasion ends in slot 8 when C
            // is 20.
            p->po_last_slot[i] = (o + (row->m2 * last_ssb) / 2 + 1) % C + i * C;
        }
    }
    fflush(stdout);
    p->last_slot = p->po_last_slot[ns - 1];
    // The last occasion stays before the next paging frame.
    const int pf_dist = 1 << (p->log2_t - p->log2_n);
    if (p->last_slot >= pf_dist * cell->slots_per_frame) {
        json_error(where, "Last Paging PDCCH monitoring occasion overlaps the next Paging Frame "
                          "(slot = %d)",
                   p->last_slot);
        return -1;
    }
    return 0;
}

// Applies defaults or parses the paging object, then builds the frame masks and the slots. The
// masks need the final logarithms, and paging_occasions needs the final search space flag, so the
// order matters.
int
nr_paging_configure(NrCell *cell, NrPagingCfg *p, const JSONValue *obj)
{
    const JSONValue *pg = json_object_get(obj, "paging");
    if (pg && json_get_type(pg) != JSON_TYPE_NULL) {
        if (json_get_type(pg) != JSON_TYPE_OBJECT) {
            json_error(pg, "expecting an object");
            return -1;
        }
        if (parse_paging(cell, p, pg) < 0)
            return -1;
    } else {
        // Same values as an empty paging object: a cycle of 128 with a paging frame in every radio
        // frame and one occasion in it. The early indication offset must be set to -1 explicitly,
        // since the cleared value 0 would enable it.
        memset(p, 0, sizeof(*p));
        p->log2_t = 7;
        p->log2_n = 7;
        p->pei_frame_offset = -1;
        NrDlBwp *bwp0 = cell->dl_bwp_count > 0 ? &cell->dl_bwp[0] : nullptr;
        p->on_ss0 = bwp0 && bwp0->paging_ss_id == 0;
    }
    // 4. Frame masks.
    int edrx = 0;
    if (json_get_bool_opt(obj, "edrx", 0, &edrx) < 0)
        return -1;
    p->edrx = (uint8_t)edrx;
    // The edrx flag comes from the enclosing object, not from paging. It widens the mask to the
    // full 10-bit frame number range instead of one paging cycle.
    p->pf_mask = (uint16_t)(edrx ? 1023 : (1 << p->log2_t) - 1);
    // Drops the low bits that distinguish frames between two paging frames. With T = 128 and N =
    // 32 the spacing is 4, so 127 becomes 124.
    p->pf_mask2 = (uint16_t)(p->pf_mask & ~((1u << (p->log2_t - p->log2_n)) - 1));
    // 5 .. 7. Monitoring occasions.
    return paging_occasions(cell, p, pg ? pg : obj);
}

void
nr_cell_parse_paging(NrCell *cell, const JSONValue *obj)
{
    if (nr_paging_configure(cell, &cell->paging, obj) < 0)
        json_fatal(obj);
    EnbCtx *enb = cell->cell_common.enb;
    // Converts back to the cycle's table position, 0 for 32 up to 3 for 256. The shared context
    // keeps the smallest one, so a shorter cycle in one cell lowers the value for the whole
    // context.
    const int idx = cell->paging.log2_t - 5;
    if (enb && idx < enb->nr_paging_cycle_min)
        enb->nr_paging_cycle_min = idx;
}

// Tests whether sfn is the paging frame of this UE. With T = 128, N = 32 and offset 1, identity 37
// gives 4 x (37 % 32) = 20, so frames 19 and 147 match. The offset must agree with the one given
// to the UE, or it would listen in other frames.
int
nr_paging_is_pf(const NrPagingCfg *p, int ue_id, int sfn)
{
    const int T = 1 << p->log2_t, N = 1 << p->log2_n;
    return ((sfn + p->pf_offset) % T) == (T / N) * (ue_id % N);
}

// Spreads UEs that share a paging frame over its occasions. With N = 32 and ns = 2, identities 5
// and 37 have the same frame but get occasions 0 and 1. The result indexes po_first_slot and
// po_last_slot.
int
nr_paging_po_index(const NrPagingCfg *p, int ue_id)
{
    const int N = 1 << p->log2_n, ns = 1 << p->log2_ns;
    return (ue_id / N) % ns;
}

/* ---- UE assistance ---- */

namespace
{

// These lists are text because they mix fractions and words with integers. Positions are what gets
// stored, and the closing nullptr ends the search, so it must stay last.
const char *const overheating_timers[] = {"0",  "0.5", "1",  "2",  "5",   "10",  "20",
                                          "30", "60",  "90", "120", "300", "600", nullptr};
const char *const pref_timers[] = {"0", "0.5", "1", "2",  "3",  "4",  "5",
                                   "6", "7",   "8", "9", "10", "20", "30", nullptr};
const char *const release_timers[] = {"0", "0.5", "1", "2",  "3",  "4",  "5",      "6",
                                      "7", "8",   "9", "10", "20", "30", "infinity", nullptr};
const char *const s_search_values[] = {"2", "3", "6", "9", "12", "15", nullptr};
const char *const t_search_values[] = {"5", "10", "20", "30", "60", "120", "180", "240", "300",
                                       nullptr};

// A string (or number) of @p list in member @p name of @p o. @return its
// position, or -1 with the error recorded.
int
text_index(const JSONValue *o, const char *name, const char *const *list)
{
    JSONValue *v = json_object_get(o, name);
    if (!v) {
        json_error(o, "expecting '%s' field", name);
        return -1;
    }
    char buf[32];
    const char *s = nullptr;
    if (json_get_type(v) == JSON_TYPE_STRING) {
        s = json_get_string(v);
    } else {
        double d;
        if (json_get_double_value(v, &d) == 0) {
            // A number is turned into its shortest text form so that it compares equal to the
            // list: 0.5 becomes "0.5" and 20.0 becomes "20". Other JSON types leave s null, skip
            // the search and end in the error message.
            snprintf(buf, sizeof(buf), "%g", d);
            s = buf;
        }
    }
    for (int i = 0; s && list[i]; i++)
        if (!strcmp(s, list[i]))
            return i;
    char text[256];
    int n = snprintf(text, sizeof(text), "expected values are:");
    // snprintf returns the length it wanted, which can pass the end of the buffer. Checking n
    // before each append keeps the remaining size from wrapping around; a long list is merely cut
    // short.
    for (int i = 0; list[i] && n < (int)sizeof(text); i++)
        n += snprintf(text + n, sizeof(text) - (size_t)n, " \"%s\"", list[i]);
    json_error(v, "%s", text);
    return -1;
}

// Has three outcomes: 1 with the position in out, 0 when the member is absent or null, and -1 on
// error. Callers must read out only after 1, since it is not written otherwise.
int
prohibit_of(const JSONValue *uai, const char *key, const char *const *list, int *out)
{
    JSONValue *o = json_object_get(uai, key);
    if (!o || json_get_type(o) == JSON_TYPE_NULL)
        return 0;
    if (json_get_type(o) != JSON_TYPE_OBJECT) {
        json_error(o, "expecting an object");
        return -1;
    }
    const int i = text_index(o, "prohibit_timer", list);
    if (i < 0)
        return -1;
    *out = i;
    return 1;
}

} // namespace

int
nr_parse_ue_assistance(NrUeAssistCfg *u, const JSONValue *obj)
{
    // Sets the "not requested" state for everything before looking at the input, so a missing
    // section is a success with nothing enabled. Position 0 is a real timer value, hence the
    // separate markers.
    u->overheating_prohibit = u->max_cc_prohibit = u->max_bw_prohibit =
            u->max_mimo_layer_prohibit = NR_UAI_NOT_REQUESTED;
    u->release_pref_prohibit = 255;
    u->release_pref_delay = 0;
    u->rrm_meas_relaxation = 255;
    u->s_search_delta_p = u->t_search_delta_p = 0;
    JSONValue *uai = json_object_get(obj, "ue_assistance_information");
    if (!uai || json_get_type(uai) == JSON_TYPE_NULL)
        return 0;
    if (json_get_type(uai) != JSON_TYPE_OBJECT) {
        json_error(uai, "expecting an object");
        return -1;
    }
    struct {
        const char *key;
        const char *const *list;
        int8_t *out;
    } const simple[4] = {{"overheating_assistance", overheating_timers, &u->overheating_prohibit},
                         {"max_cc_preference", pref_timers, &u->max_cc_prohibit},
                         {"max_bw_preference", pref_timers, &u->max_bw_prohibit},
                         {"max_mimo_layer_preference", pref_timers, &u->max_mimo_layer_prohibit}};
    // The four plain preferences differ only in key, list and destination. An absent one is
    // skipped and keeps its marker.
    for (const auto &s : simple) {
        int i;
        const int r = prohibit_of(uai, s.key, s.list, &i);
        if (r < 0)
            return -1;
        if (r)
            *s.out = (int8_t)i;
    }
    int i;
    // Handled apart from the others because its list also accepts "infinity", stored as position
    // 14, and because it has an optional delay. The delay is read only once the object is known to
    // exist.
    const int r = prohibit_of(uai, "release_preference", release_timers, &i);
    if (r < 0)
        return -1;
    if (r) {
        u->release_pref_prohibit = (uint8_t)i;
        if (json_get_int_range_opt(json_object_get(uai, "release_preference"), "delay_timer", 0,
                                   3600000, 0, &u->release_pref_delay) < 0)
            return -1;
    }
    JSONValue *rr = json_object_get(uai, "rrm_meas_relaxation_reporting");
    if (rr && json_get_type(rr) != JSON_TYPE_NULL) {
        if (json_get_type(rr) != JSON_TYPE_OBJECT) {
            json_error(rr, "expecting an object");
            return -1;
        }
        // Both thresholds are mandatory once the object is present. They are validated before any
        // field is written, so the feature is never marked as requested with half of its settings.
        const int s = text_index(rr, "s_search_delta_p_stationary", s_search_values);
        if (s < 0)
            return -1;
        const int t = text_index(rr, "t_search_delta_p_stationary", t_search_values);
        if (t < 0)
            return -1;
        u->rrm_meas_relaxation = 1;
        u->s_search_delta_p = (uint8_t)s;
        u->t_search_delta_p = (uint8_t)t;
    }
    return 0;
}

void
nr_cell_parse_ue_assistance(NrCell *cell, const JSONValue *obj)
{
    if (nr_parse_ue_assistance(&cell->ue_assist, obj) < 0)
        json_fatal(obj);
}
