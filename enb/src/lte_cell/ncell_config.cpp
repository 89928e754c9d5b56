// Measurement reporting of an LTE cell's UEs (`meas_config` or
// `meas_config_desc`, gaps, contention-free handover), its E-UTRA neighbour
// cells, the capability-enquiry options and the bands of the neighbours.
#include "common/asn1/lte_rrc.h"
#include "common/band.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/nr_cell/nr_ncell.h"
#include "libcutils/alloc.h"

#include <initializer_list>
#include <limits.h>
#include <stdio.h>
#include <string.h>

// Evaluates its argument once and makes the enclosing function return -1 when the result is
// negative, so it fits only functions where -1 means failure. Zero and positive results pass
// through, which lets helpers return 1 for "key not present". The do/while wrapper keeps it a
// single statement, so it can stand unbraced under an `if`. It releases nothing: code that owns
// fresh allocations uses a `fail` lambda instead.
#define TRY(x)         \
    do {               \
        if ((x) < 0)   \
            return -1; \
    } while (0)

namespace
{

// Turns the -1 of the parsing helpers into a stop. Within this namespace most errors travel up as
// return codes, and `lte_cell_parse_meas_config` ends the chain here because it returns void and
// cannot report failure itself.
[[noreturn]] void
fatal(const JSONValue *v)
{
    json_fatal(v);
}

// INT_MIN as the default makes a missing key come back negative, so the timer is mandatory
// wherever this is called. `*out` is written only on success and receives the list result, not the
// text of the key.
int
get_ttt(const JSONValue *o, const char *name, int32_t *out)
{
    const int i = lte_enum_list_get(o, name, &lte_list_time_to_trigger, INT_MIN);
    TRY(i);
    *out = i;
    return 0;
}

// RSRP (dBm, -140..-43) or RSRQ (half dB, -40..-6) threshold as its index.
int
get_threshold(const JSONValue *o, const char *name, int quantity, int32_t *out)
{
    // Subtracting the lower bound gives a zero-based index: an RSRP of -110 becomes 30 and the
    // range maps to 0..97; an RSRQ of -20 (-10 dB) becomes 20 and the range maps to 0..34. Any
    // non-zero `quantity` selects RSRQ.
    int v;
    if (quantity == 0) {
        TRY(json_get_int_range(o, name, -140, -43, &v));
        *out = v + 140;
    } else {
        TRY(json_get_int_range(o, name, -40, -6, &v));
        *out = v + 40;
    }
    return 0;
}

// A1, A2 or A4 report: `<p>_report_type`, `<p>_rsrp`/`<p>_rsrq`,
// `<p>_hysteresis`, `<p>_time_to_trigger`.
int
parse_report(const JSONValue *o, const char *p, LteMeasReport *r)
{
    // The quantity has to be read first, since it decides which threshold key is looked up next.
    // With `p` = "a2" and a report type of "rsrq", the keys are `a2_report_type`, `a2_rsrq`,
    // `a2_hysteresis` and `a2_time_to_trigger`, all of them required.
    char k[64];
    snprintf(k, sizeof k, "%s_report_type", p);
    TRY(json_get_enum(o, &r->quantity, k, "rsrp", 0, "rsrq", 1, (const char *)NULL));
    snprintf(k, sizeof k, "%s_%s", p, r->quantity ? "rsrq" : "rsrp");
    TRY(get_threshold(o, k, r->quantity, &r->threshold));
    snprintf(k, sizeof k, "%s_hysteresis", p);
    TRY(json_get_int_range(o, k, 0, 30, &r->hysteresis));
    snprintf(k, sizeof k, "%s_time_to_trigger", p);
    TRY(get_ttt(o, k, &r->time_to_trigger));
    // Set last, so an early return never marks a half-filled report as present.
    r->present = 1;
    return 0;
}

// The first present of `<p>rsrp`, `<p>rsrq` as quantity and threshold.
int
either_threshold(const JSONValue *o, const char *prefix, int32_t *q, int32_t *t)
{
    // Three results are possible: 0 when a threshold was read, 1 when neither key exists, and -1
    // when the value is bad. Callers therefore apply `TRY` first and test for 1 afterwards. If
    // both keys are given, RSRP wins and the RSRQ key is not looked at.
    char k[64];
    snprintf(k, sizeof k, "%srsrp", prefix);
    if (json_object_get(o, k)) {
        *q = 0;
        return get_threshold(o, k, 0, t);
    }
    snprintf(k, sizeof k, "%srsrq", prefix);
    if (json_object_get(o, k)) {
        *q = 1;
        return get_threshold(o, k, 1, t);
    }
    return 1;
}

// Fills one event from its JSON object. `event` is the zero-based number of the A event: 2 for A3,
// 3 for A4, 4 for A5 and 5 for A6. `a6` forces the A6 form with its prefixed keys; otherwise the
// keys found in the object decide. `ho` enables the option that applies to handover only.
int
parse_event(const JSONValue *o, LteMeasEvent *e, int ho, int a6)
{
    // Clearing first matters for `event_equal`, which compares `quantity2` and `threshold2` even
    // for events that never set them.
    memset(e, 0, sizeof(*e));
    // A6 takes its own prefixed hysteresis and timer, so it returns before the shared unprefixed
    // keys are read. Its offset is signed and is stored in `threshold1` without conversion.
    if (a6) {
        e->event = 5;
        TRY(json_get_enum(o, &e->quantity, "a6_report_type", "rsrp", 0, "rsrq", 1,
                          (const char *)NULL));
        TRY(json_get_int_range(o, "a6_offset", -30, 30, &e->threshold1));
        TRY(json_get_int_range(o, "a6_hysteresis", 0, 30, &e->hysteresis));
        TRY(get_ttt(o, "a6_time_to_trigger", &e->time_to_trigger));
        e->present = 1;
        return 0;
    }
    // The keys are tried in the order A3, A4, A5, and the first match wins. For A3, `threshold1`
    // holds the signed offset, whereas for A4 and A5 it holds a non-negative threshold index, so
    // it must be read together with `event`.
    if (json_object_get(o, "a3_report_type")) {
        e->event = 2;
        TRY(json_get_enum(o, &e->quantity, "a3_report_type", "rsrp", 0, "rsrq", 1,
                          (const char *)NULL));
        TRY(json_get_int_range(o, "a3_offset", -30, 30, &e->threshold1));
    } else {
        // A result of 1 means no A4 threshold exists, which leaves A5 as the last possibility.
        const int r = either_threshold(o, "a4_threshold_", &e->quantity, &e->threshold1);
        TRY(r);
        if (r == 0) {
            e->event = 3;
        } else {
            // A5 needs both thresholds, and each picks its own quantity, so threshold 1 may be
            // RSRP while threshold 2 is RSRQ. Here a missing key is an error, because no further
            // event type is left to try.
            e->event = 4;
            const int r1 = either_threshold(o, "a5_threshold1_", &e->quantity, &e->threshold1);
            TRY(r1);
            if (r1) {
                json_error(o, "missing a5_threshold1_rsrp or a5_threshold1_rsrq object");
                return -1;
            }
            const int r2 = either_threshold(o, "a5_threshold2_", &e->quantity2, &e->threshold2);
            TRY(r2);
            if (r2) {
                json_error(o, "missing a5_threshold2_rsrp or a5_threshold2_rsrq object");
                return -1;
            }
        }
    }
    TRY(json_get_int_range(o, "hysteresis", 0, 30, &e->hysteresis));
    TRY(get_ttt(o, "time_to_trigger", &e->time_to_trigger));
    // Read only for handover events; for redirection the flag stays 0 from the initial clearing.
    if (ho) {
        int b;
        TRY(json_get_bool_opt(o, "force_meas_id_on_pcell_earfcn", 0, &b));
        e->force_meas_id_on_pcell_earfcn = (uint8_t)b;
    }
    e->present = 1;
    return 0;
}

// Compares the fields that define the trigger. `present` and `force_meas_id_on_pcell_earfcn` are
// not compared, so the caller must first make sure that both events were parsed.
bool
event_equal(const LteMeasEvent *a, const LteMeasEvent *b)
{
    return a->event == b->event && a->hysteresis == b->hysteresis &&
           a->time_to_trigger == b->time_to_trigger && a->quantity == b->quantity &&
           a->quantity2 == b->quantity2 && a->threshold1 == b->threshold1 &&
           a->threshold2 == b->threshold2;
}

// An explicit JSON null counts the same as a missing key, so callers need only one pointer test.
// Any other type that is not an object stops the configuration instead of being ignored.
JSONValue *
opt_obj(const JSONValue *o, const char *name)
{
    JSONValue *v = json_object_get(o, name);
    if (v && json_get_type(v) == JSON_TYPE_NULL)
        return nullptr;
    if (v && json_get_type(v) != JSON_TYPE_OBJECT)
        json_error_fatal(v, "expecting an object");
    return v;
}

// Handover or redirection events: the intra/inter pair, or one object for
// both, or (handover) the flat A3 keys.
int
parse_event_pair(const JSONValue *d, const char *base, int ho, LteMeasEvent *intra,
                 LteMeasEvent *inter, uint8_t *equal)
{
    // Sets `*equal` when intra and inter hold the same event. All three outputs are reset before
    // parsing, so if no form matches, both events stay absent and the result is still 0.
    char k[64];
    snprintf(k, sizeof k, "%s_intra", base);
    JSONValue *a = opt_obj(d, k);
    snprintf(k, sizeof k, "%s_inter", base);
    JSONValue *b = opt_obj(d, k);
    JSONValue *both = opt_obj(d, base);
    memset(intra, 0, sizeof(*intra));
    memset(inter, 0, sizeof(*inter));
    *equal = 0;
    // The specific keys take priority: once either one exists, the shared object is not parsed.
    // With only one of them given, the other event stays absent and `*equal` stays 0.
    if (a || b) {
        if (a)
            TRY(parse_event(a, intra, ho, 0));
        if (b)
            TRY(parse_event(b, inter, ho, 0));
        *equal = a && b && event_equal(intra, inter);
    } else if (both) {
        // The shared object is parsed once into `intra` and then copied, so the two events are
        // equal by construction and need no comparison.
        TRY(parse_event(both, intra, ho, 0));
        *inter = *intra;
        *equal = 1;
    } else if (ho && json_object_get(d, "a3_report_type")) {
        // The flat form sits directly in the description, so its hysteresis, timer and flag carry
        // an `a3_` prefix. `parse_event` expects the unprefixed names and cannot be used for it.
        LteMeasEvent *e = intra;
        e->event = 2;
        TRY(json_get_enum(d, &e->quantity, "a3_report_type", "rsrp", 0, "rsrq", 1,
                          (const char *)NULL));
        TRY(json_get_int_range(d, "a3_offset", -30, 30, &e->threshold1));
        TRY(json_get_int_range(d, "a3_hysteresis", 0, 30, &e->hysteresis));
        TRY(get_ttt(d, "a3_time_to_trigger", &e->time_to_trigger));
        int f;
        TRY(json_get_bool_opt(d, "a3_force_meas_id_on_pcell_earfcn", 0, &f));
        e->force_meas_id_on_pcell_earfcn = (uint8_t)f;
        e->present = 1;
        *inter = *intra;
        *equal = 1;
    }
    return 0;
}

// The report size and rhythm of a periodical report: `max_report_cells`,
// `report_interval`, `report_amount`.
int
parse_periodic_report(const JSONValue *o, int *max_cells, int *interval, int *amount)
{
    // All three keys are mandatory. The interval and amount are stored as positions in their
    // lists, not as times or counts: "ms1024" gives 4, "min1" gives 8, an amount of "16" gives 4
    // and "infinity" gives 7.
    TRY(json_get_int_range(o, "max_report_cells", 1, 8, max_cells));
    TRY(json_get_enum(o, interval, "report_interval", "ms120", 0, "ms240", 1, "ms480", 2, "ms640",
                      3, "ms1024", 4, "ms2048", 5, "ms5120", 6, "ms10240", 7, "min1", 8, "min6", 9,
                      "min12", 10, "min30", 11, "min60", 12, (const char *)NULL));
    TRY(json_get_enum(o, amount, "report_amount", "1", 0, "2", 1, "4", 2, "8", 3, "16", 4, "32", 5,
                      "64", 6, "infinity", 7, (const char *)NULL));
    return 0;
}

// Expects a zeroed `p`, as it has no clearing step of its own. Every key is required once the
// object exists, and `present` is set only after the last one has been accepted.
int
parse_periodical(const JSONValue *o, LteMeasPeriodical *p)
{
    TRY(json_get_enum(o, &p->trigger_quantity, "trigger_quantity", "rsrp", 0, "rsrq", 1,
                      (const char *)NULL));
    TRY(json_get_enum(o, &p->report_quantity, "report_quantity", "same", 0, "both", 1,
                      (const char *)NULL));
    int b;
    TRY(json_get_bool(o, "measure_neighbor_cells", &b));
    p->measure_neighbor_cells = (uint8_t)b;
    TRY(parse_periodic_report(o, &p->max_report_cells, &p->report_interval, &p->report_amount));
    p->present = 1;
    return 0;
}

// NR threshold `<prefix>rsrp` [-156, -30], `<prefix>rsrq` [-87, 40] or
// `<prefix>sinr` [-46, 81] as quantity and range value. @return 1 when none
// is present.
int
nr_threshold(const JSONValue *o, const char *prefix, int32_t *q, int32_t *t)
{
    // The position in this table is also the quantity code written to `*q`: 0 for RSRP, 1 for
    // RSRQ, 2 for SINR. `parse_en_dc_b1` uses the same numbering and limits, so the two tables
    // have to change together.
    static constexpr struct {
        const char *suffix;
        int min, max;
    } kind[3] = {{"rsrp", -156, -30}, {"rsrq", -87, 40}, {"sinr", -46, 81}};
    // The first key present wins, in table order. The stored value is the distance from the lower
    // limit: an RSRP of -100 gives -100 + 156 = 56, and a SINR of 0 gives 46.
    for (int i = 0; i < 3; i++) {
        char k[64];
        snprintf(k, sizeof k, "%s%s", prefix, kind[i].suffix);
        if (!json_object_get(o, k))
            continue;
        int v;
        TRY(json_get_int_range(o, k, kind[i].min, kind[i].max, &v));
        *q = i;
        *t = v - kind[i].min;
        return 0;
    }
    return 1;
}

// `nr_cell_redirect` or `nr_handover`: B1 with an NR threshold, else B2.
int
parse_nr_event(const JSONValue *o, LteMeasNrEvent *e)
{
    // Zeroing gives the defaults that later steps rely on: `b2` = 0 means B1, and
    // `allowed_with_ims` = 0 means "auto".
    memset(e, 0, sizeof(*e));
    const int r = nr_threshold(o, "b1_threshold_", &e->nr_quantity, &e->nr_threshold);
    TRY(r);
    // Without a B1 threshold the object must describe B2, which needs an E-UTRA threshold for the
    // serving side and an NR threshold for the neighbour. The NR one goes into the same fields
    // that B1 would use, so `b2` tells whether the E-UTRA fields mean anything.
    if (r) {
        e->b2 = 1;
        const int r1 = either_threshold(o, "b2_threshold1_", &e->eutra_quantity,
                                        &e->eutra_threshold);
        TRY(r1);
        if (r1) {
            json_error(o, "missing b2_threshold1_rsrp or b2_threshold1_rsrq object");
            return -1;
        }
        const int r2 = nr_threshold(o, "b2_threshold2_", &e->nr_quantity, &e->nr_threshold);
        TRY(r2);
        if (r2) {
            json_error(o, "missing b2_threshold2_rsrp, b2_threshold2_rsrq or "
                          "b2_threshold2_sinr object");
            return -1;
        }
    }
    TRY(json_get_int_range(o, "hysteresis", 0, 30, &e->hysteresis));
    TRY(get_ttt(o, "time_to_trigger", &e->time_to_trigger));
    // Accepts a boolean or a string and stores one code for both: 0 for "auto" or a missing key, 1
    // for yes or true, 2 for no or false. False must not be stored as 0, since that would read as
    // "auto".
    if (const JSONValue *v = json_object_get(o, "allowed_with_ims_dedicated_bearer")) {
        if (json_get_type(v) == JSON_TYPE_BOOL) {
            int b;
            TRY(json_get_bool(o, "allowed_with_ims_dedicated_bearer", &b));
            e->allowed_with_ims = b ? 1 : 2;
        } else {
            int a;
            TRY(json_get_enum(o, &a, "allowed_with_ims_dedicated_bearer", "auto", 0, "yes", 1,
                              "no", 2, (const char *)NULL));
            e->allowed_with_ims = (uint8_t)a;
        }
    }
    e->present = 1;
    return 0;
}

// The EN-DC B1 event: the object `en_dc_setup` with `b1_` keys, or the
// `nr_b1_` keys of the description itself (a raw `nr_b1_threshold` wins
// over the quantity-named thresholds).
int
parse_en_dc_b1(const JSONValue *d, LteMeasEnDcB1 *e)
{
    // Stays zeroed, with `present` = 0, when the description has neither form; that case returns 0
    // and is not an error.
    memset(e, 0, sizeof(*e));
    const JSONValue *o = json_object_get(d, "en_dc_setup");
    const char *p = "b1_";
    // `en_dc_setup` wins over the flat keys. It is checked here rather than with `opt_obj`, so a
    // null value is rejected as a wrong type instead of being treated as missing.
    if (o) {
        if (json_get_type(o) != JSON_TYPE_OBJECT) {
            json_error(o, "object expected");
            return -1;
        }
    } else if (json_object_get(d, "nr_b1_report_type")) {
        o = d;
        p = "nr_b1_";
    } else {
        return 0;
    }
    char k[64];
    snprintf(k, sizeof k, "%sreport_type", p);
    int q;
    TRY(json_get_enum(o, &q, k, "rsrp", 0, "rsrq", 1, "sinr", 2, (const char *)NULL));
    e->quantity = q;
    snprintf(k, sizeof k, "%sthreshold", p);
    // The raw form is accepted only with the flat keys. It is already a range value of 0..127 and
    // is stored unchanged, while the named form below is shifted by its lower limit: an RSRQ of
    // -87 becomes 0 and 40 becomes 127.
    if (o == d && json_object_get(o, k)) {
        TRY(json_get_int_range(o, k, 0, 127, &e->threshold));
    } else {
        static constexpr const char *suffix[3] = {"rsrp", "rsrq", "sinr"};
        static constexpr int lo[3] = {-156, -87, -46}, hi[3] = {-30, 40, 81};
        snprintf(k, sizeof k, "%s%s", p, suffix[q]);
        int v;
        TRY(json_get_int_range(o, k, lo[q], hi[q], &v));
        e->threshold = v - lo[q];
    }
    snprintf(k, sizeof k, "%shysteresis", p);
    TRY(json_get_int_range(o, k, 0, 30, &e->hysteresis));
    snprintf(k, sizeof k, "%stime_to_trigger", p);
    TRY(get_ttt(o, k, &e->time_to_trigger));
    snprintf(k, sizeof k, "%sgaps_required", p);
    int b;
    // Gaps are assumed to be required unless the configuration says otherwise.
    TRY(json_get_bool_opt(o, k, 1, &b));
    e->gaps_required = (uint8_t)b;
    e->present = 1;
    return 0;
}

// Like `parse_periodical`, relies on a zeroed target and sets `present` last. The three quantity
// flags are mandatory, so each has to be stated as true or false.
int
parse_nr_periodical(const JSONValue *o, LteMeasNrPeriodical *p)
{
    int b;
    TRY(json_get_bool(o, "report_quantity_ss_rsrp", &b));
    p->ss_rsrp = (uint8_t)b;
    TRY(json_get_bool(o, "report_quantity_ss_rsrq", &b));
    p->ss_rsrq = (uint8_t)b;
    TRY(json_get_bool(o, "report_quantity_ss_sinr", &b));
    p->ss_sinr = (uint8_t)b;
    TRY(parse_periodic_report(o, &p->max_report_cells, &p->report_interval, &p->report_amount));
    p->present = 1;
    return 0;
}

// Fills a zero-allocated description section by section. Optional sections that are missing keep
// `present` = 0 from the allocation, so the caller must pass cleared memory. The first failure
// returns -1 and leaves `m` partly filled, which the caller handles by stopping.
int
parse_desc(LteCell *cell, const JSONValue *d, LteMeasDesc *m, int icic)
{
    // A1 and A2 are the only reports that every description must contain; each later event section
    // may be left out.
    TRY(parse_report(d, "a1", &m->a1));
    TRY(parse_report(d, "a2", &m->a2));
    TRY(parse_event_pair(d, "eutra_handover", 1, &m->ho_intra, &m->ho_inter, &m->ho_equal));
    if (JSONValue *s = opt_obj(d, "scell_config")) {
        // `a4_report_type` switches on the A4 and A2 pair together, so A2 keys without it are not
        // read. A6 is independent and may appear with or without that pair.
        if (json_object_get(s, "a4_report_type")) {
            m->scell_a4_present = 1;
            TRY(parse_report(s, "a4", &m->scell_a4));
            TRY(parse_report(s, "a2", &m->scell_a2));
        }
        if (json_object_get(s, "a6_report_type"))
            TRY(parse_event(s, &m->scell_a6, 0, 1));
        int b;
        TRY(json_get_bool_opt(s, "gaps_required", 1, &b));
        m->scell_gaps_required = (uint8_t)b;
    }
    TRY(parse_event_pair(d, "eutra_cell_redirect", 0, &m->redirect_intra, &m->redirect_inter,
                         &m->redirect_equal));
    // The interference event is read only when ICIC is enabled for at least one direction;
    // otherwise its object is ignored without being checked.
    if (icic) {
        if (JSONValue *i = opt_obj(d, "eutra_interference_intra")) {
            TRY(json_get_int_range(i, "a3_offset", -30, 30, &m->interference_offset));
            TRY(json_get_int_range(i, "hysteresis", 0, 30, &m->interference_hysteresis));
            TRY(get_ttt(i, "time_to_trigger", &m->interference_ttt));
            m->interference_present = 1;
        }
    }
    if (JSONValue *p = opt_obj(d, "eutra_periodical"))
        TRY(parse_periodical(p, &m->periodical));
    m->rsrp_filter_coeff = lte_enum_list_get(d, "rsrp_filter_coeff", &lte_list_filter_coeff, 4);
    TRY(m->rsrp_filter_coeff);
    m->rsrq_filter_coeff = lte_enum_list_get(d, "rsrq_filter_coeff", &lte_list_filter_coeff, 4);
    TRY(m->rsrq_filter_coeff);
    // Zero is a valid index here (-140 dBm), so absence needs its own marker. A configured value
    // is shifted like an RSRP threshold: -100 is stored as 40.
    m->s_measure = LTE_MEAS_ABSENT;
    if (json_object_get(d, "s_measure")) {
        int v;
        TRY(json_get_int_range(d, "s_measure", -140, -43, &v));
        m->s_measure = v + 140;
    }
    if (JSONValue *o = opt_obj(d, "nr_cell_redirect"))
        TRY(parse_nr_event(o, &m->nr_redirect));
    if (JSONValue *o = opt_obj(d, "nr_handover"))
        TRY(parse_nr_event(o, &m->nr_handover));
    if (JSONValue *o = opt_obj(d, "nr_periodical"))
        TRY(parse_nr_periodical(o, &m->nr_periodical));
    TRY(parse_en_dc_b1(d, &m->en_dc_b1));
    m->nr_rsrp_filter_coeff =
            lte_enum_list_get(d, "nr_rsrp_filter_coeff", &lte_list_filter_coeff, 4);
    TRY(m->nr_rsrp_filter_coeff);
    m->nr_rsrq_filter_coeff =
            lte_enum_list_get(d, "nr_rsrq_filter_coeff", &lte_list_filter_coeff, 4);
    TRY(m->nr_rsrq_filter_coeff);
    m->nr_sinr_filter_coeff =
            lte_enum_list_get(d, "nr_sinr_filter_coeff", &lte_list_filter_coeff, 4);
    TRY(m->nr_sinr_filter_coeff);
    // Configured as 1..64 but stored zero-based, hence the decrements below: the default of 1
    // becomes 0 and 64 becomes 63.
    TRY(json_get_int_range_opt(d, "forced_meas_object_id_start", 1, 64, 1,
                               &m->forced_meas_object_id_start));
    TRY(json_get_int_range_opt(d, "forced_meas_id_start", 1, 64, 1, &m->forced_meas_id_start));
    m->forced_meas_object_id_start--;
    m->forced_meas_id_start--;
    (void)cell;
    return 0;
}

// The first E-UTRA measurement object with carrier 0 takes the cell's
// carrier and bandwidth. @return 1 when one was found.
int
fill_meas_object(LteCell *cell, LteRrc_MeasObjectEUTRA *o, LteRrc_MeasConfig *mc, uint64_t idx,
                 int base_list)
{
    // `carrierFreq` holds at most 65535. A larger EARFCN is written as 65535, and the real number
    // goes into the v9e0 list, as LTE RRC defines. For example, EARFCN 66486 gives 65535 here and
    // 66486 in the extension.
    const int earfcn = cell->cell_common.dl_earfcn;
    o->carrierFreq = earfcn > 65535 ? 65535 : (uint32_t)earfcn;
    o->allowedMeasBandwidth = cell->bw_index;
    if (earfcn > 65535 && base_list) {
        LteRrc_MeasObjectToAddModList_v9e0 *l = &mc->measObjectToAddModList_v9e0;
        // Extension entries belong to base entries by position, so the list is lengthened until it
        // has an element at `idx`. A list that is already long enough is reused and only its entry
        // `idx` is changed.
        if (l->count <= idx) {
            void *elems = l->elems;
            if (asn1_seq_of_grow(&elems, sizeof(*l->elems), &l->capacity, idx + 1, 1) < 0)
                return 1;
            l->elems = static_cast<LteRrc_MeasObjectToAddMod_v9e0 *>(elems);
            l->count = idx + 1;
        }
        mc->measObjectToAddModList_v9e0_present = 1;
        l->elems[idx].measObjectEUTRA_v9e0_present = 1;
        l->elems[idx].measObjectEUTRA_v9e0.carrierFreq_v9e0 = (uint32_t)earfcn;
    }
    return 1;
}

// Converts a bandwidth in resource blocks to its index, for example 50 to 3. Any number that is
// not a standard LTE bandwidth, such as 20, gives -1.
int
allowed_bw_index(int n_rb)
{
    static constexpr int rbs[6] = {6, 15, 25, 50, 75, 100};
    for (int i = 0; i < 6; i++)
        if (rbs[i] == n_rb)
            return i;
    return -1;
}

} // namespace

