// Run-time settings of an NB-IoT carrier: MAC options, RRC wait times,
// link-adaptation constants and the scheduling parameters of each coverage
// level.
#include "enb/nb_cell/nb_mac_config.h"

#include "common/json_field.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/nb_cell/nb_paging.h"
#include "enb/nb_cell/nb_sched.h"
#include "enb/nb_cell/nb_ue.h"
#include "libcutils/list.h"

#include <math.h>

namespace
{

// NPDSCH repetition numbers by I_Rep (TS 36.213 Table 16.4.1.3-2).
constexpr int16_t npdsch_rep_tab[] = {1,   2,   4,   8,   16,  32,   64,   128,
                                      192, 256, 384, 512, 768, 1024, 1536, 2048};
// NPUSCH repetition numbers (TS 36.213 Table 16.5.1.1-3).
constexpr int16_t npusch_rep_tab[] = {1, 2, 4, 8, 16, 32, 64, 128};

template <typename T>
int
bool_key(const JSONValue *obj, const char *name, T *field)
{
    int v = *field ? 1 : 0;
    if (json_get_bool_opt(obj, name, v, &v) < 0)
        return -1;
    *field = (T)v;
    return 0;
}

template <typename T>
int
int_key(const JSONValue *obj, const char *name, int min, int max, T *field)
{
    int v = (int)*field;
    if (json_get_int_range_opt(obj, name, min, max, v, &v) < 0)
        return -1;
    *field = (T)v;
    return 0;
}

int
real_key(const JSONValue *obj, const char *name, double min, double max, float *field)
{
    double v = *field;
    if (json_get_double_range_opt(obj, name, min, max, v, &v) < 0)
        return -1;
    *field = (float)v;
    return 0;
}

// A probability stored as 65536 x value, rounded.
int
fer_key(const JSONValue *obj, const char *name, int32_t *field)
{
    if (!json_object_get(obj, name))
        return 0;
    double v;
    if (json_get_double_range(obj, name, 0, 1, &v) < 0)
        return -1;
    *field = (int32_t)lround(v * 65536.0);
    return 0;
}

// `npdcch_uss_n_rep`: with USS Rmax 1 or 2 one of 0 (one NCCE), 1 and 2
// (Rmax 2), stored as the repetition exponent, -1 for 0; with Rmax 4 one of
// 1, 2, 4; with a larger Rmax one of Rmax/8, Rmax/4, Rmax/2, Rmax.
int
uss_rep_key(const JSONValue *o, NbCeLevel *l)
{
    JSONValue *v = json_object_get(o, "npdcch_uss_n_rep");
    if (!v)
        return 0;
    int r;
    if (json_get_int_value(v, &r) < 0) {
        json_error(v, "field 'npdcch_uss_n_rep': must be an integer");
        return -1;
    }
    const int rmax_exp = l->npdcch_uss_n_rep_max;
    const int rmax = 1 << rmax_exp;
    if (rmax <= 2) {
        if (r < 0 || r > rmax) {
            json_error(v, "field 'npdcch_uss_n_rep': range is [0:%d]", rmax);
            return -1;
        }
        l->npdcch_uss_n_rep = (int8_t)(r == 0 ? -1 : (r == 1 ? 0 : 1));
        return 0;
    }
    const int lowest = rmax == 4 ? 1 : rmax / 8;
    for (int e = 0; e <= rmax_exp; e++) {
        if ((1 << e) == r && r >= lowest) {
            l->npdcch_uss_n_rep = (int8_t)e;
            return 0;
        }
    }
    if (rmax == 4)
        json_error(v, "field 'npdcch_uss_n_rep': expected values are: 1 2 4");
    else
        json_error(v, "field 'npdcch_uss_n_rep': expected values are: %d %d %d %d", rmax / 8,
                   rmax / 4, rmax / 2, rmax);
    return -1;
}

// Paging DCI repetition candidates by Rmax 256, 512, 1024 and 2048 (TS
// 36.213 Table 16.6-3).
constexpr int16_t paging_cand_tab[4][8] = {
        {1, 4, 8, 16, 32, 64, 128, 256},
        {1, 4, 16, 32, 64, 128, 256, 512},
        {1, 8, 32, 64, 128, 256, 512, 1024},
        {1, 8, 64, 128, 256, 512, 1024, 2048},
};

// The paging NPDCCH and NPDSCH of one coverage level: `npdcch_paging_n_rep`
// (an R value not above npdcch-NumRepetitionPaging, and one of the paging
// candidates for an Rmax of 256 or more), `npdsch_paging_n_rep` and
// `npdsch_paging_i_tbs`. At start the three keys are required. The carrier
// pages with the values of its highest level (@p highest).
int
paging_keys_set(const JSONValue *o, NbCell *c, int inband, int start, bool highest)
{
    static const char *const names[3] = {"npdcch_paging_n_rep", "npdsch_paging_n_rep",
                                         "npdsch_paging_i_tbs"};
    for (const char *n : names) {
        if (start && !json_object_get(o, n)) {
            json_error(const_cast<JSONValue *>(o), "expecting '%s' field", n);
            return -1;
        }
    }
    int8_t rep = c->npdcch_paging_n_rep, cand = c->npdcch_paging_cand;
    int8_t nrep = c->npdsch_paging_n_rep, i_tbs = c->npdsch_paging_i_tbs;
    bool any = false;
    if (JSONValue *v = json_object_get(o, "npdcch_paging_n_rep")) {
        int r;
        if (json_get_int_value(v, &r) < 0) {
            json_error(v, "field 'npdcch_paging_n_rep': must be an integer");
            return -1;
        }
        const int rmax = c->npdcch_num_rep_paging;
        int e = -1;
        for (int k = 0; k <= 11; k++)
            if (r == (1 << k))
                e = k;
        int pos = e;
        if (e >= 0 && e <= rmax && rmax > 7) {
            pos = -1;
            for (int k = 0; k < 8; k++)
                if (paging_cand_tab[rmax - 8][k] == r)
                    pos = k;
        }
        if (e < 0 || e > rmax || pos < 0) {
            json_error(v, "invalid npdcch_paging_n_rep value");
            return -1;
        }
        rep = (int8_t)e;
        cand = (int8_t)pos;
        any = true;
    }
    if (json_object_get(o, "npdsch_paging_n_rep")) {
        int idx;
        if (json_get_enum_int(o, "npdsch_paging_n_rep", npdsch_rep_tab,
                              (int)(sizeof(npdsch_rep_tab) / sizeof(npdsch_rep_tab[0])), &idx) < 0)
            return -1;
        nrep = (int8_t)idx;
        any = true;
    }
    if (json_object_get(o, "npdsch_paging_i_tbs")) {
        int v;
        if (json_get_int_range(o, "npdsch_paging_i_tbs", 0, inband ? 10 : 12, &v) < 0)
            return -1;
        i_tbs = (int8_t)v;
        any = true;
    }
    if (!any || !highest)
        return 0;
    if (!c->paging_params_set) {
        // Keys not given keep the values the carrier pages with so far.
        int p_rep, p_cand, p_nrep, p_tbs;
        nb_paging_params(c, &p_rep, &p_cand, &p_nrep, &p_tbs);
        if (!json_object_get(o, "npdcch_paging_n_rep")) {
            rep = (int8_t)p_rep;
            cand = (int8_t)p_cand;
        }
        if (!json_object_get(o, "npdsch_paging_n_rep"))
            nrep = (int8_t)p_nrep;
        if (!json_object_get(o, "npdsch_paging_i_tbs"))
            i_tbs = (int8_t)p_tbs;
    }
    c->npdcch_paging_n_rep = rep;
    c->npdcch_paging_cand = cand;
    c->npdsch_paging_n_rep = nrep;
    c->npdsch_paging_i_tbs = i_tbs;
    c->paging_params_set = 1;
    return 0;
}

// The scheduling keys of one coverage level; at start (@p start) the keys
// that have no earlier value get their defaults.
int
ce_level_set(const JSONValue *o, NbCeLevel *l, int inband, int start)
{
    if (json_get_type(o) != JSON_TYPE_OBJECT) {
        json_error(o, "expecting an object");
        return -1;
    }
    if (uss_rep_key(o, l) < 0 || int_key(o, "npdsch_i_tbs", -1, inband ? 10 : 13, &l->npdsch_i_tbs) < 0 ||
        int_key(o, "npdsch_i_sf", -1, 7, &l->npdsch_i_sf) < 0)
        return -1;
    if (json_object_get(o, "npdsch_n_rep")) {
        int idx;
        if (json_get_enum_int(o, "npdsch_n_rep", npdsch_rep_tab,
                              (int)(sizeof(npdsch_rep_tab) / sizeof(npdsch_rep_tab[0])), &idx) < 0)
            return -1;
        l->npdsch_n_rep = (int8_t)idx;
    }
    if (int_key(o, "npdsch_i_delay_min", 0, 7, &l->npdsch_i_delay_min) < 0)
        return -1;
    JSONValue *nsc = json_object_get(o, "npusch_n_sc");
    if (nsc) {
        int v;
        if (json_get_enum(o, &v, "npusch_n_sc", "1", 0, "3", 1, "6", 2, "12", 3,
                          (const char *)nullptr) < 0)
            return -1;
        if (l->ul_sc_spacing == 0 && v != 0) {
            json_error(nsc, "must use single tone for 3.75 KhZ subcarrier spacing");
            return -1;
        }
        l->npusch_n_sc = (int8_t)v;
    }
    if (json_object_get(o, "npusch_n_rep")) {
        int idx;
        if (json_get_enum_int(o, "npusch_n_rep", npusch_rep_tab,
                              (int)(sizeof(npusch_rep_tab) / sizeof(npusch_rep_tab[0])), &idx) < 0)
            return -1;
        l->npusch_n_rep = (int8_t)idx;
    }
    // The fixed UL I_TBS of one tone and of several; at start the single-tone
    // one must be given when the repetitions are fixed.
    if (start) {
        l->npusch_single_tone_i_tbs = -1;
        l->npusch_multi_tone_i_tbs = -1;
        if (l->npusch_n_rep >= 0 && !json_object_get(o, "npusch_single_tone_i_tbs")) {
            json_error(const_cast<JSONValue *>(o), "expecting '%s' field",
                       "npusch_single_tone_i_tbs");
            return -1;
        }
    }
    if (int_key(o, "npusch_single_tone_i_tbs", 0, 10, &l->npusch_single_tone_i_tbs) < 0)
        return -1;
    if (l->npusch_n_sc != 0 &&
        (int_key(o, "npusch_multi_tone_i_tbs", 0, 13, &l->npusch_multi_tone_i_tbs) < 0 ||
         int_key(o, "npusch_i_ru", -1, 7, &l->npusch_i_ru) < 0))
        return -1;
    // The dedicated HARQ-ACK repetitions are read at start only; by default
    // those of Msg4.
    if (start) {
        l->npusch_an_n_rep = l->msg4_an_n_rep;
        if (json_object_get(o, "npusch_an_n_rep")) {
            int idx;
            if (json_get_enum_int(o, "npusch_an_n_rep", npusch_rep_tab,
                                  (int)(sizeof(npusch_rep_tab) / sizeof(npusch_rep_tab[0])),
                                  &idx) < 0)
                return -1;
            l->npusch_an_n_rep = (int8_t)idx;
        }
    }
    if (int_key(o, "npusch_i_delay_min", 0, 3, &l->npusch_i_delay_min) < 0 ||
        int_key(o, "inactivity_timer", 0, 3600000, &l->inactivity_timer) < 0)
        return -1;
    return 0;
}

// The UEs of the carrier take the scheduling settings of their coverage
// level again (after a run-time coverage-level change).
void
ues_take_level_settings(NbCell *c)
{
    UECommon *u;
    list_for_each_entry(u, &c->cell_common.ue_list, link)
    {
        if (u->type != UE_TYPE_NBIOT)
            continue;
        NbUeCtx *ue = reinterpret_cast<NbUeCtx *>(u);
        const NbCeLevel *l = &c->ce_levels[ue->ce_level % (c->n_ce_levels ? c->n_ce_levels : 1)];
        // -2 chosen by the scheduler, -1 one NCCE, else the exponent.
        ue->cfg_npdcch_rep = (uint8_t)(l->npdcch_uss_n_rep == -2   ? 254
                                       : l->npdcch_uss_n_rep == -1 ? 255
                                                                   : l->npdcch_uss_n_rep);
        ue->cfg_dl_i_tbs = l->npdsch_i_tbs;
        ue->cfg_dl_i_rep = l->npdsch_n_rep;
        ue->cfg_dl_i_sf = l->npdsch_i_sf;
        ue->min_dl_delay_idx = l->npdsch_i_delay_min < 0 ? 0 : (uint8_t)l->npdsch_i_delay_min;
        ue->cfg_ul_n_sc_ru_idx = l->npusch_n_sc;
        ue->cfg_ul_i_rep = l->npusch_n_rep;
        ue->cfg_ul_i_ru = l->npusch_i_ru;
        ue->cfg_ul_mcs_single = l->npusch_single_tone_i_tbs;
        ue->cfg_ul_mcs_multi = l->npusch_multi_tone_i_tbs;
        ue->min_ul_delay_idx = l->npusch_i_delay_min < 0 ? 0 : (uint8_t)l->npusch_i_delay_min;
        if (ue->inactivity_ms)
            ue->inactivity_ms = l->inactivity_timer;
        nbue_adapt_dl(c, ue, -1);
    }
}

} // namespace

