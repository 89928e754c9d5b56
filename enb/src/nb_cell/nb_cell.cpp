// NB-IoT carriers: the anchor made from its configuration entry, the
// non-anchor carriers of a cell, and their release.
#include "enb/nb_cell/nb_cell.h"
#include "enb/nb_cell/nb_mac_config.h"
#include "enb/nb_cell/nb_rrc.h"

#include "common/asn1_utils.h"
#include "common/json_field.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/cell_br_narrowband.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_ntn.h"
#include "enb/nb_cell/nb_paging.h"
#include "enb/nb_cell/nb_ra.h"
#include "enb/nb_cell/nb_sched.h"
#include "enb/nr_cell/plmn_info.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// TS 36.213 Table 16.4.1.5.1-1, TBS in bits for I_TBS 0..13 and I_SF 0..7.
constexpr int16_t npdsch_tbs[14][8] = {
        {16, 32, 56, 88, 120, 152, 208, 256},         {24, 56, 88, 144, 176, 208, 256, 344},
        {32, 72, 144, 176, 208, 256, 328, 424},       {40, 104, 176, 208, 256, 328, 440, 568},
        {56, 120, 208, 256, 328, 408, 552, 680},      {72, 144, 224, 328, 424, 504, 680, 872},
        {88, 176, 256, 392, 504, 600, 808, 1032},     {104, 224, 328, 472, 584, 680, 968, 1224},
        {120, 256, 392, 536, 680, 808, 1096, 1352},   {136, 296, 456, 616, 776, 936, 1256, 1544},
        {144, 328, 504, 680, 872, 1032, 1384, 1736},  {176, 376, 584, 776, 1000, 1192, 1608, 2024},
        {208, 440, 680, 904, 1128, 1352, 1800, 2280}, {224, 488, 744, 1032, 1256, 1544, 2024, 2536},
};

constexpr int16_t r_sib1_tab[] = {4, 8, 16};
constexpr int16_t tbs_sib1_tab[] = {26, 41, 55, 85};
constexpr int16_t si_window_tab[] = {160, 320, 480, 640, 960, 1280, 1600};
constexpr int16_t pc14_tab[] = {-6, -3, 3, 6, 9, 12};
constexpr int16_t ce_auth_tab[] = {5, 10, 15, 20, 25, 30, 35};
constexpr int16_t si_period_tab[] = {64, 128, 256, 512, 1024, 2048, 4096};
constexpr int16_t si_rep_tab[] = {2, 4, 8, 16};
constexpr int16_t si_tb_tab[] = {7, 15, 26, 32, 41, 55, 69, 85};
constexpr double nrs_crs_tab[16] = {-6, -4.77, -3, -1.77, 0, 1, 1.23, 2, 3, 4, 4.23, 5, 6, 7, 8, 9};
constexpr int16_t nprach_period_tab[] = {40, 80, 160, 240, 320, 640, 1280, 2560};
constexpr int16_t nprach_sc_offset_tab[] = {0, 12, 24, 36, 2, 18, 34};
constexpr int16_t nprach_n_sc_tab[] = {12, 24, 36, 48};
constexpr int16_t cbra_start_tab[] = {8,  10, 11, 12, 20, 22, 23, 24,
                                      32, 34, 35, 36, 40, 44, 46, 48};
constexpr int16_t ra_window_tab[] = {2, 3, 4, 5, 6, 7, 8, 10};
constexpr int16_t npdsch_rep_tab[] = {1,   2,   4,   8,   16,  32,   64,   128,
                                      192, 256, 384, 512, 768, 1024, 1536, 2048};
constexpr int16_t npdcch_rep_tab[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};
constexpr int16_t ta_timer_tab[] = {500, 750, 1280, 1920, 2560, 5120, 10240, 0};
constexpr int16_t periodic_bsr_tab[] = {2, 4, 8, 16, 64, 128, 0};
constexpr int16_t retx_bsr_tab[] = {4, 16, 64, 128, 256, 512, 0};
constexpr int16_t lc_sr_prohibit_tab[] = {2, 8, 32, 128, 512, 1024, 2048, 0};
constexpr int16_t data_inact_tab[] = {1,  2,  3,  5,   7,   10,  15,  20, 40,
                                      50, 60, 80, 100, 120, 150, 180, 0};
constexpr int16_t on_duration_tab[] = {1, 2, 3, 4, 8, 16, 32};
constexpr int16_t drx_inact_tab[] = {0, 1, 2, 3, 4, 8, 16, 32};
constexpr int16_t drx_retx_tab[] = {0, 1, 2, 4, 6, 8, 16, 24, 33};
constexpr int16_t drx_ul_retx_tab[] = {0,  1,  2,  4,  6,   8,   16,  24, 33,
                                       40, 64, 80, 96, 112, 128, 160, 320};
constexpr int16_t max_retx_tab[] = {1, 2, 3, 4, 6, 8, 16, 32};
constexpr int16_t prob_anchor_tab[] = {0, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
constexpr uint32_t t_poll_tab[] = {250,   500,   1000,  2000,  3000,  4000,   6000,  10000,
                                   15000, 25000, 40000, 60000, 90000, 120000, 180000};

#define N_OF(t) ((int)(sizeof(t) / sizeof((t)[0])))

[[noreturn]] void
oom()
{
    fprintf(stderr, "NB-IoT cell: out of memory\n");
    exit(1);
}

template <typename T>
T *
zalloc(size_t n)
{
    auto *p = static_cast<T *>(tvk_mallocz(sizeof(T) * (n ? n : 1)));
    if (!p)
        oom();
    return p;
}

using SibItem = LteRrc_SystemInformation_NB_r13_IEs_sib_TypeAndInfo_r13_item;
// Choice numbers of the SIB list items.
enum {
    SIB_ITEM_SIB2 = 0,
    SIB_ITEM_SIB4 = 2,
    SIB_ITEM_SIB14 = 4
};

LteRrc_SystemInformation_NB_r13_IEs_sib_TypeAndInfo_r13 *
si_sibs(LteRrc_BCCH_DL_SCH_Message_NB *m)
{
    return &m->message.u.c1.u.systemInformation_r13.criticalExtensions.u.systemInformation_r13
                    .sib_TypeAndInfo_r13;
}

// R of the NPDCCH repetition table as a configuration value.
int
npdcch_rep_index(const JSONValue *obj, const char *key)
{
    return json_get_enum_int_fatal(obj, key, npdcch_rep_tab, N_OF(npdcch_rep_tab));
}

// G of npdcch-StartSF: index 0 is 1.5.
int
css_period(int rmax, int g_idx)
{
    static const int g[] = {0, 2, 4, 8, 16, 32, 48, 64};
    return g_idx == 0 ? 3 * rmax / 2 : rmax * g[g_idx];
}

void
nb_si_entry_parse(NbCell *c, SiEntry *e, const JSONValue *obj)
{
    e->si_periodicity = (uint8_t)json_get_enum_int_fatal(obj, "si_periodicity", si_period_tab,
                                                         N_OF(si_period_tab));
    e->si_repetition_pattern = (uint8_t)json_get_enum_int_fatal(obj, "si_repetition_pattern",
                                                                si_rep_tab, N_OF(si_rep_tab));
    if (c->si_value_tag_list_enable)
        e->si_value_tag = (uint8_t)json_get_int_range_fatal(obj, "si_value_tag", 0, 3);
    e->si_tb =
            (uint8_t)json_get_enum_int_opt_fatal(obj, "si_tb_size", si_tb_tab, N_OF(si_tb_tab), 7);
    e->valid = 1;
}

LteRrc_BCCH_DL_SCH_Message_NB *
decode_si(JSONValue *v)
{
    void *out = nullptr;
    if (asn1_decode_message_json(v, asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, &out, 1) < 0 || !out)
        json_fatal(v);
    return static_cast<LteRrc_BCCH_DL_SCH_Message_NB *>(out);
}

// Steps 5 to 10: SIB1 keys and the SI messages.
void
read_si(NbCell *c, const JSONValue *obj)
{
    c->r_sib1 = (uint8_t)json_get_enum_int_fatal(obj, "r_sib1", r_sib1_tab, N_OF(r_sib1_tab));
    c->sib1_tbs = json_object_get(obj, "tbs_sib1")
                          ? (uint8_t)json_get_enum_int_fatal(obj, "tbs_sib1", tbs_sib1_tab,
                                                             N_OF(tbs_sib1_tab))
                          : 255;
    c->si_window_length = (uint8_t)json_get_enum_int_fatal(obj, "si_window_length", si_window_tab,
                                                           N_OF(si_window_tab));
    c->si_radio_frame_offset =
            (uint8_t)json_get_int_range_fatal(obj, "si_radio_frame_offset", 0, 15);

    JSONValue *list = json_get_array_fatal(obj, "sib_sched_list");
    const int n = json_array_length(list);
    const int has14 = json_object_get(obj, "sib14") != nullptr;
    const int has16 = json_object_get(obj, "sib16") != nullptr;
    const int has22 = json_object_get(obj, "sib22") != nullptr;
    const int has31 = json_object_get(obj, "sib31") != nullptr;
    const int total = n + has14 + has16 + has22 + has31;
    if (n < 1 || total > NB_MAX_SI)
        json_error_fatal(list, "invalid array length");
    c->si_value_tag_list_enable = (uint8_t)json_get_bool_fatal(obj, "si_value_tag_list_enable");
    c->sched_sibs = zalloc<SiEntry>((size_t)total);
    c->n_sched_sibs = n;
    c->sib14_index = c->sib16_index = c->sib22_index = c->sib31_index = -1;

    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(list, i);
        SiEntry *si = &c->sched_sibs[i];
        JSONValue *content = e;
        si->msg = decode_si(e);
        const auto *m = &si->msg->message;
        if (m->choice != 0)
            json_error_fatal(content, "expecting c1 message type");
        if (m->u.c1.choice == 1)
            json_error_fatal(content, "sib_sched_list array must not contain SIB1");
        if (m->u.c1.u.systemInformation_r13.criticalExtensions.choice != 0)
            json_error_fatal(content, "not a system information message");
        if (si_sibs(si->msg)->count == 0)
            json_error_fatal(content, "empty system information message");
        nb_si_entry_parse(c, si, e);
    }
    // Messages of the optional objects, in this order behind the list.
    if (has14) {
        JSONValue *o = json_object_get(obj, "sib14");
        const int idx = c->n_sched_sibs++;
        nb_si_entry_parse(c, &c->sched_sibs[idx], o);
        nb_sib14_start(c, o, idx);
    }
    if (has16) {
        JSONValue *o = json_object_get(obj, "sib16");
        c->time_reference_info = (uint8_t)json_get_bool_opt_fatal(o, "time_reference_info", 0);
        c->sib16_index = c->n_sched_sibs;
        nb_si_entry_parse(c, &c->sched_sibs[c->n_sched_sibs++], o);
    }
    if (has22) {
        c->sib22_index = c->n_sched_sibs;
        nb_si_entry_parse(c, &c->sched_sibs[c->n_sched_sibs++], json_object_get(obj, "sib22"));
    }
    // A carrier in a satellite band: SIB31-NB and the satellite.
    if (c->cell_common.ntn_band && has31) {
        c->sib31_index = c->n_sched_sibs;
        nb_si_entry_parse(c, &c->sched_sibs[c->n_sched_sibs++], json_object_get(obj, "sib31"));
    }
    nb_cell_ntn_start(c, obj, has31);

    // The first message carries SIB2-NB.
    auto *first = si_sibs(c->sched_sibs[0].msg);
    if (first->elems[0].choice != SIB_ITEM_SIB2) {
        int found = -1;
        for (uint64_t k = 0; k < first->count; k++)
            if (first->elems[k].choice == SIB_ITEM_SIB2)
                found = (int)k;
        if (found < 0)
            config_error_exit("first sib_sched_list entry must contain SIB2");
        c->sib2 = &first->elems[found].u.sib2_r13;
    } else {
        c->sib2 = &first->elems[0].u.sib2_r13;
    }
    for (int i = 0; i < n; i++) {
        auto *l = si_sibs(c->sched_sibs[i].msg);
        for (uint64_t k = 0; k < l->count; k++)
            if (l->elems[k].choice == SIB_ITEM_SIB4)
                c->sib4_scheduled = 1;
            else if (l->elems[k].choice == SIB_ITEM_SIB14)
                c->ab_enabled = 1;
    }
}

