// PDSCH configuration of an NR cell: the cell-wide keys of BWP #0's `pdsch`
// object, the per-BWP settings (defaults for BWP #0, a copy of BWP #0's for
// the others, then the BWP's own keys), the DMRS/PT-RS and test-settings
// readers, TCI states and the rate-match patterns of the cell and of its
// BWPs.
#include "enb/nr_cell/nr_pdsch_cfg.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

// Evaluates its argument once and leaves the enclosing function with -1 when it is negative. It
// therefore fits only functions returning int, and a temporary buffer has to be released before
// the macro is reached.
#define TRY(x)         \
    do {               \
        if ((x) < 0)   \
            return -1; \
    } while (0)

namespace
{

// The enum readers return a position in the table they are given, while their default is passed as
// a value. Reordering a table therefore changes the stored indexes: the default of 16 HARQ
// processes is stored as n_harq_idx 6.
constexpr int16_t harq_counts[8] = {2, 4, 6, 8, 10, 12, 16, 32};
constexpr int16_t x_overheads[4] = {0, 6, 12, 18};
constexpr int16_t type_b_lengths[3] = {2, 4, 7};
// The value 1 has to stay first: nr_rate_match_pattern_build() subtracts one from the index to get
// the ASN.1 choice of the longer periods.
constexpr int16_t rm_periods[8] = {1, 2, 4, 5, 8, 10, 20, 40};
// Entry i equals 15 << i, so an index into this table can be compared directly with the numerology
// cell->mu.
constexpr int16_t rm_scs[4] = {15, 30, 60, 120};
constexpr int16_t aggregation_factors[4] = {1, 2, 4, 8};
constexpr int16_t repetitions[8] = {2, 3, 4, 5, 6, 7, 8, 16};

// Does not return, so the allocation checks that call it need no error path and the code after
// them can use the pointer.
[[noreturn]] void
pdsch_oom(void)
{
    config_error_exit("NR cell: out of memory");
}

// Copies n elements (not bytes) with memcpy, so T must be trivially copyable. An empty or null
// source gives nullptr, which matches how an empty list is held here; otherwise the caller owns
// the copy and releases it with tvk_free().
template <typename T>
T *
dup_array(const T *src, int n)
{
    if (!src || n <= 0)
        return nullptr;
    T *p = static_cast<T *>(tvk_malloc(sizeof(T) * (size_t)n));
    if (!p)
        pdsch_oom();
    memcpy(p, src, sizeof(T) * (size_t)n);
    return p;
}

int
min_int(int a, int b)
{
    return a < b ? a : b;
}

// Leaves `present` at 0, so that nr_set_default_pdsch_bwp() can tell a mapping type whose DMRS was
// configured from one that merely has defaults. max_ports must agree with type and max_len: 4
// ports for type index 0 and length 1.
void
set_dmrs_defaults(NrPdschDmrs *d)
{
    memset(d, 0, sizeof(*d));
    d->type = 0;
    d->add_pos = 2;
    d->max_len = 1;
    d->max_ports = 4;
    d->scid[0] = d->scid[1] = -1;
    d->ptrs_freq_density[0] = 1;
    d->ptrs_freq_density[1] = 276;
    d->dmrs_len = 1;
    d->n_cdm_groups = 1;
    // Layer i goes to port i unless `dmrs_ports` says otherwise.
    for (int i = 0; i < 8; i++)
        d->ports[i] = (uint8_t)i;
}

// The memset clears the array pointers without releasing what they point to, so the settings must
// not own any arrays when this runs. The values of -1 mean "not set" for keys where 0 is a valid
// setting.
void
set_bwp0_defaults(NrCell *cell, NrPdschBwp *s)
{
    memset(s, 0, sizeof(*s));
    set_dmrs_defaults(&s->dmrs[0]);
    set_dmrs_defaults(&s->dmrs[1]);
    for (int i = 0; i < NR_PDSCH_SLOTS; i++)
        s->mcs[i] = -1;
    s->ra_type = 1;
    s->prb_bundling_static = 2;
    s->prb_bundling_set2 = -1;
    s->fer = -1;
    s->data_scid = -1;
    s->aggregation_factor = 1;
    // Lies outside the indexes 0 to 7 of the repetitions table, so it cannot be taken for a
    // configured scheme.
    s->repetition_idx = 255;
    (void)cell;
}

// The matrix of @p s reset to identity precoding for its layer count.
void
reset_precoding(const NrCell *cell, NrPdschBwp *s)
{
    // The old matrix was sized for the previous layer count, so it is dropped before n_layer is
    // tested. With no fixed layer count the pointer stays null.
    tvk_free(s->precode_mat);
    s->precode_mat = nullptr;
    if (!s->n_layer)
        return;
    const int n_ant = cell->n_antenna_dl;
    // One complex weight, stored as two floats, per layer and antenna: 2 layers on 4 antennas take
    // 16 floats.
    s->precode_mat =
            static_cast<float *>(tvk_mallocz(sizeof(float) * 2 * (size_t)(s->n_layer * n_ant)));
    if (!s->precode_mat)
        pdsch_oom();
    nr_set_identity_precoding(s->precode_mat, n_ant, s->n_layer, n_ant);
}

// Sets the bits of the RB ranges of @p list, shifted by @p base.
void
set_rb_bits(uint8_t *bm, const RbAlloc *list, int base)
{
    for (int i = 0; i < list->n_ranges; i++)
        for (int r = 0; r < list->ranges[i].len; r++) {
            const int rb = base + list->ranges[i].start + r;
            // Bits run from the most significant one of byte 0. With base 10 and a range starting
            // at 3 of length 2, RBs 13 and 14 set masks 0x04 and 0x02 of byte 1. RBs beyond the
            // bitmap are dropped instead of written out of bounds.
            if (rb >= 0 && rb < 8 * NR_RM_RB_BYTES)
                bm[rb / 8] |= (uint8_t)(0x80 >> (rb % 8));
        }
}

// Returns the first pattern with this ID, or nullptr. A null array is fine when n is 0, since the
// loop then does not touch it.
const NrRateMatchPattern *
find_pattern(const NrRateMatchPattern *p, int n, int id)
{
    for (int i = 0; i < n; i++)
        if (p[i].id == id)
            return &p[i];
    return nullptr;
}

// Group @p g (0 or 1) of `rate_match_pattern_group1/2`.
void
parse_rm_group(NrCell *cell, NrPdschBwp *s, const JSONValue *o, const char *key, int g)
{
    // A missing key keeps the group that the BWP already has, which for BWPs other than #0 is the
    // copy taken from BWP #0.
    const JSONValue *v = json_object_get(o, key);
    if (!v)
        return;
    if (json_get_type(v) != JSON_TYPE_ARRAY)
        json_error_fatal(v, "array expected");
    const int n = json_get_array_len_range_fatal(v, 1, NR_MAX_RATE_MATCH_GROUP);
    // The array being replaced belongs to this BWP alone, because nr_set_default_pdsch_bwp()
    // duplicates it, so releasing it does not affect BWP #0.
    tvk_free(s->rm_group[g]);
    s->rm_group[g] = static_cast<NrRateMatchRef *>(tvk_mallocz(sizeof(NrRateMatchRef) * (size_t)n));
    if (!s->rm_group[g])
        pdsch_oom();
    s->n_rm_group[g] = n;
    for (int i = 0; i < n; i++) {
        const JSONValue *e = json_array_get(v, i);
        NrRateMatchRef *r = &s->rm_group[g][i];
        // The presence of `cell_level` selects the list the ID is looked up in; without it the
        // entry is read as `bwp_level`. The same ID may exist in both lists, which is why the
        // level is stored along with it.
        const bool cell_level = json_object_get(e, "cell_level") != nullptr;
        const char *k = cell_level ? "cell_level" : "bwp_level";
        r->bwp_level = !cell_level;
        r->id = (uint8_t)json_get_int_range_fatal(e, k, 0, 3);
        // Both lists must be filled before this lookup: the cell's by nr_cell_parse_rate_match(),
        // the BWP's by the `rate_match_pattern` key read earlier in parse_bwp_keys().
        const bool found = cell_level ? find_pattern(cell->cell_rate_match_pattern,
                                                     cell->cell_rate_match_count, r->id) != nullptr
                                      : find_pattern(s->rm, s->n_rm, r->id) != nullptr;
        if (!found)
            json_error_fatal(json_object_get(e, k), "rate match pattern ID %d not found", r->id);
    }
}

// Expects pc->tci to be null on entry; nr_cell_parse_pdsch_common() releases and clears it first.
void
parse_tci_states(NrCell *cell, NrPdschCell *pc, const JSONValue *v)
{
    if (json_get_type(v) != JSON_TYPE_ARRAY)
        json_error_fatal(v, "array expected");
    const int n = json_get_array_len_range_fatal(v, 0, NR_MAX_TCI_STATES);
    // Set even for an empty array, so that an explicit empty list can be told from a missing key.
    pc->tci_list_present = 1;
    pc->n_tci = n;
    if (n == 0)
        return;
    pc->tci = static_cast<NrTciState *>(tvk_mallocz(sizeof(NrTciState) * (size_t)n));
    if (!pc->tci)
        pdsch_oom();
    for (int i = 0; i < n; i++) {
        const JSONValue *e = json_array_get(v, i);
        NrTciState *t = &pc->tci[i];
        t->id = (uint8_t)json_get_int_range_fatal(e, "tci_state_id", 0, 127);
        static const char *const keys[2] = {"qcl_type1", "qcl_type2"};
        for (int q = 0; q < 2; q++) {
            JSONValue *qo;
            if (json_get_object_opt(e, keys[q], nullptr, &qo) < 0)
                json_fatal(e);
            // An absent QCL object leaves the entry zeroed with `present` at 0, since
            // nr_parse_tci_qcl() is what sets that flag.
            if (qo)
                nr_parse_tci_qcl(cell->ssb_l, cell->ssb_bitmap, &t->qcl[q], qo);
        }
    }
}

// The per-BWP keys after the DMRS (step 4 to 5 of the BWP settings).
void
parse_bwp_keys(NrCell *cell, NrDlBwp *bwp, NrPdschBwp *s, const JSONValue *o)
{
    // The current value is handed over as the default, here and for most keys below. A BWP that
    // omits a key thus keeps the built-in default or the value copied from BWP #0.
    s->mcs_table =
            (uint8_t)json_get_enum_opt_fatal(o, "mcs_table", s->mcs_table, "qam64", 0, "qam256", 1,
                                             "qam64LowSE", 2, "qam1024", 3, nullptr);
    s->vrb_to_prb_interleaver =
            (uint8_t)json_get_enum_opt_fatal(o, "vrb_to_prb_interleaver", s->vrb_to_prb_interleaver,
                                             "0", 0, "2", 2, "4", 4, nullptr);
    s->rbg_size = (uint8_t)json_get_enum_opt_fatal(o, "rbg_size", s->rbg_size, "config1", 0,
                                                   "config2", 1, nullptr);
    s->ra_type = (uint8_t)json_get_enum_opt_fatal(o, "ra_type", s->ra_type, "type0", 0, "type1", 1,
                                                  "dynamic_switch", 2, nullptr);
    // Recomputed for each BWP, because a copied RBG layout would describe the RB range of BWP #0.
    // It stays zero for type1 allocation, which does not use RBGs.
    memset(&s->rbg, 0, sizeof(s->rbg));
    if (s->ra_type != 1)
        nr_rbg_config_init(&s->rbg, bwp->rb_start, bwp->rb_count, s->rbg_size, nullptr);
    JSONValue *pb;
    if (json_get_object_opt(o, "prb_bundling", nullptr, &pb) < 0)
        json_fatal(o);
    if (pb) {
        // `dynamic` wins when both forms are given. Its set1 and set2 fall back to fixed defaults
        // (wideband and -1 for none), not to the inherited values.
        if (json_object_get(pb, "dynamic")) {
            JSONValue *d = json_get_object_fatal(pb, "dynamic");
            s->prb_bundling_dynamic = 1;
            s->prb_bundling_set1 =
                    (uint8_t)json_get_enum_opt_fatal(d, "set1", 2, "2", 0, "4", 1, "wideband", 2,
                                                     "n2_wideband", 3, "n4_wideband", 4, nullptr);
            s->prb_bundling_set2 = (int8_t)json_get_enum_opt_fatal(d, "set2", -1, "2", 0, "4", 1,
                                                                   "wideband", 2, nullptr);
        } else {
            s->prb_bundling_dynamic = 0;
            s->prb_bundling_static = (uint8_t)json_get_enum_fatal(pb, "static", "2", 0, "4", 1,
                                                                  "wideband", 2, nullptr);
        }
    }
    s->prb_bundling_size_indicator = (uint8_t)json_get_bool_opt_fatal(
            o, "prb_bundling_size_indicator", s->prb_bundling_size_indicator);
    s->prg_precoding_test =
            (uint8_t)json_get_bool_opt_fatal(o, "prg_precoding_test", s->prg_precoding_test);
    s->data_scid = json_get_int_range_opt_fatal(o, "data_scid", -1, 1023, s->data_scid);
    // Rate matching.
    const JSONValue *rl = json_object_get(o, "rate_match_pattern");
    if (rl) {
        if (json_get_type(rl) != JSON_TYPE_ARRAY)
            json_error_fatal(rl, "array expected");
        // A length of 0 is accepted on purpose: an empty array removes the patterns copied from
        // BWP #0, while a missing key keeps them.
        const int n = json_get_array_len_range_fatal(rl, 0, NR_MAX_RATE_MATCH);
        tvk_free(s->rm);
        s->rm = nullptr;
        s->n_rm = n;
        if (n) {
            s->rm = static_cast<NrRateMatchPattern *>(
                    tvk_mallocz(sizeof(NrRateMatchPattern) * (size_t)n));
            if (!s->rm)
                pdsch_oom();
        }
        for (int i = 0; i < n; i++)
            nr_parse_rate_match_pattern(cell, bwp, &s->rm[i], i, json_array_get(rl, i));
    }
    // The groups come after `rate_match_pattern` because their BWP-level IDs are checked against
    // the s->rm list just read.
    parse_rm_group(cell, s, o, "rate_match_pattern_group1", 0);
    parse_rm_group(cell, s, o, "rate_match_pattern_group2", 1);
    // rm_dci is a mask with one bit per configured group, so its maximum is 0, 1 or 3 for no, one
    // or two groups. The inherited value is limited first to keep the default in range: 3 with a
    // single group becomes 1.
    const int n_groups = (s->n_rm_group[0] > 0) + (s->n_rm_group[1] > 0);
    s->rm_dci = (uint8_t)json_get_int_range_opt_fatal(o, "rate_match_pattern_dci", 0,
                                                      (1 << n_groups) - 1,
                                                      min_int(s->rm_dci, (1 << n_groups) - 1));
    // The reader returns an index, and the table turns it back into the factor itself, unlike
    // repetition_idx below, which keeps the index.
    s->aggregation_factor = (uint8_t)aggregation_factors[json_get_enum_int_opt_fatal(
            o, "aggregation_factor", aggregation_factors, 4, s->aggregation_factor)];
    JSONValue *rs;
    if (json_get_object_opt(o, "repetition_scheme", nullptr, &rs) < 0)
        json_fatal(o);
    if (rs)
        s->repetition_idx =
                (uint8_t)json_get_enum_int_fatal(rs, "slot_based_repetition", repetitions, 8);
    // Both the key and the inherited value are capped at four layers and at the number of DL
    // antennas.
    s->max_mimo_layers_r16 = (uint8_t)json_get_int_range_opt_fatal(
            o, "max_mimo_layers_r16", 0, min_int(cell->n_antenna_dl, 4),
            min_int(s->max_mimo_layers_r16, min_int(cell->n_antenna_dl, 4)));
    // Has to be read before nr_pdsch_parse_test_settings(), which allows up to 8 layers with two
    // codewords and 4 otherwise.
    s->two_codewords = (uint8_t)json_get_bool_opt_fatal(o, "two_codewords", s->two_codewords);
}

} // namespace

