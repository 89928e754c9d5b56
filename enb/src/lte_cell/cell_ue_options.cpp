// Options of an LTE cell that steer how it treats its UEs: forcing values
// for tests, fixed allocations, RRC behaviour, capability enquiry; the
// SCell list, semi-persistent scheduling, misc options, carrier sense and
// the E-UTRA test-model boosting.
#include "api/com.h"
#include "common/asn1/lte_rrc.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/alloc.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TRY(x)         \
    do {               \
        if ((x) < 0)   \
            return -1; \
    } while (0)

namespace
{

constexpr double DEG = M_PI / 180.0;

int
get_bool_cur(const JSONValue *obj, const char *name, uint8_t *v)
{
    int b;
    TRY(json_get_bool_opt(obj, name, *v, &b));
    *v = (uint8_t)b;
    return 0;
}

int
get_int_cur(const JSONValue *obj, const char *name, int min, int max, int32_t *v)
{
    return json_get_int_range_opt(obj, name, min, max, *v, v);
}

void
set_bit(uint64_t m[2], int i)
{
    m[i >> 6] |= 1ull << (i & 63);
}

// First RB of the narrowband holding @p rb (TS 36.211 6.2.7), or -1.
int
br_narrowband_start(int n_rb, int rb)
{
    const int n_nb = n_rb / 6;
    for (int nb = 0; nb < n_nb; nb++) {
        int i0 = n_rb / 2 - 6 * n_nb / 2;
        if ((n_rb & 1) && nb >= n_nb / 2)
            i0++;
        const int start = 6 * nb + i0;
        if (rb >= start && rb < start + 6)
            return start;
    }
    return -1;
}

// Largest downlink HARQ-ACK timing k of each TDD configuration
// (TS 36.213 Table 10.1.3.1-1).
constexpr int tdd_dl_k_max[7] = {6, 7, 8, 11, 12, 13, 7};
// Largest PUSCH timing k of each TDD configuration (TS 36.213 Table 8-2).
constexpr int tdd_ul_k_max[7] = {7, 6, 4, 4, 4, 4, 7};

int
parse_sps_dir(LteCell *cell, const JSONValue *o, LteSpsDir *d, const LteEnumList *intervals,
              int n_rb)
{
    d->enabled = 1;
    TRY(json_get_int(o, "sched_interval", &d->sched_interval));
    d->sched_interval_index = lte_enum_list_get(o, "sched_interval", intervals, INT_MIN);
    TRY(d->sched_interval_index);
    TRY(json_get_int_range(o, "mcs", 0, 15, &d->mcs));
    TRY(json_get_int_range(o, "rb_start", 0, n_rb, &d->rb_start));
    const int lmax = n_rb - d->rb_start < 6 ? n_rb - d->rb_start : 6;
    TRY(json_get_int_range(o, "l_crb", 0, lmax, &d->l_crb));
    (void)cell;
    return 0;
}

} // namespace

/* ---- UE options ---- */

