// Cell descriptors (common radio keys, LTE cell keys, PLMN lists), RF port
// records and the placement of the cells around their port's centre.
#include "lte_cell/enb_config_priv.h"

#include "enb/nr_cell/nr_cell.h"

#include "common/band.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/lte_util.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/lte_cell/sib_update.h"
#include "libcutils/alloc.h"
#include "radio/trx.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Returns the first member whose name matches, and null both for a missing member and for a value
// that isn't an object. Callers use it where absence is a normal answer: testing for `ntn`, or
// finding the value to blame in an error.
const JSONValue *
member_peek(const JSONValue *obj, const char *name)
{
    if (json_get_type(obj) != JSON_TYPE_OBJECT)
        return nullptr;
    for (int i = 0; i < obj->u.object.count; i++)
        if (!strcmp(obj->u.object.members[i].name, name))
            return obj->u.object.members[i].value;
    return nullptr;
}

// The two tables are parallel: n_rb_index() searches this one and its result indexes lte_bw_mhz,
// so both need the same order and length. 50 RBs is index 3, hence 10 MHz.
const int lte_n_rb[6] = {6, 15, 25, 50, 75, 100};
const float lte_bw_mhz[6] = {1.4f, 3.0f, 5.0f, 10.0f, 15.0f, 20.0f};

// -1 stands for a count outside the table; callers test for it before using the index.
int
n_rb_index(int n_rb)
{
    for (int i = 0; i < 6; i++)
        if (lte_n_rb[i] == n_rb)
            return i;
    return -1;
}

// Frequency range of a band in one direction: the first EARFCN's frequency,
// and the last one's plus 100 kHz.
void
band_edges(const LteBand *b, int ul, int64_t *low, int64_t *high)
{
    // Band limits are held in units of 100 kHz. The cast comes before the product because a value
    // such as 26200 gives 2,620,000,000 Hz, which a signed 32-bit int can't hold.
    const int64_t f_low = (int64_t)(ul ? b->f_ul_low : b->f_dl_low) * 100000;
    // EARFCNs are 100 kHz apart, so the channel count gives the width. Numbers 0 to 599 span 599
    // steps, and the extra 100 kHz makes that 60 MHz: a band starting at 2110 MHz ends at 2170
    // MHz.
    const int span = ul ? b->n_ul_max - b->n_ul_min : b->n_dl_max - b->n_dl_min;
    *low = f_low;
    *high = f_low + (int64_t)span * 100000 + 100000;
}

// An integer in [min:max] that must be one of the six LTE RB counts.
int
read_n_rb(const JSONValue *obj, const char *name, int def, int check, const char *msg)
{
    // A negative default makes the field mandatory. The 6 to 110 range is wider than the table, so
    // a value such as 7 gets past this read and is refused by the next test, provided `check` is
    // set.
    const int n = def < 0 ? json_get_int_range_fatal(obj, name, 6, 110)
                          : json_get_int_range_opt_fatal(obj, name, 6, 110, def);
    // The error can point at the field because it must be present here: the one default used
    // together with `check` is the downlink count, which has already passed the same test.
    if (check && n_rb_index(n) < 0)
        json_error_fatal(json_object_get(obj, name), "%s", msg);
    return n;
}

// `v` is just the JSON value the error is reported against; it plays no part in the test.
void
band_fit(const JSONValue *v, int band, int ul, int64_t freq, int n_rb)
{
    if (!lte_cell_fits_band(band, ul, freq, n_rb))
        json_error_fatal(v, "cell bandwidth does not fit in band definition");
}

} // namespace

// Both edges are inclusive. With a band starting at 2110 MHz, a 50 RB cell centred on 2115 MHz
// just fits, while one at 2114.9 MHz would reach down to 2109.9 MHz and doesn't. A band without
// information counts as a fit, since there are no edges to compare with.
int
lte_cell_fits_band(int band, int ul, int64_t freq, int n_rb)
{
    LteBand b;
    if (lte_band_get_info(&b, band) < 0)
        return 1;
    int64_t low, high;
    band_edges(&b, ul, &low, &high);
    const int64_t bw = lte_cell_bandwidth_hz(n_rb);
    return freq - bw / 2 >= low && freq + bw / 2 <= high;
}

