// PUSCH settings of a UL BWP read from a configuration object: DMRS and
// PTRS per mapping type, beta offsets, the DMRS ports of a fixed layer
// count and the fixed settings that pin the UL scheduler (layers, TPMI,
// RBs, MCS, block error target). Every reader starts from the current
// values of the record, so a later reader only changes what its object
// names.
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ul_bwp.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{

// 8 x beta of TS 38.213 Table 9.3-2 (CSI), by index.
constexpr uint8_t beta_csi8[19] = {9,  10, 11, 13, 14, 16, 18,  20,  23, 25,
                                   28, 32, 40, 50, 64, 80, 101, 127, 160};

// `n` integers in [min:max] of the array member `name` into `out`
// (exactly `n` elements); absent leaves `out` and `*given` unchanged.
template <typename T>
void
get_int_array_fatal(const JSONValue *o, const char *name, int min, int max, T *out, int n,
                    uint8_t *given)
{
    const JSONValue *v = json_object_get(o, name);
    if (!v)
        return;
    // The element size of T travels with the pointer, so the one reader can fill arrays of
    // different integer widths. A negative result ends in json_fatal, so callers have no error to
    // check.
    if (json_get_int_array_value(v, min, max, out, n, (int)sizeof(T), 0, 0) < 0)
        json_fatal(v);
    if (given)
        *given = 1;
}

} // namespace

// Reads a power value that must be even, from -202 up to the caller's `max`. `*out` is written
// only on success, so a caller's earlier value survives a -1. For example -90 is accepted, while
// -91 has its low bit set and is refused.
int
nr_json_get_p0(const JSONValue *obj, const char *name, int max, int *out)
{
    int v;
    if (json_get_int_range(obj, name, -202, max, &v) < 0)
        return -1;
    if (v & 1) {
        json_error(json_object_get(obj, name), "value must be even");
        return -1;
    }
    *out = v;
    return 0;
}