int
lte_cell_parse_ue_options(LteCell *cell, const JSONValue *obj)
{
    LteCellUeOptions *u = &cell->ueo;
    CellCommon *cm = &cell->cell_common;
    JSONValue *v;

    // 1-2. Forced PUSCH MCS and behaviour flags.
    if ((v = json_object_get(obj, "pusch_mcs")))
        TRY(json_get_int8_array_repeat(v, -1, 28, u->pusch_mcs, 10));
    TRY(get_bool_cur(obj, "pusch_multi_cluster", &u->pusch_multi_cluster));
    TRY(get_bool_cur(obj, "force_full_bsr", &u->force_full_bsr));
    TRY(get_bool_cur(obj, "force_dl_schedule", &u->force_dl_schedule));
    TRY(get_bool_cur(obj, "ho_from_meas", &u->ho_from_meas));
    TRY(get_bool_cur(obj, "ho_force_full_config", &u->ho_force_full_config));
    TRY(get_bool_cur(obj, "ho_continue_rohc_context", &u->ho_continue_rohc_context));
    TRY(get_bool_cur(obj, "sib1_delivery_during_ho", &u->sib1_delivery_during_ho));

    // 3-4. Fixed PUSCH allocation and uplink limits.
    const int n_rb_ul = cell->br_enabled ? 6 : cell->ul_demod_cfg.n_rb_ul;
    const int n_rb_dl = cell->br_enabled ? 6 : cell->dl_mod_cfg.n_rb_dl;
    TRY(parse_fixed_rb_alloc(obj, "pusch_fixed_rb_alloc", "pusch_fixed_rb_start",
                             "pusch_fixed_l_crb", u->pusch_fixed_rb_mask, u->pusch_fixed_rb_start,
                             u->pusch_fixed_l_crb, n_rb_ul, 10, 1));
    TRY(get_bool_cur(obj, "pusch_fixed_rb_forced", &u->pusch_fixed_rb_forced));
    TRY(get_int_cur(obj, "pusch_max_mcs", 0, 28, &u->pusch_max_mcs));
    TRY(get_int_cur(obj, "pusch_max_its", 1, 20, &u->pusch_max_its));
    TRY(get_bool_cur(obj, "force_adaptive_retransmission", &u->force_adaptive_retransmission));
    TRY(get_bool_cur(obj, "pusch_force_rv0", &u->pusch_force_rv0));

    // 5. Forced PDSCH MCS, CQI mapping.
    if ((v = json_object_get(obj, "pdsch_mcs")))
        TRY(json_get_int8_array_repeat(v, -1, 28, u->pdsch_mcs, 20));
    if ((v = json_object_get(obj, "pdsch_mcs_from_cqi"))) {
        TRY(json_get_int8_array_or_scalar(v, -1, 28, u->pdsch_mcs_from_cqi, 16));
        memset(u->pdsch_mcs, 100, sizeof(u->pdsch_mcs));
    }

    // 6. Fixed PDSCH allocation.
    const int r = parse_fixed_rb_alloc(
            obj, "pdsch_fixed_rb_alloc", "pdsch_fixed_rb_start", "pdsch_fixed_l_crb",
            u->pdsch_fixed_rb_mask, u->pdsch_fixed_rb_start, u->pdsch_fixed_l_crb, n_rb_dl, 20, 0);
    TRY(r);
    if (r == 1 && !cell->br_enabled) {
        for (int sf = 0; sf < 20; sf++) {
            memset(u->pdsch_fixed_rb_excl[sf], 0, sizeof(u->pdsch_fixed_rb_excl[sf]));
            if (!u->pdsch_fixed_rb_mask[sf])
                continue;
            const int s = u->pdsch_fixed_rb_start[sf], l = u->pdsch_fixed_l_crb[sf];
            for (int rb = 0; rb < 128; rb++)
                if (l == 0 || rb < s || rb >= s + l)
                    set_bit(u->pdsch_fixed_rb_excl[sf], rb);
        }
    }

    // 8-10. Connection reject and release.
    TRY(get_int_cur(obj, "rrc_cnx_reject_waitTime", 1, 16, &u->rrc_cnx_reject_wait_time));
    TRY(get_int_cur(obj, "rrc_cnx_reject_extWaitTime", 0, 1800, &u->rrc_cnx_reject_ext_wait_time));
    if ((v = json_object_get(obj, "rrc_cnx_reject_deprioritisation"))) {
        if (json_get_type(v) != JSON_TYPE_OBJECT) {
            json_error(v, "expecting an object");
            return -1;
        }
        int type, timer = 0;
        TRY(json_get_enum(v, &type, "type", "none", 0, "frequency", 1, "e-utra", 2,
                          (const char *)NULL));
        if (type != 0) {
            TRY(json_get_int(v, "timer", &timer));
            static constexpr int timers[4] = {5, 10, 15, 30};
            int k = 0;
            while (k < 4 && timers[k] != timer)
                k++;
            if (k == 4) {
                json_error(json_object_get(v, "timer"), "invalid timer value");
                return -1;
            }
            u->rrc_cnx_reject_deprio_timer = k;
        }
        u->rrc_cnx_reject_deprio_type = type;
    }
    TRY(get_int_cur(obj, "rrc_cnx_release_extWaitTime", 0, 1800,
                    &u->rrc_cnx_release_ext_wait_time));
    TRY(get_int_cur(obj, "rrc_cnx_release_waitTime_5gc", 0, 16, &u->rrc_cnx_release_wait_time_5gc));

    // 11-13. Procedure filter, ignore counters, test flags.
    TRY(parse_rrc_procedure_filter(&u->rrc_procedure_filter, obj, 0));
    TRY(get_int_cur(obj, "sr_ignore_count", 0, INT_MAX, &u->sr_ignore_count));
    TRY(get_int_cur(obj, "rach_ignore_count", 0, INT_MAX, &u->rach_ignore_count));
    TRY(get_int_cur(obj, "mac_crnti_ce_ignore_count", 0, INT_MAX, &u->mac_crnti_ce_ignore_count));
    TRY(get_bool_cur(obj, "dummy_ue_contention_resolution_id",
                     &u->dummy_ue_contention_resolution_id));
    TRY(get_bool_cur(obj, "gbr_congested", &u->gbr_congested));
    TRY(get_bool_cur(obj, "ignore_gbr_congestion", &u->ignore_gbr_congestion));

    // 14. Forced CQI, RI, PMI.
    LteCellCsiConfig *c = &cell->csi;
    const int old_ri = c->forced_ri, old_cqi = c->forced_cqi, old_pmi = c->forced_pmi;
    TRY(get_int_cur(obj, "forced_ri", 0, 8, &c->forced_ri));
    TRY(get_int_cur(obj, "forced_cqi", -1, 15, &c->forced_cqi));
    TRY(get_int_cur(obj, "forced_pmi", -1, 15, &c->forced_pmi));
    const bool forcing_changed =
            old_ri != c->forced_ri || old_cqi != c->forced_cqi || old_pmi != c->forced_pmi;

    // 15. Requested capability RAT types.
    if ((v = json_object_get(obj, "ue_cap_rat_type"))) {
        if (json_get_type(v) != JSON_TYPE_ARRAY) {
            json_error(v, "array expected");
            return -1;
        }
        uint8_t set = 0;
        for (int i = 0; i < json_array_length(v); i++) {
            int k;
            TRY(json_get_enum_value(json_array_get(v, i), &k, "eutra", 0, "utra", 1, "geran-cs", 2,
                                    "geran-ps", 3, "cdma2000-1XRTT", 4, "nr", 5, "eutra-nr", 6,
                                    (const char *)NULL));
            set |= (uint8_t)(1u << k);
        }
        u->ue_cap_rat_types = set;
    }

    // 16-17. Capability enquiry.
    TRY(parse_ue_cap_enquiry_options(obj, &u->cap_enquiry));
    TRY(get_bool_cur(obj, "rrc_ul_segmentation_support", &u->rrc_ul_segmentation_support));
    TRY(get_bool_cur(obj, "single_ue_cap_enquiry", &u->single_ue_cap_enquiry));
    TRY(get_bool_cur(obj, "srs_switching_time_request", &u->srs_switching_time_request));
    TRY(get_bool_cur(obj, "uplink_tx_switch_request", &u->uplink_tx_switch_request));
    TRY(get_bool_cur(obj, "two_steps_mrdc_enquiry", &u->two_steps_mrdc_enquiry));
    TRY(get_bool_cur(obj, "mr_dc_request_nr_dc", &u->mr_dc_request_nr_dc));

    // 19. Inactivity timer.
    const int old_inactivity = cell->inactivity_timer;
    TRY(get_int_cur(obj, "inactivity_timer", 0, 3600000, &cell->inactivity_timer));
    const bool inactivity_changed = old_inactivity != cell->inactivity_timer;

    // 20. Forced gap and SR offsets.
    if (cell->meas.meas_gap_period > 0)
        TRY(get_int_cur(obj, "forced_meas_gap_offset", -1, cell->meas.meas_gap_period - 1,
                        &u->forced_meas_gap_offset));
    if (cell->sr_period > 0)
        TRY(get_int_cur(obj, "forced_sr_offset", -1, cell->sr_period - 1, &u->forced_sr_offset));

    // 21. Simulated error rates.
    double d;
    if (json_object_get(obj, "pdsch_fer")) {
        TRY(json_get_double_range(obj, "pdsch_fer", 0, 1, &d));
        u->pdsch_fer = (int32_t)lround(d * 65536.0);
    }
    if (json_object_get(obj, "pusch_fer")) {
        TRY(json_get_double_range(obj, "pusch_fer", 0, 1, &d));
        u->pusch_fer = (int32_t)lround(d * 65536.0);
    }

    // 22. EPS fallback and the updates of the UEs.
    TRY(json_get_enum_opt(obj, &u->eps_fallback_fast_return_preferred_method,
                          "eps_fallback_fast_return_preferred_method",
                          u->eps_fallback_fast_return_preferred_method, "none", 0, "handover", 1,
                          "redirection", 2, (const char *)NULL));
    if (forcing_changed || inactivity_changed) {
        UECommon *ue;
        list_for_each_entry(ue, &cm->ue_list, link)
        {
            if (ue->type != UE_TYPE_LTE)
                continue;
            if (forcing_changed) {
                for (int i = 0; i < ue->serv_cell_count; i++) {
                    UeServCell *sc = ue->serv_cells[i];
                    if (!sc || !sc->cell)
                        continue;
                    const LteCellCsiConfig *sc_csi = &sc->cell->csi;
                    if (sc_csi->forced_ri > 0)
                        sc->forced_ri = sc_csi->forced_ri;
                    if (sc_csi->forced_cqi >= 0)
                        sc->forced_cqi = sc_csi->forced_cqi;
                    if (sc_csi->forced_pmi >= 0)
                        sc->forced_pmi = sc_csi->forced_pmi;
                }
            }
            if (inactivity_changed && ue->rnti != cm->test_mode_rnti)
                lte_ue(ue)->inactivity_timer_ms = cell->inactivity_timer;
        }
    }

    // 23. Carrier-sense threshold on a later call.
    JSONValue *cs;
    if (cell->csc.enabled && (cs = json_object_get(obj, "carrier_sense")) &&
        json_get_type(cs) == JSON_TYPE_OBJECT) {
        TRY(json_get_double_range(cs, "threshold", -140, -30, &d));
        cell->csc.threshold = (float)d;
    }
    return 0;
}