void
lte_cell_parse_meas_config(LteCell *cell, const JSONValue *obj)
{
    // Two exclusive sources are supported: a complete ASN.1 `meas_config`, which wins, or the
    // friendlier `meas_config_desc`, read only when the first is missing. The gap and handover
    // options after them apply to both. Errors are fatal, so returning means that the whole
    // section was accepted.
    LteCellMeas *m = &cell->meas;
    auto *mc = static_cast<LteRrc_MeasConfig *>(
            asn1_decode_json_field(obj, "meas_config", asn1_type_lte_rrc_MeasConfig));
    if (mc) {
        m->meas_config = mc;
        // Gaps are configured by `meas_gap_config` below, so a template carrying its own gap
        // setting would be a second, competing source.
        if (mc->measGapConfig_present || mc->measGapConfigPerCC_List_r14_present ||
            mc->measGapSharingConfig_r14_present || mc->fr1_Gap_r15_present ||
            mc->measGapConfigDensePRS_r15_present)
            json_error_fatal(json_object_get(obj, "meas_config"),
                             "meas_config object cannot contain a gap configuration");
        // Carrier 0 in the template stands for "this cell". Only the first such object is
        // completed; `done` ends the loop and also keeps the r13 extension list from being
        // searched. The cell's EARFCN and bandwidth index must be set before this runs.
        int done = 0;
        if (mc->measObjectToAddModList_present) {
            for (uint64_t i = 0; i < mc->measObjectToAddModList.count && !done; i++) {
                LteRrc_MeasObjectToAddMod *e = &mc->measObjectToAddModList.elems[i];
                if (e->measObject.choice == 0 && e->measObject.u.measObjectEUTRA.carrierFreq == 0)
                    done = fill_meas_object(cell, &e->measObject.u.measObjectEUTRA, mc, i, 1);
            }
        }
        if (!done && mc->measObjectToAddModListExt_r13_present) {
            for (uint64_t i = 0; i < mc->measObjectToAddModListExt_r13.count && !done; i++) {
                auto *e = &mc->measObjectToAddModListExt_r13.elems[i];
                if (e->measObject_r13.choice == 0 &&
                    e->measObject_r13.u.measObjectEUTRA_r13.carrierFreq == 0)
                    done = fill_meas_object(cell, &e->measObject_r13.u.measObjectEUTRA_r13, mc, i,
                                            0);
            }
        }
    } else {
        JSONValue *d = json_object_get(obj, "meas_config_desc");
        if (d && json_get_type(d) != JSON_TYPE_NULL) {
            if (json_get_type(d) != JSON_TYPE_OBJECT)
                json_error_fatal(d, "expecting an object");
            // Zeroed memory is required, because `parse_desc` leaves the sections it does not find
            // untouched.
            m->desc = static_cast<LteMeasDesc *>(tvk_mallocz(sizeof(LteMeasDesc)));
            EnbCtx *enb = cell->cell_common.enb;
            const int icic = enb && (enb->icic_dl_mode || enb->icic_ul_mode);
            if (parse_desc(cell, d, m->desc, icic) < 0)
                fatal(d);
        }
    }
    // The value stored is the gap repetition period in milliseconds, 40 for gp0 and 80 for gp1,
    // with 0 meaning no gaps.
    int gap = json_get_enum_opt_fatal(obj, "meas_gap_config", 0, "none", 0, "gp0", 40, "gp1", 80,
                                      (const char *)NULL);
    m->meas_gap_period = gap;
    // -1 marks the option as not configured, since 0 is a valid setting.
    m->br_meas_gap_sharing_config =
            json_get_int_range_opt_fatal(obj, "br_meas_gap_sharing_config", -1, 3, -1);
    m->allow_pos_meas_gap = (uint8_t)json_get_bool_opt_fatal(obj, "allow_pos_meas_gap", 1);
    m->ho_cfra = (uint8_t)json_get_bool_opt_fatal(obj, "ho_cfra", 0);
    // An LTE cell has 64 preambles, numbered 0 to 63, so a first contention-free index of 64 means
    // none are left over. `ra_cf_first` must therefore be known before this function is called.
    if (m->ho_cfra && cell->ra_cf_first >= 64)
        json_error_fatal(json_object_get(obj, "ho_cfra"),
                         "There is no contention-free preambles available for handover, please "
                         "check numberOfRA-Preambles in SIB2");
    m->forced_gap_offset = LTE_MEAS_ABSENT;
    cell->ueo.ho_from_meas = 1;
}

