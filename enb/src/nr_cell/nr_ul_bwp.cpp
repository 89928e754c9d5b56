// Uplink bandwidth parts of an NR cell: their RB ranges and access, the
// PRACH BWP, the PUSCH settings of each BWP (a dedicated BWP starts from the
// initial BWP's), the cell-level PUSCH receiver, power-control and
// link-adaptation settings of the initial BWP, the per-slice RB limits and
// the checks of the list as a whole (TDD pairing with the DL BWPs, first
// active BWP, RRC-driven BWP switching).
#include "enb/nr_cell/nr_ul_bwp.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/proto_config.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cg_cfg.h"
#include "libcutils/alloc.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Values the configuration may name. json_get_enum_int_opt_fatal() takes the default as a value
// but returns a position in the table, and the BWP fields keep that position: a stored
// aggregation_factor of 2 means 4 slots. The x_overhead and HARQ tables below are looked up at
// once, so those cell fields hold the value itself.
constexpr int16_t aggregation_factors[4] = {1, 2, 4, 8};
constexpr int16_t tdra_rep_numbers[12] = {1, 2, 3, 4, 7, 8, 12, 16, 20, 24, 28, 32};
constexpr int16_t msg3_rep_numbers[8] = {1, 2, 3, 4, 7, 8, 12, 16};
constexpr int16_t x_overheads[4] = {0, 6, 12, 18};
constexpr int16_t harq_process_counts[2] = {16, 32};

// Marked noreturn so that alloc_array() needs no path for a failed allocation; config_error_exit()
// must therefore not come back.
[[noreturn]] void
ul_oom()
{
    config_error_exit("NR cell: out of memory");
}

// Callers need zeroed memory: has_prach and own_prach, for instance, are only ever set to 1 and
// otherwise keep the 0 from here. No constructor runs, so T must be a plain record.
template <typename T>
T *
alloc_array(size_t n)
{
    // A count of 0 still asks for one element, so that a null result can only mean a failed
    // allocation.
    T *p = static_cast<T *>(tvk_mallocz(sizeof(T) * (n ? n : 1)));
    if (!p)
        ul_oom();
    return p;
}

int
redcap_max_mhz(const NrCell *cell)
{
    // Widest BWP in MHz that a RedCap UE may be given: 100 in FR2, 20 in FR1. The access check of
    // each BWP compares against it.
    return cell->fr2 ? 100 : 20;
}

// Largest number of UL symbols in a slot of the TDD pattern (14 for FDD).
int
max_ul_symbols(const NrCell *cell)
{
    return cell->is_tdd ? cell->tdd.ul_symbs_max : 14;
}

// Initial values of a DMRS record of the initial BWP.
void
dmrs_init(NrPuschDmrs *d)
{
    // Clearing first gives 0 to every field that is not set below.
    memset(d, 0, sizeof(*d));
    d->type = 0;
    d->add_pos = 2;
    d->max_len = 1;
    d->scid[0] = d->scid[1] = -1;
    d->n_id_rs = -1;
    d->pi2_bpsk_scid[0] = d->pi2_bpsk_scid[1] = -1;
    d->ptrs_freq_density[0] = 1;
    d->ptrs_freq_density[1] = 276;
    d->ptrs_time_density_tp = 1;
    d->n_cdm_groups = 1;
    // Identity mapping: layer i uses port i until the configuration says otherwise.
    for (int i = 0; i < NR_PUSCH_MAX_LAYERS; i++)
        d->ports[i] = (uint8_t)i;
    d->dmrs_len = 1;
}

// Fixed allocation tables over the slots of 20 ms.
void
fixed_tables_alloc(NrUlBwp *b, int n, const NrUlBwp *from)
{
    // Each BWP gets four arrays of its own, even when the contents come from another BWP, because
    // nr_cell_ul_bwp_free() releases them per BWP. When `from` is given, its tables must hold at
    // least n entries.
    b->n_fixed_slots = n;
    b->fixed_alloc = alloc_array<uint8_t>((size_t)n);
    b->fixed_rb_start = alloc_array<uint16_t>((size_t)n);
    b->fixed_l_crb = alloc_array<uint16_t>((size_t)n);
    b->fixed_mcs = alloc_array<int8_t>((size_t)n);
    if (from) {
        memcpy(b->fixed_alloc, from->fixed_alloc, (size_t)n);
        memcpy(b->fixed_rb_start, from->fixed_rb_start, sizeof(uint16_t) * (size_t)n);
        memcpy(b->fixed_l_crb, from->fixed_l_crb, sizeof(uint16_t) * (size_t)n);
        memcpy(b->fixed_mcs, from->fixed_mcs, (size_t)n);
    } else {
        // MCS 0 is a valid index, so unset slots are marked with -1. The byte fill works because
        // the entries are int8_t; the other three tables stay at zero.
        memset(b->fixed_mcs, -1, (size_t)n);
    }
}

// Bracketed defaults of the initial BWP's PUSCH settings.
void
pusch_init_bwp0(NrCell *cell, NrUlBwp *b)
{
    // These values become the defaults that parse_pusch_bwp() offers for missing keys, so this
    // must run before it.
    b->mcs_table = b->mcs_table_tp = NR_MCS_TABLE_64QAM;
    b->codebook_subset = 2;
    b->max_rank = 1;
    b->cb_srs_ports = 1;
    b->auto_n_layer = 1;
    dmrs_init(&b->dmrs[0]);
    dmrs_init(&b->dmrs[1]);
    b->max_mcs = 28;
    b->msg3_mcs = 4;
    b->data_scid = -1;
    b->uci_scaling = 3;
    b->dtx_snr_threshold = -8;
    b->msg3_rep_mcs = 4;
    // The threshold is stored with an offset of 156, so -110 becomes 46. parse_pusch_bwp()
    // subtracts the offset to form the default and adds it back to the result.
    b->msg3_rep_rsrp_threshold = -110 + 156;
    b->fixed_fer = -1;
    // A slot lasts 1 ms divided by 2^ul_mu, so 20 ms hold 20 << ul_mu slots: 20 for ul_mu 0, 40
    // for ul_mu 1.
    fixed_tables_alloc(b, 20 << cell->ul_mu, nullptr);
}