// Step 13: PCI and PBCH antennas.
void
read_pci(NbCell *c, const NbCellConfig *nc, const JSONValue *obj)
{
    const LteCell *base = c->base_cell;
    switch (c->operation_mode) {
    case LTE_NB_OP_MODE_SAME_PCI:
        if (base->dl_mod_cfg.n_antenna_pbch > 2)
            config_error_exit("Cannot use inband operation with 4 PBCH antennas");
        c->n_antenna_pbch = base->dl_mod_cfg.n_antenna_pbch;
        c->n_id_ncell = base->dl_mod_cfg.n_id_cell;
        break;
    case LTE_NB_OP_MODE_DIFF_PCI: {
        c->n_id_ncell = json_get_int_range_fatal(obj, "n_id_ncell", 0, 503);
        const int ports = base->dl_mod_cfg.n_antenna_pbch;
        c->n_antenna_pbch = ports > 2 ? 2 : ports;
        c->base_four_crs_ports = ports > 2;
        const int m = ports == 1 ? 6 : 3;
        const unsigned bp = (unsigned)base->dl_mod_cfg.n_id_cell;
        if ((int)(bp % (unsigned)m) != c->n_id_ncell % m)
            config_error_exit("incompatible physical IDs between NB cell and LTE cell "
                              "(%umod%d not equal to %umod%d)",
                              bp, m, (unsigned)c->n_id_ncell, m);
        break;
    }
    default: {
        c->n_id_ncell = json_get_int_range_fatal(obj, "n_id_ncell", 0, 503);
        const int max = nc->h.n_antenna_dl < 2 ? nc->h.n_antenna_dl : 2;
        c->n_antenna_pbch = json_get_int_range_opt_fatal(obj, "n_antenna_pbch", 1, max, max);
        break;
    }
    }
    if (c->operation_mode == LTE_NB_OP_MODE_DIFF_PCI ||
        c->operation_mode == LTE_NB_OP_MODE_GUARDBAND)
        c->raster_offset = (uint8_t)(nc->dl_carrier_offset + 2);
}

// Step 15.
void
read_dl_bitmap(NbCell *c, const JSONValue *obj)
{
    memset(c->dl_bitmap, 1, sizeof(c->dl_bitmap));
    JSONValue *v = json_object_get(obj, "dl_bitmap");
    if (v) {
        const char *s = json_get_string_fatal(obj, "dl_bitmap");
        const size_t len = strlen(s);
        if ((len != 10 && len != 40) ||
            (len == 40 && c->operation_mode == LTE_NB_OP_MODE_STANDALONE))
            json_error_fatal(v, "invalid length of dl_bitmap");
        for (size_t i = 0; i < len; i++)
            if (s[i] != '0' && s[i] != '1')
                json_error_fatal(v, "invalid dl_bitmap");
        for (int i = 0; i < NB_DL_BITMAP_SIZE; i++)
            c->dl_bitmap[i] = (uint8_t)(s[(size_t)i % len] - '0');
        c->dl_bitmap_len = (uint8_t)len;
    }
    memcpy(c->dl_sf_valid, c->dl_bitmap, sizeof(c->dl_sf_valid));
    for (int f = 0; f < 4; f++) {
        c->dl_sf_valid[f * 10] = 0;
        c->dl_sf_valid[f * 10 + 5] = 0;
        if (f % 2 == 0)
            c->dl_sf_valid[f * 10 + 9] = 0;
    }
}

// Step 19: NPRACH resources and coverage levels from SIB2-NB.
void
read_nprach(NbCell *c)
{
    auto *rr = &c->sib2->radioResourceConfigCommon_r13;
    const auto *pl = &rr->nprach_Config_r13.nprach_ParametersList_r13;
    const int n = (int)pl->count;
    if (n < 1 || n > NB_MAX_CE_LEVELS)
        config_error_exit("invalid nprach-ParametersList-r13 length");
    c->n_ce_levels = (uint8_t)n;
    c->n_nprach_res = n;
    if ((int)rr->rach_ConfigCommon_r13.rach_InfoList_r13.count != n)
        config_error_exit("invalid rach-InfoList-r13 length");
    if ((int)rr->npusch_ConfigCommon_r13.ack_NACK_NumRepetitions_Msg4_r13.count != n)
        config_error_exit("invalid ack-NACK-NumRepetitions-Msg4-r13 length");
    if (rr->nprach_Config_v1330_present &&
        (int)rr->nprach_Config_v1330.nprach_ParametersList_v1330.count != n)
        config_error_exit("invalid nprach-ParametersList-v1330 length");
    for (int k = 0; k < n; k++) {
        const auto *p = &pl->elems[k];
        NbNprachLevel *r = &c->nprach[k];
        NbCeLevel *l = &c->ce_levels[k];
        r->period = nprach_period_tab[p->nprach_Periodicity_r13];
        r->start_time = (8 << p->nprach_StartTime_r13) % r->period;
        r->nprach_format = rr->nprach_Config_r13.nprach_CP_Length_r13 == 1;
        if (p->nprach_SubcarrierOffset_r13 >= (uint32_t)N_OF(nprach_sc_offset_tab))
            config_error_exit("invalid nprach-SubcarrierOffset-r13");
        r->sc_offset = (uint8_t)nprach_sc_offset_tab[p->nprach_SubcarrierOffset_r13];
        r->n_sc = (uint8_t)nprach_n_sc_tab[p->nprach_NumSubcarriers_r13];
        r->n_rep = (uint8_t)(1u << p->numRepetitionsPerPreambleAttempt_r13);
        // RangeStart "one" is the last enumeration value.
        if (r->n_rep > 31 && p->nprach_SubcarrierMSG3_RangeStart_r13 != 3)
            config_error_exit("nprach-SubcarrierMSG3-RangeStart must be 'one' if more than 32 "
                              "NPRACH repetitions");
        l->n_sc_cbra = r->n_sc;
        l->msg3_mt_sc_start = (uint8_t)(r->n_sc * p->nprach_SubcarrierMSG3_RangeStart_r13 / 3);
        l->css_ra_rmax_idx = (uint8_t)p->npdcch_NumRepetitions_RA_r13;
        const int rmax = 1 << p->npdcch_NumRepetitions_RA_r13;
        const int t = css_period(rmax, (int)p->npdcch_StartSF_CSS_RA_r13);
        if (t < rmax + 4)
            config_error_exit("NPDCCH-CSS-RA must be separated by at least 4 ms");
        if (t > 10240)
            config_error_exit("NPDCCH-CSS-RA period must be <= 10240 ms");
        l->css_ra_period = (uint16_t)t;
        l->css_ra_offset = (uint16_t)(t * (int)p->npdcch_Offset_RA_r13 / 8);
        const int w = t * ra_window_tab[rr->rach_ConfigCommon_r13.rach_InfoList_r13.elems[k]
                                                .ra_ResponseWindowSize_r13];
        l->rar_window = (uint16_t)(w < 10240 ? w : 10240);
        l->msg4_an_n_rep =
                (int8_t)rr->npusch_ConfigCommon_r13.ack_NACK_NumRepetitions_Msg4_r13.elems[k];
        nb_nprach_update_timing(l, r);
        if (rr->nprach_Config_v1330_present) {
            const int cbra =
                    cbra_start_tab[rr->nprach_Config_v1330.nprach_ParametersList_v1330.elems[k]
                                           .nprach_NumCBRA_StartSubcarriers_r13];
            if (cbra > r->n_sc)
                config_error_exit("nprach-NumCBRA-StartSubcarriers-r13 bigger than "
                                  "nprach-NumSubcarriers-r13");
            l->n_sc_cbra = (uint8_t)cbra;
            l->msg3_mt_sc_start = (uint8_t)(cbra * p->nprach_SubcarrierMSG3_RangeStart_r13 / 3);
        }
    }
    const auto *pc = &rr->pcch_Config_r13;
    if (pc->npdcch_NumRepetitionPaging_r13 > 12)
        config_error_exit("invalid npdcch_NumRepetitionPaging_r13");
    c->npdcch_num_rep_paging = (uint8_t)pc->npdcch_NumRepetitionPaging_r13;
    if (rr->dl_Gap_r13_present) {
        c->dl_gap_threshold = (uint16_t)(32u << rr->dl_Gap_r13.dl_GapThreshold_r13);
        c->dl_gap_period = (uint16_t)(64u << rr->dl_Gap_r13.dl_GapPeriodicity_r13);
        c->dl_gap_duration_coeff = (uint8_t)(rr->dl_Gap_r13.dl_GapDurationCoeff_r13 + 1);
        c->dl_gap_duration = (uint16_t)(c->dl_gap_period * c->dl_gap_duration_coeff / 8);
    } else {
        c->dl_gap_threshold = NB_DL_GAP_NONE;
    }
    c->cell_common.default_paging_cycle = (int32_t)pc->defaultPagingCycle_r13;
    c->mod_period = (1 << (4 + rr->bcch_Config_r13.modificationPeriodCoeff_r13)) *
                    (1 << (7 + pc->defaultPagingCycle_r13));
}