/* ---- Rate-match patterns ---- */

void
nr_parse_rate_match_pattern(NrCell *cell, const NrDlBwp *bwp, NrRateMatchPattern *p, int pos,
                            const JSONValue *o)
{
    // A null bwp means a cell-level pattern: its RBs count from the start of the carrier, it has
    // its own subcarrier spacing and it cannot refer to a CORESET. @p pos is the position in the
    // list and serves as the default ID.
    memset(p, 0, sizeof(*p));
    p->id = (uint8_t)json_get_int_range_opt_fatal(o, "rate_match_pattern_id", 0, 3, pos);
    p->scs = -1;
    const JSONValue *cv = json_object_get(o, "coreset_id");
    if (cv) {
        if (!bwp)
            json_error_fatal(cv, "coreset_id is only permitted with rate match patterns within a "
                                 "BWP");
        p->is_coreset = 1;
        p->coreset_id = (uint8_t)json_get_int_range_fatal(o, "coreset_id", 0, 11);
        bool found = false;
        // CORESET #0 is accepted whichever BWP it is attached to, others only when they belong to
        // this BWP. An unknown ID gives a warning and is kept, so a successful parse does not
        // prove that the CORESET exists.
        for (int i = 0; i < cell->coreset_count; i++)
            if (cell->coresets[i].id == p->coreset_id &&
                (cell->coresets[i].bwp_id == bwp->bwp_id || cell->coresets[i].id == 0))
                found = true;
        if (!found)
            fprintf(stderr, "warning: coreset #%d does not exists\n", p->coreset_id);
    } else {
        const JSONValue *rb = json_get_field_fatal(o, "resource_blocks");
        RbAlloc list;
        memset(&list, 0, sizeof(list));
        // For a BWP-level pattern the configured RBs are relative to the BWP, and the start of the
        // BWP is added when the bitmap is filled: with rb_start 24, RB 0 sets the top bit of byte
        // 3.
        const int n_max = bwp ? bwp->rb_count : cell->n_rb_dl;
        if (parse_prb_list(rb, &list, n_max) < 0) {
            tvk_free(list.ranges);
            json_fatal(rb);
        }
        set_rb_bits(p->rb_bitmap, &list, bwp ? bwp->rb_start : 0);
        tvk_free(list.ranges);
    }
    const JSONValue *sv = json_get_field_fatal(o, "symbols_in_resource_block");
    if (json_get_type(sv) != JSON_TYPE_ARRAY)
        json_error_fatal(sv, "array of symbols expected");
    const int n_slots = json_get_array_len_range_fatal(sv, 1, 2);
    // One inner array describes a single slot, two describe a pair of consecutive slots.
    p->two_slots = n_slots == 2;
    for (int k = 0; k < n_slots; k++) {
        const JSONValue *a = json_array_get(sv, k);
        if (json_get_type(a) != JSON_TYPE_ARRAY)
            json_error_fatal(a, "array of symbols expected");
        for (int i = 0; i < json_array_length(a); i++) {
            const int s = json_get_array_int_range_fatal(a, i, 0, 13);
            // Symbol s is kept in bit 15 - s: symbol 0 is 0x8000 and symbol 13 is 0x0004. The two
            // lowest bits stay clear, and nr_rate_match_pattern_build() relies on this layout.
            // Repeated symbols are harmless.
            p->symb[k] |= (uint16_t)(1u << (15 - s));
        }
    }
    // The spacing of a cell-level pattern decides how long its period is.
    int scs_idx = cell->mu;
    if (!bwp) {
        // Stores an index into rm_scs, defaulting to the cell's own spacing. BWP-level patterns
        // keep -1, which prevents the RRC builder from sending a spacing for them.
        p->scs = (int8_t)json_get_enum_int_opt_fatal(o, "subcarrier_spacing", rm_scs, 4,
                                                     (int16_t)(15 << cell->mu));
        scs_idx = p->scs;
    }
    p->period_idx = (uint8_t)json_get_enum_int_fatal(o, "period", rm_periods, 8);
    p->period = (uint8_t)rm_periods[p->period_idx];
    // With two slots the period counts slot pairs. At 15 kHz a slot lasts 1 ms, so 40 pairs would
    // take 80 ms, above the 40 ms limit; at 30 kHz the same setting gives exactly 40 ms and
    // passes.
    if (p->period == 40 && p->two_slots && scs_idx == 0)
        json_error_fatal(json_object_get(o, "period"),
                         "the rate match pattern period must be <= 40 ms");
    // With a period of one the pattern applies in every period, so `pattern` is not read.
    if (p->period == 1) {
        p->slot_bits = 1;
    } else {
        JSONValue *pat = json_get_array_fatal(o, "pattern");
        for (int i = 0; i < json_array_length(pat); i++) {
            const int s = json_get_array_int_range_fatal(pat, i, 0, p->period - 1);
            // The first slot of the period is the highest of the `period` bits: with period 5,
            // entry 1 sets bit 3, giving 01000 in binary. bits_from_word() later reads the word
            // from that top bit down.
            p->slot_bits |= (uint64_t)1 << (p->period - s - 1);
        }
    }
}