// Gives the nominal channel bandwidth, guard bands included: 50 RBs yield 10 MHz, not the 9 MHz
// the blocks occupy. An RB count outside the table yields 0, which reduces the fit test to the
// centre frequency alone.
int64_t
lte_cell_bandwidth_hz(int n_rb)
{
    const int i = n_rb_index(n_rb);
    return i < 0 ? 0 : (int64_t)((double)lte_bw_mhz[i] * 1e6);
}

// Applies the same inclusive edge rule as lte_cell_fits_band(), but on a bandwidth and range given
// in Hz, so it doesn't depend on the LTE tables.
void
check_bandwidth_in_band(const JSONValue *v, int64_t centre, int64_t bw, int64_t low, int64_t high)
{
    if (centre - bw / 2 < low || centre + bw / 2 > high)
        json_error_fatal(v, "cell bandwidth does not fit in band definition");
}

// Has to run before parse_wus_config(), since the memset clears the whole structure. The three
// non-zero defaults are set after it for the same reason.
void
wus_config_default(WusConfig *w)
{
    memset(w, 0, sizeof(*w));
    w->time_offset = 255;
    w->group_mode = 1;
    w->resources = 1;
}

// Returns -1 on error and 0 otherwise. The outputs are cleared first and filled in only once every
// entry has parsed, so a failure leaves a null list and a zero count. On success the caller holds
// a tvk_mallocz() array.
int
parse_plmn_list(const JSONValue *obj, PlmnEntry **list, int *count)
{
    *list = nullptr;
    *count = 0;
    JSONValue *arr;
    if (json_get_array_opt(obj, "plmn_list", &arr) < 0)
        return -1;
    // A missing field is not an error. As an array needs at least one entry, success with a null
    // list can only mean that the field was absent, and lte_cell_parse_descriptor() relies on this
    // to choose its fallback.
    if (!arr)
        return 0;
    int n;
    if (json_get_array_len_range(arr, 1, ENB_MAX_PLMN, &n) < 0)
        return -1;
    // Zero filling matters: the string form of an entry sets just two fields and leaves
    // `reserved`, `cp_ciot_opt` and `attach_without_pdn` at 0.
    PlmnEntry *l = static_cast<PlmnEntry *>(tvk_mallocz(sizeof(PlmnEntry) * (size_t)n));
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(arr, i);
        PlmnEntry *p = &l[i];
        if (json_get_type(e) == JSON_TYPE_STRING) {
            if (lte_parse_plmn(p->plmn, json_get_string(e)) < 0) {
                json_error(e, "Invalid PLMN");
                goto fail;
            }
            // Matches the default of the object form, so "plain string" and "object without this
            // field" behave alike.
            p->allow_upper_layer_ind = 1;
        } else if (json_get_type(e) == JSON_TYPE_OBJECT) {
            int r, cp, wo, up;
            // In the object form `plmn` and `reserved` are mandatory, while the other three have
            // defaults. The values go through int variables and are narrowed once all the reads
            // have succeeded.
            if (json_get_plmn(e, "plmn", p->plmn) < 0 || json_get_bool(e, "reserved", &r) < 0 ||
                json_get_bool_opt(e, "cp_ciot_opt", 0, &cp) < 0 ||
                json_get_bool_opt(e, "attach_without_pdn", 0, &wo) < 0 ||
                json_get_bool_opt(e, "allow_upper_layer_ind", 1, &up) < 0)
                goto fail;
            p->reserved = (uint8_t)r;
            p->cp_ciot_opt = (uint8_t)cp;
            p->attach_without_pdn = (uint8_t)wo;
            p->allow_upper_layer_ind = (uint8_t)up;
        } else {
            json_error(e, "PLMN string expected");
            goto fail;
        }
    }
    *list = l;
    *count = n;
    return 0;
fail:
    // The caller's outputs still hold null and 0 at this point, so freeing the local array leaves
    // no dangling pointer behind.
    tvk_free(l);
    return -1;
}