void
nb_ue_take_ce_level_ul(const NbCell *c, NbUeCtx *ue)
{
    const NbCeLevel *l = &c->ce_levels[ue->ce_level % (c->n_ce_levels ? c->n_ce_levels : 1)];
    ue->cfg_ul_mcs_single = l->npusch_single_tone_i_tbs;
    ue->cfg_ul_mcs_multi = l->npusch_multi_tone_i_tbs;
    ue->msg4_an_rep_exp = l->msg4_an_n_rep < 0 ? 0 : (uint8_t)l->msg4_an_n_rep;
    ue->an_rep_exp = l->npusch_an_n_rep < 0 ? 0 : (uint8_t)l->npusch_an_n_rep;
}

namespace
{

} // namespace

int
nb_cell_mac_config_set(NbCell *c, const JSONValue *obj, int start)
{
    // 1. Scheduler switches.
    if (c->sched && (bool_key(obj, "force_full_bsr", &c->sched->force_full_bsr) < 0 ||
                     bool_key(obj, "force_dl_schedule", &c->sched->force_dl_schedule) < 0))
        return -1;
    // 2. SIB1 keys of an anchor carrier at run time.
    if (!start && !c->is_nac && c->sib1 && nb_sib1_params_set(c, obj) < 0)
        return -1;
    // 3. RRC wait times (s).
    if (int_key(obj, "rrc_cnx_reject_extWaitTime", 1, 1800, &c->rrc_cnx_reject_ext_wait_time) < 0 ||
        int_key(obj, "rrc_cnx_release_extWaitTime", 0, 1800, &c->rrc_cnx_release_ext_wait_time) <
                0 ||
        int_key(obj, "rrc_cnx_release_extWaitTime_CPdata", 0, 1800,
                &c->rrc_cnx_release_ext_wait_time_cpdata) < 0)
        return -1;
    // 4. RRC procedure filter.
    if (json_object_get(obj, "rrc_procedure_filter") &&
        parse_rrc_procedure_filter(&c->rrc_procedure_filter, obj, 0) < 0)
        return -1;
    // 5, 6. Test counters and options.
    if (int_key(obj, "rach_ignore_count", 0, 2147483647, &c->rach_ignore_count) < 0 ||
        int_key(obj, "mac_crnti_ce_ignore_count", 0, 2147483647, &c->mac_crnti_ce_ignore_count) <
                0 ||
        bool_key(obj, "dummy_ue_contention_resolution_id", &c->dummy_ue_contention_resolution_id) <
                0 ||
        bool_key(obj, "preemptive_ul_grant", &c->preemptive_ul_grant) < 0)
        return -1;
    // 7. Link adaptation.
    if (real_key(obj, "dl_snr_adapt_retx", -INFINITY, INFINITY, &c->dl_snr_adapt_retx) < 0 ||
        real_key(obj, "dl_snr_adapt_fer", -INFINITY, INFINITY, &c->dl_snr_adapt_fer) < 0 ||
        real_key(obj, "ul_snr_adapt_retx", -INFINITY, INFINITY, &c->ul_snr_adapt_retx) < 0 ||
        real_key(obj, "ul_snr_adapt_fer", -INFINITY, INFINITY, &c->ul_snr_adapt_fer) < 0 ||
        real_key(obj, "ul_snr_conv_speed", 0, 1, &c->ul_snr_conv_speed) < 0)
        return -1;
    // 8. Coverage levels: one element per level, required at start.
    if (start && !json_object_get(obj, "coverage_levels")) {
        json_error(const_cast<JSONValue *>(obj), "expecting 'coverage_levels' field");
        return -1;
    }
    if (json_object_get(obj, "coverage_levels")) {
        JSONValue *arr;
        int len;
        if (json_get_array(obj, "coverage_levels", &arr) < 0 ||
            json_get_array_len_range(arr, c->n_ce_levels, c->n_ce_levels, &len) < 0)
            return -1;
        const int inband = c->operation_mode <= LTE_NB_OP_MODE_DIFF_PCI;
        for (int i = 0; i < len; i++) {
            JSONValue *o = json_array_get(arr, i);
            if (ce_level_set(o, &c->ce_levels[i], inband, start) < 0 ||
                paging_keys_set(o, c, inband, start, i == len - 1) < 0)
                return -1;
            // The extra level records of this level take the same keys.
            for (int k = 0; k < 2; k++) {
                const int e = i + c->ce_extra_offset[k];
                if (c->ce_extra_offset[k] != 0 && e < NB_MAX_CE_RECORDS &&
                    ce_level_set(o, &c->ce_levels[e], inband, start) < 0)
                    return -1;
            }
        }
        // 9. The carrier's UEs follow at run time.
        if (!start)
            ues_take_level_settings(c);
    }
    // 10. Forced error rates.
    if (fer_key(obj, "npdsch_fer", &c->npdsch_fer) < 0 ||
        fer_key(obj, "npusch_fer", &c->npusch_fer) < 0)
        return -1;
    return 0;
}