void
nr_cell_parse_rate_match(NrCell *cell, const JSONValue *obj)
{
    // Must run before the BWP settings are parsed, since `cell_level` group entries are resolved
    // against this list. A missing key leaves the cell's list as it was.
    const JSONValue *v = json_object_get(obj, "cell_rate_match_pattern");
    if (!v)
        return;
    if (json_get_type(v) != JSON_TYPE_ARRAY)
        json_error_fatal(v, "array expected");
    const int n = json_get_array_len_range_fatal(v, 0, NR_MAX_RATE_MATCH);
    cell->cell_rate_match_count = n;
    if (!n)
        return;
    cell->cell_rate_match_pattern =
            static_cast<NrRateMatchPattern *>(tvk_mallocz(sizeof(NrRateMatchPattern) * (size_t)n));
    if (!cell->cell_rate_match_pattern)
        pdsch_oom();
    // The null BWP marks the patterns as cell-level.
    for (int i = 0; i < n; i++)
        nr_parse_rate_match_pattern(cell, nullptr, &cell->cell_rate_match_pattern[i], i,
                                    json_array_get(v, i));
}

/* ---- TCI ---- */

void
nr_parse_tci_qcl(int ssb_l, uint64_t ssb_bitmap, NrTciQcl *q, const JSONValue *obj)
{
    memset(q, 0, sizeof(*q));
    q->present = 1;
    q->ref = (uint8_t)json_get_enum_fatal(obj, "reference_signal", "csi_rs", 0, "ssb", 1, nullptr);
    // The reference type decides which index key is mandatory; the other one is not looked at.
    if (q->ref == 0) {
        q->index = (int16_t)json_get_int_range_fatal(obj, "csi_rs_index", 0, 191);
    } else {
        // -1 is accepted as an index that names no particular SSB, and the bitmap check below
        // skips it.
        q->index = (int16_t)json_get_int_range_fatal(obj, "ssb_index", -1, ssb_l - 1);
        // An index within ssb_l can still name an SSB that is not transmitted. With bitmap 0x0f,
        // index 3 passes and index 5 gives a warning, but the value is kept either way.
        if (q->index >= 0 && !((ssb_bitmap >> q->index) & 1))
            fprintf(stderr, "warning: invalid SSB-index (%d) in TCI state QCL info\n", q->index);
    }
    q->type = (uint8_t)json_get_enum_fatal(obj, "qcl_type", "typeA", 0, "typeB", 1, "typeC", 2,
                                           "typeD", 3, nullptr);
}

