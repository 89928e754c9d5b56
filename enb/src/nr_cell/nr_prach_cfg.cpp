// Random access of an NR cell: the main PRACH of the PRACH BWP, the partial
// PRACH resources of other BWPs and of the SUL list, the PRACH sequence
// table shared with the demodulator, the preamble partition and the
// SSB-to-RO association, the two-step RACH on shared ROs with its msgA
// PUSCH configurations, the feature partitions and their priorities, the
// contention-free preambles, the PDCCH-order PRACH and the SUL use.
#include "enb/nr_cell/nr_prach_cfg.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Callers of the enum lookups store the index of the matching entry, not its value, so the order
// of these tables matters. Here the index doubles as a shift count: entry 2 is 4, which is 1 << 2.
// Inserting or reordering values would break every n_rb << fdm_idx below.
constexpr int16_t fdm_values[4] = {1, 2, 4, 8};
constexpr int16_t trans_max_values[11] = {3, 4, 5, 6, 7, 8, 10, 20, 50, 100, 200};
constexpr int16_t ramping_values[4] = {0, 2, 4, 6};
constexpr int16_t rar_window_values[8] = {1, 2, 4, 8, 10, 20, 40, 80};
constexpr int16_t cr_timer_values[8] = {8, 16, 24, 32, 40, 48, 56, 64};
constexpr int16_t msgb_window_values[10] = {1, 2, 4, 8, 10, 20, 40, 80, 160, 320};
// With two SSBs per occasion the parser offers just the first 8 entries, which caps the value at
// 32, half of the 64 preambles. The ascending order is what makes that cut work.
constexpr int16_t cb_preamble_values[16] = {4,  8,  12, 16, 20, 24, 28, 32,
                                            36, 40, 44, 48, 52, 56, 60, 64};
// How much of this table is selectable depends on dmrs_max_len: length 1 admits the first three
// entries, length 2 all four.
constexpr int16_t dmrs_port_values[4] = {1, 2, 4, 8};

// Being noreturn, this lets callers use the allocated pointer right after the check without
// another branch.
[[noreturn]] void
prach_oom()
{
    config_error_exit("NR cell: out of memory");
}

// A check of this file: the text against @p v (or alone), status 1.
[[noreturn]] __attribute__((format(printf, 2, 3))) void
fail(const JSONValue *v, const char *fmt, ...)
{
    // Longer messages are cut at 511 characters by vsnprintf rather than overflowing.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (v)
        json_error_print(v, "%s", buf);
    else
        fprintf(stderr, "%s\n", buf);
    exit(1);
}

// Picks the node an error message should point at. When the key is absent, because its value came
// from a default or was computed, the enclosing object is reported instead. A null object gives
// null, which fail() turns into a plain stderr message.
const JSONValue *
key_or(const JSONValue *o, const char *name)
{
    const JSONValue *v = o ? json_object_get(o, name) : nullptr;
    return v ? v : o;
}

// Each restricted type is accepted under two spellings that map to the same number, so both forms
// compare equal later in the sequence table. The default is used just for the optional variant;
// with mandatory set, def is ignored.
int
restricted_set(const JSONValue *o, const char *name, int def, bool mandatory)
{
    if (mandatory)
        return json_get_enum_fatal(o, name, "unrestricted_set", 0, "restricted_set_type_a", 1,
                                   "unrestricted_set_type_a", 1, "restricted_set_type_b", 2,
                                   "unrestricted_set_type_b", 2, nullptr);
    return json_get_enum_opt_fatal(o, name, def, "unrestricted_set", 0, "restricted_set_type_a",
                                   1, "unrestricted_set_type_a", 1, "restricted_set_type_b", 2,
                                   "unrestricted_set_type_b", 2, nullptr);
}

// Restricted sets exist for the 839-long sequences only (TS 38.211
// 6.3.3.1).
void
check_restricted_set(const NrCell *cell, const JSONValue *o, int rs)
{
    // Index 0 of l_ra_idx stands for the 839-long sequences, so the caller must have settled
    // l_ra_idx before calling this.
    if (rs != 0 && cell->prach.l_ra_idx != 0)
        json_error_fatal(key_or(o, "restricted_set_config"),
                         "restricted sets are only defined for 839-long preambles");
}

// Length of the preamble sequence in use. Callers allow root indexes up to this length minus 2, so
// 139 gives 0 to 137 and 839 gives 0 to 837.
int
l_ra_len(const NrCell *cell)
{
    return lte_prach_n_zc_table[cell->prach.l_ra_idx];
}

// Start of a region of @p need RBs in a BWP when the configuration says -1:
// past the PUCCH RBs of the lower band edge, or at 0 when that leaves no room.
int
auto_start(int pucch_rbs, int need, int bwp_rbs)
{
    // Half of the PUCCH RBs, rounded up, is taken as the lower edge. With 5 PUCCH RBs the edge is
    // 3, so a need of 12 fits a 51 RB BWP at 3, but in a 14 RB BWP 3 + 12 exceeds 14 and the start
    // becomes 0.
    const int w = (pucch_rbs + 1) / 2;
    return w + need > bwp_rbs ? 0 : w;
}

// The sequence-table entry of (zcz, restricted set, root), added when new.
int
seq_entry(NrCell *cell, const JSONValue *o, int zcz, int rs, int root)
{
    // Entry 0 must already hold the main sequence, since new entries are cloned from it. Reusing
    // an equal triple keeps the table short and lets the caller recognise the main sequence by a
    // result of 0.
    NrPrachCfg *p = &cell->prach;
    for (int i = 0; i < p->n_seq; i++)
        if (p->seq[i].zcz_config == zcz && p->seq[i].restricted_set == rs &&
            p->seq[i].root_sequence_index == root)
            return i;
    if (p->n_seq >= NR_PRACH_MAX_SEQ)
        fail(o, "Too many different PRACH sequences");
    // Format, subcarrier spacing and sequence length come from the main entry by copying it whole;
    // just the three fields of the key are then replaced. Partial PRACH resources therefore cannot
    // differ from the main one in format.
    PrachConf *s = &p->seq[p->n_seq];
    *s = p->seq[0];
    s->zcz_config = (uint8_t)zcz;
    s->restricted_set = (uint8_t)rs;
    s->root_sequence_index = (uint16_t)root;
    return p->n_seq++;
}

int
ul_slots_per_frame(const NrCell *cell)
{
    // A frame is 10 ms and a slot lasts 1 ms >> mu, so mu 1 gives 20 slots.
    return 10 << cell->ul_mu;
}

// PDCCH-order PRACH of the PRACH BWP.
void
parse_pdcch_order(NrCell *cell, const JSONValue *o)
{
    // Relies on ra_cf_preamble_count and the transmitted SSB bitmap being final, so it has to
    // follow the computation of the contention-free range. Without an object the structure stays
    // zeroed with ssb_index -1 and configured 0.
    NrPdcchOrderPrach *po = &cell->prach.pdcch_order;
    memset(po, 0, sizeof(*po));
    po->sul_ind = 0;
    po->ssb_index = -1;
    if (!o)
        return;
    if (json_get_type(o) != JSON_TYPE_OBJECT)
        json_error_fatal(o, "object expected");
    po->preamble_type = (uint8_t)json_get_enum_fatal(o, "preamble_type", "cb_random", 1,
                                                     "cb_given", 2, "cf_given", 3, nullptr);
    if (po->preamble_type == 3 && cell->ra_cf_preamble_count <= 0)
        fail(key_or(o, "preamble_type"), "There is no contention-free preambles available");
    // Dedicating the sole contention-based preamble of an SSB would leave none for ordinary
    // contention-based access.
    if (po->preamble_type == 2 && cell->prach.cb_preambles_per_ssb == 1)
        fail(key_or(o, "preamble_type"), "Cannot use a single dedicated contention-based preamble");
    po->sul_ind = (int8_t)json_get_enum_opt_fatal(o, "sul_ind", 0, "last", -1, "normal_ul", 0,
                                                  "sul", 1, nullptr);
    po->ssb_index = (int8_t)json_get_int_range_opt_fatal(o, "ssb_index", -1, cell->ssb_l - 1, -1);
    // The test for -1 comes first because a negative shift count is undefined. Bit i of the bitmap
    // says whether SSB i is transmitted.
    if (po->ssb_index >= 0 && !((cell->ssb_bitmap >> po->ssb_index) & 1))
        fail(key_or(o, "ssb_index"), "ssb_index must correspond to a transmitted SSB");
    po->prach_mask_index = (uint8_t)json_get_int_range_opt_fatal(o, "prach_mask_index", 0, 15, 0);
    po->configured = 1;
}