// A dedicated BWP starts from a copy of the initial BWP's PUSCH fields.
void
pusch_copy_from_bwp0(NrUlBwp *b, const NrUlBwp *b0)
{
    // Copied field by field because b already holds its own identity, RB range, PUCCH and SRS
    // settings, which a struct assignment would overwrite. A new setting that dedicated BWPs
    // should inherit has to be added here. ra_type, rbg_size and allow_no_ul_sch are not
    // inherited: parse_pusch_bwp() gives them fixed defaults.
    b->group_hopping = b0->group_hopping;
    b->tf_precoding = b0->tf_precoding;
    b->msg3_tf_precoding = b0->msg3_tf_precoding;
    b->mcs_table = b0->mcs_table;
    b->mcs_table_tp = b0->mcs_table_tp;
    b->tp_pi2_bpsk = b0->tp_pi2_bpsk;
    b->tx_config = b0->tx_config;
    b->codebook_subset = b0->codebook_subset;
    b->cb_srs_ports = b0->cb_srs_ports;
    b->auto_n_layer = b0->auto_n_layer;
    b->max_rank = b0->max_rank;
    b->full_power_mode = b0->full_power_mode;
    b->n_layer = b0->n_layer;
    b->tpmi = b0->tpmi;
    b->ncb_sri_bitmap = b0->ncb_sri_bitmap;
    b->dmrs[0] = b0->dmrs[0];
    b->dmrs[1] = b0->dmrs[1];
    b->single_dmrs = b0->single_dmrs;
    b->max_mcs = b0->max_mcs;
    b->msg3_mcs = b0->msg3_mcs;
    b->data_scid = b0->data_scid;
    b->dynamic_beta_offsets = b0->dynamic_beta_offsets;
    memcpy(b->beta, b0->beta, sizeof(b->beta));
    b->dci_beta_offset_indicator = b0->dci_beta_offset_indicator;
    b->uci_scaling = b0->uci_scaling;
    b->dtx_snr_threshold = b0->dtx_snr_threshold;
    b->aggregation_factor = b0->aggregation_factor;
    b->tdra_rep_num = b0->tdra_rep_num;
    b->available_slot_counting = b0->available_slot_counting;
    b->msg3_rep_num = b0->msg3_rep_num;
    b->msg3_rep_num_field = b0->msg3_rep_num_field;
    b->msg3_rep_mcs = b0->msg3_rep_mcs;
    b->msg3_rep_mcs_field = b0->msg3_rep_mcs_field;
    b->msg3_rep_rsrp_threshold = b0->msg3_rep_rsrp_threshold;
    b->n_scid = b0->n_scid;
    b->force_rv0 = b0->force_rv0;
    b->fixed_fer = b0->fixed_fer;
    // Deep copy: sharing the initial BWP's pointers would make nr_cell_ul_bwp_free() release the
    // same arrays twice.
    fixed_tables_alloc(b, b0->n_fixed_slots, b0);
}

void
ldpc_group(NrLdpcDecCfg *c, const JSONValue *o)
{
    // max_its has to be read first, as it is the upper bound of n_fast_its: with max_its 5, a
    // value of 6 is refused.
    c->max_its = (uint8_t)json_get_int_range_opt_fatal(o, "max_its", 1, 50, 5);
    c->fast_path = (uint8_t)json_get_bool_opt_fatal(o, "fast_path", 0);
    c->n_fast_its = (uint8_t)json_get_int_range_opt_fatal(o, "n_fast_its", 0, c->max_its, 0);
}