// Step 24: the coverage-level keys.
void
read_coverage_levels(NbCell *c, const JSONValue *obj, int inactivity_timer)
{
    JSONValue *arr = json_get_array_fatal(obj, "coverage_levels");
    if (json_array_length(arr) != c->n_ce_levels)
        json_error_fatal(arr, "array must have %d elements", c->n_ce_levels);
    const int inband = c->operation_mode <= LTE_NB_OP_MODE_DIFF_PCI;
    for (int k = 0; k < c->n_ce_levels; k++) {
        JSONValue *o = json_array_get(arr, k);
        NbNprachLevel *r = &c->nprach[k];
        NbCeLevel *l = &c->ce_levels[k];
        if (json_object_get(o, "nprach_detect_threshold")) {
            r->detect_threshold_set = 1;
            r->detect_threshold = (float)json_get_double_fatal(o, "nprach_detect_threshold");
        }
        r->leaking_level = (float)json_get_double_opt_fatal(o, "nprach_leaking_level", 35);
        r->ta_min = json_get_int_range_opt_fatal(o, "nprach_ta_min", -511, 511, -16);
        const int rmax_idx = l->css_ra_rmax_idx;
        JSONValue *rv = json_get_field_fatal(o, "npdcch_ra_n_rep");
        const int ra_rep = npdcch_rep_index(o, "npdcch_ra_n_rep");
        if (ra_rep > rmax_idx || ra_rep < (rmax_idx >= 3 ? rmax_idx - 3 : 0))
            json_error_fatal(rv, "invalid value");
        l->npdcch_ra_n_rep = (int8_t)ra_rep;
        l->npdsch_ra_n_rep = (int8_t)json_get_enum_int_fatal(o, "npdsch_ra_n_rep", npdsch_rep_tab,
                                                             N_OF(npdsch_rep_tab));
        JSONValue *tv = json_get_field_fatal(o, "npdsch_ra_i_tbs");
        const int i_tbs = json_get_int_range_fatal(o, "npdsch_ra_i_tbs", 0, inband ? 10 : 12);
        const int i_sf = nb_npdsch_i_sf_min(i_tbs, 55);
        if (i_sf < 0)
            json_error_fatal(tv, "invalid npdsch_ra_i_tbs");
        l->npdsch_ra_i_tbs = (int8_t)i_tbs;
        l->npdsch_ra_i_sf_min = (int8_t)i_sf;
        l->npdsch_ra_i_delay_min =
                (int8_t)json_get_int_range_opt_fatal(o, "npdsch_ra_i_delay_min", 0, 7, 0);
        l->harq_disabled = (uint8_t)json_get_bool_opt_fatal(o, "harq_disabled", 0);
        l->ul_sc_spacing = (int8_t)json_get_int_range_fatal(o, "ul_sc_spacing", 0, 1);
        JSONValue *nscv = json_get_field_fatal(o, "msg3_n_sc");
        l->msg3_n_sc = (int8_t)json_get_enum_fatal(o, "msg3_n_sc", "1", 0, "3", 1, "6", 2, "12", 3,
                                                   (const char *)NULL);
        if (l->ul_sc_spacing == 0 && l->msg3_n_sc != 0)
            json_error_fatal(nscv, "must use single tone for 3.75 KhZ subcarrier spacing");
        l->msg3_single_tone_mcs = (int8_t)json_get_int_range_fatal(o, "msg3_single_tone_mcs", 0, 2);
        if (l->msg3_n_sc != 0)
            l->msg3_multi_tone_mcs =
                    (int8_t)json_get_int_range_fatal(o, "msg3_multi_tone_mcs", 0, 2);
        l->msg3_n_rep = (int8_t)json_get_pow2_fatal(o, "msg3_n_rep", 0, 7);
        l->msg3_i_delay_min = (int8_t)json_get_int_range_opt_fatal(o, "msg3_i_delay_min", 0, 3, 0);
        l->npdcch_uss_n_rep_max = (int8_t)npdcch_rep_index(o, "npdcch_uss_n_rep_max");
        l->npdcch_uss_start_sf = (int8_t)json_get_enum_fatal(
                o, "npdcch_uss_start_sf", "1.5", 0, "2", 1, "4", 2, "8", 3, "16", 4, "32", 5, "48",
                6, "64", 7, (const char *)NULL);
        const int rmax = 1 << l->npdcch_uss_n_rep_max;
        const int t = css_period(rmax, l->npdcch_uss_start_sf);
        if (t < rmax + 4) {
            if (c->two_harq_support)
                printf("NPDCCH USS must be separated by at least 4 ms if two HARQ support is not "
                       "configured. Value will be overwritten if necessary.\n");
            else
                config_error_exit("NPDCCH USS must be separated by at least 4 ms, unless two "
                                  "HARQ support is enabled");
        }
        if (t > 10240)
            config_error_exit("NPDCCH USS period must be <= 10240 ms");
        l->npdcch_uss_offset = (int8_t)json_get_int_range_fatal(o, "npdcch_uss_offset", 0, 3);
        l->nprach_prob_anchor = (int8_t)json_get_enum_int_opt_fatal(
                o, "nprach_prob_anchor_denom", prob_anchor_tab, N_OF(prob_anchor_tab), 1);
        l->npdcch_order_nprach =
                json_get_enum_opt_fatal(o, "npdcch_order_nprach", 0, "none", 0, "cb_random", 1,
                                        "cb_given", 2, "cf_given", 3, (const char *)NULL);
        l->n_dedicated_preambles = r->n_sc - 1 - l->n_sc_cbra;
        if (l->n_dedicated_preambles < 0)
            l->n_dedicated_preambles = 0;
        if (l->npdcch_order_nprach == 3 && l->n_dedicated_preambles == 0)
            config_error_exit("There is no contention-free preambles available in this coverage "
                              "level, please check nprach-NumCBRA-StartSubcarriers-r13");
        ra_preamble_table_init(&l->ded_preambles, l->n_dedicated_preambles, l->n_sc_cbra);
        l->npdcch_uss_n_rep = -2;
        l->npdsch_i_tbs = l->npdsch_i_sf = l->npdsch_n_rep = -1;
        l->npusch_n_sc = l->npusch_i_ru = l->npusch_n_rep = -1;
        l->npdsch_i_delay_min = l->npusch_i_delay_min = 0;
        l->inactivity_timer = inactivity_timer;
    }
}

// Steps 26 and 27.
void
read_mac_config(NbCell *c, const JSONValue *obj)
{
    JSONValue *m = json_get_object_fatal(obj, "mac_config");
    c->msg3_max_harq_tx = json_get_int_range_fatal(m, "msg3_max_harq_tx", 1, 255);
    c->ul_max_harq_tx = json_get_int_range_fatal(m, "ul_max_harq_tx", 1, 255);
    c->dl_max_harq_tx = json_get_int_range_fatal(m, "dl_max_harq_tx", 1, 255);
    c->ul_max_consecutive_retx =
            json_get_int_range_fatal(m, "ul_max_consecutive_retx", 1, 2147483647);
    c->dl_max_consecutive_retx =
            json_get_int_range_fatal(m, "dl_max_consecutive_retx", 1, 2147483647);
    c->time_alignment_timer_dedicated = json_get_enum_int_fatal(m, "time_alignment_timer_dedicated",
                                                                ta_timer_tab, N_OF(ta_timer_tab));
    c->periodic_bsr_timer = json_get_enum_int_fatal(m, "periodic_bsr_timer", periodic_bsr_tab,
                                                    N_OF(periodic_bsr_tab));
    c->retx_bsr_timer =
            json_get_enum_int_fatal(m, "retx_bsr_timer", retx_bsr_tab, N_OF(retx_bsr_tab));
    c->logical_channel_sr_prohibit_timer =
            (uint8_t)json_get_enum_int_opt_fatal(m, "logical_channel_sr_prohibit_timer",
                                                 lc_sr_prohibit_tab, N_OF(lc_sr_prohibit_tab), 0);
    c->data_inactivity_timer = json_get_enum_int_opt_fatal(m, "data_inactivity_timer",
                                                           data_inact_tab, N_OF(data_inact_tab), 0);
    c->rai_support = (uint8_t)json_get_bool_opt_fatal(m, "rai_support", 0);
    c->rai_enh_support = (uint8_t)json_get_bool_opt_fatal(m, "rai_enh_support", 0);
    c->time_alignment_tx_timer =
            json_get_int_range_opt_fatal(m, "time_alignment_tx_timer", 0, 10240, 0);

    JSONValue *d = json_object_get(m, "drx_config");
    if (d && json_get_type(d) != JSON_TYPE_NULL) {
        if (json_get_type(d) != JSON_TYPE_OBJECT)
            json_error_fatal(d, "expecting an object");
        c->drx_enabled = 1;
        c->on_duration_timer = json_get_enum_int_fatal(d, "on_duration_timer", on_duration_tab,
                                                       N_OF(on_duration_tab));
        c->drx_inactivity_timer = json_get_enum_int_fatal(d, "drx_inactivity_timer", drx_inact_tab,
                                                          N_OF(drx_inact_tab));
        c->drx_retransmission_timer = json_get_enum_int_fatal(d, "drx_retransmission_timer",
                                                              drx_retx_tab, N_OF(drx_retx_tab));
        c->drx_ul_retransmission_timer = json_get_enum_int_fatal(
                d, "drx_ul_retransmission_timer", drx_ul_retx_tab, N_OF(drx_ul_retx_tab));
        JSONValue *cv = json_get_field_fatal(d, "drx_cycle");
        const int cyc = json_get_int_fatal(d, "drx_cycle");
        static const int16_t cycles[] = {256, 512, 1024, 2048};
        int idx = -1;
        for (int i = 0; i < 4; i++)
            if (cycles[i] == cyc)
                idx = i;
        if (idx < 0)
            json_error_fatal(cv, "NB-IoT drx_cycle should divide 10240");
        c->drx_cycle = idx;
    }
    const auto *rr = &c->sib2->radioResourceConfigCommon_r13;
    c->npusch_all_symbols = rr->npusch_ConfigCommon_r13.srs_SubframeConfig_r13_present
                                    ? (uint8_t)json_get_bool_fatal(obj, "npusch_all_symbols")
                                    : 1;
}

