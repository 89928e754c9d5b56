// Measurement configuration of an NR cell: the RRC MeasConfig value or the
// compact trigger description, and the measurement gap.
#include "enb/nr_cell/nr_meas_cfg.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/json_field.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ncell.h"

#include <string.h>

// Gap pattern ids 0 .. 23: MGL 6, 3, 4, 5.5, 3.5, 1.5 ms with MGRP 20, 40,
// 80, 160 ms (TS 38.133 Table 9.1.2-1), doubled.
const uint8_t nr_meas_gap_mgl2[NR_MEAS_GAP_PATTERNS] = {12, 12, 6,  6,  12, 12, 8, 8, 8, 8, 6, 6,
                                                        11, 11, 11, 11, 7,  7,  7, 7, 3, 3, 3, 3};
// Doubled like the gap lengths, so that one shift turns both tables into slots: pattern 0 holds
// 80, which is 40 slots of 1 ms or 80 slots of 0.5 ms. Both tables use the same pattern id and
// must stay aligned.
const uint16_t nr_meas_gap_mgrp2[NR_MEAS_GAP_PATTERNS] = {80,  160, 80,  160, 40, 320, 40,  80,
                                                          160, 320, 40,  320, 40, 80,  160, 320,
                                                          40,  80,  160, 320, 40, 80,  160, 320};

