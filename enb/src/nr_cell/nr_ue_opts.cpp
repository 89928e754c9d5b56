// UE options of an NR cell, at start and at run time (see the header).
#include "enb/nr_cell/nr_ue_opts.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#if __has_include("enb/nr_cell/nr_meas_cfg.h")
#include "enb/nr_cell/nr_meas_cfg.h"
#endif

#include <math.h>
#include <string.h>

#define TRY(x)                \
    do {                      \
        if ((x) < 0)          \
            return -1;        \
    } while (0)

namespace
{

// What one call may change: the cell takes it only when every key is valid.
struct Stage {
    NrUeOpts o;
    int32_t cell_barred;
    int32_t inactivity_timer;
    int32_t eps_method;
    int32_t emergency_method;
    NrUlBwp ul[NR_MAX_UL_BWP];
    NrPdschBwp dl[NR_MAX_DL_BWP];
    int n_ul;
    int n_dl;
};

template <typename T>
T *
dup_n(const T *src, size_t n)
{
    if (!src)
        return nullptr;
    T *d = static_cast<T *>(tvk_malloc(sizeof(T) * (n ? n : 1)));
    if (d && n)
        memcpy(d, src, sizeof(T) * n);
    return d;
}

int
eutra_enq_dup(LteUeCapEnquiry *d, const LteUeCapEnquiry *s)
{
    *d = *s;
    const int n = s->diff_fallback_count;
    d->diff_fallback_len = dup_n(s->diff_fallback_len, (size_t)n);
    d->diff_fallback_comb = dup_n(s->diff_fallback_comb, (size_t)n * 64);
    return (s->diff_fallback_len && !d->diff_fallback_len) ||
                           (s->diff_fallback_comb && !d->diff_fallback_comb)
                   ? -1
                   : 0;
}

void
stage_free(Stage *st)
{
    tvk_free(st->o.req_bands);
    lte_ue_cap_enquiry_free(&st->o.eutra_enq);
    for (int i = 0; i < st->n_ul; i++) {
        tvk_free(st->ul[i].fixed_alloc);
        tvk_free(st->ul[i].fixed_rb_start);
        tvk_free(st->ul[i].fixed_l_crb);
        tvk_free(st->ul[i].fixed_mcs);
    }
    for (int i = 0; i < st->n_dl; i++)
        tvk_free(st->dl[i].precode_mat);
}

int
stage_init(Stage *st, const NrCell *cell)
{
    memset(st, 0, sizeof(*st));
    st->o = cell->ue_opts;
    st->o.req_bands = dup_n(cell->ue_opts.req_bands, (size_t)cell->ue_opts.n_req_bands);
    memset(&st->o.eutra_enq, 0, sizeof(st->o.eutra_enq));
    int bad = cell->ue_opts.req_bands && !st->o.req_bands;
    bad |= eutra_enq_dup(&st->o.eutra_enq, &cell->ue_opts.eutra_enq) < 0;
    st->cell_barred = cell->cell_common.cell_barred;
    st->inactivity_timer = cell->inactivity_timer;
    st->eps_method = cell->eps_fallback_preferred_method;
    st->emergency_method = cell->emergency_fallback_preferred_method;
    st->n_ul = cell->ul_bwp_count < NR_MAX_UL_BWP ? cell->ul_bwp_count : NR_MAX_UL_BWP;
    for (int i = 0; i < st->n_ul; i++) {
        const NrUlBwp *b = &cell->ul_bwp[i];
        NrUlBwp *c = &st->ul[i];
        *c = *b; // the other owned parts stay the cell's: only these change
        const size_t n = (size_t)b->n_fixed_slots;
        c->fixed_alloc = dup_n(b->fixed_alloc, n);
        c->fixed_rb_start = dup_n(b->fixed_rb_start, n);
        c->fixed_l_crb = dup_n(b->fixed_l_crb, n);
        c->fixed_mcs = dup_n(b->fixed_mcs, n);
        bad |= (b->fixed_alloc && !c->fixed_alloc) || (b->fixed_rb_start && !c->fixed_rb_start) ||
               (b->fixed_l_crb && !c->fixed_l_crb) || (b->fixed_mcs && !c->fixed_mcs);
    }
    st->n_dl = cell->dl_bwp_count < NR_MAX_DL_BWP ? cell->dl_bwp_count : NR_MAX_DL_BWP;
    for (int i = 0; i < st->n_dl; i++) {
        const NrPdschBwp *p = &cell->dl_bwp[i].pdsch;
        st->dl[i] = *p;
        st->dl[i].precode_mat =
                dup_n(p->precode_mat, (size_t)(2 * p->n_layer * cell->n_antenna_dl));
        bad |= p->precode_mat && !st->dl[i].precode_mat;
    }
    return bad ? -1 : 0;
}

void
stage_commit(Stage *st, NrCell *cell)
{
    tvk_free(cell->ue_opts.req_bands);
    lte_ue_cap_enquiry_free(&cell->ue_opts.eutra_enq);
    cell->ue_opts = st->o;
    cell->cell_common.cell_barred = st->cell_barred;
    cell->inactivity_timer = st->inactivity_timer;
    cell->eps_fallback_preferred_method = st->eps_method;
    cell->emergency_fallback_preferred_method = st->emergency_method;
    for (int i = 0; i < st->n_ul; i++) {
        NrUlBwp *b = &cell->ul_bwp[i];
        tvk_free(b->fixed_alloc);
        tvk_free(b->fixed_rb_start);
        tvk_free(b->fixed_l_crb);
        tvk_free(b->fixed_mcs);
        *b = st->ul[i];
    }
    for (int i = 0; i < st->n_dl; i++) {
        tvk_free(cell->dl_bwp[i].pdsch.precode_mat);
        cell->dl_bwp[i].pdsch = st->dl[i];
    }
}

int
bool_key(const JSONValue *obj, const char *key, uint8_t *v)
{
    int b;
    TRY(json_get_bool_opt(obj, key, *v, &b));
    *v = (uint8_t)b;
    return 0;
}

// `requested_freq_bands_nr`: a valid list replaces the staged one.
int
parse_req_bands(NrUeOpts *o, const JSONValue *a)
{
    int n;
    TRY(json_get_array_len_range(a, 0, NR_REQ_BANDS_MAX, &n));
    NrReqBand *l = static_cast<NrReqBand *>(tvk_mallocz(sizeof(NrReqBand) * (size_t)(n ? n : 1)));
    if (!l) {
        json_error(a, "out of memory");
        return -1;
    }
    uint8_t has_eutra = 0, has_nr = 0;
    static const int16_t bw_values[16] = {50,  100, 150, 200, 250, 300, 350, 400,
                                          450, 500, 550, 600, 650, 700, 750, 800};
    for (int i = 0; i < n; i++) {
        const JSONValue *e = json_array_get(a, i);
        NrReqBand *b = &l[i];
        int v, ok = json_get_type(e) == JSON_TYPE_OBJECT;
        if (!ok)
            json_error(e, "object expected");
        ok = ok && json_get_enum(e, &v, "rat", "eutra", 0, "nr", 1, nullptr) == 0;
        if (ok)
            b->rat = (uint8_t)v;
        if (ok && b->rat == 1) {
            has_nr = 1;
            ok = json_get_int_range(e, "band_nr", 1, 1024, &v) == 0;
            b->band = (uint16_t)v;
            static const char *const bw_keys[2] = {"max_bandwidth_requested_dl",
                                                   "max_bandwidth_requested_ul"};
            static const char *const cc_keys[2] = {"max_carriers_requested_dl",
                                                   "max_carriers_requested_ul"};
            for (int d = 0; ok && d < 2; d++) {
                if (json_object_get(e, bw_keys[d])) {
                    ok = json_get_enum_int(e, bw_keys[d], bw_values, 16, &v) == 0;
                    (d ? b->ul_limit : b->dl_limit) = (uint8_t)v;
                    (d ? b->ul_limit_present : b->dl_limit_present) = 1;
                }
                if (ok && json_object_get(e, cc_keys[d])) {
                    ok = json_get_int_range(e, cc_keys[d], 1, 32, &v) == 0;
                    (d ? b->ul_carriers : b->dl_carriers) = (uint8_t)v;
                    (d ? b->ul_carriers_present : b->dl_carriers_present) = 1;
                }
            }
        } else if (ok) {
            has_eutra = 1;
            ok = json_get_int_range(e, "band_eutra", 1, 256, &v) == 0;
            b->band = (uint16_t)v;
            static const char *const cls_keys[2] = {"ca_bandwidth_class_dl",
                                                    "ca_bandwidth_class_ul"};
            for (int d = 0; ok && d < 2; d++)
                if (json_object_get(e, cls_keys[d])) {
                    ok = json_get_enum(e, &v, cls_keys[d], "a", 0, "b", 1, "c", 2, "d", 3, "e", 4,
                                       "f", 5, nullptr) == 0;
                    (d ? b->ul_limit : b->dl_limit) = (uint8_t)v;
                    (d ? b->ul_limit_present : b->dl_limit_present) = 1;
                }
        }
        if (!ok) {
            tvk_free(l);
            return -1;
        }
    }
    tvk_free(o->req_bands);
    o->req_bands = l;
    o->n_req_bands = n;
    o->req_bands_has_eutra = has_eutra;
    o->req_bands_has_nr = has_nr;
    return 0;
}

int
parse_into(NrCell *cell, Stage *st, const JSONValue *obj)
{
    NrUeOpts *o = &st->o;
    int v;
    if (json_object_get(obj, "cell_barred")) {
        int barred;
        TRY(parse_cell_barred(obj, &barred));
        // A cell without SIB1 is barred unless told otherwise ("auto" too).
        st->cell_barred = cell->sa ? barred : barred != 0;
    }
    static const char *const flags1[6] = {"force_full_bsr",          "force_dl_schedule",
                                          "ho_from_meas",            "ho_force_full_config",
                                          "ho_continue_rohc_context", "sib1_delivery_during_ho"};
    uint8_t *flags1_out[6] = {&o->force_full_bsr,       &o->force_dl_schedule,
                              &o->ho_from_meas,         &o->ho_force_full_config,
                              &o->ho_continue_rohc_context, &o->sib1_delivery_during_ho};
    for (int i = 0; i < 6; i++)
        TRY(bool_key(obj, flags1[i], flags1_out[i]));
    TRY(json_get_int_range_opt(obj, "sr_ignore_count", 0, INT32_MAX, o->sr_ignore_count,
                               &o->sr_ignore_count));
    TRY(json_get_int_range_opt(obj, "rach_ignore_count", 0, INT32_MAX, o->rach_ignore_count,
                               &o->rach_ignore_count));
    TRY(json_get_int_range_opt(obj, "mac_crnti_ce_ignore_count", 0, INT32_MAX,
                               o->mac_crnti_ce_ignore_count, &o->mac_crnti_ce_ignore_count));
    TRY(bool_key(obj, "dummy_ue_contention_resolution_id", &o->dummy_ue_contention_resolution_id));
    TRY(bool_key(obj, "gbr_congested", &o->gbr_congested));
    TRY(bool_key(obj, "ignore_gbr_congestion", &o->ignore_gbr_congestion));
    TRY(bool_key(obj, "srb3_support", &o->srb3_support));
    TRY(json_get_enum_opt(obj, &o->scg_failure_behavior, "scg_failure_information_behavior",
                          o->scg_failure_behavior, "auto", 0, "release", 1, "reestablish", 2,
                          nullptr));
    if (json_object_get(obj, "rrc_procedure_filter"))
        TRY(parse_rrc_procedure_filter(&o->rrc_proc_filter, obj, 1));

    // PUSCH test settings of the first UL BWP.
    NrUlBwp *ul0 = st->n_ul > 0 ? &st->ul[0] : nullptr;
    const int n_ul_slots = 20 << cell->ul_mu;
    if (ul0) {
        const JSONValue *mv = json_object_get(obj, "pusch_mcs");
        if (mv && ul0->fixed_mcs && ul0->n_fixed_slots >= n_ul_slots)
            TRY(json_get_int8_array_repeat(mv, -1, 28, ul0->fixed_mcs, n_ul_slots));
        if (ul0->fixed_alloc && ul0->n_fixed_slots >= n_ul_slots) {
            const int f = parse_fixed_rb_alloc(obj, "pusch_fixed_rb_alloc", "pusch_fixed_rb_start",
                                               "pusch_fixed_l_crb", ul0->fixed_alloc,
                                               ul0->fixed_rb_start, ul0->fixed_l_crb,
                                               ul0->rb_count, n_ul_slots, 1);
            TRY(f);
            if (f == 1 && ul0->ra_type == 0) {
                json_error(json_object_get(obj, "pusch_fixed_rb_alloc"),
                           "fixed RB alloc not supported with resource allocation type 0");
                return -1;
            }
        }
        if (json_object_get(obj, "pusch_fer")) {
            double x;
            TRY(json_get_double_range(obj, "pusch_fer", 0, 1, &x));
            ul0->fixed_fer = (int32_t)rint(65536 * x);
        }
        TRY(bool_key(obj, "pusch_force_rv0", &ul0->force_rv0));
    }
    JSONValue *arr;
    // An entry without `bwp_id` names the BWP that the same position of the
    // cell's BWP list defines (the previous id + 1), as the BWP list does.
    TRY(json_get_array_opt(obj, "ul_bwp", &arr));
    int prev = 0;
    for (int i = 0; arr && i < json_array_length(arr); i++) {
        const JSONValue *e = json_array_get(arr, i);
        int id;
        TRY(json_get_int_range_opt(e, "bwp_id", 0, 9, prev + 1 <= 9 ? prev + 1 : 9, &id));
        prev = id;
        NrUlBwp *b = nullptr;
        for (int k = 0; k < st->n_ul; k++)
            if (st->ul[k].bwp_id == id)
                b = &st->ul[k];
        if (!b) {
            json_error(e, "UL bwp_id = %d does not exists", id);
            return -1;
        }
        JSONValue *p;
        TRY(json_get_object_opt(e, "pusch", nullptr, &p));
        if (p)
            TRY(nr_pusch_parse_fixed(cell->ul_mu, cell->pusch.mapping_type_b, b, p));
    }

    // PDSCH test settings of the first DL BWP.
    NrPdschBwp *dl0 = st->n_dl > 0 ? &st->dl[0] : nullptr;
    const int n_dl_slots = (20 << cell->mu) < NR_PDSCH_SLOTS ? 20 << cell->mu : NR_PDSCH_SLOTS;
    if (dl0) {
        const JSONValue *mv = json_object_get(obj, "pdsch_mcs");
        if (mv)
            TRY(json_get_int8_array_repeat(mv, -1, 28, dl0->mcs, n_dl_slots));
        const int f = parse_fixed_rb_alloc(obj, "pdsch_fixed_rb_alloc", "pdsch_fixed_rb_start",
                                           "pdsch_fixed_l_crb", dl0->fixed_rb_mask,
                                           dl0->fixed_rb_start, dl0->fixed_rb_len,
                                           dl0->bwp_rb_count, n_dl_slots, 0);
        TRY(f);
        if (f == 1) {
            if (dl0->ra_type == 0) {
                json_error(json_object_get(obj, "pdsch_fixed_rb_alloc"),
                           "fixed RB alloc not supported with resource allocation type 0");
                return -1;
            }
            dl0->fixed_rb_enabled = 1;
        }
        if (json_object_get(obj, "pdsch_fer")) {
            double x;
            TRY(json_get_double_range(obj, "pdsch_fer", 0, 1, &x));
            dl0->fer = (int32_t)rint(65536 * x);
        }
    }
    TRY(json_get_array_opt(obj, "dl_bwp", &arr));
    prev = 0;
    for (int i = 0; arr && i < json_array_length(arr); i++) {
        const JSONValue *e = json_array_get(arr, i);
        int id;
        TRY(json_get_int_range_opt(e, "bwp_id", 0, 9, prev + 1 <= 9 ? prev + 1 : 9, &id));
        prev = id;
        int k = -1;
        for (int j = 0; j < st->n_dl; j++)
            if (cell->dl_bwp[j].bwp_id == id)
                k = j;
        if (k < 0) {
            json_error(e, "DL bwp_id = %d does not exists", id);
            return -1;
        }
        JSONValue *p;
        TRY(json_get_object_opt(e, "pdsch", nullptr, &p));
        if (p)
            TRY(nr_pdsch_parse_test_settings(cell, &st->dl[k], p));
    }

    TRY(json_get_int_range_opt(obj, "forced_ri", 0, 8, o->forced_ri, &v));
    o->forced_ri = (uint8_t)v;
    TRY(json_get_int_range_opt(obj, "forced_cqi", -1, 15, o->forced_cqi, &v));
    o->forced_cqi = (int8_t)v;
    TRY(json_get_int_range_opt(obj, "rrc_reject_waitTime", 0, 16, o->rrc_reject_wait_time, &v));
    o->rrc_reject_wait_time = (uint8_t)v;
    TRY(json_get_int_range_opt(obj, "rrc_release_waitTime", 0, 16, o->rrc_release_wait_time,
                               &v));
    o->rrc_release_wait_time = (uint8_t)v;
    const JSONValue *rd = json_object_get(obj, "rrc_release_deprioritisation");
    if (rd) {
        if (json_get_type(rd) != JSON_TYPE_OBJECT) {
            json_error(rd, "expecting an object");
            return -1;
        }
        int type;
        TRY(json_get_enum(rd, &type, "type", "none", 0, "frequency", 1, "nr", 2, nullptr));
        int timer_idx = 0;
        if (type) {
            int t;
            TRY(json_get_int(rd, "timer", &t));
            static const int timers[4] = {5, 10, 15, 30};
            timer_idx = -1;
            for (int i = 0; i < 4; i++)
                if (timers[i] == t)
                    timer_idx = i;
            if (timer_idx < 0) {
                json_error(json_object_get(rd, "timer"), "invalid timer value");
                return -1;
            }
        }
        o->release_depri_type = (uint8_t)type;
        o->release_depri_timer = (uint8_t)timer_idx;
    }
    const JSONValue *rt = json_object_get(obj, "ue_cap_rat_type");
    if (rt) {
        if (json_get_type(rt) != JSON_TYPE_ARRAY) {
            json_error(rt, "array expected");
            return -1;
        }
        uint8_t mask = 0;
        for (int i = 0; i < json_array_length(rt); i++) {
            TRY(json_get_enum_value(json_array_get(rt, i), &v, "nr", 0, "eutra-nr", 1, "eutra", 2,
                                    "utra-fdd", 3, nullptr));
            mask |= (uint8_t)(1 << v);
        }
        o->ue_cap_rat_types = mask;
    }
    static const char *const flags2[6] = {"rrc_ul_segmentation_support",
                                          "srs_switching_time_request",
                                          "uplink_tx_switch_request",
                                          "single_ue_cap_enquiry",
                                          "two_steps_mrdc_enquiry",
                                          "mr_dc_request_nr_dc"};
    uint8_t *flags2_out[6] = {&o->rrc_ul_segmentation_support, &o->srs_switching_time_request,
                              &o->uplink_tx_switch_request,    &o->single_ue_cap_enquiry,
                              &o->two_steps_mrdc_enquiry,      &o->mr_dc_request_nr_dc};
    for (int i = 0; i < 6; i++)
        TRY(bool_key(obj, flags2[i], flags2_out[i]));
    JSONValue *rb;
    TRY(json_get_array_opt(obj, "requested_freq_bands_nr", &rb));
    if (rb)
        TRY(parse_req_bands(o, rb));
    TRY(parse_ue_cap_enquiry_options(obj, &o->eutra_enq));
    TRY(json_get_int_range_opt(obj, "inactivity_timer", 0, 3600000, st->inactivity_timer,
                               &st->inactivity_timer));
    const int gap = nr_cell_meas_gap_period(cell);
    if (gap > 0) {
        TRY(json_get_int_range_opt(obj, "forced_meas_gap_offset", -1, gap - 1,
                                   o->forced_meas_gap_offset, &v));
        o->forced_meas_gap_offset = (int16_t)v;
    }
    if (cell->sr_period > 0)
        TRY(json_get_int_range_opt(obj, "forced_sr_offset", -1, cell->sr_period - 1,
                                   o->forced_sr_offset, &o->forced_sr_offset));
    TRY(json_get_enum_opt(obj, &st->eps_method, "eps_fallback_preferred_method", st->eps_method,
                          "handover", 1, "redirection", 2, nullptr));
    TRY(json_get_enum_opt(obj, &st->emergency_method, "emergency_fallback_preferred_method",
                          st->emergency_method, "handover", 1, "redirection", 2, nullptr));
    return 0;
}

} // namespace