// Steps 29 and 30.
void
read_srb_config(NbCell *c, const JSONValue *obj)
{
    c->t_reordering_idx = 12;
    c->srb_max_retx_idx = 7;
    c->srb_t_poll_retransmit_idx = 9;
    c->enb_max_retx_threshold = 32;
    c->enb_t_poll_retransmit = 25000;
    // Through a satellite the reordering waits out the scheduling offset:
    // the smallest value not below 4 x k_offset + 60 ms.
    if (c->cell_common.ntn) {
        const int b = 4 * c->cell_common.ntn->k_offset + 60;
        if (b <= 100) {
            c->t_reordering_idx = (b + 4) / 5;
        } else if (b <= 200) {
            c->t_reordering_idx = 20 + (b - 100 + 9) / 10;
        } else if (b <= 1600) {
            c->t_reordering_idx = 31;
        } else {
            c->t_reordering_idx = 31;
            c->t_reordering_ext = 1;
            c->t_reordering_ext_idx = b > 2200;
        }
    }
    JSONValue *s = json_object_get(obj, "srb_config");
    if (!s)
        return;
    c->srb_max_retx_idx = json_get_enum_int_opt_fatal(s, "maxRetxThreshold", max_retx_tab,
                                                      N_OF(max_retx_tab), 32);
    c->enb_max_retx_threshold = max_retx_tab[json_get_enum_int_opt_fatal(
            s, "enb_maxRetxThreshold", max_retx_tab, N_OF(max_retx_tab), 32)];
    c->srb_t_poll_retransmit_idx = json_get_enum_int32_opt_fatal(s, "t_PollRetransmit", t_poll_tab,
                                                                 N_OF(t_poll_tab), 25000);
    c->enb_t_poll_retransmit = (int32_t)t_poll_tab[json_get_enum_int32_opt_fatal(
            s, "enb_t_PollRetransmit", t_poll_tab, N_OF(t_poll_tab), 25000)];
    c->srb_lc_sr_prohibit = (uint8_t)json_get_bool_opt_fatal(s, "logical_channel_sr_prohibit", 0);
    c->srb_status_report_sn_gap =
            (uint8_t)json_get_bool_opt_fatal(s, "enableStatusReportSN_Gap", 0);
    JSONValue *tv = json_object_get(s, "t_Reordering");
    if (tv) {
        const int v = json_get_int_fatal(s, "t_Reordering");
        int idx = -1;
        if (v >= 0 && v <= 100 && v % 5 == 0)
            idx = v / 5;
        else if (v > 100 && v <= 200 && v % 10 == 0)
            idx = 20 + (v - 100) / 10;
        else if (v == 1600)
            idx = 31;
        if (v == 2200 || v == 3200) {
            c->t_reordering_idx = 31;
            c->t_reordering_ext = 1;
            c->t_reordering_ext_idx = v == 3200;
        } else if (idx < 0) {
            json_error_fatal(tv, "invalid value");
        } else {
            c->t_reordering_idx = idx;
            c->t_reordering_ext = 0;
        }
    }
}

// Step 33.
void
read_test_mode(NbCell *c, const JSONValue *obj)
{
    JSONValue *t = json_object_get(obj, "test_mode");
    if (!t)
        return;
    c->test_mode =
            json_get_enum_fatal(t, "type", "none", NB_TEST_MODE_NONE, "npusch", NB_TEST_MODE_NPUSCH,
                                "npdsch", NB_TEST_MODE_NPDSCH, "load", NB_TEST_MODE_LOAD, "n_tm",
                                NB_TEST_MODE_N_TM, (const char *)NULL);
    CellCommon *cm = &c->cell_common;
    switch (c->test_mode) {
    case NB_TEST_MODE_NPUSCH:
        c->test_ul = 1;
        cm->test_mode_rnti = json_get_int_range_fatal(t, "rnti", 0, 65535);
        c->test_npusch_retx = (uint8_t)json_get_bool_fatal(t, "npusch_retx");
        c->test_ue_count = 1;
        break;
    case NB_TEST_MODE_NPDSCH:
        c->test_dl = 1;
        cm->test_mode_rnti = json_get_int_range_fatal(t, "rnti", 0, 65535);
        c->npdsch_fer = json_get_bool_fatal(t, "npdsch_retx") ? -1 : 0;
        c->test_ue_count = 1;
        cm->random_data = (uint8_t)json_get_bool_opt_fatal(t, "random_data", 0);
        break;
    case NB_TEST_MODE_LOAD:
        c->test_dl = c->test_ul = 1;
        c->npusch_fer = 0;
        c->test_ue_count = json_get_int_range_fatal(t, "ue_count", 1, cm->ue_count_max);
        c->test_random_ce_level = (uint8_t)json_get_bool_opt_fatal(t, "random_ce_level", 0);
        break;
    case NB_TEST_MODE_N_TM:
        cm->test_mode_rnti = 1000;
        cm->random_data = (uint8_t)json_get_bool_opt_fatal(t, "random_data", 0);
        break;
    default:
        break;
    }
}

void
log_header(NbCell *c)
{
    CellCommon *cm = &c->cell_common;
    if (!cm->log)
        return;
    char line[256];
    int n = snprintf(line, sizeof line, "# Cell 0x%02x: earfcn=%d pci=%d mode=%s rat=nbiot",
                     cm->cell_id, cm->dl_earfcn, c->n_id_ncell, "FDD");
    if (c->is_nac)
        n += snprintf(line + n, sizeof line - (size_t)n, " nonanchor=1");
    if (cm->label)
        snprintf(line + n, sizeof line - (size_t)n, " label=%s", cm->label);
    lte_log_header(cm->log, "%s\n", line);
    nb_log_dl_bitmap(c);
}

// The record, its head and the common lists.
NbCell *
carrier_alloc(EnbCtx *enb, const NbCellConfig *nc)
{
    NbCell *c = zalloc<NbCell>(1);
    CellCommon *cm = &c->cell_common;
    cm->type = CELL_TYPE_NBIOT;
    cm->enb = enb;
    cm->log = enb ? enb->log : nullptr;
    cm->cell_id = nc->h.cell_id;
    cm->ntn_band = nc->h.ntn_band;
    cm->tac = nc->h.tac;
    cm->dl_earfcn = nc->h.dl_earfcn;
    cm->ul_earfcn = nc->h.ul_earfcn;
    cm->band = (uint16_t)nc->h.band;
    cm->cell_gain = nc->h.cell_gain;
    cm->test_mode_rnti = CELL_NO_TEST_RNTI;
    cm->p_max = CELL_P_MAX_ABSENT;
    cm->wus = nc->h.wus;
    if (nc->h.label)
        cm->label = tvk_strdup(nc->h.label);
    if (enb && enb->rf_ports)
        cm->rf_port = &enb->rf_ports[nc->h.common.rf_port];
    init_list_head(&cm->link);
    init_list_head(&cm->kind_link);
    init_list_head(&cm->ncell_list);
    init_list_head(&cm->ue_list);
    cm->rnti_map = lte_hash_map_new(6);
    if (!cm->rnti_map || cevent_init(&cm->counters, CEVENT_TYPE_ENB_CELL) < 0)
        oom();
    init_list_head(&c->active_list);
    init_list_head(&c->nac_list);
    init_list_head(&c->sib_mod_list);
    c->dl_carrier_index = c->ul_carrier_index = 255;
    c->npusch_fer = -1;
    c->dl_snr_adapt_fer = 0.1f;
    c->dl_snr_adapt_retx = 1.0f;
    c->ul_snr_conv_speed = 0.2f;
    c->ul_snr_adapt_fer = 0.1f;
    c->ul_snr_adapt_retx = 1.0f;
    c->preemptive_ul_grant = 1;
    c->nrs_crs_power_offset_v1450 = -1;
    c->sib14_index = c->sib16_index = c->sib22_index = c->sib31_index = -1;
    return c;
}

// Placement in the base cell (DL, then UL) and the checks that go with it.
void
nb_cell_place(NbCell *c, const NbCellConfig *nc, const NbCellConfig *anchor_nc)
{
    const int id = nc->h.cell_id;
    if (c->operation_mode == LTE_NB_OP_MODE_STANDALONE)
        return;
    const LteCellConfig *bc = anchor_nc->base_cell;
    if (!c->base_cell || !bc)
        config_error_exit("Could not find base cell ID 0x%x", anchor_nc->base_cell_id);
    if (c->base_cell->cell_common.rf_port != c->cell_common.rf_port)
        config_error_exit("NBCell and base cell must be on the same RF port");
    if (c->operation_mode == LTE_NB_OP_MODE_GUARDBAND)
        return;
    const int n_rb = c->base_cell->dl_mod_cfg.n_rb_dl;
    if (n_rb < 15)
        config_error_exit("base cell must be at least 3 MHz");
    if (c->base_cell->distributed_vrb)
        config_error_exit("distributed_vrb allocation is not compatible with in-band NB-IoT");
    c->lte_control_region_size = (uint8_t)c->base_cell->n_symb_cch;
    int m = 0, crs = 0;
    int r = nb_inband_dl_place(n_rb, nc->h.dl_freq - bc->h.dl_freq - 7500, &c->n_prb_dl, &crs, &m);
    if (r == -1)
        config_error_exit("in-band NBCell 0x%x is not aligned to a DL RB position of its base "
                          "cell, center sc=%d",
                          id, m);
    if (r == -2)
        config_error_exit("in-band NBCell 0x%x is outside the DL spectrum of its base cell "
                          "(n_prb=%d)",
                          id, c->n_prb_dl);
    if (c->base_cell->br_enabled) {
        for (int nb = 0; nb < n_rb / 6; nb++) {
            const int h = lte_cell_br_narrowband_first_prb(n_rb, nb);
            if (c->n_prb_dl < h || c->n_prb_dl >= h + 6)
                continue;
            char what[64] = "";
            if (lte_cell_br_narrowband_check(c->base_cell, nb, what, sizeof(what)))
                config_error_exit("in-band NBCell 0x%x collides with its base cell %s", id, what);
        }
    }
    const LteSpsDir *sps = &c->base_cell->sps.dl;
    if (sps->enabled && c->n_prb_dl >= sps->rb_start && c->n_prb_dl < sps->rb_start + sps->l_crb)
        config_error_exit("in-band NBCell 0x%x collides with its base cell SPS DL allocation", id);
    lte_cell_nb_prb_reserve(c->base_cell, c->n_prb_dl, -1, 1);
    if (c->operation_mode == LTE_NB_OP_MODE_SAME_PCI && !c->is_nac)
        c->crs_sequence_info = (uint8_t)crs;
    r = nb_inband_ul_place(bc->n_rb_ul, nc->h.ul_freq - bc->h.ul_freq, &c->n_prb_ul, &m);
    if (r == -1)
        config_error_exit("in-band NBCell 0x%x is not aligned to a UL RB position of its base "
                          "cell (offset=%d 15 kHz subcarriers from center RB of base cell)",
                          id, m);
    if (r == -2)
        config_error_exit("in-band NBCell 0x%x is outside the UL spectrum of its base cell "
                          "(n_prb=%d)",
                          id, c->n_prb_ul);
    // The PUCCH edges of every subframe, then the PRACH PRBs, of the base cell.
    const LteCell *b = c->base_cell;
    const int n_ul = b->ul_demod_cfg.n_rb_ul;
    uint64_t edges[2] = {0, 0};
    for (int sf = 0; sf < 10; sf++) {
        const int s = b->pucch_rb_count[sf];
        for (int k = 0; k < (s + 1) / 2; k++) {
            edges[k >> 6] |= UINT64_C(1) << (k & 63);
            const int hi = n_ul - 1 - k;
            if (hi >= 0)
                edges[hi >> 6] |= UINT64_C(1) << (hi & 63);
        }
    }
    const int w = c->n_prb_ul >> 6;
    const uint64_t bit = UINT64_C(1) << (c->n_prb_ul & 63);
    if (edges[w] & bit)
        config_error_exit("in-band NBCell 0x%x collides with PUCCH spectrum in its cell (n_prb=%d)",
                          id, c->n_prb_ul);
    for (int sf = 0; sf < 20; sf++)
        if (b->prach_rb_mask[sf][w] & bit)
            config_error_exit("in-band NBCell 0x%x collides with PRACH spectrum in its cell "
                              "(n_prb=%d)",
                              id, c->n_prb_ul);
    lte_cell_nb_prb_reserve(c->base_cell, -1, c->n_prb_ul, 1);
}

