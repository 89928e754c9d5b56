// Parameters of one NR cell, read from its `nr_cell_list` entry while the
// configuration is read: identity, antennas, bands and carriers, numerology,
// SS/PBCH burst, bandwidth, PCI, PLMN information, flags and the PRACH
// configuration index.
#include "common/band.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/nr_cell/nr_cell.h"
#include "libltephy/lte_prach.h"

#include <string.h>

const int16_t nr_ssb_period_ms[6] = {5, 10, 20, 40, 80, 160};

namespace
{

bool
valid_antenna_count(int n)
{
    return n == 1 || n == 2 || n == 4 || n == 8;
}

bool
band_has_ul(const NrBand &b)
{
    return b.ul_max > 0;
}

// Hz of a band edge given in 100 kHz.
int64_t
edge_hz(int32_t v)
{
    return (int64_t)v * 100000;
}

void
parse_bands(NrCellParams *p, const JSONValue *obj, NrBand *info)
{
    JSONValue *v = json_get_field_fatal(obj, "band");
    int n = 1;
    const bool arr = json_get_type(v) == JSON_TYPE_ARRAY;
    if (arr)
        n = json_get_array_len_range_fatal(v, 1, NR_CELL_MAX_BANDS);
    for (int i = 0; i < n; i++) {
        const JSONValue *e = arr ? json_array_get(v, i) : v;
        const int band = json_get_int_range_value_fatal(e, 1, 1024);
        if (nr_band_get_info(&info[i], band) < 0 || info[i].dl_max <= 0)
            json_error_fatal(e, "invalid frequency band");
        p->bands[i] = (uint16_t)band;
        const uint8_t ntn = (info[i].flags & NR_BAND_FLAG_NTN) != 0;
        if (i == 0)
            p->ntn_band = ntn;
        else if (ntn != p->ntn_band)
            json_error_fatal(e, "not all bands are TN or NTN");
    }
    p->band_count = (uint8_t)n;
}

// `ssb_pos_bitmap`: a bit string of L bits, or the group form.
uint64_t
parse_ssb_bitmap(const JSONValue *obj, int L)
{
    const JSONValue *v = json_get_field_fatal(obj, "ssb_pos_bitmap");
    if (json_get_type(v) != JSON_TYPE_OBJECT)
        return json_get_bit_string_u64_fatal(obj, "ssb_pos_bitmap", L);
    const uint64_t group = json_get_bit_string_u64_fatal(v, "in_one_group", L < 8 ? L : 8);
    if (L < 64)
        return group;
    const uint64_t presence = json_get_bit_string_u64_fatal(v, "group_presence", 8);
    uint64_t bitmap = 0;
    for (int k = 0; k < 64; k++)
        if (((presence >> (k >> 3)) & 1) && ((group >> (k & 7)) & 1))
            bitmap |= UINT64_C(1) << k;
    return bitmap;
}

// The first `prach` object with `prach_config_index`: in the cell, then in
// each `ul_bwp` entry in order. Null when there is none.
const JSONValue *
find_prach(const JSONValue *obj)
{
    const JSONValue *pr = json_object_get(obj, "prach");
    if (pr && json_get_type(pr) == JSON_TYPE_OBJECT && json_object_get(pr, "prach_config_index"))
        return pr;
    const JSONValue *bwps = json_object_get(obj, "ul_bwp");
    if (!bwps || json_get_type(bwps) != JSON_TYPE_ARRAY)
        return nullptr;
    for (int i = 0; i < json_array_length(bwps); i++) {
        pr = json_object_get(json_array_get(bwps, i), "prach");
        if (pr && json_get_type(pr) == JSON_TYPE_OBJECT &&
            json_object_get(pr, "prach_config_index"))
            return pr;
    }
    return nullptr;
}

void
parse_prach(NrCellParams *p, const JSONValue *obj, bool tdd)
{
    const JSONValue *pr = find_prach(obj);
    if (!pr) {
        json_clear_error_context(obj);
        config_error_exit("at least one complete PRACH configuration must be present");
    }
    const bool unpaired_fr1 = !p->fr2 && tdd;
    const int idx = json_get_int_range_fatal(pr, "prach_config_index", 0, unpaired_fr1 ? 262 : 255);
    const int table = p->fr2 ? NR_PRACH_TABLE_FR2
                      : tdd  ? NR_PRACH_TABLE_FR1_UNPAIRED
                             : NR_PRACH_TABLE_FR1_PAIRED;
    const NrPrachConfigRow *row = nr_get_prach_config_row(table, idx);
    if (!row)
        json_error_fatal(json_object_get(pr, "prach_config_index"), "invalid PRACH configuration");
    p->prach_config_index = (uint16_t)idx;
    if (row->format < PRACH_FMT_A1) {
        p->msg1_scs = NR_MSG1_SCS_OWN;
        return;
    }
    static const int16_t fr1_scs[2] = {15, 30}, fr2_scs[2] = {60, 120};
    const int i =
            json_get_enum_int_fatal(pr, "msg1_subcarrier_spacing", p->fr2 ? fr2_scs : fr1_scs, 2);
    p->msg1_scs = (uint8_t)(p->fr2 ? 2 + i : i);
}

} // namespace