// Cell-level keys of the initial BWP's `pusch` object.
void
parse_pusch_cell(NrCell *cell, const JSONValue *obj, const JSONValue *pu)
{
    NrPuschCellCfg *c = &cell->pusch;
    // Longest PUSCH the pattern allows. The mapping type, start symbol and length below all take
    // their defaults from it; anything shorter than a full slot makes type B the default.
    const int l = max_ul_symbols(cell);
    // Default time allocation.
    c->mapping_type_b = (uint8_t)json_get_enum_opt_fatal(pu, "mapping_type", l == 14 ? 0 : 1,
                                                         "typeA", 0, "typeB", 1, nullptr);
    // Mapping type A keeps start symbol 0 and does not read start_symb.
    int start = 0;
    // The UL symbols are taken to sit at the end of the slot. With l = 10 the default start is 4
    // and the default length 10, which ends exactly at symbol 14.
    if (c->mapping_type_b)
        start = json_get_int_range_opt_fatal(pu, "start_symb", 0, 12, 14 - l);
    // An earlier start would fall on symbols that are not UL: with l = 10, symbol 3 is refused. As
    // type A starts at 0, this also refuses an explicit typeA unless l is 14.
    if (start < 14 - l)
        json_error_fatal(json_object_get(pu, "start_symb") ? json_object_get(pu, "start_symb") : pu,
                         "PUSCH alocation starting at symbol %d cannot fit in the TDD pattern "
                         "(max UL length %d)",
                         start, l);
    c->start_symb = (uint8_t)start;
    if (c->mapping_type_b)
        c->n_symb = (uint8_t)json_get_int_range_opt_fatal(pu, "n_symb", 1, 14 - start, 14 - start);
    else
        c->n_symb = (uint8_t)json_get_int_range_opt_fatal(pu, "n_symb", 4, 14, l);
    c->partial_slots = (uint8_t)json_get_bool_opt_fatal(pu, "partial_slots", 0);
    // Without partial slots the minimum equals the longest UL length of the pattern; with them it
    // drops to 2 symbols.
    c->min_ul_symb = (uint8_t)(c->partial_slots ? 2 : l);

    // LDPC decoder.
    JSONValue *lc;
    if (json_get_object_opt(pu, "ldpc_config", nullptr, &lc) < 0)
        json_fatal(pu);
    // Entry 1 holds the high-modulation settings and entry 0 the low ones. The flat keys
    // ldpc_max_its and ldpc_fast_path are read only when ldpc_config is absent.
    if (lc) {
        JSONValue *hi, *lo;
        if (json_get_object_opt(lc, "high_modulation", nullptr, &hi) < 0 ||
            json_get_object_opt(lc, "low_modulation", nullptr, &lo) < 0)
            json_fatal(lc);
        // The high group must be complete before the low one, which copies it when low_modulation
        // is missing.
        if (hi) {
            ldpc_group(&c->ldpc[1], hi);
        } else {
            c->ldpc[1].max_its = 5;
            c->ldpc[1].fast_path = 0;
            c->ldpc[1].n_fast_its = 0;
        }
        if (lo)
            ldpc_group(&c->ldpc[0], lo);
        else
            c->ldpc[0] = c->ldpc[1];
        c->ldpc_pivot = (uint8_t)json_get_enum_opt_fatal(lc, "config_modulation_pivot", 0, "none",
                                                         0, "QPSK", 1, "16QAM", 2, "64QAM", 3,
                                                         "256QAM", 4, "1024QAM", 5, nullptr);
    } else {
        const int its = json_get_int_range_opt_fatal(pu, "ldpc_max_its", 1, 50, 5);
        const int fast = json_get_bool_opt_fatal(pu, "ldpc_fast_path", 0);
        // The flat form gives all groups the same settings, with no fast iterations and no
        // modulation pivot.
        for (NrLdpcDecCfg &g : c->ldpc) {
            g.max_its = (uint8_t)its;
            g.fast_path = (uint8_t)fast;
            g.n_fast_its = 0;
        }
        c->ldpc_pivot = 0;
    }
    c->dc_carrier_correction = (uint8_t)json_get_bool_opt_fatal(pu, "dc_carrier_correction", 1);
    c->polar_decoder = (uint8_t)json_get_enum_opt_fatal(pu, "polar_decoder", 0, "sc", 0, "ca_scl",
                                                        1, "adaptive", 2, nullptr);
    c->x_overhead =
            (uint8_t)x_overheads[json_get_enum_int_opt_fatal(pu, "x_overhead", x_overheads, 4, 0)];
    const double pmax_rate = json_get_double_opt_fatal(pu, "pmax_min_coderate", 0.6);
    c->pmax_min_coderate = (float)pmax_rate;
    // Work out once, for each MCS table, the highest QPSK MCS within the code rate, so that the
    // table search is not repeated later.
    for (int t = 0; t < NR_PUSCH_MCS_TABLES; t++)
        c->pmax_mcs[t] = (uint8_t)nr_pusch_pmax_mcs(t, pmax_rate);
    c->rank1_phr_threshold = (float)json_get_double_opt_fatal(pu, "rank1_phr_threshold", 5);

    // Power control.
    int p0;
    // The result arrives in an int and is narrowed to int16_t only after the call has succeeded.
    if (nr_json_get_p0(pu, "p0_nominal_with_grant", 24, &p0) < 0)
        json_fatal(pu);
    c->p0_nominal_with_grant = (int16_t)p0;
    // Both alpha fields hold the position in the list of factors, not the factor: the default 7
    // stands for "1" and 4 for "0.7".
    c->alpha = (uint8_t)json_get_enum_opt_fatal(pu, "alpha", 7, "0", 0, "0.4", 1, "0.5", 2, "0.6",
                                                3, "0.7", 4, "0.8", 5, "0.9", 6, "1", 7, nullptr);
    c->msg3_alpha =
            (uint8_t)json_get_enum_opt_fatal(pu, "msg3_alpha", 7, "0", 0, "0.4", 1, "0.5", 2, "0.6",
                                             3, "0.7", 4, "0.8", 5, "0.9", 6, "1", 7, nullptr);
    // Both limits get a value even when dpc stays off. NAN marks an EPRE limit that is not
    // configured; comparisons with NAN are false, so code reading the field has to test it with
    // isnan().
    c->dpc_p_max = -15;
    c->dpc_epre_max = NAN;
    // The presence of dpc_snr_target is what turns dpc on. Without that key, dpc_p_max and
    // dpc_epre_max in the configuration are not read.
    if (json_object_get(pu, "dpc_snr_target")) {
        c->dpc = 1;
        c->dpc_snr_target = (float)json_get_double_range_fatal(pu, "dpc_snr_target", -5, 40);
        c->dpc_p_max = (float)json_get_double_opt_fatal(pu, "dpc_p_max", -15);
        c->dpc_epre_max = (float)json_get_double_opt_fatal(pu, "dpc_epre_max", NAN);
    }
    c->irc = (uint8_t)json_get_bool_opt_fatal(pu, "irc", 0);
    cell->mu_mimo_enable = (uint8_t)json_get_bool_opt_fatal(pu, "mu_mimo_enable", 0);
    // No default here: the key must be present, unlike most of its neighbours.
    c->msg3_delta_power = (int8_t)json_get_int_range_fatal(pu, "msg3_delta_power", -6, 8);

    // Link adaptation.
    const double fer = json_get_double_range_opt_fatal(pu, "ul_snr_adapt_fer", 0, 1, 0.1);
    c->snr_adapt_retx = (float)json_get_double_range_opt_fatal(pu, "ul_snr_adapt_retx", 0, 5, 0.3);
    const double fer_lowse =
            json_get_double_range_opt_fatal(pu, "ul_snr_adapt_fer_lowse", 0, 1, 0.00001);
    // The step is the target error rate times the retransmission weight: the defaults give 0.1 *
    // 0.3 = 0.03, and 0.00001 * 0.3 = 0.000003 for the lowSE variant.
    c->snr_adapt_step = (float)(fer * c->snr_adapt_retx);
    c->snr_adapt_step_lowse = (float)(fer_lowse * c->snr_adapt_retx);
    c->snr_adapt_amp = (float)json_get_double_opt_fatal(pu, "ul_snr_adapt_amp", 10);
    c->snr_conv_speed = (float)json_get_double_range_opt_fatal(pu, "ul_snr_conv_speed", 0, 1, 0.5);
    c->phr_link_adaptation = (uint8_t)json_get_bool_opt_fatal(pu, "phr_link_adaptation", 1);
    c->ta_upd_snr_threshold = (float)json_get_double_opt_fatal(pu, "ta_upd_snr_threshold", 15);
    c->initial_tb_len = json_get_int_range_opt_fatal(pu, "initial_tb_len", 1, 2147483647, 125);

    // Frequency hopping.
    c->freq_hopping = (uint8_t)json_get_bool_opt_fatal(pu, "freq_hopping", 0);
    JSONValue *fo;
    if (json_get_array_opt(pu, "freq_hopping_offsets", &fo) < 0)
        json_fatal(pu);
    if (fo) {
        // A carrier of fewer than 50 RBs may list two offsets, a wider one four.
        const int n = json_get_array_len_range_fatal(fo, 1, cell->n_rb_ul < 50 ? 2 : 4);
        for (int i = 0; i < n; i++)
            c->freq_hopping_offsets[i] =
                    (uint16_t)json_get_array_int_range_fatal(fo, i, 0, cell->n_rb_ul);
        c->n_freq_hopping_offsets = (uint8_t)n;
    } else {
        // Half the carrier is also the only offset parse_pusch_bwp() accepts once hopping is on:
        // 53 for 106 RBs.
        c->freq_hopping_offsets[0] = (uint16_t)(cell->n_rb_ul / 2);
        c->n_freq_hopping_offsets = 1;
    }
    // Read after the offsets because its upper bound is the number of offsets actually stored.
    c->freq_hopping_index = (uint8_t)json_get_int_range_opt_fatal(pu, "freq_hopping_index", 0,
                                                                  c->n_freq_hopping_offsets - 1, 0);
    if (c->freq_hopping && c->partial_slots)
        json_error_fatal(json_object_get(pu, "freq_hopping"),
                         "PUSCH frequency hopping cannot be used together with PUSCH on partial "
                         "slots");
    // obj is the cell object, which doubles as the initial BWP's object, so this looks at the
    // configured grant of BWP #0.
    if (c->freq_hopping && json_object_get(obj, "configured_grant"))
        json_error_fatal(json_object_get(pu, "freq_hopping"),
                         "PUSCH frequency hopping is not supported when configured grant is "
                         "activated");

    // HARQ.
    c->n_harq_process = (uint8_t)harq_process_counts[json_get_enum_int_opt_fatal(
            pu, "n_harq_process", harq_process_counts, 2, 16)];
    c->harq_mode_b = 0;
    // HARQ mode B is tied to NTN, either through the band or through the terrestrial test option.
    // In other cells the key is ignored without an error.
    const bool ntn =
            cell->cell_common.ntn_band || (cell->params && cell->params->ntn_on_terrestrial);
    const JSONValue *hb = ntn ? json_object_get(pu, "harq_mode_b") : nullptr;
    if (hb) {
        // The key has two forms: a boolean for all processes or none, or a string of 32 bits that
        // selects them one by one.
        if (json_get_type(hb) == JSON_TYPE_BOOL) {
            c->harq_mode_b = json_get_bool_fatal(pu, "harq_mode_b") ? NR_HARQ_MODE_B_ALL : 0;
        } else {
            // Kept in 64 bits so that a mask with all 32 bits set stays positive and matches the
            // constant below; in an int32_t it would become -1.
            c->harq_mode_b = (int64_t)json_get_bit_string_u64_fatal(pu, "harq_mode_b", 32);
            if (c->harq_mode_b == INT64_C(0xffffffff))
                fprintf(stderr,
                        "Warning: It is advised to leave at least one UL HARQ process in mode A\n");
        }
    }

    // Forced allocation.
    c->forced_l_crb =
            (uint16_t)json_get_int_range_opt_fatal(pu, "forced_l_crb", 0, cell->n_rb_ul, 0);
    // A length of 0 means no forced allocation, and forced_rb_start is then not read. Otherwise
    // the range must end inside the carrier: 50 RBs out of 106 allow a start from 0 to 56.
    if (c->forced_l_crb)
        c->forced_rb_start = (uint16_t)json_get_int_range_fatal(pu, "forced_rb_start", 0,
                                                                cell->n_rb_ul - c->forced_l_crb);
}