int
lte_cell_check_ue_options(const LteCell *cell, const JSONValue *obj)
{
    // The scratch cell holds what the options read and change, with no UE
    // and without the lists the cell owns.
    auto *t = static_cast<LteCell *>(tvk_mallocz(sizeof(LteCell)));
    if (!t) {
        json_error(obj, "out of memory");
        return -1;
    }
    CellCommon *tm = &t->cell_common;
    tm->cell_id = cell->cell_common.cell_id;
    tm->test_mode_rnti = cell->cell_common.test_mode_rnti;
    init_list_head(&tm->ue_list);
    t->dl_mod_cfg.n_rb_dl = cell->dl_mod_cfg.n_rb_dl;
    t->ul_demod_cfg.n_rb_ul = cell->ul_demod_cfg.n_rb_ul;
    t->is_tdd = cell->is_tdd;
    t->uldl_config = cell->uldl_config;
    t->br_enabled = cell->br_enabled;
    t->sr_period = cell->sr_period;
    t->inactivity_timer = cell->inactivity_timer;
    t->meas.meas_gap_period = cell->meas.meas_gap_period;
    t->csc = cell->csc;
    t->csi.forced_ri = cell->csi.forced_ri;
    t->csi.forced_cqi = cell->csi.forced_cqi;
    t->csi.forced_pmi = cell->csi.forced_pmi;
    t->ueo = cell->ueo;
    LteUeCapEnquiry *ce = &t->ueo.cap_enquiry;
    ce->diff_fallback_len = nullptr;
    ce->diff_fallback_comb = nullptr;
    ce->diff_fallback_count = 0;
    const int r = lte_cell_parse_ue_options(t, obj);
    lte_ue_cap_enquiry_free(ce);
    tvk_free(t);
    return r;
}