void
nr_parse_cell_params(NrCellParams *p, const EnbConfig *cfg, JSONValue *obj)
{
    memset(p, 0, sizeof(*p));
    p->obj = obj;
    if (json_get_type(obj) != JSON_TYPE_OBJECT)
        json_error_fatal(obj, "expecting an object");
    cell_parse_common_params(&p->common, obj);

    const uint32_t mask = cfg->nr_cell_id_mask;
    p->cell_id = (uint16_t)json_get_int_range_fatal(obj, "cell_id", 0,
                                                    mask > 0xffff ? 0xffff : (int)mask);
    json_set_error_context(obj, "NR Cell #%d", p->cell_id);

    const int n_dl = json_get_int_range_fatal(obj, "n_antenna_dl", 1, 8);
    if (!valid_antenna_count(n_dl))
        json_error_fatal(json_object_get(obj, "n_antenna_dl"), "invalid number of DL antennas");
    const int n_ul = json_get_int_range_fatal(obj, "n_antenna_ul", 1, 8);
    if (!valid_antenna_count(n_ul))
        json_error_fatal(json_object_get(obj, "n_antenna_ul"), "invalid number of UL antennas");
    p->n_antenna_dl = (uint8_t)n_dl;
    p->n_antenna_ul = (uint8_t)n_ul;
    if (p->common.manual_ref_signal_power)
        p->ss_pbch_block_power =
                (int8_t)json_get_int_range_fatal(obj, "ss_pbch_block_power", -60, 50);
    else
        p->ss_pbch_block_power =
                (int8_t)json_get_int_range_opt_fatal(obj, "ss_pbch_block_power", -60, 50, 0);

    NrBand info[NR_CELL_MAX_BANDS];
    parse_bands(p, obj, info);
    p->ntn_on_terrestrial = !p->ntn_band && json_object_get(obj, "ntn") != nullptr;

    static const int16_t scs[5] = {15, 30, 60, 120, 240};
    p->mu = (uint8_t)json_get_enum_int_fatal(obj, "subcarrier_spacing", scs, 4);
    const int enhanced = json_get_bool_opt_fatal(obj, "enhanced_channel_raster", 0);

    // DL carrier.
    const int dl_arfcn = json_get_int_range_fatal(obj, "dl_nr_arfcn", 0, 3279165);
    const JSONValue *dl_v = json_object_get(obj, "dl_nr_arfcn");
    p->dl_nr_arfcn = dl_arfcn;
    p->dl_freq = nr_arfcn_to_freq(dl_arfcn);
    for (int i = 0; i < p->band_count; i++)
        if (p->dl_freq < edge_hz(info[i].dl_min) || p->dl_freq > edge_hz(info[i].dl_max))
            json_error_fatal(dl_v, "invalid dl_nr_arfcn");
    const int raster = nr_get_channel_raster(p->bands[0], enhanced);
    if (raster > 0 && p->dl_freq % raster != 0)
        json_error_fatal(dl_v, "the DL frequency must be a multiple of %d kHz", raster / 1000);
    p->fr2 = p->dl_freq >= NR_FR2_MIN_FREQ;

    p->ssb_mu =
            (uint8_t)json_get_enum_int_opt_fatal(obj, "ssb_subcarrier_spacing", scs, 5, scs[p->mu]);
    const JSONValue *scs_v = json_object_get(obj, "subcarrier_spacing");
    const JSONValue *ssb_scs_v = json_object_get(obj, "ssb_subcarrier_spacing");
    if (!ssb_scs_v)
        ssb_scs_v = obj;
    if (!p->fr2) {
        if (p->mu > 1)
            json_error_fatal(scs_v, "invalid SCS for FR1");
        if (p->ssb_mu > 1)
            json_error_fatal(ssb_scs_v, "invalid SSB SCS for FR1");
    } else {
        if (p->mu < 2)
            json_error_fatal(scs_v, "invalid SCS for FR2");
        if (p->ssb_mu != 3 && p->ssb_mu != 4)
            json_error_fatal(ssb_scs_v, "invalid SSB SCS for FR2");
    }

    // UL carrier, or none for a DL-only band.
    const bool dl_only = !band_has_ul(info[0]);
    for (int i = 1; i < p->band_count; i++)
        if (band_has_ul(info[i]) == dl_only)
            json_error_fatal(json_object_get(obj, "band"), "not all bands are DL only");
    if (dl_only) {
        p->ul_nr_arfcn = 0;
        p->ul_freq = NR_DL_ONLY_UL_FREQ;
    } else {
        const int64_t def_freq = p->dl_freq + (edge_hz(info[0].ul_min) - edge_hz(info[0].dl_min));
        const int def_arfcn = nr_freq_to_arfcn(def_freq);
        const int ul_arfcn =
                json_get_int_range_opt_fatal(obj, "ul_nr_arfcn", 0, 3279165, def_arfcn);
        const JSONValue *ul_v = json_object_get(obj, "ul_nr_arfcn");
        p->ul_nr_arfcn = ul_arfcn;
        p->ul_freq = nr_arfcn_to_freq(ul_arfcn);
        for (int i = 0; i < p->band_count; i++)
            if (p->ul_freq < edge_hz(info[i].ul_min) || p->ul_freq > edge_hz(info[i].ul_max))
                json_error_fatal(ul_v ? ul_v : obj, "invalid ul_nr_arfcn");
        if (raster > 0 && p->ul_freq % raster != 0)
            json_warning(ul_v ? ul_v : obj, "the UL frequency must be a multiple of %d kHz",
                         raster / 1000);
    }
    const bool tdd = p->dl_freq == p->ul_freq;
    p->ul_frequency_shift_7p5_khz =
            (uint8_t)json_get_bool_opt_fatal(obj, "ul_frequency_shift_7p5_khz", 0);
    p->ssb_case_c = (uint8_t)json_get_bool_opt_fatal(
            obj, "ssb_case_c", (info[0].flags & NR_BAND_FLAG_SSB_CASE_C) ? 1 : 0);
    p->no_ssb_allowed = (uint8_t)json_get_bool_opt_fatal(obj, "no_ssb_allowed", 0);

    // SS/PBCH burst.
    p->ssb_l = (uint8_t)nr_get_ssb_l_max(p->dl_freq, p->ssb_mu, tdd, p->ssb_case_c);
    p->ssb_bitmap = parse_ssb_bitmap(obj, p->ssb_l);
    if (p->ssb_bitmap == 0 && !p->no_ssb_allowed)
        json_error_fatal(json_object_get(obj, "ssb_pos_bitmap"), "must have at least one SSB");
    p->ssb_period = (uint8_t)json_get_enum_int_fatal(obj, "ssb_period", nr_ssb_period_ms, 6);
    const int offset = json_get_int_range_opt_fatal(obj, "ssb_offset", 0,
                                                    nr_ssb_period_ms[p->ssb_period] - 5, 0);
    if (offset % 5 != 0)
        json_error_fatal(json_object_get(obj, "ssb_offset"), "must be a multiple of 5 ms");
    p->ssb_offset = (uint8_t)(offset / 5);

    // Bandwidth.
    if (json_object_get(obj, "bandwidth")) {
        const int bw = json_get_int_range_fatal(obj, "bandwidth", 3, 400);
        const int n_rb = nr_get_max_n_rb(bw, p->mu, p->fr2);
        if (n_rb <= 0)
            json_error_fatal(json_object_get(obj, "bandwidth"), "invalid bandwidth");
        p->n_rb_dl = (uint16_t)n_rb;
        p->dl_bw_mhz = (uint16_t)bw;
    } else {
        p->n_rb_dl = (uint16_t)json_get_int_range_fatal(obj, "n_rb_dl", 11, 275);
        p->dl_bw_mhz = (uint16_t)nr_get_bw_mhz(p->n_rb_dl, p->mu, p->fr2);
        if (p->dl_bw_mhz == 0)
            json_error_fatal(json_object_get(obj, "n_rb_dl"), "invalid n_rb_dl");
    }
    p->n_rb_ul = (uint16_t)json_get_int_range_opt_fatal(obj, "n_rb_ul", 11, 275, p->n_rb_dl);
    p->ul_bw_mhz = (uint16_t)nr_get_bw_mhz(p->n_rb_ul, p->mu, p->fr2);
    if (p->ul_bw_mhz == 0)
        json_error_fatal(json_object_get(obj, "n_rb_ul"), "invalid n_rb_ul");
    for (int i = 0; i < p->band_count; i++) {
        const JSONValue *bv = json_object_get(obj, "band");
        check_bandwidth_in_band(bv, p->dl_freq, (int64_t)p->dl_bw_mhz * 1000000,
                                edge_hz(info[i].dl_min), edge_hz(info[i].dl_max));
        if (!dl_only)
            check_bandwidth_in_band(bv, p->ul_freq, (int64_t)p->ul_bw_mhz * 1000000,
                                    edge_hz(info[i].ul_min), edge_hz(info[i].ul_max));
    }

    p->n_id_cell = (uint16_t)json_get_int_range_fatal(obj, "n_id_cell", 0, 1007);
    p->power_pss = (float)json_get_db_opt_fatal(obj, "power_pss", 0);

    // PLMN information.
    if (enb_parse_plmn_info_list(obj, "plmn_list", PLMN_INFO_MODE_NR, &p->plmn_list, &p->plmn_count,
                                 &p->plmn_id_count, &p->npn_count) < 0)
        json_fatal(obj);
    if (p->plmn_count > 0 && p->ssb_bitmap == 0)
        json_error_fatal(json_object_get(obj, "plmn_list"),
                         "must have at least one SSB if plmn_list is present");

    // Flags and options.
    p->ims_emergency_support = (uint8_t)json_get_bool_opt_fatal(obj, "ims_emergency_support", 0);
    p->ecall_over_ims_support = (uint8_t)json_get_bool_opt_fatal(obj, "ecall_over_ims_support", 0);
    p->hsdn = (uint8_t)json_get_bool_opt_fatal(obj, "hsdn", 0);
    p->idle_mode_measurement_eutra =
            (uint8_t)json_get_bool_opt_fatal(obj, "idle_mode_measurement_eutra", 0);
    p->idle_mode_measurement_nr =
            (uint8_t)json_get_bool_opt_fatal(obj, "idle_mode_measurement_nr", 0);
    p->compute_ber = (uint8_t)json_get_bool_opt_fatal(obj, "compute_ber", 0);
    p->compute_mer = (uint8_t)json_get_bool_opt_fatal(obj, "compute_mer", 0);
    p->compute_freq_shift = (uint8_t)json_get_bool_opt_fatal(obj, "compute_freq_shift", 0);
    p->label = json_get_string_opt_fatal(obj, "label", nullptr);
    p->cell_gain = (float)json_get_double_range_opt_fatal(obj, "cell_gain", -200, 0, 0);
    p->rx_to_tx_latency = json_get_int_range_opt_fatal(obj, "rx_to_tx_latency", 2, 4 << p->mu, 0);

    parse_prach(p, obj, tdd);
    json_clear_error_context(obj);
}

void
nr_cell_params_free(NrCellParams *p)
{
    enb_free_plmn_info_list(p->plmn_list, p->plmn_count);
    p->plmn_list = nullptr;
    p->plmn_count = 0;
}
