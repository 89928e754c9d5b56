// MAC settings of an LTE cell's UEs (`mac_config`): HARQ limits, MAC
// timers, DRX, uplink skipping and TTI bundling; and the value lists of the
// enumerated configuration keys, in the order of their TS 36.331
// ENUMERATED types, so that a configured value maps to its index.
#include "common/json_field.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/lte_cell.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libltephy/lte_l1.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#define TRY(x)         \
    do {               \
        if ((x) < 0)   \
            return -1; \
    } while (0)

#define LIST(name, ...)                                  \
    static constexpr int32_t name##_v[] = {__VA_ARGS__}; \
    const LteEnumList lte_list_##name = {name##_v, (int32_t)(sizeof(name##_v) / sizeof(int32_t))};

LIST(ul_max_harq_tx, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 20, 24, 28)
LIST(ta_timer, 500, 750, 1280, 1920, 2560, 5120, 10240, 0)
LIST(periodic_bsr, 5, 10, 16, 20, 32, 40, 64, 80, 128, 160, 320, 640, 1280, 2560, 0)
LIST(retx_bsr, 320, 640, 1280, 2560, 5120, 10240)
LIST(periodic_phr, 10, 20, 50, 100, 200, 500, 1000, 0)
LIST(prohibit_phr, 0, 10, 20, 50, 100, 200, 500, 1000)
LIST(lc_sr_prohibit, 20, 40, 64, 128, 512, 1024, 2560, 0)
LIST(data_inactivity, 1, 2, 3, 5, 7, 10, 15, 20, 40, 50, 60, 80, 100, 120, 150, 180, 0)
LIST(on_duration, 1, 2, 3, 4, 5, 6, 8, 10, 20, 30, 40, 50, 60, 80, 100, 200, 300, 400, 500, 600,
     800, 1000, 1200, 1600)
LIST(drx_inactivity, 1, 2, 3, 4, 5, 6, 8, 10, 20, 30, 40, 50, 60, 80, 100, 200, 300, 500, 750, 1280,
     1920, 2560, 0)
LIST(drx_retx, 1, 2, 4, 6, 8, 16, 24, 33, 40, 64, 80, 96, 112, 128, 160, 320)
LIST(drx_ul_retx, 0, 1, 2, 4, 6, 8, 16, 24, 33, 40, 64, 80, 96, 112, 128, 160)
LIST(long_drx_cycle, 10, 20, 32, 40, 64, 80, 128, 160, 256, 320, 512, 640, 1024, 1280, 2048, 2560,
     5120, 10240)
LIST(short_drx_cycle, 2, 5, 8, 10, 16, 20, 32, 40, 64, 80, 128, 160, 256, 320, 512, 640)
LIST(poll_byte, 25, 50, 75, 100, 125, 250, 375, 500, 750, 1000, 1250, 1500, 2000, 3000, 0)
LIST(poll_byte_r14, 1, 2, 5, 8, 10, 15, 3500, 4000, 4500, 5000, 5500, 6000, 6500, 7000, 7500, 8000,
     9000, 10000, 11000, 12000, 13000, 14000, 15000, 16000, 17000, 18000, 19000, 20000, 25000,
     30000, 35000, 40000)
LIST(time_to_trigger, 0, 40, 64, 80, 100, 128, 160, 256, 320, 480, 512, 640, 1024, 1280, 2560, 5120)
LIST(filter_coeff, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 15, 17, 19)
LIST(q_offset, -24, -22, -20, -18, -16, -14, -12, -10, -8, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5,
     6, 8, 10, 12, 14, 16, 18, 20, 22, 24)
LIST(sps_dl_interval, 10, 20, 32, 40, 64, 80, 128, 160, 320)
LIST(sps_ul_interval, 10, 20, 32, 40, 64, 80, 128, 160, 320, 640, 1, 2, 3, 4, 5)
LIST(implicit_release, 2, 3, 4, 8)

#undef LIST

namespace
{

} // namespace