/* ---- SCells ---- */

void
lte_scell_list_free(LteScellEntry *l, int n)
{
    if (!l)
        return;
    for (int i = 0; i < n; i++)
        tvk_free(l[i].a6);
    tvk_free(l);
}

int
parse_cell_scell_list(LteScellEntry **out, const JSONValue *arr, int max_cell_id, int pcell_id,
                      int with_rrc_options, int nr)
{
    *out = nullptr;
    int n;
    TRY(json_get_array_len_range(arr, 0, nr ? LTE_SCELL_MAX_NR : LTE_SCELL_MAX, &n));
    if (n == 0)
        return 0;
    auto *l = static_cast<LteScellEntry *>(tvk_mallocz(sizeof(LteScellEntry) * (size_t)n));
    auto fail = [&] {
        lte_scell_list_free(l, n);
        return -1;
    };
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(arr, i);
        LteScellEntry *s = &l[i];
        s->scheduling_cell_id = -1;
        if (json_get_int_range(e, "cell_id", 0, max_cell_id, &s->cell_id) < 0)
            return fail();
        if (s->cell_id == pcell_id) {
            json_error(json_object_get(e, "cell_id"),
                       "secondary cell_id %u equals to primary cell_id", (unsigned)s->cell_id);
            return fail();
        }
        for (int k = 0; k < i; k++)
            if (l[k].cell_id == s->cell_id) {
                json_error(json_object_get(e, "cell_id"), "secondary cell_id %u already declared",
                           (unsigned)s->cell_id);
                return fail();
            }
        int b;
        if (json_get_bool_opt(e, "ul_allowed", 0, &b) < 0)
            return fail();
        s->ul_allowed = (uint8_t)b;
        s->individual_offset = lte_enum_list_find(&lte_list_q_offset, 0);
        if (with_rrc_options) {
            if (json_get_enum_opt(e, &s->rrc_configuration, "rrc_configuration", 0, "initial", 0,
                                  "measurement", 1, "api_only", 2, (const char *)NULL) < 0)
                return fail();
            if (s->rrc_configuration == 1) {
                s->individual_offset =
                        lte_enum_list_get(e, "individual_offset", &lte_list_q_offset, 0);
                if (s->individual_offset < 0)
                    return fail();
            }
            if (json_get_bool_opt(e, "initial_configuration", 1, &b) < 0)
                return fail();
            if (!b)
                s->rrc_configuration = 2;
            JSONValue *a6;
            if (json_get_array_opt(e, "a6_candidates", &a6) < 0)
                return fail();
            if (a6) {
                const int m = json_array_length(a6);
                s->a6 = static_cast<int32_t *>(tvk_mallocz(sizeof(int32_t) * (size_t)(m ? m : 1)));
                for (int k = 0; k < m; k++) {
                    int id;
                    if (json_get_array_int_range(a6, k, 0, max_cell_id, &id) < 0)
                        return fail();
                    JSONValue *ev = json_array_get(a6, k);
                    if (id == pcell_id || id == s->cell_id) {
                        json_error(ev,
                                   "A6 candidate cell_id %u equals to primary or secondary cell",
                                   (unsigned)id);
                        return fail();
                    }
                    for (int j = 0; j < k; j++)
                        if (s->a6[j] == id) {
                            json_error(ev, "A6 candidate cell_id %u already declared",
                                       (unsigned)id);
                            return fail();
                        }
                    s->a6[k] = id;
                    s->a6_count = k + 1;
                }
            }
        }
        if (nr) {
            for (int k = 0; k < 3; k++)
                s->individual_offset_nr[k] = s->individual_offset;
        } else {
            if (json_get_bool(e, "cross_carrier_scheduling", &b) < 0)
                return fail();
            s->cross_carrier_scheduling = (uint8_t)b;
            if (b && json_get_int_range(e, "scheduling_cell_id", 0, max_cell_id,
                                        &s->scheduling_cell_id) < 0)
                return fail();
        }
    }
    *out = l;
    return n;
}