void
cell_parse_common_params(CellCommonConfig *c, const JSONValue *obj)
{
    JSONValue *dl_sync;
    if (json_get_object_opt(obj, "dl_sync", nullptr, &dl_sync) < 0)
        json_fatal(obj);
    // Kept as a pointer to the JSON object; its content isn't interpreted here.
    c->dl_sync = dl_sync;
    // Bounded by the largest permitted port number only. Whether the port exists is checked in
    // enb_parse_rf_ports(), once the cells are known.
    c->rf_port = json_get_int_range_opt_fatal(obj, "rf_port", 0, ENB_MAX_RF_PORTS - 1, 0);
    c->manual_ref_signal_power =
            (uint8_t)json_get_bool_opt_fatal(obj, "manual_ref_signal_power", 0);
    c->cipher_algo_count =
            (uint8_t)json_get_algorithm_list(obj, c->cipher_algo_pref, 3, "cipher_algo_pref");
    c->cipher_algo_null_allowed =
            (uint8_t)json_get_bool_opt_fatal(obj, "cipher_algo_null_allowed", 1);
    c->integ_algo_count =
            (uint8_t)json_get_algorithm_list(obj, c->integ_algo_pref, 3, "integ_algo_pref");
    c->integ_algo_null_allowed =
            (uint8_t)json_get_bool_opt_fatal(obj, "integ_algo_null_allowed", 1);
    c->rx_epre_in_dbfs = (uint8_t)json_get_bool_opt_fatal(obj, "rx_epre_in_dbfs", 0);
    c->rx_epre_offset = (float)json_get_double_opt_fatal(obj, "rx_epre_offset", 0);
}

void
cell_parse_band_params(CellConfigHead *h, const JSONValue *obj)
{
    cell_parse_common_params(&h->common, obj);
    JSONValue *mbl;
    if (json_get_array_opt(obj, "multi_band_list", &mbl) < 0)
        json_fatal(obj);
    // Without the list, neither the count nor the priority flag is written, and
    // `freq_band_indicator_priority` isn't even read. An empty array is accepted and stores a
    // count of 0.
    if (mbl) {
        const int n = json_get_array_len_range_fatal(mbl, 0, 8);
        for (int i = 0; i < n; i++)
            h->common.multi_band_list[i] = (uint16_t)json_get_array_int_range_fatal(mbl, i, 1, 256);
        h->common.multi_band_count = (uint8_t)n;
        h->common.freq_band_indicator_priority =
                (uint8_t)json_get_bool_opt_fatal(obj, "freq_band_indicator_priority", 0);
    }
    h->n_antenna_dl = json_get_int_range_fatal(obj, "n_antenna_dl", 1, 8);
    h->tac = (uint16_t)json_get_int_range_fatal(obj, "tac", 0, 65535);
}