// The two-step ROs of the shared-RO configuration.
void
build_two_step_ros(NrCell *cell, NrTwoStepRach *ts)
{
    const NrPrachCfg *p = &cell->prach;
    // r is the number of consecutive occasions that serve one SSB, and the mask selects among them
    // by position.
    const int f_count = 1 << p->fdm_idx, r = p->ro_per_ssb, m = ts->ssb_mask_index;
    // Sized for the case where the mask keeps every occasion; ro_count tells how many entries are
    // really filled.
    ts->ro = static_cast<NrTwoStepRo *>(
            tvk_mallocz(sizeof(NrTwoStepRo) * (size_t)(p->n_occ * f_count)));
    if (!ts->ro)
        prach_oom();
    ts->ro_count = 0;
    ts->total_preambles = 0;
    for (int o = 0; o < p->n_occ; o++)
        for (int f = 0; f < f_count; f++) {
            // Occasions are numbered in frequency first, then in time. With two in frequency,
            // occasion 1 at position 0 gets index 2. The msgA mapping gets the time occasion back
            // with ro >> fdm_idx, so both sides must keep this order.
            const int idx = f + o * f_count;
            bool keep = true;
            // Mask 0 keeps all. Masks 1 to 8 keep one position per SSB: with r = 4 and mask 2,
            // indexes 1, 5, 9 and so on remain. From 9 up the parity decides: 9 keeps the even
            // zero-based positions, 10 the odd ones.
            if (m >= 1 && m <= 8)
                keep = idx % r == m - 1;
            else if (m >= 9)
                keep = (m & 1) != ((idx % r) & 1);
            if (!keep)
                continue;
            NrTwoStepRo *e = &ts->ro[ts->ro_count++];
            e->ro = idx;
            e->fdm = (uint8_t)f;
            // Each msgA configuration has its own slot in unit. Minus one marks the slots that no
            // configuration has been bound to yet.
            for (int16_t &u : e->unit)
                u = -1;
            ts->total_preambles += ts->preambles_per_ro;
        }
}

// A new msgA configuration (based on @p base or not) bound to the ROs.
int
add_msga(NrCell *cell, const NrUlBwp *bwp, const JSONValue *o, const NrMsgaConfig *base)
{
    // The table is shared by all BWPs and feature partitions of the cell, so each caller that
    // brings its own msga_pusch uses up one entry.
    NrTwoStepRach *ts = &cell->two_step;
    if (ts->n_msga >= NR_MAX_MSGA_CONFIG)
        fail(o, "Too many different MSGA config are present in the cell (max %d)",
             NR_MAX_MSGA_CONFIG);
    const int idx = ts->n_msga;
    // The new slot is cleared by the parser, while base, when given, lies in an earlier slot of
    // the same array and so stays readable during the parse.
    if (nr_parse_msga_config(cell, &ts->msga[idx], base, bwp, o) < 0)
        exit(1);
    // The count has to grow before the binding, which asserts that idx is below n_msga.
    ts->n_msga++;
    if (nr_bind_two_steps_prach_msga_mapping(cell, ts, o, idx) < 0)
        exit(1);
    return idx;
}

// Two-step RACH of the PRACH BWP.
void
parse_two_step(NrCell *cell, const NrUlBwp *bwp, const JSONValue *o)
{
    // Needs the complete main PRACH: the preamble partition, the occasion list and the FDM index
    // are all read here or in the calls below.
    NrPrachCfg *p = &cell->prach;
    NrTwoStepRach *ts = &cell->two_step;
    if (cell->direct_to_cell)
        fail(o, "2 steps PRACH is not supported with Direct-To-Cell operation");
    const JSONValue *sro = json_object_get(o, "shared_ro");
    const JSONValue *sep = json_object_get(o, "separate_ro");
    if (sro && sep)
        fail(sep, "2-steps RACH is configured with either shared_ro or separate_ro");
    if (sep)
        fail(sep, "separate_ro is not yet supported for 2-steps RACH");
    sro = json_get_object_fatal(o, "shared_ro");
    ts->shared_ro = 1;
    // Two-step preambles are taken from what the four-step partition leaves. This check also keeps
    // the range below from being empty: with 64 preambles per SSB and 56 contention-based, 1 to 8
    // may be asked for.
    if (p->cb_preambles_per_ssb >= p->preambles_per_ssb)
        fail(sro, "4 steps PRACH configuration doesn't leave enough non-CBRA preambles for 2 "
                  "steps RACH with shared RACH occasion");
    ts->cb_per_ssb_per_sro = (uint8_t)json_get_int_range_fatal(
            sro, "cb_preambles_per_ssb_per_sro", 1, p->preambles_per_ssb - p->cb_preambles_per_ssb);
    ts->ssb_mask_index = 0;
    // Indexes 0 and 1 mean 1/8 and 1/4 SSB per occasion, that is 8 or 4 occasions per SSB. For the
    // other ratios the mask stays 0 and no occasion is filtered out.
    if (p->ssb_per_ro_idx <= 1) {
        ts->ssb_mask_index = (uint8_t)json_get_int_range_opt_fatal(sro, "ssb_mask_index", 0, 15, 0);
        // Masks 1 to 8 name a single occasion of the SSB, so with 4 occasions per SSB mask 5 would
        // match nothing and is refused. Values of 9 and above go by parity and are not limited
        // here.
        if (ts->ssb_mask_index >= 1 && ts->ssb_mask_index <= 8 &&
            ts->ssb_mask_index > p->ro_per_ssb)
            fail(key_or(sro, "ssb_mask_index"),
                 "ssb_mask_index should be lower than the number of RACH occasions per SSB (%d)",
                 p->ro_per_ssb);
    }
    // Stored with an offset of 156 so that it fits an unsigned byte: -156 becomes 0 and -30
    // becomes 126.
    ts->msga_rsrp_threshold =
            (uint8_t)(json_get_int_range_fatal(o, "msga_rsrp_threshold", -156, -30) + 156);
    const int w = msgb_window_values[json_get_enum_int_fatal(o, "msgb_response_window",
                                                             msgb_window_values, 10)];
    // The window counts slots, so the 40 ms limit scales with the numerology. At mu 1 it is 80
    // slots: 80 passes and 160 is refused.
    if (w > (40 << cell->ul_mu))
        fail(key_or(o, "msgb_response_window"), "msgb_response_window is more than 40ms");
    ts->msgb_window = (uint16_t)w;
    // Records a window longer than one frame. At mu 1 a frame is 20 slots, so 20 leaves this at 0
    // and 40 sets it.
    ts->msgb_window_over_10ms = w > (10 << cell->ul_mu);
    // The msgB defaults follow the RAR settings, brought into the range accepted for msgB: a
    // larger MCS is capped at 16, and an out-of-range scaling falls back to 0.
    const int def_mcs = cell->pdsch.rar_mcs <= 16 ? cell->pdsch.rar_mcs : 16;
    ts->msgb_mcs = (uint8_t)json_get_int_range_opt_fatal(o, "msgb_mcs", 0, 16, def_mcs);
    const int def_sc = cell->pdsch.rar_tb_scaling <= 2 ? cell->pdsch.rar_tb_scaling : 0;
    ts->msgb_tb_scaling = (uint8_t)json_get_int_range_opt_fatal(o, "msgb_tb_scaling", 0, 2, def_sc);
    // An occasion shared by several SSBs carries the two-step preambles of each of them: 4 per SSB
    // with 2 SSBs per occasion makes 8.
    ts->preambles_per_ro = (uint8_t)(ts->cb_per_ssb_per_sro * p->ssb_per_ro);
    ts->first_preamble = p->cb_preambles_per_ssb;
    // The occasion list and total_preambles must exist before add_msga, because the binding
    // distributes exactly these over the PUSCH units.
    build_two_step_ros(cell, ts);
    const JSONValue *mp = json_object_get(o, "msga_pusch");
    if (!mp)
        fail(o, "msga_pusch configuration is mandatory");
    // Starting from zero guarantees that the configuration of the PRACH BWP gets index 0, which
    // nr_parse_prach_bwp_extra uses as the shared default of the other BWPs.
    ts->n_msga = 0;
    add_msga(cell, bwp, mp, nullptr);
    // Set last, once the mapping is in place. The feature parser and the other BWPs test this flag
    // before relying on the two-step data.
    ts->enabled = 1;
}