/* ---- Cell-wide keys ---- */

void
nr_cell_parse_pdsch_common(NrCell *cell, const JSONValue *o)
{
    // Starts from a cleared structure, so pc->tci must be null or owned by it on entry. The TDD
    // pattern, PDCCH symbol threshold, antenna count, numerology and SSB fields of the cell are
    // inputs and have to be set beforehand. The mapping type found here is later used by
    // nr_set_default_pdsch_bwp().
    NrPdschCell *pc = &cell->pdsch;
    tvk_free(pc->tci);
    memset(pc, 0, sizeof(*pc));
    const int pdcch_end = cell->pdcch_symb_threshold;
    pc->mapping_type =
            (uint8_t)json_get_enum_fatal(o, "mapping_type", "typeA", 0, "typeB", 1, nullptr);
    if (pc->mapping_type == 0) {
        // By default the PDSCH starts right after the PDCCH and fills the slot: with a threshold
        // of 2 it starts at symbol 2 and has 12 symbols.
        pc->start_symb = (uint8_t)json_get_int_range_opt_fatal(o, "start_symb", 0, 3, pdcch_end);
        pc->n_symb = (uint8_t)json_get_int_range_opt_fatal(o, "n_symb", 3, 14 - pc->start_symb,
                                                           14 - pc->start_symb);
        // Three symbols is the shortest type A length accepted, so only that much has to fit in
        // the TDD pattern. Type B has a fixed length and must fit whole.
        pc->min_dl_symbs = (uint8_t)(pc->start_symb + 3);
        // A type A PDSCH holds its first DMRS symbol (TS 38.214 5.1.2.1:
        // S = 3 needs dmrs-TypeA-Position 3).
        const int l0 = cell->dmrs_type_a_pos + 2;
        if (pc->start_symb > l0) {
            // The start may come from the PDCCH default, in which case there is no `start_symb`
            // value to point the error at and the whole object is used.
            const JSONValue *sv = json_object_get(o, "start_symb");
            json_error_fatal(sv ? sv : o,
                             "PDSCH mapping typeA cannot start at symbol %d, after its first "
                             "DMRS symbol (dmrs_type_a_pos %d)",
                             pc->start_symb, l0);
        }
    } else {
        pc->n_symb =
                (uint8_t)type_b_lengths[json_get_enum_int_fatal(o, "n_symb", type_b_lengths, 3)];
        pc->start_symb = (uint8_t)json_get_int_range_opt_fatal(o, "start_symb", 0, 14 - pc->n_symb,
                                                               pdcch_end);
        if (pc->start_symb < pdcch_end)
            fprintf(stderr, "warning: collision with PDCCH not supported with PDSCH mapping "
                            "typeB\n");
        pc->min_dl_symbs = (uint8_t)(pc->start_symb + pc->n_symb);
    }
    // Compares against the longest DL run of the TDD pattern. Type A starting at 2 needs 5
    // symbols; type B starting at 1 with 7 symbols needs 8.
    if (pc->min_dl_symbs > cell->tdd.dl_symbs_max)
        json_error_fatal(o,
                         "PDSCH allocations of %d symbols cannot fit in the TDD pattern (max DL "
                         "length %d)",
                         pc->min_dl_symbs, cell->tdd.dl_symbs_max);
    pc->k0 = (uint8_t)json_get_int_range_opt_fatal(o, "k0", 0, 3, 0);
    if (pc->k0)
        fprintf(stderr, "warning: support of PDSCH k0 != 0 is experimental\n");
    // The upper bound grows with the numerology, for example 6 slots at mu 1.
    pc->bwp_switch_k0 =
            (int8_t)json_get_int_range_opt_fatal(o, "bwp_switch_k0", -1, 3 << cell->mu, 0);
    if (pc->bwp_switch_k0)
        fprintf(stderr, "warning: support of BWP switch thru DCI 1_1 is experimental\n");
    pc->n_harq_idx = (uint8_t)json_get_enum_int_opt_fatal(o, "n_harq_process", harq_counts, 8, 16);
    // The key is read for NTN cells alone. It is either a boolean, where true disables all 32
    // processes and false none, or a 32-bit string with one bit per process.
    if (cell->cell_common.ntn) {
        const JSONValue *hv = json_object_get(o, "harq_process_disabled");
        if (hv && json_get_type(hv) == JSON_TYPE_BOOL) {
            if (json_get_bool_fatal(o, "harq_process_disabled"))
                pc->harq_disabled = 0xffffffffu;
        } else if (hv) {
            pc->harq_disabled =
                    (uint32_t)json_get_bit_string_u64_fatal(o, "harq_process_disabled", 32);
        }
    }
    pc->rar_mcs = (uint8_t)json_get_int_range_fatal(o, "rar_mcs", 0, 9);
    pc->rar_tb_scaling = (uint8_t)json_get_int_range_opt_fatal(o, "rar_tb_scaling", 0, 2, 0);
    // These keys are read for standalone cells alone; otherwise the fields keep the zeros of the
    // memset.
    if (cell->sa) {
        pc->si_mcs = (uint8_t)json_get_int_range_fatal(o, "si_mcs", 0, 9);
        pc->paging_mcs = (uint8_t)json_get_int_range_opt_fatal(o, "paging_mcs", 0, 9, 3);
        pc->paging_tb_scaling =
                (uint8_t)json_get_int_range_opt_fatal(o, "paging_tb_scaling", 0, 2, 0);
    }
    pc->x_overhead_idx = (uint8_t)json_get_enum_int_opt_fatal(o, "x_overhead", x_overheads, 4, 0);
    // 0 stands for the option being disabled; otherwise the limit is the antenna count, capped at
    // 8.
    pc->max_mimo_layers = json_get_bool_opt_fatal(o, "max_mimo_layers_enabled", 1)
                                  ? (uint8_t)min_int(cell->n_antenna_dl, 8)
                                  : 0;
    pc->initial_cqi = (uint8_t)json_get_int_range_opt_fatal(o, "initial_cqi", 1, 15, 5);
    pc->cqi_adapt_retx = (float)json_get_double_range_opt_fatal(o, "cqi_adapt_retx", 0, 5, 0.3);
    // The step is stored relative to cqi_adapt_retx, which must be read first. The defaults give
    // 0.1 * 0.3 = 0.03, and changing the retransmission step scales both FER-based values with it.
    pc->cqi_adapt_fer = (float)(json_get_double_range_opt_fatal(o, "cqi_adapt_fer", 0, 1, 0.1) *
                                pc->cqi_adapt_retx);
    pc->cqi_adapt_fer_lowse =
            (float)(json_get_double_range_opt_fatal(o, "cqi_adapt_fer_lowse", 0, 1, 1e-5) *
                    pc->cqi_adapt_retx);
    pc->cqi_adapt_amp = (float)json_get_double_range_opt_fatal(o, "cqi_adapt_amp", 0, 15, 2);
    const JSONValue *tv = json_object_get(o, "tci_states");
    // An explicit list, even an empty one, takes precedence and the `tci_auto_*` keys are then not
    // read. Without it, tci_auto_type becomes mandatory as soon as a reference other than none is
    // chosen.
    if (tv) {
        parse_tci_states(cell, pc, tv);
    } else {
        pc->tci_auto_ref = (uint8_t)json_get_enum_opt_fatal(o, "tci_auto_ref", 0, "none", 0, "ssb",
                                                            1, "trs", 2, "csi-rs", 3, nullptr);
        if (pc->tci_auto_ref) {
            pc->tci_auto_type = (uint8_t)json_get_enum_fatal(o, "tci_auto_type", "typeA", 0,
                                                             "typeB", 1, "typeC", 2, nullptr);
            pc->tci_auto_with_type_d =
                    (uint8_t)json_get_bool_opt_fatal(o, "tci_auto_with_typeD", 0);
        }
    }
    pc->power_256qam = (float)json_get_db_opt_fatal(o, "power_256qam", 0);
    pc->power_1024qam = (float)json_get_db_opt_fatal(o, "power_1024qam", 0);
}