// Per-BWP keys of a `pusch` object, then the checks that need them.
void
parse_pusch_bwp(NrCell *cell, NrUlBwp *b, const JSONValue *pu)
{
    // The cell settings must already be parsed: the mapping type, hopping and HARQ mode B used
    // below come from them.
    const NrPuschCellCfg *c = &cell->pusch;
    // Most defaults are the values b holds on entry, set by pusch_init_bwp0() for BWP #0 or copied
    // from it for a dedicated BWP, so a missing key means "as in the initial BWP".
    b->group_hopping = (uint8_t)json_get_bool_opt_fatal(pu, "group_hopping", b->group_hopping);
    b->tf_precoding = (uint8_t)json_get_bool_opt_fatal(pu, "tf_precoding", b->tf_precoding);
    // Msg3 follows the tf_precoding value read just above, not the inherited Msg3 setting, so the
    // two reads must stay in this order.
    b->msg3_tf_precoding =
            (uint8_t)json_get_bool_opt_fatal(pu, "msg3_tf_precoding", b->tf_precoding);
    b->mcs_table = (uint8_t)json_get_enum_opt_fatal(pu, "mcs_table", b->mcs_table, "qam64", 0,
                                                    "qam256", 1, "qam64LowSE", 2, nullptr);
    b->mcs_table_tp = (uint8_t)json_get_enum_opt_fatal(pu, "mcs_table_tp", b->mcs_table_tp, "qam64",
                                                       0, "qam256", 1, "qam64LowSE", 2, nullptr);
    b->tp_pi2_bpsk = (uint8_t)json_get_bool_opt_fatal(pu, "tp_pi2_bpsk", b->tp_pi2_bpsk);
    b->rbg_size = (uint8_t)json_get_enum_opt_fatal(pu, "rbg_size", 0, "config1", 0, "config2", 1,
                                                   nullptr);
    b->ra_type = (uint8_t)json_get_enum_opt_fatal(pu, "ra_type", 1, "type0", 0, "type1", 1,
                                                  "dynamic_switch", 2, nullptr);
    // Only a fixed type 0 is refused; dynamic_switch passes.
    if (b->ra_type == 0 && b->tf_precoding)
        json_error_fatal(json_object_get(pu, "ra_type"),
                         "RB alloc type 0 not allowed with transform precoding");
    // The RBG layout depends on the BWP's start and size and is needed only when type 0 can occur.
    // With type 1 alone the record stays zeroed.
    memset(&b->rbg, 0, sizeof(b->rbg));
    if (b->ra_type != 1)
        nr_rbg_config_init(&b->rbg, b->rb_start, b->rb_count, b->rbg_size, nullptr);
    b->tx_config = (uint8_t)json_get_enum_opt_fatal(pu, "tx_config", b->tx_config, "codebook", 0,
                                                    "non_codebook", 1, nullptr);
    // A non-codebook BWP does not read the key and keeps the subset it had.
    if (b->tx_config == 0)
        b->codebook_subset = (uint8_t)json_get_enum_opt_fatal(
                pu, "codebook_subset", b->codebook_subset, "fully_and_partial_and_non_coherent", 0,
                "partial_and_non_coherent", 1, "non_coherent", 2, nullptr);
    // Transmission scheme from the SRS resource sets of the BWP.
    nr_bwp_srs_tx_scheme(cell, b);
    // Transform precoding restricts PUSCH to one layer. Otherwise the limit is the larger of the
    // two counts: 2 SRS ports with auto_n_layer 1 allow rank 2.
    const int rank_limit = b->tf_precoding                     ? 1
                           : b->cb_srs_ports > b->auto_n_layer ? b->cb_srs_ports
                                                               : b->auto_n_layer;
    // The inherited rank can exceed this BWP's limit, for example 4 from BWP #0 when transform
    // precoding is on here. Clamping keeps the default inside the accepted range.
    const int rank = b->max_rank > rank_limit ? rank_limit : b->max_rank;
    b->max_rank = (uint8_t)json_get_int_range_opt_fatal(pu, "max_rank", 1, rank_limit, rank);
    b->full_power_mode = (uint8_t)json_get_enum_opt_fatal(
            pu, "ul_full_power_transmission", b->full_power_mode, "none", 0, "full_power", 1,
            "full_power_mode1", 2, "full_power_mode2", 3, nullptr);
    // DMRS per mapping type.
    JSONValue *da, *db;
    if (json_get_object_opt(pu, "dmrs_mapping_type_a", nullptr, &da) < 0 ||
        json_get_object_opt(pu, "dmrs_mapping_type_b", nullptr, &db) < 0)
        json_fatal(pu);
    // With separate objects, each one given updates its own record (0 for type A, 1 for type B)
    // and the other keeps its earlier values. Without them, the DMRS keys are taken from the pusch
    // object itself and apply only to the cell's mapping type.
    if (da || db) {
        if (da)
            nr_pusch_parse_dmrs(b, &b->dmrs[0], da);
        if (db)
            nr_pusch_parse_dmrs(b, &b->dmrs[1], db);
        b->single_dmrs = 0;
    } else {
        nr_pusch_parse_dmrs(b, &b->dmrs[c->mapping_type_b ? 1 : 0], pu);
        b->single_dmrs = 1;
    }
    b->max_mcs = (uint8_t)json_get_int_range_opt_fatal(pu, "max_mcs", 0, 28, b->max_mcs);
    b->data_scid = (int16_t)json_get_int_range_opt_fatal(pu, "data_scid", -1, 1023, b->data_scid);
    // Beta offsets: four dynamic sets, else set 0 from the object itself.
    if (b->index == 0)
        nr_pusch_default_beta_offsets(b, &b->beta[0]);
    JSONValue *dbo;
    if (json_get_array_opt(pu, "dynamic_beta_offsets", &dbo) < 0)
        json_fatal(pu);
    if (dbo) {
        json_get_array_len_range_fatal(dbo, 4, 4);
        // When b is not yet dynamic, sets 1 to 3 hold nothing useful, so all four start from the
        // defaults. When it inherited four sets from BWP #0, those stay as the defaults of the
        // entries parsed below.
        if (!b->dynamic_beta_offsets)
            for (NrBetaOffsets &s : b->beta)
                nr_pusch_default_beta_offsets(b, &s);
        b->dynamic_beta_offsets = 1;
        // Each entry is laid over its set, so the keys it names replace what the set already
        // holds.
        for (int i = 0; i < 4; i++) {
            const JSONValue *e = json_array_get(dbo, i);
            if (json_get_type(e) != JSON_TYPE_OBJECT)
                json_error_fatal(e, "object expected");
            nr_pusch_parse_beta_offsets(&b->beta[i], e);
        }
    } else {
        nr_pusch_parse_beta_offsets(&b->beta[0], pu);
    }
    static const char *const scalings[4] = {"0.5", "0.65", "0.8", "1"};
    b->uci_scaling = (uint8_t)json_get_enum_opt_fatal(pu, "uci_scaling", b->uci_scaling,
                                                      scalings[0], 0, scalings[1], 1, scalings[2],
                                                      2, scalings[3], 3, nullptr);
    b->msg3_mcs = (uint8_t)json_get_int_range_opt_fatal(pu, "msg3_mcs", 0, 15, b->msg3_mcs);
    b->allow_no_ul_sch = (uint8_t)json_get_bool_opt_fatal(pu, "allow_no_ul_sch", 0);
    // Two keys feed one threshold: dtx_snr_threshold serves as the default of
    // skip_uplink_tx_snr_threshold, which wins when both are present.
    const double dtx = json_get_double_opt_fatal(pu, "dtx_snr_threshold", b->dtx_snr_threshold);
    b->dtx_snr_threshold =
            (float)json_get_double_opt_fatal(pu, "skip_uplink_tx_snr_threshold", dtx);
    // The stored position is turned into its value for the default, and the result is a position
    // again: 2 goes in as 4 and comes back as 2.
    b->aggregation_factor =
            (uint8_t)json_get_enum_int_opt_fatal(pu, "aggregation_factor", aggregation_factors, 4,
                                                 aggregation_factors[b->aggregation_factor]);
    b->tdra_rep_num = (uint8_t)json_get_enum_int_opt_fatal(
            pu, "tdra_repetition_number", tdra_rep_numbers, 12, tdra_rep_numbers[b->tdra_rep_num]);
    b->available_slot_counting = (uint8_t)json_get_bool_opt_fatal(pu, "available_slot_counting",
                                                                  b->available_slot_counting);
    b->msg3_rep_num = (uint8_t)json_get_enum_int_opt_fatal(
            pu, "msg3_repetition_number", msg3_rep_numbers, 8, msg3_rep_numbers[b->msg3_rep_num]);
    // Only positions 0 to 3, that is 1, 2, 3 or 4 repetitions, are carried over. Any other choice
    // gives 0: 8 repetitions are position 5, hence field 0.
    b->msg3_rep_num_field = (uint8_t)(b->msg3_rep_num < 4 ? b->msg3_rep_num : 0);
    b->msg3_rep_mcs = (uint8_t)json_get_int_range_opt_fatal(pu, "msg3_repetition_mcs", 0, 31,
                                                            b->msg3_rep_mcs);
    // The same rule as for the repetition number: MCS 0 to 3 map to themselves, and the default 4
    // gives field 0.
    b->msg3_rep_mcs_field = (uint8_t)(b->msg3_rep_mcs < 4 ? b->msg3_rep_mcs : 0);
    // The key is in dBm from -156 to -30 and the field holds 0 to 126. An inherited 46 is offered
    // as -110 and returns to 46.
    b->msg3_rep_rsrp_threshold =
            json_get_int_range_opt_fatal(pu, "msg3_repetition_rsrp_threshold", -156, -30,
                                         b->msg3_rep_rsrp_threshold - 156) +
            156;
    // One flag for the whole cell: any BWP with more than one TDRA repetition sets it, and later
    // BWPs do not clear it. Position 0 stands for a single repetition.
    if (b->tdra_rep_num != 0)
        cell->pusch.repetition_in_use = 1;

    // Frequency hopping.
    b->freq_hopping = c->freq_hopping;
    b->freq_hopping_offset = 0;
    // Hopping is a cell setting, so these checks run for every BWP: a single dedicated BWP
    // narrower than the carrier makes the configuration fail.
    if (c->freq_hopping) {
        if (b->rb_count != cell->n_rb_ul)
            json_error_fatal(pu, "Number of RBs in UL BWP must be equal to the number of RBs in "
                                 "cell when PUSCH frequency hopping is activated");
        const int off = c->freq_hopping_offsets[c->freq_hopping_index];
        if (off != cell->n_rb_ul / 2)
            json_error_fatal(pu, "PUSCH frequency hopping offset must be equal to the half size "
                                 "of the cell");
        b->freq_hopping_offset = (uint16_t)off;
    }
    // HARQ mode B.
    if (c->harq_mode_b != 0) {
        if (b->ra_type == 0)
            json_error_fatal(pu, "RB alloc type 0 not allowed with HARQ mode B");
        if (b->tf_precoding)
            json_error_fatal(pu, "Transform precoding not allowed with HARQ mode B");
        // Both fields are table positions, so 0 means one transmission, the only case allowed
        // here.
        if (b->aggregation_factor != 0 || b->tdra_rep_num != 0)
            json_error_fatal(pu, "PUSCH repetition not allowed with HARQ mode B");
    }
    // Fixed settings.
    if (nr_pusch_parse_fixed(cell->ul_mu, c->mapping_type_b, b, pu) < 0)
        json_fatal(pu);
}