// Feature partitions of @p bwp.
void
parse_features(NrCell *cell, NrUlBwp *bwp, const JSONValue *bwp_obj)
{
    // Partitions are laid out per SSB after the contention-based and two-step preambles. The
    // caller must have set features.msga_cfg_idx beforehand, as partitions inherit from it.
    const NrPrachCfg *p = &cell->prach;
    const NrTwoStepRach *ts = &cell->two_step;
    NrBwpPrachFeatures *fs = &bwp->features;
    const JSONValue *list = json_object_get(bwp_obj, "prach_feature_preambles_list");
    int next = p->cb_preambles_per_ssb;
    // Two-step preambles sit directly behind the four-step ones: 8 contention-based plus 4
    // two-step make the first free preamble 12.
    if (ts->enabled && ts->first_preamble + ts->cb_per_ssb_per_sro > next)
        next = ts->first_preamble + ts->cb_per_ssb_per_sro;
    // Stored even when there is no partition list, because the contention-free range is derived
    // from it afterwards.
    fs->preamble_end = next;
    if (!list)
        return;
    if (json_get_type(list) != JSON_TYPE_ARRAY)
        json_error_fatal(list, "Expected array type");
    const int n = json_get_array_len_range_fatal(list, 0, NR_MAX_FEATURE_PARTITIONS);
    const bool redcap_only = bwp->access == NR_UL_BWP_ACCESS_REDCAP;
    if (redcap_only && n < 2)
        fail(list, "In a Redcap-only BWP, at least 2 elements are expected");
    bool has_msg3_rep = false;
    for (int i = 0; i < n; i++) {
        const JSONValue *e = json_array_get(list, i);
        if (json_get_type(e) != JSON_TYPE_OBJECT)
            json_error_fatal(e, "object expected");
        NrPrachFeature *f = &fs->part[i];
        memset(f, 0, sizeof(*f));
        // Zero is a valid configuration index, so the cleared structure needs an explicit marker
        // for "none".
        f->msga_cfg_idx = -1;
        JSONValue *fc = json_get_array_fatal(e, "feature_combination");
        const int nf = json_get_array_len_range_fatal(fc, 1, 4);
        for (int k = 0; k < nf; k++) {
            const int b = json_get_enum_value_fatal(json_array_get(fc, k), "redcap",
                                                    NR_FEATURE_REDCAP, "sdt", NR_FEATURE_SDT,
                                                    "msg3_rep", NR_FEATURE_MSG3_REP, "eredcap",
                                                    NR_FEATURE_EREDCAP, nullptr);
            // Features are collected as bits, so naming one twice in a combination has no further
            // effect.
            f->mask |= (uint8_t)b;
        }
        if ((f->mask & NR_FEATURE_REDCAP) && (f->mask & NR_FEATURE_EREDCAP))
            fail(fc, "The 'redcap' or 'eredcap' feature shall not be present in the same "
                     "partition");
        if (redcap_only && !(f->mask & (NR_FEATURE_REDCAP | NR_FEATURE_EREDCAP)))
            fail(fc, "In a Redcap-only BWP, the 'redcap' or 'eredcap' feature shall be present "
                     "in all partitions");
        // By default a partition starts where the previous one ended. The upper bound includes
        // preambles_per_ssb itself, so that a default pointing just past the last preamble gets
        // through here and meets the clearer error below.
        const int start =
                json_get_int_range_opt_fatal(e, "preamble_start", 0, p->preambles_per_ssb, next);
        if (start >= p->preambles_per_ssb)
            json_error_fatal(key_or(e, "preamble_start"), "no preamble left after %d", start);
        f->preamble_start = (uint8_t)start;
        // Bounding the size by what remains after start keeps the partition inside the SSB's
        // share: with 64 preambles and a start of 56, at most 8 are accepted.
        f->preambles_per_ssb = (uint8_t)json_get_int_range_fatal(e, "preambles_per_ssb", 1,
                                                                 p->preambles_per_ssb - start);
        if (json_object_get(e, "rsrp_threshold")) {
            // The flag is needed because a stored 0 is a real threshold, namely -156.
            f->rsrp_present = 1;
            f->rsrp = (uint8_t)(json_get_int_range_fatal(e, "rsrp_threshold", -156, -30) + 156);
        }
        const JSONValue *tso = json_object_get(e, "two_steps_prach");
        if (tso) {
            if (fs->msga_cfg_idx < 0)
                fail(tso, "A two_steps_prach configuration must be present in the UL BWP");
            if (f->mask & NR_FEATURE_MSG3_REP)
                fail(tso, "two_steps cannot be configured for a partition with msg3_rep feature");
            f->two_step = 1;
            const JSONValue *mp = json_object_get(tso, "msga_pusch");
            // A partition with its own msga_pusch gets a new table entry whose missing keys
            // default to the BWP's configuration. Without one it refers to the BWP's entry itself,
            // and no table space is used.
            f->msga_cfg_idx = (int8_t)(mp ? add_msga(cell, bwp, mp,
                                                     &cell->two_step.msga[fs->msga_cfg_idx])
                                          : fs->msga_cfg_idx);
            fs->count_two_step++;
        }
        // The SUL keys are looked at just for a cell that serves as SUL. Elsewhere the mask stays
        // empty and sul_only stays 0.
        if (cell->sul_config.type == NR_SUL_SERVE) {
            JSONValue *sl = nullptr;
            const JSONValue *slv = json_object_get(e, "sul_prach_index_list");
            if (slv && json_get_type(slv) != JSON_TYPE_ARRAY)
                json_error_fatal(slv, "Expected array type");
            sl = const_cast<JSONValue *>(slv);
            if (sl) {
                if (p->sul_prach_count <= 0)
                    json_error_fatal(sl, "no sul_prach entry to refer to");
                for (int k = 0; k < json_array_length(sl); k++) {
                    // One bit per entry of the cell's sul_prach list, spread over 64-bit words:
                    // index 70 sets bit 6 of word 1. The range check ties each index to an entry
                    // already parsed by nr_parse_prach.
                    const int x = json_get_array_int_range_fatal(sl, k, 0, p->sul_prach_count - 1);
                    f->sul_prach_mask[x / 64] |= UINT64_C(1) << (x % 64);
                }
                f->sul_only = (uint8_t)json_get_bool_opt_fatal(e, "sul_prach_only", 0);
            }
        }
        // Partitions confined to SUL PRACH resources are left out, so this mask holds the features
        // usable on the normal uplink. It is later merged into the cell's feature_mask.
        if (!f->sul_only)
            fs->nonsul_mask |= f->mask;
        has_msg3_rep |= (f->mask & NR_FEATURE_MSG3_REP) != 0;
        // The next default start follows this partition even if it was placed by hand, whereas
        // preamble_end keeps the highest end seen. With ends at 20 and then 16, next is 16 and
        // preamble_end stays 20.
        next = start + f->preambles_per_ssb;
        if (next > fs->preamble_end)
            fs->preamble_end = next;
        fs->count = i + 1;
    }
    // Message 3 repetition has to be consistent both ways: a BWP that enables it needs a partition
    // to signal it, and such a partition needs it enabled. An empty list escapes the first test,
    // since there are no partitions to signal anything.
    if (bwp->msg3_rep_num > 0 && n > 0 && !has_msg3_rep)
        fail(list, "At least one element of prach_feature_preambles_list should have the "
                   "msg3_rep feature when msg3_repetition_number is greater than 1 in the BWP\n");
    if (has_msg3_rep && bwp->msg3_rep_num == 0)
        fail(list, "If at least one element of prach_feature_preambles_list has the msg3_rep "
                   "feature set, msg3_repetition_number should be greater than 1 in the BWP\n");
}