// Merges one DMRS object into `d`, reporting bad input through the fatal helpers instead of a
// return code. The hopping and transform precoding fields of `bwp` must already be set, because
// the checks near the end read them. `present` is set last, once everything has been accepted.
void
nr_pusch_parse_dmrs(const NrUlBwp *bwp, NrPuschDmrs *d, const JSONValue *o)
{
    d->add_pos = (uint8_t)json_get_int_range_opt_fatal(o, "dmrs_add_pos", 0, 3, d->add_pos);
    d->max_len = (uint8_t)json_get_int_range_opt_fatal(o, "dmrs_max_len", 1, 2, d->max_len);
    // The object counts DMRS types from 1 but the record stores them from 0, so the default is
    // raised by one and the result lowered by one. Type 2 in the object is stored as 1, and an
    // absent field gives back the stored value.
    d->type = (uint8_t)(json_get_int_range_opt_fatal(o, "dmrs_type", 1, 2, d->type + 1) - 1);
    d->scid[0] = json_get_int_range_opt_fatal(o, "dmrs_scid0", -1, 65535, d->scid[0]);
    d->scid[1] = json_get_int_range_opt_fatal(o, "dmrs_scid1", -1, 65535, d->scid[1]);
    d->low_papr = (uint8_t)json_get_bool_opt_fatal(o, "dmrs_low_papr", 0);
    d->n_id_rs = (int16_t)json_get_int_range_opt_fatal(o, "n_id_rs", -1, 1007, d->n_id_rs);
    d->sequence_hopping =
            (uint8_t)json_get_bool_opt_fatal(o, "sequence_hopping", d->sequence_hopping);
    d->group_hopping_disabled = (uint8_t)json_get_bool_opt_fatal(o, "group_hopping_disabled",
                                                                 d->group_hopping_disabled);
    const JSONValue *tp = json_object_get(o, "dmrs_tf_precoding");
    if (tp) {
        // Three cases: null switches the transform precoding part off but keeps the stored
        // scrambling values, an object switches it on, and an absent member changes nothing.
        if (json_get_type(tp) == JSON_TYPE_NULL) {
            d->tp_present = 0;
        } else if (json_get_type(tp) == JSON_TYPE_OBJECT) {
            d->tp_present = 1;
            d->pi2_bpsk_scid[0] = json_get_int_range_opt_fatal(tp, "pi2_bpsk_scid0", -1, 65535,
                                                               d->pi2_bpsk_scid[0]);
            d->pi2_bpsk_scid[1] = json_get_int_range_opt_fatal(tp, "pi2_bpsk_scid1", -1, 65535,
                                                               d->pi2_bpsk_scid[1]);
        } else {
            json_error_fatal(tp, "field 'dmrs_tf_precoding': must be null or an object");
        }
    }
    const JSONValue *pt = json_object_get(o, "ptrs");
    if (pt && json_get_type(pt) != JSON_TYPE_NULL && json_get_type(pt) != JSON_TYPE_OBJECT)
        json_error_fatal(pt, "field 'ptrs': must be null or an object");
    const bool ptrs = pt && json_get_type(pt) == JSON_TYPE_OBJECT;
    if (ptrs) {
        // A `ptrs` object starts from these fixed defaults, not from the values of an earlier
        // object. The given flags are cleared too, so they tell only what this object named.
        d->ptrs_freq_density[0] = 1;
        d->ptrs_freq_density[1] = 276;
        memset(d->ptrs_time_density, 0, sizeof(d->ptrs_time_density));
        d->ptrs_freq_density_given = d->ptrs_time_density_given = 0;
        get_int_array_fatal(pt, "frequency_density", 1, 176, d->ptrs_freq_density, 2,
                            &d->ptrs_freq_density_given);
        get_int_array_fatal(pt, "time_density", 0, 29, d->ptrs_time_density, 3,
                            &d->ptrs_time_density_given);
        d->ptrs_power = (uint8_t)json_get_int_range_opt_fatal(pt, "power", 0, 3, 0);
        d->ptrs_re_offset =
                (uint8_t)json_get_int_range_opt_fatal(pt, "resource_element_offset", 0, 3, 0);
        d->ptrs_dmrs_assoc = (uint8_t)json_get_int_range_opt_fatal(pt, "ptrs_dmrs_assoc", 0, 3, 0);
        d->ptrs_sample_density_given = 0;
        // `sd` is kept for placing the error messages; the array itself is looked up again by
        // name.
        const JSONValue *sd = json_object_get(pt, "sample_density_tp");
        if (sd) {
            get_int_array_fatal(pt, "sample_density_tp", 1, 276, d->ptrs_sample_density_tp, 5,
                                &d->ptrs_sample_density_given);
            // The array read applies one lower bound of 1 to all five elements, so the stricter
            // minimum of the last two has to be checked separately. An array ending in 1, 3 fails
            // here and one ending in 2, 2 fails on the next check.
            if (d->ptrs_sample_density_tp[3] < 2)
                json_error_fatal(sd, "sample_density_tp[3] must be >= 2");
            if (d->ptrs_sample_density_tp[4] < 3)
                json_error_fatal(sd, "sample_density_tp[4] must be >= 3");
            d->ptrs_time_density_tp =
                    (uint8_t)json_get_int_range_opt_fatal(pt, "time_density_tp", 1, 2, 1);
        }
    }
    // This only warns and parsing goes on. Setting group_hopping_disabled for this DMRS record
    // removes the conflict.
    if (bwp->group_hopping && d->sequence_hopping && !d->group_hopping_disabled)
        fprintf(stderr, "warning: group_hopping and sequence_hopping cannot be both enabled\n");
    // The time density may be left out only if both tf_precoding and msg3_tf_precoding are on. In
    // the other cases it must be given with a nonzero first element, so {0, 10, 20} is refused
    // just like a missing array.
    if (ptrs) {
        // A UE reconfigured away from transform precoding needs a time density.
        if (!(bwp->tf_precoding && bwp->msg3_tf_precoding) &&
            !(d->ptrs_time_density_given && d->ptrs_time_density[0] != 0))
            json_error_fatal(pt, "Incorrect PTRS configuration: time density does not enable to "
                                 "handle RRC reconfiguration");
        d->ptrs_present = 1;
    }
    d->present = 1;
}