template <typename T>
void
seq_grow(T **elems, uint64_t *capacity, uint64_t wanted)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(elems), sizeof(T), capacity, wanted, 1) < 0)
        oom();
}

} // namespace

int
nb_sib1_fill_5gc_access(NbCell *c, LteRrc_SystemInformationBlockType1_NB *s)
{
    const CellCommon *cm = &c->cell_common;
    auto *v1610 = &s->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                           .nonCriticalExtension.nonCriticalExtension;
    asn1_clear_value(asn1_type_lte_rrc_SystemInformationBlockType1_NB_v1610, v1610);
    if (cm->plmn_5gc_count <= 0)
        return 0;
    // An NB-IoT list holds one tracking area.
    const PlmnInfo *pi = &cm->plmn_5gc[0];
    auto *a = &v1610->cellAccessRelatedInfo_5GC_r16;
    v1610->cellAccessRelatedInfo_5GC_r16_present = 1;
    auto *l = &a->plmn_IdentityList_r16;
    seq_grow(&l->elems, &l->capacity, (uint64_t)pi->id_count);
    l->count = (uint64_t)pi->id_count;
    for (int i = 0; i < pi->id_count; i++) {
        LteRrc_PLMN_IdentityInfo_5GC_NB_r16 *e = &l->elems[i];
        e->plmn_Identity_5GC_r16.choice = 0;
        asn1_mcc_mnc_set(&e->plmn_Identity_5GC_r16.u.plmn_Identity_r16, pi->ids[i].plmn);
        e->cellReservedForOperatorUse_r16 = pi->ids[i].reserved ? 0 : 1; // reserved, notReserved
        if (pi->ids[i].ng_u_data_transfer) {
            e->ng_U_DataTransfer_r16_present = 1;
            e->ng_U_DataTransfer_r16 = 0; // true
        }
    }
    if (asn1_set_bit_string_int(&a->trackingAreaCode_5GC_r16, 24, (uint64_t)pi->tac) < 0)
        oom();
    a->cellBarred_5GC_r16 = nb_cell_5gc_barred_now(c) ? 0 : 1; // barred, notBarred
    // The chain goes on to the last release's extension.
    v1610->nonCriticalExtension_present = 1;
    return 1;
}

namespace
{

constexpr int16_t si_tb_bytes[] = {7, 15, 26, 32, 41, 55, 69, 85};
constexpr int16_t sib1_tb_bytes[] = {26, 41, 55, 85};

void
fill_sib1(NbCell *c, LteRrc_SystemInformationBlockType1_NB *s)
{
    CellCommon *cm = &c->cell_common;
    if (asn1_set_bit_string_int(&s->hyperSFN_MSB_r13, 8, 0) < 0)
        oom();
    auto *car = &s->cellAccessRelatedInfo_r13;
    nb_sib1_fill_identity(c, s);
    // A satellite carrier's terrestrial UEs are barred (the NTN field rules).
    car->cellBarred_r13 =
            cm->cell_barred == 0 && c->mme_present && !cm->ntn ? 1 : 0;   // notBarred, barred
    car->intraFreqReselection_r13 = c->intra_freq_reselection ? 0 : 1;    // allowed, notAllowed
    s->cellSelectionInfo_r13.q_RxLevMin_r13 = c->q_rx_lev_min;
    s->cellSelectionInfo_r13.q_QualMin_r13 = c->q_qual_min;
    if (cm->p_max != CELL_P_MAX_ABSENT) {
        s->p_Max_r13_present = 1;
        s->p_Max_r13 = cm->p_max;
    }
    s->freqBandIndicator_r13 = cm->band;
    if (c->lte_control_region_size) {
        s->eutraControlRegionSize_r13_present = 1;
        s->eutraControlRegionSize_r13 = (uint32_t)(c->lte_control_region_size - 1);
    }
    if (c->dl_bitmap_len) {
        s->downlinkBitmap_r13_present = 1;
        s->downlinkBitmap_r13.choice = c->dl_bitmap_len == 10 ? 0 : 1;
        ASN1BitString *b = c->dl_bitmap_len == 10 ? &s->downlinkBitmap_r13.u.subframePattern10_r13
                                                  : &s->downlinkBitmap_r13.u.subframePattern40_r13;
        uint64_t v = 0;
        for (int i = 0; i < c->dl_bitmap_len; i++)
            v = v << 1 | c->dl_bitmap[i];
        if (asn1_set_bit_string_int(b, c->dl_bitmap_len, v) < 0)
            oom();
    }
    if (c->operation_mode == LTE_NB_OP_MODE_SAME_PCI) {
        s->nrs_CRS_PowerOffset_r13_present = 1;
        s->nrs_CRS_PowerOffset_r13 = c->nrs_crs_power_offset;
    }
    // One scheduling entry per SI message; SIB2 is not listed.
    auto *sl = &s->schedulingInfoList_r13;
    seq_grow(&sl->elems, &sl->capacity, (uint64_t)c->n_sched_sibs);
    sl->count = (uint64_t)c->n_sched_sibs;
    for (int i = 0; i < c->n_sched_sibs; i++) {
        const SiEntry *e = &c->sched_sibs[i];
        LteRrc_SchedulingInfo_NB_r13 *si = &sl->elems[i];
        si->si_Periodicity_r13 = e->si_periodicity;
        si->si_RepetitionPattern_r13 = e->si_repetition_pattern;
        si->si_TB_r13 = e->si_tb;
        const auto *l = si_sibs(e->msg);
        for (uint64_t k = 0; k < l->count; k++) {
            const uint32_t t = l->elems[k].choice;
            if (t < 1 || t > 8)
                continue;
            auto *m = &si->sib_MappingInfo_r13;
            seq_grow(&m->elems, &m->capacity, m->count + 1);
            m->elems[m->count++] = t - 1;
        }
    }
    s->si_WindowLength_r13 = c->si_window_length;
    if (c->si_radio_frame_offset) {
        s->si_RadioFrameOffset_r13_present = 1;
        s->si_RadioFrameOffset_r13 = c->si_radio_frame_offset;
    }
    if (c->si_value_tag_list_enable) {
        auto *vt = &s->systemInfoValueTagList_r13;
        s->systemInfoValueTagList_r13_present = 1;
        seq_grow(&vt->elems, &vt->capacity, (uint64_t)c->n_sched_sibs);
        vt->count = (uint64_t)c->n_sched_sibs;
        for (int i = 0; i < c->n_sched_sibs; i++)
            vt->elems[i] = c->sched_sibs[i].si_value_tag;
    }
    // Extensions, present up to the last one that carries a field.
    auto *v1350 = &s->nonCriticalExtension;
    auto *v1430 = &v1350->nonCriticalExtension;
    auto *v1450 = &v1430->nonCriticalExtension;
    int last = 0;
    if (c->delta_rx_lev_min) {
        v1350->cellSelectionInfo_v1350_present = 1;
        v1350->cellSelectionInfo_v1350.delta_RxLevMin_v1350 = c->delta_rx_lev_min;
        last = 1;
    }
    if (c->power_class_14dbm_offset >= 0 || c->ce_authorization_offset >= 0) {
        v1430->cellSelectionInfo_v1430_present = 1;
        auto *cs = &v1430->cellSelectionInfo_v1430;
        if (c->power_class_14dbm_offset >= 0) {
            cs->powerClass14dBm_Offset_r14_present = 1;
            cs->powerClass14dBm_Offset_r14 = (uint32_t)c->power_class_14dbm_offset;
        }
        if (c->ce_authorization_offset >= 0) {
            cs->ce_authorisationOffset_r14_present = 1;
            cs->ce_authorisationOffset_r14 = (uint32_t)c->ce_authorization_offset;
        }
        last = 2;
    }
    if (c->operation_mode != LTE_NB_OP_MODE_SAME_PCI && c->nrs_crs_power_offset_v1450 >= 0) {
        v1450->nrs_CRS_PowerOffset_v1450_present = 1;
        v1450->nrs_CRS_PowerOffset_v1450 = (uint32_t)c->nrs_crs_power_offset_v1450;
        last = 3;
    }
    // The access of 5G core UEs: the whole chain is present.
    if (nb_sib1_fill_5gc_access(c, s))
        last = 5;
    if (nb_sib1_fill_ntn_access(c, s))
        last = 5;
    s->nonCriticalExtension_present = last >= 1;
    v1350->nonCriticalExtension_present = last >= 2;
    v1430->nonCriticalExtension_present = last >= 3;
    v1450->nonCriticalExtension_present = last >= 4;
    v1450->nonCriticalExtension.nonCriticalExtension_present = last >= 5;
}

// Index of a CarrierFreq-NB offset: v-10 .. v-1, v-0dot5, v0 .. v9.
uint32_t
carrier_freq_offset_index(int off)
{
    return (uint32_t)(off >= 0 ? off + 11 : off + 10);
}

// A message holding one zeroed SIB of alternative @p type.
LteRrc_BCCH_DL_SCH_Message_NB *
nb_si_msg_new(uint32_t type)
{
    auto *m = static_cast<LteRrc_BCCH_DL_SCH_Message_NB *>(
            asn1_new_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB));
    if (!m)
        oom();
    m->message.choice = 0;
    m->message.u.c1.choice = 0;
    m->message.u.c1.u.systemInformation_r13.criticalExtensions.choice = 0;
    auto *l = si_sibs(m);
    seq_grow(&l->elems, &l->capacity, 1);
    l->count = 1;
    l->elems[0].choice = type;
    return m;
}

enum {
    SIB_ITEM_SIB22 = 8
};