// Starts from a copy of def, so a missing object or key keeps the inherited choice. PUCCH has no
// "both" value, unlike PUSCH and SRS.
int
parse_channels(NrSulChannels *c, const JSONValue *o, const NrSulChannels *def)
{
    *c = *def;
    if (!o)
        return 0;
    c->pucch = (uint8_t)json_get_enum_opt_fatal(o, "pucch", def->pucch, "normal_only", 0,
                                                "sul_only", 1, nullptr);
    c->pusch = (uint8_t)json_get_enum_opt_fatal(o, "pusch", def->pusch, "normal_only", 0,
                                                "sul_only", 1, "both", 2, nullptr);
    c->srs = (uint8_t)json_get_enum_opt_fatal(o, "srs", def->srs, "normal_only", 0, "sul_only", 1,
                                              "both", 2, nullptr);
    return 0;
}

} // namespace

/* ---- Main PRACH ---- */

void
nr_parse_prach(NrCell *cell, NrUlBwp *bwp, const JSONValue *bwp_obj, const JSONValue *pr)
{
    // Order matters throughout: the table row gives the format, the format gives the sequence
    // length and occupancy, and these bound the frequency position and the root index. Partial
    // PRACH, two-step and feature parsing all build on the fields set here.
    NrPrachCfg *p = &cell->prach;
    p->table = cell->fr2     ? NR_PRACH_TABLE_FR2
               : cell->is_tdd ? NR_PRACH_TABLE_FR1_UNPAIRED
                              : NR_PRACH_TABLE_FR1_PAIRED;
    p->row = nr_get_prach_config_row(p->table, cell->prach_config_index);
    if (!p->row)
        json_error_fatal(key_or(pr, "prach_config_index"), "invalid PRACH configuration");
    const NrPrachConfigRow *row = p->row;
    // Depends on the enum listing the short formats from A1 onwards, after all the long ones.
    p->is_short = row->format >= PRACH_FMT_A1;
    p->prach_mu = p->is_short ? cell->msg1_scs : 0;

    // L_RA: the long formats use 839.
    p->l_ra_idx = 0;
    if (p->is_short) {
        // Defaults to 139. The longer 571 and 1151 sequences are tied to one spacing each,
        // prach_mu 1 and prach_mu 0 respectively, which the next check enforces.
        p->l_ra_idx = (uint8_t)json_get_enum_opt_fatal(pr, "l_ra", 1, "139", 1, "571", 2, "1151",
                                                       3, nullptr);
        if ((p->l_ra_idx == 2 && p->prach_mu != 1) || (p->l_ra_idx == 3 && p->prach_mu != 0))
            fail(key_or(pr, "l_ra"), "incompatible msg1_subcarrier_spacing and l_ra");
    }
    // Time and frequency occupancy of one preamble.
    if (nr_prach_get_occupancy(&p->duration_slots, &p->n_rb, &p->n_symb, row->format, p->prach_mu,
                               p->l_ra_idx, cell->ul_mu) < 0)
        fail(key_or(pr, "prach_config_index"), "inconsistent PRACH format and subcarrier spacing");
    // For long formats the duration comes from the symbol count computed just above, so the
    // occupancy call has to stay ahead of this line.
    const int duration = p->is_short ? row->duration : p->n_symb;
    if (nr_build_prach_occasions(&p->occ, &p->n_occ, &p->slot_index, row, cell->fr2, p->prach_mu,
                                 duration, cell->ul_mu, cell->is_tdd ? cell->tdd.ul_symbs : nullptr) <
        0)
        prach_oom();
    // A TDD pattern can rule out each candidate occasion of the row. Later code divides the
    // occasions among SSBs and assumes that at least one exists.
    if (p->n_occ == 0)
        fail(key_or(pr, "prach_config_index"),
             "there must be at least one PRACH in non-DL symbols");
    const RfPort *port = cell->cell_common.rf_port;
    // A short preamble at prach_mu 1 needs a rate multiplier divisible by 4, at prach_mu 0 one
    // divisible by 2. Cells without an RF port skip the test.
    if (p->is_short && port && port->rate_mult % (1 << (p->prach_mu + 1)) != 0)
        config_error_exit("sample_rate_num must be a multiple of 2^(prach_mu+1)");

    // Frequency position.
    p->fdm_idx = (uint8_t)json_get_enum_int_fatal(pr, "msg1_fdm", fdm_values, 4);
    // Total RBs of all frequency-multiplexed occasions: 12 RBs with msg1_fdm 4 give 48. The test
    // against the BWP size also keeps the upper bound of the start range from going negative.
    const int need = p->n_rb << p->fdm_idx;
    if (need > bwp->rb_count)
        fail(key_or(pr, "msg1_fdm"), "not enough BWP bandwidth for PRACH");
    int start = json_get_int_range_fatal(pr, "msg1_frequency_start", -1, bwp->rb_count - need);
    if (start < 0)
        start = auto_start(bwp->pucch.n_rb_max, need, bwp->rb_count);
    // Configured relative to the BWP but stored as an absolute RB, so that resources of different
    // BWPs can be compared directly.
    p->first_rb = (uint16_t)(bwp->rb_start + start);

    // Sequences, power, windows.
    p->zcz = (uint8_t)json_get_int_range_fatal(pr, "zero_correlation_zone_config", 0, 15);
    int tp;
    if (nr_json_get_p0(pr, "preamble_received_target_power", -60, &tp) < 0)
        json_fatal(pr);
    p->target_power = (int16_t)tp;
    p->trans_max_idx =
            (uint8_t)json_get_enum_int_fatal(pr, "preamble_trans_max", trans_max_values, 11);
    p->ramping_step_idx =
            (uint8_t)json_get_enum_int_fatal(pr, "power_ramping_step", ramping_values, 4);
    p->rar_window_idx =
            (uint8_t)json_get_enum_int_fatal(pr, "ra_response_window", rar_window_values, 8);
    p->rar_window = (uint16_t)rar_window_values[p->rar_window_idx];
    // The window is in slots: at mu 0 the limit is 10, so 20 is refused, while at mu 1 the limit
    // is 20 and it passes.
    if (p->rar_window > (10 << cell->ul_mu))
        fail(key_or(pr, "ra_response_window"), "ra_response_window is more than 10ms");
    p->restricted_set = (uint8_t)restricted_set(pr, "restricted_set_config", 0, true);
    check_restricted_set(cell, pr, p->restricted_set);
    // Read from the BWP object, not from the PRACH object like its neighbours. The upper bound
    // depends on l_ra_idx, which must be known by now.
    p->root_seq_idx = (uint16_t)json_get_int_range_fatal(bwp_obj, "root_sequence_index", 0,
                                                         l_ra_len(cell) - 2);
    p->cr_timer_idx = (uint8_t)json_get_enum_int_fatal(pr, "ra_contention_resolution_timer",
                                                       cr_timer_values, 8);
    p->cr_timer = (uint8_t)cr_timer_values[p->cr_timer_idx];
    if (json_object_get(pr, "prach_detect_threshold")) {
        p->detect_threshold_set = 1;
        p->detect_threshold = (float)json_get_double_fatal(pr, "prach_detect_threshold");
    }

    // Preamble partition.
    p->ssb_per_ro_idx = (uint8_t)json_get_enum_fatal(pr, "ssb_per_prach_occasion", "1/8", 0, "1/4",
                                                     1, "1/2", 2, "1", 3, "2", 4, "4", 5, "8", 6,
                                                     "16", 7, nullptr);
    const int z = p->ssb_per_ro_idx;
    // Up to two SSBs per occasion the count comes from the table in steps of 4, and
    // cb_preambles_field holds the table index. For 4, 8 and 16 SSBs it is a plain number up to
    // 16, 8 and 4, and the field holds the value itself.
    if (z <= 4) {
        const int i = json_get_enum_int_fatal(pr, "cb_preambles_per_ssb", cb_preamble_values,
                                              z == 4 ? 8 : 16);
        p->cb_preambles_field = (uint8_t)i;
        p->cb_preambles_per_ssb = (uint8_t)cb_preamble_values[i];
    } else {
        const int v = json_get_int_range_fatal(pr, "cb_preambles_per_ssb", 1, 16 >> (z - 5));
        p->cb_preambles_field = (uint8_t)v;
        p->cb_preambles_per_ssb = (uint8_t)v;
    }
    p->total_preambles =
            (uint8_t)json_get_int_range_opt_fatal(pr, "total_number_of_ra_preambles", 1, 64, 64);
    // The ratio is split into two integers of which at least one is 1: index 1 (1/4) gives 1 SSB
    // per occasion and 4 occasions per SSB, index 5 gives 4 and 1.
    p->ssb_per_ro = (uint8_t)(z >= 3 ? 1 << (z - 3) : 1);
    p->ro_per_ssb = (uint8_t)(z >= 3 ? 1 : 1 << (3 - z));
    // SSBs sharing an occasion split its preambles evenly, rounded down: 64 over 4 SSBs leaves 16
    // each. When an SSB has one or more occasions of its own, it can use the full total in each.
    p->preambles_per_ssb = (uint8_t)(z >= 4 ? p->total_preambles / p->ssb_per_ro : p->total_preambles);
    // The earlier limits assume 64 preambles, so a smaller total can still fall short: a total of
    // 32 with one SSB per occasion cannot hold 36.
    if (p->cb_preambles_per_ssb > p->preambles_per_ssb)
        fail(key_or(pr, "cb_preambles_per_ssb"),
             "cb_preambles_per_ssb (%d) exceeds the preambles per SSB (%d)",
             p->cb_preambles_per_ssb, p->preambles_per_ssb);
    // Needs the final occasion count, FDM and SSB ratio, so it comes after all of them. The result
    // is an exponent: the association period is 1 << assoc_exp PRACH periods.
    p->assoc_exp = (uint8_t)nr_prach_assoc_exp(p->n_occ, 1 << p->fdm_idx, p->ssb_per_ro,
                                               p->ro_per_ssb, cell->nz_ssb_index_count, row->x);

    // Direct-To-Cell service.
    if (cell->direct_to_cell) {
        if (p->cr_timer != 64)
            fail(key_or(pr, "ra_contention_resolution_timer"),
                 "ra_contention_resolution_timer should be set to 64 for Direct-To-Cell "
                 "operation");
        if (p->cb_preambles_per_ssb != 1)
            fail(key_or(pr, "cb_preambles_per_ssb"),
                 "cb_preambles_per_ssb should be 1 for Direct-To-Cell operation");
        // The row's x is the PRACH period in frames of 10 ms, so 8 frames make 80 ms.
        if (row->x < 8)
            fail(key_or(pr, "prach_config_index"),
                 "PRACH periodicity should be at least 80ms for Direct-To-Cell operation");
    }

    // The main sequence is entry 0.
    PrachConf *s = &p->seq[0];
    // Has to be filled before any partial resource is parsed: seq_entry clones this entry, and an
    // index of 0 there means "same sequence as the main PRACH".
    memset(s, 0, sizeof(*s));
    s->format = row->format;
    s->prach_mu = p->prach_mu;
    s->prach_n_zc_index = p->l_ra_idx;
    s->zcz_config = p->zcz;
    s->restricted_set = p->restricted_set;
    s->root_sequence_index = p->root_seq_idx;
    p->n_seq = 1;

    // Partial configurations of a cell that serves as SUL.
    if (cell->sul_config.type == NR_SUL_SERVE &&
        nr_parse_sul_prach(cell, bwp, json_object_get(pr, "sul_prach")) < 0)
        exit(1);
}