// Per-slice RB limits of @p b (cells with RAN slices).
void
parse_slices(NrCell *cell, NrUlBwp *b, const JSONValue *o)
{
    const int n = cell->ran_slicing.count;
    b->n_slices = n;
    if (n == 0)
        return;
    // One flat array with NR_UL_SLICE_ROW entries per slice: the row of slice i starts at i *
    // NR_UL_SLICE_ROW. Only the first entry of a row is worked out; the last loop spreads it.
    // Cells without slices return before this and keep a null pointer.
    b->slice_max_l_crb = alloc_array<uint16_t>((size_t)n * NR_UL_SLICE_ROW);
    const NrUlBwp *b0 = &cell->ul_bwp[0];
    for (int i = 0; i < n; i++) {
        // The default is the BWP's own size, capped for a dedicated BWP by the limit of BWP #0,
        // which therefore has to be parsed first. With a limit of 50 there, a BWP of 106 RBs gets
        // 50 and one of 24 RBs gets 24.
        int lim = b->rb_count;
        if (b->index != 0 && b0->slice_max_l_crb[i * NR_UL_SLICE_ROW] < lim)
            lim = b0->slice_max_l_crb[i * NR_UL_SLICE_ROW];
        b->slice_max_l_crb[i * NR_UL_SLICE_ROW] = (uint16_t)lim;
    }
    JSONValue *rs;
    if (json_get_array_opt(o, "ran_slicing", &rs) < 0)
        json_fatal(o);
    if (rs) {
        // Slices that are not listed keep their default. An explicit ul_max_l_crb may go up to the
        // size of this BWP, even above the limit of BWP #0, and if a slice is listed twice the
        // later value counts.
        const int len = json_get_array_len_range_fatal(rs, 1, n);
        for (int k = 0; k < len; k++) {
            const JSONValue *el = json_array_get(rs, k);
            LteSnssai s;
            if (json_parse_snssai(&s, el) < 0)
                json_fatal(el);
            const int i = lte_snssai_list_find(&cell->ran_slicing, &s);
            if (i < 0)
                json_error_fatal(el, "S-NSSAI not defined in cell ran_slicing array");
            uint16_t *e = &b->slice_max_l_crb[i * NR_UL_SLICE_ROW];
            *e = (uint16_t)json_get_int_range_opt_fatal(el, "ul_max_l_crb", 1, b->rb_count, *e);
        }
    }
    // Runs last so that the whole row follows the final first entry.
    for (int i = 0; i < n; i++)
        for (int k = 1; k < NR_UL_SLICE_ROW; k++)
            b->slice_max_l_crb[i * NR_UL_SLICE_ROW + k] = b->slice_max_l_crb[i * NR_UL_SLICE_ROW];
}