void
nr_pusch_parse_beta_offsets(NrBetaOffsets *b, const JSONValue *o)
{
    // The common ACK index wins: when it is there, the three numbered keys are not read at all.
    if (json_object_get(o, "beta_offset_ack_index")) {
        const int v = json_get_int_range_fatal(o, "beta_offset_ack_index", 0, 15);
        b->ack[0] = b->ack[1] = b->ack[2] = (uint8_t)v;
    } else {
        static const char *const keys[3] = {"beta_offset_ack_index1", "beta_offset_ack_index2",
                                            "beta_offset_ack_index3"};
        for (int i = 0; i < 3; i++)
            b->ack[i] = (uint8_t)json_get_int_range_opt_fatal(o, keys[i], 0, 15, b->ack[i]);
    }
    // For CSI the common index is only the default of the two numbered ones, the reverse of the
    // ACK rule. A common index of 7 with index2 set to 10 gives {7, 10}.
    const int c1 =
            json_get_int_range_opt_fatal(o, "beta_offset_csi_part1_index", 0, 18, b->csi1[0]);
    b->csi1[0] =
            (uint8_t)json_get_int_range_opt_fatal(o, "beta_offset_csi_part1_index1", 0, 18, c1);
    b->csi1[1] =
            (uint8_t)json_get_int_range_opt_fatal(o, "beta_offset_csi_part1_index2", 0, 18, c1);
    const int c2 =
            json_get_int_range_opt_fatal(o, "beta_offset_csi_part2_index", 0, 18, b->csi2[0]);
    b->csi2[0] =
            (uint8_t)json_get_int_range_opt_fatal(o, "beta_offset_csi_part2_index1", 0, 18, c2);
    b->csi2[1] =
            (uint8_t)json_get_int_range_opt_fatal(o, "beta_offset_csi_part2_index2", 0, 18, c2);
}

void
nr_pusch_default_beta_offsets(const NrUlBwp *bwp, NrBetaOffsets *b)
{
    // The CSI offset that lets the largest payload of the BWP's highest
    // spectral efficiency fit: 8 beta >= max(20, floor(16 Q R / 7) + 1).
    const int q = bwp->mcs_table == NR_MCS_TABLE_256QAM || bwp->mcs_table_tp == NR_MCS_TABLE_256QAM
                          ? 8
                          : 6;
    // Integer division supplies the floor. With Q = 6 and rank 2, 192 / 7 + 1 gives 28. With Q = 8
    // and rank 1 the result is 19, which the minimum raises to 20.
    int t = 16 * q * bwp->max_rank / 7 + 1;
    if (t < 20)
        t = 20;
    int i = 0;
    // Finds the first table entry that reaches `t`, relying on the table being in ascending order:
    // 28 stops at index 10 and 20 at index 7. The bound of 18 keeps the index inside the table and
    // makes the last entry the fallback.
    while (i < 18 && beta_csi8[i] < t)
        i++;
    b->ack[0] = b->ack[1] = b->ack[2] = 9;
    b->csi1[0] = b->csi1[1] = b->csi2[0] = b->csi2[1] = (uint8_t)i;
}