int
nr_prach_assoc_exp(int ro_per_period, int fdm, int ssb_per_ro, int ro_per_ssb, int n_ssb,
                   int period_frames)
{
    // Finds the smallest k for which 1 << k PRACH periods hold enough occasions to serve each SSB
    // once. With 2 occasions per period, no FDM, a one-to-one ratio and 8 SSBs, capacity goes 2,
    // 4, 8 and the result is 2.
    int k = 0;
    while ((int64_t)((ro_per_period * fdm) << k) * ssb_per_ro < (int64_t)n_ssb * ro_per_ssb) {
        // Stops once the association period has reached 16 frames, even if some SSBs do not fit. A
        // period of 1 frame can thus double four times, and one of 16 not at all.
        if ((period_frames << k) > 15)
            break;
        k++;
    }
    return k;
}

int
nr_prach_ro_ssb(const NrCell *cell, int ro, int *n_ssb)
{
    // Maps an occasion index within the association period to the first SSB it serves and the
    // number of SSBs. The SSB is an ordinal among the transmitted ones, not its index in the
    // burst.
    const NrPrachCfg *p = &cell->prach;
    const int total = (p->n_occ << p->fdm_idx) << p->assoc_exp;
    const int e = cell->nz_ssb_index_count, pp = p->ssb_per_ro, r = p->ro_per_ssb;
    // Occasions needed to go through all SSBs once. Five SSBs at two per occasion take 3, and two
    // SSBs at four occasions each take 8.
    const int cycle = pp > 1 ? (e + pp - 1) / pp : e * r;
    *n_ssb = 0;
    // Occasions left over after the last whole cycle serve no SSB. With 8 in total and a cycle of
    // 3, indexes 6 and 7 return -1. The test on cycle covers a cell without SSBs and also guards
    // the modulo that follows.
    if (ro < 0 || cycle <= 0 || ro >= (total / cycle) * cycle)
        return -1;
    const int pos = ro % cycle;
    if (r > 1) {
        *n_ssb = 1;
        // Consecutive occasions belong to the same SSB: with 4 per SSB, position 5 gives SSB 1.
        return pos / r;
    }
    // The last occasion of a cycle may serve fewer SSBs than the others. For 5 SSBs at two per
    // occasion, position 2 starts at SSB 4 and reports a count of 1.
    const int first = pos * pp;
    *n_ssb = e - first < pp ? e - first : pp;
    return first;
}

/* ---- Partial PRACH and the SUL list ---- */