/* ---- Semi-persistent scheduling ---- */

int
lte_cell_parse_sps_config(LteCell *cell, const JSONValue *sps)
{
    LteCellSpsConfig *s = &cell->sps;
    const int tdd = cell->is_tdd;
    const int k = cell->harq_delay ? cell->harq_delay : 4;
    JSONValue *dl = json_object_get(sps, "dl");
    if (dl && json_get_type(dl) != JSON_TYPE_NULL) {
        const int n_rb = cell->dl_mod_cfg.n_rb_dl;
        if (n_rb == 6) {
            json_error(dl, "SPS is not supported for 1.4 MHz cell");
            return -1;
        }
        TRY(parse_sps_dir(cell, dl, &s->dl, &lte_list_sps_dl_interval, n_rb));
        if (cell->br_enabled) {
            const int nb = br_narrowband_start(n_rb, s->dl.rb_start);
            if (nb < 0 || s->dl.rb_start + s->dl.l_crb > nb + 6) {
                const int first = nb < 0 ? s->dl.rb_start : nb;
                json_error(json_object_get(dl, "l_crb"),
                           "SPS DL RB allocation shall be contained in a single BR narrowband "
                           "[%d,%d]",
                           first, first + 6);
                return -1;
            }
        }
        if (tdd && s->dl.sched_interval % 10 != 0) {
            json_error(json_object_get(dl, "sched_interval"),
                       "DL SPS scheduling interval must divide 10ms in TDD");
            return -1;
        }
        int kk = k;
        if (tdd)
            kk = tdd_dl_k_max[cell->uldl_config] < 4 ? 4 : tdd_dl_k_max[cell->uldl_config];
        s->dl.n_proc = (s->dl.sched_interval - kk) / (kk + 4) + 1;
    }
    JSONValue *ul = json_object_get(sps, "ul");
    if (ul && json_get_type(ul) != JSON_TYPE_NULL && cell->ul_demod_cfg.n_rb_ul != 6) {
        const int n_rb = cell->ul_demod_cfg.n_rb_ul;
        TRY(json_get_int(ul, "sched_interval", &s->ul.sched_interval));
        if (s->ul.sched_interval < 10 && s->ul.sched_interval >= 1 &&
            !cell->mac.skip_uplink_tx_sps_support) {
            json_error(json_object_get(ul, "sched_interval"),
                       "skip_uplink_tx_sps_support parameter must be set to true when "
                       "sched_interval is lower than 10 sf");
            return -1;
        }
        TRY(parse_sps_dir(cell, ul, &s->ul, &lte_list_sps_ul_interval, n_rb));
        s->implicit_release_after = lte_enum_list_get(ul, "implicit_release_after",
                                                      &lte_list_implicit_release, INT_MIN);
        TRY(s->implicit_release_after);
        double d;
        TRY(json_get_double_opt(ul, "skip_uplink_tx_snr_threshold", -8, &d));
        s->skip_uplink_tx_snr_threshold = (float)d;
        const int iv = s->ul.sched_interval;
        if (tdd && (iv == 32 || iv == 64 || iv == 128)) {
            json_error(json_object_get(ul, "sched_interval"),
                       "UL SPS scheduling interval 32, 64 or 128 not supported in TDD");
            return -1;
        }
        if (!tdd && cell->mac.tti_bundling.enabled && iv % 16 != 0) {
            json_error(json_object_get(ul, "sched_interval"),
                       "UL SPS scheduling interval must be a multiple of 16ms when TTI "
                       "bundling is configured in FDD");
            return -1;
        }
        if (tdd) {
            const int t = tdd_ul_k_max[cell->uldl_config];
            s->ul.n_proc = iv / (t > 8 ? t : 8) + 1;
        } else {
            s->ul.n_proc = iv / (k + 4) + 1;
        }
    }
    return 0;
}