/* ---- DMRS ---- */

int
nr_pdsch_parse_dmrs(const NrCell *cell, int n_layer, NrPdschDmrs *d, const JSONValue *o)
{
    // Works on top of the values already in @p d, so a partial object changes just the keys it
    // holds. Fields read before a failure are already stored when -1 is returned, so a caller that
    // goes on after an error needs its own copy.
    int v;
    TRY(json_get_int_range_opt(o, "dmrs_add_pos", 0, 3, d->add_pos, &v));
    d->add_pos = (uint8_t)v;
    TRY(json_get_int_range_opt(o, "dmrs_max_len", 1, 2, d->max_len, &v));
    d->max_len = (uint8_t)v;
    // The key counts from 1 while the field counts from 0, hence the +1 on the default and the -1
    // on the result.
    TRY(json_get_int_range_opt(o, "dmrs_type", 1, 2, d->type + 1, &v));
    d->type = (uint8_t)(v - 1);
    // Type 1 offers 4 ports per DMRS symbol and type 2 offers 6, so type 2 with a maximum length
    // of 2 gives 12.
    d->max_ports = (uint8_t)((d->type ? 6 : 4) * d->max_len);
    TRY(json_get_int_range_opt(o, "dmrs_scid0", -1, 65535, d->scid[0], &d->scid[0]));
    TRY(json_get_int_range_opt(o, "dmrs_scid1", -1, 65535, d->scid[1], &d->scid[1]));
    TRY(json_get_bool_opt(o, "dmrs_low_papr", d->low_papr, &v));
    d->low_papr = (uint8_t)v;
    const JSONValue *pt = json_object_get(o, "ptrs");
    // An explicit null switches off PT-RS inherited from BWP #0, whereas a missing key keeps it.
    if (pt && json_get_type(pt) == JSON_TYPE_NULL) {
        d->ptrs_present = 0;
    } else if (pt) {
        if (json_get_type(pt) != JSON_TYPE_OBJECT) {
            json_error(pt, "expecting an object");
            return -1;
        }
        const JSONValue *fd = json_object_get(pt, "frequency_density");
        if (fd) {
            uint16_t f[2];
            TRY(json_get_int16_array(fd, 1, 176, f, 2));
            d->ptrs_freq_density[0] = f[0];
            d->ptrs_freq_density[1] = f[1];
        } else {
            d->ptrs_freq_density[0] = 1;
            d->ptrs_freq_density[1] = 276;
        }
        const JSONValue *td = json_object_get(pt, "time_density");
        uint8_t t[3] = {0, 0, 0};
        if (td)
            TRY(json_get_int8_array(td, 0, 29, t, 3));
        // A PT-RS object without `time_density`, or whose first density is 0, is refused. The test
        // precedes the copy, so a rejected density does not replace the old one.
        if (!td || t[0] == 0) {
            json_error(td ? td : pt, "Incorrect PTRS configuration: time density but does not "
                                     "enable to handle RRC reconfiguration");
            return -1;
        }
        memcpy(d->ptrs_time_density, t, 3);
        TRY(json_get_int_range_opt(pt, "epre_ratio", 0, 1, 0, &v));
        d->ptrs_epre_ratio = (uint8_t)v;
        TRY(json_get_int_range_opt(pt, "resource_element_offset", 0, 3, 0, &v));
        d->ptrs_re_offset = (uint8_t)v;
        d->ptrs_present = 1;
    }
    // Length, CDM groups and ports are fixed by the configuration only together with a fixed layer
    // count; with n_layer 0 these keys are not read.
    if (n_layer > 0) {
        // An inherited length may exceed the new maximum, so it is limited first: 2 becomes 1 when
        // dmrs_max_len is lowered to 1.
        TRY(json_get_int_range_opt(o, "dmrs_len", 1, d->max_len, min_int(d->dmrs_len, d->max_len),
                                   &v));
        d->dmrs_len = (uint8_t)v;
        // Two CDM groups for DMRS type 1 and three for type 2, as d->type is 0 or 1.
        const int max_groups = d->type + 2;
        TRY(json_get_int_range_opt(o, "n_dmrs_cdm_groups", 1, max_groups,
                                   min_int(d->n_cdm_groups, max_groups), &v));
        d->n_cdm_groups = (uint8_t)v;
        const JSONValue *pv = json_object_get(o, "dmrs_ports");
        // Each CDM group carries two ports per DMRS symbol, so 2 groups on one symbol allow ports
        // 0 to 3. Without the key, the ports already in @p d are checked against the new layout.
        if (pv)
            TRY(json_get_int8_array_or_scalar(pv, 0, d->n_cdm_groups * d->dmrs_len * 2 - 1,
                                              d->ports, n_layer));
        // Individually valid values may still form a set with no matching DCI antenna port entry,
        // so the combination is looked up as a whole.
        if (find_dl_dci_ant_port(d->type, d->max_len, d->dmrs_len, d->n_cdm_groups, n_layer,
                                 d->ports) < 0) {
            json_error(pv ? pv : o, "invalid n_layer/n_dmrs_cdm_groups/dmrs_ports combination");
            return -1;
        }
    }
    // Reached only after the whole object was accepted.
    d->present = 1;
    (void)cell;
    return 0;
}