// The order of the reads matters: the antenna count bounds the PBCH ports, the DL EARFCN gives the
// band, band and EARFCN give the default uplink, and the uplink decides between FDD and TDD. `cfg`
// must already hold the eNB type, which bounds the cell identity, and the global PLMN if there is
// one.
void
lte_cell_parse_descriptor(LteCellConfig *c, const EnbConfig *cfg, JSONValue *obj)
{
    CellConfigHead *h = &c->h;
    if (json_get_type(obj) != JSON_TYPE_OBJECT)
        json_error_fatal(obj, "expecting an object");
    // Kept so that later steps can point at the cell's own JSON, as enb_parse_rf_ports() does for
    // a bad port number.
    h->obj = obj;
    h->cell_id =
            (uint16_t)json_get_int_range_fatal(obj, "cell_id", 0, enb_max_cell_id(cfg->enb_type));
    // Set as soon as the identity is known, so that errors in the fields below can be tied to this
    // cell.
    json_set_error_context(obj, "LTE Cell #%d", h->cell_id);

    cell_parse_band_params(h, obj);

    // PBCH ports default to the DL antenna count, capped at 4: 8 antennas give 4. Three is within
    // the range but is refused below, as LTE defines 1, 2 or 4 cell-specific ports. A cell with 3
    // DL antennas must therefore give 1 or 2 explicitly.
    const int pbch_max = h->n_antenna_dl < 4 ? h->n_antenna_dl : 4;
    c->n_antenna_pbch = json_get_int_range_opt_fatal(obj, "n_antenna_pbch", 1, pbch_max, pbch_max);
    if (c->n_antenna_pbch == 3)
        json_error_fatal(json_object_get(obj, "n_antenna_pbch"), "invalid n_antenna_pbch");

    JSONValue *dl_v = json_get_field_fatal(obj, "dl_earfcn");
    h->dl_earfcn = json_get_int_range_fatal(obj, "dl_earfcn", 0, 262143);
    LteBand b;
    // The band is not configured: the lookup derives it from the EARFCN and stores it in
    // `h->band`. A frequency of 0 means the lookup failed, so it is tested before the band is
    // used.
    h->dl_freq = lte_earfcn_to_freq(&h->band, h->dl_earfcn);
    if (h->dl_freq == 0 || lte_band_get_info(&b, h->band) < 0 || h->dl_earfcn < b.n_dl_min ||
        h->dl_earfcn > b.n_dl_max)
        json_error_fatal(dl_v, "invalid DL earfcn");

    h->ntn_band = (uint8_t)lte_band_is_ntn(h->band);
    // Set when an `ntn` member exists on a cell whose band is not an NTN band. Only its presence
    // counts here.
    h->ntn_on_terrestrial = (uint8_t)(!h->ntn_band && member_peek(obj, "ntn") != nullptr);

    // A negative result means the DL EARFCN has no uplink counterpart; `ul_earfcn` is then not
    // read and the cell is downlink only. Otherwise the paired number is the default, and a
    // configured -1 removes the uplink.
    const int paired = lte_earfcn_dl_to_ul(h->dl_earfcn, h->band);
    int ul = -1;
    if (paired >= 0)
        ul = json_get_int_range_opt_fatal(obj, "ul_earfcn", -1, 262143, paired);
    int ul_band = 0;
    if (ul < 0) {
        h->ul_earfcn = ENB_NO_UL_FREQ;
        h->ul_freq = ENB_NO_UL_FREQ_HZ;
    } else {
        h->ul_earfcn = ul;
        h->ul_freq = lte_earfcn_to_freq(&ul_band, ul);
        // The uplink number may come from the pairing instead of the configuration. With no
        // `ul_earfcn` field to blame, the error points at `dl_earfcn`.
        if (h->ul_freq == 0)
            json_error_fatal(json_object_get(obj, "ul_earfcn") ? json_object_get(obj, "ul_earfcn")
                                                               : dl_v,
                             "invalid UL earfcn");
    }
    // Duplexing is inferred: one EARFCN for both directions means TDD. In FDD band 1, downlink 300
    // pairs with uplink 18300, so the two differ. The TDD settings are mandatory, but only for
    // such a cell.
    c->is_tdd = (uint8_t)(h->ul_earfcn == h->dl_earfcn);
    if (c->is_tdd) {
        c->uldl_config = json_get_int_range_fatal(obj, "uldl_config", 0, 6);
        c->sp_config = json_get_int_range_fatal(obj, "sp_config", 0, 9);
    }

    c->n_rb_dl = read_n_rb(obj, "n_rb_dl", -1, 1, "invalid number of DL resource blocks");
    band_fit(json_object_get(obj, "n_rb_dl"), h->band, 0, h->dl_freq, c->n_rb_dl);
    // A downlink-only cell still gets an uplink RB count, by default the downlink one, but it is
    // not held to the six LTE sizes or to a band.
    const int has_ul = ul >= 0;
    c->n_rb_ul =
            read_n_rb(obj, "n_rb_ul", c->n_rb_dl, has_ul, "invalid number of UL resource blocks");
    if (has_ul) {
        // May be absent, in which case the count was copied from `n_rb_dl` and errors point there.
        JSONValue *v = json_object_get(obj, "n_rb_ul");
        // For FDD the band comes from the uplink EARFCN, and its uplink range is used unless
        // `f_ul_low` is 0, when the downlink range stands in.
        LteBand ub;
        // A TDD cell's uplink shares the downlink range.
        if (c->is_tdd)
            band_fit(v ? v : json_object_get(obj, "n_rb_dl"), h->band, 0, h->ul_freq, c->n_rb_ul);
        else if (lte_band_get_info(&ub, ul_band) == 0)
            band_fit(v ? v : json_object_get(obj, "n_rb_dl"), ul_band, ub.f_ul_low != 0, h->ul_freq,
                     c->n_rb_ul);
    }

    c->cyclic_prefix = json_get_enum_fatal(obj, "cyclic_prefix", "normal", 0, "extended", 1,
                                           (const char *)NULL);
    c->n_id_cell = (uint16_t)json_get_int_range_fatal(obj, "n_id_cell", 0, 503);
    c->root_sequence_index = json_get_int_range_fatal(obj, "root_sequence_index", 0, 837);
    h->n_antenna_ul = json_get_int_range_opt_fatal(obj, "n_antenna_ul", 1, 16, 1);
    h->label = json_get_string_opt_fatal(obj, "label", nullptr);
    h->cell_gain = json_get_double_range_opt_fatal(obj, "cell_gain", -200, 0, 0);
    c->ims_emergency_support = (uint8_t)json_get_bool_opt_fatal(obj, "ims_emergency_support", 0);
    c->ecall_over_ims_support = (uint8_t)json_get_bool_opt_fatal(obj, "ecall_over_ims_support", 0);
    c->compute_ber = (uint8_t)json_get_bool_opt_fatal(obj, "compute_ber", 0);
    c->compute_mer = (uint8_t)json_get_bool_opt_fatal(obj, "compute_mer", 0);
    c->compute_freq_shift = (uint8_t)json_get_bool_opt_fatal(obj, "compute_freq_shift", 0);

    if (parse_plmn_list(obj, &h->plmn_list, &h->plmn_count) < 0)
        json_fatal(obj);
    // After this block the list has at least one entry, either from the cell or copied from the
    // global PLMN. The copy gets the same `allow_upper_layer_ind` default as a parsed entry.
    if (!h->plmn_list) {
        if (!cfg->plmn_present)
            json_error_fatal(obj, "missing plmn_list");
        h->plmn_list = static_cast<PlmnEntry *>(tvk_mallocz(sizeof(PlmnEntry)));
        memcpy(h->plmn_list[0].plmn, cfg->plmn, 3);
        h->plmn_list[0].allow_upper_layer_ind = 1;
        h->plmn_count = 1;
    }
    int n_plmn;
    if (enb_parse_plmn_info_list(obj, "plmn_list_5gc", PLMN_INFO_MODE_LTE, &h->plmn_5gc,
                                 &h->plmn_5gc_count, &n_plmn, nullptr) < 0)
        json_fatal(obj);

    c->dump_srs_symbols = (uint8_t)json_get_bool_opt_fatal(obj, "dump_srs_symbols", 0);
    c->rrc_cnx_reject_waitTime =
            json_get_int_range_opt_fatal(obj, "rrc_cnx_reject_waitTime", 1, 16, 10);
    c->rrc_cnx_reject_extWaitTime =
            json_get_int_range_opt_fatal(obj, "rrc_cnx_reject_extWaitTime", 0, 1800, 0);
    c->rrc_cnx_release_extWaitTime =
            json_get_int_range_opt_fatal(obj, "rrc_cnx_release_extWaitTime", 0, 1800, 0);
    c->rrc_cnx_release_waitTime_5gc =
            json_get_int_range_opt_fatal(obj, "rrc_cnx_release_waitTime_5gc", 0, 16, 0);

    JSONValue *pd = json_get_object_fatal(obj, "pdsch_dedicated");
    // These are indices into the list below, not dB values: 4 is "0", 2 is "-3" and 0 is "-6". The
    // default drops by about 3 dB each time the number of PBCH ports doubles.
    const int pa_def = c->n_antenna_pbch == 1 ? 4 : c->n_antenna_pbch == 2 ? 2 : 0;
    c->p_a = (uint8_t)json_get_enum_opt_fatal(pd, "p_a", pa_def, "-6", 0, "-4.77", 1, "-3", 2,
                                              "-1.77", 3, "0", 4, "1", 5, "2", 6, "3", 7,
                                              (const char *)NULL);

    // The wake-up signal of bandwidth-reduced UEs (`br_ue`.`wus_config`).
    wus_config_default(&h->wus);
    // Without `br_ue` the defaults just loaded stay in force.
    if (JSONValue *br = json_object_get(obj, "br_ue"))
        if (parse_wus_config(br, &h->wus, 1) < 0)
            json_fatal(br);

    // -1 marks a missing identity; the upper limit is the largest 27-bit value. An indication
    // without an identity is refused, whereas an identity alone is accepted.
    int csg_ind, csg_id;
    if (json_get_bool_opt(obj, "csg_indication", 0, &csg_ind) < 0 ||
        json_get_int_range_opt(obj, "csg_id", 0, 134217727, -1, &csg_id) < 0 ||
        (csg_ind && csg_id < 0))
        json_error_fatal(obj, "Incorrect csg info");
    c->csg_indication = (uint8_t)csg_ind;
    c->csg_id = csg_id;

    // Errors raised after this cell must not be attributed to it.
    json_clear_error_context(obj);
}