// SIB22-NB from the non-anchor carriers with NPRACH or paging.
void
build_sib22(NbCell *c, LteRrc_SystemInformationBlockType22_NB_r14 *s)
{
    int n_dl = 0, n_ul = 0;
    for (ListHead *pos = c->nac_list.next; pos != &c->nac_list; pos = pos->next) {
        NbCell *n = list_entry(pos, NbCell, nac_list);
        if (n->nac_has_nprach) {
            n->dl_carrier_index = (uint8_t)n_dl++;
            n->ul_carrier_index = (uint8_t)n_ul++;
        } else if (n->nac_has_paging) {
            n->dl_carrier_index = (uint8_t)n_dl++;
        }
    }
    if (n_dl > NB_MAX_PAGING_NACS) {
        fprintf(stderr,
                "Error : SIB22 : Too many non-anchor carriers supporting NPRACH and/or paging: "
                "%d (max is %d)\n",
                n_dl, NB_MAX_PAGING_NACS);
        return;
    }
    if (n_dl) {
        s->dl_ConfigList_r14_present = 1;
        seq_grow(&s->dl_ConfigList_r14.elems, &s->dl_ConfigList_r14.capacity, (uint64_t)n_dl);
        s->dl_ConfigList_r14.count = (uint64_t)n_dl;
    }
    if (n_ul) {
        s->ul_ConfigList_r14_present = 1;
        seq_grow(&s->ul_ConfigList_r14.elems, &s->ul_ConfigList_r14.capacity, (uint64_t)n_ul);
        s->ul_ConfigList_r14.count = (uint64_t)n_ul;
    }
    int has_paging = 0;
    for (ListHead *pos = c->nac_list.next; pos != &c->nac_list; pos = pos->next) {
        NbCell *n = list_entry(pos, NbCell, nac_list);
        if (!n->nac_has_nprach && !n->nac_has_paging)
            continue;
        LteRrc_DL_ConfigCommon_NB_r14 *d = &s->dl_ConfigList_r14.elems[n->dl_carrier_index];
        LteRrc_DL_CarrierConfigCommon_NB_r14 *dc = &d->dl_CarrierConfig_r14;
        dc->dl_CarrierFreq_r14.carrierFreq_r13 = (uint32_t)n->cell_common.dl_earfcn;
        dc->dl_CarrierFreq_r14.carrierFreqOffset_r13_present = 1;
        dc->dl_CarrierFreq_r14.carrierFreqOffset_r13 =
                n->operation_mode == LTE_NB_OP_MODE_STANDALONE
                        ? 10
                        : carrier_freq_offset_index(n->dl_carrier_freq_offset);
        dc->downlinkBitmapNonAnchor_r14.choice = 0; // useNoBitmap
        dc->dl_GapNonAnchor_r14.choice = 0;         // useNoGap
        if (n->operation_mode <= LTE_NB_OP_MODE_DIFF_PCI) {
            dc->inbandCarrierInfo_r14_present = 1;
            auto *ib = &dc->inbandCarrierInfo_r14;
            ib->eutraControlRegionSize_r14 =
                    (uint32_t)(n->lte_control_region_size ? n->lte_control_region_size - 1 : 0);
            if (c->operation_mode == LTE_NB_OP_MODE_GUARDBAND) {
                ib->samePCI_Indicator_r14_present = 1;
                if (n->operation_mode == LTE_NB_OP_MODE_SAME_PCI) {
                    ib->samePCI_Indicator_r14.choice = 0;
                    ib->samePCI_Indicator_r14.u.samePCI_r14.indexToMidPRB_r14 =
                            n->n_prb_dl - n->base_cell->dl_mod_cfg.n_rb_dl / 2;
                } else {
                    ib->samePCI_Indicator_r14.choice = 1;
                    ib->samePCI_Indicator_r14.u.differentPCI_r14.eutra_NumCRS_Ports_r14 =
                            n->base_four_crs_ports;
                }
            }
        }
        dc->nrs_PowerOffsetNonAnchor_r14 = 6; // dB0
        if (n->nac_has_paging) {
            has_paging = 1;
            d->pcch_Config_r14_present = 1;
            d->pcch_Config_r14.pagingWeight_r14 = (uint32_t)(n->paging_weight - 1);
        }
        if (!n->nac_has_nprach)
            continue;
        LteRrc_UL_ConfigCommon_NB_r14 *u = &s->ul_ConfigList_r14.elems[n->ul_carrier_index];
        u->ul_CarrierFreq_r14.carrierFreq_r13 = (uint32_t)n->cell_common.ul_earfcn;
        u->ul_CarrierFreq_r14.carrierFreqOffset_r13_present = 1;
        u->ul_CarrierFreq_r14.carrierFreqOffset_r13 =
                carrier_freq_offset_index(n->ul_carrier_freq_offset);
        u->nprach_ParametersList_r14_present = 1;
        auto *pl = &u->nprach_ParametersList_r14;
        seq_grow(&pl->elems, &pl->capacity, c->n_ce_levels);
        pl->count = c->n_ce_levels;
        for (int k = 0; k < c->n_ce_levels; k++) {
            pl->elems[k].nprach_Parameters_r14_present = 1;
            pl->elems[k].nprach_Parameters_r14.npdcch_CarrierIndex_r14_present = 1;
            pl->elems[k].nprach_Parameters_r14.npdcch_CarrierIndex_r14 =
                    (uint32_t)(n->dl_carrier_index + 1);
        }
    }
    if (n_ul) {
        auto *pa = &s->nprach_ProbabilityAnchorList_r14;
        s->nprach_ProbabilityAnchorList_r14_present = 1;
        seq_grow(&pa->elems, &pa->capacity, c->n_ce_levels);
        pa->count = c->n_ce_levels;
        for (int k = 0; k < c->n_ce_levels; k++) {
            const int idx = c->ce_levels[k].nprach_prob_anchor;
            if (idx != 16) { // denominator 1
                pa->elems[k].nprach_ProbabilityAnchor_r14_present = 1;
                pa->elems[k].nprach_ProbabilityAnchor_r14 = (uint32_t)idx;
            }
        }
    }
    if (has_paging && c->paging_weight) {
        s->pagingWeightAnchor_r14_present = 1;
        s->pagingWeightAnchor_r14 = (uint32_t)(c->paging_weight - 1);
    }
}

} // namespace

void
nb_sib1_fill_identity(NbCell *c, LteRrc_SystemInformationBlockType1_NB *s)
{
    CellCommon *cm = &c->cell_common;
    auto *car = &s->cellAccessRelatedInfo_r13;
    auto *l = &car->plmn_IdentityList_r13;
    asn1_free_contents(asn1_type_lte_rrc_PLMN_IdentityList_NB_r13, l);
    memset(l, 0, sizeof(*l));
    seq_grow(&l->elems, &l->capacity, (uint64_t)cm->plmn_count);
    l->count = (uint64_t)cm->plmn_count;
    for (int i = 0; i < cm->plmn_count; i++) {
        LteRrc_PLMN_IdentityInfo_NB_r13 *p = &l->elems[i];
        asn1_mcc_mnc_set(&p->plmn_Identity_r13, cm->plmn_list[i].plmn);
        p->cellReservedForOperatorUse_r13 = cm->plmn_list[i].reserved ? 0 : 1;
        if (cm->plmn_list[i].attach_without_pdn) {
            p->attachWithoutPDN_Connectivity_r13_present = 1;
            p->attachWithoutPDN_Connectivity_r13 = 0; // true
        }
    }
    // A rebuild replaces the strings of the previous identity.
    ASN1BitString *strs[] = {&car->trackingAreaCode_r13, &car->cellIdentity_r13};
    for (ASN1BitString *b : strs) {
        if (b->buf)
            asn1_free(b->buf);
        b->buf = nullptr;
        b->len = 0;
    }
    if (asn1_set_bit_string_int(&car->trackingAreaCode_r13, 16, cm->tac) < 0 ||
        asn1_set_bit_string_int(&car->cellIdentity_r13, 28, cm->cell_identity) < 0)
        oom();
}

int
nb_si_encode(EnbCtx *enb, SiEntry *e)
{
    if (e->data)
        asn1_free(e->data);
    e->data = nullptr;
    e->len = rrc_encode_pdu(enb, &e->data, asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, e->msg);
    return e->len;
}

int
nb_sib1_encode(NbCell *c)
{
    if (c->sib1_data)
        asn1_free(c->sib1_data);
    c->sib1_data = nullptr;
    c->sib1_len = rrc_encode_pdu(c->cell_common.enb, &c->sib1_data,
                                 asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, c->sib1);
    return c->sib1_len;
}

void
nb_build_sib1(NbCell *c)
{
    EnbCtx *enb = c->cell_common.enb;
    // 1. Carrier limits.
    if (c->n_nac_nprach > NB_MAX_PAGING_NACS)
        config_error_exit("Too many non-anchor carriers with NPRACH support");
    if (c->nb_nacs_paging > NB_MAX_PAGING_NACS)
        config_error_exit("Too many non-anchor carriers with paging support");
    if (c->sib22_index < 0) {
        if (c->n_nac_nprach)
            fprintf(stderr, "Warning : SIB22 scheduling information is missing while some "
                            "non-anchor carriers declare NPRACH support\n");
        if (c->nb_nacs_paging)
            fprintf(stderr, "Warning : SIB22 scheduling information is missing while some "
                            "non-anchor carriers declare paging support\n");
    }
    // 2. SIB22-NB.
    if (c->sib22_index >= 0) {
        SiEntry *e = &c->sched_sibs[c->sib22_index];
        e->msg = nb_si_msg_new(SIB_ITEM_SIB22);
        build_sib22(c, &si_sibs(e->msg)->elems[0].u.sib22_v1430);
    }
    // SIB16-NB with the time of the first window, rebuilt before each one;
    // SIB2-NB refreshed for its NRS power.
    if (c->sib16_index >= 0) {
        SiEntry *e = &c->sched_sibs[c->sib16_index];
        nb_sib16_refresh(c, e, 0);
        e->update_cb = nb_sib16_refresh;
    }
    if (c->n_sched_sibs > 0 && !c->sched_sibs[0].update_cb)
        c->sched_sibs[0].update_cb = nb_sib2_refresh;
    // 3. SI transport blocks.
    for (int i = 0; i < c->n_sched_sibs; i++) {
        SiEntry *e = &c->sched_sibs[i];
        const int len = nb_si_encode(enb, e);
        int tb = e->si_tb;
        while (tb < N_OF(si_tb_bytes) && si_tb_bytes[tb] < len)
            tb++;
        if (tb == N_OF(si_tb_bytes))
            config_error_exit("SIB-NB too large");
        e->si_tb = (uint8_t)tb;
    }
    // 4, 5. SIB1-NB.
    c->sib1 = static_cast<LteRrc_BCCH_DL_SCH_Message_NB *>(
            asn1_new_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB));
    if (!c->sib1)
        oom();
    c->sib1->message.choice = 0;
    c->sib1->message.u.c1.choice = 1;
    fill_sib1(c, &c->sib1->message.u.c1.u.systemInformationBlockType1_r13);
    const int len = nb_sib1_encode(c);
    if (c->sib1_tbs == 255) {
        int tb = 0;
        while (tb < N_OF(sib1_tb_bytes) && sib1_tb_bytes[tb] < len)
            tb++;
        if (tb == N_OF(sib1_tb_bytes))
            config_error_exit("SIB1 too large (%d)", len);
        c->sib1_tbs = (uint8_t)tb;
    } else if (sib1_tb_bytes[c->sib1_tbs] < len) {
        config_error_exit("SIB1 too large (%d)", len);
    }
    nb_sf_tables_init(c);
}