void
nr_pdsch_parse_dmrs_fatal(const NrCell *cell, int n_layer, NrPdschDmrs *d, const JSONValue *obj)
{
    if (nr_pdsch_parse_dmrs(cell, n_layer, d, obj) < 0)
        json_fatal(obj);
}

/* ---- Test settings ---- */

int
nr_pdsch_parse_test_settings(NrCell *cell, NrPdschBwp *s, const JSONValue *o)
{
    const int n_ant = cell->n_antenna_dl;
    // Relies on two_codewords having been read already. The antenna count limits the layers in
    // both cases.
    const int max_layer = min_int(s->two_codewords ? 8 : 4, n_ant);
    int v;
    TRY(json_get_int_range_opt(o, "n_layer", 0, max_layer, min_int(s->n_layer, max_layer), &v));
    // A matrix whose layer count is unchanged is kept, be it inherited or custom. It is rebuilt
    // when the count changes or when the pointer is null, as after nr_pdsch_bwp_free().
    if (v != s->n_layer || (v && !s->precode_mat)) {
        s->n_layer = (uint8_t)v;
        reset_precoding(cell, s);
    }
    const JSONValue *pm = json_object_get(o, "precoding_matrix");
    // Without a fixed layer count there is no precode_mat to fill, so the key is ignored.
    if (pm && s->n_layer) {
        JSONComplex *w = static_cast<JSONComplex *>(
                tvk_malloc(sizeof(JSONComplex) * (size_t)(s->n_layer * n_ant)));
        if (!w)
            pdsch_oom();
        const int r = json_get_complex_matrix(pm, w, n_ant, s->n_layer, n_ant);
        // The matrix is read into a temporary and copied only on success, so a malformed one
        // leaves the current precoding intact.
        if (r == 0)
            for (int i = 0; i < s->n_layer * n_ant; i++) {
                s->precode_mat[2 * i] = w[i].re;
                s->precode_mat[2 * i + 1] = w[i].im;
            }
        // Released before TRY, which may leave the function.
        tvk_free(w);
        TRY(r);
    }
    // The number of slots in 20 ms, for example 40 at mu 1, limited to the size of the per-slot
    // arrays.
    const int n_slots = min_int(20 << cell->mu, NR_PDSCH_SLOTS);
    const int f =
            parse_fixed_rb_alloc(o, "fixed_rb_alloc", "rb_start", "l_crb", s->fixed_rb_mask,
                                 s->fixed_rb_start, s->fixed_rb_len, s->bwp_rb_count, n_slots, 0);
    TRY(f);
    // Result 1 means an allocation was given. Any other non-negative result with the key present
    // turns the fixed allocation off, while a missing key keeps the inherited state.
    if (f == 1) {
        if (s->ra_type == 0) {
            json_error(json_object_get(o, "fixed_rb_alloc"),
                       "fixed RB alloc not supported with resource allocation type 0");
            return -1;
        }
        s->fixed_rb_enabled = 1;
    } else if (json_object_get(o, "fixed_rb_alloc")) {
        s->fixed_rb_enabled = 0;
    }
    const JSONValue *mv = json_object_get(o, "mcs");
    if (mv)
        TRY(json_get_int8_array_repeat(mv, -1, 28, s->mcs, n_slots));
    const JSONValue *fv = json_object_get(o, "fer");
    if (fv) {
        double x;
        TRY(json_get_double_range(o, "fer", 0, 1, &x));
        // Stored as a fraction of 65536: 0.1 becomes 6554 and 1 becomes 65536. The default of -1
        // lies outside this range and so marks the key as unset.
        s->fer = (int32_t)lround(x * 65536);
    }
    TRY(json_get_int_range_opt(o, "n_scid", 0, 1, s->n_scid, &v));
    s->n_scid = (uint8_t)v;
    TRY(json_get_bool_opt(o, "ptrs_use_ue_recommandation", s->ptrs_use_ue_recommandation, &v));
    s->ptrs_use_ue_recommandation = (uint8_t)v;
    return 0;
}