// The bearer lists are those of the bearer-parameter readers.
const LteEnumList lte_list_t_poll_retransmit = {rrc_lte_t_poll_retransmit, 59};
const LteEnumList lte_list_t_reordering = {rrc_lte_t_reordering, 32};
const LteEnumList lte_list_t_status_prohibit = {rrc_t_status_prohibit, 62};
const LteEnumList lte_list_poll_pdu = {rrc_lte_poll_pdu, 8};
const LteEnumList lte_list_max_retx = {rrc_max_retx, 8};
const LteEnumList lte_list_poll_pdu_v1310 = {rrc_lte_poll_pdu_v1310, 8};
const LteEnumList lte_list_discard_timer = {rrc_lte_discard_timer, 8};
const LteEnumList lte_list_pbr = {rrc_lte_pbr, 11};
const LteEnumList lte_list_bsd = {rrc_lte_bucket, 6};

int
lte_enum_list_find(const LteEnumList *l, int v)
{
    for (int i = 0; i < l->n; i++)
        if (l->v[i] == v)
            return i;
    return -1;
}

int
lte_enum_list_get(const JSONValue *obj, const char *name, const LteEnumList *l, int def)
{
    JSONValue *v = json_object_get(obj, name);
    if ((!v || json_get_type(v) == JSON_TYPE_NULL) && def != INT_MIN)
        return lte_enum_list_find(l, def);
    int x;
    if (json_get_int(obj, name, &x) < 0)
        return -1;
    const int i = lte_enum_list_find(l, x);
    if (i < 0) {
        json_error(v, "field '%s': expected values are:", name);
        for (int k = 0; k < l->n; k++)
            json_error_append(v, " %d", l->v[k]);
    }
    return i;
}