// Reads the DMRS length, CDM group count and ports into locals and stores them together at the
// end, so a -1 leaves `d` untouched. `d->max_len` and `d->type` must be settled first, as they
// bound what is accepted. `n_layer` must not exceed NR_PUSCH_MAX_LAYERS, the size of the local
// port array.
int
nr_pusch_parse_dmrs_ports(int tf_precoding, int n_layer, NrPuschDmrs *d, const JSONValue *o)
{
    int len = d->dmrs_len, cdm = d->n_cdm_groups;
    if (json_get_int_range_opt(o, "dmrs_len", 1, d->max_len, d->dmrs_len, &len) < 0)
        return -1;
    // With transform precoding 2 is the only count accepted and also the default, whatever `d`
    // held before. Otherwise the limit follows the zero-based type: 2 groups for type 0 and 3 for
    // type 1.
    if (tf_precoding) {
        if (json_get_int_range_opt(o, "n_dmrs_cdm_groups", 2, 2, 2, &cdm) < 0)
            return -1;
    } else if (json_get_int_range_opt(o, "n_dmrs_cdm_groups", 1, d->type + 2, d->n_cdm_groups,
                                      &cdm) < 0) {
        return -1;
    }
    const JSONValue *v = json_object_get(o, "dmrs_ports");
    uint8_t ports[NR_PUSCH_MAX_LAYERS];
    memcpy(ports, d->ports, sizeof(ports));
    // The highest port depends on the values just read, not on those in `d`: 2 groups with length
    // 1 allow ports 0 to 3, and 3 groups with length 2 allow 0 to 11. Without the member the
    // current ports are kept.
    if (v && json_get_int_array_value(v, 0, 2 * cdm * len - 1, ports, n_layer, 1, 0, 1) < 0)
        return -1;
    d->dmrs_len = (uint8_t)len;
    d->n_cdm_groups = (uint8_t)cdm;
    memcpy(d->ports, ports, sizeof(ports));
    return 0;
}