/* ---- Per-BWP settings ---- */

void
nr_set_default_pdsch_bwp(NrCell *cell, NrDlBwp *bwp, const JSONValue *o)
{
    // BWP #0 must be set up first, since any other BWP starts from its final settings, including
    // those changed by its test keys.
    NrPdschBwp *s = &bwp->pdsch;
    NrDlBwp *b0 = &cell->dl_bwp[0];
    if (bwp == b0) {
        set_bwp0_defaults(cell, s);
    } else {
        // The structure copy also copies the array pointers, so each array is duplicated
        // afterwards; otherwise two BWPs would release the same memory. A new owned pointer in
        // NrPdschBwp needs a copy here and a release in nr_pdsch_bwp_free().
        const NrPdschBwp *i0 = &b0->pdsch;
        *s = *i0;
        if (i0->n_layer)
            TVK_ASSERT(i0->precode_mat);
        s->precode_mat = dup_array(i0->precode_mat, 2 * i0->n_layer * cell->n_antenna_dl);
        s->rm = dup_array(i0->rm, i0->n_rm);
        for (int g = 0; g < 2; g++)
            s->rm_group[g] = dup_array(i0->rm_group[g], i0->n_rm_group[g]);
    }
    // Replaces the width copied from BWP #0, because the fixed RB allocation is checked against
    // this field.
    s->bwp_rb_count = bwp->rb_count;
    // The fixed layer count decides which DMRS keys apply.
    int n_layer = s->n_layer;
    const JSONValue *nl = json_object_get(o, "n_layer");
    if (nl && json_get_int_value(nl, &n_layer) < 0)
        json_fatal(nl);
    if (n_layer < 0 || n_layer > 8 || n_layer > cell->n_antenna_dl)
        n_layer = 0; // refused by the test settings below
    // DMRS of both mapping types.
    const JSONValue *da = json_object_get(o, "dmrs_mapping_type_a");
    const JSONValue *db = json_object_get(o, "dmrs_mapping_type_b");
    // Without the per-type objects, the DMRS keys are taken from the BWP object itself and apply
    // to the cell's mapping type. Once either object exists, DMRS keys placed directly in the BWP
    // object are not read here.
    if (!da && !db) {
        nr_pdsch_parse_dmrs_fatal(cell, n_layer, &s->dmrs[cell->pdsch.mapping_type], o);
    } else {
        if (da)
            nr_pdsch_parse_dmrs_fatal(cell, n_layer, &s->dmrs[0], da);
        if (db)
            nr_pdsch_parse_dmrs_fatal(cell, n_layer, &s->dmrs[1], db);
    }
    // BWP #0 fails here if it configures DMRS just for the mapping type the cell does not use.
    // Other BWPs may omit the object, as they inherit `present`.
    if (!s->dmrs[cell->pdsch.mapping_type].present)
        json_error_fatal(o, "dmrs_mapping_type_%c must be present",
                         cell->pdsch.mapping_type ? 'b' : 'a');
    // Goes before the test settings, which depend on the ra_type and two_codewords values read
    // here.
    parse_bwp_keys(cell, bwp, s, o);
    if (nr_pdsch_parse_test_settings(cell, s, o) < 0)
        json_fatal(o);
}