/* ---- Neighbour cells ---- */

LteNcell *
parse_ncell_entry(LteCell *owner, const JSONValue *e)
{
    // Shortcut for an LTE owner; the shared parser recognises the cell type and applies that
    // cell's defaults.
    return parse_ncell_entry_cell(&owner->cell_common, e);
}

// Builds one E-UTRA neighbour and appends it to the owner's list. It returns the new entry, which
// the list then holds, or null after reporting an error, in which case the list is unchanged.
LteNcell *
parse_ncell_entry_cell(CellCommon *cm, const JSONValue *e)
{
    // An LTE owner lends its carrier, bandwidth and antennas as defaults; for
    // another owner these keys are mandatory.
    LteCell *owner = cm->type == CELL_TYPE_LTE ? reinterpret_cast<LteCell *>(cm) : nullptr;
    auto *n = static_cast<LteNcell *>(tvk_mallocz(sizeof(LteNcell)));
    if (!n) {
        json_error(e, "out of memory");
        return nullptr;
    }
    // Freeing is enough to undo everything, because the entry is not linked into the list until
    // all checks have passed.
    auto fail = [&]() -> LteNcell * {
        tvk_free(n);
        return nullptr;
    };
    int v, b;
    n->type = NCELL_TYPE_EUTRA;
    if (json_get_int_range(e, "n_id_cell", 0, 503, &v) < 0)
        return fail();
    n->n_id_cell = (uint16_t)v;
    if ((owner ? json_get_int_range_opt(e, "dl_earfcn", 0, 262143, cm->dl_earfcn, &n->dl_earfcn)
               : json_get_int_range(e, "dl_earfcn", 0, 262143, &n->dl_earfcn)) < 0)
        return fail();
    if ((owner ? json_get_int_range_opt(e, "allowed_meas_bandwidth", 6, 100,
                                        owner->dl_mod_cfg.n_rb_dl, &v)
               : json_get_int_range(e, "allowed_meas_bandwidth", 6, 100, &v)) < 0)
        return fail();
    // The range check above also lets through values between the standard bandwidths, such as 20,
    // so the conversion to an index is what really validates the field.
    n->allowed_meas_bandwidth = allowed_bw_index(v);
    if (n->allowed_meas_bandwidth < 0) {
        json_error(json_object_get(e, "allowed_meas_bandwidth"),
                   "field 'allowed_meas_bandwidth': expected values are: 6 15 25 50 75 100");
        return fail();
    }
    if ((owner ? json_get_bool_opt(e, "antenna_port_1", owner->csi.n_antenna_dl > 1, &b)
               : json_get_bool(e, "antenna_port_1", &b)) < 0)
        return fail();
    n->antenna_port_1 = (uint8_t)b;
    n->csg_id = -1;
    // The CSG keys are read only for an LTE owner. Otherwise `csg_id` keeps -1, meaning none, and
    // `csg_hybrid` keeps 0.
    if (owner) {
        if (json_get_int_range_opt(e, "csg_id", -1, 134217727, -1, &n->csg_id) < 0 ||
            json_get_bool_opt(e, "csg_hybrid", 0, &b) < 0)
            return fail();
        n->csg_hybrid = (uint8_t)b;
    }

    int band = 0;
    // `ev` is null when the EARFCN came from the owner's default, so errors then point at the
    // whole entry instead of the missing key.
    const JSONValue *ev = json_object_get(e, "dl_earfcn");
    if (!lte_earfcn_to_freq(&band, n->dl_earfcn)) {
        json_error(ev ? ev : e, "invalid DL earfcn");
        return fail();
    }
    // A supplementary downlink carrier has no uplink EARFCN, which shows up here as a negative
    // result.
    if (lte_earfcn_dl_to_ul(n->dl_earfcn, band) < 0) {
        json_error(ev ? ev : e, "a SDL cell cannot be set as a neighbour cell");
        return fail();
    }
    LteNcell *o;
    // EARFCN and PCI together identify an E-UTRA neighbour, so the same PCI may be reused on
    // another carrier. The type is tested first because the list can also hold NR entries.
    list_for_each_entry(o, &cm->ncell_list, link)
    {
        if (o->type == NCELL_TYPE_EUTRA && o->dl_earfcn == n->dl_earfcn &&
            o->n_id_cell == n->n_id_cell) {
            json_error(e, "a neighbour cell EARFCN %u PCI %u is already defined",
                       (unsigned)n->dl_earfcn, (unsigned)n->n_id_cell);
            return fail();
        }
    }

    // The default PLMN is that of the eNB context, or the cell's first PLMN if there is no
    // context. An explicit `plmn` key then overwrites it.
    EnbCtx *enb = cm->enb;
    if (enb)
        memcpy(n->plmn, enb->plmn, 3);
    else if (cm->plmn_count > 0)
        memcpy(n->plmn, cm->plmn_list[0].plmn, 3);
    if (json_object_get(e, "plmn") && json_get_plmn(e, "plmn", n->plmn) < 0)
        return fail();
    if (json_get_int_range(e, "cell_id", 0, 268435455, &v) < 0)
        return fail();
    n->cell_id = (uint32_t)v;
    if (json_get_int_range(e, "tac", 0, 65535, &v) < 0)
        return fail();
    n->tac = (uint16_t)v;
    // All 0xFF bytes remain when `tac_plmn` is not given, so the field can be told apart from a
    // configured PLMN. `tac_5gc_plmn` follows the same rule, and `tac_5gc` uses -1.
    memset(n->tac_plmn, 0xFF, 3);
    if (json_object_get(e, "tac_plmn") && json_get_plmn(e, "tac_plmn", n->tac_plmn) < 0)
        return fail();
    if (json_get_int_range_opt(e, "tac_5gc", 0, 16777215, -1, &n->tac_5gc) < 0)
        return fail();
    memset(n->tac_5gc_plmn, 0xFF, 3);
    if (json_object_get(e, "tac_5gc_plmn") && json_get_plmn(e, "tac_5gc_plmn", n->tac_5gc_plmn) < 0)
        return fail();
    if (json_get_enum_opt(e, &n->enb_type, "type", 1, "short_macro", 0, "macro", 1, "long_macro", 2,
                          "home", 3, (const char *)NULL) < 0 ||
        json_get_int_range_opt(e, "neigh_cell_config", 0, 3, 1, &n->neigh_cell_config) < 0)
        return fail();
    n->individual_offset = lte_enum_list_get(e, "individual_offset", &lte_list_q_offset, 0);
    if (n->individual_offset < 0)
        return fail();

    JSONValue *mb;
    if (json_get_array_opt(e, "multi_band_list", &mb) < 0)
        return fail();
    // An explicit list decides on its own, even when empty: `[]` yields no extra bands and
    // prevents the inheritance below.
    if (mb) {
        int cnt;
        if (json_get_array_len_range(mb, 0, LTE_NCELL_MULTI_BAND_MAX, &cnt) < 0)
            return fail();
        for (int i = 0; i < cnt; i++) {
            if (json_get_array_int_range(mb, i, 1, 256, &v) < 0)
                return fail();
            n->multi_band[i] = (uint16_t)v;
        }
        n->multi_band_count = cnt;
    } else if (owner && band == cm->band) {
        // Without a list, a neighbour in the same band as its LTE owner takes over the owner's
        // additional bands. In a different band they would not apply, so the count stays 0.
        for (int i = 0; i < cm->multi_band_count; i++)
            n->multi_band[i] = cm->multi_band_list[i];
        n->multi_band_count = cm->multi_band_count;
    }
    if (json_get_bool_opt(e, "handover_target", 1, &b) < 0)
        return fail();
    n->handover_target = (uint8_t)b;
    if (json_get_bool_opt(e, "cell_redirect_target", 1, &b) < 0)
        return fail();
    n->cell_redirect_target = (uint8_t)b;
    if (json_get_bool_opt(e, "direct_forwarding_available", 1, &b) < 0)
        return fail();
    n->direct_forwarding_available = (uint8_t)b;
    // Linking comes last, so the list never contains an entry that failed a check.
    list_add_tail(&n->link, &cm->ncell_list);
    return n;
}