/* ---- RF ports ---- */

static void
rf_port_parse(RfPortConfig *p, JSONValue *obj)
{
    p->obj = obj;
    p->n_subband = json_get_int_range_opt_fatal(obj, "n_subband", 1, 4, 1);
    // On entry the antenna fields hold the largest counts among the port's cells, and these serve
    // as defaults. Cells with 2 and 4 DL antennas give 4; a port without cells gets 1.
    const int dl_def = p->n_antenna_dl > 0 ? p->n_antenna_dl : 1;
    const int ul_def = p->n_antenna_ul > 0 ? p->n_antenna_ul : 1;
    p->n_antenna_dl = json_get_int_range_opt_fatal(obj, "n_antenna_dl", 1, 8, dl_def);
    p->n_antenna_ul = json_get_int_range_opt_fatal(obj, "n_antenna_ul", 1, 8, ul_def);
    // Antenna counts are per subband until here and totals afterwards: 4 DL antennas on 2 subbands
    // become 8. This must follow the reads above, which need the per-subband values, and precede
    // ecpri_parse_config(), which takes the totals.
    p->max_cell_n_antenna_dl *= p->n_subband;
    p->n_antenna_dl *= p->n_subband;
    p->n_antenna_ul *= p->n_subband;
    if (json_object_get(obj, "ul_image_filename"))
        p->ul_image_filename = json_get_path_fatal(obj, "ul_image_filename");
    if (json_object_get(obj, "dl_image_filename"))
        p->dl_image_filename = json_get_path_fatal(obj, "dl_image_filename");
    p->slot_skip_threshold =
            json_get_int_range_opt_fatal(obj, "slot_skip_threshold", -100000, 4000, 0);
    // The default of 0 lies outside the permitted 2 to 4, so it can be told apart from a
    // configured latency.
    p->rx_to_tx_latency = json_get_int_range_opt_fatal(obj, "rx_to_tx_latency", 2, 4, 0);

    JSONValue *papr;
    if (json_get_object_opt(obj, "papr_reduction", nullptr, &papr) < 0)
        json_fatal(obj);
    if (papr) {
        p->papr.enabled = json_get_bool_fatal(papr, "enabled");
        p->papr.a_max = (float)json_get_double_fatal(papr, "a_max");
        p->papr.evm_max = (float)json_get_double_fatal(papr, "evm_max");
        JSONValue *oob = json_get_array_fatal(papr, "oob_points");
        const int n = json_array_length(oob);
        // The points are a flat list of number pairs, hence the even length. The limit applies to
        // the numbers, while `oob_count` holds pairs: 6 numbers make 3 points.
        if (n % 2 != 0 || n > ENB_MAX_OOB_POINTS)
            json_error_fatal(oob, "Array size must be even and less than %d", ENB_MAX_OOB_POINTS);
        for (int i = 0; i < n; i++) {
            double d;
            JSONValue *e = json_array_get(oob, i);
            if (json_get_double_value(e, &d) < 0)
                json_error_fatal(e, "real number expected");
            p->papr.oob_points[i] = (float)d;
        }
        p->papr.oob_count = n / 2;
    }

    JSONValue *s72 = json_object_get(obj, "s72");
    // An explicit null is treated like a missing field and leaves `s72` at 0.
    if (s72 && json_get_type(s72) != JSON_TYPE_NULL) {
        if (json_get_type(s72) != JSON_TYPE_OBJECT)
            json_error_fatal(s72, "field 's72': must be an object");
        p->s72 = 1;
        p->ul_ctrl_latency =
                (uint32_t)json_get_int_range_opt_fatal(s72, "ul_ctrl_latency", 1, 4, 1);
        p->sof_enabled = (uint8_t)json_get_bool_opt_fatal(s72, "sof_enabled", 0);
        if (ecpri_parse_config(s72, &p->ecpri, p->n_antenna_dl, p->n_antenna_ul) < 0)
            json_fatal(s72);
    }
    p->tx_gain_offset = (float)json_get_double_opt_fatal(obj, "tx_gain_offset", -14);
}