// Pointers and list counts are reset together, so a second call does nothing harmful. The scalar
// settings, n_layer among them, are left as they are.
void
nr_pdsch_bwp_free(NrPdschBwp *s)
{
    tvk_free(s->precode_mat);
    tvk_free(s->rm);
    tvk_free(s->rm_group[0]);
    tvk_free(s->rm_group[1]);
    s->precode_mat = nullptr;
    s->rm = nullptr;
    s->rm_group[0] = s->rm_group[1] = nullptr;
    s->n_rm = s->n_rm_group[0] = s->n_rm_group[1] = 0;
}

/* ---- RRC ---- */

namespace
{

// A bit string of @p n bits whose bit i is bit (top - i) of @p v.
int
bits_from_word(ASN1BitString *b, uint64_t v, int top, int n)
{
    // The buffer starts zeroed and rounds up to whole bytes (14 bits take 2), so just the set bits
    // need writing and the padding stays 0.
    b->buf = static_cast<uint8_t *>(asn1_mallocz((size_t)(n + 7) / 8));
    if (!b->buf)
        return -1;
    b->len = (uint64_t)n;
    for (int i = 0; i < n; i++)
        if ((v >> (top - i)) & 1)
            b->buf[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    return 0;
}

} // namespace

// Returns -1 when an allocation fails, leaving the buffers built so far attached to @p v. A
// CORESET pattern sends just the CORESET ID, without symbols or period.
int
nr_rate_match_pattern_build(NrRrc_RateMatchPattern *v, const NrRateMatchPattern *p, int with_scs)
{
    v->rateMatchPatternId = p->id;
    if (p->is_coreset) {
        v->patternType.choice = 1;
        v->patternType.u.controlResourceSet = p->coreset_id;
    } else {
        v->patternType.choice = 0;
        NrRrc_RateMatchPattern_patternType_bitmaps *b = &v->patternType.u.bitmaps;
        b->resourceBlocks.buf = static_cast<uint8_t *>(asn1_mallocz(NR_RM_RB_BYTES));
        if (!b->resourceBlocks.buf)
            return -1;
        memcpy(b->resourceBlocks.buf, p->rb_bitmap, NR_RM_RB_BYTES);
        // 275 bits are 34 full bytes and 3 bits, so the mask clears the 5 unused bits of the last
        // byte.
        b->resourceBlocks.buf[NR_RM_RB_BYTES - 1] &= 0xe0; // 275 bits
        b->resourceBlocks.len = 275;
        if (p->two_slots) {
            b->symbolsInResourceBlock.choice = 1;
            // Shifting each slot's word right by 2 drops the unused low bits and leaves 14.
            // Joined, they form 28 bits with symbol 0 of the first slot in bit 27, the top bit
            // passed on.
            const uint64_t w = ((uint64_t)(p->symb[0] >> 2) << 14) | (uint64_t)(p->symb[1] >> 2);
            TRY(bits_from_word(&b->symbolsInResourceBlock.u.twoSlots, w, 27, 28));
        } else {
            b->symbolsInResourceBlock.choice = 0;
            // The 14 symbols occupy bits 15 down to 2 of the stored word, so no shift is needed.
            TRY(bits_from_word(&b->symbolsInResourceBlock.u.oneSlot, p->symb[0], 15, 14));
        }
        if (p->period > 1) {
            // n2, n4, n5, n8, n10, n20, n40 follow the period list from 2.
            b->periodicityAndPattern_present = 1;
            // Period 2 has index 1 and becomes choice 0; period 5 has index 3 and becomes choice
            // 2.
            b->periodicityAndPattern.choice = (uint32_t)(p->period_idx - 1);
            // The n2 member is written whatever the period is. This relies on the alternatives
            // being bit strings that share the same place in the union; the length comes from the
            // last argument.
            TRY(bits_from_word(&b->periodicityAndPattern.u.n2, p->slot_bits, p->period - 1,
                               p->period));
        }
    }
    // scs is -1 for BWP-level patterns, so they carry no spacing even when the caller asks for
    // one.
    if (with_scs && p->scs >= 0) {
        v->subcarrierSpacing_present = 1;
        v->subcarrierSpacing = (uint32_t)p->scs;
    }
    return 0;
}