void
lte_ncell_list_free(ListHead *list)
{
    // A null `next` means that the list head was never initialised, as in a zeroed cell, so there
    // is nothing to walk.
    if (!list->next)
        return;
    LteNcell *n, *t;
    // The safe iterator fetches the following entry in advance, which is needed because the
    // current one is unlinked and freed in the body.
    list_for_each_entry_safe(n, t, list, link)
    {
        list_del(&n->link);
        nr_ncell_free(n);
    }
}

// Adds the neighbours' bands to bit masks in which band `b` is bit `b & 63` of word `b >> 6`: band
// 66 is bit 2 of word 1. Band 256 falls into word 4 and NR band 1024 into word 16, hence the sizes
// 5 and 17. Bits and flags are only ever set, so the caller must clear them beforehand.
void
cell_collect_ncell_bands(const ListHead *list, uint64_t eutra[5], int *eutra_found, uint64_t nr[17],
                         int *nr_found)
{
    const LteNcell *n;
    list_for_each_entry(n, list, link)
    {
        if (n->type == NCELL_TYPE_EUTRA) {
            // Without an E-UTRA mask these neighbours are skipped entirely, and `eutra_found` is
            // not set either. The NR branch differs: it still sets `nr_found` when `nr` is null.
            if (!eutra)
                continue;
            int band = 0;
            // The main band is derived from the EARFCN, while the additional bands come from the
            // stored list, whose configured values were limited to 1..256 during parsing.
            if (lte_earfcn_to_freq(&band, n->dl_earfcn) && band >= 1 && band <= 256)
                eutra[band >> 6] |= 1ull << (band & 63);
            for (int i = 0; i < n->multi_band_count; i++)
                eutra[n->multi_band[i] >> 6] |= 1ull << (n->multi_band[i] & 63);
            if (eutra_found)
                *eutra_found = 1;
        } else if (n->type == NCELL_TYPE_NR) {
            // NR neighbours carry their bands in their own records.
            const NrNcell *x = reinterpret_cast<const NrNcell *>(n);
            for (int i = 0; nr && i < x->band_count; i++)
                if (x->bands[i] >= 1 && x->bands[i] <= 1024)
                    nr[x->bands[i] >> 6] |= UINT64_C(1) << (x->bands[i] & 63);
            if (nr_found)
                *nr_found = 1;
        }
    }
}