// Keeps running maxima, so the order of the cells doesn't matter. It relies on zeroed port records
// and on a port number already checked against the array size.
static void
rf_port_note_cell(RfPortConfig *ports, const CellConfigHead *h)
{
    RfPortConfig *p = &ports[h->common.rf_port];
    if (h->n_antenna_dl > p->n_antenna_dl)
        p->n_antenna_dl = h->n_antenna_dl;
    if (h->n_antenna_ul > p->n_antenna_ul)
        p->n_antenna_ul = h->n_antenna_ul;
    if (h->n_antenna_dl > p->max_cell_n_antenna_dl)
        p->max_cell_n_antenna_dl = h->n_antenna_dl;
}

// An NR cell's antennas and numerologies on its port.
static void
nr_rf_port_note_cell(RfPortConfig *ports, const NrCellParams *c)
{
    RfPortConfig *p = &ports[c->common.rf_port];
    if (c->n_antenna_dl > p->n_antenna_dl)
        p->n_antenna_dl = c->n_antenna_dl;
    if (c->n_antenna_ul > p->n_antenna_ul)
        p->n_antenna_ul = c->n_antenna_ul;
    if (c->n_antenna_dl > p->max_cell_n_antenna_dl)
        p->max_cell_n_antenna_dl = c->n_antenna_dl;
    if (c->mu > p->nr_max_mu)
        p->nr_max_mu = c->mu;
    // Sample rate alignment also has to cover the SSB numerology, which can exceed the carrier's.
    // With `mu` 0 and `ssb_mu` 1, `nr_max_mu` gets 0 but `rate_align_exp` gets 1.
    const int align = c->mu > c->ssb_mu ? c->mu : c->ssb_mu;
    if (align > p->rate_align_exp)
        p->rate_align_exp = align;
}