int
nr_cell_meas_gap_period(const NrCell *cell)
{
#if __has_include("enb/nr_cell/nr_meas_cfg.h")
    // The repetition period of the cell's measurement gap, in ms.
    return cell->meas.gap.pattern_id >= 0 ? cell->meas.gap.mgrp_slots >> cell->mu : 0;
#else
    // Built without the measurement configuration: no gap.
    (void)cell;
    return 0;
#endif
}

void
nr_ue_opts_init(NrCell *cell)
{
    NrUeOpts *o = &cell->ue_opts;
    o->forced_ri = 0;
    o->forced_cqi = -1; // a zero would force CQI 0
    o->forced_meas_gap_offset = -1;
    o->forced_sr_offset = -1;
    o->eutra_enq.requested_eutra_max_ccs_dl = -1;
    o->eutra_enq.requested_eutra_max_ccs_ul = -1;
    for (int i = 0; i < 4; i++)
        o->rrc_proc_filter.ttl[i] = -1;
}

int
nr_parse_ue_options(NrCell *cell, const JSONValue *obj)
{
    Stage *st = static_cast<Stage *>(tvk_malloc(sizeof(Stage)));
    if (!st) {
        json_error(obj, "out of memory");
        return -1;
    }
    if (stage_init(st, cell) < 0) {
        stage_free(st);
        tvk_free(st);
        json_error(obj, "out of memory");
        return -1;
    }
    if (parse_into(cell, st, obj) < 0) {
        stage_free(st);
        tvk_free(st);
        return -1;
    }
    stage_commit(st, cell);
    tvk_free(st);
    return 0;
}

void
nr_ue_opts_free(NrCell *cell)
{
    tvk_free(cell->ue_opts.req_bands);
    cell->ue_opts.req_bands = nullptr;
    cell->ue_opts.n_req_bands = 0;
    lte_ue_cap_enquiry_free(&cell->ue_opts.eutra_enq);
}