// Own PRACH resources, two-step RACH, feature partitions, contention-free
// preambles and the configured grant of @p b.
void
parse_bwp_ra_and_cg(NrCell *cell, NrUlBwp *b, const JSONValue *o)
{
    // The partial PRACH parser takes the PUCCH RB count, so the PUCCH settings of b must be parsed
    // before this.
    if (b->own_prach && nr_parse_prach_partial(cell, b->rb_start, b->rb_count, b->pucch.n_rb_max,
                                               json_object_get(o, "prach"), &b->prach_partial) < 0)
        exit(1);
    if (b->has_prach || b->own_prach)
        nr_parse_prach_bwp_extra(cell, b, o);
    else
        b->features.msga_cfg_idx = -1;
    nr_parse_configured_grant(cell, b, &b->cg_config, json_object_get(o, "configured_grant"), 0);
}

// Returns a position in the list, not an ID. IDs may have gaps: with IDs 0 and 2, ID 2 is at
// position 1. An unknown ID gives -1.
int
ul_bwp_index(const NrCell *cell, int bwp_id)
{
    for (int i = 0; i < cell->ul_bwp_count; i++)
        if (cell->ul_bwp[i].bwp_id == bwp_id)
            return i;
    return -1;
}

} // namespace

// Highest MCS of modulation order 2 or lower whose code rate does not exceed `coderate`. The scan
// stops at the first rate above the limit. An unknown table gives 0, and so does a limit below the
// rate of MCS 0.
int
nr_pusch_pmax_mcs(int table, double coderate)
{
    if (table < 0 || table >= NR_MCS_TABLE_COUNT)
        return 0;
    const NrMcsTable *t = &nr_mcs_tables[table];
    // A code rate above 1 takes every QPSK MCS (and keeps lrint in range).
    const long lim = lrint((coderate > 1 ? 1 : coderate) * 2048);
    int mcs = 0;
    for (int i = 0; i <= t->last && t->qm[i] <= 2; i++) {
        if (t->rate[i] > lim)
            break;
        mcs = i;
    }
    return mcs;
}