/* ---- Capability enquiry ---- */

void
lte_ue_cap_enquiry_free(LteUeCapEnquiry *s)
{
    // Releases only the fallback list, not `s` itself or its other options. Resetting the pointers
    // and the count leaves a valid empty state that can be filled again.
    tvk_free(s->diff_fallback_len);
    tvk_free(s->diff_fallback_comb);
    s->diff_fallback_len = nullptr;
    s->diff_fallback_comb = nullptr;
    s->diff_fallback_count = 0;
}

// Overlays the JSON options on the values already in `s`: a missing key keeps the current setting,
// so `s` must be initialised before the call. A failure returns -1, but options handled before the
// bad one have already been changed.
int
parse_ue_cap_enquiry_options(const JSONValue *obj, LteUeCapEnquiry *s)
{
    JSONValue *a;
    int v;
    TRY(json_get_array_opt(obj, "requested_eutra_freq_bands", &a));
    if (a) {
        int n;
        TRY(json_get_array_len_range(a, 0, LTE_CAP_BANDS_MAX, &n));
        // Collected in a local array first, so an invalid entry leaves the previous band list and
        // its count intact.
        uint16_t bands[LTE_CAP_BANDS_MAX];
        for (int i = 0; i < n; i++) {
            TRY(json_get_array_int_range(a, i, 1, 256, &v));
            bands[i] = (uint16_t)v;
        }
        memcpy(s->bands, bands, sizeof(bands));
        s->band_count = n;
    }
    int b;
    TRY(json_get_bool_opt(obj, "request_reduced_format", s->request_reduced_format, &b));
    s->request_reduced_format = (uint8_t)b;
    TRY(json_get_bool_opt(obj, "request_skip_fallback_comb", s->request_skip_fallback_comb, &b));
    s->request_skip_fallback_comb = (uint8_t)b;
    for (int dir = 0; dir < 2; dir++) {
        const char *k = dir ? "requested_eutra_max_ccs_ul" : "requested_eutra_max_ccs_dl";
        int32_t *out = dir ? &s->requested_eutra_max_ccs_ul : &s->requested_eutra_max_ccs_dl;
        if (!json_object_get(obj, k))
            continue;
        TRY(json_get_int_range(obj, k, 0, 32, &v));
        // The accepted values are 0 and 2..32; the range check cannot exclude 1, so it is refused
        // separately.
        if (v == 1) {
            json_error(json_object_get(obj, k), "invalid value");
            return -1;
        }
        *out = v;
    }
    TRY(json_get_bool_opt(obj, "request_eutra_reduced_int_non_cont_comb",
                          s->request_eutra_reduced_int_non_cont_comb, &b));
    s->request_eutra_reduced_int_non_cont_comb = (uint8_t)b;
    TRY(json_get_array_opt(obj, "requested_diff_fallback_comb_list", &a));
    if (a) {
        int n;
        TRY(json_get_array_len_range(a, 0, 384, &n));
        // Each combination gets a fixed row of 64 words in `comb`, with its used length in `len`.
        // An empty list still allocates one row, which avoids a request for zero bytes.
        auto *len = static_cast<int32_t *>(tvk_mallocz(sizeof(int32_t) * (size_t)(n ? n : 1)));
        auto *comb =
                static_cast<uint32_t *>(tvk_mallocz(sizeof(uint32_t) * 64 * (size_t)(n ? n : 1)));
        // From here on `TRY` would leak both arrays, so each error inside the loop leaves through
        // this lambda.
        auto fail = [&] {
            tvk_free(len);
            tvk_free(comb);
            return -1;
        };
        for (int i = 0; i < n; i++) {
            JSONValue *c = json_array_get(a, i);
            int m;
            if (json_get_type(c) != JSON_TYPE_ARRAY) {
                json_error(c, "array expected");
                return fail();
            }
            if (json_get_array_len_range(c, 1, 64, &m) < 0)
                return fail();
            for (int k = 0; k < m; k++) {
                JSONValue *e = json_array_get(c, k);
                int band, dl, ul = -1;
                if (json_get_int_range(e, "band_eutra", 1, 256, &band) < 0 ||
                    json_get_enum(e, &dl, "ca_bandwidth_class_dl", "a", 0, "b", 1, "c", 2, "d", 3,
                                  "e", 4, "f", 5, (const char *)NULL) < 0 ||
                    json_get_enum_opt(e, &ul, "ca_bandwidth_class_ul", -1, "a", 0, "b", 1, "c", 2,
                                      "d", 3, "e", 4, "f", 5, (const char *)NULL) < 0)
                    return fail();
                // Packs one band into a word: the band number in the low 16 bits, the downlink
                // class from bit 16 and the uplink class plus one from bit 24. The added one makes
                // 0 mean "no uplink class". Band 3 with downlink "c" gives 0x00020003, and with
                // uplink "a" as well 0x01020003.
                comb[64 * i + k] = (uint32_t)band | (uint32_t)dl << 16 | (uint32_t)(ul + 1) << 24;
            }
            len[i] = m;
        }
        // The old list is released only now that the new one has been parsed completely, so a bad
        // entry leaves the earlier list in use. Ownership of both arrays then passes to `s`.
        lte_ue_cap_enquiry_free(s);
        s->diff_fallback_len = len;
        s->diff_fallback_comb = comb;
        s->diff_fallback_count = n;
    }
    TRY(json_get_bool_opt(obj, "request_stti_spt_cap", s->request_stti_spt_cap, &b));
    s->request_stti_spt_cap = (uint8_t)b;
    return 0;
}