int
nb_inband_dl_place(int n_rb, int64_t d_hz, int *n_prb, int *crs_seq, int *m_out)
{
    int64_t m = d_hz / 15000 + (d_hz < 0 ? 1 : 0);
    const int aligned = d_hz % 15000 == 0 && m != 0;
    if (n_rb % 2 == 0)
        m -= 6;
    *m_out = (int)m;
    if (!aligned || m % 12 != 0)
        return -1;
    const int g = (int)(m / 12);
    *n_prb = n_rb / 2 + g;
    if (*n_prb < 0 || *n_prb > n_rb - 1)
        return -2;
    if (n_rb % 2)
        *crs_seq = m < 0 ? (g + 35) / 5 : (g - 5) / 5 + 7;
    else
        *crs_seq = m < 0 ? (g + 46) / 5 + 14 : (g - 5) / 5 + 23;
    return 0;
}

int
nb_inband_ul_place(int n_rb, int64_t d_hz, int *n_prb, int *m_out)
{
    int64_t m = d_hz / 15000;
    if (n_rb % 2 == 0)
        m -= 6;
    *m_out = (int)m;
    if (m % 12 != 0)
        return -1;
    *n_prb = n_rb / 2 + (int)(m / 12);
    return *n_prb < 0 || *n_prb > n_rb - 1 ? -2 : 0;
}

void
nb_nprach_update_timing(NbCeLevel *l, const NbNprachLevel *r)
{
    static const int rep_len[3] = {84, 96, 288}; // 1/15 ms
    const int fmt = r->nprach_format < 3 ? r->nprach_format : 0;
    const int n = r->n_rep, len = rep_len[fmt];
    int d = (n * len + 14) / 15;
    if ((fmt < 2 && n >= 128) || (fmt == 2 && n >= 32)) {
        d += 40;
        l->nprach_gap_period = (uint16_t)(len * (fmt < 2 ? 64 : 16));
    }
    l->nprach_duration = (uint16_t)d;
    const int long_window = fmt < 2 ? n >= 64 : n >= 16;
    l->rar_window_start = (uint16_t)(d - 1 + (long_window ? 41 : 4));
}

int
nb_npdsch_i_sf_min(int i_tbs, int bits)
{
    if (i_tbs < 0 || i_tbs > 13)
        return -1;
    for (int s = 0; s < 8; s++)
        if (npdsch_tbs[i_tbs][s] > bits)
            return s;
    return -1;
}

void
nb_ss_tab_init(NbCell *c)
{
    tvk_free(c->npdcch_ss_tab);
    c->n_npdcch_ss = c->n_ce_levels * (c->two_harq_support + 2);
    c->npdcch_ss_tab = zalloc<NbSearchSpace>((size_t)c->n_npdcch_ss);
    for (int i = 0; i < c->n_npdcch_ss; i++) {
        init_list_head(&c->npdcch_ss_tab[i].ue_list);
        c->npdcch_ss_tab[i].is_common = i < c->n_ce_levels;
    }
}

void
nb_log_dl_bitmap(NbCell *c)
{
    int all = 1;
    char s[NB_DL_BITMAP_SIZE + 1];
    for (int i = 0; i < NB_DL_BITMAP_SIZE; i++) {
        s[i] = (char)('0' + c->dl_bitmap[i]);
        all &= c->dl_bitmap[i];
    }
    s[NB_DL_BITMAP_SIZE] = 0;
    if (!all && c->cell_common.log)
        lte_log_header(c->cell_common.log, "# DL: nb_dl_sf_bitmap=%s\n", s);
}

NbCell *
lte_nbcell_init(EnbCtx *enb, const EnbConfig *cfg, const NbCellConfig *nc)
{
    // 1, 2. Record, identity, PLMNs, security preferences.
    NbCell *c = carrier_alloc(enb, nc);
    CellCommon *cm = &c->cell_common;
    const JSONValue *obj = nc->h.obj;
    json_set_error_context(obj, "NB Cell #%d", nc->h.cell_id);
    // The 5G core's tracking area of the carrier: its PLMNs, TAC and slices.
    if (nc->h.plmn_5gc_count > 0) {
        int ok = 0;
        cm->plmn_5gc = enb_dup_plmn_info_entries(nc->h.plmn_5gc, nc->h.plmn_5gc_count, &ok);
        if (!ok)
            oom();
        cm->plmn_5gc_count = nc->h.plmn_5gc_count;
    }
    if (nc->h.plmn_count > 0) {
        cm->plmn_list = zalloc<PlmnEntry>((size_t)nc->h.plmn_count);
        memcpy(cm->plmn_list, nc->h.plmn_list, sizeof(PlmnEntry) * (size_t)nc->h.plmn_count);
    }
    cm->plmn_count = nc->h.plmn_count;
    cm->cell_identity = lte_cell_identity(cfg->enb_type, cfg->enb_id, nc->h.cell_id);
    c->mme_present = cfg->mme_count > 0;
    const CellCommonConfig *cc = &nc->h.common;
    cm->cipher_algo_count = cc->cipher_algo_count;
    memcpy(cm->cipher_algo_pref, cc->cipher_algo_pref, sizeof(cm->cipher_algo_pref));
    cm->cipher_algo_null_allowed = cc->cipher_algo_null_allowed;
    cm->integ_algo_count = cc->integ_algo_count;
    memcpy(cm->integ_algo_pref, cc->integ_algo_pref, sizeof(cm->integ_algo_pref));
    cm->integ_algo_null_allowed = cc->integ_algo_null_allowed;
    cm->manual_ref_signal_power = cc->manual_ref_signal_power;
    cm->auto_ref_signal_power = !cc->manual_ref_signal_power;
    cm->rx_epre_in_dbfs = cc->rx_epre_in_dbfs;
    cm->rx_epre_offset = cc->rx_epre_offset;

    // 3. SIB1 cell values.
    c->operation_mode = nc->operation_mode;
    const int inactivity_timer = json_get_int_range_fatal(obj, "inactivity_timer", 0, 3600000);
    c->npdcch_uss_half_rb_cce =
            (uint8_t)json_get_int_range_opt_fatal(obj, "npdcch_uss_half_rb_cce", 0, 1, 0);
    c->si_value_tag = (uint8_t)json_get_int_range_fatal(obj, "si_value_tag", 0, 31);
    int barred = 0;
    if (parse_cell_barred(obj, &barred) < 0)
        json_fatal(obj);
    cm->cell_barred = barred;
    c->intra_freq_reselection = (uint8_t)json_get_bool_fatal(obj, "intra_freq_reselection");
    c->q_rx_lev_min = (int8_t)json_get_int_range_fatal(obj, "q_rx_lev_min", -70, -22);
    c->delta_rx_lev_min = (int8_t)json_get_int_range_opt_fatal(obj, "delta_rx_lev_min", -8, 0, 0);
    c->q_qual_min = (int8_t)json_get_int_range_fatal(obj, "q_qual_min", -34, -3);
    JSONValue *v = json_object_get(obj, "power_class_14dbm_offset");
    c->power_class_14dbm_offset = -1;
    if (v && json_get_int_fatal(obj, "power_class_14dbm_offset") != 0)
        c->power_class_14dbm_offset = (int8_t)json_get_enum_int_fatal(
                obj, "power_class_14dbm_offset", pc14_tab, N_OF(pc14_tab));
    v = json_object_get(obj, "ce_authorization_offset");
    c->ce_authorization_offset = -1;
    if (v && json_get_int_fatal(obj, "ce_authorization_offset") != 0)
        c->ce_authorization_offset = (int8_t)json_get_enum_int_fatal(
                obj, "ce_authorization_offset", ce_auth_tab, N_OF(ce_auth_tab));
    cm->p_max = (int8_t)json_get_int_range_opt_fatal(obj, "p_max", -30, 33, CELL_P_MAX_ABSENT);

    // 4. Placement in the base cell.
    c->base_cell_id = nc->base_cell_id;
    if (nc->operation_mode != LTE_NB_OP_MODE_STANDALONE && enb) {
        for (int i = 0; i < enb->lte_cell_count; i++)
            if (enb->lte_cells[i]->cell_common.cell_id == nc->base_cell_id)
                c->base_cell = enb->lte_cells[i];
        if (!c->base_cell)
            config_error_exit("NBCell 0x%x: base cell 0x%x not found", nc->h.cell_id,
                              nc->base_cell_id);
    }
    nb_cell_place(c, nc, nc);
    c->ul_inband = c->operation_mode <= LTE_NB_OP_MODE_DIFF_PCI ? 2 : 0;
    c->npusch_an_threshold = 4.1f;

    // 5-10. System information.
    read_si(c, obj);

    // 11, 12.
    c->rel13_5 = (uint8_t)json_get_bool_opt_fatal(obj, "rel13_5", 1);
    v = json_object_get(obj, "nrs_crs_power_offset");
    if (v) {
        const double off = json_get_double_fatal(obj, "nrs_crs_power_offset");
        int idx = -1;
        for (int i = 0; i < 16; i++)
            if (fabs(off - nrs_crs_tab[i]) < 0.01)
                idx = i;
        if (idx < 0)
            json_error_fatal(v, "invalid value");
        c->nrs_crs_power_offset = (uint8_t)idx;
    } else {
        c->nrs_crs_power_offset = 4;
    }

    // 13. PCI and PBCH antennas.
    read_pci(c, nc, obj);

    // 15. DL bitmap.
    read_dl_bitmap(c, obj);

    // 16. SRS of the base cell.
    if (c->base_cell && c->operation_mode != LTE_NB_OP_MODE_GUARDBAND) {
        if (c->base_cell->srs_present) {
            const int bs = c->base_cell->srs_subframe_config;
            if (bs != 2 && bs != 4 && bs != 6 && bs != 10 && bs != 12)
                printf("WARNING: NBCell 0x%x collides with SRS of its base cell when using 3.75 "
                       "KHz subcarrier. Use srs-SubframeConfig = 2, 4, 6, 10 or 12\n",
                       nc->h.cell_id);
            auto *pu = &c->sib2->radioResourceConfigCommon_r13.npusch_ConfigCommon_r13;
            pu->srs_SubframeConfig_r13_present = 1;
            pu->srs_SubframeConfig_r13 = (uint32_t)bs;
        }
    }

    // 18. UL carrier offset.
    c->ul_carrier_freq_offset = nc->ul_carrier_offset;
    if (c->operation_mode == LTE_NB_OP_MODE_STANDALONE && c->ul_carrier_freq_offset != 0)
        config_error_exit(
                "NBCell 0x%x: ul_carrier_freq_offset must be zero for standalone operation",
                nc->h.cell_id);

    // 19-21. Coverage levels, paging, DL gap, paging cycle.
    read_nprach(c);

    // 22.
    c->paging_direct_indication =
            (uint8_t)json_get_bool_opt_fatal(obj, "paging_direct_indication", 0);
    c->npusch_an_threshold = (float)json_get_double_opt_fatal(obj, "npusch_an_threshold", 4.1);
    c->two_harq_support = (uint8_t)json_get_bool_opt_fatal(obj, "two_harq_support", 0);
    c->sr_with_harq = (uint8_t)json_get_bool_opt_fatal(obj, "sr_with_harq", 0);
    c->sr_grant_size = (uint16_t)json_get_int_range_opt_fatal(obj, "sr_grant_size", 3, 125, 11);
    c->two_harq_interleaved_dl_ul =
            (uint8_t)json_get_bool_opt_fatal(obj, "two_harq_interleaved_dl_ul", 0);
    c->two_harq_force = (uint8_t)json_get_bool_opt_fatal(obj, "two_harq_force", 0);
    c->interf_rnd_support = (uint8_t)json_get_bool_opt_fatal(obj, "interf_rnd_support", 0);
    nb_cell_ntn_sib2(c);

    // 24. Coverage-level keys.
    read_coverage_levels(c, obj, inactivity_timer);
    if (json_object_get(obj, "cp_Reestablishment_r14")) {
        c->sib2->cp_Reestablishment_r14_present =
                (uint32_t)json_get_bool_fatal(obj, "cp_Reestablishment_r14");
        c->sib2->cp_Reestablishment_r14 = 0; // true
    }

    // 26-28.
    read_mac_config(c, obj);
    c->group_hopping_disabled = (uint8_t)json_get_bool_opt_fatal(obj, "group_hopping_disabled", 0);
    c->dedicated_ack_nack_num_rep_enabled =
            (uint8_t)json_get_bool_opt_fatal(obj, "dedicated_ack_nack_num_rep_enabled", 0);
    c->npusch_max_its = json_get_int_range_fatal(obj, "npusch_max_its", 1, 20);
    nb_ss_tab_init(c);

    // 29, 30.
    read_srb_config(c, obj);
    // 31.
    nb_cell_read_drb_config(c, const_cast<JSONValue *>(obj), nc->h.plmn_5gc_count > 0);

    // 32, 33.
    cm->unsupported_qci_fallback =
            (uint8_t)json_get_bool_opt_fatal(obj, "unsupported_qci_fallback", 1);
    cm->ue_count_max = json_get_int_range_opt_fatal(obj, "ue_count_max", 0, 2147483647, 500);
    cm->ue_ctx_count_max = json_get_int_range_opt_fatal(
            obj, "ue_ctx_count_max", 0, 2147483647,
            cm->ue_count_max > 2147483647 / 3 ? 2147483647 : 3 * cm->ue_count_max);
    cm->erab_count_max = json_get_int_range_opt_fatal(obj, "erab_count_max", 0, 2147483647, 1500);
    read_test_mode(c, obj);

    // 35, 37.
    cm->ignore_ue_as_release = (uint8_t)json_get_bool_opt_fatal(obj, "ignore_ue_as_release", 0);
    c->rrc_cnx_reject_ext_wait_time = 10;
    nb_rrc_config_read(c, const_cast<JSONValue *>(obj));
    // The settings that may also change at run time, in their start form
    // (the paging keys of every coverage level are required here).
    if (nb_cell_mac_config_set(c, obj, 1) < 0)
        json_fatal(const_cast<JSONValue *>(obj));
    c->ue_max = json_get_int_range_opt_fatal(obj, "anchor_ue_max", 0, 2147483647, 0);
    c->paging_weight = (uint8_t)json_get_int_range_opt_fatal(obj, "anchor_paging_weight", 0, 16, 0);
    c->paging_weight_total = c->paging_weight;
    cm->rar_backoff_index = json_get_int_range_opt_fatal(obj, "rar_backoff_index", -1, 15, -1);

    // 4, 11, 14-18, 36, 37. Physical layer: configurations, powers, RF-port
    // streams, modulator, demodulator, UL work ring, descriptors.
    nb_cell_phy_init(c, cfg, nc);
    nb_cell_phy_create(c);

    // 38. Log header.
    log_header(c);
    json_clear_error_context(obj);
    return c;
}