// Gives null for an unknown ID. The pointer leads into the cell's array and is valid until
// nr_cell_ul_bwp_free().
NrUlBwp *
nr_cell_get_ul_bwp(NrCell *cell, int bwp_id)
{
    const int i = ul_bwp_index(cell, bwp_id);
    return i < 0 ? nullptr : &cell->ul_bwp[i];
}

// Most errors end the program, so callers get no status. The carrier size, numerology, TDD pattern
// and RAN slice list must be in the cell beforehand, and for TDD the DL BWP list too, since the UL
// list is checked against it.
void
nr_cell_parse_ul_config(NrCell *cell, const JSONValue *obj)
{
    JSONValue *list;
    if (json_get_array_opt(obj, "ul_bwp", &list) < 0)
        json_fatal(obj);
    // The array lists only the dedicated BWPs; the initial one takes its keys from the cell object
    // and occupies entry 0, hence one less than the maximum.
    const int n_ded = list ? json_get_array_len_range_fatal(list, 0, NR_MAX_UL_BWP - 1) : 0;
    cell->ul_bwp_count = 1 + n_ded;
    cell->ul_bwp = alloc_array<NrUlBwp>((size_t)(1 + n_ded));
    // -1 means that no PRACH BWP has been found yet; 0 would name the initial BWP.
    cell->prach_ul_bwp = -1;
    int n_normal = 0, n_redcap = 0;
    bool switch_default = false;
    // The initial BWP has to come first: dedicated BWPs copy its PUSCH settings and take their
    // slice limits from it.
    for (int k = 0; k <= n_ded; k++) {
        NrUlBwp *b = &cell->ul_bwp[k];
        const JSONValue *o = k ? json_array_get(list, k - 1) : obj;
        if (k && json_get_type(o) != JSON_TYPE_OBJECT)
            json_error_fatal(o, "object expected");
        b->index = k;
        // Identity.
        if (k == 0) {
            b->bwp_id = 0;
            // Giving either key makes both mandatory. With neither, the initial BWP spans the
            // whole carrier.
            if (json_object_get(o, "ul_bwp_rb_start") || json_object_get(o, "ul_bwp_l_crb")) {
                b->rb_start = (uint16_t)json_get_int_range_fatal(o, "ul_bwp_rb_start", 0,
                                                                 cell->n_rb_ul - 1);
                b->rb_count = (uint16_t)json_get_int_range_fatal(o, "ul_bwp_l_crb", 1,
                                                                 cell->n_rb_ul - b->rb_start);
            } else {
                b->rb_start = 0;
                b->rb_count = cell->n_rb_ul;
            }
        } else {
            const int prev = cell->ul_bwp[k - 1].bwp_id;
            // IDs must rise along the list, which also keeps them unique. This check comes first
            // because prev + 1 would otherwise exceed the upper bound of the range below.
            if (prev + 1 > NR_MAX_UL_BWP - 1)
                json_error_fatal(o, "too many UL BWPs");
            b->bwp_id = json_get_int_range_opt_fatal(o, "bwp_id", prev + 1, NR_MAX_UL_BWP - 1,
                                                     prev + 1);
            b->rb_start =
                    (uint16_t)json_get_int_range_fatal(o, "ul_bwp_rb_start", 0, cell->n_rb_ul - 1);
            b->rb_count = (uint16_t)json_get_int_range_fatal(o, "ul_bwp_l_crb", 1,
                                                             cell->n_rb_ul - b->rb_start);
        }
        b->bw_mhz = (uint16_t)nr_get_bw_mhz(b->rb_count, cell->ul_mu, cell->fr2);
        // A bandwidth of 0 MHz is treated like one that is too wide. Such a BWP defaults to
        // normal_only, and an explicit access that includes RedCap UEs is refused.
        const bool too_wide = b->bw_mhz > redcap_max_mhz(cell) || b->bw_mhz == 0;
        b->access = (uint8_t)json_get_enum_opt_fatal(
                o, "ul_bwp_access", too_wide ? NR_UL_BWP_ACCESS_NORMAL : NR_UL_BWP_ACCESS_ALL,
                "all_ue", NR_UL_BWP_ACCESS_ALL, "normal_only", NR_UL_BWP_ACCESS_NORMAL,
                "redcap_only", NR_UL_BWP_ACCESS_REDCAP, nullptr);
        const JSONValue *av = json_object_get(o, "ul_bwp_access");
        if (b->access != NR_UL_BWP_ACCESS_NORMAL && too_wide)
            json_error_fatal(av ? av : o,
                             "BWP #%d of bandwidth %d MHz cannot be used for RedCap UEs", b->bwp_id,
                             b->bw_mhz);
        if (k == 0 && b->access == NR_UL_BWP_ACCESS_REDCAP)
            json_error_fatal(av, "BWP #0 cannot be restricted to RedCap UEs only");
        // An all_ue BWP counts towards both totals. Each kind of UE may have five BWPs, the
        // initial one included.
        n_normal += b->access != NR_UL_BWP_ACCESS_REDCAP;
        n_redcap += b->access != NR_UL_BWP_ACCESS_NORMAL;
        if (n_normal > 5 || n_redcap > 5)
            json_error_fatal(o, "Too many %s BWPs defined", n_normal > 5 ? "normal" : "RedCap");
        // RRC switching makes sense by default once a dedicated BWP is open to UEs other than
        // RedCap ones.
        if (k && b->access != NR_UL_BWP_ACCESS_REDCAP)
            switch_default = true;

        // PUCCH: the cell's formats from the initial BWP, then the BWP's.
        const JSONValue *pc = json_get_object_fatal(o, "pucch");
        if (k == 0)
            nr_cell_parse_pucch(cell, pc);
        nr_bwp_parse_pucch(cell, b, pc);

        // PRACH: the BWP with the complete configuration, or own resources.
        const JSONValue *pr = json_object_get(o, "prach");
        if (pr && json_get_type(pr) == JSON_TYPE_OBJECT) {
            // prach_config_index tells the two forms apart: with it the object is the complete
            // configuration, allowed once per cell; without it the object only describes resources
            // of this BWP.
            if (json_object_get(pr, "prach_config_index")) {
                if (cell->prach_ul_bwp >= 0)
                    config_error_exit("There should be only one BWP with complete PRACH "
                                      "configuration");
                cell->prach_ul_bwp = (int8_t)k;
                b->has_prach = 1;
                nr_parse_prach(cell, b, o, pr);
            } else {
                b->own_prach = 1;
            }
        }

        // SRS.
        nr_bwp_parse_srs(cell, b, o);

        // PUSCH.
        JSONValue *pu;
        if (json_get_object_opt(o, "pusch", nullptr, &pu) < 0)
            json_fatal(o);
        if (!pu)
            pu = json_get_object_fatal(o, "pusch"); // "expecting 'pusch' field"
        // For BWP #0 the cell-level settings are filled between the defaults and
        // parse_pusch_bwp(), which reads them. Dedicated BWPs find them ready.
        if (k == 0) {
            pusch_init_bwp0(cell, b);
            parse_pusch_cell(cell, obj, pu);
        } else {
            pusch_copy_from_bwp0(b, &cell->ul_bwp[0]);
        }
        parse_pusch_bwp(cell, b, pu);
        nr_bwp_srs_set_power(cell, b);
        // Random-access extras and the configured grant need the main
        // PRACH: a BWP read before the PRACH BWP gets them after the list.
        if (cell->prach.row)
            parse_bwp_ra_and_cg(cell, b, o);
        parse_slices(cell, b, o);
    }
    // Catches up on the BWPs in front of the PRACH BWP: with prach_ul_bwp 2, entries 0 and 1 are
    // handled here, the rest in the loop above. If no PRACH was found the bound is -1, nothing
    // runs, and the check below ends the program.
    for (int k = 0; k < cell->prach_ul_bwp; k++)
        parse_bwp_ra_and_cg(cell, &cell->ul_bwp[k], k ? json_array_get(list, k - 1) : obj);

    // The list as a whole.
    if (cell->prach_ul_bwp < 0)
        config_error_exit("at one BWP must contain a PRACH configuration");
    if (cell->sa && cell->ul_bwp[cell->prach_ul_bwp].bwp_id != 0)
        config_error_exit("BWP #0 must contain a PRACH configuration when SIB1 is present");
    if (cell->is_tdd) {
        if (cell->ul_bwp_count != cell->dl_bwp_count)
            config_error_exit("TDD: number of DL and UL BWPs must be identical");
        // DL and UL BWPs are paired by position, so both lists must have the same order.
        for (int i = 0; i < cell->ul_bwp_count; i++) {
            const NrUlBwp *u = &cell->ul_bwp[i];
            const NrDlBwp *d = &cell->dl_bwp[i];
            if (u->bwp_id != d->bwp_id)
                config_error_exit("TDD: DL and UL BWPs must have corresponding IDs");
            // Twice the centre is compared, which avoids half RBs: a BWP of 51 RBs at 10 and one
            // of 71 RBs at 0 both give 71.
            if (2 * u->rb_start + u->rb_count != 2 * d->rb_start + d->rb_count)
                config_error_exit("TDD: corresponding DL and UL BWPs must have the same center "
                                  "frequency");
            if (u->access != d->access)
                config_error_exit("TDD: corresponding DL and UL BWPs must have the same access "
                                  "type");
        }
        // The UL choice follows the DL one through the ID. The field stores the position in the
        // list, not the ID, and falls back to the initial BWP when nothing matches.
        const int i = ul_bwp_index(cell, cell->first_active_dl_bwp);
        cell->first_active_ul_bwp = (uint8_t)(i < 0 ? 0 : i);
    } else {
        // FDD chooses its UL BWP on its own. The default ID 0 can always be found, as entry 0 has
        // that ID.
        const int id = json_get_int_range_opt_fatal(obj, "first_active_ul_bwp_id", 0, 9, 0);
        const int i = ul_bwp_index(cell, id);
        if (i < 0)
            json_error_fatal(json_object_get(obj, "first_active_ul_bwp_id"),
                             "DL BWP ID does not exist");
        cell->first_active_ul_bwp = (uint8_t)i;
    }
    cell->initial_ul_bwp_disabled =
            (uint8_t)json_get_bool_opt_fatal(obj, "initial_ul_bwp_disabled", 0);
    // Only a warning: the flag stays set even without a dedicated BWP.
    if (cell->initial_ul_bwp_disabled && n_ded == 0)
        json_warning(json_object_get(obj, "initial_ul_bwp_disabled"),
                     "at least one dedicated UL BWP must be configured");
    cell->allow_rrc_bwp_switch =
            (uint8_t)json_get_bool_opt_fatal(obj, "allow_rrc_bwp_switch", switch_default);
    // With no second BWP for normal UEs, only an explicit true is refused; an explicit false
    // passes.
    if (!switch_default && json_object_get(obj, "allow_rrc_bwp_switch") &&
        cell->allow_rrc_bwp_switch)
        json_error_fatal(json_object_get(obj, "allow_rrc_bwp_switch"),
                         "allow_rrc_bwp_switch should not be set with only one non-redcap BWP");
}

// The arrays inside each BWP must go before the list that holds their pointers. Resetting the
// pointer and the count leaves no BWP for a later loop or lookup to find.
void
nr_cell_ul_bwp_free(NrCell *cell)
{
    for (int i = 0; i < cell->ul_bwp_count; i++) {
        NrUlBwp *b = &cell->ul_bwp[i];
        tvk_free(b->fixed_alloc);
        tvk_free(b->fixed_rb_start);
        tvk_free(b->fixed_l_crb);
        tvk_free(b->fixed_mcs);
        tvk_free(b->slice_max_l_crb);
        nr_bwp_srs_free(b);
        nr_cg_free(&b->cg_config);
    }
    tvk_free(cell->ul_bwp);
    cell->ul_bwp = nullptr;
    cell->ul_bwp_count = 0;
}