/* ---- Misc options ---- */

void
parse_cell_misc_options(LteCell *cell, const JSONValue *obj)
{
    CellCommon *cm = &cell->cell_common;
    JSONValue *pos = json_object_get(obj, "access_point_position");
    if (pos && json_get_type(pos) != JSON_TYPE_NULL) {
        if (json_get_position(pos, &cm->ap_position) < 0)
            exit(1);
    } else {
        cm->ap_position.latitude = 48.8534 * DEG;
        cm->ap_position.longitude = 2.3488 * DEG;
        cm->ap_position.altitude = 0;
    }
    JSONValue *eb;
    if (json_get_object_opt(obj, "empty_bsr_grant", nullptr, &eb) < 0)
        json_fatal(obj);
    if (eb) {
        cell->misc.empty_bsr_grant = 1;
        cell->misc.empty_bsr_grant_duration = json_get_int_range_fatal(eb, "duration", 1, INT_MAX);
        cell->misc.empty_bsr_grant_tb_len = json_get_int_range_fatal(eb, "tb_len", 1, INT_MAX);
    }
    cell->misc.sched_log_period_frames =
            json_get_int_range_opt_fatal(obj, "sched_log_period_frames", 10, 1024, 32);
    cm->subframe_offset =
            json_get_int_range_opt_fatal(obj, "subframe_offset", -10485759, 10485759, 0);
}