namespace
{

// Milliseconds by index. A trigger stores the index in its byte, 11 for 640 ms, so the order of
// the entries is part of the stored format.
const int16_t kTimeToTrigger[16] = {0,   40,  64,  80,  100,  128,  160,  256,
                                    320, 480, 512, 640, 1024, 1280, 2560, 5120};
const int16_t kFilterCoeff[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 15, 17, 19};

// NR thresholds: key suffix, input range and stored offset by quantity.
struct Range {
    const char *suffix;
    // Inclusive input bounds, and the amount added so that stored values start at 0: an NR rsrp of
    // -100 is stored as 56.
    int min, max, add;
};
// The row number is the quantity code, so the order rsrp, rsrq, sinr must match the codes of
// report_type(); kEutra keeps the same order with its own ranges.
const Range kNr[3] = {{"rsrp", -156, -30, 156}, {"rsrq", -87, 40, 87}, {"sinr", -46, 81, 46}};
const Range kEutra[3] = {{"rsrp", -140, -43, 140}, {"rsrq", -40, -6, 40}, {"sinr", -46, 81, 46}};

// The result indexes kNr directly. The name list ends with a typed null pointer because a bare
// NULL may pass through variable arguments as an integer.
int
report_type(const JSONValue *o, const char *key)
{
    return json_get_enum_fatal(o, key, "rsrp", 0, "rsrq", 1, "sinr", 2, (const char *)NULL);
}

uint8_t
ttt(const JSONValue *o, const char *key)
{
    return (uint8_t)json_get_enum_int_fatal(o, key, kTimeToTrigger, 16);
}

// The threshold "<prefix><suffix>" of the first quantity present;
// @return the quantity, or -1 when none is present.
int
threshold_any(const JSONValue *o, const char *prefix, const Range *r, int32_t *out)
{
    char key[64];
    // Table order decides when several thresholds are given: rsrp wins over rsrq and rsrq over
    // sinr, and the later keys are not read.
    for (int q = 0; q < 3; q++) {
        snprintf(key, sizeof(key), "%s%s", prefix, r[q].suffix);
        if (json_object_get(o, key)) {
            *out = json_get_int_range_fatal(o, key, r[q].min, r[q].max) + r[q].add;
            return q;
        }
    }
    // *out has not been written here and keeps the zero from the caller's memset.
    return -1;
}

// A1 / A2 / A4 simple form with keys "<p>_report_type", "<p>_rsrp" ...
void
parse_simple(NrMeasTrigger *t, const JSONValue *o, const char *p)
{
    char key[64];
    // The event type stays 0 in this form; which event it is follows from the NrMeasDesc field
    // being filled.
    memset(t, 0, sizeof(*t));
    snprintf(key, sizeof(key), "%s_report_type", p);
    t->quantity = (uint8_t)report_type(o, key);
    // The report type selects the one threshold key that is read: with prefix "a2" and type rsrq
    // it is a2_rsrq, and -60 is stored as 27.
    snprintf(key, sizeof(key), "%s_%s", p, kNr[t->quantity].suffix);
    t->threshold = json_get_int_range_fatal(o, key, kNr[t->quantity].min, kNr[t->quantity].max) +
                   kNr[t->quantity].add;
    snprintf(key, sizeof(key), "%s_hysteresis", p);
    t->hysteresis = (uint16_t)json_get_int_range_fatal(o, key, 0, 30);
    snprintf(key, sizeof(key), "%s_time_to_trigger", p);
    t->time_to_trigger = ttt(o, key);
    t->present = 1;
}

// The simple form when its report type is present.
void
parse_simple_opt(NrMeasTrigger *t, const JSONValue *o, const char *p)
{
    char key[64];
    snprintf(key, sizeof(key), "%s_report_type", p);
    if (json_object_get(o, key))
        parse_simple(t, o, p);
}

// A3 with "a3_offset" and the given hysteresis and time-to-trigger keys.
void
parse_a3(NrMeasTrigger *t, const JSONValue *o, const char *hyst, const char *time)
{
    memset(t, 0, sizeof(*t));
    t->event_type = NR_MEAS_EVENT_A3;
    t->quantity = (uint8_t)report_type(o, "a3_report_type");
    // An offset between cells, not a level, so it keeps its sign and gets no kNr shift.
    t->threshold = json_get_int_range_fatal(o, "a3_offset", -30, 30);
    t->hysteresis = (uint16_t)json_get_int_range_fatal(o, hyst, 0, 30);
    t->time_to_trigger = ttt(o, time);
    t->present = 1;
}

// A3 / A4 / A5 form of a handover or redirection object.
void
parse_a345(NrMeasTrigger *t, const JSONValue *o)
{
    // Precedence is A3, then A4, then A5; keys of a later event are ignored once an earlier one is
    // found. An object with none of them ends in the error for the first A5 threshold.
    if (json_object_get(o, "a3_report_type")) {
        parse_a3(t, o, "hysteresis", "time_to_trigger");
        return;
    }
    memset(t, 0, sizeof(*t));
    int q = threshold_any(o, "a4_threshold_", kNr, &t->threshold);
    if (q >= 0) {
        t->event_type = NR_MEAS_EVENT_A4;
        t->quantity = (uint8_t)q;
    } else {
        t->event_type = NR_MEAS_EVENT_A5;
        q = threshold_any(o, "a5_threshold1_", kNr, &t->threshold);
        if (q < 0)
            json_error_fatal(o, "missing a5_threshold1_rsrp, a5_threshold1_rsrq or "
                                "a5_threshold1_sinr object");
        t->quantity = (uint8_t)q;
        q = threshold_any(o, "a5_threshold2_", kNr, &t->threshold2);
        if (q < 0)
            json_error_fatal(o, "missing a5_threshold2_rsrp, a5_threshold2_rsrq or "
                                "a5_threshold2_sinr object");
        // Kept apart from quantity because the two thresholds may use different quantities, such
        // as rsrp for the first and sinr for the second.
        t->quantity2 = (uint8_t)q;
    }
    t->hysteresis = (uint16_t)json_get_int_range_fatal(o, "hysteresis", 0, 30);
    t->time_to_trigger = ttt(o, "time_to_trigger");
    t->present = 1;
}

void
parse_a6(NrMeasTrigger *t, const JSONValue *o)
{
    memset(t, 0, sizeof(*t));
    t->event_type = NR_MEAS_EVENT_A6;
    t->quantity = (uint8_t)report_type(o, "a6_report_type");
    t->threshold = json_get_int_range_fatal(o, "a6_offset", -30, 30);
    t->hysteresis = (uint16_t)json_get_int_range_fatal(o, "a6_hysteresis", 0, 30);
    t->time_to_trigger = ttt(o, "a6_time_to_trigger");
    t->present = 1;
}

// B1 when a b1_threshold_ key is present, otherwise B2, which needs an NR threshold first and an
// E-UTRA one second. Hence threshold is on the E-UTRA scale for B1 and on the NR scale for B2.
void
parse_b12(NrInterRatTrigger *t, const JSONValue *o)
{
    memset(t, 0, sizeof(*t));
    int q = threshold_any(o, "b1_threshold_", kEutra, &t->threshold);
    if (q >= 0) {
        t->quantity = (uint8_t)q;
        t->sinr = q == NR_MEAS_QTY_SINR;
    } else {
        t->b2 = 1;
        q = threshold_any(o, "b2_threshold1_", kNr, &t->threshold);
        if (q < 0)
            json_error_fatal(o, "missing b2_threshold1_rsrp, b2_threshold1_rsrq or "
                                "b2_threshold1_sinr object");
        t->quantity = (uint8_t)q;
        q = threshold_any(o, "b2_threshold2_", kEutra, &t->threshold2);
        if (q < 0)
            json_error_fatal(o, "missing b2_threshold2_rsrp, b2_threshold2_rsrq or "
                                "b2_threshold2_sinr object");
        t->quantity2 = (uint8_t)q;
        // The flag follows the E-UTRA quantity alone: a B2 trigger with sinr for NR and rsrp for
        // E-UTRA leaves it 0.
        t->sinr = q == NR_MEAS_QTY_SINR;
    }
    t->hysteresis = (uint8_t)json_get_int_range_fatal(o, "hysteresis", 0, 30);
    t->time_to_trigger = ttt(o, "time_to_trigger");
    t->present = 1;
}

void
parse_periodic(NrPeriodicReport *r, const JSONValue *o, int nr)
{
    memset(r, 0, sizeof(*r));
    // The codes jump from 7 to 10: 8 and 9 have no accepted name here, and the minute values must
    // keep their RRC ReportInterval indexes.
    r->report_interval = (uint8_t)json_get_enum_fatal(
            o, "report_interval", "ms120", 0, "ms240", 1, "ms480", 2, "ms640", 3, "ms1024", 4,
            "ms2048", 5, "ms5120", 6, "ms10240", 7, "min1", 10, "min6", 11, "min12", 12, "min30",
            13, (const char *)NULL);
    // The code is the exponent of the count, so 8 reports give 3; 7 means no limit.
    r->report_amount =
            (uint8_t)json_get_enum_fatal(o, "report_amount", "1", 0, "2", 1, "4", 2, "8", 3, "16",
                                         4, "32", 5, "64", 6, "infinity", 7, (const char *)NULL);
    r->rsrp = (uint8_t)json_get_bool_fatal(o, "report_quantity_rsrp");
    r->rsrq = (uint8_t)json_get_bool_fatal(o, "report_quantity_rsrq");
    r->sinr = (uint8_t)json_get_bool_fatal(o, "report_quantity_sinr");
    r->max_report_cells = (uint8_t)json_get_int_range_fatal(o, "max_report_cells", 1, 8);
    if (nr)
        r->measure_neighbor_cells = (uint8_t)json_get_bool_fatal(o, "measure_neighbor_cells");
    r->present = 1;
}

JSONValue *
object_opt(const JSONValue *o, const char *key)
{
    JSONValue *v;
    // Callers take a null result as not configured; a negative result of the getter is an error
    // and ends in json_fatal().
    if (json_get_object_opt(o, key, nullptr, &v) < 0)
        json_fatal(o);
    return v;
}

// Intra/inter pair, or one object for both. @return the equal flag
uint8_t
parse_pair(NrMeasTrigger *intra, NrMeasTrigger *inter, const JSONValue *d, const char *k_intra,
           const char *k_inter, const char *k_both)
{
    const JSONValue *a = object_opt(d, k_intra), *b = object_opt(d, k_inter);
    // A specific key disables the common one: with only the intra key set, the inter trigger stays
    // untouched even if the common object exists, and the flag is 0.
    if (a || b) {
        if (a)
            parse_a345(intra, a);
        if (b)
            parse_a345(inter, b);
        return a && b && nr_meas_trigger_equal(intra, inter);
    }
    if (const JSONValue *c = object_opt(d, k_both)) {
        parse_a345(intra, c);
        *inter = *intra;
        return 1;
    }
    return 0;
}

void
filter_coeffs(uint8_t out[3], const JSONValue *d, const char *const keys[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = (uint8_t)json_get_enum_int_opt_fatal(d, keys[i], kFilterCoeff, 15, 4);
}

// Sections whose keys are absent are mostly left unwritten, and the handover step tests present
// flags, so *m must be zeroed beforehand.
void
parse_desc(NrCell *cell, NrMeasDesc *m, const JSONValue *d)
{
    // 1. Release of MR-DC.
    const JSONValue *rel = object_opt(d, "mr_dc_release");
    // A second name for the same object, looked up only when mr_dc_release is absent.
    if (!rel)
        rel = object_opt(d, "en_dc_release");
    if (rel) {
        parse_simple(&m->mr_dc_release_a2, rel, "a2");
        m->mr_dc_release_present = 1;
    }
    // 2. A1 and A2.
    parse_simple_opt(&m->a1, d, "a1");
    parse_simple_opt(&m->a2, d, "a2");
    // 3. Handover.
    m->ho_equal = parse_pair(&m->ho_intra, &m->ho_inter, d, "nr_handover_intra",
                             "nr_handover_inter", "nr_handover");
    // Flat A3 keys of the description itself count only when no handover object gave a trigger.
    // They carry the a3_ prefix, and the one result serves both intra and inter.
    if (!m->ho_intra.present && !m->ho_inter.present && json_object_get(d, "a3_report_type")) {
        parse_a3(&m->ho_intra, d, "a3_hysteresis", "a3_time_to_trigger");
        m->ho_inter = m->ho_intra;
        m->ho_equal = 1;
    }
    // 4. D1 of a satellite cell.
    if (cell->cell_common.ntn_band) {
        // On a cell without ntn_band the object is ignored without an error.
        if (const JSONValue *o = object_opt(d, "nr_handover_d1")) {
            NrMeasTrigger *t = &m->d1;
            t->event_type = NR_MEAS_EVENT_D1;
            t->threshold = json_get_int_range_fatal(o, "distance_threshold_from_ref1", 1, 65525);
            t->threshold2 = json_get_int_range_fatal(o, "distance_threshold_from_ref2", 1, 65525);
            t->hysteresis = (uint16_t)json_get_int_range_fatal(o, "hysteresis", 0, 32768);
            t->time_to_trigger = ttt(o, "time_to_trigger");
            t->present = 1;
        }
    }
    // 5. SSB filters.
    static const char *const ssb_keys[3] = {"ssb_rsrp_filter_coeff", "ssb_rsrq_filter_coeff",
                                            "ssb_sinr_filter_coeff"};
    filter_coeffs(m->ssb_filter_coeff, d, ssb_keys);
    // 6. s-measure.
    m->s_measure_threshold = NR_S_MEASURE_NONE;
    if (const JSONValue *o = object_opt(d, "s_measure")) {
        m->s_measure_type =
                (uint8_t)json_get_enum_fatal(o, "type", "ssb", 1, "csi", 0, (const char *)NULL);
        // Maps -156 .. -29 to 0 .. 127; the upper end is one step above the rsrp maximum in kNr.
        m->s_measure_threshold =
                (uint8_t)(json_get_int_range_fatal(o, "threshold", -156, -29) + 156);
    }
    // 7. SCells.
    if (const JSONValue *o = object_opt(d, "scell_config")) {
        m->scell_present = 1;
        // A4 brings A2 with it: once the A4 report type is given, the A2 keys are mandatory in the
        // same object. A6 is independent of both.
        if (json_object_get(o, "a4_report_type")) {
            parse_simple(&m->scell_a4, o, "a4");
            parse_simple(&m->scell_a2, o, "a2");
        }
        if (json_object_get(o, "a6_report_type"))
            parse_a6(&m->scell_a6, o);
        m->gaps_required = (uint8_t)json_get_bool_opt_fatal(o, "gaps_required", 1);
    }
    // 8. Redirection.
    m->redirect_equal =
            parse_pair(&m->redirect_intra, &m->redirect_inter, d, "nr_cell_redirect_intra",
                       "nr_cell_redirect_inter", "nr_cell_redirect");
    // 9. E-UTRA.
    if (const JSONValue *o = object_opt(d, "eutra_cell_redirect"))
        parse_b12(&m->eutra_redirect, o);
    if (const JSONValue *o = object_opt(d, "eutra_handover"))
        parse_b12(&m->eutra_handover, o);
    // 10. E-UTRA filters.
    static const char *const eutra_keys[3] = {"eutra_rsrp_filter_coeff", "eutra_rsrq_filter_coeff",
                                              "eutra_sinr_filter_coeff"};
    filter_coeffs(m->eutra_filter_coeff, d, eutra_keys);
    // 11. NR-DC set-up.
    if (const JSONValue *o = object_opt(d, "nr_dc_setup")) {
        parse_simple(&m->nr_dc_setup_a4, o, "a4");
        m->nr_dc_setup_present = 1;
    }
    // 12. Periodic reports.
    if (const JSONValue *o = object_opt(d, "nr_periodical"))
        parse_periodic(&m->nr_periodical, o, 1);
    if (const JSONValue *o = object_opt(d, "eutra_periodical"))
        parse_periodic(&m->eutra_periodical, o, 0);
}

// The cell's SSB carrier in every NR measurement object without one.
void
fill_meas_objects(NrCell *cell, NrRrc_MeasConfig *mc)
{
    if (!mc->measObjectToAddModList_present)
        return;
    NrSmtc smtc;
    nr_cell_get_smtc(&smtc, cell);
    for (uint64_t i = 0; i < mc->measObjectToAddModList.count; i++) {
        NrRrc_MeasObjectToAddMod_measObject *o = &mc->measObjectToAddModList.elems[i].measObject;
        // Choice 0 is the NR alternative; for another choice u.measObjectNR would misread the
        // union.
        if (o->choice != 0)
            continue;
        NrRrc_MeasObjectNR *nr = &o->u.measObjectNR;
        // An explicit SSB frequency leaves the whole object as configured, since this cell's
        // timing, spacing and band need not fit another carrier.
        if (nr->ssbFrequency_present)
            continue;
        nr->ssbFrequency_present = 1;
        nr->ssbFrequency = (uint32_t)cell->ssb_nr_arfcn;
        nr->ssbSubcarrierSpacing_present = 1;
        nr->ssbSubcarrierSpacing = cell->ssb_mu;
        nr->smtc1_present = 1;
        // The period index 0 .. 5 doubles as the choice index, sf5 first and sf160 last. For a 20
        // ms period with offset 3 the choice is 2 and the value 3.
        nr->smtc1.periodicityAndOffset.choice = smtc.period;
        nr->smtc1.periodicityAndOffset.u.sf5 = smtc.offset; // every member is the offset
        nr->smtc1.duration = smtc.duration;
        nr->freqBandIndicatorNR_present = 1;
        nr->freqBandIndicatorNR = cell->bands[0];
    }
}

} // namespace

int
nr_meas_gap_slots(int id, int mu, int32_t *mgl, int32_t *mgrp)
{
    // Patterns from 12 up last 5.5, 3.5 or 1.5 ms, which are not whole 1 ms slots, so mu 0 rejects
    // them. On -1 the outputs are not written. From mu 1 the doubled values are shifted by mu - 1:
    // pattern 12 with mu 3 gives 11 << 2 = 44 slots of 0.125 ms.
    if (id < 0 || id >= NR_MEAS_GAP_PATTERNS || (mu == 0 && id > 11))
        return -1;
    *mgl = mu ? nr_meas_gap_mgl2[id] << (mu - 1) : nr_meas_gap_mgl2[id] >> 1;
    *mgrp = mu ? nr_meas_gap_mgrp2[id] << (mu - 1) : nr_meas_gap_mgrp2[id] >> 1;
    return 0;
}

int
nr_meas_trigger_equal(const NrMeasTrigger *a, const NrMeasTrigger *b)
{
    if (a->present != b->present || a->event_type != b->event_type ||
        a->hysteresis != b->hysteresis || a->time_to_trigger != b->time_to_trigger ||
        a->quantity != b->quantity || a->threshold != b->threshold)
        return 0;
    // Only A5 and D1 use a second threshold; for the other events these fields do not make two
    // triggers differ.
    if (a->event_type == NR_MEAS_EVENT_A5 || a->event_type == NR_MEAS_EVENT_D1)
        return a->quantity2 == b->quantity2 && a->threshold2 == b->threshold2;
    return 1;
}

// The sources exclude one another: meas_config wins, then meas_config_desc, then defaults. The gap
// is read afterwards from its own object and combines with each of them.
void
nr_parse_meas_config(NrCell *cell, JSONValue *obj)
{
    NrCellMeas *m = &cell->meas;
    JSONValue *mcv = json_object_get(obj, "meas_config");
    if (mcv) {
        // The decoded tree belongs to the cell once stored in meas_config and is released by
        // nr_meas_config_free().
        auto *mc = static_cast<NrRrc_MeasConfig *>(
                asn1_decode_json_or_die(mcv, asn1_type_nr_rrc_MeasConfig));
        // The gap has a single source, meas_gap_config; a second one inside the RRC value could
        // contradict it.
        if (mc->measGapConfig_present) {
            asn1_free_value(asn1_type_nr_rrc_MeasConfig, mc);
            json_error_fatal(mcv, "meas_config object cannot contain a gap configuration");
        }
        fill_meas_objects(cell, mc);
        m->meas_config = mc;
    } else if (const JSONValue *d = object_opt(obj, "meas_config_desc")) {
        parse_desc(cell, &m->desc, d);
        m->desc_present = 1;
    } else {
        // The same defaults parse_desc() applies when its keys are absent: no s-measure and
        // coefficient 4 for each filter.
        m->desc.s_measure_threshold = NR_S_MEASURE_NONE;
        for (int i = 0; i < 3; i++)
            m->desc.ssb_filter_coeff[i] = m->desc.eutra_filter_coeff[i] = 4;
    }
    // The gap, in every case.
    m->gap.pattern_id = -1;
    // Without meas_gap_config the pattern stays -1, meaning no gap, and this flag has the same
    // default as its key inside the object.
    m->gap.allow_pos_gap = 1;
    if (const JSONValue *g = object_opt(obj, "meas_gap_config")) {
        const int id = json_get_int_range_fatal(g, "pattern_id", 0, NR_MEAS_GAP_PATTERNS - 1);
        // The range above and this check cover each case in which nr_meas_gap_slots() returns -1,
        // so its result is not tested below.
        if (cell->mu == 0 && id > 11)
            json_error_fatal(json_object_get(g, "pattern_id"),
                             "invalid gap_pattern_id for SCS 15kHz");
        m->gap.pattern_id = (int8_t)id;
        nr_meas_gap_slots(id, cell->mu, &m->gap.mgl_slots, &m->gap.mgrp_slots);
        m->gap.use_gap_fr = (uint8_t)json_get_bool_opt_fatal(g, "use_gap_fr", 0);
        m->gap.allow_pos_gap = (uint8_t)json_get_bool_opt_fatal(g, "allow_pos_gap", 1);
    }
}

void
nr_meas_config_free(NrCell *cell)
{
    if (cell->meas.meas_config)
        asn1_free_value(asn1_type_nr_rrc_MeasConfig, cell->meas.meas_config);
    // Clearing the pointer keeps a second call from freeing the value again.
    cell->meas.meas_config = nullptr;
}