namespace
{

int
get_list(const JSONValue *obj, const char *name, const LteEnumList *l, int def, int32_t *out)
{
    const int i = lte_enum_list_get(obj, name, l, def);
    if (i < 0)
        return -1;
    *out = i;
    return 0;
}

int
parse_drx(LteCell *cell, const JSONValue *d)
{
    LteCellDrxConfig *x = &cell->mac.drx;
    const int tdd = cell->is_tdd;
    int32_t i;
    memset(x, 0, sizeof(*x));
    x->enabled = 1;

    TRY(get_list(d, "on_duration_timer", &lte_list_on_duration, INT_MIN, &i));
    const int on_duration = lte_list_on_duration.v[i];
    if (cell->srs_present && on_duration < 2)
        json_warning(json_object_get(d, "on_duration_timer"),
                     "DRX on_duration_timer is too small for SRS/CQI allocation\n");
    if (i > 15) {
        x->on_duration_timer = 15;
        x->on_duration_timer_v1310 = i - 16;
        x->on_duration_ext = 1;
        x->v1310 = 1;
    } else {
        x->on_duration_timer = i;
    }

    TRY(get_list(d, "drx_inactivity_timer", &lte_list_drx_inactivity, INT_MIN,
                 &x->inactivity_timer));
    const int inactivity = lte_list_drx_inactivity.v[x->inactivity_timer];

    TRY(get_list(d, "drx_retransmission_timer", &lte_list_drx_retx, INT_MIN, &i));
    const int retx = lte_list_drx_retx.v[i];
    if (i > 7) {
        x->retx_timer = 7;
        x->retx_timer_v1310 = i - 8;
        x->retx_ext = 1;
        x->v1310 = 1;
    } else {
        x->retx_timer = i;
    }

    drx_timer_spans(x->on_duration_sf, on_duration, tdd, cell->uldl_config);
    drx_timer_spans(x->inactivity_sf, inactivity, tdd, cell->uldl_config);
    drx_timer_spans(x->retx_sf, retx, tdd, cell->uldl_config);

    x->ul_retx_timer = -1;
    if (json_object_get(d, "drx_ul_retransmission_timer")) {
        TRY(get_list(d, "drx_ul_retransmission_timer", &lte_list_drx_ul_retx, INT_MIN,
                     &x->ul_retx_timer));
        x->ul_retx_timer_value = lte_list_drx_ul_retx.v[x->ul_retx_timer];
        x->v1310 = 1;
        x->v1430 = 1;
    } else {
        x->ul_retx_timer_value = x->retx_sf[0];
    }

    TRY(get_list(d, "long_drx_cycle", &lte_list_long_drx_cycle, INT_MIN, &i));
    x->long_cycle = lte_list_long_drx_cycle.v[i];
    if (i > 15) {
        x->long_cycle_index = 15;
        x->long_cycle_ext = i - 15;
    } else {
        x->long_cycle_index = i;
    }
    const int gap = cell->meas.meas_gap_period;
    if (gap && x->long_cycle % gap != 0) {
        json_error(json_object_get(d, "long_drx_cycle"),
                   "long_drx_cycle must be a multiple of meas_gap_period");
        return -1;
    }

    if (json_object_get(d, "short_drx_cycle")) {
        TRY(get_list(d, "short_drx_cycle", &lte_list_short_drx_cycle, INT_MIN,
                     &x->short_cycle_index));
        x->short_cycle = lte_list_short_drx_cycle.v[x->short_cycle_index];
        if (x->long_cycle % x->short_cycle != 0) {
            json_error(json_object_get(d, "short_drx_cycle"),
                       "long_drx_cycle must be a multiple of short_drx_cycle");
            return -1;
        }
        x->short_cycle_present = 1;
        TRY(json_get_int_range(d, "drx_short_cycle_timer", 1, 16, &x->short_cycle_timer));
    }
    TRY(json_get_int_range_opt(d, "forced_drx_start_offset", -1, x->long_cycle, -1,
                               &x->forced_start_offset));
    int b;
    TRY(json_get_bool_opt(d, "false_sr_detection_during_drx_heuristic", 1, &b));
    x->false_sr_detection_heuristic = (uint8_t)b;
    return 0;
}

int
parse_tti_bundling(LteCell *cell, const JSONValue *t)
{
    LteCellTtiBundling *b = &cell->mac.tti_bundling;
    const int tdd = cell->is_tdd;
    if (tdd && cell->uldl_config != 0 && cell->uldl_config != 1 && cell->uldl_config != 6) {
        json_error(t, "TTI bundling in a TDD cell is only compatible with uldl_config 0, 1 or 6");
        return -1;
    }
    b->enabled = 1;
    TRY(json_get_int_range_opt(t, "mcs_max", 0, 10, 10, &b->mcs_max));
    TRY(json_get_int_range_opt(t, "l_crb_max", 1, cell->ul_demod_cfg.n_rb_ul, 6, &b->l_crb_max));
    double d;
    TRY(json_get_double_range_opt(t, "phr_threshold", 0, 40, 0, &d));
    b->phr_threshold = (float)d;
    TRY(json_get_double_range(t, "snr_threshold", -6, 40, &d));
    b->snr_threshold = (float)d;
    TRY(json_get_double_range_opt(t, "hysteresis", 1, 20, 6, &d));
    b->hysteresis = (float)d;
    int e;
    TRY(json_get_bool_opt(t, "e_harq_pattern", 0, &e));
    b->e_harq_pattern = (uint8_t)e;
    // The table covers the TTIs of one bundling pattern: 16 for FDD, the
    // pattern length of the TDD configuration otherwise.
    b->harq_table_len = tdd ? tdd_hp_id_table_size_tti_bundling[cell->uldl_config] : 16;
    memset(b->harq_table, LTE_UL_HP_NONE, sizeof(b->harq_table));
    lte_ul_harq_tti_bundling_table_init(b->harq_table, b->harq_table_len, tdd, cell->uldl_config,
                                        cell->harq_delay ? cell->harq_delay : 4);
    return 0;
}

// An optional object member: absent or null gives null.
int
opt_object(const JSONValue *obj, const char *name, JSONValue **out)
{
    *out = json_object_get(obj, name);
    if (*out && json_get_type(*out) == JSON_TYPE_NULL)
        *out = nullptr;
    if (*out && json_get_type(*out) != JSON_TYPE_OBJECT) {
        json_error(*out, "expecting an object");
        return -1;
    }
    return 0;
}

} // namespace