// Needs the LTE, NB-IoT and NR cells to be parsed first. It settles the number of ports, allocates
// them, gathers the needs of their cells and only then parses each port, because rf_port_parse()
// takes those maxima as defaults and scales them.
void
enb_parse_rf_ports(EnbConfig *cfg)
{
    JSONValue *root = cfg->root;
    JSONValue *arr;
    if (json_get_array_opt(root, "rf_ports", &arr) < 0)
        json_fatal(root);
    int n = 0;
    if (arr) {
        n = json_get_array_len_range_fatal(arr, 1, ENB_MAX_RF_PORTS);
        auto check = [&](const CellConfigHead *h) {
            if (h->common.rf_port >= n) {
                const JSONValue *v = member_peek(h->obj, "rf_port");
                json_error_fatal(v ? v : h->obj, "invalid rf_port");
            }
        };
        for (int i = 0; i < cfg->cell_count; i++)
            check(&cfg->cells[i].h);
        for (int i = 0; i < cfg->nb_cell_count; i++)
            check(&cfg->nb_cells[i].h);
        for (int i = 0; i < cfg->nr_cell_count; i++)
            if (cfg->nr_cells[i].common.rf_port >= n) {
                const JSONValue *v = member_peek(cfg->nr_cells[i].obj, "rf_port");
                json_error_fatal(v ? v : cfg->nr_cells[i].obj, "invalid rf_port");
            }
    } else {
        // Without an `rf_ports` array the highest port number in use sets the count. Cells on
        // ports 0 and 2 give three records, port 1 being one without cells.
        for (int i = 0; i < cfg->cell_count; i++)
            if (cfg->cells[i].h.common.rf_port + 1 > n)
                n = cfg->cells[i].h.common.rf_port + 1;
        for (int i = 0; i < cfg->nb_cell_count; i++)
            if (cfg->nb_cells[i].h.common.rf_port + 1 > n)
                n = cfg->nb_cells[i].h.common.rf_port + 1;
        for (int i = 0; i < cfg->nr_cell_count; i++)
            if (cfg->nr_cells[i].common.rf_port + 1 > n)
                n = cfg->nr_cells[i].common.rf_port + 1;
        if (n > ENB_MAX_RF_PORTS)
            config_error_exit("too many RF ports (> %d)", ENB_MAX_RF_PORTS);
    }
    // The allocation is never of zero size, even with no cells, though the count then stays 0.
    cfg->rf_ports =
            static_cast<RfPortConfig *>(tvk_mallocz(sizeof(RfPortConfig) * (size_t)(n ? n : 1)));
    cfg->rf_port_count = n;
    for (int i = 0; i < cfg->cell_count; i++)
        rf_port_note_cell(cfg->rf_ports, &cfg->cells[i].h);
    for (int i = 0; i < cfg->nb_cell_count; i++)
        rf_port_note_cell(cfg->rf_ports, &cfg->nb_cells[i].h);
    for (int i = 0; i < cfg->nr_cell_count; i++)
        nr_rf_port_note_cell(cfg->rf_ports, &cfg->nr_cells[i]);
    // Without the array, each port is read from the root object, so settings given there apply to
    // all ports alike.
    for (int i = 0; i < n; i++)
        rf_port_parse(&cfg->rf_ports[i], arr ? json_array_get(arr, i) : root);
}