namespace
{

// Writes into `bwp` step by step, so a failure can leave earlier fields changed;
// nr_pusch_parse_fixed deals with that by clearing the layer count.
int
parse_fixed(int mu, int mapping_type_b, NrUlBwp *bwp, const JSONValue *o)
{
    int n_layer;
    if (json_get_int_range_opt(o, "n_layer", 0, bwp->max_rank, bwp->n_layer, &n_layer) < 0)
        return -1;
    bwp->n_layer = (uint8_t)n_layer;
    // A layer count of 0 skips the precoder and port settings, but the slot allocation and the
    // fields after it are still read.
    if (n_layer) {
        if (bwp->tx_config == 1) {
            uint64_t m = 0;
            if (json_get_bit_string_u64(o, "ncb_sri_bitmap", bwp->ncb_srs_resources, &m) < 0)
                return -1;
            // One SRS resource is selected per layer, so with n_layer 2 a bitmap with bits 0 and 2
            // set passes and one with a single bit set does not.
            if (__builtin_popcountll(m) != n_layer) {
                json_error(json_object_get(o, "ncb_sri_bitmap"),
                           "ncb_sri_bitmap should have n_layer(%d) bits set to 1", n_layer);
                return -1;
            }
            bwp->ncb_sri_bitmap = (uint32_t)m;
        } else {
            int tpmi;
            if (json_get_int_range_opt(o, "tpmi", 0, 255, bwp->tpmi, &tpmi) < 0)
                return -1;
            bwp->tpmi = (uint8_t)tpmi;
        }
        // The DMRS ports of the fixed layer count, per mapping type.
        const JSONValue *src[2] = {json_object_get(o, "dmrs_mapping_type_a"),
                                   json_object_get(o, "dmrs_mapping_type_b")};
        // Without per-type objects, the port fields are taken from `o` itself and apply only to
        // the mapping type in use. If either object is there, only the types named are updated.
        if (!src[0] && !src[1])
            src[mapping_type_b ? 1 : 0] = o;
        for (int t = 0; t < 2; t++) {
            if (!src[t])
                continue;
            NrPuschDmrs *d = &bwp->dmrs[t];
            if (nr_pusch_parse_dmrs_ports(bwp->tf_precoding, n_layer, d, src[t]) < 0)
                return -1;
            // Only the sign of the result matters here: it shows whether a DCI antenna port entry
            // exists for this combination. It runs after the ports are stored because it reads
            // them from `d`.
            if (find_ul_dci_ant_port(0, bwp->tf_precoding, d->type, d->max_len, n_layer, d, 0, 0) <
                0) {
                json_error(src[t], "invalid n_layer/n_dmrs_cdm_groups/dmrs_ports combination");
                return -1;
            }
        }
    }
    // Fixed allocation per slot of 20 ms.
    const int n = 20 << mu;
    // For mu = 1 this is 40 slots. If the period does not fit the per-slot arrays, the function
    // returns success here and none of the settings below are read.
    if (n > bwp->n_fixed_slots || n > NR_CELL_MAX_SLOTS)
        return 0;
    // Scratch arrays keep the current allocation intact until both the parser and the allocation
    // type check have passed.
    uint8_t mask[NR_CELL_MAX_SLOTS];
    uint16_t start[NR_CELL_MAX_SLOTS], len[NR_CELL_MAX_SLOTS];
    memset(mask, 0, sizeof(mask));
    memset(start, 0, sizeof(start));
    memset(len, 0, sizeof(len));
    const int r = parse_fixed_rb_alloc(o, "fixed_rb_alloc", "rb_start", "l_crb", mask, start, len,
                                       bwp->rb_count, n, bwp->tf_precoding);
    if (r < 0)
        return -1;
    // Only a positive result replaces the allocation, so resource allocation type 0 is refused
    // just when a fixed allocation was really supplied.
    if (r > 0) {
        if (bwp->ra_type == 0) {
            json_error(json_object_get(o, "fixed_rb_alloc"),
                       "fixed RB alloc not supported with resource allocation type 0");
            return -1;
        }
        memcpy(bwp->fixed_alloc, mask, (size_t)n);
        memcpy(bwp->fixed_rb_start, start, sizeof(uint16_t) * (size_t)n);
        memcpy(bwp->fixed_l_crb, len, sizeof(uint16_t) * (size_t)n);
    }
    if (json_object_get(o, "fer")) {
        double fer;
        if (json_get_double_range(o, "fer", 0, 1, &fer) < 0)
            return -1;
        // The target is stored as a fraction of 65536: 0.1 becomes 6554 after rounding, and 1
        // becomes 65536, which would not fit in 16 bits.
        bwp->fixed_fer = (int32_t)rint(65536 * fer);
    }
    int v;
    if (json_get_int_range_opt(o, "n_scid", 0, 1, bwp->n_scid, &v) < 0)
        return -1;
    bwp->n_scid = (uint8_t)v;
    const JSONValue *mv = json_object_get(o, "mcs");
    if (mv) {
        int8_t mcs[NR_CELL_MAX_SLOTS];
        if (json_get_int_array_value(mv, -1, 28, mcs, n, 1, 1, 1) < 0)
            return -1;
        memcpy(bwp->fixed_mcs, mcs, (size_t)n);
    }
    // The indicator is read only when dynamic beta offsets are on; otherwise the member is
    // ignored, even if out of range.
    if (bwp->dynamic_beta_offsets) {
        if (json_get_int_range_opt(o, "dci_beta_offset_indicator", 0, 3,
                                   bwp->dci_beta_offset_indicator, &v) < 0)
            return -1;
        bwp->dci_beta_offset_indicator = (uint8_t)v;
    }
    if (json_get_bool_opt(o, "pusch_force_rv0", bwp->force_rv0, &v) < 0)
        return -1;
    bwp->force_rv0 = (uint8_t)v;
    return 0;
}

} // namespace

// Clears `n_layer` on failure so that a partly applied object does not leave a fixed layer count
// behind. Other fields written before the error keep their new values.
int
nr_pusch_parse_fixed(int mu, int mapping_type_b, NrUlBwp *bwp, const JSONValue *o)
{
    if (parse_fixed(mu, mapping_type_b, bwp, o) < 0) {
        bwp->n_layer = 0;
        return -1;
    }
    return 0;
}