NbCell *
lte_nbcell_nac_init(NbCell *anchor, const NbCellConfig *anchor_nc, const NbCellConfig *nc)
{
    NbCell *c = carrier_alloc(anchor->cell_common.enb, nc);
    CellCommon *cm = &c->cell_common;
    const JSONValue *obj = nc->h.obj;
    json_set_error_context(obj, "NB Cell #%d", nc->h.cell_id);
    c->is_nac = 1;
    c->anchor = anchor;
    cm->ntn = anchor->cell_common.ntn; // the anchor's satellite, shared
    c->operation_mode = nc->operation_mode;
    c->base_cell = anchor->base_cell;
    c->base_cell_id = anchor->base_cell_id;
    c->n_id_ncell = anchor->n_id_ncell;
    c->n_antenna_pbch = anchor->n_antenna_pbch;
    nb_cell_place(c, nc, anchor_nc);
    c->dl_carrier_freq_offset = nc->dl_carrier_offset;
    c->ul_carrier_freq_offset = nc->ul_carrier_offset;
    c->ul_inband = anchor->ul_inband;
    memcpy(c->dl_bitmap, anchor->dl_bitmap, sizeof(c->dl_bitmap));
    memcpy(c->dl_sf_valid, anchor->dl_bitmap, sizeof(c->dl_sf_valid));
    c->n_ce_levels = anchor->n_ce_levels;
    c->n_nprach_res = anchor->n_ce_levels;
    memcpy(c->ce_levels, anchor->ce_levels, sizeof(c->ce_levels));
    // Dedicated preambles are the anchor's only.
    for (NbCeLevel &l : c->ce_levels)
        ra_preamble_table_init(&l.ded_preambles, 0, 0);
    memcpy(c->nprach, anchor->nprach, sizeof(c->nprach));
    c->two_harq_support = anchor->two_harq_support;
    nb_ss_tab_init(c);

    // Services of the carrier.
    c->nac_has_nprach = (uint8_t)json_get_bool_opt_fatal(obj, "nprach_support", 0);
    c->nac_has_paging = (uint8_t)json_get_bool_opt_fatal(obj, "paging_support", 0);
    c->nrs_always_on = (uint8_t)json_get_bool_opt_fatal(obj, "nrs_always_on", 1);
    if (c->nrs_always_on) {
        if (c->nac_has_nprach || c->nac_has_paging)
            c->interf_rnd_support = 1;
    } else if (c->nac_has_nprach || c->nac_has_paging) {
        config_error_exit("nrs_always_on should be set to true for a non-anchor carrier "
                          "supporting NPRACH or paging");
    }
    if (c->nac_has_paging) {
        c->npdcch_num_rep_paging = anchor->npdcch_num_rep_paging;
        c->paging_direct_indication = anchor->paging_direct_indication;
        c->paging_weight = (uint8_t)json_get_int_range_opt_fatal(obj, "paging_weight", 1, 16, 1);
    }
    c->ue_max = json_get_int_range_opt_fatal(obj, "non_anchor_ue_max", 1, 2147483647, 500);
    nb_sf_tables_init(c);
    cm->rar_backoff_index = anchor->cell_common.rar_backoff_index;
    c->test_mode = anchor->test_mode;
    c->npusch_an_threshold = anchor->npusch_an_threshold;
    c->rel13_5 = anchor->rel13_5;
    c->base_four_crs_ports = anchor->base_four_crs_ports;
    c->nrs_crs_power_offset = anchor->nrs_crs_power_offset;
    nb_cell_phy_init(c, nullptr, nc);
    nb_cell_phy_create(c);
    // The NRS of a carrier not always on waits for its first UE.
    c->nrs_state = 2;
    nb_nac_nrs_switch(c, c->nrs_always_on);

    log_header(c);

    // Membership in the anchor.
    if (c->nac_has_paging && anchor->nb_nacs_paging >= NB_MAX_PAGING_NACS)
        config_error_exit("NBCell 0x%x: too many non-anchor carriers with paging (at most %d)",
                          anchor->cell_common.cell_id, NB_MAX_PAGING_NACS);
    list_add_tail(&c->nac_list, &anchor->nac_list);
    anchor->n_nac++;
    if (c->nac_has_nprach)
        anchor->n_nac_nprach++;
    if (c->nac_has_paging) {
        anchor->paging_nacs[anchor->nb_nacs_paging++] = c;
        anchor->paging_weight_total = (uint8_t)(anchor->paging_weight_total + c->paging_weight);
    }
    json_clear_error_context(obj);
    return c;
}

void
nb_cell_test_ues_init(NbCell *anchor)
{
    if (anchor->test_mode == NB_TEST_MODE_NPUSCH || anchor->test_mode == NB_TEST_MODE_NPDSCH ||
        anchor->test_mode == NB_TEST_MODE_LOAD)
        nb_test_ues_start(anchor);
    if (anchor->test_mode != NB_TEST_MODE_N_TM)
        return;
    anchor->test_npdcch = lte_nbdl_mod_npdcch_alloc();
    anchor->test_npdsch = lte_nbdl_mod_npdsch_alloc();
    if (!anchor->test_npdcch || !anchor->test_npdsch)
        oom();
    anchor->test_started = 1;
}

void
lte_nbcell_end(NbCell *c)
{
    if (!c)
        return;
    CellCommon *cm = &c->cell_common;
    if (c->is_nac) {
        list_del_init(&c->nac_list);
    } else {
        // Carriers still linked lose their anchor.
        while (!list_empty(&c->nac_list)) {
            NbCell *n = list_first_entry(&c->nac_list, NbCell, nac_list);
            list_del_init(&n->nac_list);
            n->anchor = nullptr;
        }
    }
    nb_test_ues_free(c);
    while (!list_empty(&cm->ue_list))
        enb_nbue_free(nb_ue(list_first_entry(&cm->ue_list, UECommon, link)));
    TVK_ASSERT(c->sched_ue_count == 0 && list_empty(&c->active_list));
    nb_cell_phy_end(c);
    nb_paging_records_free(c);
    nb_common_transfers_free(c);
    while (!list_empty(&c->sib_mod_list)) {
        NbSibMod *m = list_first_entry(&c->sib_mod_list, NbSibMod, link);
        list_del(&m->link);
        nb_sib_mod_free(m);
    }
    nb_barring_state_free(&c->sib14);
    for (int i = 0; i < c->n_npdcch_ss; i++)
        TVK_ASSERT(list_empty(&c->npdcch_ss_tab[i].ue_list));
    tvk_free(c->npdcch_ss_tab);
    nb_sf_tables_free(c);
    nb_cell_drb_config_free(c);
    nb_rrc_config_free(c);
    enb_free_plmn_info_list(cm->plmn_5gc, cm->plmn_5gc_count);
    cm->plmn_5gc = nullptr;
    cm->plmn_5gc_count = 0;
    for (int i = 0; i < c->n_sched_sibs; i++) {
        if (c->sched_sibs[i].msg)
            asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, c->sched_sibs[i].msg);
        if (c->sched_sibs[i].data)
            asn1_free(c->sched_sibs[i].data);
    }
    tvk_free(c->sched_sibs);
    if (c->sib1)
        asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, c->sib1);
    if (c->sib1_data)
        asn1_free(c->sib1_data);
    tvk_free(cm->plmn_list);
    tvk_free(cm->label);
    nb_cell_ntn_free(c);
    cell_common_end(cm);
}