/* ---- Placement and start-time adjustments ---- */

static void
cell_set_offsets(CellConfigHead *h, const EnbConfig *cfg)
{
    // The port's centre frequencies must be known by now. Offsets are signed and in Hz, positive
    // above the centre.
    const RfPortConfig *p = &cfg->rf_ports[h->common.rf_port];
    h->dl_freq_offset = h->dl_freq - p->dl_freq;
    h->ul_freq_offset = h->ul_freq - p->ul_freq;
}

// An NR carrier's offset from its port's centre, in subcarriers.
static int32_t
nr_cell_offset(const NrCellParams *c, int64_t freq, int64_t centre, const char *dir)
{
    // The spacing doubles with each step of `mu`: 15 kHz for 0, 30 kHz for 1. A carrier 3 MHz
    // above the centre at `mu` 1 is at offset 100.
    const int64_t scs = (int64_t)15000 << c->mu;
    const int64_t d = freq - centre;
    // The offset is stored as a whole number of subcarriers, so a remainder ends the program
    // instead of being rounded away. At 30 kHz spacing, 3015 kHz would be 100.5 and is refused.
    // The test holds for negative offsets too.
    if (d % scs != 0) {
        fprintf(stderr, "Cell %d: %s frequency offset (%0.0f kHz) is not multiple of %d kHz\n",
                c->cell_id, dir, (double)d / 1000.0, (int)(scs / 1000));
        exit(1);
    }
    return (int32_t)(d / scs);
}

void
enb_config_compute_freq_offsets(EnbConfig *cfg)
{
    for (int i = 0; i < cfg->nr_cell_count; i++) {
        NrCellParams *c = &cfg->nr_cells[i];
        const RfPortConfig *p = &cfg->rf_ports[c->common.rf_port];
        c->dl_offset = nr_cell_offset(c, c->dl_freq, p->dl_freq, "DL");
    }
    for (int i = 0; i < cfg->nr_cell_count; i++) {
        NrCellParams *c = &cfg->nr_cells[i];
        const RfPortConfig *p = &cfg->rf_ports[c->common.rf_port];
        // An uplink ARFCN of 0 means there is no uplink to place, and `ul_offset` is left as it
        // was.
        if (c->ul_nr_arfcn != 0)
            c->ul_offset = nr_cell_offset(c, c->ul_freq, p->ul_freq, "UL");
    }
    for (int i = 0; i < cfg->cell_count; i++)
        cell_set_offsets(&cfg->cells[i].h, cfg);
    for (int i = 0; i < cfg->nb_cell_count; i++) {
        NbCellConfig *nb = &cfg->nb_cells[i];
        cell_set_offsets(&nb->h, cfg);
        // Non-anchor carriers have their own head, so each is placed by its own port and
        // frequencies, not the anchor's.
        for (int k = 0; k < nb->non_anchor_count; k++)
            cell_set_offsets(&nb->non_anchors[k].h, cfg);
    }
}

// Returns 1 if the offset was changed, else 0. The driver's value is added to the configured
// offset, so a second call for the same cell would count it twice.
int
cell_add_abs_rx_power(TrxDriverState *trx, CellCommon *cell)
{
    // A cell that reports in dBFS stays relative to full scale, so the absolute level must not be
    // added.
    if (!trx || cell->rx_epre_in_dbfs || !cell->rf_port)
        return 0;
    float db = 0;
    // The port's first uplink channel supplies the value for the whole cell. A driver that can't
    // give one is not an error: the configured offset stays as it is.
    if (trx_get_abs_rx_power(trx, &db, cell->rf_port->first_ul_channel) < 0)
        return 0;
    cell->rx_epre_offset += db;
    return 1;
}