int
nr_parse_prach_partial(NrCell *cell, int bwp_start, int bwp_rbs, int pucch_rbs, const JSONValue *o,
                       NrPrachPartial *r)
{
    // Describes a resource as a difference from the main PRACH: each key left out takes the main
    // value, while format, sequence length and RB count per occasion cannot be changed.
    // nr_parse_prach must therefore have filled the main fields and sequence entry 0.
    const NrPrachCfg *p = &cell->prach;
    memset(r, 0, sizeof(*r));
    r->fdm_idx = (uint8_t)json_get_enum_int_opt_fatal(o, "msg1_fdm", fdm_values, 4,
                                                      fdm_values[p->fdm_idx]);
    const int need = p->n_rb << r->fdm_idx;
    if (need > bwp_rbs)
        fail(key_or(o, "msg1_fdm"), "not enough BWP bandwidth for PRACH");
    // The main start when it lies in this BWP, else automatic.
    int def = p->first_rb - bwp_start;
    // For example, a main start at RB 40 seen from a BWP that begins at 30 is offset 10. If the
    // BWP has 24 RBs and 12 are needed, the limit is 12 and the offset is kept; with 20 RBs the
    // limit is 8 and the start becomes automatic.
    if (def < 0 || def > bwp_rbs - need)
        def = -1;
    int start = json_get_int_range_opt_fatal(o, "msg1_frequency_start", -1, bwp_rbs - need, def);
    if (start < 0)
        start = auto_start(pucch_rbs, need, bwp_rbs);
    r->first_rb = (uint16_t)(bwp_start + start);
    r->root_seq_idx = (uint16_t)json_get_int_range_opt_fatal(o, "root_sequence_index", 0,
                                                             l_ra_len(cell) - 2, p->root_seq_idx);
    r->zcz = (uint8_t)json_get_int_range_opt_fatal(o, "zero_correlation_zone_config", 0, 15, p->zcz);
    r->restricted_set = (uint8_t)restricted_set(o, "restricted_set_config", p->restricted_set, false);
    check_restricted_set(cell, o, r->restricted_set);
    const int e = seq_entry(cell, o, r->zcz, r->restricted_set, r->root_seq_idx);
    // Entry 0 means the sequence equals the main one, so position and FDM must then set the
    // resource apart. Differing in any one of these is enough.
    if (e == 0 && r->first_rb == p->first_rb && r->fdm_idx == p->fdm_idx)
        fail(o, "At least one parameter should be different from main PRACH configuration");
    r->seq_idx = (uint8_t)e;
    r->present = 1;
    return 0;
}

int
nr_parse_sul_prach(NrCell *cell, const NrUlBwp *bwp, const JSONValue *v)
{
    // Called at the end of nr_parse_prach, as the entries default to its values. A missing list is
    // valid and leaves the SUL PRACH count untouched.
    NrPrachCfg *p = &cell->prach;
    if (!v)
        return 0;
    if (json_get_type(v) != JSON_TYPE_ARRAY) {
        json_error_print(v, "object must be an array");
        return -1;
    }
    const int n = json_get_array_len_range_fatal(v, 0, NR_MAX_SUL_PRACH);
    // At least one element is allocated, so an empty list does not ask for zero bytes, where a
    // null result could be mistaken for lack of memory.
    p->sul_prach = static_cast<NrPrachPartial *>(tvk_mallocz(sizeof(NrPrachPartial) * (size_t)(n ? n : 1)));
    if (!p->sul_prach)
        prach_oom();
    for (int i = 0; i < n; i++) {
        const JSONValue *e = json_array_get(v, i);
        if (json_get_type(e) != JSON_TYPE_OBJECT)
            json_error_fatal(e, "object expected");
        if (nr_parse_prach_partial(cell, bwp->rb_start, bwp->rb_count, bwp->pucch.n_rb_max, e,
                                   &p->sul_prach[i]) < 0)
            return -1;
        p->sul_prach_count = i + 1;
    }
    return 0;
}

/* ---- Two-step RACH ---- */

int
nr_parse_msga_config(NrCell *cell, NrMsgaConfig *m, const NrMsgaConfig *base, const NrUlBwp *bwp,
                     const JSONValue *o)
{
    if (json_get_type(o) != JSON_TYPE_OBJECT)
        json_error_fatal(o, "object expected");
    memset(m, 0, sizeof(*m));
    // Without a base, the MCS, time offset and RB count are mandatory. With one, every key in this
    // block becomes optional and falls back to the base.
    if (base) {
        m->mcs = (uint8_t)json_get_int_range_opt_fatal(o, "mcs", 0, 15, base->mcs);
        m->time_offset = (uint8_t)json_get_int_range_opt_fatal(o, "time_domain_offset", 4, 32,
                                                               base->time_offset);
        m->n_rb = (uint16_t)json_get_int_range_opt_fatal(o, "l_crb", 1, 32, base->n_rb);
    } else {
        m->mcs = (uint8_t)json_get_int_range_fatal(o, "mcs", 0, 15);
        m->time_offset = (uint8_t)json_get_int_range_fatal(o, "time_domain_offset", 4, 32);
        m->n_rb = (uint16_t)json_get_int_range_fatal(o, "l_crb", 1, 32);
    }
    m->guard_band =
            (uint8_t)json_get_int_range_opt_fatal(o, "guard_band", 0, 1, base ? base->guard_band : 0);
    m->fdm_idx = (uint8_t)json_get_enum_int_opt_fatal(o, "po_fdm", fdm_values, 4,
                                                      fdm_values[base ? base->fdm_idx : 0]);
    // Width of all frequency-multiplexed PUSCH occasions, each with its guard RB: 4 RBs plus 1
    // guard with po_fdm 4 give 20.
    m->group_width = (uint16_t)((m->n_rb + m->guard_band) << m->fdm_idx);
    if (m->group_width > bwp->rb_count)
        fail(o, "not enough BWP bandwidth for MSGA PUSCH");
    int def_start = -1;
    if (base) {
        // The base may belong to another BWP, so its absolute start is converted to this BWP and
        // dropped in favour of automatic placement when the whole group would not fit there.
        def_start = base->first_rb - bwp->rb_start;
        if (def_start < 0 || def_start > bwp->rb_count - m->group_width)
            def_start = -1;
    }
    int start = json_get_int_range_opt_fatal(o, "rb_start", -1, bwp->rb_count - m->group_width,
                                             def_start);
    if (start < 0)
        start = auto_start(bwp->pucch.n_rb_max, m->group_width, bwp->rb_count);
    m->first_rb = (uint16_t)(bwp->rb_start + start);
    m->mapping_type_b = (uint8_t)json_get_enum_opt_fatal(
            o, "mapping_type", base ? base->mapping_type_b : cell->pusch.mapping_type_b, "typeA",
            0, "typeB", 1, nullptr);
    const int def_n = base ? base->n_symb : cell->pusch.n_symb;
    // Type B may start anywhere and by default is pushed to the end of the slot: 10 symbols start
    // at symbol 4. Type A starts at 0 and needs at least 4 symbols, so a shorter inherited length
    // is replaced by 14.
    if (m->mapping_type_b) {
        m->n_symb = (uint8_t)json_get_int_range_opt_fatal(o, "n_symb", 1, 14, def_n);
        m->start_symb = (uint8_t)json_get_int_range_opt_fatal(o, "start_symb", 0, 14 - m->n_symb,
                                                              14 - m->n_symb);
    } else {
        m->n_symb = (uint8_t)json_get_int_range_opt_fatal(o, "n_symb", 4, 14,
                                                          def_n < 4 ? 14 : def_n);
        m->start_symb = 0;
    }
    m->data_scrambling_idx = (int16_t)json_get_int_range_opt_fatal(
            o, "data_scrambling_index", -1, 1023, base ? base->data_scrambling_idx : -1);
    m->tf_precoding = (uint8_t)json_get_bool_opt_fatal(
            o, "tf_precoding", base ? base->tf_precoding : bwp->msg3_tf_precoding);
    m->dmrs_scid0 = json_get_int_range_opt_fatal(o, "dmrs_scrambling_id_0", -1, 65535, -1);
    m->dmrs_add_pos = (uint8_t)json_get_int_range_opt_fatal(o, "dmrs_add_pos", 0, 3, 2);
    m->dmrs_max_len = (uint8_t)json_get_int_range_opt_fatal(o, "dmrs_max_len", 1, 2, 1);
    m->dmrs_cdm_group = (uint8_t)json_get_enum_opt_fatal(
            o, "dmrs_cdm_group", base ? base->dmrs_cdm_group : 2, "0", 0, "1", 1, "both", 2, nullptr);
    // The number of choices and the default both follow dmrs_max_len: length 1 offers 1, 2 or 4
    // ports and defaults to 2, length 2 adds 8 and defaults to 4.
    m->dmrs_ports_idx = (uint8_t)json_get_enum_int_opt_fatal(
            o, "dmrs_n_ports", dmrs_port_values, m->dmrs_max_len + 2,
            dmrs_port_values[m->dmrs_max_len]);
    // A resource unit is one combination of frequency position, DMRS port and CDM group. Two
    // positions with 2 ports and both groups give 2 * 2 * 2 = 8 units per occasion.
    m->units_per_occ = (1 << m->fdm_idx) * dmrs_port_values[m->dmrs_ports_idx] *
                       (m->dmrs_cdm_group == 2 ? 2 : 1);
    return 0;
}