int
lte_cell_parse_mac_config(LteCell *cell, const JSONValue *obj)
{
    LteCellMacConfig *m = &cell->mac;
    if (json_get_type(obj) != JSON_TYPE_OBJECT) {
        json_error(obj, "expecting an object");
        return -1;
    }
    TRY(get_list(obj, "ul_max_harq_tx", &lte_list_ul_max_harq_tx, INT_MIN,
                 &m->ul_max_harq_tx_index));
    m->ul_max_harq_tx = lte_list_ul_max_harq_tx.v[m->ul_max_harq_tx_index];
    TRY(json_get_int_range_opt(obj, "ul_max_consecutive_retx", 1, INT_MAX, 30,
                               &m->ul_max_consecutive_retx));
    TRY(json_get_int_range_opt(obj, "dl_max_consecutive_retx", 1, INT_MAX, 30,
                               &m->dl_max_consecutive_retx));
    TRY(json_get_int_range(obj, "dl_max_harq_tx", 1, 28, &m->dl_max_harq_tx));
    TRY(json_get_int_range_opt(obj, "time_alignment_tx_timer", 0, 10240, 500,
                               &m->time_alignment_tx_timer));
    TRY(get_list(obj, "time_alignment_timer_dedicated", &lte_list_ta_timer, 0,
                 &m->time_alignment_timer_dedicated));
    TRY(get_list(obj, "periodic_bsr_timer", &lte_list_periodic_bsr, 20, &m->periodic_bsr_timer));
    TRY(get_list(obj, "retx_bsr_timer", &lte_list_retx_bsr, 320, &m->retx_bsr_timer));
    TRY(get_list(obj, "periodic_phr_timer", &lte_list_periodic_phr, 500, &m->periodic_phr_timer));
    TRY(get_list(obj, "prohibit_phr_timer", &lte_list_prohibit_phr, 200, &m->prohibit_phr_timer));
    TRY(json_get_int_range_opt(obj, "sr_prohibit_timer", 0, 7, -1, &m->sr_prohibit_timer));
    TRY(get_list(obj, "logical_channel_sr_prohibit_timer", &lte_list_lc_sr_prohibit, 0,
                 &m->logical_channel_sr_prohibit_timer));
    if (lte_list_lc_sr_prohibit.v[m->logical_channel_sr_prohibit_timer] == 0)
        m->logical_channel_sr_prohibit_timer = -1;
    TRY(json_get_enum_opt(obj, &m->dl_path_loss_change, "dl_path_loss_change", 1, "dB1", 0, "dB3",
                          1, "dB6", 2, "infinity", 3, (const char *)NULL));

    JSONValue *drx;
    TRY(opt_object(obj, "drx_config", &drx));
    memset(&m->drx, 0, sizeof(m->drx));
    m->drx.ul_retx_timer = -1;
    m->drx.forced_start_offset = -1;
    if (drx)
        TRY(parse_drx(cell, drx));

    TRY(get_list(obj, "data_inactivity_timer", &lte_list_data_inactivity, 0,
                 &m->data_inactivity_timer));
    if (lte_list_data_inactivity.v[m->data_inactivity_timer] == 0)
        m->data_inactivity_timer = -1;
    int b;
    TRY(json_get_bool_opt(obj, "rai_support", 0, &b));
    m->rai_support = (uint8_t)b;
    TRY(json_get_bool_opt(obj, "rai_enh_support", 0, &b));
    m->rai_enh_support = (uint8_t)b;
    TRY(json_get_bool_opt(obj, "skip_uplink_tx_dynamic_support", 0, &b));
    m->skip_uplink_tx_dynamic_support = (uint8_t)b;
    TRY(json_get_bool_opt(obj, "skip_uplink_tx_sps_support", 0, &b));
    m->skip_uplink_tx_sps_support = (uint8_t)b;

    JSONValue *tb;
    TRY(opt_object(obj, "tti_bundling", &tb));
    memset(&m->tti_bundling, 0, sizeof(m->tti_bundling));
    if (tb)
        TRY(parse_tti_bundling(cell, tb));
    return 0;
}