/* ---- Carrier sense ---- */

int
lte_cell_parse_carrier_sense(LteCell *cell, const JSONValue *cs)
{
    LteCarrierSense *c = &cell->csc;
    int period;
    TRY(json_get_int(cs, "period", &period));
    int e = 5;
    while (e <= 10 && (1 << e) != period)
        e++;
    if (e > 10) {
        json_error(json_object_get(cs, "period"),
                   "field 'period': expected values are: 32 64 128 256 512 1024");
        return -1;
    }
    int action;
    TRY(json_get_enum_opt(cs, &action, "action", 0, "cutoff", 0, (const char *)NULL));
    // The detection threshold is taken now; a later config_set may change it.
    double thr;
    TRY(json_get_double_range(cs, "threshold", -140, -30, &thr));

    const char *err = nullptr;
    const int prach = cell->prach_config_index;
    if (!cell->is_tdd)
        err = "Carrier sense is available only in TDD";
    else if (prach != 1 && prach != 21 && prach != 31 && prach != 41 && prach != 49)
        err = "PRACH must be restricted to odd frames. Allowed PRACH configuration indices are 1, "
              "21, 31, 41 and 49";
    else if (cell->sr_period < 20)
        err = "SR period must be at least set to 20 ms";
    else if (cell->cqi_period < 20)
        err = "CQI period must be at least set to 20 ms";
    else if (cell->srs_present && cell->srs_period < 20)
        err = "SRS period must be at least set to 20 ms";
    else if (cell->mac.drx.enabled && cell->mac.drx.long_cycle % 20 != 0)
        err = "DRX long cycle must be a multiple of 20 ms";
    else if (cell->rb_power_meas_count > 0)
        err = "Carrier sense cannot be used along with RB power measurement";
    if (err) {
        json_error(cs, "%s", err);
        return -1;
    }
    c->period_log2 = (uint8_t)e;
    c->threshold = (float)thr;
    c->enabled = 1;
    cell->csc_cfg.period_ms = 10 * period;
    cell->csc_cfg.action = action;
    // The base station registers the "carrier_sense" event once for all
    // its cells.
    return 0;
}