int
nr_bind_two_steps_prach_msga_mapping(NrCell *cell, NrTwoStepRach *ts, const JSONValue *o, int idx)
{
    TVK_ASSERT(idx < ts->n_msga && "msga_config_idx < tsrc->n_msga_config");
    const NrPrachCfg *p = &cell->prach;
    NrMsgaConfig *m = &ts->msga[idx];
    // The maps span two frames, with the second half for odd frames, so that periods longer than
    // one frame can be told apart by frame parity.
    const int spf = ul_slots_per_frame(cell), n_slots = 2 * spf;
    tvk_free(m->map_used);
    tvk_free(m->map_frame_off);
    m->map_used = static_cast<uint8_t *>(tvk_mallocz((size_t)n_slots));
    m->map_frame_off = static_cast<int8_t *>(tvk_mallocz((size_t)n_slots));
    if (!m->map_used || !m->map_frame_off)
        prach_oom();
    m->units_per_frame = 0;
    // 1. PUSCH occasion slots of the two-step ROs.
    for (int i = 0; i < ts->ro_count; i++) {
        // The shift drops the frequency part of the occasion index and leaves the time occasion,
        // the inverse of the numbering in build_two_step_ros.
        const NrRachOccasion *oc = &p->occ[ts->ro[i].ro >> p->fdm_idx];
        const int s = oc->slot + (oc->frame % 2) * spf;
        const int t = s + m->time_offset;
        const int ts_slot = t % n_slots;
        // Several occasions can lead to the same PUSCH slot, for instance those multiplexed in
        // frequency. Its units are counted once.
        if (!m->map_used[ts_slot]) {
            m->map_used[ts_slot] = 1;
            // Number of frames between the preamble and its PUSCH, taken before wrapping. With 20
            // slots per frame, slot 39 plus an offset of 4 gives 43: the map slot is 3 and the
            // difference is 2 - 1 = 1.
            m->map_frame_off[ts_slot] = (int8_t)(t / spf - s / spf);
            m->units_per_frame += m->units_per_occ;
        }
    }
    // A one-frame PRACH period repeats every frame: both frames of the map
    // hold the occasion times of either.
    if (p->row->x == 1)
        for (int s = 0; s < spf; s++) {
            // Copying goes both ways because the offset can move a PUSCH into the second half:
            // slot 19 plus 4 is 23, which also has to appear as slot 3. units_per_frame is left
            // alone, since the copy is a repetition and adds no capacity for the same preambles.
            const int a = m->map_used[s], b = m->map_used[spf + s];
            if (a && !b) {
                m->map_used[spf + s] = 1;
                m->map_frame_off[spf + s] = m->map_frame_off[s];
            } else if (b && !a) {
                m->map_used[s] = 1;
                m->map_frame_off[s] = m->map_frame_off[spf + s];
            }
        }
    // 2. PUSCH resource unit of each RO.
    const int units = m->units_per_frame > 0 ? m->units_per_frame : 1;
    // Preambles per PUSCH unit, rounded up so that the units suffice: 32 preambles over 8 units
    // give 4, and 33 would give 5.
    const int n = (ts->total_preambles + units - 1) / units;
    const int pr = ts->preambles_per_ro;
    m->preambles_per_unit = n;
    if (n < pr) {
        // Each occasion spreads over pr / n units here, so the division must be exact or a unit
        // would straddle two occasions. With 8 preambles per occasion and 4 per unit, occasion i
        // starts at unit 2 * i, wrapped within one PUSCH occasion.
        if (pr % n != 0)
            fail(o, "N_preamble (%d) and cb_preambles_per_sro (%d) are expected to be multiple", n,
                 pr);
        for (int i = 0; i < ts->ro_count; i++)
            ts->ro[i].unit[idx] = (int16_t)((i * pr / n) % m->units_per_occ);
    } else {
        if (n % pr != 0)
            fail(o, "N_preamble (%d) and cb_preambles_per_sro (%d) are expected to be multiple", n,
                 pr);
        // In this case a unit serves several whole occasions: with 16 preambles per unit and 8 per
        // occasion, occasions 0 and 1 share unit 0, and 2 and 3 share unit 1.
        const int group = n / pr;
        for (int i = 0; i < ts->ro_count; i++)
            ts->ro[i].unit[idx] = (int16_t)((i / group) % m->units_per_occ);
    }
    // 3. A PUSCH occasion on the PRACH RBs must not fall inside a preamble.
    const int pa = p->first_rb, pb = p->first_rb + (p->n_rb << p->fdm_idx);
    const int ma = m->first_rb, mb = m->first_rb + m->group_width;
    // Both ranges are half open, so allocations that merely touch do not count. Without common RBs
    // the timing is irrelevant and the slot scan is skipped.
    if (ma < pb && pa < mb) {
        for (int t = 0; t < n_slots; t++) {
            if (!m->map_used[t])
                continue;
            for (int s = 0; s < n_slots; s++) {
                if (p->slot_index[s].count <= 0)
                    continue;
                // Distance from the PRACH slot forward to the PUSCH slot, wrapped around the
                // two-frame map: with 40 slots, from 39 to 1 is 2. A preamble lasting 3 slots
                // still covers that slot, so the configuration is refused. The comparison works on
                // whole slots.
                const int d = (t - s + n_slots) % n_slots;
                if (d < p->duration_slots)
                    fail(o, "msga_pusch and prach allocations are overlapping");
            }
        }
    }
    return 0;
}

/* ---- Per-BWP extras ---- */

void
nr_parse_prach_bwp_extra(NrCell *cell, NrUlBwp *bwp, const JSONValue *bwp_obj)
{
    NrPrachCfg *p = &cell->prach;
    NrTwoStepRach *ts = &cell->two_step;
    // Set before anything else because parse_features reads it to decide whether a partition may
    // use two-step access.
    bwp->features.msga_cfg_idx = -1;
    const JSONValue *tso = json_object_get(bwp_obj, "two_steps_prach");
    // The PRACH BWP has to be handled before the others: it creates the shared two-step state and
    // msgA entry 0, which the other BWPs can merely refer to or complement.
    if (bwp->has_prach) {
        if (tso) {
            if (json_get_type(tso) != JSON_TYPE_OBJECT)
                json_error_fatal(tso, "object expected");
            parse_two_step(cell, bwp, tso);
            bwp->features.msga_cfg_idx = 0;
        }
    } else if (tso) {
        if (!ts->enabled)
            fail(tso, "A two_steps_prach configuration must be present in the PRACH BWP");
        const JSONValue *mp = json_object_get(tso, "msga_pusch");
        // A msga_pusch given here is parsed without a base, so its mandatory keys must be present.
        // Without one the BWP shares entry 0 of the PRACH BWP.
        bwp->features.msga_cfg_idx = (int8_t)(mp ? add_msga(cell, bwp, mp, nullptr) : 0);
    }
    parse_features(cell, bwp, bwp_obj);
    if (!bwp->has_prach)
        return;
    // Contention-free preambles: after every contention-based, two-step
    // and partition preamble.
    const int first = bwp->features.preamble_end;
    // For 64 preambles per SSB and a preamble_end of 12, this leaves 52 contention-free preambles
    // from 12 on. It is 0 when the partitions use up the whole share.
    const int count = p->preambles_per_ssb - first;
    ra_preamble_table_init(&p->cf_table, count, first);
    cell->ra_cf_preamble_count = count > 0 ? count : 0;
    // Comes after ra_cf_preamble_count is set, because the cf_given type is refused when that
    // count is 0.
    parse_pdcch_order(cell, json_object_get(bwp_obj, "pdcch_order_prach"));
}

/* ---- Cell level ---- */

int
nr_parse_feature_priorities(NrCell *cell, const JSONValue *obj)
{
    // Has to run after the features of all uplink BWPs are parsed, since it merges them. Without
    // any partition the priorities stay at -1 and the configuration object is not required.
    int any = 0;
    cell->feature_mask = 0;
    for (int i = 0; i < cell->ul_bwp_count; i++) {
        cell->feature_mask |= cell->ul_bwp[i].features.nonsul_mask;
        any += cell->ul_bwp[i].features.count;
    }
    for (int8_t &v : cell->feature_prio)
        v = -1;
    if (!any)
        return 0;
    const JSONValue *fp = json_object_get(obj, "feature_priorities");
    if (!fp || json_get_type(fp) != JSON_TYPE_OBJECT) {
        json_error(fp ? fp : obj, "feature_priorities object is expected when a "
                                  "prach_feature_preambles_list is present in the cell");
        return -1;
    }
    // Position in this list equals the feature's bit number in the partition mask and its index in
    // feature_prio, so the three must change together.
    static const char *const names[4] = {"redcap", "sdt", "msg3_rep", "eredcap"};
    // Unlike feature_mask, this also covers the partitions limited to SUL, so a feature used just
    // there still needs a priority.
    uint8_t all = 0;
    for (int i = 0; i < cell->ul_bwp_count; i++)
        for (int k = 0; k < cell->ul_bwp[i].features.count; k++)
            all |= cell->ul_bwp[i].features.part[k].mask;
    for (int b = 0; b < 4; b++) {
        if (!((all >> b) & 1))
            continue;
        int v;
        // A priority is required for each feature in use, while one given for an unused feature is
        // not read. Equal values for two features are accepted.
        if (json_get_int_range(fp, names[b], 0, 7, &v) < 0)
            return -1;
        cell->feature_prio[b] = (int8_t)v;
    }
    return 0;
}

void
nr_parse_sul(NrCell *cell, const JSONValue *obj)
{
    NrSulUse *s = &cell->sul;
    memset(s, 0, sizeof(*s));
    s->prach_index = -1;
    const JSONValue *o = json_object_get(obj, "sul");
    if (!o)
        return;
    if (json_get_type(o) != JSON_TYPE_OBJECT)
        json_error_fatal(o, "object expected");
    s->cell_id = json_get_int_range_fatal(o, "cell_id", 0, 0xffff);
    // The default of 0 lies outside the permitted range, so it can be told apart from any
    // configured level.
    s->q_rx_lev_min = (int8_t)json_get_int_range_opt_fatal(o, "q_rx_lev_min", -70, -22, 0);
    s->prach_index = (int8_t)json_get_int_range_opt_fatal(o, "prach_index", -1, 4, -1);
    // The RSRP threshold is mandatory as soon as a SUL PRACH index is given, and is not read
    // otherwise.
    if (s->prach_index >= 0)
        s->prach_rsrp_threshold =
                (uint8_t)(json_get_int_range_fatal(o, "prach_rsrp_threshold", -156, -30) + 156);
    const NrSulChannels none = {0, 0, 0};
    parse_channels(&s->channels, json_object_get(o, "channels"), &none);
    // Falls back to the channels just parsed, not to the normal-only set, so this order must be
    // kept.
    parse_channels(&s->channels_prach_on_sul, json_object_get(o, "channels_prach_on_sul"),
                   &s->channels);
    const NrSulChannels *sets[2] = {&s->channels, &s->channels_prach_on_sul};
    const char *keys[2] = {"channels", "channels_prach_on_sul"};
    for (int i = 0; i < 2; i++) {
        const NrSulChannels *c = sets[i];
        // PUSCH on both uplinks needs SRS on both. PUSCH on SUL alone needs SRS on SUL or both,
        // and PUSCH on the normal uplink refuses SRS that is on SUL alone.
        const bool ok = c->pusch == 2   ? c->srs == 2
                        : c->pusch == 1 ? c->srs >= 1
                                        : c->srs != 1;
        if (!ok)
            json_error_fatal(key_or(o, keys[i]), "SRS should be configured on UL (normal, SUL "
                                                 "or both) that can be used for PUSCH");
    }
    s->pusch_switch_hysteresis = 9;
    // Switching applies when PUSCH may use both uplinks in either channel set, so the SNR
    // threshold is mandatory in that case and ignored otherwise.
    if (s->channels.pusch == 2 || s->channels_prach_on_sul.pusch == 2)
        s->pusch_switch_snr_threshold =
                (float)json_get_double_range_fatal(o, "pusch_switch_snr_threshold", -6, 50);
    s->pusch_switch_hysteresis =
            (float)json_get_double_range_opt_fatal(o, "pusch_switch_hysteresis", 1, 20, 9);
    s->present = 1;
    // Marks this cell as the user of another cell's SUL, as opposed to the NR_SUL_SERVE role
    // tested by the PRACH parsing.
    cell->sul_config.type = NR_SUL_SOURCE;
}

void
nr_prach_fill_demod_config(const NrCell *cell, PrachConf *seq, uint8_t *count,
                           uint8_t *threshold_set, float *threshold)
{
    const NrPrachCfg *p = &cell->prach;
    // Entries keep their positions, so the seq_idx stored in each partial resource also indexes
    // the demodulator's copy. The caller's array needs room for n_seq entries, which is at most
    // NR_PRACH_MAX_SEQ.
    for (int i = 0; i < p->n_seq; i++)
        seq[i] = p->seq[i];
    *count = (uint8_t)p->n_seq;
    *threshold_set = p->detect_threshold_set;
    *threshold = p->detect_threshold;
}

void
nr_prach_free(NrCell *cell)
{
    // Pointers are cleared after being freed, so a second call does not release the same memory
    // twice.
    NrPrachCfg *p = &cell->prach;
    tvk_free(p->occ);
    tvk_free(p->slot_index);
    tvk_free(p->sul_prach);
    p->occ = nullptr;
    p->slot_index = nullptr;
    p->sul_prach = nullptr;
    NrTwoStepRach *ts = &cell->two_step;
    tvk_free(ts->ro);
    ts->ro = nullptr;
    // Walks the whole array rather than n_msga entries, so unused slots must hold null map
    // pointers.
    for (NrMsgaConfig &m : ts->msga) {
        tvk_free(m.map_used);
        tvk_free(m.map_frame_off);
        m.map_used = nullptr;
        m.map_frame_off = nullptr;
    }
}