/* ---- Test model ---- */

void
lte_cell_parse_test_model(LteCell *cell, const JSONValue *obj)
{
    LteCellTestModel *t = &cell->test_model;
    const int n_rb = cell->dl_mod_cfg.n_rb_dl;
    JSONValue *bp = json_get_field_fatal(obj, "boosted_prbs");
    memset(t->boosted, 0, sizeof(t->boosted));
    if (json_get_type(bp) == JSON_TYPE_ARRAY) {
        const int n = json_array_length(bp);
        if (n == 0 || 20 % n != 0)
            json_error_fatal(bp, "the number of boosted_prbs subframes must divide 20");
        for (int i = 0; i < n; i++) {
            JSONValue *e = json_array_get(bp, i);
            if (json_get_type(e) != JSON_TYPE_ARRAY)
                json_error_fatal(e, "expected array");
            const int m = json_array_length(e);
            if (m > n_rb)
                json_error_fatal(e, "array length range is [0:%d]", n_rb);
            int prev = -1;
            for (int k = 0; k < m; k++) {
                const int prb = json_get_array_int_range_fatal(e, k, 0, n_rb - 1);
                if (prb <= prev)
                    json_error_fatal(json_array_get(e, k),
                                     "PRB numbers must be strictly increasing");
                prev = prb;
                set_bit(t->boosted[i], prb);
            }
        }
        // The pattern repeats over the 20 subframes.
        for (int sf = n; sf < 20; sf++)
            memcpy(t->boosted[sf], t->boosted[sf % n], sizeof(t->boosted[sf]));
        t->sf_count = 20;
    } else if (json_get_type(bp) == JSON_TYPE_STRING) {
        const char *name = json_get_string(bp);
        if (!strcmp(name, "E-TM1.2") || !strcmp(name, "E-TM3.2") || !strcmp(name, "E-TM3.3"))
            json_error_fatal(bp,
                             "test model %s: its boosted PRB tables are not available, give "
                             "boosted_prbs as an array of PRB lists",
                             name);
        json_error_fatal(bp, "unknown test model %s", name);
    } else {
        json_error_fatal(bp, "expected array or test model name");
    }
    const double db = json_get_double_fatal(obj, "boosted_power");
    t->boosted_amp = (float)pow(10.0, db / 20.0);
    t->deboosted_constellation =
            json_get_enum_fatal(obj, "deboosted_constellation", "qpsk", 1, "16qam", 2, "64qam", 3,
                                "256qam", 4, (const char *)NULL);
    t->enabled = 1;
}

/* ---- Release ---- */

void
lte_cell_keys_free(LteCell *cell)
{
    CellCommon *cm = &cell->cell_common;
    tvk_free(cell->csi.ap_cqi_trigger);
    cell->csi.ap_cqi_trigger = nullptr;
    lte_scell_list_free(cm->scells, cm->scell_count);
    cm->scells = nullptr;
    cm->scell_count = 0;
    lte_ncell_list_free(&cm->ncell_list);
    tvk_free(cell->meas.desc);
    cell->meas.desc = nullptr;
    if (cell->meas.meas_config)
        asn1_free_value(asn1_type_lte_rrc_MeasConfig, cell->meas.meas_config);
    cell->meas.meas_config = nullptr;
    lte_ue_cap_enquiry_free(&cell->ueo.cap_enquiry);
}
